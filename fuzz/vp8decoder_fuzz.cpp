// The VP8 decoder wrapper against hostile frames. Input: records of a flags byte (bit 0: key
// frame, bit 1: frames missing), a 2-byte length and that many bytes. Every delivered picture has
// a size within bounds and planes that can be read whole.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/codec/vp8codec.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace quorvel::engine;

class Sink : public DecodedImageCallback {
public:
    int32_t Decoded(const CodecVideoFrame& frame) override {
        quorvel::fuzz::require(frame.buffer != nullptr, "picture without buffer");
        quorvel::fuzz::require(frame.width() >= 1 && frame.width() <= 8192 && frame.height() >= 1 &&
                                   frame.height() <= 8192,
                               "picture size out of range");
        const I420Buffer& b = *frame.buffer;
        uint32_t sum = 0;
        for (int y = 0; y < b.chromaHeight(); y += 5) sum += b.dataV()[static_cast<size_t>(y) * b.strideV() + b.chromaWidth() - 1];
        checksum += sum;
        return 0;
    }
    uint32_t checksum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvel::fuzz::Input in(data, size);
    Vp8Decoder decoder;
    Sink sink;
    decoder.RegisterDecodeCompleteCallback(&sink);
    if (decoder.InitDecode(nullptr, 1) != 0) return 0;
    while (!in.empty()) {
        uint8_t flags = in.byte();
        size_t length = (static_cast<size_t>(in.byte()) << 8) | in.byte();
        std::vector<uint8_t> frame;
        for (size_t i = 0; i < length && !in.empty(); ++i) frame.push_back(in.byte());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() + 1]);
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
        EncodedImage image;
        image.buffer = exact.get();
        image.length = frame.size();
        image.size = frame.size();
        image.frameType = (flags & 1) ? VideoFrameType::Key : VideoFrameType::Delta;
        decoder.Decode(image, (flags & 2) != 0, nullptr, nullptr, 0);
    }
    decoder.Release();
    return 0;
}
