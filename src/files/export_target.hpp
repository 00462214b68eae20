// The one check every export makes before it writes the file the user named
// (job and day reports, the rushes log in each format, the diagnostic
// bundle): an export creates a new regular file or replaces one the user
// may write, and never anything else.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace korvel::export_target {

// Refuses (ErrorKind::Refused), in this order:
// - a path holding a NUL character (it would write to the name cut there);
// - a relative path (it would land wherever the program happens to run);
// - an existing target that is not a regular file (a folder, a device such
//   as /dev/null, a FIFO, a socket; a symbolic link counts as what it
//   points to);
// - an existing target its user may not write, by the file's own permission
//   bits for its owner, group or others, also when the program runs as root
//   (a read-only file, another user's file);
// - a new target whose folder is not a folder, or not writable (and
//   searchable) by the user, by the same rule. A missing folder passes: the
//   export's own write then fails with its own text.
// A target that passes is replaced by atomic_file::replace_file, which keeps
// an existing file's mode.
Status check(std::string_view path);
Status check(const std::filesystem::path& path);

}  // namespace korvel::export_target
