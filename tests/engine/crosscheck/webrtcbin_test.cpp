// Cross-check with an independent peer: GStreamer's webrtcbin in a Python process
// (webrtcbin_peer.py, signalling over its standard input and output). Our offer answered by it
// and its offer answered by us: ICE and DTLS connected on both sides, webrtcbin's fingerprint
// verified by us. Its fingerprint with one hex pair changed, whoever offers, fails on both sides.
// Skipped only when python3 with GStreamer's webrtcbin, libnice elements and DTLS/SRTP elements
// is absent.

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/engine/codec_test_util.h"
#include "tests/engine/crosscheck/peerprocess.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

constexpr const char* kProbe =
    "import gi\n"
    "gi.require_version('Gst', '1.0'); gi.require_version('GstWebRTC', '1.0'); gi.require_version('GstSdp', '1.0')\n"
    "from gi.repository import Gst, GstWebRTC, GstSdp\n"
    "Gst.init(None)\n"
    "missing = [e for e in ('webrtcbin', 'nicesrc', 'nicesink', 'dtlssrtpenc', 'srtpenc', 'rtpbin')"
    " if Gst.ElementFactory.find(e) is None]\n"
    "raise SystemExit(1 if missing else 0)\n";

// A python3 that has what the peer needs, or empty.
std::string pythonWithWebrtcbin() {
    std::vector<std::string> candidates;
    if (access("/usr/bin/python3", X_OK) == 0) candidates.push_back("/usr/bin/python3");
    std::string onPath = findTool("python3");
    if (!onPath.empty() && onPath != "/usr/bin/python3") candidates.push_back(onPath);
    for (const auto& python : candidates) {
        int status = -1;
        runTool({python, "-c", kProbe}, status);
        if (status == 0) return python;
    }
    return {};
}

std::string skipReason() { return "python3 with GStreamer webrtcbin, nice and DTLS-SRTP elements is not installed"; }

void expectConnected(Session& s) {
    EXPECT_TRUE(s.observer->waitState(IceConnectionState::Connected));
    EXPECT_TRUE(eventually([&] { return s.transport().srtpReady(); })) << "our DTLS did not complete";
    EXPECT_TRUE(s.peer.waitState("ice", {"connected", "completed"})) << "webrtcbin's ICE did not connect";
    EXPECT_TRUE(s.peer.waitState("dtls", {"connected"})) << "webrtcbin's DTLS did not connect";
    for (const auto& e : s.peer.errors()) ADD_FAILURE() << "webrtcbin: " << e;
}

void expectFailed(Session& s) {
    EXPECT_TRUE(s.observer->waitState(IceConnectionState::Failed)) << "our side did not fail";
    EXPECT_FALSE(s.transport().srtpReady());
    EXPECT_TRUE(s.peer.waitState("dtls", {"failed"})) << "webrtcbin's DTLS did not fail";
    for (const auto& st : s.peer.states("dtls")) EXPECT_NE(st, "connected") << "webrtcbin's DTLS connected";
}

class WebrtcbinCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        python_ = pythonWithWebrtcbin();
        if (python_.empty()) GTEST_SKIP() << skipReason();
    }
    std::string python_;
};

TEST_F(WebrtcbinCrossCheck, OurOfferAnsweredByWebrtcbinConnects) {
    Session s({});  // every local address (webrtcbin's agent cannot reach 127.0.0.1)
    ASSERT_TRUE(s.start({python_, LUMATRINE_WEBRTCBIN_PEER}));
    ASSERT_NO_FATAL_FAILURE(offerFromUs(s, Tamper::None));
    expectConnected(s);
}

TEST_F(WebrtcbinCrossCheck, WebrtcbinOfferAnsweredByUsConnects) {
    Session s({});  // every local address (webrtcbin's agent cannot reach 127.0.0.1)
    ASSERT_TRUE(s.start({python_, LUMATRINE_WEBRTCBIN_PEER}));
    ASSERT_NO_FATAL_FAILURE(offerFromThem(s, Tamper::None));
    expectConnected(s);
}

// Our VP8 (640x480, 15 fps, frames one at a time) is decoded by webrtcbin's own depayloader and
// decoder: at least 90 % of the frames sent.
TEST_F(WebrtcbinCrossCheck, OurVp8IsDecodedByWebrtcbin) {
    Session s({});
    ASSERT_TRUE(s.start({python_, LUMATRINE_WEBRTCBIN_PEER}));
    ASSERT_NO_FATAL_FAILURE(offerFromUs(s, Tamper::None));
    expectConnected(s);
    ASSERT_TRUE(s.transport().videoSendStats().has_value()) << "no video send stream";
    constexpr int kFrames = 30;
    for (int i = 0; i < kFrames; ++i) {
        VideoFrame f;
        f.buffer = test::makeSyntheticFrame(640, 480, i);
        f.timestampNs = 1000000000LL + static_cast<int64_t>(i) * 66666667LL;
        size_t before = s.peer.states("decoded").size();
        s.camera->deliverFrame(f);
        // Until webrtcbin decoded one more frame (a frame it never gets counts as lost).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (s.peer.states("decoded").size() <= before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    size_t decoded = s.peer.states("decoded").size();
    std::printf("webrtcbin decoded %zu of %d VP8 frames\n", decoded, kFrames);
    EXPECT_GE(decoded * 10, static_cast<size_t>(kFrames * 9));
    for (const auto& e : s.peer.errors()) ADD_FAILURE() << "webrtcbin: " << e;
}

// webrtcbin's VP8 (GStreamer's encoder and payloader, a live 320x240 test pattern at 15 fps, in
// its offer) is assembled and decoded by our receive stream.
TEST_F(WebrtcbinCrossCheck, WebrtcbinVp8IsDecodedByUs) {
    Session s({});
    ASSERT_TRUE(s.start({python_, LUMATRINE_WEBRTCBIN_PEER}));
    s.peer.send(toJson({{"type", "send-video"}}));
    ASSERT_NO_FATAL_FAILURE(offerFromThem(s, Tamper::None));
    expectConnected(s);
    bool enough = eventually([&] {
        auto r = s.transport().videoReceiveStats();
        return r && r->framesDecoded >= 20;
    });
    auto r = s.transport().videoReceiveStats();
    ASSERT_TRUE(r) << "no receive stream; their offer:\n" << s.pc->remoteDescription()->sdp;
    EXPECT_TRUE(enough) << "decoded " << r->framesDecoded << ", packets " << r->packetsReceived << ", refused "
                        << r->packetsRefused << ", PLIs " << r->plisSent << ", errors " << r->decodeErrors;
    std::printf("decoded %llu frames of webrtcbin's VP8 (%dx%d), %llu packets, %llu lost\n",
                static_cast<unsigned long long>(r->framesDecoded), r->width, r->height,
                static_cast<unsigned long long>(r->packetsReceived), static_cast<long long>(r->packetsLost));
    EXPECT_EQ(r->width, 320);
    EXPECT_EQ(r->height, 240);
    EXPECT_EQ(r->decodeErrors, 0u);
}

TEST_F(WebrtcbinCrossCheck, TamperedFingerprintFailsOnBothSides) {
    struct Row {
        const char* name;
        bool weOffer;
        Tamper tamper;
    };
    // Only webrtcbin's fingerprint is changed (we verify it, refuse the handshake, and webrtcbin
    // then fails too). Our own fingerprint changed as webrtcbin sees it is not a row: webrtcbin
    // (GStreamer 1.22) does not compare the peer's certificate with a=fingerprint and connects.
    for (const Row& row : {Row{"our offer, its fingerprint changed", true, Tamper::Theirs},
                           Row{"its offer, its fingerprint changed", false, Tamper::Theirs}}) {
        SCOPED_TRACE(row.name);
        Session s({});  // every local address (webrtcbin's agent cannot reach 127.0.0.1)
        ASSERT_TRUE(s.start({python_, LUMATRINE_WEBRTCBIN_PEER}));
        if (row.weOffer) ASSERT_NO_FATAL_FAILURE(offerFromUs(s, row.tamper));
        else ASSERT_NO_FATAL_FAILURE(offerFromThem(s, row.tamper));
        expectFailed(s);
    }
}

}  // namespace
}  // namespace quorvel::engine
