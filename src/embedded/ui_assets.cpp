/*
 * Answers what is needed to serve a page or a file: which embedded file a path means, its unpacked
 * bytes, its MIME type and script policy, which file on disk an encoded path names, and which
 * bytes a range header asks for. AssetTable finds an entry and contents unpacks it.
 * resolve_asset_path decodes its input with percent_decode and then compares real paths, so its
 * checks must stay in their order. Failures come back as Result values.
 */
#include "embedded/ui_assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

#include <brotli/decode.h>

namespace korvel::ui_assets {

namespace fs = std::filesystem;

AssetTable::AssetTable(std::span<const AssetFile> files) : files_(files) {
    index_.reserve(files.size());
    // emplace leaves an existing key alone, so the first of two files with the same path wins.
    for (std::size_t i = 0; i < files.size(); ++i) index_.emplace(files[i].path, i);
}

const AssetFile* AssetTable::find(std::string_view path) const {
    auto it = index_.find(path);
    return it == index_.end() ? nullptr : &files_[it->second];
}

// Tries the path itself, then with ".html", then as a folder, and at last the start page: "/docs/"
// is looked up as "/docs", "/docs.html", "/docs/index.html" and "/index.html". The result is null
// only when the table lacks the start page too.
const AssetFile* AssetTable::lookup(std::string_view request_path) const {
    std::string path(request_path);
    if (path.ends_with('/')) path.pop_back();
    // Both "" and "/" are empty by now; the next step adds the slash the keys begin with.
    if (path.empty()) path = "index.html";
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    if (const AssetFile* f = find(path)) return f;
    if (const AssetFile* f = find(path + ".html")) return f;
    if (const AssetFile* f = find(path + "/index.html")) return f;
    return find("/index.html");
}

Result<std::string> contents(const AssetFile& file) {
    if (!file.brotli) return std::string(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    std::string out(file.plain_size, '\0');
    // Goes in as the room in `out` and comes back as the number of bytes written.
    std::size_t decoded = out.size();
    const BrotliDecoderResult r = BrotliDecoderDecompress(file.bytes.size(), file.bytes.data(), &decoded,
                                                          reinterpret_cast<std::uint8_t*>(out.data()));
    // Data longer than plain_size makes the decoder fail, but shorter data shows only in the
    // count, so both are tested.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.plain_size)
        return fail(ErrorKind::Damaged, "Cannot decompress the embedded file {}", file.path);
    return out;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension.
std::string_view extension_of(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

}  // namespace

// A known extension decides, whatever the content holds; the content is examined only when the
// extension is absent or not in the table.
std::string_view mime_type(std::string_view path, std::string_view content) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> by_extension = {{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
    }};
    const std::string ext = lower(extension_of(path));
    for (const auto& [e, mime] : by_extension)
        if (ext == e) return mime;

    // No known extension: look at the first bytes.
    std::string_view head = content.substr(0, std::min<std::size_t>(content.size(), 256));
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
    // The longest prefix tested, "<!doctype html", has 14 bytes, so 15 are enough. The PNG test
    // below uses `head`, because lowering would change its letters.
    const std::string start = lower(head.substr(0, std::min<std::size_t>(head.size(), 15)));
    if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "text/html";
    // An XML declaration alone does not prove SVG; "<svg" must also occur within the 256 bytes
    // examined.
    if (start.starts_with("<svg") || (start.starts_with("<?xml") && head.find("<svg") != std::string_view::npos))
        return "image/svg+xml";
    if (head.starts_with("\x89PNG")) return "image/png";
    return "application/octet-stream";
}

bool is_html(std::string_view mime) { return mime == "text/html"; }

// Adds the hashes to the first script-src directive: "script-src 'self'; img-src *" with the hash
// H becomes "script-src 'self' H; img-src *". Without such a directive, one holding just the
// hashes is appended.
std::string page_policy(std::string_view base, std::span<const std::string> script_hashes) {
    if (script_hashes.empty()) return std::string(base);
    std::string extra;
    for (const std::string& h : script_hashes) {
        extra += ' ';
        extra += h;
    }
    std::string policy(base);
    // Find the script-src directive (at the start or after a ';').
    std::size_t pos = 0;
    while (pos < policy.size()) {
        std::size_t start = policy.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        std::string_view directive(policy.data() + start, end - start);
        // The space keeps longer names such as "script-src-elem" from matching; the second test
        // accepts a directive without sources.
        if (directive.starts_with("script-src ") || directive == "script-src") {
            // Inserting may move the text `directive` points into, so the view must not be used
            // after this.
            policy.insert(end, extra);
            return policy;
        }
        pos = end + 1;
    }
    if (!policy.empty() && !policy.ends_with(';')) policy += ';';
    if (!policy.empty()) policy += ' ';
    policy += "script-src";
    policy += extra;
    return policy;
}

// ---------------------------------------------------------------------------

Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Tested before the digits are read: for "%4", i + 2 equals the size and text[i + 2] would
        // lie past the end.
        if (i + 2 >= text.size()) return fail(ErrorKind::Refused, "malformed escape in address");
        const int hi = hex(text[i + 1]);
        const int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return fail(ErrorKind::Refused, "malformed escape in address");
        const char c = static_cast<char>(hi * 16 + lo);
        // A NUL would end the name early wherever the path is passed on as a C string.
        if (c == '\0') return fail(ErrorKind::Refused, "encoded NUL in address");
        out += c;
        i += 2;
    }
    return out;
}

// Keeps the same characters as JavaScript's encodeURIComponent and escapes every other byte, so
// "/" (0x2F) becomes "%2F" and a multi-byte UTF-8 character becomes several escapes.
std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
                                c == '*' || c == '\'' || c == '(' || c == ')';
        // isalnum depends on the locale and may accept bytes from 0x80 up; this keeps them
        // escaped.
        if (unreserved && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// Drops one slash and decodes the rest, so "/%2Fdata%2Fa.png" names "/data/a.png", while an
// unescaped "/data/a.png" turns relative and is refused. The path returned is the canonical one.
Result<fs::path> resolve_asset_path(const fs::path& scope_root, std::string_view request_path) {
    if (request_path.starts_with('/')) request_path.remove_prefix(1);
    const std::string decoded = KTRY(percent_decode(request_path));
    const fs::path requested(decoded);
    if (!requested.is_absolute()) return fail(ErrorKind::Refused, "asset path is not absolute");
    // Has to come before canonical, which would resolve these components away.
    for (const fs::path& part : requested)
        if (part == ".." || part == ".") return fail(ErrorKind::Refused, "asset path holds a relative component");

    std::error_code ec;
    const fs::path root = fs::canonical(scope_root, ec);
    if (ec) return fail(kind_of(ec), "asset scope folder is missing");
    // Follows symbolic links, so a link inside the scope that leads elsewhere is judged by its
    // real place. The file must exist for this to succeed.
    const fs::path target = fs::canonical(requested, ec);
    if (ec) return fail(kind_of(ec), "asset file not found");

    // Component-wise containment: "thumbnails-old/x" is not inside "thumbnails".
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == target.end() || *r != *t) return fail(ErrorKind::Refused, "asset path is outside the scope");
    // The loop has matched all of `root`; nothing left in `target` means that the two are equal.
    if (t == target.end()) return fail(ErrorKind::Refused, "asset path is the scope folder itself");

    if (!fs::is_regular_file(target, ec)) return fail(ErrorKind::Refused, "asset path is not a file");
    return target;
}

// Has three outcomes: a range with both ends included, an empty optional for a header that is
// ignored, and an error for a range that the file cannot satisfy.
Result<std::optional<ByteRange>> parse_byte_range(std::string_view header, std::uint64_t size) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
    };
    header = trim(header);
    if (!header.starts_with("bytes=")) return std::optional<ByteRange>{};
    std::string_view spec = trim(header.substr(6));
    // Several ranges would need a multipart answer; serve the whole file.
    if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>{};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::optional<ByteRange>{};
    const std::string_view a = trim(spec.substr(0, dash));
    const std::string_view b = trim(spec.substr(dash + 1));
    auto number = [](std::string_view s, std::uint64_t& out) {
        if (s.empty()) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be digits: "5x" stops early and a number beyond 64 bits sets `ec`,
        // so both count as unreadable.
        return ec == std::errc() && p == s.data() + s.size();
    };
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        // Suffix form: the last N bytes.
        std::uint64_t n = 0;
        if (!number(b, n)) return std::optional<ByteRange>{};
        if (n == 0 || size == 0) return fail(ErrorKind::Refused, "range not satisfiable");
        // "bytes=-500" of 1000 bytes gives 500 to 999; asking for more than the file holds gives
        // all of it.
        first = n >= size ? 0 : size - n;
        last = size - 1;
    } else {
        if (!number(a, first)) return std::optional<ByteRange>{};
        if (b.empty()) {
            last = size == 0 ? 0 : size - 1;
        } else if (!number(b, last) || last < first) {
            return std::optional<ByteRange>{};
        }
        // Also catches size 0, so size - 1 below cannot wrap around.
        if (first >= size) return fail(ErrorKind::Refused, "range not satisfiable");
        // "bytes=900-5000" of 1000 bytes is cut to 900 to 999.
        last = std::min(last, size - 1);
    }
    return std::optional<ByteRange>(ByteRange{first, last});
}

}  // namespace korvel::ui_assets
