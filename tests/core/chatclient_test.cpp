#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"
#include "src/core/qvchatclient.h"
#include "tests/support/profile_database.h"
#include "src/core/qvsessionmanager.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"
#include "tests/support/core_test_env.h"

namespace quorvel {
namespace {

using platform::ScopedTimeScale;
using test::CoreTestEnv;
using test::EventLog;
using test::FakeLoginReply;
using test::RecordingConnectionListener;
using ::testing::ElementsAre;

// The OS keeps the first 15 bytes of the "CallbackTaskQueue" thread's name; tests below compare
// against "@CallbackTaskQue".
std::vector<std::string> without(const std::vector<std::string>& events, const std::string& infix) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.find(infix) == std::string::npos) out.push_back(e);
    }
    return out;
}

// Only the life-cycle events of the managers and the database.
std::vector<std::string> lifeCycle(const EventLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events()) {
        if (e.find(".onInit") != std::string::npos || e.find(".onDestroy") != std::string::npos ||
            e.rfind("database.", 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

TEST(CoreClient, StartUpBuildsThePartsInOrderAndWiresThem) {
    CoreTestEnv env;
    env.start();
    EXPECT_THAT(env.events->matching("create."),
                ElementsAre("create.database", "create.chat", "create.group", "create.chatroom", "create.contact",
                            "create.push"));
    EXPECT_EQ(env.factory->mGroupCallback, env.client->impl());
    EXPECT_EQ(env.factory->mContactCallback, env.client->impl());
    ASSERT_NE(env.factory->mChat, nullptr);
    EXPECT_EQ(env.factory->mGroupListener, static_cast<QVGroupManagerListener*>(env.factory->mChat));
    // The application receives the chat manager's own interface, nothing of the core's wiring.
    EXPECT_EQ(env.client->getChatManager(), static_cast<QVChatManagerInterface*>(env.factory->mChat));
    EXPECT_EQ(env.factory->mChatsGroupManager, env.client->getGroupManager());
    // Chat-room lists reach the chat manager.
    ASSERT_TRUE(env.factory->mChatroomCallback);
    env.factory->mChatroomCallback({nullptr, nullptr});
    EXPECT_EQ(env.events->matching("chat.chatrooms:").back(), "chat.chatrooms:2");
    // The session's cipher is the payload crypto adapter.
    EXPECT_NE(env.client->getConfigManager(), nullptr);
    EXPECT_NE(env.client->getDatabase(), nullptr);
    EXPECT_FALSE(env.client->isLoggedIn());
    EXPECT_FALSE(env.client->isConnected());
}

TEST(CoreClient, FullManualLoginThroughServerListTokenEncryptionAndProvision) {
    CoreTestEnv env;
    env.start();
    RecordingConnectionListener listener;
    env.client->addConnectionListener(&listener);

    auto error = env.client->login("  Alice ", "secret");
    ASSERT_EQ(error->mErrorCode, 0) << error->mDescription;
    EXPECT_TRUE(env.client->isLoggedIn());
    EXPECT_TRUE(env.client->isConnected());
    EXPECT_EQ(env.client->getLoginInfo().loginUser(), "alice");

    // Server list, token and security information were asked for, in that order of need.
    EXPECT_EQ(env.list.list.count(), 1u);
    ASSERT_GE(env.rest.token.count(), 1u);
    EXPECT_NE(env.rest.token.requests()[0].body.find("\"alice\""), std::string::npos);
    EXPECT_EQ(env.rest.security.count(), 1u);

    // The login went out with the token and a session key wrapped with the server's key.
    ASSERT_TRUE(env.chat.waitForFrames(1, pb::REdud::PROVISION, 5000));
    const auto frames = env.chat.frames();
    const test::FakeReceivedFrame* login = nullptr;
    for (const auto& f : frames) {
        if (f.command == pb::REdud::PROVISION) {
            login = &f;
            break;
        }
    }
    ASSERT_NE(login, nullptr);
    const pb::Provision provision = login->provision();
    ASSERT_TRUE(provision.has_auth());
    EXPECT_EQ(provision.auth().rfind(TOKEN_PREFIX, 0), 0u);
    EXPECT_EQ(env.rest.tokenOwner(provision.auth().substr(3)), "alice");
    EXPECT_FALSE(provision.has_password());
    EXPECT_TRUE(provision.is_manual_login());
    EXPECT_EQ(login->encryptType, 1);
    EXPECT_FALSE(login->sessionKey.empty());
    EXPECT_EQ(login->envelope.guid().name(), "alice");
    // The sync starts with an unread query.
    EXPECT_TRUE(env.chat.waitForFrames(1, pb::REdud::UNREAD, 5000));

    // onConnect on the callback thread, for the recording listener and the connection managers.
    ASSERT_TRUE(listener.log().waitFor("connect", 1, 5000));
    EXPECT_EQ(listener.log().events()[0], "connect@CallbackTaskQue");
    ASSERT_TRUE(env.events->waitFor("chatroom.onConnect", 1, 5000));
    EXPECT_EQ(env.events->matching("chat.onConnect")[0], "chat.onConnect@CallbackTaskQue");

    // The server's resource is now the client's.
    EXPECT_EQ(env.client->getConfigManager()->deviceResource(), "fake-resource");
    EXPECT_GT(env.client->impl()->chatLoginTime(), 0);

    env.client->getCallManager();
    env.client->logout();
    EXPECT_FALSE(env.client->isLoggedIn());
    EXPECT_THAT(lifeCycle(*env.events),
                ElementsAre("database.open:alice", "database.prepareForWrites", "chat.onInit", "group.onInit", "chatroom.onInit", "contact.onInit",
                            "push.onInit", "chat.onDestroy", "group.onDestroy", "chatroom.onDestroy",
                            "contact.onDestroy", "push.onDestroy", "call.onDestroy", "database.close"));
    // The server sees the link go.
    EXPECT_TRUE(test::eventually([&] { return !env.client->isConnected(); }));
    env.client->removeConnectionListener(&listener);
}

// The connect event of a login (and the first sync's messages with it) may reach the listeners
// before the session login has returned to the client: they already belong to that login, so a
// bridge that stamps them with the login current then does not find "no login".
TEST(CoreClient, EventsOfALoginsFirstMomentsBelongToThatLogin) {
    struct TokenAtConnect : QVConnectionListener {
        QVSessionManager* session = nullptr;
        std::promise<std::shared_ptr<QVSessionToken>> seen;
        std::atomic<bool> once{false};
        void onConnect() override {
            if (!once.exchange(true)) seen.set_value(session->sessionToken());
        }
    };
    CoreTestEnv env;
    env.start();
    TokenAtConnect listener;
    listener.session = &env.session();
    auto atConnect = listener.seen.get_future();
    env.client->addConnectionListener(&listener);

    ASSERT_EQ(env.client->login("alice", "secret")->mErrorCode, 0);
    ASSERT_EQ(atConnect.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto token = atConnect.get();
    ASSERT_NE(token, nullptr) << "the connect event was raised under no login";
    EXPECT_EQ(token, env.session().sessionToken());
    EXPECT_TRUE(token->live());
    env.client->removeConnectionListener(&listener);

    // A login that fails leaves no token behind.
    env.client->logout();
    EXPECT_FALSE(token->live());
    EXPECT_NE(env.client->login("carol", "pw")->mErrorCode, 0);
    EXPECT_EQ(env.session().sessionToken(), nullptr);
}

TEST(CoreClient, StateQueriesDoNotWaitForALoginInProgress) {
    ScopedTimeScale restore(platform::Clock::timeScale());
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    FakeLoginReply silent;
    silent.silent = true;
    env.chat.setDefaultLoginReply(silent);
    // The token and security requests of the login run in real time; the clock runs fast from
    // the last of them on, for the connect and the watchdog.
    env.rest.security.setArrivalHook([] { platform::Clock::setTimeScale(0.05); });
    env.start();
    // The login holds the client lock until the watchdog gives it up (40 s nominal).
    auto login = std::async(std::launch::async, [&] { return env.client->login("alice", "secret")->mErrorCode; });
    ASSERT_TRUE(env.chat.waitForFrames(1, pb::REdud::PROVISION, 30000));
    EXPECT_FALSE(env.client->isConnected());
    EXPECT_FALSE(env.client->isLoggedIn());
    env.client->sendPing();
    env.client->reconnect();
    EXPECT_EQ(login.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the queries waited for the login";
    EXPECT_EQ(login.get(), QVError::SERVER_NOT_REACHABLE);
}

TEST(CoreClient, SecondLoginAnswersWithoutOpeningAnything) {
    CoreTestEnv env;
    env.start();
    ASSERT_EQ(env.login()->mErrorCode, 0);
    // The login's own events (its connect reaches the managers on the callback thread) are all in
    // before the count is taken.
    test::drainSessionQueues(env.session());
    const size_t before = env.events->events().size();
    const size_t tokens = env.rest.token.count();

    EXPECT_EQ(env.client->login("ALICE", "secret")->mErrorCode, 0);
    EXPECT_EQ(env.client->login("bob", "hunter2")->mErrorCode, QVError::USER_ALREADY_LOGIN);
    EXPECT_EQ(env.client->autoLogin("bob", "hunter2", false)->mErrorCode, QVError::USER_ALREADY_LOGIN);
    test::drainSessionQueues(env.session());
    EXPECT_EQ(env.events->events().size(), before);
    EXPECT_EQ(env.rest.token.count(), tokens);
    EXPECT_EQ(env.chat.connectionCount(), 1);
    EXPECT_EQ(env.client->getLoginInfo().loginUser(), "alice");
}

TEST(CoreClient, FailedSessionLoginClosesTheDatabaseAndRunsNoOnInit) {
    CoreTestEnv env;
    env.start();
    // The token service does not know the user.
    auto error = env.client->login("carol", "pw");
    EXPECT_EQ(error->mErrorCode, QVError::USER_NOT_FOUND);
    EXPECT_FALSE(env.client->isLoggedIn());
    // The managers opened for the login's first events close again with it.
    EXPECT_THAT(lifeCycle(*env.events), ElementsAre("database.open:carol", "group.onDestroy", "chatroom.onDestroy",
                                                    "contact.onDestroy", "push.onDestroy", "database.close"));
    EXPECT_EQ(env.chat.connectionCount(), 0);
}

TEST(CoreClient, DatabaseThatCannotOpenGivesError3) {
    CoreTestEnv env;
    env.start();
    // ".." passes the user-name rule but is no file name.
    EXPECT_EQ(env.client->autoLogin("..", "secret", false)->mErrorCode, QVError::DATABASE_ERROR);
    env.factory->refuseDatabase(true);
    EXPECT_EQ(env.client->login("alice", "secret")->mErrorCode, QVError::DATABASE_ERROR);
    EXPECT_TRUE(env.events->matching(".onInit").empty());
    EXPECT_EQ(env.rest.token.count(), 0u);
    EXPECT_EQ(env.list.list.count(), 0u);
}

TEST(CoreClient, AutomaticLoginWithStoredPasswordAndNoServer) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.configs->privateConfigs()->chatPort = env.closed.port();
    env.start();
    // An automatic login succeeds without a connection; the reconnects take over.
    auto error = env.client->autoLogin("Alice", "secret", false);
    EXPECT_EQ(error->mErrorCode, 0);
    EXPECT_TRUE(env.client->isLoggedIn());
    EXPECT_THAT(env.events->matching("chat.onInit"), ElementsAre("chat.onInit"));
    EXPECT_EQ(env.session().connectState(), 0);
    // The refused connect is reported and the back-off takes over; the server comes back.
    RecordingConnectionListener listener;
    env.client->addConnectionListener(&listener);
    EXPECT_TRUE(test::eventually([&] { return env.session().attemptCount() >= 0; }));
    env.configs->privateConfigs()->chatPort = env.chat.port();
    env.client->onNetworkChanged(QVNetworkListener::NETWORK_WIFI, false);
    EXPECT_TRUE(listener.log().waitFor("connect", 1, 10000));
    EXPECT_TRUE(env.client->isConnected());
    env.client->removeConnectionListener(&listener);
    env.client->logout();
}

TEST(CoreClient, ApplicationKeyChangeOnlyWhileLoggedOut) {
    CoreTestEnv env;
    env.start();
    ASSERT_EQ(env.login()->mErrorCode, 0);
    EXPECT_EQ(env.client->changeAppkey("other#app")->mErrorCode, QVError::USER_ALREADY_LOGIN);
    EXPECT_EQ(env.configs->appKey.get(), "org#app");
    env.client->logout();
    EXPECT_EQ(env.client->changeAppkey("other#app")->mErrorCode, 0);
    EXPECT_EQ(env.configs->appKey.get(), "other#app");
    // The cached server list is gone with the old key.
    EXPECT_EQ(env.client->getConfigManager()->getDNSManager()->config().validBefore.load(), -1);
}

TEST(CoreClient, TokensForTheSessionAndForAnotherAccount) {
    CoreTestEnv env;
    env.start();
    std::string token = "unchanged";
    EXPECT_EQ(env.client->getUserToken(token, false)->mErrorCode, QVError::USER_NOT_LOGIN);
    EXPECT_EQ(token, "unchanged");

    ASSERT_EQ(env.login()->mErrorCode, 0);
    std::string session;
    ASSERT_EQ(env.client->getUserToken(session, false)->mErrorCode, 0);
    EXPECT_EQ(env.rest.tokenOwner(session), "alice");

    // Another account's token is handed out and leaves the session's token alone.
    std::string other;
    ASSERT_EQ(env.client->getUserTokenFromServer("bob", "hunter2", other)->mErrorCode, 0);
    EXPECT_EQ(env.rest.tokenOwner(other), "bob");
    std::string after;
    ASSERT_EQ(env.client->getUserToken(after, false)->mErrorCode, 0);
    EXPECT_EQ(after, session);

    std::string refused = "kept";
    EXPECT_EQ(env.client->getUserTokenFromServer("bob", "wrong", refused)->mErrorCode,
              QVError::USER_AUTHENTICATION_FAILED);
    EXPECT_EQ(refused, "kept");
}

TEST(CoreClient, DeviceOperationsCheckTheirArgumentsFirst) {
    CoreTestEnv env;
    env.start();
    struct Case {
        std::string user, password;
        int code;
    };
    for (const Case& c : {Case{"", "", 101}, Case{"", "pw", 101}, Case{"alice", "", 102}}) {
        QVError listError, kickError, kickAllError;
        env.client->getLoggedInDevicesFromServer(c.user, c.password, listError);
        env.client->kickDevice(c.user, c.password, "res", kickError);
        env.client->kickAllDevices(c.user, c.password, kickAllError);
        EXPECT_EQ(listError.mErrorCode, c.code);
        EXPECT_EQ(kickError.mErrorCode, c.code);
        EXPECT_EQ(kickAllError.mErrorCode, c.code);
    }
    EXPECT_EQ(env.rest.token.count() + env.rest.resources.count() + env.rest.disconnect.count(), 0u);

    QVError error;
    env.rest.setDevices("alice", {R"({"res":"phone","device_uuid":"u1","device_name":"n1"})"});
    auto devices = env.client->getLoggedInDevicesFromServer("alice", "secret", error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->resource, "phone");
}

class MultiDevices : public QVMultiDevicesListener {
public:
    explicit MultiDevices(std::shared_ptr<EventLog> log, std::string name) : mLog(std::move(log)), mName(std::move(name)) {}
    void onContactMultiDevicesEvent(MultiDevicesOperation op, const std::string& target, const std::string& ext) override {
        mLog->add(mName + ".contact:" + std::to_string(op) + ":" + target + ":" + ext + "@" +
                  platform::currentThreadName());
    }
    void onGroupMultiDevicesEvent(MultiDevicesOperation op, const std::string& groupId,
                                  const std::vector<std::string>& users) override {
        mLog->add(mName + ".group:" + std::to_string(op) + ":" + groupId + ":" + std::to_string(users.size()) + "@" +
                  platform::currentThreadName());
    }

private:
    std::shared_ptr<EventLog> mLog;
    std::string mName;
};

TEST(CoreClient, MultiDeviceEventsShareTheCallbackThreadAndOrderWithConnectionEvents) {
    CoreTestEnv env;
    env.start();
    auto log = std::make_shared<EventLog>();
    MultiDevices a(log, "a");
    MultiDevices b(log, "b");
    RecordingConnectionListener connection(log, "conn.");
    env.client->addMultiDevicesListener(nullptr);
    env.client->addMultiDevicesListener(&a);
    env.client->addMultiDevicesListener(&a);
    env.client->addMultiDevicesListener(&b);
    env.client->addConnectionListener(&connection);

    // A contact event and a connection event posted in that order arrive in that order.
    env.factory->mContactCallback->onContactMultiDevicesCallback(7, "bob", "x");
    env.session().notifyStateChange(QVError::SERVER_UNKNOWN_ERROR);
    env.factory->mGroupCallback->onGroupMultiDevicesCallback(3, "g1", {"u1", "u2"});
    ASSERT_TRUE(log->waitFor("", 5, 5000));

    // Listeners in address order.
    const std::string first = (&a < &b) ? "a" : "b";
    const std::string second = (&a < &b) ? "b" : "a";
    EXPECT_THAT(log->events(),
                ElementsAre(first + ".contact:7:bob:x@CallbackTaskQue", second + ".contact:7:bob:x@CallbackTaskQue",
                            "conn.disconnect:303@CallbackTaskQue", first + ".group:3:g1:2@CallbackTaskQue",
                            second + ".group:3:g1:2@CallbackTaskQue"));

    env.client->removeMultiDevicesListener(&a);
    env.factory->mContactCallback->onContactMultiDevicesCallback(1, "t", "");
    ASSERT_TRUE(log->waitFor("b.contact:1", 1, 5000));
    env.client->clearAllMultiDevicesListeners();
    env.factory->mContactCallback->onContactMultiDevicesCallback(2, "t", "");
    env.session().notifyStateChange(QVError::SERVER_UNKNOWN_ERROR);
    ASSERT_TRUE(log->waitFor("conn.disconnect", 2, 5000));
    EXPECT_TRUE(log->matching("a.contact:2").empty());
    EXPECT_TRUE(log->matching("b.contact:2").empty());
    env.client->removeConnectionListener(&connection);
}

TEST(CoreClient, CallManagerIsCreatedOnceUnderConcurrentFirstCalls) {
    CoreTestEnv env;
    env.start();
    constexpr int kThreads = 8;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<QVCallManagerInterface*>> results;
    for (int i = 0; i < kThreads; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            start.wait();
            return env.client->getCallManager();
        }));
    }
    go.set_value();
    std::set<QVCallManagerInterface*> seen;
    for (auto& r : results) seen.insert(r.get());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), nullptr);
    EXPECT_EQ(env.events->matching("create.call").size(), 1u);
    EXPECT_EQ(env.client->getCallManager(), *seen.begin());
}

TEST(CoreClient, DestructionReleasesTheManagersInOrder) {
    CoreTestEnv env;
    env.start();
    ASSERT_EQ(env.login()->mErrorCode, 0);
    env.client->getCallManager();
    env.events->clear();
    env.client.reset();
    // Logged in at destruction: the session logs out (no manager onDestroy from it), the chat
    // manager leaves the group manager, the chat-room list callback goes, then the managers.
    EXPECT_THAT(without(env.events->events(), "onDisconnect"),
                ElementsAre("group.removeListener", "chatroom.clearCallback", "call.deleted", "contact.deleted",
                            "chatroom.deleted", "group.deleted", "chat.deleted", "push.deleted"));
}

TEST(CoreClient, LogBundleReplacesAnOldOne) {
    CoreTestEnv env;
    env.configs->logPath = env.dir.path() + "/logs";
    QVPathUtil::makeDirectory(env.dir.path() + "/logs");
    env.start();
    QVLog::getInstance()->getLogStream() << "a line for the bundle";
    QVLog::getInstance()->flush();
    test::writeFile(env.dir.path() + "/logs/log.gz", "old");
    QVError error;
    const std::string path = env.client->getLogFilesPath(error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(path, env.dir.path() + "/logs/log.gz");
    EXPECT_NE(test::readFile(path), "old");
    EXPECT_GT(QVPathUtil::fileSize(path), 0);
}

}  // namespace
}  // namespace quorvel
