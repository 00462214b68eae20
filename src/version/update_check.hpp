// The update check: whether a newer release than the running build has been
// published on the update host.
//
// Up to three resources are read over HTTPS from one base address (a build
// setting): "software/latest-beta.json" (pre-release builds only),
// "software/latest.json", and, when the stable document cannot be had, the
// base page itself, whose <meta name="korvel-stable-version"> names the
// stable version. Each resource gets its own client (whole-request time-out
// 10 s, User-Agent "Korvel-Updater") and at most 3 attempts 500 ms apart.
// Nothing is stored or cached; the call blocks its thread until it is done.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/curl.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::version {

// The answer of check_for_update.
struct UpdateCheckResult {
    bool has_update = false;
    std::string latest_version;   // always beginning with "v"
    std::string current_version;  // "v" + the running version
    std::string release_notes;
    std::string release_url;                  // the base page address
    std::optional<std::string> download_url;  // only ever an https address
    std::string published_at;

    // {hasUpdate, latestVersion, currentVersion, releaseNotes, releaseUrl,
    // downloadUrl, publishedAt}
    json::OJson to_json() const;
};

// Both JSON documents (snake_case keys; others are skipped).
struct WebsiteLatest {
    std::string tag_name;
    std::string html_url;
    std::optional<std::string> body;
    std::optional<std::string> published_at;
    std::optional<std::string> download_url;

    static Result<WebsiteLatest> from_json(const json::Json& value);
};

struct FetchOptions {
    std::chrono::milliseconds timeout{10'000};
    int attempts = 3;
    std::chrono::milliseconds pause{500};
    // The CA bundle the host must chain to; tests name their own CA.
    curl::Tls tls;
};

// The update host's base address of this build (https, ending in "/").
std::string update_base_url();

// The check against this build's version and update host.
Result<UpdateCheckResult> check_for_update();

// The check sequence: the pre-release document (when given and the running
// version has a "-"), then the stable document, then the page's meta tag.
// Fails with the page fetch's last failure text, or with "Update check
// failed: latest.json unavailable and website meta tag not found".
Result<UpdateCheckResult> check_for_update_from_sources_with_beta(std::string_view running_version,
                                                                  const std::optional<std::string>& beta_url,
                                                                  const std::string& root_url,
                                                                  const std::string& stable_url,
                                                                  const FetchOptions& options = {});

// One document. Failures: "HTTP client error: {}" (no attempt made), or the
// last attempt's "Request failed: {}", "HTTP {code} {reason}" or "JSON parse
// error: {}".
Result<WebsiteLatest> fetch_json(const std::string& url, const FetchOptions& options = {});

// The page as text (invalid UTF-8 replaced). Failures as fetch_json, with
// "Body read error: {}" in place of the JSON error.
Result<std::string> fetch_text(const std::string& url, const FetchOptions& options = {});

// The content of the first <meta ...> whose name attribute is exactly
// `name`, when it is "v" and three dot-separated decimal numbers; none
// otherwise (later tags of the same name are not looked at).
std::optional<std::string> parse_stable_version_meta(std::string_view page, std::string_view name);

// The trimmed value of attribute="..." (or '...') in a tag's text, found by
// a plain substring search.
std::optional<std::string> attr_value(std::string_view tag, std::string_view attribute);

// Semantic Versioning precedence of `candidate` over `current`, after a
// tolerant parse: white space trimmed, leading "v"s dropped, build metadata
// ignored, missing or unparsable numbers counted as 0, parts after the third
// ignored.
bool is_newer(std::string_view current, std::string_view candidate);

// A published tag as shown: trimmed, with "v" put in front unless it starts
// with one.
std::string normalise_tag(std::string_view tag);

}  // namespace korvel::version
