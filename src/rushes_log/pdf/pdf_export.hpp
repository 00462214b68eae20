// The rushes log as a printable PDF: title block, summary, an overview table
// with one row per reel and its thumbnail, a detail block per reel, the
// sign-off block and a footer, in English or Chinese.
#pragma once

#include <filesystem>
#include <string>

#include "rushes_log/labels.hpp"
#include "rushes_log/pdf/layout.hpp"
#include "rushes_log/rushes_log.hpp"
#include "util/result.hpp"

namespace korvel::rushes_log::pdf {

// The document's content, top to bottom.
Result<Document> build_document(const RushesLogReport& report, const ReportLocale& locale);

// Chooses the fonts, lays the document out, reduces its size and replaces
// `path` with it in one step (through a temporary file beside it); answers
// the path as text. Failures: "Cannot generate PDF: no suitable font found on
// this system", "Failed to push header row" / "Failed to push data row", and
// "Failed to render PDF to {}" (the path quoted); none leaves a file under
// `path`. A failed size reduction is only logged: the rendered document is
// written instead.
Result<std::string> export_pdf_localized(const RushesLogReport& report, const std::filesystem::path& path,
                                         const ReportLocale& locale);

// As above with the fonts already chosen.
Result<std::string> export_pdf_with_fonts(const RushesLogReport& report, const std::filesystem::path& path,
                                          const ReportLocale& locale, const FontFamily& family);

}  // namespace korvel::rushes_log::pdf
