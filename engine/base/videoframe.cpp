/*
 * Checks picture layouts and arranges 4:2:0 frame buffers. For the owning buffers, `create` checks
 * the size, then a private constructor places the planes one after the other in one vector.
 * `NV12Buffer::pixelBuffer` gives a view that the `PixelBuffer` methods can test, measure or copy.
 * Chroma sizes round up, so an odd side still has a sample for its last pixel.
 */
#include "engine/base/videoframe.h"

#include <cstring>

#include "engine/base/engineconstants.h"

namespace quorvel::engine {

bool PixelBuffer::valid() const {
    // An interleaved chroma row needs two bytes for each pair of pixels: width 5 gives 3 pairs, so
    // `strideUV` must be at least 6.
    return width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide && planeY && planeUV &&
           strideY >= width && strideUV >= ((width + 1) / 2) * 2;
}

bool PixelBuffer::contiguous() const {
    // With width 5 both strides must be 6, so an `NV12Buffer` of that width, whose luma stride is
    // 5, is not contiguous.
    int tight = ((width + 1) / 2) * 2;
    if (!valid() || strideY != tight || strideUV != tight) return false;
    return planeUV == planeY + static_cast<size_t>(strideY) * static_cast<size_t>(height);
}

size_t PixelBuffer::blockSize() const {
    if (!valid()) return 0;
    return static_cast<size_t>(height) * static_cast<size_t>(strideY) +
           static_cast<size_t>(chromaHeight()) * static_cast<size_t>(strideUV);
}

void PixelBuffer::copyToBlock(std::vector<uint8_t>& out) const {
    out.clear();
    if (!valid()) return;
    // One block in which the chroma plane follows the luma plane, both at the luma stride.
    size_t chromaRow = static_cast<size_t>((width + 1) / 2) * 2;
    size_t stride = chromaRow;
    out.resize(stride * static_cast<size_t>(height) + stride * static_cast<size_t>(chromaHeight()));
    uint8_t* dst = out.data();
    for (int y = 0; y < height; ++y) {
        // Copies just `width` bytes, as the source may have nothing behind its last row; at odd
        // widths the spare byte stays zero from `resize`.
        std::memcpy(dst, planeY + static_cast<size_t>(y) * static_cast<size_t>(strideY), static_cast<size_t>(width));
        dst += stride;
    }
    for (int y = 0; y < chromaHeight(); ++y) {
        std::memcpy(dst, planeUV + static_cast<size_t>(y) * static_cast<size_t>(strideUV), chromaRow);
        dst += stride;
    }
}

I420Buffer::I420Buffer(int width, int height)
    : width_(width), height_(height), strideY_(width), strideUV_((width + 1) / 2) {
    size_t y = static_cast<size_t>(strideY_) * static_cast<size_t>(height);
    size_t uv = static_cast<size_t>(strideUV_) * static_cast<size_t>((height + 1) / 2);
    // For 5x3, luma takes 15 bytes and each chroma plane 3x2 = 6, so U starts at 15, V at 21, and
    // the block has 27 bytes.
    offsetU_ = y;
    offsetV_ = y + uv;
    data_.resize(y + 2 * uv);
}

std::shared_ptr<I420Buffer> I420Buffer::create(int width, int height) {
    if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return nullptr;
    return std::shared_ptr<I420Buffer>(new I420Buffer(width, height));
}

NV12Buffer::NV12Buffer(int width, int height)
    : width_(width), height_(height), strideY_(width), strideUV_(((width + 1) / 2) * 2) {
    offsetUV_ = static_cast<size_t>(strideY_) * static_cast<size_t>(height);
    data_.resize(offsetUV_ + static_cast<size_t>(strideUV_) * static_cast<size_t>((height + 1) / 2));
}

std::shared_ptr<NV12Buffer> NV12Buffer::create(int width, int height) {
    if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return nullptr;
    return std::shared_ptr<NV12Buffer>(new NV12Buffer(width, height));
}

PixelBuffer NV12Buffer::pixelBuffer(const std::shared_ptr<NV12Buffer>& self) const {
    PixelBuffer p;
    p.width = width_;
    p.height = height_;
    p.planeY = dataY();
    p.strideY = strideY_;
    p.planeUV = dataUV();
    p.strideUV = strideUV_;
    // A null `self` leaves no owner, and the caller must then keep this buffer alive.
    p.owner = self;
    return p;
}

}  // namespace quorvel::engine
