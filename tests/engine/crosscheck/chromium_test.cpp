// Cross-check with an independent peer: headless Chromium on a page served by a small node
// server (chromium_peer.js) that relays signalling over a WebSocket. Our offer answered by it and
// its offer answered by us: its connectionState reaches "connected" and ours 2. A fingerprint
// with one hex pair changed, ours or its, gives "failed" there and 4 here. With its offer, every
// candidate of ours is added there without an error, and a relay-only answer of ours (through
// coturn, over UDP and TCP) connects. Skipped only when chromium, node or the node "ws" package
// is absent (the relay rows also when turnserver is).

#include <algorithm>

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

// Its offer (mids "0" and "1", max-bundle): every candidate of ours is signalled under the mid
// and m-line index of its bundled section, and Chromium adds each one without an error.
TEST_F(ChromiumCrossCheck, ChromiumOfferTakesEveryCandidateOfOurs) {
    Session s({});  // every local address: several host candidates
    ASSERT_TRUE(s.start(peerArgs()));
    ASSERT_NO_FATAL_FAILURE(offerFromThem(s, Tamper::None));
    expectConnected(s);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(s.observer->mutex);
        auto& g = s.observer->gathering;
        return std::find(g.begin(), g.end(), IceGatheringState::Complete) != g.end();
    }));
    std::vector<IceCandidate> ours;
    {
        std::lock_guard<std::mutex> lock(s.observer->mutex);
        ours = s.observer->candidates;
    }
    ASSERT_FALSE(ours.empty());
    bool all = eventually([&] { return s.peer.states("added").size() + s.peer.errors().size() >= ours.size(); });
    EXPECT_TRUE(all) << s.peer.states("added").size() << " of " << ours.size() << " candidates added";
    EXPECT_EQ(s.peer.states("added").size(), ours.size());
    for (const auto& c : ours) {
        EXPECT_EQ(c.sdpMid, "0") << c.sdp;
        EXPECT_EQ(c.sdpMLineIndex, 0) << c.sdp;
    }
    for (const auto& e : s.peer.errors()) ADD_FAILURE() << "chromium: " << e;
}

// Its offer answered by us in relay-only mode through an independent TURN server (coturn), over
// UDP and over TCP to the relay: only our relay candidates reach Chromium, and it connects
// through them. Skipped also when turnserver is not installed.
TEST_F(ChromiumCrossCheck, ChromiumOfferAnsweredRelayOnlyConnects) {
    std::string binary = findTool("turnserver");
    if (binary.empty()) GTEST_SKIP() << "turnserver (coturn) is not installed";
    const std::string password = "c0turnLongTermSecret";
    TurnServer server;
    ASSERT_TRUE(server.start(binary, password));
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        Session s({"127.0.0.1"});
        s.config.iceTransportsType = IceTransportsType::Relay;
        s.config.iceServers.push_back(
            {"turn:127.0.0.1:" + std::to_string(server.port()) + "?transport=" + transport, "lumatrine", password});
        ASSERT_TRUE(s.start(peerArgs()));
        ASSERT_NO_FATAL_FAILURE(offerFromThem(s, Tamper::None));
        expectConnected(s);
        std::lock_guard<std::mutex> lock(s.observer->mutex);
        EXPECT_FALSE(s.observer->candidates.empty());
        for (const auto& c : s.observer->candidates) EXPECT_NE(c.sdp.find(" typ relay"), std::string::npos) << c.sdp;
    }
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
