// The transport's impairment shim: each impairment of one lane on a hand-driven clock (a table),
// and the shim inside a loopback call between two engine peers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "engine/pc/impairment.h"
#include "engine/pc/impairmenttesting.h"
#include "engine/pc/transportconstants.h"
#include "platform/clock.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine::testing {
namespace {

// One lane fed by a traffic pattern and drained every millisecond of a hand-driven clock.
struct ImpairTrace {
    // What `submit` returned for each datagram. The seeded loss row expects false exactly for the
    // lost ones, so a loss shows at entry and not only as a missing delivery.
    std::vector<bool> accepted;                            // by datagram index
    std::vector<int64_t> sentAt;                           // by datagram index
    // The index is read back from the datagram's own first four bytes, so a datagram that was
    // overtaken still maps to its entry in `sentAt`, `sizes` and `accepted`.
    std::vector<std::pair<uint32_t, int64_t>> delivered;   // index, time, in delivery order
    std::vector<size_t> sizes;                             // by datagram index
    ImpairmentCounters counters;
};

// Arrivals must be sorted by time, from 0 up: the runner compares `atMs` with the current
// millisecond for equality, so an entry earlier than its predecessor would never be submitted and
// would block those after it.
struct ImpairArrival {
    int64_t atMs;
    size_t bytes;
};

// Steps a simulated clock one millisecond at a time. Each step submits that millisecond's arrivals
// first and then takes what is due, so a datagram without delay leaves at the same time value it
// arrived at.
ImpairTrace runImpairLane(const ImpairmentConfig& config, const std::vector<ImpairArrival>& arrivals) {
    ImpairmentLane lane(config);
    ImpairTrace t;
    size_t next = 0;
    int64_t end = arrivals.empty() ? 0 : arrivals.back().atMs;
    // Runs until the traffic is used up and the lane reports nothing more to send. With no
    // arrivals and an empty lane it ends at once.
    for (int64_t now = 0; next < arrivals.size() || lane.nextDueMs(); ++now) {
        // A limit of ten simulated minutes past the last arrival. The expectation only records the
        // failure, so the break after it is what ends the loop if the lane never empties.
        EXPECT_LT(now, end + 600000) << "held datagrams never left";
        if (now > end + 600000) break;
        for (; next < arrivals.size() && arrivals[next].atMs == now; ++next) {
            // Padded to at least 4 bytes so that the index fits; `sizes` records this padded
            // length.
            std::vector<uint8_t> d(std::max<size_t>(arrivals[next].bytes, 4), 0);
            uint32_t index = static_cast<uint32_t>(next);
            std::memcpy(d.data(), &index, 4);
            t.sentAt.push_back(now);
            t.sizes.push_back(d.size());
            // The datagram is moved away here, so its size has to be noted before this call.
            t.accepted.push_back(lane.submit(std::move(d), now));
        }
        // Looked at before anything is taken. The step before drained all that was due up to `now
        // - 1`, so an earlier due time here would mean that `takeDue` had left a datagram behind.
        if (auto due = lane.nextDueMs()) {
            EXPECT_GE(*due, now);  // nothing is due in the past unseen
        }
        for (auto& d : lane.takeDue(now)) {
            uint32_t index;
            std::memcpy(&index, d.data(), 4);
            t.delivered.emplace_back(index, now);
        }
    }
    t.counters = lane.counters();
    return t;
}

// Arrival times start at 0: 300 datagrams spaced by 3 ms arrive at 0, 3, 6 and so on up to 897.
std::vector<ImpairArrival> impairEvenly(size_t count, int64_t spacingMs, size_t bytes) {
    std::vector<ImpairArrival> a;
    for (size_t i = 0; i < count; ++i) a.push_back({static_cast<int64_t>(i) * spacingMs, bytes});
    return a;
}

// One case of the table: the lane's settings, the traffic fed to it, and what must hold of the
// resulting trace. The name appears in the failure messages of its checks.
struct ImpairRow {
    const char* name;
    ImpairmentConfig config;
    std::vector<ImpairArrival> arrivals;
    std::function<void(const ImpairTrace&)> check;
};

// The loss pattern a seed gives: the n-th output of mt19937(seed) below p × 2^32 loses the n-th.
std::set<uint32_t> expectedSeededLosses(uint32_t seed, double p, size_t count) {
    // The C++ standard fixes the output sequence of `mt19937` for a seed, so this prediction holds
    // on any platform. It takes one draw per datagram, in arrival order.
    std::mt19937 random(seed);
    std::set<uint32_t> lost;
    // For p = 0.3 the threshold is 1288490188. It is 64 bits wide because p = 1 gives 2^32, which
    // a 32-bit value cannot hold and which lies above even the largest draw, 4294967295.
    const uint64_t threshold = static_cast<uint64_t>(p * 4294967296.0);
    for (uint32_t i = 0; i < count; ++i)
        if (random() < threshold) lost.insert(i);
    return lost;
}

// As a set this drops delivery order, which lets the loss checks ask only whether a datagram came
// through.
std::set<uint32_t> deliveredIndexes(const ImpairTrace& t) {
    std::set<uint32_t> s;
    for (auto& d : t.delivered) s.insert(d.first);
    return s;
}

// Runs the lane alone, without threads or real time. The rows are built first and run by the loop
// at the end, so their checks capture by value whatever they need from the building code.
TEST(ImpairmentLane, EachImpairmentOnTheManualClock) {
    std::vector<ImpairRow> rows;

    {
        ImpairmentConfig c;
        rows.push_back({"clean lane passes everything at once, in order", c, impairEvenly(200, 1, 300),
                        [](const ImpairTrace& t) {
                            ASSERT_EQ(t.delivered.size(), 200u);
                            for (uint32_t i = 0; i < 200; ++i) {
                                EXPECT_EQ(t.delivered[i].first, i);
                                // Equal times mean that a lane with default settings adds not even
                                // one millisecond.
                                EXPECT_EQ(t.delivered[i].second, t.sentAt[i]);
                            }
                            EXPECT_EQ(t.counters.randomLost + t.counters.burstLost + t.counters.queueDrops, 0u);
                        }});
    }
    for (uint32_t seed : {1u, 7u, 4242u}) {
        ImpairmentConfig c;
        c.seed = seed;
        c.loss = 0.3;
        rows.push_back({"seeded loss follows the seed's sequence", c, impairEvenly(2000, 1, 100),
                        [seed](const ImpairTrace& t) {
                            std::set<uint32_t> lost = expectedSeededLosses(seed, 0.3, 2000);
                            std::set<uint32_t> got = deliveredIndexes(t);
                            for (uint32_t i = 0; i < 2000; ++i) {
                                // Compared datagram by datagram: the right number of losses in the
                                // wrong places would fail.
                                EXPECT_EQ(got.count(i) == 0, lost.count(i) == 1) << "datagram " << i;
                                EXPECT_EQ(t.accepted[i], lost.count(i) == 0) << "datagram " << i;
                            }
                            EXPECT_EQ(t.counters.randomLost, lost.size());
                            // Guards the prediction itself: about 600 of the 2000 must be lost,
                            // give or take 100. The seeds are fixed, so the outcome does not vary
                            // between runs.
                            EXPECT_NEAR(static_cast<double>(lost.size()) / 2000.0, 0.3, 0.05);
                        }});
    }
    {
        ImpairmentConfig c;
        c.loss = 1.0;
        rows.push_back({"loss 1 loses everything", c, impairEvenly(500, 1, 100), [](const ImpairTrace& t) {
                            EXPECT_TRUE(t.delivered.empty());
                            EXPECT_EQ(t.counters.randomLost, 500u);
                        }});
    }
    {
        ImpairmentConfig c;
        c.seed = 99;
        c.burstStart = 0.02;
        c.burstLength = 5;
        rows.push_back({"burst loss loses whole runs", c, impairEvenly(5000, 1, 100), [](const ImpairTrace& t) {
                            // Runs of lost datagrams are whole bursts (a burst may follow one at once).
                            std::set<uint32_t> got = deliveredIndexes(t);
                            size_t run = 0;
                            size_t runs = 0;
                            // Goes one past the last index so that a run of losses reaching the
                            // end of the traffic is closed and counted too; `i < 5000` keeps that
                            // extra step from being taken for a loss.
                            for (uint32_t i = 0; i <= 5000; ++i) {
                                if (i < 5000 && got.count(i) == 0) {
                                    ++run;
                                    continue;
                                }
                                if (run > 0) {
                                    ++runs;
                                    // The last run may be cut short by the end of the traffic.
                                    if (i < 5000) {
                                        // A multiple of 5 and not exactly 5, since two bursts back
                                        // to back show up as one run of 10.
                                        EXPECT_EQ(run % 5, 0u) << "run ending at " << i;
                                    }
                                }
                                run = 0;
                            }
                            EXPECT_GT(runs, 20u);
                            EXPECT_EQ(t.counters.randomLost, 0u);
                            // Each missing datagram must be put down to a burst, none to the queue
                            // or to random loss.
                            EXPECT_EQ(t.counters.burstLost, 5000u - got.size());
                            // About burstStart × length of the traffic (a burst covers 5 draws).
                            double share = static_cast<double>(t.counters.burstLost) / 5000.0;
                            // The rough expectation is 0.02 × 5 = 0.10. The bounds are wide, over
                            // 200 and under 800 of the 5000 datagrams, because one seed gives only
                            // a modest number of bursts.
                            EXPECT_GT(share, 0.04);
                            EXPECT_LT(share, 0.16);
                        }});
    }
    {
        ImpairmentConfig c;
        c.delayMs = 80;
        rows.push_back({"fixed delay holds each datagram exactly that long", c, impairEvenly(300, 3, 200),
                        [](const ImpairTrace& t) {
                            ASSERT_EQ(t.delivered.size(), 300u);
                            for (uint32_t i = 0; i < 300; ++i) {
                                EXPECT_EQ(t.delivered[i].first, i);
                                // The datagram sent at 3 ms, for example, must leave at 83 ms,
                                // neither sooner nor later.
                                EXPECT_EQ(t.delivered[i].second - t.sentAt[i], 80);
                            }
                        }});
    }
    {
        ImpairmentConfig c;
        c.seed = 5;
        c.delayMs = 10;
        c.jitterMs = 30;
        rows.push_back({"jitter spreads the delay over its range", c, impairEvenly(500, 1, 200),
                        [](const ImpairTrace& t) {
                            ASSERT_EQ(t.delivered.size(), 500u);
                            std::set<int64_t> delays;
                            for (auto& [index, at] : t.delivered) {
                                // Jitter may change the order, so the send time is looked up by
                                // the index carried in the datagram and not by its place in the
                                // delivery list.
                                int64_t held = at - t.sentAt[index];
                                EXPECT_GE(held, 10);
                                EXPECT_LE(held, 40);
                                delays.insert(held);
                            }
                            // Delays of 10 to 40 ms allow 31 whole values. Seeing more than 20 of
                            // them rules out a delay that is constant or sticks to a few values.
                            EXPECT_GT(delays.size(), 20u);
                        }});
    }
    {
        ImpairmentConfig c;
        c.seed = 3;
        c.reorder = 0.1;
        // Datagrams come every 2 ms, so one held from 0 to 20 ms is passed by those of 2 to 18 ms
        // that are not held themselves.
        c.reorderHoldMs = 20;
        rows.push_back({"reorder lets later datagrams overtake", c, impairEvenly(500, 2, 200),
                        [](const ImpairTrace& t) {
                            ASSERT_EQ(t.delivered.size(), 500u);
                            size_t overtaken = 0;
                            size_t held = 0;
                            for (size_t k = 0; k < t.delivered.size(); ++k) {
                                uint32_t index = t.delivered[k].first;
                                // Counts the places where the index falls from one delivery to the
                                // next. A single held datagram passed by nine others therefore
                                // counts once, not nine times.
                                if (k > 0 && index < t.delivered[k - 1].first) ++overtaken;
                                int64_t wait = t.delivered[k].second - t.sentAt[index];
                                EXPECT_TRUE(wait == 0 || wait == 20) << wait;
                                if (wait == 20) ++held;
                            }
                            EXPECT_GT(overtaken, 10u);
                            // A tenth of 500 is 50 held datagrams; the bounds allow half as many
                            // again either way.
                            EXPECT_GT(held, 25u);
                            EXPECT_LT(held, 75u);
                        }});
    }
    {
        // 800 kbit/s is 100 bytes per ms; 1000-byte datagrams arrive at 2000 bytes per ms.
        ImpairmentConfig c;
        c.rateBps = 800000;
        // At 100 bytes per ms, 5000 bytes are 50 ms of sending, and one 1000-byte datagram takes
        // 10 ms.
        c.queueBytes = 5000;
        std::vector<ImpairArrival> burst;
        // Two datagrams in each of 200 ms make 400 in all, twenty times what the cap can carry.
        for (int64_t ms = 0; ms < 200; ++ms) burst.push_back({ms, 1000}), burst.push_back({ms, 1000});
        rows.push_back({"rate cap: bounded queue drops at the tail, pass rate under the cap", c, burst,
                        [](const ImpairTrace& t) {
                            // The first five fill the queue; the sixth finds it full.
                            for (uint32_t i = 0; i < 5; ++i) EXPECT_TRUE(t.accepted[i]) << i;
                            // Datagrams 0 to 4 arrive by 2 ms and make 5000 bytes. At most 200 of
                            // those can have left by then, so datagram 5 of the same millisecond
                            // would bring the queue to at least 5800.
                            EXPECT_FALSE(t.accepted[5]);
                            // In 200 ms the link carries 20000 bytes and the queue holds 5000
                            // more, so about 25 of the 400 datagrams are taken and some 375
                            // dropped.
                            EXPECT_GT(t.counters.queueDrops, 300u);
                            // Exactly the datagrams taken are delivered, in arrival order.
                            std::vector<uint32_t> taken;
                            for (uint32_t i = 0; i < t.accepted.size(); ++i)
                                if (t.accepted[i]) taken.push_back(i);
                            ASSERT_EQ(t.delivered.size(), taken.size());
                            for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(t.delivered[k].first, taken[k]);
                            // Each datagram is either taken or counted as a queue drop, so none
                            // disappears without a trace.
                            EXPECT_EQ(t.counters.queueDrops + taken.size(), t.accepted.size());
                            // Bytes delivered in any window of W ms stay under the cap's W × 100 bytes
                            // (plus the one datagram leaving at the window's start).
                            for (int64_t w : {10, 50, 100}) {
                                // A window is opened at each delivery. The deliveries are already
                                // in time order, so the inner loop can stop at the first one
                                // outside the window.
                                for (size_t k = 0; k < t.delivered.size(); ++k) {
                                    size_t bytes = 0;
                                    for (size_t j = k; j < t.delivered.size() &&
                                                       t.delivered[j].second < t.delivered[k].second + w;
                                         ++j)
                                        bytes += t.sizes[t.delivered[j].first];
                                    // For a 50 ms window the limit is 5000 + 1000 = 6000 bytes.
                                    EXPECT_LE(bytes, static_cast<size_t>(w) * 100 + 1000) << "window " << w;
                                }
                            }
                            // ...and the queue keeps the link busy: the whole run passes near the cap.
                            int64_t span = t.delivered.back().second - t.delivered.front().second;
                            // Asks for nine tenths of the cap: a run of 240 ms must have passed at
                            // least 21600 bytes. Multiplying before dividing keeps the integer
                            // arithmetic from losing precision.
                            EXPECT_GE(t.counters.bytesDelivered, static_cast<uint64_t>(span) * 100 * 9 / 10);
                        }});
    }
    {
        // Without a rate cap, what waits out a delay is bounded as well.
        ImpairmentConfig c;
        c.delayMs = 1000;
        std::vector<ImpairArrival> flood;
        // All arrive at 0 ms and wait a full second, so none leaves to make room before the last
        // one is submitted.
        for (size_t i = 0; i < kImpairmentMaxHeldDatagrams + 100; ++i) flood.push_back({0, 50});
        rows.push_back({"held datagrams are bounded", c, flood, [](const ImpairTrace& t) {
                            EXPECT_EQ(t.delivered.size(), kImpairmentMaxHeldDatagrams);
                            EXPECT_EQ(t.counters.queueDrops, 100u);
                            // The datagrams refused are the last 100 to arrive: a full lane turns
                            // away newcomers and keeps what it already holds.
                            for (size_t i = 0; i < 100; ++i) EXPECT_FALSE(t.accepted[kImpairmentMaxHeldDatagrams + i]);
                        }});
    }

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ImpairTrace t = runImpairLane(row.config, row.arrivals);
        // Holds for each row, including those with losses: `submitted` counts a datagram whether
        // or not the lane takes it.
        EXPECT_EQ(t.counters.submitted, row.arrivals.size());
        EXPECT_EQ(t.counters.delivered, t.delivered.size());
        // A failed ASSERT inside a check returns only from that lambda, so the remaining rows
        // still run.
        row.check(t);
    }
}

// Turns on random loss, bursts, jitter and reordering together, so that their combined use of the
// seed is covered. The comparison takes in both the order and the times of delivery.
TEST(ImpairmentLane, SameSeedSamePatternOtherSeedAnother) {
    ImpairmentConfig c;
    c.loss = 0.2;
    c.jitterMs = 20;
    c.reorder = 0.1;
    c.burstStart = 0.01;
    c.burstLength = 3;
    auto traffic = impairEvenly(1000, 1, 100);
    c.seed = 17;
    ImpairTrace a = runImpairLane(c, traffic);
    ImpairTrace b = runImpairLane(c, traffic);
    c.seed = 18;
    ImpairTrace other = runImpairLane(c, traffic);
    EXPECT_EQ(a.delivered, b.delivered);
    EXPECT_NE(a.delivered, other.delivered);
}

// A loopback call between two engine peers, the shim installed on b through the test API.

struct ImpairRtpLog {
    // Guards `received`, which the receive callback fills while the test waits on it or reads it.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<uint16_t, int64_t>> received;  // sequence number, nominal ms

    void attach(MediaTransport& t) {
        t.setRtpReceiver([this](const std::vector<uint8_t>& p) {
            // Skips what is shorter than the 12-byte fixed RTP header or has a payload type other
            // than 100. The mask removes the marker bit, which shares the byte with the payload
            // type.
            if (p.size() < 12 || (p[1] & 0x7f) != 100) return;
            std::lock_guard<std::mutex> lock(mutex);
            // The sequence number is in network byte order: bytes 0x01 and 0x2c make 300.
            received.emplace_back(static_cast<uint16_t>(p[2] << 8 | p[3]), platform::Clock::nowMs());
            cv.notify_all();
        });
    }
    // Returns false if `kWait` passes first. The count covers all packets since `attach`, so a
    // second wait must name the running total and not just the new packets.
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return received.size() >= n; });
    }
};

// Waits for SRTP on both sides as well as ICE, since a test sends media right after this. An
// ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
// well.
void connectImpairCall(Call& c) {
    ASSERT_NO_FATAL_FAILURE(c.negotiate());
    ASSERT_TRUE(c.ob->waitState(IceConnectionState::Connected));
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
}

TEST(ImpairedEngineCall, InertUntilTheTestApiInstallsIt) {
    Call c({}, false);
    ASSERT_NO_FATAL_FAILURE(connectImpairCall(c));
    EXPECT_FALSE(impairment_testing::hasImpairment(c.a));
    EXPECT_FALSE(impairment_testing::hasImpairment(c.b));
    ImpairRtpLog log;
    log.attach(c.tb());
    for (uint16_t s = 0; s < 100; ++s) c.ta().sendRtp(rtp(s, 1234));
    ASSERT_TRUE(log.waitCount(100));
    EXPECT_FALSE(impairment_testing::hasImpairment(c.b));
    // Still zero after 100 packets have reached b, which shows that they passed no lane.
    EXPECT_EQ(impairment_testing::impairmentCounters(c.b, ImpairmentDirection::Incoming).submitted, 0u);

    // Installed clean, it counts what passes and changes nothing.
    ASSERT_TRUE(impairment_testing::setImpairment(c.b, ImpairmentDirection::Incoming, ImpairmentConfig{}));
    EXPECT_TRUE(impairment_testing::hasImpairment(c.b));
    for (uint16_t s = 100; s < 200; ++s) c.ta().sendRtp(rtp(s, 1234));
    ASSERT_TRUE(log.waitCount(200));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        // Sequence numbers run on across the installation, so a packet lost, doubled or reordered
        // at the switch would shift the entries and fail here.
        for (uint16_t s = 0; s < 200; ++s) EXPECT_EQ(log.received[s].first, s);
    }
    auto in = impairment_testing::impairmentCounters(c.b, ImpairmentDirection::Incoming);
    // A lower bound, because the lane may also see datagrams that are not this test's media.
    EXPECT_GE(in.submitted, 100u);
    EXPECT_EQ(in.submitted, in.delivered);
    // A connection of another kind, or a closed one, takes no shim.
    c.a->close();
    EXPECT_FALSE(impairment_testing::setImpairment(c.a, ImpairmentDirection::Outgoing, ImpairmentConfig{}));
    EXPECT_FALSE(impairment_testing::setImpairment(nullptr, ImpairmentDirection::Outgoing, ImpairmentConfig{}));
}

TEST(ImpairedEngineCall, DelayHoldsDatagramsOnTheNetworkThreadTimers) {
    Call c({}, false);
    ASSERT_NO_FATAL_FAILURE(connectImpairCall(c));
    ImpairRtpLog log;
    log.attach(c.tb());
    ImpairmentConfig delayed;
    delayed.delayMs = 150;
    // Installed on a's sending side only after the call is up, so that the connection set-up is
    // not delayed; the effect is measured at b.
    ASSERT_TRUE(impairment_testing::setImpairment(c.a, ImpairmentDirection::Outgoing, delayed));
    std::vector<int64_t> sentAt;
    for (uint16_t s = 0; s < 20; ++s) {
        // Taken before the send, so time spent in `sendRtp` can only lengthen the measured wait.
        // For the same reason the check below sets only a lower bound.
        sentAt.push_back(platform::Clock::nowMs());
        c.ta().sendRtp(rtp(s, 1234));
    }
    ASSERT_TRUE(log.waitCount(20));
    std::lock_guard<std::mutex> lock(log.mutex);
    for (uint16_t s = 0; s < 20; ++s) {
        EXPECT_EQ(log.received[s].first, s);
        EXPECT_GE(log.received[s].second - sentAt[s], 150) << "datagram " << s;
    }
    auto out = impairment_testing::impairmentCounters(c.a, ImpairmentDirection::Outgoing);
    EXPECT_GE(out.delivered, 20u);
}

// Drives b through Connected, Disconnected and Connected again by the shim alone; neither peer is
// closed or renegotiated.
TEST(ImpairedEngineCall, TotalLossDisconnectsAndLiftingItReconnects) {
    Call c({}, false);
    ASSERT_NO_FATAL_FAILURE(connectImpairCall(c));
    // a keeps sending all along, so that only the shim can silence b's side.
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        // The 16-bit sequence number wraps from 65535 to 0, so the loop ends only through `stop`.
        for (uint16_t s = 0; !stop; ++s) {
            c.ta().sendRtp(rtp(s, 1234));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing, not a wait
        }
    });
    // Stops and joins the sender on each way out, including a failed ASSERT: destroying a thread
    // that is still joinable ends the process. Being declared after `c`, it is destroyed first, so
    // the sender is finished before the call it uses goes away.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            t.join();
        }
    } join{stop, pump};

    // What b's engine takes in after the shim (the tap sits behind it): how many, and when last.
    // (Shared with the tap, which may outlive a failed assertion until the connection closes.)
    struct Inbound {
        std::atomic<uint64_t> count{0};
        std::atomic<int64_t> lastNs{0};
    };
    auto in = std::make_shared<Inbound>();
    c.tb().setDatagramTap([in](bool outgoing, const std::vector<uint8_t>&) {
        if (outgoing) return;
        // The time is stored before the count is raised, so a reader that sees a datagram counted
        // also sees a time at least as recent as that datagram's.
        in->lastNs = std::chrono::steady_clock::now().time_since_epoch().count();
        ++in->count;
    });
    // Proves that the tap reports incoming datagrams; otherwise an unchanged count during the loss
    // would show nothing.
    ASSERT_TRUE(eventually([&] { return in->count.load() > 0; }));

    // 5 s of silence take 1 s at this scale.
    platform::ScopedTimeScale scale(0.2);
    // Noted before the loss begins, so that the wait below is about state changes from here on.
    size_t mark = c.ob->stateCount();
    ImpairmentConfig lossAll;
    lossAll.loss = 1.0;
    ASSERT_TRUE(impairment_testing::setImpairment(c.b, ImpairmentDirection::Incoming, lossAll));
    ASSERT_TRUE(impairment_testing::setImpairment(c.b, ImpairmentDirection::Outgoing, lossAll));
    // Read once the loss is in place, because the sender never pauses and would soon outrun a
    // count taken earlier.
    const uint64_t inboundBeforeLoss = in->count.load();
    ASSERT_TRUE(c.ob->waitStateAfter(mark, IceConnectionState::Disconnected));
    const auto disconnectedAt = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_EQ(c.b->iceConnectionState(), IceConnectionState::Disconnected);
    // Nothing got through, though a kept sending; the state changed only once the time-out had
    // passed since the last datagram b took in.
    EXPECT_EQ(in->count.load(), inboundBeforeLoss);
    // Shows that datagrams did reach b's shim and were dropped there, so the silence is not due to
    // a having stopped.
    EXPECT_GT(impairment_testing::impairmentCounters(c.b, ImpairmentDirection::Incoming).randomLost, 0u);
    // `disconnectedAt` is read after the wait returns, so it can only be later than the change
    // itself. The test thus catches a change that comes too early, at under 1 s since the last
    // datagram, but sets no upper limit here.
    EXPECT_GE(disconnectedAt - std::chrono::steady_clock::duration(in->lastNs.load()),
              platform::Clock::scaledMs(kIceDisconnectedTimeoutMs));

    // A fresh mark, since the Connected state from the set-up must not satisfy the next wait.
    mark = c.ob->stateCount();
    // An empty optional lifts the impairment, unlike a default `ImpairmentConfig`, which installs
    // a lane that passes everything.
    ASSERT_TRUE(impairment_testing::setImpairment(c.b, ImpairmentDirection::Incoming, std::nullopt));
    ASSERT_TRUE(impairment_testing::setImpairment(c.b, ImpairmentDirection::Outgoing, std::nullopt));
    ASSERT_TRUE(c.ob->waitStateAfter(mark, IceConnectionState::Connected));
    EXPECT_EQ(c.b->iceConnectionState(), IceConnectionState::Connected);
    // The reconnection must rest on datagrams that b really took in again, not on a change of
    // state alone.
    EXPECT_GT(in->count.load(), inboundBeforeLoss);
    c.tb().setDatagramTap(nullptr);
}

}  // namespace
}  // namespace quorvel::engine::testing
