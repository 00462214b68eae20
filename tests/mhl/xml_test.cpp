/*
 * Checks that manifests and chain files come out in one exact XML form, satisfy the schemas and
 * read back unchanged. Most writer tests start from one small sample generation, change a part of
 * it, and pass it to the writer as text, as a file or in pieces. The reader tests go the other
 * way: hand-written XML and files made by a standard tool are parsed, and the resulting entries
 * are compared field by field. The C4 tests stand under the chain tests, since a chain entry names
 * its manifest by the C4 ID of the manifest's bytes. Files are written to temporary folders, so
 * the tests share no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mhl/format.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/reader.hpp"
#include "mhl/xml_writer.hpp"
#include "support/temp_dir.hpp"

namespace korvel::mhl {
namespace {

using namespace std::chrono;
using korvel::test::TempDir;

// Adds a time of day to a calendar date on the system clock, which counts in UTC, so the expected
// texts do not depend on the machine's time zone. The last argument is in microseconds: 120000
// after 10:15:30 is written as 10:15:30.120.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The sample that most tests begin with, returned by value so that a change in one test cannot
// reach another. ExactForm spells out its XML in full, so a new value here must be entered there
// too.
MhlGeneration small_generation() {
    MhlGeneration g;
    g.creator.tool_name = "Korvel";
    g.creator.tool_version = "1.4.0-beta.11";
    g.creator.hostname = "stage-5";
    g.creation_date = at(2025, 3, 1, 10, 15, 30);
    g.process_type = MhlProcessType::Transfer;
    g.ignore_patterns = {".DS_Store", "ascmhl/"};
    MhlHashEntry e;
    e.path = "CLIPS/A001C001.MOV";
    e.size = 5;
    e.last_modified = at(2025, 3, 1, 9, 0, 0);
    // The hash date has a fraction and the other dates have none, so both written forms are
    // covered: "10:15:30.120+00:00" here, and "10:15:30+00:00" with no ".000" for the creation
    // date.
    const TimePoint hd = at(2025, 3, 1, 10, 15, 30, 120000);
    // SHA-256 stands first on purpose: the writer must move it behind XXH64, into the metadata.
    // Other tests rely on the positions, for instance on hashes[1] being the XXH64.
    e.hashes = {MhlFileHash{"0123456789abcdef0123456789abcdef01234567890abcdef0123456789abcd", hd,
                            MhlHashAction::Original, HashFormat::SHA256},
                MhlFileHash{"0ea03b369a463d9d", hd, MhlHashAction::Original, HashFormat::XXH64}};
    g.hash_entries.push_back(e);
    return g;
}

// Pins the output byte for byte, including the indentation, the order of attributes and the lack
// of a newline after the closing tag. SHA-256 is written under the program's own namespace,
// declared on the element itself, while XXH64 is a plain element of the hash.
TEST(ManifestXml, ExactForm) {
    const auto xml = xml_writer::generate_manifest_xml(small_generation());
    // Stops the test here on a failure, with the writer's reason, because the next line
    // dereferences the result.
    ASSERT_TRUE(xml) << xml.error().top_message();
    EXPECT_EQ(*xml,
              R"(<?xml version="1.0" encoding="UTF-8"?>
<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">
  <creatorinfo>
    <creationdate>2025-03-01T10:15:30+00:00</creationdate>
    <hostname>stage-5</hostname>
    <tool version="1.4.0-beta.11">Korvel</tool>
  </creatorinfo>
  <processinfo>
    <process>transfer</process>
    <ignore>
      <pattern>.DS_Store</pattern>
      <pattern>ascmhl/</pattern>
    </ignore>
  </processinfo>
  <hashes>
    <hash>
      <path size="5" lastmodificationdate="2025-03-01T09:00:00+00:00">CLIPS/A001C001.MOV</path>
      <xxh64 action="original" hashdate="2025-03-01T10:15:30.120+00:00">0ea03b369a463d9d</xxh64>
      <metadata>
        <korvel:sha256 xmlns:korvel="urn:korvel:mhl:metadata:v1" action="original" hashdate="2025-03-01T10:15:30.120+00:00">0123456789abcdef0123456789abcdef01234567890abcdef0123456789abcd</korvel:sha256>
      </metadata>
    </hash>
  </hashes>
</hashlist>)");
}

TEST(ManifestXml, WrittenManifestsValidateAgainstTheSchema) {
    TempDir dir;
    // A full one: every engine format in a shuffled order, authors, location,
    // comment, special characters in every text.
    MhlGeneration full = small_generation();
    // The two authors differ in their optional parts: the first has an e-mail address and a phone
    // number, the second has neither, so the schema check sees an author element in both shapes.
    full.creator.authors = {MhlAuthor{"Jane <DIT> & co", "jane@example.com", "+1 555", "DIT"},
                            MhlAuthor{"Loader", std::nullopt, std::nullopt, "2nd AC"}};
    full.creator.location = "Stage \"5\"";
    full.creator.comment = "day 1 & 'night'";
    const TimePoint hd = full.creation_date;
    full.hash_entries[0].hashes = {
        MhlFileHash{"5c6d5318a0809172", hd, MhlHashAction::Verified, HashFormat::XXH3},
        MhlFileHash{"f5ac8127b3b6b85cdc13f237c6005d80", hd, MhlHashAction::Verified, HashFormat::MD5},
        MhlFileHash{std::string(64, 'a'), hd, MhlHashAction::Verified, HashFormat::SHA256},
        MhlFileHash{"ad3e38cc4333ed1b742b20a1b224a05e", hd, MhlHashAction::Verified, HashFormat::XXH128},
        MhlFileHash{"0ea03b369a463d9d", hd, MhlHashAction::Failed, HashFormat::XXH64},
    };
    MhlHashEntry second;
    second.path = "名前 & <sp>.txt";
    second.hashes = {MhlFileHash{"5c80c09683041123", hd, MhlHashAction::Original, HashFormat::XXH64}};
    full.hash_entries.push_back(second);

    // An empty one: no files, no ignore list, host name present but empty.
    MhlGeneration empty = small_generation();
    empty.hash_entries.clear();
    empty.ignore_patterns.clear();
    empty.creator.hostname = "";
    // Host name absent: still written, the schema requires it.
    MhlGeneration no_host = small_generation();
    no_host.creator.hostname.reset();
    no_host.process_type = MhlProcessType::InPlace;

    // Numbers the files in the order of the list below: g1 is the full manifest, g2 the empty one,
    // g3 the one without a host name. The reads further down depend on that order.
    int n = 0;
    for (const MhlGeneration* g : {&full, &empty, &no_host}) {
        const auto path = dir / ("g" + std::to_string(++n) + ".mhl");
        ASSERT_TRUE(xml_writer::write_manifest(path, *g));
        // The helper returns the validator's complaints as text, so an empty string means the file
        // is valid, and a failure prints what was wrong.
        EXPECT_EQ(test::schema_problems(path, test::manifest_xsd()), "") << path;
    }

    const std::string full_xml = korvel::test::read_file(dir / "g1.mhl");
    // Standard formats in the schema's order, SHA-256 in the metadata.
    const auto p_md5 = full_xml.find("<md5"), p_xxh128 = full_xml.find("<xxh128"), p_xxh3 = full_xml.find("<xxh3 "),
               p_xxh64 = full_xml.find("<xxh64"), p_meta = full_xml.find("<metadata>");
    // find gives npos, the largest possible value, for something that is not there. A format
    // missing on the left of a comparison therefore fails it just as a wrong order would.
    EXPECT_LT(p_md5, p_xxh128);
    EXPECT_LT(p_xxh128, p_xxh3);
    EXPECT_LT(p_xxh3, p_xxh64);
    EXPECT_LT(p_xxh64, p_meta);
    EXPECT_NE(full_xml.find(
                  R"(<author email="jane@example.com" phone="+1 555" role="DIT">Jane &lt;DIT&gt; &amp; co</author>)"),
              std::string::npos);
    // creatorinfo in the schema's order: tool, author..., location, comment.
    EXPECT_LT(full_xml.find("<tool"), full_xml.find("<author"));
    EXPECT_LT(full_xml.find("<author"), full_xml.find("<location>"));
    EXPECT_LT(full_xml.find("<location>"), full_xml.find("<comment>"));
    // No root hashes: the standard's are over the whole folder tree.
    EXPECT_EQ(full_xml.find("roothash"), std::string::npos);

    const std::string empty_xml = korvel::test::read_file(dir / "g2.mhl");
    // An empty list leaves out its enclosing element as well, rather than writing an empty one.
    EXPECT_EQ(empty_xml.find("<hashes"), std::string::npos);
    EXPECT_EQ(empty_xml.find("<ignore"), std::string::npos);
    // An empty host name is written as an opening and a closing tag on a line of its own, not as a
    // self-closed element. The file without a host name must contain the same pair.
    EXPECT_NE(empty_xml.find("\n    <hostname></hostname>\n"), std::string::npos);
    EXPECT_NE(korvel::test::read_file(dir / "g3.mhl").find("<hostname></hostname>"), std::string::npos);
}

// Sends a generation through a file and back. The texts are chosen so that a missing or doubled
// escape, or trimmed white space, changes at least one of them.
TEST(ManifestXml, ReadBackEqualsWhatWasWritten) {
    MhlGeneration g = small_generation();
    // The author has no phone and no role. Since the creator is compared as a whole below, these
    // must come back absent, not as empty strings.
    g.creator.authors = {MhlAuthor{"A & B", "a@b.co", std::nullopt, std::nullopt}};
    g.creator.location = "Studio <3>";
    g.creator.comment = "it's \"fine\"";
    g.ignore_patterns = {"*.tmp", "<odd & pattern>"};
    // Each name guards a different trap. XML parsing turns a literal carriage return into a line
    // feed, so that one has to be written as a character reference. The name that already contains
    // "&amp;" must have its ampersand escaped again, or it would come back as a bare "&".
    const std::vector<std::string> names = {
        "名前 & <sp>.txt", "a&b<c>d\"e'f.mov",     " leading and trailing ", "two  blanks/and\ttab.mov",
        "line\nfeed.mov",  "carriage\rreturn.mov", "Ünïcödé/日本語/🎬.mov",   "&amp; literally.mov",
    };
    const TimePoint hd = g.creation_date;
    // The sample's own entry has to go, so that files[i] read back matches names[i].
    g.hash_entries.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        MhlHashEntry e;
        e.path = names[i];
        // The first file gets size 0, which must come back as a present zero and not as a missing
        // size.
        e.size = i * 1000;
        e.last_modified = hd;
        // Makes digests of the right length that differ per file: 14 zeros and two digits give 16
        // characters for XXH64, and 63 letters and one digit give 64 for SHA-256. An eleventh name
        // would make the SHA-256 text 65 characters long.
        e.hashes = {MhlFileHash{"00000000000000" + std::to_string(10 + i), hd, MhlHashAction::Original,
                                HashFormat::XXH64},
                    MhlFileHash{std::string(63, 'b') + std::to_string(i), hd, MhlHashAction::Verified,
                                HashFormat::SHA256}};
        g.hash_entries.push_back(e);
    }
    TempDir dir;
    const auto path = dir / "round.mhl";
    ASSERT_TRUE(xml_writer::write_manifest(path, g));
    EXPECT_EQ(test::schema_problems(path, test::manifest_xsd()), "");

    const auto m = reader::parse_manifest_file(path);
    ASSERT_TRUE(m) << m.error().top_message();
    EXPECT_EQ(m->creator, g.creator);
    // The reader hands the creation date and the process over as the manifest's text, so they are
    // compared with strings and not with the values in g.
    EXPECT_EQ(m->creation_date, "2025-03-01T10:15:30+00:00");
    EXPECT_EQ(m->process, "transfer");
    EXPECT_EQ(m->ignore_patterns, g.ignore_patterns);
    // The counts are asserted, not just expected, because the lines below index the list and look
    // digests up with at(), which throws for a missing format.
    ASSERT_EQ(m->files.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& f = m->files[i];
        EXPECT_EQ(f.path, names[i]);
        EXPECT_EQ(f.size, i * 1000);
        ASSERT_EQ(f.digests.size(), 2u) << names[i];
        EXPECT_EQ(f.digests.at(HashFormat::XXH64).value, g.hash_entries[i].hashes[0].value);
        EXPECT_EQ(f.digests.at(HashFormat::XXH64).action, MhlHashAction::Original);
        EXPECT_EQ(f.digests.at(HashFormat::SHA256).value, g.hash_entries[i].hashes[1].value);
        EXPECT_EQ(f.digests.at(HashFormat::SHA256).action, MhlHashAction::Verified);
    }
}

// The writer has to fail rather than drop or replace characters, since a changed path would no
// longer name the file.
TEST(ManifestXml, RefusesTextXmlCannotCarry) {
    // The second name is given its length, 5, because a string built from a literal alone would
    // end at the zero byte. The third is not valid UTF-8. The fourth is valid UTF-8 but encodes
    // U+FFFE, which XML 1.0 does not allow.
    for (const std::string& bad : {std::string("bell\x07.mov"), std::string("nul\0x", 5), std::string("bad\xff.mov"),
                                   std::string("nonchar\xEF\xBF\xBE.mov")}) {
        MhlGeneration g = small_generation();
        g.hash_entries[0].path = bad;
        EXPECT_FALSE(xml_writer::generate_manifest_xml(g)) << bad;
    }
    MhlGeneration g = small_generation();
    g.creator.authors = {MhlAuthor{"x", "not-an-address", std::nullopt, std::nullopt}};
    EXPECT_FALSE(xml_writer::generate_manifest_xml(g));
    // Starts afresh, so that the bad address above cannot be the cause of the next refusal.
    g = small_generation();
    g.hash_entries[0].hashes.push_back(g.hash_entries[0].hashes[1]);  // a second XXH64
    EXPECT_FALSE(xml_writer::generate_manifest_xml(g));
}

// Takes one pair of entries through the exact text, the schema and the reader. The C4 IDs are made
// from short words, as nothing here compares them with a manifest's contents.
TEST(ChainXml, ExactFormValidatesAndReadsBack) {
    const std::vector<MhlChainEntry> entries = {
        {"0001_A001_2025-03-01_101530Z.mhl", c4_id("one"), 1, HashFormat::C4},
        {"0002_A001_2025-03-02_101530Z.mhl", c4_id("two"), 2, HashFormat::C4},
    };
    const auto xml = xml_writer::generate_chain_xml(entries);
    ASSERT_TRUE(xml);
    EXPECT_EQ(*xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
              "  <hashlist sequencenr=\"1\">\n"
              "    <path>0001_A001_2025-03-01_101530Z.mhl</path>\n"
              "    <c4>" +
                  c4_id("one") +
                  "</c4>\n"
                  "  </hashlist>\n"
                  "  <hashlist sequencenr=\"2\">\n"
                  "    <path>0002_A001_2025-03-02_101530Z.mhl</path>\n"
                  "    <c4>" +
                  c4_id("two") +
                  "</c4>\n"
                  "  </hashlist>\n"
                  "</ascmhldirectory>");
    TempDir dir;
    const auto path = dir / "ascmhl_chain.xml";
    ASSERT_TRUE(xml_writer::write_chain_file(path, entries));
    EXPECT_EQ(test::schema_problems(path, test::chain_xsd()), "");
    const auto back = reader::parse_chain_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, entries);
}

TEST(ChainXml, ReaderRules) {
    // Wraps a body in the chain's root element. The root sets the default namespace, so unprefixed
    // elements in the body belong to it.
    const auto one = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">" + body +
               "</ascmhldirectory>";
    };
    // Sequence numbers.
    const std::pair<const char*, std::uint32_t> seqs[] = {
        {"7", 7},          {"+7", 7}, {"007", 7}, {"", 0}, {"-1", 0}, {" 7", 0}, {"7a", 0}, {"4294967295", 4294967295u},
        {"4294967296", 0},
    };
    // A number that cannot be read is no parse error: the entry is kept with sequence number 0. A
    // plus sign and leading zeros are accepted, while a leading blank, a trailing letter or a
    // minus sign is not. 4294967295 is the largest 32-bit value, and one more reads as 0.
    for (const auto& [text, want] : seqs) {
        const auto r = reader::parse_chain_xml(
            one(std::string("<hashlist sequencenr=\"") + text + "\"><path>p</path><c4>x</c4></hashlist>"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].sequence_nr, want) << text;
    }
    // The older SHA-256 form, the later digest element wins, prefixes, no
    // sequencenr at all.
    auto r = reader::parse_chain_xml(
        one("<hashlist sequencenr=\"1\"><path>a.mhl</path><sha256>ABCD</sha256></hashlist>"
            "<hashlist sequencenr=\"2\"><path>b.mhl</path><sha256>x</sha256><c4>c4y</c4></hashlist>"
            "<d:hashlist xmlns:d=\"urn:ASC:MHL:DIRECTORY:v2.0\"><d:path>c.mhl</d:path><d:c4>c4z</d:c4></d:hashlist>"));
    ASSERT_TRUE(r) << r.error().top_message();
    ASSERT_EQ(r->size(), 3u);
    // The digest's text is kept as written, upper case included.
    EXPECT_EQ((*r)[0], (MhlChainEntry{"a.mhl", "ABCD", 1, HashFormat::SHA256}));
    EXPECT_EQ((*r)[1], (MhlChainEntry{"b.mhl", "c4y", 2, HashFormat::C4}));
    EXPECT_EQ((*r)[2], (MhlChainEntry{"c.mhl", "c4z", 0, HashFormat::C4}));

    // Malformed documents, foreign roots and document types are refused.
    const std::string bad[] = {
        "",
        one("<hashlist><path>a</sha256></hashlist>"),
        "<?xml version=\"1.0\"?><hashlist/>",
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
        "<ascmhldirectory><hashlist><path>&b;</path></hashlist></ascmhldirectory>",
        "<?xml version=\"1.0\"?><!DOCTYPE d SYSTEM \"http://example.com/x.dtd\"><ascmhldirectory/>",
    };
    // In the entity case, &b; stands for five times ten letters, 50 characters in all. The
    // document is refused for its document type, however small the expansion.
    for (const std::string& b : bad) {
        const auto e = reader::parse_chain_xml(b);
        ASSERT_FALSE(e) << b;
        // The error carries a position even for the empty document. Only the start of the message
        // is compared, so the parser's own wording may change.
        EXPECT_TRUE(e.error().top_message().starts_with("Error parsing chain XML at position "))
            << e.error().top_message();
    }
}

// Reads a manifest from the fixtures, which guards against a writer and a reader that agree only
// with each other.
TEST(ManifestReader, ReadsAStandardToolsManifest) {
    const auto dir = test::fixtures_dir() / "histories" / "01_gen1_multiformat" / "A001" / "ascmhl";
    const auto m = reader::parse_manifest_file(dir / "0001_A001_2026-12-15_064707Z.mhl");
    ASSERT_TRUE(m) << m.error().top_message();
    EXPECT_EQ(m->creator.tool_name, "ascmhl");
    EXPECT_EQ(m->creator.location, "Stage 5");
    ASSERT_EQ(m->creator.authors.size(), 1u);
    EXPECT_EQ(m->creator.authors[0].email, "jane@example.com");
    // Directory hashes and root hashes are not files.
    ASSERT_EQ(m->files.size(), 4u);
    EXPECT_EQ(m->files[2].path, "CLIPS/名前 & <sp>.txt");
    EXPECT_EQ(m->files[3].path, "empty.bin");
    // This file comes back without a size instead of with 0, though its C4 ID below is that of no
    // bytes. Code that uses the size must allow for its absence.
    EXPECT_FALSE(m->files[3].size.has_value());
    for (const auto& f : m->files) {
        EXPECT_EQ(f.digests.size(), 6u) << f.path;
        EXPECT_TRUE(f.unknown_formats.empty());
    }
    const auto& first = m->files[0].digests;
    EXPECT_EQ(first.at(HashFormat::XXH64).value, "0ea03b369a463d9d");
    EXPECT_EQ(first.at(HashFormat::SHA1).value, "3330b4373640f9e4604991e73c7e86bfd8da2dc3");
    // Our C4 ID of the clip's bytes is the standard tool's.
    EXPECT_EQ(first.at(HashFormat::C4).value, c4_id("abcd\n"));
    EXPECT_EQ(m->files[3].digests.at(HashFormat::C4).value, c4_id(""));
}

// One document with a different irregularity in each hash element, the namespace prefix being
// common to them. The reader should keep what it can use and refuse only what is not a well-formed
// manifest.
TEST(ManifestReader, LenientReading) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<m:hashlist version="2.0" xmlns:m="urn:ASC:MHL:v2.0" xmlns:k="urn:korvel:mhl:metadata:v1" xmlns:o="urn:other">
  <m:creatorinfo><m:creationdate>2025-01-01T00:00:00Z</m:creationdate></m:creatorinfo>
  <m:hashes>
    <m:hash><m:path>upper.mov</m:path><m:XXH64>ABCDEF0123456789</m:XXH64><m:sha-256>aa</m:sha-256></m:hash>
    <m:hash><m:path>twice.mov</m:path><m:xxh64>1111111111111111</m:xxh64><m:xxh64>2222222222222222</m:xxh64></m:hash>
    <m:hash><m:path>self-closed.mov</m:path><m:md5/><m:xxh3 action="verified">3333333333333333</m:xxh3></m:hash>
    <m:hash><m:path>unknown.mov</m:path><m:sha512>ff</m:sha512></m:hash>
    <m:hash><m:path></m:path><m:xxh64>4444444444444444</m:xxh64></m:hash>
    <m:hash><m:path>amp &amp; ref.mov</m:path><m:sha256>bb</m:sha256></m:hash>
    <m:hash><m:path>meta.mov</m:path><m:metadata><k:sha256>cc</k:sha256><o:sha256>dd</o:sha256></m:metadata></m:hash>
    <m:hash><m:path>foreign-meta.mov</m:path><m:metadata><o:sha256>ee</o:sha256></m:metadata></m:hash>
  </m:hashes>
</m:hashlist>)";
    const auto m = reader::parse_manifest_xml(xml);
    ASSERT_TRUE(m) << m.error().top_message();
    // Eight elements give seven files: the one with an empty path is dropped, so from files[4] on
    // the index is one behind the position in the XML.
    ASSERT_EQ(m->files.size(), 7u);
    // The element's name matches in upper case, and "sha-256" matches with its hyphen, but the
    // digest's own letters are not changed to lower case.
    EXPECT_EQ(m->files[0].digests.at(HashFormat::XXH64).value, "ABCDEF0123456789");
    EXPECT_EQ(m->files[0].digests.at(HashFormat::SHA256).value, "aa");
    // When a format is given twice, the later value replaces the earlier one.
    EXPECT_EQ(m->files[1].digests.at(HashFormat::XXH64).value, "2222222222222222");
    // The self-closed md5 has no value and adds no digest, which leaves only the xxh3.
    EXPECT_EQ(m->files[2].digests.size(), 1u);
    EXPECT_EQ(m->files[2].digests.at(HashFormat::XXH3).action, MhlHashAction::Verified);
    // Kept, with nothing checkable, so the verifier can say so.
    EXPECT_EQ(m->files[3].path, "unknown.mov");
    EXPECT_TRUE(m->files[3].digests.empty());
    EXPECT_EQ(m->files[3].unknown_formats, std::vector<std::string>{"sha512"});
    EXPECT_EQ(m->files[4].path, "amp & ref.mov");
    EXPECT_EQ(m->files[4].digests.at(HashFormat::SHA256).value, "bb");
    // Inside the metadata the namespace decides, not the order: "dd" comes later but belongs to a
    // foreign namespace, so it does not replace "cc". The next file has only a foreign digest and
    // ends up with none.
    EXPECT_EQ(m->files[5].digests.at(HashFormat::SHA256).value, "cc");
    EXPECT_TRUE(m->files[6].digests.empty());

    // Without <hashes>, nothing is listed.
    const auto bare = reader::parse_manifest_xml(
        R"(<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0"><creatorinfo/><processinfo/></hashlist>)");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->files.empty());

    const auto broken = reader::parse_manifest_xml("<hashlist><hashes></hash></hashlist>");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().top_message().starts_with("Error parsing manifest XML at position "));
    // Well-formed XML with a chain's root is still refused as a manifest.
    EXPECT_FALSE(reader::parse_manifest_xml(R"(<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0"/>)"));

    TempDir dir;
    const auto missing = reader::parse_manifest_file(dir / "none.mhl");
    ASSERT_FALSE(missing);
    // A file that cannot be read is reported with its path, not with a position as a parse error
    // is.
    EXPECT_EQ(missing.error().top_message(), "Failed to read manifest: " + (dir / "none.mhl").string());
}

// A manifest made a piece at a time is the manifest made whole, byte for
// byte, and no piece is much larger than the writer's piece size.
TEST(ManifestXml, WrittenInPiecesIsTheSameManifest) {
    // Covers a manifest with no entries, one with a single entry and one with thousands, as the
    // hashes element must be opened and closed correctly in each case.
    for (const std::size_t files : {0u, 1u, 7'000u}) {
        SCOPED_TRACE(files);
        MhlGeneration g = small_generation();
        const MhlHashEntry first = g.hash_entries.front();
        g.hash_entries.clear();
        for (std::size_t i = 0; i < files; ++i) {
            MhlHashEntry e = first;
            // Puts a thousand files in each folder and gives each a path of its own: number 6999
            // becomes DCIM/F0006/F0006999.bin.
            e.path = fmt::format("DCIM/F{:04}/F{:07}.bin", i / 1000, i);
            e.size = i;
            g.hash_entries.push_back(std::move(e));
        }
        const auto whole = xml_writer::generate_manifest_xml(g);
        ASSERT_TRUE(whole) << whole.error().top_message();

        std::string joined;
        std::size_t pieces = 0, largest = 0;
        xml_writer::ManifestWriter writer(g, [&](std::string_view piece) -> Status {
            ++pieces;
            largest = std::max(largest, piece.size());
            joined += piece;
            return ok();
        });
        // The calls have a fixed order: start once, add for each entry in the manifest's order,
        // then finish. Joining what the sink received must give the text of the whole manifest.
        ASSERT_TRUE(writer.start());
        for (const MhlHashEntry& e : g.hash_entries) ASSERT_TRUE(writer.add(e));
        ASSERT_TRUE(writer.finish());
        EXPECT_EQ(joined, *whole);
        // A piece may run past the piece size, but by less than 4096 bytes.
        EXPECT_LT(largest, xml_writer::ManifestWriter::kPiece + 4096);
        // A small manifest may arrive in a single piece, so splitting is demanded only of one
        // longer than two pieces.
        if (whole->size() > 2 * xml_writer::ManifestWriter::kPiece) {
            EXPECT_GE(pieces, 2u);
        }
    }
    // A piece the sink cannot take ends the manifest with the sink's failure.
    xml_writer::ManifestWriter refused(small_generation(), [](std::string_view) -> Status { return fail("full"); });
    // Starting and adding succeed although the sink refuses everything, and its failure appears
    // only at the finish. A caller must therefore check finish too before taking the manifest as
    // written.
    ASSERT_TRUE(refused.start());
    ASSERT_TRUE(refused.add(small_generation().hash_entries.front()));
    const Status finished = refused.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().top_message(), "full");
}

// Compares the IDs with fixed texts for known bytes, so a change to the hashing or to the encoding
// shows up here even if writer and reader still agree.
TEST(C4, MatchesTheStandardToolsIds) {
    EXPECT_EQ(c4_id("abcd\n"),
              "c43LpzjA4DGCZ4Y3HbXsL7TLfaCY7wTCC27X7KAirGFcKTg7f4B8aKx7qiLitCaf9wgpLJL6QQjfdKH4dMrk2z5SRG");
    EXPECT_EQ(c4_id("def\n"),
              "c42M7f1VP8tBUQZ849yALEdz6BnCR2W4K7YczkxnCxmNrWSMNkSCcb4WUFygCzo4ub3AQY5Zt1CdTpaxxcrUBJE4Hx");
    EXPECT_TRUE(looks_like_c4(c4_id("")));
    // Given in pieces, the same IDs.
    C4Digest pieces;
    pieces.update("ab");
    // An empty piece in the middle must leave the ID unchanged.
    pieces.update("");
    pieces.update("cd\n");
    EXPECT_EQ(pieces.id(), c4_id("abcd\n"));
    EXPECT_EQ(C4Digest().id(), c4_id(""));
    // The ID has a fixed length, whatever the input: "c4" and 88 characters after it.
    EXPECT_EQ(c4_id("").size(), 90u);
    // The chain of a standard tool names its manifest by the manifest's C4 ID.
    const auto dir = test::fixtures_dir() / "histories" / "01_gen1_multiformat" / "A001" / "ascmhl";
    const auto chain = reader::parse_chain_file(dir / "ascmhl_chain.xml");
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 1u);
    EXPECT_EQ((*chain)[0].format, HashFormat::C4);
    // The entry's path is taken relative to the folder that holds the chain file, and the hash
    // covers the manifest's raw bytes. Rewriting a manifest, even only its white space, would
    // break its link to the chain.
    EXPECT_EQ((*chain)[0].hash, c4_id(korvel::test::read_file(dir / (*chain)[0].path)));
}

}  // namespace
}  // namespace korvel::mhl
