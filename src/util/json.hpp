// JSON in and out.
//
// Writing: build nlohmann::ordered_json values (key order is part of every
// format Korvel writes) and dump them here; invalid UTF-8 is replaced, never
// thrown.
//
// Reading: one strict reader for every record. Duplicate keys fail the whole
// parse, null or a value of another type fails, integers reject fractions and
// exponents and are range-checked, a missing required key fails naming the
// key, and keys a record does not define are skipped.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace korvel::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses a whole document (only white space may follow it). Parse errors carry
// line and column; a key given twice in one object fails with
// "duplicate field `key`".
Result<Json> parse(std::string_view text);

// Compact text.
std::string dump(const OJson& value);
std::string dump(const Json& value);
// Pretty text: every member on its own line, two blanks per level, no
// trailing newline.
std::string dump_pretty(const OJson& value);

// A short description of a value as the reader's messages show it:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

// The reader's failures are all Refused: the value given is not one of the
// type asked for. (A caller reading its own stored file says Damaged over them.)
// "invalid type: <describe(value)>, expected <expected>"
Error invalid_type(const Json& value, std::string_view expected);
// "invalid value: <describe(value)>, expected <expected>"
Error invalid_value(const Json& value, std::string_view expected);
// "unknown variant `name`, expected one of `a`, `b`"
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
// "missing field `key`"
Error missing_field(std::string_view key);
// "invalid length <got>, expected <expected>" (a sequence of the wrong size)
Error invalid_length(std::size_t got, std::string_view expected);

// Adds the location of a failing member to a reader error, keeping its kind:
// "reason" -> "reason at `key`", "reason at `sub`" -> "reason at `key.sub`".
Error at_key(const Error& inner, std::string_view key);
Error at_index(const Error& inner, std::size_t index);

template <class T>
struct Reader;

template <class T>
Result<T> read(const Json& value) {
    return Reader<T>::read(value);
}

template <class T>
concept RecordWithReader = requires(const Json& j) {
    { T::from_json(j) } -> std::same_as<Result<T>>;
};

template <RecordWithReader T>
struct Reader<T> {
    static Result<T> read(const Json& v) { return T::from_json(v); }
};

template <>
struct Reader<bool> {
    static Result<bool> read(const Json& v) {
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Reader<std::string> {
    static Result<std::string> read(const Json& v) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

// Text that names a file or folder: a string without U+0000. The system cuts
// a name at its first NUL, so "/card\u0000x" would name "/card" to one call
// and something else to the next (a walk that reopens its root for ever).
struct PathText {
    std::string value;
};

// The reason a path text is refused; none when it is a usable path.
std::optional<Error> path_text_problem(std::string_view text);

template <>
struct Reader<PathText> {
    static Result<PathText> read(const Json& v) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        PathText p{v.get<std::string>()};
        if (auto problem = path_text_problem(p.value)) return fail(std::move(*problem));
        return p;
    }
};

// The texts of a list of paths.
std::vector<std::string> path_values(std::vector<PathText> paths);

template <>
struct Reader<double> {
    static Result<double> read(const Json& v) {
        if (!v.is_number()) return fail(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_unsigned_v<T>) return "an unsigned integer";
    else return "an integer";
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
    static Result<T> read(const Json& v) {
        constexpr std::string_view name = detail::int_name<T>();
        if (v.is_number_unsigned()) {
            const std::uint64_t u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            const std::int64_t i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return fail(invalid_value(v, name));
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return fail(invalid_value(v, name));
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return fail(invalid_value(v, name));
            }
            return static_cast<T>(i);
        }
        return fail(invalid_type(v, name));
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        return std::optional<T>(KTRY(Reader<T>::read(v)));
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& v) {
        if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto item = Reader<T>::read(v[i]);
            if (!item) return fail(at_index(item.error(), i));
            out.push_back(std::move(*item));
        }
        return out;
    }
};

template <class T>
struct Reader<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Json& v) {
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto item = Reader<T>::read(it.value());
            if (!item) return fail(at_key(item.error(), it.key()));
            out.emplace(it.key(), std::move(*item));
        }
        return out;
    }
};

// Reads the members of one JSON object as the record `what`
// (for example "struct CloudConfig").
class Fields {
public:
    static Result<Fields> of(const Json& value, std::string_view what);
    // Fields refers to the object it reads: a temporary would be gone before
    // the first member is read.
    static Result<Fields> of(Json&& value, std::string_view what) = delete;

    // The member must be present; its value is read as T.
    template <class T>
    Result<T> req(std::string_view key) const {
        const Json* v = raw(key);
        if (!v) return fail(missing_field(key));
        return located<T>(*v, key);
    }

    // A missing member gives `fallback`; a present one must read as T
    // (null included: it is a wrong type unless T is an optional).
    template <class T>
    Result<T> opt(std::string_view key, T fallback) const {
        const Json* v = raw(key);
        if (!v) return fallback;
        return located<T>(*v, key);
    }

    // A missing member or null gives nullopt.
    template <class T>
    Result<std::optional<T>> maybe(std::string_view key) const {
        const Json* v = raw(key);
        if (!v || v->is_null()) return std::optional<T>{};
        return std::optional<T>(KTRY(located<T>(*v, key)));
    }

    bool has(std::string_view key) const { return raw(key) != nullptr; }
    const Json* raw(std::string_view key) const;
    const Json& value() const { return *object_; }
    const std::string& what() const { return what_; }

private:
    Fields(const Json* object, std::string what) : object_(object), what_(std::move(what)) {}

    template <class T>
    static Result<T> located(const Json& v, std::string_view key) {
        auto r = Reader<T>::read(v);
        if (!r) return fail(at_key(r.error(), key));
        return r;
    }

    const Json* object_;
    std::string what_;
};

}  // namespace korvel::json
