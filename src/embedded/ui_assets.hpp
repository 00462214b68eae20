// Serving the interface: the table of embedded files behind the app scheme,
// their MIME types and security policy, and the rules of the asset scheme
// that hands local thumbnails to the page.
//
// Nothing here touches the toolkit; the shell turns these answers into
// responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace korvel::ui_assets {

// One file of the built interface: its absolute path in the table ("/index.html")
// and its bytes, brotli-compressed or stored as they are.
struct AssetFile {
    std::string_view path;
    std::span<const std::uint8_t> bytes;
    std::size_t plain_size = 0;
    bool brotli = true;
};

// The embedded interface. Looking a path up costs one hash and at most one
// comparison.
class AssetTable {
public:
    AssetTable() = default;
    // `files` must outlive the table (the embedded arrays live for the process).
    explicit AssetTable(std::span<const AssetFile> files);

    std::size_t size() const { return files_.size(); }
    const AssetFile* find(std::string_view path) const;

    // The file that answers a request path: a trailing "/" is dropped and an
    // empty path means "index.html"; then the path itself, the path with
    // ".html", the path with "/index.html", and finally "index.html", each
    // tried as an absolute table path. Every path the interface might treat
    // as a route thus answers the entry page. nullptr only when the table has
    // no entry page.
    const AssetFile* lookup(std::string_view request_path) const;

private:
    std::span<const AssetFile> files_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The plain bytes of a file (brotli-decompressed when stored so).
Result<std::string> contents(const AssetFile& file);

// The MIME type by extension, falling back to a look at the content for
// files without a known extension: "text/html", "text/javascript",
// "text/css", "image/svg+xml", "image/png", ..., else
// "application/octet-stream".
std::string_view mime_type(std::string_view path, std::string_view content = {});

bool is_html(std::string_view mime);

// The policy sent with an HTML answer: `base` with the `script_hashes`
// ("'sha256-…'") added to its script-src directive (one is created when the
// base has none).
std::string page_policy(std::string_view base, std::span<const std::string> script_hashes);

// ---------------------------------------------------------------------------
// Asset scheme: asset://localhost/<percent-encoded absolute path>

// Decodes %XX escapes; fails on a malformed escape or an encoded NUL.
Result<std::string> percent_decode(std::string_view text);
// Encodes everything but the unreserved characters (as encodeURIComponent).
std::string percent_encode(std::string_view text);

// The local file a request names, or an error when it must be refused:
// `request_path` is the path of the asset address (its leading "/" followed
// by the percent-encoded absolute path). The decoded path must be absolute,
// hold no "." or ".." component, and, with every symbolic link resolved,
// name a regular file strictly inside the canonical `scope_root`
// (component-wise, so a sibling folder sharing a prefix is outside).
Result<std::filesystem::path> resolve_asset_path(const std::filesystem::path& scope_root,
                                                 std::string_view request_path);

// A satisfiable single range of a "Range: bytes=..." header for a file of
// `size` bytes, as [first, last] inclusive. nullopt: no usable range (serve
// the whole file); an error: the range cannot be satisfied (416).
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
Result<std::optional<ByteRange>> parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace korvel::ui_assets
