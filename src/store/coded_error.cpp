/*
 * Gives each coded error its fixed code, severity and message template, and moves such errors into
 * and out of the general Error type. A table indexed by Kind drives it: code, category, severity
 * and message are looked up there, while an error itself carries only its kind, texts, byte counts
 * and optional source. to_error attaches that data to a general Error, and from finds the table
 * row again by its code and rebuilds the coded error. ErrorInfo is the flattened form that is
 * written as JSON.
 */
#include "store/coded_error.hpp"

#include <array>
#include <memory>

namespace korvel {

namespace {

using Kind = KorvelError::Kind;

// Everything fixed about one variant. `holes` counts the "{}" of the template;
// `bytes` marks the one variant whose second and third data are byte counts.
struct Variant {
    // Must equal the row's position in the table, because lookup goes by index.
    Kind kind;
    // The third character selects the category, and from() matches on the whole text, so codes
    // must be unique.
    const char* code;
    const char* severity;
    const char* templ;
    // message() chooses how many arguments to pass by this number. It must be changed together
    // with the template: too few arguments make fmt throw at run time.
    int holes;
    bool bytes;
};

// A new Kind needs a row at its own position. The array's size comes from kKindCount, so a row too
// many does not compile.
constexpr std::array<Variant, KorvelError::kKindCount> kVariants{{
    {Kind::SourceReadFailed, "E1001", "error", "[E1001] Failed to read source file: {}", 1, false},
    {Kind::DestWriteFailed, "E1002", "error", "[E1002] Failed to write destination file: {}", 1, false},
    {Kind::InsufficientSpace, "E1003", "critical", "[E1003] Insufficient disk space on {}: need {}, have {}", 3, true},
    {Kind::AtomicRenameFailed, "E1004", "error", "[E1004] Atomic rename failed for: {}", 1, false},
    {Kind::SourceNotFound, "E1005", "error", "[E1005] Source path not found: {}", 1, false},
    {Kind::DestNotWritable, "E1006", "error", "[E1006] Destination path not writable: {}", 1, false},
    {Kind::CopyCancelled, "E1007", "warning", "[E1007] Copy cancelled by user", 0, false},
    {Kind::HashMismatch, "E1101", "critical", "[E1101] Hash mismatch for {}: expected {}, got {}", 3, false},
    {Kind::HashFailed, "E1102", "error", "[E1102] Hash computation failed for {}", 1, false},
    {Kind::UnsupportedAlgorithm, "E1103", "error", "[E1103] Unsupported hash algorithm: {}", 1, false},
    {Kind::DbConnectionFailed, "E1201", "critical", "[E1201] Database connection failed", 0, false},
    {Kind::DbQueryFailed, "E1202", "error", "[E1202] Database query failed: {}", 1, false},
    {Kind::DbMigrationFailed, "E1203", "error", "[E1203] Database migration failed", 0, false},
    {Kind::DbLockTimeout, "E1204", "error", "[E1204] Database lock timeout", 0, false},
    {Kind::DbRecordNotFound, "E1205", "error", "[E1205] Database record not found: {}", 1, false},
    {Kind::ConfigParseFailed, "E1301", "error", "[E1301] Failed to parse config: {}", 1, false},
    {Kind::ConfigSaveFailed, "E1302", "error", "[E1302] Failed to save config", 0, false},
    {Kind::InvalidConfigValue, "E1303", "warning", "[E1303] Invalid config value: {} = {}", 2, false},
    {Kind::DeviceNotFound, "E1401", "error", "[E1401] Device not found: {}", 1, false},
    {Kind::PermissionDenied, "E1402", "error", "[E1402] Permission denied: {}", 1, false},
    {Kind::PathNotAccessible, "E1403", "error", "[E1403] Path not accessible: {}", 1, false},
    {Kind::DiskEjected, "E1404", "critical", "[E1404] Disk ejected during operation: {}", 1, false},
    {Kind::TempCleanupFailed, "E1405", "warning", "[E1405] Temporary file cleanup failed: {}", 1, false},
    {Kind::SourceEjected, "E1406", "critical", "[E1406] Source ejected during operation: {}", 1, false},
    {Kind::MhlChainError, "E1501", "error", "[E1501] MHL chain integrity error at {}", 1, false},
    {Kind::MhlWriteFailed, "E1502", "error", "[E1502] Failed to write MHL manifest: {}", 1, false},
    {Kind::MhlVerifyFailed, "E1503", "error", "[E1503] MHL verification failed: {}", 1, false},
    {Kind::SmtpConnectionFailed, "E1601", "error", "[E1601] SMTP connection failed: {}", 1, false},
    {Kind::SmtpAuthFailed, "E1602", "error", "[E1602] SMTP authentication failed for {}", 1, false},
    {Kind::EmailSendFailed, "E1603", "error", "[E1603] Email send failed", 0, false},
    {Kind::CloudUploadFailed, "E1604", "warning", "[E1604] Cloud upload failed: {}", 1, false},
    {Kind::OutOfMemory, "E1701", "critical", "[E1701] Out of memory", 0, false},
    {Kind::ThreadPanic, "E1702", "critical", "[E1702] Internal thread panic: {}", 1, false},
    {Kind::LockPoisoned, "E1703", "error", "[E1703] Lock poisoned: {}", 1, false},
    {Kind::Unknown, "E1704", "error", "[E1704] Unknown error: {}", 1, false},
}};

constexpr bool table_in_kind_order() {
    // A row left out leaves a zero-filled entry at the end, whose kind 0 does not match its index,
    // so that mistake is caught here as well.
    for (std::size_t i = 0; i < kVariants.size(); ++i)
        if (static_cast<std::size_t>(kVariants[i].kind) != i) return false;
    return true;
}
static_assert(table_in_kind_order(), "variant table must follow the Kind order");

// The kind is used as an index without a range check, so it must be a real enumerator.
const Variant& variant_of(Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// The category follows the code's block ("E10xx" .. "E17xx").
std::string_view category_of_code(std::string_view code) {
    // The position in this list is the block digit: 0 is COPY and 7 is SYSTEM. A code in a block
    // "E18xx" would need a ninth entry.
    static constexpr std::array<const char*, 8> kBlocks{"COPY", "HASH", "DB",      "CONFIG",
                                                        "IO",   "MHL",  "NETWORK", "SYSTEM"};
    // For "E1203" the character at index 2 is '2', which gives block 2 and so "DB".
    const int block = code[2] - '0';  // "E1", then the block digit
    return kBlocks[static_cast<std::size_t>(block)];
}

// The general kind of a variant: what code that does not read codes decides
// by. A variant without a kind of its own takes its source's.
ErrorKind general_kind(Kind kind, const std::optional<Error>& source) {
    // Kinds listed here keep their own mapping even when a source is present: a failed source read
    // caused by a NotFound error is still Io.
    switch (kind) {
        case Kind::CopyCancelled: return ErrorKind::Cancelled;
        case Kind::SourceNotFound:
        case Kind::DbRecordNotFound:
        case Kind::DeviceNotFound: return ErrorKind::NotFound;
        case Kind::InsufficientSpace:
        case Kind::DestNotWritable:
        case Kind::UnsupportedAlgorithm:
        case Kind::InvalidConfigValue:
        case Kind::PermissionDenied: return ErrorKind::Refused;
        case Kind::SourceReadFailed:
        case Kind::DestWriteFailed:
        case Kind::AtomicRenameFailed:
        case Kind::PathNotAccessible:
        case Kind::DiskEjected:
        case Kind::SourceEjected:
        case Kind::TempCleanupFailed:
        case Kind::MhlWriteFailed: return ErrorKind::Io;
        case Kind::HashMismatch:
        case Kind::MhlChainError:
        case Kind::ConfigParseFailed: return ErrorKind::Damaged;
        // Reached by kinds such as DbQueryFailed or HashFailed. A cancelled source thus makes the
        // whole error Cancelled, and without a source it is Other. A new Kind lands here without a
        // compiler warning, so decide whether it needs a case above.
        default: return source ? source->kind() : ErrorKind::Other;
    }
}

}  // namespace

// Construction of every variant ------------------------------------------------

#define KORVEL_TEXT_SOURCE(fn, K)                                       \
    KorvelError KorvelError::fn(std::string t, Error source) {          \
        return KorvelError(Kind::K, {std::move(t)}, std::move(source)); \
    }
// The single text fills the template's one hole, so this form suits only rows with holes set to 1.
#define KORVEL_TEXT(fn, K) \
    KorvelError KorvelError::fn(std::string t) { return KorvelError(Kind::K, {std::move(t)}); }
// Used for templates without holes: the cause is kept as the source and does not show in
// message().
#define KORVEL_SOURCE(fn, K) \
    KorvelError KorvelError::fn(Error source) { return KorvelError(Kind::K, {}, std::move(source)); }
// For rows with no holes and no cause to carry; the list of texts stays empty.
#define KORVEL_NONE(fn, K) \
    KorvelError KorvelError::fn() { return KorvelError(Kind::K, {}); }

// Each line defines one factory. The macro chosen has to agree with both the declaration in the
// class and the row's hole count; the three variants that take several values are written out by
// hand below.
KORVEL_TEXT_SOURCE(source_read_failed, SourceReadFailed)
KORVEL_TEXT_SOURCE(dest_write_failed, DestWriteFailed)
KORVEL_TEXT_SOURCE(cloud_upload_failed, CloudUploadFailed)
KORVEL_TEXT_SOURCE(atomic_rename_failed, AtomicRenameFailed)
KORVEL_TEXT(source_not_found, SourceNotFound)
KORVEL_TEXT(dest_not_writable, DestNotWritable)
KORVEL_NONE(copy_cancelled, CopyCancelled)
KORVEL_TEXT_SOURCE(hash_failed, HashFailed)
KORVEL_TEXT(unsupported_algorithm, UnsupportedAlgorithm)
KORVEL_SOURCE(db_connection_failed, DbConnectionFailed)
KORVEL_TEXT_SOURCE(db_query_failed, DbQueryFailed)
KORVEL_SOURCE(db_migration_failed, DbMigrationFailed)
KORVEL_NONE(db_lock_timeout, DbLockTimeout)
KORVEL_TEXT(db_record_not_found, DbRecordNotFound)
KORVEL_TEXT_SOURCE(config_parse_failed, ConfigParseFailed)
KORVEL_SOURCE(config_save_failed, ConfigSaveFailed)
KORVEL_TEXT(device_not_found, DeviceNotFound)
KORVEL_TEXT(permission_denied, PermissionDenied)
KORVEL_TEXT_SOURCE(path_not_accessible, PathNotAccessible)
KORVEL_TEXT(disk_ejected, DiskEjected)
KORVEL_TEXT(temp_cleanup_failed, TempCleanupFailed)
KORVEL_TEXT(source_ejected, SourceEjected)
KORVEL_TEXT(mhl_chain_error, MhlChainError)
KORVEL_TEXT_SOURCE(mhl_write_failed, MhlWriteFailed)
KORVEL_TEXT(mhl_verify_failed, MhlVerifyFailed)
KORVEL_TEXT_SOURCE(smtp_connection_failed, SmtpConnectionFailed)
KORVEL_TEXT(smtp_auth_failed, SmtpAuthFailed)
KORVEL_SOURCE(email_send_failed, EmailSendFailed)
KORVEL_NONE(out_of_memory, OutOfMemory)
KORVEL_TEXT(thread_panic, ThreadPanic)
KORVEL_TEXT(lock_poisoned, LockPoisoned)
KORVEL_TEXT(unknown, Unknown)

#undef KORVEL_TEXT_SOURCE
#undef KORVEL_TEXT
#undef KORVEL_SOURCE
#undef KORVEL_NONE

KorvelError KorvelError::insufficient_space(std::string path, std::uint64_t needed, std::uint64_t available) {
    // Only the path is stored as a text. The two counts stay numbers and fill the second and third
    // holes in message(), which is what the row's bytes flag stands for.
    KorvelError e(Kind::InsufficientSpace, {std::move(path)});
    e.needed_ = needed;
    e.available_ = available;
    return e;
}

KorvelError KorvelError::hash_mismatch(std::string path, std::string expected, std::string actual) {
    // The order of the texts is the order of the template's holes: path, expected, actual.
    return KorvelError(Kind::HashMismatch, {std::move(path), std::move(expected), std::move(actual)});
}

KorvelError KorvelError::invalid_config_value(std::string key, std::string value) {
    // Key first, then value, to match "{} = {}" in the template.
    return KorvelError(Kind::InvalidConfigValue, {std::move(key), std::move(value)});
}

// Reading ---------------------------------------------------------------------

std::string_view KorvelError::code() const { return variant_of(kind_).code; }

std::string_view KorvelError::category() const { return category_of_code(code()); }

std::string_view KorvelError::severity() const { return variant_of(kind_).severity; }

// Fills the row's template from the stored data. The text of the source is not included; it
// travels separately.
std::string KorvelError::message() const {
    const Variant& v = variant_of(kind_);
    const auto text = [this](std::size_t i) -> const std::string& { return texts_[i]; };
    switch (v.holes) {
        case 0: return v.templ;
        // The template comes from the table at run time, so fmt::runtime is needed and fmt cannot
        // check the arguments while compiling.
        case 1: return fmt::format(fmt::runtime(v.templ), text(0));
        case 2: return fmt::format(fmt::runtime(v.templ), text(0), text(1));
        default:
            // This test must come before the three-text case: an InsufficientSpace error holds one
            // text, so text(1) and text(2) would read past the end of the list.
            if (v.bytes) return fmt::format(fmt::runtime(v.templ), text(0), needed_, available_);
            return fmt::format(fmt::runtime(v.templ), text(0), text(1), text(2));
    }
}

Error KorvelError::to_error() const {
    // The general kind is settled first because it may be taken from the source.
    const ErrorKind kind = general_kind(kind_, source_);
    // The source is copied in as the cause, which leaves this object unchanged and usable again.
    Error general = source_ ? Error(kind, message(), *source_) : Error(kind, message());
    // The coded data travels beside the general error, so that from() can restore the variant
    // without parsing the message.
    auto coded = std::make_shared<ErrorCode>();
    coded->code = std::string(code());
    coded->texts = texts_;
    coded->needed = needed_;
    coded->available = available_;
    // A second copy of the source goes into the coded data, because from() reads it from there and
    // not from the general error.
    if (source_) coded->source = std::make_shared<const Error>(*source_);
    return std::move(general).with_coded(std::move(coded));
}

KorvelError KorvelError::from(const Error& error) {
    if (const ErrorCode* coded = error.coded()) {
        // The search goes by code text, since the attached data holds the code and not the Kind.
        for (const Variant& v : kVariants) {
            if (coded->code != v.code) continue;
            // The texts are taken over as they are, so their number must still fit the row's holes
            // when message() runs. The shared source is copied, which gives the rebuilt error its
            // own.
            KorvelError back(v.kind, coded->texts, coded->source ? std::optional<Error>(*coded->source) : std::nullopt);
            back.needed_ = coded->needed;
            back.available_ = coded->available;
            return back;
        }
    }
    // Reached when no coded data is attached or its code matches no row. The result is E1704 with
    // the error's top message as its text; the original error is not kept as a source.
    return unknown(error.top_message());
}

// ErrorInfo -------------------------------------------------------------------

ErrorInfo ErrorInfo::from_korvel_error(const KorvelError& error, std::optional<json::OJson> context) {
    // The members are filled by position, and several are plain strings. Reordering them in
    // ErrorInfo would swap values here without a compile error.
    return ErrorInfo{std::string(error.code()), std::string(error.category()), std::string(error.severity()),
                     error.message(), std::move(context)};
}

json::OJson ErrorInfo::to_json() const {
    json::OJson out = json::OJson::object();
    out["code"] = code;
    out["category"] = category;
    out["severity"] = severity;
    out["message"] = message;
    // The key is written even without a context, as null, so readers find the same five keys each
    // time.
    out["context"] = context ? *context : json::OJson(nullptr);
    return out;
}

}  // namespace korvel
