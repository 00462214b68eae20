// ASC MHL generation and verification through the commands, on real folders.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/harness.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// Drives the hashing, generation and verification commands against files in a scratch folder. A
// test writes files below `root`, `generate` hashes them through `hash_file` and hands the digests
// with size and date to `create_mhl_generation`, and the verify commands then judge the result.
// The fixture never creates `root` itself, which some tests rely on to see how a missing folder is
// handled.
class MhlCommands : public ::testing::Test {
protected:
    // Must stay declared before `root`: members are initialised in declaration order, and `root`
    // is built from `h.dir()`.
    CommandHarness h;
    fs::path root = h.dir() / "drive";

    // The digests of a file as the hash command answers them.
    json::Json digests(const std::string& rel) {
        // The answer goes unchanged into `fileHashes`, so the two commands must agree on its
        // shape: an array of [algorithm, digest] pairs.
        const Reply r = h.call("hash_file", {{"path", (root / rel).string()}, {"algorithms", {"XXH64", "MD5"}}});
        EXPECT_TRUE(r.success()) << r.text;
        return r.data();
    }

    // Seals the files as they are on disk now, so each must already exist: `fs::file_size` throws
    // otherwise. Calling it again on the same root adds a further generation.
    Reply generate(const std::vector<std::string>& files, std::string process = "transfer") {
        json::Json hashes = json::Json::object();
        json::Json metadata = json::Json::object();
        for (const auto& rel : files) {
            hashes[rel] = digests(rel);
            // Facts are a [size, date] pair. The fixed date carries a +01:00 offset so that a test
            // can see it converted.
            metadata[rel] = json::Json::array({fs::file_size(root / rel), "2025-03-01T10:15:30+01:00"});
        }
        return h.call("create_mhl_generation", {{"rootPath", root.string()},
                                                {"processType", process},
                                                {"fileHashes", hashes},
                                                {"fileMetadata", metadata}});
    }
};

TEST_F(MhlCommands, GeneratedHistoryVerifiesAndCatchesOneChangedByte) {
    write_file(root / "A001/C0001.MXF", std::string(100000, 'a'));
    write_file(root / "A001/C0002.MXF", "second clip");
    const Reply made = generate({"A001/C0001.MXF", "A001/C0002.MXF"});
    ASSERT_TRUE(made.success()) << made.text;
    const fs::path manifest = made.data().get<std::string>();
    EXPECT_EQ(manifest.parent_path(), root / "ascmhl");
    const std::string xml = read_file(manifest);
    // 10:15:30 at +01:00 is 09:15:30 in UTC, the form the manifest holds.
    EXPECT_NE(xml.find("2025-03-01T09:15:30+00:00"), std::string::npos);
    EXPECT_NE(xml.find("<process>transfer</process>"), std::string::npos);

    const Reply pass = h.call("verify_mhl_path", {{"path", root.string()}});
    ASSERT_TRUE(pass.success()) << pass.text;
    EXPECT_EQ(pass.data().at("summary").at("success"), true) << pass.text;
    // Counts files, not digests: two files with two digests each give 2.
    EXPECT_EQ(pass.data().at("summary").at("passed"), 2);

    {
        // Opening with `in` as well as `out` keeps the content; `out` alone would truncate the
        // file. One 'a' at offset 5000 becomes 'b' and the size stays 100000, so only the hash can
        // tell. The block closes the stream, which flushes the byte before verification reads it.
        std::fstream f(root / "A001/C0001.MXF", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5000);
        f.put('b');
    }
    // Null `options` must be accepted just as the omitted ones were above.
    const Reply fail = h.call("verify_mhl_path", {{"path", root.string()}, {"options", nullptr}});
    ASSERT_TRUE(fail.success()) << fail.text;
    EXPECT_EQ(fail.data().at("summary").at("success"), false);
    ASSERT_FALSE(fail.data().at("issues").empty());
    EXPECT_EQ(fail.data().at("issues")[0].at("relPath"), "A001/C0001.MXF");
}

TEST_F(MhlCommands, ChainCheck) {
    EXPECT_EQ(h.call("verify_mhl_chain", {{"rootPath", root.string()}}).error(), "No MHL history found at this path");

    write_file(root / "a.mov", "a");
    ASSERT_TRUE(generate({"a.mov"}).success());
    const Reply second = generate({"a.mov"});
    ASSERT_TRUE(second.success());
    EXPECT_TRUE(fs::path(second.data().get<std::string>()).filename().string().starts_with("0002_"));

    const Reply chain = h.call("verify_mhl_chain", {{"rootPath", root.string()}});
    EXPECT_EQ(chain.data(), json::Json::parse(R"([{"generation":1,"valid":true},{"generation":2,"valid":true}])"));

    // The chain still lists generation 2, but its manifest is gone. The whole call is then
    // rejected, rather than answering `valid: false` for that entry.
    fs::remove(second.data().get<std::string>());
    const Reply gone = h.call("verify_mhl_chain", {{"rootPath", root.string()}});
    EXPECT_FALSE(gone.resolved);
    EXPECT_EQ(gone.text, "Manifest file not found: \"" + second.data().get<std::string>() + "\"");
}

TEST_F(MhlCommands, ProcessTypesAndFileFacts) {
    write_file(root / "a.mov", "a");
    // Case is ignored, and an empty or unknown type falls back to "transfer". Every round adds a
    // generation to the same root, so the check reads the manifest whose path the call returned.
    for (const auto& [given, written] : std::vector<std::pair<std::string, std::string>>{{"Transfer", "transfer"},
                                                                                         {"", "transfer"},
                                                                                         {"copy", "transfer"},
                                                                                         {"flatten", "flatten"},
                                                                                         {"in-place", "in-place"}}) {
        const Reply r = generate({"a.mov"}, given);
        ASSERT_TRUE(r.success()) << r.text;
        EXPECT_NE(read_file(r.data().get<std::string>()).find("<process>" + written + "</process>"), std::string::npos)
            << given;
    }

    // A hash without facts is written with size 0; facts without a hash are not written.
    const fs::path fresh = h.dir() / "new-root";
    fs::create_directories(fresh);
    // `x.mov` does not exist on disk: the generation is built from the arguments alone. The inner
    // pair needs explicit arrays, since nested braces around two strings would become a JSON
    // object.
    const Reply r =
        h.call("create_mhl_generation",
               {{"rootPath", fresh.string()},
                {"processType", "transfer"},
                {"fileHashes", {{"x.mov", json::Json::array({json::Json::array({"XXH64", "0123456789abcdef"})})}}},
                {"fileMetadata", {{"other.mov", json::Json::array({5, "yesterday"})}}}});
    ASSERT_TRUE(r.success()) << r.text;
    const std::string xml = read_file(r.data().get<std::string>());
    EXPECT_NE(xml.find("x.mov"), std::string::npos);
    EXPECT_EQ(xml.find("other.mov"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(fresh / "ascmhl"));
}

TEST_F(MhlCommands, UnreadableFileFactsAreRefused) {
    // In turn: a fractional size, a negative size, a null date, and a third element after an
    // otherwise well-typed pair.
    for (const json::Json& facts :
         {json::Json::array({1.5, "2025-01-01T00:00:00Z"}), json::Json::array({-1, "2025-01-01T00:00:00Z"}),
          json::Json::array({1, nullptr}), json::Json::array({1, "t", 3})}) {
        const Reply r = h.call("create_mhl_generation", {{"rootPath", root.string()},
                                                         {"processType", "transfer"},
                                                         {"fileHashes", json::Json::object()},
                                                         {"fileMetadata", {{"a.mov", facts}}}});
        EXPECT_FALSE(r.resolved) << facts;
        EXPECT_TRUE(r.text.starts_with("invalid args `fileMetadata` for command `create_mhl_generation`: ")) << r.text;
    }
    // The refusal comes before anything is written, so not even the root folder appears.
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(MhlCommands, VerifyMissingPath) {
    const Reply r = h.call("verify_mhl_path", {{"path", (h.dir() / "gone").string()}});
    // A missing path is an error inside a resolved reply, unlike the rejected calls above.
    EXPECT_TRUE(r.resolved);
    EXPECT_EQ(r.error(), "Path does not exist: " + (h.dir() / "gone").string());
}

}  // namespace
}  // namespace korvel::test
