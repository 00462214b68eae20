/*
 * Builds the application's menu bar and turns its custom items into actions, with a guard against
 * quitting by accident. install_app_menu routes chosen ids to a MenuController, which feeds each
 * quit event and the current time to its QuitSequence and acts on the verdict. The first press
 * also starts a wait that withdraws the hint if the sequence has gone quiet by then.
 */
#include "shell/menu.hpp"

#include <chrono>

namespace korvel::menu {

namespace {

// Stops at zero instead of wrapping, as the system clock can be set back: minus(1000, 1500) is 0,
// not a huge interval.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

QuitSequence::Press QuitSequence::press(std::uint64_t now_ms) {
    const std::uint64_t first = first_.load(std::memory_order_relaxed);
    const std::uint64_t last = last_.load(std::memory_order_relaxed);
    const std::uint64_t since_last = minus(now_ms, last);
    const std::uint64_t since_first = minus(now_ms, first);

    // Tested before the second-press rule, or the first auto-repeat of a held key would already
    // quit. With presses at 10000, 10400, 10800 and 11000, the last is 200 ms after its
    // predecessor and 1000 ms after the first, so it quits.
    if (first != 0 && since_last <= kHeldRepeatMs) {
        // Only last_ moves on; first_ stays put because the hold time is measured from it.
        last_.store(now_ms, std::memory_order_relaxed);
        return since_first >= kHoldToQuitMs ? Press::Quit : Press::Held;
    }
    // After a press at 10000, one at 11200 quits, while one at 13000 is no longer inside the
    // window and starts a new sequence.
    if (first != 0 && since_first < kSecondPressWindowMs) return Press::Quit;
    first_.store(now_ms, std::memory_order_relaxed);
    last_.store(now_ms, std::memory_order_relaxed);
    return Press::First;
}

bool QuitSequence::hint_expired(std::uint64_t now_ms) {
    const std::uint64_t last = last_.load(std::memory_order_relaxed);
    if (minus(now_ms, last) <= kHeldRepeatMs) return false;
    // Clearing first_ is enough, since press() ignores last_ while first_ is 0.
    first_.store(0, std::memory_order_relaxed);
    return true;
}

std::uint64_t system_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned result.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::vector<shell::Submenu> app_menu() {
    using shell::MenuItem;
    using shell::MenuRole;
    const MenuItem separator{MenuRole::Separator};
    // Hide Others and Show All have no meaning on a Linux desktop and are left out.
    return {
        {"Korvel",
         {
             {MenuRole::Custom, std::string(kAboutId), "About Korvel", ""},
             separator,
             {MenuRole::Hide, "", "Hide Korvel", ""},
             separator,
             {MenuRole::Custom, std::string(kQuitId), "Quit Korvel", "<Primary>q"},
         }},
        {"Edit",
         {
             {MenuRole::Undo},
             {MenuRole::Redo},
             separator,
             {MenuRole::Cut},
             {MenuRole::Copy},
             {MenuRole::Paste},
             {MenuRole::SelectAll},
         }},
        {"Window",
         {
             {MenuRole::Minimize},
             {MenuRole::CloseWindow},
         }},
    };
}

MenuController::Later main_loop_after(shell::Shell& shell, std::chrono::milliseconds delay) {
    return [&shell, delay](std::function<void()> job) { shell.run_after(delay, std::move(job)); };
}

MenuController::MenuController(shell::Shell& shell, Clock clock, Later later)
    : shell_(shell),
      clock_(std::move(clock)),
      later_(later ? std::move(later) : main_loop_after(shell, std::chrono::milliseconds(kSecondPressWindowMs))) {}

void MenuController::handle_menu_event(std::string_view id) {
    const std::string_view main = shell::kMainWindow;
    if (id == kAboutId) {
        if (shell_.has_window(main)) {
            shell_.show_window(main);
            shell_.unminimize_window(main);
            shell_.focus_window(main);
        }
        // Sent even when there is no main window to bring forward.
        shell_.emit(kShowAboutEvent, nullptr);
        return;
    }
    if (id != kQuitId) return;

    switch (sequence_.press(clock_())) {
        case QuitSequence::Press::Held: return;
        case QuitSequence::Press::Quit: shell_.exit_process(0); return;
        case QuitSequence::Press::First:
            if (shell_.has_window(main)) {
                shell_.show_window(main);
                shell_.focus_window(main);
            }
            shell_.emit(kQuitHintShowEvent, nullptr);
            hide_quit_hint_later();
            return;
    }
}

void MenuController::hide_quit_hint_later() {
    // The controller lives as long as the menu, i.e. the whole process.
    later_([this] {
        // The clock is read again when the wait ends, because the verdict depends on presses made
        // in the meantime.
        if (sequence_.hint_expired(clock_())) shell_.emit(kQuitHintHideEvent, nullptr);
    });
}

Status install_app_menu(shell::Shell& shell, std::shared_ptr<MenuController> controller) {
    // The handler shares ownership of the controller, which keeps it alive for as long as the
    // handler exists.
    return shell.install_app_menu(app_menu(), [controller](std::string_view id) { controller->handle_menu_event(id); });
}

}  // namespace korvel::menu
