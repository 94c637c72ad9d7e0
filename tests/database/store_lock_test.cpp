// The user's store beside another process that holds the file's write lock (a second instance of
// the application, a backup tool): its writes wait for the lock and land once it is let go, its
// reads do not wait, and a wait that runs out fails, once for the statements that come right
// after it.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/clock.h"
#include "src/database/qvtransaction.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/database/db_test_util.h"
#include "tests/database/held_lock.h"

namespace quorvel::test {
namespace {

std::shared_ptr<QVMessage> sentText(const std::string& id) {
    auto m = std::make_shared<QVMessage>(id, QVMessage::CHAT_TYPE_CHAT);
    m->setFrom("alice");
    m->setTo("bob");
    m->setConversationId("bob");
    m->setMsgDirection(QVMessage::DIRECTION_SEND);
    m->addBody(std::make_shared<QVTextMessageBody>("text " + id));
    return m;
}

// Each write runs on a thread of its own while the lock is held; the lock is let go once the store
// waits for it. The write returns success and its row is in the file.
TEST(StoreLock, AWriteWaitsForAnotherProcesssLockAndLandsOnceItIsLetGo) {
    struct Case {
        const char* name;
        std::function<bool(DatabaseEnv&)> write;
        const char* check;  // SQL whose answer is "1" once the write landed
    };
    const Case cases[] = {
        {"a single statement (a message filed by a send)",
         [](DatabaseEnv& env) {
             return env.database->insertNewMessage(sentText("11")) == QVConversationStore::NewMessage::STORED;
         },
         "SELECT count(*) FROM message WHERE msgid='11';"},
        {"a transaction of rows (a received page)",
         [](DatabaseEnv& env) {
             std::vector<bool> stored;
             return env.database->insertMessagesEach({sentText("12"), sentText("13")}, false, stored) &&
                    stored == std::vector<bool>{true, true};
         },
         "SELECT count(*) = 2 FROM message WHERE msgid IN ('12', '13');"},
        {"a sent message's outcome (its server id and status)",
         [](DatabaseEnv& env) {
             auto m = sentText("14");
             if (!env.database->insertMessage(m, true)) return false;
             m->setMsgId("9000014");
             m->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
             return env.database->updateSentMessage("14", m);
         },
         "SELECT count(*) FROM message WHERE msgid='9000014' AND status=2;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseEnv env;
        ASSERT_TRUE(env.open());
        HeldLock held(env.file());
        ASSERT_TRUE(held.ok());
        auto write = std::async(std::launch::async, [&] { return c.write(env); });
        const bool waited = held.waitUntilWaitedFor(
            [&] { return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        held.release();
        EXPECT_TRUE(write.get()) << "the write failed";
        EXPECT_TRUE(waited) << "the write did not wait for the lock";
        EXPECT_EQ(held.givenUp(), 0);
        EXPECT_EQ(env.cli(c.check), "1");
    }
}

// A transaction that reads before it writes takes the write lock when it begins: had it asked
// for it only at its first write, SQLite would refuse it at once (without the wait) while the
// other process holds the lock.
TEST(StoreLock, ATransactionThatReadsBeforeItWritesWaitsToo) {
    TempDir dir;
    Connection connection;
    const std::string file = dir.file("t.db");
    ASSERT_TRUE(connection.open(file));
    ASSERT_EQ(connection.StepSql("PRAGMA journal_mode=WAL;"), SQL_ROW);
    ASSERT_EQ(connection.StepSql("CREATE TABLE t (a INTEGER);"), SQL_DONE);
    HeldLock held(file);
    ASSERT_TRUE(held.ok());
    auto write = std::async(std::launch::async, [&] {
        Transaction transaction(connection, "readThenWrite");
        if (!transaction.begun()) return std::string("not begun: ") + connection.errorMessage();
        auto count = connection.MakeStmt("SELECT count(*) FROM t;");
        if (!count || count->Step() != SQL_ROW) return std::string("no count");
        const int before = count->GetColumn(0).GetInt();
        count.reset();
        if (connection.StepSql("INSERT INTO t VALUES (?);", {before + 1}) != SQL_DONE) {
            return "insert: " + connection.errorMessage();
        }
        return transaction.commit() ? std::string() : "commit: " + connection.errorMessage();
    });
    const bool waited =
        held.waitUntilWaitedFor([&] { return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    held.release();
    EXPECT_EQ(write.get(), "");
    EXPECT_TRUE(waited);
    EXPECT_EQ(sqliteCli(file, "SELECT a FROM t;"), "1");
}

// Reads go on while another process holds the write lock (the write-ahead log keeps readers apart
// from the writer): a read transaction neither waits for it nor takes it.
TEST(StoreLock, ReadsDoNotWaitForAWriter) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessage(sentText("21"), false));
    HeldLock held(env.file());
    ASSERT_TRUE(held.ok());
    env.database->clearMessageCache();
    EXPECT_EQ(env.database->existingMessageIds({"21", "22"}), std::set<std::string>{"21"});
    EXPECT_EQ(env.database->loadMessages({"21"}).size(), 1u);
    EXPECT_TRUE(env.database->isMessageAlreadyExist("21"));
    EXPECT_EQ(held.waits(), 0);
    EXPECT_EQ(held.givenUp(), 0);
}

// A lock held past the wait: the write fails, and so do the next ones made soon after, at once
// (a call of several statements waits about one wait, not one per statement). Once a write of
// the connection got through, a lock met again is waited for in full again.
TEST(StoreLock, AWaitThatRunsOutFailsAndTheLocksMetRightAfterFailAtOnce) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    platform::ScopedTimeScale fast(0.01);  // the wait of 5 s takes 50 ms
    {
        HeldLock held(env.file());
        ASSERT_TRUE(held.ok());
        EXPECT_NE(env.database->insertNewMessage(sentText("31")), QVConversationStore::NewMessage::STORED);
        EXPECT_EQ(held.givenUp(), 1);
        const int paused = held.waits();
        EXPECT_GT(paused, 0);
        EXPECT_NE(env.database->insertNewMessage(sentText("32")), QVConversationStore::NewMessage::STORED);
        EXPECT_FALSE(env.database->updateMessages({sentText("31")}));
        EXPECT_EQ(held.givenUp(), 3);
        EXPECT_EQ(held.waits(), paused) << "a lock met right after a wait ran out was waited for again";
    }
    ASSERT_EQ(env.database->insertNewMessage(sentText("33")), QVConversationStore::NewMessage::STORED);
    HeldLock again(env.file());
    ASSERT_TRUE(again.ok());
    EXPECT_NE(env.database->insertNewMessage(sentText("34")), QVConversationStore::NewMessage::STORED);
    EXPECT_GT(again.waits(), 0) << "after a write got through, a lock is not waited for again";
    EXPECT_EQ(again.givenUp(), 1);
    again.release();
    EXPECT_EQ(env.cli("SELECT group_concat(msgid) FROM message;"), "33");
}

}  // namespace
}  // namespace quorvel::test
