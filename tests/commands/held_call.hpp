// A file call of the program held at the system call, for the drive suites
// that pull a real drive between the run's check and the call after it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "commands/harness.hpp"
#include "support/fs_hook.hpp"

namespace korvel::test {

// Holds the first call of one kind the program makes on `path` (or, with
// `below`, on a name directly in the folder `path`) until released; with
// `run_thread`, only a call on an offload's own runner thread.
class HeldCall : public Gate {
public:
    HeldCall(FsCall call, std::filesystem::path path, bool below = false, bool run_thread = false)
        : Gate(std::chrono::seconds(120)) {
        set_fs_hook([hold = holder(), call, path = std::move(path), below, run_thread,
                     done = std::make_shared<std::atomic<bool>>(false)](FsCall c, const std::filesystem::path& p) {
            if (c != call || (below ? p.parent_path() != path : p != path)) return;
            if (run_thread && !on_run_thread()) return;
            if (done->exchange(true)) return;
            hold();
        });
    }
    ~HeldCall() {
        release();
        set_fs_hook({});
    }
};

}  // namespace korvel::test
