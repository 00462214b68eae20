/*
 * Checks that a Folder makes its file operations through the calls object it was opened with, and
 * hands that object on to folders opened below it. Recorder logs an operation, then either fails
 * it or forwards it to the real system, so the tests can compare the log with what happened on
 * disk. The test and the folders share one Recorder, which lets a test choose the next failure
 * while a folder is already open.
 */
#include "files/file_calls.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "files/folder.hpp"
#include "support/temp_dir.hpp"

namespace korvel::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The system's calls, each written down (what it is and the name it acts
// on) before it is handed on; the call named `failing` fails with EBUSY.
class Recorder : public FileCallsWrapper {
public:
    // Compared with the whole logged text, name included: "remove_file clip.mov" fails that one
    // removal and no other. Set it between calls, as assigning it does not take the mutex.
    std::string failing;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    Result<UniqueFd> open_or_create(const fs::path& path) const override {
        // Logs the last component only, since the temporary directory's full path is not known to
        // the expected list.
        KTRY(note("open_or_create " + path.filename().string()));
        return FileCallsWrapper::open_or_create(path);
    }
    Result<UniqueFd> open_folder(const Folder& folder, std::string_view rel, bool create) const override {
        KTRY(note("open_folder " + std::string(rel) + (create ? " create" : "")));
        return FileCallsWrapper::open_folder(folder, rel, create);
    }
    Result<UniqueFd> create_file(const Folder& folder, std::string_view name, int flags, mode_t mode) const override {
        // Flags and mode are forwarded but not logged, so the log cannot show a change in them.
        // The same holds for rename's replace argument.
        KTRY(note("create_file " + std::string(name)));
        return FileCallsWrapper::create_file(folder, name, flags, mode);
    }
    Status rename(const Folder& folder, std::string_view from, std::string_view to, bool replace) const override {
        KTRY(note("rename " + std::string(from) + " " + std::string(to)));
        return FileCallsWrapper::rename(folder, from, to, replace);
    }
    std::optional<struct stat> stat(const Folder& folder, std::string_view rel, bool nofollow) const override {
        // An empty optional has no room for an error, so the cause travels in errno, which note
        // has set.
        if (!note("stat " + std::string(rel))) return std::nullopt;
        return FileCallsWrapper::stat(folder, rel, nofollow);
    }
    Result<std::vector<std::string>> list(const Folder& folder) const override {
        KTRY(note("list"));
        return FileCallsWrapper::list(folder);
    }
    int sync(const Folder& folder) const override {
        // sync answers with an error number, 0 for success, so the Status from note is turned into
        // one.
        if (!note("sync")) return EBUSY;
        return FileCallsWrapper::sync(folder);
    }
    Result<bool> remove_file(const Folder& folder, std::string_view name) const override {
        KTRY(note("remove_file " + std::string(name)));
        return FileCallsWrapper::remove_file(folder, name);
    }

private:
    Status note(std::string call) const {
        std::lock_guard lock(mutex_);
        // Logged before the failure check, so a call that is made to fail still appears in the
        // log.
        calls_.push_back(call);
        if (call == failing) {
            // Both forms are needed: errno for stat, the returned Status for the overrides that
            // pass an error on.
            errno = EBUSY;
            return fail(os_error(EBUSY));
        }
        return ok();
    }

    // Mutable because the overrides are const yet have to write to the log.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

// What a folder opened through calls of a test's own does goes through them,
// and so does what the folders opened below it do; the answers are the
// system's.
TEST(FileCalls, AFolderOpenedThroughCallsMakesEveryCallThroughThem) {
    TempDir dir;
    const auto recorder = std::make_shared<Recorder>();
    const Folder root = Folder::open_or_create(dir / "dest", recorder).value();
    // Both levels are created by one call, which is why the log holds a single open_folder line
    // for "A001/B".
    const Folder below = root.open_folder("A001/B", true).value();
    EXPECT_EQ(&below.calls(), recorder.get());
    {
        // The inner block ends the descriptor's life before the file is renamed.
        UniqueFd made = below.create_file("clip.mov.tmp", O_WRONLY).value();
        ASSERT_EQ(write_all(made.get(), "take one"), 0);
    }
    ASSERT_TRUE(below.rename("clip.mov.tmp", "clip.mov", false));
    const auto st = below.stat("clip.mov");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_size, 8);
    EXPECT_EQ(below.list().value(), std::vector<std::string>{"clip.mov"});
    EXPECT_EQ(below.sync(), 0);
    EXPECT_EQ(read_file(dir / "dest/A001/B/clip.mov"), "take one");
    EXPECT_EQ(below.remove_file("clip.mov").value(), true);
    EXPECT_FALSE(fs::exists(dir / "dest/A001/B/clip.mov"));

    // The whole log is compared, so an extra, missing or reordered call fails the test. write_all,
    // read_file and fs::exists do not go through the folder and leave no line.
    EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"open_or_create dest", "open_folder A001/B create",
                                                           "create_file clip.mov.tmp", "rename clip.mov.tmp clip.mov",
                                                           "stat clip.mov", "list", "sync", "remove_file clip.mov"}));
}

// A call the wrapper fails is the folder's answer, in the system's words,
// and nothing of it is done; a folder opened without calls of its own uses
// the system's.
TEST(FileCalls, AFailedCallIsTheFoldersAnswer) {
    TempDir dir;
    write_file(dir / "dest/clip.mov", "take one");
    const auto recorder = std::make_shared<Recorder>();
    recorder->failing = "remove_file clip.mov";
    const Folder root = Folder::open(dir / "dest", recorder).value();
    const Result<bool> removed = root.remove_file("clip.mov");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), "Device or resource busy (os error 16)");
    // The override returns before it forwards the call, so the file is still on disk.
    EXPECT_EQ(read_file(dir / "dest/clip.mov"), "take one");

    recorder->failing = "stat clip.mov";
    EXPECT_FALSE(root.stat("clip.mov"));
    // A missing file would give an empty optional as well; errno is what tells the injected
    // failure apart.
    EXPECT_EQ(errno, EBUSY);
    recorder->failing = "sync";
    EXPECT_EQ(root.sync(), EBUSY);

    const Folder plain = Folder::open(dir / "dest").value();
    EXPECT_EQ(&plain.calls(), FileCalls::system().get());
    // An empty relative path still yields a folder, and it inherits the shared system calls,
    // compared here by address.
    EXPECT_EQ(&plain.open_folder("", false).value().calls(), FileCalls::system().get());
}

}  // namespace
}  // namespace korvel::files
