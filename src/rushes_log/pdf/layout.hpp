// A small layout writer for the rushes-log PDF: a vertical sequence of
// paragraphs, gaps and tables flowed over A4 pages with 15 mm margins, drawn
// with the PDF library. Paragraphs wrap at blanks; a word wider than its
// width is broken between characters. An element that cannot be placed even
// on an empty page ends the rendering with an error.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "rushes_log/pdf/fonts.hpp"
#include "util/result.hpp"

namespace korvel::rushes_log::pdf {

struct Rgb {
    double r = 0, g = 0, b = 0;  // 0 to 255
};

struct TextStyle {
    double size = 12;
    bool bold = false;
    Rgb colour;
};

struct Paragraph {
    std::string text;
    TextStyle style;
    bool centred = false;
};

// An empty vertical space of `lines` times the line height of the default
// (12-point) text.
struct Gap {
    double lines = 1;
};

// A PNG or JPEG picture at 300 pixels per inch, centred in its cell and
// scaled down (aspect kept) when wider than the cell; `fallback` stands in
// when the file cannot be used (missing, unreadable, not a picture, or a
// picture with an alpha channel).
struct Picture {
    std::filesystem::path path;
    Paragraph fallback;
};

using Cell = std::variant<Paragraph, Picture>;

class Table {
public:
    // Column widths in proportion to the weights (each at least 1).
    explicit Table(std::vector<unsigned> weights) : weights_(std::move(weights)) {}

    // One cell per column, else refused.
    Status push_row(std::vector<Cell> cells);

    const std::vector<unsigned>& weights() const { return weights_; }
    const std::vector<std::vector<Cell>>& rows() const { return rows_; }

private:
    std::vector<unsigned> weights_;
    std::vector<std::vector<Cell>> rows_;
};

using Element = std::variant<Paragraph, Gap, Table>;

struct Document {
    std::string title;  // document metadata
    std::vector<Element> elements;
};

// Page geometry in points.
inline constexpr double kMm = 72.0 / 25.4;
inline constexpr double kPageWidth = 210 * kMm;
inline constexpr double kPageHeight = 297 * kMm;
inline constexpr double kMargin = 15 * kMm;

// Lays the document out and answers the PDF's bytes. Failures carry their
// reason: "Could not fit an element on a new page", a text the font cannot
// show, or an error of the PDF library.
Result<std::string> render(const Document& doc, const FontFamily& family);

}  // namespace korvel::rushes_log::pdf
