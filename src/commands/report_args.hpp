// The arguments of the report and rushes-log commands that Korvel checks at
// the door: a value it cannot act on is refused, naming the argument, before
// anything is read or written, instead of being taken as something else (an
// empty report for a text that is no date, comma-separated text for a
// format Korvel does not write).
#pragma once

#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::commands {

// A shooting day: a calendar date written "YYYY-MM-DD" (a day the calendar
// has: no 2026-02-30).
struct ReportDate {
    std::string value;

    static Result<ReportDate> from_json(const json::Json& v);
};

// The rendering of a day or job report export: "html" or "txt", in any case.
struct ReportFormat {
    bool text = false;  // "txt"

    static Result<ReportFormat> from_json(const json::Json& v);
};

// The file format of a rushes-log export: "csv", "tsv", "xlsx" or "pdf", in
// any case.
struct RushesFormat {
    enum class Kind { Csv, Tsv, Xlsx, Pdf };
    Kind kind = Kind::Csv;

    static Result<RushesFormat> from_json(const json::Json& v);
};

// The label language of a rushes log: a locale text that begins, in any
// case, with "en" (English) or "zh" (Chinese).
struct LabelLocale {
    bool chinese = false;

    static Result<LabelLocale> from_json(const json::Json& v);
};

// Whether `text` is a calendar date "YYYY-MM-DD".
bool is_calendar_date(std::string_view text);

}  // namespace korvel::commands
