// The fonts of the rushes-log PDF: chosen from fixed lists of font files,
// preferring the standard PDF faces (Helvetica and its bold and oblique
// faces, supplied by every PDF reader and never embedded) when a complete
// metric-compatible Latin family is on the machine, and embedding a font file
// only where it must (a Chinese font, or an incomplete Latin family).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace korvel::rushes_log::pdf {

// One face: a standard face (drawn by name, text in Windows-1252) or a font
// file embedded in the document (for a collection, its first font).
struct FontFace {
    std::string standard;        // "Helvetica", "Helvetica-Bold", ...; empty for an embedded face
    std::filesystem::path file;  // the font file (the metrics of a standard face)

    bool embedded() const { return standard.empty(); }
    bool operator==(const FontFace&) const = default;
};

struct FontFamily {
    FontFace regular, bold, italic, bold_italic;
    // A CJK font embedded (as a subset) for the CJK text of a document
    // drawn in standard faces; empty when the machine has none.
    std::filesystem::path cjk;
    bool operator==(const FontFamily&) const = default;
};

// Regular, bold, italic, bold italic.
using LatinSet = std::array<std::string, 4>;

// The Latin candidate sets, in the order they are tried.
std::vector<LatinSet> latin_font_candidates();

// Where fonts are looked for. `system()` gives the fixed lists of this
// program; tests pass their own.
struct FontSources {
    std::vector<std::string> chinese;  // in order of preference
    std::vector<LatinSet> latin;
    std::vector<std::string> latin_folders;  // each may hold the four "LiberationSans-*.ttf"

    static FontSources system();
};

// Whether the file is a font collection (its first font is the one used).
bool is_font_collection(const std::filesystem::path& file);

// Whether the PDF writer can read and embed the font file (the first font of
// a collection). CFF-outline fonts, for one, exist but do not load.
bool font_file_loads(const std::filesystem::path& file);

// The family for an English or a Chinese document, with the first Chinese
// font that loads as its `cjk` font. Fails with "Cannot
// generate PDF: no suitable font found on this system" (cause "No suitable
// font found for PDF generation").
Result<FontFamily> choose_font_family(bool chinese, const FontSources& sources = FontSources::system());

}  // namespace korvel::rushes_log::pdf
