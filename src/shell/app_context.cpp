/*
 * Builds the application context from two JSON texts, the interface files and the window icon,
 * stopping at the first part that fails to parse or check. Control runs from identity and windows
 * through security, build and package settings to the capabilities, the icon and the interface.
 * The entry pages are checked last because that needs both the window list and the asset table.
 * The finished context then answers which window has a label, while its authority decides whether
 * a window may run an operation.
 */
#include "shell/app_context.hpp"

#include <cctype>
#include <charconv>
#include <cstring>

#include "embedded/embedded.hpp"
#include "util/json.hpp"

namespace korvel::app_context {

namespace {

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
    // A lone 0 passes but a leading zero does not: "0" is accepted, "01" refused.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return fail(ErrorKind::Refused, "invalid {} in version", what);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Besides overflow this refuses signs and trailing text: for "3x" the conversion succeeds but
    // stops before the end.
    if (ec != std::errc() || p != s.data() + s.size()) return fail(ErrorKind::Refused, "invalid {} in version", what);
    return v;
}

// Accepts dot-separated parts of letters, digits and hyphens, none of them empty: "rc.1" passes,
// while "rc..1" and "rc." fail.
bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot, start equals the size, which substr allows; the next round then
        // sees an empty part and refuses it.
        start = dot + 1;
    }
}

// http(s)://host[:port][/...]
Status check_dev_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return fail(ErrorKind::Refused, "invalid development address {}", url);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    const std::size_t colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return fail(ErrorKind::Refused, "invalid development address {}", url);
    // The narrow character set also refuses user information and bracketed IPv6 addresses.
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
            return fail(ErrorKind::Refused, "invalid development address {}", url);
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // A colon commits the address to a port from 1 to 65535, so "localhost:" is refused while
        // "localhost" passes.
        if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
            return fail(ErrorKind::Refused, "invalid port in development address {}", url);
    }
    return ok();
}

// Allows the characters of a label plus the wildcards '*' and '?', which label_matches interprets.
Status check_pattern(std::string_view pattern) {
    if (pattern.empty()) return fail(ErrorKind::Refused, "empty window pattern");
    for (char c : pattern)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':' || c == '*' ||
              c == '?'))
            return fail(ErrorKind::Refused, "invalid window pattern {}", pattern);
    return ok();
}

// "$APPDATA/<folder>/**" -> <folder>
Result<std::filesystem::path> parse_scope(std::string_view scope) {
    constexpr std::string_view prefix = "$APPDATA/";
    constexpr std::string_view suffix = "/**";
    if (!scope.starts_with(prefix) || !scope.ends_with(suffix) || scope.size() <= prefix.size() + suffix.size())
        return fail(ErrorKind::Refused, "unsupported asset scope {}", scope);
    const std::filesystem::path folder(scope.substr(prefix.size(), scope.size() - prefix.size() - suffix.size()));
    // A ".." part would climb out of the folder, and a trailing slash appears as an empty last
    // part. Wildcards are refused because the result is kept as a plain folder path; nested
    // folders such as "a/b" are allowed.
    for (const auto& part : folder)
        if (part == ".." || part == "." || part.empty() || part.string().find_first_of("*?[") != std::string::npos)
            return fail(ErrorKind::Refused, "unsupported asset scope {}", scope);
    return folder;
}

// The PNG signature and an IHDR of 32 x 32, 8-bit RGBA.
Status check_window_icon(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 33 bytes are the 8-byte signature plus the complete IHDR chunk: length 4, type 4, data 13,
    // checksum 4. The size test has to come first, since it keeps the comparisons and the reads up
    // to offset 25 in bounds.
    if (png.size() < 33 || std::memcmp(png.data(), signature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
        return fail(ErrorKind::Refused, "the window icon is not a PNG image");
    // PNG stores integers with the high byte first. Each byte is widened before the shift, because
    // shifting a promoted int by 24 could reach its sign bit.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
               std::uint32_t(png[at + 3]);
    };
    // Width is at offset 16, height at 20, bit depth at 24 and colour type at 25, where 6 is RGBA.
    // Only the header is examined; the pixel data is not decoded.
    if (be32(16) != 32 || be32(20) != 32 || png[24] != 8 || png[25] != 6)
        return fail(ErrorKind::Refused, "the window icon must be a 32 x 32 RGBA image");
    return ok();
}

Result<WindowConfig> read_window(const json::Json& v) {
    auto f = KTRY(json::Fields::of(v, "struct WindowConfig"));
    WindowConfig w;
    w.label = KTRY(f.req<std::string>("label"));
    w.url = KTRY(f.opt<std::string>("url", "index.html"));
    w.title = KTRY(f.req<std::string>("title"));
    w.width = KTRY(f.req<int>("width"));
    w.height = KTRY(f.req<int>("height"));
    w.min_width = KTRY(f.opt<int>("minWidth", 0));
    w.min_height = KTRY(f.opt<int>("minHeight", 0));
    w.center = KTRY(f.opt<bool>("center", false));
    // The label is the key for AppContext::window and the text that capability patterns are
    // matched against.
    if (w.label.empty()) return fail(ErrorKind::Refused, "a window needs a label");
    // The size must be positive, but a minimum of 0 is valid because it is the default.
    if (w.width <= 0 || w.height <= 0 || w.min_width < 0 || w.min_height < 0)
        return fail(ErrorKind::Refused, "invalid size of window {}", w.label);
    return w;
}

Result<Capability> read_capability(const json::Json& v) {
    auto f = KTRY(json::Fields::of(v, "struct Capability"));
    Capability c;
    c.identifier = KTRY(f.req<std::string>("identifier"));
    c.description = KTRY(f.opt<std::string>("description", ""));
    c.windows = KTRY(f.req<std::vector<std::string>>("windows"));
    // A capability that leaves this out is restricted to local pages by Authority::allows.
    c.local = KTRY(f.opt<bool>("local", true));
    c.permissions = KTRY(f.req<std::vector<std::string>>("permissions"));
    // An empty window list passes, but such a capability grants nothing because no label can match
    // it.
    for (const std::string& p : c.windows) KTRY(check_pattern(p));
    for (const std::string& p : c.permissions) {
        // Text is required on both sides of the first colon: "a:b" passes, ":b" and "a:" do not.
        const auto colon = p.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == p.size())
            return fail(ErrorKind::Refused, "invalid permission {}", p);
    }
    return c;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut off before the hyphen search because it may hold hyphens itself: in
    // "1.2.3+a-b" the hyphen would otherwise start a pre-release. "1.2.3-rc.1+a-b" splits into
    // "1.2.3", "rc.1" and "a-b".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build)) return fail(ErrorKind::Refused, "invalid build metadata in version {}", text);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre_release))
            return fail(ErrorKind::Refused, "invalid pre-release in version {}", text);
        core = core.substr(0, dash);
    }
    const auto d1 = core.find('.');
    // With no first dot the search is skipped, since npos + 1 would wrap to 0. The test below then
    // demands exactly two dots.
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
        core.find('.', d2 + 1) != std::string_view::npos)
        return fail(ErrorKind::Refused, "version {} is not major.minor.patch", text);
    v.major = KTRY(parse_number(core.substr(0, d1), "major number"));
    v.minor = KTRY(parse_number(core.substr(d1 + 1, d2 - d1 - 1), "minor number"));
    v.patch = KTRY(parse_number(core.substr(d2 + 1), "patch number"));
    return v;
}

// Reverses parse: with leading zeros refused there, an accepted version text comes back unchanged.
std::string SemVer::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) s += "-" + pre_release;
    if (!build.empty()) s += "+" + build;
    return s;
}

// Matches the whole label, not a part of it. For "*-b" against "a-a-b" the first hyphen matches,
// 'a' then fails against 'b', and the star takes in more characters until the final "-b" fits.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob match with backtracking over the last '*'.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing; its place and the label position are kept for a
            // retry.
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes just
            // behind it. Earlier stars need no retry, as the text before the last star is already
            // matched.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // With the label used up, the rest of the pattern may hold only stars.
    return p == pattern.size();
}

// One single capability must satisfy page, window and operation together; a window from one and a
// permission from another do not add up. Permissions are compared exactly, without wildcards, and
// the answer is false when nothing matches.
bool Authority::allows(std::string_view operation, std::string_view window_label, bool local_page) const {
    for (const Capability& c : capabilities_) {
        // A capability that is not local applies to local and other pages alike.
        if (c.local && !local_page) continue;
        bool window_ok = false;
        for (const std::string& p : c.windows) window_ok = window_ok || label_matches(p, window_label);
        if (!window_ok) continue;
        for (const std::string& perm : c.permissions)
            if (perm == operation) return true;
    }
    return false;
}

// The pointer leads into config.windows, so it is valid only while that list stays unchanged and
// alive. If labels repeat, the first window wins; null means there is none.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const WindowConfig& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

Result<AppContext> build_context(std::string_view config_json, std::string_view capability_json,
                                 std::span<const ui_assets::AssetFile> ui_files,
                                 std::span<const std::uint8_t> window_icon_png) {
    AppContext ctx;
    const json::Json doc = KTRY_CTX(json::parse(config_json), "Invalid application configuration");
    auto top = KTRY(json::Fields::of(doc, "struct Config"));
    AppConfig& cfg = ctx.config;
    cfg.product_name = KTRY(top.req<std::string>("productName"));
    cfg.version = KTRY(top.req<std::string>("version"));
    cfg.identifier = KTRY(top.req<std::string>("identifier"));

    // Window list.
    const json::Json* app = top.raw("app");
    if (!app) return fail(json::missing_field("app"));
    auto app_f = KTRY(json::Fields::of(*app, "struct AppSection"));
    const json::Json* windows = app_f.raw("windows");
    // The list must be present and an array, but it may be empty.
    if (!windows || !windows->is_array()) return fail(ErrorKind::Refused, "the configuration needs a window list");
    for (const json::Json& w : *windows) ctx.config.windows.push_back(KTRY(read_window(w)));

    // Security policy.
    const json::Json* security = app_f.raw("security");
    if (!security) return fail(json::missing_field("security"));
    auto sec = KTRY(json::Fields::of(*security, "struct SecurityConfig"));
    cfg.content_security_policy = KTRY(sec.req<std::string>("csp"));
    if (const json::Json* asset = sec.raw("assetProtocol")) {
        auto af = KTRY(json::Fields::of(*asset, "struct AssetProtocolConfig"));
        cfg.asset_protocol = KTRY(af.opt<bool>("enable", false));
        const auto scopes = KTRY(af.opt<std::vector<std::string>>("scope", {}));
        // The configuration keeps a single scope folder, so a second scope could not be
        // represented.
        if (scopes.size() > 1) return fail(ErrorKind::Refused, "the asset scope names more than one folder");
        // A scope is checked even when the protocol is switched off; a missing scope is refused
        // only when it is on.
        if (scopes.size() == 1) cfg.asset_scope_folder = KTRY(parse_scope(scopes.front()));
        if (cfg.asset_protocol && scopes.empty()) return fail(ErrorKind::Refused, "the asset protocol needs a scope");
    }

    // Build-time settings.
    if (const json::Json* build = top.raw("build")) {
        auto bf = KTRY(json::Fields::of(*build, "struct BuildConfig"));
        cfg.dev_url = KTRY(bf.opt<std::string>("devUrl", ""));
        cfg.frontend_dist = KTRY(bf.opt<std::string>("frontendDist", ""));
        // An empty address counts as not set and skips the check.
        if (!cfg.dev_url.empty()) KTRY(check_dev_url(cfg.dev_url));
    }

    // Packaging metadata.
    if (const json::Json* bundle = top.raw("bundle")) {
        auto bf = KTRY(json::Fields::of(*bundle, "struct BundleConfig"));
        cfg.icons = KTRY(bf.opt<std::vector<std::string>>("icon", {}));
    }

    // Version and package information.
    ctx.package.version = KTRY_CTX(SemVer::parse(cfg.version), "Invalid application version");
    ctx.package.name = cfg.product_name;
    if (const json::Json* pkg = top.raw("package")) {
        auto pf = KTRY(json::Fields::of(*pkg, "struct PackageConfig"));
        ctx.package.package_name = KTRY(pf.req<std::string>("name"));
        ctx.package.authors = KTRY(pf.opt<std::vector<std::string>>("authors", {}));
        ctx.package.description = KTRY(pf.opt<std::string>("description", ""));
    } else {
        // The package section is mandatory, unlike build and bundle, which may be absent.
        return fail(json::missing_field("package"));
    }

    // Capability set.
    const json::Json cap_doc = KTRY_CTX(json::parse(capability_json), "Invalid capability file");
    std::vector<Capability> caps;
    caps.push_back(KTRY_CTX(read_capability(cap_doc), "Invalid capability file"));
    ctx.authority = Authority(std::move(caps));

    // Icons and the interface.
    KTRY(check_window_icon(window_icon_png));
    ctx.window_icon_png = window_icon_png;
    ctx.assets = ui_assets::AssetTable(ui_files);
    // This page is required even if no window names it. A window's url gets a slash in front for
    // the lookup, so the default "index.html" is found as "/index.html".
    if (!ctx.assets.find("/index.html")) return fail(ErrorKind::NotFound, "the embedded interface has no entry page");
    for (const WindowConfig& w : cfg.windows)
        if (!ctx.assets.find("/" + w.url))
            return fail(ErrorKind::NotFound, "the entry page {} of window {} is not embedded", w.url, w.label);
    return ctx;
}

// Runs build_context on the data embedded in the program. The icon is fetched by name, so the
// embedded file has to keep that path.
Result<AppContext> inner() {
    return build_context(embedded::app_config_json(), embedded::capabilities_json(), embedded::ui_files(),
                         embedded::file("icons/32x32.png"));
}

}  // namespace korvel::app_context
