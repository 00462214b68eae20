// Text helpers shared by every module: message forms of paths, sizes and
// durations, HTML escaping and random identifiers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

// The quoted form used inside messages: the text in double quotes, written
// the way a string literal is written. `"` and `\` get a backslash; \n, \r,
// \t and \0 keep their short escapes; other control and invisible characters
// become \u{1b} (lowercase hex, no padding). Bytes that are not valid UTF-8
// become \xFF (one escape per byte), so the form never loses information.
// Printable non-ASCII characters stay as they are.
std::string quoted(std::string_view text);
std::string quoted(const std::filesystem::path& path);
// (Exact overloads, so a std::string or a literal is not ambiguous between
// the text and the path form.)
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// UTF-8 text of raw bytes: each maximal invalid subpart becomes U+FFFD (the
// rule of the WHATWG decoder), valid sequences are kept unchanged.
std::string lossy_utf8(std::string_view bytes);
// A path's bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// ASCII letters only change case; every other byte (UTF-8 included) is kept.
std::string ascii_lower(std::string_view text);
// The text with the case of every letter folded (each character of valid
// UTF-8 to its upper case, as case-insensitive file systems such as exFAT
// and NTFS compare names); bytes that are not UTF-8 are kept as they are.
// Two names a case-folding drive takes for one have one folded form.
std::string case_folded(std::string_view text);
std::string ascii_upper(std::string_view text);

// Size text: below 1024 "{n} B"; otherwise the quotient in double precision
// with one decimal (nearest, ties to even) and " KB", " MB", " GB" or " TB"
// from 1024, 1048576, 1073741824 and 1099511627776 bytes on.
std::string format_bytes(std::uint64_t bytes);

// Duration text of whole seconds: from 3600 "{h}h {m}m", from 60 "{m}m {s}s",
// below that "{s}s".
std::string format_duration_secs(std::uint64_t seconds);
// The same for floating-point seconds: the fraction is dropped, negative and
// NaN count as 0, values beyond the range as the largest count.
std::string format_duration(double seconds);
// Floating-point seconds to whole seconds by the rule above.
std::uint64_t whole_seconds(double seconds);

// Escapes & < > " ' as &amp; &lt; &gt; &quot; &#39; (each character once,
// so an existing entity is escaped exactly one level).
std::string html_escape(std::string_view text);

// The text without ASCII white space (blank, tab, CR, LF, FF, VT) at either end.
std::string_view trim(std::string_view text);

// An unsigned 64-bit decimal: ASCII digits only, at least one, one leading
// "+" accepted; none when the text is anything else or out of range.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A random version-4 UUID, lowercase and hyphenated
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), from the kernel's random source
// (drawn a block at a time per thread; never shared with a forked child).
std::string random_uuid();

}  // namespace korvel::text
