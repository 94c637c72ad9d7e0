#pragma once
// Builds the parts of the core that belong to other subsystems: the per-user database and the
// chat, group, chat-room, contact, push and call managers. The core client asks the factory for
// each part in its start-up order and owns what it gets.
//
// The core names no subsystem above it: the factory that builds the real parts sits on top
// (src/factory/qvdefaultmanagerfactory.h); tests pass factories of their own.

#include <memory>

#include "src/core/qvdatabaseinterface.h"
#include "src/core/qvmanagerinterfaces.h"

namespace quorvel {

namespace protocol {
class ChatClient;
}

class QVConfigManager;
class QVPathUtil;
class QVSessionManager;

class QVManagerFactory {
public:
    virtual ~QVManagerFactory() = default;

    // The per-user database. A factory that makes the real database keeps it and hands it, by its
    // own type, to the managers it makes: the core hands managers no database (its own view of
    // the database is the login profile alone).
    virtual std::shared_ptr<QVDatabaseInterface> createDatabase(std::shared_ptr<QVPathUtil> pathUtil) = 0;
    virtual std::unique_ptr<QVCoreChatManager> createChatManager(std::shared_ptr<QVConfigManager> configManager,
                                                                 std::shared_ptr<QVSessionManager> sessionManager) = 0;
    virtual std::unique_ptr<QVCoreGroupManager> createGroupManager(std::shared_ptr<QVConfigManager> configManager,
                                                                   std::shared_ptr<QVSessionManager> sessionManager,
                                                                   QVCoreChatManager* chatManager) = 0;
    virtual std::unique_ptr<QVCoreChatroomManager> createChatroomManager(
        std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
        QVCoreChatManager* chatManager) = 0;
    // `chatClient` is the session manager's owner of the protocol session.
    virtual std::unique_ptr<QVCoreContactManager> createContactManager(
        std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<QVConfigManager> configManager,
        QVCoreChatManager* chatManager, std::shared_ptr<QVSessionManager> sessionManager) = 0;
    virtual std::unique_ptr<QVCorePushManager> createPushManager(std::shared_ptr<QVConfigManager> configManager,
                                                                 std::shared_ptr<QVSessionManager> sessionManager) = 0;
    virtual std::unique_ptr<QVCoreCallManager> createCallManager(std::shared_ptr<QVSessionManager> sessionManager,
                                                                 std::shared_ptr<QVConfigManager> configManager) = 0;
};

}  // namespace quorvel
