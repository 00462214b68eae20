// Free helpers of the offload run's steps: the keep-both naming rule and the
// short destination labels of progress messages (defined with the copy step,
// workflow/copy_phase.cpp), the comparison of fresh digests with a file's
// reference digests (with the verification, workflow/verify.cpp), and how
// many files a read phase hashes at a time (workflow/run.cpp). The run's
// steps themselves are the phases of workflow/phases.hpp, which
// OffloadWorkflow::execute (workflow/run.cpp) takes one after the other.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hash/algorithm.hpp"

namespace korvel::workflow {

// A free name beside `path` for a "keepBoth" decision: CLIP_copy.MOV, then
// CLIP_copy_2.MOV up to CLIP_copy_999.MOV, then CLIP_<unix seconds>.MOV (not
// tested). A name is free when nothing at all exists there (a dangling link
// is taken), as `taken` tells (a destination asks its held folder). The
// extension is what follows the last "." unless that dot starts the name:
// archive.tar.gz -> archive.tar_copy.gz, .hidden -> .hidden_copy.
std::filesystem::path generate_keep_both_path(const std::filesystem::path& path,
                                              const std::function<bool(const std::filesystem::path&)>& taken);

// The short name of a destination folder in progress messages: its last two
// components joined by "/" ("/" counts as a component: /Backup gives
// //Backup), or the whole path when it has fewer.
std::string destination_label(const std::filesystem::path& folder);

// Compares fresh digests with the reference ones, reference order: the
// first differing digest of an algorithm both lists hold gives
// "{algorithm}: expected {} got {}". When no algorithm is in both lists
// nothing was compared and the file is not proven: "no common hash
// algorithm". None means verified.
std::optional<std::string> reference_mismatch(const std::vector<hash_engine::HashResult>& reference,
                                              const std::vector<hash_engine::HashResult>& computed);

// How many files one read phase hashes at a time on the medium holding
// `path`: one on a spinning disk (parallel streams make it seek), otherwise
// enough to keep every core busy with the slower digests to the end of a
// phase.
std::size_t read_parallelism(const std::filesystem::path& path);

}  // namespace korvel::workflow
