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
#include "store/seal_records.hpp"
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

// The proxy folders of one job as listed once each: the stems of the
// regular files, not AppleDouble sidecars, each folder holds (none for a
// folder that cannot be listed). A job's clips are looked up in the few
// folders its proxies go to, not listed again clip by clip.
class ProxyFolders {
public:
    bool holds(const fs::path& folder, const std::string& wanted) {
        auto it = stems_.find(folder);
        if (it == stems_.end()) it = stems_.emplace(folder, list(folder)).first;
        return it->second.contains(wanted);
    }

private:
    static std::set<std::string> list(const fs::path& folder) {
        std::set<std::string> out;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return out;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return out;
            const fs::path name = it->path().filename();
            if (name.native().starts_with("._")) continue;
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec) || type_ec) continue;
            out.insert(stem_of(name));
        }
        return out;
    }

    std::map<fs::path, std::set<std::string>> stems_;
};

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
bool proxy_on_disk(const std::vector<std::string>& roots, const std::string& job_source, const std::string& source,
                   ProxyFolders& folders) {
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
            if (sub && !sub->empty() && folders.holds(proxies / *sub, w)) return true;
            if (folders.holds(proxies, w)) return true;
        }
    }
    return false;
}

// One source file of a job, with what its copies' rows tell of it.
struct SourceRow {
    std::string path;
    std::int64_t size = 0;
    std::int64_t failed = 0;  // copies failed
    std::int64_t active = 0;  // copies neither proven nor failed
    std::string resolution;
    std::string proxy;  // the proxy a copy's row names, or ""
};

Result<std::vector<SourceRow>> read_source_rows(db::Connection& conn, const JobRow& job) {
    std::vector<SourceRow> out;
    db::Statement stmt = KTRY(conn.prepare(queries::kRushesSources));
    KTRY(stmt.bind_all(job.id));
    while (KTRY(stmt.step())) {
        SourceRow r;
        r.path = KTRY(stmt.get<std::string>(0));
        r.size = KTRY(stmt.get<std::int64_t>(1));
        r.failed = KTRY(stmt.get<std::int64_t>(2));
        r.active = KTRY(stmt.get<std::int64_t>(3));
        r.resolution = KTRY(stmt.get<std::string>(4));
        r.proxy = KTRY(stmt.get<std::string>(5));
        out.push_back(std::move(r));
    }
    return out;
}

// The clips a proxy is made of, a numbered frame sequence being one clip:
// every clip with a recorded resolution, and every file of its own the proxy
// step takes for a clip by its name, whether or not a probe could read it (a
// clip no tool can read gets no proxy, and the word must not hide it). A
// sequence no probe could read is one the step never sets out to make.
ProxyStatus proxy_status(const std::vector<SourceRow>& sources, const JobRow& job,
                         const std::vector<std::string>& roots) {
    std::vector<std::string> paths;
    paths.reserve(sources.size());
    for (const SourceRow& r : sources) paths.push_back(r.path);
    std::size_t videos = 0, with_proxy = 0;
    ProxyFolders folders;
    for (const camera::clips::Clip& c : camera::clips::group_clips(paths)) {
        const bool described = std::any_of(c.members.begin(), c.members.end(),
                                           [&](std::size_t i) { return !sources[i].resolution.empty(); });
        const std::string& first = paths[c.members.front()];
        if (!described && (c.sequence || !camera::metadata::is_video_file(fs::path(first)))) continue;
        ++videos;
        const bool made =
            std::any_of(c.members.begin(), c.members.end(), [&](std::size_t i) { return !sources[i].proxy.empty(); });
        if (made || proxy_on_disk(roots, job.source_path, first, folders)) ++with_proxy;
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

// For a job recorded before seals were: every destination root holds a
// generation this job sealed, listing this job's completed copies on that
// root with the digests the job recorded.
Result<bool> sealed_on_drives(db::Connection& conn, const JobRow& job, const std::vector<std::string>& roots) {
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

// Every destination root has a generation this job recorded when it made
// it, the newest of which still stands where its drive can be asked.
Result<bool> sealed_by_job(db::Connection& conn, const JobRow& job, const std::vector<std::string>& roots) {
    if (roots.empty()) return false;
    const std::vector<job_store::JobSeal> seals = KTRY(job_store::get_job_seals(conn, job.id));
    if (seals.empty() && KTRY(job_store::seals_unrecorded(conn, job.id))) return sealed_on_drives(conn, job, roots);
    std::map<std::string, const job_store::JobSeal*> newest;
    for (const job_store::JobSeal& seal : seals) newest[job_store::seal_root_key(seal.dest_root)] = &seal;
    for (const std::string& root : roots) {
        const auto it = newest.find(job_store::seal_root_key(root));
        if (it == newest.end()) return false;
        if (!recorded_seal_stands(fs::path(root), it->second->manifest_name, it->second->manifest_digest)) return false;
    }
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
    return source_paths::copy_root(job_source, task_source, task_dest);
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

SourceCounts source_counts(const std::vector<SourceRow>& sources) {
    SourceCounts c;
    for (const SourceRow& r : sources) {
        ++c.total;
        if (r.failed == 0 && r.active == 0) ++c.done;
        if (r.failed > 0) ++c.failed;
        c.size_sum += r.size;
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
std::vector<std::string> count_sources(const std::vector<SourceRow>& rows, RushesLogEntry& e) {
    std::vector<std::string> sources;
    sources.reserve(rows.size());
    for (const SourceRow& r : rows) {
        sources.push_back(r.path);
        count_media(e, media_class(r.path, r.resolution), r.size > 0 ? static_cast<std::uint64_t>(r.size) : 0);
    }
    std::vector<std::string> clips;
    for (const camera::clips::Clip& c : camera::clips::group_clips(sources)) {
        if (c.sequence) clips.push_back(c.name);
        else if (std::string name = file_name_text(sources[c.members.front()]); camera::is_clip_name(name))
            clips.push_back(std::move(name));
    }
    return clips;
}

// The destination roots of one job's copies. The root of a copy depends
// only on the folders of its source and of its copy (the file names are one
// component each), so it is worked out once per pair of folders.
class CopyRoots {
public:
    explicit CopyRoots(std::string_view job_source) : job_source_(job_source) {}

    std::string of(std::string_view source, std::string_view dest) {
        const auto source_folder = folder_of(source), dest_folder = folder_of(dest);
        if (!source_folder || !dest_folder) return destination_root_from_task(job_source_, source, dest);
        const auto key = std::pair(std::string(*source_folder), std::string(*dest_folder));
        auto it = roots_.find(key);
        if (it == roots_.end()) it = roots_.emplace(key, destination_root_from_task(job_source_, source, dest)).first;
        return it->second;
    }

private:
    // The text before the last separator, when what follows it is a file
    // name (not empty, not ".").
    static std::optional<std::string_view> folder_of(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view name = path.substr(slash + 1);
        if (name.empty() || name == ".") return std::nullopt;
        return path.substr(0, slash);
    }

    std::string job_source_;
    std::map<std::pair<std::string, std::string>, std::string> roots_;
};

// The job's destination roots, sorted.
Result<std::vector<std::string>> read_destination_roots(db::Connection& conn, const JobRow& job) {
    std::set<std::string> roots;
    CopyRoots copy_roots(job.source_path);
    db::Statement stmt = KTRY(conn.prepare(queries::kRushesDestinations));
    KTRY(stmt.bind_all(job.id));
    while (KTRY(stmt.step())) {
        const std::string source = KTRY(stmt.get<std::string>(0));
        const std::string dest = KTRY(stmt.get<std::string>(1));
        roots.insert(copy_roots.of(source, dest));
    }
    return std::vector<std::string>(roots.begin(), roots.end());
}

// Verified only once a run of the job has ended past its verification: a
// job stopped while copying or reading back, paused or terminated holds
// copies nobody has proven yet, however its rows read.
BackupStatus backup_status_of(const SourceCounts& c, std::optional<job_store::JobStatus> status) {
    if (c.total == 0) return BackupStatus::Pending;
    if (c.failed > 0) return c.done > 0 ? BackupStatus::Partial : BackupStatus::Failed;
    const bool ended = status == job_store::JobStatus::Completed || status == job_store::JobStatus::CompletedWithErrors;
    if (c.done == c.total && ended) return BackupStatus::Verified;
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
    const std::vector<SourceRow> sources = KTRY(read_source_rows(conn, job));
    const SourceCounts counts = source_counts(sources);
    e.total_files = as_u32(counts.total);
    e.completed_files = as_u32(counts.done);
    e.failed_files = as_u32(counts.failed);
    e.total_size = counts.size_sum > 0 ? static_cast<std::uint64_t>(counts.size_sum) : 0;
    const std::vector<std::string> clips = count_sources(sources, e);
    e.dest_paths = KTRY(read_destination_roots(conn, job));

    const auto created = parse_sqlite_utc(job.created_at);
    const auto updated = parse_sqlite_utc(job.updated_at);
    if (created && updated && *updated > *created) e.duration_seconds = static_cast<double>(*updated - *created);
    if (counts.size_sum > 0 && e.duration_seconds > 0)
        e.avg_speed_mbps = static_cast<double>(e.total_size) / 1048576.0 / e.duration_seconds;

    e.backup_status = backup_status_of(counts, job.status);
    // Hash lists: this job's own sealed generation on every root.
    if (job.status == job_store::JobStatus::Completed && counts.total > 0 && counts.failed == 0)
        e.mhl_verified = KTRY(sealed_by_job(conn, job, e.dest_paths));
    fill_metadata(conn, job, e);
    e.proxy_status = proxy_status(sources, job, e.dest_paths);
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
