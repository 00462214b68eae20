// The tray icon (AppIndicator) and its menu.
#include <algorithm>
#include <fstream>
#include <string>

#include "shell/gtk/shell_impl.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::shell::gtk {

// Puts the application's icon and menu into the desktop's tray and later swaps the icon's image on
// request. create_tray works on the main thread: it writes the images to disk, builds the
// indicator and its menu, then stores the handler and, under tray_mutex_, the id, tooltip and
// image names. set_tray_icon checks its arguments against those stored values from whatever thread
// calls it and leaves the change itself to the main loop. An empty tray_id_ counts as no tray, so
// a switch is then refused.
Status GtkShell::create_tray(shell::TraySpec spec, shell::MenuHandler handler) {
    KTRY(main_thread_only("Creating the tray icon"));
    if (indicator_) return fail(ErrorKind::Refused, "the tray icon exists already");
    // The indicator loads its images by name from a folder of ours.
    const fs::path dir = runtime_dir() / "tray";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(kind_of(ec), "Cannot create {}: {}", text::quoted(dir), ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    for (const shell::TrayImage& image : spec.images) {
        const fs::path target = dir / (image.name + ".png");
        // Each image is written beside its target and renamed over it, so whoever opens the .png
        // name gets either the old file or the complete new one.
        const fs::path tmp = dir / (image.name + ".png.tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.png.data()), static_cast<std::streamsize>(image.png.size()));
            // One check covers opening, writing and flushing, since a failure in any of them
            // leaves the stream in a failed state.
            if (!out.flush()) return fail("Cannot write the tray image {}", text::quoted(target));
        }
        fs::rename(tmp, target, ec);
        if (ec) return fail(kind_of(ec), "Cannot write the tray image {}: {}", text::quoted(target), ec.message());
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
        // An item without an id is shown but has no handler, so choosing it reports nothing.
        if (!item.id.empty()) {
            // The signal's closure owns this data: its destroy notify deletes it once the
            // connection goes away, so nothing else may free it.
            auto* data = new MenuItemData{this, shell::MenuRole::Custom, item.id};
            g_signal_connect_data(
                mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                    auto* item_data = static_cast<MenuItemData*>(d);
                    // The handler is looked up at each activation, because create_tray stores it
                    // only after the menu is built.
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
    // Whether a tray host shows the icon decides how the window is hidden
    // (see hide_window).
    g_signal_connect(indicator_, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                         static_cast<GtkShell*>(self)->tray_host_ = connected != FALSE;
                         if (!connected)
                             KLOG_WARN(kLogTarget, "No tray host on this desktop: the tray icon is not shown");
                     }),
                     this);
    // The signal reports only later changes, so the present state has to be read once here.
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    tray_host_ = connected != FALSE;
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
        // Copied under the lock, so that the job below needs no access to the guarded fields.
        tooltip = tray_tooltip_;
    }
    // The job may run after this call has returned, so it owns its strings instead of keeping the
    // caller's view. A true result means the switch was accepted, not that it is already visible.
    run_on_main([this, image = std::string(image), tooltip = std::move(tooltip)] {
        if (indicator_) app_indicator_set_icon_full(indicator_, image.c_str(), tooltip.c_str());
    });
    return true;
}

}  // namespace korvel::shell::gtk
