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

std::string EventBatch::take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) delivering_ = false;
    return std::exchange(kept_, std::string());
}

}  // namespace korvel::shell::gtk
