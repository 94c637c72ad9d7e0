#include "engine/rtcp/receivestatistics.h"

#include <algorithm>
#include <cmath>

#include "engine/rtp/rtppacket.h"

namespace quorvel::engine {

ReceiveStatistics::ReceiveStatistics(uint32_t ssrc, uint32_t clockRate) : ssrc_(ssrc), clockRate_(clockRate ? clockRate : 90000) {}

void ReceiveStatistics::onPacket(uint16_t seq, uint32_t rtpTimestamp, size_t payloadBytes, int64_t arrivalMs, bool retransmission) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
        started_ = true;
        baseSeq_ = seq;
        maxSeq_ = seq;
    } else if (seqNewerThan(seq, maxSeq_)) {
        if (seq < maxSeq_) cycles_ += 65536;
        maxSeq_ = seq;
    } else if (seqNewerThan(baseSeq_, seq)) {
        // Sent before the first packet received and come after it (the first ones reordered, or
        // held until the keys were ready): the count starts from it, or it would count as
        // received beyond what was expected and take the loss below zero. Across the wrap, the
        // numbers since it count as one cycle.
        if (seq > baseSeq_) cycles_ += 65536;
        baseSeq_ = seq;
    }
    ++received_;
    bytes_ += payloadBytes;
    if (retransmission) return;
    int64_t arrivalRtp = arrivalMs * static_cast<int64_t>(clockRate_) / 1000;
    int64_t transit = arrivalRtp - static_cast<int64_t>(rtpTimestamp);
    if (haveTransit_) {
        int64_t d = transit - lastTransit_;
        // The RTP time stamp wraps: a difference beyond half the range is a wrap, not a jump.
        d = static_cast<int32_t>(static_cast<uint32_t>(d));
        jitter_ += (std::fabs(static_cast<double>(d)) - jitter_) / 16.0;
    }
    haveTransit_ = true;
    lastTransit_ = transit;
}

std::optional<RtcpReportBlock> ReceiveStatistics::reportBlock(uint32_t lastSrNtpMiddle, int64_t lastSrArrivalMs, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return std::nullopt;
    RtcpReportBlock r;
    r.sourceSsrc = ssrc_;
    uint32_t extended = cycles_ + maxSeq_;
    uint64_t expected = static_cast<uint64_t>(extended) - baseSeq_ + 1;
    int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
    r.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    uint64_t expectedInterval = expected - expectedPrior_;
    uint64_t receivedInterval = received_ - receivedPrior_;
    expectedPrior_ = expected;
    receivedPrior_ = received_;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - static_cast<int64_t>(receivedInterval);
    r.fractionLost = (expectedInterval == 0 || lostInterval <= 0) ? 0 : static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / static_cast<int64_t>(expectedInterval)));
    r.extendedHighestSequence = extended;
    r.jitter = static_cast<uint32_t>(jitter_);
    if (lastSrNtpMiddle != 0) {
        r.lastSr = lastSrNtpMiddle;
        int64_t delay = nowMs - lastSrArrivalMs;
        r.delaySinceLastSr = delay > 0 ? static_cast<uint32_t>((delay * 65536) / 1000) : 0;
    }
    return r;
}

ReceiveCounters ReceiveStatistics::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ReceiveCounters c;
    c.packets = received_;
    c.bytes = bytes_;
    if (started_) {
        uint32_t extended = cycles_ + maxSeq_;
        c.lost = static_cast<int64_t>(static_cast<uint64_t>(extended) - baseSeq_ + 1) - static_cast<int64_t>(received_);
        c.extendedHighest = extended;
    }
    c.jitter = static_cast<uint32_t>(jitter_);
    return c;
}

}  // namespace quorvel::engine
