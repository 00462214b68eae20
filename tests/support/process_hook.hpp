// The one process-wide hook of a test-support interposer (of the file-system
// calls): installed and removed by a test, looked up on every call it
// watches, from any thread. The look-up is a lock-free check first, so a
// test binary without a hook installed pays almost nothing; the members are
// constant-initialised, so a call made before static initialisation is safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace korvel::test {

template <class Hook>
class ProcessHook {
public:
    // Installs `hook`; an empty one removes it.
    void set(Hook hook) {
        std::lock_guard lock(mutex_);
        if (hook) {
            hook_ = std::make_shared<const Hook>(std::move(hook));
            installed_.store(true, std::memory_order_release);
        } else {
            hook_.reset();
            installed_.store(false, std::memory_order_release);
        }
    }
    // The installed hook, or null.
    std::shared_ptr<const Hook> current() {
        if (!installed_.load(std::memory_order_acquire)) return nullptr;
        std::lock_guard lock(mutex_);
        return hook_;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> installed_{false};
    std::shared_ptr<const Hook> hook_;
};

}  // namespace korvel::test
