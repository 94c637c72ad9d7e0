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
    guard_.onRemoteEstimate(nowMs, static_cast<int>(bps / 1000));
}

void EstimatorRateControl::onSuggestedMax(int64_t nowMs, uint32_t bps) {
    bwe_.UpdateExtSuggestMaxBitrate(nowMs, static_cast<int>(std::min<uint32_t>(bps, INT32_MAX)));
}

void EstimatorRateControl::onTick(int64_t nowMs) {
    if (nowMs - lastTickMs_ < kEstimatorTickMs) return;
    lastTickMs_ = nowMs;
    bwe_.UpdateEstimate(nowMs);
    guard_.onTick(nowMs, nextSequence_, estimateKbps(), static_cast<int64_t>(std::min<uint64_t>(bytesSent_, INT64_MAX)));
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
        // What reached the receiver against what we sent in as long, over a second or more of
        // reports: at a full queue that is the path's rate, while the fraction lost still covers
        // packets sent before the queue filled (the report lags by the queue's delay). A peer that
        // reports with every NACK reports a few times a second, and one short span (a report
        // about the few packets that came through as the queue filled, against a burst of ours)
        // says nothing of the path's rate: taken alone, it cut the rate to a sixth of it.
        if (started_ && lastReportMs_ >= 0 && nowMs > lastReportMs_) {
            if (shareFromMs_ < 0) {
                shareFromMs_ = lastReportMs_;
                shareReceived_ = 0;
            }
            shareReceived_ += packets * (256.0 - std::clamp(fraction, 0, 255)) / 256.0;
            if (nowMs - shareFromMs_ >= kGuardLossIntervalMs) {
                int64_t sentBefore = sentAt_.front().next;
                for (const auto& e : sentAt_) {
                    if (e.ms >= shareFromMs_) break;
                    sentBefore = e.next;
                }
                const int64_t sent = next_ - sentBefore;
                if (sent >= kGuardLossMinPackets) {
                    throughShare_ = std::min(1.0, shareReceived_ / static_cast<double>(sent));
                    throughShareMs_ = nowMs;
                }
                shareFromMs_ = -1;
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
    const int64_t standing = rttMs - rtts_.front().second;
    // A report measures the round trip of a sender report of ours sent a report interval or more
    // before it came: one without the delay the asks showed since is older news than they are.
    if (standing <= kGuardQueueDelayMs && nackDrainUntilMs_ >= 0 && nowMs < nackDrainUntilMs_) return;
    standingMs_ = standing;
    if (standingMs_ <= kGuardQueueDelayMs) {
        queueGone();
        return;
    }
    if (!draining_) {
        drainStartMs_ = nowMs;
        // A decrease taken while this queue built (within its round trip) answered its overflow.
        if (lastDecreaseMs_ >= 0 && nowMs - lastDecreaseMs_ <= rttMs) overflowCut_ = true;
    }
    draining_ = true;
    drainSeenMs_ = nowMs;
    if (nowMs - drainStartMs_ >= kGuardDrainMaxMs + 2 * standingMs_) {
        // Sending half as much for that long would have emptied a queue of ours: the path's own
        // delay grew (a longer route), and this round trip is its new base.
        rtts_.clear();
        rtts_.emplace_back(nowMs, rttMs);
        standingMs_ = 0;
        queueGone();
    }
}

void PathGuard::queueGone() {
    // The packets sent while the queue stood met its overflow, and the decrease taken then
    // answered it: their NACKs, which come through the queue a second or more late, and the
    // reports that still cover them must not cut the rate again now that it has drained. Loss of
    // the packets sent from here on is news.
    if (overflowCut_) decreasedAt_ = std::max(decreasedAt_, next_);
    draining_ = false;
    overflowCut_ = false;
    nackDrainUntilMs_ = -1;
}

void PathGuard::onRemoteEstimate(int64_t nowMs, int kbps) {
    // The first estimate may come before the receiver has measured anything of ours.
    const bool first = !rembHeard_;
    rembHeard_ = true;
    if (first || !started_ || kbps <= 0) return;
    // What the stream sent over the last loss interval (payload bytes, resends included).
    const Sent* from = nullptr;
    for (const auto& e : sentAt_) {
        if (nowMs - e.ms <= kGuardLossIntervalMs) {
            from = &e;
            break;
        }
    }
    const Sent& to = sentAt_.back();
    if (!from || from == &to || from->bytes < 0 || to.bytes < from->bytes || to.ms - from->ms < kGuardLossIntervalMs / 2) return;
    const double sentKbps = static_cast<double>(to.bytes - from->bytes) * 8.0 / static_cast<double>(to.ms - from->ms);
    if (kbps >= sentKbps * kGuardRembFallShare) return;
    if (!draining_) drainStartMs_ = nowMs;
    draining_ = true;
    // The rule follows the estimate down: that fall is the overflow's one cut, and the loss the
    // NACKs and reports tell of through the queue afterwards is of the same overflow.
    overflowCut_ = true;
    nackDrainUntilMs_ = std::max(nackDrainUntilMs_, nowMs + kGuardRembDrainHoldMs);
}

void PathGuard::onNack(int64_t nowMs, const std::vector<uint16_t>& sequenceNumbers) {
    if (!started_) return;
    if (!sequenceNumbers.empty()) nacksHeard_ = true;
    const int64_t oldest = sentAt_.front().next;  // older packets are no longer matched
    int64_t shortestMs = -1;  // the shortest time from a packet's sending to the first ask for it
    for (uint16_t seq : sequenceNumbers) {
        // How far before the next packet it was sent; a number ahead of it (or half the number
        // space back) is none of ours.
        const auto back = static_cast<uint16_t>(lastSequence_ - seq);
        if (back == 0 || back >= 0x8000) continue;
        const int64_t number = next_ - back;
        if (number < oldest || !nacked_.insert(number).second) continue;
        // Its value was formed before the ask came: the next one reaches back to it, unless the
        // packet went before the last decrease (that decrease answered its loss).
        if (number < rangeStart_ && number >= decreasedAt_) lateFrom_ = std::min(lateFrom_, number);
        // It was sent before the first tick that counted it.
        auto counted = std::upper_bound(sentAt_.begin(), sentAt_.end(), number,
                                        [](int64_t n, const Sent& e) { return n < e.next; });
        if (counted == sentAt_.end()) continue;
        const int64_t waitedMs = nowMs - counted->ms;
        if (shortestMs < 0 || waitedMs < shortestMs) shortestMs = waitedMs;
    }
    // The first ask for a lost packet comes a round trip after it was sent (the receiver asks as
    // soon as a later packet shows the gap): one that took longer shows the round trip grew.
    // The shortest of the last kGuardLossIntervalMs, from two asks at least: an ask repeated
    // because the first one was lost looks like a first one that took twice as long.
    if (shortestMs < 0) return;
    while (!nackWaits_.empty() && (nowMs - nackWaits_.front().first >= kGuardLossIntervalMs ||
                                   nackWaits_.size() >= kGuardNackWaitsKept))
        nackWaits_.pop_front();
    nackWaits_.emplace_back(nowMs, shortestMs);
    if (nackWaits_.size() < 2) return;
    int64_t waitMs = shortestMs;
    for (const auto& w : nackWaits_) waitMs = std::min(waitMs, w.second);
    if (waitMs > rttMs_) rttMs_ = waitMs;
    askRttMs_ = waitMs;
    askRttAtMs_ = nowMs;
    // Measured against the path's own round trip (from the reports) it shows whether a queue of
    // ours stands, also towards a peer whose reports stopped: then it is drained as one a report
    // showed, for twice the delay it holds (half the rate empties it in that time) from the last
    // ask that showed it, or until an ask comes back without it.
    if (rtts_.empty()) return;
    const int64_t standing = waitMs - rtts_.front().second;
    askStandingMs_ = standing;
    askStandingAtMs_ = nowMs;
    if (standing > kGuardQueueDelayMs) {
        if (!draining_) {
            drainStartMs_ = nowMs;
            if (lastDecreaseMs_ >= 0 && nowMs - lastDecreaseMs_ <= waitMs) overflowCut_ = true;
        }
        standingMs_ = std::max(standingMs_, standing);
        draining_ = true;
        nackDrainUntilMs_ = std::max(nackDrainUntilMs_, nowMs + 2 * standing);
    } else if (draining_ && nackDrainUntilMs_ >= 0) {
        queueGone();
        standingMs_ = std::max<int64_t>(standing, 0);
    }
}

void PathGuard::onTick(int64_t nowMs, uint16_t nextSequence, int ruleKbps, int64_t bytesSent) {
    if (draining_ && nowMs - drainSeenMs_ >= kGuardDrainHoldMs && (nackDrainUntilMs_ < 0 || nowMs >= nackDrainUntilMs_)) {
        draining_ = false;
        overflowCut_ = false;
        nackDrainUntilMs_ = -1;
    }
    if (!started_) {
        started_ = true;
        lastSequence_ = nextSequence;
        next_ = rangeStart_ = 0;
        lastValueMs_ = nowMs;
        sentAt_.push_back({nowMs, next_, ruleKbps, bytesSent});
        return;
    }
    next_ += static_cast<uint16_t>(nextSequence - lastSequence_);
    lastSequence_ = nextSequence;
    if (sentAt_.back().next != next_) sentAt_.push_back({nowMs, next_, 0, bytesSent});
    while (sentAt_.size() > 1 && nowMs - sentAt_[1].ms >= kGuardSentHistoryMs) sentAt_.pop_front();
    nacked_.erase(nacked_.begin(), nacked_.lower_bound(sentAt_.front().next));
    lossValue(nowMs, ruleKbps);
    // The packets from here on go at the target now (a drain's halving aside: it ends with the
    // queue, and what got through is judged against the rate it drains from).
    sentAt_.back().kbps = ceiling_ > 0 ? std::min(ceiling_, ruleKbps) : ruleKbps;
}

double PathGuard::sentKbps(int64_t first, int64_t end) const {
    double weighted = 0;
    int64_t spanMs = 0;
    const Sent* from = nullptr;
    const Sent* to = nullptr;
    for (size_t i = 0; i + 1 < sentAt_.size(); ++i) {
        const Sent& a = sentAt_[i];
        const Sent& b = sentAt_[i + 1];
        if (a.next < first) continue;
        if (b.next > end) break;
        if (!from) from = &a;
        to = &b;
        weighted += static_cast<double>(a.kbps) * static_cast<double>(b.ms - a.ms);
        spanMs += b.ms - a.ms;
    }
    if (spanMs <= 0) return 0.0;
    // What the stream sent, resends included, is what the path had to carry.
    if (from->bytes >= 0 && to->bytes >= from->bytes) return static_cast<double>(to->bytes - from->bytes) * 8.0 / static_cast<double>(spanMs);
    return weighted / static_cast<double>(spanMs);
}

void PathGuard::lossValue(int64_t nowMs, int ruleKbps) {
    if (nowMs - lastValueMs_ < kGuardLossIntervalMs) return;
    // The packets whose NACKs have had time to come: those sent a round trip and a margin ago.
    const int64_t settledMs = nowMs - std::max<int64_t>(rttMs_, 0) - kGuardNackWaitMs;
    int64_t rangeEnd = rangeStart_;
    for (const auto& e : sentAt_) {
        if (e.ms > settledMs) break;
        rangeEnd = e.next;
    }
    if (rangeEnd - rangeStart_ < kGuardLossMinPackets) return;
    // A peer that never NACKs tells of loss only in its reports (some send one every five
    // seconds): a stretch without one is no news, not a clean path.
    if (reportPackets_ == 0 && !nacksHeard_) return;
    // With NACKs that came after their value was formed, this one spans their packets too: the
    // share NACKed of all the packets since the oldest of them.
    const int64_t valueStart = std::max(std::min(rangeStart_, lateFrom_), sentAt_.front().next);
    const int64_t packets = rangeEnd - valueStart;
    const auto nackedCount = static_cast<int64_t>(
        std::distance(nacked_.lower_bound(valueStart), nacked_.lower_bound(rangeEnd)));
    lateFrom_ = INT64_MAX;
    rangeStart_ = rangeEnd;
    lastValueMs_ = nowMs;
    const int byReports = reportPackets_ > 0 ? static_cast<int>(std::min<int64_t>(reportLostQ8_ / reportPackets_, 255)) : 0;
    const int byNacks = static_cast<int>(std::min<int64_t>(nackedCount * 256 / packets, 255));
    reportLostQ8_ = reportPackets_ = 0;
    const int loss = std::max(byReports, byNacks);
    lastLoss_ = loss;

    const int current = ceiling_ > 0 ? std::min(ceiling_, ruleKbps) : ruleKbps;
    if (loss > kGuardHighLossFraction) {
        const int64_t spacing = std::max<int64_t>(kGuardLossIntervalMs, std::max<int64_t>(rttMs_, 0) + kGuardDecreaseExtraMs);
        if (lastDecreaseMs_ >= 0 && nowMs - lastDecreaseMs_ < spacing) return;
        // Packets sent before the last decrease went at the old rate: their loss (NACKs come a
        // round trip later, and later still through a full queue) is what that decrease answered.
        // A value that began before it is judged by the NACKs of the packets sent since, when
        // there are enough of them (the reports cannot be split).
        if (valueStart < decreasedAt_) {
            if (rangeEnd - decreasedAt_ < kGuardLossMinPackets) return;
            const auto since = static_cast<int64_t>(
                std::distance(nacked_.lower_bound(decreasedAt_), nacked_.lower_bound(rangeEnd)));
            const int lossSince = static_cast<int>(std::min<int64_t>(since * 256 / (rangeEnd - decreasedAt_), 255));
            if (lossSince <= kGuardHighLossFraction) return;
            return decrease(nowMs, decreasedAt_, rangeEnd, lossSince, current);
        }
        return decrease(nowMs, valueStart, rangeEnd, loss, current);
    }
    if (loss < kGuardLowLossFraction && ceiling_ > 0) {
        if (lastIncreaseMs_ >= 0 && nowMs - lastIncreaseMs_ < kGuardLossIntervalMs) return;
        lastIncreaseMs_ = nowMs;
        ceiling_ = std::max(ceiling_ + 1, static_cast<int>(std::ceil(ceiling_ * kGuardIncreasePerSecond)));
        if (ceiling_ >= ruleKbps) ceiling_ = 0;
    }
}

void PathGuard::decrease(int64_t nowMs, int64_t first, int64_t end, int loss, int current) {
    // The loss told while the queue an earlier decrease saw still stands is of the same overflow,
    // unless, towards a peer whose reports stopped (nothing else would show the queue gone), the
    // asks show that queue no shorter by a quarter after its own delay of draining (half the rate
    // halves a queue of ours in that time): then even the drained rate is over the path's.
    if (draining_ && overflowCut_) {
        const bool reportsStopped = lastReportMs_ < 0 || nowMs - lastReportMs_ >= 2 * kGuardLossIntervalMs;
        const bool stillFull = reportsStopped && askStandingAtMs_ >= 0 && nowMs - askStandingAtMs_ < kGuardLossIntervalMs &&
                               askStandingMs_ > kGuardQueueDelayMs && askStandingMs_ * 4 >= standingMs_ * 3 &&
                               nowMs - std::max(drainStartMs_, lastDecreaseMs_) >= askStandingMs_ + kGuardDecreaseExtraMs;
        if (!stillFull) return;
    }
    // What got through is judged against the rate these packets were sent at.
    const double sent = sentKbps(first, end);
    const double base = sent > 0 ? sent : static_cast<double>(current);
    double through = base * (1.0 - loss / 256.0) * kGuardDecreaseMargin;
    if (throughShareMs_ > lastDecreaseMs_) through = std::min(through, base * throughShare_ * kGuardDecreaseMargin);
    int next = static_cast<int>(std::floor(through));
    // Without a standing queue the loss is not ours: it stays whatever we send.
    if (standingMs_ <= kGuardQueueDelayMs) next = std::max(next, std::min(current, kGuardRandomLossFloorKbps));
    // A target already under what got through (the rule followed the path) keeps its place.
    if (next < current) ceiling_ = std::max(1, next);
    lastDecreaseMs_ = nowMs;
    decreasedAt_ = next_;
    overflowCut_ = draining_;
}

int64_t PathGuard::roundTripMs(int64_t nowMs) const {
    if (askRttAtMs_ >= 0 && nowMs - askRttAtMs_ < kGuardAskRttHoldMs) return std::max(rttMs_, askRttMs_);
    return rttMs_;
}

int PathGuard::apply(int ruleKbps) const {
    int kbps = ceiling_ > 0 ? std::min(ceiling_, ruleKbps) : ruleKbps;
    if (draining_) kbps = static_cast<int>(kbps * kGuardDrainShare);
    return kbps;
}

}  // namespace quorvel::engine
