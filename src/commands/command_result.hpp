// CommandResult: the answer of nearly every command, {success, data, error,
// errorInfo} in this order, all four always written (null when empty).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/coded_error.hpp"
#include "store/db.hpp"
#include "util/json.hpp"

namespace korvel::commands {

struct CommandResult {
    bool success = false;
    json::OJson data;  // null when absent (also a success whose payload is null)
    std::optional<std::string> error;
    std::optional<ErrorInfo> error_info;

    // The success form.
    static CommandResult ok(json::OJson payload);
    // The plain failure form: `error` alone.
    static CommandResult err(std::string message);
    // The plain failure form of an error: its own message (the causes
    // beneath it stay out of the answer, its code too).
    static CommandResult err(const Error& error);
    // The coded failure form: `error` is the coded text, `errorInfo` the
    // same error's record (without context).
    static CommandResult coded(const KorvelError& error);

    // Writes one error-log row for `error` through `conn` (the caller holds
    // the database lock) and answers the coded failure. A failed write is
    // dropped: the answer is the same.
    static CommandResult err_and_log(db::Connection& conn, const KorvelError& error, std::string_view module,
                                     const std::optional<std::string>& job_id);

    json::OJson to_json() const;
};

}  // namespace korvel::commands
