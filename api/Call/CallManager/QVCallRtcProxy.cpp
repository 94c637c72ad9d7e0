/*
 * Runs the media connection of one call at a time. createRtc replaces any earlier connection, then
 * setRtcConfigure gathers the call options, applies the configuration, starts the caller's offer
 * and attaches waiting views. Later steps look the connection up through matching, so a step for
 * an ended or different call finds nothing. connectionLock_ covers the call id, the connection and
 * the waiting views together; the manager and the builder delegate have locks of their own, and
 * neither is held together with connectionLock_.
 */
#include "api/Call/CallManager/QVCallRtcProxy.h"

#include "api/Call/CallManager/IQVCallManager.h"
#include "api/Call/CallManager/QVCallManagerDelegate.h"
#include "api/Call/CallManager/QVCallOptions.h"
#include "api/Call/CallManager/QVCallRtcDelegate.h"
#include "media/rtc/qvrtcparameters.h"
#include "platform/dispatch.h"

namespace qvsdk {

using quorvel::media::QVRtcConnection;
using quorvel::platform::QVValue;

// Both weak links are cleared through their setters, and so under their locks.
QVCallRtcProxy::~QVCallRtcProxy() {
    setCallManager(nullptr);
    setDelegate(nullptr);
    // The connection is released, not hung up.
}

void QVCallRtcProxy::setCallManager(const std::shared_ptr<IQVCallManager>& manager) {
    std::lock_guard<std::recursive_mutex> lock(managerLock_);
    manager_ = manager;
}

void QVCallRtcProxy::setDelegate(const std::shared_ptr<QVCallBuilderDelegate>& delegate) {
    std::lock_guard<std::recursive_mutex> lock(delegateLock_);
    delegate_ = delegate;
}

void QVCallRtcProxy::sendPushMessage(const std::string&, const std::string& to, int) {
    std::weak_ptr<QVCallBuilderDelegate> weak;
    {
        std::lock_guard<std::recursive_mutex> lock(delegateLock_);
        // Checked first so that nothing is queued for a delegate that is already gone.
        if (delegate_.expired()) return;
        weak = delegate_;
    }
    // The task holds the delegate weakly: waiting on the main queue does not prolong its life, and
    // if it is destroyed before the task runs the notice is dropped. The lock is released by then,
    // so the application's code never runs under it.
    quorvel::platform::DispatchQueue::main()->async([weak, to] {
        if (auto delegate = weak.lock()) delegate->callRemoteOffline(to);
    });
}

bool QVCallRtcProxy::createRtc(std::shared_ptr<quorvel::QVCallRtcListener> listener, const std::string& callId,
                               const std::string& remoteName, bool isCaller, quorvel::qvcall::Type type,
                               const std::string& rtcConfig, const std::string& rtcConfig2) {
    // Refused before anything changes, so a bad request leaves a running call alone. It also means
    // that a live connection never has an empty call id.
    if (callId.empty() || remoteName.empty()) return false;
    {
        std::lock_guard<std::recursive_mutex> lock(connectionLock_);
        // A connection left from an earlier call is hung up before it is released, since releasing
        // alone does not hang up.
        if (connection_) {
            connection_->hangup();
            connection_.reset();
        }
        callId_ = callId;
        // Replacing the member lets go of the previous call's delegate, which endRtc had left in
        // place for late events.
        connectionDelegate_ = QVCallRtcDelegate::initWithListener(std::move(listener));
        connection_ = QVRtcConnection::initWithDelegate(connectionDelegate_, remoteName);
    }
    // Called after connectionLock_ is released, because it asks the manager for its options, and
    // the manager in turn calls back into this class.
    setRtcConfigure(type, isCaller, rtcConfig, rtcConfig2);
    return true;
}

// Needs non-null options; setRtcConfigure sees to that. For a callee's voice call with default
// options the result holds pranswer disabling false, audio limit 32, width, height and video limit
// 0, both video flags false and both audio flags true.
std::string QVCallRtcProxy::configurationJson(const std::shared_ptr<QVCallOptions>& options, bool isCaller,
                                              quorvel::qvcall::Type type) {
    namespace keys = quorvel::media;
    QVValue::Dictionary d;
    // A callee's connection waits for its user's answer, whatever a peer's record asked for.
    if (!isCaller) d[keys::kRtcKV_DisablePranswer_Boolean] = QVValue::boolean(false);
    if (options->maxAudioKbps() > 0) d[keys::kRtcKV_MaxAudioKbps_Long] = QVValue::int64(options->maxAudioKbps());
    int64_t width = 0;
    int64_t height = 0;
    switch (options->videoResolution()) {
        case 1: width = 352, height = 288; break;
        case 2: width = 640, height = 480; break;
        case 3: width = 1280, height = 720; break;
        // Adaptive and unknown resolutions are written as 0×0 here, whereas QVCallOptions gives
        // the core -1×-1 for adaptive and no new size for an unknown value.
        default: break;
    }
    d[keys::kRtcvKV_VideoWidth_Long] = QVValue::int64(width);
    d[keys::kRtcvKV_VideoHeight_Long] = QVValue::int64(height);
    d[keys::kRtcKV_MaxVideoKbps_Long] = QVValue::int64(options->maxVideoKbps());
    // A call of any other type gets no capture or receive entries at all, and the custom video
    // source is named only for video calls.
    if (type == quorvel::qvcall::VOICE || type == quorvel::qvcall::VIDEO) {
        const bool video = type == quorvel::qvcall::VIDEO;
        d[keys::kRtcKV_CaptureVideo_Boolean] = QVValue::boolean(video);
        d[keys::kRtcKV_RecvVideo_Boolean] = QVValue::boolean(video);
        d[keys::kRtcKV_CaptureAudio_Boolean] = QVValue::boolean(true);
        d[keys::kRtcKV_RecvAudio_Boolean] = QVValue::boolean(true);
        if (video) d[keys::kRtcKV_CustomVideoSource_Boolean] = QVValue::boolean(options->enableCustomizeVideoData());
    }
    std::string json;
    // A failed conversion gives an empty text, which setRtcConfigure skips, so the call goes on
    // without the options' configuration.
    if (!QVValue(std::move(d)).toJson(json)) json.clear();
    return json;
}

void QVCallRtcProxy::setRtcConfigure(quorvel::qvcall::Type type, bool isCaller, const std::string& rtcConfig,
                                     const std::string& rtcConfig2) {
    std::shared_ptr<QVCallOptions> options;
    {
        std::lock_guard<std::recursive_mutex> lock(managerLock_);
        // The manager is locked only long enough to fetch the options. If it is gone, or returns
        // none, the defaults are used.
        if (auto manager = manager_.lock()) options = manager->getCallOptions();
    }
    if (!options) options = QVCallOptions::init();
    const std::string json = configurationJson(options, isCaller, type);

    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    // The connection lock was free in the meantime, so the connection may already have been ended.
    if (!connection_) return;
    // The resulting reports come back through QVCallRtcDelegate::rtcConnectionDidGetStats.
    connection_->setStatsEnable(true);
    // The order is fixed: the caller of createRtc supplies the first and last texts, with the
    // options' text between them. All are applied before createOffer, so that the offer is made
    // from the complete configuration.
    if (!rtcConfig.empty()) connection_->setConfigureJson(rtcConfig);
    if (!json.empty()) connection_->setConfigureJson(json);
    if (!rtcConfig2.empty()) connection_->setConfigureJson(rtcConfig2);
    // Only the calling side starts here; a callee's connection is left until createRtcAnswer.
    if (isCaller) connection_->createOffer();
    // Views set for this call before its connection existed; those of any other call are dropped.
    if (pendingLocalView_ && pendingLocalViewCallId_ == callId_) connection_->setLocalVideoView(pendingLocalView_);
    if (pendingRemoteView_ && pendingRemoteViewCallId_ == callId_) {
        connection_->setRemoteVideoView(pendingRemoteView_);
    }
    // Cleared whether or not they matched, so a view can't turn up in a later call and the proxy
    // keeps no reference to it.
    pendingLocalView_.reset();
    pendingRemoteView_.reset();
    pendingLocalViewCallId_.clear();
    pendingRemoteViewCallId_.clear();
}

std::shared_ptr<QVRtcConnection> QVCallRtcProxy::matching(const std::string& callId) {
    // Takes no lock itself. With "a" as the current call, asking for "b" gives null, which callers
    // treat as nothing to do.
    if (!connection_ || callId != callId_) return nullptr;
    return connection_;
}

bool QVCallRtcProxy::setRtcRemoteJson(const std::string& callId, const std::string& json) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    auto c = matching(callId);
    // A description for another call counts as success, so a late message is not reported as a
    // failure. For the current call the result tells whether setRemoteJson returned a value.
    return !c || c->setRemoteJson(QVValue(json)).has_value();
}

void QVCallRtcProxy::createRtcAnswer(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    if (auto c = matching(callId)) c->createAnswer();
}

void QVCallRtcProxy::updateRtc(const std::string& callId, quorvel::qvcall::StreamControlType type) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    auto c = matching(callId);
    if (!c) return;
    switch (type) {
        // Voice is paused by muting and video by stopping capture; the connection itself stays up,
        // so resuming needs no new negotiation here. Other control types change nothing.
        case quorvel::qvcall::PAUSE_VOICE: c->setMuteEnabled(true); break;
        case quorvel::qvcall::RESUME_VOICE: c->setMuteEnabled(false); break;
        case quorvel::qvcall::PAUSE_VIDEO: c->stopCapture(); break;
        case quorvel::qvcall::RESUME_VIDEO: c->startCapture(); break;
        default: break;
    }
}

void QVCallRtcProxy::endRtc(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    auto c = matching(callId);
    // A second end for the same call, or a late one for an earlier call, stops here and leaves the
    // current connection untouched.
    if (!c) return;
    // With the id cleared first, a lookup for this call already fails while the hang-up runs. The
    // local pointer c keeps the connection alive past the reset below.
    callId_.clear();
    c->hangup();
    connection_.reset();
    pendingLocalView_.reset();
    pendingRemoteView_.reset();
    // The connection's delegate stays until the next call: the close after the hang-up still
    // reaches the call.
}

std::string QVCallRtcProxy::getRtcReport(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    auto c = matching(callId);
    // An empty text means that the id has no connection.
    return c ? c->getReportString() : std::string();
}

void QVCallRtcProxy::switchCamera(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    if (auto c = matching(callId)) c->switchCamera();
}

std::shared_ptr<QVRtcConnection> QVCallRtcProxy::getRtc(const std::string& callId) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    // The caller receives a shared pointer that outlives the lock, so it may still hold the
    // connection after endRtc has hung it up.
    return matching(callId);
}

void QVCallRtcProxy::setRtcLocalView(const std::string& callId, std::shared_ptr<quorvel::media::QVCallLocalView> view) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    if (auto c = matching(callId)) {
        c->setLocalVideoView(std::move(view));
    } else {
        // One view waits per side, together with its id, and a later one replaces both. With no
        // connection yet, a view set for "b" is applied when "b" is created and dropped when "c"
        // is created instead.
        pendingLocalView_ = std::move(view);
        pendingLocalViewCallId_ = callId;
    }
}

void QVCallRtcProxy::setRtcRemoteView(const std::string& callId,
                                      std::shared_ptr<quorvel::media::QVCallRemoteView> view) {
    std::lock_guard<std::recursive_mutex> lock(connectionLock_);
    if (auto c = matching(callId)) {
        c->setRemoteVideoView(std::move(view));
    } else {
        // The remote view waits separately from the local one, so the two may carry different call
        // ids.
        pendingRemoteView_ = std::move(view);
        pendingRemoteViewCallId_ = callId;
    }
}

}  // namespace qvsdk
