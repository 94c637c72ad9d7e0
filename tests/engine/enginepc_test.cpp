// Two engine peer connections in one process on 127.0.0.1: offer -> answer with trickled
// candidates, ICE states 2 then 3, DTLS with fingerprints verified both ways, an SRTP packet that
// crosses and a replayed one refused, a tampered fingerprint ending in state 4 without keys, and a
// silent peer reported as disconnected (5) and connected (2) again when it speaks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/base/rtclog.h"
#include "engine/pc/demux.h"
#include "engine/pc/pcaptap.h"
#include "engine/pc/enginepeerconnection.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/enginepc_test_util.h"
#include "platform/clock.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

TEST(EnginePeerConnection, ConnectsOnLoopbackAndCarriesSrtp) {
    Call c;
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    ASSERT_NO_FATAL_FAILURE(c.negotiate(true));
    ASSERT_TRUE(c.oa->waitState(IceConnectionState::Completed));
    ASSERT_TRUE(c.ob->waitState(IceConnectionState::Completed));
    for (auto* o : {c.oa.get(), c.ob.get()}) {
        std::lock_guard<std::mutex> lock(o->mutex);
        auto two = std::find(o->states.begin(), o->states.end(), IceConnectionState::Connected);
        auto three = std::find(o->states.begin(), o->states.end(), IceConnectionState::Completed);
        EXPECT_TRUE(two < three) << "2 comes before 3";
        for (const auto& cand : o->candidates) {
            EXPECT_EQ(cand.sdp.rfind("candidate:", 0), 0u);
            EXPECT_EQ(cand.sdpMid, "audio");
        }
        EXPECT_FALSE(o->candidates.empty());
    }
    // b announced a's stream with both tracks.
    {
        std::lock_guard<std::mutex> lock(c.ob->mutex);
        ASSERT_EQ(c.ob->added.size(), 1u);
        EXPECT_EQ(c.ob->added[0]->label(), "ARDAMS");
        EXPECT_EQ(c.ob->added[0]->audioTracks().size(), 1u);
        EXPECT_EQ(c.ob->added[0]->videoTracks().size(), 1u);
    }
    // DTLS completes only with both fingerprints verified; then SRTP is keyed on both sides.
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    // The local description's SSRCs are the model the sender uses.
    auto model = c.ta().localModel();
    ASSERT_TRUE(model);
    ASSERT_FALSE(model->section("audio")->ssrcs.empty());
    uint32_t ssrc = model->section("audio")->ssrcs[0].ssrc;

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> received;
    // The receiver also gets the RTCP of a's media streams (about once a second): only RTP counts here.
    c.tb().setRtpReceiver([&](const std::vector<uint8_t>& p) {
        if (classifyDatagram(p.data(), p.size()) != DatagramKind::Rtp) return;
        std::lock_guard<std::mutex> lock(m);
        received.push_back(p);
        cv.notify_all();
    });
    std::vector<std::vector<uint8_t>> sentOnWire;
    c.ta().setDatagramTap([&](bool outgoing, const std::vector<uint8_t>& d) {
        if (outgoing && classifyDatagram(d.data(), d.size()) == DatagramKind::Rtp) {
            std::lock_guard<std::mutex> lock(m);
            sentOnWire.push_back(d);
        }
    });
    auto packet = rtp(1, ssrc);
    c.ta().sendRtp(packet);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !received.empty(); }));
        EXPECT_EQ(received[0], packet);
        ASSERT_EQ(sentOnWire.size(), 1u);
        EXPECT_NE(sentOnWire[0], packet);  // protected on the wire
    }
    // The same protected datagram again: refused as a replay, never delivered.
    c.ta().sendRawDatagram(sentOnWire[0]);
    ASSERT_TRUE(eventually([&] { return c.tb().srtpRefusedCount() == 1; }));
    // A datagram that is none of STUN, DTLS, RTP or RTCP is dropped.
    uint64_t droppedBefore = c.tb().droppedDatagramCount();
    c.tb().injectDatagram(std::vector<uint8_t>(40, 0x70));
    ASSERT_TRUE(eventually([&] { return c.tb().droppedDatagramCount() == droppedBefore + 1; }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(received.size(), 1u);
    }
    c.ta().setDatagramTap(nullptr);
    c.tb().setRtpReceiver(nullptr);
}

// The callee answers provisionally without tracks, adds its stream, then answers for good: the
// caller sees recvonly first, then b's stream, and both ends send with what the final answer says.
TEST(EnginePeerConnection, ProvisionalAnswerWithoutTracksThenAnswerWithTracks) {
    Call c;
    auto r1 = await([&](auto cb) { c.a->createOffer({}, cb); });
    ASSERT_TRUE(r1.first);
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setLocalDescription(*r1.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(*r1.first, cb); }), "");
    auto r2 = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(r2.first);
    SessionDescription pr{"pranswer", r2.first->sdp};
    EXPECT_NE(pr.sdp.find("a=recvonly\r\n"), std::string::npos);
    EXPECT_EQ(pr.sdp.find("a=ssrc:"), std::string::npos);
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(pr, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(pr, cb); }), "");
    // ICE and DTLS run on the provisional answer already.
    ASSERT_TRUE(c.oa->waitState(IceConnectionState::Connected));

    auto stream = MediaStream::create("CALLEE");
    stream->addAudioTrack(AudioTrack::create("CALLEEa0"));
    c.b->addStream(stream);
    auto r3 = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(r3.first);
    EXPECT_NE(r3.first->sdp.find("a=sendrecv\r\n"), std::string::npos) << r3.first->sdp;
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(*r3.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(*r3.first, cb); }), "");
    EXPECT_EQ(c.a->signalingState(), SignalingState::Stable);
    EXPECT_EQ(c.b->signalingState(), SignalingState::Stable);
    auto model = c.tb().localModel();
    ASSERT_TRUE(model && model->section("audio"));
    ASSERT_FALSE(model->section("audio")->ssrcs.empty());
    EXPECT_EQ(model->section("audio")->ssrcs[0].label, "CALLEEa0");
    {
        std::unique_lock<std::mutex> lock(c.oa->mutex);
        ASSERT_TRUE(c.oa->cv.wait_for(lock, kWait, [&] { return !c.oa->added.empty(); }));
        EXPECT_EQ(c.oa->added[0]->label(), "CALLEE");
    }
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    // A second offer is renegotiation, which this engine refuses with an error.
    auto r4 = await([&](auto cb) { c.a->createOffer({}, cb); });
    EXPECT_FALSE(r4.first);
    EXPECT_FALSE(r4.second.empty());
}

TEST(EnginePeerConnection, SilentPeerIsDisconnectedUntilItSpeaks) {
    // No tracks: a sends nothing after the handshake (a sending stream's RTCP would end b's silence).
    Call c({}, false);
    ASSERT_NO_FATAL_FAILURE(c.negotiate());
    ASSERT_TRUE(c.ob->waitState(IceConnectionState::Completed));
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    size_t mark = c.ob->stateCount();
    {
        // 5 s of silence take 50 ms at this scale.
        platform::ScopedTimeScale scale(0.01);
        ASSERT_TRUE(c.ob->waitStateAfter(mark, IceConnectionState::Disconnected));
        EXPECT_EQ(c.b->iceConnectionState(), IceConnectionState::Disconnected);
        mark = c.ob->stateCount();
        c.ta().sendRtp(rtp(5, 1234));
        ASSERT_TRUE(c.ob->waitStateAfter(mark, IceConnectionState::Connected));
    }
}

TEST(EnginePeerConnection, TamperedFingerprintFailsWithoutKeys) {
    Call c;
    ASSERT_NO_FATAL_FAILURE(c.negotiate(false, [](std::string& sdp) {
        // One hex pair of every fingerprint line changed.
        size_t at = 0;
        while ((at = sdp.find("a=fingerprint:sha-256 ", at)) != std::string::npos) {
            at += 22;
            sdp[at] = sdp[at] == '0' ? '1' : '0';
        }
    }));
    ASSERT_TRUE(c.oa->waitState(IceConnectionState::Failed));
    EXPECT_EQ(c.a->iceConnectionState(), IceConnectionState::Failed);
    ASSERT_TRUE(c.ob->waitState(IceConnectionState::Failed));  // the alert ends b's handshake too
    EXPECT_FALSE(c.ta().srtpReady());
    EXPECT_FALSE(c.tb().srtpReady());
}

TEST(EnginePeerConnection, RemoteDescriptionWithoutFingerprintIsRefused) {
    Call c;
    auto r4 = await([&](auto cb) { c.a->createOffer({}, cb); });
    auto& offer = r4.first;
    ASSERT_TRUE(offer);
    SessionDescription stripped = *offer;
    size_t at;
    while ((at = stripped.sdp.find("a=fingerprint:")) != std::string::npos)
        stripped.sdp.erase(at, stripped.sdp.find("\r\n", at) + 2 - at);
    std::string error = awaitSet([&](auto cb) { c.b->setRemoteDescription(stripped, cb); });
    EXPECT_NE(error.find("fingerprint"), std::string::npos);
    EXPECT_EQ(c.b->signalingState(), SignalingState::Stable);
    // Answers cannot be made without an offer; set operations after close complete with "closed".
    auto r5 = await([&](auto cb) { c.b->createAnswer({}, cb); });
    auto& answer = r5.first;
    auto& e2 = r5.second;
    EXPECT_FALSE(answer);
    EXPECT_FALSE(e2.empty());
    c.b->close();
    EXPECT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(*offer, cb); }), "closed");
    EXPECT_EQ(c.b->iceConnectionState(), IceConnectionState::Closed);
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

std::mutex gLogMutex;
std::vector<std::string> gLogLines;

void captureLog(int32_t, const char* text, int32_t length) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.emplace_back(text, static_cast<size_t>(length));
}

// "turns:" relays are refused with a line (no unverified TLS); ICE passwords, TURN passwords and
// keys never reach the log, at any severity, through a whole call.
TEST(EnginePeerConnection, SecretsStayOutOfTheLogAndTlsRelaysAreRefused) {
    ScopedLogSettings restore;
    LogMessage::setMinSeverity(LogSeverity::Sensitive);
    LogMessage::setDebugSeverity(LogSeverity::Sensitive);
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogLines.clear();
    }
    rtc_set_log_func(captureLog);
    const std::string turnPassword = "Tu8nPa55w0rdSecret";
    {
        auto factory = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, nullptr, false});
        RtcConfiguration config;
        config.iceServers.push_back({"turns:127.0.0.1:5349?transport=tcp", "user", turnPassword});
        config.iceServers.push_back({"turn:127.0.0.1:3478", "user", turnPassword});
        auto observer = std::make_shared<Recorder>();
        auto pc = factory->createPeerConnection(config, {}, observer);
        ASSERT_TRUE(pc);
        pc->close();
    }
    Call c;
    ASSERT_NO_FATAL_FAILURE(c.negotiate());
    ASSERT_TRUE(c.oa->waitState(IceConnectionState::Completed));
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    std::vector<std::string> secrets = {turnPassword};
    for (auto* pc : {c.a.get(), c.b.get()}) {
        sdp::Description d;
        ASSERT_TRUE(sdp::parse(pc->localDescription()->sdp, d));
        secrets.emplace_back(d.media[0].icePwd);
    }
    rtc_set_log_func(nullptr);
    std::lock_guard<std::mutex> lock(gLogMutex);
    bool refused = false;
    for (const auto& line : gLogLines) {
        if (line.find("turns:") != std::string::npos && line.find("refused") != std::string::npos) refused = true;
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(gLogLines.empty());
}

using Completion = std::function<void(std::optional<SessionDescription>, std::string)>;

// One wait in a frame of its own (as the waits of a test's steps are): the frames of two calls
// in a row lie on the same stack.
[[gnu::noinline]] std::optional<AwaitResult> waitInOwnFrame(const std::function<void(Completion)>& start,
                                                           std::chrono::milliseconds wait) {
    return awaitWithin([&](auto cb) { start(cb); }, wait);
}

// A completion that comes after its wait gave up lands in the block its callback holds. With the
// wait's state on the waiting frame, it wrote into the next wait's locals: that wait, whose own
// completion had not come, returned the stale description and error as its own.
TEST(EnginePeerConnection, LateCompletionDoesNotReachTheNextWait) {
    Completion late, pending;
    EXPECT_FALSE(waitInOwnFrame([&](Completion cb) { late = cb; }, std::chrono::milliseconds(0)));
    ASSERT_TRUE(late);
    auto next = waitInOwnFrame(
        [&](Completion cb) {
            pending = cb;  // its own completion does not come
            late(SessionDescription{"offer", "stale"}, "stale");
        },
        std::chrono::milliseconds(0));
    EXPECT_TRUE(pending);
    EXPECT_FALSE(next) << "the next wait returned " << (next && next->first ? next->first->sdp : "nothing") << ", "
                       << (next ? next->second : "");
}

// A remote candidate the ICE agent cannot read is named in its log line, with its control
// characters escaped (a peer's text forges no line and moves no terminal cursor).
TEST(EnginePeerConnection, CandidateNotUnderstoodIsNamedEscaped) {
    Call c;
    ASSERT_NO_FATAL_FAILURE(c.negotiate());
    test::LogCollector log;
    LogMessage::setMinSeverity(LogSeverity::Warning);
    LogMessage::setDebugSeverity(LogSeverity::Warning);
    const std::string candidate = "candidate:7 1 udp 2122260223 192.0.2.1 9 typ bogus\x1b[2J";
    ASSERT_TRUE(c.a->addIceCandidate({"", 0, candidate}));
    ASSERT_TRUE(eventually([&] { return log.contains("remote candidate not understood"); }));
    EXPECT_TRUE(log.contains("remote candidate not understood: candidate:7 1 udp 2122260223 192.0.2.1 9 typ bogus\\x1b[2J"));
    for (const auto& line : log.all()) EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text;
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24); }

// The extension types of a ClientHello body.
std::vector<uint16_t> helloExtensions(const uint8_t* b, size_t n) {
    std::vector<uint16_t> out;
    size_t o = 2 + 32;
    if (o >= n) return out;
    o += 1 + b[o];  // session id
    if (o >= n) return out;
    o += 1 + b[o];  // cookie
    if (o + 2 > n) return out;
    o += 2 + be16(b + o);  // cipher suites
    if (o >= n) return out;
    o += 1 + b[o];  // compression methods
    if (o + 2 > n) return out;
    size_t end = std::min(n, o + 2 + be16(b + o));
    o += 2;
    while (o + 4 <= end) {
        out.push_back(be16(b + o));
        o += 4 + be16(b + o + 2);
    }
    return out;
}

// The datagram tap written as pcap: every record a well-formed IPv4/UDP packet, and the DTLS
// handshake in it readable: a ClientHello carrying use_srtp (extension 14) and a Certificate.
TEST(EnginePeerConnection, DatagramTapWritesAReadablePcap) {
    char dir[] = "/tmp/lumatrine-pcap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/a.pcap";
    {
        Call c;
        auto tap = PcapTap::open(path);
        ASSERT_TRUE(tap);
        c.ta().setDatagramTap([tap](bool outgoing, const std::vector<uint8_t>& d) { tap->write(outgoing, d); });
        ASSERT_NO_FATAL_FAILURE(c.negotiate());
        ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
        c.ta().setDatagramTap(nullptr);
        EXPECT_GT(tap->records(), 2u);
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    rmdir(dir);
    ASSERT_GE(f.size(), 24u);
    EXPECT_EQ(le32(f.data()), 0xa1b2c3d4u);
    EXPECT_EQ(le32(f.data() + 20), 228u);  // raw IPv4
    bool clientHelloWithSrtp = false;
    bool certificate = false;
    size_t records = 0;
    for (size_t o = 24; o + 16 <= f.size();) {
        uint32_t len = le32(f.data() + o + 8);
        ASSERT_LE(o + 16 + len, f.size());
        const uint8_t* ip = f.data() + o + 16;
        o += 16 + len;
        ++records;
        ASSERT_GE(len, 28u);
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(be16(ip + 2), len);
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += be16(ip + i);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum";
        EXPECT_EQ(be16(ip + 24), len - 20) << "UDP length";
        const uint8_t* d = ip + 28;
        size_t n = len - 28;
        // DTLS records of epoch 0 carry the handshake in the clear.
        for (size_t r = 0; r + 13 <= n;) {
            uint16_t rlen = be16(d + r + 11);
            if (r + 13 + rlen > n) break;
            if (d[r] == 22 && be16(d + r + 3) == 0) {
                for (size_t h = r + 13; h + 12 <= r + 13 + rlen;) {
                    uint32_t fragLen = be24(d + h + 9);
                    if (h + 12 + fragLen > r + 13 + rlen) break;
                    if (d[h] == 1) {
                        auto ext = helloExtensions(d + h + 12, fragLen);
                        if (std::find(ext.begin(), ext.end(), 14) != ext.end()) clientHelloWithSrtp = true;
                    }
                    if (d[h] == 11) certificate = true;
                    h += 12 + fragLen;
                }
            }
            r += 13 + rlen;
        }
    }
    EXPECT_GT(records, 2u);
    EXPECT_TRUE(clientHelloWithSrtp);
    EXPECT_TRUE(certificate);
}

}  // namespace
}  // namespace quorvel::engine
