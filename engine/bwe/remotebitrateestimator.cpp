/*
 * Turns each received packet into a possible bitrate update. A packet is first counted in the
 * one-second byte window, then grouped by send time; when it closes a group that has a
 * predecessor, the deltas between the two run through the filter, the detector and the rate
 * control's offset step, in that order. The filter is given the verdict from before the current
 * delta, so filter and detector form a loop. Estimates are refreshed on over-use or after the
 * feedback interval, by packet or by the periodic step, and both paths share one last-update time.
 */
#include "engine/bwe/remotebitrateestimator.h"

#include <algorithm>
#include <cmath>

#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"

namespace quorvel::engine {

namespace {

// Send-time units after widening the 24-bit absolute send time to 32 bits: 2^-26 s.
constexpr double kAbsTicksPerMs = static_cast<double>(1 << (18 + kAbsSendTimeUpshift)) / 1000.0;
constexpr double kRtpTicksPerMs = 90.0;

// Serial-number comparison that survives wrap-around: a = 5 and b = 0xFFFFFFFB differ by 10, so a
// is newer. Two values exactly half the range apart are newer in neither direction.
bool isNewer(uint32_t a, uint32_t b) { return a != b && static_cast<int32_t>(a - b) > 0; }

}  // namespace

// ---- InterArrival ----

bool InterArrival::newGroup(uint32_t timestamp, int64_t arrivalMs) const {
    // A packet sent before the newest one of the group arrived late (jitter, reordering): it
    // belongs to the group. Opening a group with it would give the next delta a send-time
    // difference below zero, which wraps to about a minute of unsigned ticks.
    if (!isNewer(timestamp, current_.ts)) return false;
    // A burst (packets sent together and arriving back to back) stays one group.
    const int64_t arrivalDelta = arrivalMs - current_.arrivalMs;
    const double tsDeltaMs = static_cast<double>(static_cast<int32_t>(timestamp - current_.ts)) * msPerTick_;
    if (tsDeltaMs == 0) return false;
    // Negative when the packets arrived closer together than they were sent, which marks a queue
    // being flushed at once.
    const double propagationDelta = static_cast<double>(arrivalDelta) - tsDeltaMs;
    if (propagationDelta < 0 && arrivalDelta <= kInterArrivalBurstMs) return false;
    // Length is measured from the group's first packet, so a steady stream cannot extend a group
    // forever. With RTP ticks the limit is 5 x 90 = 450: a packet 450 ticks later still joins, one
    // at 451 opens a new group.
    return static_cast<uint32_t>(timestamp - current_.firstTs) > groupTicks_;
}

bool InterArrival::computeDeltas(uint32_t timestamp, int64_t arrivalMs, size_t size, uint32_t& tsDelta,
                                 int64_t& arrivalDelta, int& sizeDelta) {
    bool calculated = false;
    if (!current_.valid) {
        current_ = {true, timestamp, timestamp, arrivalMs, arrivalMs, size};
        return false;
    }
    // The output parameters are written only when the result is true; here and on the other false
    // returns the caller's values stay as they were.
    if (isNewer(current_.firstTs, timestamp)) return false;  // reordered into an older group
    if (newGroup(timestamp, arrivalMs)) {
        // The first group to close has nothing to be compared with, so the earliest deltas come
        // with the packet that opens the third group. That packet itself is not part of them.
        if (previous_.valid) {
            tsDelta = current_.ts - previous_.ts;
            arrivalDelta = current_.arrivalMs - previous_.arrivalMs;
            sizeDelta = static_cast<int>(current_.size) - static_cast<int>(previous_.size);
            calculated = true;
        }
        previous_ = current_;
        current_ = {true, timestamp, timestamp, arrivalMs, arrivalMs, size};
        return calculated;
    }
    // The send time only moves forward, while the arrival time below follows whichever packet came
    // last, even a reordered one.
    if (isNewer(timestamp, current_.ts)) current_.ts = timestamp;
    current_.size += size;
    current_.arrivalMs = arrivalMs;
    return false;
}

// ---- OveruseEstimator ----

double OveruseEstimator::minFramePeriod(double tsDeltaMs) {
    tsDeltaHistory_.push_back(tsDeltaMs);
    if (tsDeltaHistory_.size() > 60) tsDeltaHistory_.pop_front();
    return *std::min_element(tsDeltaHistory_.begin(), tsDeltaHistory_.end());
}

// Noise is learned only under a normal verdict, so congestion is not absorbed as noise. The decay
// is scaled to a 30 per second rhythm: at 33.3 ms the exponent is about 1 and beta about 0.99, or
// 0.998 after more than 300 deltas. The floor of 1 keeps the outlier limit in update() at 3 or
// above.
void OveruseEstimator::updateNoise(double residual, double tsDeltaMs, bool stable) {
    if (!stable) return;
    const double alpha = numOfDeltas_ > 10 * 30 ? 0.002 : 0.01;
    const double beta = std::pow(1 - alpha, tsDeltaMs * 30.0 / 1000.0);
    avgNoise_ = beta * avgNoise_ + (1 - beta) * residual;
    varNoise_ = beta * varNoise_ + (1 - beta) * (avgNoise_ - residual) * (avgNoise_ - residual);
    if (varNoise_ < 1) varNoise_ = 1;
}

void OveruseEstimator::update(int64_t arrivalDeltaMs, double tsDeltaMs, int sizeDelta, BandwidthUsage state) {
    const double framePeriod = minFramePeriod(tsDeltaMs);
    const double delta = static_cast<double>(arrivalDeltaMs) - tsDeltaMs;
    const double fs = sizeDelta;
    numOfDeltas_ = std::min(numOfDeltas_ + 1, kOveruseMaxDeltaCount);

    e_[0][0] += processNoise_[0];
    e_[1][1] += processNoise_[1];
    // The offset is already moving back from the last verdict, so its uncertainty is raised
    // further (0.001 + 0.01 in total) and the filter follows the recovery faster.
    if ((state == BandwidthUsage::Overusing && offset_ < prevOffset_) ||
        (state == BandwidthUsage::Underusing && offset_ > prevOffset_)) {
        e_[1][1] += 10 * processNoise_[1];
    }
    const double h[2] = {fs, 1.0};
    const double eh[2] = {e_[0][0] * h[0] + e_[0][1] * h[1], e_[1][0] * h[0] + e_[1][1] * h[1]};
    const double residual = delta - slope_ * h[0] - offset_;
    const double maxResidual = 3.0 * std::sqrt(varNoise_);
    const bool stable = state == BandwidthUsage::Normal;
    // Outliers are clipped to three standard deviations for the noise statistics only; with the
    // initial variance of 50 that is about 21.2 ms. The slope and offset below still take the full
    // residual.
    if (std::fabs(residual) < maxResidual) {
        updateNoise(residual, framePeriod, stable);
    } else {
        updateNoise(residual < 0 ? -maxResidual : maxResidual, framePeriod, stable);
    }
    const double denom = varNoise_ + h[0] * eh[0] + h[1] * eh[1];
    const double k[2] = {eh[0] / denom, eh[1] / denom};
    const double ikh[2][2] = {{1.0 - k[0] * h[0], -k[0] * h[1]}, {-k[1] * h[0], 1.0 - k[1] * h[1]}};
    // Copies are needed because the matrix is overwritten in place while later rows still use the
    // old values.
    const double e00 = e_[0][0], e01 = e_[0][1], e10 = e_[1][0], e11 = e_[1][1];
    e_[0][0] = e00 * ikh[0][0] + e10 * ikh[0][1];
    e_[0][1] = e01 * ikh[0][0] + e11 * ikh[0][1];
    e_[1][0] = e00 * ikh[1][0] + e10 * ikh[1][1];
    e_[1][1] = e01 * ikh[1][0] + e11 * ikh[1][1];
    slope_ += k[0] * residual;
    prevOffset_ = offset_;
    offset_ += k[1] * residual;
}

// ---- OveruseDetector ----

BandwidthUsage OveruseDetector::detect(double offset, double tsDeltaMs, int numOfDeltas, int64_t nowMs) {
    if (numOfDeltas < 2) return BandwidthUsage::Normal;
    // Few deltas weigh less: an offset of 0.25 gives 2.5 after 10 deltas but 15 from 60 on, which
    // passes the initial threshold of 12.5.
    const double t = std::min(numOfDeltas, kRecvMaxDeltaScale) * offset;
    if (t > threshold_) {
        // The first crossing counts half its interval, since its start within it is unknown. With
        // groups 20 ms apart the time is 10, then 30, so the second crossing can signal over-use,
        // provided the offset is not falling. Until then the previous verdict stands.
        timeOverUsing_ = timeOverUsing_ == -1 ? tsDeltaMs / 2 : timeOverUsing_ + tsDeltaMs;
        ++overuseCounter_;
        if (timeOverUsing_ > kOveruseTimeThresholdMs && overuseCounter_ > 1 && offset >= prevOffset_) {
            timeOverUsing_ = 0;
            overuseCounter_ = 0;
            state_ = BandwidthUsage::Overusing;
        }
    } else if (t < -threshold_) {
        timeOverUsing_ = -1;
        overuseCounter_ = 0;
        state_ = BandwidthUsage::Underusing;
    } else {
        timeOverUsing_ = -1;
        overuseCounter_ = 0;
        state_ = BandwidthUsage::Normal;
    }
    prevOffset_ = offset;
    // Adapting comes after the verdict, so a sample is judged against the threshold left by
    // earlier ones.
    updateThreshold(t, nowMs);
    return state_;
}

void OveruseDetector::updateThreshold(double modifiedOffset, int64_t nowMs) {
    if (lastUpdateMs_ == -1) lastUpdateMs_ = nowMs;
    const double magnitude = std::fabs(modifiedOffset);
    if (magnitude > threshold_ + kOveruseMaxAdaptOffset) {
        // A spike (a delay jump) does not drag the threshold along.
        lastUpdateMs_ = nowMs;
        return;
    }
    const double k = magnitude < threshold_ ? kOveruseThresholdDown : kOveruseThresholdUp;
    // The cap also bounds the step: at the upward gain, 0.01 x 100 = 1 moves the threshold exactly
    // onto the magnitude and never past it. Over 20 ms, a magnitude of 20 lifts 12.5 to 14, while
    // a magnitude of 0 lowers it only to 12.455.
    const double elapsed = static_cast<double>(std::min<int64_t>(nowMs - lastUpdateMs_, 100));
    threshold_ += k * (magnitude - threshold_) * elapsed;
    threshold_ = std::clamp(threshold_, kOveruseThresholdMin, kOveruseThresholdMax);
    lastUpdateMs_ = nowMs;
}

// ---- IncomingRate ----

void IncomingRate::expire(int64_t nowMs) {
    while (!samples_.empty() && nowMs - samples_.front().first >= kIncomingRateWindowMs) {
        bytes_ -= samples_.front().second;
        samples_.pop_front();
    }
}

void IncomingRate::update(int64_t nowMs, size_t bytes) {
    if (firstMs_ < 0) firstMs_ = nowMs;
    expire(nowMs);
    samples_.emplace_back(nowMs, bytes);
    bytes_ += bytes;
}

std::optional<int> IncomingRate::rate(int64_t nowMs) {
    expire(nowMs);
    if (samples_.empty() || firstMs_ < 0) return std::nullopt;
    // Before a full second has passed, the divisor is the time since the first packet; the + 1
    // avoids dividing by zero. A single 1200-byte packet therefore reads as 9,600,000 bps in its
    // own millisecond.
    const int64_t window = std::min<int64_t>(nowMs - firstMs_ + 1, kIncomingRateWindowMs);
    return static_cast<int>(static_cast<double>(bytes_) * 8000.0 / static_cast<double>(window));
}

// ---- RemoteBitrateEstimator ----

RemoteBitrateEstimator::RemoteBitrateEstimator(Variant variant, std::function<void(int64_t, int)> onEstimate,
                                               bool companionEnabled, std::string dumpDirectory)
    : variant_(variant),
      onEstimate_(std::move(onEstimate)),
      aimd_(companionEnabled, std::move(dumpDirectory)),
      interArrival_(variant == Variant::AbsSendTime
                        ? static_cast<uint32_t>(kInterArrivalGroupMs * kAbsTicksPerMs)
                        : static_cast<uint32_t>(kInterArrivalGroupMs * kRtpTicksPerMs),
                    variant == Variant::AbsSendTime ? 1.0 / kAbsTicksPerMs : 1.0 / kRtpTicksPerMs) {}

RemoteBitrateEstimator::RemoteBitrateEstimator(Variant variant, std::function<void(int64_t, int)> onEstimate)
    : RemoteBitrateEstimator(variant, std::move(onEstimate), xmedia_get_int_config("Recv-XEst-Enable") != 0,
                             AimdRateControl::dumpDirectoryFromStore()) {
    if (variant == Variant::AbsSendTime) {
        LogMessage::logf(LogSeverity::Info, "<xest-abs>[I]|%p| new dump %p", static_cast<void*>(this), static_cast<void*>(nullptr));
    }
}

void RemoteBitrateEstimator::incomingPacket(int64_t arrivalMs, uint32_t sendTime, size_t size) {
    const int64_t now = arrivalMs;
    incoming_.update(now, size);
    const bool abs = variant_ == Variant::AbsSendTime;
    // The shift puts the 24-bit wrap on the 32-bit wrap, so the unsigned differences and isNewer
    // work unchanged for both variants.
    const uint32_t timestamp = abs ? (sendTime << kAbsSendTimeUpshift) : sendTime;
    const double msPerTick = abs ? 1.0 / kAbsTicksPerMs : 1.0 / kRtpTicksPerMs;
    // This flag and the prior verdict must be read before the block below changes them; they tell
    // a new over-use from a continuing one.
    const bool lastOver = aimd_.LastOver();
    const BandwidthUsage prior = detector_.state();
    bool over = false;
    uint32_t tsDelta = 0;
    int64_t arrivalDelta = 0;
    int sizeDelta = 0;
    if (interArrival_.computeDeltas(timestamp, arrivalMs, size, tsDelta, arrivalDelta, sizeDelta)) {
        const double tsDeltaMs = tsDelta * msPerTick;
        estimator_.update(arrivalDelta, tsDeltaMs, sizeDelta, detector_.state());
        detector_.detect(estimator_.offset(), tsDeltaMs, estimator_.numOfDeltas(), now);
        over = aimd_.updateOffset(now, estimator_.numOfDeltas(), estimator_.offset());
    }
    const std::optional<int> rate = incoming_.rate(now);
    bool updateNow = false;
    if (abs) {
        updateNow = over;
    } else if (over && rate) {
        // Refreshes at the onset of over-use, then only when a further reduction is due. The
        // return skips the interval check below, leaving that refresh to process().
        if (!lastOver || aimd_.TimeToReduceFurther(now, *rate)) updateEstimate(now);
        return;
    }
    if (lastUpdateMs_ == -1 || now - lastUpdateMs_ > kRembFeedbackIntervalMs) {
        updateNow = true;
    } else if (detector_.state() == BandwidthUsage::Overusing && rate) {
        // A single stream reacts to the switch into over-use at once; the absolute-send-time
        // variant asks the rate control even then.
        if ((!abs && prior != BandwidthUsage::Overusing) || aimd_.TimeToReduceFurther(now, *rate)) updateNow = true;
    }
    if (updateNow) updateEstimate(now);
}

void RemoteBitrateEstimator::process(int64_t nowMs) {
    if (lastUpdateMs_ == -1 || nowMs - lastUpdateMs_ >= kRembFeedbackIntervalMs) updateEstimate(nowMs);
}

void RemoteBitrateEstimator::updateEstimate(int64_t nowMs) {
    RateControlInput input;
    input.usage = detector_.state();
    input.incomingBitrate = incoming_.rate(nowMs);
    input.noiseVariance = estimator_.varNoise();
    aimd_.Update(input, nowMs);
    // Set even when no valid estimate results, so the next interval counts from this attempt.
    lastUpdateMs_ = nowMs;
    if (aimd_.ValidEstimate() && onEstimate_) onEstimate_(nowMs, aimd_.LatestEstimate());
}

// ---- RembGenerator ----

void RembGenerator::onEstimate(int64_t nowMs, int bps) {
    // The comparison is with the last value sent, so small drops add up: after 1,000,000, an
    // estimate of 980,000 waits, but a following 965,000 goes out at once.
    const bool due = lastMs_ < 0 || nowMs - lastMs_ >= kRembFeedbackIntervalMs ||
                     static_cast<double>(bps) < kRembImmediateDecrease * lastBps_;
    if (!due) return;
    lastBps_ = bps;
    lastMs_ = nowMs;
    if (send_) send_(bps);
}

}  // namespace quorvel::engine
