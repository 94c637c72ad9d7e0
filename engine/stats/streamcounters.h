#pragma once
// The counters that the engine's send and receive streams, the bandwidth estimator and the
// transport keep for statistics, and the legacy statistics reports made from one snapshot of them
// (what `getStats` answers).
//
// Reports made:
// - type "ssrc", id "ssrc_<ssrc>_send": "googTrackId", "googCodecName", "bytesSent",
//   "packetsSent", "packetsLost", "googRtt"; video adds "googFrameWidthInput",
//   "googFrameHeightInput", "googFrameRateInput", "googFrameWidthSent", "googFrameHeightSent",
//   "googFrameRateSent".
// - type "ssrc", id "ssrc_<ssrc>_recv": "googTrackId", "googCodecName", "bytesReceived",
//   "packetsReceived", "packetsLost"; video adds "googFrameWidthReceived",
//   "googFrameHeightReceived", "googFrameRateReceived", "googFrameRateDecoded",
//   "googFrameRateOutput" (always present on video, so a reader can tell the kinds apart).
// - type "VideoBwe", id "bweforvideo": "googAvailableSendBandwidth",
//   "googAvailableReceiveBandwidth" (bit/s).
// - type "googCandidatePair", id "Conn-<transport>-<component>-<index>": "googActiveConnection"
//   ("true"/"false"), "googRtt", "googLocalCandidateType", "googRemoteCandidateType" ("local",
//   "stun", "peerreflexive", "relay").
// Values are decimal texts. An unknown round-trip time is written as -1.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/peerconnection.h"

namespace quorvel::engine {

enum class StatsMediaKind : uint8_t { Audio = 0, Video = 1 };

struct SendStreamCounters {
    uint32_t ssrc = 0;
    StatsMediaKind kind = StatsMediaKind::Audio;
    std::string trackId;
    std::string codecName;
    uint64_t bytesSent = 0;    // payload bytes
    uint64_t packetsSent = 0;  // RTP packets, retransmissions included
    int64_t packetsLost = 0;   // cumulative, as the peer's last receiver report says
    int64_t rttMs = -1;        // from the peer's last receiver report; -1 unknown
    // Video: the frames the encoder is given and those it sends.
    int32_t frameWidthInput = 0;
    int32_t frameHeightInput = 0;
    int32_t frameRateInput = 0;
    int32_t frameWidthSent = 0;
    int32_t frameHeightSent = 0;
    int32_t frameRateSent = 0;
};

struct ReceiveStreamCounters {
    uint32_t ssrc = 0;
    StatsMediaKind kind = StatsMediaKind::Audio;
    std::string trackId;
    std::string codecName;
    uint64_t bytesReceived = 0;  // payload bytes
    uint64_t packetsReceived = 0;
    int64_t packetsLost = 0;  // cumulative: expected minus received
    // Video: the frames received (assembled), decoded and handed to the renderers.
    int32_t frameWidthReceived = 0;
    int32_t frameHeightReceived = 0;
    int32_t frameRateReceived = 0;
    int32_t frameRateDecoded = 0;
    int32_t frameRateOutput = 0;
};

struct BandwidthCounters {
    int64_t availableSendBps = 0;
    int64_t availableReceiveBps = 0;
};

enum class StatsCandidateType : uint8_t { Host = 0, ServerReflexive = 1, PeerReflexive = 2, Relay = 3 };

struct CandidatePairCounters {
    std::string transportName = "audio";  // the bundled transport's first section
    int component = 1;
    bool active = false;
    int64_t rttMs = -1;
    StatsCandidateType localType = StatsCandidateType::Host;
    StatsCandidateType remoteType = StatsCandidateType::Host;
};

// Everything one `getStats` answer is made from.
struct StatsSnapshot {
    std::vector<SendStreamCounters> send;
    std::vector<ReceiveStreamCounters> receive;
    bool hasBandwidth = false;
    BandwidthCounters bandwidth;
    std::vector<CandidatePairCounters> candidatePairs;
};

// The legacy text of a candidate type ("local", "stun", "peerreflexive", "relay").
const char* legacyCandidateTypeName(StatsCandidateType type);

// The reports of one snapshot: candidate pairs first, then the bandwidth report, then the send
// and receive streams in the order given.
std::vector<LegacyStatsReport> buildLegacyStatsReports(const StatsSnapshot& snapshot, double timestampMs);

// A counter record that one thread updates and another reads as a whole.
template <class Counters>
class CounterCell {
public:
    template <class Fn>
    void update(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        fn(value_);
    }
    Counters snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    Counters value_{};
};

}  // namespace quorvel::engine
