#include "src/core/qvmanagerfactory.h"

#include "src/call/qvcallmanager.h"
#include "src/database/qvdatabase.h"

namespace quorvel {

namespace {

// Managers of subsystems that are not part of the core yet: they exist, take part in the life
// cycle and the connection events, and keep nothing.

class IdleChatManager : public QVChatManagerInterface {
public:
    void onInit() override {}
    void onDestroy() override {}
    void setGroupManager(QVGroupManagerInterface*) override {}
    void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>&) override {}
};

class IdleGroupManager : public QVGroupManagerInterface {
public:
    void onInit() override {}
    void onDestroy() override {}
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface*) override {}
    void addListener(QVGroupManagerListener*) override {}
    void removeListener(QVGroupManagerListener*) override {}
};

class IdleChatroomManager : public QVChatroomManagerInterface {
public:
    void onInit() override {}
    void onDestroy() override {}
    void setChatroomListUpdateCallback(ChatroomListCallback) override {}
};

class IdleContactManager : public QVContactManagerInterface {
public:
    void onInit() override {}
    void onDestroy() override {}
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface*) override {}
};

class IdlePushManager : public QVPushManagerInterface {
public:
    void onInit() override {}
    void onDestroy() override {}
};

}  // namespace

std::shared_ptr<QVDatabaseInterface> QVManagerFactory::createDatabase(std::shared_ptr<QVPathUtil> pathUtil) {
    return std::make_shared<QVDatabase>(std::move(pathUtil));
}

std::unique_ptr<QVChatManagerInterface> QVManagerFactory::createChatManager(std::shared_ptr<QVConfigManager>,
                                                                            std::shared_ptr<QVSessionManager>,
                                                                            std::shared_ptr<QVDatabaseInterface>) {
    return std::make_unique<IdleChatManager>();
}

std::unique_ptr<QVGroupManagerInterface> QVManagerFactory::createGroupManager(std::shared_ptr<QVConfigManager>,
                                                                              std::shared_ptr<QVSessionManager>,
                                                                              std::shared_ptr<QVDatabaseInterface>,
                                                                              QVChatManagerInterface*) {
    return std::make_unique<IdleGroupManager>();
}

std::unique_ptr<QVChatroomManagerInterface> QVManagerFactory::createChatroomManager(
    std::shared_ptr<QVConfigManager>, std::shared_ptr<QVSessionManager>, std::shared_ptr<QVDatabaseInterface>,
    QVChatManagerInterface*) {
    return std::make_unique<IdleChatroomManager>();
}

std::unique_ptr<QVContactManagerInterface> QVManagerFactory::createContactManager(
    std::unique_ptr<protocol::ChatClient>&, std::shared_ptr<QVConfigManager>, std::shared_ptr<QVDatabaseInterface>,
    QVChatManagerInterface*, std::shared_ptr<QVSessionManager>) {
    return std::make_unique<IdleContactManager>();
}

std::unique_ptr<QVPushManagerInterface> QVManagerFactory::createPushManager(std::shared_ptr<QVConfigManager>,
                                                                            std::shared_ptr<QVSessionManager>) {
    return std::make_unique<IdlePushManager>();
}

std::unique_ptr<QVCallManagerInterface> QVManagerFactory::createCallManager(
    std::shared_ptr<QVSessionManager> sessionManager, std::shared_ptr<QVConfigManager> configManager) {
    return std::make_unique<QVCallManager>(std::move(sessionManager), std::move(configManager));
}

}  // namespace quorvel
