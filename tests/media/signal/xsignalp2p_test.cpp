// Point-to-point sessions: offers to every device of the other user, the first answer selects,
// early offers park on the stream, and payloads from anyone else take no effect.

#include <sstream>

#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignalops.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

// Drives one client through point-to-point sessions by feeding it frames as the server would and
// reading back what it sent and which events it raised. A test first calls join, which takes the
// session through ticket, connection and enter answer; after that, enter adds members and payload
// delivers messages from them. The host records frames and events cumulatively, so tests clear it
// before a step whose output they count.
class P2PTest : public SignalTest {
protected:
    int32_t recv(const std::string& frame) {
        return xsignal_client_recv_string(client, "c1", 2, frame.data(), frame.size());
    }
    // Needs at least one sent frame, and must be read before the client sends another, because it
    // takes the id from the newest.
    std::string lastTsxId() {
        auto frames = host.parsedFrames();
        return (*frames.back())["tsxId"].GetString();
    }
    // alice joins a P2P conference; `mems` decides her role.
    void join(const std::string& pubtype, const std::string& mems) {
        std::ostringstream err;
        // The pubtype text is spliced in without quotes and so becomes a JSON number. A failed
        // ASSERT here leaves only this helper, not the test that called it.
        ASSERT_EQ(xsignal_client_try_ticket(
                      client, tryTicketRequest("c1", "wss://h", "P2P", "tk", R"("pubtype":)" + pubtype).c_str(), err),
                  0);
        ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
        // The answer echoes the tsxId of the frame sent when the connection opened, so it can only
        // be built after that call.
        ASSERT_EQ(recv(R"({"op":1001,"tsxId":")" + lastTsxId() +
                       R"(","result":0,"sessId":"S1","memId":"a0","cver":1,"mems":)" + mems + R"(,"streams":[]})"),
                  0);
    }
    void enter(const std::string& id, const std::string& name) {
        ASSERT_EQ(recv(R"({"op":300,"tsxId":"e-)" + id + R"(","mem":{"id":")" + id + R"(","name":")" + name + R"("}})"),
                  0);
    }
    // A payload relayed from member `from`.
    int32_t payload(const std::string& from, const std::string& arg) {
        // The writer escapes arg, which is JSON text carried as a string inside the outer frame.
        // Plain splicing would break on its quotes.
        rapidjson::StringBuffer b;
        rapidjson::Writer<rapidjson::StringBuffer> w(b);
        w.StartObject();
        w.Key("op"), w.Int(1004), w.Key("tsxId"), w.String("p-1"), w.Key("memId"), w.String(from.c_str());
        w.Key("arg"), w.String(arg.c_str()), w.EndObject();
        return recv(b.GetString());
    }
    // The P2P payloads sent so far: (member id, payload).
    std::vector<std::pair<std::string, std::shared_ptr<rapidjson::Document>>> sentPayloads() const {
        std::vector<std::pair<std::string, std::shared_ptr<rapidjson::Document>>> out;
        for (const auto& f : host.parsedFrames()) {
            // Only relayed payloads count; in these outgoing frames memId names the receiver,
            // while in incoming ones it names the sender.
            if (!f->IsObject() || (*f)["op"].GetInt() != 1004) continue;
            auto arg = std::make_shared<rapidjson::Document>();
            // The payload needs a second parse because it travels as a string. It is held by
            // shared pointer since a rapidjson Document cannot be copied.
            arg->Parse((*f)["arg"].GetString());
            out.emplace_back((*f)["memId"].GetString(), arg);
        }
        return out;
    }
    int32_t setLocalSdp(const std::string& rtcId) {
        std::ostringstream err;
        return xsignal_client_set_local_sdp_json(client, rtcId,
                                                 (R"({"rtcId":")" + rtcId + R"(","sdp":"v=0 mine"})").c_str(), err);
    }
    static constexpr const char* kRtc = "rtc-conf42";
};

TEST_F(P2PTest, CallerOffersToBothDevicesAndTheFirstAnswerSelects) {
    join("0", "[]");
    auto session = xsignal_client_get_session(client, "c1");
    ASSERT_EQ(session->p2pRole, 1);
    ASSERT_EQ(session->publishRtcId(), kRtc);
    enter("b1", "bob");
    enter("b2", "bob");
    enter("a2", "alice");  // another device of the caller's own user
    host.clear();
    // Setting the local SDP is what sends the offers. Three members have entered but only two get
    // one, as a2 belongs to alice herself.
    ASSERT_EQ(setLocalSdp(kRtc), 0);
    auto sent = sentPayloads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "b1");
    EXPECT_EQ(sent[1].first, "b2");
    EXPECT_EQ((*sent[0].second)["op"].GetInt(), 102);
    EXPECT_STREQ((*sent[0].second)["sdp"].GetString(), "v=0 mine");

    // The own device may not answer; b2 answers first and is selected.
    host.clear();
    // The answer repeats the rtc's current cctx; the next test shows that a payload with a
    // different one is dropped.
    const std::string answer = R"({"op":106,"rtcId":"rtc-conf42","sdp":"v=0 bob","cctx":")" +
                               xsignal_client_get_rtc(client, kRtc, false)->cctx + R"(","pubS":{"type":0}})";
    EXPECT_EQ(payload("a2", answer), -1);
    EXPECT_TRUE(host.events.empty());
    host.clear();
    ASSERT_EQ(payload("b2", answer), 0);
    EXPECT_EQ(session->selectedPeer.memId, "b2");
    sent = sentPayloads();
    // Choosing b2 sends b1 a closing payload, op 107 with reason -410, while b2 itself is sent
    // nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "b1");
    EXPECT_EQ((*sent[0].second)["op"].GetInt(), 107);
    EXPECT_EQ((*sent[0].second)["reason"].GetInt(), -410);
    EXPECT_EQ(host.count(1030), 1u);
    EXPECT_EQ(extraStr(host.last(1053), "sdp"), "v=0 bob");

    // The other device's payloads, and a later member, get only the other-device notice.
    host.clear();
    // Payloads from the device not chosen return 0 yet change nothing: no SDP event is raised, and
    // its op 107 does not remove the rtc. Each of the two is answered with the notice, and carol's
    // entry brings the third.
    EXPECT_EQ(payload("b1", answer), 0);
    EXPECT_EQ(payload("b1", R"({"op":107,"rtcId":"rtc-conf42"})"), 0);
    enter("c9", "carol");
    EXPECT_EQ(host.count(1053), 0u);
    EXPECT_TRUE(xsignal_client_get_rtc(client, kRtc, false));
    sent = sentPayloads();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& [to, p] : sent) EXPECT_EQ((*p)["reason"].GetInt(), -410) << to;
    EXPECT_EQ(sent[2].first, "c9");
    // Candidates now go to the selected peer only.
    host.clear();
    ASSERT_EQ(xsignal_client_set_local_cand_json(client, kRtc, "cand-1"), 0);
    sent = sentPayloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "b2");
    EXPECT_EQ((*sent[0].second)["op"].GetInt(), 105);
}

TEST_F(P2PTest, EarlyOfferParksOnTheStreamUntilSubscribed) {
    join("-1", R"([{"id":"z1","name":"zed"}])");
    auto session = xsignal_client_get_session(client, "c1");
    ASSERT_EQ(session->p2pRole, 2);
    // With a member already present at join, the peer is selected at once, before any payload
    // arrives.
    ASSERT_EQ(session->selectedPeer.memId, "z1");
    ASSERT_EQ(payload("z1", R"({"op":102,"rtcId":"rtc-conf42","sdp":"v=0 zed","cctx":"3","cands":["c1"],"pubS":{"type":0}})"),
              0);
    // The entry 5 is not a string and is skipped, while c2 is added after the c1 that came with
    // the offer.
    ASSERT_EQ(payload("z1", R"({"op":105,"rtcId":"rtc-conf42","cctx":"3","cands":["c2",5]})"), 0);
    // The parked offer has cctx 3, so this candidate with 9 is ignored, though the call still
    // returns 0.
    ASSERT_EQ(payload("z1", R"({"op":105,"rtcId":"rtc-conf42","cctx":"9","cands":["stale"]})"), 0);
    EXPECT_EQ(host.count(1053), 0u);
    // The stream id is the rtc id with "-s" appended.
    auto stream = session->streams.at("rtc-conf42-s");
    EXPECT_EQ(stream->p2pSdp, "v=0 zed");
    EXPECT_EQ(stream->p2pCands, (std::vector<std::string>{"c1", "c2"}));
    host.clear();
    std::ostringstream err;
    ASSERT_EQ(xsignal_client_subscribe(client, R"({"connId":"c1","subsrId":"sub1","streamId":"rtc-conf42-s"})", err), 0);
    // Subscribing replays what was parked, in order: 1053 for the SDP, then 1054 once for each of
    // the two candidates, and 1046 last.
    EXPECT_EQ(host.eventIds(), (std::vector<int32_t>{1040, 1041, 1053, 1054, 1054, 1046}));
    EXPECT_EQ(xsignal_client_get_rtc(client, kRtc, false)->cctx, "3");
    // A stream id that does not end in "-s" past its first characters is refused.
    ASSERT_EQ(payload("z1", R"({"op":102,"rtcId":"","sdp":"v=0","pubS":{"type":0}})"), 0);
    // An empty rtcId leaves just the suffix as the stream id. The offer is still accepted and
    // stored, and the refusal comes only at subscribe.
    ASSERT_TRUE(session->streams.count("-s"));
    EXPECT_EQ(xsignal_client_subscribe(client, R"({"connId":"c1","subsrId":"sub2","streamId":"-s"})", err),
              XSIG_ERR_NON_EXIST_STREAM);
}

TEST_F(P2PTest, UnsubscribingThePublishingRtcFailsBeforeAnythingChanges) {
    join("0", R"([{"id":"z1","name":"zed"}])");
    ASSERT_EQ(payload("z1", R"({"op":102,"rtcId":"rtc-conf42","sdp":"v=0 zed","cctx":"0","pubS":{"type":0}})"), 0);
    std::ostringstream err;
    ASSERT_EQ(xsignal_client_subscribe(client, R"({"connId":"c1","subsrId":"sub1","streamId":"rtc-conf42-s"})", err), 0);
    host.clear();
    // In a P2P session the subscription shares the rtc that publishes. The refusal must come
    // before any change, so no 1047 is raised and the subscription is still listed.
    EXPECT_EQ(xsignal_client_unsubscribe(client, "c1", "sub1"), -1);
    EXPECT_EQ(host.count(1047), 0u);
    EXPECT_EQ(xsignal_client_get_session(client, "c1")->subscriptions.count("sub1"), 1u);
    // A collision: an offer meeting our own offering rtc is refused.
    auto rtc = xsignal_client_get_rtc(client, kRtc, false);
    // The mode is set by hand to put the rtc in the offering state without running a whole offer
    // first.
    rtc->mode = RTC_MODE_OFFER;
    EXPECT_EQ(payload("z1", R"({"op":102,"rtcId":"rtc-conf42","sdp":"v=0","pubS":{"type":0}})"), -1);
}

}  // namespace
}  // namespace quorvel::xsig::test
