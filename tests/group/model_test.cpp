#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <type_traits>

#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/muc/qvmucchecks.h"

namespace quorvel {
namespace {

using Names = std::vector<std::string>;

// Only the id and the creation time differ between records, so the ordering and duplicate cases
// depend on nothing else.
std::shared_ptr<QVMucSharedFile> file(const std::string& id, uint64_t created) {
    return std::make_shared<QVMucSharedFile>(id, id + ".txt", "owner", created, 10);
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
Names fileIds(const std::vector<std::shared_ptr<QVMucSharedFile>>& files) {
    Names ids;
    for (const auto& f : files) ids.push_back(f->fileId());
    return ids;
}

TEST(MucModel, FreshStateHasInitialValues) {
    QVGroup group("g1");
    QVChatroom room("r1");
    // The casts give both pointers one common type, which a braced list in a range-for needs.
    // Everything checked in the loop therefore holds for both kinds.
    for (const QVMuc* muc : {static_cast<const QVMuc*>(&group), static_cast<const QVMuc*>(&room)}) {
        EXPECT_EQ(muc->mucSubject(), "");
        EXPECT_EQ(muc->mucDescription(), "");
        EXPECT_EQ(muc->mucOwner(), "");
        EXPECT_EQ(muc->mucAnnouncement(), "");
        // There is no settings record until one is set. The member limit and the invite flag are
        // still readable without it, as 0 and false.
        EXPECT_EQ(muc->mucSetting(), nullptr);
        EXPECT_EQ(muc->mucMembersCount(), 0);
        EXPECT_EQ(muc->mucMemberMaxCount(), 0);
        // -1 means the role is not known yet, which is different from 0, the value a plain member
        // has in the tests below.
        EXPECT_EQ(muc->mucMemberType(), -1);
        EXPECT_FALSE(muc->isMucPushEnabled());
        EXPECT_FALSE(muc->isMucMessageBlocked());
        EXPECT_TRUE(muc->mucMembers().empty());
        EXPECT_TRUE(muc->mucBans().empty());
        EXPECT_TRUE(muc->mucAdmins().empty());
        EXPECT_TRUE(muc->mucOnlineAdmins().empty());
        EXPECT_TRUE(muc->mucMutes().empty());
        EXPECT_TRUE(muc->mucSharedFiles().empty());
        EXPECT_FALSE(muc->mucPrivate()->inviteNeedConfirm());
    }
    EXPECT_FALSE(group.mucPrivate()->isChatroom());
    EXPECT_TRUE(room.mucPrivate()->isChatroom());
    EXPECT_EQ(group.groupId(), "g1");
    EXPECT_EQ(room.chatroomId(), "r1");
}

// One case per row: what is done to a fresh group, and what its accessors must show.
struct ModelCase {
    const char* name;
    // Receives the mutable state of a new group and may call several operations in sequence.
    std::function<void(QVMucPrivate&)> act;
    // Sees the group as const, so a check can't alter what it is checking.
    std::function<void(const QVGroup&)> check;
};

TEST(MucModel, OperationsTable) {
    const std::vector<ModelCase> cases = {
        {"negative count reads as 0", [](QVMucPrivate& s) { s.setMembersCount(-3); },
         [](const QVGroup& g) {
             EXPECT_EQ(g.groupMembersCount(), 0);
             // The clamp to 0 happens on reading through the group; the stored value stays -3.
             EXPECT_EQ(g.mucPrivate()->membersCount(), -3);
         }},
        {"members collapse and sort", [](QVMucPrivate& s) { s.setMembers({"b", "a", "b"}); },
         [](const QVGroup& g) { EXPECT_EQ(g.groupMembers(), (Names{"a", "b"})); }},
        {"setMembers replaces", [](QVMucPrivate& s) { s.setMembers({"x"}); s.setMembers({"c", "a"}); },
         [](const QVGroup& g) { EXPECT_EQ(g.groupMembers(), (Names{"a", "c"})); }},
        {"mutes: first pair wins, addMute keeps it",
         [](QVMucPrivate& s) {
             // Existing entries always win: a keeps 100 against both 200 and 300, b keeps 5
             // against 7, and only c is new, with 9.
             s.setMutes({{"a", 100}, {"a", 200}, {"b", 5}});
             s.addMute({"a", 300});
             s.addMutes({{"b", 7}, {"c", 9}});
         },
         [](const QVGroup& g) {
             EXPECT_EQ(g.groupMutes(), (std::vector<QVMucMute>{{"a", 100}, {"b", 5}, {"c", 9}}));
         }},
        {"remove then add changes a mute",
         [](QVMucPrivate& s) {
             s.addMute({"a", 1});
             // Adding never overwrites a mute, so changing one takes a removal first. Without this
             // line a would stay at 1.
             s.removeMute("a");
             s.addMute({"a", 2});
         },
         [](const QVGroup& g) { EXPECT_EQ(g.groupMutes(), (std::vector<QVMucMute>{{"a", 2}})); }},
        {"shared files newest first, first id wins",
         [](QVMucPrivate& s) {
             // The second f5 is dropped although it is newer. Had it replaced the first, its time
             // of 100 would put f5 at the front instead of last.
             s.setSharedFiles({file("f5", 5), file("f9", 9), file("f7", 7), file("f5", 100)});
             s.addSharedFile(file("f9", 1000));
         },
         [](const QVGroup& g) { EXPECT_EQ(fileIds(g.groupSharedFiles()), (Names{"f9", "f7", "f5"})); }},
        {"removeSharedFile", [](QVMucPrivate& s) { s.addSharedFiles({file("a", 1), file("b", 2)}); s.removeSharedFile("b"); },
         [](const QVGroup& g) { EXPECT_EQ(fileIds(g.groupSharedFiles()), (Names{"a"})); }},
        {"adds and removes leave the count",
         [](QVMucPrivate& s) {
             // The count is a value of its own, not the size of the member set: it stays 4 while
             // the set ends up with two names.
             s.setMembersCount(4);
             s.addMember("a");
             s.addMember("a");
             s.addMembers({"b", "c"});
             s.removeMember("c");
         },
         [](const QVGroup& g) {
             EXPECT_EQ(g.groupMembers(), (Names{"a", "b"}));
             EXPECT_EQ(g.groupMembersCount(), 4);
         }},
        {"bans and admins", [](QVMucPrivate& s) { s.addBans({"z", "y"}); s.addBan("z"); s.removeBan("y"); s.addAdmin("k"); },
         [](const QVGroup& g) {
             EXPECT_EQ(g.groupBans(), (Names{"z"}));
             EXPECT_EQ(g.groupAdmins(), (Names{"k"}));
             EXPECT_TRUE(g.mucPrivate()->isAdmin("k"));
             EXPECT_FALSE(g.mucPrivate()->isAdmin("z"));
         }},
        {"removing an occupant takes an admin out of the admin set only",
         [](QVMucPrivate& s) {
             s.setAdmins({"a"});
             s.setMembers({"a", "m"});
             // The name a is in both sets and loses only its admin place, so it is still a member
             // afterwards. The name m is no admin, so its removal acts on the member set.
             s.removeOccupant("a");
             s.removeOccupant("m");
         },
         [](const QVGroup& g) {
             EXPECT_TRUE(g.groupAdmins().empty());
             EXPECT_EQ(g.groupMembers(), (Names{"a"}));
         }},
        {"transfer from an admin", [](QVMucPrivate& s) { s.setOwner("o"); s.setAdmins({"n"}); s.transferOwner("n", false); },
         [](const QVGroup& g) {
             EXPECT_EQ(g.groupOwner(), "n");
             // The former owner becomes a plain member, while the new owner leaves the admin set
             // and is not listed as a member.
             EXPECT_EQ(g.groupMembers(), (Names{"o"}));
             EXPECT_TRUE(g.groupAdmins().empty());
         }},
        {"transfer with an unknown owner adds no empty member",
         [](QVMucPrivate& s) { s.setMembers({"n"}); s.transferOwner("n", false); },
         [](const QVGroup& g) {
             EXPECT_EQ(g.groupOwner(), "n");
             // No owner was set, so the former owner is the empty string. It must not enter the
             // member set, and n leaves that set on becoming owner.
             EXPECT_TRUE(g.groupMembers().empty());
         }},
        {"grant and revoke admin", [](QVMucPrivate& s) { s.setMembers({"a", "b"}); s.grantAdmin("a"); s.grantAdmin("b"); s.revokeAdmin("b", false); },
         [](const QVGroup& g) {
             // A grant moves a name from members to admins and a revoke moves it back, so a name
             // is in one of the two sets at a time: b makes the round trip, a stays an admin.
             EXPECT_EQ(g.groupAdmins(), (Names{"a"}));
             EXPECT_EQ(g.groupMembers(), (Names{"b"}));
         }},
        {"extension without a record creates one", [](QVMucPrivate& s) { s.setExtension("ext"); },
         [](const QVGroup& g) {
             // Stops here on null because the next lines dereference the record.
             ASSERT_NE(g.groupSetting(), nullptr);
             EXPECT_EQ(g.groupSetting()->extension(), "ext");
             EXPECT_FALSE(g.groupSetting()->inviteNeedConfirm());
             EXPECT_EQ(g.mucMemberMaxCount(), 0);
         }},
        {"max count from the record",
         [](QVMucPrivate& s) {
             s.setSetting(std::make_shared<QVMucSetting>(QVMucSetting::STYLE_PUBLIC_OPEN_JOIN, 300, true, ""));
         },
         [](const QVGroup& g) {
             // The limit is read from the settings record, which is why it was 0 in the case
             // before, where the record was created without one.
             EXPECT_EQ(g.mucMemberMaxCount(), 300);
             EXPECT_TRUE(g.mucPrivate()->inviteNeedConfirm());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new group for each row keeps one case's state out of the next.
        QVGroup group("g");
        c.act(*group.mucPrivate());
        c.check(group);
    }
}

TEST(MucModel, NormalMemberNeedsAKnownRoleAndNoHigherPlace) {
    QVChatroom room("r");
    auto* s = room.mucPrivate();
    s->setOwner("o");
    s->setAdmins({"a"});
    EXPECT_FALSE(s->isNormalMember("x"));  // role still -1
    // The role belongs to the room object, not to the name asked about. Setting it is what turns
    // the answer for x from false to true.
    s->setMemberType(0);
    EXPECT_TRUE(s->isNormalMember("x"));  // not in the member set, still a plain member
    // The owner and admins are ruled out by name, even though the role is now 0.
    EXPECT_FALSE(s->isNormalMember("o"));
    EXPECT_FALSE(s->isNormalMember("a"));
}

TEST(MucModel, ChatroomAdminsAreTheOnlineAdmins) {
    QVChatroom room("r");
    room.mucPrivate()->setAdmins({"b", "a"});
    room.mucPrivate()->setOnlineAdmins({"b"});
    // The room's own accessor reports only the admins that are online, while mucAdmins() gives the
    // full set, sorted.
    EXPECT_EQ(room.chatroomAdmins(), (Names{"b"}));
    EXPECT_EQ(room.mucAdmins(), (Names{"a", "b"}));
}

TEST(MucModel, CopySharesTheSettingsRecordButNotTheSets) {
    QVGroup source("g");
    auto* s = source.mucPrivate();
    s->setSetting(std::make_shared<QVMucSetting>(QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE, 50, false, "old"));
    s->setSubject("subject");
    s->setMembers({"a"});
    s->setMutes({{"m", 3}});
    s->addSharedFile(file("f", 1));
    s->setMemberType(2);
    s->setMembersCount(7);

    QVGroup copy(source);
    EXPECT_EQ(copy.groupSubject(), "subject");
    EXPECT_EQ(copy.groupMemberType(), 2);
    EXPECT_EQ(copy.groupMembersCount(), 7);
    EXPECT_EQ(copy.groupMutes(), source.groupMutes());
    ASSERT_EQ(copy.groupSharedFiles().size(), 1u);
    EXPECT_EQ(copy.groupSharedFiles()[0], source.groupSharedFiles()[0]);  // the same record

    // The extension is written into the record that both objects point to, so the source sees it
    // too. The record is edited in place, not replaced, and the pointers stay equal.
    copy.mucPrivate()->setExtension("new");
    EXPECT_EQ(source.groupSetting()->extension(), "new");
    EXPECT_EQ(copy.groupSetting(), source.groupSetting());

    // Sets and plain fields are separate after the copy, so these changes must not reach the
    // source.
    copy.mucPrivate()->addMember("b");
    copy.mucPrivate()->setSubject("other");
    EXPECT_EQ(source.groupMembers(), (Names{"a"}));
    EXPECT_EQ(source.groupSubject(), "subject");

    // A room can be built from a group's state. It then still reports itself as a group, so the
    // C++ type alone does not settle isChatroom().
    QVChatroom roomCopy(source);
    EXPECT_FALSE(roomCopy.mucPrivate()->isChatroom());  // the flag comes from the source
}

// Copies write the shared record's extension while readers read everything; run under TSan.
TEST(MucModel, ConcurrentReadersAndWritersOnSharedState) {
    auto group = std::make_shared<QVGroup>("g");
    group->mucPrivate()->setSetting(std::make_shared<QVMucSetting>());
    // Gives the writers two objects with one settings record between them, so a lock held per
    // object would not be enough to protect the extension.
    QVGroup copy(*group);
    constexpr int kRounds = 2000;
    std::atomic<int> ready{0};
    auto start = [&] {
        // Start barrier for four parties: two writers, the reader and the main thread. The number
        // in the wait must match the number of callers, or the threads start early or spin
        // forever.
        ready.fetch_add(1);
        while (ready.load() < 4) std::this_thread::yield();
    };
    std::thread writerA([&] {
        start();
        for (int i = 0; i < kRounds; ++i) {
            group->mucPrivate()->setExtension("a" + std::to_string(i));
            group->mucPrivate()->addMember("m" + std::to_string(i % 50));
            // Removes each name 25 rounds after it was added: m0 goes in at round 0 and out at
            // round 25. The set keeps changing without growing with the number of rounds.
            group->mucPrivate()->removeOccupant("m" + std::to_string((i + 25) % 50));
            // There are ten names, so from round 10 on this takes the path where the mute already
            // exists.
            group->mucPrivate()->addMute({"u" + std::to_string(i % 10), i});
        }
    });
    std::thread writerB([&] {
        start();
        for (int i = 0; i < kRounds; ++i) {
            copy.mucPrivate()->setExtension("b" + std::to_string(i));
            // Cycling through five owners keeps moving names between the owner field and the
            // member set, which writerA is changing at the same time.
            group->mucPrivate()->transferOwner("o" + std::to_string(i % 5), false);
            group->mucPrivate()->changeMembersCount(1);
        }
    });
    std::thread reader([&] {
        start();
        for (int i = 0; i < kRounds; ++i) {
            // The copy is taken while both writers are changing the source, so copying is itself
            // one of the concurrent reads under test.
            QVGroup snapshot(*group);
            (void)snapshot.groupMembers();
            (void)group->groupMutes();
            (void)group->groupSetting()->extension();
            (void)group->mucPrivate()->isNormalMember("m1");
        }
    });
    // The main thread is the fourth party. Without this call the other three would never leave the
    // barrier and the joins would hang.
    start();
    writerA.join();
    writerB.join();
    reader.join();
    // Only writerB changes the count, by 1 in each of 2000 rounds. The member changes and owner
    // transfers running alongside must leave it alone.
    EXPECT_EQ(group->groupMembersCount(), kRounds);
    // Either writer may finish last, so the final value is a1999 or b1999; anything else would
    // mean a lost or mixed write.
    const std::string last = group->groupSetting()->extension();
    EXPECT_TRUE(last == "a" + std::to_string(kRounds - 1) || last == "b" + std::to_string(kRounds - 1)) << last;
}

// Groups and chat rooms share one "valid joined" check; each case runs for both kinds.
TEST(MucChecks, ValidJoinedIsOneRuleForGroupsAndRooms) {
    // Joined means the local lookup finds the object. In the other three cases it finds nothing,
    // and the value says what the fetch then does.
    enum class Found { Joined, Fetched, FetchedNull, FetchFails };
    struct Case {
        const char* name;
        std::string id;
        Found found;
        int role;            // of the object the lookup or fetch gives
        int sessionCode;     // what the session check sets
        // Independent of the error code: a failed session check or a missing role still hands back
        // the object, so a non-null result alone does not mean success.
        bool expectObject;
        bool notJoined;      // the kind's "not joined" code expected
        // Ignored when the id is empty or notJoined is set, so the -1 in the empty-id row is never
        // compared.
        int expectCode;      // otherwise this code
    };
    const Case cases[] = {
        {"empty id", "", Found::Joined, QVMuc::MEMBER_TYPE_OWNER, 0, false, false, -1},
        {"joined, session valid", "7", Found::Joined, QVMuc::MEMBER_TYPE_MEMBER, 0, true, false, 0},
        {"joined, session not logged in", "7", Found::Joined, QVMuc::MEMBER_TYPE_ADMIN, QVError::USER_NOT_LOGIN, true,
         false, QVError::USER_NOT_LOGIN},
        {"fetched as member", "7", Found::Fetched, QVMuc::MEMBER_TYPE_MEMBER, 0, true, false, 0},
        {"fetched without a role", "7", Found::Fetched, QVMuc::MEMBER_TYPE_NONE, 0, true, true, 0},
        {"fetched with an unknown negative role", "7", Found::Fetched, -4, 0, true, true, 0},
        {"fetch gives nothing", "7", Found::FetchedNull, 0, 0, false, true, 0},
        {"fetch fails", "7", Found::FetchFails, 0, 0, false, false, QVError::SERVER_NOT_REACHABLE},
    };
    // The tag argument carries only the type, so the same body runs for groups and rooms without a
    // dummy object being passed in.
    auto run = [](const Case& c, auto kind, const QVMucCheckCodes& codes) {
        using T = typename decltype(kind)::type;
        auto object = std::make_shared<T>("7");
        object->mucPrivate()->setMemberType(c.role);
        int fetches = 0;
        QVError error;
        // The three callbacks stand in for the local lookup, the session check and the server
        // fetch, so each row controls them without a client or a server.
        auto got = validJoinedMuc<T>(
            c.id, codes, error,
            [&](const std::string&) { return c.found == Found::Joined ? object : nullptr; },
            [&](QVError& e) { e.setErrorCode(c.sessionCode); },
            [&](const std::string& id, QVError& e) -> std::shared_ptr<T> {
                ++fetches;
                EXPECT_EQ(id, c.id);
                if (c.found == Found::FetchFails) {
                    e.setErrorCode(QVError::SERVER_NOT_REACHABLE);
                    return nullptr;
                }
                return c.found == Found::Fetched ? object : nullptr;
            });
        // An empty id takes precedence, then the kind's not-joined code, then the row's own code.
        // For example, "fetched without a role" lists 0 but expects codes.notJoined.
        const int expected = c.id.empty() ? codes.invalidId : c.notJoined ? codes.notJoined : c.expectCode;
        EXPECT_EQ(error.mErrorCode, expected);
        EXPECT_EQ(got != nullptr, c.expectObject);
        // An empty id must be refused before any fetch, and an object found locally must not cause
        // one. Every other row fetches exactly once.
        EXPECT_EQ(fetches, (c.id.empty() || c.found == Found::Joined) ? 0 : 1) << "the server is asked only when needed";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c, std::type_identity<QVGroup>{}, kGroupCheckCodes);
        run(c, std::type_identity<QVChatroom>{}, kChatroomCheckCodes);
    }
}

}  // namespace
}  // namespace quorvel
