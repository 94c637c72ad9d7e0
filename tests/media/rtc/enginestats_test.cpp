// The engine's counters through the legacy reports into the connection's statistics record: one
// snapshot a second on the manual clock gives a record with every field filled.

#include <gtest/gtest.h>

#include "engine/base/mediaclock.h"
#include "engine/stats/streamcounters.h"
#include "media/rtc/qvrtcstatistics.h"

namespace quorvel::media {
namespace {

using namespace quorvel::engine;

// Counters after `t` seconds of steady rates: audio out 32 kbit/s, video out 1.2 Mbit/s, video in
// 400 kbit/s, audio in 24 kbit/s.
StatsSnapshot countersAt(int64_t tenths) {
    // The argument counts tenths of a second: `countersAt(25)` is the state after 2.5 s.
    StatsSnapshot s;
    SendStreamCounters a{.ssrc = 11, .kind = StatsMediaKind::Audio, .trackId = "ARDAMSa0", .codecName = "opus"};
    // 400 bytes a tenth are 4000 bytes a second, or 32 kbit/s. The constant 100 belongs to the
    // total but to no rate: at 25 tenths the total is 10100.
    a.bytesSent = static_cast<uint64_t>(tenths) * 400 + 100;
    a.packetsSent = static_cast<uint64_t>(tenths) * 5;
    a.packetsLost = tenths / 5;
    a.rttMs = 41;
    SendStreamCounters v{.ssrc = 12, .kind = StatsMediaKind::Video, .trackId = "ARDAMSv0", .codecName = "H264"};
    // 15000 bytes a tenth are 1.2 Mbit/s; 25 tenths give 375007 bytes.
    v.bytesSent = static_cast<uint64_t>(tenths) * 15000 + 7;
    v.packetsSent = static_cast<uint64_t>(tenths) * 20;
    v.packetsLost = tenths;
    v.rttMs = 39;
    v.frameWidthInput = 640, v.frameHeightInput = 480, v.frameRateInput = 15;
    v.frameWidthSent = 480, v.frameHeightSent = 360, v.frameRateSent = 14;
    ReceiveStreamCounters ra{.ssrc = 21, .kind = StatsMediaKind::Audio, .trackId = "", .codecName = "opus"};
    ra.bytesReceived = static_cast<uint64_t>(tenths) * 300;
    ra.packetsReceived = static_cast<uint64_t>(tenths) * 5;
    // Integer division: 25 tenths give 12 lost packets, not 12.5.
    ra.packetsLost = tenths / 2;
    ReceiveStreamCounters rv{.ssrc = 22, .kind = StatsMediaKind::Video, .trackId = "", .codecName = "VP8"};
    rv.bytesReceived = static_cast<uint64_t>(tenths) * 5000;
    rv.packetsReceived = static_cast<uint64_t>(tenths) * 10;
    rv.packetsLost = tenths;
    rv.frameWidthReceived = 320, rv.frameHeightReceived = 180, rv.frameRateReceived = 15;
    rv.frameRateDecoded = 13, rv.frameRateOutput = 12;
    s.send = {a, v};
    s.receive = {ra, rv};
    s.hasBandwidth = true;
    // In bit/s, while the record is in kbit/s: 2000000 becomes the send target 2000, and 600000
    // the first number of the "RVBR" line.
    s.bandwidth = {2000000, 600000};
    s.candidatePairs = {{"audio", 1, true, 37, StatsCandidateType::Relay, StatsCandidateType::Host}};
    return s;
}

TEST(EngineStatistics, CountersGiveACompleteStatisticsRecord) {
    ScopedManualMediaClock clock;
    StatsBuilder builder;
    builder.setCpuUsageProvider([] { return 7; });
    // The pass at time 0 is the base from which the later ones can take differences.
    builder.parseStatsReports(buildLegacyStatsReports(countersAt(0), 0));
    builder.statistics();
    clock->advanceMs(1000);
    builder.parseStatsReports(buildLegacyStatsReports(countersAt(10), 1000));
    builder.statistics();
    // The last step is longer than the first, so elapsed time has to enter the rates. Video out
    // grows by 15 * 15000 = 225000 bytes, which is 1800 kbit in 1.5 s, or 1200 kbit/s; a rate that
    // took the step for one second would give 1800. The time stamp passed with the counters moves
    // along with the clock, from 1000 to 2500.
    clock->advanceMs(1500);
    builder.parseStatsReports(buildLegacyStatsReports(countersAt(25), 2500));
    QVRtcStatistics s = builder.statistics();

    QVRtcStatistics want;
    want.setConnectionType("relay");
    want.setConnectionRtt(37);
    want.setLocalCaptureWidth(640);
    want.setLocalCaptureHeight(480);
    want.setLocalCaptureFps(15);
    want.setLocalEncodedWidth(480);
    want.setLocalEncodedHeight(360);
    want.setLocalEncodedFps(14);
    want.setLocalVideoActualBps(1200);  // kbit/s
    want.setLocalVideoTargetBps(2000);
    want.setLocalVideoPackets(500);
    want.setLocalVideoPacketsLost(25);
    want.setLocalVideoPacketsLostRate(5);  // 25 of 500
    want.setLocalVideoRtt(39);
    want.setLocalVideoBytes(375007);
    want.setLocalAudioPackets(125);
    want.setLocalAudioPacketsLost(5);
    want.setLocalAudioPacketsLostRate(4);  // 5 of 125
    want.setLocalAudioBps(32);
    want.setLocalAudioRtt(41);
    want.setLocalAudioBytes(10100);
    want.setRemoteWidth(320);
    want.setRemoteHeight(180);
    want.setRemoteFps(15);
    want.setRemoteVideoPackets(250);
    want.setRemoteVideoPacketsLost(25);
    want.setRemoteVideoPacketsLostRate(10);
    want.setRemoteVideoBps(400);
    want.setRemoteVideoBytes(125000);
    want.setRemoteAudioPackets(125);
    want.setRemoteAudioPacketsLost(12);
    // 12 * 100 / 125 is 9.6; the record holds it cut to 9, not rounded to 10.
    want.setRemoteAudioPacketsLostRate(9);  // 12 of 125
    want.setRemoteAudioBps(24);
    want.setRemoteAudioBytes(7500);
    want.setFullStatsString(
        "CPU:7% | relay\n"
        "CV:640x480 15fps\n"
        "SV:480x360 14fps H264\n"
        "LVBR:2000Kbps/1200Kbps\n"
        "LA:opus | 32Kbps\n"
        "LA:(rtt)41 | (lost)5\n"
        "RV:320x180 | VP8\n"
        "RFPS:15/13/12\n"
        "RVBR:600Kbps/400Kbps\n"
        "RA:opus | 24Kbps \n"
        "RA:(lost)12\n");
    // Compared on its own before the whole record, so that a difference in the text is printed as
    // text.
    EXPECT_EQ(s.fullStatsString(), want.fullStatsString());
    EXPECT_EQ(s, want);
    EXPECT_EQ(*builder.getVideoSendCodec(), "H264");
    EXPECT_EQ(*builder.getAudioRecvCodec(), "opus");
}

}  // namespace
}  // namespace quorvel::media
