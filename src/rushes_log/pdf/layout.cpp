#include "rushes_log/pdf/layout.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <hpdf.h>

#include "files/atomic_file.hpp"
#include "rushes_log/pdf/glyph_closure.hpp"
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
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
        {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
        {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
        {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
        {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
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

struct LoadedPicture {
    HPDF_Image image;
    double width;   // points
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

    // The bytes of a text for the face: Windows-1252 for a standard face,
    // UTF-8 for an embedded one.
    Result<std::string> encode(bool bold, std::string_view utf8) {
        const std::string valid = text::lossy_utf8(utf8);
        const FontFace& face = bold ? family_.bold : family_.regular;
        std::string out;
        out.reserve(valid.size());
        for (std::size_t i = 0; i < valid.size();) {
            const std::size_t n = sequence_length(valid, i);
            const char32_t cp = decode(valid, i, n);
            if (cp < 0x20 || cp == 0x7F) {  // control characters (a tab in a name) show as a blank
                out += ' ';
                i += n;
                continue;
            }
            if (face.embedded()) {
                out.append(valid, i, n);
            } else if (auto c = cp1252(cp)) {
                out += *c;
            } else {
                return fail("The text {} cannot be shown in the font {}", text::quoted(utf8), face.standard);
            }
            i += n;
        }
        return out;
    }

    Result<HPDF_Font> font(bool bold) {
        HPDF_Font& slot = bold ? bold_ : regular_;
        if (slot) return slot;
        const FontFace& face = bold ? family_.bold : family_.regular;
        if (!face.embedded()) {
            slot = HPDF_GetFont(doc_, face.standard.c_str(), "WinAnsiEncoding");
        } else {
            // One embedded copy per file, whatever faces it serves.
            auto it = loaded_.find(face.file);
            if (it == loaded_.end()) {
                const bool collection = is_font_collection(face.file);
                const char* name = collection ? HPDF_LoadTTFontFromFile2(doc_, face.file.c_str(), 0, HPDF_TRUE)
                                              : HPDF_LoadTTFontFromFile(doc_, face.file.c_str(), HPDF_TRUE);
                if (!name) {
                    KTRY(check(HPDF_ITEM_NOT_FOUND, fmt::format("loading the font {}", text::quoted(face.file))));
                    return fail("Cannot load the font {}", text::quoted(face.file));
                }
                it = loaded_.emplace(face.file, HPDF_GetFont(doc_, name, "UTF-8")).first;
            }
            slot = it->second;
        }
        KTRY(check(slot ? HPDF_OK : HPDF_ITEM_NOT_FOUND, "choosing a font"));
        return slot;
    }

    // Width in points of an already encoded text.
    Result<double> width(bool bold, double size, const std::string& bytes) {
        const HPDF_Font f = KTRY(font(bold));
        const HPDF_TextWidth w =
            HPDF_Font_TextWidth(f, reinterpret_cast<const HPDF_BYTE*>(bytes.data()), static_cast<HPDF_UINT>(bytes.size()));
        KTRY(check(HPDF_OK, "measuring text"));
        return w.width * size / 1000.0;
    }

    Result<double> text_width(const TextStyle& style, std::string_view utf8) {
        return width(style.bold, style.size, KTRY(encode(style.bold, utf8)));
    }

    Result<HPDF_Page> add_page() {
        HPDF_Page page = HPDF_AddPage(doc_);
        KTRY(check(page ? HPDF_OK : HPDF_INVALID_PAGE, "adding a page"));
        KTRY(check(HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(kPageWidth)), "sizing a page"));
        KTRY(check(HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(kPageHeight)), "sizing a page"));
        return page;
    }

    Status draw_text(HPDF_Page page, const TextStyle& style, double x, double baseline, std::string_view utf8) {
        const std::string bytes = KTRY(encode(style.bold, utf8));
        if (bytes.empty()) return ok();
        const HPDF_Font f = KTRY(font(style.bold));
        KTRY(check(HPDF_Page_BeginText(page), "drawing text"));
        KTRY(check(HPDF_Page_SetFontAndSize(page, f, static_cast<HPDF_REAL>(style.size)), "drawing text"));
        KTRY(check(HPDF_Page_SetRGBFill(page, static_cast<HPDF_REAL>(style.colour.r / 255.0),
                                        static_cast<HPDF_REAL>(style.colour.g / 255.0),
                                        static_cast<HPDF_REAL>(style.colour.b / 255.0)),
                   "drawing text"));
        KTRY(check(HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(baseline), bytes.c_str()),
                   "drawing text"));
        return check(HPDF_Page_EndText(page), "drawing text");
    }

    // The picture of a file, or nothing when it cannot be used (no message).
    std::optional<LoadedPicture> picture(const fs::path& path) {
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) return std::nullopt;
        auto bytes = atomic_file::read_file(path);
        if (!bytes) return std::nullopt;
        const auto* data = reinterpret_cast<const HPDF_BYTE*>(bytes->data());
        const auto size = static_cast<HPDF_UINT>(bytes->size());
        HPDF_Image image = nullptr;
        if (bytes->starts_with("\x89PNG\r\n\x1a\n") && bytes->size() > 25) {
            const auto colour_type = static_cast<unsigned char>((*bytes)[25]);
            if (colour_type & 4) return std::nullopt;  // an alpha channel, even an opaque one
            image = HPDF_LoadPngImageFromMem(doc_, data, size);
        } else if (bytes->starts_with("\xFF\xD8\xFF")) {
            image = HPDF_LoadJpegImageFromMem(doc_, data, size);
        } else {
            return std::nullopt;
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

// Breaks a text into lines no wider than `width`: at blanks, and a word
// wider than the whole width between characters.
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
        const double usable = kPageWidth - 2 * kMargin;
        unsigned total = 0;
        for (unsigned weight : t.weights()) total += std::max(1u, weight);
        std::vector<double> widths;
        for (unsigned weight : t.weights()) widths.push_back(usable * std::max(1u, weight) / total);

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
                    p.lines = KTRY(wrap(w_, text->style, text->text, inner));
                    p.style = text->style;
                    p.height = static_cast<double>(p.lines.size()) * line_height(text->style.size);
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
