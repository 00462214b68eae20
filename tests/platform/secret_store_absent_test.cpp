// Without any Secret Service to talk to, every call answers an error (within
// the store's time-out) instead of hanging.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace korvel::platform {
namespace {

TEST(SecretStoreAbsent, EveryCallAnswersAnError) {
    test::TempDir dir;
    // A session bus address where nothing listens, and no display to
    // autolaunch one from.
    const std::string address = "unix:path=" + (dir / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");

    SecretStore store("org.korvel.test.absent", std::chrono::milliseconds(3000));
    auto got = store.get("smtp-password");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().top_message().find("Credential store"), std::string::npos) << got.error().chain();
    EXPECT_FALSE(store.set("smtp-password", "secret-value"));
    auto removed = store.remove("smtp-password");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().chain().find("secret-value"), std::string::npos);
}

// A bus that accepts the connection and then never says a word, like a
// keyring stuck behind a prompt nobody answers: the call gives up at the
// time-out and answers an error.
TEST(SecretStoreAbsent, SilentBusAnswersAtTheTimeOut) {
    test::TempDir dir;
    const std::string socket_path = (dir / "silent-bus").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    const std::string address = "unix:path=" + socket_path;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("DISPLAY");
    {
        SecretStore store("org.korvel.test.silent", std::chrono::milliseconds(300));
        auto got = store.get("smtp-password");
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().top_message().find("did not answer in time"), std::string::npos) << got.error().chain();
        EXPECT_FALSE(store.set("smtp-password", "x"));
    }
    ::close(listener);
}

}  // namespace
}  // namespace korvel::platform
