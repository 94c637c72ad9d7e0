// Conference administration over the local server's REST paths, acting on signalling clients
// that entered the conference with the tickets those paths issued.

#include <httplib.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "tests/media/conference/conference_env.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/confrestservice.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::conftest {
namespace {

using Kind = HostRecord::Kind;
using localserver::ConfRestService;

// The application part of the test accounts. uid() joins it to a user name with an underscore, so
// alice's full name in requests and member lists is org#app_alice.
constexpr const char* kRestApp = "org#app";

// One HTTP answer. When no response came at all, status stays 0 and body stays a null document, so
// the accessors below still work and report nothing found.
struct RestAnswer {
    int status = 0;
    rapidjson::Document body;
    // Gives an empty string for a missing key, a value that is not a string and a body that is not
    // an object, so a caller cannot tell an absent field from an empty one.
    std::string text(const char* key) const {
        if (!body.IsObject() || !body.HasMember(key) || !body[key].IsString()) return std::string();
        return body[key].GetString();
    }
    // Yields -1 unless the body holds an integer error, so a lost connection or a body that is not
    // JSON can never pass for the success value 0.
    int error() const {
        return body.IsObject() && body.HasMember("error") && body["error"].IsInt() ? body["error"].GetInt() : -1;
    }
};

class ConferenceRestTest : public ::testing::Test {
protected:
    // Starts a server of its own for the test, with log lines thrown away. A failed ASSERT here
    // makes GoogleTest skip the test body, so the tests can use the server and the three accounts
    // without checking them again.
    void SetUp() override {
        xsig::XClientBridger::setLoggerDelegate(nullptr);
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<localserver::LocalServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        for (const char* user : {"alice", "bob", "carol"}) {
            ASSERT_TRUE(server->createAccount(kRestApp, user, "pw-" + std::string(user)));
        }
    }

    // Opens a new HTTP client for the call, so no connection state passes from one request to the
    // next. The request blocks until its answer or a transport error.
    RestAnswer post(const std::string& path, const std::string& body) {
        httplib::Client http(server->host(), server->httpPort());
        auto result = http.Post(path, body, "application/json");
        RestAnswer answer;
        if (!result) return answer;
        answer.status = result->status;
        // Parse copies the strings into the document, so the answer stays valid after result is
        // destroyed. Text that is not JSON leaves a body that is not an object.
        answer.body.Parse(result->body.c_str());
        return answer;
    }
    // Takes the token straight from the server's account store, so no login request is made and
    // the recorded requests hold just what the tests post.
    std::string tokenOf(const std::string& user) { return server->accounts().issueToken(kRestApp, user); }
    static std::string uid(const std::string& user) { return std::string(kRestApp) + "_" + user; }

    // `host` enters with `ticket` on connection "c1" without publishing.
    static void enter(SignalHost& host, const std::string& ticket) {
        // The request returning 0 is not yet the join: event 1004 is waited for too, so that
        // member counts read later do not race with it. An ASSERT failing here leaves enter() but
        // not the calling test.
        ASSERT_EQ(host.request(tryTicket("c1", ticket, -1)), 0);
        ASSERT_TRUE(host.waitForEvent(1004, "c1", 1, kWaitMs));
    }
    static HostOptions manual(const std::string& name) {
        HostOptions o;
        o.name = name;
        o.timerIntervalMs = 0;
        return o;
    }
    // The end code and text the host's session reported.
    static std::pair<std::string, std::string> endOf(const SignalHost& host) {
        // Reads the latest event 1005, although the tests wait for 1008 first, so 1005 has to be
        // recorded by the time 1008 is. Both values are text, which is why codes are compared as
        // strings.
        const HostRecord ended = lastOf(host, Kind::Event, 1005);
        return {xsig::host::field(ended.text, "argInt"), xsig::host::field(ended.text, "argStr")};
    }

    // Belongs to the fixture, so it outlives the SignalHost objects, which are locals of the test
    // bodies.
    std::unique_ptr<localserver::LocalServer> server;
};

TEST_F(ConferenceRestTest, TicketsRolesKickQueryAndDisbandReachTheMembers) {
    // Without a confrId the request creates a conference, and its sender becomes the
    // administrator. The raw literals end and begin with the JSON quotes, so the pieces join to
    // {"uid":"org#app_alice","token":"...
    const RestAnswer created = post("/quorvel/rtc/req/ticket", R"({"uid":")" + uid("alice") + R"(","token":")" +
                                                                   tokenOf("alice") +
                                                                   R"(","confrType":10,"password":""})");
    ASSERT_EQ(created.status, 200);
    ASSERT_EQ(created.error(), 0);
    const std::string confrId = created.text("confrId");
    const std::string password = created.text("password");
    const std::string roleToken = created.text("roleToken");
    ASSERT_FALSE(confrId.empty());
    EXPECT_FALSE(password.empty());  // made up when none was asked for
    ASSERT_FALSE(roleToken.empty());
    // The ticket names the conference's media endpoint.
    EXPECT_EQ(xsig::host::field(created.text("ticket"), "url"), server->conf().urlOf(confrId));

    // Asks to join the conference made above; sending confrId is what makes the difference from
    // the creating request.
    auto joinTicket = [&](const std::string& user, const std::string& pw) {
        return post("/quorvel/rtc/req/ticket", R"({"uid":")" + uid(user) + R"(","token":")" + tokenOf(user) +
                                                   R"(","confrId":")" + confrId + R"(","password":")" + pw + R"("})");
    };
    const RestAnswer bobTicket = joinTicket("bob", password);
    ASSERT_EQ(bobTicket.error(), 0);
    // The role token goes to the creator alone. It is what authorises the role, kick and disband
    // requests further down.
    EXPECT_TRUE(bobTicket.text("roleToken").empty());
    // A wrong password is reported through the error field of the body, while the token that does
    // not fit its uid in the next check shows as HTTP status 401.
    EXPECT_EQ(joinTicket("carol", "wrong").error(), ConfRestService::kRestBadPassword);
    EXPECT_EQ(post("/quorvel/rtc/req/ticket", R"({"uid":"x","token":"forged"})").status, 401);
    // A valid token names its own user only: a client that sends one user's uid with another's
    // token gets no ticket; the user name may come in any case.
    const struct {
        std::string uid;
        int status;
    } owners[] = {{uid("bob"), 401},     {"bob", 401},    {"org#other_alice", 401}, {uid(""), 401},
                  {uid("alice2"), 401},  {"", 401},       {uid("Alice"), 200},      {uid("alice"), 200}};
    // The token is alice's throughout. The refused names cover another user, a name without the
    // application, the right user under another application, the bare prefix org#app_, a longer
    // name that starts with alice, and an empty one.
    for (const auto& o : owners) {
        EXPECT_EQ(post("/quorvel/rtc/req/ticket", R"({"uid":")" + o.uid + R"(","token":")" + tokenOf("alice") +
                                                      R"(","confrId":")" + confrId + R"(","password":")" +
                                                      password + R"("})")
                      .status,
                  o.status)
            << o.uid;
    }
    EXPECT_EQ(post("/quorvel/rtc/req/ticket", "not json").status, 400);

    // Each host has its own session, so the three can share the connection name c1 without mixing
    // their events.
    SignalHost alice(manual("alice")), bob(manual("bob")), carol(manual("carol"));
    enter(alice, created.text("ticket"));
    enter(bob, bobTicket.text("ticket"));
    enter(carol, joinTicket("carol", password).text("ticket"));

    const RestAnswer selected = post("/quorvel/rtc/select/confr",
                                     R"({"confrId":")" + confrId + R"(","password":")" + password + R"("})");
    ASSERT_EQ(selected.error(), 0);
    ASSERT_TRUE(selected.body.HasMember("confr"));
    // This refers into selected.body, so selected has to stay alive while confr is used.
    const auto& confr = selected.body["confr"];
    EXPECT_EQ(std::string(confr["id"].GetString()), confrId);
    EXPECT_EQ(confr["type"].GetInt(), 10);
    // Five tickets were granted by now, three of them to alice, but the count is 3: a member is
    // counted on entering, not when a ticket is issued.
    EXPECT_EQ(confr["memTotal"].GetInt(), 3);
    ASSERT_EQ(confr["admins"].Size(), 1u);
    EXPECT_EQ(std::string(confr["admins"][0].GetString()), uid("alice"));

    // Roles: op 412 to the member named.
    const std::string bobId = server->conf().memberNamed(confrId, uid("bob")).memId;
    ASSERT_FALSE(bobId.empty());
    // Everything but the token is valid here, so the refusal can come from the role token alone.
    EXPECT_EQ(post("/quorvel/rtc/chanage/roles", R"({"roleToken":"forged","role":2,"uids":[")" + uid("bob") + R"("]})")
                  .error(),
              ConfRestService::kRestBadRoleToken);
    ASSERT_EQ(post("/quorvel/rtc/chanage/roles",
                   R"({"roleToken":")" + roleToken + R"(","role":2,"uids":[")" + uid("bob") + R"("]})")
                  .error(),
              0);
    // Looks at frames the server sent, not those from clients, and at bob's member id, so a 412 to
    // someone else would not satisfy the wait.
    ASSERT_TRUE(server->conf().waitFor(
        [&](const localserver::ConfFrame& f) { return !f.fromClient && f.op == 412 && f.memId == bobId; }, kWaitMs));

    // Kick: bob's session ends with the kick reason; the others stay.
    ASSERT_EQ(post("/quorvel/rtc/kick/member", R"({"roleToken":")" + roleToken + R"(","uids":[")" + uid("bob") + R"("]})")
                  .error(),
              0);
    ASSERT_TRUE(bob.waitForEvent(1008, "c1", 1, kWaitMs));
    // The kick reason is folded into a negative end code: a reason of 7 would read -407. Using the
    // constant keeps the test in step with the service.
    EXPECT_EQ(endOf(bob).first, std::to_string(-400 - ConfRestService::kKickReason));
    EXPECT_EQ(server->conf().members(confrId).size(), 2u);
    EXPECT_EQ(alice.countEvents(1008), 0u);

    // Disband: everyone ends as dismissed, and the conference is gone.
    ASSERT_EQ(post("/quorvel/rtc/disband/conference", R"({"roleToken":")" + roleToken + R"("})").error(), 0);
    // Bob is left out because his session already ended with the kick, and a further 1008 is not
    // expected from him.
    for (SignalHost* host : {&alice, &carol}) {
        ASSERT_TRUE(host->waitForEvent(1008, "c1", 1, kWaitMs));
        EXPECT_EQ(endOf(*host), std::make_pair(std::string("-411"), std::string("reason-conference-dismissed")));
    }
    EXPECT_TRUE(server->conf().members(confrId).empty());
    // The same id and password were accepted earlier, so this error shows that the conference
    // itself is gone.
    EXPECT_EQ(post("/quorvel/rtc/select/confr", R"({"confrId":")" + confrId + R"(","password":")" + password + R"("})")
                  .error(),
              ConfRestService::kRestNoConference);
    // The role token ends with its conference, so a second disband fails on the token and not on a
    // missing conference.
    EXPECT_EQ(post("/quorvel/rtc/disband/conference", R"({"roleToken":")" + roleToken + R"("})").error(),
              ConfRestService::kRestBadRoleToken);

    // Every body was recorded, in order.
    const auto requests = server->confRest().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, "/quorvel/rtc/req/ticket");
    EXPECT_NE(requests.front().body.find(R"("confrType":10)"), std::string::npos);
}

// A member's user name means his account in any letter case, as a login does: a ticket asked as
// "Bob" makes him the one member "<application>_bob", and roles and kicks naming him in any case
// reach him.
TEST_F(ConferenceRestTest, AMembersUserNameInAnyLetterCaseMeansItsAccount) {
    // The token is issued for the account alice while the uid is sent as org#app_ALICE, so the
    // request passes only if the two are matched without regard to case.
    const RestAnswer created = post("/quorvel/rtc/req/ticket", R"({"uid":")" + uid("ALICE") + R"(","token":")" +
                                                                   tokenOf("alice") + R"(","password":"pw"})");
    ASSERT_EQ(created.error(), 0);
    const std::string confrId = created.text("confrId");
    const std::string roleToken = created.text("roleToken");
    // The ticket carries the account's own lower-case spelling and not the one sent, which keeps
    // one account from appearing as two members.
    EXPECT_EQ(xsig::host::field(created.text("ticket"), "memName"), uid("alice"));
    const RestAnswer bobTicket =
        post("/quorvel/rtc/req/ticket", R"({"uid":")" + uid("Bob") + R"(","token":")" + tokenOf("bob") +
                                            R"(","confrId":")" + confrId + R"(","password":"pw"})");
    ASSERT_EQ(bobTicket.error(), 0);
    EXPECT_EQ(xsig::host::field(bobTicket.text("ticket"), "memName"), uid("bob"));
    const RestAnswer selected =
        post("/quorvel/rtc/select/confr", R"({"confrId":")" + confrId + R"(","password":"pw"})");
    ASSERT_TRUE(selected.body.IsObject() && selected.body.HasMember("confr"));
    ASSERT_EQ(selected.body["confr"]["admins"].Size(), 1u);
    EXPECT_EQ(std::string(selected.body["confr"]["admins"][0].GetString()), uid("alice"));

    SignalHost alice(manual("alice")), bob(manual("bob"));
    enter(alice, created.text("ticket"));
    enter(bob, bobTicket.text("ticket"));
    // Bob entered with a ticket asked for as Bob, yet he is found under the lower-case name, and
    // his member id is then used to recognise the frames sent to him.
    const std::string bobId = server->conf().memberNamed(confrId, uid("bob")).memId;
    ASSERT_FALSE(bobId.empty());

    ASSERT_EQ(post("/quorvel/rtc/chanage/roles",
                   R"({"roleToken":")" + roleToken + R"(","role":2,"uids":[")" + uid("BOB") + R"("]})")
                  .error(),
              0);
    ASSERT_TRUE(server->conf().waitFor(
        [&](const localserver::ConfFrame& f) { return !f.fromClient && f.op == 412 && f.memId == bobId; }, kWaitMs));
    // Roles used BOB and this uses bOb, both unlike the stored name, so each of the two paths has
    // to match the name in any case by itself.
    ASSERT_EQ(post("/quorvel/rtc/kick/member", R"({"roleToken":")" + roleToken + R"(","uids":[")" + uid("bOb") + R"("]})")
                  .error(),
              0);
    ASSERT_TRUE(bob.waitForEvent(1008, "c1", 1, kWaitMs));
    EXPECT_EQ(endOf(bob).first, std::to_string(-400 - ConfRestService::kKickReason));
    EXPECT_EQ(server->conf().members(confrId).size(), 1u);
    EXPECT_EQ(alice.countEvents(1008), 0u);
}

}  // namespace
}  // namespace quorvel::conftest
