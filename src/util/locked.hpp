// Locked<T>: a value behind a mutex that remembers when a holder failed.
//
// If a thread leaves the guarded scope by an exception, the value may be
// half-changed; the lock is then marked poisoned and every later lock()
// fails, so the damage is reported instead of silently built upon.
//
// A value may have a release hook: run by every holder as it lets go (still
// holding the lock), unless it is being unwound or the lock is poisoned. It
// keeps what others read without the lock in step with the value.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/result.hpp"

namespace korvel {

inline constexpr const char* kPoisonedLockMessage = "poisoned lock: another task failed inside";

template <class T>
class Locked {
public:
    // Access to the value for as long as the guard lives.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (!owner_) return;
            // More exceptions in flight than when the lock was taken: this
            // holder is being unwound and may have left the value torn.
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
            else if (owner_->on_release_ && !owner_->is_poisoned()) owner_->on_release_(owner_->value_);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

    private:
        friend class Locked;
        Guard(Locked* owner, std::unique_lock<std::timed_mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

        Locked* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_;
    };

    Locked() = default;
    template <class... Args>
    requires std::is_constructible_v<T, Args&&...>
    explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Locked(T value) : value_(std::move(value)) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Blocks until the lock is free; fails when an earlier holder failed.
    Result<Guard> lock() {
        std::unique_lock<std::timed_mutex> l(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return fail(std::string(kPoisonedLockMessage));
        return Guard(this, std::move(l));
    }

    // As lock(), but waits no later than `deadline`: none when a holder still
    // had the lock then (for a wait that must end, such as the quit's).
    Result<std::optional<Guard>> lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::timed_mutex> l(mutex_, deadline);
        if (!l.owns_lock()) return std::optional<Guard>();
        if (poisoned_.load(std::memory_order_acquire)) return fail(std::string(kPoisonedLockMessage));
        return std::optional<Guard>(Guard(this, std::move(l)));
    }

    // Runs fn(T&) under the lock and answers its result (a Result is passed
    // through as it is).
    template <class F>
    auto with(F&& fn) {
        using R = std::invoke_result_t<F&&, T&>;
        using Out = std::conditional_t<is_expected<R>::value, R, Result<R>>;
        auto g = lock();
        if (!g) return Out(std::unexpected(std::move(g).error()));
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(fn)(**g);
            return Out{};
        } else {
            return Out(std::forward<F>(fn)(**g));
        }
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // Sets the release hook (see above). Set it before the value is shared:
    // holders read it without a lock of its own.
    void on_release(std::function<void(T&)> hook) { on_release_ = std::move(hook); }

private:
    template <class R>
    struct is_expected : std::false_type {};
    template <class V, class E>
    struct is_expected<std::expected<V, E>> : std::true_type {};
    template <class V>
    struct is_expected<Result<V>> : std::true_type {};

    std::timed_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::function<void(T&)> on_release_;
    T value_{};
};

// The shared form, for state that tasks keep beyond one call.
template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

template <class T, class... Args>
SharedLocked<T> make_shared_locked(Args&&... args) {
    return std::make_shared<Locked<T>>(std::in_place, std::forward<Args>(args)...);
}

}  // namespace korvel
