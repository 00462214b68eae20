/*
 * One mutex guards the thread list, the counts of live threads and of sends, and the quit flag;
 * one condition variable wakes every wait on them. A started thread runs its job, drops it, then
 * marks its slot in `ended`. Marked slots are joined and erased by `reap`, which the next start,
 * wait_idle, quit or destruction calls. A quit raises the flag that start and sending check, then
 * waits for sends and for threads in turn.
 */
#include "commands/offload_tasks.hpp"

#include <pthread.h>

#include <exception>
#include <vector>

#include "hash/read_pass.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace korvel::commands {

namespace {
constexpr const char* kLogTarget = "korvel::commands";
constexpr const char* kQuitting = "Korvel is quitting: no new offload thread starts";
}  // namespace

std::shared_ptr<OffloadTasks> OffloadTasks::create() { return std::shared_ptr<OffloadTasks>(new OffloadTasks()); }

OffloadTasks::~OffloadTasks() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return live_ == 0; });
    reap(lock);
}

void OffloadTasks::ended(Slot* slot) {
    {
        std::lock_guard lock(mutex_);
        slot->ended = true;
        --live_;
    }
    // The members still exist here although the lock is gone: the destructor joins this thread
    // before they are destroyed.
    changed_.notify_all();
}

void OffloadTasks::reap(std::unique_lock<std::mutex>& lock) {
    // Joined outside the lock: a thread that has counted itself out has at
    // most its return left to run.
    std::vector<std::thread> done;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->ended) {
            done.push_back(std::move(it->thread));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (std::thread& t : done)
        if (t.joinable()) t.join();
    lock.lock();
}

Status OffloadTasks::start(const char* name, std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (quitting_) return fail(Error(ErrorKind::Refused, kQuitting));
    reap(lock);
    // The lock stays held from here until start returns, so the new thread cannot mark its slot
    // before `slot.thread` is assigned.
    Slot& slot = threads_.emplace_back();
    ++live_;
    try {
        // The slot's address stays valid until the thread is joined: only
        // reap erases it, and only once the thread has ended.
        slot.thread = std::thread([this, slot_ptr = &slot, name, job = std::move(job)]() mutable {
            // Read on the new thread, so the text behind `name` must outlive the call to start.
            pthread_setname_np(pthread_self(), name);
            try {
                job();
            } catch (const std::exception& e) {
                KLOG_ERROR(kLogTarget, "Offload task {} failed: {}", name, e.what());
            } catch (...) {
                KLOG_ERROR(kLogTarget, "Offload task {} failed", name);
            }
            job = nullptr;
            // What the run allocated is freed now: it goes back to the
            // system rather than staying with the process until its next run.
            hash_engine::release_idle_buffers();
            runtime::release_free_memory();
            ended(slot_ptr);
        });
    } catch (const std::exception& e) {
        // The lock was held since the count rose, so no wait saw it and the last slot is still the
        // one added above.
        --live_;
        threads_.pop_back();
        return fail(Error(runtime::kTaskFailedMessage, Error(e.what())));
    }
    return ok();
}

void OffloadTasks::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return live_ == 0; });
    reap(lock);
}

OffloadTasks::Send::~Send() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        --owner_->sends_;
    }
    owner_->changed_.notify_all();
}

OffloadTasks::Send OffloadTasks::sending() {
    std::lock_guard lock(mutex_);
    if (quitting_) return Send();
    // Counted under the lock that guards `quitting_`: once a quit has begun, the count can only
    // fall.
    ++sends_;
    return Send(this);
}

bool OffloadTasks::quitting() {
    std::lock_guard lock(mutex_);
    return quitting_;
}

std::size_t OffloadTasks::quit(std::chrono::milliseconds sends_bound, const std::function<void(Deadline)>& cut_off,
                               std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex_);
        quitting_ = true;
        if (!changed_.wait_for(lock, sends_bound, [&] { return sends_ == 0; }))
            KLOG_WARN(kLogTarget, "Quitting with {} e-mail(s) still being sent", sends_);
    }
    // Taken after the wait for sends, so a slow e-mail uses up none of `limit`.
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    if (cut_off) cut_off(deadline);
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return live_ == 0; });
    // With three threads live and one still running at the deadline, two are joined and 1 is
    // answered.
    reap(lock);
    if (live_ > 0) KLOG_WARN(kLogTarget, "Quitting with {} offload thread(s) still running", live_);
    return live_;
}

}  // namespace korvel::commands
