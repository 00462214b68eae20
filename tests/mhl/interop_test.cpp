// Histories judged the way other ASC MHL tools judge them: the standard
// tool's own histories, Korvel's histories and Korvel generations written
// over the standard tool's, each with the verdict and issue kinds a reader
// following the standard gives, and every document still valid against the
// schemas.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/ignore.hpp"
#include "hash/hash_engine.hpp"
#include "mhl/history.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/reader.hpp"
#include "mhl/verifier.hpp"
#include "mhl/xml_writer.hpp"
#include "support/temp_dir.hpp"

namespace korvel::mhl {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using korvel::test::read_file;
using korvel::test::TempDir;
using korvel::test::write_file;
using verifier::IssueKind;
using verifier::MhlVerifyOptions;

std::string xxh64_of(const fs::path& file) {
    auto r = hash_engine::hash_file_sync(file, {{HashAlgorithm::XXH64}});
    EXPECT_TRUE(r) << file;
    return r ? r->front().hex_digest : "";
}

// Seals `paths` of `root` as an offload's seal step does: the files' XXH64
// and MD5 as they are now. Answers the paths recorded as changed.
std::vector<std::string> seal(const fs::path& root, const std::vector<std::string>& paths) {
    // Loaded from the drive on each call, so the seal follows whatever the case has written there
    // before.
    auto h = load_or_create_history(root);
    EXPECT_TRUE(h) << root;
    // The ASSERT macros need a void function, so a function with an answer has to leave by hand.
    if (!h) return {};
    FileHashMap hashes;
    for (const std::string& p : paths) {
        auto r = hash_engine::hash_file_sync(root / p, {{HashAlgorithm::XXH64, HashAlgorithm::MD5}});
        EXPECT_TRUE(r) << p;
        if (r) hashes[p] = *r;
    }
    std::vector<std::string> changed;
    // The manifest gets no sizes or times of the files, so the verdicts on these histories rest on
    // the digests.
    auto m = create_generation(*h, MhlConfig::defaults(), MhlProcessType::Transfer, hashes, {}, &changed);
    EXPECT_TRUE(m) << (m ? "" : m.error().top_message());
    return changed;
}

// A record with one XXH64 digest and an action the caller chooses, which nothing here compares
// with earlier generations. The size is a fixed 1: renamed_card records it for a file of 11 bytes,
// and that case is still expected to verify.
MhlHashEntry listed(std::string path, std::string xxh64, MhlHashAction action,
                    std::optional<std::string> previous = std::nullopt) {
    const TimePoint t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
    return MhlHashEntry{
        std::move(path), 1, t, {MhlFileHash{std::move(xxh64), t, action, HashFormat::XXH64}}, std::move(previous)};
}

// Appends a generation listing `entries` as given, through Korvel's writer
// (for what a transfer never writes itself: renames, other ignore lists).
void append_generation(const fs::path& root, std::vector<MhlHashEntry> entries,
                       std::vector<std::string> ignore = files::default_ignore_patterns()) {
    auto h = load_or_create_history(root);
    ASSERT_TRUE(h);
    MhlGeneration g;
    g.creator = MhlConfig::defaults().creator;
    g.creation_date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Goes on from the last chain line, as create_generation does; back() may not be called on an
    // empty chain.
    g.sequence_nr = h->chain.empty() ? 1 : h->chain.back().sequence_nr + 1;
    g.process_type = MhlProcessType::InPlace;
    g.ignore_patterns = std::move(ignore);
    g.hash_entries = std::move(entries);
    // The sequence number keeps names apart within one second.
    const std::string name = MhlHistory::generation_filename(h->name, g.sequence_nr, g.creation_date);
    // Rendered in memory first, so the bytes that go to the drive and the bytes hashed for the
    // chain are the same.
    auto bytes = xml_writer::generate_manifest_xml(g);
    ASSERT_TRUE(bytes) << bytes.error().top_message();
    // The root may not exist yet, as in PreviousPathIsWrittenAndReadBack.
    fs::create_directories(h->history_dir());
    write_file(h->history_dir() / name, *bytes);
    h->chain.push_back(MhlChainEntry{name, c4_id(*bytes), g.sequence_nr, HashFormat::C4});
    ASSERT_TRUE(xml_writer::write_chain_file(h->chain_path(), h->chain));
}

// index counts chain lines from 0, so generation 2 of a new history is index 1. The answer is an
// empty path if there is no such line.
fs::path manifest_of(const fs::path& root, std::size_t index) {
    auto h = load_or_create_history(root);
    EXPECT_TRUE(h && index < h->chain.size());
    return h && index < h->chain.size() ? h->history_dir() / h->chain[index].path : fs::path();
}

// Every manifest and chain file below `tree` that the schemas reject.
std::vector<std::string> schema_rejects(const fs::path& tree) {
    std::vector<std::string> out;
    // Recursive, because a day folder holds the histories of its cards in subfolders.
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file()) continue;
        std::string problem;
        if (e.path().extension() == ".mhl") problem = test::schema_problems(e.path(), test::manifest_xsd());
        else if (e.path().filename() == CHAIN_FILE_NAME) problem = test::schema_problems(e.path(), test::chain_xsd());
        else continue;
        if (!problem.empty()) out.push_back(e.path().string() + ": " + problem);
    }
    return out;
}

// A small Korvel-sealed card: CLIPS/A.MOV and CLIPS/B.MOV in generation 1.
fs::path korvel_card(const fs::path& tmp) {
    const fs::path root = tmp / "K001";
    write_file(root / "CLIPS" / "A.MOV", "first take\n");
    write_file(root / "CLIPS" / "B.MOV", "second take\n");
    seal(root, {"CLIPS/A.MOV", "CLIPS/B.MOV"});
    return root;
}

// The day folder of the standard tool's nested history with a third card
// that was sealed after the day was.
fs::path day_with_later_card(const fs::path& tmp) {
    const fs::path day = test::copy_history("04_nested", tmp) / "DAY01";
    write_file(day / "C001" / "CLIPS" / "C001C001.MOV", "third card\n");
    // The card gets a history of its own and the day's manifests stay untouched, so the day has no
    // record of C001.
    seal(day / "C001", {"CLIPS/C001C001.MOV"});
    return day;
}

// The standard tool's two-generation history with one manifest deleted.
std::function<fs::path(const fs::path&)> two_generations_without(std::size_t index) {
    // The index is captured by value, since the returned function runs after this call has ended.
    return [index](const fs::path& t) {
        const fs::path root = test::copy_history("02_gen2_verified", t) / "A001";
        // The chain goes on naming the deleted manifest, and that is what the verifier must
        // notice.
        fs::remove(manifest_of(root, index));
        return root;
    };
}

// A Korvel card whose CLIPS/A.MOV a second generation records as renamed to
// CLIPS/A_renamed.MOV, with the digest the renamed file has then (given
// `new_content`, the file is also rewritten with it before).
std::function<fs::path(const fs::path&)> renamed_card(const char* new_content) {
    // Just the pointer is captured, so the text must outlive the case; the callers pass literals
    // or null.
    return [new_content](const fs::path& t) {
        const fs::path root = korvel_card(t);
        const fs::path renamed = root / "CLIPS" / "A_renamed.MOV";
        fs::rename(root / "CLIPS" / "A.MOV", renamed);
        if (new_content) write_file(renamed, new_content);
        // The digest is read after a possible rewrite, so the new record fits the file either way.
        // Only the original in generation 1 can show that the content changed.
        append_generation(root,
                          {listed("CLIPS/A_renamed.MOV", xxh64_of(renamed), MhlHashAction::Verified, "CLIPS/A.MOV")});
        return root;
    };
}

MhlVerifyOptions every_generation() {
    MhlVerifyOptions o;
    o.verify_all_generations = true;
    return o;
}

// kinds is compared as a whole list in the report's order, so a case names each issue it expects,
// repeats included.
struct Case {
    const char* what;
    std::function<fs::path(const fs::path& tmp)> make;  // answers the folder to verify
    bool success;
    std::vector<IssueKind> kinds;
    std::optional<std::string> first_rel_path = std::nullopt;  // of the first issue
    MhlVerifyOptions options = {};
    bool schema_valid = true;  // false: the case breaks a document on purpose
};

TEST(MhlInterop, VerdictsOnHistoriesOfBothWriters) {
    const Case cases[] = {
        // The standard tool's histories.
        {"one generation in six formats",
         [](const fs::path& t) {
             const fs::path root = test::copy_history("01_gen1_multiformat", t) / "A001";
             fs::create_directories(root / "EMPTYDIR");
             return root;
         },
         true,
         {}},
        {"two generations, all verified",
         [](const fs::path& t) { return test::copy_history("02_gen2_verified", t) / "A001"; },
         true,
         {}},
        {"a file its second generation recorded as failed",
         [](const fs::path& t) { return test::copy_history("03_gen2_failed", t) / "A001"; },
         false,
         {IssueKind::HashMismatch},
         "CLIPS/A001C001.MOV"},
        {"the failed file restored to its original content",
         [](const fs::path& t) {
             const fs::path root = test::copy_history("03_gen2_failed", t) / "A001";
             // Generation 2 recorded this clip as failed, but its content fits the original again.
             // The file as it is now decides, not the earlier verdict.
             write_file(root / "CLIPS" / "A001C001.MOV", "abcd\n");
             return root;
         },
         true,
         {}},
        {"a day history referencing two card histories",
         [](const fs::path& t) { return test::copy_history("04_nested", t) / "DAY01"; },
         true,
         {}},
        {"the older manifest lost", two_generations_without(0), false, {IssueKind::ChainError}},
        {"the newest manifest lost", two_generations_without(1), false, {IssueKind::ChainError}},
        {"a zero-byte chain file",
         [](const fs::path& t) {
             const fs::path root = test::copy_history("02_gen2_verified", t) / "A001";
             write_file(root / "ascmhl" / "ascmhl_chain.xml", "");
             return root;
         },
         false,
         {IssueKind::ChainError},
         std::nullopt,
         {},
         false},
        {"a card chain without entries below the day",
         [](const fs::path& t) {
             const fs::path day = test::copy_history("04_nested", t) / "DAY01";
             // Well-formed XML in the right namespace, but without entries. The damage sits in a
             // card's history, and verifying the day above it must still report it.
             write_file(day / "A001" / "ascmhl" / "ascmhl_chain.xml",
                        R"(<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0"></ascmhldirectory>)");
             return day;
         },
         false,
         {IssueKind::ChainError},
         std::nullopt,
         {},
         false},

        // Korvel's histories.
        {"a sealed file overwritten with new content",
         [](const fs::path& t) {
             const fs::path root = korvel_card(t);
             write_file(root / "CLIPS" / "A.MOV", "retake\n");
             // The seal already reports the change to its caller. It stores XXH64 and MD5, so the
             // one overwritten clip gives two mismatches in the report.
             EXPECT_EQ(seal(root, {"CLIPS/A.MOV"}), std::vector<std::string>{"CLIPS/A.MOV"});
             return root;
         },
         false,
         {IssueKind::HashMismatch, IssueKind::HashMismatch},
         "CLIPS/A.MOV"},
        {"an overwrite undone by writing the original back",
         [](const fs::path& t) {
             const fs::path root = korvel_card(t);
             write_file(root / "CLIPS" / "A.MOV", "retake\n");
             seal(root, {"CLIPS/A.MOV"});
             write_file(root / "CLIPS" / "A.MOV", "first take\n");
             // The third seal compares with generation 1, whatever generation 2 recorded, and so
             // finds nothing changed.
             EXPECT_TRUE(seal(root, {"CLIPS/A.MOV"}).empty());
             return root;
         },
         true,
         {}},
        {"a file renamed by a later generation", renamed_card(nullptr), true, {}},
        {"a renamed file, every generation on its own",
         renamed_card(nullptr),
         true,
         {},
         std::nullopt,
         every_generation()},
        {"a renamed file whose new record hides changed content",
         renamed_card("not the take\n"),
         false,
         {IssueKind::HashMismatch},
         "CLIPS/A_renamed.MOV"},
        {"a manifest that reads but does not parse",
         [](const fs::path& t) {
             const fs::path root = korvel_card(t);
             write_file(root / "CLIPS" / "C.MOV", "third take\n");
             // A second generation, so that the manifest damaged below is not the newest one and a
             // readable one follows it.
             seal(root, {"CLIPS/C.MOV"});
             auto h = load_or_create_history(root);
             const std::string garbage = "<hashlist><hashes>";
             write_file(h->history_dir() / h->chain[0].path, garbage);
             // The chain line is made to fit the garbage: the C4 ID matches, and only parsing can
             // bring the problem to light.
             h->chain[0].hash = c4_id(garbage);
             EXPECT_TRUE(xml_writer::write_chain_file(h->chain_path(), h->chain));
             return root;
         },
         false,
         {IssueKind::ChainError},
         std::nullopt,
         {},
         false},
        {"an empty folder named ascmhl below the root",
         [](const fs::path& t) {
             const fs::path root = korvel_card(t);
             // A folder of that name without a chain file is no history and must not count as a
             // broken one.
             fs::create_directories(root / "CLIPS" / "ascmhl");
             return root;
         },
         true,
         {}},

        // Korvel generations over the standard tool's histories.
        {"Korvel sealing the standard tool's failed file again",
         [](const fs::path& t) {
             const fs::path root = test::copy_history("03_gen2_failed", t) / "A001";
             // Only the first clip is reported. The other one matches what the standard tool
             // recorded, so that tool's digests serve as the reference for Korvel's seal.
             EXPECT_EQ(seal(root, {"CLIPS/A001C001.MOV", "CLIPS/A001C002.MOV"}),
                       std::vector<std::string>{"CLIPS/A001C001.MOV"});
             return root;
         },
         false,
         {IssueKind::HashMismatch},
         "CLIPS/A001C001.MOV"},
        {"a card sealed after its day folder", [](const fs::path& t) { return day_with_later_card(t); }, true, {}},
        {"a changed clip of a card sealed after its day folder",
         [](const fs::path& t) {
             const fs::path day = day_with_later_card(t);
             // Two mismatches again, for XXH64 and MD5. The expected path is relative to the day,
             // the folder being verified, although the record stands in the card's own manifest.
             write_file(day / "C001" / "CLIPS" / "C001C001.MOV", "third card, altered\n");
             return day;
         },
         false,
         {IssueKind::HashMismatch, IssueKind::HashMismatch},
         "C001/CLIPS/C001C001.MOV"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path root = c.make(tmp.path());
        auto report = verifier::verify_mhl_path(root, c.options);
        // A result means that there is a report; damage is told in its issues. Even the cases with
        // a broken chain must therefore pass this line.
        ASSERT_TRUE(report) << report.error().top_message();
        const verifier::MhlVerifySummary& s = report->summary;
        EXPECT_EQ(s.success, c.success) << report->to_json().dump(2);
        std::vector<IssueKind> kinds;
        for (const auto& i : report->issues) kinds.push_back(i.kind);
        EXPECT_EQ(kinds, c.kinds) << report->to_json().dump(2);
        if (c.first_rel_path && !report->issues.empty()) {
            EXPECT_EQ(report->issues[0].rel_path, c.first_rel_path);
        }
        // A counted file falls into exactly one of four results, and a chain entry into one of
        // two.
        EXPECT_EQ(s.passed + s.failed + s.missing + s.errors, s.total_files);
        EXPECT_EQ(s.chain_valid + s.chain_invalid, s.chain_entries);
        // Success over no files at all would prove nothing.
        if (c.success) {
            EXPECT_GT(s.passed, 0u);
        }
        if (c.schema_valid) {
            // Covers the entire temporary folder, so the histories of nested cards are judged as
            // well.
            EXPECT_EQ(schema_rejects(tmp.path()), std::vector<std::string>{});
        }
    }
}

TEST(MhlInterop, ReplacedFileIsJudgedAgainstItsFirstOriginal) {
    TempDir tmp;
    const fs::path root = korvel_card(tmp.path());
    // Taken before the overwrite, since the first content is gone afterwards.
    const std::string original = xxh64_of(root / "CLIPS" / "A.MOV");
    write_file(root / "CLIPS" / "A.MOV", "retake\n");
    seal(root, {"CLIPS/A.MOV"});

    // The new generation says "failed" for the replaced file, as other
    // tools write changed content.
    auto m = reader::parse_manifest_file(manifest_of(root, 1));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->files.size(), 1u);
    for (const auto& [format, digest] : m->files[0].digests) EXPECT_EQ(digest.action, MhlHashAction::Failed);

    // Every way of verifying it compares with the first original; a newer
    // record never passes it.
    MhlVerifyOptions newest;
    // Generation 2 holds the digests of the new content, so a check that trusted that record by
    // itself would let the retake pass.
    newest.generation = 2;
    for (const MhlVerifyOptions& o : {MhlVerifyOptions{}, newest, every_generation()}) {
        auto r = verifier::verify_mhl_path(root, o);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->summary.success);
        // MD5 is recorded as well and may be reported first, so the XXH64 issue is picked out
        // before the digests are compared.
        const auto it = std::find_if(r->issues.begin(), r->issues.end(),
                                     [](const auto& i) { return i.algorithm == HashFormat::XXH64; });
        ASSERT_NE(it, r->issues.end());
        EXPECT_EQ(it->expected, original);
        EXPECT_EQ(it->actual, xxh64_of(root / "CLIPS" / "A.MOV"));
    }
}

TEST(MhlInterop, GenerationsCarryTheIgnorePatternsOfTheNewestEarlierOne) {
    const auto patterns_of = [](const fs::path& manifest) {
        auto m = reader::parse_manifest_file(manifest);
        EXPECT_TRUE(m) << manifest;
        return m ? m->ignore_patterns : std::vector<std::string>{};
    };
    std::vector<std::string> defaults = files::default_ignore_patterns();

    // Over the standard tool's history: its list first, then Korvel's
    // patterns it lacks.
    TempDir tmp;
    const fs::path standard = test::copy_history("02_gen2_verified", tmp.path()) / "A001";
    seal(standard, {"CLIPS/A001C002.MOV"});
    // The comparison below includes the order. A default that the list already has is not added
    // again, so .DS_Store does not appear twice.
    std::vector<std::string> expected = {".DS_Store", "ascmhl", "ascmhl/"};
    for (const std::string& p : defaults)
        if (std::find(expected.begin(), expected.end(), p) == expected.end()) expected.push_back(p);
    // Index 2 is the generation just sealed, behind the two that came with the history.
    EXPECT_EQ(patterns_of(manifest_of(standard, 2)), expected);

    // A pattern another writer added is kept; one from a manifest changed
    // since it was chained is not taken up.
    const fs::path root = korvel_card(tmp.path());
    std::vector<std::string> with_proxies = defaults;
    // The extra pattern goes in front, so a merge that began with Korvel's own list would put it
    // elsewhere and be noticed.
    with_proxies.insert(with_proxies.begin(), "*.proxy.mov");
    append_generation(root, {}, with_proxies);
    seal(root, {"CLIPS/A.MOV"});
    EXPECT_EQ(patterns_of(manifest_of(root, 2)), with_proxies);

    append_generation(root, {}, {"*"});
    const fs::path tampered = manifest_of(root, 3);
    // The added newline leaves the patterns readable but changes the C4 ID. Taking this manifest
    // up would bring in its pattern *, which fits any name.
    write_file(tampered, read_file(tampered) + "\n");
    seal(root, {"CLIPS/B.MOV"});
    // The seal just made is index 4. The one before it, index 3, no longer matches the chain, so
    // the patterns come from index 2.
    EXPECT_EQ(patterns_of(manifest_of(root, 4)), with_proxies);
    for (std::size_t i : {0u, 1u, 2u, 4u})
        EXPECT_EQ(test::schema_problems(manifest_of(root, i), test::manifest_xsd()), "") << i;
    EXPECT_EQ(test::schema_problems(manifest_of(standard, 2), test::manifest_xsd()), "");
}

TEST(MhlInterop, PreviousPathIsWrittenAndReadBack) {
    TempDir tmp;
    // Neither file exists; the records are written down as given. The names hold &, < and >, so
    // they survive only if the writer escapes them and the reader turns them back.
    append_generation(tmp / "R",
                      {listed("new & <name>.mov", "0ea03b369a463d9d", MhlHashAction::Verified, "old & <name>.mov"),
                       listed("kept.mov", "7680e5f98f4a80fd", MhlHashAction::Original)});
    const fs::path manifest = manifest_of(tmp / "R", 0);
    // Looks at the raw bytes, because reading back alone would also succeed if writer and reader
    // shared the same mistake.
    EXPECT_NE(read_file(manifest).find("<previousPath>old &amp; &lt;name&gt;.mov</previousPath>"), std::string::npos);
    EXPECT_EQ(test::schema_problems(manifest, test::manifest_xsd()), "");
    auto m = reader::parse_manifest_file(manifest);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->files.size(), 2u);
    // This record stands first although kept.mov sorts before it: entries handed straight to the
    // writer keep their order, unlike those that go through create_generation.
    EXPECT_EQ(m->files[0].previous_path, "old & <name>.mov");
    EXPECT_EQ(m->files[1].previous_path, std::nullopt);
    EXPECT_TRUE(m->files[0].unknown_formats.empty());
}

}  // namespace
}  // namespace korvel::mhl
