// The quality checker's timeline and the address helpers of the call core.

#include <gtest/gtest.h>

#include "src/call/qvcallutils.h"
#include "src/core/qvsettings.h"

namespace quorvel {
namespace {

TEST(CallQualityChecker, ReportsPoorRttAfterTheHoldAndAtMostEveryTenSeconds) {
    QVCallQualityChecker checker;
    struct Step {
        int64_t now;
        int32_t rtt;
        bool reports;
    };
    const Step steps[] = {
        {1000, 600, false},   // since = 1000
        {7000, 600, false},   // high for 6000 ms only
        {13000, 600, true},   // high for 12000 ms, never reported before
        {20000, 600, false},  // reset at 13000: 7000 < 8000
        {22000, 600, false},  // hold passed, but 9000 ms since the last report
        {24000, 600, true},   // 11000 ms since the last report
        {25000, 499, false},  // below the threshold: cleared
        {40000, 500, false},  // exactly 500 counts as high: since = 40000
        {47000, 500, false},
        {48000, 500, true},
    };
    for (const auto& s : steps) {
        auto verdict = checker.update(s.now, s.rtt, 0, 0, 0, 0);
        EXPECT_EQ(verdict.has_value(), s.reports) << "at " << s.now;
        if (verdict) {
            EXPECT_EQ(*verdict, STA_RTT);
        }
    }
}

TEST(CallQualityChecker, LossRatesDecideNothingWhileTheirWatchesAreOff) {
    QVCallQualityChecker checker;
    for (int64_t t = 0; t <= 60000; t += 1000) EXPECT_FALSE(checker.update(t, 10, 90, 90, 90, 90)) << t;
    EXPECT_EQ(checker.watch(1).lastValue, 0);
    // Switched on, a loss watch holds 8000 ms.
    checker.checkRemoteAudioLost = true;
    EXPECT_FALSE(checker.update(100000, 10, 0, 0, 0, 30));
    auto verdict = checker.update(108000, 10, 0, 0, 0, 30);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(*verdict, STA_REMOTE_SAUDIO_LOST);
}

TEST(CallUtils, SplitsAndBuildsAddresses) {
    const std::string domain = DEFAULT_CHATDOMAIN;
    struct Case {
        std::string text;
        std::map<std::string, std::string> parts;
        std::string full;  // jidFromString(text, "org#app", "chat.test", "res").full()
    };
    const Case cases[] = {
        {"", {}, ""},
        {"bob", {{"appkey", ""}, {"username", "bob"}, {"domain", ""}, {"resource", ""}}, "org#app_bob@chat.test/res"},
        {"org#app_bob@d.example/phone",
         {{"appkey", "org#app"}, {"username", "bob"}, {"domain", "d.example"}, {"resource", "phone"}},
         "org#app_bob@d.example/phone"},
        {"org#app_rest", {{"appkey", "org#app"}, {"username", ""}, {"domain", "rest"}, {"resource", ""}}, "org#app@rest"},
        {domain, {{"appkey", ""}, {"username", ""}, {"domain", domain}, {"resource", ""}}, "@" + domain},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVCallUtils::seperateStringJid(c.text), c.parts) << c.text;
        EXPECT_EQ(QVCallUtils::jidFromString(c.text, "org#app", "chat.test", "res").full(), c.full) << c.text;
    }
    EXPECT_EQ(QVCallUtils::getNetworkTypeDescription(3), "mobile");
    EXPECT_EQ(QVCallUtils::getNetworkTypeDescription(2), "wifi");
    EXPECT_EQ(QVCallUtils::getNetworkTypeDescription(1), "cable");
    EXPECT_EQ(QVCallUtils::getNetworkTypeDescription(0), "none");
    EXPECT_EQ(QVCallUtils::getNetworkTypeDescription(-7), "none");
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// What a peer's record may set of this side's media configuration: the allowed boolean keys only.
TEST(CallUtils, APeersConfigurationKeepsOnlyTheKeysAPeerMaySet) {
    struct Case {
        const char* name;
        std::string given;
        std::string kept;
    } cases[] = {
        {"nothing", "", ""},
        {"not JSON", "disablePranswer", ""},
        {"not an object", R"([{"enableDTX":true}])", ""},
        {"answer at once", R"({"disablePranswer":true})", ""},
        {"servers, relay, codecs, rates, camera",
         R"({"iceServers":[{"url":"turn:elsewhere.test:3478","username":"u","credential":"c"}],"relayOnly":true,)"
         R"("prefVC":"H264","prefAC":"PCMU","maxVKbps":90000,"startVKbps":9000,"capVideo":true,"capAudio":true,)"
         R"("useBackCamera":true,"customVideoSrc":true})",
         ""},
        {"an allowed key of the wrong kind", R"({"enableDTX":"yes"})", ""},
        {"an allowed key among others", R"({"disablePranswer":true,"enableDTX":false,"relayOnly":true})",
         R"({"enableDTX":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QVCallUtils::peerConfiguration(c.given), c.kept);
    }
}

}  // namespace
}  // namespace quorvel
