#pragma once
// A conversation: the stored messages exchanged with one peer, a group or a chat room, with the
// totals its store fills in (message count, unread count, latest message, ext text and the
// unread count kept in the conversation row). Its id is kept lower-cased.
//
// Reads go to the store on the caller's thread; counters and the latest message change at once
// under the conversation's lock, and the matching store writes run on the conversation queue. A
// write that fails there reloads the cached totals, so that cache and store agree again.
//
// Lock order: the conversation's lock is taken last. No operation calls the store (which takes
// the database's lock) while it holds the conversation's lock; the store may fill a
// conversation's totals under the conversation's lock after its own work is done.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/message/qvconversationstore.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qvbaseobject.h"

namespace quorvel {

class QVTaskQueue;

class QVConversationPrivate : public std::enable_shared_from_this<QVConversationPrivate> {
public:
    enum QVConversationType : int {
        CONVERSATION_TYPE_CHAT = 0,
        CONVERSATION_TYPE_GROUP_CHAT = 1,
        CONVERSATION_TYPE_CHAT_ROOM = 2,
    };

    QVConversationPrivate(const std::string& conversationId, QVConversationType type, const std::string& ext);
    virtual ~QVConversationPrivate();
    QVConversationPrivate(const QVConversationPrivate&) = delete;
    QVConversationPrivate& operator=(const QVConversationPrivate&) = delete;

    const std::string& conversationId() const { return mConversationId; }
    QVConversationType conversationType() const { return mType; }

    // Each read and write takes the conversation's lock.
    std::shared_ptr<QVMessage> latestMessage() const;
    void setLatestMessage(std::shared_ptr<QVMessage> message);
    int messagesCount() const;
    void setMessagesCount(int count);
    int unreadMessagesCount() const;
    void setUnreadMessagesCount(int count);
    std::string extField() const;
    void setExtFieldValue(const std::string& ext);
    int storedUnreadCount() const;
    void setStoredUnreadCount(int count);

    void setDatabase(std::shared_ptr<QVConversationStore> database);
    std::shared_ptr<QVConversationStore> database() const;
    void setTaskQueue(std::shared_ptr<QVTaskQueue> queue);
    std::shared_ptr<QVTaskQueue> taskQueue() const;

    std::recursive_mutex& mutex() const { return mLock; }

    // --- operations ---

    std::shared_ptr<QVConversationPrivate> sharedPrivate();
    // Refills the cached totals from the database.
    void reload();
    // Counts a batch of messages the caller stored itself (send and receive paths). `storedAs`
    // is the number the store gave the batch's write (QVDatabase::insertMessagesEach), 0 when
    // it has none: a batch the totals read from the store already hold is not counted again.
    bool updateConversation(const std::vector<std::shared_ptr<QVMessage>>& messages, uint64_t storedAs = 0);
    // The store, with the conversation's lock held, before it sets totals it read when its last
    // batch was number `batches`: true (and those totals are the conversation's from now on)
    // unless the conversation already counted a later batch, whose rows those totals lack.
    bool takeStoredTotals(uint64_t batches);
    bool insertMessage(std::shared_ptr<QVMessage> message);
    bool appendMessage(std::shared_ptr<QVMessage> message);
    // The same, with the row written on the caller's thread before it returns (the send path,
    // whose answer re-keys the row); tells whether this call stored the row.
    QVConversationStore::NewMessage appendMessageNow(std::shared_ptr<QVMessage> message);
    bool removeMessage(const std::string& msgId);
    bool removeMessage(std::shared_ptr<QVMessage> message);
    bool updateMessage(std::shared_ptr<QVMessage> message);
    bool markMessageAsRead(const std::string& msgId, bool isRead);
    bool markAllMessagesAsRead(bool isRead);
    bool clearAllMessages();
    bool setExtField(const std::string& ext);
    bool markMessageAsReadAcked(std::shared_ptr<QVMessage> message);
    bool markMessageAsDeliveryAcked(std::shared_ptr<QVMessage> message);
    bool updateMessageBody(std::shared_ptr<QVMessage> message);
    bool updateMessageStatus(std::shared_ptr<QVMessage> message, int status);

    // The time conversations compare messages by: the server time when the configuration sorts
    // by server time (the default), else the local time.
    bool sortByServerTime() const;
    // Gives the message the time `latest` + 1 when it would sort before a message of time
    // `latest` (the time compared as above).
    static void placeAfter(QVMessage& message, long long latest, bool byServer);

private:
    // Queues a database write on the conversation queue; false when there is no queue.
    bool queue(std::function<void(QVConversationPrivate&)> task);
    bool insertMessage(std::shared_ptr<QVMessage> message, bool now);
    // Gives the message a time after the conversation's latest message when it would sort
    // before it.
    void placeAfterLatest(QVMessage& message);
    // Writes the row on the caller's thread and counts it when it was new.
    QVConversationStore::NewMessage insertMessageNow(const std::shared_ptr<QVMessage>& message);
    // The cached totals and latest message after `message` was stored.
    void countInserted(const std::shared_ptr<QVMessage>& message);

    mutable std::recursive_mutex mLock;
    const std::string mConversationId;
    const QVConversationType mType;
    std::shared_ptr<QVMessage> mLatestMessage;
    int mMessagesCount = 0;
    int mUnreadMessagesCount = 0;
    std::string mExtField;
    int mStoredUnreadCount = 0;
    // The store's batch number of the totals taken last, and the highest batch counted since.
    uint64_t mTotalsBatch = 0;
    uint64_t mCountedBatch = 0;
    std::shared_ptr<QVConversationStore> mDatabase;
    std::shared_ptr<QVTaskQueue> mTaskQueue;
};

class QVConversation : public QVBaseObject {
public:
    using QVConversationType = QVConversationPrivate::QVConversationType;
    static constexpr QVConversationType CONVERSATION_TYPE_CHAT = QVConversationPrivate::CONVERSATION_TYPE_CHAT;
    static constexpr QVConversationType CONVERSATION_TYPE_GROUP_CHAT =
        QVConversationPrivate::CONVERSATION_TYPE_GROUP_CHAT;
    static constexpr QVConversationType CONVERSATION_TYPE_CHAT_ROOM = QVConversationPrivate::CONVERSATION_TYPE_CHAT_ROOM;

    using QVMessageSearchDirection = QVConversationStore::QVMessageSearchDirection;
    static constexpr QVMessageSearchDirection SEARCH_DIRECTION_UP = QVConversationStore::SEARCH_DIRECTION_UP;
    static constexpr QVMessageSearchDirection SEARCH_DIRECTION_DOWN = QVConversationStore::SEARCH_DIRECTION_DOWN;

    QVConversation(const std::string& conversationId, QVConversationType type, const std::string& ext);
    ~QVConversation() override;

    const std::string& conversationId() const { return mPrivate->conversationId(); }
    QVConversationType conversationType() const { return mPrivate->conversationType(); }
    int messagesCount() const { return mPrivate->messagesCount(); }
    int unreadMessagesCount() const { return mPrivate->unreadMessagesCount(); }
    std::shared_ptr<QVMessage> latestMessage() const { return mPrivate->latestMessage(); }
    std::string extField() const { return mPrivate->extField(); }

    std::shared_ptr<QVMessage> latestMessageFromOthers() const;
    std::shared_ptr<QVMessage> loadMessage(const std::string& msgId) const;
    // The pages of the store (QVConversationStore): `failure`, when given, receives the store's
    // error text when it could not read the whole page.
    std::vector<std::shared_ptr<QVMessage>> loadMoreMessages(const std::string& refMsgId, int count,
                                                             QVMessageSearchDirection direction,
                                                             std::string* failure = nullptr) const;
    std::vector<std::shared_ptr<QVMessage>> loadMoreMessages(long long timeStamp, int count,
                                                             QVMessageSearchDirection direction,
                                                             std::string* failure = nullptr) const;
    // A negative time stamp means now.
    std::vector<std::shared_ptr<QVMessage>> loadMoreMessages(int bodyType, long long timeStamp, int count,
                                                             const std::string& sender,
                                                             QVMessageSearchDirection direction,
                                                             std::string* failure = nullptr) const;
    std::vector<std::shared_ptr<QVMessage>> loadMoreMessages(const std::string& keywords, long long timeStamp,
                                                             int count, const std::string& sender,
                                                             QVMessageSearchDirection direction,
                                                             std::string* failure = nullptr) const;
    std::vector<std::shared_ptr<QVMessage>> loadMoreMessages(long long startTime, long long endTime, int maxCount,
                                                             std::string* failure = nullptr) const;
    bool setExtField(const std::string& ext) { return mPrivate->setExtField(ext); }
    // Never synced from the server here: always empty.
    std::string lastSyncedMsgId() const { return std::string(); }
    bool insertMessage(std::shared_ptr<QVMessage> message) { return mPrivate->insertMessage(std::move(message)); }
    bool appendMessage(std::shared_ptr<QVMessage> message) { return mPrivate->appendMessage(std::move(message)); }
    bool removeMessage(const std::string& msgId) { return mPrivate->removeMessage(msgId); }
    bool removeMessage(std::shared_ptr<QVMessage> message) { return mPrivate->removeMessage(std::move(message)); }
    bool updateMessage(std::shared_ptr<QVMessage> message) { return mPrivate->updateMessage(std::move(message)); }
    bool markMessageAsRead(const std::string& msgId, bool isRead) { return mPrivate->markMessageAsRead(msgId, isRead); }
    bool markAllMessagesAsRead(bool isRead) { return mPrivate->markAllMessagesAsRead(isRead); }
    bool clearAllMessages() { return mPrivate->clearAllMessages(); }

    const std::shared_ptr<QVConversationPrivate>& privatePart() const { return mPrivate; }

private:
    std::shared_ptr<QVConversationPrivate> mPrivate;
};

}  // namespace quorvel
