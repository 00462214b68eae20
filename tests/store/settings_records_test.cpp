// The settings records' JSON, record by record: every field written and
// read back through each record's table of fields, and the bytes written
// held to the files kept in tests/fixtures/settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store/settings.hpp"
#include "support/temp_dir.hpp"

namespace korvel::settings {
namespace {

namespace fs = std::filesystem;

// Built from the source tree's path, which the build passes in as a macro, so the tests find the
// fixtures from any working directory.
fs::path golden(std::string_view name) {
    return fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "settings" / name;
}

// Every field of every record away from its default, with the edges of its
// type where it has them.
OffloadDefaults changed_offload() {
    OffloadDefaults d;
    // The odd spelling "sha-256" must come back as it went in: the record stores names as plain
    // text and does not normalise them.
    d.hash_algorithms = {"MD5", "XXH128", "sha-256"};
    d.source_verify = false;
    d.post_verify = false;
    d.generate_mhl = false;
    // The largest 64-bit unsigned value, 2^64 - 1. A reader that went through a double would round
    // it to 2^64, and one that used a signed type could not hold it.
    d.buffer_size = 18446744073709551615ull;
    // The largest 32-bit unsigned value, 2^32 - 1.
    d.max_retries = 4294967295u;
    d.cascade = true;
    d.cascade_strategy = "custom";
    return d;
}

// The values stand in member order, concurrency first and then buffer size.
DeviceIoConfig changed_device() { return {3, 18446744073709551615ull}; }

IoSchedulingSettings changed_io() {
    IoSchedulingSettings s;
    // The four devices get four different pairs, so a field table that mixed up two devices or two
    // members would not give the golden bytes.
    s.hdd = {2, 3};
    s.ssd = {16, 32};
    // Zero is taken as a plain number here; the record sets no lower limit.
    s.raid = {0, 0};
    s.network = changed_device();
    return s;
}

EmailSettings changed_email() {
    EmailSettings e;
    e.enabled = true;
    e.smtp_host = "smtp.example.org";
    // The top of the 16-bit range, 2^16 - 1.
    e.smtp_port = 65535;
    e.smtp_username = "grip \u00fcnit";
    e.smtp_password_set = true;
    e.from_address = "dit@example.org";
    // Holds quotes, so the writer has to escape them and the reader has to undo it.
    e.to_address = "prod@example.org, \"Post\" <post@example.org>";
    e.use_tls = false;
    return e;
}

ReportSettings changed_report() {
    ReportSettings r;
    // Puts a quote, a backslash, a tab and a character outside ASCII in one string. The first
    // three cannot stand bare in JSON text, so both directions of the escaping are exercised.
    r.default_export_path = "/home/dit/Reports/Day 1 \"A\"\\\t\u65e5";
    r.export_format = "txt";
    r.ask_path_each_time = false;
    r.ask_format_each_time = true;
    return r;
}

SoundSettings changed_sound() {
    SoundSettings s;
    s.enabled = false;
    s.task_complete = false;
    s.task_failed = false;
    s.source_released = false;
    s.warning = false;
    // 0.1 has no exact binary form, and the comparison after reading is exact, so the writer must
    // print enough digits to get the very same double back.
    s.volume = 0.1;
    return s;
}

NotificationSettings changed_notification() {
    NotificationSettings n;
    n.enabled = false;
    n.task_complete = false;
    n.task_failed = false;
    n.source_released = false;
    return n;
}

AppSettings changed_app() {
    AppSettings s;
    s.offload = changed_offload();
    s.io_scheduling = changed_io();
    s.email = changed_email();
    s.report = changed_report();
    s.sound = changed_sound();
    s.notification = changed_notification();
    s.cloud.enabled = true;
    // Switches the provider type away from the default S3, so the type tag and the other set of
    // keys are covered too. The filled-in password gives settings_file_text something to leave
    // out.
    s.cloud.provider = {cloud_sync::CloudProvider::WebDav{"https://dav.example", "grip", "pa55", "/media"}};
    s.cloud.remote_path = "/Shoot";
    s.cloud.sync_proxies = true;
    return s;
}

// Hides the record type behind a function, so that records with unrelated types can stand in one
// array and be run by one loop.
struct RecordCase {
    const char* golden;
    // Writes the record, reads the golden bytes back and compares.
    std::function<void(const std::string& golden_text)> check;
};

// A record written gives the golden bytes, and the golden bytes read back
// give the record; a record at its defaults survives the same round trip.
template <class Record>
RecordCase record_case(const char* golden_name, Record changed) {
    // The record is captured by value because the function is called after record_case has
    // returned; a reference to the parameter would dangle.
    return {golden_name, [changed](const std::string& golden_text) {
                EXPECT_EQ(json::dump_pretty(changed.to_json()), golden_text);
                auto doc = json::parse(golden_text);
                // A fatal assert leaves only this lambda, so one broken record does not keep the
                // later cases from running.
                ASSERT_TRUE(doc) << doc.error().chain();
                auto back = Record::from_json(*doc);
                ASSERT_TRUE(back) << back.error().chain();
                EXPECT_EQ(*back, changed);

                const Record defaults{};
                // The defaults go through dump instead of dump_pretty and need no golden file:
                // only their survival is checked here, not their layout.
                auto again = Record::from_json(*json::parse(json::dump(defaults.to_json())));
                ASSERT_TRUE(again) << again.error().chain();
                EXPECT_EQ(*again, defaults);
            }};
}

TEST(SettingsRecords, EachRecordWritesItsBytesAndReadsBack) {
    const RecordCase cases[] = {
        record_case("offload.json", changed_offload()),
        record_case("device_io.json", changed_device()),
        record_case("io_scheduling.json", changed_io()),
        record_case("email.json", changed_email()),
        record_case("report.json", changed_report()),
        record_case("sound.json", changed_sound()),
        record_case("notification.json", changed_notification()),
        record_case("app.json", changed_app()),
    };
    for (const RecordCase& c : cases) {
        // The checks inside the lambda have the same source position for every case, so the
        // fixture name is what identifies the failing record.
        SCOPED_TRACE(c.golden);
        c.check(test::read_file(golden(c.golden)));
    }
}

TEST(SettingsRecords, TheFileOfAChangedRecordHasItsBytesAndNoSecret) {
    // Uses the same record as the app.json case, but through the function that prepares text for
    // disk. A password that slipped through would show up as a difference in bytes.
    EXPECT_EQ(settings_file_text(changed_app()), test::read_file(golden("settings_file.json")));
}

// What each record refuses, with the text the reader gives: the first
// failing key in the record's order, located from the top.
TEST(SettingsRecords, RefusalsNameTheRecordAndTheKey) {
    // The message is compared with the whole error chain, so the wording, the path and the absence
    // of any wrapper around it are all fixed.
    struct Case {
        const char* text;
        const char* message;
    };
    // The path after "at" is built from keys and list positions, as in offload.hashAlgorithms[0],
    // and is missing when the top value itself is wrong. A wrong kind of value is an "invalid
    // type", while a number of the right kind that does not fit, such as -1 for a port, is an
    // "invalid value". Where two keys are bad, as in the sound row with enabled and volume, only
    // enabled is named, since it comes first.
    const Case cases[] = {
        {R"("text")", "invalid type: string \"text\", expected struct AppSettings"},
        {R"({"offload": {"hashAlgorithms": "XXH64"}})",
         "invalid type: string \"XXH64\", expected a sequence at `offload.hashAlgorithms`"},
        {R"({"offload": {"hashAlgorithms": [1]}})",
         "invalid type: integer `1`, expected a string at `offload.hashAlgorithms[0]`"},
        {R"({"offload": {"sourceVerify": false, "postVerify": 3}})",
         "invalid type: integer `3`, expected a boolean at `offload.postVerify`"},
        {R"({"offload": {"maxRetries": 1.5}})",
         "invalid type: floating point `1.5`, expected u32 at `offload.maxRetries`"},
        {R"({"ioScheduling": []})", "invalid type: sequence, expected struct IoSchedulingSettings at `ioScheduling`"},
        {R"({"ioScheduling": {"hdd": {"maxConcurrent": 1}}})", "missing field `bufferSizeMb` at `ioScheduling.hdd`"},
        {R"({"ioScheduling": {"raid": {}}})", "missing field `maxConcurrent` at `ioScheduling.raid`"},
        {R"({"ioScheduling": {"network": {"maxConcurrent": null, "bufferSizeMb": 1}}})",
         "invalid type: null, expected u64 at `ioScheduling.network.maxConcurrent`"},
        {R"({"email": {"smtpPort": -1}})", "invalid value: integer `-1`, expected u16 at `email.smtpPort`"},
        {R"({"email": {"useTls": "yes"}})", "invalid type: string \"yes\", expected a boolean at `email.useTls`"},
        {R"({"report": {"exportFormat": null}})", "invalid type: null, expected a string at `report.exportFormat`"},
        {R"({"sound": {"volume": "loud"}})", "invalid type: string \"loud\", expected f64 at `sound.volume`"},
        {R"({"sound": {"enabled": null, "volume": "x"}})", "invalid type: null, expected a boolean at `sound.enabled`"},
        {R"({"notification": {"enabled": 1}})",
         "invalid type: integer `1`, expected a boolean at `notification.enabled`"},
        {R"({"cloud": {"provider": {}}})", "missing field `type` at `cloud.provider`"},
    };
    for (const Case& c : cases) {
        auto doc = json::parse(c.text);
        // Each text must be well-formed JSON, so the refusal below can only come from the record
        // reader and not from the parser.
        ASSERT_TRUE(doc) << c.text;
        auto got = AppSettings::from_json(*doc);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().chain(), c.message) << c.text;
        // The reader on its own reports Refused; load_settings reports the same kind of fault in a
        // file as Damaged.
        EXPECT_TRUE(got.error().is(ErrorKind::Refused)) << c.text;
    }
    // Each record read on its own names itself.
    const json::Json list = json::Json::array();
    EXPECT_EQ(OffloadDefaults::from_json(list).error().message(),
              "invalid type: sequence, expected struct OffloadDefaults");
    EXPECT_EQ(DeviceIoConfig::from_json(list).error().message(),
              "invalid type: sequence, expected struct DeviceIoConfig");
    EXPECT_EQ(EmailSettings::from_json(list).error().message(),
              "invalid type: sequence, expected struct EmailSettings");
    EXPECT_EQ(ReportSettings::from_json(list).error().message(),
              "invalid type: sequence, expected struct ReportSettings");
    EXPECT_EQ(SoundSettings::from_json(list).error().message(),
              "invalid type: sequence, expected struct SoundSettings");
    EXPECT_EQ(NotificationSettings::from_json(list).error().message(),
              "invalid type: sequence, expected struct NotificationSettings");
}

}  // namespace
}  // namespace korvel::settings
