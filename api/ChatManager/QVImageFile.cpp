/*
 * Reads PNG and JPEG files, either into RGBA pixels or only for their width and height. Both entry
 * points open the file, tell the format by its first bytes and hand the rewound stream to the
 * matching libpng or libjpeg routine. Files that cannot be opened, are of another format, break a
 * limit or fail in the library give an empty result. The file handle closes itself on every
 * return.
 */
#include "api/ChatManager/QVImageFile.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "api/ChatManager/QVChatManagerConstants.h"
#include "api/Helper/QVApiConstants.h"

namespace qvsdk {

namespace {

struct FileCloser {
    void operator()(FILE* file) const {
        if (file) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool sidesFit(long long width, long long height) {
    return width >= 1 && height >= 1 && width <= kImageMaxSide && height <= kImageMaxSide;
}

// The sides are checked first, so the product is taken only of bounded values. Decoding needs both
// limits; the size readers apply just the side limit, so a picture can report its size and still
// be refused by loadImageFile.
bool fits(long long width, long long height) {
    return sidesFit(width, height) && width * height <= kSendImageMaxDecodePixels;
}

enum class Format { Other, Png, Jpeg };

// Told apart by the first bytes; the file is read again from its start afterwards.
Format formatOf(FILE* file) {
    unsigned char head[8] = {};
    const size_t read = std::fread(head, 1, sizeof head, file);
    std::rewind(file);
    // PNG needs all eight signature bytes, JPEG just three, so a shorter file can only pass as
    // JPEG and is then left to the decoder to reject.
    if (read == 8 && png_sig_cmp(head, 0, 8) == 0) return Format::Png;
    if (read >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::Jpeg;
    return Format::Other;
}

// The size in the header (IHDR): libpng reads the chunks before the image data, no further.
std::optional<QVSize> pngSize(FILE* file) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng refuses the structure unless the version is set and the rest is zero.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) return std::nullopt;
    const long long width = image.width;
    const long long height = image.height;
    png_image_free(&image);
    if (!sidesFit(width, height)) return std::nullopt;
    return QVSize{static_cast<double>(width), static_cast<double>(height)};
}

std::shared_ptr<QVImage> loadPng(FILE* file) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) return nullptr;
    // Checked before the buffer is sized, so the header alone cannot cause a huge allocation.
    if (!fits(image.width, image.height)) {
        png_image_free(&image);
        return nullptr;
    }
    image.format = PNG_FORMAT_RGBA;
    auto result = std::make_shared<QVImage>();
    result->width = static_cast<int>(image.width);
    result->height = static_cast<int>(image.height);
    // The size follows from the format set above, at 4 bytes a pixel: 200 x 100 gives 80000 bytes.
    // The stride of 0 below means rows without padding.
    result->rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, result->rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    // No free is needed here: png_image_finish_read has already released libpng's state.
    return result;
}

struct JpegErrors {
    // Must stay the first member: jpegFail casts the library's pointer to it back to the whole
    // struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, and its default ends the process. The jump leads
// back to the setjmp of the running decode.
void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
// Drops warnings and trace messages, which do not stop a decode.
void jpegQuiet(j_common_ptr, int) {}

std::shared_ptr<QVImage> loadJpeg(FILE* file) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegFail;
    errors.base.emit_message = jpegQuiet;
    // Set before the jump point: a failure jumps back here and frees what was made.
    auto result = std::make_shared<QVImage>();
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&decoder);
        return nullptr;
    }
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    if (!fits(decoder.image_width, decoder.image_height)) {
        jpeg_destroy_decompress(&decoder);
        return nullptr;
    }
    // Has to come between jpeg_read_header, which sets a default colour space, and
    // jpeg_start_decompress, which uses it.
    decoder.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&decoder);
    result->width = static_cast<int>(decoder.output_width);
    result->height = static_cast<int>(decoder.output_height);
    result->rgba.resize(static_cast<size_t>(result->width) * static_cast<size_t>(result->height) * 4);
    while (decoder.output_scanline < decoder.output_height) {
        // Each call advances output_scanline, so the row start moves along: at width 200, row 3
        // begins at byte 2400.
        JSAMPROW row = result->rgba.data() + static_cast<size_t>(decoder.output_scanline) * result->width * 4;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return result;
}

// The size in the frame header: the markers are read up to the first scan, no pixel is decoded.
std::optional<QVSize> jpegSize(FILE* file) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegFail;
    errors.base.emit_message = jpegQuiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&decoder);
        return std::nullopt;
    }
    jpeg_create_decompress(&decoder);
    jpeg_stdio_src(&decoder, file);
    jpeg_read_header(&decoder, TRUE);
    const long long width = decoder.image_width;
    const long long height = decoder.image_height;
    jpeg_destroy_decompress(&decoder);
    if (!sidesFit(width, height)) return std::nullopt;
    return QVSize{static_cast<double>(width), static_cast<double>(height)};
}

File openPicture(const std::string& path) {
    // The "e" flag closes the descriptor on exec, so child processes do not inherit it.
    return File(path.empty() ? nullptr : std::fopen(path.c_str(), "rbe"));
}

}  // namespace

std::shared_ptr<QVImage> loadImageFile(const std::string& path) {
    File file = openPicture(path);
    if (!file) return nullptr;
    switch (formatOf(file.get())) {
        case Format::Png: return loadPng(file.get());
        case Format::Jpeg: return loadJpeg(file.get());
        case Format::Other: break;
    }
    return nullptr;
}

std::optional<QVSize> readImageFileSize(const std::string& path) {
    File file = openPicture(path);
    if (!file) return std::nullopt;
    switch (formatOf(file.get())) {
        case Format::Png: return pngSize(file.get());
        case Format::Jpeg: return jpegSize(file.get());
        case Format::Other: break;
    }
    return std::nullopt;
}

}  // namespace qvsdk
