/*
 * Builds the concrete database and managers and hands them out through their base types. The
 * factory keeps one piece of state, mDatabase, which createDatabase sets and which the chat,
 * group, chat-room and contact managers then receive as a shared pointer, so createDatabase has to
 * run before they are made. Push and call managers take no database. createDefaultChatClient joins
 * a fresh factory to the given configuration.
 */
#include "src/factory/qvdefaultmanagerfactory.h"

#include "src/call/qvcallmanager.h"
#include "src/chat/qvchatmanager.h"
#include "src/chatroom/qvchatroommanager.h"
#include "src/contact/qvcontactmanager.h"
#include "src/core/qvchatclient.h"
#include "src/database/qvdatabase.h"
#include "src/group/qvgroupmanager.h"
#include "src/push/qvpushmanager.h"

namespace quorvel {

std::shared_ptr<QVDatabaseInterface> QVDefaultManagerFactory::createDatabase(std::shared_ptr<QVPathUtil> pathUtil) {
    // A second call replaces mDatabase: managers made earlier keep their shared hold on the old
    // database, those made later get the new one.
    mDatabase = std::make_shared<QVDatabase>(std::move(pathUtil));
    return mDatabase;
}

std::unique_ptr<QVCoreChatManager> QVDefaultManagerFactory::createChatManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager) {
    // The pointer is copied, not moved, because the other create methods hand out the same
    // mDatabase; before createDatabase has run it is null here.
    return std::make_unique<QVChatManager>(std::move(configManager), std::move(sessionManager), mDatabase);
}

std::unique_ptr<QVCoreGroupManager> QVDefaultManagerFactory::createGroupManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
    QVCoreChatManager* chatManager) {
    return std::make_unique<QVGroupManager>(std::move(configManager), std::move(sessionManager), mDatabase,
                                            chatManager);
}

std::unique_ptr<QVCoreChatroomManager> QVDefaultManagerFactory::createChatroomManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
    QVCoreChatManager* chatManager) {
    return std::make_unique<QVChatroomManager>(std::move(configManager), std::move(sessionManager), mDatabase,
                                               chatManager);
}

std::unique_ptr<QVCoreContactManager> QVDefaultManagerFactory::createContactManager(
    std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<QVConfigManager> configManager,
    QVCoreChatManager* chatManager, std::shared_ptr<QVSessionManager> sessionManager) {
    // chatClient goes on as a reference to the caller's own unique_ptr and is not moved here,
    // unlike the shared pointers around it.
    return std::make_unique<QVContactManager>(chatClient, std::move(configManager), mDatabase, chatManager,
                                              std::move(sessionManager));
}

std::unique_ptr<QVCorePushManager> QVDefaultManagerFactory::createPushManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager) {
    return std::make_unique<QVPushManager>(std::move(configManager), std::move(sessionManager));
}

std::unique_ptr<QVCoreCallManager> QVDefaultManagerFactory::createCallManager(
    std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager) {
    return std::make_unique<QVCallManager>(std::move(sessionManager), std::move(configManager));
}

std::unique_ptr<QVChatClient> createDefaultChatClient(std::shared_ptr<QVChatConfigs> configs) {
    // The factory is made anew for each client, so two clients never share one mDatabase.
    return QVChatClient::create(std::move(configs), std::make_shared<QVDefaultManagerFactory>());
}

}  // namespace quorvel
