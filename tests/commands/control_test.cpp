// Pause, continue, terminate and delete, acting on entries of the map of
// running offloads the way a start registers them.
#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "support/fs_hook.hpp"

namespace korvel::test {
namespace {

class Control : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so every test starts with its own
    // harness.
    CommandHarness h;

    // Reads the stored status, not the run's tokens, so a test can check the flag and the row
    // separately.
    std::string status_of(std::string_view job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
};

// The job has a row but was never registered with run_job. The commands look for a running entry,
// so a row alone gives the plain failure, with errorInfo left null.
TEST_F(Control, NotRunningIsAPlainFailureAndWritesNothing) {
    h.add_job("j", "completed");
    for (const char* name : {"pause_offload", "resume_paused_offload", "terminate_offload"}) {
        SCOPED_TRACE(name);
        const Reply r = h.call(name, {{"jobId", "j"}});
        EXPECT_EQ(r.text, R"({"success":false,"data":null,"error":"No active workflow for job j","errorInfo":null})");
    }
    EXPECT_EQ(status_of("j"), "completed");
}

TEST_F(Control, PauseAndResumeChangeTheFlagThenTheStatus) {
    h.add_job("j", "copying");
    // The handle's tokens share their state with the registered run, so a flag changed by a
    // command can be read here.
    auto handle = h.run_job("j");

    // The second round pauses a job that is already paused: it must succeed again, answer true and
    // leave flag and status as they were.
    for (int i = 0; i < 2; ++i) {
        const Reply r = h.call("pause_offload", {{"jobId", "j"}});
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.data(), true);
        EXPECT_TRUE(handle.pause_token.is_paused());
        EXPECT_EQ(status_of("j"), "paused");
    }
    EXPECT_TRUE(h.call("resume_paused_offload", {{"jobId", "j"}}).success());
    EXPECT_FALSE(handle.pause_token.is_paused());
    EXPECT_EQ(status_of("j"), "copying");

    // Continuing a run that was never paused still writes "copying".
    h.exec("UPDATE jobs SET status = 'verifying'");
    EXPECT_TRUE(h.call("resume_paused_offload", {{"jobId", "j"}}).success());
    EXPECT_EQ(status_of("j"), "copying");
    EXPECT_FALSE(handle.cancel_token.is_cancelled());
}

// A run that has just ended is in the map until its runner takes it out: a
// click in that moment changes the flags, not the status it ended with.
TEST_F(Control, AJobThatHasJustEndedKeepsItsStatus) {
    for (const char* status : {"completed", "completed_with_errors", "failed", "terminated"}) {
        SCOPED_TRACE(status);
        const std::string id = fmt::format("j-{}", status);
        h.add_job(id, status);
        auto handle = h.run_job(id);
        // The order matters little to the status but terminate comes last, so the cancel flag
        // checked below is its doing.
        for (const char* name : {"pause_offload", "resume_paused_offload", "terminate_offload"})
            EXPECT_TRUE(h.call(name, {{"jobId", id}}).success()) << name;
        EXPECT_TRUE(handle.cancel_token.is_cancelled());
        EXPECT_EQ(status_of(id), status);
        h.end_job(id);
    }
}

// One task for each status shows where the line is drawn: copying and verifying tasks are failed,
// while pending ones stay pending and finished ones keep their result.
TEST_F(Control, TerminateFailsOnlyTheTasksInFlight) {
    h.add_job("j", "copying");
    for (const char* s : {"pending", "copying", "verifying", "completed", "skipped"}) h.add_task("j", s, 1);
    h.add_task("j", "failed", 1);
    // At this point just one task is failed, so the update marks that row alone. Its own cause
    // must survive the termination.
    h.exec("UPDATE copy_tasks SET error_msg = 'disk gone' WHERE status = 'failed'");
    auto handle = h.run_job("j");
    // Terminating a paused run sets the cancel flag and leaves the pause flag set, as checked
    // below.
    handle.pause_token.pause();

    const Reply r = h.call("terminate_offload", {{"jobId", "j"}});
    ASSERT_TRUE(r.success());
    EXPECT_TRUE(handle.cancel_token.is_cancelled());
    EXPECT_TRUE(handle.pause_token.is_paused());
    EXPECT_EQ(status_of("j"), "terminated");
    // The two are the copying and the verifying task. With the earlier disk failure, three tasks
    // end up failed.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status = 'failed' AND error_msg = 'Cancelled by user'"),
              2);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks WHERE status = 'failed' AND error_msg = 'disk gone'"), 1);
    for (const char* s : {"pending", "completed", "skipped"})
        EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE status = '{}'", s)), 1) << s;
}

TEST_F(Control, BatchesCountTheIdsFoundRunning) {
    h.add_job("a", "copying");
    h.add_job("b", "copying");
    h.add_job("c", "completed");
    auto a = h.run_job("a");
    auto b = h.run_job("b");

    EXPECT_EQ(h.call("batch_pause", {{"jobIds", json::Json::array()}}).data(), 0);
    // Two of the four ids are running. The ghost has no row and c has a row but no run; both are
    // passed over without failing the batch, so the answer is 2.
    const Reply paused = h.call("batch_pause", {{"jobIds", {"a", "b", "ghost", "c"}}});
    EXPECT_EQ(paused.data(), 2);
    EXPECT_TRUE(a.pause_token.is_paused());
    EXPECT_TRUE(b.pause_token.is_paused());
    EXPECT_EQ(status_of("a"), "paused");
    EXPECT_EQ(status_of("c"), "completed");

    h.add_task("a", "copying", 1);
    // The same id twice counts twice, because a terminated job stays in the map until its runner
    // ends. The figure is ids found running, not distinct jobs. Job a is also still paused here,
    // which does not keep its copying task from being failed.
    const Reply terminated = h.call("batch_terminate", {{"jobIds", {"a", "a"}}});
    EXPECT_EQ(terminated.data(), 2);
    EXPECT_TRUE(a.cancel_token.is_cancelled());
    EXPECT_FALSE(b.cancel_token.is_cancelled());
    EXPECT_EQ(status_of("a"), "terminated");
    EXPECT_EQ(h.text_of("SELECT error_msg FROM copy_tasks WHERE job_id = 'a'"), "Cancelled by user");
}

TEST_F(Control, DeleteIsRefusedWhileTheJobRuns) {
    h.add_job("j", "copying");
    h.add_task("j", "copying", 1);
    // The returned handle is dropped, yet the job goes on counting as running: the map entry
    // decides, and it stays until end_job.
    h.run_job("j");
    EXPECT_TRUE(h.call("terminate_offload", {{"jobId", "j"}}).success());

    // Terminated but its runner has not ended yet: still running here.
    const Reply refused = h.call("delete_job", {{"jobId", "j"}});
    EXPECT_FALSE(refused.success());
    EXPECT_EQ(refused.error(), "Cannot delete an active job. Terminate it first.");
    // The refusal must come before any deletion, so the task row is still there.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks"), 1);

    h.end_job("j");
    EXPECT_EQ(h.call("delete_job", {{"jobId", "j"}}).data(), true);
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
    // Deleting the job takes its task rows with it.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM copy_tasks"), 0);

    // A second delete gets a different error from the refusal above, so a caller can tell a
    // missing job from a running one.
    EXPECT_EQ(h.call("delete_job", {{"jobId", "j"}}).error(), "Job not found: j");
}

TEST_F(Control, BatchDeletePassesOverRunningJobs) {
    h.add_job("running", "copying");
    h.add_job("stopped", "completed");
    h.add_task("stopped", "completed", 1);
    h.run_job("running");
    // Of the three ids only the stopped job is deleted: the running one is passed over and the
    // ghost is not counted, giving 1.
    const Reply r = h.call("batch_delete", {{"jobIds", {"running", "stopped", "ghost"}}});
    EXPECT_EQ(r.data(), 1);
    EXPECT_EQ(status_of("running"), "copying");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(Control, PoisonedDatabaseAfterTheFlagChanged) {
    h.add_job("j", "copying");
    auto handle = h.run_job("j");
    try {
        // The exception unwinds while the guard is held, which poisons the lock. The catch lets
        // the test go on, and later commands that need the database meet the poisoned lock.
        auto guard = h.state().db->lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    const Reply r = h.call("pause_offload", {{"jobId", "j"}});
    // The call itself is rejected, unlike the ordinary failures above, which resolve with success
    // false.
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "poisoned lock: another task failed inside");
    // The flag is set before the database is needed, so the run is paused even though its status
    // could not be stored.
    EXPECT_TRUE(handle.pause_token.is_paused());
    // Not running: answered before the database is needed.
    EXPECT_EQ(h.call("pause_offload", {{"jobId", "other"}}).error(), "No active workflow for job other");
}

// A pause pressed while the run seals its drives is refused, not answered
// as done: nothing is paused, the run ends and seals as it would have.
TEST_F(Control, APauseWhileSealingIsRefusedAndTheRunEndsSealed) {
    const Card card(h.dir() / "card");
    const std::filesystem::path dest = h.dir() / "shuttle";
    Gate sealing(std::chrono::seconds(120));
    // Holds the run at the moment it creates the ascmhl folder on the destination, and lets all
    // other file calls through.
    set_fs_hook([hold = sealing.holder(), folder = dest / "ascmhl"](FsCall call, const std::filesystem::path& path) {
        if (call == FsCall::MakeFolder && path == folder) hold();
    });
    // Clears the hook even when an ASSERT leaves the test early. Being declared after the gate, it
    // is destroyed first, so the hook is gone before the gate it holds on to.
    struct Unhook {
        ~Unhook() { set_fs_hook({}); }
    } unhook;
    const Reply started =
        h.call("start_offload",
               {{"request", {{"name", "Day 1"}, {"sourcePath", card.root.string()}, {"destPaths", {dest.string()}}}}});
    ASSERT_TRUE(started.success()) << started.text;
    const std::string job = started.data().get<std::string>();
    // Pausing before this point could catch the run while it is still copying, when a pause is
    // accepted.
    ASSERT_TRUE(sealing.wait_reached());

    EXPECT_EQ(h.call("pause_offload", {{"jobId", job}}).error(),
              fmt::format("Job {} is finishing and can no longer be paused", job));
    // The batch does not report the refusal as an error; it leaves the job out of its count.
    EXPECT_EQ(h.call("batch_pause", {{"jobIds", {job}}}).data(), 0);
    EXPECT_NE(status_of(job), "paused");
    sealing.release();
    // The job leaving the map is not taken as the end of its work: the wait for idle tasks follows
    // before status, files and events are read.
    ASSERT_TRUE(wait_until([&] { return !(*h.state().workflows->lock())->contains(job); }));
    h.state().offload_tasks->wait_idle();

    EXPECT_EQ(status_of(job), "completed");
    EXPECT_TRUE(std::filesystem::is_regular_file(dest / "ascmhl" / "ascmhl_chain.xml"));
    // The refused pause must not have reached the shell either, so no event of this run may say
    // paused.
    for (const auto& e : h.shell().events()) {
        if (e.event == "offload-event") {
            EXPECT_NE(e.payload["event"]["type"], "paused");
        }
    }
}

}  // namespace
}  // namespace korvel::test
