// The rushes-log commands: the log of a shoot date as JSON, its exports to a
// chosen file, and its tab-separated text for the clipboard. Every one runs
// off the window's main thread; each holds the database lock while it reads
// the log and lets go of it before anything is rendered or written, so a
// target that blocks holds up only its own call.
#include <filesystem>

#include "commands/dispatcher.hpp"
#include "commands/report_args.hpp"
#include "files/export_target.hpp"
#include "rushes_log/excel.hpp"
#include "rushes_log/labels.hpp"
#include "rushes_log/pdf/pdf_export.hpp"
#include "rushes_log/rushes_log.hpp"
#include "rushes_log/text_export.hpp"
#include "util/runtime.hpp"

namespace korvel::commands {

namespace {

namespace rl = rushes_log;

// English labels unless the locale asks for Chinese.
rl::ReportLocale locale_of(const std::optional<LabelLocale>& locale) {
    return rl::ReportLocale::from_flag(locale && locale->chinese);
}

// The log of a day, read under the database lock alone.
Result<rl::RushesLogReport> read_log(AppState& state, const std::string& date) {
    auto guard = KTRY(state.db->lock());
    return rl::get_rushes_log(*guard, date);
}

Answer get_rushes_log(AppState& state, const std::string& date) {
    // A day of many files makes a large log: its memory goes back at once.
    const runtime::FreeMemoryReleased released;
    auto report = read_log(state, date);
    if (!report) return CommandResult::err(report.error()).to_json();
    return CommandResult::ok(report->to_json()).to_json();
}

Answer export_rushes_log(AppState& state, const std::string& date, RushesFormat format, const std::string& output_path,
                         const std::optional<LabelLocale>& locale) {
    // Only a new file or a regular file the user may write, named in full.
    if (Status usable = export_target::check(std::string_view(output_path)); !usable)
        return CommandResult::err(usable.error()).to_json();
    const runtime::FreeMemoryReleased released;
    const rl::RushesLogReport report = KTRY(read_log(state, date));
    const rl::ReportLocale labels = locale_of(locale);
    const std::filesystem::path target(output_path);

    using Kind = RushesFormat::Kind;
    Result<std::string> written;
    if (format.kind == Kind::Pdf) {
        written = rl::pdf::export_pdf_localized(report, target, labels);
    } else if (format.kind == Kind::Xlsx) {
        written = rl::excel::export_xlsx_localized(report, target, labels);
    } else {
        written =
            rl::export_to_file_localized(report, format.kind == Kind::Tsv ? rl::Delimited::Tsv : rl::Delimited::Csv,
                                         target, labels);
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

Answer copy_rushes_log_clipboard(AppState& state, const std::string& date, const std::optional<LabelLocale>& locale) {
    const runtime::FreeMemoryReleased released;
    const rl::RushesLogReport report = KTRY(read_log(state, date));
    return CommandResult::ok(rl::export_to_string_localized(report, rl::Delimited::Tsv, locale_of(locale))).to_json();
}

}  // namespace

void register_rushes_log_commands(Table& table) {
    table.add<Needs::State>("get_rushes_log", Mode::Async, keys<ReportDate>("date"),
                            [](AppState& s, ReportDate date) { return get_rushes_log(s, date.value); });
    table.add<Needs::State>("export_rushes_log", Mode::Async,
                            keys<ReportDate, RushesFormat, std::string, std::optional<LabelLocale>>("date", "format",
                                                                                                    "outputPath",
                                                                                                    "locale"),
                            [](AppState& s, ReportDate date, RushesFormat format, std::string output,
                               std::optional<LabelLocale> locale) {
                                return export_rushes_log(s, date.value, format, output, locale);
                            });
    table.add<Needs::State>("copy_rushes_log_clipboard", Mode::Async,
                            keys<ReportDate, std::optional<LabelLocale>>("date", "locale"),
                            [](AppState& s, ReportDate date, std::optional<LabelLocale> locale) {
                                return copy_rushes_log_clipboard(s, date.value, locale);
                            });
}

}  // namespace korvel::commands
