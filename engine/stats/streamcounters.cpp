/*
 * Turns one StatsSnapshot into the legacy text reports, keeping no state between calls.
 * buildLegacyStatsReports goes through candidate pairs, bandwidth, send streams and receive
 * streams, and writes each number as decimal text. Keys are appended in a fixed order, and the
 * picture fields are added for video streams only.
 */
#include "engine/stats/streamcounters.h"

namespace quorvel::engine {
namespace {

template <class T>
std::string text(T value) {
    return std::to_string(value);
}

}  // namespace

const char* legacyCandidateTypeName(StatsCandidateType type) {
    switch (type) {
        // Host reads "local" whichever side the candidate belongs to, so a remote host candidate
        // is reported as "local" too.
        case StatsCandidateType::Host: return "local";
        case StatsCandidateType::ServerReflexive: return "stun";
        case StatsCandidateType::PeerReflexive: return "peerreflexive";
        case StatsCandidateType::Relay: return "relay";
    }
    // Reached only with a value outside the enum, such as one made by a cast. With no default in
    // the switch, compilers can warn when an enumerator is added and not handled.
    return "unknown";
}

std::vector<LegacyStatsReport> buildLegacyStatsReports(const StatsSnapshot& snapshot, double timestampMs) {
    std::vector<LegacyStatsReport> out;
    // The extra 1 is for the bandwidth report, which may turn out to be absent.
    out.reserve(snapshot.candidatePairs.size() + snapshot.send.size() + snapshot.receive.size() + 1);
    int index = 0;
    for (const auto& p : snapshot.candidatePairs) {
        // The index counts over the whole snapshot, so ids stay distinct when transport and
        // component are equal: two pairs of audio, component 1, become Conn-audio-1-0 and
        // Conn-audio-1-1.
        out.push_back({"googCandidatePair",
                       "Conn-" + p.transportName + "-" + text(p.component) + "-" + text(index++),
                       timestampMs,
                       {{"googActiveConnection", p.active ? "true" : "false"},
                        {"googRtt", text(p.rttMs)},
                        {"googLocalCandidateType", legacyCandidateTypeName(p.localType)},
                        {"googRemoteCandidateType", legacyCandidateTypeName(p.remoteType)}}});
    }
    // Without an estimate the report is left out, so zeros are not mistaken for a measured
    // bandwidth of 0.
    if (snapshot.hasBandwidth) {
        out.push_back({"VideoBwe",
                       "bweforvideo",
                       timestampMs,
                       {{"googAvailableSendBandwidth", text(snapshot.bandwidth.availableSendBps)},
                        {"googAvailableReceiveBandwidth", text(snapshot.bandwidth.availableReceiveBps)}}});
    }
    for (const auto& s : snapshot.send) {
        LegacyStatsReport r{"ssrc", "ssrc_" + text(s.ssrc) + "_send", timestampMs, {}};
        r.values.emplace_back("googTrackId", s.trackId);
        r.values.emplace_back("googCodecName", s.codecName);
        // An audio stream lacks these keys altogether, while a video stream that has sent nothing
        // yet carries them as 0.
        if (s.kind == StatsMediaKind::Video) {
            r.values.emplace_back("googFrameWidthInput", text(s.frameWidthInput));
            r.values.emplace_back("googFrameHeightInput", text(s.frameHeightInput));
            r.values.emplace_back("googFrameRateInput", text(s.frameRateInput));
            r.values.emplace_back("googFrameWidthSent", text(s.frameWidthSent));
            r.values.emplace_back("googFrameHeightSent", text(s.frameHeightSent));
            r.values.emplace_back("googFrameRateSent", text(s.frameRateSent));
        }
        r.values.emplace_back("bytesSent", text(s.bytesSent));
        r.values.emplace_back("packetsSent", text(s.packetsSent));
        r.values.emplace_back("packetsLost", text(s.packetsLost));
        r.values.emplace_back("googRtt", text(s.rttMs));
        out.push_back(std::move(r));
    }
    for (const auto& s : snapshot.receive) {
        LegacyStatsReport r{"ssrc", "ssrc_" + text(s.ssrc) + "_recv", timestampMs, {}};
        r.values.emplace_back("googTrackId", s.trackId);
        r.values.emplace_back("googCodecName", s.codecName);
        if (s.kind == StatsMediaKind::Video) {
            r.values.emplace_back("googFrameWidthReceived", text(s.frameWidthReceived));
            r.values.emplace_back("googFrameHeightReceived", text(s.frameHeightReceived));
            r.values.emplace_back("googFrameRateReceived", text(s.frameRateReceived));
            r.values.emplace_back("googFrameRateDecoded", text(s.frameRateDecoded));
            r.values.emplace_back("googFrameRateOutput", text(s.frameRateOutput));
        }
        r.values.emplace_back("bytesReceived", text(s.bytesReceived));
        r.values.emplace_back("packetsReceived", text(s.packetsReceived));
        r.values.emplace_back("packetsLost", text(s.packetsLost));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace quorvel::engine
