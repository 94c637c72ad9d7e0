#include "engine/video/sendratecontrol.h"

#include <algorithm>
#include <cmath>

#include "engine/base/mediaclock.h"

namespace quorvel::engine {

std::unique_ptr<SendRateControl> makeSendRateControl(int startKbps, int minKbps, SendRateRule rule, int maxKbps) {
    if (rule == SendRateRule::Estimator) {
        return std::make_unique<EstimatorRateControl>(startKbps, minKbps, MediaClock::steadyMs(), maxKbps);
    }
    return std::make_unique<LossBasedRateControl>(startKbps, minKbps);
}

EstimatorRateControl::EstimatorRateControl(int startKbps, int minKbps, int64_t nowMs, int maxKbps)
    : encodeGate_(nowMs), lastTickMs_(nowMs), lastFetchMs_(nowMs) {
    bwe_.SetMinMaxBitrate(minKbps * 1000, maxKbps > 0 ? maxKbps * 1000 : 0);
    bwe_.SetSendBitrate(std::max(startKbps, minKbps) * 1000);
}

int EstimatorRateControl::targetKbps() const {
    int bps = 0;
    bwe_.CurrentEstimate(&bps, nullptr, nullptr);
    return bps / 1000;
}

void EstimatorRateControl::onReceiverReport(int64_t nowMs, const std::vector<RtcpReportBlock>& blocks, int64_t rttMs) {
    if (blocks.empty()) return;
    // Loss weighted by the packets each block covers; the mean jitter of the blocks.
    uint64_t jitterSum = 0;
    int64_t lostQ8 = 0;
    int packets = 0;
    for (const auto& b : blocks) {
        jitterSum += b.jitter;
        int covered = 0;
        if (haveSequence_) {
            const int64_t d = static_cast<int64_t>(b.extendedHighestSequence) - lastHighestSequence_;
            covered = static_cast<int>(std::clamp<int64_t>(d, 0, 1 << 16));
        }
        haveSequence_ = true;
        lastHighestSequence_ = b.extendedHighestSequence;
        lostQ8 += static_cast<int64_t>(b.fractionLost) * covered;
        packets += covered;
    }
    const int fraction = packets > 0 ? static_cast<int>(lostQ8 / packets) : blocks.back().fractionLost;
    const auto jitter = static_cast<uint32_t>(jitterSum / blocks.size());
    bwe_.UpdateReceiverBlock(fraction, std::max<int64_t>(rttMs, 0), packets, nowMs, jitter);
}

void EstimatorRateControl::onRemoteEstimate(int64_t nowMs, uint32_t bps) {
    bwe_.UpdateReceiverEstimate(nowMs, static_cast<int>(std::min<uint32_t>(bps, INT32_MAX)));
}

void EstimatorRateControl::onSuggestedMax(int64_t nowMs, uint32_t bps) {
    bwe_.UpdateExtSuggestMaxBitrate(nowMs, static_cast<int>(std::min<uint32_t>(bps, INT32_MAX)));
}

void EstimatorRateControl::onTick(int64_t nowMs) {
    if (nowMs - lastTickMs_ < kEstimatorTickMs) return;
    lastTickMs_ = nowMs;
    bwe_.UpdateEstimate(nowMs);
}

void EstimatorRateControl::onStatisticsFetch(int64_t nowMs, int targetBps, uint64_t bytesSent) {
    if (!encodeGate_.shouldReport(nowMs)) return;
    const int64_t spanMs = std::max<int64_t>(nowMs - lastFetchMs_, 1);
    const uint64_t bytes = bytesSent >= lastBytesSent_ ? bytesSent - lastBytesSent_ : 0;
    const auto transmit = static_cast<int>(std::min<uint64_t>(bytes * 8000 / static_cast<uint64_t>(spanMs), INT32_MAX));
    lastFetchMs_ = nowMs;
    lastBytesSent_ = bytesSent;
    bwe_.SetActualEncodeBitrate(targetBps, transmit, 0, transmit, nowMs);
}

LossBasedRateControl::LossBasedRateControl(int startKbps, int minKbps)
    : start_(std::max(startKbps, minKbps)), min_(minKbps), target_(start_) {}

void LossBasedRateControl::onReportBlock(int64_t nowMs, const RtcpReportBlock& block) {
    int fraction = block.fractionLost;
    if (fraction > kRateLossHighFraction) {
        if (highReports_++ == 0) highSinceMs_ = nowMs;
        if (highReports_ >= 2 && nowMs - highSinceMs_ >= kRateLossSustainMs) {
            double through = static_cast<double>(target_) * (1.0 - fraction / 256.0) * kRateLossDecreaseMargin;
            target_ = std::max(min_, std::min(target_, static_cast<int>(std::floor(through))));
            highReports_ = 0;
        }
        return;
    }
    highReports_ = 0;
    if (fraction < kRateLossLowFraction && target_ < start_ && (!increased_ || nowMs - lastIncreaseMs_ >= 1000)) {
        increased_ = true;
        lastIncreaseMs_ = nowMs;
        target_ = std::min(start_, std::max(target_ + 1, static_cast<int>(std::ceil(target_ * kRateIncreasePerSecond))));
    }
}

}  // namespace quorvel::engine
