#pragma once
// QVCallManager: the application's manager of one-to-one calls.
// The client object creates it at start-up over the core client; its operations and events
// arrive with the messaging, contact, group, chat-room and call interfaces of the library.

#include <memory>

#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"

// What the client object hands out as its call manager.
class QV_EXPORT IQVCallManager {
public:
    virtual ~IQVCallManager() = default;
};

class QV_EXPORT QVCallManager : public QVManager, public IQVCallManager {
public:
    QVCallManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVCallManager() override;
    static std::shared_ptr<QVCallManager> initWithClient(quorvel::QVChatClient* client,
                                                 std::shared_ptr<QVReachability> reachability);
    // Removes this manager's listener from its core manager when one was registered.
    void removeCallListener();
    // Nothing to do when the application moves to the background or the foreground.
    void applicationDidEnterBackground() {}
    void applicationWillEnterForeground() {}
};
