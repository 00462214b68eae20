#include "rushes_log/rushes_log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "camera/clips.hpp"
#include "camera/identify.hpp"
#include "camera/metadata.hpp"
#include "files/source_paths.hpp"
#include "rushes_log/job_seal.hpp"
#include "store/queries.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::rushes_log {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kVideoExtensions{"mov", "mp4", "m4v", "mxf", "r3d",  "ari",  "arx",
                                                            "crm", "mts", "avi", "mkv", "braw", "cine", "m2ts"};
constexpr std::array<std::string_view, 9> kAudioExtensions{"wav", "bwf", "mp3",  "aac", "aif",
                                                           "m4a", "ogg", "aiff", "flac"};
constexpr std::array<std::string_view, 17> kImageExtensions{"jpg", "png",  "tif",  "dpx",  "exr", "dng",
                                                            "arw", "cr2",  "cr3",  "nef",  "orf", "rw2",
                                                            "raf", "jpeg", "tiff", "heic", "heif"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
    return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

json::OJson optional_text(const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(); }

std::optional<std::string> non_empty(std::string v) {
    if (v.empty()) return std::nullopt;
    return v;
}

// The last component of a stored path as text, as a path library names it:
// a trailing separator does not count, and "/" or ".." has none.
std::string file_name_text(std::string_view path) {
    fs::path last;
    for (const auto& part : fs::path(path))
        if (!part.empty() && part != ".") last = part;
    if (last.empty() || last == ".." || last.has_root_directory()) return {};
    return text::path_text(last);
}

// The stem of a file name: the name without its last extension (".x" of a
// dot file is no extension).
std::string stem_of(const fs::path& name) { return name.stem().string(); }

// Whether `folder` holds a regular file, not an AppleDouble sidecar, whose
// stem is `wanted`.
bool folder_has_proxy(const fs::path& folder, const std::string& wanted) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path name = it->path().filename();
        if (name.native().starts_with("._")) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        if (stem_of(name) == wanted) return true;
    }
    return false;
}

// The source's sub-folder below the job's source, when it is a plain one.
std::optional<fs::path> clip_sub_folder(const fs::path& job_source, const fs::path& source) {
    const fs::path parent = source.parent_path();
    const std::string rel = source_paths::relative_path(job_source, parent);
    if (rel.empty()) return fs::path();
    if (fs::path(rel).is_absolute()) return std::nullopt;
    for (const auto& part : fs::path(rel))
        if (part == "." || part == ".." || part.empty()) return std::nullopt;
    return fs::path(rel);
}

// Whether a proxy of `source` lies in some root's "Proxies" folder: flat, or
// below the clip's own sub-folder as the proxy step writes it.
bool proxy_on_disk(const std::vector<std::string>& roots, const std::string& job_source, const std::string& source) {
    const fs::path src(source);
    const std::string stem = stem_of(src.filename());
    if (stem.empty() || roots.empty()) return false;
    // A frame stands for its sequence, whose proxy is named after the
    // sequence.
    std::vector<std::string> wanted = {stem + "_proxy"};
    if (auto seq = camera::clips::sequence_stem(src.filename().string())) wanted.push_back(*seq + "_proxy");
    const std::optional<fs::path> sub = clip_sub_folder(job_source, src);
    for (const std::string& root : roots) {
        const fs::path proxies = fs::path(root) / "Proxies";
        for (const std::string& w : wanted) {
            if (sub && !sub->empty() && folder_has_proxy(proxies / *sub, w)) return true;
            if (folder_has_proxy(proxies, w)) return true;
        }
    }
    return false;
}

// The clips a proxy is made of, a numbered frame sequence being one clip:
// every clip with a recorded resolution, and every file of its own the proxy
// step takes for a clip by its name, whether or not a probe could read it (a
// clip no tool can read gets no proxy, and the word must not hide it). A
// sequence no probe could read is one the step never sets out to make.
ProxyStatus proxy_status(db::Connection& conn, const JobRow& job, const std::vector<std::string>& roots) {
    auto stmt = conn.prepare(queries::kRushesProxies);
    if (!stmt || !stmt->bind_all(job.id)) return ProxyStatus::None;
    struct Source {
        std::string proxy, resolution;
    };
    std::vector<std::string> paths;
    std::vector<Source> sources;
    for (;;) {
        auto row = stmt->step();
        if (!row) return ProxyStatus::None;
        if (!*row) break;
        auto source = stmt->get<std::string>(0);
        auto proxy = stmt->get<std::string>(1);
        auto resolution = stmt->get<std::string>(2);
        if (!source || !proxy || !resolution) return ProxyStatus::None;
        paths.push_back(std::move(*source));
        sources.push_back({std::move(*proxy), std::move(*resolution)});
    }
    std::size_t videos = 0, with_proxy = 0;
    for (const camera::clips::Clip& c : camera::clips::group_clips(paths)) {
        const bool described = std::any_of(c.members.begin(), c.members.end(),
                                           [&](std::size_t i) { return !sources[i].resolution.empty(); });
        const std::string& first = paths[c.members.front()];
        if (!described && (c.sequence || !camera::metadata::is_video_file(fs::path(first)))) continue;
        ++videos;
        const bool made =
            std::any_of(c.members.begin(), c.members.end(), [&](std::size_t i) { return !sources[i].proxy.empty(); });
        if (made || proxy_on_disk(roots, job.source_path, first)) ++with_proxy;
    }
    if (with_proxy == 0) return ProxyStatus::None;
    return with_proxy < videos ? ProxyStatus::Partial : ProxyStatus::Generated;
}

struct Metadata {
    std::optional<std::string> resolution, frame_rate, codec, color_space, timecode, thumbnail;
};

Metadata media_metadata(db::Connection& conn, const std::string& job_id) {
    Metadata m;
    auto stmt = conn.prepare(queries::kRushesMetadata);
    if (!stmt || !stmt->bind_all(job_id)) return m;
    auto row = stmt->step();
    if (!row || !*row) return m;
    std::array<std::string, 6> v;
    for (int i = 0; i < 6; ++i) {
        auto t = stmt->get<std::string>(i);
        if (!t) return Metadata{};
        v[static_cast<std::size_t>(i)] = std::move(*t);
    }
    m.resolution = non_empty(std::move(v[0]));
    m.frame_rate = non_empty(std::move(v[1]));
    m.codec = non_empty(std::move(v[2]));
    m.color_space = non_empty(std::move(v[3]));
    m.timecode = non_empty(std::move(v[4]));
    m.thumbnail = non_empty(std::move(v[5]));
    return m;
}

// Every destination root holds a generation this job sealed, listing this
// job's completed copies on that root with the digests the job recorded.
Result<bool> sealed_by_job(db::Connection& conn, const JobRow& job, const std::vector<std::string>& roots) {
    const auto created = parse_sqlite_utc(job.created_at);
    if (!created || roots.empty()) return false;
    std::map<std::string, std::map<std::string, std::vector<RecordedDigest>>> files_by_root;
    for (const std::string& r : roots) files_by_root[r];

    static constexpr mhl::HashFormat kColumns[] = {mhl::HashFormat::XXH64, mhl::HashFormat::SHA256,
                                                   mhl::HashFormat::MD5, mhl::HashFormat::XXH128,
                                                   mhl::HashFormat::XXH3};
    db::Statement stmt = KTRY(conn.prepare(queries::kRushesSealedCopies));
    KTRY(stmt.bind_all(job.id));
    while (KTRY(stmt.step())) {
        const std::string source = KTRY(stmt.get<std::string>(0));
        const std::string dest = KTRY(stmt.get<std::string>(1));
        std::vector<RecordedDigest> digests;
        for (int c = 0; c < 5; ++c)
            if (std::string hex = KTRY(stmt.get<std::string>(2 + c)); !hex.empty())
                digests.push_back({kColumns[c], std::move(hex)});
        const std::string root = destination_root_from_task(job.source_path, source, dest);
        files_by_root[root][source_paths::relative_path(fs::path(root), fs::path(dest))] = std::move(digests);
    }
    for (const auto& [root, files] : files_by_root)
        if (!destination_sealed_by_job(fs::path(root), *created, files)) return false;
    return true;
}

template <class T>
std::uint32_t as_u32(T v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, 0xFFFFFFFFLL));
}

}  // namespace

MediaClass media_class(std::string_view source_path, std::string_view resolution) {
    if (!trim(resolution).empty()) return MediaClass::Video;
    const fs::path p(source_path);
    const std::string raw_ext = p.extension().string();
    if (raw_ext.size() < 2 || !text::is_valid_utf8(raw_ext)) return MediaClass::Other;
    std::string ext = raw_ext.substr(1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (listed(kVideoExtensions, ext)) return MediaClass::Video;
    if (listed(kAudioExtensions, ext)) return MediaClass::Audio;
    if (listed(kImageExtensions, ext)) return MediaClass::Image;
    return MediaClass::Other;
}

std::string destination_root_from_task(std::string_view job_source, std::string_view task_source,
                                       std::string_view task_dest) {
    // Components as a path library normalises them: repeated and trailing
    // separators and "." parts do not count.
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p)
            if (!part.empty() && part != ".") parts.push_back(part);
        return parts;
    };
    const std::vector<fs::path> base = components(fs::path(job_source));
    const std::vector<fs::path> source = components(fs::path(task_source));
    const fs::path dest(task_dest);
    const std::vector<fs::path> dest_parts = components(dest);

    const bool below = source.size() > base.size() && std::equal(base.begin(), base.end(), source.begin());
    if (below) {
        const std::size_t n = source.size() - base.size();
        // Removing components stops at the file-system root.
        const std::size_t floor = dest.has_root_directory() ? 1 : 0;
        const std::size_t keep =
            dest_parts.size() > n ? std::max(dest_parts.size() - n, floor) : std::min(floor, dest_parts.size());
        fs::path root;
        for (std::size_t i = 0; i < keep; ++i) root /= dest_parts[i];
        return text::path_text(root);
    }
    if (dest_parts.size() <= 1) return {};  // no parent
    fs::path parent;
    for (std::size_t i = 0; i + 1 < dest_parts.size(); ++i) parent /= dest_parts[i];
    return text::path_text(parent);
}

bool all_destinations_have_mhl_chain(const std::vector<std::string>& roots) {
    if (roots.empty()) return false;
    for (const std::string& r : roots) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(r) / "ascmhl" / "ascmhl_chain.xml", ec)) return false;
    }
    return true;
}

bool safe_to_release(const RushesLogEntry& e) {
    return e.failed_files == 0 && e.total_files > 0 && e.completed_files == e.total_files && e.mhl_verified;
}

bool entry_failed(const RushesLogEntry& e) { return e.backup_status == BackupStatus::Failed || e.failed_files != 0; }

std::string format_duration(double seconds) { return text::format_duration(seconds); }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

namespace {

// The job's source counts: files, copied, failed and their size.
struct SourceCounts {
    std::int64_t total = 0, done = 0, failed = 0, size_sum = 0;
};

Result<SourceCounts> read_source_counts(db::Connection& conn, const JobRow& job) {
    SourceCounts c;
    db::Statement stmt = KTRY(conn.prepare(queries::kRushesSourceCounts));
    KTRY(stmt.bind_all(job.id));
    if (KTRY(stmt.step())) {
        c.total = KTRY(stmt.get<std::int64_t>(0));
        c.done = KTRY(stmt.get<std::int64_t>(1));
        c.failed = KTRY(stmt.get<std::int64_t>(2));
        c.size_sum = KTRY(stmt.get<std::int64_t>(3));
    }
    return c;
}

void count_media(RushesLogEntry& e, MediaClass media, std::uint64_t size) {
    switch (media) {
        case MediaClass::Video:
            ++e.video_files;
            e.video_size += size;
            break;
        case MediaClass::Audio:
            ++e.audio_files;
            e.audio_size += size;
            break;
        case MediaClass::Image:
            ++e.image_files;
            e.image_size += size;
            break;
        case MediaClass::Other:
            ++e.other_files;
            e.other_size += size;
            break;
    }
}

// The job's distinct sources counted by media class into `e`; answers its
// clips: a numbered frame sequence is one, named by its frame range; other
// files by the card's clip rule (camera media, never a sidecar or a hidden
// file).
Result<std::vector<std::string>> read_sources(db::Connection& conn, const JobRow& job, RushesLogEntry& e) {
    std::vector<std::string> sources;
    db::Statement stmt = KTRY(conn.prepare(queries::kRushesSources));
    KTRY(stmt.bind_all(job.id));
    while (KTRY(stmt.step())) {
        const std::string source = KTRY(stmt.get<std::string>(0));
        const std::int64_t raw_size = KTRY(stmt.get<std::int64_t>(1));
        const std::string resolution = KTRY(stmt.get<std::string>(2));
        sources.push_back(source);
        count_media(e, media_class(source, resolution), raw_size > 0 ? static_cast<std::uint64_t>(raw_size) : 0);
    }
    std::vector<std::string> clips;
    for (const camera::clips::Clip& c : camera::clips::group_clips(sources)) {
        if (c.sequence) clips.push_back(c.name);
        else if (std::string name = file_name_text(sources[c.members.front()]); camera::is_clip_name(name))
            clips.push_back(std::move(name));
    }
    return clips;
}

// The job's destination roots, sorted.
Result<std::vector<std::string>> read_destination_roots(db::Connection& conn, const JobRow& job) {
    std::set<std::string> roots;
    db::Statement stmt = KTRY(conn.prepare(queries::kRushesDestinations));
    KTRY(stmt.bind_all(job.id));
    while (KTRY(stmt.step())) {
        const std::string source = KTRY(stmt.get<std::string>(0));
        const std::string dest = KTRY(stmt.get<std::string>(1));
        roots.insert(destination_root_from_task(job.source_path, source, dest));
    }
    return std::vector<std::string>(roots.begin(), roots.end());
}

BackupStatus backup_status_of(const SourceCounts& c) {
    if (c.total == 0) return BackupStatus::Pending;
    if (c.failed > 0) return c.done > 0 ? BackupStatus::Partial : BackupStatus::Failed;
    if (c.done == c.total) return BackupStatus::Verified;
    return BackupStatus::Pending;
}

// Clip metadata of the job's first probed clip.
void fill_metadata(db::Connection& conn, const JobRow& job, RushesLogEntry& e) {
    Metadata m = media_metadata(conn, job.id);
    e.resolution = std::move(m.resolution);
    e.frame_rate = std::move(m.frame_rate);
    e.codec = std::move(m.codec);
    e.color_space = std::move(m.color_space);
    e.timecode_range = std::move(m.timecode);
    e.thumbnail_path = std::move(m.thumbnail);
}

// What the job row gives, with its fallbacks; the card's own clips win
// over the row's.
void fill_from_job(const JobRow& job, const std::vector<std::string>& clips, RushesLogEntry& e) {
    e.job_id = job.id;
    e.job_name = job.name;
    if (!job.reel_name.empty()) e.reel_name = job.reel_name;
    else e.reel_name = file_name_text(job.source_path);
    e.camera_brand = job.camera_brand;
    e.camera_model = job.camera_model;
    e.clip_count = clips.empty() ? job.clip_count : static_cast<std::uint32_t>(clips.size());
    e.first_clip = !clips.empty() && !clips.front().empty() ? clips.front() : job.first_clip;
    e.last_clip = !clips.empty() && !clips.back().empty() ? clips.back() : job.last_clip;
    e.source_path = job.source_path;
    e.started_at = job.created_at;
    e.completed_at = job.updated_at;
}

}  // namespace

Result<RushesLogEntry> build_entry(db::Connection& conn, const JobRow& job) {
    RushesLogEntry e;
    const SourceCounts counts = KTRY(read_source_counts(conn, job));
    e.total_files = as_u32(counts.total);
    e.completed_files = as_u32(counts.done);
    e.failed_files = as_u32(counts.failed);
    e.total_size = counts.size_sum > 0 ? static_cast<std::uint64_t>(counts.size_sum) : 0;
    const std::vector<std::string> clips = KTRY(read_sources(conn, job, e));
    e.dest_paths = KTRY(read_destination_roots(conn, job));

    const auto created = parse_sqlite_utc(job.created_at);
    const auto updated = parse_sqlite_utc(job.updated_at);
    if (created && updated && *updated > *created) e.duration_seconds = static_cast<double>(*updated - *created);
    if (counts.size_sum > 0 && e.duration_seconds > 0)
        e.avg_speed_mbps = static_cast<double>(e.total_size) / 1048576.0 / e.duration_seconds;

    e.backup_status = backup_status_of(counts);
    // Hash lists: this job's own sealed generation on every root.
    if (job.status == job_store::JobStatus::Completed && counts.total > 0 && counts.failed == 0)
        e.mhl_verified = KTRY(sealed_by_job(conn, job, e.dest_paths));
    fill_metadata(conn, job, e);
    e.proxy_status = proxy_status(conn, job, e.dest_paths);
    fill_from_job(job, clips, e);
    return e;
}

Result<RushesLogReport> get_rushes_log(db::Connection& conn, std::string_view shoot_date) {
    std::vector<JobRow> jobs;
    {
        db::Statement stmt = KTRY(conn.prepare(queries::kRushesJobs));
        KTRY(stmt.bind_all(shoot_date));
        auto read_rows = [&]() -> Status {
            while (KTRY(stmt.step())) {
                JobRow r;
                r.id = KTRY(stmt.get<std::string>(0));
                r.name = KTRY(stmt.get<std::string>(1));
                r.source_path = KTRY(stmt.get<std::string>(2));
                r.status = job_store::parse_job_status(KTRY(stmt.get<std::string>(3)));
                r.created_at = KTRY(stmt.get<std::string>(4));
                r.updated_at = KTRY(stmt.get<std::string>(5));
                r.camera_brand = KTRY(stmt.get<std::string>(6));
                r.camera_model = KTRY(stmt.get<std::string>(7));
                r.reel_name = KTRY(stmt.get<std::string>(8));
                r.clip_count = KTRY(stmt.get<std::uint32_t>(9));
                r.first_clip = KTRY(stmt.get<std::string>(10));
                r.last_clip = KTRY(stmt.get<std::string>(11));
                jobs.push_back(std::move(r));
            }
            return ok();
        };
        if (auto st = read_rows(); !st) return fail(st.error().context("Failed to query jobs for rushes log"));
    }

    RushesLogReport report;
    for (const JobRow& job : jobs) {
        RushesLogEntry e = KTRY(build_entry(conn, job));
        RushesLogSummary& s = report.summary;
        ++s.total_reels;
        s.total_clips += e.clip_count;
        s.total_files += e.total_files;
        s.total_size += e.total_size;
        s.video_files += e.video_files;
        s.audio_files += e.audio_files;
        s.image_files += e.image_files;
        s.other_files += e.other_files;
        s.total_duration_seconds += e.duration_seconds;
        if (!e.camera_brand.empty() && e.camera_brand != "Unknown" &&
            std::find(s.cameras_used.begin(), s.cameras_used.end(), e.camera_brand) == s.cameras_used.end())
            s.cameras_used.push_back(e.camera_brand);
        report.entries.push_back(std::move(e));
    }
    report.generated_at = timestamp::local_datetime(timestamp::Clock::now());
    report.shoot_date = std::string(shoot_date);
    return report;
}

json::OJson RushesLogEntry::to_json() const {
    json::OJson j = json::OJson::object();
    j["jobId"] = job_id;
    j["jobName"] = job_name;
    j["reelName"] = reel_name;
    j["cameraBrand"] = camera_brand;
    j["cameraModel"] = camera_model;
    j["clipCount"] = clip_count;
    j["firstClip"] = first_clip;
    j["lastClip"] = last_clip;
    j["sourcePath"] = source_path;
    j["totalSize"] = total_size;
    j["totalFiles"] = total_files;
    j["completedFiles"] = completed_files;
    j["failedFiles"] = failed_files;
    j["videoFiles"] = video_files;
    j["audioFiles"] = audio_files;
    j["imageFiles"] = image_files;
    j["otherFiles"] = other_files;
    j["videoSize"] = video_size;
    j["audioSize"] = audio_size;
    j["imageSize"] = image_size;
    j["otherSize"] = other_size;
    j["durationSeconds"] = duration_seconds;
    j["avgSpeedMbps"] = avg_speed_mbps;
    // The answer is never localised: the English words.
    const ReportLocale words = ReportLocale::english();
    j["backupStatus"] = words.backup_status(backup_status);
    j["mhlVerified"] = mhl_verified;
    j["proxyStatus"] = words.proxy_word(proxy_status);
    j["destPaths"] = dest_paths;
    j["startedAt"] = started_at;
    j["completedAt"] = completed_at;
    j["resolution"] = optional_text(resolution);
    j["frameRate"] = optional_text(frame_rate);
    j["codec"] = optional_text(codec);
    j["colorSpace"] = optional_text(color_space);
    j["timecodeRange"] = optional_text(timecode_range);
    j["thumbnailPath"] = optional_text(thumbnail_path);
    return j;
}

json::OJson RushesLogSummary::to_json() const {
    json::OJson j = json::OJson::object();
    j["totalReels"] = total_reels;
    j["totalClips"] = total_clips;
    j["totalFiles"] = total_files;
    j["totalSize"] = total_size;
    j["videoFiles"] = video_files;
    j["audioFiles"] = audio_files;
    j["imageFiles"] = image_files;
    j["otherFiles"] = other_files;
    j["totalDurationSeconds"] = total_duration_seconds;
    j["camerasUsed"] = cameras_used;
    return j;
}

json::OJson RushesLogReport::to_json() const {
    json::OJson j = json::OJson::object();
    j["generatedAt"] = generated_at;
    j["shootDate"] = shoot_date;
    json::OJson list = json::OJson::array();
    for (const auto& e : entries) list.push_back(e.to_json());
    j["entries"] = std::move(list);
    j["summary"] = summary.to_json();
    return j;
}

}  // namespace korvel::rushes_log
