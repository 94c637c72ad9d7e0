#pragma once
// The one chat listener of the tests: it keeps every event it receives, as text in arrival order
// and as lists by kind, and lets a test wait for a count of a kind or for a set of message ids.
//
// The text log holds the kinds the recorder was made for: receiving events ("messages:ids",
// "commands:ids", "read:ids", "delivered:ids", "recalled:ids") and state events
// ("conversations:ids", "status:id:code", "attachments:id:code").

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/chat/qvchatmanagerlistener.h"
#include "src/message/qvtextmessagebody.h"

namespace quorvel::test {

class ChatRecorder : public QVChatManagerListener {
public:
    enum Kinds : unsigned { kReceiving = 1, kState = 2, kAll = 3 };

    explicit ChatRecorder(unsigned kinds = kAll) : mKinds(kinds) {}

    void onReceiveMessages(const MessageList& list) override { add(kReceiving, "messages", list, &mMessages); }
    void onReceiveCmdMessages(const MessageList& list) override { add(kReceiving, "commands", list, &mCommands); }
    void onReceiveHasReadAcks(const MessageList& list) override { add(kReceiving, "read", list, &mRead); }
    void onReceiveHasDeliveredAcks(const MessageList& list) override { add(kReceiving, "delivered", list, &mDelivered); }
    void onReceiveRecallMessages(const MessageList& list) override { add(kReceiving, "recalled", list, &mRecalled); }
    void onUpdateConversationList(const ConversationList& conversations) override {
        std::string ids;
        for (const auto& c : conversations) ids += (ids.empty() ? "" : ",") + c->conversationId();
        log(kState, "conversations:" + ids);
    }
    void onMessageStatusChanged(const std::shared_ptr<QVMessage>& message, const std::shared_ptr<QVError>& error) override {
        log(kState, "status:" + message->msgId() + ":" + std::to_string(error ? error->mErrorCode : -1));
    }
    void onMessageAttachmentsStatusChanged(const std::shared_ptr<QVMessage>& message,
                                           const std::shared_ptr<QVError>& error) override {
        log(kState, "attachments:" + message->msgId() + ":" + std::to_string(error ? error->mErrorCode : -1));
    }

    // The text log so far.
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> g(mLock);
        return mEvents;
    }
    // Every received message so far.
    MessageList received() const {
        std::lock_guard<std::mutex> g(mLock);
        return mMessages;
    }

    // Each waits (nominal ms) until `count` of its kind arrived and returns all of that kind so far.
    MessageList messages(size_t count, int64_t ms = 20000) { return wait(mMessages, count, ms); }
    MessageList delivered(size_t count, int64_t ms = 20000) { return wait(mDelivered, count, ms); }
    MessageList read(size_t count, int64_t ms = 20000) { return wait(mRead, count, ms); }
    MessageList commands(size_t count, int64_t ms = 20000) { return wait(mCommands, count, ms); }
    MessageList recalled(size_t count, int64_t ms = 20000) { return wait(mRecalled, count, ms); }

    // Waits (nominal ms) until a message of every id of `expected` was received; returns the ids
    // that were not.
    std::set<std::string> waitForIds(const std::set<std::string>& expected, int64_t ms) {
        std::unique_lock<std::mutex> g(mLock);
        auto missing = [&] {
            std::set<std::string> out;
            for (const auto& id : expected) {
                if (mIds.count(id) == 0) out.insert(id);
            }
            return out;
        };
        platform::Clock::waitForMs(mChanged, g, ms, [&] { return missing().empty(); });
        return missing();
    }

    // Counts messages found by other means (rows in the store of a device started again after a
    // crash, whose events died with the old client) as received for waitForIds.
    void countAsReceived(const std::set<std::string>& ids) {
        std::lock_guard<std::mutex> g(mLock);
        mIds.insert(ids.begin(), ids.end());
        mChanged.notify_all();
    }

    // The text of a message's first body, empty when it has none.
    static std::string textOf(const std::shared_ptr<QVMessage>& m) {
        auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->bodies().empty() ? nullptr : m->bodies()[0]);
        return body ? body->text() : std::string();
    }

private:
    void log(unsigned kind, const std::string& text) {
        std::lock_guard<std::mutex> g(mLock);
        if (mKinds & kind) mEvents.push_back(text);
        mChanged.notify_all();
    }
    void add(unsigned kind, const char* name, const MessageList& list, MessageList* to) {
        std::lock_guard<std::mutex> g(mLock);
        std::string text = std::string(name) + ":";
        for (size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i]->msgId();
        if (mKinds & kind) mEvents.push_back(text);
        to->insert(to->end(), list.begin(), list.end());
        if (to == &mMessages) {
            for (const auto& m : list) mIds.insert(m->msgId());
        }
        mChanged.notify_all();
    }
    MessageList wait(MessageList& from, size_t count, int64_t ms) {
        std::unique_lock<std::mutex> g(mLock);
        platform::Clock::waitForMs(mChanged, g, ms, [&] { return from.size() >= count; });
        return from;
    }

    const unsigned mKinds;
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
    MessageList mMessages, mDelivered, mRead, mCommands, mRecalled;
    std::set<std::string> mIds;
};

}  // namespace quorvel::test
