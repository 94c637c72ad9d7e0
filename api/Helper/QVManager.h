#pragma once
// QVManager: the base of every manager of the public interface. It holds the core client (not
// owned; the client object owns it), the shared reachability object and a weak reference back
// to the client object. Each manager that reports events declares its own typed
// addDelegate/removeDelegate pair.

#include <memory>

#include "api/Helper/QVReachability.h"
#include "include/lumatrine/export.h"

namespace quorvel {
class QVChatClient;
}
namespace qvsdk {
class QVManagerSeam;
}
class QVClient;

class QV_EXPORT QVManager {
public:
    QVManager() = default;
    virtual ~QVManager() = default;

    // A manager without a core client.
    static std::shared_ptr<QVManager> init() { return std::make_shared<QVManager>(); }

    // The core client's login and connection state; false without a core client.
    bool _isLoggedIn() const;
    bool _isConnected() const;

    std::shared_ptr<QVClient> sdkClient() const { return _sdkClient.lock(); }
    void setSdkClient(const std::shared_ptr<QVClient>& client) { _sdkClient = client; }

    quorvel::QVChatClient* coreClient() const { return client_; }
    const std::shared_ptr<QVReachability>& reachability() const { return _reachability; }

protected:
    // The managers of the client object are made over its core client (inside the library).
    QVManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
        : client_(client), _reachability(std::move(reachability)) {}

    quorvel::QVChatClient* client_ = nullptr;
    std::shared_ptr<QVReachability> _reachability;
    std::weak_ptr<QVClient> _sdkClient;

private:
    friend class QVClient;
    // The client object ends its core client: a manager that outlives it (the application holds
    // it, or it ends after the core in the client's own tear-down) no longer reaches the core.
    void detachCoreClient() { client_ = nullptr; }
};
