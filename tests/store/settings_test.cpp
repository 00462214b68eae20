/*
 * Saves and loads the application settings and checks how the file and a credential store share
 * the work. A save writes settings.json with the cloud provider's secret left blank and puts the
 * secret in the store; a load joins the two again. The SMTP password has its own pair of functions
 * and an older file of its own. Secrets found in clear text on disk move to the store during a
 * read, and are removed from disk only once the store has taken them. An in-memory store with
 * switches for failing reads and writes lets the tests stop this sequence at either side.
 */
#include "store/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace korvel::settings {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The complete text of a save at defaults, compared byte for byte, so key order, two-space
// indentation, the form 0.5 and the lack of a final newline all count. A change to any default has
// to be made here too.
constexpr const char* kDefaultFile = R"({
  "offload": {
    "hashAlgorithms": [
      "XXH64",
      "SHA256"
    ],
    "sourceVerify": true,
    "postVerify": true,
    "generateMhl": true,
    "bufferSize": 4194304,
    "maxRetries": 3,
    "cascade": false,
    "cascadeStrategy": "speed"
  },
  "ioScheduling": {
    "hdd": {
      "maxConcurrent": 1,
      "bufferSizeMb": 1
    },
    "ssd": {
      "maxConcurrent": 8,
      "bufferSizeMb": 8
    },
    "raid": {
      "maxConcurrent": 4,
      "bufferSizeMb": 4
    },
    "network": {
      "maxConcurrent": 2,
      "bufferSizeMb": 1
    }
  },
  "email": {
    "enabled": false,
    "smtpHost": "",
    "smtpPort": 587,
    "smtpUsername": "",
    "smtpPasswordSet": false,
    "fromAddress": "",
    "toAddress": "",
    "useTls": true
  },
  "report": {
    "defaultExportPath": "",
    "exportFormat": "html",
    "askPathEachTime": true,
    "askFormatEachTime": false
  },
  "sound": {
    "enabled": true,
    "taskComplete": true,
    "taskFailed": true,
    "sourceReleased": true,
    "warning": true,
    "volume": 0.5
  },
  "notification": {
    "enabled": true,
    "taskComplete": true,
    "taskFailed": true,
    "sourceReleased": true
  },
  "cloud": {
    "enabled": false,
    "provider": {
      "type": "s3",
      "endpoint": "",
      "region": "",
      "bucket": "",
      "accessKey": "",
      "secretKey": ""
    },
    "remotePath": "/Korvel_Sync",
    "syncProxies": false
  }
})";

// The functions under test take only the folder, so this is where the tests state the expected
// file name.
fs::path settings_path(const TempDir& dir) { return dir / "settings.json"; }

// Lists names without their folder, so a test can hold the whole content of the directory against
// a short list and notice extra files.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, and callers compare the list or index into it.
    std::sort(names.begin(), names.end());
    return names;
}

// Only the password varies between tests. An empty one stands for a provider whose secret has been
// cleared.
cloud_sync::CloudProvider webdav(std::string password) {
    return {cloud_sync::CloudProvider::WebDav{"https://dav.example", "grip", std::move(password), "/media"}};
}

// The S3 counterpart, again with only the secret left open, so both provider types can go through
// the same checks.
cloud_sync::CloudProvider s3(std::string secret) {
    return {cloud_sync::CloudProvider::S3{"https://s3.example", "eu-1", "rushes", "AKIA", std::move(secret)}};
}

TEST(Settings, DefaultFileBytes) {
    TempDir dir;
    MemoryCredentialStore store;
    // The result is asserted before the file is read, so a failed save is reported as such and not
    // as a mismatch in bytes.
    ASSERT_TRUE(save_settings(dir.path(), AppSettings::defaults(), store));
    EXPECT_EQ(read_file(settings_path(dir)), kDefaultFile);
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"settings.json"});  // no temp file left
}

// A missing file is a first start and not an error. The defaults are returned but not written, so
// the folder stays empty until something is saved.
TEST(Settings, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    MemoryCredentialStore store;
    auto s = load_settings(dir.path(), store);
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(*s, AppSettings::defaults());
    // The folder name applies when the whole cloud section is absent. A section that is present
    // but lacks remotePath reads as an empty path, as the {"cloud": {}} case in ReaderAccepts
    // shows.
    EXPECT_EQ(s->cloud.remote_path, "/Korvel_Sync");
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

// Inputs the reader takes, and what it makes of them.
TEST(Settings, ReaderAccepts) {
    // Each case states only how its result differs from the defaults.
    struct Case {
        const char* text;
        std::function<void(AppSettings&)> change;  // applied to the defaults
    };
    // Sections and most keys may be left out, and unknown keys are skipped at the top level and
    // inside a record. An integer is accepted where a double is expected, so a volume of 1 reads
    // as 1.0.
    const Case cases[] = {
        {"{}", [](AppSettings&) {}},
        {" \n {} \t\n", [](AppSettings&) {}},
        {R"({"cloud": {}})", [](AppSettings& s) { s.cloud.remote_path = ""; }},
        {R"({"offload": {"sourceVerify": false}})", [](AppSettings& s) { s.offload.source_verify = false; }},
        {R"({"ioScheduling": {"ssd": {"maxConcurrent": 2, "bufferSizeMb": 16}}})",
         [](AppSettings& s) {
             // Both numbers are given because a device entry that is present must be complete;
             // ReaderRefuses has the case with one of them missing.
             s.io_scheduling.ssd = {2, 16};
         }},
        {R"({"sound": {"volume": 1}})", [](AppSettings& s) { s.sound.volume = 1.0; }},
        {R"({"sound": {"volume": 7.25}, "offload": {"bufferSize": 0}, "email": {"smtpPort": 65535}})",
         [](AppSettings& s) {
             // The reader checks types, not sensible ranges: a volume of 7.25 and a buffer size of
             // 0 are kept as they are, neither clamped nor replaced.
             s.sound.volume = 7.25;
             s.offload.buffer_size = 0;
             s.email.smtp_port = 65535;
         }},
        {R"({"offload": {"hashAlgorithms": ["BLAKE9", "XXH3"], "cascadeStrategy": "anything"}})",
         [](AppSettings& s) {
             // Algorithm and strategy names are not held against a list of known ones at this
             // stage, so unknown names pass through unchanged.
             s.offload.hash_algorithms = {"BLAKE9", "XXH3"};
             s.offload.cascade_strategy = "anything";
         }},
        {R"({"offload": {"hashAlgorithms": []}})", [](AppSettings& s) { s.offload.hash_algorithms.clear(); }},
        {R"({"future": {"a": [1, null, {"b": "c"}]}, "email": {"imapHost": "x", "enabled": true}})",
         [](AppSettings& s) { s.email.enabled = true; }},
        {R"({"offload": {"bufferSize": 18446744073709551615, "maxRetries": 4294967295}})",
         [](AppSettings& s) {
             // Both are the largest values of their types. One more in maxRetries, 4294967296, is
             // among the refused inputs.
             s.offload.buffer_size = 18446744073709551615ull;
             s.offload.max_retries = 4294967295u;
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        MemoryCredentialStore store;
        write_file(settings_path(dir), c.text);
        auto got = load_settings(dir.path(), store);
        ASSERT_TRUE(got) << c.text << ": " << got.error().chain();
        AppSettings want = AppSettings::defaults();
        // The change is applied to fresh defaults and the whole record is compared, so a key that
        // also disturbed some other field would be noticed.
        c.change(want);
        EXPECT_EQ(*got, want) << c.text;
    }
}

// Every kind of reader failure once: the message, and the reason beneath it.
TEST(Settings, ReaderRefuses) {
    // The message is matched as a prefix and the reason as a fragment of the chain. Parser errors
    // are matched loosely, while the reader's own messages are given more fully.
    struct Case {
        std::string text;
        const char* message;
        const char* reason;  // part of the cause chain
    };
    // Integer fields take no floating-point form, even with a whole value: 4194304.0 and 4e6 are
    // both refused for bufferSize. The limits are those of the types, so 70000 is too large for a
    // 16-bit port and 4294967296 is one past the 32-bit maximum. A second document after the
    // first, as in "{} {}", is a parse error. The byte ff in the last row cannot occur in UTF-8,
    // so that file already fails while being read and gets the "read" message.
    const Case cases[] = {
        {"", "Failed to parse settings JSON", "parse error"},
        {"  \n ", "Failed to parse settings JSON", "parse error"},
        {"{\"offload\": {}", "Failed to parse settings JSON", "line"},
        {"{} {}", "Failed to parse settings JSON", "parse error"},
        {"[]", "Failed to parse settings JSON", "expected struct AppSettings"},
        {R"({"offload": null})", "Failed to parse settings JSON",
         "invalid type: null, expected struct OffloadDefaults"},
        {R"({"report": "html"})", "Failed to parse settings JSON", "expected struct ReportSettings"},
        {R"({"email": {"smtpPort": 70000}})", "Failed to parse settings JSON", "smtpPort"},
        {R"({"offload": {"bufferSize": 4194304.0}})", "Failed to parse settings JSON", "bufferSize"},
        {R"({"offload": {"bufferSize": 4e6}})", "Failed to parse settings JSON", "bufferSize"},
        {R"({"offload": {"maxRetries": -1}})", "Failed to parse settings JSON", "maxRetries"},
        {R"({"offload": {"maxRetries": 4294967296}})", "Failed to parse settings JSON", "maxRetries"},
        {R"({"offload": {"hashAlgorithms": ["XXH64", 3]}})", "Failed to parse settings JSON", "hashAlgorithms"},
        {R"({"sound": {"warning": "yes"}})", "Failed to parse settings JSON", "warning"},
        {R"({"sound": {"volume": "loud"}})", "Failed to parse settings JSON", "volume"},
        {R"({"ioScheduling": {"ssd": {"maxConcurrent": 2}}})", "Failed to parse settings JSON",
         "missing field `bufferSizeMb`"},
        {R"({"sound": {"enabled": true, "enabled": false}})", "Failed to parse settings JSON",
         "duplicate field `enabled`"},
        {R"({"cloud": {"provider": {"type": "webdav", "endpoint": "", "username": "", "password": ""}}})",
         "Failed to parse settings JSON", "missing field `root`"},
        {R"({"cloud": {"provider": {"type": "ftp"}}})", "Failed to parse settings JSON", "`s3`, `webdav`"},
        {R"({"cloud": {"remotePath": null}})", "Failed to parse settings JSON", "remotePath"},
        {"{\"email\": {\"smtpHost\": \"\xff\"}}", "Failed to read settings from ", "UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        MemoryCredentialStore store;
        write_file(settings_path(dir), c.text);
        auto got = load_settings(dir.path(), store);
        ASSERT_FALSE(got) << c.text;
        // Only the start is compared, because the message for text that is not UTF-8 goes on with
        // the temporary path.
        EXPECT_TRUE(got.error().top_message().starts_with(c.message))
            << c.text << " gave: " << got.error().top_message();
        EXPECT_NE(got.error().chain().find(c.reason), std::string::npos) << c.text << " gave: " << got.error().chain();
        // A file that is there but holds no settings record is damaged.
        EXPECT_TRUE(got.error().is(ErrorKind::Damaged)) << c.text;
    }
}

TEST(Settings, UnreadablePathNamesTheQuotedPath) {
    TempDir dir;
    MemoryCredentialStore store;
    // A directory makes the path exist yet fail to read as a file, which sets this case apart from
    // a missing file, where the defaults would be returned.
    fs::create_directory(settings_path(dir));  // a folder where the file should be
    auto got = load_settings(dir.path(), store);
    ASSERT_FALSE(got);
    // The path is part of the message, in quotes, so a user can find the entry that is in the way.
    EXPECT_EQ(got.error().top_message(), "Failed to read settings from \"" + settings_path(dir).string() + "\"");
    // Not a damaged file: one that cannot be read.
    EXPECT_TRUE(got.error().is(ErrorKind::Io));
}

TEST(Settings, UnreadableFileIsKeptBesideTheOriginal) {
    TempDir dir;
    MemoryCredentialStore store;
    // Cut off in the middle of the word false, as after an interrupted write, so the parser runs
    // out of input.
    const std::string broken = "{\"offload\": {\"sourceVerify\": fals";
    write_file(settings_path(dir), broken);

    ASSERT_FALSE(load_settings(dir.path(), store));
    // The broken content is unchanged since the first load, so the copy already made has to be
    // recognised.
    ASSERT_FALSE(load_settings(dir.path(), store));  // a second start makes no second copy

    std::vector<std::string> names = folder_names(dir.path());
    // Exactly the original and one copy. A second copy or a leftover temporary file would make the
    // count three.
    ASSERT_EQ(names.size(), 2u);
    // "settings.json" is a prefix of the copy's name, and the shorter string sorts first, so the
    // copy is at index 1.
    EXPECT_EQ(names[0], "settings.json");
    // Only the fixed part of the name is checked; what follows the hyphen is left open.
    EXPECT_TRUE(names[1].starts_with("settings.json.unreadable-")) << names[1];
    EXPECT_EQ(read_file(dir / names[1]), broken);
    // The copy must be readable and writable by its owner and by nobody else. A settings file can
    // hold a secret in clear text, and the copy would carry it along. The mask limits the
    // comparison to the nine ordinary permission bits.
    EXPECT_EQ(fs::status(dir / names[1]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(settings_path(dir)), broken);  // the load leaves the file as it was

    // The next save replaces the file; the copy stays.
    ASSERT_TRUE(save_settings(dir.path(), AppSettings::defaults(), store));
    // A damaged file does not block saving: it is replaced in full, with nothing of the old text
    // carried over.
    EXPECT_EQ(read_file(settings_path(dir)), kDefaultFile);
    EXPECT_EQ(read_file(dir / names[1]), broken);
}

TEST(Settings, SaveLoadRoundTripKeepsTheSecretInTheStore) {
    // Runs once per provider type, because each keeps its secret under a different key and
    // account.
    for (auto provider : {s3("s3-secret-1"), webdav("dav-secret-2")}) {
        TempDir dir;
        MemoryCredentialStore store;
        AppSettings s = AppSettings::defaults();
        s.offload.hash_algorithms = {"MD5"};
        s.offload.cascade = true;
        s.io_scheduling.raid = {6, 32};
        // Filled by position in member order: enabled, host, port, user name, password flag,
        // sender, recipient, TLS. Reordering the struct's members would change what these values
        // mean.
        s.email = {true, "smtp.example", 2525, "dit", true, "a@example", "b@example", false};
        s.report = {"/exports", "txt", false, true};
        s.sound.volume = 1.0;
        s.notification.task_failed = false;
        s.cloud = {true, provider, "/Rushes", true};

        ASSERT_TRUE(save_settings(dir.path(), s, store));
        const std::string file = read_file(settings_path(dir));
        const std::string secret = provider.secret();
        // Searches the whole text for the secret, so it would be found under any key.
        EXPECT_EQ(file.find(secret), std::string::npos) << file;
        // The key itself is still written, with an empty value, so the provider keeps its full set
        // of keys on disk.
        EXPECT_NE(file.find(provider.is_s3() ? "\"secretKey\": \"\"" : "\"password\": \"\""), std::string::npos);
        // A whole number in a double field is written with its fraction, as 1.0 and not 1.
        EXPECT_NE(file.find("\"volume\": 1.0"), std::string::npos);
        // The provider names the account its secret is filed under. Looking it up with at() makes
        // the test fail if nothing was stored there.
        EXPECT_EQ(store.items().at(std::string(provider.secret_account())), secret);

        auto back = load_settings(dir.path(), store);
        ASSERT_TRUE(back) << back.error().chain();
        // The file holds only a blank, so this equality depends on the load fetching the secret
        // from the store and putting it back in the provider.
        EXPECT_EQ(*back, s);

        // Without the store's answer the secret simply stays empty.
        store.fail_reads(true);
        // A store that cannot be read must not stop the application from getting its other
        // settings.
        auto blind = load_settings(dir.path(), store);
        ASSERT_TRUE(blind);
        EXPECT_EQ(blind->cloud.provider.secret(), "");
    }
}

// A credential store that refuses the secret costs the secret, never the
// rest: the file is written (without the secret, as always) and the save
// tells which secret was not stored.
TEST(Settings, StoreRefusingTheSecretStillSavesTheFile) {
    TempDir dir;
    MemoryCredentialStore store;
    // Puts a valid settings file in place first, so the saves below replace an existing file while
    // the store is failing.
    ASSERT_TRUE(save_settings(dir.path(), AppSettings::defaults(), store));

    // The expected text names the kind of secret, so the user learns which one has to be entered
    // again.
    struct Case {
        cloud_sync::CloudProvider provider;
        std::string told;
    } cases[] = {
        {s3("do-not-lose-me"), "Failed to store the S3 secret key in the credential store"},
        {webdav("dav-pass"), "Failed to store the WebDAV password in the credential store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        AppSettings s = AppSettings::defaults();
        s.cloud.provider = c.provider;
        s.email.enabled = true;
        s.email.smtp_host = "smtp.studio.example";
        s.email.to_address = "dit@studio.example";
        store.fail_writes(true);
        auto saved = save_settings(dir.path(), s, store);
        // The outer result speaks for the file alone and is a success here; the lost secret is
        // reported inside the value.
        ASSERT_TRUE(saved) << saved.error().chain();
        ASSERT_TRUE(saved->secret_not_stored);
        EXPECT_EQ(saved->secret_not_stored->top_message(), c.told);
        ASSERT_NE(saved->secret_not_stored->cause(), nullptr);  // the store's own reason

        // Writes are allowed again before the load on purpose. Had the file kept the secret, this
        // load would move it to the store and return it, and the check for an empty secret below
        // would fail.
        store.fail_writes(false);
        auto back = load_settings(dir.path(), store);
        ASSERT_TRUE(back) << back.error().chain();
        // The email section was changed in the same save, so its return shows that the file really
        // was written.
        EXPECT_EQ(back->email, s.email);
        EXPECT_EQ(back->cloud.provider.secret(), "");  // neither in the file nor in the store
        EXPECT_EQ(read_file(settings_path(dir)).find(c.provider.secret()), std::string::npos);
    }

    // A store that takes the secret leaves nothing to tell.
    AppSettings s = AppSettings::defaults();
    // The same path with a working store, to show that the report stays empty when there is
    // nothing to report.
    s.cloud.provider = s3("kept");
    auto saved = save_settings(dir.path(), s, store);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->secret_not_stored);
    // An empty secret has nothing to lose: the save goes ahead.
    store.fail_writes(true);
    saved = save_settings(dir.path(), AppSettings::defaults(), store);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->secret_not_stored);
}

TEST(Settings, ClearingTheSecretRemovesTheItem) {
    TempDir dir;
    MemoryCredentialStore store;
    AppSettings s = AppSettings::defaults();
    s.cloud.provider = webdav("old");
    ASSERT_TRUE(save_settings(dir.path(), s, store));
    // The same provider type means the same account, so this save meets the item left by the
    // previous one.
    s.cloud.provider = webdav("");
    ASSERT_TRUE(save_settings(dir.path(), s, store));
    // The item has to be removed, not overwritten with an empty value. If it stayed, the next load
    // would bring the old password back.
    EXPECT_TRUE(store.items().empty());
    auto back = load_settings(dir.path(), store);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cloud.provider.secret(), "");
}

TEST(Settings, UnknownKeysAreDroppedByTheNextSave) {
    TempDir dir;
    MemoryCredentialStore store;
    // One unknown key stands at the top level and one inside a known section, next to a value that
    // must survive.
    write_file(settings_path(dir), R"({"theme": "light", "sound": {"volume": 0.25, "chime": 3}})");
    auto s = load_settings(dir.path(), store);
    ASSERT_TRUE(s);
    ASSERT_TRUE(save_settings(dir.path(), *s, store));
    const std::string file = read_file(settings_path(dir));
    EXPECT_EQ(file.find("theme"), std::string::npos);
    EXPECT_EQ(file.find("chime"), std::string::npos);
    // Shows that the section was rewritten from the loaded values and not reset to defaults along
    // with the unknown key.
    EXPECT_NE(file.find("\"volume\": 0.25"), std::string::npos);
}

TEST(Settings, SaveIntoMissingFolderFails) {
    TempDir dir;
    MemoryCredentialStore store;
    // The folder is never created by the test, so writing has to fail.
    const fs::path missing = dir / "not-created";
    auto saved = save_settings(missing, AppSettings::defaults(), store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().top_message(),
              "Failed to write settings to \"" + (missing / "settings.json").string() + "\"");
    // The failed save must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(missing));
}

TEST(Settings, ClearSecretOfAnOlderVersionMovesToTheStoreOnFirstRead) {
    // The two passes cover the two places where a clear secret can stand: secretKey for S3 and
    // password for WebDAV.
    for (bool webdav_provider : {false, true}) {
        TempDir dir;
        MemoryCredentialStore store;
        const std::string legacy =
            webdav_provider
                ? R"({"cloud": {"enabled": true, "provider": {"type": "webdav", "endpoint": "e", "username": "u", "password": "clear-pw", "root": "/"}, "remotePath": "/R", "syncProxies": false}})"
                : R"({"cloud": {"enabled": true, "provider": {"type": "s3", "endpoint": "e", "region": "r", "bucket": "b", "accessKey": "k", "secretKey": "clear-pw"}, "remotePath": "/R", "syncProxies": false}})";
        write_file(settings_path(dir), legacy);

        // The store is unavailable: the secret is used as read and the file keeps it.
        store.fail_writes(true);
        // The load succeeds and the user can work with the secret, although moving it failed.
        auto first = load_settings(dir.path(), store);
        ASSERT_TRUE(first) << first.error().chain();
        EXPECT_EQ(first->cloud.provider.secret(), "clear-pw");
        // At this point the file holds the only lasting copy of the secret, so it must stay
        // unchanged down to its one-line layout.
        EXPECT_EQ(read_file(settings_path(dir)), legacy);

        // The store takes it: the file is rewritten without it.
        store.fail_writes(false);
        // No separate step starts the move: any later load tries again, and this one finds the
        // store willing.
        auto second = load_settings(dir.path(), store);
        ASSERT_TRUE(second) << second.error().chain();
        EXPECT_EQ(second->cloud.provider.secret(), "clear-pw");
        // The store is checked directly, because the value returned by the load could still have
        // come from the file.
        EXPECT_EQ(store.items().at(std::string(second->cloud.provider.secret_account())), "clear-pw");
        const std::string file = read_file(settings_path(dir));
        EXPECT_EQ(file.find("clear-pw"), std::string::npos) << file;
        // The rewritten file equals what an ordinary save of the same settings would give, so the
        // move leaves no special format behind.
        EXPECT_EQ(file, settings_file_text(*second));

        // The file is blank by now, so the secret in this result can only come from the store, and
        // nothing is left to move.
        auto third = load_settings(dir.path(), store);
        ASSERT_TRUE(third);
        EXPECT_EQ(*third, *second);
    }
}

TEST(SmtpPassword, LegacyFileMovesToTheStoreOnceConfirmed) {
    TempDir dir;
    MemoryCredentialStore store;
    const fs::path legacy = dir / ".smtp_credential";
    // The three bytes in front are U+3000 in UTF-8. Trimming that knew only ASCII white space
    // would leave them in the password.
    write_file(legacy, "\xe3\x80\x80 hunter2\r\n");  // ideographic space in front, CRLF behind

    store.fail_writes(true);
    // The password is usable even though the store refused it, and it is already trimmed.
    EXPECT_EQ(read_smtp_password(dir.path(), store), "hunter2");
    EXPECT_TRUE(fs::exists(legacy));  // the store did not take it: the file stays

    store.fail_writes(false);
    EXPECT_EQ(read_smtp_password(dir.path(), store), "hunter2");
    // The clear-text file goes only after the store has accepted the password, so there is no
    // moment at which neither holds it.
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(store.items().at(std::string(credential_accounts::smtp_password)), "hunter2");
    // With the file gone, this read has to be answered by the store.
    EXPECT_EQ(read_smtp_password(dir.path(), store), "hunter2");
}

TEST(SmtpPassword, StoreWinsAndNothingIsNoError) {
    TempDir dir;
    MemoryCredentialStore store;
    // With neither an item nor an old file the result is an empty string, so callers see "no
    // password" and not a failure.
    EXPECT_EQ(read_smtp_password(dir.path(), store), "");

    write_file(dir / ".smtp_credential", "\xff\xfe");  // not UTF-8: no password, no error
    EXPECT_EQ(read_smtp_password(dir.path(), store), "");

    // Storing a new password also clears away the old file, here one that could not even be read
    // as text.
    ASSERT_TRUE(store_smtp_password(dir.path(), store, "fresh"));
    EXPECT_FALSE(fs::exists(dir / ".smtp_credential"));  // the outdated copy goes
    // Puts an old file back beside the stored item, to show which of the two is believed.
    write_file(dir / ".smtp_credential", "stale");
    EXPECT_EQ(read_smtp_password(dir.path(), store), "fresh");

    // An empty password means "forget it": the item is deleted and not kept with an empty value.
    ASSERT_TRUE(store_smtp_password(dir.path(), store, ""));
    EXPECT_TRUE(store.items().empty());

    store.fail_writes(true);
    // Here a refusing store is a plain failure. save_settings can still succeed with its file in
    // that situation, but this call has nothing else to save.
    auto refused = store_smtp_password(dir.path(), store, "x");
    ASSERT_FALSE(refused);
    // The message has to name the credential store, so the user can tell where the problem lies.
    EXPECT_NE(refused.error().top_message().find("credential store"), std::string::npos);
}

}  // namespace
}  // namespace korvel::settings
