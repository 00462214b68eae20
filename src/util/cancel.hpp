// Stopping and pausing work from another thread: the shared flags a job's
// cancel and pause tokens hold, the one failure a cancellation gives, and
// the gate that long loops pass before each step.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel {

// A shared boolean flag set by another thread (the flags of a job's cancel
// and pause tokens); the engines only load it.
using SharedFlag = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::string_view kCancelledMessage = "Offload cancelled by user";

// The one cancellation failure of a run (kind Cancelled, kCancelledMessage).
inline std::unexpected<Error> fail_cancelled() { return fail(ErrorKind::Cancelled, std::string(kCancelledMessage)); }
inline constexpr auto kPausePollInterval = std::chrono::milliseconds(200);

// The gate before every read: fails with kCancelledMessage when `cancel` is
// set; while `pause` is set it sleeps in steps of 200 ms, failing as soon as
// `cancel` is seen and returning once `pause` reads clear.
Status check_cancel_pause(const SharedFlag& cancel, const SharedFlag& pause);

}  // namespace korvel
