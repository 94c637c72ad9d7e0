#pragma once
// A conversation: the stored messages exchanged with one peer, a group or a chat room, with the
// totals the database fills in (message count, unread count, latest message, ext text and the
// unread count kept in the conversation row). Its id is kept lower-cased.
//
// This is the record the conversation store reads and writes; the paging, search and write
// operations of a conversation are built on it by the chat layer.

#include <memory>
#include <mutex>
#include <string>

#include "src/message/qvmessage.h"
#include "src/runtime/qvbaseobject.h"

namespace quorvel {

class QVDatabase;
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

    void setDatabase(std::shared_ptr<QVDatabase> database);
    std::shared_ptr<QVDatabase> database() const;
    void setTaskQueue(std::shared_ptr<QVTaskQueue> queue);
    std::shared_ptr<QVTaskQueue> taskQueue() const;

    std::recursive_mutex& mutex() const { return mLock; }

private:
    mutable std::recursive_mutex mLock;
    const std::string mConversationId;
    const QVConversationType mType;
    std::shared_ptr<QVMessage> mLatestMessage;
    int mMessagesCount = 0;
    int mUnreadMessagesCount = 0;
    std::string mExtField;
    int mStoredUnreadCount = 0;
    std::shared_ptr<QVDatabase> mDatabase;
    std::shared_ptr<QVTaskQueue> mTaskQueue;
};

class QVConversation : public QVBaseObject {
public:
    using QVConversationType = QVConversationPrivate::QVConversationType;
    static constexpr QVConversationType CONVERSATION_TYPE_CHAT = QVConversationPrivate::CONVERSATION_TYPE_CHAT;
    static constexpr QVConversationType CONVERSATION_TYPE_GROUP_CHAT =
        QVConversationPrivate::CONVERSATION_TYPE_GROUP_CHAT;
    static constexpr QVConversationType CONVERSATION_TYPE_CHAT_ROOM = QVConversationPrivate::CONVERSATION_TYPE_CHAT_ROOM;

    enum QVMessageSearchDirection : int {
        SEARCH_DIRECTION_UP = 0,    // towards older messages
        SEARCH_DIRECTION_DOWN = 1,  // towards newer messages
    };

    QVConversation(const std::string& conversationId, QVConversationType type, const std::string& ext);
    ~QVConversation() override;

    const std::string& conversationId() const { return mPrivate->conversationId(); }
    QVConversationType conversationType() const { return mPrivate->conversationType(); }
    int messagesCount() const { return mPrivate->messagesCount(); }
    int unreadMessagesCount() const { return mPrivate->unreadMessagesCount(); }
    std::shared_ptr<QVMessage> latestMessage() const { return mPrivate->latestMessage(); }
    std::string extField() const { return mPrivate->extField(); }

    const std::shared_ptr<QVConversationPrivate>& privatePart() const { return mPrivate; }

private:
    std::shared_ptr<QVConversationPrivate> mPrivate;
};

}  // namespace quorvel
