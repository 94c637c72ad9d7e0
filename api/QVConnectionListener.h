#pragma once
// The bridge from the core's connection events to the application's client delegates. The
// core calls it on its callback thread; each event becomes one or two delegate operations,
// delivered to every delegate on its own queue.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/QVClientDelegate.h"
#include "platform/dispatch.h"
#include "src/core/qvconnectionlistener.h"

namespace qvsdk {

class QVConnectionListener : public quorvel::QVConnectionListener {
public:
    QVConnectionListener() = default;
    ~QVConnectionListener() override = default;

    void onConnect() override;
    void onDisconnect(std::shared_ptr<quorvel::QVError> error) override;
    void onPong() override;

    // A null delegate is ignored; a null queue means the main queue. The same delegate added
    // twice is called twice.
    virtual void addDelegate(const std::shared_ptr<QVClientDelegate>& delegate, quorvel::platform::DispatchQueuePtr queue);
    // Removes every entry of the delegate, whatever its queue.
    virtual void removeDelegate(const std::shared_ptr<QVClientDelegate>& delegate);

    // The delegates' fan-out, null until the first delegate was added. The automatic login
    // reports through it as well.
    std::shared_ptr<QVMulticastDelegate<QVClientDelegate>> multicastDelegate() const;
    // Forgets the state last reported: the next one is reported whatever it is (a new login).
    void resetState();
    // Whether the server has ended a login since the last call (a login elsewhere, removed,
    // forbidden, forced out): true once per such end. It is set before the delegates hear of it,
    // so the one who takes it first (the client's clean-up of the end, a logout, or the next
    // login) cleans up the ended login, and a clean-up queued for later finds nothing to do.
    bool takeServerEnd() { return serverEnded_.exchange(false); }
    // Runs on the core's callback thread when the server has ended the login, once the end is
    // marked and before any delegate hears of it. Set before the bridge is added to the core.
    void setServerEndHandler(std::function<void()> handler) {
        std::lock_guard<std::mutex> lock(delegateLock);
        serverEndHandler_ = std::move(handler);
    }

private:
    // Reports `state` unless it is the state reported last.
    void reportState(QVConnectionState state);
    // Marks the end for takeServerEnd, forgets the state and runs the handler: all before the
    // delegates are told.
    void serverEndedTheLogin();

    mutable std::mutex delegateLock;
    // The state last reported (-1: none since the start or the last reset); the lock also keeps
    // the reports in the order of the changes.
    std::mutex stateLock;
    int lastState_ = -1;
    std::atomic<bool> serverEnded_{false};
    std::shared_ptr<QVMulticastDelegate<QVClientDelegate>> multicastDelegate_;
    std::function<void()> serverEndHandler_;
};

}  // namespace qvsdk
