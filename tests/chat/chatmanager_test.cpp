// The chat manager's life cycle and event delivery: listeners, events on the callback thread in
// posting order, listeners that change the set from inside an event, and logout.

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <string>
#include <vector>

#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/utils/qvlog.h"
#include "tests/chat/chat_test_util.h"
#include "tests/database/held_lock.h"
#include "tests/database/wait_gate.h"
#include "tests/support/core_test_env.h"

namespace quorvel::test {
namespace {

constexpr auto CHAT = QVConversation::CONVERSATION_TYPE_CHAT;

// Changes the listener set from inside the event it receives.
class MeddlingListener : public ChatRecorder {
public:
    explicit MeddlingListener(QVChatManager* chat) : ChatRecorder(kState), mChat(chat) {}
    void onUpdateConversationList(const ConversationList& list) override {
        ChatRecorder::onUpdateConversationList(list);
        if (removeSelf) mChat->removeListener(this);
        if (removeOther) mChat->removeListener(removeOther);
        if (addOther) mChat->addListener(addOther);
    }
    bool removeSelf = false;
    QVChatManagerListener* removeOther = nullptr;
    QVChatManagerListener* addOther = nullptr;

private:
    QVChatManager* mChat;
};

TEST(ChatManagerListeners, ListenersThatChangeTheSetMidEventAreSafe) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    env.chat->getConversations();  // events from now on

    // Two meddlers, so that both address orders are exercised: each removes itself and the other,
    // and adds a third one.
    auto a = std::make_unique<MeddlingListener>(env.chat.get());
    auto b = std::make_unique<MeddlingListener>(env.chat.get());
    ChatRecorder late(ChatRecorder::kState);
    a->removeSelf = b->removeSelf = true;
    a->removeOther = b.get();
    b->removeOther = a.get();
    a->addOther = b->addOther = &late;
    env.chat->addListener(a.get());
    env.chat->addListener(b.get());
    env.chat->conversationWithType("x", CHAT, true);
    env.chat->conversationWithType("y", CHAT, true);
    env.drainEvents();

    // Exactly one of the two saw the first event (it removed the other before its turn); the
    // listener added during the first event joins from the next event on.
    EXPECT_EQ(a->events().size() + b->events().size(), 1u);
    EXPECT_EQ(late.events(), std::vector<std::string>{"conversations:x,y"});

    // Removed listeners get nothing more, even when destroyed.
    a.reset();
    b.reset();
    env.chat->removeListener(&late);
    env.chat->removeListener(&late);  // absent: no error
    env.chat->conversationWithType("z", CHAT, true);
    env.drainEvents();
    EXPECT_EQ(late.events().back(), "conversations:x,y");
}

TEST(ChatManagerListeners, EventsQueuedBeforeDestructionDoNotReachAGoneManager) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    ChatRecorder recorder(ChatRecorder::kState);
    env.chat->addListener(&recorder);
    env.chat->getConversations();
    // Hold the callback thread so that the event is still queued when the manager goes.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    env.session->callbackThread()->executeTask([held] { held.wait(); });
    env.chat->conversationWithType("x", CHAT, true);
    env.chat.reset();
    release.set_value();
    env.drainEvents();
    EXPECT_TRUE(recorder.events().empty());  // the destructor cleared the listeners first
}

TEST(ChatManagerLifecycle, RemoveConversationLogsOneLine) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    LogLines lines;
    env.chat->removeConversation("abc", true);
    EXPECT_EQ(lines.count("QVChatManager::removeConversation: abc isRemoveMessages: 1"), 1);
}

TEST(ChatManagerLifecycle, EncryptProviderIsKeptButNeverHandedOut) {
    ChatEnv env;
    struct Provider : QVEncryptProviderInterface {
        explicit Provider(bool* gone) : mGone(gone) {}
        ~Provider() override { *mGone = true; }
        bool* mGone;
    };
    bool gone = false;
    env.chat->setEncryptProvider(new Provider(&gone));
    EXPECT_EQ(env.chat->getEncryptProvider(true), nullptr);
    EXPECT_EQ(env.chat->getEncryptProvider(false), nullptr);
    env.chat.reset();
    EXPECT_TRUE(gone);
}

TEST(ChatManagerLifecycle, MembershipCachesKeepTheFirstOfEqualIdsAndEmptyAtLogout) {
    ChatEnv env;
    auto g1 = std::make_shared<QVGroup>("g1");
    auto g1b = std::make_shared<QVGroup>("g1");
    auto g2 = std::make_shared<QVGroup>("g2");
    env.chat->onUpdateMyGroupList({g2, g1, g1b});
    const auto groups = env.chat->joinedGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], g1);
    EXPECT_EQ(groups[1], g2);
    env.chat->onUpdateMyChatroomList({std::make_shared<QVChatroom>("r1")});
    EXPECT_EQ(env.chat->joinedChatrooms().size(), 1u);
    env.chat->onUpdateMyGroupList({});
    EXPECT_TRUE(env.chat->joinedGroups().empty());
    env.chat->onUpdateMyGroupList({g2});
    env.chat->onDestroy();
    EXPECT_TRUE(env.chat->joinedGroups().empty());
    EXPECT_TRUE(env.chat->joinedChatrooms().empty());
}

TEST(ChatManagerLifecycle, LogoutForgetsTheUsersConversations) {
    ChatEnv env;
    ASSERT_TRUE(env.open("alice"));
    auto c = env.chat->conversationWithType("bob", CHAT, true);
    c->insertMessage(textMessage("1", "bob", 1, QVMessage::DIRECTION_RECEIVE, false));
    env.chat->getConversations();
    env.chat->onDestroy();
    env.database->close();
    ASSERT_TRUE(env.open("carol"));
    EXPECT_TRUE(env.chat->getConversations().empty());
    EXPECT_EQ(env.chat->conversationWithType("bob", CHAT, false), nullptr);
}

// A send made before its login returns is stored by storeBeforeLogin in the kept user's file:
// placed after its conversation's latest row (by the time conversations order by), as a send
// outside that window is, and at a cost that does not grow with the conversation: of its rows
// the store reads only the latest one's time, and counts none of them.
TEST(ChatManagerStartUpWindow, ASendIsPlacedAfterTheLatestRowWithoutCountingTheConversation) {
    struct Case {
        const char* name;
        bool byServer;
        const char* conversation;
        long long timestamp, localTime;
        bool storedBefore;  // its id is stored already
        bool stored;
        long long expectedTimestamp, expectedLocalTime;
    } cases[] = {
        {"by server time, earlier than the latest row", true, "bob", 150, 5000, false, true, 301, 5000},
        {"by server time, later than the latest row", true, "bob", 500, 5000, false, true, 500, 5000},
        {"by local time, earlier than the latest row", false, "bob", 150, 1000, false, true, 150, 1101},
        {"by local time, later than the latest row", false, "bob", 150, 2000, false, true, 150, 2000},
        {"an empty conversation", true, "carol", 150, 1000, false, true, 150, 1000},
        {"an id stored before keeps its times", true, "bob", 150, 1000, true, false, 150, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatEnv env;
        env.sortByServerTime(c.byServer);
        ASSERT_TRUE(env.open("alice"));
        // Server times 100, 300, 200; local times 1000, 900, 1100.
        const long long rows[][2] = {{100, 1000}, {300, 900}, {200, 1100}};
        for (int i = 0; i < 3; ++i) {
            auto row = textMessage(std::to_string(11 + i), "bob", rows[i][0], QVMessage::DIRECTION_RECEIVE, true);
            row->setLocalTime(rows[i][1]);
            ASSERT_TRUE(env.database->insertMessage(row, false));
        }
        auto message = textMessage("4242", c.conversation, c.timestamp, QVMessage::DIRECTION_SEND, true);
        message->setLocalTime(c.localTime);
        message->setTo(c.conversation);
        if (c.storedBefore) {
            ASSERT_TRUE(env.database->insertMessage(message, false));
        }

        std::vector<std::string> statements;
        env.database->traceStatements([&](const std::string& sql) { statements.push_back(sql); });
        struct TraceOff {
            std::shared_ptr<QVDatabase> database;
            ~TraceOff() { database->traceStatements(nullptr); }
        } traceOff{env.database};
        // One stored before is left to the send, which goes on from its row.
        EXPECT_EQ(env.chat->storeBeforeLogin(message, "Alice"),
                  c.stored ? QVChatManagerInterface::StoreBeforeLogin::STORED
                           : QVChatManagerInterface::StoreBeforeLogin::LEFT);
        env.database->traceStatements(nullptr);

        for (const auto& sql : statements) {
            std::string upper = sql;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(upper.find("COUNT("), std::string::npos) << "counted the conversation's rows: " << sql;
        }
        EXPECT_EQ(message->timestamp(), c.expectedTimestamp);
        EXPECT_EQ(message->localTime(), c.expectedLocalTime);
        EXPECT_EQ(env.cli("SELECT servertime, msgtime FROM message WHERE msgid='4242'"),
                  std::to_string(c.expectedTimestamp) + "|" + std::to_string(c.expectedLocalTime));
        EXPECT_EQ(env.cli(std::string("SELECT COUNT(*) FROM conversation WHERE id='") + c.conversation + "'"), "1");
    }
}

// The start-up's open of a kept user's file runs on the store's worker (it builds a missing
// index), and is held there waiting for another process's lock for as long as the test likes. A
// send made meanwhile holds its caller no longer than the wait's bound (10 s, here 100 ms), is
// left to the send after the login (not ended as not stored: the file is only slow to open), and
// its row is stored, under way, as soon as the file is open.
TEST(ChatManagerStartUpWindow, ASendWaitsForASlowOpenOnlyItsBoundAndIsStoredOnceTheFileIsOpen) {
    ChatEnv env;
    ASSERT_TRUE(env.open("alice"));
    ASSERT_TRUE(env.database->insertMessage(textMessage("11", "bob", 100, QVMessage::DIRECTION_RECEIVE, true), false));
    env.database->close();
    env.cli("DROP INDEX message_msgtime_index;");
    HeldLock held(env.file("alice"));
    ASSERT_TRUE(held.ok());
    WaitGate gate;
    ASSERT_TRUE(env.database->openBeforeLogin("alice", "device"));
    ASSERT_TRUE(gate.waitUntilHeld()) << "the open did not wait for the lock";
    auto message = textMessage("4243", "bob", 500, QVMessage::DIRECTION_SEND, true);
    message->setFrom("alice");
    message->setTo("bob");
    using Stored = QVChatManagerInterface::StoreBeforeLogin;
    std::future<Stored> store;
    bool returned = false;
    {
        platform::ScopedTimeScale fast(0.01);
        store = std::async(std::launch::async, [&] { return env.chat->storeBeforeLogin(message, "Alice"); });
        // A budget far past the bound: only a call that waits for the open uses it up.
        returned = store.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }
    EXPECT_TRUE(returned) << "storeBeforeLogin held its caller past its bound, for the whole open";
    gate.open();
    held.release();
    EXPECT_EQ(store.get(), Stored::LEFT);
    EXPECT_TRUE(eventually([&] { return env.database->isMessageAlreadyExist("4243"); }, 20000))
        << "not stored once the file was open";
    // Under way: a sent row is stored new until the server's answer.
    EXPECT_EQ(env.cli("SELECT status, conversation FROM message WHERE msgid='4243'"), "0|bob");
    EXPECT_EQ(message->status(), QVMessage::MESSAGE_STATUS_DELIVERING);
    EXPECT_EQ(env.cli("SELECT count(*) FROM sqlite_master WHERE name='message_msgtime_index'"), "1");
}

}  // namespace
}  // namespace quorvel::test
