#include "api/QVConnectionListener.h"

#include "api/Helper/QVErrorSeam.h"
#include "src/runtime/qverror.h"

namespace qvsdk {

// The bridge delivers the older operation names on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void QVConnectionListener::addDelegate(const std::shared_ptr<QVClientDelegate>& delegate,
                                       quorvel::platform::DispatchQueuePtr queue) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegateLock);
    if (!multicastDelegate_) multicastDelegate_ = std::make_shared<QVMulticastDelegate<QVClientDelegate>>();
    multicastDelegate_->addDelegate(delegate, queue ? std::move(queue) : quorvel::platform::DispatchQueue::main());
}

void QVConnectionListener::removeDelegate(const std::shared_ptr<QVClientDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegateLock);
    if (multicastDelegate_) multicastDelegate_->removeDelegate(delegate);
}

std::shared_ptr<QVMulticastDelegate<QVClientDelegate>> QVConnectionListener::multicastDelegate() const {
    std::lock_guard<std::mutex> lock(delegateLock);
    return multicastDelegate_;
}

void QVConnectionListener::resetState() {
    std::lock_guard<std::mutex> lock(stateLock);
    lastState_ = -1;
}

// The core reports every failed reconnect try of one outage: the delegates hear a state only
// when it changes. A connect is always a change: the core reports one only when a link came up,
// also after a link the client cut itself without a report.
void QVConnectionListener::reportState(QVConnectionState state) {
    std::lock_guard<std::mutex> lock(stateLock);
    if (state == QVConnectionDisconnected && lastState_ == static_cast<int>(state)) return;
    auto multicast = multicastDelegate();
    if (!multicast) return;  // nobody heard it: the first delegate hears the next state
    lastState_ = static_cast<int>(state);
    multicast->send(&QVClientDelegate::connectionStateDidChange, state);
    multicast->send(&QVClientDelegate::didConnectionStateChanged, state);
}

void QVConnectionListener::onConnect() { reportState(QVConnectionConnected); }

void QVConnectionListener::serverEndedTheLogin() {
    serverEnded_.store(true);
    resetState();
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(delegateLock);
        handler = serverEndHandler_;
    }
    if (handler) handler();
}

void QVConnectionListener::onDisconnect(std::shared_ptr<quorvel::QVError> error) {
    using Multicast = QVMulticastDelegate<QVClientDelegate>;
    const int code = error ? error->mErrorCode : quorvel::QVError::EM_NO_ERROR;
    // What the delegates hear of an end of the login by the server; empty for a disconnection,
    // which a reconnect repairs.
    std::function<void(Multicast&)> tell;
    switch (code) {
        // 213 (the account logged in elsewhere) and 204 (the token refresh was refused) end the
        // core's login just like the others here, so they are a forced logout as well, not a
        // disconnection that a reconnect would repair.
        case quorvel::QVError::USER_AUTHENTICATION_FAILED:
        case quorvel::QVError::USER_NOT_FOUND:
        case quorvel::QVError::USER_ALREADY_LOGIN_ANOTHER:
        case quorvel::QVError::USER_LOGIN_TOO_MANY_DEVICES:
        case quorvel::QVError::USER_CHANGE_PASSWORD:
        case quorvel::QVError::USER_KICKED_BY_OTHER_DEVICE:
            tell = [error](Multicast& m) {
                m.send(&QVClientDelegate::userAccountDidForcedToLogout, qvsdk::errorWithCoreError(error.get()));
            };
            break;
        case quorvel::QVError::USER_LOGIN_ANOTHER_DEVICE:
            tell = [](Multicast& m) {
                m.send(&QVClientDelegate::userAccountDidLoginFromOtherDevice);
                m.send(&QVClientDelegate::didLoginFromOtherDevice);
            };
            break;
        case quorvel::QVError::USER_REMOVED:
            tell = [](Multicast& m) {
                m.send(&QVClientDelegate::userAccountDidRemoveFromServer);
                m.send(&QVClientDelegate::didRemovedFromServer);
            };
            break;
        case quorvel::QVError::SERVER_SERVING_DISABLED:
            tell = [](Multicast& m) { m.send(&QVClientDelegate::userDidForbidByServer); };
            break;
        default:
            break;
    }
    // The login's state is cleaned up before the delegates hear of the end, also when none has
    // been added.
    if (tell) serverEndedTheLogin();
    auto multicast = multicastDelegate();
    if (!multicast) return;
    if (tell) {
        tell(*multicast);
    } else {
        reportState(QVConnectionDisconnected);
    }
}

void QVConnectionListener::onPong() {}

}  // namespace qvsdk
