#include "store/coded_error.hpp"

#include <array>
#include <charconv>

namespace korvel {

namespace {

using Kind = KorvelError::Kind;

// Everything fixed about one variant. `holes` counts the "{}" of the template;
// `bytes` marks the one variant whose second and third data are byte counts.
struct Variant {
    Kind kind;
    const char* code;
    const char* severity;
    const char* templ;
    int holes;
    bool bytes;
};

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
    for (std::size_t i = 0; i < kVariants.size(); ++i)
        if (static_cast<std::size_t>(kVariants[i].kind) != i) return false;
    return true;
}
static_assert(table_in_kind_order(), "variant table must follow the Kind order");

const Variant& variant_of(Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// The category follows the code's block ("E10xx" .. "E17xx").
std::string_view category_of_code(std::string_view code) {
    static constexpr std::array<const char*, 8> kBlocks{"COPY", "HASH",  "DB",      "CONFIG",
                                                       "IO",   "MHL",   "NETWORK", "SYSTEM"};
    const int block = code[2] - '0';  // "E1", then the block digit
    return kBlocks[static_cast<std::size_t>(block)];
}

// The literal segments between the holes of a template: holes + 1 of them.
std::vector<std::string_view> template_segments(std::string_view templ) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t hole = templ.find("{}", start);
        if (hole == std::string_view::npos) {
            segments.push_back(templ.substr(start));
            return segments;
        }
        segments.push_back(templ.substr(start, hole - start));
        start = hole + 2;
    }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Construction of every variant ------------------------------------------------

#define KORVEL_TEXT_SOURCE(fn, K) \
    KorvelError KorvelError::fn(std::string t, Error source) { return KorvelError(Kind::K, {std::move(t)}, std::move(source)); }
#define KORVEL_TEXT(fn, K) \
    KorvelError KorvelError::fn(std::string t) { return KorvelError(Kind::K, {std::move(t)}); }
#define KORVEL_SOURCE(fn, K) \
    KorvelError KorvelError::fn(Error source) { return KorvelError(Kind::K, {}, std::move(source)); }
#define KORVEL_NONE(fn, K) \
    KorvelError KorvelError::fn() { return KorvelError(Kind::K, {}); }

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
    KorvelError e(Kind::InsufficientSpace, {std::move(path)});
    e.needed_ = needed;
    e.available_ = available;
    return e;
}

KorvelError KorvelError::hash_mismatch(std::string path, std::string expected, std::string actual) {
    return KorvelError(Kind::HashMismatch, {std::move(path), std::move(expected), std::move(actual)});
}

KorvelError KorvelError::invalid_config_value(std::string key, std::string value) {
    return KorvelError(Kind::InvalidConfigValue, {std::move(key), std::move(value)});
}

// Reading ---------------------------------------------------------------------

std::string_view KorvelError::code() const { return variant_of(kind_).code; }

std::string_view KorvelError::category() const { return category_of_code(code()); }

std::string_view KorvelError::severity() const { return variant_of(kind_).severity; }

std::string KorvelError::message() const {
    const Variant& v = variant_of(kind_);
    const auto text = [this](std::size_t i) -> const std::string& { return texts_[i]; };
    switch (v.holes) {
        case 0:
            return v.templ;
        case 1:
            return fmt::format(fmt::runtime(v.templ), text(0));
        case 2:
            return fmt::format(fmt::runtime(v.templ), text(0), text(1));
        default:
            if (v.bytes) return fmt::format(fmt::runtime(v.templ), text(0), needed_, available_);
            return fmt::format(fmt::runtime(v.templ), text(0), text(1), text(2));
    }
}

Error KorvelError::to_error() const {
    if (source_) return Error(message(), *source_);
    return Error(message());
}

KorvelError KorvelError::from(const Error& error) {
    const std::string& msg = error.top_message();
    // A coded message: rebuild the variant it was made from. Inner holes are
    // matched against the last occurrence of the literal after them, so a
    // first datum (usually a path) may itself contain that literal; whatever
    // split is chosen, the rebuilt message is the same text.
    if (msg.size() >= 8 && msg[0] == '[' && msg[1] == 'E' && msg[6] == ']') {
        const std::string_view code = std::string_view(msg).substr(1, 5);
        for (const Variant& v : kVariants) {
            if (code != v.code) continue;
            const auto segments = template_segments(v.templ);
            const std::string_view head = segments.front();
            const std::string_view tail = segments.back();
            std::string_view rest = msg;
            bool matches = true;
            if (v.holes == 0) {
                matches = rest == head;
            } else if (rest.size() < head.size() + tail.size() || !rest.starts_with(head) ||
                       !rest.ends_with(tail)) {
                matches = false;
            } else {
                rest = rest.substr(head.size(), rest.size() - head.size() - tail.size());
            }
            std::vector<std::string> data(static_cast<std::size_t>(v.holes));
            for (int i = v.holes - 1; matches && i >= 1; --i) {
                const std::string_view lit = segments[static_cast<std::size_t>(i)];
                const std::size_t at = rest.rfind(lit);
                if (at == std::string_view::npos) {
                    matches = false;
                    break;
                }
                data[static_cast<std::size_t>(i)] = std::string(rest.substr(at + lit.size()));
                rest = rest.substr(0, at);
            }
            if (!matches) break;
            if (v.holes >= 1) data[0] = std::string(rest);

            std::optional<Error> source;
            if (error.cause()) source = *error.cause();
            if (v.bytes) {
                const auto needed = parse_decimal(data[1]);
                const auto available = parse_decimal(data[2]);
                if (!needed || !available) break;
                KorvelError e(v.kind, {std::move(data[0])}, std::move(source));
                e.needed_ = *needed;
                e.available_ = *available;
                return e;
            }
            return KorvelError(v.kind, std::move(data), std::move(source));
        }
    }
    return unknown(msg);
}

// ErrorInfo -------------------------------------------------------------------

ErrorInfo ErrorInfo::from_korvel_error(const KorvelError& error, std::optional<json::OJson> context) {
    return ErrorInfo{std::string(error.code()), std::string(error.category()), std::string(error.severity()),
                     error.message(), std::move(context)};
}

json::OJson ErrorInfo::to_json() const {
    json::OJson out = json::OJson::object();
    out["code"] = code;
    out["category"] = category;
    out["severity"] = severity;
    out["message"] = message;
    out["context"] = context ? *context : json::OJson(nullptr);
    return out;
}

}  // namespace korvel
