// Arguments Korvel cannot act on are refused at the door, naming the
// argument, before anything is read or written: dates that are no dates,
// formats and locales Korvel does not write, a hash-list root that is not
// an existing folder given in full, digests that are not digests, and e-mail
// settings that could never send. Their usable neighbours pass the door.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/harness.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Runs commands through one CommandHarness per test, with folders and a file prepared as usable or
// unusable targets. The harness is declared first because the two paths are built from its folder.
class Door : public ::testing::Test {
protected:
    CommandHarness h;
    fs::path out = h.dir() / "out";
    fs::path media = h.dir() / "media";

    void SetUp() override {
        fs::create_directories(out);
        fs::create_directories(media);
        // Serves as the root that exists but is a file, to tell that refusal apart from the one
        // for a missing path.
        write_file(h.dir() / "a-file", "not a folder");
    }

    json::Json settings_with_email(json::Json email) {
        // Starts from the current settings and replaces only the given e-mail members, so a
        // refusal can be traced to the member the row changed. This only reads; saving is left to
        // the row's own command.
        json::Json s = h.call("get_settings").data();
        for (auto& [key, value] : email.items()) s["email"][key] = value;
        return {{"settings", s}};
    }

    // Builds complete arguments for create_mhl_generation, so that a row can spoil the root or the
    // hashes and leave the rest in order.
    static json::Json generation(std::string root, json::Json hashes = json::Json::object()) {
        return {{"rootPath", std::move(root)},
                {"processType", "transfer"},
                {"fileHashes", std::move(hashes)},
                {"fileMetadata", json::Json::object()}};
    }
    static json::Json one_hash(const char* algorithm, const std::string& digest) {
        // Yields {"A001/C001.mov": [["XXH64", "..."]]}, a list of pairs for one file. The array()
        // calls are needed because a braced list of pairs that begin with a string would become an
        // object. The "[0]" in one expected refusal is the index of the pair in this list.
        return {{"A001/C001.mov", json::Json::array({json::Json::array({algorithm, digest})})}};
    }
};

TEST_F(Door, WhatKorvelCannotActOnIsRefusedNamingTheArgument) {
    struct Case {
        const char* what;
        const char* command;
        json::Json args;
        const char* key;     // the argument refused
        // Compared as a substring, so a row may give just the part of the text that matters to it.
        std::string reason;  // a part of the refusal's reason
    };
    const std::string date = "expected a calendar date written YYYY-MM-DD";
    const std::string rushes = "expected a rushes-log format Korvel writes: \"csv\", \"tsv\", \"xlsx\" or \"pdf\"";
    const std::string locale = "expected a locale Korvel has labels for, beginning with \"en\" or \"zh\"";
    const std::string report = "expected a report format Korvel writes: \"html\" or \"txt\"";
    // A usable output path, which leaves the date, format or locale as the argument at fault in
    // the rows that use it.
    const std::string csv = (out / "log.csv").string();
    const std::string mailbox = "expected one mailbox on one line";
    // Ports above 65535 are tried because they could look valid once cut to 16 bits: 70000 would
    // become 4464. The long recipient has 1 << 20 = 1048576 letters plus the 15 characters of
    // "@studio.example", which gives the 1048591 in its text. The 16 digits refused as a SHA256
    // digest are accepted as XXH64 in the next test, so the length depends on the algorithm.
    const Case cases[] = {
        {"a text", "get_day_report", {{"date", "yesterday"}}, "date", date},
        {"a day the calendar lacks", "get_day_report", {{"date", "2026-02-30"}}, "date", date},
        {"a thirteenth month", "get_rushes_log", {{"date", "2026-13-01"}}, "date", date},
        {"no date", "copy_rushes_log_clipboard", {{"date", ""}}, "date", date},
        {"a path", "export_rushes_log", {{"date", "../x"}, {"format", "csv"}, {"outputPath", csv}}, "date", date},
        {"a path", "export_day_report", {{"date", "a/b"}}, "date", date},
        {"docx",
         "export_rushes_log",
         {{"date", "2026-03-01"}, {"format", "docx"}, {"outputPath", csv}},
         "format",
         rushes},
        {"exe",
         "export_rushes_log",
         {{"date", "2026-03-01"}, {"format", "exe"}, {"outputPath", csv}},
         "format",
         rushes},
        {"no format",
         "export_rushes_log",
         {{"date", "2026-03-01"}, {"format", ""}, {"outputPath", csv}},
         "format",
         rushes},
        {"json",
         "export_rushes_log",
         {{"date", "2026-03-01"}, {"format", "json"}, {"outputPath", csv}},
         "format",
         rushes},
        {"a locale without labels",
         "export_rushes_log",
         {{"date", "2026-03-01"}, {"format", "csv"}, {"outputPath", csv}, {"locale", "de-DE"}},
         "locale",
         locale},
        {"no locale", "copy_rushes_log_clipboard", {{"date", "2026-03-01"}, {"locale", ""}}, "locale", locale},
        {"pdf", "export_day_report", {{"date", "2026-03-01"}, {"format", "pdf"}}, "format", report},
        {"docx", "export_job_report", {{"jobId", "j"}, {"format", "docx"}}, "format", report},
        {"no format", "export_job_report", {{"jobId", "j"}, {"format", ""}}, "format", report},
        {"an empty root", "create_mhl_generation", generation(""), "rootPath",
         "expected the full path of an existing folder"},
        {"a relative root", "create_mhl_generation", generation("relative/root"), "rootPath",
         "expected the full path of an existing folder"},
        {"a root that is not there", "create_mhl_generation", generation((h.dir() / "gone").string()), "rootPath",
         "No such file or directory; a generation is written only into an existing folder"},
        {"a root that is a file", "create_mhl_generation", generation((h.dir() / "a-file").string()), "rootPath",
         "is not a folder"},
        {"a digest that is no hex", "create_mhl_generation",
         generation(media.string(), one_hash("XXH64", "not-a-digest-zz!")), "fileHashes",
         "the XXH64 digest \"not-a-digest-zz!\" is not 16 lowercase hex digits at `A001/C001.mov[0]`"},
        {"a digest of another length", "create_mhl_generation",
         generation(media.string(), one_hash("SHA256", "0123456789abcdef")), "fileHashes",
         "the SHA256 digest \"0123456789abcdef\" is not 64 lowercase hex digits"},
        {"markup in a digest", "create_mhl_generation",
         generation(media.string(), one_hash("MD5", "</hash><hash>0123456789abcdef0")), "fileHashes",
         "is not 32 lowercase hex digits"},
        {"port 0", "save_settings", settings_with_email({{"smtpPort", 0}}), "settings",
         "invalid value: integer `0`, expected an SMTP port from 1 to 65535 at `email.smtpPort`"},
        {"port 65536", "save_settings", settings_with_email({{"smtpPort", 65536}}), "settings",
         "expected an SMTP port from 1 to 65535 at `email.smtpPort`"},
        {"port 70000", "save_settings", settings_with_email({{"smtpPort", 70000}}), "settings",
         "expected an SMTP port from 1 to 65535 at `email.smtpPort`"},
        {"two mailboxes", "save_settings",
         settings_with_email({{"toAddress", "dit@studio.example, dop@studio.example"}}), "settings", mailbox},
        {"a line break", "save_settings",
         settings_with_email({{"toAddress", "dit@studio.example\r\nBcc: all@studio.example"}}), "settings", mailbox},
        {"a sender with a line break", "save_settings",
         settings_with_email({{"fromAddress", "korvel@studio.example\nX: 1"}}), "settings",
         mailbox + ", such as \"dit@studio.example\" or \"DIT <dit@studio.example>\" at `email.fromAddress`"},
        {"a megabyte of recipient", "save_settings",
         settings_with_email({{"toAddress", std::string(1 << 20, 'a') + "@studio.example"}}), "settings",
         "invalid value: a text of 1048591 characters, expected one mailbox of at most 998 characters at "
         "`email.toAddress`"},
    };
    // Taken after the rows are built, since building them calls get_settings, and before the first
    // command under test runs.
    const std::string settings_before = read_file(h.data_dir() / "settings.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.what);
        const Reply r = h.call(c.command, c.args);
        // The text is cut to 300 characters in failure output, so a long reply cannot flood the
        // log.
        EXPECT_FALSE(r.resolved) << r.text.substr(0, 300);
        // The prefix is checked from the first character, so a failure from deeper inside the
        // command cannot pass for a refusal of the argument.
        const std::string door = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
        EXPECT_TRUE(r.text.starts_with(door)) << r.text.substr(0, 300);
        EXPECT_NE(r.text.find(c.reason), std::string::npos) << r.text.substr(0, 300);
        // Holds for the recipient of over a million characters too, so the refusal must not repeat
        // the whole value.
        EXPECT_LT(r.text.size(), 1000u);
    }
    // Nothing was written: no export, no history, no settings, no folder.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(fs::is_empty(media));
    EXPECT_FALSE(fs::exists(h.dir() / "gone"));
    // A relative root would resolve against the working directory of the test process, so that is
    // where a stray folder would appear.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
    EXPECT_FALSE(fs::exists(h.data_dir() / "reports"));
    // Compares the whole content, so a refused save must not have changed even one of the valid
    // settings sent along with the bad member.
    EXPECT_EQ(read_file(h.data_dir() / "settings.json"), settings_before);
}

TEST_F(Door, TheirUsableNeighboursPass) {
    struct Case {
        const char* what;
        const char* command;
        json::Json args;
    };
    // The rows sit just inside the limits tested above: 29 February in a leap year, ports 1 and
    // 65535, a null locale where an empty one is refused, and a comma inside a quoted name where
    // one between two mailboxes is refused. Every settings payload is built before the first row
    // runs and carries the complete settings, so the named mailbox must stay the last save for the
    // final check to find it.
    const Case cases[] = {
        {"a leap day", "get_day_report", {{"date", "2028-02-29"}}},
        {"a date", "get_rushes_log", {{"date", "2026-03-01"}}},
        {"capitals and an English locale",
         "export_rushes_log",
         {{"date", "2026-03-01"}, {"format", "TSV"}, {"outputPath", (out / "log.tsv").string()}, {"locale", "EN-gb"}}},
        {"a Chinese locale", "copy_rushes_log_clipboard", {{"date", "2026-03-01"}, {"locale", "zh-Hans"}}},
        {"no locale", "copy_rushes_log_clipboard", {{"date", "2026-03-01"}, {"locale", nullptr}}},
        {"TXT", "export_day_report", {{"date", "2026-03-01"}, {"format", "TXT"}, {"outputPath", (out / "d").string()}}},
        {"no format", "export_day_report", {{"date", "2026-03-01"}, {"outputPath", (out / "e").string()}}},
        {"a root and a digest", "create_mhl_generation",
         generation(media.string(), one_hash("XXH64", "0123456789abcdef"))},
        {"ports 1 and 65535", "save_settings", settings_with_email({{"smtpPort", 1}})},
        {"the highest port", "save_settings", settings_with_email({{"smtpPort", 65535}})},
        {"a named mailbox", "save_settings",
         settings_with_email({{"toAddress", "\"DIT, Unit B\" <dit@studio.example>"}, {"fromAddress", ""}})},
    };
    // The rows share one harness and run in order, so what one saves or exports is still there for
    // the next and for the checks after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.what);
        const Reply r = h.call(c.command, c.args);
        EXPECT_TRUE(r.success()) << r.text.substr(0, 300);
    }
    // The file is found under the exact name given, with no extension added.
    EXPECT_TRUE(fs::is_regular_file(out / "d"));
    // The opening line shows that "TXT" in capitals selected the plain text report.
    EXPECT_TRUE(read_file(out / "d").starts_with("Korvel \u2014 Shooting Day Report: 2026-03-01\n"));
    // The quotes and the comma in the display name must come back unchanged after the save.
    EXPECT_EQ(h.call("get_settings").data().at("email").at("toAddress"), "\"DIT, Unit B\" <dit@studio.example>");
}

}  // namespace
}  // namespace korvel::test
