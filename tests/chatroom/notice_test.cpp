// Chat-room items of the chat link: the listener calls, their order and the model changes.

#include <gtest/gtest.h>

#include "protocol/mucbody.h"
#include "src/chatroom/qvchatroomconstants.h"
#include "tests/chatroom/chatroom_test_env.h"

namespace quorvel::test {
namespace {

using Op = protocol::MUCBody::Operation;

// Removes itself from the manager at its first event.
class OneShot : public QVChatroomManagerListener {
public:
    explicit OneShot(QVChatroomManager& manager) : mManager(manager) {}
    // The two overridden callbacks match the first two events of the test below, a join and a new
    // admin. If the removal at the first one did not take effect, the second would raise `calls`
    // to 2.
    void onMemberJoinedChatroom(ChatroomPtr, const std::string&) override { once(); }
    void onAddAdminFromChatroom(ChatroomPtr, const std::string&) override { once(); }
    int calls = 0;

private:
    void once() {
        ++calls;
        // The removal comes from inside the listener's own callback. Here removeListener must not
        // wait for the running callback to end, as it does for a caller on another thread, or the
        // two would wait for each other.
        mManager.removeListener(this);
    }
    QVChatroomManager& mManager;
};

TEST(ChatroomNotices, ItemsFromTheServerReachTheListenersInOrderWithTheModelChanged) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string id = env.room("bob", {"alice", "carol", "dave", "erin"});
    QVError error;
    auto room = alice.rooms().fetchChatroomSpecification(id, error, true);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(room->chatroomMemberType(), QVMuc::MEMBER_TYPE_MEMBER);
    // The owner is not part of the member list: bob is missing here and enters it when he hands
    // the room to alice below.
    ASSERT_EQ(joined(room->chatroomMembers()), "alice,carol,dave,erin");

    RoomEvents events;
    OneShot oneShot(alice.rooms());
    alice.rooms().addListener(&oneShot);  // walks before or after `events`, by address
    alice.rooms().addListener(&events);

    auto& notices = env.server->chatrooms();
    // Alice is the sole receiver of every notice, whoever the item names as actor or target.
    const std::vector<std::string> to = {"alice"};
    notices.notify(kChatApp, id, Op::PRESENCE, "alice", {}, "", to);  // own presence: no event
    notices.notify(kChatApp, id, Op::PRESENCE, "frank", {}, "", to);
    notices.notify(kChatApp, id, Op::ADD_ADMIN, "alice", {"carol"}, "", to);  // own role change: no event
    notices.notify(kChatApp, id, Op::ADD_ADMIN, "bob", {"alice"}, "", to);
    // Alice is an admin since the item before. The change has to move her out of both the member
    // list and the admin set, and put bob among the members.
    notices.notify(kChatApp, id, Op::ASSIGN_OWNER, "bob", {"alice"}, "", to);
    notices.notify(kChatApp, id, Op::ADD_MUTE, "alice", {"carol"}, "", to);  // own: no event
    // Three targets in one item make one event, not three. Carol was also named by the item
    // before, yet the count of muted members is 3, one for each name.
    notices.notify(kChatApp, id, Op::ADD_MUTE, "bob", {"carol", "dave", "erin"}, "", to);
    notices.notify(kChatApp, id, Op::UPDATE_ANNOUNCEMENT, "bob", {}, "read the rules", to);
    notices.notify(kChatApp, id, Op::DELETE_ANNOUNCEMENT, "bob", {}, "", to);
    notices.notify(kChatApp, id, Op::KICK, "bob", {"alice"}, kChatroomKickOfflineReason, to);
    // The kick is the last item and items are handled in order, so its event shows that the nine
    // before it have been handled too.
    ASSERT_TRUE(events.log().waitFor("leave:", 1, 20000));
    alice.drainCallbacks();

    // The notice event reports this constant as the expiry, not a duration chosen by whoever muted
    // the members.
    const std::string expiry = std::to_string(kChatroomNoticeMuteExpiryMs);
    // Ten items give seven events, as the three with alice as actor are silent. In the role field
    // 1 is admin and 2 is owner; the 2 that ends the last event is the code of a kick for being
    // offline. A deleted announcement arrives as an announcement event with empty text.
    EXPECT_EQ(events.log().events(), (std::vector<std::string>{
                                         "memberJoined:frank:members=alice,carol,dave,erin,frank",
                                         "addAdmin:alice:role=1",
                                         "owner:alice:bob:role=2:members=bob,carol,dave,erin,frank",
                                         "addMutes:carol,dave,erin:" + expiry + ":muted=3",
                                         "announcement:read the rules:read the rules",
                                         "announcement::",
                                         "leave:" + id + ":2",
                                     }));
    EXPECT_EQ(oneShot.calls, 1) << "a listener that removed itself hears nothing more";
    EXPECT_EQ(room->owner(), "alice");
    // The empty set also shows that the silent item naming carol as admin did not change the
    // model.
    EXPECT_EQ(room->mucAdmins(), std::vector<std::string>{}) << "the new owner left the admin set";
    EXPECT_EQ(alice.rooms().joinedChatroomById(id), nullptr) << "the kick ended the membership";
    EXPECT_EQ(alice.rows("alice"), "");
}

TEST(ChatroomNotices, KickReasonsAndDestroyByWhom) {
    struct Case {
        const char* name;
        Op operation;
        const char* actor;
        const char* reason;
        // The "%" holds the place of the room id, which is known only once the case has created
        // its room.
        const char* expected;  // the event, "" for none
    } cases[] = {
        {"kick for being offline", Op::KICK, "bob", kChatroomKickOfflineReason, "leave:%:2"},
        {"kick with another reason", Op::KICK, "bob", "spam", "leave:%:0"},
        {"kick without a reason", Op::KICK, "bob", "", "leave:%:0"},
        {"kick by the login user", Op::KICK, "alice", "", "leave:%:0"},
        {"destroy by another user", Op::DESTROY, "bob", "", "leave:%:1"},
        {"destroy by the login user", Op::DESTROY, "alice", "", ""},
        {"own absence", Op::ABSENCE, "alice", "", ""},
    };
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    RoomEvents events;
    alice.rooms().addListener(&events);
    // Markers go to a room of their own, which stays joined whatever the item did to its room.
    const std::string marker = env.room("bob", {});
    QVError joinError;
    alice.rooms().joinChatroom(marker, joinError);
    ASSERT_EQ(joinError.mErrorCode, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Most cases end the membership, so each one gets a fresh room that alice has just joined.
        const std::string id = env.room("bob", {});
        QVError error;
        alice.rooms().joinChatroom(id, error);
        ASSERT_EQ(error.mErrorCode, 0);
        // Drops the marker of the previous case, so that the counts below cover this case alone.
        events.log().clear();
        env.server->chatrooms().notify(kChatApp, id, c.operation, c.actor, {"alice"}, c.reason, {"alice"});
        // A marker after the item: once it is heard, the item before it has been handled.
        env.server->chatrooms().notify(kChatApp, marker, Op::UPDATE_ANNOUNCEMENT, "bob", {}, c.name, {"alice"});
        ASSERT_TRUE(events.log().waitFor(std::string("announcement:") + c.name, 1, 20000));
        std::string expected = c.expected;
        // For example, "leave:%:2" becomes "leave:", the id and ":2". The empty expectation has no
        // "%" and stays empty.
        if (const size_t at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, id);
        const auto seen = events.log().events();
        // One event is the marker alone, two are the item's event and then the marker. The
        // assertion has to stop the test here, since a wrong count would make the look at the
        // front meaningless.
        ASSERT_EQ(seen.size(), expected.empty() ? 1u : 2u);
        if (!expected.empty()) {
            EXPECT_EQ(seen.front(), expected);
            EXPECT_EQ(alice.rooms().joinedChatroomById(id), nullptr);
        } else {
            // Without an event the room has to stay joined: neither the user's own destroy notice
            // nor the own absence ends the membership by itself.
            EXPECT_NE(alice.rooms().joinedChatroomById(id), nullptr);
        }
    }
    alice.rooms().removeListener(&events);
}

TEST(ChatroomNotices, OwnJoinAndLeaveItemsKeepTheJoinedListInStep) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    RoomEvents events;
    alice.rooms().addListener(&events);
    const std::string marker = env.room("bob", {});
    QVError error;
    alice.rooms().joinChatroom(marker, error);
    ASSERT_EQ(error.mErrorCode, 0);
    // The server counts alice as a member from the start, but her manager has not joined the room;
    // the JOIN item alone makes it record the room.
    const std::string id = env.room("bob", {"alice"});
    auto& notices = env.server->chatrooms();
    notices.notify(kChatApp, id, Op::JOIN, "alice", {}, "", {"alice"});
    notices.notify(kChatApp, marker, Op::UPDATE_ANNOUNCEMENT, "bob", {}, "one", {"alice"});
    ASSERT_TRUE(events.log().waitFor("announcement:one", 1, 20000));
    // The rows come back ordered by id, whichever of the two rooms was created first. They are
    // already written when the marker is heard, so no drain is needed before reading them.
    EXPECT_EQ(alice.rows("alice"), std::min(id, marker) + "\n" + std::max(id, marker));
    // The chat manager gets its room list through a callback, which may still be queued at this
    // point.
    alice.drainCallbacks();
    EXPECT_EQ(alice.chatManagerRooms(), joined({std::min(id, marker), std::max(id, marker)}));

    notices.notify(kChatApp, id, Op::LEAVE, "alice", {}, "", {"alice"});
    notices.notify(kChatApp, marker, Op::UPDATE_ANNOUNCEMENT, "bob", {}, "two", {"alice"});
    ASSERT_TRUE(events.log().waitFor("announcement:two", 1, 20000));
    EXPECT_EQ(alice.rows("alice"), marker);
    EXPECT_EQ(alice.rooms().joinedChatroomById(id), nullptr);
    alice.rooms().removeListener(&events);
}

}  // namespace
}  // namespace quorvel::test
