// The write-ahead log of the user's file is checkpointed on the checkpointer's worker: a commit,
// whichever thread makes it, syncs no file (in the NORMAL sync mode), and what was committed
// reaches the file all the same.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "src/message/qvtextmessagebody.h"
#include "tests/database/db_test_util.h"
#include "tests/database/sqlite_file_probe.h"

namespace quorvel::test {
namespace {

std::shared_ptr<QVMessage> text(const std::string& id, long long time) {
    auto m = std::make_shared<QVMessage>(id, QVMessage::CHAT_TYPE_CHAT);
    m->setConversationId("bob");
    m->setTimestamp(time);
    m->setLocalTime(time);
    m->setMsgDirection(QVMessage::DIRECTION_RECEIVE);
    m->addBody(std::make_shared<QVTextMessageBody>("text " + id));
    return m;
}

long long fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Leaves 1,500 texts of about 3 KB in the file's log, more pages than SQLite's automatic
// checkpoint lets stand, as a run that ended without closing the file does.
void leaveALongLog(const std::string& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA wal_autocheckpoint=0; "
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                           "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, status, msgbody, "
                           "servertime) SELECT 'left' || i, i, 1, 'bob', 1, 2, hex(randomblob(1500)), i FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
}

// A start whose last run left its log past SQLite's automatic checkpoint: the first commit (a
// send on the application's thread, say) neither checkpoints nor syncs anything on its thread;
// the checkpoint runs on another thread, and the log's pages reach the file.
TEST(DatabaseCheckpoint, ALongLogLeftByTheLastRunIsCheckpointedOffTheCommittingThread) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    env.database->close();
    ASSERT_NO_FATAL_FAILURE(leaveALongLog(env.file()));
    ASSERT_GT(fileSize(env.file() + "-wal"), 1000LL * 4096) << "the log does not hold the pages it should";
    const long long sizeBefore = fileSize(env.file());

    SqliteFileProbe probe;
    // The file is closed before the probe goes, also when an assertion ends the test.
    struct CloseFirst {
        std::shared_ptr<QVDatabase> database;
        ~CloseFirst() { database->close(); }
    } closeFirst{env.database};
    const auto self = std::this_thread::get_id();
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessage(text("1", 5000), false));
    ASSERT_TRUE(env.database->insertMessage(text("2", 5001), false));
    EXPECT_EQ(probe.count(SqliteFileProbe::Op::SYNC, ".db", self), 0) << "the file was synced on the committing thread";
    EXPECT_EQ(probe.count(SqliteFileProbe::Op::SYNC, ".db-wal", self), 0)
        << "the log was synced on the committing thread";
    EXPECT_EQ(probe.count(SqliteFileProbe::Op::WRITE, ".db", self), 0)
        << "the log was copied into the file on the committing thread";

    // The checkpoint on the other thread: the log synced, its pages written into the file, the
    // file synced.
    EXPECT_TRUE(probe.waitFor(1, SqliteFileProbe::Op::SYNC, ".db", self, false)) << "no checkpoint ran";
    EXPECT_GT(probe.count(SqliteFileProbe::Op::WRITE, ".db", self, false), 1000);
    EXPECT_GT(fileSize(env.file()), sizeBefore + 1000LL * 4096);
    env.database->close();
    EXPECT_EQ(env.cli("SELECT COUNT(*) FROM message"), "1502");
}

}  // namespace
}  // namespace quorvel::test
