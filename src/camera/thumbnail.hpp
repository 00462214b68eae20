// Thumbnails: one small JPEG still per clip, made once by ffmpeg and kept in
// the thumbnails folder of the application data directory.
//
// The still's name is "thumb_{hash}.jpg", the hash being SipHash-1-3 (key of
// sixteen zero bytes) over the clip's cache key followed by one 0xFF byte, in
// lowercase hex without leading zeros. The cache key is the clip's path plus
// its size and modification time, so the same path on another card (every
// card has its C0001.MP4) never reuses this card's picture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "camera/tools.hpp"

namespace korvel::camera::thumbnail {

// The longest one ffmpeg run for a still may take.
inline constexpr std::chrono::seconds kThumbnailTimeout{120};

// SipHash-1-3 of `message` with a key of sixteen zero bytes.
std::uint64_t siphash13(std::string_view message);

// "thumb_{:x}.jpg" of siphash13(key + "\xFF"); "abc" gives
// "thumb_ef09e0f4895a251d.jpg".
std::string thumbnail_file_name(std::string_view cache_key);

// The clip's path bytes, then its size and modification time (seconds and
// nanoseconds, of the file held when one is); none when the clip cannot be
// read.
std::optional<std::string> thumbnail_cache_key(const ToolInput& clip);

// The still of one clip: reused when one with the clip's name already lies
// in the folder, otherwise made by ffmpeg one second in (from the first frame
// when that gives nothing), 480 pixels wide, JPEG quality 4, under a
// temporary name moved into place only when it holds a picture. Answers its
// full path as text, or none (ffmpeg not found, the clip unreadable, no
// picture, or `cancel` set). A held clip is read through its descriptor.
std::optional<std::string> extract_thumbnail(const ToolInput& clip, const std::filesystem::path& folder,
                                             const std::atomic<bool>* cancel = nullptr);

}  // namespace korvel::camera::thumbnail
