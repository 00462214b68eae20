// Volumes, device queues, the write benchmark and the file manager command.
#include <filesystem>

#include <gtest/gtest.h>

#include "commands/harness.hpp"
#include "commands/volumes.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using commands::VolumeInfoResponse;
using volume::DeviceType;

// Both limits are strict: exactly 10 GiB (10737418240) or 1 GiB (1073741824) free is still above
// the limit, and one byte less sets the flag. The total plays no part in these rows except the
// last.
TEST(VolumeInfo, SpaceFlagsAreStrictOnFreeBytes) {
    const volume::DeviceInfo ssd{DeviceType::SSD, std::string("ext4")};
    // The rows walk down across both limits, so a change from "less than" to "at most" fails the
    // first or the third row. With 0 of 0 bytes both flags are set, because only the free bytes
    // are compared.
    struct Case {
        std::uint64_t total, available;
        bool low, critical;
    } cases[] = {
        {20ULL << 30, 10737418240ULL, false, false},
        {20ULL << 30, 10737418239ULL, true, false},
        {20ULL << 30, 1073741824ULL, true, false},
        {20ULL << 30, 1073741823ULL, true, true},
        {0, 0, true, true},
    };
    for (const Case& c : cases) {
        const auto v = VolumeInfoResponse::make("/media/u/CARD", c.total, c.available, ssd);
        EXPECT_EQ(v.is_low, c.low) << c.available;
        EXPECT_EQ(v.is_critical, c.critical) << c.available;
    }
    // The share counts used space: (1000 - 250) / 1000 gives 75.0, which a double holds exactly,
    // so an exact comparison works. A total of zero has to give 0.0 instead of the result of a
    // division by zero.
    EXPECT_EQ(VolumeInfoResponse::make("/m/x", 1000, 250, ssd).usage_percent, 75.0);
    EXPECT_EQ(VolumeInfoResponse::make("/m/x", 0, 0, ssd).usage_percent, 0.0);

    // The text is compared whole, so key order, the explicit null and the "75.0" form are all part
    // of the contract. The literal id means that it must come out the same on every run. 250 free
    // bytes lie below both limits, hence the two true flags at the end.
    const auto v = VolumeInfoResponse::make("/media/user/CARD", 1000, 250, ssd);
    EXPECT_EQ(json::dump(v.to_json()),
              R"({"id":"f1474f4f-ad64-5bab-b5d8-baa53cd1934e","name":"CARD","mountPoint":"/media/user/CARD",)"
              R"("totalBytes":1000,"availableBytes":250,"deviceType":"SSD","fileSystem":"ext4","serialNumber":null,)"
              R"("isMounted":true,"usagePercent":75.0,"isLow":true,"isCritical":true})");
    // The root path has no last component to take a name from, so the fallback is shown.
    EXPECT_EQ(VolumeInfoResponse::make("/", 1, 1, ssd).name, "Unknown");
}

// The mount table is passed in, so the test needs no real mounts. Sizes do not come from the
// table: they have to be those of the file system that holds the temporary folder.
TEST(VolumeInfo, ListsMountedFoldersUnderTheRoots) {
    TempDir dir;
    const fs::path root = dir / "media";
    fs::create_directories(root / "CARD_A");
    fs::create_directories(root / "not-mounted");
    fs::create_directories(dir / "elsewhere/DRIVE");
    // The table holds the link's resolved target while the listing shows the link's own name, so
    // entries must be resolved before they are matched and named before they are resolved.
    fs::create_directory_symlink(dir / "elsewhere/DRIVE", root / "DRIVE_LINK");
    write_file(root / "stray.txt", "x");

    std::vector<volume::MountEntry> table(2);
    table[0].mount_point = root / "CARD_A";
    table[0].fs_type = "exfat";
    table[1].mount_point = fs::canonical(dir / "elsewhere/DRIVE");
    table[1].fs_type = "ext4";

    // A root that does not exist is passed over and must not fail the whole listing.
    auto first = commands::list_volumes_under({root, dir / "no-such-root"}, table);
    ASSERT_TRUE(first) << first.error().chain();
    std::vector<std::string> names;
    for (const auto& v : *first) {
        names.push_back(v.name);
        EXPECT_TRUE(v.is_mounted);
        EXPECT_FALSE(v.serial_number);
        EXPECT_GT(v.total_bytes, 0u);
    }
    // Directory iteration has no fixed order, so names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"CARD_A", "DRIVE_LINK"}));

    // Ids are compared by position, so both the ids and the order of the list must repeat between
    // calls.
    auto second = commands::list_volumes_under({root}, table);
    ASSERT_TRUE(second);
    for (std::size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].id, (*second)[i].id);
}

// The answer depends on what the host has mounted, so only its shape is checked.
TEST(VolumeCommands, ListVolumesAnswersAList) {
    CommandHarness h;
    const Reply r = h.call("list_volumes");
    ASSERT_TRUE(r.success()) << r.text;
    EXPECT_TRUE(r.data().is_array());
}

TEST(VolumeCommands, SpaceInfo) {
    CommandHarness h;
    const Reply r = h.call("get_space_info", {{"path", h.dir().path().string()}});
    ASSERT_TRUE(r.success()) << r.text;
    // The set of keys is checked sorted; the raw text below then fixes which key comes first.
    std::vector<std::string> keys;
    for (auto it = r.data().begin(); it != r.data().end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"available_bytes", "total_bytes", "usage_percent", "used_bytes"}));
    EXPECT_TRUE(r.text.find(R"({"total_bytes":)") != std::string::npos) << r.text;

    const Reply missing = h.call("get_space_info", {{"path", (h.dir() / "a/b/c").string()}});
    // The call itself still resolves: the failure travels inside the reply, with a message.
    EXPECT_TRUE(missing.resolved);
    EXPECT_FALSE(missing.success());
    EXPECT_FALSE(missing.error().empty());
}

TEST(VolumeCommands, RegisterDeviceAndSchedulerStatus) {
    CommandHarness h;
    EXPECT_EQ(h.call("get_scheduler_status").data(), json::Json::array());

    // Type names are matched without regard to case, and CFexpress is shown as SD. A name that is
    // not known, such as "usb", is accepted as Unknown with 2 slots and 2 MiB instead of being
    // refused.
    struct Case {
        const char* type;
        const char* shown;
        int max;
        int buffer;
    } cases[] = {
        {"nvme", "SSD", 8, 8388608},  {"CFexpress", "SD", 2, 2097152},    {"hdd", "HDD", 1, 1048576},
        {"Raid", "RAID", 4, 4194304}, {"network", "Network", 2, 1048576}, {"usb", "Unknown", 2, 2097152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string mount = fmt::format("/mnt/{}", c.type);
        const Reply r = h.call("register_device", {{"mountPoint", mount}, {"deviceType", c.type}});
        EXPECT_EQ(r.data(), fmt::format("Registered {} as {}", mount, c.shown));
        const Reply status = h.call("get_scheduler_status");
        // Rows are searched by mount point because their order is no part of the contract; the
        // flag keeps a missing row from passing unnoticed.
        bool found = false;
        for (const auto& row : status.data()) {
            if (row.at("mountPoint") != mount) continue;
            found = true;
            EXPECT_EQ(row.at("deviceType"), c.shown);
            EXPECT_EQ(row.at("maxConcurrent"), c.max);
            EXPECT_EQ(row.at("bufferSize"), c.buffer);
        }
        EXPECT_TRUE(found);
    }
    // A second registration replaces the first.
    h.call("register_device", {{"mountPoint", "/mnt/usb"}, {"deviceType", "SSD"}});
    const Reply status = h.call("get_scheduler_status");
    EXPECT_EQ(status.data().size(), std::size(cases));
}

// "/mnt/a" and "/mnt/a/" stay two separate rows, yet name the same place, so looking up either one
// matches both keys. The longer key wins, and the HDD row therefore reports SSD with 8 slots and 8
// MiB, not 1 and 1 MiB.
TEST(VolumeCommands, LongestKeyWinsForNestedMountPoints) {
    CommandHarness h;
    h.call("register_device", {{"mountPoint", "/mnt/a"}, {"deviceType", "HDD"}});
    h.call("register_device", {{"mountPoint", "/mnt/a/"}, {"deviceType", "SSD"}});
    h.call("register_device", {{"mountPoint", "/mnt/ab"}, {"deviceType", "RAID"}});
    const Reply r = h.call("get_scheduler_status");
    ASSERT_EQ(r.data().size(), 3u);
    for (const auto& row : r.data()) {
        if (row.at("mountPoint") == "/mnt/ab") {
            EXPECT_EQ(row.at("deviceType"), "RAID");  // "/mnt/a" is no path prefix of it
            continue;
        }
        EXPECT_EQ(row.at("deviceType"), "SSD") << row;
        EXPECT_EQ(row.at("maxConcurrent"), 8);
        EXPECT_EQ(row.at("bufferSize"), 8388608);
    }
}

TEST(VolumeCommands, BenchmarkMeasuresAFolderAndLeavesNothing) {
    CommandHarness h;
    const fs::path dest = h.dir() / "dest";
    write_file(dest / "clip.mov", "x");
    // A path to a file is accepted, and the speed is measured in the folder that holds it.
    const Reply on_file = h.call("benchmark_dest_speed", {{"path", (dest / "clip.mov").string()}});
    ASSERT_TRUE(on_file.success()) << on_file.text;
    EXPECT_GT(on_file.data().get<std::uint64_t>(), 0u);
    // The one remaining entry is clip.mov itself, so whatever the benchmark wrote is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);

    const fs::path nowhere = h.dir() / "no/such";
    const Reply missing = h.call("benchmark_dest_speed", {{"path", nowhere.string()}});
    EXPECT_FALSE(missing.success());
    // The message names "no" and not "no/such": a path that is no folder is replaced by its parent
    // before the check for existence.
    EXPECT_EQ(missing.error(), fmt::format("Benchmark path does not exist: \"{}\"", (h.dir() / "no").string()));
}

TEST(VolumeCommands, RevealMissingPath) {
    CommandHarness h;
    const std::string missing = (h.dir() / "gone").string();
    const Reply r = h.call("reveal_in_finder", {{"path", missing}});
    // Comparing the raw text also fixes the key order and the explicit nulls for data and
    // errorInfo.
    EXPECT_EQ(r.text,
              fmt::format(R"({{"success":false,"data":null,"error":"Path does not exist: {}","errorInfo":null}})",
                          missing));
}

}  // namespace
}  // namespace korvel::test
