// What the group manager does by itself while a login's first sync is read: invitations accepted
// for the user, the joined-group list loaded beside joins, and the member count the inviter reads
// when an invitee accepts.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/message/qvtextmessagebody.h"
#include "tests/group/group_manager_env.h"
#include "tests/support/core_test_env.h"
#include "tools/localserver/groupservice.h"

namespace quorvel::test {
namespace {

using protocol::MUCBody;

// The member count the group reads when the inviter hears of an acceptance, as
// "<group>:<invitee>:<count>".
class AcceptanceCounts : public QVGroupManagerListener {
public:
    void onReceiveInviteAcceptionFromGroup(GroupPtr group, const std::string& invitee) override {
        std::lock_guard<std::mutex> g(mMutex);
        mSeen.push_back((group ? group->groupId() : std::string("null")) + ":" + invitee + ":" +
                        std::to_string(group ? group->groupMembersCount() : -1));
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> g(mMutex);
        return mSeen;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mSeen;
};

std::vector<std::string> idsOf(const std::vector<std::shared_ptr<QVGroup>>& groups) {
    std::vector<std::string> ids;
    for (const auto& g : groups) ids.push_back(g ? g->groupId() : std::string("null"));
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

using FirstSyncTest = GroupManagerFixture;

// Invitations read in the first sync while the login's own thread has not yet recorded the login
// (held here until the invitations and a text sent after them have reached the invitee): each is
// accepted once the login stands, or, when the server refuses the acceptance, reaches the
// application as the invitation it was. The inviter then counts both members.
TEST_F(FirstSyncTest, InvitationsReadBeforeTheLoginReturnsAreAnsweredOnceItStands) {
    struct Case {
        const char* invitee;
        int groups;
        int refused;  // acceptances the server refuses, the first ones
    };
    const Case cases[] = {{"bob", 3, 0}, {"carol", 2, 1}};
    AcceptanceCounts atAlice;
    groups().addListener(&atAlice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.invitee);
        ChatDevice invitee(*server, std::string("uuid-") + c.invitee);
        GroupEventLog events;
        groupsOf(invitee).addListener(&events);

        std::vector<std::string> ids;
        for (int i = 0; i < c.groups; ++i) {
            QVError e;
            auto group = groups().createGroup("team", "", "welcome",
                                              QVMucSetting(QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE, 10, true, ""),
                                              {c.invitee}, e);
            ASSERT_EQ(e.mErrorCode, 0);
            ASSERT_TRUE(group);
            EXPECT_EQ(group->groupMembersCount(), 1);  // the invitee has not answered yet
            ids.push_back(group->groupId());
        }
        // A text after the invitations: once it is stored, every invitation before it has been
        // handed to the invitee's group manager.
        SendOutcome sent;
        auto marker = QVMessage::createSendMessage("alice", c.invitee, std::make_shared<QVTextMessageBody>("marker"),
                                                   QVMessage::CHAT_TYPE_CHAT);
        marker->setCallback(sent.callback());
        alice.chat().sendMessage(marker);
        ASSERT_EQ(sent.wait(), 0);

        bool held = false;
        invitee.session()->setLoginAnsweredHookForTesting([&] {
            const std::string file = invitee.databaseFile(c.invitee);
            const std::string stored = "SELECT count(*) FROM message WHERE msgid='" + marker->msgId() + "';";
            held = eventually([&] { return sqliteWait(file, stored) == "1"; });
            // What the group manager queued for the invitations has run.
            waitForDetailsQueue(groupsOf(invitee));
            for (int i = 0; i < c.refused; ++i) {
                service().queueFault(localserver::GroupFault::error(403, "forbidden", "the invitation is not yours to accept"));
            }
        });
        ASSERT_EQ(invitee.client->login(c.invitee, "pw")->mErrorCode, 0);
        invitee.session()->setLoginAnsweredHookForTesting(nullptr);
        ASSERT_TRUE(held) << "the first sync did not reach the invitee while the login was held";

        const int accepted = c.groups - c.refused;
        EXPECT_TRUE(eventually([&] {
            return static_cast<int>(events.matching("autoAccepted:").size()) == accepted &&
                   static_cast<int>(events.matching("invite:").size()) == c.refused;
        })) << ::testing::PrintToString(events.events());
        waitForDetailsQueue(groupsOf(invitee));
        invitee.drainCallbacks();

        std::vector<std::string> expectedJoined;
        for (int i = 0; i < c.groups; ++i) {
            const std::string& id = ids[i];
            const bool refused = i < c.refused;
            const std::vector<std::string> members = service().members(kChatApp, id);
            EXPECT_EQ(contains(members, c.invitee), !refused) << id;
            EXPECT_EQ(events.matching("invite:" + id + ":alice:").size(), refused ? 1u : 0u) << id;
            EXPECT_EQ(events.matching("autoAccepted:" + id + ":alice:").size(), refused ? 0u : 1u) << id;
            if (!refused) expectedJoined.push_back(id);
        }
        std::sort(expectedJoined.begin(), expectedJoined.end());
        QVError e;
        EXPECT_EQ(idsOf(groupsOf(invitee).allMyGroups(e)), expectedJoined);
        EXPECT_EQ(e.mErrorCode, 0);

        // The inviter hears of each acceptance with both members counted.
        std::vector<std::string> expectedCounts;
        for (const auto& id : expectedJoined) expectedCounts.push_back(id + ":" + c.invitee + ":2");
        EXPECT_TRUE(eventually([&] {
            int mine = 0;
            for (const auto& s : atAlice.seen()) mine += s.find(std::string(":") + c.invitee + ":") != std::string::npos;
            return mine == accepted;
        }));
        alice.drainCallbacks();
        std::vector<std::string> counts;
        for (const auto& s : atAlice.seen()) {
            if (s.find(std::string(":") + c.invitee + ":") != std::string::npos) counts.push_back(s);
        }
        std::sort(counts.begin(), counts.end());
        EXPECT_EQ(counts, expectedCounts);
        groupsOf(invitee).removeListener(&events);
    }
    groups().removeListener(&atAlice);
}

// An acceptance that overtakes the creation's own return finds the inviter's group filed by the
// creation's echo alone, without its details: the group the inviter is told of still counts both
// members. (A record whose details were read before the acceptance is the case of the test above.)
TEST_F(FirstSyncTest, AnAcceptanceBeforeTheGroupsDetailsCountsTheMemberWhoAccepted) {
    AcceptanceCounts atAlice;
    groups().addListener(&atAlice);
    // On the server bob has accepted already; alice's record holds only what the echo said.
    const std::string id = service().createGroup(kChatApp, false, "alice", {"bob"}, "club");
    item(id, MUCBody::CREATE, "alice", {});
    ASSERT_TRUE(groups().joinedGroupById(id));
    item(id, MUCBody::INVITE_ACCEPT, "bob", {});
    ASSERT_TRUE(eventually([&] { return !atAlice.seen().empty(); }));
    waitForDetailsQueue(groups());
    alice.drainCallbacks();
    EXPECT_EQ(atAlice.seen(), (std::vector<std::string>{id + ":bob:2"}));
    const auto group = groups().joinedGroupById(id);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->groupMembersCount(), 2);
    EXPECT_TRUE(contains(group->groupMembers(), "bob"));
    groups().removeListener(&atAlice);
}

// The joined-group list loaded from the store while a join is filed (the load's read done, its
// rows not yet filed): the join stays in the list, and the list the load returns names it.
TEST_F(FirstSyncTest, LoadingTheJoinedGroupsKeepsAJoinFiledMeanwhile) {
    // A group filed and stored before anything loaded the list (its details read by alice).
    const std::string kept = service().createGroup(kChatApp, false, "alice", {}, "kept");
    QVError e;
    auto stored = groups().fetchGroupSpecification(kept, e, false);
    ASSERT_EQ(e.mErrorCode, 0);
    ASSERT_TRUE(stored);
    alice.drainCallbacks();
    ASSERT_EQ(groupRow(kept, "count(*)"), "1");

    const std::string joined = service().createGroup(kChatApp, false, "bob", {"alice"}, "club");
    bool hooked = false;
    groups().setLoadHookForTesting([&] {
        hooked = true;
        // The echo of an acceptance of alice's: the group is filed as joined.
        item(joined, MUCBody::INVITE_ACCEPT, "alice", {});
    });
    const auto listed = groups().allMyGroups(e);
    groups().setLoadHookForTesting(nullptr);
    ASSERT_TRUE(hooked);
    EXPECT_EQ(e.mErrorCode, 0);
    std::vector<std::string> both{stored->groupId(), joined};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(idsOf(listed), both);
    EXPECT_TRUE(groups().joinedGroupById(joined));
    EXPECT_EQ(idsOf(groups().allMyGroups(e)), both);
    alice.drainCallbacks();
    EXPECT_EQ(groupRow(joined, "count(*)"), "1");
}

// A fetch of the joined-group list whose answer the server read before a join was filed here
// (held at the server while the join is filed): the join stays joined, with its row, while a
// group filed before the fetch began, which the server no longer lists, goes.
TEST_F(FirstSyncTest, AFetchOfTheJoinedGroupsKeepsAJoinFiledWhileItRan) {
    struct Case {
        const char* name;
        bool wholeList;  // the whole list (rows replaced), or its first page (the cache only)
    };
    const Case cases[] = {{"first page", false}, {"whole list", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string listed = service().createGroup(kChatApp, false, "bob", {"alice"}, "listed");
        // Filed here by its echo, but the server does not count alice in (she left it elsewhere).
        const std::string gone = service().createGroup(kChatApp, false, "bob", {}, "gone");
        item(gone, MUCBody::INVITE_ACCEPT, "alice", {});
        ASSERT_TRUE(groups().joinedGroupById(gone));
        // Joined while the list is on its way: the server's list was read before the join.
        const std::string joined = service().createGroup(kChatApp, false, "bob", {}, "joined");
        drainGroupWork();
        ASSERT_EQ(groupRow(gone, "count(*)"), "1");

        service().queueFault(localserver::GroupFault::hold());
        QVError e;
        auto running = std::async(std::launch::async, [&] {
            return c.wholeList ? groups().fetchAllMyGroups(e) : groups().fetchAllMyGroupsWithPage(1, 20, e);
        });
        ASSERT_TRUE(service().waitForHeld(1, 20000));
        item(joined, MUCBody::INVITE_ACCEPT, "alice", {});
        ASSERT_TRUE(groups().joinedGroupById(joined));
        service().releaseHeld();
        const std::vector<std::string> fetched = idsOf(running.get());
        EXPECT_EQ(e.mErrorCode, 0);
        EXPECT_TRUE(contains(fetched, listed));
        EXPECT_FALSE(contains(fetched, joined)) << "the server's list was read before the join";

        EXPECT_TRUE(groups().joinedGroupById(listed));
        EXPECT_TRUE(groups().joinedGroupById(joined)) << "a join filed while the fetch ran was dropped";
        EXPECT_FALSE(groups().joinedGroupById(gone)) << "a group the server no longer lists stayed";
        QVError listError;
        const std::vector<std::string> mine = idsOf(groups().allMyGroups(listError));
        EXPECT_TRUE(contains(mine, joined));
        EXPECT_FALSE(contains(mine, gone));
        drainGroupWork();
        EXPECT_EQ(groupRow(joined, "count(*)"), "1") << "the join's row";
        // Only the whole list replaces the rows.
        EXPECT_EQ(groupRow(gone, "count(*)"), c.wholeList ? "0" : "1");
    }
}

// A read of a group's details that the server answered before an invitee accepted, applied here
// only after the acceptance's own read of the details (the answer held at the server meanwhile):
// the older answer sets neither the member count nor the row back.
TEST_F(FirstSyncTest, ADetailsAnswerOlderThanTheAcceptancesReadChangesNothing) {
    AcceptanceCounts atAlice;
    groups().addListener(&atAlice);
    // On the server bob is a member already; alice's record is filed by the creation's echo.
    const std::string id = service().createGroup(kChatApp, false, "alice", {"bob"}, "club");
    item(id, MUCBody::CREATE, "alice", {});
    ASSERT_TRUE(groups().joinedGroupById(id));
    drainGroupWork();
    const std::string before =
        R"({"data":[{"id":")" + id +
        R"(","name":"club","description":"","owner":"alice","public":false,"membersonly":true,)"
        R"("allowinvites":false,"invite_need_confirm":true,"maxusers":200,"custom":"",)"
        R"("affiliations_count":1,"permission":"owner","shieldgroup":false,"roles":[{"owner":"alice"}]}]})";
    service().queueFault(localserver::GroupFault::holdThenAnswer(200, before));
    QVError e;
    auto running = std::async(std::launch::async, [&] { return groups().fetchGroupSpecification(id, e, false); });
    ASSERT_TRUE(service().waitForHeld(1, 20000));
    item(id, MUCBody::INVITE_ACCEPT, "bob", {});
    ASSERT_TRUE(eventually([&] { return !atAlice.seen().empty(); }));
    service().releaseHeld();
    const auto group = running.get();
    EXPECT_EQ(e.mErrorCode, 0);
    drainGroupWork();
    EXPECT_EQ(atAlice.seen(), (std::vector<std::string>{id + ":bob:2"}));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->groupMembersCount(), 2);
    const auto filed = groups().joinedGroupById(id);
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->groupMembersCount(), 2);
    EXPECT_EQ(groupRow(id, "memberscount"), "2");
    groups().removeListener(&atAlice);
}

}  // namespace
}  // namespace quorvel::test
