/*
 * Reads and writes the proxy settings as JSON. from_json takes either an object or an array of
 * four values, and both forms read each value by its type, so a format is accepted in the same
 * spellings in either. to_json writes the object form only, with the name from to_string, which
 * format_from_name reads back.
 */
#include "store/proxy_config.hpp"

namespace korvel::proxy {

namespace {

constexpr std::string_view kWhat = "struct ProxyConfig";
constexpr std::string_view kFormatWhat = "enum ProxyFormat";

// The match is exact, so "h264" is refused. A new format needs its name here, in the error's list
// and in to_string.
Result<ProxyFormat> format_from_name(std::string_view name) {
    if (name == "H264") return ProxyFormat::H264;
    if (name == "ProResProxy") return ProxyFormat::ProResProxy;
    return fail(json::unknown_variant(name, {"H264", "ProResProxy"}));
}

// The array form: [format, width, burnTimecode, crf].
Result<ProxyConfig> from_array(const json::Json& v) {
    // Checked first, so that the indexes 0 to 3 below exist.
    if (v.size() != 4) return fail(json::invalid_length(v.size(), fmt::format("{} with 4 elements", kWhat)));
    // Adds the element's position to a failed read: in ["H264", "wide", true, 24] the error is
    // placed at index 1.
    auto at = [&](std::size_t i, auto parsed) -> decltype(parsed) {
        if (!parsed) return std::unexpected(json::at_index(parsed.error(), i));
        return parsed;
    };
    ProxyConfig c;
    c.format = KTRY(at(0, json::read<ProxyFormat>(v[0])));
    c.width = KTRY(at(1, json::read<std::uint32_t>(v[1])));
    c.burn_timecode = KTRY(at(2, json::read<bool>(v[2])));
    c.crf = KTRY(at(3, json::read<std::uint32_t>(v[3])));
    return c;
}

}  // namespace

std::string_view to_string(ProxyFormat format) {
    switch (format) {
        case ProxyFormat::H264: return "H264";
        case ProxyFormat::ProResProxy: return "ProResProxy";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "H264";
}

Result<ProxyFormat> read_proxy_format(const json::Json& v) {
    if (v.is_string()) return format_from_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
        // A unit variant may also be written as {"H264": null}.
        if (v.size() != 1) return fail(json::invalid_value(v, kFormatWhat));
        auto it = v.begin();
        // The name is judged before the value, so {"VP9": 1} fails for its unknown name and
        // {"H264": 1} for not being null.
        auto format = KTRY(format_from_name(it.key()));
        if (!it.value().is_null()) return fail(json::at_key(json::invalid_type(it.value(), "unit variant"), it.key()));
        return format;
    }
    return fail(json::invalid_type(v, kFormatWhat));
}

json::OJson ProxyConfig::to_json() const {
    json::OJson o = json::OJson::object();
    o["format"] = std::string(to_string(format));
    o["width"] = width;
    o["burnTimecode"] = burn_timecode;
    o["crf"] = crf;
    return o;
}

Result<ProxyConfig> ProxyConfig::from_json(const json::Json& v) {
    if (v.is_array()) return from_array(v);
    auto f = KTRY(json::Fields::of(v, kWhat));
    ProxyConfig c;
    c.format = KTRY(f.req<ProxyFormat>("format"));
    c.width = KTRY(f.req<std::uint32_t>("width"));
    c.burn_timecode = KTRY(f.req<bool>("burnTimecode"));
    c.crf = KTRY(f.req<std::uint32_t>("crf"));
    return c;
}

}  // namespace korvel::proxy
