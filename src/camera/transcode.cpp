#include "camera/transcode.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "camera/metadata.hpp"
#include "camera/tools.hpp"
#include "util/log.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

namespace korvel::camera::transcode {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "korvel::camera";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string escape_with(std::string_view text, std::string_view specials) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (specials.find(c) != std::string_view::npos || is_space(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// "30000/1001" or "25" as a rational; none when it does not read or is not positive.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_rate(std::string_view rate) {
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        if (s.empty() || s.size() > 9) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    const std::size_t slash = rate.find('/');
    const auto num = number(rate.substr(0, slash));
    const auto den = slash == std::string_view::npos ? std::optional<std::uint64_t>(1) : number(rate.substr(slash + 1));
    if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
    return std::pair{*num, *den};
}

bool drawtext_available(const fs::path& ffmpeg, const std::atomic<bool>* cancel) {
    auto run = run_tool({ffmpeg.native(), "-hide_banner", "-filters"}, std::chrono::seconds(30), cancel);
    if (!run || !run->success()) return false;
    std::string_view out = run->stdout_bytes;
    while (!out.empty()) {
        const std::size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
        while (!line.empty()) {
            while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
            std::size_t end = 0;
            while (end < line.size() && !is_space(line[end])) ++end;
            if (line.substr(0, end) == "drawtext") return true;
            line.remove_prefix(end);
        }
    }
    return false;
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

std::string trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return text::lossy_utf8(s);
}

// Whether anything (a dangling link too) has the name of `file` in its
// folder, asked through the folder it is reached by; a name that cannot be
// asked (its drive gone) counts as taken.
bool name_taken(const copy_engine::DestFile& file) {
    if (!file.root || (file.check && !file.check())) return true;
    return file.root->stat(file.rel, true).has_value();
}

// `wanted`, or "{stem}_{n}{ext}" beside it for the first n from 1 whose name
// and temporary name are both free in `folder`; none after many taken names.
template <class ReplaceOk>
std::optional<fs::path> free_proxy_path(const ProxyFolder& folder, const fs::path& wanted,
                                        const ReplaceOk& replace_ok) {
    const auto usable = [&](const fs::path& p) {
        return (replace_ok(p) || !name_taken(folder.file(p))) &&
               !name_taken(folder.file(fs::path(p.native() + ".tmp")));
    };
    if (usable(wanted)) return wanted;
    const std::string stem = wanted.stem().native(), ext = wanted.extension().native();
    for (unsigned n = 1; n <= 999; ++n) {
        fs::path candidate = wanted.parent_path() / fmt::format("{}_{}{}", stem, n, ext);
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t even_width(std::uint32_t width) {
    if (width == 0) return 0;
    return std::max<std::uint32_t>(2, width & ~std::uint32_t{1});
}

std::string_view extension(ProxyFormat format) { return format == ProxyFormat::H264 ? "mp4" : "mov"; }
std::string_view muxer(ProxyFormat format) { return format == ProxyFormat::H264 ? "mp4" : "mov"; }

std::optional<std::string> proxy_file_name(const fs::path& source, ProxyFormat format) {
    const fs::path name = source.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return fmt::format("{}_proxy.{}", name.stem().native(), extension(format));
}

std::string escape_filter_value(std::string_view text) { return escape_with(escape_with(text, "\\':"), "\\'[],;"); }

std::optional<Timecode> parse_timecode(std::string_view text) {
    // hh:mm:ss then one separator then ff; hours of one or two digits.
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        if (at + n > text.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return v;
    };
    const std::size_t h = text.find(':');
    if (h == std::string_view::npos || h == 0 || h > 2 || text.size() != h + 9) return std::nullopt;
    const auto hours = digits(0, h), minutes = digits(h + 1, 2), seconds = digits(h + 4, 2), frames = digits(h + 7, 2);
    const char sep = text[h + 6];
    if (!hours || !minutes || !seconds || !frames || text[h + 3] != ':') return std::nullopt;
    if (sep != ':' && sep != ';' && sep != '.' && sep != ',') return std::nullopt;
    if (*minutes > 59 || *seconds > 59) return std::nullopt;
    return Timecode{*hours, *minutes, *seconds, *frames, sep != ':'};
}

std::optional<std::string> timecode_problem(std::string_view timecode, std::string_view rate) {
    const auto tc = parse_timecode(timecode);
    if (!tc) return fmt::format("timecode {} is not hh:mm:ss:ff", text::quoted(timecode));
    const auto r = read_rate(rate);
    if (!r) return fmt::format("frame rate {} does not read", text::quoted(rate));
    const double fps = static_cast<double>(r->first) / static_cast<double>(r->second);
    const auto whole = static_cast<unsigned>(fps + 0.5);
    if (whole == 0 || whole > 1000) return fmt::format("frame rate {} cannot count a timecode", text::quoted(rate));
    if (tc->frames >= whole)
        return fmt::format("timecode {} has more frames than {} per second", text::quoted(timecode), whole);
    if (tc->drop_frame && whole % 30 != 0)
        return fmt::format("drop-frame timecode {} needs a rate of 29.97 or 59.94, not {}", text::quoted(timecode),
                           text::quoted(rate));
    return std::nullopt;
}

std::string burn_in_filter(std::string_view scale_filter, const fs::path& font_file, std::string_view clip_name,
                           std::string_view timecode, std::string_view rate) {
    // The name and the timecode are one line: the name, two blanks, then the
    // counter that drawtext appends to the text. expansion=none: a "%" in a
    // clip name is just a character.
    return fmt::format(
        "{},drawtext=fontfile={}:expansion=none:text={}:timecode={}:rate={}:x=(w-tw)/2:y=h-th-h/54:"
        "fontcolor=white:fontsize=h/22:box=1:boxborderw=4:boxcolor=black@0.5",
        scale_filter, escape_filter_value(font_file.native()), escape_filter_value(std::string(clip_name) + "  "),
        escape_filter_value(timecode), escape_filter_value(rate));
}

std::optional<fs::path> find_burn_in_font() {
    static const char* const kFonts[] = {
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    };
    std::error_code ec;
    for (const char* f : kFonts)
        if (fs::is_regular_file(f, ec)) return fs::path(f);
    if (auto run =
            subprocess::run_process({"fc-match", "-f", "%{file}", "sans"}, {.timeout = std::chrono::seconds(10)});
        run && run->success() && !run->stdout_bytes.empty() && fs::is_regular_file(run->stdout_bytes, ec))
        return fs::path(run->stdout_bytes);
    return std::nullopt;
}

std::vector<std::string> encoder_arguments(const ProxyConfig& config) {
    if (config.format == ProxyFormat::H264)
        return {"-c:v", "libx264",  "-preset", "fast", "-crf", std::to_string(config.crf), "-c:a", "aac", "-b:a",
                "128k", "-pix_fmt", "yuv420p", "-f",   "mp4"};
    return {"-c:v", "prores_ks", "-profile:v", "0", "-c:a", "pcm_s16le", "-f", "mov"};
}

namespace {

// What a proxy is made from.
struct ProxyInput {
    fs::path shown;                   // named in messages
    std::optional<std::string> name;  // the proxy's file name; none: the source has no file name
    ToolInput input;                  // the file (or the frames' folder) ffmpeg reads
    std::string below;                // the frames' pattern below that folder; empty: the file itself
    std::vector<std::string> before;  // ffmpeg's input options, before "-i"
    std::string clip_name;            // the name burned in
    std::optional<std::string> rate;  // the timecode's rate; none: the clip's own, probed
};

// Where a proxy wanted at `wanted` is written. It goes beside the copies of
// a destination: a name that is taken (a copied file, or what another
// clip's proxy left) is never written over; the first free
// "{stem}_proxy_{n}" is used instead, and this clip's own earlier proxy
// beside the wanted name is made anew where it is. None when no name is
// free.
std::optional<fs::path> proxy_target(const ProxyFolder& folder, const fs::path& wanted,
                                     const ProxyPlacement& placement) {
    if (!placement.keep_existing) return wanted;
    const auto replace_ok = [&](const fs::path& p) { return placement.earlier && p == *placement.earlier; };
    if (placement.earlier && placement.earlier->parent_path() == wanted.parent_path() &&
        placement.earlier->extension() == wanted.extension() &&
        placement.earlier->stem().native().starts_with(wanted.stem().native()) &&
        !name_taken(folder.file(fs::path(placement.earlier->native() + ".tmp"))))
        return *placement.earlier;
    return free_proxy_path(folder, wanted, replace_ok);
}

std::string no_burn_in_warning(const fs::path& source, std::string_view why) {
    return fmt::format("Proxy of {} made without burned-in timecode: {}", text::quoted(source), why);
}

// The burn-in filter of a proxy, when the clip name and timecode can be
// drawn; otherwise none, and `warn` is told why.
template <class Warn>
std::optional<std::string> burn_in_for(const fs::path& ffmpeg, const ProxyInput& in, const std::string& scale,
                                       const std::string& timecode, const std::atomic<bool>* cancel, const Warn& warn) {
    const fs::path& source = in.shown;
    auto without_burn_in = [&](std::string_view why) { warn(no_burn_in_warning(source, why)); };
    if (!drawtext_available(ffmpeg, cancel)) {
        warn(fmt::format("FFmpeg drawtext filter unavailable; generating proxy without burned-in timecode for {}",
                         text::quoted(source)));
    } else if (const auto font = find_burn_in_font(); !font) {
        without_burn_in("no font file found");
    } else if (const auto rate = in.rate ? in.rate : metadata::probe_video_rate(in.input, cancel); !rate) {
        without_burn_in("the clip's frame rate cannot be read");
    } else if (const auto problem = timecode_problem(timecode, *rate)) {
        without_burn_in(*problem);
    } else {
        return burn_in_filter(scale, *font, in.clip_name, timecode, *rate);
    }
    return std::nullopt;
}

// The folder the proxy `name` goes into, made (through the folder it is
// reached by) when missing; fails with the drive's own text once it left.
Status make_proxy_folder(const ProxyFolder& output, const std::string& name) {
    const copy_engine::DestFile file = output.file(output.path / name);
    if (file.check) KTRY(file.check());
    if (!file.root)
        return fail(ErrorKind::NotFound, "Cannot create {}: no folder to make it in", text::quoted(output.path));
    auto made = file.root->open_folder(files::split_last(file.rel).first, true);
    if (!made) {
        const int err = made.error().system_errno();
        return fail(made.error().kind(), "Cannot create {}: {}", text::quoted(output.path),
                    err != 0 ? std::string(std::strerror(err)) : made.error().top_message());
    }
    return ok();
}

// Where the proxy named `name` is written (see proxy_target); `warn` is told
// when that is not the name wanted.
template <class Warn>
Result<fs::path> place_proxy(const ProxyFolder& output, const std::string& name, const fs::path& source,
                             const ProxyPlacement& placement, const Warn& warn) {
    const fs::path wanted = output.path / name;
    const std::optional<fs::path> target = proxy_target(output, wanted, placement);
    if (!target)
        return fail(ErrorKind::Refused, "No free name for the proxy {} in {}", text::quoted(name),
                    text::quoted(output.path));
    if (*target != wanted && !(placement.earlier && *target == *placement.earlier))
        warn(fmt::format("{} already exists; the proxy of {} is written as {}", text::quoted(wanted),
                         text::quoted(source), text::quoted(target->filename())));
    return *target;
}

// The ffmpeg command line that writes the proxy through `filter` into the
// open file `into`; the files it names are handed through `files`.
std::vector<std::string> transcode_arguments(const fs::path& ffmpeg, const ProxyInput& in, const std::string& filter,
                                             const ProxyConfig& config, ToolFiles& files, int into) {
    std::vector<std::string> argv{ffmpeg.native(), "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), in.before.begin(), in.before.end());
    argv.emplace_back("-i");
    argv.push_back(files.argument(in.input, in.below));
    for (const char* a : {"-map", "0:v:0", "-map", "0:a?", "-dn", "-sn", "-vf"}) argv.emplace_back(a);
    argv.push_back(filter);
    for (std::string& a : encoder_arguments(config)) argv.push_back(std::move(a));
    argv.push_back(files.descriptor(into));
    return argv;
}

// Why a run failed: what it wrote to stderr, or how it ended.
std::string failure_text(const subprocess::Output& run) {
    std::string why = trimmed(run.stderr_bytes);
    if (why.empty()) why = describe_exit(run);
    return why;
}

// Makes the finished proxy durable as its drive needs and moves it onto its
// name (over a file there only when its writer may replace one).
Status commit_proxy(copy_engine::AtomicWriter writer, const fs::path& source, const fs::path& target) {
    Status placed = std::move(writer).finalize();
    if (!placed && placed.error().system_errno() == EEXIST)
        return fail(ErrorKind::Refused, "The proxy of {} was not written: {} was taken meanwhile", text::quoted(source),
                    text::quoted(target));
    return placed;
}

Result<ProxyOutcome> make_proxy(const ProxyInput& in, const ProxyFolder& output, const ProxyConfig& config,
                                const std::optional<std::string>& timecode, const std::atomic<bool>* cancel,
                                const ProxyPlacement& placement) {
    const fs::path& source = in.shown;
    const auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) return fail(ErrorKind::NotFound, "FFmpeg not found");
    if (!in.name) return fail(ErrorKind::Refused, "Invalid filename");
    KTRY(make_proxy_folder(output, *in.name));

    ProxyOutcome outcome;
    auto warn = [&](std::string w) {
        KLOG_WARN(kLogTarget, "{}", w);
        outcome.warnings.push_back(std::move(w));
    };
    outcome.path = KTRY(place_proxy(output, *in.name, source, placement, warn));
    // Even sides: H.264 and ProRes in 4:2:x cannot encode an odd one.
    const std::string scale = fmt::format("scale={}:-2", even_width(config.width));
    const std::optional<std::string> burn_in =
        timecode && config.burn_timecode ? burn_in_for(*ffmpeg, in, scale, *timecode, cancel, warn) : std::nullopt;

    // ffmpeg writes the temporary file through its descriptor; only a
    // finished run is moved onto the proxy's name, and a writer that is not
    // removes it.
    copy_engine::DestFile dest = output.file(outcome.path);
    dest.replace = !placement.keep_existing || (placement.earlier && outcome.path == *placement.earlier);
    copy_engine::AtomicWriter writer = KTRY(copy_engine::AtomicWriter::create(std::move(dest)));
    auto transcode = [&](const std::string& filter) -> Result<subprocess::Output> {
        ToolFiles files;
        const std::vector<std::string> argv = transcode_arguments(*ffmpeg, in, filter, config, files, writer.fd());
        auto run = KTRY(run_tool(argv, std::nullopt, cancel, &files));
        if (cancelled(cancel)) return fail(ErrorKind::Cancelled, "Proxy of {} cancelled by user", text::quoted(source));
        return run;
    };

    subprocess::Output run = KTRY(transcode(burn_in ? *burn_in : scale));
    if (!run.success() && burn_in) {
        // The picture could not carry the text: the proxy itself still counts.
        const std::string why = trimmed(run.stderr_bytes);
        run = KTRY(transcode(scale));
        if (run.success()) warn(no_burn_in_warning(source, why.empty() ? describe_exit(run) : why));
    }
    if (!run.success()) return fail("FFmpeg transcode failed for {}: {}", text::quoted(source), failure_text(run));
    KTRY(commit_proxy(std::move(writer), source, outcome.path));
    return outcome;
}

}  // namespace

ProxyFolder ProxyFolder::at(fs::path folder) {
    ProxyFolder out;
    out.path = std::move(folder);
    out.file = [](const fs::path& file) {
        auto reached = copy_engine::DestFile::at(file);
        if (reached) return std::move(*reached);
        copy_engine::DestFile none;
        none.path = file;
        none.check = [why = std::move(reached).error()]() -> Status { return fail(why); };
        return none;
    };
    return out;
}

Result<ProxyOutcome> generate_proxy(const ToolInput& source, const ProxyFolder& output, const ProxyConfig& config,
                                    const std::optional<std::string>& timecode, const std::atomic<bool>* cancel,
                                    const ProxyPlacement& placement) {
    ProxyInput in{source.path, proxy_file_name(source.path, config.format), source, {}, {}, source.path.stem().native(),
                  std::nullopt};
    return make_proxy(in, output, config, timecode, cancel, placement);
}

Result<ProxyOutcome> generate_proxy(const ToolInput& source, const fs::path& output_folder, const ProxyConfig& config,
                                    const std::optional<std::string>& timecode, const std::atomic<bool>* cancel,
                                    const ProxyPlacement& placement) {
    return generate_proxy(source, ProxyFolder::at(output_folder), config, timecode, cancel, placement);
}

Result<ProxyOutcome> generate_sequence_proxy(const FrameSequence& frames, const ProxyFolder& output,
                                             const ProxyConfig& config, const std::optional<std::string>& timecode,
                                             const std::atomic<bool>* cancel, const ProxyPlacement& placement) {
    std::optional<std::string> name;
    if (!frames.stem.empty()) name = fmt::format("{}_proxy.{}", frames.stem, extension(config.format));
    const std::string rate = std::to_string(kSequenceFrameRate);
    ProxyInput in{frames.folder.path / frames.pattern,
                  std::move(name),
                  frames.folder,
                  frames.pattern,
                  {"-f", "image2", "-framerate", rate, "-start_number", std::to_string(frames.start_number)},
                  frames.stem,
                  rate};
    return make_proxy(in, output, config, timecode, cancel, placement);
}

Result<ProxyOutcome> generate_sequence_proxy(const FrameSequence& frames, const fs::path& output_folder,
                                             const ProxyConfig& config, const std::optional<std::string>& timecode,
                                             const std::atomic<bool>* cancel, const ProxyPlacement& placement) {
    return generate_sequence_proxy(frames, ProxyFolder::at(output_folder), config, timecode, cancel, placement);
}

}  // namespace korvel::camera::transcode
