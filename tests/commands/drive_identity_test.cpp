// A copy lands only on the drive the user chose: each destination is held
// as one drive from its first write to its seal. On real file systems (ext4
// images on loop devices and bind mounts under the test's own folder),
// through the real dispatcher: drives pulled at each point of a run (held
// there by the test support's hooks, never by timing), file systems mounted
// below a destination, bind mounts, drives mounted outside the mount roots,
// and a job resumed on the drive it was written to or refused on another.
//
// Mounting needs root and loop devices; where the machine has neither, the
// tests say so and are skipped.
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "commands/held_call.hpp"
#include "commands/loop_drive.hpp"
#include "files/source_paths.hpp"
#include "support/fs_hook.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

class DriveIdentity : public DriveTest {
protected:
    // The tasks of `job` below `root` whose row matches `condition`.
    std::int64_t tasks_below(const std::string& job, const fs::path& root, std::string_view condition) {
        const std::string prefix = source_paths::dest_prefix(root);
        return h.count_of(fmt::format(
            "SELECT COUNT(*) FROM copy_tasks WHERE job_id = '{}' AND substr(dest_path, 1, {}) = '{}' AND {}", job,
            prefix.size(), prefix, condition));
    }
    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }
    bool warned(const std::string& text) {
        for (const auto& e : events_of("warning"))
            if (e["message"] == text) return true;
        return false;
    }
    std::string gone(const fs::path& drive, const fs::path& dest) {
        return fmt::format("Drive {} is no longer mounted: {}", q(drive), q(dest));
    }
    // Whether the run's last "complete" named a manifest below `root`.
    bool sealed_in_complete(const fs::path& root) {
        for (const auto& c : events_of("complete"))
            for (const auto& m : c["mhlPaths"])
                if (m.get<std::string>().starts_with(text::path_text(root) + "/")) return true;
        return false;
    }
    Reply start_reply(const fs::path& source, const fs::path& dest) {
        json::Json request = {{"name", "Day 2 B-cam"},
                              {"sourcePath", source.string()},
                              {"destPaths", json::Json::array({dest.string()})}};
        return h.call("start_offload", {{"request", request}});
    }
};

// A bind mount of `folder` on `at`, removed (lazily) on every way out.
class BindMount {
public:
    BindMount(const fs::path& folder, const fs::path& at) : at_(at) {
        fs::create_directories(at);
        if (::geteuid() != 0) {
            why_ = "bind mounts need root";
            return;
        }
        if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("cannot bind-mount here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~BindMount() { pull(); }
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    bool pull() {
        if (!mounted_) return true;
        if (::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
        mounted_ = false;
        return true;
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// A drive pulled while the run still scans the card (its folder made, no
// byte copied): nothing is made or written in the folder it leaves behind,
// its copies fail with the drive's text, the job is not "completed", and the
// other drive is filled and sealed.
TEST_F(DriveIdentity, ADrivePulledDuringTheScanGetsNothingAndFailsWithItsDrive) {
    const auto [a, b, dest_a, dest_b] = backup_drives();
    SKIP_UNLESS_MOUNTED(a);
    SKIP_UNLESS_MOUNTED(b);
    fill(h.dir() / "card");

    HeldCall held(FsCall::ListFolder, h.dir() / "card", false, true);
    const std::string job = start(h.dir() / "card", {dest_a, dest_b});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(a->pull());
    held.release();
    wait_end(job);

    EXPECT_EQ(entries_below(media / "BACKUP_A"), std::vector<std::string>{});
    EXPECT_EQ(status_of(job), "completed_with_errors");
    const std::string text = gone(media / "BACKUP_A", dest_a);
    EXPECT_EQ(tasks_below(job, dest_a, fmt::format("status = 'failed' AND error_msg = '{}'", text)),
              static_cast<std::int64_t>(files.size()));
    EXPECT_TRUE(warned(text));
    EXPECT_EQ(tasks_below(job, dest_b, "status = 'completed'"), static_cast<std::int64_t>(files.size()));
    for (const auto& [rel, content] : files) EXPECT_EQ(read_file(dest_b / rel), content) << rel;
    EXPECT_TRUE(sealed_in_complete(dest_b));
    EXPECT_FALSE(sealed_in_complete(dest_a));
}

// A drive pulled between the run's check of it and each act that follows
// (a folder made, the temporary file opened, the copy renamed into place,
// the history sealed): the act goes to the drive that left, never into the
// folder it leaves behind, and the run finishes that destination with the
// drive's text.
TEST_F(DriveIdentity, ADrivePulledBetweenTheCheckAndEachActLandsNothingInItsFolder) {
    struct Case {
        const char* act;
        FsCall call;
        std::string path;  // below the destination
        bool below = false;
    } cases[] = {
        {"the folder creation", FsCall::MakeFolder, "A001"},
        {"the open", FsCall::CreateFile, "A001/C0002.MOV.tmp"},
        {"the rename", FsCall::Rename, "A001/C0002.MOV"},
        {"the seal", FsCall::CreateFile, "ascmhl", true},
    };
    fill(h.dir() / "card");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.act);
        ++n;
        const std::string name = fmt::format("BACKUP_{}", n);
        const auto a = drive(name);
        SKIP_UNLESS_MOUNTED(a);
        const fs::path dest_a = media / name / "DAY2";
        const fs::path dest_b = h.dir() / fmt::format("raid{}", n) / "DAY2";

        HeldCall held(c.call, dest_a / c.path, c.below);
        const std::string job = start(h.dir() / "card", {dest_a, dest_b});
        ASSERT_FALSE(job.empty());
        ASSERT_TRUE(held.wait_reached());
        ASSERT_TRUE(a->pull());
        held.release();
        wait_end(job);

        EXPECT_EQ(entries_below(media / name), std::vector<std::string>{});
        EXPECT_EQ(status_of(job), "completed_with_errors");
        const std::string text = gone(media / name, dest_a);
        EXPECT_TRUE(warned(text));
        EXPECT_FALSE(sealed_in_complete(dest_a));
        EXPECT_TRUE(sealed_in_complete(dest_b));
        EXPECT_EQ(tasks_below(job, dest_b, "status = 'completed'"), static_cast<std::int64_t>(files.size()));
        // Before the seal no copy there was proven: every one fails with the
        // drive.
        if (!c.below) {
            EXPECT_EQ(tasks_below(job, dest_a, fmt::format("status = 'failed' AND error_msg = '{}'", text)),
                      static_cast<std::int64_t>(files.size()));
        }
    }
}

// A file system mounted below a destination (a second drive on one of its
// folders) is part of the destination: the job completes, nothing fails.
TEST_F(DriveIdentity, AFileSystemMountedBelowADestinationIsPartOfIt) {
    const auto a = drive("BACKUP_A");
    SKIP_UNLESS_MOUNTED(a);
    const fs::path dest = media / "BACKUP_A" / "DAY2";
    const auto inner = drive_at("INNER", dest / "A001");
    SKIP_UNLESS_MOUNTED(inner);
    fill(h.dir() / "card");

    const std::string job = start(h.dir() / "card", {dest});
    ASSERT_FALSE(job.empty());
    wait_end(job);

    EXPECT_EQ(status_of(job), "completed");
    EXPECT_EQ(tasks_below(job, dest, "status = 'completed'"), static_cast<std::int64_t>(files.size()));
    for (const auto& [rel, content] : files) EXPECT_EQ(read_file(dest / rel), content) << rel;
    EXPECT_TRUE(events_of("warning").empty());
    EXPECT_TRUE(sealed_in_complete(dest));
}

// A destination that is a bind mount: once it is removed mid-copy its
// drive is gone (though both sides share one device), its copies fail with
// it, nothing is written in the folder it leaves behind, and the other
// destination is filled and sealed.
TEST_F(DriveIdentity, ABindMountRemovedMidCopyIsALostDrive) {
    fill(h.dir() / "card");
    fs::create_directories(h.dir() / "raid" / "DAY2");
    const fs::path alias = h.dir() / "alias";
    BindMount bind(h.dir() / "raid", alias);
    if (!bind.mounted()) GTEST_SKIP() << bind.why_not();
    const fs::path dest = alias / "DAY2";
    const fs::path other = h.dir() / "shuttle" / "DAY2";

    HeldWrite held(h.state(), dest / "A001", "C0001.MOV.tmp");
    const std::string job = start(h.dir() / "card", {dest, other});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(bind.pull());
    held.release();
    wait_end(job);

    EXPECT_EQ(entries_below(alias), std::vector<std::string>{});
    EXPECT_EQ(status_of(job), "completed_with_errors");
    const std::string text = gone(alias, dest);
    EXPECT_EQ(tasks_below(job, dest, fmt::format("status = 'failed' AND error_msg = '{}'", text)),
              static_cast<std::int64_t>(files.size()));
    EXPECT_TRUE(warned(text));
    EXPECT_EQ(tasks_below(job, other, "status = 'completed'"), static_cast<std::int64_t>(files.size()));
    EXPECT_TRUE(sealed_in_complete(other));
}

// One folder is one destination however it is reached: an offload to a
// folder's bind mount while another writes to the folder is refused, as
// the same spelling is.
TEST_F(DriveIdentity, AFolderAndItsBindMountAreOneDestination) {
    fill(h.dir() / "card");
    write_file(h.dir() / "card2" / "B001" / "C0001.MOV", noise(4096, 3));
    fs::create_directories(h.dir() / "raid" / "DAY2");
    const fs::path alias = h.dir() / "alias";
    BindMount bind(h.dir() / "raid", alias);
    if (!bind.mounted()) GTEST_SKIP() << bind.why_not();

    CopyGate gate(h.state());
    const std::string job = start(h.dir() / "card", {h.dir() / "raid" / "DAY2"});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(gate.wait_reached());
    const Reply second = start_reply(h.dir() / "card2", alias / "DAY2");
    EXPECT_FALSE(second.success());
    EXPECT_EQ(second.error(),
              fmt::format("Destination {} is already being written by running job {}", q(alias / "DAY2"), job));
    gate.release();
    wait_end(job);
    EXPECT_EQ(status_of(job), "completed");
    EXPECT_FALSE(fs::exists(h.dir() / "raid" / "DAY2" / "B001"));
    EXPECT_EQ(h.count_of("SELECT COUNT(*) FROM jobs"), 1);

    // Two destinations of one request that are one folder.
    const Reply both = h.call("start_offload", {{"request",
                                                 {{"name", "twice"},
                                                  {"sourcePath", (h.dir() / "card2").string()},
                                                  {"destPaths", json::Json::array({(h.dir() / "raid" / "DAY3").string(),
                                                                                   (alias / "DAY3").string()})}}}});
    EXPECT_FALSE(both.success());
    EXPECT_EQ(both.error(), fmt::format("Destination {} is the same folder as destination {}", q(alias / "DAY3"),
                                        q(h.dir() / "raid" / "DAY3")));
}

// A drive mounted outside the mount roots (as a RAID on /srv would be):
// pulled mid-run it is a lost drive like any other; a job made while it was
// there is not resumed once it is gone (the job's copies would land on the
// disk below its mount folder); and where the system's file-system table
// declares it, a start is refused while it is not plugged in.
TEST_F(DriveIdentity, ADriveMountedOutsideTheMountRootsIsHeldToo) {
    const fs::path srv = h.dir() / "srv" / "raid";
    const auto raid = drive_at("RAID", srv);
    SKIP_UNLESS_MOUNTED(raid);
    fill(h.dir() / "card");
    const fs::path dest = srv / "DAY2";
    const fs::path other = h.dir() / "shuttle" / "DAY2";

    // Made while the drive is there, then the drive pulled before the start.
    const Reply made = h.call("create_job", {{"request",
                                              {{"name", "Day 2"},
                                               {"sourcePath", (h.dir() / "card").string()},
                                               {"destPaths", json::Json::array({dest.string()})},
                                               {"hashAlgorithms", json::Json::array({"XXH64"})}}}});
    ASSERT_TRUE(made.success()) << made.text;
    const std::string created = made.data()["id"].get<std::string>();
    ASSERT_TRUE(raid->pull());
    const Reply resumed = h.call("resume_offload", {{"jobId", created}});
    EXPECT_FALSE(resumed.success());
    EXPECT_EQ(resumed.error(), fmt::format("{} is not on the drive this job was written to", q(dest)));
    EXPECT_FALSE(running(created));
    EXPECT_EQ(entries_below(srv), std::vector<std::string>{});
    EXPECT_EQ(status_of(created), "pending");

    // Declared in the system's file-system table, it is refused at once
    // while it is not plugged in.
    const fs::path fstab = h.dir() / "fstab";
    write_file(fstab, fmt::format("UUID=0000 / ext4 defaults 0 1\nLABEL=RAID {} ext4 nofail 0 2\n", srv.string()));
    volume::testing::set_fstab(fstab);
    struct FstabReset {
        ~FstabReset() { volume::testing::set_fstab(std::nullopt); }
    } fstab_reset;
    const Reply fresh = start_reply(h.dir() / "card", dest);
    EXPECT_FALSE(fresh.success());
    EXPECT_EQ(fresh.error(), fmt::format("Drive {} is not mounted: {} cannot be written", q(srv), q(dest)));
    EXPECT_EQ(entries_below(srv), std::vector<std::string>{});

    // Mid-run: a lost drive.
    ASSERT_TRUE(raid->plug());
    HeldWrite held(h.state(), dest / "A001", "C0001.MOV.tmp");
    const std::string job = start(h.dir() / "card", {dest, other});
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(held.wait_reached());
    ASSERT_TRUE(raid->pull());
    held.release();
    wait_end(job);
    EXPECT_EQ(entries_below(srv), std::vector<std::string>{});
    EXPECT_EQ(status_of(job), "completed_with_errors");
    const std::string text = gone(srv, dest);
    EXPECT_EQ(tasks_below(job, dest, fmt::format("status = 'failed' AND error_msg = '{}'", text)),
              static_cast<std::int64_t>(files.size()));
    EXPECT_TRUE(sealed_in_complete(other));
}

// A drive pulled mid-copy and plugged in again at the same mount folder is
// the drive the job was written to (its file system's UUID): the resume
// finishes the job there. Another drive mounted in its place is refused.
TEST_F(DriveIdentity, AResumeFinishesOnTheSameDriveAndIsRefusedOnAnother) {
    const fs::path mount = media / "SHUTTLE";
    fill(h.dir() / "card");
    const fs::path dest = mount / "DAY2";
    const fs::path other = h.dir() / "raid" / "DAY2";
    std::string job;
    {
        const auto shuttle = drive("SHUTTLE");
        SKIP_UNLESS_MOUNTED(shuttle);
        {
            HeldWrite held(h.state(), dest / "A001", "C0001.MOV.tmp");
            job = start(h.dir() / "card", {dest, other});
            ASSERT_FALSE(job.empty());
            ASSERT_TRUE(held.wait_reached());
            ASSERT_TRUE(shuttle->pull());
            held.release();
            wait_end(job);
        }
        ASSERT_EQ(status_of(job), "completed_with_errors");

        // Another drive where the shuttle was.
        {
            const auto stranger = drive_at("STRANGER", mount);
            SKIP_UNLESS_MOUNTED(stranger);
            const Reply refused = h.call("resume_offload", {{"jobId", job}});
            EXPECT_FALSE(refused.success());
            EXPECT_EQ(refused.error(), fmt::format("{} is not on the drive this job was written to", q(dest)));
            EXPECT_FALSE(running(job));
            EXPECT_FALSE(fs::exists(dest));
        }

        // The shuttle itself, plugged in again.
        ASSERT_TRUE(shuttle->plug());
        const Reply resumed = h.call("resume_offload", {{"jobId", job}});
        ASSERT_TRUE(resumed.success()) << resumed.text;
        wait_end(job);
        EXPECT_EQ(status_of(job), "completed");
        EXPECT_EQ(tasks_below(job, dest, "status = 'completed'"), static_cast<std::int64_t>(files.size()));
        for (const auto& [rel, content] : files) EXPECT_EQ(read_file(dest / rel), content) << rel;
        EXPECT_TRUE(fs::is_directory(dest / "ascmhl"));
    }
}

}  // namespace
}  // namespace korvel::test
