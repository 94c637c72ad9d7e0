#pragma once
// Notification center: observers register for a name and a sender (or any sender) and get a
// token; a post calls every matching observer synchronously on the posting thread, in the order
// of registration. An observer removed before or during a post is not called by it afterwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

namespace quorvel::platform {

struct Notification {
    std::string name;
    const void* sender = nullptr;  // identity only; never dereferenced here
    QVValue userInfo;
};

class QV_EXPORT NotificationCenter {
public:
    using Token = uint64_t;
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // `sender` null observes every sender. An empty name or observer gives token 0 and
    // registers nothing.
    Token addObserver(const std::string& name, const void* sender, Observer observer);
    // Removes one registration; unknown tokens are ignored.
    void removeObserver(Token token);

    void post(const std::string& name, const void* sender, const QVValue& userInfo = QVValue()) const;

    size_t observerCount() const;

private:
    struct Entry {
        Token token;
        std::string name;
        const void* sender;
        std::shared_ptr<Observer> observer;
        std::shared_ptr<std::atomic<bool>> alive;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Token nextToken_ = 1;
};

}  // namespace quorvel::platform
