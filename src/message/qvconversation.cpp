/*
 * Keeps a conversation's cached counters and latest message in step with its store. Queued inserts
 * and marks change the cache first, under the conversation's lock, then write the rows in a task
 * that reloads the totals when the write fails. The send road, removals and message updates write
 * on the caller's thread and adjust the cache afterwards. Store calls run with the lock released,
 * which is why the sort order is looked up before locking. The public class forwards to the
 * private part, and its page reads go straight to the store.
 */
#include "src/message/qvconversation.h"

#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

long long messageTime(const QVMessage& message, bool byServer) {
    return byServer ? message.timestamp() : message.localTime();
}

}  // namespace

// --- private part ---

std::shared_ptr<QVConversationPrivate> QVConversationPrivate::sharedPrivate() {
    // Gives null, where shared_from_this would throw, when no shared pointer owns this object;
    // queue() then runs its task directly.
    return weak_from_this().lock();
}

// Asks the store, so call it before taking mLock. Without a store the answer is server time.
bool QVConversationPrivate::sortByServerTime() const {
    auto db = database();
    return !db || db->sortsMessagesByServerTime();
}

void QVConversationPrivate::reload() {
    // Not under the conversation's lock: the store takes its own lock first, then this one.
    auto db = database();
    if (db) db->loadConversationInfo(this);
}

// True means the task was handed over or has run, not that its write succeeded; a task deals with
// its own failure, usually by calling reload().
bool QVConversationPrivate::queue(std::function<void(QVConversationPrivate&)> task) {
    auto self = sharedPrivate();
    auto q = taskQueue();
    if (!self || !q) {
        // Without a queue (a conversation made outside the manager) the write runs here.
        task(*this);
        return true;
    }
    // The captured shared pointer keeps the private part alive until the task has run, even if the
    // conversation object is gone by then.
    q->addTask([self, task = std::move(task)] { task(*self); });
    return true;
}

// Rejects totals older than what is already counted. With mCountedBatch at 7, totals read at batch
// 6 are refused, since they would drop batch 7's rows; totals read at 8 are taken and both numbers
// become 8. The lock is recursive, so a caller already holding it can call this.
bool QVConversationPrivate::takeStoredTotals(uint64_t batches) {
    Lock g(mLock);
    if (batches < mCountedBatch) return false;
    mTotalsBatch = batches;
    mCountedBatch = batches;
    return true;
}

// Counts received messages only; a sent one can still become the latest message. If the batch
// contains the message that was already the latest, the received messages up to and including it
// are taken as counted before, and their count is withdrawn at the end.
bool QVConversationPrivate::updateConversation(const std::vector<std::shared_ptr<QVMessage>>& messages,
                                               uint64_t storedAs) {
    if (messages.empty()) return false;
    const bool byServer = sortByServerTime();
    Lock g(mLock);
    // Totals read from the store after the batch was written hold its rows already.
    const bool inTotals = storedAs != 0 && storedAs <= mTotalsBatch;
    if (storedAs > mCountedBatch) mCountedBatch = storedAs;
    bool seen = false;
    int counted = 0;
    for (const auto& message : messages) {
        if (!message) continue;
        const std::string id = message->msgId();
        // Must be found before mLatestMessage is replaced below, or a new message that becomes the
        // latest would be taken for one seen before.
        const bool wasLatest = mLatestMessage && mLatestMessage->msgId() == id;
        const bool received = message->msgDirection() == QVMessage::DIRECTION_RECEIVE && !inTotals;
        if (received) {
            ++mMessagesCount;
            if (!seen) ++counted;
            if (!message->isRead()) ++mUnreadMessagesCount;
        }
        // On equal times the later one in the batch wins, the same tie rule as in countInserted().
        if (!mLatestMessage || messageTime(*mLatestMessage, byServer) <= messageTime(*message, byServer)) {
            mLatestMessage = message;
        }
        // Set after the counting above, so the matching message itself is withdrawn too. Example:
        // 4 messages with B the latest, and a received batch A, B, C where A is older: the total
        // rises to 7, counted stops at 2, and the result is 5, so only C was added.
        if (received && wasLatest) seen = true;
    }
    if (seen) {
        mMessagesCount -= counted;
        mUnreadMessagesCount -= counted;
        if (mMessagesCount < 0) mMessagesCount = 0;
        if (mUnreadMessagesCount < 0) mUnreadMessagesCount = 0;
    }
    return true;
}

bool QVConversationPrivate::insertMessage(std::shared_ptr<QVMessage> message) {
    return insertMessage(std::move(message), false);
}

// A message already stored returns true before its times are touched. A new one is moved behind
// the latest message first, because insertMessage() may make it the latest and compares the times
// to decide.
bool QVConversationPrivate::appendMessage(std::shared_ptr<QVMessage> message) {
    if (!message) return false;
    auto db = database();
    // The queued road looks the id up first; the immediate one learns it from its insert.
    if (db && db->isMessageAlreadyExist(message->msgId())) {
        QVLog::getInstance()->getLogStream()
            << "Msg already exists in this conversation, do not insert again. msg id: " << message->msgId();
        return true;
    }
    placeAfterLatest(*message);
    return insertMessage(std::move(message), false);
}

// The times are saved because placeAfterLatest() may change them before the insert reveals a
// duplicate. On FAILED the message keeps its adjusted time.
QVConversationStore::NewMessage QVConversationPrivate::appendMessageNow(std::shared_ptr<QVMessage> message) {
    if (!message) return QVConversationStore::NewMessage::FAILED;
    const long long timestamp = message->timestamp();
    const long long localTime = message->localTime();
    placeAfterLatest(*message);
    const auto outcome = insertMessageNow(message);
    if (outcome == QVConversationStore::NewMessage::ALREADY_STORED) {
        // Stored before: it keeps the times it was stored with.
        message->setTimestamp(timestamp);
        message->setLocalTime(localTime);
    }
    return outcome;
}

// On the queued road the cache counts the message before its row exists, so readers see it at
// once; the task later confirms the row or reloads the totals. A message of another conversation
// is stored as well but leaves these totals alone.
bool QVConversationPrivate::insertMessage(std::shared_ptr<QVMessage> message, bool now) {
    if (!message) return false;
    if (now) {
        insertMessageNow(message);
        return true;
    }
    auto db = database();
    if (db && db->isMessageAlreadyExist(message->msgId())) {
        QVLog::getInstance()->getLogStream()
            << "Msg already exists in this database, do not insert again. msg id: " << message->msgId();
        return true;
    }
    const bool ours = message->conversationId() == mConversationId;
    if (ours) countInserted(message);
    // The task looks the store up again when it runs, as it may have been replaced since. The id
    // check is repeated because an earlier task in the queue may have written the same message.
    auto write = [message, ours](QVConversationPrivate& self) {
        auto db = self.database();
        if (!db) {
            QVLog::getInstance()->getLogStream() << "QVConversationPrivate::insertMessage  mDatabase==nullptr";
            return;
        }
        // A duplicate queued before the first copy was written was counted twice: recount.
        if (db->isMessageAlreadyExist(message->msgId())) {
            if (ours) self.reload();
            return;
        }
        if (!db->insertMessage(message, true) && ours) self.reload();
    };
    return queue(write);
}

// The sort order is read before the lock, since that asks the store. Only received, unread
// messages raise the unread count, and a message as recent as the latest replaces it.
void QVConversationPrivate::countInserted(const std::shared_ptr<QVMessage>& message) {
    const bool byServer = sortByServerTime();
    Lock g(mLock);
    ++mMessagesCount;
    if (!message->isRead() && message->msgDirection() == QVMessage::DIRECTION_RECEIVE) ++mUnreadMessagesCount;
    if (!mLatestMessage || messageTime(*message, byServer) >= messageTime(*mLatestMessage, byServer)) {
        mLatestMessage = message;
    }
}

// Here the cache follows the store: the message is counted only once the insert reports a new row.
// Without a store it is counted in the cache alone and reported as STORED.
QVConversationStore::NewMessage QVConversationPrivate::insertMessageNow(const std::shared_ptr<QVMessage>& message) {
    const bool ours = message->conversationId() == mConversationId;
    auto db = database();
    if (!db) {
        if (ours) countInserted(message);
        QVLog::getInstance()->getLogStream() << "QVConversationPrivate::insertMessage  mDatabase==nullptr";
        return QVConversationStore::NewMessage::STORED;
    }
    // On the caller's thread: the insert itself tells whether the id is stored already, so the
    // sender's road makes one statement.
    const auto outcome = db->insertNewMessage(message);
    switch (outcome) {
        case QVConversationStore::NewMessage::ALREADY_STORED:
            QVLog::getInstance()->getLogStream()
                << "Msg already exists in this database, do not insert again. msg id: " << message->msgId();
            break;
        case QVConversationStore::NewMessage::STORED:
            if (ours) countInserted(message);
            break;
        case QVConversationStore::NewMessage::FAILED:
            // Nothing was counted yet; the reload brings the cache back to what the store really
            // holds after the failure.
            if (ours) reload();
            break;
    }
    return outcome;
}

void QVConversationPrivate::placeAfterLatest(QVMessage& message) {
    const bool byServer = sortByServerTime();
    Lock g(mLock);
    if (mLatestMessage) placeAfter(message, messageTime(*mLatestMessage, byServer), byServer);
}

// With the latest at 1000, a message of 990 becomes 1001, and one of 1000 stays, because equal
// times already let the newer message win. Only the time used for sorting changes; the other keeps
// its value.
void QVConversationPrivate::placeAfter(QVMessage& message, long long latest, bool byServer) {
    if (messageTime(message, byServer) >= latest) return;
    if (byServer) {
        message.setTimestamp(latest + 1);
    } else {
        message.setLocalTime(latest + 1);
    }
}

// Loads the message first, because the overload needs its conversation, read state and attachments
// and not just the id.
bool QVConversationPrivate::removeMessage(const std::string& msgId) {
    auto db = database();
    if (!db) return false;
    auto message = db->loadMessage(msgId);
    if (!message) return false;
    return removeMessage(message);
}

// The row goes first: if that fails, attachments and counters stay untouched. A message of another
// conversation is still removed and gives true, but this conversation's totals do not change.
bool QVConversationPrivate::removeMessage(std::shared_ptr<QVMessage> message) {
    auto db = database();
    if (!db || !message) return false;
    const std::string id = message->msgId();
    if (!db->removeMessage(id)) return false;
    db->removeMessageAttachments(message);
    if (message->conversationId() != mConversationId) return true;
    // The new latest message is read before the lock is taken; it replaces the removed one only
    // when that one is still the latest.
    const auto current = latestMessage();
    std::shared_ptr<QVMessage> next;
    // The store is asked for a successor only when the removed message is the latest one; the
    // result is null when none is left.
    if (current && current->msgId() == id) next = db->conversationLatestMessage(mConversationId);
    Lock g(mLock);
    // Checked again under the lock: a message that arrived during the query is now the latest and
    // must not be overwritten by the older successor.
    if (mLatestMessage && mLatestMessage->msgId() == id) mLatestMessage = next;
    if (mMessagesCount > 0) --mMessagesCount;
    if (!message->isRead() && mUnreadMessagesCount > 0) --mUnreadMessagesCount;
    return true;
}

// Written on the caller's thread. The totals are reloaded instead of adjusted, since the old
// values the counters were based on are not known here.
bool QVConversationPrivate::updateMessage(std::shared_ptr<QVMessage> message) {
    auto db = database();
    if (!db || !db->updateMessage(std::move(message))) return false;
    reload();
    return true;
}

// Changes one message's read state. Marking an unread message unread, or an unknown id, gives
// false and changes nothing.
bool QVConversationPrivate::markMessageAsRead(const std::string& msgId, bool isRead) {
    auto db = database();
    if (!db) return false;
    auto message = db->loadMessage(msgId);
    if (!message) return false;
    const bool wasRead = message->isRead();
    if (!isRead && !wasRead) return false;
    const bool ours = message->conversationId() == mConversationId;
    // Only read to read gets here, as unread to unread has returned above.
    if (wasRead == isRead) {
        // Marking a read message read again consumes one unread count kept in the row itself.
        if (!ours) return false;
        const int stored = storedUnreadCount();
        if (stored <= 0) return false;
        if (!db->updateConversationUnreadCount(mConversationId, stored - 1)) return false;
        bool changedMeanwhile = false;
        {
            Lock g(mLock);
            // Example: 3 was read and 2 written. If the cache still says 3, both counts drop by
            // one; if another thread changed it in between, subtracting would be wrong and the row
            // is read back instead.
            if (mStoredUnreadCount == stored) {
                --mStoredUnreadCount;
                if (mUnreadMessagesCount > 0) --mUnreadMessagesCount;
            } else {
                changedMeanwhile = true;
            }
        }
        // Another change of the count came between the read and the write: the row decides.
        if (changedMeanwhile) reload();
        return true;
    }
    // The counter moves before the write is queued, so callers see the new number at once.
    if (ours) {
        Lock g(mLock);
        if (!isRead) {
            ++mUnreadMessagesCount;
        } else if (mUnreadMessagesCount > 0) {
            --mUnreadMessagesCount;
        }
    }
    // The message object takes its new read state only after the row was written. If the write
    // fails or there is no store, the reload takes back the counter change made above.
    return queue([message, msgId, isRead, ours](QVConversationPrivate& self) {
        auto db = self.database();
        if (db && db->markMessageAsRead(msgId, isRead)) {
            message->setIsRead(isRead);
        } else if (ours) {
            self.reload();
        }
    });
}

// Marking unread makes the unread count equal to the message count: with 10 messages and 3 unread
// it becomes 10. The unread count kept in the row is cleared in both directions. The result is
// true even if the queued write fails later.
bool QVConversationPrivate::markAllMessagesAsRead(bool isRead) {
    int oldStored = 0;
    int oldUnread = 0;
    int newUnread = 0;
    {
        // Old values are read and new ones set under one lock, so a message counted by another
        // thread falls wholly before or wholly after the change.
        Lock g(mLock);
        oldStored = mStoredUnreadCount;
        oldUnread = mUnreadMessagesCount;
        mStoredUnreadCount = 0;
        mUnreadMessagesCount = isRead ? 0 : mMessagesCount;
        newUnread = mUnreadMessagesCount;
    }
    if (oldStored == 0 && oldUnread == newUnread) return true;
    // The message rows are written whenever the unread count changed, in either direction: marking
    // a read conversation unread must reach the rows too, not only the cache.
    const bool writeRows = oldUnread != newUnread || (isRead && oldUnread != 0);
    queue([oldStored, writeRows, isRead](QVConversationPrivate& self) {
        auto db = self.database();
        if (!db) return;
        // Row count and message rows are two writes. If the first fails, the second is skipped and
        // the reload restores what the store still holds. With a stored count of 2 and nothing
        // unread, only the first is needed when marking read.
        if (oldStored != 0 && !db->updateConversationUnreadCount(self.conversationId(), 0)) {
            self.reload();
            return;
        }
        if (writeRows && !db->markConversationAllMessagesAsRead(self.conversationId(), isRead)) self.reload();
    });
    return true;
}

// The cache is emptied at once and the rows are deleted by the queued task; if that fails, the
// reload brings the totals back.
bool QVConversationPrivate::clearAllMessages() {
    {
        Lock g(mLock);
        mLatestMessage.reset();
        mMessagesCount = 0;
        mUnreadMessagesCount = 0;
    }
    queue([](QVConversationPrivate& self) {
        auto db = self.database();
        if (db && !db->clearAllConversationMessages(self.conversationId())) self.reload();
    });
    return true;
}

// Changes the cached text first, then queues the row write. The task carries its own copy of the
// text, so a later change of the cache does not alter what this write stores.
bool QVConversationPrivate::setExtField(const std::string& ext) {
    setExtFieldValue(ext);
    queue([ext](QVConversationPrivate& self) {
        auto db = self.database();
        if (db && !db->updateConversationExt(self.conversationId(), ext)) self.reload();
    });
    return true;
}

// The flag is set before the update because updateMessage() is given the message itself to write.
// The totals need no reload, as an acknowledgement changes neither counts nor order.
bool QVConversationPrivate::markMessageAsReadAcked(std::shared_ptr<QVMessage> message) {
    auto db = database();
    if (!db || !message) return false;
    message->setIsReadAcked(true);
    return db->updateMessage(message);
}

bool QVConversationPrivate::markMessageAsDeliveryAcked(std::shared_ptr<QVMessage> message) {
    auto db = database();
    if (!db || !message) return false;
    message->setIsDeliverAcked(true);
    return db->updateMessage(message);
}

bool QVConversationPrivate::updateMessageBody(std::shared_ptr<QVMessage> message) {
    auto db = database();
    return db && message && db->updateMessage(message);
}

// The status comes as an int and is cast unchanged, so the caller must pass a value of
// QVMessageStatus.
bool QVConversationPrivate::updateMessageStatus(std::shared_ptr<QVMessage> message, int status) {
    auto db = database();
    if (!db || !message) return false;
    message->setStatus(static_cast<QVMessage::QVMessageStatus>(status));
    return db->updateMessage(message);
}

// --- facade reads ---

std::shared_ptr<QVMessage> QVConversation::latestMessageFromOthers() const {
    auto db = mPrivate->database();
    return db ? db->conversationLatestMessageFromOthers(conversationId()) : nullptr;
}

std::shared_ptr<QVMessage> QVConversation::loadMessage(const std::string& msgId) const {
    auto db = mPrivate->database();
    return db ? db->loadMessage(msgId) : nullptr;
}

// Without a store this and the other page reads return an empty page and leave `failure`
// untouched.
std::vector<std::shared_ptr<QVMessage>> QVConversation::loadMoreMessages(const std::string& refMsgId, int count,
                                                                         QVMessageSearchDirection direction,
                                                                         std::string* failure) const {
    auto db = mPrivate->database();
    if (!db) return {};
    return db->loadMoreConversationMessages(conversationId(), refMsgId, count, direction, failure);
}

std::vector<std::shared_ptr<QVMessage>> QVConversation::loadMoreMessages(long long timeStamp, int count,
                                                                         QVMessageSearchDirection direction,
                                                                         std::string* failure) const {
    auto db = mPrivate->database();
    if (!db) return {};
    return db->loadMoreConversationMessages(conversationId(), timeStamp, count, direction, failure);
}

std::vector<std::shared_ptr<QVMessage>> QVConversation::loadMoreMessages(int bodyType, long long timeStamp, int count,
                                                                         const std::string& sender,
                                                                         QVMessageSearchDirection direction,
                                                                         std::string* failure) const {
    auto db = mPrivate->database();
    if (!db) return {};
    // Only negative values are replaced by the current time; 0 is passed on as a real time. Note
    // that the store takes the time before the body type, the reverse of this method.
    if (timeStamp < 0) timeStamp = QVTimeUtil::intTimestamp();
    return db->loadMoreConversationMessages(conversationId(), timeStamp, bodyType, count, sender, direction, failure);
}

std::vector<std::shared_ptr<QVMessage>> QVConversation::loadMoreMessages(const std::string& keywords,
                                                                         long long timeStamp, int count,
                                                                         const std::string& sender,
                                                                         QVMessageSearchDirection direction,
                                                                         std::string* failure) const {
    auto db = mPrivate->database();
    if (!db) return {};
    if (timeStamp < 0) timeStamp = QVTimeUtil::intTimestamp();
    return db->loadMoreConversationMessages(conversationId(), timeStamp, keywords, count, sender, direction, failure);
}

std::vector<std::shared_ptr<QVMessage>> QVConversation::loadMoreMessages(long long startTime, long long endTime,
                                                                         int maxCount, std::string* failure) const {
    auto db = mPrivate->database();
    if (!db) return {};
    return db->loadMoreMessages(conversationId(), startTime, endTime, maxCount, failure);
}

// --- record ---

QVConversationPrivate::QVConversationPrivate(const std::string& conversationId, QVConversationType type,
                                             const std::string& ext)
    : mConversationId(QVStringUtil::lowercaseString(conversationId)), mType(type), mExtField(ext) {}

QVConversationPrivate::~QVConversationPrivate() = default;

// Defines a getter and a setter that each lock for one access. The getter returns a copy, so a
// store or queue fetched this way stays alive for the caller after the lock is released, even if
// the setter replaces it meanwhile.
#define QV_CONVERSATION_FIELD(Type, getter, setter, field) \
    Type QVConversationPrivate::getter() const {             \
        std::lock_guard<std::recursive_mutex> g(mLock);      \
        return field;                                        \
    }                                                        \
    void QVConversationPrivate::setter(Type value) {         \
        std::lock_guard<std::recursive_mutex> g(mLock);      \
        field = std::move(value);                            \
    }

// Two of these calls in a row are not one atomic step. Code that needs several fields to agree
// holds mutex() around them, which works because the lock is recursive.
QV_CONVERSATION_FIELD(std::shared_ptr<QVMessage>, latestMessage, setLatestMessage, mLatestMessage)
QV_CONVERSATION_FIELD(int, messagesCount, setMessagesCount, mMessagesCount)
QV_CONVERSATION_FIELD(int, unreadMessagesCount, setUnreadMessagesCount, mUnreadMessagesCount)
QV_CONVERSATION_FIELD(int, storedUnreadCount, setStoredUnreadCount, mStoredUnreadCount)
QV_CONVERSATION_FIELD(std::shared_ptr<QVConversationStore>, database, setDatabase, mDatabase)
QV_CONVERSATION_FIELD(std::shared_ptr<QVTaskQueue>, taskQueue, setTaskQueue, mTaskQueue)
#undef QV_CONVERSATION_FIELD

std::string QVConversationPrivate::extField() const {
    std::lock_guard<std::recursive_mutex> g(mLock);
    return mExtField;
}

// Changes only the cached text; setExtField() adds the store write.
void QVConversationPrivate::setExtFieldValue(const std::string& ext) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mExtField = ext;
}

// The private part must be made as a shared pointer: queued tasks take their owning reference
// through sharedPrivate(), which finds none otherwise.
QVConversation::QVConversation(const std::string& conversationId, QVConversationType type, const std::string& ext)
    : mPrivate(std::make_shared<QVConversationPrivate>(conversationId, type, ext)) {}

QVConversation::~QVConversation() = default;

}  // namespace quorvel
