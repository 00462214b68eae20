// Seeding a job database for the rushes-log suites: job rows with their
// camera columns and copy-task rows with their media columns, and sealing a
// destination with a real hash-list generation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/source_paths.hpp"
#include "mhl/history.hpp"
#include "store/db.hpp"
#include "store/seal_records.hpp"

namespace korvel::test {

struct SeedJob {
    std::string id;
    std::string status = "completed";
    std::string source = "/media/card/A001";
    std::string created = "2025-03-01 10:00:00";
    std::string updated = "2025-03-01 10:00:10";
    std::string brand;
    std::string model;
    std::string reel;
    long long clip_count = 0;
    std::string first_clip;
    std::string last_clip;
};

struct SeedTask {
    std::string source;
    std::string dest;
    long long size = 0;
    std::string status = "completed";
    std::string resolution;
    std::string frame_rate;
    std::string codec;
    std::string color_space;
    std::string timecode;
    std::string thumbnail;
    std::string proxy;
    // The digest the job recorded for the copy (the one test::seal lists).
    std::string xxh64 = "0123456789abcdef";
};

inline void seed_job(db::Connection& conn, const SeedJob& j) {
    auto r = conn.execute(
        "INSERT INTO jobs (id, name, status, source_path, created_at, updated_at, camera_brand, camera_model, "
        "reel_name, clip_count, first_clip, last_clip) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        j.id, "Job " + j.id, j.status, j.source, j.created, j.updated, j.brand, j.model, j.reel,
        static_cast<std::int64_t>(j.clip_count), j.first_clip, j.last_clip);
    ASSERT_TRUE(r) << r.error().top_message();
}

inline void seed_task(db::Connection& conn, const std::string& job_id, const SeedTask& t) {
    static int counter = 0;
    auto r = conn.execute(
        "INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status, resolution, frame_rate, "
        "codec, color_space, timecode_start, thumbnail_path, proxy_path, hash_xxh64) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, NULLIF(?14, ''))",
        "task-" + std::to_string(++counter), job_id, t.source, t.dest, static_cast<std::int64_t>(t.size), t.status,
        t.resolution, t.frame_rate, t.codec, t.color_space, t.timecode, t.thumbnail, t.proxy, t.xxh64);
    ASSERT_TRUE(r) << r.error().top_message();
}

// Writes the next generation under `root` listing `files` (relative paths).
inline void seal(const std::filesystem::path& root, const std::vector<std::string>& files) {
    auto history = mhl::load_or_create_history(root);
    ASSERT_TRUE(history) << history.error().top_message();
    mhl::FileHashMap hashes;
    mhl::FileMetadataMap meta;
    for (const std::string& f : files) {
        hashes[f] = {hash_engine::HashResult{hash_engine::HashAlgorithm::XXH64, "0123456789abcdef"}};
        meta[f] = mhl::FileFacts{1, std::chrono::system_clock::now()};
    }
    auto made =
        mhl::create_generation(*history, mhl::MhlConfig::defaults(), mhl::MhlProcessType::Transfer, hashes, meta);
    ASSERT_TRUE(made) << made.error().top_message();
}

// Records the newest generation under `root` as the seal job `job_id` made
// of it, as a run does when it seals a destination.
inline void record_seal(db::Connection& conn, const std::string& job_id, const std::filesystem::path& root) {
    auto history = mhl::load_or_create_history(root);
    ASSERT_TRUE(history) << history.error().top_message();
    ASSERT_FALSE(history->chain.empty()) << root;
    const mhl::MhlChainEntry& line = history->chain.back();
    auto recorded =
        job_store::record_job_seal(conn, job_id,
                                   job_store::JobSeal{root.string(), line.path, line.hash, line.sequence_nr, 0, ""});
    ASSERT_TRUE(recorded) << recorded.error().top_message();
}

// Seals `root` with a generation listing `files` and records it as job
// `job_id`'s seal.
inline void seal_for_job(db::Connection& conn, const std::string& job_id, const std::filesystem::path& root,
                         const std::vector<std::string>& files) {
    seal(root, files);
    record_seal(conn, job_id, root);
}

}  // namespace korvel::test
