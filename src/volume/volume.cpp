/*
 * Answers questions about the drives under given paths: free space, whether a folder's drive is
 * mounted, which drives are mounted, what class of device holds a mount, and how fast a folder
 * takes writes. Text from the mount table, fstab and df goes through parsers that touch no file,
 * and thin wrappers feed them the live system's text. A device is classed in two steps: sysfs and
 * the mount entry fill DeviceFacts, then classify_device decides from those facts alone. The state
 * shared between calls is the pair of test overrides, behind one mutex.
 */
#include "volume/volume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "util/log.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace korvel::volume {

namespace fs = std::filesystem;

namespace {

// A total outside these bounds makes space_from_statvfs give no answer, and get_volume_space then
// asks df.
constexpr std::uint64_t kMinPlausibleTotal = 1048576;                 // 1 MiB
constexpr std::uint64_t kMaxPlausibleTotal = 1000000000000000000ULL;  // 10^18
constexpr std::size_t kBenchmarkBlock = 1048576;
constexpr int kBenchmarkBlocks = 64;
// 64 blocks of 1 MiB are 67108864 bytes. benchmark_speed divides this total by the time, so the
// write loop has to write exactly this much.
constexpr std::uint64_t kBenchmarkBytes = kBenchmarkBlock * kBenchmarkBlocks;

std::string upper(std::string_view s) { return text::ascii_upper(s); }
std::string lower(std::string_view s) { return text::ascii_lower(s); }

double percent(std::uint64_t used, std::uint64_t total) {
    // 0/0 would give NaN, so an empty volume counts as 0 percent used.
    if (total == 0) return 0.0;
    return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

// Callers multiply in 128 bits, where two 64-bit factors cannot overflow, and only the finished
// result is cut to the 64-bit maximum.
std::uint64_t saturate(unsigned __int128 v) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return v > max ? max : static_cast<std::uint64_t>(v);
}

// A df count: decimal, optionally with a leading "+"; anything else is 0.
std::uint64_t df_count(std::string_view field) {
    // from_chars accepts no leading plus sign.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // The whole field must be a number: "12K" gives 0, not 12, and so does a count too large for
    // 64 bits.
    if (ec != std::errc() || end != field.data() + field.size()) return 0;
    return v;
}

// The fields are views into `line` and live only as long as its text. Runs of blanks give no empty
// fields: "  a  b " gives "a" and "b".
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t j = i;
        while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
        // j equals i only when blanks ran to the end of the line.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

VolumeSpaceInfo df_fallback(const fs::path& path) {
    // "--" keeps a path that begins with "-" from being read as an option.
    subprocess::Options options;
    options.timeout = std::chrono::seconds(10);  // a hung network mount must not hang the caller
    // parse_df_output relies on this order of columns and on the 1024-byte unit of -k.
    auto run = subprocess::run_process({"df", "-k", "--output=size,used,avail", "--", path.native()}, options);
    // A failed run gives zeros, not an error; preflight_space_check then finds any need above zero
    // unmet.
    if (!run || !run->success()) return {};
    return parse_df_output(run->stdout_bytes).value_or(VolumeSpaceInfo{});
}

// Mount-table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash without three octal digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            // "\040" becomes 0*64 + 4*8 + 0 = 32, a blank.
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

fs::path normalized(const fs::path& p) {
    // Works on the text alone and follows no links. lexically_normal keeps a trailing slash, so it
    // is cut afterwards to make "/mnt/a/" equal "/mnt/a"; the root stays "/".
    fs::path n = p.lexically_normal();
    std::string s = n.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// Whether `prefix` is `path` or a whole-component ancestor of it (both
// normalised).
bool component_prefix(const fs::path& prefix, const fs::path& path) {
    // Comparing components, not characters, keeps "/mnt/card" from passing for an ancestor of
    // "/mnt/card2".
    return std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end()).first == prefix.end();
}

// Only the first line is read. A missing file gives none, an empty one an empty string.
std::optional<std::string> read_sys_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

std::optional<long long> read_sys_int(const fs::path& file) {
    auto s = read_sys_text(file);
    if (!s) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Whether the disk hangs on a USB bus: its resolved device path runs
// through a USB host ("usb1", "usb2", ...), as USB disks and card readers do.
bool on_usb_bus(const fs::path& sys_root, const fs::path& disk_dir) {
    std::error_code ec;
    // The entries of a block folder are links, so the bus shows only in the resolved path. It is
    // taken relative to the sysfs root, so folders above that root cannot match.
    const fs::path real = fs::canonical(disk_dir, ec);
    const fs::path base = fs::canonical(sys_root, ec);
    if (ec) return false;
    for (const auto& part : real.lexically_relative(base)) {
        const std::string c = part.string();
        // The digit is required: "usb1" counts, "usbhid" does not.
        if (c.size() > 3 && c.starts_with("usb") && std::isdigit(static_cast<unsigned char>(c[3]))) return true;
    }
    return false;
}

// The facts of one whole-disk sysfs folder (…/block/<disk>), following
// device-mapper volumes down to what they are built on.
void disk_facts(const fs::path& sys_root, const fs::path& disk_dir, DeviceFacts& facts, int depth) {
    std::error_code ec;
    const std::string name = disk_dir.filename().string();
    facts.has_device_node = true;

    // An array is only marked here and goes on through the steps below, so its size and rotation
    // are read too. classify_device tests the RAID flag before either.
    if (fs::exists(disk_dir / "md", ec) || name.starts_with("md")) {
        facts.raid = true;
    }
    // The depth limit ends the recursion: a volume at level 8 is treated like a plain disk.
    if (fs::exists(disk_dir / "dm", ec) && depth < 8) {
        // A device-mapper volume (LUKS, LVM): its nature is that of the
        // devices it sits on; a RAID anywhere below makes it a RAID.
        std::vector<fs::path> slaves;
        for (const auto& e : fs::directory_iterator(disk_dir / "slaves", ec)) slaves.push_back(e.path());
        // Directory order is unspecified; sorting makes the choice of the first device repeatable.
        std::sort(slaves.begin(), slaves.end());
        bool first = true;
        for (const auto& s : slaves) {
            DeviceFacts below;
            fs::path target = sys_root / "block" / s.filename();
            disk_facts(sys_root, target, below, depth + 1);
            if (below.raid) facts.raid = true;
            // Bus, rotation and removability come from the first device alone, while RAID is
            // gathered from all of them.
            if (first) {
                facts.protocol = below.protocol;
                facts.solid_state = below.solid_state;
                facts.nvme = below.nvme;
                facts.removable = below.removable;
                first = false;
            }
        }
        // The size is the volume's own, not that of the devices below it.
        if (auto size = read_sys_int(disk_dir / "size")) facts.has_size = *size > 0;
        return;
    }

    const auto removable = read_sys_int(disk_dir / "removable");
    facts.removable = removable.value_or(0) != 0;
    if (auto size = read_sys_int(disk_dir / "size")) facts.has_size = *size > 0;

    // USB disks carry "sd" names too, so the bus is tested before that name; otherwise a USB stick
    // would be called SATA.
    const bool on_usb = on_usb_bus(sys_root, disk_dir);

    if (name.starts_with("nvme")) {
        facts.nvme = true;
        facts.protocol = "NVMe";
    } else if (name.starts_with("mmcblk")) {
        // Built-in card slot. The kernel calls every MMC device
        // non-rotational, so that flag says nothing here; eMMC soldered
        // storage names itself "MMC".
        const auto type = read_sys_text(disk_dir / "device" / "type").value_or("SD");
        if (type == "MMC") {
            facts.protocol = "MMC";
            facts.solid_state = true;
        } else {
            // solid_state stays unset here, and classify_device reaches the SD class through this
            // text.
            facts.protocol = "Secure Digital";
        }
        // Leaves before the rotation flag is read, which could otherwise turn a card into an SSD.
        return;
    } else if (on_usb) {
        facts.protocol = "USB";
    } else if (name.starts_with("vd")) {
        facts.protocol = "VirtIO";
    } else if (name.starts_with("sd")) {
        // classify_device looks for neither "SATA" nor "VirtIO": such disks are classed by RAID,
        // rotation and size.
        facts.protocol = "SATA";
    }

    // A removable medium (a card in a reader, a stick) reports rotation by
    // the reader's defaults, not by what is inserted: no answer then.
    if (!facts.removable) {
        // A missing flag leaves solid_state empty; classify_device treats empty and false alike.
        if (auto rot = read_sys_int(disk_dir / "queue" / "rotational")) facts.solid_state = (*rot == 0);
    }
}

struct NetworkFs {
    std::string_view fs_type;
    std::string_view label;
};

// Types are compared whole, as the mount table spells them: "fuse.sshfs" matches, "sshfs" alone
// does not.
constexpr NetworkFs kNetworkFileSystems[] = {
    {"smbfs", "SMB"},         {"smb3", "SMB"},       {"nfs", "NFS"},          {"nfs4", "NFS"},
    {"afpfs", "AFP"},         {"fuse.afpfs", "AFP"}, {"davfs", "WebDAV"},     {"fuse.davfs2", "WebDAV"},
    {"fuse.davfs", "WebDAV"}, {"cifs", "CIFS"},      {"fuse.sshfs", "SSHFS"},
};

std::optional<std::string_view> network_label(const DeviceFacts& f) {
    for (const auto& n : kNetworkFileSystems)
        if (f.fs_type == n.fs_type) return n.label;
    // A plain FUSE mount of a web address is a WebDAV share.
    if ((f.fs_type == "fuse" || f.fs_type.starts_with("fuse.")) &&
        (f.source.starts_with("http://") || f.source.starts_with("https://")))
        return std::string_view("WebDAV");
    return std::nullopt;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------- DeviceType

std::string_view DeviceType::text() const {
    switch (value_) {
        case HDD: return "HDD";
        case SSD: return "SSD";
        case SD: return "SD";
        case RAID: return "RAID";
        case Network: return "Network";
        case Unknown: break;
    }
    return "Unknown";
}

DeviceType DeviceType::from_str_loose(std::string_view text) {
    // Case does not matter, but the rest must match exactly: "nvme" gives SSD and "cfexpress"
    // gives SD, while " ssd" with its blank gives Unknown. The names text() returns read back as
    // the same type.
    const std::string u = upper(text);
    if (u == "HDD") return HDD;
    if (u == "SSD" || u == "NVME") return SSD;
    if (u == "SD" || u == "CF" || u == "SDCARD" || u == "CFEXPRESS") return SD;
    if (u == "RAID") return RAID;
    if (u == "NETWORK") return Network;
    return Unknown;
}

json::OJson VolumeSpaceInfo::to_json() const {
    json::OJson j = json::OJson::object();
    j["total_bytes"] = total_bytes;
    j["available_bytes"] = available_bytes;
    j["used_bytes"] = used_bytes;
    j["usage_percent"] = usage_percent;
    return j;
}

// ---------------------------------------------------------------- space

std::optional<VolumeSpaceInfo> space_from_statvfs(const StatvfsCounts& c) {
    using u128 = unsigned __int128;
    const u128 total = static_cast<u128>(c.blocks) * c.fragment_size;
    const u128 free = static_cast<u128>(c.free_blocks) * c.fragment_size;
    const u128 avail = static_cast<u128>(c.avail_blocks) * c.fragment_size;
    VolumeSpaceInfo info;
    info.total_bytes = saturate(total);
    info.available_bytes = saturate(avail);
    // Used space is counted from all free blocks, not only from those open to ordinary users, so
    // used plus available may be less than the total. With 1000 blocks of 4096 bytes, 100 free and
    // 50 available, the total is 4096000, used 3686400, available 204800 and usage 90 percent.
    info.used_bytes = total > free ? saturate(total - free) : 0;
    info.usage_percent = c.blocks != 0 ? percent(info.used_bytes, info.total_bytes) : 0.0;

    // Counts that contradict each other, such as more space available than the volume holds, are
    // refused as a whole rather than repaired.
    const bool plausible = info.total_bytes >= kMinPlausibleTotal && info.total_bytes <= kMaxPlausibleTotal &&
                           info.available_bytes <= info.total_bytes && info.usage_percent <= 100.0;
    if (!plausible) return std::nullopt;
    return info;
}

std::optional<VolumeSpaceInfo> parse_df_output(std::string_view out) {
    // Second line: the data line under the header.
    std::size_t first_nl = out.find('\n');
    // Without a newline there is a header at most, and no data.
    if (first_nl == std::string_view::npos) return std::nullopt;
    std::string_view rest = out.substr(first_nl + 1);
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_blanks(line);
    if (fields.size() < 3) return std::nullopt;
    // Counting from the end of the line keeps the three columns right even when others stand
    // before them.
    const std::size_t n = fields.size();
    VolumeSpaceInfo info;
    // "1000 400 600" gives 1024000, 409600 and 614400 bytes and 40 percent used. An unreadable
    // column counts as 0 and does not fail the parse.
    info.total_bytes = saturate(static_cast<unsigned __int128>(df_count(fields[n - 3])) * 1024);
    info.used_bytes = saturate(static_cast<unsigned __int128>(df_count(fields[n - 2])) * 1024);
    info.available_bytes = saturate(static_cast<unsigned __int128>(df_count(fields[n - 1])) * 1024);
    info.usage_percent = percent(info.used_bytes, info.total_bytes);
    return info;
}

Result<VolumeSpaceInfo> get_volume_space(const fs::path& path) {
    const std::string& native = path.native();
    // c_str() ends at the first NUL for statvfs, which would then measure a shorter path than the
    // one given.
    if (native.find('\0') != std::string::npos) return fail(ErrorKind::Refused, "Invalid path for statvfs");

    struct statvfs st {};
    if (::statvfs(native.c_str(), &st) != 0) {
        // Saved at once, since the formatting below may change errno.
        const int err = errno;
        return fail(kind_of_errno(err), "statvfs failed for {}: {}", text::quoted(path), os_error_text(err));
    }
    // A unit of zero would turn all the counts into 0 bytes.
    if (st.f_frsize == 0) return fail("Filesystem reported zero fragment size for {}", text::quoted(path));

    const StatvfsCounts counts{st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize};
    // Implausible counts lead to df, whose failure shows as zeros and not as an error, so success
    // here does not prove that the space is known.
    if (auto info = space_from_statvfs(counts)) return *info;
    return df_fallback(path);
}

// An empty result means that each destination, taken alone, has room. One that cannot be measured
// is listed as short, with a default-made space record.
std::vector<SpaceShortfall> preflight_space_check(const std::vector<std::pair<fs::path, std::uint64_t>>& dests) {
    std::vector<SpaceShortfall> out;
    for (const auto& [dest, required] : dests) {
        // The space of the disk below an unplugged drive's folder says
        // nothing about the drive: it cannot be measured.
        if (auto why = unmounted_destination_problem(dest)) {
            KLOG_WARN("korvel::volume", "{}, reporting as insufficient", *why);
            out.push_back({dest, {}, required});
            continue;
        }
        std::error_code ec;
        fs::path query = dest;
        if (!fs::exists(dest, ec)) {
            // The root is its own parent and a bare relative name has none, so there is no other
            // folder to measure.
            if (!dest.has_parent_path() || dest.parent_path() == dest) {
                out.push_back({dest, {}, required});
                continue;
            }
            // A destination not made yet is measured at its parent. The search goes up one level
            // only: if the parent is missing too, the query fails and the destination counts as
            // short.
            query = dest.parent_path();
        }
        auto space = get_volume_space(query);
        if (!space) {
            KLOG_WARN("korvel::volume", "Cannot query space for {}: {}, reporting as insufficient", text::quoted(dest),
                      space.error().top_message());
            out.push_back({dest, {}, required});
            continue;
        }
        // An exact fit is enough: 100 bytes available for 100 required is no shortfall.
        if (space->available_bytes < required) out.push_back({dest, *space, required});
    }
    return out;
}

// ---------------------------------------------------------------- mounts

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    // A line that does not fit is skipped and the others are kept. The order of the lines is
    // preserved, because find_mount lets the later of two mounts on one point win.
    std::vector<MountEntry> table;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;

        const auto f = split_blanks(line);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (f.size() < 7) continue;
        // Any number of optional fields may follow the six fixed ones, so the type is found from
        // the "-" and not by position. Starting at field 6 keeps a root or mount point named "-"
        // from being taken for the separator.
        auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
        if (sep == f.end() || f.end() - sep < 3) continue;

        MountEntry e;
        (void)std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.mount_id);
        const std::string_view devno = f[2];
        const std::size_t colon = devno.find(':');
        if (colon == std::string_view::npos) continue;
        // "8:17" gives major 8 and minor 17.
        auto r1 = std::from_chars(devno.data(), devno.data() + colon, e.major);
        auto r2 = std::from_chars(devno.data() + colon + 1, devno.data() + devno.size(), e.minor);
        if (r1.ec != std::errc() || r2.ec != std::errc()) continue;
        // Fields are unescaped only after the split, since an escaped blank must not end a field.
        e.root = unescape_mount_field(f[3]);
        e.mount_point = fs::path(unescape_mount_field(f[4]));
        e.fs_type = unescape_mount_field(*(sep + 1));
        e.source = unescape_mount_field(*(sep + 2));
        table.push_back(std::move(e));
    }
    return table;
}

std::vector<MountEntry> read_mount_table() {
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    // An unreadable table comes back empty, which unmounted_drive takes to mean that nothing is
    // mounted.
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_mountinfo(ss.str());
}

const MountEntry* find_mount(const std::vector<MountEntry>& table, const fs::path& mount_point) {
    const fs::path want = normalized(mount_point);
    // The loop has no early exit: of several mounts on one point the last is kept, as it covers
    // the earlier ones. The pointer leads into `table` and must not outlive it.
    const MountEntry* found = nullptr;
    for (const auto& e : table)
        if (e.mount_point.native() == want.native()) found = &e;
    return found;
}

const MountEntry* find_containing_mount(const std::vector<MountEntry>& table, const fs::path& path) {
    // The lookup is by text, so a caller whose path may hold links resolves them first.
    const fs::path want = normalized(path);
    const MountEntry* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& e : table) {
        if (!component_prefix(normalized(e.mount_point), want)) continue;
        const std::size_t len = e.mount_point.native().size();
        // The candidates are all ancestors of one path, so the longest is the deepest: for
        // "/mnt/card/a", "/mnt/card" beats "/mnt" and "/". At equal length the later mount wins,
        // as in find_mount.
        if (!best || len >= best_len) {
            best = &e;
            best_len = len;
        }
    }
    return best;
}

namespace {

// Guards both overrides below: the references they return may be used only while this mutex is
// held.
std::mutex& mount_roots_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<fs::path>>& mount_roots_override() {
    static std::optional<std::vector<fs::path>> roots;
    return roots;
}
std::optional<fs::path>& fstab_override() {
    static std::optional<fs::path> path;
    return path;
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves the part that exists and appends the rest, so links are followed
    // even for a folder not made yet.
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// The first component of `path` below `root`, joined to the root; none when
// `path` is not strictly below it. Both lexically normal.
std::optional<fs::path> child_of_root(const fs::path& root, const fs::path& path) {
    // Root "/mnt" and path "/mnt/card/a" give "/mnt/card". The path "/mnt" itself gives none, as
    // it names no drive.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the empty last component of a trailing "/"
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end()) return std::nullopt;
    return root / *p;
}

}  // namespace

// Passing none brings the default roots back.
void testing::set_mount_roots(std::optional<std::vector<fs::path>> roots) {
    std::lock_guard lock(mount_roots_mutex());
    mount_roots_override() = std::move(roots);
}

// Passing none brings /etc/fstab back.
void testing::set_fstab(std::optional<fs::path> path) {
    std::lock_guard lock(mount_roots_mutex());
    fstab_override() = std::move(path);
}

// With only "/" mounted, the path "/mnt/card/a" gives "/mnt/card" as the missing drive; once a
// drive is mounted there, the answer is none. The first root that holds the path decides, and
// later roots are not asked.
std::optional<fs::path> unmounted_drive(const fs::path& path, const std::vector<fs::path>& roots,
                                        const std::vector<MountEntry>& table) {
    const fs::path target = resolved(path);
    for (const fs::path& given_root : roots) {
        const fs::path root = resolved(given_root);
        const std::optional<fs::path> drive = child_of_root(root, target);
        if (!drive) continue;
        const MountEntry* mount = find_containing_mount(table, target);
        // The deepest mount has to lie on the drive's folder or below it. If it lies above, a
        // write would land on the disk that holds the empty folder.
        if (mount && component_prefix(normalized(*drive), normalized(mount->mount_point))) return std::nullopt;
        return drive;
    }
    return std::nullopt;
}

std::optional<fs::path> unmounted_drive(const fs::path& path) {
    // One reading of the table serves both tests, so they cannot disagree over a mount that comes
    // or goes in between.
    const std::vector<MountEntry> table = read_mount_table();
    if (auto drive = unmounted_drive(path, default_mount_roots(), table)) return drive;
    return unmounted_declared_drive(path, declared_mount_points(), table);
}

std::vector<fs::path> parse_fstab(std::string_view text) {
    std::vector<fs::path> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        const auto f = split_blanks(line);
        if (f.size() < 3 || f[0].starts_with('#')) continue;
        const fs::path point(unescape_mount_field(f[1]));
        // Swap entries name no folder, and the root is mounted whenever the program runs. The
        // options are not looked at, so a "noauto" entry is listed like the others.
        if (!point.is_absolute() || normalized(point) == fs::path("/") || f[2] == "swap") continue;
        out.push_back(normalized(point));
    }
    return out;
}

std::vector<fs::path> declared_mount_points() {
    fs::path file = "/etc/fstab";
    {
        // The lock covers only the copy of the path; the file is read without it.
        std::lock_guard lock(mount_roots_mutex());
        if (fstab_override()) file = *fstab_override();
    }
    std::ifstream in(file, std::ios::binary);
    // Without a readable fstab no drive counts as declared, and this is not an error.
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_fstab(ss.str());
}

std::optional<fs::path> unmounted_declared_drive(const fs::path& path, const std::vector<fs::path>& declared,
                                                 const std::vector<MountEntry>& table) {
    // Each declared point at or above the target has to be mounted, and the first that is not is
    // returned. With "/data" declared but not mounted, "/data/run" gives "/data".
    const fs::path target = normalized(resolved(path));
    for (const fs::path& point : declared) {
        const fs::path at = normalized(resolved(point));
        if (!component_prefix(at, target)) continue;
        // The table holds real paths, so a declared point that is a link matches only in its
        // resolved form. Either form found counts as mounted.
        if (!find_mount(table, at) && !find_mount(table, point)) return point;
    }
    return std::nullopt;
}

std::optional<std::string> unmounted_destination_problem(const fs::path& destination) {
    const std::optional<fs::path> drive = unmounted_drive(destination);
    // None says only that no missing drive was found, not that the destination can be written.
    if (!drive) return std::nullopt;
    return fmt::format("Drive {} is not mounted: {} cannot be written", text::quoted(*drive),
                       text::quoted(destination));
}

std::vector<fs::path> default_mount_roots() {
    {
        std::lock_guard lock(mount_roots_mutex());
        if (mount_roots_override()) return *mount_roots_override();
    }
    std::vector<fs::path> roots;
    std::string user;
    if (const char* u = std::getenv("USER"); u && *u) user = u;
    // The name must be one plain path component. Joining an absolute path would drop "/media"
    // altogether, and ".." would make the root "/".
    if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
        roots.push_back(fs::path("/media") / user);
        roots.push_back(fs::path("/run/media") / user);
    }
    roots.emplace_back("/mnt");
    return roots;
}

Result<std::vector<fs::path>> list_mounted_volumes(const std::vector<fs::path>& roots,
                                                   const std::vector<MountEntry>& table) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        std::error_code ec;
        // A missing root is passed over, while one that exists but cannot be read fails the whole
        // listing.
        if (!fs::exists(root, ec)) continue;
        fs::directory_iterator it(root, ec);
        if (ec)
            return fail(
                Error(kind_of(ec), ec.message()).context(fmt::format("Cannot read directory: {}", text::quoted(root))));
        // On an error increment(ec) makes the iterator equal to the end, so the test after the
        // loop is what tells a failed reading from a finished one.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            std::error_code tec;
            if (!fs::is_directory(entry, tec)) continue;  // follows links
            // An entry may be a link to a mount elsewhere, which the table knows by its real path.
            // The entry's own path is what the list returns.
            const fs::path real = fs::canonical(entry, tec);
            if (tec) continue;
            if (find_mount(table, real) || find_mount(table, entry)) out.push_back(entry);
        }
        if (ec)
            return fail(
                Error(kind_of(ec), ec.message()).context(fmt::format("Cannot read directory: {}", text::quoted(root))));
    }
    return out;
}

// ---------------------------------------------------------------- device class

DeviceInfo classify_device(const DeviceFacts& f) {
    DeviceInfo info;
    if (auto label = network_label(f)) {
        info.type = DeviceType::Network;
        // The label replaces the raw type: "nfs4" is reported as "NFS".
        info.file_system = std::string(*label);
        return info;
    }
    if (!f.fs_type.empty()) info.file_system = f.fs_type;

    // The order of these tests is the rule. RAID comes before rotation, so an array of SSDs is
    // RAID; solid state comes before USB, so a fixed USB SSD is SSD. disk_facts gives no rotation
    // for a removable USB medium, which therefore becomes SD, and a fixed USB disk that spins
    // falls through to HDD.
    const std::string protocol = lower(f.protocol);
    if (contains(protocol, "smb") || contains(protocol, "nfs") || contains(protocol, "afp")) {
        info.type = DeviceType::Network;
    } else if (f.raid) {
        info.type = DeviceType::RAID;
    } else if (f.solid_state.value_or(false)) {
        info.type = DeviceType::SSD;
    } else if (f.nvme || contains(protocol, "nvme")) {
        info.type = DeviceType::SSD;
    } else if (contains(protocol, "secure digital") || (contains(protocol, "usb") && f.removable)) {
        info.type = DeviceType::SD;
    } else if (f.has_device_node && f.has_size) {
        // Also reached by a disk whose rotation could not be read.
        info.type = DeviceType::HDD;
    } else {
        info.type = DeviceType::Unknown;
    }
    return info;
}

DeviceFacts block_device_facts(const fs::path& sys_root, unsigned major, unsigned minor) {
    DeviceFacts facts;
    std::error_code ec;
    const fs::path link = sys_root / "dev" / "block" / fmt::format("{}:{}", major, minor);
    fs::path dev = fs::canonical(link, ec);
    if (ec) return facts;
    // A partition's folder sits inside its disk's folder.
    if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
    // For a partition "8:17" the link may lead to ".../sda/sda1"; its parent names the disk, and
    // the facts are read from "block/sda".
    disk_facts(sys_root, sys_root / "block" / dev.filename(), facts, 0);
    return facts;
}

namespace {

// The file a loop device keeps its blocks in, when `major:minor` (or the
// disk of that partition) is a loop device.
std::optional<fs::path> loop_backing_file(const fs::path& sys_root, unsigned major, unsigned minor) {
    std::error_code ec;
    fs::path dev = fs::canonical(sys_root / "dev" / "block" / fmt::format("{}:{}", major, minor), ec);
    if (ec) return std::nullopt;
    if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
    // Only a loop device has this file, so other disks give none here.
    auto file = read_sys_text(dev / "loop" / "backing_file");
    if (!file || file->empty()) return std::nullopt;
    return fs::path(*file);
}

DeviceFacts facts_of_mount(const MountEntry& entry, int depth) {
    DeviceFacts facts;
    unsigned major = entry.major, minor = entry.minor;
    // The source device node is the better guide where the file system
    // reports an anonymous device number (btrfs, for one).
    if (entry.source.starts_with("/dev/")) {
        struct stat st {};
        if (::stat(entry.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            // st_rdev is the device the node stands for; st_dev would be the file system that
            // holds the node.
            major = ::major(st.st_rdev);
            minor = ::minor(st.st_rdev);
        }
    }
    // Major 0 marks an anonymous device without a sysfs folder, which leaves only the type and
    // source set at the end.
    if (major != 0) facts = block_device_facts("/sys", major, minor);
    // A loop device keeps its blocks in a file: whether they spin, and the
    // bus they travel, are those of the device that holds the file (the
    // loop's own rotation flag is the driver's default, not a fact).
    if (const auto backing = major != 0 && depth < 4 ? loop_backing_file("/sys", major, minor) : std::nullopt) {
        const auto table = read_mount_table();
        if (const MountEntry* below = find_containing_mount(table, *backing)) {
            // The file may itself lie on a loop device. Each level adds one to `depth`, and the
            // limit of 4 ends the descent.
            const DeviceFacts under = facts_of_mount(*below, depth + 1);
            facts.protocol = under.protocol;
            facts.solid_state = under.solid_state;
            facts.nvme = under.nvme;
        }
    }
    facts.fs_type = entry.fs_type;
    facts.source = entry.source;
    return facts;
}

}  // namespace

DeviceFacts mount_device_facts(const MountEntry& entry) { return facts_of_mount(entry, 0); }

DeviceInfo detect_device_info(const fs::path& mount_point) {
    const auto table = read_mount_table();
    // The path is tried as a mount point first. Any other folder is resolved and then classed by
    // the mount that holds it.
    const MountEntry* entry = find_mount(table, mount_point);
    if (!entry) {
        std::error_code ec;
        const fs::path real = fs::canonical(mount_point, ec);
        entry = find_containing_mount(table, ec ? mount_point : real);
    }
    if (!entry) return {};

    return classify_device(mount_device_facts(*entry));
}

// ---------------------------------------------------------------- benchmark

std::uint64_t benchmark_speed(double elapsed) {
    // The negated comparison catches NaN as well. The result is then the whole amount, as if it
    // had taken one second.
    if (!(elapsed > 0.0)) return kBenchmarkBytes;
    // Half a second gives 67108864 / 0.5 = 134217728 bytes per second.
    const double speed = static_cast<double>(kBenchmarkBytes) / elapsed;
    if (!(speed > 0.0)) return 0;
    // The literal is 2^64, the first value that no longer fits; converting it or infinity to the
    // integer would be undefined.
    if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

namespace {

// Removes the benchmark file however the measurement ends.
class FileRemover {
public:
    explicit FileRemover(fs::path p) : path_(std::move(p)) {}
    ~FileRemover() {
        // The error code form does not throw on a failed removal, as a destructor must not; the
        // failure goes unreported.
        std::error_code ec;
        fs::remove(path_, ec);
    }
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

private:
    fs::path path_;
};

Status write_block(int fd, const char* data, std::size_t size) {
    // write_all gives an errno value, 0 for success; as a Status it lets the write loop stop at
    // the first failure.
    if (const int err = write_all(fd, std::string_view(data, size))) return fail(os_error(err));
    return ok();
}

Status fsync_or_fail(int fd) {
    if (const int err = fsync_retrying(fd)) return fail(os_error(err));
    return ok();
}

}  // namespace

Result<std::uint64_t> benchmark_write_speed(const fs::path& path) {
    std::error_code ec;
    fs::path dir = path;
    // A file, or a path that does not exist yet, is measured in its parent folder.
    if (!fs::is_directory(path, ec)) dir = path.has_parent_path() ? path.parent_path() : path;
    const fs::file_status st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) return fail(ErrorKind::NotFound, "Benchmark path does not exist: {}", text::quoted(dir));

    // The random name keeps the open below, which truncates, from emptying a file that is already
    // there.
    const fs::path file = dir / fmt::format(".korvel-benchmark-{}.tmp", text::random_uuid());
    const std::string block(kBenchmarkBlock, static_cast<char>(0xA5));

    // The clock runs from before the create until after the close, so the flush is part of the
    // measured time.
    const auto start = std::chrono::steady_clock::now();
    Status outcome = ok();
    {
        const int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (raw < 0) {
            const int err = errno;
            return fail(
                os_error(err).context(fmt::format("Failed to create benchmark file at {}", text::quoted(file))));
        }
        // Made only once the file exists, and before `fd`, so on every way out the descriptor is
        // closed first and the file removed after it.
        FileRemover remover(file);
        UniqueFd fd(raw);
        for (int i = 0; i < kBenchmarkBlocks && outcome; ++i)
            outcome = write_block(fd.get(), block.data(), block.size());
        // Without the fsync the time could be mostly that of copying into the page cache, not of
        // reaching the drive.
        if (outcome) outcome = fsync_or_fail(fd.get());
        // Some file systems report a failed write only at close. An earlier error is kept in
        // preference to this one.
        if (fd.close() != 0 && outcome) outcome = fail(os_error(errno));
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome) return fail(outcome.error());
        return benchmark_speed(elapsed);
    }
}

}  // namespace korvel::volume
