// The send-side estimator and its loss rules, driven report by report on a manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/bwe/sendsidebwe.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/video/sendratecontrol.h"

namespace quorvel::engine {
namespace {

// One estimation object on the manual media clock; reports a second apart by default.
class SendBweFixture {
public:
    explicit SendBweFixture(bool enabled) : bwe(enabled) {}
    int64_t now() { return MediaClock::steadyMs(); }
    void advance(int64_t ms) { clock->advanceMs(ms); }
    // One receiver report (enough packets to count for the loss rules).
    void report(int rttMs, int fraction = 0, uint32_t jitter = 0, int packets = 50) {
        bwe.UpdateReceiverBlock(fraction, rttMs, packets, now(), jitter);
    }
    int current() const {
        int bps = 0;
        bwe.CurrentEstimate(&bps, nullptr, nullptr);
        return bps;
    }

    ScopedManualMediaClock clock;
    SendSideBandwidthEstimation bwe;
};

TEST(SendSideBwe, RemoteLimitGrowsAtMostByThirtyPercentAndBecomesTheEstimate) {
    SendBweFixture f(true);
    f.bwe.SetSendBitrate(300000);
    struct Row {
        bool esmb;
        int bps;
        int limit;
    };
    const Row rows[] = {
        {false, 800000, 800000},
        {false, 2000000, 1040000},  // 1.3 x 800,000
        {true, 500000, 500000},
        {true, 3000000, 650000},
        {false, 3000, 3000},        // the limit may fall to anything; the estimate is clamped
    };
    // Four reports fill the windows without any verdict yet.
    for (int i = 0; i < 4; ++i) {
        f.report(100);
        f.advance(1000);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bps);
        if (row.esmb) {
            f.bwe.UpdateExtSuggestMaxBitrate(f.now(), row.bps);
        } else {
            f.bwe.UpdateReceiverEstimate(f.now(), row.bps);
        }
        EXPECT_EQ(f.bwe.estimator().remoteLimit(), row.limit);
        // While the estimator is enabled a REMB never caps the loss rules.
        EXPECT_EQ(f.bwe.incomingRemb(), 0);
        f.report(100);
        f.advance(1000);
        EXPECT_EQ(f.current(), std::max(row.limit, kBweMinBitrateBps));
    }
    // An ESMB of 0 clears the limit: the strategies decide again (jitter below range: +3 %).
    f.bwe.UpdateExtSuggestMaxBitrate(f.now(), 0);
    EXPECT_EQ(f.bwe.estimator().remoteLimit(), 0);
    f.report(100);
    EXPECT_EQ(f.current(), static_cast<int>(1.03 * kBweMinBitrateBps));
}

TEST(SendSideBwe, RemoteLimitWinsOverARoundTripDecrease) {
    SendBweFixture f(true);
    f.bwe.SetSendBitrate(300000);
    f.bwe.UpdateReceiverEstimate(f.now(), 800000);
    for (int i = 0; i < 5; ++i) {
        f.report(100);
        f.advance(1000);
    }
    f.report(400);  // K < 1
    EXPECT_EQ(f.bwe.estimator().lastAction(), 12);
    EXPECT_EQ(f.current(), 800000);
}

// Peer-given values at their extremes stay within the bounds (no overflow in the growth, the
// jitter range or the round-trip window).
TEST(SendSideBwe, ExtremeFeedbackStaysWithinTheBounds) {
    SendBweFixture f(true);
    f.bwe.SetSendBitrate(300000);
    f.bwe.UpdateReceiverEstimate(f.now(), INT32_MAX);
    f.bwe.UpdateExtSuggestMaxBitrate(f.now(), INT32_MAX);
    EXPECT_EQ(f.bwe.estimator().remoteLimit(), INT32_MAX);
    for (int i = 0; i < 6; ++i) {
        f.advance(1000);
        f.bwe.UpdateReceiverBlock(300, INT64_MAX, 50, f.now(), UINT32_MAX);
    }
    EXPECT_EQ(f.current(), kBweMaxBitrateBps);
    int fraction = 0;
    int64_t rtt = 0;
    f.bwe.CurrentEstimate(nullptr, &fraction, &rtt);
    EXPECT_EQ(fraction, 255);
    EXPECT_EQ(rtt, kBweMaxRttMs);
}

TEST(SendSideBwe, FifthReportValidatesTheWindows) {
    SendBweFixture f(true);
    f.bwe.SetSendBitrate(300000);
    for (int i = 0; i < 4; ++i) {
        f.report(100, 0, 0);
        EXPECT_EQ(f.bwe.estimator().lastAction(), 0);
        EXPECT_EQ(f.current(), 300000);
        f.advance(1000);
    }
    f.report(100, 0, 0);
    // Jitter 0 is below the range's low of 2000: at most 3 % more.
    EXPECT_EQ(f.bwe.estimator().lastAction(), 56);
    EXPECT_EQ(f.current(), 309000);
}

TEST(SendSideBwe, RoundTripRiseDecreasesAndHolds) {
    SendBweFixture f(true);
    f.bwe.SetSendBitrate(500000);
    for (int i = 0; i < 5; ++i) {
        f.report(100, 0, 2500);  // jitter in range: no change
        f.advance(1000);
    }
    EXPECT_EQ(f.bwe.estimator().lastAction(), 58);
    ASSERT_EQ(f.current(), 500000);
    // 240 ms above the window minimum: e_rtt = 120, K = 0.97, hold 750 ms.
    f.report(340, 0, 2500);
    EXPECT_EQ(f.bwe.estimator().lastAction(), 12);
    EXPECT_NEAR(f.bwe.estimator().lastK(), 0.97, 1e-9);
    EXPECT_EQ(f.current(), 485000);
    struct Row {
        int64_t afterMs;
        int action;
    };
    const Row rows[] = {{500, 13}, {249, 13}, {1, 58}};  // 500, 749, 750 ms after the decrease
    for (const Row& row : rows) {
        f.advance(row.afterMs);
        f.report(100, 0, 2500);
        EXPECT_EQ(f.bwe.estimator().lastAction(), row.action) << row.afterMs;
        EXPECT_EQ(f.current(), 485000);
    }
}

TEST(SendSideBwe, LossRiseAboveWindowMinimumDecreases) {
    SendBweFixture f(true);
    f.bwe.SetSendBitrate(500000);
    for (int i = 0; i < 5; ++i) {
        f.report(100, 0, 2500);
        f.advance(1000);
    }
    f.report(100, 100, 2500);  // e_loss = 50: K = 0.98
    EXPECT_EQ(f.bwe.estimator().lastAction(), 12);
    EXPECT_NEAR(f.bwe.estimator().lastK(), 0.98, 1e-9);
}

// Estimate 250,000 and a jitter average of 2500: the range is 2500-3500 and a jitter of 4500 is
// 1000 above it; the decrease span is entry 0's (2000) until entry 1 (5000) was taken once.
TEST(SendSideBwe, JitterDecreaseSpanFollowsTheStandardRangeTakenLast) {
    struct Row {
        const char* name;
        bool takeEntryOneFirst;
        double k;
    };
    const Row rows[] = {{"span 2000", false, 0.975}, {"span 5000", true, 0.99}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SendBweFixture f(true);
        f.bwe.SetSendBitrate(250000);
        if (row.takeEntryOneFirst) {
            for (int i = 0; i < 5; ++i) {
                f.report(100, 0, 0);
                f.advance(1000);
            }
            EXPECT_EQ(f.bwe.estimator().jitterStrategy().range().decreaseSpan, 5000);
        }
        for (int i = 0; i < 4; ++i) {
            f.report(100, 0, 2000);
            f.advance(1000);
        }
        ASSERT_LT(f.current(), kXEstLowRangeBps);
        f.report(100, 0, 4500);
        const JitterRange& range = f.bwe.estimator().jitterStrategy().range();
        EXPECT_EQ(range.low, 2500);
        EXPECT_EQ(range.high, 3500);
        EXPECT_EQ(f.bwe.estimator().lastAction(), 57);
        EXPECT_NEAR(f.bwe.estimator().lastK(), row.k, 1e-9);
    }
}

// Estimator off, REMB holding the bitrate at 300,000 in low loss, then a report whose smoothed loss
// is 30/256: a long low phase gives the baseline from 600,000, a short one the current bitrate.
TEST(SendSideBwe, HighLossBaseline) {
    struct Row {
        int64_t lowPhaseMs;
        int fraction;
        int baseline;
        int bitrate;
    };
    const Row rows[] = {
        {6000, 30, 531747, 451985},  // (482/512)^2 x 600,000; 282,421 raised to baseline x 0.85
        {4000, 60, 300000, 282421},  // smoothed with the 0 of the low phase: 30
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lowPhaseMs);
        SendBweFixture f(false);
        f.bwe.SetSendBitrate(300000);
        f.bwe.UpdateReceiverEstimate(f.now(), 300000);
        f.report(50, 0);
        ASSERT_EQ(f.bwe.packetLostState(), 1);
        ASSERT_EQ(f.current(), 300000);
        f.advance(row.lowPhaseMs);
        f.report(50, row.fraction);
        EXPECT_EQ(f.bwe.packetLostState(), 3);
        EXPECT_EQ(f.bwe.highLossBaseline(), row.baseline);
        EXPECT_EQ(f.current(), row.bitrate);
    }
}

TEST(SendSideBwe, HighLossBaselineHoldsTheBitrateWhileLossLasts) {
    SendBweFixture f(false);
    f.bwe.SetSendBitrate(300000);
    f.bwe.UpdateReceiverEstimate(f.now(), 300000);
    f.report(50, 0);
    f.advance(6000);
    f.report(50, 30);
    ASSERT_EQ(f.current(), 451985);
    for (int i = 0; i < 4; ++i) {
        f.advance(1000);
        f.report(50, 30);
        EXPECT_EQ(f.bwe.packetLostState(), 3);
        EXPECT_EQ(f.current(), 451985);
    }
}

TEST(SendSideBwe, LowLossRaisesByEightPercentOverTheSecondsMinimum) {
    SendBweFixture f(false);
    f.bwe.SetSendBitrate(300000);
    f.report(50, 0);
    EXPECT_EQ(f.current(), 325000);  // 300,000 x 1.08 + 1000
    // Fewer than 20 packets are accumulated, not judged.
    f.advance(1000);
    f.report(50, 200, 0, 10);
    EXPECT_EQ(f.current(), 325000);
}

TEST(SendSideBwe, ConfiguredMinimumBitrate) {
    struct Row {
        int32_t kbps;
        int minimum;
    };
    const Row rows[] = {{8, 10000}, {50, 50000}, {0, 10000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kbps);
        resetMediaConfigForTests();
        if (row.kbps > 0) setconfigminbitrate(row.kbps);
        SendBweFixture f(false);
        f.bwe.SetMinMaxBitrate(0, 0);
        EXPECT_EQ(f.bwe.minBitrate(), row.minimum);
        EXPECT_EQ(f.bwe.estimator().lowerBound(), row.minimum);
        // The loss rules never go below it.
        f.bwe.SetSendBitrate(1000);
        f.bwe.UpdateEstimate(f.now());
        EXPECT_EQ(f.current(), row.minimum);
    }
    resetMediaConfigForTests();
}

TEST(SendSideBwe, EncodeBitrateReportedAtMostEveryHalfSecond) {
    ScopedManualMediaClock clock;
    EncodeBitrateGate gate(MediaClock::steadyMs());
    std::vector<int64_t> reportedAt;
    const int64_t start = MediaClock::steadyMs();
    for (int i = 0; i < 40; ++i) {  // a statistics fetch every 50 ms for 2 s
        clock->advanceMs(50);
        if (gate.shouldReport(MediaClock::steadyMs())) reportedAt.push_back(MediaClock::steadyMs() - start);
    }
    EXPECT_EQ(reportedAt, (std::vector<int64_t>{550, 1100, 1650}));
    // The gate reports only when asked: after a long pause the next fetch reports once.
    clock->advanceMs(10000);
    EXPECT_TRUE(gate.shouldReport(MediaClock::steadyMs()));
    EXPECT_FALSE(gate.shouldReport(MediaClock::steadyMs()));
}

TEST(SendSideBwe, AveragedTransmitBitrateHalvesTowardsEachValue) {
    SendBweFixture f(true);
    f.bwe.SetActualEncodeBitrate(300000, 280000, 10000, 400000, f.now());
    EXPECT_EQ(f.bwe.estimator().averagedTransmit(), 400000);
    f.bwe.SetActualEncodeBitrate(300000, 280000, 10000, 200000, f.now());
    EXPECT_EQ(f.bwe.estimator().averagedTransmit(), 300000);
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

// The estimator behind the send stream's rate seam, fed as the stream feeds it.
class EstimatorSeamFixture {
public:
    EstimatorSeamFixture() : control(1000, 30, MediaClock::steadyMs()) {}
    int64_t now() { return MediaClock::steadyMs(); }
    // One receiver report a second after the last, `packets` more packets, `fraction` lost.
    void report(int packets, int fraction, uint32_t jitter = 100) {
        clock->advanceMs(1000);
        highest += static_cast<uint32_t>(packets);
        RtcpReportBlock block;
        block.sourceSsrc = 1234;
        block.fractionLost = static_cast<uint8_t>(fraction);
        block.extendedHighestSequence = highest;
        block.jitter = jitter;
        control.onReceiverReport(now(), {block}, 80);
    }

    ScopedManualMediaClock clock;
    EstimatorRateControl control;
    uint32_t highest = 5000;
};

TEST(SendRateSeam, EstimatorIsTheDefaultAndTheLossRuleCanBePinned) {
    ScopedManualMediaClock clock;
    EXPECT_NE(dynamic_cast<EstimatorRateControl*>(makeSendRateControl(1000, 30).get()), nullptr);
    EXPECT_NE(dynamic_cast<LossBasedRateControl*>(makeSendRateControl(1000, 30, SendRateRule::Loss).get()), nullptr);
    EXPECT_EQ(VideoSendConfig{}.rateRule, SendRateRule::Estimator);
    EXPECT_EQ(EngineFactoryOptions{}.videoRateRule, SendRateRule::Estimator);
}

TEST(SendRateSeam, SuggestedMaximumBecomesTheTargetAtTheNextReport) {
    EstimatorSeamFixture f;
    for (int i = 0; i < 5; ++i) f.report(100, 0);
    ASSERT_GE(f.control.targetKbps(), 1000);
    f.control.onSuggestedMax(f.now(), 300000);
    f.report(100, 0);
    EXPECT_EQ(f.control.targetKbps(), 300);
    // A REMB may raise the limit by at most 30 % a message.
    f.control.onRemoteEstimate(f.now(), 2000000);
    f.report(100, 0);
    EXPECT_EQ(f.control.targetKbps(), 390);
}

TEST(SendRateSeam, PacketsPerReportComeFromTheSequenceAdvance) {
    // With the estimator switched off the loss rules see the packets each report covers.
    resetMediaConfigForTests();
    xmedia_set_int_config("Send-XEst-Enable", 0);
    EstimatorSeamFixture f;
    // The first block has no predecessor: it covers no packets, so its loss is not taken.
    f.report(100, 100);
    EXPECT_EQ(f.control.estimation().packetLostState(), 1);
    f.report(100, 100);
    EXPECT_EQ(f.control.estimation().packetLostState(), 3);
    EXPECT_LT(f.control.targetKbps(), 1000);
    resetMediaConfigForTests();
}

// The media configuration with the estimator switched off, for as long as it lives.
struct EstimatorOff {
    EstimatorOff() {
        resetMediaConfigForTests();
        xmedia_set_int_config("Send-XEst-Enable", 0);
    }
    ~EstimatorOff() { resetMediaConfigForTests(); }
};

// The loss rules behind the rate seam, under a 2,500 kbps encoder maximum, driven as the video
// send stream drives them: a tick every 25 ms and report blocks about its SSRC.
struct LossRuleSeam : EstimatorOff {
    // The ticks of `ms` milliseconds.
    void pass(int64_t ms) {
        for (int64_t t = 0; t < ms; t += 25) {
            clock->advanceMs(25);
            control.onTick(MediaClock::steadyMs());
        }
    }
    // A report block about `packets` more packets, `fraction` of them lost.
    void report(int packets, int fraction) {
        highest += static_cast<uint32_t>(packets);
        RtcpReportBlock block;
        block.sourceSsrc = 1234;
        block.fractionLost = static_cast<uint8_t>(fraction);
        block.extendedHighestSequence = highest;
        control.onReceiverReport(MediaClock::steadyMs(), {block}, 20);
    }

    ScopedManualMediaClock clock;
    EstimatorRateControl control{865, 50, MediaClock::steadyMs(), 2500};
    uint32_t highest = 5000;
};

// A long clean call with neither REMB nor loss: the estimate grows by 8 % a second, so without a
// maximum it stood at the estimator's own (1 Gbps) after five minutes, far above the 2,500 kbps its
// encoder is given, and loss then took it down only to 762 Mbps: the encoder never heard of the
// loss. With the stream's maximum the estimate stays at it, and the loss lowers the target at once.
TEST(SendRateSeam, AnEstimateCappedAtTheEncodersMaximumFallsAsSoonAsLossComes) {
    LossRuleSeam f;
    auto seconds = [&](int count, int fraction) {
        for (int s = 0; s < count; ++s) {
            f.pass(1000);
            f.report(200, fraction);
        }
    };
    seconds(300, 0);
    EXPECT_EQ(f.control.targetKbps(), 2500);
    seconds(10, 60);  // 23 % lost
    EXPECT_LT(f.control.targetKbps(), 2500) << "the loss did not reach the encoder's rate";
}

// A peer that sends a receiver report with every NACK sends many reports a second, most about no
// new packets. Each of those entered the loss history again with the last smoothed value, and
// every 20 new packets formed a loss value: the window held dozens of entries, each new value
// moved the average by less than one unit and the integer average never rose; 15 % loss
// (38/256) read as 0 and the rate grew. Loss values now cover at least a second and only new
// ones enter the history, so the loss is heard whatever the reporting rate.
TEST(SendRateSeam, ReportsWithoutNewPacketsDoNotDrownTheLossOfTheOthers) {
    LossRuleSeam f;
    // Every 250 ms a report about 20 new packets, then four about none, 50 ms apart.
    auto quarters = [&](int count, int fraction) {
        for (int q = 0; q < count; ++q) {
            f.report(20, fraction);
            for (int r = 0; r < 4; ++r) {
                f.pass(50);
                f.report(0, 0);
            }
            f.pass(50);
        }
    };
    quarters(8, 0);  // 2 s clean
    const int clean = f.control.targetKbps();
    int highestFraction = 0;
    for (int q = 0; q < 80; ++q) {  // 20 s at 38/256
        quarters(1, 38);
        int fraction = 0;
        f.control.estimation().CurrentEstimate(nullptr, &fraction, nullptr);
        highestFraction = std::max(highestFraction, fraction);
    }
    EXPECT_GE(highestFraction, 27) << "the smoothed loss never reached the high-loss line";
    EXPECT_LT(f.control.targetKbps(), clean) << "15 % loss did not lower the rate";
    // Once the loss ends the smoothed loss falls under the low-loss line and the rate rises again.
    const int lowered = f.control.targetKbps();
    quarters(240, 0);  // 60 s clean
    EXPECT_GT(f.control.targetKbps(), lowered);
}

TEST(SendRateSeam, EncoderBitratesOnlyFromStatisticsFetchesAtMostEveryHalfSecond) {
    EstimatorSeamFixture f;
    uint64_t bytes = 0;
    for (int i = 0; i < 4; ++i) {  // fetches 200 ms apart, 25,000 bytes each: 1 Mbps
        f.clock->advanceMs(200);
        bytes += 25000;
        f.control.onStatisticsFetch(f.now(), 1000000, bytes);
    }
    // Reported once, at 600 ms, with 75,000 bytes over 600 ms.
    EXPECT_EQ(f.control.estimation().estimator().averagedTransmit(), 1000000);
}

// The smoothed loss and round-trip histories against the plain form (average with every entry of
// the last five seconds, then append; maximum over what is kept), over reports that come in bursts
// and in gaps longer than the window, with equal times and equal values: the running sum and the
// maximum must drop exactly the entries the plain form drops.
TEST(SendSideBwe, HistoryKeepsTheAverageAndMaximumOfThePlainForm) {
    BweHistory<int> history;
    std::deque<std::pair<int64_t, int>> plain;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int64_t nowMs = 0;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t step = next(100);
        nowMs += step < 60 ? 0 : step < 97 ? next(50) : kBweHistoryMs + next(2000);
        const int value = static_cast<int>(next(4) == 0 ? 255 : next(40));
        while (!plain.empty() && nowMs - plain.front().first >= kBweHistoryMs) plain.pop_front();
        int expected = value;
        if (!plain.empty()) {
            int64_t sum = value;
            for (const auto& e : plain) sum += e.second;
            expected = static_cast<int>(sum / static_cast<int64_t>(plain.size() + 1));
        }
        plain.emplace_back(nowMs, expected);
        int expectedMax = 0;
        for (const auto& e : plain) expectedMax = std::max(expectedMax, e.second);
        ASSERT_EQ(history.smooth(nowMs, value), expected) << "report " << i;
        ASSERT_EQ(history.max(), expectedMax) << "report " << i;
        ASSERT_EQ(history.size(), plain.size()) << "report " << i;
    }
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

// The path guard driven as the send stream drives it: a second at a time, the packets sent at
// its start (a tick), NACKs for some of them half a second later, then a receiver report and a
// tick at its end.
struct GuardDrive {
    PathGuard guard;
    int64_t nowMs = 0;
    uint16_t nextSeq = 65500;  // the numbers wrap in the second second
    GuardDrive() { guard.onTick(nowMs, nextSeq, 800); }
    // One second: `packets` sent, `nacked` of them NACKed (each twice when `repeat`), a report of
    // `fraction` about them with round trip `rttMs`, then the tick (rule target `ruleKbps`). The
    // report covers `covered` packets (-1: those sent).
    void second(int packets, int nacked, int fraction, int64_t rttMs, bool repeat = false, int ruleKbps = 800,
                bool report = true, int covered = -1) {
        std::vector<uint16_t> seqs;
        for (int i = 0; i < nacked; ++i) seqs.push_back(static_cast<uint16_t>(nextSeq + i * (packets / std::max(nacked, 1))));
        nextSeq = static_cast<uint16_t>(nextSeq + packets);
        guard.onTick(nowMs, nextSeq, ruleKbps);
        nowMs += 500;
        guard.onNack(nowMs, seqs);
        if (repeat) guard.onNack(nowMs + 100, seqs);
        nowMs += 500;
        if (report) guard.onReport(nowMs, fraction, covered >= 0 ? covered : packets, rttMs);
        guard.onTick(nowMs, nextSeq, ruleKbps);
    }
};

// A cap our rate overfills, told by a peer without REMB or NACKs: its first report of loss still
// covers packets sent before the queue filled (38 % lost), but only 60 numbers reached it while
// we sent 100, 37 of them received. The ceiling takes the share that arrived, under the cap in
// one step; the fraction alone left it half as high again and a second step a report later.
TEST(PathGuard, ACapIsMetInOneStepByWhatArrived) {
    GuardDrive d;
    d.second(100, 0, 0, 80);
    d.second(100, 0, 98, 80, false, 800, true, 60);
    const double arrived = 60 * (256 - 98) / 256.0 / 100;
    EXPECT_EQ(d.guard.ceilingKbps(), static_cast<int>(std::floor(800 * arrived * kGuardDecreaseMargin)));
    EXPECT_LT(d.guard.ceilingKbps(), static_cast<int>(800 * arrived) + 1) << "under what got through";
    // Random loss: every packet sent is covered, and the share that arrived is 1 - loss.
    GuardDrive r;
    r.second(100, 0, 0, 80);
    r.second(100, 0, 64, 80);
    EXPECT_EQ(r.guard.ceilingKbps(), static_cast<int>(800 * (1 - 64 / 256.0) * kGuardDecreaseMargin));
}

// A peer that reports with every NACK (a few times a second): as a queue fills, one report tells
// of the two packets that came through in its quarter second while we sent 25, and the rate then
// follows the receiver's estimate down (10 packets a quarter second, under the 20 a share needs),
// the reports telling of 30 % lost. What got through is judged over a second of reports (seven
// tenths of what was sent): that one short span, taken alone and never replaced, cut the ceiling
// to 48 kbit/s.
TEST(PathGuard, WhatGotThroughIsJudgedOverASecondOfReports) {
    PathGuard guard;
    int64_t nowMs = 0;
    uint16_t seq = 1000;
    int64_t bytes = 0;
    guard.onTick(nowMs, seq, 800, bytes);
    auto quarter = [&](int sent, int fraction, int reported, int64_t rttMs, int ruleKbps) {
        for (int i = 0; i < 5; ++i) {  // a tick every 50 ms, 1,000 payload bytes a packet
            seq = static_cast<uint16_t>(seq + sent / 5);
            bytes += 1000 * (sent / 5);
            nowMs += 50;
            guard.onTick(nowMs, seq, ruleKbps, bytes);
        }
        guard.onReport(nowMs, fraction, reported, rttMs);
    };
    for (int q = 0; q < 8; ++q) quarter(25, 0, 25, 80, 800);  // two clean seconds at 800 kbit/s
    quarter(25, 0, 2, 80, 800);                                // the queue fills: 2 of 25 come through
    for (int q = 0; q < 12; ++q) quarter(10, 77, 10, 900, 500);
    ASSERT_GT(guard.lastLossFraction(), kGuardHighLossFraction);
    // No ceiling at all (the rule's 500 kbit/s is under what got through of the 800 sent when
    // the loss began), or one near what arrived.
    const int ceiling = guard.ceilingKbps();
    EXPECT_TRUE(ceiling == 0 || ceiling >= 150) << "ceiling " << ceiling << " kbit/s";
}

// A peer that never NACKs and reports every five seconds (as GStreamer's sessions do): its
// reports' loss lowers the ceiling, and the seconds between them are no news (they read as a
// clean path and raised it again).
TEST(PathGuard, SecondsWithoutReportsOrNacksAreNoNews) {
    GuardDrive d;
    d.second(100, 0, 0, 80);
    d.second(100, 0, 100, 80);
    const int lowered = static_cast<int>(800 * (1 - 100 / 256.0) * kGuardDecreaseMargin);
    ASSERT_EQ(d.guard.ceilingKbps(), lowered);
    for (int i = 0; i < 4; ++i) d.second(100, 0, 0, 80, false, 800, false);
    EXPECT_EQ(d.guard.ceilingKbps(), lowered);
    d.second(100, 0, 0, 80);
    EXPECT_GT(d.guard.ceilingKbps(), lowered) << "a clean report raises it";
}

// A receiver that counts repaired packets as received reports 1 % while a fifth of the packets are
// NACKed: the NACKs set the loss value, and asking again for the same numbers is no new loss. The
// ceiling falls to what got through, step by step, and without a standing queue (the round trip
// stays where it was) no lower than the random-loss floor.
TEST(PathGuard, NackedShareLowersTheCeilingWhereTheReportsSayLittle) {
    GuardDrive d;
    d.second(100, 0, 0, 300);
    EXPECT_EQ(d.guard.apply(800), 800);
    d.second(100, 20, 3, 300, true);
    EXPECT_EQ(d.guard.lastLossFraction(), 51) << "20 of 100 NACKed, each twice";
    EXPECT_EQ(d.guard.ceilingKbps(), static_cast<int>(800 * (1 - 51 / 256.0) * kGuardDecreaseMargin));
    for (int i = 0; i < 10; ++i) d.second(100, 20, 3, 300);
    EXPECT_EQ(d.guard.ceilingKbps(), kGuardRandomLossFloorKbps);
    EXPECT_FALSE(d.guard.draining());
    EXPECT_EQ(d.guard.apply(800), kGuardRandomLossFloorKbps);
    // Once the loss is gone the ceiling rises 8 % a second and is lifted above the rule's target.
    d.second(100, 0, 0, 300);
    EXPECT_EQ(d.guard.ceilingKbps(), static_cast<int>(std::ceil(kGuardRandomLossFloorKbps * kGuardIncreasePerSecond)));
    for (int i = 0; i < 40; ++i) d.second(100, 0, 0, 300);
    EXPECT_EQ(d.guard.ceilingKbps(), 0);
    EXPECT_EQ(d.guard.apply(800), 800);
}

// A cap our rate overfills: the round trip rises by the queue, the rate drains it at half the
// target until a report shows the queue gone; the loss at the full queue takes the ceiling under
// what got through, past the random-loss floor.
TEST(PathGuard, StandingQueueDrainsAndCapLossFollowsWhatGotThrough) {
    GuardDrive d;
    d.second(100, 0, 0, 80);
    d.second(100, 0, 0, 80 + kGuardQueueDelayMs);
    EXPECT_FALSE(d.guard.draining()) << "a delay at the threshold is no queue";
    d.second(100, 60, 150, 900);
    EXPECT_TRUE(d.guard.draining());
    EXPECT_EQ(d.guard.standingDelayMs(), 820);
    EXPECT_EQ(d.guard.ceilingKbps(), 0) << "that second's NACKs may still be on their way";
    d.second(100, 60, 150, 900);
    const int ceiling = static_cast<int>(800 * (1 - 153 / 256.0) * kGuardDecreaseMargin);
    EXPECT_EQ(d.guard.lastLossFraction(), 153) << "60 of the 100 packets a round trip ago NACKed";
    EXPECT_EQ(d.guard.ceilingKbps(), ceiling);
    EXPECT_LT(ceiling, kGuardRandomLossFloorKbps * 2);
    EXPECT_EQ(d.guard.apply(800), static_cast<int>(ceiling * kGuardDrainShare));
    d.second(100, 0, 0, 100);
    EXPECT_FALSE(d.guard.draining()) << "the queue is gone";
    EXPECT_LE(d.guard.ceilingKbps(), ceiling);
    EXPECT_EQ(d.guard.apply(800), d.guard.ceilingKbps()) << "no longer halved";
    // No report for kGuardDrainHoldMs: a drain does not outlive what it knows.
    d.second(100, 0, 0, 700);
    ASSERT_TRUE(d.guard.draining());
    d.guard.onTick(d.nowMs + kGuardDrainHoldMs, d.nextSeq, 800);
    EXPECT_FALSE(d.guard.draining());
}

// A round trip that stays up through kGuardDrainMaxMs of draining, and twice its standing delay
// beyond, is the path's own (a longer route): it becomes the base and the rate is no longer
// halved. A queue of a second is still drained after four (a second of queue at the path's rate
// takes about two at half of it, and the reports that show it gone lag by it): ended there, the
// rate went back up with the queue full and the picture froze for 3 s.
TEST(PathGuard, ALastingLongerRoundTripBecomesTheBase) {
    const struct {
        int64_t rttMs;
        int drainedReports;  // reports a second apart that find the rate drained
    } rows[] = {{320, 5}, {1020, 6}};
    for (const auto& row : rows) {
        SCOPED_TRACE("round trip " + std::to_string(row.rttMs));
        GuardDrive d;
        d.second(100, 0, 0, 20);
        int drained = 0;
        for (int i = 0; i < 10 && (i == 0 || d.guard.draining()); ++i) {
            d.second(100, 0, 0, row.rttMs);
            if (d.guard.draining()) ++drained;
        }
        EXPECT_FALSE(d.guard.draining());
        EXPECT_EQ(drained, row.drainedReports);
        EXPECT_EQ(d.guard.standingDelayMs(), 0);
        d.second(100, 0, 0, row.rttMs + 20);
        EXPECT_FALSE(d.guard.draining()) << "measured against the new base";
    }
}

// An overflow with REMB: the receiver's estimate (the rule's target) follows the cap down at once,
// while the reports, lagging by the full queue, tell for seconds of the loss of packets sent at
// the old rate. That loss is judged against the rate those packets went at, and the queue it
// came through is one overflow: at most one decrease, and once a report shows the queue gone the
// target is the rule's own again (each report's loss cut what the last had left, and the ceiling
// then climbed 8 % a second from near the floor). The second row: the report that shows the
// queue gone still tells of the loss of packets sent while it drained, and their NACKs come with
// it; that is the same overflow too (it cut the ceiling to the random-loss floor, and the target
// climbed back 8 % a second, under the REMB at the end of the call).
TEST(PathGuard, OneOverflowCostsOneCutAndTheTargetReturnsToTheRule) {
    struct Second {
        int nacked, fraction;
        int64_t rttMs;
    };
    const std::vector<Second> rows[] = {
        {{40, 100, 900}, {40, 100, 1000}, {30, 80, 900}, {10, 60, 700}, {0, 0, 90}, {0, 0, 85}},
        {{40, 100, 900}, {40, 100, 1000}, {17, 42, 85}, {0, 0, 85}, {0, 0, 85}},
    };
    for (size_t row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        GuardDrive d;
        d.second(100, 0, 0, 80);
        std::vector<int> ceilings;
        for (const auto& s : rows[row]) {
            d.second(100, s.nacked, s.fraction, s.rttMs, false, 300);
            ceilings.push_back(d.guard.ceilingKbps());
        }
        int cuts = 0;
        for (size_t i = 0; i < ceilings.size(); ++i)
            if (ceilings[i] > 0 && (i == 0 || ceilings[i - 1] == 0 || ceilings[i] < ceilings[i - 1])) ++cuts;
        EXPECT_LE(cuts, 1);
        EXPECT_FALSE(d.guard.draining());
        EXPECT_EQ(d.guard.apply(300), 300) << "ceiling " << d.guard.ceilingKbps();
    }
}

// A peer that reported once and then only NACKs, each a second and more after its packet (a
// full queue in between): the NACKs count whenever they come, and the time they took shows the
// queue. Counted only within the last reported round trip + kGuardNackWaitMs, none counted and
// the target stayed where it was.
TEST(PathGuard, LateNacksWithoutReportsCountAndShowTheQueue) {
    PathGuard guard;
    int64_t nowMs = 0;
    uint16_t nextSeq = 65000;
    guard.onTick(nowMs, nextSeq, 800);
    guard.onReport(nowMs, 0, 100, 80);
    std::deque<std::pair<int64_t, std::vector<uint16_t>>> asks;  // (when, numbers)
    for (int tick = 0; tick < 80; ++tick) {  // 8 s, ten packets every 100 ms, every other one lost
        std::vector<uint16_t> lost;
        for (int i = 0; i < 10; i += 2) lost.push_back(static_cast<uint16_t>(nextSeq + i));
        nextSeq = static_cast<uint16_t>(nextSeq + 10);
        nowMs += 100;
        guard.onTick(nowMs, nextSeq, 800);
        asks.emplace_back(nowMs + 1200, lost);
        while (!asks.empty() && asks.front().first <= nowMs) {
            guard.onNack(nowMs, asks.front().second);
            asks.pop_front();
        }
    }
    EXPECT_GT(guard.lastLossFraction(), kGuardHighLossFraction);
    ASSERT_GT(guard.ceilingKbps(), 0);
    EXPECT_LT(guard.apply(800), 300);
    EXPECT_TRUE(guard.draining()) << "the NACKs' delay shows a queue of a second";
}

// The guard is over the estimator's target in the seam, fed by the stream's packet count and
// NACKs.
TEST(PathGuard, TheSeamHoldsTheEstimatorsTargetUnderTheGuard) {
    ScopedManualMediaClock clock;
    EstimatorRateControl control(800, 50, MediaClock::steadyMs(), 2500);
    ASSERT_NE(control.guard(), nullptr);
    uint16_t seq = 0;
    for (int s = 0; s < 4; ++s) {
        std::vector<uint16_t> nacked;
        for (int t = 0; t < 40; ++t) {  // a tick every 25 ms, 100 packets a second
            for (int i = 0; i < 2 + t % 2; ++i, ++seq)
                if (seq % 3 == 0) nacked.push_back(seq);
            clock->advanceMs(25);
            control.onMediaSequence(seq, seq * 1000ull);  // 1,000 payload bytes a packet
            control.onTick(MediaClock::steadyMs());
        }
        control.onNack(MediaClock::steadyMs(), nacked);
    }
    EXPECT_GT(control.guard()->lastLossFraction(), kGuardHighLossFraction);
    EXPECT_GT(control.guard()->ceilingKbps(), 0);
    EXPECT_LT(control.targetKbps(), 800);
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

// Towards a peer that reported once and then only NACKs: a step overfills a 260 kbit/s path,
// and the first loss value, most of its packets sent before the queue filled, cuts the ceiling
// only to about 600 kbit/s. Drained to half of that the rate still overfills the path, and the
// asks keep showing a second of queue. After that delay and a margin of draining with the queue
// no shorter, the loss of packets sent since is news: the rate goes under the path. (Held as one
// overflow until a report showed the queue gone, which such a peer never sends, it stayed over
// the path for the whole call.) The cut is taken from what the drained rate got through, not to
// the floor. (Here the first cut comes 2.3 s after the step.)
TEST(PathGuard, AQueueTheDrainedRateStillOverfillsIsCutAgain) {
    constexpr int kPathKbps = 260;
    PathGuard guard;
    int64_t nowMs = 0;
    uint16_t seq = 100;
    int64_t bytes = 0;
    double owedPackets = 0;
    double lostOwed = 0;
    guard.onTick(nowMs, seq, 800, bytes);
    guard.onReport(nowMs, 0, 0, 1);
    std::deque<std::pair<int64_t, std::vector<uint16_t>>> asks;  // (when, numbers)
    std::vector<int> ceilings;
    int firstUnderMs = -1;
    for (int tick = 1; tick <= 80; ++tick) {  // 8 s, a tick every 100 ms
        // What the stream sends in the tick, at the rate the guard lets through (1,000-byte packets).
        const int rate = guard.apply(800);
        owedPackets += rate * 100 / 8000.0;
        const int packets = static_cast<int>(owedPackets);
        owedPackets -= packets;
        // The first second: 12 % of the packets are lost; from then on the share over the path.
        const double lostShare = tick <= 10 ? 0.12 : std::max(0.0, 1.0 - static_cast<double>(kPathKbps) / std::max(1, rate));
        std::vector<uint16_t> lost;
        for (int i = 0; i < packets; ++i) {
            lostOwed += lostShare;
            if (lostOwed >= 1) {
                lostOwed -= 1;
                lost.push_back(static_cast<uint16_t>(seq + i));
            }
        }
        seq = static_cast<uint16_t>(seq + packets);
        bytes += 1000 * packets;
        nowMs += 100;
        guard.onTick(nowMs, seq, 800, bytes);
        // Their asks come through the full queue, a second after their sending.
        if (!lost.empty()) asks.emplace_back(nowMs + 1000, lost);
        while (!asks.empty() && asks.front().first <= nowMs) {
            guard.onNack(nowMs, asks.front().second);
            asks.pop_front();
        }
        if (ceilings.empty() || ceilings.back() != guard.ceilingKbps()) ceilings.push_back(guard.ceilingKbps());
        if (firstUnderMs < 0 && guard.apply(800) < kPathKbps) firstUnderMs = static_cast<int>(nowMs);
    }
    SCOPED_TRACE("ceilings: " + ::testing::PrintToString(ceilings));
    ASSERT_GE(ceilings.size(), 2u);
    EXPECT_GT(ceilings[1] * kGuardDrainShare, kPathKbps) << "the first cut left the drained rate over the path";
    EXPECT_GE(firstUnderMs, 0) << "the rate never went under the path";
    EXPECT_LE(firstUnderMs, 5000);
    for (int c : ceilings) EXPECT_TRUE(c == 0 || c >= kPathKbps / 2) << c;
}

// A report measures the round trip of a sender report sent a report interval or more before it
// came: one without the delay the asks showed since does not end their drain (it ended it, and
// the rate went back up into a full queue). The asks' round trip spaces resends until reports
// catch up; without asks for kGuardAskRttHoldMs the reported one is the round trip again.
TEST(PathGuard, AsksShowingAQueueOutweighAnOlderReport) {
    PathGuard guard;
    int64_t nowMs = 0;
    uint16_t seq = 100;
    guard.onTick(nowMs, seq, 800);
    guard.onReport(nowMs, 0, 0, 40);
    for (int tick = 1; tick <= 10; ++tick) {  // a second of packets, ten a tick
        seq = static_cast<uint16_t>(seq + 10);
        nowMs += 100;
        guard.onTick(nowMs, seq, 800);
    }
    EXPECT_EQ(guard.roundTripMs(nowMs), 40);
    // The first asks, about packets of the first two ticks, a second after their sending.
    nowMs = 1100;
    guard.onNack(nowMs, {102, 104});
    guard.onNack(nowMs + 30, {112});
    nowMs += 30;
    ASSERT_TRUE(guard.draining());
    EXPECT_GE(guard.roundTripMs(nowMs), 900);
    guard.onReport(nowMs + 20, 0, 0, 45);
    EXPECT_TRUE(guard.draining()) << "the report's round trip is older news than the asks";
    EXPECT_GE(guard.roundTripMs(nowMs + 20), 900);
    EXPECT_EQ(guard.roundTripMs(nowMs + 20 + kGuardAskRttHoldMs), 45);
    // Once the asks' drain has run its time, a report without the delay shows the queue gone.
    guard.onReport(nowMs + 20 + kGuardAskRttHoldMs, 0, 0, 45);
    EXPECT_FALSE(guard.draining());
}

// A guard whose stream has sent 800 kbit/s for two seconds (a tick every 100 ms: ten packets of
// 1,000 bytes), the reports giving a round trip of 40 ms.
struct GuardAt800 {
    PathGuard guard;
    int64_t nowMs = 100000;
    uint16_t seq = 100;
    int64_t bytes = 0;
    std::vector<std::pair<int64_t, uint16_t>> sent;  // (when, first number) of each tick's packets
    GuardAt800() {
        guard.onTick(nowMs, seq, 800, bytes);
        for (int t = 1; t <= 20; ++t) {
            tick();
            if (t % 10 == 0) guard.onReport(nowMs, 0, 100, 40);
        }
    }
    void tick() {
        sent.emplace_back(nowMs, seq);
        seq = static_cast<uint16_t>(seq + 10);
        bytes += 10000;
        nowMs += 100;
        guard.onTick(nowMs, seq, 800, bytes);
    }
};

// A cap comes while we send 800 kbit/s: the receiver's estimate falls to what reaches it, less
// its margin, a report interval or more before any report can show the queue (the one that comes
// next measures a sender report from before it). Far under what we sent, it drains the rate at
// once, and that report does not end the drain; the next one, through the queue, holds it until
// one shows the queue gone. An estimate that falls as far as random loss takes it (a fifth lost)
// drains nothing, nor does the first one heard, which may come before the receiver measured us.
// (Before, the drain waited for the report through the queue, a second later, and the queue
// stayed full until then.)
TEST(PathGuard, AnEstimateFarUnderWhatWasSentDrainsAtOnce) {
    struct Case {
        const char* name;
        std::vector<int> estimates;  // kbps, one a tick apart after two seconds at 800 kbit/s
        bool drains;
    };
    const Case cases[] = {
        {"a cap", {780, 800, 350}, true},
        {"a fifth lost", {780, 800, 540}, false},
        {"the first estimate", {350}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardAt800 g;
        PathGuard& guard = g.guard;
        for (int kbps : c.estimates) {
            guard.onRemoteEstimate(g.nowMs, kbps);
            g.tick();
        }
        EXPECT_EQ(guard.draining(), c.drains);
        if (!c.drains) continue;
        EXPECT_EQ(guard.apply(350), static_cast<int>(350 * kGuardDrainShare));
        guard.onReport(g.nowMs + 300, 0, 100, 42);
        EXPECT_TRUE(guard.draining()) << "a report from before the queue does not end its drain";
        guard.onReport(g.nowMs + 1300, 0, 100, 1040);
        guard.onTick(g.nowMs + kGuardRembDrainHoldMs + 100, g.seq, 350, g.bytes);
        EXPECT_TRUE(guard.draining()) << "a report through the queue holds the drain";
        guard.onReport(g.nowMs + kGuardRembDrainHoldMs + 400, 0, 100, 45);
        EXPECT_FALSE(guard.draining()) << "a report without the queue's delay ends it";
    }
}

// The estimate's fall is the overflow's one cut: the loss of the packets sent as the queue filled
// and drained, asked for through it a second later, does not cut the ceiling under the estimate.
// (Counted as news, it cut the ceiling to what the drained rate got through, and the target
// ended the call at 0.8 of Chromium's REMB.)
TEST(PathGuard, AnEstimatesFallIsTheOverflowsOneCut) {
    GuardAt800 g;
    PathGuard& guard = g.guard;
    guard.onRemoteEstimate(g.nowMs, 800);
    guard.onRemoteEstimate(g.nowMs, 350);
    ASSERT_TRUE(guard.draining());
    // Three of every ten packets of the last second and of the next one asked for, each a second
    // after its sending (the queue's delay), and the reports tell of the queue and the loss.
    const size_t firstAsked = g.sent.size() - 10;
    for (int t = 1; t <= 25; ++t) {
        g.tick();
        if (t % 10 == 0) guard.onReport(g.nowMs, 77, 100, 1040);
        for (size_t i = firstAsked; i < g.sent.size(); ++i) {
            const auto [at, first] = g.sent[i];
            if (at + 1000 > g.nowMs || at + 1100 <= g.nowMs) continue;
            guard.onNack(g.nowMs, {first, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2)});
        }
    }
    EXPECT_GT(guard.lastLossFraction(), kGuardHighLossFraction) << "the loss was formed";
    EXPECT_EQ(guard.ceilingKbps(), 0);
    EXPECT_TRUE(guard.draining());
}

// An estimate far under what was sent, with no report after it that shows a queue, drains the
// rate for kGuardRembDrainHoldMs only.
TEST(PathGuard, AnEstimatesDrainWithoutAReportOfTheQueueEnds) {
    GuardAt800 g;
    g.guard.onRemoteEstimate(g.nowMs, 800);
    g.guard.onRemoteEstimate(g.nowMs, 300);
    ASSERT_TRUE(g.guard.draining());
    g.guard.onTick(g.nowMs + kGuardRembDrainHoldMs - 100, g.seq, 300, g.bytes);
    EXPECT_TRUE(g.guard.draining());
    g.guard.onTick(g.nowMs + kGuardRembDrainHoldMs, g.seq, 300, g.bytes);
    EXPECT_FALSE(g.guard.draining());
}

}  // namespace
}  // namespace quorvel::engine
