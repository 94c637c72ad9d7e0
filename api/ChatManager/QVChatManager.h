#pragma once
// QVChatManager: the application's manager of conversations and messages.
// The client object creates it at start-up over the core client; its operations and events
// arrive with the messaging, contact, group, chat-room and call interfaces of the library.

#include <memory>

#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"

// What the client object hands out as its chat manager.
class QV_EXPORT IQVChatManager {
public:
    virtual ~IQVChatManager() = default;
};

class QV_EXPORT QVChatManager : public QVManager, public IQVChatManager {
public:
    QVChatManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVChatManager() override;
    static std::shared_ptr<QVChatManager> initWithClient(quorvel::QVChatClient* client,
                                                 std::shared_ptr<QVReachability> reachability);
    // Removes this manager's listener from its core manager when one was registered.
    void removeChatListener();
};
