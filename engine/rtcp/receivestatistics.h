#pragma once
// Receive statistics of one remote SSRC (RFC 3550 section 6.4.1 and appendix A): extended highest
// sequence number, cumulative and fractional loss, interarrival jitter, and the report block
// our receiver report carries about it.
//
// Thread-safety: all operations lock (packets arrive on the network thread, reports and
// statistics are read on others).

#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/rtcp/rtcppacket.h"

namespace quorvel::engine {

struct ReceiveCounters {
    uint64_t packets = 0;
    uint64_t bytes = 0;  // payload bytes
    int64_t lost = 0;    // expected minus received (may be negative with duplicates)
    uint32_t jitter = 0; // RTP timestamp units
    uint32_t extendedHighest = 0;
};

class ReceiveStatistics {
public:
    explicit ReceiveStatistics(uint32_t ssrc, uint32_t clockRate);

    // One media packet. `arrivalMs` is the steady clock; a retransmission counts as received but
    // takes no part in the jitter.
    void onPacket(uint16_t sequenceNumber, uint32_t rtpTimestamp, size_t payloadBytes, int64_t arrivalMs,
                  bool retransmission = false);
    // The report block about this SSRC, given the last SR heard from it (ntp middle 32 bits and
    // its arrival time) and now; advances the fraction-lost window. Nullopt before any packet.
    std::optional<RtcpReportBlock> reportBlock(uint32_t lastSrNtpMiddle, int64_t lastSrArrivalMs, int64_t nowMs);
    ReceiveCounters counters() const;
    uint32_t ssrc() const { return ssrc_; }

private:
    uint32_t ssrc_;
    uint32_t clockRate_;
    mutable std::mutex mutex_;
    bool started_ = false;
    uint16_t baseSeq_ = 0;
    uint16_t maxSeq_ = 0;
    uint32_t cycles_ = 0;
    uint64_t received_ = 0;
    uint64_t bytes_ = 0;
    uint64_t expectedPrior_ = 0;
    uint64_t receivedPrior_ = 0;
    double jitter_ = 0;
    bool haveTransit_ = false;
    int64_t lastTransit_ = 0;
};

}  // namespace quorvel::engine
