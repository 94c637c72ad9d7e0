#pragma once
// Size caps and intervals of the engine's RTCP.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

// Packets (blocks) one compound holds at most; further ones are skipped and counted.
inline constexpr size_t kRtcpMaxPacketsPerCompound = 64;
// Largest compound read or written.
inline constexpr size_t kRtcpMaxCompoundBytes = 1500;
// NACKed sequence numbers one compound yields at most (the FCI list is cut there).
inline constexpr size_t kRtcpMaxNackSequenceNumbers = 512;
// FIR entries, REMB SSRCs and BYE SSRCs kept per message.
inline constexpr size_t kRtcpMaxFirEntries = 32;
inline constexpr size_t kRtcpMaxRembSsrcs = 32;
// Report blocks per SR or RR (the 5-bit count).
inline constexpr size_t kRtcpMaxReportBlocks = 31;
// SDES chunks per packet (the 5-bit count).
inline constexpr size_t kRtcpMaxSdesChunks = 31;
// The ESMB item: 20 bytes; the bitrate is in its bytes 4-7.
inline constexpr size_t kRtcpEsmbItemBytes = 20;

// Regular reports: about once a second per stream (the first one soon after start).
inline constexpr int64_t kRtcpReportIntervalMs = 1000;
inline constexpr int64_t kRtcpFirstReportDelayMs = 100;

}  // namespace quorvel::engine
