#pragma once
// QVContactManager: the application's manager of the contact list and the blacklist.
// The client object creates it at start-up over the core client; its operations and events
// arrive with the messaging, contact, group, chat-room and call interfaces of the library.

#include <memory>

#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"

// What the client object hands out as its contact manager.
class QV_EXPORT IQVContactManager {
public:
    virtual ~IQVContactManager() = default;
};

class QV_EXPORT QVContactManager : public QVManager, public IQVContactManager {
public:
    QVContactManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVContactManager() override;
    static std::shared_ptr<QVContactManager> initWithClient(quorvel::QVChatClient* client,
                                                 std::shared_ptr<QVReachability> reachability);
    // Removes this manager's listener from its core manager when one was registered.
    void removeContactListener();
};
