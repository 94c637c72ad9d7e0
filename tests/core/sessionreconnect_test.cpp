#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "protocol/chatclient.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvcoreconstants.h"
#include "src/core/qvsessionmanager.h"
#include "tests/support/core_test_env.h"

namespace quorvel {
namespace {

using platform::Clock;
using platform::ScopedTimeScale;
using test::CoreTestEnv;
using test::FakeChatServer;
using test::FakeLoginReply;
using test::FakeReply;
using test::LogLines;
using test::RecordingConnectionListener;
using ::testing::ElementsAre;

// Runs `work` on the session's connection queue, where the protocol session reports losses.
void onConnectionThread(CoreTestEnv& env, std::function<void()> work) {
    std::promise<void> done;
    env.session().runOnConnectionQueue([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void reportLoss(CoreTestEnv& env, int reason) {
    onConnectionThread(env, [&] { env.session().onDisconnect(static_cast<protocol::ConnectionError>(reason)); });
}

std::string lastLoginAuth(const FakeChatServer& chat) {
    std::string auth;
    for (const auto& f : chat.frames()) {
        if (f.command == pb::REdud::PROVISION) auth = f.provision().auth();
    }
    return auth;
}

// A logged-in client with a recording listener.
struct LoggedIn {
    explicit LoggedIn(CoreTestEnv::Mode mode = CoreTestEnv::Mode::Private) : env(mode) {}
    void start() {
        env.start();
        env.client->addConnectionListener(&listener);
        ASSERT_EQ(env.login()->mErrorCode, 0);
        ASSERT_TRUE(listener.log().waitFor("connect", 1, 5000));
    }
    ~LoggedIn() {
        if (env.client) env.client->removeConnectionListener(&listener);
    }
    // Connection events without the pongs (every login's unread answer is one).
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : listener.log().events()) {
            if (e.rfind("pong", 0) != 0) out.push_back(e);
        }
        return out;
    }

    CoreTestEnv env;
    RecordingConnectionListener listener;
};

TEST(SessionReconnect, EveryDisconnectReasonMapsToItsCodeAndReaction) {
    struct Case {
        int reason;
        int code;     // reported to the listeners; -1: nothing reported
        bool forced;  // logged out instead of reconnecting
    };
    const Case cases[] = {
        {1, 303, false},  {2, 303, false},  {3, 303, false},  {4, 300, false},  {5, 300, false},
        {6, 300, false},  {7, 300, false},  {8, -1, false},   {9, 300, false},  {10, 300, false},
        {11, -1, false},  {12, 207, true},  {13, 206, true},  {15, 300, false}, {16, 213, true},
        {17, 305, true},  {18, 214, true},  {19, 216, true},  {20, 217, true},  {21, 306, false},
        {22, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reason " + std::to_string(c.reason));
        LoggedIn s;
        s.start();
        // The login ran in real time; the clock runs fast for the reconnect's delay.
        ScopedTimeScale fast(0.05);
        const size_t tokensBefore = s.env.rest.token.count();
        s.listener.log().clear();
        reportLoss(s.env, c.reason);

        if (c.forced) {
            ASSERT_TRUE(test::eventually([&] { return s.env.session().loginState() == 0; }));
            ASSERT_TRUE(s.listener.log().waitFor("disconnect", 1, 5000));
            test::drainSessionQueues(s.env.session());
            EXPECT_THAT(s.events(), ElementsAre("disconnect:" + std::to_string(c.code) + "@CallbackTaskQue"));
            // No reconnect follows: the forced logout has run (it cancels any) and nothing is
            // left on the session's queues.
            EXPECT_EQ(s.env.chat.connectionCount(), 1);
            continue;
        }
        // Reconnects by itself (a private setup after 1 s) and reports it.
        ASSERT_TRUE(s.listener.log().waitFor("connect", 1, 10000));
        EXPECT_EQ(s.env.chat.connectionCount(), 2);
        if (c.code < 0) {
            // Not reported; the token was fetched again and the reconnect used it.
            EXPECT_THAT(s.events(), ElementsAre("connect@CallbackTaskQue"));
            EXPECT_EQ(s.env.rest.token.count(), tokensBefore + 1);
            const std::string auth = lastLoginAuth(s.env.chat);
            ASSERT_EQ(auth.rfind(TOKEN_PREFIX, 0), 0u);
            EXPECT_EQ(s.env.rest.tokenOwner(auth.substr(3)), "alice");
            EXPECT_EQ(auth.substr(3), "tok-alice-" + std::to_string(s.env.rest.tokensIssued()));
        } else {
            EXPECT_THAT(s.events(), ElementsAre("disconnect:" + std::to_string(c.code) + "@CallbackTaskQue",
                                                "connect@CallbackTaskQue"));
        }
        EXPECT_EQ(s.env.session().loginState(), 2);
    }
}

TEST(SessionReconnect, ServerVerdictsEndTheSessionEndToEnd) {
    // STATISTIC verdicts pushed by the server: removed, other device, password changed, kicked.
    const std::pair<int, int> cases[] = {{1, 207}, {2, 206}, {3, 216}, {4, 217}};
    for (const auto& [operation, code] : cases) {
        LoggedIn s;
        s.start();
        s.listener.log().clear();
        s.env.chat.pushStatistic(operation);
        ASSERT_TRUE(test::eventually([&] { return s.env.session().loginState() == 0; })) << operation;
        ASSERT_TRUE(s.listener.log().waitFor("disconnect", 1, 5000));
        EXPECT_THAT(s.events(), ElementsAre("disconnect:" + std::to_string(code) + "@CallbackTaskQue"));
        EXPECT_FALSE(s.env.client->isLoggedIn());
    }
}

TEST(SessionReconnect, ServerListRefreshNeverHoldsTheConnectionQueue) {
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    s.start();
    ScopedTimeScale fast(0.05);
    // The refresh after a connect time-out meets a slow list service (20 s nominal).
    s.env.list.list.queue(FakeReply{500, "", 20000});
    reportLoss(s.env, protocol::ConnTimeout);
    ASSERT_TRUE(test::eventually([&] { return s.env.list.list.inFlight() == 1; }));
    // Everything queued on the connection queue meanwhile runs while the download goes on.
    test::drainSessionQueues(s.env.session());
    EXPECT_EQ(s.env.list.list.inFlight(), 1) << "the connection queue waited for the download";
    s.env.client->logout();
}

TEST(SessionReconnect, ForcedLogoutLeavesNothingOfItsUserToTheNextLogin) {
    LoggedIn s;
    s.start();
    s.env.events->clear();
    // The server removes alice: the session ends by force, without a logout of the application.
    s.env.chat.pushStatistic(1);
    ASSERT_TRUE(test::eventually([&] { return s.env.session().loginState() == 0; }));
    ASSERT_EQ(s.env.login("bob", "hunter2")->mErrorCode, 0);
    // Every manager was torn down before bob's managers started.
    const auto events = s.env.events->events();
    for (const char* manager : {"chat", "group", "chatroom", "contact", "push"}) {
        const auto destroyed = std::find(events.begin(), events.end(), std::string(manager) + ".onDestroy");
        const auto started = std::find(events.begin(), events.end(), std::string(manager) + ".onInit");
        ASSERT_NE(destroyed, events.end()) << manager << ": " << ::testing::PrintToString(events);
        ASSERT_NE(started, events.end()) << manager;
        EXPECT_LT(destroyed - events.begin(), started - events.begin()) << manager;
    }
    EXPECT_EQ(s.env.client->getLoginInfo().loginUser(), "bob");
    s.env.client->logout();
}

TEST(SessionReconnect, NetworkLossReconnectsToTheSameServerAndStreamEndToTheNext) {
    FakeChatServer other;
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    test::ServerDoc doc;
    doc.im = test::loopbackHosts({s.env.chat.port(), other.port()});
    doc.rest = test::loopbackHosts({s.env.rest.port()});
    s.env.list.setDocument(doc.json());
    s.start();
    FakeChatServer* first = s.env.chat.connectionCount() == 1 ? &s.env.chat : &other;
    FakeChatServer* second = first == &s.env.chat ? &other : &s.env.chat;
    ASSERT_EQ(first->connectionCount(), 1);
    // The login ran in real time; the clock runs fast for the reconnects' back-offs.
    ScopedTimeScale fast(0.02);

    reportLoss(s.env, 1);
    ASSERT_TRUE(s.listener.log().waitFor("connect", 2, 10000));
    EXPECT_EQ(first->connectionCount(), 2);
    EXPECT_EQ(second->connectionCount(), 0);

    reportLoss(s.env, 3);
    ASSERT_TRUE(s.listener.log().waitFor("connect", 3, 10000));
    EXPECT_EQ(first->connectionCount(), 2);
    EXPECT_EQ(second->connectionCount(), 1);
    EXPECT_THAT(s.listener.log().matching("disconnect"),
                ElementsAre("disconnect:303@CallbackTaskQue", "disconnect:303@CallbackTaskQue"));
}

TEST(SessionReconnect, ConnectTimeoutsRefreshTheServerListAtMostTwicePerLogin) {
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    // Several entries, so that walking the list never wraps around (which downloads it too).
    s.env.serveDocument(6);
    s.start();
    ASSERT_EQ(s.env.list.list.count(), 1u);
    // The logins run in real time; the clock runs fast for the reconnects' back-offs.
    ScopedTimeScale fast(0.02);
    for (int i = 1; i <= 3; ++i) {
        reportLoss(s.env, 6);
        ASSERT_TRUE(s.listener.log().waitFor("connect", static_cast<size_t>(i) + 1, 10000));
    }
    EXPECT_EQ(s.env.list.list.count(), 3u);
    EXPECT_THAT(s.listener.log().matching("disconnect"),
                ElementsAre("disconnect:300@CallbackTaskQue", "disconnect:300@CallbackTaskQue",
                            "disconnect:300@CallbackTaskQue"));
    // A new login allows two refreshes again.
    {
        ScopedTimeScale normal(1.0);
        s.env.client->logout();
        ASSERT_EQ(s.env.login()->mErrorCode, 0);
    }
    const size_t afterLogin = s.env.list.list.count();
    reportLoss(s.env, 5);
    ASSERT_TRUE(s.listener.log().waitFor("connect", 6, 10000));
    EXPECT_EQ(s.env.list.list.count(), afterLogin + 1);
}

TEST(SessionReconnect, BackOffGrowsByTiersAndNetworkChangesResetIt) {
    struct Setup {
        CoreTestEnv::Mode mode;
        bool customList;
        bool isPrivate;
    };
    for (const Setup& setup : {Setup{CoreTestEnv::Mode::ServerList, false, false},
                               Setup{CoreTestEnv::Mode::ServerList, true, true},
                               Setup{CoreTestEnv::Mode::Private, false, true}}) {
        CoreTestEnv env(setup.mode);
        if (setup.customList) env.configs->dnsURL = env.list.customUrl();
        env.start();
        std::vector<int> delays;
        for (int i = 0; i < 14; ++i) delays.push_back(env.session().getDelayedTime());
        size_t k = 0;
        if (setup.isPrivate) {
            // Right away (1 s) the first time, then on from the second step of the scale.
            EXPECT_EQ(delays[k++], 1000);
        }
        const size_t firstTier = setup.isPrivate ? 3 : 4;
        for (size_t i = 0; i < firstTier; ++i, ++k) {
            EXPECT_GE(delays[k], 5000);
            EXPECT_LE(delays[k], 9000);
        }
        for (size_t i = 0; i < 5; ++i, ++k) {
            EXPECT_GE(delays[k], 20000);
            EXPECT_LE(delays[k], 39000);
        }
        for (; k < delays.size(); ++k) {
            EXPECT_GE(delays[k], 60000);
            EXPECT_LE(delays[k], 119000);
        }
        for (int d : delays) EXPECT_EQ(d % 1000, 0);
    }

    // A network change while logged in starts the scale again.
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    s.start();
    for (int i = 0; i < 10; ++i) s.env.session().getDelayedTime();
    EXPECT_GE(s.env.session().getDelayedTime(), 60000);
    s.env.client->onNetworkChanged(QVNetworkListener::NETWORK_WIFI, false);
    EXPECT_EQ(s.env.session().attemptCount(), -1);
    const int next = s.env.session().getDelayedTime();
    EXPECT_GE(next, 5000);
    EXPECT_LE(next, 9000);
}

// The limit counts attempts since the link was last up: a device that loses its link more
// often than the limit in one session, reconnecting each time, keeps reconnecting.
TEST(SessionReconnect, ASuccessfulReconnectStartsTheAttemptCountAgain) {
    LoggedIn s;
    s.start();
    // The login ran in real time; the clock runs fast for the reconnects' delays.
    ScopedTimeScale fast(0.05);
    for (int loss = 1; loss <= kPrivateDeployMaxAttempts + 2; ++loss) {
        SCOPED_TRACE("loss " + std::to_string(loss));
        s.listener.log().clear();
        reportLoss(s.env, 4);
        ASSERT_TRUE(s.listener.log().waitFor("connect", 1, 10000));
        ASSERT_EQ(s.env.session().attemptCount(), -1);
    }
    EXPECT_EQ(s.env.chat.connectionCount(), kPrivateDeployMaxAttempts + 3);
}

// A link lost right after the login answer, while the login is still finishing, is reconnected:
// the loss found the login in progress and armed nothing itself.
TEST(SessionReconnect, ALinkLostRightAfterTheLoginAnswerIsReconnected) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    RecordingConnectionListener listener;
    env.client->addConnectionListener(&listener);
    env.session().setLoginAnsweredHookForTesting([&env] { reportLoss(env, 4); });
    ASSERT_EQ(env.login()->mErrorCode, 0);
    env.session().setLoginAnsweredHookForTesting(nullptr);
    EXPECT_EQ(env.session().loginState(), 2);
    EXPECT_TRUE(test::eventually([&] { return env.session().connectState() == 2; }, 10000));
    EXPECT_EQ(env.chat.connectionCount(), 2);
    env.client->removeConnectionListener(&listener);
}

// Holds the first login report it hears after arm() until release(), on the connection thread
// where the protocol session tells its listeners in turn: the test acts on the link meanwhile.
class LoginReportGate : public protocol::ConnectionListener {
public:
    void arm() {
        std::lock_guard<std::mutex> g(mMutex);
        mArmed = true;
    }
    void onConnect() override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mArmed) return;
        mArmed = false;
        mHeld = true;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mReleased; });
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mHeld; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mArmed = false;
    bool mHeld = false;
    bool mReleased = false;
};

// Lets a held report go before the session ends (it waits for the connection queue).
struct ReleaseOnExit {
    LoginReportGate& gate;
    ~ReleaseOnExit() { gate.release(); }
};

// A link the client closes from another thread (an expired background task) while the session
// reports its login answer: the next link reports its own, at once; it is not taken for one
// already logged in (which only the login watchdog, 40 s on, would have ended with a third link).
TEST(SessionReconnect, ALinkClosedWhileItsLoginIsReportedLeavesTheNextLinkItsOwnReport) {
    LoginReportGate gate;
    LoggedIn s;
    s.start();
    ReleaseOnExit releaseOnExit{gate};
    // After the session among the link's listeners: the session has taken the link as up.
    protocol::ChatClient* link = s.env.session().chatClient();
    link->registerConnectionListener(&gate);
    s.listener.log().clear();
    gate.arm();
    s.env.client->reconnect();
    ASSERT_TRUE(gate.waitHeld());
    ASSERT_TRUE(s.env.client->isConnected());

    s.env.client->forceDisconnect();
    ASSERT_FALSE(s.env.client->isConnected());
    s.env.client->reconnect();
    gate.release();
    ASSERT_TRUE(s.listener.log().waitFor("connect", 2, 60000));
    EXPECT_TRUE(s.env.client->isConnected());
    EXPECT_EQ(s.env.chat.connectionCount(), 3);
    link->removeConnectionListener(&gate);
}

// The same close before the session has heard the answer: the closed link is not connected, so
// a "reconnect unless connected" (a return to the foreground) brings a new one.
TEST(SessionReconnect, ALinkClosedBeforeTheSessionHearsItsLoginIsNotConnected) {
    LoginReportGate gate;
    LoggedIn s;
    s.start();
    ReleaseOnExit releaseOnExit{gate};
    // Before the session among the link's listeners.
    protocol::ChatClient* link = s.env.session().chatClient();
    link->removeConnectionListener(&s.env.session());
    link->registerConnectionListener(&gate);
    link->registerConnectionListener(&s.env.session());
    s.listener.log().clear();
    gate.arm();
    s.env.client->reconnect();
    ASSERT_TRUE(gate.waitHeld());

    s.env.client->forceDisconnect();
    gate.release();
    // The session has heard the answer of the closed link and reported what it made of it.
    test::drainSessionQueues(s.env.session());
    EXPECT_FALSE(s.env.client->isConnected());
    EXPECT_EQ(s.env.session().connectState(), 0);
    EXPECT_TRUE(s.listener.log().matching("connect").empty());

    s.env.client->reconnect();
    ASSERT_TRUE(s.listener.log().waitFor("connect", 1, 60000));
    EXPECT_TRUE(s.env.client->isConnected());
    EXPECT_EQ(s.env.chat.connectionCount(), 3);
    link->removeConnectionListener(&gate);
}

TEST(SessionReconnect, PrivateDeploymentStopsRetryingAfterTwentyAttempts) {
    LoggedIn s;
    s.start();
    // The server goes away for good.
    s.env.configs->privateConfigs()->chatPort = s.env.closed.port();
    LogLines lines;
    ScopedTimeScale fast(0.001);
    s.listener.log().clear();
    reportLoss(s.env, 3);
    ASSERT_TRUE(test::eventually([&] { return lines.contains(" exceed max attempt numbers, stop retry"); }, 30000));
    // 21 delays computed, one loss after each reconnect, and the first loss. The events travel
    // through the callback queue, so the last one may still be on its way.
    EXPECT_TRUE(test::eventually([&] { return s.events().size() >= 22u; }, 10000));
    test::drainSessionQueues(s.env.session());
    const size_t losses = s.events().size();
    EXPECT_EQ(s.env.session().attemptCount(), 20);
    EXPECT_EQ(losses, 22u);
    EXPECT_EQ(s.listener.log().matching("disconnect:303").size(), 1u);
    EXPECT_EQ(s.listener.log().matching("disconnect:300").size(), 21u);
    // Nothing more happens: no further reconnect was armed, and nothing more is on its way.
    test::drainSessionQueues(s.env.session());
    EXPECT_EQ(s.env.session().attemptCount(), 20);
    EXPECT_EQ(s.events().size(), losses);
    EXPECT_EQ(lines.count(" exceed max attempt numbers, stop retry"), 1);
    EXPECT_EQ(s.env.session().loginState(), 2);
    EXPECT_EQ(s.env.session().connectState(), 0);

    // A network change starts it again.
    s.env.configs->privateConfigs()->chatPort = s.env.chat.port();
    // The back-off before that reconnect stays short; the reconnect itself has seconds of real
    // time for its connect and login.
    ScopedTimeScale slower(0.2);
    s.env.client->onNetworkChanged(QVNetworkListener::NETWORK_WIFI, true);
    EXPECT_TRUE(s.listener.log().waitFor("connect", 1, 10000));
}

TEST(SessionReconnect, NetworkGoneCancelsTheReconnectAndNetworkBackReconnectsAtOnce) {
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    s.start();
    ScopedTimeScale fast(0.1);  // for the back-offs; the login above ran in real time
    s.listener.log().clear();
    // A loss arms a reconnect in 5 to 9 s; the network then goes away.
    reportLoss(s.env, 1);
    s.env.client->onNetworkChanged(QVNetworkListener::NETWORK_NONE, false);
    ASSERT_TRUE(s.listener.log().waitFor("disconnect", 2, 5000));
    EXPECT_THAT(s.events(), ElementsAre("disconnect:303@CallbackTaskQue", "disconnect:2@CallbackTaskQue"));
    // Well past the longest first delay: no reconnect.
    Clock::sleepMs(15000);
    EXPECT_EQ(s.env.chat.connectionCount(), 1);
    EXPECT_EQ(s.env.session().connectState(), 0);

    {
        // In real time: "at once" is measured against the shortest back-off (5 s), and the
        // reconnect's connect and login are not shortened.
        ScopedTimeScale normal(1.0);
        const auto back = Clock::now();
        s.env.client->onNetworkChanged(QVNetworkListener::NETWORK_WIFI, false);
        ASSERT_TRUE(s.listener.log().waitFor("connect", 1, 5000));
        EXPECT_LT(Clock::elapsedMs(back), 5000);
        EXPECT_EQ(s.env.chat.connectionCount(), 2);
    }

    // A change while connected reconnects once.
    s.env.client->onNetworkChanged(QVNetworkListener::NETWORK_MOBILE, true);
    ASSERT_TRUE(s.listener.log().waitFor("connect", 2, 5000));
    Clock::sleepMs(15000);
    EXPECT_EQ(s.env.chat.connectionCount(), 3);
    EXPECT_EQ(s.listener.log().matching("connect").size(), 2u);
}

TEST(SessionReconnect, ShortConnectionClosesAnIdleLinkAndReopensItLater) {
    ScopedTimeScale restore(Clock::timeScale());
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    s.env.serveDocument(1, R"(,"serving_config":{"serving_type":"1","idle_seconds":"30","delay_seconds":"120"})");
    // The server list, token and security requests of the login run in real time. The idle time
    // is measured on the scaled clock from the link's last traffic, so the clock runs fast from
    // the last of those requests on: the chat login itself must fit in its 50 s wait (2.5 s real).
    s.env.rest.security.setArrivalHook([] { Clock::setTimeScale(0.05); });
    s.start();
    const auto started = Clock::now();
    // Closed after 30 s without traffic, reopened 120 s later.
    ASSERT_TRUE(test::eventually([&] { return s.env.session().connectState() == 0; }, 10000));
    const int64_t closedAfter = Clock::elapsedMs(started);
    EXPECT_GE(closedAfter, 29000);
    ASSERT_TRUE(test::eventually([&] { return s.env.chat.connectionCount() == 2; }, 20000));
    EXPECT_GE(Clock::elapsedMs(started), closedAfter + 110000);
    ASSERT_TRUE(s.listener.log().waitFor("connect", 2, 10000));
    // The close is silent; the reopen is a connection like any other.
    EXPECT_TRUE(s.listener.log().matching("disconnect").empty());
    EXPECT_EQ(s.env.session().loginState(), 2);
}

TEST(SessionReconnect, DisabledServingReportsAndLogsOut) {
    LoggedIn s;
    s.start();
    s.listener.log().clear();
    s.env.session().disableServing();
    ASSERT_TRUE(test::eventually([&] { return s.env.session().loginState() == 0; }));
    ASSERT_TRUE(s.listener.log().waitFor("disconnect", 1, 5000));
    EXPECT_THAT(s.events(), ElementsAre("disconnect:305@CallbackTaskQue"));
}

TEST(SessionReconnect, RedirectMovesTheSessionToTheNamedServer) {
    FakeChatServer other;
    LoggedIn s;
    s.start();
    // An empty host changes nothing.
    onConnectionThread(s.env, [&] { s.env.session().onRedirect("", 5222); });
    // The answer to a ping names the other server.
    test::FakeUnreadReply redirect;
    redirect.statusCode = 5;
    redirect.redirects = {{"127.0.0.1", other.port()}};
    s.env.chat.queueUnreadReply(redirect);
    s.env.client->sendPing();
    ASSERT_TRUE(other.waitForConnections(1, 10000));
    ASSERT_TRUE(s.listener.log().waitFor("connect", 2, 10000));
    EXPECT_EQ(s.env.chat.connectionCount(), 1);
    EXPECT_TRUE(s.env.client->isConnected());
}

TEST(SessionReconnect, RedirectAnsweringALoginIsAppliedWithoutTheLoginLock) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic login" : "manual login");
        FakeChatServer other;
        CoreTestEnv env(CoreTestEnv::Mode::Private);
        FakeLoginReply redirect;
        redirect.statusCode = 5;
        redirect.redirects = {{"127.0.0.1", other.port()}};
        env.chat.queueLoginReply(redirect);
        env.start();
        LogLines lines;
        const auto started = Clock::now();
        const auto error = automatic ? env.client->autoLogin("alice", "secret", false) : env.login();
        EXPECT_EQ(error->mErrorCode, 0);
        // The other server answered the same login: neither the watchdog (40 s) nor the
        // login's wait (50 s) had to run out first.
        EXPECT_TRUE(env.client->isConnected());
        EXPECT_LT(Clock::elapsedMs(started), 40000);
        EXPECT_EQ(other.connectionCount(), 1);
        EXPECT_FALSE(lines.contains("socket connect to server, but has no response more than 40s"));
        env.client->logout();
    }
}

TEST(SessionReconnect, TokenRefreshFailuresRetryOrLogOut) {
    {
        // A refresh that cannot reach the service is tried again with the next reconnect.
        LoggedIn s;
        s.start();
        ScopedTimeScale fast(0.05);  // for the reconnect's delay; the login ran in real time
        s.listener.log().clear();
        for (int i = 0; i < 2; ++i) s.env.rest.token.queue(FakeReply{500, ""});
        reportLoss(s.env, 11);
        ASSERT_TRUE(s.listener.log().waitFor("connect", 1, 10000));
        EXPECT_THAT(s.events(), ElementsAre("connect@CallbackTaskQue"));
        EXPECT_EQ(s.env.rest.tokenOwner(lastLoginAuth(s.env.chat).substr(3)), "alice");
    }
    {
        // A refused account ends the session with its code.
        LoggedIn s;
        s.start();
        ScopedTimeScale fast(0.05);
        s.listener.log().clear();
        s.env.rest.token.queue(FakeReply{404, R"({"error":"user_not_found"})"});
        reportLoss(s.env, 11);
        ASSERT_TRUE(test::eventually([&] { return s.env.session().loginState() == 0; }));
        ASSERT_TRUE(s.listener.log().waitFor("disconnect", 1, 5000));
        EXPECT_THAT(s.events(), ElementsAre("disconnect:204@CallbackTaskQue"));
        EXPECT_EQ(s.env.chat.connectionCount(), 1);
    }
}

TEST(SessionReconnect, LogoutDuringAReconnectInProgressNeitherWaitsNorIsUndone) {
    LoggedIn s;
    s.start();
    test::ReplyGate gate;  // lets the held refusal go before the servers stop
    s.listener.log().clear();
    // The refresh right after the loss fails and leaves it to the reconnect, whose own refresh
    // is held by the service and then refused: that reconnect would log the session out.
    s.env.rest.token.queue(FakeReply{500, ""});
    s.env.rest.token.queue(FakeReply{500, ""});
    s.env.rest.token.queue(gate.hold(FakeReply{404, R"({"error":"user_not_found"})"}));
    const size_t before = s.env.rest.token.count();
    reportLoss(s.env, 11);
    ASSERT_TRUE(test::eventually([&] { return s.env.rest.token.count() == before + 3; }));

    // Logging out now, while that reconnect runs, returns at once.
    const auto started = Clock::now();
    auto logout = std::async(std::launch::async, [&] { s.env.client->logout(); });
    ASSERT_EQ(logout.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(Clock::elapsedMs(started), 5000);
    EXPECT_EQ(s.env.session().loginState(), 0);

    // The refusal comes; the reconnect (a task of the connection queue) ends quietly: no report
    // of its refusal, no second logout, no connection.
    gate.release();
    test::drainSessionQueues(s.env.session());
    EXPECT_TRUE(s.listener.log().matching("disconnect").empty());
    EXPECT_EQ(s.env.chat.connectionCount(), 1);
    // A new login of the same user is not undone by it.
    ASSERT_EQ(s.env.login()->mErrorCode, 0);
    test::drainSessionQueues(s.env.session());
    EXPECT_TRUE(s.env.client->isLoggedIn());
    EXPECT_TRUE(s.listener.log().matching("disconnect").empty());
}

TEST(SessionReconnect, ServerDropsTheLinkAndComesBack) {
    LoggedIn s(CoreTestEnv::Mode::ServerList);
    s.start();
    ScopedTimeScale fast(0.02);  // for the back-offs and the silent login; the login ran in real time
    // The server drops the link; its first login after that is never answered (it is still
    // coming back), the next ones are.
    FakeLoginReply silent;
    silent.silent = true;
    s.env.chat.queueLoginReply(silent);
    s.env.chat.closeConnection();

    ASSERT_TRUE(s.listener.log().waitFor("connect", 2, 20000));
    // Each state change is reported once, in order, on the callback thread.
    Clock::sleepMs(20000);
    EXPECT_THAT(s.events(),
                ElementsAre("connect@CallbackTaskQue", "disconnect:303@CallbackTaskQue", "connect@CallbackTaskQue"));
    EXPECT_EQ(s.env.chat.connectionCount(), 3);
    EXPECT_TRUE(s.env.client->isConnected());
    EXPECT_EQ(s.env.session().loginState(), 2);
}

}  // namespace
}  // namespace quorvel
