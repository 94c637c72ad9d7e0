#include "api/ChatroomManager/QVChatroomManager.h"

#include "src/core/qvchatclient.h"

QVChatroomManager::QVChatroomManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)) {}

QVChatroomManager::~QVChatroomManager() { removeChatroomListener(); }

std::shared_ptr<QVChatroomManager> QVChatroomManager::initWithClient(quorvel::QVChatClient* client,
                                             std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVChatroomManager>(client, std::move(reachability));
}

// No listener of this manager is registered with the core yet, so there is none to remove.
void QVChatroomManager::removeChatroomListener() {}
