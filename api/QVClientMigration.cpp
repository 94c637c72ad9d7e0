// The one-time import of the previous version's per-user database: conversations, groups, chat
// rooms and messages move into the current database; each table is dropped once its rows are
// stored, and the file goes once everything was stored.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "api/ChatManager/QVMessageBodyPrivate.h"
#include "api/ChatManager/QVMessageUtil.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "api/QVClientConstants.h"
#include "platform/qvvalue.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/database/qvdatabase.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qvattributevalue.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"

using quorvel::platform::QVValue;

namespace {

// The only table names the import ever puts into a statement.
constexpr const char* kConversationTable = "Conversation";
// GROUP is a reserved word in SQL, so this name works in a statement only because selectAll and
// dropTable put quotes around it.
constexpr const char* kGroupTable = "Group";
constexpr const char* kChatroomTable = "Chatroom";
constexpr const char* kMessageTable = "Message";
// Read only when the file's schema has no table named Message.
constexpr const char* kMessageTableV1 = "MessageV1";

quorvel::Logstream logLine() { return quorvel::QVLog::getInstance()->getLogStream(); }

// The detour through unsigned char matters: std::tolower is undefined for negative values, which
// bytes above 127 would give where char is signed.
std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A prepared statement of the previous version's file.
class OldStatement {
public:
    // A statement that cannot be prepared, for instance because its table does not exist, leaves
    // the handle null. The other methods then report no rows and no columns, so a missing table
    // reads like an empty one.
    OldStatement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &mStatement, nullptr) != SQLITE_OK) mStatement = nullptr;
    }
    // Finalizing a null handle does nothing. The moment of destruction counts: SQLite will not
    // drop a table that a running select still reads, so callers end the statement's scope first.
    ~OldStatement() { sqlite3_finalize(mStatement); }
    // A copy would finalize the same handle a second time.
    OldStatement(const OldStatement&) = delete;
    OldStatement& operator=(const OldStatement&) = delete;

    bool ok() const { return mStatement != nullptr; }
    // Parameter indexes start at 1, while the column numbers of the readers below start at 0.
    bool bind(int index, int value) { return mStatement && sqlite3_bind_int(mStatement, index, value) == SQLITE_OK; }
    bool step() { return mStatement && sqlite3_step(mStatement) == SQLITE_ROW; }
    int columns() const { return mStatement ? sqlite3_column_count(mStatement) : 0; }

    bool isNull(int column) const {
        // The range test has to come first, because SQLite leaves the result undefined for a
        // column number outside the row.
        return column >= columns() || sqlite3_column_type(mStatement, column) == SQLITE_NULL;
    }
    // NULL (and a missing column) reads as the empty text.
    std::string text(int column) const {
        if (isNull(column)) return std::string();
        // The text is fetched before its length: the fetch may convert the value to UTF-8, and the
        // byte count must describe the converted form. Passing the length keeps zero bytes inside
        // the value.
        const auto* bytes = sqlite3_column_text(mStatement, column);
        const int length = sqlite3_column_bytes(mStatement, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)) : std::string();
    }
    int integer(int column) const { return isNull(column) ? 0 : sqlite3_column_int(mStatement, column); }
    double real(int column) const { return isNull(column) ? 0 : sqlite3_column_double(mStatement, column); }
    // An encrypted column in plain text; NULL and undecryptable values give the empty text.
    std::string decrypted(int column) const {
        const std::string value = text(column);
        if (value.empty()) return value;
        // A value that fails to decrypt is treated like an absent one, so it does not cost the row
        // its other columns.
        return QVStringUtil::aes256Base64Decrypt(value).value_or(std::string());
    }

private:
    sqlite3_stmt* mStatement = nullptr;
};

// The import ignores this result for its drops: a table that cannot be dropped does not stop the
// steps after it.
bool execute(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string selectAll(const char* table) { return std::string("select * from '") + table + "'"; }
std::string dropTable(const char* table) { return std::string("drop table '") + table + "'"; }

// Names split at ",", empty pieces skipped.
std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    // For "a,,b" the passes see "a", an empty piece that is skipped, and "b". For "a," the last
    // pass starts at the end of the text, finds nothing and leaves the loop. Blanks around a name
    // are kept.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) names.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// One extension member as a message attribute; false when it has no attribute form.
bool setExtensionAttribute(quorvel::QVMessage& message, const std::string& key, const QVValue& value) {
    using Kind = QVValue::NumberKind;
    // The static type of the argument selects the setAttribute overload, so the casts below decide
    // which attribute type is stored.
    switch (value.type()) {
        case QVValue::Type::Text:
            message.setAttribute(key, value.text());
            return true;
        case QVValue::Type::Array:
        case QVValue::Type::Dictionary: {
            std::string json;
            // Nested values are kept as JSON text; one that cannot be written is left out rather
            // than stored empty.
            if (!value.toJson(json) || json.empty()) return false;
            message.setAttribute(key, quorvel::QVJsonString(json));
            return true;
        }
        case QVValue::Type::Null:
            // The key survives with the JSON word null as its value, so it stays distinguishable
            // from a missing key.
            message.setAttribute(key, quorvel::QVJsonString("null"));
            return true;
        case QVValue::Type::Number:
            switch (value.numberKind()) {
                case Kind::Bool:
                    message.setAttribute(key, value.boolValue());
                    return true;
                case Kind::Int8:
                // The narrower signed kinds share the int attribute, which holds their whole
                // range.
                case Kind::Int16:
                case Kind::Int32:
                    message.setAttribute(key, static_cast<int>(value.int64Value()));
                    return true;
                case Kind::UInt8:
                case Kind::UInt16:
                case Kind::UInt32:
                    message.setAttribute(key, static_cast<unsigned int>(value.uint64Value()));
                    return true;
                case Kind::Int64:
                    message.setAttribute(key, static_cast<long long>(value.int64Value()));
                    return true;
                // Values above the signed range turn negative: 18446744073709551615 is stored as
                // -1.
                case Kind::UInt64:
                    // The unsigned value's bits in the 64-bit integer attribute.
                    message.setAttribute(key, static_cast<long long>(value.uint64Value()));
                    return true;
                case Kind::Float:
                    message.setAttribute(key, static_cast<float>(value.doubleValue()));
                    return true;
                case Kind::Double:
                    message.setAttribute(key, value.doubleValue());
                    return true;
            }
            // Reached only by a number kind that has no case above.
            return false;
        default:
            return false;
    }
}

// A message of the previous version's row; null when the row gives none.
std::shared_ptr<quorvel::QVMessage> messageFromRow(const OldStatement& row, const std::string& lowerUser) {
    // Columns are read by position from a "select *", so the numbers in this function depend on
    // the old table's column order.
    const int chatType = row.integer(4);
    std::string sender = row.text(2);
    // Outside chat type 0, column 5 replaces the sender when it is not NULL. The choice also
    // decides the direction set at the end.
    if (chatType != 0 && !row.isNull(5)) sender = row.text(5);

    std::shared_ptr<quorvel::QVMessageBody> body;
    const std::string bodies = row.text(9);
    if (!bodies.empty()) {
        // Bytes that are not UTF-8 give no message.
        if (QVStringUtil::stdToNSString(bodies).empty()) return nullptr;
        QVValue parsed;
        // Only the first element of the array becomes the body. Text that does not parse, or has
        // another shape, leaves the body null and the row still goes on to make a message. The
        // emptiness test must precede front().
        if (QVValue::fromJson(bodies, parsed) && parsed.isArray() && !parsed.array().empty() &&
            parsed.array().front().isDictionary()) {
            if (auto apiBody = QVMessageUtil::bodyWithDictionary(parsed.array().front().dictionary())) {
                body = QVMessageBodyPrivate::coreBody(*apiBody);
            }
        }
    }
    // Received rows are built this way too; the stored id, times, status, flags and direction are
    // put in afterwards.
    auto message = quorvel::QVMessage::createSendMessage(sender, row.text(3), body,
                                                         static_cast<quorvel::QVMessage::QVChatType>(chatType));
    if (!message) return nullptr;
    message->setMsgId(row.text(0));
    message->setConversationId(row.text(1));

    const std::string extension = row.text(10);
    if (!extension.empty()) {
        QVValue parsed;
        if (QVValue::fromJson(extension, parsed) && parsed.isDictionary()) {
            // The result is ignored on purpose of keeping the rest: a member without an attribute
            // form is dropped alone, and the message stays.
            for (const auto& [key, value] : parsed.dictionary()) setExtensionAttribute(*message, key, value);
        }
    }
    // The column is read as a double and its fraction cut, so 1500000000123.7 becomes
    // 1500000000123. The same value serves as both of the message's times.
    const long long time = static_cast<long long>(row.real(11));
    message->setTimestamp(time);
    message->setLocalTime(time);
    message->setStatus(static_cast<quorvel::QVMessage::QVMessageStatus>(row.integer(8)));
    message->setIsRead(row.integer(12) != 0);
    message->setIsReadAcked(row.integer(13) != 0);
    message->setIsDeliverAcked(row.integer(14) != 0);
    // Stored senders are lower-case while the login name is kept as typed: compare both lower-cased.
    message->setMsgDirection(lowerAscii(sender) == lowerUser ? quorvel::QVMessage::DIRECTION_SEND
                                                              : quorvel::QVMessage::DIRECTION_RECEIVE);
    return message;
}

bool pathExists(const std::string& path) {
    struct stat info{};
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone. An lstat error counts as absent.
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

bool QVClient::dataMigrationTo3() { return migrateDatabaseToLatestSDK(); }

// False means only that nobody is logged in. The other exits return true, also when the import was
// skipped or partly failed, so the result does not tell whether data was moved.
bool QVClient::migrateDatabaseToLatestSDK() {
    if (!isLoggedIn()) return false;
    quorvel::QVChatClient* core = _core();
    // The lower-case name serves twice: as the old file's name and as the side compared with each
    // sender in messageFromRow.
    const std::string user = lowerAscii(currentUsername().value_or(std::string()));
    // The name becomes a file name that is later deleted: one plain path component only.
    if (!core || !quorvel::QVPathUtil::isSafeComponent(user)) {
        logLine() << "QVClient: no previous-version import for this user name";
        return true;
    }
    const std::string folder = QVStringUtil::homePath() + "/" + qvsdk::kPreviousVersionLibraryFolder + "/" +
                               qvsdk::kPreviousVersionFolder;
    const std::string path = folder + "/" + user + ".db";
    // This is also the quick way out for calls made after a finished import has removed the file.
    if (!pathExists(folder) || !pathExists(path)) return true;
    auto database = std::dynamic_pointer_cast<quorvel::QVDatabase>(core->getDatabase());
    if (!database) {
        logLine() << "QVClient: no open database; the previous version's data stays for a later call";
        return true;
    }
    sqlite3* old = nullptr;
    // Write access is needed for dropping tables. Without the create flag a missing file is not
    // made anew, and NOFOLLOW refuses a symbolic link.
    if (sqlite3_open_v2(path.c_str(), &old, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close(old);
        logLine() << "QVClient: the previous version's database cannot be opened";
        return true;
    }
    // The previous version's application may still have the file open: its lock is waited for.
    sqlite3_busy_timeout(old, static_cast<int>(quorvel::QV_DB_BUSY_WAIT_MS));

    // Conversations.
    quorvel::QVDatabase::ConversationList conversations;
    {
        // The block around this statement finalizes it before the drop below, which SQLite would
        // otherwise refuse.
        OldStatement rows(old, selectAll(kConversationTable));
        while (rows.step()) {
            if (auto conversation = database->createConversation(
                    rows.text(0), static_cast<quorvel::QVConversation::QVConversationType>(rows.integer(1)),
                    rows.text(3))) {
                conversations.push_back(conversation);
            }
        }
    }
    const bool conversationsStored = database->insertConversations(conversations);
    // The drop comes strictly after the insert succeeded, so a failed insert leaves the rows for
    // the next call. Once the table is gone, a later call reads no rows here.
    if (conversationsStored) execute(old, dropTable(kConversationTable));

    // Groups.
    quorvel::QVVector<std::shared_ptr<quorvel::QVGroup>> groups;
    {
        OldStatement rows(old, selectAll(kGroupTable));
        while (rows.step()) {
            // Columns 5, 7 and 8 are encrypted. The two name lists are decrypted first and split
            // afterwards, so a list that cannot be decrypted comes out empty. The literal
            // arguments fill fields for which no column is read.
            auto group = quorvel::QVDatabase::createGroup(
                rows.text(0), rows.text(1), rows.text(2),
                static_cast<quorvel::QVMucSetting::QVMucStyle>(rows.integer(3)), rows.integer(4), false, "",
                rows.decrypted(5), {}, 0, splitNames(rows.decrypted(7)), splitNames(rows.decrypted(8)), false);
            if (group) groups.push_back(group);
        }
    }
    const bool groupsStored = database->insertGroups(groups);
    if (groupsStored) execute(old, dropTable(kGroupTable));

    // Chat rooms.
    quorvel::QVVector<std::shared_ptr<quorvel::QVChatroom>> rooms;
    {
        OldStatement rows(old, selectAll(kChatroomTable));
        while (rows.step()) {
            auto room = quorvel::QVDatabase::createChatroom(rows.text(0), rows.text(1), rows.text(2),
                                                           rows.decrypted(5), {}, 0);
            if (room) rooms.push_back(room);
        }
    }
    const bool roomsStored = database->insertChatrooms(rooms);
    if (roomsStored) execute(old, dropTable(kChatroomTable));

    // Messages, newest first, one page per transaction.
    const char* table = kMessageTableV1;
    {
        // The schema is asked instead of trying a select. If neither message table exists, the
        // paged select fails to prepare, its first bind returns false and the loop ends at once.
        OldStatement count(old, "SELECT COUNT(*) AS count FROM sqlite_master WHERE type='table' and name = 'Message'");
        if (count.step() && count.integer(0) != 0) table = kMessageTable;
    }
    // With no message to store, the outcome for messages follows that of the chat rooms.
    bool messagesStored = roomsStored;
    bool anyMessage = false;
    const int page = qvsdk::kPreviousVersionMessagePage;
    // Offsets stay valid from page to page because the old table is not changed until the loop is
    // over.
    for (int offset = 0;; offset += page) {
        OldStatement rows(old, std::string("select * from '") + table + "' order by mtimestamp desc limit ?,?");
        // In SQLite's "limit ?,?" the first value is the offset and the second the row count.
        if (!rows.bind(1, offset) || !rows.bind(2, page)) break;
        quorvel::QVDatabase::MessageList messages;
        messages.reserve(static_cast<size_t>(page));
        int read = 0;
        while (rows.step()) {
            // Rows are counted, not messages: a row that gives no message must not make a full
            // page look short and end the import early.
            ++read;
            if (auto message = messageFromRow(rows, user)) messages.push_back(std::move(message));
        }
        logLine() << "QVClient: previous-version messages, page at offset " << offset << ": " << read << " rows";
        bool stored = true;
        if (!messages.empty()) {
            anyMessage = true;
            stored = database->insertMessages(messages, false);
            // A failed page leaves the loop, so a true value here means the earlier pages were
            // stored as well.
            messagesStored = stored;
        }
        // A failed page ends the import and leaves the whole table for a later call: its rows
        // are stored again harmlessly then (duplicates are ignored).
        if (!stored) {
            logLine() << "QVClient: a page of previous-version messages could not be stored at offset " << offset;
            break;
        }
        // A short page is the last one. With a page of 100, 250 rows are read as 100, 100 and 50;
        // exactly 200 rows take a third, empty read.
        if (read != page) break;
    }
    if (!anyMessage) messagesStored = roomsStored;
    if (messagesStored) execute(old, dropTable(table));
    // The statements are finalized by now, which sqlite3_close requires; otherwise it reports busy
    // and keeps the connection open. Closing also comes before the file is removed.
    sqlite3_close(old);

    // One failed part keeps the file, which then still holds the tables that were not dropped.
    if (conversationsStored && groupsStored && roomsStored && messagesStored) {
        if (!quorvel::QVPathUtil::removeFile(path)) logLine() << "QVClient: the previous version's database stays";
    }
    // The managers reload from the current database so that they see the imported rows. This runs
    // after a partial import too, since the parts that were stored are already in place.
    if (auto* groupManager = core->getGroupManager()) groupManager->loadAllMyGroupsFromDB();
    if (auto* chatManager = core->getChatManager()) chatManager->loadAllConversationsFromDB();
    return true;
}
