// Disks and folders outside an offload: list_volumes, get_space_info,
// register_device, get_scheduler_status, benchmark_dest_speed and
// reveal_in_finder (which shows the item in the desktop's file manager).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "volume/io_scheduler.hpp"
#include "volume/volume.hpp"

namespace korvel::commands {

inline constexpr std::uint64_t kLowSpaceBytes = 10737418240;      // 10 GiB
inline constexpr std::uint64_t kCriticalSpaceBytes = 1073741824;  // 1 GiB

struct VolumeInfoResponse {
    std::string id;  // name-based UUID of the mount point
    std::string name;
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    volume::DeviceType device_type = volume::DeviceType::Unknown;
    std::optional<std::string> file_system;
    std::optional<std::string> serial_number;  // not known on this platform
    bool is_mounted = true;
    double usage_percent = 0.0;  // (total - available) / total * 100; 0 without a total
    bool is_low = false;         // fewer than 10 GiB available
    bool is_critical = false;    // fewer than 1 GiB available

    // The record of one mounted volume; unmeasured space is 0.
    static VolumeInfoResponse make(const std::filesystem::path& mount_point, std::uint64_t total_bytes,
                                   std::uint64_t available_bytes, const volume::DeviceInfo& device);

    // {id, name, mountPoint, totalBytes, availableBytes, deviceType,
    // fileSystem, serialNumber, isMounted, usagePercent, isLow, isCritical}
    json::OJson to_json() const;
};

// The version-5 (SHA-1) UUID of the text's UTF-8 bytes in the URL
// namespace, 36 lowercase characters with hyphens.
std::string name_based_uuid(std::string_view name);

// The mounted volumes directly inside `roots` (mount points of `table`),
// each measured and classified, in listing order. A root that cannot be
// listed fails the whole listing.
Result<std::vector<VolumeInfoResponse>> list_volumes_under(const std::vector<std::filesystem::path>& roots,
                                                           const std::vector<volume::MountEntry>& table);

// The fixed limits register_device gives each device class.
io_scheduler::DeviceQueueConfig device_limits(volume::DeviceType type);

struct DeviceQueueStatusResponse {
    std::string mount_point;
    volume::DeviceType device_type = volume::DeviceType::Unknown;
    std::uint64_t max_concurrent = 0;
    std::uint64_t buffer_size = 0;

    // {mountPoint, deviceType, maxConcurrent, bufferSize}
    json::OJson to_json() const;
};

// One row per registered key, with the limits of the queue whose key is the
// longest whole-component prefix of it (the key's own queue at least).
std::vector<DeviceQueueStatusResponse> scheduler_status(const io_scheduler::IoScheduler& scheduler);

void register_volume_commands(Table& table);

}  // namespace korvel::commands
