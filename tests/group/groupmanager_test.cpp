// The group manager against the local server: the checks every operation starts with, joining by
// group style, the full fetch of joined groups, and results that arrive after the login ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "src/message/qvtextmessagebody.h"
#include "tests/group/group_manager_env.h"
#include "tests/support/core_test_env.h"
#include "tools/localserver/groupservice.h"

namespace quorvel::test {
namespace {

// Adds nothing to the fixture; it gives these tests their own suite name.
class GroupManagerTest : public GroupManagerFixture {};

TEST_F(GroupManagerTest, OperationsCheckIdMembershipSessionLimitsAndStyleBeforeTheySend) {
    ChatDevice bob(*server, "uuid-b");
    ASSERT_EQ(bob.client->login("bob", "pw")->mErrorCode, 0);
    QVError e;
    // The list names bob twice and the owner herself. Counted once each, the group has two members
    // out of four, so adding three more in the table below would make five and has to fail.
    auto own = groups().createGroup("team", "desc", "hi", QVMucSetting(QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE, 4, false, ""),
                                    {"bob", "alice", "bob"}, e);
    ASSERT_EQ(e.mErrorCode, 0);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->groupMemberType(), QVMuc::MEMBER_TYPE_OWNER);
    const std::string ownId = own->groupId();
    // Created directly on the server with alice outside it, so her manager has not filed it.
    const std::string otherId = service().createGroup(kChatApp, false, "carol", {"dave"}, "other");
    auto approval = groupsOf(bob).createGroup("ask", "", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL, 10, false, ""),
                                              {}, e);
    auto open = groupsOf(bob).createGroup("open", "", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, ""),
                                          {}, e);
    ASSERT_TRUE(approval && open) << e.mErrorCode;
    // Creating a group raises events as well. They are delivered first and then cleared; otherwise
    // a late one would spoil the count of list events further down.
    alice.drainCallbacks();
    aliceEvents.clear();
    service().clearRequests();

    // Has no login, so its operation must stop at the session check.
    ChatDevice loggedOut(*server, "uuid-c");
    struct Case {
        const char* name;
        std::function<QVGroupManager::GroupPtr(QVError&)> run;
        int code;
        bool sends;  // reaches the server
    };
    // The code shows which check ended the operation. Cases that alice's own state can decide send
    // nothing, while those about groups she has not joined need the server's answer. Each row is
    // expected to fail or to change nothing, so the rows do not depend on their order.
    const Case cases[] = {
        {"empty id", [&](QVError& err) { return groups().changeGroupSubject("", "x", err); }, 600, false},
        {"empty id on a join", [&](QVError& err) { return groups().joinPublicGroup("", err); }, 600, false},
        {"join a joined group", [&](QVError& err) { return groups().joinPublicGroup(ownId, err); }, 601, false},
        {"accept an invitation of a joined group",
         [&](QVError& err) { return groups().acceptInvitationFromGroup(ownId, "bob", err); }, 601, false},
        {"change a group of others", [&](QVError& err) { return groups().changeGroupSubject(otherId, "x", err); }, 602,
         true},
        {"over the member limit",
         [&](QVError& err) { return groups().addGroupMembers(ownId, {"carol", "dave", "eve"}, "", err); }, 604, false},
        {"only the login user and repetitions", [&](QVError& err) {
             // With the login user and the repetition taken out nobody is left to add, which
             // counts as success without a request.
             return groups().addGroupMembers(ownId, {"alice", "alice"}, "", err);
         }, 0, false},
        {"the subject it has", [&](QVError& err) { return groups().changeGroupSubject(ownId, "team", err); }, 0, false},
        {"the owner leaves", [&](QVError& err) {
             // The call returns no group, so the wrapper supplies an empty pointer to fit the
             // common signature.
             groups().leaveGroup(ownId, err);
             return QVGroupManager::GroupPtr();
         }, 603, false},
        {"hand the group to oneself", [&](QVError& err) { return groups().transferGroupOwner(ownId, "alice", err); }, 0,
         false},
        {"join a group that asks for approval", [&](QVError& err) { return groups().joinPublicGroup(approval->groupId(), err); },
         603, true},
        {"join a private group", [&](QVError& err) { return groups().joinPublicGroup(otherId, err); }, 603, true},
        {"search a private group", [&](QVError& err) { return groups().searchPublicGroup(otherId, err); }, 605, true},
        {"apply to a private group",
         [&](QVError& err) { return groups().applyJoinPublicGroup(otherId, "", "let me in", err); }, 603, true},
        {"not logged in", [&](QVError& err) { return groupsOf(loggedOut).fetchGroupSpecification(ownId, err, false); },
         201, false},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the check on sends sees this operation's requests alone.
        service().clearRequests();
        QVError err;
        c.run(err);
        EXPECT_EQ(err.mErrorCode, c.code) << c.name;
        EXPECT_EQ(!service().requests().empty(), c.sends) << c.name;
    }

    // Without a network nothing goes out.
    alice.session()->onNetworkChanged(QVNetworkListener::NETWORK_NONE, true);
    service().clearRequests();
    QVError offline;
    // The cached group object comes back even though the change failed; only the error tells the
    // two apart.
    EXPECT_EQ(groups().changeGroupSubject(ownId, "later", offline), own);
    EXPECT_EQ(offline.mErrorCode, 300);
    QVError cachedBans;
    // A read is refused in the same way and does not report success from what is cached.
    groups().fetchGroupBans(ownId, 1, 10, cachedBans);
    EXPECT_EQ(cachedBans.mErrorCode, 300);
    EXPECT_TRUE(service().requests().empty());
    alice.session()->onNetworkChanged(QVNetworkListener::NETWORK_WIFI, true);
    // The network's return reconnects: the operations below wait for the link to be back.
    ASSERT_TRUE(eventually([&] { return alice.session()->connectState() == 2; }));

    // Applying to a group that asks for approval sends the application and files nothing; an
    // open group is joined at once and raises one list event.
    QVError applied;
    EXPECT_TRUE(groups().applyJoinPublicGroup(approval->groupId(), "", "let me in", applied));
    EXPECT_EQ(applied.mErrorCode, 0);
    // The application was sent, but alice is not a member until it is approved.
    EXPECT_FALSE(groups().joinedGroupById(approval->groupId()));
    QVError joined;
    auto openGroup = groups().joinPublicGroup(open->groupId(), joined);
    ASSERT_EQ(joined.mErrorCode, 0);
    ASSERT_TRUE(openGroup);
    EXPECT_EQ(groups().joinedGroupById(open->groupId()), openGroup);
    // The server's echo of the join may file the group first, on the connection worker.
    ASSERT_TRUE(eventually([&] { return !aliceEvents.matching("list").empty(); }));
    // The wait above proves that one list event came. Draining the queues gives a second one the
    // chance to show up before the count.
    drainSessionQueues(*alice.session());
    EXPECT_EQ(aliceEvents.matching("list").size(), 1u) << ::testing::PrintToString(aliceEvents.events());

    // The rows as the sqlite3 command line reads them: the joined groups with the user's role.
    EXPECT_EQ(groupRow(ownId, "groupsubject, groupowner, groupmembertype, maxuserscount"), "team|alice|2|4");
    EXPECT_EQ(groupRow(open->groupId(), "groupsubject, groupowner, groupmembertype"), "open|bob|0");
    EXPECT_EQ(groupRow(approval->groupId(), "count(*)"), "0");
    EXPECT_EQ(groupRow(otherId, "count(*)"), "0");
    // Her own group and the open one, and nothing for the groups that were only searched, refused
    // or applied to.
    EXPECT_EQ(aliceSql("SELECT count(*) FROM 'group'"), "2");
}

TEST_F(GroupManagerTest, FetchAllMyGroupsPagesThroughTheServerAndReplacesTheRows) {
    std::vector<std::string> ids;
    // With pages of 200 this makes 200 + 200 + 50, so the third page is short and no fourth
    // request is expected.
    for (int i = 0; i < 450; ++i) ids.push_back(service().createGroup(kChatApp, false, "carol", {"alice"}, "g"));
    // Shows that the fetch returns the user's groups and not all groups on the server.
    service().createGroup(kChatApp, false, "carol", {"dave"}, "not mine");
    // A group of an earlier fetch that the server no longer lists, with a conversation and a message.
    auto vanished = groups().groupWithId("gone-1");
    vanished->mucPrivate()->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
    // Filed on the client alone; the server has no such group, so the next full fetch will not
    // list it.
    groups().insertMyGroup(vanished);
    alice.chat().conversationWithType("gone-1", QVConversation::CONVERSATION_TYPE_GROUP_CHAT, true);
    auto message = QVMessage::createReceiveMessage("bob", "gone-1", std::make_shared<QVTextMessageBody>("hi"),
                                                   QVMessage::CHAT_TYPE_GROUP_CHAT, "");
    // Files the message under the group, which is what the later count by conversation looks for.
    message->setConversationId("gone-1");
    ASSERT_TRUE(alice.chat().insertMessages({message}));
    // Without this check, the zero after the fetch could just mean that the message had never been
    // stored.
    ASSERT_EQ(aliceSql("SELECT count(*) FROM message WHERE conversation='gone-1'"), "1");
    alice.drainCallbacks();
    aliceEvents.clear();
    service().clearRequests();

    QVError e;
    const auto all = groups().fetchAllMyGroups(e);
    ASSERT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(all.size(), 450u);
    std::vector<std::string> pages;
    for (const auto& r : service().requests()) {
        auto page = r.query.find("pagenum");
        auto size = r.query.find("pagesize");
        // Requests without both paging parameters are left out, so only the list pages are
        // compared, in the order they were sent.
        if (page != r.query.end() && size != r.query.end()) pages.push_back(page->second + "/" + size->second);
    }
    EXPECT_EQ(pages, (std::vector<std::string>{"1/200", "2/200", "3/200"}));
    QVError cached;
    EXPECT_EQ(groups().allMyGroups(cached).size(), 450u);
    // 450 and not 451: the row of the vanished group is replaced along with the rest.
    EXPECT_EQ(aliceSql("SELECT count(*) FROM 'group'"), "450");
    EXPECT_EQ(groupRow("gone-1", "count(*)"), "0");
    // Left as a leave is: the conversation and its messages go (the switch is on by default).
    EXPECT_EQ(aliceSql("SELECT count(*) FROM conversation WHERE id='gone-1'"), "0");
    EXPECT_EQ(aliceSql("SELECT count(*) FROM message WHERE conversation='gone-1'"), "0");
    alice.drainCallbacks();
    const auto lists = aliceEvents.matching("list");
    // One event for the whole fetch, not one for each of the three pages.
    ASSERT_EQ(lists.size(), 1u);
    // Each group adds one colon to the event, so 450 colons mean 450 groups.
    EXPECT_EQ(std::count(lists[0].begin(), lists[0].end(), ':'), 450);
    // The chat manager heard of the same list.
    EXPECT_EQ(alice.chat().joinedGroups().size(), 450u);
}

TEST_F(GroupManagerTest, AGroupThatVanishesWithTheSwitchOffKeepsItsConversationAndMessages) {
    // Has to be set before the fetch, which is where the vanished group is dealt with.
    alice.client->getConfigManager()->getChatConfigs()->isDeleteMessagesWhenExitGroup = false;
    auto vanished = groups().groupWithId("gone-2");
    groups().insertMyGroup(vanished);
    alice.chat().conversationWithType("gone-2", QVConversation::CONVERSATION_TYPE_GROUP_CHAT, true);
    auto message = QVMessage::createReceiveMessage("bob", "gone-2", std::make_shared<QVTextMessageBody>("hi"),
                                                   QVMessage::CHAT_TYPE_GROUP_CHAT, "");
    message->setConversationId("gone-2");
    ASSERT_TRUE(alice.chat().insertMessages({message}));
    // Taken before the fetch and compared afterwards, so the check is that nothing changed and not
    // that a fixed number of rows exists.
    const std::string conversations = aliceSql("SELECT count(*) FROM conversation WHERE id='gone-2'");

    QVError e;
    // The server has no groups for alice in this test, so an empty result alone must remove the
    // row.
    groups().fetchAllMyGroups(e);
    ASSERT_EQ(e.mErrorCode, 0);
    // The group's row goes either way; the switch decides only about the conversation and its
    // messages.
    EXPECT_EQ(groupRow("gone-2", "count(*)"), "0");
    EXPECT_EQ(aliceSql("SELECT count(*) FROM conversation WHERE id='gone-2'"), conversations);
    EXPECT_EQ(aliceSql("SELECT count(*) FROM message WHERE conversation='gone-2'"), "1");
}

TEST_F(GroupManagerTest, AResultThatArrivesAfterTheLoginEndedReachesNeitherCacheNorRows) {
    // Bob is a member too, so membership alone would not explain the group's absence after he logs
    // in.
    const std::string id = service().createGroup(kChatApp, false, "carol", {"alice", "bob"}, "held");
    // Queued before the request starts, so that its reply is the one held back.
    service().queueFault(localserver::GroupFault::hold());
    QVError late;
    // The call blocks until the reply is released, so it needs its own thread. It writes to late
    // by reference, which may be read only after running.get().
    auto running = std::async(std::launch::async, [&] { return groups().fetchGroupSpecification(id, late, false); });
    // The logout must come while the request is under way. If it came earlier, the call could stop
    // at the session check and never get a late result.
    ASSERT_TRUE(service().waitForHeld(1, 20000));
    alice.client->logout();
    // The same client now serves another user, so a late result could end up in the wrong
    // account's cache.
    ASSERT_EQ(alice.client->login("bob", "pw")->mErrorCode, 0);
    service().releaseHeld();
    running.get();
    // Differs from the 201 of an operation started without a login: this one started with a login
    // that ended before the reply.
    EXPECT_EQ(late.mErrorCode, 205);
    EXPECT_FALSE(groups().joinedGroupById(id));
    QVError e;
    EXPECT_TRUE(groups().allMyGroups(e).empty());
    // The database of the present login is read, since that is where a late write could land.
    EXPECT_EQ(sqliteWait(alice.databaseFile("bob"), "SELECT count(*) FROM 'group'"), "0");
}

}  // namespace
}  // namespace quorvel::test
