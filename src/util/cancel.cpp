/*
 * Lets a worker loop be stopped or held by flags that another thread sets.
 */
#include "util/cancel.hpp"

#include <thread>

namespace korvel {

Status check_cancel_pause(const SharedFlag& cancel, const SharedFlag& pause) {
    const auto is_set = [](const SharedFlag& flag) { return flag && flag->load(); };
    // Tested before pause, so cancel wins; a null flag reads as clear.
    if (is_set(cancel)) return fail_cancelled();
    if (!pause) return ok();
    for (;;) {
        if (!pause->load()) return ok();
        if (is_set(cancel)) return fail_cancelled();
        std::this_thread::sleep_for(kPausePollInterval);
    }
}

}  // namespace korvel
