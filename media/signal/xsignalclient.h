#pragma once
// The signalling client record and the operations on sessions and rtcs that its machines use.
//
// The client owns no thread, socket, timer or lock: the host drives every call from one serial
// queue, and both hooks (frames out, events out) run synchronously on the caller's stack. Time
// work runs only in xsignal_client_timer_check, which the host calls about once a second.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/signal/xsignalrecords.h"

namespace quorvel::xsig {

// Event ids raised to the host.
enum xsignal_event_id : int32_t {
    XSIG_EV_OPEN_CONN = 1002,
    XSIG_EV_JOIN_RESULT = 1004,
    XSIG_EV_PASSIVE_EXIT = 1005,
    XSIG_EV_SESSION_CLOSED = 1008,
    XSIG_EV_MEMBER_ENTER = 1020,
    XSIG_EV_MEMBER_EXIT = 1022,
    XSIG_EV_STREAM_ADD = 1030,
    XSIG_EV_STREAM_REMOVE = 1032,
    XSIG_EV_STREAM_UPDATE = 1034,
    XSIG_EV_RTC_OPEN = 1040,
    XSIG_EV_RTC_CONFIG = 1041,
    XSIG_EV_RTC_CLOSE = 1042,
    XSIG_EV_RTC_CAPTURE_MIC = 1043,
    XSIG_EV_RTC_MAIN_PUB = 1044,
    XSIG_EV_BIND_SUBSR = 1046,
    XSIG_EV_UNBIND_SUBSR = 1047,
    XSIG_EV_BIND_PUB = 1048,
    XSIG_EV_UNBIND_PUB = 1049,
    XSIG_EV_CREATE_OFFER = 1050,
    XSIG_EV_REMOTE_SDP = 1053,
    XSIG_EV_REMOTE_CAND = 1054,
    XSIG_EV_CAMERA_CTRL = 1056,
    XSIG_EV_NOTICE = 1058,
    XSIG_EV_ROLE_CHANGED = 1059,
};

// Notice numbers of event 1058.
enum xsignal_notice_t : int32_t {
    XSIG_NOTICE_DISCONNECT = 120,
    XSIG_NOTICE_RECONNECT = 121,
    XSIG_NOTICE_POOR_QUALITY = 122,
    XSIG_NOTICE_PUB_SETUP = 123,
    XSIG_NOTICE_SUB_SETUP = 124,
    XSIG_NOTICE_CUSTOM_MSG = 126,
    XSIG_NOTICE_CTRL_MSG = 127,
    XSIG_NOTICE_MEMBER_LEFT = 181,
    XSIG_NOTICE_CAMERA_FAIL = 201,
    XSIG_NOTICE_MIC_FAIL = 202,
};

// One event for the host: id, session, argument text (absent when none) and number, and the
// extra members of that event in writing order.
struct xsignal_event {
    using Value = std::variant<int64_t, std::string>;

    int32_t id = 0;
    std::string connId;
    std::optional<std::string> argStr;
    int64_t argInt = 0;
    std::vector<std::pair<std::string, Value>> extras;

    // Room for the extra members of the larger events (1030: eight) in one allocation.
    xsignal_event() { extras.reserve(8); }

    xsignal_event& add(std::string key, int64_t value) {
        extras.emplace_back(std::move(key), value);
        return *this;
    }
    xsignal_event& add(std::string key, std::string value) {
        extras.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    // The extra member `key`, or nullptr.
    const Value* extra(const std::string& key) const;
};

// What the client asks of its host.
class xsignal_client_hooks {
public:
    virtual ~xsignal_client_hooks() = default;
    // Write `text` on the WebSocket of session `connId`; the result is the send's result.
    virtual int32_t sendString(const std::string& connId, const char* text, size_t length) = 0;
    // Take an event; 0 accepts it, anything else makes the raiser undo its step.
    virtual int32_t sessionEvent(const xsignal_event& event) = 0;
};

struct xsignal_client_st {
    explicit xsignal_client_st(xsignal_client_hooks* hooks) : hooks(hooks) {}
    xsignal_client_st(const xsignal_client_st&) = delete;
    xsignal_client_st& operator=(const xsignal_client_st&) = delete;

    xsignal_client_hooks* hooks;
    std::map<std::string, std::shared_ptr<xsignal_session>> sessions;
    std::map<std::string, std::shared_ptr<xsignal_rtcconn>> rtcs;
    std::optional<std::string> mainPubRtcId;
    int32_t netStatus = 0;
    int32_t audioCaptureTaken = 0;
    int32_t subsrAudioMix = 0;
};

// ---- Events ----------------------------------------------------------------------------------

int32_t xsignal_client_raise_event(xsignal_client_st& client, xsignal_event event);
// Event 1058 with its number, text and the two argument texts.
int32_t xsignal_client_notice(xsignal_client_st& client, const xsignal_session& session, int32_t number,
                              const std::string& text, const std::string& arg2 = "", const std::string& arg3 = "");

// ---- Sessions --------------------------------------------------------------------------------

std::shared_ptr<xsignal_session> xsignal_client_get_session(const xsignal_client_st& client, const std::string& connId);
// Closes every rtc of the session and frees its streams and members (no member or stream events).
void xsignal_client_clean_session(xsignal_client_st& client, std::shared_ptr<xsignal_session> session);
// Cleans the session, raises 1008, takes it out of the client's map. Runs once per session.
void xsignal_client_close_session(xsignal_client_st& client, std::shared_ptr<xsignal_session> session);
// Stores the reason, cleans the session and raises 1005 with the reason's text.
void xsignal_passive_exit(xsignal_client_st& client, std::shared_ptr<xsignal_session> session, int32_t reason);

// ---- Rtcs ------------------------------------------------------------------------------------

// Creates an rtc of the session and enters it in both maps; an existing id is logged and reused.
std::shared_ptr<xsignal_rtcconn> xsignal_client_new_rtc(xsignal_client_st& client,
                                                        std::shared_ptr<xsignal_session> session,
                                                        const std::string& rtcId);
// Looks an rtc up; with `remove` it also leaves the client's and its session's map.
std::shared_ptr<xsignal_rtcconn> xsignal_client_get_rtc(xsignal_client_st& client, const std::string& rtcId,
                                                        bool remove);
int32_t xsignal_client_open_rtc_offer(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                      bool offerAllowed);
int32_t xsignal_client_check_set_rtc_config(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                            bool offerAllowed);
int32_t xsignal_client_check_rtc_remote(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                        const std::string* cctx, const std::string& remoteSdp,
                                        std::vector<std::string>& remoteCands, const char* origin);
void xsignal_client_close_rtc(xsignal_client_st& client, const std::string& rtcId);
// The "config" text of event 1040 ("" when it would have no member).
std::string xsignal_rtc_open_config(const xsignal_rtcconn& rtc);

// Takes the subscription out of the session, raises 1047 and unbinds it from its rtc.
void xsig_close_subsr(xsignal_client_st& client, xsignal_session& session, const std::string& subsrId);

// ---- Periodic check --------------------------------------------------------------------------

// State time-outs of every rtc and session, and the keep-alive of entered sessions. Returns 0.
int32_t xsignal_client_timer_check(xsignal_client_st& client);

}  // namespace quorvel::xsig
