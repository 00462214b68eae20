// Completing the embedded TrueType programs of a rendered PDF.
//
// The PDF library embeds only the glyphs a document uses, but of a composite
// glyph (most Chinese characters of the WenQuanYi fonts are built from
// components that are themselves composites) it keeps the first level of
// components only, so such characters come out blank. This pass rebuilds
// each embedded program's glyph table from the original font file with every
// component the used glyphs need, at any depth.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace korvel::rushes_log::pdf {

// `subset`: a TrueType program whose non-empty glyphs are the used ones.
// `original`: the font it was cut from (a TrueType file, or a collection
// whose first font is meant), with the same number of glyphs. Answers
// `subset` with its "glyf" and "loca" tables rebuilt (long offsets) from
// `original`: the used glyphs and all their components.
Result<std::string> complete_glyph_subset(std::string_view subset, std::string_view original);

// Applies complete_glyph_subset to every "FontFile2" program of `pdf` cut
// from one of `font_files` (matched by glyph count and by the outlines of
// the used glyphs). Answers the document.
Result<std::string> complete_embedded_fonts(std::string_view pdf, const std::vector<std::filesystem::path>& font_files);

}  // namespace korvel::rushes_log::pdf
