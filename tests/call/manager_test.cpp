// The call manager on its own: configuration, listeners, the media proxy forwarders and where the
// conference-administration calls may go.

#include <gtest/gtest.h>

#include <chrono>

#include "src/call/qvcallmanager.h"
#include "platform/clock.h"
#include "src/utils/qvlog.h"
#include "tests/call/call_test_support.h"
#include "tests/support/config_test_env.h"
#include "tests/support/http_test_server.h"

namespace quorvel {
namespace {

// Reads system_clock, so the shrunk platform time scale used further down does not alter the
// result.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both constructor arguments are null: defaults, forwarders and transaction tables have to work
// without what they supply.
TEST(CallManager, DefaultConfigurationForwardersAndTransactionTables) {
    QVCallManager manager(nullptr, nullptr);
    auto configs = manager.getCallConfigs();
    ASSERT_TRUE(configs);
    EXPECT_FALSE(configs->sendPushIfOffline);
    EXPECT_EQ(configs->videoWidth, -1);
    EXPECT_EQ(configs->videoHeight, -1);
    EXPECT_EQ(configs->maxVideoKbps, 0);
    EXPECT_EQ(configs->pingInterval, 30);
    EXPECT_EQ(configs->maxAudioKbps, 32);
    EXPECT_FALSE(configs->enableCustomizeVideoData);
    EXPECT_FALSE(configs->enableReportQuality);
    // Compares the returned pointers, so a second call must hand out the same configuration object
    // and not a new one with equal values.
    EXPECT_EQ(manager.getCallConfigs(), configs);

    // No proxy is set yet, so the forwarders fall back to an empty session and an empty report.
    EXPECT_FALSE(manager.createCallSessionRtc(nullptr, "c", "bob", true, qvcall::VOICE, "", nullptr, ""));
    EXPECT_EQ(manager.getReportString("c"), "");
    calltest::ScriptedProxy proxy("x");
    manager.setRtcProxy(&proxy);
    EXPECT_EQ(manager.getReportString("c"), "report-c");
    // The enum value travels to the proxy as its number: RESUME_VIDEO is journalled as 3.
    manager.updateRtc("c", qvcall::RESUME_VIDEO);
    EXPECT_EQ(proxy.journal.all(), std::vector<std::string>{"update:c:3"});
    // The proxy is declared after the manager and is destroyed before it, so the pointer is
    // cleared here. The endRtc that follows then goes nowhere, and the journal keeps its single
    // update entry.
    manager.setRtcProxy(nullptr);
    manager.endRtc("c");
    EXPECT_EQ(proxy.journal.all().size(), 1u);

    // Transaction tables.
    manager.addTsxAndCallId("t1", "call");
    manager.addTsxAndCallId("t2", "call");
    manager.addTsxAndCallId("t3", "other");
    // An empty transaction id is not stored; otherwise the lookup by value below would return a
    // third entry.
    manager.addTsxAndCallId("", "call");
    // The flag decides whether a lookup also removes. With false, t1 is still there for the lookup
    // by value; that one passes true and takes t1 and t2 out, so the next read of t1 gives an
    // empty string. t3 goes the same way after its read with true.
    EXPECT_EQ(manager.getTsxValue("t1", false), "call");
    EXPECT_EQ(manager.getTsxIdsForValue("call", true), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(manager.getTsxValue("t1", false), "");
    EXPECT_EQ(manager.getTsxValue("t3", true), "other");
    EXPECT_EQ(manager.getTsxValue("t3", false), "");
}

class Logged : public QVLogCallbackInterface {
public:
    void onLogLine(const std::string& line) override { journal.add(line); }
    calltest::Journal journal;
};

TEST(CallManager, AdministrationCallsGoOverPlainHttpOnlyToLoopback) {
    test::ConfigTestEnv env;
    env.init();
    test::ServerDoc doc;
    doc.im = test::loopbackHosts({5222});
    // 192.0.2.1 is a documentation address: nothing may be sent there over plain http.
    doc.rest = {test::DocHost{"", "192.0.2.1", "80", "http"}};
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    // Moves the end of validity 24 hours ahead of the wall clock, so the parsed configuration does
    // not run out during the test.
    env.dns()->config().validBefore = wallMs() + 24LL * 3600 * 1000;
    QVCallManager manager(nullptr, env.manager);
    Logged log;
    QVLog::getInstance()->addLogCallback(&log);
    // Starts at a code the test does not expect, so the 1 checked below must have been written by
    // the call.
    QVError error(-1);
    EXPECT_TRUE(manager.requestMediaFromServer(MEDIA_REST_TICKET, R"({"token":"secret-token"})", error).empty());
    EXPECT_EQ(error.mErrorCode, 1);
    // An empty answer with code 1 could also come from a server failure, as case-500 in the next
    // test shows. The log line proves that the request was held back.
    EXPECT_TRUE(log.journal.waitForContaining("not sent to http://192.0.2.1:80/quorvel/rtc/req/ticket"));
    // The logger is a singleton and would keep a pointer to this local, so the callback is removed
    // before the scan and before the local goes away.
    QVLog::getInstance()->removeLogCallback(&log);
    for (const auto& line : log.journal.all()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}


// The administration answers and what each becomes, against a server that answers each body's
// case as scripted. A server that never answers is cut by the client's own time-out: the wait
// under test alone runs on a shrunk time scale.
TEST(CallManager, AdministrationAnswersBecomeCodes) {
    // The whole request text is searched, so the case name inside the JSON body picks the answer.
    test::RawHttpServer server([](const std::string& request) -> std::string {
        auto has = [&](const char* c) { return request.find(c) != std::string::npos; };
        if (has("case-401")) return test::RawHttpServer::answer(401, "{}");
        if (has("case-404")) return test::RawHttpServer::answer(404, "{}");
        if (has("case-504")) return test::RawHttpServer::answer(504, "{}");
        if (has("case-500")) return test::RawHttpServer::answer(500, "{}");
        if (has("case-notjson")) return test::RawHttpServer::answer(200, "<html>");
        if (has("case-error7")) return test::RawHttpServer::answer(200, R"({"error":7})");
        if (has("case-noerror")) return test::RawHttpServer::answer(201, R"({"ok":true})");
        if (has("case-fine")) return test::RawHttpServer::answer(200, R"({"error":0,"confr":{}})");
        return std::string();  // held: never answered
    });
    ASSERT_TRUE(server.ok());
    test::ConfigTestEnv env;
    env.init();
    test::ServerDoc doc;
    doc.im = test::loopbackHosts({5222});
    doc.rest = {test::DocHost{"", "127.0.0.1", std::to_string(server.port()), "http"}};
    ASSERT_EQ(env.dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    env.dns()->config().validBefore = wallMs() + 24LL * 3600 * 1000;
    QVCallManager manager(nullptr, env.manager);
    struct Case {
        const char* body;
        int code;
        // Tells whether the body is handed back: in this table only the 200 answer with "error":0
        // is, and the other rows must return an empty string.
        bool answered;
    };
    // Codes come from three places: mapped HTTP statuses (401 gives 202, 404 gives 204, 504 gives
    // 300), the body's own "error" (7 stays 7), and, for the 201 body without "error", the number
    // 201 itself.
    const Case cases[] = {
        {R"({"c":"case-fine"})", 0, true},       {R"({"c":"case-401"})", 202, false},
        {R"({"c":"case-404"})", 204, false},     {R"({"c":"case-504"})", 300, false},
        {R"({"c":"case-500"})", 1, false},       {R"({"c":"case-notjson"})", 1, false},
        {R"({"c":"case-error7"})", 7, false},    {R"({"c":"case-noerror"})", 201, false},
    };
    for (const auto& c : cases) {
        QVError error(-1);
        const std::string answer = manager.requestMediaFromServer(MEDIA_REST_SELECT_CONFERENCE, c.body, error);
        EXPECT_EQ(error.mErrorCode, c.code) << c.body;
        EXPECT_EQ(answer.empty(), !c.answered) << c.body;
    }
    QVError error(-1);
    {
        platform::ScopedTimeScale shrink(0.002);  // the 60 s wait takes 0.12 s
        EXPECT_TRUE(manager.requestMediaFromServer(MEDIA_REST_SELECT_CONFERENCE, R"({"c":"held"})", error).empty());
    }
    // A wait that runs out gives the same code as an HTTP 504.
    EXPECT_EQ(error.mErrorCode, 300);
}

}  // namespace
}  // namespace quorvel
