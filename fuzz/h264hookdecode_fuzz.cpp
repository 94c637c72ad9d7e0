// The H.264 receive path (hook decoder, plug-in table, OpenH264 plug-in) against hostile access
// units. Input: records of a flags byte (bit 0: key frame, bit 1: frames missing), a 2-byte
// length and that many bytes. The decoder takes what a receive stream takes (4K UHD's area at
// most): every delivered picture has a size within it and planes that can be read whole.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/video/videoconstants.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace quorvel::engine;

class Sink : public DecodedImageCallback {
public:
    int32_t Decoded(const CodecVideoFrame& frame) override {
        quorvel::fuzz::require(frame.buffer != nullptr, "picture without buffer");
        quorvel::fuzz::require(frame.width() >= 1 && frame.width() <= 8192 && frame.height() >= 1 &&
                                   frame.height() <= 8192 &&
                                   static_cast<int64_t>(frame.width()) * frame.height() <= kVideoReceiveMaxPixels,
                               "picture size out of range");
        const I420Buffer& b = *frame.buffer;
        uint32_t sum = 0;
        for (int y = 0; y < b.height(); y += 7) sum += b.dataY()[static_cast<size_t>(y) * b.strideY() + b.width() - 1];
        checksum += sum;
        return 0;
    }
    uint32_t checksum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = avplugin_h264_init() == 0;
    quorvel::fuzz::require(registered, "plug-in registration");
    quorvel::fuzz::Input in(data, size);
    H264HookDecoder decoder;
    Sink sink;
    decoder.RegisterDecodeCompleteCallback(&sink);
    VideoCodecSettings settings;
    settings.codecType = VideoCodecType::H264;
    settings.maxPixels = kVideoReceiveMaxPixels;
    if (decoder.InitDecode(&settings, 1) != 0) return 0;
    uint32_t rtp = 0;
    while (!in.empty()) {
        uint8_t flags = in.byte();
        size_t length = (static_cast<size_t>(in.byte()) << 8) | in.byte();
        std::vector<uint8_t> unit;
        for (size_t i = 0; i < length && !in.empty(); ++i) unit.push_back(in.byte());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[unit.size() + 1]);
        if (!unit.empty()) std::memcpy(exact.get(), unit.data(), unit.size());
        EncodedImage image;
        image.buffer = exact.get();
        image.length = unit.size();
        image.size = unit.size();
        image.frameType = (flags & 1) ? VideoFrameType::Key : VideoFrameType::Delta;
        image.rtpTimestamp = rtp += 3000;
        decoder.Decode(image, (flags & 2) != 0, nullptr, nullptr, 0);
    }
    decoder.Release();
    return 0;
}
