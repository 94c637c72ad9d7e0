/*
 * Wraps the core session of a call event once and hands that same wrapper to two delegate methods
 * in a row, so both names of the event refer to one object. Core enums leave here as plain ints
 * and a core error as the public error, which keeps core types out of the delegate calls. The
 * audio category event carries no session and goes out as it came. Changes to the set of delegates
 * are made under delegateLock_.
 */
#include "api/Call/CallManager/QVCallManagerListener.h"

#include "api/Call/QVLog.h"
#include "api/Helper/QVErrorSeam.h"
#include "src/call/qvcallsession.h"
#include "src/runtime/qverror.h"

namespace qvsdk {

void QVCallManagerListener::onRecvCallFeatureUnsupported(std::shared_ptr<quorvel::QVCallSession>,
                                                         std::shared_ptr<quorvel::QVError>) {
    // Reaches no delegate.
}

void QVCallManagerListener::onRecvCallIncoming(std::shared_ptr<quorvel::QVCallSession> session) {
    // The session is given up to the wrapper here, so the rest of the handler must work with call
    // and not touch session again.
    auto call = QVCallSession::initWithCoreCall(std::move(session));
    // With no wrapper the event ends here: neither delegate method is sent, and the log line below
    // would otherwise read callId() through a null pointer.
    if (!call) return;
    QVLog::log("QVCallManagerListener::onRecvCallIncoming " + call->callId());
    delegates_.send(&QVCallManagerDelegate::callDidReceive, call);
    delegates_.send(&QVCallManagerDelegate::didReceiveCallIncoming, call);
}

void QVCallManagerListener::onRecvCallConnected(std::shared_ptr<quorvel::QVCallSession> session) {
    auto call = QVCallSession::initWithCoreCall(std::move(session));
    if (!call) return;
    delegates_.send(&QVCallManagerDelegate::callDidConnect, call);
    delegates_.send(&QVCallManagerDelegate::didReceiveCallConnected, call);
}

void QVCallManagerListener::onRecvCallAccepted(std::shared_ptr<quorvel::QVCallSession> session) {
    auto call = QVCallSession::initWithCoreCall(std::move(session));
    if (!call) return;
    delegates_.send(&QVCallManagerDelegate::callDidAccept, call);
    delegates_.send(&QVCallManagerDelegate::didReceiveCallAccepted, call);
}

void QVCallManagerListener::onRecvCallEnded(std::shared_ptr<quorvel::QVCallSession> session,
                                            quorvel::qvcall::EndReason reason,
                                            std::shared_ptr<quorvel::QVError> error) {
    auto call = QVCallSession::initWithCoreCall(std::move(session));
    if (!call) return;
    QVLog::log("QVCallManagerListener::onRecvCallEnded " + call->callId());
    // Applications receive the numeric value of EndReason, so renumbering that enum changes what
    // they see.
    const int why = static_cast<int>(reason);
    // Converted once, before the sends, so that both methods carry the same result. get() only
    // lends the pointer; the error parameter keeps the core error alive during the conversion.
    auto publicError = qvsdk::errorWithCoreError(error.get());
    delegates_.send(&QVCallManagerDelegate::callDidEnd, call, why, publicError);
    delegates_.send(&QVCallManagerDelegate::didReceiveCallTerminated, call, why, publicError);
}

void QVCallManagerListener::onRecvCallNetworkStatusChanged(std::shared_ptr<quorvel::QVCallSession> session,
                                                           quorvel::qvcall::NetworkStatus status) {
    auto call = QVCallSession::initWithCoreCall(std::move(session));
    if (!call) return;
    delegates_.send(&QVCallManagerDelegate::callNetworkDidChange, call, static_cast<int>(status));
    delegates_.send(&QVCallManagerDelegate::didReceiveCallNetworkChanged, call, static_cast<int>(status));
}

// Reports the same StreamControlType that QVCallRtcProxy::updateRtc acts on; here it is only
// passed on as its number and no media is touched.
void QVCallManagerListener::onRecvCallStateChanged(std::shared_ptr<quorvel::QVCallSession> session,
                                                   quorvel::qvcall::StreamControlType type) {
    auto call = QVCallSession::initWithCoreCall(std::move(session));
    if (!call) return;
    delegates_.send(&QVCallManagerDelegate::callStateDidChange, call, static_cast<int>(type));
    delegates_.send(&QVCallManagerDelegate::didReceiveCallUpdated, call, static_cast<int>(type));
}

void QVCallManagerListener::addDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate,
                                        quorvel::platform::DispatchQueuePtr queue) {
    if (!delegate) return;
    // The queue is settled before the lock is taken, so the locked part covers the registration
    // alone.
    if (!queue) queue = quorvel::platform::DispatchQueue::main();
    std::lock_guard<std::mutex> lock(delegateLock_);
    delegates_.addDelegate(delegate, std::move(queue));
}

void QVCallManagerListener::removeDelegate(const std::shared_ptr<QVCallManagerDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegateLock_);
    delegates_.removeDelegate(delegate);
}

// Sent under one name only, with no null check, because there is no session to wrap; an empty
// category is passed on like any other.
void QVCallManagerListener::onRecvCustomAudioSessionCategoryOptions(const std::string& category) {
    delegates_.send(&QVCallManagerDelegate::callDidCustomAudioSessionCategoryOptionsWithCategory, category);
}

}  // namespace qvsdk
