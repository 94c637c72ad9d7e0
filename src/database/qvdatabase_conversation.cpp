// The conversation store: conversation rows, and the totals of conversation objects computed
// from the message rows. Lock order: database, then conversation; the totals are read under the
// database mutex and applied under the conversation's lock after it is released, and a
// conversation never calls the database while it holds its own lock.
//
// Every total is read through an index, so that its cost follows the conversation's rows and not
// the whole message table: the latest row by the ordering column's index, the message count from
// the conversation's index entries and the unread rows from the partial index of rows that are
// not read. The list of all conversations finds the conversations of the message table by
// stepping from one conversation value to the next along the index.

#include <map>

#include "src/database/qvdatabase.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/database/qvtransaction.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

int unreadOf(int total, int read, int stored) {
    const long long unread = static_cast<long long>(total) + stored - read;
    return unread > total ? total : static_cast<int>(unread);
}

}  // namespace

bool QVDatabase::insertConversation(std::shared_ptr<QVConversation> conversation) {
    Lock g(mMutex);
    if (!mConnection || !conversation) return false;
    return mConnection->StepSql("INSERT OR IGNORE INTO conversation (id, type, ext) VALUES (?, ?, ?);",
                                {conversation->conversationId(), static_cast<int>(conversation->conversationType()),
                                 conversation->extField()}) == SQL_DONE;
}

bool QVDatabase::insertConversations(const ConversationList& conversations) {
    Lock g(mMutex);
    if (!mConnection) return false;
    if (conversations.empty()) return true;
    Transaction transaction(*mConnection, "insertConversations");
    bool ok = true;
    for (const auto& conversation : conversations) {
        if (!insertConversation(conversation)) {
            ok = false;
            break;
        }
    }
    if (!transaction.commit()) ok = false;
    return ok;
}

bool QVDatabase::removeConversation(const std::string& conversationId, bool isRemoveMessages) {
    QVLog::getInstance()->getLogStream() << "removeConversation : conversationId " << conversationId
                                         << " : isRemoveMessages : " << isRemoveMessages;
    Lock g(mMutex);
    if (!mConnection || conversationId.empty()) return false;
    if (mConnection->StepSql("DELETE FROM conversation WHERE id = ? COLLATE NOCASE", {conversationId}) != SQL_DONE) {
        return false;
    }
    if (isRemoveMessages) clearAllConversationMessages(conversationId);
    return true;
}

bool QVDatabase::updateConversationExt(const std::string& conversationId, const std::string& ext) {
    Lock g(mMutex);
    if (!mConnection || conversationId.empty()) return false;
    return mConnection->StepSql("UPDATE conversation SET ext=? WHERE id=? COLLATE NOCASE", {ext, conversationId}) ==
           SQL_DONE;
}

bool QVDatabase::updateConversationUnreadCount(const std::string& conversationId, int count) {
    Lock g(mMutex);
    if (!mConnection || conversationId.empty()) return false;
    return mConnection->StepSql("UPDATE conversation SET unreadcount=? WHERE id=? COLLATE NOCASE",
                                {count, conversationId}) == SQL_DONE;
}

bool QVDatabase::loadConversationInfo(std::shared_ptr<QVConversation> conversation) {
    if (!conversation) return false;
    return loadConversationInfo(conversation->privatePart().get());
}

bool QVDatabase::loadConversationInfo(QVConversationPrivate* conversation) {
    if (!conversation) return false;
    const std::string id = conversation->conversationId();
    bool haveRow = false;
    int storedUnread = 0;
    std::string ext;
    bool haveMessages = false;
    ConversationTotals totals;
    {
        ReadLock g(*this);
        if (!mConnection) return false;
        auto row = reader().MakeStmt("SELECT * FROM conversation WHERE id=? COLLATE NOCASE", {id});
        if (row && row->Step() == SQL_ROW) {
            haveRow = true;
            storedUnread = row->GetColumn(COLUMN_CONVERSATION_UNREADCOUNT).GetInt();
            ext = static_cast<std::string>(row->GetColumn(COLUMN_CONVERSATION_EXT));
        }
        row.reset();
        haveMessages = conversationTotals(id, totals);
    }
    std::lock_guard<std::recursive_mutex> c(conversation->mutex());
    if (haveRow) {
        conversation->setStoredUnreadCount(storedUnread);
        conversation->setExtFieldValue(ext);
    }
    if (haveMessages && conversation->takeStoredTotals(totals.batches)) {
        auto current = conversation->latestMessage();
        const bool same = current && totals.latest && current->msgId() == totals.latest->msgId();
        if (!same && (current || totals.latest)) conversation->setLatestMessage(totals.latest);
        conversation->setMessagesCount(totals.total);
        conversation->setUnreadMessagesCount(unreadOf(totals.total, totals.read, conversation->storedUnreadCount()));
    }
    return haveRow || haveMessages;
}

std::shared_ptr<QVConversation> QVDatabase::conversationFromStmt(Statement& statement) {
    auto conversation = std::make_shared<QVConversation>(
        statement.GetColumn(COLUMN_CONVERSATION_ID),
        static_cast<QVConversation::QVConversationType>(statement.GetColumn(COLUMN_CONVERSATION_TYPE).GetInt()),
        std::string());
    conversation->privatePart()->setExtFieldValue(statement.GetColumn(COLUMN_CONVERSATION_EXT));
    return conversation;
}

std::shared_ptr<QVConversation> QVDatabase::createConversation(const std::string& conversationId,
                                                               QVConversation::QVConversationType type,
                                                               const std::string& ext) {
    return std::make_shared<QVConversation>(conversationId, type, ext);
}

bool QVDatabase::conversationTotals(const std::string& conversation, ConversationTotals& totals, bool* failed) {
    auto fail = [&] {
        if (failed) *failed = true;
        return false;
    };
    // Every row's own read flag counts as it is (SUM(isread) over the rows): the unread rows give
    // their count and the sum of their flags, the read rows (flag 1) one each.
    long long total = 0;
    auto count = reader().MakeStmt("SELECT COUNT(*) FROM message WHERE conversation=?", {conversation});
    if (!count || count->Step() != SQL_ROW) return fail();
    total = count->GetColumn(0).GetInt64();
    count.reset();
    if (total == 0) return false;
    long long unreadRows = 0;
    long long unreadFlags = 0;
    auto unread = reader().MakeStmt(
        "SELECT COUNT(*), SUM(isread) FROM message WHERE conversation=? AND " QV_DB_UNREAD_WHERE, {conversation});
    if (!unread || unread->Step() != SQL_ROW) return fail();
    unreadRows = unread->GetColumn(0).GetInt64();
    unreadFlags = unread->GetColumn(1).GetInt64();
    unread.reset();
    // The latest row as the pages order them: the greatest ordering time, the newest row of equals.
    auto latest = reader().MakeStmt("SELECT * FROM message WHERE conversation=? ORDER BY " +
                                            std::string(orderColumn()) + " DESC, rowid DESC LIMIT 1",
                                        {conversation});
    const int step = latest ? latest->Step() : SQL_ERROR;
    if (step == SQL_ROW) {
        totals.latest = messageFromStmt(*latest);
    } else if (step != SQL_DONE) {
        return fail();
    }
    totals.total = static_cast<int>(total);
    totals.read = static_cast<int>(total - unreadRows + unreadFlags);
    totals.batches = mBatchesStored;
    return true;
}

QVDatabase::ConversationList QVDatabase::loadAllConversationsFromDB(
    QVMap<std::string, std::shared_ptr<QVConversation>>& conversations, std::string* failure) {
    // A statement that failed (a damaged page) leaves the list short: the caller hears of it.
    bool failed = false;
    auto noteFailure = [&] {
        if (failed) return;
        failed = true;
        std::string text = mConnection ? reader().errorMessage() : std::string();
        if (text.empty() || text == "not an error") text = "the conversations could not be read";
        QVLog::getInstance()->getErrorLogStream() << "conversation list not read whole: " << text;
        if (failure) *failure = std::move(text);
    };
    struct Row {
        std::string id;
        int type = 0;
        std::string ext;
        int storedUnread = 0;
    };
    std::vector<ConversationTotals> entries;
    std::vector<std::string> entryIds;
    std::map<std::string, Row> rows;
    uint64_t serial = 0;
    {
        ReadLock g(*this);
        if (!mConnection) return {};
        serial = mConnectionSerial;
        auto statement = reader().MakeStmt("SELECT * FROM conversation");
        int step = SQL_ERROR;
        while (statement && (step = statement->Step()) == SQL_ROW) {
            Row row;
            row.id = static_cast<std::string>(statement->GetColumn(COLUMN_CONVERSATION_ID));
            if (QVStringUtil::trimWhiteSpace(row.id).empty()) continue;
            row.type = statement->GetColumn(COLUMN_CONVERSATION_TYPE).GetInt();
            row.ext = static_cast<std::string>(statement->GetColumn(COLUMN_CONVERSATION_EXT));
            row.storedUnread = statement->GetColumn(COLUMN_CONVERSATION_UNREADCOUNT).GetInt();
            // Conversations file their ids lower-cased; the first row of an id wins.
            rows.emplace(QVStringUtil::lowercaseString(row.id), std::move(row));
        }
        if (step != SQL_DONE) noteFailure();
    }

    // The conversations of the message table in ascending order of their column value, one
    // index step each; a batch per hold of the mutex, each batch one read transaction. The
    // empty text is the smallest text, so the first step starts at it.
    std::string after;
    bool first = true;
    bool more = true;
    while (more && !failed) {
        ReadLock g(*this);
        // Closed, or another file opened meanwhile: what was read belongs to no open file.
        if (!mConnection || mConnectionSerial != serial) return {};
        Transaction transaction(reader(), "conversations", Transaction::Kind::READ);
        for (int n = 0; n < QV_DB_CONVERSATIONS_PER_BATCH; ++n) {
            auto next = reader().MakeStmt(first ? "SELECT conversation FROM message WHERE conversation>=? "
                                                      "ORDER BY conversation LIMIT 1"
                                                    : "SELECT conversation FROM message WHERE conversation>? "
                                                      "ORDER BY conversation LIMIT 1",
                                              {after});
            const int found = next ? next->Step() : SQL_ERROR;
            if (found != SQL_ROW) {
                if (found != SQL_DONE) noteFailure();
                more = false;
                break;
            }
            std::string value = next->GetColumn(0).GetString();
            next.reset();
            // Texts compare as SQLite's binary collation compares them (bytes, then length), so
            // each step moves forward; a value that is not text (a blob sorts after every text)
            // need not, and the list ends there rather than go round for ever.
            if (!first && value <= after) {
                more = false;
                break;
            }
            first = false;
            after = std::move(value);
            // Rows of a conversation without a conversation row are never listed: not read.
            if (!rows.count(after) && !rows.count(QVStringUtil::lowercaseString(after))) continue;
            ConversationTotals totals;
            bool totalsFailed = false;
            if (!conversationTotals(after, totals, &totalsFailed)) {
                if (!totalsFailed) continue;
                noteFailure();
                more = false;
                break;
            }
            entryIds.push_back(after);
            entries.push_back(std::move(totals));
        }
        transaction.commit();
    }
    QVLog::getInstance()->getLogStream() << "msgList.size" << entries.size();
    QVLog::getInstance()->getLogStream() << "conversationMap.size:" << rows.size();

    // Outside the database mutex: live conversations are refreshed in place under their own lock.
    ConversationList result;
    std::map<std::string, std::shared_ptr<QVConversation>> built;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& messageConversation = entries[i].latest ? entries[i].latest->conversationId() : entryIds[i];
        auto found = rows.find(messageConversation);
        if (found == rows.end()) continue;
        const Row& row = found->second;
        if (built.count(found->first)) continue;
        std::shared_ptr<QVConversation> conversation;
        if (!conversations.get(found->first, conversation) || !conversation) {
            conversation = std::make_shared<QVConversation>(
                row.id, static_cast<QVConversation::QVConversationType>(row.type), row.ext);
        }
        auto p = conversation->privatePart();
        {
            std::lock_guard<std::recursive_mutex> c(p->mutex());
            p->setExtFieldValue(row.ext);
            p->setStoredUnreadCount(row.storedUnread);
            // A live conversation that counted a batch stored after these totals were read
            // keeps its own totals.
            if (p->takeStoredTotals(entries[i].batches)) {
                auto current = p->latestMessage();
                if (!(current && entries[i].latest && current->msgId() == entries[i].latest->msgId())) {
                    p->setLatestMessage(entries[i].latest);
                }
                p->setMessagesCount(entries[i].total);
                p->setUnreadMessagesCount(unreadOf(entries[i].total, entries[i].read, row.storedUnread));
            }
        }
        built.emplace(found->first, conversation);
        result.push_back(std::move(conversation));
    }
    return result;
}

}  // namespace quorvel

namespace quorvel {

int QVDatabase::storedConversationType(const std::string& conversationId) {
    ReadLock g(*this);
    if (!mConnection || conversationId.empty()) return -1;
    auto row = reader().MakeStmt("SELECT type FROM conversation WHERE id=? COLLATE NOCASE", {conversationId});
    if (row && row->Step() == SQL_ROW) return row->GetColumn(0).GetInt();
    return -1;
}

int QVDatabase::conversationChatType(const std::string& conversationId) {
    ReadLock g(*this);
    if (!mConnection) return -1;
    auto row = reader().MakeStmt("SELECT type FROM conversation WHERE id=? COLLATE NOCASE", {conversationId});
    if (row && row->Step() == SQL_ROW) return row->GetColumn(0).GetInt();
    row.reset();
    auto message = reader().MakeStmt("SELECT msgtype FROM message WHERE conversation=? LIMIT 1", {conversationId});
    if (message && message->Step() == SQL_ROW) return message->GetColumn(0).GetInt();
    return -1;
}

}  // namespace quorvel
