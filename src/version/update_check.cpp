/*
 * Finds out whether a newer version is published by trying its sources in order and comparing the
 * first usable answer with the running version. check_for_update supplies the addresses, and
 * check_for_update_from_sources_with_beta walks through them. Both kinds of read go through the
 * fetch template, which owns the client and the retry loop and leaves it to a callback to turn the
 * body into a value. A failed JSON document is logged and the next source is tried; only the page,
 * as the last source, makes the whole check fail. is_newer makes the comparison for each source.
 */
#include "version/update_check.hpp"

#include <charconv>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "util/text.hpp"
#include "version/version.hpp"

#ifndef KORVEL_UPDATE_BASE_URL
#define KORVEL_UPDATE_BASE_URL "https://korvel.app/"
#endif

namespace korvel::version {

namespace {

using text::parse_u64;
using text::trim;

constexpr const char* kLogTarget = "korvel::version::update_check";
constexpr const char* kMetaName = "korvel-stable-version";
constexpr const char* kUserAgent = "User-Agent: Korvel-Updater";

// Gives at least one part, and keeps empty ones: "a..b" yields "a", "" and "b". The parts are
// views into the text of `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// `pre_release` is a view into the parsed text and must not outlive it. It is none without a "-",
// but present and empty for "1.0.0-".
struct Parsed {
    std::uint64_t numbers[3] = {0, 0, 0};
    std::optional<std::string_view> pre_release;
};

Parsed parse_version(std::string_view text) {
    text = trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata goes first, so that a "-" inside it is not taken for the start of a
    // pre-release: "1.4.0+a-b" is plain 1.4.0.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Parsed p;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        p.pre_release = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    const auto parts = split(text, '.');
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) p.numbers[i] = parse_u64(parts[i]).value_or(0);
    return p;
}

// The value of an identifier that is to be compared as a number; none means that
// compare_pre_release treats it as text.
std::optional<std::uint64_t> numeric_identifier(std::string_view id) {
    if (id.empty() || id.starts_with('+')) return std::nullopt;
    return parse_u64(id);
}

// -1, 0 or 1 as `a` sorts before, with or after `b` (both pre-releases).
int compare_pre_release(std::string_view a, std::string_view b) {
    const auto xs = split(a, '.');
    const auto ys = split(b, '.');
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        const auto x = numeric_identifier(xs[i]);
        const auto y = numeric_identifier(ys[i]);
        // Numbers compare by value: "beta.11" sorts after "beta.2", although "11" sorts before "2"
        // as text.
        if (x && y) {
            if (*x != *y) return *x < *y ? -1 : 1;
        } else if (x || y) {
            // A number sorts before a text, so "1" comes before "beta".
            return x ? -1 : 1;
        } else if (const int c = xs[i].compare(ys[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // The shared identifiers are all equal here, so the longer list sorts later: "beta" comes
    // before "beta.1".
    if (xs.size() == ys.size()) return 0;
    return xs.size() < ys.size() ? -1 : 1;
}

std::string strip_leading_v(std::string_view s) {
    while (s.starts_with('v')) s.remove_prefix(1);
    return std::string(s);
}

// Only an https address is ever offered to open.
std::optional<std::string> https_only(const std::optional<std::string>& url) {
    // The prefix match is case-sensitive; an address that fails it is dropped without an error,
    // and the rest of the document is still used.
    if (url && url->starts_with("https://")) return url;
    return std::nullopt;
}

// Cuts the build metadata off the full string but keeps the pre-release part:
// "1.4.0-beta.11+20260512.e8341c3" becomes "1.4.0-beta.11". The check looks for a "-" anywhere in
// this text, so one inside the metadata must not reach it.
std::string running_version() {
    std::string full = VersionInfo::current().full_string;
    if (const auto plus = full.find('+'); plus != std::string::npos) full.resize(plus);
    return full;
}

// The caller has already compared the versions and passes the outcome in. Absent notes and dates
// become empty texts, and the release address is the base page, not the document's own html_url.
UpdateCheckResult from_document(std::string_view running, const WebsiteLatest& doc, const std::string& root_url,
                                bool has_update) {
    UpdateCheckResult r;
    r.has_update = has_update;
    r.latest_version = normalise_tag(doc.tag_name);
    r.current_version = normalise_tag(running);
    r.release_notes = doc.body.value_or("");
    r.release_url = root_url;
    r.download_url = https_only(doc.download_url);
    r.published_at = doc.published_at.value_or("");
    return r;
}

// One client per resource: HTTPS only (redirects too), the whole request
// within the time-out, the peer verified.
struct Client {
    curl::Easy easy;
    curl::StringList headers;
};

Result<Client> build_client(const FetchOptions& options, bool wants_json) {
    // The lambda gives KTRY a function of its own to return from, so that a failure of any step
    // arrives below and gets the same "HTTP client error" prefix.
    auto built = [&]() -> Result<Client> {
        Client c{KTRY(curl::Easy::create()), {}};
        KTRY(c.easy.set(CURLOPT_PROTOCOLS_STR, "https"));
        KTRY(c.easy.follow_https_redirects());
        KTRY(c.easy.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
        KTRY(c.easy.apply_tls(options.tls));
        KTRY(c.headers.append(kUserAgent));
        if (wants_json) KTRY(c.headers.append("Accept: application/json"));
        // Set once the list is complete. libcurl does not copy this list, which is why Client
        // carries it beside the handle that uses it.
        KTRY(c.easy.set(CURLOPT_HTTPHEADER, c.headers.get()));
        KTRY(c.easy.set(CURLOPT_WRITEFUNCTION, &curl::append_to_string));
        return c;
    }();
    if (!built) return fail("HTTP client error: {}", built.error().top_message());
    return built;
}

// The attempts of one resource. `read_body` turns a 2xx body into the value
// or the attempt's failure text; `body_error` names a body that could not
// be received whole.
template <class T, class ReadBody>
Result<T> fetch(const std::string& url, const FetchOptions& options, bool wants_json, std::string_view body_error,
                ReadBody read_body) {
    // Built once, before the loop: the attempts share one handle, and a failure to set it up is
    // returned at once, not retried.
    Client client = KTRY(build_client(options, wants_json));
    if (Status set = client.easy.set(CURLOPT_URL, url.c_str()); !set)
        return fail("HTTP client error: {}", set.error().top_message());
    std::string last_failure;
    // Any failed attempt is followed by another while some are left, be it a 404, a time-out or an
    // unreadable body. With the default options one resource takes at most about 31 s: three
    // requests of 10 s and two pauses of 0.5 s.
    for (int attempt = 1; attempt <= options.attempts; ++attempt) {
        // A fresh body for each attempt, so that what a broken transfer left behind does not end
        // up in front of the next answer. Its address changes hands with it, hence the option is
        // set inside the loop.
        std::string body;
        (void)client.easy.set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
        const Status done = client.easy.perform();
        const long status = client.easy.response_code();
        // The order of these tests picks the message. Status 0 means that no HTTP answer came at
        // all; a status outside 2xx is reported even if the transfer broke as well; only then does
        // a broken 2xx body get `body_error`.
        if (!done && status == 0) {
            last_failure = fmt::format("Request failed: {}", done.error().top_message());
        } else if (status < 200 || status > 299) {
            const std::string_view reason = curl::reason_phrase(status);
            last_failure = reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, reason);
        } else if (!done) {
            last_failure = fmt::format("{}: {}", body_error, done.error().top_message());
        } else {
            std::expected<T, std::string> value = read_body(body);
            if (value) return std::move(*value);
            last_failure = std::move(value).error();
        }
        // No pause after the last attempt, since nothing follows it.
        if (attempt < options.attempts) std::this_thread::sleep_for(options.pause);
    }
    return fail(std::move(last_failure));
}

}  // namespace

json::OJson UpdateCheckResult::to_json() const {
    json::OJson o = json::OJson::object();
    o["hasUpdate"] = has_update;
    o["latestVersion"] = latest_version;
    o["currentVersion"] = current_version;
    o["releaseNotes"] = release_notes;
    o["releaseUrl"] = release_url;
    // The key stays in the object as null when there is no address to offer.
    o["downloadUrl"] = download_url ? json::OJson(*download_url) : json::OJson(nullptr);
    o["publishedAt"] = published_at;
    return o;
}

// tag_name and html_url are required, the other three may be absent. A document without a required
// key fails here, which fetch_json counts as a failed attempt.
Result<WebsiteLatest> WebsiteLatest::from_json(const json::Json& value) {
    auto f = KTRY(json::Fields::of(value, "struct WebsiteLatest"));
    WebsiteLatest w;
    w.tag_name = KTRY(f.req<std::string>("tag_name"));
    w.html_url = KTRY(f.req<std::string>("html_url"));
    w.body = KTRY(f.maybe<std::string>("body"));
    w.published_at = KTRY(f.maybe<std::string>("published_at"));
    w.download_url = KTRY(f.maybe<std::string>("download_url"));
    return w;
}

std::string update_base_url() { return KORVEL_UPDATE_BASE_URL; }

Result<WebsiteLatest> fetch_json(const std::string& url, const FetchOptions& options) {
    return fetch<WebsiteLatest>(url, options, true, "JSON parse error",
                                [](const std::string& body) -> std::expected<WebsiteLatest, std::string> {
                                    auto doc = json::parse(body);
                                    // Bad JSON and a wrong document shape get the same prefix, so
                                    // callers cannot tell them apart by it.
                                    if (!doc) return std::unexpected("JSON parse error: " + doc.error().top_message());
                                    auto latest = WebsiteLatest::from_json(*doc);
                                    if (!latest)
                                        return std::unexpected("JSON parse error: " + latest.error().top_message());
                                    return std::move(*latest);
                                });
}

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
    return fetch<std::string>(url, options, false, "Body read error",
                              [](const std::string& body) -> std::expected<std::string, std::string> {
                                  // Cannot reject a body, so for the page only transport and
                                  // status failures lead to another attempt.
                                  return text::lossy_utf8(body);
                              });
}

Result<UpdateCheckResult> check_for_update() {
    // The paths are joined on as they are, so the base must end in "/". The beta address is passed
    // in every case; the callee decides by the running version whether to use it.
    const std::string base = update_base_url();
    return check_for_update_from_sources_with_beta(running_version(), base + "software/latest-beta.json", base,
                                                   base + "software/latest.json");
}

Result<UpdateCheckResult> check_for_update_from_sources_with_beta(std::string_view running,
                                                                  const std::optional<std::string>& beta_url,
                                                                  const std::string& root_url,
                                                                  const std::string& stable_url,
                                                                  const FetchOptions& options) {
    // "1.4.0-beta.11" asks for the beta document first, "1.4.0" goes straight to the stable one. A
    // beta that fails or is not newer falls through, so a beta build is still offered the finished
    // 1.4.0.
    if (beta_url && running.find('-') != std::string_view::npos) {
        auto beta = fetch_json(*beta_url, options);
        if (!beta) {
            KLOG_WARN(kLogTarget, "Update check: latest-beta.json failed: {}", beta.error().top_message());
        } else if (is_newer(running, strip_leading_v(normalise_tag(beta->tag_name)))) {
            return from_document(running, *beta, root_url, true);
        }
    }

    auto stable = fetch_json(stable_url, options);
    if (stable) {
        KLOG_INFO(kLogTarget, "Update check: fetched from latest.json (tag={})", stable->tag_name);
        // A stable document that was read ends the check, newer or not: "no update" is a success
        // with has_update false, and the page is not fetched.
        return from_document(running, *stable, root_url,
                             is_newer(running, strip_leading_v(normalise_tag(stable->tag_name))));
    }
    KLOG_WARN(kLogTarget, "Update check: latest.json failed: {}, trying website meta fallback...",
              stable.error().top_message());

    const std::string page = KTRY(fetch_text(root_url, options));
    const auto found = parse_stable_version_meta(page, kMetaName);
    if (!found)
        return fail(ErrorKind::NotFound, "Update check failed: latest.json unavailable and website meta tag not found");
    KLOG_INFO(kLogTarget, "Update check: parsed stable version from website meta: {}", *found);
    // The page tells only the version, so notes, date and download address stay empty. `*found`
    // begins with "v" by parse_stable_version_meta's own test and needs no normalise_tag.
    UpdateCheckResult r;
    r.has_update = is_newer(running, strip_leading_v(*found));
    r.latest_version = *found;
    r.current_version = normalise_tag(running);
    r.release_url = root_url;
    return r;
}

std::optional<std::string> attr_value(std::string_view tag, std::string_view attribute) {
    for (const char quote : {'"', '\''}) {
        const std::string needle = std::string(attribute) + "=" + quote;
        const auto at = tag.find(needle);
        if (at == std::string_view::npos) continue;
        const auto start = at + needle.size();
        const auto end = tag.find(quote, start);
        // An opening quote without its closing one ends the search; the other quote style is not
        // tried.
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(trim(tag.substr(start, end - start)));
    }
    return std::nullopt;
}

std::optional<std::string> parse_stable_version_meta(std::string_view page, std::string_view name) {
    std::size_t pos = 0;
    while (true) {
        const auto open = page.find("<meta", pos);
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = page.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = page.substr(open, close - open + 1);
        // The next search starts behind this tag, so each round moves forward and the loop ends
        // with the page.
        pos = close + 1;
        // A tag without a name attribute gives none, which differs from any wanted name, and is
        // skipped too.
        if (attr_value(tag, "name") != std::optional<std::string>(std::string(name))) continue;
        auto content = attr_value(tag, "content");
        if (!content || !content->starts_with('v')) return std::nullopt;
        // Pre-release versions do not pass: "v1.4.0-rc.1" splits into four parts, and in
        // "v1.4.0-rc" the third is no number.
        const auto parts = split(std::string_view(*content).substr(1), '.');
        if (parts.size() != 3) return std::nullopt;
        for (std::string_view part : parts)
            if (!parse_u64(part)) return std::nullopt;
        return content;
    }
}

bool is_newer(std::string_view current, std::string_view candidate) {
    const Parsed cur = parse_version(current);
    const Parsed cand = parse_version(candidate);
    // The first number that differs decides: 1.10.0 is newer than 1.9.5.
    for (int i = 0; i < 3; ++i)
        if (cand.numbers[i] != cur.numbers[i]) return cand.numbers[i] > cur.numbers[i];
    // The numbers are equal from here on. A running release is then not older than any candidate,
    // while a running pre-release is older than the release itself.
    if (!cur.pre_release) return false;
    if (!cand.pre_release) return true;
    return compare_pre_release(*cand.pre_release, *cur.pre_release) > 0;
}

// Text that already starts with "v" is only trimmed, so applying this twice changes nothing more;
// an empty tag becomes "v".
std::string normalise_tag(std::string_view tag) {
    const std::string_view t = trim(tag);
    if (t.starts_with('v')) return std::string(t);
    return "v" + std::string(t);
}

}  // namespace korvel::version
