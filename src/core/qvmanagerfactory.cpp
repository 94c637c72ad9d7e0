/*
 * Builds the concrete database and managers and returns them through the core's interface types.
 * The factory keeps the database in mDatabase and hands it to the chat, group, chat-room and
 * contact managers, so createDatabase has to run before those are made. The group, chat-room and
 * contact managers also take the chat manager, which therefore has to exist first. Push and call
 * managers get no database.
 */
#include "src/core/qvmanagerfactory.h"

#include "src/call/qvcallmanager.h"
#include "src/chat/qvchatmanager.h"
#include "src/chatroom/qvchatroommanager.h"
#include "src/contact/qvcontactmanager.h"
#include "src/database/qvdatabase.h"
#include "src/group/qvgroupmanager.h"
#include "src/push/qvpushmanager.h"

namespace quorvel {

std::shared_ptr<QVDatabaseInterface> QVManagerFactory::createDatabase(std::shared_ptr<QVPathUtil> pathUtil) {
    // A second call replaces the held database, and managers made from then on receive the new
    // one.
    mDatabase = std::make_shared<QVDatabase>(std::move(pathUtil));
    return mDatabase;
}

std::unique_ptr<QVCoreChatManager> QVManagerFactory::createChatManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager) {
    // mDatabase is passed without std::move, unlike the other arguments, because later create
    // calls need it again.
    return std::make_unique<QVChatManager>(std::move(configManager), std::move(sessionManager), mDatabase);
}

std::unique_ptr<QVCoreGroupManager> QVManagerFactory::createGroupManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
    QVCoreChatManager* chatManager) {
    // chatManager is a plain pointer that transfers no ownership; the caller holds the object
    // through the unique_ptr from createChatManager.
    return std::make_unique<QVGroupManager>(std::move(configManager), std::move(sessionManager), mDatabase,
                                            chatManager);
}

std::unique_ptr<QVCoreChatroomManager> QVManagerFactory::createChatroomManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
    QVCoreChatManager* chatManager) {
    return std::make_unique<QVChatroomManager>(std::move(configManager), std::move(sessionManager), mDatabase,
                                               chatManager);
}

std::unique_ptr<QVCoreContactManager> QVManagerFactory::createContactManager(
    std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<QVConfigManager> configManager,
    QVCoreChatManager* chatManager, std::shared_ptr<QVSessionManager> sessionManager) {
    // chatClient is forwarded by reference and not moved, so the constructor sees the caller's own
    // unique_ptr rather than a new owner.
    return std::make_unique<QVContactManager>(chatClient, std::move(configManager), mDatabase, chatManager,
                                              std::move(sessionManager));
}

std::unique_ptr<QVCorePushManager> QVManagerFactory::createPushManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager) {
    return std::make_unique<QVPushManager>(std::move(configManager), std::move(sessionManager));
}

std::unique_ptr<QVCoreCallManager> QVManagerFactory::createCallManager(
    std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager) {
    // The session manager comes before the configuration here, the reverse of the chat, group,
    // chat-room and push managers.
    return std::make_unique<QVCallManager>(std::move(sessionManager), std::move(configManager));
}

}  // namespace quorvel
