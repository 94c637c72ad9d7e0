// Room operations against the local server, with two users where the server's notices matter.

#include <gtest/gtest.h>

#include <thread>

#include "src/message/qvtextmessagebody.h"
#include "tests/chatroom/chatroom_test_env.h"
#include "tests/support/chat_recorder.h"

namespace quorvel::test {
namespace {

struct TwoUsers : RoomEnv {
    TwoUsers() {
        bob = std::make_unique<RoomDevice>(*server, "uuid-bob");
        // The checks are EXPECTs because the fatal ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(bob->client->login("bob", "bob-pw")->mErrorCode, 0);
        // A login may return before the chat link is up, and bob hears the notices of the room
        // through that link.
        EXPECT_TRUE(bob->connection.log().waitFor("connect", 1, 20000));
    }
    // Bob's device is built on the server that the base class owns, so it has to be gone before
    // the base is destroyed.
    ~TwoUsers() { bob.reset(); }
    // Sends a text into the room and waits for the server's verdict.
    std::optional<int> say(RoomDevice& device, const std::string& id, const std::string& text) {
        SendOutcome outcome;
        // The sender is left empty; the receiver still sees the login user, as the first test
        // checks with from().
        auto m = QVMessage::createSendMessage("", id, std::make_shared<QVTextMessageBody>(text),
                                              QVMessage::CHAT_TYPE_CHAT_ROOM);
        // Set before the send, so that a verdict that comes at once is not missed.
        m->setCallback(outcome.callback());
        device.chat().sendMessage(m);
        // An empty optional does not equal 0, so a comparison with 0 for success also fails when
        // there is no verdict at all.
        return outcome.wait();
    }
    std::unique_ptr<RoomDevice> bob;
};

TEST(ChatroomOperations, TwoUsersMeetInARoomAndEachSeesTheOthersEventsOnceInOrder) {
    TwoUsers env;
    RoomDevice& alice = *env.alice;
    RoomDevice& bob = *env.bob;
    RoomEvents aliceEvents, bobEvents;
    // Both listeners are in place before the room exists, so the exact event lists at the end
    // cover its whole life.
    alice.rooms().addListener(&aliceEvents);
    bob.rooms().addListener(&bobEvents);

    QVError error;
    auto room = bob.rooms().createChatroom("lobby", "", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, ""),
                                           {}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_NE(room, nullptr);
    const std::string id = room->chatroomId();
    EXPECT_EQ(bob.rows("bob"), id) << "the creator's room is recorded as joined";

    ASSERT_NE(alice.rooms().joinChatroom(id, error), nullptr);
    ASSERT_EQ(error.mErrorCode, 0);
    // Bob's side has to handle the join before anything else happens, which fixes the order of the
    // events compared at the end.
    ASSERT_TRUE(bobEvents.log().waitFor("memberJoined:alice", 1, 20000));
    EXPECT_EQ(alice.rows("alice"), id);

    // Messages both ways: the server takes each from a member and hands it to the other, whose
    // chat manager reports it once as a room message.
    ChatRecorder aliceInbox, bobInbox;
    alice.chat().addListener(&aliceInbox);
    bob.chat().addListener(&bobInbox);
    EXPECT_EQ(env.say(alice, id, "hello"), 0);
    EXPECT_EQ(env.say(bob, id, "welcome"), 0);
    const auto atBob = bobInbox.messages(1);
    const auto atAlice = aliceInbox.messages(1);
    // The sizes are asserted first because the checks after them read element 0.
    ASSERT_EQ(atBob.size(), 1u);
    ASSERT_EQ(atAlice.size(), 1u);
    EXPECT_EQ(ChatRecorder::textOf(atBob[0]), "hello");
    EXPECT_EQ(ChatRecorder::textOf(atAlice[0]), "welcome");
    EXPECT_EQ(atBob[0]->chatType(), QVMessage::CHAT_TYPE_CHAT_ROOM);
    // A room message is filed under the room's id, not under its sender as in a chat between two
    // users.
    EXPECT_EQ(atBob[0]->conversationId(), id);
    EXPECT_EQ(atBob[0]->from(), "alice");
    alice.chat().removeListener(&aliceInbox);
    bob.chat().removeListener(&bobInbox);

    bob.rooms().addChatroomAdmin(id, "alice", error);
    ASSERT_EQ(error.mErrorCode, 0);
    // Each change is awaited on alice's side before the next one. Her leave in particular must
    // come after she has heard the announcement, or the notice could find her already out of the
    // room.
    ASSERT_TRUE(aliceEvents.log().waitFor("addAdmin:alice", 1, 20000));
    bob.rooms().updateChatroomAnnouncement(id, "be nice", error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(aliceEvents.log().waitFor("announcement:be nice", 1, 20000));

    alice.rooms().leaveChatroom(id, error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(bobEvents.log().waitFor("memberLeft:alice", 1, 20000));
    EXPECT_EQ(alice.rows("alice"), "");
    alice.drainCallbacks();
    bob.drainCallbacks();
    // Alice hears nothing of her own join and leave, and bob below hears nothing of the admin and
    // announcement changes he made himself.
    EXPECT_EQ(aliceEvents.log().events(),
              (std::vector<std::string>{"addAdmin:alice:role=1", "announcement:be nice:be nice"}));
    // The member list leaves out the owner: it holds alice alone while she is in the room and is
    // empty once she has left.
    EXPECT_EQ(bobEvents.log().events(),
              (std::vector<std::string>{"memberJoined:alice:members=alice", "memberLeft:alice:members="}));

    // Once out, the server refuses a message into the room.
    EXPECT_NE(env.say(alice, id, "anyone?"), 0);
    alice.rooms().removeListener(&aliceEvents);
    bob.rooms().removeListener(&bobEvents);
}

TEST(ChatroomOperations, AnOwnersChangesReachTheMemberAsNotices) {
    TwoUsers env;
    RoomDevice& alice = *env.alice;
    RoomDevice& bob = *env.bob;
    RoomEvents events;
    alice.rooms().addListener(&events);
    const QVMucSetting open(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, "");
    QVError error;
    // The lambda returns a value, so its checks have to be EXPECTs. It shares `error` with the
    // test body, and each call overwrites what the last one left there.
    auto newRoom = [&](const std::vector<std::string>& members) {
        auto room = bob.rooms().createChatroom("room", "", "", open, members, error);
        EXPECT_EQ(error.mErrorCode, 0);
        EXPECT_NE(alice.rooms().joinChatroom(room->chatroomId(), error), nullptr);
        EXPECT_EQ(error.mErrorCode, 0);
        return room->chatroomId();
    };

    // Carol is a member from the start because she becomes the owner below. Alice only watches, so
    // each change has to reach her as a notice about others, except the mute that names her too.
    const std::string roles = newRoom({"carol"});
    bob.rooms().muteChatroomMembers(roles, {"alice", "carol"}, 60000, error);
    ASSERT_EQ(error.mErrorCode, 0);
    bob.rooms().unmuteChatroomMembers(roles, {"alice"}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    bob.rooms().transferChatroomOwner(roles, "carol", error);
    ASSERT_EQ(error.mErrorCode, 0);
    // The transfer is the last of the three changes in this room, so its event follows those of
    // the mute and the unmute.
    ASSERT_TRUE(events.log().waitFor("owner:", 1, 20000));

    // The kick and the destroy each end alice's membership, so each gets a room of its own.
    const std::string kicked = newRoom({});
    bob.rooms().removeChatroomMembers(kicked, {"alice"}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(events.log().waitFor("leave:" + kicked, 1, 20000));

    const std::string destroyed = newRoom({});
    bob.rooms().destroyChatroom(destroyed, error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_TRUE(events.log().waitFor("leave:" + destroyed, 1, 20000));
    alice.drainCallbacks();

    // The mute was asked for 60000 ms, but the event carries the fixed expiry of the notices. In
    // the owner event carol has left the member list and bob has entered it. The last field of a
    // leave tells the cause: 0 for the kick, 1 for the destroyed room.
    EXPECT_EQ(events.log().events(), (std::vector<std::string>{
                                         "addMutes:alice,carol:4638873600000:muted=2",
                                         "removeMutes:alice",
                                         // A join records the room from the details read before
                                         // the apply, which gave alice no role yet.
                                         "owner:carol:bob:role=-1:members=bob",
                                         "leave:" + kicked + ":0",
                                         "leave:" + destroyed + ":1",
                                     }));
    EXPECT_EQ(alice.rows("alice"), roles) << "kick and destroy ended those memberships";
    // Bob keeps the room he handed to carol, now as a plain member, and the one he kicked alice
    // from. The room he destroyed is gone from his rows.
    EXPECT_EQ(bob.rows("bob"), roles + "\n" + kicked);
    alice.rooms().removeListener(&events);
}

TEST(ChatroomOperations, JoinChecksTheCapacityAndARefusedJoinUndoesOnlyWhatItAdded) {
    TwoUsers env;
    RoomDevice& alice = *env.alice;
    RoomDevice& bob = *env.bob;
    QVError error;
    // Full: the owner and one member in a room for two.
    auto full = bob.rooms().createChatroom("full", "", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 2, false, ""),
                                           {"carol"}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.rooms().joinChatroom(full->chatroomId(), error), nullptr);
    EXPECT_EQ(error.mErrorCode, QVError::CHATROOM_MEMBERS_FULL);
    // A join that fails on capacity must leave no trace: no row on the device and no membership on
    // the server.
    EXPECT_EQ(alice.rows("alice"), "");
    EXPECT_FALSE(env.isMember(full->chatroomId(), "alice"));

    // Refused: alice is on the room's block list.
    auto closed = bob.rooms().createChatroom("closed", "", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, ""),
                                             {}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    // The room has space for ten, so the capacity check passes and the block list is what refuses
    // the join.
    bob.rooms().blockChatroomMembers(closed->chatroomId(), {"alice"}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(alice.rooms().joinChatroom(closed->chatroomId(), error), nullptr);
    EXPECT_NE(error.mErrorCode, 0);
    EXPECT_EQ(alice.rooms().joinedChatroomById(closed->chatroomId()), nullptr);
    EXPECT_EQ(alice.rows("alice"), "");

    // A second join of a room already joined is refused by the server; the room stays joined.
    auto open = bob.rooms().createChatroom("open", "", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, ""),
                                           {}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_NE(alice.rooms().joinChatroom(open->chatroomId(), error), nullptr);
    // The undo of a failed join must not touch what an earlier join recorded. If it removed the
    // room whenever the server refused, alice would lose a room she is still in.
    EXPECT_EQ(alice.rooms().joinChatroom(open->chatroomId(), error), nullptr);
    EXPECT_NE(error.mErrorCode, 0);
    EXPECT_NE(alice.rooms().joinedChatroomById(open->chatroomId()), nullptr);
    EXPECT_EQ(alice.rows("alice"), open->chatroomId());
}

TEST(ChatroomOperations, RequestsThatNeedNoServerAreNotSent) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    QVError error;
    auto room = alice.rooms().createChatroom("lobby", "about", "hi", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, ""),
                                             {"bob", "alice", "carol", "bob"}, error);
    ASSERT_EQ(error.mErrorCode, 0);
    const std::string id = room->chatroomId();
    std::string createBody;
    for (const auto& r : env.groups().requests()) {
        // The create request is the POST whose path is just "chatrooms"; requests about one room
        // have more segments.
        if (r.method == "POST" && r.segments.size() == 1 && r.segments[0] == "chatrooms") createBody = r.body;
    }
    EXPECT_NE(createBody.find("\"members\":[\"bob\",\"carol\"]"), std::string::npos) << createBody;
    // From bob, alice, carol, bob the owner alice and the second bob are dropped and the order is
    // kept, which leaves bob and carol, both in the request and on the server.
    EXPECT_EQ(env.groups().members(kChatApp, id), (std::vector<std::string>{"bob", "carol"}));

    // The count is taken after the creation, so the three calls below are measured alone. Each
    // asks for what already holds: the same subject, the owner as admin, the owner as new owner.
    // They succeed without a request.
    const size_t before = env.groups().requests().size();
    alice.rooms().changeChatroomSubject(id, "lobby", error);
    EXPECT_EQ(error.mErrorCode, 0);
    alice.rooms().addChatroomAdmin(id, "alice", error);
    EXPECT_EQ(error.mErrorCode, 0);
    alice.rooms().transferChatroomOwner(id, "alice", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(env.groups().requests().size(), before);

    alice.rooms().changeChatroomSubject(id, "Lobby", error);  // case counts
    EXPECT_EQ(error.mErrorCode, 0);
    // Exactly one more request: the new subject reaches `room` from the change itself, without a
    // second request to read the details back.
    EXPECT_EQ(env.groups().requests().size(), before + 1);
    EXPECT_EQ(room->chatroomSubject(), "Lobby");

    // No network: the list fetch fails at once with 300 and does not wait.
    alice.client->onNetworkChanged(QVNetworkListener::NETWORK_NONE, true);
    auto rooms = alice.rooms().fetchAllChatrooms(error);
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_TRUE(rooms.empty());
}

TEST(ChatroomOperations, ASpecificationThatReturnsAfterAUserSwitchRecordsNothing) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string id = env.room("bob", {"alice", "carol"});
    // Queued after the room exists and before the thread starts, so that the request held is the
    // one for the specification.
    env.groups().queueFault(localserver::GroupFault::hold());
    QVError error;
    // The thread writes `error` by reference, so the test must not read it before the join.
    std::thread late([&] { alice.rooms().fetchChatroomSpecification(id, error, false); });
    // The request has to be at the server before alice logs out; otherwise the call could fail for
    // want of a login and never meet the user switch.
    ASSERT_TRUE(env.groups().waitForHeld(1, 20000));
    alice.client->logout();
    ASSERT_EQ(alice.client->login("carol", "carol-pw")->mErrorCode, 0);
    // The answer is let go only once carol is logged in, so it reaches a session that belongs to
    // another user than the one who asked.
    env.groups().releaseHeld();
    late.join();
    EXPECT_EQ(error.mErrorCode, QVError::USER_ILLEGAL_ARGUMENT);
    // The manager is the same object for both users, so the late answer must not enter its joined
    // list either.
    EXPECT_EQ(alice.rooms().joinedChatroomById(id), nullptr);
    EXPECT_EQ(alice.rows("carol"), "") << "alice's room did not land in carol's database";
}

}  // namespace
}  // namespace quorvel::test
