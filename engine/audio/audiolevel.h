#pragma once
// Speech level of one signal (a receive stream, the recorded signal, the played-out mix): the
// largest absolute sample over the last kLevelUpdateChunks chunks, 0..32767. Written by the audio
// thread, read from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

class AudioLevel {
public:
    // Takes one chunk; every kLevelUpdateChunks chunks the level is renewed.
    void process(const int16_t* samples, size_t count);
    int32_t level() const { return level_.load(std::memory_order_relaxed); }
    void reset();

private:
    int32_t peak_ = 0;
    int chunks_ = 0;
    std::atomic<int32_t> level_{0};
};

}  // namespace quorvel::engine
