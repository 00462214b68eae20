// GTK 3 + WebKitGTK 4.1 implementation of the window shell.
//
// Trust: script messages carry no frame or origin, so trust is built around
// them. Only the main view's content manager has the "korvel" handler; the
// page policy forbids frames; the navigation policy keeps every frame on
// korvel://localhost and refuses new windows; and a message is served only
// while the main view's current address is on the app scheme. Outside web,
// mail and telephone addresses that the user follows open in the user's
// browser, never inside the window.
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedded/embedded.hpp"
#include "embedded/ui_assets.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::shell::gtk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "korvel::shell";
constexpr const char* kAppScheme = "korvel";
constexpr const char* kAssetScheme = "asset";
constexpr std::string_view kAppOrigin = "korvel://localhost";
constexpr std::string_view kAssetOrigin = "asset://localhost";
constexpr const char* kHandlerName = "korvel";

// `uri` is on `origin` exactly: the origin followed by "/" or nothing.
bool on_origin(const char* uri, std::string_view origin) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

// Runs fn on the GTK main loop: at once when called on it, else queued.
void run_on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Whether the caller runs on the GTK main loop's thread (the loop owns the
// default context for as long as the application runs).
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Toolkit work that only the main thread may do: refused (and logged) when
// asked from any other thread.
Status main_thread_only(std::string_view what) {
    if (on_main_thread()) return ok();
    KLOG_ERROR(kLogTarget, "{} was asked off the main thread and refused", what);
    return fail("{} is only possible on the main thread", what);
}

std::string error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

const char* role_label(shell::MenuRole role) {
    using R = shell::MenuRole;
    switch (role) {
        case R::Hide: return "Hide";
        case R::Undo: return "Undo";
        case R::Redo: return "Redo";
        case R::Cut: return "Cut";
        case R::Copy: return "Copy";
        case R::Paste: return "Paste";
        case R::SelectAll: return "Select All";
        case R::Minimize: return "Minimize";
        case R::CloseWindow: return "Close Window";
        default: return "";
    }
}

// The shortcut a platform item shows; only Close Window is bound by the menu
// (the editing keys stay with the web view, which handles them itself).
const char* role_accelerator(shell::MenuRole role, bool& bound) {
    using R = shell::MenuRole;
    bound = false;
    switch (role) {
        case R::Undo: return "<Primary>z";
        case R::Redo: return "<Primary><Shift>z";
        case R::Cut: return "<Primary>x";
        case R::Copy: return "<Primary>c";
        case R::Paste: return "<Primary>v";
        case R::SelectAll: return "<Primary>a";
        case R::CloseWindow: bound = true; return "<Primary>w";
        default: return nullptr;
    }
}

class GtkShell;

// ---------------------------------------------------------------------------
// Test seam: choosers answered from a file
//
// A GUI test cannot click inside a native file chooser. When the environment
// variable KORVEL_TEST_DIALOG_QUEUE names a file, folder, file and save
// choosers are answered from that file instead of being shown: one answer per
// line, taken in order, each a JSON value (a list of paths, a single path, or
// null for "cancelled"). Blank lines are skipped. The file is read afresh at
// every chooser, so a test may append answers while the program runs. An
// exhausted queue or a line that is no answer counts as cancelled and is
// logged. Without the variable none of this is active.
class DialogQueue {
public:
    static std::optional<DialogQueue> from_environment() {
        const char* file = std::getenv("KORVEL_TEST_DIALOG_QUEUE");
        if (!file || !*file) return std::nullopt;
        return DialogQueue(file);
    }

    const fs::path& file() const { return file_; }

    // The next answer: the chosen paths, or nullopt for cancelled.
    std::optional<std::vector<std::string>> next(std::string_view chooser) {
        std::ifstream in(file_);
        std::string line;
        std::size_t index = 0;
        bool found = false;
        while (std::getline(in, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            if (index++ == taken_) {
                found = true;
                break;
            }
        }
        if (!found) {
            KLOG_WARN(kLogTarget, "The test chooser queue has no answer left for the {} chooser: cancelled", chooser);
            return std::nullopt;
        }
        ++taken_;
        auto value = json::parse(line);
        if (!value) {
            KLOG_WARN(kLogTarget, "Test chooser answer {} is no JSON ({}): cancelled", taken_,
                      value.error().top_message());
            return std::nullopt;
        }
        if (value->is_null()) return std::nullopt;
        if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
        if (value->is_array() && !value->empty() &&
            std::all_of(value->begin(), value->end(), [](const json::Json& v) { return v.is_string(); })) {
            std::vector<std::string> paths;
            for (const json::Json& v : *value) paths.push_back(v.get<std::string>());
            return paths;
        }
        KLOG_WARN(kLogTarget, "Test chooser answer {} is neither paths nor null: cancelled", taken_);
        return std::nullopt;
    }

private:
    explicit DialogQueue(fs::path file) : file_(std::move(file)) {}

    fs::path file_;
    std::size_t taken_ = 0;  // answers consumed so far
};

struct MenuItemData {
    GtkShell* shell;
    shell::MenuRole role;
    std::string id;
};

// ---------------------------------------------------------------------------

class GtkShell final : public shell::Shell {
public:
    GtkShell(const app_context::AppContext& context, GtkApplication* app, bool automation)
        : context_(context), app_(app), automation_(automation), dialog_queue_(DialogQueue::from_environment()) {}

    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    int exit_status() const { return exit_status_; }

    void startup();
    void activate();
    void query_end();

    // shell::Shell ------------------------------------------------------
    void emit(std::string_view event, const json::OJson& payload) override;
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
    bool main_view_on_app_scheme() const;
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
    shell::MenuHandler tray_handler_;
    mutable std::mutex tray_mutex_;
    std::string tray_id_;
    std::string tray_tooltip_;
    std::vector<std::string> tray_images_;

    std::atomic<std::uint64_t> next_listener_id_{1};
    bool notify_ready_ = false;
    guint inhibit_cookie_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up

void GtkShell::startup() {
    const app_context::WindowConfig* main = context_.window(shell::kMainWindow);
    if (main) build_main_window(*main);

    if (hooks_.setup) {
        if (auto st = hooks_.setup(*this); !st) {
            const std::string message = st.error().top_message();
            KLOG_ERROR(kLogTarget, "{}", message);
            log::flush();
            std::fprintf(stderr, "%s\n", message.c_str());
            exit_status_ = 1;
            g_application_quit(G_APPLICATION(app_));
            return;
        }
    }
    if (dialog_queue_)
        KLOG_WARN(kLogTarget, "Choosers are answered from the test queue {}", text::quoted(dialog_queue_->file()));
    // The page loads only now, so its first calls find the shared state.
    if (view_ && main) webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + main->url).c_str());
}

void GtkShell::activate() {
    if (!activated_) {
        // The launch itself; the window is already shown.
        activated_ = true;
        return;
    }
    if (hooks_.run_event) hooks_.run_event(*this, shell::RunEvent::Reopen);
}

void GtkShell::query_end() {
    // The desktop wants the session to end: refuse and show the window.
    if (hooks_.run_event) hooks_.run_event(*this, shell::RunEvent::ExitRequested);
    if (inhibit_cookie_ == 0 && window_)
        inhibit_cookie_ = gtk_application_inhibit(app_, GTK_WINDOW(window_), GTK_APPLICATION_INHIBIT_LOGOUT,
                                                  "Korvel keeps running until you quit it");
}

void GtkShell::build_main_window(const app_context::WindowConfig& config) {
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

    if (!context_.window_icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader) {
            if (gdk_pixbuf_loader_write(loader, context_.window_icon_png.data(), context_.window_icon_png.size(),
                                        nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
                    gtk_window_set_icon(GTK_WINDOW(window_), icon);
            }
            g_object_unref(loader);
        }
    }

    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);

    layout_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), layout_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         return static_cast<GtkShell*>(self)->on_delete_event();
                     }),
                     this);

    create_view();
    gtk_box_pack_end(GTK_BOX(layout_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void GtkShell::create_view() {
    const fs::path data = app_data_dir().value_or(fs::path(g_get_user_data_dir()) / context_.config.identifier);
    const fs::path cache = fs::path(g_get_user_cache_dir()) / context_.config.identifier;
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", (data / "webview").c_str(), "base-cache-directory", (cache / "webview").c_str(),
        nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(
        web_context_, kAppScheme,
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_app(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, kAssetScheme,
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_asset(r); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);

    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(
            web_context_, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                WebKitApplicationInfo* info = webkit_application_info_new();
                auto* shell = static_cast<GtkShell*>(self);
                webkit_application_info_set_name(info, shell->context_.config.product_name.c_str());
                const app_context::SemVer& v = shell->context_.package.version;
                webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                                    static_cast<guint64>(v.patch));
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                     return static_cast<GtkShell*>(s)->automation_view();
                                 }),
                                 self);
            }),
            this);
    }

    // Only the main view's content manager carries the bridge.
    content_manager_ = webkit_user_content_manager_new();
    const auto bridge = embedded::file("shell/bridge.js");
    const std::string bridge_source(reinterpret_cast<const char*>(bridge.data()), bridge.size());
    WebKitUserScript* script =
        webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
    g_signal_connect(content_manager_, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         return static_cast<GtkShell*>(self)->on_script_message(message, reply);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if (automation_)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_manager_, "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) -> gboolean {
                         return static_cast<GtkShell*>(self)->on_decide_policy(d, t);
                     }),
                     this);
    // No new windows: window.open and target=_blank go through the policy above.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view_, "close",
                     G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<GtkShell*>(self)->on_view_close(); }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<GtkShell*>(self)->on_web_process_terminated();
                     }),
                     this);
}

WebKitWebView* GtkShell::automation_view() {
    show_window(shell::kMainWindow);
    return view_;
}

void GtkShell::on_view_close() {
    // A close request of the page (an automation session ending, window.close):
    // treated like the window's close button.
    if (close_handler_) close_handler_();
    else hide_window(shell::kMainWindow);
}

void GtkShell::on_web_process_terminated() {
    KLOG_WARN(kLogTarget, "The web view's process ended; reloading the interface");
    const app_context::WindowConfig* main = context_.window(shell::kMainWindow);
    if (view_ && main) webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + main->url).c_str());
}

gboolean GtkShell::on_delete_event() {
    if (close_handler_ && close_handler_()) return TRUE;
    return FALSE;
}

bool GtkShell::main_view_on_app_scheme() const {
    return view_ && on_origin(webkit_web_view_get_uri(view_), kAppOrigin);
}

// ---------------------------------------------------------------------------
// Navigation policy

gboolean GtkShell::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Nothing is downloaded into the window.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_origin(uri, kAppOrigin)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else stays out of the window: other origins, other schemes,
    // new windows. What the user followed on purpose opens in the browser.
    webkit_policy_decision_ignore(decision);
    if (uri && webkit_navigation_action_is_user_gesture(action) && shell::is_openable_address(uri)) {
        if (auto st = open_url(uri); !st) KLOG_WARN(kLogTarget, "Cannot open {}: {}", uri, st.error().top_message());
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Schemes

void GtkShell::finish(WebKitURISchemeRequest* request, Answer answer) {
    GInputStream* stream = nullptr;
    gint64 length = static_cast<gint64>(answer.body.size());
    if (answer.file) {
        GFile* file = g_file_new_for_path(answer.file->c_str());
        GFileInputStream* in = g_file_read(file, nullptr, nullptr);
        g_object_unref(file);
        if (!in) {
            finish(request, {403, "Forbidden", "text/plain", answer.headers});
            return;
        }
        stream = G_INPUT_STREAM(in);
        length = static_cast<gint64>(answer.file_size);
    } else {
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);

    const char* reason = answer.status == 200   ? "OK"
                         : answer.status == 206 ? "Partial Content"
                         : answer.status == 400 ? "Bad Request"
                         : answer.status == 403 ? "Forbidden"
                         : answer.status == 404 ? "Not Found"
                         : answer.status == 416 ? "Range Not Satisfiable"
                                                : "Internal Server Error";
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason);
    const bool text = answer.mime.starts_with("text/") || answer.mime == "image/svg+xml" ||
                      answer.mime == "application/json";
    const std::string content_type = text ? answer.mime + "; charset=utf-8" : answer.mime;
    webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void GtkShell::serve_app(WebKitURISchemeRequest* request) {
    if (webkit_uri_scheme_request_get_web_view(request) != view_ ||
        !on_origin(webkit_uri_scheme_request_get_uri(request), kAppOrigin)) {
        finish(request, {403, "Forbidden"});
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto path = ui_assets::percent_decode(raw_path ? raw_path : "/");
    if (!path) {
        finish(request, {400, "Bad Request"});
        return;
    }
    const ui_assets::AssetFile* file = context_.assets.lookup(*path);
    if (!file) {
        finish(request, {404, "Not Found"});
        return;
    }
    auto body = ui_assets::contents(*file);
    if (!body) {
        KLOG_ERROR(kLogTarget, "{}", body.error().top_message());
        finish(request, {500, "Internal Server Error"});
        return;
    }
    Answer answer;
    answer.mime = std::string(ui_assets::mime_type(file->path, *body));
    if (ui_assets::is_html(answer.mime))
        answer.headers.emplace_back("Content-Security-Policy",
                                    ui_assets::page_policy(context_.config.content_security_policy, context_.script_hashes));
    answer.body = std::move(*body);
    finish(request, std::move(answer));
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
    // The page may read the answer (and which part of the file it is).
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
        {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges"}};
    auto forbidden = [&] { finish(request, {403, "Forbidden", "text/plain", cors}); };
    if (!context_.config.asset_protocol || webkit_uri_scheme_request_get_web_view(request) != view_ ||
        !main_view_on_app_scheme() || !on_origin(webkit_uri_scheme_request_get_uri(request), kAssetOrigin)) {
        forbidden();
        return;
    }
    auto data_dir = app_data_dir();
    if (!data_dir) {
        forbidden();
        return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    auto file = ui_assets::resolve_asset_path(*data_dir / context_.config.asset_scope_folder, raw_path ? raw_path : "");
    if (!file) {
        forbidden();
        return;
    }

    std::error_code ec;
    const std::uint64_t size = fs::file_size(*file, ec);
    if (ec) {
        forbidden();
        return;
    }
    Answer answer;
    answer.mime = std::string(ui_assets::mime_type(file->string()));
    answer.headers = cors;
    answer.headers.emplace_back("Accept-Ranges", "bytes");

    std::optional<ui_assets::ByteRange> range;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* value = soup_message_headers_get_one(h, "Range")) {
            auto parsed = ui_assets::parse_byte_range(value, size);
            if (!parsed) {
                answer.status = 416;
                answer.mime = "text/plain";
                answer.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
                finish(request, std::move(answer));
                return;
            }
            range = *parsed;
        }
    }
    if (!range) {
        // The whole file, streamed.
        answer.file = *file;
        answer.file_size = size;
        finish(request, std::move(answer));
        return;
    }
    // A range is served in pieces of at most 16 MiB (the answer says which).
    constexpr std::uint64_t kMaxPiece = 16ull << 20;
    const std::uint64_t first = range->first;
    const std::uint64_t count = std::min(range->last - range->first + 1, kMaxPiece);
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        forbidden();
        return;
    }
    answer.body.resize(count);
    in.seekg(static_cast<std::streamoff>(first));
    in.read(answer.body.data(), static_cast<std::streamsize>(count));
    answer.body.resize(static_cast<std::size_t>(in.gcount()));
    if (answer.body.empty()) {  // the file shrank meanwhile
        finish(request, {416, "", "text/plain", cors});
        return;
    }
    answer.status = 206;
    answer.headers.emplace_back(
        "Content-Range", fmt::format("bytes {}-{}/{}", first, first + answer.body.size() - 1, size));
    finish(request, std::move(answer));
}

// ---------------------------------------------------------------------------
// Bridge

namespace {

// One call from the page waiting for its answer: WebKit's reply and the
// JavaScript context of the call's own message, in which the answer is made.
// Both references are taken, used and dropped on the main thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

}  // namespace

shell::Responder GtkShell::responder_for(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    // A Responder sends exactly once, from whichever thread answers; the send
    // only hands the text to the main loop, which owns `pending` from then on.
    return shell::Responder([pending](shell::Outcome outcome) {
        std::string envelope = outcome.ok ? "{\"ok\":true,\"value\":" + outcome.text + "}"
                                          : "{\"ok\":false,\"error\":" + json::dump(json::OJson(outcome.text)) + "}";
        run_on_main([pending, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
            delete pending;
        });
    });
}

gboolean GtkShell::on_script_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    shell::Responder responder = responder_for(message, reply);
    // Served only while the main view shows the application's own pages.
    if (!main_view_on_app_scheme()) {
        responder.reject("Forbidden: the page is not the application's");
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        responder.reject("malformed call");
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto parsed = json::parse(text ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object()) {
        responder.reject("malformed call");
        return TRUE;
    }
    const json::Json& msg = *parsed;
    const auto kind = msg.find("kind");
    if (kind == msg.end() || !kind->is_string()) {
        responder.reject("malformed call");
        return TRUE;
    }
    const json::Json args = msg.contains("args") ? msg.at("args") : json::Json(nullptr);

    if (kind->get<std::string>() == "invoke") {
        const auto name = msg.find("name");
        if (name == msg.end() || !name->is_string()) {
            responder.reject("malformed call");
            return TRUE;
        }
        shell::Call call{name->get<std::string>(), args, false, std::move(responder)};
        const bool handled = hooks_.commands && hooks_.commands(call);
        if (!handled) call.responder.reject(fmt::format("Command {} not found", call.name));
        return TRUE;
    }
    if (kind->get<std::string>() == "plugin") {
        const auto op = msg.find("op");
        if (op == msg.end() || !op->is_string()) {
            responder.reject("malformed call");
            return TRUE;
        }
        handle_plugin(op->get<std::string>(), args, std::move(responder));
        return TRUE;
    }
    responder.reject("malformed call");
    return TRUE;
}

namespace {

Result<std::vector<shell::FileFilter>> read_filters(const json::Fields& f) {
    std::vector<shell::FileFilter> out;
    const json::Json* raw = f.raw("filters");
    if (!raw || raw->is_null()) return out;
    if (!raw->is_array()) return fail("`filters` must be a list");
    for (const json::Json& item : *raw) {
        auto ff = KTRY(json::Fields::of(item, "struct DialogFilter"));
        out.push_back({KTRY(ff.req<std::string>("name")), KTRY(ff.req<std::vector<std::string>>("extensions"))});
    }
    return out;
}

Result<shell::OpenDialogOptions> read_open_options(const json::Json& v) {
    auto f = KTRY(json::Fields::of(v.is_null() ? json::Json::object() : v, "struct OpenDialogOptions"));
    shell::OpenDialogOptions o;
    o.title = KTRY(f.maybe<std::string>("title"));
    o.directory = KTRY(f.maybe<bool>("directory")).value_or(false);
    o.multiple = KTRY(f.maybe<bool>("multiple")).value_or(false);
    o.default_path = KTRY(f.maybe<std::string>("defaultPath"));
    o.filters = KTRY(read_filters(f));
    return o;
}

Result<shell::SaveDialogOptions> read_save_options(const json::Json& v) {
    auto f = KTRY(json::Fields::of(v.is_null() ? json::Json::object() : v, "struct SaveDialogOptions"));
    shell::SaveDialogOptions o;
    o.title = KTRY(f.maybe<std::string>("title"));
    o.default_path = KTRY(f.maybe<std::string>("defaultPath"));
    o.filters = KTRY(read_filters(f));
    return o;
}

}  // namespace

void GtkShell::handle_plugin(const std::string& op, const json::Json& args, shell::Responder responder) {
    if (!context_.authority.allows(op, shell::kMainWindow, true)) {
        responder.reject(fmt::format("{} not allowed on window {}", op, shell::kMainWindow));
        return;
    }
    auto shared = std::make_shared<shell::Responder>(std::move(responder));

    if (op == "event:listen") {
        shared->resolve(json::OJson(next_listener_id_.fetch_add(1)));
    } else if (op == "event:unlisten") {
        shared->resolve(nullptr);
    } else if (op == "dialog:open") {
        auto options = read_open_options(args);
        if (!options) return shared->reject(options.error().top_message());
        const bool multiple = options->multiple;
        open_dialog(std::move(*options), [shared, multiple](std::optional<std::vector<std::string>> paths) {
            if (!paths || paths->empty()) return shared->resolve(nullptr);
            if (multiple) return shared->resolve(json::OJson(*paths));
            shared->resolve(json::OJson(paths->front()));
        });
    } else if (op == "dialog:save") {
        auto options = read_save_options(args);
        if (!options) return shared->reject(options.error().top_message());
        save_dialog(std::move(*options), [shared](std::optional<std::string> path) {
            shared->resolve(path ? json::OJson(*path) : json::OJson(nullptr));
        });
    } else if (op == "notification:permission" || op == "notification:request") {
        // The desktop's notification service needs no permission.
        shared->resolve(json::OJson("granted"));
    } else if (op == "notification:send") {
        auto f = json::Fields::of(args, "struct Notification");
        if (!f) return shared->reject(f.error().top_message());
        auto title = f->req<std::string>("title");
        auto body = f->opt<std::string>("body", "");
        if (!title) return shared->reject(title.error().top_message());
        if (!body) return shared->reject(body.error().top_message());
        // Without a notification service the send fails quietly.
        if (auto st = notify(*title, *body); !st)
            KLOG_DEBUG(kLogTarget, "Notification not shown: {}", st.error().top_message());
        shared->resolve(nullptr);
    } else if (op == "shell:open") {
        auto f = json::Fields::of(args, "struct OpenAddress");
        if (!f) return shared->reject(f.error().top_message());
        auto address = f->req<std::string>("address");
        if (!address) return shared->reject(address.error().top_message());
        if (auto st = open_url(*address); !st) return shared->reject(st.error().top_message());
        shared->resolve(nullptr);
    } else {
        shared->reject(fmt::format("plugin operation {} not found", op));
    }
}

void GtkShell::emit(std::string_view event, const json::OJson& payload) {
    std::string script = "window.__KORVEL_IPC__&&window.__KORVEL_IPC__.__dispatch(" +
                         json::dump(json::OJson(std::string(event))) + "," + json::dump(payload) + ");";
    run_on_main([this, script = std::move(script)] {
        if (!main_view_on_app_scheme()) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

// ---------------------------------------------------------------------------
// Windows

// The window operations may be asked from any thread; GTK does them on the
// main loop (at once when asked there).
void GtkShell::show_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_widget_show(window_); });
}

void GtkShell::hide_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_widget_hide(window_); });
}

void GtkShell::unminimize_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

void GtkShell::focus_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_window_present(GTK_WINDOW(window_)); });
}

Status GtkShell::set_close_handler(std::string_view label, shell::CloseHandler handler) {
    KTRY(main_thread_only("Setting a close handler"));
    if (!has_window(label)) return fail("no window labelled {}", label);
    close_handler_ = std::move(handler);
    return ok();
}

Result<fs::path> GtkShell::app_data_dir() const {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail("no per-user data folder");
    return fs::path(base) / context_.config.identifier;
}

Result<fs::path> GtkShell::app_log_dir() const {
    const char* base = g_get_user_state_dir();
    if (!base || !*base) return fail("no per-user state folder");
    return fs::path(base) / context_.config.identifier;
}

fs::path GtkShell::runtime_dir() const {
    const char* base = g_get_user_runtime_dir();
    return fs::path(base && *base ? base : g_get_tmp_dir()) / context_.config.identifier;
}

// ---------------------------------------------------------------------------
// Menus

Status GtkShell::install_app_menu(std::vector<shell::Submenu> menus, shell::MenuHandler handler) {
    KTRY(main_thread_only("Installing the menu"));
    if (!window_) return fail("Main window not found for the menu");
    GtkWidget* bar = gtk_menu_bar_new();
    for (const shell::Submenu& sub : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
        for (const shell::MenuItem& item : sub.items) {
            if (item.role == shell::MenuRole::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            const std::string label = item.label.empty() ? role_label(item.role) : item.label;
            GtkWidget* mi = gtk_menu_item_new_with_label(label.c_str());
            gtk_widget_set_sensitive(mi, item.enabled);

            bool bound = !item.accelerator.empty();
            const char* accel = bound ? item.accelerator.c_str() : role_accelerator(item.role, bound);
            if (accel) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(accel, &key, &mods);
                if (key == 0) {
                    gtk_widget_destroy(bar);
                    return fail("invalid accelerator {}", accel);
                }
                if (bound) gtk_widget_add_accelerator(mi, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
                else gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
            }
            auto* data = new MenuItemData{this, item.role, item.id};
            g_signal_connect_data(
                mi, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                    auto* item_data = static_cast<MenuItemData*>(d);
                    item_data->shell->on_menu_item(*item_data);
                }),
                data, +[](gpointer d, GClosure*) { delete static_cast<MenuItemData*>(d); }, GConnectFlags(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_widget_set_sensitive(top, sub.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    if (menubar_) gtk_widget_destroy(menubar_);
    menubar_ = bar;
    menu_handler_ = std::move(handler);
    gtk_box_pack_start(GTK_BOX(layout_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
    return ok();
}

void GtkShell::on_menu_item(const MenuItemData& item) {
    using R = shell::MenuRole;
    const std::string_view main = shell::kMainWindow;
    switch (item.role) {
        case R::Custom:
            if (menu_handler_) menu_handler_(item.id);
            return;
        case R::Hide: hide_window(main); return;
        case R::Undo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_UNDO); return;
        case R::Redo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_REDO); return;
        case R::Cut: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT); return;
        case R::Copy: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY); return;
        case R::Paste: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); return;
        case R::SelectAll: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
        case R::Minimize:
            if (window_) gtk_window_iconify(GTK_WINDOW(window_));
            return;
        case R::CloseWindow:
            if (window_) gtk_window_close(GTK_WINDOW(window_));
            return;
        case R::Separator: return;
    }
}

// ---------------------------------------------------------------------------
// Tray

Status GtkShell::create_tray(shell::TraySpec spec, shell::MenuHandler handler) {
    KTRY(main_thread_only("Creating the tray icon"));
    if (indicator_) return fail("the tray icon exists already");
    // The indicator loads its images by name from a folder of ours.
    const fs::path dir = runtime_dir() / "tray";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Cannot create {}: {}", text::quoted(dir), ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    for (const shell::TrayImage& image : spec.images) {
        const fs::path target = dir / (image.name + ".png");
        const fs::path tmp = dir / (image.name + ".png.tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.png.data()), static_cast<std::streamsize>(image.png.size()));
            if (!out.flush()) return fail("Cannot write the tray image {}", text::quoted(target));
        }
        fs::rename(tmp, target, ec);
        if (ec) return fail("Cannot write the tray image {}: {}", text::quoted(target), ec.message());
    }

    indicator_ = app_indicator_new_with_path(spec.id.c_str(), spec.initial_image.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator_) return fail("Cannot create the tray icon");
    app_indicator_set_icon_full(indicator_, spec.initial_image.c_str(), spec.tooltip.c_str());
    app_indicator_set_title(indicator_, spec.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show_item = nullptr;
    for (const shell::TrayMenuItem& item : spec.menu) {
        if (item.kind == shell::TrayMenuItem::Kind::Separator) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_sensitive(mi, item.enabled);
        if (!item.id.empty()) {
            auto* data = new MenuItemData{this, shell::MenuRole::Custom, item.id};
            g_signal_connect_data(
                mi, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                    auto* item_data = static_cast<MenuItemData*>(d);
                    if (item_data->shell->tray_handler_) item_data->shell->tray_handler_(item_data->id);
                }),
                data, +[](gpointer d, GClosure*) { delete static_cast<MenuItemData*>(d); }, GConnectFlags(0));
        }
        if (item.id == "show") show_item = mi;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // No left click on an indicator: its secondary activation shows the window.
    if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                         if (!connected) KLOG_WARN(kLogTarget, "No tray host on this desktop: the tray icon is not shown");
                     }),
                     nullptr);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    tray_handler_ = std::move(handler);
    std::lock_guard l(tray_mutex_);
    tray_id_ = spec.id;
    tray_tooltip_ = spec.tooltip;
    for (const auto& image : spec.images) tray_images_.push_back(image.name);
    return ok();
}

bool GtkShell::set_tray_icon(std::string_view tray_id, std::string_view image, bool as_template) {
    // Template images are a macOS notion; the indicator shows the image as it is.
    (void)as_template;
    std::string tooltip;
    {
        std::lock_guard l(tray_mutex_);
        if (tray_id_.empty() || tray_id_ != tray_id) return false;
        if (std::find(tray_images_.begin(), tray_images_.end(), image) == tray_images_.end()) return false;
        tooltip = tray_tooltip_;
    }
    run_on_main([this, image = std::string(image), tooltip = std::move(tooltip)] {
        if (indicator_) app_indicator_set_icon_full(indicator_, image.c_str(), tooltip.c_str());
    });
    return true;
}

// ---------------------------------------------------------------------------
// Dialogs

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<shell::FileFilter>& filters) {
    for (const shell::FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            // Match the extension in either case.
            std::string pattern = "*.";
            for (char c : ext) {
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    pattern += '[';
                    pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

struct ChooserData {
    std::function<void(GtkFileChooserNative*, gint)> on_response;
};

void run_chooser(GtkFileChooserNative* chooser, std::function<void(GtkFileChooserNative*, gint)> on_response) {
    auto* data = new ChooserData{std::move(on_response)};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
                         auto* cd = static_cast<ChooserData*>(d);
                         cd->on_response(GTK_FILE_CHOOSER_NATIVE(dialog), response);
                         delete cd;
                         g_object_unref(dialog);
                     }),
                     data);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void GtkShell::open_dialog(shell::OpenDialogOptions options, shell::OpenDialogDone done) {
    if (!on_main_thread())
        return run_on_main([this, options, done] { open_dialog(options, done); });
    if (dialog_queue_) return done(dialog_queue_->next(options.directory ? "folder" : "file"));
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(options.directory ? "Choose Folder" : "Choose File");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, options.multiple);
    if (!options.directory) add_filters(fc, options.filters);
    if (options.default_path) {
        std::error_code ec;
        const fs::path p(*options.default_path);
        if (fs::is_directory(p, ec)) gtk_file_chooser_set_current_folder(fc, p.c_str());
        else if (fs::exists(p, ec)) gtk_file_chooser_set_filename(fc, p.c_str());
        else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
            gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    }
    run_chooser(chooser, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
        if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
        std::vector<std::string> paths;
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(c));
        for (GSList* it = files; it; it = it->next) {
            paths.push_back(text::lossy_utf8(static_cast<const char*>(it->data)));
            g_free(it->data);
        }
        g_slist_free(files);
        done(paths.empty() ? std::nullopt : std::optional(std::move(paths)));
    });
}

void GtkShell::save_dialog(shell::SaveDialogOptions options, shell::SaveDialogDone done) {
    if (!on_main_thread())
        return run_on_main([this, options, done] { save_dialog(options, done); });
    if (dialog_queue_) {
        auto paths = dialog_queue_->next("save");
        return done(paths ? std::optional(std::move(paths->front())) : std::nullopt);
    }
    const std::string title = options.title.value_or("Save");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    add_filters(fc, options.filters);
    if (options.default_path) {
        std::error_code ec;
        const fs::path p(*options.default_path);
        if (fs::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(fc, p.c_str());
        } else {
            if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
            if (p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        }
    }
    run_chooser(chooser, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
        if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c));
        if (!name) return done(std::nullopt);
        std::string path = text::lossy_utf8(name);
        g_free(name);
        done(std::move(path));
    });
}

void GtkShell::question(shell::MessageDialogOptions options, bool yes_no, shell::QuestionDone done) {
    if (!on_main_thread())
        return run_on_main([this, options, yes_no, done] { question(options, yes_no, done); });
    const GtkMessageType type = options.kind == shell::MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == shell::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                                  : GTK_MESSAGE_QUESTION;
    GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, type,
                                               yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* data = new shell::QuestionDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         auto* cb = static_cast<shell::QuestionDone*>(p);
                         (*cb)(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                         delete cb;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     data);
    gtk_widget_show(dialog);
}

void GtkShell::message_dialog(shell::MessageDialogOptions options, std::function<void()> done) {
    if (!on_main_thread())
        return run_on_main([this, options, done] { message_dialog(options, done); });
    const GtkMessageType type = options.kind == shell::MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == shell::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                                  : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_OK, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* data = new std::function<void()>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                         auto* cb = static_cast<std::function<void()>*>(p);
                         if (*cb) (*cb)();
                         delete cb;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     data);
    gtk_widget_show(dialog);
}

void GtkShell::ask_dialog(shell::MessageDialogOptions options, shell::QuestionDone done) {
    question(std::move(options), true, std::move(done));
}

void GtkShell::confirm_dialog(shell::MessageDialogOptions options, shell::QuestionDone done) {
    question(std::move(options), false, std::move(done));
}

// ---------------------------------------------------------------------------
// Notifications, addresses, exit

Status GtkShell::notify(std::string_view title, std::string_view body) {
    KTRY(main_thread_only("A notification"));
    if (!notify_ready_) {
        if (!notify_init(context_.config.product_name.c_str())) return fail("no notification service");
        notify_ready_ = true;
    }
    const std::string t(title);
    const std::string b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return fail("no notification service: {}", error_text(error));
    return ok();
}

Status GtkShell::open_url(std::string_view address) {
    if (!shell::is_openable_address(address)) return fail("Not allowed to open {}", text::quoted(address));
    const std::string uri(address);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail("Cannot open {}: {}", text::quoted(address), error_text(error));
    return ok();
}

void GtkShell::exit_process(int code) {
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace

bool automation_requested() {
    const char* v = std::getenv("KORVEL_AUTOMATION");
    return v && std::string_view(v) == "1";
}

int run_application(const app_context::AppContext& context, const std::function<Hooks(shell::Shell&)>& make_hooks) {
    GtkApplication* app = gtk_application_new(context.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_object_set(app, "register-session", TRUE, nullptr);
    g_set_application_name(context.config.product_name.c_str());

    static GtkShell* shell = nullptr;
    shell = new GtkShell(context, app, automation_requested());
    shell->set_hooks(make_hooks(*shell));

    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication*, gpointer) { shell->startup(); }), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) { shell->activate(); }), nullptr);
    g_signal_connect(app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer) { shell->query_end(); }), nullptr);

    // The program takes no command-line options (a driver may add its own).
    const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    return shell->exit_status() != 0 ? shell->exit_status() : status;
}

}  // namespace korvel::shell::gtk
