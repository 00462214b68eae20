/*
 * Builds the answer value that command bodies hand back and turns it into JSON; the failure forms
 * leave `success` at its default of false, and fields a form does not set stay empty until to_json
 * writes them as null.
 */
#include "commands/command_result.hpp"

#include "store/error_log.hpp"

namespace korvel::commands {

CommandResult CommandResult::ok(json::OJson payload) {
    CommandResult r;
    r.success = true;
    r.data = std::move(payload);
    return r;
}

CommandResult CommandResult::err(std::string message) {
    CommandResult r;
    r.error = std::move(message);
    return r;
}

CommandResult CommandResult::err(const Error& error) { return err(error.top_message()); }

CommandResult CommandResult::coded(const KorvelError& error) {
    CommandResult r;
    r.error = error.message();
    r.error_info = ErrorInfo::from_korvel_error(error);
    return r;
}

CommandResult CommandResult::err_and_log(db::Connection& conn, const KorvelError& error, std::string_view module,
                                         const std::optional<std::string>& job_id) {
    // The answer does not depend on whether the row could be written.
    (void)error_log::log_error(conn, error, module, job_id, std::nullopt);
    // Built from `error` alone, so the caller gets the same answer as from coded().
    return coded(error);
}

json::OJson CommandResult::to_json() const {
    json::OJson out = json::OJson::object();
    // The order of these assignments is the order of the keys in the answer.
    out["success"] = success;
    out["data"] = data;
    out["error"] = error ? json::OJson(*error) : json::OJson(nullptr);
    out["errorInfo"] = error_info ? error_info->to_json() : json::OJson(nullptr);
    return out;
}

}  // namespace korvel::commands
