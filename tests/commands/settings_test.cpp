// Settings, SMTP password, presets and the error log through the commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "store/coded_error.hpp"
#include "store/error_log.hpp"
#include "store/preset.hpp"
#include "util/text.hpp"
#include "workflow/offload_config.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Settings, secrets, presets and the error log are driven here through their commands, and the
// outcome is read back from later commands and from the files or stores behind them. Each test
// works on a CommandHarness of its own, so nothing saved in one is expected in another. The
// harness tells two kinds of failure apart: a rejected call has resolved false and its reason in
// text, while a failed result resolves and carries its reason in error(). Which of the two a
// command gives is part of what is checked.
TEST(SettingsCommands, SaveThenGetAnswersTheRecordSaved) {
    CommandHarness h;
    const Reply defaults = h.call("get_settings");
    ASSERT_TRUE(defaults.success());
    EXPECT_EQ(defaults.data().at("offload").at("bufferSize"), 4194304);

    // The command takes the whole record, so the test starts from the defaults and changes three
    // fields; the comparison below then covers the untouched fields too.
    json::Json changed = defaults.data();
    changed["offload"]["maxRetries"] = 7;
    changed["email"]["smtpHost"] = "mail.example.com";
    // 0.25 has an exact binary form, so comparing whole records cannot fail on rounding.
    changed["sound"]["volume"] = 0.25;
    const Reply saved = h.call("save_settings", {{"settings", changed}});
    EXPECT_EQ(saved.data(), true) << saved.text;
    EXPECT_EQ(h.call("get_settings").data(), changed);
    // get_settings alone would not show that the change reached the disk, so the file is parsed as
    // well.
    const auto file = json::parse(read_file(h.data_dir() / "settings.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->at("offload").at("maxRetries"), 7);

    // A record the reader refuses never reaches the body.
    json::Json bad = changed;
    // 1.5 is valid JSON, so the refusal comes from the type of the field and not from parsing the
    // text.
    bad["offload"]["bufferSize"] = 1.5;
    const Reply refused = h.call("save_settings", {{"settings", bad}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_TRUE(refused.text.starts_with("invalid args `settings` for command `save_settings`: ")) << refused.text;
}

TEST(SettingsCommands, AFileThatCannotBeWrittenLeavesMemoryAlone) {
    CommandHarness h;
    // Neither opening the path for writing nor renaming a file onto it can succeed while a folder
    // stands there.
    fs::create_directories(h.data_dir() / "settings.json");  // a folder in the file's place
    json::Json changed = h.call("get_settings").data();
    changed["offload"]["maxRetries"] = 9;
    const Reply r = h.call("save_settings", {{"settings", changed}});
    EXPECT_FALSE(r.resolved);
    EXPECT_TRUE(r.text.starts_with("Failed to write settings to ")) << r.text;
    // The default of 3 has to be answered, not 9: a save that failed on the disk must not show in
    // memory, or the program would run on settings that are gone after a restart.
    EXPECT_EQ(h.call("get_settings").data().at("offload").at("maxRetries"), 3);
}

TEST(SettingsCommands, SmtpPasswordLivesInTheCredentialStore) {
    CommandHarness h;
    // Storing the password has to remove this file, or an older secret would stay readable beside
    // the settings.
    write_file(h.data_dir() / ".smtp_credential", "old secret");

    EXPECT_EQ(h.call("save_smtp_password", {{"password", "s3cret"}}).data(), true);
    EXPECT_EQ(h.credentials().items().at("smtp-password"), "s3cret");
    EXPECT_FALSE(fs::exists(h.data_dir() / ".smtp_credential"));
    EXPECT_EQ(h.call("get_settings").data().at("email").at("smtpPasswordSet"), true);
    // The settings carry only a flag that a password exists. The search runs on the raw text, so
    // it also depends on the file being written with a space after the colon.
    const std::string file = read_file(h.data_dir() / "settings.json");
    EXPECT_NE(file.find(R"("smtpPasswordSet": true)"), std::string::npos) << file;
    EXPECT_EQ(file.find("s3cret"), std::string::npos);

    // An empty password means forget it: the item is removed from the store instead of being kept
    // as an empty value, and the flag goes back to false.
    EXPECT_EQ(h.call("save_smtp_password", {{"password", ""}}).data(), true);
    EXPECT_EQ(h.call("get_settings").data().at("email").at("smtpPasswordSet"), false);
    EXPECT_FALSE(h.credentials().items().contains("smtp-password"));

    // No password is stored at this point, so if the flag were true at the end, only the refused
    // write could have set it.
    h.credentials().fail_writes(true);
    const Reply refused = h.call("save_smtp_password", {{"password", "x"}});
    EXPECT_FALSE(refused.resolved);
    // Which secret, and the store's reason.
    EXPECT_TRUE(refused.text.starts_with(
        "The SMTP password was not saved: Failed to store the SMTP password in the credential store: "))
        << refused.text;
    EXPECT_EQ(h.call("get_settings").data().at("email").at("smtpPasswordSet"), false);
}

// A credential store that refuses the cloud secret does not cost the
// settings just typed: they are saved (file and memory) and the answer says
// which secret was not stored and why.
TEST(SettingsCommands, ARefusedCloudSecretStillSavesTheSettings) {
    CommandHarness h;
    json::Json changed = h.call("get_settings").data();
    changed["email"]["enabled"] = true;
    changed["email"]["smtpHost"] = "smtp.studio.example";
    changed["email"]["toAddress"] = "dit@studio.example";
    changed["cloud"]["provider"] = {{"type", "webdav"},
                                    {"endpoint", "https://nas.example.com/dav"},
                                    {"username", "dit"},
                                    {"password", "dav-pass"},
                                    {"root", "/"}};
    // The changes above add one secret, the WebDAV password, so that is the one the answer has to
    // name.
    h.credentials().fail_writes(true);
    const Reply r = h.call("save_settings", {{"settings", changed}});
    // The call resolves with an error, because part of the work was done. save_smtp_password is
    // rejected on the same store failure, since it has nothing else to save.
    ASSERT_TRUE(r.resolved) << r.text;
    EXPECT_FALSE(r.success());
    EXPECT_TRUE(
        r.error().starts_with("Settings saved, but the WebDAV password was not stored in the credential store: "))
        << r.error();
    const auto file = json::parse(read_file(h.data_dir() / "settings.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->at("email").at("smtpHost"), "smtp.studio.example");
    // The file holds an empty password even though the store refused the real one: a refused
    // secret must not fall back to plain text on the disk.
    EXPECT_EQ(file->at("cloud").at("provider").at("password"), "");
    EXPECT_EQ(h.call("get_settings").data().at("email").at("toAddress"), "dit@studio.example");
}

TEST(SettingsCommands, ResetRestoresDefaultsAndForgetsThePassword) {
    CommandHarness h;
    h.call("save_smtp_password", {{"password", "s3cret"}});
    // Written after save_smtp_password, because that command removes the file itself; placed
    // earlier, it would be gone before the reset and prove nothing.
    write_file(h.data_dir() / ".smtp_credential", "left over");
    json::Json changed = h.call("get_settings").data();
    changed["report"]["exportFormat"] = "txt";
    h.call("save_settings", {{"settings", changed}});

    const Reply r = h.call("reset_settings");
    ASSERT_TRUE(r.success()) << r.text;
    // The defaults are dumped and parsed again so that they are compared in the form JSON text
    // gives them.
    EXPECT_EQ(r.data(), json::Json::parse(json::dump(settings::AppSettings::defaults().to_json())));
    EXPECT_EQ(r.data().at("email").at("smtpPasswordSet"), false);
    EXPECT_FALSE(h.credentials().items().contains("smtp-password"));
    EXPECT_FALSE(fs::exists(h.data_dir() / ".smtp_credential"));
    // The reset has to reach the settings in use as well, not just its own answer.
    EXPECT_EQ(h.call("get_settings").data(), r.data());
}

TEST(PresetCommands, BuiltInsSeedAnEmptyStore) {
    CommandHarness h;
    const Reply first = h.call("list_presets");
    ASSERT_TRUE(first.success()) << first.text;
    ASSERT_EQ(first.data().size(), 3u);
    EXPECT_EQ(first.data()[0].at("id"), "builtin-paranoid");
    EXPECT_TRUE(fs::exists(h.data_dir() / "presets.json"));
    // The second listing has to equal the first, so whatever was made while seeding is kept and
    // not made anew on each call.
    EXPECT_EQ(h.call("list_presets").data(), first.data());

    // Deleting all three leaves an empty list, and that counts as an empty store: the next listing
    // brings the built-in presets back instead of answering none.
    for (const auto& p : first.data()) EXPECT_EQ(h.call("delete_preset", {{"presetId", p.at("id")}}).data(), true);
    EXPECT_EQ(h.call("list_presets").data().size(), 3u);
}

// A presets.json that cannot be read blocks every preset change: the
// answers say so and name the file, and the file can be moved aside (kept
// under a stamped name), after which the built-in presets come back.
TEST(PresetCommands, ADamagedFileIsToldAndCanBeMovedAside) {
    CommandHarness h;
    const fs::path file = h.data_dir() / "presets.json";
    // The text stops inside the array, so the parser fails at the end of the input.
    write_file(file, R"({"presets": [)");
    // Ends where the parser's own message begins, so the test does not depend on its wording.
    const std::string told = "The presets file " + text::quoted(file) + " is damaged (Failed to parse presets JSON: ";

    const Reply listed = h.call("list_presets");
    EXPECT_FALSE(listed.resolved);
    EXPECT_TRUE(listed.text.starts_with(told)) << listed.text;
    // The same trouble is told in two ways: the listing is rejected with it, while the creation
    // resolves and carries it as its error.
    const Reply created = h.call("create_preset", {{"presetData", {{"id", ""}, {"name", "Night"}}}});
    EXPECT_FALSE(created.success());
    EXPECT_TRUE(created.error().starts_with(told)) << created.error();
    EXPECT_NE(created.error().find("moved aside"), std::string::npos) << created.error();

    const Reply moved = h.call("move_presets_aside");
    ASSERT_TRUE(moved.success()) << moved.text;
    const fs::path kept = moved.data().get<std::string>();
    EXPECT_EQ(kept.parent_path(), h.data_dir());
    EXPECT_TRUE(kept.filename().string().starts_with("presets.json.damaged-")) << kept;
    // The damaged text is kept byte for byte, so that presets can still be recovered from it by
    // hand.
    EXPECT_EQ(read_file(kept), R"({"presets": [)");
    EXPECT_FALSE(fs::exists(file));
    // This listing and the creation after it work on a new presets.json at the old path, so that
    // file is removed below before a move with nothing there is tried.
    EXPECT_EQ(h.call("list_presets").data().size(), 3u);
    EXPECT_TRUE(h.call("create_preset", {{"presetData", {{"id", ""}, {"name", "Night"}}}}).success());

    // Nothing to move: told, nothing changed.
    fs::remove(file);
    const Reply nothing = h.call("move_presets_aside");
    EXPECT_FALSE(nothing.success());
    EXPECT_EQ(nothing.error(), "There is no " + text::quoted(file) + " to move aside");
}

// An answer of a call posted to the window's thread, or none when it did not
// come within a minute. A call held by a FIFO is let go (a writer opens and
// closes the FIFO), so that the test ends either way.
std::optional<Reply> answer_of(std::future<Reply> posted, const fs::path& fifo) {
    // Only the result counts as an answer; on a timeout the code below frees the call first and
    // then reports none.
    if (posted.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return posted.get();
    // With O_NONBLOCK the open fails at once when nobody reads the FIFO, so this helper cannot
    // hang itself. If a reader waits, the open lets it go on and the close gives it the end of the
    // file. Without O_CREAT or O_TRUNC a regular file stays as it is.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    // This wait has no limit: the call may still be using the caller's harness, which is torn down
    // once the test fails.
    posted.wait();
    return std::nullopt;
}

// What stands at "presets.json" decides the answers. The file is read on
// the window's thread, so one that is not a regular file (a FIFO, a folder)
// is refused at once as damaged, never waited on; only a damaged file is
// moved aside, and a healthy one keeps its presets in the list.
TEST(PresetCommands, WhatStandsAtThePresetsFileDecidesTheAnswers) {
    // Healthy is listed and stays in place, Damaged is refused and can be moved aside, Unreadable
    // is refused and stays where it is.
    enum class Is { Healthy, Damaged, Unreadable };
    struct Case {
        const char* name;
        // Returns void because the FIFO case uses ASSERT_EQ, which leaves its function by a plain
        // return. Such a failure ends the lambda alone, not the test.
        std::function<void(const fs::path&)> make;
        Is is;
        std::string told;  // a part of the text the trouble is told with
    };
    // The FIFO and the folder are both no regular file, yet they end differently: the FIFO is
    // moved aside, the folder is not. {"presets": 3} is valid JSON, but a number in place of the
    // list counts as damage like broken text.
    const Case cases[] = {
        {"a healthy file",
         [](const fs::path& f) { write_file(f, preset::presets_file_text(preset::builtin_presets())); }, Is::Healthy,
         ""},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, Is::Damaged,
         " is not a regular file but a named pipe"},
        {"a file without a preset list", [](const fs::path& f) { write_file(f, R"({"presets": 3})"); }, Is::Damaged,
         "Failed to parse presets JSON"},
        // A folder cannot be read as a file: told, and not taken for damage.
        {"a folder", [](const fs::path& f) { fs::create_directories(f); }, Is::Unreadable,
         " is not a regular file but a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, since the cases put different things at the same path.
        CommandHarness h;
        const fs::path file = h.data_dir() / "presets.json";
        c.make(file);
        // Posted instead of called, because a plain call that waits on the FIFO would never
        // return; the future lets answer_of set a limit.
        const std::optional<Reply> listed = answer_of(h.post("list_presets"), file);
        ASSERT_TRUE(listed) << "the window's thread waited on " << c.name;
        // The window answers a trivial call at once meanwhile.
        const std::optional<Reply> version = answer_of(h.post("get_app_version"), file);
        ASSERT_TRUE(version && version->resolved);

        // The move comes after the listing in each case, so listed still shows how things stood
        // before it.
        const Reply moved = h.call("move_presets_aside");
        if (c.is == Is::Healthy) {
            ASSERT_TRUE(listed->success()) << listed->text;
            EXPECT_EQ(listed->data().size(), 3u);
            EXPECT_FALSE(moved.success());
            EXPECT_EQ(moved.error(),
                      text::quoted(file) +
                          " is not damaged: its presets stay where they are and nothing was moved aside");
            EXPECT_TRUE(fs::is_regular_file(file));
            // The same three presets before and after: a refused move changes nothing.
            EXPECT_EQ(h.call("list_presets").data(), listed->data());
            continue;
        }
        EXPECT_FALSE(listed->resolved);
        if (c.is == Is::Unreadable) {
            // The listing names only the path here. The reason, that it is a folder, is looked for
            // in the answer of the move instead.
            EXPECT_EQ(listed->text, "Failed to read presets from " + text::quoted(file));
            EXPECT_FALSE(moved.success());
            EXPECT_TRUE(moved.error().starts_with(text::quoted(file) + " was not moved aside: ")) << moved.error();
            EXPECT_NE(moved.error().find(c.told), std::string::npos) << moved.error();
            EXPECT_TRUE(fs::is_directory(file));
            continue;
        }
        EXPECT_TRUE(listed->text.starts_with("The presets file " + text::quoted(file) + " is damaged ("))
            << listed->text;
        EXPECT_NE(listed->text.find(c.told), std::string::npos) << listed->text;
        ASSERT_TRUE(moved.success()) << moved.text;
        const fs::path kept = moved.data().get<std::string>();
        EXPECT_TRUE(kept.filename().string().starts_with("presets.json.damaged-")) << kept;
        // symlink_status looks at the entry itself and opens nothing, so a FIFO that was moved can
        // be checked without waiting for a writer.
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        // With the path free again, the listing seeds the built-in presets.
        EXPECT_EQ(h.call("list_presets").data().size(), 3u);
    }
}

TEST(PresetCommands, CreateUpdateDelete) {
    CommandHarness h;
    const Reply created = h.call("create_preset", {{"presetData", {{"id", ""}, {"name", "Night"}}}});
    ASSERT_TRUE(created.success()) << created.text;
    const std::string id = created.data().at("id");
    // The empty id that was sent is replaced by a generated one, and the update and the deletions
    // below go by it.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(created.data().at("createdAt"), created.data().at("updatedAt"));

    json::Json changed = created.data();
    changed["name"] = "Night 2";
    const Reply updated = h.call("update_preset", {{"presetData", changed}});
    EXPECT_EQ(updated.data().at("name"), "Night 2");
    EXPECT_EQ(updated.data().at("createdAt"), created.data().at("createdAt"));

    // An update never creates: an unknown id is answered with an error.
    EXPECT_EQ(h.call("update_preset", {{"presetData", {{"id", "ghost"}, {"name", "x"}}}}).error(),
              "Preset not found: ghost");
    EXPECT_EQ(h.call("delete_preset", {{"presetId", id}}).data(), true);
    // Deleting twice is not the same as deleting once; the second call finds no preset and says
    // so.
    EXPECT_EQ(h.call("delete_preset", {{"presetId", id}}).error(), "Preset not found: " + id);
}

TEST(PresetCommands, SaveJobAsPreset) {
    CommandHarness h;
    workflow::OffloadConfig config;
    config.job_id = "j";
    config.job_name = "Day 2";
    config.source_path = "/media/card";
    config.dest_paths = {"/mnt/a", "/mnt/b"};
    config.hash_algorithms = {hash_engine::HashAlgorithm::XXH64, hash_engine::HashAlgorithm::SHA256};
    config.buffer_size = 8388608;
    // The two verify flags are set to opposite values, so if one were taken for the other,
    // postVerify would come out true.
    config.source_verify = true;
    config.post_verify = false;
    config.generate_mhl = true;
    config.max_retries = 5;
    config.cascade = true;
    h.add_job("j", "completed", 0, config.to_json_text().value());
    // Two jobs for the failures below: one without a stored configuration and one whose stored
    // text is not JSON.
    h.add_job("no-config", "pending");
    h.add_job("broken", "completed", 0, std::string("{not json"));

    const Reply r = h.call("save_job_as_preset", {{"jobId", "j"}, {"presetName", " Day 2 "}});
    ASSERT_TRUE(r.success()) << r.text;
    const json::Json p = r.data();
    // The blanks around the name are kept: the command does not trim it.
    EXPECT_EQ(p.at("name"), " Day 2 ");
    EXPECT_EQ(p.at("description"), "");
    EXPECT_EQ(p.at("hashAlgorithms"), json::Json::array({"XXH64", "SHA256"}));
    EXPECT_EQ(p.at("autoExportReport"), false);
    EXPECT_EQ(p.at("postVerify"), false);
    EXPECT_EQ(p.at("bufferSize"), 8388608);
    EXPECT_EQ(p.at("maxRetries"), 5);
    EXPECT_EQ(p.at("cascade"), true);
    EXPECT_EQ(p.at("defaultDestPaths"), json::Json::array({"/mnt/a", "/mnt/b"}));
    // One preset, not four: saving into a store that has no file yet does not add the built-in
    // ones.
    EXPECT_EQ(h.call("list_presets").data().size(), 1u);

    // A job without a configuration gives a failed result, while an unknown job and a broken
    // configuration below reject the call.
    EXPECT_EQ(h.call("save_job_as_preset", {{"jobId", "no-config"}, {"presetName", "x"}}).error(),
              "No saved configuration for this job");
    const Reply missing = h.call("save_job_as_preset", {{"jobId", "ghost"}, {"presetName", "x"}});
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ(missing.text, "Query returned no rows");
    const Reply broken = h.call("save_job_as_preset", {{"jobId", "broken"}, {"presetName", "x"}});
    EXPECT_FALSE(broken.resolved);
    EXPECT_TRUE(broken.text.starts_with("Invalid config JSON: ")) << broken.text;
}

TEST(ErrorLogCommands, QueryResolveSummaryClear) {
    CommandHarness h;
    {
        // The block ends the lock before the commands need the database.
        auto guard = h.state().db->lock();
        ASSERT_TRUE(guard);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(error_log::log_error(**guard, KorvelError::copy_cancelled(), "test", std::string("j"), {}));
        ASSERT_TRUE(error_log::log_error(**guard, KorvelError::source_not_found("/x"), "test", {}, {}));
    }
    // Ages one of the three cancelled entries past 30 days, so that the first clearing below has
    // exactly one row to take. The id holds because the table was empty before.
    h.exec("UPDATE error_log SET timestamp = datetime('now', '-40 days') WHERE id = 1");

    const Reply all = h.call("get_error_log", {{"filter", json::Json::object()}});
    ASSERT_TRUE(all.success()) << all.text;
    EXPECT_EQ(all.data().size(), 4u);
    // Three warnings match and the limit cuts them to two.
    const Reply warnings = h.call("get_error_log", {{"filter", {{"severity", "warning"}, {"limit", 2}}}});
    EXPECT_EQ(warnings.data().size(), 2u);
    EXPECT_EQ(h.call("get_error_log", {{"filter", {{"limit", 5000}}}}).data().size(), 4u);

    // Resolving an entry again still answers true; false means that no row has the id, as with -3.
    EXPECT_EQ(h.call("resolve_error_entry", {{"id", 2}}).data(), true);
    EXPECT_EQ(h.call("resolve_error_entry", {{"id", 2}}).data(), true);
    EXPECT_EQ(h.call("resolve_error_entry", {{"id", -3}}).data(), false);

    const Reply summary = h.call("get_error_log_summary");
    // The total of 4 is one error and three warnings, and one of them, id 2, was resolved above,
    // which leaves 3.
    EXPECT_EQ(summary.data(),
              json::Json::parse(R"({"total":4,"critical":0,"error":1,"warning":3,"info":0,"unresolved":3})"));

    // The answer is the number of rows deleted, so the order of these calls matters: the aged row
    // goes first, null sets no age limit and takes the other three, and a missing argument means
    // the same as null and finds none.
    EXPECT_EQ(h.call("clear_error_log_entries", {{"olderThanDays", 30}}).data(), 1);
    EXPECT_EQ(h.call("clear_error_log_entries", {{"olderThanDays", nullptr}}).data(), 3);
    EXPECT_EQ(h.call("clear_error_log_entries").data(), 0);
}

}  // namespace
}  // namespace korvel::test
