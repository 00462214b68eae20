/*
 * Exercises the error log store against a real SQLite database in a temporary directory, and its
 * query builder, filter reader and JSON output without one. The fixture opens a new database
 * before a test body runs; its helpers write rows, shift their timestamps and read back ids, so a
 * database test mostly compares id lists. Rows written within one second carry equal timestamps,
 * so tests that check order age their rows first. Several tests drop the table on purpose to see
 * how the store reports failure, which must come after whatever still needs the rows.
 */
#include "store/error_log.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvel::error_log {
namespace {

using test::TempDir;

// Members are destroyed in reverse order of declaration, so conn_ goes before dir_. Keep that
// order, since the database file lives inside the directory.
class ErrorLogTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests may use conn_ without
    // checking that it opened.
    void SetUp() override {
        auto c = db::init_database((dir_ / "korvel.db").string());
        ASSERT_TRUE(c.has_value()) << c.error().top_message();
        conn_ = std::move(*c);
    }

    // Returns the new row's id, or -1 after recording a test failure. EXPECT is used because
    // ASSERT needs a function returning void. The defaults let a test that only needs some row
    // pass just the error.
    std::int64_t log(const KorvelError& e, const char* module = "commands::create_job",
                     std::optional<std::string> job = std::nullopt, std::optional<json::OJson> context = std::nullopt) {
        auto id = log_error(conn_, e, module, job, context);
        EXPECT_TRUE(id.has_value()) << id.error().chain();
        return id.value_or(-1);
    }

    // Moves a row's timestamp by an SQLite modifier such as "-2 hours".
    void age(std::int64_t id, const std::string& modifier) {
        // The new time is counted from now, not from the row's previous timestamp, so ageing a row
        // twice does not add up. A failed ASSERT leaves only this helper; the calling test carries
        // on.
        ASSERT_TRUE(conn_.execute("UPDATE error_log SET timestamp = datetime('now', ?1) WHERE id = ?2", modifier, id));
    }

    // Keeps the order the query returned, so callers check sorting and filtering in one
    // comparison. A failed query yields an empty list but has already failed the test, so it
    // cannot pass for a genuine empty result.
    std::vector<std::int64_t> ids(const ErrorLogFilter& f) {
        auto rows = query_error_log(conn_, f);
        EXPECT_TRUE(rows.has_value()) << rows.error().chain();
        std::vector<std::int64_t> out;
        for (const auto& r : rows.value_or(std::vector<ErrorLogEntry>{})) out.push_back(r.id);
        return out;
    }

    TempDir dir_;
    db::Connection conn_;
};

TEST_F(ErrorLogTest, LogErrorWritesOneRowWithVersionAndContext) {
    // The expected text further down has path before files, the order of insertion here; sorted
    // keys would come out the other way round.
    json::OJson ctx = json::OJson::object();
    ctx["path"] = "/card";
    ctx["files"] = 3;
    const auto first = log(KorvelError::source_not_found("/card"), "commands::create_job", std::nullopt, ctx);
    const auto second = log(KorvelError::copy_cancelled(), "workflow::offload", std::string("job-1"));
    EXPECT_GT(second, first);

    auto rows = query_error_log(conn_, {});
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    const ErrorLogEntry* a = nullptr;
    const ErrorLogEntry* b = nullptr;
    // Rows are matched by id rather than position, because both may have been written in the same
    // second. The pointers refer into rows, which must stay unchanged while they are used.
    for (const auto& r : *rows) (r.id == first ? a : b) = &r;
    ASSERT_TRUE(a && b);

    EXPECT_EQ(a->error_code, "E1005");
    EXPECT_EQ(a->severity, "error");
    EXPECT_EQ(a->category, "COPY");
    EXPECT_EQ(a->module, "commands::create_job");
    EXPECT_EQ(a->message, "[E1005] Source path not found: /card");
    // The context is stored as compact JSON text, so the comparison is by exact characters,
    // spacing included.
    EXPECT_EQ(a->context_json, std::optional<std::string>(R"({"path":"/card","files":3})"));
    EXPECT_EQ(a->job_id, std::nullopt);
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->resolved_at, std::nullopt);
    EXPECT_EQ(a->app_version, std::optional<std::string>("1.4.0"));
    EXPECT_EQ(a->timestamp.size(), 19u);  // YYYY-MM-DD HH:MM:SS

    EXPECT_EQ(b->error_code, "E1007");
    EXPECT_EQ(b->severity, "warning");
    // A missing context stays null in the row; it is not stored as an empty object or as the text
    // null.
    EXPECT_EQ(b->context_json, std::nullopt);
    EXPECT_EQ(b->job_id, std::optional<std::string>("job-1"));
}

TEST_F(ErrorLogTest, EntryAndSummarySerializeInKeyOrder) {
    // The values are positional, so reordering the fields of ErrorLogEntry breaks this initialiser
    // or silently changes its meaning.
    ErrorLogEntry e{7,
                    "2025-03-01 14:05:09",
                    "E1003",
                    "critical",
                    "COPY",
                    "workflow::offload",
                    "m",
                    std::string(R"({"a":1})"),
                    std::nullopt,
                    true,
                    std::string("2025-03-02 00:00:00"),
                    "1.4.0"};
    // contextJson is emitted as a string holding JSON, hence the escaped quotes, and not as a
    // nested object. Absent optionals appear as null instead of being dropped.
    EXPECT_EQ(json::dump(e.to_json()),
              R"({"id":7,"timestamp":"2025-03-01 14:05:09","errorCode":"E1003","severity":"critical",)"
              R"("category":"COPY","module":"workflow::offload","message":"m","contextJson":"{\"a\":1}",)"
              R"("jobId":null,"resolved":true,"resolvedAt":"2025-03-02 00:00:00","appVersion":"1.4.0"})");
    // The numbers differ, apart from their sum, so a swapped field shows up: 1 + 2 + 3 + 0 gives
    // the total of 6, while 4 unresolved is counted separately.
    EXPECT_EQ(json::dump(ErrorLogSummary{6, 1, 2, 3, 0, 4}.to_json()),
              R"({"total":6,"critical":1,"error":2,"warning":3,"info":0,"unresolved":4})");
}

TEST(ErrorLogQuery, NumbersOnlyThePresentConditions) {
    // The constant condition 1=1 lets every filter be appended as " AND ...", with no special case
    // for the first one.
    const std::string select =
        "SELECT id, timestamp, error_code, severity, category, module, message, context_json, job_id, "
        "resolved, resolved_at, app_version FROM error_log WHERE 1=1";
    struct Case {
        ErrorLogFilter filter;
        std::string tail;
        std::vector<db::Value> params;
    };
    // Placeholders are numbered by the conditions present, not by field: category is ?1 when
    // severity is absent and ?2 when it is set. A resolved value of false still adds a condition,
    // bound as 0. Limit and offset are written into the text after clamping: 5000 becomes 1000,
    // and the largest unsigned offset becomes 9223372036854775807, the most a signed 64-bit SQLite
    // integer holds.
    const std::vector<Case> cases = {
        {{}, " ORDER BY timestamp DESC LIMIT 200 OFFSET 0", {}},
        {{.category = "COPY", .resolved = false},
         " AND category = ?1 AND resolved = ?2 ORDER BY timestamp DESC LIMIT 200 OFFSET 0",
         {std::string("COPY"), std::int64_t{0}}},
        {{.severity = "error", .category = "DB", .job_id = "j", .resolved = true, .limit = 10, .offset = 20},
         " AND severity = ?1 AND category = ?2 AND job_id = ?3 AND resolved = ?4 ORDER BY timestamp DESC "
         "LIMIT 10 OFFSET 20",
         {std::string("error"), std::string("DB"), std::string("j"), std::int64_t{1}}},
        {{.job_id = "x' OR '1'='1"},
         " AND job_id = ?1 ORDER BY timestamp DESC LIMIT 200 OFFSET 0",
         {std::string("x' OR '1'='1")}},
        {{.limit = 5000}, " ORDER BY timestamp DESC LIMIT 1000 OFFSET 0", {}},
        {{.limit = 0, .offset = 18446744073709551615ull},
         " ORDER BY timestamp DESC LIMIT 0 OFFSET 9223372036854775807",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        const ErrorLogQuery q = build_error_log_query(c.filter);
        EXPECT_EQ(q.sql, select + c.tail);
        // Parameters are compared apart from the text, which shows that the quote-laden job id
        // travels as a bound value.
        EXPECT_EQ(q.params, c.params);
    }
}

TEST_F(ErrorLogTest, QueryFiltersOrdersAndLimits) {
    const auto copy = log(KorvelError::copy_cancelled(), "workflow::offload", std::string("job-a"));
    const auto db = log(KorvelError::db_lock_timeout(), "workflow::offload", std::string("job-b"));
    const auto space = log(KorvelError::insufficient_space("/a", 2, 1), "workflow::offload", std::string("job-a"));
    // Distinct ages make the newest-first order certain; without them the three rows could tie on
    // the same second.
    age(copy, "-3 hours");
    age(db, "-2 hours");
    age(space, "-1 hours");
    ASSERT_TRUE(resolve_error_entry(conn_, db).value());

    EXPECT_EQ(ids({}), (std::vector<std::int64_t>{space, db, copy}));  // newest first
    EXPECT_EQ(ids({.severity = "warning"}), (std::vector<std::int64_t>{copy}));
    EXPECT_EQ(ids({.category = "COPY"}), (std::vector<std::int64_t>{space, copy}));
    EXPECT_EQ(ids({.job_id = "job-a", .resolved = false}), (std::vector<std::int64_t>{space, copy}));
    EXPECT_EQ(ids({.resolved = true}), (std::vector<std::int64_t>{db}));
    EXPECT_EQ(ids({.category = "COPY", .resolved = true}), (std::vector<std::int64_t>{}));
    EXPECT_EQ(ids({.limit = 2}), (std::vector<std::int64_t>{space, db}));
    // Of space, db, copy the offset skips space, and the limit then takes the remaining two.
    EXPECT_EQ(ids({.limit = 2, .offset = 1}), (std::vector<std::int64_t>{db, copy}));
    EXPECT_EQ(ids({.limit = 0}), (std::vector<std::int64_t>{}));
    // The offset is clamped rather than wrapped to a negative number, so it lands past the last
    // row and gives an empty page, not an error.
    EXPECT_EQ(ids({.offset = 18446744073709551615ull}), (std::vector<std::int64_t>{}));
    // A value is a value, never SQL.
    EXPECT_EQ(ids({.severity = "x' OR '1'='1"}), (std::vector<std::int64_t>{}));
    EXPECT_EQ(error_log_summary(conn_).total, 3);
}

TEST_F(ErrorLogTest, LimitIsCappedAtOneThousand) {
    {
        // One transaction around the inserts spares SQLite a separate commit for each of the 1005
        // rows.
        auto tx = conn_.transaction();
        ASSERT_TRUE(tx.has_value());
        for (int i = 0; i < 1005; ++i) log(KorvelError::db_lock_timeout());
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(ids({.limit = 5000}).size(), 1000u);
    EXPECT_EQ(ids({}).size(), 200u);
    // The second page starts after 1000 of the 1005 rows, leaving 5. Only sizes are compared, as
    // rows with equal timestamps have no fixed order.
    EXPECT_EQ(ids({.limit = 1000, .offset = 1000}).size(), 5u);
}

TEST_F(ErrorLogTest, SummaryCountsBySeverityAndUnresolved) {
    log(KorvelError::out_of_memory());
    log(KorvelError::disk_ejected("A"));
    const auto resolved = log(KorvelError::db_lock_timeout());
    log(KorvelError::temp_cleanup_failed("x"));
    ASSERT_TRUE(resolve_error_entry(conn_, resolved).value());

    const ErrorLogSummary s = error_log_summary(conn_);
    // The severity counts include resolved rows: 2 + 1 + 1 + 0 makes 4, while unresolved drops to
    // 3 after the one resolve.
    EXPECT_EQ(s.total, 4);
    EXPECT_EQ(s.critical, 2);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.warning, 1);
    EXPECT_EQ(s.info, 0);
    EXPECT_EQ(s.unresolved, 3);

    // Counts that cannot be read are 0; the summary itself never fails.
    ASSERT_TRUE(conn_.execute_batch("DROP TABLE error_log"));
    const ErrorLogSummary none = error_log_summary(conn_);
    EXPECT_EQ(json::dump(none.to_json()), R"({"total":0,"critical":0,"error":0,"warning":0,"info":0,"unresolved":0})");
}

TEST_F(ErrorLogTest, ResolveMarksOneRow) {
    const auto a = log(KorvelError::db_lock_timeout());
    const auto b = log(KorvelError::db_lock_timeout());
    ASSERT_TRUE(resolve_error_entry(conn_, a).value());
    // An id that matches no row is a successful call returning false, distinct from a database
    // error.
    EXPECT_FALSE(resolve_error_entry(conn_, 999).value());

    auto rows = query_error_log(conn_, {});
    ASSERT_TRUE(rows.has_value());
    for (const auto& r : *rows) {
        SCOPED_TRACE(r.id);
        // The flag and its time must change together, and only on the chosen row.
        EXPECT_EQ(r.resolved, r.id == a);
        EXPECT_EQ(r.resolved_at.has_value(), r.id == a);
    }
    EXPECT_EQ(ids({.resolved = false}), (std::vector<std::int64_t>{b}));
}

TEST_F(ErrorLogTest, ClearByAgeOrEverything) {
    const auto old = log(KorvelError::db_lock_timeout());
    const auto month = log(KorvelError::db_lock_timeout());
    const auto recent = log(KorvelError::db_lock_timeout());
    const auto now = log(KorvelError::db_lock_timeout());
    age(old, "-31 days");
    age(month, "-29 days");
    age(recent, "-1 hours");
    age(now, "+1 hours");  // stands for "written in the current second": not before now

    // With a limit of 30 days the row aged 31 days goes and the one aged 29 days stays.
    EXPECT_EQ(clear_error_log(conn_, 30).value(), 1u);
    EXPECT_EQ(ids({}), (std::vector<std::int64_t>{now, recent, month}));
    // Zero days puts the cutoff at the present moment, so the rows from 29 days and one hour ago
    // go, but the one dated ahead survives.
    EXPECT_EQ(clear_error_log(conn_, 0).value(), 2u);
    EXPECT_EQ(ids({}), (std::vector<std::int64_t>{now}));
    // No age at all means no cutoff, so even the row dated in the future is removed.
    EXPECT_EQ(clear_error_log(conn_, std::nullopt).value(), 1u);
    EXPECT_EQ(ids({}), (std::vector<std::int64_t>{}));
}

TEST_F(ErrorLogTest, FailuresCarryTheirContextAndSqliteCause) {
    // A row that cannot be read (a blob where text belongs) fails the whole query.
    ASSERT_TRUE(
        conn_.execute_batch("INSERT INTO error_log (error_code, severity, category, module, message) "
                            "VALUES ('E1704', 'error', 'SYSTEM', 'm', X'00')"));
    auto unreadable = query_error_log(conn_, {});
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().top_message(), "Failed to read error_log rows");
    // Columns count from zero in the order of the SELECT: id is 0 and message is 6.
    EXPECT_EQ(unreadable.error().cause()->top_message(), "column 6 (`message`): expected text, found blob");

    ASSERT_TRUE(conn_.execute_batch("DROP TABLE error_log"));
    struct Case {
        Error error;
        const char* message;
    };
    // The calls run while this list is built, so the table must already be gone. Clearing by age
    // and clearing everything report different messages.
    const std::vector<Case> cases = {
        {log_error(conn_, KorvelError::out_of_memory(), "m", std::nullopt, std::nullopt).error(),
         "Failed to insert error log entry"},
        {query_error_log(conn_, {}).error(), "Failed to prepare error_log query"},
        {resolve_error_entry(conn_, 1).error(), "Failed to resolve error log entry"},
        {clear_error_log(conn_, 3).error(), "Failed to clear old error log entries"},
        {clear_error_log(conn_, std::nullopt).error(), "Failed to clear all error log entries"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.top_message(), c.message);
        // Checked fatally because the next line dereferences the cause.
        ASSERT_NE(c.error.cause(), nullptr) << c.message;
        EXPECT_EQ(c.error.cause()->top_message(), "no such table: error_log") << c.message;
    }
}

TEST(ErrorLogFilterReader, ObjectsAndArrays) {
    struct Case {
        const char* text;
        std::optional<ErrorLogFilter> expect;  // nullopt: the read fails with `message`
        const char* message;
    };
    using F = ErrorLogFilter;
    // Null counts as absent and unknown keys are ignored. The array form is positional with
    // exactly six elements, so in the fourth case true at index 3 is resolved and 7 at index 5 is
    // the offset. A negative limit is refused instead of wrapping to a huge unsigned value.
    const std::vector<Case> cases = {
        {"{}", F{}, nullptr},
        {R"({"severity":"error","category":"DB","jobId":"j","resolved":false,"limit":5,"offset":2,"extra":[1]})",
         F{"error", "DB", "j", false, 5, 2}, nullptr},
        {R"({"severity":null,"jobId":null,"limit":null})", F{}, nullptr},
        {R"(["critical",null,null,true,null,7])", F{.severity = "critical", .resolved = true, .offset = 7}, nullptr},
        {R"([null,null,null,null,null])", std::nullopt,
         "invalid length 5, expected struct ErrorLogFilter with 6 elements"},
        {R"([null,null,null,null,null,null,null])", std::nullopt, "invalid length 7, expected fewer elements in array"},
        {R"("errors")", std::nullopt, "invalid type: string \"errors\", expected struct ErrorLogFilter"},
        {R"({"limit":-1})", std::nullopt, "invalid value: integer `-1`, expected u64 at `limit`"},
        {R"({"resolved":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean at `resolved`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = json::parse(c.text);
        // Every text here is valid JSON, so a failure below comes from the filter reader and not
        // from the parser.
        ASSERT_TRUE(parsed.has_value());
        auto f = ErrorLogFilter::from_json(*parsed);
        if (c.expect) {
            ASSERT_TRUE(f.has_value()) << f.error().top_message();
            EXPECT_EQ(f->severity, c.expect->severity);
            EXPECT_EQ(f->category, c.expect->category);
            EXPECT_EQ(f->job_id, c.expect->job_id);
            EXPECT_EQ(f->resolved, c.expect->resolved);
            EXPECT_EQ(f->limit, c.expect->limit);
            EXPECT_EQ(f->offset, c.expect->offset);
        } else {
            ASSERT_FALSE(f.has_value());
            EXPECT_EQ(f.error().top_message(), c.message);
        }
    }
    // A key given twice is refused by the parse itself.
    EXPECT_FALSE(json::parse(R"({"limit":1,"limit":2})").has_value());
}

}  // namespace
}  // namespace korvel::error_log
