/*
 * Tests how a folder's history grows and is checked, on real files in temporary directories. The
 * usual path is load_or_create_history, which hands out an MhlHistory, then create_generation,
 * which writes a manifest into the ascmhl folder and adds a line for it to the chain, in memory
 * and on disk. The tests then parse the manifest back, compare the chain with the bytes on the
 * drive and let the schemas judge both. A generation depends on the earlier ones of its history,
 * so the order of seals inside a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files/ignore.hpp"
#include "mhl/history.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/reader.hpp"
#include "mhl/xml_writer.hpp"
#include "support/temp_dir.hpp"
#include "version/version.hpp"

namespace korvel::mhl {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using hash_engine::HashResult;
using korvel::test::read_file;
using korvel::test::TempDir;
using korvel::test::write_file;

// Fixes the host name so that a test can look for it in the manifest; the other fields stay at the
// defaults that NamesAndDefaults checks.
MhlConfig config() {
    MhlConfig c = MhlConfig::defaults();
    c.creator.hostname = "test-host";
    return c;
}

// One XXH64 digest as a file's whole list. The hex is made up: create_generation records the
// digests it is handed, and most of the paths listed here exist on no drive.
std::vector<HashResult> xxh(const std::string& hex) { return {HashResult{HashAlgorithm::XXH64, hex}}; }

// The actions a manifest records, per path (first digest's action).
std::map<std::string, MhlHashAction> actions_of(const fs::path& manifest) {
    auto m = reader::parse_manifest_file(manifest);
    EXPECT_TRUE(m) << (m ? "" : m.error().top_message());
    std::map<std::string, MhlHashAction> out;
    // A function that returns a value cannot use ASSERT_TRUE, so this return keeps the loop off a
    // failed result.
    if (!m) return out;
    for (const auto& f : m->files)
        for (const auto& [format, d] : f.digests) {
            EXPECT_TRUE(d.action.has_value());
            // When a file lists several formats, the last digest that has an action decides.
            if (d.action) out[f.path] = *d.action;
        }
    return out;
}

// schema_problems answers an empty string for a document the schema accepts. The path is added so
// that a failure names the generation.
void expect_valid(const MhlHistory& h) {
    EXPECT_EQ(test::schema_problems(h.chain_path(), test::chain_xsd()), "");
    for (const auto& e : h.chain)
        EXPECT_EQ(test::schema_problems(h.history_dir() / e.path, test::manifest_xsd()), "") << e.path;
}

TEST(MhlHistory, FirstGenerationOfANewRoot) {
    TempDir tmp;
    const fs::path root = tmp / "drive" / "A001";  // does not exist yet
    auto h = load_or_create_history(root);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->name, "A001");
    EXPECT_TRUE(h->chain.empty());

    // The paths come out of order, CLIPS/A.MOV has three formats, and CLIPS gets no entry in meta;
    // the checks on the parsed manifest rest on all three.
    FileHashMap hashes{{"CLIPS/B.MOV", xxh("7680e5f98f4a80fd")},
                       {"CLIPS/A.MOV",
                        {HashResult{HashAlgorithm::SHA256, std::string(64, 'c')},
                         HashResult{HashAlgorithm::XXH64, "0ea03b369a463d9d"},
                         HashResult{HashAlgorithm::MD5, "f5ac8127b3b6b85cdc13f237c6005d80"}}},
                       {"CLIPS", xxh("1111111111111111")}};
    const TimePoint mtime = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2};
    FileMetadataMap meta{{"CLIPS/A.MOV", {5, mtime}}, {"CLIPS/B.MOV", {4, mtime}}};
    auto manifest = create_generation(*h, config(), MhlProcessType::Transfer, hashes, meta);
    ASSERT_TRUE(manifest) << manifest.error().top_message();

    EXPECT_EQ(manifest->parent_path(), root / "ascmhl");
    const std::string name = manifest->filename().string();
    EXPECT_TRUE(name.starts_with("0001_A001_")) << name;
    EXPECT_TRUE(name.ends_with("Z.mhl")) << name;
    ASSERT_EQ(h->chain.size(), 1u);
    // The chain stores the bare file name, which is why readers of the chain join it to
    // history_dir().
    EXPECT_EQ(h->chain[0].path, name);
    EXPECT_EQ(h->chain[0].sequence_nr, 1u);
    EXPECT_EQ(h->chain[0].format, HashFormat::C4);
    // The C4 ID covers the manifest's bytes as they stand on the drive, so one changed byte later
    // breaks the match.
    EXPECT_EQ(h->chain[0].hash, c4_id(read_file(*manifest)));
    expect_valid(*h);

    // The chain on disk is the one in memory.
    auto again = load_or_create_history(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->chain, h->chain);

    auto m = reader::parse_manifest_file(*manifest);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->process, "transfer");
    EXPECT_EQ(m->creator.tool_name, "Korvel");
    EXPECT_EQ(m->creator.hostname, "test-host");
    EXPECT_EQ(m->ignore_patterns, files::default_ignore_patterns());
    ASSERT_EQ(m->files.size(), 3u);
    // Byte order: a path that is a prefix of another comes first.
    EXPECT_EQ(m->files[0].path, "CLIPS");
    EXPECT_EQ(m->files[1].path, "CLIPS/A.MOV");
    EXPECT_EQ(m->files[2].path, "CLIPS/B.MOV");
    EXPECT_EQ(m->files[1].size, 5u);
    EXPECT_EQ(m->files[1].digests.size(), 3u);
    EXPECT_EQ(m->files[1].digests.at(HashFormat::SHA256).value, std::string(64, 'c'));
    // Without facts: size 0 and the creation date.
    EXPECT_EQ(m->files[0].size, 0u);
    EXPECT_EQ(m->files[0].last_modified, m->creation_date);
    for (const auto& [path, action] : actions_of(*manifest)) EXPECT_EQ(action, MhlHashAction::Original) << path;
}

// The listing form lists what the map form lists: the files in byte order
// of their paths whatever order they come in, a path given twice once (as
// given last), a file without facts with no size and the generation's time.
TEST(MhlHistory, FilesGivenInAnyOrderAreListedAsTheMapsListThem) {
    TempDir tmp;
    const TimePoint mtime = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
    const std::vector<HashResult> a = xxh("0ea03b369a463d9d"), b = xxh("7680e5f98f4a80fd"),
                                  stale = xxh("1111111111111111"), clips = xxh("2222222222222222");
    // Two roots, so each form writes the first generation of its own history and neither takes the
    // other's digests as a reference.
    auto by_lists = load_or_create_history(tmp / "lists");
    auto by_maps = load_or_create_history(tmp / "maps");
    ASSERT_TRUE(by_lists && by_maps);

    // CLIPS/A.MOV comes twice: first with the stale digest and size 1, then with 0ea03b369a463d9d
    // and size 5. The later entry wins, which leaves three files from four entries.
    std::vector<ListedFile> files{{"CLIPS/B.MOV", b, FileFacts{4, mtime}},
                                  {"CLIPS/A.MOV", stale, FileFacts{1, mtime}},
                                  {"CLIPS", clips, std::nullopt},
                                  {"CLIPS/A.MOV", a, FileFacts{5, mtime}}};
    const auto listed = create_generation(*by_lists, config(), MhlProcessType::Transfer, std::move(files));
    ASSERT_TRUE(listed) << listed.error().top_message();
    const FileHashMap hashes{{"CLIPS/B.MOV", b}, {"CLIPS/A.MOV", a}, {"CLIPS", clips}};
    const FileMetadataMap meta{{"CLIPS/A.MOV", {5, mtime}}, {"CLIPS/B.MOV", {4, mtime}}};
    const auto mapped = create_generation(*by_maps, config(), MhlProcessType::Transfer, hashes, meta);
    ASSERT_TRUE(mapped) << mapped.error().top_message();
    expect_valid(*by_lists);

    auto from_lists = reader::parse_manifest_file(*listed);
    auto from_maps = reader::parse_manifest_file(*mapped);
    ASSERT_TRUE(from_lists && from_maps);
    ASSERT_EQ(from_lists->files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& l = from_lists->files[i];
        const auto& m = from_maps->files[i];
        EXPECT_EQ(l.path, m.path);
        EXPECT_EQ(l.size, m.size) << l.path;
        ASSERT_EQ(l.digests.size(), 1u) << l.path;
        EXPECT_EQ(l.digests.at(HashFormat::XXH64).value, m.digests.at(HashFormat::XXH64).value) << l.path;
        // The two generations may be created in different seconds, so the fallback time of CLIPS
        // is compared with its own manifest and not across the two.
        if (l.path == "CLIPS") EXPECT_EQ(l.last_modified, from_lists->creation_date);
        else EXPECT_EQ(l.last_modified, m.last_modified) << l.path;
    }
    EXPECT_EQ(from_lists->files[1].path, "CLIPS/A.MOV");
    EXPECT_EQ(from_lists->files[1].size, 5u);
    EXPECT_EQ(from_lists->files[0].size, 0u);
}

TEST(MhlHistory, ActionsCompareWithTheFirstOriginal) {
    TempDir tmp;
    const fs::path root = tmp / "A001";
    auto h = load_or_create_history(root);
    ASSERT_TRUE(h);
    // Generation 1 records four originals, and these stay the reference for the rest of the test.
    ASSERT_TRUE(create_generation(*h, config(), MhlProcessType::Transfer,
                                  {{"same", xxh("1111111111111111")},
                                   {"changed", xxh("2222222222222222")},
                                   {"rewritten", xxh("3333333333333333")},
                                   {"newformat", xxh("4444444444444444")}},
                                  {}));

    // "rewritten" stands for a file the transfer overwrote on purpose: the
    // standard has no state for that, so it fails like any changed file,
    // and the caller hears of both.
    std::vector<std::string> changed;
    // Against generation 1, same is equal and verifies, changed ends in 99 instead of 22 and
    // fails, and added has no earlier record and becomes an original. The XXH64 of newformat
    // matches, and its MD5 has no earlier value to contradict it.
    const auto second = create_generation(*h, config(), MhlProcessType::Transfer,
                                          {{"same", xxh("1111111111111111")},
                                           {"changed", xxh("2222222222222299")},
                                           {"rewritten", xxh("3333333333333399")},
                                           {"newformat",
                                            {HashResult{HashAlgorithm::XXH64, "4444444444444444"},
                                             HashResult{HashAlgorithm::MD5, "f5ac8127b3b6b85cdc13f237c6005d80"}}},
                                           {"added", xxh("5555555555555555")}},
                                          {}, &changed);
    ASSERT_TRUE(second) << second.error().top_message();
    EXPECT_EQ(h->chain.back().sequence_nr, 2u);
    EXPECT_EQ(actions_of(*second), (std::map<std::string, MhlHashAction>{
                                       {"same", MhlHashAction::Verified},
                                       {"changed", MhlHashAction::Failed},
                                       {"rewritten", MhlHashAction::Failed},
                                       {"newformat", MhlHashAction::Verified},
                                       {"added", MhlHashAction::Original},
                                   }));
    EXPECT_EQ(changed, (std::vector<std::string>{"changed", "rewritten"}));

    // A failed record is never the reference, and neither is any newer
    // record: the original digest verifies, every other one fails.
    changed = {"stale"};
    // The caller's list starts out holding stale, and the expected result lacks it:
    // create_generation replaces the list instead of adding to it.
    const auto third = create_generation(*h, config(), MhlProcessType::InPlace,
                                         {{"changed", xxh("2222222222222222")},
                                          {"rewritten", xxh("3333333333333399")},
                                          {"same", xxh("1111111111111199")}},
                                         {}, &changed);
    ASSERT_TRUE(third);
    // changed is back at its first digest and verifies although generation 2 failed it. rewritten
    // repeats the 99 ending of generation 2 and still fails, because generation 1 recorded one
    // ending in 33.
    EXPECT_EQ(actions_of(*third), (std::map<std::string, MhlHashAction>{
                                      {"changed", MhlHashAction::Verified},
                                      {"rewritten", MhlHashAction::Failed},
                                      {"same", MhlHashAction::Failed},
                                  }));
    EXPECT_EQ(changed, (std::vector<std::string>{"rewritten", "same"}));
    // Generation 3 already recorded this digest for same, as failed. Recording it a second time
    // does not turn it into a reference.
    const auto fourth =
        create_generation(*h, config(), MhlProcessType::InPlace, {{"same", xxh("1111111111111199")}}, {});
    ASSERT_TRUE(fourth);
    EXPECT_EQ(actions_of(*fourth).at("same"), MhlHashAction::Failed);
    EXPECT_EQ(h->chain.size(), 4u);
    expect_valid(*h);
}

TEST(MhlHistory, AGenerationWithoutFiles) {
    TempDir tmp;
    auto h = load_or_create_history(tmp.path());
    ASSERT_TRUE(h);
    const auto manifest = create_generation(*h, config(), MhlProcessType::InPlace, {}, {});
    ASSERT_TRUE(manifest);
    // Leaving the tag open rules out both <hashes> and <hashes/>, while <hashlist differs at the
    // sixth character and cannot match.
    EXPECT_EQ(read_file(*manifest).find("<hashes"), std::string::npos);
    expect_valid(*h);
}

// A generation of many files is written a piece at a time: it lists every
// file, the chain names it by the C4 ID of the bytes on the drive, and the
// next generation of the same history follows it. A path XML cannot carry
// fails the generation with that cause, leaving no manifest and the chain as
// it was.
TEST(MhlHistory, AGenerationOfManyFilesAndOneThatCannotBeRendered) {
    TempDir tmp;
    auto h = load_or_create_history(tmp.path());
    ASSERT_TRUE(h);
    FileHashMap hashes;
    // For i = 11999 the path is DCIM/F0011/F0011999.bin and the digest 0000000000002edf. The
    // number is part of the path, so no two files share one.
    for (int i = 0; i < 12'000; ++i)
        hashes[fmt::format("DCIM/F{:04}/F{:07}.bin", i / 1000, i)] = xxh(fmt::format("{:016x}", i));
    const auto manifest = create_generation(*h, config(), MhlProcessType::Transfer, hashes, {});
    ASSERT_TRUE(manifest) << manifest.error().top_message();
    EXPECT_GT(fs::file_size(*manifest), 2 * xml_writer::ManifestWriter::kPiece);
    EXPECT_EQ(actions_of(*manifest).size(), hashes.size());
    ASSERT_EQ(h->chain.size(), 1u);
    EXPECT_EQ(h->chain[0].hash, c4_id(read_file(*manifest)));
    expect_valid(*h);

    // directory_iterator promises no order, so the names are sorted before two listings are
    // compared. A temporary file left behind would show up as an extra name.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(h->history_dir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    const std::string chain_before = read_file(h->chain_path());
    // b (0x62) sorts after F (0x46), so in the manifest's byte order 12,000 good files stand ahead
    // of the one that cannot be written.
    hashes["DCIM/bad\x01name.bin"] = xxh("0000000000000001");
    const auto refused = create_generation(*h, config(), MhlProcessType::InPlace, hashes, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().top_message().starts_with("XML cannot hold the control character U+0001"))
        << refused.error().top_message();
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(h->chain_path()), chain_before);
    // The chain in memory must not grow either, or it would name a generation that is not on the
    // drive.
    EXPECT_EQ(h->chain.size(), 1u);

    // The same MhlHistory goes on after the failure, and the refused attempt has used up no place
    // in the chain.
    hashes.erase("DCIM/bad\x01name.bin");
    ASSERT_TRUE(create_generation(*h, config(), MhlProcessType::InPlace, hashes, {}));
    EXPECT_EQ(h->chain.size(), 2u);
    expect_valid(*h);
}

TEST(MhlHistory, SequenceNumbersFollowTheLastChainLine) {
    // The sequence numbers already in the chain, in file order, and the one expected next. It is
    // the last line's number plus one, not the highest plus one: 3, 1 gives 2. The number is an
    // unsigned 32-bit value, so 4294967295 wraps to 0 and the file name starts with 0000_.
    const std::pair<std::vector<std::uint32_t>, std::uint32_t> cases[] = {
        {{1}, 2},
        {{3, 1}, 2},
        {{5, 0}, 1},
        {{4294967295u}, 0},
    };
    for (const auto& [numbers, next] : cases) {
        TempDir tmp;
        fs::create_directories(tmp / "ascmhl");
        std::vector<MhlChainEntry> chain;
        for (std::uint32_t n : numbers) {
            const std::string file = "gen" + std::to_string(n) + ".mhl";
            MhlGeneration g;
            g.creator = config().creator;
            ASSERT_TRUE(xml_writer::write_manifest(tmp / "ascmhl" / file, g));
            // The C4 ID comes from the written file, so the line fits its manifest and the
            // sequence number is the only thing under test.
            chain.push_back(MhlChainEntry{file, c4_id(read_file(tmp / "ascmhl" / file)), n, HashFormat::C4});
        }
        ASSERT_TRUE(xml_writer::write_chain_file(tmp / "ascmhl" / "ascmhl_chain.xml", chain));
        auto h = load_or_create_history(tmp.path());
        ASSERT_TRUE(h);
        ASSERT_TRUE(create_generation(*h, config(), MhlProcessType::InPlace, {{"x", xxh("0000000000000001")}}, {}));
        EXPECT_EQ(h->chain.back().sequence_nr, next);
        EXPECT_TRUE(h->chain.back().path.starts_with(fmt::format("{:04}_", next)));
    }
}

// Loading keeps the chain lines as they are. The move from SHA-256 to C4 happens when the next
// generation writes the chain, and only for a line whose old digest still fits its manifest.
TEST(MhlHistory, OlderSha256ChainLinesBecomeC4WhenTheyStillMatch) {
    TempDir tmp;
    const fs::path dir = tmp / "ascmhl";
    fs::create_directories(dir);
    MhlGeneration g;
    g.creator = config().creator;
    ASSERT_TRUE(xml_writer::write_manifest(dir / "0001_x.mhl", g));
    g.creator.comment = "second";
    ASSERT_TRUE(xml_writer::write_manifest(dir / "0002_x.mhl", g));
    const std::string one = read_file(dir / "0001_x.mhl");
    const std::string tampered = std::string(64, '0');
    // Upper-case hex matches too.
    std::string upper = sha256_hex(one);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first entry carries the true digest of its manifest, the second one that does not fit
    // 0002_x.mhl.
    write_file(dir / "ascmhl_chain.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
               "  <hashlist sequencenr=\"1\">\n    <path>0001_x.mhl</path>\n    <sha256>" +
                   upper +
                   "</sha256>\n  </hashlist>\n"
                   "  <hashlist sequencenr=\"2\">\n    <path>0002_x.mhl</path>\n    <sha256>" +
                   tampered + "</sha256>\n  </hashlist>\n</ascmhldirectory>");

    auto h = load_or_create_history(tmp.path());
    ASSERT_TRUE(h);
    ASSERT_EQ(h->chain.size(), 2u);
    EXPECT_EQ(h->chain[0].format, HashFormat::SHA256);
    ASSERT_TRUE(create_generation(*h, config(), MhlProcessType::InPlace, {}, {}));

    auto back = load_or_create_history(tmp.path());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->chain.size(), 3u);
    EXPECT_EQ(back->chain[0], (MhlChainEntry{"0001_x.mhl", c4_id(one), 1, HashFormat::C4}));
    // This line keeps its digest and format: a fresh C4 ID would make a manifest that no longer
    // matches look intact.
    EXPECT_EQ(back->chain[1], (MhlChainEntry{"0002_x.mhl", tampered, 2, HashFormat::SHA256}));
    EXPECT_EQ(back->chain[2].format, HashFormat::C4);
    EXPECT_EQ(back->chain[2].sequence_nr, 3u);
}

TEST(MhlHistory, ConcurrentSealsOfOneRootDoNotInterleave) {
    TempDir tmp;
    const fs::path root = tmp / "DRIVE";
    constexpr int kWriters = 6;
    std::vector<MhlHistory> histories;
    // The histories are loaded before any seal, so each believes the chain is empty. If
    // create_generation relied on that, all six would claim sequence number 1 and replace each
    // other's chain.
    for (int i = 0; i < kWriters; ++i) histories.push_back(*load_or_create_history(root));  // all stale
    // One slot per thread, made beforehand, so the threads write to different elements and the
    // vector does not grow while they run.
    std::vector<Result<fs::path>> results(kWriters, fail("not run"));
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while the threads run; what is captured
    // by reference outlives them through the join below.
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            results[i] = create_generation(histories[i], config(), MhlProcessType::Transfer,
                                           {{"file" + std::to_string(i), xxh(fmt::format("{:016x}", i))}}, {});
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().top_message();

    auto h = load_or_create_history(root);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->chain.size(), static_cast<std::size_t>(kWriters));
    // Numbers 1 to 6 without a gap show that the seals took turns. Which writer got which number
    // is left open, as threads may run in any order.
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(h->chain[i].sequence_nr, static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(h->chain[i].hash, c4_id(read_file(root / "ascmhl" / h->chain[i].path)));
    }
    expect_valid(*h);
}

TEST(MhlHistory, FailuresAndDamagedHistories) {
    TempDir tmp;
    // "ascmhl" is a file: the folder cannot be made.
    write_file(tmp / "blocked" / "ascmhl", "x");
    MhlHistory blocked{tmp / "blocked", "blocked", {}};
    auto r = create_generation(blocked, config(), MhlProcessType::Transfer, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "Failed to create ascmhl directory");

    // A chain that cannot be parsed is neither loaded nor overwritten.
    write_file(tmp / "broken" / "ascmhl" / "ascmhl_chain.xml", "<ascmhldirectory><hashlist>");
    auto loaded = load_or_create_history(tmp / "broken");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().top_message().starts_with("Error parsing chain XML at position "));
    // Loading refused, so this history is put together by hand. Its chain in memory is empty while
    // the one on the drive is damaged: create_generation has to look at the drive before writing,
    // or it would replace the damaged file.
    MhlHistory broken{tmp / "broken", "broken", {}};
    ASSERT_FALSE(create_generation(broken, config(), MhlProcessType::Transfer, {}, {}));
    EXPECT_EQ(read_file(tmp / "broken" / "ascmhl" / "ascmhl_chain.xml"), "<ascmhldirectory><hashlist>");

    // An earlier manifest gone, or edited since it was chained: it is no
    // reference, the seal goes on and the damaged line stays in the chain.
    for (const bool remove : {true, false}) {
        auto h = load_or_create_history(tmp / (remove ? "gone" : "edited"));
        ASSERT_TRUE(h);
        ASSERT_TRUE(create_generation(*h, config(), MhlProcessType::Transfer, {{"a", xxh("0000000000000001")}}, {}));
        const fs::path first = h->history_dir() / h->chain[0].path;
        // A copy, because the next seal changes h->chain and this line must come out of it as it
        // was.
        const MhlChainEntry first_line = h->chain[0];
        if (remove) {
            fs::remove(first);
        } else {
            std::string xml = read_file(first);
            // Sixteen characters replace sixteen, so the manifest still parses and only its C4 ID
            // stops matching the chain.
            xml.replace(xml.find("0000000000000001"), 16, "0000000000000002");
            write_file(first, xml);
        }
        auto next = create_generation(*h, config(), MhlProcessType::Transfer, {{"a", xxh("0000000000000002")}}, {});
        ASSERT_TRUE(next) << next.error().top_message();
        // Original shows that the first manifest was left out in both rounds. Had its digest
        // ending in 1 counted, this one would have failed; had the edited copy been used, it would
        // have verified.
        EXPECT_EQ(actions_of(*next).at("a"), MhlHashAction::Original);
        ASSERT_EQ(h->chain.size(), 2u);
        EXPECT_EQ(h->chain[0], first_line);
    }

    // A path no walk would produce is refused.
    auto odd = load_or_create_history(tmp / "odd");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(create_generation(*odd, config(), MhlProcessType::Transfer, {{"../escape", xxh("01")}}, {}));
}

TEST(MhlHistory, VerifyChain) {
    TempDir tmp;
    auto h = load_or_create_history(tmp.path());
    ASSERT_TRUE(h);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(create_generation(*h, config(), MhlProcessType::InPlace, {{"a", xxh("0000000000000001")}}, {}));
    auto ok = verify_chain(*h);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 3u);
    for (const auto& r : *ok) EXPECT_TRUE(r.valid);
    EXPECT_EQ((*ok)[2].to_json().dump(), R"({"generation":3,"valid":true})");

    // An edited manifest is a finding, not an error: the call succeeds and marks the second entry
    // invalid.
    write_file(h->history_dir() / h->chain[1].path, "edited");
    auto edited = verify_chain(*h);
    ASSERT_TRUE(edited);
    EXPECT_TRUE((*edited)[0].valid);
    EXPECT_FALSE((*edited)[1].valid);

    // A missing manifest makes the whole call fail instead. The second one is still edited at this
    // point, which does not keep the check from reaching the third.
    fs::remove(h->history_dir() / h->chain[2].path);
    auto gone = verify_chain(*h);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().top_message(),
              "Manifest file not found: \"" + (h->history_dir() / h->chain[2].path).string() + "\"");
}

TEST(MhlHistory, NamesAndDefaults) {
    // The file system root has no last part to take a name from, so the fallback is media.
    EXPECT_EQ(load_or_create_history("/")->name, "media");
    TempDir tmp;
    EXPECT_EQ(load_or_create_history(tmp / "CARD_01/")->name, "CARD_01");
    // The byte 0xff cannot occur in UTF-8, and the name becomes part of manifest names and so of
    // the chain's XML; such a folder gets the fallback too.
    EXPECT_EQ(load_or_create_history(tmp / std::string("bad\xff"))->name, "media");

    using namespace std::chrono;
    const TimePoint t = sys_days{year{2025} / 3 / 1} + hours{10} + minutes{15} + seconds{30};
    // Four digits are a minimum width and not a limit: 1 becomes 0001, while 12345 is written in
    // full.
    EXPECT_EQ(MhlHistory::generation_filename("A001", 1, t), "0001_A001_2025-03-01_101530Z.mhl");
    EXPECT_EQ(MhlHistory::generation_filename("A001", 12345, t), "12345_A001_2025-03-01_101530Z.mhl");

    const MhlConfig c = MhlConfig::defaults();
    EXPECT_EQ(c.creator.tool_name, "Korvel");
    EXPECT_EQ(c.creator.tool_version, version::VersionInfo::current().full_string);
    EXPECT_TRUE(c.creator.hostname.has_value());
    EXPECT_TRUE(c.creator.authors.empty());
    EXPECT_EQ(c.ignore_patterns, files::default_ignore_patterns());

    // SHA256 alone does not count as a standard format, but one that does is enough for the whole
    // list.
    EXPECT_FALSE(has_standard_format(std::vector<HashAlgorithm>{HashAlgorithm::SHA256}));
    EXPECT_TRUE(has_standard_format(std::vector<HashAlgorithm>{HashAlgorithm::SHA256, HashAlgorithm::MD5}));
}

}  // namespace
}  // namespace korvel::mhl
