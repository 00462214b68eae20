// Start-up: the process entry's run(), the start-up hook that prepares
// everything the back end needs, and the shell's window and run events.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "commands/app_state.hpp"
#include "platform/credential_store.hpp"
#include "shell/menu.hpp"
#include "shell/app_context.hpp"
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

// The start-up hook, in order: the log facility (warnings and errors, to
// standard output and "<product>.log" in the log folder); the application
// data directory; "korvel.db" with its schema; "settings.json" (defaults when
// it cannot be read); AppState; the close hook of window "main"; the tray;
// the application menu. A failure of the log facility, the folders, the
// database or the menu fails the hook; a missing window or tray only warns.
Result<Setup> setup_app(shell::Shell& shell, const app_context::AppContext& context,
                        std::shared_ptr<CredentialStore> credentials);

// The close hook of window "main": refuses the close and hides the window.
void hide_main_on_close(shell::Shell& shell);

// Exit requests are refused and show the window; a reopen shows it too.
void handle_run_event(shell::Shell& shell, shell::RunEvent event);

// The message with which the shell stops when the hook fails.
std::string setup_failure_message(const Error& error);

}  // namespace korvel::app
