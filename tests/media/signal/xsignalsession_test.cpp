// The session machine, driven by its events directly, against a recording host.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "media/signal/xprotomessages.h"
#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

using platform::Clock;

class SessionMachine : public SignalTest {};

TEST_F(SessionMachine, JoinsReconnectsAndReentersWithoutASecondJoinResult) {
    auto s = addSession("c1");
    ASSERT_TRUE(s);

    // trytkt asks the host to open the socket at the ticket's address.
    EXPECT_EQ(fire(s, XSTATE_EVENT_TRYTKT, "try-ticket"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_OPENING);
    ASSERT_EQ(host.eventIds(), std::vector<int32_t>{XSIG_EV_OPEN_CONN});
    EXPECT_EQ(argStrOf(&host.events[0]), "wss://media.example/ws");
    EXPECT_EQ(host.events[0].connId, "c1");

    // conn-up writes exactly one enter request with the fixed "res".
    EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_ENTERING);
    ASSERT_EQ(host.frames.size(), 1u);
    EXPECT_EQ(host.frames[0].connId, "c1");
    const std::string& enter = host.frames[0].text;
    EXPECT_EQ(host.frameOps(), std::vector<int>{200});
    EXPECT_EQ(sizeof(XSIG_ENTER_RES) - 1, 90u);
    EXPECT_NE(enter.find(std::string("\"res\":") + XSIG_ENTER_RES + ","), std::string::npos) << enter;
    auto doc = host.parsedFrames()[0];
    EXPECT_EQ(std::string((*doc)["tkt"].GetString()), s->tryTicket.ticket.strValue);
    EXPECT_FALSE(doc->HasMember("sessId"));
    EXPECT_EQ(s->tsxs.size(), 1u);

    // The enter answer (read in the receive path) moves it to entered and reports the join.
    s->sessId = "S1";
    s->role = 3;
    EXPECT_EQ(fire(s, XSTATE_EVENT_ENTER_RSP_OK, "enter-rsp"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_ENTERED);
    ASSERT_EQ(host.count(XSIG_EV_JOIN_RESULT), 1u);
    const xsignal_event* joined = host.last(XSIG_EV_JOIN_RESULT);
    EXPECT_EQ(joined->argInt, 0);
    EXPECT_FALSE(joined->argStr.has_value());  // no publish rtc
    EXPECT_EQ(extraStr(joined, "role"), "3");

    // Losing the socket while entered: the "disconnect" notice, then retrying.
    host.clear();
    EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_DOWN, "conn-closed"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_RETRYING);
    ASSERT_EQ(host.eventIds(), std::vector<int32_t>{XSIG_EV_NOTICE});
    EXPECT_EQ(host.events[0].argInt, XSIG_NOTICE_DISCONNECT);
    EXPECT_EQ(argStrOf(&host.events[0]), "disconnect");
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[I] notice: disconnect"));

    // 2000 ms later the client asks for the socket again.
    int64_t retryingSince = s->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return host.count(XSIG_EV_OPEN_CONN) == 1; }));
    EXPECT_GE(Clock::nowMs() - retryingSince, SESSION_RETRYING_TIMEOUT_MS);
    EXPECT_EQ(s->state.id, XSESSION_STATE_REOPENING);
    EXPECT_EQ(argStrOf(host.last(XSIG_EV_OPEN_CONN)), "wss://media.example/ws");

    // 5000 ms without conn-up: back to retrying, and on to reopening once more.
    int64_t reopeningSince = s->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return s->state.id == XSESSION_STATE_RETRYING; }));
    EXPECT_GE(Clock::nowMs() - reopeningSince, SESSION_REOPENING_TIMEOUT_MS);
    ASSERT_TRUE(pumpUntil([&] { return s->state.id == XSESSION_STATE_REOPENING; }));
    EXPECT_EQ(host.count(XSIG_EV_OPEN_CONN), 2u);
    EXPECT_TRUE(host.frames.empty());  // nothing is sent while the socket is down

    // The socket comes up: the enter request again, now with the session id.
    EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_REENTERING);
    ASSERT_EQ(host.frameOps(), std::vector<int>{200});
    EXPECT_STREQ((*host.parsedFrames()[0])["sessId"].GetString(), "S1");

    // Its answer: the "reconnect" notice and no second join result.
    host.events.clear();
    EXPECT_EQ(fire(s, XSTATE_EVENT_ENTER_RSP_OK, "enter-rsp"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_ENTERED);
    ASSERT_EQ(host.eventIds(), std::vector<int32_t>{XSIG_EV_NOTICE});
    EXPECT_EQ(host.events[0].argInt, XSIG_NOTICE_RECONNECT);
    EXPECT_EQ(argStrOf(&host.events[0]), "reconnect");
    EXPECT_EQ(client.sessions.count("c1"), 1u);
}

struct JoinFailCase {
    const char* name;
    int32_t fromState;  // opening or entering
    xstate_event_t event;
    int32_t joinResult;
    int32_t code;
    const char* text;
};

// Names the case in test listings.
void PrintTo(const JoinFailCase& c, std::ostream* os) { *os << c.name; }

class SessionJoinFail : public SignalTest, public ::testing::WithParamInterface<JoinFailCase> {};

TEST_P(SessionJoinFail, ReportsTheCodeThenCloses) {
    const JoinFailCase& c = GetParam();
    auto s = addSession("c1");
    fire(s, XSTATE_EVENT_TRYTKT);
    if (c.fromState == XSESSION_STATE_ENTERING) fire(s, XSTATE_EVENT_CONN_UP);
    ASSERT_EQ(s->state.id, c.fromState);
    s->joinResult = c.joinResult;
    host.clear();

    EXPECT_EQ(fire(s, c.event), 0);
    ASSERT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_JOIN_RESULT, XSIG_EV_SESSION_CLOSED}));
    EXPECT_EQ(host.events[0].argInt, c.code);
    EXPECT_EQ(argStrOf(&host.events[0]), c.text);
    EXPECT_EQ(s->state.id, XSESSION_STATE_CLOSED);
    EXPECT_TRUE(s->closed);
    EXPECT_TRUE(s->tsxs.empty());
    EXPECT_EQ(client.sessions.count("c1"), 0u);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[I] closed session [c1]"));
    // A closed session takes no more events.
    EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP), -1);
}

INSTANTIATE_TEST_SUITE_P(Rows, SessionJoinFail,
                         ::testing::Values(
                             JoinFailCase{"SocketFailsWhileOpening", XSESSION_STATE_OPENING, XSTATE_EVENT_CONN_DOWN, 0,
                                          -112, "connect-timeout"},
                             JoinFailCase{"UserExitsWhileOpening", XSESSION_STATE_OPENING, XSTATE_EVENT_USER_EXIT, 0,
                                          -106, "cancel"},
                             JoinFailCase{"EnterRefused", XSESSION_STATE_ENTERING, XSTATE_EVENT_ENTER_RSP_FAIL, -506,
                                          -506, "non-exist-conference"},
                             JoinFailCase{"SocketFailsWhileEntering", XSESSION_STATE_ENTERING, XSTATE_EVENT_CONN_DOWN,
                                          0, -112, "connect-timeout"},
                             JoinFailCase{"EnterNotAnswered", XSESSION_STATE_ENTERING, XSTATE_EVENT_TIMEOUT, 0, -113,
                                          "join-timeout"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A leave from every state of a live session reaches the server on an open socket: from
// entering and re-entering at once, from retrying and reopening once the socket is back and the
// session has re-entered (without a "reconnect" notice). A join still unanswered ends as
// cancelled when the exit is answered.
TEST_F(SessionMachine, ExitGoesOutOnAnOpenSocketFromEveryState) {
    const struct {
        const char* name;
        int32_t state;
        bool reenters;  // the exit waits for the socket and the re-enter
    } rows[] = {
        {"entering", XSESSION_STATE_ENTERING, false},
        {"reentering", XSESSION_STATE_REENTERING, false},
        {"retrying", XSESSION_STATE_RETRYING, true},
        {"reopening", XSESSION_STATE_REOPENING, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string connId = std::string("c-") + row.name;
        std::shared_ptr<xsignal_session> s;
        if (row.state == XSESSION_STATE_ENTERING) {
            s = addSession(connId);
            fire(s, XSTATE_EVENT_TRYTKT);
            fire(s, XSTATE_EVENT_CONN_UP);
        } else {
            s = enteredSession(connId);
            fire(s, XSTATE_EVENT_CONN_DOWN);
            if (row.state != XSESSION_STATE_RETRYING) {
                ASSERT_TRUE(pumpUntil([&] { return s->state.id == XSESSION_STATE_REOPENING; }));
            }
            if (row.state == XSESSION_STATE_REENTERING) fire(s, XSTATE_EVENT_CONN_UP);
        }
        ASSERT_EQ(s->state.id, row.state);
        host.clear();
        s->exitReason = -401;
        EXPECT_EQ(fire(s, XSTATE_EVENT_USER_EXIT, "exit"), 0);
        if (row.reenters) {
            EXPECT_TRUE(host.frames.empty()) << "sent with no socket";
            EXPECT_EQ(s->state.id, XSESSION_STATE_REOPENING);
            EXPECT_EQ(host.count(XSIG_EV_OPEN_CONN), row.state == XSESSION_STATE_RETRYING ? 1u : 0u);
            EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP), 0);
            ASSERT_EQ(host.frameOps(), std::vector<int>{200});
            EXPECT_STREQ((*host.parsedFrames()[0])["sessId"].GetString(), "S1");
            EXPECT_EQ(fire(s, XSTATE_EVENT_ENTER_RSP_OK, "enter-rsp"), 0);
            EXPECT_EQ(host.count(XSIG_EV_NOTICE), 0u) << "a reconnect notice for a session being left";
        }
        const auto ops = host.frameOps();
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops.back(), 201);
        EXPECT_EQ((*host.parsedFrames().back())["reason"].GetInt(), -401);
        EXPECT_EQ(s->state.id, XSESSION_STATE_CLOSING);
        EXPECT_EQ(host.count(XSIG_EV_JOIN_RESULT), 0u);
        EXPECT_EQ(host.count(XSIG_EV_SESSION_CLOSED), 0u);

        EXPECT_EQ(fire(s, XSTATE_EVENT_EXIT_RSP, "exit-rsp"), 0);
        EXPECT_TRUE(s->closed);
        EXPECT_EQ(client.sessions.count(connId), 0u);
        std::vector<int32_t> ended = {XSIG_EV_SESSION_CLOSED};
        if (row.state == XSESSION_STATE_ENTERING) ended.insert(ended.begin(), XSIG_EV_JOIN_RESULT);
        auto ids = host.eventIds();
        ids.erase(std::remove_if(ids.begin(), ids.end(), [](int32_t id) { return id == XSIG_EV_OPEN_CONN; }), ids.end());
        EXPECT_EQ(ids, ended);
        if (row.state == XSESSION_STATE_ENTERING) {
            EXPECT_EQ(host.last(XSIG_EV_JOIN_RESULT)->argInt, -106);
        }
        EXPECT_EQ(host.count(XSIG_EV_PASSIVE_EXIT), 0u);
    }
}

// A join cancelled by a leave ends exactly once however the closing session closes: by the exit's
// answer (above), by its time-out, or by an end the server forces meanwhile.
TEST_F(SessionMachine, ALeaveWhileEnteringEndsTheJoinOnceHoweverTheSessionCloses) {
    const struct {
        const char* name;
        std::function<void(const std::shared_ptr<xsignal_session>&)> close;
    } rows[] = {
        {"exit not answered", [&](const auto& s) { ASSERT_TRUE(pumpUntil([&] { return s->closed; })); }},
        {"ended by the server", [&](const auto& s) { xsignal_client_close_session(client, s); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string connId = std::string("c-") + row.name;
        auto s = addSession(connId);
        fire(s, XSTATE_EVENT_TRYTKT);
        fire(s, XSTATE_EVENT_CONN_UP);
        host.clear();
        EXPECT_EQ(fire(s, XSTATE_EVENT_USER_EXIT, "exit"), 0);
        ASSERT_EQ(s->state.id, XSESSION_STATE_CLOSING);
        row.close(s);
        EXPECT_TRUE(s->closed);
        EXPECT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_JOIN_RESULT, XSIG_EV_SESSION_CLOSED}));
        EXPECT_EQ(host.last(XSIG_EV_JOIN_RESULT)->argInt, -106);
    }
}

// Leaving while the socket is lost, and it does not come back (or the server no longer knows the
// session): the session closes quietly, without another reopen and without a passive end. Its
// close says whether the server may still list the user: the exit never went out (not-connected),
// or the server refused the re-enter because it no longer knows the session (nothing to leave).
TEST_F(SessionMachine, ExitWhoseSocketDoesNotComeBackClosesWithoutRetrying) {
    const struct {
        const char* name;
        xstate_event_t failure;
        bool reentered;
        int64_t closeCode;  // argInt of the close
    } rows[] = {
        {"socket fails again", XSTATE_EVENT_CONN_DOWN, false, XSIG_ERR_NOT_CONNECTED},
        {"socket not up in time", XSTATE_EVENT_TIMEOUT, false, XSIG_ERR_NOT_CONNECTED},
        {"re-enter refused", XSTATE_EVENT_ENTER_RSP_FAIL, true, 0},
        {"socket lost while re-entering", XSTATE_EVENT_CONN_DOWN, true, XSIG_ERR_NOT_CONNECTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string connId = std::string("c-") + row.name;
        auto s = enteredSession(connId);
        fire(s, XSTATE_EVENT_CONN_DOWN);
        host.clear();
        EXPECT_EQ(fire(s, XSTATE_EVENT_USER_EXIT, "exit"), 0);
        ASSERT_EQ(s->state.id, XSESSION_STATE_REOPENING);
        if (row.reentered) {
            fire(s, XSTATE_EVENT_CONN_UP);
            ASSERT_EQ(s->state.id, XSESSION_STATE_REENTERING);
        }
        s->joinResult = -504;
        EXPECT_EQ(fire(s, row.failure), 0);
        EXPECT_TRUE(s->closed);
        ASSERT_EQ(host.count(XSIG_EV_SESSION_CLOSED), 1u);
        EXPECT_EQ(host.last(XSIG_EV_SESSION_CLOSED)->argInt, row.closeCode);
        EXPECT_EQ(host.count(XSIG_EV_OPEN_CONN), 1u);
        EXPECT_EQ(host.count(XSIG_EV_PASSIVE_EXIT), 0u);
    }
}

// Leaving while the session waits to reopen its socket or for the re-enter's answer, and the
// server takes the re-enter but never answers it: once the re-enter's bound has passed, the exit
// goes out on the open socket (as a leave while re-entering sends it at once), the session waits
// for its answer in closing, and nothing is reported as a passive end.
TEST_F(SessionMachine, ALeaveWaitingForAnUnansweredReenterSendsTheExitOnTheOpenSocket) {
    const struct {
        const char* name;
        int32_t state;  // where the leave finds the session
    } rows[] = {
        {"retrying", XSESSION_STATE_RETRYING},
        {"reopening", XSESSION_STATE_REOPENING},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string connId = std::string("c-") + row.name;
        auto s = enteredSession(connId);
        fire(s, XSTATE_EVENT_CONN_DOWN);
        if (row.state == XSESSION_STATE_REOPENING) {
            ASSERT_TRUE(pumpUntil([&] { return s->state.id == XSESSION_STATE_REOPENING; }));
        }
        ASSERT_EQ(s->state.id, row.state);
        host.clear();
        s->exitReason = -402;
        EXPECT_EQ(fire(s, XSTATE_EVENT_USER_EXIT, "exit"), 0);
        ASSERT_EQ(s->state.id, XSESSION_STATE_REOPENING);
        EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP), 0);
        ASSERT_EQ(host.frameOps(), std::vector<int>{200});
        ASSERT_EQ(s->state.id, XSESSION_STATE_REENTERING);

        // The re-enter's bound passes through the periodic check.
        const int64_t since = s->state.enteredAt;
        ASSERT_TRUE(pumpUntil([&] { return s->state.id != XSESSION_STATE_REENTERING; }));
        EXPECT_GE(Clock::nowMs() - since, SESSION_REENTERING_TIMEOUT_MS);
        EXPECT_EQ(host.frameOps(), (std::vector<int>{200, 201})) << "no exit on the open socket";
        if (host.frames.size() == 2) {
            const auto exit = host.parsedFrames()[1];
            EXPECT_STREQ((*exit)["sessId"].GetString(), "S1");
            EXPECT_EQ((*exit)["reason"].GetInt(), -402);
            EXPECT_EQ(host.frames[1].connId, connId);
        }
        EXPECT_EQ(s->state.id, XSESSION_STATE_CLOSING);
        EXPECT_FALSE(s->closed);
        EXPECT_EQ(host.count(XSIG_EV_PASSIVE_EXIT), 0u) << "a leave ended as a passive end";

        EXPECT_EQ(fire(s, XSTATE_EVENT_EXIT_RSP, "exit-rsp"), 0);
        EXPECT_TRUE(s->closed);
        ASSERT_EQ(host.count(XSIG_EV_SESSION_CLOSED), 1u);
        EXPECT_EQ(host.last(XSIG_EV_SESSION_CLOSED)->argInt, 0) << "the exit went out";
        EXPECT_EQ(host.count(XSIG_EV_NOTICE), 0u);
    }
}

TEST_F(SessionMachine, ExitWhileEnteredSendsTheReasonAndClosesOnTimeout) {
    auto s = enteredSession("c1");
    host.clear();
    s->exitReason = -403;
    EXPECT_EQ(fire(s, XSTATE_EVENT_USER_EXIT, "exit"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_CLOSING);
    ASSERT_EQ(host.frameOps(), std::vector<int>{201});
    EXPECT_EQ((*host.parsedFrames()[0])["reason"].GetInt(), -403);
    EXPECT_EQ(client.sessions.count("c1"), 1u);

    int64_t closingSince = s->state.enteredAt;
    ASSERT_TRUE(pumpUntil([&] { return s->closed; }));
    EXPECT_GE(Clock::nowMs() - closingSince, SESSION_CLOSING_TIMEOUT_MS);
    EXPECT_EQ(host.count(XSIG_EV_SESSION_CLOSED), 1u);
    EXPECT_EQ(client.sessions.count("c1"), 0u);
}

TEST_F(SessionMachine, ExitWhoseRequestCannotBeSentClosesDirectly) {
    auto s = enteredSession("c1");
    host.clear();
    host.sendStatus = -9;
    EXPECT_EQ(fire(s, XSTATE_EVENT_USER_EXIT, "exit"), 0);
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(host.count(XSIG_EV_SESSION_CLOSED), 1u);
    EXPECT_TRUE(LogCapture::instance().contains(
        "<xsig>[E] action closing: send exitc fail with -9, closed directly"));
    EXPECT_TRUE(LogCapture::instance().contains("exec state session: custom, [entered -|user-exit|-> closing]"));
}

TEST_F(SessionMachine, HostRefusalKeepsTheStateAndIsLogged) {
    auto s = addSession("c1");
    host.eventStatus[XSIG_EV_OPEN_CONN] = -3;
    EXPECT_EQ(fire(s, XSTATE_EVENT_TRYTKT, "try-ticket"), -3);
    EXPECT_EQ(s->state.id, XSESSION_STATE_NONE);
    EXPECT_TRUE(LogCapture::instance().contains(
        "<xsig>[E] exec state session: fail, [none -|trytkt|-> opening],  origin[try-ticket], error[-3], obj[c1]\n"));
    host.eventStatus.clear();
    EXPECT_EQ(fire(s, XSTATE_EVENT_TRYTKT, "try-ticket"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_OPENING);
    EXPECT_TRUE(LogCapture::instance().contains(
        "<xsig>[I] exec state session: normal, [none -|trytkt|-> opening], origin[try-ticket], obj[c1]\n"));
}

TEST_F(SessionMachine, EventWithoutARowChangesNothing) {
    auto s = enteredSession("c1");
    host.clear();
    LogCapture::instance().clear();
    const int64_t since = s->state.enteredAt;
    for (xstate_event_t ev : {XSTATE_EVENT_CONN_UP, XSTATE_EVENT_TRYTKT, XSTATE_EVENT_EXIT_RSP, XSTATE_EVENT_ICE_CONN}) {
        EXPECT_EQ(fire(s, ev), 0) << xstate_event_name(ev);
    }
    EXPECT_EQ(s->state.id, XSESSION_STATE_ENTERED);
    EXPECT_EQ(s->state.enteredAt, since);
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(host.frames.empty());
    EXPECT_TRUE(LogCapture::instance().lines().empty());

    // up-state refreshes the time and stays, silently.
    EXPECT_EQ(fire(s, XSTATE_EVENT_UP_STATE, "getc-rsp"), 0);
    EXPECT_EQ(s->state.id, XSESSION_STATE_ENTERED);
    EXPECT_GE(s->state.enteredAt, since);
    EXPECT_TRUE(LogCapture::instance().lines().empty());

    // A state without rows answers -1; a state id out of the table is logged.
    s->state.id = XSESSION_STATE_DISCONN;
    EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP), -1);
    s->state.id = 40;
    EXPECT_EQ(fire(s, XSTATE_EVENT_CONN_UP, "odd"), -1);
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[E] get_session_state_transfers: unknown state [40], origin=[odd]"));
}

TEST_F(SessionMachine, ReenterRefusedEndsTheSessionPassively) {
    auto s = enteredSession("c1");
    fire(s, XSTATE_EVENT_CONN_DOWN);
    ASSERT_TRUE(pumpUntil([&] { return s->state.id == XSESSION_STATE_REOPENING; }));
    fire(s, XSTATE_EVENT_CONN_UP);
    ASSERT_EQ(s->state.id, XSESSION_STATE_REENTERING);
    host.clear();
    s->joinResult = -504;
    EXPECT_EQ(fire(s, XSTATE_EVENT_ENTER_RSP_FAIL, "enter-rsp"), 0);
    ASSERT_EQ(host.eventIds(), (std::vector<int32_t>{XSIG_EV_PASSIVE_EXIT, XSIG_EV_SESSION_CLOSED}));
    EXPECT_EQ(host.events[0].argInt, -504);
    EXPECT_EQ(argStrOf(&host.events[0]), "expired-session");
    EXPECT_TRUE(s->closed);
}

TEST_F(SessionMachine, KeepAliveGoesOutOnlyWhileEntered) {
    auto s = enteredSession("c1");
    host.clear();
    const int64_t since = s->lastKeepAlive;
    ASSERT_TRUE(pumpUntil([&] { return !host.frames.empty(); }));
    EXPECT_GT(Clock::nowMs() - since, KEEPALIVE_INTERVAL_MS);
    ASSERT_EQ(host.frameOps(), std::vector<int>{100});
    auto ka = host.parsedFrames()[0];
    EXPECT_EQ((*ka)["cver"].GetInt(), -1);
    EXPECT_STREQ((*ka)["sessId"].GetString(), "S1");
    EXPECT_EQ(s->tsxs.count((*ka)["tsxId"].GetString()), 1u);

    // Retrying and reopening for longer than a keep-alive interval: no keep-alive.
    fire(s, XSTATE_EVENT_CONN_DOWN);
    host.clear();
    s->lastKeepAlive = Clock::nowMs() - 10 * KEEPALIVE_INTERVAL_MS;
    ASSERT_TRUE(pumpUntil([&] { return host.count(XSIG_EV_OPEN_CONN) >= 2; }));
    for (int op : host.frameOps()) EXPECT_NE(op, 100);
}

}  // namespace
}  // namespace quorvel::xsig::test
