#pragma once
// The engine's video encoder and decoder interfaces, the encoded-image record and its
// fragmentation record. Send streams hand raw frames to a `VideoEncoder` and get encoded images
// back through an `EncodedImageCallback`; receive streams hand encoded images to a `VideoDecoder`
// and get frames back through a `DecodedImageCallback`. The RTP packetizers read the
// fragmentation record (one entry per NAL unit for H.264, one for the whole frame for VP8).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/videoframe.h"
#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

enum class VideoCodecType : int32_t { Unknown = 0, VP8 = 1, H264 = 2 };

// The engine's frame types (numbers fixed: the plug-in hands them back as integers).
enum class VideoFrameType : int32_t { Empty = kFrameTypeEmpty, Key = kFrameTypeKey, Delta = kFrameTypeDelta };

// A raw frame as encoders take it and decoders deliver it.
struct CodecVideoFrame {
    std::shared_ptr<const I420Buffer> buffer;
    uint32_t rtpTimestamp = 0;
    int64_t ntpTimeMs = 0;
    int64_t renderTimeMs = 0;
    int rotation = 0;
    int width() const { return buffer ? buffer->width() : 0; }
    int height() const { return buffer ? buffer->height() : 0; }
};

struct Vp8CodecSettings {
    bool automaticResizeOn = true;
    bool frameDroppingOn = true;
    bool errorResilient = true;
    int keyFrameInterval = 3000;
};

struct H264CodecSettings {
    bool frameDroppingOn = true;
    int keyFrameInterval = 3000;
};

// The codec record a send stream configures its encoder with (bitrates in kbps).
struct VideoCodecSettings {
    VideoCodecType codecType = VideoCodecType::Unknown;
    int width = 0;
    int height = 0;
    // Decoders: the largest picture area taken (0: no limit but the sides').
    int maxPixels = 0;
    int startBitrate = 0;
    int minBitrate = 0;
    int targetBitrate = 0;
    int maxBitrate = 0;
    int maxFramerate = 30;
    int qpMax = 56;
    int numberOfSimulcastStreams = 1;
    Vp8CodecSettings vp8;
    H264CodecSettings h264;
};

// NAL unit (or partition) offsets and lengths inside an encoded image's buffer.
struct FragmentationHeader {
    std::vector<size_t> offsets;
    std::vector<size_t> lengths;
    size_t size() const { return offsets.size(); }
};

struct EncodedImage {
    int encodedWidth = 0;
    int encodedHeight = 0;
    uint32_t rtpTimestamp = 0;
    int64_t ntpTimeMs = 0;
    int64_t captureTimeMs = 0;
    VideoFrameType frameType = VideoFrameType::Delta;
    uint8_t* buffer = nullptr;
    size_t length = 0;
    size_t size = 0;
    bool completeFrame = true;
    // The number of 3/4 down-scale steps the quality scaler applied, -1 when scaling is off.
    int qualityDownscales = -1;
};

struct CodecSpecificInfo {
    VideoCodecType codecType = VideoCodecType::Unknown;
    // VP8: whether the frame depends only on the last key frame (not used by H.264).
    bool nonReference = false;
};

class EncodedImageCallback {
public:
    virtual ~EncodedImageCallback() = default;
    virtual int32_t OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info,
                                   const FragmentationHeader* fragmentation) = 0;
};

class DecodedImageCallback {
public:
    virtual ~DecodedImageCallback() = default;
    virtual int32_t Decoded(const CodecVideoFrame& frame) = 0;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    virtual int32_t InitEncode(const VideoCodecSettings& settings, int32_t numberOfCores, size_t maxPayloadSize) = 0;
    virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
    virtual int32_t Release() = 0;
    // `frameTypes` holds one entry per stream; a key entry asks for a key frame.
    virtual int32_t Encode(const CodecVideoFrame& frame, const CodecSpecificInfo* info,
                           const std::vector<VideoFrameType>* frameTypes) = 0;
    virtual int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) = 0;
    virtual int32_t SetRates(uint32_t bitrateKbps, uint32_t framerate) = 0;
    virtual int32_t SetPeriodicKeyFrames(bool enable) = 0;
    virtual void OnDroppedFrame() = 0;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    virtual int32_t InitDecode(const VideoCodecSettings* settings, int32_t numberOfCores) = 0;
    virtual int32_t Decode(const EncodedImage& image, bool missingFrames, const FragmentationHeader* fragmentation,
                           const CodecSpecificInfo* info, int64_t renderTimeMs) = 0;
    virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
    virtual int32_t Release() = 0;
};

}  // namespace quorvel::engine
