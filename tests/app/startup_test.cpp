#include "app/startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/file_faults.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "workflow/events.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;

struct Start {
    test::TempDir dir;
    fs::path data = dir / "data" / "com.korvel.app";
    fs::path logs = dir / "state" / "com.korvel.app";
    shell::FakeShell shell{data, logs};
    app_context::AppContext context = *app_context::inner();

    Result<Setup> setup() { return setup_app(shell, context, std::make_shared<MemoryCredentialStore>()); }
    std::string log_text() {
        log::flush();
        return test::read_file(logs / "Korvel.log");
    }
};

std::set<std::string> tables(db::Connection& conn) {
    std::set<std::string> out;
    auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(st);
    while (st && *st->step()) out.insert(*st->get<std::string>(0));
    return out;
}

TEST(SetupApp, FirstStartCreatesFolderDatabaseAndLog) {
    Start s;
    auto r = s.setup();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(fs::is_directory(s.data));
    EXPECT_TRUE(fs::is_regular_file(s.data / "korvel.db"));
    EXPECT_TRUE(fs::is_regular_file(s.logs / "Korvel.log"));
    EXPECT_FALSE(fs::exists(s.data / "settings.json"));

    AppState& state = *r->state;
    EXPECT_EQ(state.app_data_dir, s.data);
    auto db = state.db->lock();
    ASSERT_TRUE(db);
    const auto t = tables(**db);
    for (const char* name : {"jobs", "copy_tasks", "volumes", "hash_records", "error_log"})
        EXPECT_TRUE(t.contains(name)) << name;
    EXPECT_EQ(**state.settings.lock(), settings::AppSettings::defaults());
    EXPECT_TRUE((*state.workflows->lock())->empty());
    EXPECT_TRUE((*state.io_scheduler.lock())->queues().empty());
    EXPECT_EQ((*state.io_scheduler.lock())->default_config(), (io_scheduler::DeviceQueueConfig{}));

    // Window close hides; tray and menu are installed.
    ASSERT_TRUE(s.shell.tray());
    EXPECT_EQ(s.shell.menu().size(), 3u);
    EXPECT_FALSE(s.shell.request_close("main"));
    EXPECT_FALSE(s.shell.window("main")->visible);
    // Info records stay out of a Warn-level log.
    EXPECT_EQ(s.log_text().find("Database initialized"), std::string::npos);
}

TEST(SetupApp, UnreadableSettingsMeanDefaultsWithoutAWarning) {
    Start s;
    test::write_file(s.data / "settings.json", "{ not json");
    auto r = s.setup();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(**r->state->settings.lock(), settings::AppSettings::defaults());
    EXPECT_EQ(s.log_text(), "");
}

// Start-up reads "settings.json" on the window's thread: a FIFO or a folder
// in its place means the defaults at once, never a wait for a writer.
TEST(SetupApp, SettingsThatAreNoRegularFileMeanDefaultsAtOnce) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
        Start s;
        fs::create_directories(s.data);
        const fs::path file = s.data / "settings.json";
        if (fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        else fs::create_directories(file);
        auto started = std::async(std::launch::async, [&] { return s.setup(); });
        if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            started.wait();
            FAIL() << "start-up waited on the settings file";
        }
        auto r = started.get();
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(**r->state->settings.lock(), settings::AppSettings::defaults());
    }
}

TEST(SetupApp, StoredSettingsAreLoaded) {
    Start s;
    test::write_file(s.data / "settings.json", R"({"offload": {"sourceVerify": false}})");
    auto r = s.setup();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE((*r->state->settings.lock())->offload.source_verify);
}

TEST(SetupApp, DatabaseFailureStopsStartUpWithItsText) {
    Start s;
    fs::create_directories(s.data / "korvel.db");  // a folder where the file should be
    auto r = s.setup();
    ASSERT_FALSE(r);
    const std::string message = setup_failure_message(r.error());
    EXPECT_EQ(message.rfind("Failed to setup app: error encountered during setup hook: ", 0), 0u);
    EXPECT_GT(message.size(), std::string("Failed to setup app: error encountered during setup hook: ").size());
    EXPECT_FALSE(s.shell.tray());  // nothing after the failing step ran
}

// A damaged "korvel.db" is shown, never swallowed: the user either keeps it
// under a stamped name and starts afresh, or quits with the file untouched.
TEST(StartUp, DamagedDatabaseAsksToMoveItAsideOrQuit) {
    const std::string garbage(8192, 'x');
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "move aside" : "quit");
        Start s;
        test::write_file(s.data / "korvel.db", garbage);
        s.shell.queue_answer(fresh);
        std::optional<app::Setup> ready;
        const Status st = start_up(s.shell, s.context, std::make_shared<MemoryCredentialStore>(),
                                   [&](app::Setup setup) { ready = std::move(setup); });
        ASSERT_TRUE(st) << st.error().chain();

        const auto asked = s.shell.questions();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].yes_label, "Move it aside and start with an empty history");
        EXPECT_EQ(asked[0].no_label, "Quit");
        EXPECT_NE(asked[0].message.find(text::quoted(s.data / "korvel.db")), std::string::npos) << asked[0].message;
        EXPECT_NE(asked[0].message.find("file is not a database"), std::string::npos) << asked[0].message;

        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(s.data))
            if (e.path().filename().string().starts_with("korvel.db.damaged-")) kept.push_back(e.path());
        if (fresh) {
            ASSERT_TRUE(ready);
            EXPECT_FALSE(s.shell.exit_code());
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(test::read_file(kept[0]), garbage);
            EXPECT_EQ(kept[0].filename().string().size(), std::string("korvel.db.damaged-20261215-190000").size());
            auto db = ready->state->db->lock();
            ASSERT_TRUE(db);
            EXPECT_TRUE(tables(**db).contains("jobs"));
        } else {
            EXPECT_FALSE(ready);
            EXPECT_EQ(s.shell.exit_code(), 0);
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(test::read_file(s.data / "korvel.db"), garbage);
        }
    }
}

// While the damaged-database question is open there is no state yet: every
// command that needs it says that Korvel is waiting for the user's decision,
// through the real dispatcher wired as the program wires it; a command that
// needs no state answers, and once the question is answered the commands
// run.
TEST(StartUp, CommandsWhileTheDamagedDatabaseQuestionIsOpenSaySo) {
    Start s;
    test::write_file(s.data / "korvel.db", std::string(8192, 'x'));
    s.shell.hold_questions();
    std::atomic<AppState*> state{nullptr};
    std::atomic<bool> asking{false};
    commands::Dispatcher dispatcher(
        commands::command_table(), s.shell, [&] { return state.load(); },
        [](std::move_only_function<void()> job) { job(); });
    dispatcher.set_unavailable_reason([&]() -> std::optional<std::string> {
        if (asking) return std::string(kDecidingOnDamagedDatabase);
        return std::nullopt;
    });
    std::optional<app::Setup> ready;
    ASSERT_TRUE(start_up(
        s.shell, s.context, std::make_shared<MemoryCredentialStore>(),
        [&](app::Setup setup) {
            ready = std::move(setup);
            state = ready->state.get();
        },
        [&](bool open) { asking = open; }));
    ASSERT_EQ(s.shell.questions().size(), 1u);

    const auto call = [&](const char* name) {
        std::optional<shell::Outcome> answered;
        shell::Call c{name, json::Json::object(), false,
                      shell::Responder([&](shell::Outcome o) { answered = std::move(o); })};
        EXPECT_TRUE(dispatcher.handle(c)) << name;
        return answered;
    };
    for (const char* name : {"list_jobs", "get_settings", "list_presets", "get_error_log_summary"}) {
        SCOPED_TRACE(name);
        const auto answered = call(name);
        ASSERT_TRUE(answered);
        EXPECT_FALSE(answered->ok);
        EXPECT_EQ(answered->text, "Korvel is waiting for a decision about the damaged job database");
    }
    const auto version = call("get_app_version");
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->ok) << version->text;

    ASSERT_TRUE(s.shell.answer_open_question(true));
    ASSERT_TRUE(ready);
    const auto listed = call("list_jobs");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->ok) << listed->text;
    EXPECT_FALSE(asking);
}

// Any other failure has nothing to offer, but is shown in the window (not
// only on standard error) before the process ends with status 1.
TEST(StartUp, OtherFailuresAreShownThenEndWithStatusOne) {
    Start s;
    fs::create_directories(s.data / "korvel.db");
    const Status st = start_up(s.shell, s.context, std::make_shared<MemoryCredentialStore>(),
                               [](app::Setup) { ADD_FAILURE() << "no setup is ready"; });
    ASSERT_TRUE(st) << st.error().chain();
    EXPECT_TRUE(s.shell.questions().empty());
    const auto shown = s.shell.message_dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Korvel cannot start");
    EXPECT_EQ(shown[0].kind, shell::MessageKind::Error);
    EXPECT_TRUE(shown[0].message.starts_with("Korvel cannot start: ")) << shown[0].message;
    EXPECT_EQ(s.shell.exit_code(), 1);
}

// A data folder on a read-only file system: the message names the folder
// and why, not SQLite's "unable to open database file".
TEST(StartUp, AReadOnlyDataFolderIsNamedInTheMessage) {
    Start s;
    fs::create_directories(s.data);
    if (::mount("korvel-test", s.data.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a read-only file system here: " << std::strerror(errno);
    const Status st = start_up(s.shell, s.context, std::make_shared<MemoryCredentialStore>(),
                               [](app::Setup) { ADD_FAILURE() << "no setup is ready"; });
    ::umount(s.data.c_str());
    ASSERT_TRUE(st) << st.error().chain();
    const auto shown = s.shell.message_dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].message.starts_with("Korvel cannot start: The data folder " + text::quoted(s.data) +
                                             " cannot be written: Read-only file system"))
        << shown[0].message;
    EXPECT_EQ(s.shell.exit_code(), 1);
}

TEST(SetupApp, DataFolderIsProbedForWriting) {
    Start s;
    auto r = s.setup();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_FALSE(r->state->data_dir_problem);
    for (const auto& e : fs::directory_iterator(s.data))  // the probe leaves nothing behind
        EXPECT_TRUE(e.path().filename().string().starts_with("korvel.db")) << e.path();
    // A read-only file system (even root cannot write here).
    const auto problem = data_dir_problem("/proc");
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->rfind("The data folder \"/proc\" cannot be written: ", 0), 0u) << *problem;
}

// A quit closes the database: its log is folded in, so "korvel.db" copied
// alone holds every row.
TEST(SetupApp, QuitClosesTheDatabase) {
    Start s;
    auto r = s.setup();
    ASSERT_TRUE(r) << r.error().chain();
    {
        auto db = r->state->db->lock();
        ASSERT_TRUE(
            (*db)->execute("INSERT INTO jobs (id, name, status, source_path) VALUES ('j', 'Day 1', "
                           "'completed', '/card')"));
    }
    ASSERT_GT(fs::file_size(s.data / "korvel.db-wal"), 0u);
    s.shell.exit_process(0);

    EXPECT_FALSE((*r->state->db->lock())->is_open());
    std::error_code ec;
    EXPECT_EQ(fs::exists(s.data / "korvel.db-wal", ec) ? fs::file_size(s.data / "korvel.db-wal") : 0u, 0u);
    const fs::path copy = s.dir / "copy.db";
    fs::copy_file(s.data / "korvel.db", copy);
    auto alone = db::Connection::open(copy.string());
    ASSERT_TRUE(alone) << alone.error().chain();
    EXPECT_EQ(alone->query_value<std::string>("SELECT name FROM jobs WHERE id = 'j'").value(), "Day 1");
}

// A point a thread stops at until the test lets it go.
class Hold {
public:
    void wait_here() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool reached_within(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// A quit never waits without bound, whatever a run is stuck in: a run of the
// program (started through the real dispatcher over the state start-up
// made) held in the delete of its retry pass on the destination, as a drive
// in error recovery holds a call, or the database held by a user that
// never lets go. The quit still ends, and the job's row keeps the status it
// had, for the next start to find.
TEST(SetupApp, AQuitEndsWhateverARunIsStuckIn) {
    enum class Stuck { InTheDeleteOfItsRetry, HoldingTheDatabase };
    for (const Stuck stuck : {Stuck::InTheDeleteOfItsRetry, Stuck::HoldingTheDatabase}) {
        SCOPED_TRACE(stuck == Stuck::InTheDeleteOfItsRetry ? "a run held in a delete" : "the database held");
        Start s;
        auto r = s.setup();
        ASSERT_TRUE(r) << r.error().chain();
        AppState& state = *r->state;
        runtime::Runtime runtime(runtime::RuntimeOptions{2, 2});
        commands::Dispatcher dispatcher(
            commands::command_table(), s.shell, [&] { return &state; }, runtime);

        const fs::path card = s.dir / "card";
        const fs::path dest = s.dir / "shuttle";
        const fs::path victim = dest / "A001" / "C0001.MOV";
        test::write_file(card / "A001" / "C0001.MOV", std::string(256 * 1024, 'a'));
        test::write_file(card / "A001" / "C0002.MOV", std::string(64 * 1024, 'b'));
        Hold held;
        if (stuck == Stuck::InTheDeleteOfItsRetry) {
            // The copy is changed before it is read back: the retry pass
            // deletes it, and that delete does not come back.
            state.phase_end_listener = [&](const std::string&, workflow::OffloadPhase ended) {
                if (ended == workflow::OffloadPhase::Copying) test::write_file(victim, "changed on the drive");
            };
            auto faults = std::make_shared<test::FileFaults>();
            faults->remove_fault = [&](const fs::path& path) -> std::optional<int> {
                if (path == victim) held.wait_here();
                return std::nullopt;
            };
            state.file_calls = std::move(faults);
            shell::Call start{"start_offload",
                              {{"request",
                                {{"name", "Day 7"}, {"sourcePath", card.string()}, {"destPaths", {dest.string()}}}}},
                              false,
                              shell::Responder([](shell::Outcome o) { EXPECT_TRUE(o.ok) << o.text; })};
            ASSERT_TRUE(dispatcher.handle(start));
        }
        std::thread holder;
        if (stuck == Stuck::HoldingTheDatabase) {
            holder = std::thread([&] {
                auto guard = state.db->lock();
                held.wait_here();
            });
        }
        ASSERT_TRUE(held.reached_within(std::chrono::seconds(120)));
        const std::string job = stuck == Stuck::InTheDeleteOfItsRetry
                                    ? std::string((*state.workflows->lock())->begin()->first)
                                    : std::string();

        // The quit runs on the window's thread, as the menu's quit does.
        std::promise<void> quit_ended;
        std::thread window([&] {
            s.shell.exit_process(0);
            quit_ended.set_value();
        });
        const bool ended = quit_ended.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        held.release();
        window.join();
        if (holder.joinable()) holder.join();
        EXPECT_TRUE(ended) << "the quit did not end while the run was stuck";
        EXPECT_EQ(s.shell.exit_code(), 0);
        state.offload_tasks->wait_idle();
        state.file_calls = nullptr;
        state.phase_end_listener = nullptr;

        if (!job.empty()) {
            // Cut off, not ended: the next start finds the job again.
            auto again = db::Connection::open((s.data / "korvel.db").string());
            ASSERT_TRUE(again) << again.error().chain();
            const auto status =
                again->query_value<std::string>(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
            ASSERT_TRUE(status);
            EXPECT_TRUE(*status == "copying" || *status == "verifying") << *status;
        }
    }
}

TEST(SetupApp, DataFolderThatCannotBeCreatedFails) {
    Start s;
    test::write_file(s.dir / "data", "a file, not a folder");
    EXPECT_FALSE(s.setup());
}

TEST(SetupApp, MissingWindowAndTrayOnlyWarnMenuFailureStops) {
    {
        Start s;
        s.shell.remove_window("main");
        s.shell.fail_tray("no indicator host");
        auto r = s.setup();
        ASSERT_TRUE(r) << r.error().chain();
        const std::string text = s.log_text();
        EXPECT_NE(text.find("[korvel][WARN] Main window not found during setup"), std::string::npos) << text;
        EXPECT_NE(text.find("[korvel][WARN] Failed to setup system tray: no indicator host"), std::string::npos)
            << text;
    }
    {
        Start s;
        s.shell.fail_menu("menu bar refused");
        auto r = s.setup();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().top_message(), "menu bar refused");
    }
}

TEST(RunEvents, ExitRequestAndReopenShowTheWindow) {
    shell::FakeShell shell;
    shell.hide_window("main");
    handle_run_event(shell, shell::RunEvent::ExitRequested);
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_FALSE(shell.exit_code());
    shell.hide_window("main");
    handle_run_event(shell, shell::RunEvent::Reopen);
    EXPECT_EQ(shell.window_ops(),
              (std::vector<std::string>{"hide main", "show main", "unminimize main", "focus main", "hide main",
                                        "show main", "unminimize main", "focus main"}));
}

}  // namespace
}  // namespace korvel::app
