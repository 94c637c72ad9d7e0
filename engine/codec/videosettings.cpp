/*
 * Turns the process-wide overrides and the codec settings into bitrate limits and the VP8 quality
 * scaling switch. An override of 0 kbps counts as unset, and nothing is cached here, so a changed
 * override takes effect at the next call.
 */
#include "engine/codec/videosettings.h"

#include <algorithm>

#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

int sendStreamMinBitrateBps() {
    int32_t kbps = VideoOverrides::configMinBitrate();
    return kbps != 0 ? kbps * 1000 : kSendStreamMinBitrateBps;
}

int sendStreamMaxBitrateBps(int configuredMaxBps, int width, int height) {
    if (configuredMaxBps > 0) return configuredMaxBps;
    int64_t pixels = static_cast<int64_t>(width) * static_cast<int64_t>(height);
    // Steps by area: 640x480 is 307,200 pixels, which is past the first step and gives 1,700,000.
    if (pixels <= 76800) return 600000;
    if (pixels <= 307200) return 1700000;
    if (pixels <= 518400) return 2000000;
    return 2500000;
}

int encoderMinBitrateKbps(const std::vector<int>& streamMinBitratesBps) {
    int32_t override = VideoOverrides::configMinBitrate();
    int kbps;
    if (override != 0) {
        kbps = override;
    } else {
        kbps = streamMinBitratesBps.empty() ? kEncoderMinBitrateKbps
                                            : std::max(streamMinBitratesBps.front() / 1000, kEncoderMinBitrateKbps);
    }
    // An override is lowered too: 50 kbps with a stream at 30,000 bps gives 30.
    for (int bps : streamMinBitratesBps) kbps = std::min(kbps, bps / 1000);
    return kbps;
}

bool vp8QualityScalingAtSetup(const VideoCodecSettings& settings) {
    return settings.numberOfSimulcastStreams <= 1 && settings.vp8.frameDroppingOn && settings.vp8.automaticResizeOn &&
           !VideoOverrides::disableResize();
}

bool vp8QualityScalingForFrame(bool setupValue) {
    if (VideoOverrides::isNeedDisableResize()) return !VideoOverrides::disableResize();
    return setupValue;
}

}  // namespace quorvel::engine
