// The group and chat-room rows of the per-user database, checked through the sqlite3 command line.

#include <gtest/gtest.h>

#include "src/database/qvdatabase.h"
#include "tests/database/db_test_util.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string>;
using test::DatabaseEnv;

// Builds a group with a value of its own in each column, so a swapped or dropped column shows up
// in the text of the row. The admins and members are passed out of order on purpose: adm2, adm1
// comes back as adm1,adm2 and b, a as a,b.
std::shared_ptr<QVGroup> fullGroup(const std::string& id) {
    auto g = QVDatabase::createGroup(id, "subject", "desc", QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL, 300, true, "ext",
                                     "owner", {"adm2", "adm1"}, 1, {"b", "a"}, {"x"}, true);
    // The count is set apart from the two member names, so the 5 at the end of the row proves that
    // it is stored as given and not worked out from the list.
    g->mucPrivate()->setMembersCount(5);
    return g;
}

TEST(GroupStore, RowsAsTheCommandLineSeesThem) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertGroup(fullGroup("g1")));
    ASSERT_TRUE(env.database->insertGroup(std::make_shared<QVGroup>("g2")));  // no settings record
    // The second row shows what a group without settings is stored as: style 0, a limit of 200
    // users and no invite confirmation. Its member type is -1, the value of a role not yet known.
    EXPECT_EQ(env.cli("SELECT * FROM 'group' ORDER BY groupid"),
              "g1|subject|desc|2|300|1|ext|owner|adm1,adm2|1|a,b|x|1|5\n"
              "g2|||0|200|0||||-1|||0|0");

    auto room = QVDatabase::createChatroom("r1", "lobby", "talk", "owner", {"a", "b"}, 0);
    // The room was created with admins a and b, yet the row's admin column reads b, so this list
    // decides what is saved.
    room->mucPrivate()->setOnlineAdmins({"b"});
    ASSERT_TRUE(env.database->insertChatroom(room));
    room->mucPrivate()->setSubject("changed");
    ASSERT_TRUE(env.database->insertChatroom(room));  // an existing row stays as it is
    EXPECT_EQ(env.cli("SELECT * FROM chatroom"), "r1|owner|b|0|lobby|talk");

    // An update rewrites every column but the id.
    auto g1 = fullGroup("g1");
    g1->mucPrivate()->setMembers({"c"});
    // Dropping the settings must bring style and user limit back to 0 and 200. If the update
    // skipped missing settings, the old 2 and 300 would still be in the row.
    g1->mucPrivate()->setSetting(nullptr);
    ASSERT_TRUE(env.database->updateGroup(g1));
    EXPECT_EQ(env.cli("SELECT members, groupstyle, maxuserscount FROM 'group' WHERE groupid='g1'"), "c|0|200");
    // Updating an id that has no row succeeds but adds nothing, so the count below stays at 2. A
    // caller can't use the result to learn whether the group was there.
    ASSERT_TRUE(env.database->updateGroup(std::make_shared<QVGroup>("missing")));
    EXPECT_EQ(env.cli("SELECT count(*) FROM 'group'"), "2");

    // Imports: the member count from the list, no member names.
    ASSERT_TRUE(env.database->importGroup("g3", QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, "o", "s", "d", {"a", "b", "c"},
                                          false, 50));
    EXPECT_EQ(env.cli("SELECT members, memberscount, groupinviteneedconfirm, groupmembertype FROM 'group' WHERE groupid='g3'"),
              "|3|1|-1");
    // An empty id is refused, since it could not name a group later.
    EXPECT_FALSE(env.database->importGroup("", QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, "o", "s", "d", {}, false, 50));
}

TEST(GroupStore, LoadsReadTheCommandLinesRowsIntoTheLiveObjects) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    // The rows mix NULL, empty text and numbers written as text, because a load has to cope with
    // each of them. The third row has an empty id and is left out, which is why two groups come
    // back from three rows.
    env.cli("INSERT INTO 'group' VALUES ('g1','s','d',1,10,0,NULL,'o','a1','0','x,y,z','',1,7);"
            "INSERT INTO 'group' VALUES ('g2','s2',NULL,3,20,1,'c',NULL,'','2','',NULL,0,-2);"
            "INSERT INTO 'group' VALUES ('','empty id',NULL,0,0,0,NULL,NULL,NULL,0,NULL,NULL,0,0);"
            "INSERT INTO chatroom VALUES ('r1','o','a,b',1,'lobby','talk');");

    // The creator and the store share one identity map.
    QVDatabase::GroupIdentityMap identity;
    // This object is in the identity map before the load. The load must fill it in place: the
    // pointer stays the same, the columns are refreshed, and the announcement, which has no
    // column, survives.
    auto held = std::make_shared<QVGroup>("g1");
    held->mucPrivate()->setAnnouncement("kept");
    identity.set("g1", held);
    auto groups = env.database->loadAllGroupsFromDB(identity);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], held);
    EXPECT_EQ(held->groupMembers(), (Names{"x", "y", "z"}));
    EXPECT_EQ(held->groupAdmins(), (Names{"a1"}));
    EXPECT_TRUE(held->groupBans().empty());
    EXPECT_TRUE(held->isMessageBlocked());
    EXPECT_EQ(held->groupMembersCount(), 7);
    EXPECT_EQ(held->groupSetting()->style(), QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE);
    EXPECT_EQ(held->groupSetting()->extension(), "");
    EXPECT_EQ(held->groupAnnouncement(), "kept");
    auto g2 = groups[1];
    EXPECT_EQ(g2->groupMemberType(), QVMuc::MEMBER_TYPE_OWNER);
    EXPECT_EQ(g2->groupMembersCount(), 0);  // -2 reads as 0
    EXPECT_TRUE(g2->groupSetting()->inviteNeedConfirm());
    EXPECT_EQ(g2->groupDescription(), "");

    // Loading again refreshes the same objects; a released object is made anew.
    env.cli("UPDATE 'group' SET groupsubject='new' WHERE groupid='g1'");
    // The map must not keep a group alive by itself. Both the vector and g2 own the object, so
    // both have to let go before the weak pointer can expire.
    const std::weak_ptr<QVGroup> weakG2 = g2;
    groups.clear();
    g2.reset();
    ASSERT_TRUE(weakG2.expired());
    groups = env.database->loadAllGroupsFromDB(identity);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], held);
    EXPECT_EQ(held->groupSubject(), "new");
    // The expired entry of g2 was replaced under its own id, so the map still has two entries.
    EXPECT_EQ(identity.size(), 2u);
    EXPECT_FALSE(identity.value("g2").expired());

    QVDatabase::ChatroomIdentityMap rooms;
    auto loaded = env.database->loadAllChatroomsFromDB(rooms);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->mucAdmins(), (Names{"a", "b"}));
    EXPECT_TRUE(loaded[0]->chatroomAdmins().empty());  // present admins come from the server
    EXPECT_EQ(loaded[0]->chatroomMemberType(), 1);
    EXPECT_EQ(loaded[0]->chatroomSubject(), "lobby");
}

TEST(GroupStore, ReplacingAllGroupsIsAllOrNothing) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    QVVector<std::shared_ptr<QVGroup>> old;
    old.push_back(fullGroup("old1"));
    old.push_back(fullGroup("old2"));
    ASSERT_TRUE(env.database->insertGroups(old));

    // A row that cannot be written, through a trigger the database knows nothing of.
    env.cli("CREATE TRIGGER refuse BEFORE INSERT ON 'group' WHEN NEW.groupid = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    QVVector<std::shared_ptr<QVGroup>> next;
    // The refused row stands in the middle. By the time it fails, the old rows may be gone and
    // new1 written, and both steps must be undone for old1 and old2 to be found again.
    next.push_back(fullGroup("new1"));
    next.push_back(fullGroup("bad"));
    next.push_back(fullGroup("new2"));
    EXPECT_FALSE(env.database->replaceAllGroups(next));
    EXPECT_EQ(env.cli("SELECT groupid FROM 'group' ORDER BY groupid"), "old1\nold2");

    env.cli("DROP TRIGGER refuse;");
    // The same list passes once the trigger is gone, so the failure above came from the trigger
    // and not from the groups.
    EXPECT_TRUE(env.database->replaceAllGroups(next));
    EXPECT_EQ(env.cli("SELECT groupid FROM 'group' ORDER BY groupid"), "bad\nnew1\nnew2");
    // An empty list is a valid replacement and clears the table.
    EXPECT_TRUE(env.database->replaceAllGroups({}));
    EXPECT_EQ(env.cli("SELECT count(*) FROM 'group'"), "0");
}

TEST(GroupStore, RemovalsAndAClosedFile) {
    DatabaseEnv env;
    ASSERT_TRUE(env.open());
    ASSERT_TRUE(env.database->insertGroup(fullGroup("G1")));
    ASSERT_TRUE(env.database->insertGroup(fullGroup("g2")));
    // The conversation id is g1 while the group is stored as G1, so the removal below has to match
    // them without regard to letter case.
    env.cli("INSERT INTO conversation (id, type) VALUES ('g1', 1), ('g2', 1);");
    EXPECT_TRUE(env.database->removeGroup("G1", true));  // the conversation, in another letter case, too
    // With false the group row goes but its conversation stays, which is the one id left in the
    // conversation table.
    EXPECT_TRUE(env.database->removeGroup("g2", false));
    EXPECT_EQ(env.cli("SELECT count(*) FROM 'group'"), "0");
    EXPECT_EQ(env.cli("SELECT id FROM conversation"), "g2");
    EXPECT_FALSE(env.database->removeGroup("", false));

    ASSERT_TRUE(env.database->insertChatroom(QVDatabase::createChatroom("r1", "s", "d", "o", {}, 0)));
    EXPECT_TRUE(env.database->removeChatroom("r1"));
    EXPECT_EQ(env.cli("SELECT count(*) FROM chatroom"), "0");

    env.database->close();
    QVVector<std::shared_ptr<QVGroup>> list;
    list.push_back(fullGroup("x"));
    // After the close, writes report failure and a load gives an empty list, with no crash on the
    // missing handle. Replacing is the exception and reports success.
    EXPECT_FALSE(env.database->insertGroups(list));
    EXPECT_TRUE(env.database->replaceAllGroups(list));  // nothing to replace without a file
    EXPECT_FALSE(env.database->insertGroup(fullGroup("x")));
    QVDatabase::GroupIdentityMap identity;
    EXPECT_TRUE(env.database->loadAllGroupsFromDB(identity).empty());
}

TEST(GroupStore, MemberListTexts) {
    EXPECT_EQ(QVDatabase::saveStringToGroupMemberList(nullptr), Names{});
    EXPECT_EQ(QVDatabase::saveStringToGroupMemberList(""), Names{});
    EXPECT_EQ(QVDatabase::saveStringToGroupMemberList("a,b,c"), (Names{"a", "b", "c"}));
    QVSet<std::string> set;
    set.insert("b");
    set.insert("a");
    // Both containers receive b before a. The set writes its names sorted, while the vector keeps
    // the order it was given, so the text of a list depends on which one the caller holds.
    EXPECT_EQ(QVDatabase::groupMemberSetToSaveString(set), "a,b");
    QVVector<std::string> list;
    list.push_back("b");
    list.push_back("a");
    EXPECT_EQ(QVDatabase::groupMemberListToSaveString(list), "b,a");
}

}  // namespace
}  // namespace quorvel
