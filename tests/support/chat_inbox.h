#pragma once
// A chat listener that keeps what it receives, by kind, and lets a test wait for a count.

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "src/chat/qvchatmanagerlistener.h"
#include "src/message/qvtextmessagebody.h"

namespace quorvel::test {

class ChatInbox : public QVChatManagerListener {
public:
    void onReceiveMessages(const MessageList& list) override { add(mMessages, list); }
    void onReceiveHasDeliveredAcks(const MessageList& list) override { add(mDelivered, list); }
    void onReceiveHasReadAcks(const MessageList& list) override { add(mRead, list); }
    void onReceiveCmdMessages(const MessageList& list) override { add(mCommands, list); }

    // Each waits (nominal ms) until `count` arrived and returns all of that kind so far.
    MessageList messages(size_t count) { return wait(mMessages, count); }
    MessageList delivered(size_t count) { return wait(mDelivered, count); }
    MessageList read(size_t count) { return wait(mRead, count); }
    MessageList commands(size_t count) { return wait(mCommands, count); }

    // The text of a message's first body, empty when it has none.
    static std::string textOf(const std::shared_ptr<QVMessage>& m) {
        auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->bodies().empty() ? nullptr : m->bodies()[0]);
        return body ? body->text() : std::string();
    }

private:
    void add(MessageList& to, const MessageList& list) {
        std::lock_guard<std::mutex> g(mLock);
        to.insert(to.end(), list.begin(), list.end());
        mChanged.notify_all();
    }
    MessageList wait(MessageList& from, size_t count) {
        std::unique_lock<std::mutex> g(mLock);
        platform::Clock::waitForMs(mChanged, g, 20000, [&] { return from.size() >= count; });
        return from;
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    MessageList mMessages, mDelivered, mRead, mCommands;
};

}  // namespace quorvel::test
