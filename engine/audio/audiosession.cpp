/*
 * Keeps an audio session's settings in memory and brings them to the state a voice call needs. The
 * setters share one path: take the recursive mutex, offer the change as text to `record`, and
 * write the field only if that was accepted, so a refused change alters neither field nor log.
 * `activateAudioSession` holds the same mutex from start to end, lets observers adjust the session
 * first, then reads back what they left and applies category, mode, rate, buffer, activation and
 * channels in that order. The first refused step ends the activation.
 */
#include "engine/audio/audiosession.h"

#include <algorithm>
#include <thread>

#include "engine/audio/audioconstants.h"
#include "engine/base/rtclog.h"
#include "platform/notificationcenter.h"

namespace quorvel::engine {

// The local static is initialised once even when several threads call this first. The object is
// never deleted, so a reference stays valid during static destruction too.
AudioSessionModel& AudioSessionModel::shared() {
    static AudioSessionModel* s = new AudioSessionModel();  // lives for the process
    return *s;
}

// Returns a copy made under the lock, so the text stays valid after another thread changes the
// category.
std::string AudioSessionModel::category() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return category_;
}
uint32_t AudioSessionModel::categoryOptions() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return options_;
}
std::string AudioSessionModel::mode() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mode_;
}
bool AudioSessionModel::isActive() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return active_;
}
double AudioSessionModel::preferredSampleRate() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sampleRate_;
}
double AudioSessionModel::preferredIoBufferDuration() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return ioBuffer_;
}
int AudioSessionModel::preferredInputChannels() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return inputChannels_;
}
int AudioSessionModel::preferredOutputChannels() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return outputChannels_;
}

// Callers hold `mutex_`. An armed prefix is matched against the start of the text and disarmed by
// its first match; the refused change is not logged. With "active 1" armed, "mode VoiceChat"
// passes and is logged, the next "active 1" is refused, and a retry succeeds.
bool AudioSessionModel::record(const std::string& change) {
    if (!failPrefix_.empty() && change.rfind(failPrefix_, 0) == 0) {
        failPrefix_.clear();
        return false;
    }
    changes_.push_back(change);
    return true;
}

bool AudioSessionModel::setCategory(const std::string& category, uint32_t options) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!record("category " + category + " " + std::to_string(options))) return false;
    category_ = category;
    options_ = options;
    return true;
}
bool AudioSessionModel::setMode(const std::string& mode) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!record("mode " + mode)) return false;
    mode_ = mode;
    return true;
}
bool AudioSessionModel::setActive(bool active) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!record(std::string("active ") + (active ? "1" : "0"))) return false;
    active_ = active;
    return true;
}
bool AudioSessionModel::setPreferredSampleRate(double rate) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The log shows whole hertz with the fraction cut off, while the field keeps the exact value.
    if (!record("rate " + std::to_string(static_cast<int>(rate)))) return false;
    sampleRate_ = rate;
    return true;
}
bool AudioSessionModel::setPreferredIoBufferDuration(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Milliseconds are truncated for the log: 0.0058 s is logged as "iobuffer 5ms", but
    // `ioBuffer_` keeps 0.0058.
    if (!record("iobuffer " + std::to_string(static_cast<int>(seconds * 1000)) + "ms")) return false;
    ioBuffer_ = seconds;
    return true;
}
bool AudioSessionModel::setPreferredInputChannels(int channels) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!record("inputs " + std::to_string(channels))) return false;
    inputChannels_ = channels;
    return true;
}
bool AudioSessionModel::setPreferredOutputChannels(int channels) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!record("outputs " + std::to_string(channels))) return false;
    outputChannels_ = channels;
    return true;
}

std::vector<std::string> AudioSessionModel::changes() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return changes_;
}

// Writes the fields directly instead of going through `record`, so a reset cannot be refused and
// leaves no log entry. The values must match the member initialisers in the class.
void AudioSessionModel::reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    category_ = kAudioSessionCategorySoloAmbient;
    options_ = 0;
    mode_ = kAudioSessionModeDefault;
    active_ = false;
    sampleRate_ = 0;
    ioBuffer_ = 0;
    inputChannels_ = 0;
    outputChannels_ = 0;
    changes_.clear();
    failPrefix_.clear();
}

// A new prefix replaces one still armed, and it waits through any number of changes that do not
// match.
void AudioSessionModel::failNext(const std::string& prefix) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    failPrefix_ = prefix;
}

namespace {

// Holds the session for a whole scope, so each early return in the activation unlocks it. The
// session must outlive this object.
struct ConfigurationLock {
    explicit ConfigurationLock(AudioSessionModel& s) : session(s) { session.lockForConfiguration(); }
    ~ConfigurationLock() { session.unlockForConfiguration(); }
    AudioSessionModel& session;
};

// Answers false so that a failing step can log and return in one expression.
bool fail(const char* step) {
    LogMessage::logf(LogSeverity::Error, "<audio>[E] audio session: %s failed", step);
    return false;
}

}  // namespace

// Steps already applied stay applied when a later one fails. From the reset state with no
// observer, the log reads "category PlayAndRecord 4", "mode VoiceChat", "category PlayAndRecord
// 4", then rate, buffer, "active 1", "inputs 1" and "outputs 1". A second activation finds
// category and mode in place and starts at the rate.
bool activateAudioSession(AudioSessionModel& session, bool activate, unsigned processorCount) {
    ConfigurationLock lock(session);
    // Deactivation posts no notification and leaves category, mode and preferences as they are.
    if (!activate) return session.setActive(false) || fail("deactivation");
    // 1. The host may adjust the session now; observers run here, synchronously.
    platform::NotificationCenter::defaultCenter().post(kCustomAudioSessionCategoryOptionsNotification, &session,
                                                       platform::QVValue(kAudioSessionCategoryPlayAndRecord));
    // 2. The options as the host left them.
    uint32_t options = session.categoryOptions();
    // 3. Play and record, keeping the options and allowing Bluetooth headsets.
    if (session.category() != kAudioSessionCategoryPlayAndRecord) {
        // If the host left SoloAmbient with options 0x1, this sets 0x1 | 0x4 = 5. If it already
        // chose play and record, this is skipped and its options stay exactly as given.
        if (!session.setCategory(kAudioSessionCategoryPlayAndRecord, options | kAudioSessionOptionAllowBluetooth))
            return fail("setting the category");
    }
    // 4. Voice chat, then the category again with the same options (the mode change resets them).
    if (session.mode() != kAudioSessionModeVoiceChat) {
        if (!session.setMode(kAudioSessionModeVoiceChat)) return fail("setting the mode");
        if (!session.setCategory(kAudioSessionCategoryPlayAndRecord, session.categoryOptions()))
            return fail("setting the category");
    }
    // 5. Rates, activation, verification, channels.
    if (processorCount == 0) processorCount = std::max(1u, std::thread::hardware_concurrency());
    // `hardware_concurrency` may answer 0 when the count is unknown; the max above turns that into
    // 1, so an unknown machine gets the single-core settings.
    bool single = processorCount == 1;
    if (!session.setPreferredSampleRate(single ? kSessionSampleRateSingleCore : kSessionSampleRate))
        return fail("setting the sample rate");
    if (!session.setPreferredIoBufferDuration(single ? kSessionIoBufferSecondsSingleCore : kSessionIoBufferSeconds))
        return fail("setting the I/O buffer duration");
    if (!session.setActive(true)) return fail("activation");
    if (session.category() != kAudioSessionCategoryPlayAndRecord || session.mode() != kAudioSessionModeVoiceChat)
        return fail("verifying category and mode");
    if (!session.setPreferredInputChannels(1)) return fail("setting the input channels");
    if (!session.setPreferredOutputChannels(1)) return fail("setting the output channels");
    return true;
}

}  // namespace quorvel::engine
