#include "src/contact/qvcontactlistenerhandler.h"

#include <algorithm>
#include <mutex>

#include "src/utils/qvlog.h"

namespace quorvel {

void ContactListenerHandler::registerContactListener(QVContactListener* listener) {
    if (!listener) return;
    std::lock_guard<std::recursive_mutex> g(mListeners.mutex());
    auto& list = mListeners.unsafe();
    if (std::find(list.begin(), list.end(), listener) != list.end()) return;
    QVLog::getInstance()->getDebugLogStream() << "registerContactListener";
    list.push_back(listener);
}

void ContactListenerHandler::removeContactListener(QVContactListener* listener) {
    std::lock_guard<std::recursive_mutex> g(mListeners.mutex());
    auto& list = mListeners.unsafe();
    const auto it = std::find(list.begin(), list.end(), listener);
    if (it == list.end()) return;
    QVLog::getInstance()->getDebugLogStream() << "removeContactListener";
    list.erase(it);
}

bool ContactListenerHandler::contains(QVContactListener* listener) const {
    std::lock_guard<std::recursive_mutex> g(mListeners.mutex());
    const auto& list = mListeners.unsafe();
    return std::find(list.begin(), list.end(), listener) != list.end();
}

template <class Call>
void ContactListenerHandler::forEach(Call call) {
    const std::vector<QVContactListener*> copy = mListeners.snapshot();
    for (QVContactListener* listener : copy) {
        // One removed by an earlier listener of this event is not called any more.
        if (contains(listener)) call(listener);
    }
}

void ContactListenerHandler::onContactAdded(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactAdded(user); });
}

void ContactListenerHandler::onContactDeleted(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactDeleted(user); });
}

void ContactListenerHandler::onContactInvited(const std::string& user, std::string& message) {
    forEach([&](QVContactListener* l) { l->onContactInvited(user, message); });
}

void ContactListenerHandler::onContactAgreed(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactAgreed(user); });
}

void ContactListenerHandler::onContactRefused(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactRefused(user); });
}

}  // namespace quorvel
