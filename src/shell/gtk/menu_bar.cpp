// The menu bar of the main window.
#include <string>

#include "shell/gtk/shell_impl.hpp"

namespace korvel::shell::gtk {

namespace {

// Gives the text for an item whose own label is empty. Custom falls to the default branch, so a
// custom item must bring its label or it shows blank.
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
    // Cleared first because the caller shares this flag: only the Close Window branch sets it
    // again, so the other roles return a shortcut to display, or nullptr, with nothing bound.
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

}  // namespace

// Builds the complete new bar beside the current one and swaps at the end. An accelerator that
// does not parse therefore returns with menubar_ and menu_handler_ still the former ones.
Status GtkShell::install_app_menu(std::vector<shell::Submenu> menus, shell::MenuHandler handler) {
    KTRY(main_thread_only("Installing the menu"));
    if (!window_) return fail(ErrorKind::NotFound, "Main window not found for the menu");
    GtkWidget* bar = gtk_menu_bar_new();
    for (const shell::Submenu& sub : menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
        for (const shell::MenuItem& item : sub.items) {
            // A separator takes no label, shortcut or MenuItemData, so it never reaches
            // on_menu_item through a signal connected here.
            if (item.role == shell::MenuRole::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            const std::string label = item.label.empty() ? role_label(item.role) : item.label;
            GtkWidget* mi = gtk_menu_item_new_with_label(label.c_str());
            gtk_widget_set_sensitive(mi, item.enabled);

            bool bound = !item.accelerator.empty();
            // An accelerator that comes with the item is bound; without one, role_accelerator
            // chooses and overwrites `bound`. Undo with an empty accelerator yields "<Primary>z"
            // and false, CloseWindow yields "<Primary>w" and true, and Minimize yields nullptr, so
            // it shows no shortcut.
            const char* accel = bound ? item.accelerator.c_str() : role_accelerator(item.role, bound);
            if (accel) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(accel, &key, &mods);
                // gtk_accelerator_parse has no return value in GTK 3; a key of 0 is how it reports
                // text it cannot read.
                if (key == 0) {
                    gtk_widget_destroy(bar);
                    return fail(ErrorKind::Refused, "invalid accelerator {}", accel);
                }
                // Adding to accel_ makes the key press activate the item. Setting the label's
                // accelerator only draws the shortcut, which leaves the key press to the web view.
                if (bound) gtk_widget_add_accelerator(mi, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
                else gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
            }
            // Holds a copy of the id, since `menus` is gone once this method returns. The signal
            // connection owns the data and its destroy callback deletes it when the handler is
            // removed.
            auto* data = new MenuItemData{this, item.role, item.id};
            g_signal_connect_data(
                mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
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
    // GTK 3 creates widgets hidden, so the new bar and its items need this to appear.
    gtk_widget_show_all(menubar_);
    return ok();
}

// Reached from the "activate" signal of the items, by click or bound key alike. Custom items go to
// the installed handler by id; the platform roles act directly on the view or the window.
void GtkShell::on_menu_item(const MenuItemData& item) {
    using R = shell::MenuRole;
    const std::string_view main = shell::kMainWindow;
    switch (item.role) {
        case R::Custom:
            // Calling an empty std::function throws, so without a handler the item does nothing.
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
            // Closes the way the title bar button does, by raising "delete-event", so a handler of
            // that signal can still keep the window; destroying the widget would skip that.
            if (window_) gtk_window_close(GTK_WINDOW(window_));
            return;
        case R::Separator: return;
    }
}

}  // namespace korvel::shell::gtk
