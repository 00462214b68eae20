/*
 * Pins down the JSON that commands answer with, comparing dumped text so that key order and
 * explicit nulls count as much as the values. It goes from plain results to coded errors and then
 * to errors that are also written to a database. The last step takes the coded answer as its
 * yardstick: logging may add a row but must not change what the caller gets.
 */
#include "commands/command_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/db.hpp"
#include "support/temp_dir.hpp"

namespace korvel::commands {
namespace {

TEST(CommandResult, AllFourKeysInOrderNullWhenEmpty) {
    struct Case {
        CommandResult result;
        const char* json;
    };
    // Zero and an empty array stay values and do not collapse to null. Infinity has no JSON form
    // and is dumped as null with success still true. The z key before a shows that insertion order
    // is kept, not sorted.
    const Case cases[] = {
        {CommandResult::ok(3), R"({"success":true,"data":3,"error":null,"errorInfo":null})"},
        {CommandResult::ok(0), R"({"success":true,"data":0,"error":null,"errorInfo":null})"},
        {CommandResult::ok(nullptr), R"({"success":true,"data":null,"error":null,"errorInfo":null})"},
        {CommandResult::ok(json::OJson::array()), R"({"success":true,"data":[],"error":null,"errorInfo":null})"},
        {CommandResult::ok(json::OJson{{"z", 1}, {"a", 2}}),
         R"({"success":true,"data":{"z":1,"a":2},"error":null,"errorInfo":null})"},
        {CommandResult::ok(std::numeric_limits<double>::infinity()),
         R"({"success":true,"data":null,"error":null,"errorInfo":null})"},
        {CommandResult::err("No active workflow for job j1"),
         R"({"success":false,"data":null,"error":"No active workflow for job j1","errorInfo":null})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::dump(c.result.to_json()), c.json);
}

TEST(CommandResult, CodedFailureCarriesTheSameTextTwice) {
    const auto r = CommandResult::coded(KorvelError::copy_cancelled());
    const json::OJson j = r.to_json();
    EXPECT_FALSE(j["success"].get<bool>());
    EXPECT_TRUE(j["data"].is_null());
    const std::string error = j["error"].get<std::string>();
    // With a start position of 0, rfind can only match at the very beginning, so this is a prefix
    // check.
    EXPECT_EQ(error.rfind("[E1007] ", 0), 0u);
    const json::OJson& info = j["errorInfo"];
    EXPECT_EQ(json::dump(info), json::dump(json::OJson{{"code", "E1007"},
                                                       {"category", "COPY"},
                                                       {"severity", "warning"},
                                                       {"message", error},
                                                       {"context", nullptr}}));
}

TEST(CommandResult, ErrAndLogWritesOneRowAndAnswersTheSameWhenItCannot) {
    test::TempDir dir;
    auto conn = db::init_database((dir / "korvel.db").string());
    ASSERT_TRUE(conn) << conn.error().top_message();
    const KorvelError error = KorvelError::source_not_found("/media/card");
    const auto expected = json::dump(CommandResult::coded(error).to_json());

    // No job id has to be stored as SQL NULL, which is why the query below tests IS NULL.
    auto r = CommandResult::err_and_log(*conn, error, "commands::create_job", std::nullopt);
    EXPECT_EQ(json::dump(r.to_json()), expected);
    auto rows = conn->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM error_log WHERE error_code = 'E1005' AND module = 'commands::create_job' AND job_id IS "
        "NULL");
    ASSERT_TRUE(rows) << rows.error().top_message();
    EXPECT_EQ(*rows, 1);

    // Without its table the insert must fail while the connection stays usable, so the second call
    // shows that a lost log row does not alter the answer.
    ASSERT_TRUE(conn->execute_batch("DROP TABLE error_log"));
    r = CommandResult::err_and_log(*conn, error, "commands::resume_offload", std::string("job-1"));
    EXPECT_EQ(json::dump(r.to_json()), expected);
}

}  // namespace
}  // namespace korvel::commands
