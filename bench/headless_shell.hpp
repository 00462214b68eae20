// What the benchmarks give the commands in place of the window shell and the
// credential store: a shell with no window, no tray and no desktop (choosers
// and questions answer "cancelled" at once), and a store that keeps nothing.
// Each benchmark's own shell derives from it and listens to `emit`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "shell/shell.hpp"

namespace korvel::bench {

class NoCredentials final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view) override { return std::nullopt; }
    Status set(std::string_view, std::string_view) override { return ok(); }
    Status remove(std::string_view) override { return ok(); }
};

class HeadlessShell : public shell::Shell {
public:
    bool set_tray_icon(std::string_view, std::string_view, bool) override { return true; }
    bool has_window(std::string_view) const override { return false; }
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    void unminimize_window(std::string_view) override {}
    void focus_window(std::string_view) override {}
    Status set_close_handler(std::string_view, shell::CloseHandler) override { return fail("no window"); }
    Result<std::filesystem::path> app_data_dir() const override { return fail("not used"); }
    Result<std::filesystem::path> app_log_dir() const override { return fail("not used"); }
    Status install_app_menu(std::vector<shell::Submenu>, shell::MenuHandler) override { return ok(); }
    Status create_tray(shell::TraySpec, shell::MenuHandler) override { return ok(); }
    void open_dialog(shell::OpenDialogOptions, shell::OpenDialogDone done) override { done(std::nullopt); }
    void save_dialog(shell::SaveDialogOptions, shell::SaveDialogDone done) override { done(std::nullopt); }
    void message_dialog(shell::MessageDialogOptions, std::function<void()> done) override { done(); }
    void ask_dialog(shell::MessageDialogOptions, shell::QuestionDone done) override { done(false); }
    void confirm_dialog(shell::MessageDialogOptions, shell::QuestionDone done) override { done(false); }
    Status notify(std::string_view, std::string_view) override { return fail("no desktop"); }
    Status open_url(std::string_view) override { return fail("no desktop"); }
    void exit_process(int) override {}
    void run_after(std::chrono::milliseconds, std::function<void()>) override {}
};

}  // namespace korvel::bench
