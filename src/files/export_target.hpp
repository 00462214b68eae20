// The one road every export takes to the file the user named (job and day
// reports, the rushes log in each format, the diagnostic bundle): an export
// creates a new regular file or replaces one the user may write, and never
// anything else, however the path changes while it runs.
//
// The target's folder is opened once, without following a link in its last
// component, and every later step works through that descriptor: the
// existing entry is looked at without following it, the bytes go to a new
// temporary file made there (never through an existing name), and the
// temporary file is renamed onto the target's name. A link, FIFO or device
// swapped in at the target's name between the steps is replaced as an
// entry, never written through; the folder's path changing leads nowhere
// else.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace korvel::export_target {

// Refuses (ErrorKind::Refused), in this order:
// - a path holding a NUL character (it would write to the name cut there);
// - a relative path (it would land wherever the program happens to run);
// - a path that names a folder rather than a file in it ("/data/");
// - a folder that is a symbolic link, or not a folder;
// - an existing target that is a symbolic link (to anything or to nothing);
// - an existing target that is not a regular file (a folder, a device such
//   as /dev/null, a FIFO, a socket);
// - an existing target its user may not write, by the file's own permission
//   bits for its owner, group or others, also when the program runs as root
//   (a read-only file, another user's file);
// - a new target whose folder is not writable (and searchable) by the user,
//   by the same rule.
// A missing folder passes: the write then fails naming the target.
Status check(std::string_view path);
Status check(const std::filesystem::path& path);

// Writes `bytes` as the whole content of the target `path` after the checks
// above, made again on the folder's descriptor: a temporary file beside the
// target is written, synchronised and renamed onto it, and the folder is
// synchronised. A replaced file keeps its owner (where the program may give
// it) and its permission bits; a new one gets 0666 less the umask. On
// failure the target is as it was and no temporary file is left. Failures
// other than the refusals: "Cannot write {quoted path}: {reason}", of the
// kind the system's errno tells.
Status write(std::string_view path, std::string_view bytes);
Status write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvel::export_target
