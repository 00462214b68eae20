/*
 * Gives access to the arrays that embed_files generates, as spans and text views over the stored
 * data. Bytes come back as stored, without decompression, so the app group has to be embedded as
 * "plain" for the JSON texts to be readable.
 */
#include "embedded/embedded.hpp"

#include <cstddef>

namespace korvel::embedded {

namespace generated {
// The bounds are unknown here, so each array travels with its count; an empty group has one dummy
// row but a count of 0.
extern const ui_assets::AssetFile ui_files[];
extern const std::size_t ui_files_count;
extern const bool ui_fallback;
extern const ui_assets::AssetFile app_files[];
extern const std::size_t app_files_count;
}  // namespace generated

std::span<const ui_assets::AssetFile> ui_files() { return {generated::ui_files, generated::ui_files_count}; }

bool ui_is_placeholder() { return generated::ui_fallback; }

std::span<const std::uint8_t> file(std::string_view key) {
    for (std::size_t i = 0; i < generated::app_files_count; ++i)
        if (generated::app_files[i].path == key) return generated::app_files[i].bytes;
    return {};
}

namespace {
std::string_view text_of(std::string_view key) {
    const auto bytes = file(key);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::string_view app_config_json() { return text_of("korvel.conf.json"); }
std::string_view capabilities_json() { return text_of("capabilities/main.json"); }

}  // namespace korvel::embedded
