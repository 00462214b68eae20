// The size reduction of a rendered rushes-log PDF: identical embedded font
// programs are merged (the first by object number stays), objects nothing
// refers to are dropped, streams are compressed and objects renumbered.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "util/result.hpp"

class QPDF;

namespace korvel::rushes_log::pdf {

// A document read from bytes (warnings kept quiet), and written back to
// bytes with its streams compressed, only the objects the trailer reaches,
// numbered afresh. Both throw the library's exceptions: callers catch them.
void load_pdf(QPDF& pdf, const std::string& bytes);
std::string write_pdf(QPDF& pdf);

// The copy that stays for each merged font program.
using ReplacementMap = std::map<QPDFObjGen, QPDFObjectHandle>;

// Rewrites the "FontFile", "FontFile2" and "FontFile3" references inside one
// object (arrays, dictionaries and stream dictionaries, followed through
// their direct values) to the copies the map names.
void replace_font_file_refs(QPDFObjectHandle object, const ReplacementMap& replacements);

// The reduced document. Failures carry the PDF library's reason.
Result<std::string> reduce_pdf(std::string_view pdf);

}  // namespace korvel::rushes_log::pdf
