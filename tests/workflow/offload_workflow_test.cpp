/*
 * Exercises the parts of an offload run that work without a database: scanning the source tree,
 * comparing file snapshots, the cancel and pause tokens, the pause gate, event sending and the
 * opening of destinations. The scan tests build small trees in a temporary folder and compare
 * relative paths in order. The gate tests block the test thread in check_paused while a second
 * thread waits for the "paused" event and then resumes or cancels, so they follow events and not
 * sleeps. Workflows are built with a null database.
 */
#include "workflow/offload_workflow.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "workflow/destinations.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Keeps the order of the scan, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> rel_paths(const std::vector<SourceFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel_path);
    return out;
}

// Takes what is queued without waiting, and removes it. Call it only once the sending side is
// done, or late events are missed.
std::vector<std::string> drain_types(runtime::Receiver<OffloadEvent>& rx) {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) out.emplace_back(e->type());
    return out;
}

// The order of the members matters: the folder is made first because the workflow's configuration
// is built from its path, and the workflow is destroyed before the receiver and the folder.
struct Fixture {
    TempDir dir;
    runtime::Receiver<OffloadEvent> rx;
    OffloadWorkflow wf;

    static Fixture make() {
        auto [tx, rx] = runtime::channel<OffloadEvent>();
        // The object is returned as a temporary and so is built directly in the caller's variable;
        // no member has to be moved.
        return Fixture(std::move(tx), std::move(rx));
    }

private:
    Fixture(runtime::Sender<OffloadEvent> tx, runtime::Receiver<OffloadEvent> r)
        : rx(std::move(r)), wf(config_for(dir.path()), nullptr, std::move(tx), CancelToken{}, PauseToken{}) {}

    // Static, because it is called while the object is still being constructed. The tests using
    // this fixture only pass through the pause gate, so the source path is all that is set.
    static OffloadConfig config_for(const fs::path& source) {
        OffloadConfig c;
        c.source_path = source;
        return c;
    }
};

// The near misses matter most: "render.tmp" is left out but "CLIP.TMP" is kept, and "._" counts
// only at the start of a name, so "not._sidecar" is kept.
TEST(SourceScan, IgnoresLitterAndHistoryFolders) {
    TempDir dir;
    const fs::path src = dir.path();
    // Left out.
    for (const char* p : {".DS_Store", "A001/.DS_Store", "Thumbs.db", "A001/desktop.ini", "render.tmp",
                          "A001/._C001.MOV", "._root", "ascmhl/0001_A001_2025-01-01_000000Z.mhl",
                          "ascmhl/ascmhl_chain.xml", "A001/ascmhl/0001.mhl", "A001/deep/ascmhl/x"})
        write_file(src / p, "x");
    // Kept: only whole components named "ascmhl" are history folders, and
    // the patterns match exact bytes.
    for (const char* p : {"A001/C001.MOV", "ascmhl2/clip.mov", "ascmhl_notes.txt", "A001/ascmhl.txt", "CLIP.TMP",
                          "A001/sub/C002.MXF", "not._sidecar"})
        write_file(src / p, "data");

    auto files = scan_source_tree(src);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(rel_paths(*files),
              (std::vector<std::string>{"A001/C001.MOV", "A001/ascmhl.txt", "A001/sub/C002.MXF", "CLIP.TMP",
                                        "ascmhl2/clip.mov", "ascmhl_notes.txt", "not._sidecar"}));
    // The first file in byte order is A001/C001.MOV, written with the four bytes "data".
    const SourceFile& f = files->front();
    EXPECT_EQ(f.path, src / "A001/C001.MOV");
    EXPECT_EQ(f.size, 4u);
    ASSERT_TRUE(f.snapshot);
    EXPECT_EQ(f.snapshot->size, 4u);
    EXPECT_TRUE(f.snapshot->modified.has_value());
}

// A folder holding nothing but litter gives a successful, empty scan, not an error.
TEST(SourceScan, OnlyLitterScansEmpty) {
    TempDir dir;
    for (const char* p : {".DS_Store", "Thumbs.db", "._C001.MOV", "ascmhl/0001.mhl"}) write_file(dir / p, "x");
    auto files = scan_source_tree(dir.path());
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
}

TEST(SourceScan, SortedByBytesLinksSkippedBackslashKept) {
    TempDir dir;
    const fs::path src = dir / "card";
    // The names are chosen for byte order: '/' sorts before '0', so A/x precedes A0/x and A0/x
    // precedes A001, and capitals sort before small letters, so B.MOV precedes a.MOV. The
    // backslash is an ordinary character in a name here, not a separator.
    for (const char* p : {"A001/a.MOV", "A001/B.MOV", "A0/x", "A/x", "b\\c.mov", "Z.mov"}) write_file(src / p, "1");
    write_file(dir / "outside/clip.mov", "2");
    // The targets are a file inside the tree and a folder beside it. Following the links would
    // list B.MOV twice or bring in a clip from outside the source.
    fs::create_symlink(src / "A001/B.MOV", src / "link.mov");
    fs::create_directory_symlink(dir / "outside", src / "linked-folder");

    auto files = scan_source_tree(src);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(rel_paths(*files),
              (std::vector<std::string>{"A/x", "A0/x", "A001/B.MOV", "A001/a.MOV", "Z.mov", "b\\c.mov"}));

    // The root given with a trailing separator names the same files.
    auto again = scan_source_tree(fs::path(src.string() + "/"));
    ASSERT_TRUE(again);
    EXPECT_EQ(rel_paths(*again), rel_paths(*files));
}

TEST(SourceScan, NamesThatMapToOneRelativePathAreReported) {
    TempDir dir;
    // Neither 0xe9 nor 0xe8 followed by a dot is valid UTF-8, so in both names the byte becomes
    // the replacement character, EF BF BD, and the two relative paths turn out equal.
    write_file(dir / std::string("caf\xe9.mov"), "1");
    write_file(dir / std::string("caf\xe8.mov"), "2");
    write_file(dir / "plain.mov", "3");
    auto files = scan_source_tree(dir.path());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].rel_path, "caf\xef\xbf\xbd.mov");
    EXPECT_EQ((*files)[1].rel_path, "caf\xef\xbf\xbd.mov");
    // The real paths keep their original bytes, so both files can still be opened; only the
    // relative path is ambiguous, and it is reported once, not once per file.
    EXPECT_NE((*files)[0].path, (*files)[1].path);
    EXPECT_EQ(colliding_relative_paths(*files), std::vector<std::string>{"caf\xef\xbf\xbd.mov"});
}

TEST(SourceScan, Errors) {
    TempDir dir;
    auto missing = scan_source_tree(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top_message(), fmt::format("Cannot read directory: \"{}\"", (dir / "missing").string()));
    // The top message names the folder, and the system's own error stays reachable beneath it.
    ASSERT_NE(missing.error().cause(), nullptr);

    // Permission bits do not stop root, so the folder below would be readable and the rest of the
    // test could not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    write_file(dir / "card/A001/locked/C001.MOV", "x");
    fs::permissions(dir / "card/A001/locked", fs::perms::none);
    auto locked = scan_source_tree(dir / "card");
    ASSERT_FALSE(locked);
    // The message must name the folder that could not be read, two levels down, and not the root
    // of the scan. One unreadable folder fails the whole scan instead of giving a shorter list.
    EXPECT_EQ(locked.error().top_message(),
              fmt::format("Cannot read directory: \"{}\"", (dir / "card/A001/locked").string()));
}

TEST(SourceScan, AnEntryTheSystemCannotReadEndsTheScan) {
    // An entry whose path is too long to query: the scan fails with the
    // system's error rather than leave out what it cannot see.
    TempDir dir;
    write_file(dir / "card/A001/C001.MOV", "x");
    const test::FolderTooLongToOpen deep(dir / "card");
    auto scan = scan_source_tree(dir / "card");
    ASSERT_FALSE(scan);
    // Error 36 is ENAMETOOLONG on Linux. Here the system's error is itself the top message, unlike
    // the unreadable folders above, which are wrapped in one naming the path.
    EXPECT_EQ(scan.error().top_message(), "File name too long (os error 36)");
    EXPECT_TRUE(scan.error().is(ErrorKind::Io));
}

TEST(FileSnapshot, ReadAndCompare) {
    TempDir dir;
    write_file(dir / "clip.mov", "12345");
    auto s = FileSnapshot::read(dir / "clip.mov");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size, 5u);

    auto missing = FileSnapshot::read(dir / "gone.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().top_message(), fmt::format("Cannot stat file: \"{}\"", (dir / "gone.mov").string()));
    EXPECT_NE(missing.error().cause(), nullptr);
    auto folder = FileSnapshot::read(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().top_message(), fmt::format("Expected regular file: \"{}\"", dir.path().string()));

    // The two times differ by one in their second member only, so a comparison that looked at the
    // first alone would miss the change.
    const FileTime t1{100, 5}, t2{100, 6};
    struct Case {
        FileSnapshot a, b;
        std::optional<std::string> want;
    };
    // Size is compared first and decides by itself. A time missing on either side proves nothing,
    // so sizes 5 and 5 with one unknown time count as unchanged, while 5 and 6 differ even with
    // both times unknown.
    const Case cases[] = {
        {{5, t1}, {7, t1}, "size changed from 5 to 7"},
        {{5, t1}, {5, t2}, "modification time changed"},
        {{5, t1}, {5, t1}, std::nullopt},
        {{5, std::nullopt}, {5, t2}, std::nullopt},
        {{5, t1}, {5, std::nullopt}, std::nullopt},
        {{5, std::nullopt}, {6, std::nullopt}, "size changed from 5 to 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileSnapshot::mismatch_detail(c.a, c.b), c.want);

    // Touching a file without changing its size is noticed.
    const fs::path p = dir / "clip.mov";
    // UTIME_OMIT leaves the access time alone, and only the modification time is set. The size
    // stays at 5 bytes, so the time is the only thing that can give the change away.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto later = FileSnapshot::read(p);
    ASSERT_TRUE(later);
    EXPECT_EQ(FileSnapshot::mismatch_detail(*s, *later), "modification time changed");
}

TEST(Tokens, SharedFlagsWithoutCount) {
    WorkflowHandle handle;
    EXPECT_FALSE(handle.cancel_token.is_cancelled());
    EXPECT_FALSE(handle.pause_token.is_paused());

    // The copies are made before any flag changes, so what they report afterwards shows that
    // copies share one state.
    CancelToken cancel_copy = handle.cancel_token;
    PauseToken pause_copy = handle.pause_token;
    handle.pause_token.pause();
    handle.pause_token.pause();
    // Two pauses and a single resume leave the run unpaused: the token is a flag, not a counter.
    handle.pause_token.resume();
    EXPECT_FALSE(pause_copy.is_paused());
    handle.cancel_token.cancel();
    EXPECT_TRUE(cancel_copy.is_cancelled());
    EXPECT_TRUE(cancel_copy.shared_flag()->load());

    // A new pair starts clear.
    EXPECT_FALSE(CancelToken{}.is_cancelled());
}

TEST(PauseGate, PausedThenResumed) {
    auto fx = Fixture::make();
    // With no pause set, the gate returns at once and sends no event.
    ASSERT_TRUE(fx.wf.check_paused());
    EXPECT_TRUE(drain_types(fx.rx).empty());

    fx.wf.pause_token().pause();
    // Resumed once the gate says that it holds the run.
    std::vector<std::string> types;
    // check_paused blocks the test thread, so the resume has to come from another one. The wait is
    // limited to 120 seconds and the resume follows either way, so a missing event shows up as a
    // failed comparison and not as a test that hangs here.
    std::thread resumer([&] {
        if (auto first = fx.rx.recv_for(std::chrono::seconds(120))) types.emplace_back(first->type());
        fx.wf.pause_token().resume();
    });
    const Status st = fx.wf.check_paused();
    resumer.join();
    EXPECT_TRUE(st);
    // Both threads use the receiver and the list, but this one touches them only after the join,
    // so no lock is needed.
    for (std::string& t : drain_types(fx.rx)) types.push_back(std::move(t));
    EXPECT_EQ(types, (std::vector<std::string>{"paused", "resumed"}));
}

TEST(PauseGate, CancelWhilePausedSendsNoResumed) {
    auto fx = Fixture::make();
    fx.wf.pause_token().pause();
    // Cancelled once the gate says that it holds the run.
    std::vector<std::string> types;
    std::thread canceller([&] {
        if (auto first = fx.rx.recv_for(std::chrono::seconds(120))) types.emplace_back(first->type());
        fx.wf.cancel_token().cancel();
    });
    const Status st = fx.wf.check_paused();
    // The join has to precede the ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined ends the process.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().top_message(), "Offload cancelled by user");
    EXPECT_TRUE(is_cancellation(st.error()));
    for (std::string& t : drain_types(fx.rx)) types.push_back(std::move(t));
    // A run cancelled while paused leaves the gate with an error, and listeners never hear that it
    // resumed.
    EXPECT_EQ(types, std::vector<std::string>{"paused"});

    // Clearing the pause of a cancelled run does not undo the cancellation.
    fx.wf.pause_token().resume();
    // The gate looks at the cancellation even when no pause is set, so it fails again.
    EXPECT_FALSE(fx.wf.check_paused());
}

TEST(Emit, GoneReceiverIsNoFailure) {
    auto [tx, rx] = runtime::channel<OffloadEvent>();
    OffloadWorkflow wf(OffloadConfig{}, nullptr, std::move(tx), CancelToken{}, PauseToken{});
    wf.emit(OffloadEvent::Warning{"one"});
    EXPECT_EQ(rx.try_recv()->type(), "warning");
    { auto gone = std::move(rx); }
    // The receiver was moved into a local that ended with its block, so nothing is left to take
    // this event.
    wf.emit(OffloadEvent::Warning{"two"});  // dropped silently
    SUCCEED();
}

// An empty algorithm list and a trailing separator go in; config() must already show the
// normalised values, before anything is run.
TEST(OffloadWorkflow, ConfigurationIsNormalisedOnConstruction) {
    auto [tx, rx] = runtime::channel<OffloadEvent>();
    OffloadConfig c;
    c.dest_paths = {"/mnt/Backup/"};
    c.generate_mhl = true;
    OffloadWorkflow wf(c, nullptr, std::move(tx), CancelToken{}, PauseToken{});
    EXPECT_EQ(wf.config().dest_paths, std::vector<fs::path>{"/mnt/Backup"});
    EXPECT_EQ(wf.config().hash_algorithms, default_hash_algorithms());
}

// The run's destinations are opened once, before a step is lent them: by
// open_destinations (their folders made where missing) or by the runner,
// which hands them over; a later open keeps what is held. A step lent the
// parts of a context whose destinations nobody opened ends the process
// rather than run on drives nobody holds or checked.
TEST(OffloadWorkflow, DestinationsAreOpenedOnceBeforeAStepIsLentThem) {
    TempDir dir;
    OffloadConfig c;
    c.source_path = dir / "card";
    c.dest_paths = {dir / "d1", dir / "d2"};
    auto [tx, rx] = runtime::channel<OffloadEvent>();
    OffloadWorkflow wf(c, nullptr, tx, CancelToken{}, PauseToken{});
    EXPECT_EQ(wf.opened_destinations(), nullptr);
    // In this style GoogleTest runs the test program anew for the child instead of only forking,
    // so the statements above are executed again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This has to come before open_destinations, because after that the step input is built
    // normally.
    EXPECT_DEATH((void)StepInput(wf), "destinations were asked for before they were opened");

    ASSERT_TRUE(wf.open_destinations());
    // The pointer is kept to check identity: a second open must return the same set, not an equal
    // one built afresh.
    const DestinationSet* held = wf.opened_destinations();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->size(), 2u);
    EXPECT_TRUE(fs::is_directory(dir / "d2"));
    ASSERT_TRUE(wf.open_destinations());
    EXPECT_EQ(wf.opened_destinations(), held);
    EXPECT_EQ(&StepInput(wf).drives, held);

    OffloadWorkflow handed_over(c, nullptr, tx, CancelToken{}, PauseToken{});
    // The set has one drive while the configuration names two, so a size still at 1 after
    // open_destinations shows that the handed-over set was neither replaced nor extended.
    const std::shared_ptr<DestinationSet> set = DestinationSet::open({dir / "d1"}).value();
    handed_over.set_destinations(set);
    ASSERT_TRUE(handed_over.open_destinations());
    EXPECT_EQ(&StepInput(handed_over).drives, set.get());
    EXPECT_EQ(set->size(), 1u);
}

}  // namespace
}  // namespace korvel::workflow
