#pragma once
// H.264 through a plug-in: `H264HookEncoder` and `H264HookDecoder` own no codec; they forward
// every operation to one process-wide table of seven callbacks registered with
// `lapi_register_h264codec`, and the plug-in returns its output through
// `vencoder_complete_encoded` and `vdecoder_complete_decoded`, from inside its data callback.
//
// One recursive lock, the table's, serialises every encoder and decoder operation of every H.264
// codec object of the process and every plug-in callback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/engineconstants.h"
#include "engine/codec/h264bitstream.h"
#include "engine/codec/i420bufferpool.h"
#include "engine/codec/qualityscaler.h"
#include "engine/codec/videocodec.h"
#include "include/lumatrine/export.h"

extern "C" {

// Records handed to the plug-in; it reads them only through the accessors below.
typedef struct vencoder_inst_st vencoder_inst_st;
typedef struct vencoder_config_st vencoder_config_st;
typedef struct vencoder_in_data_st vencoder_in_data_st;
typedef struct vdecoder_inst_st vdecoder_inst_st;
typedef struct vdecoder_in_data_st vdecoder_in_data_st;

typedef int32_t (*vencoder_start_func)(vencoder_inst_st* instance, const vencoder_config_st* config, void** handle);
typedef int32_t (*vencoder_stop_func)(void* handle);
typedef int32_t (*vencoder_data_func)(void* handle, const vencoder_in_data_st* input);
// Width and height 0 mean a change of rates only.
typedef int32_t (*vencoder_rate_func)(void* handle, uint32_t bitrateKbps, uint32_t framerate, int32_t width,
                                      int32_t height);
typedef int32_t (*vdecoder_start_func)(vdecoder_inst_st* instance, const void* config, void** handle);
typedef int32_t (*vdecoder_stop_func)(void* handle);
typedef int32_t (*vdecoder_data_func)(void* handle, const vdecoder_in_data_st* input);

// Fills the table once; a second registration is refused with -1.
int32_t lapi_register_h264codec(vencoder_start_func encoderStart, vencoder_stop_func encoderStop,
                                vencoder_data_func encoderData, vencoder_rate_func encoderRate,
                                vdecoder_start_func decoderStart, vdecoder_stop_func decoderStop,
                                vdecoder_data_func decoderData);
// 1 while a plug-in is registered.
int32_t vcodec_is_supported_h264(void);

// Output of the plug-in's encoder data callback: the layers' bytes, one after another, and each
// NAL's length (start code included) over all layers in order. -1 for a null instance or output
// that does not add up.
int32_t vencoder_complete_encoded(vencoder_inst_st* instance, const uint8_t* const* layerBuffers,
                                  const int32_t* layerSizes, const int32_t* layerNalCounts, int32_t layerCount,
                                  const uint8_t* const* nalPointers, const int32_t* nalLengths, int32_t nalCount,
                                  int32_t totalSize, int32_t frameType, int32_t startCodeLength);
// A decoded picture; the result is the decode-complete callback's, 1 without one, -1 for a null
// instance or a picture that cannot be read.
int32_t vdecoder_complete_decoded(vdecoder_inst_st* instance, const uint8_t* planeY, int32_t strideY,
                                  const uint8_t* planeU, int32_t strideU, const uint8_t* planeV, int32_t strideV,
                                  int32_t width, int32_t height, uint32_t rtpTimestamp, int64_t ntpTimeMs);

const uint8_t* vencoder_in_data_buffer(const vencoder_in_data_st* input, int32_t plane);
int32_t vencoder_in_data_stride(const vencoder_in_data_st* input, int32_t plane);
int32_t vencoder_in_data_width(const vencoder_in_data_st* input);
int32_t vencoder_in_data_height(const vencoder_in_data_st* input);
int32_t vencoder_in_data_ntp_timems(const vencoder_in_data_st* input);
int32_t vencoder_in_data_is_emptyframe(const vencoder_in_data_st* input);
int32_t vencoder_in_data_is_keyframe(const vencoder_in_data_st* input);
int32_t vencoder_config_quality_scaler(const vencoder_config_st* config);
int32_t vencoder_config_cores(const vencoder_config_st* config);
int32_t vencoder_config_target_br_kb(const vencoder_config_st* config);
int32_t vencoder_config_max_br_kb(const vencoder_config_st* config);
int32_t vencoder_config_width(const vencoder_config_st* config);
int32_t vencoder_config_height(const vencoder_config_st* config);
float vencoder_config_max_fps(const vencoder_config_st* config);
int32_t vencoder_config_is_dropping_on(const vencoder_config_st* config);
int32_t vencoder_config_keyframe_interval(const vencoder_config_st* config);
const uint8_t* vdecoder_in_data_buffer(const vdecoder_in_data_st* input);
int32_t vdecoder_in_data_length(const vdecoder_in_data_st* input);
uint32_t vdecoder_in_data_timestamp(const vdecoder_in_data_st* input);
int64_t vdecoder_in_data_ntptimems(const vdecoder_in_data_st* input);
}

namespace quorvel::engine {

class H264HookEncoder : public VideoEncoder {
public:
    H264HookEncoder();
    ~H264HookEncoder() override;
    int32_t InitEncode(const VideoCodecSettings& settings, int32_t numberOfCores, size_t maxPayloadSize) override;
    int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override;
    int32_t Release() override;
    int32_t Encode(const CodecVideoFrame& frame, const CodecSpecificInfo* info,
                   const std::vector<VideoFrameType>* frameTypes) override;
    int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) override;
    int32_t SetRates(uint32_t bitrateKbps, uint32_t framerate) override;
    int32_t SetPeriodicKeyFrames(bool enable) override;
    void OnDroppedFrame() override;

    // From vencoder_complete_encoded.
    int32_t CompleteEncoded(const uint8_t* const* layerBuffers, const int32_t* layerSizes, int32_t layerCount,
                            const int32_t* nalLengths, int32_t nalCount, int32_t totalSize, int32_t frameType,
                            int32_t startCodeLength);

    // For tests: the encoded image's buffer size and whether quality scaling is on.
    size_t bufferSize() const { return image_.size; }
    bool qualityScalingOn() const { return scalingOn_; }
    QualityScaler::Resolution scaledResolution() const { return scaler_.GetScaledResolution(); }
    // The plug-in's handle of this encoder (tests read the plug-in's state through it).
    void* pluginHandle() const { return handle_; }

private:
    void* handle_ = nullptr;
    bool started_ = false;
    EncodedImage image_;
    std::vector<uint8_t> buffer_;
    EncodedImageCallback* callback_ = nullptr;
    QualityScaler scaler_;
    bool scalingOn_ = false;
    VideoCodecSettings settings_;
    H264BitstreamParser parser_;
    bool startup_ = true;
    int64_t lastForcedKeyMs_;
    int64_t nextStartupKeyMs_ = kH264StartupKeyFrameSpacingMs;
    int64_t createdMs_;
    const CodecSpecificInfo* currentInfo_ = nullptr;
};

class H264HookDecoder : public VideoDecoder {
public:
    H264HookDecoder();
    ~H264HookDecoder() override;
    int32_t InitDecode(const VideoCodecSettings* settings, int32_t numberOfCores) override;
    int32_t Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader* fragmentation,
                   const CodecSpecificInfo* info, int64_t renderTimeMs) override;
    int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
    int32_t Release() override;

    // Images refused for the picture a parameter set of theirs declares.
    uint64_t keyFramesRefused() const;

    // From vdecoder_complete_decoded.
    int32_t ReturnFrame(const uint8_t* planeY, int32_t strideY, const uint8_t* planeU, int32_t strideU,
                        const uint8_t* planeV, int32_t strideV, int32_t width, int32_t height, uint32_t rtpTimestamp,
                        int64_t ntpTimeMs);

private:
    bool declaresTooLarge(const EncodedImage& image) const;

    void* handle_ = nullptr;
    bool started_ = false;
    DecodedImageCallback* callback_ = nullptr;
    I420BufferPool pool_;
    // The largest picture taken (InitDecode's settings; the engine's side limit without them).
    int maxWidth_ = kMaxFrameSide;
    int maxHeight_ = kMaxFrameSide;
    int64_t maxPixels_ = 0;
    uint64_t keyFramesRefused_ = 0;
};

// Empties the plug-in table (tests only; no codec object may exist).
void resetH264CodecTableForTests();

}  // namespace quorvel::engine
