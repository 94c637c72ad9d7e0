#pragma once
// The table-driven state machines of the signalling client: one engine, two machines (session
// and rtc) sharing one event numbering.
//
// A machine is a list of rows per state; an event runs the action of the first row of the
// current state that names it. An action returns a status (non-zero keeps the state) and may
// clear the "normal" flag when it set the state itself. Entered-at times are steady
// milliseconds (quorvel::platform::Clock), so a step of the wall clock neither fires nor stalls
// a time-out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::xsig {

struct xsignal_client_st;
class xsignal_session;
class xsignal_rtcconn;

enum xstate_event_t : int32_t {
    XSTATE_EVENT_MIN_INFO = 1,
    XSTATE_EVENT_CONN_UP = 2,
    XSTATE_EVENT_CONN_DOWN = 3,
    XSTATE_EVENT_HAS_NET = 4,
    XSTATE_EVENT_NO_NET = 5,
    XSTATE_EVENT_USER_EXIT = 6,
    XSTATE_EVENT_EXIT_RSP = 7,
    XSTATE_EVENT_ENTER_RSP_OK = 8,
    XSTATE_EVENT_ENTER_RSP_FAIL = 9,
    XSTATE_EVENT_TIMEOUT = 11,
    XSTATE_EVENT_UP_STATE = 12,
    XSTATE_EVENT_TRYTKT = 14,
    XSTATE_EVENT_TRYTKT_PUB = 15,
    XSTATE_EVENT_SENT_SDP = 16,
    XSTATE_EVENT_CREATE_OFFER = 17,
    XSTATE_EVENT_SET_RSDP = 19,
    XSTATE_EVENT_ICE_CONN = 20,
    XSTATE_EVENT_ICE_DISCONN = 21,
    XSTATE_EVENT_ICE_FAIL = 22,
};

// The name rows and log lines use ("conn-up" ...); "unknown" for a value without one.
const char* xstate_event_name(xstate_event_t event);

enum xsignal_session_state_t : int32_t {
    XSESSION_STATE_NONE = 0,
    XSESSION_STATE_PREOPENRTC = 1,
    XSESSION_STATE_OPENING = 2,
    XSESSION_STATE_ENTERING = 3,
    XSESSION_STATE_ENTERED = 4,
    XSESSION_STATE_DISCONN = 5,
    XSESSION_STATE_OFFLINE = 6,  // reserved; no row reaches it
    XSESSION_STATE_RETRYING = 7,
    XSESSION_STATE_REOPENING = 8,
    XSESSION_STATE_REENTERING = 9,
    XSESSION_STATE_CLOSING = 10,
    XSESSION_STATE_CLOSED = 11,
    XSESSION_STATE_UNKNOWN = 12,
};

enum xsignal_rtc_state_t : int32_t {
    XRTC_STATE_NONE = 0,
    XRTC_STATE_OPENED = 1,
    XRTC_STATE_OFFERING = 2,
    XRTC_STATE_SENT_OFFER = 3,
    XRTC_STATE_NEGOING = 4,
    XRTC_STATE_SETUP = 5,
    XRTC_STATE_DISCONN = 6,
    XRTC_STATE_RETRYING = 7,
    XRTC_STATE_SET_ROFFER = 8,
    XRTC_STATE_ANSWERING = 9,
    XRTC_STATE_UNKNOWN = 10,
};

struct xstate_info {
    const char* name = "";
    int32_t id = 0;
    int64_t timeout = 0;    // milliseconds
    int64_t enteredAt = 0;  // steady milliseconds
};

// State infos by id; nullptr for an id without one (the session's 6, or out of range).
const xstate_info* get_session_state_info(int32_t id);
const xstate_info* get_rtc_state_info(int32_t id);

template <class Obj>
struct xstate_transfer {
    using Action = int32_t (*)(xsignal_client_st& client, Obj& obj, const xstate_transfer& row, int& normal);
    std::string name;  // "<from> -|<event>|-> <to>"
    int32_t from;
    xstate_event_t event;
    int32_t to;
    Action action;
};

using xsession_transfer = xstate_transfer<xsignal_session>;
using xrtc_transfer = xstate_transfer<xsignal_rtcconn>;

// Row lists by state id (nullptr when the state has none).
const std::vector<xsession_transfer>* get_session_state_transfers(int32_t stateId);
const std::vector<xrtc_transfer>* get_rtc_state_transfers(int32_t stateId);

// Runs the session machine; a session that reaches "closed" is closed and leaves the client's
// map at once (its record lives on while callers still hold it). Returns the action's status,
// 0 when no row names the event, -1 when the state has no rows.
int32_t xsignal_client_exec_session_state_transfer(xsignal_client_st& client, std::shared_ptr<xsignal_session> session,
                                                   xstate_event_t event, const char* origin);

// Runs the rtc machine (same results).
int32_t xsignal_client_exec_rtc_state_transfer(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                               xstate_event_t event, const char* origin);

// Puts an object into a state (entered now).
void xstate_enter(xstate_info& current, const xstate_info& info);

}  // namespace quorvel::xsig
