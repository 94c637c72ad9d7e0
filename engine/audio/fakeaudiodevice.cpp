/*
 * Runs a 10 ms audio cycle that pulls playout from the transport, keeps it for readers and the
 * output file, then builds a microphone chunk from tone, input file and delayed echo and hands it
 * back. The cycle comes from run() on its own thread or from a direct processChunk() call.
 * processMutex_ covers a whole cycle with its settings and files; mutex_ covers the ring, the
 * chunk count and the thread's stop flag. Where both are held, processMutex_ is taken first.
 * Transport callbacks run under processMutex_, so they must not call methods that take it, such as
 * setTone().
 */
#include "engine/audio/fakeaudiodevice.h"

#include <algorithm>
#include <cmath>

#include <unistd.h>

#include "engine/audio/audioconstants.h"
#include "engine/audio/audiosession.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"
#include "platform/clock.h"

namespace quorvel::engine {

using platform::Clock;

namespace {
constexpr size_t kRingSamples = static_cast<size_t>(kFakePlayoutRingMs) * kAudioSampleRate / 1000;
}

FakeAudioDevice::FakeAudioDevice(FakeAudioDeviceSettings settings)
    : settings_(settings), play_(kAudioChunkSamples), record_(kAudioChunkSamples) {
    // Only the upper end is limited: a negative delay stays negative and keeps the echo path off.
    // At 48 kHz a delay of 20 ms fills the queue with 960 zeros.
    settings_.loopbackDelayMs = std::min(settings_.loopbackDelayMs, kFakeLoopbackMaxDelayMs);
    if (settings_.loopbackDelayMs >= 0) {
        // The echo path starts full of silence, so the first echo comes after the delay.
        loopback_.assign(static_cast<size_t>(settings_.loopbackDelayMs) * kAudioSampleRate / 1000, 0);
    }
}

FakeAudioDevice::~FakeAudioDevice() {
    stop();
    if (sessionActivated_) activateAudioSession(AudioSessionModel::shared(), false);
}

bool FakeAudioDevice::init() {
    // A repeated init() does not activate the session twice, and the flag makes the destructor
    // deactivate only what this device activated, even if a later step of init() failed.
    if (settings_.activateSession && !sessionActivated_) {
        if (!activateAudioSession(AudioSessionModel::shared(), true)) return false;
        sessionActivated_ = true;
    }
    // Voice processing: bypassed while the engine's own echo control runs.
    xaec_config aec = currentAecConfig();
    if (aec.enable != 0) {
        if (settings_.bypassFails) {
            LogMessage::logf(LogSeverity::Error, "Failed to set kAUVoiceIOProperty_BypassVoiceProcessing: %d", -50);
            bypassed_ = false;
            return false;
        }
        bypassed_ = true;
    } else {
        bypassed_ = false;
    }
    return true;
}

void FakeAudioDevice::registerAudioCallback(AudioTransport* transport) {
    // Waits for a cycle in progress, so once this returns no cycle still uses the previous
    // transport.
    std::lock_guard<std::mutex> lock(processMutex_);
    transport_ = transport;
}

int FakeAudioDevice::playoutDelayMs() const { return currentAecConfig().playoutDelay; }
int FakeAudioDevice::recordingDelayMs() const { return currentAecConfig().recordDelay; }

void FakeAudioDevice::setTone(double hz, double amplitude) {
    // phase_ is left alone, so a new pitch carries on from the current point of the wave without a
    // jump.
    std::lock_guard<std::mutex> lock(processMutex_);
    settings_.toneHz = hz;
    settings_.toneAmplitude = amplitude;
}

bool FakeAudioDevice::setInputWav(const std::string& path, std::string* error) {
    auto file = PlayingFile::open(path, kAudioSampleRate, error);
    if (!file) return false;
    // The file is opened before the lock is taken, so slow file access does not hold up the audio
    // cycle. A file still playing is replaced.
    std::lock_guard<std::mutex> lock(processMutex_);
    input_ = std::move(file);
    return true;
}

bool FakeAudioDevice::startOutputWav(const std::string& stem, std::string* error) {
    std::string path;
    int fd = createNumberedFile(stem, ".wav", &path, error);
    if (fd < 0) return false;
    auto writer = WavWriter::adopt(fd, kAudioSampleRate, 1, error);
    if (!writer) return false;
    std::lock_guard<std::mutex> lock(processMutex_);
    if (output_) {
        if (error) *error = "an output file is being written";
        // The new file was created before the lock, so a refused call has to close and remove it
        // again; the recording in progress is untouched.
        writer->close();
        ::unlink(path.c_str());
        return false;
    }
    output_ = std::move(writer);
    outputPath_ = path;
    outputFailed_ = false;
    return true;
}

std::string FakeAudioDevice::stopOutputWav() {
    std::lock_guard<std::mutex> lock(processMutex_);
    if (!output_) return {};
    // close() stands first so that it runs even after a failed write; the other way round, &&
    // would skip it.
    bool ok = output_->close() && !outputFailed_;
    output_.reset();
    std::string path;
    path.swap(outputPath_);
    if (!ok) {
        LogMessage::logf(LogSeverity::Error, "<audio>[E] fake device output %s could not be completed", path.c_str());
        return {};
    }
    return path;
}

void FakeAudioDevice::generateTone(int16_t* out) {
    // Phase advance per sample: 1000 Hz at 48 kHz gives 2π/48, a period of 48 samples. An
    // amplitude of 0.25 peaks at 8192 after rounding.
    double step = 2 * M_PI * settings_.toneHz / kAudioSampleRate;
    double amp = std::clamp(settings_.toneAmplitude, 0.0, 1.0) * 32767.0;
    for (size_t i = 0; i < kAudioChunkSamples; ++i) {
        out[i] = settings_.toneHz > 0 ? static_cast<int16_t>(std::lround(amp * std::sin(phase_))) : 0;
        phase_ += step;
    }
    // Dropping whole turns keeps the phase small, so its precision does not fade over a long run.
    phase_ = std::fmod(phase_, 2 * M_PI);
}

void FakeAudioDevice::processChunk() {
    std::lock_guard<std::mutex> lock(processMutex_);
    // Playout.
    std::fill(play_.begin(), play_.end(), 0);
    // play_ was zeroed just before, so without a transport, or with one that writes nothing, the
    // chunk is silence.
    if (transport_) transport_->needMorePlayData(play_.data(), kAudioChunkSamples);
    {
        // Held only for the copy, so playedSamples() never waits for a transport callback or a
        // file write.
        std::lock_guard<std::mutex> ringLock(mutex_);
        ring_.insert(ring_.end(), play_.begin(), play_.end());
        while (ring_.size() > kRingSamples) ring_.pop_front();
    }
    if (output_ && !output_->write(play_.data(), kAudioChunkSamples) && !outputFailed_) {
        outputFailed_ = true;  // once: the stop reports the file as not completed
        LogMessage::log(LogSeverity::Error, "<audio>[E] fake device output write failed");
    }
    // Recording: the microphone's tone (and input file) plus the echo of what was played.
    generateTone(record_.data());
    if (input_) {
        input_->mixInto(record_.data(), kAudioChunkSamples);
        if (input_->finished()) input_.reset();
    }
    if (settings_.loopbackDelayMs >= 0) {
        // Adding a chunk before taking one out keeps the queue at the delay's length and never
        // empty in the loop. With 20 ms it goes 960, 1440, 960, and the first echo is heard in the
        // third cycle. With 0 ms the chunk echoes into itself.
        loopback_.insert(loopback_.end(), play_.begin(), play_.end());
        for (size_t i = 0; i < kAudioChunkSamples; ++i) {
            double echo = settings_.loopbackGain * loopback_.front();
            loopback_.pop_front();
            record_[i] = static_cast<int16_t>(std::clamp<long>(std::lround(record_[i] + echo), -32768, 32767));
        }
    }
    if (transport_) {
        xaec_config aec = currentAecConfig();
        transport_->recordedDataIsAvailable(record_.data(), kAudioChunkSamples, aec.playoutDelay, aec.recordDelay);
    }
    {
        // Counting under mutex_ keeps waitForChunks() from missing the wake-up between its test
        // and its sleep.
        std::lock_guard<std::mutex> l(mutex_);
        ++chunks_;
    }
    cv_.notify_all();
}

bool FakeAudioDevice::waitForChunks(uint64_t count, int timeoutSeconds) {
    // `count` is a total since construction, not from this call, so a number already reached
    // returns at once.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(timeoutSeconds), [&] { return chunks_.load() >= count; });
}

std::vector<int16_t> FakeAudioDevice::playedSamples(size_t count) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = std::min(count, ring_.size());
    return std::vector<int16_t>(ring_.end() - static_cast<std::ptrdiff_t>(n), ring_.end());
}

bool FakeAudioDevice::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && !stopping_) return true;
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) return false;
        // A thread asked to stop from within: let it end first.
        mutex_.unlock();
        // run() needs mutex_ to see stopping_ and return, so joining with it held would never end.
        thread_.join();
        mutex_.lock();
    }
    // Must be cleared before the thread exists, or run() would end after its first cycle.
    stopping_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void FakeAudioDevice::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // running_ stays true until a join, so after a stop from the audio thread a later stop()
        // still gets past this test and joins.
        if (!running_) return;
        stopping_ = true;
    }
    cv_.notify_all();
    // From the audio thread itself only the request is made; the thread ends after this chunk and
    // the next stop, start or the destructor joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void FakeAudioDevice::run() {
    pthread_setname_np(pthread_self(), "lm.audio");
    auto next = Clock::now();
    for (;;) {
        processChunk();
        // Deadlines advance by a fixed step, not from the time the cycle ended, so processing time
        // does not add up. A thread 30 ms late runs cycles back to back until it has caught up.
        next += Clock::scaledMs(kAudioChunkMs);
        std::unique_lock<std::mutex> lock(mutex_);
        // Behind by more than a few chunks (a busy machine): catch up by starting afresh.
        if (Clock::now() - next > Clock::scaledMs(5 * kAudioChunkMs)) next = Clock::now();
        if (cv_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
}

}  // namespace quorvel::engine
