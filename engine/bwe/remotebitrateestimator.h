#pragma once
// Delay-based estimation on the receive side: packets are grouped by their send time, the change
// of the one-way delay between groups is filtered (a Kalman filter over the arrival-minus-send
// delta, with the size difference as the second unknown), an adaptive threshold on the filtered
// offset gives the verdict (normal, over-use, under-use), and the rate control turns verdicts and
// the measured incoming rate into an estimate. `RembGenerator` decides when that estimate is sent
// back to the sender as REMB.
//
// Two send-time sources: the absolute-send-time header extension (24-bit 6.18 seconds) or, for a
// single stream without it, the RTP timestamp (90 kHz video clock).
//
// Times are the media clock's steady milliseconds, passed in. Thread-safety: none; the receive
// stream calls it under its lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/bwe/aimdratecontrol.h"

namespace quorvel::engine {

inline constexpr int64_t kInterArrivalGroupMs = 5;
inline constexpr int64_t kInterArrivalBurstMs = 5;
inline constexpr int kOveruseMaxDeltaCount = 1000;
inline constexpr double kOveruseInitialThreshold = 12.5;
inline constexpr double kOveruseThresholdMin = 6;
inline constexpr double kOveruseThresholdMax = 600;
inline constexpr double kOveruseThresholdUp = 0.01;
inline constexpr double kOveruseThresholdDown = 0.00018;
inline constexpr double kOveruseMaxAdaptOffset = 15;
inline constexpr double kOveruseTimeThresholdMs = 10;
inline constexpr int64_t kIncomingRateWindowMs = 1000;
inline constexpr int64_t kRembFeedbackIntervalMs = 1000;
inline constexpr double kRembImmediateDecrease = 0.97;
inline constexpr int kAbsSendTimeUpshift = 8;

// Groups packets by send time and gives the deltas between consecutive complete groups.
class InterArrival {
public:
    // `groupTicks`: a group's send-time length; `msPerTick`: the send-time unit in ms.
    InterArrival(uint32_t groupTicks, double msPerTick) : groupTicks_(groupTicks), msPerTick_(msPerTick) {}
    // True with the deltas when this packet closed a group and a group before it exists.
    bool computeDeltas(uint32_t timestamp, int64_t arrivalMs, size_t size, uint32_t& tsDelta, int64_t& arrivalDelta,
                       int& sizeDelta);

private:
    struct Group {
        bool valid = false;
        uint32_t firstTs = 0;
        uint32_t ts = 0;
        int64_t firstArrivalMs = 0;
        int64_t arrivalMs = 0;
        size_t size = 0;
    };
    bool newGroup(uint32_t timestamp, int64_t arrivalMs) const;

    uint32_t groupTicks_;
    double msPerTick_;
    Group current_;
    Group previous_;
};

// The Kalman filter over the delay change.
class OveruseEstimator {
public:
    void update(int64_t arrivalDeltaMs, double tsDeltaMs, int sizeDelta, BandwidthUsage state);
    double offset() const { return offset_; }
    int numOfDeltas() const { return numOfDeltas_; }
    double varNoise() const { return varNoise_; }

private:
    double minFramePeriod(double tsDeltaMs);
    void updateNoise(double residual, double tsDeltaMs, bool stable);

    double slope_ = 8.0 / 512.0;
    double offset_ = 0;
    double prevOffset_ = 0;
    double e_[2][2] = {{100, 0}, {0, 1e-1}};
    double processNoise_[2] = {1e-13, 1e-3};
    double avgNoise_ = 0;
    double varNoise_ = 50;
    int numOfDeltas_ = 0;
    std::deque<double> tsDeltaHistory_;
};

// The verdict from the filtered offset against an adaptive threshold.
class OveruseDetector {
public:
    BandwidthUsage detect(double offset, double tsDeltaMs, int numOfDeltas, int64_t nowMs);
    BandwidthUsage state() const { return state_; }
    double threshold() const { return threshold_; }

private:
    void updateThreshold(double modifiedOffset, int64_t nowMs);

    double threshold_ = kOveruseInitialThreshold;
    int64_t lastUpdateMs_ = -1;
    double prevOffset_ = 0;
    double timeOverUsing_ = -1;
    int overuseCounter_ = 0;
    BandwidthUsage state_ = BandwidthUsage::Normal;
};

// Bytes received over the last second, as bits per second.
class IncomingRate {
public:
    void update(int64_t nowMs, size_t bytes);
    std::optional<int> rate(int64_t nowMs);

private:
    void expire(int64_t nowMs);

    std::deque<std::pair<int64_t, size_t>> samples_;
    uint64_t bytes_ = 0;
    int64_t firstMs_ = -1;
};

// The receive side's estimate for one incoming video stream.
class RemoteBitrateEstimator {
public:
    enum class Variant { AbsSendTime, SingleStream };
    // `onEstimate` gets every estimate the rate control considers valid.
    RemoteBitrateEstimator(Variant variant, std::function<void(int64_t nowMs, int bps)> onEstimate,
                           bool companionEnabled, std::string dumpDirectory = {});
    RemoteBitrateEstimator(Variant variant, std::function<void(int64_t nowMs, int bps)> onEstimate);

    // One received packet: `sendTime` is the 24-bit absolute send time for AbsSendTime and the
    // RTP timestamp for SingleStream; `size` the payload bytes.
    void incomingPacket(int64_t arrivalMs, uint32_t sendTime, size_t size);
    // Periodic step (at least once per feedback interval).
    void process(int64_t nowMs);
    void setRtt(int64_t rttMs) { aimd_.SetRtt(rttMs); }
    void setMinBitrate(int bps) { aimd_.SetMinBitrate(bps); }

    BandwidthUsage state() const { return detector_.state(); }
    const AimdRateControl& rateControl() const { return aimd_; }

private:
    void updateEstimate(int64_t nowMs);

    Variant variant_;
    std::function<void(int64_t, int)> onEstimate_;
    AimdRateControl aimd_;
    InterArrival interArrival_;
    OveruseEstimator estimator_;
    OveruseDetector detector_;
    IncomingRate incoming_;
    int64_t lastUpdateMs_ = -1;
};

// When an estimate goes out as REMB: the first one, a drop to below kRembImmediateDecrease of the
// last one sent, or kRembFeedbackIntervalMs after the last one.
class RembGenerator {
public:
    explicit RembGenerator(std::function<void(int bps)> send) : send_(std::move(send)) {}
    void onEstimate(int64_t nowMs, int bps);
    int lastSent() const { return lastBps_; }

private:
    std::function<void(int)> send_;
    int lastBps_ = 0;
    int64_t lastMs_ = -1;
};

}  // namespace quorvel::engine
