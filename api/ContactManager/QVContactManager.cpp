#include "api/ContactManager/QVContactManager.h"

#include "src/core/qvchatclient.h"

QVContactManager::QVContactManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)) {}

QVContactManager::~QVContactManager() { removeContactListener(); }

std::shared_ptr<QVContactManager> QVContactManager::initWithClient(quorvel::QVChatClient* client,
                                             std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVContactManager>(client, std::move(reachability));
}

// No listener of this manager is registered with the core yet, so there is none to remove.
void QVContactManager::removeContactListener() {}
