#pragma once
// QVCallOptions: the application's settings for one-to-one calls.
//
// Most settings are written through at once into the call configuration the options share with
// the call core (the call manager hands the core that record in setCallOptions). The minimum video
// rate, the fixed resolution and the maximum frame rate act at once on every media connection of
// the process. The rest are read when a call's media connection is configured.

#include <cstdint>
#include <memory>
#include <string>

#include "include/lumatrine/export.h"

namespace quorvel {
struct QVCallConfigs;
}

class QV_EXPORT QVCallOptions {
public:
    QVCallOptions();
    static std::shared_ptr<QVCallOptions> init() { return std::make_shared<QVCallOptions>(); }

    // Seconds between keep-alives of a call; the core uses at least 10.
    int pingInterval() const { return _pingInterval; }
    void setPingInterval(int value);
    // Whether the application is asked to notify a callee who is offline.
    bool isSendPushIfOffline() const { return _isSendPushIfOffline; }
    void setIsSendPushIfOffline(bool value);
    // Kept for the application; the library does not send it.
    const std::string& offlineMessageText() const { return _offlineMessageText; }
    void setOfflineMessageText(const std::string& value) { _offlineMessageText = value; }
    // 0 adaptive, 1 352×288, 2 640×480, 3 1280×720; another value leaves the core's size alone.
    int videoResolution() const { return _videoResolution; }
    void setVideoResolution(int value);
    int64_t maxVideoKbps() const { return _maxVideoKbps; }
    void setMaxVideoKbps(int64_t value);
    // Process-wide: every media connection.
    int minVideoKbps() const { return _minVideoKbps; }
    void setMinVideoKbps(int value);
    bool isFixedVideoResolution() const { return _isFixedVideoResolution; }
    void setIsFixedVideoResolution(bool value);
    int maxVideoFrameRate() const { return _maxVideoFrameRate; }
    void setMaxVideoFrameRate(int value);
    // 0 or less leaves the connection's own audio limit.
    int64_t maxAudioKbps() const { return _maxAudioKbps; }
    void setMaxAudioKbps(int64_t value);
    // Video calls take their video from the application (inputVideo... of the call manager).
    bool enableCustomizeVideoData() const { return _enableCustomizeVideoData; }
    void setEnableCustomizeVideoData(bool value);
    // Calls started with startCall watch their network quality.
    bool enableReportQuality() const { return _enableReportQuality; }
    void setEnableReportQuality(bool value);
    // Older name of maxVideoKbps.
    [[deprecated("use maxVideoKbps")]] int64_t videoKbps() const { return maxVideoKbps(); }
    [[deprecated("use setMaxVideoKbps")]] void setVideoKbps(int64_t value) { setMaxVideoKbps(value); }

    // The configuration shared with the call core (made on first use when the options hold none).
    std::shared_ptr<quorvel::QVCallConfigs> getCoreConfigs();

private:
    void applyVideoResolution();

    int _pingInterval = 30;
    bool _isSendPushIfOffline = false;
    std::string _offlineMessageText = "You have incoming call...";
    int _videoResolution = 0;
    int64_t _maxVideoKbps = 0;
    int _minVideoKbps = 0;
    bool _isFixedVideoResolution = false;
    int _maxVideoFrameRate = 0;
    int64_t _maxAudioKbps = 32;
    bool _enableCustomizeVideoData = false;
    bool _enableReportQuality = false;
    std::shared_ptr<quorvel::QVCallConfigs> _coreConfigs;
};
