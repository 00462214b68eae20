// Desktop notifications (libnotify).
#include <libnotify/notify.h>

#include <string>

#include "shell/gtk/shell_impl.hpp"

namespace korvel::shell::gtk {

// Initialises libnotify on first use. notify_ready_ is set only on success, so a failed attempt is
// repeated by the next call, while later calls skip it.
Status GtkShell::notify(std::string_view title, std::string_view body) {
    KTRY(main_thread_only("A notification"));
    if (!notify_ready_) {
        if (!notify_init(context_.config.product_name.c_str())) return fail("no notification service");
        notify_ready_ = true;
    }
    // A string_view need not end in a null character, which the C interface requires.
    const std::string t(title);
    const std::string b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) return fail("no notification service: {}", error_text(error));
    return ok();
}

}  // namespace korvel::shell::gtk
