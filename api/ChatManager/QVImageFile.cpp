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

bool fits(long long width, long long height) {
    return width >= 1 && height >= 1 && width <= kImageMaxSide && height <= kImageMaxSide &&
           width * height <= kSendImageMaxDecodePixels;
}

std::shared_ptr<QVImage> loadPng(FILE* file) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, file)) return nullptr;
    if (!fits(image.width, image.height)) {
        png_image_free(&image);
        return nullptr;
    }
    image.format = PNG_FORMAT_RGBA;
    auto result = std::make_shared<QVImage>();
    result->width = static_cast<int>(image.width);
    result->height = static_cast<int>(image.height);
    result->rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, result->rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return nullptr;
    }
    return result;
}

struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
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
    decoder.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&decoder);
    result->width = static_cast<int>(decoder.output_width);
    result->height = static_cast<int>(decoder.output_height);
    result->rgba.resize(static_cast<size_t>(result->width) * static_cast<size_t>(result->height) * 4);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = result->rgba.data() + static_cast<size_t>(decoder.output_scanline) * result->width * 4;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return result;
}

}  // namespace

std::shared_ptr<QVImage> loadImageFile(const std::string& path) {
    if (path.empty()) return nullptr;
    File file(std::fopen(path.c_str(), "rbe"));
    if (!file) return nullptr;
    unsigned char head[8] = {};
    const size_t read = std::fread(head, 1, sizeof head, file.get());
    std::rewind(file.get());
    if (read == 8 && png_sig_cmp(head, 0, 8) == 0) return loadPng(file.get());
    if (read >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return loadJpeg(file.get());
    return nullptr;
}

}  // namespace qvsdk
