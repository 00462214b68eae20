// LogFolder: the write-ahead log of the program's shared connection folded
// into "korvel.db" from a thread and a connection of its own.
//
// A connection folds its log itself by default: the commit that takes the log
// past about 4 MiB copies the log into the database file and synchronises
// both, while the committing step still holds the shared connection. Beside a
// copy that keeps the drives busy such a fold waits for the drive, up to
// seconds, and every call of the window waits with it. With a LogFolder the
// shared connection's commits only append to the log and tell the folder how
// long it has grown; the folder folds it in (a passive checkpoint, which
// waits for no reader or writer) on its own connection, with nobody waiting.
//
// Thread safety: start and the destructor lock the shared connection; the
// folder's own connection is used by one fold at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "store/db.hpp"
#include "util/result.hpp"

namespace korvel::db {

class LogFolder {
public:
    // Log frames (pages) after which a commit wakes the folder: as often as a
    // connection folds its own log by default.
    static constexpr int kFoldAfterFrames = 1000;
    // How long the destructor waits for a fold under way; a fold stuck on
    // its drive longer is left to end on its own.
    static constexpr std::chrono::milliseconds kStopWait{2000};

    // Opens a connection of its own to the file of `shared` and takes over
    // the folding of its log. Fails when `shared` is closed or keeps no file
    // (an in-memory database), the file cannot be opened again or no thread
    // can be started; the shared connection then folds its log itself.
    static Result<std::unique_ptr<LogFolder>> start(SharedConnection shared);
    // Hands the folding back to the shared connection (when it is still
    // open) and stops the thread, waiting for the shared connection and a
    // fold under way no later than `deadline` (a quit's). Later calls do
    // nothing.
    void stop(std::chrono::steady_clock::time_point deadline);
    // stop() with kStopWait.
    ~LogFolder();
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    // Folds now, on the caller's thread (after a fold of the thread under
    // way), and answers the frames of the log then folded.
    Result<int> fold_now();
    // The folds the thread has made so far.
    std::uint64_t folds() const;

private:
    struct State;
    LogFolder(SharedConnection shared, std::shared_ptr<State> state);

    SharedConnection shared_;
    // Shared with the thread, which may outlive the folder (kStopWait).
    std::shared_ptr<State> state_;
    bool stopped_ = false;
};

}  // namespace korvel::db
