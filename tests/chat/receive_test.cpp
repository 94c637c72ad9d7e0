// The receive pass on its own: chat items as the protocol session hands them over, fed to the chat
// manager over a real per-user database; events recorded in order.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "messagebody.pb.h"
#include "protocol/messagebody.h"
#include "redud.pb.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvlog.h"
#include "tests/chat/chat_test_util.h"
#include "tests/support/chat_items.h"
#include "tests/support/config_test_env.h"
#include "tests/support/core_test_env.h"
#include "tests/support/group_manager_stub.h"

namespace quorvel::test {
namespace {

namespace pb = quorvel::pb;

// A group manager that knows the groups it is told about and counts the questions.
class FakeGroups : public GroupManagerStub {
public:
    void onInit() override {}
    void onDestroy() override {}
    void addListener(QVGroupManagerListener*) override {}
    void removeListener(QVGroupManagerListener*) override {}
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface*) override {}
    std::vector<std::shared_ptr<QVGroup>> allMyGroups(QVError&) override {
        ++listCalls;
        return joined;
    }
    std::shared_ptr<QVGroup> fetchGroupSpecification(const std::string& id, QVError& error, bool) override {
        ++specCalls;
        auto group = std::make_shared<QVGroup>(id);
        if (failSpec) {
            error.setErrorCode(QVError::SERVER_NOT_REACHABLE, "");
            return group;
        }
        group->mucPrivate()->setMemberType(memberOf.count(id) ? 0 : -1);
        return group;
    }
    void insertMyGroup(std::shared_ptr<QVGroup> group) override { inserted.push_back(group->groupId()); }

    std::vector<std::shared_ptr<QVGroup>> joined;
    std::set<std::string> memberOf;
    bool failSpec = false;
    std::atomic<int> listCalls{0};
    std::atomic<int> specCalls{0};
    std::vector<std::string> inserted;
};

using namespace items;

Item normal(uint64_t id) {
    Item item;
    item.id = id;
    item.metaFrom = jid("alice", "lumatrine.example");
    item.body.set_type(pb::MessageBody::NORMAL);
    return item;
}

// The chat manager of "bob", logged in as far as the receive pass is concerned.
struct ReceiveEnv : ChatEnv {
    ReceiveEnv() {
        EXPECT_TRUE(open("bob"));
        configManager->loginInfo().userName = std::string("bob");
        chat->getConversations();
        chat->addListener(&recorder);
    }
    ~ReceiveEnv() { chat->removeListener(&recorder); }

    void feed(const std::vector<Item>& items, bool roaming = false, const std::string& conversation = "") {
        std::vector<std::unique_ptr<protocol::Message>> owned;
        std::vector<protocol::Message*> list;
        for (const auto& item : items) {
            owned.push_back(item.build());
            list.push_back(owned.back().get());
        }
        chat->handleMessageList(list, roaming, conversation);
        drainEvents();
    }
    // A message bob sent to `to` earlier, stored.
    std::shared_ptr<QVMessage> sentEarlier(const std::string& id, const std::string& to,
                                           QVMessage::QVChatType type = QVMessage::CHAT_TYPE_CHAT) {
        auto m = QVMessage::createSendMessage("bob", to, std::make_shared<QVTextMessageBody>("out"), type);
        m->setMsgId(id);
        m->setStatus(QVMessage::MESSAGE_STATUS_SUCCEEDED);
        EXPECT_TRUE(database->insertMessage(m, true));
        return m;
    }
    std::string rows(const std::string& where) { return cli("SELECT count(*) FROM message WHERE " + where + ";", "bob"); }

    ChatRecorder recorder{ChatRecorder::kReceiving};
};

TEST(ReceivePass, KindsAreReportedInArrivalOrderPerConversation) {
    ReceiveEnv env;
    env.sentEarlier("500", "alice");
    env.sentEarlier("501", "alice");

    // [A, read receipt for B, C]: three events in that order.
    env.feed({text(10, "alice", "bob"), ack(11, pb::MessageBody::READ_ACK, "alice", "bob", 500), text(12, "alice", "bob")});
    EXPECT_EQ(env.recorder.events(), (std::vector<std::string>{"messages:10", "read:500", "messages:12"}));

    // [receipt for B, A]: the flush that A's kind change triggers reports A's batch first.
    env.feed({ack(20, pb::MessageBody::DELIVER_ACK, "alice", "bob", 501), text(21, "alice", "bob")});
    const auto events = env.recorder.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], "messages:21");
    EXPECT_EQ(events[4], "delivered:501");
    EXPECT_EQ(env.cli("SELECT isdelivered FROM message WHERE msgid='501';", "bob"), "1");
    EXPECT_EQ(env.cli("SELECT isacked FROM message WHERE msgid='500';", "bob"), "1");

    // A NORMAL item ends the batch; without it the two messages share one event.
    env.feed({text(30, "alice", "bob"), normal(31), text(32, "alice", "bob")});
    env.feed({text(40, "alice", "bob"), text(41, "alice", "bob")});
    const auto later = env.recorder.events();
    ASSERT_EQ(later.size(), 8u);
    EXPECT_EQ(later[5], "messages:30");
    EXPECT_EQ(later[6], "messages:32");
    EXPECT_EQ(later[7], "messages:40,41");

    // Batches are per conversation, in id order.
    env.feed({text(50, "carol", "bob"), text(51, "alice", "bob"), text(52, "carol", "bob")});
    const auto split = env.recorder.events();
    ASSERT_EQ(split.size(), 10u);
    EXPECT_EQ(split[8], "messages:51");
    EXPECT_EQ(split[9], "messages:50,52");
}

TEST(ReceivePass, RepeatedIdsAreStoredAndReportedOnce) {
    ReceiveEnv env;
    env.feed({text(10, "alice", "bob", "first"), text(10, "alice", "bob", "again")});
    env.feed({text(10, "alice", "bob", "third time")});
    EXPECT_EQ(env.recorder.events(), std::vector<std::string>{"messages:10"});
    EXPECT_EQ(env.rows("msgid='10'"), "1");
    // A repeat after the pass already stored and reported its first copy (the receipt for an
    // unknown message in between ends the batch).
    env.feed({text(20, "alice", "bob", "first"), ack(21, pb::MessageBody::DELIVER_ACK, "alice", "bob", 999),
              text(20, "alice", "bob", "again")});
    EXPECT_EQ(env.recorder.events(), (std::vector<std::string>{"messages:10", "messages:20"}));
    EXPECT_EQ(env.rows("msgid='20'"), "1");
    auto stored = env.chat->getMessage("10");
    ASSERT_TRUE(stored);
    auto body = std::dynamic_pointer_cast<QVTextMessageBody>(stored->bodies().at(0));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->text(), "first");
}

Item withFile(uint64_t id, const std::string& from, pb::MessageBody::Content::Type type, const std::string& remote,
              const std::string& displayName) {
    Item item = text(id, from, "bob");
    auto* content = item.body.mutable_contents(0);
    content->Clear();
    content->set_type(type);
    content->set_remote_path(remote);
    content->set_display_name(displayName);
    return item;
}

TEST(ReceivePass, EveryAttachmentOfAPassGetsItsPathAndReceivingMakesNoFolder) {
    ReceiveEnv env;
    // Nothing is fetched by itself here: a download would make its folder.
    env.configManager->getChatConfigs()->isAutoTransferMessageAttachments.store(false);
    const std::string userFolder = env.paths->downloadPath() + "/bob";
    // Several messages of two conversations in one pass, text ones between them: every
    // attachment gets its own path in its own conversation's folder, and no folder is made
    // before a file is stored in it (a download makes it).
    env.feed({text(10, "alice", "bob"),
              withFile(11, "alice", pb::MessageBody::Content::FILE, "http://files.example/chatfiles/u-11", "a.pdf"),
              withFile(12, "carol", pb::MessageBody::Content::IMAGE, "http://files.example/chatfiles/u-12", "c.jpg"),
              text(13, "carol", "bob"),
              withFile(14, "alice", pb::MessageBody::Content::VOICE, "http://files.example/chatfiles/u-14", "v.amr"),
              text(15, "dave", "bob")});
    std::map<std::string, std::string> paths;
    for (const auto& m : env.recorder.received()) {
        for (const auto& body : m->bodies()) {
            if (auto file = std::dynamic_pointer_cast<QVFileMessageBody>(body)) paths[m->msgId()] = file->localPath();
        }
    }
    EXPECT_EQ(paths, (std::map<std::string, std::string>{{"11", userFolder + "/alice/u-11.pdf"},
                                                        {"12", userFolder + "/carol/u-12.jpg"},
                                                        {"14", userFolder + "/alice/u-14.amr"}}));
    EXPECT_EQ(env.recorder.received().size(), 6u);
    for (const char* conversation : {"alice", "carol", "dave"}) {
        EXPECT_FALSE(std::filesystem::exists(userFolder + "/" + conversation)) << conversation;
    }
}

// Conversations made together (those new to a receive pass): their rows written, each filled
// from its stored messages once, one already known left as it is, all of them listed (the pass
// reports the list once itself: ReceiveLink.NewConversationsOfAPassAreReportedInOneListEvent).
TEST(ReceivePass, ConversationsMadeTogetherAreWrittenAndFilledOnce) {
    ReceiveEnv env;
    env.sentEarlier("900", "erin");
    env.sentEarlier("901", "alice");
    env.sentEarlier("902", "alice");
    auto known = env.chat->conversationWithType("erin", QVConversation::CONVERSATION_TYPE_CHAT, true);
    ASSERT_TRUE(known);
    using Wanted = std::vector<std::pair<std::string, QVConversation::QVConversationType>>;
    const auto made = env.chat->conversationManager()->createConversations(
        Wanted{{"alice", QVConversation::CONVERSATION_TYPE_CHAT},
               {"Carol", QVConversation::CONVERSATION_TYPE_CHAT},
               {"alice", QVConversation::CONVERSATION_TYPE_CHAT},
               {"erin", QVConversation::CONVERSATION_TYPE_CHAT}});
    env.drainEvents();
    EXPECT_EQ(made, (std::set<std::string>{"alice", "carol"}));
    EXPECT_EQ(env.cli("SELECT group_concat(id) FROM (SELECT id FROM conversation WHERE id<>'erin' ORDER BY id);",
                      "bob"),
              "alice,carol");
    auto alice = env.chat->conversationWithType("alice", QVConversation::CONVERSATION_TYPE_CHAT, false);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->messagesCount(), 2);
    EXPECT_EQ(env.chat->conversationWithType("erin", QVConversation::CONVERSATION_TYPE_CHAT, false), known);
    std::set<std::string> listed;
    for (const auto& c : env.chat->getConversations()) listed.insert(c->conversationId());
    EXPECT_EQ(listed.count("alice") + listed.count("carol"), 2u);
}

TEST(ReceivePass, MessagesOfTheUsersOtherDevices) {
    ReceiveEnv env;
    // Sent by bob on another device to alice: outgoing, succeeded, under alice.
    Item toAlice = text(10, "bob", "alice");
    toAlice.metaFrom = jid("bob", "lumatrine.example", "phone");
    // Sent by bob on his phone to himself: received, under "bob/phone".
    Item toSelf = text(11, "bob", "bob");
    toSelf.metaFrom = jid("bob", "lumatrine.example", "phone");
    env.feed({toAlice, toSelf});
    const auto received = env.recorder.received();
    ASSERT_EQ(received.size(), 2u);
    std::map<std::string, std::shared_ptr<QVMessage>> byId;
    for (const auto& m : received) byId[m->msgId()] = m;
    EXPECT_EQ(byId["10"]->msgDirection(), QVMessage::DIRECTION_SEND);
    EXPECT_EQ(byId["10"]->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(byId["10"]->conversationId(), "alice");
    EXPECT_EQ(byId["11"]->msgDirection(), QVMessage::DIRECTION_RECEIVE);
    EXPECT_EQ(byId["11"]->conversationId(), "bob/phone");
}

TEST(ReceivePass, SendersCannotBeForged) {
    ReceiveEnv env;
    env.sentEarlier("500", "alice");
    env.sentEarlier("501", "alice");
    auto fromAlice = QVMessage::createReceiveMessage("alice", "bob", std::make_shared<QVTextMessageBody>("in"),
                                                     QVMessage::CHAT_TYPE_CHAT, "600");
    ASSERT_TRUE(env.database->insertMessage(fromAlice, true));

    struct Case {
        const char* what;
        Item item;
        const char* event;  // the event it gives; empty: none
    };
    // Carol's client writes alice into the body; the server's address says carol.
    Item forged = text(10, "carol", "bob");
    forged.body.mutable_from()->set_name("alice");
    // A group message relayed under the group's own address keeps its member as sender.
    Item relayed = text(11, "alice", "team", "hello", pb::MessageBody::GROUPCHAT);
    relayed.metaFrom = jid("team", "conference.lumatrine.example");
    const Case cases[] = {
        {"receipt from a third user", ack(20, pb::MessageBody::READ_ACK, "carol", "bob", 500), ""},
        {"receipt claiming the recipient", [] {
             Item i = ack(21, pb::MessageBody::DELIVER_ACK, "carol", "bob", 501);
             i.body.mutable_from()->set_name("alice");
             return i;
         }(), ""},
        {"recall by the recipient", ack(22, pb::MessageBody::RECALL, "bob", "bob", 600), ""},
        {"recall by a third user", ack(23, pb::MessageBody::RECALL, "carol", "bob", 600), ""},
        {"receipt from the recipient", ack(24, pb::MessageBody::READ_ACK, "alice", "bob", 500), "read:500"},
        {"recall by the sender", ack(25, pb::MessageBody::RECALL, "alice", "bob", 600), "recalled:600"},
    };
    for (const auto& c : cases) {
        const size_t before = env.recorder.events().size();
        env.feed({c.item});
        const auto events = env.recorder.events();
        if (std::string(c.event).empty()) {
            EXPECT_EQ(events.size(), before) << c.what;
        } else {
            ASSERT_EQ(events.size(), before + 1) << c.what;
            EXPECT_EQ(events.back(), c.event) << c.what;
        }
    }
    EXPECT_EQ(env.cli("SELECT isdelivered FROM message WHERE msgid='501';", "bob"), "0");
    EXPECT_EQ(env.rows("msgid='600'"), "0");

    env.feed({forged, relayed});
    const auto received = env.recorder.received();
    ASSERT_EQ(received.size(), 1u);  // the group message is for a group bob is not known to be in
    EXPECT_EQ(received[0]->from(), "carol");
    EXPECT_EQ(received[0]->conversationId(), "carol");
    auto group = env.chat->getMessage("11");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->from(), "alice");
}

TEST(ReceivePass, GroupAndRoomBatches) {
    ReceiveEnv env;
    FakeGroups groups;
    groups.memberOf = {"team"};
    env.chat->setGroupManager(&groups);
    env.chat->onUpdateMyChatroomList({std::make_shared<QVChatroom>("lobby")});

    // Unknown group, member: one details request, reported, added to the joined groups.
    env.feed({text(10, "alice", "team", "a", pb::MessageBody::GROUPCHAT),
              text(11, "alice", "team", "b", pb::MessageBody::GROUPCHAT)});
    EXPECT_EQ(env.recorder.events(), std::vector<std::string>{"messages:10,11"});
    EXPECT_EQ(groups.specCalls.load(), 1);
    EXPECT_EQ(groups.inserted, std::vector<std::string>{"team"});
    env.feed({text(12, "alice", "team", "c", pb::MessageBody::GROUPCHAT)});
    EXPECT_EQ(groups.specCalls.load(), 1);  // known now

    // Not a member: stored, not reported, no conversation.
    env.feed({text(20, "alice", "others", "x", pb::MessageBody::GROUPCHAT)});
    EXPECT_EQ(env.recorder.events().size(), 2u);
    EXPECT_EQ(env.rows("msgid='20'"), "1");
    EXPECT_FALSE(env.chat->conversationWithType("others", QVConversation::CONVERSATION_TYPE_GROUP_CHAT, false));

    // A failed lookup makes the batch silent too.
    groups.failSpec = true;
    groups.memberOf.insert("later");
    env.feed({text(21, "alice", "later", "x", pb::MessageBody::GROUPCHAT)});
    EXPECT_EQ(env.recorder.events().size(), 2u);

    // Group-typed for a joined room: a chat-room message; a room not joined: stored silently.
    env.feed({text(30, "alice", "lobby", "r", pb::MessageBody::GROUPCHAT)});
    env.feed({text(31, "alice", "hall", "r", pb::MessageBody::CHATROOM)});
    const auto events = env.recorder.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], "messages:30");
    EXPECT_EQ(env.recorder.received().back()->chatType(), QVMessage::CHAT_TYPE_CHAT_ROOM);
    EXPECT_EQ(env.rows("msgid='31'"), "1");
    env.chat->setGroupManager(nullptr);
}

TEST(ReceivePass, RoamingPassesFillTheHistoryCacheOnly) {
    ReceiveEnv env;
    env.sentEarlier("500", "alice");
    env.feed({text(10, "alice", "bob"), ack(11, pb::MessageBody::READ_ACK, "alice", "bob", 500),
              command(12, jid("alice", "lumatrine.example"), "refresh"), text(13, "alice", "bob")},
             true, "alice");
    EXPECT_TRUE(env.recorder.events().empty());
    EXPECT_EQ(env.rows("msgid IN ('10','13')"), "0");
    auto object = env.chat->getRoamingMessageObjectWithConversationId("alice", false);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->messageCount(), 3u);  // command messages too
    // The cache belongs to the user: a logout drops it.
    env.chat->onDestroy();
    EXPECT_FALSE(env.chat->getRoamingMessageObjectWithConversationId("alice", false));
}

TEST(ReceivePass, ARecallInThePassOfItsMessageWithdrawsItBeforeItIsStored) {
    ReceiveEnv env;
    // The message and its recall in one download: the message is never stored nor reported; the
    // recall is. A repeat of the message later in the pass stays withdrawn.
    env.feed({text(10, "alice", "bob", "oops"), text(11, "alice", "bob", "kept"),
              ack(12, pb::MessageBody::RECALL, "alice", "bob", 10), text(10, "alice", "bob", "oops")});
    EXPECT_EQ(env.recorder.events(), (std::vector<std::string>{"messages:11", "recalled:10"}));
    EXPECT_EQ(env.rows("msgid='10'"), "0");
    EXPECT_EQ(env.rows("msgid='11'"), "1");
    // Only the sender withdraws it: a recall by someone else leaves it in place.
    env.feed({text(20, "alice", "bob"), ack(21, pb::MessageBody::RECALL, "carol", "bob", 20)});
    EXPECT_EQ(env.rows("msgid='20'"), "1");
}

TEST(ReceivePass, ACommandDeliveredAgainIsNeitherReportedNorRunAgain) {
    ReceiveEnv env;
    LogLines lines;
    env.configs->privateConfigs()->trustedCommandSenders = std::vector<std::string>{"alice"};
    const pb::JID alice = jid("alice", "lumatrine.example", "r1");
    // A page sent again after a reconnect: the same command ids in a later pass.
    for (int pass = 0; pass < 2; ++pass) {
        env.feed({command(30, alice, "refresh"), command(31, alice, "qv_print_user")});
    }
    EXPECT_EQ(env.recorder.events(), std::vector<std::string>{"commands:30"});
    EXPECT_EQ(lines.count("print user: bob appkey: org#app"), 1);
    // The memory belongs to the login: after a logout the ids are new again.
    env.chat->onDestroy();
    env.feed({command(30, alice, "refresh")});
    EXPECT_EQ(env.recorder.events(), (std::vector<std::string>{"commands:30", "commands:30"}));
    env.configs->privateConfigs()->trustedCommandSenders = std::vector<std::string>{};
}

TEST(ReceivePass, AHistoryPassRunsNoCommandAndAppliesNoReceiptOrRecall) {
    ReceiveEnv env;
    LogLines lines;
    auto sent = env.sentEarlier("500", "alice");
    const pb::JID service = jid("", "lumatrine.example");
    env.feed({command(40, service, "qv_print_user"), ack(41, pb::MessageBody::READ_ACK, "alice", "bob", 500),
              ack(42, pb::MessageBody::RECALL, "bob", "alice", 500), text(43, "alice", "bob")},
             true, "alice");
    EXPECT_EQ(lines.count("print user:"), 0);
    EXPECT_TRUE(env.recorder.events().empty());
    EXPECT_EQ(env.rows("msgid='500'"), "1");
    EXPECT_EQ(env.cli("SELECT isacked FROM message WHERE msgid='500';", "bob"), "0");
}

TEST(ReceivePass, ReportsQueuedBeforeALogoutNeverReachTheNextLogin) {
    ReceiveEnv env;
    env.sentEarlier("500", "alice");
    // The callback thread is busy while a pass queues its reports, and the user logs out.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    env.session->callbackThread()->executeTask([released] { released.wait(); });
    std::vector<std::unique_ptr<protocol::Message>> owned;
    std::vector<protocol::Message*> list;
    for (const Item& item : {text(10, "carol", "bob"), ack(11, pb::MessageBody::READ_ACK, "alice", "bob", 500),
                             command(12, jid("alice", "lumatrine.example", "r1"), "refresh")}) {
        owned.push_back(item.build());
        list.push_back(owned.back().get());
    }
    env.chat->handleMessageList(list, false, "");
    env.chat->onDestroy();
    release.set_value();
    env.drainEvents();
    EXPECT_TRUE(env.recorder.events().empty()) << ::testing::PrintToString(env.recorder.events());
    // Nor did the ended login's pass open a conversation for the next user.
    EXPECT_EQ(env.cli("SELECT count(*) FROM conversation WHERE id='carol';", "bob"), "0");
}

TEST(DebugCommands, OnlyTheServiceAndConfiguredSendersAreObeyed) {
    ReceiveEnv env;
    LogLines lines;
    QVLog* log = QVLog::getInstance();
    const auto before = log->getLogLevel();
    log->setLogLevel(QVLog::QVLogLevelError);
    const pb::JID service = jid("", "lumatrine.example");
    const pb::JID alice = jid("alice", "lumatrine.example", "r1");

    // From a user: consumed, one line, no effect.
    env.feed({command(10, alice, "qv_start_debug")});
    EXPECT_EQ(log->getLogLevel(), QVLog::QVLogLevelError);
    EXPECT_EQ(lines.count("QV DEBUG : qv_start_debug from untrusted sender alice: ignored"), 1);

    // From the service: obeyed; stop goes back to the level before.
    env.feed({command(11, service, "qv_start_debug")});
    EXPECT_EQ(log->getLogLevel(), QVLog::QVLogLevelDebug);
    env.feed({command(12, alice, "qv_stop_debug")});
    EXPECT_EQ(log->getLogLevel(), QVLog::QVLogLevelDebug);
    env.feed({command(13, service, "qv_stop_debug")});
    EXPECT_EQ(log->getLogLevel(), QVLog::QVLogLevelError);

    // A configured sender is obeyed too.
    env.configs->privateConfigs()->trustedCommandSenders = std::vector<std::string>{"Alice"};
    env.feed({command(14, alice, "qv_print_user")});
    EXPECT_EQ(lines.count("print user: bob appkey: org#app"), 1);
    env.configs->privateConfigs()->trustedCommandSenders = std::vector<std::string>{};

    // None of these was stored or reported; "qv_" alone and a text first are ordinary commands.
    Item textFirst = command(16, service, "qv_start_debug");
    auto* first = textFirst.body.mutable_contents(0);
    *textFirst.body.add_contents() = *first;
    first->Clear();
    first->set_type(pb::MessageBody::Content::TEXT);
    first->set_text("note");
    env.feed({command(15, service, "quorvel::anything"), command(17, service, "qv_"), textFirst});
    EXPECT_EQ(env.recorder.events(), std::vector<std::string>{"commands:17,16"});
    EXPECT_EQ(log->getLogLevel(), QVLog::QVLogLevelError);
    EXPECT_EQ(env.rows("1"), "0");
    log->setLogLevel(before);
}

TEST(DebugCommands, DelayedConnectReadsItsParameters) {
    ReceiveEnv env;
    // With its server-list manager, which starts at normal service.
    env.configManager->init(env.configs);
    LogLines lines;
    QVLog* log = QVLog::getInstance();
    const auto before = log->getLogLevel();
    log->setLogLevel(QVLog::QVLogLevelDebug);
    auto delay = [](uint64_t id, int serving) {
        Item item = command(id, jid("", "lumatrine.example"), "qv_delay_connect");
        auto* kv = item.body.add_ext();
        kv->set_key("serving_type");
        kv->set_type(pb::KeyValue::INT);
        kv->set_varint_value(serving);
        return item;
    };
    // Serving type 1 while the list says 0: the session is asked to connect with a delay; 2: to
    // stop serving; anything else: nothing.
    env.feed({delay(10, 1)});
    EXPECT_EQ(lines.count("already short connect, do nothing"), 0);
    EXPECT_EQ(lines.count("QVSessionManager::delayConnect"), 1);
    env.feed({delay(11, 2)});
    EXPECT_EQ(lines.count("QVSessionManager::disableServing"), 1);
    env.feed({delay(12, 7)});
    EXPECT_EQ(lines.count("QVSessionManager::delayConnect"), 1);
    EXPECT_EQ(lines.count("QVSessionManager::disableServing"), 1);

    // A server list that already asks for short connections: serving type 1 changes nothing.
    ServerDoc doc;
    doc.im = loopbackHosts({5222}, "tcp");
    doc.extraMembers = R"(,"serving_config":{"serving_type":"1","idle_seconds":"30","delay_seconds":"40"})";
    auto dns = env.configManager->getDNSManager();
    ASSERT_TRUE(dns);
    ASSERT_EQ(dns->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    int serving = 0, idle = 0, delaySeconds = 0;
    dns->servingSettings(serving, idle, delaySeconds);
    ASSERT_EQ(serving, 1);
    env.feed({delay(13, 1)});
    EXPECT_EQ(lines.count("already short connect, do nothing"), 1);
    EXPECT_EQ(lines.count("QVSessionManager::delayConnect"), 1);
    // Disabling is still obeyed under that list.
    env.feed({delay(14, 2)});
    EXPECT_EQ(lines.count("QVSessionManager::disableServing"), 2);
    log->setLogLevel(before);
}

}  // namespace
}  // namespace quorvel::test
