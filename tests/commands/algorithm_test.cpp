// A hash algorithm Korvel does not offer, asked for on every road a request
// takes through the real dispatcher: refused with a text that names it and
// the ones offered, and nothing started, stored or replaced by defaults.
#include <gtest/gtest.h>

#include <functional>

#include "commands/harness.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

std::string refusal(std::string_view name) {
    return fmt::format("Unknown hash algorithm \"{}\": Korvel offers XXH64, XXH3, XXH128, SHA256 (SHA-256) and MD5",
                       name);
}

TEST(UnknownAlgorithms, AreRefusedOnEveryRoad) {
    CommandHarness h;
    Card card{h.dir() / "card"};
    const fs::path dest = h.dir() / "shuttle";
    const std::string settings_before = h.call("get_settings").data().dump();
    const std::size_t presets_before = h.call("list_presets").data().size();
    json::Json preset = h.call("list_presets").data().at(0);

    const auto offload = [&](json::Json names) {
        return json::Json{{"request",
                           {{"name", "Day 1"},
                            {"sourcePath", card.root.string()},
                            {"destPaths", {dest.string()}},
                            {"hashAlgorithms", std::move(names)}}}};
    };
    json::Json settings = h.call("get_settings").data();
    settings["offload"]["hashAlgorithms"] = {"XXH64", "C4"};
    json::Json changed_preset = preset;
    changed_preset["hashAlgorithms"] = {"SHA1"};

    struct Road {
        std::string command;
        json::Json args;
        std::string unknown;
    } roads[] = {
        {"start_offload", offload({"SHA1"}), "SHA1"},
        {"start_offload", offload({"XXH64", "C4"}), "C4"},
        {"create_job", offload({"sha1"}), "sha1"},
        {"create_preset",
         {{"presetData", {{"id", ""}, {"name", "Lab"}, {"hashAlgorithms", {"MD5", "CRC32"}}}}},
         "CRC32"},
        {"update_preset", {{"presetData", changed_preset}}, "SHA1"},
        {"save_settings", {{"settings", settings}}, "C4"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.command + " " + road.args.dump());
        const Reply r = h.call(road.command, road.args);
        ASSERT_TRUE(r.resolved) << r.text;
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.error(), refusal(road.unknown));
    }

    // Nothing ran, nothing was recorded, nothing changed.
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 0);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(h.call("get_settings").data().dump(), settings_before);
    const json::Json presets = h.call("list_presets").data();
    EXPECT_EQ(presets.size(), presets_before);
    EXPECT_EQ(presets.at(0), preset);

    // A digest of an algorithm Korvel cannot write into a hash list is no
    // argument of the generation command: the call is refused before any
    // folder is made.
    const fs::path root = h.dir() / "drive";
    const Reply generation =
        h.call("create_mhl_generation", {{"rootPath", root.string()},
                                         {"processType", "transfer"},
                                         {"fileHashes", {{"A.mov", {{{"algorithm", "SHA1"}, {"hexDigest", "00"}}}}}},
                                         {"fileMetadata", json::Json::object()}});
    EXPECT_FALSE(generation.resolved);
    EXPECT_NE(generation.text.find("unknown variant `SHA1`, expected one of `XXH64`, `XXH3`, `XXH128`, `SHA256`, "
                                   "`MD5`"),
              std::string::npos)
        << generation.text;
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace korvel::test
