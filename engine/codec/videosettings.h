#pragma once
// The process-wide video overrides as the engine's video pipeline applies them: the send
// stream's and the encoder's minimum bitrate (`configminbitrate`), the VP8 encoder's quality
// scaling switch (`disableResize`), and the receivers' key-frame requests (`recordreqkeyframe`,
// see KeyRequestPolicy).

#include <vector>

#include "engine/codec/videocodec.h"

namespace quorvel::engine {

// A single send stream's minimum bitrate in bps: the override × 1000 when set, else 30,000.
int sendStreamMinBitrateBps();
// Its maximum in bps: the configured one, or by picture size when none is configured (0).
int sendStreamMaxBitrateBps(int configuredMaxBps, int width, int height);
// The encoder's minimum in kbps: the override when set, else the first stream's minimum (at
// least 30), lowered to the smallest minimum of the streams.
int encoderMinBitrateKbps(const std::vector<int>& streamMinBitratesBps);
// VP8 set-up: quality scaling only for one layer, frame dropping on, automatic resizing allowed
// and `disableResize` off.
bool vp8QualityScalingAtSetup(const VideoCodecSettings& settings);
// VP8 per frame: once `setdisableResize` was called the switch follows `disableResize`; before,
// the set-up decides.
bool vp8QualityScalingForFrame(bool setupValue);

}  // namespace quorvel::engine
