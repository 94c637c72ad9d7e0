// Two users on the local server through two client objects: a friend request accepted, the
// friend list and the blacklist, and one chat room from creation to leaving, with each side's
// delegate events in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/ChatroomManager/QVChatroomManager.h"
#include "api/ContactManager/QVContactManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/credentialstore.h"
#include "platform/userdefaults.h"
#include "tests/api/api_test_util.h"
#include "tests/api/forwarding_database.h"
#include "tests/support/test_env.h"
#include "tools/localserver/localserver.h"

using quorvel::platform::DispatchQueue;
using Names = std::vector<std::string>;

namespace {

// The accounts on the server and the options of each client must use the same key, or the logins
// would not find their accounts.
constexpr const char* kApp = "e2e#rooms";

// Every contact and room event of one user, in arrival order, each noted with its queue check.
class Events : public QVContactManagerDelegate, public QVChatroomManagerDelegate {
public:
    void friendRequestDidReceiveFromUser(const std::string& u, const std::string& m) override {
        note("friendRequestDidReceiveFromUser " + u + " " + m);
    }
    void didReceiveFriendInvitationFromUsername(const std::string& u, const std::string& m) override {
        note("didReceiveFriendInvitationFromUsername " + u + " " + m);
    }
    void friendRequestDidApproveByUser(const std::string& u) override { note("friendRequestDidApproveByUser " + u); }
    void friendshipDidAddByUser(const std::string& u) override { note("friendshipDidAddByUser " + u); }
    void userDidJoinChatroom(Room, const std::string& u) override { note("userDidJoinChatroom " + u); }
    void didReceiveUserJoinedChatroom(Room, const std::string& u) override {
        note("didReceiveUserJoinedChatroom " + u);
    }
    void userDidLeaveChatroom(Room, const std::string& u) override { note("userDidLeaveChatroom " + u); }
    void didReceiveUserLeavedChatroom(Room, const std::string& u) override {
        note("didReceiveUserLeavedChatroom " + u);
    }
    void chatroomAdminListDidUpdateAddedAdmin(Room, const std::string& a) override { note("addedAdmin " + a); }
    // Keeps only the first muted name, which is enough for a single member; an empty list is noted
    // as "addedMuted " with nothing after it.
    void chatroomMuteListDidUpdateAddedMutedMembersMuteExpire(Room, const Names& n, int64_t) override {
        note("addedMuted " + (n.empty() ? std::string() : n[0]));
    }
    // A missing announcement is noted as "announcement none", apart from an empty one, which
    // leaves nothing after the space.
    void chatroomAnnouncementDidUpdate(Room, const std::optional<std::string>& a) override {
        note("announcement " + a.value_or("none"));
    }

    // True once the exact line has been recorded, including when that happened before the call. It
    // says nothing about order or number, so the tests compare calls() as well.
    bool waitFor(const std::string& call) { return eventuallyHas(call); }
    // Returns a copy made under the lock, so the caller can compare it while further events come
    // in.
    Names calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    bool offMain() {
        std::lock_guard<std::mutex> g(mutex_);
        return offMain_;
    }

private:
    bool eventuallyHas(const std::string& call) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked before the first wait and again after each wake-up, so a line
        // noted earlier is found at once. After 20 seconds without it the result is false.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex_);
        // Sticky: one event off the main queue leaves this set for the rest of the test, so a
        // single check at the end covers all events noted so far.
        if (!DispatchQueue::main()->isCurrent()) offMain_ = true;
        calls_.push_back(call);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    Names calls_;
    bool offMain_ = false;
};

// One side of the conversation: a client, the two managers taken from it and the recorder that
// listens to both. The recorder exists from the start, so it can be registered as soon as the
// managers are there.
struct User {
    std::shared_ptr<QVClient> client;
    std::shared_ptr<QVContactManager> contacts;
    std::shared_ptr<QVChatroomManager> rooms;
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

class ContactRoomEndToEnd : public ::testing::Test {
protected:
    // The order matters: the defaults directory is set before any client exists, the server runs
    // before accounts are created, and each account exists before its user logs in.
    void SetUp() override {
        quorvel::platform::UserDefaults::setStandardDirectory(dir.path() + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        ASSERT_TRUE(server->createAccount(kApp, "alice", "alice-pw"));
        ASSERT_TRUE(server->createAccount(kApp, "bob", "bob-pw"));
        start(alice, "alice", "alice-pw");
        start(bob, "bob", "bob-pw");
    }
    // A client is null when the setup stopped early, and it may be logged out already, as bob's is
    // in the test of the second login; both cases are passed over.
    void TearDown() override {
        for (User* u : {&alice, &bob}) {
            if (u->client && u->client->isLoggedIn()) u->client->logout(false);
        }
    }
    // Brings one user from nothing to logged in and listening. The delegates are added only after
    // the login, so events of that first login can pass them by; a test about events during a
    // login has to log the same user in again.
    void start(User& user, const std::string& name, const std::string& password,
               std::shared_ptr<quorvel::QVManagerFactory> factory = nullptr) {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        // Each user gets a directory of their own, because both clients run in one process and
        // would otherwise share their files. sql() relies on this layout.
        options->setWorkPath(dir.path() + "/" + name);
        // With the lookup off, the client uses the chat and REST addresses of the local server set
        // below.
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        options->setIsAutoLogin(false);
        user.client = qvsdk::QVClientSeam::makeClient();
        if (factory) qvsdk::QVClientSeam::setManagerFactory(*user.client, factory);
        ASSERT_EQ(user.client->initializeSDKWithOptions(options), nullptr);
        ASSERT_EQ(user.client->loginWithUsernamePassword(name, password), nullptr);
        // The client hands out interfaces, and the cast gives null if the object behind one is not
        // the expected class; the checks below stop before such a pointer is used.
        user.contacts = std::dynamic_pointer_cast<QVContactManager>(user.client->contactManager());
        user.rooms = std::dynamic_pointer_cast<QVChatroomManager>(user.client->roomManager());
        ASSERT_NE(user.contacts, nullptr);
        ASSERT_NE(user.rooms, nullptr);
        // A null queue stands for the main queue here, just like leaving the argument out in the
        // next line; the offMain() checks in the tests depend on it.
        user.contacts->addDelegate(user.events, nullptr);
        user.rooms->addDelegate(user.events);
    }

    // A query on the user's database through the sqlite3 command line.
    std::string sql(const std::string& user, const std::string& query) {
        std::string output;
        const std::string file = dir.path() + "/" + user + "/quorvelDB/" + user + ".db";
        // The client may be using the same file, so the tool waits up to 10000 milliseconds for a
        // lock. Error output is merged in to show up in the failure message. The query is placed
        // in double quotes for the shell and must not contain any itself.
        const int rc = quorvel::test::runCommand("sqlite3 -batch -cmd '.timeout 10000' '" + file + "' \"" + query +
                                                     "\" 2>&1",
                                                 &output);
        EXPECT_EQ(rc, 0) << output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    // Members are destroyed in reverse order, so the directory goes last, after the users and the
    // server that work in it.
    quorvel::test::TempDir dir;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    User alice, bob;
};

}  // namespace

TEST_F(ContactRoomEndToEnd, AFriendRequestIsAcceptedAndTheListsChange) {
    ASSERT_EQ(alice.contacts->addContact("bob", "hello"), nullptr);
    // This is the second of the two callbacks for one request, so once it is there the first has
    // been recorded too.
    ASSERT_TRUE(bob.events->waitFor("didReceiveFriendInvitationFromUsername alice hello"));

    // The completion form: on the main queue, exactly once, with the name as passed.
    apitest::Counter completions;
    std::string completed;
    bool completedOnMain = false;
    // The leading space tests both directions: the request still has to find alice, while the
    // completion returns " alice" unchanged.
    bob.contacts->approveFriendRequestFromUser(" alice", [&](std::string name, std::shared_ptr<QVError> e) {
        completed = name + (e ? " " + std::to_string(e->code()) : " ok");
        completedOnMain = DispatchQueue::main()->isCurrent();
        completions.add();
    });
    ASSERT_TRUE(completions.waitFor(1));
    EXPECT_EQ(completed, " alice ok");
    EXPECT_TRUE(completedOnMain);
    // Alice must have heard of the approval before she asks for her lists, or the fetch could run
    // ahead of it.
    ASSERT_TRUE(alice.events->waitFor("friendRequestDidApproveByUser bob"));

    std::shared_ptr<QVError> error;
    EXPECT_EQ(alice.contacts->getContactsFromServerWithError(&error), Names({"bob"}));
    EXPECT_EQ(error, nullptr);
    // Reads the table directly to show that the fetched list was also stored, not just returned.
    EXPECT_EQ(sql("alice", "SELECT username FROM contact"), "bob");
    ASSERT_EQ(alice.contacts->addUserToBlackListRelationshipBoth("bob", false), nullptr);
    EXPECT_EQ(alice.contacts->getBlackListFromServerWithError(&error), Names({"bob"}));
    EXPECT_EQ(sql("alice", "SELECT username FROM blacklist"), "bob");
    ASSERT_EQ(alice.contacts->removeUserFromBlackList("bob"), nullptr);
    // An emptied blacklist is an empty list and not "none", which this form keeps for failures.
    // The stored table must be empty as well.
    EXPECT_EQ(alice.contacts->getBlackListFromServerWithError(&error), Names());
    EXPECT_EQ(sql("alice", "SELECT count(*) FROM blacklist"), "0");

    // Each side saw its events once, in order (the main queue drained after the last one).
    ASSERT_TRUE(bob.events->waitFor("friendshipDidAddByUser alice"));
    ASSERT_TRUE(alice.events->waitFor("friendshipDidAddByUser bob"));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    // Checked after the queue was drained, so a second run of the completion would have been
    // counted by now.
    EXPECT_EQ(completions.count(), 1);
    EXPECT_EQ(bob.events->calls(),
              Names({"friendRequestDidReceiveFromUser alice hello", "didReceiveFriendInvitationFromUsername alice hello",
                     "friendshipDidAddByUser alice"}));
    // Alice sent the request, so she hears of the approval and the new friendship but gets no
    // request event.
    EXPECT_EQ(alice.events->calls(), Names({"friendRequestDidApproveByUser bob", "friendshipDidAddByUser bob"}));
    EXPECT_FALSE(alice.events->offMain());
    EXPECT_FALSE(bob.events->offMain());
}

// A friend request sent while bob was away reaches him with the first sync of his next login in
// the same process, also when that sync comes before his login call has returned.
TEST_F(ContactRoomEndToEnd, AFriendRequestOfALoginsFirstSyncReachesASecondLogin) {
    // The client from the setup has to leave first, so that the request sent later finds bob away
    // and a different client object can take over his account.
    bob.client->logout(false);
    // Local to this test and unknown to the teardown, so it must be logged out here at the end.
    User again;
    auto factory = std::make_shared<apitest::HoldableLoginFactory>();
    start(again, "bob", "bob-pw", factory);
    // The login can be held only through the database the factory made, so it must exist after the
    // start.
    ASSERT_NE(factory->database, nullptr);
    // The delegates stay registered through the logout, so they are in place when the next login's
    // first sync brings the request.
    again.client->logout(false);
    ASSERT_EQ(alice.contacts->addContact("bob", "while you were away"), nullptr);

    // Bob's next login waits, after its login frame went out, while the server answers and the
    // first sync brings the request.
    std::shared_ptr<QVError> loggedIn = QVError::errorWithDescription("not returned", -1);
    // The result starts as an error with code -1, so null at the end proves that the login
    // returned and succeeded. It is captured by reference and declared first, so it outlives the
    // held login.
    apitest::HeldLogin login(*factory->database,
                             [&] { loggedIn = again.client->loginWithUsernamePassword("bob", "bob-pw"); });
    ASSERT_TRUE(login.held());
    // A plain expectation, not an assertion: even if the event is missing, the test has to go on
    // and release the held login below.
    EXPECT_TRUE(again.events->waitFor("friendRequestDidReceiveFromUser alice while you were away"))
        << "the request of the first sync did not arrive while the login was under way";
    login.finish();
    EXPECT_EQ(loggedIn, nullptr);
    ASSERT_TRUE(again.events->waitFor("didReceiveFriendInvitationFromUsername alice while you were away"));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    const Names calls = again.events->calls();
    // Counted after the login returned and the queue was drained, so a second delivery caused by
    // the end of the login would show up as 2.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "friendRequestDidReceiveFromUser alice while you were away"), 1);
    again.client->logout(false);
}

TEST_F(ContactRoomEndToEnd, ARoomFromCreationToLeaving) {
    std::shared_ptr<QVError> error;
    auto room = alice.rooms->createChatroomWithSubject("talk", "a room", {}, "welcome", 20, &error);
    // The message after the check is evaluated only when the check fails, so the null error of a
    // successful call is not dereferenced.
    ASSERT_EQ(error, nullptr) << error->errorDescription();
    ASSERT_NE(room, nullptr);
    // The id is optional; a missing one becomes an empty string, so the next check covers both
    // cases.
    const std::string id = room->chatroomId().value_or("");
    ASSERT_FALSE(id.empty());

    auto joined = bob.rooms->joinChatroom(id, &error);
    ASSERT_EQ(error, nullptr) << error->errorDescription();
    ASSERT_NE(joined, nullptr);
    // Alice goes on only after she has seen bob join, so the actions on him start with a member
    // both sides know of.
    ASSERT_TRUE(alice.events->waitFor("didReceiveUserJoinedChatroom bob"));

    // From here on each change waits for bob's event before the next one is made. That fixes the
    // order of his three lines, which are compared as a whole at the end.
    alice.rooms->addAdmin("bob", id, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(bob.events->waitFor("addedAdmin bob"));
    alice.rooms->muteMembers({"bob"}, 600000, id, &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(bob.events->waitFor("addedMuted bob"));
    alice.rooms->updateChatroomAnnouncementWithId(id, "read this", &error);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(bob.events->waitFor("announcement read this"));
    bob.rooms->leaveChatroom(id, &error);
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(alice.events->waitFor("didReceiveUserLeavedChatroom bob"));

    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    // One join and one departure give two callbacks each, the current name before the older one,
    // so four lines. Her own changes to the room do not come back to her as events.
    EXPECT_EQ(alice.events->calls(), Names({"userDidJoinChatroom bob", "didReceiveUserJoinedChatroom bob",
                                            "userDidLeaveChatroom bob", "didReceiveUserLeavedChatroom bob"}));
    // Bob hears of what alice did, but not of his own joining and leaving.
    EXPECT_EQ(bob.events->calls(), Names({"addedAdmin bob", "addedMuted bob", "announcement read this"}));
    // The joined room object shares the manager's room: it reads the announcement.
    EXPECT_EQ(joined->announcement(), "read this");
    EXPECT_FALSE(alice.events->offMain());
    EXPECT_FALSE(bob.events->offMain());
}
