// The database file: schema of a new file, migrations of older files, file modes, opening and
// closing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "src/message/qvtextmessagebody.h"
#include "tests/database/db_test_util.h"

namespace quorvel::test {
namespace {

// The statements of a new file, as written. SQLite stores each without its "IF NOT EXISTS" and
// without the final ";"; the command line's ".schema" puts the clause back for some tables.
const char* const kExpectedSchema[] = {
    "CREATE TABLE IF NOT EXISTS 'profile' (username TEXT PRIMARY KEY, token TEXT, token_savedtime INT8, "
    "rosterversion TEXT, publickey TEXT, encrypt_type INT1);",
    "CREATE TABLE IF NOT EXISTS message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, conversation "
    "TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, status INT1, msgbody TEXT NOT NULL, "
    "msgtype INT1, bodytype INT1, servertime INT8);",
    "CREATE INDEX IF NOT EXISTS message_index ON message (conversation, servertime, msgtime);",
    "CREATE TABLE IF NOT EXISTS conversation (id TEXT NOT NULL UNIQUE, type INT1, ext TEXT, unreadcount INTEGER);",
    "CREATE TABLE IF NOT EXISTS contact (username TEXT PRIMARY KEY);",
    "CREATE TABLE IF NOT EXISTS blacklist (username TEXT PRIMARY KEY);",
    "CREATE TABLE IF NOT EXISTS 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription TEXT, "
    "groupstyle INTEGER, maxuserscount INTEGER, groupinviteneedconfirm INT1, groupcustom TEXT, groupowner TEXT, "
    "groupadmins TEXT, groupmembertype INT1, members TEXT, bannedlist TEXT, isblocked INTEGER, memberscount "
    "INTEGER);",
    "CREATE TABLE IF NOT EXISTS 'chatroom' (chatroomid TEXT NOT NULL UNIQUE, chatroomowner TEXT, chatroomadmins "
    "TEXT, chatroommembertype INT1, chatroomsubject TEXT, chatroomdescription TEXT);",
    // The indexes added after the schema: pages ordered by local time, unread rows, sends in
    // flight.
    "CREATE INDEX IF NOT EXISTS message_msgtime_index ON message (conversation, msgtime);",
    "CREATE INDEX IF NOT EXISTS message_unread_index ON message (conversation, isread) WHERE isread IS NOT 1;",
    "CREATE INDEX IF NOT EXISTS message_unfinished_index ON message (status) WHERE msgdirection = 0 AND status IN (0, 1);",
};

// Files of older versions, written with the command line from the schema history:
//   1: no message.servertime, message_index on (conversation, msgtime), no group admins,
//      member type, invite confirmation or custom text, no chat-room admins or member type,
//      no profile public key or encrypt type;
//   2: adds message.servertime;
//   3: rebuilds message_index on (conversation, servertime, msgtime);
//   4: adds the group and chat-room columns.
std::string historySql(int version, bool withChatroom = true) {
    std::string sql = "CREATE TABLE 'profile' (username TEXT PRIMARY KEY, token TEXT, token_savedtime INT8, "
                      "rosterversion TEXT);";
    sql += std::string("CREATE TABLE message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, "
                       "conversation TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, "
                       "status INT1, msgbody TEXT NOT NULL, msgtype INT1, bodytype INT1") +
           (version >= 2 ? ", servertime INT8" : "") + ");";
    sql += version >= 3 ? "CREATE INDEX message_index ON message (conversation, servertime, msgtime);"
                        : "CREATE INDEX message_index ON message (conversation, msgtime);";
    sql += "CREATE TABLE conversation (id TEXT NOT NULL UNIQUE, type INT1, ext TEXT, unreadcount INTEGER);"
           "CREATE TABLE contact (username TEXT PRIMARY KEY);"
           "CREATE TABLE blacklist (username TEXT PRIMARY KEY);";
    sql += std::string("CREATE TABLE 'group' (groupid TEXT NOT NULL UNIQUE, groupsubject TEXT, groupdescription "
                       "TEXT, groupstyle INTEGER, maxuserscount INTEGER, groupowner TEXT, members TEXT, bannedlist "
                       "TEXT, isblocked INTEGER, memberscount INTEGER") +
           (version >= 4 ? ", groupadmins TEXT, groupmembertype INT1, groupinviteneedconfirm INT1, groupcustom TEXT"
                         : "") +
           ");";
    if (withChatroom) {
        sql += std::string("CREATE TABLE 'chatroom' (chatroomid TEXT NOT NULL UNIQUE, chatroomowner TEXT, "
                           "chatroomsubject TEXT, chatroomdescription TEXT") +
               (version >= 4 ? ", chatroomadmins TEXT, chatroommembertype INT1" : "") + ");";
    }
    sql += "INSERT INTO profile (username, token, token_savedtime, rosterversion) VALUES ('alice', 'tok', 7, 'r1');";
    sql += "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, isdelivered, "
           "islistened, status, msgbody, msgtype, bodytype) VALUES ('m1', 1234, 1, 'bob', 0, 0, 0, 0, 2, "
           "'{\"from\":\"bob\",\"to\":\"alice\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"old\"}]}', 0, 0);";
    sql += "PRAGMA user_version = " + std::to_string(version) + ";";
    return sql;
}

// Column names and declared types of a table, sorted (migrations append columns at the end).
std::string columns(const std::string& file, const std::string& table) {
    std::string text = sqliteCli(file, "SELECT name || ' ' || type FROM pragma_table_info('" + table + "');");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + ";";
    return out;
}

TEST(DatabaseSchema, NewFileHasTheSchemaAndVersion5WithPrivateModes) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    std::string expected;
    for (const char* statement : kExpectedSchema) {
        std::string text = statement;
        text.erase(text.find(" IF NOT EXISTS"), std::string(" IF NOT EXISTS").size());
        text.pop_back();
        expected += text + "\n";
    }
    expected.pop_back();
    EXPECT_EQ(env.cli("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid;"), expected);
    const std::string schema = env.cli(".schema");
    EXPECT_EQ(std::count(schema.begin(), schema.end(), '\n') + 1, 11) << schema;
    EXPECT_EQ(env.cli("PRAGMA user_version;"), "5");
    // No key table: nothing creates it.
    EXPECT_EQ(env.cli("SELECT count(*) FROM sqlite_master WHERE name='key';"), "0");

    struct stat st;
    ASSERT_EQ(stat((env.dir.path() + "/quorvelDB").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(env.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DatabaseSchema, OpensWithTheWriteAheadLogAndTheConfiguredSyncMode) {
    struct Case {
        bool existingFile;  // a file of the current version written with a rollback journal
        bool syncEveryCommit;
        int expectedSync;
    };
    for (const Case c : {Case{false, false, 1}, Case{false, true, 2}, Case{true, false, 1}, Case{true, true, 2}}) {
        SCOPED_TRACE(std::string(c.existingFile ? "existing" : "new") + (c.syncEveryCommit ? " full" : " normal"));
        DatabaseEnv env;
        if (c.existingFile) {
            std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
            sqliteCli(env.file(), historySql(4) + "PRAGMA journal_mode=DELETE;");
            ASSERT_EQ(sqliteCli(env.file(), "PRAGMA journal_mode;"), "delete");
        }
        env.configs->syncEveryDatabaseCommit = c.syncEveryCommit;
        ASSERT_TRUE(env.open());
        EXPECT_EQ(env.database->journalMode(), "wal");
        EXPECT_EQ(env.database->syncMode(), c.expectedSync);
        auto message = QVMessage::createSendMessage("alice", "bob", std::make_shared<QVTextMessageBody>("hi"),
                                                    QVMessage::CHAT_TYPE_CHAT);
        ASSERT_TRUE(env.database->insertMessage(message, false));
        // The log is the user's alone like the file, and another reader sees the commit.
        struct stat st;
        ASSERT_EQ(stat((env.file() + "-wal").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(env.cli("SELECT count(*) FROM message WHERE msgid='" + message->msgId() + "';"), "1");
        env.database->close();
        // The mode is kept in the file.
        EXPECT_EQ(env.cli("PRAGMA journal_mode;"), "wal");
    }
}

// A login starts the open's write-ahead log while it waits for the server: one commit that
// changes no data, once per open. A file whose migration stopped keeps its version.
TEST(DatabaseSchema, PreparingForWritesStartsTheLogOnceAndChangesNoData) {
    struct Case {
        const char* name;
        int historyVersion;  // 0: a current file written by an earlier open
        bool withChatroom;
        const char* version;
    };
    for (const Case c : {Case{"current", 0, true, "5"}, Case{"migration stopped at 3", 3, false, "3"}}) {
        SCOPED_TRACE(c.name);
        DatabaseEnv env;
        if (c.historyVersion == 0) {
            ASSERT_TRUE(env.open());
            ASSERT_TRUE(env.database->saveToken("alice", "tok", 7));
            env.database->close();
        } else {
            std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
            sqliteCli(env.file(), historySql(c.historyVersion, c.withChatroom));
        }
        const std::string wal = env.file() + "-wal";
        ASSERT_TRUE(env.open());
        ASSERT_EQ(env.cli("PRAGMA user_version;"), c.version);
        const std::string content = env.cli(".dump");
        struct stat st;
        const off_t before = stat(wal.c_str(), &st) == 0 ? st.st_size : 0;

        env.database->prepareForWrites();
        ASSERT_EQ(stat(wal.c_str(), &st), 0);
        EXPECT_GT(st.st_size, before) << "no commit started the log";
        const off_t started = st.st_size;
        env.database->prepareForWrites();
        ASSERT_EQ(stat(wal.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, started) << "a second call wrote again";
        EXPECT_EQ(env.cli("PRAGMA user_version;"), c.version);
        EXPECT_EQ(env.cli(".dump"), content);

        if (c.historyVersion == 0) {
            // The session's commits go on as before.
            ASSERT_TRUE(env.database->saveToken("alice", "tok2", 8));
            std::string token;
            long long time = 0;
            ASSERT_TRUE(env.database->getToken("alice", token, time));
            EXPECT_EQ(token, "tok2");
            EXPECT_EQ(time, 8);
        }
        env.database->close();
        EXPECT_EQ(env.cli("PRAGMA user_version;"), c.version);
        EXPECT_EQ(env.cli("PRAGMA integrity_check;"), "ok");
    }
}

TEST(DatabaseSchema, ExistingFolderAndFileAreMadePrivate) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/quorvelDB").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.path() + "/quorvelDB/alice.db", ""));
    chmod((dir.path() + "/quorvelDB/alice.db").c_str(), 0644);
    QVDatabase database(std::make_shared<QVPathUtil>(dir.path(), "", ""));
    ASSERT_TRUE(database.open("alice", "", false));
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/quorvelDB").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((dir.path() + "/quorvelDB/alice.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(DatabaseSchema, ALinkInPlaceOfTheFileIsRefused) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/quorvelDB").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(dir.path() + "/elsewhere.db", ""));
    ASSERT_EQ(symlink((dir.path() + "/elsewhere.db").c_str(), (dir.path() + "/quorvelDB/alice.db").c_str()), 0);
    QVDatabase database(std::make_shared<QVPathUtil>(dir.path(), "", ""));
    EXPECT_FALSE(database.open("alice", "", false));
    EXPECT_EQ(readFile(dir.path() + "/elsewhere.db"), "");
}

TEST(DatabaseSchema, OlderVersionsMigrateToTheCurrentColumns) {
    DatabaseEnv fresh;
    ASSERT_TRUE(fresh.open("fresh"));
    fresh.database->close();
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        DatabaseEnv env;
        std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
        sqliteCli(env.file(), historySql(version));
        ASSERT_TRUE(env.open());
        env.database->close();
        EXPECT_EQ(env.cli("PRAGMA user_version;"), "5");
        for (const char* table : {"profile", "message", "conversation", "contact", "blacklist", "group", "chatroom"}) {
            EXPECT_EQ(columns(env.file(), table), columns(fresh.file("fresh"), table)) << table;
        }
        EXPECT_EQ(env.cli("SELECT group_concat(name) FROM pragma_index_info('message_index');"),
                  "conversation,servertime,msgtime");
        // The server time of older rows is their local time; the row and profile stay.
        EXPECT_EQ(env.cli("SELECT msgid, servertime FROM message;"), version == 1 ? "m1|1234" : "m1|");
        EXPECT_EQ(env.cli("SELECT token, rosterversion, publickey, encrypt_type FROM profile;"), "tok|r1||");
        EXPECT_EQ(env.cli("SELECT publickey IS NOT NULL FROM profile;"), "1");
        EXPECT_EQ(env.cli("PRAGMA integrity_check;"), "ok");
    }
}

TEST(DatabaseSchema, AFailedStepIsRolledBackAndRetriedAtTheNextOpen) {
    DatabaseEnv env;
    std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
    // A version-3 file without the chat-room table: the step that adds the group and chat-room
    // columns fails on the chat-room table.
    sqliteCli(env.file(), historySql(3, false));
    ASSERT_TRUE(env.open());  // the file still opens
    std::string token;
    long long time = 0;
    EXPECT_TRUE(env.database->getToken("alice", token, time));
    env.database->close();
    EXPECT_EQ(env.cli("PRAGMA user_version;"), "3");
    // Nothing of the failed step stayed: the group columns it added first are gone again.
    EXPECT_EQ(env.cli("SELECT count(*) FROM pragma_table_info('group') WHERE name='groupadmins';"), "0");
    EXPECT_EQ(env.cli("SELECT count(*) FROM pragma_table_info('profile') WHERE name='publickey';"), "0");

    sqliteCli(env.file(), "CREATE TABLE 'chatroom' (chatroomid TEXT NOT NULL UNIQUE, chatroomowner TEXT, "
                          "chatroomsubject TEXT, chatroomdescription TEXT);");
    ASSERT_TRUE(env.open());
    env.database->close();
    EXPECT_EQ(env.cli("PRAGMA user_version;"), "5");
    EXPECT_EQ(env.cli("SELECT count(*) FROM pragma_table_info('group') WHERE name IN ('groupadmins', "
                      "'groupmembertype', 'groupinviteneedconfirm', 'groupcustom');"),
              "4");
    EXPECT_EQ(env.cli("SELECT count(*) FROM pragma_table_info('chatroom') WHERE name IN ('chatroomadmins', "
                      "'chatroommembertype');"),
              "2");
    EXPECT_EQ(env.cli("SELECT count(*) FROM pragma_table_info('profile') WHERE name='publickey';"), "1");
}

TEST(DatabaseSchema, StepsSkipColumnsThatAlreadyExist) {
    DatabaseEnv env;
    std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
    // Version 4 whose profile already has both columns, with a key for the user.
    sqliteCli(env.file(), historySql(4) + "ALTER TABLE profile ADD publickey TEXT; ALTER TABLE profile ADD "
                                          "encrypt_type INT1; UPDATE profile SET publickey='pk', encrypt_type=2;");
    ASSERT_TRUE(env.open());
    std::string key;
    int type = 0;
    EXPECT_TRUE(env.database->getEncryptionInfo(key, type));
    EXPECT_EQ(key, "pk");
    EXPECT_EQ(type, 2);
    env.database->close();
    EXPECT_EQ(env.cli("PRAGMA user_version;"), "5");
}

TEST(DatabaseSchema, ANewerVersionIsRefusedAndLeftAsItIs) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->saveToken("alice", "tok", 1));
    env.database->close();
    env.cli("PRAGMA user_version = 7;");
    const std::string before = readFile(env.file());
    EXPECT_FALSE(env.open());
    EXPECT_FALSE(env.database->isOpen());
    EXPECT_EQ(env.database->currentUser(), "");
    EXPECT_EQ(env.cli("PRAGMA user_version;"), "7");
    EXPECT_TRUE(readFile(env.file()) == before);
    // Another user's file still opens.
    EXPECT_TRUE(env.open("bob"));
}

// The names in a folder, sorted.
std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// SQLite opens a file without reading it: a user's file that is no database (or whose first page
// is damaged) must fail the open, and stay exactly as it was, with nothing added beside it.
TEST(DatabaseSchema, AFileThatIsNoDatabaseIsNotOpenedAndLeftAsItIs) {
    DatabaseEnv fresh;
    ASSERT_TRUE(fresh.open("fresh"));
    fresh.database->close();
    const std::string database = readFile(fresh.file("fresh"));
    ASSERT_GT(database.size(), 4096u);
    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(random() & 0xff);
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;  // SQLite's words for it
    } cases[] = {
        {"random bytes", noise, "file is not a database"},
        {"a text file", "alice's shopping list\nmilk\nbread\n", "file is not a database"},
        {"the header cut short", database.substr(0, 50), "database disk image is malformed"},
        {"only the first page", database.substr(0, 4096), "database disk image is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseEnv env;
        std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
        ASSERT_TRUE(writeFile(env.file(), c.bytes));
        const auto before = folderNames(env.dir.path() + "/quorvelDB");
        EXPECT_FALSE(env.open());
        EXPECT_FALSE(env.database->isOpen());
        EXPECT_EQ(env.database->currentUser(), "");
        // The reason is SQLite's own, for the login to hand on.
        EXPECT_NE(env.database->openError().find(c.reason), std::string::npos) << env.database->openError();
        EXPECT_TRUE(readFile(env.file()) == c.bytes);
        EXPECT_EQ(folderNames(env.dir.path() + "/quorvelDB"), before);
        // Another user's file still opens, and the reason goes with the failure.
        EXPECT_TRUE(env.open("bob"));
        EXPECT_EQ(env.database->openError(), "");
    }
}

TEST(DatabaseSchema, AnUnversionedFileWithTablesRunsTheMigrationChecks) {
    DatabaseEnv fresh;
    ASSERT_TRUE(fresh.open("fresh"));
    fresh.database->close();
    for (const bool withChatroom : {true, false}) {
        SCOPED_TRACE(withChatroom ? "all tables" : "no chat-room table");
        DatabaseEnv env;
        std::filesystem::create_directories(env.dir.path() + "/quorvelDB");
        // The early layout, with user_version never set.
        sqliteCli(env.file(), historySql(1, withChatroom) + "PRAGMA user_version = 0;");
        ASSERT_TRUE(env.open());
        env.database->close();
        EXPECT_EQ(env.cli("PRAGMA user_version;"), "5");
        for (const char* table : {"profile", "message", "conversation", "contact", "blacklist", "group", "chatroom"}) {
            EXPECT_EQ(columns(env.file(), table), columns(fresh.file("fresh"), table)) << table;
        }
        EXPECT_EQ(env.cli("SELECT group_concat(name) FROM pragma_index_info('message_index');"),
                  "conversation,servertime,msgtime");
        EXPECT_EQ(env.cli("SELECT msgid, servertime FROM message;"), "m1|1234");
        EXPECT_EQ(env.cli("SELECT token, rosterversion FROM profile;"), "tok|r1");
    }
}

TEST(DatabaseSchema, SendsLeftUnfinishedByAnEarlierProcessAreFailedAtOpen) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    env.database->close();
    // (id, direction, status) for every direction and status.
    std::string sql;
    for (int direction = 0; direction <= 1; ++direction) {
        for (int status = 0; status <= 3; ++status) {
            sql += "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, isdelivered, "
                   "islistened, status, msgbody, msgtype, bodytype, servertime) VALUES ('d" +
                   std::to_string(direction) + "s" + std::to_string(status) + "', 1, " + std::to_string(direction) +
                   ", 'bob', 0, 0, 0, 0, " + std::to_string(status) + ", '{\"bodies\":[]}', 0, 0, 1);";
        }
    }
    env.cli(sql);
    ASSERT_TRUE(env.open());
    EXPECT_EQ(env.database->loadMessage("d0s0")->status(), QVMessage::MESSAGE_STATUS_FAILED);
    env.database->close();
    // Outgoing NEW (0) and DELIVERING (1) became FAILED (3); everything else is as it was.
    EXPECT_EQ(env.cli("SELECT group_concat(msgid || '=' || status, ' ') FROM (SELECT * FROM message ORDER BY msgid);"),
              "d0s0=3 d0s1=3 d0s2=2 d0s3=3 d1s0=0 d1s1=1 d1s2=2 d1s3=3");
}

// A file of the current version made before the added indexes gets them all at open, in one
// transaction: when one cannot be made, none is, the file stays as it was and the next open
// tries again. The tables and the version do not change, so a library that does not know the
// indexes reads and writes the file as before.
TEST(DatabaseSchema, AFileWithoutTheAddedIndexesGetsThemAllOrNone) {
    const char* const added = "'message_msgtime_index','message_unread_index','message_unfinished_index'";
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    env.database->close();
    const std::string tables = env.cli("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type='table';");
    env.cli(std::string("DROP INDEX message_msgtime_index; DROP INDEX message_unread_index; DROP INDEX "
                        "message_unfinished_index; CREATE TABLE message_unfinished_index (x);") +
            "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, isdelivered, "
            "islistened, status, msgbody, msgtype, bodytype, servertime) VALUES ('m1', 1, 0, 'bob', 0, 0, 0, 0, 1, "
            "'{\"bodies\":[]}', 0, 0, 1);");

    // The last index's name is taken by a table: the two before it are rolled back with it.
    ASSERT_TRUE(env.open());
    env.database->close();
    EXPECT_EQ(env.cli(std::string("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN (") + added + ");"),
              "0");
    EXPECT_EQ(env.cli("SELECT status FROM message;"), "3");  // the send in flight is failed all the same

    env.cli("DROP TABLE message_unfinished_index;");
    ASSERT_TRUE(env.open());
    env.database->close();
    EXPECT_EQ(env.cli(std::string("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN (") + added + ");"),
              "3");
    EXPECT_EQ(env.cli("SELECT group_concat(sql, ';') FROM sqlite_master WHERE type='table';"), tables);
    EXPECT_EQ(env.cli("PRAGMA user_version;"), "5");
    EXPECT_EQ(env.cli("PRAGMA integrity_check;"), "ok");
}

TEST(DatabaseSchema, OpenRefusesUnsafeUserNamesAndTheRefuseFlag) {
    DatabaseEnv env;
    for (const char* user : {"", ".", "..", "../alice", "a/b", "a\\b"}) {
        EXPECT_FALSE(env.open(user)) << user;
        EXPECT_FALSE(env.database->isOpen());
        EXPECT_EQ(env.database->currentUser(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(env.dir.path() + "/alice.db"));
    ASSERT_TRUE(env.open());
    EXPECT_FALSE(env.database->open("alice", "", true));
    EXPECT_TRUE(env.database->isOpen());  // the refused call left the open file alone
    EXPECT_TRUE(env.open());              // the same user again keeps the file open
    EXPECT_EQ(env.database->currentUser(), "alice");
}

TEST(DatabaseSchema, ClosedStoreAnswersEmpty) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto message = QVMessage::createSendMessage("alice", "bob", std::make_shared<QVTextMessageBody>("hi"),
                                                QVMessage::CHAT_TYPE_CHAT);
    ASSERT_TRUE(env.database->insertMessage(message, true));
    ASSERT_TRUE(env.database->saveToken("alice", "tok", 1));
    env.database->close();
    EXPECT_EQ(env.database->loadMessage(message->msgId()), nullptr);  // the cache went with the file
    EXPECT_FALSE(env.database->insertMessage(message, true));
    EXPECT_FALSE(env.database->updateMessage(message));
    EXPECT_FALSE(env.database->isMessageAlreadyExist(message->msgId()));
    EXPECT_TRUE(env.database->loadMoreConversationMessages("bob", "", 10, QVConversation::SEARCH_DIRECTION_UP).empty());
    EXPECT_TRUE(env.database->loadContacts().empty());
    EXPECT_FALSE(env.database->clearAllContacts());
    std::string token;
    long long time = 0;
    EXPECT_FALSE(env.database->getToken("alice", token, time));
    EXPECT_EQ(env.database->getDBVersion(), 0);
    EXPECT_EQ(env.database->rowIdFromMsgId(message->msgId()), -1);
}

TEST(DatabaseSchema, ResetKeepsTheProfile) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->saveToken("alice", "tok", 5));
    env.database->saveContact("bob");
    env.database->resetDB();
    EXPECT_TRUE(env.database->loadContacts().empty());
    std::string token;
    long long time = 0;
    EXPECT_TRUE(env.database->getToken("alice", token, time));
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(env.database->getDBVersion(), 5);
}

}  // namespace
}  // namespace quorvel::test
