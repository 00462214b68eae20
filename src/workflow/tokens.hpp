// The two shared flags through which a running offload is stopped and
// paused from outside.
//
// The command interface makes a fresh pair for every run, keeps it in the
// run's WorkflowHandle and gives copies to the run's OffloadWorkflow; copies
// share one flag. The interface sets and clears the flags; the engine only
// reads them at its polling points (and lends the raw flags to the hash and
// copy engines). A cancelled token is never cleared; a new run gets new
// tokens. Pausing holds no count: pausing twice and resuming once resumes.
//
// A run that has passed its last pause point (its final check, proxies and
// seals, which run to their end) closes its pause token: from then on a
// pause is refused rather than set, so that it is never answered as done
// while the run goes on to complete.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace korvel::workflow {

class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    // A handle: copies share the flag, so setting it does not change the handle.
    void cancel() const { flag_->store(true); }
    bool is_cancelled() const { return flag_->load(); }

    // The shared flag itself, for the engines' control records.
    const std::atomic<bool>& flag() const { return *flag_; }
    const std::shared_ptr<std::atomic<bool>>& shared_flag() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

class PauseToken {
public:
    PauseToken() : flag_(std::make_shared<std::atomic<bool>>(false)), closing_(std::make_shared<Closing>()) {}

    // Sets the flag; false (and the flag left as it is) once the run has
    // closed the token.
    bool pause() const {
        std::lock_guard lock(closing_->mutex);
        if (closing_->closed) return false;
        flag_->store(true);
        return true;
    }
    void resume() const { flag_->store(false); }
    bool is_paused() const { return flag_->load(); }

    // The run will reach no pause point again. A pause set before this is
    // still the run's to honour; every later one is refused.
    void close() const {
        std::lock_guard lock(closing_->mutex);
        closing_->closed = true;
    }
    bool closed() const {
        std::lock_guard lock(closing_->mutex);
        return closing_->closed;
    }

    const std::atomic<bool>& flag() const { return *flag_; }
    const std::shared_ptr<std::atomic<bool>>& shared_flag() const { return flag_; }

private:
    struct Closing {
        std::mutex mutex;
        bool closed = false;
    };
    std::shared_ptr<std::atomic<bool>> flag_;
    std::shared_ptr<Closing> closing_;
};

// The entry of one running offload in AppState's map of running offloads.
struct WorkflowHandle {
    CancelToken cancel_token;
    PauseToken pause_token;
};

}  // namespace korvel::workflow
