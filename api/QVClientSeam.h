#pragma once
// The client object's internal seam (not installed, not exported): tests build fresh client
// objects, give them a manager factory before start-up and replace the random source of the
// device-token retry delays.

#include <cstdint>
#include <functional>
#include <memory>

#include "api/QVClient.h"

namespace quorvel {
class QVChatClient;
class QVManagerFactory;
}  // namespace quorvel

namespace qvsdk {

class QVClientSeam {
public:
    // A new client object, independent of the shared one.
    static std::shared_ptr<QVClient> makeClient();
    // The factory the core client is built with at start-up (the real one by default); ignored
    // after start-up.
    static void setManagerFactory(QVClient& client, std::shared_ptr<quorvel::QVManagerFactory> factory);
    // The reachability the client reads (the internet connection's by default); before start-up.
    static void setReachability(QVClient& client, std::shared_ptr<QVReachability> reachability);
    static void setRandomSource(QVClient& client, std::function<uint32_t()> random);
    static quorvel::QVChatClient* coreClient(QVClient& client);
    static int64_t rebindDelay(QVClient& client) { return client._getRebindDelayInterval(); }
    static void resetRebindRetry(QVClient& client) { client._resetBindDeviceTokenRetryTime(); }
    // Whether a rebind timer or the ping timer is armed.
    static bool rebindPending(QVClient& client);
    static bool pingRunning(QVClient& client);
    static bool deviceTokenBound(QVClient& client);
    // The background task held by the life-cycle hooks (0: none), and its expiry, which only
    // this seam brings about: false when no task is held.
    static uint64_t backgroundTaskId(QVClient& client);
    static bool expireBackgroundTask(QVClient& client);
    // Counts the explicit logins and logouts called so far (each counts as it is called, before
    // it waits for a login under way).
    static uint64_t loginCalls(QVClient& client);
};

}  // namespace qvsdk
