#pragma once
// Builds the parts of the core that belong to other subsystems: the per-user database and the
// chat, group, chat-room, contact, push and call managers. The core client asks the factory for
// each part in its start-up order and owns what it gets.
//
// The default factory makes the per-user database (src/database/qvdatabase.h), the chat manager
// (src/chat/qvchatmanager.h), the group manager (src/group/qvgroupmanager.h), the contact manager
// (src/contact/qvcontactmanager.h), the chat-room manager (src/chatroom/qvchatroommanager.h), the
// push manager (src/push/qvpushmanager.h) and the call manager (src/call/qvcallmanager.h);
// tests pass factories of their own.

#include <memory>

#include "src/core/qvdatabaseinterface.h"
#include "src/core/qvmanagerinterfaces.h"

namespace quorvel {

namespace protocol {
class ChatClient;
}

class QVConfigManager;
class QVDatabase;
class QVPathUtil;
class QVSessionManager;

class QVManagerFactory {
public:
    virtual ~QVManagerFactory() = default;

    // The per-user database. A factory that makes the real database keeps it and hands it, by its
    // own type, to the managers it makes: the core hands managers no database (its own view of
    // the database is the login profile alone).
    virtual std::shared_ptr<QVDatabaseInterface> createDatabase(std::shared_ptr<QVPathUtil> pathUtil);
    virtual std::unique_ptr<QVCoreChatManager> createChatManager(std::shared_ptr<QVConfigManager> configManager,
                                                                 std::shared_ptr<QVSessionManager> sessionManager);
    virtual std::unique_ptr<QVCoreGroupManager> createGroupManager(std::shared_ptr<QVConfigManager> configManager,
                                                                   std::shared_ptr<QVSessionManager> sessionManager,
                                                                   QVCoreChatManager* chatManager);
    virtual std::unique_ptr<QVCoreChatroomManager> createChatroomManager(
        std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
        QVCoreChatManager* chatManager);
    // `chatClient` is the session manager's owner of the protocol session.
    virtual std::unique_ptr<QVCoreContactManager> createContactManager(
        std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<QVConfigManager> configManager,
        QVCoreChatManager* chatManager, std::shared_ptr<QVSessionManager> sessionManager);
    virtual std::unique_ptr<QVCorePushManager> createPushManager(std::shared_ptr<QVConfigManager> configManager,
                                                                 std::shared_ptr<QVSessionManager> sessionManager);
    virtual std::unique_ptr<QVCoreCallManager> createCallManager(std::shared_ptr<QVSessionManager> sessionManager,
                                                                 std::shared_ptr<QVConfigManager> configManager);

protected:
    // The database made last by createDatabase, handed to the managers that store per-user data.
    std::shared_ptr<QVDatabase> mDatabase;
};

}  // namespace quorvel
