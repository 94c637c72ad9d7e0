// Signalling and ICE of the engine peer connection against descriptions other peers write: an
// offer in max-bundle form (a section bundle-only with port 0), the mids and m-line index local
// candidates carry, a=setup changing between the provisional and the final answer, connecting
// while a higher-priority pair is still being checked, ICE server names resolved off the
// caller's thread, and the URIs of ICE servers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "engine/pc/demux.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/pc/iceservers.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

void replaceInSdpText(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) text.replace(pos, from.size(), to);
}

// Adds `line` after the m-line of the `kind` section (and its c= line).
void addLineToSdpSection(std::string& sdp, const std::string& kind, const std::string& line) {
    size_t m = sdp.find("m=" + kind + " ");
    ASSERT_NE(m, std::string::npos);
    size_t c = sdp.find("c=IN", m);
    ASSERT_NE(c, std::string::npos);
    size_t end = sdp.find("\r\n", c);
    sdp.insert(end + 2, line + "\r\n");
}

// Offer from a rewritten by `edit`, answered by b, the answer applied on a.
void negotiateWithEditedOffer(Call& c, const std::function<void(std::string&)>& edit, std::string* answerText = nullptr) {
    auto created = await([&](auto cb) { c.a->createOffer({}, cb); });
    ASSERT_TRUE(created.first) << created.second;
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setLocalDescription(*created.first, cb); }), "");
    SessionDescription offer = *created.first;
    edit(offer.sdp);
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(offer, cb); }), "");
    auto answered = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(answered.first) << answered.second;
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(*answered.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(*answered.first, cb); }), "");
    if (answerText) *answerText = answered.first->sdp;
}

// The video section of the offer as another peer may write it. In every row b answers, and what
// its answer says of the video is what its media does.
struct BundleOnlyRow {
    const char* name;
    bool bundleOnly;      // a=bundle-only in the video section, whose port is 0
    bool inGroup;         // the video mid stays in the BUNDLE group
    bool videoExpected;   // the section is live: answered with a port and carried
};

const BundleOnlyRow kBundleOnlyRows[] = {
    {"bundle-only in the group (max-bundle)", true, true, true},
    {"port 0 without bundle-only (disabled)", false, true, false},
    {"bundle-only outside the group", true, false, false},
};

TEST(EnginePeerConnectionSignalling, BundleOnlySectionIsCarriedOnTheBundle) {
    for (const auto& row : kBundleOnlyRows) {
        SCOPED_TRACE(row.name);
        Call c;
        std::string answerText;
        ASSERT_NO_FATAL_FAILURE(negotiateWithEditedOffer(
            c,
            [&](std::string& sdp) {
                replaceInSdpText(sdp, "m=video 9 ", "m=video 0 ");
                if (row.bundleOnly) addLineToSdpSection(sdp, "video", "a=bundle-only");
                if (!row.inGroup) replaceInSdpText(sdp, "a=group:BUNDLE audio video", "a=group:BUNDLE audio");
            },
            &answerText));
        sdp::Description answer;
        ASSERT_TRUE(sdp::parse(answerText, answer));
        const sdp::MediaSection* v = answer.section("video");
        ASSERT_TRUE(v);
        EXPECT_EQ(v->port != 0, row.videoExpected) << answerText;
        EXPECT_EQ(sdp::inBundle(answer, "video"), row.videoExpected) << answerText;
        // b receives what a sends: a stream with the video track, and its receive stream runs.
        EXPECT_EQ(c.tb().videoReceiveStats().has_value(), row.videoExpected);
        EXPECT_EQ(c.ta().videoSendStats().has_value(), row.videoExpected);
        {
            std::lock_guard<std::mutex> lock(c.ob->mutex);
            ASSERT_EQ(c.ob->added.size(), 1u);
            EXPECT_EQ(c.ob->added[0]->videoTracks().size(), row.videoExpected ? 1u : 0u);
            EXPECT_EQ(c.ob->added[0]->audioTracks().size(), 1u);
        }
        // The bundle connects either way.
        EXPECT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    }
}

// Local candidates carry the mid and m-line index of the section whose transport they are for:
// the first of the BUNDLE group, whatever the mids are called.
struct CandidateMidRow {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* mid;
    int index;
};

TEST(EnginePeerConnectionSignalling, CandidatesCarryTheBundledSectionsMid) {
    const CandidateMidRow rows[] = {
        {"our own mids", [](std::string&) {}, "audio", 0},
        {"a browser's mids",
         [](std::string& sdp) {
             replaceInSdpText(sdp, "a=mid:audio", "a=mid:0");
             replaceInSdpText(sdp, "a=mid:video", "a=mid:1");
             replaceInSdpText(sdp, "a=group:BUNDLE audio video", "a=group:BUNDLE 0 1");
         },
         "0", 0},
        {"video first in the group",
         [](std::string& sdp) {
             replaceInSdpText(sdp, "a=mid:audio", "a=mid:audio1");
             replaceInSdpText(sdp, "a=mid:video", "a=mid:video0");
             replaceInSdpText(sdp, "a=group:BUNDLE audio video", "a=group:BUNDLE video0 audio1");
         },
         "video0", 1},
        {"audio disabled, video alone bundled",
         [](std::string& sdp) {
             replaceInSdpText(sdp, "m=audio 9 ", "m=audio 0 ");
             replaceInSdpText(sdp, "a=group:BUNDLE audio video", "a=group:BUNDLE video");
         },
         "video", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Call c;
        ASSERT_NO_FATAL_FAILURE(negotiateWithEditedOffer(c, row.edit));
        // Gathering on 127.0.0.1 gives at least one candidate before it completes.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(c.ob->mutex);
            return std::find(c.ob->gathering.begin(), c.ob->gathering.end(), IceGatheringState::Complete) !=
                   c.ob->gathering.end();
        }));
        std::lock_guard<std::mutex> lock(c.ob->mutex);
        ASSERT_FALSE(c.ob->candidates.empty());
        for (const auto& cand : c.ob->candidates) {
            EXPECT_EQ(cand.sdpMid, row.mid) << cand.sdp;
            EXPECT_EQ(cand.sdpMLineIndex, row.index) << cand.sdp;
        }
    }
}

// The final answer must keep the DTLS role of the provisional one: a changed a=setup is refused,
// on the side that receives it and on the side that sets it.
TEST(EnginePeerConnectionSignalling, SetupChangedAfterProvisionalAnswerIsRefused) {
    for (bool remote : {true, false}) {
        SCOPED_TRACE(remote ? "received by the offerer" : "set by the answerer");
        Call c;
        auto created = await([&](auto cb) { c.a->createOffer({}, cb); });
        ASSERT_TRUE(created.first);
        ASSERT_EQ(awaitSet([&](auto cb) { c.a->setLocalDescription(*created.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(*created.first, cb); }), "");
        auto answered = await([&](auto cb) { c.b->createAnswer({}, cb); });
        ASSERT_TRUE(answered.first);
        ASSERT_NE(answered.first->sdp.find("a=setup:active"), std::string::npos);
        SessionDescription pr{"pranswer", answered.first->sdp};
        SessionDescription changed = *answered.first;
        replaceInSdpText(changed.sdp, "a=setup:active", "a=setup:passive");
        ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(pr, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(pr, cb); }), "");
        auto& pc = remote ? c.a : c.b;
        std::string error = remote ? awaitSet([&](auto cb) { c.a->setRemoteDescription(changed, cb); })
                                   : awaitSet([&](auto cb) { c.b->setLocalDescription(changed, cb); });
        EXPECT_NE(error.find("a=setup"), std::string::npos) << error;
        EXPECT_EQ(pc->signalingState(), remote ? SignalingState::HaveRemotePrAnswer : SignalingState::HaveLocalPrAnswer);
        // The unchanged final answer is still taken.
        std::string again = remote ? awaitSet([&](auto cb) { c.a->setRemoteDescription(*answered.first, cb); })
                                   : awaitSet([&](auto cb) { c.b->setLocalDescription(*answered.first, cb); });
        EXPECT_EQ(again, "");
    }
}

// A UDP socket on 127.0.0.1 that receives and never answers.
class BlackHoleUdpSocket {
public:
    BlackHoleUdpSocket() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        socklen_t len = sizeof(addr);
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
    }
    ~BlackHoleUdpSocket() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    // Waits for one datagram; returns its bytes (empty when none came within the wait).
    std::vector<uint8_t> receive() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return {};
        std::vector<uint8_t> buf(2048);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A STUN Binding request (type 0x0001, a header of 20 bytes and attributes as long as it says).
bool isStunBindingRequestDatagram(const std::vector<uint8_t>& d) {
    return d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01 && d.size() == 20u + (static_cast<size_t>(d[2]) << 8 | d[3]);
}

// Each side also holds a remote candidate of the highest priority that never answers (a black
// hole on 127.0.0.1): libnice goes on checking that pair for a while (about 2 s here) after a
// lower pair worked, and reaches READY only then. ICE is connected, and DTLS starts, on the first
// pair that works. The answerer is the DTLS client (a=setup:active): its first handshake datagram
// leaves on the network thread in the same turn as the connected state, so the state seen there
// tells, without a clock, whether DTLS waited for READY (which completes the state).
TEST(EnginePeerConnectionSignalling, ConnectsWhileAHigherPriorityPairIsStillChecked) {
    BlackHoleUdpSocket holeForA, holeForB;
    ASSERT_NE(holeForA.port(), 0);
    ASSERT_NE(holeForB.port(), 0);
    auto hole = [](uint16_t port) {
        return IceCandidate{"audio", 0, "candidate:9 1 UDP 2147483647 127.0.0.1 " + std::to_string(port) + " typ host"};
    };
    Call c;
    std::mutex m;
    std::optional<IceConnectionState> stateAtFirstHandshake;
    PeerConnection* answerer = c.b.get();
    c.tb().setDatagramTap([&, answerer](bool outgoing, const std::vector<uint8_t>& d) {
        if (!outgoing || classifyDatagram(d.data(), d.size()) != DatagramKind::Dtls) return;
        std::lock_guard<std::mutex> lock(m);
        if (!stateAtFirstHandshake) stateAtFirstHandshake = answerer->iceConnectionState();
    });
    // Candidates given before the descriptions wait for the remote credentials.
    ASSERT_TRUE(c.a->addIceCandidate(hole(holeForA.port())));
    ASSERT_TRUE(c.b->addIceCandidate(hole(holeForB.port())));
    auto created = await([&](auto cb) { c.a->createOffer({}, cb); });
    ASSERT_TRUE(created.first);
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setLocalDescription(*created.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(*created.first, cb); }), "");
    auto answered = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(answered.first);
    ASSERT_NE(answered.first->sdp.find("a=setup:active"), std::string::npos);
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(*answered.first, cb); }), "");
    auto answerSet = std::chrono::steady_clock::now();
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(*answered.first, cb); }), "");
    ASSERT_TRUE(eventually([&] {
        IceConnectionState s = c.b->iceConnectionState();
        return s != IceConnectionState::New && s != IceConnectionState::Checking;
    }));
    auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    auto keyed = std::chrono::steady_clock::now();
    // Both failing pairs were checked: each hole received a connectivity check.
    EXPECT_TRUE(isStunBindingRequestDatagram(holeForA.receive()));
    EXPECT_TRUE(isStunBindingRequestDatagram(holeForB.receive()));
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_TRUE(stateAtFirstHandshake.has_value());
        EXPECT_EQ(*stateAtFirstHandshake, IceConnectionState::Connected) << "DTLS waited for the end of the checks";
    }
    // The checks end on both sides (READY: completed) once the failing pair gives up.
    EXPECT_TRUE(c.oa->waitState(IceConnectionState::Completed));
    EXPECT_TRUE(c.ob->waitState(IceConnectionState::Completed));
    auto completed = std::chrono::steady_clock::now();
    c.tb().setDatagramTap(nullptr);
    auto ms = [&](auto t) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - answerSet).count());
    };
    std::printf("answerer with a failing higher-priority pair: connected %lld ms, SRTP keyed %lld ms, completed %lld ms "
                "after its answer was set\n",
                ms(connected), ms(keyed), ms(completed));
}

// The host names of ICE servers are resolved on a worker: making the connection and setting its
// description never wait for a resolver, gathering waits for the address, and the address is
// where the STUN check goes. A numeric address goes there at once.
TEST(EnginePeerConnectionSignalling, IceServerNamesAreResolvedOffTheCallersThread) {
    BlackHoleUdpSocket stun;
    ASSERT_NE(stun.port(), 0);
    auto factory = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
    ASSERT_TRUE(factory);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> askedOnCaller{false};
    std::atomic<int> asked{0};
    const auto caller = std::this_thread::get_id();
    factory->setHostResolver([&, released](const std::string& host) -> std::string {
        if (std::this_thread::get_id() == caller) askedOnCaller = true;
        ++asked;
        // Holds until the test lets it go (bounded, so that a resolver on the caller's thread
        // fails the test instead of hanging it).
        released.wait_for(kWait);
        return host == "stun.example.test" ? "127.0.0.1" : "";
    });
    RtcConfiguration config;
    config.iceServers.push_back({"stun:stun.example.test:" + std::to_string(stun.port()), "", ""});
    auto observer = std::make_shared<Recorder>();
    auto pc = factory->createPeerConnection(config, {}, observer);
    ASSERT_TRUE(pc);
    auto created = await([&](auto cb) { pc->createOffer({}, cb); });
    ASSERT_TRUE(created.first);
    ASSERT_EQ(awaitSet([&](auto cb) { pc->setLocalDescription(*created.first, cb); }), "");
    EXPECT_FALSE(askedOnCaller.load());
    ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
    {
        // Gathering has not completed while the name is unresolved.
        std::lock_guard<std::mutex> lock(observer->mutex);
        EXPECT_EQ(std::count(observer->gathering.begin(), observer->gathering.end(), IceGatheringState::Complete), 0);
    }
    release.set_value();
    auto request = stun.receive();
    EXPECT_TRUE(isStunBindingRequestDatagram(request)) << "no STUN request reached the resolved address (" << request.size()
                                               << " bytes)";
    EXPECT_EQ(asked.load(), 1);
    pc->close();
    // A numeric address is used as it is, without the resolver.
    BlackHoleUdpSocket numericStun;
    RtcConfiguration numeric;
    numeric.iceServers.push_back({"stun:127.0.0.1:" + std::to_string(numericStun.port()), "", ""});
    pc = factory->createPeerConnection(numeric, {}, observer);
    ASSERT_TRUE(pc);
    created = await([&](auto cb) { pc->createOffer({}, cb); });
    ASSERT_TRUE(created.first);
    ASSERT_EQ(awaitSet([&](auto cb) { pc->setLocalDescription(*created.first, cb); }), "");
    request = numericStun.receive();
    EXPECT_TRUE(isStunBindingRequestDatagram(request)) << "no STUN request reached the numeric address (" << request.size()
                                               << " bytes)";
    EXPECT_EQ(asked.load(), 1);
    pc->close();
    pc.reset();
    factory.reset();
    EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
}

// What the URIs of ICE servers give (hosts unresolved).
TEST(EnginePeerConnectionSignalling, IceServerUris) {
    using Kind = IceServerAddress::Kind;
    struct Row {
        const char* uri;
        std::vector<std::tuple<Kind, std::string, int>> expected;
    };
    const Row rows[] = {
        {"stun:stun.example.test", {{Kind::Stun, "stun.example.test", 3478}}},
        {"stun:192.0.2.1:19302", {{Kind::Stun, "192.0.2.1", 19302}}},
        {"turn:[2001:db8::1]:3479?transport=udp", {{Kind::TurnUdp, "2001:db8::1", 3479}}},
        {"turn:[2001:db8::1]", {{Kind::TurnUdp, "2001:db8::1", 3478}, {Kind::TurnTcp, "2001:db8::1", 3478}}},
        {"turn:relay.example.test:443?transport=tcp", {{Kind::TurnTcp, "relay.example.test", 443}}},
        // Ports out of range or not numbers, in brackets or not, are refused.
        {"turn:[2001:db8::1]:70000", {}},
        {"turn:[2001:db8::1]:0", {}},
        {"stun:[2001:db8::1]:65536", {}},
        {"stun:[2001:db8::1]:", {}},
        {"stun:[2001:db8::1]x", {}},
        {"stun:[2001:db8::1", {}},
        {"stun:192.0.2.1:99999", {}},
        {"stun:192.0.2.1:12ab", {}},
        {"turns:relay.example.test:5349", {}},
        {"http://relay.example.test", {}},
        {"stun::3478", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.uri);
        auto got = readIceServers({{row.uri, "user", "pass"}});
        ASSERT_EQ(got.size(), row.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, std::get<0>(row.expected[i]));
            EXPECT_EQ(got[i].host, std::get<1>(row.expected[i]));
            EXPECT_EQ(got[i].port, std::get<2>(row.expected[i]));
            EXPECT_EQ(got[i].username, "user");
        }
    }
    // Names resolve once each; one that does not resolve is left out with its servers.
    std::vector<IceServerAddress> servers = readIceServers(
        {{"turn:relay.example.test", "", ""}, {"stun:unknown.example.test", "", ""}, {"stun:[::1]:3480", "", ""}});
    int calls = 0;
    resolveIceServerHosts(servers, [&](const std::string& host) {
        ++calls;
        return host == "relay.example.test" ? std::string("192.0.2.7") : std::string();
    });
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].host, "192.0.2.7");
    EXPECT_EQ(servers[1].host, "192.0.2.7");
    EXPECT_EQ(servers[2].host, "::1");
}

}  // namespace
}  // namespace quorvel::engine
