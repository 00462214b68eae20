// The media steps of a run. Once the job's rows are written the card's
// clips are probed beside the source hashing and the copy, on workers of
// their own, while the card is certainly there; what they find is stored
// as it comes. After verification the stills, and when the job asks for
// them the proxies, are made from the verified copies on the first
// destination (the card may be gone by then: cascade mode releases it
// early); a clip the card's probe did not get to is probed from that copy.
//
// A numbered frame sequence is one clip: its first frame is probed and
// gives the still, the proxy reads every frame.
//
// The steps never hold the database while a tool runs. Clips are probed a
// few at a time (each probe mostly waits for its tool to start and read a
// little), their records written in clip order; proxies are made one clip
// at a time. A terminate stops them before the next clip and kills the
// tools that run.
#include "workflow/media_steps.hpp"

#include <fcntl.h>

#include "camera/clips.hpp"
#include "camera/thumbnail.hpp"
#include "camera/tools.hpp"
#include "camera/transcode.hpp"
#include "files/source_paths.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workflow/cascade.hpp"
#include "workflow/clip_probes.hpp"
#include "workflow/copy_phase.hpp"
#include "workflow/destinations.hpp"
#include "workflow/drives.hpp"
#include "workflow/finish.hpp"
#include "workflow/job_records.hpp"
#include "workflow/phases.hpp"
#include "workflow/reads.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace korvel::workflow {

namespace fs = std::filesystem;
using Event = OffloadEvent;
using job_store::TaskStatus;

namespace {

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

std::string clip_folder(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel_path.substr(0, slash + 1));
}

std::set<std::string, std::less<>> described_sources(const StepInput& in) {
    std::set<std::string, std::less<>> described;
    if (auto sources = in.tasks.described_sources()) described.insert(sources->begin(), sources->end());
    return described;
}

// Stores what a probe of one clip found with the task rows of its file.
void store_probe(const StepInput& in, const MediaClip& clip, const ClipProbes::Outcome& outcome) {
    if (in.cancel.is_cancelled()) return;
    if (outcome.output_cut)
        in.notes.warn(
            {WarningKind::MediaNote, clip.name,
             Error(fmt::format("The clip metadata of {} is left out: ffprobe's answer is too long", clip.name))});
    // A file named like a clip that no probe can read is no clip: it
    // simply has no metadata.
    if (!outcome.metadata || !outcome.metadata->worth_storing()) return;
    const job_store::TaskMediaMetadata media = task_media(*outcome.metadata);
    if (Status st = in.tasks.record_media(source_text(*clip.file), media); !st)
        KLOG_WARN(kLogTarget, "Cannot store the clip metadata of {}: {}", text::quoted(clip.name),
                  st.error().top_message());
}

// A proxy the job does not get: logged, and a warning listed with the
// run's outcome (the mail lists it).
void tell_proxy_problem(const StepInput& in, std::string_view clip, std::string problem) {
    KLOG_WARN(kLogTarget, "{}", problem);
    in.notes.warn({WarningKind::ProxyMissing, std::string(clip), Error(std::move(problem))});
}

// The first destination, whose verified copies the media steps read and
// beside which the proxies are written; null when it is not usable.
const Destination* primary_destination(const StepInput& in) {
    if (in.config.dest_paths.empty()) return nullptr;
    const Destination* d = in.drives.find(in.config.dest_paths.front());
    return d && d->usable() ? d : nullptr;
}

// A shared descriptor of what `fd` is open on.
Result<std::shared_ptr<const UniqueFd>> shared_copy_of(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return fail(hash_engine::io_error(errno));
    return std::make_shared<const UniqueFd>(std::move(copy));
}

// The copy `copy` on the destination `d`, opened through its held folder for
// a tool to read: the tool reads that file, never what its path leads to.
// Fails with the drive's text once it left.
Result<camera::ToolInput> open_copy(const Destination& d, const fs::path& copy) {
    KTRY(d.check());
    auto fd = KTRY(d.file(copy).open_to_read(O_NONBLOCK));
    return camera::ToolInput(copy, std::make_shared<const UniqueFd>(std::move(fd)));
}

// The folder `folder` of `d` (its root, or one below it), held for a tool
// to read the frames in it.
Result<camera::ToolInput> open_copy_folder(const Destination& d, const fs::path& folder) {
    KTRY(d.check());
    if (const std::optional<std::string> rel = d.relative(folder)) {
        const files::Folder below = KTRY(d.folder()->open_folder(*rel, false));
        return camera::ToolInput(folder, KTRY(shared_copy_of(below.fd())));
    }
    if (folder.lexically_normal() != d.root().lexically_normal())
        return fail(ErrorKind::Refused, "{} does not lie below {}", text::quoted(folder), text::quoted(d.root()));
    return camera::ToolInput(folder, KTRY(shared_copy_of(d.folder()->fd())));
}

// How the probes of the first destination's copies reach them: through its
// held folder, and not at all once its drive left.
ClipProbes::Open copy_opener(const Destination* primary) {
    return [primary](const fs::path& copy) -> std::optional<camera::ToolInput> {
        if (!primary) return std::nullopt;
        auto input = open_copy(*primary, copy);
        if (!input) return std::nullopt;
        return std::move(*input);
    };
}

}  // namespace

// The card's probes and the clips they read, alive until the run ends.
class CardProbes {
public:
    std::vector<MediaClip> clips;
    std::unique_ptr<ClipProbes> probes;
    // The clips' sources whose probe read the card to its end.
    std::set<std::string, std::less<>> finished() const {
        std::set<std::string, std::less<>> out;
        for (std::size_t i = 0; i < clips.size(); ++i)
            if (probes->finished(i)) out.insert(source_text(*clips[i].file));
        return out;
    }
};

std::vector<MediaClip> media_clips(const std::vector<SourceFile>& files) {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const SourceFile& f : files) paths.push_back(f.rel_path);
    std::vector<MediaClip> out;
    for (camera::clips::Clip& c : camera::clips::group_clips(paths)) {
        const SourceFile& first = files[c.members.front()];
        if (!c.sequence && !camera::metadata::is_video_file(first.path)) continue;
        MediaClip clip;
        clip.file = &first;
        clip.sequence = c.sequence;
        clip.name = c.sequence ? clip_folder(first.rel_path) + c.name : first.rel_path;
        clip.stem = std::move(c.stem);
        clip.pattern = std::move(c.pattern);
        clip.start_number = c.start_number;
        out.push_back(std::move(clip));
    }
    return out;
}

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

Status run_media_steps(const StepInput& in, const std::vector<SourceFile>& files, std::uint64_t failed) {
    stop_card_probes(in.notes);
    // Clips the card's probe did not get to (or a resumed job's) are probed
    // from their verified copies; every still comes from the copy.
    record_clip_metadata(in, files);
    record_thumbnails(in, files);
    if (in.config.generate_proxies && failed == 0) run_transcoding(in, files);
    else if (in.config.generate_proxies && !media_clips(files).empty())
        tell_proxy_problem(in, {}, fmt::format("No proxies were made: {} file(s) of the job failed", failed));
    // The steps stop quietly at a terminate; the run must not then go on to
    // seal and call the job completed.
    if (in.cancel.is_cancelled()) return fail_cancelled();
    // A first destination whose drive left during the steps ended them
    // there: the run finishes it now, with the drive's text.
    return settle_lost_destinations(in);
}

void start_card_probes(const StepInput& in, const std::vector<SourceFile>& files) {
    auto card = std::make_shared<CardProbes>();
    card->clips = media_clips(files);
    if (card->clips.empty()) return;
    KLOG_INFO(kLogTarget, "Extracting media metadata for {} video files...", card->clips.size());
    std::vector<std::optional<fs::path>> inputs;
    for (const MediaClip& clip : card->clips) inputs.emplace_back(clip.file->path);
    // The recorder reads the clips through the probes' owner, which the run
    // keeps until its probes are stopped; it keeps its own copy of the
    // run's parts (what they refer to lives as long as the run), since the
    // probes outlive this call.
    const CardProbes* owner = card.get();
    card->probes = std::make_unique<ClipProbes>(
        std::move(inputs),
        [in, owner](std::size_t i, ClipProbes::Outcome&& outcome) { store_probe(in, owner->clips[i], outcome); },
        kParallelProbes);
    in.notes.set_card_probes(std::move(card));
}

void stop_card_probes(const RunNotes& notes) {
    if (notes.card_probes()) notes.card_probes()->probes->stop();
}

std::optional<fs::path> verified_primary_copy(const StepInput& in, const SourceFile& file) {
    if (in.config.dest_paths.empty()) return std::nullopt;
    const fs::path& primary = in.config.dest_paths.front();
    auto task = in.tasks.task_below(source_text(file), primary);
    if (!task || !*task || (*task)->status != TaskStatus::Completed) return std::nullopt;
    return fs::path((*task)->dest_path);
}

void record_clip_metadata(const StepInput& in, const std::vector<SourceFile>& files) {
    std::vector<MediaClip> clips = media_clips(files);
    if (clips.empty()) return;
    // Clips already described (by the card's probe, or a resumed job's
    // earlier run) are not probed again, nor those the card's probe read to
    // the end: their copies hold the same bytes.
    std::set<std::string, std::less<>> skip = described_sources(in);
    if (in.notes.card_probes()) skip.merge(in.notes.card_probes()->finished());
    std::erase_if(clips, [&](const MediaClip& c) { return skip.contains(source_text(*c.file)); });
    if (clips.empty()) return;

    // The copies are read through the first destination's held folder; what
    // is read once its drive left is not stored.
    const Destination* primary = primary_destination(in);
    if (!primary || primary->lost()) return;
    std::vector<std::optional<fs::path>> inputs;
    for (const MediaClip& clip : clips) inputs.push_back(verified_primary_copy(in, *clip.file));
    ClipProbes probes(
        std::move(inputs),
        [&](std::size_t i, ClipProbes::Outcome&& outcome) {
            if (!primary->lost()) store_probe(in, clips[i], outcome);
        },
        kParallelProbes, copy_opener(primary));
    probes.wait();
}

void record_thumbnails(const StepInput& in, const std::vector<SourceFile>& files) {
    std::vector<MediaClip> clips = media_clips(files);
    if (clips.empty()) return;
    std::set<std::string, std::less<>> done;
    if (auto sources = in.tasks.thumbnailed_sources()) done.insert(sources->begin(), sources->end());
    // Only a clip that a probe read has a picture to take a still of.
    const std::set<std::string, std::less<>> described = described_sources(in);
    std::erase_if(clips, [&](const MediaClip& c) {
        const std::string source = source_text(*c.file);
        return done.contains(source) || !described.contains(source);
    });
    if (clips.empty() || !camera::find_ffmpeg()) return;
    // The stills are taken from the copies through the first destination's
    // held folder; none is taken or recorded once its drive left.
    const Destination* primary = primary_destination(in);
    if (!primary || primary->lost()) return;
    const auto warn = [&](const MediaClip& clip, std::string why) {
        in.notes.warn(
            {WarningKind::MediaNote, clip.name, Error(fmt::format("No thumbnail for {}: {}", clip.name, why))});
    };

    // The stills are taken side by side; what they gave is told and
    // recorded clip by clip, in order.
    const fs::path thumbnails = in.config.app_data_dir / "thumbnails";
    const std::atomic<bool>* cancel = &in.cancel.flag();
    std::vector<std::optional<fs::path>> copies;
    for (const MediaClip& clip : clips) copies.push_back(verified_primary_copy(in, *clip.file));
    std::vector<std::optional<std::string>> stills(clips.size());
    for_each_clip(clips.size(), [&](std::size_t i) {
        if (in.cancel.is_cancelled() || !copies[i]) return;
        if (auto input = open_copy(*primary, *copies[i]))
            stills[i] = camera::thumbnail::extract_thumbnail(*input, thumbnails, cancel);
    });
    for (std::size_t k = 0; k < clips.size(); ++k) {
        if (in.cancel.is_cancelled() || primary->lost()) return;
        const MediaClip& clip = clips[k];
        const std::optional<fs::path>& copy = copies[k];
        if (!copy) {
            warn(clip, "it has no verified copy on the first destination");
            continue;
        }
        const std::optional<std::string>& still = stills[k];
        if (!still) {
            warn(clip, fmt::format("no picture could be read from {}", text::path_text(*copy)));
            continue;
        }
        if (Status st = in.tasks.record_thumbnail(source_text(*clip.file), *still); !st)
            KLOG_WARN(kLogTarget, "Cannot store the thumbnail of {}: {}", text::quoted(clip.name),
                      st.error().top_message());
    }
}

namespace {

// Why no proxy of a frame sequence can be made, if so: ffmpeg could not
// read its first frame, or no one image-sequence run reads every frame.
std::optional<std::string> sequence_proxy_problem(const MediaClip& clip, bool described) {
    if (!clip.sequence) return std::nullopt;
    if (!described) {
        const std::string ext = fs::path(clip.file->path).extension().native();
        return fmt::format("No proxy for {}: cannot make a proxy of this format ({} frames)", clip.name,
                           ext.empty() ? ext : ext.substr(1));
    }
    if (!clip.pattern)
        return fmt::format("No proxy for {}: its frames are not numbered in one unbroken run", clip.name);
    return std::nullopt;
}

// The proxy of one clip from its copy at `input` on `d` (a sequence's: from
// the frames beside its first frame's copy) into `folder` there, all of it
// through the destination's held folder.
Result<camera::transcode::ProxyOutcome> make_clip_proxy(const StepInput& in, const Destination& d,
                                                        const MediaClip& clip, const fs::path& input,
                                                        const fs::path& folder,
                                                        const std::optional<std::string>& timecode,
                                                        const std::optional<fs::path>& earlier) {
    const std::atomic<bool>* cancel = &in.cancel.flag();
    const camera::transcode::ProxyPlacement placement{.keep_existing = true, .earlier = earlier};
    const camera::transcode::ProxyConfig& config = in.config.proxy_config;
    const camera::transcode::ProxyFolder out{folder, [&d](const fs::path& file) { return d.file(file); }};
    if (!clip.sequence) {
        const camera::ToolInput copy = KTRY(open_copy(d, input));
        return camera::transcode::generate_proxy(copy, out, config, timecode, cancel, placement);
    }
    const camera::transcode::FrameSequence frames{KTRY(open_copy_folder(d, input.parent_path())), *clip.pattern,
                                                  clip.start_number, clip.stem};
    return camera::transcode::generate_sequence_proxy(frames, out, config, timecode, cancel, placement);
}

// Records `made` as the proxy of `clip` (whose source is `source`), and
// answers its path as the event names it.
std::string record_proxy(const StepInput& in, const MediaClip& clip, const std::string& source, const fs::path& made) {
    std::string path = text::path_text(made);
    if (Status updated = in.tasks.record_proxy(source, path); !updated)
        KLOG_WARN(kLogTarget, "Failed to persist proxy path for {}: {}", clip.name, updated.error().top_message());
    return path;
}

// Whether this job already made the proxy of `source` and it is still
// there, as the held folder of `d` sees it.
bool has_own_proxy(const StepInput& in, const Destination& d, const std::string& source) {
    std::optional<std::string> made;
    {
        auto found = in.tasks.source_proxy(source);
        if (!found || !*found) return false;
        made = std::move(**found);
    }
    const std::optional<std::string> rel = d.relative(fs::path(*made));
    const std::optional<struct stat> st = rel ? d.folder()->stat(*rel, true) : std::nullopt;
    return st && S_ISREG(st->st_mode);
}

// The clips of `files` whose proxies are still to be made on `d`, the
// first destination.
std::vector<MediaClip> clips_without_proxy(const StepInput& in, const Destination* d,
                                           const std::vector<SourceFile>& files) {
    std::vector<MediaClip> clips = media_clips(files);
    if (clips.empty()) return clips;
    // Proxies are made from the first destination's copies and written
    // beside them, through its held folder: never where its path leads once
    // its drive left.
    if (!d || d->lost()) {
        tell_proxy_problem(in, {},
                           fmt::format("No proxies were made: the first destination {} has left",
                                       text::quoted(in.config.dest_paths.front())));
        return {};
    }
    // The proxies this job made before (a resumed job's) stay as they are.
    std::erase_if(clips, [&](const MediaClip& c) { return has_own_proxy(in, *d, source_text(*c.file)); });
    return clips;
}

}  // namespace

void run_transcoding(const StepInput& in, const std::vector<SourceFile>& files) {
    if (!in.config.generate_proxies || in.config.dest_paths.empty()) return;
    const Destination* d = primary_destination(in);
    const std::vector<MediaClip> clips = clips_without_proxy(in, d, files);
    if (clips.empty()) return;

    in.emit(Event::PhaseChanged{OffloadPhase::Transcoding,
                                fmt::format("Generating proxies for {} video files...", clips.size()), std::nullopt});

    const std::set<std::string, std::less<>> described = described_sources(in);
    const fs::path& primary = in.config.dest_paths.front();
    const fs::path proxies = primary / "Proxies";
    const std::uint64_t n = clips.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        // A drive that left ends the proxies; the run tells it.
        if (in.cancel.is_cancelled() || d->lost()) return;
        const MediaClip& clip = clips[i];
        const SourceFile& file = *clip.file;
        const std::string source = source_text(file);
        // A sequence ffmpeg cannot read is told once, not frame by frame.
        if (auto problem = sequence_proxy_problem(clip, described.contains(source))) {
            tell_proxy_problem(in, clip.name, std::move(*problem));
            continue;
        }
        in.emit(Event::ProxyTranscodeStarted{clip.name, i, n});

        // The copy on the first destination is the proxy's input: the file
        // its task names (a kept-both copy carries its own name).
        fs::path input = source_paths::dest_file(primary, file.rel_path);
        std::optional<std::string> timecode;
        std::optional<fs::path> earlier;
        if (auto task = in.tasks.task_below(source, primary); task && *task) input = fs::path((*task)->dest_path);
        if (auto tc = in.tasks.source_timecode(source); tc && *tc && !(*tc)->empty()) timecode = std::move(**tc);
        // This clip's own proxy from an earlier run may be made anew;
        // nothing else in the destination is ever written over.
        if (auto made = in.tasks.source_proxy(source); made && *made) earlier = fs::path(**made);
        // A clip whose start timecode could never be read gets its proxy
        // without the burn-in, and says so; a clip read without one has none.
        const bool timecode_unknown = in.config.proxy_config.burn_timecode && !timecode && !described.contains(source);

        // The clip's own folder below "Proxies", so clips of one name in two
        // folders keep their own proxies.
        fs::path folder = proxies;
        const fs::path below = fs::path(file.path).lexically_relative(in.config.source_path).parent_path();
        if (!below.empty() && *below.begin() != "..") folder /= below;

        auto proxy = make_clip_proxy(in, *d, clip, input, folder, timecode, earlier);
        // A proxy read from or written to a drive that left by its end is
        // no proxy of this job: nothing of it is recorded.
        if (in.cancel.is_cancelled() || d->lost()) return;
        if (!proxy) {
            KLOG_ERROR(kLogTarget, "Proxy generation failed for {}: {}", text::quoted(clip.name),
                       proxy.error().top_message());
            in.notes.warn({WarningKind::ProxyMissing, clip.name,
                           Error(fmt::format("Proxy failed for {}: {}", clip.name, proxy.error().top_message()))});
            continue;
        }
        for (std::string& w : proxy->warnings) in.notes.warn({WarningKind::MediaNote, clip.name, Error(std::move(w))});
        if (timecode_unknown)
            in.notes.warn(
                {WarningKind::MediaNote, clip.name,
                 Error(fmt::format("Proxy of {} made without burned-in timecode: the clip's metadata could not be read",
                                   clip.name))});

        in.emit(Event::ProxyTranscodeCompleted{clip.name, record_proxy(in, clip, source, proxy->path), i, n});
    }
}

Result<std::vector<SourceFile>> finished_job_files(const StepInput& in) {
    // Each source file once, where its first finished task stands, with the
    // smallest size its tasks recorded; read a page of rows at a time.
    std::vector<job_store::FinishedSource> finished;
    std::unordered_map<std::string, std::size_t> at;
    KTRY(in.tasks.for_each_finished([&](job_store::FinishedTask&& task) -> Status {
        const auto [it, first] = at.try_emplace(task.source_path, finished.size());
        if (first) finished.push_back({std::move(task.source_path), task.file_size});
        else finished[it->second].file_size = std::min(finished[it->second].file_size, task.file_size);
        return ok();
    }));
    std::vector<SourceFile> files;
    files.reserve(finished.size());
    for (const job_store::FinishedSource& source : finished) {
        SourceFile f;
        f.path = fs::path(source.source_path);
        f.rel_path = source_paths::relative_path(in.config.source_path, f.path);
        f.size = static_cast<std::uint64_t>(std::max<std::int64_t>(source.file_size, 0));
        files.push_back(std::move(f));
    }
    return files;
}

}  // namespace korvel::workflow
