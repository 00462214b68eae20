// The main window, its web view (contexts, schemes, the bridge's content
// manager, automation) and the navigation policy; window operations.
#include <string>

#include "embedded/embedded.hpp"
#include "shell/gtk/shell_impl.hpp"
#include "util/log.hpp"

namespace korvel::shell::gtk {

namespace {

// The main view's settings: no developer tools, no windows opened by
// scripts, no file access from file URLs; the clipboard is the page's.
// Under automation the view renders without hardware acceleration.
WebKitSettings* view_settings(bool automation) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if (automation)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace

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
    create_web_context();
    if (automation_) allow_automation();
    create_content_manager();
    WebKitSettings* settings = view_settings(automation_);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_manager_, "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    connect_view_signals();
}

// The web context: the main view's data and cache folders, and the app's
// schemes (secure; the asset scheme open to CORS).
void GtkShell::create_web_context() {
    const fs::path data = app_data_dir().value_or(fs::path(g_get_user_data_dir()) / context_.config.identifier);
    const fs::path cache = fs::path(g_get_user_cache_dir()) / context_.config.identifier;
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", (data / "webview").c_str(), "base-cache-directory",
                                        (cache / "webview").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(
        web_context_, kAppScheme,
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_app(r); }, this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, kAssetScheme,
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShell*>(self)->serve_asset(r); }, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

// Lets automation drive the view: a session is told the application and
// gets the main view as its browsing context.
void GtkShell::allow_automation() {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         auto* shell = static_cast<GtkShell*>(self);
                         webkit_application_info_set_name(info, shell->context_.config.product_name.c_str());
                         const app_context::SemVer& v = shell->context_.package.version;
                         webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                                             static_cast<guint64>(v.minor),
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
void GtkShell::create_content_manager() {
    content_manager_ = webkit_user_content_manager_new();
    const auto bridge = embedded::file("shell/bridge.js");
    const std::string bridge_source(reinterpret_cast<const char*>(bridge.data()), bridge.size());
    WebKitUserScript* script = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
}

// The view's own signals: the navigation policy, no new windows, the page's
// close request, a lost web process.
void GtkShell::connect_view_signals() {
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self)
                                    -> gboolean { return static_cast<GtkShell*>(self)->on_decide_policy(d, t); }),
                     this);
    // No new windows: window.open and target=_blank go through the policy above.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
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
// Windows

// The window operations may be asked from any thread; GTK does them on the
// main loop (at once when asked there).
void GtkShell::show_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_widget_show(window_); });
}

void GtkShell::hide_window(std::string_view label) {
    // A hidden window comes back through the tray icon. While no tray host
    // shows that icon, the window is minimised instead, so the desktop's
    // task list still leads back to it.
    if (has_window(label))
        run_on_main([this] {
            if (tray_host_) gtk_widget_hide(window_);
            else gtk_window_iconify(GTK_WINDOW(window_));
        });
}

void GtkShell::unminimize_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

void GtkShell::focus_window(std::string_view label) {
    if (has_window(label)) run_on_main([this] { gtk_window_present(GTK_WINDOW(window_)); });
}

Status GtkShell::set_close_handler(std::string_view label, shell::CloseHandler handler) {
    KTRY(main_thread_only("Setting a close handler"));
    if (!has_window(label)) return fail(ErrorKind::NotFound, "no window labelled {}", label);
    close_handler_ = std::move(handler);
    return ok();
}

}  // namespace korvel::shell::gtk
