// Whole offload runs in cascade mode: real files in temporary folders, a real
// SQLite file, the real copy engine and hash lists.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "workflow/copy_slots.hpp"
#include "workflow/destinations.hpp"
#include "workflow/offload_fixture.hpp"

namespace korvel::workflow {
namespace {

using namespace test_support;
using job_store::TaskStatus;
using test::read_file;
using test::write_file;

// Starts each test from the same small card: a clip of 3 MiB and 123 bytes, one of 10,000 bytes, a
// one-byte note and an empty file. The tests build a config, plant faults through the fixture's
// hooks, call execute() once, and then read the events, the task rows and the files on the drives.
class Cascade : public OffloadFixture {
protected:
    // This overrides the fixture's own set-up, which would not run unless it were called here.
    void SetUp() override {
        OffloadFixture::SetUp();
        write_file(src() / "A001/C001.MOV", random_bytes((3u << 20) + 123, 1));
        write_file(src() / "A001/C002.MOV", random_bytes(10'000, 2));
        write_file(src() / "notes.txt", "n");
        write_file(src() / "empty.txt", "");
    }

    // The order of the list matters: dest(1) is the primary, copied from the card, and dest(2) and
    // dest(3) are the secondaries copied from it. The config is returned by value, so a test can
    // change it before handing it to make().
    OffloadConfig cascade_config() const {
        OffloadConfig c = base_config({dest(1), dest(2), dest(3)});
        c.cascade = true;
        return c;
    }

    // The conflict key of a file on one destination root.
    static std::string key(std::string_view rel, const fs::path& root) {
        // For A001/C002.MOV on a root /m/d2 this gives "A001/C002.MOV::/m/d2/A001/C002.MOV".
        // Because the full destination path is part of the key, a choice made for one drive leaves
        // the same file on the other drives alone.
        return std::string(rel) + "::" + (root / rel).string();
    }

    static const char* const kFiles[4];
};

const char* const Cascade::kFiles[4] = {"A001/C001.MOV", "A001/C002.MOV", "empty.txt", "notes.txt"};

// The parameter is post_verify. It decides which phases are expected and how many FileVerified
// events there are.
class CleanCascade : public Cascade, public ::testing::WithParamInterface<bool> {};

// Runs a job without faults and checks it from three sides: the events in their order, the task
// rows in the database, and the files with their sealed history on each drive.
TEST_P(CleanCascade, PrimaryThenReleaseThenSecondaries) {
    const bool post_verify = GetParam();
    auto cfg = cascade_config();
    cfg.post_verify = post_verify;
    auto& wf = make(cfg);
    auto result = wf.execute();
    // Stops the test here on an error, since the lines below read through result.
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();
    const std::string id = cfg.job_id;

    // Phase and message are joined into one string, so a failed comparison prints the whole
    // sequence in readable form.
    std::vector<std::string> phases;
    for (const auto& p : only<Event::PhaseChanged>(evs))
        phases.push_back(fmt::format("{}: {}", to_string(p.phase), p.message));
    std::vector<std::string> expected = {"PreFlight: Scanning source and checking destinations...",
                                         "SourceVerify: Hashing 4 source files...",
                                         "Copying: Copying 4 files to primary destination (cascade mode)..."};
    // Verification adds three phases, one before the cascade and two after it: eight expected
    // entries with it and five without.
    if (post_verify) expected.push_back("Verifying: Verifying primary destination...");
    expected.push_back("Cascading: Cascading 4 files to 2 secondary destination(s)...");
    if (post_verify) {
        expected.push_back("Verifying: Verifying secondary destination(s)...");
        expected.push_back("Verifying: Final destination consistency check...");
    }
    expected.push_back("Sealing: Generating ASC MHL manifests...");
    // The extra entry is the closing Complete phase, whose message goes on after the file count
    // and is compared by its beginning below. This has to be an ASSERT, because the loop indexes
    // phases by the length of expected.
    ASSERT_EQ(phases.size(), expected.size() + 1) << ::testing::PrintToString(phases);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(phases[i], expected[i]);
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with this text.
    EXPECT_EQ(phases.back().rfind("Complete: Offload complete: 4 files, ", 0), 0u) << phases.back();
    EXPECT_TRUE(warnings(evs).empty()) << ::testing::PrintToString(warnings(evs));

    // The card is released once, after the primary copies (and their
    // verification), before anything is cascaded.
    const auto released = only<Event::SourceReleased>(evs);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].source_path, src().string());
    const std::size_t at = first_index<Event::SourceReleased>(evs);
    EXPECT_LT(at, phase_index(evs, OffloadPhase::Cascading, expected[post_verify ? 4 : 3]));
    if (post_verify) {
        // Both indexes count in the full event list, so this compares moments in the run: the card
        // is let go after the check of the primary has begun.
        EXPECT_GT(at, phase_index(evs, OffloadPhase::Verifying, "Verifying primary destination..."));
    }

    // Primary copies carry the source's digests; the cascade's carry none.
    const auto hashed = only<Event::SourceHashCompleted>(evs);
    const auto started = only<Event::FileCopyStarted>(evs);
    const auto copied = only<Event::FileCopyCompleted>(evs);
    ASSERT_EQ(hashed.size(), 4u);
    // The cascade reports a file once for both secondaries, so there are 4 primary and 4 cascade
    // events, not 4 + 8. The ASSERTs on the sizes protect the indexing in the loop.
    ASSERT_EQ(started.size(), 8u);
    ASSERT_EQ(copied.size(), 8u);
    // Entries 0 to 3 belong to the primary pass and 4 to 7 to the cascade. Comparing copied[i]
    // with hashed[i] also requires the primary pass to finish files in the order they were hashed.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(started[i].dest_count, 1u);
        EXPECT_EQ(copied[i].hashes, hashed[i].hashes);
        EXPECT_EQ(started[4 + i].dest_count, 2u);
        EXPECT_TRUE(copied[4 + i].hashes.empty());
    }
    // Each cascading progress event overwrites the value, so the last one remains. The four files
    // make 3,145,851 + 10,000 + 1 + 0 = 3,155,852 bytes; counting per secondary would end at twice
    // that.
    std::uint64_t last_cascading = 0;
    for (const auto& p : only<Event::JobProgress>(evs))
        if (p.phase == OffloadPhase::Cascading) last_cascading = p.completed_bytes;
    EXPECT_EQ(last_cascading, result->total_bytes);  // the total once, not once per secondary

    const auto verified = only<Event::FileVerified>(evs);
    // One term for each verifying phase: 4 files on the primary, 4 files on 2 secondaries, then 4
    // files on all 3 drives in the final check, 24 in all.
    EXPECT_EQ(verified.size(), post_verify ? 4u + 8u + 12u : 0u);
    for (const auto& v : verified) EXPECT_TRUE(v.verified) << v.dest_path;

    EXPECT_EQ(job_status(id), "completed");
    for (const char* rel : kFiles)
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(read_file(dest(k) / rel), read_file(src() / rel)) << rel;
            const auto t = task(id, rel, dest(k));
            EXPECT_EQ(t.status, TaskStatus::Completed);
            // The rows of the secondaries hold the digest too, although the cascade's copy events
            // carry none. It must equal the first reference hash, the one taken from the source.
            EXPECT_EQ(t.hash_xxh64, result->reference_hashes.at(rel)[0].hex_digest);
        }
    // A finished drive has no temporary file left, and its history must verify with exactly the
    // four files of the card.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_FALSE(any_tmp_below(dest(k)));
        const auto report = verify_history(dest(k));
        EXPECT_TRUE(report.summary.success);
        EXPECT_EQ(report.summary.total_files, 4u);
    }
}

// Bool() gives false and true, so the test runs once with each setting, and the lambda gives the
// two runs readable names.
INSTANTIATE_TEST_SUITE_P(PostVerify, CleanCascade, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "VerifyOn" : "VerifyOff"; });

// A primary copy that fails, once or on every attempt.
struct PrimaryFailure {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // characters that GoogleTest accepts there.
    const char* name;
    bool post_verify;
    // When false, only the first write of the file fails and a later attempt goes through.
    bool every_attempt;
    bool released;  // only a retry that is verified repairs it in time
};
// GoogleTest finds this by argument-dependent lookup and prints the name, where it would otherwise
// show the raw bytes of the struct.
void PrintTo(const PrimaryFailure& c, std::ostream* os) { *os << c.name; }

class FailingPrimary : public Cascade, public ::testing::WithParamInterface<PrimaryFailure> {};

// Fails the primary write of one clip and follows what comes of it. If a verified retry repairs
// the copy, the run ends like a clean one; otherwise the card is kept, the file fails on all three
// drives and no drive is sealed.
TEST_P(FailingPrimary, ReleasesTheCardOnlyWhenEveryPrimaryCopyIsGood) {
    const PrimaryFailure& c = GetParam();
    auto cfg = cascade_config();
    cfg.post_verify = c.post_verify;
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    // Atomic, so the count stays right even if the hook is called from several copy threads.
    std::atomic<int> faults{0};
    // The hook is given the final path of the file being written, not the temporary one. An errno
    // value makes the write fail and nullopt lets it go on.
    fail_writes([&](const fs::path& file) -> std::optional<int> {
        if (file != dest(1) / "A001/C002.MOV") return std::nullopt;
        // fetch_add returns the count before the call: the first attempt sees 0 and falls through
        // to EIO, the second sees 1 and passes. With every_attempt set, the counter is not even
        // touched.
        if (!c.every_attempt && faults.fetch_add(1) > 0) return std::nullopt;
        return EIO;
    });
    auto result = wf.execute();
    // A failed file does not make execute() fail. It shows in the warnings, the task rows and the
    // job's status instead.
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    EXPECT_TRUE(has_warning(evs, "Primary copy failed for A001/C002.MOV: ")) << ::testing::PrintToString(warnings(evs));
    EXPECT_EQ(only<Event::SourceReleased>(evs).size(), c.released ? 1u : 0u);
    // The other files are cascaded whatever happened to C002.
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(task(id, "A001/C001.MOV", dest(k)).status, TaskStatus::Completed);

    if (c.released) {
        // The release has to wait for the check of the retried copy, not just for the retry
        // itself.
        EXPECT_GT(first_index<Event::SourceReleased>(evs),
                  phase_index(evs, OffloadPhase::Verifying, "Re-verifying 1 retried file(s) on primary..."));
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(task(id, "A001/C002.MOV", dest(k)).status, TaskStatus::Completed);
            EXPECT_EQ(read_file(dest(k) / "A001/C002.MOV"), read_file(src() / "A001/C002.MOV"));
        }
        EXPECT_EQ(job_status(id), "completed");
        // The rest applies to the three cases in which the card is not released.
        return;
    }
    EXPECT_TRUE(has_warning(evs, "source card NOT released"));
    // The message with the count is expected only where verification is on and the retry failed as
    // well. The other unreleased cases are held to the general wording above.
    if (c.post_verify && c.every_attempt) {
        EXPECT_TRUE(has_warning(evs, "1 primary file(s) still failed after retry \u2014 source card NOT released"));
    }
    const auto primary = task(id, "A001/C002.MOV", dest(1));
    EXPECT_EQ(primary.status, TaskStatus::Failed);
    // The secondaries that were to be copied from it are not made: they fail
    // with the primary's cause, never counted done.
    for (int k = 2; k <= 3; ++k) {
        const auto secondary = task(id, "A001/C002.MOV", dest(k));
        EXPECT_EQ(secondary.status, TaskStatus::Failed);
        // The secondary's message repeats the primary's own error after the prefix, so the root
        // cause can be read from any of the three rows.
        EXPECT_EQ(secondary.error_msg, "Primary copy failed for A001/C002.MOV: " + primary.error_msg.value_or(""));
        EXPECT_FALSE(fs::exists(dest(k) / "A001/C002.MOV"));
    }
    EXPECT_FALSE(any_tmp_below(dest(1)));
    // Counts files, not copies: three rows failed here, but they all belong to one file.
    EXPECT_EQ(result->failed_files, 1u);
    // No destination holds that file: none is sealed as if it did.
    for (int k = 1; k <= 3; ++k) EXPECT_FALSE(fs::exists(dest(k) / "ascmhl")) << k;
    EXPECT_TRUE(result->mhl_paths.empty());
    EXPECT_EQ(job_status(id), "completed_with_errors");
}

// The values are name, post_verify, every_attempt and released. Only the single fault with
// verification on expects the card to be released.
INSTANTIATE_TEST_SUITE_P(Cases, FailingPrimary,
                         ::testing::Values(PrimaryFailure{"AlwaysVerifyOn", true, true, false},
                                           PrimaryFailure{"AlwaysVerifyOff", false, true, false},
                                           PrimaryFailure{"OnceVerifyOn", true, false, true},
                                           PrimaryFailure{"OnceVerifyOff", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tells whether a file was written again, which its contents cannot show, as a rewrite leaves the
// same bytes. Replacing a file by renaming another over it changes the inode, and writing in place
// changes the modification time.
struct FileIdentity {
    ino_t inode = 0;
    struct timespec modified {};
    static FileIdentity of(const fs::path& p) {
        struct stat st {};
        // An ASSERT cannot be used in a function that returns a value. If stat fails the test is
        // marked as failed and a zeroed identity comes back.
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return {st.st_ino, st.st_mtim};
    }
    // timespec has no comparison of its own, so both parts are compared, down to the nanoseconds.
    bool operator==(const FileIdentity& o) const {
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Damages one secondary copy after it was written and checks that the repair touches that copy
// alone.
TEST_F(Cascade, SecondaryRetryRewritesOnlyTheFailedSecondary) {
    auto cfg = cascade_config();
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    // Optional, so that a hook that did not run is caught by the ASSERT further down instead of
    // comparing empty identities.
    std::optional<FileIdentity> primary_before, other_before;
    // By now the cascade has filled all the drives. The identities of the two good copies are
    // taken before verification, and the change to the third keeps its time, so only reading the
    // bytes can reveal it.
    wf.set_phase_listener(after_copy([&] {
        primary_before = FileIdentity::of(dest(1) / "A001/C001.MOV");
        other_before = FileIdentity::of(dest(2) / "A001/C001.MOV");
        flip_byte_keep_time(dest(3) / "A001/C001.MOV", 4096);
    }));
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    // An index below evs.size() means the phase was found, so this checks that the retry pass took
    // place.
    EXPECT_LT(phase_index(evs, OffloadPhase::Verifying,
                          "Re-verifying 1 retried file(s) on secondary destination(s)..."),
              evs.size());
    // Without this flag the loop would also pass if no mismatch had been reported at all.
    bool mismatch_seen = false;
    for (const auto& v : only<Event::FileVerified>(evs))
        if (!v.verified) {
            EXPECT_EQ(v.dest_path, (dest(3) / "A001/C001.MOV").string());
            mismatch_seen = true;
        }
    EXPECT_TRUE(mismatch_seen);

    // The primary and the good secondary were neither reset nor rewritten.
    ASSERT_TRUE(primary_before && other_before);
    EXPECT_EQ(FileIdentity::of(dest(1) / "A001/C001.MOV"), *primary_before);
    EXPECT_EQ(FileIdentity::of(dest(2) / "A001/C001.MOV"), *other_before);
    // The retry is counted per copy: 0 on the drives left alone and 1 on the repaired one.
    EXPECT_EQ(task(id, "A001/C001.MOV", dest(1)).retry_count, 0);
    EXPECT_EQ(task(id, "A001/C001.MOV", dest(2)).retry_count, 0);
    const auto repaired = task(id, "A001/C001.MOV", dest(3));
    EXPECT_EQ(repaired.status, TaskStatus::Completed);
    EXPECT_EQ(repaired.retry_count, 1);
    EXPECT_EQ(read_file(dest(3) / "A001/C001.MOV"), read_file(src() / "A001/C001.MOV"));
    EXPECT_EQ(job_status(id), "completed");
}

// Lets the user's choice to overwrite meet a write error, and checks that the file already on the
// drive survives it.
TEST_F(Cascade, OverwriteKeepsTheOldSecondaryFileWhenTheCopyFails) {
    write_file(dest(2) / "A001/C002.MOV", "the old take");
    auto cfg = cascade_config();
    cfg.post_verify = false;
    // The choice is made for dest(2) only; dest(3) has no file of that name and needs none.
    cfg.conflict_resolutions[key("A001/C002.MOV", dest(2))] = ConflictAction::Overwrite;
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    // The closing slash keeps the prefix test below from matching a sibling folder whose name
    // merely begins the same way, as /m/d2 does for /m/d20.
    const std::string second = dest(2).string() + "/";
    // Unlike the callback of fail_writes, this one sees the temporary path. With no counter, each
    // write of this file to dest(2) fails, while dest(3) is left alone.
    faults_->write_fault = [&](const fs::path& temp, std::uint64_t) -> std::optional<int> {
        if (temp.string().rfind(second, 0) == 0 && temp.filename() == "C002.MOV.tmp") return EIO;
        return std::nullopt;
    };
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    EXPECT_TRUE(has_warning(evs, "Cascade failed for A001/C002.MOV: ")) << ::testing::PrintToString(warnings(evs));
    // The new bytes go to C002.MOV.tmp, so a failed write ends there and the old file is not
    // touched.
    EXPECT_EQ(read_file(dest(2) / "A001/C002.MOV"), "the old take");
    EXPECT_EQ(task(id, "A001/C002.MOV", dest(2)).status, TaskStatus::Failed);
    EXPECT_EQ(task(id, "A001/C002.MOV", dest(3)).status, TaskStatus::Completed);
    EXPECT_FALSE(any_tmp_below(dest(2)));
    EXPECT_EQ(job_status(id), "completed_with_errors");
}

// The primary already holds another clip under the same name, so the copy gets a new one. The
// first write under that name fails, and the retry must use it again rather than pick the next.
TEST_F(Cascade, KeepBothNameIsKeptThroughThePrimaryRetry) {
    write_file(dest(1) / "A001/C001.MOV", "an older clip");
    auto cfg = cascade_config();
    cfg.conflict_resolutions[key("A001/C001.MOV", dest(1))] = ConflictAction::KeepBoth;
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    std::atomic<int> faults{0};
    fail_writes([&](const fs::path& file) -> std::optional<int> {
        // The name is tested first, so writes of other files do not use up the single fault.
        if (file.filename() == "C001_copy.MOV" && faults.fetch_add(1) == 0) return EIO;
        return std::nullopt;
    });
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    const fs::path kept = dest(1) / "A001/C001_copy.MOV";
    EXPECT_EQ(read_file(kept), read_file(src() / "A001/C001.MOV"));
    EXPECT_EQ(read_file(dest(1) / "A001/C001.MOV"), "an older clip");
    // A retry that chose its name afresh could have ended up here.
    EXPECT_FALSE(fs::exists(dest(1) / "A001/C001_copy_2.MOV"));
    const auto primary = task(id, "A001/C001.MOV", dest(1));
    // The row is still found by the source file and the drive, but its dest_path is the name
    // actually used.
    EXPECT_EQ(primary.dest_path, kept.string());
    EXPECT_EQ(primary.status, TaskStatus::Completed);
    // The secondaries get the file under its own name, read from the kept copy.
    for (int k = 2; k <= 3; ++k) {
        EXPECT_EQ(read_file(dest(k) / "A001/C001.MOV"), read_file(src() / "A001/C001.MOV"));
        EXPECT_EQ(task(id, "A001/C001.MOV", dest(k)).status, TaskStatus::Completed);
    }
    EXPECT_EQ(only<Event::SourceReleased>(evs).size(), 1u);
    EXPECT_EQ(job_status(id), "completed");
    // The older clip the user kept beside the copy is no copy of this job:
    // the history does not list it, and its verification says so.
    const auto report = verify_history(dest(1));
    EXPECT_EQ(not_in_history(report), std::set<std::string>{"A001/C001.MOV"});
    // The unlisted clip is reported apart: it lowers no count of passed files and adds to none of
    // the failures.
    EXPECT_EQ(report.summary.passed, report.summary.total_files);
    EXPECT_EQ(report.summary.failed + report.summary.missing + report.summary.errors, 0u);
}

TEST_F(Cascade, SourceThatReadsDifferentlyOnRetryFailsTheFile) {
    auto cfg = cascade_config();
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    const fs::path clip = src() / "A001/C002.MOV";
    std::atomic<int> calls{0};
    // The first primary write of C002 fails; meanwhile the card's bytes
    // change without any visible change of size or time.
    fail_writes([&](const fs::path& file) -> std::optional<int> {
        if (file != dest(1) / "A001/C002.MOV") return std::nullopt;
        // Only the first call changes the card and fails the write. The retry can then write its
        // copy, and it is the differing digest that fails the file.
        if (calls.fetch_add(1) > 0) return std::nullopt;
        flip_byte_keep_time(clip, 100);
        return EIO;
    });
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    EXPECT_TRUE(
        has_warning(evs, "Source read unstable: A001/C002.MOV read differently when copied again (XXH64: expected "))
        << ::testing::PrintToString(warnings(evs));
    EXPECT_TRUE(only<Event::SourceReleased>(evs).empty());
    // The reference stays what the card first read.
    std::vector<hash_engine::HashResult> source_hashes;
    for (const auto& h : only<Event::SourceHashCompleted>(evs))
        if (h.rel_path == "A001/C002.MOV") source_hashes = h.hashes;
    // Had the retry replaced the reference, the changed bytes would have been taken for the right
    // ones.
    EXPECT_EQ(result->reference_hashes.at("A001/C002.MOV"), source_hashes);
    EXPECT_EQ(task(id, "A001/C002.MOV", dest(1)).status, TaskStatus::Failed);
    for (int k = 2; k <= 3; ++k) EXPECT_NE(task(id, "A001/C002.MOV", dest(k)).status, TaskStatus::Completed);
    EXPECT_EQ(job_status(id), "completed_with_errors");
    // The secondaries that were to be copied from the failed primary copy
    // fail with it: no drive holds the file, none is sealed as if it did.
    for (int k = 2; k <= 3; ++k) EXPECT_EQ(task(id, "A001/C002.MOV", dest(k)).status, TaskStatus::Failed) << k;
    for (int k = 1; k <= 3; ++k) EXPECT_FALSE(fs::exists(dest(k) / "ascmhl")) << k;
    EXPECT_TRUE(result->mhl_paths.empty());
}

// The direct mode's retry pass shares the rule: only the failed copy is
// written again, and a re-read that differs from the card's first read fails
// the file rather than proving the new copy against itself.
TEST_F(Cascade, DirectRetryKeepsGoodCopiesAndTheFirstRead) {
    auto cfg = base_config({dest(1), dest(2)});
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    std::optional<FileIdentity> good_before;
    // The damage to dest(2) forces a retry, and the change on the card, at another offset, makes
    // that retry read something other than the first time. The copy on dest(1) was made before
    // both.
    wf.set_phase_listener(after_copy([&] {
        good_before = FileIdentity::of(dest(1) / "A001/C001.MOV");
        flip_byte_keep_time(dest(2) / "A001/C001.MOV", 4096);
        flip_byte_keep_time(src() / "A001/C001.MOV", 8192);
    }));
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    EXPECT_TRUE(has_warning(evs, "Source read unstable: A001/C001.MOV read differently when copied again"))
        << ::testing::PrintToString(warnings(evs));
    ASSERT_TRUE(good_before);
    EXPECT_EQ(FileIdentity::of(dest(1) / "A001/C001.MOV"), *good_before);
    EXPECT_EQ(task(id, "A001/C001.MOV", dest(1)).status, TaskStatus::Completed);
    EXPECT_EQ(task(id, "A001/C001.MOV", dest(2)).status, TaskStatus::Failed);
    // The file counts as failed although dest(1) holds a good copy of it: one bad copy is enough.
    EXPECT_EQ(result->failed_files, 1u);
    EXPECT_EQ(job_status(id), "completed_with_errors");
}

// With a single destination there is nothing to cascade to, so the flag has no effect: the direct
// mode's message appears and no release is announced.
TEST_F(Cascade, OneDestinationCopiesDirectly) {
    auto cfg = base_config({dest(1)});
    cfg.cascade = true;
    auto& wf = make(cfg);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();
    EXPECT_LT(phase_index(evs, OffloadPhase::Copying, "Copying 4 files to 1 destination(s)..."), evs.size());
    EXPECT_TRUE(only<Event::SourceReleased>(evs).empty());
    EXPECT_EQ(job_status(cfg.job_id), "completed");
}

// Cancels a run in the middle of the cascade and compares each task row with the events sent up to
// then.
TEST_F(Cascade, ACutOffCascadeHasWrittenEveryRowItRecorded) {
    // The file cut off lies beyond the files under way at once, so the
    // cascade has recorded the files before it when its copy starts.
    const int count = static_cast<int>(detail::kFilesInFlight) + 40;
    // With N files in flight there are N + 40 files here and the cut falls on number N + 30, which
    // leaves nine after it. Padding to three digits keeps the names in numeric order when sorted.
    const std::string cut_off = fmt::format("R/F{:03}.bin", count - 10);
    for (int i = 0; i < count; ++i)
        write_file(src() / fmt::format("R/F{:03}.bin", i), random_bytes(1000 + i, 100 + static_cast<unsigned>(i)));
    auto cfg = cascade_config();
    cfg.post_verify = false;
    auto& wf = make(cfg);
    const std::string id = cfg.job_id;
    // The run is cancelled as the copy of that file is about to be written.
    fail_writes([&, file = dest(3) / cut_off](const fs::path& dest_file) -> std::optional<int> {
        if (dest_file == file) cancel_.cancel();
        return std::nullopt;
    });

    auto result = wf.execute();
    // Unlike a failed copy, a cancelled run does come back as an error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().top_message(), "Offload cancelled by user");
    const auto evs = events();
    const std::size_t cascading =
        phase_index(evs, OffloadPhase::Cascading,
                    fmt::format("Cascading {} files to 2 secondary destination(s)...", count + 4));
    ASSERT_LT(cascading, evs.size());
    std::set<std::string> started, cascaded;
    // Starts at the cascading phase because the primary pass sends the same kinds of event for the
    // same files.
    for (std::size_t i = cascading; i < evs.size(); ++i) {
        if (auto e = evs[i].get_if<Event::FileCopyStarted>()) started.insert(e->rel_path);
        if (auto e = evs[i].get_if<Event::FileCopyCompleted>()) cascaded.insert(e->rel_path);
    }
    // If nothing had been completed, the check of recorded rows below would prove nothing.
    EXPECT_FALSE(cascaded.empty());
    EXPECT_FALSE(cascaded.contains(cut_off));

    // Read while the run is still held, as another reader of the database
    // sees it: what the cascade recorded before it was cut off is there.
    std::set<std::string> rels;
    // Each file has a row for every drive; the set reduces them to one relative path.
    for (const auto& t : tasks(id)) rels.insert(fs::path(t.source_path).lexically_relative(src()).string());
    for (const std::string& rel : rels) {
        // The cascade starts after the primary pass, so the cut leaves the primary rows complete.
        EXPECT_EQ(task(id, rel, dest(1)).status, TaskStatus::Completed) << rel;
        for (int k = 2; k <= 3; ++k) {
            const auto t = task(id, rel, dest(k));
            // The events decide what a row must say: completed gives Completed with a digest,
            // started but not completed gives Copying, and neither gives Pending. A row that is
            // ahead of its events fails just as one that lags behind.
            if (cascaded.contains(rel)) {
                EXPECT_EQ(t.status, TaskStatus::Completed) << rel << " on " << k;
                EXPECT_TRUE(t.hash_xxh64) << rel << " on " << k;
            } else {
                EXPECT_EQ(t.status, started.contains(rel) ? TaskStatus::Copying : TaskStatus::Pending)
                    << rel << " on " << k;
            }
        }
    }
}

}  // namespace
}  // namespace korvel::workflow
