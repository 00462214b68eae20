#include "shell/gtk/event_batch.hpp"

#include <utility>

namespace korvel::shell::gtk {

bool EventBatch::add(std::string dispatch) {
    std::lock_guard lock(mutex_);
    kept_ += dispatch;
    if (delivering_) return false;
    delivering_ = true;
    return true;
}

std::chrono::milliseconds EventBatch::wait(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!last_start_) return std::chrono::milliseconds(0);
    const auto due = *last_start_ + spacing_;
    if (due <= now) return std::chrono::milliseconds(0);
    // Rounded up: a delivery never starts before its time.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

std::string EventBatch::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) {
        delivering_ = false;
        return {};
    }
    last_start_ = now;
    return std::exchange(kept_, std::string());
}

}  // namespace korvel::shell::gtk
