// The parts of the GTK shell, shared by the files of this folder only.
//
// One GtkShell lives for the whole process. Its members run on the main
// thread unless the Shell interface allows otherwise (emit, set_tray_icon,
// the window operations, the dialogs and every Responder), and those hand
// their toolkit work to the main loop. Files: gtk_shell.cpp (start-up, the
// application, folders, addresses, exit), window.cpp (the main window, its
// web view and navigation policy), menu_bar.cpp, schemes.cpp (the app and
// asset schemes), bridge.cpp (calls and events of the page), tray.cpp,
// dialogs.cpp, notifications.cpp.
//
// Trust: script messages carry no frame or origin, so trust is built around
// them. Only the main view's content manager has the "korvel" handler; the
// page policy forbids frames; the navigation policy keeps every frame on
// korvel://localhost and refuses new windows; and a message is served only
// while the main view's current address is on the app scheme. Outside web,
// mail and telephone addresses that the user follows open in the user's
// browser, never inside the window.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/dialog_queue.hpp"
#include "shell/gtk/event_batch.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::shell::gtk {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "korvel::shell";
inline constexpr const char* kAppScheme = "korvel";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr std::string_view kAppOrigin = "korvel://localhost";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";
inline constexpr const char* kHandlerName = "korvel";
// Deliveries of events to the page start at least this far apart: the page
// hears of a run's events at most a quarter of a second late, and draws them
// at most four times a second (each drawing of a running card's new figures
// costs the window a repaint, which without graphics acceleration is work
// for the processor).
inline constexpr std::chrono::milliseconds kEventSpacing{250};

// `uri` is on `origin` exactly: the origin followed by "/" or nothing.
bool on_origin(const char* uri, std::string_view origin);

// Runs fn on the GTK main loop: at once when called on it, else queued.
void run_on_main(std::function<void()> fn);

// Whether the caller runs on the GTK main loop's thread (the loop owns the
// default context for as long as the application runs).
bool on_main_thread();

// Toolkit work that only the main thread may do: refused (and logged) when
// asked from any other thread.
Status main_thread_only(std::string_view what);

// The message of `error` (which is freed), or "unknown error".
std::string error_text(GError* error);

class GtkShell;

struct MenuItemData {
    GtkShell* shell;
    shell::MenuRole role;
    std::string id;
};

class GtkShell final : public shell::Shell {
public:
    GtkShell(const app_context::AppContext& context, GtkApplication* app, bool automation)
        : context_(context),
          app_(app),
          automation_(automation),
          dialog_queue_(DialogQueue::from_environment(automation)) {}

    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    int exit_status() const { return exit_status_; }

    void startup();
    void activate();
    void query_end();

    // shell::Shell (window.cpp, menu_bar.cpp, bridge.cpp, tray.cpp, dialogs.cpp,
    // notifications.cpp, gtk_shell.cpp) -----------------------------------
    void emit(std::string_view event, const json::OJson& payload) override;
    void emit_latest(std::string_view event, std::string_view key, const json::OJson& payload) override;
    void emit_at_once(std::string_view event, const json::OJson& payload) override;
    bool set_tray_icon(std::string_view tray_id, std::string_view image, bool as_template) override;
    bool has_window(std::string_view label) const override { return label == shell::kMainWindow && window_; }
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void unminimize_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    Status set_close_handler(std::string_view label, shell::CloseHandler handler) override;
    Result<fs::path> app_data_dir() const override;
    Result<fs::path> app_log_dir() const override;
    Status install_app_menu(std::vector<shell::Submenu> menus, shell::MenuHandler handler) override;
    Status create_tray(shell::TraySpec spec, shell::MenuHandler handler) override;
    void open_dialog(shell::OpenDialogOptions options, shell::OpenDialogDone done) override;
    void save_dialog(shell::SaveDialogOptions options, shell::SaveDialogDone done) override;
    void message_dialog(shell::MessageDialogOptions options, std::function<void()> done) override;
    void ask_dialog(shell::MessageDialogOptions options, shell::QuestionDone done) override;
    void confirm_dialog(shell::MessageDialogOptions options, shell::QuestionDone done) override;
    Status notify(std::string_view title, std::string_view body) override;
    Status open_url(std::string_view address) override;
    void exit_process(int code) override;
    void run_after(std::chrono::milliseconds delay, std::function<void()> job) override;

    // Signal entry points ---------------------------------------------------
    void on_menu_item(const MenuItemData& item);
    gboolean on_delete_event();
    void serve_app(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    gboolean on_script_message(JSCValue* message, WebKitScriptMessageReply* reply);
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    WebKitWebView* automation_view();
    void on_view_close();
    void on_web_process_terminated();

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::string mime = "text/plain";
        std::vector<std::pair<std::string, std::string>> headers;
        // When set, the answer streams from this file instead of `body`.
        std::optional<fs::path> file;
        std::uint64_t file_size = 0;
    };

    void build_main_window(const app_context::WindowConfig& config);
    void create_view();
    // The parts of create_view, in its order.
    void create_web_context();
    void allow_automation();
    void create_content_manager();
    void connect_view_signals();
    bool main_view_on_app_scheme() const;
    void plan_event_delivery();
    void deliver_events();
    void finish(WebKitURISchemeRequest* request, Answer answer);
    shell::Responder responder_for(JSCValue* message, WebKitScriptMessageReply* reply);
    void handle_plugin(const std::string& op, const json::Json& args, shell::Responder responder);
    void question(shell::MessageDialogOptions options, bool yes_no, shell::QuestionDone done);
    fs::path runtime_dir() const;

    const app_context::AppContext& context_;
    GtkApplication* app_;
    const bool automation_;
    std::optional<DialogQueue> dialog_queue_;  // test seam, see DialogQueue
    Hooks hooks_;
    int exit_status_ = 0;
    bool activated_ = false;

    GtkWidget* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    shell::CloseHandler close_handler_;
    shell::MenuHandler menu_handler_;

    AppIndicator* indicator_ = nullptr;
    // A tray host shows the icon (the indicator is connected to one).
    bool tray_host_ = false;
    shell::MenuHandler tray_handler_;
    mutable std::mutex tray_mutex_;
    std::string tray_id_;
    std::string tray_tooltip_;
    std::vector<std::string> tray_images_;

    EventBatch events_{kEventSpacing};  // emitted, not yet handed to the page
    guint delivery_timer_ = 0;          // the next delivery, planned on a timer
    bool delivery_running_ = false;     // a batch is with the page
    std::atomic<std::uint64_t> next_listener_id_{1};
    bool notify_ready_ = false;
    guint inhibit_cookie_ = 0;
};

}  // namespace korvel::shell::gtk
