// The chat manager beside another process that holds the write lock of the user's store (a second
// instance of the application, a backup tool): a send, the sent message's outcome and a received
// text each wait for the lock and are written once it is let go; an outcome refused past the wait
// is written later, not left as an unsent row of a delivered text.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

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

// Holds the send task of a message at one step of its answer's way (by default where it is about
// to write the server's answer), until let go; several messages each at their own gate.
class OutcomeGate {
public:
    explicit OutcomeGate(std::string localId,
                         QVChatManager::SendStoreStep step = QVChatManager::SendStoreStep::STORING)
        : OutcomeGate(std::vector<std::string>{std::move(localId)}, step) {}
    OutcomeGate(std::vector<std::string> localIds, QVChatManager::SendStoreStep step)
        : mFirst(localIds.at(0)), mState(std::make_shared<State>()) {
        for (auto& id : localIds) mState->gates[id];
        QVChatManager::setSendStoreHookForTesting(
            [state = mState, step](const QVChatManager&, QVChatManager::SendStoreStep at, const std::string& id) {
                if (at != step) return;
                std::unique_lock<std::mutex> g(state->lock);
                const auto gate = state->gates.find(id);
                if (gate == state->gates.end()) return;
                gate->second.reached = true;
                state->changed.notify_all();
                state->changed.wait(g, [&] { return gate->second.open; });
            });
    }
    ~OutcomeGate() {
        {
            std::lock_guard<std::mutex> g(mState->lock);
            for (auto& [id, gate] : mState->gates) gate.open = true;
            mState->changed.notify_all();
        }
        QVChatManager::setSendStoreHookForTesting(nullptr);
    }
    bool reached() { return reached(mFirst); }
    bool reached(const std::string& localId) {
        std::unique_lock<std::mutex> g(mState->lock);
        return platform::Clock::waitForMs(mState->changed, g, 20000,
                                          [&] { return mState->gates.at(localId).reached; });
    }
    void open() { open(mFirst); }
    void open(const std::string& localId) {
        std::lock_guard<std::mutex> g(mState->lock);
        mState->gates.at(localId).open = true;
        mState->changed.notify_all();
    }

private:
    struct Gate {
        bool reached = false;
        bool open = false;
    };
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, Gate> gates;
    };
    std::string mFirst;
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
    // Let go: the next try writes the row under the server's id.
    const std::string row = "SELECT msgid, status FROM message WHERE conversation='bob';";
    eventually([&] { return sqliteCli(file, row) == serverId + "|2"; }, 20000);
    EXPECT_EQ(p.aliceRow(row), serverId + "|2");
    EXPECT_EQ(outcome.reports(), 1);
}

// The lock is held far longer than a handful of tries: the outcome is tried again for as long as
// the login lasts (one entry, however many tries), and written once the lock goes.
TEST(LockedStore, ARefusedOutcomeIsTriedAgainForAsLongAsTheLoginLasts) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    SendOutcome outcome;
    auto m = lockedStoreText("held for long", outcome);
    const std::string localId = m->msgId();
    OutcomeGate gate(localId);
    p.alice.chat().sendMessage(m);
    ASSERT_TRUE(gate.reached());
    const std::string serverId = m->msgId();
    ASSERT_NE(serverId, localId);
    const std::string row = "SELECT msgid, status FROM message WHERE conversation='bob';";
    {
        HeldLock held(file);
        ASSERT_TRUE(held.ok());
        // The waits under test (the store's 5 s and the 2 s between tries) are short while the
        // lock is held.
        platform::ScopedTimeScale fast(0.01);
        gate.open();
        ASSERT_EQ(outcome.wait(1000000), std::optional<int>(0));
        // Each try gives the lock up once: twelve are well past any fixed number of tries.
        EXPECT_TRUE(held.waitUntilGivenUpTimes(12)) << "the outcome stopped being tried: the store gave up "
                                                     << held.givenUp() << " waits";
        EXPECT_EQ(sqliteCli(file, row), localId + "|0");
        EXPECT_EQ(p.alice.chat().unstoredOutcomeCount(), 1u);
    }
    eventually([&] { return sqliteCli(file, row) == serverId + "|2"; }, 20000);
    EXPECT_EQ(p.aliceRow(row), serverId + "|2");
    eventually([&] { return p.alice.chat().unstoredOutcomeCount() == 0; }, 20000);
    EXPECT_EQ(p.alice.chat().unstoredOutcomeCount(), 0u);
    EXPECT_EQ(outcome.reports(), 1);
}

// The server's OK was taken when the logout came, before the send task applied it: the
// completion says sent (never 301, nor any failure), and the logout stores the row as the
// delivered text under the server's id.
TEST(LockedStore, AnAnswerTakenAsTheLoginEndsCompletesTheSendAsSent) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    SendOutcome outcome;
    auto m = lockedStoreText("answered as the login ends", outcome);
    const std::string localId = m->msgId();
    OutcomeGate gate(localId, QVChatManager::SendStoreStep::ANSWER_CAME);
    p.alice.chat().sendMessage(m);
    ASSERT_TRUE(gate.reached());
    p.alice.client->logout();
    gate.open();
    ASSERT_EQ(outcome.wait(), std::optional<int>(0));
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    ASSERT_NE(m->msgId(), localId);
    EXPECT_EQ(sqliteCli(file, "SELECT msgid, status FROM message WHERE conversation='bob';"), m->msgId() + "|2");
    EXPECT_EQ(outcome.reports(), 1);
}

// A recall granted (or a deletion made) while the message's outcome waits for its retry: the
// retry brings nothing back, whether the removal found the file free or still locked.
TEST(LockedStore, AMessageRecalledOrDeletedWhileItsOutcomeWaitsStaysGone) {
    struct Case {
        std::string name;
        bool whileHeld;  // removed while the lock is still held
        std::function<void(Pair&, const std::shared_ptr<QVMessage>&)> remove;
    };
    auto recall = [](Pair& p, const std::shared_ptr<QVMessage>& m) {
        QVError error;
        p.alice.chat().recallMessage(m, error);
        EXPECT_EQ(error.mErrorCode, 0);
    };
    auto remove = [](Pair& p, const std::shared_ptr<QVMessage>& m) {
        auto conversation = p.alice.chat().conversationWithType("bob", QVConversation::CONVERSATION_TYPE_CHAT, false);
        ASSERT_TRUE(conversation);
        EXPECT_TRUE(conversation->removeMessage(m->msgId())) << "the message was not found by its id";
    };
    const std::vector<Case> cases = {
        {"recalled once the lock went", false, recall},
        {"recalled while the lock is held", true, recall},
        {"deleted once the lock went", false, remove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const std::string file = p.alice.databaseFile("alice");
        SendOutcome outcome;
        SendOutcome laterOutcome;
        auto m = lockedStoreText("withdrawn", outcome);
        auto later = lockedStoreText("sent after it", laterOutcome);
        const std::string localId = m->msgId();
        const std::string laterId = later->msgId();
        // The later send holds the send queue (and with it the retry) while the message is removed.
        OutcomeGate gate({localId, laterId}, QVChatManager::SendStoreStep::STORING);
        p.alice.chat().sendMessage(m);
        p.alice.chat().sendMessage(later);
        ASSERT_TRUE(gate.reached(localId));
        const std::string serverId = m->msgId();
        ASSERT_NE(serverId, localId);
        {
            HeldLock held(file);
            ASSERT_TRUE(held.ok());
            // Only the lock waits are short: the later send's round trip to the server runs at its
            // own pace.
            std::optional<platform::ScopedTimeScale> fast;
            fast.emplace(0.01);
            held.whenFirstGivenUp([&fast] { fast.reset(); });
            gate.open(localId);
            ASSERT_TRUE(held.waitUntilGivenUp([&] { return outcome.code().has_value(); }));
            ASSERT_EQ(outcome.wait(), std::optional<int>(0));
            ASSERT_TRUE(gate.reached(laterId));
            ASSERT_EQ(p.alice.chat().unstoredOutcomeCount(), 1u);
            if (c.whileHeld) {
                fast.emplace(0.01);
                c.remove(p, m);
            }
        }
        if (!c.whileHeld) c.remove(p, m);
        gate.open(laterId);
        ASSERT_EQ(laterOutcome.wait(), std::optional<int>(0));
        // The retry has run once nothing is kept.
        eventually([&] { return p.alice.chat().unstoredOutcomeCount() == 0; }, 20000);
        ASSERT_EQ(p.alice.chat().unstoredOutcomeCount(), 0u);
        EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid IN ('" + localId + "', '" + serverId + "');"), "0")
            << "the removed text is back in the store";
        EXPECT_EQ(p.alice.chat().getMessage(serverId), nullptr);
        EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + later->msgId() + "';"), "2");
    }
}

// A burst of sends whose outcomes meet the lock: only the first waits for it, the others join the
// kept ones at once (the send queue is not held a busy wait per message); one entry per message
// however many tries pass, and all are written, once each, when the lock goes.
TEST(LockedStore, ABurstOfRefusedOutcomesKeepsOneEntryPerMessageAndWaitsOnce) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    constexpr size_t kBurst = 20;
    std::vector<SendOutcome> outcomes(kBurst);
    std::vector<std::shared_ptr<QVMessage>> messages;
    for (size_t i = 0; i < kBurst; ++i) messages.push_back(lockedStoreText("burst " + std::to_string(i), outcomes[i]));
    OutcomeGate gate(messages[0]->msgId());
    for (const auto& m : messages) p.alice.chat().sendMessage(m);
    ASSERT_TRUE(gate.reached());
    {
        HeldLock held(file);
        ASSERT_TRUE(held.ok());
        // The burst's round trips to the server run at their own pace (the first outcome's wait
        // for the lock takes its full time); only the tries that follow are short.
        gate.open();
        for (auto& outcome : outcomes) ASSERT_EQ(outcome.wait(1000000), std::optional<int>(0));
        EXPECT_LE(held.givenUp(), 3) << "each outcome of the burst waited for the lock on its own";
        EXPECT_EQ(p.alice.chat().unstoredOutcomeCount(), kBurst);
        // More tries pass: still one entry per message.
        platform::ScopedTimeScale fast(0.01);
        EXPECT_TRUE(held.waitUntilGivenUpTimes(held.givenUp() + 4));
        EXPECT_EQ(p.alice.chat().unstoredOutcomeCount(), kBurst);
    }
    eventually([&] { return p.alice.chat().unstoredOutcomeCount() == 0; }, 20000);
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE conversation='bob' AND status=2;"),
              std::to_string(kBurst));
    for (size_t i = 0; i < kBurst; ++i) {
        EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + messages[i]->msgId() + "';"), "2");
        EXPECT_EQ(outcomes[i].reports(), 1);
    }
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
