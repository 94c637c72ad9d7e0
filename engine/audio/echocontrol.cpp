/*
 * Holds the mobile echo control's settings and runs the canceller that removes echo from recorded
 * audio. `AecmInstance` checks a configuration and derives suppression parameters from it, and
 * `echoSuppressDbFor` turns an echo mode and those parameters into the decibel value that
 * `EchoCanceller::configure` takes. On the audio path, `analyzeRender` stores played chunks and
 * `processCapture` picks the one matching the reported delay as its reference. Each class guards
 * its state with its own mutex, so configuring cannot free the Speex states while a chunk is being
 * processed.
 */
#include "engine/audio/echocontrol.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>

#include "engine/audio/audioconstants.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"

namespace quorvel::engine {

// A mode outside 0..4 is clamped to the nearest end. The shift is applied as given; `setConfig`
// limits it before calling.
AecmSuppression aecmSuppression(int routingMode, int shift) {
    // Modes 0..3 double from mode 0's values; mode 4 is mode 3 shifted left by `shift`.
    static constexpr int32_t kGain[4] = {32, 64, 128, 256};
    int m = std::clamp(routingMode, 0, 4);
    int32_t gain, a, d, ab, bd;
    if (m < 4) {
        gain = kGain[m];
        a = 12 * gain;  // 384, 768, 1536, 3072
        d = gain;
        ab = 6 * gain;  // 192, ...
        bd = 5 * gain;  // 160, ...
    } else {
        // At shift 0 these equal mode 3's values: 256, 3072, 256, 1536 and 1280. At shift 3 the
        // largest, A, is 24576 and still fits 16 bits; at shift 4 it would be 49152, above 32767.
        // The arithmetic is done in 32 bits and narrowed below.
        gain = 256 << shift;
        a = 3072 << shift;
        d = 256 << shift;
        ab = (3072 << shift) - (1536 << shift);
        bd = (1536 << shift) - (256 << shift);
    }
    AecmSuppression s;
    s.gain = static_cast<int16_t>(gain);
    s.oldGain = static_cast<int16_t>(gain);
    s.errA = static_cast<int16_t>(a);
    s.errD = static_cast<int16_t>(d);
    s.diffAB = static_cast<int16_t>(ab);
    s.diffBD = static_cast<int16_t>(bd);
    return s;
}

void AecmInstance::init() {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
}

bool AecmInstance::initialized() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

AecmConfig AecmInstance::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

AecmSuppression AecmInstance::suppression() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suppression_;
}

int AecmInstance::effectiveShift() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return effectiveShift_;
}

// In mobile mode a gain of 256 is three doublings of 32 and gives -50 dB; mode 4 at shift 3 has
// gain 2048, six doublings, and gives -80 dB.
int echoSuppressDbFor(EcMode mode, const AecmSuppression& aecm) {
    switch (mode) {
        case EcMode::Aecm: {
            // The floor of 32 keeps the logarithm at zero or above, so the result is never weaker
            // than -20 dB, even for a gain of 0.
            double g = std::max<int>(aecm.gain, 32);
            return -static_cast<int>(std::lround(20.0 + 10.0 * std::log2(g / 32.0)));
        }
        case EcMode::Conference: return -60;
        default: return -40;
    }
}

// Before `init` nothing is changed. The fields are checked and stored one after the other, so a
// rejected `echoMode` leaves the new `cngMode` in place while the mode, shift and suppression keep
// their old values.
int32_t AecmInstance::setConfig(AecmConfig config) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return AECM_UNINITIALIZED_ERROR;
    if (config.cngMode != 0 && config.cngMode != 1) return AECM_BAD_PARAMETER_ERROR;
    config_.cngMode = config.cngMode;
    if (config.echoMode < 0 || config.echoMode > 4) return AECM_BAD_PARAMETER_ERROR;
    config_.echoMode = config.echoMode;
    rprintlogf("<aecmc>[I]|%p| echoMode = %d", static_cast<void*>(this), config.echoMode);
    int shift = 0;
    if (config.echoMode == 4) {
        // The parameters are 16-bit: past a shift of 3 parameter A overflows (past 6 all of them).
        int stored = currentAecConfig().shift;
        // A stored shift of 5 is used as 3 and one of -2 as 0, each with a warning. For modes 0..3
        // the stored value is not read and the effective shift is 0.
        shift = std::clamp(stored, 0, kAecmMaxShift);
        if (shift != stored)
            rprintlogf("<aecmc>[W]|%p| suppression shift %d out of range, %d used (stored value kept)",
                       static_cast<void*>(this), stored, shift);
    }
    effectiveShift_ = shift;
    suppression_ = aecmSuppression(config.echoMode, shift);
    return 0;
}

// EchoCanceller ---------------------------------------------------------------------------------

struct EchoCanceller::Speex {
    SpeexEchoState* echo = nullptr;
    SpeexPreprocessState* pre = nullptr;
};

EchoCanceller::EchoCanceller() : out_(kAudioChunkSamples) {}

EchoCanceller::~EchoCanceller() {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    resetState();
}

// Callers hold `mutex_`. Copes with a half-made pair, as left when one of the two inits fails. The
// preprocessor goes first because it refers to the echo state.
void EchoCanceller::resetState() {
    if (speex_) {
        if (speex_->pre) speex_preprocess_state_destroy(speex_->pre);
        if (speex_->echo) speex_echo_state_destroy(speex_->echo);
        delete speex_;
        speex_ = nullptr;
    }
}

void EchoCanceller::configure(bool enabled, int suppressDb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled) {
        enabled_ = false;
        resetState();
        return;
    }
    // The states are built on the first enabling and kept by later calls, so changing the strength
    // does not lose what the filter has learned. Switching off frees them, and the filter then
    // adapts afresh.
    if (!speex_) {
        speex_ = new Speex();
        int frame = static_cast<int>(kAudioChunkSamples);
        // The tail is given in samples: at 48 kHz each millisecond adds 48.
        speex_->echo = speex_echo_state_init(frame, kEchoTailMs * kAudioSampleRate / 1000);
        speex_->pre = speex_preprocess_state_init(frame, kAudioSampleRate);
        if (!speex_->echo || !speex_->pre) {
            LogMessage::log(LogSeverity::Error, "<aec>[E] echo canceller could not be made; echo control stays off");
            resetState();
            enabled_ = false;
            return;
        }
        int rate = kAudioSampleRate;
        // Speex assumes 8 kHz until told otherwise.
        speex_echo_ctl(speex_->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        int off = 0;
        speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
        speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_VAD, &off);
        speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        // This link lets the preprocessor estimate the residual echo; without it the suppression
        // levels set below would have no echo to act on.
        speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, speex_->echo);
    }
    enabled_ = true;
    // Both levels are kept at -1 dB or lower. A setting of -40 gives -20 during near-end speech;
    // -1 would halve to 0 and is held at -1.
    suppressDb_ = std::min(suppressDb, -1);
    // While the near end talks the suppressor holds back by half, so speech is not cut with it.
    int active = std::min(suppressDb_ / 2, -1);
    speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppressDb_);
    speex_preprocess_ctl(speex_->pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
}

bool EchoCanceller::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

int EchoCanceller::suppressDb() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suppressDb_;
}

void EchoCanceller::analyzeRender(const int16_t* chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The history is kept while off as well, so that switching on finds the reference in place.
    if (far_.size() >= kEchoHistoryChunks) {
        // Once the history is full, the oldest chunk's buffer is refilled and moved to the end,
        // which avoids allocating sample storage for each chunk on the audio thread.
        std::vector<int16_t> reuse = std::move(far_.front());
        far_.pop_front();
        reuse.assign(chunk, chunk + kAudioChunkSamples);
        far_.push_back(std::move(reuse));
    } else {
        far_.emplace_back(chunk, chunk + kAudioChunkSamples);
    }
}

void EchoCanceller::processCapture(int16_t* chunk, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || !speex_) return;
    // Whole chunks only: with 10 ms chunks a delay of 35 ms gives 3, which selects the fourth
    // newest chunk. The remaining 5 ms is left to the adaptive filter.
    size_t back = static_cast<size_t>(std::clamp(delayMs, 0, kEchoMaxDelayMs) / kAudioChunkMs);
    // Never destroyed: a capture thread may still run while the process exits.
    static const std::vector<int16_t>& silence = *new const std::vector<int16_t>(kAudioChunkSamples, 0);
    // Until enough chunks have been played, the reference is silence.
    const std::vector<int16_t>& ref = back < far_.size() ? far_[far_.size() - 1 - back] : silence;
    // The canceller writes to `out_`, the suppressor then works on it in place, and the result
    // replaces the recording.
    speex_echo_cancellation(speex_->echo, chunk, ref.data(), out_.data());
    speex_preprocess_run(speex_->pre, out_.data());
    std::copy(out_.begin(), out_.end(), chunk);
}

}  // namespace quorvel::engine

using namespace quorvel::engine;

// The handle must point to an `AecmInstance`, since a cast from `void*` checks nothing. A null
// handle gives -1; otherwise the result of `setConfig` is passed on.
extern "C" int32_t WebRtcAecm_set_config(void* aecmInst, AecmConfig config) {
    if (!aecmInst) return -1;
    return static_cast<AecmInstance*>(aecmInst)->setConfig(config);
}
