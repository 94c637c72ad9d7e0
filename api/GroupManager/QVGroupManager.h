#pragma once
// QVGroupManager: the application's manager of groups.
// The client object creates it at start-up over the core client; its operations and events
// arrive with the messaging, contact, group, chat-room and call interfaces of the library.

#include <memory>

#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"

// What the client object hands out as its group manager.
class QV_EXPORT IQVGroupManager {
public:
    virtual ~IQVGroupManager() = default;
};

class QV_EXPORT QVGroupManager : public QVManager, public IQVGroupManager {
public:
    QVGroupManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVGroupManager() override;
    static std::shared_ptr<QVGroupManager> initWithClient(quorvel::QVChatClient* client,
                                                 std::shared_ptr<QVReachability> reachability);
    // Removes this manager's listener from its core manager when one was registered.
    void removeGroupListener();
};
