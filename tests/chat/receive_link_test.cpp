// Receiving, server history and remote debug commands between two accounts on the local server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "messagebody.pb.h"
#include "protocol/messagebody.h"
#include "redud.pb.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvlog.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/chat_items.h"
#include "tests/support/chat_recorder.h"
#include "tests/support/config_test_env.h"
#include "tests/support/core_test_env.h"
#include "tests/support/test_env.h"
#include "tools/localserver/historyservice.h"
#include "tools/localserver/loggerservice.h"

namespace quorvel::test {
namespace {

using Inbox = ChatRecorder;

std::shared_ptr<QVMessage> send(ChatDevice& device, const std::string& to, const std::string& words) {
    SendOutcome outcome;
    auto m = QVMessage::createSendMessage("", to, std::make_shared<QVTextMessageBody>(words), QVMessage::CHAT_TYPE_CHAT);
    m->setCallback(outcome.callback());
    device.chat().sendMessage(m);
    EXPECT_EQ(outcome.wait(), 0) << words;
    return m;
}

std::string textOf(const std::shared_ptr<QVMessage>& m) { return ChatRecorder::textOf(m); }

// Receipts bob's device sent for the message of that id.
size_t receiptsFor(Pair& p, const std::string& id) {
    size_t n = 0;
    for (const auto& item : p.received()) {
        const std::string decoded = protocDecode("quorvel.pb.MessageBody", item.payload());
        if (decoded.find("type: DELIVER_ACK") != std::string::npos &&
            decoded.find("ack_message_id: " + id + "\n") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

TEST(ReceiveLink, TextDeliveryAndReadReceiptsBetweenTwoAccounts) {
    Pair p;
    p.bob.client->getChatConfigs()->enableDeliveryAck = true;
    Inbox aliceInbox, bobInbox;
    p.alice.chat().addListener(&aliceInbox);
    p.bob.chat().addListener(&bobInbox);

    auto sent = send(p.alice, "bob", "hello bob");
    const auto got = bobInbox.messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(textOf(got[0]), "hello bob");
    EXPECT_EQ(got[0]->msgId(), sent->msgId());  // the server's id on both sides
    EXPECT_EQ(got[0]->from(), "alice");
    EXPECT_EQ(got[0]->msgDirection(), QVMessage::DIRECTION_RECEIVE);

    const auto delivered = aliceInbox.delivered(1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->msgId(), sent->msgId());
    EXPECT_TRUE(sent->isDeliverAcked());

    p.bob.chat().sendReadAckForMessage(got[0]);
    const auto read = aliceInbox.read(1);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(sent->isReadAcked());
    EXPECT_EQ(p.aliceRow("SELECT isacked, isdelivered FROM message WHERE msgid='" + sent->msgId() + "';"), "1|1");
    p.alice.chat().removeListener(&aliceInbox);
    p.bob.chat().removeListener(&bobInbox);
}

TEST(ReceiveLink, AMessageSentOnOneDeviceReachesTheSendersOtherDeviceAsSent) {
    Pair p;
    ChatDevice phone(*p.server, "uuid-a2");
    ASSERT_EQ(phone.client->login("alice", "a-pw")->mErrorCode, 0);
    Inbox phoneInbox, deskInbox, bobInbox;
    phone.chat().addListener(&phoneInbox);
    p.alice.chat().addListener(&deskInbox);
    p.bob.chat().addListener(&bobInbox);

    const auto sent = send(p.alice, "bob", "from the desk");
    const auto onPhone = phoneInbox.messages(1);
    ASSERT_EQ(onPhone.size(), 1u);
    EXPECT_EQ(onPhone[0]->msgId(), sent->msgId()) << "the same server id on every device";
    EXPECT_EQ(textOf(onPhone[0]), "from the desk");
    EXPECT_EQ(onPhone[0]->msgDirection(), QVMessage::DIRECTION_SEND);
    EXPECT_EQ(onPhone[0]->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(onPhone[0]->conversationId(), "bob");
    ASSERT_EQ(bobInbox.messages(1).size(), 1u);

    // Bob's answer reaches both of alice's devices. The sending device never gets its own copy:
    // it would stand in its queue before the answer.
    send(p.bob, "alice", "got it");
    const auto phoneAll = phoneInbox.messages(2);
    ASSERT_EQ(phoneAll.size(), 2u);
    EXPECT_EQ(textOf(phoneAll[1]), "got it");
    const auto desk = deskInbox.messages(1);
    ASSERT_GE(desk.size(), 1u);
    EXPECT_EQ(textOf(desk[0]), "got it");
    phone.chat().removeListener(&phoneInbox);
    p.alice.chat().removeListener(&deskInbox);
    p.bob.chat().removeListener(&bobInbox);
}

// Holds an answered send on its way to its row (the chat manager's hook before the statement
// that re-keys it) until released or destroyed.
class ReKeyHold {
public:
    explicit ReKeyHold(std::string localId) : mState(std::make_shared<State>()) {
        mState->localId = std::move(localId);
        QVChatManager::setSendStoreHookForTesting(
            [state = mState](const QVChatManager&, QVChatManager::SendStoreStep step, const std::string& id) {
                if (id != state->localId || step != QVChatManager::SendStoreStep::STORING) return;
                std::unique_lock<std::mutex> g(state->lock);
                state->reached = true;
                state->changed.notify_all();
                state->changed.wait(g, [&] { return state->released; });
            });
    }
    ~ReKeyHold() {
        release();
        QVChatManager::setSendStoreHookForTesting(nullptr);
    }
    bool reached(int64_t ms = 20000) {
        std::unique_lock<std::mutex> g(mState->lock);
        return platform::Clock::waitForMs(mState->changed, g, ms, [&] { return mState->reached; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mState->lock);
        mState->released = true;
        mState->changed.notify_all();
    }

private:
    struct State {
        std::string localId;
        std::mutex lock;
        std::condition_variable changed;
        bool reached = false;
        bool released = false;
    };
    std::shared_ptr<State> mState;
};

// The sending device's own copy of its text to its own user, as a server that hands it back
// would deliver it: the row sendMessage stored takes the server id and the final status, and
// the copy is neither stored a second time nor reported as received, whether it comes before
// the answer, after the answer while the re-key is on its way to the row, or after that.
TEST(ReceiveLink, ACopyOfItsOwnTextToItselfIsNeitherStoredAgainNorReported) {
    enum class Copy { BeforeTheAnswer, BeforeTheReKeyIsStored, AfterTheReKey };
    const std::pair<Copy, const char*> cases[] = {
        {Copy::BeforeTheAnswer, "copy before the answer"},
        {Copy::BeforeTheReKeyIsStored, "copy after the answer, before its re-key is stored"},
        {Copy::AfterTheReKey, "copy after the re-key"},
    };
    // The server takes the text and routes it nowhere; in the first case it holds the answer
    // until the copy was handled.
    struct Route {
        std::mutex lock;
        std::condition_variable changed;
        uint64_t serverId = 0;
        bool hold = false;
        bool released = false;
        void release() {
            std::lock_guard<std::mutex> g(lock);
            released = true;
            changed.notify_all();
        }
    };
    for (const auto& [when, what] : cases) {
        SCOPED_TRACE(what);
        Route route;
        route.hold = when == Copy::BeforeTheAnswer;
        Pair p;
        struct Unroute {
            Route& route;
            Pair& p;
            ~Unroute() {
                route.release();
                p.server->chat().setItemHandler(pb::Meta::CHAT, nullptr);
            }
        } unroute{route, p};
        p.server->chat().setItemHandler(pb::Meta::CHAT, [&route](const ChatService::Sender&, const pb::Meta&, uint64_t id) {
            std::unique_lock<std::mutex> g(route.lock);
            route.serverId = id;
            route.changed.notify_all();
            route.changed.wait(g, [&] { return !route.hold || route.released; });
            return static_cast<int>(pb::Status::OK);
        });
        Inbox desk;
        p.alice.chat().addListener(&desk);
        const auto devices = p.server->devices(kChatApp, "alice");
        ASSERT_EQ(devices.size(), 1u);
        const std::string resource = devices[0].resource;
        SendOutcome outcome;
        auto m = QVMessage::createSendMessage("", "alice", std::make_shared<QVTextMessageBody>("note to self"),
                                              QVMessage::CHAT_TYPE_CHAT);
        m->setCallback(outcome.callback());
        const std::string localId = m->msgId();
        std::optional<ReKeyHold> reKey;
        if (when == Copy::BeforeTheReKeyIsStored) reKey.emplace(localId);
        p.alice.chat().sendMessage(m);
        uint64_t serverId = 0;
        {
            std::unique_lock<std::mutex> g(route.lock);
            ASSERT_TRUE(platform::Clock::waitForMs(route.changed, g, 20000, [&] { return route.serverId != 0; }));
            serverId = route.serverId;
        }
        if (when == Copy::BeforeTheReKeyIsStored) {
            ASSERT_TRUE(reKey->reached());
        }
        if (when == Copy::AfterTheReKey) {
            ASSERT_EQ(outcome.wait(), 0);
        }

        // The copy, on alice's connection worker as a received page would be.
        items::Item copy = items::text(serverId, "alice", "alice", "note to self");
        copy.metaFrom = items::jid("alice", "", resource);
        auto built = copy.build();
        std::vector<protocol::Message*> page{built.get()};
        std::promise<void> passed;
        p.alice.session()->runOnConnectionQueue([&] {
            p.alice.chat().handleMessageList(page, false, "");
            passed.set_value();
        });
        passed.get_future().wait();
        p.alice.drainCallbacks();
        EXPECT_TRUE(desk.received().empty()) << "its own text reported as received";

        route.release();
        if (reKey) reKey->release();
        ASSERT_EQ(outcome.wait(), 0);
        EXPECT_EQ(m->msgId(), std::to_string(serverId));
        EXPECT_EQ(m->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
        p.alice.drainCallbacks();
        EXPECT_TRUE(desk.received().empty());
        EXPECT_EQ(p.aliceRow("SELECT group_concat(msgid || '|' || status || '|' || msgdirection) FROM message;"),
                  std::to_string(serverId) + "|2|0");
        auto conversation = p.alice.chat().conversationWithType("alice", QVConversation::CONVERSATION_TYPE_CHAT, false);
        ASSERT_TRUE(conversation);
        EXPECT_EQ(conversation->messagesCount(), 1);
        EXPECT_EQ(conversation->unreadMessagesCount(), 0);
        p.alice.chat().removeListener(&desk);
    }
}

// One device sends texts to its own user one at a time: it keeps one row per text, sent, and
// hears none of them as received; the user's other device hears each of them.
TEST(ReceiveLink, TextsToOneselfAreStoredOnceAndReachOnlyTheUsersOtherDevices) {
    Pair p;
    ChatDevice phone(*p.server, "uuid-a2");
    ASSERT_EQ(phone.client->login("alice", "a-pw")->mErrorCode, 0);
    Inbox desk, atPhone;
    p.alice.chat().addListener(&desk);
    phone.chat().addListener(&atPhone);
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.insert(send(p.alice, "alice", "note " + std::to_string(i))->msgId());
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_TRUE(atPhone.waitForIds(ids, 20000).empty());
    phone.drainCallbacks();
    EXPECT_EQ(atPhone.received().size(), 20u);
    // Bob's text stands in the desk's queue after anything the notes left there: once the desk
    // reported it, it had handled all of that.
    const auto marker = send(p.bob, "alice", "marker");
    ASSERT_TRUE(desk.waitForIds({marker->msgId()}, 20000).empty());
    p.alice.drainCallbacks();
    std::vector<std::string> heard;
    for (const auto& m : desk.received()) heard.push_back(textOf(m));
    EXPECT_EQ(heard, std::vector<std::string>{"marker"});
    EXPECT_EQ(p.aliceRow("SELECT count(*), sum(status=2), sum(msgdirection=0), count(DISTINCT msgid) FROM message "
                         "WHERE conversation='alice';"),
              "20|20|20|20");
    std::set<std::string> stored;
    std::istringstream rows(p.aliceRow("SELECT group_concat(msgid, ' ') FROM message WHERE conversation='alice';"));
    for (std::string id; rows >> id;) stored.insert(id);
    EXPECT_EQ(stored, ids);
    p.alice.chat().removeListener(&desk);
    phone.chat().removeListener(&atPhone);
}

// A gate a test holds one step of another thread at: the step calls pass(), the test waits
// until it arrived and opens it.
class StepGate {
public:
    void pass() {
        std::unique_lock<std::mutex> g(mLock);
        mArrived = true;
        mChanged.notify_all();
        mChanged.wait(g, [&] { return mOpen; });
    }
    bool arrived(int64_t ms = 20000) {
        std::unique_lock<std::mutex> g(mLock);
        return platform::Clock::waitForMs(mChanged, g, ms, [&] { return mArrived; });
    }
    void open() {
        std::lock_guard<std::mutex> g(mLock);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mArrived = false;
    bool mOpen = false;
};

// The login's first load of the conversations reads the store before a page of the first sync
// is stored, and files its list after that page's report made the conversation with the page
// counted: the conversation stays the one the page was counted in, and every later page counts
// on it.
TEST(ReceiveLink, ALoadThatReadBeforeAPageKeepsTheConversationThePageWasCountedIn) {
    Pair p;
    Inbox atBob;
    p.bob.chat().addListener(&atBob);
    // Bob knows alice from his last login: five unread texts.
    for (int i = 0; i < 5; ++i) send(p.alice, "bob", "earlier " + std::to_string(i));
    ASSERT_EQ(atBob.messages(5).size(), 5u);
    p.bob.client->logout();
    for (int i = 0; i < 30; ++i) send(p.alice, "bob", "while away " + std::to_string(i));

    const QVChatManager* bobChat = &p.bob.chat();
    const QVConversationManager* bobConversations = p.bob.chat().conversationManager();
    StepGate firstPass, load;
    std::atomic<bool> passHeld{false};
    QVChatManager::setReceiveCrashForTesting([&](const QVChatManager& manager) {
        if (&manager == bobChat && !passHeld.exchange(true)) firstPass.pass();
        return false;
    });
    QVConversationManager::setLoadHookForTesting([&](const QVConversationManager& manager) {
        if (&manager == bobConversations) load.pass();
    });
    struct Unhook {
        StepGate& a;
        StepGate& b;
        ~Unhook() {
            a.open();
            b.open();
            QVChatManager::setReceiveCrashForTesting(nullptr);
            QVConversationManager::setLoadHookForTesting(nullptr);
        }
    } unhook{firstPass, load};

    ASSERT_EQ(p.bob.client->login("bob", "b-pw")->mErrorCode, 0);
    ASSERT_TRUE(firstPass.arrived());  // the first page is about to be stored
    std::thread loading([&] { p.bob.chat().getConversations(); });
    const bool loadRead = load.arrived();  // the load read the store without the page
    firstPass.open();
    // The page's report ran: it counted the page into the conversation it made.
    const bool reported = atBob.messages(6).size() >= 6;
    load.open();
    loading.join();
    ASSERT_TRUE(loadRead);
    ASSERT_TRUE(reported);
    ASSERT_EQ(atBob.messages(35).size(), 35u);
    p.bob.drainCallbacks();
    const std::string unreadRows = sqliteWait(
        p.bob.databaseFile("bob"), "SELECT count(*) FROM message WHERE conversation='alice' AND isread=0;");
    ASSERT_EQ(unreadRows, "35");
    int listed = -1;
    for (const auto& c : p.bob.chat().getConversations()) {
        if (c->conversationId() == "alice") listed = c->unreadMessagesCount();
    }
    EXPECT_EQ(std::to_string(listed), unreadRows);
    auto alice = p.bob.chat().conversationWithType("alice", QVConversation::CONVERSATION_TYPE_CHAT, false);
    ASSERT_TRUE(alice);
    EXPECT_EQ(std::to_string(alice->unreadMessagesCount()), unreadRows);
    EXPECT_EQ(alice->messagesCount(), 35);
    p.bob.chat().removeListener(&atBob);
}

// A page the connection thread stores while the manual login's own thread has not yet woken
// (the session does not yet count as logged in): its receipts go out when the login completes,
// those of the command messages it read (never stored) as well.
TEST(ReceiveLink, ReceiptsOfAPageStoredBeforeTheLoginCompletesGoOutWhenItDoes) {
    Pair p;
    p.bob.client->getChatConfigs()->enableDeliveryAck = true;
    p.bob.client->logout();
    SendOutcome commandSent;
    auto command = QVMessage::createSendMessage("", "bob", std::make_shared<QVCmdMessageBody>("refresh"),
                                                QVMessage::CHAT_TYPE_CHAT);
    command->setCallback(commandSent.callback());
    p.alice.chat().sendMessage(command);
    ASSERT_EQ(commandSent.wait(), 0);
    // After the command in bob's queue: once it is stored, the command has been read.
    auto waiting = send(p.alice, "bob", "while you were away");
    const std::string bobFile = p.bob.databaseFile("bob");
    const std::string stored = "SELECT count(*) FROM message WHERE msgid='" + waiting->msgId() + "';";
    bool storedFirst = false;
    // The login's thread is held after the answer until the page is in bob's store.
    p.bob.session()->setLoginAnsweredHookForTesting(
        [&] { storedFirst = eventually([&] { return sqliteWait(bobFile, stored) == "1"; }); });
    ASSERT_EQ(p.bob.client->login("bob", "b-pw")->mErrorCode, 0);
    p.bob.session()->setLoginAnsweredHookForTesting(nullptr);
    ASSERT_TRUE(storedFirst) << "the page was not stored while the login waited";
    EXPECT_TRUE(eventually([&] { return receiptsFor(p, waiting->msgId()) == 1; }));
    EXPECT_TRUE(eventually([&] { return receiptsFor(p, command->msgId()) == 1; }));
    // Owed once, sent once.
    auto marker = send(p.alice, "bob", "marker");
    EXPECT_TRUE(eventually([&] { return receiptsFor(p, marker->msgId()) == 1; }));
    EXPECT_EQ(receiptsFor(p, waiting->msgId()), 1u);
    EXPECT_EQ(receiptsFor(p, command->msgId()), 1u);
}

TEST(ReceiveLink, AMessageThatCouldNotBeStoredIsNeitherReportedNorConfirmedAndComesAgain) {
    Pair p;
    p.bob.client->getChatConfigs()->enableDeliveryAck = true;
    Inbox aliceInbox, bobInbox;
    p.alice.chat().addListener(&aliceInbox);
    p.bob.chat().addListener(&bobInbox);
    // Bob's store refuses the one message.
    const std::string bobFile = p.bob.databaseFile("bob");
    sqliteWait(bobFile,
               "CREATE TRIGGER refuse BEFORE INSERT ON message WHEN NEW.msgbody LIKE '%lost words%' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    LogLines lines;
    auto lost = send(p.alice, "bob", "lost words");
    ASSERT_TRUE(eventually([&] { return lines.contains("received message " + lost->msgId() + " could not be stored"); }));
    p.bob.drainCallbacks();
    EXPECT_TRUE(bobInbox.messages(0).empty()) << "a message that is not stored is not reported";
    EXPECT_EQ(receiptsFor(p, lost->msgId()), 0u);
    EXPECT_EQ(sqliteWait(bobFile, "SELECT count(*) FROM message WHERE msgid='" + lost->msgId() + "';"), "0");
    // Nothing of the queue is confirmed on this link: a later message waits for the next one.
    auto kept = send(p.alice, "bob", "kept words");

    // The store works again; bob's next login is sent the unconfirmed page again.
    sqliteWait(bobFile, "DROP TRIGGER refuse;");
    p.bob.client->logout();
    ASSERT_EQ(p.bob.client->login("bob", "b-pw")->mErrorCode, 0);
    const auto got = bobInbox.messages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->msgId(), lost->msgId());
    EXPECT_EQ(got[1]->msgId(), kept->msgId());
    EXPECT_EQ(aliceInbox.delivered(2).size(), 2u);
    // A marker after both: nothing arrives twice.
    auto marker = send(p.alice, "bob", "marker");
    const auto all = bobInbox.messages(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]->msgId(), marker->msgId());
    p.bob.drainCallbacks();
    EXPECT_EQ(bobInbox.messages(0).size(), 3u);
    EXPECT_EQ(sqliteWait(bobFile, "SELECT count(*), count(DISTINCT msgid) FROM message WHERE conversation='alice';"),
              "3|3");
    EXPECT_EQ(receiptsFor(p, lost->msgId()), 1u);
    EXPECT_EQ(receiptsFor(p, kept->msgId()), 1u);
    p.alice.chat().removeListener(&aliceInbox);
    p.bob.chat().removeListener(&bobInbox);
}

// A chat item from alice to bob as the server delivers it.
std::unique_ptr<protocol::Message> itemFromAlice(uint64_t id, const std::string& words, bool command = false) {
    items::Item item = command ? items::command(id, items::jid("alice"), words) : items::text(id, "alice", "bob", words);
    item.metaFrom = items::jid("alice");
    return item.build();
}

TEST(ReceiveLink, EveryStoredMessageOfAPassGetsOneDeliveryReceipt) {
    Pair p;
    p.bob.client->getChatConfigs()->enableDeliveryAck = true;
    sqliteWait(p.bob.databaseFile("bob"),
               "CREATE TRIGGER refuse BEFORE INSERT ON message WHEN NEW.msgbody LIKE '%refused words%' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // One pass on bob's connection worker, as one received frame: stored messages around one the
    // store refuses, a repeat, and a command message (never stored, acknowledged at once).
    std::vector<std::unique_ptr<protocol::Message>> owned;
    owned.push_back(itemFromAlice(9101, "one"));
    owned.push_back(itemFromAlice(9102, "refused words"));
    owned.push_back(itemFromAlice(9103, "three"));
    owned.push_back(itemFromAlice(9101, "one again"));
    owned.push_back(itemFromAlice(9104, "refresh", true));
    owned.push_back(itemFromAlice(9105, "five"));
    std::vector<protocol::Message*> items;
    for (auto& item : owned) items.push_back(item.get());
    std::promise<void> passed;
    p.bob.session()->runOnConnectionQueue([&] {
        p.bob.chat().handleMessageList(items, false, "");
        passed.set_value();
    });
    passed.get_future().wait();
    // Bob's next item reaches the server after everything the pass sent on the same link.
    send(p.bob, "alice", "marker");
    size_t receipts = 0;
    for (const auto& item : p.received()) {
        receipts += protocDecode("quorvel.pb.MessageBody", item.payload()).find("type: DELIVER_ACK") != std::string::npos;
    }
    EXPECT_EQ(receipts, 4u);
    for (const char* id : {"9101", "9103", "9104", "9105"}) EXPECT_EQ(receiptsFor(p, id), 1u) << id;
    EXPECT_EQ(receiptsFor(p, "9102"), 0u);
    EXPECT_EQ(sqliteWait(p.bob.databaseFile("bob"),
                         "SELECT group_concat(msgid) FROM message WHERE msgid IN ('9101','9102','9103','9104','9105');"),
              "9101,9103,9105");
}

TEST(ServerHistory, PagesWalkBackAndAreStoredOnce) {
    Pair p;
    p.server->history().setBatchSize(2);
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(send(p.alice, "bob", "h" + std::to_string(i))->msgId());
    ASSERT_EQ(p.server->history().stored(kChatApp, "alice", "bob"), 7u);

    // A second device of alice, with an empty store: everything it shows comes from the history.
    ChatDevice second(*p.server, "uuid-a2");
    ASSERT_EQ(second.client->login("alice", "a-pw")->mErrorCode, 0);
    auto& chat = second.chat();
    std::vector<std::string> walked;
    std::string cursor;
    std::vector<size_t> pageSizes;
    for (int page = 0; page < 6; ++page) {
        QVError error;
        auto result = chat.fetchHistoryMessages("bob", QVConversation::CONVERSATION_TYPE_CHAT, error, 3, cursor);
        ASSERT_EQ(error.mErrorCode, 0);
        ASSERT_TRUE(result);
        pageSizes.push_back(result->mItems.size());
        // Each page is oldest first and older than everything before it.
        std::vector<std::string> pageIds;
        for (const auto& m : result->mItems) pageIds.push_back(m->msgId());
        EXPECT_TRUE(std::is_sorted(pageIds.begin(), pageIds.end())) << page;
        walked.insert(walked.begin(), pageIds.begin(), pageIds.end());
        if (!result->mItems.empty()) {
            EXPECT_EQ(result->mItems.back()->msgDirection(), QVMessage::DIRECTION_SEND);
            EXPECT_EQ(textOf(result->mItems.back()).substr(0, 1), "h");
        }
        cursor = result->mCursor;
        if (cursor.empty()) break;
        // The cursor is the oldest message of the page, which the next page does not repeat.
        ASSERT_FALSE(result->mItems.empty());
        EXPECT_EQ(cursor, result->mItems.front()->msgId());
    }
    EXPECT_TRUE(cursor.empty());
    // The pages together hold the whole history, each message once.
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, ids);
    const std::string file = second.databaseFile("alice");
    EXPECT_EQ(sqliteWait(file, "SELECT count(*), count(DISTINCT msgid) FROM message WHERE conversation='bob';"), "7|7");
    EXPECT_EQ(pageSizes.front(), 3u);
}

// A chat item from `from` to bob as the server keeps it in its history.
pb::Meta historyItem(uint64_t id, const std::string& from) {
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    body.mutable_from()->set_name(from);
    body.mutable_to()->set_name("bob");
    auto* content = body.add_contents();
    content->set_type(pb::MessageBody::Content::TEXT);
    content->set_text("h" + std::to_string(id));
    pb::Meta meta;
    meta.set_id(id);
    meta.set_ns(pb::Meta::CHAT);
    meta.mutable_from()->set_name(from);
    meta.mutable_from()->set_app_key(kChatApp);
    meta.mutable_to()->set_name("bob");
    meta.set_timestamp(1700000000000ULL + id);
    meta.set_payload(body.SerializeAsString());
    return meta;
}

TEST(ServerHistory, PagesHoldEveryMessageOnceWhateverTheBatchAndPageSizes) {
    Pair p;
    struct Case {
        int batch;
        int page;
        int messages;
    };
    const std::vector<Case> cases = {
        {4, 3, 11},   // pages filled partly from the cache and partly from a request
        {20, 15, 47},
        {20, 7, 47},
        {4, 4, 12},   // every page ends at a batch border
        {4, 8, 11},   // a page of two whole batches
        {3, 3, 9},    // the last page ends where the history ends
        {5, 20, 12},  // one page holds everything
        {1, 2, 5},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        SCOPED_TRACE("batch " + std::to_string(k.batch) + ", page " + std::to_string(k.page) + ", " +
                     std::to_string(k.messages) + " messages");
        const std::string peer = "peer" + std::to_string(c);
        p.server->history().setBatchSize(k.batch);
        std::vector<std::string> ids;
        for (int i = 0; i < k.messages; ++i) {
            const uint64_t id = 100000 + c * 1000 + static_cast<uint64_t>(i);
            p.server->history().record(kChatApp, peer, "bob", id, historyItem(id, peer));
            ids.push_back(std::to_string(id));
        }
        std::vector<std::string> walked;
        std::vector<size_t> sizes;
        std::string cursor;
        for (int page = 0; page <= k.messages; ++page) {
            QVError error;
            auto result =
                p.bob.chat().fetchHistoryMessages(peer, QVConversation::CONVERSATION_TYPE_CHAT, error, k.page, cursor);
            ASSERT_EQ(error.mErrorCode, 0);
            ASSERT_TRUE(result);
            std::vector<std::string> pageIds;
            for (const auto& m : result->mItems) pageIds.push_back(m->msgId());
            EXPECT_TRUE(std::is_sorted(pageIds.begin(), pageIds.end())) << page;
            walked.insert(walked.begin(), pageIds.begin(), pageIds.end());
            sizes.push_back(pageIds.size());
            cursor = result->mCursor;
            if (cursor.empty()) break;
        }
        // Every message once, in order, in full pages but the last.
        EXPECT_EQ(walked, ids);
        const size_t pages = static_cast<size_t>((k.messages + k.page - 1) / k.page);
        ASSERT_EQ(sizes.size(), pages) << ::testing::PrintToString(sizes);
        for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], static_cast<size_t>(k.page)) << i;
    }
}

// Counts the conversation-list events and the entries they carry.
class ListEvents : public QVChatManagerListener {
public:
    void onUpdateConversationList(const ConversationList& list) override {
        ++events;
        entries += list.size();
    }
    std::atomic<int> events{0};
    std::atomic<size_t> entries{0};
};

TEST(ReceiveLink, NewConversationsOfAPassAreReportedInOneListEvent) {
    Pair p;
    p.bob.chat().getConversations();
    ListEvents lists;
    p.bob.chat().addListener(&lists);
    // New senders, their messages interleaved with receipts (each change of kind ends a batch).
    std::vector<std::unique_ptr<protocol::Message>> owned;
    std::vector<protocol::Message*> items;
    const int senders = 60;
    for (int i = 0; i < senders; ++i) {
        owned.push_back(std::make_unique<protocol::Message>(historyItem(9300 + i, "user" + std::to_string(i))));
        items.push_back(owned.back().get());
        owned.push_back(itemFromAlice(9400 + i, "receipt"));
        pb::MessageBody ack;
        ack.set_type(pb::MessageBody::DELIVER_ACK);
        ack.mutable_from()->set_name("alice");
        ack.mutable_to()->set_name("bob");
        ack.set_ack_message_id(1);
        pb::Meta meta = owned.back()->pb();
        meta.set_payload(ack.SerializeAsString());
        owned.back() = std::make_unique<protocol::Message>(meta);
        items.push_back(owned.back().get());
    }
    std::promise<void> passed;
    p.bob.session()->runOnConnectionQueue([&] {
        p.bob.chat().handleMessageList(items, false, "");
        passed.set_value();
    });
    passed.get_future().wait();
    // The pass's last report posts the list event as a task of its own: drain twice.
    p.bob.drainCallbacks();
    p.bob.drainCallbacks();
    EXPECT_EQ(lists.events.load(), 1);
    EXPECT_EQ(lists.entries.load(), static_cast<size_t>(senders));
    EXPECT_EQ(p.bob.chat().getConversations().size(), static_cast<size_t>(senders));
    EXPECT_EQ(sqliteWait(p.bob.databaseFile("bob"), "SELECT count(*) FROM conversation;"), std::to_string(senders));
    p.bob.chat().removeListener(&lists);
}

TEST(ServerHistory, AServerThatNeverEndsItsHistoryDoesNotHoldTheCaller) {
    Pair p;
    send(p.alice, "bob", "one");
    p.server->history().setAnswerEmptyForever(true);
    const int before = p.server->history().requests();
    QVError error;
    auto result = p.bob.chat().fetchHistoryMessages("alice", QVConversation::CONVERSATION_TYPE_CHAT, error, 5, "");
    ASSERT_TRUE(result);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_TRUE(result->mItems.empty());
    EXPECT_TRUE(result->mCursor.empty());
    EXPECT_EQ(p.server->history().requests() - before, 1);
    // Not left busy: the next fetch asks again.
    p.server->history().setAnswerEmptyForever(false);
    auto again = p.bob.chat().fetchHistoryMessages("alice", QVConversation::CONVERSATION_TYPE_CHAT, error, 5, "");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mItems.size(), 1u);
}

TEST(ServerHistory, ASecondFetchOfABusyConversationReturnsEmptyAtOnce) {
    Pair p;
    send(p.alice, "bob", "one");
    auto& history = p.server->history();
    history.holdReads(true);
    std::shared_ptr<QVCursorResultRaw<std::shared_ptr<QVMessage>>> first;
    QVError firstError;
    std::thread fetcher([&] {
        first = p.bob.chat().fetchHistoryMessages("alice", QVConversation::CONVERSATION_TYPE_CHAT, firstError, 5, "");
    });
    ASSERT_TRUE(history.waitForHeldRead(20000));
    QVError error;
    auto second = p.bob.chat().fetchHistoryMessages("alice", QVConversation::CONVERSATION_TYPE_CHAT, error, 5, "");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->mItems.empty());
    EXPECT_TRUE(second->mCursor.empty());
    EXPECT_EQ(error.mErrorCode, 0);
    history.holdReads(false);
    fetcher.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(firstError.mErrorCode, 0);
    EXPECT_EQ(first->mItems.size(), 1u);
}

std::string writeTemp(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(DebugCommandLink, TheServiceGetsTheLogsWhileReceivingGoesOn) {
    Pair p;
    Inbox bobInbox;
    p.bob.chat().addListener(&bobInbox);
    auto& logger = p.server->logger();

    // From an ordinary user: consumed without effect. The text after it is the marker.
    ASSERT_EQ(p.server->chat().sendCommandMessage(kChatApp, "bob", "alice", "qv_upload_log"), 0);
    send(p.alice, "bob", "marker");
    ASSERT_EQ(bobInbox.messages(1).size(), 1u);
    p.bob.chat().drainDebugCommands();
    EXPECT_TRUE(logger.archives().empty());

    // From the service, with the upload held: receiving goes on meanwhile.
    logger.holdUploads(true);
    ASSERT_EQ(p.server->chat().sendCommandMessage(kChatApp, "bob", "", "qv_upload_log"), 0);
    ASSERT_TRUE(logger.waitForHeldUpload(20000));
    send(p.alice, "bob", "during the upload");
    const auto during = bobInbox.messages(2);
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(textOf(during[1]), "during the upload");
    logger.releaseHeld();
    ASSERT_TRUE(logger.waitForRecords(1, 20000));
    p.bob.chat().drainDebugCommands();

    const auto archives = logger.archives();
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].user, "bob");
    TempDir dir;
    const std::string archive = writeTemp(dir, "archive.gz", archives[0].bytes);
    std::string output;
    EXPECT_EQ(runCommand("gzip -t " + shellQuote(archive) + " 2>&1", &output), 0) << output;
    const auto records = logger.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string record = writeTemp(dir, "record.json", records[0]);
    EXPECT_EQ(runCommand("python3 -m json.tool " + shellQuote(record) + " 2>&1", &output), 0) << output;
    for (const char* field : {"\"model\"", "\"logfile_uuid\"", "\"sdk_version\"", "\"os_version\"",
                              "\"login_username\"", "\"appkey\"", "\"uploadDate\""}) {
        EXPECT_NE(records[0].find(field), std::string::npos) << field << " in " << records[0];
    }
    EXPECT_NE(records[0].find(archives[0].uuid), std::string::npos);
    EXPECT_NE(records[0].find("\"bob\""), std::string::npos);

    // Called by the application, the upload tells its outcome.
    auto error = p.bob.chat().uploadLog();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->mErrorCode, 0);
    EXPECT_EQ(logger.records().size(), 2u);
    p.bob.chat().removeListener(&bobInbox);
}

TEST(DebugCommandLink, TwoServerListRefreshesInARowReconnectOnce) {
    Pair p;
    Inbox bobInbox;
    p.bob.chat().addListener(&bobInbox);
    LogLines lines;
    QVLog* log = QVLog::getInstance();
    const auto level = log->getLogLevel();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    const auto devices = p.server->chat().devices(kChatApp, "bob");
    ASSERT_EQ(devices.size(), 1u);
    const int connection = devices[0].connection;

    const auto start = platform::Clock::now();
    ASSERT_EQ(p.server->chat().sendCommandMessage(kChatApp, "bob", "", "qv_retrieve_dns"), 0);
    ASSERT_EQ(p.server->chat().sendCommandMessage(kChatApp, "bob", "", "qv_retrieve_dns"), 0);
    // The text after them is the marker that both were taken; then both refreshes ran.
    send(p.alice, "bob", "marker");
    ASSERT_EQ(bobInbox.messages(1).size(), 1u);
    p.bob.chat().drainDebugCommands();
    const auto refreshed = platform::Clock::now();
    if (refreshed - start >= std::chrono::milliseconds(2500)) {
        GTEST_SKIP() << "the two refreshes took longer than the reconnect delay on this machine";
    }
    ASSERT_TRUE(p.bob.chat().waitForDebugReconnect(20000));
    EXPECT_EQ(lines.count("delay to reconnect"), 1);
    // The one reconnect happened: the device is back on a new connection.
    const auto deadline = platform::Clock::deadlineAfterMs(20000);
    int now = connection;
    while (platform::Clock::now() < deadline) {
        const auto current = p.server->chat().devices(kChatApp, "bob");
        if (current.size() == 1 && current[0].connection != connection) {
            now = current[0].connection;
            break;
        }
        platform::Clock::sleepMs(10);
    }
    EXPECT_NE(now, connection);
    log->setLogLevel(level);
    p.bob.chat().removeListener(&bobInbox);
}

TEST(DebugCommandLink, AnUploadAnswerThatIsNoDocumentFailsTheUpload) {
    Pair p;
    auto& logger = p.server->logger();
    using namespace std::string_literals;
    // Nesting far beyond any answer (read without recursion), and a document followed by a zero
    // byte and more text (not a document): neither names an archive, so no record is sent.
    for (const std::string& answer : {std::string(200000, '['), R"({"entities":[{"uuid":"log-x"}]})"s + '\0' + "junk"}) {
        logger.answerArchivesWith(answer);
        auto error = p.bob.chat().uploadLog();
        ASSERT_TRUE(error);
        EXPECT_NE(error->mErrorCode, 0);
    }
    EXPECT_TRUE(logger.records().empty());
    // The usual answer still works.
    logger.answerArchivesWith("");
    auto error = p.bob.chat().uploadLog();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->mErrorCode, 0);
    EXPECT_EQ(logger.records().size(), 1u);
}

// An IPv4 address of this machine outside the loopback network; empty when it has none.
std::string nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) continue;
        if (std::string(text).rfind("127.", 0) != 0) found = text;
    }
    freeifaddrs(list);
    return found;
}

TEST(DebugCommandLink, TheLogUploadNeverSendsTheTokenOverPlainHttpToAnotherHost) {
    const std::string address = nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address outside the loopback network";
    Pair p;
    // A second server, reached over plain http at an address that is neither loopback nor a
    // configured private server, becomes bob's REST host.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto linesLock = std::make_shared<std::mutex>();
    localserver::LocalServerOptions options;
    options.host = address;
    options.logSink = [lines, linesLock](const std::string& line) {
        std::lock_guard<std::mutex> g(*linesLock);
        lines->push_back(line);
    };
    localserver::LocalServer other(options);
    std::string error;
    ASSERT_TRUE(other.start(&error)) << error;
    ServerDoc doc;
    doc.im = loopbackHosts({p.server->chatPort()});
    doc.rest = {DocHost{"", address, std::to_string(other.httpPort()), "http"}};
    auto dns = p.bob.client->impl()->getConfigManager()->getDNSManager();
    ASSERT_TRUE(dns);
    const auto parsed = dns->parseDnsServer(doc.json(), false);
    ASSERT_TRUE(!parsed || parsed->mErrorCode == 0);

    LogLines log;
    auto result = p.bob.chat().uploadLog();
    ASSERT_TRUE(result);
    EXPECT_NE(result->mErrorCode, 0);
    EXPECT_TRUE(log.contains("the token is not sent over plain http"));
    other.stop();
    std::lock_guard<std::mutex> g(*linesLock);
    for (const auto& line : *lines) EXPECT_EQ(line.find("/quorvel/logger"), std::string::npos) << line;
}

TEST(DebugCommandLink, AFailedUploadIsReported) {
    Pair p;
    p.server->stop();
    auto error = p.bob.chat().uploadLog();
    ASSERT_TRUE(error);
    EXPECT_NE(error->mErrorCode, 0);
}

}  // namespace
}  // namespace quorvel::test
