#pragma once
// Size caps and limits of the engine's RTP layer (packets, demultiplexer, send-side history).

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// The fixed RTP header.
inline constexpr size_t kRtpFixedHeaderBytes = 12;
// CSRCs a header can name (the 4-bit count).
inline constexpr size_t kRtpMaxCsrcs = 15;
// Header-extension elements one packet keeps; further elements are skipped (not an error).
inline constexpr size_t kRtpMaxExtensions = 16;
// Longest element value kept (the one-byte form's limit); longer two-byte-form elements are skipped.
inline constexpr size_t kRtpMaxExtensionValueBytes = 16;
// Largest RTP packet read or written (bigger ones are refused on both paths).
inline constexpr size_t kRtpMaxPacketBytes = 1500 * 2;
// Media payload bytes per packet the packetizers write at most.
inline constexpr size_t kRtpMaxPayloadBytes = 1200;
// abs-send-time: the header-extension value is 3 bytes (6.18 fixed-point seconds).
inline constexpr size_t kAbsSendTimeBytes = 3;

// Receive streams (SSRC sinks) one demultiplexer holds; more registrations are refused.
inline constexpr size_t kRtpMaxSsrcSinks = 32;
// RTCP listeners one demultiplexer holds.
inline constexpr size_t kRtpMaxRtcpSinks = 32;

// Send-side history: packets kept for retransmission (a power of two), how long (ms), how often
// one packet may be resent, and the least time between two resends of one packet (ms). A packet
// is kept as long as a receiver waits for it (a second beyond two round trips, the round trip
// taken at most as a second): a packet whose ask or resend was lost twice on a path of 150 ms
// each way is asked for again after the second and a half it was kept before.
inline constexpr size_t kRtpHistoryPackets = 1024;
inline constexpr int64_t kRtpHistoryMaxAgeMs = 3000;
inline constexpr int kRtpHistoryMaxResends = 4;
inline constexpr int64_t kRtpHistoryMinResendIntervalMs = 5;

// RTP clock rates.
inline constexpr uint32_t kVideoRtpClockRate = 90000;
inline constexpr uint32_t kAudioRtpClockRate = 48000;

}  // namespace quorvel::engine
