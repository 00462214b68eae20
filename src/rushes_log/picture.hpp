// The thumbnails of the rushes-log exports, decoded in full before any
// writer sees them: a damaged PNG or JPEG (cut short, or a signature
// followed by junk) is told here as an error value, never left to a library
// that would abort the process on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::rushes_log::picture {

enum class Format { Png, Jpeg };

// The format told by the first bytes (the PNG signature, or a JPEG's
// start-of-image marker), none for anything else.
std::optional<Format> sniff(std::string_view bytes);

struct Decoded {
    Format format = Format::Png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;  // a PNG whose colour type carries an alpha channel
    std::string rgb;     // 8-bit RGB samples, row by row (width * height * 3 bytes)
};

// Decodes the whole picture. Fails (kind Damaged) for bytes that are not a
// PNG or a JPEG, for a picture whose data is cut short or corrupt, and for
// one larger than 16384 pixels on a side.
Result<Decoded> decode(std::string_view bytes);

}  // namespace korvel::rushes_log::picture
