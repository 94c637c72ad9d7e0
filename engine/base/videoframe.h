#pragma once
// Video frame buffers of the media layer.
//
// - `PixelBuffer`: a captured picture as a device hands it over: NV12 ("420f"), luma and chroma
//   planes with their own pointers and strides. The planes need not be contiguous; the owner
//   keeps the memory alive while the buffer is in use.
// - `I420Buffer`, `NV12Buffer`: frame buffers owning their planes, with explicit strides.
// - `VideoFrame`: an I420 buffer with its time stamp and rotation, as the engine passes it to
//   encoders and renderers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::engine {

// FourCC codes (as libyuv numbers them).
constexpr uint32_t makeFourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t kFourccNV12 = makeFourcc('N', 'V', '1', '2');  // 842094158
constexpr uint32_t kFourccI420 = makeFourcc('I', '4', '2', '0');
// The capture pixel format "420f" (4:2:0 bi-planar, full range) as the platform numbered it
// (big-endian character order): 875704422.
constexpr uint32_t kPixelFormat420f = 875704422;

struct PixelBuffer {
    uint32_t pixelFormat = kPixelFormat420f;
    int width = 0;
    int height = 0;
    const uint8_t* planeY = nullptr;
    int strideY = 0;
    const uint8_t* planeUV = nullptr;
    int strideUV = 0;
    // Keeps the planes' memory alive (may be null when the caller guarantees it otherwise).
    std::shared_ptr<const void> owner;

    int chromaHeight() const { return (height + 1) / 2; }
    bool valid() const;
    // True when the planes form one tight NV12 block from planeY: both strides are the width
    // rounded up to even, and the chroma plane directly follows the luma plane.
    bool contiguous() const;
    // Bytes of the one block from planeY: luma height × stride + chroma height × stride.
    size_t blockSize() const;
    // Copies both planes into one tight NV12 block (luma rows, then chroma rows, both at the
    // width rounded up to even).
    void copyToBlock(std::vector<uint8_t>& out) const;
};

class I420Buffer {
public:
    // A buffer with tight strides (width, (width+1)/2); null for sizes outside 1..kMaxFrameSide.
    static std::shared_ptr<I420Buffer> create(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    int chromaWidth() const { return (width_ + 1) / 2; }
    int chromaHeight() const { return (height_ + 1) / 2; }
    uint8_t* dataY() { return data_.data(); }
    uint8_t* dataU() { return data_.data() + offsetU_; }
    uint8_t* dataV() { return data_.data() + offsetV_; }
    const uint8_t* dataY() const { return data_.data(); }
    const uint8_t* dataU() const { return data_.data() + offsetU_; }
    const uint8_t* dataV() const { return data_.data() + offsetV_; }
    int strideY() const { return strideY_; }
    int strideU() const { return strideUV_; }
    int strideV() const { return strideUV_; }

private:
    I420Buffer(int width, int height);
    int width_, height_, strideY_, strideUV_;
    size_t offsetU_, offsetV_;
    std::vector<uint8_t> data_;
};

class NV12Buffer {
public:
    static std::shared_ptr<NV12Buffer> create(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    uint8_t* dataY() { return data_.data(); }
    uint8_t* dataUV() { return data_.data() + offsetUV_; }
    const uint8_t* dataY() const { return data_.data(); }
    const uint8_t* dataUV() const { return data_.data() + offsetUV_; }
    int strideY() const { return strideY_; }
    int strideUV() const { return strideUV_; }
    // A pixel buffer viewing this buffer (which it keeps alive).
    PixelBuffer pixelBuffer(const std::shared_ptr<NV12Buffer>& self) const;

private:
    NV12Buffer(int width, int height);
    int width_, height_, strideY_, strideUV_;
    size_t offsetUV_;
    std::vector<uint8_t> data_;
};

struct VideoFrame {
    std::shared_ptr<const I420Buffer> buffer;
    int64_t timestampNs = 0;
    int rotation = 0;
    int width() const { return buffer ? buffer->width() : 0; }
    int height() const { return buffer ? buffer->height() : 0; }
};

}  // namespace quorvel::engine
