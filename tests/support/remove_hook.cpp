/*
 * Puts its own removal functions in front of the C library's and reports each path to the
 * installed hook. Every wrapper calls tell_remove, which runs the hook on the calling thread, and
 * then forwards to the real function. The hook is therefore told of attempts, including those that
 * go on to fail.
 */
#include "support/remove_hook.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "support/process_hook.hpp"

namespace korvel::test {
namespace {

ProcessHook<RemoveHook> g_remove_hook;

}  // namespace

void set_remove_hook(RemoveHook hook) { g_remove_hook.set(std::move(hook)); }

// Tells the hook of a removal of `path` (relative to `folder`, a folder's
// descriptor or AT_FDCWD).
void tell_remove(int folder, const char* path) {
    // Holding this shared pointer keeps the hook alive while it runs, even if another thread
    // replaces or removes it.
    auto hook = g_remove_hook.current();
    if (!hook || !*hook || !path) return;
    std::filesystem::path named(path);
    // With `folder` open on /a/b, the name "c" is told as /a/b/c; an absolute path ignores the
    // descriptor.
    if (folder != AT_FDCWD && named.is_relative()) {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        // readlink adds no terminating null, so the length comes from n. When it fails, the
        // relative name is told as it stands.
        if (n > 0) named = std::filesystem::path(std::string(target, static_cast<std::size_t>(n))) / named;
    }
    (*hook)(named);
}

}  // namespace korvel::test

// The test binary's removals: each tells the installed hook first.
extern "C" int remove(const char* path) {
    using Remove = int (*)(const char*);
    // RTLD_NEXT finds the definition after this one; a plain call to remove would come back here
    // without end.
    static const Remove real = reinterpret_cast<Remove>(::dlsym(RTLD_NEXT, "remove"));
    korvel::test::tell_remove(AT_FDCWD, path);
    return real(path);
}

extern "C" int unlink(const char* path) {
    using Unlink = int (*)(const char*);
    static const Unlink real = reinterpret_cast<Unlink>(::dlsym(RTLD_NEXT, "unlink"));
    korvel::test::tell_remove(AT_FDCWD, path);
    return real(path);
}

extern "C" int unlinkat(int folder, const char* path, int flags) {
    using Unlinkat = int (*)(int, const char*, int);
    static const Unlinkat real = reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
    // The flags are not passed on, so the hook cannot tell a folder's removal (AT_REMOVEDIR) from
    // a file's.
    korvel::test::tell_remove(folder, path);
    return real(folder, path, flags);
}
