// The window shell on GTK 3 and WebKitGTK: one GtkApplication (single
// instance per session bus; a second launch shows the main window), the main
// window with its menu bar and web view, the app scheme serving the embedded
// interface, the asset scheme serving thumbnails, the page bridge, the tray
// icon, dialogs and notifications.
//
// This folder is the only code that includes GTK, WebKit, AppIndicator or
// libnotify; everything else sees shell::Shell.
#pragma once

#include <functional>

#include "shell/app_context.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace korvel::shell::gtk {

struct Hooks {
    // The start-up hook, run once on the main thread when the shell is ready
    // (the main window exists, its page is not loaded yet). A failure stops
    // the application with the error's text.
    std::function<Status(shell::Shell&)> setup;
    // Exit requests (always refused by the shell) and reopen requests.
    std::function<void(shell::Shell&, shell::RunEvent)> run_event;
    // Every named command from the page.
    shell::CommandHandler commands;
};

// Builds the shell from the context, asks `make_hooks` for its hooks once the
// shell exists, and runs the event loop on the calling thread. Returns the
// exit status (1 when the start-up hook failed).
int run_application(const app_context::AppContext& context, const std::function<Hooks(shell::Shell&)>& make_hooks);

// Whether the environment asks for WebKit automation (KORVEL_AUTOMATION=1),
// so that WebKitWebDriver can drive the real window.
bool automation_requested();

}  // namespace korvel::shell::gtk
