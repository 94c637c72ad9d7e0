#pragma once
// The receiving half of RTCP for one local endpoint (a send stream, a receive stream, or both):
// reads each compound, keeps what later reports need (the last SR of each remote SSRC, the
// round-trip time) and delivers the rest to observers once the whole compound was read, in this
// order: NACK (and then its length to the bandwidth observer), PLI/FIR key-frame requests, REMB,
// ESMB, receiver-report blocks. Feedback is delivered only when it names one of our SSRCs.
//
// Thread-safety: `incoming` runs on the transport's receive thread; the getters lock and may be
// called from any thread. Observers are called on the receive thread, outside the lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/rtcp/rtcppacket.h"

namespace quorvel::engine {

// What the send side's bandwidth control hears from RTCP. Empty default bodies: an observer takes
// only what it needs (an audio channel's observer ignores ESMB).
class RtcpBandwidthObserver {
public:
    virtual ~RtcpBandwidthObserver() = default;
    virtual void OnReceivedEstimatedBitrate(uint32_t bitrateBps) { (void)bitrateBps; }
    virtual void OnReceivedExtSuggestMaxBitrate(int64_t nowMs, uint32_t bitrateBps) {
        (void)nowMs;
        (void)bitrateBps;
    }
    virtual void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlock>& blocks, int64_t rttMs, int64_t nowMs) {
        (void)blocks;
        (void)rttMs;
        (void)nowMs;
    }
    virtual void OnReceivedNackLength(size_t length, int64_t nowMs) {
        (void)length;
        (void)nowMs;
    }
};

// What a send stream hears: retransmission and key-frame requests for its SSRC.
class RtcpFeedbackObserver {
public:
    virtual ~RtcpFeedbackObserver() = default;
    virtual void OnReceivedNack(const std::vector<uint16_t>& sequenceNumbers) { (void)sequenceNumbers; }
    virtual void OnReceivedKeyFrameRequest(bool fir) { (void)fir; }
};

struct RtcpReceivedSr {
    uint32_t ntpMiddle = 0;   // middle 32 bits of its NTP time
    int64_t arrivalMs = 0;    // our steady clock
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

class RtcpReceiver {
public:
    // `localSsrcs`: the SSRCs this endpoint sends with (feedback about others is not ours).
    explicit RtcpReceiver(std::set<uint32_t> localSsrcs);

    void setBandwidthObserver(std::shared_ptr<RtcpBandwidthObserver> observer);
    void setFeedbackObserver(std::shared_ptr<RtcpFeedbackObserver> observer);

    // One compound; `nowMs` is the steady clock, `nowNtp` the NTP time of now (for RTT).
    // False when the compound could not be read.
    bool incoming(const uint8_t* data, size_t size, int64_t nowMs, uint64_t nowNtp);

    std::optional<RtcpReceivedSr> lastSenderReport(uint32_t remoteSsrc) const;
    // The last RTT measured from a report block about one of our SSRCs (-1 when none yet).
    int64_t rttMs() const;
    // The last report block the peer sent about `localSsrc`.
    std::optional<RtcpReportBlock> lastReportAbout(uint32_t localSsrc) const;
    uint64_t malformedCount() const;

private:
    std::set<uint32_t> local_;
    mutable std::mutex mutex_;
    std::shared_ptr<RtcpBandwidthObserver> bandwidth_;
    std::shared_ptr<RtcpFeedbackObserver> feedback_;
    std::map<uint32_t, RtcpReceivedSr> lastSr_;
    std::map<uint32_t, RtcpReportBlock> reportsAboutUs_;
    int64_t rttMs_ = -1;
    uint64_t malformed_ = 0;
};

}  // namespace quorvel::engine
