/*
 * Turns JSON arguments into small typed values: each from_json first demands a string, then
 * matches it against the accepted texts, and a mismatch becomes an error that carries the given
 * value and what was expected. Format and locale texts are lowered first; dates are checked as
 * written.
 */
#include "commands/report_args.hpp"

#include <chrono>

namespace korvel::commands {

namespace {

// Changes A to Z alone, whatever the C locale, so the bytes of other UTF-8 characters pass through
// untouched.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Result<std::string> text_of(const json::Json& v) {
    if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
    return v.get<std::string>();
}

// The caller guarantees that `from + count` lies within the text. Answers -1 at the first
// character that is no digit.
int digits(std::string_view s, std::size_t from, std::size_t count) {
    int out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        out = out * 10 + (s[i] - '0');
    }
    return out;
}

}  // namespace

bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    // A -1 from `digits` stops here, before the casts to unsigned; year 0 passes.
    if (year < 0 || month < 1 || day < 1) return false;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // "2026-02-30" gives 2026, 2 and 30, each a plain number, and is refused only here, as is
    // month 13.
    return date.ok();
}

Result<ReportDate> ReportDate::from_json(const json::Json& v) {
    std::string text = KTRY(text_of(v));
    if (!is_calendar_date(text)) return fail(json::invalid_value(v, "a calendar date written YYYY-MM-DD"));
    return ReportDate{std::move(text)};
}

Result<ReportFormat> ReportFormat::from_json(const json::Json& v) {
    const std::string text = lower_ascii(KTRY(text_of(v)));
    if (text == "html") return ReportFormat{false};
    if (text == "txt") return ReportFormat{true};
    return fail(json::invalid_value(v, "a report format Korvel writes: \"html\" or \"txt\""));
}

Result<RushesFormat> RushesFormat::from_json(const json::Json& v) {
    const std::string text = lower_ascii(KTRY(text_of(v)));
    if (text == "csv") return RushesFormat{Kind::Csv};
    if (text == "tsv") return RushesFormat{Kind::Tsv};
    if (text == "xlsx") return RushesFormat{Kind::Xlsx};
    if (text == "pdf") return RushesFormat{Kind::Pdf};
    return fail(json::invalid_value(v, "a rushes-log format Korvel writes: \"csv\", \"tsv\", \"xlsx\" or \"pdf\""));
}

Result<LabelLocale> LabelLocale::from_json(const json::Json& v) {
    const std::string text = lower_ascii(KTRY(text_of(v)));
    // Only the beginning counts: "zh-CN" gives true, "EN_us" gives false.
    if (text.starts_with("zh")) return LabelLocale{true};
    if (text.starts_with("en")) return LabelLocale{false};
    return fail(json::invalid_value(v, "a locale Korvel has labels for, beginning with \"en\" or \"zh\""));
}

}  // namespace korvel::commands
