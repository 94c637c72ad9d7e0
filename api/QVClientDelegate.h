#pragma once
// What the client reports to the application about its connection and account. Every
// operation is optional (empty by default) and runs on the queue the delegate was added with.
// Events that had an older name go out twice: under the current name first, then the older one.

#include <memory>

#include "api/Helper/QVError.h"
#include "include/lumatrine/export.h"

enum QVConnectionState : int {
    QVConnectionConnected = 0,
    QVConnectionDisconnected = 1,
};

class QV_EXPORT QVClientDelegate {
public:
    virtual ~QVClientDelegate() = default;

    virtual void connectionStateDidChange(QVConnectionState state) { (void)state; }
    virtual void autoLoginDidCompleteWithError(std::shared_ptr<QVError> error) { (void)error; }
    virtual void userAccountDidLoginFromOtherDevice() {}
    virtual void userAccountDidRemoveFromServer() {}
    virtual void userDidForbidByServer() {}
    // The server ended the login (wrong credentials, too many devices, password changed,
    // kicked by another device, account gone); the client has left the logged-in state.
    virtual void userAccountDidForcedToLogout(std::shared_ptr<QVError> error) { (void)error; }

    // Older names, still delivered after the current ones.
    [[deprecated("use connectionStateDidChange")]] virtual void didConnectionStateChanged(QVConnectionState state) {
        (void)state;
    }
    [[deprecated("use autoLoginDidCompleteWithError")]] virtual void didAutoLoginWithError(std::shared_ptr<QVError> error) {
        (void)error;
    }
    [[deprecated("use userAccountDidLoginFromOtherDevice")]] virtual void didLoginFromOtherDevice() {}
    [[deprecated("use userAccountDidRemoveFromServer")]] virtual void didRemovedFromServer() {}
};
