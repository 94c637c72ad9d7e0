#pragma once
// The history cache of one conversation: the messages that the server's history answers brought,
// keyed by message id (byte-wise order, which is oldest first for ids of one length), the
// continuation key of the last answer, the server's end mark and the mark of a running fetch.
// Every operation takes the object's lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/message/qvmessage.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVRoamingMessageObject {
public:
    using MessagePtr = std::shared_ptr<QVMessage>;

    // Inserts under the message's id; an entry already there stays.
    void insertMessage(const MessagePtr& message);
    void deleteMessage(const std::string& msgId);
    void clearMessages();
    size_t messageCount() const;
    std::string getRoamingKey() const;
    void setRoamingKey(const std::string& key);
    bool isLast() const;
    void setIsLast(bool last);
    // True when the greatest cached id equals `msgId`.
    bool isBeginWithMessageId(const std::string& msgId) const;
    // The greatest cached id; empty when the cache is empty.
    std::string getFirstMessageId() const;
    // The messages at positions `index` and above in id order (all when `index` is below 0); with
    // `erase`, every returned message but the first (the oldest) leaves the cache.
    std::vector<MessagePtr> getMessagesAfterIndex(long index, bool erase);
    // Sets the busy mark when it was clear; false when a fetch is already running.
    bool tryMarkBusy();
    void clearBusy();

private:
    mutable std::recursive_mutex mLock;
    QVMap<std::string, MessagePtr> mMessages;
    std::string mRoamingKey;
    bool mIsLast = false;
    std::atomic<bool> mBusy{false};
};

}  // namespace quorvel
