// Showing items in the file manager, against a stand-in FileManager1
// service on a private session bus (run_with_session_bus.sh starts one), and
// reveal_in_finder through the dispatcher on top of it.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "platform/file_manager.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Plays the desktop's file manager on the session bus and checks which method and URIs the code
// under test sends to it. FakeFileManager runs a GLib main loop on a thread of its own: serve()
// connects, exports the object described by this XML, claims the bus name and then dispatches
// calls to on_call, which records them. A test has to wait for the name before it asks for
// anything to be shown, then reads a copy of the records. The flags and the records are shared
// between the two threads under one mutex.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A file manager that records what it was asked to show.
class FakeFileManager {
public:
    struct Request {
        std::string method;
        std::vector<std::string> uris;
    };

    // Returns once serve() has created the loop, which the destructor needs. That also happens
    // when no bus could be reached, so a finished constructor does not mean the name is owned. The
    // thread starts in the body, after the mutex and flags it uses have been initialised.
    FakeFileManager() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock l(mutex_);
        ready_.wait(l, [this] { return started_; });
    }
    // Ends the loop and then waits for serve() to give back the name and the connection, since
    // that thread still uses the members.
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // Waits until the name is ours on the bus.
    bool wait_for_name() {
        std::unique_lock l(mutex_);
        // The predicate is tested before waiting, so a name gained earlier is not missed. If the
        // connection failed, owned_ stays false and this returns false after 60 seconds.
        return ready_.wait_for(l, std::chrono::seconds(60), [this] { return owned_; });
    }
    std::vector<Request> requests() {
        std::lock_guard l(mutex_);
        return requests_;
    }

private:
    // GDBus calls this on the serve() thread, through the context that was current when the object
    // was registered. It is static to fit the C callback type; the instance comes in as user data.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        Request r;
        r.method = method;
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        // "as" hands over an iterator that must be freed, while "&s" lends a pointer into params.
        // The second argument is unpacked because the format has to cover the whole tuple; it is
        // not recorded.
        g_variant_get(params, "(as&s)", &iter, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(iter, "&s", &uri)) r.uris.emplace_back(uri);
        g_variant_iter_free(iter);
        {
            std::lock_guard l(self->mutex_);
            self->requests_.push_back(std::move(r));
        }
        // The methods have no output arguments, so the reply is empty. It goes out after the
        // request is stored, so a caller that waited for the reply will find its request in
        // requests().
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        // Has to come before the connection, the registration and the name: their callbacks go to
        // the context that is the thread's default at that moment, and this is the one the loop
        // runs.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);

        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // A private connection rather than the shared one from g_bus_get, so closing it below
        // touches nobody else's. The message bus flag makes it register with the bus, without
        // which it could not own a name.
        GDBusConnection* bus =
            address ? g_dbus_connection_new_for_address_sync(address,
                                                             static_cast<GDBusConnectionFlags>(
                                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                             nullptr, nullptr, &error)
                    : nullptr;
        g_free(address);
        guint registration = 0, owner = 0;
        if (bus) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                             &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // The name is claimed after the object is registered, so a client that sees the name
            // also finds the object behind it.
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self_ptr) {
                    auto* self = static_cast<FakeFileManager*>(self_ptr);
                    std::lock_guard l(self->mutex_);
                    self->owned_ = true;
                    self->ready_.notify_all();
                },
                nullptr, this, nullptr);
        }
        // The error is dropped here; a test notices a failed connection when wait_for_name()
        // returns false.
        if (error) g_error_free(error);
        {
            // Set with or without a bus, or the constructor would wait forever. loop_ is assigned
            // before this point, and the mutex makes it visible to the other thread.
            std::lock_guard l(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);

        // Undoes the setup in reverse on the same thread. The ids stay 0 when a step was not
        // reached, and those are skipped.
        if (owner) g_bus_unown_name(owner);
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool owned_ = false;
    std::vector<Request> requests_;
};

// The path decides the method: a file is shown selected with ShowItems, a folder is opened with
// ShowFolders. The space in "Day 1" must arrive as %20. The temporary path is put into the
// expected URI as it is, so it must not need escaping itself.
TEST(FileManager, ShowsAFileSelectedAndOpensAFolder) {
    FakeFileManager fm;
    ASSERT_TRUE(fm.wait_for_name());
    TempDir dir;
    write_file(dir / "Day 1/C0001.MXF", "x");

    ASSERT_TRUE(platform::show_in_file_manager(dir / "Day 1/C0001.MXF"));
    ASSERT_TRUE(platform::show_in_file_manager(dir / "Day 1"));

    const auto requests = fm.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "ShowItems");
    EXPECT_EQ(requests[0].uris, std::vector<std::string>{"file://" + dir.path().string() + "/Day%201/C0001.MXF"});
    EXPECT_EQ(requests[1].method, "ShowFolders");
    EXPECT_EQ(requests[1].uris, std::vector<std::string>{"file://" + dir.path().string() + "/Day%201"});
}

TEST(FileManager, RevealCommandAsksTheFileManager) {
    // Declared before the harness, so it is destroyed after it and the name stays on the bus for
    // as long as commands can run.
    FakeFileManager fm;
    ASSERT_TRUE(fm.wait_for_name());
    CommandHarness h;
    write_file(h.dir() / "clip.mov", "x");
    const Reply r = h.call("reveal_in_finder", {{"path", (h.dir() / "clip.mov").string()}});
    EXPECT_EQ(r.text, R"({"success":true,"data":true,"error":null,"errorInfo":null})");
    ASSERT_EQ(fm.requests().size(), 1u);
    EXPECT_EQ(fm.requests()[0].method, "ShowItems");
}

// No file manager on the bus and no handler for folders (the test session
// has none): the call is rejected with the system's reason, without hanging.
TEST(FileManager, NothingToShowItWithIsRejected) {
    // No FakeFileManager is made here, and one from an earlier test gives up the name when it is
    // destroyed.
    CommandHarness h;
    const Reply r = h.call("reveal_in_finder", {{"path", h.dir().path().string()}});
    EXPECT_FALSE(r.resolved);
    EXPECT_FALSE(r.text.empty());
}

}  // namespace
}  // namespace korvel::test
