/*
 * Parses text into JSON values, writes values back as text, and builds the errors that the typed
 * readers return. While nlohmann parses, a callback looks for repeated keys, and the exceptions of
 * a failed parse end here as Refused errors. A failure deep in a document gets its location from
 * the inside out: each enclosing reader passes the error through at_key or at_index, which put
 * their own segment in front of the path already there.
 */
#include "util/json.hpp"

#include <set>

namespace korvel::json {

namespace {

// nlohmann keeps the last of two equal keys; Korvel's records must refuse
// them, so the parse watches every object's keys as they arrive.
struct DuplicateWatch {
    // One key set for each object still being parsed, innermost last. In {"a":{"a":1}} the two
    // keys land in different sets and do not clash.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;

    bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open.empty() && parsed.is_string()) {
                    auto [_, inserted] = open.back().insert(parsed.get<std::string>());
                    if (!inserted && !duplicate) duplicate = parsed.get<std::string>();
                }
                break;
            default: break;
        }
        // False would make nlohmann drop the value from the result.
        return true;
    }
};

std::string strip_exception_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

}  // namespace

Result<Json> parse(std::string_view text) {
    DuplicateWatch watch;
    try {
        // The lambda refers to the watch because nlohmann takes the callback as a std::function,
        // which copies its target: a copied watch would note the duplicate and leave this one
        // empty.
        Json value =
            Json::parse(text.begin(), text.end(), [&watch](int depth, Json::parse_event_t event, Json& parsed) {
                return watch(depth, event, parsed);
            });
        // Looked at only once the whole text has parsed, so a syntax error after a repeated key is
        // the one reported.
        if (watch.duplicate) return fail(ErrorKind::Refused, "duplicate field `{}`", *watch.duplicate);
        return value;
    } catch (const Json::exception& e) {
        return fail(ErrorKind::Refused, strip_exception_prefix(e.what()));
    }
}

std::string dump(const OJson& value) { return value.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const OJson& value) { return value.dump(2, ' ', false, OJson::error_handler_t::replace); }

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        // The parser stores negative integers as signed and the others as unsigned; reading each
        // in its own type keeps values above the signed maximum right.
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // dump() writes 1.0 as "1.0", so the message still shows a floating point number.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
        case Json::value_t::string: return fmt::format("string {}", dump(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error(ErrorKind::Refused, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
    return Error(ErrorKind::Refused, fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
    std::string list;
    for (auto e : expected) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", e);
    }
    return Error(ErrorKind::Refused, fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

std::optional<Error> path_text_problem(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return invalid_value(Json(std::string(text)), "a path without NUL characters");
}

std::vector<std::string> path_values(std::vector<PathText> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (PathText& p : paths) out.push_back(std::move(p.value));
    return out;
}

Error missing_field(std::string_view key) { return Error(ErrorKind::Refused, fmt::format("missing field `{}`", key)); }

Error invalid_length(std::size_t got, std::string_view expected) {
    return Error(ErrorKind::Refused, fmt::format("invalid length {}, expected {}", got, expected));
}

namespace {
constexpr std::string_view kAt = " at `";

// Puts `segment` in front of the location that ends the message, or adds one when there is none. A
// reason "bad" at index 2 becomes "bad at `[2]`"; at_key with "items" then gives "bad at
// `items[2]`", with no dot because the rest starts with a bracket.
Error prefix_location(const Error& inner, std::string_view segment) {
    const std::string& msg = inner.top_message();
    std::string out;
    auto pos = msg.rfind(kAt);
    if (pos != std::string::npos && !msg.empty() && msg.back() == '`') {
        // The last -1 leaves out the closing backtick, which is put back after joining.
        std::string rest = msg.substr(pos + kAt.size(), msg.size() - pos - kAt.size() - 1);
        std::string joined = std::string(segment) + (rest.starts_with("[") ? "" : ".") + rest;
        out = msg.substr(0, pos) + std::string(kAt) + joined + "`";
    } else {
        out = msg + std::string(kAt) + std::string(segment) + "`";
    }
    if (inner.cause()) return Error(inner.kind(), std::move(out), *inner.cause());
    return Error(inner.kind(), std::move(out));
}
}  // namespace

Error at_key(const Error& inner, std::string_view key) { return prefix_location(inner, key); }

Error at_index(const Error& inner, std::size_t index) { return prefix_location(inner, fmt::format("[{}]", index)); }

Result<Fields> Fields::of(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(invalid_type(value, what));
    return Fields(&value, std::string(what));
}

// Null means the key is missing; a member that is JSON null gives a real pointer. opt() and
// maybe() rely on that difference.
const Json* Fields::raw(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end()) return nullptr;
    return &*it;
}

}  // namespace korvel::json
