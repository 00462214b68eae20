/*
 * Checks the JSON reader and writer through two small sample types and through plain integers,
 * maps and ordered objects. Texts go through parse and then read, which calls the sample type's
 * from_json; an error at either stage comes back as the result. The expected messages are compared
 * word for word, so a change in the reader's wording or in how it names a location shows up here.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace korvel::json {
namespace {

// Sits inside Outer's list, so that errors have a nested location to report, such as
// `items[0].width`.
struct Inner {
    std::uint32_t width = 0;
    static Result<Inner> from_json(const Json& v) {
        auto f = KTRY(Fields::of(v, "struct Inner"));
        Inner out;
        out.width = KTRY(f.req<std::uint32_t>("width"));
        return out;
    }
};

// Has one member for each way of reading a field: required, defaulted, optional and a list of
// nested objects.
struct Outer {
    std::string name;
    bool enabled = false;
    std::uint64_t size = 0;
    std::optional<std::string> note;
    std::vector<Inner> items;
    double ratio = 0;

    static Result<Outer> from_json(const Json& v) {
        auto f = KTRY(Fields::of(v, "struct Outer"));
        Outer out;
        out.name = KTRY(f.req<std::string>("name"));
        // The fallbacks given here (true, 7, 0.5) differ from the member initialisers (false, 0,
        // 0), so a test can tell a default the reader applied from a member it never set.
        out.enabled = KTRY(f.opt<bool>("enabled", true));
        out.size = KTRY(f.opt<std::uint64_t>("size", 7));
        // Accepts an explicit null, which the defaulted fields refuse.
        out.note = KTRY(f.maybe<std::string>("note"));
        out.items = KTRY(f.opt<std::vector<Inner>>("items", {}));
        out.ratio = KTRY(f.opt<double>("ratio", 0.5));
        return out;
    }
};

Result<Outer> read_outer(std::string_view text) {
    auto doc = KTRY(parse(text));
    return read<Outer>(doc);
}

TEST(JsonReader, AcceptsAndDefaults) {
    // Leaves out `enabled`, `size` and `note`, adds an unknown key that must be ignored, and gives
    // the double as the integer 2.
    auto r = read_outer(R"({"name":"a","unknown":{"x":[1,2]},"items":[{"width":3}],"ratio":2})");
    ASSERT_TRUE(r.has_value()) << r.error().top_message();
    EXPECT_EQ(r->name, "a");
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->size, 7u);
    EXPECT_FALSE(r->note.has_value());
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].width, 3u);
    EXPECT_DOUBLE_EQ(r->ratio, 2.0);

    // 18446744073709551615 is 2^64 - 1, the largest u64. A detour through a double would round it,
    // so this shows the value stays an integer throughout.
    auto n = read_outer(R"({"name":"a","note":null,"size":18446744073709551615})");
    ASSERT_TRUE(n.has_value()) << n.error().top_message();
    EXPECT_EQ(n->size, 18446744073709551615ull);
}

// A null message marks a syntax error, for which only the position in the text is checked.
struct FailureCase {
    const char* label;
    const char* text;
    const char* message;
};

TEST(JsonReader, FailureKinds) {
    // Wrong types name the field, with list positions counted from 0, while a missing field names
    // the object that lacks it: the second item gives `items[1]`. Duplicates carry no location
    // even when nested. 1e3 is refused as floating point although it is whole, and 4294967296 is
    // 2^32, one past the u32 range.
    const FailureCase cases[] = {
        {"syntax", R"({"name":)", nullptr},
        {"trailing garbage", R"({"name":"a"} x)", nullptr},
        {"duplicate key", R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {"nested duplicate", R"({"name":"a","items":[{"width":1,"width":2}]})", "duplicate field `width`"},
        {"not an object", R"([1])", "invalid type: sequence, expected struct Outer"},
        {"missing key", R"({"enabled":true})", "missing field `name`"},
        {"null for required", R"({"name":null})", "invalid type: null, expected a string at `name`"},
        {"null for defaulted", R"({"name":"a","enabled":null})", "invalid type: null, expected a boolean at `enabled`"},
        {"wrong type", R"({"name":"a","enabled":"yes"})",
         "invalid type: string \"yes\", expected a boolean at `enabled`"},
        {"fraction", R"({"name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64 at `size`"},
        {"exponent", R"({"name":"a","size":1e3})", "invalid type: floating point `1000.0`, expected u64 at `size`"},
        {"negative unsigned", R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at `size`"},
        {"too large", R"({"name":"a","items":[{"width":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32 at `items[0].width`"},
        {"nested missing", R"({"name":"a","items":[{"width":1},{}]})", "missing field `width` at `items[1]`"},
    };
    for (const auto& c : cases) {
        auto r = read_outer(c.text);
        // Stops the whole test at the first text wrongly accepted, because the checks below need
        // an error to look at.
        ASSERT_FALSE(r.has_value()) << c.label;
        // Every reader failure is a refused value, under any location too.
        EXPECT_TRUE(r.error().is(ErrorKind::Refused)) << c.label;
        if (c.message) {
            EXPECT_EQ(r.error().top_message(), c.message) << c.label;
        } else {
            EXPECT_NE(r.error().top_message().find("line 1"), std::string::npos)
                << c.label << ": " << r.error().top_message();
        }
    }
}

TEST(JsonReader, IntegerRanges) {
    // Every text passed here is valid JSON, so a refusal below comes from read and not from parse.
    auto p = [](const char* t) { return parse(t).value(); };
    EXPECT_EQ(read<std::int8_t>(p("-128")).value(), -128);
    // One past the largest value, 127; the other refused integers are likewise just one outside
    // their type's range.
    EXPECT_FALSE(read<std::int8_t>(p("128")).has_value());
    EXPECT_FALSE(read<std::int32_t>(p("-2147483649")).has_value());
    EXPECT_EQ(read<std::int64_t>(p("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_FALSE(read<std::int64_t>(p("9223372036854775808")).has_value());
    // Booleans and numbers are not converted into each other, in either direction.
    EXPECT_FALSE(read<std::uint16_t>(p("true")).has_value());
    EXPECT_FALSE(read<bool>(p("1")).has_value());
    EXPECT_EQ(read<double>(p("3")).value(), 3.0);
}

TEST(JsonWriter, KeepsOrderAndReplacesInvalidUtf8) {
    OJson o;
    // Added before "alpha", so output sorted by key would fail the comparison.
    o["zeta"] = 1;
    // The byte 0xFF cannot occur in UTF-8; the writer puts U+FFFD in its place, encoded as EF BF
    // BD, and does not fail.
    o["alpha"] = std::string("bad \xff byte");
    o["list"] = OJson::array();
    o["nested"] = OJson{{"b", true}};
    EXPECT_EQ(dump(o), "{\"zeta\":1,\"alpha\":\"bad \xEF\xBF\xBD byte\",\"list\":[],\"nested\":{\"b\":true}}");
    // The indented form uses two spaces a level and still keeps an empty list as [] on one line.
    EXPECT_EQ(dump_pretty(o),
              "{\n  \"zeta\": 1,\n  \"alpha\": \"bad \xEF\xBF\xBD byte\",\n  \"list\": [],\n"
              "  \"nested\": {\n    \"b\": true\n  }\n}");
}

TEST(JsonReader, VariantAndMapHelpers) {
    EXPECT_EQ(unknown_variant("x", {"s3", "webdav"}).top_message(),
              "unknown variant `x`, expected one of `s3`, `webdav`");
    // One bad value fails the whole map although "a" is valid, and the key serves as the location.
    auto m = read<std::map<std::string, std::uint32_t>>(parse(R"({"a":1,"b":"x"})").value());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().top_message(), "invalid type: string \"x\", expected u32 at `b`");
}

}  // namespace
}  // namespace korvel::json
