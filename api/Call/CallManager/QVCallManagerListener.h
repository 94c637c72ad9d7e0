#pragma once
// qvsdk::QVCallManagerListener: turns the call core's events into calls of the application's
// call delegates. Each event that carries a call is wrapped in one new QVCallSession and sent
// under its current delegate name, then under its older one, to every delegate on its own queue.
//
// The core calls it on its callback thread, one event at a time; delivery is asynchronous, so
// that thread never waits for the application.

#include <memory>
#include <mutex>
#include <string>

#include "api/Call/CallManager/IQVCallManager.h"
#include "api/Call/CallManager/QVCallManagerDelegate.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "platform/dispatch.h"
#include "src/call/qvcallinterfaces.h"

namespace qvsdk {

class QVCallManagerListener : public quorvel::QVCallManagerListener {
public:
    QVCallManagerListener() = default;
    // The manager the calls this listener reports belong to (their options come from it).
    void setCallManager(std::weak_ptr<IQVCallManager> manager) { manager_ = std::move(manager); }
    // The login the reports belong to (see QVMulticastDelegate::bindToSession): an event of a
    // login that has ended by the time it is delivered is dropped.
    void bindToSession(QVMulticastDelegate<QVCallManagerDelegate>::SessionSource source) {
        delegates_.bindToSession(std::move(source));
    }

    void onRecvCallFeatureUnsupported(std::shared_ptr<quorvel::QVCallSession> session,
                                      std::shared_ptr<quorvel::QVError> error) override;
    void onRecvCallIncoming(std::shared_ptr<quorvel::QVCallSession> session) override;
    void onRecvCallConnected(std::shared_ptr<quorvel::QVCallSession> session) override;
    void onRecvCallAccepted(std::shared_ptr<quorvel::QVCallSession> session) override;
    void onRecvCallEnded(std::shared_ptr<quorvel::QVCallSession> session, quorvel::qvcall::EndReason reason,
                         std::shared_ptr<quorvel::QVError> error) override;
    void onRecvCallNetworkStatusChanged(std::shared_ptr<quorvel::QVCallSession> session,
                                        quorvel::qvcall::NetworkStatus status) override;
    void onRecvCallStateChanged(std::shared_ptr<quorvel::QVCallSession> session,
                                quorvel::qvcall::StreamControlType type) override;

    // A null queue means the main queue; a null delegate is ignored.
    void addDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate,
                     quorvel::platform::DispatchQueuePtr queue);
    void removeDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate);
    // The media engine activated the audio session with `category`.
    void onRecvCustomAudioSessionCategoryOptions(const std::string& category);

private:
    std::weak_ptr<IQVCallManager> manager_;
    std::mutex delegateLock_;
    QVMulticastDelegate<QVCallManagerDelegate> delegates_;
};

}  // namespace qvsdk
