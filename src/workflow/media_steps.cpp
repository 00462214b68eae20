// The media steps of a run. While the job's rows are written, and so while
// the card is certainly there, every video file is probed from the card and
// its clip metadata stored with each of its task rows. After verification
// the stills, and when the job asks for them the proxies, are made from the
// verified copies on the first destination (the card may be gone by then:
// cascade mode releases it early); a clip the card's probe could not
// describe is probed from that copy too.
//
// The steps never hold the database while a tool runs. Clips are probed a few at a time (each probe mostly
// waits for its tool to start and read a little), their records written in
// order on the run's own thread; proxies are made one clip at a time. A
// terminate stops them before the next clip and kills the tools that run.
#include "workflow/media_steps.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "camera/thumbnail.hpp"
#include "camera/tools.hpp"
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
// Clips probed (or their stills taken) at once.
constexpr std::size_t kParallelProbes = 4;

// Calls `work(i)` for every i below `count`, on up to kParallelProbes
// threads (this one among them), and returns when all have ended. Where no
// thread can be started this thread does them all.
void for_each_clip(std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto some = [&] {
        for (std::size_t i; (i = next++) < count;) work(i);
    };
    std::vector<std::jthread> helpers;
    const std::size_t more = std::min<std::size_t>(kParallelProbes, count);
    for (std::size_t t = 1; t < more; ++t) {
        try {
            helpers.emplace_back(some);
        } catch (const std::system_error&) {
            break;
        }
    }
    some();
}

std::vector<const SourceFile*> video_files(const std::vector<SourceFile>& files) {
    std::vector<const SourceFile*> videos;
    for (const SourceFile& f : files)
        if (camera::metadata::is_video_file(f.path)) videos.push_back(&f);
    return videos;
}

}  // namespace

Status store_camera_info(db::Connection& conn, std::string_view job_id, const camera::CameraInfo& info) {
    return job_store::update_job_camera(conn, job_id,
                                        {info.brand, info.model, info.reel_name, info.clip_count, info.first_clip,
                                         info.last_clip});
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
    // Clips the card's probe could not describe (or a resumed job's) are
    // probed from their verified copies; every still comes from the copy.
    record_clip_metadata(files, MediaInput::PrimaryCopy);
    record_thumbnails(files);
    if (config.generate_proxies && failed == 0) run_transcoding(files);
    // The steps stop quietly at a terminate; the run must not then go on to
    // seal and call the job completed.
    if (cancel_token.is_cancelled()) return hash_engine::fail_cancelled();
    return ok();
}

std::optional<fs::path> OffloadWorkflow::verified_primary_copy(const SourceFile& file) const {
    if (config.dest_paths.empty()) return std::nullopt;
    const fs::path& primary = config.dest_paths.front();
    auto guard = lock_db();
    if (!guard) return std::nullopt;
    auto task = workflow::find_task_on_dest(**guard, config.job_id, source_text(file), primary);
    if (!task || !*task || (*task)->status != "completed") return std::nullopt;
    return fs::path((*task)->dest_path);
}

void OffloadWorkflow::record_clip_metadata(const std::vector<SourceFile>& files, MediaInput input) const {
    std::vector<const SourceFile*> videos = video_files(files);
    if (videos.empty()) return;

    // Clips already described (by the card's probe, or a resumed job's
    // earlier run) are not probed again.
    std::set<std::string, std::less<>> described;
    {
        auto guard = lock_db();
        if (!guard) return;
        if (auto sources = job_store::described_sources(**guard, config.job_id))
            described.insert(sources->begin(), sources->end());
    }
    std::erase_if(videos, [&](const SourceFile* f) { return described.contains(source_text(*f)); });
    if (videos.empty()) return;

    // What each clip is read from: the card while the job's rows are
    // written, else the verified copy on the primary destination.
    std::vector<std::optional<fs::path>> inputs;
    for (const SourceFile* f : videos)
        inputs.push_back(input == MediaInput::Card ? std::optional<fs::path>(f->path) : verified_primary_copy(*f));

    if (input == MediaInput::Card)
        KLOG_INFO(kLogTarget, "Extracting media metadata for {} video files...", videos.size());
    const std::atomic<bool>* cancel = &cancel_token.flag();
    std::vector<std::optional<camera::metadata::MediaMetadata>> probes(videos.size());
    std::vector<char> cut(videos.size(), 0);
    for_each_clip(videos.size(), [&](std::size_t i) {
        if (cancel_token.is_cancelled() || !inputs[i]) return;
        bool output_cut = false;
        probes[i] = camera::metadata::probe_media_file(*inputs[i], std::nullopt, cancel, &output_cut);
        cut[i] = output_cut;
    });
    for (std::size_t k = 0; k < videos.size(); ++k) {
        if (cancel_token.is_cancelled()) return;
        const SourceFile* file = videos[k];
        if (cut[k])
            emit(Event::Warning{
                fmt::format("The clip metadata of {} is left out: ffprobe's answer is too long", file->rel_path)});
        // A file named like a clip that no probe can read is no clip: it
        // simply has no metadata.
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

void OffloadWorkflow::record_thumbnails(const std::vector<SourceFile>& files) const {
    std::vector<const SourceFile*> videos = video_files(files);
    if (videos.empty()) return;
    std::set<std::string, std::less<>> done, described;
    {
        auto guard = lock_db();
        if (!guard) return;
        if (auto sources = job_store::thumbnailed_sources(**guard, config.job_id))
            done.insert(sources->begin(), sources->end());
        if (auto sources = job_store::described_sources(**guard, config.job_id))
            described.insert(sources->begin(), sources->end());
    }
    std::erase_if(videos, [&](const SourceFile* f) { return done.contains(source_text(*f)); });
    if (videos.empty() || !camera::find_ffmpeg()) return;
    // Only a file that a probe read as a clip is expected to give a still.
    const auto warn = [&](const SourceFile& file, std::string why) {
        if (described.contains(source_text(file)))
            emit(Event::Warning{fmt::format("No thumbnail for {}: {}", file.rel_path, why)});
    };

    // The stills are taken side by side; what they gave is told and
    // recorded clip by clip, in order.
    const fs::path thumbnails = config.app_data_dir / "thumbnails";
    const std::atomic<bool>* cancel = &cancel_token.flag();
    std::vector<std::optional<fs::path>> copies;
    for (const SourceFile* file : videos) copies.push_back(verified_primary_copy(*file));
    std::vector<std::optional<std::string>> stills(videos.size());
    for_each_clip(videos.size(), [&](std::size_t i) {
        if (cancel_token.is_cancelled() || !copies[i]) return;
        stills[i] = camera::thumbnail::extract_thumbnail(*copies[i], thumbnails, cancel);
    });
    for (std::size_t k = 0; k < videos.size(); ++k) {
        if (cancel_token.is_cancelled()) return;
        const SourceFile* file = videos[k];
        const std::optional<fs::path>& copy = copies[k];
        if (!copy) {
            warn(*file, "it has no verified copy on the first destination");
            continue;
        }
        const std::optional<std::string>& still = stills[k];
        if (!still) {
            warn(*file, fmt::format("no picture could be read from {}", text::path_text(*copy)));
            continue;
        }
        auto guard = lock_db();
        if (!guard) continue;
        if (Status st = job_store::set_thumbnail_path(**guard, config.job_id, source_text(*file), *still); !st)
            KLOG_WARN(kLogTarget, "Cannot store the thumbnail of {}: {}", text::quoted(file->rel_path),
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

    std::set<std::string, std::less<>> described;
    if (auto guard = lock_db())
        if (auto sources = job_store::described_sources(**guard, config.job_id))
            described.insert(sources->begin(), sources->end());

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
        std::optional<fs::path> earlier;
        if (auto guard = lock_db()) {
            if (auto task = workflow::find_task_on_dest(**guard, config.job_id, source, primary); task && *task)
                input = fs::path((*task)->dest_path);
            auto tc = job_store::find_source_timecode(**guard, config.job_id, source);
            if (tc && *tc && !(*tc)->empty()) timecode = std::move(**tc);
            // This clip's own proxy from an earlier run may be made anew;
            // nothing else in the destination is ever written over.
            if (auto made = job_store::find_source_proxy(**guard, config.job_id, source); made && *made)
                earlier = fs::path(**made);
        }
        // A clip whose start timecode could never be read gets its proxy
        // without the burn-in, and says so; a clip read without one has none.
        const bool timecode_unknown = config.proxy_config.burn_timecode && !timecode && !described.contains(source);

        // The clip's own folder below "Proxies", so clips of one name in two
        // folders keep their own proxies.
        fs::path folder = proxies;
        const fs::path below = file.path.lexically_relative(config.source_path).parent_path();
        if (!below.empty() && *below.begin() != "..") folder /= below;

        auto proxy = camera::transcode::generate_proxy(input, folder, config.proxy_config, timecode, cancel,
                                                       {.keep_existing = true, .earlier = earlier});
        if (cancel_token.is_cancelled()) return;
        if (!proxy) {
            KLOG_ERROR(kLogTarget, "Proxy generation failed for {}: {}", text::quoted(file.rel_path),
                       proxy.error().top_message());
            emit(Event::Warning{fmt::format("Proxy failed for {}: {}", file.rel_path, proxy.error().top_message())});
            continue;
        }
        for (std::string& w : proxy->warnings) emit(Event::Warning{std::move(w)});
        if (timecode_unknown)
            emit(Event::Warning{
                fmt::format("Proxy of {} made without burned-in timecode: the clip's metadata could not be read",
                            file.rel_path)});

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
