// Message pages and searches of the database. Messages are ordered by (ordering column, rowid);
// every list comes back oldest first. Search patterns are bound as LIKE parameters, so "%" and
// "_" in a keyword act as wildcards but no value can change a statement.

#include "src/database/qvdatabase.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/database/qvtransaction.h"
#include "src/message/qvmessagebody.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

using Direction = QVConversation::QVMessageSearchDirection;

// Works as a pair with order(): rows nearest the reference must come first, because LIMIT cuts off
// the rest. With times 1 to 9, reference 6 and count 2, UP gives "<" with DESC and keeps 5 and 4;
// ascending order would keep 1 and 2. DOWN gives ">" with ASC and keeps 7 and 8.
const char* op(Direction d) { return d == QVConversation::SEARCH_DIRECTION_UP ? "<" : ">"; }
const char* order(Direction d) { return d == QVConversation::SEARCH_DIRECTION_UP ? "DESC" : "ASC"; }
bool up(Direction d) { return d == QVConversation::SEARCH_DIRECTION_UP; }

// Matches the serialized text of the body, so it relies on the document being written with no
// space around the colon. The closing quote keeps a tag from matching a longer one that begins
// with it.
std::string typePattern(int bodyType) { return std::string("%\"type\":\"") + QVMessageBody::typeTag(bodyType) + "\"%"; }
// The quotes on both sides make this a whole-name match: the pattern for ann finds "from":"ann"
// but not "from":"anna".
std::string senderPattern(const std::string& sender) { return "%\"from\":\"" + sender + "\"%"; }
// Unlike the sender pattern, wildcards stand directly around the keyword, so hi is also found in
// the middle of "msg":"oh hi there".
std::string keywordPattern(const std::string& keyword) { return "%\"msg\":\"%" + keyword + "%\"%"; }

void logResult(size_t n) { QVLog::getInstance()->getLogStream() << " sql result: " << n; }

}  // namespace

// Takes its text from the reading connection's last error, so call it before another statement
// runs there. The string behind failure is written here alone and never cleared by the loads; a
// caller should pass it in empty to tell a failed read from an empty page.
void QVDatabase::noteReadFailure(std::string* failure, const char* fallback) const {
    std::string text = mConnection ? reader().errorMessage() : std::string();
    // "not an error" is SQLite's own message for a connection without a pending error; it would
    // tell the caller nothing, so the fallback takes its place.
    if (text.empty() || text == "not an error") text = fallback;
    QVLog::getInstance()->getErrorLogStream() << "message page not read: " << text;
    if (failure) *failure = std::move(text);
}

// Steps the statement to its end and adds the rows to out, or leaves out untouched and returns
// false. A null statement is accepted, so callers pass on what MakeStmt returned without testing
// it. Set atFront for statements that read newest first.
bool QVDatabase::collectMessages(const std::shared_ptr<Statement>& statement, bool atFront, MessageList& out,
                                 std::string* failure) {
    if (!statement) {
        noteReadFailure(failure, "the page's statement could not be prepared");
        return false;
    }
    // Rows gather here first, so that a read that breaks off half way hands no partial page to the
    // caller.
    MessageList rows;
    MessageColumns columns;
    // One arena reads every row's document: the page allocates its JSON memory once.
    json::DocumentArena arena;
    bool first = true;
    int step = SQL_ROW;
    while ((step = statement->Step()) == SQL_ROW) {
        // After the first step: the columns are known for certain once a row is there.
        if (first) columns = messageColumnsOf(*statement);
        first = false;
        // A row that yields no message is skipped but still used up part of the LIMIT, so a page
        // shorter than the count does not prove that the conversation has no more rows.
        if (auto message = messageFromStmt(*statement, columns, &arena)) rows.push_back(std::move(message));
    }
    if (step != SQL_DONE) {
        // A damaged page of the file ends the walk early: what was read is only part of the page.
        noteReadFailure(failure, "the page could not be read to its end");
        return false;
    }
    if (atFront) {
        // The reverse iterators turn a descending read into oldest first: rows read as 5, 4, 3 go
        // in as 3, 4, 5.
        out.insert(out.begin(), rows.rbegin(), rows.rend());
    } else {
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return true;
}

// Pages from a message id. Without a reference, UP gives the newest page and DOWN gives nothing.
// An empty conversation id returns an empty list and reports no failure.
QVDatabase::MessageList QVDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 const std::string& refMsgId, int count,
                                                                 Direction direction, std::string* failure) {
    QVLog::getInstance()->getDebugLogStream() << "loadMoreConversationMessages with msg id: " << refMsgId;
    MessageList result;
    {
        ReadLock g(*this);
        if (!mConnection) {
            noteReadFailure(failure, "the store is closed");
            return result;
        }
        if (conversationId.empty()) return result;
        // Fetched once, so that the comparison, the sort and the bound time all use the same
        // column. It is joined into the text because SQL cannot bind a column name.
        const std::string column = orderColumn();
        if (refMsgId.empty()) {
            if (!up(direction)) return result;
            auto statement = reader().MakeStmt(
                "SELECT * FROM message WHERE conversation=? ORDER BY " + column + " DESC, rowid DESC LIMIT 0,?",
                {conversationId, count});
            collectMessages(statement, true, result, failure);
        } else {
            // One statement: the reference's ordering time and rowid are looked up inside it,
            // and the page runs from there by (ordering time, rowid). The reference's time comes
            // from its live object when there is one (bound), else from its row; a reference
            // without a row has no rowid, so no row of its own time is taken.
            auto cached = cachedMessageWithID(refMsgId);
            // Row values compare time first, then rowid: with a reference at (100, 7), UP takes
            // (100, 5) but not (100, 9). The msgid test matters when the live time differs from
            // the stored one: a row at (100, 7) with live time 120 would otherwise count as older
            // than itself. If the reference has neither live object nor row, the comparison is
            // NULL and the page is empty. The parameters are numbered because ?2 occurs three
            // times.
            const std::string sql = "SELECT * FROM message WHERE conversation=?1 AND msgid<>?2 AND (" + column +
                                    ", rowid) " + op(direction) + " (COALESCE(?3, (SELECT " + column +
                                    " FROM message WHERE msgid=?2)), (SELECT rowid FROM message WHERE msgid=?2)) "
                                    "ORDER BY " + column + " " + order(direction) + ", rowid " + order(direction) +
                                    " LIMIT ?4";
            // Only ?1 and ?2 are given here; ?3 may have to be NULL, so it and ?4 are bound by
            // hand below.
            auto statement = reader().MakeStmt(sql, {conversationId, refMsgId});
            if (!statement) {
                // Goes through collectMessages just to report the failure; the Bind calls below
                // need a statement.
                collectMessages(statement, false, result, failure);
            } else {
                if (cached) {
                    // The live time must come from the column the SQL sorts by, or it would be
                    // compared with times of another kind.
                    statement->Bind(3, static_cast<int64_t>(orderTime(
                                           *cached, column == COLUMN_MSG_TIME ? COLUMN_MSG_TIME : COLUMN_MSG_SERVERTIME)));
                } else {
                    // NULL makes COALESCE fall through to the time in the reference's own row.
                    statement->BindNull(3);
                }
                statement->Bind(4, count);
                collectMessages(statement, up(direction), result, failure);
            }
        }
    }
    logResult(result.size());
    return result;
}

// Pages from a time, which is itself excluded in both directions: with rows at 100, 100 and 110,
// DOWN from 100 gives only 110. Rows that share a time can be told apart only by the overload that
// takes a message id.
QVDatabase::MessageList QVDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timeStamp, int count, Direction direction,
                                                                 std::string* failure) {
    QVLog::getInstance()->getDebugLogStream() << "loadMoreConversationMessages with timestamp: " << timeStamp;
    MessageList result;
    {
        ReadLock g(*this);
        if (!mConnection) {
            noteReadFailure(failure, "the store is closed");
            return result;
        }
        if (conversationId.empty()) return result;
        const std::string column = orderColumn();
        auto statement = reader().MakeStmt("SELECT * FROM message WHERE conversation=? AND " + column +
                                                   op(direction) + "? ORDER BY " + column + " " + order(direction) +
                                                   ", rowid " + order(direction) + " LIMIT 0,?",
                                               {conversationId, timeStamp, count});
        collectMessages(statement, up(direction), result, failure);
    }
    logResult(result.size());
    return result;
}

namespace {

// "SELECT * FROM message WHERE [conversation=? AND] [msgbody LIKE ? AND]... <column><op>? ORDER
// BY <column> <order>, rowid <order> LIMIT 0,?" with the patterns bound in order.
std::string searchSql(bool withConversation, size_t patterns, const std::string& column, Direction direction) {
    std::string sql = "SELECT * FROM message WHERE ";
    if (withConversation) sql += "conversation=? AND ";
    for (size_t i = 0; i < patterns; ++i) sql += "msgbody LIKE ? AND ";
    sql += column + op(direction) + "? ORDER BY " + column + " " + order(direction) + ", rowid " + order(direction) +
           " LIMIT 0,?";
    return sql;
}

}  // namespace

// Searches by body type. An empty conversation id searches across all conversations here, and an
// empty sender matches any sender.
QVDatabase::MessageList QVDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timeStamp, int bodyType, int count,
                                                                 const std::string& sender, Direction direction,
                                                                 std::string* failure) {
    QVLog::getInstance()->getDebugLogStream() << "loadMoreConversationMessages with type: " << bodyType;
    MessageList result;
    {
        ReadLock g(*this);
        if (!mConnection) {
            noteReadFailure(failure, "the store is closed");
            return result;
        }
        // The length is in bytes and the limit itself still passes: 1000 is searched, 1001 is
        // refused. A refusal gives an empty list without setting failure.
        if (sender.size() > QV_DB_MAX_SEARCH_TEXT_LENGTH) {
            QVLog::getInstance()->getErrorLogStream() << "loadMoreConversationMessages: sender name too long";
            logResult(0);
            return result;
        }
        std::vector<QVAttributeValue> values;
        if (!conversationId.empty()) values.emplace_back(conversationId);
        if (!sender.empty()) values.emplace_back(senderPattern(sender));
        values.emplace_back(typePattern(bodyType));
        values.emplace_back(timeStamp);
        values.emplace_back(count);
        // The pattern count must agree with the values pushed above: the type is always there, the
        // sender makes it two.
        auto statement = reader().MakeStmt(
            searchSql(!conversationId.empty(), sender.empty() ? 1 : 2, orderColumn(), direction), values);
        collectMessages(statement, up(direction), result, failure);
    }
    logResult(result.size());
    return result;
}

// Searches by text, with the same meaning of an empty conversation id or sender as the search by
// type. An empty keyword adds no condition, leaving the time and whatever other filters were
// given.
QVDatabase::MessageList QVDatabase::loadMoreConversationMessages(const std::string& conversationId,
                                                                 long long timeStamp, const std::string& keyword,
                                                                 int count, const std::string& sender,
                                                                 Direction direction, std::string* failure) {
    QVLog::getInstance()->getDebugLogStream() << "loadMoreConversationMessages with keyword: " << keyword;
    MessageList result;
    {
        ReadLock g(*this);
        if (!mConnection) {
            noteReadFailure(failure, "the store is closed");
            return result;
        }
        if (keyword.size() > QV_DB_MAX_SEARCH_TEXT_LENGTH || sender.size() > QV_DB_MAX_SEARCH_TEXT_LENGTH) {
            QVLog::getInstance()->getErrorLogStream() << "loadMoreConversationMessages: search text too long";
            logResult(0);
            return result;
        }
        std::vector<QVAttributeValue> values;
        if (!conversationId.empty()) values.emplace_back(conversationId);
        if (!sender.empty()) values.emplace_back(senderPattern(sender));
        if (!keyword.empty()) values.emplace_back(keywordPattern(keyword));
        // Must be taken before the time and count are appended, while the list holds just the
        // conversation and the patterns. With conversation, sender and keyword it is 3 - 1 = 2.
        const size_t patterns = values.size() - (conversationId.empty() ? 0 : 1);
        values.emplace_back(timeStamp);
        values.emplace_back(count);
        auto statement =
            reader().MakeStmt(searchSql(!conversationId.empty(), patterns, orderColumn(), direction), values);
        collectMessages(statement, up(direction), result, failure);
    }
    logResult(result.size());
    return result;
}

// Both bounds are exclusive, and when more rows fit than maxCount the newest are kept: for times
// 10, 12, 15, 18, 20 with bounds 10 and 20 and a maximum of 2, the result is 15, 18.
QVDatabase::MessageList QVDatabase::loadMoreMessages(const std::string& conversationId, long long startTime,
                                                     long long endTime, int maxCount, std::string* failure) {
    QVLog::getInstance()->getDebugLogStream() << "loadMoreConversationMessages with duration: start: " << startTime
                                              << " end: " << endTime;
    MessageList result;
    {
        ReadLock g(*this);
        if (!mConnection) {
            noteReadFailure(failure, "the store is closed");
            return result;
        }
        const std::string column = orderColumn();
        auto statement = reader().MakeStmt("SELECT * FROM message WHERE conversation=? AND " + column + ">? AND " +
                                                   column + "<? ORDER BY " + column + " DESC, rowid DESC LIMIT 0,?",
                                               {conversationId, startTime, endTime, maxCount});
        // The statement above always sorts descending, so the rows are always turned round.
        collectMessages(statement, true, result, failure);
    }
    logResult(result.size());
    return result;
}

// Uses the same time and rowid order as the pages, so ties resolve alike. Null stands for no row,
// an empty id, a closed store and a failed read alike.
std::shared_ptr<QVMessage> QVDatabase::conversationLatestMessage(const std::string& conversationId) {
    ReadLock g(*this);
    if (!mConnection || conversationId.empty()) return nullptr;
    const std::string column = orderColumn();
    auto statement = reader().MakeStmt(
        "SELECT * FROM message WHERE conversation=? ORDER BY " + column + " DESC, rowid DESC LIMIT 0,1",
        {conversationId});
    if (!statement || statement->Step() != SQL_ROW) return nullptr;
    return messageFromStmt(*statement);
}

// On false, time keeps the value the caller gave it.
bool QVDatabase::latestMessageTime(const std::string& conversationId, long long& time) {
    ReadLock g(*this);
    if (!mConnection || conversationId.empty()) return false;
    const std::string column = orderColumn();
    auto statement = reader().MakeStmt("SELECT MAX(" + column + ") FROM message WHERE conversation=?",
                                           {conversationId});
    // MAX over no rows still returns one row, holding NULL, so an empty conversation is recognised
    // by the NULL test and not by a missing row.
    if (!statement || statement->Step() != SQL_ROW || statement->GetColumn(0).IsNull()) return false;
    time = statement->GetColumn(0).GetInt64();
    return true;
}

// Finds the newest row whose body does not name the current user as sender; NOT applies to the
// whole LIKE comparison.
std::shared_ptr<QVMessage> QVDatabase::conversationLatestMessageFromOthers(const std::string& conversationId) {
    ReadLock g(*this);
    if (!mConnection || conversationId.empty()) return nullptr;
    const std::string column = orderColumn();
    auto statement = reader().MakeStmt("SELECT * FROM message WHERE conversation=? AND NOT msgbody LIKE ? ORDER BY " +
                                               column + " DESC, rowid DESC LIMIT 0,1",
                                           {conversationId, senderPattern(mCurrentUser)});
    if (!statement || statement->Step() != SQL_ROW) return nullptr;
    return messageFromStmt(*statement);
}

// Zero is also the answer for an empty id, a closed store or a failed read, and no failure text
// tells these apart.
int QVDatabase::conversationUnreadMessagesCount(const std::string& conversationId) {
    ReadLock g(*this);
    if (!mConnection || conversationId.empty()) return 0;
    auto statement = reader().MakeStmt("SELECT COUNT(*) AS count FROM message WHERE conversation=? AND isread=?",
                                           {conversationId, false});
    if (!statement || statement->Step() != SQL_ROW) return 0;
    return statement->GetColumn("count").GetInt();
}

// Counts rows, not messages that can be built from them, so it can exceed the number the pages
// deliver. Zero also covers a closed store and a failed read.
int QVDatabase::conversationMessagesCount(const std::string& conversationId) {
    ReadLock g(*this);
    if (!mConnection || conversationId.empty()) return 0;
    auto statement =
        reader().MakeStmt("SELECT COUNT(*) AS count FROM message WHERE conversation=?", {conversationId});
    if (!statement || statement->Step() != SQL_ROW) return 0;
    return statement->GetColumn("count").GetInt();
}

// Returns -1 for an unknown id, a closed store or a failed read, so test for it before using the
// result as a rowid.
long long QVDatabase::rowIdFromMsgId(const std::string& msgId) {
    ReadLock g(*this);
    if (!mConnection) return -1;
    auto statement = reader().MakeStmt("SELECT rowid FROM message WHERE msgid=?", {msgId});
    if (!statement || statement->Step() != SQL_ROW) return -1;
    return statement->GetColumn("rowid").GetInt64();
}

}  // namespace quorvel
