// The checks before an offload: source size, destination space, conflicts
// at the destinations and single-file hashes, on real folders.
#include <unistd.h>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "commands/checks.hpp"
#include "commands/harness.hpp"
#include "volume/volume.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

// The `destinations` argument: [[path, required bytes], ...].
json::Json needs(const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
    // Starting from an explicit array keeps an empty list as [] in the request; a default value
    // would be null.
    json::Json out = json::Json::array();
    for (const auto& [path, bytes] : pairs) out.push_back(json::Json::array({path, bytes}));
    return json::Json{{"destinations", out}};
}

// Only the two clips count: 5 + 3 = 8 bytes. Each of the other files holds 8 bytes, so a single
// one slipping through would show as 3 files and 16 bytes.
TEST(ScanSourceSize, CountsWhatAnOffloadWouldCopy) {
    CommandHarness h;
    const fs::path src = h.dir() / "card";
    write_file(src / "A/C0001.MXF", "12345");
    write_file(src / "A/B/C0002.MXF", "678");
    write_file(src / ".DS_Store", "xxxxxxxx");
    write_file(src / "._C0001.MXF", "xxxxxxxx");
    write_file(src / "partial.tmp", "xxxxxxxx");
    write_file(src / "ascmhl/0001_card.mhl", "xxxxxxxx");
    // The link's target lies outside the card, so it could be counted only by following the link.
    write_file(h.dir() / "outside.mov", "xxxxxxxx");
    fs::create_symlink(h.dir() / "outside.mov", src / "link.mov");

    const Reply r = h.call("scan_source_size", {{"sourcePath", src.string()}});
    // The whole reply is compared as text, which also fixes the order of the keys and the presence
    // of the null error fields.
    EXPECT_EQ(r.text, R"({"success":true,"data":{"totalFiles":2,"totalBytes":8},"error":null,"errorInfo":null})");

    // A link given as the source itself is followed.
    fs::create_directory_symlink(src, h.dir() / "card-link");
    EXPECT_EQ(h.call("scan_source_size", {{"sourcePath", (h.dir() / "card-link").string()}}).data().at("totalFiles"),
              2);
}

TEST(ScanSourceSize, Failures) {
    CommandHarness h;
    const fs::path empty = h.dir() / "empty";
    fs::create_directories(empty);
    // A folder holding nothing but passed-over names must give the same refusal as an empty one.
    const fs::path sidecars = h.dir() / "sidecars";
    write_file(sidecars / ".DS_Store", "x");
    write_file(sidecars / "._A.MOV", "x");
    write_file(h.dir() / "file.mov", "x");

    EXPECT_EQ(h.call("scan_source_size", {{"sourcePath", empty.string()}}).error(),
              "No files found in source directory: " + empty.string());
    EXPECT_EQ(h.call("scan_source_size", {{"sourcePath", sidecars.string()}}).error(),
              "No files found in source directory: " + sidecars.string());
    EXPECT_EQ(h.call("scan_source_size", {{"sourcePath", (h.dir() / "nope").string()}}).error(),
              "Source path does not exist: " + (h.dir() / "nope").string());
    // Only the start is compared; the cause after the colon is left open.
    EXPECT_TRUE(h.call("scan_source_size", {{"sourcePath", (h.dir() / "file.mov").string()}})
                    .error()
                    .starts_with("Cannot read directory " + (h.dir() / "file.mov").string() + ": "));
}

// The scan's failures carry their kind where they are made: a missing source
// is NotFound, and so is a file named as the folder to walk (no such folder);
// a folder without a file to offload is Refused.
TEST(ScanSourceSize, FailuresTellTheirKind) {
    CommandHarness h;
    fs::create_directories(h.dir() / "empty");
    write_file(h.dir() / "file.mov", "x");
    const struct {
        const char* name;
        ErrorKind kind;
    } cases[] = {{"nope", ErrorKind::NotFound}, {"empty", ErrorKind::Refused}, {"file.mov", ErrorKind::NotFound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the inner function instead of the dispatcher because the kind is read from the
        // error object itself, not from the reply's text.
        auto scanned = commands::scan_source_size_inner((h.dir() / c.name).string());
        ASSERT_FALSE(scanned);
        EXPECT_EQ(scanned.error().kind(), c.kind) << scanned.error().chain();
    }
}

TEST(ScanSourceSize, UnreadableSubfolderFailsTheScanButNotTheConflictCheck) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    CommandHarness h;
    const fs::path src = h.dir() / "card";
    write_file(src / "ok.mov", "x");
    write_file(src / "locked/clip.mov", "x");
    // Removing all permissions makes the folder visible in its parent but impossible to list. The
    // scan must fail there, since a total without the folder's files would be too small, while the
    // conflict check goes on with what it can read.
    fs::permissions(src / "locked", fs::perms::none);
    write_file(h.dir() / "d/ok.mov", "x");
    write_file(h.dir() / "d/locked/clip.mov", "x");
    const Reply scan = h.call("scan_source_size", {{"sourcePath", src.string()}});
    const Reply conflicts = h.call("detect_conflicts", {{"sourcePath", src.string()},
                                                        {"destPaths", json::Json::array({(h.dir() / "d").string()})}});
    // Restored before the first assertion: an ASSERT that fails leaves the test at once, and the
    // temporary folder could then not be emptied.
    fs::permissions(src / "locked", fs::perms::owner_all);
    EXPECT_TRUE(scan.error().starts_with("Cannot read directory " + (src / "locked").string() + ": ")) << scan.text;
    ASSERT_TRUE(conflicts.success());
    // The destination holds locked/clip.mov too, so a single conflict shows that the locked source
    // folder was passed over, not that its file had no counterpart.
    ASSERT_EQ(conflicts.data().size(), 1u);
    EXPECT_EQ(conflicts.data()[0].at("relPath"), "ok.mov");
}

TEST(ScanSourceSize, EntriesTheSystemCannotReadArePassedOverByTheSizeScanAndTheConflictCheck) {
    // A folder whose path is too long to query (root included).
    CommandHarness h;
    const fs::path src = h.dir() / "card";
    write_file(src / "ok.mov", "x");
    // A named object, so it lives until the end of the test and spans both calls below.
    const FolderTooLongToOpen deep(src);
    write_file(h.dir() / "d/ok.mov", "x");
    const Reply scan = h.call("scan_source_size", {{"sourcePath", src.string()}});
    ASSERT_TRUE(scan.success()) << scan.text;
    // Unlike the folder without permissions above, this one does not fail the scan: the total is
    // the one byte of ok.mov.
    EXPECT_EQ(scan.data(), json::Json::parse(R"({"totalFiles":1,"totalBytes":1})"));
    const Reply conflicts = h.call("detect_conflicts", {{"sourcePath", src.string()},
                                                        {"destPaths", json::Json::array({(h.dir() / "d").string()})}});
    ASSERT_TRUE(conflicts.success());
    ASSERT_EQ(conflicts.data().size(), 1u);
    EXPECT_EQ(conflicts.data()[0].at("relPath"), "ok.mov");
}

TEST(PreflightCheck, ListsDestinationsWithoutRoom) {
    CommandHarness h;
    const fs::path dest = h.dir() / "dest";
    fs::create_directories(dest);

    EXPECT_EQ(h.call("preflight_check", needs({})).data(), json::Json::array());
    EXPECT_EQ(h.call("preflight_check", needs({{dest.string(), 1}})).data(), json::Json::array());

    // 2^62 bytes is about 4.6 * 10^18, far beyond the free space of an ordinary disk, and still
    // leaves the subtraction below within 64 bits.
    const std::uint64_t huge = 1ULL << 62;
    const Reply r = h.call("preflight_check", needs({{dest.string(), huge}}));
    ASSERT_TRUE(r.success());
    ASSERT_EQ(r.data().size(), 1u);
    const json::Json issue = r.data()[0];
    EXPECT_EQ(issue.at("path"), dest.string());
    EXPECT_EQ(issue.at("requiredBytes"), huge);
    // The free space is taken from the reply itself, because a second measurement could differ
    // while other programs write to the disk.
    EXPECT_EQ(issue.at("deficitBytes").get<std::uint64_t>(), huge - issue.at("availableBytes").get<std::uint64_t>());

    // Not measurable, even when nothing is needed: listed with zeros.
    const Reply unmeasured = h.call("preflight_check", needs({{"", 0}}));
    EXPECT_EQ(unmeasured.data(),
              json::Json::parse(R"([{"path":"","availableBytes":0,"requiredBytes":0,"deficitBytes":0}])"));
}

TEST(PreflightCheck, DestinationsOnOneVolumeShareItsFreeSpace) {
    CommandHarness h;
    const fs::path a = h.dir() / "a";
    const fs::path b = h.dir() / "b-not-yet-made";
    fs::create_directories(a);
    const auto space = volume::get_volume_space(a);
    ASSERT_TRUE(space);
    // Each fits alone; both together do not.
    const std::uint64_t each = space->available_bytes / 10 * 6;

    // With 100 units free, each destination asks for 60, which leaves 40 to spare against changes
    // during the test. The second folder does not exist, yet it must be measured and pass like the
    // first.
    for (const auto& d : {a, b}) {
        const Reply alone = h.call("preflight_check", needs({{d.string(), each}}));
        EXPECT_EQ(alone.data().size(), 0u) << d;
    }
    const Reply both = h.call("preflight_check", needs({{a.string(), each}, {b.string(), each}}));
    ASSERT_EQ(both.data().size(), 2u) << both.text;
    // Both entries carry the sum for the volume, not their own share: with 100 units free and 60
    // asked for each, both report 120 required and 20 missing. They come in the order of the
    // request.
    for (std::size_t i = 0; i < 2; ++i) {
        const json::Json issue = both.data()[i];
        EXPECT_EQ(issue.at("path"), (i == 0 ? a : b).string());
        EXPECT_EQ(issue.at("requiredBytes"), 2 * each);
        EXPECT_EQ(issue.at("deficitBytes").get<std::uint64_t>(),
                  2 * each - issue.at("availableBytes").get<std::uint64_t>());
    }
}

class DetectConflicts : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from its folder, and members are
    // initialised in the order of declaration. The folders themselves are not created here, so a
    // test that writes nothing to `src` has a missing source.
    CommandHarness h;
    fs::path src = h.dir() / "card";
    fs::path d1 = h.dir() / "d1";
    fs::path d2 = h.dir() / "d2";

    // Reads `src` at the time of the call, so a test may point it elsewhere between two checks.
    Reply check(std::vector<std::string> dests) {
        return h.call("detect_conflicts", {{"sourcePath", src.string()}, {"destPaths", dests}});
    }
};

TEST_F(DetectConflicts, ComparesSizesAndHashes) {
    write_file(src / "A/same.mov", "identical");
    // Same length as its counterpart on d1, four bytes each, so only the hash can tell the two
    // apart.
    write_file(src / "A/changed.mov", "aaaa");
    write_file(src / "other-size.mov", "short");
    write_file(src / "new.mov", "not there yet");
    write_file(src / "dir-there.mov", "x");
    write_file(d1 / "A/same.mov", "identical");
    write_file(d1 / "A/changed.mov", "bbbb");
    write_file(d1 / "other-size.mov", "much longer");
    // A folder standing where the file would go counts as a conflict as well.
    fs::create_directories(d1 / "dir-there.mov");
    write_file(d2 / "A/same.mov", "identical");

    const Reply r = check({d1.string(), d2.string(), (h.dir() / "missing").string()});
    ASSERT_TRUE(r.success()) << r.text;
    std::map<std::string, json::Json> by_dest;
    // Keyed by the full path of the file at the destination, which differs between d1 and d2 even
    // for the same relative path.
    for (const auto& c : r.data()) by_dest[c.at("destPath")] = c;
    // Four conflicts on d1 and one on d2; new.mov and the missing destination add none. The count
    // is taken from the reply, since the map would hide a repeated path.
    ASSERT_EQ(r.data().size(), 5u) << r.text;

    const json::Json same = by_dest.at((d1 / "A/same.mov").string());
    EXPECT_EQ(same.at("relPath"), "A/same.mov");
    EXPECT_EQ(same.at("sameSize"), true);
    EXPECT_EQ(same.at("sameHash"), true);
    // 16 hex digits are a 64-bit digest.
    EXPECT_EQ(same.at("sourceHash").get<std::string>().size(), 16u);
    EXPECT_EQ(same.at("sourceHash"), same.at("destHash"));
    EXPECT_TRUE(std::regex_match(same.at("sourceModified").get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));

    const json::Json changed = by_dest.at((d1 / "A/changed.mov").string());
    EXPECT_EQ(changed.at("sameHash"), false);
    EXPECT_NE(changed.at("sourceHash"), changed.at("destHash"));

    const json::Json sized = by_dest.at((d1 / "other-size.mov").string());
    EXPECT_EQ(sized.at("sameSize"), false);
    EXPECT_EQ(sized.at("sameHash"), false);
    // When the sizes differ, `sameHash` is false without any digest being reported, so a reader of
    // the reply must expect null in both hash fields.
    EXPECT_TRUE(sized.at("sourceHash").is_null());
    EXPECT_TRUE(sized.at("destHash").is_null());

    EXPECT_TRUE(by_dest.contains((d1 / "dir-there.mov").string()));
    EXPECT_TRUE(by_dest.contains((d2 / "A/same.mov").string()));

    // The same file on two destinations: one conflict each, in destination order.
    std::vector<std::string> same_order;
    for (const auto& c : r.data())
        if (c.at("relPath") == "A/same.mov") same_order.push_back(c.at("destPath"));
    EXPECT_EQ(same_order, (std::vector<std::string>{(d1 / "A/same.mov").string(), (d2 / "A/same.mov").string()}));
}

TEST_F(DetectConflicts, KeysMatchTheOnesTheOffloadLooksUp) {
    write_file(src / "A/x.mov", "x");
    write_file(d1 / "A/x.mov", "x");
    // The trailing slash must not end up doubled in the reported path. A lookup by text would miss
    // "d1//A/x.mov" when it asks for "d1/A/x.mov".
    const Reply r = check({d1.string() + "/"});
    ASSERT_EQ(r.data().size(), 1u);
    EXPECT_EQ(r.data()[0].at("destPath"), (d1 / "A/x.mov").string());
}

TEST_F(DetectConflicts, MissingSourceFileSourceAndEmptyDestinations) {
    EXPECT_EQ(check({d1.string()}).error(), "Source path does not exist: " + src.string());
    write_file(h.dir() / "clip.mov", "x");
    write_file(d1 / "clip.mov", "x");
    // A single file as the source gives an empty list and no error, even though d1 holds a file of
    // that name; the size scan, by contrast, fails on such a source.
    src = h.dir() / "clip.mov";
    EXPECT_EQ(check({d1.string()}).data(), json::Json::array());
}

TEST(HashFile, NamesAreReadLooselyAndResultsComeInTheEngineOrder) {
    CommandHarness h;
    const fs::path file = h.dir() / "f.bin";
    write_file(file, "hello");
    const auto hash = [&](json::Json algorithms) {
        return h.call("hash_file", {{"path", file.string()}, {"algorithms", algorithms}});
    };

    // SHA-256 is asked for first but comes second in the reply, and the unknown crc32 is dropped
    // without an error because valid names remain.
    const Reply two = hash({"sha-256", "xxh64", "crc32"});
    ASSERT_TRUE(two.success()) << two.text;
    ASSERT_EQ(two.data().size(), 2u);
    EXPECT_EQ(two.data()[0].at("algorithm"), "XXH64");
    EXPECT_EQ(two.data()[1].at("algorithm"), "SHA256");
    // A literal digest of the five bytes "hello" checks the result against the algorithm itself,
    // not against another run of the engine.
    EXPECT_EQ(two.data()[1].at("hexDigest"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

    // Two spellings of one algorithm give one result.
    const Reply md5 = hash({"md5", "MD5"});
    ASSERT_EQ(md5.data().size(), 1u);
    EXPECT_EQ(md5.data()[0].at("hexDigest"), "5d41402abc4b2a76b9719d911017c592");

    // An error comes only when no name is left. " MD5" is among these cases because spaces are not
    // trimmed.
    for (const json::Json& none : {json::Json::array(), json::Json::array({"crc32"}), json::Json::array({" MD5"})})
        EXPECT_EQ(hash(none).error(), "No valid hash algorithms specified") << none;

    const Reply missing = h.call("hash_file", {{"path", (h.dir() / "nope").string()}, {"algorithms", {"MD5"}}});
    EXPECT_FALSE(missing.success());
    EXPECT_FALSE(missing.error().empty());
}

TEST(ParseAlgorithm, Table) {
    using hash_engine::HashAlgorithm;
    EXPECT_EQ(commands::parse_algorithm("Sha-256"), HashAlgorithm::SHA256);
    EXPECT_EQ(commands::parse_algorithm("sha256"), HashAlgorithm::SHA256);
    EXPECT_EQ(commands::parse_algorithm("xxh3"), HashAlgorithm::XXH3);
    EXPECT_EQ(commands::parse_algorithm("Xxh128"), HashAlgorithm::XXH128);
    // Case and the hyphen in SHA-256 are forgiven, but a trailing space is not. Unknown names give
    // nullopt, which leaves it to the caller to skip or refuse them.
    EXPECT_EQ(commands::parse_algorithm("XXH64 "), std::nullopt);
    EXPECT_EQ(commands::parse_algorithm("SHA-1"), std::nullopt);
}

}  // namespace
}  // namespace korvel::test
