// One phase at a time on destinations whose file operations fail where a
// test chooses: the copy phase with a write that fails on one destination,
// the verification with a read-back that fails there, the cascade from
// primary copies that failed, changed or went, each checked by the outcome
// its task row records.
#include <gtest/gtest.h>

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
        files_ = std::make_shared<FailingFiles>();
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

}  // namespace
}  // namespace korvel::workflow
