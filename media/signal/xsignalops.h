#pragma once
// What the client does on behalf of the host (join, publish, subscribe, local SDP and
// candidates, exit, rtc updates), the mirror of the conference's members and streams, and the
// handling of every frame the server sends.
//
// Sessions, rtcs, members and streams are always looked up again by id after anything that
// may have raised an event: the host's answer to an event may close any of them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "media/signal/xsignalclient.h"

namespace quorvel::xsig {

// ---- Operations ------------------------------------------------------------------------------

// The "tryTicket" request: creates the session and starts the join. 0 or -108, -122, -500,
// (each failure also raised as event 1004).
int32_t xsignal_client_try_ticket(xsignal_client_st& client, const char* request, std::ostream& err);

// Makes a publishing rtc of the session from the rtc fields of a request. `rtcId` empty asks
// for a generated id. 0 with `out` set, 0 with `out` empty (nothing to make), or an error.
int32_t xsignal_client_new_my_rtc(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                  const XProtoRtcBase& fields, std::shared_ptr<xsignal_rtcconn>& out,
                                  const std::string& rtcId, rtc_mode_t mode, bool offerAllowed);

// A new generated rtc id "rtc-<counter>-<three letters>" (the counter is process-wide).
std::string xsig_new_rtc_id();

int32_t xsignal_client_subscribe(xsignal_client_st& client, const char* request, std::ostream& err);
xsignal_subscription& xsignal_client_new_subsr(xsignal_client_st& client, xsignal_rtcconn& rtc,
                                               xsignal_session& session, const std::string& streamId,
                                               const std::string& subsrId);
int32_t xsignal_client_unsubscribe(xsignal_client_st& client, const std::string& connId, const std::string& subsrId);
int32_t xsignal_client_update_subscribe(xsignal_client_st& client, const char* request, std::ostream& err);
// Leaves the session. 0 when the exit went out on an open socket (or the server no longer knows
// the session); with the socket lost the exit waits for it to reopen and the re-enter, and
// `pending` (when given) is set: the session's close then tells how it went (event 1008's number:
// 0, or the code below). A session that closed at once without its exit gives
// XSIG_ERR_NOT_CONNECTED (XSIG_ERR_NO_NET without a network); an unknown one
// XSIG_ERR_NONE_EXIST_SESSION.
int32_t xsignal_client_exit(xsignal_client_st& client, const std::string& connId, int32_t reason,
                            bool* pending = nullptr);

int32_t xsignal_client_conn_opened(xsignal_client_st& client, const std::string& connId);
int32_t xsignal_client_conn_failed(xsignal_client_st& client, const std::string& connId);
int32_t xsignal_client_conn_closed(xsignal_client_st& client, const std::string& connId);

int32_t xsignal_client_set_local_sdp_json(xsignal_client_st& client, const std::string& rtcId, const char* request,
                                          std::ostream& err);
int32_t xsignal_client_set_local_cand_json(xsignal_client_st& client, const std::string& rtcId,
                                           const std::string& cand);

int32_t xsignal_client_check_send_rtc(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc,
                                      const char* origin);
int32_t xsignal_client_send_termc(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                  const std::shared_ptr<xsignal_rtcconn>& rtc);
int32_t xsignal_client_send_pubsub_common(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                          const std::shared_ptr<xsignal_rtcconn>& rtc, int32_t op);
// The "rtcUpd" request: the rtc takes the video-off and audio-off values given and the server is
// told at once while the session is entered. When it cannot be told now (the socket is lost, or
// the send was refused) the result is XSIG_ERR_NOT_CONNECTED and the values are kept: the
// session tells the server once it has re-entered (xsignal_client_send_changed_rtc_states).
int32_t xsignal_client_update_rtc(xsignal_client_st& client, const char* request, std::ostream& err);
// Once an enter or a re-enter is answered: a stream-control update for each publishing rtc of the
// session whose description went out and whose values differ from those the server was last given.
void xsignal_client_send_changed_rtc_states(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session);
int32_t xsignal_process_onstreamctrl(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                     const JsonValue& message, std::ostream& err);

// ---- Point-to-point -------------------------------------------------------------------------

void xsignal_client_p2p_add_member(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                   const xsignal_member& member);
void xsignal_client_p2p_sel_peer(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                 const std::string& memId);
int32_t xsignal_client_p2p_send_other_device(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                             const std::string& memId);
int32_t xsignal_client_p2p_check_rtc(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc);
int32_t xsignal_client_p2p_check_peer(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc,
                                      const std::string& memId);
// Sends one payload to every peer of the rtc after the peer check; -1 without peers.
int32_t xsignal_client_p2p_send_to_peers(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc,
                                         const std::string& payload);
// A point-to-point payload (server op 1004) received on `session`.
int32_t xsignal_process_p2p_msg(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                const JsonValue& frame, std::ostream& err);

// ---- Quality and setup notices ---------------------------------------------------------------

// Raises the one-time publish (123) and subscribe (124) setup notices once the rtc has a
// connection type; in a "live" session a type-2 publish cancels the first type-2 subscription.
void xsignal_client_check_rtc_setup(xsignal_client_st& client, const std::shared_ptr<xsignal_rtcconn>& rtc);
// One "rtcStatis" report: setup check, quality update at `now` (ms), notice 122 when due.
int32_t xsignal_client_rtc_stati(xsignal_client_st& client, const XProtoInvokeRtcStati& report, int64_t now);

// ---- Members and streams ---------------------------------------------------------------------

// Fills `list` from a JSON array of codec names ("VP8" when it ends up empty). A null `field`
// (key absent or null) counts as an empty array. -1 on an element that is not a string.
int xsignal_client_parse_vcodecs(const char* label, const JsonValue* field, xsignal_vcodec_list& list);
std::shared_ptr<xsignal_member> xsignal_client_parse_mem(const JsonValue& value, std::ostream& err);
int32_t xsignal_client_parse_and_merge(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                       const JsonValue* mems, const JsonValue* streams, int32_t cver,
                                       std::ostream& err);
void xsignal_client_merge(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                          std::map<std::string, std::shared_ptr<xsignal_member>>& newMembers,
                          std::map<std::string, std::shared_ptr<xsignal_stream>>& newStreams, int32_t cver);
bool xsignal_client_check_add_member(xsignal_client_st& client, xsignal_session& session,
                                     const std::shared_ptr<xsignal_member>& member);
bool xsignal_client_check_add_stream(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                     const std::shared_ptr<xsignal_stream>& stream);
void xsignal_client_remove_stream(xsignal_client_st& client, xsignal_session& session, const std::string& streamId);
void xsignal_client_inc_vcodec_counter(const xsignal_vcodec_list& memberCodecs, xsignal_vcodec_list& table,
                                       int32_t delta);
// Event 1030, 1032 or 1034 for a stream; the owner's name is looked up by member id.
int32_t xsignal_client_stream_event(xsignal_client_st& client, const xsignal_session& session, int32_t id,
                                    const xsignal_stream& stream);

// ---- Receive dispatch ------------------------------------------------------------------------

// One text frame of session `connId`. Both texts are taken by their lengths; an embedded zero
// makes the frame a parse error. 0 or a negative code.
int32_t xsignal_client_recv_string(xsignal_client_st& client, const char* connId, size_t connIdLength,
                                   const char* frame, size_t frameLength);
// The rtc part of an answer or a server request; the rtc must be one of `session`'s.
int32_t xsignal_client_process_recv_common(xsignal_client_st& client, const std::shared_ptr<xsignal_session>& session,
                                           const JsonValue& message, std::ostream& err);

}  // namespace quorvel::xsig
