// The login profile store and the contact and blacklist store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/factory/qvdefaultmanagerfactory.h"
#include "tests/database/db_test_util.h"

namespace quorvel::test {
namespace {

// Whether this process holds a descriptor on `path`.
bool fileIsOpen(const std::string& path) {
    // The links under /proc/self/fd hold resolved absolute paths, so `path` is resolved the same
    // way before comparing. The weak form also accepts a path whose last part does not exist,
    // which then matches nothing.
    const auto target = std::filesystem::weakly_canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read. The error code overload lets such
        // an entry be skipped instead of throwing. Sockets and pipes read as names like
        // "pipe:[123]", which never equal a file path.
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error);
        if (!error && link == target) return true;
    }
    return false;
}

TEST(ProfileStore, TokenRosterVersionAndEncryptionInfoRoundTrip) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    // Both values are sentinels: a look-up that finds nothing returns false and must leave the
    // caller's token as it was.
    std::string token = "untouched";
    long long time = -1;
    EXPECT_FALSE(env.database->getToken("alice", token, time));
    EXPECT_FALSE(env.database->getToken("", token, time));
    EXPECT_EQ(token, "untouched");

    // Written before any token: the row is created first, so they are kept.
    EXPECT_TRUE(env.database->saveRosterVersion("v7"));
    EXPECT_TRUE(env.database->storeEncryptionInfo("pk", 3));
    EXPECT_EQ(env.database->getRosterVersion(), "v7");

    // The token is stored under the open database's user whatever name comes with it.
    ASSERT_TRUE(env.database->saveToken("someone", "tok1", 100));
    ASSERT_TRUE(env.database->saveToken("alice", "tok2", 200));  // keeps the other columns
    EXPECT_TRUE(env.database->getToken("alice", token, time));
    EXPECT_EQ(token, "tok2");
    EXPECT_EQ(time, 200);
    // The save under this name succeeded, yet it wrote alice's row, so a look-up by the name
    // itself finds nothing.
    EXPECT_FALSE(env.database->getToken("someone", token, time));
    EXPECT_EQ(env.database->getRosterVersion(), "v7");
    std::string key;
    int type = 0;
    EXPECT_TRUE(env.database->getEncryptionInfo(key, type));
    EXPECT_EQ(key, "pk");
    EXPECT_EQ(type, 3);
    // Reading the raw table also shows there is one row: a second one for "someone" would add a
    // line to the output.
    EXPECT_EQ(env.cli("SELECT username, token, token_savedtime, rosterversion, publickey, encrypt_type FROM profile;"),
              "alice|tok2|200|v7|pk|3");
}

TEST(ProfileStore, FirstTokenOnNewFileWritesEmptyDefaults) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->saveToken("alice", "tok", 1));
    // Start values differ from the expected ones, so the checks below prove that both outputs were
    // written. The call returns true because the token's row exists, even though its key is empty.
    std::string key = "x";
    int type = 9;
    EXPECT_TRUE(env.database->getEncryptionInfo(key, type));
    EXPECT_EQ(key, "");
    EXPECT_EQ(type, 0);
    EXPECT_EQ(env.database->getRosterVersion(), "");
}

TEST(ProfileStore, OpeningAnotherUserClosesTheFirstFile) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open("alice"));
    ASSERT_TRUE(env.database->saveToken("alice", "a-token", 1));
    // Checking the open state first shows that the helper can see this file; otherwise the false
    // result after the switch would prove little.
    EXPECT_TRUE(fileIsOpen(env.file("alice")));
    // No close comes before this: opening for a second user must itself release the first user's
    // file.
    ASSERT_TRUE(env.open("bob"));
    EXPECT_FALSE(fileIsOpen(env.file("alice")));
    EXPECT_TRUE(fileIsOpen(env.file("bob")));
    std::string token;
    long long time = 0;
    // Alice's token is still in her own file, but look-ups now go to bob's, which has no row for
    // her.
    EXPECT_FALSE(env.database->getToken("alice", token, time));
    EXPECT_EQ(env.database->currentUser(), "bob");
    env.database->close();
    EXPECT_FALSE(fileIsOpen(env.file("bob")));
}

TEST(ContactStore, ContactsSaveLoadAndClear) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    QVVector<std::string> list;
    // The repeated name must end up as one row and the empty name as none, so this list adds two
    // contacts.
    list.assign({"bob", "carol", "bob", ""});
    env.database->saveContactList(list);
    env.database->saveContact("dave");
    env.database->saveContact("");
    env.database->deleteContact("CAROL");  // names are compared byte for byte
    auto contacts = env.database->loadContacts();
    // Sorted because the test relies on no particular row order from the store.
    std::sort(contacts.begin(), contacts.end());
    EXPECT_EQ(contacts, (std::vector<std::string>{"bob", "carol", "dave"}));
    env.database->deleteContact("carol");
    EXPECT_EQ(env.database->loadContacts().size(), 2u);
    EXPECT_TRUE(env.database->clearAllContacts());
    EXPECT_TRUE(env.database->loadContacts().empty());
}

TEST(ContactStore, BlacklistReplacesAsOneTransaction) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    env.database->addToBlackList("eve");
    // Adding a name twice keeps one entry.
    env.database->addToBlackList("eve");
    EXPECT_EQ(env.database->getBlackList(), std::vector<std::string>{"eve"});
    QVVector<std::string> list;
    list.assign({"mallory", "trent", "mallory"});
    // Saving replaces rather than merges: "eve" must disappear, and the repeated "mallory" is
    // stored once.
    env.database->saveBlackList(list);
    auto names = env.database->getBlackList();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mallory", "trent"}));

    // A save that fails part-way keeps the old list: the table refuses one name here.
    sqliteCli(env.file(), "CREATE TRIGGER refuse BEFORE INSERT ON blacklist WHEN NEW.username = 'bad' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // "oscar" is acceptable to the trigger and stands before the refused name. Neither it nor the
    // removal of the old names may survive the failure, so the list must read exactly as before.
    // The trigger stays for the rest of the test but only refuses 'bad'.
    list.assign({"oscar", "bad"});
    env.database->saveBlackList(list);
    names = env.database->getBlackList();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mallory", "trent"}));

    env.database->removeFromBlackList("trent");
    EXPECT_EQ(env.database->getBlackList(), std::vector<std::string>{"mallory"});
    // An empty list is a real replacement that empties the table, not a request to do nothing.
    list.assign({});
    env.database->saveBlackList(list);
    EXPECT_TRUE(env.database->getBlackList().empty());
    // Clearing a list that is already empty still reports success.
    EXPECT_TRUE(env.database->clearBlackList());
    EXPECT_EQ(env.cli("PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// The core's default factory builds this database; the configuration manager reaches the
// profile through the core's interface.
TEST(ProfileStore, CoreFactoryBuildsTheDatabaseBehindTheCoreInterface) {
    // Built without DatabaseEnv, so that the factory, not the test helper, creates the database.
    TempDir dir;
    auto paths = std::make_shared<QVPathUtil>(dir.path(), "", "");
    std::shared_ptr<QVDatabaseInterface> database = QVDefaultManagerFactory().createDatabase(paths);
    // The factory hands back the interface type; the cast shows which class stands behind it.
    // Everything after this goes through the interface alone.
    ASSERT_TRUE(std::dynamic_pointer_cast<QVDatabase>(database));
    ASSERT_TRUE(database->open("alice", "", false));
    ASSERT_TRUE(database->saveToken("alice", "tok", 42));
    database->saveEncryptionInfo("pk", 1);
    // Closed before the file is read from outside, so the values checked are those the database
    // left on disk.
    database->close();
    EXPECT_EQ(sqliteCli(dir.path() + "/quorvelDB/alice.db", "SELECT token, token_savedtime, publickey, encrypt_type "
                                                             "FROM profile;"),
              "tok|42|pk|1");
}

}  // namespace
}  // namespace quorvel::test
