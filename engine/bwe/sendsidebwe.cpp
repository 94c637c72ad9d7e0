/*
 * Turns receiver reports, bandwidth suggestions and encoder statistics into one send bitrate. Each
 * receiver report goes first to the windowed estimator, which scales its own estimate by a factor
 * k, and then into a loss average that may need several reports before it yields a value.
 * UpdateEstimate then takes the estimator's figure if it is at least 1, and otherwise applies the
 * loss rules to bitrate_. Those rules end in capBitrateToThresholds, which applies the remote and
 * delay limits, the high-loss baseline and the configured bounds. Loss must be fed to the
 * estimator before round-trip time, because the second call triggers the calculation.
 */
#include "engine/bwe/sendsidebwe.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/base/xdump.h"
#include "engine/base/xmediaconfig.h"

namespace quorvel::engine {

// ---- AvrEstimator ----

bool AvrEstimator::pushin(int64_t timeMs, int value) {
    samples_.emplace_back(timeMs, value);
    sum_ += value;
    // Once the window is full, each push drops the oldest sample, so exactly size_ samples remain
    // and the minimum has to be searched again. That minimum includes the new value, so
    // lastMaxDiff_ is never negative.
    if (valid_) {
        sum_ -= samples_.front().second;
        samples_.pop_front();
        average_ = static_cast<int>(sum_ / size_);
        recompute();
        lastMaxDiff_ = value - min_;
    } else {
        // While the window fills, a running minimum is enough. The size check makes the first
        // sample the minimum, whatever min_ held before.
        if (samples_.size() == 1 || value < min_) min_ = value;
        lastMaxDiff_ = value - min_;
        if (static_cast<int>(samples_.size()) == size_) {
            average_ = static_cast<int>(sum_ / size_);
            recompute();
            valid_ = true;
        }
    }
    // Records the time of the sample that exceeded the threshold, so a strategy can tell whether
    // this very report did so by comparing times.
    if (lastMaxDiff_ > threshold_) overMs_ = timeMs;
    return valid_;
}

void AvrEstimator::recompute() {
    int lo = samples_.front().second;
    int hi = lo;
    for (const auto& s : samples_) {
        lo = std::min(lo, s.second);
        hi = std::max(hi, s.second);
    }
    min_ = lo;
    maxDiff_ = hi - lo;
}

// ---- strategies ----

double RttDownStrategy::estimateK(int64_t nowMs) const {
    // Only a rise seen in the current report counts; an older one left in the window gives 1.0,
    // meaning no decrease.
    if (rtt_.overThresholdMs() != nowMs && loss_.overThresholdMs() != nowMs) return 1.0;
    const int eRtt = std::max(0, rtt_.lastMaxDiff() - kXEstRttThresholdMs);
    const int eLoss = std::max(0, loss_.lastMaxDiff() - kXEstLossThreshold);
    // Only the part above the threshold counts: 3% per 120 ms of round-trip time and 2% per 50
    // units of loss. A round-trip time 240 ms above the minimum has an excess of 120, so k is
    // 0.97.
    const double k = 1.0 - 0.03 * eRtt / kXEstRttThresholdMs - 0.02 * eLoss / kXEstLossThreshold;
    return std::max(k, kXEstMinK);
}

JitterStrategy::JitterStrategy(const AvrEstimator& jitter) : jitter_(jitter), range_(getStandardRange(0)) {}

JitterRange JitterStrategy::getStandardRange(int estimateBps) {
    // An estimate of 0 or less falls through to the narrower range below, which is also what the
    // constructor starts with.
    if (estimateBps >= 1 && estimateBps <= kXEstLowRangeBps) return {2000, 5000, 5000, 100};
    return {2000, 3000, 2000, 100};
}

double JitterStrategy::estimateK(int64_t, int jitter, int estimateBps, int& action) {
    const JitterRange entry = getStandardRange(estimateBps);
    if (estimateBps >= kXEstLowRangeBps) {
        range_ = entry;
    } else {
        // Below the low-range limit the range follows the path's own average jitter: an average of
        // 4000 gives 4000 to 5000. Only low and high change here; the two spans stay as the last
        // whole assignment left them, which is why range_ is kept between calls.
        range_.low = jitter_.average();
        range_.high = jitter_.average() + 1000;
        if (jitter_.average() < entry.low) range_ = entry;
    }
    return makeEstimateK(jitter, action, range_);
}

// Scales linearly with the distance outside the range, up to 3% more or 5% less; inside it k stays
// 1. With low 4000 and increaseSpan 100, a jitter of 3950 gives 1.015. The branch taken is added
// to action, so the caller's 50 becomes 56, 57 or 58.
double JitterStrategy::makeEstimateK(int jitter, int& action, const JitterRange& range) {
    double k = 1.0;
    if (jitter < range.low) {
        k = 1.0 + 0.03 * std::min(range.low - jitter, range.increaseSpan) / range.increaseSpan;
        action += 6;
    } else if (jitter > range.high) {
        k = 1.0 - 0.05 * std::min(jitter - range.high, range.decreaseSpan) / range.decreaseSpan;
        action += 7;
    } else {
        action += 8;
    }
    return std::max(k, kXEstMinK);
}

// ---- XEstimator ----

XEstimator::XEstimator(bool enabled, std::string dumpDirectory)
    : enabled_(enabled), dumpDirectory_(std::move(dumpDirectory)) {}

XEstimator::~XEstimator() {
    if (dump_) std::fclose(dump_);
}

void XEstimator::openDump(int64_t nowMs) {
    (void)nowMs;
    // Set before the attempt, so a failed open is not repeated at every later report.
    dumpTried_ = true;
    const std::time_t wall = static_cast<std::time_t>(MediaClock::wallMs() / 1000);
    std::tm local{};
    localtime_r(&wall, &local);
    char name[128];
    // The name brings its own leading slash, and the object's address keeps apart two live
    // estimators that open a dump in the same second.
    std::snprintf(name, sizeof name, "/sendside_%04d%02d%02d_%02d%02d%02d_%p.txt", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<void*>(this));
    const std::string path = dumpDirectory_ + name;
    dump_ = openDumpFileExclusive(path, &dumpPath_);
    if (dump_) {
        LogMessage::logf(LogSeverity::Info, "<xest>[I]|%p| write opened: [%s]", static_cast<void*>(this), dumpPath_.c_str());
    } else {
        LogMessage::logf(LogSeverity::Error, "<xest>[E]|%p| fail to write open: [%s]", static_cast<void*>(this), path.c_str());
    }
}

void XEstimator::writeDumpLine(int64_t nowMs, const std::string& more) {
    if (!dump_) return;
    char line[256];
    // snprintf cuts an overlong line instead of overrunning the buffer.
    std::snprintf(line, sizeof line, "%lld %4d %3d %4u %7d %7d%s", static_cast<long long>(nowMs), lastRttMs_, lastLoss_,
                  lastJitter_, lastRemb_, estimate_, more.c_str());
    std::fprintf(dump_, "%s\n", line);
    LogMessage::logf(LogSeverity::Verbose, "<xest>[I]|%p| dump: %s", static_cast<void*>(this), line);
}

// The new bounds take effect at the next setEstimation; the current estimate is not clamped again
// here. An upper bound of 0 or less means none.
void XEstimator::setMinMax(int minBps, int maxBps) {
    LogMessage::logf(LogSeverity::Info, "<xest>[I]|%p| setMinMax: min=%d, max=%d", static_cast<void*>(this), minBps, maxBps);
    lower_ = minBps <= kXEstLowerBoundBps ? kXEstLowerBoundBps : minBps;
    upper_ = maxBps;
}

void XEstimator::setEstimation(int64_t timeMs, int bps) {
    reportMs_ = timeMs;
    setEstimation(bps);
}

// A remote limit replaces bps entirely, even when bps is lower. The upper bound is applied last,
// so it wins if the bounds conflict.
void XEstimator::setEstimation(int bps) {
    int v = remoteLimit_ > 0 ? remoteLimit_ : bps;
    if (lower_ > 0 && v < lower_) v = lower_;
    if (upper_ > 0 && v > upper_) v = upper_;
    estimate_ = v;
}

void XEstimator::inputRtt(int64_t nowMs, int rttMs, int packets, uint32_t jitter) {
    // The dump is tried once, at the first report with packets.
    if (packets > 0 && !dump_ && !dumpTried_ && enabled_ && !dumpDirectory_.empty()) openDump(nowMs);
    lastRttMs_ = rttMs;
    lastJitter_ = jitter;
    packets_ += packets;
    reportMs_ = nowMs;
    onReport(nowMs);
}

void XEstimator::inputLoss(int64_t nowMs, int fraction) {
    lastLoss_ = fraction;
    lossMs_ = nowMs;
    // reportMs_ is deliberately left alone: it still equals the newest window time, so onReport
    // returns early and waits for the round-trip time.
    onReport(nowMs);
}

void XEstimator::inputReport(int64_t nowMs, int rttMs, int fraction) {
    lastRttMs_ = rttMs;
    lastLoss_ = fraction;
    lossMs_ = nowMs;
    reportMs_ = nowMs;
    onReport(nowMs);
}

// A lower suggestion applies at once, a higher one in steps: with a limit of 100000, a message of
// 500000 gives 130000. A limit of 0 or less counts as unset, so the next value is taken whole.
void XEstimator::updateRemoteLimit(int bps) {
    if (remoteLimit_ <= 0) {
        remoteLimit_ = bps;
    } else {
        // Computed and capped as a double, because the product could exceed the int range before
        // the cast.
        const double grown = std::min(kXEstRemoteGrowth * remoteLimit_, static_cast<double>(INT32_MAX));
        remoteLimit_ = std::min(bps, static_cast<int>(grown));
    }
}

int XEstimator::inputExtRemote(int64_t nowMs, int bps) {
    extRemoteMs_ = nowMs;
    updateRemoteLimit(bps);
    onRemote(nowMs);
    return enabled_ ? 0 : bps;
}

// Returns 0 when the estimator is enabled, telling the caller not to apply the suggestion itself.
// The stored limit reaches the estimate at the next setEstimation.
int XEstimator::inputRemote(int64_t nowMs, int bps) {
    rembChange_ = bps - lastRemb_;
    lastRemb_ = bps;
    rembMs_ = nowMs;
    updateRemoteLimit(bps);
    onRemote(nowMs);
    return enabled_ ? 0 : bps;
}

void XEstimator::inputSendBitrate(int64_t nowMs, int, int, int, int transmit) {
    lastTransmit_ = transmit;
    transmitMs_ = nowMs;
    onSendBitrate(nowMs);
}

// 0 tells UpdateEstimate to use its own loss rules.
int XEstimator::getEstimation() const { return enabled_ ? estimate_ : 0; }

// ---- XEstimatorByJitter ----

XEstimatorByJitter::XEstimatorByJitter(bool enabled, std::string dumpDirectory)
    : XEstimator(enabled, std::move(dumpDirectory)),
      rttWindow_(kXEstWindowSamples, kXEstRttThresholdMs),
      lossWindow_(kXEstWindowSamples, kXEstLossThreshold),
      jitterWindow_(kXEstWindowSamples, 0),
      rttStrategy_(rttWindow_, lossWindow_),
      jitterStrategy_(jitterWindow_) {
    LogMessage::logf(LogSeverity::Info, "<xest>[I]|%p| enabled_=%d, is_dump_=%d", static_cast<void*>(this), enabled ? 1 : 0,
                     dumpDirectory_.empty() ? 0 : 1);
}

void XEstimatorByJitter::onReport(int64_t nowMs) {
    // A report arrives as its loss, then its round-trip time: the second call does the work.
    if (rttWindow_.newestMs() == reportMs_) return;
    double k = 1.0;
    int action = 0;
    // Clamped while still unsigned, so the cast and the later sums fit in an int.
    const int jitter = static_cast<int>(std::min<uint32_t>(lastJitter_, kXEstMaxJitter));
    rttWindow_.pushin(nowMs, lastRttMs_);
    lossWindow_.pushin(nowMs, lastLoss_);
    jitterWindow_.pushin(nowMs, jitter);
    // The three windows are always pushed together, so one check covers them all. Until five
    // reports have come, the estimate is left alone and the action is 0.
    if (rttWindow_.valid()) {
        k = rttStrategy_.estimateK(nowMs);
        if (k < 1.0) {
            setEstimation(static_cast<int>(k * estimate_));
            // The hold grows with the decrease: k of 0.97 holds for about 750 ms, and the floor of
            // 0.8 for 5000 ms. A new hold replaces the running one only if it ends later.
            const auto hold = static_cast<int64_t>((1.0 - k) * kXEstHoldPerK);
            if (nowMs + hold > holdStartMs_ + holdMs_) {
                holdStartMs_ = nowMs;
                holdMs_ = hold;
            }
            action = 12;
        } else if (nowMs - holdStartMs_ < holdMs_) {
            action = 13;
        } else {
            action = 50;
            k = jitterStrategy_.estimateK(nowMs, jitter, estimate_, action);
            setEstimation(static_cast<int>(k * estimate_));
        }
    }
    k_ = k;
    action_ = action;
    if (dump_) {
        const JitterRange& range = jitterStrategy_.range();
        char more[128];
        std::snprintf(more, sizeof more, " %7d %4d %4d %f %d %d %d", avgTransmit_, range.low, range.high, k, action,
                      rttWindow_.maxDiff(), jitterWindow_.maxDiff());
        writeDumpLine(nowMs, more);
    }
}

void XEstimatorByJitter::onSendBitrate(int64_t) {
    // An average of 0 means no value yet, so the first one is taken whole. Halving before adding
    // keeps the sum within int: 300000 and then 500000 gives 400000.
    avgTransmit_ = avgTransmit_ == 0 ? lastTransmit_ : avgTransmit_ / 2 + lastTransmit_ / 2;
}

// ---- SendSideBandwidthEstimation ----

namespace {

// The dump folder when the store asks for the send-side dump: "Doc-Dir" set and "Send-XEst-Dump" on.
std::string sendDumpDirectory() {
    if (xmedia_get_int_config("Send-XEst-Dump") == 0) return {};
    return mediaConfigText("Doc-Dir").value_or(std::string());
}

}  // namespace

SendSideBandwidthEstimation::SendSideBandwidthEstimation()
    : SendSideBandwidthEstimation(xmedia_get_int_config("Send-XEst-Enable") != 0, sendDumpDirectory()) {}

SendSideBandwidthEstimation::SendSideBandwidthEstimation(bool estimatorEnabled, std::string dumpDirectory)
    : xest_(estimatorEnabled, std::move(dumpDirectory)) {
    // Gives the estimator the call's bounds from the start, replacing its own lower default.
    xest_.setMinMax(kBweMinBitrateBps, kBweMaxBitrateBps);
}

void SendSideBandwidthEstimation::SetSendBitrate(int bps) {
    bitrate_ = bps;
    xest_.setEstimation(bps);
    // Old minimums would otherwise be the base of the next low-loss increase and pull the rate
    // back from the value just set.
    minHistory_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(int minBps, int maxBps) {
    minBitrate_ = minBps <= kBweMinBitrateBps ? kBweMinBitrateBps : minBps;
    const int32_t configKbps = VideoOverrides::configMinBitrate();
    // A configured minimum, in kbps, replaces the caller's. The maximum is worked out afterwards
    // so that it cannot fall below the final minimum.
    if (configKbps > 0) minBitrate_ = std::max(static_cast<int>(configKbps) * 1000, kBweMinBitrateBps);
    maxBitrate_ = maxBps < 1 ? kBweMaxBitrateBps : std::max(maxBps, minBitrate_);
    xest_.setMinMax(minBitrate_, maxBitrate_);
}

int SendSideBandwidthEstimation::maxLossInHistory() const {
    return std::max(0, lossHistory_.max());
}

void SendSideBandwidthEstimation::UpdateReceiverBlock(int fraction, int64_t rttMs, int packets, int64_t nowMs,
                                                      uint32_t meanJitter) {
    rttMs = std::clamp<int64_t>(rttMs, 0, kBweMaxRttMs);
    fraction = std::clamp(fraction, 0, 255);
    if (firstReportMs_ == -1) firstReportMs_ = nowMs;
    // Done before the early returns below, so the estimator sees every report, including those
    // that do not yet complete a loss value.
    xest_.inputLoss(nowMs, fraction);
    xest_.inputRtt(nowMs, static_cast<int>(rttMs), packets, meanJitter);

    lastRttMs_ = rttHistory_.smooth(nowMs, rttMs);

    if (packets > 0) {
        // Weights each fraction by its packets: 10 packets at 51 and 30 at 0 give 510 / 40 = 12.
        // The sums survive the early returns, so small reports add up.
        lostQ8_ += static_cast<int64_t>(fraction) * packets;
        expected_ += packets;
        if (expected_ < kBweMinLossPackets) return;
        // However often the peer reports, a loss value covers at least a second: the history
        // below averages over its entries, and many values a second would make it so slow that
        // a steady loss never reached the high-loss line.
        if (lastLossValueMs_ != -1 && nowMs - lastLossValueMs_ < kBweLossValueIntervalMs) return;
        lastLossValueMs_ = nowMs;
        lastFraction_ = static_cast<int>(std::min<int64_t>(lostQ8_ / expected_, 255));
        // A new loss value allows one further decrease.
        decreased_ = false;
        lostQ8_ = 0;
        expected_ = 0;
    }
    lastBlockMs_ = nowMs;
    // With new packets this tests the raw value, before smoothing, so a sudden loss drops the
    // remote limit at once.
    if (lastFraction_ > kBweRembForgetFraction) bweIncoming_ = 0;
    // A report that covers no new packets brings no loss value, and the last one stays as it is.
    // Smoothed again it would enter the history once more: a peer that sends a report with every
    // NACK would fill the window with copies of an old value that outvote every new one.
    if (packets > 0) lastFraction_ = lossHistory_.smooth(nowMs, lastFraction_);
    UpdateEstimate(nowMs);
}

// A result of 0 means the estimator has taken the suggestion over or the value was 0, and no limit
// applies here. Otherwise it counts only under low recent loss and is raised to the floor: 100000
// becomes 250000.
void SendSideBandwidthEstimation::UpdateReceiverEstimate(int64_t nowMs, int bps) {
    bweIncoming_ = xest_.inputRemote(nowMs, bps);
    if (bweIncoming_ == 0) return;
    if (maxLossInHistory() < kBweRembHighLossFraction) {
        bweIncoming_ = std::max(bps, kBweRembFloorBps);
        bitrate_ = capBitrateToThresholds(nowMs, bitrate_);
    } else {
        bweIncoming_ = 0;
    }
}

void SendSideBandwidthEstimation::UpdateDelayBasedEstimate(int64_t nowMs, int bps) {
    delayBased_ = bps;
    bitrate_ = capBitrateToThresholds(nowMs, bitrate_);
}

// Feeds the estimator only; bitrate_ can change from it only through a later UpdateEstimate.
void SendSideBandwidthEstimation::UpdateExtSuggestMaxBitrate(int64_t nowMs, int bps) {
    xest_.inputExtRemote(nowMs, bps);
}

void SendSideBandwidthEstimation::SetActualEncodeBitrate(int target, int actual, int retransmit, int transmit,
                                                         int64_t nowMs) {
    xest_.inputSendBitrate(nowMs, target, actual, retransmit, transmit);
    lastTarget_ = target;
    lastActual_ = actual;
    lastRetransmit_ = retransmit;
    lastTransmit_ = transmit;
    lastEncodeMs_ = nowMs;
}

void SendSideBandwidthEstimation::UpdateEstimate(int64_t nowMs) {
    // In the first two seconds without loss the bitrate may jump straight to the remote or
    // delay-based value. A jump restarts the minimum history and skips the rules below.
    if (lastFraction_ == 0 && (firstReportMs_ == -1 || nowMs - firstReportMs_ < kBweStartPhaseMs)) {
        int prev = bitrate_;
        if (bweIncoming_ > bitrate_) bitrate_ = capBitrateToThresholds(nowMs, bweIncoming_);
        if (delayBased_ > bitrate_) bitrate_ = capBitrateToThresholds(nowMs, delayBased_);
        if (bitrate_ != prev) {
            minHistory_.clear();
            minHistory_.emplace_back(nowMs, bitrate_);
            return;
        }
    }
    while (!minHistory_.empty() && nowMs - minHistory_.front().first >= 1000) minHistory_.pop_front();
    while (!minHistory_.empty() && minHistory_.back().second >= bitrate_) minHistory_.pop_back();
    // Dropping larger or equal entries from the back keeps the values rising, so the front is
    // always the lowest bitrate of the last second.
    minHistory_.emplace_back(nowMs, bitrate_);

    const int estimate = xest_.getEstimation();
    if (estimate >= 1) {
        bitrate_ = estimate;
        return;
    }
    int bitrate = bitrate_;
    if (lastBlockMs_ != -1) {
        const int f = lastFraction_;
        if (f <= kBweLowLossFraction) {
            if (lostState_ != 1) state1Ms_ = nowMs;
            highLoss_ = false;
            // Growth starts from the last second's minimum rather than the current rate, so
            // frequent calls do not compound: a minimum of 100000 gives 109000.
            bitrate = static_cast<int>(minHistory_.front().second * 1.08 + 0.5) + 1000;
            lostState_ = 1;
        } else if (f < kBweHighLossFraction) {
            // Medium loss keeps the bitrate as it is. The time is stored only on entry, because
            // updateHighLossState measures phases by it.
            if (lostState_ != 2) state2Ms_ = nowMs;
            highLoss_ = false;
            lostState_ = 2;
        } else {
            // Must run before the decrease, since the baseline is derived from the bitrate held
            // until now.
            updateHighLossState(nowMs);
            // At most one decrease per loss value, and none until the last one had a round trip
            // plus 300 ms to show its effect.
            if (!decreased_ && nowMs - lastDecreaseMs_ >= lastRttMs_ + kBweDecreaseExtraMs) {
                lastDecreaseMs_ = nowMs;
                // Cuts by half the loss share: a fraction of 64 turns 1000000 into 875000. The
                // product needs 64 bits.
                bitrate = static_cast<int>(static_cast<int64_t>(bitrate) * (512 - f) / 512);
                decreased_ = true;
            }
        }
    }
    bitrate_ = capBitrateToThresholds(nowMs, bitrate);
}

// Compares the highest recent loss with the one stored at the last adjustment. A rise of 14 or
// more lowers the baseline by 8%, a fall of 14 or more raises it, and smaller changes leave it. A
// step never ends below the current bitrate.
void SendSideBandwidthEstimation::applyBaselineStep(int maxFraction) {
    const int d = maxFraction - baselineMaxFraction_;
    if (d >= kBweBaselineStep) {
        baseline_ = std::max(static_cast<int>(baseline_ * 0.92 + 0.5), bitrate_);
    } else if (d <= -kBweBaselineStep) {
        baseline_ = std::max(static_cast<int>(baseline_ * 1.08 + 0.5), bitrate_);
    }
}

void SendSideBandwidthEstimation::updateHighLossState(int64_t nowMs) {
    if (highLoss_) {
        // While high loss lasts, the baseline is reconsidered only after more than 2500 ms,
        // against the maximum stored last time.
        if (nowMs - baselineAdjustMs_ > kBweBaselineAdjustMs) {
            const int m = maxLossInHistory();
            applyBaselineStep(m);
            baselineAdjustMs_ = nowMs;
            baselineMaxFraction_ = m;
        }
    } else {
        highLoss_ = true;
        const int m = maxLossInHistory();
        const int64_t t1 = state1Ms_;
        const int64_t t2 = state2Ms_;
        bool shortPhase;
        // Measures from the start of the last low-loss phase to the medium phase after it, or to
        // now if none followed. Low at 10000 and medium at 13000 is 3000 ms, a short phase. No low
        // phase at all also counts as short.
        if (t1 <= t2) {
            shortPhase = t1 == -1 || t2 - t1 < kBweShortPhaseMs;
        } else {
            shortPhase = nowMs - t1 < kBweShortPhaseMs;
        }
        if (shortPhase) applyBaselineStep(m);
        // Only a baseline still at 0 is derived here; otherwise it carries over from earlier
        // high-loss phases. A fraction of 64 keeps 0.875 squared, so 1000000 gives 765625.
        if (baseline_ == 0) {
            const double keep = (512.0 - lastFraction_) / 512.0;
            baseline_ = static_cast<int>(keep * keep * std::max(bitrate_, kBweBaselineFloorBps));
        }
        baselineMaxFraction_ = m;
        // Cleared so that the next entry does not measure against a medium phase from before this
        // one.
        state2Ms_ = -1;
        state3Ms_ = nowMs;
        baselineAdjustMs_ = nowMs;
    }
    lostState_ = 3;
}

// The order decides which rule wins: the baseline may lift the rate above the remote and delay
// limits, the maximum cuts that, and the minimum has the last word. Limits of 0 are ignored.
int SendSideBandwidthEstimation::capBitrateToThresholds(int64_t nowMs, int bitrate) {
    (void)nowMs;
    if (bweIncoming_ > 0 && bitrate > bweIncoming_) bitrate = bweIncoming_;
    if (delayBased_ > 0 && bitrate > delayBased_) bitrate = delayBased_;
    if (lostState_ == 3 && baseline_ > bitrate) {
        // In high loss the rate stays at 85% of the baseline or more: a baseline of 1000000 lifts
        // 700000 to 850000.
        bitrate = std::max(bitrate, static_cast<int>(baseline_ * 0.85 + 0.5));
    }
    if (bitrate > maxBitrate_) bitrate = maxBitrate_;
    // Picks up a pending minimum once and clears its flag; the value stays in minBitrate_ for
    // later calls.
    if (VideoOverrides::isConfigMinBitrate()) {
        minBitrate_ = std::max(static_cast<int>(VideoOverrides::configMinBitrate()) * 1000, kBweMinBitrateBps);
        VideoOverrides::clearConfigMinBitrate();
    }
    if (bitrate < minBitrate_) bitrate = minBitrate_;
    return bitrate;
}

// A null pointer skips that value. The loss is the smoothed one, in 1/256 units.
void SendSideBandwidthEstimation::CurrentEstimate(int* bitrate, int* fractionLoss, int64_t* rttMs) const {
    if (bitrate) *bitrate = bitrate_;
    if (fractionLoss) *fractionLoss = lastFraction_;
    if (rttMs) *rttMs = lastRttMs_;
}

bool EncodeBitrateGate::shouldReport(int64_t nowMs) {
    // Exactly 500 ms is still too early. A refused call leaves lastMs_ alone, so frequent polling
    // cannot postpone the next report.
    if (nowMs - lastMs_ <= kEncodeBitrateIntervalMs) return false;
    lastMs_ = nowMs;
    return true;
}

}  // namespace quorvel::engine
