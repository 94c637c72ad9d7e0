/*
 * Handles one RTCP compound in two phases. It is parsed without the lock; then, under the mutex,
 * the state that the getters read is updated and everything the observers will hear is gathered
 * into local variables. The lock is released before the observers are called, so they may call
 * back into the getters or setters, which take the same non-recursive mutex.
 */
#include "engine/rtcp/rtcpreceiver.h"

#include "engine/base/rtclog.h"

namespace quorvel::engine {

namespace {
constexpr size_t kMaxRemoteSenders = 32;
}

RtcpReceiver::RtcpReceiver(std::set<uint32_t> localSsrcs) : local_(std::move(localSsrcs)) {}

void RtcpReceiver::setBandwidthObserver(std::shared_ptr<RtcpBandwidthObserver> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    bandwidth_ = std::move(observer);
}

void RtcpReceiver::setFeedbackObserver(std::shared_ptr<RtcpFeedbackObserver> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    feedback_ = std::move(observer);
}

bool RtcpReceiver::incoming(const uint8_t* data, size_t size, int64_t nowMs, uint64_t nowNtp) {
    RtcpPacketInformation info;
    // A compound can be malformed and still return true, because blocks read before the broken one
    // are kept and handled below.
    bool ok = parseRtcpCompound(data, size, info);
    std::shared_ptr<RtcpBandwidthObserver> bandwidth;
    std::shared_ptr<RtcpFeedbackObserver> feedback;
    std::vector<uint16_t> nacked;
    bool keyRequest = false;
    bool fir = false;
    std::vector<RtcpReportBlock> blocks;
    int64_t rtt = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the early return, so a compound that yields nothing but is flagged
        // malformed still shows in the counter.
        if (info.malformed) ++malformed_;
        if (!ok) return false;
        // The copied shared_ptr keeps an observer alive through its calls even if a setter
        // replaces it meanwhile.
        bandwidth = bandwidth_;
        feedback = feedback_;
        for (const auto& sr : info.senderReports) {
            // Once the map is full, known SSRCs are still refreshed but new ones are ignored; no
            // entry is evicted.
            if (lastSr_.size() < kMaxRemoteSenders || lastSr_.count(sr.senderSsrc))
                lastSr_[sr.senderSsrc] = RtcpReceivedSr{ntpMiddle32(sr.ntp), nowMs, sr.packetCount, sr.octetCount};
        }
        auto takeBlocks = [&](const std::vector<RtcpReportBlock>& reports) {
            for (const auto& r : reports) {
                if (!local_.count(r.sourceSsrc)) continue;
                blocks.push_back(r);
                reportsAboutUs_[r.sourceSsrc] = r;
                // A zero lastSr means the peer has had no SR from us yet, so there is nothing to
                // measure.
                if (r.lastSr != 0) {
                    uint32_t now = ntpMiddle32(nowNtp);
                    // Modulo 2^32, so a wrap of the NTP middle bits does no harm. With now
                    // 0x00050000, lastSr 0x00030000 and delay 0x00018000, d is 0x8000, half a
                    // second, giving 500 ms.
                    uint32_t d = now - r.lastSr - r.delaySinceLastSr;
                    // A set top bit means the difference went negative, as clock skew can cause;
                    // that sample is dropped and the earlier RTT stays.
                    if (d < 0x80000000u) {
                        rtt = static_cast<int64_t>((static_cast<uint64_t>(d) * 1000) >> 16);
                        rttMs_ = rtt;
                    }
                }
            }
        };
        for (const auto& sr : info.senderReports) takeBlocks(sr.reports);
        for (const auto& rr : info.receiverReports) takeBlocks(rr.reports);
        for (const auto& n : info.nacks)
            if (local_.count(n.mediaSsrc)) nacked.insert(nacked.end(), n.sequenceNumbers.begin(), n.sequenceNumbers.end());
        for (const auto& p : info.plis) keyRequest = keyRequest || local_.count(p.mediaSsrc) > 0;
        for (const auto& f : info.firs)
            for (const auto& e : f.entries)
                if (local_.count(e.ssrc)) fir = true;
        // Without a new sample the observer gets the last known RTT, or -1 if there has been none.
        if (rtt < 0) rtt = rttMs_;
    }
    if (!nacked.empty()) {
        if (feedback) feedback->OnReceivedNack(nacked);
        if (bandwidth) bandwidth->OnReceivedNackLength(nacked.size(), nowMs);
    }
    // All PLIs and FIRs of a compound merge into one call; the flag is true if at least one FIR
    // entry named us.
    if ((keyRequest || fir) && feedback) feedback->OnReceivedKeyFrameRequest(fir);
    if (bandwidth) {
        if (info.hasRemb) {
            // Saturates, since a plain cast would turn 2^32 bps into 0.
            uint32_t bps = info.remb.bitrateBps > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(info.remb.bitrateBps);
            bandwidth->OnReceivedEstimatedBitrate(bps);
        }
        if (info.hasEsmb) {
            LogMessage::logf(LogSeverity::Verbose, "Incoming ESMB: %u", info.esmb.bitrateBps);
            bandwidth->OnReceivedExtSuggestMaxBitrate(nowMs, info.esmb.bitrateBps);
        }
        if (!blocks.empty()) bandwidth->OnReceivedRtcpReceiverReport(blocks, rtt, nowMs);
    }
    return true;
}

std::optional<RtcpReceivedSr> RtcpReceiver::lastSenderReport(uint32_t remoteSsrc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastSr_.find(remoteSsrc);
    if (it == lastSr_.end()) return std::nullopt;
    return it->second;
}

int64_t RtcpReceiver::rttMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rttMs_;
}

std::optional<RtcpReportBlock> RtcpReceiver::lastReportAbout(uint32_t localSsrc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = reportsAboutUs_.find(localSsrc);
    if (it == reportsAboutUs_.end()) return std::nullopt;
    return it->second;
}

uint64_t RtcpReceiver::malformedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
}

}  // namespace quorvel::engine
