// The conversation store: rows, totals computed from message rows, and the full load.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <random>
#include <set>
#include <vector>

#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvutil.h"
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
    MessageList loadMoreConversationMessages(const std::string& c, const std::string& ref, int n, QVMessageSearchDirection d,
                                             std::string* f) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, ref, n, d, f); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, long long t, int n, QVMessageSearchDirection d,
                                             std::string* f) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, t, n, d, f); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, long long t, int type, int n, const std::string& s,
                                             QVMessageSearchDirection d, std::string* f) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, t, type, n, s, d, f); });
    }
    MessageList loadMoreConversationMessages(const std::string& c, long long t, const std::string& k, int n,
                                             const std::string& s, QVMessageSearchDirection d, std::string* f) override {
        return check("loadMore", [&] { return mDb->loadMoreConversationMessages(c, t, k, n, s, d, f); });
    }
    MessageList loadMoreMessages(const std::string& c, long long a, long long b, int n, std::string* f) override {
        return check("loadMoreMessages", [&] { return mDb->loadMoreMessages(c, a, b, n, f); });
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


// --- the list against the full scan of the message table ---

// A read-only handle on the store's file, beside the store's own connection.
class RawFile {
public:
    explicit RawFile(const std::string& file, bool writable = false) {
        sqlite3_open_v2(file.c_str(), &mDb, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
    }
    ~RawFile() { sqlite3_close_v2(mDb); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
    sqlite3* db() const { return mDb; }

    // Every row of `sql` (with `text` bound to each parameter), its columns as text ("" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql, const std::string& text = "") {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(mDb, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(mDb);
        if (!s) return out;
        for (int i = 1; i <= sqlite3_bind_parameter_count(s); ++i) {
            sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const auto* t = sqlite3_column_text(s, c);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        return out;
    }

private:
    sqlite3* mDb = nullptr;
};

// What one listed conversation shows: message count, unread count, the latest message's id and
// ordering time.
struct Shown {
    long long total = 0;
    long long unread = 0;
    std::string latestId;
    long long latestTime = 0;
    bool operator==(const Shown& o) const {
        return total == o.total && unread == o.unread && latestId == o.latestId && latestTime == o.latestTime;
    }
};
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{total " << s.total << ", unread " << s.unread << ", latest " << s.latestId << " @" << s.latestTime
               << "}";
}

// The list as the grouped scan of every message row computes it: one group per conversation
// value, its MAX of the ordering column, COUNT(*) and SUM(isread), joined to the conversation rows
// by lower-cased id (the first row of an id and the first group of a key win; blank ids never
// show). Among rows that share the greatest time, the latest is the newest row, as the pages
// order them.
std::map<std::string, Shown> scannedList(const std::string& file, const std::string& column) {
    RawFile raw(file);
    std::map<std::string, long long> stored;
    for (const auto& row : raw.rows("SELECT id, IFNULL(unreadcount, 0) FROM conversation ORDER BY rowid")) {
        if (QVStringUtil::trimWhiteSpace(row[0]).empty()) continue;
        stored.emplace(QVStringUtil::lowercaseString(row[0]), std::stoll(row[1]));
    }
    std::map<std::string, Shown> out;
    for (const auto& group :
         raw.rows("SELECT conversation, MAX(" + column + "), COUNT(*), IFNULL(SUM(isread), 0) FROM message GROUP BY "
                  "conversation ORDER BY conversation")) {
        const std::string key = QVStringUtil::lowercaseString(group[0]);
        auto row = stored.find(key);
        if (row == stored.end() || out.count(key)) continue;
        Shown shown;
        shown.total = std::stoll(group[2]);
        shown.unread = std::min(shown.total, shown.total + row->second - std::stoll(group[3]));
        shown.latestTime = std::stoll(group[1]);
        shown.latestId = raw.rows("SELECT msgid FROM message WHERE conversation=? ORDER BY " + column +
                                      " DESC, rowid DESC LIMIT 1",
                                  group[0])
                             .at(0)
                             .at(0);
        out.emplace(key, shown);
    }
    return out;
}

Shown shownOf(const QVConversation& c, bool byServerTime) {
    Shown shown;
    shown.total = c.messagesCount();
    shown.unread = c.unreadMessagesCount();
    if (auto latest = c.latestMessage()) {
        shown.latestId = latest->msgId();
        shown.latestTime = byServerTime ? latest->timestamp() : latest->localTime();
    }
    return shown;
}

std::map<std::string, Shown> listedBy(QVDatabase& database, bool byServerTime) {
    QVMap<std::string, std::shared_ptr<QVConversation>> live;
    std::map<std::string, Shown> out;
    for (const auto& c : database.loadAllConversationsFromDB(live)) {
        EXPECT_TRUE(out.emplace(c->conversationId(), shownOf(*c, byServerTime)).second) << c->conversationId();
    }
    return out;
}

// Random inserts, read marks (one message, a whole conversation, back to unread), deletes and
// recalls (a recall removes the message), stored unread counts, removed and re-added
// conversations; after every few steps the list and the single-conversation load equal the
// full scan. Times come from a small range, so that several rows share the greatest time.
TEST(ConversationStore, ListedCountsEqualTheFullScanAfterAnySequenceOfChanges) {
    const std::vector<std::string> ids = {"amy", "bob", "carol", "dave", "eve"};
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        DatabaseEnv env;
        const bool byServer = seed % 2 == 1;
        env.sortByServerTime(byServer);
        const std::string column = byServer ? "servertime" : "msgtime";
        ASSERT_TRUE(env.open());
        for (size_t i = 0; i + 1 < ids.size(); ++i) ASSERT_TRUE(env.database->insertConversation(conversation(ids[i])));
        std::mt19937 random(seed);
        auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
        std::vector<std::string> messageIds;
        int next = 0;
        auto fresh = [&] {
            const std::string id = "m" + std::to_string(next++);
            messageIds.push_back(id);
            return message(id, ids[pick(ids.size())], static_cast<long long>(pick(40)), pick(3) == 0);
        };
        auto anyMessage = [&] { return messageIds.empty() ? std::string("none") : messageIds[pick(messageIds.size())]; };
        for (int step = 1; step <= 240; ++step) {
            switch (pick(9)) {
            case 0:
            case 1:
                env.database->insertMessage(fresh(), false);
                break;
            case 2: {
                QVDatabase::MessageList batch;
                for (size_t n = 1 + pick(4); n > 0; --n) batch.push_back(fresh());
                env.database->insertMessages(batch, false);
                break;
            }
            case 3:
                env.database->markMessageAsRead(anyMessage(), pick(4) != 0);
                break;
            case 4:
                env.database->markConversationAllMessagesAsRead(ids[pick(ids.size())], pick(2) == 0);
                break;
            case 5: {  // a delete or a recall
                const std::string id = anyMessage();
                env.database->removeMessage(id);
                messageIds.erase(std::remove(messageIds.begin(), messageIds.end(), id), messageIds.end());
                break;
            }
            case 6:
                env.database->updateConversationUnreadCount(ids[pick(ids.size())], static_cast<int>(pick(6)));
                break;
            case 7:
                if (pick(3) == 0) {
                    env.database->removeConversation(ids[pick(ids.size())], pick(2) == 0);
                } else {
                    env.database->insertConversation(conversation(ids[pick(ids.size())]));
                }
                break;
            default: {  // a message's read flag changed through the whole-row update
                auto m = env.database->loadMessage(anyMessage());
                if (m) {
                    m->setIsRead(!m->isRead());
                    env.database->updateMessage(m);
                }
                break;
            }
            }
            if (step % 8 != 0) continue;
            SCOPED_TRACE("step " + std::to_string(step));
            const auto expected = scannedList(env.file(), column);
            ASSERT_EQ(listedBy(*env.database, byServer), expected);
            // One conversation at a time, as a newly made conversation object loads itself.
            for (const auto& id : ids) {
                auto c = conversation(id);
                const bool found = env.database->loadConversationInfo(c);
                RawFile raw(env.file());
                const bool hasRow = !raw.rows("SELECT 1 FROM conversation WHERE id=?", id).empty();
                const bool hasMessages = !raw.rows("SELECT 1 FROM message WHERE conversation=?", id).empty();
                EXPECT_EQ(found, hasRow || hasMessages) << id;
                auto listed = expected.find(id);
                if (listed != expected.end()) {
                    EXPECT_EQ(shownOf(*c, byServer), listed->second) << id;
                }
                if (!hasMessages) {
                    EXPECT_EQ(c->messagesCount(), 0) << id;
                }
            }
        }
    }
}

// A conversation value stored as a blob (no writer of this library makes one) sorts after every
// text, and the list's step from one value to the next cannot pass it: the list ends there.
TEST(ConversationStore, AConversationValueThatIsNotTextEndsTheList) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertMessages({message("m1", "bob", 1, false), message("m2", "carol", 2, true)}, false));
    ASSERT_TRUE(env.database->insertConversations({conversation("bob"), conversation("carol")}));
    {
        RawFile raw(env.file(), true);
        ASSERT_EQ(sqlite3_exec(raw.db(),
                               "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, status, msgbody, "
                               "servertime) VALUES ('m3', 3, 1, X'626f62', 0, 2, '{\"bodies\":[]}', 3)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    const auto listed = listedBy(*env.database, true);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("bob").total, 1);
    EXPECT_EQ(listed.at("carol").unread, 0);
}

// The query plans of every statement the store ran on the message table: none steps through the
// whole table or one of its whole indexes.
std::vector<std::string> fullPassesOver(const std::string& file, const std::set<std::string>& statements) {
    RawFile raw(file);
    std::vector<std::string> found;
    for (const auto& sql : statements) {
        if (sql.find("message") == std::string::npos) continue;
        for (const auto& row : raw.rows("EXPLAIN QUERY PLAN " + sql)) {
            const std::string& detail = row.back();
            // "SCAN message ..." walks the table or a whole index; the partial index of sends in
            // flight holds those rows alone.
            if (detail.rfind("SCAN message", 0) == 0 && detail.find("message_unfinished_index") == std::string::npos) {
                found.push_back(sql + "  ->  " + detail);
            }
        }
    }
    return found;
}

// Stores of 0, 10,000 and 100,000 messages in 1,000 conversations (the million is the
// benchmark's), filled with direct SQL. Opening (the login's part) and the list read through
// indexes, and the list and a 20-message page equal the scan's results; sends left in flight are
// failed at open.
TEST(ConversationStore, OpenListAndPageReadThroughIndexesAtEveryStoreSize) {
    for (const int count : {0, 10000, 100000}) {
        SCOPED_TRACE(std::to_string(count) + " messages");
        DatabaseEnv env;
        ASSERT_TRUE(env.open());
        env.database->close();
        {
            RawFile raw(env.file(), true);
            sqlite3_exec(raw.db(), "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(raw.db(), "INSERT INTO conversation (id, type, ext, unreadcount) VALUES (?, 0, '', ?)", -1,
                               &s, nullptr);
            for (int c = 0; c < 1000; ++c) {
                const std::string id = "peer" + std::to_string(c);
                sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(s, 2, c % 7 == 0 ? 2 : 0);
                sqlite3_step(s);
                sqlite3_reset(s);
            }
            sqlite3_finalize(s);
            sqlite3_prepare_v2(raw.db(),
                               "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, "
                               "isdelivered, islistened, status, msgbody, msgtype, bodytype, servertime) VALUES (?, ?, ?, "
                               "?, ?, 0, 0, 0, ?, ?, 0, 0, ?)",
                               -1, &s, nullptr);
            for (int i = 0; i < count; ++i) {
                const std::string id = "m" + std::to_string(i);
                const std::string peer = "peer" + std::to_string(i % 1000);
                const std::string body = "{\"from\":\"" + peer + "\",\"to\":\"alice\",\"bodies\":[{\"type\":\"txt\","
                                         "\"msg\":\"" + id + "\"}]}";
                const bool sent = i % 2 == 0;
                sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(s, 2, 5000000 - i);  // local time runs against server time
                sqlite3_bind_int(s, 3, sent ? 0 : 1);
                sqlite3_bind_text(s, 4, peer.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(s, 5, i % 3 == 0 ? 1 : 0);
                sqlite3_bind_int(s, 6, sent && i % 1000 == 0 ? 1 : 2);  // a few sends in flight
                sqlite3_bind_text(s, 7, body.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(s, 8, 1700000000000LL + i);
                sqlite3_step(s);
                sqlite3_reset(s);
            }
            sqlite3_finalize(s);
            ASSERT_EQ(sqlite3_exec(raw.db(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        }

        std::set<std::string> statements;
        env.database->traceStatements([&](const std::string& sql) { statements.insert(sql); });
        struct TraceOff {
            std::shared_ptr<QVDatabase> database;
            ~TraceOff() { database->traceStatements(nullptr); }
        } traceOff{env.database};
        ASSERT_TRUE(env.open());
        RawFile raw(env.file());
        EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM message WHERE msgdirection=0 AND status IN (0, 1)").at(0).at(0), "0");
        EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM message WHERE status=3").at(0).at(0), std::to_string((count + 999) / 1000));

        for (const bool byServer : {true, false}) {
            SCOPED_TRACE(byServer ? "by server time" : "by local time");
            env.sortByServerTime(byServer);
            const auto listed = listedBy(*env.database, byServer);
            EXPECT_EQ(listed.size(), count == 0 ? 0u : 1000u);
            EXPECT_EQ(listed, scannedList(env.file(), byServer ? "servertime" : "msgtime"));

            const std::string column = byServer ? "servertime" : "msgtime";
            const auto page = env.database->loadMoreConversationMessages(
                "peer7", std::string(), 20, QVConversation::SEARCH_DIRECTION_UP);
            std::vector<std::string> pageIds;
            for (const auto& m : page) pageIds.push_back(m->msgId());
            std::vector<std::string> expectedIds;
            for (const auto& row : raw.rows("SELECT msgid FROM message WHERE conversation=? ORDER BY " + column +
                                                " DESC, rowid DESC LIMIT 20",
                                            "peer7")) {
                expectedIds.push_back(row[0]);
            }
            std::reverse(expectedIds.begin(), expectedIds.end());  // a page reads oldest first
            EXPECT_EQ(pageIds, expectedIds);
        }
        const auto passes = fullPassesOver(env.file(), statements);
        EXPECT_TRUE(passes.empty()) << ::testing::PrintToString(passes);
    }
}

}  // namespace
}  // namespace quorvel::test
