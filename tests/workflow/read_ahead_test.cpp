#include "workflow/read_ahead.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copy_engine/atomic_writer.hpp"
#include "files/folder.hpp"
#include "hash/hash_engine.hpp"
#include "support/temp_dir.hpp"
#include "workflow/verify_ahead.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using test::TempDir;

// The digests the read ahead kept for the copy at `path` are taken, and are
// those a read of the copy now gives.
void expect_taken_as_read_now(VerifyAhead& ahead, const fs::path& path, const hash_engine::HashConfig& config) {
    const auto taken = ahead.take(path, [](std::uint64_t) {});
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(*taken) << taken->error().top_message();
    const auto now = hash_engine::hash_file(path, config);
    ASSERT_TRUE(now) << now.error().top_message();
    EXPECT_EQ(**taken, *now);
}

// Jobs taken out of the order they were queued in (the read-back in turn
// takes the second destination's after the first's) each give their own
// result; a ticket waited for again, or asked about, has ended, though its
// slot is gone.
TEST(ReadAhead, TicketsTakenOutOfOrderAndAgainKeepTheirOwnEnd) {
    ReadAhead ahead(2, CancelToken{}, PauseToken{});
    std::vector<std::shared_ptr<std::size_t>> results;
    for (std::size_t i = 0; i < 6; ++i) {
        auto out = std::make_shared<std::size_t>(0);
        results.push_back(out);
        EXPECT_EQ(ahead.push([out, i](const hash_engine::TransferControl&) { *out = i + 100; }), i);
    }
    for (const std::size_t ticket : {4, 1, 5, 0, 3, 2}) {
        ahead.wait(ticket, nullptr);
        EXPECT_EQ(*results[ticket], ticket + 100) << "ticket " << ticket;
        EXPECT_TRUE(ahead.done(ticket));
    }
    std::atomic<int> progress_calls = 0;
    ahead.wait(4, [&](std::uint64_t) { ++progress_calls; });
    EXPECT_TRUE(ahead.done(4));
    EXPECT_EQ(progress_calls.load(), 0);
}

// A copy read back ahead gives the digests a read of it now would give, in
// the order the job's algorithms come in, whatever its path's text (the
// name below its folder is what is read and looked at again), and once.
TEST(VerifyAhead, TakesTheDigestsOfTheCopyReadOnce) {
    struct Case {
        const char* name;
        const char* rel;   // below the destination folder
        const char* path;  // the path the copy is known by, below the test folder
        bool written;
        std::vector<HashAlgorithm> algorithms;
    };
    const std::vector<Case> cases = {
        {"path ends with the name",
         "A001/clip.mov",
         "dest/A001/clip.mov",
         true,
         {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {"path spelt otherwise",
         "A001/clip.mov",
         "elsewhere/renamed.mov",
         true,
         {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {"every algorithm",
         "clip.mov",
         "dest/clip.mov",
         true,
         {HashAlgorithm::XXH64, HashAlgorithm::XXH3, HashAlgorithm::XXH128, HashAlgorithm::SHA256, HashAlgorithm::MD5}},
        {"copy not there", "A001/missing.mov", "dest/A001/missing.mov", false, {HashAlgorithm::XXH64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "dest" / c.rel;
        if (c.written) test::write_file(file, std::string(70'000, 'k') + c.name);
        auto folder = files::Folder::open_or_create(dir / "dest");
        ASSERT_TRUE(folder) << folder.error().top_message();
        const hash_engine::HashConfig config{c.algorithms, 64 * 1024};

        VerifyAhead ahead(config, 2, CancelToken{}, PauseToken{});
        copy_engine::DestFile dest;
        dest.root = std::make_shared<const files::Folder>(std::move(*folder));
        dest.rel = c.rel;
        dest.path = dir / c.path;
        ahead.read(dest);
        EXPECT_TRUE(ahead.has(dir / c.path));

        const auto taken = ahead.take(dir / c.path, [](std::uint64_t) {});
        if (!c.written) {
            EXPECT_FALSE(taken.has_value());
        } else {
            ASSERT_TRUE(taken.has_value());
            ASSERT_TRUE(*taken) << taken->error().top_message();
            const auto now = hash_engine::hash_file(file, config);
            ASSERT_TRUE(now) << now.error().top_message();
            EXPECT_EQ(**taken, *now);
        }
        EXPECT_FALSE(ahead.has(dir / c.path));
        EXPECT_FALSE(ahead.take(dir / c.path, [](std::uint64_t) {}).has_value());
    }
}

// A copy made again and read again before its first read was taken: what is
// taken is the second read, of the copy as it now is.
TEST(VerifyAhead, ACopyReadAgainGivesItsLastRead) {
    TempDir dir;
    const fs::path file = dir / "dest/A001/clip.mov";
    test::write_file(file, std::string(90'000, 'a'));
    auto folder = files::Folder::open_or_create(dir / "dest");
    ASSERT_TRUE(folder) << folder.error().top_message();
    const hash_engine::HashConfig config{{HashAlgorithm::XXH64, HashAlgorithm::SHA256}, 64 * 1024};
    VerifyAhead ahead(config, 1, CancelToken{}, PauseToken{});
    copy_engine::DestFile dest;
    dest.root = std::make_shared<const files::Folder>(std::move(*folder));
    dest.rel = "A001/clip.mov";
    dest.path = file;
    ahead.read(dest);
    test::write_file(file, std::string(50'000, 'b'));
    ahead.read(dest);

    ASSERT_NO_FATAL_FAILURE(expect_taken_as_read_now(ahead, file, config));
    EXPECT_FALSE(ahead.has(file));
}

// The reads of a card of many small files on two destinations, more than
// one block of kept digests, each copy taken with its own digests: taken in
// the read-back's order (the first destination's, then the second's), with
// the first destination's copies read again into the digests' freed room
// before the second's are taken.
TEST(VerifyAhead, ManyCopiesOnTwoFoldersEachKeepTheirOwnDigests) {
    TempDir dir;
    const hash_engine::HashConfig config{{HashAlgorithm::XXH64, HashAlgorithm::SHA256}, 64 * 1024};
    constexpr int kFiles = 2'100;  // per folder: together more than one block
    std::vector<std::shared_ptr<const files::Folder>> roots;
    for (const char* name : {"one", "two"}) {
        for (int i = 0; i < kFiles; ++i)
            test::write_file(dir / name / fmt::format("F{:04}.bin", i), fmt::format("{}{}", name, i));
        auto folder = files::Folder::open_or_create(dir / name);
        ASSERT_TRUE(folder) << folder.error().top_message();
        roots.push_back(std::make_shared<const files::Folder>(std::move(*folder)));
    }
    VerifyAhead ahead(config, 2, CancelToken{}, PauseToken{});
    const auto read = [&](std::size_t root, int i) {
        copy_engine::DestFile dest;
        dest.root = roots[root];
        dest.rel = fmt::format("F{:04}.bin", i);
        dest.path = dir / (root == 0 ? "one" : "two") / dest.rel;
        ahead.read(dest);
        return dest.path;
    };
    const auto take_and_check = [&](const fs::path& path) {
        SCOPED_TRACE(path.string());
        expect_taken_as_read_now(ahead, path, config);
    };
    std::vector<fs::path> first, second;
    for (int i = 0; i < kFiles; ++i) {
        first.push_back(read(0, i));
        second.push_back(read(1, i));
    }
    for (const fs::path& path : first) take_and_check(path);
    for (int i = 0; i < kFiles; ++i) {
        test::write_file(first[i], fmt::format("again {}", i));
        read(0, i);
    }
    for (const fs::path& path : second) take_and_check(path);
    for (const fs::path& path : first) take_and_check(path);
}

}  // namespace
}  // namespace korvel::workflow
