// The message store of the database: single message rows, the identity cache that hands out
// one live object per message id, attachment clean-up and the participant rename.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "src/database/qvdatabase.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/database/qvtransaction.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvmessageencoder.h"
#include "src/message/qvvideomessagebody.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

namespace quorvel {

namespace {

// The value lists in insertMessage, insertNewMessage and bindInsertRow follow this column order,
// so a change here must be made in all three. OR IGNORE lets the step end in SQL_DONE even when
// the msgid is taken and no row was written; insertNewMessage tells the two apart by the change
// count.
const char* const kInsertMessage =
    "INSERT OR IGNORE INTO message (msgid, msgtime, msgdirection, conversation, msgbody, isread, isacked, "
    "isdelivered, islistened, status, msgtype, bodytype, servertime) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
// The message direction is not in the SET list, so a row keeps the direction it was inserted with.
// The msgid comes last because it belongs to the WHERE clause, not first as in the insert.
const char* const kUpdateMessage =
    "UPDATE message SET msgtime=?, islistened=?, conversation=?, msgbody=?, isread=?, isacked=?, isdelivered=?, "
    "status=?, msgtype=?, bodytype=?, servertime=? WHERE msgid=?";

// The first parameter is the id the row is to have, the last one the id it has now, so one
// statement renames the row and refreshes its contents.
const char* const kUpdateSentMessage =
    "UPDATE message SET msgid=?, msgtime=?, islistened=?, conversation=?, msgbody=?, isread=?, isacked=?, "
    "isdelivered=?, status=?, msgtype=?, bodytype=?, servertime=? WHERE msgid=?";
// The same without the conversation and the local time: the (conversation, msgtime) index is
// left alone (about a sixth of the statement's work on the message table's four trees).
const char* const kUpdateSentMessageInPlace =
    "UPDATE message SET msgid=?, islistened=?, msgbody=?, isread=?, isacked=?, isdelivered=?, status=?, msgtype=?, "
    "bodytype=?, servertime=? WHERE msgid=?";

// Gives the value for the bodytype column: the first body alone decides it, and a message without
// bodies is stored with 0.
int firstBodyType(const QVMessage& message) {
    const auto bodies = message.bodies();
    return bodies.empty() ? 0 : static_cast<int>(bodies.front()->type());
}

// The texts of one message row, kept alive while the statement they are bound to runs.
struct RowTexts {
    std::string id;
    std::string conversation;
    std::string document;
};

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the string must stay alive and
// unchanged until the statement has run. That is why the row binders go through RowTexts. The
// length is passed explicitly, so the text does not end at an embedded zero byte.
void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Binds the message's row to kInsertMessage (by position, texts by reference into `texts`).
void bindInsertRow(sqlite3_stmt* statement, QVMessage& message, RowTexts& texts) {
    // The strings are placed in `texts` first, because the bindings below point into it. One
    // RowTexts can serve a whole loop: the previous statement run is over by then, and the three
    // texts are bound afresh for the next row.
    texts.id = message.msgId();
    texts.conversation = message.conversationId();
    texts.document = QVMessageEncoder::encodeToJson(message, true);
    // A message that is still being sent is stored as new, so a row read back later does not claim
    // a send under way. Other statuses pass unchanged.
    int status = message.status();
    if (status == QVMessage::MESSAGE_STATUS_DELIVERING) status = QVMessage::MESSAGE_STATUS_NEW;
    bindText(statement, 1, texts.id);
    sqlite3_bind_int64(statement, 2, message.localTime());
    sqlite3_bind_int(statement, 3, static_cast<int>(message.msgDirection()));
    bindText(statement, 4, texts.conversation);
    bindText(statement, 5, texts.document);
    sqlite3_bind_int(statement, 6, message.isRead() ? 1 : 0);
    sqlite3_bind_int(statement, 7, message.isReadAcked() ? 1 : 0);
    sqlite3_bind_int(statement, 8, message.isDeliverAcked() ? 1 : 0);
    sqlite3_bind_int(statement, 9, static_cast<int>(message.isListened()));
    sqlite3_bind_int(statement, 10, status);
    sqlite3_bind_int(statement, 11, static_cast<int>(message.chatType()));
    sqlite3_bind_int(statement, 12, firstBodyType(message));
    sqlite3_bind_int64(statement, 13, message.timestamp());
}

// Binds the message's row to kUpdateMessage (by position, texts by reference into `texts`).
void bindUpdateRow(sqlite3_stmt* statement, QVMessage& message, RowTexts& texts) {
    texts.id = message.msgId();
    texts.conversation = message.conversationId();
    texts.document = QVMessageEncoder::encodeToJson(message, true);
    sqlite3_bind_int64(statement, 1, message.localTime());
    sqlite3_bind_int(statement, 2, static_cast<int>(message.isListened()));
    bindText(statement, 3, texts.conversation);
    bindText(statement, 4, texts.document);
    sqlite3_bind_int(statement, 5, message.isRead() ? 1 : 0);
    sqlite3_bind_int(statement, 6, message.isReadAcked() ? 1 : 0);
    sqlite3_bind_int(statement, 7, message.isDeliverAcked() ? 1 : 0);
    // The status is written as it stands here, DELIVERING included, unlike in bindInsertRow.
    sqlite3_bind_int(statement, 8, static_cast<int>(message.status()));
    sqlite3_bind_int(statement, 9, static_cast<int>(message.chatType()));
    sqlite3_bind_int(statement, 10, firstBodyType(message));
    sqlite3_bind_int64(statement, 11, message.timestamp());
    // Index 12 is the WHERE parameter: this id selects the row and is not itself changed.
    bindText(statement, 12, texts.id);
}

// Runs the bound statement once and makes it ready for the next row.
int stepOnce(sqlite3_stmt* statement) {
    // The step's own result is kept, since the reset would otherwise be the last word. A reset
    // leaves the old bindings in place, so the caller has to bind the parameters again for the
    // next row. It also drops the current row, which means no column can be read after this call.
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc;
}

// lstat examines the link itself, where stat would follow it to its target. A path that cannot be
// examined, for instance because it does not exist, is reported as no link.
bool isSymlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// True means the statement ran, not that a row was added: a message whose id is already stored
// also gives true. A null message or a closed connection gives false.
bool QVDatabase::insertMessage(std::shared_ptr<QVMessage> message, bool cache) {
    Lock g(mMutex);
    if (!mConnection || !message) return false;
    const std::string document = QVMessageEncoder::encodeToJson(*message, true);
    int status = message->status();
    if (status == QVMessage::MESSAGE_STATUS_DELIVERING) status = QVMessage::MESSAGE_STATUS_NEW;
    const bool ok =
        mConnection->StepSql(kInsertMessage,
                             {message->msgId(), message->localTime(), static_cast<int>(message->msgDirection()),
                              message->conversationId(), document, message->isRead(), message->isReadAcked(),
                              message->isDeliverAcked(), static_cast<int>(message->isListened()), status,
                              static_cast<int>(message->chatType()), firstBodyType(*message),
                              message->timestamp()}) == SQL_DONE;
    // The cache is filled after the database has accepted the statement, so a failed insert leaves
    // no entry behind. An object already live under the id keeps its place.
    if (ok && cache) insertMessageToCache(message);
    return ok;
}

// Separates a fresh row from a known one, which insertMessage does not. The cache is asked first,
// then the insert itself decides through the number of changed rows, so no separate SELECT is
// needed.
QVDatabase::NewMessage QVDatabase::insertNewMessage(std::shared_ptr<QVMessage> message) {
    Lock g(mMutex);
    if (!mConnection || !message || message->msgId().empty()) return NewMessage::FAILED;
    // A live object under this id settles the matter before the message is encoded or any SQL
    // runs.
    if (cachedMessageWithID(message->msgId())) return NewMessage::ALREADY_STORED;
    const std::string document = QVMessageEncoder::encodeToJson(*message, true);
    int status = message->status();
    if (status == QVMessage::MESSAGE_STATUS_DELIVERING) status = QVMessage::MESSAGE_STATUS_NEW;
    const int rc =
        mConnection->StepSql(kInsertMessage,
                             {message->msgId(), message->localTime(), static_cast<int>(message->msgDirection()),
                              message->conversationId(), document, message->isRead(), message->isReadAcked(),
                              message->isDeliverAcked(), static_cast<int>(message->isListened()), status,
                              static_cast<int>(message->chatType()), firstBodyType(*message),
                              message->timestamp()});
    // Nothing else may be written on this connection between the insert and the change count
    // below, since a later insert, update or delete would replace the count. Holding mMutex across
    // both keeps them together.
    if (rc != SQL_DONE) return NewMessage::FAILED;
    // The insert ignores a row whose id is taken (the only constraint its values can break).
    if (sqlite3_changes(mConnection->handle()) == 0) return NewMessage::ALREADY_STORED;
    // Reached for a newly written row alone; a message reported as already stored does not enter
    // the cache from here.
    insertMessageToCache(message);
    return NewMessage::STORED;
}

// Stops at the first message that fails, a null one included. With A, null, B the result is false,
// A is stored and B is not tried; insertMessagesEach is the variant that goes on.
bool QVDatabase::insertMessages(const MessageList& messages, bool cache) {
    Lock g(mMutex);
    if (!mConnection) return false;
    if (messages.empty()) return true;
    // The rows stored before a failure stay stored.
    Transaction transaction(*mConnection, "insertMessages");
    bool ok = true;
    for (const auto& message : messages) {
        // insertMessage locks mMutex again while this method holds it, so the mutex has to be
        // recursive.
        if (!insertMessage(message, cache)) {
            ok = false;
            break;
        }
    }
    // The commit also runs after a failure, which is what keeps the earlier rows. A failed commit
    // turns the result to false even if each insert went through.
    if (!transaction.commit()) ok = false;
    return ok;
}

// The outcome of each message is in `stored`, index for index with the list; the return value
// tells whether the transaction was committed. For A, null, B it can return true with true, false,
// true. An id that was already in the table counts as stored, because the insert ignores it
// without an error.
bool QVDatabase::insertMessagesEach(const MessageList& messages, bool cache, std::vector<bool>& stored,
                                    uint64_t* batch) {
    Lock g(mMutex);
    // Sized before the first return, so the caller can index `stored` whatever the result.
    stored.assign(messages.size(), false);
    if (!mConnection) return false;
    if (messages.empty()) return true;
    Transaction transaction(*mConnection, "insertMessagesEach");
    // The clean-up at the end relies on being able to roll the whole list back, so no row is
    // written unless the transaction has begun.
    if (!transaction.begun()) return false;
    // One statement for the whole list, its values bound by position.
    auto statement = mConnection->MakeStmt(kInsertMessage);
    if (!statement) return false;
    RowTexts texts;
    // A row that fails leaves the others of the transaction standing.
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (!message) continue;
        bindInsertRow(statement->handle(), *message, texts);
        stored[i] = stepOnce(statement->handle()) == SQL_DONE;
        if (stored[i] && cache) insertMessageToCache(message);
    }
    // The statement is released before the commit, so it is no longer in use when the transaction
    // ends.
    statement.reset();
    if (transaction.commit()) {
        // The number goes up after a successful commit and is handed out under the same lock, so
        // it belongs to this batch. An empty list returns earlier and leaves both the counter and
        // `batch` untouched.
        ++mBatchesStored;
        if (batch) *batch = mBatchesStored;
        return true;
    }
    // Undoes the rows first, then the traces of them: ids marked as stored leave the cache, and
    // the flags go back to false to match the table.
    transaction.rollback();
    for (size_t i = 0; i < messages.size(); ++i) {
        // The flag still tells here which messages got as far as the cache, so it must be read
        // before the next line clears it.
        if (stored[i] && messages[i]) removeMessageFromCache(messages[i]->msgId());
        stored[i] = false;
    }
    return false;
}

// The cache holds weak pointers, so it keeps no message alive. The first live object under an id
// stays, and a second object with the same id is not entered; otherwise two callers could work on
// different objects for one row.
void QVDatabase::insertMessageToCache(std::shared_ptr<QVMessage> message) {
    if (!message) return;
    const std::string id = message->msgId();
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    auto it = cache.find(id);
    if (it != cache.end()) {
        if (!it->second.expired()) return;
        // emplace does not replace an existing key, so a dead entry has to go before the new
        // object can take the id.
        cache.erase(it);
    }
    cache.emplace(id, message);
    sweepMessageCacheIfDue();
}

// The caller must hold the cache mutex, as no lock is taken here. Dead entries are cleared in one
// pass when the map reaches the threshold, rather than at each insert.
void QVDatabase::sweepMessageCacheIfDue() {
    auto& cache = mMessageCache.unsafe();
    if (cache.size() < std::max(mCacheSweepAt, QV_DB_MESSAGE_CACHE_SWEEP_MIN)) return;
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.expired()) {
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
    // The next pass waits until the map is twice the size of what survived, which spreads the cost
    // of a full walk over many inserts. With 5000 live entries left it is due at 10000, or at the
    // fixed minimum if that is larger.
    mCacheSweepAt = 2 * cache.size();
}

// An id without a row still gives true, since an UPDATE that matches nothing also ends in
// SQL_DONE. The cache is not touched.
bool QVDatabase::updateMessage(std::shared_ptr<QVMessage> message) {
    Lock g(mMutex);
    if (!mConnection || !message) return false;
    const std::string document = QVMessageEncoder::encodeToJson(*message, true);
    return mConnection->StepSql(kUpdateMessage,
                                {message->localTime(), static_cast<int>(message->isListened()),
                                 message->conversationId(), document, message->isRead(), message->isReadAcked(),
                                 message->isDeliverAcked(), static_cast<int>(message->status()),
                                 static_cast<int>(message->chatType()), firstBodyType(*message), message->timestamp(),
                                 message->msgId()}) == SQL_DONE;
}

// Goes on after a failure and commits what worked, unlike insertMessages. With A, null, B the rows
// of A and B are updated and the result is false, so false does not mean that nothing was written.
bool QVDatabase::updateMessages(const MessageList& messages) {
    Lock g(mMutex);
    if (!mConnection) return false;
    if (messages.empty()) return true;
    Transaction transaction(*mConnection, "updateMessages");
    if (!transaction.begun()) return false;
    // One statement for the whole list, its values bound by position.
    auto statement = mConnection->MakeStmt(kUpdateMessage);
    if (!statement) return false;
    RowTexts texts;
    bool ok = true;
    for (const auto& message : messages) {
        if (!message) {
            ok = false;
            continue;
        }
        bindUpdateRow(statement->handle(), *message, texts);
        // The step stands to the left of && on purpose: with `ok` first, one failed row would
        // short-circuit the updates of the rows after it.
        ok = stepOnce(statement->handle()) == SQL_DONE && ok;
    }
    statement.reset();
    if (!transaction.commit()) return false;
    return ok;
}

// Moves the row from its local id to the id the message carries now and rewrites its contents.
// placeUnchanged is the caller's promise that conversation and local time still equal the stored
// ones; those two columns are then not written, so a wrong promise would leave old values in the
// row. If both ids are equal, this is a plain update.
bool QVDatabase::updateSentMessage(const std::string& localId, std::shared_ptr<QVMessage> message,
                                   bool placeUnchanged) {
    Lock g(mMutex);
    if (!mConnection || !message || localId.empty()) return false;
    const std::string id = message->msgId();
    if (id.empty()) return false;
    const std::string document = QVMessageEncoder::encodeToJson(*message, true);
    const bool ok =
        placeUnchanged
            ? mConnection->StepSql(kUpdateSentMessageInPlace,
                                   {id, static_cast<int>(message->isListened()), document, message->isRead(),
                                    message->isReadAcked(), message->isDeliverAcked(),
                                    static_cast<int>(message->status()), static_cast<int>(message->chatType()),
                                    firstBodyType(*message), message->timestamp(), localId}) == SQL_DONE
            : mConnection->StepSql(kUpdateSentMessage,
                                   {id, message->localTime(), static_cast<int>(message->isListened()),
                                    message->conversationId(), document, message->isRead(), message->isReadAcked(),
                                    message->isDeliverAcked(), static_cast<int>(message->status()),
                                    static_cast<int>(message->chatType()), firstBodyType(*message),
                                    message->timestamp(), localId}) == SQL_DONE;
    if (!ok) return false;
    // No row under the local id: the message was removed (its conversation cleared, say) while
    // it was being sent.
    if (sqlite3_changes(mConnection->handle()) == 0) return false;
    // The cache is rekeyed once the row is known to have moved, so a lookup by the server's id
    // finds the same live object instead of building a second one.
    if (id != localId) updateCachedMessageId(localId, id);
    {
        // The row carries the server's id now: found under it like any other.
        std::lock_guard<std::recursive_mutex> c(mMessageCache.mutex());
        const auto alias = mRowsUnderLocalId.find(id);
        // The alias is dropped only if it still names this local id. If srv7 points to loc3 and
        // the row of loc3 was just renamed, it goes; if srv7 has since been pointed to loc4, it
        // stays.
        if (alias != mRowsUnderLocalId.end() && alias->second == localId) mRowsUnderLocalId.erase(alias);
    }
    return true;
}

// Records that the row for a server id is still stored under a local id, which loadMessage and
// removeMessage then follow. Equal ids need no alias, as the row is found directly. A later note
// for the same server id replaces the earlier one. The map lives in memory and clearMessageCache
// empties it.
void QVDatabase::noteRowUnderLocalId(const std::string& serverId, const std::string& localId) {
    if (serverId.empty() || localId.empty() || serverId == localId) return;
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    mRowsUnderLocalId[serverId] = localId;
}

void QVDatabase::forgetRowUnderLocalId(const std::string& serverId) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    mRowsUnderLocalId.erase(serverId);
}

// An empty result means there is no alias. It cannot be mistaken for a real one, because
// noteRowUnderLocalId refuses empty local ids.
std::string QVDatabase::rowUnderLocalId(const std::string& serverId) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    const auto it = mRowsUnderLocalId.find(serverId);
    return it == mRowsUnderLocalId.end() ? std::string() : it->second;
}

// True means that the delete ran, even if no row had the id. The cache and the alias are changed
// after the delete succeeded, so a failure leaves them as they were.
bool QVDatabase::removeMessage(const std::string& msgId) {
    QVLog::getInstance()->getDebugLogStream() << "QVDatabase::removeMessage: " << msgId;
    Lock g(mMutex);
    if (!mConnection || msgId.empty()) return false;
    // A sent message whose outcome is not written yet keeps its row under its local id: removed
    // by the server's id, that row goes too (or a later write of the outcome would bring it back).
    const std::string localId = rowUnderLocalId(msgId);
    // Both ids go into one statement, so the two deletes succeed or fail together.
    const bool ok = localId.empty()
                        ? mConnection->StepSql("DELETE FROM message WHERE msgid = ?", {msgId}) == SQL_DONE
                        : mConnection->StepSql("DELETE FROM message WHERE msgid IN (?, ?)", {msgId, localId}) == SQL_DONE;
    if (!ok) return false;
    removeMessageFromCache(msgId);
    if (!localId.empty()) {
        // The live object may be cached under either id, depending on how far the send got, so
        // both are cleared before the alias is forgotten.
        removeMessageFromCache(localId);
        forgetRowUnderLocalId(msgId);
    }
    return true;
}

// Takes the entry out of the cache without ending the object's life: holders keep using it, and
// wasRemoved can tell them afterwards that it was removed.
void QVDatabase::removeMessageFromCache(const std::string& msgId) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    auto it = cache.find(msgId);
    if (it == cache.end()) return;
    // A live message keeps its completion object: an operation still under way on it (a send the
    // server may have taken) reports its own outcome there.
    if (auto live = it->second.lock()) {
        QVLog::getInstance()->getLogStream() << "remove message: " << msgId;
        // The object's own id is used, not the key searched for. An entry under a local id may
        // hold an object that already carries the server's id, and wasRemoved looks up by the
        // object's id.
        noteRemovedLive(live->msgId(), live);
    }
    cache.erase(it);
}

// The caller must hold the cache mutex, which also guards this map. The entries are weak, so
// remembering a removal does not keep the message alive.
void QVDatabase::noteRemovedLive(const std::string& msgId, const std::shared_ptr<QVMessage>& message) {
    if (msgId.empty() || !message) return;
    mRemovedLive[msgId] = message;
    // Bounded by the live messages: the expired entries go once the map has doubled.
    if (mRemovedLive.size() < std::max(mRemovedSweepAt, QV_DB_MESSAGE_CACHE_SWEEP_MIN)) return;
    for (auto it = mRemovedLive.begin(); it != mRemovedLive.end();) {
        if (it->second.expired()) {
            it = mRemovedLive.erase(it);
        } else {
            ++it;
        }
    }
    // Same doubling rule as in sweepMessageCacheIfDue, with a threshold of its own.
    mRemovedSweepAt = 2 * mRemovedLive.size();
}

// Compares the object itself, not just the id: a different object that later gets the same id does
// not count as removed. A dead entry locks to null and so cannot equal the message.
bool QVDatabase::wasRemoved(const std::shared_ptr<QVMessage>& message) {
    if (!message) return false;
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    const auto it = mRemovedLive.find(message->msgId());
    return it != mRemovedLive.end() && it->second.lock() == message;
}

// Deletes a path only if it lies below the folder, judged on normalised absolute paths. For
// /d/u/c, the path /d/u/c/x/f.jpg passes, /d/u/c/../z/f becomes /d/u/z/f and is refused, and
// /d/u/cc/f is refused where a plain prefix test would accept it. Relative paths are resolved
// against the working directory.
bool QVDatabase::removeInsideFolder(const std::string& folder, const std::string& path) {
    namespace fs = std::filesystem;
    if (folder.empty() || path.empty()) return false;
    std::error_code error;
    const fs::path base = fs::absolute(fs::path(folder), error).lexically_normal();
    if (error) return false;
    const fs::path target = fs::absolute(fs::path(path), error).lexically_normal();
    if (error) return false;
    // Component by component: the folder's components, then at least one more.
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty()) continue;  // the empty last component of "dir/"
        if (t == target.end() || *t != *b) return false;
    }
    std::vector<fs::path> rest;
    for (; t != target.end(); ++t) {
        if (t->empty()) continue;
        if (*t == "." || *t == "..") return false;
        rest.push_back(*t);
    }
    // Nothing left means the path is the folder itself, which must not be deleted through this
    // method.
    if (rest.empty()) return false;
    // No symbolic link from the folder down to the entry's parent; the entry itself, when it
    // is a link, is removed as a link.
    fs::path walk = base;
    if (isSymlink(walk.string())) return false;
    // Writing i + 1 leaves the last component out. With x and f.jpg left over, the folder and x
    // are tested for links, f.jpg is not.
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
        walk /= rest[i];
        if (isSymlink(walk.string())) return false;
    }
    return QVPathUtil::removeFile(target.string());
}

// Deletes the files of one message from disk; its row and its cache entry are not touched. The
// paths come from the message bodies, so each goes through removeInsideFolder, which confines the
// deletion to the folder of the conversation.
void QVDatabase::removeMessageAttachments(std::shared_ptr<QVMessage> message) {
    if (!message) return;
    const std::string id = message->msgId();
    if (id.empty()) return;
    QVLog::getInstance()->getDebugLogStream() << "QVDatabase::removeMessageAttachments: " << id;
    std::vector<std::string> paths;
    for (const auto& body : message->bodies()) {
        switch (body->type()) {
        case QVMessageBody::VOICE:
        case QVMessageBody::FILE:
            // The casts check nothing at run time: they rely on type() naming the real class of
            // the body.
            paths.push_back(std::static_pointer_cast<QVFileMessageBody>(body)->localPath());
            break;
        case QVMessageBody::IMAGE: {
            auto image = std::static_pointer_cast<QVImageMessageBody>(body);
            paths.push_back(image->localPath());
            // Images and videos can have two files, the content and its thumbnail, and both are
            // collected.
            paths.push_back(image->thumbnailLocalPath());
            break;
        }
        case QVMessageBody::VIDEO: {
            auto video = std::static_pointer_cast<QVVideoMessageBody>(body);
            paths.push_back(video->localPath());
            paths.push_back(video->thumbnailLocalPath());
            break;
        }
        default:
            break;
        }
    }
    std::string user;
    std::shared_ptr<QVPathUtil> pathUtil;
    {
        // The lock covers just the copying of the two members, so this method does not itself hold
        // mMutex during the disk work. The copied shared pointer keeps the path utility alive
        // meanwhile.
        Lock g(mMutex);
        user = mCurrentUser;
        pathUtil = mPathUtil;
    }
    if (!pathUtil) return;
    const std::string folder = pathUtil->userAttachmentsPathForConversation(user, message->conversationId());
    if (folder.empty()) {
        QVLog::getInstance()->getErrorLogStream() << "removeMessageAttachments: no attachment folder for message " << id;
        return;
    }
    for (const auto& path : paths) {
        // An empty path means there is no local file to delete. The result is ignored, so one file
        // that is refused or cannot be removed does not stop the rest.
        if (!path.empty()) removeInsideFolder(folder, path);
    }
}

// The rows go first: if that delete fails, the files and the cache stay as they were. What happens
// to the folder afterwards does not change the result, so true speaks for the rows.
bool QVDatabase::clearAllConversationMessages(const std::string& conversationId) {
    QVLog::getInstance()->getDebugLogStream() << "QVDatabase::clearAllConversationMessages: " << conversationId;
    Lock g(mMutex);
    if (!mConnection || conversationId.empty()) return false;
    if (mConnection->StepSql("DELETE FROM message WHERE conversation = ?", {conversationId}) != SQL_DONE) return false;
    // The folder is <download>/<user>/<conversation>; both names must be single path components
    // (the path utility refuses others) and neither level may be a symbolic link.
    if (mPathUtil && QVPathUtil::isSafeComponent(mCurrentUser) && QVPathUtil::isSafeComponent(conversationId)) {
        const std::string userFolder = mPathUtil->downloadPath() + "/" + mCurrentUser;
        const std::string folder = userFolder + "/" + conversationId;
        if (!isSymlink(userFolder) && QVPathUtil::isFileExist(folder)) QVPathUtil::removeFile(folder);
    } else {
        QVLog::getInstance()->getErrorLogStream()
            << "clearAllConversationMessages: conversation id is no path component; no attachment folder removed";
    }
    clearMessageForConversation(conversationId);
    return true;
}

// The cache is keyed by message id, so finding a conversation takes a walk over the whole map;
// dead entries met on the way are dropped too. The conversation is read from the live object, not
// from the database.
void QVDatabase::clearMessageForConversation(const std::string& conversationId) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    for (auto it = cache.begin(); it != cache.end();) {
        auto message = it->second.lock();
        if (!message) {
            it = cache.erase(it);
        } else if (message->conversationId() == conversationId) {
            noteRemovedLive(message->msgId(), message);
            it = cache.erase(it);  // its operations report for themselves (see removeMessageFromCache)
        } else {
            ++it;
        }
    }
}

// Changes the isread column alone: the stored document and a live object in the cache keep their
// own flag. True is also returned when no row has the id.
bool QVDatabase::markMessageAsRead(const std::string& msgId, bool isRead) {
    Lock g(mMutex);
    if (!mConnection || msgId.empty()) return false;
    return mConnection->StepSql("UPDATE message SET isread=? WHERE msgid=?", {isRead, msgId}) == SQL_DONE;
}

bool QVDatabase::markConversationAllMessagesAsRead(const std::string& conversationId, bool isRead) {
    Lock g(mMutex);
    if (!mConnection || conversationId.empty()) return false;
    // The last parameter is the opposite of the wanted value, so rows that already have it are not
    // rewritten. Marking as read binds true, the id, false and touches the unread rows.
    if (mConnection->StepSql("UPDATE message SET isread=? WHERE conversation=? and isread=?",
                             {isRead, conversationId, !isRead}) != SQL_DONE) {
        return false;
    }
    // The live objects follow after the table has changed; on a failed statement they keep their
    // flags and still agree with the rows.
    markCachedMessagesAsReadForConversation(conversationId, isRead);
    return true;
}

void QVDatabase::markCachedMessagesAsReadForConversation(const std::string& conversationId, bool isRead) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    for (auto it = cache.begin(); it != cache.end();) {
        auto message = it->second.lock();
        if (!message) {
            it = cache.erase(it);
            // erase has already returned the next entry, so the increment below must be skipped or
            // that entry would be missed.
            continue;
        }
        if (message->conversationId() == conversationId) message->setIsRead(isRead);
        ++it;
    }
}

// If the new id already belongs to another row, the update breaks the uniqueness of msgid and the
// call returns false with the cache unchanged. The id inside a live message object is not altered
// here.
bool QVDatabase::updateMessageId(const std::string& oldId, const std::string& newId) {
    Lock g(mMutex);
    if (!mConnection || oldId.empty() || newId.empty()) return false;
    if (mConnection->StepSql("UPDATE message SET msgid=? WHERE msgid=?", {newId, oldId}) != SQL_DONE) return false;
    updateCachedMessageId(oldId, newId);
    return true;
}

void QVDatabase::updateCachedMessageId(const std::string& oldId, const std::string& newId) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    auto it = cache.find(oldId);
    if (it == cache.end()) return;
    // The object is taken out before the erase, which makes the iterator unusable. An entry whose
    // object is gone is dropped instead of being moved to the new id.
    auto message = it->second.lock();
    cache.erase(it);
    if (message) cache.emplace(newId, message);  // an entry under the new id stays
}

// Returns a shared pointer, so the object cannot disappear once the cache mutex is released. Null
// means that no live object is known, which says nothing about whether a row exists.
std::shared_ptr<QVMessage> QVDatabase::cachedMessageWithID(const std::string& msgId) {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    auto it = cache.find(msgId);
    if (it == cache.end()) return nullptr;
    auto message = it->second.lock();
    if (!message) cache.erase(it);
    return message;
}

// Looks in the cache before the table, so an object in use is returned instead of a second copy.
// If srv7 has neither and its alias is loc3, both places are tried again with loc3; an object
// built from that row carries the id in the row, loc3.
std::shared_ptr<QVMessage> QVDatabase::loadMessage(const std::string& msgId) {
    ReadLock g(*this);
    if (!mConnection || msgId.empty()) return nullptr;
    if (auto cached = cachedMessageWithID(msgId)) return cached;
    auto statement = reader().MakeStmt("SELECT * FROM message WHERE msgid=?", {msgId});
    if (statement && statement->Step() == SQL_ROW) return messageFromStmt(*statement);
    // A sent message whose row still carries its local id is found under the server's id too.
    const std::string localId = rowUnderLocalId(msgId);
    if (localId.empty()) return nullptr;
    if (auto cached = cachedMessageWithID(localId)) return cached;
    statement = reader().MakeStmt("SELECT * FROM message WHERE msgid=?", {localId});
    if (!statement || statement->Step() != SQL_ROW) return nullptr;
    return messageFromStmt(*statement);
}

// The queries use SELECT *, so positions depend on the table's column order and are looked up by
// name. A name the result lacks gets -1.
QVDatabase::MessageColumns QVDatabase::messageColumnsOf(Statement& statement) {
    const auto& names = statement.columnIndexMap();
    auto at = [&](const char* name) {
        auto it = names.find(std::string_view(name));
        return it == names.end() ? -1 : it->second;
    };
    MessageColumns c;
    c.id = at(COLUMN_MSG_ID);
    c.body = at(COLUMN_MSG_BODY);
    c.serverTime = at(COLUMN_MSG_SERVERTIME);
    c.listened = at(COLUMN_MSG_ISLISTENED);
    c.conversation = at(COLUMN_MSG_CONVERSATION);
    c.read = at(COLUMN_MSG_ISREAD);
    c.readAcked = at(COLUMN_MSG_ISACKED);
    c.delivered = at(COLUMN_MSG_ISDELIVERED);
    c.direction = at(COLUMN_MSG_DIRECTION);
    c.status = at(COLUMN_MSG_STATUS);
    c.chatType = at(COLUMN_MSG_TYPE);
    c.localTime = at(COLUMN_MSG_TIME);
    return c;
}

// Looks up the columns for this one row; a loop should resolve them once and call the other
// overload, as loadMessages does.
std::shared_ptr<QVMessage> QVDatabase::messageFromStmt(Statement& statement) {
    return messageFromStmt(statement, messageColumnsOf(statement));
}

// Turns the current row into a message while keeping one live object per id. Null is returned when
// the body is NULL or cannot be decoded, and nothing is cached then. The arena is optional and
// lets a loop use one for all its rows.
std::shared_ptr<QVMessage> QVDatabase::messageFromStmt(Statement& statement, const MessageColumns& c,
                                                       json::DocumentArena* arena) {
    Column idColumn = statement.GetColumn(c.id);
    const char* idText = idColumn.GetText();
    // A NULL id becomes an empty string, since building a std::string from a null pointer is
    // undefined.
    std::string id = idText ? std::string(idText) : std::string();
    // Every cache user holds the database mutex: one look-up serves the test and the insert.
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    auto& cache = mMessageCache.unsafe();
    auto it = cache.find(id);
    if (it != cache.end()) {
        // The live object wins over the row, so changes made to it and not yet written are not
        // overwritten by older stored values.
        if (auto cached = it->second.lock()) return cached;
    }
    Column body = statement.GetColumn(c.body);
    const char* text = body.GetText();
    if (!text) return nullptr;
    const size_t length = std::strlen(text);
    auto message = arena ? QVMessageEncoder::decodeFromJson(text, length, *arena)
                         : QVMessageEncoder::decodeFromJson(text, length);
    if (!message) return nullptr;
    // The columns are applied after the document is decoded, because some are updated on their
    // own: markMessageAsRead changes isread and updateParticipant the conversation without
    // rewriting the document.
    QVMessage::StoredFields f;
    // Copied here, as `id` is needed once more as the cache key and is moved away there.
    f.msgId = id;
    f.timestamp = statement.GetColumn(c.serverTime).GetInt64();
    f.isListened = statement.GetColumn(c.listened).GetInt() != 0;
    f.conversationId = statement.GetColumn(c.conversation).GetString();
    f.isRead = statement.GetColumn(c.read).GetInt() != 0;
    f.isReadAcked = statement.GetColumn(c.readAcked).GetInt() != 0;
    f.isDeliverAcked = statement.GetColumn(c.delivered).GetInt() != 0;
    f.direction = static_cast<QVMessage::QVMessageDirection>(statement.GetColumn(c.direction).GetInt());
    f.status = static_cast<QVMessage::QVMessageStatus>(statement.GetColumn(c.status).GetInt());
    f.chatType = static_cast<QVMessage::QVChatType>(statement.GetColumn(c.chatType).GetInt());
    f.localTime = statement.GetColumn(c.localTime).GetInt64();
    message->setStoredFields(std::move(f));
    // `it` still comes from the lookup at the top. It stays valid because the cache mutex has been
    // held throughout, decoding included.
    if (it != cache.end()) {
        it->second = message;  // the expired entry takes the new object
    } else {
        cache.emplace_hint(it, std::move(id), message);
        sweepMessageCacheIfDue();
    }
    return message;
}

// Returns the messages it finds, keyed by the requested id; an id without a readable row simply
// has no entry. Aliases to local ids are not followed here as they are in loadMessage.
std::map<std::string, std::shared_ptr<QVMessage>> QVDatabase::loadMessages(const std::vector<std::string>& msgIds) {
    ReadLock g(*this);
    std::map<std::string, std::shared_ptr<QVMessage>> found;
    if (!mConnection || msgIds.empty()) return found;
    // One read transaction: outside one, every statement takes and drops the file's lock.
    Transaction transaction(reader(), "loadMessages", Transaction::Kind::READ);
    // One statement for every id, run again with the next id bound; its columns are looked up
    // by name once.
    auto statement = reader().MakeStmt("SELECT * FROM message WHERE msgid=?");
    MessageColumns columns;
    bool columnsKnown = false;
    json::DocumentArena arena;
    for (const std::string& msgId : msgIds) {
        // Repeated ids are skipped once found, so they cost no second query.
        if (msgId.empty() || found.count(msgId) != 0) continue;
        if (auto cached = cachedMessageWithID(msgId)) {
            found.emplace(msgId, std::move(cached));
            continue;
        }
        // Without a statement the loop still goes on, so ids that are in the cache are returned
        // even if the query could not be prepared.
        if (!statement) continue;
        bindText(statement->handle(), 1, msgId);
        if (statement->Step() == SQL_ROW) {
            if (!columnsKnown) columns = messageColumnsOf(*statement);
            columnsKnown = true;
            // The row must be decoded before the reset below, since its text belongs to the
            // current row of the statement.
            if (auto message = messageFromStmt(*statement, columns, &arena)) found.emplace(msgId, std::move(message));
        }
        // Needed after a miss as well as a hit: SQLite refuses to bind a new value to a statement
        // that has been stepped and not reset.
        sqlite3_reset(statement->handle());
    }
    statement.reset();
    transaction.commit();
    return found;
}

// A live object in the cache counts as proof without a query. SELECT 1 avoids reading the row's
// columns, as just its presence matters.
bool QVDatabase::isMessageAlreadyExist(const std::string& msgId) {
    ReadLock g(*this);
    if (!mConnection || msgId.empty()) return false;
    if (cachedMessageWithID(msgId)) return true;
    auto statement = reader().MakeStmt("SELECT 1 FROM message WHERE msgid=?", {msgId});
    return statement && statement->Step() == SQL_ROW;
}

std::set<std::string> QVDatabase::existingMessageIds(const std::vector<std::string>& msgIds) {
    ReadLock g(*this);
    std::set<std::string> found;
    if (!mConnection || msgIds.empty()) return found;
    // Outside a transaction every statement takes and drops the file's read lock on its own,
    // which costs more than the look-up itself.
    Transaction transaction(reader(), "existingMessageIds", Transaction::Kind::READ);
    // One statement for every id, run again with the next id bound.
    auto statement = reader().MakeStmt("SELECT 1 FROM message WHERE msgid=?");
    for (const std::string& msgId : msgIds) {
        if (msgId.empty() || found.count(msgId) != 0) continue;
        if (cachedMessageWithID(msgId)) {
            found.insert(msgId);
            continue;
        }
        if (!statement) continue;
        bindText(statement->handle(), 1, msgId);
        // stepOnce can reset at once here because no column is read, unlike in loadMessages, where
        // the row must be decoded first.
        if (stepOnce(statement->handle()) == SQL_ROW) found.insert(msgId);
    }
    statement.reset();
    transaction.commit();
    return found;
}

// Renames the user wherever the name is a key: conversation of the messages, conversation id,
// contact and blacklist entry. The new name is bound first, as it belongs to the SET clause.
bool QVDatabase::updateParticipant(const std::string& oldName, const std::string& newName) {
    QVLog::getInstance()->getDebugLogStream() << "from " << oldName << " changeTo" << newName;
    Lock g(mMutex);
    if (!mConnection) return false;
    // All four tables or none.
    Transaction transaction(*mConnection, "updateParticipant");
    bool ok = transaction.begun();
    for (const char* sql : {"UPDATE message SET conversation=? WHERE conversation=?",
                            "UPDATE conversation SET id=? WHERE id=?", "UPDATE contact SET username=? WHERE username=?",
                            "UPDATE blacklist SET username=? WHERE username=?"}) {
        if (!ok) break;
        // A table without a matching row still ends in SQL_DONE, so a user who is, say, not on the
        // blacklist does not make the rename fail.
        ok = mConnection->StepSql(sql, {newName, oldName}) == SQL_DONE;
    }
    if (ok) ok = transaction.commit();
    // Covers a failed statement as well as a failed commit, so no table keeps the new name while
    // another has the old one.
    if (!ok) transaction.rollback();
    QVLog::getInstance()->getLogStream() << "updateParticipant run : " << ok;
    return ok;
}

// Resets the cache together with the alias and removal maps that depend on the same ids. Messages
// still held elsewhere live on, but the database no longer knows them: a later load of the same id
// builds a new object, and wasRemoved gives false for earlier removals.
void QVDatabase::clearMessageCache() {
    std::lock_guard<std::recursive_mutex> g(mMessageCache.mutex());
    mMessageCache.unsafe().clear();
    // With a threshold of 0 the fixed minimum decides again when the next sweep is due.
    mCacheSweepAt = 0;
    mRowsUnderLocalId.clear();
    mRemovedLive.clear();
    mRemovedSweepAt = 0;
}

}  // namespace quorvel
