// The conversation store: conversation rows, and the totals of conversation objects computed
// from the message rows. The database mutex is never held while a conversation's own lock is
// taken for the first time (the order is conversation, then database).

#include <map>

#include "src/database/qvdatabase.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/database/qvtransaction.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

struct Totals {
    std::shared_ptr<QVMessage> latest;
    int total = 0;
    int read = 0;
};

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
    Totals totals;
    {
        Lock g(mMutex);
        if (!mConnection) return false;
        auto row = mConnection->MakeStmt("SELECT * FROM conversation WHERE id=? COLLATE NOCASE", {id});
        if (row && row->Step() == SQL_ROW) {
            haveRow = true;
            storedUnread = row->GetColumn(COLUMN_CONVERSATION_UNREADCOUNT).GetInt();
            ext = static_cast<std::string>(row->GetColumn(COLUMN_CONVERSATION_EXT));
        }
        row.reset();
        const std::string column = orderColumn();
        auto aggregate = mConnection->MakeStmt("SELECT *, MAX(" + column +
                                                   "), COUNT(*) AS totalCount, SUM(isread) AS readCount FROM message "
                                                   "WHERE conversation=? GROUP BY conversation",
                                               {id});
        if (aggregate && aggregate->Step() == SQL_ROW) {
            haveMessages = true;
            totals.latest = messageFromStmt(*aggregate);
            totals.total = aggregate->GetColumn("totalCount").GetInt();
            totals.read = aggregate->GetColumn("readCount").GetInt();
        }
    }
    std::lock_guard<std::recursive_mutex> c(conversation->mutex());
    if (haveRow) {
        conversation->setStoredUnreadCount(storedUnread);
        conversation->setExtFieldValue(ext);
    }
    if (haveMessages) {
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

QVDatabase::ConversationList QVDatabase::loadAllConversationsFromDB(
    QVMap<std::string, std::shared_ptr<QVConversation>>& conversations) {
    struct Row {
        std::string id;
        int type = 0;
        std::string ext;
        int storedUnread = 0;
    };
    std::vector<Totals> entries;
    std::vector<std::string> entryIds;
    std::map<std::string, Row> rows;
    {
        Lock g(mMutex);
        if (!mConnection) return {};
        const std::string sql = "SELECT *, MAX(" + std::string(orderColumn()) +
                                "), COUNT(*) AS totalCount, SUM(isread) AS readCount FROM message GROUP BY "
                                "conversation";
        for (int attempt = 0; attempt < QV_DB_AGGREGATE_ATTEMPTS; ++attempt) {
            entries.clear();
            entryIds.clear();
            auto statement = mConnection->MakeStmt(sql);
            if (!statement) break;
            int rc;
            while ((rc = statement->Step()) == SQL_ROW) {
                Totals t;
                t.latest = messageFromStmt(*statement);
                t.total = statement->GetColumn("totalCount").GetInt();
                t.read = statement->GetColumn("readCount").GetInt();
                entryIds.push_back(statement->GetColumn(COLUMN_MSG_CONVERSATION));
                entries.push_back(std::move(t));
            }
            if (rc == SQL_DONE || rc == SQL_OK) break;
            QVLog::getInstance()->getLogStream() << "loadAllConversationsFromDB sql ret:" << rc;
            // The grouping's temporary file could not be opened: group in memory and run once more.
            if (rc != QV_DB_SQLITE_CANTOPEN || mConnection->StepSql("PRAGMA temp_store = MEMORY;") != SQL_DONE) break;
        }
        QVLog::getInstance()->getLogStream() << "msgList.size" << entries.size();

        auto statement = mConnection->MakeStmt("SELECT * FROM conversation");
        while (statement && statement->Step() == SQL_ROW) {
            Row row;
            row.id = static_cast<std::string>(statement->GetColumn(COLUMN_CONVERSATION_ID));
            if (QVStringUtil::trimWhiteSpace(row.id).empty()) continue;
            row.type = statement->GetColumn(COLUMN_CONVERSATION_TYPE).GetInt();
            row.ext = static_cast<std::string>(statement->GetColumn(COLUMN_CONVERSATION_EXT));
            row.storedUnread = statement->GetColumn(COLUMN_CONVERSATION_UNREADCOUNT).GetInt();
            // Conversations file their ids lower-cased; the first row of an id wins.
            rows.emplace(QVStringUtil::lowercaseString(row.id), std::move(row));
        }
        QVLog::getInstance()->getLogStream() << "conversationMap.size:" << rows.size();
    }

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
            auto current = p->latestMessage();
            if (!(current && entries[i].latest && current->msgId() == entries[i].latest->msgId())) {
                p->setLatestMessage(entries[i].latest);
            }
            p->setMessagesCount(entries[i].total);
            p->setUnreadMessagesCount(unreadOf(entries[i].total, entries[i].read, row.storedUnread));
        }
        built.emplace(found->first, conversation);
        result.push_back(std::move(conversation));
    }
    return result;
}

}  // namespace quorvel

namespace quorvel {

int QVDatabase::conversationChatType(const std::string& conversationId) {
    Lock g(mMutex);
    if (!mConnection) return -1;
    auto row = mConnection->MakeStmt("SELECT type FROM conversation WHERE id=? COLLATE NOCASE", {conversationId});
    if (row && row->Step() == SQL_ROW) return row->GetColumn(0).GetInt();
    row.reset();
    auto message = mConnection->MakeStmt("SELECT msgtype FROM message WHERE conversation=? LIMIT 1", {conversationId});
    if (message && message->Step() == SQL_ROW) return message->GetColumn(0).GetInt();
    return -1;
}

}  // namespace quorvel
