// What the library relies on the service for, through the local server's own routing: a user's
// group and room texts reach her other devices, a block refuses its sender, and a group or room
// text can be recalled by its sender and every member hears of it.

#include <gtest/gtest.h>

#include "src/core/qvmanagerinterfaces.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/chat_recorder.h"
#include "tests/support/test_env.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/rosterservice.h"

namespace quorvel::test {
namespace {

// Alice on two devices (desk and phone) and bob on one, each device with a recording listener.
// The server routes as it does for applications: no test handler in between.
struct AliceTwiceAndBob {
    std::unique_ptr<localserver::LocalServer> server = startChatServer();
    ChatDevice desk{*server, "uuid-desk"};
    ChatDevice phone{*server, "uuid-phone"};
    ChatDevice bob{*server, "uuid-bob"};
    ChatRecorder deskInbox, phoneInbox, bobInbox;

    AliceTwiceAndBob() {
        EXPECT_TRUE(server->createAccount(kChatApp, "alice", "a-pw"));
        EXPECT_TRUE(server->createAccount(kChatApp, "bob", "b-pw"));
        EXPECT_EQ(desk.client->login("alice", "a-pw")->mErrorCode, 0);
        EXPECT_EQ(phone.client->login("alice", "a-pw")->mErrorCode, 0);
        EXPECT_EQ(bob.client->login("bob", "b-pw")->mErrorCode, 0);
        EXPECT_TRUE(server->waitForDevices(kChatApp, "alice", 2, 20000));
        desk.chat().addListener(&deskInbox);
        phone.chat().addListener(&phoneInbox);
        bob.chat().addListener(&bobInbox);
    }
    // A group or room of alice with bob in it. Each device takes a room's texts once it knows it
    // is in the room, which a read of the room's details tells it.
    std::string muc(bool room) {
        const std::string id = server->groups().createGroup(kChatApp, room, "alice", {"bob"}, "club");
        if (!room) return id;
        for (ChatDevice* device : {&desk, &phone, &bob}) {
            QVError error;
            device->client->getChatroomManager()->fetchChatroomSpecification(id, error, false);
            EXPECT_EQ(error.mErrorCode, 0);
        }
        return id;
    }
    ~AliceTwiceAndBob() {
        desk.chat().removeListener(&deskInbox);
        phone.chat().removeListener(&phoneInbox);
        bob.chat().removeListener(&bobInbox);
    }
};

// Sends a text and waits for its completion; the code it completed with (-2: none came).
int sendText(ChatDevice& from, const std::string& to, const std::string& words, QVMessage::QVChatType type,
             std::shared_ptr<QVMessage>* made = nullptr) {
    SendOutcome outcome;
    auto m = QVMessage::createSendMessage("", to, std::make_shared<QVTextMessageBody>(words), type);
    m->setCallback(outcome.callback());
    from.chat().sendMessage(m);
    if (made) *made = m;
    return outcome.wait().value_or(-2);
}

std::vector<std::string> textsOf(const QVChatManagerListener::MessageList& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(ChatRecorder::textOf(m));
    return out;
}

struct MucCase {
    const char* name;
    bool room;
    QVMessage::QVChatType type;
};
const MucCase kMucCases[] = {
    {"group", false, QVMessage::CHAT_TYPE_GROUP_CHAT},
    {"chat room", true, QVMessage::CHAT_TYPE_CHAT_ROOM},
};

TEST(OwnMucTexts, ReachTheSendersOtherDevicesAsSentButNotTheSendingOne) {
    // One case per call: a fatal failure ends its case only.
    auto check = [](const MucCase& c) {
        AliceTwiceAndBob s;
        const std::string id = s.muc(c.room);

        std::shared_ptr<QVMessage> sent;
        ASSERT_EQ(sendText(s.desk, id, "from the desk", c.type, &sent), 0);
        const auto onPhone = s.phoneInbox.messages(1);
        ASSERT_EQ(onPhone.size(), 1u) << "the sender's other device never got her own text";
        EXPECT_EQ(onPhone[0]->msgId(), sent->msgId()) << "the same server id on every device";
        EXPECT_EQ(ChatRecorder::textOf(onPhone[0]), "from the desk");
        EXPECT_EQ(onPhone[0]->msgDirection(), QVMessage::DIRECTION_SEND);
        EXPECT_EQ(onPhone[0]->status(), QVMessage::MESSAGE_STATUS_SUCCEEDED);
        EXPECT_EQ(onPhone[0]->chatType(), c.type);
        EXPECT_EQ(onPhone[0]->conversationId(), id);
        const auto atBob = s.bobInbox.messages(1);
        ASSERT_EQ(atBob.size(), 1u);
        EXPECT_EQ(atBob[0]->msgId(), sent->msgId());
        EXPECT_EQ(atBob[0]->msgDirection(), QVMessage::DIRECTION_RECEIVE);

        // Bob's answer is the marker: it stands behind anything else sent to the desk, which so
        // gets his text only, never a copy of its own.
        ASSERT_EQ(sendText(s.bob, id, "from bob", c.type), 0);
        EXPECT_EQ(textsOf(s.deskInbox.messages(1)), std::vector<std::string>{"from bob"});
        EXPECT_EQ(textsOf(s.phoneInbox.messages(2)), (std::vector<std::string>{"from the desk", "from bob"}));
        EXPECT_EQ(textsOf(s.deskInbox.received()), std::vector<std::string>{"from bob"});
    };
    for (const MucCase& c : kMucCases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

TEST(BlockedSenders, AreRefusedWithTheLibrarysCodeAndTheirTextsGoNowhere) {
    struct Case {
        const char* name;
        bool both;
        int aliceToBob;  // the code of alice's text to bob, who blocked her
        int bobToAlice;  // the code of bob's text to alice
    } cases[] = {
        {"bob blocks alice", false, QVError::USER_PERMISSION_DENIED, 0},
        {"bob blocks alice both ways", true, QVError::USER_PERMISSION_DENIED, QVError::USER_PERMISSION_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AliceTwiceAndBob s;
        auto& contacts = *s.bob.client->getContactManager();
        QVError error;
        contacts.addToBlackList("alice", c.both, error);
        ASSERT_EQ(error.mErrorCode, 0);
        ASSERT_EQ(s.server->rosters().blacklist(kChatApp, "bob"), std::vector<std::string>{"alice"});

        std::shared_ptr<QVMessage> refused;
        EXPECT_EQ(sendText(s.desk, "bob", "while blocked", QVMessage::CHAT_TYPE_CHAT, &refused), c.aliceToBob);
        EXPECT_EQ(refused->status(), QVMessage::MESSAGE_STATUS_FAILED);
        EXPECT_EQ(sendText(s.bob, "alice", "bob while blocking", QVMessage::CHAT_TYPE_CHAT), c.bobToAlice);

        // Unblocked, alice's next text is the marker: it stands behind anything else sent to
        // bob or her phone, so they got nothing of the refused one.
        contacts.removeFromBlackList("alice", error);
        ASSERT_EQ(error.mErrorCode, 0);
        ASSERT_EQ(sendText(s.desk, "bob", "unblocked", QVMessage::CHAT_TYPE_CHAT), 0);
        EXPECT_EQ(textsOf(s.bobInbox.messages(1)), std::vector<std::string>{"unblocked"});
        const std::vector<std::string> phone = textsOf(s.phoneInbox.messages(c.bobToAlice == 0 ? 2 : 1));
        EXPECT_EQ(phone, c.bobToAlice == 0 ? (std::vector<std::string>{"bob while blocking", "unblocked"})
                                           : std::vector<std::string>{"unblocked"});
        EXPECT_EQ(textsOf(s.bobInbox.received()), std::vector<std::string>{"unblocked"});
    }
}

TEST(MucRecall, TheSenderRecallsAGroupOrRoomTextAndMembersAndHerOtherDevicesHearOfIt) {
    // One case per call: a fatal failure ends its case only.
    auto check = [](const MucCase& c) {
        AliceTwiceAndBob s;
        const std::string id = s.muc(c.room);
        std::shared_ptr<QVMessage> sent;
        ASSERT_EQ(sendText(s.desk, id, "oops", c.type, &sent), 0);
        ASSERT_EQ(s.bobInbox.messages(1).size(), 1u);
        ASSERT_NE(s.bob.chat().getMessage(sent->msgId()), nullptr);
        const bool onPhone = s.phoneInbox.messages(1).size() == 1;
        EXPECT_TRUE(onPhone) << "the sender's other device never got her own text";

        QVError error;
        s.desk.chat().recallMessage(sent, error);
        ASSERT_EQ(error.mErrorCode, 0) << "the recall of a " << c.name << " text was refused";
        const auto atBob = s.bobInbox.recalled(1);
        ASSERT_EQ(atBob.size(), 1u) << "bob never heard of the recall";
        EXPECT_EQ(atBob[0]->msgId(), sent->msgId());
        EXPECT_EQ(s.bob.chat().getMessage(sent->msgId()), nullptr);
        if (onPhone) {
            const auto atPhone = s.phoneInbox.recalled(1);
            ASSERT_EQ(atPhone.size(), 1u) << "alice's phone never heard of the recall";
            EXPECT_EQ(atPhone[0]->msgId(), sent->msgId());
            EXPECT_EQ(s.phone.chat().getMessage(sent->msgId()), nullptr);
        }

        // Granted once: the same recall again finds no message.
        QVError again;
        s.desk.chat().recallMessage(sent, again);
        EXPECT_NE(again.mErrorCode, 0);
    };
    for (const MucCase& c : kMucCases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
}  // namespace quorvel::test
