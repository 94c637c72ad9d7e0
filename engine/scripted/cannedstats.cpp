/*
 * Produces three fixed passes of legacy statistics for a connection to replay. Each pass holds the
 * same eight reports in the same order, and only the byte, packet and loss counters, handed over
 * in a PassNumbers, change between passes. The counters are running totals, so a reader gets rates
 * and loss from the difference between two passes.
 */
#include "engine/scripted/scriptedengine.h"

namespace quorvel::engine::scripted {

namespace {

// Filled by position in cannedLegacyStatsPasses. All fields have the same type, so reordering them
// compiles without complaint and silently moves numbers to other reports.
struct PassNumbers {
    const char* audioBytesSent;
    const char* audioPacketsSent;
    const char* audioPacketsLost;
    const char* videoBytesSent;
    const char* videoPacketsSent;
    const char* videoPacketsLost;
    const char* audioBytesReceived;
    const char* audioPacketsReceived;
    const char* audioPacketsLostRecv;
    const char* videoBytesReceived;
    const char* videoPacketsReceived;
    const char* videoPacketsLostRecv;
};

std::vector<LegacyStatsReport> pass(const PassNumbers& n) {
    std::vector<LegacyStatsReport> out;
    // An inactive pair first: its values must not be taken.
    out.push_back({"googCandidatePair", "Conn-video-1-1", 0,
                   {{"googActiveConnection", "false"},
                    {"googRtt", "999"},
                    {"googLocalCandidateType", "relay"},
                    {"googRemoteCandidateType", "relay"}}});
    // The active pair: its round trip of 23 differs from the inactive pair's 999 and from the 45
    // and 31 of the send reports, so a wrong source shows in the value.
    out.push_back({"googCandidatePair", "Conn-audio-1-0", 0,
                   {{"googActiveConnection", "true"},
                    {"googRtt", "23"},
                    {"googLocalCandidateType", "local"},
                    {"googRemoteCandidateType", "stun"}}});
    out.push_back({"VideoBwe", "bweforvideo", 0,
                   {{"googAvailableSendBandwidth", "1500000"}, {"googAvailableReceiveBandwidth", "850"}}});
    out.push_back({"ssrc", "ssrc_1001_send", 0,
                   {{"googTrackId", "ARDAMSa0"},
                    {"googCodecName", "opus"},
                    {"bytesSent", n.audioBytesSent},
                    {"packetsSent", n.audioPacketsSent},
                    {"packetsLost", n.audioPacketsLost},
                    {"googRtt", "45"}}});
    // Input and sent frame rates differ, 30 against 28, so that mixing up the two keys is noticed.
    out.push_back({"ssrc", "ssrc_1002_send", 0,
                   {{"googTrackId", "ARDAMSv0"},
                    {"googCodecName", "VP8"},
                    {"googFrameWidthInput", "640"},
                    {"googFrameHeightInput", "480"},
                    {"googFrameRateInput", "30"},
                    {"googFrameWidthSent", "640"},
                    {"googFrameHeightSent", "480"},
                    {"googFrameRateSent", "28"},
                    {"bytesSent", n.videoBytesSent},
                    {"packetsSent", n.videoPacketsSent},
                    {"packetsLost", n.videoPacketsLost},
                    {"googRtt", "31"}}});
    // The receive reports carry no track id and no round-trip time, unlike the send reports.
    out.push_back({"ssrc", "ssrc_2001_recv", 0,
                   {{"googCodecName", "opus"},
                    {"bytesReceived", n.audioBytesReceived},
                    {"packetsReceived", n.audioPacketsReceived},
                    {"packetsLost", n.audioPacketsLostRecv}}});
    out.push_back({"ssrc", "ssrc_2002_recv", 0,
                   {{"googFrameWidthReceived", "320"},
                    {"googFrameHeightReceived", "240"},
                    {"googFrameRateReceived", "15"},
                    {"googFrameRateDecoded", "15"},
                    {"googFrameRateOutput", "14"},
                    {"bytesReceived", n.videoBytesReceived},
                    {"packetsReceived", n.videoPacketsReceived},
                    {"packetsLost", n.videoPacketsLostRecv},
                    {"googCodecName", "VP8"}}});
    out.push_back({"googTrack", "googTrack_ARDAMSv0", 0, {{"googTrackId", "ARDAMSv0"}}});  // ignored
    return out;
}

}  // namespace

// Taken at 0 s, 1 s and 2.5 s: every rate stays constant (video sent 1,500,000 bit/s, audio sent
// 32,000 bit/s, video received 500,000 bit/s, audio received 800 bit/s).
std::vector<std::vector<LegacyStatsReport>> cannedLegacyStatsPasses() {
    // Video sent grows by 187,500 bytes in the first second and by 281,250 in the next 1.5 s,
    // 1,500,000 bit/s both times. Loss is not constant: received audio loses 1 packet while 50
    // arrive, then 24 while 75 arrive. When changing a counter, recompute both intervals.
    return {
        pass({"5000", "500", "0", "100000", "1000", "0", "2000", "500", "0", "50000", "900", "0"}),
        pass({"9000", "550", "0", "287500", "1300", "5", "2100", "550", "1", "112500", "1200", "30"}),
        pass({"15000", "625", "3", "568750", "1600", "10", "2250", "625", "25", "206250", "1500", "60"}),
    };
}

}  // namespace quorvel::engine::scripted
