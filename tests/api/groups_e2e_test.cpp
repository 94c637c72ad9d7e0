// Groups through the client objects against the local server: two users from creation to
// destruction with each side's events, shared files byte for byte, and the stored list of groups
// without push (also as a second process reads it).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "api/ChatManager/QVChatManager.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/userdefaults.h"
#include "tests/api/api_test_util.h"
#include "tests/api/forwarding_database.h"
#include "tests/support/core_test_env.h"
#include "tests/support/test_env.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

using quorvel::platform::DispatchQueue;
using Names = std::vector<std::string>;
using Error = std::shared_ptr<QVError>;

namespace {

constexpr const char* kApp = "e2e#groups";
// The second process of the push-list test reads the stored list under these.
constexpr const char* kReaderDirectory = "LUMATRINE_GROUP_PUSH_READER_DIR";
constexpr const char* kReaderExpected = "LUMATRINE_GROUP_PUSH_READER_EXPECTED";

std::string describe(const Error& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// Every group event of one user, in arrival order, each noted with its queue check.
class Events : public QVGroupManagerDelegate {
public:
    void groupInvitationDidReceive(const std::string& g, const std::string& i, const std::string& m) override {
        note("invited " + tag(g) + " " + i + " " + m);
    }
    void groupInvitationDidAccept(Group, const std::string& i) override { note("accepted " + i); }
    void didJoinGroup(Group, const std::string& i, const std::string&) override { note("joined by " + i); }
    void didLeaveGroup(Group, int32_t r) override { note("left " + std::to_string(r)); }
    void groupListDidUpdate(const Groups& l) override { note("groups " + std::to_string(l.size())); }
    void groupMuteListDidUpdateAddedMutedMembersMuteExpire(Group, const Names& n, int64_t) override {
        note("muted " + (n.empty() ? std::string() : n[0]));
    }
    void groupAdminListDidUpdateAddedAdmin(Group, const std::string& a) override { note("admin " + a); }
    void userDidJoinGroup(Group, const std::string& u) override { note("member joined " + u); }
    void userDidLeaveGroup(Group, const std::string& u) override { note("member left " + u); }
    void groupAnnouncementDidUpdate(Group, const std::optional<std::string>& a) override {
        note("announcement " + a.value_or("none"));
    }
    void groupFileListDidUpdateAddedSharedFile(Group, std::shared_ptr<QVGroupSharedFile> f) override {
        // The id first: a waiter woken by the note reads it at once.
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (f) fileId_ = f->fileId().value_or("");
        }
        note("file added " + (f ? f->fileName().value_or("") : std::string()));
    }

    void setGroupId(const std::string& id) {
        std::lock_guard<std::mutex> g(mutex_);
        groupId_ = id;
    }
    bool waitFor(const std::string& call) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }
    Names calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    bool offMain() {
        std::lock_guard<std::mutex> g(mutex_);
        return offMain_;
    }
    std::string fileId() {
        std::lock_guard<std::mutex> g(mutex_);
        return fileId_;
    }

private:
    std::string tag(const std::string& id) {
        std::lock_guard<std::mutex> g(mutex_);
        return id == groupId_ ? "the group" : id;
    }
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!DispatchQueue::main()->isCurrent()) offMain_ = true;
        calls_.push_back(call);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    Names calls_;
    bool offMain_ = false;
    std::string groupId_;
    std::string fileId_;
};

struct User {
    std::string name;
    std::shared_ptr<QVClient> client;
    std::shared_ptr<QVGroupManager> groups;
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

class GroupsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel::platform::UserDefaults::setStandardDirectory(dir.path() + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        ASSERT_TRUE(server->createAccount(kApp, "alice", "alice-pw"));
        ASSERT_TRUE(server->createAccount(kApp, "bob", "bob-pw"));
    }
    void TearDown() override {
        for (User* u : {&alice, &bob}) {
            if (u->client && u->client->isLoggedIn()) u->client->logout(false);
        }
    }
    // `client`: the shared client object, or a new one when none is given.
    void start(User& user, const std::string& name, const std::string& password,
               std::shared_ptr<QVClient> client = nullptr) {
        user.name = name;
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(dir.path() + "/" + name);
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        options->setIsAutoLogin(false);
        // Invitations wait for an answer.
        options->setIsAutoAcceptGroupInvitation(false);
        user.client = client ? client : qvsdk::QVClientSeam::makeClient();
        ASSERT_EQ(user.client->initializeSDKWithOptions(options), nullptr);
        ASSERT_EQ(user.client->loginWithUsernamePassword(name, password), nullptr);
        user.groups = std::dynamic_pointer_cast<QVGroupManager>(user.client->groupManager());
        ASSERT_NE(user.groups, nullptr);
        user.groups->addDelegate(user.events);
    }
    std::string sql(const std::string& user, const std::string& query) {
        std::string output;
        const std::string file = dir.path() + "/" + user + "/quorvelDB/" + user + ".db";
        const int rc = quorvel::test::runCommand(
            "sqlite3 -batch -cmd '.timeout 10000' '" + file + "' \"" + query + "\" 2>&1", &output);
        EXPECT_EQ(rc, 0) << output;
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }
    std::string writeFile(const std::string& name, size_t bytes) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>((i * 131 + i / 7) & 0xff));
        return path;
    }

    quorvel::test::TempDir dir;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    User alice, bob;
};

// What one completion form gave, checked to run once on the main queue.
template <class Result>
struct Completion {
    Result result{};
    Error error;
    int calls = 0;
    bool onMain = true;
    apitest::Counter done;
    std::function<void(Result, Error)> block() {
        return [this](Result r, Error e) {
            result = std::move(r);
            error = std::move(e);
            ++calls;
            onMain = onMain && DispatchQueue::main()->isCurrent();
            done.add();
        };
    }
    bool wait() { return done.waitFor(1); }
};

// The texts a user received, as "<chat type> <from> <text>".
class Received : public QVChatManagerDelegate {
public:
    void messagesDidReceive(const MessageList& messages) override {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& m : messages) {
            auto body = std::dynamic_pointer_cast<QVTextMessageBody>(m->body());
            texts_.push_back(std::to_string(m->chatType()) + " " + m->from() + " " + (body ? body->text() : "?"));
        }
        changed_.notify_all();
    }
    bool waitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
        });
    }
    Names texts() {
        std::lock_guard<std::mutex> g(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Names texts_;
};

// Sends a text as `user` and returns the completion's error (an error of its own when none came).
Error sendText(User& user, const std::string& to, const std::string& text, int chatType) {
    auto message = QVMessage::initWithConversationID(to, user.name, to, QVTextMessageBody::initWithText(text),
                                                     std::nullopt);
    message->setChatType(chatType);
    Completion<std::shared_ptr<QVMessage>> sent;
    user.client->chatManager()->sendMessage(message, nullptr, sent.block());
    if (!sent.wait()) return QVError::errorWithDescription("no completion", -1);
    return sent.error;
}

}  // namespace

TEST_F(GroupsEndToEnd, AGroupFromCreationToDestruction) {
    start(alice, "alice", "alice-pw");
    start(bob, "bob", "bob-pw");
    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateMemberCanInvite);
    options->setMaxUsersCount(50);
    options->setIsInviteNeedConfirm(true);
    options->setExt("ext");
    Completion<IQVGroupManager::Group> created;
    alice.groups->createGroupWithSubject("team", "our team", {}, "welcome", options, created.block());
    ASSERT_TRUE(created.wait());
    ASSERT_EQ(created.error, nullptr) << describe(created.error);
    ASSERT_NE(created.result, nullptr);
    const std::string id = created.result->groupId().value_or("");
    ASSERT_FALSE(id.empty());
    bob.events->setGroupId(id);
    ASSERT_TRUE(alice.events->waitFor("groups 1"));
    auto setting = created.result->setting();
    ASSERT_NE(setting, nullptr);
    EXPECT_EQ(setting->maxUsersCount(), 50);
    EXPECT_EQ(setting->ext(), "ext");

    // Invitations need an answer in this group.
    Error error;
    alice.groups->addOccupants({"bob"}, id, "join us", &error);
    ASSERT_EQ(error, nullptr) << describe(error);
    // The core sends no welcome text with an invitation.
    ASSERT_TRUE(bob.events->waitFor("invited the group alice ")) << ::testing::PrintToString(bob.events->calls());
    auto joined = bob.groups->acceptInvitationFromGroup(id, "alice", &error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_NE(joined, nullptr);
    ASSERT_TRUE(alice.events->waitFor("accepted bob"));
    // The list event of the acceptance comes before the next step.
    ASSERT_TRUE(bob.events->waitFor("groups 1"));

    Completion<IQVGroupManager::Group> admin;
    alice.groups->addAdmin("bob", id, admin.block());
    ASSERT_TRUE(admin.wait());
    EXPECT_EQ(admin.error, nullptr) << describe(admin.error);
    ASSERT_TRUE(bob.events->waitFor("admin bob"));
    alice.groups->muteMembers({"bob"}, 600000, id, &error);
    EXPECT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(bob.events->waitFor("muted bob"));
    alice.groups->updateGroupAnnouncementWithId(id, "read this", &error);
    EXPECT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(bob.events->waitFor("announcement read this"));

    // A shared file: uploaded by alice, downloaded by bob byte for byte.
    const std::string source = writeFile("notes.bin", 300 * 1024);
    std::vector<int> progress;
    bool progressOffMain = false;
    Completion<IQVGroupManager::File> uploaded;
    alice.groups->uploadGroupSharedFileWithId(
        id, source,
        [&](int p) {
            progressOffMain = progressOffMain || !DispatchQueue::main()->isCurrent() || uploaded.calls > 0;
            progress.push_back(p);
        },
        uploaded.block());
    ASSERT_TRUE(uploaded.wait());
    ASSERT_EQ(uploaded.error, nullptr) << describe(uploaded.error);
    ASSERT_NE(uploaded.result, nullptr);
    EXPECT_EQ(uploaded.result->fileName(), "notes.bin");
    EXPECT_FALSE(progressOffMain);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_TRUE(bob.events->waitFor("file added notes.bin"));
    const std::string fileId = uploaded.result->fileId().value_or("");
    EXPECT_EQ(bob.events->fileId(), fileId);
    const std::string target = dir.path() + "/bob-notes.bin";
    Completion<IQVGroupManager::Group> downloaded;
    bob.groups->downloadGroupSharedFileWithId(id, target, fileId, nullptr, downloaded.block());
    ASSERT_TRUE(downloaded.wait());
    ASSERT_EQ(downloaded.error, nullptr) << describe(downloaded.error);
    std::string output;
    EXPECT_EQ(quorvel::test::runCommand("cmp '" + source + "' '" + target + "' 2>&1", &output), 0) << output;
    // Removal of an unknown file: the group comes back with the core's error.
    auto kept = alice.groups->removeGroupSharedFileWithId(id, "no-such-file", &error);
    EXPECT_NE(error, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->groupId(), id);

    EXPECT_EQ(sql("alice", "SELECT groupsubject, groupdescription FROM 'group' WHERE groupid='" + id + "'"),
              "team|our team");
    EXPECT_EQ(sql("bob", "SELECT count(*) FROM 'group' WHERE groupid='" + id + "'"), "1");

    Completion<bool> left;
    bob.groups->leaveGroup(id, [&](Error e) { left.block()(true, e); });
    ASSERT_TRUE(left.wait());
    EXPECT_EQ(left.error, nullptr) << describe(left.error);
    ASSERT_TRUE(alice.events->waitFor("member left bob"));
    EXPECT_EQ(alice.groups->destroyGroup(id), nullptr);
    EXPECT_TRUE(quorvel::test::eventually(
        [&] { return sql("alice", "SELECT count(*) FROM 'group' WHERE groupid='" + id + "'") == "0"; }));
    EXPECT_EQ(sql("bob", "SELECT count(*) FROM 'group' WHERE groupid='" + id + "'"), "0");

    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    for (auto* c : {&created.calls, &admin.calls, &uploaded.calls, &downloaded.calls, &left.calls}) EXPECT_EQ(*c, 1);
    EXPECT_TRUE(created.onMain && admin.onMain && uploaded.onMain && downloaded.onMain && left.onMain);
    ASSERT_TRUE(alice.events->waitFor("groups 0"));
    ASSERT_TRUE(bob.events->waitFor("groups 0"));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    // Each side saw its events once, in order.
    EXPECT_EQ(alice.events->calls(), Names({"groups 1", "accepted bob", "member left bob", "groups 0"}));
    EXPECT_EQ(bob.events->calls(), Names({"invited the group alice ", "groups 1", "admin bob", "muted bob",
                                          "announcement read this", "file added notes.bin", "groups 0"}));
    EXPECT_FALSE(alice.events->offMain());
    EXPECT_FALSE(bob.events->offMain());
}

// The core reports an upload's progress through the session's callback thread. With that thread
// held up until the transfer has ended, every value it reported still reaches the application,
// and before the completion.
// An invitation sent while bob was away reaches him with the first sync of his next login in the
// same process, also when that sync comes before his login call has returned.
TEST_F(GroupsEndToEnd, AnInvitationOfALoginsFirstSyncReachesASecondLogin) {
    start(alice, "alice", "alice-pw");
    auto client = qvsdk::QVClientSeam::makeClient();
    auto factory = std::make_shared<apitest::HoldableLoginFactory>();
    qvsdk::QVClientSeam::setManagerFactory(*client, factory);
    start(bob, "bob", "bob-pw", client);
    ASSERT_NE(factory->database, nullptr);
    ASSERT_EQ(bob.client->logout(false), nullptr);

    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateMemberCanInvite);
    options->setIsInviteNeedConfirm(true);
    Completion<IQVGroupManager::Group> created;
    alice.groups->createGroupWithSubject("while away", "", {}, "", options, created.block());
    ASSERT_TRUE(created.wait());
    ASSERT_EQ(created.error, nullptr) << describe(created.error);
    ASSERT_NE(created.result, nullptr);
    const std::string id = created.result->groupId().value_or("");
    bob.events->setGroupId(id);
    Error error;
    alice.groups->addOccupants({"bob"}, id, "join us", &error);
    ASSERT_EQ(error, nullptr) << describe(error);

    // Bob's next login waits, after its login frame went out, while the server answers and the
    // first sync brings the invitation.
    Error loggedIn = QVError::errorWithDescription("not returned", -1);
    apitest::HeldLogin login(*factory->database,
                             [&] { loggedIn = bob.client->loginWithUsernamePassword("bob", "bob-pw"); });
    ASSERT_TRUE(login.held());
    EXPECT_TRUE(bob.events->waitFor("invited the group alice "))
        << "the invitation of the first sync did not arrive while the login was under way: "
        << ::testing::PrintToString(bob.events->calls());
    login.finish();
    EXPECT_EQ(loggedIn, nullptr) << describe(loggedIn);
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    const Names calls = bob.events->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "invited the group alice "), 1);
}

TEST_F(GroupsEndToEnd, ProgressHeldUpOnTheCallbackThreadStillComesBeforeTheCompletion) {
    start(alice, "alice", "alice-pw");
    Error error;
    auto group = alice.groups->createGroupWithSubject("files", "", {}, "", nullptr, &error);
    ASSERT_NE(group, nullptr) << describe(error);
    const std::string id = group->groupId().value_or("");
    auto* core = qvsdk::QVClientSeam::coreClient(*alice.client);
    ASSERT_NE(core, nullptr);
    auto thread = core->impl()->session()->callbackThread();
    ASSERT_NE(thread, nullptr);

    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    apitest::Counter holding;
    thread->executeTask([&] {
        holding.add();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(holding.waitFor(1));

    std::vector<int> progress;
    Completion<IQVGroupManager::File> uploaded;
    alice.groups->uploadGroupSharedFileWithId(
        id, writeFile("held.bin", 200 * 1024),
        [&](int p) { progress.push_back(p); }, uploaded.block());
    // The transfer ends while the callback thread is still held.
    const bool ended = quorvel::test::eventually([&] { return !group->sharedFileList().empty(); });
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(uploaded.wait());
    ASSERT_EQ(uploaded.error, nullptr) << describe(uploaded.error);
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_EQ(uploaded.calls, 1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
}

// The stored list follows the server's whole list, survives into a second process, and goes
// when it empties. Alice uses the shared client object, which the groups' push flag consults.
TEST_F(GroupsEndToEnd, TheListOfGroupsWithoutPushIsStoredPerUser) {
    start(alice, "alice", "alice-pw", QVClient::sharedClient());
    Error error;
    auto first = alice.groups->createGroupWithSubject("one", "", {}, "", nullptr, &error);
    ASSERT_NE(first, nullptr) << describe(error);
    auto second = alice.groups->createGroupWithSubject("two", "", {}, "", nullptr, &error);
    ASSERT_NE(second, nullptr) << describe(error);
    const std::string g1 = first->groupId().value_or(""), g2 = second->groupId().value_or("");
    auto& defaults = quorvel::platform::UserDefaults::standard();
    const std::string key = "alice_IgnoredGroupIds";

    // Nothing stored yet: none, and push is on for every group.
    EXPECT_EQ(alice.groups->getGroupsWithoutPushNotification(&error), std::nullopt);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(first->isPushNotificationEnabled());

    EXPECT_EQ(alice.groups->ignoreGroupPush(g1, true), nullptr);
    EXPECT_EQ(defaults.stringForKey(key), g1);
    EXPECT_EQ(alice.groups->getGroupsWithoutPushNotification(&error), Names({g1}));
    EXPECT_FALSE(first->isPushNotificationEnabled());
    EXPECT_FALSE(QVGroup::groupWithId(g1)->isPushNotificationEnabled());
    EXPECT_TRUE(second->isPushNotificationEnabled());
    // The whole list of the server's answer is stored, not the one id of the call.
    EXPECT_EQ(alice.groups->ignoreGroupsPush({g2}, true), nullptr);
    auto both = alice.groups->getGroupsWithoutPushNotification(&error);
    ASSERT_TRUE(both.has_value());
    std::sort(both->begin(), both->end());
    Names expected = {g1, g2};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*both, expected);

    // A second process reads the same list from the stored defaults.
    std::string output;
    const std::string command = std::string(kReaderDirectory) + "='" + defaults.directory() + "' " + kReaderExpected +
                                "='" + *defaults.stringForKey(key) + "' /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=GroupsPushReader.* 2>&1";
    ASSERT_EQ(quorvel::test::runCommand(command, &output), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;

    // The push-service forms invert the flag and complete once.
    Completion<IQVGroupManager::Group> on;
    alice.groups->updatePushServiceForGroup(g1, true, on.block());
    ASSERT_TRUE(on.wait());
    EXPECT_EQ(on.error, nullptr) << describe(on.error);
    ASSERT_NE(on.result, nullptr);
    EXPECT_EQ(on.result->groupId(), g1);
    EXPECT_EQ(defaults.stringForKey(key), g2);
    Completion<IQVGroupManager::Groups> off;
    alice.groups->updatePushServiceForGroups({g2}, true, off.block());
    ASSERT_TRUE(off.wait());
    EXPECT_EQ(off.error, nullptr) << describe(off.error);
    EXPECT_EQ(off.result.size(), 1u);
    // The last one switched back on: the key is gone.
    EXPECT_FALSE(defaults.hasKey(key));
    EXPECT_EQ(alice.groups->getGroupsWithoutPushNotification(&error), std::nullopt);
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_EQ(on.calls, 1);
    EXPECT_EQ(off.calls, 1);
    EXPECT_TRUE(on.onMain && off.onMain);
}

// A ban ends bob's pending invitation: his acceptance is refused with the group's refusal (603),
// he is no member, and alice's group text after it does not reach him (her text to him, sent
// after it, does).
TEST_F(GroupsEndToEnd, ABanEndsAPendingInvitation) {
    start(alice, "alice", "alice-pw");
    start(bob, "bob", "bob-pw");
    auto received = std::make_shared<Received>();
    bob.client->chatManager()->addDelegate(received);
    auto options = QVGroupOptions::init();
    options->setStyle(QVGroupStylePrivateOnlyOwnerInvite);
    options->setIsInviteNeedConfirm(true);
    Error error;
    auto group = alice.groups->createGroupWithSubject("closed", "", {}, "", options, &error);
    ASSERT_NE(group, nullptr) << describe(error);
    const std::string id = group->groupId().value_or("");
    bob.events->setGroupId(id);
    alice.groups->addOccupants({"bob"}, id, "", &error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(bob.events->waitFor("invited the group alice ")) << ::testing::PrintToString(bob.events->calls());
    alice.groups->blockOccupants({"bob"}, id, &error);
    ASSERT_EQ(error, nullptr) << describe(error);

    bob.groups->acceptInvitationFromGroup(id, "alice", &error);
    EXPECT_EQ(error ? error->code() : 0, 603) << "the acceptance after the ban: " << describe(error);
    const Names members = server->groups().members(kApp, id);
    EXPECT_EQ(std::count(members.begin(), members.end(), "bob"), 0);

    EXPECT_EQ(sendText(alice, id, "after the ban", CHAT_TYPE_GROUP_CHAT), nullptr);
    EXPECT_EQ(sendText(alice, "bob", "marker", CHAT_TYPE_CHAT), nullptr);
    ASSERT_TRUE(received->waitFor("0 alice marker"));
    EXPECT_EQ(received->texts(), Names({"0 alice marker"}));
    bob.client->chatManager()->removeDelegate(received);
}

// A muted member's group text completes with 215 and reaches no member until the mute ends by the
// server's clock; then it goes as any other.
TEST_F(GroupsEndToEnd, AMutedMembersTextEndsWith215UntilTheMuteEnds) {
    start(alice, "alice", "alice-pw");
    start(bob, "bob", "bob-pw");
    auto received = std::make_shared<Received>();
    alice.client->chatManager()->addDelegate(received);
    Error error;
    // Without confirmation bob is a member at once (with it, the group would hold alice alone
    // until he accepts).
    auto options = QVGroupOptions::init();
    options->setIsInviteNeedConfirm(false);
    auto group = alice.groups->createGroupWithSubject("quiet", "", {"bob"}, "", options, &error);
    ASSERT_NE(group, nullptr) << describe(error);
    const std::string id = group->groupId().value_or("");
    ASSERT_TRUE(bob.events->waitFor("joined by alice")) << ::testing::PrintToString(bob.events->calls());
    alice.groups->muteMembers({"bob"}, 60000, id, &error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(bob.events->waitFor("muted bob"));

    const Error muted = sendText(bob, id, "while muted", CHAT_TYPE_GROUP_CHAT);
    EXPECT_EQ(muted ? muted->code() : 0, 215) << "the muted member's text: " << describe(muted);
    EXPECT_EQ(muted ? muted->errorDescription() : std::string(), "User muted");
    EXPECT_EQ(sendText(bob, "alice", "marker", CHAT_TYPE_CHAT), nullptr);
    ASSERT_TRUE(received->waitFor("0 bob marker"));
    EXPECT_EQ(received->texts(), Names({"0 bob marker"}));

    server->groups().advanceClock(60000);
    EXPECT_EQ(sendText(bob, id, "heard again", CHAT_TYPE_GROUP_CHAT), nullptr);
    ASSERT_TRUE(received->waitFor("1 bob heard again"));
    alice.client->chatManager()->removeDelegate(received);
}

// The second process of the test above: runs only when that test starts it.
TEST(GroupsPushReader, ReadsTheStoredList) {
    const char* directory = std::getenv(kReaderDirectory);
    const char* expected = std::getenv(kReaderExpected);
    if (!directory || !expected) GTEST_SKIP() << "started by TheListOfGroupsWithoutPushIsStoredPerUser";
    ASSERT_TRUE(quorvel::platform::UserDefaults::setStandardDirectory(directory));
    EXPECT_EQ(quorvel::platform::UserDefaults::standard().stringForKey("alice_IgnoredGroupIds"), expected);
}
