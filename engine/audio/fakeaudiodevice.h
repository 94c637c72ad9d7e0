#pragma once
// An audio device without hardware: it records from a tone generator, plays into a ring buffer
// that tests read, and can loop its playout back into its recording after a delay and with a gain
// (an echo path). A 10 ms audio thread drives record and playout; tests may drive the same cycle
// by hand (`processChunk`) without the thread.
//
// Set-up (`init`) does what the platform's device does: it activates the audio session (unless
// the settings say not to; the device deactivates it again when it goes) and sets up its voice processing, which it bypasses when the engine's
// own echo control is enabled ("AEC-Enable"). The delays it reports come from the echo-cancellation
// snapshot ("AEC-Playout-Delay", "AEC-Record-Delay"), and every recorded chunk goes out with them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/playoutrecorder.h"
#include "engine/audio/voiceengine.h"
#include "engine/audio/wavfile.h"

namespace quorvel::engine {

struct FakeAudioDeviceSettings {
    double toneHz = 0;            // 0: the microphone hears silence
    double toneAmplitude = 0.25;  // of full scale
    int loopbackDelayMs = -1;     // < 0: no echo path
    double loopbackGain = 0.5;
    bool activateSession = true;  // activate AudioSessionModel::shared() at init
    bool bypassFails = false;     // setting the voice-processing bypass fails (tests)
};

class FakeAudioDevice {
public:
    explicit FakeAudioDevice(FakeAudioDeviceSettings settings = {});
    ~FakeAudioDevice();
    FakeAudioDevice(const FakeAudioDevice&) = delete;
    FakeAudioDevice& operator=(const FakeAudioDevice&) = delete;

    // Session activation and voice-processing set-up; false (logged) when a step failed.
    bool init();
    bool voiceProcessingBypassed() const { return bypassed_.load(); }

    void registerAudioCallback(AudioTransport* transport);
    // The 10 ms audio thread.
    bool start();
    void stop();
    bool running() const { return running_.load(); }

    // One 10 ms cycle: playout first, then record (the thread calls this too).
    void processChunk();
    uint64_t chunks() const { return chunks_.load(); }
    // Waits until at least `count` chunks have run (real seconds at most); true when they had.
    bool waitForChunks(uint64_t count, int timeoutSeconds = 15);

    // Delays reported with every recorded chunk (milliseconds).
    int playoutDelayMs() const;
    int recordingDelayMs() const;

    void setTone(double hz, double amplitude);
    // The microphone also hears a WAV file (any rate the reader plays, turned into mono), once
    // from start to end, mixed with the tone. False (with the reason) when it cannot be played.
    bool setInputWav(const std::string& path, std::string* error = nullptr);
    // Everything played from now on is also written to a new WAV file (48 kHz, mono; created
    // 0600, never over an existing file; a taken name gets "-1", "-2", … before ".wav").
    // `stem` is the path without ".wav". False (with the reason) when it cannot be created.
    bool startOutputWav(const std::string& stem, std::string* error = nullptr);
    // Completes the output file and gives its path (empty when none was written or it could not
    // be completed).
    std::string stopOutputWav();
    // The last `count` samples played (fewer when fewer were played), oldest first.
    std::vector<int16_t> playedSamples(size_t count) const;

private:
    void run();
    void generateTone(int16_t* out);

    FakeAudioDeviceSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    AudioTransport* transport_ = nullptr;
    std::atomic<bool> bypassed_{false};
    bool sessionActivated_ = false;  // deactivated again when the device goes
    std::atomic<bool> running_{false};
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<uint64_t> chunks_{0};
    double phase_ = 0;
    std::deque<int16_t> ring_;      // what was played, bounded
    std::deque<int16_t> loopback_;  // what was played, waiting for its delay to run out
    std::vector<int16_t> play_;
    std::vector<int16_t> record_;
    std::mutex processMutex_;  // one cycle at a time; also guards the two files
    std::unique_ptr<PlayingFile> input_;
    std::unique_ptr<WavWriter> output_;
    std::string outputPath_;
    bool outputFailed_ = false;
};

}  // namespace quorvel::engine
