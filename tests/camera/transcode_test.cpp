/*
 * Pins the JSON form of ProxyConfig from both sides: the exact text it is written as, and which
 * texts its reader takes or refuses. The two reader tables go through read_text, which returns a
 * parse error and a reader error in the same Result, so only the message tells them apart.
 */
#include "camera/transcode.hpp"

#include <gtest/gtest.h>

namespace korvel::camera::transcode {
namespace {

using json::Json;

Result<ProxyConfig> read_text(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return ProxyConfig::from_json(*doc);
}

TEST(ProxyConfig, DefaultsAndWrittenForm) {
    ProxyConfig c;
    // The whole text is compared, so the order of the keys counts as well as their values.
    EXPECT_EQ(json::dump(c.to_json()), R"({"format":"H264","width":1920,"burnTimecode":true,"crf":24})");
    ProxyConfig prores{ProxyFormat::ProResProxy, 1280, false, 18};
    EXPECT_EQ(json::dump(prores.to_json()), R"({"format":"ProResProxy","width":1280,"burnTimecode":false,"crf":18})");
    auto back = ProxyConfig::from_json(Json::parse(json::dump(prores.to_json())));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, prores);
}

TEST(ProxyConfig, ReaderAccepts) {
    struct Case {
        const char* text;
        ProxyConfig want;
    };
    // The first row wants {}, the defaults. The others show what the reader puts up with: keys in
    // any order, an unknown key, a variant written as an object with a null value, a plain array
    // in field order, and numbers from 0 up to 4294967295, the largest 32-bit value.
    const Case cases[] = {
        {R"({"format":"H264","width":1920,"burnTimecode":true,"crf":24})", {}},
        {R"({"crf":20,"burnTimecode":false,"width":640,"format":"ProResProxy","extra":[1,{}]})",
         {ProxyFormat::ProResProxy, 640, false, 20}},
        {R"({"format":{"ProResProxy":null},"width":0,"burnTimecode":true,"crf":4294967295})",
         {ProxyFormat::ProResProxy, 0, true, 4294967295u}},
        {R"(["H264", 720, false, 30])", {ProxyFormat::H264, 720, false, 30}},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().chain();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(ProxyConfig, ReaderRefuses) {
    struct Case {
        const char* text;
        const char* error;  // expected part of the reader's message
    };
    // Range and type fail differently: -1 and 4294967296 (one past the 32-bit limit) are an
    // invalid value, while 1920.0 is an invalid type although it is whole.
    const Case cases[] = {
        {R"({"format":"H264","width":1920,"burnTimecode":true})", "missing field `crf`"},
        {R"({"width":1920,"burnTimecode":true,"crf":24})", "missing field `format`"},
        {R"({"format":"h264","width":1920,"burnTimecode":true,"crf":24})",
         "unknown variant `h264`, expected one of `H264`, `ProResProxy`"},
        {R"({"format":{"H264":1},"width":1920,"burnTimecode":true,"crf":24})", "invalid type"},
        {R"({"format":{"H264":null,"ProResProxy":null},"width":1,"burnTimecode":true,"crf":1})", "invalid value"},
        {R"({"format":"H264","width":-1,"burnTimecode":true,"crf":24})", "invalid value"},
        {R"({"format":"H264","width":4294967296,"burnTimecode":true,"crf":24})", "invalid value"},
        {R"({"format":"H264","width":1920.0,"burnTimecode":true,"crf":24})", "invalid type"},
        {R"({"format":"H264","width":1920,"burnTimecode":1,"crf":24})", "invalid type"},
        {R"({"format":"H264","width":1920,"burnTimecode":true,"crf":null})", "invalid type"},
        {R"({"format":"H264","width":1,"width":2,"burnTimecode":true,"crf":24})", "duplicate field `width`"},
        {R"(["H264", 720, false])", "invalid length 3"},
        {R"("H264")", "expected struct ProxyConfig"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        ASSERT_FALSE(r) << c.text;
        // The text may sit in any link of the error chain.
        EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.text << " gave: " << r.error().chain();
    }
}

}  // namespace
}  // namespace korvel::camera::transcode
