/*
 * Writes a rushes log report as an XLSX workbook through libxlsxwriter, a C library whose handles
 * and error codes are wrapped here in small owners and Status values. export_xlsx_localized makes
 * a draft folder, builds the sheet (headings, one row per entry with its picture, then the
 * totals), closes the workbook into the draft, reads the bytes back and hands them to
 * export_target::write. The target is written in that last step, so an earlier failure leaves it
 * as it was. Columns are matched by position alone: kColumns, write_entry and the totals block
 * must change together.
 */
#include "rushes_log/excel.hpp"

#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <xlsxwriter.h>

#include "files/atomic_file.hpp"
#include "files/export_target.hpp"
#include "rushes_log/picture.hpp"
#include "util/text.hpp"

namespace korvel::rushes_log::excel {

namespace fs = std::filesystem;

namespace {

using L = Label;

// Row heights are in points: 45 points are 60 pixels at 96 dpi, so a picture drawn at
// kThumbnailScale fits its row up to about 333 pixels tall (60 / 0.18).
constexpr double kEntryRowHeight = 45;
constexpr double kThumbnailScale = 0.18;

struct Column {
    std::optional<Label> label;  // none: the speed heading
    double width;
};

// The index is the sheet column: reel is 1, the speed 16, the end time 29. write_entry,
// place_thumbnail and the totals block use the same numbers as literals, so a column inserted here
// parts headings from values unless those are renumbered too. Widths are in Excel's character
// units.
constexpr std::array<Column, 30> kColumns{{
    {L::thumbnail, 12},  {L::reel, 12},         {L::camera, 12},         {L::model, 14},       {L::clips, 6},
    {L::files, 7},       {L::completed, 9},     {L::failed, 7},          {L::video, 7},        {L::audio, 7},
    {L::images, 7},      {L::other, 7},         {L::first_clip, 24},     {L::last_clip, 24},   {L::size, 10},
    {L::duration, 10},   {std::nullopt, 10},    {L::status, 10},         {L::mhl, 5},          {L::proxy, 10},
    {L::resolution, 12}, {L::frame_rate, 10},   {L::codec, 14},          {L::color_space, 12}, {L::timecode, 14},
    {L::source, 28},     {L::destinations, 30}, {L::source_release, 18}, {L::start_time, 20},  {L::end_time, 20},
}};

// A private folder of the system's temporary folder (mode 0700, a fresh
// name), removed with what it holds when it goes.
class DraftFolder {
public:
    static Result<DraftFolder> make() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        // mkdtemp fills in the six X's in place, so the template has to be a writable buffer;
        // afterwards the same string is the folder's real path.
        std::string templ = (base / "korvel-xlsx-XXXXXX").native();
        if (!::mkdtemp(templ.data())) {
            // Copied at once, since the formatting below may make calls that change errno.
            const int err = errno;
            return fail(Error(kind_of_errno(err), fmt::format("Cannot make a draft folder in {}: {}",
                                                              text::quoted(base), std::strerror(err))));
        }
        return DraftFolder(fs::path(templ));
    }
    // The moved-from object keeps an empty path, which the destructor takes as nothing to remove.
    // Without that, the temporary that make() returns from would delete the folder its Result
    // still names.
    DraftFolder(DraftFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
    DraftFolder& operator=(DraftFolder&&) = delete;
    ~DraftFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit DraftFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// The workbook until it is saved; one that is never saved writes nothing.
struct WorkbookFree {
    void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using Workbook = std::unique_ptr<lxw_workbook, WorkbookFree>;

// The workbook owns these formats: they stay valid until it is closed or freed, and are not freed
// singly.
struct Formats {
    lxw_format* header;
    lxw_format* text;
    lxw_format* striped_text;
    lxw_format* failed_text;
    lxw_format* number;
    lxw_format* striped_number;
    lxw_format* failed_number;
    lxw_format* totals;
};

// A nullopt fill or colour leaves the writer's default in place. The format belongs to `wb`.
lxw_format* cell_format(lxw_workbook* wb, double size, bool bold, std::optional<lxw_color_t> fill,
                        std::optional<lxw_color_t> colour, bool right) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_size(f, size);
    if (bold) format_set_bold(f);
    if (fill) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        format_set_bg_color(f, *fill);
    }
    if (colour) format_set_font_color(f, *colour);
    if (right) format_set_align(f, LXW_ALIGN_RIGHT);
    return f;
}

// Text and number variants of a look differ only in alignment, so a row can switch between them
// without a visible seam. The thin rule lies below the header and above the totals.
Formats make_formats(lxw_workbook* wb) {
    Formats f{};
    f.header = cell_format(wb, 11, true, 0xD9D9D9, std::nullopt, false);
    format_set_bottom(f.header, LXW_BORDER_THIN);
    f.text = cell_format(wb, 10, false, std::nullopt, std::nullopt, false);
    f.striped_text = cell_format(wb, 10, false, 0xF5F5F5, std::nullopt, false);
    f.failed_text = cell_format(wb, 10, false, 0xFFD9D9, 0xCC0000, false);
    f.number = cell_format(wb, 10, false, std::nullopt, std::nullopt, true);
    f.striped_number = cell_format(wb, 10, false, 0xF5F5F5, std::nullopt, true);
    f.failed_number = cell_format(wb, 10, false, 0xFFD9D9, 0xCC0000, true);
    f.totals = cell_format(wb, 10, true, std::nullopt, std::nullopt, false);
    format_set_top(f.totals, LXW_BORDER_THIN);
    return f;
}

// Carries the writer's own message into a Status, so that KTRY can end the export at the first
// cell that fails.
Status check(lxw_error err) {
    if (err == LXW_NO_ERROR) return ok();
    return fail(std::string(lxw_strerror(err)));
}

// Cells hold UTF-8 text only.
std::string cell_text(std::string_view s) { return text::lossy_utf8(s); }

class Sheet {
public:
    explicit Sheet(lxw_worksheet* ws) : ws_(ws) {}
    // The C writer needs a terminated string, which a string_view does not promise, hence the
    // local copy. An empty value still writes a blank cell carrying `format`; a text beyond
    // Excel's 32,767 characters is an error.
    Status text(lxw_row_t row, lxw_col_t col, std::string_view value, lxw_format* format) {
        const std::string t = cell_text(value);
        return check(worksheet_write_string(ws_, row, col, t.c_str(), format));
    }
    Status number(lxw_row_t row, lxw_col_t col, double value, lxw_format* format) {
        return check(worksheet_write_number(ws_, row, col, value, format));
    }
    lxw_worksheet* get() const { return ws_; }

private:
    lxw_worksheet* ws_;
};

// Places the thumbnail when there is one the writer can take; anything else
// leaves the cell empty without a word.
void place_thumbnail(Sheet& sheet, lxw_row_t row, const std::optional<std::string>& path,
                     std::vector<std::string>& keep_alive) {
    if (!path) return;
    std::error_code ec;
    if (!fs::exists(fs::path(*path), ec)) return;
    auto bytes = atomic_file::read_file(fs::path(*path));
    if (!bytes || bytes->empty()) return;
    // Only PNG and JPEG pictures that decode in full; anything else, a
    // damaged picture too, is passed over before the writer sees it.
    if (!rushes_log::picture::decode(*bytes)) return;
    // The bytes move into the caller's vector before their address is given to the writer. When
    // the vector grows later, the strings move but their heap buffers stay put, so addresses given
    // for earlier rows remain good.
    keep_alive.push_back(std::move(*bytes));
    const std::string& data = keep_alive.back();
    lxw_image_options options{};
    options.x_scale = kThumbnailScale;
    options.y_scale = kThumbnailScale;
    (void)worksheet_insert_image_buffer_opt(sheet.get(), row, 0, reinterpret_cast<const unsigned char*>(data.data()),
                                            data.size(), &options);
}

// `i` is the entry's index and `r` its sheet row, one further down because of the header. Column 0
// is not written here: it belongs to place_thumbnail, and so takes no stripe or failure colour.
Status write_entry(Sheet& sheet, const Formats& f, lxw_row_t r, std::size_t i, const RushesLogEntry& e,
                   const ReportLocale& loc) {
    KTRY(check(worksheet_set_row(sheet.get(), r, kEntryRowHeight, nullptr)));
    lxw_format* tf = f.text;
    lxw_format* nf = f.number;
    // Failure wins over striping, so a failed entry looks the same on odd and even rows. Otherwise
    // the second, fourth and so on are shaded (i = 1, 3, ...).
    if (entry_failed(e)) {
        tf = f.failed_text;
        nf = f.failed_number;
    } else if (i % 2 == 1) {
        tf = f.striped_text;
        nf = f.striped_number;
    }
    const auto opt = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
    // One decimal is kept: 12.25 becomes 122.5, rounds to 123 and is written as 12.3.
    const double speed = std::round(e.avg_speed_mbps * 10.0) / 10.0;  // halves away from zero

    KTRY(sheet.text(r, 1, e.reel_name, tf));
    KTRY(sheet.text(r, 2, e.camera_brand, tf));
    KTRY(sheet.text(r, 3, e.camera_model, tf));
    KTRY(sheet.number(r, 4, e.clip_count, nf));
    KTRY(sheet.number(r, 5, e.total_files, nf));
    KTRY(sheet.number(r, 6, e.completed_files, nf));
    KTRY(sheet.number(r, 7, e.failed_files, nf));
    KTRY(sheet.number(r, 8, e.video_files, nf));
    KTRY(sheet.number(r, 9, e.audio_files, nf));
    KTRY(sheet.number(r, 10, e.image_files, nf));
    KTRY(sheet.number(r, 11, e.other_files, nf));
    KTRY(sheet.text(r, 12, e.first_clip, tf));
    KTRY(sheet.text(r, 13, e.last_clip, tf));
    // Size and duration are formatted words, not numbers; the number format only aligns them
    // right. A spreadsheet formula cannot sum them.
    KTRY(sheet.text(r, 14, text::format_bytes(e.total_size), nf));
    KTRY(sheet.text(r, 15, format_duration(e.duration_seconds), nf));
    KTRY(sheet.number(r, 16, speed, nf));
    KTRY(sheet.text(r, 17, loc.backup_status(e.backup_status), tf));
    KTRY(sheet.text(r, 18, loc.mhl_word(e.mhl_verified), tf));
    KTRY(sheet.text(r, 19, loc.proxy_word(e.proxy_status), tf));
    KTRY(sheet.text(r, 20, opt(e.resolution), tf));
    KTRY(sheet.text(r, 21, opt(e.frame_rate), nf));
    KTRY(sheet.text(r, 22, opt(e.codec), tf));
    KTRY(sheet.text(r, 23, opt(e.color_space), tf));
    KTRY(sheet.text(r, 24, opt(e.timecode_range), tf));
    KTRY(sheet.text(r, 25, e.source_path, tf));
    KTRY(sheet.text(r, 26, joined(e.dest_paths, "; "), tf));
    KTRY(sheet.text(r, 27, loc.release_advice(safe_to_release(e)), tf));
    KTRY(sheet.text(r, 28, e.started_at, tf));
    KTRY(sheet.text(r, 29, e.completed_at, tf));
    return ok();
}

}  // namespace

Result<std::string> export_xlsx_localized(const RushesLogReport& report, const fs::path& path,
                                          const ReportLocale& loc) {
    // The writer's own file is only a draft, in a folder of its own that no
    // one else may enter: nothing at the target's folder is ever opened by
    // name.
    const std::string failed = fmt::format("Failed to save Excel file to {}", text::quoted(path));
    // Declared before the workbook, so on every return the workbook goes first and the folder it
    // would write into afterwards.
    auto drafts = DraftFolder::make();
    if (!drafts) return fail(std::move(drafts).error().context(failed));
    const fs::path draft = drafts->path() / "rushes.xlsx";
    // This only notes the file name; the draft is created when the workbook is closed.
    Workbook wb(workbook_new(draft.c_str()));
    if (!wb) return fail(failed);

    const std::string sheet_name = cell_text(fmt::format("Rushes {}", report.shoot_date));
    if (workbook_validate_sheet_name(wb.get(), sheet_name.c_str()) != LXW_NO_ERROR)
        return fail("Failed to set sheet name");
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sheet_name.c_str());
    if (!ws) return fail("Failed to set sheet name");
    Sheet sheet(ws);
    const Formats f = make_formats(wb.get());

    for (std::size_t c = 0; c < kColumns.size(); ++c) {
        const auto col = static_cast<lxw_col_t>(c);
        const std::string_view heading = kColumns[c].label ? loc[*kColumns[c].label] : kSpeedHeading;
        // A failed heading is reported with this fixed text, while a failed column width passes on
        // the writer's own message.
        if (!sheet.text(0, col, heading, f.header)) return fail("Failed to write header");
        KTRY(check(worksheet_set_column(ws, col, col, kColumns[c].width, nullptr)));
    }

    // Picture bytes stay alive until the workbook is saved.
    std::vector<std::string> pictures;
    const auto n = static_cast<lxw_row_t>(report.entries.size());
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
        const auto r = static_cast<lxw_row_t>(i + 1);
        KTRY(write_entry(sheet, f, r, i, report.entries[i], loc));
        place_thumbnail(sheet, r, report.entries[i].thumbnail_path, pictures);
    }

    const RushesLogSummary& s = report.summary;
    // Rows count from 0. With three entries the header is row 0, the entries are rows 1 to 3, row
    // 4 stays blank and the totals land on row 5. The cameras line follows on row 6 and the footer
    // on row 7; without cameras row 6 is empty and the footer does not move up.
    const lxw_row_t t = n + 2;
    KTRY(sheet.text(t, 1, loc[L::total], f.totals));
    KTRY(sheet.text(t, 2, fmt::format("{} {}", s.total_reels, loc[L::unit_reels]), f.totals));
    // Written for its format alone: the blank cells here and in columns 6 and 7 keep the rule
    // above the totals unbroken from column 1 to 11.
    KTRY(sheet.text(t, 3, "", f.totals));
    KTRY(sheet.number(t, 4, s.total_clips, f.totals));
    KTRY(sheet.number(t, 5, s.total_files, f.totals));
    KTRY(sheet.text(t, 6, "", f.totals));
    KTRY(sheet.text(t, 7, "", f.totals));
    KTRY(sheet.number(t, 8, s.video_files, f.totals));
    KTRY(sheet.number(t, 9, s.audio_files, f.totals));
    KTRY(sheet.number(t, 10, s.image_files, f.totals));
    KTRY(sheet.number(t, 11, s.other_files, f.totals));
    KTRY(sheet.text(t, 14, text::format_bytes(s.total_size), f.totals));
    KTRY(sheet.text(t, 15, format_duration(s.total_duration_seconds), f.totals));
    if (!s.cameras_used.empty())
        KTRY(sheet.text(n + 3, 0, fmt::format("{}: {}", loc[L::cameras_used], joined(s.cameras_used, ", ")), f.text));
    KTRY(sheet.text(n + 4, 0, fmt::format("{} - {}", loc[L::footer], report.generated_at), f.text));

    // Saving frees the workbook whatever its outcome; the finished bytes
    // replace the target in one step.
    const lxw_error saved = workbook_close(wb.release());
    if (saved != LXW_NO_ERROR) return fail(Error(lxw_strerror(saved)).context(failed));
    // The draft is read whole into memory before the target is touched; its folder goes when
    // `drafts` leaves scope.
    auto bytes = atomic_file::read_file(draft);
    if (!bytes) return fail(std::move(bytes).error().context(failed));
    if (auto st = export_target::write(path, *bytes); !st) return fail(std::move(st).error().context(failed));
    return text::path_text(path);
}

}  // namespace korvel::rushes_log::excel
