#include "files/folder_walk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/ignore.hpp"
#include "files/source_paths.hpp"
#include "support/temp_dir.hpp"

namespace korvel::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string type_text(fs::file_type type) {
    switch (type) {
        case fs::file_type::regular: return "file";
        case fs::file_type::directory: return "folder";
        case fs::file_type::symlink: return "link";
        default: return "other";
    }
}

// "depth rel_path (type)" of every entry visited, in visiting order.
std::vector<std::string> visits(const fs::path& root, std::span<const std::string_view> ignore,
                                const WalkOptions& options = {},
                                std::function<Visit(const WalkEntry&)> answer = nullptr) {
    std::vector<std::string> out;
    Status st = walk(
        root, ignore,
        [&](const WalkEntry& e) -> Result<Visit> {
            out.push_back(fmt::format("{} {} ({})", e.depth, e.rel_path, type_text(e.type)));
            EXPECT_EQ(e.rel_path, source_paths::relative_path(root, e.path));
            return answer ? answer(e) : Visit::Continue;
        },
        options);
    EXPECT_TRUE(st.has_value()) << st.error().top_message();
    return out;
}

// The same order by a plain recursion over the listings.
void listed(const fs::path& root, const fs::path& folder, int depth, std::vector<std::string>& out) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const fs::file_type type = e.symlink_status().type();
        out.push_back(fmt::format("{} {} ({})", depth, source_paths::relative_path(root, e.path()), type_text(type)));
        if (type == fs::file_type::directory) listed(root, e.path(), depth + 1, out);
    }
}

fs::path make_card(const TempDir& dir) {
    const fs::path card = dir / "A001";
    for (const char* f : {"CLIPS/A001C001.MOV", "CLIPS/A001C002.MOV", "CLIPS/SUB/deep/x.mxf", "META/info.xml",
                          "top.txt", "EMPTY/.keep"})
        write_file(card / f, f);
    fs::create_directories(card / "NOTHING");
    return card;
}

TEST(Walk, VisitsDepthFirstInListingOrder) {
    TempDir dir;
    const fs::path card = make_card(dir);
    std::vector<std::string> expected;
    listed(card, card, 0, expected);
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(visits(card, {}), expected);
    // A root given with a trailing separator names the same tree.
    EXPECT_EQ(visits(fs::path(card.string() + "/"), {}), expected);
}

TEST(Walk, LeavesOutIgnoredEntriesAndFoldersTheVisitorSkips) {
    TempDir dir;
    const fs::path card = dir / "card";
    for (const char* f : {"A/clip.mov", "A/.DS_Store", "A/._clip.mov", "A/render.tmp", "ascmhl/0001.mhl",
                          "A/ascmhl/0002.mhl", "B/keep.mov", "Thumbs.db"})
        write_file(card / f, f);
    auto seen = visits(card, DEFAULT_IGNORE_PATTERNS);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"0 A (folder)", "0 B (folder)", "1 A/clip.mov (file)", "1 B/keep.mov (file)"}));

    // A folder answered Skip is visited itself, but not listed.
    auto skipped = visits(card, DEFAULT_IGNORE_PATTERNS, {},
                          [](const WalkEntry& e) { return e.rel_path == "A" ? Visit::Skip : Visit::Continue; });
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"0 A (folder)", "0 B (folder)", "1 B/keep.mov (file)"}));
    // Without an ignore rule every entry is visited.
    EXPECT_EQ(visits(card, {}).size(), 12u);
}

TEST(Walk, LinksAreEnteredOnlyWhenFollowedAndEveryFolderOnce) {
    TempDir dir;
    const fs::path card = dir / "card";
    write_file(card / "A/one.mov", "1");
    write_file(card / "B/two.mov", "2");
    fs::create_directory_symlink(card, card / "A/back-to-card");
    fs::create_directory_symlink(card / "B", card / "A/to-B");
    fs::create_symlink(card / "A/one.mov", card / "B/one-link.mov");

    auto plain = visits(card, {});
    std::sort(plain.begin(), plain.end());
    EXPECT_EQ(plain,
              (std::vector<std::string>{"0 A (folder)", "0 B (folder)", "1 A/back-to-card (link)", "1 A/one.mov (file)",
                                        "1 A/to-B (link)", "1 B/one-link.mov (link)", "1 B/two.mov (file)"}));

    // Followed, each folder is listed once, under whichever name the walk
    // reaches first; the link back to the root is never listed.
    WalkOptions follow;
    follow.follow_links = true;
    std::map<std::string, int> files_seen;
    int folders_visited = 0;
    ASSERT_TRUE(walk(
        card, {},
        [&](const WalkEntry& e) -> Result<Visit> {
            EXPECT_NE(e.type, fs::file_type::symlink) << e.rel_path;
            if (e.type == fs::file_type::regular) ++files_seen[e.path.filename().string()];
            if (e.type == fs::file_type::directory) ++folders_visited;
            return Visit::Continue;
        },
        follow));
    // one.mov is reached once as itself and once through B's file link.
    EXPECT_EQ(files_seen, (std::map<std::string, int>{{"one-link.mov", 1}, {"one.mov", 1}, {"two.mov", 1}}));
    EXPECT_EQ(folders_visited, 4);  // A, B and the two links to folders
}

TEST(Walk, FailuresArePassedOverOrEndTheWalkAsTheCallerSays) {
    TempDir dir;
    const fs::path card = dir / "card";
    write_file(card / "gone/x.mov", "x");
    write_file(card / "stays/y.mov", "y");
    fs::create_symlink(card / "nowhere", card / "dangling");

    std::vector<WalkFailure> failures;
    WalkOptions passing;
    passing.follow_links = true;
    passing.on_failure = [&](const WalkFailure& f) -> Status {
        failures.push_back(f);
        return ok();
    };
    WalkOptions ending = passing;
    ending.on_failure = [&](const WalkFailure& f) -> Status {
        failures.push_back(f);
        return fail(ErrorKind::Io, f.error.message());
    };
    // The visitor removes "gone" before the walk lists it.
    std::vector<std::string> visited;
    auto visitor = [&](const WalkEntry& e) -> Result<Visit> {
        visited.push_back(e.rel_path);
        if (e.rel_path == "gone") fs::remove_all(e.path);
        return Visit::Continue;
    };

    // Passed over: the walk goes on with everything else.
    ASSERT_TRUE(walk(card, {}, visitor, passing));
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{"gone", "stays", "stays/y.mov"}));
    ASSERT_EQ(failures.size(), 2u);
    std::sort(failures.begin(), failures.end(),
              [](const WalkFailure& a, const WalkFailure& b) { return a.path < b.path; });
    EXPECT_EQ(failures[0].step, WalkFailure::Step::ReadType);
    EXPECT_EQ(failures[0].path, card / "dangling");
    EXPECT_EQ(failures[1].step, WalkFailure::Step::ListFolder);
    EXPECT_EQ(failures[1].path, card / "gone");
    EXPECT_EQ(failures[1].error, std::errc::no_such_file_or_directory);

    // An error from the failure policy ends the walk with it.
    failures.clear();
    write_file(card / "gone/x.mov", "x");
    fs::remove(card / "dangling");
    visited.clear();
    Status ended = walk(
        card, {},
        [&](const WalkEntry& e) -> Result<Visit> {
            visited.push_back(e.rel_path);
            if (e.rel_path == "gone") {
                fs::remove_all(e.path);
                return Visit::Continue;
            }
            return Visit::Skip;
        },
        ending);
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().is(ErrorKind::Io));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, card / "gone");
    EXPECT_EQ(visited.back(), "gone");

    // A missing root is a failure to list it; passed over, nothing is visited.
    failures.clear();
    visited.clear();
    ASSERT_TRUE(walk(dir / "missing", {}, visitor, passing));
    EXPECT_TRUE(visited.empty());
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].step, WalkFailure::Step::ListFolder);
    EXPECT_EQ(failures[0].path, dir / "missing");
    // With no policy, every failure is passed over.
    ASSERT_TRUE(walk(dir / "missing", {}, visitor));
}

// A walk lists the folders and looks at them through the file calls it is
// given: a folder they cannot list is a failure to list it, in their words,
// and every folder entered was looked at through them.
TEST(Walk, ListsAndLooksThroughTheFileCallsItIsGiven) {
    TempDir dir;
    const fs::path card = make_card(dir);
    class Unlistable : public FileCallsWrapper {
    public:
        explicit Unlistable(fs::path folder) : folder_(std::move(folder)) {}
        fs::directory_iterator list_path(const fs::path& path, std::error_code& ec) const override {
            if (path != folder_) return FileCallsWrapper::list_path(path, ec);
            ec = std::make_error_code(std::errc::io_error);
            return {};
        }
        Result<struct stat> stat_path(const fs::path& path, bool nofollow) const override {
            ++looked_at;
            return FileCallsWrapper::stat_path(path, nofollow);
        }
        mutable std::atomic<int> looked_at{0};

    private:
        const fs::path folder_;
    };
    const auto calls = std::make_shared<Unlistable>(card / "CLIPS");
    std::vector<WalkFailure> failures;
    WalkOptions options;
    options.files = calls;
    options.on_failure = [&](const WalkFailure& f) -> Status {
        failures.push_back(f);
        return ok();
    };
    std::vector<std::string> seen = visits(card, {}, options);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"0 CLIPS (folder)", "0 EMPTY (folder)", "0 META (folder)", "0 NOTHING (folder)",
                                        "0 top.txt (file)", "1 EMPTY/.keep (file)", "1 META/info.xml (file)"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].step, WalkFailure::Step::ListFolder);
    EXPECT_EQ(failures[0].path, card / "CLIPS");
    EXPECT_EQ(failures[0].error, std::errc::io_error);
    // The card, CLIPS, EMPTY, META and NOTHING.
    EXPECT_EQ(calls->looked_at, 5);
}

TEST(Walk, AVisitorErrorEndsTheWalk) {
    TempDir dir;
    const fs::path card = make_card(dir);
    int calls = 0;
    Status st = walk(card, {}, [&](const WalkEntry&) -> Result<Visit> {
        if (++calls == 3) return fail(ErrorKind::Refused, "enough");
        return Visit::Continue;
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().top_message(), "enough");
    EXPECT_TRUE(st.error().is(ErrorKind::Refused));
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace korvel::files
