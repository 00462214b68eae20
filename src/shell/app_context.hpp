// The application context: the one read-only record the window shell is
// built from. It is made once at start-up from the configuration file
// ("korvel.conf.json"), the capability file ("capabilities/main.json") and
// the built interface, all carried inside the program, and never changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/ui_assets.hpp"
#include "util/result.hpp"

namespace korvel::app_context {

// major.minor.patch[-pre-release][+build]
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    static Result<SemVer> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

struct WindowConfig {
    std::string label;
    std::string url;  // entry page of the embedded interface
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // the bundle identifier
    std::vector<WindowConfig> windows;
    // Sent with every HTML page of the interface.
    std::string content_security_policy;
    bool asset_protocol = false;
    // The folder below the application data directory that the asset scheme
    // serves ("thumbnails" for the scope "$APPDATA/thumbnails/**").
    std::filesystem::path asset_scope_folder;
    // Build-time settings, kept for completeness.
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

// A capability: which shell operations the pages of matching windows may use.
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;  // label patterns; '*' and '?' wildcards
    bool local = true;                 // only pages served by the application itself
    std::vector<std::string> permissions;
};

// The resolved capability set, consulted on every call of a shell facility
// from a page (the application's own commands are not governed by it).
class Authority {
public:
    Authority() = default;
    explicit Authority(std::vector<Capability> capabilities) : capabilities_(std::move(capabilities)) {}

    // Whether `operation` ("dialog:open") is granted to a page of the window
    // labelled `window_label`; `local_page` tells whether the page was served
    // by the application itself.
    bool allows(std::string_view operation, std::string_view window_label, bool local_page) const;
    const std::vector<Capability>& capabilities() const { return capabilities_; }

private:
    std::vector<Capability> capabilities_;
};

// Whether a window label matches a pattern of a capability.
bool label_matches(std::string_view pattern, std::string_view label);

struct AppContext {
    AppConfig config;
    PackageInfo package;
    Authority authority;
    ui_assets::AssetTable assets;
    // Hashes ("'sha256-…'") of scripts the shell injects that the page policy
    // must allow. The shell's bridge runs as a user script, outside the page's
    // policy, so none are needed.
    std::vector<std::string> script_hashes;
    // The default window icon: the first PNG icon, 32 x 32 RGBA.
    std::span<const std::uint8_t> window_icon_png;

    const WindowConfig* window(std::string_view label) const;
};

// Builds the context from the texts of the two files, the interface table and
// the icon. Every literal that must parse is parsed here (version, development
// address, window patterns, asset scope, icon); any failure fails the whole
// build, there is no partial context.
Result<AppContext> build_context(std::string_view config_json, std::string_view capability_json,
                                 std::span<const ui_assets::AssetFile> ui_files,
                                 std::span<const std::uint8_t> window_icon_png);

// The context of this build, from the files carried in the program.
Result<AppContext> inner();

}  // namespace korvel::app_context
