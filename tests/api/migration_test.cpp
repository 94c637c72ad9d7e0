// The import of the previous version's settings file and database. The previous version's files
// are made with the tools it left behind in the field: property lists with python's plistlib,
// encrypted values with openssl (AES-256-ECB, PKCS#7, base64) and databases with the sqlite3
// command line; the current database is read back with the sqlite3 command line too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/Helper/Util/QVStringUtil.h"
#include "src/core/qvchatclient.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvmessage.h"
#include "tests/api/client_fixture.h"
#include "tests/support/core_test_env.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using clienttest::kApp;
using clienttest::kPassword;
using quorvel::platform::CredentialStore;
using quorvel::platform::UserDefaults;

// The previous version's key of these tests (32 ASCII letters) and its hexadecimal form.
const std::string kKey = "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEf";

// Writes two lowercase digits per byte, high half first, so 'A' (0x41) becomes "41" and the
// 32-byte key becomes the 64 digits openssl takes for a 256-bit key. The loop variable is unsigned
// because a byte from 0x80 up in a signed char would give a negative index.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Returns the command's exit code, or -1 when the pipe cannot be opened or the command did not
// exit normally. Only standard output is captured, so callers that want error text add 2>&1 to the
// command.
int run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // The output is read to its end before pclose waits for the command; waiting first could hang
    // once the command had filled the pipe.
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// openssl enc -aes-256-ecb -K <key> | base64 (the text holds no quote).
std::string encrypt(const std::string& text) {
    std::string out;
    // printf '%s' adds no newline, so the ciphertext covers exactly the given text. With -w0 the
    // base64 stays on one line and can be put inside an SQL literal or a Python string as it is.
    EXPECT_EQ(run("printf '%s' '" + text + "' | openssl enc -aes-256-ecb -K " + hex(kKey) + " | base64 -w0", &out), 0);
    return out;
}

// Runs SQL through the sqlite3 command line and returns its output.
std::string sqlite(const std::string& database, const std::string& sql) {
    // The SQL goes through a file because it is full of single quotes, which would otherwise end
    // the shell's own quoting.
    const std::string script = database + ".sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before sqlite3 opens it.
    std::ofstream(script) << sql;
    std::string out;
    EXPECT_EQ(run("sqlite3 '" + database + "' < '" + script + "' 2>&1", &out), 0) << out;
    std::filesystem::remove(script);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Trailing newlines are gone by now, so callers compare with plain literals: one row of two
    // columns reads "bob|0", and rows are separated by "\n".
    return out;
}

// lstat does not follow links, so a symbolic link left behind counts as existing even if its
// target is gone.
bool exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// Keeps two directory trees apart: the previous version's files are written under home, while the
// client's current database is looked for under work. Both databases are named alice.db, so the
// tests rely on this separation.
class MigrationTest : public clienttest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        QVStringUtil::setHomePath(home.path());
        // The key is set before any test writes a file or creates options, since the encrypted
        // values made with kKey can only be read with the same bytes.
        ASSERT_TRUE(QVStringUtil::setPreviousVersionKey(std::vector<uint8_t>(kKey.begin(), kKey.end())));
        folder = home.path() + "/Library/quorvelDB";
        std::filesystem::create_directories(folder);
    }
    // The key and the home path are set through static calls and not held by the fixture, so both
    // are emptied here to keep them from reaching the next test.
    void TearDown() override {
        ClientFixture::TearDown();
        QVStringUtil::setPreviousVersionKey({});
        QVStringUtil::setHomePath("");
    }

    // A property list made by python's plistlib ("XML" or "BINARY").
    void writeSettings(const std::string& format, const std::string& autoLogin, const std::string& password) {
        // autoLogin is pasted in as a Python literal and must be "True" or "False". The script
        // sits in double quotes for the shell and uses single quotes inside, so the password must
        // hold neither kind; base64 text meets this.
        const std::string script = "import plistlib; plistlib.dump({'AutoLogin': " + autoLogin +
                                   ", 'username': 'alice', 'password': '" + password + "'}, open('" + settings() +
                                   "', 'wb'), fmt=plistlib.FMT_" + format + ")";
        std::string out;
        ASSERT_EQ(run("python3 -c \"" + script + "\" 2>&1", &out), 0) << out;
    }
    std::string settings() const { return folder + "/quorvelConfig.plist"; }
    std::string oldDatabase() const { return folder + "/alice.db"; }

    // The previous version's four tables; `messages` rows of bob to alice (ids m000001 up,
    // m000001 the oldest) plus the rows given.
    void writeOldDatabase(int messages, const std::string& extraRows = "") {
        // The empty name between the two commas is deliberate: the import is expected to drop it
        // and keep "bob,carol".
        const std::string groupMembers = encrypt("bob,,carol");
        // The recursive query counts from 1 to messages and makes one row per number. It starts
        // with row 1 unconditionally, so messages must be at least 1 for the count to be right.
        // Row i gets the time 1700000000000.7 + i, so a higher id is a newer message. extraRows
        // must be complete statements, as they run after the rest.
        sqlite(oldDatabase(),
               "CREATE TABLE Conversation (conversationId TEXT, type INTEGER, unused TEXT, ext TEXT);\n"
               "CREATE TABLE 'Group' (groupId TEXT, subject TEXT, description TEXT, style INTEGER, maxUsers INTEGER, "
               "owner TEXT, admins TEXT, members TEXT, blocked TEXT);\n"
               "CREATE TABLE Chatroom (roomId TEXT, subject TEXT, description TEXT, c3 TEXT, c4 TEXT, owner TEXT);\n"
               "CREATE TABLE Message (messageId TEXT, conversationId TEXT, sender TEXT, receiver TEXT, chatType "
               "INTEGER, groupSender TEXT, c6 TEXT, c7 TEXT, status INTEGER, bodies TEXT, ext TEXT, mtimestamp REAL, "
               "isRead INTEGER, isReadAcked INTEGER, isDeliverAcked INTEGER);\n"
               "INSERT INTO Conversation VALUES ('bob', 0, NULL, '{\"pinned\":1}'), ('g1', 1, NULL, NULL);\n"
               "INSERT INTO 'Group' VALUES ('g1', 'Friends', 'about', 2, 300, '" + encrypt("bob") + "', NULL, '" +
                   groupMembers + "', '" + encrypt("mallory") + "');\n"
               "INSERT INTO Chatroom VALUES ('r1', 'Lobby', 'hall', NULL, NULL, '" + encrypt("carol") + "');\n"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(messages) +
                   ") INSERT INTO Message SELECT printf('m%06d', i), 'bob', 'bob', 'alice', 0, NULL, NULL, NULL, 2, "
                   "'[{\"messageBodyType\":1,\"text\":\"hi\"}]', NULL, 1700000000000.7 + i, 1, 0, 1 FROM n;\n" +
                   extraRows);
    }

    // The current database of alice (under the work folder).
    std::string currentDatabase() {
        // Searches by file name, so callers need not know the folder layout below work. The result
        // is empty until the client has created the database.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path())) {
            if (entry.path().filename() == "alice.db") return entry.path().string();
        }
        return {};
    }
    // Reaches the core database behind the public client. The cast gives null if the object is of
    // another type, so the caller checks the pointer before use.
    std::shared_ptr<quorvel::QVDatabase> database() {
        return std::dynamic_pointer_cast<quorvel::QVDatabase>(qvsdk::QVClientSeam::coreClient(*client)->getDatabase());
    }

    quorvel::test::TempDir home;
    std::string folder;
};

// --- settings ---

TEST_F(MigrationTest, TheSettingsFileMovesIntoTheStoresOnceAndThePasswordOnlyIntoTheCredentialStore) {
    // keySet tells whether the key is present during the import; nameStored and passwordStored are
    // the expected results. Without automatic login neither is kept, and without the key the name
    // still moves but the password cannot.
    struct Case {
        const char* name;
        const char* format;
        const char* autoLogin;
        bool keySet;
        bool nameStored;
        bool passwordStored;
    } cases[] = {{"xml, automatic login", "XML", "True", true, true, true},
                 {"binary, automatic login", "BINARY", "True", true, true, true},
                 {"binary, no automatic login", "BINARY", "False", true, false, false},
                 {"xml, no key", "XML", "True", false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clienttest::clearStoredState();
        if (!c.keySet) QVStringUtil::setPreviousVersionKey({});
        writeSettings(c.format, c.autoLogin, encrypt(kPassword));
        // Creating the options is what triggers the import. The settings file must be gone
        // afterwards in each case, even where nothing but the automatic login choice was taken
        // over.
        auto options = QVOptions::init();
        EXPECT_FALSE(exists(settings()));
        // The fallback is the opposite of the expected value in all four cases, so a missing entry
        // fails the check. For "no automatic login" the fallback is true and false is expected,
        // which proves that false was really written.
        EXPECT_EQ(UserDefaults::standard().boolForKey("qvAutoLogin", !c.nameStored && c.keySet), c.nameStored);
        EXPECT_EQ(options->isAutoLogin(), std::string(c.autoLogin) == "True");
        EXPECT_EQ(UserDefaults::standard().stringForKey("qvUsername").has_value(), c.nameStored);
        const auto password = CredentialStore::standard().stringForKey("qvPassword");
        EXPECT_EQ(password.has_value(), c.passwordStored);
        if (c.passwordStored) {
            EXPECT_EQ(*password, kPassword);
        }
        // Reads the raw defaults file, so the plain password would be found under whatever key it
        // had been stored.
        std::ifstream in(UserDefaults::standard().filePath());
        const std::string defaults((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(defaults.find(kPassword), std::string::npos);
        // Nothing left to import the next time.
        UserDefaults::standard().remove("qvUsername");
        // The user name was just removed, so it could only come back if a second import ran.
        QVOptions::init();
        EXPECT_FALSE(UserDefaults::standard().stringForKey("qvUsername").has_value());
        // Restores the key for the next round, as the case without a key clears it.
        QVStringUtil::setPreviousVersionKey(std::vector<uint8_t>(kKey.begin(), kKey.end()));
    }
}

// --- database ---

TEST_F(MigrationTest, BeforeLoginNothingIsTouched) {
    writeOldDatabase(3);
    startedClient();
    // The client is started but not logged in, so the call must report false and leave the file
    // with its three rows.
    EXPECT_FALSE(client->migrateDatabaseToLatestSDK());
    EXPECT_TRUE(exists(oldDatabase()));
    EXPECT_EQ(sqlite(oldDatabase(), "SELECT count(*) FROM Message;"), "3");
}

TEST_F(MigrationTest, EveryTableMovesIntoTheCurrentDatabaseAndTheFileGoes) {
    // 10,000 rows: one full page, then an empty one. Alice's own messages carry her name in
    // other letter cases; three carry extensions.
    writeOldDatabase(
        9995,
        "INSERT INTO Message VALUES ('own1', 'bob', 'ALICE', 'bob', 0, NULL, NULL, NULL, 2, '', NULL, 1, 1, 1, 1);\n"
        "INSERT INTO Message VALUES ('own2', 'g1', 'bob', 'g1', 1, 'Alice', NULL, NULL, 2, '[]', NULL, 2, 1, 1, 1);\n"
        "INSERT INTO Message VALUES ('ext1', 'bob', 'bob', 'alice', 0, NULL, NULL, NULL, 2, 'not json', "
        "'{\"flag\":true,\"obj\":{\"a\":[1,2]},\"big\":9223372036854775808,\"n\":7,\"s\":\"t\",\"z\":null}', 3, 0, 0, 0);\n"
        "INSERT INTO Message VALUES ('ext2', 'bob', 'bob', 'alice', 0, NULL, NULL, NULL, 2, NULL, '[1,2]', 4, 0, 0, 0);\n"
        "INSERT INTO Message VALUES ('ext3', 'bob', 'bob', 'alice', 0, NULL, NULL, NULL, 2, NULL, '{}', 5, 0, 0, 0);\n");
    startedClient();
    // Logging in as "Alice" must still find the old alice.db, so the letter case of the typed name
    // must not matter.
    ASSERT_EQ(client->loginWithUsernamePassword("Alice", kPassword), nullptr);
    quorvel::test::LogLines log;
    EXPECT_TRUE(client->migrateDatabaseToLatestSDK());
    EXPECT_FALSE(exists(oldDatabase()));
    // A full page cannot show whether more rows follow, so 9995 + 5 = 10000 rows take a second,
    // empty read at offset 10000. The last of the three counts rules out further pages.
    EXPECT_EQ(log.count("page at offset 0: 10000 rows"), 1);
    EXPECT_EQ(log.count("page at offset 10000: 0 rows"), 1);
    EXPECT_EQ(log.count("page at offset"), 2);

    const std::string current = currentDatabase();
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(sqlite(current, "SELECT count(*) FROM message;"), "10000");
    EXPECT_EQ(sqlite(current, "SELECT id, type FROM conversation ORDER BY id;"), "bob|0\ng1|1");
    EXPECT_EQ(sqlite(current, "SELECT groupsubject, groupstyle, maxuserscount, groupowner, members, bannedlist "
                              "FROM 'group';"),
              "Friends|2|300|bob|bob,carol|mallory");
    EXPECT_EQ(sqlite(current, "SELECT chatroomid, chatroomsubject, chatroomowner FROM chatroom;"), "r1|Lobby|carol");
    // Direction 0 is a message sent by the user, 1 a received one. own1 matches through its sender
    // 'ALICE'; own2 is a group message whose sender is 'bob', so it is recognised by its group
    // sender 'Alice'.
    EXPECT_EQ(sqlite(current, "SELECT msgid, msgdirection FROM message WHERE msgid IN ('own1', 'own2', 'm000001') "
                              "ORDER BY msgid;"),
              "m000001|1\nown1|0\nown2|0");
    // The old time of m000001 is 1700000000000.7 + 1 = 1700000000001.7; the fraction is cut off,
    // not rounded up.
    EXPECT_EQ(sqlite(current, "SELECT servertime, msgtime, isread, isdelivered FROM message WHERE msgid = 'm000001';"),
              "1700000000001|1700000000001|1|1");

    auto db = database();
    ASSERT_TRUE(db);
    auto ext1 = db->loadMessage("ext1");
    ASSERT_TRUE(ext1);
    // The bodies text 'not json' costs the message its bodies but not its row or its extensions.
    EXPECT_TRUE(ext1->bodies().empty());
    bool flag = false;
    EXPECT_TRUE(ext1->getAttribute("flag", flag));
    EXPECT_TRUE(flag);
    std::string text;
    // A nested object is kept as its compact JSON text, and a null further down as the text
    // "null".
    EXPECT_TRUE(ext1->getAttribute("obj", text));
    EXPECT_EQ(text, "{\"a\":[1,2]}");
    long long big = 0;
    EXPECT_TRUE(ext1->getAttribute("big", big));
    // 9223372036854775808 is one more than the largest long long, and the stored value wraps to
    // the smallest one.
    EXPECT_EQ(big, LLONG_MIN);
    long long n = 0;
    EXPECT_TRUE(ext1->getAttribute("n", n));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(ext1->getAttribute("s", text));
    EXPECT_EQ(text, "t");
    EXPECT_TRUE(ext1->getAttribute("z", text));
    EXPECT_EQ(text, "null");
    auto ext2 = db->loadMessage("ext2");
    ASSERT_TRUE(ext2);
    // Extensions that are a JSON array and not an object are ignored, while the message itself is
    // still stored.
    EXPECT_TRUE(ext2->ext().empty());
    auto own = db->loadMessage("m000002");
    ASSERT_TRUE(own);
    ASSERT_EQ(own->bodies().size(), 1u);

    // Nothing is left: a second call finds no file.
    EXPECT_TRUE(client->migrateDatabaseToLatestSDK());
}

TEST_F(MigrationTest, AFailedPageLeavesTheTableAndTheFileAndASecondRunStoresNoDuplicates) {
    // With pages of 10000 rows, 20001 rows leave a single row for the third page. Pages run from
    // newest to oldest, so that row is m000001.
    writeOldDatabase(20001);
    startedClient();
    ASSERT_EQ(client->loginWithUsernamePassword("alice", kPassword), nullptr);
    // Login has already created the current database, which lets the test place its trigger there
    // before the import starts.
    const std::string current = currentDatabase();
    ASSERT_FALSE(current.empty());
    // The oldest message, in the third page, cannot be stored.
    sqlite(current, "CREATE TRIGGER refuse BEFORE INSERT ON message WHEN NEW.msgid = 'm000001' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // The call returns true although one page failed; what shows the unfinished work is the old
    // file, which stays.
    EXPECT_TRUE(client->migrateDatabaseToLatestSDK());
    EXPECT_TRUE(exists(oldDatabase()));
    // The whole message table stays for the next call; the other tables were dropped.
    EXPECT_EQ(sqlite(oldDatabase(), "SELECT count(*) FROM Message;"), "20001");
    EXPECT_EQ(sqlite(oldDatabase(), "SELECT count(*) FROM sqlite_master WHERE name IN ('Conversation', 'Group', "
                                    "'Chatroom');"),
              "0");

    sqlite(current, "DROP TRIGGER refuse;");
    EXPECT_TRUE(client->migrateDatabaseToLatestSDK());
    EXPECT_FALSE(exists(oldDatabase()));
    // The second run reads the whole old message table again. Equal total and distinct counts show
    // that messages stored by the first run were not added twice.
    EXPECT_EQ(sqlite(current, "SELECT count(*), count(DISTINCT msgid) FROM message;"), "20001|20001");
    // The conversations came over in the first run and their old table was dropped then, so the
    // second run must leave these two rows alone.
    EXPECT_EQ(sqlite(current, "SELECT count(*) FROM conversation;"), "2");
}

}  // namespace
