/*
 * Keeps the echo-control status and options, and moves 10 ms chunks between the device and the
 * mixers. Recorded samples are copied into `record_`, pass the canceller and go on to the transmit
 * mixer; playout is mixed first and then shown to the canceller. `init` has to come first, because
 * the status calls refuse until then. `mutex_` is not recursive, so `applyOptions` calls the
 * self-locking status methods without it and takes it only in short blocks of its own.
 */
#include "engine/audio/voiceengine.h"

#include <algorithm>

#include "engine/audio/audioconstants.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"

namespace quorvel::engine {

namespace {
// An unset option leaves the stored value alone, while a set one replaces it, even when it is
// false.
void merge(std::optional<bool>& into, const std::optional<bool>& from) {
    if (from) into = from;
}
}  // namespace

// The chunk buffer gets its full size once here, so the copy in `recordedDataIsAvailable` needs no
// allocation on the audio thread.
VoiceEngine::VoiceEngine() : record_(kAudioChunkSamples) {}

VoiceEngine::~VoiceEngine() = default;

void VoiceEngine::init() {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    aecm_.init();
}

bool VoiceEngine::initialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

AudioOptions VoiceEngine::options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

bool VoiceEngine::getEcStatus(bool& enabled, EcMode& mode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return false;
    enabled = ecEnabled_;
    mode = ecMode_;
    return true;
}

bool VoiceEngine::setEcStatus(bool enabled, EcMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return false;
    ecEnabled_ = enabled;
    // `Unchanged` is a request and not a state: it is never stored, so `ecMode_` keeps the last
    // real mode.
    if (mode != EcMode::Unchanged) ecMode_ = mode;
    updateCanceller();
    return true;
}

void VoiceEngine::updateCanceller() {
    bool run = ecEnabled_;
    // The suppression comes from both the mode and the mobile control's gains, so this has to run
    // again after either of them changes.
    canceller_.configure(run, echoSuppressDbFor(ecMode_, aecm_.suppression()));
}

// Unlike `getEcStatus`, this also answers before `init`, then with the values the members hold at
// that time.
EchoControlState VoiceEngine::echoControlState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    EchoControlState s;
    s.enabled = ecEnabled_;
    s.mode = ecMode_;
    s.metricsEnabled = metricsEnabled_;
    s.aecm = aecm_.config();
    s.aecmSuppression = aecm_.suppression();
    s.cancellerRunning = canceller_.enabled();
    s.suppressDb = canceller_.suppressDb();
    return s;
}

bool VoiceEngine::applyOptions(const AudioOptions& requested) {
    AudioOptions options = requested;
    // 1. The settings as they are now.
    xmedia_get_aec_config_flush("ApplyOptions");
    // One snapshot serves the whole step, so enable, type and routing mode belong together. It is
    // taken after the flush so that it follows the refreshed settings.
    xaec_config aec = currentAecConfig();
    // 2. Echo control of our own when enabled, else the device's built-in one.
    EcMode wantedMode;
    if (aec.enable != 0) {
        // A type out of range goes to the nearest end: 7 becomes 4 and -1 becomes 0.
        wantedMode = static_cast<EcMode>(std::clamp(aec.aecType, 0, 4));
    } else {
        options.echoCancellation = false;
        options.autoGainControl = false;
        LogMessage::log(LogSeverity::Info, "Always disable AEC and AGC on iOS. Use built-in instead.");
        wantedMode = EcMode::Conference;
    }
    // 3. This platform's defaults.
    options.typingDetection = false;
    // These are set rather than left empty, so whatever the caller asked for is overridden and the
    // merge at the end stores false.
    options.experimentalAgc = false;
    options.extendedFilter = false;
    options.experimentalNs = false;
    // 4. The status follows the settings.
    bool wantedEnabled = aec.enable != 0;
    bool curEnabled = false;
    EcMode curMode = EcMode::Default;
    // Before `init` this gives false and the comparison is skipped; an echo-cancellation option
    // then fails in the next block.
    if (getEcStatus(curEnabled, curMode)) {
        bool modeDiffers = wantedMode != EcMode::Unchanged && curMode != wantedMode;
        if (curEnabled != wantedEnabled || modeDiffers) {
            EcMode newMode = wantedMode == EcMode::Unchanged ? curMode : wantedMode;
            bool ok = setEcStatus(wantedEnabled, wantedMode);
            LogMessage::logf(LogSeverity::Error, "%schange ecmode: enabled=[%d]->[%d], mode=[%d]->[%d]",
                             ok ? "" : "fail to ", curEnabled ? 1 : 0, wantedEnabled ? 1 : 0,
                             static_cast<int>(curMode), static_cast<int>(newMode));
            // After a status change the settings win over the caller's option, and the next block
            // runs even if the caller left it unset.
            options.echoCancellation = wantedEnabled;
        }
    }
    bool result = true;
    // 5. The echo-control block, when there is an echo-cancellation option to apply.
    if (options.echoCancellation) {
        bool on = *options.echoCancellation;
        if (!setEcStatus(on, wantedMode)) {
            LogMessage::logf(LogSeverity::Error, "SetEcStatus(%d, %d) failed", on ? 1 : 0, static_cast<int>(wantedMode));
            result = false;
        } else {
            LogMessage::logf(LogSeverity::Info, "Echo control set to %d with mode %d", on ? 1 : 0,
                             static_cast<int>(wantedMode));
            bool enabledNow = false;
            EcMode modeNow = EcMode::Default;
            // The mode is read back because `wantedMode` may be `Unchanged`, in which case the
            // stored mode decides the branch.
            getEcStatus(enabledNow, modeNow);
            if (modeNow == EcMode::Aecm) {
                bool cn = options.aecmGenerateComfortNoise.value_or(false);
                LogMessage::logf(LogSeverity::Error, "comfort_noise = %d", cn ? 1 : 0);
                AecmConfig cfg{static_cast<int16_t>(cn ? 1 : 0), static_cast<int16_t>(aec.aecmMode)};
                int32_t r = WebRtcAecm_set_config(aecmHandle(), cfg);
                if (r != 0) {
                    LogMessage::logf(LogSeverity::Error, "<aecmc>[E] set config failed: %d", r);
                    result = false;
                }
                // This lock ends with its branch; still holding it at the lock before the merge
                // would deadlock.
                std::lock_guard<std::mutex> lock(mutex_);
                updateCanceller();  // the routing mode's gain sets the suppression
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                metricsEnabled_ = on;
            }
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The merge happens even when a step above failed, so `options()` shows what was asked for and
    // the result tells whether it took effect.
    merge(options_.echoCancellation, options.echoCancellation);
    merge(options_.autoGainControl, options.autoGainControl);
    merge(options_.noiseSuppression, options.noiseSuppression);
    merge(options_.typingDetection, options.typingDetection);
    merge(options_.experimentalAgc, options.experimentalAgc);
    merge(options_.extendedFilter, options.extendedFilter);
    merge(options_.experimentalNs, options.experimentalNs);
    merge(options_.aecmGenerateComfortNoise, options.aecmGenerateComfortNoise);
    return result;
}

void VoiceEngine::recordedDataIsAvailable(const int16_t* samples, size_t count, int playoutDelayMs,
                                          int recordDelayMs) {
    // A chunk of any other length is dropped whole, since `record_` holds exactly
    // `kAudioChunkSamples`.
    if (!samples || count != kAudioChunkSamples) return;
    std::copy(samples, samples + count, record_.begin());
    // The canceller gets the sum of both delays, so 40 ms of playout and 20 ms of recording count
    // as 60 ms. It works on the copy, as the device's samples are const.
    canceller_.processCapture(record_.data(), playoutDelayMs + recordDelayMs);
    transmit_.process(record_.data());
}

void VoiceEngine::needMorePlayData(int16_t* out, size_t count) {
    if (!out || count != kAudioChunkSamples) return;
    output_.mix(out);
    // This must follow the mix, so that the far end is the very signal being played.
    canceller_.analyzeRender(out);
}

}  // namespace quorvel::engine
