/*
 * Covers how the cloud sync settings are written to JSON, read back, and parted from their secret.
 * Written records are compared as whole texts, key order included; reading goes through a helper
 * that parses and converts in one step, and accepts a keyed object or a positional list. The
 * secret can be blanked in a copy and filled in again from a credential store, under an account
 * name that depends on the provider type.
 */
#include "store/cloud_config.hpp"

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "support/memory_credential_store.hpp"

namespace korvel::cloud_sync {
namespace {

// Parse errors and refusals by from_json come back in the same Result, so the refusal cases do not
// tell which of the two steps spoke.
Result<CloudConfig> read_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return CloudConfig::from_json(*doc);
}

CloudProvider s3(std::string endpoint, std::string region, std::string bucket, std::string key, std::string secret) {
    return CloudProvider{CloudProvider::S3{endpoint, region, bucket, key, secret}};
}

CloudProvider webdav(std::string endpoint, std::string user, std::string password, std::string root) {
    return CloudProvider{CloudProvider::WebDav{endpoint, user, password, root}};
}

// The written form is fixed whole, so renaming or reordering a key fails here. to_json writes the
// secret as it stands, as pw shows; a record meant to go without it has to pass through
// without_secret first.
TEST(CloudConfig, DefaultsAndWrittenForm) {
    const CloudConfig d = CloudConfig::defaults();
    EXPECT_EQ(json::dump(d.to_json()),
              R"({"enabled":false,"provider":{"type":"s3","endpoint":"","region":"","bucket":"",)"
              R"("accessKey":"","secretKey":""},"remotePath":"/Korvel_Sync","syncProxies":false})");
    CloudConfig dav{true, webdav("https://dav", "me", "pw", "/r"), "/x", true};
    EXPECT_EQ(json::dump(dav.to_json()),
              R"({"enabled":true,"provider":{"type":"webdav","endpoint":"https://dav",)"
              R"("username":"me","password":"pw","root":"/r"},"remotePath":"/x","syncProxies":true})");
    auto back = CloudConfig::from_json(json::Json::parse(json::dump(dav.to_json())));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, dav);
}

TEST(CloudConfig, SecretFieldAndAccount) {
    CloudProvider p = s3("e", "r", "b", "k", "s");
    EXPECT_EQ(p.secret(), "s");
    EXPECT_EQ(p.secret_account(), credential_accounts::s3_secret_key);
    CloudProvider w = webdav("e", "u", "p", "r");
    EXPECT_EQ(w.secret(), "p");
    EXPECT_EQ(w.secret_account(), credential_accounts::webdav_password);
    EXPECT_NE(p.secret_account(), w.secret_account());

    // without_secret works on a copy: c still holds p afterwards, which the steps below depend on.
    CloudConfig c{true, w, "/r", false};
    EXPECT_EQ(c.without_secret().provider.secret(), "");
    EXPECT_EQ(c.provider.secret(), "p");

    MemoryCredentialStore store;
    ASSERT_TRUE(store.set(credential_accounts::webdav_password, "from-store"));
    c.fill_secret(store);
    EXPECT_EQ(c.provider.secret(), "p");  // a value in hand is kept
    CloudConfig empty = c.without_secret();
    empty.fill_secret(store);
    EXPECT_EQ(empty.provider.secret(), "from-store");
    // When the store cannot be read, the secret stays as it was, empty, although the entry set
    // above is still meant for this account.
    store.fail_reads(true);
    CloudConfig blind = c.without_secret();
    blind.fill_secret(store);
    EXPECT_EQ(blind.provider.secret(), "");
}

TEST(CloudConfig, ReaderAccepts) {
    struct Case {
        const char* text;
        CloudConfig want;
    };
    // A default provider is S3 with empty fields, which is what a record without a provider must
    // compare equal to.
    const CloudProvider empty_s3;
    // Lists are positional: enabled, provider, remotePath, syncProxies. A short one leaves its
    // tail at the missing-key values, so [true] reads like an object with only enabled set.
    // Unknown keys are skipped, nested values included, and type need not come first in a
    // provider.
    const Case cases[] = {
        // A present record's missing keys read as false / empty S3 / "" (not the default folder).
        {"{}", {false, empty_s3, "", false}},
        {R"({"enabled":true,"syncProxies":true,"unknown":{"a":[null]}})", {true, empty_s3, "", true}},
        {R"({"provider":{"bucket":"b","type":"s3","endpoint":"e","region":"r","accessKey":"k",)"
         R"("secretKey":"s","extra":1},"remotePath":"/p"})",
         {false, s3("e", "r", "b", "k", "s"), "/p", false}},
        {R"({"provider":{"type":"webdav","endpoint":"e","username":"u","password":"p","root":"/"}})",
         {false, webdav("e", "u", "p", "/"), "", false}},
        {R"([true])", {true, empty_s3, "", false}},
        {R"([false, ["webdav","e","u","p","r"], "/q", true])", {false, webdav("e", "u", "p", "r"), "/q", true}},
        {R"([true, ["s3","e","r","b","k","s"]])", {true, s3("e", "r", "b", "k", "s"), "", false}},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().chain();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(CloudConfig, ReaderRefuses) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The outer record may leave out its keys, but a provider without root or secretKey is
    // refused, and a null is an error, not a missing key. A list of five is refused for its
    // length, even with a null in the provider's place.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct CloudConfig"},
        {R"("s3")", "expected struct CloudConfig"},
        {R"({"remotePath":null})", "invalid type: null"},
        {R"({"enabled":"yes"})", "invalid type"},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {R"({"provider":{"endpoint":"e"}})", "missing field `type`"},
        {R"({"provider":{"type":"ftp"}})", "unknown variant `ftp`, expected one of `s3`, `webdav`"},
        {R"({"provider":{"type":"webdav","endpoint":"e","username":"u","password":"p"}})", "missing field `root`"},
        {R"({"provider":{"type":"s3","endpoint":"e","region":"r","bucket":"b","accessKey":"k"}})",
         "missing field `secretKey`"},
        {R"({"provider":{"type":"s3","endpoint":"e","region":"r","bucket":"b","accessKey":"k",)"
         R"("secretKey":null}})",
         "invalid type: null"},
        {R"([true, null, "", false, 1])", "invalid length 5"},
        {R"([true, ["webdav","e","u","p"]])", "invalid length"},
        {R"([true, ["nfs"]])", "unknown variant `nfs`"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_FALSE(r) << c.text;
        // The expected text is looked for anywhere in the chain, so contexts put around the reason
        // do not break a case. Short entries such as "invalid type" pin only the sort of failure.
        EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.text << " gave: " << r.error().chain();
    }
}

}  // namespace
}  // namespace korvel::cloud_sync
