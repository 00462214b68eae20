/*
 * Answers questions about a source and its destinations before anything is copied: how much there
 * is, whether it fits, which files are already there, and what a file's hashes are. The commands
 * registered at the end unpack their arguments, run one check and turn its result into JSON or an
 * error. The size scan and the conflict check walk the source with the same ignore patterns, so
 * they consider the same files. No state is kept between calls, so the answers can be out of date
 * as soon as the disk changes.
 */
#include "commands/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include "files/folder_walk.hpp"
#include "files/ignore.hpp"
#include "files/source_paths.hpp"
#include "hash/algorithm.hpp"
#include "hash/hash_engine.hpp"
#include "hash/read_pass.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "volume/volume.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kConflictHashBuffer = 4194304;

json::OJson text_or_null(const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); }

// True only when stat reaches something. A dangling link, or a path below a folder that may not be
// searched, counts as absent, and out is then left untouched.
bool exists_following_links(const fs::path& path, struct stat* out = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (out) *out = st;
    return true;
}

// A modification time as the conflict list shows it; none before 1970.
std::optional<std::string> modified_text(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    const auto t = timestamp::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec));
    return timestamp::format_utc(t, "%Y-%m-%d %H:%M:%S");
}

// One regular file found by the conflict check's walk.
struct SourceEntry {
    std::string rel_path;
    fs::path path;
    struct stat meta {};
};

// Depth first, in listing order. Whatever cannot be read is left out (every
// failure of the walk is passed over): the conflict check only warns about
// files it can see. Symbolic links and special files are not offloaded.
std::vector<SourceEntry> source_files(const fs::path& root) {
    std::vector<SourceEntry> out;
    (void)files::walk(root, files::DEFAULT_IGNORE_PATTERNS, [&](const files::WalkEntry& entry) -> Result<files::Visit> {
        if (entry.type != fs::file_type::regular) return files::Visit::Continue;
        SourceEntry e;
        // The size and time come from this lstat, made after the walk reported the entry; a file
        // that has vanished in between is dropped.
        if (::lstat(entry.path.c_str(), &e.meta) != 0) return files::Visit::Continue;
        e.rel_path = entry.rel_path;
        e.path = entry.path;
        out.push_back(std::move(e));
        return files::Visit::Continue;
    });
    return out;
}

// Any failure to hash gives nullopt without a reason. With one algorithm configured, the front
// entry is the digest asked for.
std::optional<std::string> xxh64_of(const fs::path& path) {
    hash_engine::HashConfig config;
    config.algorithms = {hash_engine::HashAlgorithm::XXH64};
    config.buffer_size = kConflictHashBuffer;
    auto hashes = hash_engine::hash_file(path, config);
    if (!hashes || hashes->empty()) return std::nullopt;
    return hashes->front().hex_digest;
}

CommandResult detect_conflicts(const std::string& source_path, const std::vector<std::string>& dest_paths) {
    // A named local lives until the function returns, on every path and after the last hash. An
    // unnamed temporary would be gone at the end of this line.
    const hash_engine::IdleBuffersReleased released;
    const fs::path source(source_path);
    if (!exists_following_links(source))
        return CommandResult::err(fmt::format("Source path does not exist: {}", source_path));

    json::OJson list = json::OJson::array();
    // Files are the outer loop, so the conflicts of one file at several destinations stand next to
    // each other in the answer.
    for (const SourceEntry& entry : source_files(source)) {
        for (const std::string& dest : dest_paths) {
            const fs::path dest_file = source_paths::dest_file(fs::path(dest), entry.rel_path);
            struct stat dest_meta {};
            // Destination links are followed here, unlike those in the source, and the type is not
            // looked at: a folder in the file's place is listed as a conflict too.
            if (!exists_following_links(dest_file, &dest_meta)) continue;

            FileConflict c;
            c.rel_path = entry.rel_path;
            c.source_size = static_cast<std::uint64_t>(entry.meta.st_size);
            c.source_modified = modified_text(entry.meta);
            c.dest_path = text::path_text(dest_file);
            c.dest_size = static_cast<std::uint64_t>(dest_meta.st_size);
            c.dest_modified = modified_text(dest_meta);
            c.same_size = c.source_size == c.dest_size;
            // Different sizes settle the question without reading either file: 10 bytes against 12
            // gives sameHash false and both hashes null.
            if (!c.same_size) {
                c.same_hash = false;
            } else {
                auto source_hash = xxh64_of(entry.path);
                auto dest_hash = source_hash ? xxh64_of(dest_file) : std::nullopt;
                // When either file cannot be hashed, all three fields stay unset. The answer then
                // has sameHash null, meaning not known, rather than false. The destination is not
                // even read when the source has failed.
                if (source_hash && dest_hash) {
                    c.same_hash = *source_hash == *dest_hash;
                    c.source_hash = std::move(source_hash);
                    c.dest_hash = std::move(dest_hash);
                }
            }
            list.push_back(c.to_json());
        }
    }
    return CommandResult::ok(std::move(list));
}

CommandResult hash_file(const std::string& path, const std::vector<std::string>& algorithms) {
    const hash_engine::IdleBuffersReleased released;
    hash_engine::HashConfig config;
    // Unknown names are skipped silently, and the call fails only when none is left: MD5 together
    // with an unknown name returns just the MD5 hash.
    for (const std::string& name : algorithms)
        if (auto a = parse_algorithm(name)) config.algorithms.push_back(*a);
    if (config.algorithms.empty()) return CommandResult::err("No valid hash algorithms specified");
    config.buffer_size = kConflictHashBuffer;
    auto hashes = hash_engine::hash_file(fs::path(path), config);
    if (!hashes) return CommandResult::err(hashes.error());
    json::OJson list = json::OJson::array();
    for (const auto& h : *hashes) list.push_back(h.to_json());
    return CommandResult::ok(std::move(list));
}

// One [path, required bytes] pair of the space check.
struct DestinationNeed {
    std::string path;
    std::uint64_t required_bytes = 0;

    // Accepts exactly a two-element array such as ["/mnt/a", 500]. An error in an element carries
    // its index, so the message shows which half was wrong.
    static Result<DestinationNeed> from_json(const json::Json& v) {
        if (!v.is_array()) return fail(json::invalid_type(v, "a tuple of size 2"));
        if (v.size() != 2) return fail(json::invalid_length(v.size(), "a tuple of size 2"));
        DestinationNeed need;
        auto path = json::read<json::PathText>(v[0]);
        if (!path) return fail(json::at_index(path.error(), 0));
        auto bytes = json::read<std::uint64_t>(v[1]);
        if (!bytes) return fail(json::at_index(bytes.error(), 1));
        need.path = std::move(path->value);
        need.required_bytes = *bytes;
        return need;
    }
};

// Why nothing can be written at `dest` (a read-only file system, a folder
// this user may not write, a file where a folder must be made), judged at
// the destination or, when it is still to be made, at the nearest folder
// above it that exists; none when it can be written or nothing of it exists.
std::optional<std::string> unwritable_reason(const fs::path& dest) {
    fs::path at = dest;
    struct stat st {};
    // Climbs to the nearest path that stat can reach: for /mnt/a/b with only /mnt present it tries
    // /mnt/a/b, /mnt/a, then /mnt. A regular file on the way stops the climb and is reported below
    // as not a folder. The test for a path that is its own parent keeps the root from looping
    // forever.
    while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
        if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    if (at.empty()) return std::nullopt;
    const std::string named = text::quoted(dest);
    const std::string lead = at == dest ? fmt::format("Destination {}", named)
                                        : fmt::format("Destination {} cannot be made: {}", named, text::quoted(at));
    if (!S_ISDIR(st.st_mode)) return lead + " is not a folder";
    struct statvfs vfs {};
    // Asked before the permission check so that a read-only mount is named as the cause. When
    // statvfs itself fails, the permission check still decides.
    if (::statvfs(at.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
        return lead + " is on a read-only file system";
    // Making an entry in a folder takes both write and search permission. AT_EACCESS judges by the
    // effective user, as the later open calls will be, where plain access would use the real one.
    if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return fmt::format("{} cannot be written: {}", lead, std::strerror(errno));
    return std::nullopt;
}

CommandResult preflight_check(const std::vector<DestinationNeed>& needs) {
    std::vector<std::pair<fs::path, std::uint64_t>> destinations;
    destinations.reserve(needs.size());
    for (const DestinationNeed& n : needs) destinations.emplace_back(fs::path(n.path), n.required_bytes);
    // A destination that cannot be written fails the check, whatever its
    // space: every copy to it would fail.
    std::string unwritable;
    // The loop goes on after the first problem, so one answer names every destination that must be
    // put right. Space is measured only when there is none.
    for (const auto& [dest, required] : destinations) {
        if (auto why = unwritable_reason(dest)) {
            if (!unwritable.empty()) unwritable += "; ";
            unwritable += *why;
        }
    }
    if (!unwritable.empty()) return CommandResult::err(std::move(unwritable));
    json::OJson list = json::OJson::array();
    for (const SpaceIssue& issue : check_destination_space(destinations)) list.push_back(issue.to_json());
    return CommandResult::ok(std::move(list));
}

}  // namespace

json::OJson SourceSizeInfo::to_json() const {
    json::OJson out = json::OJson::object();
    out["totalFiles"] = total_files;
    out["totalBytes"] = total_bytes;
    return out;
}

json::OJson SpaceIssue::to_json() const {
    json::OJson out = json::OJson::object();
    out["path"] = path;
    out["availableBytes"] = available_bytes;
    out["requiredBytes"] = required_bytes;
    out["deficitBytes"] = deficit_bytes;
    return out;
}

json::OJson FileConflict::to_json() const {
    json::OJson out = json::OJson::object();
    out["relPath"] = rel_path;
    out["sourceSize"] = source_size;
    out["sourceModified"] = text_or_null(source_modified);
    out["destPath"] = dest_path;
    out["destSize"] = dest_size;
    out["destModified"] = text_or_null(dest_modified);
    out["sameSize"] = same_size;
    // Three states reach the caller: true, false, and null for a comparison that could not be
    // made. The key is present in each case.
    out["sameHash"] = same_hash ? json::OJson(*same_hash) : json::OJson(nullptr);
    out["sourceHash"] = text_or_null(source_hash);
    out["destHash"] = text_or_null(dest_hash);
    return out;
}

Result<SourceSizeInfo> scan_source_size_inner(const std::string& source_path) {
    const fs::path root(source_path);
    if (!exists_following_links(root)) return fail(ErrorKind::NotFound, "Source path does not exist: {}", source_path);

    SourceSizeInfo info;
    // A folder that cannot be opened fails the scan; an error while listing
    // ends that folder's listing, and the walk goes on.
    files::WalkOptions options;
    options.on_failure = [](const files::WalkFailure& f) -> Status {
        if (f.step == files::WalkFailure::Step::ListFolder)
            return fail(kind_of(f.error), "Cannot read directory {}: {}", text::path_text(f.path), f.error.message());
        return ok();
    };
    KTRY(files::walk(
        root, files::DEFAULT_IGNORE_PATTERNS,
        [&](const files::WalkEntry& entry) -> Result<files::Visit> {
            struct stat st {};
            // An entry whose lstat fails is left out of both totals, so the count and the bytes
            // describe the same files.
            if (entry.type == fs::file_type::regular && ::lstat(entry.path.c_str(), &st) == 0) {
                ++info.total_files;
                info.total_bytes += static_cast<std::uint64_t>(st.st_size);
            }
            return files::Visit::Continue;
        },
        options));
    // The refusal goes by the number of files, not by their size: a source holding one empty file
    // passes with 1 file and 0 bytes.
    if (info.total_files == 0) return fail(ErrorKind::Refused, "No files found in source directory: {}", source_path);
    return info;
}

std::optional<hash_engine::HashAlgorithm> parse_algorithm(std::string_view name) {
    return hash_engine::parse_algorithm(name);
}

// Works in three passes: find each destination's device, add up the needs per device, then measure
// every destination against its device's sum. With 100 bytes free on one volume and two
// destinations needing 60 and 50, each is measured against 110 and both are listed with a deficit
// of 10, although either would fit alone.
std::vector<SpaceIssue> check_destination_space(const std::vector<std::pair<fs::path, std::uint64_t>>& destinations) {
    // The folder whose volume a destination lands on: the destination when
    // something is there, else its parent (as the space query measures it).
    const auto device_of = [](const fs::path& dest) -> std::optional<dev_t> {
        struct stat st {};
        if (::stat(dest.c_str(), &st) == 0) return st.st_dev;
        // Looks only one level up. A destination whose parent is missing as well gets no device
        // and shares its need with no other.
        if (dest.has_parent_path() && dest.parent_path() != dest && ::stat(dest.parent_path().c_str(), &st) == 0)
            return st.st_dev;
        return std::nullopt;
    };

    std::vector<std::optional<dev_t>> devices;
    std::map<dev_t, std::uint64_t> need_per_device;
    devices.reserve(destinations.size());
    for (const auto& [dest, required] : destinations) {
        const auto dev = device_of(dest);
        devices.push_back(dev);
        if (dev) {
            std::uint64_t& sum = need_per_device[*dev];
            // A new map entry starts at 0. The sum stops at UINT64_MAX instead of wrapping round
            // to a small number that would seem to fit; the subtraction cannot wrap, since sum
            // never exceeds that limit.
            sum = required > UINT64_MAX - sum ? UINT64_MAX : sum + required;
        }
    }

    // Each destination measured against what all destinations of its volume
    // will write there together.
    std::vector<std::pair<fs::path, std::uint64_t>> summed;
    summed.reserve(destinations.size());
    // devices runs parallel to destinations, one entry each even when no device was found, so the
    // same index serves both. A destination without a device keeps its own need.
    for (std::size_t i = 0; i < destinations.size(); ++i)
        summed.emplace_back(destinations[i].first, devices[i] ? need_per_device[*devices[i]] : destinations[i].second);

    std::vector<SpaceIssue> issues;
    for (const volume::SpaceShortfall& s : volume::preflight_space_check(summed)) {
        SpaceIssue issue;
        issue.path = text::path_text(s.dest_path);
        issue.available_bytes = s.space.available_bytes;
        issue.required_bytes = s.required_bytes;
        // The values are unsigned, so the comparison keeps the deficit at 0 where a plain
        // subtraction would wrap to a huge number.
        issue.deficit_bytes =
            s.required_bytes > s.space.available_bytes ? s.required_bytes - s.space.available_bytes : 0;
        issues.push_back(std::move(issue));
    }
    return issues;
}

// The walks and hashes of the asynchronous checks run on the worker that
// took the call; it would only wait for another thread doing them.
void register_check_commands(Table& table) {
    // The keys are matched to the handler's parameters by position, so a new argument must be
    // added at the same place in both.
    table.add<Needs::Nothing>("scan_source_size", Mode::Async, keys<json::PathText>("sourcePath"),
                              [](json::PathText source) {
                                  auto info = scan_source_size_inner(source.value);
                                  if (!info) return CommandResult::err(info.error());
                                  return CommandResult::ok(info->to_json());
                              });
    table.add<Needs::Nothing>("preflight_check", Mode::Async, keys<std::vector<DestinationNeed>>("destinations"),
                              [](std::vector<DestinationNeed> needs) { return preflight_check(needs); });
    table.add<Needs::Nothing>("detect_conflicts", Mode::Async,
                              keys<json::PathText, std::vector<json::PathText>>("sourcePath", "destPaths"),
                              [](json::PathText source, std::vector<json::PathText> dests) {
                                  return detect_conflicts(source.value, json::path_values(std::move(dests)));
                              });
    table.add<Needs::Nothing>("hash_file", Mode::Async,
                              keys<json::PathText, std::vector<std::string>>("path", "algorithms"),
                              [](json::PathText path, std::vector<std::string> algorithms) {
                                  return hash_file(path.value, algorithms);
                              });
}

}  // namespace korvel::commands
