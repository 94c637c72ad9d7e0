#pragma once
/* The media tap (usable from C and C++): an embedding application receives copies of the media of
 * one call while the engine runs it. Remote side: the encoded video frames and encoded audio
 * packets as received (for H.264 video, the played-out audio at 16 kHz mono instead of encoded
 * audio) and the decoded video frames; local side: the raw video frames about to be encoded and
 * the processed microphone audio.
 *
 * Codec ids: 1 other, 2 decoded video (planar I420), 3 VP8, 4 VP9, 5 H.264, 6 PCM (interleaved
 * signed 16-bit), 7 Opus, 9 iSAC, 10 G.722.
 *
 * Every registration returns 0 and replaces the previous callbacks; a null pointer removes one.
 * All callbacks of all calls run under one process-wide lock, on the engine thread of the step
 * that reports (signalling thread for start and stop, decoding thread for encoded video,
 * render-delivery thread for remote frames, audio thread for audio, encoding thread for local
 * frames): a callback may call these functions again, but while it runs the other engine threads
 * wait, so it must return quickly. Data pointers, plane and stride arrays are valid only during
 * the call. The second argument of every callback is reserved (always 0); results are ignored. */

#include <stdint.h>

#include "include/lumatrine/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Remote stream started: the video codec (width and height are 640 and 480), the audio decoder's
 * codec, rate and channels, then 6 with the playout PCM rate and channels. The callback may store
 * its own handle through `stream`; that handle is passed to every later remote callback. */
typedef int32_t (*lapi_remote_start_func)(void* user, int32_t reserved, int32_t video_codec, int32_t width,
                                          int32_t height, int32_t audio_codec, int32_t audio_sample_rate,
                                          int32_t audio_channels, int32_t pcm_codec, int32_t pcm_sample_rate,
                                          int32_t pcm_channels, void** stream);
typedef int32_t (*lapi_stream_stop_func)(void* stream, int32_t reserved);
/* An encoded video frame (render time) or audio packet (timestamp on the wall clock), in ms. */
typedef int32_t (*lapi_encoded_func)(void* stream, int32_t reserved, int32_t codec, int64_t time_ms,
                                     const uint8_t* data, int32_t length);
/* PCM (codec 6): `length_bytes` = samples per channel x channels x 2. */
typedef int32_t (*lapi_pcm_func)(void* stream, int32_t reserved, int32_t codec, int64_t time_ms,
                                 const int16_t* samples, int32_t length_bytes);
/* A decoded or raw I420 frame (codec 2): planes Y, U, V with their strides; `plane_count` is 3.
 * Local frames carry an NTP time of 0. */
typedef int32_t (*lapi_yuv_func)(void* stream, int32_t reserved, int32_t codec, int64_t ntp_ms, int32_t width,
                                 int32_t height, int32_t rotation, const uint8_t* const* planes,
                                 const int32_t* strides, int32_t plane_count);
/* Local stream started; `user` is always null. */
typedef int32_t (*lapi_local_start_func)(void* user, int32_t reserved, void** stream);

QV_EXPORT int32_t lapi_register_remote(void* user, lapi_remote_start_func start, lapi_stream_stop_func stop,
                                       lapi_encoded_func encoded_video, lapi_encoded_func encoded_audio,
                                       lapi_pcm_func playout_pcm, lapi_yuv_func remote_yuv);
QV_EXPORT int32_t lapi_register_local_startstop(lapi_local_start_func start, lapi_stream_stop_func stop);
QV_EXPORT int32_t lapi_register_local_videoraw(lapi_yuv_func local_yuv);
QV_EXPORT int32_t lapi_register_local_audioraw(lapi_pcm_func local_pcm);
/* The local PCM rate in Hz and channel count; 0 until local audio is first seen. */
QV_EXPORT int32_t lapi_local_audioraw_sample_rate(void);
QV_EXPORT int32_t lapi_local_audioraw_channels(void);

/* Asks every remote video sender for a key frame (repeated every 500 ms until one arrives). */
QV_EXPORT void RequestKeyFrame(void);

/* An older interface, kept for linking: these do nothing and return 0. */
QV_EXPORT int32_t RegisterLocalVideoCallback(void* callback);
QV_EXPORT int32_t RegisterLocalAudioCallback(void* callback);
QV_EXPORT int32_t RegisterRemoteVideoCallback(void* callback);
QV_EXPORT int32_t RegisterRemoteAudioCallback(void* callback);
QV_EXPORT int32_t RegisterRemoteEncodedVideoCallback(void* callback);
QV_EXPORT int32_t RegisterRemoteEncodedAudioCallback(void* callback);

#ifdef __cplusplus
}
#endif
