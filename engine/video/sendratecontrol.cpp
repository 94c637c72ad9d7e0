#include "engine/video/sendratecontrol.h"

#include <algorithm>
#include <cmath>
#include <iterator>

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

int EstimatorRateControl::estimateKbps() const {
    int bps = 0;
    bwe_.CurrentEstimate(&bps, nullptr, nullptr);
    return bps / 1000;
}

int EstimatorRateControl::targetKbps() const { return guard_.apply(estimateKbps()); }

void EstimatorRateControl::onNack(int64_t nowMs, const std::vector<uint16_t>& sequenceNumbers) {
    guard_.onNack(nowMs, sequenceNumbers);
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
    guard_.onReport(nowMs, fraction, packets, rttMs);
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
    guard_.onTick(nowMs, nextSequence_, estimateKbps());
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

namespace quorvel::engine {

void PathGuard::onReport(int64_t nowMs, int fraction, int packets, int64_t rttMs) {
    if (packets > 0) {
        reportLostQ8_ += static_cast<int64_t>(std::clamp(fraction, 0, 255)) * packets;
        reportPackets_ += packets;
        // What reached the receiver since its last report against what we sent in as long: at a
        // full queue that is the path's rate, while the fraction lost still covers packets sent
        // before the queue filled (the report lags by the queue's delay).
        if (started_ && lastReportMs_ >= 0 && nowMs > lastReportMs_) {
            int64_t sentBefore = sentAt_.front().second;
            for (const auto& [t, n] : sentAt_) {
                if (t >= lastReportMs_) break;
                sentBefore = n;
            }
            const int64_t sent = next_ - sentBefore;
            if (sent >= kGuardLossMinPackets) {
                const double received = packets * (256.0 - std::clamp(fraction, 0, 255)) / 256.0;
                throughShare_ = std::min(1.0, received / static_cast<double>(sent));
                throughShareMs_ = nowMs;
            }
        }
    }
    // The packets a report covers are counted from the report before it, whatever that covered.
    lastReportMs_ = nowMs;
    if (rttMs < 0) return;
    rttMs_ = rttMs;
    while (!rtts_.empty() && nowMs - rtts_.front().first >= kGuardMinRttWindowMs) rtts_.pop_front();
    while (!rtts_.empty() && rtts_.back().second >= rttMs) rtts_.pop_back();
    rtts_.emplace_back(nowMs, rttMs);
    standingMs_ = rttMs - rtts_.front().second;
    if (standingMs_ <= kGuardQueueDelayMs) {
        draining_ = false;
        return;
    }
    if (!draining_) drainStartMs_ = nowMs;
    draining_ = true;
    drainSeenMs_ = nowMs;
    if (nowMs - drainStartMs_ >= kGuardDrainMaxMs) {
        // Sending half as much for that long would have emptied a queue of ours: the path's own
        // delay grew (a longer route), and this round trip is its new base.
        rtts_.clear();
        rtts_.emplace_back(nowMs, rttMs);
        standingMs_ = 0;
        draining_ = false;
    }
}

void PathGuard::onNack(int64_t, const std::vector<uint16_t>& sequenceNumbers) {
    if (!started_) return;
    if (!sequenceNumbers.empty()) nacksHeard_ = true;
    for (uint16_t seq : sequenceNumbers) {
        // How far before the next packet it was sent; a number ahead of it (or half the number
        // space back) is none of ours.
        const auto back = static_cast<uint16_t>(lastSequence_ - seq);
        if (back == 0 || back >= 0x8000) continue;
        const int64_t number = next_ - back;
        if (number >= rangeStart_) nacked_.insert(number);
    }
}

void PathGuard::onTick(int64_t nowMs, uint16_t nextSequence, int ruleKbps) {
    if (draining_ && nowMs - drainSeenMs_ >= kGuardDrainHoldMs) draining_ = false;
    if (!started_) {
        started_ = true;
        lastSequence_ = nextSequence;
        next_ = rangeStart_ = 0;
        lastValueMs_ = nowMs;
        sentAt_.emplace_back(nowMs, next_);
        return;
    }
    next_ += static_cast<uint16_t>(nextSequence - lastSequence_);
    lastSequence_ = nextSequence;
    if (sentAt_.empty() || sentAt_.back().second != next_) sentAt_.emplace_back(nowMs, next_);
    while (sentAt_.size() > 1 && nowMs - sentAt_[1].first >= kGuardSentHistoryMs) sentAt_.pop_front();
    if (nowMs - lastValueMs_ < kGuardLossIntervalMs) return;
    // The packets whose NACKs have had time to come: those sent a round trip and a margin ago.
    const int64_t settledMs = nowMs - std::max<int64_t>(rttMs_, 0) - kGuardNackWaitMs;
    int64_t rangeEnd = rangeStart_;
    for (const auto& [t, n] : sentAt_) {
        if (t > settledMs) break;
        rangeEnd = n;
    }
    if (rangeEnd - rangeStart_ < kGuardLossMinPackets) return;
    // A peer that never NACKs tells of loss only in its reports (some send one every five
    // seconds): a stretch without one is no news, not a clean path.
    if (reportPackets_ == 0 && !nacksHeard_) return;
    const int64_t packets = rangeEnd - rangeStart_;
    const int64_t valueStart = rangeStart_;
    const auto nackedInRange = static_cast<int64_t>(
        std::distance(nacked_.lower_bound(rangeStart_), nacked_.lower_bound(rangeEnd)));
    nacked_.erase(nacked_.begin(), nacked_.lower_bound(rangeEnd));
    rangeStart_ = rangeEnd;
    lastValueMs_ = nowMs;
    const int byReports = reportPackets_ > 0 ? static_cast<int>(std::min<int64_t>(reportLostQ8_ / reportPackets_, 255)) : 0;
    const int byNacks = static_cast<int>(std::min<int64_t>(nackedInRange * 256 / packets, 255));
    reportLostQ8_ = reportPackets_ = 0;
    const int loss = std::max(byReports, byNacks);
    lastLoss_ = loss;

    const int current = ceiling_ > 0 ? std::min(ceiling_, ruleKbps) : ruleKbps;
    if (loss > kGuardHighLossFraction) {
        const int64_t spacing = std::max<int64_t>(kGuardLossIntervalMs, std::max<int64_t>(rttMs_, 0) + kGuardDecreaseExtraMs);
        if (lastDecreaseMs_ >= 0 && nowMs - lastDecreaseMs_ < spacing) return;
        // Packets sent before the last decrease went at the old rate: their loss (NACKs come a
        // round trip later, and later still through a full queue) is what that decrease answered.
        if (valueStart < decreasedAt_) return;
        double through = static_cast<double>(current) * (1.0 - loss / 256.0) * kGuardDecreaseMargin;
        if (throughShareMs_ > lastDecreaseMs_)
            through = std::min(through, static_cast<double>(current) * throughShare_ * kGuardDecreaseMargin);
        int next = static_cast<int>(std::floor(through));
        // Without a standing queue the loss is not ours: it stays whatever we send.
        if (standingMs_ <= kGuardQueueDelayMs) next = std::max(next, std::min(current, kGuardRandomLossFloorKbps));
        ceiling_ = std::max(1, std::min(current, next));
        lastDecreaseMs_ = nowMs;
        decreasedAt_ = next_;
        return;
    }
    if (loss < kGuardLowLossFraction && ceiling_ > 0) {
        if (lastIncreaseMs_ >= 0 && nowMs - lastIncreaseMs_ < kGuardLossIntervalMs) return;
        lastIncreaseMs_ = nowMs;
        ceiling_ = std::max(ceiling_ + 1, static_cast<int>(std::ceil(ceiling_ * kGuardIncreasePerSecond)));
        if (ceiling_ >= ruleKbps) ceiling_ = 0;
    }
}

int PathGuard::apply(int ruleKbps) const {
    int kbps = ceiling_ > 0 ? std::min(ceiling_, ruleKbps) : ruleKbps;
    if (draining_) kbps = static_cast<int>(kbps * kGuardDrainShare);
    return kbps;
}

}  // namespace quorvel::engine
