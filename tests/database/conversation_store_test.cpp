// The conversation store: rows, totals computed from message rows, and the full load.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>
#include <random>

#include "src/message/qvtextmessagebody.h"
#include "tests/database/db_test_util.h"

namespace quorvel::test {
namespace {

using Conversation = QVConversation;

std::shared_ptr<QVMessage> message(const std::string& id, const std::string& conversation, long long time, bool read) {
    auto m = std::make_shared<QVMessage>(id, QVMessage::CHAT_TYPE_CHAT);
    m->setConversationId(conversation);
    m->setTimestamp(time);
    m->setLocalTime(1000 - time);
    m->setIsRead(read);
    m->addBody(std::make_shared<QVTextMessageBody>(id));
    return m;
}

std::shared_ptr<Conversation> conversation(const std::string& id, const std::string& ext = "") {
    return std::make_shared<Conversation>(id, Conversation::CONVERSATION_TYPE_CHAT, ext);
}

TEST(ConversationStore, CountsComeFromMessageRowsAndTheStoredUnreadCount) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    QVDatabase::MessageList batch;
    for (int i = 0; i < 10; ++i) batch.push_back(message("m" + std::to_string(i), "bob", i, i < 4));
    ASSERT_TRUE(env.database->insertMessages(batch, false));
    ASSERT_TRUE(env.database->insertConversation(conversation("Bob", "ext1")));
    ASSERT_TRUE(env.database->insertConversation(conversation("bob", "other")));  // kept as it was
    ASSERT_TRUE(env.database->updateConversationUnreadCount("BOB", 3));

    auto c = conversation("bob");
    ASSERT_TRUE(env.database->loadConversationInfo(c));
    EXPECT_EQ(c->messagesCount(), 10);
    EXPECT_EQ(c->unreadMessagesCount(), 9);
    EXPECT_EQ(c->extField(), "ext1");
    ASSERT_TRUE(c->latestMessage());
    EXPECT_EQ(c->latestMessage()->msgId(), "m9");
    auto latest = c->latestMessage();
    ASSERT_TRUE(env.database->updateConversationUnreadCount("bob", 8));
    ASSERT_TRUE(env.database->loadConversationInfo(c));
    EXPECT_EQ(c->unreadMessagesCount(), 10);  // never above the message count
    EXPECT_EQ(c->latestMessage(), latest);     // the same message keeps its object

    // By local time the latest is the oldest by server time.
    env.sortByServerTime(false);
    ASSERT_TRUE(env.database->loadConversationInfo(c));
    EXPECT_EQ(c->latestMessage()->msgId(), "m0");

    auto rowOnly = conversation("dave", "");
    ASSERT_TRUE(env.database->insertConversation(conversation("dave", "d")));
    EXPECT_TRUE(env.database->loadConversationInfo(rowOnly));
    EXPECT_EQ(rowOnly->extField(), "d");
    EXPECT_EQ(rowOnly->messagesCount(), 0);
    EXPECT_FALSE(env.database->loadConversationInfo(conversation("nobody")));
}

TEST(ConversationStore, FullLoadMatchesTheGroupedSelectAndKeepsLiveObjects) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    std::mt19937 random(7);
    QVDatabase::MessageList batch;
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 300; ++i) {
        batch.push_back(message("m" + std::to_string(i), ids[random() % ids.size()],
                                static_cast<long long>(random() % 1000), random() % 3 == 0));
    }
    ASSERT_TRUE(env.database->insertMessages(batch, false));
    for (const auto& id : {"a", "b", "c", "d"}) ASSERT_TRUE(env.database->insertConversation(conversation(id)));
    ASSERT_TRUE(env.database->insertConversation(conversation("   ")));  // blank ids are never returned
    ASSERT_TRUE(env.database->insertConversation(conversation("empty")));  // no messages: not returned
    ASSERT_TRUE(env.database->updateConversationUnreadCount("a", 2));

    QVMap<std::string, std::shared_ptr<QVConversation>> live;
    auto handedOut = conversation("b");
    live.set("b", handedOut);
    const auto loaded = env.database->loadAllConversationsFromDB(live);

    // The same grouped statement through the command line ("e" has messages but no row).
    const std::string cli = env.cli(
        "SELECT m.conversation, COUNT(*), MIN(COUNT(*), COUNT(*) + IFNULL(c.unreadcount, 0) - SUM(m.isread)) FROM "
        "message m JOIN conversation c ON c.id = m.conversation GROUP BY m.conversation ORDER BY m.conversation;");
    std::string mine;
    std::map<std::string, std::shared_ptr<QVConversation>> byId;
    for (const auto& c : loaded) byId[c->conversationId()] = c;
    for (const auto& [id, c] : byId) {
        mine += id + "|" + std::to_string(c->messagesCount()) + "|" + std::to_string(c->unreadMessagesCount()) + "\n";
    }
    if (!mine.empty()) mine.pop_back();
    EXPECT_EQ(mine, cli);
    EXPECT_EQ(loaded.size(), 4u);
    EXPECT_EQ(byId["b"], handedOut);  // refreshed in place
    EXPECT_GT(handedOut->messagesCount(), 0);
    for (const auto& [id, c] : byId) {
        const std::string latest = env.cli("SELECT msgid FROM message WHERE conversation='" + id +
                                           "' ORDER BY servertime DESC, rowid DESC LIMIT 1;");
        ASSERT_TRUE(c->latestMessage());
        EXPECT_EQ(env.cli("SELECT servertime FROM message WHERE msgid='" + c->latestMessage()->msgId() + "';"),
                  env.cli("SELECT servertime FROM message WHERE msgid='" + latest + "';"));
    }
}

TEST(ConversationStore, RemoveConversationAndItsMessages) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessages({message("m1", "bob", 1, false), message("m2", "carol", 2, false)}, false));
    ASSERT_TRUE(env.database->insertConversations({conversation("bob"), conversation("carol")}));
    ASSERT_TRUE(env.database->removeConversation("BOB", false));
    EXPECT_EQ(env.cli("SELECT id FROM conversation; SELECT count(*) FROM message;"), "carol\n2");
    ASSERT_TRUE(env.database->removeConversation("carol", true));
    EXPECT_EQ(env.cli("SELECT count(*) FROM conversation; SELECT msgid FROM message;"), "0\nm1");
    ASSERT_TRUE(env.database->updateConversationExt("nobody", "x"));
    EXPECT_FALSE(env.database->updateConversationExt("", "x"));
    EXPECT_EQ(env.cli("PRAGMA integrity_check;"), "ok");
}

// Passes every call on to the database after checking, from another thread, that the calling
// conversation does not hold its lock (the database takes its own lock first, then a
// conversation's: a call the other way round could deadlock).
class LockCheckingStore : public QVConversationStore {
public:
    explicit LockCheckingStore(std::shared_ptr<QVDatabase> db) : mDb(std::move(db)) {}
    void watch(const std::shared_ptr<QVConversationPrivate>& conversation) { mWatched = conversation; }
    std::vector<std::string> violations() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mViolations;
    }

    bool sortsMessagesByServerTime() const override { return mDb->sortsMessagesByServerTime(); }
    bool isMessageAlreadyExist(const std::string& id) override { return check("isMessageAlreadyExist", [&] { return mDb->isMessageAlreadyExist(id); }); }
    bool insertMessage(std::shared_ptr<QVMessage> m, bool cache) override { return check("insertMessage", [&] { return mDb->insertMessage(m, cache); }); }
    bool updateMessage(std::shared_ptr<QVMessage> m) override { return check("updateMessage", [&] { return mDb->updateMessage(m); }); }
    bool removeMessage(const std::string& id) override { return check("removeMessage", [&] { return mDb->removeMessage(id); }); }
    void removeMessageAttachments(std::shared_ptr<QVMessage> m) override {
        check("removeMessageAttachments", [&] { mDb->removeMessageAttachments(m); return true; });
    }
    std::shared_ptr<QVMessage> loadMessage(const std::string& id) override { return check("loadMessage", [&] { return mDb->loadMessage(id); }); }
    bool markMessageAsRead(const std::string& id, bool read) override { return check("markMessageAsRead", [&] { return mDb->markMessageAsRead(id, read); }); }
    bool markConversationAllMessagesAsRead(const std::string& c, bool read) override {
        return check("markConversationAllMessagesAsRead", [&] { return mDb->markConversationAllMessagesAsRead(c, read); });
    }
    bool clearAllConversationMessages(const std::string& c) override { return check("clearAllConversationMessages", [&] { return mDb->clearAllConversationMessages(c); }); }
    bool updateConversationExt(const std::string& c, const std::string& ext) override { return check("updateConversationExt", [&] { return mDb->updateConversationExt(c, ext); }); }
    bool updateConversationUnreadCount(const std::string& c, int n) override { return check("updateConversationUnreadCount", [&] { return mDb->updateConversationUnreadCount(c, n); }); }
    bool loadConversationInfo(QVConversationPrivate* c) override { return check("loadConversationInfo", [&] { return mDb->loadConversationInfo(c); }); }
    std::shared_ptr<QVMessage> conversationLatestMessage(const std::string& c) override { return check("conversationLatestMessage", [&] { return mDb->conversationLatestMessage(c); }); }
    std::shared_ptr<QVMessage> conversationLatestMessageFromOthers(const std::string& c) override {
        return check("conversationLatestMessageFromOthers", [&] { return mDb->conversationLatestMessageFromOthers(c); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, const std::string& ref, int n, QVMessageSearchDirection d) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, ref, n, d); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, long long t, int n, QVMessageSearchDirection d) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, t, n, d); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, long long t, int type, int n, const std::string& s,
                                             QVMessageSearchDirection d) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, t, type, n, s, d); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, long long t, const std::string& k, int n,
                                             const std::string& s, QVMessageSearchDirection d) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, t, k, n, s, d); });
    }
    MessageList loadMoreMessages(const std::string& c, long long a, long long b, int n) override {
        return check("loadMoreMessages", [&] { return mDb->loadMoreMessages(c, a, b, n); });
    }

private:
    template <class Call>
    std::invoke_result_t<Call> check(const char* name, Call call) {
        if (auto watched = mWatched.lock()) {
            const bool free = std::async(std::launch::async, [&] {
                                  if (!watched->mutex().try_lock()) return false;
                                  watched->mutex().unlock();
                                  return true;
                              }).get();
            if (!free) {
                std::lock_guard<std::mutex> g(mMutex);
                mViolations.push_back(name);
            }
        }
        return call();
    }

    std::shared_ptr<QVDatabase> mDb;
    std::weak_ptr<QVConversationPrivate> mWatched;
    mutable std::mutex mMutex;
    std::vector<std::string> mViolations;
};

TEST(ConversationStore, AConversationNeverCallsTheStoreWhileHoldingItsLock) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto store = std::make_shared<LockCheckingStore>(env.database);
    auto c = conversation("bob");
    auto p = c->privatePart();
    p->setDatabase(store);  // no queue: every write runs on this thread
    store->watch(p);
    ASSERT_TRUE(env.database->insertConversation(c));
    // Every operation, including the paths that re-read totals: a duplicate insert's recount, the
    // removal of the latest message, and a read message marked read again.
    ASSERT_TRUE(c->insertMessage(message("m1", "bob", 1, false)));
    ASSERT_TRUE(c->appendMessage(message("m2", "bob", 2, true)));
    ASSERT_TRUE(env.database->insertMessage(message("m3", "bob", 3, false), false));
    ASSERT_TRUE(c->insertMessage(message("m3", "bob", 3, false)));  // stored already
    p->reload();
    ASSERT_TRUE(env.database->updateConversationUnreadCount("bob", 2));
    p->reload();
    EXPECT_TRUE(c->markMessageAsRead("m2", true));  // consumes one stored unread count
    EXPECT_TRUE(c->markMessageAsRead("m1", true));
    EXPECT_TRUE(c->removeMessage("m3"));            // the latest
    EXPECT_TRUE(c->setExtField("x"));
    EXPECT_TRUE(c->markAllMessagesAsRead(false));
    EXPECT_TRUE(c->updateMessage(env.database->loadMessage("m1")));
    EXPECT_FALSE(c->loadMoreMessages("", 10, Conversation::SEARCH_DIRECTION_UP).empty());
    EXPECT_TRUE(c->clearAllMessages());
    EXPECT_EQ(c->messagesCount(), 0);
    EXPECT_TRUE(store->violations().empty()) << ::testing::PrintToString(store->violations());
}

// The send path writes a message at once: the insert itself tells a stored id apart, the
// conversation counts only a row it added, and a message stored before keeps its times.
TEST(ConversationStore, AMessageWrittenAtOnceIsCountedOnlyWhenItsRowIsNew) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    auto c = conversation("bob");
    auto p = c->privatePart();
    p->setDatabase(env.database);
    ASSERT_TRUE(env.database->insertConversation(c));

    auto first = message("m1", "bob", 50, false);
    EXPECT_EQ(env.database->insertNewMessage(first), QVConversationStore::NewMessage::STORED);
    EXPECT_EQ(env.database->insertNewMessage(first), QVConversationStore::NewMessage::ALREADY_STORED);
    // A row stored without a cache entry is told apart by the insert alone.
    ASSERT_TRUE(env.database->insertMessage(message("m2", "bob", 10, true), false));
    EXPECT_EQ(env.database->insertNewMessage(message("m2", "bob", 10, true)),
              QVConversationStore::NewMessage::ALREADY_STORED);
    EXPECT_EQ(env.cli("SELECT count(*) FROM message;"), "2");
    ASSERT_TRUE(env.database->loadConversationInfo(c));
    ASSERT_EQ(c->messagesCount(), 2);

    auto sent = message("m3", "bob", 60, true);
    ASSERT_EQ(p->appendMessageNow(sent), QVConversationStore::NewMessage::STORED);
    EXPECT_EQ(c->messagesCount(), 3);
    EXPECT_EQ(c->latestMessage(), sent);
    ASSERT_EQ(p->appendMessageNow(sent), QVConversationStore::NewMessage::ALREADY_STORED);  // sent again
    EXPECT_EQ(c->messagesCount(), 3);
    // Another object of a stored id, older than the latest: not counted, not moved after it.
    auto again = message("m2", "bob", 10, true);
    ASSERT_EQ(p->appendMessageNow(again), QVConversationStore::NewMessage::ALREADY_STORED);
    EXPECT_EQ(c->messagesCount(), 3);
    EXPECT_EQ(again->timestamp(), 10);
    EXPECT_EQ(env.cli("SELECT servertime FROM message WHERE msgid='m2';"), "10");
    EXPECT_EQ(env.cli("SELECT count(*) FROM message;"), "3");

    env.database->close();
    EXPECT_EQ(env.database->insertNewMessage(message("m4", "bob", 70, true)), QVConversationStore::NewMessage::FAILED);
}

}  // namespace
}  // namespace quorvel::test
