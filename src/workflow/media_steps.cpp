// The media steps of a run, after its copies are verified: clip metadata and
// thumbnails of every video file, stored with each of the file's task rows,
// and, when the job asks for them, proxies made from the copies on the first
// destination into its "Proxies" folder.
//
// Both read only finished copies and the card and never hold the database
// while a tool runs. Clips are probed a few at a time (each probe mostly
// waits for its tool to start and read a little), their records written in
// order on the run's own thread; proxies are made one clip at a time. A
// terminate stops them before the next clip and kills the tools that run.
#include "workflow/media_steps.hpp"

#include <atomic>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "camera/transcode.hpp"
#include "files/source_paths.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/job_records.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;

namespace {

constexpr const char* kLogTarget = "korvel::workflow";
// Clips probed at once.
constexpr std::size_t kParallelProbes = 4;

std::vector<const SourceFile*> video_files(const std::vector<SourceFile>& files) {
    std::vector<const SourceFile*> videos;
    for (const SourceFile& f : files)
        if (camera::metadata::is_video_file(f.path)) videos.push_back(&f);
    return videos;
}

}  // namespace

Status store_camera_info(db::Connection& conn, std::string_view job_id, const camera::CameraInfo& info) {
    return job_store::update_job_camera(
        conn, job_id, {info.brand, info.model, info.reel_name, info.clip_count, info.first_clip, info.last_clip});
}

job_store::TaskMediaMetadata task_media(const camera::metadata::MediaMetadata& probed) {
    job_store::TaskMediaMetadata m;
    m.resolution = probed.resolution;
    m.frame_rate = probed.frame_rate;
    m.codec = probed.codec;
    m.color_space = probed.color_space;
    m.bit_depth = probed.bit_depth;
    m.timecode_start = probed.timecode_start;
    m.duration_secs = probed.duration;
    m.thumbnail_path = probed.thumbnail_path;
    return m;
}

Status OffloadWorkflow::run_media_steps(const std::vector<SourceFile>& files, std::uint64_t failed) const {
    record_clip_metadata(files);
    if (config.generate_proxies && failed == 0) run_transcoding(files);
    // The steps stop quietly at a terminate; the run must not then go on to
    // seal and call the job completed.
    if (cancel_token.is_cancelled()) return fail(std::string(kCancelledMessage));
    return ok();
}

void OffloadWorkflow::record_clip_metadata(const std::vector<SourceFile>& files) const {
    std::vector<const SourceFile*> videos = video_files(files);
    if (videos.empty()) return;

    // Clips already described (a resumed job's earlier run) are not probed again.
    std::set<std::string, std::less<>> described;
    {
        auto guard = lock_db();
        if (!guard) return;
        if (auto sources = job_store::described_sources(**guard, config.job_id))
            described.insert(sources->begin(), sources->end());
    }
    std::erase_if(videos, [&](const SourceFile* f) { return described.contains(source_text(*f)); });
    if (videos.empty()) return;

    KLOG_INFO(kLogTarget, "Extracting media metadata for {} video files...", videos.size());
    const fs::path thumbnails = config.app_data_dir / "thumbnails";
    const std::atomic<bool>* cancel = &cancel_token.flag();
    std::vector<std::optional<camera::metadata::MediaMetadata>> probes(videos.size());
    {
        std::atomic<std::size_t> next{0};
        auto probe_some = [&] {
            for (std::size_t i; (i = next++) < videos.size();) {
                if (cancel_token.is_cancelled()) return;
                probes[i] = camera::metadata::probe_media_file(videos[i]->path, thumbnails, cancel);
            }
        };
        std::vector<std::jthread> probers;
        const std::size_t helpers = std::min<std::size_t>(kParallelProbes, videos.size()) - 1;
        for (std::size_t t = 0; t < helpers; ++t) {
            try {
                probers.emplace_back(probe_some);
            } catch (const std::system_error&) {
                break;  // the run's thread probes the rest
            }
        }
        probe_some();
    }
    for (std::size_t k = 0; k < videos.size(); ++k) {
        if (cancel_token.is_cancelled()) return;
        const SourceFile* file = videos[k];
        if (!probes[k] || !probes[k]->worth_storing()) continue;
        const camera::metadata::MediaMetadata& probed = *probes[k];
        const job_store::TaskMediaMetadata media = task_media(probed);
        auto guard = lock_db();
        if (!guard) continue;
        auto task_ids = job_store::source_task_ids(**guard, config.job_id, source_text(*file));
        if (!task_ids) continue;
        for (const std::string& id : *task_ids)
            if (Status st = job_store::update_task_media_metadata(**guard, id, media); !st)
                KLOG_WARN(kLogTarget, "Cannot store the clip metadata of {}: {}", text::quoted(file->rel_path),
                          st.error().top_message());
    }
}

void OffloadWorkflow::run_transcoding(const std::vector<SourceFile>& files) const {
    if (!config.generate_proxies || config.dest_paths.empty()) return;
    // Proxies are written beside the first destination's copies: never
    // where its path leads once its drive left.
    if (destination_lost(config.dest_paths.front())) return;
    const std::vector<const SourceFile*> videos = video_files(files);
    if (videos.empty()) return;

    emit(Event::PhaseChanged{OffloadPhase::Transcoding,
                             fmt::format("Generating proxies for {} video files...", videos.size()), std::nullopt});

    const fs::path& primary = config.dest_paths.front();
    const fs::path proxies = primary / "Proxies";
    const std::atomic<bool>* cancel = &cancel_token.flag();
    const std::uint64_t n = videos.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (cancel_token.is_cancelled()) return;
        const SourceFile& file = *videos[i];
        const std::string source = source_text(file);
        emit(Event::ProxyTranscodeStarted{file.rel_path, i, n});

        // The copy on the first destination is the proxy's input: the file
        // its task names (a kept-both copy carries its own name).
        fs::path input = source_paths::dest_file(primary, file.rel_path);
        std::optional<std::string> timecode;
        if (auto guard = lock_db()) {
            if (auto task = workflow::find_task_on_dest(**guard, config.job_id, source, primary); task && *task)
                input = fs::path((*task)->dest_path);
            auto tc = job_store::find_source_timecode(**guard, config.job_id, source);
            if (tc && *tc && !(*tc)->empty()) timecode = std::move(**tc);
        }

        // The clip's own folder below "Proxies", so clips of one name in two
        // folders keep their own proxies.
        fs::path folder = proxies;
        const fs::path below = file.path.lexically_relative(config.source_path).parent_path();
        if (!below.empty() && *below.begin() != "..") folder /= below;

        auto proxy = camera::transcode::generate_proxy(input, folder, config.proxy_config, timecode, cancel);
        if (cancel_token.is_cancelled()) return;
        if (!proxy) {
            KLOG_ERROR(kLogTarget, "Proxy generation failed for {}: {}", text::quoted(file.rel_path),
                       proxy.error().top_message());
            emit(Event::Warning{fmt::format("Proxy failed for {}: {}", file.rel_path, proxy.error().top_message())});
            continue;
        }
        for (std::string& w : proxy->warnings) emit(Event::Warning{std::move(w)});

        const std::string path = text::path_text(proxy->path);
        if (auto guard = lock_db()) {
            auto updated = job_store::set_proxy_path(**guard, config.job_id, source, path);
            if (!updated)
                KLOG_WARN(kLogTarget, "Failed to persist proxy path for {}: {}", file.rel_path,
                          updated.error().top_message());
        }
        emit(Event::ProxyTranscodeCompleted{file.rel_path, path, i, n});
    }
}

Result<std::vector<SourceFile>> OffloadWorkflow::finished_job_files() const {
    std::vector<SourceFile> files;
    auto guard = KTRY(lock_db());
    for (const job_store::FinishedSource& finished : KTRY(job_store::finished_sources(*guard, config.job_id))) {
        SourceFile f;
        f.path = fs::path(finished.source_path);
        f.rel_path = source_paths::relative_path(config.source_path, f.path);
        f.size = static_cast<std::uint64_t>(std::max<std::int64_t>(finished.file_size, 0));
        files.push_back(std::move(f));
    }
    return files;
}

}  // namespace korvel::workflow
