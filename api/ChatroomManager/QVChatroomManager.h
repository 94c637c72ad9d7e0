#pragma once
// QVChatroomManager: the application's manager of chat rooms.
// The client object creates it at start-up over the core client; its operations and events
// arrive with the messaging, contact, group, chat-room and call interfaces of the library.

#include <memory>

#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"

// What the client object hands out as its chatroom manager.
class QV_EXPORT IQVChatroomManager {
public:
    virtual ~IQVChatroomManager() = default;
};

class QV_EXPORT QVChatroomManager : public QVManager, public IQVChatroomManager {
public:
    QVChatroomManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    ~QVChatroomManager() override;
    static std::shared_ptr<QVChatroomManager> initWithClient(quorvel::QVChatClient* client,
                                                 std::shared_ptr<QVReachability> reachability);
    // Removes this manager's listener from its core manager when one was registered.
    void removeChatroomListener();
};
