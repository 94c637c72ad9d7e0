// The real engine's `getStats` between two engine peers in one process on 127.0.0.1: the audio
// streams' reports and the selected candidate pair carry their names with plausible values, and
// the RTC layer's statistics builder reads them into the connection's statistics record.

#include <gtest/gtest.h>

#include <map>

#include "engine/audio/audiochannel.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/base/xmediaconfig.h"
#include "media/rtc/qvrtcstatistics.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::media {
namespace {

using namespace quorvel::engine;
using namespace quorvel::engine::testing;

std::shared_ptr<FakeAudioDevice> deviceWithTone(double hz) {
    FakeAudioDeviceSettings s;
    s.toneHz = hz;
    s.activateSession = false;
    return std::make_shared<FakeAudioDevice>(s);
}

// Turns the callback form of `getStats` into a blocking call: the callback moves the reports into
// `got` and notifies, and the wait ends once `got` has a value. A time-out records a failure and
// gives an empty list, so later lookups return null instead of reading an empty optional.
std::vector<LegacyStatsReport> statsOf(PeerConnection& pc) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::vector<LegacyStatsReport>> got;
    // `EXPECT_` and not `ASSERT_`: the fatal macros return without a value, which does not compile
    // in a function that returns one.
    EXPECT_TRUE(pc.getStats(
        [&](std::vector<LegacyStatsReport> reports) {
            std::lock_guard<std::mutex> lock(m);
            got = std::move(reports);
            cv.notify_all();
        },
        nullptr, StatsOutputLevel::Debug));
    // Taken after `getStats` has returned, so a callback that runs inside the call can lock the
    // mutex without deadlock. The predicate then finds `got` already set and the wait ends at
    // once.
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kWait, [&] { return got.has_value(); }));
    return got.value_or(std::vector<LegacyStatsReport>{});
}

// An empty `id` matches the first report of the type, which is how the test asks whether there is
// a pair at all. The result points into `reports`, so the vector has to stay alive and unchanged
// while it is used; null means no match.
const LegacyStatsReport* findReport(const std::vector<LegacyStatsReport>& reports, const std::string& type,
                                    const std::string& id) {
    for (const auto& r : reports)
        if (r.type == type && (id.empty() || r.reportId == id)) return &r;
    return nullptr;
}

// A name that occurs twice keeps its last value. The test reads texts from the map with
// `operator[]`, which yields "" for a missing name, so an absent value shows up as a mismatch with
// the expected text.
std::map<std::string, std::string> valuesOf(const LegacyStatsReport& r) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : r.values) m[k] = v;
    return m;
}

// A missing name is itself the failure; -999 merely lets the caller's remaining checks run. Text
// that does not start with a number makes `std::stoll` throw.
long long number(const std::map<std::string, std::string>& values, const std::string& name) {
    auto it = values.find(name);
    EXPECT_NE(it, values.end()) << name;
    return it == values.end() ? -999 : std::stoll(it->second);
}

TEST(EnginePeerConnectionStats, AudioAndCandidatePairReachTheStatisticsRecord) {
    engine::resetMediaConfigForTests();
    auto da = deviceWithTone(1000);
    auto db = deviceWithTone(440);
    auto fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, da, true});
    auto fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, db, true});
    ASSERT_TRUE(fa && fb);
    auto oa = std::make_shared<Recorder>();
    auto ob = std::make_shared<Recorder>();
    auto a = fa->createPeerConnection({}, {}, oa);
    auto b = fb->createPeerConnection({}, {}, ob);
    ASSERT_TRUE(a && b);
    oa->peer = b;
    ob->peer = a;
    auto sa = MediaStream::create("ARDAMS");
    sa->addAudioTrack(AudioTrack::create("ARDAMSa0"));
    auto sb = MediaStream::create("ARDAMSb");
    sb->addAudioTrack(AudioTrack::create("ARDAMSb0"));
    // Both streams are added before a description is made: the SSRCs are read from the two local
    // models further down with `at(0)`, which throws on an empty list.
    a->addStream(sa);
    b->addStream(sb);

    // Before negotiation: no stream reports, no pair.
    auto early = statsOf(*a);
    EXPECT_EQ(findReport(early, "ssrc", ""), nullptr);
    EXPECT_EQ(findReport(early, "googCandidatePair", ""), nullptr);

    auto offer = await([&](auto cb) { a->createOffer({}, cb); });
    ASSERT_TRUE(offer.first) << offer.second;
    ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); }), "");
    auto answer = await([&](auto cb) { b->createAnswer({}, cb); });
    ASSERT_TRUE(answer.first) << answer.second;
    ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); }), "");
    // The reference form of `dynamic_cast` throws `std::bad_cast` if a connection lacks the
    // `MediaTransport` interface, so no null check is needed after it.
    auto& ta = dynamic_cast<MediaTransport&>(*a);
    auto& tb = dynamic_cast<MediaTransport&>(*b);
    ASSERT_TRUE(eventually([&] { return ta.audioChannel() && tb.audioChannel(); }));
    auto ca = ta.audioChannel();
    // Audio both ways, and a's RTCP round trip measured from b's report about it.
    ASSERT_TRUE(eventually([&] {
        // `lastSr` echoes the last sender report b had from a. While it is 0, b has seen none and
        // no round trip can be derived, so `googRtt` would be read too early.
        auto s = ca->rtcpState();
        return ca->packetsSent() >= 50 && ca->packetsReceived() >= 50 && s.aboutUs && s.aboutUs->lastSr != 0;
    }));
    uint32_t ssrcA = ta.localModel()->section("audio")->ssrcs.at(0).ssrc;
    uint32_t ssrcB = tb.localModel()->section("audio")->ssrcs.at(0).ssrc;

    // One snapshot serves the direct checks and the builder below. The call goes on meanwhile, so
    // a second `getStats` could see higher counters and the exact comparisons would fail.
    auto reports = statsOf(*a);
    const LegacyStatsReport* send = findReport(reports, "ssrc", "ssrc_" + std::to_string(ssrcA) + "_send");
    // All reports come from a, but a receive stream carries its sender's SSRC, hence `ssrcB` here.
    const LegacyStatsReport* recv = findReport(reports, "ssrc", "ssrc_" + std::to_string(ssrcB) + "_recv");
    const LegacyStatsReport* pair = findReport(reports, "googCandidatePair", "");
    ASSERT_TRUE(send && recv && pair);
    auto sv = valuesOf(*send);
    EXPECT_EQ(sv["googTrackId"], "ARDAMSa0");
    EXPECT_EQ(sv["googCodecName"], "opus");
    long long packetsSent = number(sv, "packetsSent");
    EXPECT_GE(packetsSent, 50);
    // Opus at 32 kbit/s in 20 ms packets: between 10 and 200 payload bytes a packet.
    EXPECT_GT(number(sv, "bytesSent"), packetsSent * 10);
    // The nominal size is 32000 / 8 / 50 = 80 bytes a packet: 50 packets bring about 4000 bytes,
    // well inside the bounds of 500 and 10000.
    EXPECT_LT(number(sv, "bytesSent"), packetsSent * 200);
    EXPECT_EQ(number(sv, "packetsLost"), 0);
    long long rtt = number(sv, "googRtt");
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 1000) << "loopback";
    auto rv = valuesOf(*recv);
    EXPECT_EQ(rv["googTrackId"], "ARDAMSb0");
    EXPECT_EQ(rv["googCodecName"], "opus");
    EXPECT_GE(number(rv, "packetsReceived"), 50);
    EXPECT_GT(number(rv, "bytesReceived"), number(rv, "packetsReceived") * 10);
    EXPECT_EQ(number(rv, "packetsLost"), 0);
    auto pv = valuesOf(*pair);
    EXPECT_EQ(pv["googActiveConnection"], "true");
    // Compared exactly: the pair has to repeat the send report's number, as two separate
    // measurements could differ by a millisecond.
    EXPECT_EQ(number(pv, "googRtt"), rtt);
    // Host candidates on 127.0.0.1; the answerer may first learn the offerer's as peer-reflexive.
    EXPECT_TRUE(pv["googLocalCandidateType"] == "local" || pv["googLocalCandidateType"] == "peerreflexive")
        << pv["googLocalCandidateType"];
    EXPECT_TRUE(pv["googRemoteCandidateType"] == "local" || pv["googRemoteCandidateType"] == "peerreflexive")
        << pv["googRemoteCandidateType"];

    StatsBuilder builder;
    builder.parseStatsReports(reports);
    QVRtcStatistics st = builder.pureStatistics();
    EXPECT_EQ(st.connectionType(), "direct");
    EXPECT_EQ(st.connectionRtt(), rtt);
    EXPECT_EQ(st.localAudioPackets(), packetsSent);
    EXPECT_EQ(st.localAudioBytes(), number(sv, "bytesSent"));
    EXPECT_EQ(st.localAudioRtt(), rtt);
    EXPECT_EQ(st.localAudioPacketsLost(), 0);
    EXPECT_EQ(st.remoteAudioPackets(), number(rv, "packetsReceived"));
    EXPECT_EQ(st.remoteAudioBytes(), number(rv, "bytesReceived"));
    EXPECT_EQ(builder.getAudioSendCodec(), std::optional<std::string>("opus"));
    EXPECT_EQ(builder.getAudioRecvCodec(), std::optional<std::string>("opus"));
    EXPECT_FALSE(builder.getVideoSendCodec()) << "no video stream reports";

    // The connections are closed and released before the factories, and after that the number of
    // running network threads has to fall to zero. It is polled because threads may end after the
    // last `reset` returned.
    a->close();
    b->close();
    a.reset();
    b.reset();
    fa.reset();
    fb.reset();
    EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
}

}  // namespace
}  // namespace quorvel::media
