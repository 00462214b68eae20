// Sees the program's file-system calls without any seam in the program: this
// test-support object defines mkdirat(2), openat(2), renameat(2),
// renameat2(2) and opendir(3) for the test binary, so every such call the
// program's code makes goes through it first. While a hook is installed it is
// told of each call before the call is made, with what the call does and the
// path it acts on (a descriptor-relative name resolved through the
// descriptor, as the system names it at that moment); it may block, to hold a
// run between the check of a drive and the act that follows.
#pragma once

#include <filesystem>
#include <functional>

namespace korvel::test {

enum class FsCall {
    MakeFolder,  // mkdirat
    CreateFile,  // openat with O_CREAT
    Rename,      // renameat, renameat2 (the path is the new name)
    ListFolder,  // opendir, or openat of a folder to be read (not O_PATH)
};

using FsHook = std::function<void(FsCall call, const std::filesystem::path& path)>;
// Installs `hook` for the whole process; an empty function removes it.
void set_fs_hook(FsHook hook);

// Whether the calling thread is an offload's runner (the threads a run's own
// steps execute on), as told by the thread's name.
bool on_run_thread();

}  // namespace korvel::test
