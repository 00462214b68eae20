/*
 * Checks the context the application is built from: its configuration, the operations its windows
 * may call, and the parsers behind both. The first two tests take the built-in context from
 * inner() and pin its values and grants. The next one feeds altered copies of the embedded texts
 * through build_with() into build_context(), where a single bad literal has to fail the whole
 * build. The last two cover version parsing and window-label patterns directly, as tables.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "embedded/embedded.hpp"
#include "util/json.hpp"

namespace korvel::app_context {
namespace {

// The interface files and the icon stay fixed, so a refused build can be traced to one of the two
// texts.
Result<AppContext> build_with(std::string_view config, std::string_view capabilities) {
    return build_context(config, capabilities, embedded::ui_files(), embedded::file("icons/32x32.png"));
}

TEST(AppContext, TheBuiltInConfiguration) {
    auto ctx = inner();
    ASSERT_TRUE(ctx) << ctx.error().chain();
    const AppConfig& c = ctx->config;
    EXPECT_EQ(c.product_name, "Korvel");
    EXPECT_EQ(c.version, "1.4.0");
    EXPECT_EQ(c.identifier, "com.korvel.app");
    ASSERT_EQ(c.windows.size(), 1u);
    // Windows are looked up by label; an unknown label gives a null pointer, as the last check on
    // windows shows.
    const WindowConfig* main = ctx->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "Korvel");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 800);
    EXPECT_EQ(main->min_width, 960);
    EXPECT_EQ(main->min_height, 600);
    EXPECT_TRUE(main->center);
    EXPECT_EQ(ctx->window("other"), nullptr);

    EXPECT_EQ(ctx->package.name, "Korvel");
    EXPECT_EQ(ctx->package.package_name, "korvel");
    EXPECT_EQ(ctx->package.description, "Korvel \u2014 Professional Card Offload Engine");
    // The version text is also parsed into numbers here, with pre-release and build left empty.
    EXPECT_EQ(ctx->package.version, (SemVer{1, 4, 0, "", ""}));
    EXPECT_EQ(c.dev_url, "http://localhost:5173");
    EXPECT_EQ(c.icons.front(), "icons/32x32.png");
    EXPECT_EQ(c.icons.size(), 5u);

    // Thumbnails only; frames forbidden; no other platform's origins.
    EXPECT_TRUE(c.asset_protocol);
    EXPECT_EQ(c.asset_scope_folder, "thumbnails");
    // The policy is searched for fragments, so these checks tolerate further directives, and the
    // absent ones have to be ruled out by name.
    const std::string& csp = c.content_security_policy;
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' asset: data: blob:"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("asset.localhost"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_TRUE(ctx->script_hashes.empty());
    // Assets are keyed with a leading slash, while the window's url is written without one.
    EXPECT_NE(ctx->assets.find("/index.html"), nullptr);
    EXPECT_FALSE(ctx->window_icon_png.empty());
}

TEST(AppContext, CapabilitySetGrantsOnlyTheInterfaceFacilitiesToMain) {
    auto ctx = inner();
    ASSERT_TRUE(ctx);
    const Authority& a = ctx->authority;
    // A grant needs all three to fit: the operation, the window label and a local page. Each
    // operation is tried once with everything right, then with the page remote, then with another
    // window.
    for (const char* op : {"event:listen", "event:unlisten", "dialog:open", "dialog:save", "notification:permission",
                           "notification:request", "notification:send", "shell:open"}) {
        EXPECT_TRUE(a.allows(op, "main", true)) << op;
        EXPECT_FALSE(a.allows(op, "main", false)) << op << " from a remote page";
        EXPECT_FALSE(a.allows(op, "settings", true)) << op << " from another window";
    }
    // Sharing a prefix with a grant is not enough: dialog:ask is refused beside dialog:open, and
    // so is dialog:opening, which merely begins with a granted name.
    for (const char* op : {"log:write", "fs:read-file", "window:close", "window:hide", "process:exit", "dialog:ask",
                           "shell:execute", "dialog:opening"}) {
        EXPECT_FALSE(a.allows(op, "main", true)) << op;
    }
}

TEST(AppContext, LiteralsThatMustParseFailTheWholeBuild) {
    const std::string config(embedded::app_config_json());
    const std::string caps(embedded::capabilities_json());
    // The unchanged texts must build first; otherwise every refusal below could pass for an
    // unrelated reason.
    ASSERT_TRUE(build_with(config, caps));

    // Replaces the first match in a fresh copy, so the edits do not add up. If the embedded
    // configuration no longer holds the searched text, the test fails here instead of quietly
    // building the unaltered copy.
    auto with = [&](std::string from, std::string to) {
        std::string text = config;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // In turn: a version with two numbers, one with a leading zero, a URL without a scheme, a port
    // above 65535, an asset scope outside $APPDATA, one that climbs out of it by .., a page that
    // is not among the assets, a number given as a string, and JSON cut in half.
    EXPECT_FALSE(build_with(with("\"version\": \"1.4.0\"", "\"version\": \"1.4\""), caps));
    EXPECT_FALSE(build_with(with("\"version\": \"1.4.0\"", "\"version\": \"01.4.0\""), caps));
    EXPECT_FALSE(build_with(with("http://localhost:5173", "localhost:5173"), caps));
    EXPECT_FALSE(build_with(with("http://localhost:5173", "http://localhost:99999"), caps));
    EXPECT_FALSE(build_with(with("$APPDATA/thumbnails/**", "$HOME/**"), caps));
    EXPECT_FALSE(build_with(with("$APPDATA/thumbnails/**", "$APPDATA/../**"), caps));
    EXPECT_FALSE(build_with(with("\"url\": \"index.html\"", "\"url\": \"missing.html\""), caps));
    EXPECT_FALSE(build_with(with("\"width\": 1280", "\"width\": \"1280\""), caps));
    EXPECT_FALSE(build_with(config.substr(0, config.size() / 2), caps));
    // A key given twice is refused by the strict reader.
    EXPECT_FALSE(
        build_with(with("\"productName\": \"Korvel\"", "\"productName\": \"Korvel\", \"productName\": \"X\""), caps));

    std::string bad_caps = caps;
    // The 8 is the length of ["main"] with brackets and quotes. If the text is absent, replace()
    // throws and the test fails.
    bad_caps.replace(bad_caps.find("[\"main\"]"), 8, "[\"ma in\"]");
    EXPECT_FALSE(build_with(config, bad_caps));
    EXPECT_FALSE(
        build_with(config, "{\"identifier\": \"x\", \"windows\": [\"main\"], \"permissions\": [\"nocolon\"]}"));
    // Both texts are good here and only the icon differs, which is why build_context() is called
    // directly.
    EXPECT_FALSE(build_context(config, caps, embedded::ui_files(), embedded::file("icons/128x128.png")));
}

TEST(SemVer, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        SemVer v;
    };
    // The core is exactly three numbers without leading zeros. What follows the hyphen is the
    // pre-release and what follows the plus is the build, so 10.20.30+build leaves the pre-release
    // empty. A hyphen with nothing after it and an empty part between two dots are both refused.
    const Case cases[] = {
        {"1.4.0", true, {1, 4, 0, "", ""}},
        {"1.4.0-beta.11", true, {1, 4, 0, "beta.11", ""}},
        {"1.4.0-beta.11+20260512.e8341c3", true, {1, 4, 0, "beta.11", "20260512.e8341c3"}},
        {"10.20.30+build", true, {10, 20, 30, "", "build"}},
        {"1.4", false, {}},
        {"1.4.0.1", false, {}},
        {"1.04.0", false, {}},
        {"1.4.x", false, {}},
        {"1.4.0-", false, {}},
        {"1.4.0-beta..1", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        auto r = SemVer::parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // Both conditions are needed: r guards the dereference, and c.ok skips rows whose expected
        // value is only a blank filler.
        if (r && c.ok) {
            EXPECT_EQ(*r, c.v) << c.text;
            // Printing must give back the exact input, so parsing may not drop or normalise
            // anything.
            EXPECT_EQ(r->to_string(), c.text);
        }
    }
}

TEST(WindowPattern, GlobMatchTable) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    // A pattern has to cover the whole label, and case counts. A star takes a run of characters
    // and a question mark exactly one, so m?in fits main but not min. In a*b*c against aXbYc the
    // stars take X and Y; aXbY fails because no c is left to end on.
    const Case cases[] = {
        {"main", "main", true},    {"main", "main2", false}, {"main", "Main", false},  {"*", "anything", true},
        {"ma*", "main", true},     {"m?in", "main", true},   {"m?in", "min", false},   {"*-view", "jobs-view", true},
        {"*-view", "view", false}, {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
    };
    for (const Case& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace korvel::app_context
