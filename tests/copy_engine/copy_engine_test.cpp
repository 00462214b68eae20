/*
 * Checks the engine that reads a source once, hashes it on the way and writes it to one or more
 * destinations through AtomicWriter, along with its helpers for skipping, free space and cache
 * dropping. A Fixture supplies a random source and three destination paths; a TransferControl
 * carries the progress callback and the shared cancel and pause flags, and InjectedFault makes
 * chosen writes fail. Results are held against digests from the hash engine, the bytes on disk and
 * a search for leftover temporary files. copy_file_multi reports the trouble of a single
 * destination in that destination's result, while copy_file_single turns it into the error of the
 * call.
 */
#include "copy_engine/copy_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "copy_engine/page_cache.hpp"
#include "hash/hash_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/write_fault.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

namespace korvel::copy_engine {
namespace {

namespace fs = std::filesystem;
using hash_engine::hash_file_sync;
using hash_engine::HashConfig;
using test::read_file;
using test::TempDir;
using test::write_file;

// Results do not follow this order: digests come back as XXH64, SHA256, MD5, so index 0 is XXH64
// in the checks below.
const std::vector<HashAlgorithm> kAlgorithms = {HashAlgorithm::SHA256, HashAlgorithm::XXH64, HashAlgorithm::MD5};
constexpr std::uint64_t kBuffer = 256u << 10;

// The same size and seed give the same bytes; another seed gives a file of equal size with other
// content.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Used both ways: an empty list shows that nothing was left behind, and three entries show a copy
// still under way.
std::vector<fs::path> tmp_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
}

// Reads the file again through the hash engine with its own 4 KiB buffer, so the expected digests
// do not depend on the copy's buffers or threads.
std::vector<HashResult> digests_of(const fs::path& file) {
    return hash_file_sync(file, HashConfig{kAlgorithms, 4096}).value();
}

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The progress calls of reading `size` bytes in buffers of `buffer` bytes.
Calls serial_calls(std::uint64_t size, std::uint64_t buffer) {
    // Size 10 with buffer 4 gives (4,10), (8,10), (10,10): the last call is cut to the size. Size
    // 0 gives no call at all.
    Calls out;
    for (std::uint64_t done = 0; done < size;) {
        done = std::min(size, done + buffer);
        out.emplace_back(done, size);
    }
    return out;
}

// The folder has to stay the first member, because source and dests are built from it. The
// destinations' parent folders are not created here, so each copy has to make its own.
struct Fixture {
    TempDir dir;
    fs::path source = dir / "card/A001/clip.mov";
    std::string content;
    std::vector<fs::path> dests = {dir / "d1/A001/clip.mov", dir / "d2/A001/clip.mov", dir / "d3/A001/clip.mov"};

    // The 17 extra bytes make the last buffer a short one.
    explicit Fixture(std::size_t size = (3u << 20) + 17) : content(random_bytes(size, 21)) {
        write_file(source, content);
    }
};

// Files up to 256 KiB are copied by the calling thread, larger ones by the
// pipeline: the behaviours below hold for both.
struct Shape {
    const char* name;
    std::size_t size;
    std::uint64_t buffer;
};
// 200000 bytes lie below the 262144 limit and take 13 reads of 16 KiB, enough for a fault or a
// pause to land in the middle.
const Shape kSerial{"serial", 200000, 16u << 10};
const Shape kPipelined{"pipelined", (3u << 20) + 17, kBuffer};
// Small buffers keep the reader's lead (one ring of 32 buffers) far from the
// end of the file, so a pause set from the progress callback lands mid-file.
const Shape kPipelinedSmallBuffers{"pipelined", (3u << 20) + 17, 4096};

// The fault hook is global, so the destructor clears it even when an ASSERT leaves the test early;
// otherwise later tests would inherit it. It installs an empty hook and does not restore an
// earlier one, so two of these must not overlap.
class InjectedFault {
public:
    explicit InjectedFault(testing::WriteFault fault) { testing::set_write_fault(std::move(fault)); }
    ~InjectedFault() { testing::set_write_fault({}); }
};

TEST(CopyEngine, CopiesToEveryDestinationInOneRead) {
    Fixture f;
    Calls calls;
    TransferControl control;
    control.progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    auto results =
        copy_file_multi(f.source, f.dests, {kAlgorithms, kBuffer, ConflictCheck::Overwrite}, control).value();

    const auto digests = digests_of(f.source);
    ASSERT_EQ(digests.size(), 3u);
    EXPECT_EQ(digests[0].algorithm, HashAlgorithm::XXH64);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CopyFileResult& r = results[i];
        EXPECT_EQ(r.source, f.source);
        EXPECT_EQ(r.dest, f.dests[i]);
        EXPECT_TRUE(r.success);
        EXPECT_FALSE(r.skipped);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.bytes, f.content.size());
        // Each result carries the source's digests, computed in the one read; that the copy holds
        // the same bytes is checked separately below.
        EXPECT_EQ(r.hashes, digests);
        // The copy is on the medium and not in the cache: its verification
        // will read the drive.
        if (auto pages = test::resident_pages(f.dests[i])) {
            EXPECT_EQ(*pages, 0u);
        }
        // Has to follow the cache check, since reading the file fills the cache again.
        EXPECT_EQ(read_file(f.dests[i]), f.content);
    }
    // The pipeline must report exactly as a plain loop would: 12 full buffers of 262144 bytes and
    // then the 17 byte tail, 13 calls that end with (3145745, 3145745).
    EXPECT_EQ(calls, serial_calls(f.content.size(), kBuffer));
    EXPECT_TRUE(tmp_files(f.dir.path()).empty());
}

// Empty copies still have to be created and hashed, even though no buffer ever passes through. No
// progress call is made, so a caller cannot wait for one as a sign of completion.
TEST(CopyEngine, EmptySourceGivesEmptyCopiesAndEmptyInputDigests) {
    Fixture f(0);
    bool reported = false;
    TransferControl control;
    control.progress = [&](std::uint64_t, std::uint64_t) { reported = true; };
    auto results = copy_file_multi(f.source, f.dests, {kAlgorithms, kBuffer}, control).value();
    for (const CopyFileResult& r : results) {
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.bytes, 0u);
        ASSERT_EQ(r.hashes.size(), 3u);
        EXPECT_EQ(r.hashes[0].hex_digest, "ef46db3751d8e999");  // XXH64 of nothing
        EXPECT_EQ(r.hashes[1].hex_digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        EXPECT_EQ(r.hashes[2].hex_digest, "d41d8cd98f00b204e9800998ecf8427e");
        EXPECT_TRUE(fs::exists(r.dest));
        EXPECT_EQ(fs::file_size(r.dest), 0u);
    }
    EXPECT_FALSE(reported);
}

TEST(CopyEngine, DestinationFailingPartWayDropsOutAlone) {
    for (const Shape& shape : {kSerial, kPipelined}) {
        SCOPED_TRACE(shape.name);
        Fixture f(shape.size);
        // Works out the path the writer will use, so the fault hits one destination and the other
        // two write on.
        const fs::path failing_temp = AtomicWriter::temp_path_for(f.dests[1]);
        // For the serial shape this is 66666. Writes of 16384 bytes start at 65536, which passes,
        // and at 81920, which fails.
        const std::uint64_t fail_at = shape.size / 3;
        InjectedFault fault([&](const fs::path& temp, std::uint64_t offset) -> std::optional<int> {
            return temp == failing_temp && offset >= fail_at ? std::optional<int>(ENOSPC) : std::nullopt;
        });
        // In the serial shape the limit is 66666 + 16384 = 83050, so the first call checked is the
        // one at 98304, the end of the chunk that failed. Only a flag is set in the callback; it
        // is judged after the copy.
        bool temp_gone_in_time = true;
        TransferControl control;
        control.progress = [&](std::uint64_t done, std::uint64_t) {
            // Once the failing chunk has been reported, its temporary file is gone.
            if (done > fail_at + shape.buffer && fs::exists(failing_temp)) temp_gone_in_time = false;
        };
        auto results = copy_file_multi(f.source, f.dests, {kAlgorithms, shape.buffer}, control).value();
        EXPECT_TRUE(temp_gone_in_time);

        const auto digests = digests_of(f.source);
        for (std::size_t i : {0u, 2u}) {
            EXPECT_TRUE(results[i].success) << i;
            EXPECT_EQ(results[i].hashes, digests);
            EXPECT_EQ(read_file(f.dests[i]), f.content);
        }
        const CopyFileResult& failed = results[1];
        EXPECT_FALSE(failed.success);
        EXPECT_FALSE(failed.skipped);
        // The drive's own reason follows the writer's text.
        EXPECT_EQ(failed.error, fmt::format("Failed to write to temp file: {}: No space left on device (os error 28)",
                                            text::quoted(failing_temp)));
        // A destination that dropped out gives no digests and zero bytes, although part of the
        // file had been written before the fault.
        EXPECT_TRUE(failed.hashes.empty());
        EXPECT_EQ(failed.bytes, 0u);
        EXPECT_FALSE(fs::exists(f.dests[1]));
        EXPECT_TRUE(tmp_files(f.dir.path()).empty());
    }
}

TEST(CopyEngine, DestinationsThatCannotStartDropOutBeforeTheRead) {
    Fixture f(100000);
    // With a plain file at "d2" the folder "d2/A001" cannot be made, so this destination fails
    // before any data moves while its neighbours go on.
    write_file(f.dir / "d2", "a file where a folder should be");
    auto results = copy_file_multi(f.source, f.dests, {kAlgorithms, kBuffer}, {}).value();
    EXPECT_TRUE(results[0].success);
    EXPECT_TRUE(results[2].success);
    EXPECT_FALSE(results[1].success);
    EXPECT_EQ(results[1].error, fmt::format("Failed to create parent directory: {}: Not a directory (os error 20)",
                                            text::quoted(f.dir / "d2/A001")));
    EXPECT_TRUE(results[1].hashes.empty());
    EXPECT_EQ(results[1].bytes, 0u);

    // When no destination can start, every result says why and nothing is read.
    Calls calls;
    TransferControl control;
    control.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    const std::vector<fs::path> blocked = {f.dir / "d2/x/clip.mov", f.dir / "d2/y/clip.mov"};
    // The call still returns a value: even when each destination fails, the reasons are in the
    // results and not in the call's error.
    results = copy_file_multi(f.source, blocked, {kAlgorithms, kBuffer}, control).value();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.error && r.error->starts_with("Failed to create parent directory: "));
    }
    EXPECT_TRUE(calls.empty());
}

TEST(CopyEngine, SkipIfVerifiedLeavesIdenticalCopiesAlone) {
    Fixture f(500000);
    // Equal size with other bytes forces a comparison of content; a check of sizes alone would
    // wrongly skip this one.
    const std::string same_size_other = random_bytes(f.content.size(), 99);
    write_file(f.dests[0], f.content);           // identical
    write_file(f.dests[1], same_size_other);     // same size, other bytes
    write_file(f.dests[2], f.content + "tail");  // other size
    // A time a day back makes any rewrite visible, because a new file gets the current time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& d : f.dests) fs::last_write_time(d, old_time);

    const CopyConfig config{kAlgorithms, kBuffer, ConflictCheck::SkipIfVerified};
    auto results = copy_file_multi(f.source, f.dests, config, {}).value();
    // A skipped copy counts as success but has no digests and zero bytes, so callers must look at
    // skipped before they use either.
    EXPECT_TRUE(results[0].success && results[0].skipped);
    EXPECT_TRUE(results[0].hashes.empty());
    EXPECT_EQ(results[0].bytes, 0u);
    EXPECT_EQ(fs::last_write_time(f.dests[0]), old_time);
    // The decision is made for each destination on its own: one is skipped while the other two are
    // rewritten in the same call.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_TRUE(results[i].success && !results[i].skipped) << i;
        EXPECT_EQ(read_file(f.dests[i]), f.content);
    }

    // Everything identical: all left alone, nothing written.
    for (const auto& d : f.dests) fs::last_write_time(d, old_time);
    results = copy_file_multi(f.source, f.dests, config, {}).value();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(results[i].success && results[i].skipped) << i;
        EXPECT_EQ(fs::last_write_time(f.dests[i]), old_time);
    }

    // Overwrite rewrites even an identical copy.
    results = copy_file_multi(f.source, f.dests, {kAlgorithms, kBuffer, ConflictCheck::Overwrite}, {}).value();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(results[i].success && !results[i].skipped) << i;
        EXPECT_NE(fs::last_write_time(f.dests[i]), old_time);
    }

    // A zero buffer size reads with the default buffer: two files of one size
    // are not taken for identical.
    write_file(f.dests[0], same_size_other);
    results = copy_file_multi(f.source, std::vector<fs::path>{f.dests[0]},
                              {kAlgorithms, 0, ConflictCheck::SkipIfVerified}, {})
                  .value();
    // If the comparison really read with a buffer of zero bytes, both files would hash as empty
    // and the wrong content would be kept.
    EXPECT_FALSE(results[0].skipped);
    EXPECT_EQ(read_file(f.dests[0]), f.content);
    EXPECT_TRUE(tmp_files(f.dir.path()).empty());
}

TEST(CopyEngine, SourceChangingDuringTheCopyReplacesNoDestination) {
    // With 4 KiB buffers the reader is at most 32 * 4096 = 131072 bytes ahead at the first
    // callback, far from the 2 MiB at which the larger file is cut, so it always meets the new
    // end.
    for (const Shape& shape : {Shape{"serial", 200000, 4096}, Shape{"pipelined", 4u << 20, 4096}}) {
        for (const bool grow : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", shape.name, grow ? "grows" : "shrinks"));
            Fixture f(shape.size);
            for (const auto& d : f.dests) write_file(d, "previous copy");
            bool changed = false;
            TransferControl control;
            control.progress = [&](std::uint64_t, std::uint64_t) {
                // Only the first call changes the file. The stream below is a temporary that
                // closes at the end of its statement, so the added bytes are in the file before
                // the copy goes on.
                if (std::exchange(changed, true)) return;
                // The reader is at most one ring (32 small buffers) ahead here.
                if (grow) std::ofstream(f.source, std::ios::binary | std::ios::app) << "more bytes";
                else fs::resize_file(f.source, shape.size / 2);
            };
            auto results = copy_file_multi(f.source, f.dests, {kAlgorithms, shape.buffer}, control).value();
            // The copy reads to the real end of the file and not to the size seen at the start:
            // 200000 bytes become 200010 when grown and 100000 when cut, and that count is
            // reported.
            const std::uint64_t now = fs::file_size(f.source);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_FALSE(results[i].success);
                EXPECT_EQ(results[i].error, fmt::format("Size mismatch: expected {} got {}", f.content.size(), now));
                EXPECT_EQ(results[i].bytes, now);
                // Unlike a destination that fails to write, a size mismatch keeps the digests and
                // the byte count of what was read.
                EXPECT_EQ(results[i].hashes, digests_of(f.source));
                // The sizes have to be compared before any rename, or the older copy would already
                // be lost.
                EXPECT_EQ(read_file(f.dests[i]), "previous copy");
            }
            EXPECT_TRUE(tmp_files(f.dir.path()).empty());
        }
    }
}

TEST(CopyEngine, CancelBeforeTheFirstRead) {
    Fixture f;
    TransferControl control;
    // The flag is set before the call, so both entry points must look at it before they read or
    // report anything. Cancelling fails the whole call, and no results come back for single
    // destinations.
    control.cancel = std::make_shared<std::atomic<bool>>(true);
    bool reported = false;
    control.progress = [&](std::uint64_t, std::uint64_t) { reported = true; };
    auto multi = copy_file_multi(f.source, f.dests, {kAlgorithms, kBuffer}, control);
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().message(), "Offload cancelled by user");
    auto single = copy_file_single(f.source, f.dests[0], {kAlgorithms, kBuffer}, control);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(), "Offload cancelled by user");
    EXPECT_FALSE(reported);
    for (const auto& d : f.dests) EXPECT_FALSE(fs::exists(d));
    EXPECT_TRUE(tmp_files(f.dir.path()).empty());
}

TEST(CopyEngine, CancelWhilePaused) {
    // Both shapes pause early: the third call comes at 49152 of 200000 bytes, or at 12288 of
    // 3145745 with a lead of at most 131072.
    for (const Shape& shape : {kSerial, kPipelinedSmallBuffers}) {
        SCOPED_TRACE(shape.name);
        Fixture f(shape.size);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto pause = std::make_shared<std::atomic<bool>>(false);
        TransferControl control;
        control.cancel = cancel;
        control.pause = pause;
        // Atomic because the callback runs away from the test's own thread.
        std::atomic<int> calls{0};
        control.progress = [&](std::uint64_t, std::uint64_t) {
            if (++calls == 3) pause->store(true);
        };
        Result<std::vector<CopyFileResult>> r;
        std::thread worker([&] { r = copy_file_multi(f.source, f.dests, {kAlgorithms, shape.buffer}, control); });
        while (!pause->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Leaves time for buffers already on their way to be written; a copy that ignored the
        // pause would be likely to finish in this time and fail the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(tmp_files(f.dir.path()).size(), 3u);  // paused in the middle
        // The pause flag stays set, so the waiting copy must watch the cancel flag as well;
        // otherwise the join below would never return.
        cancel->store(true);
        worker.join();
        // Read only after the join, as the worker assigns r without a lock.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Offload cancelled by user");
        for (const auto& d : f.dests) EXPECT_FALSE(fs::exists(d));
        EXPECT_TRUE(tmp_files(f.dir.path()).empty());
    }
}

TEST(CopyEngine, PauseThenResumeGivesTheSameCopy) {
    for (const Shape& shape : {kSerial, kPipelinedSmallBuffers}) {
        SCOPED_TRACE(shape.name);
        Fixture f(shape.size);
        auto pause = std::make_shared<std::atomic<bool>>(false);
        TransferControl control;
        control.pause = pause;
        Calls calls;
        control.progress = [&](std::uint64_t d, std::uint64_t t) {
            calls.emplace_back(d, t);
            // Fires on the fourth call only. With "at least 4" the next call after the resume
            // would set the flag again, and nobody would clear it.
            if (calls.size() == 4) pause->store(true);
        };
        Result<std::vector<CopyFileResult>> r;
        std::thread worker([&] { r = copy_file_multi(f.source, f.dests, {kAlgorithms, shape.buffer}, control); });
        while (!pause->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pause->store(false);
        worker.join();
        ASSERT_TRUE(r);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE((*r)[i].success);
            EXPECT_EQ((*r)[i].hashes, digests_of(f.source));
            EXPECT_EQ(read_file(f.dests[i]), f.content);
        }
        // A pause neither drops, repeats nor adds a progress call. The plain vector can be read
        // here because the worker has been joined.
        EXPECT_EQ(calls, serial_calls(f.content.size(), shape.buffer));
    }
}

TEST(CopyEngine, SingleDestination) {
    Fixture f;
    Calls calls;
    TransferControl control;
    control.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    auto r = copy_file_single(f.source, f.dests[0], {kAlgorithms, kBuffer}, control).value();
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.bytes, f.content.size());
    EXPECT_EQ(r.hashes, digests_of(f.source));
    EXPECT_EQ(read_file(f.dests[0]), f.content);
    EXPECT_EQ(calls, serial_calls(f.content.size(), kBuffer));

    // The copy made above is identical to the source, so the second call has nothing to write.
    r = copy_file_single(f.source, f.dests[0], {kAlgorithms, kBuffer, ConflictCheck::SkipIfVerified}, {}).value();
    EXPECT_TRUE(r.success && r.skipped);
    EXPECT_TRUE(r.hashes.empty());

    // Every failure is the call's failure.
    auto missing = copy_file_single(f.dir / "nope.mov", f.dests[1], {kAlgorithms, kBuffer}, {});
    EXPECT_EQ(missing.error().message(), fmt::format("Cannot read source file: {}", text::quoted(f.dir / "nope.mov")));
    {
        const fs::path temp = AtomicWriter::temp_path_for(f.dests[1]);
        InjectedFault fault([&](const fs::path& t, std::uint64_t offset) -> std::optional<int> {
            // The first buffer, at offset 0, goes through and the next one, at 262144, fails, so
            // there is a partly written temporary file to clean up.
            return t == temp && offset > 0 ? std::optional<int>(EIO) : std::nullopt;
        });
        auto failed = copy_file_single(f.source, f.dests[1], {kAlgorithms, kBuffer}, {});
        ASSERT_FALSE(failed);
        // The message holds the writer's text alone, whereas the result string of copy_file_multi
        // has the system's reason appended.
        EXPECT_EQ(failed.error().message(), fmt::format("Failed to write to temp file: {}", text::quoted(temp)));
        EXPECT_FALSE(fs::exists(f.dests[1]));
    }
    bool grown = false;
    control.progress = [&](std::uint64_t, std::uint64_t) {
        if (!std::exchange(grown, true)) std::ofstream(f.source, std::ios::binary | std::ios::app) << "xyz";
    };
    // Small buffers make sure the first callback comes long before the end of the source, so the
    // three added bytes are read too: 3145745 expected, 3145748 copied. The fixture's source is
    // longer from here on, which is why this case stands last.
    auto mismatch = copy_file_single(f.source, f.dests[2], {kAlgorithms, 4096}, control);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              fmt::format("Size mismatch after copy: source={} copied={}", f.content.size(), f.content.size() + 3));
    EXPECT_FALSE(fs::exists(f.dests[2]));
    EXPECT_TRUE(tmp_files(f.dir.path()).empty());
}

TEST(CopyEngine, WholeCallFailures) {
    Fixture f(10);
    auto r = copy_file_multi(f.source, std::vector<fs::path>{}, {kAlgorithms, kBuffer}, {});
    EXPECT_EQ(r.error().message(), "No destinations specified");
    r = copy_file_multi(f.dir / "gone.mov", f.dests, {kAlgorithms, kBuffer}, {});
    EXPECT_EQ(r.error().message(), fmt::format("Cannot read source file: {}", text::quoted(f.dir / "gone.mov")));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "No such file or directory (os error 2)");
    // A source that cannot be read fails the call with the system's error.
    r = copy_file_multi(f.dir / "card", f.dests, {kAlgorithms, kBuffer}, {});
    // A folder can be opened for reading on Linux, and only the read itself fails. The error is
    // therefore the bare system text and not "Cannot read source file", and the temporary files
    // have to be gone all the same.
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
    EXPECT_TRUE(tmp_files(f.dir.path()).empty());
}

// Both entries lead to the same temporary path. The first finalize renames it away, so the second
// finds nothing to rename and fails, while the finished copy stays whole.
TEST(CopyEngine, OnePlaceNamedTwiceIsWrittenOnce) {
    Fixture f(300000);
    const std::vector<fs::path> dests = {f.dests[0], f.dests[0]};
    auto results = copy_file_multi(f.source, dests, {kAlgorithms, kBuffer}, {}).value();
    EXPECT_TRUE(results[0].success);
    EXPECT_FALSE(results[1].success);
    EXPECT_TRUE(results[1].error && results[1].error->starts_with("Failed to rename "));
    EXPECT_EQ(read_file(f.dests[0]), f.content);
    EXPECT_TRUE(tmp_files(f.dir.path()).empty());
}

// Sizes of 0 and 0 match, so the skip check would go on to hash the FIFO, and opening one for
// reading waits for a writer. The file type must be checked first; the final rename then puts a
// regular file in the FIFO's place.
TEST(CopyEngine, ADestinationThatIsAFifoIsNeitherReadNorSkipped) {
    Fixture f(0);  // an empty source has the size a FIFO reports
    ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0644), 0);
    const std::vector<fs::path> dests = {f.dir / "fifo"};
    auto results = copy_file_multi(f.source, dests, {kAlgorithms, kBuffer, ConflictCheck::SkipIfVerified}, {}).value();
    EXPECT_TRUE(results[0].success);
    EXPECT_FALSE(results[0].skipped);
    EXPECT_TRUE(fs::is_regular_file(f.dir / "fifo"));
}

TEST(CopyEngine, HugeBufferIsClamped) {
    Fixture f(100000);
    // A shift of 40 asks for a 1 TiB buffer, which must be cut down before anything is allocated.
    auto results = copy_file_multi(f.source, f.dests, {kAlgorithms, std::uint64_t{1} << 40}, {}).value();
    for (const auto& r : results) EXPECT_TRUE(r.success);
    EXPECT_EQ(read_file(f.dests[2]), f.content);
}

TEST(CopyEngine, QuickContentHashIsXxh128) {
    Fixture f(123457);
    const Hash128 h = quick_content_hash(f.source, 4096).value();
    // The reference value comes from the xxhsum program, which must be installed where the test
    // runs; -H2 selects the 128-bit hash.
    auto xxhsum = subprocess::run_process({"xxhsum", "-H2", f.source.string()}).value();
    // The digest is the first 32 hex digits of the line; the file name follows it.
    const std::string expected = xxhsum.stdout_bytes.substr(0, 32);
    // The high half is printed first, and each half is padded to 16 digits so that leading zeros
    // are kept.
    EXPECT_EQ(fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(h >> 64), static_cast<std::uint64_t>(h)),
              expected);
    auto missing = quick_content_hash(f.dir / "nope", 4096);
    EXPECT_EQ(missing.error().message(),
              fmt::format("Cannot open file for hash verification: {}", text::quoted(f.dir / "nope")));
    const auto decision =
        should_skip_conflict(f.source, f.dir / "nope", 123457, 4096, ConflictCheck::SkipIfVerified, std::nullopt);
    EXPECT_FALSE(decision.skip);
    EXPECT_FALSE(decision.source_hash);  // no destination: the source is not hashed
    write_file(f.dests[0], f.content);
    const auto same =
        should_skip_conflict(f.source, f.dests[0], 123457, 4096, ConflictCheck::SkipIfVerified, std::nullopt);
    EXPECT_TRUE(same.skip);
    // The decision hands back the hash it computed for the source, equal to that of
    // quick_content_hash.
    EXPECT_EQ(same.source_hash, h);
}

TEST(CopyEngine, AvailableSpace) {
    TempDir dir;
    // None of these folders exist yet, so the space is looked up at the nearest parent that does.
    EXPECT_TRUE(check_available_space(dir / "not/yet/there/clip.mov", 0));
    EXPECT_TRUE(check_available_space(dir.path(), 1));
    // 2^62 bytes divided by 2^40 is 2^22, the 4194304.0 TB in the message. The available amount
    // varies with the host, so only the two ends of the text are checked.
    const std::uint64_t huge = std::uint64_t{1} << 62;
    Status st = check_available_space(dir / "clip.mov", huge);
    ASSERT_FALSE(st);
    const std::string& m = st.error().message();
    EXPECT_TRUE(m.starts_with(fmt::format("Insufficient space on {}: ", text::quoted(dir / "clip.mov")))) << m;
    EXPECT_TRUE(m.ends_with(" available, 4194304.0 TB required")) << m;
    // A relative path whose first folder does not exist leaves no existing parent to ask, and the
    // check reports that instead of falling back to the current folder.
    st = check_available_space("korvel-no-such-folder-7f3a/clip.mov", 1);
    EXPECT_EQ(st.error().message(), "Cannot determine available space: no parent directory found");
}

TEST(CopyEngine, FormatBytes) {
    // Units step by 1024 and are chosen before rounding: 1048575 is below 1 MB, so it stays in KB,
    // where 1023.999 rounds to "1024.0 KB". Plain bytes have no decimal place.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {1099511627776, "1.0 TB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(CopyEngine, DropCachedPages) {
    Fixture f(1u << 20);
    {
        // Only clean pages can be dropped: put the test file on the disk first.
        const int fd = ::open(f.source.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::close(fd);
    }
    (void)read_file(f.source);  // now cached
    // Success alone would not prove that the pages are gone, so residency is checked as well
    // wherever the system can report it.
    ASSERT_TRUE(drop_cached_pages(f.source));
    if (auto pages = test::resident_pages(f.source)) {
        EXPECT_EQ(*pages, 0u);
    }
    // A file that is missing is reported as a failure and not passed over.
    EXPECT_FALSE(drop_cached_pages(f.dir / "nope"));
}

}  // namespace
}  // namespace korvel::copy_engine
