#include "api/GroupManager/QVGroupManager.h"

#include "src/core/qvchatclient.h"

QVGroupManager::QVGroupManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)) {}

QVGroupManager::~QVGroupManager() { removeGroupListener(); }

std::shared_ptr<QVGroupManager> QVGroupManager::initWithClient(quorvel::QVChatClient* client,
                                             std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVGroupManager>(client, std::move(reachability));
}

// No listener of this manager is registered with the core yet, so there is none to remove.
void QVGroupManager::removeGroupListener() {}
