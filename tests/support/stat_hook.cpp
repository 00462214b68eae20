#include "support/stat_hook.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include <utility>

#include "support/process_hook.hpp"

namespace korvel::test {
namespace {

ProcessHook<StatHook> g_stat_hook;
// Set while this thread runs the hook: its own stats are not told.
thread_local bool g_in_hook = false;

}  // namespace

void set_stat_hook(StatHook hook) { g_stat_hook.set(std::move(hook)); }

void tell_stat(const char* path, bool found) {
    if (g_in_hook || !path) return;
    auto hook = g_stat_hook.current();
    if (!hook || !*hook) return;
    g_in_hook = true;
    (*hook)(std::filesystem::path(path), found);
    g_in_hook = false;
}

}  // namespace korvel::test

// The test binary's stat(2): answers, then tells the installed hook.
extern "C" int stat(const char* path, struct stat* buf) noexcept {
    using Stat = int (*)(const char*, struct stat*);
    static const Stat real = reinterpret_cast<Stat>(::dlsym(RTLD_NEXT, "stat"));
    const int answer = real(path, buf);
    const int err = errno;  // the caller reads the call's own errno
    korvel::test::tell_stat(path, answer == 0);
    errno = err;
    return answer;
}
