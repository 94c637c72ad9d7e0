/*
 * Writes playout to a WAV file and, separately, mixes a WAV file into a mono stream.
 * PlayoutRecorder goes from start() through onPlayout() to stop(), with its state under one mutex;
 * a non-empty path_ is what marks a recording as running. PlayingFile is opened for one output
 * rate and then pulled by mixInto(), which averages channels and interpolates between two
 * neighbouring source samples. It takes no lock, so its caller has to serialise the calls.
 */
#include "engine/audio/playoutrecorder.h"

#include <algorithm>
#include <cstdio>

#include "engine/audio/wavconstants.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"

namespace quorvel::engine {

PlayoutRecorder::PlayoutRecorder(const void* engine)
    : engine_(engine), now_([] { return std::time(nullptr); }) {}

PlayoutRecorder::~PlayoutRecorder() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_) writer_->close();
}

void PlayoutRecorder::setTimeSource(std::function<std::time_t()> now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = std::move(now);
}

bool PlayoutRecorder::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start fails and leaves the running recording alone. path_ and writer_ are set only
    // at the end, so a failed start leaves the recorder idle.
    if (!path_.empty()) return false;
    std::optional<std::string> dir = mediaConfigText("Doc-Dir");
    if (!dir || dir->empty()) {
        LogMessage::logf(LogSeverity::Error, "record playout: no Doc-Dir");
        return false;
    }
    std::time_t t = now_();
    std::tm local{};
    localtime_r(&t, &local);
    char stem[64];
    // The leading slash joins the name to the directory. tm_mon counts from 0, so January prints
    // as 01. The engine pointer is only printed here, which tells apart recordings that engines
    // begin in the same second.
    std::snprintf(stem, sizeof stem, "/voe_%04d%02d%02d_%02d%02d%02d_%p", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, engine_);
    std::string path;
    std::string error;
    int fd = createNumberedFile(*dir + stem, "_playout.wav", &path, &error);
    if (fd < 0) {
        LogMessage::logf(LogSeverity::Error, "record playout: %s", error.c_str());
        return false;
    }
    auto writer = WavWriter::adopt(fd, wav::kRecordingSampleRate, wav::kRecordingChannels, &error);
    if (!writer) {
        LogMessage::logf(LogSeverity::Error, "record playout: %s", error.c_str());
        return false;
    }
    LogMessage::logf(LogSeverity::Error, "record playout to %s", path.c_str());
    writer_ = std::move(writer);
    path_ = path;
    return true;
}

std::string PlayoutRecorder::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) return {};
    if (writer_ && !writer_->close()) {
        // The file is closed either way: the recording is over, but its path is not handed out
        // as a finished recording.
        writer_.reset();
        LogMessage::logf(LogSeverity::Error, "record playout: %s could not be completed", path_.c_str());
        path_.clear();
        return {};
    }
    writer_.reset();
    std::string done;
    // The swap hands out the path and empties path_ in one step, which allows the next start().
    done.swap(path_);
    LogMessage::logf(LogSeverity::Error, "record playout done %s", done.c_str());
    return done;
}

bool PlayoutRecorder::isRecording() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !path_.empty();
}

std::string PlayoutRecorder::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

bool PlayoutRecorder::onPlayout(const int16_t* samples, size_t count, int sampleRate, int channels) {
    // Audio in another format is refused, not converted. False can also mean that nothing is being
    // recorded or that the write failed; a failed write does not end the recording.
    if (sampleRate != wav::kRecordingSampleRate || channels != wav::kRecordingChannels) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_) return false;
    return writer_->write(samples, count);
}

PlayingFile::PlayingFile(std::unique_ptr<WavReader> reader, std::string path, int sampleRate)
    : reader_(std::move(reader)), path_(std::move(path)), outRate_(sampleRate) {
    // Room for 480 frames with all their channels. The size comes from reader_ because the
    // parameter has already been moved from.
    block_.resize(480 * reader_->format().channels);
}

std::unique_ptr<PlayingFile> PlayingFile::fromSetting(int sampleRate) {
    std::optional<std::string> path = mediaConfigText("Playing-File");
    // Null without a log line means the setting is absent or empty; a file that fails to open is
    // logged.
    if (!path || path->empty()) return nullptr;
    std::string error;
    auto file = open(*path, sampleRate, &error);
    if (!file) LogMessage::logf(LogSeverity::Error, "Playing-File not played: %s", error.c_str());
    return file;
}

std::unique_ptr<PlayingFile> PlayingFile::open(const std::string& path, int sampleRate, std::string* error) {
    // Checked before the file is touched; mixInto() later divides by this rate.
    if (sampleRate < static_cast<int>(wav::kMinSampleRate) || sampleRate > static_cast<int>(wav::kMaxSampleRate)) {
        if (error) *error = "playout rate " + std::to_string(sampleRate) + " not served";
        return nullptr;
    }
    auto reader = WavReader::openFile(path, error);
    if (!reader) return nullptr;
    return std::unique_ptr<PlayingFile>(new PlayingFile(std::move(reader), path, sampleRate));
}

bool PlayingFile::nextSourceSample(int16_t* out) {
    const int channels = reader_->format().channels;
    if (blockPos_ >= blockLen_) {
        // read() is asked for frames, not single values, so blockLen_ and blockPos_ count frames
        // and the index below multiplies by the channels.
        blockLen_ = reader_->read(block_.data(), block_.size() / channels);
        blockPos_ = 0;
        if (blockLen_ == 0) return false;
    }
    int sum = 0;
    // Summed as int because two channels at 30000 make 60000, too much for 16 bits; the average is
    // 30000 again.
    for (int c = 0; c < channels; ++c) sum += block_[blockPos_ * channels + c];
    ++blockPos_;
    *out = static_cast<int16_t>(sum / channels);
    return true;
}

size_t PlayingFile::mixInto(int16_t* mono, size_t frames) {
    if (finished_) return 0;
    if (!primed_) {
        // Interpolation needs two samples to begin with, so a file with fewer than two plays
        // nothing.
        if (!nextSourceSample(&prev_) || !nextSourceSample(&next_)) {
            finished_ = true;
            return 0;
        }
        primed_ = true;
    }
    const uint32_t inRate = reader_->format().sampleRate;
    const auto outRate = static_cast<uint32_t>(outRate_);
    for (size_t i = 0; i < frames; ++i) {
        // acc_ / outRate is the position between prev_ and next_. From 24 kHz to 48 kHz, with
        // samples 100 and 200, the outputs are 100, 150, then 200. The product needs 64 bits: a
        // full-scale step times the rate overflows an int.
        int value = prev_ + static_cast<int>((static_cast<int64_t>(next_ - prev_) * acc_) / outRate);
        mono[i] = static_cast<int16_t>(std::clamp(mono[i] + value, -32768, 32767));
        acc_ += inRate;
        // A loop, since a faster file may pass several source samples per output: 96 kHz into 48
        // kHz advances two each time.
        while (acc_ >= outRate) {
            acc_ -= outRate;
            prev_ = next_;
            if (!nextSourceSample(&next_)) {
                finished_ = true;
                // Counts the frames mixed so far; the rest of `mono` keeps what it held.
                return i + 1;
            }
        }
    }
    return frames;
}

}  // namespace quorvel::engine
