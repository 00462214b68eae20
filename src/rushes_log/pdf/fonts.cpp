/*
 * Picks the font files for a PDF by trying candidates in order and test-loading them with the PDF
 * library. Latin text gets standard faces from a complete set, else embedded files from an
 * incomplete set, else a folder's four files. The first Chinese font that loads is recorded in the
 * family in either language, and for a Chinese document it also becomes the regular face. Since
 * order decides, moving a list entry changes which font a machine ends up with.
 */
#include "rushes_log/pdf/fonts.hpp"

#include <fstream>
#include <optional>
#include <system_error>

#include <hpdf.h>

namespace korvel::rushes_log::pdf {

namespace fs = std::filesystem;

namespace {

// Does nothing on purpose: a font that fails to load is an expected answer here, and
// font_file_loads reads the outcome from the document itself.
void ignore_errors(HPDF_STATUS, HPDF_STATUS, void*) {}

// An empty path counts as missing, and the error_code overload turns a file system error into
// false instead of an exception.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::path(path), ec);
}

// The empty standard name is what marks a face as embedded.
FontFace embedded(const std::string& file) { return FontFace{"", fs::path(file)}; }

// Pass A: the first set whose four files exist and load, drawn as the
// standard faces with the files' metrics.
std::optional<FontFamily> complete_set(const std::vector<LatinSet>& sets) {
    static constexpr const char* kStandard[4] = {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique",
                                                 "Helvetica-BoldOblique"};
    for (const LatinSet& set : sets) {
        bool usable = true;
        // The && stops at the first bad file, so the costly test load is skipped for the rest of
        // the set.
        for (const std::string& f : set) usable = usable && exists(f) && font_file_loads(f);
        if (!usable) continue;
        // The file beside each standard name is more than a source of metrics: the layout code
        // embeds it for characters that Windows-1252 lacks.
        return FontFamily{{kStandard[0], set[0]},
                          {kStandard[1], set[1]},
                          {kStandard[2], set[2]},
                          {kStandard[3], set[3]}};
    }
    return std::nullopt;
}

// Pass B: the first set with its regular and bold files whose existing files
// all load, embedded; a missing italic is the regular face, a missing bold
// italic the bold face.
std::optional<FontFamily> partial_set(const std::vector<LatinSet>& sets) {
    for (const LatinSet& set : sets) {
        // Regular and bold are required because they stand in for the two italics below.
        if (!exists(set[0]) || !exists(set[1])) continue;
        bool usable = true;
        for (const std::string& f : set)
            if (exists(f)) usable = usable && font_file_loads(f);
        if (!usable) continue;
        // With the italic present and the bold italic absent, the faces are set[0], set[1], set[2]
        // and set[1]. An italic that exists but does not load has already ruled the set out.
        return FontFamily{embedded(set[0]), embedded(set[1]), embedded(exists(set[2]) ? set[2] : set[0]),
                          embedded(exists(set[3]) ? set[3] : set[1])};
    }
    return std::nullopt;
}

// Unlike partial_set this accepts no gaps: one style that is absent or does not load rejects the
// folder.
std::optional<FontFamily> folder_family(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(folder), ec)) return std::nullopt;
    std::array<std::string, 4> files;
    const char* styles[4] = {"Regular", "Bold", "Italic", "BoldItalic"};
    for (int i = 0; i < 4; ++i) {
        files[static_cast<std::size_t>(i)] =
            (fs::path(folder) / (std::string("LiberationSans-") + styles[i] + ".ttf")).string();
        if (!font_file_loads(files[static_cast<std::size_t>(i)])) return std::nullopt;
    }
    return FontFamily{embedded(files[0]), embedded(files[1]), embedded(files[2]), embedded(files[3])};
}

Result<FontFamily> latin_family(const FontSources& s) {
    if (auto f = complete_set(s.latin)) return *f;
    if (auto f = partial_set(s.latin)) return *f;
    for (const std::string& folder : s.latin_folders)
        if (auto f = folder_family(folder)) return *f;
    return fail(Error(ErrorKind::NotFound, "No suitable font found for PDF generation")
                    .context("Cannot generate PDF: no suitable font found on this system"));
}

}  // namespace

// The position within a set carries meaning: complete_set pairs index 0 to 3 with the four
// Helvetica names, and partial_set takes its substitutes by index.
std::vector<LatinSet> latin_font_candidates() {
    return {
        {"/System/Library/Fonts/Supplemental/Arial.ttf", "/System/Library/Fonts/Supplemental/Arial Bold.ttf",
         "/System/Library/Fonts/Supplemental/Arial Italic.ttf",
         "/System/Library/Fonts/Supplemental/Arial Bold Italic.ttf"},
        {"C:\\Windows\\Fonts\\arial.ttf", "C:\\Windows\\Fonts\\arialbd.ttf", "C:\\Windows\\Fonts\\ariali.ttf",
         "C:\\Windows\\Fonts\\arialbi.ttf"},
        {"/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
         "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
         "/usr/share/fonts/truetype/liberation/LiberationSans-Italic.ttf",
         "/usr/share/fonts/truetype/liberation/LiberationSans-BoldItalic.ttf"},
        {"/usr/share/fonts/liberation-sans/LiberationSans-Regular.ttf",
         "/usr/share/fonts/liberation-sans/LiberationSans-Bold.ttf",
         "/usr/share/fonts/liberation-sans/LiberationSans-Italic.ttf",
         "/usr/share/fonts/liberation-sans/LiberationSans-BoldItalic.ttf"},
    };
}

FontSources FontSources::system() {
    FontSources s;
    s.chinese = {
        "/System/Library/Fonts/Supplemental/NISC18030.ttf",
        "/Library/Fonts/RODE Noto Sans CJK SC R.otf",
        "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
        "/Library/Fonts/Arial Unicode.ttf",
        "C:\\Windows\\Fonts\\msyh.ttc",
        "C:\\Windows\\Fonts\\simhei.ttf",
        "C:\\Windows\\Fonts\\simsun.ttc",
        "C:\\Windows\\Fonts\\Deng.ttf",
        "C:\\Windows\\Fonts\\NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    };
    s.latin = latin_font_candidates();
    s.latin_folders = {"/usr/share/fonts/truetype/liberation", "/usr/share/fonts/liberation-sans"};
    return s;
}

bool is_font_collection(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    // A file that cannot be opened or holds fewer than four bytes leaves the stream failed, so it
    // counts as a single font.
    return in && std::string_view(magic, 4) == "ttcf";
}

// Loads the font into a throwaway document with the same calls and embedding flag as the real
// writer, so a font accepted here is one the writer can take. Each call that gets as far as
// loading parses the file anew.
bool font_file_loads(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    HPDF_Doc doc = HPDF_New(ignore_errors, nullptr);
    if (!doc) return false;
    const char* name = is_font_collection(file) ? HPDF_LoadTTFontFromFile2(doc, file.c_str(), 0, HPDF_TRUE)
                                                : HPDF_LoadTTFontFromFile(doc, file.c_str(), HPDF_TRUE);
    // Read before HPDF_Free, which releases the document and the name with it.
    const bool loaded = name != nullptr && HPDF_GetError(doc) == HPDF_OK;
    HPDF_Free(doc);
    return loaded;
}

Result<FontFamily> choose_font_family(bool chinese, const FontSources& sources) {
    std::optional<std::string> cjk;
    for (const std::string& candidate : sources.chinese)
        if (exists(candidate) && font_file_loads(candidate)) {
            cjk = candidate;
            break;
        }
    const auto with_cjk = [&](FontFamily family) {
        if (cjk) family.cjk = fs::path(*cjk);
        return family;
    };
    // An English document, or a Chinese one without a usable Chinese font, needs a Latin family;
    // this is the one path that can fail.
    if (!chinese || !cjk) return with_cjk(KTRY(latin_family(sources)));

    std::optional<FontFamily> latin = complete_set(sources.latin);
    if (!latin) latin = partial_set(sources.latin);
    // Without a Latin set the Chinese font serves as all four faces, so bold and italic look like
    // regular.
    if (!latin) return with_cjk(FontFamily{embedded(*cjk), embedded(*cjk), embedded(*cjk), embedded(*cjk)});
    FontFamily family = *latin;
    // Bold and italic stay Latin. The regular face has the same path as `cjk`, by which the layout
    // code sees that it needs no switch to the CJK font.
    family.regular = embedded(*cjk);
    return with_cjk(std::move(family));
}

}  // namespace korvel::rushes_log::pdf
