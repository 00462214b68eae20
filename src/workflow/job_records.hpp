// The small pieces the job's records and task queries share with the copy,
// verification and resume steps: the text a file is stored under, the
// destination match, the digests of a task row, and byte texts.
//
// A file's tasks are found by the job id and the file's absolute path as
// text. Its task on one destination is found by an exact, case-sensitive
// byte prefix of `dest_path`: the destination root followed by "/". (A LIKE
// pattern would fold ASCII case and let /mnt/Backup and /mnt/backup read each
// other's rows.)
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hash/hash_engine.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/task_queries.hpp"
#include "workflow/offload_workflow.hpp"

namespace korvel::workflow {

// The text a file's source path is stored and selected under (invalid UTF-8
// replaced by U+FFFD).
std::string source_text(const SourceFile& file);

// The task of a source file on one destination root, first in insertion
// order. The caller holds the connection's lock.
Result<std::optional<TaskRef>> find_task_on_dest(db::Connection& conn, std::string_view job_id,
                                                 std::string_view source_text, const std::filesystem::path& dest_root);

// The destination files of the job's "skipped" tasks that carry digests: the
// copies left in place because their content was proven identical to the
// source (a skip the user chose stores none). The caller holds the lock.
Result<std::set<std::string, std::less<>>> proven_skip_destinations(db::Connection& conn, std::string_view job_id);

// Records that the copy of a source file planned at `from` is written to
// `to` instead (a kept-both name). The caller holds the connection's lock.
using job_store::rename_task_dest;

// Of `tasks`, those still under the job's retry limit, each set back to
// "pending"; one warning counts the others. The caller holds the lock.
Result<std::vector<const job_store::CheckpointRecord*>> reset_for_retry(
    const OffloadWorkflow& wf, db::Connection& conn, const std::vector<const job_store::CheckpointRecord*>& tasks);

// The digest columns of a task row in their stored order: "hash_xxh64",
// "hash_sha256", "hash_md5", "hash_xxh128", "hash_xxh3".
inline constexpr std::array<hash_engine::HashAlgorithm, 5> kDigestColumns = {hash_engine::HashAlgorithm::XXH64,
                                                                             hash_engine::HashAlgorithm::SHA256,
                                                                             hash_engine::HashAlgorithm::MD5,
                                                                             hash_engine::HashAlgorithm::XXH128,
                                                                             hash_engine::HashAlgorithm::XXH3};

// For each of the five digest columns, the first digest of that algorithm
// in the list.
job_store::TaskHashes extract_task_hashes(const std::vector<hash_engine::HashResult>& hashes);
// The digests a task row holds, in column order; the absent ones left out.
std::vector<hash_engine::HashResult> stored_digest_list(const job_store::TaskHashes& stored);

// Byte counts as the run's messages show them ("512 B", "1.5 KB", ...).
std::string format_bytes(std::uint64_t bytes);

}  // namespace korvel::workflow
