// The bandwidth estimators between two engine peer connections on 127.0.0.1, the path impaired by
// the transport's shim: a sends 640x480 video at 30 fps to b.
// - Estimator on (the store's default), an ESMB of 300 kbps from b: a's encoder target is at most
//   300 kbps by the time two more receiver reports came (no REMB, which could lift the limit by
//   30 % a message).
// - Estimator off, 15 % of a's datagrams lost and its resends with them: the send target falls
//   under what it was before the loss, and rises again once the loss stops. (At 10 % the reports
//   say about 25/256 lost, smoothed over five seconds: under the high-loss mark of 27/256, so the
//   loss rules hold the rate rather than lower it.)
// - 200 ms of jitter on b's receive side: the REMB a hears falls under 0.8 of its clean value.
// - With the store's dump switches and folder set, both estimators leave their dumps: the
//   send-side "sendside_…" text with its 13 fields a line and the "aimd" CSV with its named columns.
//
// Every wait is for a state the streams' counters show, with a generous limit; nothing is timed.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/base/xmediaconfig.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/pc/impairmenttesting.h"
#include "engine/rtcp/rtcppacket.h"
#include "tests/engine/codec_test_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

constexpr int kBwlW = 640, kBwlH = 480, kBwlFps = 30;
constexpr auto kBwlWait = std::chrono::seconds(40);  // generous: 2 busy cores, seconds of reports

bool bwlEventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kBwlWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A camera giving 30 frames a second (cycled from a few made once) while it runs.
class BwlCamera {
public:
    explicit BwlCamera(std::shared_ptr<VideoSource> source) : source_(std::move(source)) {
        for (int i = 0; i < 30; ++i) pictures_.push_back(test::makeSyntheticFrame(kBwlW, kBwlH, i));
    }
    ~BwlCamera() { stop(); }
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
                next += std::chrono::microseconds(1000000 / kBwlFps);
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

// a sends video to b; made after the test set the store, since the estimators read it when the
// streams are made.
struct BwlCall {
    std::shared_ptr<EnginePeerConnectionFactory> fa =
        EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    std::shared_ptr<EnginePeerConnectionFactory> fb =
        EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<VideoSource> source = std::make_shared<VideoSource>();
    BwlCamera camera{source};

    BwlCall() {
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("BWL");
        stream->addVideoTrack(VideoTrack::create(source, "BWLv0"));
        a->addStream(stream);
    }
    ~BwlCall() {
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
    uint32_t videoSsrc() { return ta().localModel()->section("video")->ssrcs.at(0).ssrc; }

    // Offer from a (without REMB when `remb` is false: b's answer then keeps none), answer from b,
    // connected, and video decoded at b with a's first receiver report from b.
    void connect(bool remb) {
        auto offer = await([&](auto cb) { a->createOffer({}, cb); });
        ASSERT_TRUE(offer.first) << offer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); }), "");
        SessionDescription forB = *offer.first;
        if (!remb) forB.sdp = std::regex_replace(forB.sdp, std::regex("a=rtcp-fb:\\d+ goog-remb\r\n"), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(forB, cb); }), "");
        auto answer = await([&](auto cb) { b->createAnswer({}, cb); });
        ASSERT_TRUE(answer.first) << answer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); }), "");
        ASSERT_TRUE(oa->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(ob->waitState(IceConnectionState::Connected));
        ASSERT_TRUE(eventually([&] { return ta().srtpReady() && tb().srtpReady(); }));
        ASSERT_TRUE(ta().videoSendStats() && tb().videoReceiveStats());
        camera.start();
        ASSERT_TRUE(bwlEventually([&] { return received().framesDecoded >= 10 && sent().remoteReport.has_value(); }));
    }

    // Waits until a has heard `count` receiver reports about its video from b after now (each
    // report names a newer highest sequence number while video flows).
    bool waitReports(int count) {
        auto last = sent().remoteReport;
        int seen = 0;
        return bwlEventually([&] {
            auto now = sent().remoteReport;
            if (now && (!last || now->extendedHighestSequence != last->extendedHighestSequence)) {
                ++seen;
                last = now;
            }
            return seen >= count;
        });
    }
};

class BweLoopback : public ::testing::Test {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

TEST_F(BweLoopback, SuggestedMaximumCapsTheEncoderWithinTwoReports) {
    ASSERT_EQ(xmedia_get_set_enable_send_xbwe(-1), 1) << "the estimator is on by default";
    BwlCall call;
    ASSERT_NO_FATAL_FAILURE(call.connect(false));
    ASSERT_TRUE(call.waitReports(2));
    const uint32_t before = call.sent().targetBitrateKbps;
    ASSERT_GT(before, 300u) << "the clean path runs above the suggested maximum";
    EXPECT_EQ(call.sent().remoteLimitBps, 0u) << "no REMB";

    RtcpBuilder esmb;
    esmb.addReceiverReport({0x0B0B0B0Bu, {}});
    esmb.addEsmb({0x0B0B0B0Bu, call.videoSsrc(), 300000});
    call.tb().sendRtp(esmb.take());
    ASSERT_TRUE(call.waitReports(2));
    auto s = call.sent();
    EXPECT_LE(s.targetBitrateKbps, 300u) << "from " << before;
    EXPECT_EQ(s.remoteLimitBps, 300000u);
}

TEST_F(BweLoopback, LossLowersTheSendRateAndItRecoversWithTheEstimatorOff) {
    xmedia_get_set_enable_send_xbwe(0);
    BwlCall call;
    ASSERT_NO_FATAL_FAILURE(call.connect(false));
    ASSERT_TRUE(call.waitReports(1));
    const uint32_t clean = call.sent().targetBitrateKbps;

    // b repairs loss by NACK and counts a repaired packet as received, so its reports show the
    // loss only when the resends (a's RTX stream) are lost too.
    const uint32_t media = call.videoSsrc();
    call.ta().setSendDropFilter([media](const std::vector<uint8_t>& p) {
        if (p.size() < 12 || ((p[1] & 0x7F) >= 64 && (p[1] & 0x7F) <= 95)) return false;  // RTCP passes
        return ((uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11]) != media;
    });
    ImpairmentConfig lossy;
    lossy.seed = 10;
    lossy.loss = 0.15;
    ASSERT_TRUE(impairment_testing::setImpairment(call.a, ImpairmentDirection::Outgoing, lossy));
    // The target may still climb a step before the first lossy report: it falls under the highest
    // it reached.
    uint32_t highest = clean, lowest = clean;
    ASSERT_TRUE(bwlEventually([&] {
        const uint32_t now = call.sent().targetBitrateKbps;
        highest = std::max(highest, now);
        lowest = now;
        return now < highest;
    })) << "target stayed at " << highest << " kbps";
    const auto counters = impairment_testing::impairmentCounters(call.a, ImpairmentDirection::Outgoing);
    EXPECT_GT(counters.randomLost, 0u);
    std::printf("15 %% loss: target %u -> %u kbps; %llu of %llu datagrams lost\n", highest, lowest,
                static_cast<unsigned long long>(counters.randomLost), static_cast<unsigned long long>(counters.submitted));

    ASSERT_TRUE(impairment_testing::setImpairment(call.a, ImpairmentDirection::Outgoing, std::nullopt));
    call.ta().setSendDropFilter(nullptr);
    ASSERT_TRUE(bwlEventually([&] {
        lowest = std::min(lowest, call.sent().targetBitrateKbps);
        return call.sent().targetBitrateKbps > lowest;
    })) << "target stayed at " << lowest << " kbps";
}

// b's receive side estimates a's rate from the delay trend of a's packets and tells a by REMB:
// 200 ms of jitter on what b receives (packets overtaking each other) makes that trend unsteady,
// and the REMB a hears falls under four fifths of what it was on the clean path.
TEST_F(BweLoopback, JitterOnTheReceiveSideLowersTheRemb) {
    BwlCall call;
    ASSERT_NO_FATAL_FAILURE(call.connect(true));
    ASSERT_TRUE(bwlEventually([&] { return call.sent().remoteLimitBps > 0; })) << "no REMB on the clean path";
    ASSERT_TRUE(call.waitReports(3));
    const uint32_t clean = call.sent().remoteLimitBps;

    ImpairmentConfig jittery;
    jittery.seed = 5;
    jittery.jitterMs = 200;
    ASSERT_TRUE(impairment_testing::setImpairment(call.b, ImpairmentDirection::Incoming, jittery));
    uint32_t lowest = clean;
    EXPECT_TRUE(bwlEventually([&] {
        lowest = std::min(lowest, call.sent().remoteLimitBps);
        return lowest < clean * 0.8;
    })) << "REMB " << clean << " bps on the clean path, lowest under jitter " << lowest;
    std::printf("200 ms jitter: REMB %u -> %u bps (%.2f)\n", clean, lowest, static_cast<double>(lowest) / clean);
    ASSERT_TRUE(impairment_testing::setImpairment(call.b, ImpairmentDirection::Incoming, std::nullopt));
}

// Whether a dump is written when the store asks for it, and named and laid out as read back by
// tools: one dump per estimator (a's send side, b's receive side).
TEST_F(BweLoopback, BothEstimatorsLeaveTheirDumps) {
    std::string folder = (std::filesystem::temp_directory_path() / "bwloop_XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    xmedia_set_doc_dir(folder.c_str());
    xmedia_get_set_enable_send_xbwe_dump(1);
    xmedia_get_set_enable_recv_xbwe_dump(1);
    {
        BwlCall call;
        ASSERT_NO_FATAL_FAILURE(call.connect(true));
        ASSERT_TRUE(bwlEventually([&] { return call.sent().remoteLimitBps > 0; }));
        ASSERT_TRUE(call.waitReports(3));
    }
    std::vector<std::string> sendside, aimd;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sendside_", 0) == 0 && e.path().extension() == ".txt") sendside.push_back(e.path().string());
        if (name.rfind("aimd_", 0) == 0) aimd.push_back(e.path().string());
    }
    ASSERT_EQ(sendside.size(), 1u);
    ASSERT_GE(aimd.size(), 1u);
    auto slurp = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    {
        std::istringstream lines(slurp(sendside[0]));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            std::istringstream fields(line);
            std::string field;
            int n = 0;
            while (fields >> field) ++n;
            EXPECT_EQ(n, 13) << line;
        }
        EXPECT_GE(count, 3) << "a line per report";
    }
    {
        std::istringstream lines(slurp(aimd[0]));
        std::string header, row;
        std::getline(lines, header);
        EXPECT_EQ(header,
                  "Timestamp,OverIntegral,LastT,AvgT,VarT,RangeT,DiffTIntegral,Action,VarIntegral,RCAvg,RecvRate,"
                  "RecvBWE,RCState");
        EXPECT_TRUE(std::getline(lines, row)) << "rows under the header";
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quorvel::engine
