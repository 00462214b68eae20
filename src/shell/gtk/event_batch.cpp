/*
 * Collects script statements under one mutex and hands them out joined as one string. An add that
 * returns true obliges its caller to start the deliveries; later adds return false until a take
 * finds nothing kept. The deliverer must therefore go on taking until it gets an empty batch, or
 * new events would stay here.
 */
#include "shell/gtk/event_batch.hpp"

#include <utility>

namespace korvel::shell::gtk {

bool EventBatch::add(std::string dispatch) {
    std::lock_guard lock(mutex_);
    return keep(std::move(dispatch));
}

bool EventBatch::add(std::string dispatch, std::string_view latest) {
    std::lock_guard lock(mutex_);
    // The size before the push is the index the new event will get, so a later one under this key
    // can overwrite it in place.
    const auto [at, fresh] = latest_.try_emplace(std::string(latest), kept_.size());
    if (fresh) return keep(std::move(dispatch));
    // A delivery is planned already: the earlier event is still kept.
    kept_[at->second] = std::move(dispatch);
    return false;
}

bool EventBatch::add_at_once(std::string dispatch) {
    std::lock_guard lock(mutex_);
    at_once_ = true;
    return keep(std::move(dispatch));
}

// The caller must already hold mutex_, which cannot be locked twice by one thread.
bool EventBatch::keep(std::string dispatch) {
    kept_.push_back(std::move(dispatch));
    if (delivering_) return false;
    delivering_ = true;
    return true;
}

std::chrono::milliseconds EventBatch::wait(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!last_start_ || at_once_) return std::chrono::milliseconds(0);
    // With a spacing of 50 ms and 20.4 ms gone since the last start, 29.6 ms remain and 30 is
    // returned.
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
    std::size_t size = 0;
    for (const std::string& d : kept_) size += d.size();
    std::string batch;
    batch.reserve(size);
    for (const std::string& d : kept_) batch += d;
    kept_.clear();
    // Must be cleared together with kept_, since its indexes point into that list.
    latest_.clear();
    at_once_ = false;
    return batch;
}

}  // namespace korvel::shell::gtk
