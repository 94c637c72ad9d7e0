/*
 * Applies a flat configuration dictionary on top of the current parameters, then caps the relay
 * bitrates at the maximum bitrates. Since each read falls back to the present value,
 * configurations can be applied one after another, each changing what it names.
 */
#include "media/rtc/qvrtcparameters.h"

#include "engine/base/rtclog.h"
#include "media/rtc/xocutil.h"

namespace quorvel::media {

void QVRtcParameters::applyConfiguration(const platform::QVValue& c, const void* owner) {
    auto text = [&](const char* key, std::string& field) {
        platform::QVValue v = XOCUtil::dictionaryGetObjectByKeyWithDefault(c, key, platform::QVValue());
        // An absent key yields the empty default, which is not text, so the field keeps its value,
        // as it does for a value of another type.
        if (v.isText()) field = v.text();
    };
    auto number = [&](const char* key, int64_t& field) {
        field = XOCUtil::dictionaryGetLongByKeyWithDefault(c, key, field);
    };
    auto flag = [&](const char* key, bool& field) { field = XOCUtil::dictionaryGetBoolByKeyWithDefault(c, key, field); };
    text(kRtcKV_PreferVCodec_String, videoCodec_);
    number(kRtcvKV_VideoWidth_Long, videoWidth_);
    number(kRtcvKV_VideoHeight_Long, videoHeight_);
    text(kRtcKV_PreferACodec_String, audioCodec_);
    flag(kRtcKV_CaptureVideo_Boolean, captureVideo_);
    flag(kRtcKV_RecvVideo_Boolean, receiveVideo_);
    flag(kRtcKV_CaptureAudio_Boolean, captureAudio_);
    flag(kRtcKV_RecvAudio_Boolean, receiveAudio_);
    flag(kRtcKV_CaptureView_Boolean, captureView_);
    flag(kRtcKV_CustomVideoSource_Boolean, customVideoSrc_);
    flag(kRtcKV_RelayOnly_Boolean, relayOnly_);
    flag(kRtcKV_DisablePranswer_Boolean, disablePranswer_);
    flag(kRtcKV_EnableDTX_Boolean, enableDTX_);
    number(kRtcKV_VideoResolutionLevel_Long, videoResolutionLevel_);
    number(kRtcKV_MaxVideoKbps_Long, maxVideoKbps_);
    number(kRtcKV_RelayVideoKbps_Long, relayVideoKbps_);
    number(kRtcKV_StartVideoKbps_Long, startVideoKbps_);
    number(kRtcKV_MaxAudioKbps_Long, maxAudioKbps_);
    number(kRtcKV_RelayAudioKbps_Long, relayAudioKbps_);
    flag(kRtcKV_UseBackCamera_Boolean, useBackCamera_);
    // Runs after all the reads, because one dictionary may bring both a maximum and a relay rate,
    // and the cap needs the final pair.
    applyRelayLimits(owner);
}

void QVRtcParameters::applyRelayLimits(const void* owner) {
    // A maximum of 0 or less sets no cap. With a maximum of 500, a relay rate of 800 becomes 500
    // and one of 300 stays. The lowered rate overwrites the field, so raising the maximum later
    // does not bring 800 back.
    if (maxVideoKbps_ >= 1 && maxVideoKbps_ < relayVideoKbps_) {
        engine::logExf(3, "<rtc>[I]|%p| change config: cut relayVideoKbps  %ld -> %ld", owner,
                       static_cast<long>(relayVideoKbps_), static_cast<long>(maxVideoKbps_));
        relayVideoKbps_ = maxVideoKbps_;
    }
    if (maxAudioKbps_ > 0 && maxAudioKbps_ < relayAudioKbps_) {
        engine::logExf(3, "<rtc>[I]|%p| change  config: cut relayAudioKbps  %ld -> %ld", owner,
                       static_cast<long>(relayAudioKbps_), static_cast<long>(maxAudioKbps_));
        relayAudioKbps_ = maxAudioKbps_;
    }
}

}  // namespace quorvel::media
