// The write-ahead log of the user's file: a log an earlier run left is checkpointed on the
// checkpointer's worker, so that the first commits after a start sync no file on their thread (in
// the NORMAL sync mode); a burst of commits keeps the log about as short as SQLite's automatic
// checkpoint keeps it, and what was committed reaches the file all the same.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/database/qvdatabaseconstants.h"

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

    // The checkpoint on the other thread, whose connection closes once it ran: the log synced,
    // its pages written into the file. (The file is synced by the checkpoint that reaches the
    // log's end: this one when no commit came while it copied.)
    EXPECT_TRUE(probe.waitFor(1, SqliteFileProbe::Op::CLOSE, ".db", self, false)) << "no checkpoint ran";
    EXPECT_GE(probe.count(SqliteFileProbe::Op::SYNC, ".db-wal", self, false), 1) << "the log was not synced first";
    EXPECT_GT(probe.count(SqliteFileProbe::Op::WRITE, ".db", self, false), 1000);
    EXPECT_GT(fileSize(env.file()), sizeBefore + 1000LL * 4096);
    env.database->close();
    EXPECT_EQ(env.cli("SELECT COUNT(*) FROM message"), "1502");
}

// Stores `commits` commits of `textsPerCommit` texts each; the texts' ids start with `prefix`.
// The number of commits that failed.
int storeBurst(QVDatabase& store, const std::string& prefix, int commits, int textsPerCommit) {
    int failed = 0;
    for (int c = 0; c < commits; ++c) {
        QVDatabase::MessageList page;
        for (int t = 0; t < textsPerCommit; ++t) {
            const long long n = static_cast<long long>(c) * textsPerCommit + t;
            page.push_back(text(prefix + std::to_string(n), 1000 + n));
        }
        const bool stored = page.size() == 1 ? store.insertMessage(page.front(), false) : store.insertMessages(page, false);
        if (!stored) ++failed;
    }
    return failed;
}

// A burst of commits of the store: one text each, as sends are stored, or a page of texts each,
// as a backlog received at login is. Each checkpoint copies the whole log, so that the next commit
// starts it over: the log file (which keeps the largest size it reached until the store closes)
// stays within twice the checkpoint's threshold of pages.
struct Burst {
    const char* name;  // the test's name
    int commits;
    int textsPerCommit;
};

class DatabaseCheckpointBurst : public ::testing::TestWithParam<Burst> {};

TEST_P(DatabaseCheckpointBurst, KeepsTheLogShort) {
    const Burst burst = GetParam();
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    const long long pageSize = std::stoll(env.cli("PRAGMA page_size;"));
    EXPECT_EQ(storeBurst(*env.database, "m", burst.commits, burst.textsPerCommit), 0);
    const long long bound = 2LL * QV_DB_CHECKPOINT_FRAMES * (pageSize + 24);
    EXPECT_LE(fileSize(env.file() + "-wal"), bound) << "the log grew in the burst";
    env.database->close();
    EXPECT_EQ(env.cli("SELECT COUNT(*) FROM message"),
              std::to_string(static_cast<long long>(burst.commits) * burst.textsPerCommit));
}

INSTANTIATE_TEST_SUITE_P(Bursts, DatabaseCheckpointBurst,
                         ::testing::Values(Burst{"Sends2000", 2000, 1}, Burst{"Sends10000", 10000, 1},
                                           Burst{"ReceivedBacklogInPagesOf100", 100, 100}),
                         [](const ::testing::TestParamInfo<Burst>& info) { return std::string(info.param.name); });

// A start over a log the last run left past the automatic checkpoint, then a burst of 2,000 sends
// as fast as the store takes them: while the worker copies the left log, the store's commits pile
// on only by the slack's frames, and then the log starts over; the log file grows past what the
// last run left by that slack at most (under SQLite's automatic checkpoint it grows by one
// commit). The worker's syncs as the disk makes them, and slow (each 300 ms longer): its copy then
// ends long after the burst's first commits, which must not pile on meanwhile.
struct AfterLeftLog {
    const char* name;  // the test's name
    int workerSyncDelayMs;
};

class DatabaseCheckpointAfterLeftLog : public ::testing::TestWithParam<AfterLeftLog> {};

TEST_P(DatabaseCheckpointAfterLeftLog, TheLogGrowsByTheSlackAtMost) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    const long long pageSize = std::stoll(env.cli("PRAGMA page_size;"));
    env.database->close();
    ASSERT_NO_FATAL_FAILURE(leaveALongLog(env.file()));
    const long long left = fileSize(env.file() + "-wal");
    ASSERT_GT(left, 1000LL * 4096) << "the log does not hold the pages it should";

    SqliteFileProbe probe;
    probe.delaySyncsOffThread(std::this_thread::get_id(), std::chrono::milliseconds(GetParam().workerSyncDelayMs));
    struct CloseFirst {
        std::shared_ptr<QVDatabase> database;
        ~CloseFirst() { database->close(); }
    } closeFirst{env.database};
    ASSERT_TRUE(env.open());
    EXPECT_EQ(storeBurst(*env.database, "m", 2000, 1), 0);
    // One commit's frames beside the slack: the commit that reaches the bound is in the log.
    const long long bound = left + (QV_DB_CHECKPOINT_LEFT_LOG_SLACK_FRAMES + 16LL) * (pageSize + 24);
    EXPECT_LE(fileSize(env.file() + "-wal"), bound)
        << "the log grew past the last run's by " << (fileSize(env.file() + "-wal") - left) << " bytes";
    // The worker's copy has ended (it was waited for), and the log started over: a commit now
    // appends at the log's beginning.
    ASSERT_TRUE(env.database->insertMessage(text("after", 90000), false));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(env.file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    int logFrames = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, nullptr), SQLITE_OK);
    sqlite3_close_v2(db);
    EXPECT_LT(logFrames, QV_DB_CHECKPOINT_FRAMES) << "the log did not start over";
    env.database->close();
    EXPECT_EQ(env.cli("SELECT COUNT(*) FROM message"), "3501");
}

INSTANTIATE_TEST_SUITE_P(Starts, DatabaseCheckpointAfterLeftLog,
                         ::testing::Values(AfterLeftLog{"WorkerAsFastAsTheDisk", 0},
                                           AfterLeftLog{"WorkerSyncsSlow", 300}),
                         [](const ::testing::TestParamInfo<AfterLeftLog>& info) { return std::string(info.param.name); });

// Two stores of the same file writing at once (two processes of the same user): each commits all
// it is given, and once their bursts end, the next commit of each starts the log over. (While both
// write, a checkpoint rarely finds no commit of the other after it, and the log grows as it does
// under SQLite's own automatic checkpoint.)
TEST(DatabaseCheckpoint, TwoStoresWritingAtOnceLeaveTheLogToStartOver) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto second = std::make_shared<QVDatabase>(env.paths);
    ASSERT_TRUE(second->open("alice", "device", false));
    struct CloseSecond {
        std::shared_ptr<QVDatabase> store;
        ~CloseSecond() { store->close(); }
    } closeSecond{second};
    int failedSecond = 0;
    std::thread writer([&] { failedSecond = storeBurst(*second, "b", 2000, 1); });
    EXPECT_EQ(storeBurst(*env.database, "a", 2000, 1), 0);
    writer.join();
    EXPECT_EQ(failedSecond, 0);
    ASSERT_TRUE(env.database->insertMessage(text("after-a", 9000), false));
    ASSERT_TRUE(second->insertMessage(text("after-b", 9001), false));

    // The log's frames, as a checkpoint of another connection counts them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(env.file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr, nullptr, nullptr), SQLITE_OK);
    int logFrames = -1;
    int copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied), SQLITE_OK);
    sqlite3_close_v2(db);
    EXPECT_GE(logFrames, 1);
    EXPECT_LT(logFrames, QV_DB_CHECKPOINT_FRAMES) << "the log did not start over";
    second->close();
    env.database->close();
    EXPECT_EQ(env.cli("SELECT COUNT(*) FROM message"), "4002");
}

}  // namespace
}  // namespace quorvel::test
