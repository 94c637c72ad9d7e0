// Operations, members and streams, and receive dispatch, driven through the fake host with the
// frames a media server sends.

#include <functional>
#include <regex>
#include <sstream>

#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignalops.h"
#include "media/signal/xsignalconstants.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

using Ids = std::vector<int32_t>;

class FlowTest : public SignalTest {
protected:
    int32_t recv(const std::string& connId, const std::string& frame) {
        return xsignal_client_recv_string(client, connId.data(), connId.size(), frame.data(), frame.size());
    }
    int32_t tryTicket(const std::string& connId, const std::string& extra = R"("pubtype":0)") {
        std::ostringstream err;
        return xsignal_client_try_ticket(client, tryTicketRequest(connId, "wss://media.example/ws", "conf", "tk", extra).c_str(),
                                         err);
    }
    std::string lastTsxId() const {
        auto frames = host.parsedFrames();
        EXPECT_FALSE(frames.empty());
        return frames.empty() ? "" : (*frames.back())["tsxId"].GetString();
    }
    const rapidjson::Document& lastFrame() {
        mFrames = host.parsedFrames();
        return *mFrames.back();
    }
    Ids idsSince(size_t from) const {
        Ids ids;
        for (size_t i = from; i < host.events.size(); ++i) ids.push_back(host.events[i].id);
        return ids;
    }
    static std::string enterAnswer(const std::string& tsxId, const std::string& body) {
        return R"({"op":1001,"tsxId":")" + tsxId + R"(","result":0,"sessId":"S1","memId":"m0","cver":3,)" + body + "}";
    }
    // try-ticket with a publish, socket open, enter answered with member m1 (bob) and stream s1.
    std::string joined(const std::string& connId = "c1") {
        EXPECT_EQ(tryTicket(connId), 0);
        EXPECT_EQ(xsignal_client_conn_opened(client, connId), 0);
        EXPECT_EQ(recv(connId, enterAnswer(lastTsxId(), R"("role":1,"rtcCfg":"{\"iceServers\":[]}","vcodes":["VP8","H264"],)"
                                                        R"("mems":[{"id":"m1","name":"bob","vcodes":["H264"]}],)"
                                                        R"("streams":[{"id":"s1","memId":"m1","type":0,"sver":1}])")),
                  0);
        return xsignal_client_get_session(client, connId)->publishRtcId();
    }
    int32_t setLocalSdp(const std::string& rtcId, const std::string& sdp = "v=0 local") {
        std::ostringstream err;
        std::string req = R"({"op":"setLocalSDP","rtcId":")" + rtcId + R"(","sdp":")" + sdp + R"("})";
        return xsignal_client_set_local_sdp_json(client, rtcId, req.c_str(), err);
    }
    int32_t subscribe(const std::string& connId, const std::string& subsrId, const std::string& streamId) {
        std::ostringstream err;
        std::string req = R"({"op":"subscribe","connId":")" + connId + R"(","subsrId":")" + subsrId +
                          R"(","streamId":")" + streamId + R"("})";
        return xsignal_client_subscribe(client, req.c_str(), err);
    }

    std::vector<std::shared_ptr<rapidjson::Document>> mFrames;
};

// The conference join and the main paths, in the order the host sees them.
TEST_F(FlowTest, GoldenTranscriptThroughTheFakeHost) {
    ASSERT_EQ(tryTicket("c1"), 0);
    EXPECT_EQ(host.eventIds(), (Ids{1040, 1044, 1043, 1002}));
    const std::string pubRtc = xsignal_client_get_session(client, "c1")->publishRtcId();
    EXPECT_TRUE(std::regex_match(pubRtc, std::regex("rtc-[0-9]+-[a-z]{3}"))) << pubRtc;
    EXPECT_TRUE(host.frames.empty());

    ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
    ASSERT_EQ(host.frameOps(), (std::vector<int>{200}));
    EXPECT_FALSE(lastFrame().HasMember("rtcId"));  // no SDP yet: no rtc block
    EXPECT_TRUE(lastFrame()["tkt"].IsString());
    EXPECT_TRUE(lastFrame()["res"].IsObject());

    size_t mark = host.events.size();
    ASSERT_EQ(recv("c1", enterAnswer(lastTsxId(), R"("role":1,"rtcCfg":"{\"iceServers\":[]}",)"
                                                  R"("mems":[{"id":"m1","name":"bob"},{"id":"m2","name":"carol"}],)"
                                                  R"("streams":[{"id":"s1","memId":"m1"},{"id":"s2","memId":"m2"}])")),
              0);
    EXPECT_EQ(idsSince(mark), (Ids{1004, 1041, 1050, 1020, 1020, 1030, 1030}));
    EXPECT_EQ(argStrOf(&host.events[mark]), pubRtc);
    EXPECT_EQ(extraStr(&host.events[mark], "role"), "1");
    EXPECT_EQ(extraStr(host.last(1030), "memName"), "carol");

    mark = host.events.size();
    ASSERT_EQ(setLocalSdp(pubRtc), 0);
    ASSERT_EQ(host.frameOps().back(), 102);
    EXPECT_STREQ(lastFrame()["rtcId"].GetString(), pubRtc.c_str());
    EXPECT_TRUE(lastFrame().HasMember("pubS"));
    const std::string cctx = xsignal_client_get_rtc(client, pubRtc, false)->cctx;
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + lastTsxId() + R"(","result":0,"sessId":"S1","streamId":"ps1",)"
                         R"("csrc":77,"rtcId":")" + pubRtc + R"(","cctx":")" + cctx + R"(","sdp":"v=0 answer"})"),
              0);
    EXPECT_EQ(idsSince(mark), (Ids{1048, 1053}));
    EXPECT_EQ(extraStr(host.last(1048), "pubStreamId"), "ps1");
    EXPECT_EQ(extraStr(host.last(1048), "csrc"), "77");
    EXPECT_EQ(extraStr(host.last(1053), "sdp"), "v=0 answer");

    mark = host.events.size();
    ASSERT_EQ(subscribe("c1", "sub1", "s1"), 0);
    EXPECT_EQ(idsSince(mark), (Ids{1040, 1041, 1050, 1046}));
    ASSERT_EQ(setLocalSdp("sub1"), 0);
    EXPECT_STREQ(lastFrame()["subSId"].GetString(), "s1");

    // A stream version two ahead of the subscriber's: the client asks for the whole state.
    size_t frames = host.frames.size();
    mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":400,"tsxId":"srv-1","streamId":"s1","sver":1,"cver":3})"), 0);
    ASSERT_EQ(recv("c1", R"({"op":400,"tsxId":"srv-2","streamId":"s1","sver":3,"cver":3})"), 0);
    EXPECT_EQ(host.frameOps().size(), frames + 1);
    EXPECT_EQ(host.frameOps().back(), 1000);
    EXPECT_EQ(idsSince(mark), (Ids{1034, 1034}));

    mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":301,"tsxId":"srv-3","memId":"m0","reason":11})"), 0);
    // The session is cleaned first (its rtcs close), then the server's reason, then the close.
    Ids tail = idsSince(mark);
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], 1005);
    EXPECT_EQ(tail.back(), 1008);
    EXPECT_EQ(host.count(1042), 2u);
    EXPECT_EQ(host.last(1005)->argInt, -411);
    EXPECT_EQ(argStrOf(host.last(1005)), "reason-conference-dismissed");
    EXPECT_FALSE(xsignal_client_get_session(client, "c1"));
}

TEST_F(FlowTest, FailureRows) {
    joined();
    // Unknown op: answered -507.
    ASSERT_EQ(recv("c1", R"({"op":999,"tsxId":"srv-9"})"), XSIG_ERR_UNSUPPORTED);
    EXPECT_STREQ(lastFrame()["tsxId"].GetString(), "srv-9");
    EXPECT_EQ(lastFrame()["result"].GetInt(), -507);
    EXPECT_EQ(lastFrame()["op"].GetInt(), 1001);
    // An answer nobody waits for: -1, nothing sent.
    size_t frames = host.frames.size();
    EXPECT_EQ(recv("c1", R"({"op":1001,"tsxId":"x","result":0})"), -1);
    EXPECT_EQ(host.frames.size(), frames);
    // Malformed frames, a frame for an unknown connection, a missing tsxId or op: -1, unanswered.
    for (const std::string& bad : std::vector<std::string>{"not json", "[1,2]", R"({"op":104})", R"({"tsxId":"a"})", R"({"op":"104","tsxId":"a"})",
                                  std::string(200, '[')}) {
        EXPECT_EQ(recv("c1", bad), -1) << bad;
    }
    EXPECT_EQ(recv("nobody", R"({"op":302,"tsxId":"a"})"), -1);
    EXPECT_EQ(host.frames.size(), frames);
    // A frame with an embedded zero is not read up to the zero.
    std::string zero = std::string(R"({"op":302,"tsxId":"a"})") + '\0' + "junk";
    EXPECT_EQ(recv("c1", zero), -1);
    EXPECT_EQ(host.frames.size(), frames);
}

TEST_F(FlowTest, EnterRefusedRaisesJoinResultThenClosed) {
    ASSERT_EQ(tryTicket("c1", R"("pubtype":-1)"), 0);
    ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
    size_t mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + lastTsxId() + R"(","result":-506})"), 0);
    EXPECT_EQ(idsSince(mark), (Ids{1004, 1008}));
    EXPECT_EQ(host.events[mark].argInt, -506);
    EXPECT_EQ(argStrOf(&host.events[mark]), "non-exist-conference");
    EXPECT_FALSE(xsignal_client_get_session(client, "c1"));
}

// A server that takes the socket and never answers: the enter, and a re-enter after the socket
// came back, each run out through the periodic check. The join fails with join-timeout and leaves
// no session; a joined session ends passively with the same code.
TEST_F(FlowTest, AnUnansweredEnterOrReenterEndsAtItsBound) {
    ASSERT_EQ(tryTicket("c1"), 0);
    ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
    ASSERT_EQ(host.frameOps().back(), 200);
    const std::string pub = xsignal_client_get_session(client, "c1")->publishRtcId();
    ASSERT_FALSE(pub.empty());
    size_t mark = host.events.size();
    // (From the state's own start: the clock runs a thousand times fast here.)
    const int64_t since = xsignal_client_get_session(client, "c1")->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return !xsignal_client_get_session(client, "c1"); }));
    EXPECT_GE(platform::Clock::nowMs() - since, SESSION_ENTERING_TIMEOUT_MS);
    // The publication closes (1042), the join fails, the session closes.
    EXPECT_EQ(idsSince(mark), (Ids{1042, 1004, 1008}));
    ASSERT_EQ(host.count(1004), 1u);
    EXPECT_EQ(host.last(1004)->argInt, XSIG_ERR_JOIN_TIMEOUT);
    EXPECT_EQ(argStrOf(host.last(1004)), "join-timeout");
    EXPECT_FALSE(xsignal_client_get_rtc(client, pub, false));
    EXPECT_TRUE(client.rtcs.empty());

    // Joined, the socket lost and reopened, the re-enter never answered.
    joined("c2");
    ASSERT_EQ(xsignal_client_conn_closed(client, "c2"), 0);
    ASSERT_TRUE(pumpUntil([&] { return host.count(1002) == 3; }));
    ASSERT_EQ(xsignal_client_conn_opened(client, "c2"), 0);
    ASSERT_EQ(host.frameOps().back(), 200);
    ASSERT_EQ(xsignal_client_get_session(client, "c2")->state.id, XSESSION_STATE_REENTERING);
    mark = host.events.size();
    const int64_t reenterSince = xsignal_client_get_session(client, "c2")->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return !xsignal_client_get_session(client, "c2"); }));
    EXPECT_GE(platform::Clock::nowMs() - reenterSince, SESSION_REENTERING_TIMEOUT_MS);
    ASSERT_EQ(host.count(1005), 1u);
    EXPECT_EQ(host.last(1005)->argInt, XSIG_ERR_JOIN_TIMEOUT);
    EXPECT_EQ(host.count(1008), 2u);
    EXPECT_EQ(host.count(1004), 2u);  // the two joins' own results, no more
    EXPECT_TRUE(client.rtcs.empty());
}

// Mute and camera controls that cannot go out (the session's socket is lost, or the host refuses
// the send) say so (not-connected) and put nothing on a lost socket; once the session has
// re-entered, one stream-control update tells the server the publication's current state. A
// re-enter after which the server already knows that state sends none.
TEST_F(FlowTest, ControlsThatCouldNotGoOutReachTheServerAfterTheReenter) {
    using States = std::vector<std::pair<int, int>>;  // (voff, aoff)
    const std::string pub = joined();
    ASSERT_EQ(setLocalSdp(pub), 0);
    ASSERT_EQ(host.frameOps().back(), 102);  // the publication, with its state
    auto update = [&](const std::string& fields) {
        std::ostringstream err;
        const std::string request = R"({"op":"rtcUpd","rtcId":")" + pub + R"(",)" + fields + "}";
        return xsignal_client_update_rtc(client, request.c_str(), err);
    };
    // The stream-control updates sent from frame `from` on.
    auto updatesSince = [&](size_t from) {
        States out;
        const auto frames = host.parsedFrames();
        for (size_t i = from; i < frames.size(); ++i) {
            const auto& f = *frames[i];
            if (!f.IsObject() || !f.HasMember("op") || f["op"].GetInt() != 400) continue;
            EXPECT_STREQ(f["rtcId"].GetString(), pub.c_str());
            out.emplace_back(f["voff"].GetInt(), f["aoff"].GetInt());
        }
        return out;
    };
    // The socket goes; the host is asked to reopen it, opens it and the re-enter is answered.
    auto loseAndReenter = [&](const std::function<void()>& whileLost) {
        ASSERT_EQ(xsignal_client_conn_closed(client, "c1"), 0);
        host.sendStatus = -9;  // no socket to write on
        whileLost();
        const size_t opens = host.count(1002);
        ASSERT_TRUE(pumpUntil([&] { return host.count(1002) == opens + 1; }));
        host.sendStatus = 0;
        ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
        ASSERT_EQ(host.frameOps().back(), 200);
        ASSERT_EQ(recv("c1", enterAnswer(lastTsxId(), R"("mems":[{"id":"m1","name":"bob"}],)"
                                                      R"("streams":[{"id":"s1","memId":"m1","type":0,"sver":1}])")),
                  0);
        ASSERT_EQ(xsignal_client_get_session(client, "c1")->state.id, XSESSION_STATE_ENTERED);
    };

    // Entered: the update goes out at once.
    size_t mark = host.frames.size();
    EXPECT_EQ(update(R"("voff":1)"), 0);
    EXPECT_EQ(updatesSince(mark), (States{{1, 0}}));

    // Lost: the mute and the camera coming back are not sent; the re-enter carries both.
    mark = host.frames.size();
    loseAndReenter([&] {
        EXPECT_EQ(update(R"("aoff":true)"), XSIG_ERR_NOT_CONNECTED);
        EXPECT_EQ(update(R"("voff":0)"), XSIG_ERR_NOT_CONNECTED);
        EXPECT_TRUE(updatesSince(mark).empty()) << "an update on a lost socket";
    });
    EXPECT_EQ(updatesSince(mark), (States{{0, 1}}));

    // Nothing changed while lost: no update.
    mark = host.frames.size();
    loseAndReenter([] {});
    EXPECT_TRUE(updatesSince(mark).empty());

    // Entered, but the host refuses the send: the re-enter carries it.
    host.sendStatus = -9;
    EXPECT_EQ(update(R"("aoff":false)"), XSIG_ERR_NOT_CONNECTED);
    host.sendStatus = 0;
    mark = host.frames.size();
    loseAndReenter([] {});
    EXPECT_EQ(updatesSince(mark), (States{{0, 0}}));
}

// A join that asks for a publication while another session publishes is refused with
// already-publish, and leaves no session behind (it can join without a publication).
TEST_F(FlowTest, ASecondPublishingJoinIsRefused) {
    joined("c1");
    size_t mark = host.events.size();
    EXPECT_EQ(tryTicket("c2"), XSIG_ERR_ALREADY_PUBLISH);
    ASSERT_EQ(idsSince(mark), (Ids{1004, 1008}));
    EXPECT_EQ(host.events[mark].connId, "c2");
    EXPECT_EQ(host.events[mark].argInt, XSIG_ERR_ALREADY_PUBLISH);
    EXPECT_EQ(argStrOf(&host.events[mark]), "already-publish");
    EXPECT_FALSE(xsignal_client_get_session(client, "c2"));
    EXPECT_EQ(tryTicket("c2", R"("pubtype":-1)"), 0);
    EXPECT_TRUE(xsignal_client_get_session(client, "c2"));
}

TEST_F(FlowTest, ReconnectReentersWithoutASecondJoinResult) {
    const std::string pub = joined();
    size_t mark = host.events.size();
    ASSERT_EQ(xsignal_client_conn_closed(client, "c1"), 0);
    ASSERT_EQ(idsSince(mark), (Ids{1058}));
    EXPECT_EQ(host.last(1058)->argInt, 120);
    // The retry wait passes through the periodic check: the host is asked to reopen the socket.
    ASSERT_TRUE(pumpUntil([&] { return host.count(1002) == 2; }));
    ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
    ASSERT_EQ(host.frameOps().back(), 200);
    mark = host.events.size();
    ASSERT_EQ(recv("c1", enterAnswer(lastTsxId(), R"("mems":[{"id":"m1","name":"bob"}],"streams":[{"id":"s1","memId":"m1","type":0,"sver":1}])")),
              0);
    EXPECT_EQ(host.last(1058)->argInt, 121);
    EXPECT_EQ(host.count(1004), 1u);
    EXPECT_EQ(xsignal_client_get_session(client, "c1")->state.id, XSESSION_STATE_ENTERED);
    // A terminate with a reason other than a codec change is refused and the rtc stays.
    ASSERT_EQ(recv("c1", R"({"op":107,"tsxId":"srv-7","rtcId":")" + pub + R"(","endReason":3})"), -1);
    EXPECT_EQ(lastFrame()["result"].GetInt(), -1);
    EXPECT_TRUE(xsignal_client_get_rtc(client, pub, false));
    // A codec change reopens the rtc with the named codec.
    mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":107,"tsxId":"srv-8","rtcId":")" + pub + R"(","endReason":21,"useVCodes":["H264"]})"), 0);
    ASSERT_GE(host.events.size(), mark + 1);
    EXPECT_EQ(host.events[mark].id, 1040);
    EXPECT_NE(extraStr(&host.events[mark], "config").find(R"("prefVC":"H264")"), std::string::npos);
}

TEST_F(FlowTest, ReconnectBacksOffAndGivesUpWithAPassiveExit) {
    joined();
    ASSERT_EQ(xsignal_client_conn_closed(client, "c1"), 0);
    // The host never gets the socket back: each reopen request times out. The wait chosen before
    // each reopen is read from the session while it waits (the times the test sees the reopens
    // come late on a busy machine, so only they would make a poor measure of the waits).
    std::vector<int64_t> asked;
    std::map<int32_t, int64_t> waits;  // reopens made so far -> the wait chosen before the next
    const size_t opensBefore = host.count(1002);
    ASSERT_TRUE(pumpUntil([&] {
        if (host.count(1002) > opensBefore + asked.size()) asked.push_back(platform::Clock::nowMs());
        auto session = xsignal_client_get_session(client, "c1");
        if (session && session->state.id == XSESSION_STATE_RETRYING) {
            waits.emplace(session->reconnectAttempts, session->state.timeout);
        }
        return host.count(1005) > 0;
    }));
    ASSERT_EQ(asked.size(), static_cast<size_t>(SESSION_RECONNECT_MAX_ATTEMPTS));
    EXPECT_EQ(host.last(1005)->argInt, XSIG_ERR_CONNECT_TIMEOUT);
    EXPECT_FALSE(xsignal_client_get_session(client, "c1"));
    // The waits double from the first one up to the cap, each with at most 20% of jitter added.
    ASSERT_GE(waits.size(), static_cast<size_t>(SESSION_RECONNECT_MAX_ATTEMPTS));
    for (const auto& [attempts, wait] : waits) {
        const double base = std::min<double>(SESSION_RETRYING_TIMEOUT_MS * double(int64_t{1} << std::min(attempts, 20)),
                                             double(SESSION_RETRY_MAX_DELAY_MS));
        EXPECT_GE(wait, static_cast<int64_t>(base)) << attempts;
        EXPECT_LE(wait, static_cast<int64_t>(base * (1 + SESSION_RETRY_JITTER)) + 1) << attempts;
    }
    // Far fewer reopens than one every two seconds for two minutes (late observations only
    // lengthen this span).
    EXPECT_GE(asked.back() - asked.front(), 120000);
}

TEST_F(FlowTest, OperationErrorsChangeNothing) {
    joined();
    EXPECT_EQ(subscribe("nobody", "x", "s1"), XSIG_ERR_NONE_EXIST_SESSION);
    EXPECT_EQ(subscribe("c1", "x", "nostream"), XSIG_ERR_NON_EXIST_STREAM);
    ASSERT_EQ(subscribe("c1", "sub1", "s1"), 0);
    EXPECT_EQ(subscribe("c1", "sub1", "s1"), XSIG_ERR_ALREADY_SUBSCRIBE);
    EXPECT_EQ(xsignal_client_unsubscribe(client, "c1", "nosub"), XSIG_ERR_NONE_EXIST_SUBSCRIBE);
    EXPECT_EQ(xsignal_client_exit(client, "nobody", 0), XSIG_ERR_NONE_EXIST_SESSION);
    EXPECT_EQ(tryTicket("c1"), XSIG_ERR_ALREADY_JOIN);
    client.netStatus = 0;
    EXPECT_EQ(tryTicket("c2"), XSIG_ERR_NO_NET);
    client.netStatus = 1;
    // A host refusing the subscription's bind undoes the rtc and the subscription.
    host.eventStatus[1046] = -9;
    EXPECT_EQ(subscribe("c1", "sub2", "s1"), -9);
    EXPECT_FALSE(xsignal_client_get_rtc(client, "sub2", false));
    EXPECT_EQ(xsignal_client_get_session(client, "c1")->subscriptions.count("sub2"), 0u);
}

TEST_F(FlowTest, UnsubscribeSendsTerminateAndClosesTheRtc) {
    joined();
    ASSERT_EQ(subscribe("c1", "sub1", "s1"), 0);
    size_t mark = host.events.size();
    ASSERT_EQ(xsignal_client_unsubscribe(client, "c1", "sub1"), 0);
    EXPECT_EQ(idsSince(mark), (Ids{1047, 1042}));
    EXPECT_EQ(host.frameOps().back(), 107);
    EXPECT_FALSE(xsignal_client_get_rtc(client, "sub1", false));
}

TEST_F(FlowTest, PublishingRules) {
    const std::string pub = joined();
    // A second camera publish while the first is published.
    auto session = xsignal_client_get_session(client, "c1");
    XProtoPublish fields;
    std::ostringstream err;
    ASSERT_EQ(fields.parse(R"({"op":"publish","connId":"c1","pubtype":0,"voff":0,"aoff":0})", err), 0);
    std::shared_ptr<xsignal_rtcconn> rtc;
    EXPECT_EQ(xsignal_client_new_my_rtc(client, session, fields, rtc, "", RTC_MODE_OFFER, true), XSIG_ERR_ALREADY_PUBLISH);
    EXPECT_FALSE(rtc);
    // A screen share: external video, never the microphone a second time, and no 1043.
    XProtoPublish share;
    ASSERT_EQ(share.parse(R"({"op":"publish","connId":"c1","pubtype":1,"voff":0,"aoff":0})", err), 0);
    size_t mark = host.events.size();
    ASSERT_EQ(xsignal_client_new_my_rtc(client, session, share, rtc, "", RTC_MODE_OFFER, true), 0);
    ASSERT_TRUE(rtc);
    EXPECT_EQ(host.count(1043), 1u);
    const auto* open = &host.events[mark];
    ASSERT_EQ(open->id, 1040);
    EXPECT_EQ(extraStr(open, "config"), R"({"prefVC":"H264","capVideo":0,"capAudio":0,"customVideoSrc":1,"capView":1})");
    EXPECT_EQ(extraStr(open, "aoff"), "1");
    // Generated ids count up.
    auto number = [](const std::string& id) { return std::stoll(id.substr(4, id.rfind('-') - 4)); };
    EXPECT_EQ(number(rtc->id), number(pub) + 1);
}

TEST_F(FlowTest, CandidatesWaitForTheSdpAndExitCarriesTheReason) {
    const std::string pub = joined();
    ASSERT_EQ(xsignal_client_set_local_cand_json(client, pub, "candidate:1"), 0);
    EXPECT_NE(host.frameOps().back(), 105);
    EXPECT_NE(host.frameOps().back(), 102);
    ASSERT_EQ(setLocalSdp(pub), 0);
    ASSERT_EQ(lastFrame()["op"].GetInt(), 102);
    ASSERT_TRUE(lastFrame().HasMember("cands"));
    EXPECT_STREQ(lastFrame()["cands"][0].GetString(), "candidate:1");
    ASSERT_EQ(xsignal_client_set_local_cand_json(client, pub, "candidate:2"), 0);
    EXPECT_EQ(lastFrame()["op"].GetInt(), 105);
    ASSERT_EQ(xsignal_client_exit(client, "c1", 3), 0);
    EXPECT_EQ(lastFrame()["op"].GetInt(), 201);
    EXPECT_EQ(lastFrame()["reason"].GetInt(), -403);
}

// ---- Members and streams ---------------------------------------------------------------------

TEST_F(FlowTest, MergeKeepsOwnEntriesOutAndReadsCodecs) {
    ASSERT_EQ(tryTicket("c1", R"("pubtype":-1)"), 0);
    ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
    ASSERT_EQ(recv("c1", enterAnswer(lastTsxId(), R"("vcodes":[],"mems":[{"id":"m0","name":"alice"},)"
                                                  R"({"id":"m1","name":"bob","vcodes":null},{"id":"m2","name":"eve"}],)"
                                                  R"("streams":[{"id":"own","memId":"m0"},{"id":"orphan","memId":"m9"},)"
                                                  R"({"id":"s1","memId":"m1","voff":1},{"id":"s1","memId":"m1","voff":0}])")),
              0);
    auto session = xsignal_client_get_session(client, "c1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->vcodecs, (xsignal_vcodec_list{{"VP8", 2}}));  // two members counted, null read as empty
    EXPECT_EQ(session->members.size(), 2u);
    EXPECT_EQ(host.count(1020), 2u);
    ASSERT_EQ(session->streams.size(), 1u);
    EXPECT_EQ(session->streams.at("s1")->voff, 1);  // first of the duplicates

    // A member whose codec list holds a number cuts the list: it and the ones after it leave.
    size_t mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + [&] {
                  EXPECT_EQ(recv("c1", R"({"op":302,"tsxId":"srv-1"})"), 0);
                  return lastTsxId();
              }() + R"(","result":0,"sessId":"S1","cver":4,"mems":[{"id":"m1","name":"bob"},)"
                    R"({"id":"m2","name":"eve","vcodes":[7]}],"streams":[{"id":"s1","memId":"m1","voff":1}]})"),
              0);
    EXPECT_EQ(idsSince(mark), (Ids{1022}));
    EXPECT_EQ(argStrOf(host.last(1022)), "eve");
    EXPECT_EQ(session->cver, 4);
}

// One schema reads a whole list: a key an element leaves out reads as its default, never as the
// value of the element before it.
TEST_F(FlowTest, ListElementsDoNotInheritTheValuesOfTheOneBefore) {
    ASSERT_EQ(tryTicket("c1", R"("pubtype":-1)"), 0);
    ASSERT_EQ(xsignal_client_conn_opened(client, "c1"), 0);
    ASSERT_EQ(recv("c1", enterAnswer(lastTsxId(), R"("mems":[{"id":"m1","name":"bob","ext":"e1","vcodes":["H264"]},)"
                                                  R"({"id":"m2","name":"eve"}],)"
                                                  R"("streams":[{"id":"s1","memId":"m1","name":"cam","type":2,"voff":1,)"
                                                  R"("aoff":1,"sver":4,"ext":"x1","csrc":5},{"id":"s2","memId":"m2"}])")),
              0);
    auto session = xsignal_client_get_session(client, "c1");
    ASSERT_TRUE(session);
    const auto& eve = *session->members.at("m2");
    EXPECT_EQ(eve.ext, "");
    EXPECT_EQ(eve.vcodes, (xsignal_vcodec_list{{"VP8", 0}}));
    const auto& s2 = *session->streams.at("s2");
    EXPECT_EQ(s2.name, "");
    EXPECT_EQ(s2.type, 0);
    EXPECT_EQ(s2.voff, 0);
    EXPECT_EQ(s2.aoff, 0);
    EXPECT_EQ(s2.sver, 0);
    EXPECT_EQ(s2.ext, "");
    EXPECT_EQ(s2.csrc, -1);
    EXPECT_EQ(extraStr(host.last(1030), "csrc"), "<absent>");
    EXPECT_EQ(session->streams.at("s1")->csrc, 5);
}

TEST_F(FlowTest, StreamEventsResolveTheirOwnerAtEachUse) {
    joined();
    auto session = xsignal_client_get_session(client, "c1");
    // bob leaves while his stream is still listed: later events carry no owner name.
    ASSERT_EQ(recv("c1", R"({"op":302,"tsxId":"srv-1"})"), 0);
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + lastTsxId() +
                             R"(","result":0,"sessId":"S1","cver":4,"mems":[],"streams":[{"id":"s1","memId":"m1"}]})"),
              0);
    ASSERT_EQ(session->members.count("m1"), 0u);
    ASSERT_EQ(recv("c1", R"({"op":400,"tsxId":"srv-2","streamId":"s1","voff":1,"cver":4})"), 0);
    EXPECT_EQ(extraStr(host.last(1034), "memName"), "<absent>");
    EXPECT_EQ(extraStr(host.last(1034), "memId"), "m1");
}

// A state answer or a member push that crosses the exit request on the wire comes after the
// session was cleaned: it must not announce the members and streams of the conference again.
TEST_F(FlowTest, StateThatCrossesTheExitAnnouncesNothing) {
    joined();
    auto session = xsignal_client_get_session(client, "c1");
    ASSERT_TRUE(session);
    // While entered, a stream update out of step asks for the state, and its answer is merged.
    ASSERT_EQ(recv("c1", R"({"op":400,"tsxId":"srv-1","streamId":"s1","voff":1,"sver":2,"cver":5})"), 0);
    ASSERT_EQ(host.frameOps().back(), 1000);
    const std::string state = R"(","result":0,"sessId":"S1","cver":6,"mems":[{"id":"m1","name":"bob"},)"
                              R"({"id":"m2","name":"carol"}],"streams":[{"id":"s1","memId":"m1","voff":1,"sver":2},)"
                              R"({"id":"s2","memId":"m2","sver":1}]})";
    size_t mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + lastTsxId() + state), 0);
    EXPECT_EQ(idsSince(mark), (Ids{1020, 1030}));
    EXPECT_EQ(argStrOf(host.last(1020)), "carol");

    // The next request for the state is still out when the user leaves.
    ASSERT_EQ(recv("c1", R"({"op":400,"tsxId":"srv-2","streamId":"s1","voff":0,"sver":3,"cver":8})"), 0);
    ASSERT_EQ(host.frameOps().back(), 1000);
    const std::string pendingState = lastTsxId();
    mark = host.events.size();
    ASSERT_EQ(xsignal_client_exit(client, "c1", 0), 0);
    ASSERT_EQ(host.frameOps().back(), 201);
    const std::string exitTsx = lastTsxId();
    EXPECT_EQ(idsSince(mark), (Ids{1042}));
    EXPECT_TRUE(session->members.empty());

    const size_t frames = host.frames.size();
    mark = host.events.size();
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + pendingState + state), 0);
    ASSERT_EQ(recv("c1", R"({"op":300,"tsxId":"srv-3","mem":{"id":"m3","name":"dave"}})"), 0);
    EXPECT_EQ(idsSince(mark), Ids{});
    EXPECT_TRUE(session->members.empty());
    EXPECT_TRUE(session->streams.empty());
    EXPECT_EQ(host.frames.size(), frames);  // no new request for the state either

    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + exitTsx + R"(","result":0})"), 0);
    EXPECT_EQ(idsSince(mark), (Ids{1008}));
}

// ---- Spoofing and foreign objects ------------------------------------------------------------

TEST_F(FlowTest, RelayedMessagesNeedAMemberOfThisSession) {
    joined("c1");
    // A second session with its own member m7 and a local publish stream "psB".
    ASSERT_EQ(tryTicket("c2", R"("pubtype":2)"), 0);
    ASSERT_EQ(xsignal_client_conn_opened(client, "c2"), 0);
    ASSERT_EQ(recv("c2", R"({"op":1001,"tsxId":")" + lastTsxId() +
                             R"(","result":0,"sessId":"S2","memId":"n0","cver":1,"mems":[{"id":"m7","name":"mallory"}],"streams":[]})"),
              0);
    auto rtcB = xsignal_client_get_rtc(client, xsignal_client_get_session(client, "c2")->publishRtcId(), false);
    ASSERT_TRUE(rtcB);
    rtcB->pubStreamId = "psB";
    const std::string zoom = R"({\"op2\":20,\"streamId\":\"psB\",\"zoom\":2})";
    struct Row {
        const char* what;
        std::string conn;
        std::string frame;
    } rows[] = {
        {"control from another session's member", "c1",
         R"({"op":1002,"tsxId":"r1","memId":"m7","arg":"{\"op2\":5}"})"},
        {"custom message from an unknown member", "c1", R"({"op":1003,"tsxId":"r2","memId":"zz","arg":"hi"})"},
        {"camera control for another session's stream", "c1",
         R"({"op":1002,"tsxId":"r3","memId":"m1","arg":")" + zoom + R"("})"},
        {"remote sdp for another session's rtc", "c1",
         R"({"op":104,"tsxId":"r4","rtcId":")" + rtcB->id + R"(","sdp":"v=0 evil"})"},
        {"candidates for another session's rtc", "c1",
         R"({"op":106,"tsxId":"r5","rtcId":")" + rtcB->id + R"(","cands":["c"]})"},
        {"terminate of another session's rtc", "c1",
         R"({"op":107,"tsxId":"r6","rtcId":")" + rtcB->id + R"(","endReason":21,"useVCodes":["H264"]})"},
    };
    for (const auto& row : rows) {
        host.clear();
        EXPECT_EQ(recv(row.conn, row.frame), -1) << row.what;
        EXPECT_TRUE(host.events.empty()) << row.what;
        ASSERT_EQ(host.frames.size(), 1u) << row.what;
        EXPECT_EQ(lastFrame()["result"].GetInt(), -1) << row.what;
    }
    EXPECT_TRUE(rtcB->prefVideoCodec.empty());
    // The same camera control on its own session reaches the host with the sender's id checked.
    host.clear();
    EXPECT_EQ(recv("c2", R"({"op":1002,"tsxId":"r7","memId":"m7","arg":")" + zoom + R"("})"), 0);
    ASSERT_EQ(host.eventIds(), (Ids{1056}));
    EXPECT_EQ(extraStr(host.last(1056), "zoom"), "2");
    EXPECT_EQ(host.frames.size(), 1u);  // camera controls are always answered
    host.clear();
    EXPECT_EQ(recv("c2", R"({"op":1003,"tsxId":"r8","memId":"m7","arg":"hi"})"), 0);
    EXPECT_EQ(extraStr(host.last(1058), "arg2"), "m7");
    EXPECT_TRUE(host.frames.empty());
}

TEST_F(FlowTest, ForeignRtcInAnAnswerAndMistypedFieldsTakeNoEffect) {
    const std::string pub = joined("c1");
    ASSERT_EQ(tryTicket("c2", R"("pubtype":2)"), 0);
    const std::string other = xsignal_client_get_session(client, "c2")->publishRtcId();
    ASSERT_EQ(setLocalSdp(pub), 0);
    const std::string tsx = lastTsxId();
    host.clear();
    ASSERT_EQ(recv("c1", R"({"op":1001,"tsxId":")" + tsx + R"(","result":0,"sessId":"S1","rtcId":")" + other +
                             R"(","sdp":"v=0 evil"})"),
              0);
    EXPECT_EQ(host.count(1053), 0u);
    // Mistyped sdp, cctx and candidates are skipped, each with a log line.
    host.clear();
    LogCapture::instance().clear();
    ASSERT_EQ(recv("c1", R"({"op":104,"tsxId":"r1","rtcId":")" + pub + R"(","sdp":{"x":1},"cctx":7,)"
                                                                         R"("cands":[1,"good",null]})"),
              0);
    EXPECT_EQ(host.eventIds(), (Ids{1054}));
    EXPECT_EQ(extraStr(host.last(1054), "cand"), "good");
    EXPECT_TRUE(LogCapture::instance().contains("cand of type"));
    EXPECT_TRUE(LogCapture::instance().contains("field [sdp] is not text"));
}

}  // namespace
}  // namespace quorvel::xsig::test
