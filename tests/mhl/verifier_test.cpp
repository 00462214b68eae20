/*
 * Runs the history verifier over real folders and manifests on disk and checks the whole report:
 * summary counts, chain results, and issues with their kinds and texts. Three small helpers unwrap
 * the result, so a test can speak of the report or of the error text directly. Some tests copy a
 * reference history, some seal one through the hash engine and create_generation, and others write
 * manifest XML by hand; most then damage one thing and verify again. Tests that touch the disk
 * work in a temporary folder of their own, but inside a test the steps build on each other, so
 * their order matters.
 */
#include "mhl/verifier.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hash/hash_engine.hpp"
#include "mhl/history.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/xml_writer.hpp"
#include "support/temp_dir.hpp"

namespace korvel::mhl::verifier {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using korvel::test::read_file;
using korvel::test::TempDir;
using korvel::test::write_file;

// Problems found in the media come back inside the report; an error result means the run itself
// could not be done. That fails the test here, and the empty report returned instead lets the
// caller go on without dereferencing a result that holds no value.
MhlVerifyReport verify(const fs::path& p, MhlVerifyOptions o = {}) {
    auto r = verify_mhl_path(p, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().top_message());
    return r ? *r : MhlVerifyReport{};
}

// The counterpart for runs that must end with an error. An unexpected success fails the test and
// yields an empty string, so error() is not called on a result that holds a report.
std::string verify_error(const fs::path& p, MhlVerifyOptions o = {}) {
    auto r = verify_mhl_path(p, o);
    EXPECT_FALSE(r) << p;
    return r ? "" : r.error().top_message();
}

// Keeps order and duplicates, so one comparison checks how many issues there are, their kinds and
// their sequence. Used with ASSERT_EQ it also guards the issues[0] accesses that follow it.
std::vector<IssueKind> kinds(const MhlVerifyReport& r) {
    std::vector<IssueKind> out;
    for (const auto& i : r.issues) out.push_back(i.kind);
    return out;
}

// ---------------------------------------------------------------- other tools' histories

TEST(MhlVerifier, PassesTheStandardToolsHistories) {
    TempDir tmp;
    const fs::path h01 = test::copy_history("01_gen1_multiformat", tmp.path()) / "A001";
    // create_directories accepts a folder that already exists, so this works whether or not the
    // copy brought the folder along.
    fs::create_directories(h01 / "EMPTYDIR");
    const fs::path h02 = test::copy_history("02_gen2_verified", tmp.path()) / "A001";
    const fs::path h04 = test::copy_history("04_nested", tmp.path()) / "DAY01";

    // All six formats of every file were hashed and compared.
    auto r01 = verify(h01);
    EXPECT_TRUE(r01.summary.success);
    EXPECT_EQ(r01.summary.mode, "directory");
    EXPECT_EQ(r01.summary.chain_entries, 1u);
    EXPECT_EQ(r01.summary.chain_valid, 1u);
    // Totals count files, not digests: four files with six formats each are 4, not 24.
    EXPECT_EQ(r01.summary.total_files, 4u);
    EXPECT_EQ(r01.summary.passed, 4u);
    EXPECT_EQ(r01.summary.verified_generations, std::vector<std::uint32_t>{1});
    ASSERT_EQ(r01.chain_results.size(), 1u);
    EXPECT_TRUE(r01.chain_results[0].valid);
    EXPECT_EQ(r01.chain_results[0].actual_hash, r01.chain_results[0].expected_hash);
    EXPECT_TRUE(r01.issues.empty());

    auto r02 = verify(h02);
    EXPECT_TRUE(r02.summary.success);
    EXPECT_EQ(r02.summary.chain_valid, 2u);
    EXPECT_EQ(r02.summary.total_files, 4u);
    EXPECT_EQ(r02.summary.passed, 4u);
    // Generation 2 lists all four files again, so checking each file against its newest listing
    // never needs generation 1. With verify_all_generations each listing counts on its own, which
    // gives 4 + 4 = 8 below.
    EXPECT_EQ(r02.summary.verified_generations, std::vector<std::uint32_t>{2});
    MhlVerifyOptions all;
    all.verify_all_generations = true;
    auto r02all = verify(h02, all);
    EXPECT_TRUE(r02all.summary.success);
    EXPECT_EQ(r02all.summary.total_files, 8u);
    EXPECT_EQ(r02all.summary.verified_generations, (std::vector<std::uint32_t>{1, 2}));

    // The day history and the two card histories it references.
    auto r04 = verify(h04);
    EXPECT_TRUE(r04.summary.success) << r04.to_json().dump(2);
    EXPECT_EQ(r04.summary.total_files, 3u);
    EXPECT_EQ(r04.summary.passed, 3u);
    EXPECT_EQ(r04.summary.chain_entries, 7u);  // 1 + 2 references + 2 + 2
    EXPECT_EQ(r04.summary.chain_valid, 7u);
    EXPECT_EQ(r04.chain_results.size(), 7u);

    // A changed clip of a card, and an edited card manifest, are found from
    // the day folder.
    write_file(h04 / "B001" / "CLIPS" / "B001C001.MOV", "changed");
    auto bad04 = verify(h04);
    EXPECT_FALSE(bad04.summary.success);
    ASSERT_EQ(kinds(bad04), std::vector<IssueKind>{IssueKind::HashMismatch});
    // Paths are given from the folder that was asked for, not from the card whose history lists
    // the clip, hence the leading B001.
    EXPECT_EQ(bad04.issues[0].rel_path, "B001/CLIPS/B001C001.MOV");
    const fs::path card_manifest = h04 / "A001" / "ascmhl" / "0002_A001_2026-12-15_064713Z.mhl";
    // A trailing space leaves the XML well-formed, so the manifest can still be parsed, but it
    // changes the bytes the chain hash is taken over.
    write_file(card_manifest, read_file(card_manifest) + " ");
    // The changed clip of B001 is still in place, so this run is judged by its chain count alone.
    auto worse04 = verify(h04);
    // The day's reference and the card's own chain both no longer match.
    EXPECT_EQ(worse04.summary.chain_invalid, 2u);

    // Manifest mode over a standard tool's manifest.
    auto m01 = verify(h01 / "ascmhl" / "0001_A001_2026-12-15_064707Z.mhl");
    EXPECT_TRUE(m01.summary.success);
    EXPECT_EQ(m01.summary.mode, "manifest");
    EXPECT_EQ(m01.summary.passed, 4u);
    // A manifest named directly is not held against the chain, even though the chain file lies in
    // the same folder.
    EXPECT_TRUE(m01.chain_results.empty());
}

// A day folder mounted once more below itself (a bind mount): the search
// for histories no reference names lists the folder once, so the cards are
// verified once, not again under the mount's name.
TEST(MhlVerifier, AFolderMountedBelowItselfIsSearchedOnce) {
    TempDir tmp;
    const fs::path day = test::copy_history("04_nested", tmp.path()) / "DAY01";
    const fs::path mirror = day / "mirror";
    fs::create_directories(mirror);
    // Mounting needs privileges many test environments do not give, so a refusal skips the test
    // instead of failing it. MS_BIND without MS_REC shows the day folder once: the mirror folder
    // seen inside the mount is empty, and the tree does not repeat without end.
    if (::mount(day.c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount a folder here: " << std::strerror(errno);
    // Locals are destroyed in reverse order, so the mount is taken away before tmp goes, also when
    // an ASSERT leaves the test early. MNT_DETACH detaches the mount even while something still
    // has it in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mirror};
    // Shows that the cards really are visible a second time; without this the unchanged counts
    // below would prove nothing.
    ASSERT_TRUE(fs::exists(mirror / "A001" / "ascmhl"));

    auto r = verify(day);
    EXPECT_TRUE(r.summary.success) << r.to_json().dump(2);
    // The same 3 files and 7 chain entries as for this history without a mount. Cards found again
    // under mirror would raise both numbers.
    EXPECT_EQ(r.summary.total_files, 3u);
    EXPECT_EQ(r.summary.chain_entries, 7u);
}

TEST(MhlVerifier, FailsTheAlteredFileOfHistory03) {
    TempDir tmp;
    const fs::path root = test::copy_history("03_gen2_failed", tmp.path()) / "A001";
    auto r = verify(root);
    EXPECT_FALSE(r.summary.success);
    // The chain is intact here: it vouches for the manifests, and the altered clip shows only when
    // the media is hashed.
    EXPECT_EQ(r.summary.chain_valid, 2u);
    EXPECT_EQ(r.summary.chain_invalid, 0u);
    EXPECT_EQ(r.summary.total_files, 4u);
    EXPECT_EQ(r.summary.passed, 3u);
    EXPECT_EQ(r.summary.failed, 1u);
    ASSERT_EQ(r.issues.size(), 1u);
    const MhlVerifyIssue& i = r.issues[0];
    EXPECT_EQ(i.kind, IssueKind::HashMismatch);
    EXPECT_EQ(i.message, "Hash mismatch for CLIPS/A001C001.MOV");
    EXPECT_EQ(i.rel_path, "CLIPS/A001C001.MOV");
    EXPECT_EQ(i.generation, 2u);
    EXPECT_EQ(i.algorithm, HashFormat::XXH64);
    // The generation recorded "failed": the reference is the original digest.
    EXPECT_EQ(i.expected, "0ea03b369a463d9d");
    EXPECT_EQ(i.actual, "cc3b999c694275ce");
    // The issue names the newest manifest that lists the clip, here generation 2, although the
    // digest expected is the original one.
    EXPECT_EQ(i.manifest_path, (root / "ascmhl" / "0002_A001_2026-12-15_064711Z.mhl").string());

    // Every generation on its own: generation 1 fails the file as well.
    MhlVerifyOptions all;
    all.verify_all_generations = true;
    auto each = verify(root, all);
    // One altered clip, counted once for each of the two generations that list it.
    EXPECT_EQ(each.summary.failed, 2u);

    // The lone manifest has no reference for a digest recorded as failed.
    auto lone = verify(root / "ascmhl" / "0002_A001_2026-12-15_064711Z.mhl");
    EXPECT_FALSE(lone.summary.success);
    // With nothing to compare against, the file counts as an error and not as a failed comparison.
    EXPECT_EQ(lone.summary.errors, 1u);
    ASSERT_EQ(kinds(lone), std::vector<IssueKind>{IssueKind::ReadError});
    // Generation numbers come from the chain, so an issue of a lone manifest has none, even when
    // its file name starts with 0002.
    EXPECT_EQ(lone.issues[0].generation, std::nullopt);
}

// A file added after sealing fails the folder as the standard tool fails
// it; a ".DS_Store" beside it does not, its default ignore patterns cover it.
TEST(MhlVerifier, FailsTheUnlistedFileOfHistory05) {
    TempDir tmp;
    const fs::path root = test::copy_history("05_unlisted_file", tmp.path()) / "A001";
    // Makes sure the ignored file is really there; otherwise the single issue expected below would
    // say nothing about the ignore patterns.
    ASSERT_TRUE(fs::exists(root / ".DS_Store"));
    auto r = verify(root);
    EXPECT_FALSE(r.summary.success);
    EXPECT_EQ(r.summary.chain_invalid, 0u);
    // Unlisted files stay out of the totals: both listed files pass, and the folder still fails
    // through not_in_history.
    EXPECT_EQ(r.summary.total_files, 2u);
    EXPECT_EQ(r.summary.passed, 2u);
    EXPECT_EQ(r.summary.not_in_history, 1u);
    ASSERT_EQ(kinds(r), std::vector<IssueKind>{IssueKind::NotInHistory});
    const MhlVerifyIssue& i = r.issues[0];
    EXPECT_EQ(i.message, "File not in the history: CLIPS/A001C003.MOV");
    EXPECT_EQ(i.rel_path, "CLIPS/A001C003.MOV");
    // No generation and no manifest speaks of this file, so both fields stay empty.
    EXPECT_EQ(i.generation, std::nullopt);
    EXPECT_EQ(i.manifest_path, std::nullopt);
    const json::OJson j = r.to_json();
    EXPECT_EQ(j["summary"]["notInHistory"], 1);
    EXPECT_EQ(j["issues"][0]["kind"], "notInHistory");

    // Only the chain checked: nothing is looked for.
    MhlVerifyOptions chain_only;
    chain_only.chain_only = true;
    EXPECT_TRUE(verify(root, chain_only).summary.success);
    // A lone manifest speaks for its own files only.
    EXPECT_TRUE(verify(root / "ascmhl" / "0001_A001_2026-12-16_082656Z.mhl").summary.success);

    // Only the late clip is removed. The ".DS_Store" stays, so the pass below also shows that it
    // is ignored.
    fs::remove(root / "CLIPS" / "A001C003.MOV");
    auto clean = verify(root);
    EXPECT_TRUE(clean.summary.success) << clean.to_json().dump(2);
    EXPECT_TRUE(clean.issues.empty());
}

// ---------------------------------------------------------------- Korvel's own histories

class KorvelHistory : public ::testing::Test {
protected:
    // Two clips sealed, a third added and sealed as a second generation.
    void SetUp() override {
        root_ = tmp_ / "A001";
        write_file(root_ / "CLIPS" / "A001C001.MOV", "abcd\n");
        // A name with non-ASCII letters, a space, an ampersand and angle brackets has to survive
        // being escaped into the manifest and read back, or the file would not be found on disk.
        write_file(root_ / "CLIPS" / "名前 & <sp>.txt", "x");
        seal({"CLIPS/A001C001.MOV", "CLIPS/名前 & <sp>.txt"});
        write_file(root_ / "CLIPS" / "A001C002.MOV", "def\n");
        // The second generation lists only the new clip. The newest listing of the first two files
        // therefore stays in generation 1, and a plain verification has to use both generations.
        seal({"CLIPS/A001C002.MOV"});
    }

    // Loads the history from disk, hashes the given files in three formats and writes them as the
    // next generation. It returns void because the ASSERT macros need that; a failure leaves only
    // this function, but googletest does not run the test body after a fatal failure in SetUp.
    void seal(const std::vector<std::string>& paths) {
        auto h = load_or_create_history(root_);
        ASSERT_TRUE(h);
        FileHashMap hashes;
        for (const auto& p : paths) {
            auto r = hash_engine::hash_file_sync(root_ / p,
                                                 {{HashAlgorithm::XXH64, HashAlgorithm::MD5, HashAlgorithm::SHA256}});
            ASSERT_TRUE(r);
            // The key is the path relative to root_ with forward slashes, the form in which the
            // reports name the file again.
            hashes[p] = *r;
        }
        auto m = create_generation(*h, MhlConfig::defaults(), MhlProcessType::Transfer, hashes, {});
        ASSERT_TRUE(m) << m.error().top_message();
        // Must come after create_generation, which adds the new entry to h's chain; copied
        // earlier, chain_ would lack the generation just written.
        chain_ = h->chain;
    }

    // The index counts from zero, so manifest(0) is generation 1. It must be below the number of
    // sealed generations.
    fs::path manifest(std::size_t i) const { return root_ / "ascmhl" / chain_[i].path; }

    TempDir tmp_;
    fs::path root_;
    // The chain as it stood after the last seal. Tests edit the files on disk but not this copy,
    // so it still holds the original hashes and file names to compare with.
    std::vector<MhlChainEntry> chain_;
};

TEST_F(KorvelHistory, ASecondGenerationAfterANewFileVerifies) {
    auto r = verify(root_);
    EXPECT_TRUE(r.summary.success) << r.to_json().dump(2);
    EXPECT_EQ(r.summary.chain_entries, 2u);
    EXPECT_EQ(r.summary.chain_valid, 2u);
    // Each file against the newest generation that lists it.
    EXPECT_EQ(r.summary.total_files, 3u);
    EXPECT_EQ(r.summary.passed, 3u);
    EXPECT_EQ(r.summary.verified_generations, (std::vector<std::uint32_t>{1, 2}));

    MhlVerifyOptions only1;
    // The clip added in generation 2 is not checked now, nor is it reported as unlisted: another
    // generation of the history lists it.
    only1.generation = 1;
    auto r1 = verify(root_, only1);
    EXPECT_TRUE(r1.summary.success);
    EXPECT_EQ(r1.summary.total_files, 2u);
    EXPECT_EQ(r1.summary.verified_generations, std::vector<std::uint32_t>{1});

    MhlVerifyOptions chain_only;
    chain_only.chain_only = true;
    auto rc = verify(root_, chain_only);
    EXPECT_TRUE(rc.summary.success);
    EXPECT_EQ(rc.summary.total_files, 0u);
    // With chain_only set no file is hashed, so no generation counts as verified and success rests
    // on the chain alone.
    EXPECT_TRUE(rc.summary.verified_generations.empty());
}

TEST_F(KorvelHistory, FilesAddedAfterSealingAreNotInTheHistory) {
    // What the history's ignore patterns and the standard's defaults cover,
    // and what lies in the history folder, is no file of the media.
    write_file(root_ / ".DS_Store", "x");
    write_file(root_ / "CLIPS" / "Thumbs.db", "x");
    write_file(root_ / "CLIPS" / "A001C009.MOV.tmp", "x");
    write_file(root_ / "CLIPS" / "._A001C001.MOV", "x");
    write_file(root_ / "ascmhl" / "notes.txt", "x");
    // Only files are reported as unlisted; a folder with nothing in it is not.
    fs::create_directories(root_ / "EMPTY");
    EXPECT_TRUE(verify(root_).summary.success);

    // A folder holding a history of its own is judged by that history: its
    // sealed files are listed there, a file added below it is reported
    // under its place below the outer root.
    const fs::path inner = root_ / "DAY2" / "B001";
    write_file(inner / "B001C001.MOV", "inner\n");
    {
        // This history is sealed on its own and nothing in the outer one refers to it, so the
        // verifier has to find it by searching the folders below the root.
        auto h = load_or_create_history(inner);
        ASSERT_TRUE(h);
        FileHashMap hashes{
            {"B001C001.MOV", *hash_engine::hash_file_sync(inner / "B001C001.MOV", {{HashAlgorithm::XXH64}})}};
        ASSERT_TRUE(create_generation(*h, MhlConfig::defaults(), MhlProcessType::Transfer, hashes, {}));
    }
    // The tree still verifies at this point, so the issues found further down come from the three
    // files added next.
    EXPECT_TRUE(verify(root_).summary.success) << verify(root_).to_json().dump(2);

    write_file(root_ / "CLIPS" / "A001C003.MOV", "late\n");
    write_file(root_ / "NEW" / "deep" / "notes.txt", "x");
    write_file(inner / "B001C002.MOV", "late\n");
    auto r = verify(root_);
    EXPECT_FALSE(r.summary.success);
    // The listed files are all intact; the run fails only for the files outside the totals.
    EXPECT_EQ(r.summary.passed, r.summary.total_files);
    EXPECT_EQ(r.summary.not_in_history, 3u);
    std::vector<std::string> reported;
    for (const auto& i : r.issues) {
        EXPECT_EQ(i.kind, IssueKind::NotInHistory);
        reported.push_back(*i.rel_path);
    }
    // A directory listing has no fixed order, so the paths are sorted before they are compared.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported,
              (std::vector<std::string>{"CLIPS/A001C003.MOV", "DAY2/B001/B001C002.MOV", "NEW/deep/notes.txt"}));

    // Asked for one generation, the files no generation lists still count.
    MhlVerifyOptions only1;
    only1.generation = 1;
    EXPECT_EQ(verify(root_, only1).summary.not_in_history, 3u);

    // A history whose manifest cannot be read does not tell what it lists:
    // nothing is reported as unlisted, the chain issue fails the folder.
    fs::remove(manifest(0));
    auto lost = verify(root_);
    EXPECT_FALSE(lost.summary.success);
    EXPECT_GE(lost.summary.chain_invalid, 1u);
    // This clip is still on disk and was reported by the earlier runs, so its absence here comes
    // from the lost manifest.
    for (const auto& i : lost.issues) EXPECT_NE(i.rel_path, std::optional<std::string>("CLIPS/A001C003.MOV"));
}

TEST_F(KorvelHistory, AChangedByteIsAHashMismatchInEveryFormat) {
    // The new content is as long as the old, so a comparison of sizes would miss it and only the
    // digests can tell.
    write_file(root_ / "CLIPS" / "A001C001.MOV", "abce\n");
    auto r = verify(root_);
    EXPECT_FALSE(r.summary.success);
    EXPECT_EQ(r.summary.failed, 1u);
    EXPECT_EQ(r.summary.passed, 2u);
    // One changed file gives one issue per recorded format, three here, but adds just one to the
    // failed count.
    ASSERT_EQ(kinds(r), std::vector<IssueKind>(3, IssueKind::HashMismatch));
    // The order of the issues is part of the check: MD5 comes before XXH64 although seal asks for
    // XXH64 first.
    std::vector<HashFormat> formats;
    for (const auto& i : r.issues) {
        EXPECT_EQ(i.rel_path, "CLIPS/A001C001.MOV");
        EXPECT_EQ(i.generation, 1u);
        EXPECT_NE(i.expected, i.actual);
        formats.push_back(*i.algorithm);
    }
    // SHA-256 is read back from the entry's metadata and checked too.
    EXPECT_EQ(formats, (std::vector<HashFormat>{HashFormat::MD5, HashFormat::XXH64, HashFormat::SHA256}));
}

TEST_F(KorvelHistory, ADeletedFileIsMissing) {
    fs::remove(root_ / "CLIPS" / "名前 & <sp>.txt");
    auto r = verify(root_);
    EXPECT_FALSE(r.summary.success);
    EXPECT_EQ(r.summary.missing, 1u);
    ASSERT_EQ(kinds(r), std::vector<IssueKind>{IssueKind::Missing});
    // The message carries the real file name, not the escaped form it has in the XML.
    EXPECT_EQ(r.issues[0].message, "File not found: CLIPS/名前 & <sp>.txt");
    // Generation 1 is the one that lists this file, so its manifest is named and not the newest of
    // the history.
    EXPECT_EQ(r.issues[0].manifest_path, manifest(0).string());
}

TEST_F(KorvelHistory, AnEditedManifestIsAChainMismatch) {
    std::string xml = read_file(manifest(0));
    const auto at = xml.find("<hostname>");
    ASSERT_NE(at, std::string::npos);
    // The tag "<hostname>" is 10 characters long, so the x lands at the start of the host name.
    // The XML stays well-formed and no listed digest changes; only the manifest's own hash does.
    xml.insert(at + 10, "x");
    write_file(manifest(0), xml);
    auto r = verify(root_);
    EXPECT_FALSE(r.summary.success);
    EXPECT_EQ(r.summary.chain_invalid, 1u);
    // A chain mismatch does not stop the media check: the edited manifest is still read and its
    // two files pass, as does the one of generation 2.
    EXPECT_EQ(r.summary.passed, 3u);
    ASSERT_EQ(kinds(r), std::vector<IssueKind>{IssueKind::ChainMismatch});
    const auto& i = r.issues[0];
    EXPECT_EQ(i.message, "Generation 0001 manifest hash does not match chain reference");
    EXPECT_EQ(i.generation, 1u);
    EXPECT_EQ(i.algorithm, HashFormat::C4);
    EXPECT_EQ(i.expected, chain_[0].hash);
    // The hash is taken over the edited text as it now lies on disk, while the expected value is
    // the one recorded at sealing.
    EXPECT_EQ(i.actual, c4_id(xml));
    EXPECT_FALSE(r.chain_results[0].valid);
    EXPECT_TRUE(r.chain_results[1].valid);
}

TEST_F(KorvelHistory, AnEditedChainIsAChainMismatch) {
    const fs::path chain = root_ / "ascmhl" / "ascmhl_chain.xml";
    std::string xml = read_file(chain);
    const auto at = xml.find(chain_[1].hash);
    ASSERT_NE(at, std::string::npos);
    // Picks a character that is sure to differ: a z becomes y, anything else becomes z. Offset 10
    // lies behind the "c4" every C4 ID starts with, and both letters belong to its alphabet, so
    // the value keeps its form and is merely wrong.
    xml[at + 10] = xml[at + 10] == 'z' ? 'y' : 'z';
    write_file(chain, xml);
    auto r = verify(root_);
    EXPECT_FALSE(r.summary.success);
    ASSERT_EQ(kinds(r), std::vector<IssueKind>{IssueKind::ChainMismatch});
    EXPECT_EQ(r.issues[0].generation, 2u);
    // Here the chain is wrong and the manifest is untouched, so the actual hash is the one the
    // chain held before the edit.
    EXPECT_EQ(r.issues[0].actual, chain_[1].hash);
}

TEST_F(KorvelHistory, ADeletedManifest) {
    fs::remove(manifest(1));
    // The lost generation is its chain issue; what the other generation
    // lists is still checked.
    auto lost = verify(root_);
    EXPECT_FALSE(lost.summary.success);
    ASSERT_EQ(kinds(lost), std::vector<IssueKind>{IssueKind::ChainError});
    EXPECT_EQ(lost.issues[0].message, "Failed to read manifest: " + manifest(1).string());
    // The two files of generation 1. The third clip was listed only in the deleted manifest and is
    // not counted as passed.
    EXPECT_EQ(lost.summary.passed, 2u);
    EXPECT_EQ(lost.summary.verified_generations, std::vector<std::uint32_t>{1});
    MhlVerifyOptions chain_only;
    chain_only.chain_only = true;
    auto r = verify(root_, chain_only);
    EXPECT_FALSE(r.summary.success);
    ASSERT_EQ(kinds(r), std::vector<IssueKind>{IssueKind::ChainError});
    EXPECT_EQ(r.issues[0].message, "Failed to read manifest: " + manifest(1).string());
    // Nothing could be read, so there is no hash to show; the chain result carries the same text
    // as the issue in its error field.
    EXPECT_EQ(r.chain_results[1].actual_hash, std::nullopt);
    EXPECT_EQ(r.chain_results[1].error, r.issues[0].message);
}

TEST_F(KorvelHistory, AnOlderSha256ChainLineIsCheckedAsSha256) {
    // The form older Korvel versions wrote: upper-case hex matches, a wrong
    // digest is a mismatch named SHA256.
    std::string good = sha256_hex(read_file(manifest(0)));
    // std::toupper is only defined for values an unsigned char can hold, hence the parameter type
    // of the lambda.
    std::transform(good.begin(), good.end(), good.begin(), [](unsigned char c) { return std::toupper(c); });
    // Entry 1 carries the right digest in upper case, entry 2 sixty-four zeros: a well-formed
    // SHA-256 value that does not match. One valid entry and one mismatch must result.
    std::vector<MhlChainEntry> legacy = {{chain_[0].path, good, 1, HashFormat::SHA256},
                                         {chain_[1].path, std::string(64, '0'), 2, HashFormat::SHA256}};
    // Replaces the chain that seal wrote; the manifests themselves stay as they are.
    ASSERT_TRUE(xml_writer::write_chain_file(root_ / "ascmhl" / "ascmhl_chain.xml", legacy));
    auto r = verify(root_);
    EXPECT_EQ(r.summary.chain_valid, 1u);
    ASSERT_EQ(kinds(r), std::vector<IssueKind>{IssueKind::ChainMismatch});
    EXPECT_EQ(r.issues[0].algorithm, HashFormat::SHA256);
    EXPECT_EQ(r.issues[0].actual, sha256_hex(read_file(manifest(1))));
}

// ---------------------------------------------------------------- hand-made manifests

std::string manifest_with(const std::string& hashes) {
    // The hash elements go in as raw XML, so a caller has to escape special characters in paths
    // itself.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
  <creatorinfo><creationdate>2025-01-01T00:00:00+00:00</creationdate><hostname>h</hostname><tool>t</tool></creatorinfo>
  <processinfo><process>in-place</process></processinfo>
  <hashes>)" +
           hashes + "</hashes></hashlist>";
}

TEST(MhlVerifier, ListedPathsAndDigests) {
    TempDir tmp;
    write_file(tmp / "clips" / "A001.mov", "abcd\n");
    // No chain file is written, since a manifest named directly needs none. The listed paths start
    // from the folder above ascmhl. The second entry is refused for its ".." although it would
    // lead back to the clip and its digest is right; in the fourth a "." inside the path is
    // dropped and the file is found.
    write_file(
        tmp / "ascmhl" / "x.mhl",
        manifest_with(
            "<hash><path>/etc/passwd</path><xxh64>00</xxh64></hash>"
            "<hash><path>clips/../clips/A001.mov</path><xxh64>0ea03b369a463d9d</xxh64></hash>"
            "<hash><path>./.</path><xxh64>00</xxh64></hash>"
            "<hash><path>clips/./A001.mov</path><xxh64>0EA03B369A463D9D</xxh64></hash>"
            "<hash><path>clips/A001.mov</path><sha512>ff</sha512></hash>"
            "<hash><path>clips/A001.mov</path><xxh64>1111111111111111</xxh64>"
            "<md5>00000000000000000000000000000000</md5></hash>"
            "<hash><path>clips/A001.mov</path><sha1>3330b4373640f9e4604991e73c7e86bfd8da2dc3</sha1>"
            "<c4>c43LpzjA4DGCZ4Y3HbXsL7TLfaCY7wTCC27X7KAirGFcKTg7f4B8aKx7qiLitCaf9wgpLJL6QQjfdKH4dMrk2z5SRG</c4></hash>"
            "<hash><path>clips</path><xxh64>00</xxh64></hash>"));
    auto r = verify(tmp / "ascmhl" / "x.mhl");
    EXPECT_EQ(r.summary.total_files, 8u);
    EXPECT_EQ(r.summary.passed, 2u);  // upper-case hex; SHA-1 and C4
    EXPECT_EQ(r.summary.failed, 1u);  // XXH64 and MD5 both wrong: counted once
    EXPECT_EQ(r.summary.errors, 5u);  // three unsafe paths, nothing checkable, a folder
    // Each entry ends in exactly one of these counts: 2 + 1 + 0 + 5 = 8.
    EXPECT_EQ(r.summary.passed + r.summary.failed + r.summary.missing + r.summary.errors, r.summary.total_files);
    // Seven messages for eight entries: two entries pass, five give one issue each, and the one
    // with both XXH64 and MD5 wrong gives two. They come in the order of the manifest.
    std::vector<std::string> messages;
    for (const auto& i : r.issues) messages.push_back(i.message);
    EXPECT_EQ(messages[0], "Manifest path must be relative: /etc/passwd");
    EXPECT_EQ(messages[1], "Manifest path escapes media root: clips/../clips/A001.mov");
    EXPECT_EQ(messages[2], "Manifest path is empty");
    EXPECT_TRUE(messages[3].starts_with("No digest to check clips/A001.mov against: ")) << messages[3];
    EXPECT_EQ(messages[4], "Hash mismatch for clips/A001.mov");
    EXPECT_EQ(messages[5], "Hash mismatch for clips/A001.mov");
    EXPECT_TRUE(messages[6].starts_with("Could not read clips: ")) << messages[6];
    EXPECT_EQ(kinds(r), (std::vector<IssueKind>{IssueKind::UnsafePath, IssueKind::UnsafePath, IssueKind::UnsafePath,
                                                IssueKind::ReadError, IssueKind::HashMismatch, IssueKind::HashMismatch,
                                                IssueKind::ReadError}));

    // Counting only: nothing is opened.
    MhlVerifyOptions chain_only;
    chain_only.chain_only = true;
    auto counted = verify(tmp / "ascmhl" / "x.mhl", chain_only);
    EXPECT_EQ(counted.summary.total_files, 8u);
    EXPECT_EQ(counted.summary.passed, 0u);
    // Even the refused paths are only counted here, so they do not make the run fail.
    EXPECT_TRUE(counted.summary.success);
}

TEST(MhlVerifier, ErrorsThatEndTheRun) {
    // The folder is built up step by step, each step removing the reason for the error before it,
    // so these checks cannot be reordered.
    TempDir tmp;
    EXPECT_EQ(verify_error(tmp / "nothing"), "Path does not exist: " + (tmp / "nothing").string());
    write_file(tmp / "file.txt", "x");
    EXPECT_EQ(verify_error(tmp / "file.txt"),
              "Path must be a directory containing ascmhl/ or a .mhl file: " + (tmp / "file.txt").string());
    // A leading dot starts a hidden name, not an extension, so a file called just ".mhl" does not
    // count as a manifest.
    write_file(tmp / ".mhl", "x");
    EXPECT_TRUE(verify_error(tmp / ".mhl").starts_with("Path must be a directory"));
    // The stray ".mhl" file in this folder does not stand in for a history.
    EXPECT_EQ(verify_error(tmp.path()), "No ascmhl/ directory found in: " + tmp.path().string());
    fs::create_directories(tmp / "ascmhl");
    EXPECT_EQ(verify_error(tmp.path()), "No ascmhl_chain.xml found in: " + (tmp / "ascmhl").string());
    write_file(tmp / "ascmhl" / "ascmhl_chain.xml", "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\"/>");
    // A chain without entries leaves something to report: its issue.
    const auto empty_chain = verify(tmp.path());
    EXPECT_FALSE(empty_chain.summary.success);
    ASSERT_EQ(kinds(empty_chain), std::vector<IssueKind>{IssueKind::ChainError});
    EXPECT_EQ(empty_chain.issues[0].message, "Chain file is empty: " + (tmp / "ascmhl" / "ascmhl_chain.xml").string());
    // The closing path tag was never opened, so this chain cannot be parsed. Unlike the empty
    // chain, that ends the run with an error.
    write_file(tmp / "ascmhl" / "ascmhl_chain.xml", "<ascmhldirectory><hashlist></path></ascmhldirectory>");
    EXPECT_TRUE(verify_error(tmp.path()).starts_with("Error parsing chain XML at position "));

    auto h = load_or_create_history(tmp / "R");
    ASSERT_TRUE(h);
    // A generation without any files is allowed; it is the empty manifest copied below.
    ASSERT_TRUE(create_generation(*h, MhlConfig::defaults(), MhlProcessType::InPlace, {}, {}));
    MhlVerifyOptions o;
    // Only generation 1 exists. Asking for a missing generation is an error even when all
    // generations are requested as well.
    o.generation = 7;
    o.verify_all_generations = true;
    EXPECT_EQ(verify_error(tmp / "R", o), "Generation 7 not found in MHL chain");
    // An upper-case extension is a manifest too; an empty one verifies.
    fs::copy_file(h->history_dir() / h->chain[0].path, tmp / "COPY.MHL");
    auto r = verify(tmp / "COPY.MHL");
    EXPECT_TRUE(r.summary.success);
    EXPECT_EQ(r.summary.total_files, 0u);
}

TEST(MhlVerifier, OptionsAndReportJson) {
    // The unknown key x is ignored, and the option left out keeps its default of false.
    auto obj = MhlVerifyOptions::from_json(json::Json::parse(R"({"chainOnly":true,"generation":3,"x":1})"));
    ASSERT_TRUE(obj);
    EXPECT_TRUE(obj->chain_only);
    EXPECT_FALSE(obj->verify_all_generations);
    EXPECT_EQ(obj->generation, 3u);
    // The array form gives the options by position: chain only, all generations, generation. A
    // null as the last one means no generation was chosen.
    auto arr = MhlVerifyOptions::from_json(json::Json::parse("[false, true, null]"));
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->verify_all_generations);
    EXPECT_EQ(arr->generation, std::nullopt);
    EXPECT_TRUE(MhlVerifyOptions::from_json(json::Json::parse("{}")));
    // Wrong types, a negative number, a fraction, 4294967296 as one more than 32 unsigned bits can
    // hold, and an array with four elements for three fields are all refused.
    for (const char* bad : {R"({"chainOnly":null})", R"({"generation":-1})", R"({"generation":1.5})",
                            R"({"generation":4294967296})", "[true,true,1,2]", "\"x\"", "3"})
        EXPECT_FALSE(MhlVerifyOptions::from_json(json::Json::parse(bad))) << bad;
    auto not_struct = MhlVerifyOptions::from_json(json::Json::parse("3"));
    EXPECT_NE(not_struct.error().top_message().find("struct MhlVerifyOptions"), std::string::npos);
    auto too_long = MhlVerifyOptions::from_json(json::Json::parse("[true,true,1,2]"));
    EXPECT_TRUE(too_long.error().top_message().ends_with("fewer elements in array"));

    // Initialised by position, so this and the expected JSON both depend on the order of the
    // fields in the struct.
    MhlVerifyIssue i{IssueKind::Missing, "File not found: a", std::nullopt, "a", "m.mhl",
                     std::nullopt,       std::nullopt,        std::nullopt};
    // Comparing the dumped text also fixes the order of the keys, and shows that empty fields are
    // written as null and not left out.
    EXPECT_EQ(i.to_json().dump(),
              R"({"kind":"missing","message":"File not found: a","generation":null,)"
              R"("relPath":"a","manifestPath":"m.mhl","algorithm":null,"expected":null,"actual":null})");
    MhlVerifyReport report;
    // A summary starts with success false and all counts at zero.
    report.summary = MhlVerifySummary::start("/media/A001", "directory", false);
    const std::string j = report.to_json().dump();
    EXPECT_TRUE(j.starts_with(
        R"({"summary":{"path":"/media/A001","mode":"directory","success":false,"chainOnly":false,)"
        R"("chainEntries":0,"chainValid":0,"chainInvalid":0,"totalFiles":0,"passed":0,"failed":0,)"
        R"("missing":0,"errors":0,"notInHistory":0,"verifiedGenerations":[],"durationSecs":0.0},"chainResults":[],)"
        R"("issues":[]})"))
        << j;
}

}  // namespace
}  // namespace korvel::mhl::verifier
