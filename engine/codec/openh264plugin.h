#pragma once
// The library's own H.264 plug-in over OpenH264: seven callbacks that fill the plug-in table of
// the H.264 hook. `avplugin_h264_init` registers them (the RTC layer calls it once at its global
// initialisation). With a dump folder set by the application (`avplugin_h264_set_dir`), each
// encoder started afterwards writes what it encodes ("rtc_enc_….h264") and the raw frames it took
// ("rtc_enc_….yuv"), and each decoder what it was given ("rtc_dec_….h264"). Dump files are
// created 0600, never over an existing file or through a symbolic link.

#include <wels/codec_api.h>

#include <cstdint>

#include "include/lumatrine/media.h"

// avplugin_h264_init and avplugin_h264_set_dir are declared in the public C header.


namespace quorvel::engine {

// The encoder threads for a picture size on a number of cores.
int openh264ThreadCount(int width, int height, int cores);
// Whether one frame's output fits the plug-in's tables (kH264MaxLayers layers, kH264MaxNals NALs
// over all layers); a frame that does not is dropped.
bool openh264OutputFits(const SFrameBSInfo& info);
// The parameters an encoder of `handle` (a started plug-in encoder) runs with now, read back from
// OpenH264 (tests).
bool openh264EncoderParams(void* handle, SEncParamExt* out);
// The parameters the plug-in last handed to OpenH264 for that encoder (tests).
bool openh264AppliedParams(void* handle, SEncParamExt* out);
// The source timestamp (ms) of that encoder's last frame as OpenH264 got it; false before the
// first frame (tests).
bool openh264LastTimestamp(void* handle, int64_t* out);

}  // namespace quorvel::engine
