/*
 * Answers the volume commands: listing and measuring mounted disks, timing writes, showing a path
 * in the file manager, and setting and reading the I/O scheduler's limits per device.
 * register_volume_commands binds command names to thin handlers, which turn plain results into
 * JSON answers. Volume records flow from the mount table through list_volumes_under and
 * VolumeInfoResponse::make to to_json. The scheduler inside AppState is the only state the
 * handlers share, and both handlers that use it lock it first. Registering a device stores limits
 * under its mount point, and the status command later resolves those limits by path prefix.
 */
#include "commands/volumes.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <array>

#include <openssl/evp.h>

#include "platform/file_manager.hpp"
#include "util/text.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;

namespace {

// The URL namespace of RFC 4122 (6ba7b811-9dad-11d1-80b4-00c04fd430c8).
constexpr std::array<unsigned char, 16> kUrlNamespace = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Dropping empty components makes a trailing slash irrelevant: "/mnt/a/" and "/mnt/a" both give
// "/", "mnt", "a".
std::vector<std::string> path_parts(const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p)
        if (!part.empty()) parts.push_back(part.native());
    return parts;
}

// Comparing components instead of characters keeps "/mnt/a" from matching "/mnt/ab". Equal lists
// match, and an empty prefix matches everything.
bool is_path_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
    if (prefix.size() > of.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != of[i]) return false;
    return true;
}

CommandResult get_space_info(const std::string& path) {
    auto space = volume::get_volume_space(fs::path(path));
    if (!space) return CommandResult::err(space.error());
    return CommandResult::ok(space->to_json());
}

Answer register_device(AppState& state, const std::string& mount_point, const std::string& device_type) {
    const volume::DeviceType type = volume::DeviceType::from_str_loose(device_type);
    // The lock is held until the handler returns, so the registration happens under it; a failed
    // lock ends the command here.
    auto scheduler = KTRY(state.io_scheduler.lock());
    scheduler->register_device(mount_point, device_limits(type));
    return CommandResult::ok(fmt::format("Registered {} as {}", mount_point, type.text())).to_json();
}

Answer get_scheduler_status(AppState& state) {
    auto scheduler = KTRY(state.io_scheduler.lock());
    json::OJson list = json::OJson::array();
    // Rows are built and converted while the scheduler is still locked, because scheduler_status
    // walks its queues by reference.
    for (const auto& row : scheduler_status(*scheduler)) list.push_back(row.to_json());
    return CommandResult::ok(std::move(list)).to_json();
}

Answer list_volumes() {
    auto volumes = KTRY(list_volumes_under(volume::default_mount_roots(), volume::read_mount_table()));
    // Starting from an explicit array makes a listing without volumes answer [] and not null.
    json::OJson list = json::OJson::array();
    for (const auto& v : volumes) list.push_back(v.to_json());
    return CommandResult::ok(std::move(list)).to_json();
}

CommandResult benchmark_dest_speed(const std::string& path) {
    auto speed = volume::benchmark_write_speed(fs::path(path));
    if (!speed) return CommandResult::err(speed.error());
    return CommandResult::ok(*speed);
}

Answer reveal_in_finder(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    if (::stat(path.c_str(), &st) != 0)
        return CommandResult::err(fmt::format("Path does not exist: {}", path)).to_json();
    KTRY(platform::show_in_file_manager(fs::path(path)));
    return CommandResult::ok(true).to_json();
}

}  // namespace

// Hashes the namespace bytes, then the name, and formats the first 16 of SHA-1's 20 digest bytes.
// Equal names give equal ids, so changing the namespace, the order of the updates or the text
// passed in changes the id of every volume.
std::string name_based_uuid(std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, kUrlNamespace.data(), kUrlNamespace.size());
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);

    // Only the high four bits are replaced: 0xc7 becomes 0x57, so the third group of the text
    // starts with 5.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
    // Only the top two bits are replaced: 0xc7 becomes 0x87, so the fourth group starts with 8, 9,
    // a or b.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // hyphens fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// The id is derived from the mount point's text alone, so it follows the path and not the disk
// mounted there. serial_number and is_mounted keep their defaults.
VolumeInfoResponse VolumeInfoResponse::make(const fs::path& mount_point, std::uint64_t total_bytes,
                                            std::uint64_t available_bytes, const volume::DeviceInfo& device) {
    VolumeInfoResponse v;
    v.mount_point = text::path_text(mount_point);
    v.id = name_based_uuid(v.mount_point);
    // filename() is empty for "/" and for a path ending in a slash; such a volume is named
    // "Unknown".
    const fs::path last = mount_point.filename();
    v.name = last.empty() ? "Unknown" : text::path_text(last);
    v.total_bytes = total_bytes;
    v.available_bytes = available_bytes;
    v.device_type = device.type;
    v.file_system = device.file_system;
    // Capping available at total keeps the unsigned subtraction from wrapping. With a total of
    // 200, 50 available gives 75.0 and 300 available gives 0.0.
    v.usage_percent = total_bytes == 0 ? 0.0
                                       : static_cast<double>(total_bytes - std::min(available_bytes, total_bytes)) /
                                             static_cast<double>(total_bytes) * 100.0;
    // The comparisons are strict, so exactly 10 GiB is not low. A volume recorded with 0 available
    // bytes is both low and critical.
    v.is_low = available_bytes < kLowSpaceBytes;
    v.is_critical = available_bytes < kCriticalSpaceBytes;
    return v;
}

json::OJson VolumeInfoResponse::to_json() const {
    json::OJson out = json::OJson::object();
    out["id"] = id;
    out["name"] = name;
    out["mountPoint"] = mount_point;
    out["totalBytes"] = total_bytes;
    out["availableBytes"] = available_bytes;
    out["deviceType"] = std::string(device_type.text());
    // An absent value is written as null, so the key is present in each record.
    out["fileSystem"] = file_system ? json::OJson(*file_system) : json::OJson(nullptr);
    out["serialNumber"] = serial_number ? json::OJson(*serial_number) : json::OJson(nullptr);
    out["isMounted"] = is_mounted;
    out["usagePercent"] = usage_percent;
    out["isLow"] = is_low;
    out["isCritical"] = is_critical;
    return out;
}

Result<std::vector<VolumeInfoResponse>> list_volumes_under(const std::vector<fs::path>& roots,
                                                           const std::vector<volume::MountEntry>& table) {
    const std::vector<fs::path> mounts = KTRY(volume::list_mounted_volumes(roots, table));
    std::vector<VolumeInfoResponse> out;
    out.reserve(mounts.size());
    for (const fs::path& mount : mounts) {
        // A volume whose space cannot be read stays in the list with both sizes 0; only a failure
        // of the listing itself ends the function early.
        auto space = volume::get_volume_space(mount);
        const volume::DeviceInfo device = volume::detect_device_info(mount);
        out.push_back(VolumeInfoResponse::make(mount, space ? space->total_bytes : 0,
                                               space ? space->available_bytes : 0, device));
    }
    return out;
}

io_scheduler::DeviceQueueConfig device_limits(volume::DeviceType type) {
    using volume::DeviceType;
    // Without a default label the compiler can warn when a new enumerator is not handled here.
    switch (type) {
        case DeviceType::HDD: return {1, 1048576, type};
        case DeviceType::SSD: return {8, 8388608, type};
        case DeviceType::SD: return {2, 2097152, type};
        case DeviceType::RAID: return {4, 4194304, type};
        case DeviceType::Network: return {2, 1048576, type};
        case DeviceType::Unknown: break;
    }
    // Unknown gets the same numbers as SD but keeps its own type.
    return {2, 2097152, DeviceType::Unknown};
}

json::OJson DeviceQueueStatusResponse::to_json() const {
    json::OJson out = json::OJson::object();
    out["mountPoint"] = mount_point;
    out["deviceType"] = std::string(device_type.text());
    out["maxConcurrent"] = max_concurrent;
    out["bufferSize"] = buffer_size;
    return out;
}

// For each key, scans all queues for matching prefixes and keeps the one with the longest key
// text, so the work grows with the square of the number of keys.
std::vector<DeviceQueueStatusResponse> scheduler_status(const io_scheduler::IoScheduler& scheduler) {
    std::vector<DeviceQueueStatusResponse> rows;
    const auto& queues = scheduler.queues();
    for (const auto& [key, own] : queues) {
        const std::vector<std::string> key_parts = path_parts(fs::path(key));
        // The scan also meets the key itself, which is its own prefix, so a match is certain.
        const io_scheduler::DeviceQueue* chosen = &own;
        std::size_t chosen_length = 0;
        bool found = false;
        for (const auto& [other_key, queue] : queues) {
            if (!is_path_prefix(path_parts(fs::path(other_key)), key_parts)) continue;
            // Length is measured on the raw key, so of two spellings of one path the longer wins:
            // with "/mnt/a" and "/mnt/a/" registered, both rows show the limits of "/mnt/a/".
            if (!found || other_key.size() > chosen_length) {
                chosen = &queue;
                chosen_length = other_key.size();
                found = true;
            }
        }
        DeviceQueueStatusResponse row;
        // Matching uses the raw key; only the reported copy is converted, as JSON text has to be
        // UTF-8.
        row.mount_point = text::lossy_utf8(key);
        row.device_type = chosen->config.device_type;
        row.max_concurrent = chosen->config.max_concurrent;
        row.buffer_size = chosen->config.buffer_size;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The asynchronous bodies do their blocking work (listing, statvfs, the
// benchmark's writes) on the worker that took the call: the worker would
// only wait for another thread doing it.
void register_volume_commands(Table& table) {
    // Handlers marked Needs::State take AppState as their first parameter; those marked
    // Needs::Nothing take only the command's arguments.
    table.add<Needs::Nothing>("list_volumes", Mode::Async, keys<>(), [] { return list_volumes(); });
    table.add<Needs::Nothing>("get_space_info", Mode::Async, keys<json::PathText>("path"),
                              [](json::PathText path) { return get_space_info(path.value); });
    // The key names stand in the order of the lambda's parameters after the state: "mountPoint"
    // fills mount and "deviceType" fills type. Reorder both together.
    table.add<Needs::State>("register_device", Mode::Sync,
                            keys<json::PathText, std::string>("mountPoint", "deviceType"),
                            [](AppState& s, json::PathText mount, std::string type) {
                                return register_device(s, mount.value, type);
                            });
    table.add<Needs::State>("get_scheduler_status", Mode::Sync, keys<>(),
                            [](AppState& s) { return get_scheduler_status(s); });
    table.add<Needs::Nothing>("benchmark_dest_speed", Mode::Async, keys<json::PathText>("path"),
                              [](json::PathText path) { return benchmark_dest_speed(path.value); });
    table.add<Needs::Nothing>("reveal_in_finder", Mode::Sync, keys<json::PathText>("path"),
                              [](json::PathText path) { return reveal_in_finder(path.value); });
}

}  // namespace korvel::commands
