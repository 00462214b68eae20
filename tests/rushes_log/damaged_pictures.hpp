// Damaged thumbnails for the exports' picture cells: PNG and JPEG files cut
// short, signatures followed by junk, corrupt picture data, each made from
// the good fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvel::test {

struct DamagedPicture {
    std::string name;
    std::string bytes;
};

inline std::vector<DamagedPicture> damaged_pictures(const std::filesystem::path& fixtures) {
    const std::string png = read_file(fixtures / "thumb_rgb.png");
    const std::string jpeg = read_file(fixtures / "thumb.jpg");
    std::string png_bad_data = png;
    for (std::size_t i = png.size() / 3; i < png.size() / 3 + 64 && i < png.size(); ++i)
        png_bad_data[i] = static_cast<char>(png_bad_data[i] ^ 0x5a);
    std::string jpeg_bad_data = jpeg;
    for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 64 && i < jpeg.size(); ++i)
        jpeg_bad_data[i] = static_cast<char>(0x00);
    return {
        {"png_cut_short.png", png.substr(0, png.size() / 2)},
        {"png_header_only.png", png.substr(0, 33)},
        {"png_signature_then_junk.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'j')},
        {"png_corrupt_data.png", png_bad_data},
        {"jpeg_cut_short.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"jpeg_marker_then_junk.jpg", std::string("\xFF\xD8\xFF", 3) + std::string(200, 'j')},
        {"jpeg_corrupt_data.jpg", jpeg_bad_data},
    };
}

}  // namespace korvel::test
