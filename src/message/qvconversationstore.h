#pragma once
// What a conversation needs of the store that keeps its messages and its row: the per-user
// database implements it; tests may put a fake in its place. A conversation calls it only while
// it holds none of its own locks (the store may take its own lock and then a conversation's, to
// fill in totals, never the other way round).

#include <memory>
#include <string>
#include <vector>

#include "src/message/qvmessage.h"

namespace quorvel {

class QVConversationPrivate;

class QVConversationStore {
public:
    using MessageList = std::vector<std::shared_ptr<QVMessage>>;
    // Towards older (UP) or newer (DOWN) messages.
    enum QVMessageSearchDirection : int {
        SEARCH_DIRECTION_UP = 0,
        SEARCH_DIRECTION_DOWN = 1,
    };

    virtual ~QVConversationStore() = default;

    // True when conversations order messages by server time (else by local time).
    virtual bool sortsMessagesByServerTime() const = 0;

    virtual bool isMessageAlreadyExist(const std::string& msgId) = 0;
    virtual bool insertMessage(std::shared_ptr<QVMessage> message, bool cache) = 0;
    enum class NewMessage { STORED, ALREADY_STORED, FAILED };
    // Stores (and caches) the message unless one of its id is stored already; one statement where
    // the store can tell the two apart from the insert itself.
    virtual NewMessage insertNewMessage(std::shared_ptr<QVMessage> message) {
        if (!message) return NewMessage::FAILED;
        if (isMessageAlreadyExist(message->msgId())) return NewMessage::ALREADY_STORED;
        return insertMessage(std::move(message), true) ? NewMessage::STORED : NewMessage::FAILED;
    }
    virtual bool updateMessage(std::shared_ptr<QVMessage> message) = 0;
    virtual bool removeMessage(const std::string& msgId) = 0;
    // Deletes the message's local files that lie inside its conversation's attachment folder.
    virtual void removeMessageAttachments(std::shared_ptr<QVMessage> message) = 0;
    virtual std::shared_ptr<QVMessage> loadMessage(const std::string& msgId) = 0;
    virtual bool markMessageAsRead(const std::string& msgId, bool isRead) = 0;
    virtual bool markConversationAllMessagesAsRead(const std::string& conversationId, bool isRead) = 0;
    virtual bool clearAllConversationMessages(const std::string& conversationId) = 0;

    virtual bool updateConversationExt(const std::string& conversationId, const std::string& ext) = 0;
    virtual bool updateConversationUnreadCount(const std::string& conversationId, int count) = 0;
    // Refills the conversation's totals (row, count, unread count, latest message) from the store.
    virtual bool loadConversationInfo(QVConversationPrivate* conversation) = 0;

    virtual std::shared_ptr<QVMessage> conversationLatestMessage(const std::string& conversationId) = 0;
    virtual std::shared_ptr<QVMessage> conversationLatestMessageFromOthers(const std::string& conversationId) = 0;
    // The pages below: `failure`, when given, receives the store's error text when the store could
    // not read the whole page (a damaged or closed file); it is left alone when the page was read,
    // empty or not. A page that failed is no answer: its rows may be only some of those asked for.
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, const std::string& refMsgId,
                                                     int count, QVMessageSearchDirection direction,
                                                     std::string* failure = nullptr) = 0;
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, long long timeStamp,
                                                     int count, QVMessageSearchDirection direction,
                                                     std::string* failure = nullptr) = 0;
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, long long timeStamp,
                                                     int bodyType, int count, const std::string& sender,
                                                     QVMessageSearchDirection direction,
                                                     std::string* failure = nullptr) = 0;
    virtual MessageList loadMoreConversationMessages(const std::string& conversationId, long long timeStamp,
                                                     const std::string& keyword, int count,
                                                     const std::string& sender, QVMessageSearchDirection direction,
                                                     std::string* failure = nullptr) = 0;
    virtual MessageList loadMoreMessages(const std::string& conversationId, long long startTime, long long endTime,
                                         int maxCount, std::string* failure = nullptr) = 0;
};

}  // namespace quorvel
