// One phase at a time on destinations whose file operations fail where a
// test chooses: the copy phase with a write that fails on one destination,
// the verification with a read-back that fails there, the cascade from
// primary copies that failed, changed or went, each checked by the outcome
// its task row records.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "store/db.hpp"
#include "store/job_store.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/job_records.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"
#include "workflow/run_notes.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using test::TempDir;
using test::write_file;

// The system's file calls, but the copy of a chosen file fails with EIO as
// its temporary file is made, and so does the opening of another to read
// it back.
class FailingFiles : public files::FileCallsWrapper {
public:
    std::set<fs::path> failed_writes;
    std::set<fs::path> failed_reads;
    // The copy of this file waits as its temporary file is made, until
    // release() (the copy stands still).
    fs::path held;

    Result<UniqueFd> create_file(const files::Folder& folder, std::string_view name, int flags,
                                 mode_t mode) const override {
        const std::string path = test::path_below(folder, name).native();
        const fs::path dest_file = path.ends_with(".tmp") ? path.substr(0, path.size() - 4) : path;
        if (failed_writes.contains(dest_file)) return fail(hash_engine::io_error(EIO));
        if (dest_file == held) {
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] { return free_; });
        }
        return FileCallsWrapper::create_file(folder, name, flags, mode);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        released_.notify_all();
    }
    Result<UniqueFd> open_file(const files::Folder& folder, std::string_view rel, int flags) const override {
        if (failed_reads.contains(test::path_below(folder, rel))) return fail(hash_engine::io_error(EIO));
        return FileCallsWrapper::open_file(folder, rel, flags);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    bool free_ = false;
};

// The same calls, watched: the pages dropped and the read passes begun (a
// read at offset 0) of every file, in order; and, where a case asks, a link
// whose target answers ELOOP when followed, or a copy whose open file looks
// one byte longer at every second look (the one after its read).
class WatchedFiles : public FailingFiles {
public:
    fs::path looping_link;
    fs::path growing_copy;

    // The files with a read pass that may have come from the page cache:
    // one begun after the file was written or read since its pages were
    // last dropped.
    std::set<fs::path> read_from_cache() const {
        std::lock_guard lock(watch_mutex_);
        return from_cache_;
    }

    int drop_cached(int fd, const fs::path& path) const override {
        {
            std::lock_guard lock(watch_mutex_);
            cached_.erase(path);
        }
        return FailingFiles::drop_cached(fd, path);
    }
    Result<std::size_t> write(int fd, const fs::path& path, std::uint64_t offset,
                              std::span<const std::byte> data) const override {
        {
            // A copy is written under its temporary name.
            std::lock_guard lock(watch_mutex_);
            const std::string& name = path.native();
            cached_.insert(name.ends_with(".tmp") ? fs::path(name.substr(0, name.size() - 4)) : path);
        }
        return FailingFiles::write(fd, path, offset, data);
    }
    Result<std::size_t> read(int fd, const fs::path& path, std::uint64_t offset,
                             std::span<std::byte> into) const override {
        if (offset == 0) {
            std::lock_guard lock(watch_mutex_);
            if (!cached_.insert(path).second) from_cache_.insert(path);
        }
        return FailingFiles::read(fd, path, offset, into);
    }
    Result<struct stat> stat_path(const fs::path& path, bool nofollow) const override {
        if (!nofollow && path == looping_link) return fail(os_error(ELOOP));
        return FailingFiles::stat_path(path, nofollow);
    }
    Result<struct stat> stat_open(int fd, const fs::path& path) const override {
        auto st = FailingFiles::stat_open(fd, path);
        if (st && path == growing_copy) {
            std::lock_guard lock(watch_mutex_);
            if (++looks_ % 2 == 0) st->st_size += 1;
        }
        return st;
    }

private:
    mutable std::mutex watch_mutex_;
    mutable std::set<fs::path> cached_;
    mutable std::set<fs::path> from_cache_;
    mutable int looks_ = 0;
};

class PhaseSeam : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(conn) << conn.error().message();
        db_ = db::share(std::move(*conn));
        write_file(dir_ / "card/A001/C001.MOV", "clip one");
        write_file(dir_ / "card/A001/C002.MOV", "clip two!");
        write_file(dir_ / "card/A001/C003.MOV", "clip three");
        auto [tx, rx] = runtime::channel<OffloadEvent>();
        rx_.emplace(std::move(rx));
        OffloadConfig c;
        c.job_id = text::random_uuid();
        c.job_name = "Day 1";
        c.source_path = dir_ / "card";
        c.dest_paths = {backup(), shuttle()};
        c.hash_algorithms = {HashAlgorithm::XXH64};
        c.buffer_size = 1 << 20;
        wf_.emplace(std::move(c), db_, std::move(tx), CancelToken{}, PauseToken{});
        files_ = watched_;
    }

    fs::path backup() const { return dir_ / "Backup"; }
    fs::path shuttle() const { return dir_ / "Shuttle"; }

    // The job's rows, the destinations held with the chosen faults, and the
    // source scanned: what the copy phase starts from.
    std::vector<SourceFile> start_job() {
        wf_->set_file_calls(files_);
        auto set = DestinationSet::open(wf_->config().dest_paths, true, files_);
        EXPECT_TRUE(set) << set.error().message();
        wf_->set_destinations(*set);
        auto files = scan_source(*wf_);
        EXPECT_TRUE(files) << files.error().message();
        EXPECT_TRUE(create_db_records(*wf_, *files));
        return *files;
    }

    // The row of `rel_path`'s copy on `root`: its status and its error.
    std::pair<TaskStatus, std::string> row(const fs::path& root, std::string_view rel_path) {
        auto g = db_->lock();
        auto rows = job_store::get_all_tasks(**g, wf_->config().job_id);
        EXPECT_TRUE(rows);
        const std::string dest = text::path_text(root / fs::path(rel_path));
        for (const auto& r : *rows)
            if (r.dest_path == dest) return {r.status, r.error_msg.value_or("")};
        ADD_FAILURE() << "no task for " << dest;
        return {TaskStatus::Pending, ""};
    }

    TempDir dir_;
    db::SharedConnection db_;
    std::optional<runtime::Receiver<OffloadEvent>> rx_;
    std::optional<OffloadWorkflow> wf_;
    std::shared_ptr<WatchedFiles> watched_ = std::make_shared<WatchedFiles>();
    std::shared_ptr<FailingFiles> files_;
};

TEST_F(PhaseSeam, AFailedWriteFailsThatCopyAloneAndTheOthersAreMade) {
    files_->failed_writes = {shuttle() / "A001/C002.MOV"};
    const std::vector<SourceFile> files = start_job();

    const auto hashes = copy_all_files(*wf_, files, 27, OffloadWorkflow::Clock::now(), false);
    ASSERT_TRUE(hashes) << hashes.error().message();
    ASSERT_TRUE(wf_->tasks().flush());

    const auto [status, error] = row(shuttle(), "A001/C002.MOV");
    EXPECT_EQ(status, TaskStatus::Failed);
    EXPECT_NE(error.find(os_error_text(EIO)), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(shuttle() / "A001/C002.MOV"));
    EXPECT_EQ(row(backup(), "A001/C002.MOV").first, TaskStatus::Completed);
    for (const char* rel : {"A001/C001.MOV", "A001/C003.MOV"}) {
        EXPECT_EQ(row(backup(), rel).first, TaskStatus::Completed) << rel;
        EXPECT_EQ(row(shuttle(), rel).first, TaskStatus::Completed) << rel;
    }
    // The drive's first failure is the run's note for it.
    ASSERT_NE(wf_->notes().first_cause(shuttle()), nullptr);
    EXPECT_EQ(wf_->notes().first_cause(backup()), nullptr);
}

TEST_F(PhaseSeam, ACopyThatStandsStillFindsWhatCameBeforeItWritten) {
    files_->held = shuttle() / "A001/C003.MOV";
    const std::vector<SourceFile> files = start_job();

    std::optional<Result<ReferenceHashes>> copied;
    std::thread run([&] { copied = copy_all_files(*wf_, files, 27, OffloadWorkflow::Clock::now(), false); });
    // While the last copy stands still, another reader of the database
    // finds the copies made before it recorded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < deadline) {
        written = row(backup(), "A001/C002.MOV").first == TaskStatus::Completed &&
                  row(shuttle(), "A001/C002.MOV").first == TaskStatus::Completed &&
                  row(shuttle(), "A001/C001.MOV").first == TaskStatus::Completed;
        if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(written);
    EXPECT_EQ(row(shuttle(), "A001/C003.MOV").first, TaskStatus::Copying);
    files_->release();
    run.join();
    ASSERT_TRUE(copied && *copied) << (copied ? copied->error().message() : "");
    EXPECT_EQ(row(shuttle(), "A001/C003.MOV").first, TaskStatus::Completed);
}

TEST_F(PhaseSeam, AFailedReadBackFailsThatCopyAfterItWasMade) {
    files_->failed_reads = {backup() / "A001/C003.MOV"};
    const std::vector<SourceFile> files = start_job();
    const auto hashes = copy_all_files(*wf_, files, 27, OffloadWorkflow::Clock::now(), false);
    ASSERT_TRUE(hashes) << hashes.error().message();
    EXPECT_TRUE(fs::exists(backup() / "A001/C003.MOV"));

    const auto failures = verify_single_dest(*wf_, files, backup(), *hashes, OffloadWorkflow::Clock::now());
    ASSERT_TRUE(failures) << failures.error().message();
    EXPECT_EQ(*failures, 1u);
    ASSERT_TRUE(wf_->tasks().flush());

    const auto [status, error] = row(backup(), "A001/C003.MOV");
    EXPECT_EQ(status, TaskStatus::Failed);
    EXPECT_NE(error.find(os_error_text(EIO)), std::string::npos) << error;
    // A copy that could not be read is not one whose bytes differed.
    EXPECT_TRUE(wf_->tasks().mismatched().empty());
    EXPECT_EQ(row(backup(), "A001/C001.MOV").first, TaskStatus::Completed);
    EXPECT_EQ(row(backup(), "A001/C002.MOV").first, TaskStatus::Completed);
    EXPECT_EQ(row(shuttle(), "A001/C003.MOV").first, TaskStatus::Completed);
}

// The cascade's second leg hands on only what its primary copy proves: one
// file's primary copy is spoilt in one way, the others are good.
enum class SpoiltPrimary { WriteFailed, ChangedSinceWritten, Removed };
struct SpoiltCase {
    const char* name;
    SpoiltPrimary spoilt;
    const char* secondary_error;  // in the secondary's row
    TaskStatus primary_after;     // the primary's row once the cascade ran
};
void PrintTo(const SpoiltCase& c, std::ostream* os) { *os << c.name; }

class CascadeSeam : public PhaseSeam, public ::testing::WithParamInterface<SpoiltCase> {};

TEST_P(CascadeSeam, SecondariesAreCopiedOnlyFromAProvenPrimaryCopy) {
    const SpoiltCase& c = GetParam();
    const fs::path spoilt = backup() / "A001/C002.MOV";
    if (c.spoilt == SpoiltPrimary::WriteFailed) files_->failed_writes = {spoilt};
    const std::vector<SourceFile> files = start_job();
    const auto primary = copy_to_primary(*wf_, files, 27, OffloadWorkflow::Clock::now());
    ASSERT_TRUE(primary) << primary.error().message();
    if (c.spoilt == SpoiltPrimary::ChangedSinceWritten) write_file(spoilt, "clip TWO!");  // the same size
    if (c.spoilt == SpoiltPrimary::Removed) fs::remove(spoilt);

    const Status cascaded = cascade_from_primary(*wf_, files, 27, OffloadWorkflow::Clock::now());
    ASSERT_TRUE(cascaded) << cascaded.error().message();
    ASSERT_TRUE(wf_->tasks().flush());

    const auto [status, error] = row(shuttle(), "A001/C002.MOV");
    EXPECT_EQ(status, TaskStatus::Failed);
    EXPECT_NE(error.find(c.secondary_error), std::string::npos) << error;
    EXPECT_EQ(row(backup(), "A001/C002.MOV").first, c.primary_after);
    for (const char* rel : {"A001/C001.MOV", "A001/C003.MOV"}) {
        EXPECT_EQ(row(shuttle(), rel).first, TaskStatus::Completed) << rel;
        EXPECT_EQ(test::read_file(shuttle() / rel), test::read_file(dir_ / "card" / rel)) << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CascadeSeam,
                         ::testing::Values(SpoiltCase{"WriteFailed", SpoiltPrimary::WriteFailed,
                                                      "Primary copy failed for A001/C002.MOV: ", TaskStatus::Failed},
                                           SpoiltCase{"ChangedSinceWritten", SpoiltPrimary::ChangedSinceWritten,
                                                      "Primary copy changed since it was written", TaskStatus::Failed},
                                           SpoiltCase{"Removed", SpoiltPrimary::Removed, "is not on its drive",
                                                      TaskStatus::Completed}),
                         [](const ::testing::TestParamInfo<SpoiltCase>& info) { return std::string(info.param.name); });

// The run's own calls on its files go through its seam: the pages of a
// file dropped before it is read again (a copy read back, the card read
// again by the copy after its hashing, a primary copy read by the cascade),
// the look through a link of the card, the looks at a copy's open file
// while it is read back. Each case's calls answer differently, and the
// step's answer follows them.
enum class SeamStep { VerifyCopies, HashThenCopy, CascadeFromPrimary, ScanCard };
struct SeamCase {
    const char* name;
    SeamStep step;
    bool looping_link;   // card/A001/link.MOV (to C001.MOV) answers ELOOP when followed
    bool growing_copy;   // Backup's C001 grows while read back
    const char* answer;  // what the step tells
};
void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

class RunCalls : public PhaseSeam, public ::testing::WithParamInterface<SeamCase> {
protected:
    // What the step told, as a text: the files read from the page cache
    // ("cached: none" when every read came from the drive), then the
    // failed copies or the entries left out of the card.
    std::string run_step(SeamStep step) {
        if (step == SeamStep::ScanCard) fs::create_symlink("C001.MOV", dir_ / "card/A001/link.MOV");
        const std::vector<SourceFile> files = start_job();
        std::string told;
        const auto start = OffloadWorkflow::Clock::now();
        switch (step) {
            case SeamStep::VerifyCopies: {
                const auto hashes = copy_all_files(*wf_, files, 27, start, false);
                EXPECT_TRUE(hashes) << hashes.error().message();
                for (const fs::path& root : {backup(), shuttle()})
                    EXPECT_TRUE(verify_single_dest(*wf_, files, root, hashes ? *hashes : ReferenceHashes{}, start));
                break;
            }
            case SeamStep::HashThenCopy: {
                const auto hashes = hash_source_files(*wf_, files, start);
                EXPECT_TRUE(hashes) << hashes.error().message();
                EXPECT_TRUE(copy_all_files(*wf_, files, 27, start, false));
                break;
            }
            case SeamStep::CascadeFromPrimary:
                EXPECT_TRUE(copy_to_primary(*wf_, files, 27, start));
                EXPECT_TRUE(cascade_from_primary(*wf_, files, 27, start));
                break;
            case SeamStep::ScanCard: {
                std::vector<LeftOutEntry> left_out;
                EXPECT_TRUE(scan_source(*wf_, nullptr, &left_out));
                for (const LeftOutEntry& e : left_out)
                    told += fmt::format("left out {}: {}; ", e.path.lexically_relative(dir_.path()).string(), e.why);
                break;
            }
        }
        EXPECT_TRUE(wf_->tasks().flush());
        for (const fs::path& root : {backup(), shuttle()})
            for (const char* rel : {"A001/C001.MOV", "A001/C002.MOV", "A001/C003.MOV"})
                if (const auto [status, error] = row(root, rel); status == TaskStatus::Failed)
                    told +=
                        fmt::format("{} failed: {}; ", (root / rel).lexically_relative(dir_.path()).string(), error);
        std::vector<std::string> cached;
        for (const fs::path& p : watched_->read_from_cache())
            cached.push_back(p.lexically_relative(dir_.path()).string());
        told += cached.empty() ? "cached: none" : fmt::format("cached: {}", fmt::join(cached, ", "));
        return told;
    }
};

TEST_P(RunCalls, TheRunsFileCallsGoThroughItsSeam) {
    const SeamCase& c = GetParam();
    if (c.looping_link) watched_->looping_link = dir_ / "card/A001/link.MOV";
    if (c.growing_copy) watched_->growing_copy = backup() / "A001/C001.MOV";
    EXPECT_EQ(run_step(c.step), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunCalls,
    ::testing::Values(
        SeamCase{"CopiesAreReadBackFromTheirDrives", SeamStep::VerifyCopies, false, false, "cached: none"},
        SeamCase{"ACopyThatGrewWhileReadBackFails", SeamStep::VerifyCopies, false, true,
                 "Backup/A001/C001.MOV failed: Hash error: File changed during verification: size changed from 8 "
                 "to 9; cached: none"},
        SeamCase{"TheCopyReadsTheCardAgainAfterItsHashing", SeamStep::HashThenCopy, false, false, "cached: none"},
        SeamCase{"TheCascadeReadsThePrimaryCopiesFromTheirDrive", SeamStep::CascadeFromPrimary, false, false,
                 "cached: none"},
        SeamCase{"ALinkOfTheCardFollowedRoundInALoopIsLeftOut", SeamStep::ScanCard, true, false,
                 "left out card/A001/link.MOV: a symbolic link that leads round in a loop; cached: none"},
        SeamCase{"AnOrdinaryLinkIsLeftOutUntold", SeamStep::ScanCard, false, false, "cached: none"}),
    [](const ::testing::TestParamInfo<SeamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::workflow
