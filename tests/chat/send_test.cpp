// The send pipeline against the in-process local server: the items on the wire, the server id
// replacing the local one in memory and in the row, the answer table, the resend after a lost
// answer, invalid messages, and logouts while a send waits.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "statisticsbody.pb.h"
#include "tests/chat/chat_link_util.h"
#include "tests/database/db_test_util.h"
#include "tests/support/chat_recorder.h"

namespace quorvel::test {
namespace {


// Waits (nominal time) for the client to notice a session the server ended.
bool eventuallyLoggedOut(ChatDevice& device) {
    const auto deadline = platform::Clock::deadlineAfterMs(20000);
    while (device.client->isLoggedIn()) {
        if (platform::Clock::now() >= deadline) return false;
        platform::Clock::sleepMs(10);
    }
    return true;
}

std::shared_ptr<QVMessage> message(std::shared_ptr<QVMessageBody> body, SendOutcome& outcome,
                                   const std::string& from = "") {
    auto m = QVMessage::createSendMessage(from, "bob", std::move(body), QVMessage::CHAT_TYPE_CHAT);
    m->setCallback(outcome.callback());
    return m;
}

TEST(SendPipeline, MessagesGoOutEncodedAndTakeTheServerId) {
    Pair p;
    struct Case {
        std::shared_ptr<QVMessageBody> body;
        std::vector<std::string> decoded;  // lines the decoded body must hold
        bool onlineOnly = false;
        bool command = false;
    };
    auto cmd = std::make_shared<QVCmdMessageBody>("refresh");
    cmd->setParams({{"k1", "v1"}, {"k2", "v2"}});
    cmd->setIsDeliverOnlineOnly(true);
    std::vector<Case> cases = {
        {std::make_shared<QVTextMessageBody>("hello bob"), {"type: CHAT", "text: \"hello bob\""}},
        {std::make_shared<QVLocationMessageBody>(52.5, 13.25, "Main Square 1"),
         {"type: LOCATION", "latitude: 52.5", "longitude: 13.25", "address: \"Main Square 1\""}},
        {cmd, {"type: COMMAND", "action: \"refresh\"", "key: \"k1\"", "string_value: \"v2\""}, true, true},
    };
    for (auto& c : cases) {
        SendOutcome outcome;
        auto m = message(c.body, outcome);
        m->setAttribute("count", 7);
        m->setAttribute("label", std::string("x"));
        m->setAttribute("list", std::vector<std::string>{"not", "sent"});
        const std::string localId = m->msgId();
        p.alice.chat().sendMessage(m);
        ASSERT_EQ(outcome.wait(), 0) << localId;
        EXPECT_EQ(outcome.thread(), "CallbackTaskQue");
        EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
        EXPECT_EQ(m->from(), "alice");  // filled with the login user

        const auto items = p.received();
        ASSERT_FALSE(items.empty());
        const pb::Meta& item = items.back();
        EXPECT_EQ(std::to_string(item.id()), localId);
        EXPECT_EQ(item.to().name(), "bob");
        EXPECT_EQ(item.from().name(), "alice");
        EXPECT_EQ(item.routetype() == pb::Meta::ROUTE_ONLINE, c.onlineOnly);
        const std::string decoded = protocDecode("quorvel.pb.MessageBody", item.payload());
        for (const auto& line : c.decoded) EXPECT_NE(decoded.find(line), std::string::npos) << line << "\n" << decoded;
        EXPECT_NE(decoded.find("key: \"count\""), std::string::npos) << decoded;
        EXPECT_NE(decoded.find("key: \"label\""), std::string::npos) << decoded;
        EXPECT_EQ(decoded.find("key: \"list\""), std::string::npos) << decoded;
        EXPECT_NE(decoded.find("from {\n  name: \"alice\""), std::string::npos) << decoded;

        // The server's id replaced the local one, in memory and in the row (commands keep no row).
        EXPECT_NE(m->msgId(), localId);
        EXPECT_EQ(p.alice.chat().getMessage(localId), nullptr);
        if (!c.command) {
            EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "2");
            EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
        } else {
            EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + m->msgId() + "';"), "0");
        }
        EXPECT_EQ(p.alice.chat().inFlightCount(), 0u);
    }
    // The conversation holds the two stored messages, and agrees with its rows.
    auto conversation = p.alice.chat().conversationWithType("bob", QVConversation::CONVERSATION_TYPE_CHAT, false);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->messagesCount(), 2);
}

TEST(SendPipeline, AnswerTable) {
    Pair p;
    struct Row {
        int status;
        std::string reason;
        QVMessage::QVChatType chatType;
        int expected;
    };
    const std::vector<Row> rows = {
        {pb::Status::FAIL, "blocked", QVMessage::CHAT_TYPE_CHAT, QVError::USER_PERMISSION_DENIED},
        {pb::Status::FAIL, "blocked", QVMessage::CHAT_TYPE_GROUP_CHAT, QVError::GROUP_PERMISSION_DENIED},
        {pb::Status::FAIL, "blocked", QVMessage::CHAT_TYPE_CHAT_ROOM, QVError::CHATROOM_PERMISSION_DENIED},
        {pb::Status::FAIL, "group not found", QVMessage::CHAT_TYPE_GROUP_CHAT, QVError::GROUP_NOT_EXIST},
        {pb::Status::FAIL, "not in group or chatroom", QVMessage::CHAT_TYPE_GROUP_CHAT, QVError::GROUP_NOT_JOINED},
        {pb::Status::FAIL, "exceed recall time limit", QVMessage::CHAT_TYPE_CHAT, QVError::MESSAGE_RECALL_TIME_LIMIT},
        {pb::Status::FAIL, "message recall disabled", QVMessage::CHAT_TYPE_CHAT, QVError::SERVICE_NOT_ENABLED},
        {pb::Status::FAIL, "anything", QVMessage::CHAT_TYPE_CHAT, QVError::SERVER_UNKNOWN_ERROR},
        {pb::Status::USER_MUTED, "", QVMessage::CHAT_TYPE_CHAT, QVError::USER_MUTED},
        {pb::Status::PERMISSION_DENIED, "sensitive words", QVMessage::CHAT_TYPE_CHAT,
         QVError::MESSAGE_INCLUDE_ILLEGAL_CONTENT},
        {pb::Status::PERMISSION_DENIED, "other", QVMessage::CHAT_TYPE_CHAT, QVError::SERVER_UNKNOWN_ERROR},
        {pb::Status::NO_ROUTE, "", QVMessage::CHAT_TYPE_CHAT, QVError::SERVER_UNKNOWN_ERROR},
        {pb::Status::OK, "blocked by mod_antispam", QVMessage::CHAT_TYPE_CHAT, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.reason);
        p.server->chat().setAnswerScript([row](const ChatService::Sender&, const pb::Meta&) {
            return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{false, row.status, row.reason});
        });
        SendOutcome outcome;
        auto m = QVMessage::createSendMessage("", row.chatType == QVMessage::CHAT_TYPE_CHAT ? "bob" : "1234",
                                              std::make_shared<QVTextMessageBody>("t"), row.chatType);
        m->setCallback(outcome.callback());
        const std::string localId = m->msgId();
        p.alice.chat().sendMessage(m);
        ASSERT_EQ(outcome.wait(), row.expected);
        if (row.expected != 0) {
            EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
            EXPECT_EQ(m->msgId(), localId);
            EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + localId + "';"), "3");
        }
    }
    p.server->chat().setAnswerScript(nullptr);
}

TEST(SendPipeline, ALostAnswerGivesOneResendWithTheSameIdThen300) {
    Pair p;
    platform::ScopedTimeScale fast(0.01);
    std::mutex mutex;
    std::vector<uint64_t> seen;
    p.server->chat().setAnswerScript([&](const ChatService::Sender&, const pb::Meta& item) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(item.id());
        return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
    });
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("lost"), outcome);
    p.alice.chat().sendMessage(m);
    ASSERT_EQ(outcome.wait(200000), QVError::SERVER_NOT_REACHABLE);
    {
        std::lock_guard<std::mutex> g(mutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(std::to_string(seen[0]), m->msgId());
    }
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "3");
    EXPECT_EQ(outcome.reports(), 1);
    p.server->chat().setAnswerScript(nullptr);
}

// Records the outcome reports the listeners hear.
class StatusChanges : public QVChatManagerListener {
public:
    void onMessageStatusChanged(const std::shared_ptr<QVMessage>& message, const std::shared_ptr<QVError>& error) override {
        std::lock_guard<std::mutex> g(mLock);
        mSeen.push_back(message->msgId() + ":" + std::to_string(error ? error->mErrorCode : -1));
        mChanged.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mLock);
        return mSeen;
    }
    // Waits (nominal ms) for the report "id:code".
    bool waitFor(const std::string& report, int64_t ms = 20000) {
        std::unique_lock<std::mutex> g(mLock);
        return platform::Clock::waitForMs(mChanged, g, ms, [&] {
            return std::find(mSeen.begin(), mSeen.end(), report) != mSeen.end();
        });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mSeen;
};

TEST(SendPipeline, AnOkAfterTheSendGaveUpCompletesItAsSent) {
    Pair p;
    platform::ScopedTimeScale fast(0.01);
    std::mutex mutex;
    std::condition_variable changed;
    int tries = 0;
    bool release = false;
    ChatRecorder atBob;
    p.bob.chat().addListener(&atBob);
    StatusChanges changes;
    p.alice.chat().addListener(&changes);
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("late"), outcome);
    const std::string localId = m->msgId();
    // The first try's wait is cut (a disconnect report while the link stays); the second, on the
    // same link, is held by the server until the send gave up, and then routed and answered.
    p.server->chat().setAnswerScript([&](const ChatService::Sender&, const pb::Meta& item) {
        std::unique_lock<std::mutex> g(mutex);
        if (std::to_string(item.id()) != localId) return std::optional<ChatService::ScriptedAnswer>();
        ++tries;
        changed.notify_all();
        if (tries == 1) return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
        changed.wait(g, [&] { return release; });
        return std::optional<ChatService::ScriptedAnswer>();
    });
    p.alice.chat().sendMessage(m);
    {
        std::unique_lock<std::mutex> g(mutex);
        ASSERT_TRUE(platform::Clock::waitForMs(changed, g, 200000, [&] { return tries == 1; }));
    }
    p.alice.chat().onDisconnect(nullptr);
    ASSERT_EQ(outcome.wait(200000), QVError::SERVER_NOT_REACHABLE);
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    {
        std::lock_guard<std::mutex> g(mutex);
        release = true;
        changed.notify_all();
    }
    // Answers come in order on one link: once the next message is answered, the late answer came
    // too, and completed the send as sent: server id, time and status, in memory and in the row.
    SendOutcome next;
    p.alice.chat().sendMessage(message(std::make_shared<QVTextMessageBody>("next"), next));
    ASSERT_EQ(next.wait(200000), 0);
    // The row is written on the send queue before the listeners hear of it.
    EXPECT_TRUE(changes.waitFor(m->msgId() + ":0")) << ::testing::PrintToString(changes.seen());
    EXPECT_NE(m->msgId(), localId);
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "2");
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
    p.alice.drainCallbacks();
    const auto seen = changes.seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), m->msgId() + ":0"), seen.end()) << ::testing::PrintToString(seen);
    EXPECT_EQ(outcome.reports(), 1);

    // The receiver holds it once, under the same server id.
    const auto got = atBob.messages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ChatRecorder::textOf(got[0]), "late");
    EXPECT_EQ(got[0]->msgId(), m->msgId());
    p.bob.drainCallbacks();
    p.bob.chat().removeListener(&atBob);
    p.alice.chat().removeListener(&changes);
    const std::string bobFile = p.bob.databaseFile("bob");
    EXPECT_EQ(sqliteWait(bobFile, "SELECT count(*) FROM message WHERE msgbody LIKE '%\"late\"%';"), "1");
    p.server->chat().setAnswerScript(nullptr);
}

// Watches the way of one send's answer to its row (through the chat manager's test hook): on
// which thread the answer was taken and the re-key stored, and, when asked, holds the storing
// until released.
class StoreWatch {
public:
    StoreWatch(std::string localId, bool hold) : mState(std::make_shared<State>()) {
        mState->localId = std::move(localId);
        mState->hold = hold;
        QVChatManager::setSendStoreHookForTesting(
            [state = mState](const QVChatManager&, QVChatManager::SendStoreStep step, const std::string& id) {
                if (id != state->localId) return;
                std::unique_lock<std::mutex> g(state->lock);
                const bool storing = step == QVChatManager::SendStoreStep::STORING;
                (storing ? state->storingOn : state->takenOn) = platform::currentThreadName();
                state->changed.notify_all();
                if (storing && state->hold) state->changed.wait(g, [&] { return state->released; });
            });
    }
    ~StoreWatch() {
        release();
        QVChatManager::setSendStoreHookForTesting(nullptr);
    }
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // Each waits (nominal ms) for its step and returns the thread it happened on, empty if none.
    std::string taken(int64_t ms = 20000) { return waitFor(&State::takenOn, ms); }
    std::string storing(int64_t ms = 20000) { return waitFor(&State::storingOn, ms); }
    // The same without waiting.
    std::string takenSoFar() { return now(&State::takenOn); }
    std::string storingSoFar() { return now(&State::storingOn); }
    void release() {
        std::lock_guard<std::mutex> g(mState->lock);
        mState->released = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::string localId;
        bool hold = false;
        std::mutex lock;
        std::condition_variable changed;
        std::string takenOn, storingOn;
        bool released = false;
    };
    std::string now(std::string State::*field) {
        std::lock_guard<std::mutex> g(mState->lock);
        return (*mState).*field;
    }
    std::string waitFor(std::string State::*field, int64_t ms) {
        std::unique_lock<std::mutex> g(mState->lock);
        platform::Clock::waitForMs(mState->changed, g, ms, [&] { return !((*mState).*field).empty(); });
        return (*mState).*field;
    }
    std::shared_ptr<State> mState;
};

// The server's part in a late answer: the first try of the message is dropped, its second try is
// held until release() and then routed and answered OK; items of the ids in `dropped` are never
// answered. The message is sent and cut off until it failed without a verdict.
class LateAnswer {
public:
    LateAnswer(Pair& p, std::string localId) : mPair(p), mLocalId(std::move(localId)) {
        p.server->chat().setAnswerScript([this](const ChatService::Sender&, const pb::Meta& item) {
            std::unique_lock<std::mutex> g(mLock);
            const std::string id = std::to_string(item.id());
            if (mDropped.count(id) != 0) return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
            if (id != mLocalId) return std::optional<ChatService::ScriptedAnswer>();
            ++mTries;
            mChanged.notify_all();
            if (mTries == 1) return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
            mChanged.wait(g, [&] { return mReleased; });
            return std::optional<ChatService::ScriptedAnswer>();
        });
    }
    ~LateAnswer() {
        release();
        mPair.server->chat().setAnswerScript(nullptr);
    }
    // Sends `m` (its outcome in `outcome`) and returns once the send gave up.
    void sendAndGiveUp(const std::shared_ptr<QVMessage>& m, SendOutcome& outcome) {
        platform::ScopedTimeScale fast(0.01);
        mPair.alice.chat().sendMessage(m);
        {
            std::unique_lock<std::mutex> g(mLock);
            ASSERT_TRUE(platform::Clock::waitForMs(mChanged, g, 200000, [&] { return mTries == 1; }));
        }
        // The first try's wait is cut while the link stays; the second one is held past its wait.
        mPair.alice.chat().onDisconnect(nullptr);
        ASSERT_EQ(outcome.wait(200000), QVError::SERVER_NOT_REACHABLE);
        ASSERT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    }
    void drop(const std::string& id) {
        std::lock_guard<std::mutex> g(mLock);
        mDropped.insert(id);
    }
    void release() {
        std::lock_guard<std::mutex> g(mLock);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    Pair& mPair;
    const std::string mLocalId;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::set<std::string> mDropped;
    int mTries = 0;
    bool mReleased = false;
};

TEST(SendPipeline, ALateOkIsStoredOffTheConnectionThreadEvenWhenTheClientGoesBeforeItsTask) {
    for (const bool logout : {false, true}) {
        SCOPED_TRACE(logout ? "logout" : "client destroyed without a logout");
        Pair p;
        SendOutcome outcome;
        auto m = message(std::make_shared<QVTextMessageBody>("late"), outcome);
        const std::string localId = m->msgId();
        const std::string file = p.alice.databaseFile("alice");
        StoreWatch watch(localId, false);
        LateAnswer late(p, localId);
        late.sendAndGiveUp(m, outcome);
        if (::testing::Test::HasFatalFailure()) return;
        // The send queue (one worker) is kept busy by a send whose answer never comes (its wait is
        // 30 s), so the task that would store the late answer cannot run before the client goes.
        SendOutcome blockedOutcome;
        auto blocker = message(std::make_shared<QVTextMessageBody>("blocker"), blockedOutcome);
        late.drop(blocker->msgId());
        p.alice.chat().sendMessage(blocker);
        late.release();
        const std::string connectionThread = watch.taken();
        ASSERT_FALSE(connectionThread.empty()) << "the late OK never came";
        if (logout) {
            p.alice.client->logout();
        } else {
            p.alice.crashAndRestart();
        }
        // Stored by the logout or the destructor on this thread — or, when the blocker's wait
        // ended early (a loaded run saw it once), by its task on the send queue — never on the
        // connection thread.
        const std::string storedOn = watch.storingSoFar();
        EXPECT_TRUE(storedOn == platform::currentThreadName() || storedOn.rfind("FastMessageQue", 0) == 0) << storedOn;
        EXPECT_NE(storedOn, connectionThread);
        EXPECT_NE(m->msgId(), localId);
        EXPECT_EQ(sqliteWait(file, "SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "2");
        EXPECT_EQ(sqliteWait(file, "SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
    }
}

// An answer the send task has taken but not stored when the user logs out: the logout stores the
// server's id and the status (the task finds its login ended and writes nothing).
TEST(SendPipeline, AnAnswerTakenBeforeALogoutIsStoredByTheLogout) {
    Pair p;
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("answered"), outcome);
    const std::string localId = m->msgId();
    const std::string file = p.alice.databaseFile("alice");
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        bool reached = false, released = false;
    };
    auto hold = std::make_shared<Hold>();
    QVChatManager::setSendStoreHookForTesting(
        [hold, localId](const QVChatManager&, QVChatManager::SendStoreStep step, const std::string& id) {
            if (id != localId || step != QVChatManager::SendStoreStep::ANSWER_APPLIED) return;
            std::unique_lock<std::mutex> g(hold->lock);
            hold->reached = true;
            hold->changed.notify_all();
            hold->changed.wait(g, [&] { return hold->released; });
        });
    auto release = [hold] {
        std::lock_guard<std::mutex> g(hold->lock);
        hold->released = true;
        hold->changed.notify_all();
    };
    // Released on every way out, so that a failed check does not leave the send task held.
    struct ReleaseAtExit {
        std::function<void()> release;
        ~ReleaseAtExit() {
            release();
            QVChatManager::setSendStoreHookForTesting(nullptr);
        }
    } atExit{release};
    p.alice.chat().sendMessage(m);
    {
        std::unique_lock<std::mutex> g(hold->lock);
        ASSERT_TRUE(platform::Clock::waitForMs(hold->changed, g, 20000, [&] { return hold->reached; }));
    }
    const std::string serverId = m->msgId();
    EXPECT_NE(serverId, localId);
    p.alice.client->logout();
    release();
    EXPECT_EQ(sqliteWait(file, "SELECT status FROM message WHERE msgid='" + serverId + "';"), "2");
    EXPECT_EQ(sqliteWait(file, "SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
}

TEST(SendPipeline, AnAnsweredSendStoresItsReKeyOnTheSendQueue) {
    // With an idle send queue the late answer is stored there, after the answer was taken.
    Pair p;
    StatusChanges changes;
    p.alice.chat().addListener(&changes);
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("late"), outcome);
    const std::string localId = m->msgId();
    StoreWatch watch(localId, false);
    {
        LateAnswer late(p, localId);
        late.sendAndGiveUp(m, outcome);
        if (::testing::Test::HasFatalFailure()) return;
        late.release();
        ASSERT_FALSE(watch.taken().empty());  // the server id is in memory from here on
        ASSERT_TRUE(changes.waitFor(m->msgId() + ":0")) << ::testing::PrintToString(changes.seen());
    }
    EXPECT_EQ(watch.storingSoFar().rfind("FastMessageQue", 0), 0u) << watch.storingSoFar();
    EXPECT_NE(watch.takenSoFar(), watch.storingSoFar());
    EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + m->msgId() + "';"), "2");
    // An answer in time: the same queue.
    SendOutcome second;
    auto n = message(std::make_shared<QVTextMessageBody>("in time"), second);
    StoreWatch inTime(n->msgId(), false);
    p.alice.chat().sendMessage(n);
    ASSERT_EQ(second.wait(), 0);
    EXPECT_EQ(inTime.storingSoFar().rfind("FastMessageQue", 0), 0u) << inTime.storingSoFar();
    p.alice.drainCallbacks();
    p.alice.chat().removeListener(&changes);
}

// The answered send's statement writes only what may have changed since sendMessage stored the
// row, unless the message moved meanwhile: a local time set while the re-key waits to be stored
// reaches the row (the statement takes every column again); otherwise the row keeps the time it
// was filed with.
TEST(SendPipeline, AnAnsweredSendStoresTheLocalTimeTheMessageHasThen) {
    Pair p;
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "local time changed during the send" : "nothing changed");
        SendOutcome outcome;
        auto m = message(std::make_shared<QVTextMessageBody>(moved ? "moved" : "kept"), outcome);
        const std::string localId = m->msgId();
        StoreWatch watch(localId, true);
        p.alice.chat().sendMessage(m);
        const long long filed = m->localTime();
        ASSERT_EQ(p.aliceRow("SELECT msgtime FROM message WHERE msgid='" + localId + "';"), std::to_string(filed));
        ASSERT_FALSE(watch.storing().empty());  // the send queue holds before its statement
        if (moved) m->setLocalTime(filed + 5000);
        watch.release();
        ASSERT_EQ(outcome.wait(), 0);
        ASSERT_NE(m->msgId(), localId);
        EXPECT_EQ(p.aliceRow("SELECT msgtime, status FROM message WHERE msgid='" + m->msgId() + "';"),
                  std::to_string(moved ? filed + 5000 : filed) + "|2");
        EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
    }
}

// The conversation is deleted with its messages after the server took the text and before the
// send stored its outcome: the completion says what became of the send (sent), as the message's
// status does, and the deleted row and conversation are not made again.
TEST(SendPipeline, ASendWhoseConversationIsDeletedBeforeItsOutcomeIsStoredCompletesAsSent) {
    Pair p;
    ChatRecorder atBob;
    p.bob.chat().addListener(&atBob);
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("deleted meanwhile"), outcome);
    const std::string localId = m->msgId();
    StoreWatch watch(localId, true);
    p.alice.chat().sendMessage(m);
    ASSERT_FALSE(watch.storing().empty());  // answered; the send queue holds before its statement
    const std::string serverId = m->msgId();
    ASSERT_NE(serverId, localId);
    p.alice.chat().removeConversation("bob", true);
    ASSERT_EQ(p.aliceRow("SELECT count(*) FROM message;"), "0");
    watch.release();
    ASSERT_EQ(outcome.wait(), std::optional<int>(0));
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    // The send queue has stored (or left) everything of that send once the next send completed.
    ASSERT_TRUE(p.server->createAccount(kChatApp, "carol", "c-pw"));
    SendOutcome marker;
    auto next = QVMessage::createSendMessage("", "carol", std::make_shared<QVTextMessageBody>("marker"),
                                             QVMessage::CHAT_TYPE_CHAT);
    next->setCallback(marker.callback());
    p.alice.chat().sendMessage(next);
    ASSERT_EQ(marker.wait(), std::optional<int>(0));
    p.alice.drainCallbacks();
    EXPECT_EQ(outcome.reports(), 1);
    EXPECT_EQ(outcome.code(), std::optional<int>(0));
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE conversation='bob';"), "0");
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM conversation WHERE id='bob';"), "0");
    EXPECT_EQ(p.alice.chat().conversationWithType("bob", QVConversation::CONVERSATION_TYPE_CHAT, false), nullptr);
    // The peer has it, under the id the completion's message carries.
    const auto got = atBob.messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ChatRecorder::textOf(got[0]), "deleted meanwhile");
    EXPECT_EQ(got[0]->msgId(), serverId);
    p.bob.drainCallbacks();
    p.bob.chat().removeListener(&atBob);
}

// A send whose row cannot be written (the store refuses the insert) is not reported sent while it
// is stored nowhere: it fails with a database error, reads failed, and nothing goes out.
TEST(SendPipeline, ASendWhoseRowCannotBeStoredFailsWithADatabaseErrorAndStaysHome) {
    Pair p;
    const std::string file = p.alice.databaseFile("alice");
    ASSERT_EQ(sqliteWait(file, "CREATE TRIGGER refuse_rows BEFORE INSERT ON message "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              "");
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("stored nowhere"), outcome);
    const std::string localId = m->msgId();
    p.alice.chat().sendMessage(m);
    EXPECT_EQ(outcome.wait(), std::optional<int>(QVError::DATABASE_ERROR));
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_FAILED);
    // Once the store takes rows again, a later send goes out on the same queue and link: what the
    // server saw before it is all that went out.
    ASSERT_EQ(sqliteWait(file, "DROP TRIGGER refuse_rows;"), "");
    SendOutcome marker;
    auto next = message(std::make_shared<QVTextMessageBody>("stored"), marker);
    const std::string nextId = next->msgId();
    p.alice.chat().sendMessage(next);
    ASSERT_EQ(marker.wait(), std::optional<int>(0));
    const auto routed = p.waitForItems(1);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(std::to_string(routed[0].id()), nextId);
    EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
    EXPECT_EQ(p.aliceRow("SELECT status FROM message WHERE msgid='" + next->msgId() + "';"), "2");
    p.alice.drainCallbacks();
    EXPECT_EQ(outcome.reports(), 1);
}

TEST(SendPipeline, ReceiptsThatOvertakeTheStoredReKeyAreKept) {
    for (const bool lateAnswer : {false, true}) {
        SCOPED_TRACE(lateAnswer ? "answer after the send gave up" : "answer in time");
        Pair p;
        p.bob.client->getChatConfigs()->enableDeliveryAck = true;
        ChatRecorder atAlice, atBob;
        StatusChanges changes;
        p.alice.chat().addListener(&atAlice);
        p.alice.chat().addListener(&changes);
        p.bob.chat().addListener(&atBob);
        SendOutcome outcome;
        auto m = message(std::make_shared<QVTextMessageBody>("overtaken"), outcome);
        const std::string localId = m->msgId();
        // The re-key is held on its way to the row while bob's receipts come in.
        StoreWatch watch(localId, true);
        std::optional<LateAnswer> late;
        if (lateAnswer) {
            late.emplace(p, localId);
            late->sendAndGiveUp(m, outcome);
            if (::testing::Test::HasFatalFailure()) return;
            late->release();
        } else {
            p.alice.chat().sendMessage(m);
        }
        ASSERT_FALSE(watch.storing().empty());
        const auto got = atBob.messages(1);
        ASSERT_EQ(got.size(), 1u);
        p.bob.chat().sendReadAckForMessage(got[0]);
        ASSERT_EQ(atAlice.delivered(1).size(), 1u);
        ASSERT_EQ(atAlice.read(1).size(), 1u);
        // Both receipts were handled while the row was still under the local id.
        EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "1");
        watch.release();
        if (lateAnswer) {
            ASSERT_TRUE(changes.waitFor(m->msgId() + ":0")) << ::testing::PrintToString(changes.seen());
        } else {
            ASSERT_EQ(outcome.wait(), 0);
        }
        EXPECT_EQ(atAlice.delivered(1)[0], m);
        EXPECT_EQ(p.aliceRow("SELECT status, isdelivered, isacked FROM message WHERE msgid='" + m->msgId() + "';"),
                  "2|1|1");
        EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + localId + "';"), "0");
        p.alice.drainCallbacks();
        p.bob.drainCallbacks();
        p.alice.chat().removeListener(&atAlice);
        p.alice.chat().removeListener(&changes);
        p.bob.chat().removeListener(&atBob);
    }
}

TEST(SendPipeline, TheConnectReportOfTheLinkAnItemWentOutOnKeepsItsWait) {
    Pair p;
    std::mutex mutex;
    std::condition_variable changed;
    int tries = 0;
    bool release = false;
    // The server holds the answer until the connect report came (as when a resend goes out right
    // after the login and the manager hears of the connect a moment later).
    p.server->chat().setAnswerScript([&](const ChatService::Sender&, const pb::Meta&) {
        std::unique_lock<std::mutex> g(mutex);
        ++tries;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
        return std::optional<ChatService::ScriptedAnswer>();
    });
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("right after the login"), outcome);
    p.alice.chat().sendMessage(m);
    {
        std::unique_lock<std::mutex> g(mutex);
        ASSERT_TRUE(platform::Clock::waitForMs(changed, g, 20000, [&] { return tries == 1; }));
    }
    p.alice.chat().onConnect();
    EXPECT_EQ(p.alice.chat().pendingAnswerCount(), 1u);
    {
        std::lock_guard<std::mutex> g(mutex);
        release = true;
        changed.notify_all();
    }
    ASSERT_EQ(outcome.wait(), 0);
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(tries, 1) << "the wait ended and the item went out twice";
    p.server->chat().setAnswerScript(nullptr);
}

TEST(SendPipeline, ConnectionEventsEndTheAnswerWaitExceptALogoutDisconnect) {
    Pair p;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> seen;
    p.server->chat().setAnswerScript([&](const ChatService::Sender&, const pb::Meta& item) {
        std::lock_guard<std::mutex> g(mutex);
        seen.push_back(item.id());
        changed.notify_all();
        return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
    });
    auto waitSeen = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return platform::Clock::waitForMs(changed, lock, 20000, [&] { return seen.size() >= n; });
    };
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("waiting"), outcome);
    auto& chat = p.alice.chat();
    chat.sendMessage(m);
    ASSERT_TRUE(waitSeen(1));
    // A disconnect because the user is no longer logged in leaves the wait to the logout.
    chat.onDisconnect(std::make_shared<QVError>(QVError::USER_NOT_LOGIN, ""));
    EXPECT_EQ(chat.pendingAnswerCount(), 1u);
    EXPECT_FALSE(outcome.code().has_value());
    // A new connection ends it: the item goes out again with the same id. (A "connected" report
    // ends only the waits of items sent on an older link: a real new link is made here.)
    p.alice.session()->reconnect();
    ASSERT_TRUE(waitSeen(2));
    // The first try's link was replaced under it: that try cost none. A lost-connection report
    // while the link stays ends the second wait and counts; the last try goes out on the same link,
    // and a second report ends it and the send with 300.
    chat.onDisconnect(nullptr);
    ASSERT_TRUE(waitSeen(3));
    chat.onDisconnect(nullptr);
    EXPECT_EQ(outcome.wait(), QVError::SERVER_NOT_REACHABLE);
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    p.server->chat().setAnswerScript(nullptr);
}

// Tries ended by the link going down under them cost no try: the link is cut twice right after
// the item went out, and the item goes out a third time on the link after that, where it is answered.
TEST(SendPipeline, TriesEndedByALinkCutCostNoTry) {
    Pair p;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> seen;
    p.server->chat().setAnswerScript(
        [&](const ChatService::Sender& sender, const pb::Meta& item) -> std::optional<ChatService::ScriptedAnswer> {
            if (sender.user != "alice" || item.ns() != pb::Meta::CHAT) return std::nullopt;
            std::lock_guard<std::mutex> g(mutex);
            seen.push_back(item.id());
            changed.notify_all();
            if (seen.size() <= 2) return ChatService::ScriptedAnswer{true, 0, ""};
            return std::nullopt;
        });
    auto waitSeen = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return platform::Clock::waitForMs(changed, lock, 20000, [&] { return seen.size() >= n; });
    };
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("through the cuts"), outcome);
    p.alice.chat().sendMessage(m);
    ASSERT_TRUE(waitSeen(1));
    p.server->chat().dropConnections();
    ASSERT_TRUE(waitSeen(2));
    p.server->chat().dropConnections();
    EXPECT_EQ(outcome.wait(), 0);
    EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[2]);
    p.server->chat().setAnswerScript(nullptr);
}

TEST(SendPipeline, InvalidMessagesAndSendersAreReportedNotStuck) {
    Pair p;
    struct Case {
        std::string id;
        std::string from;
        int expected;
    };
    const std::vector<Case> cases = {
        {"abc", "", QVError::MESSAGE_INVALID},  {"0", "", QVError::MESSAGE_INVALID},
        {"12x", "", QVError::MESSAGE_INVALID},  {"99999999999999999999999", "", QVError::MESSAGE_INVALID},
        {"", "bob", QVError::MESSAGE_INVALID},  // another user's name
        {"", "ALICE", 0},                       // the login user in other letters
        {"", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + "/" + c.from);
        SendOutcome outcome;
        auto m = message(std::make_shared<QVTextMessageBody>("x"), outcome, c.from);
        if (!c.id.empty()) m->setMsgId(c.id);
        p.alice.chat().sendMessage(m);
        ASSERT_EQ(outcome.wait(), c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(p.aliceRow("SELECT count(*) FROM message WHERE msgid='" + c.id + "';"), "0");
        }
    }
    // The same checks guard a resend.
    SendOutcome outcome;
    auto m = message(std::make_shared<QVTextMessageBody>("x"), outcome);
    m->setMsgId("not-a-number");
    p.alice.chat().resendMessage(m);
    EXPECT_EQ(outcome.wait(), QVError::MESSAGE_INVALID);
    // No bodies.
    SendOutcome empty;
    auto bare = std::make_shared<QVMessage>(QVMessage::CHAT_TYPE_CHAT);
    bare->setTo("bob");
    bare->setCallback(empty.callback());
    p.alice.chat().sendMessage(bare);
    EXPECT_EQ(empty.wait(), QVError::MESSAGE_INVALID);
    EXPECT_EQ(p.alice.chat().inFlightCount(), 0u);
}

// A logout ends every send of its login with exactly one report, which says whether the item may
// have reached the server: 301 for the item that went out and got no verdict, 201 for the one that
// waited behind it on the send queue and never went out. Both rows read failed; a resend after the
// next login goes out under the same id (the server drops an item it has already taken).
TEST(SendPipeline, ALogoutEndsEachSendUnderWayWithOneReportSayingWhetherItWentOut) {
    Pair p;
    std::promise<void> sentPromise;
    std::atomic<bool> once{false};
    std::mutex mutex;
    std::vector<uint64_t> seen;
    p.server->chat().setAnswerScript([&](const ChatService::Sender&, const pb::Meta& item) {
        {
            std::lock_guard<std::mutex> g(mutex);
            seen.push_back(item.id());
        }
        if (!once.exchange(true)) sentPromise.set_value();
        return std::optional<ChatService::ScriptedAnswer>(ChatService::ScriptedAnswer{true, 0, ""});
    });
    SendOutcome wentOut;
    SendOutcome queued;
    auto first = message(std::make_shared<QVTextMessageBody>("bye"), wentOut);
    auto second = message(std::make_shared<QVTextMessageBody>("queued"), queued);
    const std::string file = p.alice.databaseFile("alice");
    p.alice.chat().sendMessage(first);
    p.alice.chat().sendMessage(second);
    sentPromise.get_future().wait();
    p.alice.client->logout();
    struct Row {
        const char* name;
        std::shared_ptr<QVMessage> message;
        SendOutcome& outcome;
        int code;
    } rows[] = {{"went out, no verdict", first, wentOut, QVError::SERVER_TIMEOUT},
                {"queued behind it", second, queued, QVError::USER_NOT_LOGIN}};
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.outcome.wait(), std::optional<int>(row.code));
        EXPECT_EQ(row.message->status(), QVMessage::MESSAGE_STATUS_FAILED);
        EXPECT_EQ(sqliteWait(file, "SELECT status FROM message WHERE msgid='" + row.message->msgId() + "';"), "3");
    }
    EXPECT_EQ(p.alice.chat().inFlightCount(), 0u);
    p.alice.drainCallbacks();
    for (Row& row : rows) EXPECT_EQ(row.outcome.reports(), 1) << row.name;

    p.server->chat().setAnswerScript(nullptr);
    ASSERT_EQ(p.alice.client->login("alice", "a-pw")->mErrorCode, 0);
    SendOutcome again;
    const std::string localId = first->msgId();
    first->setCallback(again.callback());
    p.alice.chat().resendMessage(first);
    ASSERT_EQ(again.wait(), std::optional<int>(0));
    const auto routed = p.waitForItems(1);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(std::to_string(routed[0].id()), localId);
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(seen, std::vector<uint64_t>{std::stoull(localId)});
}

TEST(SendPipeline, NothingOfOneUserReachesTheNextUsersSession) {
    Pair p;
    ASSERT_TRUE(p.server->createAccount(kChatApp, "carol", "c-pw"));
    SendOutcome outcome;
    p.alice.chat().sendMessage(message(std::make_shared<QVTextMessageBody>("hi"), outcome));
    ASSERT_EQ(outcome.wait(), 0);
    p.alice.chat().getConversations();
    ASSERT_FALSE(p.alice.chat().getConversations().empty());
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced out" : "logout");
        if (forced) {
            ASSERT_EQ(p.alice.client->login("alice", "a-pw")->mErrorCode, 0);
            p.alice.chat().getConversations();
            ASSERT_FALSE(p.alice.chat().getConversations().empty());
            // The server ends the session (the user was removed elsewhere).
            EXPECT_EQ(p.server->chat().endSessions(kChatApp, "alice", "", pb::StatisticsBody::USER_REMOVED), 1);
            ASSERT_TRUE(eventuallyLoggedOut(p.alice));
        } else {
            p.alice.client->logout();
        }
        ASSERT_EQ(p.alice.client->login("carol", "c-pw")->mErrorCode, 0);
        EXPECT_TRUE(p.alice.chat().getConversations().empty());
        EXPECT_EQ(p.alice.chat().conversationWithType("bob", QVConversation::CONVERSATION_TYPE_CHAT, false), nullptr);
        EXPECT_EQ(p.alice.chat().inFlightCount(), 0u);
        p.alice.client->logout();
    }
}

}  // namespace
}  // namespace quorvel::test
