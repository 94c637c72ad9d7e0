// The group model, the group manager over the programmable core group manager (checks and their
// order, results on failure, the three completion patterns, argument conversion, transfers, the
// older names) and the group event bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/QVMucSeam.h"
#include "api/GroupManager/QVGroup.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/GroupManager/QVGroupManagerListener.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"
#include "src/runtime/qverror.h"
#include "tests/api/api_test_util.h"
#include "tests/support/core_test_env.h"
#include "tests/support/group_manager_stub.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using apitest::Counter;
using apitest::Gate;
using quorvel::platform::DispatchQueue;
using quorvel::test::CoreTestEnv;
using quorvel::test::GroupManagerStub;
using Names = std::vector<std::string>;
using M = QVGroupManager;
using Error = std::shared_ptr<QVError>;

namespace {

// Turns an error into one string, code first, as in "201 User not login", and a null error into
// "none". One comparison then covers the presence of the error, its code and its text.
std::string describe(const Error& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// Gives a new core group on each call, even for an id used before. A test that needs two public
// objects over the same core group has to keep the pointer and pass it twice.
std::shared_ptr<quorvel::QVGroup> coreGroup(const std::string& id) { return std::make_shared<quorvel::QVGroup>(id); }

// The false is the flag for invitations that need confirmation and "ext" the extension text;
// SettingStylesAndOptions reads both back through the public options. The style comes as a plain
// integer so that the case tables can list it as a number.
std::shared_ptr<quorvel::QVMucSetting> setting(int32_t style, int32_t maxUsers) {
    return std::make_shared<quorvel::QVMucSetting>(static_cast<quorvel::QVMucSetting::QVMucStyle>(style), maxUsers,
                                                   false, "ext");
}

}  // namespace

// --- the model ---

TEST(GroupModel, ReadsTheCoreGroupAtEveryCall) {
    // Without a core object there is no group and no shared file: init and the two null-tolerant
    // seam calls give null. groupInitWithCoreImpl further down differs, as it returns an empty
    // object for the same null.
    EXPECT_EQ(QVGroup::init(), nullptr);
    EXPECT_EQ(QVGroupSharedFile::init(), nullptr);
    EXPECT_EQ(qvsdk::QVMucSeam::groupWithCoreImpl(nullptr), nullptr);
    EXPECT_EQ(qvsdk::QVMucSeam::fileWithSharedFilePtr(nullptr), nullptr);

    auto core = coreGroup("g1");
    // The state is changed in the core record itself, behind the public objects, so that later
    // reads show whether they copy anything or ask the record each time.
    auto* state = core->mucPrivate();
    state->setSubject("s");
    state->setOwner("olga");
    state->setAdmins({"adam", "olga"});
    state->setMembers({"mia"});
    // A mute is a pair of name and number. The nameless entry comes first to show that neither the
    // order nor the empty name is changed when the public list is built.
    state->setMutes({{"", 6}, {"mia", 5}});
    state->setBans({"bo"});
    state->setMembersCount(3);
    state->setMemberType(1);
    // Two public objects are made over one core group. They are different objects, as no public
    // object is kept for reuse, yet they must report the same state.
    auto group = qvsdk::QVMucSeam::groupWithCoreImpl(core);
    auto twin = qvsdk::QVMucSeam::groupWithCoreImpl(core);
    ASSERT_NE(group, twin);
    EXPECT_EQ(group->groupId(), "g1");
    EXPECT_EQ(group->subject(), "s");
    // The owner is also an admin: listed twice.
    EXPECT_EQ(group->occupants(), Names({"olga", "adam", "olga", "mia"}));
    // Names only; the empty muted name stays.
    EXPECT_EQ(group->muteList(), Names({"", "mia"}));
    EXPECT_EQ(group->bans(), Names({"bo"}));
    // The count is a value of its own and isn't derived from the lists: it reads 3 as set,
    // although occupants has just returned four entries.
    EXPECT_EQ(group->membersCount(), 3);
    EXPECT_EQ(group->permissionType(), QVGroupPermissionTypeAdmin);
    // No settings record: no options, not public.
    EXPECT_EQ(group->setting(), nullptr);
    EXPECT_FALSE(group->isPublic());

    // A change seen through one object is seen through the other.
    state->setSubject("t");
    // An empty owner is left out of the occupants, so the list starts with the admins, while
    // owner() itself gives the empty text and not a missing value. The member type 7 matches no
    // known permission and reads as none.
    state->setOwner("");
    state->setMemberType(7);
    EXPECT_EQ(twin->subject(), "t");
    EXPECT_EQ(twin->owner(), "");
    EXPECT_EQ(twin->occupants(), Names({"adam", "olga", "mia"}));
    EXPECT_EQ(twin->permissionType(), QVGroupPermissionTypeNone);

    // An object over no core group must survive every getter used here: texts are missing values,
    // counts are 0, lists are empty and the permission is none. Compare owner() above, where a
    // record with an empty owner gives empty text.
    auto none = qvsdk::QVMucSeam::groupInitWithCoreImpl(nullptr);
    EXPECT_EQ(none->groupId(), std::nullopt);
    EXPECT_EQ(none->owner(), std::nullopt);
    EXPECT_EQ(none->occupantsCount(), 0);
    EXPECT_TRUE(none->occupants().empty());
    EXPECT_TRUE(none->sharedFileList().empty());
    EXPECT_EQ(none->setting(), nullptr);
    EXPECT_EQ(none->permissionType(), QVGroupPermissionTypeNone);
}

TEST(GroupModel, SettingStylesAndOptions) {
    struct Case {
        int32_t style;
        bool isPublic;
    };
    // Styles 0 and 1 read as not public, 2 and 3 as public. Each round builds a new core group, so
    // no setting carries over from the round before.
    for (const Case& c : std::vector<Case>{{0, false}, {1, false}, {2, true}, {3, true}}) {
        auto core = coreGroup("g");
        core->mucPrivate()->setSetting(setting(c.style, 2));
        auto group = qvsdk::QVMucSeam::groupWithCoreImpl(core);
        EXPECT_EQ(group->isPublic(), c.isPublic) << c.style;
        auto options = group->setting();
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(options->style(), c.style);
        // A server maximum of 2 reads 3.
        EXPECT_EQ(options->maxUsersCount(), 3);
        EXPECT_EQ(options->ext(), "ext");
        EXPECT_FALSE(options->IsInviteNeedConfirm());
    }
    // Options made by the application start with style 0, 200 members, confirmation on and no
    // extension. The extension is a missing value here, whereas the translated defaults below
    // carry an empty text.
    auto fresh = QVGroupOptions::init();
    EXPECT_EQ(fresh->style(), 0);
    EXPECT_EQ(fresh->maxUsersCount(), 200);
    EXPECT_TRUE(fresh->IsInviteNeedConfirm());
    EXPECT_EQ(fresh->ext(), std::nullopt);
    // The smallest maximum that can be read back is 3. The value 3 itself stays, and 2, 0 and -7
    // are all raised to it.
    for (int64_t low : {3, 2, 0, -7}) {
        fresh->setMaxUsersCount(low);
        EXPECT_EQ(fresh->maxUsersCount(), 3) << low;
    }
    // Creation settings: none gives the defaults; a value beyond 32 bits is truncated.
    auto defaults = qvsdk::QVMucSeam::translateGroupSetting(nullptr);
    EXPECT_EQ(defaults.style(), 0);
    EXPECT_EQ(defaults.maxUsers(), 200);
    EXPECT_TRUE(defaults.inviteNeedConfirm());
    EXPECT_EQ(defaults.extension(), "");
    // The value is 4294967346, and its low 32 bits are 50, which is what the core setting
    // receives. The minimum of 3 doesn't come into play, as the number is large when it is set.
    fresh->setMaxUsersCount((int64_t{1} << 32) + 50);
    fresh->setStyle(3);
    EXPECT_EQ(qvsdk::QVMucSeam::translateGroupSetting(fresh).maxUsers(), 50);
    EXPECT_EQ(qvsdk::QVMucSeam::translateGroupSetting(fresh).style(), 3);
}

// The settable creation time and size show what was set (they used to read the core record
// whatever was set); unset, they read the core record.
TEST(GroupModel, SharedFileShowsTheTimeAndSizeSetOnIt) {
    // The record holds the id, name, owner, creation time 1700 and size 42, in that order. The
    // getters below must show these until a setter is used.
    auto file = qvsdk::QVMucSeam::fileWithSharedFilePtr(
        std::make_shared<quorvel::QVMucSharedFile>("f1", "a.txt", "olga", 1700, 42));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileId(), "f1");
    EXPECT_EQ(file->fileName(), "a.txt");
    EXPECT_EQ(file->fileOwner(), "olga");
    EXPECT_EQ(file->createTime(), 1700);
    EXPECT_EQ(file->fileSize(), 42);
    // Both setters change the public object alone. Reads then prefer the set values, 99 and 7,
    // while the shared core record goes on holding 1700.
    file->setCreateTime(99);
    file->setFileSize(7);
    EXPECT_EQ(file->createTime(), 99);
    EXPECT_EQ(file->fileSize(), 7);
    // The record is unchanged.
    EXPECT_EQ(qvsdk::QVMucSeam::getSharedFilePtr(*file)->createTime(), 1700u);

    // Over no record the id is missing and the time is 0. Setting a size must still work, which
    // shows that set values are held by the object and don't need a record.
    auto bare = qvsdk::QVMucSeam::initWithSharedFilePtr(nullptr);
    EXPECT_EQ(bare->fileId(), std::nullopt);
    EXPECT_EQ(bare->createTime(), 0);
    bare->setFileSize(12);
    EXPECT_EQ(bare->fileSize(), 12);
}

// --- the manager ---

namespace {

// Gives each test a started core environment, a public group manager over its client and the stub
// that stands for the core group manager. Nobody is logged in at the start, because many tests
// check the logged-out answers first; a test calls login() when it needs it. The manager works on
// a raw client pointer, so it has to be finished with before env goes.
class GroupManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.start();
        manager = qvsdk::QVManagerSeam::make<QVGroupManager>(env.client.get(), nullptr);
        // The client must have been built with the stub as its group manager. If it wasn't, the
        // assertion fails in SetUp, and the framework then skips the test body, which would
        // otherwise use a null stub.
        stub = dynamic_cast<GroupManagerStub*>(env.client->getGroupManager());
        ASSERT_NE(stub, nullptr);
        // With 0 as the default code, operations succeed unless a test sets a code for one of them
        // by name.
        stub->setDefaultCode(0);
    }
    void TearDown() override {
        // A test may have given up the manager itself, as the transfer progress test does. There
        // is then nothing left to wait for, and that test has to remove the listener on its own.
        if (!manager) return;
        manager->removeGroupListener();
        // A request made without a completion may still be inside the core fakes on the global
        // queue; its task holds the manager until it ends. The fakes go with the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // A count of 1 means the fixture holds the last reference. More than that after the 20
        // seconds would mean that a task can still run against the fakes while they are torn down.
        EXPECT_EQ(manager.use_count(), 1) << "a request of the test is still running";
    }
    // The assertion macro returns without a value on failure, so this helper must return void.
    void login() { ASSERT_EQ(env.login()->mErrorCode, 0); }
    // Waits until the core saw `count` calls of the operation.
    bool waitForCalls(const std::string& operation, size_t count) {
        // Polls, because forms without a completion give the test nothing to wait on. Reaching the
        // count is enough: later calls don't turn the answer back.
        return quorvel::test::eventually([&] { return stub->calls(operation).size() >= count; });
    }

    CoreTestEnv env;
    std::shared_ptr<QVGroupManager> manager;
    GroupManagerStub* stub = nullptr;
};

// The arguments a row is called with.
struct Args {
    // The defaults pass every argument check, so a row called with Args{} can fail only at the
    // login or in the core. Tests blank single fields to reach one particular check.
    std::string id = "g1";
    std::string user = "bob";
    std::string fileId = "f1";
};

// The common shape into which the different return types are brought, so that one loop can judge
// all operations. It tells only whether a result came, not what it was.
struct Outcome {
    bool hasResult = false;
    Error error;
};

// Serves results that convert to bool, such as object pointers. Strings and lists have no such
// conversion and take the overloads below, where an empty value counts as no result. Tests
// therefore fill the stub with a group, a name, a file and a text first; otherwise a delivered but
// empty list would look like a missing one.
template <class Result>
Outcome outcome(const Result& result, const Error& error) {
    return Outcome{static_cast<bool>(result), error};
}
Outcome outcome(const std::vector<std::string>& names, const Error& error) { return Outcome{!names.empty(), error}; }
Outcome outcome(const std::string& text, const Error& error) { return Outcome{!text.empty(), error}; }
template <class Item>
Outcome outcome(const std::vector<std::shared_ptr<Item>>& list, const Error& error) {
    return Outcome{!list.empty(), error};
}

// Names which checks an operation makes and in what order. Login rows check only the login;
// LoginId rows the login and then the group id; LoginIdFile adds the file id last. UserIdLogin
// turns it round: user name, group id, then login. With several faults at once, the order decides
// which error is seen.
enum class Order { Login, LoginId, LoginIdFile, UserIdLogin };

// One synchronous operation with what the test must know about it. The core name is the stub's
// name for the operation and serves twice: to set the code it answers with and to count its calls.
// Names aren't unique, since older forms lead to the same core operation as newer ones.
struct SyncRow {
    const char* name;
    const char* core;
    Order order;
    bool resultWithError;  // the result comes also with the core's error
    std::function<Outcome(M&, const Args&)> call;
};

// Builds the call of a row from a member call written with a and e. The result is stored before e
// is read, because the call fills e on the way. Commas in the expression do no harm: they stand
// inside the parentheses of the member call. The cast to void keeps rows that use no argument free
// of warnings.
#define SYNC(expression)                                   \
    [](M& m, const Args& a) {                              \
        (void)a;                                           \
        Error e;                                           \
        auto r = m.expression;                             \
        return outcome(r, e);                              \
    }
// For operations that return the error itself. Having no error counts as the result here, so these
// rows can never show a result next to an error.
#define SYNC_ERROR(expression)                  \
    [](M& m, const Args& a) {                   \
        (void)a;                                \
        Error e = m.expression;                 \
        return Outcome{e == nullptr, e};        \
    }

// Builds the table anew for each caller; the test walks it once logged out and once logged in.
// When a synchronous form is added, its row needs the right check order and the rule for its
// result: reads and member changes mostly hand over the result even with a core error, while
// search, create, join and apply give none.
std::vector<SyncRow> syncRows() {
    return {
        {"joined page", "fetchAllMyGroupsWithPage", Order::Login, true, SYNC(getJoinedGroupsFromServerWithPage(1, 20, &e))},
        {"public groups", "fetchPublicGroupsWithCursor", Order::Login, false,
         SYNC(getPublicGroupsFromServerWithCursor("", 20, &e))},
        {"search", "searchPublicGroup", Order::LoginId, false, SYNC(searchPublicGroupWithId(a.id, &e))},
        {"create", "createGroup", Order::Login, false,
         SYNC(createGroupWithSubject("s", "d", {"x"}, "m", nullptr, &e))},
        {"specification", "fetchGroupSpecification", Order::LoginId, true,
         SYNC(getGroupSpecificationFromServerWithId(a.id, &e))},
        {"blacklist", "fetchGroupBans", Order::LoginId, true, SYNC(getGroupBlacklistFromServerWithId(a.id, 1, 10, &e))},
        {"member list", "fetchGroupMembers", Order::LoginId, true,
         SYNC(getGroupMemberListFromServerWithId(a.id, "", 10, &e))},
        {"mute list", "fetchGroupMutes", Order::LoginId, true, SYNC(getGroupMuteListFromServerWithId(a.id, 1, 10, &e))},
        {"file list", "fetchGroupSharedFiles", Order::LoginId, true, SYNC(getGroupFileListWithId(a.id, 1, 10, &e))},
        {"announcement", "fetchGroupAnnouncement", Order::LoginId, true, SYNC(getGroupAnnouncementWithId(a.id, &e))},
        {"add", "addGroupMembers", Order::LoginId, true, SYNC(addOccupants({"x"}, a.id, "hi", &e))},
        {"remove", "removeGroupMembers", Order::LoginId, true, SYNC(removeOccupants({"x"}, a.id, &e))},
        {"block members", "blockGroupMembers", Order::LoginId, true, SYNC(blockOccupants({"x"}, a.id, &e))},
        {"unblock members", "unblockGroupMembers", Order::LoginId, true, SYNC(unblockOccupants({"x"}, a.id, &e))},
        {"subject", "changeGroupSubject", Order::LoginId, true, SYNC(changeGroupSubject("s", a.id, &e))},
        {"description", "changeGroupDescription", Order::LoginId, true, SYNC(changeDescription("d", a.id, &e))},
        {"leave", "leaveGroup", Order::LoginId, false,
         [](M& m, const Args& a) {
             // The call returns nothing, so the outcome is fixed to no result and only the error
             // is compared.
             Error e;
             m.leaveGroup(a.id, &e);
             return Outcome{false, e};
         }},
        {"destroy", "destroyGroup", Order::LoginId, false,
         [](M& m, const Args& a) {
             // The error is the return value, but success is not counted as a result, which keeps
             // this row in line with the leave row above.
             Error e = m.destroyGroup(a.id);
             return Outcome{false, e};
         }},
        {"destroy, older name", "destroyGroup", Order::LoginId, false, SYNC(destroyGroupError(a.id, &e))},
        {"block group", "blockGroupMessage", Order::LoginId, true, SYNC(blockGroup(a.id, &e))},
        {"unblock group", "unblockGroupMessage", Order::LoginId, true, SYNC(unblockGroup(a.id, &e))},
        {"owner", "transferGroupOwner", Order::LoginId, true, SYNC(updateGroupOwner(a.id, "bob", &e))},
        {"add admin", "addGroupAdmin", Order::LoginId, true, SYNC(addAdmin("bob", a.id, &e))},
        {"remove admin", "removeGroupAdmin", Order::LoginId, true, SYNC(removeAdmin("bob", a.id, &e))},
        {"mute", "muteGroupMembers", Order::LoginId, true, SYNC(muteMembers({"bob"}, 60000, a.id, &e))},
        {"unmute", "unmuteGroupMembers", Order::LoginId, true, SYNC(unmuteMembers({"bob"}, a.id, &e))},
        {"update announcement", "updateGroupAnnouncement", Order::LoginId, true,
         SYNC(updateGroupAnnouncementWithId(a.id, "read", &e))},
        {"update ext", "changeGroupExtension", Order::LoginId, true, SYNC(updateGroupExtWithId(a.id, "x", &e))},
        {"remove file", "deleteGroupSharedFile", Order::LoginIdFile, true,
         SYNC(removeGroupSharedFileWithId(a.id, a.fileId, &e))},
        {"join", "joinPublicGroup", Order::LoginId, false, SYNC(joinPublicGroup(a.id, &e))},
        {"apply", "applyJoinPublicGroup", Order::LoginId, false, SYNC(applyJoinPublicGroup(a.id, "let me", &e))},
        {"accept application", "acceptJoinGroupApplication", Order::UserIdLogin, false,
         SYNC_ERROR(acceptJoinApplication(a.id, a.user))},
        {"decline application", "declineJoinGroupApplication", Order::UserIdLogin, false,
         SYNC_ERROR(declineJoinApplication(a.id, a.user, "no"))},
        {"accept invitation", "acceptInvitationFromGroup", Order::UserIdLogin, false,
         SYNC(acceptInvitationFromGroup(a.id, a.user, &e))},
        {"decline invitation", "declineInvitationFromGroup", Order::UserIdLogin, false,
         SYNC_ERROR(declineInvitationFromGroup(a.id, a.user, "no"))},
        {"my groups, older name", "fetchAllMyGroups", Order::Login, true, SYNC(getMyGroupsFromServerWithError(&e))},
        {"group info, older name", "fetchGroupSpecification", Order::LoginId, true,
         SYNC(fetchGroupInfo(a.id, true, &e))},
        {"bans, older name", "fetchGroupBans", Order::LoginId, true, SYNC(fetchGroupBansList(a.id, &e))},
    };
}

#undef SYNC
#undef SYNC_ERROR

// Only the plain Login rows take no group id; the rest can be tried with an empty one.
bool hasId(Order order) { return order != Order::Login; }

}  // namespace

// Walks the table twice. Logged out, the checks are provoked one after another and nothing may
// reach the core. Logged in, the argument checks come again, followed by a core failure with a
// public code, one with an unknown code, and a success.
TEST_F(GroupManagerTest, SynchronousFormsCheckInOrderAndKeepTheRuleOfTheirResult) {
    stub->setGroups({coreGroup("a")});
    stub->setNames({"n1"});
    stub->setFiles({std::make_shared<quorvel::QVMucSharedFile>("f", "n", "o", 1, 2)});
    stub->setText("text");
    for (const SyncRow& row : syncRows()) {
        SCOPED_TRACE(row.name);
        // Logged out, with every argument empty: the first check of the order answers.
        stub->clearCalls();
        Outcome o = row.call(*manager, Args{"", "", ""});
        // With all arguments empty several checks would fail at once. Rows that look at the user
        // name first answer 101; the others answer 201, although their group id is empty too.
        const int first = row.order == Order::UserIdLogin ? 101 : 201;
        EXPECT_EQ(describe(o.error), row.order == Order::UserIdLogin ? "101 User name is illegal" : "201 User not login");
        EXPECT_EQ(o.error ? o.error->code() : 0, first);
        if (row.order == Order::UserIdLogin) {
            // With the user named: the group id comes before the login.
            o = row.call(*manager, Args{"", "bob", "f1"});
            EXPECT_EQ(describe(o.error), "600 Group id is invalid");
        }
        // All arguments are good now, so the login is the one check left to fail, whatever the
        // order of the row.
        o = row.call(*manager, Args{});
        EXPECT_EQ(describe(o.error), "201 User not login");
        // A refusal by the API's own checks carries no result, also in rows whose result would
        // come along with an error from the core.
        EXPECT_FALSE(o.hasResult && o.error);
        EXPECT_TRUE(stub->calls().empty());
    }
    // From here the login check passes, which lets the checks behind it show themselves.
    login();
    for (const SyncRow& row : syncRows()) {
        SCOPED_TRACE(row.name);
        stub->clearCalls();
        if (hasId(row.order)) {
            Outcome o = row.call(*manager, Args{"", "bob", "f1"});
            EXPECT_EQ(describe(o.error), "600 Group id is invalid");
            EXPECT_FALSE(o.hasResult);
        }
        if (row.order == Order::UserIdLogin) {
            EXPECT_EQ(describe(row.call(*manager, Args{"g1", "", "f1"}).error), "101 User name is illegal");
        }
        if (row.order == Order::LoginIdFile) {
            // The file id is looked at after the login and the group id, so both must be good
            // before 606 can appear.
            EXPECT_EQ(describe(row.call(*manager, Args{"g1", "bob", ""}).error), "606 FileId is invalid");
        }
        // Every refusal so far was made before the core was asked.
        EXPECT_TRUE(stub->calls().empty());

        // A core failure: the public code (602 kept, an unknown code becomes 1), the result by
        // the rule.
        stub->setCode(row.core, 602, "not joined");
        Outcome o = row.call(*manager, Args{});
        EXPECT_EQ(describe(o.error), "602 not joined");
        EXPECT_EQ(o.hasResult, row.resultWithError);
        stub->setCode(row.core, 9999, "odd");
        EXPECT_EQ(describe(row.call(*manager, Args{}).error), "1 odd");
        // Back to success before the next row: rows such as the two destroy forms share an
        // operation, and a code left behind would leak into the later one.
        stub->setCode(row.core, 0);
        o = row.call(*manager, Args{});
        EXPECT_EQ(o.error, nullptr) << describe(o.error);
        // The three calls are the ones answered with 602, 9999 and 0. The refused calls earlier in
        // this round add nothing to the count.
        EXPECT_EQ(stub->calls(row.core).size(), 3u);
    }
}

// Unlike most group operations, the push switch looks at the group id before the login. The test
// then follows its calls to the push manager, whose errors arrive as they are, without the filter
// that core codes go through.
TEST_F(GroupManagerTest, PushSwitchChecksTheIdBeforeTheLogin) {
    // Both faults are present, an empty id and no login, and the id is reported.
    EXPECT_EQ(describe(manager->ignoreGroupPush("", true)), "600 Group id is invalid");
    EXPECT_EQ(describe(manager->ignoreGroupPush("g1", true)), "201 User not login");
    Error error;
    // No login gives a missing value and not an empty list, so a caller can tell it from having no
    // such groups.
    EXPECT_EQ(manager->getGroupsWithoutPushNotification(&error), std::nullopt);
    EXPECT_EQ(describe(error), "201 User not login");
    EXPECT_TRUE(env.events->matching("push.ignore").empty());
    login();
    // No client object holds a user name here: the stored list has no owner.
    EXPECT_EQ(manager->getGroupsWithoutPushNotification(&error), std::nullopt);
    EXPECT_EQ(describe(error), "201 User not login");
    EXPECT_EQ(manager->ignoreGroupPush("g1", true), nullptr);
    // The id list goes on as it was given. The empty id is not dropped, as the double comma in the
    // recorded call shows; member names are treated differently, see
    // ArgumentsReachTheCoreConverted.
    EXPECT_EQ(manager->ignoreGroupsPush({"g1", "", "g2"}, false), nullptr);
    EXPECT_EQ(env.events->matching("push.ignore"),
              Names({"push.ignoreGroupPush:g1|ignore", "push.ignoreGroupsPush:g1,,g2|push"}));

    // The push manager's codes pass unfiltered, with its text.
    env.factory->pushScript->fail("ignoreGroupPush", 9999, "push says no");
    env.factory->pushScript->fail("ignoreGroupsPush", 9998, "push says no to all");
    EXPECT_EQ(describe(manager->ignoreGroupPush("g1", true)), "9999 push says no");
    // Even an empty list is handed to the push manager, so its failure comes back instead of a
    // quick success.
    EXPECT_EQ(describe(manager->ignoreGroupsPush({}, true)), "9998 push says no to all");
    Counter done;
    std::string seen;
    // The failure scripted for the single switch is still in force, and this form runs into it as
    // well. With an error the completion gets no group, although the id was valid.
    manager->updatePushServiceForGroup("g1", false, [&](IQVGroupManager::Group group, Error e) {
        seen = std::string(group ? "group " : "none ") + describe(e);
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(seen, "none 9999 push says no");
}

namespace {

// How a completion form works. A twin runs the synchronous form, with its checks and its rule for
// the result. The other two go to the core without those checks and give no result with an error.
// The test below treats Request and CoreCall alike and tells only Twin from them.
enum class Pattern { Twin, Request, CoreCall };

// One completion form: `call` gives it a completion built from `done` (none when `done` is
// empty) and reports whether a result came.
struct CompletionRow {
    const char* name;
    const char* core;
    Pattern pattern;
    // Doesn't follow from the pattern: public groups, search and the older black list form do
    // nothing without a completion, and the last of these is a twin.
    bool runsWithoutCompletion;
    bool resultWithError;  // a twin passes its synchronous result with the error
    std::function<void(M&, const std::string& id, std::function<void(bool, Error)> done)> call;
};

// Makes the typed completion of a form out of the common one. Result appears only in the return
// type, so each row has to name it. An empty `done` must give an empty function: a lambda around
// it would count as a completion, and the rows could no longer be tried without one.
template <class Result>
std::function<void(Result, Error)> adapt(std::function<void(bool, Error)> done) {
    if (!done) return nullptr;
    return [done](Result result, Error error) { done(static_cast<bool>(result), error); };
}
// Strings and vectors don't convert to bool, so they need specializations that test for emptiness
// instead. A successful but empty answer then counts as no result, just as in the outcome
// overloads of the synchronous rows.
template <>
std::function<void(std::vector<std::string>, Error)> adapt(std::function<void(bool, Error)> done) {
    if (!done) return nullptr;
    return [done](std::vector<std::string> result, Error error) { done(!result.empty(), error); };
}
template <>
std::function<void(std::string, Error)> adapt(std::function<void(bool, Error)> done) {
    if (!done) return nullptr;
    return [done](std::string result, Error error) { done(!result.empty(), error); };
}
template <>
std::function<void(IQVGroupManager::Groups, Error)> adapt(std::function<void(bool, Error)> done) {
    if (!done) return nullptr;
    return [done](IQVGroupManager::Groups result, Error error) { done(!result.empty(), error); };
}
template <>
std::function<void(IQVGroupManager::Files, Error)> adapt(std::function<void(bool, Error)> done) {
    if (!done) return nullptr;
    return [done](IQVGroupManager::Files result, Error error) { done(!result.empty(), error); };
}
// For completions that receive only an error. There is no result to report, so it passes false
// each time, and rows using it must set resultWithError to false.
std::function<void(Error)> adaptError(std::function<void(bool, Error)> done) {
    if (!done) return nullptr;
    return [done](Error error) { done(false, error); };
}

using G = IQVGroupManager::Group;
using Gs = IQVGroupManager::Groups;

// The counterpart of syncRows, with its own values: the same operation can follow another rule in
// its completion form. The specification, for example, hands over its group with a core error when
// called synchronously, but gives none through its completion, as it is a Request here.
std::vector<CompletionRow> completionRows() {
    return {
        {"joined page", "fetchAllMyGroupsWithPage", Pattern::Twin, true, true,
         [](M& m, const std::string&, auto d) { m.getJoinedGroupsFromServerWithPage(1, 20, adapt<Gs>(d)); }},
        {"public groups", "fetchPublicGroupsWithCursor", Pattern::CoreCall, false, false,
         [](M& m, const std::string&, auto d) {
             m.getPublicGroupsFromServerWithCursor("", 20, adapt<IQVGroupManager::GroupCursor>(d));
         }},
        {"search", "searchPublicGroup", Pattern::Request, false, false,
         [](M& m, const std::string& id, auto d) { m.searchPublicGroupWithId(id, adapt<G>(d)); }},
        {"create", "createGroup", Pattern::Request, true, false,
         [](M& m, const std::string&, auto d) { m.createGroupWithSubject("s", "d", {}, "m", nullptr, adapt<G>(d)); }},
        {"specification", "fetchGroupSpecification", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.getGroupSpecificationFromServerWithId(id, adapt<G>(d)); }},
        {"blacklist", "fetchGroupBans", Pattern::CoreCall, true, false,
         [](M& m, const std::string& id, auto d) {
             m.getGroupBlacklistFromServerWithId(id, 1, 10, adapt<Names>(d));
         }},
        {"member list", "fetchGroupMembers", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) {
             m.getGroupMemberListFromServerWithId(id, "", 10, adapt<IQVGroupManager::NameCursor>(d));
         }},
        {"mute list", "fetchGroupMutes", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.getGroupMuteListFromServerWithId(id, 1, 10, adapt<Names>(d)); }},
        {"file list", "fetchGroupSharedFiles", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) {
             m.getGroupFileListWithId(id, 1, 10, adapt<IQVGroupManager::Files>(d));
         }},
        {"announcement", "fetchGroupAnnouncement", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.getGroupAnnouncementWithId(id, adapt<std::string>(d)); }},
        {"add", "addGroupMembers", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.addMembers({"x"}, id, "hi", adapt<G>(d)); }},
        {"remove", "removeGroupMembers", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.removeMembers({"x"}, id, adapt<G>(d)); }},
        {"block members", "blockGroupMembers", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.blockMembers({"x"}, id, adapt<G>(d)); }},
        {"unblock members", "unblockGroupMembers", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.unblockMembers({"x"}, id, adapt<G>(d)); }},
        {"subject", "changeGroupSubject", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.updateGroupSubject("s", id, adapt<G>(d)); }},
        {"description", "changeGroupDescription", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.updateDescription("d", id, adapt<G>(d)); }},
        {"leave", "leaveGroup", Pattern::Twin, true, false,
         [](M& m, const std::string& id, auto d) { m.leaveGroup(id, adaptError(d)); }},
        {"destroy", "destroyGroup", Pattern::Twin, true, false,
         [](M& m, const std::string& id, auto d) { m.destroyGroupFinishCompletion(id, adaptError(d)); }},
        {"destroy, older name", "destroyGroup", Pattern::Twin, true, false,
         [](M& m, const std::string& id, auto d) {
             // The older completion always has a group of none: it is called in any case.
             m.destroyGroupCompletion(id, adapt<G>(d));
         }},
        {"block group", "blockGroupMessage", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.blockGroup(id, adapt<G>(d)); }},
        {"unblock group", "unblockGroupMessage", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.unblockGroup(id, adapt<G>(d)); }},
        {"owner", "transferGroupOwner", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.updateGroupOwner(id, "bob", adapt<G>(d)); }},
        {"add admin", "addGroupAdmin", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.addAdmin("bob", id, adapt<G>(d)); }},
        {"remove admin", "removeGroupAdmin", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.removeAdmin("bob", id, adapt<G>(d)); }},
        {"mute", "muteGroupMembers", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.muteMembers({"bob"}, 1000, id, adapt<G>(d)); }},
        {"unmute", "unmuteGroupMembers", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.unmuteMembers({"bob"}, id, adapt<G>(d)); }},
        {"update announcement", "updateGroupAnnouncement", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.updateGroupAnnouncementWithId(id, "a", adapt<G>(d)); }},
        {"update ext", "changeGroupExtension", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.updateGroupExtWithId(id, "x", adapt<G>(d)); }},
        {"remove file", "deleteGroupSharedFile", Pattern::Twin, true, true,
         [](M& m, const std::string& id, auto d) { m.removeGroupSharedFileWithId(id, "f1", adapt<G>(d)); }},
        {"join", "joinPublicGroup", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.joinPublicGroup(id, adapt<G>(d)); }},
        {"apply", "applyJoinPublicGroup", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.requestToJoinPublicGroup(id, "let me", adapt<G>(d)); }},
        {"approve", "acceptJoinGroupApplication", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.approveJoinGroupRequest(id, "bob", adapt<G>(d)); }},
        {"decline request", "declineJoinGroupApplication", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.declineJoinGroupRequest(id, "bob", "no", adapt<G>(d)); }},
        {"accept invitation", "acceptInvitationFromGroup", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) { m.acceptInvitationFromGroup(id, "bob", adapt<G>(d)); }},
        {"decline invitation", "declineInvitationFromGroup", Pattern::CoreCall, true, false,
         [](M& m, const std::string& id, auto d) { m.declineGroupInvitation(id, "bob", "no", adaptError(d)); }},
        {"joined groups, older name", "fetchAllMyGroups", Pattern::Request, true, false,
         [](M& m, const std::string&, auto d) { m.getJoinedGroupsFromServerWithCompletion(adapt<Gs>(d)); }},
        {"group info, older name", "fetchGroupSpecification", Pattern::Request, true, false,
         [](M& m, const std::string& id, auto d) {
             m.getGroupSpecificationFromServerByID(id, true, adapt<G>(d));
         }},
        {"black list, older name", "fetchGroupBans", Pattern::Twin, false, true,
         [](M& m, const std::string& id, auto d) { m.getGroupBlackListFromServerByID(id, adapt<Names>(d)); }},
    };
}

// What one completion received.
struct Completed {
    // Counts the calls rather than noting that one came, since a second completion would be an
    // error too.
    int calls = 0;
    bool hasResult = false;
    Error error;
    // Starts true and is combined with each call, so a single call off the main queue is enough to
    // leave it false.
    bool onMain = true;
};

}  // namespace

// Takes every completion form through three rounds: logged out with an empty id, logged in with a
// failing and then a succeeding core, and finally without any completion. The first round
// separates the twins, stopped by the API's checks, from the forms that ask the core at once.
TEST_F(GroupManagerTest, CompletionFormsFollowTheirPattern) {
    stub->setGroups({coreGroup("a")});
    stub->setNames({"n1"});
    stub->setFiles({std::make_shared<quorvel::QVMucSharedFile>("f", "n", "o", 1, 2)});
    stub->setText("text");
    // Calls one row, waits for its completion and returns what came. The completion uses the local
    // counter by reference, so the wait has to come before the return. Checks in here are the
    // non-fatal kind, because the fatal ones can't be used in a function that returns a value.
    auto run = [&](const CompletionRow& row, const std::string& id) {
        auto completed = std::make_shared<Completed>();
        Counter done;
        row.call(*manager, id, [completed, &done](bool hasResult, Error error) {
            ++completed->calls;
            completed->hasResult = hasResult;
            completed->error = error;
            completed->onMain = completed->onMain && DispatchQueue::main()->isCurrent();
            done.add();
        });
        EXPECT_TRUE(done.waitFor(1));
        // Exactly once: nothing more is queued for the main queue.
        EXPECT_TRUE(apitest::drain(DispatchQueue::main()));
        EXPECT_EQ(completed->calls, 1);
        EXPECT_TRUE(completed->onMain);
        return *completed;
    };

    // Logged out, with an empty id: a twin answers with the API's checks and makes no core
    // call; the others make the core call, whose code and text arrive (300 here).
    for (const CompletionRow& row : completionRows()) {
        SCOPED_TRACE(row.name);
        stub->clearCalls();
        // The code 300 can't be mistaken for one of the API's own refusals, so the error shows who
        // answered: 201 from the checks of a twin, 300 from the core.
        stub->setCode(row.core, 300, "core: no network");
        Completed c = run(row, "");
        if (row.pattern == Pattern::Twin) {
            EXPECT_EQ(describe(c.error), "201 User not login");
            EXPECT_TRUE(stub->calls().empty());
        } else {
            EXPECT_EQ(describe(c.error), "300 core: no network");
            EXPECT_EQ(stub->calls(row.core).size(), 1u);
        }
        // Neither kind gives a result here, not even twins that pass their result along with a
        // core error, since they were refused before there was one.
        EXPECT_FALSE(c.hasResult);
        stub->setCode(row.core, 0);
    }

    login();
    for (const CompletionRow& row : completionRows()) {
        SCOPED_TRACE(row.name);
        stub->clearCalls();
        stub->setCode(row.core, 602, "not joined");
        Completed c = run(row, "g1");
        EXPECT_EQ(describe(c.error), "602 not joined");
        // A twin passes what its synchronous form gave; the others none with an error.
        EXPECT_EQ(c.hasResult, row.resultWithError);
        stub->setCode(row.core, 0);
        c = run(row, "g1");
        EXPECT_EQ(c.error, nullptr) << describe(c.error);
        // One call was answered with 602 and one with success. A completion form must not repeat
        // the operation after a failure.
        EXPECT_EQ(stub->calls(row.core).size(), 2u);
    }

    // Without a completion: the rows that run reach the core; a row that does not run leaves
    // no call behind, seen after a later call that did arrive.
    for (const CompletionRow& row : completionRows()) {
        SCOPED_TRACE(row.name);
        stub->clearCalls();
        row.call(*manager, "g1", nullptr);
        if (row.runsWithoutCompletion) {
            EXPECT_TRUE(waitForCalls(row.core, 1));
        } else {
            // That something doesn't happen can't be waited for. The announcement request serves
            // as a marker: once it has completed, a call wrongly made by the row before it has had
            // its time to show up.
            Counter marker;
            manager->getGroupAnnouncementWithId("g1", [&](std::string, Error) { marker.add(); });
            EXPECT_TRUE(marker.waitFor(1));
            EXPECT_TRUE(stub->calls(row.core).empty());
        }
    }
}

// A twin runs later, so its manager may have gone by then. The completion must still be called,
// with neither a result nor an error, and the core must not be asked.
TEST_F(GroupManagerTest, ATwinWhoseManagerIsGoneCompletesWithNothing) {
    login();
    // A manager whose owners are all gone while the object itself still exists: its twin forms
    // find no manager when their task runs, whenever that is.
    auto* raw = qvsdk::QVManagerSeam::newManager<QVGroupManager>(env.client.get(), nullptr);
    { std::shared_ptr<QVGroupManager> owner(raw, [](QVGroupManager*) {}); }
    Counter done;
    // Both variables start out filled. The nulls found at the end can then only come from the
    // completion, not from values that were never written.
    G group = qvsdk::QVMucSeam::groupWithCoreImpl(coreGroup("x"));
    Error error = QVError::errorWithDescription("unset", -1);
    // Calling through the plain pointer works because the shared owner had a deleter that does
    // nothing: ownership has ended, but the object is still there.
    raw->updateGroupOwner("g1", "bob", [&](G g, Error e) {
        group = g;
        error = e;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    // The deleter freed nothing, so the object is deleted by hand here, after its listener has
    // been taken off the core. The completion has already been waited for.
    raw->removeGroupListener();
    delete raw;
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(stub->calls("transferGroupOwner").empty());
}

// What the core's error table is for: a code the core reports without a text of its own
// reaches the application's completion with the table's text, under its public code.
TEST_F(GroupManagerTest, EveryCoreCodeReachesTheApplicationWithItsText) {
    login();
    // Runs over the table itself, so a code added there is covered without a change here. The
    // entry for no error is skipped, as it would give the completion no error to look at.
    for (const auto& [code, text] : quorvel::defaultErrorDescriptions()) {
        if (code == quorvel::QVError::EM_NO_ERROR) continue;
        SCOPED_TRACE(code);
        // No text is given with the code, which makes the core fall back on its table. Elsewhere
        // in these tests a text is passed and would hide that step.
        stub->setCode("fetchGroupAnnouncement", code);
        Counter done;
        Error error;
        manager->getGroupAnnouncementWithId("g1", [&](std::string, Error e) {
            error = e;
            done.add();
        });
        ASSERT_TRUE(done.waitFor(1));
        ASSERT_NE(error, nullptr);
        // The code may change on the way and the text may not. A core code outside the public set
        // arrives as 1 but keeps its own description, so the application can still tell what went
        // wrong.
        EXPECT_EQ(error->code(), QVError::translateErrorCode(code));
        EXPECT_EQ(error->errorDescription(), text);
    }
}

// Makes a row of calls with awkward arguments and compares the stub's whole record at the end. The
// expected list follows the order of the calls, so a call added in the middle needs its line at
// the same place.
TEST_F(GroupManagerTest, ArgumentsReachTheCoreConverted) {
    login();
    Error e;
    // Page numbers and sizes reach the core as 32-bit values.
    manager->getJoinedGroupsFromServerWithPage((int64_t{1} << 32) + 3, (int64_t{1} << 32) + 20, &e);
    // The page is 8589934594, which is twice 4294967296 plus 2, so 2 is left in the low 32 bits.
    manager->getGroupBlacklistFromServerWithId("g1", (int64_t{1} << 33) + 2, 7, &e);
    // Empty names are dropped in order, except from a mute.
    manager->addOccupants({"a", "", "b"}, "g1", "", &e);
    manager->removeOccupants({"", "a"}, "g1", &e);
    manager->blockOccupants({"a", ""}, "g1", &e);
    // Nothing remains of this list, yet the call is not dropped: the core receives it with an
    // empty list.
    manager->unblockOccupants({"", ""}, "g1", &e);
    // A mute passes its names untouched, the empty one included, and its negative duration as
    // well. The unmute after it filters its names like the other member calls.
    manager->muteMembers({"a", "", "b"}, -5, "g1", &e);
    manager->unmuteMembers({"a", ""}, "g1", &e);
    auto options = QVGroupOptions::init();
    options->setStyle(2);
    // The core must see the raised minimum and not the number set: the expected line for this
    // group shows 3.
    options->setMaxUsersCount(2);
    options->setExt("e");
    manager->createGroupWithSubject("s", "d", {"x", "", "y"}, "m", options, &e);
    // No options at all give style 0, a maximum of 200, confirmation on and an empty extension.
    // The empty member list and the empty message are passed as they are.
    manager->createGroupWithSubject("s", "d", {}, "", nullptr, &e);
    // An empty new owner or an empty application message is not refused here; only the group id
    // and the login are checked before the core decides.
    manager->updateGroupOwner("g1", "", &e);
    manager->applyJoinPublicGroup("g1", "", &e);
    manager->getGroupMemberListFromServerWithId("g1", "", 5, &e);
    // The older form has no paging arguments and asks for page 1 with 100 entries.
    manager->fetchGroupBansList("g1", &e);
    // This form asks for the group without its member list, which the stub records as "nomembers".
    manager->getGroupSpecificationFromServerWithId("g1", &e);
    EXPECT_EQ(stub->calls(), Names({
                                 "fetchAllMyGroupsWithPage:3|20",
                                 "fetchGroupBans:g1|2|7",
                                 "addGroupMembers:g1|[a,b]|",
                                 "removeGroupMembers:g1|[a]",
                                 "blockGroupMembers:g1|[a]|",
                                 "unblockGroupMembers:g1|[]",
                                 "muteGroupMembers:g1|[a,,b]|-5",
                                 "unmuteGroupMembers:g1|[a]",
                                 "createGroup:s|d|m|2|3|confirm|e|[x,y]",
                                 "createGroup:s|d||0|200|confirm||[]",
                                 "transferGroupOwner:g1|",
                                 "applyJoinPublicGroup:g1||",
                                 "fetchGroupMembers:g1||5",
                                 "fetchGroupBans:g1|1|100",
                                 "fetchGroupSpecification:g1|nomembers",
                             }));

    // The completion forms convert the same way.
    stub->clearCalls();
    Counter done;
    manager->addMembers({"", "c", ""}, "g1", "w", [&](G, Error) { done.add(); });
    manager->blockMembers({"c", ""}, "g1", [&](G, Error) { done.add(); });
    ASSERT_TRUE(done.waitFor(2));
    auto calls = stub->calls();
    // The two requests don't promise to reach the core in the order they were made, so the record
    // is sorted before it is compared.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, Names({"addGroupMembers:g1|[c]|w", "blockGroupMembers:g1|[c]|"}));
}

// The other direction: what the core returns is turned into public objects. The stub's lists
// contain null entries on purpose, to show where these are dropped, and its codes show how a
// failure differs from an empty answer.
TEST_F(GroupManagerTest, ResultsAreConverted) {
    login();
    // The null stands in the middle, so dropping it must also close the gap: two groups remain and
    // "b" moves to index 1.
    stub->setGroups({coreGroup("a"), nullptr, coreGroup("b")});
    stub->setNames({"m1", "m2"});
    stub->setCursor("next");
    stub->setFiles({std::make_shared<quorvel::QVMucSharedFile>("f1", "a", "o", 1, 2), nullptr});
    Error e;
    auto groups = manager->getJoinedGroupsFromServerWithPage(1, 10, &e);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1]->groupId(), "b");
    auto publicGroups = manager->getPublicGroupsFromServerWithCursor("", 10, &e);
    ASSERT_NE(publicGroups, nullptr);
    // The paged result drops the null entry in the same way and hands on the core's cursor, which
    // a caller needs for asking for the next page.
    EXPECT_EQ(publicGroups->list.size(), 2u);
    EXPECT_EQ(publicGroups->cursor, "next");
    auto members = manager->getGroupMemberListFromServerWithId("g1", "", 10, &e);
    EXPECT_EQ(members->list, Names({"m1", "m2"}));
    EXPECT_EQ(members->cursor, "next");
    // Names only, without the expiry.
    EXPECT_EQ(manager->getGroupMuteListFromServerWithId("g1", 1, 10, &e), Names({"m1", "m2"}));
    auto files = manager->getGroupFileListWithId("g1", 1, 10, &e);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->fileId(), "f1");

    // Lookups: one core object per id; nothing before login or for an empty id.
    auto one = manager->_getGroupWithId("g9");
    auto two = manager->_getGroupWithId("g9");
    ASSERT_NE(one, nullptr);
    // Each lookup wraps the group anew, so public objects are to be compared through impl() and
    // not by their own pointers.
    EXPECT_NE(one, two);
    EXPECT_EQ(one->impl(), two->impl());
    EXPECT_EQ(manager->_getGroupWithId(""), nullptr);
    // The id f7 is not among the files given to the stub. The lookup still returns a file that
    // knows its id and nothing else; name and size are empty and 0 rather than missing, because
    // there is a record behind it.
    auto file = manager->_getSharedFileWithId("f7");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileId(), "f7");
    EXPECT_EQ(file->fileName(), "");
    EXPECT_EQ(file->fileSize(), 0);
    auto joined = manager->getJoinedGroups();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->size(), 2u);
    EXPECT_EQ(manager->getAllGroups()->size(), 2u);
    // A failing core makes the list a missing value. An empty list would tell the caller that the
    // user has no groups.
    stub->setCode("allMyGroups", 300);
    EXPECT_EQ(manager->getJoinedGroups(), std::nullopt);
    // Loading from the database isn't stopped by the code set for allMyGroups. It returns 3
    // entries where the joined list had 2, so callers must not take the two lists to be alike.
    auto loaded = manager->loadAllMyGroupsFromDB();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->size(), 3u);

    // The group request runs without a completion; with an error the group is none.
    Counter ran;
    manager->handleGroup("g1", [&](const std::string& id, quorvel::QVError&) {
        ran.add();
        return coreGroup(id);
    }, nullptr);
    EXPECT_TRUE(ran.waitFor(1));
    Counter done;
    // Starts with a group so that the null checked below is known to come from the completion.
    G failed = qvsdk::QVMucSeam::groupWithCoreImpl(coreGroup("x"));
    Error error;
    // The operation both sets an error and returns a group. The error wins: the completion gets
    // 602 with no group, so an operation needn't clear its result when it fails.
    manager->handleGroup("g1", [](const std::string& id, quorvel::QVError& e2) {
        e2.setErrorCode(602, "not joined");
        return coreGroup(id);
    }, [&](G g, Error err) {
        failed = g;
        error = err;
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(describe(error), "602 not joined");
}

// Single lookups answer null and the lists a missing value while nobody is logged in. The core
// isn't asked in any of these cases.
TEST_F(GroupManagerTest, LookupsBeforeLogin) {
    EXPECT_EQ(manager->_getGroupWithId("g1"), nullptr);
    EXPECT_EQ(manager->_getSharedFileWithId("f1"), nullptr);
    EXPECT_EQ(manager->getJoinedGroups(), std::nullopt);
    EXPECT_EQ(manager->loadAllMyGroupsFromDB(), std::nullopt);
    EXPECT_TRUE(stub->calls().empty());
}

namespace {

// The arguments of one transfer that must be refused, and the error expected for it. The file id
// matters to downloads only.
struct TransferCase {
    const char* name;
    bool loggedIn;
    bool upload;
    std::string id, path, fileId;
    const char* error;
};

}  // namespace

TEST_F(GroupManagerTest, TransfersReportEarlyErrorsOnTheMainQueueAfterTheCallReturned) {
    // The rows fix the order of the checks: the login, then the group id for an upload, then the
    // path, then the file id for a download. The row without path and file shows it, as 401 is
    // reported and not 606.
    const std::vector<TransferCase> cases = {
        {"upload logged out", false, true, "", "", "", "201 User not login"},
        {"download logged out", false, false, "", "", "", "201 User not login"},
        {"upload no id", true, true, "", "/p", "", "600 Group id is invalid"},
        {"upload no path", true, true, "g1", "", "", "401 File path is invalid"},
        {"download no path, no file", true, false, "g1", "", "", "401 File path is invalid"},
        {"download no file", true, false, "g1", "/p", "", "606 FileId is invalid"},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The login stays for the rest of the loop, so the logged-out rows must remain at the top
        // of the table.
        if (c.loggedIn && !manager->_isLoggedIn()) login();
        // The call is made on the main queue: a completion called inside the call would see
        // `inCall` set.
        bool inCall = false, afterReturn = false, onMain = false;
        Error error;
        Counter done;
        // Upload and download completions differ in their first argument, a file or a group. Only
        // the error matters here, so both are led into this one function, which notes the
        // circumstances before it counts the completion.
        auto finish = [&](Error e) {
            afterReturn = !inCall;
            onMain = DispatchQueue::main()->isCurrent();
            error = e;
            done.add();
        };
        // The call and the completion share the serial main queue. A completion that is queued can
        // only start once this block has ended and `inCall` is false again; one called directly
        // would find it true. Sharing the queue also means the flag needs no lock.
        DispatchQueue::main()->async([&] {
            inCall = true;
            if (c.upload) {
                manager->uploadGroupSharedFileWithId(c.id, c.path, nullptr,
                                                     [&](IQVGroupManager::File, Error e) { finish(e); });
            } else {
                manager->downloadGroupSharedFileWithId(c.id, c.path, c.fileId, nullptr,
                                                       [&](G, Error e) { finish(e); });
            }
            inCall = false;
        });
        // The blocks refer to variables of this round, so the round may not end before the
        // completion has run.
        ASSERT_TRUE(done.waitFor(1));
        EXPECT_EQ(describe(error), c.error);
        EXPECT_TRUE(afterReturn);
        EXPECT_TRUE(onMain);
    }
    EXPECT_TRUE(stub->calls().empty());
}

// Follows an upload that succeeds and a download that fails from their progress reports to the
// outcome, then lets the manager go and sends one more report through the core's completion
// object.
TEST_F(GroupManagerTest, TransferProgressComesBeforeTheOutcomeAndFallsSilentWithTheManager) {
    login();
    // The stub makes these three reports in each transfer, before it answers.
    stub->setProgress({10, 50, 100});
    std::mutex lock;
    Names seen;
    // Adds " off main" to the text when called on another queue, so the comparison of the texts
    // checks the queue as well. The lock is needed because the test's own thread reads the list.
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(what + (DispatchQueue::main()->isCurrent() ? "" : " off main"));
    };
    Counter done;
    manager->uploadGroupSharedFileWithId(
        "g1", "/tmp/a.txt", [&](int p) { note(std::to_string(p)); },
        [&](IQVGroupManager::File file, Error e) {
            note("uploaded " + file->fileId().value_or("none") + " " + describe(e));
            done.add();
        });
    ASSERT_TRUE(done.waitFor(1));
    // The progress still comes before a failure. Unlike most forms that fail, the download hands
    // the group to its completion together with the error, which the block relies on when it reads
    // the id.
    stub->setCode("downloadGroupSharedFile", 602, "not joined");
    manager->downloadGroupSharedFileWithId("g1", "/tmp/b.txt", "f1", [&](int p) { note("d" + std::to_string(p)); },
                                           [&](G group, Error e) {
                                               note("downloaded " + group->groupId().value_or("none") + " " +
                                                    describe(e));
                                               done.add();
                                           });
    ASSERT_TRUE(done.waitFor(2));
    {
        std::lock_guard<std::mutex> g(lock);
        // One list for both transfers, so a progress report that arrived after its outcome would
        // be seen as a wrong order.
        EXPECT_EQ(seen, Names({"10", "50", "100", "uploaded file-of-g1 none", "d10", "d50", "d100",
                               "downloaded g1 602 not joined"}));
    }
    EXPECT_EQ(stub->calls(), Names({"uploadGroupSharedFile:g1|/tmp/a.txt", "downloadGroupSharedFile:g1|/tmp/b.txt|f1"}));

    // Without a completion the transfer still runs.
    manager->uploadGroupSharedFileWithId("g1", "/tmp/c.txt", nullptr, nullptr);
    // The count is 2 because the upload at the start of the test is still in the stub's record.
    ASSERT_TRUE(waitForCalls("uploadGroupSharedFile", 2));

    // The manager goes: a late report of the core's completion object reaches nobody.
    auto callback = stub->lastCallback();
    // The test keeps the core's completion object alive past the manager, as a slow transfer
    // would.
    ASSERT_NE(callback, nullptr);
    // The last upload had no completion to wait for, and its task may still hold the manager.
    // Giving up the fixture's pointer before that ends would not destroy the manager, and the
    // report below would prove nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manager.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The listener must be removed here, since TearDown returns early when it finds no manager.
    manager->removeGroupListener();
    manager.reset();
    callback->onProgress(77);
    // Whatever the late report might have queued has run once the queue is drained, so the count
    // that follows is final.
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    std::lock_guard<std::mutex> g(lock);
    // Four notes from the upload and four from the download make 8. Neither the upload without
    // blocks nor the late 77 has added one.
    EXPECT_EQ(seen.size(), 8u);
}

namespace {

// A success or failure block of an older form noted as text; `done` counts both.
struct Older {
    std::mutex lock;
    std::string result;
    bool onMain = false;
    Counter done;
    // Writes the text and the queue check before it counts, so a test woken by the counter finds
    // both filled in. The lock is given back before the waiter is woken.
    void note(const std::string& text) {
        {
            std::lock_guard<std::mutex> g(lock);
            result = text;
            onMain = DispatchQueue::main()->isCurrent();
        }
        done.add();
    }
};

// One older form with the text that its success block should leave in Older; the failure text is
// the same for all rows and stands in the test.
struct OlderRow {
    const char* name;
    const char* core;  // the core operation, or "push" for the push switch
    const char* success;
    std::function<void(M&, Older&)> call;
};

// Shows the id with the group, so that a block given the wrong group is noticed and not only one
// given none.
std::string groupText(const G& group) { return group ? "group " + group->groupId().value_or("") : "none"; }

// Builds the table from three helpers that make the blocks for a failure, for a group and for a
// success without a value. The blocks refer to the Older they were given, which must therefore
// live until one of them has been called. For leave and destroy the expected text is "none": their
// success block is called with no group.
std::vector<OlderRow> olderRows() {
    auto failure = [](Older& o) { return [&o](Error e) { o.note("failure " + describe(e)); }; };
    auto group = [](Older& o) { return [&o](G g) { o.note(groupText(g)); }; };
    auto nothing = [](Older& o) { return [&o]() { o.note("success"); }; };
    return {
        {"my groups", "fetchAllMyGroups", "groups 1",
         [=](M& m, Older& o) {
             m.asyncGetMyGroupsFromServer([&o](Gs g) { o.note("groups " + std::to_string(g.size())); }, failure(o));
         }},
        {"public groups", "fetchPublicGroupsWithCursor", "cursor 1",
         [=](M& m, Older& o) {
             m.asyncGetPublicGroupsFromServerWithCursor(
                 "", 10, [&o](IQVGroupManager::GroupCursor c) { o.note("cursor " + std::to_string(c->list.size())); },
                 failure(o));
         }},
        {"search", "searchPublicGroup", "group g1",
         [=](M& m, Older& o) { m.asyncSearchPublicGroupWithId("g1", group(o), failure(o)); }},
        {"create", "createGroup", "group created",
         [=](M& m, Older& o) { m.asyncCreateGroupWithSubject("s", "d", {}, "m", nullptr, group(o), failure(o)); }},
        {"info", "fetchGroupSpecification", "group g1",
         [=](M& m, Older& o) { m.asyncFetchGroupInfo("g1", true, group(o), failure(o)); }},
        {"bans", "fetchGroupBans", "names 1",
         [=](M& m, Older& o) {
             m.asyncFetchGroupBansList("g1", [&o](Names n) { o.note("names " + std::to_string(n.size())); },
                                       failure(o));
         }},
        {"add", "addGroupMembers", "group g1",
         [=](M& m, Older& o) { m.asyncAddOccupants({"x"}, "g1", "hi", group(o), failure(o)); }},
        {"remove", "removeGroupMembers", "group g1",
         [=](M& m, Older& o) { m.asyncRemoveOccupants({"x"}, "g1", group(o), failure(o)); }},
        {"block members", "blockGroupMembers", "group g1",
         [=](M& m, Older& o) { m.asyncBlockOccupants({"x"}, "g1", group(o), failure(o)); }},
        {"unblock members", "unblockGroupMembers", "group g1",
         [=](M& m, Older& o) { m.asyncUnblockOccupants({"x"}, "g1", group(o), failure(o)); }},
        {"subject", "changeGroupSubject", "group g1",
         [=](M& m, Older& o) { m.asyncChangeGroupSubject("s", "g1", group(o), failure(o)); }},
        {"description", "changeGroupDescription", "group g1",
         [=](M& m, Older& o) { m.asyncChangeDescription("d", "g1", group(o), failure(o)); }},
        {"leave", "leaveGroup", "none", [=](M& m, Older& o) { m.asyncLeaveGroup("g1", group(o), failure(o)); }},
        {"destroy", "destroyGroup", "none", [=](M& m, Older& o) { m.asyncDestroyGroup("g1", group(o), failure(o)); }},
        {"block group", "blockGroupMessage", "group g1",
         [=](M& m, Older& o) { m.asyncBlockGroup("g1", group(o), failure(o)); }},
        {"unblock group", "unblockGroupMessage", "group g1",
         [=](M& m, Older& o) { m.asyncUnblockGroup("g1", group(o), failure(o)); }},
        {"join", "joinPublicGroup", "group g1",
         [=](M& m, Older& o) { m.asyncJoinPublicGroup("g1", group(o), failure(o)); }},
        {"apply", "applyJoinPublicGroup", "group g1",
         [=](M& m, Older& o) { m.asyncApplyJoinPublicGroup("g1", "hi", group(o), failure(o)); }},
        {"accept application", "acceptJoinGroupApplication", "success",
         [=](M& m, Older& o) { m.asyncAcceptJoinApplication("g1", "bob", nothing(o), failure(o)); }},
        {"decline application", "declineJoinGroupApplication", "success",
         [=](M& m, Older& o) { m.asyncDeclineJoinApplication("g1", "bob", "no", nothing(o), failure(o)); }},
        {"accept invitation", "acceptInvitationFromGroup", "group g1",
         [=](M& m, Older& o) { m.asyncAcceptInvitationFromGroup("g1", "bob", group(o), failure(o)); }},
        {"decline invitation", "declineInvitationFromGroup", "success",
         [=](M& m, Older& o) { m.asyncDeclineInvitationFromGroup("g1", "bob", "no", nothing(o), failure(o)); }},
        {"ignore push", "push", "success",
         [=](M& m, Older& o) { m.asyncIgnoreGroupPush("g1", true, nothing(o), failure(o)); }},
    };
}

}  // namespace

// Calls each older form once with a core that succeeds and once with one that fails, and expects
// exactly the fitting block on the main queue. The failure text shows that the error passes
// through the adapted blocks unchanged.
TEST_F(GroupManagerTest, OlderNamesForwardAndAdaptTheirBlocks) {
    login();
    // One group and one name are what the texts "groups 1", "cursor 1" and "names 1" in the table
    // count.
    stub->setGroups({coreGroup("a")});
    stub->setNames({"n"});
    int round = 0;
    for (const OlderRow& row : olderRows()) {
        SCOPED_TRACE(row.name);
        Older ok;
        row.call(*manager, ok);
        ASSERT_TRUE(ok.done.waitFor(1));
        {
            std::lock_guard<std::mutex> g(ok.lock);
            EXPECT_EQ(ok.result, row.success);
            EXPECT_TRUE(ok.onMain);
        }
        // The push switch doesn't go through the stub, so a code set there would not make it fail.
        // The recorded call is compared instead, and the failure round is skipped.
        if (std::string(row.core) == "push") {
            // Ignoring push asks for push to be off.
            EXPECT_EQ(env.events->matching("push.ignoreGroupPush"), Names({"push.ignoreGroupPush:g1|ignore"}));
            continue;
        }
        ++round;
        stub->setCode(row.core, 602, "not joined");
        // A second record keeps the texts apart: a success block called in the failing round would
        // show up here and not be lost in the first result.
        Older bad;
        row.call(*manager, bad);
        ASSERT_TRUE(bad.done.waitFor(1));
        std::lock_guard<std::mutex> g(bad.lock);
        EXPECT_EQ(bad.result, "failure 602 not joined");
        EXPECT_TRUE(bad.onMain);
        stub->setCode(row.core, 0);
    }
    // The table has 23 rows, and the push row leaves the loop before it is counted. A change to
    // the table needs a change of this number.
    EXPECT_EQ(round, 22);

    // Neither block: the forwarded operation still runs (the public-groups query included).
    stub->clearCalls();
    // The completion form of this query does nothing without a completion, as its row in
    // completionRows says. The older form must therefore supply one of its own even when both
    // blocks are missing.
    manager->asyncGetPublicGroupsFromServerWithCursor("", 10, nullptr, nullptr);
    EXPECT_TRUE(waitForCalls("fetchPublicGroupsWithCursor", 1));
}

// The argument says whether push is wanted, the push manager's whether it is to be ignored, so the
// flag has to be turned round on the way. The recorded calls show it: true arrives as "push" and
// false as "ignore".
TEST_F(GroupManagerTest, PushServiceFormsInvertTheFlagAndCompleteOnce) {
    login();
    Counter done;
    // Needs no lock, because each completion is waited for before the next call is made and before
    // the list is read.
    std::vector<std::string> results;
    manager->updatePushServiceForGroup("g1", true, [&](G group, Error e) {
        results.push_back(groupText(group) + " " + describe(e) + (DispatchQueue::main()->isCurrent() ? "" : " off"));
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    manager->updatePushServiceForGroups({"g1", "g2"}, false, [&](Gs groups, Error e) {
        std::string text = "groups";
        for (const auto& g : groups) text += " " + g->groupId().value_or("");
        results.push_back(text + " " + describe(e));
        done.add();
    });
    ASSERT_TRUE(done.waitFor(2));
    // No ids is a valid request: it still reaches the push manager and completes with no groups
    // and no error.
    manager->updatePushServiceForGroups({}, false, [&](Gs groups, Error e) {
        results.push_back("empty " + std::to_string(groups.size()) + " " + describe(e));
        done.add();
    });
    ASSERT_TRUE(done.waitFor(3));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    // A completion called twice would have been queued on the main queue, which is empty by now,
    // and would make this more than 3.
    EXPECT_EQ(done.count(), 3);
    EXPECT_EQ(results, Names({"group g1 none", "groups g1 g2 none", "empty 0 none"}));
    EXPECT_EQ(env.events->matching("push.ignore"),
              Names({"push.ignoreGroupPush:g1|push", "push.ignoreGroupsPush:g1,g2|ignore", "push.ignoreGroupsPush:|ignore"}));
    // The two forms return the one group object of the id.
    EXPECT_EQ(manager->_getGroupWithId("g1")->impl(), stub->groupWithId("g1"));
}

// --- the bridge ---

namespace {

// Every delegate call as text, in arrival order, each noted with its queue check.
class GroupEvents : public QVGroupManagerDelegate {
public:
    // The queue given here is the one on which the delegate expects to be called. The recorder
    // keeps calls made elsewhere apart, for wrongQueue() to report.
    explicit GroupEvents(quorvel::platform::DispatchQueuePtr queue) : recorder(std::move(queue)) {}
    // Tells a missing group, "null", from a group without an id, "?", so a failed comparison shows
    // which of the two arrived.
    static std::string name(const Group& g) { return g ? g->groupId().value_or("?") : "null"; }
    // Uses the stub's way of joining names, which gives "[a,b]", and "[]" for an empty list. An
    // empty name would remain visible between the commas.
    static std::string list(const Names& n) { return GroupManagerStub::joined(n); }

    void groupInvitationDidReceive(const std::string& g, const std::string& i, const std::string& m) override {
        recorder.note("groupInvitationDidReceive " + g + " " + i + " " + m);
    }
    void groupInvitationDidAccept(Group g, const std::string& i) override {
        recorder.note("groupInvitationDidAccept " + name(g) + " " + i);
    }
    void groupInvitationDidDecline(Group g, const std::string& i, const std::string& r) override {
        recorder.note("groupInvitationDidDecline " + name(g) + " " + i + " " + r);
    }
    void didJoinGroup(Group g, const std::string& i, const std::string& m) override {
        recorder.note("didJoinGroup " + name(g) + " " + i + " " + m);
    }
    void didLeaveGroup(Group g, int32_t r) override { recorder.note("didLeaveGroup " + name(g) + " " + std::to_string(r)); }
    void joinGroupRequestDidReceive(Group g, const std::string& u, const std::string& r) override {
        recorder.note("joinGroupRequestDidReceive " + name(g) + " " + u + " " + r);
    }
    void joinGroupRequestDidApprove(Group g) override { recorder.note("joinGroupRequestDidApprove " + name(g)); }
    void joinGroupRequestDidDecline(const std::string& g, const std::string& r) override {
        recorder.note("joinGroupRequestDidDecline " + g + " " + r);
    }
    void groupListDidUpdate(const Groups& l) override { recorder.note("groupListDidUpdate " + std::to_string(l.size())); }
    void groupMuteListDidUpdateAddedMutedMembersMuteExpire(Group g, const Names& n, int64_t e) override {
        recorder.note("mutesAdded " + name(g) + " " + list(n) + " " + std::to_string(e));
    }
    void groupMuteListDidUpdateRemovedMutedMembers(Group g, const Names& n) override {
        recorder.note("mutesRemoved " + name(g) + " " + list(n));
    }
    void groupAdminListDidUpdateAddedAdmin(Group g, const std::string& a) override {
        recorder.note("adminAdded " + name(g) + " " + a);
    }
    void groupAdminListDidUpdateRemovedAdmin(Group g, const std::string& a) override {
        recorder.note("adminRemoved " + name(g) + " " + a);
    }
    void groupOwnerDidUpdate(Group g, const std::string& n, const std::string& o) override {
        recorder.note("owner " + name(g) + " " + n + " " + o);
    }
    void userDidJoinGroup(Group g, const std::string& u) override { recorder.note("userDidJoinGroup " + name(g) + " " + u); }
    void userDidLeaveGroup(Group g, const std::string& u) override {
        recorder.note("userDidLeaveGroup " + name(g) + " " + u);
    }
    // The text is optional for the delegate: a cleared announcement arrives as a missing value and
    // is written as "none".
    void groupAnnouncementDidUpdate(Group g, const std::optional<std::string>& a) override {
        recorder.note("announcement " + name(g) + " " + a.value_or("none"));
    }
    void groupFileListDidUpdateAddedSharedFile(Group g, std::shared_ptr<QVGroupSharedFile> f) override {
        recorder.note("fileAdded " + name(g) + " " + (f ? f->fileId().value_or("") : "null"));
    }
    void groupFileListDidUpdateRemovedSharedFile(Group g, const std::string& f) override {
        recorder.note("fileRemoved " + name(g) + " " + f);
    }
    // This and the delegate methods after it are the second halves of pairs. The bridge sends each
    // of them right after its counterpart above, with the same arguments, and both are recorded so
    // that a lost half or a wrong order is found.
    void didReceiveGroupInvitation(const std::string& g, const std::string& i, const std::string& m) override {
        recorder.note("didReceiveGroupInvitation " + g + " " + i + " " + m);
    }
    void didReceiveAcceptedGroupInvitation(Group g, const std::string& i) override {
        recorder.note("didReceiveAcceptedGroupInvitation " + name(g) + " " + i);
    }
    void didReceiveDeclinedGroupInvitation(Group g, const std::string& i, const std::string& r) override {
        recorder.note("didReceiveDeclinedGroupInvitation " + name(g) + " " + i + " " + r);
    }
    void didJoinedGroup(Group g, const std::string& i, const std::string& m) override {
        recorder.note("didJoinedGroup " + name(g) + " " + i + " " + m);
    }
    void didReceiveLeavedGroup(Group g, int32_t r) override {
        recorder.note("didReceiveLeavedGroup " + name(g) + " " + std::to_string(r));
    }
    void didReceiveJoinGroupApplication(Group g, const std::string& a, const std::string& r) override {
        recorder.note("didReceiveJoinGroupApplication " + name(g) + " " + a + " " + r);
    }
    void didReceiveAcceptedJoinGroup(Group g) override { recorder.note("didReceiveAcceptedJoinGroup " + name(g)); }
    void didReceiveDeclinedJoinGroup(const std::string& g, const std::string& r) override {
        recorder.note("didReceiveDeclinedJoinGroup " + g + " " + r);
    }
    void didUpdateGroupList(const Groups& l) override { recorder.note("didUpdateGroupList " + std::to_string(l.size())); }

    // Open to the tests, which wait on it and read it directly. Its running count also goes on
    // after a clear().
    apitest::Recorder recorder;
};

using L = qvsdk::QVGroupManagerListener;

// One event of the core, what each delegate must hear of it and, where there is one, a form of the
// same event that must reach nobody.
struct BridgeRow {
    const char* name;
    std::function<void(L&)> fire;     // the event as the core sends it
    Names expected;                   // the delegate calls, in order
    // Empty for events that are passed on in any form tried here, such as a group list without
    // groups or a cleared announcement.
    std::function<void(L&)> silent;   // the same event under its silence condition
};

// The table of all bridge events tried. Events that belong to a pair expect two calls, the rest
// one. An event usually falls silent when its group is missing or the name or id it is about is
// empty.
std::vector<BridgeRow> bridgeRows() {
    // The rows copy this pointer into their functions, so the group lives as long as the table,
    // and its address is the same in every row.
    auto g = coreGroup("g1");
    auto file = std::make_shared<quorvel::QVMucSharedFile>("f1", "a", "o", 1, 2);
    // Some rows change values on the way. The leave reason 1 of the core reaches delegates as 2,
    // while 0 stays 0. A null in the group list is dropped, so three entries count 2. Mutes lose
    // their empty names, and a list holding only such a name is still reported, as empty; a list
    // that was empty from the start is not.
    return {
        {"invite", [](L& l) { l.onReceiveInviteFromGroup("g1", "olga", "hi"); },
         {"groupInvitationDidReceive g1 olga hi", "didReceiveGroupInvitation g1 olga hi"},
         [](L& l) { l.onReceiveInviteFromGroup("", "olga", "hi"); }},
        {"invite accepted", [g](L& l) { l.onReceiveInviteAcceptionFromGroup(g, "bob"); },
         {"groupInvitationDidAccept g1 bob", "didReceiveAcceptedGroupInvitation g1 bob"},
         [](L& l) { l.onReceiveInviteAcceptionFromGroup(nullptr, "bob"); }},
        {"invite declined", [g](L& l) { l.onReceiveInviteDeclineFromGroup(g, "bob", "busy"); },
         {"groupInvitationDidDecline g1 bob busy", "didReceiveDeclinedGroupInvitation g1 bob busy"},
         [](L& l) { l.onReceiveInviteDeclineFromGroup(nullptr, "bob", "busy"); }},
        {"auto accepted", [g](L& l) { l.onAutoAcceptInvitationFromGroup(g, "olga", "hi"); },
         {"didJoinGroup g1 olga hi", "didJoinedGroup g1 olga hi"},
         [](L& l) { l.onAutoAcceptInvitationFromGroup(nullptr, "olga", "hi"); }},
        {"removed", [g](L& l) { l.onLeaveGroup(g, 0); }, {"didLeaveGroup g1 0", "didReceiveLeavedGroup g1 0"},
         [](L& l) { l.onLeaveGroup(nullptr, 0); }},
        {"destroyed", [g](L& l) { l.onLeaveGroup(g, 1); }, {"didLeaveGroup g1 2", "didReceiveLeavedGroup g1 2"},
         [](L& l) { l.onLeaveGroup(nullptr, 1); }},
        {"application", [g](L& l) { l.onReceiveJoinGroupApplication(g, "bob", "please"); },
         {"joinGroupRequestDidReceive g1 bob please", "didReceiveJoinGroupApplication g1 bob please"},
         [](L& l) { l.onReceiveJoinGroupApplication(nullptr, "bob", "please"); }},
        {"approved", [g](L& l) { l.onReceiveAcceptionFromGroup(g); },
         {"joinGroupRequestDidApprove g1", "didReceiveAcceptedJoinGroup g1"},
         [](L& l) { l.onReceiveAcceptionFromGroup(nullptr); }},
        {"rejected", [](L& l) { l.onReceiveRejectionFromGroup("g1", "no"); },
         {"joinGroupRequestDidDecline g1 no", "didReceiveDeclinedJoinGroup g1 no"},
         [](L& l) { l.onReceiveRejectionFromGroup("", "no"); }},
        {"group list", [g](L& l) { l.onUpdateMyGroupList({g, nullptr, g}); },
         {"groupListDidUpdate 2", "didUpdateGroupList 2"}, nullptr},
        {"empty group list", [](L& l) { l.onUpdateMyGroupList({}); }, {"groupListDidUpdate 0", "didUpdateGroupList 0"},
         nullptr},
        {"mutes added", [g](L& l) { l.onAddMutesFromGroup(g, {"a", "", "b"}, 4638873600000); },
         {"mutesAdded g1 [a,b] 4638873600000"}, [g](L& l) { l.onAddMutesFromGroup(g, {}, 5); }},
        {"mutes added, empty names", [g](L& l) { l.onAddMutesFromGroup(g, {""}, 5); }, {"mutesAdded g1 [] 5"},
         [](L& l) { l.onAddMutesFromGroup(nullptr, {"a"}, 5); }},
        {"mutes removed", [g](L& l) { l.onRemoveMutesFromGroup(g, {"", "a"}); }, {"mutesRemoved g1 [a]"},
         [g](L& l) { l.onRemoveMutesFromGroup(g, {}); }},
        {"admin added", [g](L& l) { l.onAddAdminFromGroup(g, "bob"); }, {"adminAdded g1 bob"},
         [g](L& l) { l.onAddAdminFromGroup(g, ""); }},
        {"admin removed", [g](L& l) { l.onRemoveAdminFromGroup(g, "bob"); }, {"adminRemoved g1 bob"},
         [](L& l) { l.onRemoveAdminFromGroup(nullptr, "bob"); }},
        {"owner", [g](L& l) { l.onAssignOwnerFromGroup(g, "bob", "olga"); }, {"owner g1 bob olga"},
         [g](L& l) { l.onAssignOwnerFromGroup(g, "bob", ""); }},
        {"member joined", [g](L& l) { l.onMemberJoinedGroup(g, "bob"); }, {"userDidJoinGroup g1 bob"},
         [g](L& l) { l.onMemberJoinedGroup(g, ""); }},
        {"member left", [g](L& l) { l.onMemberLeftGroup(g, "bob"); }, {"userDidLeaveGroup g1 bob"},
         [](L& l) { l.onMemberLeftGroup(nullptr, "bob"); }},
        {"announcement", [g](L& l) { l.onUpdateAnnouncementFromGroup(g, "read"); }, {"announcement g1 read"},
         [](L& l) { l.onUpdateAnnouncementFromGroup(nullptr, "read"); }},
        {"announcement cleared", [g](L& l) { l.onUpdateAnnouncementFromGroup(g, ""); }, {"announcement g1 none"},
         nullptr},
        {"file added", [g, file](L& l) { l.onUploadSharedFileFromGroup(g, file); }, {"fileAdded g1 f1"},
         [g](L& l) { l.onUploadSharedFileFromGroup(g, nullptr); }},
        {"file removed", [g](L& l) { l.onDeleteSharedFileFromGroup(g, "f1"); }, {"fileRemoved g1 f1"},
         [g](L& l) { l.onDeleteSharedFileFromGroup(g, ""); }},
    };
}

}  // namespace

// Sends all events to two delegates, one on the main queue and one on a serial queue of its own,
// and compares the full record of each. It also covers the time before a delegate is added and
// after it is removed.
TEST(GroupBridge, EveryEventReachesEachDelegateOnItsQueueInOrder) {
    L bridge;
    auto serial = DispatchQueue::createSerial("group.bridge.test");
    auto onMain = std::make_shared<GroupEvents>(DispatchQueue::main());
    auto onSerial = std::make_shared<GroupEvents>(serial);
    // Before any delegate is added, events go nowhere.
    bridge.onMemberJoinedGroup(coreGroup("g0"), "early");
    // No queue given means the main queue; the recorder of this delegate checks exactly that.
    bridge.addDelegate(onMain, nullptr);
    bridge.addDelegate(onSerial, serial);
    // A missing delegate is ignored. It must not disturb the calls to the other two.
    bridge.addDelegate(nullptr, serial);

    Names all;
    for (const BridgeRow& row : bridgeRows()) {
        // The silent form goes first, so a call that slips through stands in front of the expected
        // ones and shifts the whole record.
        if (row.silent) row.silent(bridge);
        row.fire(bridge);
        all.insert(all.end(), row.expected.begin(), row.expected.end());
    }
    for (auto* events : {onMain.get(), onSerial.get()}) {
        // The calls arrive on other threads, so the test waits until each recorder has counted all
        // of them.
        ASSERT_TRUE(events->recorder.waitFor(static_cast<int>(all.size())));
    }
    // Reaching the count doesn't show that nothing follows. Draining both queues lets surplus
    // calls arrive before the records are compared.
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    ASSERT_TRUE(apitest::drain(serial));
    for (auto* events : {onMain.get(), onSerial.get()}) {
        EXPECT_EQ(events->recorder.calls(), all);
        EXPECT_TRUE(events->recorder.wrongQueue().empty());
    }

    // Removed means not called again.
    bridge.removeDelegate(onSerial);
    // Emptied so that the last check sees only what comes after the removal.
    onMain->recorder.clear();
    onSerial->recorder.clear();
    bridge.onMemberLeftGroup(coreGroup("g1"), "bob");
    // One more than before, since clear() empties the list of calls but doesn't set back the count
    // that is waited on.
    ASSERT_TRUE(onMain->recorder.waitFor(static_cast<int>(all.size()) + 1));
    // The removed delegate has nothing to wait for, so its queue is drained; a call still sent to
    // it would be recorded by then.
    ASSERT_TRUE(apitest::drain(serial));
    EXPECT_TRUE(onSerial->recorder.calls().empty());
}

// An application may compare the objects of both messages, so the bridge has to wrap the core
// group once per event and not once per message.
TEST(GroupBridge, BothMessagesOfAPairCarryTheSameGroupObject) {
    // Keeps the group objects themselves, because the text recorder above would lose their
    // identity.
    struct Pair : QVGroupManagerDelegate {
        std::mutex lock;
        std::vector<std::shared_ptr<QVGroup>> seen;
        Counter done;
        void didLeaveGroup(Group g, int32_t) override { keep(g); }
        void didReceiveLeavedGroup(Group g, int32_t) override { keep(g); }
        void keep(const Group& g) {
            {
                std::lock_guard<std::mutex> l(lock);
                seen.push_back(g);
            }
            // Counted after the lock is released, so the test isn't woken only to wait for the
            // lock.
            done.add();
        }
    };
    L bridge;
    auto pair = std::make_shared<Pair>();
    bridge.addDelegate(pair, nullptr);
    auto core = coreGroup("g1");
    bridge.onLeaveGroup(core, 0);
    ASSERT_TRUE(pair->done.waitFor(2));
    std::lock_guard<std::mutex> l(pair->lock);
    EXPECT_EQ(pair->seen[0], pair->seen[1]);
    // The shared object must also lead back to the very core group of the event and not to a copy.
    EXPECT_EQ(pair->seen[0]->impl(), core);
}

// Checks the way from the core through the manager: the bridge is registered with the core,
// delegates added to the manager end up in it, and it is gone again after removeGroupListener.
TEST_F(GroupManagerTest, TheManagerRegistersItsBridgeAndHandsItTheDelegates) {
    login();  // an event belongs to a login: with nobody logged in, no delegate hears it
    // The listener that the core side knows. Firing the event on it, and not on a bridge made by
    // the test, proves the registration.
    auto* listener = env.factory->mGroupListener;
    ASSERT_NE(listener, nullptr);
    auto events = std::make_shared<GroupEvents>(DispatchQueue::main());
    manager->addDelegate(events);
    manager->addDelegate(nullptr);
    // This delegate was never added. Removing it must leave the other one in place, and adding
    // null just before must not count, so exactly one remains.
    manager->removeDelegate(std::make_shared<GroupEvents>(DispatchQueue::main()));
    EXPECT_EQ(manager->delegates()->count(), 1u);
    listener->onMemberJoinedGroup(coreGroup("g1"), "bob");
    ASSERT_TRUE(events->recorder.waitFor(1));
    EXPECT_EQ(events->recorder.calls(), Names({"userDidJoinGroup g1 bob"}));
    EXPECT_TRUE(events->recorder.wrongQueue().empty());
    manager->removeDelegate(events);
    EXPECT_EQ(manager->delegates()->count(), 0u);
    // TearDown calls this again for the same manager, so a second removal has to be harmless.
    manager->removeGroupListener();
    EXPECT_EQ(env.factory->mGroupListener, nullptr);
}
