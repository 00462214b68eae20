/*
 * Drives the tray code against the fake shell: setting up the icon and its menu, switching the
 * icon by state, and choosing menu entries. Setup hands the shell one specification with images
 * and menu, and later calls work on what it registered, so setup_tray has to succeed before an
 * icon update shows. The order of the images matters, as each state is tied to a position in that
 * list.
 */
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_shell.hpp"
#include "version/version.hpp"

namespace korvel::tray {
namespace {

TEST(TrayLabel, VersionUpToTheFirstPlus) {
    struct Case {
        const char* full;
        const char* label;
    };
    // Only the build data goes: 1.4.0-beta.2+build.7 is cut at the plus, while the prerelease part
    // before it stays. An empty version leaves the bare prefix.
    const Case cases[] = {
        {"1.4.0-beta.2+build.7", "Korvel v1.4.0-beta.2"},
        {"1.4.0", "Korvel v1.4.0"},
        {"1.4.0-beta.11+20260512.e8341c3", "Korvel v1.4.0-beta.11"},
        {"1.4.0+a+b", "Korvel v1.4.0"},
        {"", "Korvel v"},
    };
    for (const Case& c : cases) EXPECT_EQ(tray_label(c.full), c.label) << c.full;
}

TEST(TraySetup, IconMenuAndImages) {
    shell::FakeShell shell;
    ASSERT_TRUE(setup_tray(shell));
    auto spec = shell.tray();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->id, "main-tray");
    EXPECT_EQ(spec->tooltip, "Korvel");
    ASSERT_EQ(spec->images.size(), 3u);
    for (const auto& image : spec->images) {
        // Asserted, not just expected, so that a short image ends the test before png[1] is read.
        ASSERT_GE(image.png.size(), 8u) << image.name;
        EXPECT_EQ(image.png[1], 'P') << image.name;  // a PNG carried in the program
    }
    // The tray starts with the first image and the template flag set, the same pair that kIdle
    // gives later.
    EXPECT_EQ(shell.tray_icon(), (std::pair<std::string, bool>{spec->images[0].name, true}));

    using Kind = shell::TrayMenuItem::Kind;
    ASSERT_EQ(spec->menu.size(), 5u);
    EXPECT_EQ(spec->menu[0].label, tray_label(version::VersionInfo::current().full_string));
    EXPECT_FALSE(spec->menu[0].enabled);
    EXPECT_EQ(spec->menu[1].kind, Kind::Separator);
    EXPECT_EQ(spec->menu[2].id, "show");
    EXPECT_EQ(spec->menu[2].label, "Show Window");
    EXPECT_EQ(spec->menu[3].kind, Kind::Separator);
    EXPECT_EQ(spec->menu[4].id, "quit");
    EXPECT_EQ(spec->menu[4].label, "Quit");
}

TEST(TraySetup, FailureIsReportedToTheCaller) {
    shell::FakeShell shell;
    shell.fail_tray("no indicator");
    auto r = setup_tray(shell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "no indicator");
}

TEST(TrayIcon, StatesSwitchTheImageAndTemplateFlag) {
    shell::FakeShell shell;
    update_tray_icon(shell, kBusy);  // no tray yet: nothing, no failure
    EXPECT_FALSE(shell.tray_icon());
    ASSERT_TRUE(setup_tray(shell));
    // A copy, looked up by position: 0 for kIdle, 1 for kBusy, 2 for kError. Of the three, only
    // the idle image goes with the template flag.
    const auto images = shell.tray()->images;

    update_tray_icon(shell, kBusy);
    EXPECT_EQ(shell.tray_icon(), (std::pair<std::string, bool>{images[1].name, false}));
    update_tray_icon(shell, kError);
    EXPECT_EQ(shell.tray_icon(), (std::pair<std::string, bool>{images[2].name, false}));
    update_tray_icon(shell, 7);  // no such state: unchanged
    EXPECT_EQ(shell.tray_icon(), (std::pair<std::string, bool>{images[2].name, false}));
    update_tray_icon(shell, kIdle);
    EXPECT_EQ(shell.tray_icon(), (std::pair<std::string, bool>{images[0].name, true}));
}

TEST(TrayMenu, ShowBringsTheWindowBackAndQuitEndsAtOnce) {
    shell::FakeShell shell;
    ASSERT_TRUE(setup_tray(shell));
    shell.hide_window("main");
    shell.click_tray("show");
    // The first entry comes from the test's own hide_window; the other three are the order in
    // which the show entry works.
    EXPECT_EQ(shell.window_ops(),
              (std::vector<std::string>{"hide main", "show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(shell.window("main")->visible);
    shell.click_tray("");
    EXPECT_FALSE(shell.exit_code());
    // One click is enough here, unlike the quit item of the menu bar, which wants a second press.
    shell.click_tray("quit");
    EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace korvel::tray
