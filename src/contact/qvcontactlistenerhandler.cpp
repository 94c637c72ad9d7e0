/*
 * Passes contact events on to the registered listeners; the event methods share one forEach, which
 * wraps the listener set.
 */
#include "src/contact/qvcontactlistenerhandler.h"

#include <algorithm>
#include <mutex>

#include "src/utils/qvlog.h"

namespace quorvel {

void ContactListenerHandler::registerContactListener(QVContactListener* listener) {
    if (!listener) return;
    if (mListeners.add(listener)) QVLog::getInstance()->getDebugLogStream() << "registerContactListener";
}

void ContactListenerHandler::removeContactListener(QVContactListener* listener) {
    if (mListeners.remove(listener)) QVLog::getInstance()->getDebugLogStream() << "removeContactListener";
}

// This template can be defined in the source file because it is private and its callers are the
// event methods below.
template <class Call>
void ContactListenerHandler::forEach(Call call) {
    mListeners.forEach([&](QVContactListener* listener) { call(listener); });
}

void ContactListenerHandler::onContactAdded(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactAdded(user); });
}

void ContactListenerHandler::onContactDeleted(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactDeleted(user); });
}

void ContactListenerHandler::onContactInvited(const std::string& user, std::string& message) {
    // The message is one shared, non-const string: a change made by one listener is seen by the
    // listeners after it and by the caller.
    forEach([&](QVContactListener* l) { l->onContactInvited(user, message); });
}

void ContactListenerHandler::onContactAgreed(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactAgreed(user); });
}

void ContactListenerHandler::onContactRefused(const std::string& user) {
    forEach([&](QVContactListener* l) { l->onContactRefused(user); });
}

}  // namespace quorvel
