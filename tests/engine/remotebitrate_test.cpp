// Delay-based estimation on the receive side: packet grouping, the verdict on a path through a
// bottleneck, and when the estimate goes out as REMB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/bwe/remotebitrateestimator.h"
#include "engine/rtp/rtppacket.h"

namespace quorvel::engine {
namespace {

TEST(InterArrival, GroupsFramesAndBurstsAndGivesDeltasBetweenGroups) {
    InterArrival ia(450, 1.0 / 90);  // 5 ms of a 90 kHz clock
    uint32_t tsDelta = 0;
    int64_t arrivalDelta = 0;
    int sizeDelta = 0;
    std::vector<std::pair<uint32_t, int64_t>> seen;
    // Frames of three packets (same timestamp) 3000 ticks apart, arriving 1 ms apart within a
    // frame; the third frame's packets arrive 10 ms late.
    for (int frame = 0; frame < 5; ++frame) {
        for (int p = 0; p < 3; ++p) {
            const int64_t arrival = 1000 + frame * 33 + p + (frame == 2 ? 10 : 0);
            if (ia.computeDeltas(90000 + frame * 3000, arrival, 1000 + frame * 10, tsDelta, arrivalDelta, sizeDelta)) {
                seen.emplace_back(tsDelta, arrivalDelta);
                EXPECT_EQ(sizeDelta, 30);
            }
        }
    }
    // Deltas of groups (0,1), (1,2), (2,3): the first packet of frames 2, 3 and 4 closes them.
    const std::vector<std::pair<uint32_t, int64_t>> expected{{3000, 33}, {3000, 43}, {3000, 23}};
    EXPECT_EQ(seen, expected);
    // A packet older than the current group is ignored.
    EXPECT_FALSE(ia.computeDeltas(90000, 2000, 1000, tsDelta, arrivalDelta, sizeDelta));
}

// Packets arriving out of send order: one sent before the newest packet of the current group (it
// waited behind a burst) must not open a group of its own, or the next delta's send-time
// difference is below zero and wraps to a minute of unsigned ticks.
TEST(InterArrival, LatePacketJoinsTheGroupInsteadOfWrappingTheSendTimeDelta) {
    InterArrival ia(450, 1.0 / 90);
    uint32_t tsDelta = 0;
    int64_t arrivalDelta = 0;
    int sizeDelta = 0;
    struct Packet {
        uint32_t ts;
        int64_t arrival;
    };
    // Group 0 (ts 0); group 1 opens at ts 3000 and takes ts 6000 as a burst (2 ms later, sent
    // 33 ms later); ts 4500 arrives late; ts 9000 closes group 1.
    const Packet packets[] = {{0, 1000}, {3000, 1033}, {6000, 1035}, {4500, 1045}, {9000, 1080}, {12000, 1113}, {15000, 1146}};
    std::vector<uint32_t> deltas;
    for (const Packet& p : packets) {
        if (ia.computeDeltas(p.ts, p.arrival, 100, tsDelta, arrivalDelta, sizeDelta)) deltas.push_back(tsDelta);
    }
    EXPECT_EQ(deltas, (std::vector<uint32_t>{6000, 3000, 3000}));
}

// Uniform jitter of 200 ms reorders frames freely: every delta's send-time difference stays a
// forward step (bursts may chain frames into one group, so up to a few hundred ms).
TEST(InterArrival, SendTimeDeltasStayForwardUnderJitter) {
    struct Scale {
        const char* name;
        double ticksPerMs;
    };
    const Scale scales[] = {{"rtp", 90.0}, {"abs send time", 65536.0 * 1.024}};
    for (const Scale& scale : scales) {
        SCOPED_TRACE(scale.name);
        InterArrival ia(static_cast<uint32_t>(5 * scale.ticksPerMs), 1.0 / scale.ticksPerMs);
        std::mt19937 jitter(7);
        std::vector<std::pair<int64_t, uint32_t>> arrivals;
        for (int frame = 0; frame < 900; ++frame) {
            for (int p = 0; p < 6; ++p) {
                const double sendMs = frame * 1000.0 / 30 + p * 0.5;
                arrivals.emplace_back(20 + static_cast<int64_t>(sendMs) + static_cast<int64_t>(jitter() % 201),
                                      static_cast<uint32_t>(sendMs * scale.ticksPerMs));
            }
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        uint32_t tsDelta = 0;
        int64_t arrivalDelta = 0;
        int sizeDelta = 0;
        int count = 0;
        for (const auto& [arrival, ts] : arrivals) {
            if (!ia.computeDeltas(ts, arrival, 1000, tsDelta, arrivalDelta, sizeDelta)) continue;
            ++count;
            const double ms = static_cast<double>(static_cast<int32_t>(tsDelta)) / scale.ticksPerMs;
            ASSERT_GT(ms, 0) << "delta " << count;
            ASSERT_LT(ms, 1000) << "delta " << count;
        }
        EXPECT_GT(count, 300);
    }
}

// A sender at `sendKbps` (30 frames a second, packets of at most 1200 bytes) through a FIFO
// bottleneck of `capacityKbps` with 20 ms of base delay; the REMBs the receive side produces.
struct PathResult {
    std::vector<std::pair<int64_t, int>> rembs;  // (ms since start, bps)
    bool sawOveruse = false;
};

PathResult runBottleneck(RemoteBitrateEstimator::Variant variant, bool companion, int sendKbps, int capacityKbps,
                         int seconds) {
    ScopedManualMediaClock clock;
    const int64_t start = MediaClock::steadyMs();
    PathResult result;
    RembGenerator remb([&](int bps) { result.rembs.emplace_back(MediaClock::steadyMs() - start, bps); });
    RemoteBitrateEstimator rbe(
        variant, [&](int64_t now, int bps) { remb.onEstimate(now, bps); }, companion);
    const int frameBytes = sendKbps * 1000 / 8 / 30;
    const int packets = (frameBytes + 1199) / 1200;
    double linkFreeMs = 0;
    for (int frame = 0; frame < seconds * 30; ++frame) {
        const double sendMs = frame * 1000.0 / 30;
        const uint32_t sendTime = variant == RemoteBitrateEstimator::Variant::AbsSendTime
                                      ? absSendTimeFromMs(static_cast<int64_t>(sendMs))
                                      : static_cast<uint32_t>(frame * 3000);
        for (int p = 0; p < packets; ++p) {
            const int bytes = frameBytes / packets;
            linkFreeMs = std::max(linkFreeMs, sendMs) + bytes * 8.0 / capacityKbps;
            const int64_t arrival = start + 20 + static_cast<int64_t>(linkFreeMs);
            if (arrival > MediaClock::steadyMs()) clock->advanceMs(arrival - MediaClock::steadyMs());
            rbe.incomingPacket(MediaClock::steadyMs(), sendTime, static_cast<size_t>(bytes));
            result.sawOveruse |= rbe.state() == BandwidthUsage::Overusing;
        }
    }
    return result;
}

TEST(RemoteBitrateEstimator, RembFollowsTheBottleneck) {
    using V = RemoteBitrateEstimator::Variant;
    struct Row {
        const char* name;
        V variant;
        bool companion;
    };
    const Row rows[] = {{"abs, companion", V::AbsSendTime, true},
                        {"abs, aimd", V::AbsSendTime, false},
                        {"single, companion", V::SingleStream, true},
                        {"single, aimd", V::SingleStream, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 500 kbps through 2 Mbps: no over-use; the first REMB after the 5 s of measuring, at
        // least the incoming rate, and never far above it.
        const PathResult calm = runBottleneck(row.variant, row.companion, 500, 2000, 12);
        EXPECT_FALSE(calm.sawOveruse);
        ASSERT_FALSE(calm.rembs.empty());
        EXPECT_GE(calm.rembs.front().first, kAimdInitWindowMs);
        for (const auto& [ms, bps] : calm.rembs) {
            EXPECT_GE(bps, 450000) << ms;
            EXPECT_LE(bps, 800000) << ms;
        }
        // 1 Mbps into 600 kbps: the queue grows, over-use is seen and the REMB falls below what
        // the link carries.
        const PathResult congested = runBottleneck(row.variant, row.companion, 1000, 600, 12);
        EXPECT_TRUE(congested.sawOveruse);
        ASSERT_FALSE(congested.rembs.empty());
        EXPECT_LT(congested.rembs.back().second, 600000);
    }
}

// 1500 kbps with 20 ms of base delay, 30 s clean and then 30 s with uniform jitter of `jitterMs`
// on every packet (frames overtake each other); the REMBs of each half.
struct JitterResult {
    std::vector<int> clean, jittered;
};

JitterResult runJitter(RemoteBitrateEstimator::Variant variant, bool companion, int jitterMs) {
    ScopedManualMediaClock clock;
    const int64_t start = MediaClock::steadyMs();
    constexpr int kSeconds = 60, kFrameBytes = 1500 * 1000 / 8 / 30, kPackets = 6;
    JitterResult result;
    bool jittered = false;
    RembGenerator remb([&](int bps) { (jittered ? result.jittered : result.clean).push_back(bps); });
    RemoteBitrateEstimator rbe(
        variant, [&](int64_t now, int bps) { remb.onEstimate(now, bps); }, companion);
    std::mt19937 jitter(11);
    struct Packet {
        int64_t arrival;
        uint32_t sendTime;
    };
    std::vector<Packet> packets;
    for (int frame = 0; frame < kSeconds * 30; ++frame) {
        for (int p = 0; p < kPackets; ++p) {
            const double sendMs = frame * 1000.0 / 30 + p * 0.5;
            const uint32_t sendTime = variant == RemoteBitrateEstimator::Variant::AbsSendTime
                                          ? absSendTimeFromMs(static_cast<int64_t>(sendMs))
                                          : static_cast<uint32_t>(frame * 3000);
            const int64_t extra = frame >= kSeconds * 15 ? static_cast<int64_t>(jitter() % (jitterMs + 1)) : 0;
            packets.push_back({start + 20 + static_cast<int64_t>(sendMs) + extra, sendTime});
        }
    }
    std::stable_sort(packets.begin(), packets.end(), [](const Packet& x, const Packet& y) { return x.arrival < y.arrival; });
    int64_t lastProcess = start;
    for (const Packet& p : packets) {
        if (p.arrival > MediaClock::steadyMs()) clock->advanceMs(p.arrival - MediaClock::steadyMs());
        const int64_t now = MediaClock::steadyMs();
        jittered = now - start >= kSeconds * 500 + 20;
        rbe.incomingPacket(now, p.sendTime, kFrameBytes / kPackets);
        if (now - lastProcess >= 25) {
            rbe.process(now);
            lastProcess = now;
        }
    }
    return result;
}

TEST(RemoteBitrateEstimator, JitterLowersTheRemb) {
    using V = RemoteBitrateEstimator::Variant;
    struct Row {
        const char* name;
        V variant;
        bool companion;
    };
    // The companion rule (the store's default) holds the estimate while the delay trend is this
    // unsteady and cuts it when the trend reads as over-use; the engine's own rule alone treats
    // steady jitter as no congestion and is not a row here.
    const Row rows[] = {{"abs, companion", V::AbsSendTime, true}, {"single, companion", V::SingleStream, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JitterResult r = runJitter(row.variant, row.companion, 200);
        ASSERT_FALSE(r.clean.empty());
        ASSERT_FALSE(r.jittered.empty());
        const int before = r.clean.back();
        const int worst = *std::max_element(r.jittered.end() - std::min<ptrdiff_t>(r.jittered.size(), 5), r.jittered.end());
        printf("%s: %d -> last %d, highest of the last five %d\n", row.name, before, r.jittered.back(), worst);
        EXPECT_LT(worst, before * 0.9) << "REMB before the jitter " << before;
    }
}

TEST(RembGenerator, SendsOnFirstEstimateOnDropAndOncePerSecond) {
    std::vector<int> sent;
    RembGenerator remb([&](int bps) { sent.push_back(bps); });
    struct Row {
        int64_t ms;
        int bps;
        bool sends;
    };
    const Row rows[] = {
        {0, 500000, true},     // first
        {100, 520000, false},  // a rise waits for the interval
        {200, 486000, false},  // 2.8 % below the last sent
        {300, 484000, true},   // 3.2 % below: at once
        {1299, 600000, false},
        {1300, 600000, true},  // a second after the last one
    };
    size_t expectedCount = 0;
    for (const Row& row : rows) {
        remb.onEstimate(row.ms, row.bps);
        if (row.sends) ++expectedCount;
        ASSERT_EQ(sent.size(), expectedCount) << row.ms;
        if (row.sends) {
            EXPECT_EQ(sent.back(), row.bps);
        }
    }
}

}  // namespace
}  // namespace quorvel::engine
