// The commands of the job store, offload control, checks, volumes, settings
// and hash lists in the real command table, reached through the dispatcher.
#include <gtest/gtest.h>

#include <span>

#include "commands/harness.hpp"
#include "store/coded_error.hpp"
#include "store/error_log.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using commands::Mode;
using commands::Needs;

// Checks the real command table and how calls are refused before a command does its work. The rows
// below state, for each command listed, the mode it runs in, the shell values it needs and the
// argument it reads first. One test compares both lists with the table, another calls the commands
// of kRows through the dispatcher, and the rest cover names, arguments and a failed database lock.
// Nothing compares the lists with the full table, so a new command is covered only once it has a
// row.
struct Row {
    const char* name;
    Mode mode;
    Needs needs;
    const char* first_key;  // nullptr: the command takes no interface arguments
};

// first_key has to be the key the command reads first, since the refusal names that one:
// detect_conflicts also takes destPaths, but answers with sourcePath. A row with nullptr is run
// for real by the routing test and has to succeed on a new harness.
const Row kRows[] = {
    {"list_jobs", Mode::Async, Needs::State, nullptr},
    {"get_job_progress", Mode::Async, Needs::State, "jobId"},
    {"get_job_config", Mode::Async, Needs::State, "jobId"},
    {"clear_logs", Mode::Async, Needs::State, "olderThanDays"},
    {"pause_offload", Mode::Sync, Needs::State, "jobId"},
    {"resume_paused_offload", Mode::Sync, Needs::State, "jobId"},
    {"terminate_offload", Mode::Sync, Needs::State, "jobId"},
    {"batch_pause", Mode::Sync, Needs::State, "jobIds"},
    {"batch_terminate", Mode::Sync, Needs::State, "jobIds"},
    {"delete_job", Mode::Async, Needs::State, "jobId"},
    {"batch_delete", Mode::Async, Needs::State, "jobIds"},
    {"create_job", Mode::Async, Needs::State, "request"},
    {"scan_source_size", Mode::Async, Needs::Nothing, "sourcePath"},
    {"preflight_check", Mode::Async, Needs::Nothing, "destinations"},
    {"detect_conflicts", Mode::Async, Needs::Nothing, "sourcePath"},
    {"hash_file", Mode::Async, Needs::Nothing, "path"},
    {"list_volumes", Mode::Async, Needs::Nothing, nullptr},
    {"get_space_info", Mode::Async, Needs::Nothing, "path"},
    {"register_device", Mode::Sync, Needs::State, "mountPoint"},
    {"get_scheduler_status", Mode::Sync, Needs::State, nullptr},
    {"benchmark_dest_speed", Mode::Async, Needs::Nothing, "path"},
    {"reveal_in_finder", Mode::Sync, Needs::Nothing, "path"},
    {"get_settings", Mode::Sync, Needs::State, nullptr},
    {"save_settings", Mode::Sync, Needs::State, "settings"},
    {"reset_settings", Mode::Sync, Needs::State, nullptr},
    {"save_smtp_password", Mode::Sync, Needs::State, "password"},
    {"list_presets", Mode::Sync, Needs::State, nullptr},
    {"create_preset", Mode::Sync, Needs::State, "presetData"},
    {"update_preset", Mode::Sync, Needs::State, "presetData"},
    {"delete_preset", Mode::Sync, Needs::State, "presetId"},
    {"save_job_as_preset", Mode::Sync, Needs::State, "jobId"},
    {"get_error_log", Mode::Async, Needs::State, "filter"},
    {"resolve_error_entry", Mode::Async, Needs::State, "id"},
    {"get_error_log_summary", Mode::Async, Needs::State, nullptr},
    {"clear_error_log_entries", Mode::Async, Needs::State, "olderThanDays"},
    {"verify_mhl_path", Mode::Async, Needs::Nothing, "path"},
    {"verify_mhl_chain", Mode::Async, Needs::Nothing, "rootPath"},
    {"create_mhl_generation", Mode::Async, Needs::Nothing, "rootPath"},
    {"start_offload", Mode::Async, Needs::AppAndState, "request"},
};

// Of the other groups' commands, those whose work reads the history, writes
// a chosen file or waits on a network peer: none runs on the main thread.
const Row kOffTheMainThread[] = {
    {"get_report_dates", Mode::Async, Needs::State, nullptr},
    {"get_day_report", Mode::Async, Needs::State, "date"},
    {"get_job_report", Mode::Async, Needs::State, "jobId"},
    {"export_day_report", Mode::Async, Needs::State, "date"},
    {"export_job_report", Mode::Async, Needs::State, "jobId"},
    {"get_rushes_log", Mode::Async, Needs::State, "date"},
    {"export_rushes_log", Mode::Async, Needs::State, "date"},
    {"copy_rushes_log_clipboard", Mode::Async, Needs::State, "date"},
    {"export_debug_bundle", Mode::Async, Needs::AppAndState, nullptr},
    {"check_for_update", Mode::Network, Needs::Nothing, nullptr},
    {"send_test_email", Mode::Network, Needs::State, nullptr},
    {"test_cloud_connection", Mode::Network, Needs::Nothing, "provider"},
};

TEST(CommandTable, EveryCommandHasItsModeAndShellValues) {
    // The table is looked up without a harness, so no command runs in this test.
    const commands::Table table = commands::command_table();
    // The two arrays differ in length and so in type; as spans they fit into one list.
    for (const auto& rows : {std::span<const Row>(kRows), std::span<const Row>(kOffTheMainThread)}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const auto* entry = table.find(row.name);
            // Stops the whole test at a name the table lacks, because the lines below read through
            // the pointer.
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->mode, row.mode);
            EXPECT_EQ(entry->needs, row.needs);
        }
    }
}

// A raw byte payload reaches every command's argument reader: the first key
// is named in the refusal, and a command without arguments runs its body.
TEST(CommandTable, EveryCommandIsRoutedToItsOwnArguments) {
    CommandHarness h;
    // Only kRows is called. In the other list the rows without arguments would run their work, and
    // check_for_update would go out to the network.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // The name is a plain char pointer, and comparing it directly with the literal would
        // compare addresses; the string_view compares the text.
        if (std::string_view(row.name) == "reset_settings") continue;  // runs; covered by the settings tests
        const Reply reply = h.call_bytes(row.name);
        ASSERT_TRUE(reply.handled);
        if (row.first_key) {
            EXPECT_FALSE(reply.resolved);
            // For delete_job the text reads: invalid args `jobId` for command `delete_job`:
            // command delete_job expected a value for key jobId but the IPC call used a bytes
            // payload.
            EXPECT_EQ(reply.text, fmt::format("invalid args `{}` for command `{}`: command {} expected a value for "
                                              "key {} but the IPC call used a bytes payload",
                                              row.first_key, row.name, row.name, row.first_key));
        } else {
            EXPECT_TRUE(reply.success()) << reply.text;
        }
    }
}

TEST(CommandTable, NamesMatchExactly) {
    CommandHarness h;
    // Names are neither trimmed nor folded to one case, and a known name with something after it
    // is a different name. For these, handled is false: no command took the call, which is not the
    // same as a command refusing it.
    for (const char* name : {"List_jobs", "list_jobs ", "list-jobs", "LIST_JOBS", "start_offload_x", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(h.call(name).handled);
    }
}

TEST(CommandTable, ArgumentRefusals) {
    CommandHarness h;
    // 4294967296 is 2 to the power of 32, one more than 32 unsigned bits can hold. Cut to 32 bits
    // it would be 0 days, so it has to be refused, just like -1 and 2.5. The inner array ["/mnt"]
    // is refused for its length, as an entry of destinations is a path followed by a number.
    struct Case {
        const char* name;
        json::Json args;
        // Only the start of the text is compared, which leaves the details after it free to
        // differ.
        std::string expected_prefix;
    } cases[] = {
        {"delete_job", json::Json::object(),
         "invalid args `jobId` for command `delete_job`: command delete_job missing required key jobId"},
        {"clear_logs",
         {{"days", 3}},
         "invalid args `olderThanDays` for command `clear_logs`: command clear_logs missing required key "
         "olderThanDays"},
        {"resolve_error_entry", {{"id", "7"}}, "invalid args `id` for command `resolve_error_entry`: invalid type"},
        {"clear_error_log_entries",
         {{"olderThanDays", 2.5}},
         "invalid args `olderThanDays` for command `clear_error_log_entries`: "},
        {"clear_error_log_entries",
         {{"olderThanDays", -1}},
         "invalid args `olderThanDays` for command `clear_error_log_entries`: invalid value"},
        {"clear_logs",
         {{"olderThanDays", 4294967296LL}},
         "invalid args `olderThanDays` for command `clear_logs`: invalid value"},
        {"batch_pause", {{"jobIds", "a"}}, "invalid args `jobIds` for command `batch_pause`: invalid type"},
        {"preflight_check",
         {{"destinations", json::Json::parse(R"([["/mnt"]])")}},
         "invalid args `destinations` for command `preflight_check`: invalid length 1"},
        {"get_error_log", {{"filter", nullptr}}, "invalid args `filter` for command `get_error_log`: invalid type"},
        // An asynchronous command is refused by its task.
        {"scan_source_size", {{"sourcePath", 5}}, "invalid args `sourcePath` for command `scan_source_size`: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = h.call(c.name, c.args);
        // The name has to be known first, or an unknown command would pass for a refusal.
        ASSERT_TRUE(reply.handled);
        EXPECT_FALSE(reply.resolved);
        EXPECT_TRUE(reply.text.starts_with(c.expected_prefix)) << reply.text;
    }
}

TEST(CommandTable, ArgumentsThatAreNotAnObjectRefuseTheCall) {
    CommandHarness h;
    {
        // One row that a wrongly accepted call would delete; it is counted again at the end.
        auto guard = h.state().db->lock();
        ASSERT_TRUE(guard);
        ASSERT_TRUE(error_log::log_error(**guard, KorvelError::copy_cancelled(), "test", std::string("j"), {}));
    }
    const std::string prefix =
        "invalid args `olderThanDays` for command `clear_error_log_entries`: malformed call: invalid type: ";
    // found is how the refusal names the value it got, so string and number cases show the value
    // itself while the array and null show only their kind.
    struct Case {
        json::Json args;
        std::string found;
    } cases[] = {
        {"x", "string \"x\""},
        {json::Json::array({30}), "sequence"},
        {5, "integer `5`"},
        {nullptr, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json::dump(c.args));
        // An optional argument read from no object at all would be none:
        // every row of the error log deleted.
        const Reply r = h.call("clear_error_log_entries", c.args);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.text, prefix + c.found + ", expected an object of arguments");
    }
    // The row is still there, so none of the four refused calls reached the deletion.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM error_log"), 1);
    // Commands without arguments still run whatever the payload holds.
    EXPECT_TRUE(h.call("list_jobs", "x").success());
}

TEST(CommandTable, PathArgumentsHoldingNulAreRefused) {
    CommandHarness h;
    const fs::path card = h.dir() / "card";
    // The card is real, so in the rows that use it as a good sourcePath the refusal can come only
    // from the bad destination.
    write_file(card / "A001" / "C0001.MOV", "clip");
    // The NUL is added as a string of one character, because inside a literal it would end the
    // text. System calls stop at a NUL as well: they would see the plain card folder, which
    // exists, and work on another path than the one given.
    const std::string bad = card.string() + std::string(1, '\0') + "x";
    // The path is dumped as JSON, so the message shows the NUL as an escape and not as a raw byte.
    const std::string reason =
        "invalid value: string " + json::dump(json::Json(bad)) + ", expected a path without NUL characters";
    // The refusal ends with the place of the bad path when it lies inside the argument: `[1]` is
    // the second destination, `destPaths[0]` the first one in the request, and `[0][0]` the path
    // in the first pair. An argument that is the path itself has no such ending.
    struct Case {
        const char* name;
        json::Json args;
        std::string refusal;
    } cases[] = {
        {"scan_source_size",
         {{"sourcePath", bad}},
         "invalid args `sourcePath` for command `scan_source_size`: " + reason},
        {"detect_conflicts",
         {{"sourcePath", card.string()}, {"destPaths", {(h.dir() / "d").string(), bad}}},
         "invalid args `destPaths` for command `detect_conflicts`: " + reason + " at `[1]`"},
        {"hash_file",
         {{"path", bad}, {"algorithms", {"xxh64"}}},
         "invalid args `path` for command `hash_file`: " + reason},
        {"start_offload",
         {{"request", {{"name", "x"}, {"sourcePath", bad}, {"destPaths", {(h.dir() / "d").string()}}}}},
         "invalid args `request` for command `start_offload`: " + reason + " at `sourcePath`"},
        {"create_job",
         {{"request",
           {{"name", "x"},
            {"sourcePath", card.string()},
            {"destPaths", {bad}},
            {"hashAlgorithms", json::Json::array()}}}},
         "invalid args `request` for command `create_job`: " + reason + " at `destPaths[0]`"},
        {"preflight_check",
         {{"destinations", json::Json::array({json::Json::array({bad, 1})})}},
         "invalid args `destinations` for command `preflight_check`: " + reason + " at `[0][0]`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = h.call(c.name, c.args);
        EXPECT_FALSE(r.resolved);
        EXPECT_EQ(r.text, c.refusal);
    }
    // Refused before any work: create_job stored no row and no destination folder was made.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_FALSE(fs::exists(h.dir() / "d"));
}

TEST(CommandTable, MembersTheCommandDoesNotTakeAreIgnored) {
    CommandHarness h;
    // The extra members include app and state, which sound like the shell values a command needs;
    // sent from outside, they change nothing.
    const Reply reply = h.call("list_jobs", {{"app", 1}, {"state", "x"}, {"other", true}});
    EXPECT_TRUE(reply.success());
    // The whole text is compared, so the order of the members counts too, and error and errorInfo
    // have to be present as null on success.
    EXPECT_EQ(reply.text, R"({"success":true,"data":[],"error":null,"errorInfo":null})");
}

TEST(CommandTable, PoisonedDatabaseRejectsOnlyTheCommandsThatNeedIt) {
    CommandHarness h;
    // The guard has to be alive when the exception leaves the block: it is destroyed while the
    // stack unwinds, and that marks the lock as poisoned. A guard that ended before the throw
    // would release it in the normal way.
    try {
        auto guard = h.state().db->lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(h.state().db->is_poisoned());
    // Both commands need the database, so they are rejected with the lock's text instead of
    // working on data a failed holder may have left half changed.
    for (const char* name : {"list_jobs", "get_error_log_summary"}) {
        const Reply reply = h.call(name);
        EXPECT_FALSE(reply.resolved);
        EXPECT_EQ(reply.text, "poisoned lock: another task failed inside");
    }
    // get_settings is listed with Needs::State as well, yet it still answers: needing the state
    // does not mean taking the database lock.
    EXPECT_TRUE(h.call("get_settings").success());
}

}  // namespace
}  // namespace korvel::test
