// The background runtime: a worker pool for asynchronous command bodies, a
// separate blocking pool for file and tool work, a pool of its own for the
// calls that wait on a network peer, join handles whose result is a Result,
// and an unbounded multi-producer channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace korvel::runtime {

// The answer of a job that ended by an exception.
inline constexpr const char* kTaskFailedMessage = "background task failed";

// Hands the memory the allocator keeps free back to the system. A run of
// many files frees most of what it allocated, on many threads; the
// allocator keeps that memory for its next use, and a day of such runs in
// one process would otherwise hold more after each.
void release_free_memory();

// Calls release_free_memory() when it goes out of scope: declared first in a
// body that builds a large answer, after everything the body made is gone.
struct FreeMemoryReleased {
    FreeMemoryReleased() = default;
    FreeMemoryReleased(const FreeMemoryReleased&) = delete;
    FreeMemoryReleased& operator=(const FreeMemoryReleased&) = delete;
    ~FreeMemoryReleased() { release_free_memory(); }
};

// A fixed set of threads taking jobs from one queue in order.
class ThreadPool {
public:
    using Job = std::move_only_function<void()>;

    // `name` (at most 15 bytes) names the threads for debuggers and `top`.
    ThreadPool(std::size_t threads, std::string name);
    // Runs every job already queued, then joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False (and the job dropped) only while the pool is being destroyed.
    bool submit(Job job);
    std::size_t size() const { return threads_.size(); }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Threads for short jobs that come in bursts and wait on one another (the
// stages of a file's read pass): every job gets a thread at once, an idle
// one or a new one, so jobs that wait for each other never wait for a
// thread. A thread whose job has ended waits up to `idle_limit` for the
// next before it ends; at most `keep_idle` wait at a time. Starting and
// ending a thread costs the whole process (its stack is mapped, and
// unmapped on every core the process runs on), which a pass per file of a
// card of hundreds of files paid thousands of times.
class ThreadCache {
public:
    using Job = std::move_only_function<void()>;

    ThreadCache(std::size_t keep_idle, std::chrono::milliseconds idle_limit, std::string name);
    // Waits for the jobs under way, then ends and joins every thread.
    ~ThreadCache();
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    // The process's cache of pass threads; it lives as long as the process.
    static ThreadCache& shared();

    // Runs `job` on a thread of its own. Fails (and the job is dropped)
    // when no thread could be started ("Cannot start a worker thread: ..."),
    // or while the cache is being destroyed. A job that throws ends quietly,
    // as in ThreadPool.
    Status run(Job job);
    // Threads that have not ended, busy or idle, and the idle ones waiting
    // for a job (for tests).
    std::size_t threads() const;
    std::size_t idle_threads() const;

private:
    struct Worker;
    void work(Worker* self);

    const std::size_t keep_idle_;
    const std::chrono::milliseconds idle_limit_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;  // a worker's thread has ended
    std::vector<Worker*> idle_;      // waiting for a job, the latest last
    std::vector<std::unique_ptr<Worker>> workers_;
    bool stopping_ = false;
};

// Waits for a set of jobs started elsewhere (on a ThreadCache): each job
// is wrapped to count itself out when it ends.
class JobGroup {
public:
    JobGroup() = default;
    // Waits for every job still under way.
    ~JobGroup() { wait(); }
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;

    // Starts `job` on `cache`; fails as ThreadCache::run does.
    Status run(ThreadCache& cache, ThreadCache::Job job);
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t running_ = 0;
};

// The eventual result of one spawned job.
template <class T>
class JoinHandle {
public:
    explicit JoinHandle(std::future<Result<T>> f) : future_(std::move(f)) {}

    // Waits for the job and answers its result; a second join fails.
    Result<T> join() {
        if (!future_.valid()) return fail("task already joined");
        try {
            return future_.get();
        } catch (const std::exception&) {  // the job was dropped unrun
            return fail(std::string(kTaskFailedMessage));
        }
    }

    bool is_finished() const {
        return future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    // True when the job finished within `timeout`.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        return future_.valid() && future_.wait_for(timeout) == std::future_status::ready;
    }

private:
    std::future<Result<T>> future_;
};

namespace detail {

template <class R>
struct task_value {
    using type = R;
    static constexpr bool is_result = false;
};
template <class V>
struct task_value<std::expected<V, Error>> {
    using type = V;
    static constexpr bool is_result = true;
};
template <class V>
struct task_value<Result<V>> {
    using type = V;
    static constexpr bool is_result = true;
};

// Wraps `fn` so that its value, its own error or its exception lands in the
// handle. A job returning Result<V> answers Result<V> (not nested).
template <class F>
auto package(ThreadPool& pool, F&& fn) {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&>;
    using Info = task_value<R>;
    using V = typename Info::type;
    std::promise<Result<V>> promise;
    JoinHandle<V> handle(promise.get_future());
    pool.submit([p = std::move(promise), f = Fn(std::forward<F>(fn))]() mutable {
        try {
            if constexpr (Info::is_result) {
                p.set_value(f());
            } else if constexpr (std::is_void_v<R>) {
                f();
                p.set_value(Result<void>{});
            } else {
                p.set_value(Result<V>(f()));
            }
        } catch (const std::exception& e) {
            p.set_value(std::unexpected(Error(kTaskFailedMessage, Error(e.what()))));
        } catch (...) {
            p.set_value(std::unexpected(Error(kTaskFailedMessage)));
        }
    });
    return handle;
}

}  // namespace detail

struct RuntimeOptions {
    // 0: one per hardware thread (at least 2).
    std::size_t worker_threads = 0;
    // Blocking work (file opens, MHL work, volume listing, benchmarks).
    std::size_t blocking_threads = 16;
    // Calls that wait on a network peer (mail, cloud storage, the update
    // check): a slow or silent peer holds only these threads, never the
    // workers that answer every other asynchronous call. Each such call
    // keeps its own time-out.
    std::size_t network_threads = 16;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Finishes every queued job of both pools, then joins their threads.
    ~Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs fn() on the worker pool; the handle answers its value, its own
    // error (when fn returns a Result) or "background task failed".
    template <class F>
    auto spawn(F&& fn) {
        return detail::package(*workers_, std::forward<F>(fn));
    }

    // As spawn, on the blocking pool.
    template <class F>
    auto spawn_blocking(F&& fn) {
        return detail::package(*blocking_, std::forward<F>(fn));
    }

    // As spawn, on the network pool.
    template <class F>
    auto spawn_network(F&& fn) {
        return detail::package(*network_, std::forward<F>(fn));
    }

    std::size_t worker_threads() const { return workers_->size(); }
    std::size_t blocking_threads() const { return blocking_->size(); }
    std::size_t network_threads() const { return network_->size(); }

private:
    // Blocking pool first: it is destroyed last, after the workers that may
    // still hand jobs to it have finished.
    std::unique_ptr<ThreadPool> blocking_;
    std::unique_ptr<ThreadPool> network_;
    std::unique_ptr<ThreadPool> workers_;
};

// ---------------------------------------------------------------------------
// Unbounded multi-producer, single-consumer channel.
//
// The channel closes when the last Sender is gone; the Receiver still gets
// every queued item before recv() reports the end. Once the Receiver is gone,
// sends are discarded without error.

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard<std::mutex> l(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; false (value dropped) when the receiver is gone.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // True once the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> l(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, waiting for one; nullopt once every sender is gone and
    // the queue is drained.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> l(state_->mutex);
        state_->ready.wait(l, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(l);
    }

    // The next value if one is queued now.
    std::optional<T> try_recv() {
        std::unique_lock<std::mutex> l(state_->mutex);
        return pop(l);
    }

    // As recv, waiting at most `timeout`; nullopt on time-out or end
    // (is_closed() tells the two apart).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> l(state_->mutex);
        state_->ready.wait_for(l, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(l);
    }

    // True when every sender is gone and nothing is left to receive.
    bool is_closed() const {
        std::lock_guard<std::mutex> l(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return v;
    }

    void close() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard<std::mutex> l(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvel::runtime
