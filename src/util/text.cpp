#include "util/text.hpp"

#include <locale.h>
#include <pthread.h>
#include <wctype.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include <sys/random.h>

#include <fmt/format.h>

namespace korvel::text {
namespace {

// One step of UTF-8 decoding. On success `len` > 0 bytes form code point
// `cp`; on failure `len` < 0 and -len bytes form the maximal invalid subpart
// (a lone bad byte, or a truncated but so far well-formed prefix).
struct Step {
    int len;
    char32_t cp;
};

Step decode(const unsigned char* p, std::size_t n) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {1, b0};

    int need;                       // continuation bytes after the lead
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlongs
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlongs
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {-1, 0};
    }

    std::size_t i = 1;
    for (; i <= static_cast<std::size_t>(need); ++i) {
        if (i >= n) return {-static_cast<int>(i), 0};
        const unsigned char b = p[i];
        const unsigned l = (i == 1) ? lo : 0x80;
        const unsigned h = (i == 1) ? hi : 0xBF;
        if (b < l || b > h) return {-static_cast<int>(i), 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {static_cast<int>(i), cp};
}

// Characters that print nothing, look like something else or attach to their
// neighbour; in a message they would hide what a path really holds.
bool needs_unicode_escape(char32_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) return false;
    if (c <= 0x9F) return true;  // C1 controls
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range kRanges[] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},    {0x0600, 0x0605}, {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},    {0x180E, 0x180E}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064}, {0x2066, 0x206F},
        {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F},
        {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0xFFFE, 0xFFFF}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
    };
    for (const auto& r : kRanges) {
        if (c < r.lo) return false;
        if (c <= r.hi) return true;
    }
    return false;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes from `i` on are ASCII (each a character of its own), taken
// eight at a time: paths and names are mostly ASCII, and the decoder then
// only sees the rest.
std::size_t ascii_run(const unsigned char* p, std::size_t n, std::size_t i) {
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const Step s = decode(p + i, text.size() - i);
        if (s.len < 0) {
            for (int k = 0; k < -s.len; ++k) out += fmt::format("\\x{:02X}", p[i + k]);
            i += static_cast<std::size_t>(-s.len);
            continue;
        }
        switch (s.cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (needs_unicode_escape(s.cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(s.cp));
                else out.append(text.substr(i, static_cast<std::size_t>(s.len)));
        }
        i += static_cast<std::size_t>(s.len);
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

std::string lossy_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    // Fast path: most texts are valid, hand them back unchanged.
    while ((i = ascii_run(p, bytes.size(), i)) < bytes.size()) {
        const Step s = decode(p + i, bytes.size() - i);
        if (s.len < 0) break;
        i += static_cast<std::size_t>(s.len);
    }
    if (i == bytes.size()) return std::string(bytes);

    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        const Step s = decode(p + i, bytes.size() - i);
        if (s.len < 0) {
            out += kReplacement;
            i += static_cast<std::size_t>(-s.len);
        } else {
            out.append(bytes.substr(i, static_cast<std::size_t>(s.len)));
            i += static_cast<std::size_t>(s.len);
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; (i = ascii_run(p, bytes.size(), i)) < bytes.size();) {
        const Step s = decode(p + i, bytes.size() - i);
        if (s.len < 0) return false;
        i += static_cast<std::size_t>(s.len);
    }
    return true;
}

std::string format_bytes(std::uint64_t bytes) {
    constexpr std::uint64_t kKB = 1024ULL;
    constexpr std::uint64_t kMB = kKB * 1024;
    constexpr std::uint64_t kGB = kMB * 1024;
    constexpr std::uint64_t kTB = kGB * 1024;
    const auto scaled = [bytes](std::uint64_t unit, const char* name) {
        // fmt writes the exact binary value rounded to nearest, ties to even.
        return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit), name);
    };
    if (bytes < kKB) return fmt::format("{} B", bytes);
    if (bytes < kMB) return scaled(kKB, "KB");
    if (bytes < kGB) return scaled(kMB, "MB");
    if (bytes < kTB) return scaled(kGB, "GB");
    return scaled(kTB, "TB");
}

std::string format_duration_secs(std::uint64_t seconds) {
    if (seconds >= 3600) return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
    if (seconds >= 60) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    return fmt::format("{}s", seconds);
}

std::uint64_t whole_seconds(double seconds) {
    if (!(seconds > 0.0)) return 0;  // negative, zero and NaN
    if (seconds >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(seconds);
}

std::string format_duration(double seconds) { return format_duration_secs(whole_seconds(seconds)); }

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// Random bytes from the kernel, drawn a block at a time: a job writes a
// task row (and a random id) per file and destination, and one call to the
// kernel per id would cost a card of many small files a system call per
// copy. Each thread keeps its own block; a forked child never reuses its
// parent's (the block is dropped in the child).
class RandomBlock {
public:
    void take(unsigned char* out, std::size_t n) {
        if (generation_ != forks().load(std::memory_order_relaxed)) {
            used_ = block_.size();
            generation_ = forks().load(std::memory_order_relaxed);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (used_ == block_.size()) refill();
            out[i] = block_[used_];
            block_[used_++] = 0;  // a byte handed out is not kept
        }
    }

private:
    static std::atomic<std::uint64_t>& forks() {
        static std::atomic<std::uint64_t> count{0};
        static const int registered =
            ::pthread_atfork(nullptr, nullptr, [] { count.fetch_add(1, std::memory_order_relaxed); });
        (void)registered;
        return count;
    }

    void refill() {
        std::size_t got = 0;
        while (got < block_.size()) {
            const ssize_t n = ::getrandom(block_.data() + got, block_.size() - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (got < block_.size()) {
            // getrandom unavailable (very old kernel): the library's own
            // non-deterministic source.
            std::random_device rd;
            for (std::size_t i = got; i < block_.size(); ++i) block_[i] = static_cast<unsigned char>(rd());
        }
        used_ = 0;
    }

    std::array<unsigned char, 4096> block_{};
    std::size_t used_ = 4096;
    std::uint64_t generation_ = 0;
};

}  // namespace

std::string random_uuid() {
    thread_local RandomBlock random;
    std::array<unsigned char, 16> b{};
    random.take(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

// The locale whose character classes are Unicode's, for towupper_l; null
// when the system has none (then only ASCII letters fold).
locale_t unicode_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The code point of the valid UTF-8 sequence at `s[i]` and its length; a
// length of 0 where the bytes there are not valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return {0, 0};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string case_folded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t loc = unicode_ctype();
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = decode_at(text, i);
        if (len == 0) {
            out += text[i++];
            continue;
        }
        char32_t up = cp;
        if (cp < 0x80) up = (cp >= 'a' && cp <= 'z') ? cp - 'a' + 'A' : cp;
        else if (loc) up = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
        encode(up, out);
        i += len;
    }
    return out;
}

}  // namespace korvel::text
