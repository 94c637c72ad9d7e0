#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/clock.h"
#include "protocol/chatclient.h"
#include "src/core/qvchatclient.h"
#include "statisticsbody.pb.h"
#include "src/core/qvsessionmanager.h"
#include "tests/support/core_test_env.h"

namespace quorvel {
namespace {

using platform::Clock;
using platform::ScopedTimeScale;
using test::CoreTestEnv;
using test::FakeLoginReply;
using test::FakeReply;
using test::LogLines;
using test::RecordingConnectionListener;

const test::FakeReceivedFrame* lastOf(const std::vector<test::FakeReceivedFrame>& frames, int command) {
    const test::FakeReceivedFrame* found = nullptr;
    for (const auto& f : frames) {
        if (f.command == command) found = &f;
    }
    return found;
}

TEST(SessionLogin, ArgumentChecksComeBeforeAnyNetworkUse) {
    struct Case {
        std::string appKey, user, secret;
        QVSessionManager::LoginType type;
        int code;
    };
    const Case cases[] = {
        {"", "alice", "pw", QVSessionManager::LOGIN_PASSWORD, 100},
        {"#app", "alice", "pw", QVSessionManager::LOGIN_PASSWORD, 100},
        {"orgapp", "alice", "pw", QVSessionManager::LOGIN_PASSWORD, 100},
        // A "#" in the middle or at the end passes the key check.
        {"org#", "", "pw", QVSessionManager::LOGIN_PASSWORD, 101},
        {"org#app", "al ice", "pw", QVSessionManager::LOGIN_PASSWORD, 101},
        {"org#app", "alice", "", QVSessionManager::LOGIN_PASSWORD, 102},
        {"org#app", "alice", "", QVSessionManager::LOGIN_TOKEN, 104},
    };
    CoreTestEnv env;
    env.start();
    for (const Case& c : cases) {
        env.configs->appKey = c.appKey;
        EXPECT_EQ(env.session().login(c.user, c.secret, c.type)->mErrorCode, c.code) << c.appKey << "/" << c.user;
        EXPECT_EQ(env.session().loginState(), 0);
    }
    EXPECT_EQ(env.list.list.count(), 0u);
    EXPECT_EQ(env.rest.token.count(), 0u);
    EXPECT_EQ(env.chat.connectionCount(), 0);
}

TEST(SessionLogin, DisabledServingFailsWith305) {
    CoreTestEnv env;
    env.serveDocument(1, R"(,"serving_config":{"serving_type":"2"})");
    env.start();
    EXPECT_EQ(env.login()->mErrorCode, QVError::SERVER_SERVING_DISABLED);
    EXPECT_EQ(env.session().loginState(), 0);
    EXPECT_EQ(env.session().currentUser(), "");
    EXPECT_EQ(env.client->getLoginInfo().loginUser(), "");
    EXPECT_EQ(env.rest.token.count(), 0u);
    EXPECT_EQ(env.chat.connectionCount(), 0);
}

TEST(SessionLogin, AutomaticLoginWithoutATokenSendsThePasswordOnlyUnderThePayloadCipher) {
    {
        // A fresh profile (no server key): whoever blocks the token request gets no password.
        CoreTestEnv env;
        env.start();
        env.rest.token.queue(FakeReply{500, ""});
        env.rest.token.queue(FakeReply{500, ""});
        LogLines lines;
        EXPECT_EQ(env.client->autoLogin("alice", "secret", false)->mErrorCode, QVError::SERVER_UNKNOWN_ERROR);
        EXPECT_TRUE(lines.contains("no token and no payload cipher: the password is not sent"));
        EXPECT_EQ(env.session().loginState(), 0);
        EXPECT_EQ(env.chat.connectionCount(), 0);
        for (const auto& frame : env.chat.frames()) EXPECT_FALSE(frame.provision().has_password());
    }
    {
        // The server key is known: the password goes, enciphered.
        CoreTestEnv env;
        env.start();
        std::shared_ptr<QVDatabaseInterface> database = env.factory->database();
        ASSERT_TRUE(database->open("alice", "", false));
        database->saveEncryptionInfo(env.chat.publicKey(), 1);
        database->close();
        env.rest.token.queue(FakeReply{500, ""});
        env.rest.token.queue(FakeReply{500, ""});
        LogLines lines;
        ASSERT_EQ(env.client->autoLogin("alice", "secret", false)->mErrorCode, 0);
        ASSERT_TRUE(test::eventually([&] { return env.client->isConnected(); }));
        EXPECT_TRUE(lines.contains("fetch token failed: downgrade"));
        const auto frames = env.chat.frames();
        const auto* login = lastOf(frames, pb::REdud::PROVISION);
        ASSERT_NE(login, nullptr);
        EXPECT_EQ(login->encryptType, 1);
        EXPECT_EQ(login->provision().password(), "secret");
        EXPECT_FALSE(login->provision().has_auth());
        EXPECT_FALSE(login->provision().is_manual_login());
        env.client->logout();

        // Logout forgets the credentials, also those in the login provision, on the connection
        // queue after the disconnect.
        std::promise<void> drained;
        env.session().runOnConnectionQueue([&drained] { drained.set_value(); });
        drained.get_future().wait();
        protocol::ChatClient* chat = env.session().chatClient();
        EXPECT_FALSE(chat->hasPassword());
        EXPECT_FALSE(chat->hasToken());
        EXPECT_FALSE(chat->provision().pb().has_password());
        EXPECT_FALSE(chat->provision().pb().has_auth());
    }
}

TEST(SessionLogin, TokenLoginSendsThePrefixedTokenAndKeepsIt) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    ASSERT_EQ(env.client->loginWithToken("alice", "tok-given")->mErrorCode, 0);
    const auto frames = env.chat.frames();
    const auto* login = lastOf(frames, pb::REdud::PROVISION);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->provision().auth(), "$t$tok-given");
    // No REST call for a token login.
    EXPECT_EQ(env.rest.token.count(), 0u);
    std::string token;
    ASSERT_EQ(env.client->getUserToken(token, false)->mErrorCode, 0);
    EXPECT_EQ(token, "tok-given");
}

// The work a login does while it waits runs on the login's thread with the connect on its way:
// the login frame reaches the server while that work still runs.
TEST(SessionLogin, WorkWhileTheLoginWaitsRunsOnceWithTheConnectOnItsWay) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    const auto caller = std::this_thread::get_id();
    int runs = 0;
    bool onCaller = false;
    bool frameSeen = false;
    int stateSeen = -1;
    env.session().setWhileLoginWaits([&] {
        ++runs;
        onCaller = std::this_thread::get_id() == caller;
        stateSeen = env.session().loginState();
        frameSeen = env.chat.waitForFrames(1, pb::REdud::PROVISION, 10000);
    });
    ASSERT_EQ(env.client->loginWithToken("alice", "tok")->mErrorCode, 0);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(stateSeen, 1) << "not during the login";
    EXPECT_TRUE(frameSeen) << "the connect was not on its way";
    EXPECT_EQ(env.session().loginState(), 2);
    // A login that ends before its connect runs none.
    env.client->logout();
    env.configs->appKey = "orgapp";
    EXPECT_EQ(env.client->loginWithToken("alice", "tok")->mErrorCode, QVError::INVALID_APP_KEY);
    EXPECT_EQ(runs, 1);
    env.session().setWhileLoginWaits(nullptr);
}

TEST(SessionLogin, SilentServerEndsIn300AfterTheWatchdog) {
    ScopedTimeScale restore(Clock::timeScale());
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    FakeLoginReply silent;
    silent.silent = true;
    env.chat.setDefaultLoginReply(silent);
    // The token and security requests of the login run in real time; the clock runs fast from
    // the last of them on, for the connect and the waits under test.
    env.rest.security.setArrivalHook([] { Clock::setTimeScale(0.02); });
    env.start();
    LogLines lines;
    const std::string watchdogLine = "socket connect to server, but has no response more than 40s";
    // The watchdog (40 s) ends the login, not the login's own wait (50 s). The two are only 200 ms
    // apart at this scale, less than a loaded machine may keep the connection thread waiting: so
    // the login's wait begins only once the watchdog has given the connection up and its task on
    // the connection queue has ended (the outcome is kept for a wait that begins later). Without
    // a watchdog the wait begins after a minute and times out.
    bool watchdogSeen = false;
    env.session().setWhileLoginWaits([&] {
        watchdogSeen = test::eventually([&] { return lines.contains(watchdogLine); }, 60000);
        test::drainSessionQueues(env.session());
    });
    const auto started = Clock::now();
    auto error = env.login();
    const int64_t elapsed = Clock::elapsedMs(started);
    env.session().setWhileLoginWaits(nullptr);
    EXPECT_TRUE(watchdogSeen);
    EXPECT_EQ(error->mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_GE(elapsed, 40000);
    EXPECT_FALSE(lines.contains("login timeout"));
    EXPECT_EQ(env.session().loginState(), 0);
    EXPECT_EQ(env.session().connectState(), 0);
    // A failed wait keeps the user and the login info.
    EXPECT_EQ(env.session().currentUser(), "alice");
}

TEST(SessionLogin, UnreachableServerEndsIn300AtOnce) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.configs->privateConfigs()->chatPort = env.closed.port();
    env.start();
    const auto started = Clock::now();
    EXPECT_EQ(env.login()->mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_LT(Clock::elapsedMs(started), 20000);
    EXPECT_EQ(env.session().loginState(), 0);
    EXPECT_EQ(env.session().connectState(), 0);
}

TEST(SessionLogin, LoginAnswersThatRefuseMapToTheirCodes) {
    struct Case {
        int status;
        int code;
    };
    // UNAUTHORIZED, BIND_ANOTHER_DEVICE, IM_FORBIDDEN, TOO_MANY_DEVICES.
    const Case cases[] = {{2, 202}, {11, 213}, {12, 305}, {13, 214}};
    for (const Case& c : cases) {
        CoreTestEnv env(CoreTestEnv::Mode::Private);
        FakeLoginReply reply;
        reply.statusCode = c.status;
        env.chat.queueLoginReply(reply);
        env.start();
        RecordingConnectionListener listener;
        env.client->addConnectionListener(&listener);
        EXPECT_EQ(env.login()->mErrorCode, c.code) << c.status;
        EXPECT_FALSE(env.client->isLoggedIn());
        // A login in progress only learns the code; listeners hear nothing.
        env.session().notifyStateChange(QVError::EM_NO_ERROR);
        test::drainSessionQueues(env.session());
        EXPECT_TRUE(listener.log().events().empty());
        env.client->removeConnectionListener(&listener);
    }
}

TEST(SessionLogin, LogoutDuringALoginWaitsForItAndWakesConnectionWaiters) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    // The server refuses the login 2 s after its frame arrived (well within the login's 50 s wait).
    FakeLoginReply refuse;
    refuse.statusCode = 2;
    env.chat.setDefaultLoginReply(refuse);
    env.chat.setDelay(2000);
    env.start();

    std::atomic<int64_t> logoutEnded{0};
    auto login = std::async(std::launch::async, [&] {
        auto e = env.session().login("alice", "secret", QVSessionManager::LOGIN_PASSWORD);
        return e->mErrorCode;
    });
    ASSERT_TRUE(env.chat.waitForFrames(1, pb::REdud::PROVISION, 45000));
    // The logout starts after that arrival.
    const int64_t loginFrameSeen = Clock::nowMs();
    auto waiter = std::async(std::launch::async, [&] {
        QVError error;
        const bool ok = env.session().checkConnect(error);
        return std::make_pair(ok, error.mErrorCode);
    });
    auto logout = std::async(std::launch::async, [&] {
        env.session().logout();
        logoutEnded = Clock::nowMs();
    });
    EXPECT_EQ(login.get(), QVError::USER_AUTHENTICATION_FAILED);
    logout.get();
    // The logout waited for the login to end: it cannot have returned before the refusal (half
    // of the delay is left for this thread to see the frame).
    EXPECT_GE(logoutEnded.load(), loginFrameSeen + 1000);
    const auto [ok, code] = waiter.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, QVError::USER_NOT_LOGIN);
    EXPECT_EQ(env.session().loginState(), 0);
}

TEST(SessionLogin, CheckConnectIsBoundedAndSeesAConnectionThatCameFirst) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    ASSERT_EQ(env.login()->mErrorCode, 0);
    QVError error;
    EXPECT_TRUE(env.session().checkConnect(error));
    EXPECT_EQ(env.session().waitConnectToServer(1), QVSessionManager::CONNECT_CONNECTED);

    // Closed on this side without a report: the next request reconnects and sees the
    // connection, however early it comes back.
    for (int i = 0; i < 3; ++i) {
        env.client->disconnect();
        ASSERT_TRUE(test::eventually([&] { return env.session().connectState() == 0; }));
        QVError again;
        EXPECT_TRUE(env.session().checkConnect(again)) << again.mErrorCode << " " << i;
        EXPECT_TRUE(env.client->isConnected());
    }

    // A server that accepts the link and never answers the login: the wait ends at its bound.
    FakeLoginReply silent;
    silent.silent = true;
    env.chat.setDefaultLoginReply(silent);
    env.client->disconnect();
    ASSERT_TRUE(test::eventually([&] { return env.session().connectState() == 0; }));
    {
        ScopedTimeScale fast(0.02);
        const auto started = Clock::now();
        QVError bounded;
        EXPECT_FALSE(env.session().checkConnect(bounded));
        EXPECT_EQ(bounded.mErrorCode, QVError::SERVER_NOT_REACHABLE);
        EXPECT_GE(Clock::elapsedMs(started), 29000);
    }
    env.client->logout();
}

TEST(SessionLogin, CheckConnectEndsWhenTheReconnectIsRefused) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    ASSERT_EQ(env.login()->mErrorCode, 0);
    // Three answers in a row that the payload cipher failed: the link is given up (306).
    FakeLoginReply refuse;
    refuse.statusCode = 18;
    for (int i = 0; i < 3; ++i) env.chat.queueLoginReply(refuse);
    env.client->disconnect();
    ASSERT_TRUE(test::eventually([&] { return env.session().connectState() == 0; }));
    const auto started = Clock::now();
    QVError error;
    EXPECT_FALSE(env.session().checkConnect(error));
    EXPECT_EQ(error.mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_LT(Clock::elapsedMs(started), 20000);
    EXPECT_EQ(env.session().loginState(), 2);
    env.client->logout();
}

TEST(SessionLogin, SessionGateChecksLoginAndNetworkFirst) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    QVCallbackObserverHandle handle;
    std::atomic<int> netState{1};
    env.configs->setNetCallback(std::make_shared<QVNetCallback>(handle, [&] { return netState.load(); }));
    env.start();
    QVError error;
    EXPECT_FALSE(env.session().checkSessionStatusValid(error));
    EXPECT_EQ(error.mErrorCode, QVError::USER_NOT_LOGIN);

    ASSERT_EQ(env.login()->mErrorCode, 0);
    QVError ok;
    EXPECT_TRUE(env.session().checkSessionStatusValid(ok));

    env.client->disconnect();
    ASSERT_TRUE(test::eventually([&] { return env.session().connectState() == 0; }));
    netState = 0;
    EXPECT_EQ(env.session().networkType(), 0);
    QVError offline;
    EXPECT_FALSE(env.session().checkSessionStatusValid(offline));
    EXPECT_EQ(offline.mErrorCode, QVError::SERVER_NOT_REACHABLE);
    // No reconnect was tried (one would have been queued by now).
    test::drainSessionQueues(env.session());
    EXPECT_EQ(env.chat.connectionCount(), 1);
    EXPECT_EQ(env.session().connectState(), 0);
}

TEST(SessionLogin, PingWaitsForThePong) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    EXPECT_FALSE(env.client->sendPing(true, 5000));
    RecordingConnectionListener listener;
    env.client->addConnectionListener(&listener);
    ASSERT_EQ(env.login()->mErrorCode, 0);
    // Let the login's own unread answer (a pong) pass first.
    ASSERT_TRUE(listener.log().waitFor("pong", 1, 5000));
    test::drainSessionQueues(env.session());
    listener.log().clear();

    EXPECT_TRUE(env.client->sendPing(true, 5000));
    ASSERT_TRUE(listener.log().waitFor("pong", 1, 5000));
    EXPECT_EQ(listener.log().matching("pong")[0], "pong@CallbackTaskQue");

    test::FakeUnreadReply silent;
    silent.silent = true;
    env.chat.queueUnreadReply(silent);
    LogLines lines;
    {
        ScopedTimeScale fast(0.02);
        const auto started = Clock::now();
        EXPECT_FALSE(env.client->sendPing(true, 5000));
        EXPECT_GE(Clock::elapsedMs(started), 4900);
    }
    EXPECT_TRUE(lines.contains("pong is not received after timeout : 5000"));
    EXPECT_TRUE(env.client->sendPing(false, 0));
    env.client->removeConnectionListener(&listener);
}

// Frame dumps are debug lines: below the debug level none is written (nor built); the level
// raised at run time (as the server's debug command does) turns them on for the next frames.
TEST(SessionLogin, FrameDumpsAreWrittenOnlyAtTheDebugLevel) {
    QVLog* log = QVLog::getInstance();
    const QVLog::QVLogLevel before = log->getLogLevel();
    for (const QVLog::QVLogLevel level : {QVLog::QVLogLevelDebug, QVLog::QVLogLevelWarning, QVLog::QVLogLevelError}) {
        SCOPED_TRACE(static_cast<int>(level));
        log->setLogLevel(level);
        CoreTestEnv env(CoreTestEnv::Mode::Private);
        env.start();
        RecordingConnectionListener listener;
        env.client->addConnectionListener(&listener);
        LogLines lines;
        ASSERT_EQ(env.login()->mErrorCode, 0);
        ASSERT_TRUE(listener.log().waitFor("pong", 1, 5000));
        test::drainSessionQueues(env.session());
        const bool debug = level == QVLog::QVLogLevelDebug;
        EXPECT_EQ(lines.contains("SEND:"), debug);
        EXPECT_EQ(lines.contains("RECV:"), debug);
        EXPECT_EQ(env.session().writesLevel(protocol::LogLevelDebug), debug);
        EXPECT_TRUE(env.session().writesLevel(protocol::LogLevelWarning));

        // Raised while logged in: the next ping and its answer are dumped.
        log->setLogLevel(QVLog::QVLogLevelDebug);
        listener.log().clear();
        EXPECT_TRUE(env.client->sendPing(true, 5000));
        test::drainSessionQueues(env.session());
        EXPECT_TRUE(lines.contains("SEND:"));
        EXPECT_TRUE(lines.contains("RECV:"));
        env.client->removeConnectionListener(&listener);
    }
    log->setLogLevel(before);
}

TEST(SessionLogin, PresenceGoesOutAsAStatisticItem) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    env.client->setPresence("nowhere");  // not connected: nothing is sent
    ASSERT_EQ(env.login()->mErrorCode, 0);
    env.client->setPresence("Berlin");
    ASSERT_TRUE(env.chat.waitForFrames(1, pb::REdud::SYNC, 5000));
    const auto frames = env.chat.frames();
    const auto* sync = lastOf(frames, pb::REdud::SYNC);
    ASSERT_NE(sync, nullptr);
    const pb::CommSyncUL upload = sync->syncUpload();
    ASSERT_TRUE(upload.has_meta());
    EXPECT_EQ(upload.meta().ns(), pb::Meta::STATISTIC);
    pb::StatisticsBody body;
    ASSERT_TRUE(body.ParseFromString(upload.meta().payload()));
    EXPECT_EQ(body.operation(), pb::StatisticsBody::INFORMATION);
    EXPECT_EQ(body.location(), "Berlin");
    EXPECT_EQ(body.chat_time(), static_cast<uint32_t>(env.client->impl()->chatLoginTime()));
    EXPECT_EQ(body.im_time(), static_cast<uint32_t>(env.session().imLoginTime()));
}

}  // namespace
}  // namespace quorvel
