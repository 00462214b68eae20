// Resuming jobs after an interruption: a real offload process killed in the
// middle of a copy, and jobs stopped in every state a resume meets.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/child_process.hpp"
#include "workflow/offload_fixture.hpp"
#include "workflow/resume.hpp"

namespace korvel::workflow {
namespace {

using namespace test_support;
using hash_engine::HashAlgorithm;
using job_store::TaskStatus;
using test::read_file;
using test::run_child_until_mid_copy;
using test::write_file;

class Resume : public OffloadFixture {
protected:
    void SetUp() override {
        OffloadFixture::SetUp();
        write_file(src() / "A001/C001.MOV", random_bytes(200'000, 1));
        write_file(src() / "A001/C002.MOV", random_bytes(8u << 20, 2));
        write_file(src() / "A001/C003.MOV", random_bytes(100'000, 3));
    }

    // What the resume command repairs before it resumes a job: interrupted
    // tasks back to "pending" (a "verifying" one with a stored digest stays
    // to be verified), and their temporary files removed.
    void repair_like_the_resume_command(const std::string& job_id) {
        std::vector<fs::path> noted;
        {
            auto g = db_->lock();
            auto interrupted = job_store::get_interrupted_tasks(**g, job_id);
            ASSERT_TRUE(interrupted);
            for (const auto& t : *interrupted) {
                noted.emplace_back(t.dest_path);
                if (t.status == TaskStatus::Verifying && (t.hash_xxh64 || t.hash_sha256)) continue;
                ASSERT_TRUE(job_store::update_task_status(**g, t.id, job_store::TaskStatus::Pending));
            }
        }
        for (const fs::path& d : noted) {
            std::error_code ec;
            fs::remove(copy_engine::AtomicWriter::temp_path_for(d), ec);
        }
    }

    // The configuration the resume command gives a job: the fixed pair of
    // algorithms whatever the job used, verification on, no cascade.
    OffloadConfig resumed_config(const std::string& job_id) const {
        OffloadConfig c = base_config({dest(1), dest(2)});
        c.job_id = job_id;
        c.hash_algorithms = {HashAlgorithm::XXH64, HashAlgorithm::SHA256};
        c.source_verify = false;
        c.post_verify = true;
        c.cascade = false;
        return c;
    }

    // A finished direct job of the three files to d1 and d2.
    std::string finished_job(std::vector<HashAlgorithm> algorithms) {
        auto cfg = base_config({dest(1), dest(2)});
        cfg.hash_algorithms = std::move(algorithms);
        cfg.generate_mhl = false;
        auto& wf = make(cfg);
        auto r = wf.execute();
        EXPECT_TRUE(r) << r.error().message();
        (void)events();
        return cfg.job_id;
    }

    void set_task_status(const std::string& task_id, std::string_view status) {
        auto g = db_->lock();
        ASSERT_TRUE(job_store::update_task_status(**g, task_id, *job_store::parse_task_status(status)));
    }

    void expect_all_copies_good(const std::string& job_id) {
        for (const auto& t : tasks(job_id)) {
            EXPECT_EQ(t.status, TaskStatus::Completed) << t.dest_path;
            EXPECT_EQ(read_file(t.dest_path), read_file(t.source_path)) << t.dest_path;
        }
        for (int k = 1; k <= 2; ++k) EXPECT_FALSE(any_tmp_below(dest(k)));
    }
};

TEST_F(Resume, JobKilledInTheMiddleOfACopyIsFinishedAndProven) {
    const std::string id = text::random_uuid();
    auto c002_copying = [&] {
        auto g = db_->lock();
        auto n = (*g)->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM copy_tasks WHERE job_id = ?1 AND source_path = ?2 AND status = 'copying'", id,
            (src() / "A001/C002.MOV").string());
        return n && *n == 2;
    };
    run_child_until_mid_copy({KORVEL_OFFLOAD_CHILD, db_path().string(), id, src().string(), dest(1).string(),
                              dest(2).string()},
                             c002_copying);

    // Where the kill left the job.
    EXPECT_EQ(job_status(id), "copying");
    for (int k = 1; k <= 2; ++k) {
        EXPECT_EQ(task(id, "A001/C001.MOV", dest(k)).status, TaskStatus::Completed);
        EXPECT_EQ(task(id, "A001/C002.MOV", dest(k)).status, TaskStatus::Copying);
        EXPECT_EQ(task(id, "A001/C003.MOV", dest(k)).status, TaskStatus::Pending);
        EXPECT_FALSE(fs::exists(dest(k) / "A001/C002.MOV"));
    }
    EXPECT_TRUE(any_tmp_below(dest(1)) || any_tmp_below(dest(2)));

    repair_like_the_resume_command(id);
    set_job_status(id, "copying");
    auto& wf = make(resumed_config(id));
    auto result = wf.execute_resume();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    // The resume tells first that it is preparing, before it reads anything.
    ASSERT_FALSE(evs.empty());
    const auto* preparing = evs.front().get_if<Event::PhaseChanged>();
    ASSERT_NE(preparing, nullptr);
    EXPECT_EQ(preparing->phase, OffloadPhase::PreFlight);
    EXPECT_EQ(preparing->message, "Preparing the resume...");
    EXPECT_EQ(preparing->name, std::optional<std::string>("Day 1"));
    const auto phases = only<Event::PhaseChanged>(evs);
    ASSERT_GE(phases.size(), 2u);
    const auto first = phases[1];
    EXPECT_EQ(first.phase, OffloadPhase::Copying);
    EXPECT_EQ(first.message, "Resuming: 2 files remaining...");
    EXPECT_EQ(first.name, std::optional<std::string>("Day 1"));
    const auto started = only<Event::FileCopyStarted>(evs);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].rel_path, "A001/C002.MOV");
    EXPECT_EQ(started[1].rel_path, "A001/C003.MOV");
    // Every copy is read back, also C001's, copied before the kill and never
    // verified then.
    std::set<std::string> proven;
    for (const auto& v : only<Event::FileVerified>(evs)) {
        EXPECT_TRUE(v.verified) << v.dest_path << ": " << v.mismatch_detail.value_or("");
        proven.insert(v.dest_path);
    }
    EXPECT_EQ(proven.size(), 6u);
    EXPECT_TRUE(warnings(evs).empty()) << ::testing::PrintToString(warnings(evs));

    EXPECT_EQ(job_status(id), "completed");
    EXPECT_EQ(result->failed_files, 0u);
    expect_all_copies_good(id);
    ASSERT_EQ(result->mhl_paths.size(), 2u);
    for (int k = 1; k <= 2; ++k) {
        const auto report = verify_history(dest(k));
        EXPECT_TRUE(report.summary.success);
        EXPECT_EQ(report.summary.total_files, 3u);
    }
    EXPECT_EQ(only<Event::PhaseChanged>(evs).back().message.rfind("Resume complete: 2 files, ", 0), 0u);
}

// The resume's yardstick read in one pass over the job's rows is what each
// file's own lookup of its stored digests gives: the first task of the file
// with any, whichever destination it is on; a file without any has none.
TEST_F(Resume, TheStoredDigestsReadOnceAreThoseEachFileLooksUp) {
    const std::string id = finished_job({HashAlgorithm::XXH128, HashAlgorithm::MD5});
    const std::string c002_first = task(id, "A001/C002.MOV", dest(1)).id;
    {
        auto g = db_->lock();
        ASSERT_TRUE(g);
        // C002's first copy lost its digests, C003 has none left.
        ASSERT_TRUE(
            (*g)->execute("UPDATE copy_tasks SET hash_xxh128 = NULL, hash_md5 = NULL WHERE id = ?1", c002_first));
        ASSERT_TRUE(
            (*g)->execute("UPDATE copy_tasks SET hash_xxh128 = NULL, hash_md5 = NULL WHERE job_id = ?1 "
                          "AND source_path = ?2",
                          id, (src() / "A001/C003.MOV").string()));
    }
    auto& wf = make(resumed_config(id));
    ASSERT_TRUE(wf.open_destinations());
    std::vector<SourceFile> files;
    for (const char* rel : {"A001/C001.MOV", "A001/C002.MOV", "A001/C003.MOV", "A001/C004.MOV"})
        files.push_back(SourceFile{rel, src() / rel, 1, std::nullopt});

    const auto reference = stored_reference(wf, files);
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_EQ(reference->size(), 2u);
    for (const SourceFile& file : files) {
        SCOPED_TRACE(file.rel_path);
        const auto one = load_hash_from_db(wf, file);
        ASSERT_TRUE(one) << one.error().message();
        const auto it = reference->find(file.rel_path);
        ASSERT_EQ(one->has_value(), it != reference->end());
        if (*one) {
            EXPECT_EQ(it->second, **one);
        }
    }
    EXPECT_EQ(reference->at("A001/C002.MOV").size(), 2u);
}

// A job with nothing left to copy, in the states a resume meets.
struct StoppedJob {
    const char* name;
    const char* job_status;
    bool left_verifying;  // one task still "verifying", as a stop during verification leaves it
    bool damaged;         // one copy changed on its drive since it was made
    bool resumable;
};
void PrintTo(const StoppedJob& c, std::ostream* os) { *os << c.name; }

class StoppedJobs : public Resume, public ::testing::WithParamInterface<StoppedJob> {};

TEST_P(StoppedJobs, AreVerifiedAgainWithoutCopyingOrRefused) {
    const StoppedJob& c = GetParam();
    // The job hashed with XXH128 only; the resume is given the usual pair
    // and must still compare with what the job stored.
    const std::string id = finished_job({HashAlgorithm::XXH128});
    set_job_status(id, c.job_status);
    if (c.left_verifying) set_task_status(task(id, "A001/C003.MOV", dest(2)).id, "verifying");
    if (c.damaged) flip_byte_keep_time(dest(1) / "A001/C001.MOV", 10);

    auto& wf = make(resumed_config(id));
    auto result = wf.execute_resume();
    const auto evs = events();
    if (!c.resumable) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().top_message(), "No pending tasks to resume for job " + id);
        // Nothing but the resume's first word.
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(only<Event::PhaseChanged>(evs).front().message, "Preparing the resume...");
        EXPECT_EQ(job_status(id), c.job_status);
        return;
    }
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_EQ(phase_index(evs, OffloadPhase::Copying, "Resuming: 0 files remaining..."), evs.size());
    EXPECT_LT(phase_index(evs, OffloadPhase::Verifying, "Re-reading destination files for verification..."),
              evs.size());
    std::size_t failed_reads = 0;
    for (const auto& v : only<Event::FileVerified>(evs)) {
        if (v.verified) continue;
        ++failed_reads;
        EXPECT_EQ(v.dest_path, (dest(1) / "A001/C001.MOV").string());
        EXPECT_NE(v.mismatch_detail.value_or("").find("XXH128: expected "), std::string::npos) << *v.mismatch_detail;
    }
    EXPECT_EQ(failed_reads, c.damaged ? 1u : 0u);
    // Nothing is copied, except the damaged copy by the retry pass.
    EXPECT_EQ(only<Event::FileCopyStarted>(evs).size(), c.damaged ? 1u : 0u);
    EXPECT_EQ(job_status(id), "completed");
    expect_all_copies_good(id);
    EXPECT_EQ(result->total_files, 3u);
    EXPECT_EQ(result->mhl_paths.size(), 2u);
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(verify_history(dest(k)).summary.success);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedJobs,
    ::testing::Values(StoppedJob{"Terminated", "terminated", false, false, true},
                      StoppedJob{"TerminatedWithADamagedCopy", "terminated", false, true, true},
                      StoppedJob{"StoppedWhileVerifying", "verifying", false, false, true},
                      StoppedJob{"PausedDuringVerificationThenKilled", "paused", true, false, true},
                      StoppedJob{"ResumedDuringVerificationThenKilled", "copying", true, false, true},
                      // Stopped before its verification (killed after its last
                      // copy, paused, failed): its copies were never proven.
                      StoppedJob{"CopiedThenKilled", "copying", false, false, true},
                      StoppedJob{"Paused", "paused", false, false, true},
                      StoppedJob{"Failed", "failed", false, false, true},
                      StoppedJob{"Completed", "completed", false, false, false},
                      StoppedJob{"CompletedWithErrors", "completed_with_errors", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A file left to copy to one destination while its other copy is done; the
// card in the meantime unchanged, changed in size, or changed in content.
struct CardState {
    const char* name;
    int change;  // 0 unchanged, 1 one byte changed (size and time kept), 2 one byte longer
    const char* warning;
};
void PrintTo(const CardState& c, std::ostream* os) { *os << c.name; }

class ResumedSource : public Resume, public ::testing::WithParamInterface<CardState> {};

TEST_P(ResumedSource, IsCheckedAgainstTheJobsRecord) {
    const CardState& c = GetParam();
    auto cfg = base_config({dest(1), dest(2)});
    cfg.max_retries = 0;
    const std::string id = cfg.job_id;
    {
        auto& wf = make(cfg);
        fail_writes([&](const fs::path& file) -> std::optional<int> {
            if (file == dest(2) / "A001/C002.MOV") return ENOSPC;
            return std::nullopt;
        });
        ASSERT_TRUE(wf.execute());
        (void)events();
    }
    ASSERT_EQ(task(id, "A001/C002.MOV", dest(2)).status, TaskStatus::Failed);
    const std::string original = read_file(src() / "A001/C002.MOV");
    struct stat before {};
    ASSERT_EQ(::stat((dest(1) / "A001/C002.MOV").c_str(), &before), 0);

    if (c.change == 1) flip_byte_keep_time(src() / "A001/C002.MOV", 5000);
    if (c.change == 2) write_file(src() / "A001/C002.MOV", original + "x");

    repair_like_the_resume_command(id);
    auto rcfg = resumed_config(id);
    rcfg.max_retries = 0;
    auto& wf = make(rcfg);
    auto result = wf.execute_resume();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    // The finished copy on d1 is never written again.
    struct stat after {};
    ASSERT_EQ(::stat((dest(1) / "A001/C002.MOV").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(dest(1) / "A001/C002.MOV"), original);
    EXPECT_EQ(task(id, "A001/C002.MOV", dest(1)).status, TaskStatus::Completed);

    if (c.change == 0) {
        EXPECT_TRUE(warnings(evs).empty()) << ::testing::PrintToString(warnings(evs));
        const auto started = only<Event::FileCopyStarted>(evs);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].dest_count, 1u);
        expect_all_copies_good(id);
        EXPECT_EQ(job_status(id), "completed");
        return;
    }
    EXPECT_TRUE(has_warning(evs, c.warning)) << ::testing::PrintToString(warnings(evs));
    const auto t = task(id, "A001/C002.MOV", dest(2));
    EXPECT_EQ(t.status, TaskStatus::Failed);
    if (c.change == 2) {
        EXPECT_TRUE(only<Event::FileCopyStarted>(evs).empty());
        EXPECT_EQ(t.error_msg, std::optional<std::string>(c.warning));
    }
    EXPECT_EQ(result->failed_files, 1u);
    // The drive with the failed copy is not sealed; the other is.
    ASSERT_EQ(result->mhl_paths.size(), 1u);
    EXPECT_EQ(result->mhl_paths[0].parent_path(), dest(1) / "ascmhl");
    EXPECT_FALSE(fs::exists(dest(2) / "ascmhl"));
    EXPECT_EQ(job_status(id), "completed_with_errors");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumedSource,
    ::testing::Values(CardState{"Unchanged", 0, ""},
                      CardState{"SameSizeOtherBytes", 1, "Source read unstable: A001/C002.MOV read differently"},
                      CardState{"OtherSize", 2,
                                "Source changed during resume: A001/C002.MOV (size changed from 8388608 to 8388609)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeMode, FromStatusAndTasks) {
    auto rows = [](std::initializer_list<const char*> statuses) {
        std::vector<job_store::CheckpointRecord> out;
        for (const char* s : statuses)
            out.push_back(job_store::CheckpointRecord{.status = *job_store::parse_task_status(s)});
        return out;
    };
    auto resume_mode = [](const char* job_status, const std::vector<job_store::CheckpointRecord>& tasks) {
        return workflow::resume_mode(job_store::parse_job_status(job_status), tasks);
    };
    EXPECT_EQ(resume_mode("paused", rows({"completed", "pending"})), ResumeMode::Copy);
    EXPECT_EQ(resume_mode("completed", rows({"completed", "copying"})), ResumeMode::Copy);
    EXPECT_EQ(resume_mode("paused", rows({"completed", "verifying"})), ResumeMode::Reverify);
    EXPECT_EQ(resume_mode("terminated", rows({"skipped", "failed"})), ResumeMode::Reverify);
    EXPECT_EQ(resume_mode("verifying", rows({"completed"})), ResumeMode::Reverify);
    EXPECT_EQ(resume_mode("terminated", rows({"failed"})), std::nullopt);
    EXPECT_EQ(resume_mode("failed", rows({"completed", "failed"})), ResumeMode::Reverify);
    EXPECT_EQ(resume_mode("copying", rows({"completed", "skipped"})), ResumeMode::Reverify);
    EXPECT_EQ(resume_mode("failed", rows({"skipped"})), std::nullopt);
    EXPECT_EQ(resume_mode("completed_with_errors", rows({"completed", "failed"})), std::nullopt);
    EXPECT_EQ(resume_mode("terminated", rows({})), std::nullopt);
}

// What the job still owes of its finishing steps (a seal, a proxy) is asked
// only where the decision turns on it: a job that ended with finished copies
// and nothing left to copy or read back. Everywhere else the decision is the
// same either way, and the rows need not be looked at for it.
TEST(ResumeMode, TurnsOnWhatIsOwedOnlyForAnEndedJobWithFinishedCopies) {
    struct Case {
        const char* job_status;
        std::vector<const char*> tasks;
        bool turns;
    } cases[] = {
        {"completed", {"completed"}, true},
        {"completed_with_errors", {"skipped", "failed"}, true},
        {"failed", {"skipped"}, true},
        {"completed", {"completed", "pending"}, false},
        {"completed", {"completed", "verifying"}, false},
        {"terminated", {"completed"}, false},
        {"paused", {"completed"}, false},
        {"completed", {"failed"}, false},
        {"completed", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job_status);
        workflow::TaskTally tally;
        for (const char* s : c.tasks) tally.add(*job_store::parse_task_status(s));
        const auto status = job_store::parse_job_status(c.job_status);
        EXPECT_EQ(workflow::mode_turns_on_owed(status, tally), c.turns);
        if (c.turns) {
            EXPECT_EQ(workflow::resume_mode(status, tally, false), std::nullopt);
            EXPECT_EQ(workflow::resume_mode(status, tally, true), ResumeMode::Reverify);
        }
    }
}

// What a job asks of its finishing steps comes from the configuration it
// was started with; today's settings may only take the seals away.
TEST(FinishingWanted, FromTheStoredConfigurationAndTodaysSealing) {
    auto stored = [](bool mhl, bool proxies) {
        OffloadConfig config;
        config.job_id = "job";
        config.source_path = "/card";
        config.dest_paths = {"/mnt/Backup"};
        config.generate_mhl = mhl;
        config.generate_proxies = proxies;
        config.proxy_config.width = 1280;
        return std::optional<std::string>(config.to_json_text().value());
    };
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool sealing_on;
        bool seals;
        bool proxies;
    } cases[] = {
        {"NothingStored", std::nullopt, true, false, false},
        {"Unreadable", std::string("{\"jobId\": "), true, false, false},
        {"SealsAndProxies", stored(true, true), true, true, true},
        {"SealingTurnedOffSince", stored(true, true), false, false, true},
        {"SealingOnButNotAsked", stored(false, false), true, false, false},
        {"ProxiesAlone", stored(false, true), true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FinishingWanted wanted = finishing_wanted(c.text, c.sealing_on);
        EXPECT_EQ(wanted.seals, c.seals);
        EXPECT_EQ(wanted.proxies, c.proxies);
        if (c.proxies) {
            EXPECT_EQ(wanted.proxy_config.width, 1280u);
        }
    }
}

}  // namespace
}  // namespace korvel::workflow
