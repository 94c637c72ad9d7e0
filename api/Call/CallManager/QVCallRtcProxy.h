#pragma once
// qvsdk::QVCallRtcProxy: the call core's media side. The core drives every media step of a
// one-to-one call through it; it holds at most one media connection, bound to one call id, and
// does nothing for any other id. It builds the connection's configuration from the call
// options, makes the connection's delegate (which reports back to the core's call), keeps video
// views that come before the connection and applies them once it exists, and passes the core's
// offline-callee notice to the application's builder delegate on the main queue.
//
// The core calls it from its call threads under its proxy lock; the call manager calls getRtc
// and setRtcView from the application's threads. Three locks guard the manager link, the
// builder delegate and the connection state; the connection itself works on its own queue.

#include <memory>
#include <mutex>
#include <string>

#include "media/rtc/QVRtcConnection.h"
#include "src/call/qvcallinterfaces.h"

class IQVCallManager;
class QVCallBuilderDelegate;
class QVCallOptions;

namespace qvsdk {

class QVCallRtcDelegate;

class QVCallRtcProxy : public quorvel::QVCallRtcProxyInterface {
public:
    QVCallRtcProxy() = default;
    ~QVCallRtcProxy() override;
    QVCallRtcProxy(const QVCallRtcProxy&) = delete;
    QVCallRtcProxy& operator=(const QVCallRtcProxy&) = delete;

    // --- the core's media interface ---
    void sendPushMessage(const std::string& from, const std::string& to, int type) override;
    bool createRtc(std::shared_ptr<quorvel::QVCallRtcListener> listener, const std::string& callId,
                   const std::string& remoteName, bool isCaller, quorvel::qvcall::Type type,
                   const std::string& rtcConfig, const std::string& rtcConfig2) override;
    bool setRtcRemoteJson(const std::string& callId, const std::string& json) override;
    void createRtcAnswer(const std::string& callId) override;
    void updateRtc(const std::string& callId, quorvel::qvcall::StreamControlType type) override;
    void endRtc(const std::string& callId) override;
    std::string getRtcReport(const std::string& callId) override;
    void switchCamera(const std::string& callId) override;

    // --- for the call manager ---
    // The manager whose call options configure each connection (held weakly: the manager owns
    // the proxy). Without one, default options apply.
    void setCallManager(const std::shared_ptr<IQVCallManager>& manager);
    void setDelegate(const std::shared_ptr<QVCallBuilderDelegate>& delegate);
    // The connection of the call, or null.
    std::shared_ptr<quorvel::media::QVRtcConnection> getRtc(const std::string& callId);
    // Applies the view to the call's connection, or keeps it for that call's connection to come
    // (the next connection of any other call drops it).
    void setRtcLocalView(const std::string& callId, std::shared_ptr<quorvel::media::QVCallLocalView> view);
    void setRtcRemoteView(const std::string& callId, std::shared_ptr<quorvel::media::QVCallRemoteView> view);

    // The configuration text the options give for a call (pretty-printed JSON).
    static std::string configurationJson(const std::shared_ptr<QVCallOptions>& options, bool isCaller,
                                         quorvel::qvcall::Type type);

private:
    void setRtcConfigure(quorvel::qvcall::Type type, bool isCaller, const std::string& rtcConfig,
                         const std::string& rtcConfig2);
    // The connection when the id matches the current call, else null (under the connection lock).
    std::shared_ptr<quorvel::media::QVRtcConnection> matching(const std::string& callId);

    std::recursive_mutex managerLock_;
    std::weak_ptr<IQVCallManager> manager_;
    std::recursive_mutex delegateLock_;
    std::weak_ptr<QVCallBuilderDelegate> delegate_;
    std::recursive_mutex connectionLock_;
    std::string callId_;
    std::shared_ptr<QVCallRtcDelegate> connectionDelegate_;
    std::shared_ptr<quorvel::media::QVRtcConnection> connection_;
    // Views set before their call's connection existed, with the call id each was set for.
    std::shared_ptr<quorvel::media::QVCallLocalView> pendingLocalView_;
    std::string pendingLocalViewCallId_;
    std::shared_ptr<quorvel::media::QVCallRemoteView> pendingRemoteView_;
    std::string pendingRemoteViewCallId_;
};

}  // namespace qvsdk
