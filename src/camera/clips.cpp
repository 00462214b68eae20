/*
 * Sorts a list of path texts into clips by their names alone. group_clips cuts each path into
 * folder and file name, has frame_name split the name into prefix, number and extension, and
 * gathers the frames that agree in all but the number. A second pass over the same paths then
 * builds the clips in input order. The split names are views into the caller's path strings, which
 * must stay alive and unchanged during the grouping; the finished clips own their text.
 */
#include "camera/clips.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include <fmt/format.h>

namespace korvel::camera::clips {

namespace {

// Longer frame numbers would not fit 64 bits.
constexpr std::size_t kMaxDigits = 18;

// Changes ASCII letters alone, whatever the locale; bytes of a multi-byte UTF-8 character pass
// through untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, at most kMaxDigits of them, as frame_name delivers; nothing is checked
// here. "0000123" gives 123, so the padding can be learned only from the text.
std::uint64_t number_value(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

// A single "%" would begin a number field in the pattern, so "50%_" has to become "50%%_".
std::string doubled_percent(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Cuts at the last dot: "a.b.mov" gives "a.b". A name whose only dot comes first is kept whole, so
// the stem does not end up empty.
std::string stem_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// One frame found in the paths: its index there, its split name (views into the path text) and its
// number as a value for comparing.
struct Frame {
    std::size_t index;
    FrameName parts;
    std::uint64_t value;
};

// The image-sequence pattern that reads every frame in one run, if any.
void set_pattern(Clip& clip, const std::vector<Frame>& frames) {
    std::vector<std::uint64_t> values;
    for (const Frame& f : frames) values.push_back(f.value);
    std::sort(values.begin(), values.end());
    // Sorted values must rise by exactly one: 7, 8, 9 passes, while 7, 8, 10 returns with pattern
    // unset and start_number still 0.
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] != values[i - 1] + 1) return;  // a gap, or one number twice
    const std::size_t width = frames.front().parts.number.size();
    const bool one_width =
        std::all_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.parts.number.size() == width; });
    const bool unpadded = std::all_of(frames.begin(), frames.end(), [](const Frame& f) {
        return f.parts.number.size() == 1 || f.parts.number.front() != '0';
    });
    // Frames 0998 to 1001 share width 4 and give "%04d"; 9 and 10 differ in width but have no
    // leading zeros and give "%d"; 09 and 100 fit neither form, so no pattern is set.
    std::string number;
    if (one_width && width > 1) number = fmt::format("%0{}d", width);
    else if (one_width || unpadded) number = "%d";
    else return;
    const FrameName& p = frames.front().parts;
    clip.pattern = doubled_percent(p.prefix) + number + "." + doubled_percent(p.extension);
    clip.start_number = values.front();
}

std::string stem_of_frame(const FrameName& p) {
    std::string_view stem = p.prefix;
    // "A002C000." becomes "A002C000". A prefix of separators only, or an empty one, leaves
    // nothing, so the number is added: "_0001.dpx" gives "_0001".
    while (!stem.empty() && (stem.back() == '.' || stem.back() == '_' || stem.back() == '-' || stem.back() == ' '))
        stem.remove_suffix(1);
    return stem.empty() ? fmt::format("{}{}", p.prefix, p.number) : std::string(stem);
}

Clip sequence_clip(const std::vector<Frame>& frames) {
    Clip clip;
    clip.sequence = true;
    for (const Frame& f : frames) clip.members.push_back(f.index);
    const auto by_value = [](const Frame& a, const Frame& b) { return a.value < b.value; };
    // The range in the name goes by value, since path order may differ: as text "10" sorts before
    // "9".
    const Frame& first = *std::min_element(frames.begin(), frames.end(), by_value);
    const Frame& last = *std::max_element(frames.begin(), frames.end(), by_value);
    const FrameName& p = first.parts;
    clip.name = fmt::format("{}[{}-{}].{}", p.prefix, p.number, last.parts.number, p.extension);
    clip.stem = stem_of_frame(p);
    set_pattern(clip, frames);
    return clip;
}

}  // namespace

bool is_sequence_extension(std::string_view extension) {
    static constexpr std::array<std::string_view, 18> kExtensions = {"ari", "dpx", "exr",  "dng", "jpg",  "jpeg",
                                                                     "png", "tif", "tiff", "arw", "cr2",  "cr3",
                                                                     "nef", "orf", "rw2",  "raf", "heic", "heif"};
    const std::string e = lower(extension);
    return std::find(kExtensions.begin(), kExtensions.end(), e) != kExtensions.end();
}

std::optional<FrameName> frame_name(std::string_view file_name) {
    if (file_name.empty() || file_name.front() == '.') return std::nullopt;
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view extension = file_name.substr(dot + 1);
    if (!is_sequence_extension(extension)) return std::nullopt;
    const std::string_view stem = file_name.substr(0, dot);
    std::size_t start = stem.size();
    while (start > 0 && is_digit(stem[start - 1])) --start;
    const std::size_t digits = stem.size() - start;
    // A digit run that is too long disqualifies the whole name; it is not shortened, so such a
    // file becomes a clip of its own.
    if (digits == 0 || digits > kMaxDigits) return std::nullopt;
    return FrameName{stem.substr(0, start), stem.substr(start), extension};
}

std::optional<std::string> sequence_stem(std::string_view file_name) {
    const auto parts = frame_name(file_name);
    if (!parts) return std::nullopt;
    return stem_of_frame(*parts);
}

std::vector<Clip> group_clips(std::span<const std::string> paths) {
    // (folder, prefix, extension) -> the frames named so, in path order.
    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    std::map<Key, std::vector<Frame>> sequences;
    std::vector<std::optional<Key>> key_of(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view path = paths[i];
        if (auto parts = frame_name(file_name_of(path))) {
            // The extension is compared as written, so "a1.DPX" and "a2.dpx" fall under different
            // keys.
            Key key{folder_of(path), parts->prefix, parts->extension};
            sequences[key].push_back({i, *parts, number_value(parts->number)});
            key_of[i] = key;
        }
    }
    std::vector<Clip> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (key_of[i]) {
            const std::vector<Frame>& frames = sequences.at(*key_of[i]);
            if (frames.size() >= 2) {
                // Indices were added in rising order, so the front frame is the sequence's first
                // path. The clip is built there and the later frames are skipped: a1.dpx, b.mov,
                // a2.dpx gives the sequence {0, 2}, then b.mov. A lone frame falls through and
                // becomes a single file.
                if (frames.front().index == i) out.push_back(sequence_clip(frames));
                continue;
            }
        }
        Clip clip;
        clip.members = {i};
        const std::string_view name = file_name_of(paths[i]);
        clip.name = std::string(name);
        clip.stem = stem_of(name);
        out.push_back(std::move(clip));
    }
    return out;
}

}  // namespace korvel::camera::clips
