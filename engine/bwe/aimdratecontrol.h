#pragma once
// Receive-side rate control: turns the delay trend of the incoming packets (the over-use
// detector's verdict and the inter-arrival offset) into the bitrate we suggest to the sender.
//
// `AimdRateControl` is the additive-increase / multiplicative-decrease rule over the detector's
// verdicts (hold, increase, decrease; near the last known maximum the increase is additive, far
// from it multiplicative). Its companion `RecvRateControl` follows the scaled offset T itself
// (offset x min(deltas, 60)) with smoothed statistics and integrals of it, and while enabled
// replaces the rule by its own step (`UpdateBWE`): drop towards 90 % of the averaged incoming
// rate under lasting over-use, grow while the offset is calm, hold in between.
//
// Times are the media clock's steady milliseconds, passed in. Thread-safety: none; the remote
// estimator calls it under its lock.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

struct xdump_st;

namespace quorvel::engine {

inline constexpr int kAimdMinBitrateBps = 30000;
inline constexpr int kAimdMaxBitrateBps = 30000000;
inline constexpr int64_t kAimdInitialRttMs = 200;
inline constexpr int64_t kAimdInitWindowMs = 5000;
inline constexpr double kAimdBeta = 0.85;
inline constexpr int kRecvMaxDeltaScale = 60;
inline constexpr double kRecvOverT = 10;
inline constexpr double kRecvNormalHighT = 4;
inline constexpr double kRecvNormalLowT = -30;
inline constexpr int64_t kRecvAverageWindowMs = 2000;
inline constexpr int kRecvLowerBoundBps = 5000;
// While the offset is calm the estimate grows up to this multiple of the averaged incoming rate.
inline constexpr double kRecvIncreaseCeiling = 1.4;

enum class BandwidthUsage : uint8_t { Normal, Underusing, Overusing };

struct RateControlInput {
    BandwidthUsage usage = BandwidthUsage::Normal;
    std::optional<int> incomingBitrate;
    double noiseVariance = 0;
};

// The mean of the values of the last `windowMs`; 0 until the window was once spanned.
class AverageWindow {
public:
    explicit AverageWindow(int64_t windowMs) : windowMs_(windowMs) {}
    void update(int64_t nowMs, double value);
    double average(int64_t nowMs);
    bool full() const { return full_; }
    // sum / count of what is held, 0 while not full.
    double heldAverage() const;

private:
    void expire(int64_t nowMs);

    int64_t windowMs_;
    double sum_ = 0;
    bool full_ = false;
    std::deque<std::pair<int64_t, double>> samples_;
};

// The area under a value (value x ms) over about the last window; an interval that alone spans
// more than window + slack restarts it from zero.
class IntegralWindow {
public:
    IntegralWindow(int64_t windowMs, int64_t slackMs) : windowMs_(windowMs), slackMs_(slackMs) {}
    void update(int64_t nowMs, double value);
    double total() const { return total_; }

private:
    void restart();

    int64_t windowMs_;
    int64_t slackMs_;
    bool started_ = false;
    int64_t lastMs_ = 0;
    double lastValue_ = 0;
    double total_ = 0;
    int64_t span_ = 0;
    std::deque<std::pair<int64_t, double>> entries_;  // (interval ms, area)
};

// The spread of T over the last 5000 ms (in 500 ms buckets, 500 ms slack); dump only.
class RangeWindow {
public:
    void update(int64_t nowMs, double value);
    double range() const;

private:
    struct Bucket {
        int64_t index;
        double lo;
        double hi;
    };
    std::deque<Bucket> buckets_;
};

// The "aimd" dump: 13 columns, written when the store enables it.
xdump_st* create_xdump_aimd(const std::string& directory);

class RecvRateControl {
public:
    // `dumpDirectory`: where the "aimd" dump goes once checkDump runs (empty: no dump).
    explicit RecvRateControl(bool enabled, std::string dumpDirectory = {});
    ~RecvRateControl();
    RecvRateControl(const RecvRateControl&) = delete;
    RecvRateControl& operator=(const RecvRateControl&) = delete;

    // Creates the dump writer when the dump is asked for and none exists yet.
    void checkDump();
    bool dumping() const { return dump_ != nullptr; }

    // Takes the detector's offset and delta count; true when T > 10 (over-use).
    bool updateOffset(int64_t nowMs, int numDeltas, double offsetMs);

    bool enabled() const { return enabled_; }
    double lastT() const { return t_; }
    bool lastOver() const { return lastOver_; }
    double smoothedOffset() const { return avgT_; }
    double smoothedVariance() const { return varT_; }
    double overIntegral() const { return over_.total(); }
    double varianceIntegral() const { return variance_.total(); }
    double differenceIntegral() const { return difference_.total(); }

private:
    friend class AimdRateControl;

    bool enabled_;
    std::string dumpDirectory_;
    xdump_st* dump_ = nullptr;
    RangeWindow range_;
    double t_ = 0;
    float avgT_ = 0;
    float varT_ = 0;
    bool lastOver_ = false;
    int lastClass_ = 0;  // of the last UpdateBWE step: 0 hold, 1 increase, 2 decrease
    AverageWindow average_{kRecvAverageWindowMs};
    IntegralWindow over_{1000, 500};
    IntegralWindow variance_{5000, 500};
    IntegralWindow difference_{5000, 500};
};

class AimdRateControl {
public:
    // Reads "Recv-XEst-Enable", "Recv-XEst-Dump" and "Doc-Dir" from the media configuration store.
    AimdRateControl();
    explicit AimdRateControl(bool companionEnabled, std::string dumpDirectory = {});

    bool updateOffset(int64_t nowMs, int numDeltas, double offsetMs) {
        return recv_.updateOffset(nowMs, numDeltas, offsetMs);
    }
    bool LastOver() const { return recv_.lastOver(); }

    void SetMinBitrate(int bps);
    void SetRtt(int64_t rttMs) { rttMs_ = rttMs; }
    void SetEstimate(int bps, int64_t nowMs);
    // A new verdict and incoming rate; updates the estimate. Returns it.
    int Update(const RateControlInput& input, int64_t nowMs);
    int UpdateBandwidthEstimate(int64_t nowMs);
    // The companion's step; 0 when it is disabled.
    int UpdateBWE(int64_t nowMs);
    int AdditiveRateIncrease(int64_t nowMs, int64_t lastMs, int64_t responseTimeMs) const;
    int MultiplicativeRateIncrease(int64_t nowMs, int64_t lastMs, int currentBps) const;
    // Whether a further reduction under over-use is due (at most once per round trip, and only
    // when the incoming rate is well below the estimate).
    bool TimeToReduceFurther(int64_t nowMs, int incomingBps) const;

    bool ValidEstimate() const { return initialized_; }
    int LatestEstimate() const { return current_; }
    int lastAction() const { return lastAction_; }
    int lastClass() const { return recv_.lastClass_; }
    const RecvRateControl& companion() const { return recv_; }
    // Where the rate controls of this process dump to, from the store (empty: no dump).
    static std::string dumpDirectoryFromStore();

private:
    enum class State { Hold, Increase, Decrease };
    enum class Region { NearMax, AboveMax, MaxUnknown };

    int ChangeBitrate(int currentBps, int incomingBps, int64_t nowMs);
    void changeState(int64_t nowMs);
    void updateMaxBitrateEstimate(double incomingKbps);
    int clampBitrate(int newBps, int incomingBps) const;

    RecvRateControl recv_;
    int minBitrate_ = kAimdMinBitrateBps;
    int maxBitrate_ = kAimdMaxBitrateBps;
    int current_ = kAimdMaxBitrateBps;
    double avgMaxKbps_ = -1;
    double varMaxKbps_ = 0.4;
    State state_ = State::Hold;
    Region region_ = Region::MaxUnknown;
    int64_t lastChangeMs_ = -1;
    RateControlInput input_;
    bool updated_ = false;
    int64_t firstIncomingMs_ = -1;
    bool initialized_ = false;
    int64_t rttMs_ = kAimdInitialRttMs;
    float avgIncoming_ = -1;
    int lastAction_ = 0;
};

}  // namespace quorvel::engine
