// E-mail through the real dispatcher and runners: the test command, and the
// messages a finished and a failed offload send to a real SMTP server on
// 127.0.0.1 (plain SMTP: the password may go, the server is this machine).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "commands/offload.hpp"
#include "shell/tray.hpp"
#include "store/job_store.hpp"
#include "support/file_faults.hpp"
#include "support/local_server.hpp"
#include "util/log.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// A port of 127.0.0.1 where nothing listens (it was just free).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

class EmailCommands : public ::testing::Test {
protected:
    CommandHarness h;
    LocalServer server{{kDebianPython, support_script("smtp_server.py").string(), "--out", (h.dir() / "smtp").string(),
                        "--user", "dit", "--password", "cart-pass", "--auth-required"},
                       h.dir() / "smtp"};

    void SetUp() override {
        ASSERT_TRUE(tray::setup_tray(h.shell()));
        ASSERT_TRUE(h.credentials().set(credential_accounts::smtp_password, "cart-pass"));
        set_email([&](settings::EmailSettings& e) {
            e.enabled = true;
            e.smtp_host = "127.0.0.1";
            e.smtp_port = static_cast<std::uint16_t>(server.port());
            e.smtp_username = "dit";
            e.from_address = "korvel@studio.example";
            e.to_address = "Data Wrangler <dit@studio.example>";
            e.use_tls = false;
        });
    }

    void set_email(const std::function<void(settings::EmailSettings&)>& change) {
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        change((*settings)->email);
    }

    std::vector<json::Json> messages() {
        std::vector<json::Json> out;
        for (int i = 1; fs::exists(server.out() / fmt::format("message-{}.json", i)); ++i)
            out.push_back(*json::parse(read_file(server.out() / fmt::format("message-{}.json", i))));
        return out;
    }
};

TEST_F(EmailCommands, TestEmailAnswers) {
    const Reply sent = h.call("send_test_email");
    ASSERT_TRUE(sent.success()) << sent.text;
    EXPECT_EQ(sent.data(), true);
    const auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "[Korvel] Offload Complete: Test Notification (42 files)");
    EXPECT_EQ(got[0]["rcpt_tos"], json::Json::array({"dit@studio.example"}));

    set_email([](settings::EmailSettings& e) { e.smtp_host.clear(); });
    const Reply no_host = h.call("send_test_email");
    EXPECT_TRUE(no_host.resolved);
    EXPECT_FALSE(no_host.success());
    EXPECT_EQ(no_host.error(), "Email test failed: SMTP host is not configured");
    EXPECT_TRUE(no_host.value["errorInfo"].is_null());

    set_email([](settings::EmailSettings& e) {
        e.smtp_host = "127.0.0.1";
        e.smtp_username = "intruder";
    });
    // libcurl's own reason follows the sender's text.
    EXPECT_EQ(h.call("send_test_email").error(), "Email test failed: Failed to send email notification: Login denied");
    set_email([&](settings::EmailSettings& e) {
        e.smtp_port = free_port();
        e.smtp_username = "dit";
    });
    const std::string refused = h.call("send_test_email").error();
    EXPECT_TRUE(refused.starts_with("Email test failed: Failed to send email notification: ")) << refused;
    EXPECT_NE(refused.find("onnect"), std::string::npos) << refused;

    set_email([](settings::EmailSettings& e) {
        e.enabled = false;
        e.smtp_host.clear();
    });
    const Reply disabled = h.call("send_test_email");
    EXPECT_TRUE(disabled.success());
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(EmailCommands, AFinishedOffloadSendsTheCompletedMessage) {
    Card card(h.dir() / "card");
    const fs::path dest = h.dir() / "shuttle";
    const Reply started =
        h.call("start_offload",
               {{"request",
                 {{"name", "Day 1 <A-cam>"}, {"sourcePath", card.root.string()}, {"destPaths", {dest.string()}}}}});
    ASSERT_TRUE(started.success()) << started.text;
    const std::string job = started.data().get<std::string>();
    h.state().offload_tasks->wait_idle();
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");

    const auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "[Korvel] Offload Complete: Day 1 <A-cam> (3 files)");
    const std::string body = got[0]["body"];
    EXPECT_NE(body.find("<h3 style=\"margin:0 0 16px;\">Day 1 &lt;A-cam&gt;</h3>"), std::string::npos);
    EXPECT_NE(body.find(">Files</td><td style=\"padding:8px 0;text-align:right;\">3</td>"), std::string::npos);
    EXPECT_NE(body.find("MHL Generated"), std::string::npos);
}

// A run whose copies failed on one drive ends "completed_with_errors", and
// its mail says so, naming the copies not made and why, instead of "Offload
// Complete", and never calling them failed hash verifications.
TEST_F(EmailCommands, AnOffloadWithCopiesNotMadeNamesThemAndTheirCause) {
    Card card(h.dir() / "card");
    const fs::path good = h.dir() / "shuttle";
    const fs::path full = h.dir() / "full";
    const auto faults = std::make_shared<FileFaults>();
    faults->write_fault = [&](const fs::path& temp, std::uint64_t) -> std::optional<int> {
        if (temp.native().starts_with(full.native() + "/")) return ENOSPC;
        return std::nullopt;
    };
    h.state().file_calls = faults;
    const Reply started = h.call(
        "start_offload",
        {{"request",
          {{"name", "Day 1"}, {"sourcePath", card.root.string()}, {"destPaths", {good.string(), full.string()}}}}});
    ASSERT_TRUE(started.success()) << started.text;
    const std::string job = started.data().get<std::string>();
    ASSERT_TRUE(wait_until([&] {
        return !h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}' AND status "
                                      "IN ('completed', 'completed_with_errors', 'failed')",
                                      job))
                    .empty();
    }));
    h.state().offload_tasks->wait_idle();
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");

    const auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "[Korvel] Offload Completed With Errors: Day 1 (3 copies not made)");
    const std::string body = got[0]["body"];
    EXPECT_NE(body.find("background:#ff9800;"), std::string::npos);
    EXPECT_EQ(body.find("Offload Complete<"), std::string::npos);
    EXPECT_EQ(body.find("hash verification"), std::string::npos) << body;
    EXPECT_NE(body.find("<p>3 copies were not made:</p>"), std::string::npos) << body;
    EXPECT_NE(body.find("<li><code>" + full.string() + "/NOTES.txt</code>: "), std::string::npos) << body;
    EXPECT_NE(body.find("No space left on device"), std::string::npos) << body;
}

// A copy that reads back different from the card is told as what it is: a
// hash mismatch, in the subject and in the body.
TEST_F(EmailCommands, AHashMismatchIsToldAsSuch) {
    Card card(h.dir() / "card");
    const fs::path dest = h.dir() / "shuttle";
    {
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        (*settings)->offload.max_retries = 0;  // the mismatch stays
    }
    CopyGate gate(h.state());
    const Reply started =
        h.call("start_offload",
               {{"request", {{"name", "Day 1"}, {"sourcePath", card.root.string()}, {"destPaths", {dest.string()}}}}});
    ASSERT_TRUE(started.success()) << started.text;
    const std::string job = started.data().get<std::string>();
    ASSERT_TRUE(gate.wait_reached());
    // One byte of one copy changes on the drive between the copy and its
    // checks.
    const fs::path copy = dest / "A001" / "C0002.MOV";
    std::string bytes = read_file(copy);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x5a);
    write_file(copy, bytes);
    gate.release();
    ASSERT_TRUE(h.wait_job_end(job));
    ASSERT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed_with_errors");

    const auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "[Korvel] Offload Completed With Errors: Day 1 (1 hash mismatch)");
    const std::string body = got[0]["body"];
    EXPECT_NE(body.find("<p>1 copy failed hash verification (the copy differs from the source):</p>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<li><code>" + copy.string() + "</code>: "), std::string::npos) << body;
    EXPECT_EQ(body.find("not made"), std::string::npos) << body;
}

TEST_F(EmailCommands, AFailedRunSendsTheFailureMessageAndKeepsItsStatus) {
    struct Case {
        const char* what;
        std::string smtp_user;  // "intruder": the server refuses the login
    } cases[] = {{"delivered", "dit"}, {"refused by the server", "intruder"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_email([&](settings::EmailSettings& e) { e.smtp_username = c.smtp_user; });
        const std::string job = fmt::format("job-{}", c.smtp_user);
        h.add_job(job, "copying");
        commands::OffloadLaunch launch;
        launch.config.job_id = job;
        launch.config.job_name = "Day 2 B-cam";
        launch.run = [](workflow::OffloadWorkflow&) -> Result<workflow::OffloadResult> {
            return fail("Source card vanished");
        };
        auto started = commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(),
                                                std::move(launch));
        ASSERT_TRUE(started && !*started);
        h.state().offload_tasks->wait_idle();
        // A failed send is only logged: the job keeps the runner's status.
        EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "failed");
    }
    const auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "[Korvel] OFFLOAD FAILED: Day 2 B-cam");
    EXPECT_NE(std::string(got[0]["body"]).find("<strong>Error:</strong><br/>Source card vanished"), std::string::npos);
    // The refused send is kept in the job's error log with the server's reason.
    EXPECT_EQ(h.text_of("SELECT message FROM error_log WHERE job_id = 'job-intruder' AND error_code = 'E1603'"),
              "[E1603] Email send failed: Failed to send email notification: Login denied");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log WHERE job_id = 'job-dit' AND error_code = 'E1603'"), 0);
}

// The event that ends a failed run, the job's error-log row and the mail
// tell one error: its code, and its own text (the row adds the cause).
TEST_F(EmailCommands, AFailedRunTellsOneErrorInItsEventItsRowAndItsMail) {
    const KorvelError coded =
        KorvelError::dest_write_failed("/mnt/A/Day 5/C001.mov",
                                       Error(ErrorKind::Io, "No space left on device (os error 28)"));
    h.add_job("job-coded", "copying");
    commands::OffloadLaunch launch;
    launch.config.job_id = "job-coded";
    launch.config.job_name = "Day 5 A-cam";
    launch.run = [&coded](workflow::OffloadWorkflow&) -> Result<workflow::OffloadResult> {
        return fail(coded.to_error());
    };
    auto started =
        commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(), std::move(launch));
    ASSERT_TRUE(started && !*started);
    h.state().offload_tasks->wait_idle();

    const std::string text = "[E1002] Failed to write destination file: /mnt/A/Day 5/C001.mov";
    std::vector<json::OJson> events;
    for (const auto& e : h.shell().events())
        if (e.event == "offload-event") events.push_back(e.payload);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"]["type"], "error");
    EXPECT_EQ(events.back()["event"]["message"], text);

    EXPECT_EQ(h.text_of("SELECT error_code || '|' || message FROM error_log WHERE job_id = 'job-coded'"),
              "E1002|" + text + ": No space left on device (os error 28)");
    EXPECT_EQ(h.text_of("SELECT status FROM jobs WHERE id = 'job-coded'"), "failed");

    const auto got = messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "[Korvel] OFFLOAD FAILED: Day 5 A-cam");
    const std::string body = got[0]["body"];
    EXPECT_NE(body.find("<strong>Error:</strong><br/>" + text + "\n"), std::string::npos) << body;
}

TEST_F(EmailCommands, NoMessageWhenDisabledAtStartOrCancelled) {
    struct Case {
        const char* what;
        bool enabled;
        Error error;
    } cases[] = {{"disabled", false, Error("Source card vanished")},
                 {"cancelled", true, Error(ErrorKind::Cancelled, "Offload cancelled by user")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_email([&](settings::EmailSettings& e) { e.enabled = c.enabled; });
        commands::OffloadLaunch launch;
        launch.config.job_id = std::string("job-") + c.what;
        launch.run = [&c](workflow::OffloadWorkflow&) -> Result<workflow::OffloadResult> { return fail(c.error); };
        auto started = commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(),
                                                std::move(launch));
        ASSERT_TRUE(started && !*started);
        h.state().offload_tasks->wait_idle();
    }
    EXPECT_TRUE(messages().empty());
}

// A quit never loses the e-mail of a run that has just ended: the runner
// waits for its send before it lets go of the job, and the quit waits for
// the sends in flight before it closes the database. No thread is left
// behind, and nothing new starts once the quit has begun.
TEST(EmailAtQuit, TheQuitWaitsForTheSendInFlight) {
    CommandHarness h;
    const fs::path gate = h.dir() / "release-the-message";
    LocalServer server{{kDebianPython, support_script("smtp_server.py").string(), "--out", (h.dir() / "smtp").string(),
                        "--hold", gate.string()},
                       h.dir() / "smtp"};
    ASSERT_TRUE(tray::setup_tray(h.shell()));
    {
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        auto& e = (*settings)->email;
        e.enabled = true;
        e.smtp_host = "127.0.0.1";
        e.smtp_port = static_cast<std::uint16_t>(server.port());
        e.from_address = "korvel@studio.example";
        e.to_address = "dit@studio.example";
        e.use_tls = false;
    }
    h.add_job("job-quit", "copying");
    commands::OffloadLaunch launch;
    launch.config.job_id = "job-quit";
    launch.config.job_name = "Day 3 C-cam";
    launch.run = [](workflow::OffloadWorkflow&) -> Result<workflow::OffloadResult> { return fail("Card pulled"); };
    auto started =
        commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(), std::move(launch));
    ASSERT_TRUE(started && !*started);

    // The server holds the message: the send is in flight, and the run is
    // still registered while it lasts.
    ASSERT_TRUE(wait_until([&] { return fs::exists(server.out() / "holding"); }))
        << "the server never held the message";
    {
        auto map = h.state().workflows->lock();
        ASSERT_TRUE(map);
        EXPECT_TRUE((*map)->contains("job-quit"));
    }

    std::atomic<bool> closed{false};
    std::size_t left = 99;
    std::thread quit([&] {
        left = commands::quit_offloads(h.state(), [&](std::chrono::steady_clock::time_point) {
            // The message is in by the time the database is closed.
            EXPECT_TRUE(fs::exists(server.out() / "message-1.json"));
            closed = true;
        });
    });
    write_file(gate, "go");
    quit.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(left, 0u);
    ASSERT_TRUE(fs::exists(server.out() / "message-1.json"));
    const auto message = *json::parse(read_file(server.out() / "message-1.json"));
    EXPECT_EQ(message["subject"], "[Korvel] OFFLOAD FAILED: Day 3 C-cam");
    {
        auto map = h.state().workflows->lock();
        ASSERT_TRUE(map);
        EXPECT_FALSE((*map)->contains("job-quit"));
    }

    // Nothing starts once the quit has begun.
    commands::OffloadLaunch late;
    late.config.job_id = "job-late";
    late.run = [](workflow::OffloadWorkflow&) -> Result<workflow::OffloadResult> { return fail("never runs"); };
    h.add_job("job-late", "pending");
    auto refused =
        commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(), std::move(late));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top_message(), "Korvel is quitting: no new offload thread starts");
}

// Starts `launch`, waits until its run is under way (`running`), and quits
// as the program does, closing the database first; the closed connection is
// kept in `kept`. No run is left over.
void quit_closing_the_database(CommandHarness& h, commands::OffloadLaunch launch, const std::atomic<bool>& running,
                               db::Connection& kept) {
    auto started =
        commands::launch_offload(h.shell(), h.state(), std::make_shared<commands::RunningPaths>(), std::move(launch));
    ASSERT_TRUE(started && !*started);
    ASSERT_TRUE(wait_until([&] { return running.load(); })) << "the offload did not start";
    const std::size_t left = commands::quit_offloads(h.state(), [&](std::chrono::steady_clock::time_point) {
        auto guard = h.state().db->lock();
        ASSERT_TRUE(guard);
        kept = std::move(**guard);
        **guard = db::Connection();
    });
    EXPECT_EQ(left, 0u);
}

// The database `quit_closing_the_database` closed, open again for the
// test's own looks.
void open_again(CommandHarness& h, db::Connection& kept) {
    auto guard = h.state().db->lock();
    ASSERT_TRUE(guard);
    **guard = std::move(kept);
}

// A quit cuts running offloads off: the database is closed first, so that
// their rows keep the status they had (the next start resumes them), then
// the runs are cancelled and their threads joined.
TEST(OffloadsAtQuit, RunsAreCutOffAndTheirRowsKeepTheirStatus) {
    CommandHarness h;
    ASSERT_TRUE(tray::setup_tray(h.shell()));
    h.add_job("job-long", "copying");
    std::atomic<bool> running{false};
    commands::OffloadLaunch launch;
    launch.config.job_id = "job-long";
    launch.config.job_name = "Day 4";
    launch.run = [&](workflow::OffloadWorkflow& wf) -> Result<workflow::OffloadResult> {
        running = true;
        // Held until the quit cancels it; a quit that never does fails the
        // test instead of holding it to its time limit.
        EXPECT_TRUE(wait_until([&] { return wf.cancel_token().is_cancelled(); }))
            << "the quit did not cancel the running offload";
        return workflow::fail_cancelled();
    };
    db::Connection kept;
    ASSERT_NO_FATAL_FAILURE(quit_closing_the_database(h, std::move(launch), running, kept));
    ASSERT_NO_FATAL_FAILURE(open_again(h, kept));
    EXPECT_EQ(h.text_of("SELECT status FROM jobs WHERE id = 'job-long'"), "copying");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 0);
}

// A run that is not at a cancellation point when the quit closes the
// database (one still walking its card and writing its task rows) fails at
// its next use of it with the closed database's error. That is the quit's
// cut-off, not a failure of the job: no "error" event reaches the page, the
// log records no error, and the job's row keeps its status for the next
// start.
TEST(OffloadsAtQuit, ARunCutOffByTheClosedDatabaseIsNoFailure) {
    CommandHarness h;
    const fs::path log_file = h.dir() / "logs" / "Korvel.log";
    ASSERT_TRUE(log::init({log::Level::Info, false, log_file}));
    h.add_job("job-scan", "pending");
    std::atomic<bool> running{false};
    commands::OffloadLaunch launch;
    launch.config.job_id = "job-scan";
    launch.config.job_name = "Day 5";
    launch.run = [&](workflow::OffloadWorkflow& wf) -> Result<workflow::OffloadResult> {
        running = true;
        // Writes to the database as a scan writes its rows, until a write
        // fails; a quit that never closes it fails the test.
        Status written = ok();
        EXPECT_TRUE(wait_until([&] {
            auto guard = wf.db()->lock();
            if (!guard) return true;
            written = job_store::update_job_status(**guard, "job-scan", job_store::JobStatus::Pending);
            return !written;
        })) << "the quit did not close the database";
        if (!written) return fail(std::move(written).error());
        return fail("the database stayed open");
    };
    db::Connection kept;
    ASSERT_NO_FATAL_FAILURE(quit_closing_the_database(h, std::move(launch), running, kept));
    log::flush();
    const std::string logged = fs::exists(log_file) ? read_file(log_file) : std::string();
    ASSERT_TRUE(log::init(log::Config{}));
    ASSERT_NO_FATAL_FAILURE(open_again(h, kept));
    EXPECT_EQ(logged.find("[ERROR]"), std::string::npos) << logged;
    EXPECT_NE(logged.find("stopped by the quit: database connection is closed"), std::string::npos) << logged;
    for (const auto& e : h.shell().events()) {
        if (e.event == "offload-event") {
            EXPECT_NE(e.payload["event"]["type"], "error");
        }
    }
    EXPECT_EQ(h.text_of("SELECT status FROM jobs WHERE id = 'job-scan'"), "pending");
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 0);
}

}  // namespace
}  // namespace korvel::test
