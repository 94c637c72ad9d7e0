// The conversation store: rows, totals computed from message rows, and the full load.

#include <gtest/gtest.h>

#include <map>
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

}  // namespace
}  // namespace quorvel::test
