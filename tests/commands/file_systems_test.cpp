// Offloads to the file systems people write footage to, each a small image on
// a loop device mounted under the test's own mount root and driven through
// the real dispatcher: ext4, xfs, btrfs, exFAT through exfat-fuse, NTFS
// through ntfs-3g, and a mergerfs pool over an ext4 drive. A copy called
// verified must be on the drive and must have been read from it, and the
// names a drive folds or refuses must end in the copy's own failure, never in
// a seal of a file the drive does not hold.
//
// Mounting needs root, loop devices and each file system's tools; where the
// machine lacks one, the test says so and is skipped.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "camera/media_clips.hpp"
#include "commands/fs_drive.hpp"
#include "commands/harness.hpp"
#include "commands/loop_drive.hpp"
#include "files/folder.hpp"
#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

class FileSystems : public DriveTest {
protected:
    std::unique_ptr<FsDrive> fs_drive(FsKind kind, const std::string& name, std::uint64_t mib = 64,
                                      std::optional<DriveOwner> owner = std::nullopt) {
        return std::make_unique<FsDrive>(kind, images / (name + ".img"), media / name, mib, owner);
    }
    std::string offload(const fs::path& source, const std::vector<fs::path>& dests, bool mhl = true) {
        json::Json paths = json::Json::array();
        for (const fs::path& d : dests) paths.push_back(d.string());
        return h.offload_to_end({{"name", "Day 1 A-cam"},
                                 {"sourcePath", source.string()},
                                 {"destPaths", paths},
                                 {"hashAlgorithms", json::Json::array({"XXH64"})},
                                 {"sourceVerify", true},
                                 {"postVerify", true},
                                 {"generateMhl", mhl}});
    }
    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
    // The status and error text of the copy of `dest_file`.
    std::string task_of(const std::string& job, const fs::path& dest_file) {
        return h.text_of(fmt::format(
            "SELECT status || '|' || COALESCE(error_msg, '') FROM copy_tasks WHERE job_id = '{}' AND dest_path = '{}'",
            job, text::path_text(dest_file)));
    }
    // Korvel's own verification of a destination: every file it lists passes
    // and nothing the folder holds is left out of its history.
    void expect_verified(const fs::path& root, std::size_t files) {
        const Reply r = h.call("verify_mhl_path", {{"path", root.string()}});
        ASSERT_TRUE(r.success()) << r.text;
        const json::Json& summary = r.data().at("summary");
        EXPECT_EQ(summary.at("success"), true) << r.text;
        EXPECT_EQ(summary.at("passed"), files) << r.text;
        EXPECT_TRUE(r.data().at("issues").empty()) << r.text;
    }
    // Names exactly as `folder` lists them.
    static std::set<std::string> listed(const fs::path& folder) {
        std::set<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.insert(it->path().filename().string());
        return out;
    }
};

// ---------------------------------------------------------------- one offload each

class OneOffloadEach : public FileSystems, public ::testing::WithParamInterface<FsKind> {};

TEST_P(OneOffloadEach, IsCopiedReadBackAndSealedAsItsOwnVerificationPasses) {
    const auto drive = fs_drive(GetParam(), "SHUTTLE");
    SKIP_UNLESS_MOUNTED(drive);
    fill(h.dir() / "card");
    const fs::path dest = media / "SHUTTLE" / "DAY1";

    const std::string job = offload(h.dir() / "card", {dest});
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(status_of(job), "completed");
    for (const auto& [rel, content] : files) {
        EXPECT_EQ(read_file(dest / rel), content) << rel;
        EXPECT_EQ(task_of(job, dest / rel), "completed|") << rel;
    }
    expect_verified(dest, files.size());
}

// A move into place that may not replace refuses a name already there on
// every drive, also where the file system's rename takes no flags (FUSE
// daemons): the file there keeps its bytes; a free name is taken.
TEST_P(OneOffloadEach, AMoveThatMayNotReplaceLeavesTheFileThere) {
    const auto drive = fs_drive(GetParam(), "SHUTTLE");
    SKIP_UNLESS_MOUNTED(drive);
    const fs::path folder = media / "SHUTTLE" / "DAY1";
    write_file(folder / "C0001.MOV", "kept");
    write_file(folder / "C0001.MOV.tmp", "new");
    write_file(folder / "C0002.MOV.tmp", "moved");
    auto held = files::Folder::open(folder);
    ASSERT_TRUE(held) << held.error().message();

    const Status refused = held->rename("C0001.MOV.tmp", "C0001.MOV", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().system_errno(), EEXIST) << refused.error().message();
    EXPECT_EQ(read_file(folder / "C0001.MOV"), "kept");
    EXPECT_EQ(read_file(folder / "C0001.MOV.tmp"), "new");

    ASSERT_TRUE(held->rename("C0002.MOV.tmp", "C0002.MOV", false));
    EXPECT_EQ(read_file(folder / "C0002.MOV"), "moved");
    EXPECT_FALSE(fs::exists(folder / "C0002.MOV.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Drives, OneOffloadEach,
                         ::testing::Values(FsKind::Ext4, FsKind::Xfs, FsKind::Btrfs, FsKind::Exfat, FsKind::Ntfs,
                                           FsKind::MergerfsPool),
                         [](const auto& info) { return std::string(fs_name(info.param)); });

// ---------------------------------------------------------------- durability

// The image behind a drive as its loop device has received it, mounted
// read-only on a folder of its own: what the drive holds if the power went
// now (its journal replayed into the copy, as the next mount of the drive
// would).
class ReceivedImage {
public:
    ReceivedImage(const fs::path& image, const fs::path& folder)
        : copy_(image.native() + ".received"), folder_(folder) {
        fs::create_directories(folder_);
        ok_ = run_quietly(fmt::format("cp --sparse=always {} {}", sh_quote(image), sh_quote(copy_))) == 0 &&
              run_quietly(
                  fmt::format("mount -o ro \"$(losetup -f --show {})\" {}", sh_quote(copy_), sh_quote(folder_))) == 0;
    }
    ~ReceivedImage() {
        if (ok_) (void)run_quietly(fmt::format("umount {} || umount -l {}", sh_quote(folder_), sh_quote(folder_)));
        (void)run_quietly(fmt::format("losetup -j {} | cut -d: -f1 | xargs -r -n1 losetup -d", sh_quote(copy_)));
        std::error_code ec;
        fs::remove(copy_, ec);
    }
    bool mounted() const { return ok_; }

private:
    fs::path copy_;
    fs::path folder_;
    bool ok_ = false;
};

class PoolDurability : public FileSystems, public ::testing::WithParamInterface<bool> {};

// A pool has no device of its own: nothing but an fsync of each file reaches
// the drive below it. The moment the job says "completed", that drive holds
// every copy (and the seal).
TEST_P(PoolDurability, TheDriveBelowHoldsEveryCopyTheMomentTheJobCompletes) {
    const bool mhl = GetParam();
    const auto pool = fs_drive(FsKind::MergerfsPool, "POOL", 96);
    SKIP_UNLESS_MOUNTED(pool);
    std::map<std::string, std::string> clips;
    for (int i = 1; i <= 12; ++i) clips[fmt::format("A001/C{:04}.MOV", i)] = noise(200000 + i * 1000, i);
    for (const auto& [rel, content] : clips) write_file(h.dir() / "card" / rel, content);
    const fs::path dest = media / "POOL" / "DAY1";

    const std::string job = offload(h.dir() / "card", {dest}, mhl);
    ASSERT_FALSE(job.empty());
    ASSERT_EQ(status_of(job), "completed");
    const ReceivedImage received(pool->image(), h.dir() / "received");
    ASSERT_TRUE(received.mounted());

    const fs::path on_drive = h.dir() / "received" / "DAY1";
    for (const auto& [rel, content] : clips) {
        EXPECT_FALSE(fs::exists(on_drive / (rel + ".tmp"))) << rel;
        EXPECT_EQ(fs::exists(on_drive / rel) ? read_file(on_drive / rel) : std::string("(missing)"), content) << rel;
    }
    if (mhl) expect_verified(on_drive, clips.size());
}

// A proxy is made durable as its drive needs, as a copy is: the moment the
// job completes, the drive below a pool holds every proxy of the job.
TEST_F(FileSystems, TheDriveBelowAPoolHoldsEveryProxyTheMomentTheJobCompletes) {
    const auto pool = fs_drive(FsKind::MergerfsPool, "POOL", 96);
    SKIP_UNLESS_MOUNTED(pool);
    for (int i = 1; i <= 3; ++i)
        camera::test_clips::make_drop_frame_clip(h.dir() / "card" / fmt::format("A00{0}/C000{0}.MOV", i));
    const fs::path dest = media / "POOL" / "DAY1";

    const std::string job =
        h.offload_to_end({{"name", "Day 1 A-cam"},
                          {"sourcePath", (h.dir() / "card").string()},
                          {"destPaths", json::Json::array({dest.string()})},
                          {"hashAlgorithms", json::Json::array({"XXH64"})},
                          {"generateMhl", false},
                          {"generateProxies", true},
                          {"proxyConfig", {{"format", "H264"}, {"width", 160}, {"burnTimecode", false}, {"crf", 30}}}});
    ASSERT_FALSE(job.empty());
    ASSERT_EQ(status_of(job), "completed");
    const std::string made = h.text_of(fmt::format(
        "SELECT group_concat(proxy_path, char(10)) FROM (SELECT proxy_path FROM copy_tasks WHERE job_id = '{}' AND "
        "COALESCE(proxy_path, '') != '' ORDER BY proxy_path)",
        job));
    std::vector<fs::path> proxies;
    for (std::size_t at = 0; at < made.size();) {
        const std::size_t end = std::min(made.find('\n', at), made.size());
        proxies.emplace_back(made.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(proxies.size(), 3u) << made;
    std::map<fs::path, std::string> bytes;
    for (const fs::path& p : proxies) bytes[p] = read_file(p);
    const ReceivedImage received(pool->image(), h.dir() / "received");
    ASSERT_TRUE(received.mounted());
    for (const fs::path& p : proxies) {
        const fs::path on_drive = h.dir() / "received" / p.lexically_relative(media / "POOL");
        EXPECT_GT(bytes[p].size(), 0u) << p;
        EXPECT_EQ(fs::exists(on_drive) ? read_file(on_drive) : std::string("(missing)"), bytes[p]) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Seal, PoolDurability, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WithMhl" : "WithoutMhl"); });

// ---------------------------------------------------------------- read-back

// A FUSE driver over a device (ntfs-3g, exfat-fuse) reads it through the
// system's cache of that device, and a pool (mergerfs) reads the files of
// the drive below it through their own cache: a read-back that only drops
// the copy's pages through the mount is served from those caches. The device
// itself must serve every byte of the read-back.
class ReadBack : public FileSystems, public ::testing::WithParamInterface<FsKind> {};

TEST_P(ReadBack, ReadsTheDevice) {
    const auto drive = fs_drive(GetParam(), "SHUTTLE", 96);
    SKIP_UNLESS_MOUNTED(drive);
    fill(h.dir() / "card");
    std::uint64_t bytes = 0;
    for (const auto& [rel, content] : files) bytes += content.size();
    const fs::path dest = media / "SHUTTLE" / "DAY1";

    const std::uint64_t before = drive->device_bytes_read();
    const std::string job = offload(h.dir() / "card", {dest}, false);
    ASSERT_FALSE(job.empty());
    ASSERT_EQ(status_of(job), "completed");
    EXPECT_GE(drive->device_bytes_read() - before, bytes);
}

INSTANTIATE_TEST_SUITE_P(Drives, ReadBack, ::testing::Values(FsKind::Ntfs, FsKind::Exfat, FsKind::MergerfsPool),
                         [](const auto& info) { return std::string(fs_name(info.param)); });

// ---------------------------------------------------------------- names

// A Linux card can hold "A001.MOV" and "a001.mov"; an exFAT drive holds one
// file for both. The first is copied, the other fails with its cause before
// anything is written, and no history lists a file the drive does not hold.
TEST_F(FileSystems, OnExfatNamesThatFoldToOneAreCopiedOnce) {
    const auto drive = fs_drive(FsKind::Exfat, "SHUTTLE");
    SKIP_UNLESS_MOUNTED(drive);
    const fs::path card = h.dir() / "card";
    write_file(card / "A001.MOV", noise(700000, 1));
    write_file(card / "a001.mov", noise(500000, 2));
    write_file(card / "NOTES.txt", "roll 1");
    const fs::path shuttle = media / "SHUTTLE" / "DAY1";
    const fs::path raid = h.dir() / "raid" / "DAY1";

    const std::string job = offload(card, {shuttle, raid});
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(status_of(job), "completed_with_errors");

    // One of the two names was copied; the other failed, naming both.
    const std::string upper = task_of(job, shuttle / "A001.MOV");
    const std::string lower = task_of(job, shuttle / "a001.mov");
    const bool upper_first = upper == "completed|";
    const std::string kept = upper_first ? "A001.MOV" : "a001.mov";
    const std::string twin = upper_first ? "a001.mov" : "A001.MOV";
    EXPECT_EQ(upper_first ? lower : upper, fmt::format("failed|{} and {} are one name on {}: {}", q(twin), q(kept),
                                                       q(media / "SHUTTLE"), q(shuttle / twin)));
    EXPECT_EQ(upper_first ? upper : lower, "completed|");
    EXPECT_EQ(listed(shuttle), (std::set<std::string>{kept, "NOTES.txt"}));
    EXPECT_EQ(read_file(shuttle / kept), read_file(card / kept));

    // Nothing sealed the drive that lacks a copy; the other drive holds both
    // and passes its own verification.
    EXPECT_FALSE(fs::exists(shuttle / "ascmhl"));
    EXPECT_EQ(read_file(raid / "a001.mov"), read_file(card / "a001.mov"));
    EXPECT_EQ(read_file(raid / "A001.MOV"), read_file(card / "A001.MOV"));
    expect_verified(raid, 3);
}

// A name is proven by the folder's listing, not by a lookup that a drive
// folding names answers for another spelling: a copy whose exact name its
// folder no longer lists (renamed to another case between the copy and the
// proof) fails, and the drive is not sealed with it.
TEST_F(FileSystems, OnExfatACopyIsProvenByTheNameItsFolderLists) {
    const auto drive = fs_drive(FsKind::Exfat, "SHUTTLE");
    SKIP_UNLESS_MOUNTED(drive);
    fill(h.dir() / "card");
    const fs::path dest = media / "SHUTTLE" / "DAY1";
    const std::string rel = "A001/C0002.MOV";
    CopyGate gate(h.state());

    json::Json paths = json::Json::array({dest.string()});
    const Reply started = h.call("start_offload", {{"request",
                                                    {{"name", "Day 1 A-cam"},
                                                     {"sourcePath", (h.dir() / "card").string()},
                                                     {"destPaths", paths},
                                                     {"postVerify", true},
                                                     {"generateMhl", true}}}});
    ASSERT_TRUE(started.success()) << started.text;
    const std::string job = started.data().get<std::string>();
    ASSERT_TRUE(gate.wait_reached());
    fs::rename(dest / rel, dest / "A001" / "c0002.mov");
    gate.release();
    wait_end(job);

    EXPECT_EQ(status_of(job), "completed_with_errors");
    EXPECT_EQ(task_of(job, dest / rel),
              fmt::format("failed|{} is not in its folder on {}", q(dest / rel), q(media / "SHUTTLE")));
    for (const auto& [other, content] : files)
        if (other != rel) {
            EXPECT_EQ(task_of(job, dest / other), "completed|") << other;
        }
    EXPECT_FALSE(fs::exists(dest / "ascmhl"));
}

// Names a drive's file system refuses fail with that cause, each on its own:
// the drive still takes the card's other files.
class RefusedNames : public FileSystems, public ::testing::WithParamInterface<FsKind> {};

TEST_P(RefusedNames, FailWithTheirCauseAndTheOtherFilesAreCopied) {
    const auto drive = fs_drive(GetParam(), "SHUTTLE");
    SKIP_UNLESS_MOUNTED(drive);
    const fs::path card = h.dir() / "card";
    std::vector<std::string> refused;
    for (int i = 0; i < 10; ++i)
        refused.push_back(i % 2 ? fmt::format("A00{}/q?{}.mov", i % 3, i) : fmt::format("A00{}/a:b{}.mov", i % 3, i));
    for (std::size_t i = 0; i < refused.size(); ++i) write_file(card / refused[i], noise(40000, 30 + i));
    for (const auto& [rel, content] : files) write_file(card / rel, content);
    const fs::path dest = media / "SHUTTLE" / "DAY1";

    const std::string job = offload(card, {dest});
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(status_of(job), "completed_with_errors");
    for (const std::string& rel : refused)
        EXPECT_EQ(task_of(job, dest / rel),
                  fmt::format("failed|{} cannot be stored on {}: its file system does not allow this name", q(rel),
                              q(media / "SHUTTLE")));
    for (const auto& [rel, content] : files) {
        EXPECT_EQ(task_of(job, dest / rel), "completed|") << rel;
        EXPECT_EQ(read_file(dest / rel), content) << rel;
    }
    for (const auto& e : events_of("warning"))
        EXPECT_EQ(e["message"].get<std::string>().find("appears unavailable"), std::string::npos) << e.dump();
}

INSTANTIATE_TEST_SUITE_P(Drives, RefusedNames, ::testing::Values(FsKind::Exfat, FsKind::NtfsWindowsNames),
                         [](const auto& info) { return std::string(fs_name(info.param)); });

// A copy whose move into place fails is failed, whatever its name leads to:
// here the file the user chose to overwrite is immutable and holds the
// card's very bytes, so a read of that name matches the card, and must not
// make a copy of it.
TEST_F(FileSystems, ACopyWhoseRenameFailsIsFailedNeverCompleted) {
    const auto drive = fs_drive(FsKind::Ext4, "SHUTTLE");
    SKIP_UNLESS_MOUNTED(drive);
    fill(h.dir() / "card");
    const fs::path dest = media / "SHUTTLE" / "DAY1";
    const std::string rel = "A001/C0002.MOV";
    write_file(dest / rel, files.at(rel));
    if (run_quietly(fmt::format("chattr +i {}", sh_quote(dest / rel))) != 0)
        GTEST_SKIP() << "cannot make a file immutable here (chattr)";
    struct Mutable {
        fs::path file;
        ~Mutable() { (void)run_quietly(fmt::format("chattr -i {}", sh_quote(file))); }
    } made_mutable_again{dest / rel};

    json::Json resolutions = json::Json::array();
    resolutions.push_back({{"relPath", rel}, {"destPath", (dest / rel).string()}, {"action", "overwrite"}});
    const std::string job = h.offload_to_end({{"name", "Day 1 A-cam"},
                                              {"sourcePath", (h.dir() / "card").string()},
                                              {"destPaths", json::Json::array({dest.string()})},
                                              {"postVerify", true},
                                              {"generateMhl", true},
                                              {"conflictResolutions", resolutions}});
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(status_of(job), "completed_with_errors");
    const std::string row = task_of(job, dest / rel);
    EXPECT_TRUE(
        row.starts_with(fmt::format("failed|Failed to rename {} -> {}", q(dest / (rel + ".tmp")), q(dest / rel))))
        << row;
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status = 'completed' "
                                     "AND (hash_xxh64 IS NULL AND hash_sha256 IS NULL)",
                                     job)),
              0);
    for (const auto& e : events_of("fileVerified"))
        if (e["destPath"] == text::path_text(dest / rel)) {
            EXPECT_NE(e["verified"], true) << e.dump();
        }
    EXPECT_FALSE(fs::exists(dest / "ascmhl"));
}

// ---------------------------------------------------------------- as an ordinary user

// What the run as an ordinary user is handed by the test that starts it.
constexpr const char* kUserCard = "KORVEL_TEST_USER_CARD";
constexpr const char* kUserDest = "KORVEL_TEST_USER_DEST";
constexpr const char* kUserMedia = "KORVEL_TEST_USER_MEDIA";

// The same offload by a user without root, as a desktop runs Korvel: the
// drive mounted for that user (a FUSE drive with the user's ids, a pool open
// to other users, a Linux drive's root folder given to the user), its
// device node out of the user's reach. The run is this test again, started
// by it as that user with the card, the folder and the mount root to use.
class AsOrdinaryUser : public FileSystems, public ::testing::WithParamInterface<FsKind> {
protected:
    // The user's side: the offload through the dispatcher, completed with
    // every copy.
    void offload_as_this_user(const char* card, const char* dest, const char* mount_root) {
        ASSERT_NE(::geteuid(), 0u);
        volume::testing::set_mount_roots(std::vector<fs::path>{mount_root});
        const std::string job = offload(card, {dest});
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(status_of(job), "completed");
        EXPECT_EQ(h.count_of(
                      fmt::format("SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND status != 'completed'",
                                  job)),
                  0);
    }
};

TEST_P(AsOrdinaryUser, OffloadsAndSealsWhatItsOwnVerificationPasses) {
    if (const char* card = std::getenv(kUserCard))
        return offload_as_this_user(card, std::getenv(kUserDest), std::getenv(kUserMedia));
    const passwd* user = ::getpwnam("nobody");
    if (!user || user->pw_uid == 0) GTEST_SKIP() << "this machine has no user \"nobody\" to run as";
    const DriveOwner owner{user->pw_uid, user->pw_gid};
    const auto drive = fs_drive(GetParam(), "SHUTTLE", 64, owner);
    SKIP_UNLESS_MOUNTED(drive);
    if (run_quietly("command -v setpriv") != 0) GTEST_SKIP() << "setpriv is not installed";
    // The user reaches the card, the drive and a home of its own, and
    // nothing else of the test's.
    ASSERT_EQ(::chmod(h.dir().path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(media.c_str(), 0755), 0);
    fill(h.dir() / "card");
    ASSERT_EQ(run_quietly(fmt::format("chmod -R a+rX {}", sh_quote(h.dir() / "card"))), 0);
    const fs::path home = h.dir() / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), owner.uid, owner.gid), 0);
    const fs::path program = home / "korvel-tests";
    fs::copy_file("/proc/self/exe", program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    const fs::path dest = media / "SHUTTLE" / "DAY1";
    const fs::path log = h.dir() / "user-run.log";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();

    const int status = std::system(
        fmt::format("setpriv --reuid={} --regid={} --clear-groups env TMPDIR={} HOME={} {}={} {}={} {}={} {} "
                    "--gtest_filter={}.{} >{} 2>&1",
                    owner.uid, owner.gid, sh_quote(home), sh_quote(home), kUserCard, sh_quote(h.dir() / "card"),
                    kUserDest, sh_quote(dest), kUserMedia, sh_quote(media), sh_quote(program), test->test_suite_name(),
                    test->name(), sh_quote(log))
            .c_str());
    EXPECT_EQ(status, 0) << read_file(log);
    EXPECT_NE(read_file(log).find("[  PASSED  ] 1 test"), std::string::npos) << read_file(log);
    for (const auto& [rel, content] : files) EXPECT_EQ(read_file(dest / rel), content) << rel;
    expect_verified(dest, files.size());
}

INSTANTIATE_TEST_SUITE_P(Drives, AsOrdinaryUser,
                         ::testing::Values(FsKind::Ext4, FsKind::Exfat, FsKind::Ntfs, FsKind::MergerfsPool),
                         [](const auto& info) { return std::string(fs_name(info.param)); });

}  // namespace
}  // namespace korvel::test
