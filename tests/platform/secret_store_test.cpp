// Runs under a private D-Bus session with an unlocked gnome-keyring
// (run_with_keyring.sh), against the real Secret Service.
#include "platform/secret_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/settings.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvel::platform {
namespace {

// A schema of its own per run, so runs never see each other's items.
std::string test_schema() { return "org.korvel.test." + text::random_uuid(); }

TEST(SecretStore, StoresReadsReplacesAndRemoves) {
    SecretStore store(test_schema());

    auto none = store.get("smtp-password");
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(store.set("smtp-password", "first")) << "store failed";
    auto first = store.get("smtp-password");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->value_or("<none>"), "first");

    const std::string unicode = "p\xc3\xa4ss w\xe2\x82\xac rd \"'\\";
    ASSERT_TRUE(store.set("smtp-password", unicode));
    auto second = store.get("smtp-password");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value_or("<none>"), unicode);

    ASSERT_TRUE(store.remove("smtp-password"));
    auto gone = store.get("smtp-password");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(store.remove("smtp-password"));  // nothing left to remove is no error
}

TEST(SecretStore, AccountsAndSchemasAreSeparate) {
    const std::string schema = test_schema();
    SecretStore store(schema);
    SecretStore other(test_schema());
    ASSERT_TRUE(store.set("cloud-s3-secret-key", "s3"));
    ASSERT_TRUE(store.set("cloud-webdav-password", "dav"));

    EXPECT_EQ(store.get("cloud-s3-secret-key")->value_or(""), "s3");
    EXPECT_EQ(store.get("cloud-webdav-password")->value_or(""), "dav");
    EXPECT_FALSE(other.get("cloud-s3-secret-key")->has_value());

    // A second store object under the same schema (the next start) sees them.
    SecretStore again(schema);
    EXPECT_EQ(again.get("cloud-webdav-password")->value_or(""), "dav");
    ASSERT_TRUE(store.remove("cloud-s3-secret-key"));
    EXPECT_EQ(again.get("cloud-webdav-password")->value_or(""), "dav");
    ASSERT_TRUE(store.remove("cloud-webdav-password"));
}

TEST(SecretStore, CallsFromSeveralThreads) {
    SecretStore store(test_schema());
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string account = "account-" + std::to_string(t);
            const std::string value = "value-" + std::to_string(t);
            if (store.set(account, value) && store.get(account)->value_or("") == value && store.remove(account))
                good[t] = 1;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(4, 1));
}

// The settings file and the real store together: the secret survives a
// restart (a new store object) while the file only ever holds it empty.
TEST(SecretStore, SettingsRoundTripThroughTheKeyring) {
    test::TempDir dir;
    const std::string schema = test_schema();
    settings::AppSettings s = settings::AppSettings::defaults();
    s.cloud.provider = {cloud_sync::CloudProvider::WebDav{"https://dav.example", "dit", "dav-pass", "/"}};
    {
        SecretStore store(schema);
        ASSERT_TRUE(settings::save_settings(dir.path(), s, store));
    }
    EXPECT_EQ(test::read_file(dir / "settings.json").find("dav-pass"), std::string::npos);
    SecretStore store(schema);
    auto back = settings::load_settings(dir.path(), store);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, s);
    ASSERT_TRUE(store.remove(credential_accounts::webdav_password));
}

}  // namespace
}  // namespace korvel::platform
