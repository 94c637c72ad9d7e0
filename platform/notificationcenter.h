#pragma once
// Notification center: observers register for a name and a sender (or any sender) and get a
// token; a post calls every matching observer synchronously on the posting thread, in the order
// of registration. An observer removed before or during a post is not called by it afterwards,
// and `removeObserver` returns only once no call of that observer runs on another thread (a
// removal from inside the observer's own call does not wait for itself).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"
#include "platform/listenerset.h"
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
        Observer observer;
    };

    mutable ListenerSet<std::shared_ptr<const Entry>> entries_;
    std::atomic<Token> nextToken_{1};
};

}  // namespace quorvel::platform
