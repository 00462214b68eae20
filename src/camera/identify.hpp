// Camera identification: which camera wrote a card, its reel name and its
// clips, from the folder structure and file names alone (no file is opened,
// no tool is run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::camera {

struct CameraInfo {
    std::string brand = "Unknown";  // ARRI, RED, Sony, Canon, Blackmagic, Generic or Unknown
    std::string model;              // no rule fills it
    std::string reel_name;          // the source folder's last component
    std::string first_clip;         // first media file name in byte order
    std::string last_clip;          // last media file name in byte order
    std::uint32_t clip_count = 0;   // media files found by the walk

    bool operator==(const CameraInfo&) const = default;
};

// Describes the card at `root`. Never fails: what cannot be listed adds
// nothing.
CameraInfo identify_camera(const std::filesystem::path& root);

// The clip rule of a file name: a camera media extension (ari r3d mov mp4
// mxf crm mts avi dpx exr braw crmz m2ts, any case) on a name that is not
// hidden (does not begin with ".").
bool is_clip_name(std::string_view name);

// Appends the names of the files below `root` that pass is_clip_name, down
// to three folders below it, links followed and each folder listed once;
// entries the ignore patterns match and folders whose name begins with "."
// are left out.
void collect_media_files(const std::filesystem::path& root, std::span<const std::string_view> ignore_patterns,
                         std::vector<std::string>& names);

// root/name is a folder (links followed).
bool has_subfolder(const std::filesystem::path& root, std::string_view name);
// root/parts... is a folder (links followed).
bool has_nested_path(const std::filesystem::path& root, std::initializer_list<std::string_view> parts);
// The folder itself (not below) holds a regular file, not ignored, with one
// of the extensions (compared lower-cased; leading dots dropped).
bool has_file_extension_in(const std::filesystem::path& folder, std::initializer_list<std::string_view> extensions);
// Lower-cased extension -> number of names with it.
std::map<std::string, std::size_t> count_extensions(const std::vector<std::string>& files);
// Sony's clip names: C0001.MXF, or a name longer than 8 bytes whose second
// to fourth bytes are digits (A001C002_220101AB.MXF).
bool is_sony_clip_name(std::string_view name);

}  // namespace korvel::camera
