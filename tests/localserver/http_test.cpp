// The local server's HTTP side: the server list and the REST account calls, asked with plain HTTP
// requests, and the same calls made by the library's configuration manager.

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvdnsmanager.h"
#include "src/runtime/qverror.h"
#include "statisticsbody.pb.h"
#include "tests/localserver/raw_chat_client.h"
#include "tests/support/config_test_env.h"
#include "tests/support/http_test_server.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel {
namespace {

using localserver::LocalServer;
using localserver::LocalServerOptions;

// A started local server whose log lines are kept.
struct Served {
    // Guards lines, which the log sink appends to and log() copies. Both are declared ahead of the
    // server, so they are destroyed after it, and a line logged while the server is being torn
    // down still has somewhere to go.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<httplib::Client> http;

    // The options are taken by value because the constructor replaces logSink; a sink set by the
    // caller would be lost. The other options reach the server as given.
    explicit Served(LocalServerOptions options = {}) {
        // The sink holds a pointer to this object, so a Served has to stay where it was built. The
        // mutex member already rules out copying and moving it.
        options.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
        server = std::make_unique<LocalServer>(options);
        std::string error;
        // ASSERT_TRUE returns from the enclosing function and cannot be used in a constructor, so
        // a failed start is recorded as a test failure and construction carries on.
        EXPECT_TRUE(server->start(&error)) << error;
        // Made only after start(), so the port asked for is that of a running server.
        http = std::make_unique<httplib::Client>("127.0.0.1", server->httpPort());
    }

    // Returns a copy made under the lock, so a test can walk the lines without holding the mutex
    // while the server goes on logging.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }

    // Sends no Authorization header, which suits account creation and token requests. The result
    // tests false when no response came, so callers check it before reading the status.
    httplib::Result post(const std::string& path, const std::string& body) {
        return http->Post(path.c_str(), body, "application/json");
    }
    // An empty token leaves the Authorization header out altogether, so "no token" and "a wrong
    // token" are two different requests; the 401 cases below use both.
    httplib::Result get(const std::string& path, const std::string& token = "") {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return http->Get(path.c_str(), headers);
    }
    httplib::Result del(const std::string& path, const std::string& token = "") {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return http->Delete(path.c_str(), headers);
    }
    // Logs in over REST and returns the access token, or an empty string when there is no
    // response, the status is not 200 or the field is missing. The application is given in its
    // path form, "org/app", where createAccount() takes "org#app". Name and password are pasted
    // into the JSON unescaped, so they must not contain quotes or backslashes.
    std::string token(const std::string& user, const std::string& password, const std::string& app = "org/app") {
        auto res = post("/" + app + "/token",
                        R"({"grant_type":"password","username":")" + user + R"(","password":")" + password + R"("})");
        if (!res || res->status != 200) return {};
        rapidjson::Document doc;
        doc.Parse(res->body.c_str());
        return doc.IsObject() && doc.HasMember("access_token") ? doc["access_token"].GetString() : "";
    }
};

// With no response, or a body that does not parse, the document stays a JSON null. Callers
// therefore test IsObject() or go through member() before indexing.
rapidjson::Document json(const httplib::Result& res) {
    rapidjson::Document doc;
    if (res) doc.Parse(res->body.c_str());
    return doc;
}

// Gives "<absent>" for a missing or non-string member, so a comparison fails with a readable
// message where RapidJSON would assert.
std::string member(const rapidjson::Value& v, const char* name) {
    return v.IsObject() && v.HasMember(name) && v[name].IsString() ? v[name].GetString() : "<absent>";
}

TEST(LocalServerList, NamesBothListenersAndTheClientTakesItsHostsFromIt) {
    Served s;
    // %23 is the escaped '#' of "org#app"; a bare '#' would start a URL fragment and cut off the
    // rest of the query.
    auto res = s.get("/quorvel/server.json?sdk_version=1&app_key=org%23app&file_version=");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    rapidjson::Document doc = json(res);
    ASSERT_TRUE(doc.IsObject());
    const rapidjson::Value& im = doc["redud-im"]["hosts"][0];
    EXPECT_EQ(member(im, "ip"), "127.0.0.1");
    // The list carries ports as JSON strings, hence the conversion; a numeric port would come back
    // from member() as "<absent>".
    EXPECT_EQ(member(im, "port"), std::to_string(s.server->chatPort()));
    EXPECT_EQ(member(doc["rest"]["hosts"][0], "port"), std::to_string(s.server->httpPort()));

    // The library's own server-list download and REST base come out pointing at this server.
    test::ConfigTestEnv env;
    test::ClosedPort closed;
    env.useServiceEndpoints(s.server->hostPort(), s.server->hostPort(), closed.port());
    // The local server is spoken to over plain HTTP throughout, so the library must build http
    // URLs as well.
    env.configs->usingHttps = false;
    env.init();
    // The host and REST base checks below depend on this download having succeeded, so the test
    // stops here if it did not.
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    QVDNSManager::Host host;
    env.dns()->getCurrentHost(QVDNSManager::HOST_IM, host, false);
    EXPECT_EQ(host.address(), "127.0.0.1");
    EXPECT_EQ(host.port, s.server->chatPort());
    EXPECT_EQ(env.manager->restBaseUrl(true, false), s.server->restUrl() + "/org/app");
}

// The cases share one server and run in order. "ALICE" is a duplicate only because "alice" was
// created just before, which shows that names are compared without regard to case. The final "bob"
// succeeds only if the earlier refusal of "bob" with an empty password left no account behind.
TEST(LocalServerAccounts, CreationAnswersAsTheAccountCallExpects) {
    Served s;
    struct Case {
        const char* body;
        int status;
        const char* error;  // "" for a success
    } cases[] = {
        {R"({"username":"alice","password":"pw"})", 200, ""},
        {R"({"username":"ALICE","password":"other"})", 400, "duplicate_unique_property_exists"},
        {R"({"username":"bo b","password":"pw"})", 400, "illegal_argument"},
        {R"({"username":"bob","password":""})", 400, "illegal_argument"},
        {R"({"username":"","password":"pw"})", 400, "illegal_argument"},
        {R"(not json)", 400, "illegal_argument"},
        {R"({"username":"bob","password":"pw"})", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto res = s.post("/org/app/users", c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        rapidjson::Document doc = json(res);
        if (c.status == 200) {
            EXPECT_TRUE(doc.IsObject() && doc.HasMember("entities"));
        } else {
            EXPECT_EQ(member(doc, "error"), c.error);
        }
    }
    // Each application has its own users.
    auto other = s.post("/org/other/users", R"({"username":"alice","password":"pw"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
}

// A wrong password gives 400 and an unknown user 404, and a user known only to another application
// counts as unknown. "Alice" gets a token for "alice", so login ignores case too, and a request
// without grant_type is refused even with the right password.
TEST(LocalServerAccounts, TokenRequestsMapToTheStatusesTheClientReads) {
    Served s;
    ASSERT_TRUE(s.server->createAccount("org#app", "alice", "secret"));
    struct Case {
        const char* path;
        const char* body;
        int status;
    } cases[] = {
        {"/org/app/token", R"({"grant_type":"password","username":"alice","password":"secret"})", 200},
        {"/org/app/token", R"({"grant_type":"password","username":"Alice","password":"secret"})", 200},
        {"/org/app/token", R"({"grant_type":"password","username":"alice","password":"wrong"})", 400},
        {"/org/app/token", R"({"grant_type":"password","username":"nobody","password":"secret"})", 404},
        {"/org/other/token", R"({"grant_type":"password","username":"alice","password":"secret"})", 404},
        {"/org/app/token", R"({"username":"alice","password":"secret"})", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        auto res = s.post(c.path, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        rapidjson::Document doc = json(res);
        // One check covers both outcomes: a token of exactly 64 characters must be present when
        // 200 is expected and missing otherwise. For a refusal member() yields "<absent>", which
        // is 8 characters long, so both sides are false.
        EXPECT_EQ(c.status == 200, member(doc, "access_token").size() == 64) << res->body;
    }
}

TEST(LocalServerAccounts, SecurityInformationFollowsTheCipherOption) {
    for (bool encryption : {false, true}) {
        SCOPED_TRACE(encryption);
        LocalServerOptions options;
        options.encryption = encryption;
        Served s(options);
        ASSERT_TRUE(s.server->createAccount("org#app", "alice", "secret"));
        // The same user name exists in the second application, so the refusal at
        // /org/other/security below comes from the token belonging to org#app and not from a
        // missing user.
        ASSERT_TRUE(s.server->createAccount("org#other", "alice", "secret"));
        const std::string token = s.token("alice", "secret");
        ASSERT_FALSE(token.empty());

        auto res = s.get("/org/app/security", token);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        rapidjson::Document doc = json(res);
        ASSERT_TRUE(doc.HasMember("data"));
        EXPECT_EQ(member(doc["data"], "public_key"), s.server->publicKey());
        EXPECT_NE(s.server->publicKey().find("BEGIN PUBLIC KEY"), std::string::npos);
        // Only this flag follows the option; the public key is handed out whether encryption is on
        // or off.
        EXPECT_EQ(doc["data"]["app_security_enabled"].GetBool(), encryption);

        // Three ways to be refused: no header at all, a token the server never issued, and a valid
        // token used on another application. Each gives 401.
        for (const auto& [path, tok] : std::vector<std::pair<std::string, std::string>>{
                 {"/org/app/security", ""}, {"/org/app/security", "nonsense"}, {"/org/other/security", token}}) {
            auto refused = s.get(path, tok);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 401) << path;
        }
    }
}

// A missing token gives 401, while a valid token of another user gives 403. No device is logged in
// during this test, so the allowed calls show the empty case: an empty list, and a kick of
// everything that still answers 200.
TEST(LocalServerAccounts, DeviceCallsNeedTheUsersOwnToken) {
    Served s;
    ASSERT_TRUE(s.server->createAccount("org#app", "alice", "secret"));
    ASSERT_TRUE(s.server->createAccount("org#app", "bob", "pw"));
    const std::string alice = s.token("alice", "secret");
    const std::string bob = s.token("bob", "pw");

    struct Case {
        const char* method;
        const char* path;
        std::string token;
        int status;
    } cases[] = {
        {"GET", "/org/app/users/alice/resources", "", 401},
        {"GET", "/org/app/users/alice/resources", bob, 403},
        {"GET", "/org/app/users/alice/resources", alice, 200},
        {"DELETE", "/org/app/users/alice/disconnect", "", 401},
        {"DELETE", "/org/app/users/alice/disconnect/phone", bob, 403},
        {"DELETE", "/org/app/users/alice/disconnect", alice, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Any method in the table other than "GET" is sent as DELETE.
        auto res = std::string(c.method) == "GET" ? s.get(c.path, c.token) : s.del(c.path, c.token);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
    }
    rapidjson::Document none = json(s.get("/org/app/users/alice/resources", alice));
    ASSERT_TRUE(none.HasMember("data") && none["data"].IsArray());
    EXPECT_EQ(none["data"].Size(), 0u);
    // Kicking a device that is not logged in fails; kicking all of none does not.
    EXPECT_FALSE(json(s.del("/org/app/users/alice/disconnect/phone", alice))["data"]["result"].GetBool());
    EXPECT_TRUE(json(s.del("/org/app/users/alice/disconnect", alice))["data"]["result"].GetBool());
}

TEST(LocalServerAccounts, TokensExpireAndDieWithAPasswordChange) {
    LocalServerOptions options;
    options.tokenLifetimeMs = 20000;  // nominal: fixed as a deadline when a token is issued
    Served s(options);
    ASSERT_TRUE(s.server->createAccount("org#app", "alice", "secret"));
    // Only the first token's life runs on a fast clock (0.2 s); the later ones live 20 s.
    std::string early;
    {
        // The scale applies until the closing brace, so it covers both the issuing of the token
        // and the wait: 20000 ms nominal becomes 20000 × 0.01 = 200 ms of real time.
        platform::ScopedTimeScale fast(0.01);
        early = s.token("alice", "secret");
        // 30000 ms nominal is 300 ms real at this scale, which is past the 200 ms life of the
        // token.
        platform::Clock::sleepMs(30000);  // past its end
    }
    auto expired = s.get("/org/app/security", early);
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 401);

    // Issued after the scale has ended, so it has its full 20 s. The 401 after changePassword() is
    // then due to the password change and not to expiry.
    const std::string fresh = s.token("alice", "secret");
    EXPECT_EQ(s.get("/org/app/security", fresh)->status, 200);
    ASSERT_TRUE(s.server->changePassword("org#app", "alice", "changed"));
    EXPECT_EQ(s.get("/org/app/security", fresh)->status, 401);
    EXPECT_TRUE(s.token("alice", "secret").empty());
    EXPECT_FALSE(s.token("alice", "changed").empty());
}

// The library's account calls (token, security, devices, kick) against the local server, with one
// device logged in over a hand-framed chat link.
TEST(LocalServerAccounts, TheLibrarysAccountCallsWork) {
    LocalServerOptions options;
    options.encryption = true;
    Served s(options);
    ASSERT_TRUE(s.server->createAccount("org#app", "alice", "secret"));

    test::ConfigTestEnv env;
    test::ClosedPort closed;
    env.useServiceEndpoints(s.server->hostPort(), s.server->hostPort(), closed.port());
    env.configs->usingHttps = false;
    env.init();
    ASSERT_EQ(env.dns()->getDnsListFromServer()->mErrorCode, 0);
    env.manager->loginInfo().userName = "alice";
    env.manager->loginInfo().password = "secret";

    // These are the library's own codes for answers the token test above sees as HTTP statuses:
    // 404 for an unknown user becomes 204, and 400 for a wrong password becomes 202.
    EXPECT_EQ(env.manager->fetchToken("nobody", "secret"), 204);
    EXPECT_EQ(env.manager->fetchToken("alice", "wrong"), 202);
    ASSERT_EQ(env.manager->fetchToken("alice", "secret"), 0);
    std::string publicKey;
    // Starts at a value the check below rejects, so a call that reports success without filling it
    // in is noticed.
    int encryptType = -1;
    ASSERT_EQ(env.manager->fetchEncryptionInfo(publicKey, encryptType), 0);
    EXPECT_EQ(publicKey, s.server->publicKey());
    EXPECT_EQ(encryptType, 1);

    test::RawChatClient phone(s.server->chatPort());
    test::LoginRequest login;
    login.user = "alice";
    login.token = env.manager->token(false);
    // The login states the encryption type and key just fetched, matching the server's encryption
    // option set at the top of the test.
    login.encryptType = 1;
    login.publicKey = publicKey;
    login.deviceUuid = "uuid-1";
    login.deviceName = "phone";
    const pb::Provision answer = phone.login(login);
    ASSERT_EQ(answer.status().error_code(), pb::Status::OK);

    QVError error;
    auto devices = env.manager->getLoggedInDevicesFromServer("alice", "secret", error);
    EXPECT_EQ(error.mErrorCode, 0);
    ASSERT_EQ(devices.size(), 1u);
    // The resource is the one the server named in its login answer; the UUID and name are those
    // the device sent. The list must give back all three.
    EXPECT_EQ(devices[0]->resource, answer.resource());
    EXPECT_EQ(devices[0]->deviceUUID, "uuid-1");
    EXPECT_EQ(devices[0]->deviceName, "phone");

    // A device is logged in at this point, so the error comes from the resource not matching and
    // not from an empty list. The next call uses the real resource and clears the error to 0.
    env.manager->kickDevice("alice", "secret", "no-such-resource", error);
    EXPECT_EQ(error.mErrorCode, 303);
    env.manager->kickDevice("alice", "secret", answer.resource(), error);
    EXPECT_EQ(error.mErrorCode, 0);
    // The kicked device is told before its link ends: a SYNC frame arrives with one meta whose
    // payload is a StatisticsBody naming the reason. It has to be read before waiting for the end
    // of the link.
    std::optional<test::RawFrame> verdict = phone.readCommand(pb::REdud::SYNC);
    ASSERT_TRUE(verdict);
    const pb::CommSyncDL download = verdict->as<pb::CommSyncDL>();
    ASSERT_EQ(download.metas_size(), 1);
    pb::StatisticsBody body;
    ASSERT_TRUE(body.ParseFromString(download.metas(0).payload()));
    EXPECT_EQ(body.operation(), pb::StatisticsBody::USER_KICKED_BY_OTHER_DEVICE);
    EXPECT_TRUE(phone.waitForEnd());
    EXPECT_TRUE(env.manager->getLoggedInDevicesFromServer("alice", "secret", error).empty());

    // Nothing secret reached the log, and every line is one line.
    const std::string token = env.manager->token(false);
    for (const std::string& line : s.log()) {
        // "secret" is alice's password here, so the search is for that literal text; a log line
        // using the word for anything else would fail as well.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        // An empty token would be found at position 0 of every line and fail the check, so this
        // cannot pass by having nothing to look for.
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorvel

namespace quorvel::test {
namespace {

TEST(LocalServerGroups, GroupCallsActForTheTokensUserOnly) {
    Served s;
    ASSERT_TRUE(s.server->createAccount("org#app", "alice", "secret"));
    ASSERT_TRUE(s.server->createAccount("org#app", "bob", "pw"));
    const std::string alice = s.token("alice", "secret");
    const std::string bob = s.token("bob", "pw");
    // Created directly on the server's group service, without a REST call, so that alice has one
    // group to list at the end.
    s.server->groups().createGroup("org#app", false, "alice", {}, "club");

    // Always sends bob's token and varies only the owner in the body. It uses the HTTP client
    // directly because post() cannot carry an Authorization header.
    auto create = [&](const std::string& owner) {
        httplib::Headers headers{{"Authorization", "Bearer " + bob}};
        return s.http->Post("/org/app/chatgroups?version=v3", headers,
                            R"({"name":"n","owner":")" + owner + R"(","members":[]})", "application/json");
    };
    auto byOther = create("alice");
    ASSERT_TRUE(byOther);
    EXPECT_EQ(byOther->status, 403) << "a user's token cannot make another user the owner";
    auto own = create("bob");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);

    auto others = s.get("/org/app/users/alice/joined_chatgroups?version=v3", bob);
    ASSERT_TRUE(others);
    EXPECT_EQ(others->status, 403) << "another user's joined groups";
    auto mine = s.get("/org/app/users/alice/joined_chatgroups?version=v3", alice);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 200);
    // Only "club" is counted. Had the refused request above still created a group owned by alice,
    // there would be two.
    EXPECT_EQ(json(mine)["data"].Size(), 1u);
}

}  // namespace
}  // namespace quorvel::test
