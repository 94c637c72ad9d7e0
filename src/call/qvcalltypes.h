#pragma once
// Numbers and key texts of one-to-one call signalling, shared by the records, the sessions, the
// call manager and the call API.
//
// Every enumeration has a fixed underlying type: values read from the wire that are outside the
// list stay representable and are compared, never trusted.

#include <cstdint>

namespace quorvel {

namespace qvcall {

// Call type.
enum Type : int32_t {
    VOICE = 0,
    VIDEO = 1,
};

// Why a call ended; the same numbers travel as the body's end reason.
enum EndReason : int32_t {
    HANGUP = 0,
    NORESPONSE = 1,
    REJECT = 2,
    BUSY = 3,
    FAIL = 4,
    UNSUPPORTED = 5,
    OFFLINE = 6,
};

// Pause or resume of local voice or video.
enum StreamControlType : int32_t {
    PAUSE_VOICE = 0,
    RESUME_VOICE = 1,
    PAUSE_VIDEO = 2,
    RESUME_VIDEO = 3,
};

// Network status of a call as its listeners see it.
enum NetworkStatus : int32_t {
    NETWORK_NORMAL = 0,
    NETWORK_POOR = 1,
    NETWORK_DISCONNECTED = 2,
};

// The "op" of a signalling record.
enum SignalOp : int32_t {
    OP_CALL_REQUEST = 0,
    OP_CONF_TICKET = 3,
    OP_PING = 100,
    OP_PONG = 101,
    OP_CALLER_INITIATE = 102,
    OP_CALLEE_INITIATE = 104,
    OP_CANDIDATES = 105,
    OP_CALLEE_ANSWER = 106,
    OP_TERMINATE = 107,
    OP_CONF_INVITE = 202,
    OP_STREAM_CONTROL = 400,
};

// The protocol version every written record declares.
inline constexpr const char* g_callVersion = "2.0.0";

// Keys of the JSON content of a record. They live in their own namespace so that the short,
// generic names cannot clash with other names or macros.
namespace keys {
inline constexpr const char* VERSION = "version";
inline constexpr const char* CALL_VERSION = "callVersion";
inline constexpr const char* RESULT = "result";
inline constexpr const char* OP = "op";
inline constexpr const char* RTC_ID = "rtcId";
inline constexpr const char* TSX_ID = "tsxId";
inline constexpr const char* SERCALL_ID = "sessId";
inline constexpr const char* CONF_ID = "confrId";
inline constexpr const char* NONCE = "nonce";
inline constexpr const char* ADMIN_TOKEN = "admtok";
inline constexpr const char* TICKET = "ticket";
inline constexpr const char* SPONSOR = "sponsor";
inline constexpr const char* SDP = "sdp";
inline constexpr const char* CANDS = "cands";
inline constexpr const char* ANSWER = "ans";
inline constexpr const char* PRANSWER = "expr";
inline constexpr const char* PUBS = "pubS";
inline constexpr const char* CTX = "ctx";
inline constexpr const char* EXT = "ext";
inline constexpr const char* NAME = "name";
inline constexpr const char* VOICE = "audio";
inline constexpr const char* VIDEO = "video";
inline constexpr const char* TYPE = "type";
inline constexpr const char* CONFERENCE = "confr";
inline constexpr const char* RTC_CONFIG = "rtcCfg";
inline constexpr const char* RTC_CONFIG2 = "rtcCfg2";
inline constexpr const char* FLAG = "rtFlag";
inline constexpr const char* KEY = "rtKey";
inline constexpr const char* SER_NAME = "peer";
inline constexpr const char* IS_ONLINE = "online";
inline constexpr const char* CALL_MODE = "cmode";
inline constexpr const char* PASSWORD = "password";
// Members of a call request, a terminate's report and a ticket request.
inline constexpr const char* PUSH = "push";
inline constexpr const char* STATISTICS = "statistics";
inline constexpr const char* IS_CREATE = "isCreate";
inline constexpr const char* STATUS = "status";
inline constexpr const char* LENGTH = "length";
inline constexpr const char* IS_CALLER = "isCaller";
inline constexpr const char* NET_TYPE = "netType";
inline constexpr const char* RTC_REPORT = "rtcrpt";
}  // namespace keys

}  // namespace qvcall

// Conference-administration REST operations.
enum QVMediaRestOp : int32_t {
    MEDIA_REST_TICKET = 0,
    MEDIA_REST_CHANGE_ROLES = 1,
    MEDIA_REST_KICK_MEMBER = 2,
    MEDIA_REST_DISBAND_CONFERENCE = 3,
    MEDIA_REST_SELECT_CONFERENCE = 4,
};

}  // namespace quorvel
