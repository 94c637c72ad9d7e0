#pragma once
// Connection statistics: the record one connection reports once a second, and the builder that
// makes it from the engine's legacy statistics reports.
//
// Rates are the integer in front of a rate text: kilobits per second above 1000 bit/s, bits per
// second otherwise (850 bit/s gives 850, 1,500,000 bit/s gives 1500). Loss rates are percent over
// a sliding window of 2 to 3.3 s. Wall time (the loss windows) and steady time (the bitrate
// trackers) come from the media clock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"
#include "media/rtc/qvproperty.h"

namespace quorvel::media {

class QVRtcStatistics {
    QV_PROPERTY(std::string, connectionType, setConnectionType, {})
    QV_PROPERTY(int64_t, connectionRtt, setConnectionRtt, 0)
    QV_PROPERTY(int64_t, localCaptureWidth, setLocalCaptureWidth, 0)
    QV_PROPERTY(int64_t, localCaptureHeight, setLocalCaptureHeight, 0)
    QV_PROPERTY(int64_t, localCaptureFps, setLocalCaptureFps, 0)
    QV_PROPERTY(int64_t, localEncodedWidth, setLocalEncodedWidth, 0)
    QV_PROPERTY(int64_t, localEncodedHeight, setLocalEncodedHeight, 0)
    QV_PROPERTY(int64_t, localEncodedFps, setLocalEncodedFps, 0)
    QV_PROPERTY(int64_t, localVideoActualBps, setLocalVideoActualBps, 0)
    QV_PROPERTY(int64_t, localVideoTargetBps, setLocalVideoTargetBps, 0)
    QV_PROPERTY(int64_t, localVideoPackets, setLocalVideoPackets, 0)
    QV_PROPERTY(int64_t, localVideoPacketsLost, setLocalVideoPacketsLost, 0)
    QV_PROPERTY(int64_t, localVideoPacketsLostRate, setLocalVideoPacketsLostRate, 0)
    QV_PROPERTY(int64_t, localVideoRtt, setLocalVideoRtt, 0)
    QV_PROPERTY(int64_t, localVideoBytes, setLocalVideoBytes, 0)
    QV_PROPERTY(int64_t, localAudioPackets, setLocalAudioPackets, 0)
    QV_PROPERTY(int64_t, localAudioPacketsLost, setLocalAudioPacketsLost, 0)
    QV_PROPERTY(int64_t, localAudioPacketsLostRate, setLocalAudioPacketsLostRate, 0)
    QV_PROPERTY(int64_t, localAudioBps, setLocalAudioBps, 0)
    QV_PROPERTY(int64_t, localAudioRtt, setLocalAudioRtt, 0)
    QV_PROPERTY(int64_t, localAudioBytes, setLocalAudioBytes, 0)
    QV_PROPERTY(int64_t, remoteWidth, setRemoteWidth, 0)
    QV_PROPERTY(int64_t, remoteHeight, setRemoteHeight, 0)
    QV_PROPERTY(int64_t, remoteFps, setRemoteFps, 0)
    QV_PROPERTY(int64_t, remoteVideoPackets, setRemoteVideoPackets, 0)
    QV_PROPERTY(int64_t, remoteVideoPacketsLost, setRemoteVideoPacketsLost, 0)
    QV_PROPERTY(int64_t, remoteVideoPacketsLostRate, setRemoteVideoPacketsLostRate, 0)
    QV_PROPERTY(int64_t, remoteVideoBps, setRemoteVideoBps, 0)
    QV_PROPERTY(int64_t, remoteVideoBytes, setRemoteVideoBytes, 0)
    QV_PROPERTY(int64_t, remoteAudioPackets, setRemoteAudioPackets, 0)
    QV_PROPERTY(int64_t, remoteAudioPacketsLost, setRemoteAudioPacketsLost, 0)
    QV_PROPERTY(int64_t, remoteAudioPacketsLostRate, setRemoteAudioPacketsLostRate, 0)
    QV_PROPERTY(int64_t, remoteAudioBps, setRemoteAudioBps, 0)
    QV_PROPERTY(int64_t, remoteAudioBytes, setRemoteAudioBytes, 0)
    QV_PROPERTY(std::string, fullStatsString, setFullStatsString, {})

public:
    // (Defined in the library: applications include this header as C++17.)
    bool operator==(const QVRtcStatistics&) const;
};

// A byte counter turned into a rate (steady media time).
class BitrateTracker {
public:
    void updateBitrateWithCurrentByteCount(int64_t byteCount);
    double bitrate() const { return bitrate_; }
    std::string bitrateString() const { return bitrateStringForBitrate(bitrate_); }
    // "%.0fKbps" of the rate times 0.001 above 1000 bit/s, else "%.0fbps".
    static std::string bitrateStringForBitrate(double bitrate);

private:
    double previousTime_ = 0;
    int64_t previousCount_ = 0;
    double bitrate_ = 0;
};

// A loss rate over a sliding window.
class LostAverage {
public:
    static constexpr int64_t minWinSize_ = 2000;
    static constexpr int64_t maxWinSize_ = 3300;
    int64_t update(int64_t lost, int64_t total, int64_t nowMs, bool expire);
    void popExpire(int64_t nowMs);
    int64_t average() const { return average_; }
    size_t samples() const { return history_.size(); }

private:
    struct Sample {
        int64_t time, lost, total;
    };
    int64_t average_ = 0;
    std::deque<Sample> history_;
};

class StatsBuilder {
public:
    using Text = std::optional<std::string>;
    StatsBuilder();

    void parseStatsReports(const std::vector<engine::LegacyStatsReport>& reports);
    QVRtcStatistics statistics();
    QVRtcStatistics pureStatistics();
    std::string statsString() const;
    std::string connectionType() const;
    Text getAudioSendCodec() const { return audioSendCodec_; }
    Text getVideoSendCodec() const { return videoSendCodec_; }
    Text getAudioRecvCodec() const { return audioRecvCodec_; }
    Text getVideoRecvCodec() const { return videoRecvCodec_; }
    static std::map<std::string, std::vector<std::string>> dictionaryForReport(const engine::LegacyStatsReport& report);

    // The CPU figure of the display text (the process's load by default; tests fix it).
    void setCpuUsageProvider(std::function<int64_t()> provider) { cpu_ = std::move(provider); }

private:
    std::string statsFullString() const;
    void parseConnection(const engine::LegacyStatsReport& r);
    void parseBandwidth(const engine::LegacyStatsReport& r);
    void parseAudioSend(const engine::LegacyStatsReport& r);
    void parseVideoSend(const engine::LegacyStatsReport& r);
    void parseAudioRecv(const engine::LegacyStatsReport& r);
    void parseVideoRecv(const engine::LegacyStatsReport& r);

    std::function<int64_t()> cpu_;
    // Connection.
    Text connRtt_, localCandidateType_, remoteCandidateType_;
    // Bandwidth (rate texts).
    Text availableSendBw_, availableRecvBw_;
    // Audio send.
    Text audioSendCodec_, audioSendBitrate_, audioSendBytes_, audioSendRtt_, audioSendLost_, audioSendPackets_;
    // Video send.
    Text videoSendCodec_, captureWidth_, captureHeight_, captureFps_, sentWidth_, sentHeight_, sentFps_;
    Text videoSendBitrate_, videoSendBytes_, videoSendRtt_, videoSendLost_, videoSendPackets_;
    // Audio receive.
    Text audioRecvCodec_, audioRecvBitrate_, audioRecvBytes_, audioRecvLost_, audioRecvPackets_;
    // Video receive.
    Text recvWidth_, recvHeight_, recvFps_, decodedFps_, outputFps_;
    Text videoRecvBitrate_, videoRecvBytes_, videoRecvLost_, videoRecvPackets_, videoRecvCodec_;

    BitrateTracker audioSendTracker_, audioRecvTracker_, videoSendTracker_, videoRecvTracker_;
    LostAverage localVideoLost_, localAudioLost_, remoteVideoLost_, remoteAudioLost_;
};

}  // namespace quorvel::media
