#pragma once
// The exported plain interface of the signalling client: JSON requests in, one JSON reply out,
// received frames in, JSON events and outgoing frames through two host call-backs.
//
// Every text crosses with its length and is read by that length only (WebSocket data carries
// no terminating zero); an embedded zero makes the text invalid. The caller gives the reply
// buffer's capacity in the in/out length. All calls come from one serial queue; a call made
// from inside one of the agent's own call-backs is refused with -1.

#include <cstdint>
#include <string>

#include "include/lumatrine/export.h"

extern "C" {

typedef struct xsignal_client_json_st xsignal_client_json_st;

// Event sink: the event JSON, a reply buffer of XSIG_EVENT_REPLY_BYTES bytes and its length
// (0 on entry). The result is the event's status (0 accepts).
typedef int32_t (*xsignal_json_invoke_func)(xsignal_client_json_st* agent, void* context, const char* event,
                                            int32_t eventLength, char* reply, int32_t* replyLength);
// Frame sink: write `frame` on the WebSocket of `connId`; the result goes back to the sender.
typedef int32_t (*xsignal_json_send_func)(xsignal_client_json_st* agent, void* context, const char* connId,
                                          int32_t connIdLength, const char* frame, int32_t frameLength);
typedef void (*xsignal_json_log_func)(const char* text, int len);

QV_EXPORT xsignal_client_json_st* xsignal_client_json_create(void* context, xsignal_json_invoke_func invoke,
                                                             xsignal_json_send_func send);
// `replyLength` holds the reply buffer's capacity on entry and the reply's length on return
// (a terminating zero follows when it fits). A reply that does not fit becomes
// {"op":"rsp","status":-1} (or length 0 when even that does not fit) and the result is -1.
QV_EXPORT int32_t xsignal_client_json_req(xsignal_client_json_st* agent, const char* request, int32_t requestLength,
                                          char* reply, int32_t* replyLength);
QV_EXPORT int32_t xsignal_client_json_recv_string(xsignal_client_json_st* agent, const char* connId,
                                                  int32_t connIdLength, const char* frame, int32_t frameLength);
// Deletes the agent. Called from inside one of the agent's own call-backs, the delete is deferred
// until the request (or received frame) that raised the call-back returns; the agent must not be
// used after the delete either way.
QV_EXPORT void xsignal_client_json_delete(xsignal_client_json_st* agent);
QV_EXPORT int xsignal_set_log_func(xsignal_json_log_func func);
}
