#pragma once
// A model of the platform's audio session, and the engine's activation of it.
//
// Before the engine activates the session it posts "CustomAudioSessionCategoryOptions" through
// the default notification center, synchronously, with the play-and-record category as the
// notification's value (user info, a text). Observers run on the posting thread while the session
// is locked for configuration (the lock is recursive, so they may change the session, for example
// its category options). The engine then keeps the options found, adding allow-Bluetooth when it
// has to set the play-and-record category, and sets the voice-chat mode.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::engine {

inline constexpr const char* kAudioSessionCategoryAmbient = "Ambient";
inline constexpr const char* kAudioSessionCategorySoloAmbient = "SoloAmbient";
inline constexpr const char* kAudioSessionCategoryPlayback = "Playback";
inline constexpr const char* kAudioSessionCategoryRecord = "Record";
inline constexpr const char* kAudioSessionCategoryPlayAndRecord = "PlayAndRecord";
inline constexpr const char* kAudioSessionModeDefault = "Default";
inline constexpr const char* kAudioSessionModeVoiceChat = "VoiceChat";

// The notification posted before activation.
inline constexpr const char* kCustomAudioSessionCategoryOptionsNotification = "CustomAudioSessionCategoryOptions";

// Category options (a bit set).
enum AudioSessionCategoryOption : uint32_t {
    kAudioSessionOptionMixWithOthers = 0x1,
    kAudioSessionOptionDuckOthers = 0x2,
    kAudioSessionOptionAllowBluetooth = 0x4,
    kAudioSessionOptionDefaultToSpeaker = 0x8,
};

class AudioSessionModel {
public:
    // The process's session (observers of the notification reach it here).
    static AudioSessionModel& shared();

    void lockForConfiguration() { mutex_.lock(); }
    void unlockForConfiguration() { mutex_.unlock(); }

    std::string category() const;
    uint32_t categoryOptions() const;
    std::string mode() const;
    bool isActive() const;
    double preferredSampleRate() const;
    double preferredIoBufferDuration() const;
    int preferredInputChannels() const;
    int preferredOutputChannels() const;

    // Each setter answers false when the session refuses (see `failNext`).
    bool setCategory(const std::string& category, uint32_t options);
    bool setMode(const std::string& mode);
    bool setActive(bool active);
    bool setPreferredSampleRate(double rate);
    bool setPreferredIoBufferDuration(double seconds);
    bool setPreferredInputChannels(int channels);
    bool setPreferredOutputChannels(int channels);

    // Every change made, in order ("category PlayAndRecord 5", "mode VoiceChat", "active 1", ...).
    std::vector<std::string> changes() const;
    // Back to the state at start: SoloAmbient, no options, default mode, inactive (tests).
    void reset();
    // The next setter whose change starts with `prefix` fails (tests).
    void failNext(const std::string& prefix);

private:
    bool record(const std::string& change);

    mutable std::recursive_mutex mutex_;
    std::string category_ = kAudioSessionCategorySoloAmbient;
    uint32_t options_ = 0;
    std::string mode_ = kAudioSessionModeDefault;
    bool active_ = false;
    double sampleRate_ = 0;
    double ioBuffer_ = 0;
    int inputChannels_ = 0;
    int outputChannels_ = 0;
    std::vector<std::string> changes_;
    std::string failPrefix_;
};

// Activates (or deactivates) `session` for a call; `processorCount` chooses the preferred rate
// and I/O buffer (0: the machine's). False, logged, when a step fails.
bool activateAudioSession(AudioSessionModel& session, bool activate, unsigned processorCount = 0);

}  // namespace quorvel::engine
