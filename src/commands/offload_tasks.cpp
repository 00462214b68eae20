#include "commands/offload_tasks.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include "util/log.hpp"
#include "util/runtime.hpp"

namespace korvel::commands {

namespace {
constexpr const char* kLogTarget = "korvel::commands";
}

std::shared_ptr<OffloadTasks> OffloadTasks::create() { return std::shared_ptr<OffloadTasks>(new OffloadTasks()); }

void OffloadTasks::ended() {
    {
        std::lock_guard lock(mutex_);
        --live_;
    }
    idle_.notify_all();
}

Status OffloadTasks::start(const char* name, std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        ++live_;
    }
    try {
        // The thread keeps the counter alive until it has counted itself out.
        std::thread([self = shared_from_this(), name, job = std::move(job)]() mutable {
            pthread_setname_np(pthread_self(), name);
            try {
                job();
            } catch (const std::exception& e) {
                KLOG_ERROR(kLogTarget, "Offload task {} failed: {}", name, e.what());
            } catch (...) {
                KLOG_ERROR(kLogTarget, "Offload task {} failed", name);
            }
            job = nullptr;
            self->ended();
        }).detach();
    } catch (const std::exception& e) {
        ended();
        return fail(Error(runtime::kTaskFailedMessage, Error(e.what())));
    }
    return ok();
}

void OffloadTasks::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return live_ == 0; });
}

}  // namespace korvel::commands
