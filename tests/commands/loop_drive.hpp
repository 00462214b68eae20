// Drives for the command suites that take drives away: small ext4 images on
// loop devices, mounted on folders under the test's own temporary folder, and
// the holds that keep a run at a chosen point while a test pulls one.
//
// Mounting needs root and loop devices; where the machine has neither,
// `mounted()` is false and `why_not()` says why, and the tests skip.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "support/file_faults.hpp"
#include "util/text.hpp"
#include "volume/volume.hpp"

namespace korvel::test {

inline int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string sh_quote(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One ext4 image mounted on a loop device; unmounted and its loop device
// released on every way out.
class LoopDrive {
public:
    LoopDrive(const std::filesystem::path& image, const std::filesystem::path& mount_point, std::uint64_t mib)
        : image_(image), mount_point_(mount_point) {
        std::filesystem::create_directories(mount_point);
        if (::geteuid() != 0) {
            why_ = "mounting a loop device needs root";
            return;
        }
        if (run_quietly(fmt::format("truncate -s {}M {}", mib, sh_quote(image))) != 0 ||
            run_quietly(fmt::format("mkfs.ext4 -q -F {}", sh_quote(image))) != 0) {
            why_ = "cannot make an ext4 image (mkfs.ext4)";
            return;
        }
        if (!plug()) why_ = "cannot mount an image on a loop device here";
    }
    ~LoopDrive() {
        if (mounted_)
            (void)run_quietly(fmt::format("umount {} || umount -l {}", sh_quote(mount_point_), sh_quote(mount_point_)));
        // A lazily unmounted file system lets its loop device go once the
        // last file on it is closed; one still attached is released here.
        (void)run_quietly(fmt::format("losetup -j {} | cut -d: -f1 | xargs -r -n1 losetup -d", sh_quote(image_)));
    }
    LoopDrive(const LoopDrive&) = delete;
    LoopDrive& operator=(const LoopDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    const std::filesystem::path& folder() const { return mount_point_; }
    // What the desktop does when a drive is pulled: the mount goes at once,
    // open files keep the file system alive until they are closed.
    bool pull() {
        if (run_quietly(fmt::format("umount -l {}", sh_quote(mount_point_))) != 0) return false;
        mounted_ = false;
        return true;
    }
    // The drive plugged in again at its mount folder (the same file system,
    // on whatever loop device is free).
    bool plug() {
        if (run_quietly(fmt::format("mount -o loop {} {}", sh_quote(image_), sh_quote(mount_point_))) != 0)
            return false;
        mounted_ = true;
        return true;
    }

private:
    std::filesystem::path image_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string why_;
};

// Blocks the first write past 1 MiB into the temporary file `name` under
// `folder` until released, in the runs `state` starts while it lives (their
// file calls): the copy of a large file is then under way, bytes of it
// written, when the test pulls a drive.
class HeldWrite : public Gate {
public:
    HeldWrite(AppState& state, std::filesystem::path folder, std::string name)
        : Gate(std::chrono::seconds(120)), state_(state) {
        auto faults = std::make_shared<FileFaults>();
        faults->write_fault = [hold = holder(), folder = std::move(folder),
                               name = std::move(name)](const std::filesystem::path& temp,
                                                       std::uint64_t offset) -> std::optional<int> {
            if (offset < (1u << 20) || temp.filename() != name) return std::nullopt;
            if (!text::path_text(temp).starts_with(text::path_text(folder) + "/")) return std::nullopt;
            hold();
            return std::nullopt;
        };
        state_.file_calls = std::move(faults);
    }
    ~HeldWrite() {
        release();
        state_.file_calls = nullptr;
    }

private:
    AppState& state_;
};

// Every entry below `folder` (recursively); empty when none or missing.
inline std::vector<std::string> entries_below(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(text::path_text(it->path()));
    return out;
}

// The surroundings of a drive test: the command harness, a mount root of the
// test's own holding the drives, and a card of four files.
class DriveTest : public ::testing::Test {
protected:
    CommandHarness h;
    std::filesystem::path media = h.dir() / "media";
    std::filesystem::path images = h.dir() / "images";
    std::map<std::string, std::string> files = {{"A001/C0001.MOV", noise(6 << 20, 7)},
                                                {"A001/C0002.MOV", noise(300000, 8)},
                                                {"A001/C0003.MOV", noise(200000, 9)},
                                                {"NOTES.txt", "roll 1"}};

    void SetUp() override {
        std::filesystem::create_directories(images);
        volume::testing::set_mount_roots(std::vector<std::filesystem::path>{media});
    }
    void TearDown() override { volume::testing::set_mount_roots(std::nullopt); }

    std::unique_ptr<LoopDrive> drive(const std::string& name, std::uint64_t mib = 32) {
        return std::make_unique<LoopDrive>(images / (name + ".img"), media / name, mib);
    }
    // The two backup drives BACKUP_A and BACKUP_B under the mount root, and
    // the folder a job writes on each.
    struct BackupDrives {
        std::unique_ptr<LoopDrive> a;
        std::unique_ptr<LoopDrive> b;
        std::filesystem::path dest_a;
        std::filesystem::path dest_b;
    };
    BackupDrives backup_drives() {
        return {drive("BACKUP_A"), drive("BACKUP_B"), media / "BACKUP_A" / "DAY2", media / "BACKUP_B" / "DAY2"};
    }
    // A drive mounted on any folder (outside the mount root, below another
    // drive), its image named `name`.
    std::unique_ptr<LoopDrive> drive_at(const std::string& name, const std::filesystem::path& folder,
                                        std::uint64_t mib = 32) {
        return std::make_unique<LoopDrive>(images / (name + ".img"), folder, mib);
    }
    void fill(const std::filesystem::path& root) {
        for (const auto& [rel, content] : files) write_file(root / rel, content);
    }

    std::string start(const std::filesystem::path& source, const std::vector<std::filesystem::path>& dests,
                      bool cascade = false) {
        json::Json paths = json::Json::array();
        for (const std::filesystem::path& d : dests) paths.push_back(d.string());
        json::Json request = {{"name", "Day 2 A-cam"}, {"sourcePath", source.string()}, {"destPaths", paths}};
        if (cascade) request["cascade"] = true;
        const Reply r = h.call("start_offload", {{"request", request}});
        EXPECT_TRUE(r.success()) << r.text;
        return r.success() && r.data().is_string() ? r.data().get<std::string>() : "";
    }
    bool running(const std::string& job) {
        auto map = h.state().workflows->lock();
        return map && (*map)->contains(job);
    }
    void wait_end(const std::string& job) {
        ASSERT_TRUE(wait_until([&] { return !running(job); }, std::chrono::seconds(120)));
        h.state().offload_tasks->wait_idle();
    }
    std::vector<json::OJson> events_of(std::string_view type) {
        std::vector<json::OJson> out;
        for (const auto& e : h.shell().events())
            if (e.event == "offload-event" && e.payload["event"]["type"] == type) out.push_back(e.payload["event"]);
        return out;
    }
    std::string q(const std::filesystem::path& p) { return text::quoted(p); }
};

#define SKIP_UNLESS_MOUNTED(d) \
    if (!(d)->mounted()) GTEST_SKIP() << "No loop mount here: " << (d)->why_not()

}  // namespace korvel::test
