// Conversations: one live object per id, cached totals that agree with the database once the
// conversation queue has written, list events, and removal under any letter case.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/chat/chat_test_util.h"
#include "tests/support/chat_items.h"

namespace quorvel::test {
namespace {

using Conversation = QVConversation;
constexpr auto CHAT = Conversation::CONVERSATION_TYPE_CHAT;
constexpr auto SEND = QVMessage::DIRECTION_SEND;
constexpr auto RECEIVE = QVMessage::DIRECTION_RECEIVE;

// The cached totals of `c` equal those a fresh object reads from the database.
void expectMatchesDatabase(ChatEnv& env, const std::shared_ptr<Conversation>& c) {
    env.drainConversations();
    auto fresh = std::make_shared<Conversation>(c->conversationId(), c->conversationType(), "");
    ASSERT_TRUE(env.database->loadConversationInfo(fresh));
    EXPECT_EQ(c->messagesCount(), fresh->messagesCount()) << c->conversationId();
    EXPECT_EQ(c->unreadMessagesCount(), fresh->unreadMessagesCount()) << c->conversationId();
    EXPECT_EQ(c->extField(), fresh->extField());
    ASSERT_EQ(!c->latestMessage(), !fresh->latestMessage());
    if (c->latestMessage()) {
        EXPECT_EQ(c->latestMessage()->msgId(), fresh->latestMessage()->msgId());
    }
}

// The full list is kept as the loaded list only when it was read within the login it started in
// and from one open file: a load that a logout overtakes, or that ran while no file was open,
// is handed to its caller and leaves the cache to the next load.
TEST(Conversations, ALoadOvertakenByALogoutOrWithoutAFileIsNotKept) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessages({textMessage("m1", "bob", 1, RECEIVE, false)}, false));
    ASSERT_TRUE(env.database->insertConversation(std::make_shared<Conversation>("bob", CHAT, "")));
    QVConversationManager* manager = env.chat->conversationManager();
    int loads = 0;  // reads of the whole conversation table: one per full load
    env.database->traceStatements([&](const std::string& sql) {
        if (sql != "SELECT * FROM conversation") return;
        // The logout comes while the first load reads (forgetting the cache touches no store).
        if (++loads == 1) manager->clearCachedConversations();
    });
    struct TraceOff {
        std::shared_ptr<QVDatabase> database;
        ~TraceOff() { database->traceStatements(nullptr); }
    } traceOff{env.database};
    EXPECT_EQ(env.chat->getConversations().size(), 1u);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(env.chat->getConversations().size(), 1u);  // loaded again
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(env.chat->getConversations().size(), 1u);  // from the cache
    EXPECT_EQ(loads, 2);

    manager->clearCachedConversations();
    env.database->close();
    EXPECT_TRUE(env.chat->getConversations().empty());
    ASSERT_TRUE(env.open());
    EXPECT_EQ(env.chat->getConversations().size(), 1u);
}

TEST(Conversations, LookupCreationAndCase) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    auto& chat = *env.chat;
    EXPECT_EQ(chat.conversationWithType("", CHAT, true), nullptr);
    EXPECT_EQ(chat.conversationWithType("nobody", CHAT, false), nullptr);
    EXPECT_EQ(env.cli("SELECT count(*) FROM conversation;"), "0");

    // Not persisted: filled, but neither stored nor cached.
    auto loose = env.chat->conversationManager()->conversationWithType("Loose", CHAT, true, false);
    ASSERT_TRUE(loose);
    EXPECT_NE(env.chat->conversationManager()->conversationWithType("loose", CHAT, true, false), loose);
    EXPECT_EQ(chat.conversationWithType("loose", CHAT, false), nullptr);

    auto bob = chat.conversationWithType("BoB", CHAT, true);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->conversationId(), "bob");
    EXPECT_EQ(chat.conversationWithType("BOB", CHAT, false), bob);
    EXPECT_EQ(env.cli("SELECT id FROM conversation;"), "bob");
    EXPECT_EQ(bob->lastSyncedMsgId(), "");
}

TEST(Conversations, ConcurrentCreationsOfOneIdShareTheFirstObject) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    for (int round = 0; round < 20; ++round) {
        const std::string id = "peer" + std::to_string(round);
        std::vector<std::shared_ptr<Conversation>> got(8);
        std::vector<std::thread> threads;
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                start.wait();
                got[i] = env.chat->conversationWithType(i % 2 ? id : "PEER" + std::to_string(round), CHAT, true);
            });
        }
        go.set_value();
        for (auto& t : threads) t.join();
        for (const auto& c : got) EXPECT_EQ(c, got[0]) << id;
        EXPECT_EQ(env.chat->conversationWithType(id, CHAT, false), got[0]);
    }
}

TEST(Conversations, ListEventsOnlyAfterTheFullLoadOneEachInOrder) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    ChatRecorder recorder(ChatRecorder::kState);
    env.chat->addListener(&recorder);
    env.chat->addListener(&recorder);  // once only

    env.chat->conversationWithType("early", CHAT, true);
    env.drainEvents();
    EXPECT_TRUE(recorder.events().empty());

    ASSERT_TRUE(env.database->insertMessage(textMessage("1", "early", 1, RECEIVE, false), false));
    auto all = env.chat->getConversations();  // the full load
    ASSERT_EQ(all.size(), 1u);
    env.chat->conversationWithType("b", CHAT, true);
    env.chat->conversationWithType("a", CHAT, true);
    env.chat->conversationWithType("A", CHAT, true);  // cached: no event
    env.chat->removeConversation("Nobody", false);     // nothing cached: no event
    env.chat->removeConversations({}, false);          // empty: no event
    env.chat->removeConversations({std::make_shared<Conversation>("ghost", CHAT, "")}, false);  // one event
    env.drainEvents();
    const std::vector<std::string> expected = {"conversations:b,early", "conversations:a,b,early",
                                               "conversations:a,b,early"};
    EXPECT_EQ(recorder.events(), expected);
    // After the load the list is in id order.
    auto list = env.chat->getConversations();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->conversationId(), "a");
    EXPECT_EQ(list[2]->conversationId(), "early");
    env.chat->removeListener(&recorder);
}

TEST(Conversations, CachedTotalsAgreeWithTheDatabaseAfterEveryOperation) {
    for (bool byServer : {true, false}) {
        SCOPED_TRACE(byServer ? "server time" : "local time");
        ChatEnv env;
        ASSERT_TRUE(env.open());
        env.sortByServerTime(byServer);
        auto c = env.chat->conversationWithType("bob", CHAT, true);
        ASSERT_TRUE(c);

        EXPECT_FALSE(c->insertMessage(nullptr));
        EXPECT_TRUE(c->insertMessage(textMessage("10", "bob", 100, RECEIVE, false)));
        EXPECT_TRUE(c->insertMessage(textMessage("11", "bob", 200, SEND, true)));
        EXPECT_TRUE(c->insertMessage(textMessage("12", "bob", 300, RECEIVE, false)));
        EXPECT_EQ(c->messagesCount(), 3);
        EXPECT_EQ(c->unreadMessagesCount(), 2);
        EXPECT_TRUE(c->insertMessage(textMessage("12", "bob", 300, RECEIVE, false)));  // duplicate (once stored)
        expectMatchesDatabase(env, c);
        EXPECT_TRUE(c->insertMessage(textMessage("12", "bob", 300, RECEIVE, false)));
        EXPECT_EQ(c->messagesCount(), 3);

        // Appending an older message moves it just after the latest.
        auto old = textMessage("13", "bob", 50, SEND, true);
        EXPECT_TRUE(c->appendMessage(old));
        EXPECT_EQ(byServer ? old->timestamp() : old->localTime(), 301);
        EXPECT_EQ(c->latestMessage(), old);
        // Inserting an older one counts it but keeps the latest.
        EXPECT_TRUE(c->insertMessage(textMessage("14", "bob", 10, RECEIVE, true)));
        EXPECT_EQ(c->latestMessage(), old);
        expectMatchesDatabase(env, c);

        const int unread = c->unreadMessagesCount();
        EXPECT_TRUE(c->markMessageAsRead("11", false));  // a read message marked unread
        EXPECT_EQ(c->unreadMessagesCount(), unread + 1);
        expectMatchesDatabase(env, c);
        EXPECT_FALSE(c->loadMessage("11")->isRead());
        EXPECT_FALSE(c->markMessageAsRead("10", false));  // already unread
        EXPECT_EQ(c->unreadMessagesCount(), unread + 1);
        EXPECT_FALSE(c->markMessageAsRead("nope", true));
        EXPECT_TRUE(c->markMessageAsRead("10", true));
        expectMatchesDatabase(env, c);

        EXPECT_TRUE(c->markAllMessagesAsRead(true));
        expectMatchesDatabase(env, c);
        EXPECT_EQ(c->unreadMessagesCount(), 0);
        // Marking a read conversation unread reaches the rows as well.
        EXPECT_TRUE(c->markAllMessagesAsRead(false));
        EXPECT_EQ(c->unreadMessagesCount(), c->messagesCount());
        expectMatchesDatabase(env, c);
        EXPECT_EQ(env.cli("SELECT count(*) FROM message WHERE isread=0;"), std::to_string(c->messagesCount()));

        EXPECT_TRUE(c->setExtField("pinned"));
        expectMatchesDatabase(env, c);

        // Removing through another conversation's object changes no count here.
        auto other = env.chat->conversationWithType("carol", CHAT, true);
        EXPECT_TRUE(other->removeMessage("14"));
        EXPECT_EQ(other->messagesCount(), 0);
        EXPECT_EQ(c->messagesCount(), 5);
        c->privatePart()->reload();
        EXPECT_EQ(c->messagesCount(), 4);
        EXPECT_TRUE(c->removeMessage(old->msgId()));
        EXPECT_EQ(c->messagesCount(), 3);
        EXPECT_FALSE(c->removeMessage("14"));
        expectMatchesDatabase(env, c);

        EXPECT_TRUE(c->clearAllMessages());
        EXPECT_EQ(c->messagesCount(), 0);
        EXPECT_EQ(c->latestMessage(), nullptr);
        expectMatchesDatabase(env, c);
    }
}

TEST(Conversations, ReadMessageMarkedReadConsumesTheStoredUnreadCount) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    auto c = env.chat->conversationWithType("bob", CHAT, true);
    ASSERT_TRUE(c->insertMessage(textMessage("1", "bob", 1, RECEIVE, true)));
    env.drainConversations();
    EXPECT_FALSE(c->markMessageAsRead("1", true));  // nothing stored in the row
    ASSERT_TRUE(env.database->updateConversationUnreadCount("bob", 2));
    c->privatePart()->reload();
    EXPECT_EQ(c->unreadMessagesCount(), 1);  // capped at the message count
    EXPECT_TRUE(c->markMessageAsRead("1", true));
    EXPECT_EQ(c->privatePart()->storedUnreadCount(), 1);
    EXPECT_EQ(c->unreadMessagesCount(), 0);
    EXPECT_EQ(env.cli("SELECT unreadcount FROM conversation WHERE id='bob';"), "1");
    // Marking every message read clears the row's count too.
    EXPECT_TRUE(c->markAllMessagesAsRead(true));
    expectMatchesDatabase(env, c);
    EXPECT_EQ(env.cli("SELECT unreadcount FROM conversation WHERE id='bob';"), "0");
}

TEST(Conversations, BatchAccountingCountsReceivedMessagesOnce) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    auto c = env.chat->conversationWithType("bob", CHAT, true);
    auto p = c->privatePart();
    EXPECT_FALSE(p->updateConversation({}));
    auto a = textMessage("1", "bob", 1, RECEIVE, false);
    auto b = textMessage("2", "bob", 2, RECEIVE, false);
    auto s = textMessage("3", "bob", 3, SEND, true);
    EXPECT_TRUE(p->updateConversation({a, b, s}));
    EXPECT_EQ(c->messagesCount(), 2);
    EXPECT_EQ(c->unreadMessagesCount(), 2);
    EXPECT_EQ(c->latestMessage(), s);
}

// A full read of the store whose totals of a conversation predate a batch that the live
// conversation counted since must not replace its totals: they lack that batch's rows. Totals
// read after the batch are taken, and the batch is not counted on top of them.
TEST(Conversations, TotalsReadBeforeACountedBatchAreNotTaken) {
    ChatEnv env;
    ASSERT_TRUE(env.open("bob"));
    auto batch = [](int first, int count) {
        QVChatManager::MessageList list;
        for (int i = first; i < first + count; ++i) {
            list.push_back(textMessage(std::to_string(i), "alice", i, RECEIVE, false));
        }
        return list;
    };
    auto store = [&](const QVChatManager::MessageList& list) {
        std::vector<bool> stored;
        uint64_t number = 0;
        EXPECT_TRUE(env.database->insertMessagesEach(list, false, stored, &number));
        EXPECT_NE(number, 0u);
        return number;
    };
    ASSERT_TRUE(env.database->insertConversation(std::make_shared<Conversation>("alice", CHAT, "")));
    store(batch(1, 5));
    auto alice = std::make_shared<Conversation>("alice", CHAT, "");
    ASSERT_TRUE(env.database->loadConversationInfo(alice));
    ASSERT_EQ(alice->unreadMessagesCount(), 5);
    QVMap<std::string, std::shared_ptr<Conversation>> live;
    live.set("alice", alice);

    // The read runs on; its totals for alice are read before the next batch is stored, and they
    // reach the live object only after the batch was counted on it.
    std::mutex lock;
    std::condition_variable changed;
    bool aliceRead = false;
    env.database->traceStatements([&](const std::string& sql) {
        if (sql.rfind("SELECT * FROM message WHERE conversation=? ORDER BY", 0) != 0) return;
        std::lock_guard<std::mutex> g(lock);
        aliceRead = true;
        changed.notify_all();
    });
    struct TraceOff {
        std::shared_ptr<QVDatabase> database;
        ~TraceOff() { database->traceStatements(nullptr); }
    } traceOff{env.database};
    std::thread reading;
    {
        std::lock_guard<std::recursive_mutex> applying(live.mutex());
        reading = std::thread([&] { env.database->loadAllConversationsFromDB(live); });
        bool read = false;
        {
            std::unique_lock<std::mutex> g(lock);
            read = platform::Clock::waitForMs(changed, g, 20000, [&] { return aliceRead; });
        }
        if (read) {
            const auto later = batch(6, 3);
            alice->privatePart()->updateConversation(later, store(later));
            EXPECT_EQ(alice->unreadMessagesCount(), 8);
        }
    }
    reading.join();
    ASSERT_TRUE(aliceRead);
    EXPECT_EQ(alice->unreadMessagesCount(), 8);
    EXPECT_EQ(alice->messagesCount(), 8);
    expectMatchesDatabase(env, alice);

    // A read after the batch is taken; the batch's report finds it already counted.
    const auto last = batch(9, 2);
    const uint64_t number = store(last);
    ASSERT_TRUE(env.database->loadConversationInfo(alice));
    EXPECT_EQ(alice->unreadMessagesCount(), 10);
    alice->privatePart()->updateConversation(last, number);
    EXPECT_EQ(alice->unreadMessagesCount(), 10);
    expectMatchesDatabase(env, alice);
}

// Received pages of unread texts from alice to bob, fed to bob's receive pass.
struct Pages {
    explicit Pages(ChatEnv& env) : env(env) {
        env.configManager->loginInfo().userName = std::string("bob");
    }
    // Stores a page of `count` texts (ids from `first` on); its report is posted to the callback
    // thread, which the caller may be holding.
    void store(uint64_t first, int count) {
        std::vector<std::unique_ptr<protocol::Message>> owned;
        std::vector<protocol::Message*> list;
        for (int i = 0; i < count; ++i) {
            owned.push_back(items::text(first + static_cast<uint64_t>(i), "alice", "bob").build());
            list.push_back(owned.back().get());
        }
        ASSERT_TRUE(env.chat->handleMessageList(list, false, ""));
    }
    std::string unreadRows() { return env.cli("SELECT count(*) FROM message WHERE conversation='alice' AND isread=0;", "bob"); }
    ChatEnv& env;
};

// Holds the callback thread (where a page's report counts it into its conversation) until
// released or destroyed.
class CallbackHold {
public:
    explicit CallbackHold(ChatEnv& env) : mEnv(env), mReleased(mRelease.get_future().share()) {
        std::promise<void> holding;
        auto held = holding.get_future();
        mEnv.session->callbackThread()->executeTask([&holding, released = mReleased] {
            holding.set_value();
            released.wait();
        });
        held.wait();
    }
    ~CallbackHold() { release(); }
    void release() {
        if (mOpen) return;
        mOpen = true;
        mRelease.set_value();
        mEnv.drainEvents();
    }

private:
    ChatEnv& mEnv;
    std::promise<void> mRelease;
    std::shared_future<void> mReleased;
    bool mOpen = false;
};

// A reload of the conversations that runs between a page's rows and its report (the login's
// first load does, while the first sync stores its pages and their reports wait their turn)
// reads the page's rows; the report then finds the conversation and must not count the page a
// second time, whether or not the page holds the latest message. Pages reported without a
// reload in between are still counted.
TEST(Conversations, AReloadBetweenAPagesRowsAndItsReportCountsThePageOnce) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "a conversation in the cache" : "a stored conversation the reload brings in");
        ChatEnv env;
        ASSERT_TRUE(env.open("bob"));
        Pages pages(env);
        int expected = 0;
        if (cached) {
            env.chat->getConversations();
            pages.store(100, 5);
            env.drainEvents();
            ASSERT_TRUE(env.chat->conversationWithType("alice", CHAT, true));
            expected = 5;
        } else {
            // Stored by an earlier login; this login's cache starts empty.
            ASSERT_TRUE(env.database->insertConversation(std::make_shared<Conversation>("alice", CHAT, "")));
            ASSERT_TRUE(env.chat->getConversations().empty());
        }
        {
            // Two pages stored while the reports of the first wait on the callback thread.
            CallbackHold hold(env);
            pages.store(200, 20);
            pages.store(300, 20);
            env.chat->loadAllConversationsFromDB();
            auto c = env.chat->conversationWithType("alice", CHAT, false);
            ASSERT_TRUE(c);
            EXPECT_EQ(c->unreadMessagesCount(), expected + 40);  // the rows the reload read
        }
        expected += 40;
        auto c = env.chat->conversationWithType("alice", CHAT, false);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->unreadMessagesCount(), expected);
        EXPECT_EQ(c->messagesCount(), expected);
        EXPECT_EQ(pages.unreadRows(), std::to_string(expected));
        expectMatchesDatabase(env, c);

        pages.store(400, 7);
        env.drainEvents();
        EXPECT_EQ(c->unreadMessagesCount(), expected + 7);
        expectMatchesDatabase(env, c);
    }
}

TEST(Conversations, RemovalLowerCasesTheIdForCacheRowsAndMessages) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    auto c = env.chat->conversationWithType("bob", CHAT, true);
    ASSERT_TRUE(c->insertMessage(textMessage("1", "bob", 1, RECEIVE, false)));
    env.drainConversations();
    env.chat->removeConversation("BOB", true);
    EXPECT_EQ(env.chat->conversationWithType("bob", CHAT, false), nullptr);
    EXPECT_EQ(env.cli("SELECT count(*) FROM conversation;"), "0");
    EXPECT_EQ(env.cli("SELECT count(*) FROM message;"), "0");
}

TEST(Conversations, PagesAndSearchesReadTheDatabase) {
    ChatEnv env;
    ASSERT_TRUE(env.open());
    auto c = env.chat->conversationWithType("bob", CHAT, true);
    for (int i = 1; i <= 5; ++i) c->insertMessage(textMessage(std::to_string(i), "bob", i * 10, RECEIVE, false));
    env.drainConversations();
    auto page = c->loadMoreMessages("4", 2, Conversation::SEARCH_DIRECTION_UP);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->msgId(), "2");
    EXPECT_EQ(page[1]->msgId(), "3");
    EXPECT_EQ(c->loadMoreMessages(std::string("text 5"), -1, 10, "", Conversation::SEARCH_DIRECTION_UP).size(), 1u);
    EXPECT_EQ(c->loadMoreMessages(0LL, 25LL, 10).size(), 2u);
    EXPECT_EQ(c->loadMessage("3")->msgId(), "3");
    ASSERT_TRUE(c->latestMessageFromOthers());
    EXPECT_EQ(c->latestMessageFromOthers()->msgId(), "5");
}

}  // namespace
}  // namespace quorvel::test
