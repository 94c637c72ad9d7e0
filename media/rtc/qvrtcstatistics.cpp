/*
 * Turns the engine's legacy statistics reports into a QVRtcStatistics record and a short display
 * text. parseStatsReports sorts the reports by type and id to the parse methods, which keep the
 * values as texts and feed byte counts to the bitrate trackers. pureStatistics then reads integers
 * out of those texts and feeds the packet counts to the loss windows, and statistics adds the
 * display text. Parse a round of reports first and then ask for the record once, because each
 * request adds a sample to the loss windows. Texts stay from round to round until a report
 * replaces them, except the connection RTT.
 */
#include "media/rtc/qvrtcstatistics.h"

#include <cstdio>
#include <cstdlib>

#include "engine/base/mediaclock.h"
#include "media/rtc/rtcutil.h"
#include "media/rtc/xocutil.h"

namespace quorvel::media {
namespace {

using engine::LegacyStatsReport;
using Text = StatsBuilder::Text;

// The leading decimal number of a text (after white space and a sign); 0 for none.
int64_t integerOf(const Text& t) {
    if (!t) return 0;
    // strtoll stops at the first character that is not a digit, so plain counts and rate texts
    // both work: "2500Kbps" gives 2500. A text with no leading number gives 0, the same as a
    // missing one.
    return std::strtoll(t->c_str(), nullptr, 10);
}

const std::string& shown(const Text& t) {
    static const std::string& kNull = *new const std::string("(null)");  // never destroyed
    return t ? *t : kNull;
}

const std::string* firstValue(const LegacyStatsReport& r, const char* name) {
    // The pointer leads into the report and is good only as long as the report is. With duplicate
    // names the first value wins here, while the parse loops below keep the last.
    for (const auto& [k, v] : r.values)
        if (k == name) return &v;
    return nullptr;
}

double parseNumber(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

}  // namespace

// Memberwise, so the display text counts too: two records with equal numbers but a different CPU
// figure in the text are not equal.
bool QVRtcStatistics::operator==(const QVRtcStatistics&) const = default;

void BitrateTracker::updateBitrateWithCurrentByteCount(int64_t byteCount) {
    double now = engine::MediaClock::steadySeconds();
    // A time of 0 marks a tracker that has had no update yet; its first rate is 0.
    if (previousTime_ == 0) {
        bitrate_ = 0;
        previousTime_ = now;
        // The first count is the base of the next rate: counting every byte since the stream
        // began over the time since this update would overstate the rate.
        previousCount_ = byteCount;
        return;
    }
    double elapsed = now - previousTime_;
    // Updates that come within 0.4 s change neither the rate nor the base, so their bytes are
    // counted in the next longer interval. 100,000 bytes over 1 s give 800,000 bit/s.
    if (elapsed > 0.4) {
        int64_t delta = byteCount - previousCount_;
        // A counter that went backwards gives a rate of 0 instead of a negative one, and the lower
        // count becomes the new base.
        bitrate_ = static_cast<double>(delta > 0 ? delta : 0) * 8.0 / elapsed;
        previousCount_ = byteCount;
        previousTime_ = now;
    }
}

std::string BitrateTracker::bitrateStringForBitrate(double bitrate) {
    char text[64];
    // The limit itself stays in bits: 1000 gives "1000bps", while 1001 gives "1Kbps". Code that
    // takes only the number out of the text loses this unit.
    if (bitrate > 1000) {
        std::snprintf(text, sizeof text, "%.0fKbps", bitrate * 0.001);
    } else {
        std::snprintf(text, sizeof text, "%.0fbps", bitrate);
    }
    return text;
}

void LostAverage::popExpire(int64_t now) {
    while (!history_.empty() && now - history_.front().time > maxWinSize_) history_.pop_front();
}

int64_t LostAverage::update(int64_t lost, int64_t total, int64_t now, bool expire) {
    // The new sample goes in before old ones expire. Its age is 0, so with expiry on the window
    // holds at least this sample.
    history_.push_back({now, lost, total});
    if (expire) popExpire(now);
    // Until the oldest sample is 2 s old the previous average is returned, so a few early packets
    // can't make the rate jump.
    if (history_.empty() || now - history_.front().time < minWinSize_) return average_;
    int64_t totalDiff = history_.back().total - history_.front().total;
    if (totalDiff >= 1) {
        // Both counters are running totals, so the difference between the window's ends is what
        // happened within it. Going from 0 lost of 100 to 5 lost of 200 gives 5 * 100 / 100 = 5
        // percent. The cast cuts the fraction: 0.67 becomes 0.
        average_ = static_cast<int64_t>(static_cast<double>(history_.back().lost - history_.front().lost) * 100.0 /
                                        static_cast<double>(totalDiff));
    } else {
        // No growth in the total means nothing to divide by, so the rate falls to 0 instead of
        // keeping its old value.
        average_ = 0;
    }
    return average_;
}

StatsBuilder::StatsBuilder() : cpu_([] { return XOCUtil::GetCpuUsagePercentage(); }) {}

std::map<std::string, std::vector<std::string>> StatsBuilder::dictionaryForReport(const LegacyStatsReport& r) {
    std::map<std::string, std::vector<std::string>> out;
    // A name that occurs several times keeps all its values, in report order.
    for (const auto& [k, v] : r.values) out[k].push_back(v);
    return out;
}

void StatsBuilder::parseConnection(const LegacyStatsReport& r) {
    const std::string* active = firstValue(r, "googActiveConnection");
    // Only the pair in use may set the values; without this test an idle candidate pair later in
    // the list would overwrite them.
    if (!active || *active != "true") return;
    for (const auto& [k, v] : r.values) {
        if (k == "googRtt") connRtt_ = v;
        else if (k == "googLocalCandidateType") localCandidateType_ = v;
        else if (k == "googRemoteCandidateType") remoteCandidateType_ = v;
    }
}

void StatsBuilder::parseBandwidth(const LegacyStatsReport& r) {
    for (const auto& [k, v] : r.values) {
        // Kept as a rate text, so the display and the record share one source: "1500000" becomes
        // "1500Kbps", which the record reads as 1500.
        if (k == "googAvailableSendBandwidth") availableSendBw_ = BitrateTracker::bitrateStringForBitrate(parseNumber(v));
        else if (k == "googAvailableReceiveBandwidth")
            availableRecvBw_ = BitrateTracker::bitrateStringForBitrate(parseNumber(v));
    }
}

void StatsBuilder::parseAudioSend(const LegacyStatsReport& r) {
    for (const auto& [k, v] : r.values) {
        if (k == "googCodecName") audioSendCodec_ = v;
        else if (k == "bytesSent") {
            // The tracker may keep its old rate when reports come close together; the text is
            // rebuilt from it either way. The first report already gives "0bps", which is enough
            // to switch on the audio send lines of the display text.
            audioSendTracker_.updateBitrateWithCurrentByteCount(std::strtoll(v.c_str(), nullptr, 10));
            audioSendBitrate_ = audioSendTracker_.bitrateString();
            audioSendBytes_ = v;
        } else if (k == "googRtt") audioSendRtt_ = v;
        else if (k == "packetsLost") audioSendLost_ = v;
        else if (k == "packetsSent") audioSendPackets_ = v;
    }
}

void StatsBuilder::parseVideoSend(const LegacyStatsReport& r) {
    for (const auto& [k, v] : r.values) {
        if (k == "googCodecName") videoSendCodec_ = v;
        else if (k == "googFrameWidthInput") captureWidth_ = v;
        else if (k == "googFrameHeightInput") captureHeight_ = v;
        else if (k == "googFrameRateInput") captureFps_ = v;
        else if (k == "googFrameWidthSent") sentWidth_ = v;
        else if (k == "googFrameHeightSent") sentHeight_ = v;
        else if (k == "googFrameRateSent") sentFps_ = v;
        else if (k == "bytesSent") {
            // Video has its own tracker, since mixing its byte count with that of audio would make
            // the differences meaningless.
            videoSendTracker_.updateBitrateWithCurrentByteCount(std::strtoll(v.c_str(), nullptr, 10));
            videoSendBitrate_ = videoSendTracker_.bitrateString();
            videoSendBytes_ = v;
        } else if (k == "googRtt") videoSendRtt_ = v;
        else if (k == "packetsLost") videoSendLost_ = v;
        else if (k == "packetsSent") videoSendPackets_ = v;
    }
}

void StatsBuilder::parseAudioRecv(const LegacyStatsReport& r) {
    for (const auto& [k, v] : r.values) {
        if (k == "googCodecName") audioRecvCodec_ = v;
        else if (k == "bytesReceived") {
            // The same steps as for sending, but from the received byte counter; no round trip
            // time is read for this direction.
            audioRecvTracker_.updateBitrateWithCurrentByteCount(std::strtoll(v.c_str(), nullptr, 10));
            audioRecvBitrate_ = audioRecvTracker_.bitrateString();
            audioRecvBytes_ = v;
        } else if (k == "packetsLost") audioRecvLost_ = v;
        else if (k == "packetsReceived") audioRecvPackets_ = v;
    }
}

void StatsBuilder::parseVideoRecv(const LegacyStatsReport& r) {
    for (const auto& [k, v] : r.values) {
        if (k == "googFrameWidthReceived") recvWidth_ = v;
        else if (k == "googFrameHeightReceived") recvHeight_ = v;
        else if (k == "googFrameRateReceived") recvFps_ = v;
        else if (k == "googFrameRateDecoded") decodedFps_ = v;
        else if (k == "googFrameRateOutput") outputFps_ = v;
        else if (k == "bytesReceived") {
            // This rate counts received bytes, whatever the decoded and output frame rates stored
            // above say.
            videoRecvTracker_.updateBitrateWithCurrentByteCount(std::strtoll(v.c_str(), nullptr, 10));
            videoRecvBitrate_ = videoRecvTracker_.bitrateString();
            videoRecvBytes_ = v;
        } else if (k == "packetsLost") videoRecvLost_ = v;
        else if (k == "packetsReceived") videoRecvPackets_ = v;
        else if (k == "googCodecName") videoRecvCodec_ = v;
    }
}

void StatsBuilder::parseStatsReports(const std::vector<LegacyStatsReport>& reports) {
    // Set before each round, so that a round without an active candidate pair reports -1 and not
    // the RTT of an earlier one.
    connRtt_ = "-1";
    for (const auto& r : reports) {
        if (r.type == "ssrc" && r.reportId.find("ssrc") != std::string::npos) {
            if (r.reportId.find("send") != std::string::npos) {
                const std::string* track = firstValue(r, "googTrackId");
                // rfind with position 0 is a prefix test. A sending track whose id starts with
                // this label is handled as video; any other id, or none, counts as audio.
                if (track && !track->empty() && track->rfind("ARDAMSv0", 0) == 0) {
                    parseVideoSend(r);
                } else {
                    parseAudioSend(r);
                }
            }
            if (r.reportId.find("recv") != std::string::npos) {
                // Received streams are told apart by content: only a report that carries a
                // received frame width goes to the video parser.
                if (firstValue(r, "googFrameWidthReceived")) {
                    parseVideoRecv(r);
                } else {
                    parseAudioRecv(r);
                }
            }
        } else if (r.type == "VideoBwe") {
            parseBandwidth(r);
        } else if (r.type == "googCandidatePair") {
            parseConnection(r);
        }
    }
}

std::string StatsBuilder::connectionType() const {
    // One relayed end is enough. With "host" on one side and "relay" on the other the result is
    // "relay"; before any candidate type is known it is "direct".
    if ((localCandidateType_ && *localCandidateType_ == "relay") ||
        (remoteCandidateType_ && *remoteCandidateType_ == "relay")) {
        return "relay";
    }
    return "direct";
}

QVRtcStatistics StatsBuilder::pureStatistics() {
    QVRtcStatistics s;
    s.setConnectionType(connectionType());
    // Texts that have never been set read as 0 throughout this method, while the RTT reads as -1
    // after a round with no active pair.
    s.setConnectionRtt(integerOf(connRtt_));
    s.setLocalCaptureWidth(integerOf(captureWidth_));
    s.setLocalCaptureHeight(integerOf(captureHeight_));
    s.setLocalCaptureFps(integerOf(captureFps_));
    s.setLocalEncodedWidth(integerOf(sentWidth_));
    s.setLocalEncodedHeight(integerOf(sentHeight_));
    s.setLocalEncodedFps(integerOf(sentFps_));
    s.setLocalVideoActualBps(integerOf(videoSendBitrate_));
    s.setLocalVideoTargetBps(integerOf(availableSendBw_));
    s.setLocalVideoPackets(integerOf(videoSendPackets_));
    s.setLocalVideoPacketsLost(integerOf(videoSendLost_));
    s.setLocalVideoRtt(integerOf(videoSendRtt_));
    s.setLocalVideoBytes(integerOf(videoSendBytes_));
    s.setLocalAudioPackets(integerOf(audioSendPackets_));
    s.setLocalAudioPacketsLost(integerOf(audioSendLost_));
    s.setLocalAudioBps(integerOf(audioSendBitrate_));
    s.setLocalAudioRtt(integerOf(audioSendRtt_));
    s.setLocalAudioBytes(integerOf(audioSendBytes_));
    s.setRemoteWidth(integerOf(recvWidth_));
    s.setRemoteHeight(integerOf(recvHeight_));
    s.setRemoteFps(integerOf(recvFps_));
    s.setRemoteVideoPackets(integerOf(videoRecvPackets_));
    s.setRemoteVideoPacketsLost(integerOf(videoRecvLost_));
    s.setRemoteVideoBps(integerOf(videoRecvBitrate_));
    s.setRemoteVideoBytes(integerOf(videoRecvBytes_));
    s.setRemoteAudioPackets(integerOf(audioRecvPackets_));
    s.setRemoteAudioPacketsLost(integerOf(audioRecvLost_));
    s.setRemoteAudioBps(integerOf(audioRecvBitrate_));
    s.setRemoteAudioBytes(integerOf(audioRecvBytes_));
    // One time stamp serves all four windows, so they expire and fill in step.
    int64_t now = get_timestamp_ms();
    // The window takes its counts from the record, so this must come after the packet setters
    // above. It also stores a sample, which makes a second call in the same round change later
    // rates.
    s.setLocalVideoPacketsLostRate(localVideoLost_.update(s.localVideoPacketsLost(), s.localVideoPackets(), now, true));
    s.setLocalAudioPacketsLostRate(localAudioLost_.update(s.localAudioPacketsLost(), s.localAudioPackets(), now, true));
    s.setRemoteVideoPacketsLostRate(
        remoteVideoLost_.update(s.remoteVideoPacketsLost(), s.remoteVideoPackets(), now, true));
    s.setRemoteAudioPacketsLostRate(
        remoteAudioLost_.update(s.remoteAudioPacketsLost(), s.remoteAudioPackets(), now, true));
    return s;
}

QVRtcStatistics StatsBuilder::statistics() {
    QVRtcStatistics s = pureStatistics();
    s.setFullStatsString(statsString());
    return s;
}

std::string StatsBuilder::statsString() const { return statsFullString(); }

std::string StatsBuilder::statsFullString() const {
    std::string out;
    char line[128];
    // An empty provider shows as "CPU:-1%". The connection type follows on the same line, for
    // example "CPU:12% | relay".
    std::snprintf(line, sizeof line, "CPU:%ld%% | ", static_cast<long>(cpu_ ? cpu_() : -1));
    out += line;
    out += connectionType() + "\n";
    // Each block appears once its leading value has been seen; values still missing inside it
    // print as "(null)".
    if (captureWidth_) {
        out += "CV:" + shown(captureWidth_) + "x" + shown(captureHeight_) + " " + shown(captureFps_) + "fps\n";
        out += "SV:" + shown(sentWidth_) + "x" + shown(sentHeight_) + " " + shown(sentFps_) + "fps " +
               shown(videoSendCodec_) + "\n";
        out += "LVBR:" + shown(availableSendBw_) + "/" + shown(videoSendBitrate_) + "\n";
    }
    if (audioSendBitrate_) {
        out += "LA:" + shown(audioSendCodec_) + " | " + shown(audioSendBitrate_) + "\n";
        out += "LA:(rtt)" + shown(audioSendRtt_) + " | (lost)" + shown(audioSendLost_) + "\n";
    }
    if (recvWidth_) {
        out += "RV:" + shown(recvWidth_) + "x" + shown(recvHeight_) + " | " + shown(videoRecvCodec_) + "\n";
        // Received, decoded and output frame rates side by side, so a drop between two of them
        // shows where frames are lost.
        out += "RFPS:" + shown(recvFps_) + "/" + shown(decodedFps_) + "/" + shown(outputFps_) + "\n";
        out += "RVBR:" + shown(availableRecvBw_) + "/" + shown(videoRecvBitrate_) + "\n";
    }
    if (audioRecvBitrate_) {
        out += "RA:" + shown(audioRecvCodec_) + " | " + shown(audioRecvBitrate_) + " \n";
        out += "RA:(lost)" + shown(audioRecvLost_) + "\n";
    }
    return out;
}

}  // namespace quorvel::media
