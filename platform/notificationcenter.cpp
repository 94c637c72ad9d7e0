/*
 * Delivers named notifications to registered callbacks. Registering wraps the callback in an
 * immutable shared entry under a fresh token, which is the handle for removal; a post builds one
 * Notification and offers it to the entries in turn.
 */
#include "platform/notificationcenter.h"

#include <atomic>

namespace quorvel::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter();  // never destroyed
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* sender,
                                                          Observer observer) {
    if (name.empty() || !observer) return 0;
    // Numbering starts at 1, so the 0 returned for a refused registration never looks like the
    // first token.
    const Token token = nextToken_.fetch_add(1);
    entries_.add(std::make_shared<const Entry>(Entry{token, name, sender, std::move(observer)}));
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    entries_.removeIf([token](const std::shared_ptr<const Entry>& entry) { return entry->token == token; });
}

void NotificationCenter::post(const std::string& name, const void* sender, const QVValue& userInfo) const {
    const Notification notification{name, sender, userInfo};
    entries_.forEach([&](const std::shared_ptr<const Entry>& entry) {
        // An entry without a sender matches posts from anyone.
        if (entry->name == name && (entry->sender == nullptr || entry->sender == sender)) entry->observer(notification);
    });
}

size_t NotificationCenter::observerCount() const { return entries_.size(); }

}  // namespace quorvel::platform
