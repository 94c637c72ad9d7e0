// The chat-room model, the chat-room manager (checks, error rules, the three completion kinds,
// administration) over the recording core chat-room manager, and the chat-room event bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/QVMucSeam.h"
#include "api/ChatroomManager/QVChatroom.h"
#include "api/ChatroomManager/QVChatroomManager.h"
#include "api/ChatroomManager/QVChatroomManagerListener.h"
#include "src/muc/qvmuc.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvtaskqueue.h"
#include "tests/api/api_test_util.h"
#include "tests/support/core_test_env.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using apitest::Counter;
using apitest::Recorder;
using quorvel::platform::DispatchQueue;
using quorvel::test::CoreTestEnv;
using Names = std::vector<std::string>;
using M = QVChatroomManager;
using Error = std::shared_ptr<QVError>;

namespace {

// Gives code and text in one string, such as "201 User not login", so one comparison covers both.
// A null pointer gives "none", which keeps it apart from an error object carrying code 0.
std::string describe(const Error& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// Makes a new core room on each call. Tests that check identity through impl() must keep the
// pointer they got here.
std::shared_ptr<quorvel::QVChatroom> coreRoom(const std::string& id) {
    return std::make_shared<quorvel::QVChatroom>(id);
}

}  // namespace

// --- the model ---

TEST(ChatroomModel, ReadsTheCoreRoomAndAnswersNoneWhereThereIsNothing) {
    auto core = coreRoom("r1");
    auto* state = core->mucPrivate();
    state->setSubject("talk");
    state->setDescription("about things");
    // Set to an empty string on purpose: it has to read back as "", while the owner, which is
    // never set at this point, has to read as none.
    state->setAnnouncement("");
    state->setBans({"x", "y"});
    state->setOnlineAdmins({"adm"});
    // Each mute has a name and a number; the public list keeps the names only, here m1 and m2.
    state->setMutes({{"m1", 5}, {"m2", 6}});
    // The count is stored on its own and not derived from the list: it reads 7 although no members
    // have been set.
    state->setMembersCount(7);
    state->setMemberType(1);
    // The wrapper is made after the first round of changes and before the second, so both earlier
    // and later state are read through the same object.
    auto room = qvsdk::QVMucSeam::chatroomWithCoreImpl(core);
    EXPECT_EQ(room->chatroomId(), "r1");
    EXPECT_EQ(room->subject(), "talk");
    EXPECT_EQ(room->description(), "about things");
    EXPECT_EQ(room->announcement(), "");
    // No owner and no members: none, unlike an empty value.
    EXPECT_EQ(room->owner(), std::nullopt);
    EXPECT_EQ(room->memberList(), std::nullopt);
    EXPECT_EQ(room->adminList(), Names({"adm"}));
    EXPECT_EQ(room->muteList(), Names({"m1", "m2"}));
    EXPECT_EQ(room->blackList(), Names({"x", "y"}));
    // The lower-case name answers the ban list too.
    EXPECT_EQ(room->blacklist(), Names({"x", "y"}));
    EXPECT_EQ(room->permissionType(), QVChatroomPermissionTypeAdmin);
    EXPECT_EQ(room->occupantsCount(), 7);
    EXPECT_EQ(room->membersCount(), 7);

    // Every read goes to the core room: later changes show at once.
    state->setOwner("olga");
    state->setMembers({"a", "b"});
    // Type 1 read as admin above; 5 has to answer with the none type.
    state->setMemberType(5);
    EXPECT_EQ(room->owner(), "olga");
    // The member list can be read under several names, and they must agree whichever one a caller
    // uses.
    EXPECT_EQ(room->memberList(), room->members());
    EXPECT_EQ(room->occupants(), room->members());
    EXPECT_EQ(room->memberList()->size(), 2u);
    EXPECT_EQ(room->permissionType(), QVChatroomPermissionTypeNone);
}

TEST(ChatroomModel, AnObjectWithoutACoreRoomAndTheOptions) {
    // The plain initializer gives no object, so a room without a core has to be made through the
    // seam in the next step.
    EXPECT_EQ(QVChatroom::init(), nullptr);
    // A null core still yields a room object, and each getter has to cope with that. The
    // administration forms hand out such an object when the core call fails without a room.
    auto empty = qvsdk::QVMucSeam::chatroomWithCoreImpl(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->chatroomId(), std::nullopt);
    EXPECT_EQ(empty->subject(), std::nullopt);
    EXPECT_EQ(empty->description(), std::nullopt);
    EXPECT_EQ(empty->owner(), std::nullopt);
    EXPECT_EQ(empty->announcement(), std::nullopt);
    EXPECT_EQ(empty->memberList(), std::nullopt);
    // These lists have no "none" state, so a missing core shows as an empty list, whereas the
    // member list above can answer none.
    EXPECT_TRUE(empty->adminList().empty());
    EXPECT_TRUE(empty->blackList().empty());
    EXPECT_TRUE(empty->blacklist().empty());
    EXPECT_TRUE(empty->muteList().empty());
    EXPECT_EQ(empty->occupantsCount(), 0);
    EXPECT_EQ(empty->maxOccupantsCount(), 0);
    EXPECT_EQ(empty->permissionType(), QVChatroomPermissionTypeNone);

    auto options = QVChatroomOptions::init();
    // An untouched object reads 0, a value the setter itself does not let through, so 0 means that
    // no limit was set.
    EXPECT_EQ(options->maxUsersCount(), 0);
    // Values below 1 are raised to 1, so 0 and -5 both read back as 1, while 1 itself stays; 300
    // further down is kept as given.
    for (int64_t low : {1, 0, -5}) {
        options->setMaxUsersCount(low);
        EXPECT_EQ(options->maxUsersCount(), 1);
    }
    options->setMaxUsersCount(300);
    EXPECT_EQ(options->maxUsersCount(), 300);
}

// --- the manager ---

namespace {

class ChatroomManagerTest : public ::testing::Test {
protected:
    // Leaves nobody logged in: a test that needs a session calls login() itself, which lets others
    // check the answers given before login. The environment must be started before its client
    // pointer is taken for the manager.
    void SetUp() override {
        env.start();
        manager = qvsdk::QVManagerSeam::make<QVChatroomManager>(env.client.get(), nullptr);
        room = coreRoom("r1");
        // The scripted core now hands out this room, so tests can compare impl() with the member
        // to see that the core object was passed on.
        script().setRoom(room);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a failure in SetUp, so the manager may not exist.
        if (!manager) return;
        manager->removeChatroomListener();
        // A request made without a completion may still be inside the core fakes on the global
        // queue; its task holds the manager until it ends. The fakes go with the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // A request that never ends shows up as a failure after the deadline instead of hanging
        // the whole run.
        EXPECT_EQ(manager.use_count(), 1) << "a request of the test is still running";
    }
    // ASSERT_EQ leaves only this helper when it fails, not the test that called it.
    void login() { ASSERT_EQ(env.login()->mErrorCode, 0); }
    // Returns the recorded core calls of one operation. The closing colon ends the name, so an
    // operation whose name merely begins the same way is not counted.
    std::vector<std::string> calls(const std::string& operation) {
        return env.events->matching("chatroom." + operation + ":");
    }
    // Sets what the core answers: fail(operation, code, text) makes an operation fail, and the
    // tests pass code 0 to take that back.
    quorvel::test::ManagerScript& script() { return *env.factory->chatroomScript; }

    // Declared before the manager so that it is destroyed after it: the manager was made with a
    // raw pointer to this environment's client.
    CoreTestEnv env;
    std::shared_ptr<QVChatroomManager> manager;
    std::shared_ptr<quorvel::QVChatroom> room;
};

// What a synchronous form gave: whether it has a result, and the error.
struct Outcome {
    // Stays false for forms whose return value is not looked at, such as leaving and destroying.
    bool hasResult = false;
    Error error;
};

// One row for a synchronous form. The test loop takes from it which core operation to watch and
// make fail, which wording to expect for an empty id, and how errors are to come out.
struct SyncCase {
    // Used both to script a failure and to find the recorded call, so it has to match the core's
    // operation name exactly.
    const char* core;
    const char* idText;  // null: no room id
    // Forms without a room id take the argument and ignore it, which lets the loop call each row
    // the same way.
    std::function<Outcome(M&, const std::string& id)> call;
    // Rows without an exemption hold 0, which matches neither of the codes 701 and 702 that the
    // loop tries.
    int exempt;              // core code that counts as success
    bool resultWithError;    // a result comes also with the core's error
};

// Takes anything that converts to bool, such as a shared pointer. Lists and strings do not
// convert, so their rows pass !empty() instead.
template <class Result>
Outcome outcome(const Result& result, const Error& error) {
    Outcome o;
    o.hasResult = static_cast<bool>(result);
    o.error = error;
    return o;
}

std::vector<SyncCase> syncCases() {
    // The id error has two wordings depending on the form, and the test compares the full text, so
    // each row must name the one its form gives.
    const char* upper = "Chatroom ID invalid";
    const char* lower = "Chatroom id is invalid";
    return {
        {"fetchAllChatrooms", nullptr,
         [](M& m, const std::string&) {
             // A fresh null pointer in each call, so an error seen afterwards was set by this call
             // and not left over from an earlier one.
             Error e;
             auto rooms = m.getAllChatroomsFromServerWithError(&e);
             // A list always comes back, so only a non-empty one counts as a result.
             return outcome(!rooms.empty(), e);
         },
         0, false},
        {"fetchChatroomsWithPage", nullptr,
         [](M& m, const std::string&) {
             Error e;
             auto page = m.getChatroomsFromServerWithPage(1, 20, &e);
             return outcome(page, e);
         },
         0, false},
        {"createChatroom", nullptr,
         [](M& m, const std::string&) {
             Error e;
             // Creating takes no room id, so the loop skips the id checks for this row.
             auto r = m.createChatroomWithSubject("s", "d", {}, "m", 10, &e);
             return outcome(r, e);
         },
         0, false},
        {"joinChatroom", upper,
         [](M& m, const std::string& id) {
             Error e;
             // With 701, joining reports no error and still returns the room; the loop checks both
             // halves.
             auto r = m.joinChatroom(id, &e);
             return outcome(r, e);
         },
         701, false},
        {"leaveChatroom", upper,
         [](M& m, const std::string& id) {
             Error e;
             // The return value is left out of the outcome, so the error alone decides. The exempt
             // code is 702 here, and 701 is still an error.
             m.leaveChatroom(id, &e);
             return outcome(false, e);
         },
         702, false},
        {"destroyChatroom", lower, [](M& m, const std::string& id) { return outcome(false, m.destroyChatroom(id)); }, 0,
         false},
        {"fetchChatroomSpecification", upper,
         [](M& m, const std::string& id) {
             Error e;
             auto r = m.getChatroomSpecificationFromServerWithId(id, &e);
             return outcome(r, e);
         },
         0, false},
        {"fetchChatroomSpecification", upper,
         [](M& m, const std::string& id) {
             Error e;
             // Shares its core operation with the row above but passes the include flag. The loop
             // compares the recorded call only up to the room id, so the flag does not affect it.
             auto r = m.fetchChatroomInfo(id, true, &e);
             return outcome(r, e);
         },
         0, false},
        {"fetchChatroomMembers", lower,
         [](M& m, const std::string& id) {
             Error e;
             auto r = m.getChatroomMemberListFromServerWithId(id, "", 20, &e);
             // The result object alone is not enough: it must carry names. That is why the test
             // scripts names for this operation before the loop.
             return outcome(r && !r->list.empty(), e);
         },
         0, true},
        {"fetchChatroomBans", lower,
         [](M& m, const std::string& id) {
             Error e;
             // This form keeps its result beside an error, so the ban list must stay non-empty
             // when the core call fails.
             auto r = m.getChatroomBlacklistFromServerWithId(id, 1, 20, &e);
             return outcome(!r.empty(), e);
         },
         0, true},
        {"fetchChatroomMutes", lower,
         [](M& m, const std::string& id) {
             Error e;
             auto r = m.getChatroomMuteListFromServerWithId(id, 1, 20, &e);
             return outcome(!r.empty(), e);
         },
         0, true},
        {"fetchChatroomAnnouncement", lower,
         [](M& m, const std::string& id) {
             Error e;
             // The announcement comes back as plain text, so the scripted text must not be empty
             // or this row would seem to have no result.
             auto r = m.getChatroomAnnouncementWithId(id, &e);
             return outcome(!r.empty(), e);
         },
         0, true},
    };
}

}  // namespace

TEST_F(ChatroomManagerTest, EverySynchronousFormChecksLoginThenIdAndMapsTheCoreError) {
    const auto cases = syncCases();
    // Before login: 201 first, even for an empty id; the core hears nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.core);
        auto o = c.call(*manager, "");
        EXPECT_EQ(describe(o.error), "201 User not login");
        EXPECT_FALSE(o.hasResult);
    }
    // A shortened name covers the whole group of operations beginning with "f", that is, the
    // fetches.
    EXPECT_TRUE(env.events->matching("chatroom.f").empty());
    EXPECT_TRUE(env.events->matching("chatroom.join").empty());
    EXPECT_TRUE(env.events->matching("chatroom.create").empty());
    // The lookup needs a login as well: the core has this room, yet nothing is returned.
    EXPECT_EQ(manager->_getCharroomWithId("r1"), nullptr);

    login();
    // The members, bans, mutes and announcement rows expect a result together with an error. With
    // nothing scripted their lists and text would be empty and count as no result.
    script().setNames("fetchChatroomMembers", {"a"});
    script().setNames("fetchChatroomBans", {"b"});
    script().setMutes({{"c", 1}});
    script().setText("news");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.core);
        // Two rows share fetchChatroomSpecification, so without clearing, the second would also
        // count the calls of the first.
        env.events->clear();
        if (c.idText) {
            auto o = c.call(*manager, "");
            EXPECT_EQ(describe(o.error), std::string("700 ") + c.idText);
            EXPECT_FALSE(o.hasResult);
            // The id check has to stop the request before it leaves the manager.
            EXPECT_TRUE(calls(c.core).empty());
        }
        // Success.
        auto ok = c.call(*manager, "r1");
        EXPECT_EQ(ok.error, nullptr);
        // Exactly one core call, and a stop otherwise, since the next check reads element 0.
        ASSERT_EQ(calls(c.core).size(), 1u);
        if (c.idText) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Further arguments may follow the id, as in
            // "chatroom.fetchChatroomMembers:r1||20".
            EXPECT_EQ(calls(c.core)[0].rfind(std::string("chatroom.") + c.core + ":r1", 0), 0u);
        }

        // A core code outside the public list becomes 1; a result only where the form keeps one.
        script().fail(c.core, 306, "nope");
        auto failed = c.call(*manager, "r1");
        EXPECT_EQ(describe(failed.error), "1 nope");
        EXPECT_EQ(failed.hasResult, c.resultWithError);

        // 701 and 702 pass only where exempt.
        for (int code : {701, 702}) {
            // Leaving shows both branches: 701 gives "701 state" and 702 gives no error. Where a
            // code is not exempt it keeps its number, unlike 306 above, which turned into 1.
            script().fail(c.core, code, "state");
            auto o = c.call(*manager, "r1");
            if (code == c.exempt) {
                EXPECT_EQ(o.error, nullptr) << code;
            } else {
                EXPECT_EQ(describe(o.error), std::to_string(code) + " state");
            }
        }
        // Exempt on join: the room comes back.
        if (c.exempt == 701) {
            script().fail(c.core, 701);
            EXPECT_TRUE(c.call(*manager, "r1").hasResult);
        }
        // Takes the failure back before the next row, which may use the same operation and begins
        // by expecting success.
        script().fail(c.core, 0);
    }
    // After login, the room store answers.
    auto stored = manager->_getCharroomWithId("r1");
    ASSERT_NE(stored, nullptr);
    // The stored room wraps the same core object that the script was given.
    EXPECT_EQ(stored->impl(), room);
    EXPECT_EQ(manager->_getCharroomWithId(""), nullptr);
}

TEST_F(ChatroomManagerTest, CreateSendsOpenStyleAndNonEmptyInviteesAndListsConvert) {
    login();
    Error error;
    // The empty invitee is left out, so {"a", "", "b"} is sent as [a,b]. The empty subject and the
    // empty fourth argument are not errors and stay as empty fields in the recorded call.
    auto created = manager->createChatroomWithSubject("", "desc", {"a", "", "b"}, "", 50, &error);
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->impl(), room);
    EXPECT_EQ(calls("createChatroom"), Names({"chatroom.createChatroom:|desc||3|50|open|[a,b]"}));

    // The member list with an empty cursor sends an empty one; the next cursor comes back.
    script().setNames("fetchChatroomMembers", {"m1", "m2"});
    // The scripted text serves as the next cursor for this operation; in the announcement tests
    // the same setting supplies the announcement.
    script().setText("next");
    auto page = manager->getChatroomMemberListFromServerWithId("r1", "", 20, &error);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->list, Names({"m1", "m2"}));
    EXPECT_EQ(page->cursor, "next");
    // The empty field between the two bars is the cursor, followed by the page size of 20.
    EXPECT_EQ(calls("fetchChatroomMembers"), Names({"chatroom.fetchChatroomMembers:r1||20"}));

    // All rooms skip empty pointers; the page keeps the core's count.
    EXPECT_EQ(manager->getAllChatroomsFromServerWithError().size(), 2u);
    auto rooms = manager->getChatroomsFromServerWithPage(2, 5);
    ASSERT_NE(rooms, nullptr);
    EXPECT_EQ(rooms->list.size(), 1u);
    // The count is 42 with a single room in the list, so it is taken from the core and not from
    // the size of the list.
    EXPECT_EQ(rooms->count, 42);
    EXPECT_EQ(calls("fetchChatroomsWithPage"), Names({"chatroom.fetchChatroomsWithPage:2|5"}));
    // Mutes lose their expiry.
    script().setMutes({{"x", 100}, {"y", 200}});
    EXPECT_EQ(manager->getChatroomMuteListFromServerWithId("r1", 1, 10), Names({"x", "y"}));
}

TEST_F(ChatroomManagerTest, TheAnnouncementErrorReachesTheOutParameterAndTheCompletion) {
    login();
    Error error;
    // The text is returned by value, so "" alone cannot tell a failure from an empty announcement;
    // the caller has to look at the error.
    EXPECT_EQ(manager->getChatroomAnnouncementWithId("", &error), "");
    EXPECT_EQ(describe(error), "700 Chatroom id is invalid");
    Counter done;
    std::string seen;
    bool onMain = false;
    // The completion writes to locals by reference, so the test must not leave this scope before
    // the counter says it has run.
    manager->getChatroomAnnouncementWithId("", [&](std::string text, Error e) {
        seen = text + "/" + describe(e);
        // Has to be asked inside the completion, as only there is the current queue the one that
        // delivered the result.
        onMain = DispatchQueue::main()->isCurrent();
        // Counted last, so the text and the flag are already set when waitFor returns.
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    // The slash comes first because the text before it is empty.
    EXPECT_EQ(seen, "/700 Chatroom id is invalid");
    EXPECT_TRUE(onMain);
    // The log is empty after both forms, so neither the synchronous nor the asynchronous one
    // passed the bad id on.
    EXPECT_TRUE(calls("fetchChatroomAnnouncement").empty());
}

TEST_F(ChatroomManagerTest, KindCPassesTheCoreCodesAndSkipsTheApiChecks) {
    // Before login the request still reaches the core, which answers with its own code and text.
    script().fail("joinChatroom", 201, "core: no session");
    // Collects what one completion delivered. Each request uses its own object, so a later answer
    // cannot overwrite an earlier one before it has been compared.
    struct Seen {
        std::shared_ptr<QVChatroom> room;
        std::string error;
        bool onMain = false;
        Counter done;
    };
    // Builds a completion bound to one Seen object by reference. That object must live until its
    // counter has been reached, which is why each use below waits before reading.
    auto into = [](Seen& s) {
        return [&s](std::shared_ptr<QVChatroom> r, Error e) {
            s.room = r;
            s.error = describe(e);
            s.onMain = DispatchQueue::main()->isCurrent();
            s.done.add();
        };
    };
    Seen before;
    manager->joinChatroom("r1", into(before));
    ASSERT_TRUE(before.done.waitFor(1));
    EXPECT_EQ(before.error, "201 core: no session");
    EXPECT_TRUE(before.onMain);

    // 701 is no error and gives the room; an empty id reaches the core as it is.
    script().fail("joinChatroom", 701, "joined");
    Seen joined;
    // The synchronous form would refuse this id with 700; here the request goes out and is
    // recorded with nothing after the colon.
    manager->joinChatroom("", into(joined));
    ASSERT_TRUE(joined.done.waitFor(1));
    EXPECT_EQ(joined.error, "none");
    ASSERT_NE(joined.room, nullptr);
    EXPECT_EQ(joined.room->impl(), room);
    // The join made before login is still in the log, so only the last entry belongs to this
    // request.
    EXPECT_EQ(calls("joinChatroom").back(), "chatroom.joinChatroom:");

    // Room-details forms: the include flag passes; a core code outside the list becomes 1; no
    // room from the core gives none.
    script().fail("fetchChatroomSpecification", 306, "odd");
    // From here the core supplies no room, so the completion gets a null pointer; the
    // administration forms answer the same situation with an empty room object.
    script().setRoom(nullptr);
    Seen spec;
    // The true flag is recorded as "members", while the form without a flag further down is
    // recorded as "plain".
    manager->getChatroomSpecificationFromServerByID("r9", true, into(spec));
    ASSERT_TRUE(spec.done.waitFor(1));
    EXPECT_EQ(spec.error, "1 odd");
    EXPECT_EQ(spec.room, nullptr);
    EXPECT_EQ(calls("fetchChatroomSpecification").back(), "chatroom.fetchChatroomSpecification:r9|members");

    // Without a completion the request still runs.
    manager->getChatroomSpecificationFromServerWithId("r8", M::RoomCompletion());
    // With no completion to wait for, the core's own log is the only sign that the request was
    // made.
    EXPECT_TRUE(env.events->waitFor("chatroom.fetchChatroomSpecification:r8|plain", 1, 20000));
}

TEST_F(ChatroomManagerTest, KindBPageFormWithoutCompletionMakesNoCallTheAllRoomsFormDoes) {
    // Kind B makes no login check of its own: the core's answer decides.
    script().fail("fetchAllChatrooms", 300, "no network");
    Counter done;
    std::string seen;
    manager->getAllChatroomsFromServerWithCompletion([&](M::Rooms rooms, Error e) {
        seen = std::to_string(rooms.size()) + " " + describe(e);
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(seen, "0 300 no network");

    // Drops the failed request above, so the wait below can be satisfied only by a new all-rooms
    // call.
    env.events->clear();
    script().fail("fetchAllChatrooms", 0);
    // A page nobody can receive is not requested at all. The all-rooms form on the next line is
    // different and reaches the core even with an empty completion.
    manager->getChatroomsFromServerWithPage(1, 10, M::PageCompletion());
    manager->getAllChatroomsFromServerWithCompletion(M::RoomsCompletion());
    ASSERT_TRUE(env.events->waitFor("chatroom.fetchAllChatrooms:", 1, 20000));
    // The marker: a page request with a completion comes back; only it reached the core.
    Counter paged;
    M::RoomPage page;
    // Asks for page 3 while the request without a completion asked for page 1, so a stray call
    // would show up as "1|10" in the log.
    manager->getChatroomsFromServerWithPage(3, 10, [&](M::RoomPage p, Error) {
        page = p;
        paged.add();
    });
    ASSERT_TRUE(paged.waitFor(1));
    EXPECT_EQ(calls("fetchChatroomsWithPage"), Names({"chatroom.fetchChatroomsWithPage:3|10"}));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->count, 42);
}

TEST_F(ChatroomManagerTest, KindARunsTheSynchronousFormAndOlderFormsSplitTheOutcome) {
    // Before login, the checks of the synchronous form apply.
    Counter done;
    std::vector<std::string> seen;
    // Completions run outside the test's thread, so access to the list is guarded while they
    // append to it.
    std::mutex m;
    auto note = [&](const std::string& s) {
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        }
        // Counted after the lock is released: the test may end (and `m` go) once the count is reached.
        done.add();
    };
    // Made before login, so the synchronous form's login check refuses it, although the id is
    // good.
    manager->leaveChatroom("r1", [&](Error e) { note("leave " + describe(e)); });
    ASSERT_TRUE(done.waitFor(1));
    login();
    // Logged in by now, so the next check in line, the one for the id, gives the answer.
    manager->destroyChatroom("", [&](Error e) { note("destroy " + describe(e)); });
    // Waiting after each request fixes the order of the entries, which are compared as a sequence
    // at the end.
    ASSERT_TRUE(done.waitFor(2));
    // 702 is exempt on leaving, so the success callback runs; it gets no room, which makes the
    // entry "left" and not "left with room".
    script().fail("leaveChatroom", 702);
    // The older form takes two callbacks and must call just one of them, so each request adds a
    // single entry and raises the count by one.
    manager->asyncLeaveChatroom("r1", [&](std::shared_ptr<QVChatroom> r) { note(r ? "left with room" : "left"); },
                                [&](Error e) { note("failed " + describe(e)); });
    ASSERT_TRUE(done.waitFor(3));
    // Not an exempt code on joining, so the failure callback gets it with number and text
    // unchanged.
    script().fail("joinChatroom", 704, "full");
    manager->asyncJoinChatroom("r1", [&](std::shared_ptr<QVChatroom>) { note("joined"); },
                               [&](Error e) { note("join failed " + describe(e)); });
    ASSERT_TRUE(done.waitFor(4));
    EXPECT_EQ(seen, Names({"leave 201 User not login", "destroy 700 Chatroom id is invalid", "left",
                           "join failed 704 full"}));
    // Without a completion the synchronous form still runs.
    manager->unmuteMembers({"u"}, "r5", M::RoomCompletion());
    EXPECT_TRUE(env.events->waitFor("chatroom.unmuteChatroomMembers:r5|[u]", 1, 20000));
}

// --- administration ---

TEST_F(ChatroomManagerTest, AdministrationPlacesTheIdConvertsMembersAndReturnsTheRoomWithTheError) {
    // One row for an administration call: the core operation, the synchronous form, the arguments
    // the core should record after its name, and the asynchronous form of the same request.
    struct Case {
        const char* core;
        std::function<std::shared_ptr<QVChatroom>(M&, const std::string& id, Error*)> call;
        std::string sent;  // what the core receives for room "r1"
        // Must send the same request as the synchronous form, because the failure scripted for
        // that one is used again to check this one.
        std::function<void(M&, const std::string& id, M::RoomCompletion)> async;
    };
    // The empty entry in the middle shows how members are converted: most rows send [a,b], but
    // muting passes the list as it is and sends [a,,b]. The lambdas capture this list by
    // reference.
    const Names members = {"a", "", "b"};
    // Several rows pass an empty subject, name or text on purpose. Only the room id is checked for
    // being empty, so those values still reach the core, as in "r1|". Unblocking with no members
    // is sent too, as "r1|[]".
    const std::vector<Case> cases = {
        {"changeChatroomSubject", [](M& m, const std::string& id, Error* e) { return m.updateSubject("", id, e); },
         "r1|", [](M& m, const std::string& id, M::RoomCompletion c) { m.updateSubject("", id, std::move(c)); }},
        {"changeChatroomDescription",
         [](M& m, const std::string& id, Error* e) { return m.updateDescription("about", id, e); }, "r1|about",
         [](M& m, const std::string& id, M::RoomCompletion c) { m.updateDescription("about", id, std::move(c)); }},
        {"removeChatroomMembers", [&](M& m, const std::string& id, Error* e) { return m.removeMembers(members, id, e); },
         "r1|[a,b]",
         [&](M& m, const std::string& id, M::RoomCompletion c) { m.removeMembers(members, id, std::move(c)); }},
        {"blockChatroomMembers", [&](M& m, const std::string& id, Error* e) { return m.blockMembers(members, id, e); },
         "r1|[a,b]",
         [&](M& m, const std::string& id, M::RoomCompletion c) { m.blockMembers(members, id, std::move(c)); }},
        {"unblockChatroomMembers",
         [&](M& m, const std::string& id, Error* e) { return m.unblockMembers(members, id, e); }, "r1|[a,b]",
         [&](M& m, const std::string& id, M::RoomCompletion c) { m.unblockMembers(members, id, std::move(c)); }},
        {"unblockChatroomMembers", [&](M& m, const std::string& id, Error* e) { return m.unblockMembers({}, id, e); },
         "r1|[]", [&](M& m, const std::string& id, M::RoomCompletion c) { m.unblockMembers({}, id, std::move(c)); }},
        {"transferChatroomOwner",
         [](M& m, const std::string& id, Error* e) { return m.updateChatroomOwner(id, "", e); }, "r1|",
         [](M& m, const std::string& id, M::RoomCompletion c) { m.updateChatroomOwner(id, "", std::move(c)); }},
        {"addChatroomAdmin", [](M& m, const std::string& id, Error* e) { return m.addAdmin("", id, e); }, "r1|",
         [](M& m, const std::string& id, M::RoomCompletion c) { m.addAdmin("", id, std::move(c)); }},
        {"removeChatroomAdmin", [](M& m, const std::string& id, Error* e) { return m.removeAdmin("ann", id, e); },
         "r1|ann", [](M& m, const std::string& id, M::RoomCompletion c) { m.removeAdmin("ann", id, std::move(c)); }},
        {"muteChatroomMembers",
         [&](M& m, const std::string& id, Error* e) { return m.muteMembers(members, 600000, id, e); },
         "r1|[a,,b]|600000",
         [&](M& m, const std::string& id, M::RoomCompletion c) { m.muteMembers(members, 600000, id, std::move(c)); }},
        {"unmuteChatroomMembers",
         [&](M& m, const std::string& id, Error* e) { return m.unmuteMembers(members, id, e); }, "r1|[a,b]",
         [&](M& m, const std::string& id, M::RoomCompletion c) { m.unmuteMembers(members, id, std::move(c)); }},
        {"updateChatroomAnnouncement",
         [](M& m, const std::string& id, Error* e) { return m.updateChatroomAnnouncementWithId(id, "", e); }, "r1|",
         [](M& m, const std::string& id, M::RoomCompletion c) {
             // The room id comes first in this form and in the owner change, while the other forms
             // take it after the value; swapping them would send the empty text as the id.
             m.updateChatroomAnnouncementWithId(id, "", std::move(c));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.core);
        env.events->clear();
        Error error;
        // True only in the first pass, so the check before login runs for the first row and the
        // remaining rows find the session already open.
        if (!env.client->isLoggedIn()) {
            EXPECT_EQ(c.call(*manager, "r1", &error), nullptr);
            EXPECT_EQ(describe(error), "201 User not login");
            login();
            env.events->clear();
        }
        // The previous pass ended with a failing answer and no room, so both have to be set up
        // anew before success can be expected.
        script().clear();
        script().setRoom(room);
        // The room id's place: empty there gives 700 without a core call.
        EXPECT_EQ(c.call(*manager, "", &error), nullptr);
        EXPECT_EQ(describe(error), "700 Chatroom id is invalid");
        EXPECT_TRUE(calls(c.core).empty());

        auto changed = c.call(*manager, "r1", &error);
        // The variable still held the 700 error from the call above, so a successful call has to
        // reset it to null.
        EXPECT_EQ(error, nullptr);
        ASSERT_NE(changed, nullptr);
        EXPECT_EQ(changed->impl(), room);
        EXPECT_EQ(calls(c.core), Names({std::string("chatroom.") + c.core + ":" + c.sent}));

        // A failing core call: a room object and the error; with no room from the core, an empty one.
        script().fail(c.core, 603, "not allowed");
        script().setRoom(nullptr);
        auto failed = c.call(*manager, "r1", &error);
        EXPECT_EQ(describe(error), "603 not allowed");
        // The caller gets an object even on failure, so the error must be used to detect it, not
        // the pointer.
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->impl(), nullptr);
        EXPECT_EQ(failed->permissionType(), QVChatroomPermissionTypeNone);

        Counter done;
        std::string seen;
        // The core still fails with 603 and gives no room, so "room 603 not allowed" shows that
        // the asynchronous form also delivers an object together with the error.
        c.async(*manager, "r1", [&](std::shared_ptr<QVChatroom> r, Error e) {
            seen = std::string(r ? "room " : "none ") + describe(e);
            done.add();
        });
        ASSERT_TRUE(done.waitFor(1));
        EXPECT_EQ(seen, "room 603 not allowed");
    }
}

// --- the event bridge ---

namespace {

class RoomDelegate : public QVChatroomManagerDelegate {
public:
    // Keeps only a reference, so the recorder must outlive the delegate; the tests declare the
    // recorder first for that reason.
    explicit RoomDelegate(Recorder& recorder) : r(recorder) {}
    // A missing room and a room without an id both give "?", so a bad argument shows in the
    // comparison instead of crashing the test.
    static std::string id(const Room& room) { return room && room->chatroomId() ? *room->chatroomId() : "?"; }
    // Brackets around each name would make an empty one visible as "[]". The list {"a", "", "c"}
    // is expected as "[a][c]", so the bridge has to drop the empty entry.
    static std::string list(const Names& names) {
        std::string out;
        for (const auto& n : names) out += "[" + n + "]";
        return out;
    }
    void userDidJoinChatroom(Room c, const std::string& u) override { r.note("userDidJoinChatroom " + id(c) + " " + u); }
    void userDidLeaveChatroom(Room c, const std::string& u) override {
        r.note("userDidLeaveChatroom " + id(c) + " " + u);
    }
    void didDismissFromChatroom(Room c, int reason) override {
        r.note("didDismissFromChatroom " + id(c) + " " + std::to_string(reason));
    }
    void chatroomMuteListDidUpdateAddedMutedMembersMuteExpire(Room c, const Names& n, int64_t expire) override {
        r.note("addedMuted " + id(c) + " " + list(n) + " " + std::to_string(expire));
    }
    void chatroomMuteListDidUpdateRemovedMutedMembers(Room c, const Names& n) override {
        r.note("removedMuted " + id(c) + " " + list(n));
    }
    void chatroomAdminListDidUpdateAddedAdmin(Room c, const std::string& a) override {
        r.note("addedAdmin " + id(c) + " " + a);
    }
    void chatroomAdminListDidUpdateRemovedAdmin(Room c, const std::string& a) override {
        r.note("removedAdmin " + id(c) + " " + a);
    }
    // Labels the two names, because both are plain strings and a swap would otherwise be easy to
    // miss.
    void chatroomOwnerDidUpdate(Room c, const std::string& n, const std::string& o) override {
        r.note("owner " + id(c) + " new=" + n + " old=" + o);
    }
    // Text is noted in quotes, so an announcement of "" would differ from none. The bridge is
    // expected to turn an empty core text into none.
    void chatroomAnnouncementDidUpdate(Room c, const std::optional<std::string>& a) override {
        r.note("announcement " + id(c) + " " + (a ? "\"" + *a + "\"" : "none"));
    }
    // The older names for joining, leaving and being removed follow. The mute, admin, owner and
    // announcement events have a single name each.
    void didReceiveUserJoinedChatroom(Room c, const std::string& u) override {
        r.note("didReceiveUserJoinedChatroom " + id(c) + " " + u);
    }
    void didReceiveUserLeavedChatroom(Room c, const std::string& u) override {
        r.note("didReceiveUserLeavedChatroom " + id(c) + " " + u);
    }
    void didReceiveKickedFromChatroom(Room c, int reason) override {
        r.note("didReceiveKickedFromChatroom " + id(c) + " " + std::to_string(reason));
    }
    Recorder& r;
};

}  // namespace

TEST(ChatroomBridge, EveryCoreEventAsDelegateCalls) {
    using quorvel::QVMuc;
    auto room = coreRoom("r1");
    // One row: an event raised on the bridge and the calls both delegates should get; an empty
    // list means that nothing may be sent.
    struct Case {
        std::function<void(qvsdk::QVChatroomManagerListener&)> event;
        Names calls;
    };
    // Empty input is treated differently by event. An empty member name on joining is still sent,
    // and an empty announcement is sent as none, but empty mute lists and empty admin names send
    // nothing. For leaving, a destroyed room gives reason 1, and both kicked reasons give 0. The
    // rows with a null room expect silence.
    const std::vector<Case> cases = {
        {[&](auto& b) { b.onLeaveChatroom(room, QVMuc::LEAVE_REASON_DESTROYED); },
         {"didDismissFromChatroom r1 1", "didReceiveKickedFromChatroom r1 1"}},
        {[&](auto& b) { b.onLeaveChatroom(room, QVMuc::LEAVE_REASON_KICKED); },
         {"didDismissFromChatroom r1 0", "didReceiveKickedFromChatroom r1 0"}},
        {[&](auto& b) { b.onLeaveChatroom(room, QVMuc::LEAVE_REASON_KICKED_OFFLINE); },
         {"didDismissFromChatroom r1 0", "didReceiveKickedFromChatroom r1 0"}},
        {[&](auto& b) { b.onMemberJoinedChatroom(room, "bob"); },
         {"userDidJoinChatroom r1 bob", "didReceiveUserJoinedChatroom r1 bob"}},
        {[&](auto& b) { b.onMemberJoinedChatroom(room, ""); },
         {"userDidJoinChatroom r1 ", "didReceiveUserJoinedChatroom r1 "}},
        {[&](auto& b) { b.onMemberLeftChatroom(room, "bob"); },
         {"userDidLeaveChatroom r1 bob", "didReceiveUserLeavedChatroom r1 bob"}},
        {[&](auto& b) { b.onAddMutesFromChatroom(room, {"a", "", "c"}, 4638873600000); },
         {"addedMuted r1 [a][c] 4638873600000"}},
        {[&](auto& b) { b.onAddMutesFromChatroom(room, {}, 5); }, {}},
        {[&](auto& b) { b.onRemoveMutesFromChatroom(room, {"a"}); }, {"removedMuted r1 [a]"}},
        {[&](auto& b) { b.onRemoveMutesFromChatroom(room, {}); }, {}},
        {[&](auto& b) { b.onAddAdminFromChatroom(room, ""); }, {}},
        {[&](auto& b) { b.onAddAdminFromChatroom(room, "ann"); }, {"addedAdmin r1 ann"}},
        {[&](auto& b) { b.onRemoveAdminFromChatroom(room, ""); }, {}},
        {[&](auto& b) { b.onRemoveAdminFromChatroom(room, "ann"); }, {"removedAdmin r1 ann"}},
        {[&](auto& b) { b.onAssignOwnerFromChatroom(room, "new", "old"); }, {"owner r1 new=new old=old"}},
        {[&](auto& b) { b.onUpdateAnnouncementFromChatroom(room, ""); }, {"announcement r1 none"}},
        {[&](auto& b) { b.onUpdateAnnouncementFromChatroom(room, "hello"); }, {"announcement r1 \"hello\""}},
        {[&](auto& b) { b.onMemberJoinedChatroom(nullptr, "bob"); }, {}},
        {[&](auto& b) { b.onLeaveChatroom(nullptr, QVMuc::LEAVE_REASON_DESTROYED); }, {}},
        {[&](auto& b) { b.onUpdateAnnouncementFromChatroom(nullptr, "x"); }, {}},
        {[&](auto& b) { b.onAssignOwnerFromChatroom(nullptr, "a", "b"); }, {}},
    };

    // The events are raised on this thread, which serves neither delegate, so a call made directly
    // from the raising thread would count as being on the wrong queue.
    quorvel::QVTaskQueue::QVTaskQueueThread thread("CallbackTaskQueue");
    qvsdk::QVChatroomManagerListener bridge;
    auto queueA = DispatchQueue::createSerial("rooms-a");
    // Declared ahead of the delegates, which hold references to them.
    Recorder a(queueA), b(DispatchQueue::main());
    auto first = std::make_shared<RoomDelegate>(a);
    auto second = std::make_shared<RoomDelegate>(b);
    bridge.addDelegate(first, queueA);
    // The null queue stands for the main queue, which is the one the second recorder was built
    // with.
    bridge.addDelegate(second, nullptr);

    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index++));
        a.clear();
        b.clear();
        // Taken after clearing and used as the base for the waits, so these do not depend on
        // whether clearing resets the count.
        const int before = a.count();
        const int beforeB = b.count();
        // Tells the test that the event call has returned. Draining any earlier could find both
        // queues empty before the event had posted anything.
        Counter raised;
        thread.executeTask([&] {
            c.event(bridge);
            raised.add();
        });
        ASSERT_TRUE(raised.waitFor(1));
        // The marker for "nothing sent": both queues drained after the event.
        ASSERT_TRUE(a.waitFor(before + static_cast<int>(c.calls.size())));
        ASSERT_TRUE(b.waitFor(beforeB + static_cast<int>(c.calls.size())));
        ASSERT_TRUE(apitest::drain(queueA));
        ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
        EXPECT_EQ(a.calls(), c.calls);
        EXPECT_EQ(b.calls(), c.calls);
    }
    EXPECT_TRUE(a.wrongQueue().empty());
    EXPECT_TRUE(b.wrongQueue().empty());
}

TEST(ChatroomBridge, EachEventGetsItsOwnRoomObjectOverTheSameCoreRoomAndATwiceAddedDelegateHearsTwice) {
    // One core room serves both events, so any difference between the delivered objects comes from
    // the bridge.
    auto room = coreRoom("r1");
    qvsdk::QVChatroomManagerListener bridge;
    auto queue = DispatchQueue::createSerial("rooms-b");
    std::vector<std::shared_ptr<QVChatroom>> seen;
    Counter got;
    class Keep : public QVChatroomManagerDelegate {
    public:
        // Stores references to the test's locals, which are declared earlier and therefore live
        // longer than this object.
        Keep(std::vector<std::shared_ptr<QVChatroom>>& s, Counter& c) : seen(s), got(c) {}
        void userDidJoinChatroom(Room r, const std::string&) override {
            // Needs no lock: both registrations share one serial queue, so the calls run one after
            // the other, and the test reads the list after draining.
            seen.push_back(r);
            got.add();
        }
        std::vector<std::shared_ptr<QVChatroom>>& seen;
        Counter& got;
    };
    auto keep = std::make_shared<Keep>(seen, got);
    // Registered twice, so the two events below make four calls.
    bridge.addDelegate(keep, queue);
    bridge.addDelegate(keep, queue);
    bridge.onMemberJoinedChatroom(room, "a");
    bridge.onMemberJoinedChatroom(room, "b");
    ASSERT_TRUE(got.waitFor(4));
    // The wait above is met by the fourth call; draining as well would reveal a fifth.
    ASSERT_TRUE(apitest::drain(queue));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]->impl(), room);
    // Entries 0 and 1 belong to the first event and 2 and 3 to the second, so this compares
    // objects from different events. The impl() checks around it show the same core room behind
    // both.
    EXPECT_NE(seen[0], seen[2]);
    EXPECT_EQ(seen[2]->impl(), room);

    bridge.removeDelegate(keep);
    // Raised after the removal, which must have ended both registrations, so the list has to stay
    // at four.
    bridge.onMemberJoinedChatroom(room, "c");
    ASSERT_TRUE(apitest::drain(queue));
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ChatroomManagerTest, TheManagerRegistersItsBridgeAndDelegatesHearCoreEvents) {
    login();  // an event belongs to a login: with nobody logged in, no delegate hears it
    // This test registers no listener with the core itself, so a pointer here means that the
    // manager has done so.
    auto* core = env.factory->mChatroomListener.load();
    ASSERT_NE(core, nullptr);
    Recorder r(DispatchQueue::main());
    auto delegate = std::make_shared<RoomDelegate>(r);
    manager->addDelegate(delegate);
    ASSERT_NE(manager->delegates(), nullptr);
    // Raised on the listener the core holds and not on the manager, so the event takes the whole
    // path through the bridge to the delegate.
    core->onAssignOwnerFromChatroom(room, "n", "o");
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_EQ(r.calls(), Names({"owner r1 new=n old=o"}));
    // TearDown will make the same call again, so a second removal has to do no harm.
    manager->removeChatroomListener();
    EXPECT_EQ(env.factory->mChatroomListener.load(), nullptr);
}

TEST_F(ChatroomManagerTest, KindAWithoutALiveManagerCompletesWithNothing) {
    // Logged in first, so that a missing session cannot be the reason for the empty answers below.
    login();
    // A manager that no shared owner holds: its weak reference cannot be taken when the queued
    // work starts, which is the case of a manager gone by then.
    std::unique_ptr<QVChatroomManager> unowned(qvsdk::QVManagerSeam::newManager<QVChatroomManager>(env.client.get(), nullptr));
    // Counts the completions: even without a manager each must still be called once, or a waiting
    // caller would never hear back.
    Counter done;
    std::vector<std::string> seen;
    std::mutex m;
    auto note = [&](const std::string& s) {
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        }
        // Counted after the lock is released: the test may end (and `m` go) once the count is reached.
        done.add();
    };
    // Without the manager, not even the id check runs: no 700, no result.
    unowned->getChatroomAnnouncementWithId("", [&](std::string text, Error e) { note("[" + text + "] " + describe(e)); });
    // The id is valid here, so with a live manager this request would reach the core; instead the
    // completion gets neither a room nor an error.
    unowned->updateSubject("s", "r1", [&](std::shared_ptr<QVChatroom> r, Error e) {
        note(std::string(r ? "room " : "none ") + describe(e));
    });
    ASSERT_TRUE(done.waitFor(2));
    // The two requests may finish in either order, so the entries are sorted before comparing; "["
    // sorts ahead of "n".
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, Names({"[] none", "none none"}));
    EXPECT_TRUE(calls("changeChatroomSubject").empty());
    // The fixture cleans up only its own manager, so this one has to take its listener away itself
    // before it is destroyed.
    unowned->removeChatroomListener();
}
