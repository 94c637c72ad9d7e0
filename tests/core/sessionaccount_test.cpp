#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <httplib.h>

#include "platform/clock.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvdnsmanager.h"
#include "src/core/qvsessionmanager.h"
#include "tests/support/core_test_env.h"

namespace quorvel {
namespace {

using platform::Clock;
using platform::ScopedTimeScale;
using test::CoreTestEnv;
using test::FakeLoginReply;
using test::FakeReply;
using test::HttpTestServer;
using test::LogLines;

// POST /org/app/users answered from a script; every request is recorded.
class AccountServer {
public:
    explicit AccountServer(HttpTestServer::Tls tls = HttpTestServer::Tls::Off) : mServer(tls) {
        mServer.server().Post("/org/app/users", [this](const httplib::Request& req, httplib::Response& res) {
            route.record(test::RecordedRequest{req.method, req.path, req.body, "", {}, ""});
            FakeReply reply{200, R"({"entities":[{}]})"};
            route.take(reply);
            if (reply.onArrival) reply.onArrival();
            if (reply.delayMs > 0) Clock::sleepMs(reply.delayMs);
            res.status = reply.status;
            if (!reply.body.empty()) res.set_content(reply.body, "application/json");
        });
        mStarted = mServer.start();
    }
    bool ok() const { return mStarted; }
    int port() const { return mServer.port(); }

    test::FakeRoute route;

private:
    HttpTestServer mServer;
    bool mStarted = false;
};

int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The REST hosts of the server list, in this order, without the list's shuffling.
void useRestHosts(CoreTestEnv& env, const std::vector<test::DocHost>& hosts) {
    test::ServerDoc doc;
    doc.im = test::loopbackHosts({env.chat.port()});
    doc.rest = hosts;
    auto dns = env.client->getConfigManager()->getDNSManager();
    ASSERT_EQ(dns->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    dns->config().validBefore = wallNowMs() + 24LL * 3600 * 1000;
    dns->setIndex(QVDNSManager::HOST_REST, 0);
}

TEST(CreateAccount, ServerAnswersMapToCodes) {
    struct Case {
        int status;
        std::string body;
        int code;
        std::string description;  // expected when not empty
    };
    const Case cases[] = {
        {200, R"({"entities":[{"username":"new"}]})", 0, ""},
        {201, "", 0, ""},
        {400, R"({"error":"illegal_argument"})", 205, ""},
        {400, R"({"error":"duplicate_unique_property_exists"})", 203, ""},
        {500, "", 208, ""},
        {401, R"({"error":"unauthorized"})", 208, ""},
        {429, std::string(R"({"error_description":")") + ATTR_ERROR_EXCEED_SERVICE_LIMIT + "\"}", 4,
         ATTR_ERROR_EXCEED_SERVICE_LIMIT},
        {429, R"({"error_description":"slow down"})", 208, ""},
        {404, "not json", 208, ""},
        // Nesting far beyond any answer: refused without recursion (it used to overflow the stack).
        {400, std::string(200000, '['), 208, ""},
        // Text after a zero byte is not ignored: the answer is no JSON.
        {400, std::string(R"({"error":"illegal_argument"})") + '\0' + "junk", 208, ""},
    };
    AccountServer accounts;
    ASSERT_TRUE(accounts.ok());
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.configs->privateConfigs()->restServer = "http://127.0.0.1:" + std::to_string(accounts.port());
    env.start();
    for (const Case& c : cases) {
        accounts.route.queue(FakeReply{c.status, c.body});
        auto error = env.client->createAccount("  New.User ", "pw1");
        EXPECT_EQ(error->mErrorCode, c.code) << c.status << " " << c.body;
        if (!c.description.empty()) {
            EXPECT_EQ(error->mDescription, c.description);
        }
    }
    const auto requests = accounts.route.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].body.find(R"("username":"new.user")"), std::string::npos);
    EXPECT_NE(requests[0].body.find(R"("password":"pw1")"), std::string::npos);

    // A name the rule refuses never reaches the server; no login is needed for any of this.
    EXPECT_EQ(env.client->createAccount("bad name", "pw")->mErrorCode, QVError::INVALID_USER_NAME);
    EXPECT_EQ(env.client->createAccount("", "pw")->mErrorCode, QVError::INVALID_USER_NAME);
    EXPECT_EQ(accounts.route.count(), std::size(cases));
    EXPECT_EQ(env.session().loginState(), 0);
}

TEST(CreateAccount, TransportFailures) {
    AccountServer good;
    AccountServer wrongHost(HttpTestServer::Tls::WrongHost);
    AccountServer otherWrongHost(HttpTestServer::Tls::WrongHost);
    ASSERT_TRUE(good.ok() && wrongHost.ok() && otherWrongHost.ok());
    test::ReplyGate gate;  // lets the held answer go before the servers stop
    CoreTestEnv env;
    env.start();
    env.configs->usingHttps = true;  // the lists below name https hosts
    auto dns = env.client->getConfigManager()->getDNSManager();

    // A time-out is not retried. Only the request's own time-out (40 s nominal, fixed when the
    // request starts) is shortened: the scale goes back to normal once the request has arrived.
    useRestHosts(env, {test::DocHost{"", "127.0.0.1", std::to_string(good.port()), "http"}});
    {
        const double normal = Clock::timeScale();
        ScopedTimeScale fast(0.05);
        good.route.queue(gate.hold(FakeReply{200, "{}"}, normal));
        auto timedOut = env.client->createAccount("a1", "pw");
        EXPECT_EQ(timedOut->mErrorCode, QVError::SERVER_NOT_REACHABLE);
        EXPECT_FALSE(timedOut->mDescription.empty());
    }
    EXPECT_EQ(good.route.count(), 1u);

    // A TLS failure is tried once more on the next REST host.
    useRestHosts(env, {test::DocHost{"", "127.0.0.1", std::to_string(wrongHost.port()), "https"},
                       test::DocHost{"", "127.0.0.1", std::to_string(good.port()), "http"}});
    auto second = env.client->createAccount("a2", "pw");
    EXPECT_EQ(second->mErrorCode, 0) << second->mDescription;
    EXPECT_EQ(good.route.count(), 2u);

    // Twice: 300 after that one retry.
    useRestHosts(env, {test::DocHost{"", "127.0.0.1", std::to_string(wrongHost.port()), "https"},
                       test::DocHost{"", "127.0.0.1", std::to_string(otherWrongHost.port()), "https"},
                       test::DocHost{"", "127.0.0.1", std::to_string(good.port()), "http"}});
    auto twice = env.client->createAccount("a3", "pw");
    EXPECT_EQ(twice->mErrorCode, QVError::SERVER_NOT_REACHABLE);
    EXPECT_FALSE(twice->mDescription.empty());
    EXPECT_EQ(dns->index(QVDNSManager::HOST_REST), 1);
    EXPECT_EQ(good.route.count(), 2u);
}

TEST(CreateAccount, APasswordIsNeverSentOverPlainHttpToAPublicHost) {
    AccountServer accounts;
    ASSERT_TRUE(accounts.ok());
    CoreTestEnv env;
    env.start();
    // 192.0.2.1 is a documentation address: nothing may be sent there in the clear.
    useRestHosts(env, {test::DocHost{"", "192.0.2.1", "80", "http"}});
    EXPECT_EQ(env.client->createAccount("a1", "pw")->mErrorCode, QVError::SERVER_GET_DNSLIST_FAILED);
    // A loopback REST host may take it over plain http.
    useRestHosts(env, {test::DocHost{"", "127.0.0.1", std::to_string(accounts.port()), "http"}});
    EXPECT_EQ(env.client->createAccount("a2", "pw")->mErrorCode, 0);
    EXPECT_EQ(accounts.route.count(), 1u);
}

TEST(ServiceCheck, ArgumentStepChecksOnly) {
    struct Case {
        std::string appKey, user, password;
        int code;
    };
    const Case cases[] = {
        {"org#app", "alice", "pw", 0},   {"#app", "alice", "pw", 100}, {"org#app", "", "pw", 101},
        {"org#app", "a b", "pw", 101},   {"org#app", "alice", "", 102},
    };
    CoreTestEnv env;
    env.start();
    for (const Case& c : cases) {
        env.configs->appKey = c.appKey;
        EXPECT_EQ(env.client->check(c.user, c.password, QVChatConfigs::CHECK_ARGUMENTS)->mErrorCode, c.code);
    }
    EXPECT_EQ(env.list.list.count() + env.rest.token.count(), 0u);
    EXPECT_EQ(env.chat.connectionCount(), 0);
}

TEST(ServiceCheck, ServerListAndTokenSteps) {
    CoreTestEnv env;
    env.start();
    LogLines lines;
    EXPECT_EQ(env.client->check("alice", "secret", QVChatConfigs::CHECK_DNS)->mErrorCode, 0);
    EXPECT_EQ(env.list.list.count(), 1u);
    EXPECT_TRUE(lines.contains("QVServiceChecker, Get DNS list from http server success."));

    env.list.list.queue(FakeReply{500, ""});
    env.list.list.queue(FakeReply{500, ""});
    EXPECT_NE(env.client->check("alice", "secret", QVChatConfigs::CHECK_DNS)->mErrorCode, 0);
    EXPECT_TRUE(lines.contains("QVServiceChecker, Get DNS list from http server failed."));

    EXPECT_EQ(env.client->check("alice", "secret", QVChatConfigs::CHECK_TOKEN)->mErrorCode, 0);
    EXPECT_TRUE(lines.contains("QVServiceChecker, Fetch token from server success."));
    // The security information is asked for with the token the step has just fetched.
    const auto security = env.rest.security.requests();
    ASSERT_EQ(security.size(), 1u);
    const std::string bearer = security[0].authorization;
    ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
    EXPECT_EQ(env.rest.tokenOwner(bearer.substr(7)), "alice");
    EXPECT_EQ(env.client->check("nobody", "pw", QVChatConfigs::CHECK_TOKEN)->mErrorCode, QVError::USER_NOT_FOUND);
    EXPECT_TRUE(lines.contains("QVServiceChecker, Fetch token from server failed."));
    // The check uses the name as given.
    EXPECT_EQ(env.client->check("Alice", "secret", QVChatConfigs::CHECK_TOKEN)->mErrorCode, QVError::USER_NOT_FOUND);
    // Nothing of a session came of it.
    EXPECT_EQ(env.session().loginState(), 0);
    EXPECT_EQ(env.chat.connectionCount(), 0);
}

TEST(ServiceCheck, LoginStepLogsInOnlyFromTheLoggedOutStateAndNeverSendsAPlainPassword) {
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    env.start();
    auto result = env.client->check("alice", "secret", QVChatConfigs::CHECK_LOGIN);
    EXPECT_EQ(result->mErrorCode, 0);
    EXPECT_EQ(env.session().loginState(), 2);
    EXPECT_TRUE(env.client->isConnected());
    std::string auth;
    bool password = false;
    for (const auto& f : env.chat.frames()) {
        if (f.command != pb::REdud::PROVISION) continue;
        auth = f.provision().auth();
        password = f.provision().has_password();
    }
    // No payload cipher: the step logs in with a token instead of the password.
    EXPECT_FALSE(password);
    ASSERT_EQ(auth.rfind("$t$", 0), 0u) << auth;
    EXPECT_EQ(env.rest.tokenOwner(auth.substr(3)), "alice");

    // While a session is up the step refuses and leaves the session as it is.
    auto refused = env.client->check("bob", "hunter2", QVChatConfigs::CHECK_LOGIN);
    EXPECT_EQ(refused->mErrorCode, QVError::USER_ALREADY_LOGIN);
    EXPECT_EQ(env.session().currentUser(), "alice");
    EXPECT_EQ(env.client->getLoginInfo().loginUser(), "alice");
    EXPECT_EQ(env.client->getLoginInfo().loginPassword(), "secret");
    EXPECT_EQ(env.session().loginState(), 2);
    EXPECT_EQ(env.chat.connectionCount(), 1);
    env.client->logout();
    EXPECT_EQ(env.session().loginState(), 0);
}

TEST(ServiceCheck, LoginStepAgainstASilentServerEndsCancelled) {
    ScopedTimeScale restore(Clock::timeScale());
    CoreTestEnv env(CoreTestEnv::Mode::Private);
    FakeLoginReply silent;
    silent.silent = true;
    env.chat.setDefaultLoginReply(silent);
    // The step's token request runs in real time; the clock runs fast from its arrival on, for
    // the connect and the watchdog. The watchdog (40 s) must end the login before the login's own
    // wait (50 s) does: at this scale the two are 2.5 s apart, more than a loaded machine keeps the
    // connection thread from running (at 0.02 they were 200 ms apart, and a stalled connection
    // thread let the wait end first).
    env.rest.token.setArrivalHook([] { Clock::setTimeScale(0.25); });
    env.start();
    LogLines lines;
    // The connect watchdog gives the login up (a cancelled wait, code 2).
    EXPECT_EQ(env.client->check("alice", "secret", QVChatConfigs::CHECK_LOGIN)->mErrorCode, 2);
    EXPECT_TRUE(lines.contains("QVServiceChecker, login cancelled"));
    EXPECT_EQ(env.session().loginState(), 0);
}

}  // namespace
}  // namespace quorvel
