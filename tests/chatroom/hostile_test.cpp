// Chat-room items a hostile or buggy server may send, the owner hand-over, and listener removal
// while that listener's callback runs.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "protocol/mucbody.h"
#include "tests/chatroom/chatroom_test_env.h"

namespace quorvel::test {
namespace {

using Op = protocol::MUCBody::Operation;

// Hands one chat-room item to alice's manager as the receive thread would.
void roomItem(RoomDevice& device, const std::string& room, Op op, const std::string& actor,
              const std::vector<std::string>& targets, const std::string& reason = std::string()) {
    std::vector<protocol::JID> tos;
    for (const auto& t : targets) tos.emplace_back(t, kChatApp, "d", "");
    protocol::MUCBody body(protocol::JID(room, kChatApp, "conference.d", ""), op,
                           protocol::JID(actor, kChatApp, "d", ""), &tos, reason, nullptr);
    body.setIsChatroom();
    // The item is handled on the calling thread, but listener calls run on another one: otherwise
    // the last test here would block in its own callback and never open the gate. Tests that read
    // the event log therefore drain the callbacks first.
    device.rooms().handleMUCOperation(body);
}

TEST(ChatroomHostile, AKickThatNamesSomeoneElseLeavesTheUsersMembershipAlone) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    RoomEvents events;
    alice.rooms().addListener(&events);
    const std::string id = env.room("bob", {"carol"});
    QVError error;
    alice.rooms().joinChatroom(id, error);
    ASSERT_EQ(error.mErrorCode, 0);
    // The target is carol, so the manager has to compare the targets with the login user; the
    // operation alone does not say whose membership ends.
    roomItem(alice, id, Op::KICK, "bob", {"carol"});
    alice.drainCallbacks();
    EXPECT_NE(alice.rooms().joinedChatroomById(id), nullptr);
    EXPECT_EQ(alice.rows("alice"), id);
    EXPECT_TRUE(events.log().events().empty()) << ::testing::PrintToString(events.log().events());
    // A kick naming the user still ends the membership.
    roomItem(alice, id, Op::KICK, "bob", {"alice"});
    alice.drainCallbacks();
    EXPECT_EQ(alice.rooms().joinedChatroomById(id), nullptr);
    // `events` is destroyed before `env`, so the manager has to drop the pointer while the
    // listener still exists.
    alice.rooms().removeListener(&events);
}

TEST(ChatroomHostile, AnOwnerChangeFromTheServiceKeepsTheRecordedOwnerAsTheOldOne) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    RoomEvents events;
    alice.rooms().addListener(&events);
    const std::string id = env.room("bob", {"alice", "carol"});
    QVError error;
    auto room = alice.rooms().fetchChatroomSpecification(id, error, true);
    ASSERT_EQ(error.mErrorCode, 0);
    // The item names no actor. Taken as the old owner, the empty name would give "owner:carol::"
    // and enter the member list; bob has to come from the owner the room has on record.
    roomItem(alice, id, Op::ASSIGN_OWNER, "", {"carol"});
    alice.drainCallbacks();
    ASSERT_EQ(events.log().events().size(), 1u);
    EXPECT_EQ(events.log().events()[0].rfind("owner:carol:bob:", 0), 0u) << events.log().events()[0];
    const auto members = room->chatroomMembers();
    EXPECT_NE(std::find(members.begin(), members.end(), "bob"), members.end());
    EXPECT_EQ(std::find(members.begin(), members.end(), ""), members.end());
    alice.rooms().removeListener(&events);
}

TEST(ChatroomHostile, TheOwnerWhoHandsTheRoomOnBecomesAPlainMember) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string id = env.room("alice", {"bob"});
    QVError error;
    auto room = alice.rooms().fetchChatroomSpecification(id, error, false);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(room->chatroomMemberType(), QVMuc::MEMBER_TYPE_OWNER);
    alice.rooms().transferChatroomOwner(id, "bob", error);
    ASSERT_EQ(error.mErrorCode, 0);
    // `room` is not fetched again: the transfer has to change owner and role in the object already
    // handed out.
    EXPECT_EQ(room->owner(), "bob");
    EXPECT_EQ(room->chatroomMemberType(), QVMuc::MEMBER_TYPE_MEMBER);
}

// Blocks in its first announcement callback until `gate` opens.
class BlockingListener : public QVChatroomManagerListener {
public:
    void onUpdateAnnouncementFromChatroom(ChatroomPtr, const std::string&) override {
        // A promise takes one value, so a second announcement to the same listener would throw
        // here; the test sends just one.
        entered.set_value();
        gate.get_future().wait();
        finished = true;
    }
    std::promise<void> entered;
    std::promise<void> gate;
    std::atomic<bool> finished{false};
};

TEST(ChatroomHostile, RemoveListenerWaitsForThatListenersRunningCallback) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string id = env.room("bob", {});
    QVError error;
    alice.rooms().joinChatroom(id, error);
    ASSERT_EQ(error.mErrorCode, 0);
    BlockingListener listener;
    alice.rooms().addListener(&listener);
    roomItem(alice, id, Op::UPDATE_ANNOUNCEMENT, "bob", {}, "rules");
    listener.entered.get_future().wait();
    // std::launch::async forces a thread of its own. A deferred task would not start before get(),
    // and wait_for would answer "deferred" instead of "timeout".
    auto removal = std::async(std::launch::async, [&] {
        alice.rooms().removeListener(&listener);
        // Read as soon as the removal returns: true means the callback had already run to its end
        // by then.
        return listener.finished.load();
    });
    // Gives a removal that does not wait the chance to return early; one that waits cannot.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The check above is an EXPECT so that the gate opens even when it fails; with the gate shut,
    // the callback and a removal waiting for it would never end.
    listener.gate.set_value();
    EXPECT_TRUE(removal.get()) << "removeListener returned while the callback still ran";
}

}  // namespace
}  // namespace quorvel::test
