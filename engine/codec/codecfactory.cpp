/*
 * Lists the codecs the engine can offer and builds encoders and decoders for them. H.264 support
 * is looked up at every listing and every creation, so the answers follow the plug-in table as it
 * stands at that moment. Opus objects come from their own create functions, the encoder's after
 * its fmtp text has been parsed.
 */
#include "engine/codec/codecfactory.h"

#include "engine/codec/h264hook.h"
#include "engine/codec/vp8codec.h"

namespace quorvel::engine {

std::vector<VideoCodecFormat> CodecFactory::supportedVideoCodecs() {
    std::vector<VideoCodecFormat> formats{{"VP8", ""}};
    if (vcodec_is_supported_h264()) formats.push_back({"H264", kH264Fmtp});
    return formats;
}

std::unique_ptr<VideoEncoder> CodecFactory::createVideoEncoder(VideoCodecType type) {
    switch (type) {
        case VideoCodecType::VP8:
            return std::make_unique<Vp8Encoder>();
        case VideoCodecType::H264:
            // A caller's list of formats may be older than this call, so support is asked again,
            // and null is the answer without a plug-in.
            if (vcodec_is_supported_h264()) return std::make_unique<H264HookEncoder>();
            return nullptr;
        default:
            return nullptr;
    }
}

std::unique_ptr<VideoDecoder> CodecFactory::createVideoDecoder(VideoCodecType type) {
    switch (type) {
        case VideoCodecType::VP8:
            return std::make_unique<Vp8Decoder>();
        case VideoCodecType::H264:
            if (vcodec_is_supported_h264()) return std::make_unique<H264HookDecoder>();
            return nullptr;
        default:
            return nullptr;
    }
}

std::unique_ptr<OpusAudioEncoder> CodecFactory::createOpusEncoder(int channels, int bitrateBps,
                                                                  const std::string& fmtp) {
    return OpusAudioEncoder::create(channels, bitrateBps, parseOpusFmtp(fmtp));
}

std::unique_ptr<OpusAudioDecoder> CodecFactory::createOpusDecoder(int channels) {
    return OpusAudioDecoder::create(channels);
}

}  // namespace quorvel::engine
