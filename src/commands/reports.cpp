// The report commands: get_report_dates, get_day_report, get_job_report,
// export_day_report and export_job_report.
//
// Every one runs off the window's main thread. Each holds the database lock
// while it reads the report and lets go of it before the rendering and the
// writing of an export file, so a target that blocks (a FIFO, a hung share)
// holds up only its own call. Failures keep two roads apart: a report that
// cannot be built, or a file that cannot be written at a path the user chose,
// rejects an export; a report that cannot be stored in "reports" answers a
// failed CommandResult. None writes an error-log row.
#include <filesystem>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/report_args.hpp"
#include "files/export_target.hpp"
#include "report/render.hpp"
#include "report/report.hpp"
#include "util/text.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;

namespace {

// "txt" gives the text rendering; "html", and no format, the HTML page.
bool wants_text(const std::optional<ReportFormat>& format) { return format && format->text; }

template <class Built>
CommandResult answer_built(const Result<Built>& built) {
    if (!built) return CommandResult::err(built.error());
    return CommandResult::ok(built->to_json());
}

Answer get_report_dates(AppState& state) {
    auto guard = KTRY(state.db->lock());
    auto dates = report::get_report_dates(*guard);
    if (!dates) return CommandResult::err(dates.error()).to_json();
    return CommandResult::ok(json::OJson(*dates)).to_json();
}

Answer get_day_report(AppState& state, const std::string& date) {
    auto guard = KTRY(state.db->lock());
    return answer_built(report::get_day_report(*guard, date)).to_json();
}

Answer get_job_report(AppState& state, const std::string& job_id) {
    auto guard = KTRY(state.db->lock());
    return answer_built(report::get_job_report(*guard, job_id)).to_json();
}

// Writes a rendered report at the chosen path, or stores it in "reports"
// under the name `file_name` makes from the extension.
template <class FileName>
Answer export_rendered(AppState& state, const std::string& content, bool text_format,
                       const std::optional<std::string>& output_path, FileName file_name) {
    if (output_path) {
        // Exactly the path given: no extension added or compared; only a new
        // file or a regular file the user may write.
        KTRY(export_target::check(std::string_view(*output_path)));
        KTRY(report::write_report_file(fs::path(*output_path), content));
        return CommandResult::ok(*output_path).to_json();
    }
    auto name = file_name(text_format ? "txt" : "html");
    if (!name) return CommandResult::err(name.error()).to_json();
    auto saved = report::save_report(state.app_data_dir, *name, content);
    if (!saved) return CommandResult::err(saved.error()).to_json();
    return CommandResult::ok(text::path_text(*saved)).to_json();
}

Answer export_day_report(AppState& state, const std::string& date, const std::optional<ReportFormat>& format,
                         const std::optional<std::string>& output_path) {
    report::DayReport day;
    {
        auto guard = KTRY(state.db->lock());
        day = KTRY(report::get_day_report(*guard, date));
    }
    const bool text_format = wants_text(format);
    const std::string content = text_format ? report::render_day_report_txt(day) : report::render_day_report_html(day);
    return export_rendered(state, content, text_format, output_path,
                           [&](const char* ext) { return report::day_report_file_name(date, ext); });
}

Answer export_job_report(AppState& state, const std::string& job_id, const std::optional<ReportFormat>& format,
                         const std::optional<std::string>& output_path) {
    report::JobReport job;
    {
        auto guard = KTRY(state.db->lock());
        job = KTRY(report::get_job_report(*guard, job_id));
    }
    const bool text_format = wants_text(format);
    const std::string content = text_format ? report::render_job_report_txt(job) : report::render_job_report_html(job);
    return export_rendered(state, content, text_format, output_path,
                           [&](const char* ext) { return report::job_report_file_name(job_id, ext); });
}

}  // namespace

void register_report_commands(Table& table) {
    table.add<Needs::State>("get_report_dates", Mode::Async, keys<>(), [](AppState& s) { return get_report_dates(s); });
    table.add<Needs::State>("get_day_report", Mode::Async, keys<ReportDate>("date"),
                            [](AppState& s, ReportDate date) { return get_day_report(s, date.value); });
    table.add<Needs::State>("get_job_report", Mode::Async, keys<std::string>("jobId"),
                            [](AppState& s, std::string job_id) { return get_job_report(s, job_id); });
    table.add<Needs::State>("export_day_report", Mode::Async,
                            keys<ReportDate, std::optional<ReportFormat>, std::optional<std::string>>("date", "format",
                                                                                                      "outputPath"),
                            [](AppState& s, ReportDate date, std::optional<ReportFormat> format,
                               std::optional<std::string> output) {
                                return export_day_report(s, date.value, format, output);
                            });
    table.add<Needs::State>(
        "export_job_report", Mode::Async,
        keys<std::string, std::optional<ReportFormat>, std::optional<std::string>>("jobId", "format", "outputPath"),
        [](AppState& s, std::string job_id, std::optional<ReportFormat> format, std::optional<std::string> output) {
            return export_job_report(s, job_id, format, output);
        });
}

}  // namespace korvel::commands
