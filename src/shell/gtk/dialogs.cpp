// File, folder and save choosers; message and question dialogs.
#include <cctype>
#include <string>

#include "shell/gtk/shell_impl.hpp"
#include "util/text.hpp"

namespace korvel::shell::gtk {

namespace {

// Extensions come without their dot, and the patterns of one filter are alternatives. The glob
// match is case-sensitive, so each letter becomes a two-letter set: "mp4" gives "*.[mM][pP]4".
void add_filters(GtkFileChooser* chooser, const std::vector<shell::FileFilter>& filters) {
    for (const shell::FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) {
            // Match the extension in either case.
            std::string pattern = "*.";
            for (char c : ext) {
                // The cast matters: a negative char passed to the cctype functions is undefined
                // behaviour.
                if (std::isalpha(static_cast<unsigned char>(c))) {
                    pattern += '[';
                    pattern += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            // A lone "*" would have become "*.*", which hides names without a dot, so it is passed
            // on as it is.
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : pattern.c_str());
        }
        // The new filter has a floating reference that the chooser takes over, so it is not
        // released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Carries the C++ callback through the signal's untyped data pointer; the response handler deletes
// it.
struct ChooserData {
    std::function<void(GtkFileChooserNative*, gint)> on_response;
};

// Shows the chooser and returns at once; the answer arrives later through the main loop. It takes
// over the caller's reference to the chooser, which has to last until the response, so callers
// must not release it themselves.
void run_chooser(GtkFileChooserNative* chooser, std::function<void(GtkFileChooserNative*, gint)> on_response) {
    auto* data = new ChooserData{std::move(on_response)};
    // The plus sign turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
                         auto* cd = static_cast<ChooserData*>(d);
                         // The callback runs first because it still reads the chosen names from
                         // the chooser, which may be gone after the unref below.
                         cd->on_response(GTK_FILE_CHOOSER_NATIVE(dialog), response);
                         delete cd;
                         g_object_unref(dialog);
                     }),
                     data);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// GTK may be used on the main thread only, so a call from another thread copies its arguments into
// the main loop and returns; `done` then runs on the main thread.
void GtkShell::open_dialog(shell::OpenDialogOptions options, shell::OpenDialogDone done) {
    if (!on_main_thread()) return run_on_main([this, options, done] { open_dialog(options, done); });
    // With a queue, `done` runs before this method returns. The list is passed on whole even when
    // a single choice was asked for; the bridge then takes its first path.
    if (dialog_queue_) return done(dialog_queue_->next(options.directory ? "folder" : "file"));
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = options.title.value_or(options.directory ? "Choose Folder" : "Choose File");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, options.multiple);
    if (!options.directory) add_filters(fc, options.filters);
    // Tracks whether the default path gave the chooser a starting folder. A folder is opened, an
    // existing file is preselected, and a missing file falls back to its parent: for
    // "/data/in/a.txt" without a.txt, the chooser opens in /data/in if that exists.
    bool placed = false;
    if (options.default_path) {
        // The error_code overloads make an unreadable path count as not found instead of throwing.
        std::error_code ec;
        const fs::path p(*options.default_path);
        if (fs::is_directory(p, ec)) placed = gtk_file_chooser_set_current_folder(fc, p.c_str());
        else if (fs::exists(p, ec)) placed = gtk_file_chooser_set_filename(fc, p.c_str());
        else if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
            placed = gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    }
    // Without a place of its own the chooser would open on "Recent", where a
    // typed path and "Open" on the current folder choose nothing: it opens in
    // the home folder instead.
    if (!placed) gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    run_chooser(chooser, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
        // Cancelling and closing the chooser both end here, so the caller still gets its answer.
        if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
        std::vector<std::string> paths;
        // Both the list and the strings in it belong to the caller: each name is freed in the
        // loop, the list itself after it.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(c));
        for (GSList* it = files; it; it = it->next) {
            paths.push_back(text::lossy_utf8(static_cast<const char*>(it->data)));
            g_free(it->data);
        }
        g_slist_free(files);
        // An accepted chooser without any local file name counts as cancelled, so `done` gets
        // either nullopt or a list with at least one path.
        done(paths.empty() ? std::nullopt : std::optional(std::move(paths)));
    });
}

void GtkShell::save_dialog(shell::SaveDialogOptions options, shell::SaveDialogDone done) {
    if (!on_main_thread()) return run_on_main([this, options, done] { save_dialog(options, done); });
    if (dialog_queue_) {
        auto paths = dialog_queue_->next("save");
        // A queued list is never empty, so front() has an element; further paths in the list are
        // ignored.
        return done(paths ? std::optional(std::move(paths->front())) : std::nullopt);
    }
    const std::string title = options.title.value_or("Save");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    // GTK 3 does not ask before replacing an existing file unless this is switched on.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    add_filters(fc, options.filters);
    bool placed = false;
    if (options.default_path) {
        std::error_code ec;
        const fs::path p(*options.default_path);
        // A folder sets only the place. Any other path is split, since the file need not exist
        // yet: "/data/out.csv" opens /data, if it is there, and proposes "out.csv", while
        // "out.csv" alone gives only the name.
        if (fs::is_directory(p, ec)) {
            placed = gtk_file_chooser_set_current_folder(fc, p.c_str());
        } else {
            if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
                placed = gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
            // The name is proposed even if the parent folder is missing. A path ending in a slash
            // has no file name, so nothing is proposed for it.
            if (p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        }
    }
    // A proposed name alone is saved in the home folder unless the user moves.
    if (!placed) gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
    run_chooser(chooser, [done = std::move(done)](GtkFileChooserNative* c, gint response) {
        if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
        char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c));
        // GTK gives null when the choice has no local path; that is answered as cancelled.
        if (!name) return done(std::nullopt);
        std::string path = text::lossy_utf8(name);
        g_free(name);
        done(std::move(path));
    });
}

// Common part of ask_dialog and confirm_dialog. `yes_no` only picks between the stock button pairs
// and has no effect when both labels are given.
void GtkShell::question(shell::MessageDialogOptions options, bool yes_no, shell::QuestionDone done) {
    if (!on_main_thread()) return run_on_main([this, options, yes_no, done] { question(options, yes_no, done); });
    const GtkMessageType type = options.kind == shell::MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == shell::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_QUESTION;
    // One label alone is not enough: the stock buttons are used then, and that label is not shown.
    const bool labelled = !options.yes_label.empty() && !options.no_label.empty();
    // The message is passed as an argument to "%s", so a percent sign in it is shown and not read
    // as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, type,
                                               labelled ? GTK_BUTTONS_NONE
                                               : yes_no ? GTK_BUTTONS_YES_NO
                                                        : GTK_BUTTONS_OK_CANCEL,
                                               "%s", options.message.c_str());
    if (labelled) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.no_label.c_str(), GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.yes_label.c_str(), GTK_RESPONSE_YES);
        // Enter chooses the yes button, and the focus is moved there as well so that the keyboard
        // starts on it.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        if (GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES))
            gtk_widget_grab_focus(yes);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* data = new shell::QuestionDone(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         // Stock and custom buttons meet here: YES or OK is true, and everything
                         // else, closing the dialog included, is false. The callback is deleted
                         // and the dialog destroyed only after the answer has been given.
                         auto* cb = static_cast<shell::QuestionDone*>(p);
                         (*cb)(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                         delete cb;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     data);
    gtk_widget_show(dialog);
}

// Returns as soon as the dialog is shown; `done` runs when it is dismissed, whichever way that
// happens.
void GtkShell::message_dialog(shell::MessageDialogOptions options, std::function<void()> done) {
    if (!on_main_thread()) return run_on_main([this, options, done] { message_dialog(options, done); });
    const GtkMessageType type = options.kind == shell::MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : options.kind == shell::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_OK, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* data = new std::function<void()>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
                         auto* cb = static_cast<std::function<void()>*>(p);
                         // `done` may be empty here, and calling an empty std::function would
                         // throw.
                         if (*cb) (*cb)();
                         delete cb;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     data);
    gtk_widget_show(dialog);
}

// Needs no thread check of its own, as question moves the call to the main thread.
void GtkShell::ask_dialog(shell::MessageDialogOptions options, shell::QuestionDone done) {
    question(std::move(options), true, std::move(done));
}

// Differs from ask_dialog only in the stock buttons, OK and Cancel, so OK is what answers true.
void GtkShell::confirm_dialog(shell::MessageDialogOptions options, shell::QuestionDone done) {
    question(std::move(options), false, std::move(done));
}

}  // namespace korvel::shell::gtk
