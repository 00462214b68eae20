#include "workflow/job_records.hpp"
#include "workflow/phases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <list>
#include <thread>

#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/task_queries.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "workflow/destinations.hpp"
#include "workflow/row_batch.hpp"
#include "workflow/task_ledger.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using job_store::TaskStatus;
using test::TempDir;
using test::write_file;

// A real database file, a scanned source and a workflow over them.
class JobRecords : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(conn) << conn.error().message();
        db_ = db::share(std::move(*conn));
        write_file(dir_ / "src/A001/C001.MOV", "clip one");
        write_file(dir_ / "src/A001/C002.MOV", "clip two!");
        write_file(dir_ / "src/notes.txt", "n");
    }

    // The workflow of a new job copying the card to `dests`. Its
    // destinations are names in the job's rows only (most lie under /mnt):
    // it holds no drive and makes nothing at them, unless `open_drives`,
    // which opens them as a run does first thing.
    OffloadWorkflow& make(std::vector<fs::path> dests, std::uint32_t max_retries = 3, bool open_drives = false) {
        auto [tx, rx] = runtime::channel<OffloadEvent>();
        rx_.emplace(std::move(rx));
        OffloadConfig c;
        c.job_id = text::random_uuid();
        c.job_name = "Day 1";
        c.source_path = dir_ / "src";
        c.dest_paths = std::move(dests);
        c.hash_algorithms = {HashAlgorithm::XXH64, HashAlgorithm::SHA256};
        c.buffer_size = 1 << 20;
        c.max_retries = max_retries;
        c.generate_mhl = true;
        c.cloud_config.provider.target = cloud_sync::CloudProvider::WebDav{"https://dav", "ana", "s3cret", "/"};
        OffloadWorkflow& wf = made_.emplace_back(std::move(c), db_, std::move(tx), CancelToken{}, PauseToken{});
        if (open_drives) {
            const Status opened = wf.open_destinations();
            EXPECT_TRUE(opened) << opened.error().message();
        } else {
            wf.set_destinations(DestinationSet::open({}).value());
        }
        return wf;
    }

    std::vector<SourceFile> scan(OffloadWorkflow& wf) {
        auto files = scan_source(wf);
        EXPECT_TRUE(files);
        return files ? *files : std::vector<SourceFile>{};
    }

    std::vector<job_store::CheckpointRecord> tasks(const OffloadWorkflow& wf) {
        auto g = db_->lock();
        auto t = job_store::get_all_tasks(**g, wf.config().job_id);
        EXPECT_TRUE(t) << t.error().message();
        return t ? *t : std::vector<job_store::CheckpointRecord>{};
    }

    template <class... Args>
    void exec(std::string_view sql, const Args&... args) {
        auto g = db_->lock();
        ASSERT_TRUE(g);
        auto r = (*g)->execute(sql, args...);
        ASSERT_TRUE(r) << r.error().message();
    }

    std::vector<OffloadEvent> events() {
        std::vector<OffloadEvent> out;
        while (auto e = rx_->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    TempDir dir_;
    db::SharedConnection db_;
    std::optional<runtime::Receiver<OffloadEvent>> rx_;
    std::list<OffloadWorkflow> made_;
};

TEST_F(JobRecords, OneTaskPerFileAndDestinationInOrder) {
    auto& wf = make({"/mnt/Backup/", "/mnt/Shuttle"});
    const auto files = scan(wf);
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(create_db_records(wf, files));

    const auto rows = tasks(wf);
    ASSERT_EQ(rows.size(), 6u);
    const char* roots[] = {"/mnt/Backup", "/mnt/Shuttle"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SourceFile& f = files[i / 2];
        EXPECT_EQ(rows[i].source_path, f.path.string());
        EXPECT_EQ(rows[i].dest_path, std::string(roots[i % 2]) + "/" + f.rel_path);
        EXPECT_EQ(rows[i].file_size, static_cast<std::int64_t>(f.size));
        EXPECT_EQ(rows[i].status, TaskStatus::Pending);
        EXPECT_EQ(rows[i].job_id, wf.config().job_id);
        EXPECT_EQ(rows[i].id.size(), 36u);
    }
    EXPECT_EQ(rows[0].dest_path, "/mnt/Backup/A001/C001.MOV");

    auto g = db_->lock();
    auto status = (*g)->query_value<std::string>("SELECT status FROM jobs WHERE id = ?1", wf.config().job_id);
    EXPECT_EQ(status.value(), "pending");
    auto source = (*g)->query_value<std::string>("SELECT source_path FROM jobs WHERE id = ?1", wf.config().job_id);
    EXPECT_EQ(source.value(), (dir_ / "src").string());
    // The camera columns describe the card.
    auto brand = (*g)->query_value<std::string>(
        "SELECT camera_brand || '|' || reel_name || '|' || first_clip || '|' || last_clip || '|' || clip_count "
        "FROM jobs WHERE id = ?1",
        wf.config().job_id);
    EXPECT_EQ(brand.value(), "Generic|src|C001.MOV|C002.MOV|2");

    auto stored = job_store::get_job_config(**g, wf.config().job_id);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->find("s3cret"), std::string::npos);
    auto back = OffloadConfig::from_json_text(**stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->dest_paths, (std::vector<fs::path>{"/mnt/Backup", "/mnt/Shuttle"}));
    EXPECT_EQ(back->cloud_config.provider.secret(), "");
}

// A card of many files is recorded in batches, in scan order: the job's row
// first (written once however often it is asked for), its tasks recorded
// once the last batch is in.
TEST_F(JobRecords, ACardOfManyFilesIsRecordedInBatchesAfterItsJobRow) {
    auto& wf = make({"/mnt/Backup", "/mnt/Shuttle"});
    ASSERT_TRUE(create_job_record(wf).value());
    EXPECT_FALSE(create_job_record(wf).value());
    {
        auto g = db_->lock();
        EXPECT_EQ(job_store::get_job_summary(**g, wf.config().job_id).value().status_word, "pending");
        EXPECT_FALSE(job_store::job_tasks_recorded(**g, wf.config().job_id).value());
    }
    EXPECT_TRUE(tasks(wf).empty());

    std::vector<SourceFile> files;
    for (int i = 0; i < 2'345; ++i) {
        const std::string rel = fmt::format("DCIM/F{:04}/F{:07}.bin", i / 1000, i);
        files.push_back(SourceFile{rel, dir_ / "src" / rel, static_cast<std::uint64_t>(i), std::nullopt});
    }
    ASSERT_TRUE(create_db_records(wf, files));
    const auto rows = tasks(wf);
    ASSERT_EQ(rows.size(), 2 * files.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].source_path, files[i / 2].path.string());
        EXPECT_EQ(rows[i].dest_path, std::string(i % 2 ? "/mnt/Shuttle/" : "/mnt/Backup/") + files[i / 2].rel_path);
    }
    auto g = db_->lock();
    EXPECT_TRUE(job_store::job_tasks_recorded(**g, wf.config().job_id).value());
    EXPECT_EQ((*g)->query_value<std::int64_t>("SELECT COUNT(*) FROM jobs").value(), 1);
}

// The ledger reads a job of many rows a page of a few thousand at a time,
// each page under its own hold: every row once, in insertion order, only the
// job's own though another job's rows lie between its pages, the writes it
// still queues made first; and what it answers from the pages (the finished
// rows with their digests, the done files, the rows of one status, the rows
// by file) is what the reads of the whole job answer. 4,096 rows fill one
// page exactly; 9,000 take three.
TEST_F(JobRecords, TheLedgerReadsAJobOfManyRowsPageByPageAsAWholeRead) {
    for (const int count : {2'048, 4'500}) {
        SCOPED_TRACE(count);
        auto& wf = make({"/mnt/Backup", "/mnt/Shuttle"});
        auto& other = make({"/mnt/Other"});
        std::vector<SourceFile> files;
        for (int i = 0; i < count; ++i) {
            const std::string rel = fmt::format("DCIM/F{:04}/F{:07}.bin", i / 1000, i);
            files.push_back(SourceFile{rel, dir_ / "src" / rel, static_cast<std::uint64_t>(i % 97), std::nullopt});
        }
        const std::size_t half = files.size() / 2;
        ASSERT_TRUE(create_db_records(wf, {files.begin(), files.begin() + half}));
        ASSERT_TRUE(create_db_records(other, {files.begin(), files.begin() + 100}));
        {
            auto g = db_->lock();
            for (std::size_t i = half; i < files.size(); ++i)
                for (const char* root : {"/mnt/Backup/", "/mnt/Shuttle/"})
                    ASSERT_TRUE(job_store::insert_task(**g, text::random_uuid(), wf.config().job_id,
                                                       files[i].path.string(), root + files[i].rel_path,
                                                       files[i].size));
        }
        // Finished with digests, skipped, failed and left pending, by turns;
        // the other job's rows all finished.
        exec(
            "UPDATE copy_tasks SET status = CASE rowid % 6 WHEN 2 THEN 'skipped' WHEN 3 THEN 'failed' "
            "WHEN 4 THEN status ELSE 'completed' END, hash_xxh64 = printf('%016x', rowid) WHERE job_id = ?1",
            wf.config().job_id);
        exec("UPDATE copy_tasks SET status = 'completed' WHERE job_id = ?1", other.config().job_id);
        TaskLedger& ledger = wf.tasks();
        auto rows = ledger.load_rows();
        ASSERT_TRUE(rows) << rows.error().message();
        // A write still queued in the ledger: every read below sees it.
        TaskRows::Row* last = rows->on_dest(source_text(files.back()), "/mnt/Shuttle");
        ASSERT_NE(last, nullptr);
        ASSERT_TRUE(ledger.record_failed(last, Error("Copy failed: gone")));

        const auto paged = ledger.all_tasks();
        ASSERT_TRUE(paged) << paged.error().message();
        ASSERT_FALSE(paged->empty());
        EXPECT_EQ(paged->back().status, TaskStatus::Failed);
        EXPECT_EQ(paged->back().error_msg.value_or(""), "Copy failed: gone");
        const auto whole = tasks(wf);
        ASSERT_EQ(whole.size(), 2 * files.size());
        ASSERT_EQ(paged->size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ((*paged)[i].id, whole[i].id) << i;
            ASSERT_EQ((*paged)[i].status, whole[i].status) << i;
        }
        std::size_t at = 0;
        ASSERT_TRUE(ledger.for_each_task_paths([&](job_store::TaskPaths&& t) -> Status {
            EXPECT_LT(at, whole.size());
            if (at < whole.size()) {
                EXPECT_EQ(t.source_path, whole[at].source_path) << at;
                EXPECT_EQ(t.dest_path, whole[at].dest_path) << at;
            }
            ++at;
            return ok();
        }));
        EXPECT_EQ(at, whole.size());

        std::vector<std::string> failed;
        for (const auto& row : whole)
            if (row.status == TaskStatus::Failed) failed.push_back(row.id);
        const auto failed_rows = ledger.tasks_with_status(TaskStatus::Failed);
        ASSERT_TRUE(failed_rows) << failed_rows.error().message();
        std::vector<std::string> failed_read;
        for (const auto& row : *failed_rows) failed_read.push_back(row.id);
        EXPECT_EQ(failed_read, failed);

        std::vector<job_store::FinishedTask> finished;
        job_store::DoneSources done;
        {
            auto g = db_->lock();
            finished = job_store::finished_tasks(**g, wf.config().job_id).value();
            done = job_store::count_done_sources(**g, wf.config().job_id).value();
        }
        std::vector<job_store::FinishedTask> finished_read;
        ASSERT_TRUE(ledger.for_each_finished([&](job_store::FinishedTask&& t) -> Status {
            finished_read.push_back(std::move(t));
            return ok();
        }));
        ASSERT_EQ(finished_read.size(), finished.size());
        for (std::size_t i = 0; i < finished.size(); ++i) {
            ASSERT_EQ(finished_read[i].source_path, finished[i].source_path) << i;
            ASSERT_EQ(finished_read[i].hashes.hash_xxh64, finished[i].hashes.hash_xxh64) << i;
        }
        const auto done_read = ledger.done_sources().value();
        EXPECT_GT(done.files, 0u);
        EXPECT_EQ(done_read.files, done.files);
        EXPECT_EQ(done_read.bytes, done.bytes);

        auto by_file = ledger.load_rows();
        ASSERT_TRUE(by_file) << by_file.error().message();
        for (const SourceFile& f : {files.front(), files[half], files.back()}) {
            const auto* of = by_file->of(source_text(f));
            ASSERT_NE(of, nullptr);
            EXPECT_EQ(of->size(), 2u);
        }
        EXPECT_EQ(by_file->on_dest(source_text(files.back()), "/mnt/Shuttle")->status, TaskStatus::Failed);
        EXPECT_EQ(by_file->on_dest(source_text(files.front()), "/mnt/Other"), nullptr);
        // The failure recorded with a row comes back with it, and a row
        // with none has none, whatever rows were loaded beside it.
        const TaskRows::Row* failed_row = by_file->on_dest(source_text(files.back()), "/mnt/Shuttle");
        EXPECT_EQ(failed_row->error.str(), "Copy failed: gone");
        const TaskRows::Row* pending_row = by_file->on_dest(source_text(files[half]), "/mnt/Backup");
        ASSERT_NE(pending_row, nullptr);
        EXPECT_TRUE(pending_row->error.empty());
        EXPECT_EQ(pending_row->error.str(), "");
        EXPECT_TRUE(pending_row->fold_twin.empty());
    }
}

TEST_F(JobRecords, NoDestinationsAndUnwritableConfiguration) {
    auto& none = make({});
    ASSERT_TRUE(create_db_records(none, scan(none)));
    EXPECT_TRUE(tasks(none).empty());

    auto& odd = make({fs::path(std::string("/mnt/caf\xe9"))});
    ASSERT_TRUE(create_db_records(odd, scan(odd)));
    auto g = db_->lock();
    auto stored = job_store::get_job_config(**g, odd.config().job_id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value());  // job row without configuration
    auto rows = job_store::get_all_tasks(**g, odd.config().job_id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].dest_path, "/mnt/caf\xef\xbf\xbd/A001/C001.MOV");
}

TEST_F(JobRecords, DestinationLookupsAreExactAndCaseSensitive) {
    const std::vector<fs::path> roots = {"/mnt/Backup", "/mnt/backup", "/mnt/CARD_A", "/mnt/CARDxA",
                                         "/mnt/a%b",    "/mnt/aXb",    "/mnt/Back"};
    auto& wf = make(roots);
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    const SourceFile& clip = files[0];

    for (const auto& root : roots) {
        auto task = find_task_on_dest(wf, clip, root);
        ASSERT_TRUE(task) << task.error().message();
        ASSERT_TRUE(task->has_value()) << root;
        EXPECT_EQ((*task)->dest_path, root.string() + "/A001/C001.MOV");
        EXPECT_EQ((*task)->status, TaskStatus::Pending);
    }
    auto nothing = find_task_on_dest(wf, clip, "/mnt/BACKUP");
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    auto trailing = find_task_on_dest(wf, clip, "/mnt/Backup/");
    ASSERT_TRUE(trailing && trailing->has_value());
    EXPECT_EQ((*trailing)->dest_path, "/mnt/Backup/A001/C001.MOV");

    // Fail the clip on every root whose name a LIKE pattern would confuse
    // with another; the retry on each root resets only its own row.
    for (const char* root : {"/mnt/Backup", "/mnt/CARD_A", "/mnt/a%b"})
        exec("UPDATE copy_tasks SET status = 'failed' WHERE job_id = ?1 AND dest_path = ?2", wf.config().job_id,
             std::string(root) + "/A001/C001.MOV");

    for (const char* root : {"/mnt/backup", "/mnt/CARDxA", "/mnt/aXb", "/mnt/Back"}) {
        auto retry = prepare_retry_files_for_dest(wf, files, root);
        ASSERT_TRUE(retry);
        EXPECT_TRUE(retry->empty()) << root;
    }
    auto retry = prepare_retry_files_for_dest(wf, files, "/mnt/Backup");
    ASSERT_TRUE(retry) << retry.error().message();
    ASSERT_EQ(retry->size(), 1u);
    EXPECT_EQ((*retry)[0], clip);

    int failed = 0;
    for (const auto& row : tasks(wf)) {
        if (row.status == TaskStatus::Failed) {
            ++failed;
            EXPECT_TRUE(row.dest_path == "/mnt/CARD_A/A001/C001.MOV" || row.dest_path == "/mnt/a%b/A001/C001.MOV")
                << row.dest_path;
        }
    }
    EXPECT_EQ(failed, 2);
}

TEST_F(JobRecords, FilesSharingARelativePathAreFailedNotCopied) {
    write_file(dir_ / "src" / std::string("caf\xe9.mov"), "1");
    write_file(dir_ / "src" / std::string("caf\xe8.mov"), "2");
    auto& wf = make({"/mnt/a", "/mnt/b"});
    const auto files = scan(wf);
    ASSERT_EQ(files.size(), 5u);
    ASSERT_TRUE(create_db_records(wf, files));

    int failed = 0;
    for (const auto& row : tasks(wf)) {
        if (row.dest_path.find("caf") == std::string::npos) {
            EXPECT_EQ(row.status, TaskStatus::Pending);
            continue;
        }
        ++failed;
        EXPECT_EQ(row.status, TaskStatus::Failed);
        EXPECT_EQ(row.error_msg.value_or(""),
                  "Another source file maps to the same relative path \"caf\xef\xbf\xbd.mov\"");
    }
    EXPECT_EQ(failed, 4);
    for (const auto& f : files) {
        if (f.rel_path.starts_with("caf")) {
            EXPECT_TRUE(all_tasks_failed_for_source(wf, f).value());
        }
    }

    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    const auto* w = sent[0].get_if<OffloadEvent::Warning>();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->message.starts_with("2 source files map to the same relative path \"caf\xef\xbf\xbd.mov\""))
        << w->message;
}

TEST_F(JobRecords, TaskQueries) {
    auto& wf = make({"/mnt/a", "/mnt/b"});
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    const SourceFile& one = files[0];
    const SourceFile& two = files[1];
    const SourceFile& notes = files[2];

    // No digests stored yet.
    EXPECT_FALSE(load_hash_from_db(wf, one).value().has_value());
    auto rows = tasks(wf);
    {
        auto g = db_->lock();
        const auto hashes = extract_task_hashes({{HashAlgorithm::SHA256, "aa"}, {HashAlgorithm::XXH64, "bb"}});
        ASSERT_TRUE(job_store::update_task_completed(**g, rows[1].id, hashes));
    }
    EXPECT_EQ(load_hash_from_db(wf, one).value(),
              (std::vector<HashResult>{{HashAlgorithm::XXH64, "bb"}, {HashAlgorithm::SHA256, "aa"}}));

    // A file failed on both destinations counts once.
    EXPECT_EQ(count_failed_tasks(wf).value(), 0u);
    ASSERT_TRUE(mark_tasks_failed_for_source(wf, two, "Copy failed: disk full"));
    EXPECT_EQ(count_failed_tasks(wf).value(), 1u);
    EXPECT_TRUE(all_tasks_failed_for_source(wf, two).value());
    EXPECT_FALSE(all_tasks_failed_for_source(wf, one).value());

    // Skipped tasks are neither failed nor counted.
    exec("UPDATE copy_tasks SET status = 'skipped' WHERE job_id = ?1 AND source_path = ?2", wf.config().job_id,
         notes.path.string());
    ASSERT_TRUE(mark_tasks_failed_for_source(wf, notes, "x"));
    EXPECT_FALSE(all_tasks_failed_for_source(wf, notes).value());
    SourceFile stranger{"nowhere.mov", dir_ / "nowhere.mov", 1, std::nullopt};
    EXPECT_FALSE(all_tasks_failed_for_source(wf, stranger).value());

    rows = tasks(wf);
    EXPECT_EQ(rows[2].status, TaskStatus::Failed);
    EXPECT_EQ(rows[2].error_msg.value_or(""), "Copy failed: disk full");
    EXPECT_EQ(rows[2].retry_count, 1);
    EXPECT_EQ(rows[4].status, TaskStatus::Skipped);
}

// A file the resume cannot place below the job's source: its copies still
// waiting are failed, every other row of it stays as it was. A write the
// run queued is made first, so the count answered is of what stood.
TEST_F(JobRecords, TheLedgerFailsTheWaitingCopiesOfOneSourceAlone) {
    auto& wf = make({"/mnt/a", "/mnt/b", "/mnt/c", "/mnt/d", "/mnt/e", "/mnt/f"});
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    const std::string one = source_text(files[0]);
    struct Row {
        const char* dest;
        const char* before;  // status and error as stored
        const char* error;
        TaskStatus after;
        const char* error_after;
    } table[] = {
        {"/mnt/a", "pending", nullptr, TaskStatus::Failed, ""},
        {"/mnt/b", "copying", "Copy failed: earlier", TaskStatus::Failed, "Copy failed: earlier"},
        {"/mnt/c", "pending", nullptr, TaskStatus::Completed, ""},  // completed in the ledger's batch
        {"/mnt/d", "verifying", nullptr, TaskStatus::Verifying, ""},
        {"/mnt/e", "skipped", nullptr, TaskStatus::Skipped, ""},
        {"/mnt/f", "failed", "Copy failed: full", TaskStatus::Failed, "Copy failed: full"},
    };
    for (const Row& r : table)
        exec(
            "UPDATE copy_tasks SET status = ?1, error_msg = ?2 WHERE job_id = ?3 AND source_path = ?4 AND "
            "dest_path LIKE ?5",
            r.before, r.error ? std::optional<std::string>(r.error) : std::nullopt, wf.config().job_id, one,
            std::string(r.dest) + "/%");
    TaskLedger& ledger = wf.tasks();
    auto rows = ledger.load_rows();
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(ledger.record_completed(rows->on_dest(one, "/mnt/c"), {}));

    const auto failed = ledger.fail_waiting(one);
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(*failed, 2u);
    for (const auto& t : tasks(wf)) {
        if (t.source_path != one) {
            EXPECT_EQ(t.status, TaskStatus::Pending) << t.dest_path;
            continue;
        }
        const auto r = std::find_if(std::begin(table), std::end(table), [&](const Row& row) {
            return t.dest_path.starts_with(std::string(row.dest) + "/");
        });
        ASSERT_NE(r, std::end(table)) << t.dest_path;
        EXPECT_EQ(t.status, r->after) << t.dest_path;
        EXPECT_EQ(t.error_msg.value_or(""), r->error_after) << t.dest_path;
    }
    EXPECT_EQ(ledger.fail_waiting(source_text(SourceFile{"x", dir_ / "x", 1, std::nullopt})).value_or(9), 0u);
}

TEST_F(JobRecords, RetryPreparationAndNotes) {
    const fs::path a = dir_ / "dest-a", b = dir_ / "dest-b";
    auto& wf = make({a, b}, 2, true);
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    const SourceFile& one = files[0];

    // The first clip's copy on a was made (recorded with its digests) and
    // failed its read-back; a stale temporary file is beside it. Its copy on
    // b failed before it replaced the file there (an "overwrite" of an
    // older take), leaving a temporary file too. The second clip failed
    // twice already.
    write_file(a / one.rel_path, "clip one");
    write_file(fs::path((a / one.rel_path).string() + ".tmp"), "cl");
    write_file(b / one.rel_path, "the older take");
    write_file(fs::path((b / one.rel_path).string() + ".tmp"), "cl");
    const auto rows = tasks(wf);
    {
        auto g = db_->lock();
        job_store::TaskHashes made;
        made.hash_xxh64 = "00ff00ff00ff00ff";
        ASSERT_TRUE(job_store::update_task_completed(**g, rows[0].id, made));
        ASSERT_TRUE(job_store::update_task_failed(**g, rows[0].id, "Verify failed: mismatch"));
        ASSERT_TRUE(job_store::update_task_failed(**g, rows[1].id, "Copy failed: Input/output error"));
        ASSERT_TRUE(job_store::update_task_failed(**g, rows[2].id, "first"));
        ASSERT_TRUE(job_store::update_task_failed(**g, rows[2].id, "second"));
    }

    auto retry = prepare_retry_files(wf, files);
    ASSERT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(*retry, std::vector<SourceFile>{one});
    // The failed copy's own file goes; the file a failed copy never
    // replaced stays; both temporary files go.
    EXPECT_FALSE(fs::exists(a / one.rel_path));
    EXPECT_FALSE(fs::exists(fs::path((a / one.rel_path).string() + ".tmp")));
    EXPECT_EQ(test::read_file(b / one.rel_path), "the older take");
    EXPECT_FALSE(fs::exists(fs::path((b / one.rel_path).string() + ".tmp")));

    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get_if<OffloadEvent::Warning>()->message,
              "1 task(s) exceeded max retry limit (2) and will not be retried");

    auto after = tasks(wf);
    EXPECT_EQ(after[0].status, TaskStatus::Pending);
    EXPECT_FALSE(after[0].error_msg.has_value());
    EXPECT_EQ(after[2].status, TaskStatus::Failed);

    // The retried copy passes: its success is noted after its failure.
    {
        auto g = db_->lock();
        ASSERT_TRUE(job_store::update_task_completed(**g, after[0].id, {}));
    }
    ASSERT_TRUE(mark_retry_successes(wf, files));
    auto g = db_->lock();
    auto note = (*g)->query_value<std::string>("SELECT retry_note FROM copy_tasks WHERE id = ?1", after[0].id);
    EXPECT_EQ(note.value(), "Round 1 failed: Verify failed: mismatch; Round 2 retry succeeded");
    auto untouched =
        (*g)->query_value<std::optional<std::string>>("SELECT retry_note FROM copy_tasks WHERE id = ?1", after[3].id);
    EXPECT_FALSE(untouched.value().has_value());
}

TEST_F(JobRecords, ABatchEndsEveryRowAsItsWritesOneByOneWould) {
    const fs::path a = dir_ / "dest-a";
    auto& wf = make({a});
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    auto rows = wf.tasks().load_rows();
    ASSERT_TRUE(rows) << rows.error().message();
    auto row = [&](std::size_t i) { return rows->on_dest(source_text(files[i]), a); };
    job_store::TaskHashes digests;
    digests.hash_xxh64 = "0123456789abcdef";

    // Copied, read back and guarded in one batch; failed after a verifying;
    // a failed verification set back to "pending" for a retry.
    TaskLedger& ledger = wf.tasks();
    ASSERT_TRUE(ledger.record_copying(row(0)));
    ASSERT_TRUE(ledger.record_completed(row(0), digests));
    for (TaskStatus s : {TaskStatus::Verifying, TaskStatus::Completed, TaskStatus::Verifying, TaskStatus::Completed})
        ASSERT_TRUE(ledger.record_status(row(0), s));
    ASSERT_TRUE(ledger.record_status(row(1), TaskStatus::Verifying));
    ASSERT_TRUE(ledger.record_failed(row(1), Error("Verify failed: mismatch")));
    ASSERT_TRUE(ledger.record_status(row(2), TaskStatus::Verifying));
    ASSERT_TRUE(ledger.record_failed(row(2), Error("Hash error: gone")));
    ASSERT_TRUE(ledger.record_status(row(2), TaskStatus::Failed));
    ASSERT_TRUE(ledger.record_status(row(2), TaskStatus::Pending));
    ASSERT_TRUE(ledger.flush());

    const auto after = tasks(wf);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].status, TaskStatus::Completed);
    EXPECT_EQ(after[0].hash_xxh64, digests.hash_xxh64);
    EXPECT_FALSE(after[0].error_msg);
    EXPECT_EQ(after[1].status, TaskStatus::Failed);
    EXPECT_EQ(after[1].error_msg, "Verify failed: mismatch");
    EXPECT_EQ(after[1].retry_count, 1);
    EXPECT_EQ(after[2].status, TaskStatus::Pending);
    EXPECT_FALSE(after[2].error_msg);
    EXPECT_EQ(after[2].retry_count, 1);
}

TEST(RowBatch, AWriteReplacedLaterInTheBatchIsLeftOut) {
    using detail::RowBatch;
    auto conn = db::Connection::open(":memory:");
    ASSERT_TRUE(conn) << conn.error().message();
    constexpr unsigned kCopying = RowBatch::kStatus | RowBatch::kTouched;
    constexpr unsigned kStatus = RowBatch::kStatus | RowBatch::kError | RowBatch::kTouched;
    constexpr unsigned kDone = kStatus | RowBatch::kDigests;
    struct Write {
        const char* name;
        std::optional<RowBatch::RowWrite> what;  // none: a write of unknown reach
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::string> made;
    };
    const std::vector<Case> cases = {
        {"a later write setting every column replaces",
         {{"copying", RowBatch::RowWrite{"r", kCopying, true}}, {"completed", RowBatch::RowWrite{"r", kDone, false}}},
         {"completed"}},
        {"one that sets fewer does not",
         {{"verifying", RowBatch::RowWrite{"r", kStatus, true}}, {"failed", RowBatch::RowWrite{"r", kCopying, true}}},
         {"verifying", "failed"}},
        {"nor a write of another row",
         {{"r verifying", RowBatch::RowWrite{"r", kStatus, true}}, {"s done", RowBatch::RowWrite{"s", kDone, false}}},
         {"r verifying", "s done"}},
        {"a write of unknown reach stands between",
         {{"verifying", RowBatch::RowWrite{"r", kStatus, true}},
          {"fail the source", std::nullopt},
          {"completed", RowBatch::RowWrite{"r", kStatus, true}}},
         {"verifying", "fail the source", "completed"}},
        {"a row's other write stands between",
         {{"copying", RowBatch::RowWrite{"r", kCopying, true}},
          {"renamed", RowBatch::RowWrite{"r", 0, false}},
          {"completed", RowBatch::RowWrite{"r", kDone, false}}},
         {"copying", "renamed", "completed"}},
        {"an unreplaceable write stays",
         {{"failed", RowBatch::RowWrite{"r", kStatus, false}}, {"pending", RowBatch::RowWrite{"r", kStatus, true}}},
         {"failed", "pending"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowBatch batch;
        std::vector<std::string> made;
        for (const Write& w : c.writes) {
            auto write = [&made, name = std::string(w.name)](db::Connection&) -> Status {
                made.push_back(name);
                return ok();
            };
            if (w.what) batch.add(write, *w.what);
            else batch.add(write);
        }
        ASSERT_TRUE(batch.flush_into(*conn));
        EXPECT_EQ(made, c.made);
        EXPECT_TRUE(batch.empty());
    }

    // Only the writes made count towards a full batch: one row written
    // again and again is one write.
    RowBatch batch;
    const auto none = [](db::Connection&) { return ok(); };
    for (std::size_t i = 0; i + 2 < RowBatch::kMaxRows; ++i) {
        EXPECT_FALSE(batch.add(none, {"r", kStatus, true}));
        EXPECT_FALSE(batch.add(none, {fmt::format("s{}", i), kDone, false}));
    }
    EXPECT_FALSE(batch.add(none, {"r", kStatus, true}));
    EXPECT_TRUE(batch.add(none, {"last", kDone, false}));
}

TEST_F(JobRecords, NoRetriesLeft) {
    auto& wf = make({"/mnt/a"}, 0);
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    ASSERT_TRUE(mark_tasks_failed_for_source(wf, files[0], "bad"));
    ASSERT_TRUE(mark_tasks_failed_for_source(wf, files[1], "bad"));
    auto retry = prepare_retry_files(wf, files);
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->empty());
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get_if<OffloadEvent::Warning>()->message,
              "2 task(s) exceeded max retry limit (0) and will not be retried");
    for (const auto& row : tasks(wf)) {
        if (row.source_path != files[2].path.string()) {
            EXPECT_EQ(row.status, TaskStatus::Failed);
        }
    }
}

TEST_F(JobRecords, PoisonedLockFailsEveryStep) {
    auto& wf = make({"/mnt/a"});
    const auto files = scan(wf);
    try {
        auto g = db_->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::exception&) {
    }
    auto st = create_db_records(wf, files);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().top_message(), "poisoned lock: another task failed inside");
    EXPECT_EQ(count_failed_tasks(wf).error().top_message(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(load_hash_from_db(wf, files[0]));
    EXPECT_FALSE(find_task_on_dest(wf, files[0], "/mnt/a"));
}

// One round of retries reads the job's interrupted rows and sets back those
// it keeps under one hold: of the copies on the wanted destination, those
// under the limit (compared without wrapping round, however large the limit
// or the count), in the job's order, their earlier mismatches forgotten; the
// others are counted and left as they are, as are the rows it was not asked
// for and the rows that are not interrupted.
TEST_F(JobRecords, TheLedgerReopensTheInterruptedCopiesUnderTheRetryLimitInOneRound) {
    constexpr std::int32_t kMostTries = std::numeric_limits<std::int32_t>::max();
    // The rows in the job's order (three files on a and b): status, tries.
    const std::vector<std::pair<const char*, std::int32_t>> setup = {{"failed", 0},
                                                                     {"failed", 0},  // on a, and b (not wanted)
                                                                     {"copying", 1},
                                                                     {"pending",
                                                                      0},  // a cut-off copy; one still waiting
                                                                     {"verifying", kMostTries},
                                                                     {"completed", 0}};
    struct Case {
        std::uint32_t limit;
        std::vector<std::size_t> retried;
        std::size_t over_limit;
    };
    const Case cases[] = {
        {0, {}, 3},
        {1, {0}, 2},
        {2, {0, 2}, 1},
        {std::numeric_limits<std::uint32_t>::max(), {0, 2, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        auto& wf = make({"/mnt/a", "/mnt/b"});
        ASSERT_TRUE(create_db_records(wf, scan(wf)));
        TaskLedger& ledger = wf.tasks();
        auto loaded = ledger.load_rows();
        ASSERT_TRUE(loaded);
        auto rows = tasks(wf);
        ASSERT_EQ(rows.size(), setup.size());
        // The copies of rows 0 and 4 read back different from their source.
        for (const std::size_t i : {0u, 4u})
            ASSERT_TRUE(ledger.record_failed(loaded->exact(rows[i].source_path, rows[i].dest_path),
                                             Error("Verify failed: mismatch"), rows[i].source_path));
        ASSERT_TRUE(ledger.flush());
        for (std::size_t i = 0; i < setup.size(); ++i)
            exec("UPDATE copy_tasks SET status = ?1, retry_count = ?2 WHERE id = ?3", setup[i].first, setup[i].second,
                 rows[i].id);

        std::size_t asked = 0;
        auto round = ledger.reopen_interrupted(c.limit, [&](const job_store::CheckpointRecord& t) {
            ++asked;
            return t.dest_path.starts_with("/mnt/a/");
        });
        ASSERT_TRUE(round) << round.error().message();
        EXPECT_EQ(asked, 4u);  // the failed, copying and verifying rows
        std::vector<std::string> retried, expected;
        for (const auto& t : round->retried) retried.push_back(t.id);
        for (const std::size_t i : c.retried) expected.push_back(rows[i].id);
        EXPECT_EQ(retried, expected);
        EXPECT_EQ(round->over_limit, c.over_limit);

        const auto after = tasks(wf);
        for (std::size_t i = 0; i < setup.size(); ++i) {
            SCOPED_TRACE(i);
            const bool reopened = std::ranges::find(c.retried, i) != c.retried.end();
            EXPECT_EQ(job_store::to_text(after[i].status), reopened ? "pending" : setup[i].first);
            EXPECT_EQ(after[i].retry_count, setup[i].second);
            if (reopened) {
                EXPECT_FALSE(after[i].error_msg);
            }
            if (i == 0 || i == 4) {
                EXPECT_EQ(ledger.mismatched().contains(rows[i].dest_path), !reopened);
            }
        }
    }
}

// The outcomes whose rows the ledger reads first, each read and written
// under one hold: rows picked by their stored status and place, a file's
// copies picked by their digests, a file's first copy below a root.
TEST_F(JobRecords, TheLedgerFailsTheRowsItFindsUnderOneHold) {
    auto& wf = make({"/mnt/a", "/mnt/ab"});
    const auto files = scan(wf);
    ASSERT_TRUE(create_db_records(wf, files));
    TaskLedger& ledger = wf.tasks();
    auto loaded = ledger.load_rows();
    ASSERT_TRUE(loaded);
    auto rows = tasks(wf);
    ASSERT_EQ(rows.size(), 6u);
    auto status_of = [&](std::size_t i) { return tasks(wf)[i].status; };

    // Every row asked about in the job's order; the pending copies on ab
    // fail, the skipped one there stays; the loaded rows change with them.
    exec("UPDATE copy_tasks SET status = 'skipped' WHERE id = ?1", rows[5].id);
    std::vector<std::string> asked;
    ASSERT_TRUE(ledger.fail_tasks_where(
        [&](const job_store::CheckpointRecord& t) -> std::optional<Error> {
            asked.push_back(t.id);
            if (t.status != TaskStatus::Pending || !t.dest_path.starts_with("/mnt/ab/")) return std::nullopt;
            return Error(ErrorKind::NotFound, "gone");
        },
        &*loaded));
    std::vector<std::string> all;
    for (const auto& t : rows) all.push_back(t.id);
    EXPECT_EQ(asked, all);
    rows = tasks(wf);
    const TaskStatus after_where[] = {TaskStatus::Pending, TaskStatus::Failed,  TaskStatus::Pending,
                                      TaskStatus::Failed,  TaskStatus::Pending, TaskStatus::Skipped};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].status, after_where[i]);
        EXPECT_EQ(loaded->exact(rows[i].source_path, rows[i].dest_path)->status,
                  i == 5 ? TaskStatus::Pending : after_where[i]);  // loaded before the skip
        EXPECT_EQ(rows[i].retry_count, after_where[i] == TaskStatus::Failed ? 1 : 0);
    }
    EXPECT_EQ(rows[1].error_msg.value_or(""), "gone");

    // The file's first copy below a root, by its exact prefix: a is not ab.
    const SourceFile stranger{"nowhere.mov", dir_ / "nowhere.mov", 1, std::nullopt};
    EXPECT_TRUE(ledger.fail_task_below(source_text(files[0]), "/mnt/a", Error("unstable")).value());
    EXPECT_EQ(status_of(0), TaskStatus::Failed);
    EXPECT_FALSE(ledger.fail_task_below(source_text(files[0]), "/mnt/z", Error("unstable")).value());
    EXPECT_FALSE(ledger.fail_task_below(source_text(stranger), "/mnt/a", Error("unstable")).value());
    EXPECT_EQ(tasks(wf)[0].retry_count, 1);

    // Of the second file's copies, the one whose digests differ fails; the
    // one stored with the digest asked for keeps its outcome. The third
    // file's skipped copy is never asked about.
    {
        auto g = db_->lock();
        job_store::TaskHashes made;
        made.hash_xxh64 = "aa";
        ASSERT_TRUE(job_store::update_task_completed(**g, rows[2].id, made));
        made.hash_xxh64 = "bb";
        ASSERT_TRUE(job_store::update_task_completed(**g, rows[3].id, made));
    }
    std::vector<std::optional<std::string>> seen;
    const auto differs = [&](const std::optional<job_store::TaskHashes>& stored) {
        seen.push_back(stored ? stored->hash_xxh64 : std::nullopt);
        return !stored || stored->hash_xxh64 != "aa";
    };
    ASSERT_TRUE(ledger.fail_source_if(source_text(files[1]), Error("read differently"), differs));
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"aa", "bb"}));
    EXPECT_EQ(status_of(2), TaskStatus::Completed);
    EXPECT_EQ(status_of(3), TaskStatus::Failed);
    EXPECT_EQ(tasks(wf)[3].error_msg.value_or(""), "read differently");
    seen.clear();
    ASSERT_TRUE(ledger.fail_source_if(source_text(files[2]), Error("read differently"), differs));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(status_of(4), TaskStatus::Failed);
    EXPECT_EQ(status_of(5), TaskStatus::Skipped);
}

// The rule for the job's status is asked while the ledger holds the
// database: a pause, which sets its flag and writes "paused" under the same
// hold, is then either seen by the rule or written after the rule's status.
TEST_F(JobRecords, TheJobStatusIsDecidedUnderTheLedgersHold) {
    auto& wf = make({"/mnt/a"});
    ASSERT_TRUE(create_job_record(wf).value());
    std::optional<bool> free_while_asked;
    ASSERT_TRUE(wf.tasks().set_job_status([&] {
        // Tried from another thread, which gives up at once when held.
        std::thread([&] {
            auto tried = db_->lock_until(std::chrono::steady_clock::now());
            if (tried) free_while_asked = tried->has_value();
        }).join();
        return job_store::JobStatus::Copying;
    }));
    EXPECT_EQ(free_while_asked, false);
    auto g = db_->lock();
    EXPECT_EQ(job_store::get_job_status(**g, wf.config().job_id).value(), job_store::JobStatus::Copying);
}

// A hold that cannot be taken and a read that fails under the hold are told
// apart where the steps treat them differently: the digests take a failed
// read for none (a file without digests) and fail without the hold; the
// lists of stills and proxies are none without the hold (the uploads go on
// without them) and fail with the read.
TEST_F(JobRecords, TheLedgerTellsAHoldNotTakenFromAReadThatFailed) {
    enum class Fault { None, NoDatabase, Poisoned, NoTaskTable };
    enum class Paths { Listed, NotListed, Failed };
    struct Case {
        Fault fault;
        bool digests_answer;  // none, without failing
        Paths paths;
    };
    const Case cases[] = {
        {Fault::None, true, Paths::Listed},
        {Fault::NoDatabase, false, Paths::NotListed},
        {Fault::Poisoned, false, Paths::NotListed},
        {Fault::NoTaskTable, true, Paths::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        auto conn = db::init_database((dir_ / fmt::format("fault-{}.db", static_cast<int>(c.fault))).string());
        ASSERT_TRUE(conn) << conn.error().message();
        const db::SharedConnection db = db::share(std::move(*conn));
        TaskLedger ledger(c.fault == Fault::NoDatabase ? nullptr : db, "job-1");
        if (c.fault == Fault::Poisoned) {
            try {
                auto g = db->lock();
                throw std::runtime_error("holder failed");
            } catch (const std::exception&) {
            }
        }
        if (c.fault == Fault::NoTaskTable) {
            ASSERT_TRUE((*db->lock())->execute("DROP TABLE copy_tasks"));
        }

        for (const auto& digests : {ledger.source_digests("/card/C001.MOV"), ledger.task_digests("no-such-task")}) {
            EXPECT_EQ(digests.has_value(), c.digests_answer) << (digests ? "" : digests.error().message());
            if (digests) {
                EXPECT_FALSE(digests->has_value());
            }
        }
        for (const auto& paths : {ledger.thumbnail_paths(), ledger.proxy_paths()}) {
            ASSERT_EQ(paths.has_value(), c.paths != Paths::Failed);
            if (!paths) continue;
            EXPECT_EQ(paths->has_value(), c.paths == Paths::Listed);
            if (*paths) {
                EXPECT_TRUE((*paths)->empty());
            }
        }
    }
}

TEST(TaskHashes, FirstDigestOfEachAlgorithm) {
    const auto t = extract_task_hashes({{HashAlgorithm::MD5, "m1"},
                                        {HashAlgorithm::XXH64, "x1"},
                                        {HashAlgorithm::MD5, "m2"},
                                        {HashAlgorithm::XXH3, "3"}});
    EXPECT_EQ(t.hash_xxh64, "x1");
    EXPECT_EQ(t.hash_md5, "m1");
    EXPECT_EQ(t.hash_xxh3, "3");
    EXPECT_FALSE(t.hash_sha256);
    EXPECT_FALSE(t.hash_xxh128);
    EXPECT_EQ(format_bytes(1536), "1.5 KB");
}

}  // namespace
}  // namespace korvel::workflow
