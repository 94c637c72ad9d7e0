// What the group REST client makes of the server's answers: the model after each operation
// against the local server, and the parsers and readers fed with edge-case answers.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/group/group_test_env.h"

namespace quorvel {
namespace {

using test::GroupEnv;
using Names = std::vector<std::string>;
using M = QVMucManager;

// One long sequence on a single group: each step starts from the state the one before has left.
// Moving or dropping a step changes the lists and counts expected after it.
TEST(MucRestModel, OperationsKeepTheModelInStepWithTheServer) {
    GroupEnv env;
    auto group = env.newGroup({"bob", "carol", "dave"});
    auto* s = group->mucPrivate();
    QVError e;

    env.groups->fetchMucSpecification(s, e);
    ASSERT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(group->groupOwner(), "alice");
    EXPECT_EQ(group->groupSubject(), "team");
    EXPECT_EQ(group->groupMemberType(), QVMuc::MEMBER_TYPE_OWNER);
    // The count includes the owner: alice, bob, carol and dave. The member list checked further
    // down leaves her out.
    EXPECT_EQ(group->groupMembersCount(), 4);
    ASSERT_NE(group->groupSetting(), nullptr);

    // Members by cursor: the first page replaces, the next extends.
    s->setMembers({"stale"});
    std::string cursor;
    Names page;
    // With a limit of 2, the first call returns bob and carol and sets the cursor to "2". Passing
    // that cursor back fetches dave and leaves it empty, which marks the end. The stale name set
    // above has to be gone after the first page.
    env.groups->fetchMucMembersWithCursor(s, cursor, 2, page, e);
    EXPECT_EQ(page, (Names{"bob", "carol"}));
    EXPECT_EQ(group->groupMembers(), (Names{"bob", "carol"}));
    EXPECT_EQ(cursor, "2");
    env.groups->fetchMucMembersWithCursor(s, cursor, 2, page, e);
    EXPECT_EQ(group->groupMembers(), (Names{"bob", "carol", "dave"}));
    EXPECT_EQ(cursor, "");

    env.groups->mucRoleOperation(s, M::MUC_ROLE_ADD_ADMIN, "bob", e);
    ASSERT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(group->groupAdmins(), (Names{"bob"}));
    // Promotion moves bob: he joins the admins and leaves the members, so no name stands in both
    // lists.
    EXPECT_EQ(group->groupMembers(), (Names{"carol", "dave"}));

    // Removing an admin and a member: each from its own place, the count down by 2.
    env.groups->mucProcessOccupants(s, {"bob", "carol"}, M::MUC_LIST_REMOVE, e);
    ASSERT_EQ(e.mErrorCode, 0);
    EXPECT_TRUE(group->groupAdmins().empty());
    EXPECT_EQ(group->groupMembers(), (Names{"dave"}));
    // 4 minus the two removed leaves alice and dave. Admins count as occupants just like members.
    EXPECT_EQ(group->groupMembersCount(), 2);
    EXPECT_EQ(env.service().members(test::kApp, group->groupId()), (Names{"dave"}));

    env.groups->mucProcessOccupants(s, {"bob"}, M::MUC_LIST_ADD, e);
    // bob comes before dave although he was added later, so the list is not in order of joining.
    EXPECT_EQ(group->groupMembers(), (Names{"bob", "dave"}));
    EXPECT_EQ(group->groupMembersCount(), 3);

    // Blocking also takes dave out of the group, so the count drops from 3 to 2. Unblocking below
    // clears the ban but does not bring him back: he is missing from the member list after the
    // transfer of ownership.
    env.groups->mucProcessOccupants(s, {"dave"}, M::MUC_LIST_BLOCK, e);
    EXPECT_EQ(group->groupBans(), (Names{"dave"}));
    EXPECT_EQ(group->groupMembers(), (Names{"bob"}));
    EXPECT_EQ(group->groupMembersCount(), 2);
    Names bans;
    env.groups->fetchMucBans(s, 0, 0, bans, e);
    EXPECT_EQ(bans, (Names{"dave"}));
    env.groups->mucProcessOccupants(s, {"dave"}, M::MUC_LIST_UNBLOCK, e);
    EXPECT_TRUE(group->groupBans().empty());

    env.groups->muteOccupants(s, {"bob"}, 60000, e);
    ASSERT_EQ(group->groupMutes().size(), 1u);
    EXPECT_EQ(group->groupMutes()[0].first, "bob");
    EXPECT_GT(group->groupMutes()[0].second, 60000);  // the server's expiry, not the duration
    std::vector<QVMucMute> mutes;
    env.groups->fetchMucMutes(s, 1, 10, mutes, e);
    // The fetched list must equal what muteOccupants put into the model, expiry times included.
    EXPECT_EQ(mutes, group->groupMutes());
    env.groups->mucProcessOccupants(s, {"bob"}, M::MUC_LIST_UNMUTE, e);
    EXPECT_TRUE(group->groupMutes().empty());

    env.groups->changeMucAttribute(s, M::MUC_ATTRIBUTE_SUBJECT, "renamed", e);
    env.groups->changeMucAttribute(s, M::MUC_ATTRIBUTE_DESCRIPTION, "about", e);
    env.groups->changeMucAttribute(s, M::MUC_ATTRIBUTE_EXTENSION, "ext", e);
    EXPECT_EQ(group->groupSubject(), "renamed");
    EXPECT_EQ(group->groupDescription(), "about");
    EXPECT_EQ(group->groupSetting()->extension(), "ext");

    env.groups->updateMucAnnouncement(s, "news", e);
    // Empties the local copy, so that the text found in the model afterwards must come from the
    // fetch and not from the update before it.
    s->setAnnouncement("");
    std::string announcement;
    env.groups->fetchMucAnnouncement(s, announcement, e);
    EXPECT_EQ(announcement, "news");
    EXPECT_EQ(group->groupAnnouncement(), "news");

    env.groups->mucBlockMessageOperation(s, true, e);
    EXPECT_TRUE(group->isMessageBlocked());
    env.groups->mucBlockMessageOperation(s, false, e);
    EXPECT_FALSE(group->isMessageBlocked());

    // The two swap places: bob leaves the members to become owner, and alice, the former owner,
    // becomes a member.
    env.groups->mucRoleOperation(s, M::MUC_ROLE_TRANSFER_OWNER, "bob", e);
    ASSERT_EQ(e.mErrorCode, 0);
    EXPECT_EQ(group->groupOwner(), "bob");
    EXPECT_EQ(group->groupMembers(), (Names{"alice"}));

    // Now a plain member: alice may leave, and the server forgets her.
    env.groups->mucQuit(s, e);
    EXPECT_EQ(e.mErrorCode, 0);
    // The first quit has already taken alice out, so the same call now fails.
    env.groups->mucQuit(s, e);
    EXPECT_EQ(e.mErrorCode, 303);  // "result": false

    // Neither owner nor member any more, alice is refused, and the group must still exist on the
    // server.
    env.groups->mucDestroy(s, e);
    EXPECT_EQ(e.mErrorCode, QVError::GROUP_PERMISSION_DENIED);
    EXPECT_TRUE(env.service().exists(test::kApp, group->groupId()));
}

// Follows a room through role changes and lists, then a group from create to destroy. Both clients
// use the same environment and the same live objects.
TEST(MucRestModel, ChatRoomRolesCreateDestroyAndLists) {
    GroupEnv env;
    auto room = env.newRoom({"bob", "carol"});
    auto* s = room->mucPrivate();
    QVError e;
    env.rooms->mucRoleOperation(s, M::MUC_ROLE_ADD_ADMIN, "bob", e);
    env.rooms->mucRoleOperation(s, M::MUC_ROLE_ADD_ADMIN, "carol", e);
    env.service().setOnline(test::kApp, "bob", true);
    env.service().setOnline(test::kApp, "alice", true);  // the owner, never listed
    env.rooms->mucFetchRoleStatus(s, e);
    ASSERT_EQ(e.mErrorCode, 0);
    // The role status keeps a separate list of the admins who are online, and this getter returns
    // that one. carol is an admin but was not set online, so she appears in mucAdmins alone.
    EXPECT_EQ(room->chatroomAdmins(), (Names{"bob"}));
    EXPECT_EQ(room->mucAdmins(), (Names{"bob", "carol"}));
    env.rooms->mucRoleOperation(s, M::MUC_ROLE_REMOVE_ADMIN, "bob", e);
    ASSERT_EQ(e.mErrorCode, 0);
    // Removing an admin takes bob out of both lists at once and puts him back among the members.
    // carol stays an admin and therefore is not a member.
    EXPECT_TRUE(room->chatroomAdmins().empty());
    EXPECT_EQ(room->mucAdmins(), (Names{"carol"}));
    EXPECT_EQ(room->chatroomMembers(), (Names{"bob"}));

    std::vector<std::shared_ptr<QVBaseObject>> out;
    std::string next;
    env.rooms->fetchMucsByCursor("", 10, false, out, next, e);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], room);  // the live object, refreshed
    EXPECT_EQ(room->chatroomSubject(), "lobby");

    std::string id;
    env.groups->mucCreate("made", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 10, false, ""), {"bob"}, "",
                          id, e);
    ASSERT_EQ(e.mErrorCode, 0);
    // Made before the list is fetched and held in a variable, so that the fetch can return this
    // very object. The comparison below is of pointers, not of contents.
    auto made = env.creator.createGroupWithId(id);
    // List calls add to the vector, so the room from above would otherwise still be in front.
    out.clear();
    int total = 0;
    env.groups->fetchMucsByPage(0, 0, false, out, total, e);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], made);
    // The style was sent as flags in the create request and is worked out again from the flags in
    // the list answer, so this covers the way there and back.
    EXPECT_EQ(made->groupSetting()->style(), QVMucSetting::STYLE_PUBLIC_OPEN_JOIN);
    EXPECT_EQ(made->groupMemberType(), QVMuc::MEMBER_TYPE_OWNER);
    env.groups->mucDestroy(made->mucPrivate(), e);
    EXPECT_EQ(e.mErrorCode, 0);
    EXPECT_FALSE(env.service().exists(test::kApp, id));
}

// Three users act in turn through one environment and one group object. The group's owner invites
// alice, carol applies, alice accepts, and the owner then accepts carol.
TEST(MucRestModel, InvitationsApplicationsAndApply) {
    GroupEnv env;
    QVError e;
    std::string id;
    // bob owns a public group that needs approval and invitations that need confirming.
    auto switchTo = [&](const char* user) {
        // The name is changed first and the token fetched after it, so that the following requests
        // run as the new user. A failed ASSERT inside the lambda leaves the lambda only, not the
        // test.
        env.manager->loginInfo().userName = user;
        ASSERT_FALSE(env.manager->token(true).empty());
    };
    switchTo("bob");
    env.groups->mucCreate("pub", "", QVMucSetting(QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL, 10, true, ""), {}, "", id,
                          e);
    ASSERT_EQ(e.mErrorCode, 0);
    auto group = env.creator.createGroupWithId(id);
    env.groups->fetchMucSpecification(group->mucPrivate(), e);
    EXPECT_TRUE(group->mucPrivate()->inviteNeedConfirm());
    env.groups->mucProcessOccupants(group->mucPrivate(), {"alice"}, M::MUC_LIST_ADD, e);
    EXPECT_EQ(e.mErrorCode, 0);
    EXPECT_TRUE(group->groupMembers().empty());  // accepted, but not a member before she confirms
    // Just bob, the owner. The invitation alone must change neither the members nor the count.
    EXPECT_EQ(group->groupMembersCount(), 1);

    switchTo("carol");
    env.groups->mucApply(group->mucPrivate(), "", "please", e);
    EXPECT_EQ(e.mErrorCode, 0);

    switchTo("alice");
    env.groups->mucInviteDisposeOperation(group->mucPrivate(), true, e, "");
    EXPECT_EQ(e.mErrorCode, 0);
    // The first acceptance has used up the invitation, so repeating it must fail.
    env.groups->mucInviteDisposeOperation(group->mucPrivate(), true, e, "");
    EXPECT_EQ(e.mErrorCode, 303);  // no invitation left

    switchTo("bob");
    env.groups->mucJoinApplicationOperation(group->mucPrivate(), "carol", true, e, "");
    EXPECT_EQ(e.mErrorCode, 0);
    // Read from the server, because the acceptances were made by different users: alice confirmed
    // her own invitation and bob confirmed carol's application.
    EXPECT_EQ(env.service().members(test::kApp, id), (Names{"alice", "carol"}));
}

// --- parsers and readers fed directly ---

struct Parsers : ::testing::Test {
    // Declared ahead of the managers because members are built in order of declaration, and both
    // managers take the address of creator. Objects they make can thus be looked up through it.
    test::TestCreator creator;
    // Stays null: these tests hand answers straight to the parsers and need no configuration or
    // server.
    std::shared_ptr<QVConfigManager> none;
    // The boolean separates the two clients: false works on groups, true on chat rooms.
    QVMucManager groups{none, false, &creator};
    QVMucManager rooms{none, true, &creator};
};

TEST_F(Parsers, SpecificationIsCheckedWholeBeforeTheStateChanges) {
    QVGroup g("g1");
    auto* s = g.mucPrivate();
    // Old values that an accepted answer must replace rather than extend.
    s->setAdmins({"old"});
    s->setSubject("before");
    // Of the five roles only the entries with a string under admin count, a and b. The member
    // entry, the number 5 and the bare string x are passed over without failing the answer.
    const std::string withRoles =
        R"({"data":[{"id":"g1","name":"n","owner":"o","permission":"admin","affiliations_count":3,"shieldgroup":true,
            "roles":[{"admin":"a"},{"admin":"b"},{"member":"m"},{"admin":5},"x"]}]})";
    EXPECT_EQ(groups.processFetchOwnerAndAdminResponse(s, withRoles), 0);
    EXPECT_EQ(g.groupAdmins(), (Names{"a", "b"}));
    EXPECT_EQ(g.groupMemberType(), 1);
    EXPECT_EQ(g.groupMembersCount(), 3);
    EXPECT_TRUE(g.isMessageBlocked());

    // The first two bodies carry the name "changed", so writing fields before the whole answer has
    // been checked would show up in the subject. The others fail on the shape of data or on the
    // JSON itself.
    const std::vector<std::string> rejected = {
        R"({"data":[{"id":"g1","name":"changed","owner":"p"}]})",  // no "roles": nothing changes
        R"({"data":[{"id":"g2","name":"changed","roles":[]}]})",   // another group
        R"({"data":[]})",
        R"({"data":{"id":"g1"}})",
        "not json",
    };
    for (const auto& body : rejected) {
        SCOPED_TRACE(body);
        // The expected state is that of the accepted answer above, and it must hold after each
        // body.
        EXPECT_EQ(groups.processFetchOwnerAndAdminResponse(s, body), 303);
        EXPECT_EQ(g.groupSubject(), "n");
        EXPECT_EQ(g.groupOwner(), "o");
        EXPECT_EQ(g.groupAdmins(), (Names{"a", "b"}));
    }
}

TEST_F(Parsers, ListAnswersAndPaging) {
    QVGroup g("g");
    auto* s = g.mucPrivate();
    std::vector<QVMucMute> mutes;
    // An entry needs a user and a numeric expiry that is not negative. b has none, c has -5 and d
    // has the text "9", so only a with 10 is taken.
    EXPECT_EQ(groups.processFetchMutesResponse(
                  s, R"({"data":[{"user":"a","expire":10},{"user":"b"},{"user":"c","expire":-5},{"user":"d","expire":"9"}]})",
                  mutes, true),
              0);
    EXPECT_EQ(mutes, (std::vector<QVMucMute>{{"a", 10}}));
    Names bans{"x"};
    // The last argument tells whether this is the first page. With false, the names are added to
    // the caller's x, the number 3 is skipped, and the model gets the joined list x, y, z.
    EXPECT_EQ(groups.processFetchBansResponse(s, R"({"data":["y",3,"z"]})", bans, false), 0);
    EXPECT_EQ(g.groupBans(), (Names{"x", "y", "z"}));
    EXPECT_EQ(groups.processFetchBansResponse(s, R"({"data":{}})", bans, true), 303);

    Names members;
    std::string cursor = "in";
    // An empty object as data counts as an empty page here, whereas the ban list above rejects it.
    // The cursor is still taken from the answer.
    EXPECT_EQ(groups.processFetchCursorMembersResponse(s, R"({"data":{},"cursor":"next"})", cursor, members, true), 0);
    EXPECT_EQ(cursor, "next");
    EXPECT_TRUE(g.groupMembers().empty());
    // An answer without a cursor empties the variable, so "next" from the call before cannot be
    // used again.
    EXPECT_EQ(groups.processFetchCursorMembersResponse(s, R"({"data":["m"]})", cursor, members, false), 0);
    EXPECT_EQ(cursor, "");
    EXPECT_EQ(groups.processFetchCursorMembersResponse(s, R"({"cursor":"c"})", cursor, members, false), 303);

    std::vector<std::shared_ptr<QVBaseObject>> out;
    int count = 9;
    std::string next = "old";
    // The numeric id 42 and the empty id are skipped, which leaves g7. The count is the text "3"
    // and not a number, so the caller's 9 stays.
    EXPECT_EQ(groups.processFetchMucsResponse(R"({"data":[{"id":42},{"id":""},{"id":"g7","name":"seven"}],"count":"3"})",
                                              out, M::MUC_FETCH_PAGE, false, next, count),
              0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<QVGroup>(out[0])->groupSubject(), "seven");
    EXPECT_EQ(count, 9);
    // By cursor it is the other way round: next is emptied for want of a cursor, and the count is
    // ignored although it is a number this time.
    EXPECT_EQ(groups.processFetchMucsResponse(R"({"data":[],"count":4})", out, M::MUC_FETCH_CURSOR, false, next, count), 0);
    EXPECT_EQ(next, "");
    EXPECT_EQ(count, 9);
    EXPECT_EQ(groups.processFetchMucsResponse(R"({"data":{}})", out, M::MUC_FETCH_PAGE, false, next, count), 303);
    EXPECT_EQ(out.size(), 1u);
    // The same vector is used on, so the room lands behind g7. The room client creates a
    // QVChatroom, which the cast below relies on.
    EXPECT_EQ(rooms.processFetchMucsResponse(R"({"data":[{"id":"r1","name":"room","owner":"o"}]})", out,
                                             M::MUC_FETCH_PAGE, false, next, count),
              0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<QVChatroom>(out[1])->owner(), "o");
}

TEST_F(Parsers, SettingStylesAndPermissions) {
    struct Case {
        const char* json;
        int style;
        int maxUsers;
        bool confirm;
        const char* custom;
    };
    // membersonly matters for public groups and allowinvites for private ones: public gives 2 with
    // membersonly and 3 without, private gives 1 with allowinvites and 0 without. Values of the
    // wrong type count as absent: "true" is not public, 2.5 and "40" leave maxUsers at 0, and 7
    // leaves the extension empty.
    const std::vector<Case> cases = {
        {R"({"public":true,"membersonly":true})", 2, 0, false, ""},
        {R"({"public":true})", 3, 0, false, ""},
        {R"({"public":"true","allowinvites":true,"maxusers":300,"invite_need_confirm":true,"custom":"c"})", 1, 300, true, "c"},
        {R"({"public":false,"allowinvites":false,"maxusers":2.5,"custom":7})", 0, 0, false, ""},
        {R"({"maxusers":"40","membersonly":true})", 0, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        rapidjson::Document doc;
        doc.Parse(c.json);
        auto setting = QVMucManager::mucSettingFromJsonObject(doc);
        EXPECT_EQ(setting->style(), c.style);
        EXPECT_EQ(setting->maxUsers(), c.maxUsers);
        EXPECT_EQ(setting->inviteNeedConfirm(), c.confirm);
        EXPECT_EQ(setting->extension(), c.custom);
    }
    // An unknown word such as guest gives -1, the same as no known role.
    const std::vector<std::pair<const char*, int>> permissions = {
        {R"({"id":"p","permission":"owner"})", 2}, {R"({"id":"p","permission":"admin"})", 1},
        {R"({"id":"p","permission":"member"})", 0}, {R"({"id":"p","permission":"guest"})", -1},
        {R"({"id":"p"})", -1},  // absent: unchanged
    };
    auto group = creator.createGroupWithId("p");
    group->mucPrivate()->setMemberType(1);
    for (const auto& [json, role] : permissions) {
        SCOPED_TRACE(json);
        rapidjson::Document doc;
        doc.Parse(json);
        if (std::string(json).find("permission") == std::string::npos) group->mucPrivate()->setMemberType(-1);
        // The id p already has a live object, so the reader must update and return that one. The
        // variable group keeps it alive between the rows.
        ASSERT_EQ(groups.groupFromJsonObject(doc), group);
        EXPECT_EQ(group->groupMemberType(), role);
    }
    rapidjson::Document pub;
    pub.Parse(R"({"id":"p","name":"public name","owner":"ignored","permission":"owner"})");
    // The reader for public lists takes over the name but not the owner. Setting one first shows
    // that the owner in the answer does not overwrite it.
    group->mucPrivate()->setOwner("kept");
    ASSERT_EQ(groups.publicGroupFromJsonObject(pub), group);
    EXPECT_EQ(group->groupSubject(), "public name");
    EXPECT_EQ(group->groupOwner(), "kept");
}

// Gives the group a known value for each thing the answers could change, then feeds in answers
// that confirm nothing. The subject and the count are not set here, so they must stay at their
// defaults.
TEST_F(Parsers, ChangeAnswersThatDoNotSayDoneChangeNothing) {
    QVGroup g("g");
    auto* s = g.mucPrivate();
    s->setOwner("o");
    s->setMembers({"n"});
    s->setAdmins({"a"});
    s->setMessageBlocked(true);
    s->setAnnouncement("ann");
    struct Case {
        const char* name;
        std::function<int()> parse;
        int code;
    };
    // Must keep its text: an announcement answer without text returns 0 but writes neither to the
    // caller's string nor to the model.
    std::string out = "caller";
    std::string id;
    // A confirmation must be JSON true, not the text "true" or "yes", and must name what was asked
    // for. An added admin has to match the requested name, a deleted file its id, and an occupant
    // counts only if the result is true and the name was in the request. If no occupant qualifies,
    // the whole call gives 303.
    const std::vector<Case> cases = {
        {"remove admin with result true",
         [&] { return groups.processRoleOperationResponse(s, R"({"data":{"result":true,"oldadmin":"a"}})", M::MUC_ROLE_REMOVE_ADMIN, "a"); }, 303},
        {"add admin for another name",
         [&] { return groups.processRoleOperationResponse(s, R"({"data":{"newadmin":"x"}})", M::MUC_ROLE_ADD_ADMIN, "n"); }, 303},
        {"transfer not confirmed",
         [&] { return groups.processRoleOperationResponse(s, R"({"data":{"newowner":"true"}})", M::MUC_ROLE_TRANSFER_OWNER, "n"); }, 303},
        {"unblock refused",
         [&] { return groups.processMucBlockMessageResponse(s, R"({"data":{"result":false}})", false); }, 303},
        {"unblock without result", [&] { return groups.processMucBlockMessageResponse(s, R"({"data":{}})", false); }, 303},
        {"attribute not confirmed",
         [&] { return groups.processChangeAttributeResponse(s, R"({"data":{"name":"yes"}})", M::MUC_ATTRIBUTE_SUBJECT, "s"); }, 303},
        {"announcement update not confirmed",
         [&] { return groups.processUpdateAnnouncementResponse(s, R"({"data":{"result":"true"}})", "new"); }, 303},
        {"announcement without text", [&] { return groups.processGetAnnouncementResponse(s, R"({"data":{}})", out); }, 0},
        {"occupants with empty data", [&] { return groups.processMucOccupantsResponse(s, R"({"data":[]})", M::MUC_LIST_REMOVE, {"n"}); }, 303},
        {"occupants not accepted",
         [&] { return groups.processMucOccupantsResponse(s, R"({"data":[{"result":false,"user":"n"},{"result":"true","user":"a"}]})", M::MUC_LIST_REMOVE, {"n", "a"}); }, 303},
        {"only names not asked for accepted",
         [&] { return groups.processMucOccupantsResponse(s, R"({"data":[{"result":true,"user":"x"}]})", M::MUC_LIST_REMOVE, {"n"}); }, 303},
        {"quit with empty data", [&] { return groups.processMucResultResponse(R"({"data":{}})"); }, 303},
        {"create without id", [&] { return groups.processMucCreateOrDestroyResponse(R"({"data":{"id":5}})", id); }, 303},
        {"delete of another file",
         [&] { return groups.processMucSharedFileDeleteResponse(s, R"({"data":{"file_id":"f2","result":true}})", "f1"); }, 303},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parse(), c.code);
        // Checked after each row and not once at the end, so a wrong change is reported under the
        // row that caused it.
        EXPECT_EQ(g.groupOwner(), "o");
        EXPECT_EQ(g.groupMembers(), (Names{"n"}));
        EXPECT_EQ(g.groupAdmins(), (Names{"a"}));
        EXPECT_TRUE(g.isMessageBlocked());
        EXPECT_EQ(g.groupSubject(), "");
        EXPECT_EQ(g.groupAnnouncement(), "ann");
        EXPECT_EQ(g.groupMembersCount(), 0);
    }
    EXPECT_EQ(out, "caller");
    // The same block answers with "result": true do change the flag.
    EXPECT_EQ(groups.processMucBlockMessageResponse(s, R"({"data":{"result":true}})", false), 0);
    EXPECT_FALSE(g.isMessageBlocked());
    EXPECT_EQ(groups.processMucBlockMessageResponse(s, R"({"data":{"result":true}})", true), 0);
    EXPECT_TRUE(g.isMessageBlocked());
    // Role status: only admins whose "online" is JSON true.
    EXPECT_EQ(rooms.processFetchRolesStatusResponse(s, R"({"data":[{"role":"admin","username":"a","online":"true"},
        {"role":"admin","username":"b","online":true},{"role":"owner","username":"o","online":true}]})"), 0);
    // a has the text "true" and o is the owner, which leaves b. He is not among the admins set
    // above, so the list comes from the answer alone.
    EXPECT_EQ(g.mucOnlineAdmins(), (Names{"b"}));
    // An empty list is a valid answer and clears the online admins; it does not leave the old ones
    // standing.
    EXPECT_EQ(rooms.processFetchRolesStatusResponse(s, R"({"data":[]})"), 0);
    EXPECT_TRUE(g.mucOnlineAdmins().empty());
}

TEST(MucUrl, EncodingAndRedaction) {
    // A space becomes %20 and not a plus sign, the hex digits are upper case, and the tilde, dot,
    // hyphen and underscore stay as they are.
    EXPECT_EQ(QVMucManager::encodeComponent("a/b?c&d#e,f g%h~i.j-k_l"), "a%2Fb%3Fc%26d%23e%2Cf%20g%25h~i.j-k_l");
    // The comma inside a name is escaped and the one between names is not, so a reader can split
    // at the literal commas first.
    EXPECT_EQ(QVMucManager::addUrlMemeberList({"a,b", "c"}), "a%2Cb,c");
    EXPECT_EQ(QVMucManager::addUrlMemeberList({}), "");
    EXPECT_TRUE(QVMucManager::hasControlCharacter(std::string("a\0b", 3)));
    EXPECT_TRUE(QVMucManager::hasControlCharacter("a\x7f"));
    // The bytes of ä have the high bit set. Comparing them as signed characters would make them
    // negative and so wrongly below the space.
    EXPECT_FALSE(QVMucManager::hasControlCharacter("ä b"));
    // Keys match without regard to case or underscores, at any depth, and the whole value is
    // replaced, even an object such as the one under password. The value under ok goes because it
    // is in the list of secrets passed in.
    const std::string redacted = QVMucManager::redactAnswer(
        R"({"AccessToken":"t1","list":[{"client_secret":"s1"}],"password":{"deep":1},"ok":"mine-x"})", {"mine-x"});
    EXPECT_EQ(redacted, R"({"AccessToken":"***","list":[{"client_secret":"***"}],"password":"***","ok":"***"})");
    // Text that is not JSON gets a plain replacement of the listed secrets. The empty entry must
    // be passed over, as it would match at every position.
    EXPECT_EQ(QVMucManager::redactAnswer("plain mine-x text", {"mine-x", ""}), "plain *** text");
}

}  // namespace
}  // namespace quorvel
