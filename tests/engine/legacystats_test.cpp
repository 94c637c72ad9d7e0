// The legacy statistics reports made from the streams' counters: types, ids and value names as
// the RTC layer reads them.

#include <gtest/gtest.h>

#include <map>

#include "engine/stats/streamcounters.h"

namespace quorvel::engine {
namespace {

// Collects a report's values by name, so that a whole report can be compared at once whatever
// order its values come in.
std::map<std::string, std::string> valuesOf(const LegacyStatsReport& r) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : r.values) {
        // A map would hide a name given twice, so the repeat is caught before the assignment
        // overwrites the first value. The check has to be a non-fatal one: gtest's ASSERT macros
        // return without a value and do not compile in a function that returns a map.
        EXPECT_EQ(m.count(k), 0u) << r.reportId << " repeats " << k;
        m[k] = v;
    }
    return m;
}

TEST(LegacyStatsReports, EveryStreamKindGivesItsNamesUnderItsId) {
    StatsSnapshot s;
    // No round trip time is set here, and the table below still expects googRtt, as "-1".
    SendStreamCounters audioSend{.ssrc = 1001, .kind = StatsMediaKind::Audio, .trackId = "ARDAMSa0",
                                 .codecName = "opus", .bytesSent = 15000, .packetsSent = 625, .packetsLost = 3};
    // This ssrc is above 2147483647: formatted as a signed 32-bit number, the id would read
    // -294967296.
    SendStreamCounters videoSend{.ssrc = 4000000000u, .kind = StatsMediaKind::Video, .trackId = "ARDAMSv0",
                                 .codecName = "VP8", .bytesSent = 568750, .packetsSent = 1600, .packetsLost = 10,
                                 .rttMs = 31, .frameWidthInput = 640, .frameHeightInput = 480,
                                 .frameRateInput = 30, .frameWidthSent = 320, .frameHeightSent = 240,
                                 .frameRateSent = 28};
    ReceiveStreamCounters audioRecv{.ssrc = 2001, .kind = StatsMediaKind::Audio, .trackId = "ARDAMSa0",
                                    .codecName = "opus", .bytesReceived = 2250, .packetsReceived = 625,
                                    .packetsLost = 25};
    // With the track id empty and no counters set, the names must still be reported, with an empty
    // string and zeros.
    ReceiveStreamCounters videoRecv{.ssrc = 2002, .kind = StatsMediaKind::Video, .trackId = "", .codecName = "H264"};
    s.send = {audioSend, videoSend};
    s.receive = {audioRecv, videoRecv};
    s.hasBandwidth = true;
    s.bandwidth = {1500000, 850};
    // Both pairs share "audio" and 1, so only the last number of their ids, 0 and then 1, tells
    // them apart.
    s.candidatePairs = {{"audio", 1, false, -1, StatsCandidateType::Relay, StatsCandidateType::Relay},
                        {"audio", 1, true, 23, StatsCandidateType::Host, StatsCandidateType::ServerReflexive}};
    auto reports = buildLegacyStatsReports(s, 1234.5);
    // Two pairs, one bandwidth report, two send and two receive streams make seven. This must stop
    // the test on a mismatch, since the loop below indexes the expected table by the number of
    // reports.
    ASSERT_EQ(reports.size(), 7u);
    for (const auto& r : reports) EXPECT_EQ(r.timestampMs, 1234.5);

    struct Expect {
        const char* type;
        const char* id;
        std::map<std::string, std::string> values;
    };
    // The order is checked too: pairs first, then bandwidth, send streams and receive streams.
    const Expect expected[] = {
        {"googCandidatePair", "Conn-audio-1-0",
         {{"googActiveConnection", "false"}, {"googRtt", "-1"}, {"googLocalCandidateType", "relay"},
          {"googRemoteCandidateType", "relay"}}},
        {"googCandidatePair", "Conn-audio-1-1",
         {{"googActiveConnection", "true"}, {"googRtt", "23"}, {"googLocalCandidateType", "local"},
          {"googRemoteCandidateType", "stun"}}},
        {"VideoBwe", "bweforvideo",
         {{"googAvailableSendBandwidth", "1500000"}, {"googAvailableReceiveBandwidth", "850"}}},
        {"ssrc", "ssrc_1001_send",
         {{"googTrackId", "ARDAMSa0"}, {"googCodecName", "opus"}, {"bytesSent", "15000"}, {"packetsSent", "625"},
          {"packetsLost", "3"}, {"googRtt", "-1"}}},
        {"ssrc", "ssrc_4000000000_send",
         {{"googTrackId", "ARDAMSv0"}, {"googCodecName", "VP8"}, {"bytesSent", "568750"}, {"packetsSent", "1600"},
          {"packetsLost", "10"}, {"googRtt", "31"}, {"googFrameWidthInput", "640"}, {"googFrameHeightInput", "480"},
          {"googFrameRateInput", "30"}, {"googFrameWidthSent", "320"}, {"googFrameHeightSent", "240"},
          {"googFrameRateSent", "28"}}},
        {"ssrc", "ssrc_2001_recv",
         {{"googTrackId", "ARDAMSa0"}, {"googCodecName", "opus"}, {"bytesReceived", "2250"},
          {"packetsReceived", "625"}, {"packetsLost", "25"}}},
        {"ssrc", "ssrc_2002_recv",
         {{"googTrackId", ""}, {"googCodecName", "H264"}, {"bytesReceived", "0"}, {"packetsReceived", "0"},
          {"packetsLost", "0"}, {"googFrameWidthReceived", "0"}, {"googFrameHeightReceived", "0"},
          {"googFrameRateReceived", "0"}, {"googFrameRateDecoded", "0"}, {"googFrameRateOutput", "0"}}},
    };
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].type, expected[i].type) << i;
        EXPECT_EQ(reports[i].reportId, expected[i].id) << i;
        // Whole maps are compared, so an extra name fails as a missing one does, such as a frame
        // size in an audio report.
        EXPECT_EQ(valuesOf(reports[i]), expected[i].values) << expected[i].id;
    }

    // Without hasBandwidth set, not even a bandwidth report may appear.
    EXPECT_TRUE(buildLegacyStatsReports({}, 0).empty());
    // No pair above has this type, so its name is checked directly.
    EXPECT_STREQ(legacyCandidateTypeName(StatsCandidateType::PeerReflexive), "peerreflexive");
}

}  // namespace
}  // namespace quorvel::engine
