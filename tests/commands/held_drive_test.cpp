// The rest of a run through the held drive, on real file systems (ext4
// images on loop devices, an exFAT card through exfat-fuse) and through the
// real dispatcher: a drive pulled or replaced while the media steps make
// the stills and the proxies, a resume, a re-run and a recovery refused for
// a drive that is not the job's (and naming where the job's drive is), the
// card free to be unmounted the moment the run says it may go, and a card
// that leaves while it is scanned. Every hold is a state the run is kept
// at by the test support (a tool waiting at a gate, a write held, a call
// held), never a wait for a duration.
//
// Mounting needs root and loop devices; where the machine has neither, the
// tests say so and are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "camera/media_clips.hpp"
#include "camera/tools.hpp"
#include "commands/fs_drive.hpp"
#include "commands/harness.hpp"
#include "commands/held_call.hpp"
#include "commands/loop_drive.hpp"
#include "files/source_paths.hpp"
#include "shell/tray.hpp"
#include "support/fs_hook.hpp"
#include "support/local_server.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// ffmpeg or ffprobe held at a gate the test opens: each run whose
// arguments hold `word` tells "started" through one FIFO and waits for a
// line on another before the real tool runs. With `hold_input`, the held
// run first opens the file its last argument names (as the tool reads its
// input), so a held probe of a card holds a descriptor on the card.
class HeldTool {
public:
    HeldTool(const fs::path& dir, const std::string& tool, const std::string& word, bool hold_input = false)
        : dir_(dir) {
        fs::create_directories(dir_);
        EXPECT_EQ(::mkfifo((dir_ / "started").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo((dir_ / "gate").c_str(), 0600), 0);
        // Held open both ways here, so neither end ever blocks on its open.
        started_ = ::open((dir_ / "started").c_str(), O_RDWR | O_CLOEXEC);
        gate_ = ::open((dir_ / "gate").c_str(), O_RDWR | O_CLOEXEC);
        const auto real = subprocess::find_program(tool);
        EXPECT_TRUE(real) << tool;
        const std::string d = dir_.native();
        const fs::path script = dir_ / ("korvel-test-held-" + tool);
        // Only shell built-ins while held: the tool's kill ends the whole
        // run, and with it every descriptor it holds.
        write_file(script,
                   fmt::format("#!/bin/sh\nfor a; do last=$a; done\ncase \" $* \" in *'{0}'*)\n"
                               "  if [ ! -e '{1}/released' ]; then\n"
                               "    {2}\n"
                               "    echo x > '{1}/started'; read x < '{1}/gate'\n"
                               "  fi;;\nesac\nexec '{3}' \"$@\"\n",
                               word, d, hold_input ? "exec 9< \"${last#file:}\"" : ":", real ? real->native() : tool));
        fs::permissions(script, fs::perms::owner_all);
        camera::ToolLookup lookup;
        (tool == "ffmpeg" ? lookup.ffmpeg_name : lookup.ffprobe_name) = script.native();
        camera::testing::set_tool_lookup(lookup);
    }
    ~HeldTool() {
        release();
        camera::testing::set_tool_lookup(std::nullopt);
        ::close(started_);
        ::close(gate_);
    }
    HeldTool(const HeldTool&) = delete;
    HeldTool& operator=(const HeldTool&) = delete;

    // Whether a run reached the gate within a generous limit.
    bool wait_started() {
        pollfd p{started_, POLLIN, 0};
        return ::poll(&p, 1, 120'000) == 1;
    }
    // Every run held now or later goes on.
    void release() {
        if (released_.exchange(true)) return;
        write_file(dir_ / "released", "");
        std::string lines;
        for (int i = 0; i < 64; ++i) lines += "x\n";
        EXPECT_EQ(::write(gate_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

private:
    fs::path dir_;
    int started_ = -1, gate_ = -1;
    std::atomic<bool> released_{false};
};

// A port of 127.0.0.1 that takes connections and never answers them: a
// mail server the run's mail waits for, until the test closes it.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(); }
    std::uint16_t port() const { return port_; }
    // Refuses what waits: the mail fails at once.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// An image mounted again on another folder (as a desktop mounts a drive
// plugged in again whose old mount folder is still taken), unmounted on
// every way out.
class MountedAgain {
public:
    MountedAgain(const fs::path& image, const fs::path& at) : at_(at) {
        fs::create_directories(at);
        mounted_ = run_quietly(fmt::format("mount -o loop {} {}", sh_quote(image), sh_quote(at))) == 0;
    }
    ~MountedAgain() {
        if (mounted_) (void)run_quietly(fmt::format("umount {} || umount -l {}", sh_quote(at_), sh_quote(at_)));
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

class HeldDrive : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        ASSERT_TRUE(tray::setup_tray(h.shell()));
    }

    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
    // The events of one type the run of `job` sent.
    std::vector<json::OJson> job_events(const std::string& job, std::string_view type) {
        std::vector<json::OJson> out;
        for (const auto& e : h.shell().events())
            if (e.event == "offload-event" && e.payload["jobId"] == job && e.payload["event"]["type"] == type)
                out.push_back(e.payload["event"]);
        return out;
    }
    bool warned(const std::string& job, const std::string& text) {
        for (const auto& e : job_events(job, "warning"))
            if (e["message"] == text) return true;
        return false;
    }
    std::string gone(const fs::path& drive, const fs::path& dest) {
        return fmt::format("Drive {} is no longer mounted: {}", q(drive), q(dest));
    }
    std::int64_t tasks_with(const std::string& job, std::string_view column) {
        return h.count_of(
            fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND COALESCE({}, '') != ''", job, column));
    }
    // Every row of `table` whose `key` is `value`, every column, in order.
    std::string rows_of(std::string_view table, std::string_view key, const std::string& value) {
        const std::string columns = h.text_of(
            fmt::format("SELECT group_concat('quote(' || name || ')', ' || ''|'' || ') FROM pragma_table_info('{}')",
                        table));
        return h.text_of(
            fmt::format("SELECT group_concat(r, char(10)) FROM (SELECT {} AS r FROM {} WHERE {} = '{}' ORDER BY rowid)",
                        columns, table, key, value));
    }
    // Everything of the job in the database.
    std::string job_rows(const std::string& job) {
        return rows_of("jobs", "id", job) + "\n" + rows_of("copy_tasks", "job_id", job) + "\n" +
               rows_of("job_drives", "job_id", job) + "\n" + rows_of("error_log", "job_id", job);
    }
    // Every entry below `folder` and what each file holds.
    std::map<std::string, std::string> held_files(const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (const std::string& p : entries_below(folder))
            out[p] = fs::is_regular_file(fs::symlink_status(p)) ? read_file(p) : std::string("(folder)");
        return out;
    }

    // A card of three real clips in three folders, and a file besides.
    void make_clip_card(const fs::path& root) {
        for (int i = 1; i <= 3; ++i)
            camera::test_clips::make_drop_frame_clip(root / fmt::format("A00{0}/C000{0}.MOV", i));
        write_file(root / "NOTES.txt", "roll 1");
    }
    json::Json proxy_request(const fs::path& source, const std::vector<fs::path>& dests) {
        json::Json paths = json::Json::array();
        for (const fs::path& d : dests) paths.push_back(d.string());
        return {{"name", "Day 2 A-cam"},
                {"sourcePath", source.string()},
                {"destPaths", paths},
                {"hashAlgorithms", json::Json::array({"XXH64"})},
                {"generateProxies", true},
                {"proxyConfig", {{"format", "H264"}, {"width", 160}, {"burnTimecode", false}, {"crf", 30}}}};
    }
    std::string start_request(json::Json request) {
        const Reply r = h.call("start_offload", {{"request", std::move(request)}});
        EXPECT_TRUE(r.success()) << r.text;
        return r.success() && r.data().is_string() ? r.data().get<std::string>() : "";
    }
    void set_email(std::uint16_t port) {
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        settings::EmailSettings& e = (*settings)->email;
        e.enabled = true;
        e.smtp_host = "127.0.0.1";
        e.smtp_port = port;
        e.from_address = "korvel@studio.example";
        e.to_address = "dit@studio.example";
        e.use_tls = false;
    }
};

// ---------------------------------------------------------------- the media steps

// The first destination's drive pulled, or another drive mounted in its
// place holding clips of the same names, while the stills or the proxies
// are made from its copies: nothing is made or written in the folder it
// leaves behind or on the other drive, no still or proxy read from or
// written to it after it left is recorded, and the job ends with the
// drive's text.
TEST_F(HeldDrive, ADrivePulledOrReplacedDuringTheMediaStepsGetsNothing) {
    struct Case {
        const char* what;
        const char* word;  // what the held tool runs are told by
        bool stranger;
    } cases[] = {
        {"pulled during the proxies", " libx264 ", false},
        {"replaced during the proxies", " libx264 ", true},
        {"pulled during the stills", " image2 ", false},
        {"replaced during the stills", " image2 ", true},
    };
    const fs::path card = h.dir() / "card";
    make_clip_card(card);
    // The other drive's clips: other pictures under the same names.
    const fs::path other_clips = h.dir() / "other-clips";
    for (int i = 1; i <= 3; ++i)
        camera::test_clips::make_drop_frame_clip(other_clips / fmt::format("DAY2/A00{0}/C000{0}.MOV", i), "2");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string name = fmt::format("SHUTTLE{}", n);
        const auto shuttle = drive(name, 64);
        SKIP_UNLESS_MOUNTED(shuttle);
        const fs::path dest = media / name / "DAY2";
        const fs::path other = h.dir() / fmt::format("raid{}", n) / "DAY2";

        std::unique_ptr<LoopDrive> stranger;
        std::map<std::string, std::string> stranger_had;
        std::string job;
        {
            HeldTool tool(h.dir() / fmt::format("bin{}", n), "ffmpeg", c.word);
            job = start_request(proxy_request(card, {dest, other}));
            ASSERT_FALSE(job.empty());
            ASSERT_TRUE(tool.wait_started());
            ASSERT_TRUE(shuttle->pull());
            if (c.stranger) {
                stranger = drive_at(fmt::format("STRANGER{}", n), media / name, 64);
                SKIP_UNLESS_MOUNTED(stranger);
                fs::copy(other_clips, media / name, fs::copy_options::recursive);
                stranger_had = held_files(media / name);
            }
            tool.release();
            wait_end(job);
        }

        if (c.stranger) {
            EXPECT_EQ(held_files(media / name), stranger_had);
        } else {
            EXPECT_EQ(entries_below(media / name), std::vector<std::string>{});
        }
        EXPECT_EQ(status_of(job), "completed_with_errors");
        EXPECT_TRUE(warned(job, gone(media / name, dest)));
        EXPECT_EQ(tasks_with(job, "proxy_path"), 0);
        if (std::string_view(c.word) == " image2 ") {
            EXPECT_EQ(tasks_with(job, "thumbnail_path"), 0);
        }
        EXPECT_TRUE(job_events(job, "proxyTranscodeCompleted").empty());
        // The other destination has every copy.
        EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status = "
                                         "'completed' AND dest_path LIKE '{}/%'",
                                         job, text::path_text(other))),
                  4);
    }
}

// ---------------------------------------------------------------- kept both

// The free name of a copy kept beside another is looked for in the folder
// the run holds: a folder put in its place by now, other names in it, has
// no say in it, and the copy lands beside the one it is kept with.
TEST_F(HeldDrive, AKeptBothNameIsFoundInTheHeldFolder) {
    fill(h.dir() / "card");
    const fs::path raid = h.dir() / "raid";
    const fs::path dest = raid / "DAY2";
    write_file(dest / "A001" / "C0001.MOV", "the earlier copy");
    write_file(dest / "A001" / "C0001_copy.MOV", "the earlier copy kept both");
    Gate verified;
    h.state().phase_end_listener = [hold = verified.holder()](const std::string&, workflow::OffloadPhase ended) {
        if (ended == workflow::OffloadPhase::SourceVerify) hold();
    };
    struct Reset {
        AppState& state;
        ~Reset() { state.phase_end_listener = nullptr; }
    } reset{h.state()};
    json::Json request = {{"name", "Day 2 A-cam"},
                          {"sourcePath", (h.dir() / "card").string()},
                          {"destPaths", json::Json::array({dest.string()})},
                          {"sourceVerify", true},
                          {"conflictResolutions",
                           json::Json::array({{{"relPath", "A001/C0001.MOV"},
                                               {"destPath", (dest / "A001" / "C0001.MOV").string()},
                                               {"action", "keepBoth"}}})}};
    const std::string job = start_request(request);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(verified.wait_reached());
    fs::rename(raid, h.dir() / "raid-moved");
    write_file(dest / "A001" / "C0001.MOV", "another folder's");
    verified.release();
    wait_end(job);

    const fs::path moved = h.dir() / "raid-moved" / "DAY2";
    EXPECT_EQ(status_of(job), "completed");
    EXPECT_EQ(read_file(moved / "A001" / "C0001.MOV"), "the earlier copy");
    EXPECT_EQ(read_file(moved / "A001" / "C0001_copy.MOV"), "the earlier copy kept both");
    EXPECT_EQ(read_file(moved / "A001" / "C0001_copy_2.MOV"), files["A001/C0001.MOV"]);
    EXPECT_EQ(h.text_of(fmt::format("SELECT status || '|' || dest_path FROM copy_tasks WHERE job_id = '{}' AND "
                                    "source_path LIKE '%/A001/C0001.MOV'",
                                    job)),
              "completed|" + (dest / "A001" / "C0001_copy_2.MOV").string());
    EXPECT_EQ(held_files(raid),
              (std::map<std::string, std::string>{{dest.string(), "(folder)"},
                                                  {(dest / "A001").string(), "(folder)"},
                                                  {(dest / "A001" / "C0001.MOV").string(), "another folder's"}}));
}

// ---------------------------------------------------------------- refusals

class HeldDriveRefusals : public HeldDrive {
protected:
    fs::path mount = media / "SHUTTLE";
    fs::path dest = mount / "DAY2";
    fs::path other = h.dir() / "raid" / "DAY2";

    // A job written to the shuttle and the raid, the shuttle pulled in the
    // middle of a copy: "completed_with_errors", its copies there failed.
    std::string cut_job(LoopDrive& shuttle) {
        fill(h.dir() / "card");
        HeldWrite held(h.state(), dest / "A001", "C0001.MOV.tmp");
        const std::string job = start(h.dir() / "card", {dest, other});
        EXPECT_FALSE(job.empty());
        EXPECT_TRUE(held.wait_reached());
        EXPECT_TRUE(shuttle.pull());
        held.release();
        wait_end(job);
        EXPECT_EQ(status_of(job), "completed_with_errors");
        return job;
    }

    // Resume, re-run and recover of `job` are each refused with `text`,
    // and change nothing: no row of the job, no file below `folder`.
    void expect_refused_unchanged(const std::string& job, const std::string& text, const fs::path& folder) {
        const std::string rows = job_rows(job);
        const std::map<std::string, std::string> files_there = held_files(folder);
        const std::int64_t jobs = h.count_of("SELECT COUNT(*) FROM jobs");
        const Reply progress = h.call("get_job_progress", {{"jobId", job}});
        ASSERT_TRUE(progress.success()) << progress.text;

        const Reply resumed = h.call("resume_offload", {{"jobId", job}});
        EXPECT_FALSE(resumed.success());
        EXPECT_EQ(resumed.error(), text);
        const Reply rerun = h.call("rerun_offload", {{"originalJobId", job}});
        EXPECT_FALSE(rerun.success());
        EXPECT_EQ(rerun.error(), text);
        const Reply recovered = h.call("recover_job", {{"jobId", job}});
        EXPECT_FALSE(recovered.success());
        EXPECT_EQ(recovered.error(), text);

        EXPECT_FALSE(running(job));
        h.state().offload_tasks->wait_idle();
        EXPECT_EQ(job_rows(job), rows);
        EXPECT_EQ(held_files(folder), files_there);
        EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), jobs);
        EXPECT_EQ(h.call("get_job_progress", {{"jobId", job}}).text, progress.text);
    }
};

// Another drive mounted where the job's drive was, holding the files a
// repair would remove: the resume, the re-run and the recovery are refused
// before anything is changed.
TEST_F(HeldDriveRefusals, ARefusalForAnotherDriveChangesNoFileAndNoRow) {
    const auto shuttle = drive("SHUTTLE");
    SKIP_UNLESS_MOUNTED(shuttle);
    const std::string job = cut_job(*shuttle);
    ASSERT_FALSE(job.empty());

    const auto stranger = drive_at("STRANGER", mount);
    SKIP_UNLESS_MOUNTED(stranger);
    for (const char* rel : {"A001/C0001.MOV.tmp", "A001/C0002.MOV.tmp", "A001/C0003.MOV", "NOTES.txt.tmp"})
        write_file(dest / rel, fmt::format("the other drive's {}", rel));
    expect_refused_unchanged(job, fmt::format("{} is not on the drive this job was written to", q(dest)), mount);
}

// The job's drive plugged in again at another folder (its old one left
// empty, or taken by another drive): the refusal names where it is now.
TEST_F(HeldDriveRefusals, ARefusalNamesWhereTheJobsDriveIsMountedNow) {
    const auto shuttle = drive("SHUTTLE");
    SKIP_UNLESS_MOUNTED(shuttle);
    const std::string job = cut_job(*shuttle);
    ASSERT_FALSE(job.empty());
    const fs::path again = media / "SHUTTLE1";
    MountedAgain plugged(images / "SHUTTLE.img", again);
    ASSERT_TRUE(plugged.mounted());
    const std::string text =
        fmt::format("{} is not on the drive this job was written to; that drive is now mounted at {}", q(dest),
                    q(again));
    {
        SCOPED_TRACE("its old folder empty");
        expect_refused_unchanged(job, text, again);
    }
    {
        SCOPED_TRACE("another drive in its old folder");
        const auto stranger = drive_at("STRANGER", mount);
        SKIP_UNLESS_MOUNTED(stranger);
        write_file(dest / "A001" / "C0001.MOV.tmp", "the other drive's");
        expect_refused_unchanged(job, text, again);
        EXPECT_EQ(read_file(dest / "A001" / "C0001.MOV.tmp"), "the other drive's");
    }
}

// ---------------------------------------------------------------- the card

// A cascade from an exFAT card whose clips are still being probed: when
// the card is released it can be unmounted at once (no descriptor, map,
// folder or tool of the run is left on it), the cascade goes on, and the
// rushes log says the card may go, as the window did.
TEST_F(HeldDrive, AReleasedCardCanBeUnmountedAtOnce) {
    const auto card = std::make_unique<FsDrive>(FsKind::Exfat, images / "B002.img", media / "B002", 64);
    SKIP_UNLESS_MOUNTED(card);
    const fs::path root = media / "B002";
    fill(root);
    make_clip_card(root / "CLIPS");
    const fs::path primary = h.dir() / "raid" / "DAY2";
    const fs::path secondary = h.dir() / "shuttle" / "DAY2";

    // Every probe of a clip on the card holds it open, and waits.
    HeldTool probes(h.dir() / "bin", "ffprobe", "file:" + root.native() + "/", true);
    HeldWrite held(h.state(), secondary / "A001", "C0001.MOV.tmp");
    const std::string job = start(root, {primary, secondary}, true);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(probes.wait_started());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(wait_until([&] { return events_of("sourceReleased").size() == 1; }));
    EXPECT_EQ(run_quietly("umount " + sh_quote(root)), 0) << "the released card is still in use";
    held.release();
    probes.release();
    wait_end(job);

    EXPECT_EQ(status_of(job), "completed");
    for (const auto& [rel, content] : files) EXPECT_EQ(read_file(secondary / rel), content) << rel;
    EXPECT_TRUE(fs::is_directory(primary / "ascmhl"));
    EXPECT_TRUE(fs::is_directory(secondary / "ascmhl"));
    // The clips are described all the same, from their copies.
    EXPECT_EQ(h.count_of(fmt::format(
                  "SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND COALESCE(resolution, '') = '320x180'", job)),
              6);
    const Reply text = h.call("copy_rushes_log_clipboard", {{"date", h.text_of("SELECT date('now')")}});
    ASSERT_TRUE(text.success()) << text.text;
    EXPECT_NE(text.data().get<std::string>().find("\tSafe to release source"), std::string::npos)
        << text.data().get<std::string>();
}

// At the job's end the card is free when the run says so, while the run
// still waits for its mail.
TEST_F(HeldDrive, TheCardIsFreeWhenTheJobsEndIsTold) {
    const auto card = std::make_unique<FsDrive>(FsKind::Exfat, images / "B002.img", media / "B002", 64);
    SKIP_UNLESS_MOUNTED(card);
    const fs::path root = media / "B002";
    fill(root);
    SilentServer mail;
    ASSERT_NE(mail.port(), 0);
    set_email(mail.port());

    const std::string job = start(root, {h.dir() / "raid" / "DAY2"});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wait_until([&] { return events_of("complete").size() == 1; }));
    EXPECT_TRUE(running(job)) << "the run no longer waits for its mail";
    EXPECT_EQ(run_quietly("umount " + sh_quote(root)), 0) << "the card is still in use at the job's end";
    mail.close();
    wait_end(job);
    EXPECT_EQ(status_of(job), "completed");
}

// A card pulled while it is scanned (by the start's check of it, or by the
// run's own scan) ends as a card pulled later does: E1406 with the card's
// text, a job row, an error-log row and the failure mail. A card that is
// there and empty is told so.
TEST_F(HeldDrive, ACardPulledDuringTheScanIsALostCard) {
    LocalServer smtp{{kDebianPython, support_script("smtp_server.py").string(), "--out", (h.dir() / "smtp").string()},
                     h.dir() / "smtp"};
    set_email(static_cast<std::uint16_t>(smtp.port()));
    struct Case {
        const char* what;
        bool run_thread;
    } cases[] = {{"the start's check", false}, {"the run's scan", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string name = fmt::format("B00{}", n);
        const auto card = drive(name);
        SKIP_UNLESS_MOUNTED(card);
        const fs::path root = media / name;
        fill(root);

        std::string job;
        {
            HeldCall held(FsCall::ListFolder, root, false, c.run_thread);
            std::future<Reply> started = h.post(
                "start_offload",
                {{"request",
                  {{"name", "Day 2 A-cam"},
                   {"sourcePath", root.string()},
                   {"destPaths", json::Json::array({(h.dir() / fmt::format("raid{}", n) / "DAY2").string()})}}}});
            ASSERT_TRUE(held.wait_reached());
            ASSERT_TRUE(card->pull());
            held.release();
            const Reply r = started.get();
            ASSERT_TRUE(r.success()) << r.text;
            job = r.data().get<std::string>();
            wait_end(job);
        }
        const std::string lost = fmt::format("Source {} is no longer mounted", q(root));
        EXPECT_EQ(status_of(job), "failed");
        const auto errors = job_events(job, "error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"], lost);
        EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM error_log WHERE job_id = '{}' AND error_code = "
                                         "'E1406' AND message = '[E1406] Source ejected during operation: {}'",
                                         job, q(root))),
                  1);
        const fs::path message = smtp.out() / fmt::format("message-{}.json", n);
        ASSERT_TRUE(fs::exists(message));
        const auto mail = json::parse(read_file(message));
        ASSERT_TRUE(mail);
        EXPECT_EQ((*mail)["subject"], "[Korvel] OFFLOAD FAILED: Day 2 A-cam");
        EXPECT_NE((*mail)["body"].get<std::string>().find(
                      fmt::format("<strong>Error:</strong><br/>Source &quot;{}&quot; is no longer mounted",
                                  root.string())),
                  std::string::npos)
            << (*mail)["body"];
    }

    // Present and empty: no job.
    fs::create_directories(h.dir() / "empty");
    const Reply empty = h.call("start_offload", {{"request",
                                                  {{"name", "Day 3"},
                                                   {"sourcePath", (h.dir() / "empty").string()},
                                                   {"destPaths", json::Json::array({(h.dir() / "raid9").string()})}}}});
    EXPECT_FALSE(empty.success());
    EXPECT_EQ(empty.error(), "No files found in source directory: " + (h.dir() / "empty").string());
}

}  // namespace
}  // namespace korvel::test
