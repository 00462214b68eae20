// Replacing a small file so that a crash or power loss leaves either the old
// content or the new, never a torn mix: the bytes go to a temporary file in
// the same folder, are synchronised, renamed over the target, and the folder
// is synchronised so the rename itself is durable.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace korvel::files {
class Folder;
}

namespace korvel::atomic_file {

// Writes `bytes` as the whole content of `target`. The folder must exist. A
// target that is a symbolic link has the file it points to replaced; an
// existing target keeps its permission bits, a new one gets `new_file_mode`
// less the umask. On failure the target is as it was and no temporary file
// is left behind.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, unsigned new_file_mode = 0666);

// Reads the whole file (errors carry the system's reason).
Result<std::string> read_file(const std::filesystem::path& path);

// Reads the whole file when it is a regular file, without ever waiting for a
// writer: it is opened without blocking and looked at before anything is
// read, so a FIFO, a device or a socket in its place is refused at once
// ("{quoted path} is not a regular file but a named pipe", ErrorKind::Damaged)
// instead of holding the caller; a folder is refused the same way with
// ErrorKind::Io (a path that cannot be read as a file). A link is followed.
// Other errors as read_file.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// The same two through a folder's descriptor (files/folder.hpp): the file
// `name` of `folder` (a plain name). The temporary file, the rename and the
// folder's synchronisation all go through the descriptor; a link at `name`
// is replaced, never followed. `shown` is the folder's path for messages.
Status replace_file_at(const files::Folder& folder, std::string_view name, std::string_view bytes,
                       const std::filesystem::path& shown, unsigned new_file_mode = 0666);
// Reads the whole file `rel` below `folder` (links inside it followed).
Result<std::string> read_file_at(const files::Folder& folder, std::string_view rel, const std::filesystem::path& shown);

// replace_file_at for content made a piece at a time (a file too large to
// hold whole): `write` is called once with a sink that writes each piece it
// is given at once, in order. A failure of `write` or of the sink leaves the
// target as it was, as any other failure does.
using Sink = std::function<Status(std::string_view piece)>;
Status replace_file_at_in_pieces(const files::Folder& folder, std::string_view name,
                                 const std::function<Status(const Sink&)>& write, const std::filesystem::path& shown,
                                 unsigned new_file_mode = 0666);
// read_file_at a piece at a time: `each` gets the file's bytes in order.
Status read_file_at_in_pieces(const files::Folder& folder, std::string_view rel, const std::filesystem::path& shown,
                              const std::function<void(std::string_view piece)>& each);

}  // namespace korvel::atomic_file
