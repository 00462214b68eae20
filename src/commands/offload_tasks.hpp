// The threads of running offloads: each run's runner and event forwarder.
// The state owns them: every thread started here is joined here, at the
// latest when the owner goes. A quit stops them within a bound: it refuses
// new threads, waits for the e-mails being sent (each bounded by the
// sender's own time-out), then, within one limit, cuts the runs off and
// joins what has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/result.hpp"

namespace korvel::commands {

class OffloadTasks {
public:
    static std::shared_ptr<OffloadTasks> create();

    OffloadTasks(const OffloadTasks&) = delete;
    OffloadTasks& operator=(const OffloadTasks&) = delete;
    // Joins every thread started here (waits for them to end).
    ~OffloadTasks();

    // Runs `job` on a thread of its own named `name` (at most 15 bytes).
    // Everything the job holds is released before the thread counts as
    // ended. Fails when no thread can be started, or once a quit has begun.
    Status start(const char* name, std::move_only_function<void()> job);

    // Waits until every thread started here has ended, and joins them.
    void wait_idle();

    // An e-mail being sent: a quit waits for it. Empty (false) once a quit
    // has begun: no new send starts then.
    class Send {
    public:
        Send() = default;
        Send(Send&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Send& operator=(Send&&) = delete;
        ~Send();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class OffloadTasks;
        explicit Send(OffloadTasks* owner) : owner_(owner) {}
        OffloadTasks* owner_ = nullptr;
    };
    Send sending();

    // Whether a quit has begun: from then on a run's failure is the quit's
    // cut-off (its database closed under it), not the job's.
    bool quitting();

    // The moment a quit's waits end.
    using Deadline = std::chrono::steady_clock::time_point;

    // The quit: refuses new threads and sends, waits up to `sends_bound` for
    // the sends in flight, then takes at most `limit` for the rest: it runs
    // `cut_off` with the deadline (which ends the runs: it closes the
    // database so that their rows keep the status they had, and cancels
    // them, giving up on any lock still held at the deadline), then waits
    // until the deadline for the threads to end and joins them. Answers how
    // many threads were still running at the deadline; those end with the
    // process.
    std::size_t quit(std::chrono::milliseconds sends_bound, const std::function<void(Deadline)>& cut_off,
                     std::chrono::milliseconds limit);

private:
    OffloadTasks() = default;

    struct Slot {
        std::thread thread;
        bool ended = false;
    };

    void ended(Slot* slot);
    // Joins the threads that have ended; called with `mutex_` held.
    void reap(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Slot> threads_;
    std::size_t live_ = 0;
    std::size_t sends_ = 0;
    bool quitting_ = false;
};

}  // namespace korvel::commands
