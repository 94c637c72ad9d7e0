// The rtc quality checker and the setup notices.

#include <sstream>

#include "media/signal/xrtcquality.h"
#include "media/signal/xsignalops.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

// Reports use a made-up clock that starts here, and run() subtracts it again, so a notice at
// 1012000 is listed as 12000.
constexpr int64_t kT0 = 1000000;

// Reports once a second from `from` to `to` (inclusive) with the given values; returns
// (time, name) of every notice.
std::vector<std::pair<int64_t, std::string>> run(XRtcQualityChecker& q, int64_t from, int64_t to, int rtt, int lv = 0,
                                                 int la = 0, int rv = 0, int ra = 0) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (int64_t t = from; t <= to; t += 1000) {
        // update() gives at most one name per report, and null when there is nothing to tell.
        if (const char* name = q.update(t, rtt, lv, la, rv, ra)) out.emplace_back(t - kT0, name);
    }
    return out;
}

// The round trip stays at 600 for the whole run, so the spacing of the notices comes from the
// checker's timing alone.
TEST(RtcQuality, RoundTripFirstAfterTwelveSecondsThenTenApart) {
    XRtcQualityChecker q(kT0);
    auto notices = run(q, kT0 + 1000, kT0 + 33000, 600);
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices[0], std::make_pair(int64_t{12000}, std::string("conn-rtt")));
    EXPECT_EQ(notices[1].first, 22000);  // due after 8 s, held back to 10 s after the first
    EXPECT_EQ(notices[2].first, 32000);
}

TEST(RtcQuality, ItemsByTableOrderThresholdAndFlags) {
    // Loss items count only while checked; a value at the threshold is above it.
    XRtcQualityChecker q(kT0);
    // Twenty seconds of loss with no flag set give nothing, and they do not count towards the hold
    // once the flags are switched on.
    EXPECT_TRUE(run(q, kT0 + 1000, kT0 + 20000, 0, 18, 23, 18, 23).empty());
    q.checkLocalAudio = true;
    q.checkRemoteVideo = true;
    auto notices = run(q, kT0 + 21000, kT0 + 30000, 0, 18, 23, 18, 23);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].second, "local-audio-lost");  // first due in table order
    // The hold starts with the first checked report at 21000 and lasts 8 s, giving 29000. Remote
    // video is due at the same moment, but only one item is named per report, and at 30000 it
    // still falls within the gap.
    EXPECT_EQ(notices[0].first, 29000);
    // Below the threshold restarts the hold.
    XRtcQualityChecker r(kT0);
    r.checkLocalVideo = true;
    // Six seconds above the threshold, then a 17 just below it at 8000. The hold starts anew at
    // 9000, so 16000 is still too early and 17000 is the first report 8 s later. Without the
    // restart a notice would have come at 9000.
    EXPECT_TRUE(run(r, kT0 + 1000, kT0 + 7000, 0, 30).empty());
    EXPECT_TRUE(run(r, kT0 + 8000, kT0 + 8000, 0, 17).empty());
    EXPECT_TRUE(run(r, kT0 + 9000, kT0 + 16000, 0, 30).empty());
    EXPECT_EQ(run(r, kT0 + 17000, kT0 + 17000, 0, 30).size(), 1u);
}

TEST(RtcQuality, ADueItemWithinTheGapStopsTheReport) {
    XRtcQualityChecker q(kT0);
    q.checkRemoteAudio = true;
    auto first = run(q, kT0 + 1000, kT0 + 12000, 600);
    ASSERT_EQ(first.size(), 1u);
    // At +20 s the round trip is due again but within 10 s: none, and the remote audio item
    // after it keeps its last value.
    run(q, kT0 + 13000, kT0 + 19000, 600, 0, 0, 0, 5);
    EXPECT_TRUE(run(q, kT0 + 20000, kT0 + 20000, 600, 0, 0, 0, 40).empty());
    // Item 4 is the remote audio. It still shows 5 and not 40, so a due item inside the gap ends
    // the pass instead of being skipped over.
    EXPECT_EQ(q.items()[4].last, 5);
}

class SetupTest : public SignalTest {
protected:
    int32_t recv(const std::string& connId, const std::string& frame) {
        return xsignal_client_recv_string(client, connId.data(), connId.size(), frame.data(), frame.size());
    }
    // Takes the id from the newest frame, so it must be called right after the request that is to
    // be answered, before anything else is sent.
    std::string lastTsxId() {
        auto frames = host.parsedFrames();
        return (*frames.back())["tsxId"].GetString();
    }
    // Takes connection c1 through ticket, opening and the enter answer. `pubtype` and `streams`
    // are pasted in as raw JSON. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void join(const std::string& type, const std::string& pubtype, const std::string& streams) {
        std::ostringstream err;
        ASSERT_EQ(xsignal_client_try_ticket(
                      client, tryTicketRequest("c1", "wss://h", type, "tk", R"("pubtype":)" + pubtype).c_str(), err),
                  0);
        ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
        // The answer has to carry the tsxId of the request sent when the connection opened, so it
        // is built only after conn_opened has returned.
        ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + lastTsxId() +
                                 R"(","result":0,"sessId":"S1","memId":"m0","cver":1,"mems":[{"id":"m1","name":"bob"}],"streams":)" +
                                 streams + "}"),
                  0);
    }
    int32_t stati(const std::string& rtcId, int rtt, int64_t now) {
        XProtoInvokeRtcStati r;
        std::ostringstream err;
        // All loss values are 0, so only the round trip can lead to a quality notice. The caller
        // supplies `now`, which keeps the checker independent of the real clock.
        std::string text = R"({"rtcId":")" + rtcId + R"(","conntype":"relay","rtt":)" + std::to_string(rtt) +
                           R"(,"llostratev":0,"llostratea":0,"rlostratev":0,"rlostratea":0})";
        EXPECT_EQ(r.parse(text.c_str(), err), 0) << err.str();
        return xsignal_client_rtc_stati(client, r, now);
    }
};

TEST_F(SetupTest, SetupNoticeOnceAndPoorQualityNotice) {
    join("conf", "0", "[]");
    const std::string pub = xsignal_client_get_session(client, "c1")->publishRtcId();
    auto rtc = xsignal_client_get_rtc(client, pub, false);
    rtc->pubStreamId = "ps1";
    // The checker counts from the rtc's creation, so report times are built on that moment; s = 12
    // then lands exactly on the 12 s of the first round-trip notice.
    const int64_t t0 = rtc->quality.items()[0].start;  // the rtc's creation
    EXPECT_EQ(stati(pub, 600, t0), 0);
    EXPECT_EQ(host.count(1058), 0u);  // not ICE connected yet: no connection type
    rtc->iceConnected = true;
    for (int s = 1; s <= 12; ++s) EXPECT_EQ(stati(pub, 600, t0 + s * 1000), 0);
    // Twelve reports give two events: the connection type, sent once and not repeated, and the
    // round-trip notice at the last report.
    ASSERT_EQ(host.count(1058), 2u);
    EXPECT_EQ(host.events[host.events.size() - 2].argInt, 123);
    EXPECT_EQ(extraStr(&host.events[host.events.size() - 2], "arg3"), "relay");
    EXPECT_EQ(host.last(1058)->argInt, 122);
    EXPECT_EQ(extraStr(host.last(1058), "arg2"), "conn-rtt");
    // A report for an rtc id the client does not know is answered with -1.
    EXPECT_EQ(stati("nope", 0, t0), -1);
}

TEST_F(SetupTest, LivePublishCancelsTheAutomaticSubscription) {
    join("live", "2", R"([{"id":"0","memId":"m1","type":2}])");
    std::ostringstream err;
    ASSERT_EQ(xsignal_client_subscribe(client, R"({"connId":"c1","subsrId":"0","streamId":"0"})", err), 0);
    const std::string pub = xsignal_client_get_session(client, "c1")->publishRtcId();
    auto rtc = xsignal_client_get_rtc(client, pub, false);
    rtc->iceConnected = true;
    // Drops what joining and subscribing recorded, so the lists below hold only what the one
    // report causes.
    host.clear();
    ASSERT_EQ(stati(pub, 0, 5000), 0);
    EXPECT_EQ(host.eventIds(), (std::vector<int32_t>{1058, 1047, 1042}));
    EXPECT_EQ(host.frameOps(), (std::vector<int>{107}));
    // The lookup returns null, so the subscription's rtc is gone from the client as soon as the
    // report returns.
    EXPECT_FALSE(xsignal_client_get_rtc(client, "0", false));
}

}  // namespace
}  // namespace quorvel::xsig::test
