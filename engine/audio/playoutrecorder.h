#pragma once
// Recording of everything the device plays out, and playback of the "Playing-File" into new audio
// receive streams.
//
// `PlayoutRecorder` is the media engine's recording state: one recording at a time, written as
// 16-bit linear PCM, 16000 Hz, mono, into "<Doc-Dir>/voe_<date>_<time>_<engine>_playout.wav".
// A name that exists already (a second recording within the same second, or anything planted
// there) is never opened: the recording takes the next free name with "-1", "-2", … in front of
// "_playout.wav". The output mixer hands its 16 kHz mono copy to `onPlayout` every 10 ms from the
// audio thread; start and stop come from the engine's worker thread.
//
// `PlayingFile` reads the WAV file named by "Playing-File" once, from start to end, turned into
// mono at the stream's playout rate, and mixes it into the stream's played-out samples.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/wavfile.h"

namespace quorvel::engine {

class PlayoutRecorder {
public:
    // `engine` is the address written into the file names.
    explicit PlayoutRecorder(const void* engine);
    ~PlayoutRecorder();
    PlayoutRecorder(const PlayoutRecorder&) = delete;
    PlayoutRecorder& operator=(const PlayoutRecorder&) = delete;

    // False while a recording runs, without "Doc-Dir", or when no file can be created.
    bool start();
    // The path of the finished recording; empty when none runs or when the file could not be
    // completed (written, sized and closed); either way no recording runs afterwards.
    std::string stop();
    bool isRecording() const;
    std::string path() const;

    // Played-out samples; taken only in the recording format (16000 Hz, mono) and while a
    // recording runs. Gives false when the samples were not written.
    bool onPlayout(const int16_t* samples, size_t count, int sampleRate, int channels);

    // The local time used for the name (tests fix it).
    void setTimeSource(std::function<std::time_t()> now);

private:
    const void* engine_;
    mutable std::mutex mutex_;
    std::function<std::time_t()> now_;
    std::string path_;
    std::unique_ptr<WavWriter> writer_;
};

class PlayingFile {
public:
    // The file named by "Playing-File", prepared for a stream playing out at `sampleRate`; null
    // when the setting is empty or the file cannot be played (the reason is logged once here).
    static std::unique_ptr<PlayingFile> fromSetting(int sampleRate);
    static std::unique_ptr<PlayingFile> open(const std::string& path, int sampleRate, std::string* error);

    // Adds the next `frames` samples of the file into `mono` (saturating) and gives how many it
    // added; fewer (down to 0) once the file has ended.
    size_t mixInto(int16_t* mono, size_t frames);
    bool finished() const { return finished_; }
    const std::string& path() const { return path_; }

private:
    PlayingFile(std::unique_ptr<WavReader> reader, std::string path, int sampleRate);
    // One mono sample of the file at its own rate; false at the end.
    bool nextSourceSample(int16_t* out);

    std::unique_ptr<WavReader> reader_;
    std::string path_;
    int outRate_;
    std::vector<int16_t> block_;
    size_t blockPos_ = 0;
    size_t blockLen_ = 0;
    // Linear interpolation between two neighbouring source samples; `acc_` is the position
    // between them in steps of 1/`outRate_`.
    int16_t prev_ = 0;
    int16_t next_ = 0;
    uint32_t acc_ = 0;
    bool primed_ = false;
    bool finished_ = false;
};

}  // namespace quorvel::engine
