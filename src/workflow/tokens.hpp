// The two shared flags through which a running offload is stopped and
// paused from outside.
//
// The command interface makes a fresh pair for every run, keeps it in the
// run's WorkflowHandle and gives copies to the run's OffloadWorkflow; copies
// share one flag. The interface sets and clears the flags; the engine only
// reads them at its polling points (and lends the raw flags to the hash and
// copy engines). A cancelled token is never cleared; a new run gets new
// tokens. Pausing holds no count: pausing twice and resuming once resumes.
#pragma once

#include <atomic>
#include <memory>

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
    PauseToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void pause() const { flag_->store(true); }
    void resume() const { flag_->store(false); }
    bool is_paused() const { return flag_->load(); }

    const std::atomic<bool>& flag() const { return *flag_; }
    const std::shared_ptr<std::atomic<bool>>& shared_flag() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The entry of one running offload in AppState's map of running offloads.
struct WorkflowHandle {
    CancelToken cancel_token;
    PauseToken pause_token;
};

}  // namespace korvel::workflow
