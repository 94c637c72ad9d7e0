// MUC notifications, operations made on the user's other devices, and two accounts meeting in a
// group on the local server.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "src/message/qvtextmessagebody.h"
#include "tests/group/group_manager_env.h"
#include "tests/support/chat_recorder.h"
#include "tests/support/core_test_env.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/mailboxes.h"

namespace quorvel::test {
namespace {

using protocol::JID;
using protocol::MUCBody;

class GroupNotifyTest : public GroupManagerFixture {
protected:
    // A group of carol's with alice and bob as members, joined by alice.
    std::string joinedGroup() {
        const std::string id = service().createGroup(kChatApp, false, "carol", {"alice", "bob"}, "club");
        QVError e;
        auto group = groups().fetchGroupSpecification(id, e, false);
        EXPECT_EQ(e.mErrorCode, 0);
        EXPECT_EQ(groups().joinedGroupById(id), group);
        alice.drainCallbacks();
        aliceEvents.clear();
        return id;
    }
};

TEST_F(GroupNotifyTest, NotificationsChangeTheGroupAndReachTheListenersInOrderOnTheCallbackThread) {
    const std::string id = joinedGroup();
    auto group = groups().joinedGroupById(id);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->groupMemberType(), QVMuc::MEMBER_TYPE_MEMBER);

    item(id, MUCBody::ADD_ADMIN, "carol", {"alice"});
    alice.drainCallbacks();
    EXPECT_EQ(group->groupMemberType(), QVMuc::MEMBER_TYPE_ADMIN);
    EXPECT_EQ(groupRow(id, "groupmembertype, groupadmins"), "1|alice");

    item(id, MUCBody::REMOVE_ADMIN, "carol", {"alice"});
    alice.drainCallbacks();
    EXPECT_EQ(groupRow(id, "groupmembertype, groupadmins"), "0|");

    item(id, MUCBody::ASSIGN_OWNER, "carol", {"alice"});
    alice.drainCallbacks();
    EXPECT_EQ(group->groupOwner(), "alice");
    EXPECT_EQ(groupRow(id, "groupowner, groupmembertype"), "alice|2");
    EXPECT_TRUE(group->mucPrivate()->members().end() !=
                std::find(group->mucPrivate()->members().begin(), group->mucPrivate()->members().end(), "carol"));

    // Ownership passing on from the login user leaves it a plain member (the service's own notice:
    // the login user's own operation comes as an echo).
    item(id, MUCBody::ASSIGN_OWNER, "", {"bob"});
    alice.drainCallbacks();
    EXPECT_EQ(groupRow(id, "groupowner, groupmembertype"), "bob|0");

    item(id, MUCBody::INVITE_ACCEPT, "dave", {});
    waitForDetailsQueue(groups());  // an acceptance is told once the group's details are read again
    alice.drainCallbacks();
    EXPECT_NE(groupRow(id, "members").find("dave"), std::string::npos);

    item(id, MUCBody::ADD_MUTE, "bob", {"dave", "carol"});
    for (const char* bad : {R"({"data":{"file_id":"f","file_name":"n","file_owner":"o","created":0}})",
                            R"({"data":{"file_id":"f","file_name":"n","created":5}})",
                            R"({"data":{"file_id":"f","file_name":"n","file_owner":"o","created":"5"}})", "{\"data\":"}) {
        item(id, MUCBody::UPLOAD_FILE, "bob", {}, bad);
    }
    item(id, MUCBody::UPLOAD_FILE, "bob", {},
         R"({"data":{"file_id":"f1","file_name":"n","file_owner":"bob","created":5,"file_size":0}})");
    item(id, MUCBody::KICK, "alice", {"alice"}, "", true);  // a chat room's: not the group manager's
    item(id, MUCBody::KICK, "bob", {"dave"});
    item(id, MUCBody::DELETE_ANNOUNCEMENT, "bob", {});
    item(id, MUCBody::KICK, "bob", {"carol", "alice"});
    alice.drainCallbacks();
    alice.drainCallbacks();

    EXPECT_EQ(aliceEvents.events(), (std::vector<std::string>{
                                        "admin:" + id + ":alice",
                                        "unadmin:" + id + ":alice",
                                        "owner:" + id + ":alice:carol",
                                        "owner:" + id + ":bob:alice",
                                        "inviteAccepted:" + id + ":dave",
                                        "muted:" + id + ":dave,carol:4638873600000",
                                        "file:" + id + ":f1",
                                        "announcement:" + id + ":",
                                        "left:" + id + ":0",
                                        "list",
                                    }));
    EXPECT_EQ(aliceEvents.threads(), (std::set<std::string>{"CallbackTaskQue"}));
    ASSERT_EQ(group->groupMutes().size(), 2u);
    EXPECT_EQ(group->groupMutes()[0].second, 4638873600000LL);
    EXPECT_EQ(group->groupSharedFiles().size(), 1u);
    EXPECT_EQ(groupRow(id, "count(*)"), "0");
    EXPECT_FALSE(groups().joinedGroupById(id));
}

TEST_F(GroupNotifyTest, ANotificationQueuedBeforeALogoutIsDroppedWithIt) {
    const std::string id = joinedGroup();
    auto group = groups().joinedGroupById(id);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    alice.session()->callbackThread()->executeTask([open] { open.wait(); });
    item(id, MUCBody::ADD_ADMIN, "carol", {"alice"});
    groups().onDestroy();  // the logout's step, while the notification waits
    gate.set_value();
    alice.drainCallbacks();
    EXPECT_TRUE(aliceEvents.events().empty()) << ::testing::PrintToString(aliceEvents.events());
    EXPECT_EQ(group->groupMemberType(), QVMuc::MEMBER_TYPE_MEMBER);
}

TEST_F(GroupNotifyTest, EchoesOfTheUsersOwnOperationsFileAndRemoveGroupsWithoutLeaveEvents) {
    // The callback thread waits while both echoes arrive: their rows are written together and the
    // list is reported once.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    alice.session()->callbackThread()->executeTask([open] { open.wait(); });
    item("echo-1", MUCBody::CREATE, "alice", {});
    item("echo-2", MUCBody::JOIN, "alice", {});
    gate.set_value();
    alice.drainCallbacks();
    EXPECT_EQ(groupRow("echo-1", "groupowner, groupmembertype"), "alice|2");
    EXPECT_EQ(groupRow("echo-2", "groupmembertype"), "0");

    // A second echo of a filed group, and an own item with a failure status, change nothing.
    MUCBody failed(JID("echo-3", kChatApp, "conference.d", ""), MUCBody::CREATE, JID("alice", kChatApp, "d", ""),
                   nullptr, "", nullptr);
    pb::MUCBody wire = failed.pb();
    wire.mutable_status()->set_error_code(pb::MUCBody::Status::PERMISSION_DENIED);
    groups().handleMUCOperation(MUCBody(wire));
    item("echo-1", MUCBody::CREATE, "alice", {});
    item("echo-1", MUCBody::LEAVE, "alice", {});
    item("echo-2", MUCBody::DESTROY, "bob", {});
    alice.drainCallbacks();
    alice.drainCallbacks();
    EXPECT_EQ(aliceEvents.events(),
              (std::vector<std::string>{"list:echo-1:echo-2", "list:echo-2", "left:echo-2:1", "list"}));
    EXPECT_EQ(aliceSql("SELECT count(*) FROM 'group'"), "0");
}

TEST_F(GroupNotifyTest, OperationsOnOtherDevicesAreAppliedAndReportedWithTheirCodes) {
    alice.client->addMultiDevicesListener(&aliceEvents);
    const std::string joined = joinedGroup();
    alice.chat().conversationWithType(joined, QVConversation::CONVERSATION_TYPE_GROUP_CHAT, true);
    auto message = QVMessage::createReceiveMessage("bob", joined, std::make_shared<QVTextMessageBody>("hi"),
                                                   QVMessage::CHAT_TYPE_GROUP_CHAT, "");
    message->setConversationId(joined);
    ASSERT_TRUE(alice.chat().insertMessages({message}));

    struct Case {
        MUCBody::Operation op;
        int code;
    };
    const Case reported[] = {
        {MUCBody::DESTROY, 11},      {MUCBody::LEAVE, 13},        {MUCBody::APPLY, 14},        {MUCBody::APPLY_ACCEPT, 15},
        {MUCBody::APPLY_DECLINE, 16}, {MUCBody::INVITE, 17},       {MUCBody::INVITE_DECLINE, 19},
        {MUCBody::KICK, 20},          {MUCBody::BAN, 21},          {MUCBody::ALLOW, 22},
        {MUCBody::BLOCK, 23},         {MUCBody::UNBLOCK, 24},      {MUCBody::ASSIGN_OWNER, 25},
        {MUCBody::ADD_ADMIN, 26},     {MUCBody::REMOVE_ADMIN, 27}, {MUCBody::ADD_MUTE, 28},
        {MUCBody::REMOVE_MUTE, 29},   {MUCBody::PRESENCE, -1},     {MUCBody::UPLOAD_FILE, -1},
        {static_cast<MUCBody::Operation>(-1), -1},
    };
    std::vector<std::string> expected;
    for (const Case& c : reported) {
        otherDevice(c.op, "elsewhere", {"dave"});
        expected.push_back("device:" + std::to_string(c.code) + ":elsewhere:dave");
    }
    // A report takes two turns of the callback thread: the group manager's, then the core client's.
    alice.drainCallbacks();
    alice.drainCallbacks();
    EXPECT_EQ(aliceEvents.events(), expected);
    EXPECT_EQ(aliceEvents.threads(), (std::set<std::string>{"CallbackTaskQue"}));
    aliceEvents.clear();

    // Changes of a joined group.
    otherDevice(MUCBody::ADD_MUTE, joined, {"bob"});
    otherDevice(MUCBody::BAN, joined, {"dave"});
    auto group = groups().joinedGroupById(joined);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->groupMutes().size(), 1u);
    EXPECT_EQ(group->groupMutes()[0].second, -1);
    EXPECT_EQ(groupRow(joined, "bannedlist"), "dave");

    // A group joined or created elsewhere is fetched and filed, and the chat manager hears of it;
    // one whose details cannot be fetched is not filed (the next list fetch brings it).
    const std::string other = service().createGroup(kChatApp, false, "carol", {"alice"}, "other");
    const std::string made = service().createGroup(kChatApp, false, "alice", {"bob"}, "made");
    otherDevice(MUCBody::APPLY_ACCEPT, other, {"alice"});
    otherDevice(MUCBody::CREATE, made, {});
    otherDevice(MUCBody::CREATE, "ghost", {});
    otherDevice(MUCBody::CREATE, "room-1", {}, true);  // a chat room's: not filed, not reported
    drainGroupWork();
    EXPECT_EQ(groupRow(other, "groupsubject, groupmembertype"), "other|0");
    EXPECT_EQ(groupRow(made, "groupowner, groupmembertype"), "alice|2");
    EXPECT_EQ(groupRow("ghost", "count(*)"), "0");
    EXPECT_EQ(groupRow("room-1", "count(*)"), "0");
    EXPECT_EQ(aliceEvents.matching("device:12:" + other).size(), 1u);
    EXPECT_EQ(aliceEvents.matching("device:10:" + made).size(), 1u);
    EXPECT_EQ(aliceEvents.matching("device:10:ghost").size(), 1u);
    EXPECT_TRUE(aliceEvents.matching("device:10:room-1").empty());
    EXPECT_EQ(alice.chat().joinedGroups().size(), 3u);

    // Ownership handed on elsewhere: a plain member here too.
    otherDevice(MUCBody::ASSIGN_OWNER, made, {"bob"});
    EXPECT_EQ(groupRow(made, "groupowner, groupmembertype"), "bob|0");

    // Leaving elsewhere: the row, the conversation and its messages go; the list is reported.
    aliceEvents.clear();
    otherDevice(MUCBody::LEAVE, joined, {});
    alice.drainCallbacks();
    EXPECT_EQ(groupRow(joined, "count(*)"), "0");
    EXPECT_EQ(aliceSql("SELECT count(*) FROM conversation WHERE id='" + joined + "'"), "0");
    EXPECT_EQ(aliceSql("SELECT count(*) FROM message WHERE conversation='" + joined + "'"), "0");
    EXPECT_EQ(aliceEvents.matching("list").size(), 1u);
    EXPECT_EQ(alice.chat().joinedGroups().size(), 2u);
    alice.client->removeMultiDevicesListener(&aliceEvents);
}

// Decodes a MUC body with the protobuf compiler.
std::string decodeMucBody(const std::string& bytes, const std::string& dir) {
    const std::string file = dir + "/item.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    std::string output;
    runCommand(std::string(LUMATRINE_PROTOC) + " --decode=quorvel.pb.MUCBody -I " + LUMATRINE_PROTO_DIR +
                   " mucbody.proto < " + file + " 2>&1",
               &output);
    return output;
}

TEST_F(GroupNotifyTest, TwoAccountsMeetInAGroupAndEachSeesItsEventsOnce) {
    ChatDevice bob(*server, "uuid-b");
    ASSERT_EQ(bob.client->login("bob", "pw")->mErrorCode, 0);
    GroupEventLog bobEvents;
    groupsOf(bob).addListener(&bobEvents);

    QVError e;
    auto group = groups().createGroup("team", "", "welcome", QVMucSetting(QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE, 10, false, ""),
                                      {"bob"}, e);
    ASSERT_EQ(e.mErrorCode, 0);
    ASSERT_TRUE(group);
    const std::string id = group->groupId();
    ASSERT_TRUE(eventually([&] { return bobEvents.events().size() >= 2; }));

    // A group message from alice reaches bob's queue; strangers and unknown groups are refused.
    auto sendTo = [](ChatDevice& device, const std::string& from, const std::string& to) {
        SendOutcome outcome;
        auto message = QVMessage::createSendMessage(from, to, std::make_shared<QVTextMessageBody>("hello"),
                                                    QVMessage::CHAT_TYPE_GROUP_CHAT);
        message->setCallback(outcome.callback());
        device.chat().sendMessage(message);
        return outcome.wait();
    };
    // A device of bob's that is never online keeps what reached bob's queue.
    server->mailboxes().attach(kChatApp, "bob", "tablet");
    const size_t before = server->mailboxes().pending(kChatApp, "bob", "tablet");
    // Alice's queue keeps what her device was sent until it confirms it: nothing is added.
    const size_t aliceBefore = server->mailboxes().pending(kChatApp, "alice", "tablet");
    ChatRecorder bobInbox;
    bob.chat().addListener(&bobInbox);
    EXPECT_EQ(sendTo(alice, "alice", id), 0);
    EXPECT_EQ(server->mailboxes().pending(kChatApp, "bob", "tablet"), before + 1);
    EXPECT_LE(server->mailboxes().pending(kChatApp, "alice", "tablet"), aliceBefore);
    // Bob's chat manager reports it once, as a group message from alice in the group's conversation.
    const auto atBob = bobInbox.messages(1);
    ASSERT_EQ(atBob.size(), 1u);
    EXPECT_EQ(ChatRecorder::textOf(atBob[0]), "hello");
    EXPECT_EQ(atBob[0]->chatType(), QVMessage::CHAT_TYPE_GROUP_CHAT);
    EXPECT_EQ(atBob[0]->conversationId(), id);
    EXPECT_EQ(atBob[0]->from(), "alice");
    bob.chat().removeListener(&bobInbox);
    {
        ChatDevice carol(*server, "uuid-c");
        ASSERT_EQ(carol.client->login("carol", "pw")->mErrorCode, 0);
        EXPECT_EQ(sendTo(carol, "carol", id), 602);
        EXPECT_EQ(sendTo(carol, "carol", "no-such-group"), 605);
    }

    service().clearNotices();
    groups().removeGroupMembers(id, {"bob"}, e);
    ASSERT_EQ(e.mErrorCode, 0);
    ASSERT_TRUE(eventually([&] { return bobEvents.events().size() >= 4; }));
    bob.drainCallbacks();
    alice.drainCallbacks();
    EXPECT_EQ(bobEvents.events(), (std::vector<std::string>{"autoAccepted:" + id + ":alice:welcome", "list:" + id,
                                                            "left:" + id + ":0", "list"}));
    EXPECT_EQ(aliceEvents.events(), (std::vector<std::string>{"list:" + id}));
    EXPECT_EQ(bobEvents.threads(), (std::set<std::string>{"CallbackTaskQue"}));

    // The KICK item the server pushed to bob, as the protobuf compiler reads it.
    std::string kick;
    for (const auto& n : service().notices()) {
        if (n.recipient == "bob") kick = n.body;
    }
    ASSERT_FALSE(kick.empty());
    const std::string decoded = decodeMucBody(kick, bob.dir.path());
    EXPECT_NE(decoded.find("operation: KICK"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("name: \"" + id + "\""), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("to {\n  app_key: \"org#app\"\n  name: \"bob\"\n}"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("is_chatroom"), std::string::npos) << decoded;
    groupsOf(bob).removeListener(&bobEvents);
}

}  // namespace
}  // namespace quorvel::test
