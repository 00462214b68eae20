/*
 * Writes and reads a job's seal rows through the caller's connection, and builds the key for
 * comparing destination folders. An empty list from get_job_seals is ambiguous alone:
 * seals_unrecorded tells a job without seals from one older than the records.
 */
#include "store/seal_records.hpp"

#include <filesystem>

#include "store/queries.hpp"

namespace korvel::job_store {

Status record_job_seal(db::Connection& conn, std::string_view job_id, const JobSeal& seal) {
    // A duplicate succeeds and leaves the earlier row as it was; seal.created_at is not written.
    KTRY(conn.execute(
        "INSERT OR IGNORE INTO job_seals (job_id, dest_root, manifest_name, manifest_digest, sequence_nr, file_count) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        job_id, seal.dest_root, seal.manifest_name, seal.manifest_digest, static_cast<std::int64_t>(seal.sequence_nr),
        static_cast<std::int64_t>(seal.file_count)));
    return ok();
}

Result<std::vector<JobSeal>> get_job_seals(db::Connection& conn, std::string_view job_id) {
    db::Statement q = KTRY(conn.prepare(queries::kJobSeals));
    KTRY(q.bind_all(job_id));
    std::vector<JobSeal> out;
    while (KTRY(q.step())) {
        JobSeal s;
        // Column numbers follow the SELECT list of kJobSeals; change both together.
        s.dest_root = KTRY(q.get<std::string>(0));
        s.manifest_name = KTRY(q.get<std::string>(1));
        s.manifest_digest = KTRY(q.get<std::string>(2));
        s.sequence_nr = KTRY(q.get<std::uint32_t>(3));
        s.file_count = KTRY(q.get<std::uint64_t>(4));
        s.created_at = KTRY(q.get<std::string>(5));
        out.push_back(std::move(s));
    }
    return out;
}

Result<bool> seals_unrecorded(db::Connection& conn, std::string_view job_id) {
    return conn.query_value<bool>("SELECT COUNT(*) > 0 FROM job_seals_unrecorded WHERE job_id = ?1", job_id);
}

std::string seal_root_key(std::string_view dest_root) {
    // "/a/./b//" and "/a/x/../b" both give "/a/b"; the length test below keeps "/" itself. Links
    // are not resolved.
    std::string key = std::filesystem::path(dest_root).lexically_normal().generic_string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

}  // namespace korvel::job_store
