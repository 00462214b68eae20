// The threads of running offloads: each run's runner and event forwarder,
// and the e-mail it sends. They are detached (a quit cuts them off, and the
// interrupted job is found again at the next start), but counted here, so
// that whoever owns the state can wait until they have all ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "util/result.hpp"

namespace korvel::commands {

class OffloadTasks : public std::enable_shared_from_this<OffloadTasks> {
public:
    static std::shared_ptr<OffloadTasks> create();

    OffloadTasks(const OffloadTasks&) = delete;
    OffloadTasks& operator=(const OffloadTasks&) = delete;

    // Runs `job` on a thread of its own named `name` (at most 15 bytes).
    // Everything the job holds is released before the thread counts as
    // ended. Fails when no thread can be started.
    Status start(const char* name, std::move_only_function<void()> job);

    // Waits until every thread started here has ended.
    void wait_idle();

private:
    OffloadTasks() = default;
    void ended();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t live_ = 0;
};

}  // namespace korvel::commands
