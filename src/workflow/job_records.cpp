#include "workflow/job_records.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/ranges.h>

#include "copy_engine/atomic_writer.hpp"
#include "files/source_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/media_steps.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;

namespace {

// The ids a query answers in its first column; rows whose id cannot be
// read are passed over.
Result<std::vector<std::string>> collect_ids(db::Statement& stmt) {
    std::vector<std::string> ids;
    for (;;) {
        const bool row = KTRY(stmt.step());
        if (!row) break;
        auto id = stmt.get<std::string>(0);
        if (id) ids.push_back(std::move(*id));
    }
    return ids;
}

void remove_if_present(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

std::string source_text(const SourceFile& file) { return text::path_text(file.path); }

Result<std::set<std::string, std::less<>>> proven_skip_destinations(db::Connection& conn, std::string_view job_id) {
    db::Statement stmt = KTRY(conn.prepare(
        "SELECT dest_path FROM copy_tasks WHERE job_id = ?1 AND status = 'skipped' AND "
        "COALESCE(hash_xxh64, hash_sha256, hash_md5, hash_xxh128, hash_xxh3) IS NOT NULL"));
    KTRY(stmt.bind_all(job_id));
    const std::vector<std::string> paths = KTRY(collect_ids(stmt));
    return std::set<std::string, std::less<>>(paths.begin(), paths.end());
}

std::string dest_prefix_condition(int n) {
    // Compared as bytes: substr and length count bytes on blobs, and = on
    // blobs is memcmp. No wildcard, no case folding.
    return fmt::format("substr(CAST(dest_path AS BLOB), 1, length(CAST(?{0} AS BLOB))) = CAST(?{0} AS BLOB)", n);
}

Result<std::optional<TaskRef>> find_task_on_dest(db::Connection& conn, std::string_view job_id,
                                                 std::string_view source, const fs::path& dest_root) {
    const std::string sql = fmt::format(
        "SELECT id, dest_path, status FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND {} "
        "ORDER BY rowid LIMIT 1",
        dest_prefix_condition(3));
    db::Statement stmt = KTRY(conn.prepare(sql));
    KTRY(stmt.bind_all(job_id, source, source_paths::dest_prefix(dest_root)));
    const bool row = KTRY(stmt.step());
    if (!row) return std::optional<TaskRef>{};
    TaskRef ref;
    ref.id = KTRY(stmt.get<std::string>(0));
    ref.dest_path = KTRY(stmt.get<std::string>(1));
    ref.status = KTRY(stmt.get<std::string>(2));
    return std::optional<TaskRef>(std::move(ref));
}

job_store::TaskHashes extract_task_hashes(const std::vector<HashResult>& hashes) {
    auto first = [&](HashAlgorithm a) -> std::optional<std::string> {
        for (const auto& h : hashes)
            if (h.algorithm == a) return h.hex_digest;
        return std::nullopt;
    };
    job_store::TaskHashes t;
    t.hash_xxh64 = first(HashAlgorithm::XXH64);
    t.hash_sha256 = first(HashAlgorithm::SHA256);
    t.hash_md5 = first(HashAlgorithm::MD5);
    t.hash_xxh128 = first(HashAlgorithm::XXH128);
    t.hash_xxh3 = first(HashAlgorithm::XXH3);
    return t;
}

std::string format_bytes(std::uint64_t bytes) { return text::format_bytes(bytes); }

// ---------------------------------------------------------------- job records

std::vector<job_store::NewTask> new_task_rows(const std::vector<SourceFile>& files,
                                              const std::vector<fs::path>& dest_roots) {
    const std::vector<std::string> collisions = colliding_relative_paths(files);
    const std::set<std::string_view> collided(collisions.begin(), collisions.end());
    std::vector<job_store::NewTask> tasks;
    tasks.reserve(files.size() * dest_roots.size());
    for (const SourceFile& file : files) {
        const std::string source = source_text(file);
        std::optional<std::string> task_error;
        if (collided.contains(file.rel_path))
            task_error =
                fmt::format("Another source file maps to the same relative path {}", text::quoted(file.rel_path));
        for (const fs::path& root : dest_roots)
            tasks.push_back({text::random_uuid(), source,
                             text::path_text(source_paths::dest_file(root, file.rel_path)), file.size, task_error});
    }
    return tasks;
}

Status OffloadWorkflow::create_db_records(const std::vector<SourceFile>& files) const {
    const std::vector<std::string> collisions = colliding_relative_paths(files);
    std::vector<std::string> warnings;
    // The card's walk runs before the lock: nobody waits on the database for it.
    const camera::CameraInfo camera_info = camera::identify_camera(config.source_path);
    {
        // A configuration that cannot be written (a path that is not UTF-8)
        // still gets its job row, without the stored configuration.
        std::optional<std::string> config_json;
        if (auto text = config.to_json_text()) config_json = std::move(*text);

        job_store::NewJob job{config.job_id, config.job_name, text::path_text(config.source_path),
                              std::move(config_json), {}};
        job.tasks = new_task_rows(files, config.dest_paths);
        auto guard = KTRY(lock_db());
        KTRY(job_store::create_job_rows(*guard, job));
        if (Status st = store_camera_info(*guard, config.job_id, camera_info); !st)
            KLOG_WARN("korvel::workflow", "Could not persist camera metadata for rushes log: {}",
                      st.error().top_message());

        for (const std::string& rel : collisions) {
            std::vector<std::string> sources;
            for (const SourceFile& file : files)
                if (file.rel_path == rel) sources.push_back(text::quoted(file.path));
            warnings.push_back(fmt::format("{} source files map to the same relative path {} and are not copied: {}",
                                           sources.size(), text::quoted(rel), fmt::join(sources, ", ")));
        }
    }
    for (auto& w : warnings) {
        KLOG_WARN("korvel::workflow", "{}", w);
        emit(OffloadEvent::Warning{std::move(w)});
    }
    return ok();
}

Result<std::vector<const job_store::CheckpointRecord*>> reset_for_retry(
    const OffloadWorkflow& wf, db::Connection& conn, const std::vector<const job_store::CheckpointRecord*>& tasks) {
    const std::uint32_t limit = wf.config.max_retries;
    // Compared in 64 bits so a very large limit cannot wrap round to "none".
    std::vector<const job_store::CheckpointRecord*> kept;
    for (const auto* t : tasks)
        if (static_cast<std::int64_t>(t->retry_count) < static_cast<std::int64_t>(limit)) kept.push_back(t);
    if (const std::size_t dropped = tasks.size() - kept.size(); dropped > 0)
        wf.emit(OffloadEvent::Warning{
            fmt::format("{} task(s) exceeded max retry limit ({}) and will not be retried", dropped, limit)});
    for (const auto* t : kept)
        KTRY(conn.execute(
            "UPDATE copy_tasks SET status = ?1, error_msg = NULL, updated_at = datetime('now') WHERE id = ?2",
            "pending", t->id));
    return kept;
}

Status rename_task_dest(db::Connection& conn, std::string_view job_id, std::string_view source_text,
                        std::string_view from, std::string_view to) {
    KTRY(conn.execute("UPDATE copy_tasks SET dest_path = ?1, updated_at = datetime('now') "
                      "WHERE job_id = ?2 AND source_path = ?3 AND dest_path = ?4",
                      to, job_id, source_text, from));
    return ok();
}

Result<std::optional<std::vector<HashResult>>> OffloadWorkflow::load_hash_from_db(const SourceFile& file) const {
    using Answer = std::optional<std::vector<HashResult>>;
    auto guard = KTRY(lock_db());
    db::Connection& conn = *guard;
    auto stmt = conn.prepare(
        "SELECT hash_xxh64, hash_sha256, hash_md5, hash_xxh128, hash_xxh3 FROM copy_tasks "
        "WHERE job_id = ?1 AND source_path = ?2 AND (hash_xxh64 IS NOT NULL OR hash_sha256 IS NOT NULL "
        "OR hash_md5 IS NOT NULL OR hash_xxh128 IS NOT NULL OR hash_xxh3 IS NOT NULL) LIMIT 1");
    if (!stmt || !stmt->bind_all(config.job_id, source_text(file))) return Answer{};
    auto row = stmt->step();
    if (!row || !*row) return Answer{};
    std::vector<HashResult> hashes;
    for (std::size_t c = 0; c < kDigestColumns.size(); ++c) {
        auto v = stmt->get<std::optional<std::string>>(static_cast<int>(c));
        if (!v) return Answer{};
        if (*v) hashes.push_back({kDigestColumns[c], std::move(**v)});
    }
    if (hashes.empty()) return Answer{};
    return Answer(std::move(hashes));
}

Result<std::uint64_t> OffloadWorkflow::count_failed_tasks() const {
    auto guard = KTRY(lock_db());
    return guard->query_value<std::uint64_t>(
        "SELECT COUNT(DISTINCT source_path) FROM copy_tasks WHERE job_id = ?1 AND status = 'failed'", config.job_id);
}

Result<std::vector<SourceFile>> OffloadWorkflow::prepare_retry_files(const std::vector<SourceFile>& files) const {
    std::set<std::string, std::less<>> retried;
    {
        auto guard = KTRY(lock_db());
        db::Connection& conn = *guard;
        const auto tasks = KTRY(job_store::get_interrupted_tasks(conn, config.job_id));
        std::vector<const job_store::CheckpointRecord*> all;
        for (const auto& t : tasks) all.push_back(&t);
        for (const auto* t : KTRY(reset_for_retry(*this, conn, all))) {
            retried.insert(t->source_path);
            const fs::path dest(t->dest_path);
            remove_if_present(dest);
            remove_if_present(copy_engine::AtomicWriter::temp_path_for(dest));
        }
    }
    std::vector<SourceFile> out;
    for (const auto& f : files)
        if (retried.contains(source_text(f))) out.push_back(f);
    return out;
}

Result<std::vector<SourceFile>> OffloadWorkflow::prepare_retry_files_for_dest(const std::vector<SourceFile>& files,
                                                                              const fs::path& dest_root) const {
    auto guard = KTRY(lock_db());
    db::Connection& conn = *guard;
    const std::string prefix = source_paths::dest_prefix(dest_root);
    const std::string where =
        fmt::format("job_id = ?1 AND source_path = ?2 AND {} AND status = 'failed'", dest_prefix_condition(3));
    const std::string count_sql = "SELECT COUNT(*) FROM copy_tasks WHERE " + where;
    const std::string reset_sql =
        "UPDATE copy_tasks SET status = 'pending', error_msg = NULL, updated_at = datetime('now') WHERE " + where;

    std::vector<SourceFile> out;
    for (const SourceFile& file : files) {
        const std::string source = source_text(file);
        const std::uint64_t failed =
            conn.query_value<std::uint64_t>(count_sql, config.job_id, source, prefix).value_or(0);
        if (failed == 0) continue;
        KTRY(conn.execute(reset_sql, config.job_id, source, prefix));
        out.push_back(file);
    }
    return out;
}

Status OffloadWorkflow::mark_retry_successes(const std::vector<SourceFile>& files) const {
    auto guard = KTRY(lock_db());
    db::Connection& conn = *guard;
    for (const SourceFile& file : files) {
        db::Statement stmt = KTRY(conn.prepare(
            "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND status = 'completed' "
            "AND retry_note IS NOT NULL ORDER BY rowid"));
        KTRY(stmt.bind_all(config.job_id, source_text(file)));
        const auto ids = KTRY(collect_ids(stmt));
        for (const auto& id : ids) KTRY(job_store::append_retry_success(conn, id));
    }
    return ok();
}

Result<bool> OffloadWorkflow::all_tasks_failed_for_source(const SourceFile& file) const {
    auto guard = KTRY(lock_db());
    db::Connection& conn = *guard;
    db::Statement stmt = KTRY(conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) FROM copy_tasks "
        "WHERE job_id = ?1 AND source_path = ?2 AND status != 'skipped'"));
    KTRY(stmt.bind_all(config.job_id, source_text(file)));
    const bool row = KTRY(stmt.step());
    if (!row) return false;
    const std::uint64_t total = KTRY(stmt.get<std::uint64_t>(0));
    const std::uint64_t failed = KTRY(stmt.get<std::uint64_t>(1));
    return total > 0 && total == failed;
}

Status OffloadWorkflow::mark_tasks_failed_for_source(const SourceFile& file, std::string_view message) const {
    auto guard = KTRY(lock_db());
    db::Connection& conn = *guard;
    db::Statement stmt = KTRY(conn.prepare(
        "SELECT id FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND status != 'skipped' ORDER BY rowid"));
    KTRY(stmt.bind_all(config.job_id, source_text(file)));
    const auto ids = KTRY(collect_ids(stmt));
    for (const auto& id : ids) KTRY(job_store::update_task_failed(conn, id, message));
    return ok();
}

Result<std::optional<TaskRef>> OffloadWorkflow::find_task_on_dest(const SourceFile& file,
                                                                  const fs::path& dest_root) const {
    auto guard = KTRY(lock_db());
    return workflow::find_task_on_dest(*guard, config.job_id, source_text(file), dest_root);
}

}  // namespace korvel::workflow
