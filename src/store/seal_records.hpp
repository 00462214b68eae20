// What a job sealed: one row per ASC MHL generation the job wrote into one
// of its destinations (the table job_seals), recorded when the generation
// was made. The rushes log, the reports and the resume read whether a job's
// destination is sealed from here, not from the drive: a shuttle that left
// the set, or came back at another mount folder, stays sealed by the job
// that sealed it. Rows go with their job.
//
// Jobs recorded before seals were (their database was opened by a release
// that kept no such rows) are listed in job_seals_unrecorded: for them
// alone the drives are the only witness.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/result.hpp"

namespace korvel::job_store {

struct JobSeal {
    std::string dest_root;        // the destination folder as the job named it
    std::string manifest_name;    // the generation's file name in its "ascmhl" folder
    std::string manifest_digest;  // its C4 ID, as the chain records it
    std::uint32_t sequence_nr = 0;
    std::uint64_t file_count = 0;  // the files the generation lists
    std::string created_at;        // UTC "%Y-%m-%d %H:%M:%S", set by the store

    bool operator==(const JobSeal&) const = default;
};

// Records one generation of the job; the same generation recorded again
// changes nothing.
Status record_job_seal(db::Connection& conn, std::string_view job_id, const JobSeal& seal);

// The job's recorded generations, in the order they were made.
Result<std::vector<JobSeal>> get_job_seals(db::Connection& conn, std::string_view job_id);

// Whether the job was recorded before seals were, so that none of its
// generations is on record.
Result<bool> seals_unrecorded(db::Connection& conn, std::string_view job_id);

// The key two spellings of one destination folder share: the path
// lexically normalised, without a trailing separator.
std::string seal_root_key(std::string_view dest_root);

}  // namespace korvel::job_store
