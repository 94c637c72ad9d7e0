/*
 * Moves the audio thread's 10 ms chunks in both directions: recorded chunks are metered, tapped
 * and paired into frames for the send streams, while playout is summed from the sources, metered
 * and decimated for the sinks. The lists are copied under a short lock, so a stream or source
 * removed from another thread stays alive and may still be called until the current chunk is done.
 * Taps and sinks run under a second, recursive mutex, which replacing or removing one takes
 * afterwards to wait out a running call.
 */
#include "engine/audio/audiomixers.h"

#include <algorithm>
#include <cmath>

#include "engine/base/mediaclock.h"
#include "engine/tap/mediatap.h"

namespace quorvel::engine {

// TransmitMixer ---------------------------------------------------------------------------------

void TransmitMixer::addSendStream(const std::shared_ptr<AudioSendStream>& stream) {
    if (!stream) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream listed twice would encode the same frame twice.
    if (std::find(streams_.begin(), streams_.end(), stream) == streams_.end()) streams_.push_back(stream);
}

void TransmitMixer::removeSendStream(const std::shared_ptr<AudioSendStream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

size_t TransmitMixer::sendStreamCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

void TransmitMixer::setProcessedTap(ChunkTap tap) {
    // Declared before the locks so the replaced tap is destroyed last, with neither mutex held.
    ChunkTap old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(tap_);
        tap_ = std::move(tap);
    }
    // Taken only after mutex_ is released: process() locks this one first and mutex_ inside it, so
    // nesting them the other way round could deadlock.
    std::lock_guard<std::recursive_mutex> wait(tapCallMutex_);
}

void TransmitMixer::process(const int16_t* samples) {
    level_.process(samples, kAudioChunkSamples);
    std::vector<std::shared_ptr<AudioSendStream>> streams;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::copy(samples, samples + kAudioChunkSamples, frame_.begin() + static_cast<std::ptrdiff_t>(filled_));
        filled_ += kAudioChunkSamples;
        // The first chunk brings filled_ to 480 and leaves the copy empty; the second reaches 960
        // and takes the streams.
        if (filled_ >= kAudioFrameSamples) streams = streams_;
    }
    {
        std::lock_guard<std::recursive_mutex> calling(tapCallMutex_);
        ChunkTap tap;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Running a copy lets the tap replace itself during its own call.
            tap = tap_;
        }
        if (tap) tap(samples, kAudioChunkSamples);
    }
    tap::PcmFrame tapped{samples, static_cast<int32_t>(kAudioChunkSamples), kAudioSampleRate, 1, 0, MediaClock::wallMs()};
    tap::localPcm(this, &tapped);
    if (filled_ < kAudioFrameSamples) return;
    filled_ = 0;  // the audio thread is the only writer of the frame
    for (const auto& s : streams) s->encode20ms(frame_.data());
}

// Decimator3 ------------------------------------------------------------------------------------

Decimator3::Decimator3() : history_(kDecimationTaps - 1, 0.0f) {
    // Hamming-windowed sinc with its cut-off at 7.2 kHz (0.15 of 48 kHz), unit gain at 0 Hz.
    const double fc = 0.15;
    const int mid = static_cast<int>(kDecimationTaps / 2);
    double sum = 0;
    for (size_t i = 0; i < kDecimationTaps; ++i) {
        int k = static_cast<int>(i) - mid;
        // At k = 0 the quotient would be 0/0, so its limit 2 * fc = 0.3 is used.
        double sinc = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
        // The window rises from 0.08 at the ends to 1 at tap 31, the middle.
        double w = 0.54 - 0.46 * std::cos(2 * M_PI * static_cast<double>(i) / (kDecimationTaps - 1));
        taps_[i] = static_cast<float>(sinc * w);
        sum += sinc * w;
    }
    for (auto& t : taps_) t = static_cast<float>(t / sum);
}

void Decimator3::process(const int16_t* in, size_t count, int16_t* out) {
    size_t keep = kDecimationTaps - 1;
    history_.resize(keep);
    for (size_t i = 0; i < count; ++i) history_.push_back(static_cast<float>(in[i]));
    // With 480 inputs the buffer holds 62 + 480 = 542 values, and the last output, o = 159, reads
    // 477 to 539.
    for (size_t o = 0; o < count / 3; ++o) {
        // Output o is centred on input 3o (delayed by half the filter).
        const float* x = history_.data() + 3 * o;
        float acc = 0;
        for (size_t t = 0; t < kDecimationTaps; ++t) acc += taps_[t] * x[t];
        out[o] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    // The last 62 inputs stay so the next chunk filters on without a seam; a count that is no
    // multiple of 3 would shift the sampling phase between chunks.
    history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(keep));
}

// OutputMixer -----------------------------------------------------------------------------------

void OutputMixer::addSource(const std::shared_ptr<MixerSource>& source) {
    if (!source) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
}

void OutputMixer::removeSource(const std::shared_ptr<MixerSource>& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

size_t OutputMixer::sourceCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.size();
}

int OutputMixer::addRecordingSink(ChunkSink sink) {
    if (!sink) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextSinkId_++;
    // The shared pointer keeps a sink alive through its call even if it removes itself there.
    recordingSinks_.emplace_back(id, std::make_shared<ChunkSink>(std::move(sink)));
    return id;
}

void OutputMixer::removeRecordingSink(int id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recordingSinks_.erase(std::remove_if(recordingSinks_.begin(), recordingSinks_.end(),
                                             [id](const auto& e) { return e.first == id; }),
                              recordingSinks_.end());
    }
    // Waits for a call in flight on the audio thread (returns at once from within a sink's call).
    std::lock_guard<std::recursive_mutex> wait(sinkCallMutex_);
}

void OutputMixer::mix(int16_t* out) {
    std::vector<std::shared_ptr<MixerSource>> sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sources = sources_;
    }
    sum_.fill(0);
    for (const auto& s : sources) {
        s->pull10ms(one_.data());
        for (size_t i = 0; i < kAudioChunkSamples; ++i) sum_[i] += one_[i];
    }
    // Clamped once after all sources: 30000 + 10000 - 15000 gives 25000, whereas clamping at each
    // step would give 17767.
    for (size_t i = 0; i < kAudioChunkSamples; ++i) out[i] = static_cast<int16_t>(std::clamp(sum_[i], -32768, 32767));
    level_.process(out, kAudioChunkSamples);
    // The filter keeps its history even while nobody records, so a recording starts clean.
    decimator_.process(out, kAudioChunkSamples, low_.data());
    // Advanced before the frame is built, so the first frame carries 10, not 0.
    mixedMs_ += kAudioChunkMs;
    tap::PcmFrame tapped{low_.data(), static_cast<int32_t>(kRecordingChunkSamples), kRecordingSampleRate, 1, mixedMs_,
                         MediaClock::wallMs()};
    tap::playoutPcm(this, &tapped);
    // Held for the whole round, so a removal from another thread waits for all sinks of this
    // chunk, not just its own.
    std::lock_guard<std::recursive_mutex> calling(sinkCallMutex_);
    std::vector<std::shared_ptr<ChunkSink>> sinks;
    {
        // Taken under the call lock: a sink removed before this point is not called.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : recordingSinks_) sinks.push_back(e.second);
    }
    for (const auto& sink : sinks) (*sink)(low_.data(), kRecordingChunkSamples);
}

}  // namespace quorvel::engine
