// Whole offload runs, direct mode: real files in temporary folders, a real
// SQLite file, the real copy engine and hash lists.
#include "workflow/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "copy_engine/atomic_writer.hpp"
#include "copy_engine/page_cache.hpp"
#include "files/source_paths.hpp"
#include "mhl/reader.hpp"
#include "mhl/verifier.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"
#include "workflow/cascade.hpp"
#include "workflow/destinations.hpp"
#include "workflow/offload_fixture.hpp"
#include "workflow/offload_workflow.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using namespace test_support;
using test::read_file;
using test::TempDir;
using test::write_file;
using Event = OffloadEvent;
using job_store::TaskStatus;

// Sets a file's modification time to a fixed moment, so a change is seen
// whatever the clock's granularity.
void set_mtime(const fs::path& p, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

void flip_first_byte(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, 0), 1);
    c = static_cast<char>(c ^ 0x5a);
    ASSERT_EQ(::pwrite(fd, &c, 1, 0), 1);
    ::close(fd);
}

class OffloadRun : public test_support::OffloadFixture {
protected:
    void SetUp() override {
        OffloadFixture::SetUp();
        // One clip large enough for the pipelined copy, one small, one tiny
        // and one empty file; litter the scan leaves out.
        write_file(src() / "A001/C001.MOV", random_bytes((3u << 20) + 123, 1));
        write_file(src() / "A001/C002.MOV", random_bytes(10'000, 2));
        write_file(src() / "notes.txt", "n");
        write_file(src() / "empty.txt", "");
        write_file(src() / ".DS_Store", "x");
        write_file(src() / "A001/._C001.MOV", "apple double");
        // A card's files are on the medium, not waiting in the cache.
        for (const fs::path& p : files_below(src())) {
            const int fd = ::open(p.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ::fsync(fd);
            ::close(fd);
        }
    }

    fs::path d1() const { return dest(1); }
    fs::path d2() const { return dest(2); }

    OffloadConfig base_config() const { return OffloadFixture::base_config({d1(), d2()}); }

    std::string job_status() { return OffloadFixture::job_status(wf_->config().job_id); }

    // The task of a source file (relative path) on one destination root.
    job_store::CheckpointRecord task(std::string_view rel, const fs::path& root) {
        return OffloadFixture::task(wf_->config().job_id, rel, root);
    }

    static std::size_t manifests_in(const fs::path& root) {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "ascmhl", ec))
            if (e.path().extension() == ".mhl") ++n;
        return n;
    }
};

TEST_F(OffloadRun, CleanRunToTwoDestinations) {
    auto& wf = make(base_config());
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    std::vector<std::pair<OffloadPhase, std::string>> phases;
    for (const auto& p : only<Event::PhaseChanged>(evs)) phases.emplace_back(p.phase, p.message);
    ASSERT_EQ(phases.size(), 7u);
    EXPECT_EQ(phases[0],
              std::pair(OffloadPhase::PreFlight, std::string("Scanning source and checking destinations...")));
    EXPECT_EQ(phases[1], std::pair(OffloadPhase::SourceVerify, std::string("Hashing 4 source files...")));
    EXPECT_EQ(phases[2], std::pair(OffloadPhase::Copying, std::string("Copying 4 files to 2 destination(s)...")));
    EXPECT_EQ(phases[3],
              std::pair(OffloadPhase::Verifying, std::string("Re-reading destination files for verification...")));
    EXPECT_EQ(phases[4], std::pair(OffloadPhase::Verifying, std::string("Final destination consistency check...")));
    EXPECT_EQ(phases[5], std::pair(OffloadPhase::Sealing, std::string("Generating ASC MHL manifests...")));
    EXPECT_EQ(phases[6].first, OffloadPhase::Complete);
    EXPECT_EQ(phases[6].second.rfind("Offload complete: 4 files, 3.0 MB in ", 0), 0u) << phases[6].second;
    EXPECT_EQ(only<Event::PhaseChanged>(evs)[0].name, std::optional<std::string>("Day 1"));
    EXPECT_FALSE(only<Event::PhaseChanged>(evs)[1].name);
    EXPECT_TRUE(warnings(evs).empty()) << warnings(evs).front();

    // Source hashes in scan order, one copy per file, every copy verified
    // twice (verification and the final guard).
    const auto hashed = only<Event::SourceHashCompleted>(evs);
    ASSERT_EQ(hashed.size(), 4u);
    const std::vector<std::string> order = {"A001/C001.MOV", "A001/C002.MOV", "empty.txt", "notes.txt"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(hashed[i].rel_path, order[i]);
        EXPECT_EQ(hashed[i].file_index, i);
        EXPECT_EQ(hashed[i].hashes.size(), 2u);
    }
    const auto started = only<Event::FileCopyStarted>(evs);
    const auto copied = only<Event::FileCopyCompleted>(evs);
    ASSERT_EQ(started.size(), 4u);
    ASSERT_EQ(copied.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(started[i].dest_count, 2u);
        EXPECT_EQ(copied[i].hashes, hashed[i].hashes);  // the copy's read gave the source's bytes
    }
    const auto verified = only<Event::FileVerified>(evs);
    ASSERT_EQ(verified.size(), 16u);
    for (const auto& v : verified) EXPECT_TRUE(v.verified) << v.rel_path << " " << v.mismatch_detail.value_or("");
    EXPECT_EQ(verified[0].dest_path, (d1() / "A001/C001.MOV").string());
    EXPECT_EQ(verified[4].dest_path, (d2() / "A001/C001.MOV").string());

    // The last event closes the run.
    const auto* complete = evs.back().get_if<Event::Complete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->total_files, 4u);
    EXPECT_EQ(complete->failed_files, 0u);
    ASSERT_EQ(complete->mhl_paths.size(), 2u);

    EXPECT_EQ(job_status(), "completed");
    EXPECT_EQ(result->failed_files, 0u);
    EXPECT_TRUE(result->warnings.empty());
    EXPECT_EQ(result->reference_hashes.size(), 4u);
    for (const char* rel : {"A001/C001.MOV", "A001/C002.MOV", "empty.txt", "notes.txt"}) {
        for (const fs::path& root : {d1(), d2()}) {
            EXPECT_EQ(read_file(root / rel), read_file(src() / rel)) << rel;
            const auto t = task(rel, root);
            EXPECT_EQ(t.status, TaskStatus::Completed);
            EXPECT_EQ(t.hash_xxh64, result->reference_hashes.at(rel)[0].hex_digest);
        }
    }
    for (const fs::path& root : {d1(), d2()}) {
        EXPECT_FALSE(fs::exists(root / ".DS_Store"));
        EXPECT_FALSE(fs::exists(root / "A001/._C001.MOV"));
        EXPECT_FALSE(any_tmp_below(root));
        EXPECT_EQ(manifests_in(root), 1u);
        const auto report = verify_history(root);
        EXPECT_TRUE(report.summary.success);
        EXPECT_EQ(report.summary.chain_entries, 1u);
        EXPECT_EQ(report.summary.total_files, 4u);
        EXPECT_EQ(report.summary.passed, 4u);
    }
    EXPECT_EQ(result->mhl_paths[0].parent_path(), d1() / "ascmhl");
    EXPECT_EQ(result->mhl_paths[1].parent_path(), d2() / "ascmhl");
}

// The run's file calls, each written down (what it is and the whole path it
// acts on) before it is handed on to the system's.
class CallLog : public files::FileCallsWrapper {
public:
    std::set<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t syncs() const { return syncs_; }

    fs::directory_iterator list_path(const fs::path& path, std::error_code& ec) const override {
        note("list", path);
        return FileCallsWrapper::list_path(path, ec);
    }
    Result<std::size_t> read(int fd, const fs::path& path, std::uint64_t offset,
                             std::span<std::byte> into) const override {
        note("read", path);
        return FileCallsWrapper::read(fd, path, offset, into);
    }
    Result<std::size_t> write(int fd, const fs::path& path, std::uint64_t offset,
                              std::span<const std::byte> data) const override {
        note("write", path);
        return FileCallsWrapper::write(fd, path, offset, data);
    }
    Status rename(const files::Folder& folder, std::string_view from, std::string_view to,
                  bool replace) const override {
        note("rename", test::path_below(folder, to));
        return FileCallsWrapper::rename(folder, from, to, replace);
    }
    int sync_file(int fd, const fs::path& path) const override {
        ++syncs_;
        return FileCallsWrapper::sync_file(fd, path);
    }
    int sync_file_system(int fd) const override {
        ++syncs_;
        return FileCallsWrapper::sync_file_system(fd);
    }

private:
    void note(std::string_view what, const fs::path& path) const {
        std::lock_guard lock(mutex_);
        calls_.insert(fmt::format("{} {}", what, path.string()));
    }
    mutable std::mutex mutex_;
    mutable std::set<std::string> calls_;
    mutable std::atomic<std::size_t> syncs_{0};
};

// Every file call of a run goes through the calls it was handed: the
// source's listing and reads, and on each destination the copies' writes,
// their renames into place, their synchronisations and their read-backs.
TEST_F(OffloadRun, EveryFileCallOfTheRunGoesThroughItsFileCalls) {
    auto& wf = make(base_config());
    const auto log = std::make_shared<CallLog>();
    wf.set_file_calls(log);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(job_status(), "completed");

    const std::set<std::string> calls = log->calls();
    const auto saw = [&](std::string_view what, const fs::path& path) {
        return calls.contains(fmt::format("{} {}", what, path.string()));
    };
    EXPECT_TRUE(saw("list", src()));
    EXPECT_TRUE(saw("list", src() / "A001"));
    for (const std::string rel : {"A001/C001.MOV", "A001/C002.MOV", "notes.txt"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(saw("read", src() / rel));
        for (const fs::path& root : {d1(), d2()}) {
            EXPECT_TRUE(saw("write", root / (rel + ".tmp"))) << root;
            EXPECT_TRUE(saw("rename", fs::weakly_canonical(root) / rel)) << root;
            EXPECT_TRUE(saw("read", root / rel)) << root;
        }
    }
    for (const fs::path& root : {d1(), d2()})
        EXPECT_TRUE(saw("rename", fs::weakly_canonical(root) / "empty.txt")) << root;
    EXPECT_GT(log->syncs(), 0u);
}

// The job's row is written as the run starts, before its card is walked: the
// job is listed while its card is scanned and recorded, as one whose tasks
// are not all recorded until the last of them is written.
TEST_F(OffloadRun, TheJobIsListedBeforeItsCardIsRecorded) {
    auto& wf = make(base_config());
    {
        auto g = db_->lock();
        ASSERT_TRUE(g);
        // What the job's row says as each of its task rows is written.
        ASSERT_TRUE((*g)->execute_batch(R"sql(
            CREATE TEMP TABLE seen (status TEXT, recorded INTEGER, tasks INTEGER);
            CREATE TEMP TRIGGER seen_task AFTER INSERT ON main.copy_tasks BEGIN
                INSERT INTO seen SELECT status, tasks_recorded,
                    (SELECT COUNT(*) FROM copy_tasks WHERE job_id = NEW.job_id) FROM jobs WHERE id = NEW.job_id;
            END;
        )sql"));
    }
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const std::int64_t rows = static_cast<std::int64_t>(tasks(wf.config().job_id).size());
    EXPECT_EQ(rows, 8);

    auto g = db_->lock();
    ASSERT_TRUE(g);
    auto count = [&](std::string_view sql) { return (*g)->query_value<std::int64_t>(sql).value(); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM seen WHERE status = 'pending' AND recorded = 0"), rows);
    EXPECT_EQ(count("SELECT MIN(tasks) FROM seen"), 1);
    EXPECT_TRUE(job_store::job_tasks_recorded(**g, wf.config().job_id).value());
    ASSERT_TRUE((*g)->execute_batch("DROP TRIGGER temp.seen_task; DROP TABLE temp.seen;"));
}

// The final guard reads the copies again with one digest of the reference,
// the quickest: enough to find a change since verification.
TEST_F(OffloadRun, FinalGuardFindsACopyChangedAfterVerification) {
    auto cfg = base_config();
    cfg.hash_algorithms = {HashAlgorithm::SHA256, HashAlgorithm::XXH64};
    auto& wf = make(cfg);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(job_status(), "completed");
    (void)events();

    const fs::path changed = d2() / "A001/C002.MOV";
    std::string bytes = read_file(changed);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(changed, bytes);

    auto files = scan_source(wf);
    ASSERT_TRUE(files) << files.error().message();
    auto failed = run_final_destination_guard(wf, *files, result->reference_hashes, std::chrono::steady_clock::now());
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(*failed, 1u);
    EXPECT_EQ(task("A001/C002.MOV", d2()).status, TaskStatus::Failed);
    EXPECT_EQ(task("A001/C002.MOV", d1()).status, TaskStatus::Completed);
    // The changed copy is the one warning that keeps the job from ending
    // "completed".
    EXPECT_EQ(wf.notes().status_warnings().size(), 1u);
    const auto verified = only<Event::FileVerified>(events());
    std::size_t bad = 0;
    for (const auto& v : verified)
        if (!v.verified) {
            ++bad;
            EXPECT_EQ(v.dest_path, changed.string());
        }
    EXPECT_EQ(bad, 1u);
}

// A destination changed between copy and verification, without and with a
// retry pass to repair it.
struct DamageCase {
    const char* name;
    std::uint32_t max_retries;
    bool remove;  // delete the copy instead of changing one byte
    const char* job_status;
    const char* task_status;
    const char* task_error_prefix;  // of the second destination's task of C001
    const char* event_detail_prefix;
};

class DamagedCopy : public OffloadRun, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedCopy, IsFoundByVerification) {
    const DamageCase& c = GetParam();
    auto cfg = base_config();
    cfg.max_retries = c.max_retries;
    auto& wf = make(cfg);
    const fs::path victim = d2() / "A001/C001.MOV";
    wf.set_phase_listener(after_copy([&] {
        if (c.remove) fs::remove(victim);
        else flip_first_byte(victim);
    }));
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    bool reported = false;
    for (const auto& v : only<Event::FileVerified>(evs)) {
        if (v.verified) continue;
        EXPECT_EQ(v.dest_path, victim.string());
        EXPECT_EQ(v.mismatch_detail.value_or("").rfind(c.event_detail_prefix, 0), 0u) << *v.mismatch_detail;
        reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(job_status(), c.job_status);
    const auto t = task("A001/C001.MOV", d2());
    EXPECT_EQ(job_store::to_text(t.status), c.task_status);
    if (*c.task_error_prefix) {
        EXPECT_EQ(t.error_msg.value_or("").rfind(c.task_error_prefix, 0), 0u) << t.error_msg.value_or("");
    }
    EXPECT_EQ(task("A001/C001.MOV", d1()).status, TaskStatus::Completed);

    if (std::string(c.job_status) == "completed") {
        // Repaired by the retry pass: the copy is good again and sealed.
        EXPECT_EQ(read_file(victim), read_file(src() / "A001/C001.MOV"));
        EXPECT_TRUE(verify_history(d2()).summary.success);
        EXPECT_EQ(result->failed_files, 0u);
    } else {
        // Still failing: the failure is counted and the damaged drive is not
        // sealed; the other drive, whose copies all held, is sealed on its own.
        EXPECT_EQ(result->failed_files, 1u);
        ASSERT_EQ(result->mhl_paths.size(), 1u);
        EXPECT_EQ(result->mhl_paths[0].parent_path(), d1() / "ascmhl");
        EXPECT_TRUE(verify_history(d1()).summary.success);
        EXPECT_FALSE(fs::exists(d2() / "ascmhl"));
        EXPECT_TRUE(has_warning(evs, "exceeded max retry limit (0)"));
        const auto phases = only<Event::PhaseChanged>(evs);
        EXPECT_EQ(phases.back().phase, OffloadPhase::Failed);
        EXPECT_EQ(phases.back().message, "Offload finished with 1 error(s)");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedCopy,
    ::testing::Values(DamageCase{"ByteChanged", 0, false, "completed_with_errors", "failed",
                                 "Verify mismatch: XXH64: expected ", "XXH64: expected "},
                      DamageCase{"Missing", 0, true, "completed_with_errors", "failed",
                                 "Verify failed: file not found after copy", "File not found after copy"},
                      DamageCase{"ByteChangedThenRetried", 3, false, "completed", "completed", "", "XXH64: expected "},
                      DamageCase{"MissingThenRetried", 3, true, "completed", "completed", "",
                                 "File not found after copy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OffloadRun, SourceChangedWhileBeingCopied) {
    // Retries allowed: the retry pass cannot make the changed file good.
    auto cfg = base_config();
    auto& wf = make(cfg);
    const fs::path clip = src() / "A001/C001.MOV";
    std::atomic<bool> once{false};
    faults_->write_fault = [&](const fs::path& temp, std::uint64_t) -> std::optional<int> {
        if (temp.filename() == "C001.MOV.tmp" && !once.exchange(true)) {
            flip_first_byte(clip);
            set_mtime(clip, 1'000'000'000);
        }
        return std::nullopt;
    };
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    EXPECT_TRUE(has_warning(evs, "Source changed during copy completion: A001/C001.MOV (modification time changed)"))
        << ::testing::PrintToString(warnings(evs));
    for (const fs::path& root : {d1(), d2()}) {
        EXPECT_EQ(task("A001/C001.MOV", root).status, TaskStatus::Failed);
        EXPECT_EQ(task("A001/C002.MOV", root).status, TaskStatus::Completed);
    }
    EXPECT_EQ(job_status(), "completed_with_errors");
    EXPECT_EQ(result->failed_files, 1u);
    EXPECT_TRUE(result->mhl_paths.empty());
}

TEST_F(OffloadRun, FullDestinationFailsOnlyItsCopies) {
    auto cfg = base_config();
    cfg.max_retries = 0;
    auto& wf = make(cfg);
    fail_writes([&](const fs::path& file) -> std::optional<int> {
        if (file == d1() / "A001/C001.MOV") return ENOSPC;
        return std::nullopt;
    });
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    EXPECT_TRUE(has_warning(evs, "Copy failed for A001/C001.MOV: ")) << ::testing::PrintToString(warnings(evs));
    const auto failed = task("A001/C001.MOV", d1());
    EXPECT_EQ(failed.status, TaskStatus::Failed);
    EXPECT_FALSE(fs::exists(d1() / "A001/C001.MOV"));
    EXPECT_EQ(task("A001/C001.MOV", d2()).status, TaskStatus::Completed);
    EXPECT_EQ(read_file(d2() / "A001/C001.MOV"), read_file(src() / "A001/C001.MOV"));
    // The copy's digests come from the destination that got the file.
    const auto copied = only<Event::FileCopyCompleted>(evs);
    ASSERT_FALSE(copied.empty());
    EXPECT_EQ(copied[0].hashes.size(), 2u);
    EXPECT_FALSE(any_tmp_below(d1()));
    EXPECT_EQ(job_status(), "completed_with_errors");
    EXPECT_EQ(result->failed_files, 1u);
}

// A full drive shows as full: the verification of its missing copies, the
// tasks and the run's outcome carry the copy's own failure, not a symptom.
TEST_F(OffloadRun, AFullDestinationsCauseReachesEveryReport) {
    auto cfg = base_config();
    cfg.max_retries = 0;
    auto& wf = make(cfg);
    const std::string full = d1().string() + "/";
    faults_->write_fault = [&](const fs::path& temp, std::uint64_t) -> std::optional<int> {
        if (temp.string().rfind(full, 0) == 0) return ENOSPC;
        return std::nullopt;
    };
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    ASSERT_EQ(result->destination_causes.size(), 1u);
    EXPECT_EQ(result->destination_causes[0].first, d1());
    const std::string cause = result->destination_causes[0].second.top_message();
    EXPECT_TRUE(has_warning(evs, "Copy failed for A001/C001.MOV: " + cause));
    std::size_t on_d1 = 0;
    for (const auto& v : only<Event::FileVerified>(evs)) {
        if (v.dest_path.rfind(full, 0) != 0 || v.rel_path == "empty.txt") continue;
        ++on_d1;
        EXPECT_FALSE(v.verified);
        // Each file's own failure, naming its own file, not the drive's first.
        const std::string own = task(v.rel_path, d1()).error_msg.value_or("");
        EXPECT_EQ(v.mismatch_detail, "Not copied: " + own) << v.rel_path;
        EXPECT_NE(own.find(v.rel_path), std::string::npos) << own;
    }
    EXPECT_GT(on_d1, 0u);
    EXPECT_EQ(task("A001/C001.MOV", d1()).error_msg, cause);
    EXPECT_EQ(task("A001/C001.MOV", d2()).status, TaskStatus::Completed);
    EXPECT_EQ(job_status(), "completed_with_errors");
}

TEST_F(OffloadRun, ThreeFilesInARowReachingNoDestinationNameTheirCause) {
    write_file(src() / "A001/C003.MOV", "three");
    auto cfg = base_config();
    cfg.max_retries = 0;
    cfg.post_verify = false;
    auto& wf = make(cfg);
    fail_writes([](const fs::path&) -> std::optional<int> { return ENOSPC; });
    auto result = wf.execute();
    // Nothing reached any destination: the run fails, naming the first
    // cause on each, as the warning of the copy phase does.
    ASSERT_FALSE(result);
    const std::string& failed = result.error().message();
    const std::string lead = "Nothing was copied to any destination: 6 of 10 copies failed. ";
    ASSERT_TRUE(failed.starts_with(lead)) << failed;
    const std::string causes = failed.substr(lead.size());
    EXPECT_TRUE(causes.starts_with("First failure on " + text::quoted(d1()) + ": ")) << causes;
    EXPECT_NE(causes.find("; First failure on " + text::quoted(d2()) + ": "), std::string::npos) << causes;
    const std::string expected =
        "Destination appears unavailable (3+ consecutive failures). Aborting copy phase. " + causes;
    const auto evs = events();
    EXPECT_TRUE(has_warning(evs, expected)) << ::testing::PrintToString(warnings(evs));
}

TEST_F(OffloadRun, ThreeFilesInARowReachingNoDestinationEndTheCopyPhase) {
    write_file(src() / "A001/C003.MOV", "three");
    auto cfg = base_config();
    cfg.max_retries = 0;
    cfg.post_verify = false;
    auto& wf = make(cfg);
    fail_writes([](const fs::path&) -> std::optional<int> { return EIO; });
    auto result = wf.execute();
    // Nothing was copied anywhere: the run fails.
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Nothing was copied to any destination: "))
        << result.error().message();
    const auto evs = events();

    // C001, C002 and C003 fail everywhere, so the phase gives up and the
    // rest stays pending.
    EXPECT_TRUE(has_warning(evs, "Destination appears unavailable (3+ consecutive failures). Aborting copy phase."));
    EXPECT_EQ(only<Event::FileCopyStarted>(evs).size(), 3u);
    for (const fs::path& root : {d1(), d2()}) {
        EXPECT_EQ(task("A001/C003.MOV", root).status, TaskStatus::Failed);
        EXPECT_EQ(task("notes.txt", root).status, TaskStatus::Pending);
    }
}

TEST_F(OffloadRun, ConflictDecisionsKeepBothSkipAndOverwrite) {
    // d1 already has C001 and a first kept copy, and an older C002; d2 has
    // an identical C001 and its own C002.
    write_file(d1() / "A001/C001.MOV", "older clip");
    write_file(d1() / "A001/C001_copy.MOV", "older kept copy");
    write_file(d1() / "A001/C002.MOV", "stale");
    write_file(d2() / "A001/C001.MOV", read_file(src() / "A001/C001.MOV"));
    write_file(d2() / "A001/C002.MOV", "the other take");
    write_file(d1() / "notes.txt", "n");
    write_file(d2() / "notes.txt", "n");

    auto cfg = base_config();
    cfg.conflict_resolutions[std::string("A001/C001.MOV::") + (d1() / "A001/C001.MOV").string()] =
        ConflictAction::KeepBoth;
    cfg.conflict_resolutions[std::string("A001/C002.MOV::") + (d1() / "A001/C002.MOV").string()] =
        ConflictAction::Overwrite;
    cfg.conflict_resolutions[std::string("A001/C002.MOV::") + (d2() / "A001/C002.MOV").string()] = ConflictAction::Skip;
    auto& wf = make(cfg);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    // keepBoth: the next free name, the old files untouched.
    const fs::path kept = d1() / "A001/C001_copy_2.MOV";
    EXPECT_EQ(read_file(kept), read_file(src() / "A001/C001.MOV"));
    EXPECT_EQ(read_file(d1() / "A001/C001.MOV"), "older clip");
    EXPECT_EQ(read_file(d1() / "A001/C001_copy.MOV"), "older kept copy");
    const auto kept_task = task("A001/C001.MOV", d1());
    EXPECT_EQ(kept_task.dest_path, kept.string());
    EXPECT_EQ(kept_task.status, TaskStatus::Completed);
    // Identical content without a decision: left alone.
    EXPECT_EQ(task("A001/C001.MOV", d2()).status, TaskStatus::Skipped);
    // overwrite and skip.
    EXPECT_EQ(read_file(d1() / "A001/C002.MOV"), read_file(src() / "A001/C002.MOV"));
    EXPECT_EQ(task("A001/C002.MOV", d1()).status, TaskStatus::Completed);
    EXPECT_EQ(read_file(d2() / "A001/C002.MOV"), "the other take");
    const auto skipped = task("A001/C002.MOV", d2());
    EXPECT_EQ(skipped.status, TaskStatus::Skipped);
    EXPECT_FALSE(skipped.hash_xxh64);

    std::vector<std::string> reasons;
    for (const auto& s : only<Event::FileSkipped>(evs)) reasons.push_back(s.rel_path + ": " + s.reason);
    EXPECT_EQ(reasons, (std::vector<std::string>{"A001/C002.MOV: skipped by user (d2)",
                                                 "notes.txt: verified identical (hash match)"}));
    EXPECT_EQ(task("notes.txt", d1()).status, TaskStatus::Skipped);
    EXPECT_EQ(task("notes.txt", d2()).status, TaskStatus::Skipped);
    bool kept_verified = false;
    for (const auto& v : only<Event::FileVerified>(evs)) {
        EXPECT_TRUE(v.verified) << v.dest_path;
        kept_verified |= v.dest_path == kept.string();
    }
    EXPECT_TRUE(kept_verified);
    EXPECT_EQ(job_status(), "completed");

    // The hash lists name what lies on each drive: the kept copy under its
    // own name, the copies proven identical, and the take the user chose to
    // keep, as the drive holds it. What the drives held before and is no
    // file of this job (the older files beside the kept copy) is in no
    // history, and their verification says so.
    const auto r1 = verify_history(d1());
    EXPECT_FALSE(r1.summary.success);
    EXPECT_EQ(not_in_history(r1), (std::set<std::string>{"A001/C001.MOV", "A001/C001_copy.MOV"}));
    EXPECT_EQ(r1.summary.total_files, 4u);  // the kept copy, C002, empty.txt and notes.txt
    EXPECT_EQ(r1.summary.passed, 4u);
    ASSERT_EQ(result->mhl_paths.size(), 2u);
    const std::string manifest1 = read_file(result->mhl_paths[0]);
    EXPECT_NE(manifest1.find("A001/C001_copy_2.MOV"), std::string::npos);
    EXPECT_EQ(manifest1.find("A001/C001.MOV"), std::string::npos);
    const auto r2 = verify_history(d2());
    EXPECT_TRUE(r2.summary.success);
    EXPECT_EQ(not_in_history(r2), std::set<std::string>{});
    EXPECT_EQ(r2.summary.total_files, 4u);  // C001 and notes.txt (identical), the kept C002, empty.txt
    EXPECT_EQ(r2.summary.passed, 4u);
    const std::string manifest2 = read_file(result->mhl_paths[1]);
    EXPECT_NE(manifest2.find(xxh64_of(d2() / "A001/C002.MOV")), std::string::npos);
}

// A copy the user chose to put over an older file, that fails before it
// replaced it on every attempt: the retry removes nothing of what the drive
// held, and the older file is there as it was.
TEST_F(OffloadRun, ARetryRemovesOnlyWhatTheFailedCopyPutInPlace) {
    write_file(d1() / "A001/C002.MOV", "the older take");
    auto cfg = base_config();
    cfg.conflict_resolutions[std::string("A001/C002.MOV::") + (d1() / "A001/C002.MOV").string()] =
        ConflictAction::Overwrite;
    auto& wf = make(cfg);
    fail_writes([&](const fs::path& file) -> std::optional<int> {
        if (file == d1() / "A001/C002.MOV") return EIO;
        return std::nullopt;
    });
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    // Copied again (the retry round) and failed again, never replacing it.
    EXPECT_LT(phase_index(evs, OffloadPhase::Copying, "Retrying 1 verification failure(s)..."), evs.size());
    EXPECT_EQ(task("A001/C002.MOV", d1()).status, TaskStatus::Failed);
    EXPECT_EQ(read_file(d1() / "A001/C002.MOV"), "the older take");
    EXPECT_FALSE(any_tmp_below(d1()));
    EXPECT_EQ(read_file(d2() / "A001/C002.MOV"), read_file(src() / "A001/C002.MOV"));
    EXPECT_EQ(job_status(), "completed_with_errors");
}

TEST_F(OffloadRun, CancelDuringCopyLeavesNoTemporaryFiles) {
    auto cfg = base_config();
    cfg.buffer_size = 64 << 10;
    auto& wf = make(cfg);
    faults_->write_fault = [&](const fs::path& temp, std::uint64_t offset) -> std::optional<int> {
        if (temp.filename() == "C001.MOV.tmp" && offset > 0) cancel_.cancel();
        return std::nullopt;
    };
    auto result = wf.execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top_message(), "Offload cancelled by user");
    EXPECT_FALSE(any_tmp_below(d1()));
    EXPECT_FALSE(any_tmp_below(d2()));
    EXPECT_FALSE(fs::exists(d1() / "A001/C001.MOV"));
    // The run writes no final status; the copying tasks keep theirs.
    EXPECT_EQ(job_status(), "copying");
    EXPECT_EQ(task("A001/C001.MOV", d1()).status, TaskStatus::Copying);
    EXPECT_TRUE(only<Event::Complete>(events()).empty());
}

TEST_F(OffloadRun, PausedRunWaitsAtItsGatesUntilResumed) {
    // Paused before the run (seen by the source hashing's gate) and again
    // after the copy (seen by the verification's gate); the reads started
    // ahead wait too.
    auto& wf = make(base_config());
    pause_.pause();
    // The second pause comes as the pause command gives it: the flag, then
    // the status "paused". The run's change to verifying must keep it.
    wf.set_phase_listener(after_copy([&] {
        pause_.pause();
        auto g = db_->lock();
        ASSERT_TRUE((*g)->execute("UPDATE jobs SET status = 'paused' WHERE id = ?1", wf_->config().job_id));
    }));
    std::vector<Event> seen;
    std::vector<std::string> status_while_paused;
    std::atomic<bool> done{false};
    std::thread listener([&] {
        // Resumes the run each time it says it is paused.
        while (!done) {
            auto e = rx_->recv_for(std::chrono::milliseconds(20));
            if (!e) continue;
            if (e->is<Event::Paused>()) {
                status_while_paused.push_back(job_status());
                pause_.resume();
            }
            seen.push_back(std::move(*e));
        }
    });
    auto result = wf.execute();
    done = true;
    listener.join();
    ASSERT_TRUE(result) << result.error().message();
    for (auto& e : events()) seen.push_back(std::move(e));

    std::vector<std::string> order;
    for (const Event& e : seen) {
        if (e.is<Event::Paused>() || e.is<Event::Resumed>()) order.emplace_back(e.type());
        if (auto p = e.get_if<Event::PhaseChanged>()) order.emplace_back(to_string(p->phase));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"PreFlight", "SourceVerify", "paused", "resumed", "Copying", "Verifying",
                                               "paused", "resumed", "Verifying", "Sealing", "Complete"}));
    ASSERT_EQ(status_while_paused.size(), 2u);
    // The first pause came before the job's row existed (the pause command
    // found nothing to write): the run itself records it.
    EXPECT_EQ(status_while_paused[0], "paused");
    EXPECT_EQ(status_while_paused[1], "paused");
    EXPECT_EQ(job_status(), "completed");
}

// A second offload of the same card finds every copy identical and leaves
// it in place; its generation still lists every file, so the drive's history
// covers them even when the first run never sealed it.
TEST_F(OffloadRun, FilesSkippedAsIdenticalAreListedInTheGeneration) {
    struct Case {
        const char* what;
        bool first_sealed;
        mhl::MhlHashAction action;
    } cases[] = {
        {"after a sealed run", true, mhl::MhlHashAction::Verified},
        {"after a run cut off before sealing", false, mhl::MhlHashAction::Original},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(d1());
        auto first = OffloadFixture::base_config({d1()});
        first.generate_mhl = c.first_sealed;
        ASSERT_TRUE(make(first).execute());
        ASSERT_EQ(manifests_in(d1()), c.first_sealed ? 1u : 0u);

        auto& wf = make(OffloadFixture::base_config({d1()}));
        auto result = wf.execute();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(only<Event::FileSkipped>(events()).size(), 4u);
        EXPECT_EQ(task("A001/C001.MOV", d1()).status, TaskStatus::Skipped);
        EXPECT_EQ(job_status(), "completed");
        ASSERT_EQ(result->mhl_paths.size(), 1u);

        auto manifest = mhl::reader::parse_manifest_file(result->mhl_paths[0]);
        ASSERT_TRUE(manifest) << manifest.error().message();
        ASSERT_EQ(manifest->files.size(), 4u);
        for (const auto& f : manifest->files) {
            ASSERT_FALSE(f.digests.empty()) << f.path;
            for (const auto& [format, digest] : f.digests) EXPECT_EQ(digest.action, c.action) << f.path;
        }
        const auto report = verify_history(d1());
        EXPECT_TRUE(report.summary.success);
        EXPECT_EQ(report.summary.total_files, 4u);
    }
}

// A file the user chose to skip stays part of the drive's seal: it is
// listed with the digests of the file the drive holds (not the card's), so
// the drive passes its verification as the job leaves it.
TEST_F(OffloadRun, AFileTheUserSkippedIsListedAsTheDriveHoldsIt) {
    write_file(d1() / "notes.txt", "older notes");
    auto cfg = OffloadFixture::base_config({d1()});
    cfg.conflict_resolutions[source_paths::conflict_key("notes.txt", d1())] = ConflictAction::Skip;
    auto& wf = make(cfg);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->mhl_paths.size(), 1u);
    EXPECT_EQ(job_status(), "completed");
    auto manifest = mhl::reader::parse_manifest_file(result->mhl_paths[0]);
    ASSERT_TRUE(manifest) << manifest.error().message();
    std::map<std::string, std::string> listed;
    for (const auto& f : manifest->files)
        listed[f.path] = f.digests.contains(mhl::HashFormat::XXH64) ? f.digests.at(mhl::HashFormat::XXH64).value : "";
    EXPECT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed["notes.txt"], xxh64_of(d1() / "notes.txt"));
    EXPECT_NE(listed["notes.txt"], xxh64_of(src() / "notes.txt"));
    EXPECT_TRUE(verify_history(d1()).summary.success);
}

// A destination on a drive that is not mounted ends the run before anything
// is made there: the copies would fill the system disk below the empty
// mount folder.
TEST_F(OffloadRun, ADestinationOnAnUnmountedDriveEndsTheRun) {
    const fs::path media = dir_ / "media";
    volume::testing::set_mount_roots(std::vector<fs::path>{media});
    struct RootsReset {
        ~RootsReset() { volume::testing::set_mount_roots(std::nullopt); }
    } roots_reset;
    const fs::path gone = media / "SHUTTLE" / "Day1";
    auto& wf = make(OffloadFixture::base_config({d1(), gone}));
    auto result = wf.execute();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top_message(), fmt::format("Drive {} is not mounted: {} cannot be written",
                                                        text::quoted(media / "SHUTTLE"), text::quoted(gone)));
    EXPECT_FALSE(fs::exists(media));
    EXPECT_FALSE(fs::exists(d1()));
}

TEST_F(OffloadRun, UnsealedDestinationIsARunWarningAFailedProxyOnlyAnEvent) {
    auto cfg = base_config();
    cfg.generate_proxies = true;
    auto& wf = make(cfg);
    // A file where the history folder should be: that drive cannot be sealed.
    wf.set_phase_listener(after_copy([&] { write_file(d2() / "ascmhl", "in the way"); }));
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    ASSERT_EQ(result->mhl_paths.size(), 1u);
    EXPECT_TRUE(verify_history(d1()).summary.success);
    EXPECT_TRUE(has_warning(evs, "MHL failed for " + text::quoted(d2()) + ": "));
    // The fixture's clips are not video: each proxy fails, and says so.
    EXPECT_TRUE(has_warning(evs, "Proxy failed for "));
    ASSERT_EQ(result->warnings.size(), 1u);
    EXPECT_EQ(result->failed_files, 0u);
    EXPECT_EQ(job_status(), "completed_with_errors");
    EXPECT_EQ(only<Event::PhaseChanged>(evs).back().message, "Offload finished with 1 error(s)");
}

TEST_F(OffloadRun, SidecarCleanupTouchesOnlyThisJobsFiles) {
    write_file(d1() / "own/keep.MOV", "someone else's");
    write_file(d1() / "own/._keep.MOV", "their sidecar");
    auto& wf = make(base_config());
    wf.set_phase_listener(after_copy([&] {
        write_file(d1() / "A001/._C001.MOV", "sidecar of a copy");
        write_file(d1() / "._A001", "sidecar of a created folder");
        write_file(d1() / "A001/._unrelated", "not ours");
    }));
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(fs::exists(d1() / "A001/._C001.MOV"));
    EXPECT_FALSE(fs::exists(d1() / "._A001"));
    EXPECT_TRUE(fs::exists(d1() / "A001/._unrelated"));
    EXPECT_TRUE(fs::exists(d1() / "own/._keep.MOV"));
}

TEST_F(OffloadRun, SourceTreeChangeBeforeCopyingCopiesNothing) {
    auto& wf = make(base_config());
    ASSERT_TRUE(wf.open_destinations());
    // Appears after the scan, before the first tree check.
    write_file(src() / "late.MOV", "");
    auto files = scan_source(wf);
    ASSERT_TRUE(files);
    fs::remove(src() / "late.MOV");
    ASSERT_TRUE(create_db_records(wf, *files));
    auto st = validate_source_tree_snapshot(wf, "preflight", *files);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().top_message(), "Source changed during preflight: late.MOV missing");
    auto g = db_->lock();
    auto failed =
        (*g)->query_value<std::int64_t>("SELECT COUNT(*) FROM copy_tasks WHERE job_id = ?1 AND status = 'failed'",
                                        wf.config().job_id);
    EXPECT_EQ(failed.value(), 10);
}

TEST_F(OffloadRun, SourcePagesAreDroppedAfterHashing) {
    auto& wf = make(base_config());
    ASSERT_TRUE(wf.open_destinations());
    auto files = scan_source(wf);
    ASSERT_TRUE(files);
    ASSERT_TRUE(create_db_records(wf, *files));
    auto hashes = hash_source_files(wf, *files, OffloadWorkflow::Clock::now());
    ASSERT_TRUE(hashes) << hashes.error().message();
    EXPECT_EQ(hashes->size(), 4u);
    const auto resident = test::resident_pages(src() / "A001/C001.MOV");
    if (resident) {
        EXPECT_EQ(*resident, 0u);
    }
}

TEST_F(OffloadRun, VerificationWithoutACommonAlgorithmIsAMismatch) {
    auto& wf = make(base_config());
    ASSERT_TRUE(wf.open_destinations());
    auto files = scan_source(wf);
    ASSERT_TRUE(files);
    ASSERT_TRUE(create_db_records(wf, *files));
    for (const SourceFile& f : *files) write_file(source_paths::dest_file(d1(), f.rel_path), read_file(f.path));
    ReferenceHashes md5_only;
    for (const SourceFile& f : *files) md5_only[f.rel_path] = {HashResult{HashAlgorithm::MD5, std::string(32, '0')}};
    auto failures = verify_single_dest(wf, *files, d1(), md5_only, OffloadWorkflow::Clock::now());
    ASSERT_TRUE(failures) << failures.error().message();
    EXPECT_EQ(*failures, 4u);
    for (const auto& v : only<Event::FileVerified>(events())) {
        EXPECT_FALSE(v.verified);
        EXPECT_EQ(v.mismatch_detail, std::optional<std::string>("no common hash algorithm"));
    }
    EXPECT_EQ(task("notes.txt", d1()).error_msg,
              std::optional<std::string>("Verify mismatch: no common hash algorithm"));
}

// A retry's re-read of the card is held against its first read by the one
// comparison the read-back uses: a re-read that shares no algorithm with the
// first proves nothing, so the file's copies fail rather than pass.
TEST_F(OffloadRun, ARetryReadWithoutACommonAlgorithmFailsTheFile) {
    auto& wf = make(base_config());
    ASSERT_TRUE(wf.open_destinations());
    auto files = scan_source(wf);
    ASSERT_TRUE(files);
    ASSERT_TRUE(create_db_records(wf, *files));
    const SourceFile& file = files->front();
    ReferenceHashes reference{{file.rel_path, {HashResult{HashAlgorithm::XXH64, std::string(16, 'a')}}}};
    const ReferenceHashes reread{{file.rel_path, {HashResult{HashAlgorithm::MD5, std::string(32, 'b')}}}};
    ASSERT_TRUE(reconcile_retry_hashes(wf, {file}, reread, reference));
    ASSERT_TRUE(wf.tasks().flush());
    const std::string why =
        "Source read unstable: " + file.rel_path + " read differently when copied again (no common hash algorithm)";
    EXPECT_TRUE(has_warning(events(), why)) << ::testing::PrintToString(warnings(events()));
    for (const fs::path& root : {d1(), d2()}) {
        EXPECT_EQ(task(file.rel_path, root).status, TaskStatus::Failed);
        EXPECT_EQ(task(file.rel_path, root).error_msg, std::optional<std::string>(why));
    }
    // The first read stays the yardstick.
    EXPECT_EQ(reference.at(file.rel_path).front().algorithm, HashAlgorithm::XXH64);
}

TEST(RunHelpers, ReferenceComparison) {
    const HashResult x{HashAlgorithm::XXH64, "00000000000000aa"};
    const HashResult x2{HashAlgorithm::XXH64, "00000000000000bb"};
    const HashResult m{HashAlgorithm::MD5, std::string(32, '1')};
    const HashResult s{HashAlgorithm::SHA256, std::string(64, '2')};
    EXPECT_EQ(reference_mismatch({x, s}, {x, s}), std::nullopt);
    EXPECT_EQ(reference_mismatch({m, x}, {x}), std::nullopt);  // MD5 passed over, XXH64 agrees
    EXPECT_EQ(reference_mismatch({x}, {x2}), "XXH64: expected 00000000000000aa got 00000000000000bb");
    EXPECT_EQ(reference_mismatch({s}, {HashResult{HashAlgorithm::SHA256, std::string(64, '3')}}),
              "SHA-256: expected " + std::string(64, '2') + " got " + std::string(64, '3'));
    EXPECT_EQ(reference_mismatch({m}, {x}), "no common hash algorithm");
    EXPECT_EQ(reference_mismatch({}, {x}), "no common hash algorithm");
}

TEST(RunHelpers, KeepBothNames) {
    TempDir dir;
    // The names are looked at through the destination's held folder.
    const auto d = Destination::open(dir.path(), 0);
    const auto generate_keep_both_path = [&](const fs::path& path) {
        return workflow::generate_keep_both_path(path, [&](const fs::path& p) { return d->stat(p).has_value(); });
    };
    EXPECT_EQ(generate_keep_both_path(dir / "CLIP.MOV"), dir / "CLIP_copy.MOV");
    write_file(dir / "CLIP_copy.MOV", "");
    EXPECT_EQ(generate_keep_both_path(dir / "CLIP.MOV"), dir / "CLIP_copy_2.MOV");
    EXPECT_EQ(generate_keep_both_path(dir / "archive.tar.gz"), dir / "archive.tar_copy.gz");
    EXPECT_EQ(generate_keep_both_path(dir / ".hidden"), dir / ".hidden_copy");
    EXPECT_EQ(generate_keep_both_path(dir / "README"), dir / "README_copy");
    // A dangling link takes its name too.
    fs::create_symlink(dir / "nowhere", dir / "README_copy");
    EXPECT_EQ(generate_keep_both_path(dir / "README"), dir / "README_copy_2");

    for (int k = 2; k <= 999; ++k) write_file(dir / fmt::format("CLIP_copy_{}.MOV", k), "");
    const std::string last = generate_keep_both_path(dir / "CLIP.MOV").filename().string();
    EXPECT_EQ(last.rfind("CLIP_", 0), 0u);
    EXPECT_EQ(last.substr(last.size() - 4), ".MOV");
    EXPECT_GT(std::stoll(last.substr(5, last.size() - 9)), 1'600'000'000);
}

TEST(RunHelpers, DestinationLabels) {
    EXPECT_EQ(destination_label("/media/ana/Card_Backup"), "ana/Card_Backup");
    EXPECT_EQ(destination_label("/Backup"), "//Backup");
    EXPECT_EQ(destination_label("Shuttle"), "Shuttle");
    EXPECT_EQ(destination_label(fs::path(std::string("/mnt/caf\xe9/B"))), "mnt/B");
}

}  // namespace
}  // namespace korvel::workflow
