#include "rushes_log/picture.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace korvel::rushes_log::picture {

namespace {

constexpr std::uint32_t kMaxSide = 16384;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

Error damaged(std::string_view why) { return Error(ErrorKind::Damaged, fmt::format("Damaged picture: {}", why)); }

Result<Decoded> decode_png(std::string_view bytes) {
    Decoded out;
    out.format = Format::Png;
    // The colour type of the header: an alpha channel, even an opaque one.
    if (bytes.size() > 25) out.alpha = (static_cast<unsigned char>(bytes[25]) & 4) != 0;
    // libpng's simplified reader keeps its own jump buffer: every error of
    // the data comes back as a failed call.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return fail(damaged(image.message));
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        png_image_free(&image);
        return fail(damaged("unusable size"));
    }
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return fail(damaged(why));
    }
    return out;
}

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to decode_jpeg_into. Nothing between the setjmp and the jump
// owns a resource a destructor would free.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    int warnings;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_exit(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

void jpeg_message(j_common_ptr info, int level) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    // A warning (data cut short, corrupt data) means the picture is damaged.
    if (level < 0 && e->warnings++ == 0) (*info->err->format_message)(info, e->message);
}

// 0 when decoded; otherwise the message is in `err`. `rgb` is allocated
// with malloc so no C++ object lives across the jump.
int decode_jpeg_into(const unsigned char* data, unsigned long size, JpegError* err, unsigned char** rgb,
                     JDIMENSION* width, JDIMENSION* height) {
    jpeg_decompress_struct info;
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_exit;
    err->mgr.emit_message = jpeg_message;
    err->warnings = 0;
    err->message[0] = '\0';
    *rgb = nullptr;
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(&info);
        std::free(*rgb);
        *rgb = nullptr;
        return 1;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, size);
    jpeg_read_header(&info, TRUE);
    if (info.image_width == 0 || info.image_height == 0 || info.image_width > kMaxSide ||
        info.image_height > kMaxSide) {
        std::snprintf(err->message, sizeof err->message, "unusable size");
        jpeg_destroy_decompress(&info);
        return 1;
    }
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
    *rgb = static_cast<unsigned char*>(std::malloc(stride * info.output_height));
    if (!*rgb) {
        std::snprintf(err->message, sizeof err->message, "out of memory");
        jpeg_destroy_decompress(&info);
        return 1;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = *rgb + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    *width = info.output_width;
    *height = info.output_height;
    jpeg_destroy_decompress(&info);
    if (err->warnings > 0) {
        std::free(*rgb);
        *rgb = nullptr;
        return 1;
    }
    return 0;
}

Result<Decoded> decode_jpeg(std::string_view bytes) {
    JpegError err;
    unsigned char* rgb = nullptr;
    JDIMENSION width = 0, height = 0;
    if (decode_jpeg_into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &err, &rgb, &width,
                         &height) != 0)
        return fail(damaged(err.message[0] ? err.message : "cannot be decoded"));
    Decoded out;
    out.format = Format::Jpeg;
    out.width = width;
    out.height = height;
    out.rgb.assign(reinterpret_cast<const char*>(rgb), static_cast<std::size_t>(width) * height * 3);
    std::free(rgb);
    return out;
}

}  // namespace

std::optional<Format> sniff(std::string_view bytes) {
    if (bytes.starts_with(kPngSignature)) return Format::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
    return std::nullopt;
}

Result<Decoded> decode(std::string_view bytes) {
    const auto format = sniff(bytes);
    if (!format) return fail(damaged("neither PNG nor JPEG"));
    return *format == Format::Png ? decode_png(bytes) : decode_jpeg(bytes);
}

}  // namespace korvel::rushes_log::picture
