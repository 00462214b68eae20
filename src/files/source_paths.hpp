// How files of a source tree are named across Korvel: relative paths,
// destination roots, destination files and conflict keys.
//
// Every walk of a source tree (the offload scan, the size scan, the conflict
// check, job creation, resume, the camera scan) and every key the interface
// sends back go through these functions, so a name built in one place is
// found in every other: a user's "skip" always finds its file.
//
// A relative path is the entry's path below the walk's root, its components
// joined with "/", as UTF-8 text (invalid sequences become U+FFFD). A "\" is
// an ordinary file-name character on Linux and stays as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::source_paths {

// The relative path of `entry` below `root`, compared component by
// component (a trailing separator or "." of the root does not matter). An
// entry that does not lie below the root gives its whole path as text; the
// root itself gives "".
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& entry);

// A destination (or source) root in its one form: lexically normal, with no
// trailing separator ("/" stays "/"). Built once with the configuration.
std::filesystem::path normalize_root(const std::filesystem::path& root);

// The file for `rel_path` below a destination root.
std::filesystem::path dest_file(const std::filesystem::path& dest_root, std::string_view rel_path);

// "<rel_path>::<destination file as text>" for a file below `dest_root`.
std::string conflict_key(std::string_view rel_path, const std::filesystem::path& dest_root);

// The same key from the pair the interface sends back (the relative path and
// the destination file's text). The file path is normalised lexically so
// "/mnt/b//A/x" and "/mnt/b/A/x" give one key.
std::string conflict_key_for_dest_file(std::string_view rel_path, std::string_view dest_file_text);

// The destination folder one copy was written into, from its task's paths:
// the copy's path less as many trailing components as the source file lies
// below the job's source folder (stopping at the file-system root); the
// copy's own folder when the source does not lie below it (empty when it
// has none). Components count as a path library normalises them.
std::string copy_root(std::string_view job_source, std::string_view task_source, std::string_view task_dest);

// The text every task query matches destination files of one root against:
// the root's text followed by "/" (just "/" for the file-system root).
std::string dest_prefix(const std::filesystem::path& dest_root);

}  // namespace korvel::source_paths
