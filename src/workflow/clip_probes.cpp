/*
 * Probes clips on a small pool of threads and hands the outcomes to a recorder in clip order.
 * Threads claim indexes from a shared counter, store each outcome under one mutex, then drain the
 * finished prefix under another. wait() helps with the probing and stop() cuts it short; both then
 * join the threads and drain once more.
 */
#include "workflow/clip_probes.hpp"

#include <system_error>

namespace korvel::workflow {

ClipProbes::ClipProbes(std::vector<std::optional<std::filesystem::path>> inputs, Record record, std::size_t workers,
                       Open open)
    : inputs_(std::move(inputs)),
      record_(std::move(record)),
      open_(std::move(open)),
      outcomes_(inputs_.size()),
      done_(inputs_.size(), 0) {
    const std::size_t count = std::min(workers, inputs_.size());
    for (std::size_t t = 0; t < count; ++t) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
}

ClipProbes::~ClipProbes() { stop(); }

void ClipProbes::work() {
    const std::size_t count = inputs_.size();
    while (!stop_.load()) {
        // Claims run upward from 0 without gaps, so record_ready can reach every claimed clip even
        // after a stop.
        const std::size_t i = next_++;
        if (i >= count) break;
        Outcome outcome;
        std::optional<camera::ToolInput> input;
        if (inputs_[i]) input = open_ ? open_(*inputs_[i]) : std::optional<camera::ToolInput>(*inputs_[i]);
        if (input) {
            bool cut = false;
            outcome.metadata = camera::metadata::probe_media_file(*input, std::nullopt, &stop_, &cut);
            outcome.output_cut = cut;
            // A probe that the stop ended read nothing worth believing.
            outcome.finished = !stop_.load();
        }
        {
            std::lock_guard lock(mutex_);
            outcomes_[i] = std::move(outcome);
            done_[i] = 1;
        }
        record_ready();
    }
}

void ClipProbes::record_ready() {
    std::lock_guard in_order(record_mutex_);
    for (;;) {
        std::size_t i;
        Outcome outcome;
        {
            std::lock_guard lock(mutex_);
            // Stops at the first gap: with clips 0 and 2 done and 1 running, only 0 is recorded;
            // once 1 is stored, 1 and 2 follow.
            if (recorded_ >= done_.size() || !done_[recorded_]) return;
            i = recorded_++;
            outcome = outcomes_[i];
        }
        // Called without mutex_, so other threads can store outcomes meanwhile; record_mutex_
        // still keeps the order.
        record_(i, std::move(outcome));
    }
}

void ClipProbes::wait() {
    work();
    // Clearing joins the threads, once only, since the destructor's stop() may follow.
    std::call_once(joined_, [this] { workers_.clear(); });
    record_ready();
}

void ClipProbes::stop() {
    stop_ = true;
    std::call_once(joined_, [this] { workers_.clear(); });
    record_ready();
}

bool ClipProbes::finished(std::size_t clip) const {
    std::lock_guard lock(mutex_);
    return clip < outcomes_.size() && done_[clip] && outcomes_[clip].finished;
}

}  // namespace korvel::workflow
