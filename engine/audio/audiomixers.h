#pragma once
// The two mixers of the audio thread.
//
// Transmit mixer (record side): takes the processed 10 ms record chunks, measures the speech level
// of the recorded signal, gathers two chunks into one 20 ms frame and hands it to every send
// stream.
//
// Output mixer (playout side): sums 10 ms of every source (receive streams, file players) with
// saturation into the chunk the device plays, measures the played-out speech level, and hands a
// copy made at 16 kHz mono (low-pass filtered, one sample in three) to the recording sink (playout
// recording and the media tap).
//
// Sources, send streams and sinks may be added and removed from any thread; the mixing itself
// runs on the audio thread and calls them outside the lock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio/audioconstants.h"
#include "engine/audio/audiolevel.h"
#include "engine/audio/audiostreams.h"

namespace quorvel::engine {

class TransmitMixer {
public:
    using ChunkTap = std::function<void(const int16_t* samples, size_t count)>;

    void addSendStream(const std::shared_ptr<AudioSendStream>& stream);
    void removeSendStream(const std::shared_ptr<AudioSendStream>& stream);
    size_t sendStreamCount() const;
    // Sees every processed record chunk (48 kHz mono) before it is encoded, on the audio thread.
    // When it returns, the tap it replaced is not running any more (unless called from that tap).
    void setProcessedTap(ChunkTap tap);

    // One processed 10 ms record chunk (kAudioChunkSamples samples).
    void process(const int16_t* samples);
    // Speech level of the recorded signal, 0..32767.
    int32_t level() const { return level_.level(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<AudioSendStream>> streams_;
    ChunkTap tap_;
    std::recursive_mutex tapCallMutex_;  // held while the tap runs
    AudioLevel level_;
    std::array<int16_t, kAudioFrameSamples> frame_{};
    size_t filled_ = 0;
};

// 48 kHz to 16 kHz: a windowed-sinc low-pass (cut-off below 8 kHz) and one sample kept in three.
class Decimator3 {
public:
    Decimator3();
    // `count` must be a multiple of 3; writes count / 3 samples.
    void process(const int16_t* in, size_t count, int16_t* out);

private:
    std::array<float, kDecimationTaps> taps_{};
    std::vector<float> history_;  // the last kDecimationTaps - 1 inputs, then the new ones
};

class OutputMixer {
public:
    using ChunkSink = std::function<void(const int16_t* samples, size_t count)>;

    void addSource(const std::shared_ptr<MixerSource>& source);
    void removeSource(const std::shared_ptr<MixerSource>& source);
    size_t sourceCount() const;
    // Each sink receives every mixed chunk at 16 kHz mono (kRecordingChunkSamples samples), on the
    // audio thread (playout recording, the media tap). `add` returns the id to remove it with (0
    // for an empty sink). When `removeRecordingSink` returns the sink is not running and is not
    // called again (a sink may remove itself from its own call; the caller must not hold a lock
    // its sink takes).
    int addRecordingSink(ChunkSink sink);
    void removeRecordingSink(int id);

    // Mixes one 10 ms chunk for playout (kAudioChunkSamples samples).
    void mix(int16_t* out);
    // Speech level of the played-out signal, 0..32767.
    int32_t level() const { return level_.level(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<MixerSource>> sources_;
    std::vector<std::pair<int, std::shared_ptr<ChunkSink>>> recordingSinks_;
    std::recursive_mutex sinkCallMutex_;  // held while sinks run
    int nextSinkId_ = 1;
    AudioLevel level_;
    Decimator3 decimator_;
    std::array<int32_t, kAudioChunkSamples> sum_{};
    std::array<int16_t, kAudioChunkSamples> one_{};
    std::array<int16_t, kRecordingChunkSamples> low_{};
    int64_t mixedMs_ = 0;  // audio mixed so far (audio thread only)
};

}  // namespace quorvel::engine
