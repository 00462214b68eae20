// Events on their way to the page, delivered in batches.
//
// A running offload sends hundreds of events a second. Handing each to the
// web view on its own costs a message between the processes and a task of
// the page per event, and the page then redraws for every one of them. So
// the events go out one batch at a time: while a batch is being delivered,
// the events that follow are kept, and the next delivery takes all of them
// at once. When the page keeps up, an event goes out alone and at once;
// when it falls behind, the batches grow instead of the backlog. Nothing is
// dropped or reordered.
//
// No toolkit here: the batch is text. Any thread may add; the deliveries
// (take) run one after the other on the main thread.
#pragma once

#include <mutex>
#include <string>

namespace korvel::shell::gtk {

class EventBatch {
public:
    // Keeps one event's dispatch (a statement of the page's script). Answers
    // true when no delivery is under way: the caller then starts one, which
    // takes this event.
    bool add(std::string dispatch);

    // The events kept since the last take, in the order they were added,
    // for one delivery. Empty when none are kept: the delivery under way
    // ends then, and the next add starts a new one.
    std::string take();

private:
    std::mutex mutex_;
    std::string kept_;
    bool delivering_ = false;
};

}  // namespace korvel::shell::gtk
