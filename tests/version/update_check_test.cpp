// The update check: version precedence and the meta-tag parser on tables,
// and the whole sequence against an HTTPS stub on 127.0.0.1 with a CA made
// for the run.
#include <fstream>

#include <gtest/gtest.h>

#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "version/update_check.hpp"

namespace korvel::version {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True means the candidate is strictly higher, so equal versions give false. In the first row 11
// and 2 are compared as numbers; as text "2" would rank above "11" and offer a downgrade.
TEST(UpdateCheck, IsNewerBySemanticVersioning) {
    // The running version comes first, and swapping the two turns the answer round. Text that does
    // not parse is not an error: a part that is no number counts as 0, so "1.4.x" equals 1.4.0 and
    // is not newer.
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    } cases[] = {
        {"1.4.0-beta.11", "1.4.0-beta.2", false},  // numeric identifiers by value
        {"1.4.0-beta.11", "1.4.0-beta.12", true},
        {"1.4.0-beta.11", "1.4.0-rc.1", true},  // rc sorts after beta
        {"1.4.0-beta.11", "1.4.0", true},       // a release outranks its pre-releases
        {"1.4.0-beta.11", "1.4.0-beta.11", false},
        {"1.4.0-alpha", "1.4.0-alpha.1", true},  // more identifiers win
        {"1.4.0-alpha.1", "1.4.0-alpha", false},
        {"1.4.0-alpha.1", "1.4.0-alpha.beta", true},  // numeric below alphanumeric
        {"1.4.0-beta", "1.4.0-alpha", false},
        {"1.4.0", "1.4.0-beta.12", false},
        {"1.4.0", "1.4.1", true},
        {"1.4.0", "1.3.9", false},
        {"1.4.0", "2.0.0", true},
        {"1.4", "1.4.0", false},      // a missing part is 0
        {"1.4.0", "1.4.0.9", false},  // a fourth part is ignored
        {"1.4.0", "V1.5.0", false},   // "V1" is no number: 0.5.0
        {"1.4.0", "vv2.0.0", true},
        {" v1.4.0 ", "1.4.0+build.7", false},  // build metadata ignored
        {"1.4.0", "+1.5.0", false},            // everything from the first "+" is build metadata
        {"1.4.0", "1.4.x", false},
        {"1.4.0-beta.18446744073709551616", "1.4.0-beta.2", false},  // too big for a number: text, above 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.current, c.candidate));
        EXPECT_EQ(is_newer(c.current, c.candidate), c.newer);
    }
}

// Space is trimmed, then a "v" is put in front unless a lower-case one is already there. That is
// why "V1.5.0" gains a second letter and "vv2.0.0" stays as it is, although is_newer skips both of
// its v's.
TEST(UpdateCheck, TagsAreShownWithOneLeadingV) {
    EXPECT_EQ(normalise_tag("1.3.2"), "v1.3.2");
    EXPECT_EQ(normalise_tag("  v1.5.0 \n"), "v1.5.0");
    EXPECT_EQ(normalise_tag("vv2.0.0"), "vv2.0.0");
    EXPECT_EQ(normalise_tag("V1.5.0"), "vV1.5.0");
}

// The parser works on plain text, not on an HTML tree, so the tag must be written as expected:
// upper-case META, spaces around the equals sign or a missing closing bracket all give no version.
// Either kind of quote works. The content is trimmed and must then be a "v" followed by three
// numbers, with no pre-release part; a plus sign before a number is accepted.
TEST(UpdateCheck, MetaTagParser) {
    struct Case {
        const char* page;
        std::optional<std::string> version;
    } cases[] = {
        {R"(<html><meta name="korvel-stable-version" content="v1.5.0"></html>)", "v1.5.0"},
        {R"(<meta charset="utf-8"><meta name='korvel-stable-version' content=' v1.5.0 '/>)", "v1.5.0"},
        {R"(<meta name="korvel-stable-version" content="v+1.5.0">)", "v+1.5.0"},
        {R"(<meta name="korvel-stable-version" content="1.5.0">)", std::nullopt},
        {R"(<meta name="korvel-stable-version" content="v1.5">)", std::nullopt},
        {R"(<meta name="korvel-stable-version" content="v1.5.0-beta.1">)", std::nullopt},
        // The first matching tag decides; a later one is not looked at.
        {R"(<meta name="korvel-stable-version" content="1.5.0"><meta name="korvel-stable-version" content="v1.6.0">)",
         std::nullopt},
        {R"(<meta name="korvel-stable-version">)", std::nullopt},
        {R"(<meta name = "korvel-stable-version" content="v1.5.0">)", std::nullopt},
        {R"(<META name="korvel-stable-version" content="v1.5.0">)", std::nullopt},
        {R"(<meta name="other" content="v9.9.9"><meta name="korvel-stable-version" content="v1.5.0">)", "v1.5.0"},
        {R"(<meta name="korvel-stable-version" content="v1.5.0")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(parse_stable_version_meta(c.page, "korvel-stable-version"), c.version);
    }
    // A plain substring search: "name" also matches inside "data-name".
    EXPECT_EQ(attr_value(R"(<meta data-name="x" name="y">)", "name"), "x");
    // A value whose closing quote is missing counts as absent; the rest of the tag is not taken
    // for it.
    EXPECT_EQ(attr_value(R"(<meta name="unclosed>)", "name"), std::nullopt);
}

TEST(UpdateCheck, TheBuildsUpdateHostIsHttps) {
    const std::string base = update_base_url();
    // The final slash matters where paths such as "software/latest.json" are appended directly, as
    // the fixture's check() does.
    EXPECT_TRUE(base.starts_with("https://") && base.ends_with("/")) << base;
}

TEST(UpdateCheck, ReasonPhrases) {
    EXPECT_EQ(curl::reason_phrase(404), "Not Found");
    EXPECT_EQ(curl::reason_phrase(503), "Service Unavailable");
    // A status without a known phrase gives an empty string, not an error.
    EXPECT_EQ(curl::reason_phrase(599), "");
}

// The stub and the routes of one scenario under its own path prefix.
class UpdateHost : public ::testing::Test {
protected:
    // Order matters in these members: the certificates are made inside dir, and the server's
    // arguments use both, so each must be declared after what it needs. Destruction runs in
    // reverse, so the server goes before the directory it writes to.
    test::TempDir dir;
    test::TestCertificates certs = test::make_test_certificates(dir / "tls");
    test::LocalServer server{{test::kDebianPython, test::support_script("https_stub.py").string(), "--out",
                              (dir / "stub").string(), "--cert", certs.cert.string(), "--key", certs.key.string()},
                             dir / "stub"};
    // Collects the routes a test has added so far, because route() writes the whole set each time.
    json::Json routes = json::Json::object();

    // Makes the client trust the CA of this run. Default FetchOptions do not, which
    // FetchFailuresByKind uses to provoke a certificate failure.
    FetchOptions options() const {
        FetchOptions o;
        o.tls.ca_file = certs.ca;
        return o;
    }
    // Ends in a slash, so file paths can be appended directly, and the bare result is the address
    // of the scenario's web page.
    std::string base(const std::string& scenario) const {
        return fmt::format("https://127.0.0.1:{}/{}/", server.port(), scenario);
    }
    // One scripted reply of the stub; delay is in seconds.
    static json::Json answer(int status, std::string body, double delay = 0) {
        return {{"status", status}, {"body", std::move(body)}, {"delay", delay}};
    }
    // Builds a release document with the two fields that fetch_json needs. The entries of extra
    // are merged last, so they can add fields or replace these two. The tag goes in untouched,
    // spaces included, which lets a test check the client's own trimming.
    static std::string doc(const std::string& tag, json::Json extra = json::Json::object()) {
        json::Json d = {{"tag_name", tag}, {"html_url", "https://korvel.example/releases/" + tag}};
        d.update(extra);
        return d.dump();
    }
    // Takes a path without its leading slash. The server is already running by now, so routes
    // reach it through this file, and a route must be written before the request that needs it. A
    // single answer serves repeated requests; several are given in turn, as with the 503 and then
    // 200 of flaky.json.
    void route(const std::string& path, std::vector<json::Json> answers) {
        routes["/" + path] = answers;
        test::write_file(server.out() / "routes.json", routes.dump());
    }
    // Runs the real sequence with all three sources under one scenario's prefix: the beta
    // document, the web page as fallback, and the stable document. The prefix keeps the request
    // logs of different scenarios apart.
    Result<UpdateCheckResult> check(const std::string& scenario, const std::string& running, FetchOptions o) const {
        const std::string b = base(scenario);
        return check_for_update_from_sources_with_beta(running, b + "software/latest-beta.json", b,
                                                       b + "software/latest.json", o);
    }
    Result<UpdateCheckResult> check(const std::string& scenario, const std::string& running) const {
        return check(scenario, running, options());
    }
    // The requests the stub saw for one scenario, as "path" in order.
    std::vector<std::string> requested(const std::string& scenario) const {
        std::vector<std::string> out;
        std::ifstream in(server.out() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto r = json::parse(line);
            const std::string path = (*r)["path"];
            // Cuts the scenario name and the two slashes around it: "/vv-tag/software/latest.json"
            // becomes "software/latest.json". A request for the web page itself therefore appears
            // as an empty string. The slash after the name keeps a scenario from matching another
            // whose name merely starts the same way.
            if (path.starts_with("/" + scenario + "/")) out.push_back(path.substr(scenario.size() + 2));
        }
        return out;
    }
    // Gives the headers of the first logged request for this full path, or JSON null if there was
    // none.
    json::Json headers_of(const std::string& path) const {
        std::ifstream in(server.out() / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            const auto r = json::parse(line);
            if ((*r)["path"] == path) return (*r)["headers"];
        }
        return nullptr;
    }
};

// Covers the order in which the documents are asked. A pre-release build asks for the beta
// document first and stops there if it is newer; otherwise the stable document decides. A stable
// build skips the beta document altogether, so 1.4.0 is not offered 1.5.0-beta.1. The request
// lists prove this, as the final answer alone would not.
TEST_F(UpdateHost, TheDocumentsDecide) {
    const std::string page = R"(<html><meta name="korvel-stable-version" content="v1.5.0"></html>)";
    struct Case {
        const char* scenario;
        std::string running;
        std::optional<std::string> beta_doc;  // none: 404
        std::optional<std::string> stable_doc;
        bool has_update;
        // The version reported even when there is no update, so it can be lower than the running
        // one: beta-equal runs 1.4.0-beta.11 and reports v1.3.2.
        std::string latest;
        std::vector<std::string> requests;
    } cases[] = {
        {"beta-newer",
         "1.4.0-beta.11",
         doc("v1.4.0-beta.12"),
         doc("v1.3.2"),
         true,
         "v1.4.0-beta.12",
         {"software/latest-beta.json"}},
        {"beta-equal",
         "1.4.0-beta.11",
         doc("v1.4.0-beta.11"),
         doc("1.3.2"),
         false,
         "v1.3.2",
         {"software/latest-beta.json", "software/latest.json"}},
        {"release-outranks",
         "1.4.0-beta.11",
         doc("v1.4.0-beta.11"),
         doc("1.4.0"),
         true,
         "v1.4.0",
         {"software/latest-beta.json", "software/latest.json"}},
        {"stable-build", "1.4.0", doc("v1.5.0-beta.1"), doc(" v1.4.0 "), false, "v1.4.0", {"software/latest.json"}},
        {"vv-tag", "1.4.0", std::nullopt, doc("vv2.0.0"), true, "vv2.0.0", {"software/latest.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string s = c.scenario;
        if (c.beta_doc) route(s + "/software/latest-beta.json", {answer(200, *c.beta_doc)});
        if (c.stable_doc) route(s + "/software/latest.json", {answer(200, *c.stable_doc)});
        // The page offers v1.5.0 in each scenario, so an unwanted fallback would show in both the
        // version and the request list.
        route(s + "/", {answer(200, page)});
        const auto r = check(s, c.running);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->has_update, c.has_update);
        EXPECT_EQ(r->latest_version, c.latest);
        EXPECT_EQ(r->current_version, "v" + c.running);
        // The release address is the web page's base, not the html_url from the document.
        EXPECT_EQ(r->release_url, base(s));
        EXPECT_EQ(requested(s), c.requests);
    }
    // The documents' headers; the page carries the user agent alone.
    const json::Json headers = headers_of("/beta-newer/software/latest-beta.json");
    EXPECT_EQ(headers["User-Agent"], "Korvel-Updater");
    EXPECT_EQ(headers["Accept"], "application/json");
}

TEST_F(UpdateHost, TheAnswerCarriesTheDocumentsFields) {
    // The assets field is one the client does not report; it must neither break parsing nor appear
    // in the answer.
    route("fields/software/latest.json",
          {answer(200, doc("v1.5.0", {{"body", "Faster verify."},
                                      {"published_at", "2026-05-12T09:30:12Z"},
                                      {"download_url", "https://korvel.example/Korvel-1.5.0.deb"},
                                      {"assets", json::Json::array()}}))});
    // A null body is treated like a missing one and becomes empty release notes, not a parse
    // error.
    route("insecure/software/latest.json",
          {answer(200, doc("v1.5.0", {{"body", nullptr}, {"download_url", "http://korvel.example/Korvel.deb"}}))});

    const auto full = check("fields", "1.4.0");
    ASSERT_TRUE(full) << full.error().chain();
    // Compares the whole serialised answer, so a renamed, missing or additional key fails here.
    EXPECT_EQ(full->to_json().dump(), json::OJson({{"hasUpdate", true},
                                                   {"latestVersion", "v1.5.0"},
                                                   {"currentVersion", "v1.4.0"},
                                                   {"releaseNotes", "Faster verify."},
                                                   {"releaseUrl", base("fields")},
                                                   {"downloadUrl", "https://korvel.example/Korvel-1.5.0.deb"},
                                                   {"publishedAt", "2026-05-12T09:30:12Z"}})
                                          .dump());
    // Only an https address is ever offered to open.
    const auto insecure = check("insecure", "1.4.0");
    ASSERT_TRUE(insecure) << insecure.error().chain();
    EXPECT_EQ(insecure->download_url, std::nullopt);
    EXPECT_EQ(insecure->release_notes, "");
}

// The running version is a beta, so a check asks for the beta document, then the stable one, then
// the page. A document that lacks a field, has one of the wrong type or is cut short is discarded
// whole: no-html-url names v1.6.0, yet the page's v1.5.0 is the answer.
TEST_F(UpdateHost, FallsBackToThePageMetaTag) {
    const std::string good_page = R"(<meta name="korvel-stable-version" content="v1.5.0">)";
    const std::string no_tag = "Korvel: offload with proof";
    const std::string not_found = "Update check failed: latest.json unavailable and website meta tag not found";
    struct Case {
        const char* scenario;
        // Answers must outlast the retries, so the stub gives the same one to all three tries.
        json::Json stable;  // the stable document's one answer, repeated
        json::Json page;
        std::string error;  // "": the page's v1.5.0 is answered
    } cases[] = {
        {"docs-missing", answer(404, "gone"), answer(200, good_page), ""},
        {"malformed", answer(200, "{\"tag_name\": \"v1.5.0\","), answer(200, good_page), ""},
        {"no-html-url", answer(200, R"({"tag_name": "v1.6.0"})"), answer(200, good_page), ""},
        {"tag-not-text", answer(200, R"({"tag_name": 150, "html_url": "https://x"})"), answer(200, good_page), ""},
        {"page-without-tag", answer(404, "gone"), answer(200, no_tag), not_found},
        {"page-unavailable", answer(503, "busy"), answer(503, "busy"), "HTTP 503 Service Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const std::string s = c.scenario;
        route(s + "/software/latest.json", {c.stable});
        route(s + "/", {c.page});
        const auto r = check(s, "1.4.0-beta.11");
        const std::vector<std::string> tries(3, "software/latest.json");
        std::vector<std::string> expected(3, "software/latest-beta.json");  // not routed: 404
        expected.insert(expected.end(), tries.begin(), tries.end());
        // The page is tried three times if the request itself fails, but once if it arrives, even
        // without the tag, since asking again would not change its text. That makes 3 + 3 + 3 = 9
        // requests for page-unavailable and 7 for the other scenarios.
        expected.insert(expected.end(), c.error.starts_with("HTTP") ? 3 : 1, "");
        EXPECT_EQ(requested(s), expected);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            // The message depends on how the page failed: its own HTTP error if it could not be
            // fetched, the general message if it came without the tag.
            EXPECT_EQ(r.error().top_message(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_TRUE(r->has_update);
        EXPECT_EQ(r->latest_version, "v1.5.0");
        // The page supplies nothing but a version number, so notes, date and download address stay
        // empty.
        EXPECT_EQ(r->release_notes, "");
        EXPECT_EQ(r->published_at, "");
        EXPECT_EQ(r->download_url, std::nullopt);
        EXPECT_EQ(r->release_url, base(s));
    }
}

TEST_F(UpdateHost, FetchFailuresByKind) {
    route("kinds/missing.json", {answer(404, "gone")});
    route("kinds/no-url.json", {answer(200, R"({"tag_name": "v1.5.0"})")});
    route("kinds/flaky.json", {answer(503, "busy"), answer(200, doc("v1.5.0"))});
    // Each answer comes after 3 s; the client gives up after 300 ms.
    route("kinds/stall.json", {answer(200, doc("v1.5.0"), 3.0)});

    const std::string b = base("kinds");
    auto missing = fetch_json(b + "missing.json", options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top_message(), "HTTP 404 Not Found");

    auto no_url = fetch_json(b + "no-url.json", options());
    ASSERT_FALSE(no_url);
    // The answer was a 200 with valid JSON, but a missing required field still counts as a failed
    // try and is repeated, as the request list at the end shows.
    EXPECT_EQ(no_url.error().top_message(), "JSON parse error: missing field `html_url`");

    // The first try gets the 503 and the second the document, so a passing failure never reaches
    // the caller.
    auto flaky = fetch_json(b + "flaky.json", options());
    ASSERT_TRUE(flaky) << flaky.error().chain();
    EXPECT_EQ(flaky->tag_name, "v1.5.0");

    FetchOptions quick = options();
    // The limit applies to each try, not to the call as a whole: the stub still sees three
    // requests for stall.json.
    quick.timeout = 300ms;
    auto stall = fetch_json(b + "stall.json", quick);
    ASSERT_FALSE(stall);
    // Just the prefix is compared, because the text after it describes the transport failure and
    // can vary.
    EXPECT_TRUE(stall.error().top_message().starts_with("Request failed: ")) << stall.error().top_message();

    // A host whose certificate this client does not trust.
    auto untrusted = fetch_json(b + "flaky.json", FetchOptions{});
    // The handshake fails before a request is sent, so the stub logs nothing for this call.
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().top_message().starts_with("Request failed: ")) << untrusted.error().top_message();

    // Plain http is never spoken.
    auto plain = fetch_text(fmt::format("http://127.0.0.1:{}/kinds/flaky.json", server.port()), options());
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().top_message().starts_with("Request failed: ")) << plain.error().top_message();

    // Proves the retry rule by count: three requests for each path that keeps failing and two for
    // flaky.json, both from its first call. The untrusted and plain http calls leave no entry at
    // all.
    EXPECT_EQ(requested("kinds"), (std::vector<std::string>{"missing.json", "missing.json", "missing.json",
                                                            "no-url.json", "no-url.json", "no-url.json", "flaky.json",
                                                            "flaky.json", "stall.json", "stall.json", "stall.json"}));
}

}  // namespace
}  // namespace korvel::version
