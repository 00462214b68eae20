/*
 * Pins down the coded errors: the code, category, severity and message of each kind, and the trip
 * to the general Error and back. A factory makes a KorvelError from its data and, for some kinds,
 * a source; to_error() turns it into an Error that carries the code inside, and from() recovers
 * kind, data and source from that, even beneath added contexts. An Error with no code inside
 * becomes Unknown, however its text reads. ErrorInfo then turns a coded error and an optional
 * context into a JSON record.
 */
#include "store/coded_error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvel {
namespace {

using Kind = KorvelError::Kind;

// One expected row. Rows are filled by position, so the field order here has to match the table's:
// swapping category and severity would still compile, both being plain strings.
struct Case {
    KorvelError error;
    Kind kind;
    const char* code;
    const char* category;
    const char* severity;
    const char* message;
};

// Two levels deep, so a conversion that kept only the top error would show up when the chains are
// compared.
Error cause() { return Error("the cause", Error("deeper")); }

// One row for each kind, 35 in all, ordered by code. A new kind needs a row here as well as a
// higher kKindCount. The vector copies its rows out of the braces, so KorvelError has to stay
// copyable.
std::vector<Case> all_variants() {
    using E = KorvelError;
    // The first two digits of the code go with the category: 10 COPY, 11 HASH, 12 DB, 13 CONFIG,
    // 14 IO, 15 MHL, 16 NETWORK, 17 SYSTEM. Severity does not follow from the code: E1006 is an
    // error, E1007 a warning. E1403 is given a source with a text of its own, and that text must
    // not turn up in its message.
    return {
        {E::source_read_failed("/card/A001.mov", cause()), Kind::SourceReadFailed, "E1001", "COPY", "error",
         "[E1001] Failed to read source file: /card/A001.mov"},
        {E::dest_write_failed("/dst/A001.mov", cause()), Kind::DestWriteFailed, "E1002", "COPY", "error",
         "[E1002] Failed to write destination file: /dst/A001.mov"},
        {E::insufficient_space("/Volumes/A", 1048576, 512), Kind::InsufficientSpace, "E1003", "COPY", "critical",
         "[E1003] Insufficient disk space on /Volumes/A: need 1048576, have 512"},
        {E::atomic_rename_failed("/dst/a.tmp", cause()), Kind::AtomicRenameFailed, "E1004", "COPY", "error",
         "[E1004] Atomic rename failed for: /dst/a.tmp"},
        {E::source_not_found("/card"), Kind::SourceNotFound, "E1005", "COPY", "error",
         "[E1005] Source path not found: /card"},
        {E::dest_not_writable("/dst"), Kind::DestNotWritable, "E1006", "COPY", "error",
         "[E1006] Destination path not writable: /dst"},
        {E::copy_cancelled(), Kind::CopyCancelled, "E1007", "COPY", "warning", "[E1007] Copy cancelled by user"},
        {E::hash_mismatch("a.mov", "00ff", "ff00"), Kind::HashMismatch, "E1101", "HASH", "critical",
         "[E1101] Hash mismatch for a.mov: expected 00ff, got ff00"},
        {E::hash_failed("a.mov", cause()), Kind::HashFailed, "E1102", "HASH", "error",
         "[E1102] Hash computation failed for a.mov"},
        {E::unsupported_algorithm("CRC32"), Kind::UnsupportedAlgorithm, "E1103", "HASH", "error",
         "[E1103] Unsupported hash algorithm: CRC32"},
        {E::db_connection_failed(cause()), Kind::DbConnectionFailed, "E1201", "DB", "critical",
         "[E1201] Database connection failed"},
        {E::db_query_failed("SELECT 1", cause()), Kind::DbQueryFailed, "E1202", "DB", "error",
         "[E1202] Database query failed: SELECT 1"},
        {E::db_migration_failed(cause()), Kind::DbMigrationFailed, "E1203", "DB", "error",
         "[E1203] Database migration failed"},
        {E::db_lock_timeout(), Kind::DbLockTimeout, "E1204", "DB", "error", "[E1204] Database lock timeout"},
        {E::db_record_not_found("Job 42"), Kind::DbRecordNotFound, "E1205", "DB", "error",
         "[E1205] Database record not found: Job 42"},
        {E::config_parse_failed("settings.json", cause()), Kind::ConfigParseFailed, "E1301", "CONFIG", "error",
         "[E1301] Failed to parse config: settings.json"},
        {E::config_save_failed(cause()), Kind::ConfigSaveFailed, "E1302", "CONFIG", "error",
         "[E1302] Failed to save config"},
        {E::invalid_config_value("bufferSize", "-1"), Kind::InvalidConfigValue, "E1303", "CONFIG", "warning",
         "[E1303] Invalid config value: bufferSize = -1"},
        {E::device_not_found("/dev/sdz"), Kind::DeviceNotFound, "E1401", "IO", "error",
         "[E1401] Device not found: /dev/sdz"},
        {E::permission_denied("/root"), Kind::PermissionDenied, "E1402", "IO", "error",
         "[E1402] Permission denied: /root"},
        {E::path_not_accessible("/card", Error("No files found in source directory")), Kind::PathNotAccessible, "E1403",
         "IO", "error", "[E1403] Path not accessible: /card"},
        {E::disk_ejected("CARD_A"), Kind::DiskEjected, "E1404", "IO", "critical",
         "[E1404] Disk ejected during operation: CARD_A"},
        {E::temp_cleanup_failed("/dst/a.tmp"), Kind::TempCleanupFailed, "E1405", "IO", "warning",
         "[E1405] Temporary file cleanup failed: /dst/a.tmp"},
        {E::source_ejected("/media/CARD"), Kind::SourceEjected, "E1406", "IO", "critical",
         "[E1406] Source ejected during operation: /media/CARD"},
        {E::mhl_chain_error("0002"), Kind::MhlChainError, "E1501", "MHL", "error",
         "[E1501] MHL chain integrity error at 0002"},
        {E::mhl_write_failed("/dst/ascmhl", cause()), Kind::MhlWriteFailed, "E1502", "MHL", "error",
         "[E1502] Failed to write MHL manifest: /dst/ascmhl"},
        {E::mhl_verify_failed("3 files"), Kind::MhlVerifyFailed, "E1503", "MHL", "error",
         "[E1503] MHL verification failed: 3 files"},
        {E::smtp_connection_failed("smtp.example.com", cause()), Kind::SmtpConnectionFailed, "E1601", "NETWORK",
         "error", "[E1601] SMTP connection failed: smtp.example.com"},
        {E::smtp_auth_failed("dit@example.com"), Kind::SmtpAuthFailed, "E1602", "NETWORK", "error",
         "[E1602] SMTP authentication failed for dit@example.com"},
        {E::email_send_failed(cause()), Kind::EmailSendFailed, "E1603", "NETWORK", "error",
         "[E1603] Email send failed"},
        {E::cloud_upload_failed("/dst/ascmhl/0001.mhl", cause()), Kind::CloudUploadFailed, "E1604", "NETWORK",
         "warning", "[E1604] Cloud upload failed: /dst/ascmhl/0001.mhl"},
        {E::out_of_memory(), Kind::OutOfMemory, "E1701", "SYSTEM", "critical", "[E1701] Out of memory"},
        {E::thread_panic("worker 3"), Kind::ThreadPanic, "E1702", "SYSTEM", "critical",
         "[E1702] Internal thread panic: worker 3"},
        {E::lock_poisoned("db"), Kind::LockPoisoned, "E1703", "SYSTEM", "error", "[E1703] Lock poisoned: db"},
        {E::unknown("boom"), Kind::Unknown, "E1704", "SYSTEM", "error", "[E1704] Unknown error: boom"},
    };
}

TEST(KorvelError, EveryVariantHasItsCodeCategorySeverityAndMessage) {
    const auto cases = all_variants();
    // Asserted so that a kind without a row stops the test. The count alone would miss a row
    // repeated in place of another; the set of codes catches that, as 35 rows with one code
    // repeated leave 34 in it.
    ASSERT_EQ(cases.size(), KorvelError::kKindCount);
    std::set<std::string> codes;
    for (const Case& c : cases) {
        // Names the row by its code in a failure report, since the line number is the same for
        // each pass of the loop.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.category(), c.category);
        EXPECT_EQ(c.error.severity(), c.severity);
        EXPECT_EQ(c.error.message(), c.message);
        codes.insert(c.code);

        // The general error form carries the message as its text and the
        // source as its cause; converting it back gives the same coded error.
        const Error general = c.error.to_error();
        EXPECT_EQ(general.top_message(), c.message);
        // Only presence is compared, so the line serves both sorts of row: a cancelled copy has
        // neither source nor cause, a failed read has both.
        EXPECT_EQ(general.cause() != nullptr, c.error.source() != nullptr);
        const KorvelError back = KorvelError::from(general);
        EXPECT_EQ(back.kind(), c.kind);
        EXPECT_EQ(back.message(), c.message);
        // An equal message would not prove that the data survived, as it is one joined string. The
        // texts and the two sizes, 1048576 and 512 for E1003, have to come back as separate
        // values.
        EXPECT_EQ(back.texts(), c.error.texts());
        EXPECT_EQ(back.needed(), c.error.needed());
        EXPECT_EQ(back.available(), c.error.available());
        if (c.error.source()) {
            // Asserted because the next line dereferences it; comparing whole chains also covers
            // the deeper error under the cause.
            ASSERT_NE(back.source(), nullptr);
            EXPECT_EQ(back.source()->chain(), c.error.source()->chain());
        }
    }
    // Fewer codes than kinds means that two kinds share one.
    EXPECT_EQ(codes.size(), KorvelError::kKindCount);
}

// The message gives the kind and its data; the reason stays one step down in source(), so code
// that prints only message() does not show it.
TEST(KorvelError, MessageNeverCarriesTheSource) {
    const auto e = KorvelError::db_connection_failed(Error("unable to open database file"));
    EXPECT_EQ(e.message(), "[E1201] Database connection failed");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->top_message(), "unable to open database file");

    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; passed through a signed
    // 64-bit type it would print as -1. The zero is printed as well, not left out.
    const auto big = KorvelError::insufficient_space("/Volumes/A", 18446744073709551615ull, 0);
    EXPECT_EQ(big.message(), "[E1003] Insufficient disk space on /Volumes/A: need 18446744073709551615, have 0");
}

TEST(KorvelError, FromOtherFailures) {
    struct FromCase {
        Error input;
        std::string message;
    };
    // Whatever an uncoded error's text reads like, it is Unknown with its own
    // text: a code is never read back out of a message.
    const std::vector<FromCase> cases = {
        // Only the error's own text: the causes are not appended.
        {Error("disk full", Error("write failed")), "[E1704] Unknown error: disk full"},
        {Error(""), "[E1704] Unknown error: "},
        {Error("[E9999] Something"), "[E1704] Unknown error: [E9999] Something"},
        {Error("[E1003] Insufficient disk space on /a: need lots, have 5"),
         "[E1704] Unknown error: [E1003] Insufficient disk space on /a: need lots, have 5"},
        {Error("[E1003] Insufficient disk space on /Volumes/x: need 10, have 20"),
         "[E1704] Unknown error: [E1003] Insufficient disk space on /Volumes/x: need 10, have 20"},
        {Error("[E1007] Copy cancelled by user"), "[E1704] Unknown error: [E1007] Copy cancelled by user"},
        {Error(ErrorKind::Cancelled, "[E1007] Copy cancelled by user"),
         "[E1704] Unknown error: [E1007] Copy cancelled by user"},
        {Error("[E1005] Source path not found: /card"), "[E1704] Unknown error: [E1005] Source path not found: /card"},
        {Error("[E1704] Unknown error: x"), "[E1704] Unknown error: [E1704] Unknown error: x"},
        // The coded text as the cause of an uncoded context: still the context.
        {Error("Offload failed", Error("[E1002] Failed to write destination file: /d")),
         "[E1704] Unknown error: Offload failed"},
    };
    // Each expected text is the Unknown prefix followed by the input's own top message, so a text
    // that already starts with [E1704] ends up with the prefix twice. The input's ErrorKind does
    // not help either: an uncoded Cancelled error gives Unknown, not CopyCancelled.
    for (const FromCase& c : cases) {
        SCOPED_TRACE(c.input.top_message());
        // Holds even for texts that match a coded message to the letter, such as E1007's: coded()
        // goes by what the error carries.
        EXPECT_EQ(c.input.coded(), nullptr);
        const KorvelError e = KorvelError::from(c.input);
        EXPECT_EQ(e.kind(), Kind::Unknown);
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(KorvelError, TheCodeTravelsInTheError) {
    // Data holding the literal that follows them come back as they were made.
    const KorvelError space = KorvelError::insufficient_space("/Volumes/x: need 1, have 2", 10, 20);
    // The path imitates the message's own wording. Taken from the text, the sizes could come out
    // as 1 and 2; carried as data, they stay 10 and 20.
    const Error general = space.to_error();
    ASSERT_NE(general.coded(), nullptr);
    EXPECT_EQ(general.coded()->code, "E1003");
    const KorvelError back = KorvelError::from(general);
    EXPECT_EQ(back.texts().at(0), "/Volumes/x: need 1, have 2");
    EXPECT_EQ(back.needed(), 10u);
    EXPECT_EQ(back.available(), 20u);

    // Contexts put over a coded error keep its code (and its kind) beneath
    // their own texts.
    const Error wrapped =
        Error("Offload failed",
              Error("Copy phase", KorvelError::dest_write_failed("/d/A.mov", Error("EIO")).to_error()));
    EXPECT_EQ(wrapped.top_message(), "Offload failed");
    // Neither context names a kind, nor does EIO: Io comes from the write failure two levels down.
    EXPECT_TRUE(wrapped.is(ErrorKind::Io));
    // Two plain contexts lie over the coded error, so from() has to look down the causes to find
    // it. Their texts are not part of the result, whose message is E1002's own.
    const KorvelError inner = KorvelError::from(wrapped);
    EXPECT_EQ(inner.kind(), Kind::DestWriteFailed);
    EXPECT_EQ(inner.message(), "[E1002] Failed to write destination file: /d/A.mov");
    // The source is what lay under the coded error, not the contexts above it.
    ASSERT_NE(inner.source(), nullptr);
    EXPECT_EQ(inner.source()->top_message(), "EIO");

    // An uncoded message over a coded cause made by hand is still uncoded:
    // only to_error() codes an error.
    EXPECT_EQ(Error("x", Error("[E1007] Copy cancelled by user")).coded(), nullptr);
}

// to_error() also gives each error a general ErrorKind, so code that knows nothing of the codes
// can still tell, say, a cancelled copy from a missing path.
TEST(KorvelError, GeneralFormTellsTheKind) {
    struct KindCase {
        KorvelError error;
        ErrorKind kind;
    };
    // A mapping of the variant's own wins over its source: E1403 stays Io though its source says
    // NotFound. E1202 has no mapping, so the Damaged of its source shows through, and E1204, with
    // neither mapping nor source, ends as Other.
    const std::vector<KindCase> cases = {
        {KorvelError::copy_cancelled(), ErrorKind::Cancelled},
        {KorvelError::source_not_found("/card"), ErrorKind::NotFound},
        {KorvelError::db_record_not_found("Job 7"), ErrorKind::NotFound},
        {KorvelError::dest_not_writable("/dst"), ErrorKind::Refused},
        {KorvelError::insufficient_space("/dst", 2, 1), ErrorKind::Refused},
        {KorvelError::dest_write_failed("/dst/a", Error("EIO")), ErrorKind::Io},
        {KorvelError::path_not_accessible("/card", Error(ErrorKind::NotFound, "gone")), ErrorKind::Io},
        {KorvelError::hash_mismatch("/a", "1", "2"), ErrorKind::Damaged},
        // Variants without a kind of their own take their source's.
        {KorvelError::db_query_failed("SELECT", Error(ErrorKind::Damaged, "malformed")), ErrorKind::Damaged},
        {KorvelError::db_lock_timeout(), ErrorKind::Other},
        {KorvelError::unknown("x"), ErrorKind::Other},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(c.error.to_error().kind(), c.kind);
    }
}

TEST(ErrorInfo, SerializesFiveKeysInOrder) {
    // With no context given, the key is still written, as null, so a reader finds the same five
    // keys either way.
    const ErrorInfo info = ErrorInfo::from_korvel_error(KorvelError::copy_cancelled());
    EXPECT_EQ(
        json::dump(info.to_json()),
        R"({"code":"E1007","category":"COPY","severity":"warning","message":"[E1007] Copy cancelled by user","context":null})");

    // zeta goes in before alpha and has to come out first: OJson keeps insertion order, and sorted
    // keys would fail the comparison.
    json::OJson ctx = json::OJson::object();
    ctx["zeta"] = 1;
    ctx["alpha"] = "two";
    // The context is nested as a JSON value, not flattened to text: 1 stays a number without
    // quotes, while "two" keeps them.
    const ErrorInfo with = ErrorInfo::from_korvel_error(KorvelError::source_not_found("/card"), ctx);
    EXPECT_EQ(
        json::dump(with.to_json()),
        R"({"code":"E1005","category":"COPY","severity":"error","message":"[E1005] Source path not found: /card","context":{"zeta":1,"alpha":"two"}})");
}

}  // namespace
}  // namespace korvel
