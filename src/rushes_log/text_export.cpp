/*
 * Renders a log report as CSV or TSV text in memory and, on request, hands the finished text to
 * the file writer. Each entry becomes a row of cells that carry a flag for escaping, and the row
 * loop applies the escaping of the chosen format. Headings and cells are paired by position alone,
 * so a column added or moved in one list must change in the other.
 */
#include "rushes_log/text_export.hpp"

#include <array>

#include <fmt/format.h>

#include "files/export_target.hpp"
#include "util/text.hpp"

namespace korvel::rushes_log {

namespace {

struct Cell {
    std::string text;
    // True sends the text through escape_field when the row is written; the text stored here is
    // still raw.
    bool escaped;
};

std::vector<Cell> entry_cells(const RushesLogEntry& e, const ReportLocale& loc) {
    // An absent value becomes an empty cell, so the later columns keep their places.
    const auto opt = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
    return {
        {e.reel_name, true},
        {e.camera_brand, true},
        {e.camera_model, true},
        {std::to_string(e.clip_count), false},
        {std::to_string(e.total_files), false},
        {std::to_string(e.completed_files), false},
        {std::to_string(e.failed_files), false},
        {std::to_string(e.video_files), false},
        {std::to_string(e.audio_files), false},
        {std::to_string(e.image_files), false},
        {std::to_string(e.other_files), false},
        {e.first_clip, true},
        {e.last_clip, true},
        {text::format_bytes(e.total_size), true},
        {format_duration(e.duration_seconds), true},
        {fmt::format("{:.1f}", e.avg_speed_mbps), false},
        {std::string(loc.backup_status(e.backup_status)), true},
        {std::string(loc.mhl_word(e.mhl_verified)), false},
        {std::string(loc.proxy_word(e.proxy_status)), true},
        {opt(e.resolution), true},
        {opt(e.frame_rate), true},
        {opt(e.codec), true},
        {opt(e.color_space), true},
        {opt(e.timecode_range), true},
        {e.source_path, true},
        {joined(e.dest_paths, "; "), true},
        {std::string(loc.release_advice(safe_to_release(e))), true},
        {e.started_at, true},
        {e.completed_at, true},
    };
}

}  // namespace

bool starts_like_formula(std::string_view field) {
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

std::string escape_field(std::string_view raw, Delimited kind) {
    // A name a spreadsheet would run as a formula is shown as text.
    std::string guarded;
    // The guard goes on before any quoting, so the apostrophe lands inside the quotes: =1,2 in CSV
    // first becomes '=1,2 and then "'=1,2".
    if (starts_like_formula(raw)) guarded = "'" + std::string(raw);
    // The view may point into guarded, which therefore has to live until the function returns. An
    // empty guarded means no guard was needed, since a guarded text holds at least two characters.
    const std::string_view field = guarded.empty() ? raw : std::string_view(guarded);
    // TSV output has no quoting, so a tab or line feed inside a value would split the row;
    // replacing it loses the original character.
    if (kind == Delimited::Tsv) {
        std::string out(field);
        for (char& c : out)
            if (c == '\t' || c == '\n') c = ' ';
        return out;
    }
    if (field.find_first_of(",\"\n") == std::string_view::npos) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        // Doubling keeps an inner quote from ending the field: a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string export_to_string_localized(const RushesLogReport& report, Delimited kind, const ReportLocale& loc) {
    const char delimiter = kind == Delimited::Tsv ? '\t' : ',';
    using L = Label;
    // The order must follow entry_cells. The array size fixes only the number of headings; nothing
    // compares it with the number of cells.
    const std::array<std::string_view, 29> headings{
        loc[L::reel],         loc[L::camera],         loc[L::model],       loc[L::clips],    loc[L::files],
        loc[L::completed],    loc[L::failed],         loc[L::video],       loc[L::audio],    loc[L::images],
        loc[L::other],        loc[L::first_clip],     loc[L::last_clip],   loc[L::size],     loc[L::duration],
        kSpeedHeading,        loc[L::status],         loc[L::mhl],         loc[L::proxy],    loc[L::resolution],
        loc[L::frame_rate],   loc[L::codec],          loc[L::color_space], loc[L::timecode], loc[L::source],
        loc[L::destinations], loc[L::source_release], loc[L::start_time],  loc[L::end_time],
    };

    std::string out;
    for (std::size_t i = 0; i < headings.size(); ++i) {
        if (i) out += delimiter;
        out += headings[i];
    }
    out += '\n';

    for (const RushesLogEntry& e : report.entries) {
        const std::vector<Cell> cells = entry_cells(e, loc);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) out += delimiter;
            out += cells[i].escaped ? escape_field(cells[i].text, kind) : cells[i].text;
        }
        out += '\n';
    }
    out += '\n';

    const RushesLogSummary& s = report.summary;
    // The leading delimiter leaves the first column empty, so the totals start in the second.
    out += fmt::format("{}{}: {} {}, {} {}, {} {}, {}", delimiter, loc[L::total], s.total_reels, loc[L::unit_reels],
                       s.total_clips, loc[L::unit_clips], s.total_files, loc[L::unit_files],
                       text::format_bytes(s.total_size));
    if (!s.cameras_used.empty()) out += fmt::format(" | {}: {}", loc[L::unit_cameras], joined(s.cameras_used, ", "));
    out += '\n';
    return out;
}

Result<std::string> export_to_file_localized(const RushesLogReport& report, Delimited kind,
                                             const std::filesystem::path& path, const ReportLocale& locale) {
    // The whole text is rendered before the target path is touched, so memory must hold the
    // complete export.
    const std::string rendered = export_to_string_localized(report, kind, locale);
    if (auto st = export_target::write(path, rendered); !st)
        return fail(st.error().context(fmt::format("Failed to write rushes log to {}", text::quoted(path))));
    return text::path_text(path);
}

}  // namespace korvel::rushes_log
