#include "src/core/qvmanagerfactory.h"

#include "src/call/qvcallmanager.h"
#include "src/chat/qvchatmanager.h"
#include "src/contact/qvcontactmanager.h"
#include "src/database/qvdatabase.h"

namespace quorvel {

namespace {

// Managers of subsystems that are not part of the core yet: they exist, take part in the life
// cycle and the connection events, and keep nothing.

class IdleGroupManager : public QVCoreGroupManager {
public:
    void onInit() override {}
    void onDestroy() override {}
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface*) override {}
    void addListener(QVGroupManagerListener*) override {}
    void removeListener(QVGroupManagerListener*) override {}
};

class IdleChatroomManager : public QVCoreChatroomManager {
public:
    void onInit() override {}
    void onDestroy() override {}
    void setChatroomListUpdateCallback(ChatroomListCallback) override {}
};

class IdlePushManager : public QVCorePushManager {
public:
    void onInit() override {}
    void onDestroy() override {}
};

}  // namespace

std::shared_ptr<QVDatabaseInterface> QVManagerFactory::createDatabase(std::shared_ptr<QVPathUtil> pathUtil) {
    mDatabase = std::make_shared<QVDatabase>(std::move(pathUtil));
    return mDatabase;
}

std::unique_ptr<QVCoreChatManager> QVManagerFactory::createChatManager(
    std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager) {
    return std::make_unique<QVChatManager>(std::move(configManager), std::move(sessionManager), mDatabase);
}

std::unique_ptr<QVCoreGroupManager> QVManagerFactory::createGroupManager(std::shared_ptr<QVConfigManager>,
                                                                         std::shared_ptr<QVSessionManager>,
                                                                         QVCoreChatManager*) {
    return std::make_unique<IdleGroupManager>();
}

std::unique_ptr<QVCoreChatroomManager> QVManagerFactory::createChatroomManager(std::shared_ptr<QVConfigManager>,
                                                                               std::shared_ptr<QVSessionManager>,
                                                                               QVCoreChatManager*) {
    return std::make_unique<IdleChatroomManager>();
}

std::unique_ptr<QVCoreContactManager> QVManagerFactory::createContactManager(
    std::unique_ptr<protocol::ChatClient>& chatClient, std::shared_ptr<QVConfigManager> configManager,
    QVCoreChatManager* chatManager, std::shared_ptr<QVSessionManager> sessionManager) {
    return std::make_unique<QVContactManager>(chatClient, std::move(configManager), mDatabase, chatManager,
                                              std::move(sessionManager));
}

std::unique_ptr<QVCorePushManager> QVManagerFactory::createPushManager(std::shared_ptr<QVConfigManager>,
                                                                       std::shared_ptr<QVSessionManager>) {
    return std::make_unique<IdlePushManager>();
}

std::unique_ptr<QVCoreCallManager> QVManagerFactory::createCallManager(
    std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager) {
    return std::make_unique<QVCallManager>(std::move(sessionManager), std::move(configManager));
}

}  // namespace quorvel
