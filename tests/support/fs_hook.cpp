/*
 * Defines C library file functions in the test binary, so calls by these names arrive here first.
 * Each one finds the next definition through dlsym, tells the hook what is about to happen, then
 * makes the real call with the caller's arguments and returns its result. The hook runs on the
 * calling thread, so one that blocks delays that call.
 */
#include "support/fs_hook.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "support/process_hook.hpp"

namespace korvel::test {
namespace {

ProcessHook<FsHook> g_fs_hook;

// The path a descriptor-relative name names now.
std::filesystem::path resolved(int dirfd, const char* name) {
    if (!name) return {};
    // An absolute name ignores the descriptor, and one relative to the working directory is passed
    // on still relative.
    if (name[0] == '/' || dirfd == AT_FDCWD) return std::filesystem::path(name);
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    // Without a readable link the bare name is the best that can be told.
    if (n <= 0) return std::filesystem::path(name);
    std::filesystem::path dir(std::string(target, static_cast<std::size_t>(n)));
    // "." means the folder itself: with a descriptor on /mnt/a, "." gives /mnt/a and "b" gives
    // /mnt/a/b.
    return std::strcmp(name, ".") == 0 ? dir : dir / name;
}

}  // namespace

void set_fs_hook(FsHook hook) { g_fs_hook.set(std::move(hook)); }

bool on_run_thread() {
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return false;
    // The name has 14 characters, within the 15 Linux keeps for a thread, so it can be compared
    // whole.
    return std::strcmp(name, "korvel-offload") == 0;
}

// Tells the installed hook of a call.
void tell(FsCall call, int dirfd, const char* name) {
    auto hook = g_fs_hook.current();
    // Either there is no hook or it is an empty function; in both cases the path is not resolved
    // at all.
    if (!hook || !*hook) return;
    (*hook)(call, resolved(dirfd, name));
}

}  // namespace korvel::test

namespace {

// RTLD_NEXT skips the definition in this object; calling the function by its plain name would come
// straight back here. The result is null if no later object has the symbol.
template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int open_at(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
    using Open = int (*)(int, const char*, int, ...);
    // Looked up once, on the first call, and kept for later ones; the language makes this
    // initialisation thread-safe.
    static const Open real_openat = real<Open>("openat");
    static const Open real_openat64 = real<Open>("openat64");
    // O_CREAT decides first, whether or not the file exists already. A plain read-only open of a
    // file matches neither case and is not told, nor is a folder opened with O_PATH.
    if (flags & O_CREAT) korvel::test::tell(korvel::test::FsCall::CreateFile, dirfd, path);
    else if ((flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0)
        korvel::test::tell(korvel::test::FsCall::ListFolder, dirfd, path);
    // Falls back to openat where the lookup of openat64 gave null.
    const Open f = std::strcmp(symbol, "openat64") == 0 && real_openat64 ? real_openat64 : real_openat;
    return f(dirfd, path, flags, mode);
}

// The mode an open's caller passes after its flags: only an open that may
// create a file has one.
inline mode_t mode_argument(int flags, va_list ap) {
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared. Testing for any
    // shared bit would take a plain folder open for one with a mode and read an argument the
    // caller never passed.
    if ((flags & O_CREAT) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return 0;
    return static_cast<mode_t>(va_arg(ap, int));
}

}  // namespace

// C linkage gives the function the library's own symbol name, which is what makes calls bind to
// it.
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
    using Mkdirat = int (*)(int, const char*, mode_t);
    static const Mkdirat f = real<Mkdirat>("mkdirat");
    korvel::test::tell(korvel::test::FsCall::MakeFolder, dirfd, path);
    return f(dirfd, path, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_at("openat", dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_at("openat64", dirfd, path, flags, mode);
}

extern "C" int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    using Renameat = int (*)(int, const char*, int, const char*);
    static const Renameat f = real<Renameat>("renameat");
    // Only the new name is told, resolved against its own descriptor, and before the outcome is
    // known, so a rename that then fails is told as well.
    korvel::test::tell(korvel::test::FsCall::Rename, newdirfd, newpath);
    return f(olddirfd, oldpath, newdirfd, newpath);
}

extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    static const Renameat2 f = real<Renameat2>("renameat2");
    korvel::test::tell(korvel::test::FsCall::Rename, newdirfd, newpath);
    return f(olddirfd, oldpath, newdirfd, newpath, flags);
}

extern "C" DIR* opendir(const char* name) {
    using Opendir = DIR* (*)(const char*);
    static const Opendir f = real<Opendir>("opendir");
    // There is no descriptor here, so the name reaches the hook exactly as the caller gave it.
    korvel::test::tell(korvel::test::FsCall::ListFolder, AT_FDCWD, name);
    return f(name);
}
