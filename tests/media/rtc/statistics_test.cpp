/*
 * Feeds canned legacy stats reports to a StatsBuilder and checks the record, the text and the
 * codec names it derives from them. The builder keeps state between passes: bitrates and loss
 * rates come from the difference to earlier counts, so the order of the passes and the time
 * between them decide the results. Time is driven by a manual media clock, which makes the
 * expected rates exact. The bitrate tracker and the loss window behind those figures are then
 * tested alone with small numbers.
 */
#include "media/rtc/qvrtcstatistics.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/base/mediaclock.h"
#include "engine/scripted/scriptedengine.h"

namespace quorvel::media {
namespace {

using engine::LegacyStatsReport;
using engine::ScopedManualMediaClock;

// Makes the asynchronous getStats call synchronous. The callback refers to the local promise,
// which works because get() keeps this frame alive until the value is set. EXPECT is used since
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<LegacyStatsReport> fetch(engine::PeerConnection& pc) {
    std::promise<std::vector<LegacyStatsReport>> p;
    EXPECT_TRUE(pc.getStats([&](std::vector<LegacyStatsReport> r) { p.set_value(std::move(r)); }, nullptr,
                            engine::StatsOutputLevel::Debug));
    return p.get_future().get();
}

// The record expected after the third pass. Rates are the bare numbers of the text below, whose
// units differ: 32 for local audio belongs to 32Kbps, but 800 for remote audio to 800bps.
QVRtcStatistics golden() {
    QVRtcStatistics s;
    s.setConnectionType("direct");
    s.setConnectionRtt(23);
    s.setLocalCaptureWidth(640);
    s.setLocalCaptureHeight(480);
    s.setLocalCaptureFps(30);
    s.setLocalEncodedWidth(640);
    s.setLocalEncodedHeight(480);
    s.setLocalEncodedFps(28);
    s.setLocalVideoActualBps(1500);  // 1,500,000 bit/s
    s.setLocalVideoTargetBps(1500);
    s.setLocalVideoPackets(1600);
    s.setLocalVideoPacketsLost(10);
    // 10 / 600 is 1.67 percent; the fraction is cut off, not rounded.
    s.setLocalVideoPacketsLostRate(1);  // 10 of 600 more packets
    s.setLocalVideoRtt(31);
    // This count gives the 1500 above: the second pass had 287500 bytes, so (568750 - 287500) * 8
    // bits over 1.5 s is 1,500,000 bit/s.
    s.setLocalVideoBytes(568750);
    s.setLocalAudioPackets(625);
    s.setLocalAudioPacketsLost(3);
    s.setLocalAudioPacketsLostRate(2);
    s.setLocalAudioBps(32);
    s.setLocalAudioRtt(45);
    s.setLocalAudioBytes(15000);
    s.setRemoteWidth(320);
    s.setRemoteHeight(240);
    s.setRemoteFps(15);
    s.setRemoteVideoPackets(1500);
    s.setRemoteVideoPacketsLost(60);
    s.setRemoteVideoPacketsLostRate(10);
    s.setRemoteVideoBps(500);
    s.setRemoteVideoBytes(206250);
    s.setRemoteAudioPackets(625);
    s.setRemoteAudioPacketsLost(25);
    s.setRemoteAudioPacketsLostRate(20);
    s.setRemoteAudioBps(800);
    s.setRemoteAudioBytes(2250);
    // Compared character by character, so the space before the line end after "800bps" belongs to
    // the expected text.
    s.setFullStatsString(
        "CPU:12% | direct\n"
        "CV:640x480 30fps\n"
        "SV:640x480 28fps VP8\n"
        "LVBR:1500Kbps/1500Kbps\n"
        "LA:opus | 32Kbps\n"
        "LA:(rtt)45 | (lost)3\n"
        "RV:320x240 | VP8\n"
        "RFPS:15/15/14\n"
        "RVBR:850bps/500Kbps\n"
        "RA:opus | 800bps \n"
        "RA:(lost)25\n");
    return s;
}

// Three passes of the scripted engine's reports at 0, 1 and 2.5 s on the manual clock.
TEST(Statistics, ThreePassesOfScriptedReportsGiveTheGoldenRecord) {
    // Installed before the engine and the builder, so that no time stamp is taken from the real
    // clock.
    ScopedManualMediaClock clock;
    auto factory = engine::scripted::ScriptedEngineFactory::create();
    // The factory returns the general interface; the cast reaches setStatsScript, which belongs to
    // the scripted connection.
    auto pc = std::dynamic_pointer_cast<engine::scripted::ScriptedPeerConnection>(
        factory->createPeerConnection({}, {}, nullptr));
    pc->setStatsScript(engine::scripted::cannedLegacyStatsPasses());
    StatsBuilder builder;
    // A fixed load, as the real one would make the "CPU:12%" line differ from run to run.
    builder.setCpuUsageProvider([] { return 12; });
    // Before any report the type is already "direct", while a codec is an empty optional until a
    // report names one.
    EXPECT_EQ(builder.connectionType(), "direct");
    EXPECT_FALSE(builder.getVideoSendCodec());

    builder.parseStatsReports(fetch(*pc));
    QVRtcStatistics first = builder.statistics();
    EXPECT_EQ(first.localVideoActualBps(), 0);  // a tracker's first count only starts it
    EXPECT_EQ(first.connectionRtt(), 23);

    clock->advanceMs(1000);
    builder.parseStatsReports(fetch(*pc));
    QVRtcStatistics second = builder.statistics();
    // The second rate counts only what came after the first count: (287500-100000)*8 bit in 1 s.
    EXPECT_EQ(second.localVideoActualBps(), 1500);
    EXPECT_EQ(second.remoteAudioBps(), 800);
    EXPECT_EQ(second.localVideoPacketsLostRate(), 0);  // the window spans 1000 ms only
    EXPECT_EQ(second.remoteAudioPacketsLostRate(), 0);

    // The clock now stands at 2500 ms, so the loss window passes 2000 ms and the loss rates, still
    // 0 after the second pass, get values.
    clock->advanceMs(1500);
    builder.parseStatsReports(fetch(*pc));
    QVRtcStatistics third = builder.statistics();
    EXPECT_EQ(third, golden());
    EXPECT_EQ(third.fullStatsString(), golden().fullStatsString());
    EXPECT_EQ(*builder.getAudioSendCodec(), "opus");
    EXPECT_EQ(*builder.getVideoRecvCodec(), "VP8");
    // The same figures without the text, for callers that need just the numbers.
    QVRtcStatistics pure = builder.pureStatistics();
    EXPECT_EQ(pure.fullStatsString(), "");
}

TEST(Statistics, ConnectionRulesAndReportClassification) {
    ScopedManualMediaClock clock;
    StatsBuilder b;
    b.setCpuUsageProvider([] { return 0; });
    // No active pair: the round-trip time becomes -1; an inactive pair changes nothing.
    b.parseStatsReports({{"googCandidatePair", "c", 0, {{"googActiveConnection", "false"}, {"googRtt", "5"},
                                                         {"googLocalCandidateType", "relay"}}}});
    // The inactive pair's round-trip time of 5 and its relay type are both ignored.
    EXPECT_EQ(b.pureStatistics().connectionRtt(), -1);
    EXPECT_EQ(b.connectionType(), "direct");
    b.parseStatsReports({{"googCandidatePair", "c", 0, {{"googActiveConnection", "true"}, {"googRtt", "7"},
                                                         {"googLocalCandidateType", "local"},
                                                         {"googRemoteCandidateType", "relay"}}}});
    // One relayed end is enough: the local candidate is "local" and the remote one "relay".
    EXPECT_EQ(b.connectionType(), "relay");
    EXPECT_EQ(b.pureStatistics().connectionRtt(), 7);
    b.parseStatsReports({});
    // The round-trip time holds for a single pass, so an empty list of reports resets it.
    EXPECT_EQ(b.pureStatistics().connectionRtt(), -1);
    EXPECT_EQ(b.connectionType(), "relay");  // the types are kept

    // An id with both "send" and "recv" is parsed as both; a send report whose track id is empty
    // or not a video track is audio; a name given twice keeps the last value.
    b.parseStatsReports({{"ssrc", "ssrc_9_send_recv", 0,
                          {{"googTrackId", ""}, {"packetsSent", "10"}, {"packetsReceived", "20"},
                           {"packetsLost", "1"}, {"packetsLost", "2"}}},
                         {"ssrc", "ssrc_8_send", 0, {{"googTrackId", "ARDAMSa0x"}, {"googCodecName", "PCMU"}}},
                         {"ssrc", "bwe_send", 0, {{"googCodecName", "ignored"}}}});
    QVRtcStatistics s = b.pureStatistics();
    EXPECT_EQ(s.localAudioPackets(), 10);
    EXPECT_EQ(s.localAudioPacketsLost(), 2);
    EXPECT_EQ(s.remoteAudioPackets(), 20);
    EXPECT_EQ(s.remoteAudioPacketsLost(), 2);
    // The bwe_send report comes later and also names a codec. PCMU is still there, so "send" in
    // the id is not enough for a report to be parsed.
    EXPECT_EQ(*b.getAudioSendCodec(), "PCMU");
    // The dictionary keeps each value of a repeated name in order; taking the last one is left to
    // the code that reads it.
    auto dict = StatsBuilder::dictionaryForReport({"ssrc", "x", 0, {{"a", "1"}, {"b", "2"}, {"a", "3"}}});
    EXPECT_EQ(dict["a"], (std::vector<std::string>{"1", "3"}));
}

// The unit changes strictly above 1000, so 1000 is still "1000bps" while 1000.4 becomes "1Kbps".
TEST(Statistics, BitrateTrackerAndRateTexts) {
    const std::pair<double, const char*> texts[] = {
        {850, "850bps"}, {1000, "1000bps"}, {1000.4, "1Kbps"}, {1500000, "1500Kbps"}, {0, "0bps"}};
    for (auto [rate, text] : texts) EXPECT_EQ(BitrateTracker::bitrateStringForBitrate(rate), text) << rate;

    ScopedManualMediaClock clock;
    BitrateTracker t;
    t.updateBitrateWithCurrentByteCount(1000);
    EXPECT_EQ(t.bitrate(), 0);
    clock->advanceMs(300);
    // The skipped count must not become the new starting point. The next rate is (11000 - 1000) *
    // 8 over the full second, 80000; measured from here it would be 6000 bytes over 0.7 s.
    t.updateBitrateWithCurrentByteCount(5000);  // less than 0.4 s later: unchanged
    EXPECT_EQ(t.bitrate(), 0);
    clock->advanceMs(700);
    t.updateBitrateWithCurrentByteCount(11000);  // 10000 bytes in 1 s
    EXPECT_DOUBLE_EQ(t.bitrate(), 80000);
    clock->advanceMs(1000);
    // A count below the last one gives 0, not a negative rate.
    t.updateBitrateWithCurrentByteCount(500);  // backwards
    EXPECT_EQ(t.bitrate(), 0);
}

// The arguments are packets lost so far, packets in total so far and the time in ms. The result is
// the loss in percent between the oldest sample kept and the newest one.
TEST(Statistics, LossWindow) {
    LostAverage w;
    EXPECT_EQ(w.update(0, 1000, 0, true), 0);
    EXPECT_EQ(w.update(3, 1200, 1999, true), 0);  // window below 2000 ms
    EXPECT_EQ(w.update(5, 1300, 2000, true), 1);   // 5 of 300: 1.67 truncated
    // The start is now the sample at 1999: 9 - 3 lost packets out of 1300 - 1200.
    EXPECT_EQ(w.update(9, 1300, 4000, true), 6);  // the sample at 0 expired: 6 of 100 more since 1999
    // A second window without history. Its totals stand still and then fall, which would mean a
    // division by zero and by a negative number; both give 0.
    LostAverage flat;
    flat.update(0, 10, 0, true);
    EXPECT_EQ(flat.update(4, 10, 2500, true), 0);  // no new packets
    EXPECT_EQ(flat.update(4, 5, 2600, true), 0);   // total went backwards
    EXPECT_LE(flat.samples(), 3u);
}

}  // namespace
}  // namespace quorvel::media
