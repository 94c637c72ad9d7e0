#pragma once
// The one record of a chat message in the core. A message is shared between the API, the send
// and receive pipelines, conversations and the database's identity cache, so every accessor
// takes the message's own lock for that single access (except while the decoder fills a message
// it has just built).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/message/qvjson.h"
#include "src/message/qvmessagebody.h"
#include "src/runtime/qvattributevalue.h"
#include "src/runtime/qvbaseobject.h"
#include "src/runtime/qvcallback.h"

namespace quorvel {

class QVMessage;

// Makes message ids and writes the envelope of the message's JSON document.
class QVMessagePrivate {
public:
    explicit QVMessagePrivate(QVMessage* message) : mMessage(message) {}
    virtual ~QVMessagePrivate() = default;
    QVMessagePrivate(const QVMessagePrivate&) = delete;
    QVMessagePrivate& operator=(const QVMessagePrivate&) = delete;

    // Decimal text of (ms since the epoch × 10000 + sequence × 10 + a random digit). The
    // sequence counts 0 to 999; when a millisecond has handed out all of them the time moves
    // on to the next millisecond, so no id is handed out twice in a process.
    static std::string generateMessageId();
    // Writes "from" and "to".
    virtual void encode(QVJsonWriter& writer);

private:
    QVMessage* mMessage;
};

class QVMessage : public QVBaseObject {
public:
    enum QVMessageStatus : int {
        MESSAGE_STATUS_NEW = 0,
        MESSAGE_STATUS_DELIVERING = 1,
        MESSAGE_STATUS_SUCCEEDED = 2,
        MESSAGE_STATUS_FAILED = 3,
    };
    enum QVChatType : int {
        CHAT_TYPE_CHAT = 0,
        CHAT_TYPE_GROUP_CHAT = 1,
        CHAT_TYPE_CHAT_ROOM = 2,
    };
    enum QVMessageDirection : int {
        DIRECTION_SEND = 0,
        DIRECTION_RECEIVE = 1,
    };

    using AttributeMap = std::map<std::string, std::shared_ptr<QVAttributeValue>>;

    // A new message with a new id.
    explicit QVMessage(QVChatType chatType);
    // A new message with the given id.
    QVMessage(const std::string& msgId, QVChatType chatType);
    ~QVMessage() override;
    QVMessage(const QVMessage&) = delete;
    QVMessage& operator=(const QVMessage&) = delete;

    static std::shared_ptr<QVMessage> createSendMessage(const std::string& from, const std::string& to,
                                                        std::shared_ptr<QVMessageBody> body, QVChatType chatType);
    // An empty id makes a new one.
    static std::shared_ptr<QVMessage> createReceiveMessage(const std::string& from, const std::string& to,
                                                           std::shared_ptr<QVMessageBody> body, QVChatType chatType,
                                                           const std::string& msgId);

    std::string msgId() const;
    void setMsgId(const std::string& id);
    std::string from() const;
    void setFrom(const std::string& from);
    std::string to() const;
    void setTo(const std::string& to);
    // Conversation ids are kept lower-cased, as conversations file them.
    std::string conversationId() const;
    void setConversationId(const std::string& id);
    QVMessageStatus status() const;
    void setStatus(QVMessageStatus status);
    QVChatType chatType() const;
    void setChatType(QVChatType type);
    QVMessageDirection msgDirection() const;
    void setMsgDirection(QVMessageDirection direction);
    bool isRead() const;
    void setIsRead(bool read);
    bool isListened() const;
    void setIsListened(bool listened);
    bool isReadAcked() const;
    void setIsReadAcked(bool acked);
    bool isDeliverAcked() const;
    void setIsDeliverAcked(bool acked);
    long long timestamp() const;
    void setTimestamp(long long time);
    long long localTime() const;
    void setLocalTime(long long time);
    float progress() const;
    void setProgress(float progress);

    // A copy of the body list; the bodies themselves are shared.
    std::vector<std::shared_ptr<QVMessageBody>> bodies() const;
    // Appends; an empty pointer is ignored.
    void addBody(std::shared_ptr<QVMessageBody> body);
    void clearBodies();

    std::shared_ptr<QVCallback> callback() const;
    void setCallback(std::shared_ptr<QVCallback> callback);

    // Inserts a new value, or overwrites the stored value object in place (its type changes
    // to T's).
    template <class T>
    void setAttribute(const std::string& key, const T& value) {
        QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
        auto it = mExt.find(key);
        if (it == mExt.end()) {
            mExt.emplace(key, std::make_shared<QVAttributeValue>(value));
        } else {
            it->second->setValue(value);
        }
    }
    void setAttribute(const std::string& key, const char* value) { setAttribute(key, std::string(value ? value : "")); }
    void setAttribute(const std::string& key, char* value) { setAttribute(key, static_cast<const char*>(value)); }
    // The stored value read as T whatever its type; false (out value untouched) when absent.
    template <class T>
    bool getAttribute(const std::string& key, T& value) const {
        QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
        auto it = mExt.find(key);
        if (it == mExt.end()) return false;
        value = it->second->value<T>();
        return true;
    }
    void removeAttribute(const std::string& key);
    void clearAttributes();
    // A new map holding the same value objects.
    AttributeMap ext() const;
    // Sets the value object itself (the decoder's form).
    void setAttributeValue(const std::string& key, const QVAttributeValue& value);

    // The fields a stored row keeps in columns of its own, set under one lock.
    struct StoredFields {
        std::string msgId;
        std::string conversationId;
        long long timestamp = 0;
        long long localTime = 0;
        bool isListened = false;
        bool isRead = false;
        bool isReadAcked = false;
        bool isDeliverAcked = false;
        QVMessageDirection direction = DIRECTION_SEND;
        QVMessageStatus status = MESSAGE_STATUS_NEW;
        QVChatType chatType = CHAT_TYPE_CHAT;
    };
    void setStoredFields(StoredFields fields);

    QVMessagePrivate* privatePart() const { return mPrivate.get(); }

private:
    friend class QVMessageEncoder;

    mutable std::recursive_mutex mLock;
    // Set only by the decoder while it fills a message no other thread can reach yet; cleared
    // before the message is handed out.
    bool mUnshared = false;
    std::string mMsgId;
    std::string mFrom;
    std::string mTo;
    std::string mConversationId;
    QVMessageStatus mStatus = MESSAGE_STATUS_NEW;
    QVChatType mChatType;
    QVMessageDirection mDirection = DIRECTION_SEND;
    bool mIsRead = false;
    bool mIsListened = false;
    bool mIsReadAcked = false;
    bool mIsDeliverAcked = false;
    long long mTimestamp;
    long long mLocalTime;
    std::vector<std::shared_ptr<QVMessageBody>> mBodies;
    AttributeMap mExt;
    std::shared_ptr<QVCallback> mCallback;
    std::unique_ptr<QVMessagePrivate> mPrivate;
    float mProgress = 0;
};

}  // namespace quorvel
