/*
 * Keeps each setting in a field, which the getters return, and passes most of them on as they are
 * set: either into the shared core record or to static setters of the media connection. The fields
 * matter beyond the getters, since QVCallRtcProxy::configurationJson reads several of them when a
 * connection is configured. A field holds the value as the application gave it, even where the
 * core receives an adjusted one or none.
 */
#include "api/Call/CallManager/QVCallOptions.h"

#include <algorithm>

#include "media/rtc/QVRtcConnection.h"
#include "src/call/qvcallinterfaces.h"

namespace {
// The shortest keep-alive interval the core accepts, in seconds.
constexpr int kCallOptionsMinPingInterval = 10;
}  // namespace

QVCallOptions::QVCallOptions() : _coreConfigs(std::make_shared<quorvel::QVCallConfigs>()) {
    _coreConfigs->sendPushIfOffline = _isSendPushIfOffline;
}

std::shared_ptr<quorvel::QVCallConfigs> QVCallOptions::getCoreConfigs() {
    if (!_coreConfigs) {
        _coreConfigs = std::make_shared<quorvel::QVCallConfigs>();
        _coreConfigs->sendPushIfOffline = _isSendPushIfOffline;
        _coreConfigs->maxVideoKbps = _maxVideoKbps;
        applyVideoResolution();
    }
    return _coreConfigs;
}

void QVCallOptions::setPingInterval(int value) {
    _pingInterval = value;
    // Only the core's copy is raised to the minimum: after setPingInterval(5) the getter returns 5
    // and the core has 10, while 30 is 30 in both.
    getCoreConfigs()->pingInterval = std::max(value, kCallOptionsMinPingInterval);
}

void QVCallOptions::setIsSendPushIfOffline(bool value) {
    _isSendPushIfOffline = value;
    getCoreConfigs()->sendPushIfOffline = value;
}

void QVCallOptions::setVideoResolution(int value) {
    _videoResolution = value;
    applyVideoResolution();
}

// Writes through _coreConfigs directly, so the record must exist before this is called.
void QVCallOptions::applyVideoResolution() {
    int64_t width = 0;
    int64_t height = 0;
    switch (_videoResolution) {
        case 0: width = -1, height = -1; break;
        case 1: width = 352, height = 288; break;
        case 2: width = 640, height = 480; break;
        case 3: width = 1280, height = 720; break;
        // Returning before the two writes keeps width and height a matching pair. With 3 set and
        // then 7, the getter returns 7 and the record still holds 1280×720.
        default: return;  // the core keeps its size
    }
    _coreConfigs->videoWidth = width;
    _coreConfigs->videoHeight = height;
}

void QVCallOptions::setMaxVideoKbps(int64_t value) {
    _maxVideoKbps = value;
    getCoreConfigs()->maxVideoKbps = value;
}

void QVCallOptions::setMinVideoKbps(int value) {
    _minVideoKbps = value;
    // A static call that takes no connection, so it also reaches connections configured from other
    // options; the field serves only this object's getter.
    quorvel::media::QVRtcConnection::setMinVideoKbps(value);
}

void QVCallOptions::setIsFixedVideoResolution(bool value) {
    _isFixedVideoResolution = value;
    quorvel::media::QVRtcConnection::enableFixedVideoResolution(value);
}

void QVCallOptions::setMaxVideoFrameRate(int value) {
    _maxVideoFrameRate = value;
    quorvel::media::QVRtcConnection::setMaxVideoFrameRate(value);
}

void QVCallOptions::setMaxAudioKbps(int64_t value) {
    // A value of 0 or less is stored in both places, but configurationJson then leaves the audio
    // limit out of the connection's configuration.
    _maxAudioKbps = value;
    getCoreConfigs()->maxAudioKbps = value;
}

void QVCallOptions::setEnableCustomizeVideoData(bool value) {
    _enableCustomizeVideoData = value;
    getCoreConfigs()->enableCustomizeVideoData = value;
}

void QVCallOptions::setEnableReportQuality(bool value) {
    _enableReportQuality = value;
    getCoreConfigs()->enableReportQuality = value;
}
