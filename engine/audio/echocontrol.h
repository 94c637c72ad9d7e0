#pragma once
// Echo control of the voice engine.
//
// - The mobile echo control's configuration (`WebRtcAecm_set_config`): comfort noise and routing
//   mode, with the suppression parameters of each routing mode. Routing mode 4 (loud
//   speakerphone) scales mode 3's parameters by the stored suppression shift; the parameters are
//   16-bit, so a shift above 3 would overflow them: the shift used is clamped to 3 (logged), the
//   stored value is left as it is.
// - The canceller that does the work (`EchoCanceller`): libspeexdsp's adaptive echo canceller
//   with its residual-echo suppressor, fed the played-out signal as the far end and aligned to the
//   recording by the playout and record delays the device reports. The strength of the residual
//   suppression follows the echo-control mode, and in the mobile mode the routing mode's gain.

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "include/lumatrine/media.h"

// AecmConfig and WebRtcAecm_set_config are declared in the public C header.

namespace quorvel::engine {

// Echo-control modes of the voice engine.
enum class EcMode : int32_t { Unchanged = 0, Default = 1, Conference = 2, Aec = 3, Aecm = 4 };

// Suppression parameters of one routing mode.
struct AecmSuppression {
    int16_t gain = 0;
    int16_t oldGain = 0;
    int16_t errA = 0;
    int16_t errD = 0;
    int16_t diffAB = 0;
    int16_t diffBD = 0;
    bool operator==(const AecmSuppression&) const = default;
};

// The largest suppression shift the 16-bit parameters hold.
inline constexpr int kAecmMaxShift = 3;

// The parameters of `routingMode` (0..4) with `shift` used for mode 4 (clamped to 0..kAecmMaxShift).
AecmSuppression aecmSuppression(int routingMode, int shift);

// One mobile echo-control instance (the handle `WebRtcAecm_set_config` takes).
class AecmInstance {
public:
    AecmInstance() = default;
    // Marks the instance ready; before that `WebRtcAecm_set_config` answers 12002.
    void init();
    bool initialized() const;
    AecmConfig config() const;
    AecmSuppression suppression() const;
    // The shift mode 4 used last (after clamping).
    int effectiveShift() const;
    // What `WebRtcAecm_set_config` does once it has an instance.
    int32_t setConfig(AecmConfig config);

private:
    mutable std::mutex mutex_;
    bool initialized_ = false;
    AecmConfig config_{0, 3};
    AecmSuppression suppression_ = aecmSuppression(3, 0);
    int effectiveShift_ = 0;
};

// libspeexdsp's echo canceller over 10 ms chunks of 48 kHz mono. `analyzeRender` takes every
// played-out chunk, `processCapture` cleans one recorded chunk in place. Both run on the audio
// thread; `configure` may come from any thread.
class EchoCanceller {
public:
    EchoCanceller();
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Off passes the recording through untouched. `suppressDb` is the residual-echo suppression
    // (negative dB).
    void configure(bool enabled, int suppressDb);
    bool enabled() const;
    int suppressDb() const;

    void analyzeRender(const int16_t* chunk);
    // `delayMs`: playout delay plus record delay, the time from a far-end sample leaving the mixer
    // to its echo reaching the recording.
    void processCapture(int16_t* chunk, int delayMs);

private:
    void resetState();
    struct Speex;
    mutable std::mutex mutex_;
    bool enabled_ = false;
    int suppressDb_ = -40;
    Speex* speex_ = nullptr;
    std::deque<std::vector<int16_t>> far_;  // played-out chunks, newest last
    std::vector<int16_t> out_;
};

// Residual suppression for an echo-control mode: the mobile mode follows its routing gain (32 ->
// -20 dB, each doubling 10 dB more), conference suppresses hardest, the others use -40 dB.
int echoSuppressDbFor(EcMode mode, const AecmSuppression& aecm);

}  // namespace quorvel::engine
