// Start-up: the process entry's run(), the start-up hook that prepares
// everything the back end needs, and the shell's window and run events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "platform/credential_store.hpp"
#include "shell/app_context.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace korvel::app {

// Target of this module's log records.
inline constexpr std::string_view kLogTarget = "korvel";

// The whole start-up, called once by the process entry on the main thread:
// builds the application context on its own 8 MiB thread (exit 101 when that
// fails), builds the window shell with the command dispatcher and runs its
// event loop, which calls setup_app once when ready. Returns the process's
// exit status; in practice the process ends through a direct exit (quit).
// Defined with the window shell, in the korvel program.
int run();

struct Setup {
    std::shared_ptr<AppState> state;
    std::shared_ptr<menu::MenuController> menu;
};

// A "korvel.db" that exists but cannot be read as a database.
struct DamagedDatabase {
    std::filesystem::path path;
    std::string reason;  // SQLite's message
};

// The start-up hook, in order: the log facility (warnings and errors, to
// standard output and "<product>.log" in the log folder); the application
// data directory; "korvel.db" with its schema; "settings.json" (defaults when
// it cannot be read); AppState; the close hook of window "main"; the tray;
// the application menu. A failure of the log facility, the folders, the
// database or the menu fails the hook (a damaged database is also reported
// in `damaged` when given); a missing window or tray only warns. The data
// folder is probed for writing (AppState::data_dir_problem), and a quit
// closes the database so that "korvel.db" alone holds the whole history.
Result<Setup> setup_app(shell::Shell& shell, const app_context::AppContext& context,
                        std::shared_ptr<CredentialStore> credentials, DamagedDatabase* damaged = nullptr);

// The start-up hook as the shell runs it: setup_app, and when "korvel.db" is
// damaged, a question naming the file and SQLite's reason: "Move it aside
// and start with an empty history" (kept under a stamped name beside the
// fresh database) or "Quit". `ready` gets the finished setup, at once or once
// the user has answered. Every other failure (a data folder that takes no
// file, a folder where the database belongs) is shown in a message naming
// the reason, written to standard error as setup_failure_message, and the
// process ends with status 1 once the message is closed.
// `asking`, when given, is told true as the question opens and false once it
// is answered: until then no state is registered, and a command that needs
// one is refused with kDecidingOnDamagedDatabase.
Status start_up(shell::Shell& shell, const app_context::AppContext& context,
                std::shared_ptr<CredentialStore> credentials, std::function<void(Setup)> ready,
                std::function<void(bool asking)> asking = nullptr);

// The refusal of a command that needs the state while the damaged-database
// question is open.
inline constexpr std::string_view kDecidingOnDamagedDatabase =
    "Korvel is waiting for a decision about the damaged job database";

// Renames the database and its write-ahead files to
// "korvel.db.damaged-%Y%m%d-%H%M%S" (local time of `now`) beside it, and
// gives the new name of the database file.
Result<std::filesystem::path> move_database_aside(const std::filesystem::path& db_path,
                                                  std::chrono::system_clock::time_point now);

// Why `folder` cannot be written (a file cannot be made in it); none when it
// can.
std::optional<std::string> data_dir_problem(const std::filesystem::path& folder);

// The close hook of window "main": refuses the close and hides the window.
void hide_main_on_close(shell::Shell& shell);

// Exit requests are refused and show the window; a reopen shows it too.
void handle_run_event(shell::Shell& shell, shell::RunEvent event);

// The message with which the shell stops when the hook fails.
std::string setup_failure_message(const Error& error);

}  // namespace korvel::app
