// The rushes log as delimited text: comma-separated (CSV) or tab-separated
// (TSV), UTF-8 without a byte-order mark, every line ended by a line feed.
// A header line, one line per entry, an empty line and the totals line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "rushes_log/labels.hpp"
#include "rushes_log/rushes_log.hpp"
#include "util/result.hpp"

namespace korvel::rushes_log {

enum class Delimited { Csv, Tsv };

// Whether a spreadsheet would read the text as a formula: it begins with
// "=", "+", "-", "@", a tab or a carriage return.
bool starts_like_formula(std::string_view field);

// A text that starts like a formula first gets a leading apostrophe, so a
// spreadsheet shows it as text. Then TSV: tabs and line feeds become blanks.
// CSV: a text holding a comma, a double quote or a line feed is quoted with
// its quotes doubled.
std::string escape_field(std::string_view field, Delimited kind);

std::string export_to_string_localized(const RushesLogReport& report, Delimited kind, const ReportLocale& locale);

// Writes the text through a temporary file beside `path` and answers the
// path as text. "Failed to write rushes log to {}" (the path quoted) with
// the system's reason as the cause.
Result<std::string> export_to_file_localized(const RushesLogReport& report, Delimited kind,
                                             const std::filesystem::path& path, const ReportLocale& locale);

}  // namespace korvel::rushes_log
