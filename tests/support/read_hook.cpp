#include "support/read_hook.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "support/process_hook.hpp"

namespace korvel::test {
namespace {

ProcessHook<ReadHook> g_read_hook;

}  // namespace

void set_read_hook(ReadHook hook) { g_read_hook.set(std::move(hook)); }

// Tells the hook of a read of `fd` when it reads a regular file.
void tell_read(int fd) {
    auto hook = g_read_hook.current();
    if (!hook || !*hook) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return;
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    (*hook)(std::string(target, static_cast<std::size_t>(n)), offset < 0 ? 0 : static_cast<std::uint64_t>(offset));
}

}  // namespace korvel::test

// The test binary's read(2): tells the installed hook first, then reads.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    korvel::test::tell_read(fd);
    return real(fd, buf, count);
}
