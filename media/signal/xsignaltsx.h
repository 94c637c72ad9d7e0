#pragma once
// Requests and transactions: every frame the client sends leaves through xsignal_client_send_tsx,
// which closes the body with the envelope ("sessId", "tsxTime", "tsxId"), logs it (secrets
// blanked), keeps a transaction when an answer is expected and hands the text to the host.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/xsignalclient.h"

namespace quorvel::xsig {

using JsonBuffer = rapidjson::StringBuffer;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// A random letter 'a' to 'z' from the system's random source (getrandom, read in batches).
int generate_random_char();

// A new transaction id "<prefix>-<counter>-<four letters>": the prefix is drawn once per
// process, the counter is process-wide and atomic (1 first). The buffer form writes at most 31
// characters and a zero, and returns the length.
std::string xsig_new_tsx_id();
size_t xsig_format_tsx_id(char* out);  // `out` has room for 32 bytes

// The local wall-clock time as "YYYY-MM-DD hh:mm:ss.mmm" (buffer form as above).
std::string xsig_tsx_time();
size_t xsig_format_tsx_time(char* out);  // `out` has room for 32 bytes

// Closes the open request object in `writer` with the envelope and sends it. An empty `tsxId`
// asks for a new one. With `answerExpected` the request is kept (the session keeps at most
// MAX_PENDING_TSX_PER_SESSION; the oldest is dropped with a log line). Returns the host's result.
int32_t xsignal_client_send_tsx(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                JsonWriter& writer, JsonBuffer& buffer, bool answerExpected,
                                const std::string& tsxId = std::string());

// {"op": op, "cver": cver} as an answered request; op is 1000 (getC) or 100 (keep-alive).
int32_t xsignal_client_send_getc_common(xsignal_client_st& client, std::shared_ptr<xsignal_session> session,
                                        int32_t op);

// {"op", "memId", "arg", ["result" when op is 1001]} to one member, without a transaction.
int32_t xsignal_client_send_member(xsignal_client_st& client, std::shared_ptr<xsignal_session> session,
                                   int32_t op, const std::string& memId, const std::string& payload,
                                   const std::string& tsxId, int32_t result);

// The answer to a server request: {"op":1001,"result","tsxId",["sessId"]}; no transaction.
int32_t xsignal_client_send_rsp(xsignal_client_st& client, std::shared_ptr<xsignal_session> session,
                                int32_t result, const std::string& tsxId);

// The host's member messages ("sendCustom", "sendRCtrl"), read from the request text.
int32_t xsignal_client_send_ctrl(xsignal_client_st& client, const char* request, std::ostream& err);

// Takes the transaction `tsxId` out of the session's table; nullptr (with the error text on
// `err`) when the table has none.
std::unique_ptr<xsignal_tsx> xsignal_session_take_tsx(xsignal_session& session, const std::string& tsxId,
                                                      std::ostream& err);

// The rtc block of a request: SDP part (fires sent-sdp), candidates, call context.
void xsignal_client_write_sdp_field(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                    JsonWriter& writer);
void xsignal_client_write_cands_field(std::vector<std::string>& cands, JsonWriter& writer);
void xsignal_client_write_rtc_field(xsignal_client_st& client, std::shared_ptr<xsignal_rtcconn> rtc,
                                    JsonWriter& writer);

}  // namespace quorvel::xsig
