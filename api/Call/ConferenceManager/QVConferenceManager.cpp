#include "api/Call/ConferenceManager/QVConferenceManager.h"

QVConferenceManager::QVConferenceManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability)
    : QVManager(client, std::move(reachability)) {}

std::shared_ptr<QVConferenceManager> QVConferenceManager::initWithClient(quorvel::QVChatClient* client,
                                                                         std::shared_ptr<QVReachability> reachability) {
    return std::make_shared<QVConferenceManager>(client, std::move(reachability));
}

void QVConferenceManager::setAppkey(const std::string& appkey, const std::string& username, const std::string& token) {
    std::lock_guard<std::mutex> g(_lock);
    _appkey = appkey;
    _username = username;
    _token = token;
}

std::string QVConferenceManager::appkey() const {
    std::lock_guard<std::mutex> g(_lock);
    return _appkey;
}

std::string QVConferenceManager::username() const {
    std::lock_guard<std::mutex> g(_lock);
    return _username;
}

bool QVConferenceManager::hasToken() const {
    std::lock_guard<std::mutex> g(_lock);
    return !_token.empty();
}
