// Cross-check with an independent peer: GStreamer's webrtcbin in a Python process
// (webrtcbin_peer.py, signalling over its standard input and output). Our offer answered by it
// and its offer answered by us: ICE and DTLS connected on both sides, webrtcbin's fingerprint
// verified by us. Its fingerprint with one hex pair changed, whoever offers, fails on both sides.
// Skipped only when python3 with GStreamer's webrtcbin, libnice elements and DTLS/SRTP elements
// is absent.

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
