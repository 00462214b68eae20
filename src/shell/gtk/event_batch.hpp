// Events on their way to the page, delivered in batches.
//
// A running offload sends hundreds of events a second. Handed to the web view
// one by one, each costs a message between the processes, a task of the page
// and a redraw of the view, and the window's drawing then takes the cores the
// copy needs. So the events go out in batches: one delivery at a time, and
// deliveries at least `spacing` apart; the events that come in between are
// kept and go together in the next delivery, whose events the page applies
// in one task (so it draws once). An event after a quiet spell goes at once,
// and so does an event that ends what the page shows (a run's end): the
// delivery that takes it starts as soon as the one under way has run.
// Nothing is reordered, and nothing is dropped but an event that only stated
// where something stood and that a later one under the same key restated
// before either was delivered (a progress figure and the next one).
//
// No toolkit here: the batch is text and the times are given. Any thread may
// add; the deliveries run one after the other on the main thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::shell::gtk {

class EventBatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit EventBatch(std::chrono::milliseconds spacing) : spacing_(spacing) {}

    // Keeps one event's dispatch (a statement of the page's script). Answers
    // true when no delivery is under way or planned: the caller then plans
    // one, which will take this event.
    bool add(std::string dispatch);
    // The same for an event that only states where something stands now:
    // should one kept under the same `latest` key still wait for its
    // delivery, this one takes its place there, and the earlier is dropped.
    bool add(std::string dispatch, std::string_view latest);
    // The same for an event the page must see without the spacing's wait:
    // while it is kept, a planned delivery is due at once.
    bool add_at_once(std::string dispatch);

    // How long a delivery planned at `now` waits before it starts: nothing
    // while an event to go at once is kept.
    std::chrono::milliseconds wait(Clock::time_point now) const;

    // The events kept since the last take, in the order they were added,
    // for a delivery that starts at `now`. Empty when none are kept: the
    // delivery under way ends then, and the next add plans a new one.
    std::string take(Clock::time_point now);

private:
    const std::chrono::milliseconds spacing_;
    bool keep(std::string dispatch);

    mutable std::mutex mutex_;
    std::vector<std::string> kept_;
    std::unordered_map<std::string, std::size_t> latest_;  // key -> its event in kept_
    bool delivering_ = false;
    bool at_once_ = false;  // an event kept goes without the spacing's wait
    std::optional<Clock::time_point> last_start_;
};

}  // namespace korvel::shell::gtk
