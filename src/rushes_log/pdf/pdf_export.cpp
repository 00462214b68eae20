/*
 * Turns a rushes-log report into a PDF file and answers the path it was written to. The report is
 * first flattened into a Document, a flat list of paragraphs, gaps and one table whose order is
 * the reading order on the page. That document is rendered to bytes with a font family, the bytes
 * go through a size reduction, and the result is written to the target. The locale supplies the
 * labels and status words, and also decides between bold and regular type. Errors travel back as
 * Result values, except that a failed reduction is only logged.
 */
#include "rushes_log/pdf/pdf_export.hpp"

#include <system_error>

#include <fmt/format.h>

#include "files/export_target.hpp"
#include "rushes_log/pdf/size_reduction.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::rushes_log::pdf {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "korvel::rushes_log::pdf";
using L = Label;

constexpr Rgb kGrey{128, 128, 128};
// Colours a whole table row when entry_failed() holds for its entry.
constexpr Rgb kRed{204, 0, 0};

// Collects elements in call order, so the sequence of text() and gap() calls is the page layout.
// It keeps only a reference to the locale, which must outlive it.
class Content {
public:
    explicit Content(const ReportLocale& loc) : loc_(loc) {}

    // Bold is for English only: in a Chinese document only the regular face
    // is the Chinese font.
    TextStyle style(double size, bool bold = false, Rgb colour = {}) const {
        return TextStyle{size, bold && !loc_.is_chinese(), colour};
    }
    void text(std::string t, TextStyle s, bool centred = false) {
        doc.elements.emplace_back(Paragraph{std::move(t), s, centred});
    }
    void gap(double lines) { doc.elements.emplace_back(Gap{lines}); }

    Document doc;

private:
    const ReportLocale& loc_;
};

// An absent value and an empty string both print as "-", so no table cell is left blank.
std::string or_dash(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "-"; }

// Builds one header row and one row per entry; with no entries the table holds the header alone.
// The twelve weights add up to 15, so each of the first three columns gets 2/15 of the table width
// and each of the others 1/15.
Result<Table> overview_table(const RushesLogReport& report, const ReportLocale& loc, const Content& c) {
    Table table({2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    std::vector<Cell> header;
    // These labels must stay in the same order as the cells pushed for each entry below.
    // push_row() checks the number of cells, so a swapped pair would go unnoticed and put values
    // under the wrong heading.
    for (Label l : {L::thumbnail, L::reel, L::camera, L::clips, L::files, L::size, L::status, L::mhl, L::proxy,
                    L::resolution, L::codec, L::frame_rate})
        header.emplace_back(Paragraph{std::string(loc[l]), c.style(8, true)});
    if (auto st = table.push_row(std::move(header)); !st) return fail(st.error().context("Failed to push header row"));

    for (const RushesLogEntry& e : report.entries) {
        const TextStyle s = c.style(7, false, entry_failed(e) ? kRed : Rgb{});
        const auto cell = [&](std::string t) { return Cell(Paragraph{std::move(t), s}); };
        // Serves both an entry without a thumbnail path and a picture file that cannot be used. It
        // has its own 12-point style in the default colour, so it stays black even in a red row.
        const Paragraph dash{"-", c.style(12)};
        std::vector<Cell> row;
        if (e.thumbnail_path) row.emplace_back(Picture{fs::path(*e.thumbnail_path), dash});
        else row.emplace_back(dash);
        row.push_back(cell(e.reel_name));
        // Without a model the brand stands alone, which avoids a trailing blank.
        row.push_back(
            cell(e.camera_model.empty() ? e.camera_brand : fmt::format("{} {}", e.camera_brand, e.camera_model)));
        row.push_back(cell(std::to_string(e.clip_count)));
        row.push_back(cell(std::to_string(e.total_files)));
        row.push_back(cell(text::format_bytes(e.total_size)));
        row.push_back(cell(std::string(loc.backup_status(e.backup_status))));
        row.push_back(cell(std::string(loc.mhl_word(e.mhl_verified))));
        row.push_back(cell(std::string(loc.proxy_word(e.proxy_status))));
        row.push_back(cell(or_dash(e.resolution)));
        row.push_back(cell(or_dash(e.codec)));
        row.push_back(cell(or_dash(e.frame_rate)));
        if (auto st = table.push_row(std::move(row)); !st) return fail(st.error().context("Failed to push data row"));
    }
    return table;
}

}  // namespace

// Fixes the order of the report: heading, summary, overview table, details per entry, sign-off
// block, footer. The only step that can fail is building the table, and its error is passed on.
Result<Document> build_document(const RushesLogReport& report, const ReportLocale& loc) {
    Content c(loc);
    c.doc.title = fmt::format("{} - {}", loc[L::title], report.shoot_date);
    const RushesLogSummary& s = report.summary;

    c.text(std::string(loc[L::title]), c.style(18, true), true);
    c.text(fmt::format("{}: {}", loc[L::shoot_date], report.shoot_date), c.style(12), true);
    c.text(fmt::format("{}: {}", loc[L::generated], report.generated_at), c.style(9, false, kGrey), true);
    c.gap(1);

    c.text(std::string(loc[L::summary]), c.style(14, true));
    c.text(fmt::format("{}: {}   |   {}: {}   |   {}: {}   |   {}: {}", loc[L::total_reels], s.total_reels,
                       loc[L::total_clips], s.total_clips, loc[L::total_files], s.total_files, loc[L::total_size],
                       text::format_bytes(s.total_size)),
           c.style(10));
    c.text(fmt::format("{}: {} {} / {} {} / {} {} / {} {}", loc[L::media_breakdown], loc[L::video], s.video_files,
                       loc[L::audio], s.audio_files, loc[L::images], s.image_files, loc[L::other], s.other_files),
           c.style(10));
    // With no cameras the line is left out altogether rather than printed with an empty value.
    if (!s.cameras_used.empty())
        c.text(fmt::format("{}: {}", loc[L::cameras_used], joined(s.cameras_used, ", ")), c.style(10));
    c.text(fmt::format("{}: {}", loc[L::total_duration], format_duration(s.total_duration_seconds)), c.style(10));
    c.gap(0.5);

    c.doc.elements.emplace_back(KTRY(overview_table(report, loc, c)));
    c.gap(1);

    c.text(std::string(loc[L::entries]), c.style(12, true));
    for (const RushesLogEntry& e : report.entries) {
        // The release advice comes from safe_to_release() on the entry, not from the backup status
        // shown in the table.
        c.text(fmt::format("{}: {}   |   {}: {}   |   {}: {} / {}: {}", loc[L::reel], e.reel_name, loc[L::completed],
                           e.completed_files, loc[L::failed], e.failed_files, loc[L::source_release],
                           loc.release_advice(safe_to_release(e))),
               c.style(8, true));
        c.text(fmt::format("{}: {}", loc[L::source], e.source_path), c.style(7));
        c.text(fmt::format("{}: {}", loc[L::destinations], joined(e.dest_paths, "; ")), c.style(7));
        c.text(fmt::format("{}: {} {} / {} {} / {} {} / {} {}", loc[L::media_breakdown], loc[L::video], e.video_files,
                           loc[L::audio], e.audio_files, loc[L::images], e.image_files, loc[L::other], e.other_files),
               c.style(7));
        // Gaps count in 12-point lines whatever the surrounding text size, so this is 0.35 of a
        // 12-point line between blocks set in 7 and 8 points.
        c.gap(0.35);
    }
    c.gap(0.8);

    c.text(std::string(loc[L::sign_off]), c.style(12, true));
    c.gap(0.5);
    c.text(fmt::format("{}: _________________________________     {}: ____________", loc[L::signer_name], loc[L::date]),
           c.style(10));
    c.gap(1);
    c.text(fmt::format("{}:  _________________________________", loc[L::signature]), c.style(10));
    c.gap(1);
    c.text(fmt::format("{}: _______________________________________________________________", loc[L::notes]),
           c.style(10));
    c.gap(1);
    c.text(std::string(loc[L::footer]), c.style(8, false, kGrey), true);
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // document would be copied.
    return std::move(c.doc);
}

// Picks the font family by the same is_chinese() answer that turns bold off in Content::style(),
// so typeface and styles agree. A failed choice returns before anything is rendered or written.
Result<std::string> export_pdf_localized(const RushesLogReport& report, const fs::path& path,
                                         const ReportLocale& locale) {
    const FontFamily family = KTRY(choose_font_family(locale.is_chinese()));
    return export_pdf_with_fonts(report, path, locale, family);
}

// For callers that bring their own font family. The family should suit the locale, since render()
// fails on text the font cannot show.
Result<std::string> export_pdf_with_fonts(const RushesLogReport& report, const fs::path& path,
                                          const ReportLocale& locale, const FontFamily& family) {
    const Document doc = KTRY(build_document(report, locale));
    // Shared by the rendering and writing steps, so both failures name the target path. Errors
    // from build_document() pass through without this context.
    const auto render_failed = [&](Error e) {
        return fail(std::move(e).context(fmt::format("Failed to render PDF to {}", text::quoted(path))));
    };
    auto rendered = render(doc, family);
    if (!rendered) return render_failed(std::move(rendered).error());

    // A reduction that fails leaves the document as rendered.
    std::string bytes;
    if (auto reduced = reduce_pdf(*rendered)) {
        bytes = std::move(*reduced);
    } else {
        // The warning is the only trace of a failed reduction, as the export still goes on to
        // succeed or fail by the write alone.
        KLOG_WARN(kLogTarget, "Failed to optimize rushes log PDF {}: {}", text::quoted(path),
                  reduced.error().top_message());
        bytes = std::move(*rendered);
    }

    // The finished document replaces the target in one step, through a
    // temporary file beside it that no failure leaves behind.
    if (auto st = export_target::write(path, bytes); !st) return render_failed(std::move(st).error());
    KLOG_DEBUG(kLogTarget, "optimized rushes log PDF: {} bytes -> {} bytes", rendered->size(), bytes.size());
    return text::path_text(path);
}

}  // namespace korvel::rushes_log::pdf
