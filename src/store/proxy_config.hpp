// The proxy settings that travel inside presets, offload requests and stored
// job configurations: plain values with their JSON forms, shared by the store
// that keeps them and the media steps that make proxies with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::proxy {

// The proxy codec: H.264 in MP4, or ProRes Proxy in QuickTime.
enum class ProxyFormat { H264, ProResProxy };

// "H264" or "ProResProxy".
std::string_view to_string(ProxyFormat format);

// Reads the JSON text "H264" or "ProResProxy", or an object whose only key is
// one of these names with null as its value.
Result<ProxyFormat> read_proxy_format(const json::Json& value);

struct ProxyConfig {
    ProxyFormat format = ProxyFormat::H264;
    std::uint32_t width = 1920;  // pixels; the height follows the aspect ratio
    bool burn_timecode = true;   // burn clip name and timecode in when one is known
    std::uint32_t crf = 24;      // H.264 constant rate factor (unused for ProRes)

    // The default-constructed value is what a preset or a stored
    // configuration without proxy settings uses: H264, 1920, burn-in, 24.

    // {"format", "width", "burnTimecode", "crf"} in this order.
    json::OJson to_json() const;
    // All four keys are required (checked in key order); unknown keys are
    // skipped. An array of the four values in key order is read as well.
    static Result<ProxyConfig> from_json(const json::Json& value);

    bool operator==(const ProxyConfig&) const = default;
};

}  // namespace korvel::proxy

namespace korvel::json {
template <>
struct Reader<proxy::ProxyFormat> {
    static Result<proxy::ProxyFormat> read(const Json& v) { return proxy::read_proxy_format(v); }
};
}  // namespace korvel::json
