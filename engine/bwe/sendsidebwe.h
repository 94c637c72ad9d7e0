#pragma once
// Send-side bandwidth estimation: the send bitrate of a call from what the far end reports (RTCP
// receiver reports with their round-trip time, loss and interarrival jitter, REMB and ESMB), and
// from the bitrates the encoders actually produced.
//
// `XEstimatorByJitter` judges the path from windows of the last five reports: a rise of the
// round-trip time or the loss above the window's minimum lowers the estimate and holds it for a
// while; otherwise the jitter against a range picks a small increase or decrease. Once the far end
// suggested a limit (REMB or ESMB) the estimate is that limit, clamped to the bounds; the limit
// grows at most by kXEstRemoteGrowth per message.
//
// `SendSideBandwidthEstimation` owns one estimator and uses its estimate while it is enabled and
// has one; otherwise its own loss rules (low / medium / high loss, with a baseline that keeps the
// bitrate from collapsing under lasting high loss) decide.
//
// Every time is the media clock's steady time in milliseconds, passed in by the caller, so tests
// drive it by hand. Thread-safety: none; the owner calls it under its lock.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

namespace quorvel::engine {

// Estimator constants.
inline constexpr int kXEstWindowSamples = 5;
inline constexpr int kXEstRttThresholdMs = 120;
inline constexpr int kXEstLossThreshold = 50;          // 1/256 units
inline constexpr int kXEstLowerBoundBps = 5000;
inline constexpr double kXEstRemoteGrowth = 1.3;
inline constexpr double kXEstMinK = 0.8;
inline constexpr double kXEstHoldPerK = 5000 / 0.2;    // ms of hold per unit of decrease
inline constexpr int kXEstLowRangeBps = 300000;
// Report values beyond these are taken as these (they come from the peer).
inline constexpr uint32_t kXEstMaxJitter = 1u << 30;
inline constexpr int64_t kBweMaxRttMs = 600000;

// Loss-rule constants.
inline constexpr int kBweMinBitrateBps = 10000;
inline constexpr int kBweMaxBitrateBps = 1000000000;
inline constexpr int64_t kBweHistoryMs = 5000;
inline constexpr int64_t kBweStartPhaseMs = 2000;
inline constexpr int kBweMinLossPackets = 20;
// The shortest time over which a loss value is formed (reports are expected about once a second;
// a peer may send many more, one with every NACK).
inline constexpr int64_t kBweLossValueIntervalMs = 1000;
inline constexpr int kBweRembForgetFraction = 13;
inline constexpr int kBweRembHighLossFraction = 14;
inline constexpr int kBweRembFloorBps = 250000;
inline constexpr int kBweLowLossFraction = 5;
inline constexpr int kBweHighLossFraction = 27;
inline constexpr int64_t kBweDecreaseExtraMs = 300;
inline constexpr int64_t kBweBaselineAdjustMs = 2500;
inline constexpr int kBweBaselineStep = 14;
inline constexpr int64_t kBweShortPhaseMs = 5000;
inline constexpr int kBweBaselineFloorBps = 600000;
inline constexpr int64_t kEncodeBitrateIntervalMs = 500;

// A window of the last N samples of one series.
class AvrEstimator {
public:
    AvrEstimator(int size, int threshold) : size_(size), threshold_(threshold) {}
    // Adds a sample; true once the window has seen N samples.
    bool pushin(int64_t timeMs, int value);
    bool valid() const { return valid_; }
    int average() const { return average_; }
    int minimum() const { return min_; }
    int maxDiff() const { return maxDiff_; }
    int lastMaxDiff() const { return lastMaxDiff_; }
    int64_t overThresholdMs() const { return overMs_; }
    int64_t newestMs() const { return samples_.empty() ? 0 : samples_.back().first; }

private:
    void recompute();

    int size_;
    int threshold_;
    std::deque<std::pair<int64_t, int>> samples_;
    int64_t sum_ = 0;
    bool valid_ = false;
    int average_ = 0;
    int min_ = 0;
    int maxDiff_ = 0;
    int lastMaxDiff_ = 0;
    int64_t overMs_ = -1;
};

struct JitterRange {
    int32_t low;
    int32_t high;
    int32_t decreaseSpan;
    int32_t increaseSpan;
};

class RttDownStrategy {
public:
    RttDownStrategy(const AvrEstimator& rtt, const AvrEstimator& loss) : rtt_(rtt), loss_(loss) {}
    double estimateK(int64_t nowMs) const;

private:
    const AvrEstimator& rtt_;
    const AvrEstimator& loss_;
};

class JitterStrategy {
public:
    explicit JitterStrategy(const AvrEstimator& jitter);
    static JitterRange getStandardRange(int estimateBps);
    double estimateK(int64_t nowMs, int jitter, int estimateBps, int& action);
    const JitterRange& range() const { return range_; }

private:
    static double makeEstimateK(int jitter, int& action, const JitterRange& range);

    const AvrEstimator& jitter_;
    JitterRange range_;
};

class XEstimator {
public:
    // `enabled`: whether its estimate is used ("Send-XEst-Enable"); `dumpDirectory`: where the
    // debug dump goes (empty: no dump).
    explicit XEstimator(bool enabled, std::string dumpDirectory = {});
    virtual ~XEstimator();
    XEstimator(const XEstimator&) = delete;
    XEstimator& operator=(const XEstimator&) = delete;

    virtual void setMinMax(int minBps, int maxBps);
    virtual void setEstimation(int64_t timeMs, int bps);
    virtual void setEstimation(int bps);
    virtual void inputRtt(int64_t nowMs, int rttMs, int packets, uint32_t jitter);
    virtual void inputLoss(int64_t nowMs, int fraction);
    virtual void inputReport(int64_t nowMs, int rttMs, int fraction);
    virtual int inputExtRemote(int64_t nowMs, int bps);
    virtual int inputRemote(int64_t nowMs, int bps);
    virtual void inputSendBitrate(int64_t nowMs, int target, int actual, int retransmit, int transmit);
    virtual int getEstimation() const;

    bool enabled() const { return enabled_; }
    int remoteLimit() const { return remoteLimit_; }
    int estimate() const { return estimate_; }
    int lowerBound() const { return lower_; }
    int upperBound() const { return upper_; }
    // The dump file's path once it was opened (empty otherwise).
    const std::string& dumpPath() const { return dumpPath_; }

protected:
    virtual void onReport(int64_t) {}
    virtual void onRemote(int64_t) {}
    virtual void onSendBitrate(int64_t) {}
    void updateRemoteLimit(int bps);
    void openDump(int64_t nowMs);
    void writeDumpLine(int64_t nowMs, const std::string& more);

    bool enabled_;
    std::string dumpDirectory_;
    bool dumpTried_ = false;
    FILE* dump_ = nullptr;
    std::string dumpPath_;
    int lastRttMs_ = 0;
    int lastLoss_ = 0;
    uint32_t lastJitter_ = 0;
    int64_t packets_ = 0;
    int64_t reportMs_ = 0;
    int64_t lossMs_ = 0;
    int lastRemb_ = 0;
    int rembChange_ = 0;
    int64_t rembMs_ = 0;
    int remoteLimit_ = 0;
    int64_t extRemoteMs_ = 0;
    int estimate_ = 0;
    int lower_ = kXEstLowerBoundBps;
    int upper_ = 0;
    int lastTransmit_ = 0;
    int64_t transmitMs_ = 0;
};

class XEstimatorByJitter : public XEstimator {
public:
    explicit XEstimatorByJitter(bool enabled, std::string dumpDirectory = {});

    double lastK() const { return k_; }
    int lastAction() const { return action_; }
    int averagedTransmit() const { return avgTransmit_; }
    const JitterStrategy& jitterStrategy() const { return jitterStrategy_; }

protected:
    void onReport(int64_t nowMs) override;
    void onSendBitrate(int64_t nowMs) override;

private:
    AvrEstimator rttWindow_;
    AvrEstimator lossWindow_;
    AvrEstimator jitterWindow_;
    RttDownStrategy rttStrategy_;
    JitterStrategy jitterStrategy_;
    double k_ = 1.0;
    int action_ = 0;
    int64_t holdStartMs_ = 0;
    int64_t holdMs_ = 0;
    int avgTransmit_ = 0;
};

// The entries of the last kBweHistoryMs of one series, each the average of its value with the
// entries before it, with their running sum and maximum, so that a report costs the same however
// many came within the window.
template <typename T>
class BweHistory {
public:
    // Drops the entries of kBweHistoryMs ago or older, averages `value` with those left, appends
    // the result and returns it.
    T smooth(int64_t nowMs, T value) {
        while (!entries_.empty() && nowMs - entries_.front().first >= kBweHistoryMs) {
            sum_ -= entries_.front().second;
            if (!maxima_.empty() && maxima_.front().first == dropped_) maxima_.pop_front();
            entries_.pop_front();
            ++dropped_;
        }
        if (!entries_.empty()) {
            value = static_cast<T>((sum_ + static_cast<int64_t>(value)) / static_cast<int64_t>(entries_.size() + 1));
        }
        entries_.emplace_back(nowMs, value);
        sum_ += value;
        while (!maxima_.empty() && maxima_.back().second <= value) maxima_.pop_back();
        maxima_.emplace_back(dropped_ + entries_.size() - 1, value);
        return value;
    }
    // The largest entry kept (0 when none).
    T max() const { return maxima_.empty() ? T{} : maxima_.front().second; }
    size_t size() const { return entries_.size(); }

private:
    std::deque<std::pair<int64_t, T>> entries_;  // (time, value)
    int64_t sum_ = 0;
    uint64_t dropped_ = 0;                        // entries dropped so far: the first kept one's number
    std::deque<std::pair<uint64_t, T>> maxima_;   // (entry number, value), values decreasing
};

class SendSideBandwidthEstimation {
public:
    // Reads "Send-XEst-Enable", "Send-XEst-Dump" and "Doc-Dir" from the media configuration store.
    SendSideBandwidthEstimation();
    explicit SendSideBandwidthEstimation(bool estimatorEnabled, std::string dumpDirectory = {});

    void SetSendBitrate(int bps);
    void SetMinMaxBitrate(int minBps, int maxBps);
    void UpdateReceiverBlock(int fraction, int64_t rttMs, int packets, int64_t nowMs, uint32_t meanJitter);
    void UpdateReceiverEstimate(int64_t nowMs, int bps);
    void UpdateDelayBasedEstimate(int64_t nowMs, int bps);
    void UpdateExtSuggestMaxBitrate(int64_t nowMs, int bps);
    void SetActualEncodeBitrate(int target, int actual, int retransmit, int transmit, int64_t nowMs);
    void OnReceivedNackLength(int, int64_t) {}
    void UpdateEstimate(int64_t nowMs);
    void CurrentEstimate(int* bitrate, int* fractionLoss, int64_t* rttMs) const;

    const XEstimatorByJitter& estimator() const { return xest_; }
    int packetLostState() const { return lostState_; }
    int highLossBaseline() const { return baseline_; }
    int minBitrate() const { return minBitrate_; }
    int incomingRemb() const { return bweIncoming_; }

private:
    int capBitrateToThresholds(int64_t nowMs, int bitrate);
    void updateHighLossState(int64_t nowMs);
    void applyBaselineStep(int maxFraction);
    int maxLossInHistory() const;

    XEstimatorByJitter xest_;
    int bitrate_ = 0;
    int minBitrate_ = kBweMinBitrateBps;
    int maxBitrate_ = kBweMaxBitrateBps;
    std::deque<std::pair<int64_t, int>> minHistory_;
    int64_t lostQ8_ = 0;
    int64_t expected_ = 0;
    int lastFraction_ = 0;
    int64_t lastRttMs_ = 0;
    int bweIncoming_ = 0;
    int delayBased_ = 0;
    int64_t lastBlockMs_ = -1;
    int64_t firstReportMs_ = -1;
    int64_t lastLossValueMs_ = -1;  // when the last loss value was formed
    int64_t lastDecreaseMs_ = 0;
    bool decreased_ = false;
    BweHistory<int64_t> rttHistory_;
    BweHistory<int> lossHistory_;
    int lostState_ = 0;
    int64_t state1Ms_ = -1;
    int64_t state2Ms_ = -1;
    int64_t state3Ms_ = -1;
    int baseline_ = 0;
    int baselineMaxFraction_ = 0;
    int64_t baselineAdjustMs_ = 0;
    bool highLoss_ = false;
    int lastTarget_ = 0, lastActual_ = 0, lastRetransmit_ = 0, lastTransmit_ = 0;
    int64_t lastEncodeMs_ = -1;
};

// The caller side of SetActualEncodeBitrate: statistics fetches pass through, at most one per
// kEncodeBitrateIntervalMs (counted from construction).
class EncodeBitrateGate {
public:
    explicit EncodeBitrateGate(int64_t createdMs) : lastMs_(createdMs) {}
    // True when this fetch (at `nowMs`) should report the encoder bitrates.
    bool shouldReport(int64_t nowMs);

private:
    int64_t lastMs_;
};

}  // namespace quorvel::engine
