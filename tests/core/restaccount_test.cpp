/*
 * Drives the configuration manager's REST account calls, namely token fetch, encryption info,
 * device list and device kick, against fake HTTP servers on loopback ports. A test builds a
 * RestEnv, which points the manager at those servers through a parsed server list, then queues
 * canned replies or lets the fake server answer from its registered accounts. It then checks three
 * things: the code that comes back, the requests that reached the server, and the token state kept
 * in the login record and the fake database. Queued replies must be in place before the call they
 * are meant for, and request counts add up over the life of one RestEnv.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "src/http/qvhttptransport.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "src/utils/qvlog.h"
#include "tests/support/config_test_env.h"
#include "tests/support/fake_rest_server.h"
#include "tests/support/http_test_server.h"

namespace quorvel {
namespace {

using test::ClosedPort;
using test::ConfigTestEnv;
using test::DocHost;
using test::FakeReply;
using test::FakeRestServer;
using test::ServerDoc;

// 86,400,000 ms. The LL suffix makes the product, and multiples such as 6 * kDayMs, 64-bit.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

// Wall-clock time since the epoch. It has to be the system clock because the values are compared
// with token save times and stored as the age of database rows.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

DocHost restHost(int port, const std::string& protocol = "http", const std::string& ip = "127.0.0.1") {
    return DocHost{"", ip, std::to_string(port), protocol};
}

// A configuration manager whose server list names the given REST hosts, in
// this order, and whose downloads can only fail (closed ports).
struct RestEnv : ConfigTestEnv {
    // Also the single REST host of the list when the constructor is given none.
    FakeRestServer rest;
    ClosedPort closed;

    // The order matters: the endpoints and dnsURL are set before init(), and the server list is
    // parsed after it, through the dns() object. The validity time is then set one day ahead so
    // that the list does not run out during a test.
    explicit RestEnv(std::vector<DocHost> restHosts = {}) {
        const std::string nowhere = "127.0.0.1:" + std::to_string(closed.port());
        useServiceEndpoints(nowhere, nowhere, closed.port());
        configs->dnsURL = "http://" + nowhere + "/none";  // no TCP resolver either
        init();
        // Members are constructed before this body runs, so the port of rest is already known
        // here.
        if (restHosts.empty()) restHosts = {restHost(rest.port())};
        ServerDoc doc;
        doc.im = test::loopbackHosts({5222});
        doc.rest = restHosts;
        // EXPECT is needed here, since a fatal ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
        dns()->config().validBefore = nowMs() + kDayMs;
        rest.addAccount("alice", "secret");
        rest.addAccount("bob", "hunter2");
    }
    // Fills in the login record and sends nothing. A token arrives later, through a fetch or by
    // being set directly.
    void login(const std::string& user, const std::string& password) {
        manager->loginInfo().userName = user;
        manager->loginInfo().password = password;
    }
};

// The first argument of restBaseUrl adds the application path and the second moves on to the next
// host. The list holds an http host and then an https one, so the https lookup has to skip the
// current host to find its answer.
TEST(RestBaseUrl, CurrentAndNextHostWithTheApplicationPath) {
    FakeRestServer other;
    RestEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5222});
    doc.rest = {restHost(env.rest.port()), restHost(other.port(), "https")};
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    // Two "#" signs show that just the first one becomes a slash: org#app#x gives /org/app#x.
    env.configs->appKey = "org#app#x";
    EXPECT_EQ(env.manager->restBaseUrl(false, false), "http://127.0.0.1:" + std::to_string(env.rest.port()));
    EXPECT_EQ(env.manager->restBaseUrl(true, false), "http://127.0.0.1:" + std::to_string(env.rest.port()) + "/org/app#x");
    EXPECT_EQ(env.manager->restBaseUrl(true, true), "https://127.0.0.1:" + std::to_string(other.port()) + "/org/app#x");
    EXPECT_EQ(env.manager->getHttpsRestBaseUrl(false, false), "https://127.0.0.1:" + std::to_string(other.port()));

    // The same hosts with serving type "2": the base URL becomes empty and a token fetch ends with
    // 305 before a request is made.
    ServerDoc disabled = doc;
    disabled.extraMembers = R"(,"serving_config":{"serving_type":"2"})";
    ASSERT_EQ(env.dns()->parseDnsServer(disabled.json(), false)->mErrorCode, 0);
    EXPECT_EQ(env.manager->restBaseUrl(true, false), "");
    std::string token;
    EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 305);
    EXPECT_EQ(env.rest.token.count(), 0u);
}

// A 401 or a 500 is tried a second time, while 400 and 404 end the fetch at once. A 200 answer
// counts as success only if access_token is present and is a string; otherwise the result is 303
// without another try.
TEST(RestToken, AnswerStatusesMapToCodes) {
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        int code;
        // Token requests the server must have seen, the retry included.
        size_t requests;
    };
    const Case cases[] = {
        {"400", {{400, "{}"}}, 202, 1},
        {"404", {{404, "{}"}}, 204, 1},
        {"401 twice", {{401, "{}"}, {401, "{}"}}, 303, 2},
        {"500 then ok", {{500, "{}"}, {200, R"({"access_token":"T1"})"}}, 0, 2},
        {"ok without token", {{200, R"({"token":"T1"})"}}, 303, 1},
        {"ok with a number", {{200, R"({"access_token":5})"}}, 303, 1},
        {"ok not json", {{200, "<html>"}}, 303, 1},
    };
    for (const auto& c : cases) {
        // A fresh environment per case starts with an empty reply queue and a count of zero.
        RestEnv env;
        for (const auto& r : c.replies) env.rest.token.queue(r);
        std::string token = "before";
        EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), c.code) << c.name;
        EXPECT_EQ(env.rest.token.count(), c.requests) << c.name;
        // A failed fetch leaves the caller's string as it was.
        EXPECT_EQ(token, c.code == 0 ? "T1" : "before") << c.name;
    }
}

// The body is compared as text, so the member order and the absence of spaces are part of what is
// checked. The last line shows that the token handed back is one the server issued to alice.
TEST(RestToken, RequestCarriesTheCredentialsAsJson) {
    RestEnv env;
    std::string token;
    ASSERT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 0);
    auto requests = env.rest.token.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/org/app/token");
    EXPECT_EQ(requests[0].body, R"({"grant_type":"password","password":"secret","username":"alice"})");
    EXPECT_EQ(env.rest.tokenOwner(token), "alice");
}

// A time-out can be an answer (408) or silence, and both must move the REST index from 0 to 1 and
// finish the fetch on the second host within the same call.
TEST(RestToken, ATimeoutMovesToTheNextRestHost) {
    FakeRestServer second;
    second.addAccount("alice", "secret");
    RestEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5222});
    doc.rest = {restHost(env.rest.port()), restHost(second.port())};
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    // Locals are destroyed in reverse order, so the gate has to stay declared after both servers.
    test::ReplyGate gate;  // lets the first host's held answer go before the servers stop

    auto fetchFromTheSecondHost = [&](FakeReply first) {
        // The previous run left the index at 1. Without this reset the next fetch would start at
        // the second host and the queued first reply would stay unused.
        env.dns()->setIndex(QVDNSManager::HOST_REST, 0);
        env.rest.token.queue(std::move(first));
        std::string token;
        EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 0);
        EXPECT_EQ(second.tokenOwner(token), "alice");
        EXPECT_EQ(env.dns()->index(QVDNSManager::HOST_REST), 1);
    };
    {
        SCOPED_TRACE("408 from the first host");
        fetchFromTheSecondHost(FakeReply{408, "{}"});
    }
    {
        SCOPED_TRACE("the first host never answers");
        // The request's own time-out (20 s nominal) ends the first try. Only that time-out is
        // shortened: it is fixed when the request starts, and the scale goes back to normal once
        // the request has reached the first host, so the try on the second host has real time.
        const double normal = platform::Clock::timeScale();
        // At a scale of 0.05 the nominal 20 s last about 1 s. The normal scale must be read before
        // this line, because the gate is given it as the value to go back to.
        platform::ScopedTimeScale fast(0.05);
        fetchFromTheSecondHost(gate.hold(FakeReply{200, R"({"access_token":"late"})"}, normal));
    }
    // One request per run on each host: after a time-out the first host is not asked again.
    EXPECT_EQ(env.rest.token.count(), 2u);
    EXPECT_EQ(second.token.count(), 2u);
}

TEST(RestToken, ATimeoutWithNoOtherHostGives301) {
    RestEnv env;
    // 504 is handled as a time-out, like 408, and not as the retried server error that 500 is.
    env.rest.token.queue(FakeReply{504, "{}"});
    std::string token;
    // The list runs out, a fresh download fails (closed ports): no next host.
    EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 301);
    EXPECT_EQ(env.rest.token.count(), 1u);
}

// Plain http is accepted for the loopback hosts of the other tests, so it is the public address
// that leads to 304 here. Requiring https gives the same code, as the list has no https host.
TEST(RestToken, APasswordIsNeverSentOverPlainHttpToAPublicHost) {
    // 192.0.2.1 is a documentation address: nothing must be sent there.
    RestEnv env({restHost(80, "http", "192.0.2.1")});
    std::string token;
    EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 304);
    env.configs->usingHttpsOnly = true;
    EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 304);
}

TEST(RestToken, ABearerTokenIsNeverSentOverPlainHttpToAPublicHost) {
    // 192.0.2.1 is a documentation address: nothing must be sent there, token or not.
    RestEnv env({restHost(80, "http", "192.0.2.1")});
    env.login("alice", "secret");
    // A session token is put in place first, so that 304 comes from the bearer calls themselves
    // and not from a password fetch, which would end with 304 as well.
    env.manager->loginInfo().token = "SESSION-TOKEN";
    env.manager->loginSuccessSaveToken();
    std::string key;
    int type = 0;
    EXPECT_EQ(env.manager->fetchEncryptionInfoWithToken("SESSION-TOKEN", key, type), 304);
    EXPECT_EQ(env.manager->fetchEncryptionInfo(key, type), 304);
    QVError error;
    EXPECT_TRUE(env.manager->getLoggedInDevicesFromServer("alice", "secret", error).empty());
    EXPECT_EQ(error.mErrorCode, 304);
    env.manager->kickAllDevices("alice", "secret", error);
    EXPECT_EQ(error.mErrorCode, 304);
}

// With usingHttpsOnly set, even the loopback http host is refused, and the https lookup returns an
// empty string.
TEST(RestToken, HttpsOnlyWithoutAnHttpsHostSendsNothing) {
    RestEnv env;
    env.configs->usingHttpsOnly = true;
    std::string token;
    EXPECT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 304);
    EXPECT_EQ(env.rest.token.count(), 0u);
    EXPECT_EQ(env.manager->getHttpsRestBaseUrl(true, false), "");
}

// The http host comes first in the list and, being on loopback, would be accepted, yet the
// password must go to the https host behind it.
TEST(RestToken, AnHttpsHostIsPreferredForThePassword) {
    const auto& pki = test::TestPki::get();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    // Must be set before the fetch, since the test server's certificate is checked against this CA
    // file.
    QVHTTPRequestManager::sharedManager().setCABundlePath(pki.caFile);
    FakeRestServer secure(test::HttpTestServer::Tls::Server);
    ASSERT_TRUE(secure.ok());
    secure.addAccount("alice", "secret");
    RestEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5222});
    doc.rest = {restHost(env.rest.port()), restHost(secure.port(), "https")};
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    std::string token;
    ASSERT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 0);
    EXPECT_EQ(secure.tokenOwner(token), "alice");
    EXPECT_EQ(env.rest.token.count(), 0u);
}

// With enableDnsConfig off the REST address comes from restServer, which is given as scheme, host
// and port without the application path.
TEST(RestToken, APrivateDeploymentUsesItsConfiguredRestServer) {
    RestEnv env;
    env.configs->privateConfigs()->enableDnsConfig = false;
    env.configs->privateConfigs()->restServer = "http://127.0.0.1:" + std::to_string(env.rest.port());
    std::string token;
    ASSERT_EQ(env.manager->fetchTokenForUser("alice", "secret", token), 0);
    EXPECT_EQ(env.rest.tokenOwner(token), "alice");
}

// A token is saved in three places, the login record, the save time and the database row, and just
// when the account is the logged-in one. The two-argument fetch is used for alice, and the
// three-argument one hands bob's token to the caller.
TEST(RestToken, TheSessionTokenIsKeptAndStoredForTheLoggedInUserOnly) {
    RestEnv env;
    env.login("alice", "secret");
    // Taken before the fetch, so the save time can be checked against a lower bound.
    const int64_t before = nowMs();
    ASSERT_EQ(env.manager->fetchToken("alice", "secret"), 0);
    const std::string aliceToken = env.manager->loginInfo().loginToken();
    EXPECT_EQ(env.rest.tokenOwner(aliceToken), "alice");
    EXPECT_GE(env.manager->tokenSaveTime(), before);
    test::FakeDatabase::TokenRow row;
    ASSERT_TRUE(env.database->tokenRow("alice", row));
    EXPECT_EQ(row.token, aliceToken);
    EXPECT_EQ(row.time, env.manager->tokenSaveTime());

    // Another account's token is handed out and nothing else changes.
    const long long savedAt = env.manager->tokenSaveTime();
    std::string bobToken;
    ASSERT_EQ(env.manager->fetchToken("bob", "hunter2", bobToken), 0);
    EXPECT_EQ(env.rest.tokenOwner(bobToken), "bob");
    EXPECT_EQ(env.manager->loginInfo().loginToken(), aliceToken);
    EXPECT_EQ(env.manager->tokenSaveTime(), savedAt);
    EXPECT_FALSE(env.database->tokenRow("bob", row));
    ASSERT_TRUE(env.database->tokenRow("alice", row));
    EXPECT_EQ(row.token, aliceToken);

    // A failed fetch keeps the current token.
    env.rest.token.queue(FakeReply{200, "{}"});
    // The 200 answer has no access_token, hence 303.
    EXPECT_EQ(env.manager->fetchToken("alice", "secret"), 303);
    EXPECT_EQ(env.manager->loginInfo().loginToken(), aliceToken);
}

TEST(RestToken, AStoredTokenIsReusedWithinItsLifetime) {
    struct Case {
        int64_t age;
        bool reused;
    };
    // The lifetime is 561,600,000 ms, or 6.5 days. The second case stays a minute inside the limit
    // so that the time the test itself takes cannot push the token over it. The last case needs
    // just one second, as elapsed time makes that token older still.
    const Case cases[] = {{6 * kDayMs, true}, {561599999 - 60000, true}, {561600000 + 1000, false}};
    for (const auto& c : cases) {
        RestEnv env;
        env.login("alice", "secret");
        env.database->putToken("alice", "stored", nowMs() - c.age);
        std::string token;
        ASSERT_EQ(env.manager->token(token, false)->mErrorCode, 0) << c.age;
        EXPECT_EQ(token == "stored", c.reused) << c.age;
        // The count must be the same after the second call below: a reused token costs no request,
        // and a fetched one costs a single request for both calls.
        EXPECT_EQ(env.rest.token.count(), c.reused ? 0u : 1u) << c.age;
        // A fetched token is reused in turn.
        std::string again;
        ASSERT_EQ(env.manager->token(again, false)->mErrorCode, 0);
        EXPECT_EQ(again, token);
        EXPECT_EQ(env.rest.token.count(), c.reused ? 0u : 1u) << c.age;
    }
}

TEST(RestToken, RefreshAndClearedLoginFetchAnew) {
    RestEnv env;
    env.login("alice", "secret");
    env.database->putToken("alice", "stored", nowMs());
    EXPECT_EQ(env.manager->token(false), "stored");
    // The refresh argument forces a fetch although the stored row is brand new.
    const std::string fresh = env.manager->token(true);
    EXPECT_NE(fresh, "stored");
    EXPECT_EQ(env.rest.tokenOwner(fresh), "alice");
    EXPECT_EQ(env.manager->restToken(false), "Bearer " + fresh);

    // After a cleared login the database is not asked again.
    env.manager->clearLoginInfo();
    // The user name and password are set again because the next fetch needs them.
    env.login("alice", "secret");
    const int asked = env.database->getTokenCalls();
    const std::string next = env.manager->token(false);
    EXPECT_EQ(env.database->getTokenCalls(), asked);
    EXPECT_EQ(env.rest.tokenOwner(next), "alice");
    // One fetch for the forced refresh and one after the cleared login.
    EXPECT_EQ(env.rest.token.count(), 2u);

    // A failed fetch reports its code through the error record.
    env.rest.token.queue(FakeReply{400, "{}"});
    // Starts non-empty to show that token() empties the string on failure, unlike
    // fetchTokenForUser, which leaves it alone.
    std::string text = "x";
    auto error = env.manager->token(text, true);
    EXPECT_EQ(error->mErrorCode, 202);
    EXPECT_EQ(text, "");
}

// With a token login nothing is fetched, so this call is what writes the token to the database,
// under the same time that tokenSaveTime() reports.
TEST(RestToken, LoginSuccessStoresTheTokenOfATokenLogin) {
    RestEnv env;
    env.login("alice", "");
    env.manager->loginInfo().token = "given";
    env.manager->loginSuccessSaveToken();
    test::FakeDatabase::TokenRow row;
    ASSERT_TRUE(env.database->tokenRow("alice", row));
    EXPECT_EQ(row.token, "given");
    EXPECT_EQ(row.time, env.manager->tokenSaveTime());
}

// A 200 answer that is valid JSON gives 0 even when members are missing or of the wrong type, and
// those outputs then keep their old values ("keep" and -1). A failed status or unreadable JSON
// gives 303, also for 403, which the device calls report as 210.
TEST(RestSecurity, ReadsTheKeyAndTheSecurityFlag) {
    struct Case {
        const char* name;
        FakeReply reply;
        int code;
        std::string key;
        int type;
    };
    const Case cases[] = {
        {"enabled", {200, R"({"data":{"public_key":"PK","app_security_enabled":true}})"}, 0, "PK", 1},
        {"disabled", {200, R"({"data":{"public_key":"PK2","app_security_enabled":false}})"}, 0, "PK2", 0},
        {"flag as text", {200, R"({"data":{"app_security_enabled":"true"}})"}, 0, "keep", -1},
        {"data not an object", {200, R"({"data":[1]})"}, 0, "keep", -1},
        {"no data", {200, R"({"other":1})"}, 0, "keep", -1},
        {"top level array", {200, R"([1,2])"}, 0, "keep", -1},
        {"not json", {200, "<html>"}, 303, "keep", -1},
        {"server error", {500, "{}"}, 303, "keep", -1},
        {"forbidden", {403, "{}"}, 303, "keep", -1},
    };
    for (const auto& c : cases) {
        RestEnv env;
        // No token is set, so the call first has to fetch one with these credentials.
        env.login("alice", "secret");
        env.rest.security.queue(c.reply);
        std::string key = "keep";
        int type = -1;
        EXPECT_EQ(env.manager->fetchEncryptionInfo(key, type), c.code) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        auto requests = env.rest.security.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].method, "GET");
        // Skips the 7 characters of "Bearer " to get at the token itself.
        EXPECT_EQ(env.rest.tokenOwner(requests[0].authorization.substr(7)), "alice") << c.name;
    }
}

TEST(RestDevices, ListsTheDevicesOfTheLoggedInAccountWithItsToken) {
    RestEnv env;
    env.login("alice", "secret");
    ASSERT_EQ(env.manager->fetchToken("alice", "secret"), 0);
    // Of three entries two become devices: the bare 7 is not an object and is dropped, while a
    // device_name that is a number gives an empty name and keeps the device.
    env.rest.setDevices("alice", {R"({"res":"ios_1","device_uuid":"U1","device_name":"phone"})", "7",
                                  R"({"res":"web_2","device_name":5})"});
    // Starts with a non-zero code to show that success resets it.
    QVError error(99);
    auto devices = env.manager->getLoggedInDevicesFromServer("alice", "secret", error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->resource, "ios_1");
    EXPECT_EQ(devices[0]->deviceUUID, "U1");
    EXPECT_EQ(devices[0]->deviceName, "phone");
    EXPECT_EQ(devices[1]->resource, "web_2");
    EXPECT_EQ(devices[1]->deviceName, "");
    EXPECT_EQ(env.rest.token.count(), 1u);  // the session token was used
    auto requests = env.rest.resources.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/org/app/users/alice/resources");
    EXPECT_EQ(requests[0].authorization, "Bearer " + env.manager->loginInfo().loginToken());
}

// The session token is used only when both user name and password match the login. Any other
// caller gets a token of its own, which is not saved, so the session token and its save time must
// be unchanged at the end.
TEST(RestDevices, AnotherAccountGetsItsOwnTokenAndLeavesTheSessionAlone) {
    RestEnv env;
    env.login("alice", "secret");
    ASSERT_EQ(env.manager->fetchToken("alice", "secret"), 0);
    const std::string session = env.manager->loginInfo().loginToken();
    const long long savedAt = env.manager->tokenSaveTime();
    env.rest.setDevices("bob", {R"({"res":"r"})"});

    QVError error;
    auto devices = env.manager->getLoggedInDevicesFromServer("bob", "hunter2", error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(devices.size(), 1u);
    env.manager->kickAllDevices("bob", "hunter2", error);
    EXPECT_EQ(error.mErrorCode, 0);
    // The same user with another password is another caller too.
    env.manager->kickDevice("alice", "wrong", "r", error);
    // 202 comes from the refused token fetch, which shows that alice's valid session token did not
    // stand in for the wrong password.
    EXPECT_EQ(error.mErrorCode, 202);

    EXPECT_EQ(env.manager->loginInfo().loginToken(), session);
    EXPECT_EQ(env.manager->tokenSaveTime(), savedAt);
    test::FakeDatabase::TokenRow row;
    EXPECT_FALSE(env.database->tokenRow("bob", row));
    EXPECT_EQ(env.manager->restToken(false), "Bearer " + session);
}

TEST(RestDevices, ARefusedSessionTokenIsRenewedOnce) {
    RestEnv env;
    env.login("alice", "secret");
    ASSERT_EQ(env.manager->fetchToken("alice", "secret"), 0);
    const std::string old = env.manager->loginInfo().loginToken();
    // The manager still holds its token, so it learns of the refusal from the server's answer,
    // fetches a new token and repeats the request.
    env.rest.revokeTokens();
    QVError error;
    env.manager->getLoggedInDevicesFromServer("alice", "secret", error);
    EXPECT_EQ(error.mErrorCode, 0);
    // Counts run through the whole test: 2 here, 4 after the double refusal and 5 after bob's
    // single try.
    EXPECT_EQ(env.rest.resources.count(), 2u);
    EXPECT_EQ(env.rest.token.count(), 2u);
    EXPECT_NE(env.manager->loginInfo().loginToken(), old);

    // Refused twice: 210 after the second pass, no third.
    env.rest.resources.queue(FakeReply{401, "{}"});
    env.rest.resources.queue(FakeReply{401, "{}"});
    env.manager->getLoggedInDevicesFromServer("alice", "secret", error);
    EXPECT_EQ(error.mErrorCode, 210);
    EXPECT_EQ(env.rest.resources.count(), 4u);

    // Another account's refused token is not retried.
    env.rest.resources.queue(FakeReply{401, "{}"});
    env.manager->getLoggedInDevicesFromServer("bob", "hunter2", error);
    EXPECT_EQ(error.mErrorCode, 210);
    EXPECT_EQ(env.rest.resources.count(), 5u);
}

// bob is not logged in, so a token is fetched for him before the queued reply is used. The answer
// must have a data member that is an array; an empty array is a valid list without devices.
TEST(RestDevices, FailedAnswersMapToCodes) {
    struct Case {
        FakeReply reply;
        int code;
    };
    const Case cases[] = {
        {{403, "{}"}, 210},
        {{404, "{}"}, 210},
        {{500, "{}"}, 303},
        {{200, R"({"data":{"res":"x"}})"}, 303},
        {{200, R"({"entities":[]})"}, 303},
        {{200, "not json"}, 303},
        {{200, R"({"data":[]})"}, 0},
    };
    for (const auto& c : cases) {
        RestEnv env;
        env.rest.resources.queue(c.reply);
        QVError error;
        auto devices = env.manager->getLoggedInDevicesFromServer("bob", "hunter2", error);
        EXPECT_EQ(error.mErrorCode, c.code) << c.reply.status << " " << c.reply.body;
        EXPECT_TRUE(devices.empty());
    }
}

TEST(RestKick, OneDeviceAllDevicesAndTheirAnswers) {
    RestEnv env;
    QVError error;
    // An empty resource is refused with 205 before even a token is fetched, so it cannot turn into
    // the request that kicks all devices.
    env.manager->kickDevice("bob", "hunter2", "", error);
    EXPECT_EQ(error.mErrorCode, 205);
    EXPECT_EQ(env.rest.disconnect.count(), 0u);
    EXPECT_EQ(env.rest.token.count(), 0u);

    env.manager->kickAllDevices("bob", "hunter2", error);
    EXPECT_EQ(error.mErrorCode, 0);
    // The slash must be encoded, or it would add another segment to the path.
    env.manager->kickDevice("bob", "hunter2", "web/1 x", error);
    EXPECT_EQ(error.mErrorCode, 0);
    auto requests = env.rest.disconnect.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, "/org/app/users/bob/disconnect");
    EXPECT_EQ(requests[1].path, "/org/app/users/bob/disconnect/web%2F1%20x");

    struct Case {
        FakeReply reply;
        int code;
    };
    // For a 200 answer, data must be a non-empty object and must not hold a false result. An
    // object without a result member still counts as success.
    const Case cases[] = {
        {{200, R"({"data":{"result":false}})"}, 303},
        {{200, R"({"data":{"result":true}})"}, 0},
        {{200, R"({"data":{"other":1}})"}, 0},
        {{200, R"({"data":{}})"}, 303},
        {{200, R"({"data":[1]})"}, 303},
        {{200, R"({})"}, 303},
        {{200, "x"}, 303},
        {{403, "{}"}, 210},
        {{502, "{}"}, 303},
    };
    // The environment and the error record are shared by the cases, so each call has to take
    // exactly one queued reply and overwrite the code of the case before, with 0 as well.
    for (const auto& c : cases) {
        env.rest.disconnect.queue(c.reply);
        env.manager->kickDevice("bob", "hunter2", "r", error);
        EXPECT_EQ(error.mErrorCode, c.code) << c.reply.body;
    }
}

// An unencoded "#" would start a URL fragment and cut the path short after "a b".
TEST(RestDevices, UserNamesArePercentEncodedInThePath) {
    RestEnv env;
    env.rest.addAccount("a b#c", "pw");
    QVError error;
    env.rest.resources.queue(FakeReply{200, R"({"data":[]})"});
    env.manager->getLoggedInDevicesFromServer("a b#c", "pw", error);
    EXPECT_EQ(error.mErrorCode, 0);
    auto requests = env.rest.resources.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/org/app/users/a%20b%23c/resources");
}

// The check comes before the token fetch too, which is why the token count is part of the sum that
// must be zero.
TEST(RestDevices, ServingDisabledStopsEveryCallBeforeSending) {
    RestEnv env;
    ServerDoc doc;
    doc.im = test::loopbackHosts({5222});
    doc.rest = {restHost(env.rest.port())};
    doc.extraMembers = R"(,"serving_config":{"serving_type":"2"})";
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    QVError error;
    env.manager->getLoggedInDevicesFromServer("bob", "hunter2", error);
    EXPECT_EQ(error.mErrorCode, 305);
    env.manager->kickAllDevices("bob", "hunter2", error);
    EXPECT_EQ(error.mErrorCode, 305);
    std::string key;
    int type = 0;
    EXPECT_EQ(env.manager->fetchEncryptionInfo(key, type), 305);
    EXPECT_EQ(env.rest.token.count() + env.rest.resources.count() + env.rest.disconnect.count() +
                  env.rest.security.count(),
              0u);
}

// Collects every log line while it lives.
class LogCapture : public QVLogCallbackInterface {
public:
    // The current level is read before it is changed, because the destructor puts it back.
    LogCapture() {
        mLevel = QVLog::getInstance()->getLogLevel();
        QVLog::getInstance()->setLogLevel(QVLog::QVLogLevel(0));
        QVLog::getInstance()->addLogCallback(this);
    }
    ~LogCapture() override {
        // The log was given a pointer to this object, so it must be taken out before the object
        // goes away.
        QVLog::getInstance()->removeLogCallback(this);
        QVLog::getInstance()->setLogLevel(mLevel);
    }
    // The lock allows lines to arrive from another thread while the test reads them.
    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> g(mMutex);
        mLines.push_back(line);
    }
    std::vector<std::string> lines() {
        // Flush before taking the lock: lines delivered by the flush pass through onLogLine, which
        // locks the same non-recursive mutex.
        QVLog::getInstance()->flush();
        std::lock_guard<std::mutex> g(mMutex);
        return mLines;
    }

private:
    QVLog::QVLogLevel mLevel;
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

TEST(RestLog, TokensAndPasswordsNeverReachTheLog) {
    // Created before the environment so that log lines from its set-up are collected too.
    LogCapture capture;
    RestEnv env;
    env.login("alice", "s3cr3t-pw");
    // RestEnv registered alice with another password. This one is distinctive enough to search for
    // in the log.
    env.rest.addAccount("alice", "s3cr3t-pw");
    ASSERT_EQ(env.manager->fetchToken("alice", "s3cr3t-pw"), 0);
    const std::string token = env.manager->loginInfo().loginToken();
    QVError error;
    env.manager->getLoggedInDevicesFromServer("alice", "s3cr3t-pw", error);
    // The failed answer repeats the bearer token in its body, so logging that body as it stands
    // would show up below.
    env.rest.security.queue(FakeReply{500, R"({"echo":"Bearer )" + token + "\"}"});
    std::string key;
    int type = 0;
    env.manager->fetchEncryptionInfo(key, type);
    // Forces one more password request and a second token while the log is being collected.
    env.manager->token(true);

    const auto lines = capture.lines();
    // Without any lines the checks below would pass without having looked at anything.
    ASSERT_FALSE(lines.empty());
    bool sawToken = false;
    for (const auto& line : lines) {
        // Searches for the common start of alice's tokens rather than one value, since the forced
        // refresh brought a second token.
        if (line.find("tok-alice-") != std::string::npos) sawToken = true;
        EXPECT_EQ(line.find("s3cr3t-pw"), std::string::npos) << line;
    }
    EXPECT_FALSE(sawToken);
}

}  // namespace
}  // namespace quorvel
