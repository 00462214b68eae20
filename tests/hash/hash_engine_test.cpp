/*
 * Checks file hashing against digests printed by command-line tools, then checks the behaviour
 * around it: progress, pause, cancel, buffer reuse, sinks and JSON. Most tests write seeded
 * pseudo-random content into a temporary directory, hash it, and compare the whole result vector,
 * so the order of the digests is tested along with their values. Tests that depend on how a file
 * is read loop over two shapes, one small enough for the calling thread and one that goes through
 * the reader pipeline. Pause and cancel are shared atomic flags, which some tests flip from a
 * second thread. Idle buffers and OpenSSL's default properties belong to the process, so the tests
 * that touch them release or restore them before they end.
 */
#include "hash/hash_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "hash/algorithm.hpp"
#include "hash/input_file.hpp"
#include "hash/multi_hasher.hpp"
#include "hash/read_pass.hpp"
#include "support/temp_dir.hpp"
#include "util/cancel.hpp"
#include "util/subprocess.hpp"

namespace korvel::hash_engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The fixed seed makes the content the same on every run, so a failing digest can be reproduced.
// Each byte keeps the low 8 bits of one 32-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// The digest the reference tool prints for a file.
std::string tool_digest(HashAlgorithm algorithm, const fs::path& file) {
    // The path is passed as its own argument, with the tool name first, so argv[0] can label a
    // failure below.
    std::vector<std::string> argv;
    switch (algorithm) {
        case HashAlgorithm::XXH64: argv = {"xxhsum", "-H1", file.string()}; break;
        case HashAlgorithm::XXH3: argv = {"xxhsum", "-H3", file.string()}; break;
        case HashAlgorithm::XXH128: argv = {"xxhsum", "-H2", file.string()}; break;
        case HashAlgorithm::SHA256: argv = {"sha256sum", file.string()}; break;
        case HashAlgorithm::MD5: argv = {"md5sum", file.string()}; break;
    }
    auto out = subprocess::run_process(argv);
    EXPECT_TRUE(out && out->success()) << argv[0];
    // EXPECT_TRUE records a failure but does not leave the function, so a run with no result has
    // to return here before it is dereferenced.
    if (!out) return {};
    const std::string& text = out->stdout_bytes;
    // xxhsum prints XXH3 in the tagged form "XXH3 (file) = digest".
    if (auto eq = text.find(") = "); text.rfind("XXH3 (", 0) == 0 && eq != std::string::npos)
        return text.substr(eq + 4, text.find('\n') - eq - 4);
    // The other tools print the digest first, so it ends at the first space. In the tagged form
    // handled above, "XXH3 (f) = 12ab" has ") = " at index 7; the digest starts at 7 + 4 = 11 and
    // runs to the newline at 15, which gives 4 characters.
    return text.substr(0, text.find(' '));
}

// Results follow kAllAlgorithms, the same fixed order the hasher answers in, so tests can compare
// the two vectors directly without sorting.
std::vector<HashResult> tool_results(const fs::path& file) {
    std::vector<HashResult> out;
    for (HashAlgorithm a : kAllAlgorithms) out.push_back({a, tool_digest(a, file)});
    return out;
}

std::vector<HashAlgorithm> all() { return {kAllAlgorithms.begin(), kAllAlgorithms.end()}; }

// Files up to 256 KiB are read by the calling thread, larger ones by the
// reader pipeline: the behaviours below hold for both.
struct Shape {
    const char* name;
    std::size_t size;
    std::uint64_t buffer;
};
// Neither size is a multiple of 4096, so both shapes end in a short read: 200,000 bytes make 48
// full buffers and one of 3,392, and 3 MiB + 5 makes 768 full buffers and one of 5.
const Shape kSerial{"serial", 200000, 4096};
const Shape kPipelined{"pipelined", (3u << 20) + 5, 4096};

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The progress calls of reading `size` bytes in buffers of `buffer` bytes.
Calls serial_calls(std::uint64_t size, std::uint64_t buffer) {
    Calls out;
    // The last step is clamped to the size: 10,000 bytes in buffers of 4096 give 4096, 8192 and
    // 10,000, each paired with the total 10,000. A size of zero gives no calls. The buffer must be
    // above zero, or `done` would not advance.
    for (std::uint64_t done = 0; done < size;) {
        done = std::min(size, done + buffer);
        out.emplace_back(done, size);
    }
    return out;
}

// What a request must answer: the requested algorithms, once each, in the
// fixed order.
std::vector<HashResult> expected_for(const std::vector<HashAlgorithm>& request,
                                     const std::vector<HashResult>& reference) {
    // The loop walks the reference and only looks things up in the request, so the request's order
    // and repetitions have no effect. A request of MD5, XXH64, MD5 gives XXH64 and then MD5.
    std::vector<HashResult> out;
    for (const HashResult& r : reference)
        if (std::find(request.begin(), request.end(), r.algorithm) != request.end()) out.push_back(r);
    return out;
}

TEST(HashEngine, DigestsMatchTheReferenceTools) {
    TempDir dir;
    // The sizes sit around the edges of the 64 KiB buffer used below: nothing, a few bytes, one
    // page, and 65,537 bytes, which is one byte more than a buffer. The last one is above 256 KiB
    // and so takes the pipelined path.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"abc", "abc"},
        {"one", random_bytes(1, 1)},
        {"page", random_bytes(4096, 2)},
        {"odd", random_bytes(65537, 3)},
        {"multi-buffer", random_bytes((3u << 20) + 123, 4)},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        write_file(file, content);
        const std::vector<HashResult> reference = tool_results(file);
        // A width check on the tool's text catches a digest that was cut out wrongly before it
        // serves as the reference.
        for (const HashResult& r : reference) EXPECT_EQ(r.hex_digest.size(), digest_hex_length(r.algorithm));

        // Whole-file functions, with a buffer smaller than the larger files.
        const HashConfig config{all(), 64u << 10};
        EXPECT_EQ(hash_file_sync(file, config).value(), reference);
        EXPECT_EQ(hash_file(file, config).value(), reference);
        EXPECT_EQ(hash_file_with_control(file, config, TransferControl{}).value(), reference);

        // The streaming hasher fed in uneven pieces.
        MultiHasher hasher = MultiHasher::create(all()).value();
        const auto* bytes = reinterpret_cast<const std::byte*>(content.data());
        // Pieces grow as 1, 4, 13, 40, 121 and so on, so their edges rarely fall on a digest's
        // block boundary. `at` moves by the old step before the step is enlarged, and the last
        // piece is clamped to what remains. Empty content skips the loop, so finalize is also
        // tested with no update at all.
        for (std::size_t at = 0, step = 1; at < content.size(); at += step, step = step * 3 + 1)
            ASSERT_TRUE(hasher.update({bytes + at, std::min(step, content.size() - at)}));
        EXPECT_EQ(hasher.bytes_processed(), content.size());
        EXPECT_EQ(hasher.finalize().value(), reference);
    }
}

TEST(HashEngine, ResultsKeepTheFixedOrderWhateverTheRequest) {
    TempDir dir;
    const fs::path file = dir / "clip.bin";
    write_file(file, random_bytes(10000, 7));
    const std::vector<HashResult> reference = tool_results(file);
    const std::string content = test::read_file(file);
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(content.data()), content.size());

    std::vector<HashAlgorithm> perm = all();
    // next_permutation returns false after the highest ordering, so the loop has to start from the
    // sorted one to visit all 120 orders of the five algorithms.
    std::sort(perm.begin(), perm.end());
    do {
        for (std::size_t k = 1; k <= perm.size(); ++k) {
            // Each prefix of the permutation is a request, which makes subsets of every size from
            // one to five in every order.
            std::vector<HashAlgorithm> request(perm.begin(), perm.begin() + static_cast<long>(k));
            // Repetitions count once.
            request.push_back(perm[0]);
            // The first and last algorithms of the prefix are repeated. With k = 1 these are the
            // same one, so the request names a single algorithm three times and must still get one
            // result.
            request.push_back(perm[k - 1]);
            const auto expected = expected_for(request, reference);
            MultiHasher hasher = MultiHasher::create(request).value();
            ASSERT_TRUE(hasher.update(bytes));
            ASSERT_EQ(hasher.finalize().value(), expected);
            ASSERT_EQ(hash_file_with_control(file, {request, 4096}, {}).value(), expected);
        }
    } while (std::next_permutation(perm.begin(), perm.end()));

    // The pipelined pass (one thread per algorithm) merges into the same order.
    const fs::path large = dir / "large.bin";
    write_file(large, random_bytes(kPipelined.size, 8));
    const std::vector<HashResult> large_reference = tool_results(large);
    // Masks 1 to 31 are the non-empty subsets of five algorithms. Walking the bits downwards
    // requests them in reverse of the fixed order, with the first one repeated at the end: mask 5
    // asks for indexes 2, 0, 2 and must be answered as 0, 2.
    for (unsigned mask = 1; mask < 32; ++mask) {
        std::vector<HashAlgorithm> request;
        for (int i = 4; i >= 0; --i)
            if (mask & (1u << i)) request.push_back(kAllAlgorithms[static_cast<std::size_t>(i)]);
        request.push_back(request.front());
        ASSERT_EQ(hash_file_with_control(large, {request, 1u << 20}, {}).value(),
                  expected_for(request, large_reference))
            << mask;
    }

    // The order is also spelled out literally here, so this check does not lean on the
    // expected_for helper.
    const std::vector<HashAlgorithm> md5_xxh64 = {HashAlgorithm::MD5, HashAlgorithm::XXH64};
    auto r = hash_file(file, {md5_xxh64, 4096}).value();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].algorithm, HashAlgorithm::XXH64);
    EXPECT_EQ(r[1].algorithm, HashAlgorithm::MD5);
    EXPECT_EQ(hash_file(file, {{HashAlgorithm::XXH64, HashAlgorithm::XXH64}, 4096}).value().size(), 1u);
}

TEST(HashEngine, DigestsDoNotDependOnTheBufferSize) {
    TempDir dir;
    const fs::path file = dir / "f";
    write_file(file, random_bytes(20000, 9));
    const auto reference = hash_file_sync(file, {all(), 4u << 20}).value();
    // The odd sizes 1 and 7 are tried next to a page, while 0 stands for the default size and 2^40
    // is far above the maximum and gets capped. The digests must match those taken with a 4 MiB
    // buffer in all five cases.
    for (std::uint64_t size :
         {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{4096}, std::uint64_t{0}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(hash_file_sync(file, {all(), size}).value(), reference);
    }
    EXPECT_EQ(effective_buffer_size(0), kDefaultBufferSize);
    // A size within the limits comes back unchanged; only zero and oversized values are replaced.
    EXPECT_EQ(effective_buffer_size(1u << 20), 1u << 20);
    EXPECT_EQ(effective_buffer_size(std::uint64_t{1} << 40), kMaxBufferSize);
}

// Buffers stay mapped after a pass and count as idle until they are released. The byte counts
// asserted here follow from the file size and buffer size, so changing either one changes the
// expected numbers.
TEST(HashEngine, APassesRingIsKeptForTheNextPassUntilReleased) {
    TempDir dir;
    const fs::path file = dir / "f";
    write_file(file, random_bytes(kPipelined.size, 12));
    // With 1 MiB buffers, 3 MiB + 5 bytes splits into three full chunks and one of 5 bytes.
    const HashConfig config{{HashAlgorithm::XXH64}, 1u << 20};
    const auto digests = hash_file_sync(file, config).value();
    // Its four chunks and the read that found the end: five buffers.
    EXPECT_EQ(idle_buffer_bytes(), std::size_t{5} << 20);
    // The next pass takes them again, and maps none of its own.
    EXPECT_EQ(hash_file_sync(file, config).value(), digests);
    EXPECT_EQ(idle_buffer_bytes(), std::size_t{5} << 20);
    // A file far smaller than the buffer size maps buffers no larger than
    // it needs: for 300,000 bytes and the read of its end, two of 512 KiB.
    const fs::path small = dir / "small";
    // 300,000 bytes is above the 256 KiB limit (262,144), so this file still goes through the
    // pipeline and its ring, yet it fits in a single 512 KiB buffer.
    write_file(small, random_bytes(300000, 13));
    const auto small_digests = hash_file_sync(small, {{HashAlgorithm::XXH64}, 4096}).value();
    // The pass above ran with 4096-byte buffers. Releasing here starts the count from zero, so the
    // next figure covers only the buffers of the 4 MiB request.
    release_idle_buffers();
    EXPECT_EQ(idle_buffer_bytes(), 0u);
    EXPECT_EQ(hash_file_sync(small, {{HashAlgorithm::XXH64}, 4u << 20}).value(), small_digests);
    EXPECT_EQ(idle_buffer_bytes(), std::size_t{2} * (512u << 10));
    release_idle_buffers();
    EXPECT_EQ(idle_buffer_bytes(), 0u);
}

// Asking for no algorithm is a success with an empty result, not an error or a shortcut: the
// progress calls must be the same as for a pass that computes digests.
TEST(HashEngine, EmptyRequestStillReadsTheWholeFile) {
    for (const Shape& shape : {kSerial, kPipelined}) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path file = dir / "f";
        write_file(file, random_bytes(shape.size, 5));
        Calls calls;
        TransferControl control;
        control.progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
        EXPECT_TRUE(hash_file_with_control(file, {{}, shape.buffer}, control).value().empty());
        EXPECT_EQ(calls, serial_calls(shape.size, shape.buffer));
    }
}

TEST(HashEngine, DigestsHaveFixedWidth) {
    // Find inputs whose values start with a zero nibble: the text keeps its
    // leading zeros.
    for (HashAlgorithm a : kAllAlgorithms) {
        // About one digest in 16 starts with a zero digit, so 10,000 inputs are far more than
        // enough, and the loop stops at the first hit. The width is checked on every input tried,
        // which would expose a dropped leading zero.
        bool found = false;
        for (int i = 0; i < 10000 && !found; ++i) {
            const std::string input = "n" + std::to_string(i);
            // A new hasher is needed for each input because finalize uses up the old one.
            MultiHasher h = MultiHasher::create(std::vector<HashAlgorithm>{a}).value();
            ASSERT_TRUE(h.update({reinterpret_cast<const std::byte*>(input.data()), input.size()}));
            const std::string hex = h.finalize().value().at(0).hex_digest;
            ASSERT_EQ(hex.size(), digest_hex_length(a));
            found = hex[0] == '0';
        }
        EXPECT_TRUE(found) << name(a);
    }
    EXPECT_EQ(digest_hex_length(HashAlgorithm::XXH64), 16u);
    EXPECT_EQ(digest_hex_length(HashAlgorithm::XXH3), 16u);
    EXPECT_EQ(digest_hex_length(HashAlgorithm::XXH128), 32u);
    EXPECT_EQ(digest_hex_length(HashAlgorithm::SHA256), 64u);
    EXPECT_EQ(digest_hex_length(HashAlgorithm::MD5), 32u);
}

// The first finalize, with no data fed, still gives the digest of empty input. A second call
// succeeds with an empty list instead of failing, and the requested algorithms can still be read
// afterwards.
TEST(HashEngine, FinalizeConsumesTheHasher) {
    MultiHasher h = MultiHasher::create(std::vector<HashAlgorithm>{HashAlgorithm::MD5}).value();
    EXPECT_EQ(h.finalize().value().size(), 1u);
    EXPECT_TRUE(h.finalize().value().empty());
    EXPECT_EQ(h.requested(), std::vector<HashAlgorithm>{HashAlgorithm::MD5});
}

// OpenSSL configured to offer only FIPS-approved implementations, with no
// FIPS provider loaded: it offers no digest at all until the guard ends.
class OpenSslOffersNoDigest {
public:
    // The null context selects OpenSSL's default library context, so the setting affects the whole
    // process and not just this object. Code that needs SHA-256 or MD5 from OpenSSL has to run
    // outside the guard's scope.
    OpenSslOffersNoDigest() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
    ~OpenSslOffersNoDigest() { EXPECT_EQ(EVP_set_default_properties(nullptr, ""), 1); }
    // Copying is disabled because the destructor of a copy would lift the restriction while the
    // first guard is still in scope.
    OpenSslOffersNoDigest(const OpenSslOffersNoDigest&) = delete;
    OpenSslOffersNoDigest& operator=(const OpenSslOffersNoDigest&) = delete;
};

// Accepts all chunks and counts the calls, which lets a test prove that a failed pass neither
// delivered data nor finished its sinks.
class CountingSink final : public PassSink {
public:
    Status consume(std::span<const std::byte>) override {
        ++chunks;
        return ok();
    }
    void finish() override { ++finished; }
    int chunks = 0;
    int finished = 0;
};

TEST(HashEngine, ADigestOpenSslRefusesIsAnErrorWithOpenSslsReason) {
    using ::testing::HasSubstr;
    using ::testing::StartsWith;
    TempDir dir;
    const fs::path small = dir / "small.bin";
    const fs::path large = dir / "large.bin";
    write_file(small, random_bytes(kSerial.size, 11));
    // The two sizes take the two reading paths, so the refusal is checked for the calling thread
    // and for the pipeline.
    write_file(large, random_bytes(kPipelined.size, 12));
    {
        OpenSslOffersNoDigest refusing;
        struct Case {
            HashAlgorithm algorithm;
            std::string prefix;
            std::string detail;
        };
        const std::vector<Case> cases = {
            {HashAlgorithm::SHA256, "Cannot start the SHA-256 digest: unsupported (", "Algorithm (SHA256"},
            {HashAlgorithm::MD5, "Cannot start the MD5 digest: unsupported (", "Algorithm (MD5"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.prefix);
            // XXH64 comes first and does not need OpenSSL, so this shows that one refused digest
            // fails the whole request and no partial result is returned.
            const std::vector<HashAlgorithm> request = {HashAlgorithm::XXH64, c.algorithm};
            auto hasher = MultiHasher::create(request);
            ASSERT_FALSE(hasher.has_value());
            EXPECT_THAT(hasher.error().top_message(), StartsWith(c.prefix));
            EXPECT_THAT(hasher.error().top_message(), HasSubstr(c.detail));
            // Every call reports its own failure, not one left over from before.
            for (const fs::path& file : {small, large}) {
                auto r = hash_file(file, {request, 64u << 10});
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().top_message(), hasher.error().top_message());
            }
            // A copy pass fails before it reads: no destination gets a byte.
            CountingSink sink;
            // The pass gets plain pointers and the sink stays a local of this loop, so its
            // counters can be read after the pass has failed.
            PassSink* sinks[] = {&sink};
            auto file = InputFile::open(large);
            ASSERT_TRUE(file.has_value());
            auto pass = read_pass(*file, 0, {request, 64u << 10}, {}, sinks);
            ASSERT_FALSE(pass.has_value());
            EXPECT_THAT(pass.error().top_message(), StartsWith(c.prefix));
            EXPECT_EQ(sink.chunks, 0);
            EXPECT_EQ(sink.finished, 0);
        }
        // The digests OpenSSL has no part in are still computed.
        EXPECT_EQ(hash_file(small, {{HashAlgorithm::XXH64, HashAlgorithm::XXH128}, 4096}).value(),
                  expected_for({HashAlgorithm::XXH64, HashAlgorithm::XXH128}, tool_results(small)));
    }
    // The guard's scope has ended, so a request for all five digests must work again in the same
    // process.
    EXPECT_EQ(hash_file(large, {all(), 1u << 20}).value(), tool_results(large));
}

TEST(HashEngine, NamesAndJson) {
    const std::map<HashAlgorithm, std::pair<std::string, std::string>> names = {
        {HashAlgorithm::XXH64, {"XXH64", "XXH64"}},    {HashAlgorithm::XXH3, {"XXH3", "XXH3"}},
        {HashAlgorithm::XXH128, {"XXH128", "XXH128"}}, {HashAlgorithm::SHA256, {"SHA256", "SHA-256"}},
        {HashAlgorithm::MD5, {"MD5", "MD5"}},
    };
    // name() is the spelling used in JSON and must survive the round trip through to_json,
    // json::read and from_name. display_name() is for messages and differs only for SHA-256, which
    // gains a hyphen.
    for (const auto& [a, n] : names) {
        EXPECT_EQ(name(a), n.first);
        EXPECT_EQ(display_name(a), n.second);
        EXPECT_EQ(json::dump(to_json(a)), "\"" + n.first + "\"");
        EXPECT_EQ(json::read<HashAlgorithm>(json::Json(n.first)).value(), a);
        EXPECT_EQ(from_name(n.first), a);
    }
    // Reading from JSON is strict: the display spelling, lower case and an empty string are
    // refused, and the message lists the accepted names in the fixed order. parse_algorithm is the
    // lenient counterpart.
    for (const char* bad : {"SHA-256", "sha256", "xxh64", ""}) {
        auto r = json::read<HashAlgorithm>(json::Json(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), fmt::format("unknown variant `{}`, expected one of `XXH64`, `XXH3`, "
                                                   "`XXH128`, `SHA256`, `MD5`",
                                                   bad));
    }
    EXPECT_FALSE(json::read<HashAlgorithm>(json::Json(3)));

    const HashResult hr{HashAlgorithm::SHA256, "abcd"};
    EXPECT_EQ(json::dump(hr.to_json()), R"({"algorithm":"SHA256","hexDigest":"abcd"})");
    struct Case {
        const char* text;
        // An empty optional means the text is valid JSON but must be refused as a HashResult.
        std::optional<HashResult> expected;
    };
    // The object form takes its keys in any order and ignores unknown ones. The array form goes by
    // position and needs exactly two elements. A missing key, a null digest or a bare string is
    // refused.
    const std::vector<Case> cases = {
        {R"({"algorithm":"SHA256","hexDigest":"abcd"})", hr},
        {R"({"hexDigest":"abcd","extra":1,"algorithm":"SHA256"})", hr},
        {R"(["SHA256","abcd"])", hr},
        {R"(["SHA256"])", std::nullopt},
        {R"(["SHA256","abcd","x"])", std::nullopt},
        {R"({"algorithm":"SHA256"})", std::nullopt},
        {R"({"algorithm":"SHA-256","hexDigest":"abcd"})", std::nullopt},
        {R"({"algorithm":"SHA256","hexDigest":null})", std::nullopt},
        {R"("SHA256")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // value() is called on the parse, so the text has to be well-formed and the refusals are
        // those of json::read alone.
        auto value = json::parse(c.text).value();
        auto r = json::read<HashResult>(value);
        if (c.expected) EXPECT_EQ(r.value(), *c.expected);
        else EXPECT_FALSE(r);
    }
    EXPECT_EQ(json::read<HashResult>(json::parse(R"({"algorithm":"MD5"})").value()).error().message(),
              "missing field `hexDigest`");
    // A key given twice fails the parse itself.
    EXPECT_FALSE(json::parse(R"({"algorithm":"MD5","algorithm":"MD5","hexDigest":"a"})"));
}

TEST(HashEngine, ParseAlgorithmIsLoose) {
    // Letter case is ignored and SHA-256 may be written with or without its hyphen, but spaces are
    // not trimmed and an underscore is not accepted in its place. The literal with \xA4 is split
    // in two because a hex escape takes in all hex digits that follow, and the "5" would otherwise
    // become part of it.
    const std::vector<std::pair<std::string, std::optional<HashAlgorithm>>> cases = {
        {"XXH64", HashAlgorithm::XXH64},
        {"xxh64", HashAlgorithm::XXH64},
        {"Xxh3", HashAlgorithm::XXH3},
        {"xxh128", HashAlgorithm::XXH128},
        {"sha256", HashAlgorithm::SHA256},
        {"SHA-256", HashAlgorithm::SHA256},
        {"sha-256", HashAlgorithm::SHA256},
        {"md5", HashAlgorithm::MD5},
        {"\xC5\xBFha256", HashAlgorithm::SHA256},  // long s upper-cases to S
        {" MD5", std::nullopt},
        {"MD5 ", std::nullopt},
        {"SHA_256", std::nullopt},
        {"sha1", std::nullopt},
        {"", std::nullopt},
        {"XXH32", std::nullopt},
        {"m\xC3\xA4"
         "5",
         std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_algorithm(text), expected) << text;
}

TEST(HashEngine, ProgressAfterEveryRead) {
    // The third shape pairs the pipelined file with a 64 KiB buffer: 48 full buffers and a last
    // one of 5 bytes, so 49 calls are expected instead of the 769 made with 4096-byte buffers.
    for (const Shape& shape : {kSerial, kPipelined, Shape{"large buffer", (3u << 20) + 5, 64u << 10}}) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path file = dir / "f";
        write_file(file, random_bytes(shape.size, 11));
        Calls calls;
        TransferControl control;
        control.progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
        ASSERT_TRUE(hash_file_with_control(file, {all(), shape.buffer}, control));
        // Comparing the full list proves that calls are not merged, skipped or reordered, also
        // when the pipeline does the reading.
        EXPECT_EQ(calls, serial_calls(shape.size, shape.buffer));

        // An empty file reports nothing and still yields every digest.
        write_file(dir / "empty", "");
        calls.clear();
        EXPECT_EQ(hash_file_with_control(dir / "empty", {all(), shape.buffer}, control).value().size(), 5u);
        EXPECT_TRUE(calls.empty());
    }
}

TEST(HashEngine, FileGrowingWhileHashedIsHashedToItsNewEnd) {
    for (const Shape& shape : {kSerial, kPipelined}) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path file = dir / "growing";
        const std::string original = random_bytes(shape.size, 12);
        const std::string extra = random_bytes(5000, 13);
        write_file(file, original);
        std::uint64_t last_done = 0;
        bool appended = false;
        TransferControl control;
        control.progress = [&](std::uint64_t done, std::uint64_t total) {
            // The total is the size at the start and is not updated, so `done` ends above it:
            // 205,000 of 200,000 for the serial shape.
            EXPECT_EQ(total, original.size());
            last_done = done;
            // The append happens once, on the first progress call. The temporary stream closes at
            // the end of its statement, so the extra bytes are in the file before the callback
            // returns.
            if (!appended) {
                // The reader is at most one ring (32 small buffers) ahead here.
                std::ofstream(file, std::ios::binary | std::ios::app) << extra;
                appended = true;
            }
        };
        auto grown = hash_file_with_control(file, {all(), shape.buffer}, control).value();
        EXPECT_EQ(last_done, original.size() + extra.size());
        // The reference is taken after the append, so equality means the earlier pass hashed the
        // original bytes and the extra ones.
        EXPECT_EQ(grown, hash_file_sync(file, {all(), 4096}).value());
    }
}

TEST(HashEngine, CancelBeforeTheFirstRead) {
    TempDir dir;
    const fs::path file = dir / "f";
    write_file(file, random_bytes(10000, 14));
    // The flag is set before the call, so the pass has to notice it before reading anything and
    // may not report progress.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    bool reported = false;
    TransferControl control;
    control.cancel = cancel;
    control.progress = [&](std::uint64_t, std::uint64_t) { reported = true; };
    auto r = hash_file_with_control(file, {all(), 4096}, control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Offload cancelled by user");
    EXPECT_FALSE(reported);
    // Metadata and open come first: a missing file reports its own error.
    r = hash_file_with_control(dir / "missing", {all(), 4096}, control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST(HashEngine, CancelWhilePaused) {
    for (const Shape& shape : {kSerial, kPipelined}) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path file = dir / "f";
        write_file(file, random_bytes(shape.size, 15));
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto pause = std::make_shared<std::atomic<bool>>(true);
        TransferControl control;
        control.cancel = cancel;
        control.pause = pause;
        // Atomic, because the main thread reads it while the worker may still be running the
        // callback. `r` needs no such care: it is read only after the join.
        std::atomic<bool> reported{false};
        control.progress = [&](std::uint64_t, std::uint64_t) { reported = true; };
        Result<std::vector<HashResult>> r;
        std::thread worker([&] { r = hash_file_with_control(file, {all(), shape.buffer}, control); });
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_FALSE(reported);  // held at the gate before the first read
        // The pause flag stays set, so the wait itself has to watch the cancel flag. If it looked
        // only at pause, the join below would never return.
        cancel->store(true);
        worker.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Offload cancelled by user");
        EXPECT_FALSE(reported);
    }
}

TEST(HashEngine, PauseThenResumeGivesTheSameDigests) {
    for (const Shape& shape : {kSerial, kPipelined}) {
        SCOPED_TRACE(shape.name);
        TempDir dir;
        const fs::path file = dir / "f";
        write_file(file, random_bytes(shape.size, 16));
        const auto reference = hash_file_sync(file, {all(), 4096}).value();
        auto pause = std::make_shared<std::atomic<bool>>(false);
        TransferControl control;
        control.pause = pause;
        Calls calls;
        // Pause in the middle of the file, from the progress callback.
        control.progress = [&](std::uint64_t done, std::uint64_t total) {
            calls.emplace_back(done, total);
            // The test is for equality, so the pause is requested only once, at 40,960 bytes. With
            // >= each later call would pause the pass again after it had been resumed.
            if (calls.size() == 10) pause->store(true);
        };
        Result<std::vector<HashResult>> r;
        std::thread worker([&] { r = hash_file_with_control(file, {all(), shape.buffer}, control); });
        while (!pause->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The pass is left paused for a while before it is resumed, so the digests and calls
        // checked below come from a run that was really interrupted.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pause->store(false);
        worker.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, reference);
        // The pause must not lose or repeat a progress call: the list is the same as for an
        // uninterrupted pass.
        EXPECT_EQ(calls, serial_calls(shape.size, shape.buffer));
    }
}

TEST(HashEngine, OnlyRegularFilesAreRead) {
    TempDir dir;
    // A FIFO would block the open (no writer) or never end: refused at once.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    auto r = hash_file_sync(dir / "fifo", {all(), 4096});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a regular file");
    EXPECT_EQ(hash_file_with_control(dir / "fifo", {all(), 4096}, {}).error().message(), "Not a regular file");
    // A directory gets the system's own error text and not the general refusal given to a FIFO.
    EXPECT_EQ(hash_file_sync(dir.path(), {all(), 4096}).error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(hash_file_sync(dir / "missing", {all(), 4096}).error().message(),
              "No such file or directory (os error 2)");
}

TEST(HashEngine, CheckCancelPauseGate) {
    // A null flag counts as not set, so callers without pause or cancel support can pass nullptr.
    EXPECT_TRUE(check_cancel_pause(nullptr, nullptr));
    auto set = std::make_shared<std::atomic<bool>>(true);
    auto clear = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(check_cancel_pause(clear, clear));
    EXPECT_EQ(check_cancel_pause(set, nullptr).error().message(), "Offload cancelled by user");
    EXPECT_EQ(check_cancel_pause(set, clear).error().message(), "Offload cancelled by user");
    // Cancel wins over pause. Nobody clears the pause flag here, so waiting for it first would
    // hang the test.
    EXPECT_EQ(check_cancel_pause(set, set).error().message(), "Offload cancelled by user");
    // Paused: returns once the flag is cleared, or fails once cancelled.
    auto pause = std::make_shared<std::atomic<bool>>(true);
    // The gate blocks the calling thread, so the flag has to be cleared from another one.
    std::thread resumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pause->store(false);
    });
    EXPECT_TRUE(check_cancel_pause(clear, pause));
    resumer.join();
    // The flag is set again only after the resumer has been joined; otherwise its late store could
    // clear the new pause.
    pause->store(true);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel->store(true);
    });
    EXPECT_EQ(check_cancel_pause(cancel, pause).error().message(), "Offload cancelled by user");
    canceller.join();
}

// A pass tells its caller once the whole source is in the sinks' hands,
// before they finish (a copy's final sync), so the caller can start the next
// copy's reads; a pass that is cancelled never says so.
TEST(HashEngine, WrittenComesOnceBeforeTheSinksFinish) {
    struct RecordingSink final : PassSink {
        // Points at the test's counter and has to be set before the pass runs, because finish()
        // dereferences it.
        const std::atomic<int>* written = nullptr;
        std::uint64_t consumed = 0;
        // -1 means finish() never ran, which keeps that case apart from finishing before the
        // callback (0).
        int written_at_finish = -1;
        Status consume(std::span<const std::byte> chunk) override {
            consumed += chunk.size();
            return ok();
        }
        // Takes a snapshot of the counter, so the order of the callback and the finish can be
        // checked afterwards.
        void finish() override { written_at_finish = written->load(); }
    };
    for (const Shape& shape : {kSerial, kPipelined}) {
        for (const bool cancelled : {false, true}) {
            SCOPED_TRACE(::testing::Message() << shape.name << (cancelled ? " cancelled" : ""));
            TempDir dir;
            const fs::path file = dir / "f";
            write_file(file, random_bytes(shape.size, 21));
            std::atomic<int> written{0};
            std::uint64_t consumed_when_written = 0;
            RecordingSink sinks[2];
            PassSink* list[] = {&sinks[0], &sinks[1]};
            for (RecordingSink& s : sinks) s.written = &written;
            TransferControl control;
            control.cancel = std::make_shared<std::atomic<bool>>(cancelled);
            control.written = [&] {
                // The smaller of the two counts reaches the file size only if both sinks had
                // consumed everything by then.
                consumed_when_written = std::min(sinks[0].consumed, sinks[1].consumed);
                ++written;
            };
            auto input = InputFile::open(file);
            ASSERT_TRUE(input);
            auto r = read_pass(*input, shape.size, {all(), shape.buffer}, control, list);
            EXPECT_EQ(bool(r), !cancelled);
            EXPECT_EQ(written.load(), cancelled ? 0 : 1);
            if (cancelled) continue;
            EXPECT_EQ(consumed_when_written, shape.size);
            // A value of 1 shows that the callback had already run when this sink finished. 0
            // would mean the finish came first.
            for (const RecordingSink& s : sinks) EXPECT_EQ(s.written_at_finish, 1);
        }
    }
}

}  // namespace
}  // namespace korvel::hash_engine
