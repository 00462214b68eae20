// The rushes log as an XLSX workbook: one sheet "Rushes {date}" with a
// header row of 30 columns, one row per reel with its thumbnail picture in
// the first column, and a totals block below.
#pragma once

#include <filesystem>
#include <string>

#include "rushes_log/labels.hpp"
#include "rushes_log/rushes_log.hpp"
#include "util/result.hpp"

namespace korvel::rushes_log::excel {

// Builds the workbook in memory and replaces `path` with it in one step
// (through a temporary file beside it); answers the path as text. Failures: "Failed to set sheet name",
// "Failed to write header", the writer's own text for any other cell, and
// "Failed to save Excel file to {}" (the path quoted). No file is left under
// `path` by a failure.
Result<std::string> export_xlsx_localized(const RushesLogReport& report, const std::filesystem::path& path,
                                          const ReportLocale& locale);

}  // namespace korvel::rushes_log::excel
