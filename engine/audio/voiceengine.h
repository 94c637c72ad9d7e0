#pragma once
// The voice engine: the audio processing between the device and the streams, and its options.
//
// It is the device's audio transport: every recorded 10 ms chunk passes the echo canceller (with
// the device's playout and record delays) into the transmit mixer; every chunk the device plays
// comes from the output mixer and is kept as the canceller's far end.
//
// `applyOptions` is the option step: it takes the echo-cancellation snapshot again, sets the
// echo-control status from "AEC-Enable"/"AEC-Type" (off and conference mode when not enabled, the
// built-in canceller of the device being used then), applies the engine's defaults for this
// platform, and in the mobile mode configures the mobile echo control's routing mode.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/audio/audiomixers.h"
#include "engine/audio/echocontrol.h"

namespace quorvel::engine {

// What the audio device calls on its audio thread.
class AudioTransport {
public:
    virtual ~AudioTransport() = default;
    // One recorded 10 ms chunk of 48 kHz mono with the delays the echo control assumes.
    virtual void recordedDataIsAvailable(const int16_t* samples, size_t count, int playoutDelayMs,
                                         int recordDelayMs) = 0;
    // Fills one 10 ms chunk to play.
    virtual void needMorePlayData(int16_t* out, size_t count) = 0;
};

// The voice engine's audio options; unset ones leave the current setting.
struct AudioOptions {
    std::optional<bool> echoCancellation;
    std::optional<bool> autoGainControl;
    std::optional<bool> noiseSuppression;
    std::optional<bool> typingDetection;
    std::optional<bool> experimentalAgc;
    std::optional<bool> extendedFilter;
    std::optional<bool> experimentalNs;
    std::optional<bool> aecmGenerateComfortNoise;
};

// The echo control as it stands (for the connection's owner and tests).
struct EchoControlState {
    bool enabled = false;
    EcMode mode = EcMode::Default;
    bool metricsEnabled = false;
    AecmConfig aecm{0, 3};
    AecmSuppression aecmSuppression;
    bool cancellerRunning = false;
    int suppressDb = 0;
};

class VoiceEngine : public AudioTransport {
public:
    VoiceEngine();
    ~VoiceEngine() override;

    // Makes the audio processing ready (the echo-control status can be read from then on).
    void init();
    bool initialized() const;

    // The option step; false when a setting failed (logged).
    bool applyOptions(const AudioOptions& options);
    // The options as last applied.
    AudioOptions options() const;

    // Echo-control status: false when the audio processing is not ready.
    bool getEcStatus(bool& enabled, EcMode& mode) const;
    bool setEcStatus(bool enabled, EcMode mode);
    EchoControlState echoControlState() const;
    // The mobile echo control's handle (for `WebRtcAecm_set_config`).
    void* aecmHandle() { return &aecm_; }

    TransmitMixer& transmitMixer() { return transmit_; }
    OutputMixer& outputMixer() { return output_; }

    void recordedDataIsAvailable(const int16_t* samples, size_t count, int playoutDelayMs, int recordDelayMs) override;
    void needMorePlayData(int16_t* out, size_t count) override;

private:
    // Puts the canceller in line with the status (lock held).
    void updateCanceller();

    mutable std::mutex mutex_;
    bool initialized_ = false;
    bool ecEnabled_ = false;
    EcMode ecMode_ = EcMode::Default;
    bool metricsEnabled_ = false;
    AudioOptions options_;
    AecmInstance aecm_;
    EchoCanceller canceller_;
    TransmitMixer transmit_;
    OutputMixer output_;
    std::vector<int16_t> record_;
};

}  // namespace quorvel::engine
