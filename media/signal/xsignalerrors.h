#pragma once
// Status codes of the signalling client and their fixed short texts.

#include <cstdint>

namespace quorvel::xsig {

enum XSignalError : int32_t {
    XSIG_OK = 0,
    XSIG_ERR_UNKNOWN = -1,
    XSIG_ERR_INVALID_ARG = -102,
    XSIG_ERR_CANCEL = -106,
    XSIG_ERR_NO_NET = -108,
    XSIG_ERR_NOT_CONNECTED = -109,
    XSIG_ERR_CONNECT_TIMEOUT = -112,
    XSIG_ERR_JOIN_TIMEOUT = -113,
    XSIG_ERR_ALREADY_JOIN = -122,
    XSIG_ERR_ALREADY_PUBLISH = -123,
    XSIG_ERR_ALREADY_SUBSCRIBE = -124,
    XSIG_ERR_NONE_EXIST_SESSION = -142,
    XSIG_ERR_NONE_EXIST_PUBLISH = -143,
    XSIG_ERR_NONE_EXIST_SUBSCRIBE = -144,
    XSIG_ERR_NON_EXIST_STREAM = -145,
    XSIG_ERR_REASON_BASE = -400,
    XSIG_ERR_INVALID_TICKET = -500,
    XSIG_ERR_EXPIRED_TICKET = -502,
    XSIG_ERR_EXPIRED_SESSION = -504,
    XSIG_ERR_NON_EXIST_CONFERENCE = -506,
    XSIG_ERR_UNSUPPORTED = -507,
    // Ends the table; never a status.
    XSIG_ERR_TABLE_END = -99999,
};

struct IntStringPair {
    int32_t code;
    const char* text;
};

// The table entry of a code, or nullptr when the table has none.
const IntStringPair* get_error_pair(int32_t code);

// The text of a code; "unknown-error" for a code the table does not hold.
const char* get_error_string(int32_t code);

// The whole table in its order, terminator included, and its length.
const IntStringPair* error_table(int* count);

}  // namespace quorvel::xsig
