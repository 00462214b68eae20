// GTK 3 + WebKitGTK 4.1 implementation of the window shell: start-up, the
// application and its run events, the per-user folders, addresses and exit.
// The other parts are listed in shell_impl.hpp.
#include "shell/gtk/gtk_shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/shell_impl.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::shell::gtk {

// ---------------------------------------------------------------------------
// Shared helpers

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
    return fail(ErrorKind::Refused, "{} is only possible on the main thread", what);
}

std::string error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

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

// ---------------------------------------------------------------------------
// Folders, addresses, exit

Result<fs::path> GtkShell::app_data_dir() const {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail(ErrorKind::NotFound, "no per-user data folder");
    return fs::path(base) / context_.config.identifier;
}

Result<fs::path> GtkShell::app_log_dir() const {
    const char* base = g_get_user_state_dir();
    if (!base || !*base) return fail(ErrorKind::NotFound, "no per-user state folder");
    return fs::path(base) / context_.config.identifier;
}

fs::path GtkShell::runtime_dir() const {
    const char* base = g_get_user_runtime_dir();
    return fs::path(base && *base ? base : g_get_tmp_dir()) / context_.config.identifier;
}

Status GtkShell::open_url(std::string_view address) {
    if (!shell::is_openable_address(address))
        return fail(ErrorKind::Refused, "Not allowed to open {}", text::quoted(address));
    const std::string uri(address);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return fail("Cannot open {}: {}", text::quoted(address), error_text(error));
    return ok();
}

void GtkShell::exit_process(int code) {
    // The window goes at once: what the quit still waits for (e-mails being
    // sent, runs being cut off) happens out of sight, never in a window that
    // no longer answers.
    if (on_main_thread() && window_) {
        gtk_widget_hide(window_);
        gdk_display_flush(gtk_widget_get_display(window_));
    }
    run_quit_hooks();
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void GtkShell::run_after(std::chrono::milliseconds delay, std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count())),
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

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
