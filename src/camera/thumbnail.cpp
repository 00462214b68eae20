/*
 * Gives a clip its still, running ffmpeg only when the folder lacks one. Path, size and
 * modification time form a key, the key's hash forms the file name, and a non-empty file of that
 * name ends the work before ffmpeg is run. Otherwise ffmpeg writes a temporary file, in up to two
 * attempts, which is then renamed into place. Nothing is held in memory between calls.
 */
#include "camera/thumbnail.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "camera/tools.hpp"
#include "util/text.hpp"

namespace korvel::camera::thumbnail {

namespace fs = std::filesystem;

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// A regular file with at least one byte.
bool holds_data(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// p[7] goes in first and is shifted up most, so the result is the same on hosts of either byte
// order: bytes 01 02 and six zeros give 0x0201.
std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// The names of stills on disk come from this value: a changed constant or rotation would leave
// those already made unfound.
std::uint64_t siphash13(std::string_view message) {
    // Key k0 = k1 = 0.
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t len = message.size();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const std::uint64_t m = load_le64(bytes + i);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The closing word holds the 0 to 7 bytes left over and, in its top byte, the length modulo
    // 256: 19 bytes leave three in bits 0 to 23 and put 0x13 in bits 56 to 63.
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
    for (std::size_t j = 0; i + j < len; ++j) last |= static_cast<std::uint64_t>(bytes[i + j]) << (8 * j);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string thumbnail_file_name(std::string_view cache_key) {
    std::string message(cache_key);
    message.push_back('\xFF');
    return fmt::format("thumb_{:x}.jpg", siphash13(message));
}

std::optional<std::string> thumbnail_cache_key(const ToolInput& clip) {
    struct stat st {};
    if (clip.held ? ::fstat(clip.held->get(), &st) != 0 : ::stat(clip.path.c_str(), &st) != 0) return std::nullopt;
    // Size and time are digits only and come last, so no two different
    // (path, size, time) give one key.
    return fmt::format("{}\n{}\n{}.{:09}", clip.path.native(), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
}

std::optional<std::string> extract_thumbnail(const ToolInput& clip, const fs::path& folder,
                                             const std::atomic<bool>* cancel) {
    const auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) return std::nullopt;
    const auto key = thumbnail_cache_key(clip);
    if (!key) return std::nullopt;
    const fs::path target = folder / thumbnail_file_name(*key);
    // No check for age is needed: a changed size or time gives another key.
    if (holds_data(target)) return text::path_text(target);

    std::error_code ec;
    fs::create_directories(folder, ec);

    ToolOutput output(target);
    auto attempt = [&](bool one_second_in) {
        std::vector<std::string> argv{ffmpeg->native(), "-hide_banner", "-nostdin", "-loglevel", "error"};
        if (one_second_in) argv.insert(argv.end(), {"-ss", "1.0"});
        ToolFiles files;
        argv.insert(argv.end(), {"-i", files.argument(clip), "-frames:v", "1", "-vf",
                                 "scale=480:-1:force_original_aspect_ratio=decrease", "-q:v", "4", "-update", "1", "-f",
                                 "image2", "-y", tool_file_argument(output.temp_path())});
        // What the first attempt left could otherwise pass for the second one's picture when that
        // run exits 0 without a frame.
        output.discard();
        auto run = run_tool(argv, kThumbnailTimeout, cancel, &files);
        // ffmpeg exits 0 without writing a frame when the clip is shorter
        // than the seek: only a file with a picture counts.
        return run && run->success() && output.holds_data();
    };
    // A cancelled first attempt looks like a failed one, so the flag is asked before a second run
    // starts.
    const bool made = attempt(true) || (!(cancel && cancel->load()) && attempt(false));
    if (!made || !output.commit()) return std::nullopt;
    return text::path_text(target);
}

}  // namespace korvel::camera::thumbnail
