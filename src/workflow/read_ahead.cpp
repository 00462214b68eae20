#include "workflow/read_ahead.hpp"

#include <algorithm>
#include <chrono>

namespace korvel::workflow {

namespace {
// How often a waiting loop looks at the file's progress and the cancel flag.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
}  // namespace

ReadAhead::ReadAhead(std::size_t parallel, CancelToken cancel, PauseToken pause,
                     std::shared_ptr<const files::FileCalls> files)
    : cancel_(std::move(cancel)),
      pause_(std::move(pause)),
      files_(std::move(files)),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
    parallel = std::max<std::size_t>(parallel, 1);
    workers_.reserve(parallel);
    for (std::size_t i = 0; i < parallel; ++i) workers_.emplace_back([this] { work(); });
}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    stop_->store(true);
    queued_.notify_all();
    finished_.notify_all();
    for (std::thread& t : workers_) t.join();
}

std::size_t ReadAhead::push(Job job) {
    std::size_t ticket;
    {
        std::lock_guard lock(mutex_);
        auto slot = std::make_unique<Slot>();
        slot->job = std::move(job);
        slots_.push_back(std::move(slot));
        ticket = slots_.size() - 1;
    }
    queued_.notify_one();
    return ticket;
}

void ReadAhead::work() {
    for (;;) {
        Slot* slot;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return closing_ || next_ < slots_.size(); });
            if (closing_) return;
            slot = slots_[next_++].get();
        }
        hash_engine::TransferControl control;
        control.cancel = stop_;
        control.pause = pause_.shared_flag();
        control.files = files_;
        control.progress = [this, slot](std::uint64_t done, std::uint64_t) {
            slot->done.store(done, std::memory_order_relaxed);
            slot->moved.store(true, std::memory_order_release);
            if (cancel_.is_cancelled()) stop_->store(true);
        };
        slot->job(control);
        slot->job = nullptr;  // release what the job captured, on this thread
        {
            std::lock_guard lock(mutex_);
            slot->finished = true;
        }
        finished_.notify_all();
    }
}

bool ReadAhead::done(std::size_t ticket) {
    std::lock_guard lock(mutex_);
    const auto& slot = slots_.at(ticket);
    return !slot || slot->finished;
}

void ReadAhead::wait(std::size_t ticket, const std::function<void(std::uint64_t)>& progress,
                     const std::function<void()>& stalled) {
    Slot* slot;
    {
        std::lock_guard lock(mutex_);
        slot = slots_.at(ticket).get();
    }
    if (!slot) return;  // waited for before: it has ended
    std::uint64_t reported = 0;
    bool any = false;
    auto look = [&] {
        if (!slot->moved.load(std::memory_order_acquire)) return;
        const std::uint64_t done = slot->done.load(std::memory_order_relaxed);
        if (any && done == reported) return;
        any = true;
        reported = done;
        if (progress) progress(done);
    };
    std::unique_lock lock(mutex_);
    bool told = false;
    while (!slot->finished) {
        const bool ended = finished_.wait_for(lock, kPollInterval, [&] { return slot->finished; });
        lock.unlock();
        if (!ended && stalled && !told) {
            told = true;
            stalled();
        }
        // A paused read only sleeps in its gate; the cancellation is passed
        // on from here.
        if (cancel_.is_cancelled()) stop_->store(true);
        look();
        lock.lock();
    }
    lock.unlock();
    look();
    // Its job has ended and left its result with the caller: a step over a
    // card of many small files would otherwise keep a slot for each file.
    lock.lock();
    slots_[ticket].reset();
}

}  // namespace korvel::workflow
