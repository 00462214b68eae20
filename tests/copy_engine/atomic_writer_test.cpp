/*
 * Checks the writer that collects data in a temporary file next to the destination and renames it
 * into place at the end. A writer starts with create, takes any number of writes, and ends with
 * finalize, abort or its destructor; the first is the one way for the destination to change. The
 * tests work on real files in a TempDir and look at the destination and the temporary path before
 * and after each step. Failures come from real obstacles such as folders, links and FIFOs in the
 * way, or from a FileFaults object handed to create.
 */
#include "copy_engine/atomic_writer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "copy_engine/page_cache.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvel::copy_engine {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::read_file;
using test::resident_pages;
using test::TempDir;
using test::write_file;

// The suffix is appended and never replaces an extension, so even a destination that already ends
// in ".tmp" gets a temporary path different from itself.
TEST(AtomicWriter, TempPathAppendsTmpToTheLastComponent) {
    EXPECT_EQ(AtomicWriter::temp_path_for("clip.mov"), fs::path("clip.mov.tmp"));
    EXPECT_EQ(AtomicWriter::temp_path_for("/d/a.tmp"), fs::path("/d/a.tmp.tmp"));
    EXPECT_EQ(AtomicWriter::temp_path_for("/d/A001/noext"), fs::path("/d/A001/noext.tmp"));
}

TEST(AtomicWriter, TempPathOfALongNameStaysWithinTheNameLimit) {
    // 251 bytes is the longest name that still takes the plain suffix, as 251 + 4 = 255; the names
    // of 252, 253 and 255 bytes below all have to be shortened.
    const std::string longest(255, 'n');
    // Names whose ".tmp" form would pass 255 bytes: plain, one byte short of
    // the limit, and one cut in the middle of a three-byte character.
    std::string cjk;
    while (cjk.size() + 3 <= 253) cjk += "\xe5\x90\x8d";  // each one character of three bytes
    // The loop stops at 84 characters or 252 bytes; the leading "x" makes it 253 and moves the
    // character boundaries to 1, 4, 7 and so on, so a cut at a multiple of three lands inside a
    // character.
    cjk = "x" + cjk;
    for (const std::string& name : {longest, std::string(252, 'n'), cjk}) {
        SCOPED_TRACE(name.size());
        const fs::path temp = AtomicWriter::temp_path_for(fs::path("/d/A001") / name);
        // The temporary file must share the destination's folder, because a rename cannot cross
        // file systems.
        EXPECT_EQ(temp.parent_path(), fs::path("/d/A001"));
        const std::string t = temp.filename().native();
        EXPECT_LE(t.size(), 255u);
        EXPECT_TRUE(t.ends_with(".tmp"));
        EXPECT_TRUE(text::is_valid_utf8(t));
        // The path depends on the destination alone, which lets other code work out where a writer
        // keeps its data; the copy engine tests rely on this.
        EXPECT_EQ(temp, AtomicWriter::temp_path_for(fs::path("/d/A001") / name));
    }
    // Two long names that share their first bytes keep their own.
    EXPECT_NE(AtomicWriter::temp_path_for("/d/" + longest),
              AtomicWriter::temp_path_for("/d/" + std::string(254, 'n') + "m"));
    // A name that takes the suffix within the limit keeps the plain form.
    EXPECT_EQ(AtomicWriter::temp_path_for("/d/" + std::string(251, 'n')),
              fs::path("/d/" + std::string(251, 'n') + ".tmp"));
}

TEST(AtomicWriter, WritesAFileWithTheLongestName) {
    TempDir dir;
    const fs::path dest = dir / std::string(255, 'c');
    auto w = AtomicWriter::create(dest);
    ASSERT_TRUE(w) << w.error().top_message();
    ASSERT_TRUE(fs::exists(w->temp_path()));
    ASSERT_TRUE(w->write(bytes_of("long name")));
    ASSERT_TRUE(std::move(*w).finalize());
    EXPECT_EQ(read_file(dest), "long name");
    // The single entry is the destination, so the shortened temporary name has left nothing
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicWriter, WritesIntoAFolderChainThatDoesNotExistYet) {
    TempDir dir;
    const fs::path dest = dir / "a/b/c/clip.mov";
    auto w = AtomicWriter::create(dest).value();
    EXPECT_EQ(w.temp_path(), dir / "a/b/c/clip.mov.tmp");
    ASSERT_TRUE(w.write(bytes_of("hello ")));
    ASSERT_TRUE(w.write(bytes_of("world")));
    EXPECT_EQ(w.bytes_written(), 11u);
    EXPECT_FALSE(fs::exists(dest));
    // std::move is only a cast here: w stays a live object, and the write further down meets its
    // consumed state and gets an error.
    ASSERT_TRUE(std::move(w).finalize());
    EXPECT_EQ(read_file(dest), "hello world");
    EXPECT_FALSE(fs::exists(dir / "a/b/c/clip.mov.tmp"));
    // Consumed: nothing more can be written, and destruction changes nothing.
    EXPECT_EQ(w.write(bytes_of("x")).error().message(), "AtomicWriter already consumed");
}

TEST(AtomicWriter, OldContentStaysUntilTheNewOneIsInPlace) {
    TempDir dir;
    const fs::path dest = dir / "clip.mov";
    write_file(dest, "old content");
    auto w = AtomicWriter::create(dest).value();
    ASSERT_TRUE(w.write(bytes_of("new content, longer")));
    EXPECT_EQ(read_file(dest), "old content");
    // Written bytes can be read from the temporary file before finalize, so the writer holds none
    // of them back in a buffer of its own.
    EXPECT_EQ(read_file(w.temp_path()), "new content, longer");
    ASSERT_TRUE(std::move(w).finalize());
    EXPECT_EQ(read_file(dest), "new content, longer");
}

TEST(AtomicWriter, AbandonedWritersLeaveNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "kept.mov", "old");
    {
        // Aborted: the older destination is untouched.
        auto w = AtomicWriter::create(dir / "kept.mov").value();
        ASSERT_TRUE(w.write(bytes_of("partial")));
        std::move(w).abort();
        // Checked while w is still alive, so it is abort that removes the file and not the
        // destructor.
        EXPECT_FALSE(fs::exists(dir / "kept.mov.tmp"));
    }
    EXPECT_EQ(read_file(dir / "kept.mov"), "old");
    {
        // Destroyed after some writes without finalize.
        auto w = AtomicWriter::create(dir / "dropped.mov").value();
        ASSERT_TRUE(w.write(bytes_of("partial")));
        EXPECT_TRUE(fs::exists(dir / "dropped.mov.tmp"));
    }
    // Checked after the scope has closed, because here the destructor does the removal.
    EXPECT_FALSE(fs::exists(dir / "dropped.mov.tmp"));
    EXPECT_FALSE(fs::exists(dir / "dropped.mov"));
    {
        // Moved: only the new owner's end counts.
        auto w = AtomicWriter::create(dir / "moved.mov").value();
        // The moved-from w is destroyed in this scope too. It must have given up the temporary
        // file, or there would be two owners to clean it up.
        AtomicWriter other = std::move(w);
        ASSERT_TRUE(other.write(bytes_of("abc")));
        ASSERT_TRUE(std::move(other).finalize());
    }
    EXPECT_EQ(read_file(dir / "moved.mov"), "abc");
    EXPECT_FALSE(fs::exists(dir / "moved.mov.tmp"));
}

// Creation and writing succeed since they touch only the temporary path; the folder gets in the
// way at the rename, the last step. The writer then has to clean up by itself, and the error keeps
// the system's reason as its cause.
TEST(AtomicWriter, FailedRenameRemovesTheTemporaryFile) {
    TempDir dir;
    const fs::path dest = dir / "clip.mov";
    write_file(dest / "inside", "x");  // the destination is a non-empty folder
    auto w = AtomicWriter::create(dest).value();
    ASSERT_TRUE(w.write(bytes_of("data")));
    // Taken now because finalize consumes the writer.
    const fs::path temp = w.temp_path();
    Status st = std::move(w).finalize();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("Failed to rename {} -> {}", text::quoted(temp), text::quoted(dest)));
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::is_directory(dest));
}

TEST(AtomicWriter, CreationErrors) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto r = AtomicWriter::create(dir / "file/sub/clip.mov");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("Failed to create parent directory: {}", text::quoted(dir / "file/sub")));
    EXPECT_NE(r.error().cause(), nullptr);

    // A folder already sits at the temporary path, so it cannot be opened as a file.
    fs::create_directories(dir / "clip.mov.tmp");
    r = AtomicWriter::create(dir / "clip.mov");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Failed to create temp file: {}", text::quoted(dir / "clip.mov.tmp")));

    // A symbolic link at the temporary path is refused, and what it points
    // at keeps its content.
    write_file(dir / "precious", "camera original");
    // Following the link would truncate or overwrite the file it points to, a file that has
    // nothing to do with this copy.
    fs::create_symlink(dir / "precious", dir / "link.mov.tmp");
    r = AtomicWriter::create(dir / "link.mov");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Failed to create temp file: {}", text::quoted(dir / "link.mov.tmp")));
    EXPECT_EQ(read_file(dir / "precious"), "camera original");

    // A FIFO there neither blocks the creation nor is removed.
    ASSERT_EQ(::mkfifo((dir / "pipe.mov.tmp").c_str(), 0644), 0);
    // Opening a FIFO for writing normally waits until a reader appears, so a plain open would hang
    // the test here instead of failing it.
    r = AtomicWriter::create(dir / "pipe.mov");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Failed to create temp file: {}", text::quoted(dir / "pipe.mov.tmp")));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.mov.tmp"));
}

TEST(AtomicWriter, InjectedWriteFailure) {
    TempDir dir;
    auto faults = std::make_shared<test::FileFaults>();
    // The hook sees the offset at which a write starts: "abc" starts at 0 and passes, "def" starts
    // at 3 and gets EIO.
    faults->write_fault = [](const fs::path&, std::uint64_t offset) -> std::optional<int> {
        return offset >= 3 ? std::optional<int>(EIO) : std::nullopt;
    };
    auto w = AtomicWriter::create(dir / "clip.mov", faults).value();
    EXPECT_TRUE(w.write(bytes_of("abc")));
    Status st = w.write(bytes_of("def"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("Failed to write to temp file: {}", text::quoted(w.temp_path())));
    // The outer message names the file and the cause holds the system's error, so callers can show
    // either or both.
    EXPECT_EQ(st.error().cause()->message(), "Input/output error (os error 5)");
}

TEST(AtomicWriter, LargeFileIsWrittenBackAndDroppedFromTheCache) {
    TempDir dir;
    const fs::path dest = dir / "large.bin";
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(3);
    std::string chunk(1u << 20, '\0');
    for (char& c : chunk) c = static_cast<char>(rng());
    auto w = AtomicWriter::create(dest).value();
    constexpr int kChunks = 72;  // crosses two write-back windows
    for (int i = 0; i < kChunks; ++i) {
        // The index in the first byte makes each 1 MiB chunk unique, so chunks that are swapped,
        // lost or repeated show up when the file is read back.
        chunk[0] = static_cast<char>(i);
        ASSERT_TRUE(w.write(bytes_of(chunk)));
    }
    ASSERT_TRUE(std::move(w).finalize());
    // Must come before read_file, which would bring the pages back into the cache. Where residency
    // cannot be determined the check is left out.
    if (auto pages = resident_pages(dest)) {
        EXPECT_EQ(*pages, 0u);
    }
    ASSERT_EQ(fs::file_size(dest), std::uintmax_t{kChunks} << 20);
    const std::string back = read_file(dest);
    for (int i = 0; i < kChunks; ++i) {
        chunk[0] = static_cast<char>(i);
        ASSERT_EQ(std::string_view(back).substr(std::size_t(i) << 20, 1u << 20), chunk) << i;
    }
}

}  // namespace
}  // namespace korvel::copy_engine
