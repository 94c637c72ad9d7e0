#pragma once
// The composition root of the core: the factory that builds the real per-user database and the
// real chat, group, chat-room, contact, push and call managers. It sits above every subsystem, so
// the core itself (src/core/) names none of them; the core client takes a factory at creation.

#include <memory>

#include "src/core/qvmanagerfactory.h"

namespace quorvel {

class QVChatClient;
class QVChatConfigs;

class QVDefaultManagerFactory : public QVManagerFactory {
public:
    std::shared_ptr<QVDatabaseInterface> createDatabase(std::shared_ptr<QVPathUtil> pathUtil) override;
    std::unique_ptr<QVCoreChatManager> createChatManager(std::shared_ptr<QVConfigManager> configManager,
                                                         std::shared_ptr<QVSessionManager> sessionManager) override;
    std::unique_ptr<QVCoreGroupManager> createGroupManager(std::shared_ptr<QVConfigManager> configManager,
                                                           std::shared_ptr<QVSessionManager> sessionManager,
                                                           QVCoreChatManager* chatManager) override;
    std::unique_ptr<QVCoreChatroomManager> createChatroomManager(std::shared_ptr<QVConfigManager> configManager,
                                                                 std::shared_ptr<QVSessionManager> sessionManager,
                                                                 QVCoreChatManager* chatManager) override;
    std::unique_ptr<QVCoreContactManager> createContactManager(std::unique_ptr<protocol::ChatClient>& chatClient,
                                                               std::shared_ptr<QVConfigManager> configManager,
                                                               QVCoreChatManager* chatManager,
                                                               std::shared_ptr<QVSessionManager> sessionManager) override;
    std::unique_ptr<QVCorePushManager> createPushManager(std::shared_ptr<QVConfigManager> configManager,
                                                         std::shared_ptr<QVSessionManager> sessionManager) override;
    std::unique_ptr<QVCoreCallManager> createCallManager(std::shared_ptr<QVSessionManager> sessionManager,
                                                         std::shared_ptr<QVConfigManager> configManager) override;

protected:
    // The database made last by createDatabase, handed to the managers that store per-user data.
    std::shared_ptr<QVDatabase> mDatabase;
};

// A core client over the real database and managers.
std::unique_ptr<QVChatClient> createDefaultChatClient(std::shared_ptr<QVChatConfigs> configs);

}  // namespace quorvel
