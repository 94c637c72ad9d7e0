#pragma once
// Limits and time constants of the engine's video send and receive paths.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// RTP payload bytes per video packet, payload descriptor or FU/STAP header included.
inline constexpr size_t kVideoMaxPayloadBytes = 1200;
// A reassembled frame larger than this is dropped (and a key frame requested).
inline constexpr size_t kVideoMaxFrameBytes = 8 * 1024 * 1024;
// The largest picture area a receive stream decodes unless the call negotiated less (4K UHD,
// 3840 x 2160, in either orientation): a key frame declaring more is refused before decoding (a
// few bytes may declare a picture whose buffers take hundreds of megabytes and seconds to decode).
inline constexpr int kVideoReceiveMaxPixels = 3840 * 2160;
// Packets one receive stream buffers while frames are incomplete.
inline constexpr size_t kVideoMaxBufferedPackets = 2048;
// NAL units one STAP-A packet may carry.
inline constexpr size_t kH264MaxStapNals = 64;
// NAL units one reassembled H.264 frame may carry.
inline constexpr size_t kH264MaxFrameNals = 1024;

// NACK: sequence numbers awaited at once (a larger gap clears the list and asks for a key frame),
// times one number is asked for, and the least wait between two asks (raised to the RTT, the RTT
// taken at most as kNackMaxRttMs: the peer's reports set it and may claim hours).
inline constexpr size_t kNackMaxListSize = 500;
inline constexpr int kNackMaxRetries = 10;
inline constexpr int64_t kNackRetryIntervalMs = 30;
inline constexpr int64_t kNackMaxRttMs = 1000;
// The round trip NACKs are spaced by while RTCP gives none (a receive-only stream sends no sender
// report, so the peer's reports cannot time it): the time from the first ask for a number to its
// resend, smoothed, and kNackDefaultRttMs before any resend came (ten asks then span a second).
inline constexpr int64_t kNackDefaultRttMs = 100;
// How long a gap before a complete frame may stay open before a key frame is asked for.
inline constexpr int64_t kVideoMaxFrameWaitMs = 1000;

// Receive stream: frames waiting for the decoder. A repair releases every frame held behind its
// gap at once, and the whole run is queued; the decoder has fallen behind only when the oldest
// waiting frame has waited kVideoDecodeMaxWaitMs or more (then what waits is dropped and decoding
// restarts at a key frame). kVideoDecodeQueueMaxFrames bounds the queue whatever the clock says.
inline constexpr int64_t kVideoDecodeMaxWaitMs = 1000;
inline constexpr size_t kVideoDecodeQueueMaxFrames = 512;
// Receive stream: frames waiting for the renderers (the oldest is dropped).
inline constexpr size_t kVideoRenderQueueFrames = 4;
// Send stream: raw frames waiting for the encoder (older ones are dropped).
inline constexpr size_t kVideoEncodeQueueFrames = 2;
// The receive stream's periodic work (NACK resends, key-request policy, reports).
inline constexpr int64_t kVideoProcessIntervalMs = 10;

// Default send bitrates of a video stream (kbps).
inline constexpr int kVideoStartBitrateKbps = 800;
inline constexpr int kVideoMinBitrateKbps = 50;
inline constexpr int kVideoMaxBitrateKbps = 2500;
// Resends (NACK answers) of a video send stream may take this share of its target on top of it,
// with at most kVideoResendBurstMs of that rate at once: a path that loses because it is full is
// not filled further by copies of what it lost, and a peer cannot make us resend without bound.
inline constexpr double kVideoResendShare = 0.25;
inline constexpr int64_t kVideoResendBurstMs = 250;
// However low the target, resends may take this rate and hold this many packets at once: at a
// low target (a lossy or capped path lowered it) a quarter of it is a packet now and then, and
// frames then wait for repairs that never come. The burst holds a key frame's share of a lossy
// path's repairs (a fifth of a dozen-packet key frame and the asks repeated for resends lost
// again): with five, a fifth of the asks at 20 % loss found the budget empty.
inline constexpr int kVideoResendMinKbps = 64;
inline constexpr int kVideoResendMinBurstPackets = 12;
// A frame that lost a packet holds up every frame after it until the repair comes. A packet sent
// before the last key frame is not resent (a receiver that has the key frame needs none of them;
// one that lacks it asks for the key frame's own packets), and a loss larger than the budget
// repairs at once (a queue that overflowed) is ended by a key frame: once this many packets
// asked for wait for the budget, the next frame is one (at most one per key-request interval).
inline constexpr size_t kVideoRepairKeyFramePackets = 12;

}  // namespace quorvel::engine
