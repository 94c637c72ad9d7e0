/*
 * Gathers a peak over a window of chunks and publishes it only when the window closes, so with 10
 * ms chunks a reader sees a value renewed every 100 ms.
 */
#include "engine/audio/audiolevel.h"

#include <cstdlib>

#include "engine/audio/audioconstants.h"

namespace quorvel::engine {

void AudioLevel::process(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Widened to 32 bits, -32768 becomes 32768 without overflow.
        int32_t a = std::abs(static_cast<int32_t>(samples[i]));
        if (a > peak_) peak_ = a;
    }
    if (++chunks_ >= kLevelUpdateChunks) {
        // -32768 has no positive twin in 16 bits: the scale ends at 32767.
        level_.store(peak_ > 32767 ? 32767 : peak_, std::memory_order_relaxed);
        peak_ = 0;
        chunks_ = 0;
    }
}

void AudioLevel::reset() {
    peak_ = 0;
    chunks_ = 0;
    level_.store(0, std::memory_order_relaxed);
}

}  // namespace quorvel::engine
