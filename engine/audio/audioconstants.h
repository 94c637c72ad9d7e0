#pragma once
// Every rate, time limit and size cap of the engine's audio path.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// The audio thread works in 10 ms chunks of 48 kHz mono 16-bit samples; Opus frames are 20 ms.
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChunkMs = 10;
inline constexpr size_t kAudioChunkSamples = kAudioSampleRate / 1000 * kAudioChunkMs;
inline constexpr int kAudioFrameMs = 20;
inline constexpr size_t kAudioFrameSamples = kAudioSampleRate / 1000 * kAudioFrameMs;

// The output mixer's copy for recording and the media tap: 16 kHz mono, 10 ms per chunk.
inline constexpr int kRecordingSampleRate = 16000;
inline constexpr size_t kRecordingChunkSamples = kRecordingSampleRate / 1000 * kAudioChunkMs;
// Taps of the low-pass filter in front of the 3:1 decimation (odd: linear phase about the middle).
inline constexpr size_t kDecimationTaps = 63;

// Speech level: the peak over this many 10 ms chunks becomes the level (0..32767).
inline constexpr int kLevelUpdateChunks = 10;

// Opus send side: the bitrate used unless the description asks for another.
inline constexpr int kAudioSendBitrate = 32000;
// The lowest rate a send maximum may hold the Opus encoder to (what it can still code).
inline constexpr int kAudioMinSendBitrate = 6000;
// How far below zero (1/65536 s; 10 ms) a round trip computed from RTCP reports is still taken
// as zero (the millisecond clocks of both sides).
inline constexpr int32_t kRttClockSlack65536 = 655;

// Jitter buffer: packets held (one second of 20 ms packets; the oldest goes when full), the target
// delay in 20 ms frames (adaptive between these), frames' time over the target tolerated before
// the oldest packet is dropped to shrink the delay, frames' time concealed in a row before the
// buffer plays silence instead, and the jump in sequence numbers past which the sender counts as
// restarted.
inline constexpr size_t kJitterMaxPackets = 50;
inline constexpr int kJitterMinTargetFrames = 1;
inline constexpr int kJitterMaxTargetFrames = 10;
inline constexpr int kJitterSlackFrames = 2;
inline constexpr int kJitterMaxConcealedFrames = 5;
inline constexpr int64_t kJitterRestartJumpFrames = 500;
// Packets in a row that far behind before they count as a restart too (a single stray old packet
// is refused as late instead).
inline constexpr int kJitterRestartBehindInRow = 3;
// Frames played after an underrun before the target may come down by one again.
inline constexpr int kJitterBoostDecayFrames = 250;

// Fake audio device: the playout ring kept for readers, and the longest loop-back delay.
inline constexpr int kFakePlayoutRingMs = 5000;
inline constexpr int kFakeLoopbackMaxDelayMs = 1000;

// Echo canceller: the echo tail it models beyond the delays the device reports, and the far-end
// history kept for aligning the reference with the recording (the largest delay the store allows,
// two seconds each way, plus the tail).
inline constexpr int kEchoTailMs = 120;
inline constexpr int kEchoMaxDelayMs = 4000;
inline constexpr size_t kEchoHistoryChunks = (kEchoMaxDelayMs + kEchoTailMs) / kAudioChunkMs + 2;

// Audio session: preferred rates and I/O buffer durations (several cores / a single core).
inline constexpr double kSessionSampleRate = 48000.0;
inline constexpr double kSessionSampleRateSingleCore = 16000.0;
inline constexpr double kSessionIoBufferSeconds = 0.01;
inline constexpr double kSessionIoBufferSecondsSingleCore = 0.06;

}  // namespace quorvel::engine
