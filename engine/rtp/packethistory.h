#pragma once
// The send side's history of RTP packets for retransmission: the last kRtpHistoryPackets packets
// of one SSRC by sequence number, each for at most kRtpHistoryMaxAgeMs. A packet is handed out
// for a resend at most kRtpHistoryMaxResends times and not twice within
// kRtpHistoryMinResendIntervalMs (a burst of NACKs for one loss sends it once).
//
// Thread-safety: all operations lock (the encoder thread stores, the network thread resends).

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/rtp/rtpconstants.h"
#include "engine/rtp/rtppacket.h"

namespace quorvel::engine {

class RtpPacketHistory {
public:
    // `capacity` is rounded up to a power of two (at least 16).
    explicit RtpPacketHistory(size_t capacity = kRtpHistoryPackets, int64_t maxAgeMs = kRtpHistoryMaxAgeMs);

    // Stores the packet as sent (unprotected bytes) under its sequence number.
    void put(const RtpPacket& packet, int64_t nowMs) { put(RtpPacket(packet), nowMs); }
    void put(RtpPacket&& packet, int64_t nowMs);
    // The packet for a resend: nullopt when it is not held (never sent, overwritten, too old) or
    // its resend budget or interval (at least `minIntervalMs` since its last resend) says no. A
    // packet returned counts as resent at `nowMs`.
    std::optional<RtpPacket> takeForResend(uint16_t sequenceNumber, int64_t nowMs,
                                           int64_t minIntervalMs = kRtpHistoryMinResendIntervalMs);
    // Whether takeForResend would hand the packet out now.
    bool resendDue(uint16_t sequenceNumber, int64_t nowMs, int64_t minIntervalMs = kRtpHistoryMinResendIntervalMs) const;
    // Whether `sequenceNumber` is held (regardless of the resend budget).
    bool contains(uint16_t sequenceNumber, int64_t nowMs) const;
    size_t capacity() const { return slots_.size(); }
    uint64_t resendCount() const;

private:
    struct Slot {
        bool used = false;
        uint16_t seq = 0;
        int64_t storedMs = 0;
        int64_t lastResendMs = 0;
        int resends = 0;
        RtpPacket packet;
    };
    bool dueLocked(const Slot& s, uint16_t seq, int64_t nowMs, int64_t minIntervalMs) const;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    int64_t maxAgeMs_;
    uint64_t resent_ = 0;
};

}  // namespace quorvel::engine
