// Joined rooms across logins: the leave-all at login, the owed leaves sent at the next connect,
// the owner rule, and a leave made while the chat link is down.

#include <gtest/gtest.h>

#include "tests/chatroom/chatroom_test_env.h"

namespace quorvel::test {
namespace {

// Joins the rooms through the manager, so the rows are written the way a session writes them,
// and waits for the server's echo of each join: an echo handled after a later leave would make
// the room joined again until the leave's own echo comes.
void join(RoomDevice& device, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        QVError error;
        device.rooms().joinChatroom(id, error);
        ASSERT_EQ(error.mErrorCode, 0) << id;
        ASSERT_TRUE(device.items.waitFor(protocol::MUCBody::JOIN, id, 1, 20000)) << id;
    }
}

// Waits until the device has handled the server's echo of its leave of each room. The server
// sends again, at the next connect, the items the device had not confirmed when its link went
// down (the echo of its last join among them), and such an echo makes the room joined again; the
// leave's echo comes after it.
void waitLeaveEchoes(RoomDevice& device, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        ASSERT_TRUE(device.items.waitFor(protocol::MUCBody::LEAVE, id, 1, 60000)) << id;
    }
}

TEST(ChatroomLeaving, RowsOfAnEarlierLoginWaitWhileDisconnectedAndAreLeftAtTheNextConnect) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string r1 = env.room("bob", {"carol"});
    const std::string r2 = env.room("bob", {"carol"});
    const std::string owned = env.room("alice", {"bob"});
    join(alice, {r1, r2});
    QVError error;
    alice.rooms().fetchChatroomSpecification(owned, error, false);  // the owner's room is recorded as joined
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(alice.rows("alice"), r1 + "\n" + r2 + "\n" + owned);
    alice.config()->getChatConfigs()->isChatroomOwnerLeaveAllowed = false;

    // The clock keeps its pace: a faster one would also cut the time-outs of the quits sent at the
    // reconnect, which comes after its first back-off (5 to 10 s).
    // The link goes down; a new session of the manager finds the rows of the earlier one.
    env.server->suspendChat();
    ASSERT_TRUE(alice.connection.log().waitFor("disconnect", 1, 20000));
    const size_t quitsBefore = env.quits();
    alice.rooms().onDestroy();
    alice.rooms().onInit();
    alice.drainLeaves();
    alice.drainCallbacks();
    EXPECT_EQ(env.quits(), quitsBefore) << "nothing is sent while disconnected";
    EXPECT_EQ(alice.rows("alice"), r1 + "\n" + r2 + "\n" + owned);
    EXPECT_EQ(alice.chatManagerRooms(), joined({r1, r2, owned})) << "the list still holds the earlier rooms";
    EXPECT_EQ(alice.rooms().pendingLeaveIds().size(), 3u);

    // At the next connect both quits go out; the owned room stays.
    ASSERT_TRUE(env.server->resumeChat());
    ASSERT_TRUE(alice.connection.log().waitFor("connect", 2, 60000));
    // The second quit reached the server: the task of the owed leaves runs, and the drain waits
    // for its end.
    ASSERT_TRUE(eventually([&] { return env.quits() >= quitsBefore + 2; }, 60000));
    waitLeaveEchoes(alice, {r1, r2});
    alice.drainLeaves();
    alice.drainCallbacks();
    EXPECT_EQ(env.quits(), quitsBefore + 2);
    EXPECT_FALSE(env.isMember(r1, "alice"));
    EXPECT_FALSE(env.isMember(r2, "alice"));
    EXPECT_EQ(alice.rows("alice"), owned);
    EXPECT_EQ(joined(alice.rooms().joinedIds()), owned);
    EXPECT_TRUE(alice.rooms().pendingLeaveIds().empty());
    alice.drainCallbacks();
    EXPECT_EQ(alice.chatManagerRooms(), owned);
}

TEST(ChatroomLeaving, AQuitRefusedAtLoginKeepsTheRoomAndIsSentAgainAtTheNextConnect) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string r1 = env.room("bob", {"carol"});
    const std::string r2 = env.room("bob", {"carol"});
    join(alice, {r1, r2});

    // A new session of the manager while connected; its first quit fails on the server side.
    env.groups().queueFault(localserver::GroupFault::error(500, "internal_error", "try again"));
    alice.rooms().onDestroy();
    alice.rooms().onInit();
    alice.drainLeaves();
    alice.drainCallbacks();
    EXPECT_TRUE(env.isMember(r1, "alice")) << "the refused quit left the server's membership";
    EXPECT_FALSE(env.isMember(r2, "alice"));
    EXPECT_EQ(alice.rows("alice"), r1) << "the row of the refused quit stays";
    EXPECT_EQ(joined(alice.rooms().joinedIds()), r1);
    EXPECT_EQ(joined(alice.rooms().pendingLeaveIds()), r1);
    EXPECT_EQ(alice.chatManagerRooms(), r1);

    // The next connect sends it again.
    alice.rooms().onConnect();
    alice.drainLeaves();
    alice.drainCallbacks();
    EXPECT_FALSE(env.isMember(r1, "alice"));
    EXPECT_EQ(alice.rows("alice"), "");
    EXPECT_TRUE(alice.rooms().joinedIds().empty());
    EXPECT_TRUE(alice.rooms().pendingLeaveIds().empty());
    EXPECT_EQ(alice.chatManagerRooms(), "");
}

TEST(ChatroomLeaving, AnEmptyTableQueuesNothing) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    alice.drainLeaves();
    alice.drainCallbacks();
    // A marker list: the callback must not overwrite it.
    alice.chat().onUpdateMyChatroomList({std::make_shared<QVChatroom>("marker")});
    alice.rooms().onDestroy();
    alice.rooms().onInit();
    alice.drainLeaves();
    EXPECT_EQ(alice.chatManagerRooms(), "marker");
}

TEST(ChatroomLeaving, OwnersWhoMayNotLeaveKeepTheirRoomWithoutARequest) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string owned = env.room("alice", {"bob"});
    QVError error;
    alice.rooms().fetchChatroomSpecification(owned, error, false);
    ASSERT_EQ(error.mErrorCode, 0);
    alice.config()->getChatConfigs()->isChatroomOwnerLeaveAllowed = false;
    const size_t quits = env.quits();
    alice.rooms().leaveChatroom(owned, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(env.quits(), quits);
    EXPECT_NE(alice.rooms().joinedChatroomById(owned), nullptr);
    EXPECT_EQ(alice.rows("alice"), owned);
}

TEST(ChatroomLeaving, ALeaveWhileTheLinkIsDownGivesItsCodeAndGoesOutAtTheNextConnect) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string r1 = env.room("bob", {"carol"});
    join(alice, {r1});
    // The clock keeps its pace: a faster one would also cut the time-outs of the quits sent at the
    // reconnect, which comes after its first back-off (5 to 10 s).
    env.server->suspendChat();
    ASSERT_TRUE(alice.connection.log().waitFor("disconnect", 1, 20000));

    QVError error;
    alice.rooms().leaveChatroom(r1, error);
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_TRUE(env.isMember(r1, "alice"));
    EXPECT_EQ(joined(alice.rooms().pendingLeaveIds()), r1);
    EXPECT_NE(alice.rooms().joinedChatroomById(r1), nullptr);

    ASSERT_TRUE(env.server->resumeChat());
    ASSERT_TRUE(alice.connection.log().waitFor("connect", 2, 60000));
    // The owed leave is queued when the connect reaches the manager; once the server has the
    // quit, the drain waits for the end of its task.
    ASSERT_TRUE(eventually([&] { return !env.isMember(r1, "alice"); }, 60000));
    waitLeaveEchoes(alice, {r1});
    alice.drainLeaves();
    alice.drainCallbacks();
    EXPECT_EQ(alice.rooms().joinedChatroomById(r1), nullptr);
    EXPECT_EQ(alice.rows("alice"), "");
}

TEST(ChatroomLeaving, InputAndStateCodes) {
    RoomEnv env;
    RoomDevice& alice = *env.alice;
    const std::string gone = env.room("bob", {"carol"});
    join(alice, {gone});
    alice.client->logout();
    QVError error;
    alice.rooms().leaveChatroom(gone, error);
    EXPECT_EQ(error.mErrorCode, QVError::USER_NOT_LOGIN);
    ASSERT_EQ(alice.client->login("alice", "alice-pw")->mErrorCode, 0);
    // The room of the earlier login is left at this login (at once, or at the connect when it
    // comes later): the quit must be out before the fault below is queued for another one.
    ASSERT_TRUE(eventually([&] { return !env.isMember(gone, "alice"); }, 60000));
    alice.drainLeaves();
    alice.rooms().leaveChatroom("", error);
    EXPECT_EQ(error.mErrorCode, QVError::CHATROOM_INVALID_ID);
    alice.rooms().leaveChatroom("no-such-room", error);
    EXPECT_EQ(error.mErrorCode, QVError::CHATROOM_NOT_JOINED);

    // A refused quit: the code reaches the caller, the room stays joined and its leave owed.
    const std::string kept = env.room("bob", {"carol"});
    join(alice, {kept});
    env.groups().queueFault(localserver::GroupFault::error(404, "service_resource_not_found", "no such group"));
    alice.rooms().leaveChatroom(kept, error);
    EXPECT_EQ(error.mErrorCode, QVError::CHATROOM_INVALID_ID);
    EXPECT_NE(alice.rooms().joinedChatroomById(kept), nullptr);
    EXPECT_EQ(joined(alice.rooms().pendingLeaveIds()), kept);
    EXPECT_EQ(alice.rows("alice"), kept);
}

}  // namespace
}  // namespace quorvel::test
