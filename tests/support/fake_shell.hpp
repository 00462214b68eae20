// An in-memory shell for tests: records everything, answers dialogs from
// queued choices and never exits (exit_process only records the code).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace korvel::shell {

// ---------------------------------------------------------------------------
// In-memory shell for tests: records everything, answers dialogs from queued
// choices and never exits (exit_process only records the code).

class FakeShell final : public Shell {
public:
    struct Emitted {
        std::string event;
        json::OJson payload;
        std::optional<std::string> latest;  // the key, when sent by emit_latest
    };
    struct WindowState {
        bool visible = true;
        bool minimized = false;
        bool focused = false;
        CloseHandler close_handler;
    };

    FakeShell();
    explicit FakeShell(std::filesystem::path data_dir, std::filesystem::path log_dir);

    // Test controls.
    void add_window(std::string label);
    void remove_window(std::string_view label);
    void fail_tray(std::optional<std::string> error) { tray_error_ = std::move(error); }
    void fail_menu(std::optional<std::string> error) { menu_error_ = std::move(error); }
    void fail_notify(bool on) { notify_fails_ = on; }
    void queue_open_result(std::optional<std::vector<std::string>> paths);
    void queue_save_result(std::optional<std::string> path);
    // The answer to the next question (ask or confirm); none queued: no.
    void queue_answer(bool yes);
    // From now on a question stays open, as a person leaves it, until
    // answer_open_question answers it.
    void hold_questions();
    // Answers the question left open; false when none is.
    bool answer_open_question(bool yes);
    // The message dialogs shown so far.
    std::vector<MessageDialogOptions> message_dialogs() const;
    // The messages of the questions asked so far.
    std::vector<MessageDialogOptions> questions() const;
    // Simulates the user's close button: true when the window was closed
    // (no handler, or the handler did not refuse).
    bool request_close(std::string_view label);
    // Simulates a click on a menu or tray item.
    void click_menu(std::string_view id);
    void click_tray(std::string_view id);

    // Observations (thread-safe copies).
    std::vector<Emitted> events() const;
    std::vector<std::string> window_ops() const;
    std::optional<WindowState> window(std::string_view label) const;
    std::optional<TraySpec> tray() const;
    std::optional<std::pair<std::string, bool>> tray_icon() const;
    std::vector<Submenu> menu() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::vector<std::string> opened_urls() const;

    // Shell
    void emit(std::string_view event, const json::OJson& payload) override;
    void emit_latest(std::string_view event, std::string_view key, const json::OJson& payload) override;
    bool set_tray_icon(std::string_view tray_id, std::string_view image, bool as_template) override;
    bool has_window(std::string_view label) const override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void unminimize_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    Status set_close_handler(std::string_view label, CloseHandler handler) override;
    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;
    Status install_app_menu(std::vector<Submenu> menus, MenuHandler handler) override;
    Status create_tray(TraySpec spec, MenuHandler handler) override;
    void open_dialog(OpenDialogOptions options, OpenDialogDone done) override;
    void save_dialog(SaveDialogOptions options, SaveDialogDone done) override;
    void message_dialog(MessageDialogOptions options, std::function<void()> done) override;
    void ask_dialog(MessageDialogOptions options, QuestionDone done) override;
    void confirm_dialog(MessageDialogOptions options, QuestionDone done) override;
    Status notify(std::string_view title, std::string_view body) override;
    Status open_url(std::string_view address) override;
    void exit_process(int code) override;
    std::optional<int> exit_code() const;
    // Timers are kept, not run: the test runs them when their time has come.
    void run_after(std::chrono::milliseconds delay, std::function<void()> job) override;
    // The delays of the timers still waiting, in the order they were set.
    std::vector<std::chrono::milliseconds> timers() const;
    // Runs (and drops) every waiting timer, in the order they were set.
    void fire_timers();

private:
    void window_op(std::string_view op, std::string_view label);

    mutable std::mutex mutex_;
    std::filesystem::path data_dir_;
    std::filesystem::path log_dir_;
    std::map<std::string, WindowState, std::less<>> windows_;
    std::vector<std::string> window_ops_;
    std::vector<Emitted> events_;
    std::optional<TraySpec> tray_;
    std::optional<std::pair<std::string, bool>> tray_icon_;
    MenuHandler tray_handler_;
    std::vector<Submenu> menu_;
    MenuHandler menu_handler_;
    std::optional<std::string> tray_error_;
    std::optional<std::string> menu_error_;
    bool notify_fails_ = false;
    std::vector<std::pair<std::string, std::string>> notifications_;
    std::vector<std::string> opened_urls_;
    std::vector<std::optional<std::vector<std::string>>> open_results_;
    std::vector<std::optional<std::string>> save_results_;
    std::vector<bool> answers_;
    bool hold_questions_ = false;
    QuestionDone open_question_;
    std::vector<MessageDialogOptions> messages_;
    std::vector<MessageDialogOptions> questions_;
    std::optional<int> exit_code_;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

}  // namespace korvel::shell
