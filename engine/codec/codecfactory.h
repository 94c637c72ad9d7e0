#pragma once
// What the engine offers its send and receive streams: VP8 always, H.264 only while a plug-in
// is registered (constrained baseline, packetization mode 1), and Opus for audio.

#include <memory>
#include <string>
#include <vector>

#include "engine/codec/opuscodec.h"
#include "engine/codec/videocodec.h"

namespace quorvel::engine {

struct VideoCodecFormat {
    std::string name;  // "VP8", "H264"
    std::string fmtp;
};

class CodecFactory {
public:
    static std::vector<VideoCodecFormat> supportedVideoCodecs();
    // Null for a codec not offered now.
    static std::unique_ptr<VideoEncoder> createVideoEncoder(VideoCodecType type);
    static std::unique_ptr<VideoDecoder> createVideoDecoder(VideoCodecType type);
    static std::unique_ptr<OpusAudioEncoder> createOpusEncoder(int channels, int bitrateBps, const std::string& fmtp);
    static std::unique_ptr<OpusAudioDecoder> createOpusDecoder(int channels);
};

}  // namespace quorvel::engine
