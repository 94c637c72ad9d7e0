/*
 * Resizes RGBA images held in memory and writes reduced copies as JPEG files. compressImage
 * settles the ratio, gets a smaller image from resizeImage, encodes it with libjpeg into a
 * temporary buffer and hands the bytes to the atomic file writer. resizeImage works out a canvas
 * and a drawing rectangle, scales with libyuv and copies the visible part. Both check isValid
 * first, because the raw pixel access that follows relies on the buffer matching the stated size.
 */
#include "api/Helper/Util/QVImageUtil.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <libyuv/scale_argb.h>

#include "api/Helper/QVApiConstants.h"
#include "platform/fileutil.h"
#include "src/utils/qvlog.h"

namespace {

struct PixelRect {
    long x0, y0, x1, y1;  // x1, y1 exclusive
    long width() const { return x1 - x0; }
    long height() const { return y1 - y0; }
};

PixelRect roundOutward(double x, double y, double width, double height) {
    // Rounds the edges, not the size, so that partly covered pixels are included: x = -0.5 with
    // width 11 spans -1 to 11, which is 12 pixels.
    return PixelRect{static_cast<long>(std::floor(x)), static_cast<long>(std::floor(y)),
                     static_cast<long>(std::ceil(x + width)), static_cast<long>(std::ceil(y + height))};
}

bool sideFits(long side) { return side >= 1 && side <= qvsdk::kImageMaxSide; }

struct JpegErrorManager {
    // Must stay the first member: libjpeg hands back a pointer to base, and onJpegError casts it
    // to the whole struct to reach escape.
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

// The library's default error handler ends the process; jump back and fail instead.
[[noreturn]] void onJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->escape, 1);
}

// Encodes the image as JPEG into a buffer from malloc that the caller frees. Nothing between
// setjmp and a jump has a destructor.
bool encodeJpeg(const QVImage& image, int quality, unsigned char** buffer, unsigned long* size) {
    jpeg_compress_struct compressor;
    JpegErrorManager errors;
    // Zeroing lets the error branch destroy the compressor even if the jump comes before creation
    // has finished.
    std::memset(&compressor, 0, sizeof compressor);
    compressor.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    // Set before the first library call that can fail. A library error lands here a second time
    // with a value other than 0, and encoding ends with false.
    if (setjmp(errors.escape)) {
        jpeg_destroy_compress(&compressor);
        return false;
    }
    jpeg_create_compress(&compressor);
    jpeg_mem_dest(&compressor, buffer, size);
    compressor.image_width = static_cast<JDIMENSION>(image.width);
    compressor.image_height = static_cast<JDIMENSION>(image.height);
    compressor.input_components = 4;
    // Four bytes per pixel are read, but JPEG stores no transparency: the alpha byte is ignored,
    // and transparent black comes out as black.
    compressor.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&compressor);
    jpeg_set_quality(&compressor, quality, TRUE);
    jpeg_start_compress(&compressor, TRUE);
    const size_t stride = static_cast<size_t>(image.width) * 4;
    while (compressor.next_scanline < compressor.image_height) {
        // The library's row type is not const, though compression just reads the row; the cast
        // avoids a copy.
        JSAMPROW row = const_cast<JSAMPROW>(image.rgba.data() + compressor.next_scanline * stride);
        jpeg_write_scanlines(&compressor, &row, 1);
    }
    jpeg_finish_compress(&compressor);
    jpeg_destroy_compress(&compressor);
    return true;
}

}  // namespace

std::shared_ptr<QVImage> QVImage::imageWithSize(int width, int height) {
    if (!sideFits(width) || !sideFits(height)) return nullptr;
    auto image = std::make_shared<QVImage>();
    image->width = width;
    image->height = height;
    // Widened before multiplying, so the byte count is not computed in int.
    image->rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    return image;
}

bool QVImage::isValid() const {
    // The fields are public and can be set independently, so a buffer of the wrong length has to
    // be caught here before pixels are read by width and height.
    return sideFits(width) && sideFits(height) &&
           rgba.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
}

std::shared_ptr<QVImage> QVImageUtil::resizeImage(const std::shared_ptr<QVImage>& image, QVSize size,
                                                  bool preserveAspectRatio, bool trimToFit) {
    // Written as negated comparisons so that a NaN size is rejected too.
    if (!image || !image->isValid() || !(size.width >= 1) || !(size.height >= 1)) return nullptr;
    const double w = image->width, h = image->height, W = size.width, H = size.height;
    double canvasWidth = W, canvasHeight = H;
    double drawX = 0, drawY = 0, drawWidth = W, drawHeight = H;
    if (preserveAspectRatio) {
        // a is the image's aspect ratio and t the target's; t < a means that the image is
        // relatively wider than the target.
        const double a = w / h, t = W / H;
        if (trimToFit) {
            if (t < a) {
                // Filling: the heights match and the width overflows. A 200 x 100 image for a 100
                // x 100 target is drawn 200 wide at x = -50, losing 50 columns on each side.
                drawWidth = H * a;
                drawHeight = H;
                drawX = (W - H * a) / 2;
            } else {
                drawWidth = W;
                drawHeight = W / a;
                drawY = (H - W / a) / 2;
            }
        } else {
            if (t < a) {
                // Fitting: the canvas shrinks along with the drawing. The same 200 x 100 image for
                // 100 x 100 gives a canvas of 100 x 50.
                drawWidth = canvasWidth = W;
                drawHeight = canvasHeight = W / a;
            } else {
                drawWidth = canvasWidth = H * a;
                drawHeight = canvasHeight = H;
            }
        }
    }
    const PixelRect canvas = roundOutward(0, 0, canvasWidth, canvasHeight);
    const PixelRect draw = roundOutward(drawX, drawY, drawWidth, drawHeight);
    // The drawing rectangle needs its own check, since when trimming it can be far larger than the
    // canvas, and a buffer is allocated for all of it.
    if (!sideFits(canvas.width()) || !sideFits(canvas.height()) || !sideFits(draw.width()) ||
        !sideFits(draw.height())) {
        return nullptr;
    }
    auto result = QVImage::imageWithSize(static_cast<int>(canvas.width()), static_cast<int>(canvas.height()));
    // Scale the whole image to the drawing rectangle, then copy the part inside the canvas.
    std::vector<uint8_t> scaled(static_cast<size_t>(draw.width()) * static_cast<size_t>(draw.height()) * 4);
    // The filter treats the four bytes of a pixel alike, so the RGBA order passes through a
    // function named for ARGB unchanged.
    if (libyuv::ARGBScale(image->rgba.data(), image->width * 4, image->width, image->height, scaled.data(),
                          static_cast<int>(draw.width()) * 4, static_cast<int>(draw.width()),
                          static_cast<int>(draw.height()), libyuv::kFilterBox) != 0) {
        return nullptr;
    }
    const long left = std::max(draw.x0, 0L), right = std::min(draw.x1, canvas.x1);
    const long top = std::max(draw.y0, 0L), bottom = std::min(draw.y1, canvas.y1);
    for (long y = top; y < bottom; ++y) {
        // Canvas positions become positions in the scaled image by subtracting the drawing origin:
        // with draw.x0 = -50, canvas column 0 is read from column 50.
        const uint8_t* from = scaled.data() + ((y - draw.y0) * draw.width() + (left - draw.x0)) * 4;
        uint8_t* to = result->rgba.data() + (y * canvas.width() + left) * 4;
        std::memcpy(to, from, static_cast<size_t>(right - left) * 4);
    }
    return result;
}

bool QVImageUtil::compressImage(const std::shared_ptr<QVImage>& image, const std::string& toJpegPath,
                                double compressionRatio, QVSize* newSize) {
    if (!image || !image->isValid() || toJpegPath.empty() || !(compressionRatio > 0 && compressionRatio < 1)) {
        return false;
    }
    double ratio = compressionRatio;
    const double pixels = static_cast<double>(image->width) * image->height;
    const float ratioSquared = static_cast<float>(ratio) * static_cast<float>(ratio);
    if (pixels * ratioSquared > qvsdk::kJpegMaxPixels) {
        // Lowers the ratio until the area meets the pixel limit. An image with four times the
        // allowed pixels gets sqrt(1/4) = 0.5, even if 0.9 was asked for.
        ratio = std::sqrt(static_cast<float>(qvsdk::kJpegMaxPixels / pixels));
    }
    // Both sides shrink by the same ratio. A side that falls below 1 makes the resize fail: 10
    // pixels at 0.05 would be 0.5.
    auto resized = resizeImage(image, QVSize{ratio * image->width, ratio * image->height}, true, true);
    if (!resized) return false;
    // Filled in before encoding and writing, so it can hold a size even when the method then
    // returns false.
    if (newSize) *newSize = QVSize{static_cast<double>(resized->width), static_cast<double>(resized->height)};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The quality follows the ratio after any lowering, so 0.5 gives 50. The null buffer and zero
    // size passed in make libjpeg allocate the output itself.
    const bool encoded = encodeJpeg(*resized, static_cast<int>(std::lround(ratio * 100)), &buffer, &size);
    std::string jpeg = encoded && buffer ? std::string(reinterpret_cast<const char*>(buffer), size) : std::string();
    // The bytes have been copied into the string, and the buffer is freed before the result is
    // tested so that a failed encoding does not leak it.
    std::free(buffer);
    if (!encoded) return false;
    std::string error;
    if (!quorvel::platform::writeFileAtomically(toJpegPath, jpeg, &error)) {
        quorvel::QVLog::getInstance()->getErrorLogStream() << "QVImageUtil: " << error;
        return false;
    }
    return true;
}
