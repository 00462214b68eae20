// A record's JSON from one table of its fields: each field's key, its
// member, and whether a present record must hold it, in the order the
// record is written. The writer puts every field in that order; the reader
// reads them in the same order through the strict reader (util/json.hpp),
// so the first field that fails is the one its error names, located by its
// key. A missing optional field keeps the value a default-made record has.
//
//   constexpr auto kFields = json::record_fields("struct Limits",
//       json::field("maxConcurrent", &Limits::max_concurrent, json::Presence::Required),
//       json::field("label", &Limits::label));
//   json::OJson Limits::to_json() const { return json::write_fields(*this, kFields); }
//   Result<Limits> Limits::from_json(const json::Json& v) { return json::read_fields(v, kFields); }
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::json {

enum class Presence { Optional, Required };

template <class Record, class T>
struct Field {
    std::string_view key;
    T Record::*member;
    Presence presence = Presence::Optional;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member, Presence presence = Presence::Optional) {
    return {key, member, presence};
}

template <class Record, class... Ts>
struct RecordFields {
    // The record's name in the reader's failures ("struct EmailSettings").
    std::string_view what;
    std::tuple<Field<Record, Ts>...> fields;
};

template <class Record, class... Ts>
constexpr RecordFields<Record, Ts...> record_fields(std::string_view what, Field<Record, Ts>... fields) {
    return {what, std::tuple<Field<Record, Ts>...>(fields...)};
}

namespace detail {
// A member's value as JSON: a record of its own writes itself.
template <class T>
OJson field_value(const T& value) {
    if constexpr (requires { value.to_json(); }) return value.to_json();
    else return OJson(value);
}
}  // namespace detail

template <class Record, class... Ts>
OJson write_fields(const Record& record, const RecordFields<Record, Ts...>& table) {
    OJson out = OJson::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.key)] = detail::field_value(record.*f.member)), ...); },
               table.fields);
    return out;
}

template <class Record, class... Ts>
Result<Record> read_fields(const Json& value, const RecordFields<Record, Ts...>& table) {
    const Fields fields = KTRY(Fields::of(value, table.what));
    Record record{};
    Status status = ok();
    const auto read_one = [&](const auto& f) {
        using T = std::remove_cvref_t<decltype(record.*f.member)>;
        Result<T> got = f.presence == Presence::Required ? fields.template req<T>(f.key)
                                                         : fields.template opt<T>(f.key, record.*f.member);
        if (!got) {
            status = fail(std::move(got).error());
            return false;
        }
        record.*f.member = std::move(*got);
        return true;
    };
    std::apply([&](const auto&... f) { (read_one(f) && ...); }, table.fields);
    KTRY(std::move(status));
    return record;
}

}  // namespace korvel::json
