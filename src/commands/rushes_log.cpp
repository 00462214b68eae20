// The rushes-log commands: the log of a shoot date as JSON, its exports to a
// chosen file, and its tab-separated text for the clipboard. Every one runs
// off the window's main thread; each holds the database lock while it reads
// the log and lets go of it before anything is rendered or written, so a
// target that blocks holds up only its own call.
#include <algorithm>
#include <filesystem>

#include "commands/dispatcher.hpp"
#include "files/export_target.hpp"
#include "rushes_log/excel.hpp"
#include "rushes_log/labels.hpp"
#include "rushes_log/pdf/pdf_export.hpp"
#include "rushes_log/rushes_log.hpp"
#include "rushes_log/text_export.hpp"

namespace korvel::commands {

namespace {

namespace rl = rushes_log;

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

rl::ReportLocale locale_of(const std::optional<std::string>& locale) {
    return rl::ReportLocale::from_flag(
        rl::wants_chinese(locale ? std::optional<std::string_view>(*locale) : std::nullopt));
}

// The log of a day, read under the database lock alone.
Result<rl::RushesLogReport> read_log(AppState& state, const std::string& date) {
    auto guard = KTRY(state.db->lock());
    return rl::get_rushes_log(*guard, date);
}

Answer get_rushes_log(AppState& state, const std::string& date) {
    auto guard = KTRY(state.db->lock());
    auto report = rl::get_rushes_log(*guard, date);
    if (!report) return CommandResult::err(report.error().top_message()).to_json();
    return CommandResult::ok(report->to_json()).to_json();
}

Answer export_rushes_log(AppState& state, const std::string& date, const std::string& format,
                         const std::string& output_path, const std::optional<std::string>& locale) {
    // Only a new file or a regular file the user may write, named in full.
    if (Status usable = export_target::check(std::string_view(output_path)); !usable)
        return CommandResult::err(usable.error().top_message()).to_json();
    const rl::RushesLogReport report = KTRY(read_log(state, date));
    const rl::ReportLocale labels = locale_of(locale);
    const std::filesystem::path target(output_path);

    const std::string kind = lower_ascii(format);
    Result<std::string> written;
    if (kind == "pdf") {
        written = rl::pdf::export_pdf_localized(report, target, labels);
    } else if (kind == "xlsx") {
        written = rl::excel::export_xlsx_localized(report, target, labels);
    } else {
        written = rl::export_to_file_localized(report, kind == "tsv" ? rl::Delimited::Tsv : rl::Delimited::Csv, target,
                                               labels);
    }
    // The writer's reason (libharu's, the file system's) follows the text
    // of what failed.
    if (!written) {
        const Error& why = written.error();
        std::string text = why.top_message();
        if (why.cause() && !why.cause()->top_message().empty()) text += ": " + why.cause()->top_message();
        return CommandResult::err(std::move(text)).to_json();
    }
    return CommandResult::ok(*written).to_json();
}

Answer copy_rushes_log_clipboard(AppState& state, const std::string& date, const std::optional<std::string>& locale) {
    const rl::RushesLogReport report = KTRY(read_log(state, date));
    return CommandResult::ok(rl::export_to_string_localized(report, rl::Delimited::Tsv, locale_of(locale))).to_json();
}

}  // namespace

void register_rushes_log_commands(Table& table) {
    table.add<Needs::State>("get_rushes_log", Mode::Async, keys<std::string>("date"), get_rushes_log);
    table.add<Needs::State>("export_rushes_log", Mode::Async,
                            keys<std::string, std::string, std::string, std::optional<std::string>>("date", "format",
                                                                                                    "outputPath",
                                                                                                    "locale"),
                            export_rushes_log);
    table.add<Needs::State>("copy_rushes_log_clipboard", Mode::Async,
                            keys<std::string, std::optional<std::string>>("date", "locale"), copy_rushes_log_clipboard);
}

}  // namespace korvel::commands
