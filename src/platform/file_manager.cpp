/*
 * Shows a path in the desktop's file manager, trying two routes in turn. The path is made absolute
 * and turned into a file URI, which goes to the file manager in a blocking session bus call; if
 * that route fails other than by a time-out of the call, a folder is handed to the default handler
 * instead. GLib objects and errors sit in small owners, so early returns release them.
 */
#include "platform/file_manager.hpp"

#include <memory>
#include <string>
#include <system_error>

#include <gio/gio.h>

namespace korvel::platform {

namespace fs = std::filesystem;

namespace {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    // GLib expects a null error pointer on entry, so each call that can fail gets a holder of its
    // own.
    GError** out() { return &error; }
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};

// g_filename_to_uri refuses relative paths, which is why the caller makes the path absolute first.
Result<std::string> file_uri(const fs::path& path) {
    GErrorHolder err;
    GString uri(g_filename_to_uri(path.c_str(), nullptr, err.out()));
    if (!uri) return fail(err.message());
    return std::string(uri.get());
}

// True when the file manager took the request (or is still starting up to
// take it).
bool ask_file_manager(const std::string& uri, bool folder, std::chrono::milliseconds timeout) {
    GErrorHolder bus_err;
    std::unique_ptr<GDBusConnection, GObjectDeleter<GDBusConnection>> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, bus_err.out()));
    if (!bus) return false;

    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    // g_variant_new takes over the builder's contents and returns a floating value, which the bus
    // call consumes, so neither is released here.
    GVariant* params = g_variant_new("(ass)", &items, "");

    GErrorHolder call_err;
    GVariant* reply =
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", folder ? "ShowFolders" : "ShowItems", params,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
                                    call_err.out());
    if (reply) {
        g_variant_unref(reply);
        return true;
    }
    return call_err.error && g_error_matches(call_err.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

}  // namespace

Status show_in_file_manager(const fs::path& path, std::chrono::milliseconds timeout) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fail(kind_of(ec), ec.message());
    // An error here yields false, so a path that does not exist is treated as an item, and the
    // fallback opens its parent: /media/A001 for /media/A001/x.mov.
    const bool folder = fs::is_directory(absolute, ec);

    const std::string uri = KTRY(file_uri(absolute));
    if (ask_file_manager(uri, folder, timeout)) return ok();

    // No file manager on the bus: open the folder itself (or the item's
    // folder) with the desktop's default handler.
    const fs::path target = folder ? absolute : absolute.parent_path();
    const std::string folder_uri = KTRY(file_uri(target));
    GErrorHolder err;
    if (!g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, err.out())) return fail(err.message());
    return ok();
}

}  // namespace korvel::platform
