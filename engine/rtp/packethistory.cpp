/*
 * Keeps sent packets in a fixed ring of slots indexed by the low bits of the sequence number.
 * Storing overwrites whatever held the slot, so lookups compare the full number and the age before
 * trusting it.
 */
#include "engine/rtp/packethistory.h"

#include <algorithm>

namespace quorvel::engine {

RtpPacketHistory::RtpPacketHistory(size_t capacity, int64_t maxAgeMs) : maxAgeMs_(maxAgeMs) {
    // A power of two lets a mask pick the slot: with 1024 slots, 5 and 1029 share slot 5. Growth
    // stops at 65536, the whole 16-bit range.
    size_t n = 16;
    while (n < capacity && n < 65536) n <<= 1;
    slots_.resize(n);
}

void RtpPacketHistory::put(RtpPacket&& packet, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[packet.sequenceNumber() & (slots_.size() - 1)];
    s.used = true;
    s.seq = packet.sequenceNumber();
    s.storedMs = nowMs;
    s.lastResendMs = 0;
    s.resends = 0;
    s.packet = std::move(packet);
}

// The caller must hold mutex_.
bool RtpPacketHistory::dueLocked(const Slot& s, uint16_t seq, int64_t nowMs, int64_t minIntervalMs) const {
    if (!s.used || s.seq != seq || nowMs - s.storedMs > maxAgeMs_) return false;
    if (s.resends >= kRtpHistoryMaxResends) return false;
    // The first resend needs no wait; later ones do, and a caller can lengthen the minimum
    // interval but not shorten it.
    return s.resends == 0 || nowMs - s.lastResendMs >= std::max(minIntervalMs, kRtpHistoryMinResendIntervalMs);
}

bool RtpPacketHistory::resendDue(uint16_t seq, int64_t nowMs, int64_t minIntervalMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dueLocked(slots_[seq & (slots_.size() - 1)], seq, nowMs, minIntervalMs);
}

std::optional<RtpPacket> RtpPacketHistory::takeForResend(uint16_t seq, int64_t nowMs, int64_t minIntervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[seq & (slots_.size() - 1)];
    if (!dueLocked(s, seq, nowMs, minIntervalMs)) return std::nullopt;
    ++s.resends;
    s.lastResendMs = nowMs;
    ++resent_;
    // Returns a copy, so the slot can serve further resends.
    return s.packet;
}

bool RtpPacketHistory::contains(uint16_t seq, int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Slot& s = slots_[seq & (slots_.size() - 1)];
    return s.used && s.seq == seq && nowMs - s.storedMs <= maxAgeMs_;
}

uint64_t RtpPacketHistory::resendCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resent_;
}

}  // namespace quorvel::engine
