#pragma once
// Every limit, threshold and default of the engine's codec layer.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// Frame types as the engine numbers them (and as the H.264 plug-in hands them back).
constexpr int kFrameTypeEmpty = 0;
constexpr int kFrameTypeKey = 3;
constexpr int kFrameTypeDelta = 4;

// Results of the codec operations.
constexpr int32_t kCodecOk = 0;
constexpr int32_t kCodecError = -1;
// A frame handed to a decode-complete callback before one is registered.
constexpr int32_t kCodecNoOutput = 1;

// H.264 hook encoder: the start-up window from the encoder's creation during which key frames are
// forced, and the spacing of those forced key frames.
constexpr int64_t kH264StartupWindowMs = 6000;
constexpr int64_t kH264StartupKeyFrameSpacingMs = 2000;
// The only H.264 offered: constrained baseline, non-interleaved packetization.
constexpr const char* kH264Fmtp = "profile-level-id=42e01f;packetization-mode=1";

// OpenH264 plug-in: the output tables of one frame, the longest dump path (terminator included),
// the highest collision suffix tried for a dump name, and the encoder settings it fixes.
constexpr int kH264MaxLayers = 128;
constexpr int kH264MaxNals = 1024;
constexpr size_t kH264DumpPathBytes = 512;
constexpr int kH264DumpMaxCollisionSuffix = 99;
constexpr int kH264EncoderMaxQp = 38;
constexpr int kH264DecoderTraceLevel = 16;

// Quality scaler: QP thresholds of H.264 (slice QP, 0..51) and of VP8 (the encoder's last
// quantiser on libvpx's 0..63 scale), the smallest picture it scales down to, and the number of
// frames whose QP (and drops) it averages before deciding.
constexpr int kH264QpLow = 22;
constexpr int kH264QpHigh = 37;
constexpr int kVp8QpLow = 30;
constexpr int kVp8QpHigh = 45;
constexpr int kQualityScalerMinWidth = 320;
constexpr int kQualityScalerMinHeight = 240;
constexpr int kQualityScalerWindowFrames = 15;
// Share of dropped frames in a window (percent) that counts as bad quality.
constexpr int kQualityScalerDropPercent = 60;
// Down-scale steps the scaler goes at most (3/4 each).
constexpr int kQualityScalerMaxSteps = 8;

// H.264 slice-QP reader: the bytes of one NAL it unescapes at most (a slice header and a
// parameter set fit in far less), the parameter-set ids it keeps, and the loop bounds of
// the slice header's lists.
constexpr size_t kH264ParseMaxNalBytes = 4096;
constexpr int kH264MaxSpsId = 31;
constexpr int kH264MaxPpsId = 255;
constexpr uint32_t kH264MaxRefIdx = 32;
constexpr int kH264MaxListOps = 100;
// H.264 NAL unit types of the sequence parameter sets, and how far a coded picture (whole
// macroblocks, or macroblock pairs of a field picture) may exceed the picture shown.
constexpr uint32_t kH264SpsNalType = 7;
constexpr uint32_t kH264SubsetSpsNalType = 15;
constexpr int64_t kH264PaddingColumns = 15;
constexpr int64_t kH264PaddingRows = 31;

// VP8: the speed setting (chosen so one core encodes 640x480 at well over 30 fps), quantiser
// range, rate-control buffer (ms) and frame-drop threshold.
constexpr int kVp8CpuUsed = -8;
constexpr int kVp8MinQuantizer = 2;
constexpr int kVp8MaxQuantizer = 56;
constexpr int kVp8BufferMs = 1000;
constexpr int kVp8BufferInitialMs = 500;
constexpr int kVp8BufferOptimalMs = 600;
constexpr int kVp8DropFrameThreshold = 30;
constexpr int kVp8UndershootPercent = 100;
constexpr int kVp8OvershootPercent = 15;
// The longest an encoder being set up waits for a spare context being made for it (see
// vp8spares.h) before it sets up its own; a 640x480 one took up to about 130 ms under load.
constexpr int64_t kVp8SpareWaitMs = 500;

// I420 buffer pool: buffers kept at most (a decoder never holds more frames than this in flight).
constexpr size_t kI420PoolMaxBuffers = 32;

// Opus: sample rate, frame length, the largest packet written, the default bitrate and the
// expected packet loss told to the encoder when in-band FEC is on.
constexpr int kOpusSampleRate = 48000;
constexpr int kOpusFrameMs = 20;
constexpr int kOpusFrameSamples = kOpusSampleRate * kOpusFrameMs / 1000;
constexpr size_t kOpusMaxPacketBytes = 1500;
constexpr int kOpusMaxPacketSamples = kOpusSampleRate / 1000 * 120;  // the longest packet: 120 ms
constexpr int kOpusDefaultBitrate = 32000;
constexpr int kOpusFecLossPercent = 10;

// Video receiver: the key-request tick.
constexpr int64_t kKeyRequestIntervalMs = 500;

// Send stream and encoder minimums when no override is set.
constexpr int kSendStreamMinBitrateBps = 30000;
constexpr int kEncoderMinBitrateKbps = 30;

}  // namespace quorvel::engine
