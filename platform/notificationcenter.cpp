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
    std::lock_guard<std::mutex> lock(mutex_);
    const Token token = nextToken_++;
    entries_.push_back(Entry{token, name, sender, std::make_shared<Observer>(std::move(observer)),
                             std::make_shared<std::atomic<bool>>(true)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->token == token) {
            it->alive->store(false);
            entries_.erase(it);
            return;
        }
    }
}

void NotificationCenter::post(const std::string& name, const void* sender, const QVValue& userInfo) const {
    // Call a copy of the matching entries outside the lock: observers may add or remove.
    std::vector<Entry> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.name == name && (entry.sender == nullptr || entry.sender == sender)) matching.push_back(entry);
        }
    }
    if (matching.empty()) return;
    const Notification notification{name, sender, userInfo};
    for (const auto& entry : matching) {
        if (entry.alive->load()) (*entry.observer)(notification);
    }
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace quorvel::platform
