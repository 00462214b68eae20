#include "util/runtime.hpp"

#include <algorithm>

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

Runtime::Runtime(RuntimeOptions options) {
    std::size_t workers = options.worker_threads;
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    blocking_ = std::make_unique<ThreadPool>(std::max<std::size_t>(options.blocking_threads, 1), "korvel-blocking");
    network_ = std::make_unique<ThreadPool>(std::max<std::size_t>(options.network_threads, 1), "korvel-network");
    workers_ = std::make_unique<ThreadPool>(workers, "korvel-worker");
}

}  // namespace korvel::runtime
