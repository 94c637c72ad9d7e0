#pragma once
/* The C entry points of the media layer (usable from C and C++): an embedding application calls
 * these without the object interface. Functions return 0 for success and -1 for failure unless
 * their comment says otherwise; callbacks are plain function pointers, and a registration
 * replaces the previous one. The library binds its own calls to these functions inside itself,
 * so a function of the same name in the application does not replace them. */

#include <stdint.h>
#include <stdio.h>

#include "include/lumatrine/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- small utilities --- */

/* Wall-clock milliseconds since 1970 (from the media clock). */
QV_EXPORT int64_t get_timestamp_ms(void);

/* An IPv4 UDP socket bound to every local address and the port's low 16 bits; -1 on failure. */
QV_EXPORT int32_t create_udp_socket(int32_t port);

/* Reads one record {tag: 4 bytes LE, length: 4 bytes LE signed, value} from `file` into `buffer`.
 * 0 on success (length and tag written); -11 short tag, -12 short length, -1000 a length that is
 * negative, larger than `capacity` or larger than what is left of the file, -13 short value.
 * The out parameters are written only on success. */
QV_EXPORT int32_t read_tlv(FILE* file, void* buffer, int32_t capacity, int32_t* length_out, int32_t* tag_out);

/* A rate-limited percentage meter; the caller sets `interval` and zeroes the rest first. */
typedef struct avrpercent_st {
    double percent;
    int64_t interval;
    int64_t last_value;
    int64_t last_total;
    int64_t last_time;
} avrpercent_st;

QV_EXPORT double avrpercent_update(avrpercent_st* state, int64_t value, int64_t total);

/* --- the media engine's log --- */

/* Receives one finished line: severity (4 error, 3 warning, 2 information, lower more verbose),
 * text (ends with a line feed, NUL-terminated) and its length in bytes without the terminator.
 * Called on whatever thread finishes a line, possibly several at once. */
typedef void (*rtc_log_func)(int32_t severity, const char* text, int32_t length);

/* Installs the hook; null removes it. */
QV_EXPORT void rtc_set_log_func(rtc_log_func hook);

/* printf-style line written into the engine's log at severity 4. The text is formatted into a
 * 512-byte buffer; a longer line is cut (noted once per process). */
QV_EXPORT void rprintlogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* --- the media configuration store --- */

QV_EXPORT int32_t xmedia_get_int_config(const char* name);
QV_EXPORT int32_t xmedia_set_int_config(const char* name, int32_t value);
/* The text stays readable for the life of the process. */
QV_EXPORT const char* xmedia_get_str_config(const char* name);
/* A heap copy (released with free), or null when empty or unknown. */
QV_EXPORT char* xmedia_get_str_config_copy(const char* name);
QV_EXPORT int32_t xmedia_set_str_config(const char* name, const char* value);
QV_EXPORT int32_t xmedia_set_doc_dir(const char* directory);
QV_EXPORT const char* xmedia_get_doc_dir(void);
/* A negative value only reads; any other value is stored. Each returns the value after the call. */
QV_EXPORT int32_t xmedia_get_set_enable_send_xbwe(int32_t value);
QV_EXPORT int32_t xmedia_get_set_enable_send_xbwe_dump(int32_t value);
QV_EXPORT int32_t xmedia_get_set_enable_recv_xbwe(int32_t value);
QV_EXPORT int32_t xmedia_get_set_enable_recv_xbwe_dump(int32_t value);
QV_EXPORT const char* xmedia_get_version(void);

/* --- echo control --- */

/* The mobile echo control's configuration: comfort noise 0 or 1, routing mode 0..4. */
typedef struct AecmConfig {
    int16_t cngMode;
    int16_t echoMode;
} AecmConfig;

/* Results of `WebRtcAecm_set_config`. */
enum { AECM_UNINITIALIZED_ERROR = 12002, AECM_BAD_PARAMETER_ERROR = 12004 };

/* -1 for a null instance, 12002 when it is not initialised, 12004 for a comfort-noise flag other
 * than 0 or 1 or a routing mode outside 0..4 (the flag is stored before the mode is checked), 0 on
 * success (logged "<aecmc>[I]|%p| echoMode = %d", parameters set). */
QV_EXPORT int32_t WebRtcAecm_set_config(void* aecmInst, AecmConfig config);

/* --- the H.264 plug-in over OpenH264 --- */

/* Registers the library's own H.264 plug-in (the RTC layer does it once at its start). */
QV_EXPORT int32_t avplugin_h264_init(void);
/* Sets the dump folder for codecs started from now on; null switches dumps off again. */
QV_EXPORT int32_t avplugin_h264_set_dir(const char* directory);

/* --- the RTC layer --- */

QV_EXPORT int32_t RtcConnectionCtrlSetVideoParameter(void* unused1, void* unused2, int32_t fps);
QV_EXPORT void RtcConnectionEnableH264(int32_t enable);
/* Pushes one raw local video frame into the shared camera, from where it reaches every
 * connection that captures from it. */
QV_EXPORT void lapi_register_input_local_video(void* unused1, void* unused2, uint64_t width, uint64_t height,
                                               int32_t format, const void* data, uint64_t size, int32_t rotation);

/* A capture hooker: (user value, the capturing object, the picture); non-zero means the hooker
 * consumed the picture. */
typedef int32_t (*lapi_platform_video_func)(void* user, void* capturer, const void* pixelBuffer);
QV_EXPORT void lapi_register_local_platform_video(void* user, lapi_platform_video_func callback);

/* --- the conference signalling client --- */

typedef struct xsignal_client_json_st xsignal_client_json_st;

/* Event sink: the event JSON, a reply buffer of 16384 bytes and its length (0 on entry). The
 * result is the event's status (0 accepts). */
typedef int32_t (*xsignal_json_invoke_func)(xsignal_client_json_st* agent, void* context, const char* event,
                                            int32_t eventLength, char* reply, int32_t* replyLength);
/* Frame sink: write `frame` on the WebSocket of `connId`; the result goes back to the sender. */
typedef int32_t (*xsignal_json_send_func)(xsignal_client_json_st* agent, void* context, const char* connId,
                                          int32_t connIdLength, const char* frame, int32_t frameLength);
typedef void (*xsignal_json_log_func)(const char* text, int len);

QV_EXPORT xsignal_client_json_st* xsignal_client_json_create(void* context, xsignal_json_invoke_func invoke,
                                                             xsignal_json_send_func send);
/* `replyLength` holds the reply buffer's capacity on entry and the reply's length on return
 * (a terminating zero follows when it fits). A reply that does not fit becomes
 * {"op":"rsp","status":-1} (or length 0 when even that does not fit) and the result is -1. */
QV_EXPORT int32_t xsignal_client_json_req(xsignal_client_json_st* agent, const char* request, int32_t requestLength,
                                          char* reply, int32_t* replyLength);
QV_EXPORT int32_t xsignal_client_json_recv_string(xsignal_client_json_st* agent, const char* connId,
                                                  int32_t connIdLength, const char* frame, int32_t frameLength);
/* Deletes the agent. Called from inside one of the agent's own call-backs, the delete is deferred
 * until the request (or received frame) that raised the call-back returns; the agent must not be
 * used after the delete either way. */
QV_EXPORT void xsignal_client_json_delete(xsignal_client_json_st* agent);
/* Installs the function that receives every signalling log line; null restores the default
 * (standard output). Returns 0. */
QV_EXPORT int xsignal_set_log_func(xsignal_json_log_func func);

#ifdef __cplusplus
}
#endif
