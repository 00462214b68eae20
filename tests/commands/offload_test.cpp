// start_offload through the real dispatcher: a real card folder copied to
// real destination folders, the events as the shell receives them, the job
// list, the control commands on a live run, the runner's end of a run, and
// the destinations a start refuses.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "commands/offload.hpp"
#include "shell/tray.hpp"
#include "support/write_fault.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"
#include "workflow/run.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Offload : public ::testing::Test {
protected:
    CommandHarness h;
    Card card{h.dir() / "card"};
    fs::path dest_a = h.dir() / "shuttle-a";
    fs::path dest_b = h.dir() / "raid" / "day01";

    void SetUp() override { ASSERT_TRUE(tray::setup_tray(h.shell())); }

    json::Json request(std::vector<fs::path> dests, const fs::path& source) const {
        json::Json paths = json::Json::array();
        for (const fs::path& d : dests) paths.push_back(d.string());
        return {{"request", {{"name", "Day 1 A-cam"}, {"sourcePath", source.string()}, {"destPaths", paths}}}};
    }

    std::string start(std::vector<fs::path> dests) {
        const Reply r = h.call("start_offload", request(std::move(dests), card.root));
        EXPECT_TRUE(r.success()) << r.text;
        return r.success() && r.data().is_string() ? r.data().get<std::string>() : "";
    }

    // The payloads of "offload-event" as the shell received them.
    std::vector<json::OJson> offload_events() {
        std::vector<json::OJson> out;
        for (const auto& e : h.shell().events())
            if (e.event == "offload-event") out.push_back(e.payload);
        return out;
    }
    std::vector<std::string> event_types() {
        std::vector<std::string> out;
        for (const auto& p : offload_events()) out.push_back(p["event"]["type"].get<std::string>());
        return out;
    }
    bool saw(std::string_view type) {
        const auto types = event_types();
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    bool running(const std::string& job) {
        auto map = h.state().workflows->lock();
        return map && (*map)->contains(job);
    }
    std::size_t running_count() {
        auto map = h.state().workflows->lock();
        return map ? (*map)->size() : 0;
    }
    workflow::WorkflowHandle handle_of(const std::string& job) {
        auto map = h.state().workflows->lock();
        return (*map)->at(job);
    }

    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
    std::string tray_image() {
        auto icon = h.shell().tray_icon();
        return icon ? icon->first : "";
    }

    void expect_copies(const fs::path& dest) const {
        for (const auto& [rel, content] : card.files) EXPECT_EQ(read_file(dest / rel), content) << dest / rel;
        EXPECT_FALSE(fs::exists(dest / ".DS_Store"));
        EXPECT_FALSE(fs::exists(dest / "A001" / "._C0001.MOV"));
    }
};

// What the card holds that cannot be copied (a FIFO, a socket, a device, a
// link that leads round in a loop) is left out with a warning naming it and
// why, so the job does not read as complete, and each is listed in the
// job's report; an ordinary link (and one that leads nowhere) is left out
// without a word, as before.
TEST_F(Offload, WhatTheCardHoldsThatIsNotCopiedIsTold) {
    const fs::path a001 = card.root / "A001";
    struct Entry {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;  // empty: left out without a word
    };
    const Entry entries[] = {
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a named pipe"},
        {"socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un at{};
             at.sun_family = AF_UNIX;
             ASSERT_LT(p.native().size(), sizeof at.sun_path);
             std::strcpy(at.sun_path, p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
             ::close(fd);
         },
         "a socket"},
        {"itself", [](const fs::path& p) { fs::create_symlink(p, p); }, "a symbolic link that leads round in a loop"},
        {"ping", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "pong", p); },
         "a symbolic link that leads round in a loop"},
        {"pong", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "ping", p); },
         "a symbolic link that leads round in a loop"},
        {"link-to-clip", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "C0001.MOV", p); }, ""},
        {"link-to-nothing", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }, ""},
    };
    std::vector<const Entry*> told;
    for (const Entry& e : entries) {
        e.make(a001 / e.name);
        if (*e.why) told.push_back(&e);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((a001 / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
        static const Entry device{"device", nullptr, "a device"};
        told.push_back(&device);
    }

    const std::string job = start({dest_a});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(h.wait_job_end(job));

    // The card's files are copied; the job says what it left out.
    for (const auto& [rel, content] : card.files) EXPECT_EQ(read_file(dest_a / rel), content) << rel;
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");
    std::vector<std::string> warnings;
    for (const auto& p : offload_events())
        if (p["event"]["type"] == "warning") warnings.push_back(p["event"]["message"].get<std::string>());
    const Reply report = h.call("get_job_report", {{"jobId", job}});
    ASSERT_TRUE(report.success()) << report.text;
    const json::Json listed = report.data().value("warnings", json::Json::array());
    for (const Entry* e : told) {
        SCOPED_TRACE(e->name);
        const fs::path path = a001 / e->name;
        const std::string warning =
            text::quoted(path) + " is " + e->why + " and was not copied: only files and folders are offloaded";
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1)
            << fmt::format("{}", fmt::join(warnings, "\n"));
        const std::string row = "[E1403] Path not accessible: " + path.string() + ": " + e->why + ", not copied";
        EXPECT_EQ(std::count(listed.begin(), listed.end(), row), 1) << listed.dump();
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest_a / "A001" / e->name)));
    }
    EXPECT_EQ(warnings.size(), told.size()) << fmt::format("{}", fmt::join(warnings, "\n"));
    for (const char* quiet : {"link-to-clip", "link-to-nothing"})
        for (const std::string& w : warnings) EXPECT_EQ(w.find(quiet), std::string::npos) << w;
}

TEST_F(Offload, CopiesACardToTwoDestinationsThroughToCompleted) {
    const std::string job = start({dest_a, dest_b});
    ASSERT_EQ(job.size(), 36u);
    EXPECT_EQ(job, text::lossy_utf8(job));
    for (char c : job) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || std::islower(c)) << job;

    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();

    // The event stream: every payload is {jobId, event} for this job, from
    // the first phase (which names the job) to `complete`.
    const std::vector<json::OJson> events = offload_events();
    ASSERT_FALSE(events.empty());
    for (const json::OJson& p : events) {
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p.begin().key(), "jobId");
        EXPECT_EQ(p["jobId"], job);
        EXPECT_TRUE(p["event"]["type"].is_string());
    }
    const json::OJson& first = events.front()["event"];
    EXPECT_EQ(first["type"], "phaseChanged");
    EXPECT_EQ(first["phase"], "PreFlight");
    EXPECT_EQ(first["name"], "Day 1 A-cam");
    const json::OJson& last = events.back()["event"];
    EXPECT_EQ(last["type"], "complete");
    EXPECT_EQ(last["totalFiles"], 3);
    EXPECT_EQ(last["failedFiles"], 0);
    EXPECT_EQ(last["mhlPaths"].size(), 2u);

    std::vector<std::string> phases, copied;
    for (const json::OJson& p : events) {
        const json::OJson& e = p["event"];
        if (e["type"] == "phaseChanged") phases.push_back(e["phase"].get<std::string>());
        if (e["type"] == "fileCopyCompleted") copied.push_back(e["relPath"].get<std::string>());
    }
    // The run's steps in their order (a step may report more than once).
    const std::vector<std::string> steps = {"PreFlight", "SourceVerify", "Copying", "Verifying", "Sealing", "Complete"};
    auto next = phases.begin();
    for (const std::string& step : steps) {
        next = std::find(next, phases.end(), step);
        ASSERT_NE(next, phases.end()) << step << " missing or out of order";
    }
    EXPECT_EQ(phases.front(), "PreFlight");
    EXPECT_EQ(phases.back(), "Complete");
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"A001/C0001.MOV", "A001/C0002.MOV", "NOTES.txt"}));
    EXPECT_FALSE(saw("error"));
    EXPECT_FALSE(saw("terminated"));

    // The job list and the job's progress agree on the finished job.
    const Reply list = h.call("list_jobs");
    ASSERT_TRUE(list.success()) << list.text;
    ASSERT_EQ(list.data().size(), 1u);
    const json::Json& info = list.data()[0];
    EXPECT_EQ(info["id"], job);
    EXPECT_EQ(info["name"], "Day 1 A-cam");
    EXPECT_EQ(info["status"], "completed");
    EXPECT_EQ(info["sourcePath"], card.root.string());
    EXPECT_EQ(info["totalTasks"], 6);
    EXPECT_EQ(info["completedTasks"], 6);
    EXPECT_EQ(info["failedTasks"], 0);
    EXPECT_EQ(info["copiedBytes"], info["totalBytes"]);
    EXPECT_EQ(info["progressPercent"], 100.0);
    const Reply progress = h.call("get_job_progress", {{"jobId", job}});
    ASSERT_TRUE(progress.success()) << progress.text;
    EXPECT_EQ(progress.data(), info);

    expect_copies(dest_a);
    expect_copies(dest_b);
    EXPECT_TRUE(fs::is_directory(dest_a / "ascmhl"));
    EXPECT_TRUE(fs::is_directory(dest_b / "ascmhl"));

    // The stored configuration is the request's over the settings.
    const Reply config = h.call("get_job_config", {{"jobId", job}});
    ASSERT_TRUE(config.success());
    const json::Json stored = *json::parse(config.data().get<std::string>());
    EXPECT_EQ(stored["dest_paths"], json::Json({dest_a.string(), dest_b.string()}));
    EXPECT_EQ(stored["hash_algorithms"], json::Json({"XXH64", "SHA256"}));

    EXPECT_EQ(tray_image(), "korvel-tray-idle");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 0);
    EXPECT_EQ(h.call("pause_offload", {{"jobId", job}}).error(), fmt::format("No active workflow for job {}", job));
}

// The running counter tells what was written: files whose copies failed
// add neither a file nor bytes, and each file's failure names that file,
// not the first one that failed on the drive.
// A progress report goes with a key that the shell may let a later report
// take over while both wait for the page: the key of the report just before
// it when it restates that one in full (the same phase, a message when that
// one had one and none when it had none), else a new one. Every other event
// goes as it is.
TEST_F(Offload, ProgressReportsMayGiveWayOnlyToReportsThatRestateThem) {
    const std::string job = start({dest_a, dest_b});
    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();
    std::optional<shell::FakeShell::Emitted> before;  // the job's event before
    std::size_t reports = 0;
    for (const shell::FakeShell::Emitted& e : h.shell().events()) {
        if (e.event != "offload-event") continue;
        const json::OJson& ev = e.payload["event"];
        const bool report = ev["type"] == "jobProgress";
        EXPECT_EQ(e.latest.has_value(), report) << json::dump(ev);
        if (report) {
            ++reports;
            const auto has_message = [](const json::OJson& x) {
                return x.contains("message") && !x["message"].get<std::string>().empty();
            };
            const bool restates = before && before->latest && before->payload["event"]["phase"] == ev["phase"] &&
                                  has_message(before->payload["event"]) == has_message(ev);
            EXPECT_EQ(restates, before && before->latest == e.latest) << json::dump(ev);
            EXPECT_NE(e.latest->find(job), std::string::npos) << *e.latest;
        }
        before = e;
    }
    EXPECT_GT(reports, 0u);
}

TEST_F(Offload, TheCounterAndTheMessagesTellWhatWasWritten) {
    copy_engine::testing::set_write_fault([&](const fs::path& temp, std::uint64_t) -> std::optional<int> {
        if (temp.filename() == "C0001.MOV.tmp" || temp.filename() == "C0002.MOV.tmp") return ENOSPC;
        return std::nullopt;
    });
    struct Reset {
        ~Reset() { copy_engine::testing::set_write_fault({}); }
    } reset;
    const std::string job = start({dest_a});
    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();
    EXPECT_EQ(status_of(job), "completed_with_errors");

    std::uint64_t total = 0;
    for (const auto& [rel, content] : card.files) total += content.size();
    std::optional<json::OJson> last;
    for (const auto& p : offload_events()) {
        const json::OJson& e = p["event"];
        if (e["type"] == "jobProgress" && e["phase"] == "Copying" && e["totalBytes"] == total) last = e;
    }
    // The copying counts the files it is done with, written or failed; what
    // was written is told at the end.
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["completedFiles"], card.files.size());
    EXPECT_EQ((*last)["completedBytes"], total);
    std::optional<json::OJson> complete;
    for (const auto& p : offload_events())
        if (p["event"]["type"] == "complete") complete = p["event"];
    ASSERT_TRUE(complete);
    EXPECT_EQ((*complete)["completedFiles"], 1);
    EXPECT_EQ((*complete)["completedBytes"], card.files.at("NOTES.txt").size());
    ASSERT_EQ((*complete)["destinations"].size(), 1u);
    const json::OJson& dest = (*complete)["destinations"][0];
    EXPECT_EQ(dest["completedCopies"], 1);
    EXPECT_EQ(dest["failedCopies"], card.files.size() - 1);
    EXPECT_EQ(dest["completedBytes"], card.files.at("NOTES.txt").size());

    std::size_t told = 0;
    for (const auto& p : offload_events()) {
        const json::OJson& e = p["event"];
        if (e["type"] != "fileVerified" || e["verified"] == true) continue;
        const std::string rel = e["relPath"];
        const std::string detail = e["mismatchDetail"];
        EXPECT_TRUE(detail.starts_with("Not copied: ")) << detail;
        EXPECT_NE(detail.find(rel + ".tmp"), std::string::npos) << detail;
        ++told;
    }
    EXPECT_GE(told, 2u);
}

TEST_F(Offload, PauseAndContinueALiveRun) {
    CopyGate gate(h.state());
    const std::string job = start({dest_a, dest_b});
    ASSERT_TRUE(gate.wait_reached());
    EXPECT_EQ(tray_image(), "korvel-tray-busy");

    // A running job cannot be deleted.
    EXPECT_EQ(h.call("delete_job", {{"jobId", job}}).error(), "Cannot delete an active job. Terminate it first.");
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM jobs WHERE id = '{}'", job)), 1);

    ASSERT_TRUE(h.call("pause_offload", {{"jobId", job}}).success());
    EXPECT_TRUE(handle_of(job).pause_token.is_paused());
    EXPECT_EQ(status_of(job), "paused");
    EXPECT_EQ(h.call("get_job_progress", {{"jobId", job}}).data()["status"], "paused");

    // The engine stops at its next check and says so.
    gate.release();
    ASSERT_TRUE(wait_until([&] { return saw("paused"); }));
    EXPECT_TRUE(running(job));
    EXPECT_FALSE(saw("complete"));

    ASSERT_TRUE(h.call("resume_paused_offload", {{"jobId", job}}).success());
    EXPECT_FALSE(handle_of(job).pause_token.is_paused());
    EXPECT_EQ(status_of(job), "copying");

    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();
    const auto types = event_types();
    const auto at = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
    EXPECT_LT(at("paused"), at("resumed"));
    EXPECT_LT(at("resumed"), at("complete"));
    EXPECT_EQ(types.back(), "complete");
    EXPECT_EQ(status_of(job), "completed");
    expect_copies(dest_a);
    expect_copies(dest_b);
    EXPECT_EQ(tray_image(), "korvel-tray-idle");
}

TEST_F(Offload, TerminateALiveRun) {
    CopyGate gate(h.state());
    const std::string job = start({dest_a, dest_b});
    ASSERT_TRUE(gate.wait_reached());

    const std::int64_t in_flight = h.count_of(
        fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status IN ('copying', 'verifying')", job));
    ASSERT_TRUE(h.call("terminate_offload", {{"jobId", job}}).success());
    EXPECT_TRUE(handle_of(job).cancel_token.is_cancelled());
    EXPECT_EQ(status_of(job), "terminated");
    EXPECT_EQ(h.count_of(
                  fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND error_msg = 'Cancelled by user'",
                              job)),
              in_flight);

    gate.release();
    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();

    // The runner's end: `terminated` last, the cancellation's row, the status.
    const auto types = event_types();
    EXPECT_EQ(types.back(), "terminated");
    EXPECT_FALSE(saw("complete"));
    EXPECT_FALSE(saw("error"));
    EXPECT_EQ(status_of(job), "terminated");
    EXPECT_EQ(h.text_of("SELECT error_code || '|' || module || '|' || job_id || '|' || message FROM error_log"),
              fmt::format("E1007|workflow::offload|{}|[E1007] Copy cancelled by user", job));
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 1);
    EXPECT_EQ(tray_image(), "korvel-tray-busy");  // a termination leaves the icon as it was

    // No longer running: control answers so, and the job can go.
    EXPECT_EQ(h.call("pause_offload", {{"jobId", job}}).error(), fmt::format("No active workflow for job {}", job));
    EXPECT_TRUE(h.call("delete_job", {{"jobId", job}}).success());
}

TEST_F(Offload, RefusesDestinationsThatOverlapWhatIsReadOrWritten) {
    const fs::path dir = fs::canonical(h.dir().path());
    const fs::path src = fs::canonical(card.root);
    fs::create_directory_symlink(src, dir / "card-link");
    const fs::path out = dir / "out";
    fs::create_directories(out);

    // A run going on: it reads card2 and writes busy.
    Card other(dir / "cards" / "card2");
    const fs::path busy = dir / "drives" / "busy";
    CopyGate gate(h.state());
    const Reply first = h.call("start_offload", request({busy}, other.root));
    ASSERT_TRUE(first.success()) << first.text;
    const std::string running_job = first.data().get<std::string>();
    ASSERT_TRUE(gate.wait_reached());

    const auto q = [](const fs::path& p) { return text::quoted(p.string()); };
    struct Case {
        std::vector<fs::path> dests;
        std::string error;
    } cases[] = {
        {{src}, fmt::format("Destination {} is the source folder", q(src))},
        {{src.string() + "/"}, fmt::format("Destination {} is the source folder", q(src.string() + "/"))},
        {{dir / "card-link"}, fmt::format("Destination {} is the source folder", q(dir / "card-link"))},
        {{src / "backup"}, fmt::format("Destination {} lies inside the source folder {}", q(src / "backup"), q(src))},
        // The card's parent: the card's folder "card/A001" would be copied
        // over the card's own "A001".
        {{dir}, fmt::format("Destination {} holds the source folder {}", q(dir), q(card.root))},
        {{dir / "card-link" / "A001"},
         fmt::format("Destination {} lies inside the source folder {}", q(dir / "card-link" / "A001"), q(src))},
        {{out, dir / "x" / ".." / "out"},
         fmt::format("Destination {} is the same folder as destination {}", q(dir / "x" / ".." / "out"), q(out))},
        {{out / "sub", out},
         fmt::format("Destinations {} and {} are nested: one lies inside the other", q(out / "sub"), q(out))},
        {{"out"}, "Destination path must be absolute: \"out\""},
        {{out, ""}, "Destination path must be absolute: \"\""},
        {{out, busy}, fmt::format("Destination {} is already being written by running job {}", q(busy), running_job)},
        {{busy / "more"},
         fmt::format("Destination {} is nested with {}, which running job {} is writing to", q(busy / "more"), q(busy),
                     running_job)},
        {{dir / "drives"},
         fmt::format("Destination {} is nested with {}, which running job {} is writing to", q(dir / "drives"), q(busy),
                     running_job)},
        {{dir / "cards"},
         fmt::format("Destination {} holds {}, the source folder of running job {}", q(dir / "cards"), q(other.root),
                     running_job)},
        {{other.root},
         fmt::format("Destination {} is the source folder of running job {}", q(other.root), running_job)},
        {{other.root / "A001"},
         fmt::format("Destination {} lies inside {}, the source folder of running job {}", q(other.root / "A001"),
                     q(other.root), running_job)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Reply r = h.call("start_offload", request(c.dests, card.root));
        EXPECT_TRUE(r.resolved);
        EXPECT_EQ(r.text, json::dump(commands::CommandResult::err(c.error).to_json()));
        EXPECT_EQ(running_count(), 1u);
    }
    // Nor is a folder read while a running job is writing into it.
    const Reply reads_busy = h.call("start_offload", request({out}, busy));
    EXPECT_EQ(reads_busy.error(),
              fmt::format("Source {} overlaps {}, which running job {} is writing to", q(busy), q(busy), running_job));
    EXPECT_EQ(running_count(), 1u);
    EXPECT_FALSE(fs::exists(src / "backup"));
    EXPECT_TRUE(fs::is_empty(out));

    // Once the other run has ended, its folders are free again.
    ASSERT_TRUE(h.call("terminate_offload", {{"jobId", running_job}}).success());
    gate.release();
    ASSERT_TRUE(wait_until([&] { return running_count() == 0; }));
    h.state().phase_end_listener = nullptr;
    const std::string job = start({busy / "more"});
    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();
    EXPECT_EQ(status_of(job), "completed");
    expect_copies(busy / "more");
}

TEST_F(Offload, RefusalsBeforeAnythingRuns) {
    const fs::path empty_card = h.dir() / "empty-card";
    write_file(empty_card / ".DS_Store", "x");
    const fs::path missing = h.dir() / "no-card";
    struct Case {
        json::Json request;
        std::string error;
    } cases[] = {
        // No destination: the source is not even looked at.
        {{{"name", "x"}, {"sourcePath", missing.string()}, {"destPaths", json::Json::array()}},
         "At least one destination path is required"},
        {{{"name", "x"}, {"sourcePath", missing.string()}, {"destPaths", {dest_a.string()}}},
         fmt::format("Source path does not exist: {}", missing.string())},
        {{{"name", "x"}, {"sourcePath", empty_card.string()}, {"destPaths", {dest_a.string()}}},
         fmt::format("No files found in source directory: {}", empty_card.string())},
        // A relative source would be read from the program's working folder.
        {{{"name", "x"}, {"sourcePath", "card"}, {"destPaths", {dest_a.string()}}},
         "Source path must be absolute: \"card\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Reply r = h.call("start_offload", {{"request", c.request}});
        EXPECT_TRUE(r.resolved);
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(running_count(), 0u);
    EXPECT_TRUE(offload_events().empty());
    EXPECT_FALSE(fs::exists(dest_a));
}

// A drive unplugged after it was chosen: its folder is gone or left empty,
// and nothing may be made in its place on the system disk.
TEST_F(Offload, ADestinationOnADriveThatIsNotMountedIsRefused) {
    const fs::path media = h.dir() / "media";
    volume::testing::set_mount_roots(std::vector<fs::path>{media});
    struct RootsReset {
        ~RootsReset() { volume::testing::set_mount_roots(std::nullopt); }
    } roots_reset;
    fs::create_directories(media / "LEFT_BEHIND");
    const auto q = [](const fs::path& p) { return text::quoted(p.string()); };
    for (const fs::path& dest : {media / "GONE" / "Day1", media / "LEFT_BEHIND"}) {
        SCOPED_TRACE(dest.string());
        const fs::path drive = media / *dest.lexically_relative(media).begin();
        const Reply r = h.call("start_offload", request({dest_a, dest}, card.root));
        EXPECT_EQ(r.error(), fmt::format("Drive {} is not mounted: {} cannot be written", q(drive), q(dest)));
        // The space check cannot measure it either.
        const Reply space =
            h.call("preflight_check", {{"destinations", json::Json::array({json::Json::array({dest.string(), 1})})}});
        ASSERT_TRUE(space.success()) << space.text;
        ASSERT_EQ(space.data().size(), 1u);
        EXPECT_EQ(space.data()[0]["availableBytes"], 0);
    }
    EXPECT_EQ(running_count(), 0u);
    EXPECT_FALSE(fs::exists(media / "GONE"));
    EXPECT_TRUE(fs::is_empty(media / "LEFT_BEHIND"));
    EXPECT_FALSE(fs::exists(dest_a));
}

// The card's folders come along, empty ones too (not those the ignore rules
// leave out): every destination holds the card's tree.
TEST_F(Offload, EveryFolderOfTheCardIsMadeAtEachDestination) {
    const std::vector<std::string> folders = {"A001/EMPTY", "CLIPINF", "PRIVATE/M4ROOT/SUB"};
    for (const std::string& rel : folders) fs::create_directories(card.root / rel);
    fs::create_directories(card.root / "junk.tmp" / "inside");

    const std::string job = start({dest_a, dest_b});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();
    EXPECT_EQ(status_of(job), "completed");
    for (const fs::path& dest : {dest_a, dest_b}) {
        SCOPED_TRACE(dest.string());
        expect_copies(dest);
        for (const std::string& rel : folders) EXPECT_TRUE(fs::is_directory(dest / rel)) << rel;
        EXPECT_TRUE(fs::is_empty(dest / "A001" / "EMPTY"));
        EXPECT_FALSE(fs::exists(dest / "junk.tmp"));
    }
}

// A destination that is a link to a folder that does not exist: its copies
// fail saying so (nothing is made where the link points), the other
// destination is filled.
TEST_F(Offload, ADestinationThatIsALinkToAMissingFolderSaysSo) {
    const fs::path link = h.dir() / "shuttle-link";
    const fs::path target = h.dir() / "nowhere" / "SHUTTLE";
    fs::create_directory_symlink(target, link);

    const std::string job = start({dest_a, link});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wait_until([&] { return !running(job); }));
    h.state().offload_tasks->wait_idle();
    EXPECT_EQ(status_of(job), "completed_with_errors");
    const std::string why = fmt::format("Destination {} is a link to a missing folder: {}", text::quoted(link.string()),
                                        text::quoted(target.string()));
    for (const auto& [rel, content] : card.files)
        EXPECT_EQ(h.text_of(fmt::format("SELECT status || '|' || error_msg FROM copy_tasks WHERE job_id = '{}' AND "
                                        "dest_path = '{}'",
                                        job, (link / rel).string())),
                  "failed|" + why)
            << rel;
    EXPECT_FALSE(fs::exists(h.dir() / "nowhere"));
    expect_copies(dest_a);
}

TEST_F(Offload, AnUnwritableDataFolderRefusesOffloads) {
    h.state().data_dir_problem = "The data folder \"/data\" cannot be written: Read-only file system";
    const std::string refusal =
        "The data folder \"/data\" cannot be written: Read-only file system. Offloads are refused: their records "
        "could not be kept.";
    EXPECT_EQ(h.call("start_offload", request({dest_a}, card.root)).error(), refusal);
    const Reply created = h.call("create_job", {{"request",
                                                 {{"name", "x"},
                                                  {"sourcePath", card.root.string()},
                                                  {"destPaths", {dest_a.string()}},
                                                  {"hashAlgorithms", json::Json::array()}}}});
    EXPECT_EQ(created.error(), refusal);
    EXPECT_EQ(running_count(), 0u);
    EXPECT_TRUE(offload_events().empty());
    EXPECT_FALSE(fs::exists(dest_a));
}

TEST_F(Offload, RequestReading) {
    const std::string prefix = "invalid args `request` for command `start_offload`: ";
    const json::Json null = nullptr;
    struct Case {
        json::Json request;
        std::string reason;  // a prefix of the refusal's reason; empty: accepted
    } cases[] = {
        {{{"sourcePath", "/c"}, {"destPaths", json::Json::array()}}, "missing field `name`"},
        {{{"name", "x"}, {"destPaths", json::Json::array()}}, "missing field `sourcePath`"},
        {{{"name", "x"}, {"sourcePath", "/c"}}, "missing field `destPaths`"},
        {{{"name", 1}, {"sourcePath", "/c"}, {"destPaths", json::Json::array()}}, "invalid type: integer `1`"},
        {{{"name", "x"}, {"sourcePath", "/c"}, {"destPaths", json::Json::array()}, {"cascade", "yes"}},
         "invalid type: string \"yes\""},
        {json::Json::array({"x", "/c", json::Json::array()}),
         "invalid length 3, expected struct StartOffloadRequest with 11 elements"},
        {json::Json::array({"x", "/c", json::Json::array(), null, null, null, null, null, null, null, null, null}),
         "invalid length 12, expected struct StartOffloadRequest with 11 elements"},
        {{{"name", "x"},
          {"sourcePath", "/c"},
          {"destPaths", json::Json::array()},
          {"conflictResolutions", {{{"relPath", "a"}, {"destPath", "/d/a"}, {"action", "rename"}}}}},
         "unknown variant `rename`, expected one of `skip`, `overwrite`, `keepBoth`"},
        {{{"name", "x"},
          {"sourcePath", "/c"},
          {"destPaths", json::Json::array()},
          {"conflictResolutions", {{{"relPath", "a"}, {"action", "skip"}}}}},
         "missing field `destPath`"},
        {{{"name", "x"}, {"sourcePath", "/c"}, {"destPaths", json::Json::array()}, {"conflictResolutions", {{"a"}}}},
         "invalid length 1, expected struct ConflictResolution with 3 elements"},
        // Accepted (and then refused for the empty destination list).
        {json::Json::array({"x", "/c", json::Json::array(), null, true, null, null, null,
                            json::Json::array({json::Json::array({"a", "/d/a", {{"keepBoth", null}}})}), null,
                            json::Json::array({"H264", 1280, false, 20})}),
         ""},
        {{{"name", ""},
          {"sourcePath", "/c"},
          {"destPaths", json::Json::array()},
          {"hashAlgorithms", null},
          {"proxyConfig", null},
          {"unknownKey", 1}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const Reply r = h.call("start_offload", {{"request", c.request}});
        if (c.reason.empty()) {
            EXPECT_EQ(r.error(), "At least one destination path is required") << r.text;
        } else {
            EXPECT_FALSE(r.resolved);
            EXPECT_EQ(r.text.substr(0, prefix.size() + c.reason.size()), prefix + c.reason) << r.text;
        }
    }
}

TEST(StartConfig, RequestOverSettings) {
    using hash_engine::HashAlgorithm;
    using workflow::ConflictAction;
    settings::AppSettings settings = settings::AppSettings::defaults();
    settings.offload.buffer_size = 1 << 20;
    settings.offload.max_retries = 5;
    settings.offload.cascade = true;
    settings.cloud.enabled = true;
    settings.cloud.remote_path = "/Shoot";

    const auto attempt = [&](const json::Json& request) {
        auto read = commands::StartOffloadRequest::from_json(request);
        EXPECT_TRUE(read) << read.error().chain();
        return commands::start_config(*read, settings, "/data", "job-1");
    };
    const auto build = [&](const json::Json& request) {
        auto config = attempt(request);
        EXPECT_TRUE(config) << config.error().chain();
        return config ? std::move(*config) : workflow::OffloadConfig{};
    };
    const json::Json base = {{"name", "Day 2"}, {"sourcePath", "/card/"}, {"destPaths", {"/b", "/a"}}};

    const workflow::OffloadConfig plain = build(base);
    EXPECT_EQ(plain.job_id, "job-1");
    EXPECT_EQ(plain.job_name, "Day 2");
    EXPECT_EQ(plain.source_path.string(), "/card/");
    ASSERT_EQ(plain.dest_paths.size(), 2u);
    EXPECT_EQ(plain.dest_paths[0].string(), "/b");
    EXPECT_EQ(plain.dest_paths[1].string(), "/a");
    EXPECT_EQ(plain.hash_algorithms, (std::vector{HashAlgorithm::XXH64, HashAlgorithm::SHA256}));
    EXPECT_EQ(plain.buffer_size, 1u << 20);
    EXPECT_EQ(plain.max_retries, 5u);
    EXPECT_TRUE(plain.source_verify && plain.post_verify && plain.generate_mhl && plain.cascade);
    EXPECT_FALSE(plain.generate_proxies);
    EXPECT_EQ(plain.proxy_config, camera::transcode::ProxyConfig{});
    EXPECT_EQ(plain.cloud_config, settings.cloud);
    EXPECT_EQ(plain.app_data_dir.string(), "/data");
    EXPECT_TRUE(plain.conflict_resolutions.empty());

    struct Algorithms {
        json::Json names;  // null: the key is absent
        std::vector<std::string> settings_names;
        std::vector<HashAlgorithm> expected;
    } algorithm_cases[] = {
        {nullptr, {"md5"}, {HashAlgorithm::MD5}},
        {nullptr, {}, {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {json::Json::array(), {"md5"}, {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {{"md5", "MD5", "xxh3"}, {}, {HashAlgorithm::MD5, HashAlgorithm::MD5, HashAlgorithm::XXH3}},
        {{"sha-256", "Xxh128"}, {}, {HashAlgorithm::SHA256, HashAlgorithm::XXH128}},
    };
    for (const Algorithms& c : algorithm_cases) {
        SCOPED_TRACE(c.names.dump());
        settings.offload.hash_algorithms = c.settings_names;
        json::Json request = base;
        if (!c.names.is_null()) request["hashAlgorithms"] = c.names;
        EXPECT_EQ(build(request).hash_algorithms, c.expected);
    }

    // A name Korvel does not offer refuses the start, naming it and what is
    // offered: it is never dropped nor replaced by the defaults. The same
    // holds for a settings list the request falls back on.
    struct Refused {
        json::Json names;  // null: the key is absent
        std::vector<std::string> settings_names;
        std::string unknown;
    } refused_cases[] = {
        {{"crc32", "sha1"}, {"md5"}, "crc32"},
        {{"XXH64", "SHA1"}, {}, "SHA1"},
        {{"C4"}, {}, "C4"},
        {{" MD5"}, {}, " MD5"},
        {nullptr, {"MD5", "SHA-1"}, "SHA-1"},
    };
    for (const Refused& c : refused_cases) {
        SCOPED_TRACE(c.names.dump());
        settings.offload.hash_algorithms = c.settings_names;
        json::Json request = base;
        if (!c.names.is_null()) request["hashAlgorithms"] = c.names;
        auto config = attempt(request);
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().is(ErrorKind::Refused));
        EXPECT_EQ(config.error().top_message(),
                  fmt::format("Unknown hash algorithm \"{}\": Korvel offers XXH64, XXH3, XXH128, SHA256 (SHA-256) "
                              "and MD5",
                              c.unknown));
    }
    settings.offload.hash_algorithms = {};

    json::Json chosen = base;
    chosen["sourceVerify"] = false;
    chosen["postVerify"] = nullptr;  // null: the settings' value
    chosen["cascade"] = false;
    chosen["generateProxies"] = true;
    chosen["proxyConfig"] = {{"format", "ProResProxy"}, {"width", 1280}, {"burnTimecode", false}, {"crf", 18}};
    chosen["conflictResolutions"] = {
        {{"relPath", "A001/C1.MOV"}, {"destPath", "/b/A001/C1.MOV"}, {"action", "skip"}},
        {{"relPath", "A001/C2.MOV"}, {"destPath", "/a//A001/C2.MOV"}, {"action", {{"overwrite", nullptr}}}},
        json::Json::array({"A001/C1.MOV", "/b/A001/C1.MOV", "keepBoth"}),
    };
    const workflow::OffloadConfig config = build(chosen);
    EXPECT_FALSE(config.source_verify);
    EXPECT_TRUE(config.post_verify);
    EXPECT_FALSE(config.cascade);
    EXPECT_TRUE(config.generate_proxies);
    EXPECT_EQ(config.proxy_config.format, camera::transcode::ProxyFormat::ProResProxy);
    EXPECT_EQ(config.proxy_config.width, 1280u);
    // The later decision for one file wins; keys match the engine's lookup.
    EXPECT_EQ(config.conflict_resolutions,
              (std::map<std::string, ConflictAction>{{"A001/C1.MOV::/b/A001/C1.MOV", ConflictAction::KeepBoth},
                                                     {"A001/C2.MOV::/a/A001/C2.MOV", ConflictAction::Overwrite}}));
}

// The runner's end of a run, with a stand-in run body: the rules that tell
// a start from a re-run or a resume.
TEST(OffloadRunner, EndsOfARun) {
    const Error cancelled(ErrorKind::Cancelled, "Offload cancelled by user");
    const Error disk("disk on fire");
    struct Case {
        const char* what;
        std::optional<Error> error;  // none: the run succeeds
        commands::RunnerRules rules;
        std::string last_event;  // type of the last event
        std::string status;
        std::string logged;  // "code|module" of the one error-log row; "": none
        std::string tray;
    } cases[] = {
        {"success", std::nullopt, {}, "complete", "completed", "", "korvel-tray-idle"},
        {"plain failure", disk, {}, "error", "failed", "E1704|workflow::offload", "korvel-tray-error"},
        // The code travels in the error, under any context put over it; a
        // text that merely reads like a coded message is not coded.
        {"coded failure",
         KorvelError::db_lock_timeout().to_error(),
         {},
         "error",
         "failed",
         "E1204|workflow::offload",
         "korvel-tray-error"},
        {"coded failure under a context",
         Error("Cannot finish the job", KorvelError::db_lock_timeout().to_error()),
         {},
         "error",
         "failed",
         "E1204|workflow::offload",
         "korvel-tray-error"},
        {"failure whose text reads like a code",
         Error(KorvelError::db_lock_timeout().message()),
         {},
         "error",
         "failed",
         "E1704|workflow::offload",
         "korvel-tray-error"},
        {"cancelled", cancelled, {}, "terminated", "terminated", "E1007|workflow::offload", "korvel-tray-busy"},
        // A cancellation stays one under any context; a failure whose text
        // merely says "cancelled by user" (a folder of that name) is a failure.
        {"wrapped cancellation",
         Error("Cannot copy A001/C001.MOV", Error("Cannot read source file", cancelled)),
         {},
         "terminated",
         "terminated",
         "E1007|workflow::offload",
         "korvel-tray-busy"},
        {"failure naming a cancelled-by-user folder",
         Error(ErrorKind::Io, "Cannot create destination: '/media/op/cancelled by user': Input/output error"),
         {},
         "error",
         "failed",
         "E1704|workflow::offload",
         "korvel-tray-error"},
        {"failure, quiet rules",
         disk,
         {"Re-run offload", "workflow::rerun", true, false},
         "warning",
         "copying",
         "E1704|workflow::rerun",
         "korvel-tray-busy"},
        {"cancelled, quiet rules",
         Error(ErrorKind::Cancelled, "Hash cancelled by user"),
         {"Resume offload", "workflow::resume", false, false},
         "warning",
         "terminated",
         "E1007|workflow::resume",
         "korvel-tray-busy"},
        // A re-run or a resumed run ends like a start: the page and the job
        // list learn of a failure too.
        {"re-run failure", disk, commands::rerun_rules(), "error", "failed", "E1704|workflow::rerun",
         "korvel-tray-error"},
        {"re-run cancelled", cancelled, commands::rerun_rules(), "terminated", "terminated", "E1007|workflow::rerun",
         "korvel-tray-busy"},
        {"resume failure", disk, commands::resume_rules(), "error", "failed", "E1704|workflow::resume",
         "korvel-tray-error"},
        {"resume cancelled", cancelled, commands::resume_rules(), "terminated", "terminated", "E1007|workflow::resume",
         "korvel-tray-busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandHarness h;
        ASSERT_TRUE(tray::setup_tray(h.shell()));
        h.add_job("job-1", "copying");

        commands::OffloadLaunch launch;
        launch.config.job_id = "job-1";
        launch.rules = c.rules;
        launch.run = [&c](workflow::OffloadWorkflow& wf) -> Result<workflow::OffloadResult> {
            wf.emit(workflow::OffloadEvent::Warning{"one file was odd"});
            if (c.error) return fail(*c.error);
            {
                auto guard = KTRY(wf.db()->lock());
                KTRY(guard->execute("UPDATE jobs SET status = 'completed' WHERE id = ?1", wf.config().job_id));
            }
            wf.emit(workflow::OffloadEvent::Complete{});
            workflow::OffloadResult result;
            result.job_id = wf.config().job_id;
            return result;
        };
        auto running = std::make_shared<commands::RunningPaths>();
        auto started = commands::launch_offload(h.shell(), h.state(), running, std::move(launch));
        ASSERT_TRUE(started) << started.error().chain();
        ASSERT_FALSE(*started);
        h.state().offload_tasks->wait_idle();

        std::vector<json::OJson> events;
        for (const auto& e : h.shell().events())
            if (e.event == "offload-event") events.push_back(e.payload);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front()["event"]["type"], "warning");
        EXPECT_EQ(events.back()["event"]["type"], c.last_event);
        if (c.last_event == "error") {
            EXPECT_EQ(events.back()["event"]["message"], c.error->top_message());
        }
        EXPECT_EQ(h.text_of("SELECT status FROM jobs WHERE id = 'job-1'"), c.status);
        EXPECT_EQ(h.text_of("SELECT error_code || '|' || module FROM error_log WHERE job_id = 'job-1'"), c.logged);
        EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), c.logged.empty() ? 0 : 1);
        EXPECT_EQ(h.shell().tray_icon()->first, c.tray);
        EXPECT_FALSE((*h.state().workflows->lock())->contains("job-1"));
    }
}

TEST(OffloadRunner, AJobRunsOnce) {
    CommandHarness h;
    h.run_job("job-1");
    commands::OffloadLaunch launch;
    launch.config.job_id = "job-1";
    launch.run = [](workflow::OffloadWorkflow&) -> Result<workflow::OffloadResult> { return fail("must not run"); };
    auto started =
        commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(), std::move(launch));
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started);
    EXPECT_EQ((*started)->message(), "Job job-1 is already running");
    EXPECT_TRUE((*started)->is(ErrorKind::Refused));
    h.state().offload_tasks->wait_idle();
    EXPECT_TRUE(h.shell().events().empty());
    h.end_job("job-1");
}

}  // namespace
}  // namespace korvel::test
