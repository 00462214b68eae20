// The tray icon: shows whether an offload is running and gives access to the
// window and to quitting while the window is hidden.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace korvel::tray {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTooltip = "Korvel";
inline constexpr std::string_view kShowId = "show";
inline constexpr std::string_view kQuitId = "quit";

// Icon states.
inline constexpr std::uint8_t kIdle = 0;
inline constexpr std::uint8_t kBusy = 1;
inline constexpr std::uint8_t kError = 2;

// "Korvel v" and the full version text up to its first "+".
std::string tray_label(std::string_view full_version);

// The icon, its three images and its menu: the version label (disabled),
// separator, "Show Window", separator, "Quit".
shell::TraySpec tray_spec(std::string_view full_version);

// Builds the tray icon with the running build's version and registers it with
// the shell. The caller logs a failure as a warning and goes on.
Status setup_tray(shell::Shell& shell);

// Switches the icon to state 0 (idle), 1 (busy) or 2 (error); the idle image
// is shown as a template image. Any other index and any failure are ignored.
// Callable from any thread.
void update_tray_icon(shell::TrayControl& tray, std::uint8_t state);

// The tray menu's items: `show` brings the main window back, `quit` ends the
// process at once with status 0 (no confirmation).
void handle_tray_event(shell::Shell& shell, std::string_view id);

}  // namespace korvel::tray
