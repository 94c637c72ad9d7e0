#pragma once
// The media parameters of one RTC connection: what to capture and receive, sizes, preferred
// codecs, bitrate limits and negotiation switches. Used only on the RTC work queue.

#include <cstdint>
#include <string>
#include <utility>

#include "media/rtc/qvproperty.h"
#include "platform/qvvalue.h"

namespace quorvel::media {

// The configuration keys that set the parameters (one flat dictionary).
inline constexpr const char* kRtcKV_PreferVCodec_String = "prefVC";
inline constexpr const char* kRtcvKV_VideoWidth_Long = "width";
inline constexpr const char* kRtcvKV_VideoHeight_Long = "heigth";
inline constexpr const char* kRtcKV_PreferACodec_String = "prefAC";
inline constexpr const char* kRtcKV_CaptureVideo_Boolean = "capVideo";
inline constexpr const char* kRtcKV_RecvVideo_Boolean = "recvVideo";
inline constexpr const char* kRtcKV_CaptureAudio_Boolean = "capAudio";
inline constexpr const char* kRtcKV_RecvAudio_Boolean = "recvAudio";
inline constexpr const char* kRtcKV_CaptureView_Boolean = "capView";
inline constexpr const char* kRtcKV_CustomVideoSource_Boolean = "customVideoSrc";
inline constexpr const char* kRtcKV_RelayOnly_Boolean = "relayOnly";
inline constexpr const char* kRtcKV_DisablePranswer_Boolean = "disablePranswer";
inline constexpr const char* kRtcKV_EnableDTX_Boolean = "enableDTX";
inline constexpr const char* kRtcKV_VideoResolutionLevel_Long = "vresL";
inline constexpr const char* kRtcKV_MaxVideoKbps_Long = "maxVKbps";
inline constexpr const char* kRtcKV_RelayVideoKbps_Long = "relayVKbps";
inline constexpr const char* kRtcKV_StartVideoKbps_Long = "startVKbps";
inline constexpr const char* kRtcKV_MaxAudioKbps_Long = "maxAKbps";
inline constexpr const char* kRtcKV_RelayAudioKbps_Long = "relayAKbps";
inline constexpr const char* kRtcKV_UseBackCamera_Boolean = "useBackCamera";

class QVRtcParameters {
    // Texts: empty means none.
    QV_PROPERTY(std::string, videoCodec, setVideoCodec, {})
    QV_PROPERTY(int64_t, videoWidth, setVideoWidth, 0)
    QV_PROPERTY(int64_t, videoHeight, setVideoHeight, 0)
    QV_PROPERTY(std::string, audioCodec, setAudioCodec, {})
    QV_PROPERTY(int64_t, audioStartBitrate, setAudioStartBitrate, 0)
    QV_PROPERTY(bool, audioNoProcessing, setAudioNoProcessing, false)
    QV_PROPERTY(bool, captureVideo, setCaptureVideo, true)
    QV_PROPERTY(bool, receiveVideo, setReceiveVideo, true)
    QV_PROPERTY(bool, captureAudio, setCaptureAudio, true)
    QV_PROPERTY(bool, receiveAudio, setReceiveAudio, true)
    QV_PROPERTY(bool, captureView, setCaptureView, false)
    QV_PROPERTY(bool, customVideoSrc, setCustomVideoSrc, false)
    QV_PROPERTY(bool, relayOnly, setRelayOnly, false)
    QV_PROPERTY(bool, disablePranswer, setDisablePranswer, false)
    QV_PROPERTY(bool, enableDTX, setEnableDTX, false)
    QV_PROPERTY(int64_t, videoResolutionLevel, setVideoResolutionLevel, 0)
    QV_PROPERTY(int64_t, maxVideoKbps, setMaxVideoKbps, 0)
    QV_PROPERTY(int64_t, relayVideoKbps, setRelayVideoKbps, 0)
    QV_PROPERTY(int64_t, startVideoKbps, setStartVideoKbps, 0)
    QV_PROPERTY(int64_t, maxAudioKbps, setMaxAudioKbps, 0)
    QV_PROPERTY(int64_t, relayAudioKbps, setRelayAudioKbps, 0)
    QV_PROPERTY(bool, useBackCamera, setUseBackCamera, false)

public:
    QVRtcParameters() = default;
    // Reads every key of the configuration with the field's current value as default (an absent
    // key leaves its field unchanged), then lowers the relay limits to the maximum limits.
    // `owner` names the connection in the log lines.
    void applyConfiguration(const platform::QVValue& configuration, const void* owner);
    // The relay limits lowered to the maximum limits, as after a configuration.
    void applyRelayLimits(const void* owner);
};

}  // namespace quorvel::media
