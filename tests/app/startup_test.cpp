#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/fake_shell.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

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
        EXPECT_NE(text.find("[korvel][WARN] Failed to setup system tray: no indicator host"), std::string::npos) << text;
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
    EXPECT_EQ(shell.window_ops(), (std::vector<std::string>{"hide main", "show main", "unminimize main", "focus main",
                                                            "hide main", "show main", "unminimize main", "focus main"}));
}

}  // namespace
}  // namespace korvel::app
