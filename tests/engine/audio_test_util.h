#pragma once
// Helpers of the audio suites: the power of one frequency in a block of samples (Goertzel), the
// dominant frequency on a grid, a tone source for the output mixer and a fake device whose
// microphone plays a tone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/audioconstants.h"
#include "engine/audio/audiostreams.h"
#include "engine/audio/fakeaudiodevice.h"

namespace quorvel::engine::test {

// Power of `hz` in `samples` at `rate`, as the amplitude of a sine of that frequency (full scale
// 32768 -> 1.0).
inline double toneAmplitude(const std::vector<int16_t>& samples, double hz, int rate = kAudioSampleRate) {
    if (samples.empty()) return 0;
    double w = 2 * M_PI * hz / rate;
    double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : samples) {
        double s0 = x / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

inline double toDb(double amplitude) { return 20 * std::log10(std::max(amplitude, 1e-9)); }

// The frequency of the strongest component among 10 Hz steps from 100 Hz to 7 kHz.
inline double dominantFrequency(const std::vector<int16_t>& samples, int rate = kAudioSampleRate) {
    double best = 0, bestHz = 0;
    for (double hz = 100; hz <= 7000; hz += 10) {
        double a = toneAmplitude(samples, hz, rate);
        if (a > best) {
            best = a;
            bestHz = hz;
        }
    }
    return bestHz;
}

// The dominant frequency (as above) of each 50 ms window of `samples`, in order; 0 for a silent
// window.
inline std::vector<double> dominantFrequencyPerWindow(const std::vector<int16_t>& samples,
                                                      int rate = kAudioSampleRate) {
    const size_t window = static_cast<size_t>(rate / 20);
    std::vector<double> out;
    for (size_t i = 0; window > 0 && i + window <= samples.size(); i += window)
        out.push_back(dominantFrequency(
            std::vector<int16_t>(samples.begin() + static_cast<ptrdiff_t>(i),
                                 samples.begin() + static_cast<ptrdiff_t>(i + window)),
            rate));
    return out;
}

// Whether a playout carries a tone of `hz`: its strongest component, within one 10 Hz step, in at
// least half of the 50 ms windows of `samples`. A playout in real time on a busy machine has
// frames concealed, dropped or played as silence; each breaks the tone's phase or puts another
// sound in the windows it falls in, and moves the strongest component of a measure over all the
// samples by a step or more. A wrong tone, or a tone played at a wrong rate (a few per cent off at
// least), misses in every window.
inline ::testing::AssertionResult playsTone(const std::vector<int16_t>& samples, double hz,
                                            int rate = kAudioSampleRate) {
    std::vector<double> peaks = dominantFrequencyPerWindow(samples, rate);
    size_t hits = 0;
    std::string list;
    for (double p : peaks) {
        if (std::fabs(p - hz) <= 10) ++hits;
        list += (list.empty() ? "" : " ") + std::to_string(static_cast<int>(p));
    }
    if (!peaks.empty() && hits * 2 >= peaks.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << hits << " of " << peaks.size() << " windows of 50 ms have " << hz
                                         << " Hz as their strongest component; theirs: " << list;
}

inline std::vector<int16_t> sine(double hz, double amplitude, size_t count, double& phase, int rate = kAudioSampleRate) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(phase)));
        phase += 2 * M_PI * hz / rate;
    }
    phase = std::fmod(phase, 2 * M_PI);
    return out;
}

// A far-end talker for the output mixer: a steady tone.
class ToneSource : public MixerSource {
public:
    ToneSource(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
    void pull10ms(int16_t* out) override {
        auto s = sine(hz_, amplitude_, kAudioChunkSamples, phase_);
        std::copy(s.begin(), s.end(), out);
    }

private:
    double hz_;
    double amplitude_;
    double phase_ = 0;
};

// A fake audio device whose microphone plays a `hz` tone at 0.3 of full scale (0: silence), with
// no audio-session activation.
inline std::shared_ptr<FakeAudioDevice> deviceWithTone(double hz) {
    FakeAudioDeviceSettings settings;
    settings.toneHz = hz;
    settings.toneAmplitude = 0.3;
    settings.activateSession = false;
    return std::make_shared<FakeAudioDevice>(settings);
}

}  // namespace quorvel::engine::test
