// The application menu of the main window and its quit sequence.
//
// "Quit Korvel" (Ctrl+Q) ends the process only when confirmed: a second press
// more than 500 ms after the previous one and within 3 s of the first, or
// the key held for a second (auto-repeat presses at most 500 ms apart). The
// first press shows the window and a hint in the interface; the hint is
// withdrawn 3 s later when no quit followed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace korvel::menu {

inline constexpr std::string_view kAboutId = "about";
inline constexpr std::string_view kQuitId = "app-quit";

inline constexpr std::string_view kShowAboutEvent = "show-about";
inline constexpr std::string_view kQuitHintShowEvent = "quit-hint-show";
inline constexpr std::string_view kQuitHintHideEvent = "quit-hint-hide";

// Presses at most this far apart count as the key being held.
inline constexpr std::uint64_t kHeldRepeatMs = 500;
// A held key quits once this much has passed since the first press.
inline constexpr std::uint64_t kHoldToQuitMs = 1000;
// A second press quits only within this time of the first; the hint is
// withdrawn after it.
inline constexpr std::uint64_t kSecondPressWindowMs = 3000;

// The two quit timestamps (milliseconds since the Unix epoch; first = 0:
// no sequence under way). Pure: the caller supplies the time. The values are
// atomics so that a hint wait may read and reset them from any thread.
class QuitSequence {
public:
    enum class Press {
        Held,   // a key repeat before the hold time: nothing happens
        Quit,   // end the process
        First,  // a new sequence: show the window and the hint
    };

    Press press(std::uint64_t now_ms);
    // The hint wait's check at its end: true (and the sequence reset)
    // when no press came in the last 500 ms, so the hint must be withdrawn.
    bool hint_expired(std::uint64_t now_ms);

    std::uint64_t first_ms() const { return first_.load(std::memory_order_relaxed); }
    std::uint64_t last_ms() const { return last_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> first_{0};
    std::atomic<std::uint64_t> last_{0};
};

// Milliseconds since the Unix epoch on the system clock; 0 before the epoch.
std::uint64_t system_now_ms();

// The menu bar: "Korvel" (About, Hide, Quit), "Edit" (Undo, Redo, Cut, Copy,
// Paste, Select All) and "Window" (Minimize, Close Window).
std::vector<shell::Submenu> app_menu();

// Handles the custom items of the menu.
class MenuController {
public:
    using Clock = std::function<std::uint64_t()>;
    // Runs `job` after the hint delay; by default a timer of the shell's main
    // loop, so that presses and the hint's end never run at the same time.
    using Later = std::function<void(std::function<void()> job)>;

    explicit MenuController(shell::Shell& shell, Clock clock = system_now_ms, Later later = {});

    // One menu event: `about` shows the window and asks the interface for its
    // About box; `app-quit` runs the quit sequence; other ids are ignored.
    void handle_menu_event(std::string_view id);

    const QuitSequence& sequence() const { return sequence_; }

private:
    void hide_quit_hint_later();

    shell::Shell& shell_;
    Clock clock_;
    Later later_;
    QuitSequence sequence_;
};

// The shell's main-loop timer of `delay` (the shell outlives the menu).
MenuController::Later main_loop_after(shell::Shell& shell, std::chrono::milliseconds delay);

// Builds the menu bar and installs it with the controller as its handler.
Status install_app_menu(shell::Shell& shell, std::shared_ptr<MenuController> controller);

}  // namespace korvel::menu
