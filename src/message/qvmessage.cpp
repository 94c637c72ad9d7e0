/*
 * Builds chat messages, gives them ids and guards access to their fields with the message's own
 * lock. The two factories fill a message through the same public setters that callers use: a sent
 * message is filed under its recipient, a received one under its sender. Ids come from one
 * process-wide clock record that has a lock of its own. Getters return copies, so callers go on
 * working after the lock is released, but the body and attribute objects behind those copies stay
 * shared. setStoredFields puts the column values of a stored row in together.
 */
#include "src/message/qvmessage.h"

#include <cstdint>

#include "src/message/qvmessagekeys.h"
#include "src/message/qvmessageconstants.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

// The two counters are separate because sequence runs on when the millisecond changes. Only
// usedInMillisecond tells how many ids the current millisecond has given out.
struct IdClock {
    std::mutex lock;
    int64_t millisecond = 0;  // the millisecond of the ids handed out last
    int usedInMillisecond = 0;
    unsigned sequence = 0;    // 0 .. QV_MSGID_SEQUENCE_SIZE - 1, process-wide
};

// A local static is built at the first call, and C++ makes that thread-safe, so an id can be made
// even while other static objects are being set up.
IdClock& idClock() {
    static IdClock clock;
    return clock;
}

}  // namespace

std::string QVMessagePrivate::generateMessageId() {
    const int64_t now = QVTimeUtil::intTimestamp();
    int64_t millisecond;
    unsigned sequence;
    {
        IdClock& c = idClock();
        std::lock_guard<std::mutex> g(c.lock);
        // Only a later time moves the clock. When the system clock steps back, or another thread
        // with a newer reading took the lock first, the stored millisecond stays and its count
        // goes on, so no id in it is repeated.
        if (now > c.millisecond) {
            c.millisecond = now;
            c.usedInMillisecond = 0;
        } else if (c.usedInMillisecond >= QV_MSGID_SEQUENCE_SIZE) {
            // Every sequence number of this millisecond is taken: carry into the next one.
            ++c.millisecond;
            c.usedInMillisecond = 0;
        }
        ++c.usedInMillisecond;
        millisecond = c.millisecond;
        sequence = c.sequence;
        // Wraps from 999 to 0. At most 1000 ids share a millisecond, so the numbers within it
        // differ even across the wrap, as in 998, 999, 0.
        c.sequence = (c.sequence + 1) % QV_MSGID_SEQUENCE_SIZE;
    }
    // Sequence and digit fill the last four places and reach at most 9999, so they cannot spill
    // into the time. Millisecond 1700000000123 with sequence 42 and digit 7 gives
    // 17000000001230427.
    const long long id = static_cast<long long>(millisecond) * 10000 + static_cast<long long>(sequence) * 10 +
                         QVUtil::getRandom(10);
    return QVTimeUtil::strTimestamp(id);
}

// Expects the document's object to be open in the writer already and adds members to it without
// closing it. encodeToJson calls it before it writes the bodies.
void QVMessagePrivate::encode(QVJsonWriter& writer) {
    json::writeString(writer, ATTR_FROM, mMessage->from());
    json::writeString(writer, ATTR_TO, mMessage->to());
}

QVMessage::QVMessage(QVChatType chatType) : QVMessage(QVMessagePrivate::generateMessageId(), chatType) {}

// Both times start from one clock reading: mTimestamp is declared before mLocalTime, so it is set
// first. The private part receives a message still under construction, which works because its
// constructor only stores the pointer.
QVMessage::QVMessage(const std::string& msgId, QVChatType chatType)
    : mMsgId(msgId),
      mChatType(chatType),
      mTimestamp(QVTimeUtil::intTimestamp()),
      mLocalTime(mTimestamp),
      mPrivate(std::make_unique<QVMessagePrivate>(this)) {}

QVMessage::~QVMessage() = default;

// The status stays at MESSAGE_STATUS_NEW, the field's default. An empty body pointer gives a
// message without bodies, since addBody ignores it.
std::shared_ptr<QVMessage> QVMessage::createSendMessage(const std::string& from, const std::string& to,
                                                        std::shared_ptr<QVMessageBody> body, QVChatType chatType) {
    auto message = std::make_shared<QVMessage>(chatType);
    message->setFrom(from);
    message->setTo(to);
    message->setIsRead(true);
    message->setIsReadAcked(false);
    message->setIsDeliverAcked(false);
    message->addBody(std::move(body));
    message->setConversationId(to);
    message->setMsgDirection(DIRECTION_SEND);
    return message;
}

std::shared_ptr<QVMessage> QVMessage::createReceiveMessage(const std::string& from, const std::string& to,
                                                           std::shared_ptr<QVMessageBody> body, QVChatType chatType,
                                                           const std::string& msgId) {
    auto message = std::make_shared<QVMessage>(msgId.empty() ? QVMessagePrivate::generateMessageId() : msgId,
                                               chatType);
    message->setFrom(from);
    message->setTo(to);
    message->setIsRead(false);
    message->setIsReadAcked(false);
    message->setIsDeliverAcked(false);
    message->addBody(std::move(body));
    message->setStatus(MESSAGE_STATUS_SUCCEEDED);
    message->setConversationId(from);
    message->setMsgDirection(DIRECTION_RECEIVE);
    return message;
}

// Defines a getter and setter pair that holds the lock for one access. Two calls in a row are two
// separate accesses, so another thread may change the field between them.
#define QV_MESSAGE_FIELD(Type, getter, setter, field)           \
    Type QVMessage::getter() const {                            \
        QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared); \
        return field;                                           \
    }                                                           \
    void QVMessage::setter(Type value) {                        \
        QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared); \
        field = std::move(value);                               \
    }

QV_MESSAGE_FIELD(QVMessage::QVMessageStatus, status, setStatus, mStatus)
QV_MESSAGE_FIELD(QVMessage::QVChatType, chatType, setChatType, mChatType)
QV_MESSAGE_FIELD(QVMessage::QVMessageDirection, msgDirection, setMsgDirection, mDirection)
QV_MESSAGE_FIELD(bool, isRead, setIsRead, mIsRead)
QV_MESSAGE_FIELD(bool, isListened, setIsListened, mIsListened)
QV_MESSAGE_FIELD(bool, isReadAcked, setIsReadAcked, mIsReadAcked)
QV_MESSAGE_FIELD(bool, isDeliverAcked, setIsDeliverAcked, mIsDeliverAcked)
QV_MESSAGE_FIELD(long long, timestamp, setTimestamp, mTimestamp)
QV_MESSAGE_FIELD(long long, localTime, setLocalTime, mLocalTime)
QV_MESSAGE_FIELD(float, progress, setProgress, mProgress)
QV_MESSAGE_FIELD(std::shared_ptr<QVCallback>, callback, setCallback, mCallback)
#undef QV_MESSAGE_FIELD

#define QV_MESSAGE_TEXT(getter, setter, field)                  \
    std::string QVMessage::getter() const {                     \
        QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared); \
        return field;                                           \
    }                                                           \
    void QVMessage::setter(const std::string& value) {          \
        QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared); \
        field = value;                                          \
    }

QV_MESSAGE_TEXT(msgId, setMsgId, mMsgId)
QV_MESSAGE_TEXT(from, setFrom, mFrom)
QV_MESSAGE_TEXT(to, setTo, mTo)
#undef QV_MESSAGE_TEXT

std::string QVMessage::conversationId() const {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    return mConversationId;
}

void QVMessage::setConversationId(const std::string& id) {
    // Lower-cased before the lock is taken, so the lock covers just the move into the field.
    std::string lower = QVStringUtil::lowercaseString(id);
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    mConversationId = std::move(lower);
}

// One lock covers the whole row, so no other accessor runs between two of these assignments.
// Sender, recipient, bodies and attributes are left alone; they come from the JSON document. The
// conversation id is lower-cased here too, because this path bypasses setConversationId.
void QVMessage::setStoredFields(StoredFields fields) {
    std::string conversation = QVStringUtil::lowercaseString(fields.conversationId);
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    mMsgId = std::move(fields.msgId);
    mConversationId = std::move(conversation);
    mTimestamp = fields.timestamp;
    mLocalTime = fields.localTime;
    mIsListened = fields.isListened;
    mIsRead = fields.isRead;
    mIsReadAcked = fields.isReadAcked;
    mIsDeliverAcked = fields.isDeliverAcked;
    mDirection = fields.direction;
    mStatus = fields.status;
    mChatType = fields.chatType;
}

std::vector<std::shared_ptr<QVMessageBody>> QVMessage::bodies() const {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    return mBodies;
}

void QVMessage::addBody(std::shared_ptr<QVMessageBody> body) {
    if (!body) return;
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    mBodies.push_back(std::move(body));
}

void QVMessage::clearBodies() {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    mBodies.clear();
}

void QVMessage::removeAttribute(const std::string& key) {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    mExt.erase(key);
}

void QVMessage::clearAttributes() {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    mExt.clear();
}

QVMessage::AttributeMap QVMessage::ext() const {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    return mExt;
}

// An existing value object is overwritten, not replaced, so a map obtained earlier from ext()
// shows the new value for that key as well.
void QVMessage::setAttributeValue(const std::string& key, const QVAttributeValue& value) {
    QVFieldGuard<std::recursive_mutex> g(mLock, mUnshared);
    auto it = mExt.find(key);
    if (it == mExt.end()) {
        mExt.emplace(key, std::make_shared<QVAttributeValue>(value));
    } else {
        *it->second = value;
    }
}

}  // namespace quorvel
