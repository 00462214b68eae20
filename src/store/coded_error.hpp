// Coded errors: every failure shown to the user with a code, or written to the
// error log, is a KorvelError. The code ("E1001" .. "E1704") fixes the category
// (by its block), the severity and the message template; the message always
// begins with the code in square brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel {

class KorvelError {
public:
    enum class Kind {
        SourceReadFailed,      // E1001
        DestWriteFailed,       // E1002
        InsufficientSpace,     // E1003
        AtomicRenameFailed,    // E1004
        SourceNotFound,        // E1005
        DestNotWritable,       // E1006
        CopyCancelled,         // E1007
        HashMismatch,          // E1101
        HashFailed,            // E1102
        UnsupportedAlgorithm,  // E1103
        DbConnectionFailed,    // E1201
        DbQueryFailed,         // E1202
        DbMigrationFailed,     // E1203
        DbLockTimeout,         // E1204
        DbRecordNotFound,      // E1205
        ConfigParseFailed,     // E1301
        ConfigSaveFailed,      // E1302
        InvalidConfigValue,    // E1303
        DeviceNotFound,        // E1401
        PermissionDenied,      // E1402
        PathNotAccessible,     // E1403
        DiskEjected,           // E1404
        TempCleanupFailed,     // E1405
        SourceEjected,         // E1406
        MhlChainError,         // E1501
        MhlWriteFailed,        // E1502
        MhlVerifyFailed,       // E1503
        SmtpConnectionFailed,  // E1601
        SmtpAuthFailed,        // E1602
        EmailSendFailed,       // E1603
        CloudUploadFailed,     // E1604
        OutOfMemory,           // E1701
        ThreadPanic,           // E1702
        LockPoisoned,          // E1703
        Unknown,               // E1704
    };
    static constexpr std::size_t kKindCount = 35;

    // One constructor per variant. A `source` is the failure beneath: it is
    // kept as the cause and never becomes part of the message.
    static KorvelError source_read_failed(std::string path, Error source);
    static KorvelError dest_write_failed(std::string path, Error source);
    static KorvelError insufficient_space(std::string path, std::uint64_t needed, std::uint64_t available);
    static KorvelError atomic_rename_failed(std::string path, Error source);
    static KorvelError source_not_found(std::string path);
    static KorvelError dest_not_writable(std::string path);
    static KorvelError copy_cancelled();
    static KorvelError hash_mismatch(std::string path, std::string expected, std::string actual);
    static KorvelError hash_failed(std::string path, Error source);
    static KorvelError unsupported_algorithm(std::string algorithm);
    static KorvelError db_connection_failed(Error source);
    static KorvelError db_query_failed(std::string query, Error source);
    static KorvelError db_migration_failed(Error source);
    static KorvelError db_lock_timeout();
    static KorvelError db_record_not_found(std::string what);
    static KorvelError config_parse_failed(std::string what, Error source);
    static KorvelError config_save_failed(Error source);
    static KorvelError invalid_config_value(std::string key, std::string value);
    static KorvelError device_not_found(std::string device);
    static KorvelError permission_denied(std::string path);
    static KorvelError path_not_accessible(std::string path, Error source);
    static KorvelError disk_ejected(std::string device);
    static KorvelError temp_cleanup_failed(std::string path);
    // The source (card or drive) left while the job still read from it.
    static KorvelError source_ejected(std::string source);
    static KorvelError mhl_chain_error(std::string where);
    static KorvelError mhl_write_failed(std::string path, Error source);
    static KorvelError mhl_verify_failed(std::string what);
    static KorvelError smtp_connection_failed(std::string server, Error source);
    static KorvelError smtp_auth_failed(std::string user);
    static KorvelError email_send_failed(Error source);
    static KorvelError cloud_upload_failed(std::string path, Error source);
    static KorvelError out_of_memory();
    static KorvelError thread_panic(std::string what);
    static KorvelError lock_poisoned(std::string what);
    static KorvelError unknown(std::string what);

    // Any failure as a coded error. An Error made by to_error(), or a context
    // over one, gives that coded error back unchanged (from the ErrorCode it
    // carries); every other error
    // becomes Unknown with the error's own top-level message (the causes'
    // messages are not appended), whatever that message reads like.
    static KorvelError from(const Error& error);

    Kind kind() const { return kind_; }
    std::string_view code() const;      // "E1003"
    std::string_view category() const;  // "COPY", "HASH", "DB", "CONFIG", "IO", "MHL", "NETWORK", "SYSTEM"
    std::string_view severity() const;  // "critical", "error" or "warning"
    // The template filled with the variant's data; byte counts in plain decimal.
    std::string message() const;

    // The variant's text data in template order (empty for data-less variants).
    const std::vector<std::string>& texts() const { return texts_; }
    // InsufficientSpace only: the byte counts (0 for every other variant).
    std::uint64_t needed() const { return needed_; }
    std::uint64_t available() const { return available_; }
    // The failure beneath, when the variant carries one.
    const Error* source() const { return source_ ? &*source_ : nullptr; }

    // The general error form: the message as its text, the source as its
    // cause, the variant's general kind (a cancellation is Cancelled, a
    // missing source or record NotFound, a refused destination Refused, a
    // failed read or write Io) and this coded error's code and data, carried (ErrorCode).
    Error to_error() const;

private:
    KorvelError(Kind kind, std::vector<std::string> texts, std::optional<Error> source = std::nullopt)
        : kind_(kind), texts_(std::move(texts)), source_(std::move(source)) {}

    Kind kind_;
    std::vector<std::string> texts_;
    std::uint64_t needed_ = 0;
    std::uint64_t available_ = 0;
    std::optional<Error> source_;
};

// The serializable form of a KorvelError, as the interface receives it and the
// error log stores it.
struct ErrorInfo {
    std::string code;
    std::string category;
    std::string severity;
    std::string message;
    std::optional<json::OJson> context;

    static ErrorInfo from_korvel_error(const KorvelError& error, std::optional<json::OJson> context = std::nullopt);

    // {"code", "category", "severity", "message", "context"} in this order;
    // "context" is null when absent.
    json::OJson to_json() const;
};

}  // namespace korvel
