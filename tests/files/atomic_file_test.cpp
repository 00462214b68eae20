/*
 * Exercises whole-file replacement, writing and reading in pieces through an open folder, and the
 * errors these give, on real files in a temporary directory made for each test. Results are
 * checked from outside the tested code: unqualified read_file is the test helper, while
 * atomic_file::read_file is the function under test. The directory's entries are counted as well,
 * so a temporary file left beside the target shows up even when the content is right.
 */
#include "files/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "files/folder.hpp"
#include "support/temp_dir.hpp"

namespace korvel::atomic_file {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Counts direct children only, dotfiles included, so a leftover temporary file raises the count
// whatever its name.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

unsigned mode_of(const fs::path& p) {
    // Zeroed so that a failed stat gives mode 0, which matches none of the modes expected here.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file-type bits and keeps the permission and special bits: 0100640 becomes 0640.
    return st.st_mode & 07777;
}

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "settings.json";
    ASSERT_TRUE(replace_file(target, "one"));
    EXPECT_EQ(read_file(target), "one");
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(replace_file(target, std::string(100000, 'x')));
    EXPECT_EQ(read_file(target), std::string(100000, 'x'));
    EXPECT_EQ(mode_of(target), 0640u);  // an existing file keeps its mode
    EXPECT_EQ(entries(dir.path()), 1u);

    // Comes after the entry count because it adds a second file. Here the mode is passed in for a
    // file that does not exist yet.
    ASSERT_TRUE(replace_file(dir / "private", "p", 0600));
    EXPECT_EQ(mode_of(dir / "private"), 0600u);
}

// A file written and read a piece at a time through its folder is the file
// written and read whole; a piece that cannot be made leaves the old file.
TEST(AtomicFile, WrittenAndReadInPiecesThroughItsFolder) {
    TempDir dir;
    auto folder = files::Folder::open(dir.path());
    ASSERT_TRUE(folder) << folder.error().top_message();
    std::string expected;
    const Status written = replace_file_at_in_pieces(
        *folder, "big.mhl",
        [&](const Sink& sink) -> Status {
            // Neighbouring pieces differ in letter and length, so a lost, doubled or swapped
            // neighbour changes the result. Piece 27 is 1006 times 'b' plus a newline, 1007 bytes;
            // all 3000 come to 3,011,994 bytes.
            for (int i = 0; i < 3000; ++i) {
                const std::string piece = std::string(1000 + i % 7, static_cast<char>('a' + i % 26)) + "\n";
                expected += piece;
                KTRY(sink(piece));
            }
            return ok();
        },
        dir.path());
    ASSERT_TRUE(written) << written.error().top_message();
    EXPECT_EQ(read_file(dir / "big.mhl"), expected);
    EXPECT_EQ(entries(dir.path()), 1u);

    std::string read;
    std::size_t pieces = 0;
    ASSERT_TRUE(read_file_at_in_pieces(*folder, "big.mhl", dir.path(), [&](std::string_view piece) {
        ++pieces;
        read += piece;
    }));
    EXPECT_EQ(read, expected);
    // How the reader cuts the file is left open: the joined bytes must match, but the count need
    // not be the writer's 3000.
    EXPECT_GE(pieces, 1u);

    const Status refused = replace_file_at_in_pieces(
        *folder, "big.mhl",
        [](const Sink& sink) -> Status {
            // One piece is accepted before the failure, so there is partial output to discard: the
            // old content and the single entry must both survive it.
            KTRY(sink("new start"));
            return fail("the render failed");
        },
        dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().top_message(), "the render failed");
    EXPECT_EQ(read_file(dir / "big.mhl"), expected);
    EXPECT_EQ(entries(dir.path()), 1u);
    EXPECT_FALSE(read_file_at_in_pieces(*folder, "none.mhl", dir.path(), [](std::string_view) {}));
}

TEST(AtomicFile, SymbolicLinkKeepsPointingAtTheReplacedFile) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "settings.json", "old");
    fs::create_symlink(dir / "real" / "settings.json", dir / "link.json");
    ASSERT_TRUE(replace_file(dir / "link.json", "new"));
    // Renaming over the link's own name would turn it into a regular file and leave "old" in the
    // real one, so both ends are checked.
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "real" / "settings.json"), "new");
}

TEST(AtomicFile, FailuresLeaveTheTargetAlone) {
    TempDir dir;
    auto missing = replace_file(dir / "no-folder" / "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().top_message().find("Cannot create temporary file"), std::string::npos);

    fs::create_directory(dir / "occupied");  // a folder where the file should go
    write_file(dir / "occupied" / "keep", "k");
    ASSERT_FALSE(replace_file(dir / "occupied", "x"));
    EXPECT_EQ(read_file(dir / "occupied" / "keep"), "k");
    // The one entry is "occupied": the missing parent was not created, and neither failed call
    // left a temporary file.
    EXPECT_EQ(entries(dir.path()), 1u);

    EXPECT_FALSE(atomic_file::read_file(dir / "nothing"));
    EXPECT_FALSE(atomic_file::read_file(dir / "occupied"));
}

// Drops the bytes and keeps the error, so that reads fit the same Status column as writes.
Status read_status(const fs::path& path) {
    auto bytes = atomic_file::read_file(path);
    if (!bytes) return fail(std::move(bytes).error());
    return ok();
}

// Callers tell a missing file from one that cannot be read by the kind.
TEST(AtomicFile, FailuresTellTheirKind) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "file", "f");
    struct Case {
        const char* what;
        Status outcome;
        ErrorKind kind;
    };
    // All five calls run while the table is built, before the first check. Reading below a regular
    // file counts as NotFound too, although the system reports ENOTDIR there and not ENOENT.
    const Case cases[] = {
        {"read of a missing file", read_status(dir / "nothing"), ErrorKind::NotFound},
        {"read below a file", read_status(dir / "file" / "x"), ErrorKind::NotFound},
        {"read of a folder", read_status(dir / "folder"), ErrorKind::Io},
        {"write into a missing folder", replace_file(dir / "no-folder" / "f", "x"), ErrorKind::NotFound},
        {"write onto a folder", replace_file(dir / "folder", "x"), ErrorKind::Io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error().kind(), c.kind) << c.outcome.error().chain();
    }
}

}  // namespace
}  // namespace korvel::atomic_file
