// Files carried inside the program, fixed when it is built: the built
// interface (brotli-compressed), the application's configuration and
// capability files, and its icons.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "embedded/ui_assets.hpp"

namespace korvel::embedded {

// The built interface, keyed by absolute path ("/index.html").
std::span<const ui_assets::AssetFile> ui_files();

// True when the program was built without the interface and carries the
// stand-in page that says so.
bool ui_is_placeholder();

// "korvel.conf.json" and "capabilities/main.json" of the source tree.
std::string_view app_config_json();
std::string_view capabilities_json();

// Other files by their path in the source tree ("icons/32x32.png",
// "icons/tray-idle.png"); empty when there is no such file.
std::span<const std::uint8_t> file(std::string_view key);

}  // namespace korvel::embedded
