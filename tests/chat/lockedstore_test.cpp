// The chat manager beside another process that holds the write lock of the user's store (a second
// instance of the application, a backup tool): a send, the sent message's outcome and a received
// text each wait for the lock and are written once it is let go; an outcome refused past the wait
// is written later, not left as an unsent row of a delivered text.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "src/message/qvtextmessagebody.h"
#include "tests/chat/chat_link_util.h"
#include "tests/database/held_lock.h"
#include "tests/support/chat_recorder.h"
#include "tests/support/core_test_env.h"

namespace quorvel::test {
namespace {

std::shared_ptr<QVMessage> lockedStoreText(const std::string& words, SendOutcome& outcome) {
    auto m = QVMessage::createSendMessage("", "bob", std::make_shared<QVTextMessageBody>(words),
                                          QVMessage::CHAT_TYPE_CHAT);
    m->setCallback(outcome.callback());
    return m;
}

// Holds the send task of one message where it is about to write the server's answer, until let go.
class OutcomeGate {
public:
    explicit OutcomeGate(std::string localId) : mState(std::make_shared<State>()) {
        mState->localId = std::move(localId);
        QVChatManager::setSendStoreHookForTesting(
            [state = mState](const QVChatManager&, QVChatManager::SendStoreStep step, const std::string& id) {
                if (id != state->localId || step != QVChatManager::SendStoreStep::STORING) return;
                std::unique_lock<std::mutex> g(state->lock);
                state->reached = true;
                state->changed.notify_all();
                state->changed.wait(g, [&] { return state->open; });
            });
    }
    ~OutcomeGate() {
        open();
        QVChatManager::setSendStoreHookForTesting(nullptr);
    }
    bool reached() {
        std::unique_lock<std::mutex> g(mState->lock);
        return platform::Clock::waitForMs(mState->changed, g, 20000, [&] { return mState->reached; });
    }
    void open() {
        std::lock_guard<std::mutex> g(mState->lock);
        mState->open = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::string localId;
        std::mutex lock;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    std::shared_ptr<State> mState;
};

// sendMessage stores the message on the caller's thread: while another process holds the lock,
// the call waits for it, and when it returns the row is in the file.
TEST(LockedStore, ASendWaitsForTheLockAndItsRowIsInTheFileWhenItReturns) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    SendOutcome outcome;
    auto m = lockedStoreText("waits its turn", outcome);
    HeldLock held(file);
    ASSERT_TRUE(held.ok());
    auto send = std::async(std::launch::async, [&] { p.alice.chat().sendMessage(m); });
    const bool waited =
        held.waitUntilWaitedFor([&] { return send.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (waited) held.release();
    send.get();
    // Read beside the lock (if it is still held): what sendMessage left in the file.
    // (Its only one: the send task may have given it the server's id since.)
    EXPECT_EQ(sqliteCli(file, "SELECT count(*) FROM message WHERE conversation='bob';"), "1")
        << "the row was not in the file when sendMessage returned";
    held.release();
    EXPECT_TRUE(waited) << "sendMessage did not wait for the lock";
    ASSERT_EQ(outcome.wait(), std::optional<int>(0));
    EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "2");
}

// The server took the text; the write of its outcome (the server's id and the status) meets the
// lock: it waits, and the row is the delivered text's once the lock is let go.
TEST(LockedStore, ASentOutcomeWaitsForTheLock) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    SendOutcome outcome;
    auto m = lockedStoreText("answered", outcome);
    const std::string localId = m->msgId();
    OutcomeGate gate(localId);
    p.alice.chat().sendMessage(m);
    ASSERT_TRUE(gate.reached());
    const std::string serverId = m->msgId();
    ASSERT_NE(serverId, localId);
    HeldLock held(file);
    ASSERT_TRUE(held.ok());
    gate.open();
    const bool waited = held.waitUntilWaitedFor([&] { return outcome.code().has_value(); });
    held.release();
    EXPECT_TRUE(waited) << "the outcome's write did not wait for the lock";
    ASSERT_EQ(outcome.wait(), std::optional<int>(0));
    EXPECT_EQ(p.aliceRow("SELECT msgid, status FROM message WHERE conversation='bob';"), serverId + "|2");
}

// The lock is held past the wait while the outcome is written: the completion says sent (the
// server has the text), and the row is written again later, once the lock is let go, under the
// server's id and delivered; not left under the local id as new (which the next start marks
// failed).
TEST(LockedStore, ASentOutcomeRefusedPastTheWaitIsWrittenLater) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    SendOutcome outcome;
    auto m = lockedStoreText("written later", outcome);
    const std::string localId = m->msgId();
    OutcomeGate gate(localId);
    p.alice.chat().sendMessage(m);
    ASSERT_TRUE(gate.reached());
    const std::string serverId = m->msgId();
    ASSERT_NE(serverId, localId);
    {
        HeldLock held(file);
        ASSERT_TRUE(held.ok());
        // Only the wait under test is short (5 s become 50 ms): the time scale ends where the
        // store gives the wait up, and the next tries come at their own pace.
        std::optional<platform::ScopedTimeScale> fast;
        fast.emplace(0.01);
        held.whenFirstGivenUp([&fast] { fast.reset(); });
        gate.open();
        ASSERT_TRUE(held.waitUntilGivenUp([&] { return outcome.code().has_value(); }));
        ASSERT_EQ(outcome.wait(), std::optional<int>(0));
        EXPECT_EQ(sqliteCli(file, "SELECT msgid, status FROM message WHERE conversation='bob';"), localId + "|0");
    }
    // Let go: the next try writes the row (found under the server's id from then on).
    eventually([&] { return p.alice.chat().getMessage(serverId) != nullptr; }, 20000);
    EXPECT_EQ(p.aliceRow("SELECT msgid, status FROM message WHERE conversation='bob';"), serverId + "|2");
    EXPECT_EQ(outcome.reports(), 1);
}

// A received text whose pass meets the lock waits for it, and is stored and reported once the
// lock is let go (a page that cannot be stored is not confirmed, and comes again only on another
// link).
TEST(LockedStore, AReceivedTextWaitsForTheLock) {
    Pair p;
    ChatRecorder atBob;
    p.bob.chat().addListener(&atBob);
    const std::string bobFile = p.bob.databaseFile("bob");
    SendOutcome outcome;
    auto m = lockedStoreText("to a busy store", outcome);
    {
        HeldLock held(bobFile);
        ASSERT_TRUE(held.ok());
        p.alice.chat().sendMessage(m);
        ASSERT_EQ(outcome.wait(), std::optional<int>(0));
        const bool waited = held.waitUntilWaitedFor();
        held.release();
        EXPECT_TRUE(waited) << "the receive pass did not wait for the lock";
    }
    const auto got = atBob.messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ChatRecorder::textOf(got[0]), "to a busy store");
    EXPECT_EQ(sqliteWait(bobFile, "SELECT count(*) FROM message WHERE msgid='" + m->msgId() + "';"), "1");
    p.bob.drainCallbacks();
    p.bob.chat().removeListener(&atBob);
}

}  // namespace
}  // namespace quorvel::test
