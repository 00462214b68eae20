#include "rushes_log/pdf/layout.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <hpdf.h>

#include "files/atomic_file.hpp"
#include "rushes_log/pdf/glyph_closure.hpp"
#include "rushes_log/picture.hpp"
#include "util/text.hpp"

namespace korvel::rushes_log::pdf {

namespace fs = std::filesystem;

namespace {

// Line height and ascent of Liberation Sans (the metrics of Arial and so of
// the standard Helvetica faces), per point of font size.
constexpr double kLineFactor = 1.15;
constexpr double kAscentFactor = 0.905;
constexpr double kDefaultSize = 12;
constexpr double kCellPadding = 0.5;
constexpr double kPicturePpi = 300;
constexpr double kEpsilon = 1e-6;
constexpr const char* kNoFit = "Could not fit an element on a new page";
// A table cell's font shrinks by at most two half-point steps, never below
// 5 points, before a word is broken.
constexpr int kShrinkSteps = 2;
constexpr double kShrinkStep = 0.5;
constexpr double kSmallestSize = 5;

double line_height(double size) { return size * kLineFactor; }

// The first error the library reports through its callback. The callback
// only records: it never unwinds through the library's frames.
struct LibraryError {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void record_error(HPDF_STATUS error, HPDF_STATUS detail, void* user) {
    auto* e = static_cast<LibraryError*>(user);
    if (e->error == HPDF_OK) {
        e->error = error;
        e->detail = detail;
    }
}

// Windows-1252 for the standard faces: the code points it has, or nothing.
std::optional<char> cp1252(char32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    static constexpr std::pair<char32_t, unsigned char> kHigh[] = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
        {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
        {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
        {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
    for (const auto& [from, to] : kHigh)
        if (from == cp) return static_cast<char>(to);
    return std::nullopt;
}

// The length of the UTF-8 sequence at `s[i]` (the text is valid UTF-8).
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (n == 1) return b(0);
    if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// Chinese, Japanese and Korean characters, and their punctuation and
// full-width forms: drawn with a CJK font.
bool is_cjk(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0x2E80 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA960 && cp <= 0xA97F) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) ||
           cp >= 0x20000;
}

// A stretch of text in one font: the standard face (Windows-1252 bytes), or
// an embedded Unicode font (UTF-8 bytes).
enum class Script { Standard, Latin, Cjk };
struct Run {
    Script script;
    std::string bytes;
};

struct LoadedPicture {
    HPDF_Image image;
    double width;  // points
    double height;
};

class Writer {
public:
    explicit Writer(const FontFamily& family) : family_(family) {}
    ~Writer() {
        if (doc_) HPDF_Free(doc_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Status open(const std::string& title) {
        doc_ = HPDF_New(record_error, &error_);
        if (!doc_) return fail("Cannot create the PDF document");
        KTRY(check(HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL), "setting compression"));
        // The UTF-8 encoder comes before the title, or a title outside
        // Latin-1 is stored garbled.
        KTRY(check(HPDF_UseUTFEncodings(doc_), "enabling UTF-8"));
        KTRY(check(HPDF_SetCurrentEncoder(doc_, "UTF-8"), "choosing the UTF-8 encoder"));
        KTRY(check(HPDF_SetInfoAttr(doc_, HPDF_INFO_TITLE, text::lossy_utf8(title).c_str()), "setting the title"));
        return ok();
    }

    Status check(HPDF_STATUS status, std::string_view what) {
        if (status == HPDF_OK && error_.error == HPDF_OK) return ok();
        const LibraryError e = error_.error != HPDF_OK ? error_ : LibraryError{status, 0};
        error_ = {};
        HPDF_ResetError(doc_);
        return fail("PDF library error 0x{:04X} (detail {}) while {}", static_cast<unsigned>(e.error),
                    static_cast<unsigned>(e.detail), what);
    }

    // The text for the face in runs of one font each. An embedded face
    // takes the whole text as UTF-8. With a standard face every character
    // Windows-1252 has stays in it, exactly as a text that fits it wholly;
    // any other character goes to a subset of a Unicode font embedded for
    // it: the face's own metric file (Liberation Sans) or, for CJK text,
    // the family's CJK font.
    Result<std::vector<Run>> runs(bool bold, std::string_view utf8) {
        const std::string valid = text::lossy_utf8(utf8);
        const FontFace& face = bold ? family_.bold : family_.regular;
        std::vector<Run> out;
        const auto add = [&](Script script, std::string_view bytes) {
            if (out.empty() || out.back().script != script) out.push_back({script, {}});
            out.back().bytes += bytes;
        };
        for (std::size_t i = 0; i < valid.size();) {
            const std::size_t n = sequence_length(valid, i);
            const char32_t cp = decode(valid, i, n);
            const std::string_view seq = std::string_view(valid).substr(i, n);
            i += n;
            if (cp < 0x20 || cp == 0x7F) {  // control characters (a tab in a name) show as a blank
                add(face.embedded() ? Script::Latin : Script::Standard, " ");
            } else if (face.embedded()) {
                // An embedded Latin face has no CJK glyphs: those go to the CJK font.
                add(is_cjk(cp) && cjk_file() && face.file != family_.cjk ? Script::Cjk : Script::Latin, seq);
            } else if (auto c = cp1252(cp)) {
                add(Script::Standard, std::string_view(&*c, 1));
            } else if (is_cjk(cp)) {
                if (!cjk_file())
                    return fail("The text {} cannot be shown: no CJK font on this system", text::quoted(utf8));
                add(Script::Cjk, seq);
            } else {
                if (face.file.empty())
                    return fail("The text {} cannot be shown in the font {}", text::quoted(utf8), face.standard);
                add(Script::Latin, seq);
            }
        }
        return out;
    }

    // The font of a run.
    Result<HPDF_Font> run_font(bool bold, Script script) {
        const FontFace& face = bold ? family_.bold : family_.regular;
        if (script == Script::Standard || (script == Script::Latin && face.embedded())) return font(bold);
        return embedded_font(script == Script::Cjk ? family_.cjk : face.file);
    }

    // The family's CJK font, when it has one.
    std::optional<fs::path> cjk_file() const {
        if (family_.cjk.empty()) return std::nullopt;
        return family_.cjk;
    }

    // One embedded copy per file, whatever faces it serves.
    Result<HPDF_Font> embedded_font(const fs::path& file) {
        auto it = loaded_.find(file);
        if (it == loaded_.end()) {
            const bool collection = is_font_collection(file);
            const char* name = collection ? HPDF_LoadTTFontFromFile2(doc_, file.c_str(), 0, HPDF_TRUE)
                                          : HPDF_LoadTTFontFromFile(doc_, file.c_str(), HPDF_TRUE);
            if (!name) {
                KTRY(check(HPDF_ITEM_NOT_FOUND, fmt::format("loading the font {}", text::quoted(file))));
                return fail("Cannot load the font {}", text::quoted(file));
            }
            it = loaded_.emplace(file, HPDF_GetFont(doc_, name, "UTF-8")).first;
        }
        KTRY(check(it->second ? HPDF_OK : HPDF_ITEM_NOT_FOUND, "choosing a font"));
        return it->second;
    }

    Result<HPDF_Font> font(bool bold) {
        HPDF_Font& slot = bold ? bold_ : regular_;
        if (slot) return slot;
        const FontFace& face = bold ? family_.bold : family_.regular;
        if (!face.embedded()) slot = HPDF_GetFont(doc_, face.standard.c_str(), "WinAnsiEncoding");
        else slot = KTRY(embedded_font(face.file));
        KTRY(check(slot ? HPDF_OK : HPDF_ITEM_NOT_FOUND, "choosing a font"));
        return slot;
    }

    // Width in points of one run.
    Result<double> width(bool bold, double size, const Run& run) {
        const HPDF_Font f = KTRY(run_font(bold, run.script));
        const HPDF_TextWidth w = HPDF_Font_TextWidth(f, reinterpret_cast<const HPDF_BYTE*>(run.bytes.data()),
                                                     static_cast<HPDF_UINT>(run.bytes.size()));
        KTRY(check(HPDF_OK, "measuring text"));
        return w.width * size / 1000.0;
    }

    Result<double> text_width(const TextStyle& style, std::string_view utf8) {
        double total = 0;
        for (const Run& run : KTRY(runs(style.bold, utf8))) total += KTRY(width(style.bold, style.size, run));
        return total;
    }

    Result<HPDF_Page> add_page() {
        HPDF_Page page = HPDF_AddPage(doc_);
        KTRY(check(page ? HPDF_OK : HPDF_INVALID_PAGE, "adding a page"));
        KTRY(check(HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(kPageWidth)), "sizing a page"));
        KTRY(check(HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(kPageHeight)), "sizing a page"));
        return page;
    }

    Status draw_text(HPDF_Page page, const TextStyle& style, double x, double baseline, std::string_view utf8) {
        const std::vector<Run> parts = KTRY(runs(style.bold, utf8));
        if (parts.empty()) return ok();
        const auto set_font = [&](const Run& run) -> Status {
            const HPDF_Font f = KTRY(run_font(style.bold, run.script));
            return check(HPDF_Page_SetFontAndSize(page, f, static_cast<HPDF_REAL>(style.size)), "drawing text");
        };
        KTRY(check(HPDF_Page_BeginText(page), "drawing text"));
        KTRY(set_font(parts.front()));
        KTRY(check(HPDF_Page_SetRGBFill(page, static_cast<HPDF_REAL>(style.colour.r / 255.0),
                                        static_cast<HPDF_REAL>(style.colour.g / 255.0),
                                        static_cast<HPDF_REAL>(style.colour.b / 255.0)),
                   "drawing text"));
        for (const Run& run : parts) {
            if (&run != &parts.front()) KTRY(set_font(run));
            KTRY(check(HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(baseline),
                                         run.bytes.c_str()),
                       "drawing text"));
            x += KTRY(width(style.bold, style.size, run));
        }
        return check(HPDF_Page_EndText(page), "drawing text");
    }

    // The picture of a file, or nothing when it cannot be used (no message).
    // The picture is decoded here in full first: the library's own PNG
    // reader aborts the process on damaged data, so it only ever gets the
    // decoded samples; a JPEG goes in as it is, once it is known to decode.
    std::optional<LoadedPicture> picture(const fs::path& path) {
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
        auto bytes = atomic_file::read_file(path);
        if (!bytes) return std::nullopt;
        auto decoded = rushes_log::picture::decode(*bytes);
        if (!decoded || decoded->alpha) return std::nullopt;  // an alpha channel, even an opaque one
        HPDF_Image image = nullptr;
        if (decoded->format == rushes_log::picture::Format::Png) {
            image = HPDF_LoadRawImageFromMem(doc_, reinterpret_cast<const HPDF_BYTE*>(decoded->rgb.data()),
                                             decoded->width, decoded->height, HPDF_CS_DEVICE_RGB, 8);
        } else {
            image = HPDF_LoadJpegImageFromMem(doc_, reinterpret_cast<const HPDF_BYTE*>(bytes->data()),
                                              static_cast<HPDF_UINT>(bytes->size()));
        }
        if (!image || !check(HPDF_OK, "loading a picture")) {
            error_ = {};
            HPDF_ResetError(doc_);
            return std::nullopt;
        }
        const double w = HPDF_Image_GetWidth(image), h = HPDF_Image_GetHeight(image);
        if (w <= 0 || h <= 0) return std::nullopt;
        return LoadedPicture{image, w * 72.0 / kPicturePpi, h * 72.0 / kPicturePpi};
    }

    Status draw_picture(HPDF_Page page, const LoadedPicture& p, double x, double y) {
        return check(HPDF_Page_DrawImage(page, p.image, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y),
                                         static_cast<HPDF_REAL>(p.width), static_cast<HPDF_REAL>(p.height)),
                     "drawing a picture");
    }

    Result<std::string> bytes() {
        KTRY(check(HPDF_SaveToStream(doc_), "writing the document"));
        std::string out;
        out.resize(HPDF_GetStreamSize(doc_));
        std::size_t done = 0;
        while (done < out.size()) {
            auto len = static_cast<HPDF_UINT32>(out.size() - done);
            const HPDF_STATUS st = HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data() + done), &len);
            done += len;
            if (st == HPDF_STREAM_EOF) break;
            KTRY(check(st, "reading the written document"));
            if (len == 0) break;
        }
        out.resize(done);
        error_ = {};
        HPDF_ResetError(doc_);
        return out;
    }

    // The font files embedded so far.
    std::vector<fs::path> embedded_files() const {
        std::vector<fs::path> out;
        for (const auto& [file, font] : loaded_) out.push_back(file);
        return out;
    }

private:
    const FontFamily& family_;
    HPDF_Doc doc_ = nullptr;
    LibraryError error_;
    HPDF_Font regular_ = nullptr;
    HPDF_Font bold_ = nullptr;
    std::map<fs::path, HPDF_Font> loaded_;
};

// Where a picture size such as "1920x1080" may break: just after its "x"
// (between digits); npos for any other word.
std::size_t resolution_break(std::string_view word) {
    const std::size_t x = word.find('x');
    if (x == 0 || x == std::string_view::npos || x + 1 >= word.size()) return std::string_view::npos;
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(word.substr(0, x)) && digits(word.substr(x + 1)) ? x + 1 : std::string_view::npos;
}

// The pieces of a text that wrapping keeps whole: its words, a picture
// size split after its "x".
std::vector<std::string> unbreakable_pieces(std::string_view raw) {
    const std::string text = text::lossy_utf8(raw);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string_view word = std::string_view(text).substr(i, end - i);
        if (const std::size_t x = resolution_break(word); x != std::string_view::npos) {
            out.emplace_back(word.substr(0, x));
            out.emplace_back(word.substr(x));
        } else {
            out.emplace_back(word);
        }
        i = end;
    }
    return out;
}

// Breaks a text into lines no wider than `width`: at blanks, a picture size
// after its "x", and a word wider than the whole width between characters.
Result<std::vector<std::string>> wrap(Writer& w, const TextStyle& style, std::string_view raw, double width) {
    const std::string text = text::lossy_utf8(raw);
    std::vector<std::string> lines;
    std::string current, pending_blanks;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            const std::size_t end = text.find_first_not_of(' ', i);
            pending_blanks = text.substr(i, (end == std::string::npos ? text.size() : end) - i);
            i = end == std::string::npos ? text.size() : end;
            continue;
        }
        const std::size_t end = std::min(text.find(' ', i), text.size());
        std::string word = text.substr(i, end - i);
        i = end;

        const std::string candidate = current.empty() ? word : current + pending_blanks + word;
        pending_blanks.clear();
        if (KTRY(w.text_width(style, candidate)) <= width + kEpsilon) {
            current = candidate;
            continue;
        }
        if (!current.empty()) lines.push_back(std::exchange(current, {}));
        while (KTRY(w.text_width(style, word)) > width + kEpsilon) {
            // A picture size ("1920x1080") breaks after its "x" first.
            if (const std::size_t x = resolution_break(word);
                x != std::string::npos &&
                KTRY(w.text_width(style, std::string_view(word).substr(0, x))) <= width + kEpsilon) {
                lines.push_back(word.substr(0, x));
                word.erase(0, x);
                continue;
            }
            // The longest run of whole characters that fits, at least one.
            std::size_t cut = sequence_length(word, 0);
            for (std::size_t next = cut; next < word.size();) {
                next += sequence_length(word, next);
                if (KTRY(w.text_width(style, std::string_view(word).substr(0, next))) > width + kEpsilon) break;
                cut = next;
            }
            if (cut >= word.size()) break;
            lines.push_back(word.substr(0, cut));
            word.erase(0, cut);
        }
        current = std::move(word);
    }
    lines.push_back(std::move(current));
    return lines;
}

// The vertical flow over pages.
class Flow {
public:
    explicit Flow(Writer& w) : w_(w) {}

    Status paragraph(const Paragraph& p, double x, double width) {
        const std::vector<std::string> lines = KTRY(wrap(w_, p.style, p.text, width));
        const double lh = line_height(p.style.size);
        for (const std::string& line : lines) {
            KTRY(reserve(lh));
            double left = x;
            if (p.centred) left += std::max(0.0, (width - KTRY(w_.text_width(p.style, line))) / 2);
            KTRY(w_.draw_text(page_, p.style, left, y_ - p.style.size * kAscentFactor, line));
            y_ -= lh;
            fresh_ = false;
        }
        return ok();
    }

    Status gap(const Gap& g) {
        if (!page_) KTRY(new_page());
        const double h = g.lines * line_height(kDefaultSize);
        if (y_ - h < kMargin - kEpsilon) return new_page();  // the rest of the page is the gap
        y_ -= h;
        return ok();
    }

    Status table(const Table& t) {
        const std::vector<double> widths = KTRY(column_widths(t));

        for (const std::vector<Cell>& row : t.rows()) {
            // Measure every cell, then place the row whole.
            struct Placed {
                std::vector<std::string> lines;
                TextStyle style;
                std::optional<LoadedPicture> picture;
                double height = 0;
            };
            std::vector<Placed> placed;
            double row_height = 0;
            for (std::size_t c = 0; c < row.size(); ++c) {
                // Text starts a little in from the cell's left edge.
                const double inner = std::max(1.0, widths[c] - kCellPadding);
                Placed p;
                const Paragraph* text = std::get_if<Paragraph>(&row[c]);
                if (const Picture* pic = std::get_if<Picture>(&row[c])) {
                    p.picture = w_.picture(pic->path);
                    const double room = std::max(1.0, widths[c] - 2 * kCellPadding);
                    if (p.picture && p.picture->width > room) {  // never over the next column
                        const double scale = room / p.picture->width;
                        p.picture->width *= scale;
                        p.picture->height *= scale;
                    }
                    if (!p.picture) text = &pic->fallback;
                }
                if (p.picture) {
                    p.height = p.picture->height;
                } else {
                    // A word too wide for its cell first gets a smaller
                    // font; only then is it broken.
                    p.style = text->style;
                    for (int step = 0;
                         step < kShrinkSteps && KTRY(widest_piece(p.style, text->text)) > inner + kEpsilon &&
                         p.style.size - kShrinkStep >= kSmallestSize - kEpsilon;
                         ++step)
                        p.style.size -= kShrinkStep;
                    p.lines = KTRY(wrap(w_, p.style, text->text, inner));
                    p.height = static_cast<double>(p.lines.size()) * line_height(p.style.size);
                }
                row_height = std::max(row_height, p.height);
                placed.push_back(std::move(p));
            }

            KTRY(reserve(row_height));
            double x = kMargin;
            for (std::size_t c = 0; c < placed.size(); ++c) {
                const Placed& p = placed[c];
                if (p.picture) {
                    KTRY(w_.draw_picture(page_, *p.picture, x + (widths[c] - p.picture->width) / 2,
                                         y_ - p.picture->height));
                } else {
                    double top = y_;
                    for (const std::string& line : p.lines) {
                        KTRY(w_.draw_text(page_, p.style, x + kCellPadding, top - p.style.size * kAscentFactor, line));
                        top -= line_height(p.style.size);
                    }
                }
                x += widths[c];
            }
            y_ -= row_height;
            fresh_ = false;
        }
        return ok();
    }

private:
    Result<double> widest_piece(const TextStyle& style, std::string_view text) {
        double widest = 0;
        for (const std::string& piece : unbreakable_pieces(text))
            widest = std::max(widest, KTRY(w_.text_width(style, piece)));
        return widest;
    }

    // The columns sized for what they hold: each first gets its widest
    // unbreakable piece (header and values; a picture column its share by
    // weight), then the room left goes to the columns whose texts would
    // still wrap, up to their longest text, and what remains by weight to
    // the text columns. When even the pieces do not fit, every column
    // shrinks in proportion (and its widest words shrink or break).
    Result<std::vector<double>> column_widths(const Table& t) {
        const double usable = kPageWidth - 2 * kMargin;
        const std::size_t n = t.weights().size();
        unsigned total = 0;
        for (unsigned weight : t.weights()) total += std::max(1u, weight);
        std::vector<double> share(n), least(n, 0), wanted(n, 0);
        std::vector<bool> picture(n, false);
        for (std::size_t c = 0; c < n; ++c) share[c] = usable * std::max(1u, t.weights()[c]) / total;
        for (const std::vector<Cell>& row : t.rows())
            for (std::size_t c = 0; c < n && c < row.size(); ++c) {
                if (std::holds_alternative<Picture>(row[c])) {
                    picture[c] = true;
                    continue;
                }
                const Paragraph& p = std::get<Paragraph>(row[c]);
                least[c] = std::max(least[c], KTRY(widest_piece(p.style, p.text)) + kCellPadding);
                wanted[c] = std::max(wanted[c], KTRY(w_.text_width(p.style, p.text)) + kCellPadding);
            }
        std::vector<double> widths(n);
        double sum = 0;
        for (std::size_t c = 0; c < n; ++c) {
            // A single word may claim at most a quarter of the page.
            widths[c] = picture[c] ? share[c] : std::min(std::max(least[c], 1.0), usable / 4);
            wanted[c] = picture[c] ? share[c] : std::max(widths[c], wanted[c]);
            sum += widths[c];
        }
        if (sum > usable) {
            for (double& w : widths) w *= usable / sum;
            return widths;
        }
        double room = usable - sum, short_of = 0;
        for (std::size_t c = 0; c < n; ++c) short_of += wanted[c] - widths[c];
        if (short_of > kEpsilon) {
            const double part = std::min(1.0, room / short_of);
            for (std::size_t c = 0; c < n; ++c) {
                const double more = (wanted[c] - widths[c]) * part;
                widths[c] += more;
                room -= more;
            }
        }
        unsigned text_weights = 0;
        for (std::size_t c = 0; c < n; ++c)
            if (!picture[c]) text_weights += std::max(1u, t.weights()[c]);
        for (std::size_t c = 0; c < n && text_weights > 0; ++c)
            if (!picture[c]) widths[c] += room * std::max(1u, t.weights()[c]) / text_weights;
        return widths;
    }

    Status new_page() {
        page_ = KTRY(w_.add_page());
        y_ = kPageHeight - kMargin;
        fresh_ = true;
        return ok();
    }

    // Room for `height` on this page or the next; an element taller than an
    // empty page is refused rather than pushed on for ever.
    Status reserve(double height) {
        if (!page_) KTRY(new_page());
        if (y_ - height >= kMargin - kEpsilon) return ok();
        if (fresh_) return fail(kNoFit);
        KTRY(new_page());
        if (y_ - height < kMargin - kEpsilon) return fail(kNoFit);
        return ok();
    }

    Writer& w_;
    HPDF_Page page_ = nullptr;
    double y_ = 0;
    bool fresh_ = true;
};

}  // namespace

Status Table::push_row(std::vector<Cell> cells) {
    if (cells.size() != weights_.size())
        return fail("A row of {} cells does not fit a table of {} columns", cells.size(), weights_.size());
    rows_.push_back(std::move(cells));
    return ok();
}

Result<std::string> render(const Document& doc, const FontFamily& family) {
    auto writer = std::make_unique<Writer>(family);
    KTRY(writer->open(doc.title));
    Flow flow(*writer);
    const double usable = kPageWidth - 2 * kMargin;
    for (const Element& e : doc.elements) {
        if (const auto* p = std::get_if<Paragraph>(&e)) KTRY(flow.paragraph(*p, kMargin, usable));
        else if (const auto* g = std::get_if<Gap>(&e)) KTRY(flow.gap(*g));
        else KTRY(flow.table(std::get<Table>(e)));
    }
    if (doc.elements.empty()) KTRY(flow.gap(Gap{0}));  // a document has at least one page
    const std::string written = KTRY(writer->bytes());
    // The library's subsets lack the deeper components of composite glyphs.
    return complete_embedded_fonts(written, writer->embedded_files());
}

}  // namespace korvel::rushes_log::pdf
