// Message pages and searches against a reference sort of the same rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "src/message/qvimagemessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/database/db_test_util.h"

namespace quorvel::test {
namespace {

using Dir = QVConversation::QVMessageSearchDirection;
// UP pages hold rows before the reference point and DOWN pages rows after it. Both come back
// oldest first.
constexpr Dir UP = QVConversation::SEARCH_DIRECTION_UP;
constexpr Dir DOWN = QVConversation::SEARCH_DIRECTION_DOWN;

// The test's own copy of what was stored for one message, from which the expected pages are worked
// out without asking the database to sort.
struct Row {
    std::string id;
    std::string conversation;
    long long server = 0;
    long long local = 0;
    long long rowid = 0;
};

// Keeps the list's order, so comparing the result checks the sequence as well as which messages
// came back.
std::vector<std::string> ids(const QVDatabase::MessageList& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->msgId());
    return out;
}

// Stores 400 random messages in two conversations and keeps matching Row entries in memory.
// Expected pages are cut from a sort of those entries and compared with what the database returns.
class RandomPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.open());
        // The fixed seed gives the same rows on every run, so a failure can be repeated.
        std::mt19937 random(12345);
        QVDatabase::MessageList batch;
        for (int i = 0; i < 400; ++i) {
            Row r;
            r.id = "id" + std::to_string(i);
            // About a quarter of the rows go to another conversation; one of them in a page means
            // the conversation filter failed.
            r.conversation = random() % 4 == 0 ? "other" : "bob";
            r.server = static_cast<long long>(random() % 60);  // many ties
            // Drawn separately from the server time, so the two orderings differ and sorting by
            // the wrong column shows up.
            r.local = static_cast<long long>(random() % 60);
            auto m = std::make_shared<QVMessage>(r.id, QVMessage::CHAT_TYPE_CHAT);
            m->setConversationId(r.conversation);
            m->setTimestamp(r.server);
            m->setLocalTime(r.local);
            m->addBody(std::make_shared<QVTextMessageBody>("t"));
            batch.push_back(m);
            rows.push_back(r);
        }
        ASSERT_TRUE(env.database->insertMessages(batch, false));
        // Row ids break ties between equal times, so they are read back from the store rather than
        // assumed to follow the batch order.
        for (auto& r : rows) r.rowid = env.database->rowIdFromMsgId(r.id);
    }

    // The conversation's rows in (ordering column, rowid) order.
    std::vector<Row> sorted(bool byServer) const {
        std::vector<Row> out;
        for (const auto& r : rows) {
            if (r.conversation == "bob") out.push_back(r);
        }
        std::sort(out.begin(), out.end(), [byServer](const Row& a, const Row& b) {
            const long long ta = byServer ? a.server : a.local, tb = byServer ? b.server : b.local;
            // With only 60 distinct times, ties are common. Comparing row ids makes the order
            // total; std::sort alone may leave equal elements in any order.
            return ta != tb ? ta < tb : a.rowid < b.rowid;
        });
        return out;
    }

    // Cuts the expected page from order[begin, end). A negative count means no limit. When there
    // are too many rows, the ones nearest the reference stay: for a, b, c, d and count 2, UP keeps
    // c, d and DOWN keeps a, b.
    static std::vector<std::string> window(const std::vector<Row>& order, size_t begin, size_t end, int count,
                                           Dir direction) {
        std::vector<std::string> out;
        for (size_t i = begin; i < end; ++i) out.push_back(order[i].id);
        if (count >= 0 && out.size() > static_cast<size_t>(count)) {
            if (direction == UP) {
                out.erase(out.begin(), out.end() - count);
            } else {
                out.resize(static_cast<size_t>(count));
            }
        }
        return out;
    }

    DatabaseEnv env;
    std::vector<Row> rows;
};

TEST_F(RandomPages, EveryPageFormMatchesTheReferenceSort) {
    std::mt19937 random(99);
    for (bool byServer : {true, false}) {
        // Switches the ordering column on the open database, so both passes read the same stored
        // rows.
        env.sortByServerTime(byServer);
        const auto order = sorted(byServer);
        for (int round = 0; round < 40; ++round) {
            const size_t k = random() % order.size();
            // The cycle covers an empty page, small pages and no limit, each eight times in the 40
            // rounds.
            const int count = std::vector<int>{0, 1, 5, 20, -1}[round % 5];
            for (Dir direction : {UP, DOWN}) {
                SCOPED_TRACE(std::string(byServer ? "server" : "local") + " ref " + order[k].id + " count " +
                             std::to_string(count) + (direction == UP ? " up" : " down"));
                // The reference row itself is in neither page. Rows with the same time still fall
                // on one side or the other by row id, so paging by message id loses none of them.
                const auto expected = direction == UP ? window(order, 0, k, count, UP)
                                                      : window(order, k + 1, order.size(), count, DOWN);
                EXPECT_EQ(ids(env.database->loadMoreConversationMessages("bob", order[k].id, count, direction)),
                          expected);
                // Time form: strictly before or after the time.
                const long long t = byServer ? order[k].server : order[k].local;
                // Moves lo to the first row not before t and hi to just past the last row not
                // after t, so every row at t is left out. With times 3, 5, 5, 8 and t = 5, lo is 1
                // and hi is 3: UP draws on the 3, DOWN on the 8.
                size_t lo = 0, hi = order.size();
                while (lo < order.size() && (byServer ? order[lo].server : order[lo].local) < t) ++lo;
                while (hi > 0 && (byServer ? order[hi - 1].server : order[hi - 1].local) > t) --hi;
                const auto byTime = direction == UP ? window(order, 0, lo, count, UP)
                                                    : window(order, hi, order.size(), count, DOWN);
                EXPECT_EQ(ids(env.database->loadMoreConversationMessages("bob", t, count, direction)), byTime);
            }
        }
        // An empty id stands for the end of the conversation: UP gives the newest seven and DOWN
        // has nothing left to give. An unknown id gives an empty page instead of falling back to
        // the newest rows.
        EXPECT_EQ(ids(env.database->loadMoreConversationMessages("bob", "", 7, UP)),
                  window(order, 0, order.size(), 7, UP));
        EXPECT_TRUE(env.database->loadMoreConversationMessages("bob", "", 7, DOWN).empty());
        EXPECT_TRUE(env.database->loadMoreConversationMessages("bob", "nope", 7, UP).empty());
        const auto latest = env.database->conversationLatestMessage("bob");
        ASSERT_TRUE(latest);
        // Among rows sharing the highest time, the one with the greatest row id counts as latest.
        EXPECT_EQ(latest->msgId(), order.back().id);
        // Strictly between two times, newest first taken, returned oldest first.
        std::vector<std::string> range;
        for (const auto& r : order) {
            const long long t = byServer ? r.server : r.local;
            // Both bounds are exclusive, so times 11 to 29 qualify.
            if (t > 10 && t < 30) range.push_back(r.id);
        }
        if (range.size() > 6) range.erase(range.begin(), range.end() - 6);
        EXPECT_EQ(ids(env.database->loadMoreMessages("bob", 10, 30, 6)), range);
    }
    EXPECT_EQ(env.database->conversationMessagesCount("bob"), static_cast<int>(sorted(true).size()));
}

// Six messages in two conversations, chosen so that each search case below has a distinct answer.
// One sender name is itself a piece of SQL.
class Searches : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.open());
        // Times run from 100 to 105 in insertion order, all below the 1000 the searches start
        // from, so the start time excludes nothing.
        long long t = 100;
        auto add = [&](const std::string& id, const std::string& conversation, const std::string& from,
                       std::shared_ptr<QVMessageBody> body) {
            auto m = std::make_shared<QVMessage>(id, QVMessage::CHAT_TYPE_CHAT);
            m->setConversationId(conversation);
            m->setFrom(from);
            m->setTo("alice");
            m->setTimestamp(t++);
            m->addBody(std::move(body));
            // A failure here leaves only the lambda, but it is still fatal for SetUp, and the test
            // body is then not run.
            ASSERT_TRUE(env.database->insertMessage(m, false));
        };
        add("t1", "bob", "bob", std::make_shared<QVTextMessageBody>("Hello there"));
        add("t2", "bob", "alice", std::make_shared<QVTextMessageBody>("abc"));
        add("t3", "bob", "bob", std::make_shared<QVTextMessageBody>("don't panic"));
        add("i1", "bob", "bob", std::make_shared<QVImageMessageBody>());
        add("t4", "carol", "carol", std::make_shared<QVTextMessageBody>("hello carol"));
        add("t5", "bob", "x%' OR 1=1 OR '", std::make_shared<QVTextMessageBody>("odd sender"));
    }
    // Searches back from time 1000 without a limit. An empty conversation, word or sender drops
    // that condition.
    std::vector<std::string> keyword(const std::string& conversation, const std::string& word,
                                     const std::string& sender = "") {
        return ids(env.database->loadMoreConversationMessages(conversation, 1000, word, -1, sender, UP));
    }
    DatabaseEnv env;
};

TEST_F(Searches, PatternsAreBoundAndKeepTheirWildcards) {
    // Taken first and compared at the end, to show that none of the search texts changed either
    // table.
    const std::string before = env.cli("SELECT count(*) FROM message; SELECT count(*) FROM conversation;");
    struct Case {
        std::string conversation, word, sender;
        std::vector<std::string> expected;
    };
    // Expected ids are listed oldest first. A word restricts the search to text messages, so "%"
    // leaves out i1, while a search by sender alone includes it. Word and sender must both match:
    // "panic" is in t3, but bob sent that, so asking for alice finds nothing.
    const std::vector<Case> cases = {
        {"bob", "hello", "", {"t1"}},               // ASCII letters match without case
        {"bob", "a_c", "", {"t2"}},                 // "_" stays a wildcard
        {"bob", "don't", "", {"t3"}},               // a quote is just a character
        {"bob", "x%' OR 1=1 OR '", "", {}},         // changes no statement
        {"bob", "%", "", {"t1", "t2", "t3", "t5"}},  // every text message of bob
        {"", "hello", "", {"t1", "t4"}},            // every conversation
        {"bob", "", "bob", {"t1", "t3", "i1"}},
        {"bob", "", "x%' OR 1=1 OR '", {"t5"}},
        {"bob", "panic", "alice", {}},
        {"bob", "", "' OR ''='", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyword(c.conversation, c.word, c.sender), c.expected) << c.word << " / " << c.sender;
    }
    // This overload filters by body type instead of a word.
    EXPECT_EQ(ids(env.database->loadMoreConversationMessages("bob", 1000, QVMessageBody::IMAGE, -1, "", UP)),
              std::vector<std::string>{"i1"});
    EXPECT_EQ(ids(env.database->loadMoreConversationMessages("", 1000, 9, -1, "carol", UP)),
              std::vector<std::string>{"t4"});  // an unknown type searches text
    EXPECT_EQ(ids(env.database->loadMoreConversationMessages("bob", 1000, QVMessageBody::TEXT, 2, "'; DROP TABLE "
                                                                                              "message; --",
                                                             UP)),
              std::vector<std::string>{});
    EXPECT_TRUE(keyword("bob", std::string(2000, 'a')).empty());  // over the length cap
    EXPECT_EQ(env.cli("SELECT count(*) FROM message; SELECT count(*) FROM conversation;"), before);
    // Storing messages creates no conversation rows, hence the 0.
    EXPECT_EQ(before, "6\n0");
}

TEST_F(Searches, LatestFromOthersSkipsTheCurrentUser) {
    auto mine = std::make_shared<QVMessage>("mine", QVMessage::CHAT_TYPE_CHAT);
    mine->setConversationId("bob");
    mine->setFrom("alice");
    // Later than every fixture message, so this one is the latest overall and the next look-up has
    // to pass over it.
    mine->setTimestamp(500);
    mine->addBody(std::make_shared<QVTextMessageBody>("latest of all"));
    ASSERT_TRUE(env.database->insertMessage(mine, false));
    EXPECT_EQ(env.database->conversationLatestMessage("bob")->msgId(), "mine");
    auto m = env.database->conversationLatestMessageFromOthers("bob");
    ASSERT_TRUE(m);
    // t5, at time 105, is the newest message in the conversation that alice did not send.
    EXPECT_EQ(m->msgId(), "t5");
    EXPECT_EQ(env.database->conversationLatestMessageFromOthers("nobody"), nullptr);
    // Nothing was marked read, and the user's own messages count too: t1, t2, t3, i1, t5 and
    // "mine" make six, while t4 belongs to carol.
    EXPECT_EQ(env.database->conversationUnreadMessagesCount("bob"), 6);
}

}  // namespace
}  // namespace quorvel::test
