#pragma once
// What the call core offers to and needs of the call API: the call configuration, the media
// statistics record, the listener of call events, the listener of conference invitations, and the
// media side (the RTC proxy and the listener through which a media connection reports back).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "src/call/qvcalltypes.h"

namespace quorvel {

class QVCallSession;
class QVError;

// The call configuration, shared by pointer between the call API and the core.
struct QVCallConfigs {
    bool sendPushIfOffline = false;
    int64_t videoWidth = -1;
    int64_t videoHeight = -1;
    int64_t maxVideoKbps = 0;
    int32_t pingInterval = 30;  // seconds
    int64_t maxAudioKbps = 32;
    bool enableCustomizeVideoData = false;
    bool enableReportQuality = false;
};

// The media statistics of a call; every accessor takes the record's own lock.
class QVCallSessionStatistics {
public:
    std::string getConnType() const {
        std::lock_guard<std::recursive_mutex> g(mMutex);
        return mConnType;
    }
    void setConnType(const std::string& value) {
        std::lock_guard<std::recursive_mutex> g(mMutex);
        mConnType = value;
    }

#define QV_CALL_STATISTIC(name, setter)                   \
    int32_t name() const {                                \
        std::lock_guard<std::recursive_mutex> g(mMutex);  \
        return m_##name;                                  \
    }                                                     \
    void setter(int32_t value) {                          \
        std::lock_guard<std::recursive_mutex> g(mMutex);  \
        m_##name = value;                                 \
    }
    QV_CALL_STATISTIC(connectionRtt, setConnectionRtt)
    QV_CALL_STATISTIC(localAudioRtt, setLocalAudioRtt)
    QV_CALL_STATISTIC(remoteWidth, setRemoteWidth)
    QV_CALL_STATISTIC(remoteHeight, setRemoteHeight)
    QV_CALL_STATISTIC(localEncodedFps, setLocalEncodedFps)
    QV_CALL_STATISTIC(remoteFps, setRemoteFps)
    QV_CALL_STATISTIC(localVideoPacketsLostRate, setLocalVideoPacketsLostRate)
    QV_CALL_STATISTIC(localAudioPacketsLostRate, setLocalAudioPacketsLostRate)
    QV_CALL_STATISTIC(remoteVideoPacketsLostRate, setRemoteVideoPacketsLostRate)
    QV_CALL_STATISTIC(remoteAudioPacketsLostRate, setRemoteAudioPacketsLostRate)
    QV_CALL_STATISTIC(localVideoActualBps, setLocalVideoActualBps)
    QV_CALL_STATISTIC(remoteAudioBps, setRemoteAudioBps)
    QV_CALL_STATISTIC(remoteVideoBps, setRemoteVideoBps)
#undef QV_CALL_STATISTIC

    // The lock, for readers that take several numbers as one snapshot.
    std::recursive_mutex& mutex() const { return mMutex; }

private:
    mutable std::recursive_mutex mMutex;
    std::string mConnType;
    int32_t m_connectionRtt = 0;
    int32_t m_localAudioRtt = 0;
    int32_t m_remoteWidth = 0;
    int32_t m_remoteHeight = 0;
    int32_t m_localEncodedFps = 0;
    int32_t m_remoteFps = 0;
    int32_t m_localVideoPacketsLostRate = 0;
    int32_t m_localAudioPacketsLostRate = 0;
    int32_t m_remoteVideoPacketsLostRate = 0;
    int32_t m_remoteAudioPacketsLostRate = 0;
    int32_t m_localVideoActualBps = 0;
    int32_t m_remoteAudioBps = 0;
    int32_t m_remoteVideoBps = 0;
};

// How one media connection reports back to its call session.
class QVCallRtcListener {
public:
    virtual ~QVCallRtcListener() = default;
    virtual void onReceiveLocalSdp(const std::string& sdp) = 0;
    virtual void onReceiveLocalCandidate(const std::string& candidate) = 0;
    virtual void onReceiveLocalCandidateCompleted() = 0;
    virtual void onReceiveSetup(const std::string& text) = 0;
    virtual void onReceiveClose(const std::string& text) = 0;
    virtual void onReceiveError(std::shared_ptr<QVError> error) = 0;
    virtual void onReceiveCallStatistics(std::shared_ptr<QVCallSessionStatistics> statistics) = 0;
    virtual void onReceiveNetworkConnected() = 0;
    virtual void onReceiveNetworkDisconnected() = 0;
};

// The media side, implemented by the call API over one media connection per call.
class QVCallRtcProxyInterface {
public:
    virtual ~QVCallRtcProxyInterface() = default;
    // The application is asked to notify the offline callee.
    virtual void sendPushMessage(const std::string& from, const std::string& to, int type) = 0;
    // True when a media connection was created for the call; it reports through `listener`.
    virtual bool createRtc(std::shared_ptr<QVCallRtcListener> listener, const std::string& callId,
                           const std::string& remoteName, bool isCaller, qvcall::Type type,
                           const std::string& rtcConfig, const std::string& rtcConfig2) = 0;
    // False when the call's media connection refused the record (one it could not read).
    virtual bool setRtcRemoteJson(const std::string& callId, const std::string& json) = 0;
    virtual void createRtcAnswer(const std::string& callId) = 0;
    virtual void updateRtc(const std::string& callId, qvcall::StreamControlType type) = 0;
    virtual void endRtc(const std::string& callId) = 0;
    virtual std::string getRtcReport(const std::string& callId) = 0;
    virtual void switchCamera(const std::string& callId) = 0;
};

// Call events, delivered one at a time on the session manager's callback thread.
class QVCallManagerListener {
public:
    virtual ~QVCallManagerListener() = default;
    // Never raised by the core.
    virtual void onRecvCallFeatureUnsupported(std::shared_ptr<QVCallSession> session, std::shared_ptr<QVError> error) {
        (void)session;
        (void)error;
    }
    virtual void onRecvCallIncoming(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void onRecvCallConnected(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void onRecvCallAccepted(std::shared_ptr<QVCallSession> session) { (void)session; }
    virtual void onRecvCallEnded(std::shared_ptr<QVCallSession> session, qvcall::EndReason reason,
                                 std::shared_ptr<QVError> error) {
        (void)session;
        (void)reason;
        (void)error;
    }
    virtual void onRecvCallNetworkStatusChanged(std::shared_ptr<QVCallSession> session, qvcall::NetworkStatus status) {
        (void)session;
        (void)status;
    }
    virtual void onRecvCallStateChanged(std::shared_ptr<QVCallSession> session, qvcall::StreamControlType type) {
        (void)session;
        (void)type;
    }
};

// Receives conference invitations, on the call manager's incoming thread.
class QVCallConferenceListener {
public:
    virtual ~QVCallConferenceListener() = default;
    // `inviter` is the user name of the invitation's sender as the server stamped it.
    virtual void onReceiveInvite(const std::string& conferenceId, const std::string& password,
                                 const std::string& ext, const std::string& inviter) = 0;
};

}  // namespace quorvel
