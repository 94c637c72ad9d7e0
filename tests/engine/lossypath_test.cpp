// Two engine peer connections on 127.0.0.1 with an impaired path between them (a UDP relay that
// loses, delays and rate-caps, see ImpairedUdpRelay): a sends 640x480 video at 30 fps to b.
// - Loss and delay: the table of 0 / 5 / 20 % loss by 40 / 150 / 250 ms each way. At 5 % b decodes
//   at least 95 % of the frames a encoded, whatever the delay; at 20 % frames keep coming; and at
//   every row no frame is dropped once assembled (a repaired run is decoded whole, the decoder
//   never counted as behind).
// - A rate cap of 300 kbit/s without REMB, under the loss rule: the send target starts at the start bitrate the
//   description sets, falls under the cap at the first decrease, the offered load then stays under
//   the cap and frames flow again.
// - Hard paths under the estimator with the path guard: the cap with and without REMB, a step
//   from 2 Mbit/s to the cap (with REMB, and towards a peer whose reports stop while it goes on
//   sending NACKs), and 20 % loss with 150 ms each way.
//
// Frames are counted by the streams' own counters; every wait is for an event, with a generous
// limit. Each row runs about four seconds of media.

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <regex>
#include <thread>

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/video/sendratecontrol.h"
#include "tests/engine/codec_test_util.h"
#include "tests/engine/enginepc_test_util.h"
#include "tests/engine/impairedrelay_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

constexpr int kLossyW = 640, kLossyH = 480;
constexpr int kLossyFps = 30;
constexpr int kRowFrames = 4 * kLossyFps;    // media per row
constexpr auto kLossyWait = std::chrono::seconds(30);  // generous: 2 busy cores

bool lossyEventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLossyWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A camera giving 30 frames a second of a moving texture (cycled from a few made once) while it
// runs.
class LossyCamera {
public:
    explicit LossyCamera(std::shared_ptr<VideoSource> source) : source_(std::move(source)) {
        for (int i = 0; i < 30; ++i) pictures_.push_back(test::makeSyntheticFrame(kLossyW, kLossyH, i));
    }
    ~LossyCamera() { stop(); }
    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; running_.load(); ++i) {
                VideoFrame f;
                f.buffer = pictures_[static_cast<size_t>(i) % pictures_.size()];
                f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
                source_->deliverFrame(f);
                next += std::chrono::microseconds(1000000 / kLossyFps);
                std::this_thread::sleep_until(next);  // pacing a camera, not waiting for an event
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<VideoSource> source_;
    std::vector<std::shared_ptr<I420Buffer>> pictures_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct LossyCall {
    ImpairedUdpRelay relay;
    std::shared_ptr<EnginePeerConnectionFactory> fa, fb;
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<VideoSource> source = std::make_shared<VideoSource>();
    LossyCamera camera{source};

    // `rule`: what sets a's send rate; without `remb` the offer keeps no REMB, so b sends none.
    explicit LossyCall(uint64_t seed, SendRateRule rule = SendRateRule::Estimator, bool remb = true)
        : relay(seed), remb_(remb) {
        fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false, rule});
        fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false, rule});
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        oa->setCandidateEditor([this](IceCandidate& c) { relay.rewrite(c, true); });
        ob->setCandidateEditor([this](IceCandidate& c) { relay.rewrite(c, false); });
        auto stream = MediaStream::create("LOSSY");
        stream->addVideoTrack(VideoTrack::create(source, "LOSSYv0"));
        a->addStream(stream);
    }
    ~LossyCall() {
        camera.stop();
        if (a) a->close();
        if (b) b->close();
        a.reset();
        b.reset();
        oa.reset();
        ob.reset();
        fa.reset();
        fb.reset();
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    }
    MediaTransport& ta() { return dynamic_cast<MediaTransport&>(*a); }
    MediaTransport& tb() { return dynamic_cast<MediaTransport&>(*b); }
    VideoSendStats sent() { return ta().videoSendStats().value_or(VideoSendStats{}); }
    VideoReceiveStats received() { return tb().videoReceiveStats().value_or(VideoReceiveStats{}); }

    // Offer from a, answer from b; with `startKbps` the answer a sets names that start bitrate for
    // the video codec (as the RTC layer writes it). Then connected on the clean path, with video
    // decoded at b.
    void connect(int startKbps = 0) {
        ASSERT_TRUE(relay.ok());
        auto offer = await([&](auto cb) { a->createOffer({}, cb); });
        ASSERT_TRUE(offer.first) << offer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); }), "");
        SessionDescription forB = *offer.first;
        if (!remb_) forB.sdp = std::regex_replace(forB.sdp, std::regex("a=rtcp-fb:\\d+ goog-remb\r\n"), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(forB, cb); }), "");
        auto answer = await([&](auto cb) { b->createAnswer({}, cb); });
        ASSERT_TRUE(answer.first) << answer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); }), "");
        SessionDescription forA = *answer.first;
        if (startKbps > 0) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(forA.sdp, m, std::regex("a=rtpmap:(\\d+) VP8/90000\r\n")));
            forA.sdp.insert(static_cast<size_t>(m.position(0) + m.length(0)),
                            "a=fmtp:" + m[1].str() + " x-google-start-bitrate=" + std::to_string(startKbps) + "\r\n");
        }
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(forA, cb); }), "");
        ASSERT_TRUE(oa->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(ob->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(eventually([&] { return ta().srtpReady() && tb().srtpReady(); }));
        ASSERT_TRUE(ta().videoSendStats() && tb().videoReceiveStats());
        camera.start();
        // A second of video on the clean path, with every key frame of the start (the first one
        // may go before b listens; b then asks for another) decoded: a key frame that completes
        // while frames wait for a repair makes them useless, and the start must not do that to
        // the measured part.
        ASSERT_TRUE(lossyEventually([&] {
            auto r = received();
            return r.framesDecoded >= static_cast<uint64_t>(kLossyFps) && r.keyFramesDecoded >= 1 &&
                   r.keyFramesDecoded == sent().keyFramesEncoded && r.framesAssembled == r.framesDecoded;
        }));
    }

    // The camera stopped and every frame given to a was encoded, skipped or dropped before the
    // encoder: what a encoded is final.
    uint64_t stopCamera() {
        camera.stop();
        EXPECT_TRUE(lossyEventually([&] {
            auto s = sent();
            return s.framesInput == s.framesEncoded + s.framesSkippedByEncoder + s.framesDroppedBeforeEncode;
        }));
        return sent().framesEncoded;
    }

private:
    bool remb_;
};

class LossyPathTable : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

TEST_P(LossyPathTable, FramesDecodedAndNoneDroppedAfterRepair) {
    const double loss = GetParam();
    for (int delayMs : {40, 150, 250}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms each way");
        LossyCall call(static_cast<uint64_t>(delayMs) * 1000 + static_cast<uint64_t>(loss));
        ASSERT_NO_FATAL_FAILURE(call.connect());

        PathImpairment path;
        path.lossPercent = loss;
        path.delayMs = delayMs;
        call.relay.setBothWays(path);
        const uint64_t encoded0 = call.sent().framesEncoded;
        const auto r0 = call.received();
        ASSERT_TRUE(lossyEventually([&] { return call.sent().framesEncoded >= encoded0 + kRowFrames; }));
        const uint64_t encoded = call.sent().framesEncoded - encoded0;

        // At 5 % (and on the clean path) at least 95 % of these frames are decoded. At 20 % frames
        // keep coming (a quarter as many). The camera goes on meanwhile, as in a call: a loss at
        // the end of the row is then seen (and repaired) like any other.
        const double want = loss >= 20 ? 0.25 : 0.95;
        const uint64_t needed = static_cast<uint64_t>(std::ceil(want * static_cast<double>(encoded)));
        bool reached = lossyEventually([&] { return call.received().framesDecoded >= r0.framesDecoded + needed; });
        // For the figure only: the last repairs of the row may still be on the way.
        lossyEventually([&] { return call.received().framesDecoded >= r0.framesDecoded + encoded; },
                        std::chrono::milliseconds(2 * delayMs + 1500));
        const auto atCount = call.received();
        const uint64_t decoded = std::min(atCount.framesDecoded - r0.framesDecoded, encoded);
        call.stopCamera();
        // Nothing assembled stays undecoded: the queue drains with every frame it took.
        bool drained = lossyEventually([&] {
            auto r = call.received();
            return r.framesAssembled == r.framesDecoded;
        });
        auto r = call.received();
        auto s = call.sent();
        auto towardsB = call.relay.counters(true);
        std::printf("loss %.0f %%, %d ms each way: %" PRIu64 " of %" PRIu64 " frames decoded (%.1f %%); %" PRIu64
                    " datagrams lost on the way to b, %" PRIu64 " resends received, %" PRIu64 " NACKed, %" PRIu64
                    " PLIs, %" PRIu64 " key frames encoded, target %u kbps; wanted %" PRIu64 " key frames, dropped %" PRIu64
                    ", assembled %" PRIu64 ", refused %" PRIu64 "\n",
                    loss, delayMs, decoded, encoded, encoded ? 100.0 * static_cast<double>(decoded) / static_cast<double>(encoded) : 0.0,
                    towardsB.lost, r.retransmissionsReceived - r0.retransmissionsReceived,
                    r.nackedSequenceNumbers - r0.nackedSequenceNumbers, r.plisSent - r0.plisSent, s.keyFramesEncoded,
                    s.targetBitrateKbps, r.keyFramesNeeded - r0.keyFramesNeeded, r.framesDropped - r0.framesDropped,
                    r.framesAssembled - r0.framesAssembled, r.packetsRefused);
        RecordProperty("decodedPercentAt" + std::to_string(delayMs) + "ms",
                       std::to_string(encoded ? 100 * decoded / encoded : 0));
        EXPECT_GE(encoded, static_cast<uint64_t>(kRowFrames));
        // Whether a key frame was asked for is printed, not asserted: on a loaded machine a repair
        // may come after the gap's time limit, and a key frame is then the right answer.
        EXPECT_TRUE(reached) << decoded << " of " << encoded << " frames decoded";
        EXPECT_TRUE(drained) << r.framesAssembled << " frames assembled, " << r.framesDecoded << " decoded";
        EXPECT_EQ(r.decoderFellBehind, 0u);
        EXPECT_EQ(r.decodeErrors, 0u);
        if (loss > 0) {
            EXPECT_GT(towardsB.lost, 0u);
            EXPECT_GT(r.retransmissionsReceived, r0.retransmissionsReceived) << "frames were repaired";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LossPercent, LossyPathTable, ::testing::Values(0.0, 5.0, 20.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "Loss" + std::to_string(static_cast<int>(info.param)) + "Percent";
                         });

// The loss rule on a 300 kbit/s path towards a peer that sends no REMB (the offer keeps none), 40 ms each way,
// a queue of one second (a key frame must fit through): the target starts at the 1,000 kbps the description sets, the first decrease
// (after two reports of loss, about two seconds) takes it under the cap at once, the load a offers
// the path then stays under the cap, and frames are decoded again.
TEST(LossyPathRateCap, SendRateFallsUnderTheCapWithoutRemb) {
    resetMediaConfigForTests();
    constexpr int kCapKbps = 300;
    constexpr int kStartKbps = 1000;
    // The loss rule, pinned: the estimator judges this path by its own windows (see the send stream
    // and loopback tests of the estimator).
    LossyCall call(300, SendRateRule::Loss, false);
    ASSERT_NO_FATAL_FAILURE(call.connect(kStartKbps));
    EXPECT_EQ(call.sent().targetBitrateKbps, static_cast<uint32_t>(kStartKbps)) << "the configured start bitrate";
    EXPECT_EQ(call.sent().remoteLimitBps, 0u) << "no REMB";

    PathImpairment path;
    path.delayMs = 40;
    call.relay.setPath(false, path);
    path.rateKbps = kCapKbps;
    path.queueBytes = kCapKbps * 1000 / 8;  // a second at the rate
    call.relay.setPath(true, path);
    auto armed = std::chrono::steady_clock::now();
    uint32_t firstChange = 0;
    ASSERT_TRUE(lossyEventually([&] {
        firstChange = call.sent().targetBitrateKbps;
        return firstChange != static_cast<uint32_t>(kStartKbps);
    }));
    double afterSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count();
    auto drops = call.relay.counters(true);
    std::printf("300 kbit/s cap: target %d -> %u kbps after %.2f s; %" PRIu64 " of %" PRIu64
                " datagrams dropped at the cap's queue so far\n",
                kStartKbps, firstChange, afterSeconds, drops.queueDrops, drops.datagrams);
    RecordProperty("secondsToFirstDecrease", std::to_string(afterSeconds));
    EXPECT_LT(firstChange, static_cast<uint32_t>(kCapKbps)) << "one decrease takes it under the cap";
    EXPECT_GT(drops.queueDrops, 0u) << "the cap was hit";

    // The next two seconds of frames: what a offers the path is under the cap (headers counted),
    // and b decodes frames again (a second's worth; what the cap's full queue lost before the
    // decrease is repaired or skipped by a key frame first).
    const auto c0 = call.relay.counters(true);
    const uint64_t encoded0 = call.sent().framesEncoded;
    const uint64_t decoded0 = call.received().framesDecoded;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(lossyEventually([&] { return call.sent().framesEncoded >= encoded0 + 2 * kLossyFps; }));
    const auto c1 = call.relay.counters(true);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double offeredKbps = static_cast<double>(c1.bytesArrived - c0.bytesArrived) * 8 / 1000 / seconds;
    // The camera goes on: frames must flow on a path the stream no longer overfills.
    const uint64_t encoded = call.sent().framesEncoded - encoded0;
    EXPECT_TRUE(lossyEventually([&] { return call.received().framesDecoded >= decoded0 + kLossyFps; }))
        << call.received().framesDecoded - decoded0 << " of " << encoded << " frames decoded";
    auto r = call.received();
    std::printf("after the decrease: %.0f kbit/s offered to the path over %.1f s, %" PRIu64 " of %" PRIu64
                " datagrams dropped at the queue, %" PRIu64 " of %" PRIu64 " frames decoded, target %u kbps\n",
                offeredKbps, seconds, c1.queueDrops - c0.queueDrops, c1.datagrams - c0.datagrams,
                r.framesDecoded - decoded0, encoded, call.sent().targetBitrateKbps);
    auto s = call.sent();
    std::printf("sender: %" PRIu64 " key frames encoded, %" PRIu64 " key requests, %" PRIu64 " packets resent, %" PRIu64
                " payload bytes in %" PRIu64 " packets; receiver: %" PRIu64 " PLIs, %" PRIu64 " NACKed, %" PRIu64 " key frames wanted\n",
                s.keyFramesEncoded, s.keyFrameRequests, s.packetsResent, s.bytesSent, s.packetsSent, r.plisSent,
                r.nackedSequenceNumbers, r.keyFramesNeeded);
    RecordProperty("offeredKbpsAfterDecrease", std::to_string(static_cast<int>(offeredKbps)));
    // The target stays under the cap. What is offered to the path may pass it for a while: the
    // key frames asked for by the frames the full queue lost come on top of the target (seen up to
    // 1.2 times the cap on a loaded machine under the sanitizers); resends with no budget offered
    // three times the cap.
    EXPECT_LT(s.targetBitrateKbps, static_cast<uint32_t>(kCapKbps));
    EXPECT_LT(offeredKbps, 1.5 * static_cast<double>(kCapKbps));
    EXPECT_EQ(r.decoderFellBehind, 0u);
}

// Watches b's decoded frames and a's target on a thread of its own (every few milliseconds, on
// the media clock) from start() to stop(): the longest time between two decoded frames (the time
// from the last one to stop() included), the lowest target and when the target first went under
// a given rate.
class PathWatch {
public:
    PathWatch(LossyCall& call, int underKbps) : call_(call), underKbps_(underKbps) {}
    ~PathWatch() { stop(); }
    void start() {
        startMs_ = MediaClock::steadyMs();
        lastFrameMs_ = startMs_;
        lastDecoded_ = call_.received().framesDecoded;
        running_ = true;
        thread_ = std::thread([this] {
            while (running_.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a sampling period
            }
        });
    }
    void stop() {
        if (!thread_.joinable()) return;
        running_ = false;
        thread_.join();
        sample();
        longestGapMs_ = std::max(longestGapMs_, MediaClock::steadyMs() - lastFrameMs_);
    }
    int64_t longestGapMs() const { return longestGapMs_; }
    uint32_t lowestTargetKbps() const { return lowest_; }
    // Milliseconds from start() until the target was first under `underKbps` (-1: never).
    int64_t underAfterMs() const { return underMs_ < 0 ? -1 : underMs_ - startMs_; }

private:
    void sample() {
        const int64_t now = MediaClock::steadyMs();
        const uint64_t decoded = call_.received().framesDecoded;
        if (decoded != lastDecoded_) {
            longestGapMs_ = std::max(longestGapMs_, now - lastFrameMs_);
            lastFrameMs_ = now;
            lastDecoded_ = decoded;
        }
        const uint32_t target = call_.sent().targetBitrateKbps;
        lowest_ = std::min(lowest_, target);
        if (underMs_ < 0 && target < static_cast<uint32_t>(underKbps_)) underMs_ = now;
    }

    LossyCall& call_;
    int underKbps_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    int64_t startMs_ = 0;
    int64_t lastFrameMs_ = 0;
    uint64_t lastDecoded_ = 0;
    int64_t longestGapMs_ = 0;
    uint32_t lowest_ = UINT32_MAX;
    int64_t underMs_ = -1;
};

// Hard paths under the default send-rate rule (the estimator, with the path guard over it).
struct HardPathRow {
    const char* name;
    bool remb;          // whether b sends REMB
    int firstCapKbps;   // a cap held for kStepAfterFrames before the measured one (0: none)
    int capKbps;        // the measured cap (0: none)
    double lossPercent; // each way
    int delayMs;        // each way
    bool reports;       // whether b's report blocks reach a once the measured cap comes
};

void PrintTo(const HardPathRow& row, std::ostream* os) { *os << row.name; }

constexpr int kHardRowFrames = 8 * kLossyFps;  // media measured per row
constexpr int kStepAfterFrames = 3 * kLossyFps;
// Measured 2.06 to 2.13 s: the first receiver report after the queue filled, about a second after
// the cap came (the reports come once a second, and the loss value waits for the NACKs of a round
// trip). While the ceiling took only the fraction lost, which still covered packets sent before
// the queue filled, one run in ten needed a second step a report later (3.06 s).
constexpr int64_t kUnderCapWithinMs = 3000;
// The same cap as a step from 2 Mbit/s, towards a peer whose reports stop coming (it goes on
// asking for resends): only NACKs tell of the cap, and they come through the full queue a second
// or more after the packets they ask for. Measured 2.67 to 2.87 s (8 runs, 2 busy cores and the
// sanitizer build among them); while a NACK counted only within the last reported round trip
// + 200 ms of its packet, never (the target stayed at 800 kbit/s, b froze for 8 s).
constexpr int64_t kUnderCapWithoutReportsMs = 5000;
// With REMB flowing when the cap comes (at once or as a step): by the end of the row the queue
// our rate built is gone (the round trip is back within kGuardQueueDelayMs of the path's own;
// left standing it read 380 to 700 ms), and no freeze lasts kLongestGapMs. Measured here 1.1 to
// 2.3 s between two decoded frames, 2.5 to 2.7 s in the sanitizer build (a standing queue: 2 to
// 4 s): the first signals of the cap come through its full second of queue, b's REMB falls to the
// cap over about two seconds, and the round trip is read once a second. At the end the target is
// b's REMB (at least nine tenths of it in every run); while each lagging report of the overflow
// cut the ceiling again, it ended at 0.6 to 0.8 of it, climbing 8 % a second, and while the
// report that showed the queue gone (or a drain ended after four seconds with the queue still
// full) could cut it again for the loss of packets sent as it drained, at 0.8 of it in about one
// run in five on a loaded machine. Measured since, with six rows at once on 8 cores (24 runs of
// each REMB row): 1.1 to 2.8 s between two decoded frames, and the target at the REMB at the end
// in every run. Since a REMB under half of what we send drains the rate at once (b's falls there
// about a second after the cap, a report interval before its reports show the queue): at once
// 1.09 to 1.32 s (10 runs: 8 cores, two, and the sanitizer build on both), which is held under
// kAtOnceLongestGapMs; in the step, where b's REMB falls more slowly as the queue fills, 1.12 to
// 2.15 s.
constexpr int64_t kLongestGapMs = 3000;
constexpr int64_t kAtOnceLongestGapMs = 2500;

class LossyPathHardRows : public ::testing::TestWithParam<HardPathRow> {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

// - A 300 kbit/s cap (a second of queue) towards a peer without REMB: the target is under the cap
//   within kUnderCapWithinMs, and frames flow again (the last third of the row decodes at least
//   half of what was encoded in it).
// - The same cap with REMB (flowing before the cap comes), reached at once or in a step from
//   2 Mbit/s: the queue our rate built is drained by the end of the row, and the longest time
//   between two decoded frames is under kAtOnceLongestGapMs at once, kLongestGapMs in the step (a
//   queue left standing froze the picture for seconds).
// - 20 % loss with 150 ms each way: the target falls below half of what it was on the clean path,
//   and at least a third of the frames encoded are decoded (a repair lost again is asked for a
//   round trip later, and the sender still holds the packet and has budget to resend it).
TEST_P(LossyPathHardRows, TargetFollowsThePathAndFramesFlow) {
    const HardPathRow& row = GetParam();
    LossyCall call(static_cast<uint64_t>(row.capKbps) * 7 + static_cast<uint64_t>(row.lossPercent), SendRateRule::Estimator,
                   row.remb);
    ASSERT_NO_FATAL_FAILURE(call.connect());
    // With REMB, b's estimate reaches a first (b measures the incoming rate for a few seconds
    // before its first estimate): the rows are about a peer whose REMB already flows.
    if (row.remb) {
        ASSERT_TRUE(lossyEventually([&] { return call.sent().remoteLimitBps > 0; }));
    }
    const uint32_t cleanTarget = call.sent().targetBitrateKbps;

    auto pathWith = [&](int capKbps) {
        PathImpairment p;
        p.lossPercent = row.lossPercent;
        p.delayMs = row.delayMs;
        p.rateKbps = capKbps;
        if (capKbps > 0) p.queueBytes = static_cast<size_t>(capKbps) * 1000 / 8;  // a second at the rate
        return p;
    };
    PathImpairment back;
    back.lossPercent = row.lossPercent;
    back.delayMs = row.delayMs;
    call.relay.setPath(false, back);
    if (row.firstCapKbps > 0) {
        call.relay.setPath(true, pathWith(row.firstCapKbps));
        const uint64_t input0 = call.sent().framesInput;
        ASSERT_TRUE(lossyEventually([&] { return call.sent().framesInput >= input0 + kStepAfterFrames; }));
    }
    const int measuredCap = row.capKbps > 0 ? row.capKbps : 0;
    PathWatch watch(call, measuredCap > 0 ? measuredCap : static_cast<int>(cleanTarget / 2));
    const auto c0 = call.relay.counters(true);
    const auto s0 = call.sent();
    const auto r0 = call.received();
    watch.start();
    if (!row.reports) call.relay.dropReportBlocks(false, true);
    call.relay.setPath(true, pathWith(measuredCap));
    // The row's media, counted by the camera's frames (its own clock).
    uint64_t encodedAtTwoThirds = 0, decodedAtTwoThirds = 0;
    ASSERT_TRUE(lossyEventually([&] { return call.sent().framesInput >= s0.framesInput + 2 * kHardRowFrames / 3; }));
    encodedAtTwoThirds = call.sent().framesEncoded;
    decodedAtTwoThirds = call.received().framesDecoded;
    // b's REMB at its lowest over the last third (kbps; 0: none came).
    uint32_t lowestRembKbps = UINT32_MAX;
    auto noteRemb = [&](const VideoSendStats& s) {
        lowestRembKbps = std::min(lowestRembKbps, static_cast<uint32_t>(s.remoteLimitBps / 1000));
    };
    ASSERT_TRUE(lossyEventually([&] {
        const auto s = call.sent();
        noteRemb(s);
        return s.framesInput >= s0.framesInput + kHardRowFrames;
    }));
    const auto s1 = call.sent();
    noteRemb(s1);
    const uint64_t encoded = s1.framesEncoded - s0.framesEncoded;
    const uint64_t encodedLastThird = s1.framesEncoded - encodedAtTwoThirds;
    // What is on its way (or being repaired) when the row's media ends is counted once it lands.
    lossyEventually([&] { return call.received().framesDecoded >= r0.framesDecoded + encoded; },
                    std::chrono::milliseconds(2 * row.delayMs + 1500));
    watch.stop();
    const auto r1 = call.received();
    const auto c1 = call.relay.counters(true);
    const uint64_t decoded = std::min(r1.framesDecoded - r0.framesDecoded, encoded);
    const uint64_t decodedLastThird = r1.framesDecoded - decodedAtTwoThirds;
    std::printf("%s: %" PRIu64 " of %" PRIu64 " frames decoded, longest gap %lld ms; target %u kbps clean, lowest %u, "
                "last %u, under %d kbps after %lld ms; %" PRIu64 " of %" PRIu64 " datagrams dropped at the queue, %" PRIu64
                " lost; %" PRIu64 " NACKed, %" PRIu64 " resent, %" PRIu64 " over the resend budget, %" PRIu64
                " key frames, rtt %lld ms, REMB %u kbps\n",
                row.name, decoded, encoded, static_cast<long long>(watch.longestGapMs()), cleanTarget,
                watch.lowestTargetKbps(), s1.targetBitrateKbps, measuredCap > 0 ? measuredCap : static_cast<int>(cleanTarget / 2),
                static_cast<long long>(watch.underAfterMs()), c1.queueDrops - c0.queueDrops, c1.datagrams - c0.datagrams,
                c1.lost - c0.lost, s1.nacksReceived - s0.nacksReceived, s1.packetsResent - s0.packetsResent,
                s1.resendsOverBudget - s0.resendsOverBudget, s1.keyFramesEncoded - s0.keyFramesEncoded,
                static_cast<long long>(s1.rttMs), static_cast<unsigned>(s1.remoteLimitBps / 1000));
    RecordProperty("framesDecoded", std::to_string(decoded));
    RecordProperty("framesEncoded", std::to_string(encoded));
    RecordProperty("longestGapMs", std::to_string(watch.longestGapMs()));
    // Only that the row measured a call that ran: an instrumented build on a busy machine encodes
    // about half the frames (118 of 240 seen), and the rows' checks below are relative to it.
    EXPECT_GE(encoded, static_cast<uint64_t>(kHardRowFrames / 3)) << "the encoder kept up";
    EXPECT_EQ(r1.decoderFellBehind, 0u);
    EXPECT_EQ(r1.decodeErrors, 0u);
    if (measuredCap > 0 && !row.remb) {
        ASSERT_GE(watch.underAfterMs(), 0) << "the target never went under the cap";
        EXPECT_LE(watch.underAfterMs(), row.reports ? kUnderCapWithinMs : kUnderCapWithoutReportsMs);
        if (!row.reports) {
            EXPECT_GT(call.relay.counters(false).reportsDropped, 0u) << "b's reports were kept from a";
        }
        EXPECT_GE(decodedLastThird * 2, encodedLastThird)
            << decodedLastThird << " of " << encodedLastThird << " frames of the row's last third decoded";
    } else if (measuredCap > 0) {
        EXPECT_LT(s1.rttMs, 2 * row.delayMs + kGuardQueueDelayMs) << "the queue still stands";
        EXPECT_LT(watch.longestGapMs(), row.firstCapKbps > 0 ? kLongestGapMs : kAtOnceLongestGapMs);
        // Once the queue is gone the target is b's estimate again, not a ceiling left by the
        // overflow under it. The estimate held through the row's last third is the REMB at its
        // lowest there (in a run it stays put there, 228 to 246 kbps), and no more than the cap:
        // on a busy machine a REMB may rise far over what the path passes (2,142 kbps behind the
        // 300 kbit/s cap was seen, the target on its way up at 1,200 when the row ended).
        const uint32_t estimateKbps = std::min(lowestRembKbps, static_cast<uint32_t>(measuredCap));
        EXPECT_GE(s1.targetBitrateKbps * 10, estimateKbps * 9)
            << "target " << s1.targetBitrateKbps << " kbps, REMB " << s1.remoteLimitBps / 1000 << " kbps, "
            << lowestRembKbps << " at its lowest over the row's last third";
    } else {
        EXPECT_LT(s1.targetBitrateKbps * 2, cleanTarget) << "the target at the end of the row";
        // A third of the frames sent are decoded (measured 67 to 100 %; while the receiver's
        // ask interval grew with every lost resend and the resends ran out of budget and history,
        // 20 to 57 %).
        EXPECT_GE(decoded * 3, encoded) << decoded << " of " << encoded << " frames decoded";
    }
}

const HardPathRow kHardPathRows[] = {
    {"CapWithoutRemb", false, 0, 300, 0, 40, true},
    {"CapWithRemb", true, 0, 300, 0, 40, true},
    {"CapStepWithRemb", true, 2000, 300, 0, 40, true},
    {"CapStepNacksWithoutReports", false, 2000, 300, 0, 40, false},
    {"Loss20Delay150", true, 0, 0, 20, 150, true},
};

INSTANTIATE_TEST_SUITE_P(Paths, LossyPathHardRows, ::testing::ValuesIn(kHardPathRows),
                         [](const ::testing::TestParamInfo<HardPathRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::engine
