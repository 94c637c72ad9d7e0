// The rtc machine, rtc opening and closing, and records that outlive their closing.

#include <gtest/gtest.h>

#include "media/signal/xsignalconstants.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

using platform::Clock;

// Drives one rtc through its states by firing events or letting the clock run, then checks the
// resulting state, the events the host recorded and the log. Most tests start from an entered
// session, add an rtc, clear the host's record and only then do the step under test, so expected
// event lists hold just that step's output. Time-outs are reached by pumping until a condition
// holds, and the elapsed time is compared with the constant as a lower bound. The last two tests
// drop their own strong references and watch weak ones, to show that a record closed in the middle
// of a call lives until that call lets go of it.
constexpr char kRtcCfg[] = R"({"iceServers":[]})";

class RtcMachine : public SignalTest {
protected:
    // An offering rtc of an entered session, negotiating.
    std::shared_ptr<xsignal_rtcconn> negotiatingRtc(const std::shared_ptr<xsignal_session>& s, const std::string& id) {
        // The new rtc starts in opened, from where SET_RSDP leads straight to negotiating, so no
        // offer has to be made first. The mode matters later: only an offerer reopens from
        // retrying.
        auto r = xsignal_client_new_rtc(client, s, id);
        r->mode = RTC_MODE_OFFER;
        r->pubType = 0;
        EXPECT_EQ(fire(r, XSTATE_EVENT_SET_RSDP), 0);
        EXPECT_EQ(r->state.id, XRTC_STATE_NEGOING);
        return r;
    }
};

// Follows the whole recovery path by time alone: negotiating times out into retrying, and retrying
// times out into a reopen that ends in offering.
TEST_F(RtcMachine, NegotiationTimesOutAndAnOffererReopens) {
    auto s = enteredSession("c1");
    s->rtcCfg = kRtcCfg;
    auto r = negotiatingRtc(s, "rtcA");
    host.clear();

    // Read before pumping, because entering the next state overwrites enteredAt and the start of
    // the wait would be lost.
    const int64_t negoingSince = r->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return r->state.id == XRTC_STATE_RETRYING; }));
    EXPECT_GE(Clock::nowMs() - negoingSince, RTC_NEGOING_TIMEOUT_MS);
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[E] timeout rtc [rtcA]"));
    // Falling back to retrying is internal; the host hears nothing until the reopen.
    EXPECT_TRUE(host.events.empty());

    const int64_t retryingSince = r->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return host.count(XSIG_EV_RTC_OPEN) == 1; }));
    EXPECT_GE(Clock::nowMs() - retryingSince, RTC_RETRYING_TIMEOUT_MS);
    // The order is part of the contract: the host gets the open, then the configuration, then the
    // request for an offer.
    ASSERT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_RTC_OPEN, XSIG_EV_RTC_CONFIG, XSIG_EV_CREATE_OFFER}));
    const auto& open = host.events[0];
    EXPECT_EQ(argStrOf(&open), "rtcA");
    EXPECT_EQ(open.connId, "c1");
    EXPECT_EQ(extraStr(&open, "rtcId"), "rtcA");
    EXPECT_EQ(extraStr(&open, "pubType"), "0");
    // Two different texts travel under the key "config": the open event carries capture options
    // built from the rtc, while the configuration event below carries the session's rtcCfg.
    EXPECT_EQ(extraStr(&open, "config"), R"({"capVideo":0,"capAudio":0})");
    EXPECT_EQ(extraStr(&host.events[1], "config"), kRtcCfg);
    EXPECT_EQ(r->state.id, XRTC_STATE_OFFERING);
    EXPECT_EQ(r->openCount, 1);
    // The call context is the open count as text. The rtc was created with a count of 0, so this
    // first reopen gives 1 and "1".
    EXPECT_EQ(r->cctx, "1");
}

// A refused open must leave the rtc in retrying with its old entry time, so that the expired
// time-out still counts at the next check.
TEST_F(RtcMachine, HostRefusingTheOpenLeavesItRetryingUntilTheNextCheck) {
    auto s = enteredSession("c1");
    auto r = negotiatingRtc(s, "rtcA");
    // Failing the negotiation directly reaches retrying without waiting for the negotiating
    // time-out.
    fire(r, XSTATE_EVENT_ICE_FAIL, "rtc-error");
    ASSERT_EQ(r->state.id, XRTC_STATE_RETRYING);
    host.clear();
    host.eventStatus[XSIG_EV_RTC_OPEN] = -7;

    ASSERT_TRUE(pumpUntil([&] { return host.count(XSIG_EV_RTC_OPEN) == 1; }));
    EXPECT_EQ(r->state.id, XRTC_STATE_RETRYING);
    // The refusal stops the sequence: neither the configuration nor the offer request follows the
    // open.
    EXPECT_EQ(host.eventIds(), std::vector<int32_t>{XSIG_EV_RTC_OPEN});
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[E] fail to open rtc [rtcA]"));
    EXPECT_TRUE(LogCapture::instance().contains(
        "<xsig>[E] exec state rtc: fail, [retrying -|timeout|-> opened],  origin[timer-check], error[-7], obj[rtcA]"));

    // The refusal is lifted: the very next check tries again (its time-out has not restarted).
    host.eventStatus.clear();
    xsignal_client_timer_check(client);
    EXPECT_EQ(r->state.id, XRTC_STATE_OFFERING);
    EXPECT_EQ(host.count(XSIG_EV_RTC_OPEN), 2u);
    // Refused attempts count too: the attempt answered with -7 made it 1 and this one makes it 2,
    // so the call context skips to "2" for the first open the host accepts.
    EXPECT_EQ(r->openCount, 2);
    EXPECT_EQ(r->cctx, "2");
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[I] reopen rtc [rtcA]"));
}

// One condition under which a retrying rtc must not reopen. The fields are applied to the client,
// the rtc and the session before the wait starts.
struct WaitCase {
    const char* name;
    int32_t netStatus;
    rtc_mode_t mode;
    bool sessionEntered;
};

// Names the case in test listings.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class RtcRetryWaits : public RtcMachine, public ::testing::WithParamInterface<WaitCase> {};

// When reopening is not possible, the expired time-out enters retrying again, which shows only as
// a new enteredAt. Two rounds prove that the wait repeats and does not end after the first
// restart.
TEST_P(RtcRetryWaits, RestartsItsTimerInsteadOfReopening) {
    const WaitCase& c = GetParam();
    auto s = enteredSession("c1");
    auto r = negotiatingRtc(s, "rtcA");
    r->mode = c.mode;
    fire(r, XSTATE_EVENT_ICE_FAIL);
    // Comes after the rtc has reached retrying, a state with no row for CONN_DOWN. No CONN_UP
    // follows, so the session stays out of entered for both rounds.
    if (!c.sessionEntered) fire(s, XSTATE_EVENT_CONN_DOWN);
    client.netStatus = c.netStatus;
    host.clear();

    int64_t since = r->state.enteredAt;
    for (int round = 0; round < 2; ++round) {
        // The state id is the same before and after, so the changed entry time is the only sign
        // that the timer restarted.
        ASSERT_TRUE(pumpUntil([&] { return r->state.enteredAt != since; }));
        EXPECT_GE(r->state.enteredAt - since, RTC_RETRYING_TIMEOUT_MS);
        since = r->state.enteredAt;
        EXPECT_EQ(r->state.id, XRTC_STATE_RETRYING);
    }
    EXPECT_EQ(host.count(XSIG_EV_RTC_OPEN), 0u);
    // Waiting is not an attempt: the count rises only when an open is really tried.
    EXPECT_EQ(r->openCount, 0);
}

// Each case spoils exactly one condition and leaves the other two at values that allow a reopen,
// so a failure points at one check. The names become part of the test names, which googletest
// limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Conditions, RtcRetryWaits,
                         ::testing::Values(WaitCase{"NoNetwork", 0, RTC_MODE_OFFER, true},
                                           WaitCase{"Answerer", 1, RTC_MODE_ANSWER, true},
                                           WaitCase{"SessionNotEntered", 1, RTC_MODE_OFFER, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RowCase {
    int32_t from;
    xstate_event_t event;
    int32_t to;  // -1: no row, nothing changes
};

TEST_F(RtcMachine, RowsMoveAsTheTableSays) {
    // The time-out of retrying is not listed, because that row calls the host to reopen; the tests
    // above cover it.
    const RowCase rows[] = {
        {XRTC_STATE_OPENED, XSTATE_EVENT_CREATE_OFFER, XRTC_STATE_OFFERING},
        {XRTC_STATE_OPENED, XSTATE_EVENT_SET_RSDP, XRTC_STATE_NEGOING},
        {XRTC_STATE_OPENED, XSTATE_EVENT_ICE_CONN, -1},
        {XRTC_STATE_OFFERING, XSTATE_EVENT_SENT_SDP, XRTC_STATE_SENT_OFFER},
        {XRTC_STATE_OFFERING, XSTATE_EVENT_SET_RSDP, -1},
        {XRTC_STATE_SENT_OFFER, XSTATE_EVENT_SET_RSDP, XRTC_STATE_NEGOING},
        {XRTC_STATE_SENT_OFFER, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP},
        {XRTC_STATE_SENT_OFFER, XSTATE_EVENT_CONN_UP, XRTC_STATE_RETRYING},
        {XRTC_STATE_NEGOING, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP},
        {XRTC_STATE_NEGOING, XSTATE_EVENT_ICE_DISCONN, XRTC_STATE_DISCONN},
        {XRTC_STATE_NEGOING, XSTATE_EVENT_CONN_DOWN, XRTC_STATE_DISCONN},
        {XRTC_STATE_NEGOING, XSTATE_EVENT_ICE_FAIL, XRTC_STATE_RETRYING},
        {XRTC_STATE_NEGOING, XSTATE_EVENT_TIMEOUT, XRTC_STATE_RETRYING},
        {XRTC_STATE_SETUP, XSTATE_EVENT_ICE_DISCONN, XRTC_STATE_DISCONN},
        {XRTC_STATE_SETUP, XSTATE_EVENT_CONN_DOWN, XRTC_STATE_DISCONN},
        {XRTC_STATE_SETUP, XSTATE_EVENT_ICE_FAIL, XRTC_STATE_RETRYING},
        {XRTC_STATE_SETUP, XSTATE_EVENT_CONN_UP, -1},
        {XRTC_STATE_DISCONN, XSTATE_EVENT_TIMEOUT, XRTC_STATE_RETRYING},
        {XRTC_STATE_DISCONN, XSTATE_EVENT_ICE_FAIL, XRTC_STATE_RETRYING},
        {XRTC_STATE_DISCONN, XSTATE_EVENT_ENTER_RSP_OK, XRTC_STATE_RETRYING},
        {XRTC_STATE_DISCONN, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP},
        {XRTC_STATE_RETRYING, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP},
        {XRTC_STATE_RETRYING, XSTATE_EVENT_CONN_DOWN, -1},
    };
    auto s = enteredSession("c1");
    auto r = xsignal_client_new_rtc(client, s, "rtcA");
    host.clear();
    for (const RowCase& row : rows) {
        // Puts the rtc into the starting state directly, so a row does not depend on where the
        // previous one ended.
        xstate_enter(r->state, *get_rtc_state_info(row.from));
        // An event without a row still answers 0 when its state has other rows. For example,
        // ICE_CONN in opened gives 0 and the rtc stays opened; -1 is kept for states with no rows,
        // as checked below.
        EXPECT_EQ(fire(r, row.event), 0) << row.from << " " << xstate_event_name(row.event);
        EXPECT_EQ(r->state.id, row.to < 0 ? row.from : row.to) << row.from << " " << xstate_event_name(row.event);
    }
    // States without rows answer -1 and stay.
    for (int32_t id : {XRTC_STATE_NONE, XRTC_STATE_SET_ROFFER, XRTC_STATE_ANSWERING, XRTC_STATE_UNKNOWN}) {
        xstate_enter(r->state, *get_rtc_state_info(id));
        EXPECT_EQ(fire(r, XSTATE_EVENT_ICE_CONN), -1) << id;
        EXPECT_EQ(r->state.id, id);
    }
    EXPECT_TRUE(host.events.empty());
}

// A remote description belongs to one opening of the rtc, told by its call context. One from an
// earlier opening is dropped with status 0, so the caller does not see it as an error.
TEST_F(RtcMachine, RemoteSdpWithAForeignCallContextIsIgnored) {
    auto s = enteredSession("c1");
    auto r = xsignal_client_new_rtc(client, s, "rtcA");
    r->cctx = "2";
    host.clear();
    // The same vector serves both calls: the ignored one must leave it untouched, since the second
    // has to deliver both candidates. The accepted call empties it.
    std::vector<std::string> cands{"candidate:1", "candidate:2"};
    const std::string old = "1";
    EXPECT_EQ(xsignal_client_check_rtc_remote(client, r, &old, "v=0", cands, "recv-common"), 0);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(r->state.id, XRTC_STATE_OPENED);

    const std::string current = "2";
    EXPECT_EQ(xsignal_client_check_rtc_remote(client, r, &current, "v=0", cands, "recv-common"), 0);
    // The description goes out before the candidates, and each candidate gets an event of its own,
    // in the vector's order.
    EXPECT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_REMOTE_SDP, XSIG_EV_REMOTE_CAND, XSIG_EV_REMOTE_CAND}));
    EXPECT_EQ(host.events[0].argInt, 3);
    EXPECT_EQ(extraStr(&host.events[2], "cand"), "candidate:2");
    EXPECT_TRUE(cands.empty());
    EXPECT_EQ(r->state.id, XRTC_STATE_NEGOING);
}

// The opening steps are shared by both modes, but an answerer stops after the configuration and
// stays in opened, waiting for the remote description.
TEST_F(RtcMachine, AnswererGetsItsConfigurationButMakesNoOffer) {
    auto s = enteredSession("c1");
    auto r = xsignal_client_new_rtc(client, s, "rtcB");
    r->mode = RTC_MODE_ANSWER;
    host.clear();
    EXPECT_EQ(xsignal_client_open_rtc_offer(client, r, true), 0);
    ASSERT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_RTC_OPEN, XSIG_EV_RTC_CONFIG}));
    EXPECT_EQ(extraStr(&host.events[0], "config"), R"({"disablePranswer":1,"capVideo":0,"capAudio":0})");
    EXPECT_EQ(extraStr(&host.events[1], "config"), R"({"disablePranswer":1})");
    EXPECT_EQ(r->state.id, XRTC_STATE_OPENED);

    // A publisher of type 1 with an external source, and a camera publisher with a size.
    r->mode = RTC_MODE_OFFER;
    r->pubType = 1;
    r->extVideoSrc = true;
    // Back in offer mode the "disablePranswer" entry is gone. The comparison is on the exact text,
    // so the order of the keys matters as well.
    EXPECT_EQ(xsignal_rtc_open_config(*r), R"({"capVideo":0,"capAudio":0,"customVideoSrc":1,"capView":1})");
    r->pubType = 0;
    r->extVideoSrc = false;
    r->captureCamera = r->captureMic = true;
    r->vwidth = 640;
    r->vheight = 360;
    r->prefVideoCodec = "H264";
    // capVideo and capAudio are written only as 0, when a source is not captured; with camera and
    // microphone both on they disappear.
    EXPECT_EQ(xsignal_rtc_open_config(*r), R"({"prefVC":"H264","width":640,"heigth":360})");
    r->prefVideoCodec.clear();
    r->vheight = 0;
    // A size needs both sides: with a height of 0 the width of 640 is left out too. With no entry
    // left the result is an empty string, not "{}".
    EXPECT_EQ(xsignal_rtc_open_config(*r), "");
}

// Closing has to undo what the rtc holds in three places: the client's publisher and audio marks,
// the session's subscription, and the entries in both rtc maps.
TEST_F(RtcMachine, ClosingUnbindsItsSubscriptionAndFreesTheMainPublisher) {
    auto s = enteredSession("c1");
    auto r = xsignal_client_new_rtc(client, s, "rtcA");
    client.mainPubRtcId = "rtcA";
    r->captureMic = true;
    client.audioCaptureTaken = 1;
    r->subsrId = "u1";
    r->subStreamId = "st1";
    // The key and fields must agree with subsrId, subStreamId and the rtc's id, as the binding is
    // recorded on both sides.
    s->subscriptions["u1"] = xsignal_subscription{"u1", "rtcA", "st1"};
    host.clear();

    xsignal_client_close_rtc(client, "rtcA");
    // The unbind comes first, while the host still has the rtc it refers to.
    ASSERT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_UNBIND_SUBSR, XSIG_EV_RTC_CLOSE}));
    EXPECT_EQ(argStrOf(&host.events[0]), "rtcA");
    EXPECT_EQ(host.events[0].argInt, -1);
    EXPECT_EQ(extraStr(&host.events[0], "subsrId"), "u1");
    EXPECT_EQ(extraStr(&host.events[0], "streamId"), "st1");
    EXPECT_FALSE(client.mainPubRtcId.has_value());
    EXPECT_EQ(client.audioCaptureTaken, 0);
    EXPECT_TRUE(client.rtcs.empty());
    EXPECT_TRUE(s->rtcs.empty());
    EXPECT_TRUE(s->subscriptions.empty());

    // Closing an unknown id is harmless to the host: it gets no second close event, and only the
    // log tells of it.
    xsignal_client_close_rtc(client, "rtcA");
    EXPECT_EQ(host.events.size(), 2u);
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[E] close rtc: NOT found rtc [rtcA]"));
}

// ---- Records that outlive their closing ------------------------------------------------------

class DeferredDestruction : public SignalTest {};

// Covers a session that is removed from the client while the code handling its answer still uses
// it and its transaction.
TEST_F(DeferredDestruction, SessionClosedInsideItsOwnAnswerHandler) {
    auto s = addSession("c1");
    fire(s, XSTATE_EVENT_TRYTKT);
    fire(s, XSTATE_EVENT_CONN_UP);
    auto r = xsignal_client_new_rtc(client, s, "rtcA");
    const std::string tsxId(s->tsxs.begin()->first);
    std::weak_ptr<xsignal_session> weakSession = s;
    std::weak_ptr<xsignal_rtcconn> weakRtc = r;
    // From here on the test owns nothing, so the weak pointers show what the client and the block
    // below keep alive.
    s.reset();
    r.reset();

    // What the receive path does with an enter answer that refuses: it holds the session and
    // the transaction while the machine closes the session underneath it.
    {
        auto session = xsignal_client_get_session(client, "c1");
        ASSERT_TRUE(session);
        std::ostringstream err;
        auto tsx = xsignal_session_take_tsx(*session, tsxId, err);
        ASSERT_TRUE(tsx);
        // Set before the event, as the machine reports this value in the join result while it
        // closes the session.
        session->joinResult = -506;
        EXPECT_EQ(xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_ENTER_RSP_FAIL, "enter-rsp"), 0);
        EXPECT_TRUE(session->closed);
        EXPECT_EQ(client.sessions.count("c1"), 0u);
        EXPECT_TRUE(client.rtcs.empty());
        // Still readable: the handler's own references keep it.
        EXPECT_EQ(session->connId(), "c1");
        // The transaction refers to its session weakly; the lock succeeds here because the local
        // reference still holds the session.
        EXPECT_EQ(tsx->session.lock(), session);
        EXPECT_EQ(tsx->requestOp(), XSIG_OP_ENTER);
        EXPECT_FALSE(weakSession.expired());
    }
    // Once the block's references are gone nothing else may own the records; a stray strong
    // reference would show up here.
    EXPECT_TRUE(weakSession.expired());
    EXPECT_TRUE(weakRtc.expired());
    // The record was not cleared, so it begins with the socket request from TRYTKT. The rtc is
    // closed before the failed join is reported, and the session's own close comes last.
    EXPECT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_OPEN_CONN, XSIG_EV_RTC_CLOSE, XSIG_EV_JOIN_RESULT,
                                                     XSIG_EV_SESSION_CLOSED}));
}

// The periodic check calls the host while going over the rtcs, and the host may close them all
// from inside that call. The check must survive this and not touch the rtcs it had still to visit.
TEST_F(DeferredDestruction, SessionClosedInsideALoopOverItsRtcs) {
    auto s = enteredSession("c1");
    s->rtcCfg = kRtcCfg;
    std::vector<std::weak_ptr<xsignal_rtcconn>> weakRtcs;
    for (const char* id : {"rtcA", "rtcB", "rtcC"}) {
        auto r = xsignal_client_new_rtc(client, s, id);
        // Offer mode, an entered session and the retrying state make all three due for a reopen in
        // the same check.
        r->mode = RTC_MODE_OFFER;
        fire(r, XSTATE_EVENT_SET_RSDP);
        fire(r, XSTATE_EVENT_ICE_FAIL);
        ASSERT_EQ(r->state.id, XRTC_STATE_RETRYING);
        weakRtcs.push_back(r);
    }
    std::weak_ptr<xsignal_session> weakSession = s;
    host.clear();

    // The host answers the first reopen by leaving the conference, and the exit request cannot
    // be sent: the session closes at once, with every rtc, inside the periodic check's loop.
    bool exited = false;
    host.onEvent = [&](const xsignal_event& ev) {
        if (ev.id != XSIG_EV_RTC_OPEN || exited) return;
        // Set before the exit is fired, because closing the session calls this handler again from
        // within.
        exited = true;
        host.sendStatus = -9;
        // Looked up by id, since the test's own reference is already dropped when this runs. The
        // local one holds the session during the transfer.
        auto session = xsignal_client_get_session(client, "c1");
        ASSERT_TRUE(session);
        xsignal_client_exec_session_state_transfer(client, session, XSTATE_EVENT_USER_EXIT, "exit");
    };
    s.reset();
    ASSERT_TRUE(pumpUntil([&] { return exited; }));
    // The handler captures locals of this test by reference, so it is removed before they go out
    // of scope.
    host.onEvent = nullptr;

    EXPECT_TRUE(weakSession.expired());
    for (const auto& w : weakRtcs) EXPECT_TRUE(w.expired());
    EXPECT_TRUE(client.sessions.empty());
    EXPECT_TRUE(client.rtcs.empty());
    EXPECT_EQ(host.count(XSIG_EV_RTC_OPEN), 1u);   // the other rtcs were closed before their turn
    // Three closes against one open: the rtc whose open was in progress is closed together with
    // the two that were still waiting.
    EXPECT_EQ(host.count(XSIG_EV_RTC_CLOSE), 3u);
    EXPECT_EQ(host.count(XSIG_EV_SESSION_CLOSED), 1u);
    EXPECT_EQ(host.count(XSIG_EV_CREATE_OFFER), 0u);  // nothing more for the closed rtc
    EXPECT_TRUE(LogCapture::instance().contains("closed meanwhile"));
}

}  // namespace
}  // namespace quorvel::xsig::test
