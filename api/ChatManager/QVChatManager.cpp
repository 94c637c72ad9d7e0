#include "api/ChatManager/QVChatManager.h"

#include "src/core/qvchatclient.h"

QVChatManager::QVChatManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)) {}

QVChatManager::~QVChatManager() { removeChatListener(); }

std::shared_ptr<QVChatManager> QVChatManager::initWithClient(quorvel::QVChatClient* client,
                                             std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVChatManager>(client, std::move(reachability));
}

// No listener of this manager is registered with the core yet, so there is none to remove.
void QVChatManager::removeChatListener() {}
