// Copies made durable together: many writers of one file system hand their
// files to one sync group, from several threads at once, as the copy
// workers of a run do.
#include "copy_engine/sync_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "copy_engine/atomic_writer.hpp"
#include "support/temp_dir.hpp"

namespace korvel::copy_engine {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::read_file;
using test::TempDir;

bool any_tmp_below(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".tmp") return true;
    return false;
}

struct Drive {
    std::shared_ptr<const files::Folder> root;
    std::shared_ptr<SyncGroup> group;

    explicit Drive(const fs::path& folder)
        : root(std::make_shared<const files::Folder>(files::Folder::open(folder).value())),
          group(SyncGroup::of(*root)) {}

    DestFile file(const fs::path& folder, const std::string& rel) const {
        DestFile f;
        f.root = root;
        f.rel = rel;
        f.path = folder / rel;
        f.sync_group = group;
        return f;
    }
};

std::string content_of(int thread, int file) { return fmt::format("frame {} of writer {}\n", file, thread); }

TEST(SyncGroup, FilesOfManyWritersAreAllInPlaceWithTheirContent) {
    TempDir dir;
    const Drive drive(dir.path());
    ASSERT_TRUE(drive.group);
    constexpr int kWriters = 8;
    constexpr int kFiles = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kFiles; ++i) {
                auto writer = AtomicWriter::create(drive.file(dir.path(), fmt::format("S{}/F{:04}.ari", t, i)));
                if (!writer || !writer->write(bytes_of(content_of(t, i))) || !std::move(*writer).finalize()) ++failures;
            }
        });
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kWriters; ++t)
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(read_file(dir.path() / fmt::format("S{}/F{:04}.ari", t, i)), content_of(t, i));
    EXPECT_FALSE(any_tmp_below(dir.path()));
}

// Files handed over together (start_finalize, then finalize of each), as a
// copy hands over the files of all its destinations before waiting.
TEST(SyncGroup, FilesHandedOverBeforeAnyIsWaitedForAreAllInPlace) {
    TempDir dir;
    const Drive drive(dir.path());
    std::vector<AtomicWriter> writers;
    writers.reserve(5);  // no writer moves once handed over
    for (int i = 0; i < 5; ++i) {
        writers.push_back(AtomicWriter::create(drive.file(dir.path(), fmt::format("F{}.dpx", i))).value());
        ASSERT_TRUE(writers.back().write(bytes_of(content_of(0, i))));
    }
    for (AtomicWriter& w : writers) EXPECT_TRUE(w.start_finalize());
    for (AtomicWriter& w : writers) EXPECT_TRUE(std::move(w).finalize());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(read_file(dir.path() / fmt::format("F{}.dpx", i)), content_of(0, i));
    EXPECT_FALSE(any_tmp_below(dir.path()));
}

// A file whose drive left after its data was written is not given its name:
// its finalize fails with the check's error and leaves nothing, while the
// files synchronised with it are in place.
TEST(SyncGroup, AFileWhoseDriveLeftBeforeItsRenameFailsAlone) {
    TempDir dir;
    const Drive drive(dir.path());
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::vector<AtomicWriter> writers;
    writers.reserve(3);
    for (int i = 0; i < 3; ++i) {
        DestFile f = drive.file(dir.path(), fmt::format("F{}.exr", i));
        if (i == 1)
            f.check = [gone]() -> Status {
                if (gone->load()) return fail(ErrorKind::NotFound, "Drive is no longer mounted");
                return ok();
            };
        writers.push_back(AtomicWriter::create(std::move(f)).value());
        ASSERT_TRUE(writers.back().write(bytes_of(content_of(0, i))));
    }
    gone->store(true);
    for (AtomicWriter& w : writers) EXPECT_TRUE(w.start_finalize());
    std::vector<Status> done;
    for (AtomicWriter& w : writers) done.push_back(std::move(w).finalize());
    EXPECT_TRUE(done[0]);
    ASSERT_FALSE(done[1]);
    EXPECT_EQ(done[1].error().message(), "Drive is no longer mounted");
    EXPECT_TRUE(done[2]);
    EXPECT_FALSE(fs::exists(dir.path() / "F1.exr"));
    EXPECT_EQ(read_file(dir.path() / "F2.exr"), content_of(0, 2));
    EXPECT_FALSE(any_tmp_below(dir.path()));
}

}  // namespace
}  // namespace korvel::copy_engine
