#include "util/runtime.hpp"

#include <algorithm>
#include <system_error>

#include <malloc.h>
#include <pthread.h>

namespace korvel::runtime {

void release_free_memory() {
#if !defined(__SANITIZE_ADDRESS__)
    // Built with the address sanitizer, its own allocator stands in for the
    // C library's, whose trim would walk arenas that were never set up.
    ::malloc_trim(0);
#endif
}

ThreadPool::ThreadPool(std::size_t threads, std::string name) {
    threads = std::max<std::size_t>(threads, 1);
    if (name.size() > 15) name.resize(15);  // the kernel's limit for thread names
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { work(); });
        ::pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

bool ThreadPool::submit(Job job) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void ThreadPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> l(mutex_);
            ready_.wait(l, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping and drained
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Packaged jobs catch their own exceptions; a bare job that throws
        // must not take the whole process down with it.
        try {
            job();
        } catch (...) {
        }
    }
}

// One thread of a ThreadCache and the job handed to it.
struct ThreadCache::Worker {
    std::thread thread;
    std::condition_variable wake;
    Job job;
    bool ended = false;
};

ThreadCache::ThreadCache(std::size_t keep_idle, std::chrono::milliseconds idle_limit, std::string name)
    : keep_idle_(keep_idle), idle_limit_(idle_limit), name_(name.substr(0, 15)) {}

ThreadCache::~ThreadCache() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    ended_.wait(lock, [&] {
        for (const auto& w : workers_)
            if (!w->ended) return false;
        return true;
    });
    for (const auto& w : workers_) w->thread.join();
}

ThreadCache& ThreadCache::shared() {
    // Never destroyed: a pass may still run on another thread while the
    // process ends.
    static ThreadCache* const cache = new ThreadCache(256, std::chrono::seconds(30), "korvel-pass");
    return *cache;
}

std::size_t ThreadCache::threads() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return !w->ended; }));
}

std::size_t ThreadCache::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

Status ThreadCache::run(Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_) return fail("Cannot start a worker thread: the threads are being stopped");
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        lock.unlock();
        w->wake.notify_one();
        return ok();
    }
    // Threads that have ended are joined here, outside the way of the jobs.
    std::vector<std::unique_ptr<Worker>> gone;
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->ended) {
            gone.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto worker = std::make_unique<Worker>();
    worker->job = std::move(job);
    Worker* w = worker.get();
    try {
        w->thread = std::thread([this, w] { work(w); });
    } catch (const std::system_error& e) {
        lock.unlock();
        for (auto& g : gone) g->thread.join();
        return fail("Cannot start a worker thread: {}", e.what());
    }
    ::pthread_setname_np(w->thread.native_handle(), name_.c_str());
    workers_.push_back(std::move(worker));
    lock.unlock();
    for (auto& g : gone) g->thread.join();
    return ok();
}

void ThreadCache::work(Worker* self) {
    std::unique_lock lock(mutex_);
    while (self->job) {
        Job job = std::move(self->job);
        self->job = nullptr;
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        job = nullptr;
        lock.lock();
        if (stopping_ || idle_.size() >= keep_idle_) break;
        idle_.push_back(self);
        self->wake.wait_for(lock, idle_limit_, [&] { return stopping_ || bool(self->job); });
        // Without a job (the wait ran out, or the cache goes) it ends; with
        // one, run() has taken it off the idle list already.
        if (!self->job) std::erase(idle_, self);
    }
    self->ended = true;
    ended_.notify_all();
}

Status JobGroup::run(ThreadCache& cache, ThreadCache::Job job) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    Status started = cache.run([this, job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
        }
        job = nullptr;
        std::lock_guard lock(mutex_);
        if (--running_ == 0) done_.notify_all();
    });
    if (!started) {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) done_.notify_all();
    }
    return started;
}

void JobGroup::wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
}

Runtime::Runtime(RuntimeOptions options) {
    std::size_t workers = options.worker_threads;
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    blocking_ = std::make_unique<ThreadPool>(std::max<std::size_t>(options.blocking_threads, 1), "korvel-blocking");
    network_ = std::make_unique<ThreadPool>(std::max<std::size_t>(options.network_threads, 1), "korvel-network");
    workers_ = std::make_unique<ThreadPool>(workers, "korvel-worker");
}

}  // namespace korvel::runtime
