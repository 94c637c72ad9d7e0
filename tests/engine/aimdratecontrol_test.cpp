// The receive-side rate control: the companion's step over the scaled offset, its integrals, and
// the additive-increase / multiplicative-decrease rule it replaces while enabled.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/base/mediaclock.h"
#include "engine/bwe/aimdratecontrol.h"

namespace quorvel::engine {
namespace {

// A rate control on the manual clock with helpers to feed offsets and incoming rates.
class AimdFixture {
public:
    explicit AimdFixture(bool enabled) : rc(enabled) {}
    int64_t now() { return MediaClock::steadyMs(); }
    void advance(int64_t ms) { clock->advanceMs(ms); }
    int update(int incomingBps, BandwidthUsage usage = BandwidthUsage::Normal) {
        RateControlInput input;
        input.usage = usage;
        input.incomingBitrate = incomingBps;
        return rc.Update(input, now());
    }
    // Calm offsets and a steady incoming rate for just over the average window.
    void fillAverage(int incomingBps) {
        for (int i = 0; i <= 21; ++i) {
            rc.updateOffset(now(), 1, 0.0);
            update(incomingBps);
            advance(100);
        }
    }

    ScopedManualMediaClock clock;
    AimdRateControl rc;
};

TEST(RecvRateControl, OverUseDropsToNinetyPercentOfTheAverageWhenLasting) {
    AimdFixture f(true);
    f.fillAverage(1000000);
    f.rc.SetEstimate(1200000, f.now());
    // T = 40 for a second, then T = 12: the over integral holds 30 x 1000.
    f.rc.updateOffset(f.now(), 1, 40.0);
    f.advance(1000);
    EXPECT_TRUE(f.rc.updateOffset(f.now(), 1, 12.0));
    ASSERT_DOUBLE_EQ(f.rc.companion().overIntegral(), 30000.0);
    EXPECT_EQ(f.update(1000000), 900000);
    EXPECT_EQ(f.rc.lastAction(), 1);
    EXPECT_EQ(f.rc.lastClass(), 2);
}

TEST(RecvRateControl, OverUseBelowTheIntegralReducesStepwise) {
    AimdFixture f(true);
    f.fillAverage(1000000);
    f.rc.SetEstimate(1200000, f.now());
    f.advance(100);
    f.rc.updateOffset(f.now(), 1, 12.0);
    // First over-use step: an additive decrement (rtt 200 + 100 response time).
    const int first = f.update(1000000);
    EXPECT_EQ(f.rc.lastAction(), 3);
    EXPECT_LT(first, 1200000);
    EXPECT_GE(first, 900000);
    // Lasting over-use: a share of the way to 90 % per second since the last change.
    f.advance(500);
    f.rc.updateOffset(f.now(), 1, 12.0);
    const int second = f.update(1000000);
    EXPECT_EQ(f.rc.lastAction(), 2);
    EXPECT_EQ(second, first - 500 * (first - 900000) / 1000);
    // At 90 % nothing lower is asked.
    f.rc.SetEstimate(900000, f.now());
    f.advance(100);
    f.rc.updateOffset(f.now(), 1, 12.0);
    EXPECT_EQ(f.update(1000000), 900000);
    EXPECT_EQ(f.rc.lastAction(), 4);
}

TEST(RecvRateControl, CalmOffsetGrowsMultiplicatively) {
    AimdFixture f(true);
    f.fillAverage(500000);
    f.rc.SetEstimate(400000, f.now());
    f.advance(500);
    f.rc.updateOffset(f.now(), 1, 0.0);
    ASSERT_LT(f.rc.companion().differenceIntegral(), 4000);
    const int e = f.update(500000);
    EXPECT_EQ(f.rc.lastAction(), 8);
    EXPECT_EQ(f.rc.lastClass(), 1);
    EXPECT_EQ(e, 400000 + static_cast<int>((std::pow(1.08, 0.5) - 1.0) * 400000));
    EXPECT_NEAR(e, 415692, 1);
    // Never past 1.4 x the average.
    for (int i = 0; i < 100; ++i) {
        f.advance(1000);
        f.rc.updateOffset(f.now(), 1, 0.0);
        f.update(500000);
    }
    EXPECT_EQ(f.rc.LatestEstimate(), 700000);
}

// A measured rate whose ceiling (1.4 x the average) does not fit an int: the estimate still grows
// from where it was (an overflowed ceiling held it at 300 kbit/s for good).
TEST(RecvRateControl, CalmOffsetGrowsUnderAnIncomingRatePastTheIntRange) {
    AimdFixture f(true);
    constexpr int kIncoming = 2000000000;  // 2 Gbit/s: 1.4 x it is past INT32_MAX
    f.fillAverage(kIncoming);
    f.rc.SetEstimate(300000, f.now());
    int e = 0;
    for (int i = 0; i < 10; ++i) {
        f.advance(1000);
        f.rc.updateOffset(f.now(), 1, 0.0);
        e = f.update(kIncoming);
    }
    EXPECT_EQ(f.rc.lastAction(), 8);
    EXPECT_GT(e, 600000) << "ten calm seconds grow it (1.08 a second)";
    EXPECT_GT(f.rc.LatestEstimate(), 0);
}

TEST(RecvRateControl, BetweenNormalAndOverUseHoldsOrClosesOnTheAverage) {
    struct Row {
        int estimate;
        int expected;
        int action;
    };
    // T = 6, average 500,000, 1000 ms since the last change.
    const Row rows[] = {{600000, 600000, 6}, {300000, 400000, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.estimate);
        AimdFixture f(true);
        f.fillAverage(500000);
        f.rc.SetEstimate(row.estimate, f.now());
        f.advance(1000);
        EXPECT_FALSE(f.rc.updateOffset(f.now(), 1, 6.0));
        EXPECT_EQ(f.update(500000), row.expected);
        EXPECT_EQ(f.rc.lastAction(), row.action);
        EXPECT_EQ(f.rc.lastClass(), 0);
    }
}

TEST(RecvRateControl, OffsetScaledByAtMostSixtyDeltas) {
    struct Row {
        int deltas;
        double offset;
        double t;
        bool over;
    };
    const Row rows[] = {{100, 0.15, 9.0, false}, {60, 0.2, 12.0, true}, {3, 4.0, 12.0, true}, {1, -2.0, -2.0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.deltas);
        AimdFixture f(true);
        EXPECT_EQ(f.rc.updateOffset(f.now(), row.deltas, row.offset), row.over);
        EXPECT_DOUBLE_EQ(f.rc.companion().lastT(), row.t);
        EXPECT_EQ(f.rc.LastOver(), row.over);
    }
}

TEST(RecvRateControl, LongGapRestartsTheIntegrals) {
    struct Row {
        int64_t gapMs;
        bool restarted;
    };
    const Row rows[] = {{5400, false}, {5600, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gapMs);
        AimdFixture f(true);
        for (int i = 0; i < 10; ++i) {
            f.rc.updateOffset(f.now(), 1, i % 2 ? 30.0 : 2.0);
            f.advance(100);
        }
        ASSERT_GT(f.rc.companion().differenceIntegral(), 0);
        ASSERT_GT(f.rc.companion().varianceIntegral(), 0);
        f.advance(row.gapMs - 100);
        f.rc.updateOffset(f.now(), 1, 2.0);
        if (row.restarted) {
            EXPECT_EQ(f.rc.companion().differenceIntegral(), 0);
            EXPECT_EQ(f.rc.companion().varianceIntegral(), 0);
            EXPECT_EQ(f.rc.companion().overIntegral(), 0);
        } else {
            EXPECT_GT(f.rc.companion().differenceIntegral(), 0);
            EXPECT_GT(f.rc.companion().varianceIntegral(), 0);
        }
    }
}

TEST(RecvRateControl, DisabledCompanionLeavesTheRuleToAimd) {
    AimdFixture f(false);
    EXPECT_FALSE(f.rc.updateOffset(f.now(), 10, 5.0));
    EXPECT_EQ(f.rc.UpdateBWE(f.now()), 0);
    // The rule takes the incoming rate after 5 s, then decreases to 0.85 x incoming on over-use.
    for (int i = 0; i <= 51; ++i) {
        f.update(600000);
        f.advance(100);
    }
    ASSERT_TRUE(f.rc.ValidEstimate());
    EXPECT_GE(f.rc.LatestEstimate(), 600000);
    EXPECT_EQ(f.update(500000, BandwidthUsage::Overusing), 425000);
    // Hold: a tenth of the way towards the averaged incoming rate when it is above.
    const int held = f.update(800000, BandwidthUsage::Underusing);
    EXPECT_GT(held, 425000);
    EXPECT_LT(held, 800000);
}

TEST(RecvRateControl, EnabledCompanionNeverGoesBelowTheFloor) {
    AimdFixture f(true);
    f.rc.SetEstimate(6000, f.now());
    for (int i = 0; i < 30; ++i) {
        f.advance(100);
        f.rc.updateOffset(f.now(), 60, 1.0);
        EXPECT_GE(f.update(0, BandwidthUsage::Overusing), kRecvLowerBoundBps);
    }
}

TEST(RecvRateControl, AdditiveIncreaseIsOnePacketPerResponseTime) {
    AimdFixture f(false);
    f.rc.SetEstimate(960000, 1000);  // 32,000 bits a frame in 4 packets of 8000 bits
    EXPECT_EQ(f.rc.AdditiveRateIncrease(1150, 1000, 300), 4000);
    EXPECT_EQ(f.rc.AdditiveRateIncrease(2000, 1000, 300), 8000);
    EXPECT_EQ(f.rc.AdditiveRateIncrease(2000, 0, 300), 1000);  // no change yet
}

}  // namespace
}  // namespace quorvel::engine
