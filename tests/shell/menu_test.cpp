#include "shell/menu.hpp"

#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvel::menu {
namespace {

using Press = QuitSequence::Press;

// One step of a sequence: a press of the quit item, or the hint wait's
// check 3 s after a first press, at a time in ms after the epoch base.
struct Step {
    enum Kind { P, Hint } kind;
    std::uint64_t at;
    int expect;  // for P: a Press value; for Hint: 1 when the hint is withdrawn
};

constexpr std::uint64_t kBase = 1'700'000'000'000;

TEST(QuitSequence, PressTimesTable) {
    const int Held = int(Press::Held), Quit = int(Press::Quit), First = int(Press::First);
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"two presses 1200 ms apart quit", {{Step::P, 0, First}, {Step::P, 1200, Quit}}},
        {"second press just over 500 ms quits", {{Step::P, 0, First}, {Step::P, 501, Quit}}},
        {"second press at 2999 ms quits", {{Step::P, 0, First}, {Step::P, 2999, Quit}}},
        {"held key: repeats until 1 s, the next repeat quits",
         {{Step::P, 0, First}, {Step::P, 400, Held}, {Step::P, 800, Held}, {Step::P, 1100, Quit}}},
        {"repeat exactly 500 ms apart is still held",
         {{Step::P, 0, First}, {Step::P, 500, Held}, {Step::P, 1000, Quit}}},
        {"auto-repeat every 300 ms quits at the first repeat after 1 s",
         {{Step::P, 0, First},
          {Step::P, 300, Held},
          {Step::P, 600, Held},
          {Step::P, 900, Held},
          {Step::P, 1200, Quit}}},
        {"press 3500 ms later starts a new sequence",
         {{Step::P, 0, First}, {Step::Hint, 3000, 1}, {Step::P, 3500, First}, {Step::P, 4800, Quit}}},
        {"press at 3000 ms even without the hint wait re-arms", {{Step::P, 0, First}, {Step::P, 3000, First}}},
        {"single press: hint withdrawn after 3 s", {{Step::P, 0, First}, {Step::Hint, 3000, 1}}},
        {"second press at 2600 ms quits", {{Step::P, 0, First}, {Step::P, 2600, Quit}}},
        {"held presses stop: hint wait sees the last press over 500 ms ago",
         {{Step::P, 0, First}, {Step::P, 300, Held}, {Step::Hint, 3000, 1}, {Step::P, 3100, First}}},
        {"a repeat within 500 ms of the hint check keeps the sequence",
         {{Step::P, 0, First},
          {Step::P, 400, Held},
          {Step::P, 800, Held},
          {Step::Hint, 1200, 0},
          {Step::P, 1250, Quit}}},
    };
    for (const Case& c : cases) {
        QuitSequence q;
        for (const Step& s : c.steps) {
            if (s.kind == Step::P) EXPECT_EQ(int(q.press(kBase + s.at)), s.expect) << c.name << " @" << s.at;
            else EXPECT_EQ(q.hint_expired(kBase + s.at), s.expect == 1) << c.name << " hint @" << s.at;
        }
    }
}

TEST(QuitSequence, StateValues) {
    QuitSequence q;
    EXPECT_EQ(q.first_ms(), 0u);
    q.press(kBase);
    EXPECT_EQ(q.first_ms(), kBase);
    EXPECT_EQ(q.last_ms(), kBase);
    q.press(kBase + 200);
    EXPECT_EQ(q.first_ms(), kBase);
    EXPECT_EQ(q.last_ms(), kBase + 200);
    EXPECT_TRUE(q.hint_expired(kBase + 3000));
    EXPECT_EQ(q.first_ms(), 0u);
}

// The menu handler against the fake shell, with a clock and a hint wait the
// test drives.
struct Harness {
    shell::FakeShell shell;
    std::uint64_t now = kBase;
    std::vector<std::function<void()>> hints;
    MenuController controller{shell, [this] { return now; },
                              [this](std::function<void()> job) { hints.push_back(std::move(job)); }};

    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) out.push_back(e.event);
        return out;
    }
};

TEST(MenuController, FirstPressShowsWindowAndHintThenWithdrawsIt) {
    Harness h;
    h.shell.hide_window("main");
    h.controller.handle_menu_event(kQuitId);
    EXPECT_EQ(h.shell.window_ops(), (std::vector<std::string>{"hide main", "show main", "focus main"}));
    EXPECT_EQ(h.event_names(), std::vector<std::string>{"quit-hint-show"});
    EXPECT_TRUE(h.shell.events()[0].payload.is_null());
    ASSERT_EQ(h.hints.size(), 1u);
    EXPECT_FALSE(h.shell.exit_code());

    h.now += 3000;
    h.hints[0]();
    EXPECT_EQ(h.event_names(), (std::vector<std::string>{"quit-hint-show", "quit-hint-hide"}));
    EXPECT_FALSE(h.shell.exit_code());
}

TEST(MenuController, SecondPressQuitsWithZero) {
    Harness h;
    h.controller.handle_menu_event(kQuitId);
    h.now += 1200;
    h.controller.handle_menu_event(kQuitId);
    EXPECT_EQ(h.shell.exit_code(), 0);
    // A late hint wait withdraws nothing once the process would be gone;
    // the fake only records, so the second press left the hint alone.
    EXPECT_EQ(h.event_names(), std::vector<std::string>{"quit-hint-show"});
}

// Without a test hook, the hint waits on a 3 s timer of the shell's main
// loop (no sleeping thread): presses and the end of the wait take turns.
TEST(MenuController, HintWaitIsAMainLoopTimerOfThreeSeconds) {
    shell::FakeShell shell;
    std::uint64_t now = kBase;
    MenuController controller(shell, [&now] { return now; });
    controller.handle_menu_event(kQuitId);
    EXPECT_EQ(shell.timers(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(3000)});

    // Presses 150 ms apart count as the key held: no quit, no second timer.
    now += 150;
    controller.handle_menu_event(kQuitId);
    EXPECT_FALSE(shell.exit_code());
    EXPECT_EQ(shell.timers().size(), 1u);

    now = kBase + 3000;
    shell.fire_timers();
    std::vector<std::string> names;
    for (const auto& e : shell.events()) names.push_back(e.event);
    EXPECT_EQ(names, (std::vector<std::string>{"quit-hint-show", "quit-hint-hide"}));

    // A new sequence: first press, then a second one 600 ms later quits.
    now += 500;
    controller.handle_menu_event(kQuitId);
    now += 600;
    controller.handle_menu_event(kQuitId);
    EXPECT_EQ(shell.exit_code(), 0);
}

TEST(MenuController, AboutRestoresTheWindowAndAsksForTheAboutBox) {
    Harness h;
    h.controller.handle_menu_event(kAboutId);
    EXPECT_EQ(h.shell.window_ops(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_EQ(h.event_names(), std::vector<std::string>{"show-about"});

    // Without a main window the event is still sent.
    h.shell.remove_window("main");
    h.controller.handle_menu_event(kAboutId);
    EXPECT_EQ(h.event_names(), (std::vector<std::string>{"show-about", "show-about"}));
    // Platform items and unknown ids do nothing here.
    h.controller.handle_menu_event("");
    h.controller.handle_menu_event("quit");
    EXPECT_EQ(h.event_names().size(), 2u);
    EXPECT_FALSE(h.shell.exit_code());
}

TEST(AppMenu, LayoutOfTheMenuBar) {
    const auto menus = app_menu();
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[0].label, "Korvel");
    EXPECT_EQ(menus[1].label, "Edit");
    EXPECT_EQ(menus[2].label, "Window");
    using R = shell::MenuRole;
    const auto& app = menus[0].items;
    ASSERT_EQ(app.size(), 5u);
    EXPECT_EQ(app[0].id, "about");
    EXPECT_EQ(app[0].label, "About Korvel");
    EXPECT_TRUE(app[0].accelerator.empty());
    EXPECT_EQ(app[1].role, R::Separator);
    EXPECT_EQ(app[2].role, R::Hide);
    EXPECT_EQ(app[2].label, "Hide Korvel");
    EXPECT_EQ(app[3].role, R::Separator);
    EXPECT_EQ(app[4].id, "app-quit");
    EXPECT_EQ(app[4].label, "Quit Korvel");
    EXPECT_EQ(app[4].accelerator, "<Primary>q");
    std::vector<R> edit;
    for (const auto& i : menus[1].items) edit.push_back(i.role);
    EXPECT_EQ(edit, (std::vector<R>{R::Undo, R::Redo, R::Separator, R::Cut, R::Copy, R::Paste, R::SelectAll}));
    std::vector<R> window;
    for (const auto& i : menus[2].items) window.push_back(i.role);
    EXPECT_EQ(window, (std::vector<R>{R::Minimize, R::CloseWindow}));
    for (const auto& m : menus) {
        EXPECT_TRUE(m.enabled);
        for (const auto& i : m.items) EXPECT_TRUE(i.enabled);
    }
}

TEST(AppMenu, InstalledMenuRoutesItsCustomItems) {
    shell::FakeShell shell;
    auto controller = std::make_shared<MenuController>(
        shell, [] { return kBase; }, [](std::function<void()>) {});
    ASSERT_TRUE(install_app_menu(shell, controller));
    EXPECT_EQ(shell.menu().size(), 3u);
    shell.click_menu("about");
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].event, "show-about");

    shell::FakeShell failing;
    failing.fail_menu("menu bar refused");
    auto r = install_app_menu(failing, std::make_shared<MenuController>(failing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "menu bar refused");
}

}  // namespace
}  // namespace korvel::menu
