// The push manager against the local server's push endpoints.

#include <gtest/gtest.h>

#include "src/push/qvpushmanager.h"
#include "tests/chat/chat_link_util.h"
#include "tests/support/core_test_env.h"
#include "tools/localserver/pushservice.h"

namespace quorvel::test {
namespace {

// A logged-in alice with her push manager.
struct PushEnv {
    // The account has to exist before the login, and the login has to succeed before a test uses
    // the push manager, since calls made while logged out end with USER_NOT_LOGIN.
    PushEnv() : server(startChatServer()) {
        EXPECT_TRUE(server->createAccount(kChatApp, "alice", "a-pw"));
        alice = std::make_unique<ChatDevice>(*server, "uuid-a");
        EXPECT_EQ(alice->client->login("alice", "a-pw")->mErrorCode, 0);
    }
    // The tests need methods of the concrete class, hence the cast. Its result is dereferenced at
    // once, so the helper relies on the client handing out a QVPushManager.
    QVPushManager& push() { return *dynamic_cast<QVPushManager*>(alice->client->getPushManager()); }
    localserver::PushService& service() { return server->push(); }
    // Filters the server's log by HTTP method and keeps the order of arrival, so at(0) is the
    // earliest such request and back() the latest.
    std::vector<localserver::PushRequest> requests(const std::string& method) {
        std::vector<localserver::PushRequest> out;
        for (const auto& r : service().requests()) {
            if (r.method == method) out.push_back(r);
        }
        return out;
    }
    // The bodies of the PUT requests as `python3 -m json.tool` reads them (keys sorted, compact).
    std::vector<std::string> putBodies() {
        // The bodies are joined into one text and normalised by a single python process. Sorting
        // the keys makes the comparison independent of the order in which the client wrote them.
        // With --json-lines a line is one document, so a body must not contain a raw line break.
        std::string lines;
        for (const auto& r : requests("PUT")) lines += r.body + "\n";
        std::string output;
        // The '%s' format keeps percent signs and backslashes in the bodies literal, and the
        // quoting keeps the shell from reading them. Error output is merged into the same text so
        // that a failed parse shows its reason in the test message.
        EXPECT_EQ(runCommand("printf '%s' " + shellQuote(lines) +
                                 " | python3 -m json.tool --json-lines --sort-keys --compact 2>&1",
                             &output),
                  0)
            << output;
        std::vector<std::string> out;
        size_t start = 0;
        // Splits the output at line breaks. A final line break moves `start` to the end of the
        // text and stops the loop, so no empty entry follows the last body.
        while (start < output.size()) {
            const size_t end = output.find('\n', start);
            out.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }

    // The server is declared before the device and therefore destroyed after it, so the client
    // shuts down while its server still exists. The constructor needs the same order, because the
    // device is built from the server.
    std::unique_ptr<localserver::LocalServer> server;
    std::unique_ptr<ChatDevice> alice;
};

// First the stored settings are read into a record, then a row of changes is sent and their bodies
// compared. The changes share one environment and run in table order, so the record checked at the
// end is the sum of the read and the successful changes.
TEST(PushManager, ReadingFillsTheRecordAndEachChangeSendsItsKeysWithTheDeviceId) {
    PushEnv env;
    localserver::PushSettings stored;
    stored.nickname = "Al";
    stored.noDisturbing = true;
    stored.startHour = 22;
    stored.endHour = 7;
    stored.ignored["g1"] = true;
    env.service().setSettings(kChatApp, "alice", stored);
    // Putting settings on the server does not touch the client: its record stays null until the
    // first read.
    EXPECT_EQ(env.push().getPushConfigs(), nullptr);

    QVError error;
    auto configs = env.push().getUserConfigsFromServer(error);
    ASSERT_EQ(error.mErrorCode, 0);
    ASSERT_NE(configs, nullptr);
    EXPECT_EQ(configs->getDisplayName(), "Al");
    EXPECT_EQ(configs->getDisplayStatus(), 1);
    EXPECT_EQ(configs->getNoDisturbingStartHour(), 22);
    EXPECT_EQ(configs->getNoDisturbingEndHour(), 7);
    EXPECT_EQ(configs->getIgnoredGroupIds(), std::vector<std::string>{"g1"});
    // This compares pointers, so the manager must keep the very record it returned and not an
    // equal copy.
    EXPECT_EQ(env.push().getPushConfigs(), configs);
    const auto get = env.requests("GET").at(0);
    EXPECT_EQ(get.user, "alice");
    EXPECT_EQ(get.accept, "application/json");
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    // The token itself changes from run to run and is not compared.
    EXPECT_EQ(get.authorization.rfind("Bearer ", 0), 0u);

    struct Case {
        const char* name;
        std::function<void(QVPushManager&, QVError&)> change;
        const char* body;
    } cases[] = {
        {"nickname", [](QVPushManager& p, QVError& e) { p.updatePushNickName("Ally", e); },
         R"({"device_id":"uuid-a","nickname":"Ally"})"},
        {"display style", [](QVPushManager& p, QVError& e) { p.updatePushDisplayStyle(1, e); },
         R"({"device_id":"uuid-a","notification_display_style":1})"},
        {"custom hours", [](QVPushManager& p, QVError& e) { p.updatePushNoDisturbing(1, 1, 22, 7, e); },
         R"({"device_id":"uuid-a","notification_display_style":1,"notification_no_disturbing":1,"notification_no_disturbing_end":7,"notification_no_disturbing_start":22})"},
        {"equal hours", [](QVPushManager& p, QVError& e) { p.updatePushNoDisturbing(0, 1, 8, 8, e); },
         R"({"device_id":"uuid-a","notification_display_style":0,"notification_no_disturbing":1})"},
        {"off", [](QVPushManager& p, QVError& e) { p.updatePushNoDisturbing(0, 2, 22, 7, e); },
         R"({"device_id":"uuid-a","notification_display_style":0,"notification_no_disturbing":0})"},
        {"negative style still sent", [](QVPushManager& p, QVError& e) { p.updatePushNoDisturbing(-1, 0, 0, 24, e); },
         R"({"device_id":"uuid-a","notification_display_style":-1,"notification_no_disturbing":1,"notification_no_disturbing_end":24,"notification_no_disturbing_start":0})"},
        {"groups, repeats once", [](QVPushManager& p, QVError& e) { p.ignoreGroupsPush({"a", "b", "a"}, true, e); },
         R"({"device_id":"uuid-a","notification_ignore_a":true,"notification_ignore_b":true})"},
        {"one group back on", [](QVPushManager& p, QVError& e) { p.ignoreGroupPush("a", false, e); },
         R"({"device_id":"uuid-a","notification_ignore_a":false})"},
        {"unbind", [](QVPushManager& p, QVError& e) { p.bindUserDeviceToken("", "", e); },
         R"({"device_id":"uuid-a","device_token":"","notifier_name":""})"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // A fresh error object for each change keeps an earlier result from passing as this one's.
        QVError e;
        c.change(env.push(), e);
        EXPECT_EQ(e.mErrorCode, 0) << c.name;
        expected.push_back(c.body);
        const auto put = env.requests("PUT").back();
        EXPECT_EQ(put.contentType, "application/json") << c.name;
        EXPECT_EQ(put.authorization.rfind("Bearer ", 0), 0u) << c.name;
    }
    // The complete lists are compared, so a change that sent two PUT requests, or none, would fail
    // here even if the latest request looked right.
    EXPECT_EQ(env.putBodies(), expected);
    auto now = env.push().getPushConfigs();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->getDisplayName(), "Ally");
    // "g1" comes from the initial read. The groups change added "a" and "b", and the next one
    // switched "a" back on, which leaves "b" and "g1". The name from the first change has outlived
    // the later changes, which did not carry it.
    EXPECT_EQ(now->getIgnoredGroupIds(), std::vector<std::string>({"b", "g1"}));
}

// The request count tells a retried answer from a final one. A 401 or an undecodable answer is
// tried once more, and the second answer decides the error code; 404, 504, 500 and a 200 whose
// body is no object end the call after one request.
TEST(PushManager, RetriesAndErrorCodes) {
    struct Case {
        const char* name;
        std::function<void(localserver::PushService&)> script;
        int code;
        size_t requests;
    } cases[] = {
        {"401 then 200", [](localserver::PushService& s) { s.queueFault(401, R"({"error":"unauthorized"})"); }, 0, 2},
        {"401 twice",
         [](localserver::PushService& s) {
             s.queueFault(401, "{}");
             s.queueFault(401, "{}");
         },
         QVError::USER_AUTHENTICATION_FAILED, 2},
        {"undecodable twice",
         [](localserver::PushService& s) {
             s.queueGarbled();
             s.queueGarbled();
         },
         QVError::PUSH_UPDATECONFIGS_FAILED, 2},
        {"undecodable then 200", [](localserver::PushService& s) { s.queueGarbled(); }, 0, 2},
        {"undecodable then 401",
         [](localserver::PushService& s) {
             s.queueGarbled();
             s.queueFault(401, "{}");
         },
         QVError::USER_AUTHENTICATION_FAILED, 2},
        {"404", [](localserver::PushService& s) { s.queueFault(404, "{}"); }, QVError::USER_NOT_FOUND, 1},
        {"504", [](localserver::PushService& s) { s.queueFault(504, "{}"); }, QVError::SERVER_NOT_REACHABLE, 1},
        {"500", [](localserver::PushService& s) { s.queueFault(500, "{}"); }, QVError::PUSH_UPDATECONFIGS_FAILED, 1},
        {"200 without an object", [](localserver::PushService& s) { s.queueFault(200, "[1]"); },
         QVError::PUSH_UPDATECONFIGS_FAILED, 1},
    };
    // The cases share one environment, so a case must use up the faults it queued. One left over
    // would answer the next case's request and shift the results from there on.
    PushEnv env;
    for (const auto& c : cases) {
        env.service().clearRequests();
        c.script(env.service());
        QVError error;
        env.push().getUserConfigsFromServer(error);
        EXPECT_EQ(error.mErrorCode, c.code) << c.name;
        const auto gets = env.requests("GET");
        EXPECT_EQ(gets.size(), c.requests) << c.name;
        // Only this case looks at the tokens. The size check guards the two index accesses,
        // because the EXPECT above does not stop the test when a request is missing.
        if (std::string(c.name) == "401 then 200" && gets.size() == 2) {
            EXPECT_NE(gets[0].authorization, gets[1].authorization) << "the retry carries the refreshed token";
        }
    }
}

// Three situations must leave the cached record alone: a failed update, a failed read and a call
// with nothing to send. The comparisons are by pointer, so replacing the record with an equal one
// would fail too.
TEST(PushManager, AFailedOrEmptyChangeKeepsTheKnownRecord) {
    PushEnv env;
    QVError error;
    auto known = env.push().getUserConfigsFromServer(error);
    ASSERT_NE(known, nullptr);

    env.service().queueFault(500, "{}");
    env.push().updatePushNickName("lost", error);
    EXPECT_EQ(error.mErrorCode, QVError::PUSH_UPDATECONFIGS_FAILED);
    EXPECT_EQ(env.push().getPushConfigs(), known);

    env.service().queueFault(503, "{}");
    env.push().getUserConfigsFromServer(error);
    EXPECT_NE(error.mErrorCode, 0);
    EXPECT_EQ(env.push().getPushConfigs(), known);

    // The count is taken after the two failed calls, which did reach the server. Later comparisons
    // against it therefore show that nothing more was sent.
    const size_t before = env.service().requests().size();
    // A new record has no name and no hours. With style and status at -1 no parameter remains, so
    // the update succeeds without a request.
    auto empty = std::make_shared<QVPushConfigs>();
    empty->setDisplayStyle(-1);
    empty->setDisplayStatus(-1);
    env.push().updateUserConfigsWithoutIgnoredGroupIds(empty, error);
    EXPECT_EQ(error.mErrorCode, 0);
    env.push().ignoreGroupsPush({}, true, error);
    EXPECT_EQ(error.mErrorCode, 0);
    EXPECT_EQ(env.service().requests().size(), before) << "nothing to change, nothing sent";
    EXPECT_EQ(env.push().getPushConfigs(), known);

    // After the logout both calls must stop at the client with USER_NOT_LOGIN. The unchanged
    // request count shows that they did not go out and get refused by the server.
    env.alice->client->logout();
    env.push().updatePushNickName("offline", error);
    EXPECT_EQ(error.mErrorCode, QVError::USER_NOT_LOGIN);
    env.push().getUserConfigsFromServer(error);
    EXPECT_EQ(error.mErrorCode, QVError::USER_NOT_LOGIN);
    EXPECT_EQ(env.service().requests().size(), before);
}

// The first two cases make the same call, and the second finds the device already reported by the
// first, so their order matters. A repeated report counts as success, whereas the queued 400 with
// "illegal_argument" is a failure. Unlike the reads, no failure here is retried: the count stays
// at 1.
TEST(PushManager, DeviceReports) {
    struct Case {
        const char* name;
        std::function<void(localserver::PushService&)> script;
        const char* model;
        int code;
        size_t requests;
    } cases[] = {
        {"first report", [](localserver::PushService&) {}, "phone", 0, 1},
        {"known device", [](localserver::PushService&) {}, "phone", 0, 1},
        {"other 400", [](localserver::PushService& s) { s.queueFault(400, R"({"error":"illegal_argument"})"); }, "x",
         QVError::PUSH_UPDATECONFIGS_FAILED, 1},
        {"500 without a body", [](localserver::PushService& s) { s.queueFault(500, ""); }, "x",
         QVError::PUSH_UPDATECONFIGS_FAILED, 1},
        {"504", [](localserver::PushService& s) { s.queueFault(504, ""); }, "x", QVError::SERVER_NOT_REACHABLE, 1},
        {"nothing to report", [](localserver::PushService&) {}, "", 0, 0},
    };
    PushEnv env;
    for (const auto& c : cases) {
        env.service().clearRequests();
        c.script(env.service());
        QVError error;
        // An empty model is paired with an empty token, so the last case has nothing to report and
        // expects success without a request.
        env.push().updateDeviceInformation(c.model, std::string(c.model).empty() ? "" : "tok", error);
        EXPECT_EQ(error.mErrorCode, c.code) << c.name;
        const auto posts = env.requests("POST");
        // The assertion ends the test on a wrong count. The case without a request then skips the
        // header checks, which index the first element.
        ASSERT_EQ(posts.size(), c.requests) << c.name;
        if (!posts.empty()) {
            // Device reports carry no authorization header, unlike the reads and changes, which
            // send a bearer token.
            EXPECT_EQ(posts[0].authorization, "") << c.name;
            EXPECT_EQ(posts[0].accept, "application/json") << c.name;
        }
    }
}

TEST(PushManager, LoggedAnswersHideTokensAndUserNamesAreEncoded) {
    PushEnv env;
    // The collector is created before the calls whose output it inspects. The secret bound next is
    // then searched for across both the bind and the following read.
    LogLines lines;
    QVError error;
    env.push().bindUserDeviceToken("device-secret-123", "notifier", error);
    ASSERT_EQ(error.mErrorCode, 0);
    env.push().getUserConfigsFromServer(error);
    ASSERT_EQ(error.mErrorCode, 0);
    EXPECT_TRUE(lines.contains("get user configs:   "));
    // The masked member must be present as well. Without this check the test for the missing
    // secret would also pass if the answer were not logged at all.
    EXPECT_TRUE(lines.contains("\"device_token\":\"***\""));
    EXPECT_FALSE(lines.contains("device-secret-123"));
    // A slash or question mark in a name would otherwise change the path or start a query. The
    // space becomes %20, not a plus sign, and the percent sign itself becomes %25, so the text
    // decodes back to the same name.
    EXPECT_EQ(QVPushManager::encodeComponent("a/b?c&d e%"), "a%2Fb%3Fc%26d%20e%25");
}

}  // namespace
}  // namespace quorvel::test
