/*
 * Turns day and job reports into text and HTML pages and saves finished pages as files. A renderer
 * appends to one string from top to bottom: head, totals, table, optional sections, footer. Text
 * pages line up their columns by padding and cutting on whole UTF-8 characters, while HTML pages
 * escape stored text and take their styles from one table shared by both page kinds. The current
 * time is passed in, and short overloads fill it from the clock. Saving is a separate step that
 * joins a checked file name to the reports folder and writes the content there.
 */
#include "report/render.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <system_error>

#include "files/export_target.hpp"
#include "store/job_store.hpp"
#include "util/text.hpp"

namespace korvel::report {

namespace fs = std::filesystem;

namespace {

// ---- characters

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a UTF-8 character, so é, two bytes long, counts as 1. The result is
// a number of characters, not of screen columns.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!is_continuation(c)) ++n;
    return n;
}

// The first `count` characters.
std::string_view char_prefix(std::string_view s, std::size_t count) {
    std::size_t seen = 0;
    // The cut falls just before the first character past the limit, so the continuation bytes of
    // the last kept one stay with it. For "aéb" and a count of 2, the bytes at 0 and 1 are
    // counted, 2 is skipped and 3 ends the prefix: three bytes, "aé".
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(s[i])) continue;
        if (seen == count) return s.substr(0, i);
        ++seen;
    }
    return s;
}

// Text already as wide as the column comes back whole, never cut; callers shorten long fields
// first where the columns must hold.
std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    const std::size_t n = char_count(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
    const std::size_t n = char_count(s);
    std::string out(n < width ? width - n : 0, ' ');
    out += s;
    return out;
}

// The last component of a slash-separated path; empty when it has none.
std::string_view last_component(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // "/media/A001/" gives "A001" once the trailing slash is gone; "/" gives nothing.
    const auto slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

std::string esc(std::string_view s) { return text::html_escape(s); }

constexpr const char* kDash = "\xE2\x80\x94";  // U+2014

std::string footer_time(timestamp::TimePoint now) { return timestamp::local_datetime(now); }

// ---- text pages

// The width of a day page's rules and of its job lines.
constexpr std::size_t kDayWidth = 100;

std::string day_line(std::string_view name, std::string_view status, std::string_view source, std::string_view files,
                     std::string_view copies, std::string_view size) {
    // The widths add up to 95 and the five spaces between them make 100, the length of the rules
    // in kDayWidth; change them together.
    return fmt::format("{} {} {} {} {} {}\n", pad_right(name, 30), pad_right(status, 14), pad_right(source, 20),
                       pad_left(files, 7), pad_left(copies, 14), pad_left(size, 10));
}

// A path cut to `max` characters from its start, so its last folders stay
// in view: "…" and its last `max` - 1 characters when longer.
std::string truncate_start(std::string_view text, std::size_t max) {
    const std::size_t n = char_count(text);
    if (n <= max) return std::string(text);
    if (max == 0) return "";
    // One place goes to the ellipsis, so max - 1 characters stay. For "abcdef" and 4, n is 6,
    // first_kept is 3 and the result is "…def". With max 1, first_kept equals n, the loop never
    // reaches it and the ellipsis alone is returned below.
    const std::size_t first_kept = n - (max - 1);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i])) continue;
        if (seen == first_kept) return "\xE2\x80\xA6" + std::string(text.substr(i));
        ++seen;
    }
    return "\xE2\x80\xA6";
}

// The copies of a job or a day as made of planned: "{done}/{planned}".
std::string copies_text(std::uint64_t done, std::uint64_t planned) { return fmt::format("{}/{}", done, planned); }

std::string job_line(std::string_view source, std::string_view dest, std::string_view size, std::string_view status,
                     std::string_view xxh64) {
    return fmt::format("{} {} {} {} {}\n", pad_right(source, 30), pad_right(dest, 30), pad_left(size, 10),
                       pad_right(status, 10), pad_right(xxh64, 16));
}

// ---- HTML pages

enum class Page { Day, Job };

struct StyleRule {
    const char* selector;
    const char* day;  // null: not on the day page
    const char* job;  // null: not on the job page
};

// A format string with one slot, the page's width in pixels; a literal brace added here would have
// to be doubled.
constexpr const char* kBody =
    "font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; max-width: {}px; "
    "margin: 40px auto; padding: 0 20px; background: #0a0a1a; color: #e0e0e0";

// One row for each selector, with the day page's declarations before the job page's. The grid of
// .summary has five columns for the five cards of a day and four for the four of a job, so adding
// a card means changing it here too. The array size must grow with the rows.
constexpr std::array<StyleRule, 18> kStyleRules{{
    {"h1", "color: #fff; border-bottom: 2px solid #2196f3; padding-bottom: 10px",
     "color: #fff; border-bottom: 2px solid #2196f3; padding-bottom: 10px"},
    {"h2", "color: #2196f3; margin-top: 30px", "color: #2196f3; margin-top: 30px"},
    {".meta", nullptr, "font-size: 13px; color: #888; margin: 8px 0"},
    {".summary", "display: grid; grid-template-columns: repeat(5, 1fr); gap: 16px; margin: 20px 0",
     "display: grid; grid-template-columns: repeat(4, 1fr); gap: 16px; margin: 20px 0"},
    {".stat", "background: #1a1a2e; border: 1px solid #333; border-radius: 8px; padding: 16px; text-align: center",
     "background: #1a1a2e; border: 1px solid #333; border-radius: 8px; padding: 16px; text-align: center"},
    {".stat-value", "font-size: 28px; font-weight: 700; color: #fff", "font-size: 28px; font-weight: 700; color: #fff"},
    {".stat-label", "font-size: 12px; color: #888; text-transform: uppercase; margin-top: 4px",
     "font-size: 12px; color: #888; text-transform: uppercase; margin-top: 4px"},
    {"table", "width: 100%; border-collapse: collapse; margin: 16px 0",
     "width: 100%; border-collapse: collapse; margin: 16px 0; font-size: 12px"},
    {"th, td", "padding: 10px 12px; text-align: left; border-bottom: 1px solid #333",
     "padding: 8px 10px; text-align: left; border-bottom: 1px solid #333"},
    {"th", "background: #1a1a2e; color: #888; font-size: 11px; text-transform: uppercase",
     "background: #1a1a2e; color: #888; font-size: 10px; text-transform: uppercase"},
    {"td", "font-size: 13px", nullptr},
    {".status-completed", "color: #4caf50", "color: #4caf50"},
    {".status-failed", "color: #f44336", "color: #f44336"},
    {".status-pending", "color: #ff9800", nullptr},
    {".hash", nullptr,
     "font-family: 'SF Mono', Monaco, Consolas, monospace; font-size: 10px; color: #9c27b0; word-break: break-all"},
    {".retry-note-row td", nullptr, "padding: 2px 10px 6px 20px; border-bottom: 1px solid #222; background: #0f0f1f"},
    {".retry-note", nullptr, "font-size: 11px; color: #ff9800; font-style: italic"},
    {".footer", "margin-top: 40px; padding-top: 20px; border-top: 1px solid #333; font-size: 11px; color: #666",
     "margin-top: 40px; padding-top: 20px; border-top: 1px solid #333; font-size: 11px; color: #666"},
}};

// From "<!DOCTYPE html>" to "<body>", every line ended.
std::string html_head(Page page, std::string_view escaped_title) {
    std::string out =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    // The title goes in as it is; callers escape the parts that come from a report.
    out += fmt::format("<title>{}</title>\n<style>\n", escaped_title);
    // Doubled braces print as one. The inner call fills in the page width first, 900 or 1000
    // pixels, and its result is inserted without being read as a format again.
    out += fmt::format("  body {{ {}; }}\n", fmt::format(fmt::runtime(kBody), page == Page::Day ? 900 : 1000));
    for (const StyleRule& rule : kStyleRules) {
        const char* decls = page == Page::Day ? rule.day : rule.job;
        if (decls) out += fmt::format("  {} {{ {}; }}\n", rule.selector, decls);
    }
    out += "</style>\n</head>\n<body>\n";
    return out;
}

// Both texts go in unescaped, which suits the numbers, sizes and fixed labels that the callers
// pass.
std::string stat_card(std::string_view value, std::string_view label) {
    return fmt::format(
        "  <div class=\"stat\"><div class=\"stat-value\">{}</div><div class=\"stat-label\">{}</div></div>\n", value,
        label);
}

std::string html_footer(timestamp::TimePoint now) {
    return fmt::format("<div class=\"footer\">Generated by Korvel at {}</div>\n</body>\n</html>",
                       esc(footer_time(now)));
}

// A status that is neither completed nor failed falls through to the pending colour.
const char* day_status_class(std::string_view status) {
    if (is_completed_status(status)) return "status-completed";
    if (is_failed_status(status)) return "status-failed";
    return "status-pending";
}

// A two-way choice: whatever does not parse as Completed takes the failed class, as the job page
// has no .status-pending rule.
const char* task_status_class(std::string_view status) {
    return job_store::parse_task_status(status) == job_store::TaskStatus::Completed ? "status-completed"
                                                                                    : "status-failed";
}

// The hash columns of the job page, in their order.
struct HashColumn {
    const char* heading;
    // A pointer to a member of TaskDetail, so the same code can test and print a digest whichever
    // column it belongs to.
    std::optional<std::string> TaskDetail::*digest;
    bool full;  // shown whole; otherwise its first 16 characters
};

// The order of the rows is the order of the columns on the page. A further digest needs a row here
// and a larger array size; the page code stays as it is.
constexpr std::array<HashColumn, 5> kHashColumns{{
    {"XXH64", &TaskDetail::hash_xxh64, true},
    {"SHA-256", &TaskDetail::hash_sha256, false},
    {"MD5", &TaskDetail::hash_md5, true},
    {"XXH128", &TaskDetail::hash_xxh128, false},
    {"XXH3", &TaskDetail::hash_xxh3, false},
}};

// Accepts only text that stays one name inside its folder: "a/b" and ".." would lead elsewhere,
// and a NUL would end the name early in system calls.
bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// Keeps the start of the text, unlike truncate_start. "abcdef" with 4 gives "abc" and the
// ellipsis, 4 characters in all; with 0 there is no room even for the ellipsis.
std::string truncate_str(std::string_view text, std::size_t max) {
    if (char_count(text) <= max) return std::string(text);
    if (max == 0) return "";
    std::string out(char_prefix(text, max - 1));
    out += "\xE2\x80\xA6";  // U+2026
    return out;
}

// ---- text

std::string render_day_report_txt(const DayReport& r, timestamp::TimePoint now) {
    std::string out = fmt::format("Korvel {} Shooting Day Report: {}\n", kDash, r.date);
    out += std::string(kDayWidth, '=') + "\n";
    // total_files counts planned copies here: it is the second number of Total Copies, while
    // source_files feeds Total Files. The last pair counts jobs.
    out += fmt::format(
        "Total Jobs: {}  |  Total Files: {}  |  Total Copies: {}  |  Total Data: {}  |  Completed: {}/{}\n\n",
        r.total_jobs, r.source_files, copies_text(r.completed_copies, r.total_files),
        text::format_bytes(r.source_bytes), r.completed_jobs, r.total_jobs);
    // A day without jobs gets neither column headings nor a second rule, just the totals and the
    // footer.
    if (!r.jobs.empty()) {
        out += day_line("Name", "Status", "Source", "Files", "Copies", "Size");
        out += std::string(kDayWidth, '-') + "\n";
        // Cutting to 29 in a column of 30, and to 19 in one of 20, keeps the columns after them in
        // line.
        for (const JobSummary& j : r.jobs)
            out += day_line(truncate_str(j.job_name, 29), j.status, truncate_str(j.source_path, 19),
                            fmt::to_string(j.stats.source_files),
                            copies_text(j.stats.completed_files, j.stats.total_files),
                            text::format_bytes(j.stats.source_bytes));
    }
    out += fmt::format("\nGenerated by Korvel at {}\n", footer_time(now));
    return out;
}

std::string render_job_report_txt(const JobReport& r, timestamp::TimePoint now) {
    const JobSummary& s = r.summary;
    std::string out = fmt::format("Korvel {} Job Report: {}\n", kDash, s.job_name);
    out += std::string(90, '=') + "\n";
    out += fmt::format("Source:  {}\nCreated: {}\n", s.source_path, s.created_at);
    out += fmt::format("Files: {}  |  Copies: {} total, {} completed, {} failed  |  Data: {}\n\n", s.stats.source_files,
                       s.stats.total_files, s.stats.completed_files, s.stats.failed_files,
                       text::format_bytes(s.stats.source_bytes));
    out += job_line("Source", "Destination", "Size", "Status", "XXH64");
    out += std::string(90, '-') + "\n";
    // A file name is cut at its end and a destination folder at its start, so the beginning of the
    // name and the deepest folders stay readable.
    for (const TaskDetail& t : r.tasks) {
        out += job_line(truncate_str(last_component(t.source_path), 29),
                        truncate_start(copy_destination_folder(s.source_path, t), 29), text::format_bytes(t.file_size),
                        t.status, t.hash_xxh64 ? *t.hash_xxh64 : kDash);
        // The note gets a line of its own below its task, so it does not push the columns apart.
        if (t.retry_note) out += fmt::format("    >> {}\n", *t.retry_note);
    }
    if (!r.seals.empty()) {
        out += "\nASC MHL:\n";
        // A destination without a manifest is still listed, as not sealed, so the gap shows in the
        // report.
        for (const DestinationSeal& d : r.seals)
            out += d.manifest ? fmt::format("  {}: {} (sealed {})\n", d.dest_root, *d.manifest, d.sealed_at)
                              : fmt::format("  {}: not sealed\n", d.dest_root);
    }
    if (!r.warnings.empty()) {
        out += "\nWarnings:\n";
        for (const std::string& w : r.warnings) out += fmt::format("  - {}\n", w);
    }
    out += fmt::format("\nGenerated by Korvel at {}\n", footer_time(now));
    return out;
}

// ---- HTML

std::string render_day_report_html(const DayReport& r, timestamp::TimePoint now) {
    // Escaped once here for both the title and the heading; escaping it again would show the
    // entities themselves as text.
    const std::string date = esc(r.date);
    std::string out = html_head(Page::Day, fmt::format("Korvel {} Day Report {}", kDash, date));
    out += fmt::format("<h1>Shooting Day Report {} {}</h1>\n", kDash, date);
    out += "<div class=\"summary\">\n";
    out += stat_card(fmt::to_string(r.total_jobs), "Total Jobs");
    out += stat_card(fmt::to_string(r.source_files), "Total Files");
    out += stat_card(copies_text(r.completed_copies, r.total_files), "Total Copies");
    out += stat_card(text::format_bytes(r.source_bytes), "Total Data");
    out += stat_card(fmt::format("{}/{}", r.completed_jobs, r.total_jobs), "Completed");
    out += "</div>\n";
    if (!r.jobs.empty()) {
        out += "<h2>Jobs</h2>\n<table>\n";
        out +=
            "<tr><th>Name</th><th>Status</th><th>Source</th><th>Files</th><th>Copies</th><th>Size</th><th>Time</th>"
            "</tr>\n";
        // Text fields are escaped; counts and sizes are made from numbers here and go in directly.
        for (const JobSummary& j : r.jobs)
            out += fmt::format(
                "<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                esc(j.job_name), day_status_class(j.status), esc(j.status), esc(j.source_path), j.stats.source_files,
                copies_text(j.stats.completed_files, j.stats.total_files), text::format_bytes(j.stats.source_bytes),
                esc(j.created_at));
        out += "</table>\n";
    }
    out += html_footer(now);
    return out;
}

std::string render_job_report_html(const JobReport& r, timestamp::TimePoint now) {
    const JobSummary& s = r.summary;
    const std::string name = esc(s.job_name);
    std::string out = html_head(Page::Job, fmt::format("Korvel {} Job Report: {}", kDash, name));
    out += fmt::format("<h1>Job Report: {}</h1>\n", name);
    out += fmt::format("<p class=\"meta\">Source: {} &nbsp;|&nbsp; Created: {}</p>\n", esc(s.source_path),
                       esc(s.created_at));
    out += "<div class=\"summary\">\n";
    out += stat_card(fmt::to_string(s.stats.source_files), "Total Files");
    out += stat_card(copies_text(s.stats.completed_files, s.stats.total_files), "Copies Completed");
    out += stat_card(fmt::to_string(s.stats.failed_files), "Copies Failed");
    out += stat_card(text::format_bytes(s.stats.source_bytes), "Total Data");
    out += "</div>\n";

    // Picks the hash columns that at least one task can fill, in table order. Headings, cells and
    // the width of the note rows all follow this list, so they agree. The pointers refer to a
    // constant array and stay valid.
    std::vector<const HashColumn*> shown;
    for (const HashColumn& col : kHashColumns)
        for (const TaskDetail& t : r.tasks)
            if ((t.*col.digest).has_value()) {
                shown.push_back(&col);
                // One task with the digest is enough; going on would add the column again for each
                // further one.
                break;
            }

    out += "<h2>File Details</h2>\n<table>\n";
    out += "<tr><th>Source</th><th>Destination</th><th>Size</th><th>Status</th>";
    for (const HashColumn* col : shown) out += fmt::format("<th>{}</th>", col->heading);
    out += "</tr>\n";
    for (const TaskDetail& t : r.tasks) {
        // The cells show the short name and the folder, while the title attributes carry the full
        // paths as tooltips.
        out += fmt::format("<tr><td title=\"{}\">{}</td><td title=\"{}\">{}</td><td>{}</td><td class=\"{}\">{}</td>",
                           esc(t.source_path), esc(last_component(t.source_path)), esc(t.dest_path),
                           esc(copy_destination_folder(s.source_path, t)), text::format_bytes(t.file_size),
                           task_status_class(t.status), esc(t.status));
        for (const HashColumn* col : shown) {
            const std::optional<std::string>& digest = t.*(col->digest);
            // A task without this digest gets a dash, so the row keeps its number of cells.
            // Digests not marked full are cut to 16 characters: a SHA-256 of 64 hex digits shows
            // its first quarter.
            const std::string cell = !digest     ? std::string(kDash)
                                     : col->full ? esc(*digest)
                                                 : esc(char_prefix(*digest, 16));
            out += fmt::format("<td class=\"hash\">{}</td>", cell);
        }
        out += "</tr>\n";
        // The note row spans the whole table: four fixed columns plus the hash columns shown, so 6
        // with XXH64 and MD5.
        if (t.retry_note)
            out += fmt::format(
                "<tr class=\"retry-note-row\"><td colspan=\"{}\"><span class=\"retry-note\">{}</span></td></tr>\n",
                4 + shown.size(), esc(*t.retry_note));
    }
    out += "</table>\n";
    if (!r.seals.empty()) {
        out += "<h2>ASC MHL</h2>\n<table>\n<tr><th>Destination</th><th>Generation</th><th>Sealed</th></tr>\n";
        for (const DestinationSeal& d : r.seals)
            out += fmt::format("<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td></tr>\n", esc(d.dest_root),
                               d.manifest ? "status-completed" : "status-failed",
                               d.manifest ? esc(*d.manifest) : std::string("not sealed"), esc(d.sealed_at));
        out += "</table>\n";
    }
    if (!r.warnings.empty()) {
        out += "<h2>Warnings</h2>\n<ul>\n";
        for (const std::string& w : r.warnings) out += fmt::format("<li>{}</li>\n", esc(w));
        out += "</ul>\n";
    }
    out += html_footer(now);
    return out;
}

// These overloads read the clock and pass it on; a caller that gives the time itself decides what
// the footer says.
std::string render_day_report_txt(const DayReport& r) { return render_day_report_txt(r, timestamp::Clock::now()); }
std::string render_job_report_txt(const JobReport& r) { return render_job_report_txt(r, timestamp::Clock::now()); }
std::string render_day_report_html(const DayReport& r) { return render_day_report_html(r, timestamp::Clock::now()); }
std::string render_job_report_html(const JobReport& r) { return render_job_report_html(r, timestamp::Clock::now()); }

// ---- files

Result<std::string> day_report_file_name(std::string_view date, std::string_view extension) {
    // The length test comes first, so positions 4 and 7 exist. The form is checked, not the
    // calendar: "2024-05-01" passes, while "2024-5-1" is 8 long and refused. With digits and
    // dashes alone, the date cannot bring a slash into the file name.
    bool form = date.size() == 10 && date[4] == '-' && date[7] == '-';
    for (std::size_t i = 0; form && i < date.size(); ++i)
        if (i != 4 && i != 7 && (date[i] < '0' || date[i] > '9')) form = false;
    if (!form) return fail(ErrorKind::Refused, "Invalid report date: {}, expected YYYY-MM-DD", text::quoted(date));
    return fmt::format("day-report-{}.{}", date, extension);
}

Result<std::string> job_report_file_name(std::string_view job_id, std::string_view extension) {
    // The id becomes part of a file name, and a slash in it would point into another folder.
    if (!is_plain_component(job_id))
        return fail(ErrorKind::Refused, "Invalid job id for a report file name: {}", text::quoted(job_id));
    return fmt::format("job-report-{}.{}", job_id, extension);
}

Status write_report_file(const fs::path& path, std::string_view content) { return export_target::write(path, content); }

Result<fs::path> save_report(const fs::path& app_data_dir, std::string_view file_name, std::string_view content) {
    // Checked before anything touches the disk, so a refused name leaves no new folder behind.
    if (!is_plain_component(file_name))
        return fail(ErrorKind::Refused, "Invalid report file name: {}", text::quoted(file_name));
    const fs::path folder = app_data_dir / "reports";
    std::error_code ec;
    // A folder that already exists is no error here, so repeated saves work; missing parents are
    // created as well.
    fs::create_directories(folder, ec);
    if (ec)
        return fail(
            Error(fmt::format("Cannot create reports directory: {}", text::quoted(folder)), os_error(ec.value())));
    const fs::path file = folder / std::string(file_name);
    if (auto written = write_report_file(file, content); !written)
        return fail(written.error().context(fmt::format("Failed to write report: {}", text::quoted(file))));
    return file;
}

}  // namespace korvel::report
