// rerun_offload, resume_offload and recover_job through the real dispatcher:
// real card folders, real destination folders, a real database file; and a
// job whose process was killed mid-copy, finished after a restart.

#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "camera/media_clips.hpp"
#include "commands/harness.hpp"
#include "commands/offload.hpp"
#include "shell/tray.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "support/child_process.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"
#include "workflow/offload_config.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The error_code overloads keep a folder that is missing or cannot be walked from throwing. Such a
// root answers false, and so does a walk that ends on an error before it meets a match.
// extension() takes only the last suffix, so "C1.MOV.tmp" counts and "C1.MOV" does not.
bool any_tmp_below(const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return false;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".tmp") return true;
    return false;
}

// h is declared first because both destinations are built from h.dir() when the fixture is
// constructed. The fixture only names the two folders and does not create them, and `raid/day01`
// lies two levels deep, so a run has to make the parent as well.
class Jobs : public ::testing::Test {
protected:
    CommandHarness h;
    fs::path dest_a = h.dir() / "shuttle-a";
    fs::path dest_b = h.dir() / "raid" / "day01";

    // The tray has to be there before a run ends, since a failed run is checked by its tray icon.
    // A fatal failure here keeps the test body from running at all.
    void SetUp() override { ASSERT_TRUE(tray::setup_tray(h.shell())); }

    // The map guard lives until the return, so the lookup happens under the lock. A lock that
    // could not be taken reads as "not running".
    bool running(const std::string& job) {
        auto map = h.state().workflows->lock();
        return map && (*map)->contains(job);
    }
    // Waits for the run to end and its threads to let go.
    void finish(const std::string& job) {
        // A fatal assertion leaves only this helper: after a timeout wait_idle is skipped and the
        // calling test goes on to its own checks. The map entry is awaited first, then the task
        // threads, so that files and rows have settled when the test reads them.
        ASSERT_TRUE(wait_until([&] { return !running(job); }, 120s)) << job;
        h.state().offload_tasks->wait_idle();
    }
    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
    // Filters by job because one harness may see several runs, and keeps the order in which the
    // shell recorded the events, so back() is how a run ended. The result is empty for a job that
    // sent nothing, so a caller needs at least one event before it uses back().
    std::vector<std::string> event_types(const std::string& job) {
        std::vector<std::string> out;
        for (const auto& e : h.shell().events())
            if (e.event == "offload-event" && e.payload["jobId"] == job)
                out.push_back(e.payload["event"]["type"].get<std::string>());
        return out;
    }

    // Starts an offload of the card to both destinations and answers the job's id at once; the run
    // goes on behind it, so tests call finish() next. A refused start records a failure and
    // answers "", because ASSERT macros cannot be used in a function that returns a value.
    std::string start(const Card& card, json::Json extra = json::Json::object()) {
        json::Json request = {{"name", "Day 1 A-cam"},
                              {"sourcePath", card.root.string()},
                              {"destPaths", {dest_a.string(), dest_b.string()}}};
        // Merges by top-level key: a key in `extra` replaces the default one whole, so passing
        // "destPaths" would drop both standard destinations instead of adding to them.
        request.update(extra);
        const Reply r = h.call("start_offload", {{"request", request}});
        EXPECT_TRUE(r.success()) << r.text;
        return r.success() ? r.data().get<std::string>() : "";
    }

    // Without a configuration the column holds SQL NULL, which a re-run reports as no saved
    // configuration. The values go into the statement as they stand, so none of them may contain a
    // single quote.
    void add_job_row(const std::string& id, const std::string& status, const fs::path& source,
                     std::optional<std::string> config = std::nullopt) {
        h.exec(
            fmt::format("INSERT INTO jobs (id, name, status, source_path, config_json) VALUES ('{}', 'Day 2', '{}', "
                        "'{}', {})",
                        id, status, source.string(), config ? "'" + *config + "'" : "NULL"));
    }
    // `hash` and `error` are pasted in as SQL expressions, unlike the other texts: pass NULL bare
    // and a value with its own quotes, as in "'disk full'". Only the row is made, no file. The
    // fixed size of 6 is the length of "clip 1", which some tests write as the clip's content.
    void add_task_row(const std::string& id, const std::string& job, const fs::path& source, const fs::path& dest,
                      const std::string& status, std::string hash = "NULL", int retries = 0,
                      std::string error = "NULL") {
        h.exec(
            fmt::format("INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status, hash_xxh64, "
                        "error_msg, retry_count) VALUES ('{}', '{}', '{}', '{}', 6, '{}', {}, {}, {})",
                        id, job, source.string(), dest.string(), status, hash, error, retries));
    }
    // `columns` is any SQL expression that yields one value. Several columns are joined with ||,
    // and one that may be NULL needs IFNULL around it, because in SQLite a single NULL operand
    // turns the whole joined text into NULL.
    std::string task(const std::string& id, const char* columns = "status") {
        return h.text_of(fmt::format("SELECT {} FROM copy_tasks WHERE id = '{}'", columns, id));
    }
};

// ---------------------------------------------------------------------------
// rerun_offload

TEST_F(Jobs, RerunRunsTheStoredConfigurationUnderANewJob) {
    const Card card(h.dir() / "card");
    // The decision is here to be stored with the first job: further down the test needs a
    // configuration that does hold conflict resolutions, to show that the re-run's copy of it
    // holds none.
    const json::Json decisions = {
        {{"relPath", "NOTES.txt"}, {"destPath", (dest_a / "NOTES.txt").string()}, {"action", "overwrite"}}};
    const std::string first =
        start(card, {{"hashAlgorithms", {"MD5"}}, {"sourceVerify", false}, {"conflictResolutions", decisions}});
    finish(first);
    ASSERT_EQ(status_of(first), "completed");
    const std::int64_t first_tasks =
        h.count_of(fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}'", first));

    // The settings change afterwards; the re-run keeps the job's own options.
    {
        // The guard ends with this block, so the test does not hold the settings while the re-run
        // is called. The hash list and source_verify set here differ from what the first job asked
        // for (MD5 and false), so a re-run that took its options from the settings would fail the
        // comparison below.
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        (*settings)->offload.buffer_size = 1 << 20;
        (*settings)->offload.hash_algorithms = {"XXH3"};
        (*settings)->offload.source_verify = true;
    }

    const Reply r = h.call("rerun_offload", {{"originalJobId", first}});
    ASSERT_TRUE(r.success()) << r.text;
    const std::string second = r.data().get<std::string>();
    EXPECT_EQ(second.size(), 36u);
    EXPECT_NE(second, first);
    finish(second);
    EXPECT_EQ(status_of(second), "completed");
    EXPECT_EQ(event_types(second).back(), "complete");

    // Reads a job's configuration back from its row. Text that does not parse is recorded as a
    // failure and answered as a default configuration, so the test goes on instead of
    // dereferencing an empty result.
    auto stored = [&](const std::string& job) {
        auto text = h.text_of(fmt::format("SELECT config_json FROM jobs WHERE id = '{}'", job));
        auto config = workflow::OffloadConfig::from_json_text(text);
        EXPECT_TRUE(config) << text;
        return config ? *config : workflow::OffloadConfig{};
    };
    // Starts from the first job's whole configuration and changes just the id, the name and the
    // conflict resolutions. Comparing whole objects means that any other option the re-run altered
    // fails the test, without a check for each field.
    workflow::OffloadConfig expected = stored(first);
    // Without this the clear() below could be a no-op, and the test would pass even if the first
    // job had never stored a decision.
    ASSERT_FALSE(expected.conflict_resolutions.empty());
    expected.job_id = second;
    expected.job_name = "Day 1 A-cam (Re-run)";
    expected.conflict_resolutions.clear();
    EXPECT_EQ(stored(second), expected);
    EXPECT_EQ(h.text_of(fmt::format("SELECT name FROM jobs WHERE id = '{}'", second)), "Day 1 A-cam (Re-run)");

    // The job re-run keeps its rows and its status.
    EXPECT_EQ(status_of(first), "completed");
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}'", first)), first_tasks);
    for (const auto& [rel, content] : card.files) EXPECT_EQ(read_file(dest_b / rel), content) << rel;

    // A re-run of the re-run appends the suffix again; a name given (even an
    // empty one) is taken as it is.
    struct Case {
        // A JSON value and not a string, so that a case can pass null. Null counts as no name
        // given and gets the suffix, while "" is a name like any other and stays empty.
        json::Json name;
        std::string expected;
    } cases[] = {{nullptr, "Day 1 A-cam (Re-run) (Re-run)"}, {"", ""}, {"Day 1 again", "Day 1 again"}};
    // Each case re-runs `second`, not the job of the case before it, so the null case gives "Day 1
    // A-cam (Re-run)" one more suffix and ends with exactly two.
    for (const Case& c : cases) {
        const Reply again = h.call("rerun_offload", {{"originalJobId", second}, {"overrideName", c.name}});
        ASSERT_TRUE(again.success()) << again.text;
        const std::string job = again.data().get<std::string>();
        // The next case writes to the same two destinations, and a folder that a running job is
        // writing refuses another job, so each run has to be over before the following call.
        finish(job);
        EXPECT_EQ(h.text_of(fmt::format("SELECT name FROM jobs WHERE id = '{}'", job)), c.expected);
    }
}

TEST_F(Jobs, RerunRefusals) {
    const fs::path card = h.dir() / "card";
    fs::create_directories(card);
    add_job_row("created", "pending", card);
    // Valid JSON of the wrong shape: job_id is a number where the configuration has text. The text
    // is therefore refused as a configuration, not for its syntax.
    add_job_row("garbled", "completed", card, "{\"job_id\": 7}");
    add_job_row("busy", "copying", card, "{}");
    // From here until end_job the job counts as running, although no copy is under way. That makes
    // the "still running" refusal independent of timing.
    h.run_job("busy");

    struct Case {
        const char* what;
        json::Json args;
        bool resolved;
        std::string text;  // the rejection or the failure's text (a prefix)
    } cases[] = {
        {"no such job", {{"originalJobId", "nope"}}, false, "Query returned no rows"},
        {"created without a run", {{"originalJobId", "created"}}, true, "No saved configuration for this job"},
        {"stored text is no configuration", {{"originalJobId", "garbled"}}, false, "Invalid config JSON: "},
        {"still running", {{"originalJobId", "busy"}}, true, "Job busy is still running"},
        {"no id", json::Json::object(), false, "invalid args `originalJobId` for command `rerun_offload`"},
        {"name of the wrong type",
         {{"originalJobId", "created"}, {"overrideName", 3}},
         false,
         "invalid args `overrideName` for command `rerun_offload`"},
    };
    // The wrong-type case names the job that has no configuration, yet expects the complaint about
    // `overrideName`: the arguments are checked before the stored job is judged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply r = h.call("rerun_offload", c.args);
        EXPECT_EQ(r.resolved, c.resolved) << r.text;
        // The two kinds of refusal are compared differently. A command that ran and failed has its
        // message in error(), matched in full. A rejected call has only its text, matched by its
        // beginning, because details of the parse may follow "Invalid config JSON: ".
        if (c.resolved) {
            EXPECT_FALSE(r.success());
            EXPECT_EQ(r.error(), c.text);
        } else {
            EXPECT_TRUE(r.text.starts_with(c.text)) << r.text;
        }
    }
    // Nothing was started or created.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 3);
    // The single entry is `busy`, put there by run_job above; a second one would mean that a
    // refused re-run had registered itself.
    EXPECT_EQ((*h.state().workflows->lock())->size(), 1u);
    h.end_job("busy");
}

TEST_F(Jobs, AFailedRerunEndsLikeAFailedStart) {
    workflow::OffloadConfig config;
    config.job_id = "gone-card";
    config.job_name = "Day 3";
    config.source_path = h.dir() / "card-that-was-ejected";
    config.dest_paths = {dest_a};
    config.hash_algorithms = workflow::default_hash_algorithms();
    add_job_row("gone-card", "completed", config.source_path, *config.to_json_text());

    // The call itself succeeds although the card folder was never created: it answers the new
    // job's id, and the failure reaches the page through the run's events. That is why the test
    // waits for the end before it looks for the error.
    const Reply r = h.call("rerun_offload", {{"originalJobId", "gone-card"}});
    ASSERT_TRUE(r.success()) << r.text;
    const std::string job = r.data().get<std::string>();
    finish(job);

    // The run failed in its scan, before it wrote a row of its own: the page
    // hears the error, the error log has it, the job list has no new job.
    ASSERT_FALSE(event_types(job).empty());
    EXPECT_EQ(event_types(job).back(), "error");
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}'", job)), 0);
    EXPECT_EQ(h.text_of(fmt::format("SELECT module FROM error_log WHERE job_id = '{}'", job)), "workflow::rerun");
    EXPECT_EQ(h.shell().tray_icon()->first, "korvel-tray-error");
}

// ---------------------------------------------------------------------------
// resume_offload and recover_job on stored jobs

TEST(DestinationRoot, FromTheTaskPaths) {
    // The expected root is what remains of the task's destination once the task's path below the
    // source is taken off its end. For source /media/u/CARD and task /media/u/CARD/A001/C001.mov
    // that path is A001/C001.mov, so /media/u/A/Day1/A001/C001.mov gives /media/u/A/Day1. nullopt
    // means the two paths do not fit together; an empty string is a root that was found, as for
    // /C001.mov directly under "/".
    struct Case {
        const char* source;
        const char* task_source;
        const char* task_dest;
        std::optional<std::string> root;
    } cases[] = {
        {"/media/u/CARD", "/media/u/CARD/A001/C001.mov", "/media/u/A/Day1/A001/C001.mov", "/media/u/A/Day1"},
        {"/media/u/CARD/", "/media/u/CARD/A001/C001.mov", "/media/u/B/Day1/A001/C001.mov", "/media/u/B/Day1"},
        {"/media/u/CARD", "/media/u/CARD/C001.mov", "/media/u/B/Day1//C001.mov", "/media/u/B/Day1"},
        {"/media/u/CARD", "/media/u/CARD/A001/clip.mov", "/media/u/A/Day1/A001/clip_copy.mov", std::nullopt},
        {"/media/u/CARD", "/media/u/OTHER/A001/C001.mov", "/media/u/A/Day1/A001/C001.mov", std::nullopt},
        {"/media/u/CARD", "/media/u/CARDS/C001.mov", "/media/u/A/C001.mov", std::nullopt},
        {"/media/u/CARD", "/media/u/CARD/C001.mov", "/media/u/A/xC001.mov", std::nullopt},
        {"/media/u/CARD", "/media/u/CARD/A001/C001.mov", "/media/u/a/day1/a001/c001.mov", std::nullopt},
        // Paths whose text alone does not tell: compared by their components.
        {"/media/u/CARD//", "/media/u/CARD/A001/C001.mov", "/media/u/A/A001/C001.mov", "/media/u/A"},
        {"/media//u/CARD", "/media/u/CARD/A001/C001.mov", "/media/u/A/A001/C001.mov", "/media/u/A"},
        {"/media/u/CARD", "/media/u//CARD/A001/C001.mov", "/media/u/A/A001/C001.mov", "/media/u/A"},
        {"/media/u/CARD", "/media/u/CARD/A001//C001.mov", "/media/u/A/A001/C001.mov", "/media/u/A"},
        {"/media/u/CARD", "/media/u/CARD/A001//C001.mov", "/media/u/A/A001//C001.mov", std::nullopt},
        {"/media/u/CARD", "/media/u/CARD//C001.mov", "/media/u/A/C001.mov", "/media/u/A"},
        {"/media/u/CARD", "/media/u/CARD/", "/media/u/A/", "/media/u/A"},
        {"/media/u/CARD", "/media/u/CARD", "/media/u/A", "/media/u/A"},
        {"/media/u/CARD", "/media/u/CARDX/C001.mov", "/media/u/A/C001.mov", std::nullopt},
        {"/", "/A001/C001.mov", "/media/u/A/A001/C001.mov", "/media/u/A"},
        {"/media/u/CARD", "/media/u/CARD/C001.mov", "/C001.mov", ""},
        {"media/u/CARD", "media/u/CARD/C001.mov", "/media/u/A/C001.mov", "/media/u/A"},
    };
    // The near misses matter as much as the matches. CARDS begins with CARD but is another folder,
    // xC001.mov ends with C001.mov but is another file, and a001 is not A001: matches are by whole
    // components and by case, since a wrong root would send a resumed job's copies to the wrong
    // place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task_dest);
        EXPECT_EQ(commands::destination_root_of(c.source, c.task_source, c.task_dest), c.root);
    }
}

// A resume checks the job's destinations before it repairs anything: one
// that cannot be written refuses the resume, and the job's rows, its
// temporary files and its status stay as they were (a refused resume that
// first set its failed copies back to "pending" made a failed job read as
// one with no failure). The repair itself is made by a recovery that passes.
TEST_F(Jobs, ResumeChecksTheDestinationsBeforeItRepairsTheTasks) {
    const fs::path card = h.dir() / "card";
    // Never created. The one pending task under it gives the job a second destination, and that
    // destination alone is what refuses the resume.
    const fs::path unplugged = h.dir() / "unplugged";
    fs::create_directories(card);
    add_job_row("j", "copying", card);
    const fs::path in_a = dest_a / "A001";
    add_task_row("copying", "j", card / "A001/C1.MOV", in_a / "C1.MOV", "copying");
    add_task_row("failed", "j", card / "A001/C2.MOV", in_a / "C2.MOV", "failed", "NULL", 2, "'disk full'");
    add_task_row("verifying-hashed", "j", card / "A001/C3.MOV", in_a / "C3.MOV", "verifying", "'00ff00ff00ff00ff'");
    add_task_row("verifying-bare", "j", card / "A001/C4.MOV", in_a / "C4.MOV", "verifying");
    add_task_row("completed", "j", card / "A001/C5.MOV", in_a / "C5.MOV", "completed", "'1111111111111111'");
    add_task_row("on-b", "j", card / "A001/C1.MOV", unplugged / "A001/C1.MOV", "pending");
    // C4 has no temporary file although its task is "verifying", so the repair also meets a task
    // that left nothing behind.
    for (const char* name : {"C1.MOV.tmp", "C2.MOV.tmp", "C3.MOV.tmp"}) write_file(in_a / name, "partial");
    write_file(in_a / "C5.MOV", "done");
    // Puts every task into one text, so that a single comparison covers the whole table.
    // updated_at is included so that a write which leaves the other columns equal but stamps the
    // row shows too. IFNULL is needed because a NULL error would make the row's text NULL, and
    // group_concat leaves NULLs out. The inner ORDER BY keeps the row order steady between the two
    // readings.
    const auto rows = [&] {
        return h.text_of(
            "SELECT group_concat(id || '|' || status || '|' || IFNULL(error_msg, 'null') || '|' || retry_count || '|' "
            "|| updated_at, ';') FROM (SELECT * FROM copy_tasks ORDER BY id)");
    };
    const std::string before = rows();
    const Reply progress_before = h.call("get_job_progress", {{"jobId", "j"}});

    const Reply r = h.call("resume_offload", {{"jobId", "j"}});
    ASSERT_TRUE(r.resolved) << r.text;
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error(), fmt::format("[E1006] Destination path not writable: {}", unplugged.string()));
    EXPECT_EQ(r.value["errorInfo"]["code"], "E1006");
    EXPECT_EQ(h.text_of("SELECT module || '|' || job_id FROM error_log"), "commands::resume_offload|j");

    // Nothing was repaired: every row, every temporary file and the job's
    // counters are as they were.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(task("failed", "status || '|' || IFNULL(error_msg, 'null') || '|' || retry_count"), "failed|disk full|2");
    for (const char* name : {"C1.MOV.tmp", "C2.MOV.tmp", "C3.MOV.tmp"}) EXPECT_EQ(read_file(in_a / name), "partial");
    // Compares the whole answer as text, so a counter that moved from failed to pending shows here
    // even if the job's status did not change.
    EXPECT_EQ(h.call("get_job_progress", {{"jobId", "j"}}).text, progress_before.text);
    EXPECT_EQ(status_of("j"), "copying");
    EXPECT_FALSE(running("j"));

    // The recovery repairs what a resume would, through the folders that
    // are there.
    const Reply recovered = h.call("recover_job", {{"jobId", "j"}});
    ASSERT_TRUE(recovered.success()) << recovered.text;
    EXPECT_EQ(task("copying", "status || '|' || IFNULL(error_msg, 'null')"), "pending|null");
    // The old error goes, but the retry count stays at 2: a reset makes the task pending again
    // without forgetting how often it was tried.
    EXPECT_EQ(task("failed", "status || '|' || IFNULL(error_msg, 'null') || '|' || retry_count"), "pending|null|2");
    EXPECT_EQ(task("completed"), "completed");
    EXPECT_FALSE(any_tmp_below(dest_a));
    EXPECT_EQ(read_file(in_a / "C5.MOV"), "done");
    EXPECT_EQ(status_of("j"), "copying");
}

// A job cut off while its card was being recorded (the quit during its scan)
// lists only part of its card. Its resume records the card anew under the
// same job and finishes it: every file copied, each task written once.
TEST_F(Jobs, AJobCutOffWhileItsCardWasRecordedIsRecordedAnewByItsResume) {
    const Card card(h.dir() / "card");
    workflow::OffloadConfig config;
    config.job_id = "cut";
    config.job_name = "Day 3";
    config.source_path = card.root;
    config.dest_paths = {dest_a, dest_b};
    config.hash_algorithms = workflow::default_hash_algorithms();
    config.buffer_size = 1 << 20;
    config.generate_mhl = true;
    {
        // The guard must be gone before the resume is called, as the command works on the same
        // database; the block ends it.
        auto guard = h.state().db->lock();
        ASSERT_TRUE(guard);
        const job_store::NewJob job{"cut", "Day 3", card.root.string(), config.to_json_text().value(), {}, {}};
        ASSERT_TRUE(job_store::create_job_row(**guard, job));
        // Records a single task, the first file for dest_a alone, where the finished job has one
        // task for each file and destination. `rel` and `content` are references into card.files,
        // which outlives them.
        const auto& [rel, content] = *card.files.begin();
        const job_store::NewTask first{"t1", (card.root / rel).string(), (dest_a / rel).string(), content.size(), {}};
        ASSERT_TRUE(job_store::add_job_tasks(**guard, "cut", std::span(&first, 1), false));
    }

    const Reply r = h.call("resume_offload", {{"jobId", "cut"}});
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_EQ(r.data(), "cut");
    finish("cut");
    EXPECT_EQ(status_of("cut"), "completed");
    EXPECT_EQ(event_types("cut").back(), "complete");
    // One task per file and destination, so a card of three files would give six. A resume that
    // added a full listing to the old one would give seven.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE job_id = 'cut'"),
              static_cast<std::int64_t>(2 * card.files.size()));
    // The old task is replaced, not kept: its file is listed again under a new id.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE id = 't1'"), 0);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status <> 'completed'"), 0);
    EXPECT_EQ(h.count_of("SELECT tasks_recorded FROM jobs WHERE id = 'cut'"), 1);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 1);
    for (const fs::path& dest : {dest_a, dest_b})
        for (const auto& [rel, content] : card.files) EXPECT_EQ(read_file(dest / rel), content) << dest / rel;
}

// Builds a new harness for each case instead of using the fixture, because the checks count every
// row of the error log and a row left by an earlier case would spoil them.
TEST(ResumeOffload, Refusals) {
    struct Case {
        const char* what;
        // An empty status means that no job row is inserted at all, which is the "no such job"
        // case.
        std::string job_status;
        std::vector<std::pair<std::string, std::string>> tasks;  // status, rel path ("../x": outside the card)
        bool card_exists;
        bool running;
        std::string error;  // "{card}" stands for the card's path
        // Whether the refusal leaves a row in the error log. In this table the refusals with a
        // code in brackets do, and the plain "already running" answer does not.
        bool logged;
    } cases[] = {
        {"no such job", "", {}, true, false, "[E1205] Database record not found: Job j", true},
        {"running", "copying", {{"copying", "C1.MOV"}}, true, true, "Job j is already running", false},
        {"completed",
         "completed",
         {{"completed", "C1.MOV"}},
         true,
         false,
         "[E1205] Database record not found: No pending tasks for job j",
         true},
        {"failed job with nothing left",
         "failed",
         {{"skipped", "C1.MOV"}},
         true,
         false,
         "[E1205] Database record not found: No pending tasks for job j",
         true},
        {"tasks outside the card",
         "copying",
         {{"pending", "../elsewhere/C1.MOV"}},
         true,
         false,
         "[E1006] Destination path not writable: Could not determine destination paths",
         true},
        {"card gone", "copying", {{"pending", "C1.MOV"}}, false, false, "[E1005] Source path not found: {card}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandHarness h;
        const fs::path card = h.dir() / "card";
        const fs::path dest = h.dir() / "dest";
        fs::create_directories(dest);
        if (c.card_exists) fs::create_directories(card);
        if (!c.job_status.empty())
            h.exec(fmt::format("INSERT INTO jobs (id, name, status, source_path) VALUES ('j', 'Day 2', '{}', '{}')",
                               c.job_status, card.string()));
        int n = 0;
        // lexically_normal folds the "..": card/../elsewhere/C1.MOV becomes a path beside the
        // card. The task's source then does not lie below the job's source, so no destination root
        // can be derived from it.
        for (const auto& [status, rel] : c.tasks)
            h.exec(
                fmt::format("INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status) "
                            "VALUES ('t{}', 'j', '{}', '{}', 6, '{}')",
                            ++n, (card / rel).lexically_normal().string(), (dest / rel).lexically_normal().string(),
                            status));
        if (c.running) h.run_job("j");

        const Reply r = h.call("resume_offload", {{"jobId", "j"}});
        ASSERT_TRUE(r.resolved) << r.text;
        EXPECT_FALSE(r.success());
        std::string expected = c.error;
        // The card's path is known only once the harness has made its folder, so the table holds a
        // placeholder. 6 is the length of "{card}".
        if (auto at = expected.find("{card}"); at != std::string::npos) expected.replace(at, 6, card.string());
        EXPECT_EQ(r.error(), expected);
        EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log WHERE job_id = 'j' AND module = "
                             "'commands::resume_offload'"),
                  c.logged ? 1 : 0);
        // The count above is limited to this job and module; this one has no condition, so a
        // second entry under another module or without a job would show.
        EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), c.logged ? 1 : 0);
        if (c.running) {
            EXPECT_EQ(h.text_of("SELECT status FROM copy_tasks WHERE id = 't1'"), "copying");
            h.end_job("j");
        }
        EXPECT_FALSE(h.call("resume_offload", json::Json::object()).resolved);
    }
}

// Folders stored with a job (a job made without a run, an older version's
// configuration, a drive unplugged since) pass the checks of a fresh start
// before a re-run or a resume writes anything; a refused resume leaves the
// job's status as it was.
TEST_F(Jobs, RerunAndResumeCheckTheFoldersTheyDerive) {
    const fs::path card = h.dir() / "card";
    write_file(card / "C1.MOV", "clip 1");
    const fs::path media = h.dir() / "media";
    // Makes `media` the place where drives are mounted, so that the folder right below it stands
    // for a drive: a destination in media/SHUTTLE/Day1 is reported against the drive
    // media/SHUTTLE.
    volume::testing::set_mount_roots(std::vector<fs::path>{media});
    // The mount roots are set for the whole process, not for this harness. Resetting them in a
    // destructor also covers the early returns of the ASSERT macros in the loop below, so later
    // tests do not inherit the made-up roots.
    struct RootsReset {
        ~RootsReset() { volume::testing::set_mount_roots(std::nullopt); }
    } roots_reset;
    // The folder the desktop leaves behind (or the user made) once the drive
    // is gone: no file system is mounted there.
    const fs::path unplugged = media / "SHUTTLE" / "Day1";
    fs::create_directories(unplugged);

    const auto q = [](const fs::path& p) { return text::quoted(p.string()); };
    struct Case {
        const char* what;
        fs::path dest;
        std::string error;
    } cases[] = {
        {"inside the card", card / "copies",
         fmt::format("Destination {} lies inside the source folder {}", q(card / "copies"), q(card))},
        {"the card's parent", h.dir().path(),
         fmt::format("Destination {} holds the source folder {}", q(h.dir().path()), q(card))},
        {"an unplugged drive", unplugged,
         fmt::format("Drive {} is not mounted: {} cannot be written", q(media / "SHUTTLE"), q(unplugged))},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = fmt::format("j{}", ++n);
        workflow::OffloadConfig config;
        config.job_id = job;
        config.job_name = "Day 2";
        config.source_path = card;
        config.dest_paths = {c.dest};
        config.hash_algorithms = {hash_engine::HashAlgorithm::XXH64};
        // The bad folder is stored twice on purpose. The re-run takes it from the configuration,
        // while a resume can find it from the task's path alone, as the jobs above without a
        // configuration show. Both must end in the same message.
        add_job_row(job, "terminated", card, config.to_json_text().value());
        add_task_row(job + "-t", job, card / "C1.MOV", c.dest / "C1.MOV", "pending");

        const Reply rerun = h.call("rerun_offload", {{"originalJobId", job}});
        ASSERT_TRUE(rerun.resolved) << rerun.text;
        EXPECT_EQ(rerun.error(), c.error);
        const Reply resume = h.call("resume_offload", {{"jobId", job}});
        ASSERT_TRUE(resume.resolved) << resume.text;
        EXPECT_EQ(resume.error(), c.error);

        EXPECT_EQ(status_of(job), "terminated");
        EXPECT_FALSE(running(job));
        EXPECT_FALSE(fs::exists(c.dest / "C1.MOV"));
    }
    // One row for each case, all made by the test: a refused re-run leaves no new job behind.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 3);
    EXPECT_FALSE(fs::exists(card / "copies"));
    EXPECT_EQ(read_file(card / "C1.MOV"), "clip 1");
}

TEST_F(Jobs, AResumeRefusedForARunningJobsFoldersKeepsItsStatus) {
    const Card card(h.dir() / "card");
    // Set up before the start, so that the run is caught in its copying and is still registered as
    // running when the second job asks for the same folder. Without it a small card could be
    // finished before the resume is called.
    CopyGate gate(h.state());
    const std::string busy = start(card);
    ASSERT_TRUE(gate.wait_reached());

    // A cut-off job whose copies go where the running job is writing.
    const fs::path other = h.dir() / "card2";
    write_file(other / "C1.MOV", "clip 1");
    add_job_row("j", "paused", other);
    // The task's path below its own card is C1.MOV, so its root is dest_a, which the held job is
    // writing. The two jobs have different cards and share only this destination.
    add_task_row("t", "j", other / "C1.MOV", dest_a / "C1.MOV", "copying");

    const Reply r = h.call("resume_offload", {{"jobId", "j"}});
    ASSERT_TRUE(r.resolved) << r.text;
    EXPECT_EQ(r.error(), fmt::format("Destination {} is already being written by running job {}",
                                     text::quoted(dest_a.string()), busy));
    EXPECT_EQ(status_of("j"), "paused");
    EXPECT_FALSE(running("j"));

    // The held job cannot end before the gate opens, so calling finish() first would only run into
    // its timeout.
    gate.release();
    finish(busy);
    EXPECT_EQ(status_of(busy), "completed");
}

TEST_F(Jobs, RecoverJobResetsEveryInterruptedTaskAndStartsNothing) {
    const fs::path card = h.dir() / "card";
    fs::create_directories(card);
    add_job_row("j", "paused", card);
    add_task_row("copying", "j", card / "C1.MOV", dest_a / "C1.MOV", "copying");
    add_task_row("verifying-hashed", "j", card / "C2.MOV", dest_a / "C2.MOV", "verifying", "'00ff00ff00ff00ff'");
    add_task_row("failed", "j", card / "C3.MOV", dest_a / "C3.MOV", "failed", "NULL", 1, "'read error'");
    add_task_row("completed", "j", card / "C4.MOV", dest_a / "C4.MOV", "completed", "'1111111111111111'");
    write_file(dest_a / "C1.MOV.tmp", "partial");
    write_file(dest_a / "C2.MOV.tmp", "partial");

    // Not while it runs: its copies are writing those temporary files.
    h.run_job("j");
    Reply r = h.call("recover_job", {{"jobId", "j"}});
    EXPECT_EQ(r.error(), "Job j is already running");
    EXPECT_EQ(task("copying"), "copying");
    EXPECT_TRUE(fs::exists(dest_a / "C1.MOV.tmp"));
    h.end_job("j");

    r = h.call("recover_job", {{"jobId", "j"}});
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_EQ(r.data()["id"], "j");
    EXPECT_EQ(r.data()["status"], "paused");  // the job row is left as it was
    EXPECT_EQ(r.data()["totalTasks"], 4);
    EXPECT_EQ(r.data()["completedTasks"], 1);
    // The stored hash does not spare `verifying-hashed`: the recovery sets it back to pending like
    // the others and it has to be copied again. Only the completed task is left alone.
    for (const char* id : {"copying", "verifying-hashed", "failed"})
        EXPECT_EQ(task(id, "status || '|' || IFNULL(error_msg, 'null')"), "pending|null") << id;
    EXPECT_EQ(h.count_of("SELECT retry_count FROM copy_tasks WHERE id = 'failed'"), 1);
    EXPECT_EQ(task("completed"), "completed");
    EXPECT_FALSE(any_tmp_below(dest_a));
    EXPECT_FALSE(running("j"));
    // An empty event list shows that the recovery only repaired rows and files; a run would have
    // reported itself to the page.
    EXPECT_TRUE(h.shell().events().empty());

    // An id that no job has: nothing to repair, and the job summary's answer.
    r = h.call("recover_job", {{"jobId", "nope"}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "Query returned no rows");
}

// ---------------------------------------------------------------------------
// resume_offload on real runs

TEST_F(Jobs, ATerminatedJobWithEveryCopyDoneIsReadBackWithoutCopying) {
    const Card card(h.dir() / "card");
    const std::string job = start(card);
    finish(job);
    ASSERT_EQ(status_of(job), "completed");
    // Puts the job by hand into a state with every task completed but the job itself not. The same
    // tasks under a completed job are refused with "No pending tasks", as the end of this test
    // shows, so here it is the job's status that lets the resume go ahead.
    h.exec(fmt::format("UPDATE jobs SET status = 'terminated' WHERE id = '{}'", job));
    // Write times are taken before the resume and compared after it. Comparing contents would not
    // tell a copy that was left alone from one written again with the same bytes.
    std::map<fs::path, fs::file_time_type> written;
    for (const fs::path& dest : {dest_a, dest_b})
        for (const auto& [rel, content] : card.files) written[dest / rel] = fs::last_write_time(dest / rel);

    // Verification mode does not need the card.
    fs::rename(card.root, h.dir() / "card-ejected");
    const Reply r = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_EQ(r.data(), job);
    finish(job);

    EXPECT_EQ(status_of(job), "completed");
    EXPECT_EQ(event_types(job).back(), "complete");
    for (const auto& [path, time] : written) EXPECT_EQ(fs::last_write_time(path), time) << path;
    EXPECT_EQ(h.count_of(
                  fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status <> 'completed'", job)),
              0);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 0);

    // Finished and proven: nothing more to resume.
    EXPECT_EQ(h.call("resume_offload", {{"jobId", job}}).error(),
              fmt::format("[E1205] Database record not found: No pending tasks for job {}", job));
}

TEST(Interruption, AKilledOffloadIsRecoveredAndResumedAfterARestart) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path card = dir / "card";
    const std::vector<fs::path> dests = {dir / "shuttle-a", dir / "raid" / "day01"};
    // The clips are large so that the copying lasts long enough to be cut off in the middle. Four
    // files for two destinations give the eight tasks counted at the end.
    const std::map<std::string, std::string> files = {{"A001/C001.MOV", noise(2 << 20, 1)},
                                                      {"A001/C002.MOV", noise(10 << 20, 2)},
                                                      {"A001/C003.MOV", noise(10 << 20, 3)},
                                                      {"NOTES.txt", "roll 1"}};
    for (const auto& [rel, content] : files) write_file(card / rel, content);
    fs::create_directories(data);

    // The test opens the same database file that the child process writes to, and follows the
    // child's progress through it.
    auto conn = db::init_database((data / "korvel.db").string());
    ASSERT_TRUE(conn) << conn.error().chain();
    // Two rows are expected because C002 has one task for each destination, and both must be under
    // way. A query that fails reads as "not yet", so the polling goes on.
    auto c002_copying = [&] {
        auto n = conn->query_value<std::int64_t>(
            "SELECT COUNT(*) FROM copy_tasks WHERE source_path = ?1 AND status = 'copying'",
            (card / "A001/C002.MOV").string());
        return n && *n == 2;
    };
    run_child_until_mid_copy({KORVEL_COMMANDS_CHILD, data.string(), card.string(), dests[0].string(),
                              dests[1].string()},
                             c002_copying);
    const std::string job = *conn->query_value<std::string>("SELECT id FROM jobs");
    // Asked again once the child is gone: the rows must still say "copying", or the recovery below
    // would have nothing of this kind to repair.
    ASSERT_TRUE(c002_copying());
    ASSERT_TRUE(any_tmp_below(dests[0]) || any_tmp_below(dests[1]));

    // The program starts again on the same data folder.
    CommandHarness h(data);
    ASSERT_TRUE(tray::setup_tray(h.shell()));
    Reply r = h.call("recover_job", {{"jobId", job}});
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_EQ(r.data()["id"], job);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status IN ('copying', 'verifying', 'failed')"), 0);
    // The cut-off copies' temporary files are gone. (A copy that had opened
    // its file before it was recorded as under way may leave one beside a
    // task still "pending"; its next copy writes that file afresh.)
    for (const fs::path& dest : dests) EXPECT_FALSE(fs::exists(dest / "A001/C002.MOV.tmp")) << dest;

    r = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(r.success()) << r.text;
    // Only after the job has left the map are the threads waited for, in the same order as in the
    // fixture's finish(), which this test cannot use because it needs a harness on an existing
    // data folder.
    ASSERT_TRUE(wait_until([&] { return !(*h.state().workflows->lock())->contains(job); }, 120s));
    h.state().offload_tasks->wait_idle();

    EXPECT_EQ(h.text_of("SELECT status FROM jobs"), "completed");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status <> 'completed'"), 0);
    // Still eight: the resume finished the rows the killed process had recorded and did not list
    // the card a second time.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks"), 8);
    for (const fs::path& dest : dests) {
        for (const auto& [rel, content] : files) EXPECT_EQ(read_file(dest / rel), content) << dest / rel;
        EXPECT_FALSE(any_tmp_below(dest)) << dest;
        EXPECT_TRUE(fs::is_directory(dest / "ascmhl")) << dest;
    }
    // Keeps overwriting, so it ends as the last event's type. No filter by job is needed, since
    // this harness has run just one.
    std::string last;
    for (const auto& e : h.shell().events())
        if (e.event == "offload-event") last = e.payload["event"]["type"].get<std::string>();
    EXPECT_EQ(last, "complete");
}

// The UTC day of now: the rushes log's shoot date of a job made by a test.
std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // gmtime_r counts years from 1900 and months from 0, so tm_year 125, tm_mon 0 and tm_mday 9
    // give "2025-01-09".
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The job's entry of today's rushes log.
json::Json rushes_entry(CommandHarness& h, const std::string& job) {
    const Reply log = h.call("get_rushes_log", {{"date", today_utc()}});
    EXPECT_TRUE(log.success()) << log.text;
    if (log.success())
        for (const json::Json& e : log.data().at("entries"))
            if (e.at("jobId") == job) return e;
    // Reached when the log could not be read or has no entry for the job. The failure is recorded
    // without ending the test, and the caller gets an empty object.
    ADD_FAILURE() << "no rushes log entry of " << job;
    return json::Json::object();
}

// A card, two destinations and a data folder, for a run in the helper.
struct KilledRun {
    // Must stay the first member: the paths below are built from it in the order of declaration.
    // Only the temporary folder itself exists at first; each test writes the card and creates
    // `data` before it starts the child.
    TempDir dir;
    fs::path data = dir / "data";
    fs::path card = dir / "card";
    std::vector<fs::path> dests = {dir / "shuttle-a", dir / "raid" / "day01"};

    // The option comes right after the program and before the paths, and it picks where the child
    // is stopped. There are exactly two destinations, in the same order as in `dests`, so dests[0]
    // is the child's first drive too.
    std::vector<std::string> child_args(const std::string& option) const {
        return {KORVEL_COMMANDS_CHILD, option, data.string(), card.string(), dests[0].string(), dests[1].string()};
    }
};

// Does what the fixture's finish() does, for tests that bring their own harness, with a longer
// limit. After a timeout it returns to the test without waiting for the threads.
void wait_for_end(CommandHarness& h, const std::string& job) {
    ASSERT_TRUE(wait_until([&] { return !(*h.state().workflows->lock())->contains(job); }, 240s));
    h.state().offload_tasks->wait_idle();
}

// Killed while it read its copies back, a job is not "Verified" in the
// rushes log, nor sealed; its resume reads the copies back, seals both
// drives, and only then is it verified and sealed.
TEST(Interruption, AJobKilledWhileVerifyingIsVerifiedOnlyOnceItsResumeHasVerifiedAndSealed) {
    KilledRun run;
    const std::map<std::string, std::string> files = {{"A001/C001.MOV", noise(2 << 20, 1)},
                                                      {"A001/C002.MOV", noise(6 << 20, 2)},
                                                      {"NOTES.txt", "roll 1"}};
    for (const auto& [rel, content] : files) write_file(run.card / rel, content);
    fs::create_directories(run.data);
    auto conn = db::init_database((run.data / "korvel.db").string());
    ASSERT_TRUE(conn) << conn.error().chain();
    // Watches the job's own status instead of a task's, because the phase wanted here begins once
    // the copies are done. An error or a missing row reads as "not yet".
    auto verifying = [&] {
        auto status = conn->query_value<std::string>("SELECT status FROM jobs");
        return status && *status == "verifying";
    };
    run_child_until_mid_copy(run.child_args("--verifying"), verifying, "verifying");
    const std::string job = *conn->query_value<std::string>("SELECT id FROM jobs");

    CommandHarness h(run.data);
    ASSERT_TRUE(tray::setup_tray(h.shell()));
    // The killed process left this status and the new harness has not touched it. Unlike the first
    // interruption test, this one makes no recover_job call: the resume has to cope with the state
    // as it was left.
    EXPECT_EQ(h.text_of("SELECT status FROM jobs"), "verifying");
    json::Json entry = rushes_entry(h, job);
    EXPECT_NE(entry.at("backupStatus"), "Verified") << entry.dump();
    EXPECT_EQ(entry.at("mhlVerified"), false);
    for (const fs::path& dest : run.dests) EXPECT_FALSE(fs::exists(dest / "ascmhl")) << dest;

    const Reply r = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(r.success()) << r.text;
    wait_for_end(h, job);
    EXPECT_EQ(h.text_of("SELECT status FROM jobs"), "completed");
    for (const fs::path& dest : run.dests) {
        // Two different successes are checked: the command's own says that the folder could be
        // examined, and the one in the summary is the verdict on its files.
        const Reply verdict = h.call("verify_mhl_path", {{"path", dest.string()}});
        ASSERT_TRUE(verdict.success()) << verdict.text;
        EXPECT_EQ(verdict.data().at("summary").at("success"), true) << verdict.text;
    }
    // One seal for each of the two destinations.
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM job_seals WHERE job_id = '{}'", job)), 2);
    // The earlier entry is a copy from before the resume, so the log has to be asked again.
    entry = rushes_entry(h, job);
    EXPECT_EQ(entry.at("backupStatus"), "Verified");
    EXPECT_EQ(entry.at("mhlVerified"), true);
}

// Killed after its last copy was recorded and before it turned to its
// verification, a job holds every copy "completed" and none read back: its
// resume reads every one of them back before the job completes.
TEST(Interruption, AJobKilledBetweenItsCopiesAndTheirVerificationReadsEveryCopyBackOnItsResume) {
    KilledRun run;
    const std::map<std::string, std::string> files = {{"A001/C001.MOV", noise(2 << 20, 1)},
                                                      {"A001/C002.MOV", noise(3 << 20, 2)},
                                                      {"NOTES.txt", "roll 1"}};
    for (const auto& [rel, content] : files) write_file(run.card / rel, content);
    fs::create_directories(run.data);
    // The condition is true from the start, so it is not what picks the moment; the child's
    // --copied option does. The assertions that follow confirm the state it stopped in: the job
    // still "copying", with no task left to copy.
    run_child_until_mid_copy(
        run.child_args("--copied"), [] { return true; }, "copied");

    CommandHarness h(run.data);
    ASSERT_TRUE(tray::setup_tray(h.shell()));
    const std::string job = h.text_of("SELECT id FROM jobs");
    ASSERT_EQ(h.text_of("SELECT status FROM jobs"), "copying");
    // No task is pending, so the task rows alone would suggest that nothing is left to do. The
    // job's unfinished status is the sign that the copies were never read back.
    ASSERT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status <> 'completed'"), 0);
    EXPECT_NE(rushes_entry(h, job).at("backupStatus"), "Verified");

    const Reply r = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(r.success()) << r.text;
    wait_for_end(h, job);
    EXPECT_EQ(h.text_of("SELECT status FROM jobs"), "completed");
    // Collects the destination of each copy reported as verified with a true result, so a failed
    // read-back does not count. A set makes repeated events for one file harmless. The lookup
    // below goes through path_text so that the paths are compared as text.
    std::set<std::string> read_back;
    for (const auto& e : h.shell().events())
        if (e.event == "offload-event" && e.payload["event"]["type"] == "fileVerified" &&
            e.payload["event"]["verified"] == true)
            read_back.insert(e.payload["event"]["destPath"].get<std::string>());
    // Checks each file on each drive, six pairs in all. The contents are compared as well, because
    // an event only tells what the run reported.
    for (const fs::path& dest : run.dests)
        for (const auto& [rel, content] : files) {
            EXPECT_TRUE(read_back.contains(text::path_text(dest / rel))) << dest / rel;
            EXPECT_EQ(read_file(dest / rel), content) << dest / rel;
        }
    EXPECT_EQ(rushes_entry(h, job).at("backupStatus"), "Verified");
}

// Quit (killed) just before its first proxy, a job whose copies are all
// verified makes its proxies on its resume, and the first drive's seal
// lists them.
TEST(Interruption, AJobStoppedBeforeItsProxiesMakesThemOnItsResume) {
    KilledRun run;
    // Real clips instead of noise, because this run has to make proxies from them. The text file
    // written next to them must not produce one, which is why two proxies are expected from three
    // files.
    for (int i = 1; i <= 2; ++i)
        camera::test_clips::make_drop_frame_clip(run.card / "A001" / fmt::format("A001C00{}.MOV", i));
    write_file(run.card / "NOTES.txt", "roll 1");
    fs::create_directories(run.data);
    run_child_until_mid_copy(
        run.child_args("--proxies"), [] { return true; }, "proxies");

    CommandHarness h(run.data);
    ASSERT_TRUE(tray::setup_tray(h.shell()));
    const std::string job = h.text_of("SELECT id FROM jobs");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status <> 'completed'"), 0);
    // Proxies go to the first drive only and keep the clip's folder: A001/A001C001.MOV becomes
    // Proxies/A001/A001C001_proxy.mp4 there.
    const fs::path proxies = run.dests[0] / "Proxies" / "A001";
    EXPECT_FALSE(fs::exists(proxies / "A001C001_proxy.mp4"));

    const Reply r = h.call("resume_offload", {{"jobId", job}});
    ASSERT_TRUE(r.success()) << r.text;
    wait_for_end(h, job);
    EXPECT_EQ(h.text_of("SELECT status FROM jobs"), "completed");
    // Counts completed transcodes during the resume, so a proxy made twice would show as three or
    // more, which looking for the files alone would miss.
    std::size_t made = 0;
    for (const auto& e : h.shell().events())
        if (e.event == "offload-event" && e.payload["event"]["type"] == "proxyTranscodeCompleted") ++made;
    EXPECT_EQ(made, 2u);
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(fs::is_regular_file(proxies / fmt::format("A001C00{}_proxy.mp4", i)));
    EXPECT_EQ(rushes_entry(h, job).at("proxyStatus"), "Generated");
    // Only the first drive is examined, as it is the one that holds the proxies. This comes after
    // the run's end, when its seal has been written.
    const Reply verdict = h.call("verify_mhl_path", {{"path", run.dests[0].string()}});
    ASSERT_TRUE(verdict.success()) << verdict.text;
    EXPECT_EQ(verdict.data().at("summary").at("success"), true) << verdict.text;
}

}  // namespace
}  // namespace korvel::test
