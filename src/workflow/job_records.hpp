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
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hash/algorithm.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/task_queries.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

// The text a file's source path is stored and selected under (invalid UTF-8
// replaced by U+FFFD).
std::string source_text(const SourceFile& file);

// Of the job's interrupted tasks, those `wanted` picks that are still under
// the job's retry limit, set back to "pending" by the ledger and answered in
// the job's order (read and set back under one hold, `wanted` asked under
// it: it never waits); one warning counts the others.
Result<std::vector<job_store::CheckpointRecord>> reset_for_retry(
    const StepInput& in, const std::function<bool(const job_store::CheckpointRecord&)>& wanted);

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

// --- the job's records and task queries (workflow/job_records.cpp)

// The jobs row ("pending", with the run's configuration and the drives of
// its opened destinations), written as the run starts so the job is listed
// while its card is scanned; its tasks are not yet recorded. Answers whether
// it wrote the row: a job recorded anew after a cut-off scan has its row.
Result<bool> create_job_record(const StepInput& in);

// Deletes the job's row and the task rows written so far: a run whose scan
// failed before its card was recorded leaves no job behind. A failure to
// delete is logged (the job then stays, its tasks not all recorded).
void forget_job_record(const StepInput& in);

// One copy_tasks row per file and destination (file by file in scan order,
// destinations in configuration order), and the jobs row first when the run
// has not written it yet. The rows are written in batches of a few thousand,
// each under its own hold of the database; the last marks the job's tasks
// all recorded. Files that share a relative path with another are failed at
// once with a warning.
Status create_db_records(const StepInput& in, const std::vector<SourceFile>& files);

// The digests stored with any task of the file; none when there are none
// or the query fails.
Result<std::optional<std::vector<hash_engine::HashResult>>> load_hash_from_db(const StepInput& in,
                                                                              const SourceFile& file);

// Source files with at least one failed task.
Result<std::uint64_t> count_failed_tasks(const StepInput& in);

// Resets the interrupted tasks below the retry limit to "pending",
// removes their temporary files and the destination files their copies put
// in place (never a file a copy did not replace), and answers their files
// in scan order.
Result<std::vector<SourceFile>> prepare_retry_files(const StepInput& in, const std::vector<SourceFile>& files);

// Resets the failed tasks on one destination to "pending" and answers
// their files.
Result<std::vector<SourceFile>> prepare_retry_files_for_dest(const StepInput& in, const std::vector<SourceFile>& files,
                                                             const std::filesystem::path& dest_root);

// Notes "Round {} retry succeeded" on the completed tasks of the files
// that failed before.
Status mark_retry_successes(const StepInput& in, const std::vector<SourceFile>& files);

// True when the file has non-skipped tasks and all of them failed.
Result<bool> all_tasks_failed_for_source(const StepInput& in, const SourceFile& file);

// Fails every non-skipped task of the file with `message`.
Status mark_tasks_failed_for_source(const StepInput& in, const SourceFile& file, std::string_view message);

// The file's task on one destination root (matched by the exact,
// case-sensitive prefix "<root>/"), first in insertion order.
Result<std::optional<TaskRef>> find_task_on_dest(const StepInput& in, const SourceFile& file,
                                                 const std::filesystem::path& dest_root);

Status set_job_status(const StepInput& in, job_store::JobStatus status);

}  // namespace korvel::workflow
