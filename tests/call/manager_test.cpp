// The call manager on its own: configuration, listeners, the media proxy forwarders and where the
// conference-administration calls may go.

#include <gtest/gtest.h>

#include <chrono>

#include "src/call/qvcallmanager.h"
#include "src/utils/qvlog.h"
#include "tests/call/call_test_support.h"
#include "tests/support/config_test_env.h"

namespace quorvel {
namespace {

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
    EXPECT_EQ(manager.getCallConfigs(), configs);

    EXPECT_FALSE(manager.createCallSessionRtc(nullptr, "c", "bob", true, qvcall::VOICE, "", nullptr, ""));
    EXPECT_EQ(manager.getReportString("c"), "");
    calltest::ScriptedProxy proxy("x");
    manager.setRtcProxy(&proxy);
    EXPECT_EQ(manager.getReportString("c"), "report-c");
    manager.updateRtc("c", qvcall::RESUME_VIDEO);
    EXPECT_EQ(proxy.journal.all(), std::vector<std::string>{"update:c:3"});
    manager.setRtcProxy(nullptr);
    manager.endRtc("c");
    EXPECT_EQ(proxy.journal.all().size(), 1u);

    // Transaction tables.
    manager.addTsxAndCallId("t1", "call");
    manager.addTsxAndCallId("t2", "call");
    manager.addTsxAndCallId("t3", "other");
    manager.addTsxAndCallId("", "call");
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
    env.dns()->config().validBefore = wallMs() + 24LL * 3600 * 1000;
    QVCallManager manager(nullptr, env.manager);
    Logged log;
    QVLog::getInstance()->addLogCallback(&log);
    QVError error(-1);
    EXPECT_TRUE(manager.requestMediaFromServer(MEDIA_REST_TICKET, R"({"token":"secret-token"})", error).empty());
    EXPECT_EQ(error.mErrorCode, 1);
    EXPECT_TRUE(log.journal.waitForContaining("not sent to http://192.0.2.1:80/quorvel/rtc/req/ticket"));
    QVLog::getInstance()->removeLogCallback(&log);
    for (const auto& line : log.journal.all()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvel
