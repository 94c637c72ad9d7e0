// Two engine peer connections in one process exchange video: 640x480 frames at 15 fps with an
// embedded counter cross from a's local track to the renderer on b's remote track, VP8 and then
// H.264 through the hook with the OpenH264 plug-in; the sender uses the SSRCs and CNAME of the
// local description the application set.

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <set>

#include "engine/base/xmediaconfig.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/codec/vp8spares.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/rtp/rtppacket.h"
#include "tests/engine/enginepc_test_util.h"
#include "tests/engine/videostream_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;
using test::CountingRenderer;
using test::eventuallyTrue;
using test::FrameSequence;

constexpr int kW = 640, kH = 480;
constexpr int kFrames = 75;     // five seconds of 15 fps video per codec
constexpr int kCapFrames = 30;  // two seconds under the send maximum

struct VideoCall {
    std::shared_ptr<EnginePeerConnectionFactory> fa, fb;
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<VideoSource> camera = std::make_shared<VideoSource>();

    explicit VideoCall(bool h264) {
        fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [h264] { return h264; }, nullptr, false});
        fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [h264] { return h264; }, nullptr, false});
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("ARDAMS");
        stream->addVideoTrack(VideoTrack::create(camera, "ARDAMSv0"));
        a->addStream(stream);
    }
    ~VideoCall() {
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

    // Offer from a (edited by `editOffer` before a sets it, as the RTC layer rewrites it, and by
    // `editOfferForB` on its way to b), answer from b.
    void negotiate(const std::function<void(std::string&)>& editOffer,
                   const std::function<void(std::string&)>& editOfferForB = nullptr) {
        auto r1 = await([&](auto cb) { a->createOffer({}, cb); });
        auto& offer = r1.first;
        ASSERT_TRUE(offer) << r1.second;
        if (editOffer) editOffer(offer->sdp);
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer, cb); }), "");
        SessionDescription forB = *offer;
        if (editOfferForB) editOfferForB(forB.sdp);
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(forB, cb); }), "");
        auto r2 = await([&](auto cb) { b->createAnswer({}, cb); });
        auto& answer = r2.first;
        ASSERT_TRUE(answer) << r2.second;
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(*answer, cb); }), "");
    }
};

class EngineVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetMediaConfigForTests();
        resetH264CodecTableForTests();
    }
    void TearDown() override {
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
    }

    // Runs the call: frames go one by one, each waited for at b's renderer (a frame that does not
    // come within the wait counts as lost; one the encoder skips is given again, see
    // FrameSequence). Returns the renderer.
    std::shared_ptr<CountingRenderer> run(VideoCall& call, const char* codecName) {
        auto renderer = std::make_shared<CountingRenderer>(kW, kH);
        if (!connect(call, renderer)) return renderer;
        EXPECT_TRUE(call.ta().videoSendStats().has_value()) << codecName;
        EXPECT_TRUE(call.tb().videoReceiveStats().has_value()) << codecName;
        sendFrames(call, renderer, sequence_, 0, kFrames);
        return renderer;
    }

    bool connect(VideoCall& call, const std::shared_ptr<CountingRenderer>& renderer) {
        EXPECT_TRUE(call.oa->waitState(IceConnectionState::Connected));
        EXPECT_TRUE(call.ob->waitState(IceConnectionState::Connected));
        EXPECT_TRUE(eventually([&] { return call.ta().srtpReady() && call.tb().srtpReady(); }));
        {
            std::unique_lock<std::mutex> lock(call.ob->mutex);
            EXPECT_TRUE(call.ob->cv.wait_for(lock, kWait, [&] { return !call.ob->added.empty(); }));
            if (call.ob->added.empty() || call.ob->added[0]->videoTracks().empty()) {
                ADD_FAILURE() << "no remote video track";
                return false;
            }
            call.ob->added[0]->videoTracks()[0]->addRenderer(renderer);
        }
        return true;
    }

    // Pictures `first`.. `first + count - 1`, one by one, each in the next free slot of `sequence`.
    static void sendFrames(VideoCall& call, const std::shared_ptr<CountingRenderer>& renderer, FrameSequence& sequence,
                           int first, int count) {
        auto skippedNow = [&] {
            auto s = call.ta().videoSendStats();
            return s ? s->framesSkippedByEncoder + s->framesDroppedBeforeEncode : 0;
        };
        for (int i = first; i < first + count; ++i) {
            uint64_t skippedBefore = 0;
            sequence.give(
                i,
                [&](const VideoFrame& f) {
                    skippedBefore = skippedNow();
                    call.camera->deliverFrame(f);
                },
                [&] {
                    // Until this picture (or a later one: a lost one's repair may come after) is
                    // rendered, or the sender says it never went out (skipped by the encoder's
                    // rate control).
                    bool skipped = false;
                    eventuallyTrue([&] {
                        {
                            std::lock_guard<std::mutex> lock(renderer->mutex_);
                            const auto& got = renderer->psnrByCounter;
                            if (got.count(i) > 0 || (!got.empty() && got.rbegin()->first > i)) return true;
                        }
                        skipped = skippedNow() > skippedBefore;
                        return skipped;
                    }, std::chrono::seconds(3));
                    return skipped;
                });
        }
    }

    void expectQuality(const std::shared_ptr<CountingRenderer>& renderer, const char* codecName) {
        auto got = renderer->snapshot();
        int matched = 0;
        double worst = 99;
        for (int i = 0; i < kFrames; ++i) {
            auto it = got.find(i);
            if (it == got.end()) continue;
            ++matched;
            worst = std::min(worst, it->second);
            EXPECT_GE(it->second, 30.0) << codecName << " frame " << i;
        }
        EXPECT_GE(matched * 10, kFrames * 9) << codecName << ": " << matched << " of " << kFrames << " frames";
        std::printf("%s: %d of %d frames matched by counter, worst PSNR %.1f dB; %d frame times, %d pictures given "
                    "again\n",
                    codecName, matched, kFrames, worst, sequence_.slots(), sequence_.repeats());
        EXPECT_EQ(renderer->lastWidth, kW);
        EXPECT_EQ(renderer->lastHeight, kH);
    }

    FrameSequence sequence_{kW, kH};
};

// A description whose FID group names SSRC 0 and whose a=ssrc lines list only the resend source
// (as an answer once came): no stream is taken on 0 or on the resend SSRC; the receive stream
// takes the source that sends the codec's payload type, and the video arrives whole.
TEST_F(EngineVideoTest, SectionNamingNoMediaSourceIsReceivedByPayloadType) {
    VideoCall call(false);
    std::string received;
    call.negotiate(nullptr, [&](std::string& sdp) {
        sdp::Description d;
        ASSERT_TRUE(sdp::parse(sdp, d));
        auto* v = d.section("video");
        ASSERT_TRUE(v && v->ssrcGroups.size() == 1 && v->ssrcGroups[0].ssrcs.size() == 2);
        const std::string media = std::to_string(v->ssrcGroups[0].ssrcs[0]);
        const std::string rtx = std::to_string(v->ssrcGroups[0].ssrcs[1]);
        sdp = std::regex_replace(sdp, std::regex("a=ssrc-group:FID " + media + " "), "a=ssrc-group:FID 0 ");
        sdp = std::regex_replace(sdp, std::regex("a=ssrc:" + media + " [^\r\n]*\r\n"), "");
        ASSERT_EQ(sdp.find(media), std::string::npos) << sdp;
        ASSERT_NE(sdp.find("a=ssrc:" + rtx + " "), std::string::npos) << sdp;
        received = sdp;
    });
    // (Its receive stream is made when the first packet comes, so there are no receive
    // statistics before.)
    auto renderer = std::make_shared<CountingRenderer>(kW, kH);
    ASSERT_TRUE(connect(call, renderer));
    sendFrames(call, renderer, sequence_, 0, kFrames);
    expectQuality(renderer, "VP8");
    auto r = call.tb().videoReceiveStats();
    ASSERT_TRUE(r) << received;
    EXPECT_GE(r->framesDecoded, static_cast<uint64_t>(kFrames * 9 / 10));
}

// A connection given a video track has its factory set up a VP8 encoder context ahead (while it
// negotiates and connects); its send stream takes that one instead of setting one up between
// "connected" and the first frame; none is left behind.
TEST_F(EngineVideoTest, SendStreamTakesTheEncoderContextItsFactoryMadeAhead) {
    const uint64_t takenBefore = vp8SparesTaken();
    ASSERT_FALSE(waitForVp8Spares(1, 0));
    VideoCall call(false);
    ASSERT_TRUE(waitForVp8Spares(1, 10000)) << "no encoder context made for the connection's video";
    call.negotiate(nullptr);
    auto renderer = std::make_shared<CountingRenderer>(kW, kH);
    ASSERT_TRUE(connect(call, renderer));
    sendFrames(call, renderer, sequence_, 0, 15);
    EXPECT_FALSE(renderer->snapshot().empty());
    EXPECT_EQ(takenBefore + 1, vp8SparesTaken());
    EXPECT_FALSE(waitForVp8Spares(1, 0));
}

// A start rate of its own in the description (as the RTC layer writes it): the negotiated settings
// replace the context made for the expected ones, and the factory's next connection has one made
// for them from the start, which its send stream takes.
TEST_F(EngineVideoTest, EncoderContextMadeAheadFollowsTheNegotiatedStartRate) {
    auto startAt300 = [](std::string& sdp) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(sdp, m, std::regex("a=rtpmap:(\\d+) VP8/90000\r\n")));
        sdp.insert(static_cast<size_t>(m.position(0) + m.length(0)),
                   "a=fmtp:" + m[1].str() + " x-google-start-bitrate=300\r\n");
    };
    VideoCall call(false);
    call.negotiate(startAt300);
    auto first = std::make_shared<CountingRenderer>(kW, kH);
    ASSERT_TRUE(connect(call, first));
    sendFrames(call, first, sequence_, 0, 5);
    auto s = call.ta().videoSendStats();
    ASSERT_TRUE(s);
    EXPECT_EQ(300u, s->targetBitrateKbps);
    // The next call of the same factories.
    call.a->close();
    call.b->close();
    call.oa = std::make_shared<Recorder>();
    call.ob = std::make_shared<Recorder>();
    call.a = call.fa->createPeerConnection({}, {}, call.oa);
    call.b = call.fb->createPeerConnection({}, {}, call.ob);
    call.oa->peer = call.b;
    call.ob->peer = call.a;
    auto stream = MediaStream::create("ARDAMS");
    stream->addVideoTrack(VideoTrack::create(call.camera, "ARDAMSv0"));
    call.a->addStream(stream);
    ASSERT_TRUE(waitForVp8Spares(1, 10000));
    const uint64_t takenBefore = vp8SparesTaken();
    call.negotiate(startAt300);
    auto second = std::make_shared<CountingRenderer>(kW, kH);
    ASSERT_TRUE(connect(call, second));
    FrameSequence sequence{kW, kH};
    sendFrames(call, second, sequence, 0, 5);
    EXPECT_FALSE(second->snapshot().empty());
    EXPECT_EQ(takenBefore + 1, vp8SparesTaken());
}

TEST_F(EngineVideoTest, Vp8CrossesWithTheSsrcAndCnameOfTheLocalDescription) {
    VideoCall call(false);
    // As the RTC layer does, the application sets the offer with SSRCs and CNAME of its own.
    std::string offerText;
    call.negotiate([&](std::string& sdp) {
        sdp::Description d;
        ASSERT_TRUE(sdp::parse(sdp, d));
        auto* v = d.section("video");
        ASSERT_TRUE(v && v->ssrcs.size() >= 2 && v->ssrcGroups.size() == 1);
        uint32_t oldMain = v->ssrcGroups[0].ssrcs[0], oldRtx = v->ssrcGroups[0].ssrcs[1];
        sdp = std::regex_replace(sdp, std::regex(std::to_string(oldMain)), "11223344");
        sdp = std::regex_replace(sdp, std::regex(std::to_string(oldRtx)), "55667788");
        sdp = std::regex_replace(sdp, std::regex("cname:[A-Za-z0-9+/]+"), "cname:appcname1234");
        offerText = sdp;
    });
    // What b receives after SRTP: the SSRCs of a's RTP and the CNAMEs of a's SDES.
    std::mutex m;
    std::set<uint32_t> ssrcs;
    std::set<std::string> cnames;
    call.tb().setRtpReceiver([&](const std::vector<uint8_t>& p) {
        std::lock_guard<std::mutex> lock(m);
        if (p.size() >= 2 && p[1] >= 192 && p[1] <= 223) {
            RtcpPacketInformation info;
            if (parseRtcpCompound(p.data(), p.size(), info))
                for (const auto& c : info.sdes) cnames.insert(c.cname);
        } else if (auto rtp = RtpPacket::parse(p)) {
            ssrcs.insert(rtp->ssrc());
        }
    });
    auto renderer = run(call, "VP8");
    expectQuality(renderer, "VP8");
    auto s = call.ta().videoSendStats();
    ASSERT_TRUE(s);
    EXPECT_GE(s->framesEncoded, static_cast<uint64_t>(kFrames * 9 / 10));
    auto r = call.tb().videoReceiveStats();
    ASSERT_TRUE(r);
    EXPECT_GE(r->framesDecoded, static_cast<uint64_t>(kFrames * 9 / 10));
    // a sent with the SSRC and CNAME of the description it set (its first SR comes within a
    // second of the start: wait for it).
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return cnames.count("appcname1234") > 0;
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(ssrcs.count(11223344u));
        for (uint32_t ssrc : ssrcs) EXPECT_TRUE(ssrc == 11223344u || ssrc == 55667788u) << ssrc;
    }
    call.tb().setRtpReceiver(nullptr);
    EXPECT_NE(offerText.find("cname:appcname1234"), std::string::npos);

    // getStats: a's "ssrc" send report and b's receive report for the video SSRC.
    auto stats = [](PeerConnection& pc) {
        std::mutex sm;
        std::condition_variable cv;
        std::optional<std::vector<LegacyStatsReport>> got;
        EXPECT_TRUE(pc.getStats(
            [&](const std::vector<LegacyStatsReport>& reports) {
                std::lock_guard<std::mutex> lock(sm);
                got = reports;
                cv.notify_all();
            },
            nullptr, StatsOutputLevel::Debug));
        std::unique_lock<std::mutex> lock(sm);
        cv.wait_for(lock, kWait, [&] { return got.has_value(); });
        return got.value_or(std::vector<LegacyStatsReport>{});
    };
    auto value = [](const LegacyStatsReport& r, const std::string& name) -> std::string {
        for (const auto& [k, v] : r.values)
            if (k == name) return v;
        return "<absent>";
    };
    auto find = [](const std::vector<LegacyStatsReport>& reports, const std::string& id) -> const LegacyStatsReport* {
        for (const auto& r : reports)
            if (r.type == "ssrc" && r.reportId == id) return &r;
        return nullptr;
    };
    auto sentReports = stats(*call.a);
    auto receivedReports = stats(*call.b);
    const LegacyStatsReport* sent = find(sentReports, "ssrc_11223344_send");
    const LegacyStatsReport* received = find(receivedReports, "ssrc_11223344_recv");
    ASSERT_TRUE(sent && received);
    EXPECT_EQ(value(*sent, "googCodecName"), "VP8");
    EXPECT_EQ(value(*sent, "googTrackId"), "ARDAMSv0");
    EXPECT_GT(std::stoll(value(*sent, "bytesSent")), 10000);
    EXPECT_GE(std::stoll(value(*sent, "packetsSent")), kFrames);
    EXPECT_EQ(value(*sent, "googFrameWidthInput"), "640");
    EXPECT_EQ(value(*sent, "googFrameHeightSent"), "480");
    EXPECT_EQ(value(*received, "googCodecName"), "VP8");
    EXPECT_EQ(value(*received, "googTrackId"), "ARDAMSv0");
    EXPECT_GE(std::stoll(value(*received, "packetsReceived")) * 10, std::stoll(value(*sent, "packetsSent")) * 9);
    EXPECT_EQ(value(*received, "googFrameWidthReceived"), "640");
    EXPECT_NE(value(*received, "googFrameRateDecoded"), "<absent>");
    EXPECT_NE(value(*received, "googFrameRateOutput"), "<absent>");

    // A maximum of 300 kbps for video: the next two seconds of video go out under it, RTP headers
    // (20 bytes with abs-send-time) and SRTP tags (10 bytes) counted.
    EXPECT_TRUE(call.a->setMaxSendBandwidth(true, 300000));
    auto before = *call.ta().videoSendStats();
    sendFrames(call, renderer, sequence_, kFrames, kCapFrames);
    auto after = *call.ta().videoSendStats();
    EXPECT_EQ(after.targetBitrateKbps, 270u);
    double seconds = static_cast<double>(after.framesInput - before.framesInput) / 15.0;
    double bytes = static_cast<double>(after.bytesSent - before.bytesSent) +
                   30.0 * static_cast<double>(after.packetsSent - before.packetsSent);
    double bps = bytes * 8 / seconds;
    std::printf("VP8 under a 300 kbps maximum: %.0f bit/s over %.1f s of video\n", bps, seconds);
    EXPECT_LT(bps, 300000.0);
    EXPECT_GE(after.framesEncoded - before.framesEncoded, static_cast<uint64_t>(kCapFrames / 2));
}

// A description that names its stream and track only by "a=ssrc:... msid:<stream> <track>", with
// no mslabel or label line (as other peers write it): b still announces a's stream with its video
// track, and that track's renderer gets a's frames.
TEST_F(EngineVideoTest, StreamNamedByMsidOnlyReachesTheRenderer) {
    VideoCall call(false);
    call.negotiate([](std::string& sdp) {
        sdp = std::regex_replace(sdp, std::regex("a=ssrc:[0-9]+ (mslabel|label):[^\r\n]*\r\n"), "");
        EXPECT_EQ(sdp.find("label:"), std::string::npos);
        EXPECT_NE(sdp.find(" msid:ARDAMS ARDAMSv0\r\n"), std::string::npos);
    });
    auto renderer = std::make_shared<CountingRenderer>(kW, kH);
    ASSERT_TRUE(connect(call, renderer));
    {
        std::lock_guard<std::mutex> lock(call.ob->mutex);
        EXPECT_EQ(call.ob->added[0]->label(), "ARDAMS");
        EXPECT_EQ(call.ob->added[0]->videoTracks()[0]->trackId(), "ARDAMSv0");
    }
    constexpr int kFew = 10;
    sendFrames(call, renderer, sequence_, 0, kFew);
    EXPECT_GE(renderer->snapshot().size() * 10, static_cast<size_t>(kFew * 9));
}

TEST_F(EngineVideoTest, H264ThroughTheHookCrosses) {
    ASSERT_EQ(0, avplugin_h264_init());
    VideoCall call(true);
    // H.264 first in the video m-line: the answer keeps the order and both sides send H.264.
    call.negotiate([](std::string& sdp) {
        sdp = std::regex_replace(sdp, std::regex("m=video 9 UDP/TLS/RTP/SAVPF 100 107"), "m=video 9 UDP/TLS/RTP/SAVPF 107 100");
    });
    ASSERT_NE(call.a->localDescription()->sdp.find("SAVPF 107 100"), std::string::npos);
    auto renderer = run(call, "H.264");
    expectQuality(renderer, "H.264");
}

}  // namespace
}  // namespace quorvel::engine
