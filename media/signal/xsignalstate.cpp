/*
 * Drives two table-based state machines, one for a signalling session and one for an rtc
 * connection. A caller hands an event to one of the exec functions at the end, which searches the
 * rows of the current state, runs the matching action and then enters the row's target state. An
 * action can steer this through its return value and its `normal` flag: an error stops the move,
 * and clearing the flag means the action has settled the state itself. The session entry point
 * adds the reconnect budget, the backoff delay and the closing of a session that reaches `closed`.
 */
#include "media/signal/xsignalstate.h"

#include <algorithm>
#include <random>

#include <array>

#include "media/signal/xsignalclient.h"
#include "media/signal/xsignalconstants.h"
#include "media/signal/xsignalerrors.h"
#include "media/signal/xsignallog.h"
#include "media/signal/xsignaltsx.h"

namespace quorvel::xsig {

// The returned names are string literals, so a caller may keep the pointer. They end up in the row
// names and in the logs. The switch has no default label, so a compiler with switch warnings on
// can point out an enumerator that was added without a name; any other value falls through to
// "unknown".
const char* xstate_event_name(xstate_event_t event) {
    switch (event) {
        case XSTATE_EVENT_MIN_INFO: return "min-info";
        case XSTATE_EVENT_CONN_UP: return "conn-up";
        case XSTATE_EVENT_CONN_DOWN: return "conn-down";
        case XSTATE_EVENT_HAS_NET: return "has-net";
        case XSTATE_EVENT_NO_NET: return "no-net";
        case XSTATE_EVENT_USER_EXIT: return "user-exit";
        case XSTATE_EVENT_EXIT_RSP: return "exit-rsp";
        case XSTATE_EVENT_ENTER_RSP_OK: return "enter-rsp-ok";
        case XSTATE_EVENT_ENTER_RSP_FAIL: return "enter-rsp-fail";
        case XSTATE_EVENT_TIMEOUT: return "timeout";
        case XSTATE_EVENT_UP_STATE: return "up-state";
        case XSTATE_EVENT_TRYTKT: return "trytkt";
        case XSTATE_EVENT_TRYTKT_PUB: return "trytkt-pub";
        case XSTATE_EVENT_SENT_SDP: return "sent-sdp";
        case XSTATE_EVENT_CREATE_OFFER: return "create-offer";
        case XSTATE_EVENT_SET_RSDP: return "set-rsdp";
        case XSTATE_EVENT_ICE_CONN: return "ice-conn";
        case XSTATE_EVENT_ICE_DISCONN: return "ice-disconn";
        case XSTATE_EVENT_ICE_FAIL: return "ice-fail";
    }
    return "unknown";
}

// Copies the whole info, so the name, id and timeout of the old state are all replaced, including
// a timeout that was adjusted after the last entry. The stamp must come after the copy, because
// the table entry carries the time at which the table was built.
void xstate_enter(xstate_info& current, const xstate_info& info) {
    current = info;
    current.enteredAt = xsig_now_ms();
}

namespace {

// ---- State infos -----------------------------------------------------------------------------

constexpr int32_t kSessionStateCount = 13;
// Both counts serve as array sizes and as the upper bound in the lookups below, so a state id must
// be smaller than its count. A new state beyond the range needs the count raised with it.
constexpr int32_t kRtcStateCount = 11;

// Infos indexed by state id. `present` starts all false and marks the slots that were really
// filled, so that a lookup can tell a gap in the ids from a real state.
struct SessionInfos {
    std::array<xstate_info, kSessionStateCount> infos;
    std::array<bool, kSessionStateCount> present{};
};

// Built on the first call and then shared read-only; initialisation of a function-local static is
// thread-safe in C++. Twelve states are filled in for thirteen slots, so at least one slot stays
// not present.
const SessionInfos& sessionInfos() {
    static const SessionInfos table = [] {
        SessionInfos t;
        const int64_t now = xsig_now_ms();
        // The id is used as the index without a bounds check, so each id passed here must lie
        // between 0 and kSessionStateCount - 1.
        auto set = [&](int32_t id, const char* name, int64_t timeout) {
            t.infos[static_cast<size_t>(id)] = xstate_info{name, id, timeout, now};
            t.present[static_cast<size_t>(id)] = true;
        };
        set(XSESSION_STATE_NONE, "session-state-none", STATE_TIMEOUT_NEVER_MS);
        set(XSESSION_STATE_PREOPENRTC, "preopenrtc", STATE_TIMEOUT_NEVER_MS);
        set(XSESSION_STATE_OPENING, "opening", STATE_TIMEOUT_NEVER_MS);
        set(XSESSION_STATE_ENTERING, "entering", SESSION_ENTERING_TIMEOUT_MS);
        set(XSESSION_STATE_ENTERED, "entered", STATE_TIMEOUT_NEVER_MS);
        set(XSESSION_STATE_DISCONN, "disconn", STATE_TIMEOUT_NEVER_MS);
        set(XSESSION_STATE_RETRYING, "re-trying", SESSION_RETRYING_TIMEOUT_MS);
        set(XSESSION_STATE_REOPENING, "re-opening", SESSION_REOPENING_TIMEOUT_MS);
        set(XSESSION_STATE_REENTERING, "re-entering", SESSION_REENTERING_TIMEOUT_MS);
        set(XSESSION_STATE_CLOSING, "closing", SESSION_CLOSING_TIMEOUT_MS);
        set(XSESSION_STATE_CLOSED, "closed", STATE_TIMEOUT_NEVER_MS);
        set(XSESSION_STATE_UNKNOWN, "unknown", STATE_TIMEOUT_NEVER_MS);
        return t;
    }();
    return table;
}

// Unlike the session table this one is filled by position: get_rtc_state_info uses the id as the
// index, so the order of the entries must match the numeric values of the XRTC_STATE constants.
// Inserting or moving an entry without regard to that would hand out the info of a different
// state.
const std::array<xstate_info, kRtcStateCount>& rtcInfos() {
    static const std::array<xstate_info, kRtcStateCount> table = [] {
        const int64_t now = xsig_now_ms();
        return std::array<xstate_info, kRtcStateCount>{{
            {"rtc-state-none", XRTC_STATE_NONE, STATE_TIMEOUT_NEVER_MS, now},
            {"opened", XRTC_STATE_OPENED, STATE_TIMEOUT_NEVER_MS, now},
            {"offering", XRTC_STATE_OFFERING, STATE_TIMEOUT_NEVER_MS, now},
            {"sent-offer", XRTC_STATE_SENT_OFFER, STATE_TIMEOUT_NEVER_MS, now},
            {"negoing", XRTC_STATE_NEGOING, RTC_NEGOING_TIMEOUT_MS, now},
            {"setup", XRTC_STATE_SETUP, STATE_TIMEOUT_NEVER_MS, now},
            {"disconn", XRTC_STATE_DISCONN, RTC_DISCONN_TIMEOUT_MS, now},
            {"re-trying", XRTC_STATE_RETRYING, RTC_RETRYING_TIMEOUT_MS, now},
            {"set-roffer", XRTC_STATE_SET_ROFFER, STATE_TIMEOUT_NEVER_MS, now},
            {"answering", XRTC_STATE_ANSWERING, STATE_TIMEOUT_NEVER_MS, now},
            {"unknown", XRTC_STATE_UNKNOWN, STATE_TIMEOUT_NEVER_MS, now},
        }};
    }();
    return table;
}

// Short state names the rows are named by.
const char* sessionShortName(int32_t id) {
    // These spellings differ in places from the ones in the infos ("retrying" here, "re-trying"
    // there), so a row name and a state name in the log need not match letter for letter. The
    // states left out are the ones that have no rows.
    switch (id) {
        case XSESSION_STATE_NONE: return "none";
        case XSESSION_STATE_OPENING: return "opening";
        case XSESSION_STATE_ENTERING: return "entering";
        case XSESSION_STATE_ENTERED: return "entered";
        case XSESSION_STATE_RETRYING: return "retrying";
        case XSESSION_STATE_REOPENING: return "reopening";
        case XSESSION_STATE_REENTERING: return "reentering";
        case XSESSION_STATE_CLOSING: return "closing";
        case XSESSION_STATE_CLOSED: return "closed";
    }
    return "unknown";
}

// Counterpart for the rtc rows. States that neither start nor end a row, such as `answering`, come
// out as "unknown".
const char* rtcShortName(int32_t id) {
    switch (id) {
        case XRTC_STATE_OPENED: return "opened";
        case XRTC_STATE_OFFERING: return "offering";
        case XRTC_STATE_SENT_OFFER: return "sent-offer";
        case XRTC_STATE_NEGOING: return "negoing";
        case XRTC_STATE_SETUP: return "setup";
        case XRTC_STATE_DISCONN: return "disconn";
        case XRTC_STATE_RETRYING: return "retrying";
    }
    return "unknown";
}

// ---- Session actions -------------------------------------------------------------------------

int32_t sessionTimestamp(xsignal_client_st&, xsignal_session& session, const xsession_transfer&, int&) {
    // Leaves `normal` as it is and reports success, so the engine goes on to the row's target, and
    // entering that state stamps the time again.
    session.state.enteredAt = xsig_now_ms();
    return 0;
}

// Refreshes the time of the current state without entering it anew. Clearing `normal` keeps the
// engine from copying the table info over the session's state, so only enteredAt changes.
int32_t sessionTimestampNoChange(xsignal_client_st&, xsignal_session& session, const xsession_transfer&, int& normal) {
    session.state.enteredAt = xsig_now_ms();
    normal = 0;
    return 0;
}

// Asks for a socket by raising an event with the url of `ticket`; the outcome comes back later as
// conn-up or conn-down. The status of the raise is passed on, so if it is not 0 the engine leaves
// the session in the state it was in.
int32_t sessionOpenConn(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&, int&) {
    xsignal_event ev;
    ev.id = XSIG_EV_OPEN_CONN;
    ev.connId = session.connId();
    ev.argStr = session.ticket.url.strValue;
    return xsignal_client_raise_event(client, std::move(ev));
}

// Turns the event that ended the join into an error code and reports it as the join result. A
// timeout while entering, for example, gives XSIG_ERR_JOIN_TIMEOUT, while a refused enter passes
// on the server's answer from joinResult. It returns 0 whatever the raise returns, so the session
// still moves on to `closed`.
int32_t sessionJoinFail(xsignal_client_st& client, xsignal_session& session, const xsession_transfer& row, int&) {
    int32_t code = XSIG_ERR_UNKNOWN;
    if (row.event == XSTATE_EVENT_CONN_DOWN) {
        code = XSIG_ERR_CONNECT_TIMEOUT;
    } else if (row.event == XSTATE_EVENT_USER_EXIT) {
        code = XSIG_ERR_CANCEL;
    } else if (row.event == XSTATE_EVENT_ENTER_RSP_FAIL) {
        code = session.joinResult;
    } else if (row.event == XSTATE_EVENT_TIMEOUT) {
        code = XSIG_ERR_JOIN_TIMEOUT;
    }
    XSIG_LOGI("join fail");
    xsignal_client_clean_session(client, session.shared_from_this());
    xsignal_event ev;
    ev.id = XSIG_EV_JOIN_RESULT;
    ev.connId = session.connId();
    ev.argStr = get_error_string(code);
    ev.argInt = code;
    xsignal_client_raise_event(client, std::move(ev));
    return 0;
}

// Sends the enter request, both for the first join and for the re-enter after a reopened socket.
// Transactions left from before are dropped first, so that the new request is not mixed with them.
// The JSON object is not ended here: it is passed on open, together with its writer and buffer.
// shared_from_this requires that the session is owned by a shared_ptr.
int32_t sessionEnter(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&, int&) {
    auto self = session.shared_from_this();
    session.cleanTsxs();
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(XSIG_OP_ENTER);
    writer.Key("tkt");
    const std::string& tkt = session.tryTicket.ticket.strValue;
    writer.String(tkt.data(), static_cast<rapidjson::SizeType>(tkt.size()));
    writer.Key("res");
    // RapidJSON copies a raw value into the output without checking it, so the constant must
    // itself be valid JSON. The -1 drops the terminating zero, which works only while
    // XSIG_ENTER_RES is a char array and not a pointer.
    writer.RawValue(XSIG_ENTER_RES, sizeof(XSIG_ENTER_RES) - 1, rapidjson::kObjectType);
    if (!session.tryTicket.ext.missing) {
        writer.Key("ext");
        writer.String(session.tryTicket.ext.strValue.c_str());
    }
    if (!session.tryTicket.nickName.missing) {
        writer.Key("nickName");
        writer.String(session.tryTicket.nickName.strValue.c_str());
    }
    // The local SDP travels with the enter only when the session is not P2P, has no session id yet
    // and has a publishing rtc. A re-enter with a session id therefore goes out without it.
    if (!session.isP2P() && session.sessId.empty() && !session.publishRtcId().empty()) {
        auto it = session.rtcs.find(session.publishRtcId());
        if (it != session.rtcs.end()) {
            auto rtc = it->second;
            // Needs an SDP that exists and has not gone out. Setting sdpSent along with the write
            // keeps a later enter from adding the same SDP again.
            if (!rtc->localSdpText().empty() && !rtc->sdpSent) {
                xsignal_client_write_rtc_field(client, rtc, writer);
                rtc->sdpSent = true;
            }
        }
    }
    return xsignal_client_send_tsx(client, self, writer, buffer, true);
}

// Declared ahead because the handler below uses it, while its body needs sessionClosing, which
// comes later.
int32_t sessionSendExit(xsignal_client_st& client, xsignal_session& session, int& normal);

// Serves the accepted enter in two states. The engine changes the state only after the action has
// run, so state.id still tells whether this answers a first enter or a re-enter. A re-enter yields
// a notice, or the pending exit; only the first enter yields a join result and sets up the
// publishing rtc.
int32_t sessionEnterRspOk(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&, int& normal) {
    if (session.state.id == XSESSION_STATE_REENTERING && session.exitPending) {
        // Re-entered only to leave: the exit goes out on this socket; no "reconnect" notice.
        XSIG_LOGI("re-entered to exit, conn [%s]", session.connId().c_str());
        // sessionSendExit clears `normal`, which keeps the engine from putting the session into
        // `entered`, the target of this row.
        return sessionSendExit(client, session, normal);
    }
    if (session.state.id == XSESSION_STATE_REENTERING) {
        XSIG_LOGI("notice: reconnect");
        xsignal_client_notice(client, session, XSIG_NOTICE_RECONNECT, "reconnect");
        return 0;
    }
    if (session.state.id != XSESSION_STATE_ENTERING) return 0;
    xsignal_event ev;
    ev.id = XSIG_EV_JOIN_RESULT;
    ev.connId = session.connId();
    if (!session.publishRtcId().empty()) ev.argStr = session.publishRtcId();
    ev.add("role", static_cast<int64_t>(session.role));
    xsignal_client_raise_event(client, std::move(ev));

    std::shared_ptr<xsignal_rtcconn> rtc;
    if (!session.publishRtcId().empty()) {
        auto it = session.rtcs.find(session.publishRtcId());
        if (it != session.rtcs.end()) rtc = it->second;
    }
    // The mode has to be settled before the config is applied. Without P2P the client is the
    // offering side whatever was set before. With P2P a mode already chosen is kept, and an unset
    // one follows p2pRole: 1 offers, any other value answers.
    if (rtc) {
        if (!session.isP2P()) {
            rtc->mode = RTC_MODE_OFFER;
        } else if (rtc->mode == RTC_MODE_UNSET) {
            rtc->mode = session.p2pRole == 1 ? RTC_MODE_OFFER : RTC_MODE_ANSWER;
        }
        xsignal_client_check_set_rtc_config(client, rtc, true);
    }
    return 0;
}

int32_t sessionNoticeDisconn(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&, int&) {
    XSIG_LOGI("notice: disconnect");
    xsignal_client_notice(client, session, XSIG_NOTICE_DISCONNECT, "disconnect");
    return 0;
}

// Writes the exit request with the session's exitReason and returns the send status, leaving it to
// the callers to decide what a failure means for the state. As with the enter, the JSON object is
// handed over still open.
int32_t sendExitRequest(xsignal_client_st& client, xsignal_session& session) {
    JsonBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("op");
    writer.Int(XSIG_OP_EXITC);
    writer.Key("reason");
    writer.Int(session.exitReason);
    return xsignal_client_send_tsx(client, session.shared_from_this(), writer, buffer, true);
}

// On success `normal` stays set and the engine enters the row's target, `closing`, where the
// answer or the timeout is awaited. On failure no answer can be expected, so the session goes
// straight to `closed`, with exitNotSent recording the reason. Both cases return 0, because an
// error status would be logged as a failed transfer.
int32_t sessionClosing(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&, int& normal) {
    int32_t status = sendExitRequest(client, session);
    if (status != 0) {
        XSIG_LOGE("action closing: send exitc fail with %d, closed directly", status);
        session.exitNotSent = XSIG_ERR_NOT_CONNECTED;
        xstate_enter(session.state, *get_session_state_info(XSESSION_STATE_CLOSED));
        normal = 0;
        return 0;
    }
    xsignal_client_clean_session(client, session.shared_from_this());
    return 0;
}

// The exit from a row whose normal target is not `closing` (a re-enter answered for an exit):
// sends it and moves to `closing`, or to `closed` when it cannot be sent.
int32_t sessionSendExit(xsignal_client_st& client, xsignal_session& session, int& normal) {
    // sessionClosing does not look at its row, so an empty one will do. `ignored` starts at 1 and
    // becomes 0 only if sessionClosing has already entered `closed`; if it is still 1 the exit
    // went out and `closing` is entered here. The caller's own flag is cleared in both cases,
    // since its row names another target.
    const xsession_transfer none{};
    int ignored = 1;
    sessionClosing(client, session, none, ignored);
    if (ignored) xstate_enter(session.state, *get_session_state_info(XSESSION_STATE_CLOSING));
    normal = 0;
    return 0;
}

// A leave while the enter is unanswered: the socket is open, so the exit goes out on it (the
// server may have taken the enter already). The join ends as cancelled when the session closes,
// however it closes; an exit that cannot be sent ends the join at once.
int32_t sessionExitWhileEntering(xsignal_client_st& client, xsignal_session& session, const xsession_transfer& row,
                                 int& normal) {
    int32_t status = sendExitRequest(client, session);
    if (status != 0) {
        XSIG_LOGE("action exit while entering: send exitc fail with %d, closed directly", status);
        session.exitNotSent = XSIG_ERR_NOT_CONNECTED;
        // The row passed on carries user-exit, so the join result reported here is
        // XSIG_ERR_CANCEL. On the path where the exit was sent no result is raised yet;
        // joinCancelled records that it is still owed.
        sessionJoinFail(client, session, row, normal);
        xstate_enter(session.state, *get_session_state_info(XSESSION_STATE_CLOSED));
        normal = 0;
        return 0;
    }
    session.joinCancelled = true;
    xsignal_client_clean_session(client, session.shared_from_this());
    return 0;
}

// A leave while the socket is lost: the socket is opened again (at once, not after the retry
// wait) so that the session can re-enter and send the exit; without a network it closes.
int32_t sessionReopenToExit(xsignal_client_st& client, xsignal_session& session, const xsession_transfer& row,
                            int& normal) {
    // Set before the socket is asked for, since the later steps depend on it: conn-up leads to
    // `re-entering`, and the accepted re-enter then finds exitPending and sends the exit instead
    // of a reconnect notice.
    session.exitPending = true;
    // Without a network the open is not even tried. When the open succeeds `normal` stays set and
    // the row's target `reopening` is entered. Of the possible errors only XSIG_ERR_NO_NET is kept
    // as such in exitNotSent; every other one is recorded as not connected.
    int32_t status = client.netStatus != 0 ? sessionOpenConn(client, session, row, normal) : XSIG_ERR_NO_NET;
    if (status != 0) {
        XSIG_LOGE("exit: no socket to send it on (%d), closed without exit", status);
        session.exitNotSent = status == XSIG_ERR_NO_NET ? XSIG_ERR_NO_NET : XSIG_ERR_NOT_CONNECTED;
        xstate_enter(session.state, *get_session_state_info(XSESSION_STATE_CLOSED));
        normal = 0;
    }
    return 0;
}

// A leave while the socket is reopening or the re-enter is unanswered: the exit goes out once
// the session has re-entered.
int32_t sessionExitAfterReenter(xsignal_client_st&, xsignal_session& session, const xsession_transfer&, int& normal) {
    // Only the flag changes. With `normal` cleared the state is not entered again, so enteredAt
    // and the timeout of the reopen under way stay as they were.
    session.exitPending = true;
    normal = 0;
    return 0;
}

// The re-enter was not answered in time: the session ends passively; the transition to `closed`
// follows. A session being left sends its exit on the open socket instead (the server may have
// taken the re-enter and list the user), as a leave while re-entering does, and waits in
// `closing` for its answer.
int32_t sessionReenterTimeout(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&,
                              int& normal) {
    if (session.exitPending) {
        XSIG_LOGE("reenter not answered within %lld ms, exit sent on the open socket, conn [%s]",
                  static_cast<long long>(SESSION_REENTERING_TIMEOUT_MS), session.connId().c_str());
        return sessionSendExit(client, session, normal);
    }
    XSIG_LOGE("reenter not answered within %lld ms", static_cast<long long>(SESSION_REENTERING_TIMEOUT_MS));
    xsignal_passive_exit(client, session.shared_from_this(), XSIG_ERR_JOIN_TIMEOUT);
    return 0;
}

// Ends the session with the code the server gave for the refused re-enter. The engine then enters
// `closed`. A refusal of a session that is being left does not get here, because the session entry
// point deals with it before any row is looked up.
int32_t sessionReenterRspFail(xsignal_client_st& client, xsignal_session& session, const xsession_transfer&, int&) {
    if (session.state.id == XSESSION_STATE_REENTERING) {
        XSIG_LOGI("reenter rsp fail");
        xsignal_passive_exit(client, session.shared_from_this(), session.joinResult);
    }
    return 0;
}

// ---- Rtc actions -----------------------------------------------------------------------------

int32_t rtcTimestamp(xsignal_client_st&, xsignal_rtcconn& rtc, const xrtc_transfer&, int&) {
    rtc.state.enteredAt = xsig_now_ms();
    return 0;
}

// Settles its state itself in both branches, so the `opened` target of its row is never entered by
// the engine. A new offer is opened only with a network, an entered session and the offering role.
// Otherwise enteredAt is stamped again, which starts a fresh `retrying` period after which the
// same check is made.
int32_t rtcRetrying(xsignal_client_st& client, xsignal_rtcconn& rtc, const xrtc_transfer&, int& normal) {
    normal = 0;
    auto session = rtc.lockSession();
    if (client.netStatus != 0 && session && session->state.id == XSESSION_STATE_ENTERED && rtc.mode == RTC_MODE_OFFER) {
        return xsignal_client_open_rtc_offer(client, rtc.shared_from_this(), true);
    }
    rtc.state.enteredAt = xsig_now_ms();
    return 0;
}

// ---- Tables ----------------------------------------------------------------------------------

template <class Obj>
std::string rowName(const char* from, xstate_event_t event, const char* to) {
    // Gives names such as "retrying -|timeout|-> reopening", built once per row and used in the
    // transfer logs.
    return std::string(from) + " -|" + xstate_event_name(event) + "|-> " + to;
}

using SessionRows = std::array<std::vector<xsession_transfer>, kSessionStateCount>;
using RtcRows = std::array<std::vector<xrtc_transfer>, kRtcStateCount>;

// The row tables are built once and never destroyed: work queues still running a transfer while the
// process exits read a row's name after static destructors have run.
const SessionRows& sessionRows() {
    static const SessionRows& rows = *new SessionRows([] {
        SessionRows r;
        // Files each row under its `from` state, so that the engine searches only the rows of the
        // current state. The index is not checked, so `from` must be below kSessionStateCount.
        auto row = [&](int32_t from, xstate_event_t event, int32_t to, xsession_transfer::Action action) {
            r[static_cast<size_t>(from)].push_back(
                {rowName<xsignal_session>(sessionShortName(from), event, sessionShortName(to)), from, event, to, action});
        };
        row(XSESSION_STATE_NONE, XSTATE_EVENT_TRYTKT, XSESSION_STATE_OPENING, sessionOpenConn);
        row(XSESSION_STATE_OPENING, XSTATE_EVENT_CONN_UP, XSESSION_STATE_ENTERING, sessionEnter);
        row(XSESSION_STATE_OPENING, XSTATE_EVENT_CONN_DOWN, XSESSION_STATE_CLOSED, sessionJoinFail);
        // No enter has been sent while the socket is still opening, so a leave needs no exit
        // request and ends the join as cancelled.
        row(XSESSION_STATE_OPENING, XSTATE_EVENT_USER_EXIT, XSESSION_STATE_CLOSED, sessionJoinFail);
        row(XSESSION_STATE_ENTERING, XSTATE_EVENT_ENTER_RSP_OK, XSESSION_STATE_ENTERED, sessionEnterRspOk);
        row(XSESSION_STATE_ENTERING, XSTATE_EVENT_ENTER_RSP_FAIL, XSESSION_STATE_CLOSED, sessionJoinFail);
        row(XSESSION_STATE_ENTERING, XSTATE_EVENT_CONN_DOWN, XSESSION_STATE_CLOSED, sessionJoinFail);
        row(XSESSION_STATE_ENTERING, XSTATE_EVENT_USER_EXIT, XSESSION_STATE_CLOSING, sessionExitWhileEntering);
        row(XSESSION_STATE_ENTERING, XSTATE_EVENT_TIMEOUT, XSESSION_STATE_CLOSED, sessionJoinFail);
        row(XSESSION_STATE_ENTERED, XSTATE_EVENT_UP_STATE, XSESSION_STATE_ENTERED, sessionTimestampNoChange);
        row(XSESSION_STATE_ENTERED, XSTATE_EVENT_CONN_DOWN, XSESSION_STATE_RETRYING, sessionNoticeDisconn);
        row(XSESSION_STATE_ENTERED, XSTATE_EVENT_USER_EXIT, XSESSION_STATE_CLOSING, sessionClosing);
        // This is the step that uses up a reconnect attempt; the count and the limit are handled
        // in the session entry point before the row is run. A leave from the same state uses the
        // next row and is not counted.
        row(XSESSION_STATE_RETRYING, XSTATE_EVENT_TIMEOUT, XSESSION_STATE_REOPENING, sessionOpenConn);
        row(XSESSION_STATE_RETRYING, XSTATE_EVENT_USER_EXIT, XSESSION_STATE_REOPENING, sessionReopenToExit);
        row(XSESSION_STATE_REOPENING, XSTATE_EVENT_CONN_UP, XSESSION_STATE_REENTERING, sessionEnter);
        row(XSESSION_STATE_REOPENING, XSTATE_EVENT_CONN_DOWN, XSESSION_STATE_RETRYING, sessionTimestamp);
        row(XSESSION_STATE_REOPENING, XSTATE_EVENT_TIMEOUT, XSESSION_STATE_RETRYING, sessionTimestamp);
        row(XSESSION_STATE_REOPENING, XSTATE_EVENT_USER_EXIT, XSESSION_STATE_REOPENING, sessionExitAfterReenter);
        row(XSESSION_STATE_REENTERING, XSTATE_EVENT_ENTER_RSP_OK, XSESSION_STATE_ENTERED, sessionEnterRspOk);
        row(XSESSION_STATE_REENTERING, XSTATE_EVENT_ENTER_RSP_FAIL, XSESSION_STATE_CLOSED, sessionReenterRspFail);
        row(XSESSION_STATE_REENTERING, XSTATE_EVENT_CONN_DOWN, XSESSION_STATE_RETRYING, sessionTimestamp);
        // A leave during a re-enter does not wait for the answer: the socket is open, so the exit
        // is sent at once.
        row(XSESSION_STATE_REENTERING, XSTATE_EVENT_USER_EXIT, XSESSION_STATE_CLOSING, sessionClosing);
        row(XSESSION_STATE_REENTERING, XSTATE_EVENT_TIMEOUT, XSESSION_STATE_CLOSED, sessionReenterTimeout);
        // `closing` ends with the server's answer or with its timeout, whichever comes first. It
        // has no row for conn-down, so a socket lost here changes nothing and the timeout ends the
        // wait.
        row(XSESSION_STATE_CLOSING, XSTATE_EVENT_EXIT_RSP, XSESSION_STATE_CLOSED, sessionTimestamp);
        row(XSESSION_STATE_CLOSING, XSTATE_EVENT_TIMEOUT, XSESSION_STATE_CLOSED, sessionTimestamp);
        return r;
    }());
    return rows;
}

const RtcRows& rtcRows() {
    static const RtcRows& rows = *new RtcRows([] {
        RtcRows r;
        auto row = [&](int32_t from, xstate_event_t event, int32_t to, xrtc_transfer::Action action) {
            r[static_cast<size_t>(from)].push_back(
                {rowName<xsignal_rtcconn>(rtcShortName(from), event, rtcShortName(to)), from, event, to, action});
        };
        row(XRTC_STATE_OPENED, XSTATE_EVENT_CREATE_OFFER, XRTC_STATE_OFFERING, rtcTimestamp);
        // An rtc that receives a remote description without having made an offer goes directly to
        // `negoing`, skipping the two offer states.
        row(XRTC_STATE_OPENED, XSTATE_EVENT_SET_RSDP, XRTC_STATE_NEGOING, rtcTimestamp);
        row(XRTC_STATE_OFFERING, XSTATE_EVENT_SENT_SDP, XRTC_STATE_SENT_OFFER, rtcTimestamp);
        row(XRTC_STATE_SENT_OFFER, XSTATE_EVENT_SET_RSDP, XRTC_STATE_NEGOING, rtcTimestamp);
        row(XRTC_STATE_SENT_OFFER, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP, rtcTimestamp);
        row(XRTC_STATE_SENT_OFFER, XSTATE_EVENT_CONN_UP, XRTC_STATE_RETRYING, rtcTimestamp);
        row(XRTC_STATE_NEGOING, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP, rtcTimestamp);
        row(XRTC_STATE_NEGOING, XSTATE_EVENT_ICE_DISCONN, XRTC_STATE_DISCONN, rtcTimestamp);
        row(XRTC_STATE_NEGOING, XSTATE_EVENT_CONN_DOWN, XRTC_STATE_DISCONN, rtcTimestamp);
        row(XRTC_STATE_NEGOING, XSTATE_EVENT_ICE_FAIL, XRTC_STATE_RETRYING, rtcTimestamp);
        row(XRTC_STATE_NEGOING, XSTATE_EVENT_TIMEOUT, XRTC_STATE_RETRYING, rtcTimestamp);
        row(XRTC_STATE_SETUP, XSTATE_EVENT_ICE_DISCONN, XRTC_STATE_DISCONN, rtcTimestamp);
        row(XRTC_STATE_SETUP, XSTATE_EVENT_CONN_DOWN, XRTC_STATE_DISCONN, rtcTimestamp);
        row(XRTC_STATE_SETUP, XSTATE_EVENT_ICE_FAIL, XRTC_STATE_RETRYING, rtcTimestamp);
        row(XRTC_STATE_DISCONN, XSTATE_EVENT_TIMEOUT, XRTC_STATE_RETRYING, rtcTimestamp);
        row(XRTC_STATE_DISCONN, XSTATE_EVENT_ICE_FAIL, XRTC_STATE_RETRYING, rtcTimestamp);
        // Once the session has entered again, a disconnected rtc moves to `retrying` without
        // waiting for its own timeout. If ICE recovers first, the next row takes it back to
        // `setup`.
        row(XRTC_STATE_DISCONN, XSTATE_EVENT_ENTER_RSP_OK, XRTC_STATE_RETRYING, rtcTimestamp);
        row(XRTC_STATE_DISCONN, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP, rtcTimestamp);
        // The target here serves only the row name in the log, because rtcRetrying always clears
        // `normal`.
        row(XRTC_STATE_RETRYING, XSTATE_EVENT_TIMEOUT, XRTC_STATE_OPENED, rtcRetrying);
        row(XRTC_STATE_RETRYING, XSTATE_EVENT_ICE_CONN, XRTC_STATE_SETUP, rtcTimestamp);
        return r;
    }());
    return rows;
}

// ---- Engine ----------------------------------------------------------------------------------

template <class Obj>
int32_t execStateTransfer(xsignal_client_st& client, const char* machine, Obj& obj, const std::string& objName,
                          const xstate_info* (*infoOf)(int32_t), xstate_event_t event, const char* origin,
                          const std::vector<xstate_transfer<Obj>>* rows) {
    if (!rows) return -1;
    const xstate_transfer<Obj>* row = nullptr;
    // The first row with the event wins, so a second row for the same state and event would never
    // run. The pointer leads into a table that is not changed after it is built, so it stays valid
    // while the action runs.
    for (const auto& r : *rows) {
        if (r.event == event) {
            row = &r;
            break;
        }
    }
    if (!row) return 0;
    const int32_t before = obj.state.id;
    int normal = 1;
    int32_t status = row->action(client, obj, *row, normal);
    // On an error the target is not entered; the state stays as the action left it.
    if (status != 0) {
        XSIG_LOGE("exec state %s: fail, [%s],  origin[%s], error[%d], obj[%s]", machine, row->name.c_str(), origin,
                  status, objName.c_str());
        return status;
    }
    if (normal) {
        XSIG_LOGI("exec state %s: normal, [%s], origin[%s], obj[%s]", machine, row->name.c_str(), origin,
                  objName.c_str());
        if (const xstate_info* to = infoOf(row->to)) xstate_enter(obj.state, *to);
        return 0;
    }
    // Reached when the action cleared `normal`. An action that only refreshed the current state
    // leaves the id unchanged and is not logged.
    if (obj.state.id != before) {
        XSIG_LOGI("exec state %s: custom, [%s], origin[%s], newstate[%s], obj[%s]", machine, row->name.c_str(), origin,
                  obj.state.name, objName.c_str());
    }
    return 0;
}

}  // namespace

// Returns null for an id out of range and for a slot that was never filled. The states
// dereferenced without a check in this code, `closed` and `closing`, are both filled in.
const xstate_info* get_session_state_info(int32_t id) {
    if (id < 0 || id >= kSessionStateCount) return nullptr;
    const auto& t = sessionInfos();
    return t.present[static_cast<size_t>(id)] ? &t.infos[static_cast<size_t>(id)] : nullptr;
}

const xstate_info* get_rtc_state_info(int32_t id) {
    if (id < 0 || id >= kRtcStateCount) return nullptr;
    return &rtcInfos()[static_cast<size_t>(id)];
}

// A state without rows, such as `closed`, gives null just like an id out of range, and the engine
// answers both with -1.
const std::vector<xsession_transfer>* get_session_state_transfers(int32_t stateId) {
    if (stateId < 0 || stateId >= kSessionStateCount) return nullptr;
    const auto& rows = sessionRows()[static_cast<size_t>(stateId)];
    return rows.empty() ? nullptr : &rows;
}

const std::vector<xrtc_transfer>* get_rtc_state_transfers(int32_t stateId) {
    if (stateId < 0 || stateId >= kRtcStateCount) return nullptr;
    const auto& rows = rtcRows()[static_cast<size_t>(stateId)];
    return rows.empty() ? nullptr : &rows;
}

namespace {

// The wait before the next reopen of a lost session: doubled per attempt up to the cap, with
// jitter so that many clients lost at once do not come back at once.
int64_t nextRetryDelayMs(int32_t attempts) {
    // Zero attempts give the base delay, one gives twice the base and two give four times, as long
    // as the cap is not reached. The loop stops at the cap, so a large attempt count cannot
    // overflow the value.
    int64_t delay = SESSION_RETRYING_TIMEOUT_MS;
    for (int32_t i = 0; i < attempts && delay < SESSION_RETRY_MAX_DELAY_MS; ++i) delay *= 2;
    delay = std::min(delay, SESSION_RETRY_MAX_DELAY_MS);
    // One generator per thread, seeded on first use, so no lock is needed. The spread is applied
    // after the cap, so the result can exceed SESSION_RETRY_MAX_DELAY_MS by up to the jitter
    // share.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> spread(1.0, 1.0 + SESSION_RETRY_JITTER);
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(delay) * spread(random)));
}

}  // namespace

int32_t xsignal_client_exec_session_state_transfer(xsignal_client_st& client, std::shared_ptr<xsignal_session> session,
                                                   xstate_event_t event, const char* origin) {
    if (!session || session->closed) return -1;
    // Taken before the transfer, because the checks after it compare the old state with the new
    // one. An id out of range is only logged here; the row lookup then gives null and the call
    // returns -1.
    const int32_t stateId = session->state.id;
    if (stateId < 0 || stateId >= kSessionStateCount) {
        XSIG_LOGE("get_session_state_transfers: unknown state [%d], origin=[%s]", stateId, origin);
    }
    // (An unanswered re-enter of a session being left is no such case: its socket is open, and
    // its row sends the exit on it.)
    if (session->exitPending &&
        (stateId == XSESSION_STATE_RETRYING || stateId == XSESSION_STATE_REOPENING ||
         stateId == XSESSION_STATE_REENTERING) &&
        (event == XSTATE_EVENT_CONN_DOWN || event == XSTATE_EVENT_ENTER_RSP_FAIL ||
         (event == XSTATE_EVENT_TIMEOUT && stateId != XSESSION_STATE_REENTERING))) {
        // Leaving, and the socket did not come back (or the server no longer knows the session):
        // nothing to send the exit on, and no reconnect to try. A refused re-enter leaves nothing
        // to leave; otherwise the close says that the exit did not go out.
        XSIG_LOGE("conn [%s]: exit not sent, the socket did not come back (%s in %s)", session->connId().c_str(),
                  xstate_event_name(event), session->state.name);
        if (event != XSTATE_EVENT_ENTER_RSP_FAIL) session->exitNotSent = XSIG_ERR_NOT_CONNECTED;
        // The state is set to `closed` before the session is closed, the same order that the other
        // closing paths in this function keep.
        xstate_enter(session->state, *get_session_state_info(XSESSION_STATE_CLOSED));
        xsignal_client_close_session(client, session);
        return 0;
    }
    if (stateId == XSESSION_STATE_RETRYING && event == XSTATE_EVENT_TIMEOUT) {
        // Checked before the count goes up, so exactly SESSION_RECONNECT_MAX_ATTEMPTS reopens are
        // tried and the timeout after the last one ends the session with a passive exit.
        if (session->reconnectAttempts >= SESSION_RECONNECT_MAX_ATTEMPTS) {
            XSIG_LOGE("conn [%s]: no re-enter after %d reopens, giving up", session->connId().c_str(),
                      session->reconnectAttempts);
            xsignal_passive_exit(client, session, XSIG_ERR_CONNECT_TIMEOUT);
            xstate_enter(session->state, *get_session_state_info(XSESSION_STATE_CLOSED));
            xsignal_client_close_session(client, session);
            return 0;
        }
        // Counted before the socket is asked for, so the next wait is already longer if this
        // reopen fails: the first loss waits for the base delay, and the loss after one reopen for
        // twice that, up to the cap.
        ++session->reconnectAttempts;
    }
    int32_t status = execStateTransfer(client, "session", *session, session->connId(), &get_session_state_info, event,
                                       origin, get_session_state_transfers(stateId));
    // Entering `retrying` has just copied the fixed timeout from the table, so the backoff must be
    // written over it afterwards. An event that leaves the session in `retrying` does not draw a
    // new delay.
    if (session->state.id == XSESSION_STATE_RETRYING && stateId != XSESSION_STATE_RETRYING) {
        session->state.timeout = nextRetryDelayMs(session->reconnectAttempts);
    }
    // Only a completed re-enter clears the count. A socket that opens but drops before the enter
    // is answered still counts towards the limit, so such a cycle comes to an end.
    if (stateId == XSESSION_STATE_REENTERING && session->state.id == XSESSION_STATE_ENTERED) {
        session->reconnectAttempts = 0;
    }
    // Covers each row that ends in `closed`, whether the engine entered it or the action did, so
    // the actions do not have to close the session themselves.
    if (session->state.id == XSESSION_STATE_CLOSED) xsignal_client_close_session(client, session);
    return status;
}

// Needs no follow-up steps like those of the session: the rows and rtcRetrying hold all the retry
// behaviour, and the timeouts from the table are used unchanged. A null rtc gives -1.
int32_t xsignal_client_exec_rtc_state_transfer(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                               xstate_event_t event, const char* origin) {
    if (!rtc) return -1;
    const int32_t stateId = rtc->state.id;
    if (stateId < 0 || stateId >= kRtcStateCount) {
        XSIG_LOGE("get_rtc_state_transfers: unknown state [%d], origin=[%s]", stateId, origin);
    }
    return execStateTransfer(client, "rtc", *rtc, rtc->id, &get_rtc_state_info, event, origin,
                             get_rtc_state_transfers(stateId));
}

}  // namespace quorvel::xsig
