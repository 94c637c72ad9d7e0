#pragma once
// The engine's VP8 encoder and decoder over libvpx.
//
// Encoder: real-time one-pass CBR, one layer, one thread, error resilient, frame dropping as the
// codec settings say, key frames on request (and every key-frame interval when one is set). With
// quality scaling on, the quality scaler sees every frame and the encoder's last quantiser; a
// change of the scaled size reconfigures the encoder and starts with a key frame. Its libvpx
// context is a spare made ahead for the same configuration when one is at hand (see
// vp8spares.h), else set up at InitEncode.
// Decoder: frames come from an I420 buffer pool; after an error a key frame is needed again. A key
// frame is refused before decoding when the size it declares is beyond the decoder's maximum
// (the size and the area given to InitDecode, else the engine's side limit).

#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/codec/i420bufferpool.h"
#include "engine/codec/qualityscaler.h"
#include "engine/codec/videocodec.h"

namespace quorvel::engine {

// A libvpx encoder context on the heap (it never moves once set up), destroyed with its owner.
struct Vp8ContextFree {
    void operator()(vpx_codec_ctx_t* context) const;
};
using Vp8EncoderContext = std::unique_ptr<vpx_codec_ctx_t, Vp8ContextFree>;

// The libvpx configuration an encoder with `settings` is set up with (every byte of it decided,
// so two built from the same settings compare equal with memcmp); false when libvpx has none.
bool vp8EncoderConfig(const VideoCodecSettings& settings, vpx_codec_enc_cfg_t* config);
// A context set up with `config`; null (and the reason logged) when libvpx refuses it.
Vp8EncoderContext makeVp8EncoderContext(const vpx_codec_enc_cfg_t& config);

class Vp8Encoder : public VideoEncoder {
public:
    Vp8Encoder() = default;
    ~Vp8Encoder() override;
    int32_t InitEncode(const VideoCodecSettings& settings, int32_t numberOfCores, size_t maxPayloadSize) override;
    int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
    int32_t Release() override;
    int32_t Encode(const CodecVideoFrame& frame, const CodecSpecificInfo* info,
                   const std::vector<VideoFrameType>* frameTypes) override;
    int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) override;
    int32_t SetRates(uint32_t bitrateKbps, uint32_t framerate) override;
    int32_t SetPeriodicKeyFrames(bool enable) override;
    void OnDroppedFrame() override;

    // Whether quality scaling was on for the last frame, and the target libvpx runs with (tests).
    bool qualityScalingOn() const;
    unsigned int targetBitrateKbps() const;

private:
    int32_t reconfigureLocked(int width, int height);

    mutable std::recursive_mutex mutex_;
    bool inited_ = false;
    Vp8EncoderContext encoder_;
    vpx_codec_enc_cfg_t config_{};
    VideoCodecSettings settings_;
    bool setupScaling_ = false;
    bool scalingOn_ = false;
    QualityScaler scaler_;
    EncodedImageCallback* callback_ = nullptr;
    std::vector<uint8_t> buffer_;
    int64_t pts_ = 0;
    uint32_t framerate_ = 30;
    bool forceKey_ = false;
};

class Vp8Decoder : public VideoDecoder {
public:
    Vp8Decoder() = default;
    ~Vp8Decoder() override;
    int32_t InitDecode(const VideoCodecSettings* settings, int32_t numberOfCores) override;
    int32_t Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader* fragmentation,
                   const CodecSpecificInfo* info, int64_t renderTimeMs) override;
    int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
    int32_t Release() override;

    // Key frames refused before decoding for the size they declare (or for not reading as one).
    uint64_t keyFramesRefused() const;

private:
    mutable std::recursive_mutex mutex_;
    bool inited_ = false;
    vpx_codec_ctx_t decoder_{};
    int maxWidth_ = 0;
    int maxHeight_ = 0;
    int64_t maxPixels_ = 0;  // 0: none
    uint64_t keyFramesRefused_ = 0;
    bool keyFrameRequired_ = true;
    DecodedImageCallback* callback_ = nullptr;
    I420BufferPool pool_;
};

}  // namespace quorvel::engine
