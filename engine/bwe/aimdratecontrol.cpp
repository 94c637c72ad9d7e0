/*
 * Estimates the bitrate a receiver should ask for from the measured incoming rate and the
 * delay-based usage signal. Each Update first asks UpdateBWE, which works from the offset, the
 * over-use integral and the deviation integral that RecvRateControl::updateOffset collects; when
 * that part is disabled, ChangeBitrate runs a hold, increase and decrease state machine instead.
 * Both paths share current_ and lastChangeMs_, so the time since the last change scales their
 * steps. The three window classes supply time-limited averages, integrals and ranges. The optional
 * dump is opened through SetMinBitrate and takes rows from updateOffset and UpdateBWE.
 */
#include "engine/bwe/aimdratecontrol.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/base/rtclog.h"
#include "engine/base/xdump.h"
#include "engine/base/xmediaconfig.h"

namespace quorvel::engine {

// ---- AverageWindow ----

void AverageWindow::expire(int64_t nowMs) {
    // A sample exactly windowMs_ old stays. With a window of 1000, samples at 0, 500 and 1000 are
    // all still present at time 1000.
    while (!samples_.empty() && nowMs - samples_.front().first > windowMs_) {
        sum_ -= samples_.front().second;
        samples_.pop_front();
    }
}

void AverageWindow::update(int64_t nowMs, double value) {
    sum_ += value;
    samples_.emplace_back(nowMs, value);
    // full_ is set once the samples span the window and is not cleared here later. Until then
    // average() returns 0, which callers must read as "not measured yet".
    if (!full_ && nowMs - samples_.front().first >= windowMs_) full_ = true;
    if (full_) expire(nowMs);
}

double AverageWindow::average(int64_t nowMs) {
    if (!full_) return 0;
    expire(nowMs);
    return samples_.empty() ? 0 : sum_ / static_cast<double>(samples_.size());
}

// Works on the samples as they stand, without expiring old ones, so it can be const and does not
// disturb the window.
double AverageWindow::heldAverage() const {
    return !full_ || samples_.empty() ? 0 : sum_ / static_cast<double>(samples_.size());
}

// ---- IntegralWindow ----

void IntegralWindow::restart() {
    // lastMs_ and lastValue_ are kept, so the next update still adds the interval since the last
    // sample. The zero entry contributes neither time nor area.
    entries_.clear();
    entries_.emplace_back(0, 0.0);
    total_ = 0;
    span_ = 0;
}

void IntegralWindow::update(int64_t nowMs, double value) {
    if (!started_) {
        started_ = true;
        lastMs_ = nowMs;
        lastValue_ = value;
        return;
    }
    const int64_t interval = nowMs - lastMs_;
    // Each value counts as held until the next call: 5 at time 0 followed by any value at 100 adds
    // 5 x 100 = 500. This is why the first call only records its value.
    const double area = lastValue_ * static_cast<double>(interval);
    total_ += area;
    span_ += interval;
    entries_.emplace_back(interval, area);
    lastMs_ = nowMs;
    lastValue_ = value;
    // Expiry; a restart only follows when something had to be dropped.
    bool dropped = false;
    while (!entries_.empty() && span_ > windowMs_ + slackMs_) {
        span_ -= entries_.front().first;
        total_ -= entries_.front().second;
        entries_.pop_front();
        dropped = true;
    }
    // Also taken after a pause longer than the window plus slack: the single long interval is
    // dropped, and the totals go back to exact zeros instead of keeping rounding residue.
    if (dropped && entries_.size() <= 1) restart();
}

// ---- RangeWindow ----

void RangeWindow::update(int64_t nowMs, double value) {
    // Keeps only the minimum and maximum of each 500 ms bucket, so 1,250 ms falls into bucket 2. A
    // bucket 11 steps back is 5,500 ms away and stays; one 12 steps back goes.
    const int64_t index = nowMs / 500;
    if (buckets_.empty() || buckets_.back().index != index) {
        buckets_.push_back({index, value, value});
    } else {
        buckets_.back().lo = std::min(buckets_.back().lo, value);
        buckets_.back().hi = std::max(buckets_.back().hi, value);
    }
    while (!buckets_.empty() && (index - buckets_.front().index) * 500 > 5000 + 500) buckets_.pop_front();
}

double RangeWindow::range() const {
    if (buckets_.empty()) return 0;
    double lo = buckets_.front().lo, hi = buckets_.front().hi;
    for (const auto& b : buckets_) {
        lo = std::min(lo, b.lo);
        hi = std::max(hi, b.hi);
    }
    return hi - lo;
}

// ---- the "aimd" dump ----

namespace {

// These indices tie xdump_create to the xdump_append calls. kAimdColumns has to remain last, as it
// is the column count.
enum AimdColumn {
    kColTimestamp = 0,
    kColOverIntegral,
    kColLastT,
    kColAvgT,
    kColVarT,
    kColRangeT,
    kColDiffTIntegral,
    kColAction,
    kColVarIntegral,
    kColRCAvg,
    kColRecvRate,
    kColRecvBWE,
    kColRCState,
    kAimdColumns
};

// Indexed by the code that UpdateBWE sets, so the order must match its numbers; 13, for instance,
// is "inc-ratio-by-var".
const char* const kAimdCodeNames[] = {"none",          "over-drop-direct", "over-drop-multi",     "over-drop-sub",
                                      "over-ignore-too-low", "hold-close-to-bps", "hold-ignore-low-bps",
                                      "inc-var-unstable", "inc-multi", "inc-add", "inc-hold-high-var",
                                      "inc-near-0", "inc-hold-above-0", "inc-ratio-by-var"};

}  // namespace

xdump_st* create_xdump_aimd(const std::string& directory) {
    // The variadic list must hold exactly kAimdColumns triples of index, name and width; a new
    // column needs both an enum entry and a triple.
    xdump_st* d = xdump_create(nullptr, kAimdColumns, kColTimestamp, "Timestamp", 9, kColOverIntegral, "OverIntegral",
                               10, kColLastT, "LastT", 10, kColAvgT, "AvgT", 10, kColVarT, "VarT", 10, kColRangeT,
                               "RangeT", 10, kColDiffTIntegral, "DiffTIntegral", 10, kColAction, "Action", 2,
                               kColVarIntegral, "VarIntegral", 10, kColRCAvg, "RCAvg", 7, kColRecvRate, "RecvRate", 7,
                               kColRecvBWE, "RecvBWE", 7, kColRCState, "RCState", 2);
    if (d) xdump_set_path(d, directory.c_str(), "aimd");
    return d;
}

// ---- RecvRateControl ----

RecvRateControl::RecvRateControl(bool enabled, std::string dumpDirectory)
    : enabled_(enabled), dumpDirectory_(std::move(dumpDirectory)) {}

RecvRateControl::~RecvRateControl() {
    // Deleting the writer also brings the rows still buffered in memory to the file.
    if (dump_) xdump_delete(dump_);
}

void RecvRateControl::checkDump() {
    LogMessage::logf(LogSeverity::Info, "<xest-aimd>[I]|%p| enabled_=%d, is_dump_=%d", static_cast<void*>(this),
                     enabled_ ? 1 : 0, dumpDirectory_.empty() ? 0 : 1);
    // One dump per rate control: a later call keeps the current one.
    if (!dumpDirectory_.empty() && !dump_) dump_ = create_xdump_aimd(dumpDirectory_);
}

bool RecvRateControl::updateOffset(int64_t nowMs, int numDeltas, double offsetMs) {
    if (!enabled_) return false;
    // The offset is scaled by the number of deltas behind it, up to a cap, so a long history
    // cannot inflate it without limit.
    t_ = offsetMs * std::min(numDeltas, kRecvMaxDeltaScale);
    const float tf = static_cast<float>(t_);
    avgT_ = 0.05f * tf + 0.95f * avgT_;
    const float diff = avgT_ - tf;
    // The squared deviation is divided by the mean, with at least 1 as divisor so a small or
    // negative mean does no harm. With avgT_ 10 and t_ 30 the mean becomes 11, the deviation -19,
    // and 0.05 x 361 / 11, about 1.64, is added.
    varT_ = 0.95f * varT_ + 0.05f * diff * diff / std::max(avgT_, 1.0f);
    variance_.update(nowMs, varT_);
    // Only the part above the threshold is integrated, so this total grows with both the strength
    // and the duration of over-use. UpdateBWE uses it to choose how hard to cut.
    over_.update(nowMs, std::max(t_ - kRecvOverT, 0.0));
    difference_.update(nowMs, std::fabs(t_ - avgT_));
    lastOver_ = t_ > kRecvOverT;
    if (dump_) {
        range_.update(nowMs, t_);
        xdump_start(dump_);
        xdump_append(dump_, kColTimestamp, "%lld", static_cast<long long>(nowMs));
        xdump_append(dump_, kColLastT, "%f", t_);
        xdump_append(dump_, kColAvgT, "%f", static_cast<double>(avgT_));
        xdump_append(dump_, kColVarT, "%f", static_cast<double>(varT_));
        xdump_append(dump_, kColRangeT, "%f", range_.range());
        xdump_append(dump_, kColDiffTIntegral, "%f", difference_.total());
        xdump_append(dump_, kColVarIntegral, "%f", variance_.total());
        xdump_append(dump_, kColOverIntegral, "%f", over_.total());
        xdump_end(dump_);
    }
    return lastOver_;
}

// ---- AimdRateControl ----

std::string AimdRateControl::dumpDirectoryFromStore() {
    // An empty result turns the dump off in checkDump, so a dump needs both a nonzero
    // Recv-XEst-Dump and a Doc-Dir.
    if (xmedia_get_int_config("Recv-XEst-Dump") == 0) return {};
    return mediaConfigText("Doc-Dir").value_or(std::string());
}

// The settings are read once, at construction; changing them later does not affect an existing
// object.
AimdRateControl::AimdRateControl()
    : AimdRateControl(xmedia_get_int_config("Recv-XEst-Enable") != 0, dumpDirectoryFromStore()) {}

AimdRateControl::AimdRateControl(bool companionEnabled, std::string dumpDirectory)
    : recv_(companionEnabled, std::move(dumpDirectory)) {}

void AimdRateControl::SetMinBitrate(int bps) {
    minBitrate_ = bps;
    // Raises the estimate to a higher minimum at once; a lower minimum leaves it where it is.
    current_ = std::max(current_, bps);
    LogMessage::logf(LogSeverity::Info, "<xest-aimd>[I]|%p| SetMinBitrate: bps=%d, current=%d",
                     static_cast<void*>(this), bps, current_);
    recv_.checkDump();
}

void AimdRateControl::SetEstimate(int bps, int64_t nowMs) {
    updated_ = true;
    initialized_ = true;
    // With bps as its own incoming rate, the 1.5 x ceiling cannot bind, so just the configured
    // minimum and maximum apply.
    current_ = clampBitrate(bps, bps);
    lastChangeMs_ = nowMs;
    LogMessage::logf(LogSeverity::Info, "<xest-aimd>[I]|%p| SetEstimate: bps=%d, current=%d",
                     static_cast<void*>(this), bps, current_);
}

int AimdRateControl::Update(const RateControlInput& input, int64_t nowMs) {
    // The first estimate is the incoming rate once it was measured for a while.
    if (!initialized_) {
        // The first call with a measured rate starts the clock; a later call, more than
        // kAimdInitWindowMs on and again with a rate, takes that rate as the estimate.
        if (firstIncomingMs_ < 0) {
            if (input.incomingBitrate) firstIncomingMs_ = nowMs;
        } else if (nowMs - firstIncomingMs_ > kAimdInitWindowMs && input.incomingBitrate) {
            current_ = *input.incomingBitrate;
            initialized_ = true;
            LogMessage::logf(LogSeverity::Info, "<xest-aimd>[I]|%p| Update: current=%d", static_cast<void*>(this),
                             current_);
        }
    }
    input_ = input;
    updated_ = true;
    return UpdateBandwidthEstimate(nowMs);
}

int AimdRateControl::UpdateBandwidthEstimate(int64_t nowMs) {
    const int bwe = UpdateBWE(nowMs);
    // UpdateBWE returns 0 when it is disabled, and the state machine in ChangeBitrate then
    // decides.
    if (bwe > 0) {
        current_ = bwe;
        return current_;
    }
    current_ = ChangeBitrate(current_, input_.incomingBitrate.value_or(current_), nowMs);
    LogMessage::logf(LogSeverity::Verbose, "<xest-aimd>[I]|%p| UpdateBandwidthEstimate: current=%d",
                     static_cast<void*>(this), current_);
    return current_;
}

int AimdRateControl::UpdateBWE(int64_t nowMs) {
    if (!recv_.enabled_) return 0;
    int e = current_;
    const int b = input_.incomingBitrate.value_or(e);
    recv_.average_.update(nowMs, b);
    const int a = static_cast<int>(recv_.average_.average(nowMs));
    const double t = recv_.t_;
    const int64_t sinceChange = lastChangeMs_ < 0 ? 0 : nowMs - lastChangeMs_;
    int code = 0;
    int cls = 0;
    // Over-use lowers the estimate toward f, 90% of the averaged incoming rate, and not below it.
    // An estimate already at or under f is left alone.
    if (t > kRecvOverT) {
        cls = 2;
        const int f = static_cast<int>(static_cast<float>(a) * 0.9f + 0.5f);
        if (e <= f) {
            code = 4;
        } else if (recv_.over_.total() > 20000) {
            e = f;
            code = 1;
        } else {
            int64_t r;
            if (recv_.lastClass_ == 2) {
                // Repeated over-use closes the gap in proportion to time, completely after 1,000
                // ms. With a = 1,000,000, f is 900,000; e = 1,200,000 after 200 ms loses 200 x
                // 300,000 / 1000 = 60,000.
                r = sinceChange * (e - f) / 1000;
                code = 2;
            } else {
                // The first over-use after another class takes off just one additive step, so a
                // brief spike costs little.
                r = AdditiveRateIncrease(nowMs, lastChangeMs_, rttMs_ + 100);
                code = 3;
            }
            e = static_cast<int>(std::max<int64_t>(e - r, f));
        }
    } else if (t > kRecvNormalLowT && t <= kRecvNormalHighT) {
        cls = 1;
        // The integral of the deviation from the mean measures how unsteady the delay is: from
        // 20000 up there is no increase, below 4000 growth is multiplicative, and between them it
        // is additive.
        const double d = recv_.difference_.total();
        int increase = 0;
        if (d >= 20000) {
            code = 7;
        } else if (d < 4000) {
            const double alpha = lastChangeMs_ < 0
                                     ? 0.08
                                     : std::pow(1.08, static_cast<double>(std::min<int64_t>(sinceChange, 1000)) / 1000.0) - 1.0;
            increase = std::max(static_cast<int>(alpha * e), 1000);
            code = 8;
        } else {
            increase = AdditiveRateIncrease(nowMs, lastChangeMs_, rttMs_ + 100);
            code = 9;
            if (t >= -4) {
                // Scales the step down as unsteadiness grows: d = 4000 gives the full step, d =
                // 12000 gives 8000 / 16000, or half.
                increase = static_cast<int>(increase * (20000 - d) / 16000);
                code = 13;
            }
        }
        // Wider than int: 1.4 x a measured rate past about 1.53 Gbit/s (a peer can drive it) does
        // not fit, and the ceiling is clamped back into it.
        const int u = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(static_cast<double>(a) * kRecvIncreaseCeiling),
                                                         INT32_MAX));
        // While the average window is filling, a and so u are 0, and nothing is raised.
        if (e < u && increase != 0) {
            const int64_t next = static_cast<int64_t>(e) + increase;
            // At low rates the step may pass u, so a small measured rate does not pin the
            // estimate. With a = 50,000, u is about 70,000, yet 69,500 + 1,000 is accepted.
            if (next <= 150000 && a <= 100000) {
                e = static_cast<int>(next);
            } else {
                e = static_cast<int>(std::min<int64_t>(next, u));
            }
        }
    } else {
        cls = 0;
        if (e < a) {
            // For offsets in neither class above, the estimate climbs toward the measured rate
            // over 2,000 ms but not past it: from 400,000 toward 600,000, 200 ms adds 20,000.
            e = static_cast<int>(std::min<int64_t>(e + sinceChange * (a - e) / 2000, a));
            code = 5;
        } else {
            code = 6;
        }
    }
    if (e <= kRecvLowerBoundBps) e = kRecvLowerBoundBps;
    recv_.lastClass_ = cls;
    // Must come after the steps above, which use the old time. As it is set on every call,
    // sinceChange is the time since the previous call or SetEstimate.
    lastChangeMs_ = nowMs;
    lastAction_ = code;
    if (recv_.dump_ && initialized_) {
        xdump_start(recv_.dump_);
        xdump_append(recv_.dump_, kColTimestamp, "%lld", static_cast<long long>(nowMs));
        xdump_append(recv_.dump_, kColRecvRate, "%d", b);
        xdump_append(recv_.dump_, kColRecvBWE, "%d", e);
        xdump_append(recv_.dump_, kColAction, "%d", code);
        xdump_append(recv_.dump_, kColRCAvg, "%d", static_cast<int>(recv_.average_.heldAverage()));
        xdump_end(recv_.dump_);
        LogMessage::logf(LogSeverity::Verbose, "<xest-aimd>[I]|%p| dump-rate: %-20s %8.3f %8.1f %7d %7d %7d",
                         static_cast<void*>(this), kAimdCodeNames[code], t, recv_.over_.total(), b, e, a);
    }
    return e;
}

int AimdRateControl::AdditiveRateIncrease(int64_t nowMs, int64_t lastMs, int64_t responseTimeMs) const {
    double beta = 0;
    if (lastMs > 0 && responseTimeMs > 0) {
        beta = std::min(static_cast<double>(nowMs - lastMs) / static_cast<double>(responseTimeMs), 1.0);
    }
    // Splits the rate into 30 frames per second and packets of at most 9600 bits, then adds up to
    // one average packet per response time. At 1,200,000 a frame has 40,000 bits in 5 packets of
    // 8,000; after half the response time the step is 4,000. The result is at least 1000.
    const double bitsPerFrame = current_ / 30.0;
    const double packetsPerFrame = std::ceil(bitsPerFrame / 9600.0);
    const double perPacket = packetsPerFrame > 0 ? bitsPerFrame / packetsPerFrame : 0;
    return std::max(static_cast<int>(beta * perPacket), 1000);
}

int AimdRateControl::MultiplicativeRateIncrease(int64_t nowMs, int64_t lastMs, int currentBps) const {
    double alpha = 1.08;
    if (lastMs > -1) {
        // Growth is 8% per second, with elapsed time capped at one second so a long pause brings
        // no jump: 500,000 gains at most 40,000. A lastMs of -1 means no earlier change and gives
        // the full 8%.
        alpha = std::pow(1.08, static_cast<double>(std::min<int64_t>(nowMs - lastMs, 1000)) / 1000.0);
    }
    return std::max(static_cast<int>(currentBps * (alpha - 1.0)), 1000);
}

bool AimdRateControl::TimeToReduceFurther(int64_t nowMs, int incomingBps) const {
    // Another cut normally waits one round trip, held between 10 and 200 ms; an incoming rate
    // under half the estimate allows it sooner.
    const int64_t interval = std::max<int64_t>(std::min<int64_t>(rttMs_, 200), 10);
    if (nowMs - lastChangeMs_ >= interval) return true;
    if (ValidEstimate()) return incomingBps < current_ / 2;
    return false;
}

void AimdRateControl::changeState(int64_t nowMs) {
    switch (input_.usage) {
    case BandwidthUsage::Normal:
        if (state_ == State::Hold) {
            // Restarting the clock makes the elapsed time zero, so the first increase after a hold
            // is the minimum step of 1000.
            lastChangeMs_ = nowMs;
            state_ = State::Increase;
        }
        break;
    case BandwidthUsage::Overusing:
        state_ = State::Decrease;
        break;
    case BandwidthUsage::Underusing:
        state_ = State::Hold;
        break;
    }
}

void AimdRateControl::updateMaxBitrateEstimate(double incomingKbps) {
    const double alpha = 0.05;
    // -1 means no estimate yet, and the first sample is then taken as it is. The variance is
    // stored relative to the mean, which ChangeBitrate undoes by multiplying: 0.4 at 1000 kbps
    // gives a deviation of 20 kbps.
    avgMaxKbps_ = avgMaxKbps_ == -1 ? incomingKbps : (1 - alpha) * avgMaxKbps_ + alpha * incomingKbps;
    const double norm = std::max(avgMaxKbps_, 1.0);
    varMaxKbps_ = (1 - alpha) * varMaxKbps_ + alpha * (avgMaxKbps_ - incomingKbps) * (avgMaxKbps_ - incomingKbps) / norm;
    varMaxKbps_ = std::clamp(varMaxKbps_, 0.4, 2.5);
}

int AimdRateControl::clampBitrate(int newBps, int incomingBps) const {
    // Never far above what actually arrives.
    const int64_t ceiling = static_cast<int64_t>(1.5 * incomingBps) + 10000;
    int64_t v = newBps;
    // Limits increases only. With 100,000 incoming the ceiling is 160,000: going from 120,000 to
    // 200,000 stops at 160,000, while an estimate already at 180,000 stays there instead of being
    // cut.
    if (v > current_ && v > ceiling) v = std::max<int64_t>(current_, ceiling);
    v = std::min<int64_t>(v, maxBitrate_);
    return static_cast<int>(std::max<int64_t>(v, minBitrate_));
}

int AimdRateControl::ChangeBitrate(int currentBps, int incomingBps, int64_t nowMs) {
    // The averaged incoming rate follows every call.
    avgIncoming_ = avgIncoming_ < 0 ? static_cast<float>(incomingBps)
                                    : 0.05f * static_cast<float>(incomingBps) + 0.95f * avgIncoming_;
    if (!updated_) return current_;
    // Before the first estimate only over-use lowers it.
    if (!initialized_ && input_.usage != BandwidthUsage::Overusing) return current_;
    // Uses up the input, so further calls return current_ until Update or SetEstimate sets the
    // flag again.
    updated_ = false;
    changeState(nowMs);
    const double incomingKbps = incomingBps / 1000.0;
    const double stdMax = std::sqrt(varMaxKbps_ * avgMaxKbps_);
    int64_t next = currentBps;
    switch (state_) {
    case State::Hold:
        // Even on hold the estimate follows a higher average by a tenth of the gap: 500,000 with
        // an average of 600,000 becomes 510,000.
        if (avgIncoming_ > static_cast<float>(currentBps)) {
            next = currentBps + static_cast<int64_t>((avgIncoming_ - static_cast<float>(currentBps)) / 10);
        }
        break;
    case State::Increase:
        // A rate more than three deviations above the remembered maximum shows that the link has
        // changed, so the maximum is forgotten and growth turns multiplicative again.
        if (avgMaxKbps_ >= 0 && incomingKbps > avgMaxKbps_ + 3 * stdMax) {
            region_ = Region::MaxUnknown;
            avgMaxKbps_ = -1;
        }
        if (region_ == Region::NearMax) {
            next += AdditiveRateIncrease(nowMs, lastChangeMs_, rttMs_ + 100);
        } else {
            next += MultiplicativeRateIncrease(nowMs, lastChangeMs_, currentBps);
        }
        lastChangeMs_ = nowMs;
        break;
    case State::Decrease:
        next = static_cast<int64_t>(kAimdBeta * incomingBps + 0.5);
        // A decrease must not raise the estimate. If the incoming rate points above it, the
        // remembered maximum is tried instead, and the current value is the upper limit.
        if (next > currentBps) {
            if (region_ != Region::MaxUnknown) next = static_cast<int64_t>(kAimdBeta * avgMaxKbps_ * 1000 + 0.5);
            next = std::min<int64_t>(next, currentBps);
        }
        region_ = Region::NearMax;
        // Has to precede updateMaxBitrateEstimate: a rate far below the old maximum resets it to
        // -1, so the average restarts from this sample instead of drifting down slowly.
        if (incomingKbps < avgMaxKbps_ - 3 * stdMax) avgMaxKbps_ = -1;
        updateMaxBitrateEstimate(incomingKbps);
        // One over-use signal causes one cut; growth resumes only after a Normal signal moves Hold
        // to Increase.
        state_ = State::Hold;
        lastChangeMs_ = nowMs;
        break;
    }
    return clampBitrate(static_cast<int>(std::min<int64_t>(next, INT32_MAX)), incomingBps);
}

}  // namespace quorvel::engine
