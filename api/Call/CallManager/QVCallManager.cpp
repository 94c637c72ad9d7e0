#include "api/Call/CallManager/QVCallManager.h"

#include "src/core/qvchatclient.h"

QVCallManager::QVCallManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)) {
    // The core call manager is made on first use; the call interface stands on it.
    if (client_) client_->getCallManager();
}

QVCallManager::~QVCallManager() { removeCallListener(); }

std::shared_ptr<QVCallManager> QVCallManager::initWithClient(quorvel::QVChatClient* client,
                                             std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVCallManager>(client, std::move(reachability));
}

// No listener of this manager is registered with the core yet, so there is none to remove.
void QVCallManager::removeCallListener() {}
