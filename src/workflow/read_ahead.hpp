// Running the reads (and copies) of a step's files ahead of the loop that
// records them.
//
// The steps of a run walk their files one at a time, and their events, task
// updates and the order of both are exactly those of that plain loop. Only
// the work on the files themselves (reading and hashing for source hashing,
// verification and the final guard; the copy itself for the copy step) is
// handed to a few worker threads, which take up to `parallel` files at once
// in the loop's order: slow digests (SHA-256 without processor support runs
// far below the speed of a fast drive) are computed on several cores while
// the drive streams, and one file's final flushes overlap the next file's
// writes. The loop takes each file's result in turn; while it waits it is
// told how far that file has got, for its throttled progress events, and it
// is the only thread that sends events or touches the database.
//
// The workers honour the job's pause flag inside every read. A cancellation
// reaches them within one chunk or one poll, and ends their files with
// "Offload cancelled by user"; destroying the ReadAhead ends the files still
// in work the same way (a copy then leaves no file behind), drops those not
// started and joins the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hash/read_pass.hpp"
#include "workflow/tokens.hpp"

namespace korvel::workflow {

class ReadAhead {
public:
    // The work of one file. It reads through the control it is given (its
    // progress, cancel and pause, and the file calls the reader was made
    // with), and keeps its own result where the loop
    // finds it once wait() for its ticket has returned.
    using Job = std::move_only_function<void(const hash_engine::TransferControl&)>;

    ReadAhead(std::size_t parallel, CancelToken cancel, PauseToken pause,
              std::shared_ptr<const files::FileCalls> files = nullptr);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Queues a job behind the others; answers its ticket (0, 1, ...).
    std::size_t push(Job job);
    std::size_t pushed() const { return slots_.size(); }
    std::size_t parallel() const { return workers_.size(); }
    // How far ahead of the loop to queue files: well beyond the workers, so
    // that while the loop waits for one long file the other workers go on
    // with the files after it.
    std::size_t window() const { return 32 * workers_.size(); }

    // Waits until the job of `ticket` has finished. `progress` is called on
    // this thread with the bytes that job has read so far, whenever that
    // count has moved since the last call (never for a job that read
    // nothing). `stalled`, when given, is called on this thread once the
    // job has not finished within one look at it (the loop stands still:
    // what it knows is then written). The job's slot goes once it is
    // waited for: a later wait for that ticket returns at once.
    void wait(std::size_t ticket, const std::function<void(std::uint64_t done)>& progress,
              const std::function<void()>& stalled = {});
    // Whether the job of `ticket` has finished (wait() would not block).
    bool done(std::size_t ticket);

private:
    struct Slot {
        Job job;
        std::atomic<std::uint64_t> done{0};
        std::atomic<bool> moved{false};
        bool finished = false;
    };

    void work();

    CancelToken cancel_;
    PauseToken pause_;
    std::shared_ptr<const files::FileCalls> files_;
    // The workers' own cancel flag: set when the job is cancelled or this
    // object goes away.
    std::shared_ptr<std::atomic<bool>> stop_;

    std::mutex mutex_;
    // Idle workers wait for a job (one is woken per job); the loop waits
    // for the end of the job it takes next. Two conditions, so that a job's
    // end does not wake every idle worker, nor a new job the loop.
    std::condition_variable queued_;
    std::condition_variable finished_;
    std::deque<std::unique_ptr<Slot>> slots_;  // stable addresses
    std::size_t next_ = 0;                     // the next slot to start
    bool closing_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace korvel::workflow
