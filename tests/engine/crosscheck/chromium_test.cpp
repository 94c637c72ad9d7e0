// Cross-check with an independent peer: headless Chromium on a page served by a small node
// server (chromium_peer.js) that relays signalling over a WebSocket. Our offer answered by it and
// its offer answered by us: its connectionState reaches "connected" and ours 2. A fingerprint
// with one hex pair changed, ours or its, gives "failed" there and 4 here. Skipped only when
// chromium, node or the node "ws" package is absent.

#include "tests/engine/crosscheck/peerprocess.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

class ChromiumCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!findChromiumPeer(LUMATRINE_NODE_MODULES, chromium_, node_))
            GTEST_SKIP() << "chromium, node or the node ws package (npm ci in the build's jsserver) is not installed";
    }
    std::vector<std::string> peerArgs() const {
        return {node_, LUMATRINE_CHROMIUM_PEER, chromium_, LUMATRINE_NODE_MODULES};
    }
    std::string chromium_;
    std::string node_;
};

void expectConnected(Session& s) {
    EXPECT_TRUE(s.observer->waitState(IceConnectionState::Connected));
    EXPECT_TRUE(eventually([&] { return s.transport().srtpReady(); })) << "our DTLS did not complete";
    EXPECT_TRUE(s.peer.waitState("connection", {"connected"})) << "Chromium did not connect";
    for (const auto& e : s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

void expectFailed(Session& s) {
    EXPECT_TRUE(s.observer->waitState(IceConnectionState::Failed)) << "our side did not fail";
    EXPECT_FALSE(s.transport().srtpReady());
    EXPECT_TRUE(s.peer.waitState("connection", {"failed"})) << "Chromium did not fail";
    for (const auto& st : s.peer.states("connection")) EXPECT_NE(st, "connected") << "Chromium connected";
}

TEST_F(ChromiumCrossCheck, OurOfferAnsweredByChromiumConnects) {
    Session s({"127.0.0.1"});
    ASSERT_TRUE(s.start(peerArgs()));
    ASSERT_NO_FATAL_FAILURE(offerFromUs(s, Tamper::None));
    expectConnected(s);
}

TEST_F(ChromiumCrossCheck, ChromiumOfferAnsweredByUsConnects) {
    Session s({"127.0.0.1"});
    ASSERT_TRUE(s.start(peerArgs()));
    ASSERT_NO_FATAL_FAILURE(offerFromThem(s, Tamper::None));
    expectConnected(s);
}

TEST_F(ChromiumCrossCheck, TamperedFingerprintFailsOnBothSides) {
    struct Row {
        const char* name;
        bool weOffer;
        Tamper tamper;
    };
    for (const Row& row : {Row{"our offer, our fingerprint changed", true, Tamper::Ours},
                           Row{"its offer, its fingerprint changed", false, Tamper::Theirs}}) {
        SCOPED_TRACE(row.name);
        Session s({"127.0.0.1"});
        ASSERT_TRUE(s.start(peerArgs()));
        if (row.weOffer) ASSERT_NO_FATAL_FAILURE(offerFromUs(s, row.tamper));
        else ASSERT_NO_FATAL_FAILURE(offerFromThem(s, row.tamper));
        expectFailed(s);
    }
}

}  // namespace
}  // namespace quorvel::engine
