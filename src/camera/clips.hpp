// Clips of a card: which files make one clip. A camera that records frames
// writes each frame as a file of its own (A002C000.0000123.ari, DPX, EXR,
// CinemaDNG, stills): the frames of one folder whose names differ only by
// the frame number are one clip, a sequence; every other file is a clip of
// its own, or no clip at all, as the caller's rule says.
//
// Pure functions of the names: nothing is opened or listed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::camera::clips {

// The extensions of frame files, compared lower-cased: ari dpx exr dng and
// the still images jpg jpeg png tif tiff arw cr2 cr3 nef orf rw2 raf heic
// heif.
bool is_sequence_extension(std::string_view extension);

// The parts of a frame file's name: `prefix`, then the frame number, then
// "." and the extension.
struct FrameName {
    std::string_view prefix;     // "A002C000." (may be empty)
    std::string_view number;     // "0000123": 1 to 18 digits
    std::string_view extension;  // "ari", as written
};

// The parts of `file_name` when it names a frame: a sequence extension
// after the last dot, and a stem that ends in a frame number. Hidden names
// (a leading ".") are no frames.
std::optional<FrameName> frame_name(std::string_view file_name);

// What a sequence holding the frame `file_name` names its proxy after (as
// Clip::stem), or none when the name is no frame.
std::optional<std::string> sequence_stem(std::string_view file_name);

struct Clip {
    // Indices into the paths given to group_clips, in their order: one for a
    // file of its own, every frame for a sequence.
    std::vector<std::size_t> members;
    bool sequence = false;
    // What the clip is called: the file name, or for a sequence the prefix,
    // "[first-last]" frame numbers and the extension
    // ("A002C000.[0000000-0004999].ari").
    std::string name;
    // What the clip's proxy is named after: the file's stem, or the
    // sequence's prefix without a trailing ".", "_", "-" or blank ("A002C000").
    std::string stem;
    // For a sequence whose frames ffmpeg's image-sequence input can read as
    // one run (contiguous numbers, written all of one width or all without
    // leading zeros): the file name pattern of that input ("A002C000.%07d.ari",
    // "%" in the name doubled) and the first frame number.
    std::optional<std::string> pattern;
    std::uint64_t start_number = 0;
};

// Groups path texts into clips. Two or more frames of one folder with the
// same prefix and extension are one sequence; every other path is a clip of
// its own. The clips come in the order of their first member.
std::vector<Clip> group_clips(std::span<const std::string> paths);

}  // namespace korvel::camera::clips
