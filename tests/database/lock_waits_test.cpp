// What a wait for another process's lock costs the store's other callers, and what it leaves
// behind: a wipe of every user's token waits for no other user's locked file (those are done on
// the store's worker once they can be written, or at the next start), and reads go on beside a
// write that waits for the lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>

#include "platform/clock.h"
#include "src/database/qvdatabaseconstants.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvutil.h"
#include "tests/database/db_test_util.h"
#include "tests/database/held_lock.h"
#include "tests/database/wait_gate.h"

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

// Whether the call has returned within `ms` real milliseconds: a budget far beyond any wait under
// test, used up only by a call that does not return while the test holds what it waits for.
template <class T>
bool returnsWithin(std::future<T>& call, int ms = 30000) {
    return call.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

std::string storedToken(const std::string& file) { return sqliteCli(file, "SELECT token FROM profile;"); }

// Two other users' files are held by another process for as long as the test likes: the wipe
// of every user's token (a logout, automatic login switched off) returns with the open file
// wiped and without waiting for theirs. Theirs are wiped once let go, by the store's worker,
// which meanwhile holds nothing of the store: a write of the open file goes through.
TEST(StoreLock, AWipeOfEveryUsersTokenDoesNotWaitForOtherUsersLockedFiles) {
    DatabaseEnv env;
    for (const char* user : {"bob", "carol", "alice"}) {
        ASSERT_TRUE(env.open(user));
        ASSERT_TRUE(env.database->saveToken(user, std::string("token-of-") + user, 1000));
    }
    HeldLock bob(env.file("bob"));
    HeldLock carol(env.file("carol"));
    ASSERT_TRUE(bob.ok());
    ASSERT_TRUE(carol.ok());
    WaitGate gate;
    auto wipe = std::async(std::launch::async, [&] { env.database->wipeStoredTokensOfEveryUser(); });
    const bool returned = returnsWithin(wipe);
    EXPECT_TRUE(returned) << "the wipe waited for another user's locked file";
    EXPECT_EQ(env.cli("SELECT token FROM profile;"), "") << "the open file's token was not wiped";
    ASSERT_TRUE(gate.waitUntilHeld()) << "nothing waited for the other files' locks";
    auto write = std::async(std::launch::async, [&] {
        return env.database->insertNewMessage(sentText("41")) == QVConversationStore::NewMessage::STORED;
    });
    EXPECT_TRUE(returnsWithin(write)) << "a write waited behind the wipe of another user's file";
    EXPECT_EQ(storedToken(env.file("bob")), "token-of-bob");
    gate.open();
    bob.release();
    carol.release();
    wipe.wait();
    EXPECT_TRUE(write.get());
    EXPECT_TRUE(env.database->waitForTokenWipes(20000));
    EXPECT_EQ(storedToken(env.file("bob")), "");
    EXPECT_EQ(storedToken(env.file("carol")), "");
    EXPECT_FALSE(std::filesystem::exists(env.dir.path() + "/quorvelDB/" + QV_DB_WIPE_LIST_NAME))
        << "the list of owed wipes outlived them";
}

// The open file is held past the store's wait when its token is wiped: the token is wiped once
// the file can be written, while the process runs; a token saved after the wipe was asked for
// (a login with automatic login on again) is not the wipe's to take.
TEST(StoreLock, ATokenWipeThatMetALockIsDoneOnceTheFileCanBeWritten) {
    struct Case {
        const char* name;
        bool savedSince;
        const char* left;
    } cases[] = {{"nothing saved since", false, ""}, {"a token saved since stays", true, "newer-token"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseEnv env;
        ASSERT_TRUE(env.open());
        ASSERT_TRUE(env.database->saveToken("alice", "kept-token", 1000));
        {
            HeldLock held(env.file());
            ASSERT_TRUE(held.ok());
            {
                // Only the wait under test is short (5 s become 50 ms).
                std::optional<platform::ScopedTimeScale> fast;
                fast.emplace(0.01);
                held.whenFirstGivenUp([&fast] { fast.reset(); });
                env.database->wipeStoredTokensOfEveryUser();
            }
            EXPECT_GE(held.givenUp(), 1);
            ASSERT_EQ(storedToken(env.file()), "kept-token");
            // The next try is held in its wait while the lock is let go (and a token saved).
            WaitGate gate;
            ASSERT_TRUE(gate.waitUntilHeld()) << "the wipe was not tried again";
            held.release();
            if (c.savedSince) {
                ASSERT_TRUE(env.database->saveToken("alice", "newer-token", QVTimeUtil::intTimestamp() + 1));
            }
            gate.open();
        }
        EXPECT_TRUE(env.database->waitForTokenWipes(20000));
        EXPECT_EQ(storedToken(env.file()), c.left);
    }
}

// A run ends while another process still holds the file whose token it could not wipe: the next
// start wipes it before any login, whatever the automatic-login setting is then.
TEST(StoreLock, ATokenWipeOwedByAnEarlierRunIsDoneAtTheNextStart) {
    for (const bool keepTokenAtRest : {true, false}) {
        SCOPED_TRACE(keepTokenAtRest ? "automatic login on at the next start" : "off at the next start");
        TempDir dir;
        const std::string file = dir.path() + "/quorvelDB/alice.db";
        {
            StoreOver run(dir.path(), false);
            ASSERT_TRUE(run.database->open("alice", "device", false));
            ASSERT_TRUE(run.database->saveToken("alice", "kept-token", 1000));
            HeldLock held(file);
            ASSERT_TRUE(held.ok());
            {
                std::optional<platform::ScopedTimeScale> fast;
                fast.emplace(0.01);
                held.whenFirstGivenUp([&fast] { fast.reset(); });
                run.database->wipeStoredTokensOfEveryUser();
            }
            EXPECT_GE(held.givenUp(), 1);
            run.database->close();
            run.end();  // the process ends while the lock is held
        }
        ASSERT_EQ(storedToken(file), "kept-token");
        StoreOver next(dir.path(), keepTokenAtRest);
        EXPECT_TRUE(next.database->waitForTokenWipes(20000));
        EXPECT_EQ(storedToken(file), "") << "the token the last run could not wipe is still in the file";
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/quorvelDB/" + QV_DB_WIPE_LIST_NAME));
    }
}

// A write waits for another process's lock, holding the store, for as long as the test likes:
// reads of stored messages, two callers at once (one of them a burst of pages), return meanwhile,
// and hand out the same live objects as the store does afterwards.
TEST(StoreLock, ReadsDoNotWaitBehindAWritesWaitForTheLock) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessage(sentText("21"), false));
    ASSERT_TRUE(env.database->insertMessage(sentText("23"), false));
    env.database->clearMessageCache();
    HeldLock held(env.file());
    ASSERT_TRUE(held.ok());
    WaitGate gate;
    auto write = std::async(std::launch::async, [&] {
        return env.database->insertNewMessage(sentText("22")) == QVConversationStore::NewMessage::STORED;
    });
    ASSERT_TRUE(gate.waitUntilHeld()) << "the write did not wait for the lock";
    auto one = std::async(std::launch::async, [&] { return env.database->loadMessage("21"); });
    // A burst of pages beside the same wait: each one whole.
    auto page = std::async(std::launch::async, [&] {
        std::string last;
        for (int i = 0; i < 50; ++i) {
            std::string failure;
            auto list = env.database->loadMoreConversationMessages("bob", "", 10,
                                                                   QVConversation::SEARCH_DIRECTION_UP, &failure);
            std::string ids;
            for (const auto& m : list) ids += (ids.empty() ? "" : ",") + m->msgId();
            if (i > 0 && ids + failure != last) return "page " + std::to_string(i) + ": " + ids + failure;
            last = ids + failure;
        }
        return last;
    });
    const bool readOne = returnsWithin(one);
    const bool readPage = returnsWithin(page);
    EXPECT_TRUE(readOne) << "a message's read waited behind the write's wait for the lock";
    EXPECT_TRUE(readPage) << "a page's read waited behind the write's wait for the lock";
    EXPECT_FALSE(returnsWithin(write, 0)) << "the write did not wait";
    gate.open();
    held.release();
    const auto message = one.get();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->msgId(), "21");
    EXPECT_EQ(page.get(), "21,23");
    EXPECT_TRUE(write.get());
    EXPECT_EQ(env.database->loadMessage("21"), message) << "two live objects for one message";
    EXPECT_EQ(env.cli("SELECT count(*) FROM message WHERE msgid='22';"), "1");
}

}  // namespace
}  // namespace quorvel::test
