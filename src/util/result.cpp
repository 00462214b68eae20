/*
 * Formats the message that os_error() gives its Error.
 */
#include "util/result.hpp"

#include <cstring>

namespace korvel {

// Copies strerror's text, which a later call may overwrite.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace korvel
