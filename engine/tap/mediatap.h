#pragma once
// The media tap's record and the hooks the engine's steps report to.
//
// One process-wide record (made on first use, never released) under one recursive lock. It
// decides when the remote and the local stream start, which sender each follows, and what each
// registered callback of <lumatrine/mediatap.h> receives; the callbacks run under that lock on the
// thread of the reporting step. Senders are identified by address only (never dereferenced).
//
// Remote side: announced by set-remote-description, started once every announced kind has its
// sender (video receiver, audio jitter buffer, and the output mixer for PCM) and the first video
// frame has fixed the video codec. For H.264 the stream carries played-out PCM, otherwise encoded
// audio. A key frame seen while the stream waits is held (at most kVideoMaxFrameBytes) and sent
// once just before the first forwarded frame.

#include <cstddef>
#include <cstdint>

#include "engine/codec/videocodec.h"
#include "include/lumatrine/mediatap.h"

namespace quorvel::engine::tap {

// Codec ids handed to the callbacks.
inline constexpr int32_t kTapCodecOther = 1;
inline constexpr int32_t kTapCodecI420 = 2;
inline constexpr int32_t kTapCodecVP8 = 3;
inline constexpr int32_t kTapCodecVP9 = 4;
inline constexpr int32_t kTapCodecH264 = 5;
inline constexpr int32_t kTapCodecPcm = 6;
inline constexpr int32_t kTapCodecOpus = 7;
inline constexpr int32_t kTapWidth = 640;
inline constexpr int32_t kTapHeight = 480;

// The id of an engine codec type; 0 for types that are not reported.
inline int32_t videoCodecId(VideoCodecType type) {
    return type == VideoCodecType::VP8 ? kTapCodecVP8 : type == VideoCodecType::H264 ? kTapCodecH264 : 0;
}

struct EncodedVideoFrame {
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool keyFrame = false;
    int64_t renderTimeMs = 0;
    int32_t codecId = 0;  // a tap codec id; 0 for frames that are not reported
};

struct EncodedAudioPacket {
    uint32_t rtpTimestamp = 0;
    const uint8_t* payload = nullptr;
    size_t length = 0;
    int32_t codecId = 0;  // the decoder's; 0 when no decoder is known
    int32_t sampleRate = 0;
    int32_t channels = 0;
};

struct PcmFrame {
    const int16_t* samples = nullptr;
    int32_t samplesPerChannel = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int64_t elapsedMs = 0;  // playout time of the source so far
    int64_t ntpMs = 0;
};

// Hooks (each takes the tap's lock). A null frame or packet has no effect.
void remoteStart(const void* connection, bool hasVideo, bool hasAudio);
void remoteStop(const void* connection);
void localStart(const void* connection, bool hasVideo, bool hasAudio);
void localStop(const void* connection);
void remoteVideo(const void* receiver, const EncodedVideoFrame* frame);
void remoteAudio(const void* jitterBuffer, const EncodedAudioPacket* packet);
void playoutPcm(const void* mixer, const PcmFrame* frame);
void remoteYuv(const void* stream, const I420Buffer* frame, int64_t ntpMs, int rotation);
void localYuv(const void* stream, const I420Buffer* frame, int rotation);
void localPcm(const void* mixer, const PcmFrame* frame);

// For tests: the stored key frame's buffer capacity and length, and a reset of the whole record
// (registrations included) to its first state.
uint32_t storedKeyFrameCapacity();
uint32_t storedKeyFrameLength();
void resetForTesting();

}  // namespace quorvel::engine::tap
