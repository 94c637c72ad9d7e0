#pragma once
// The video receiver's part of the key-frame request override: one object per receiver owns the
// receiver's 500 ms key-request tick. At each tick, while the process-wide `recordreqkeyframe`
// flag is set (the media tap's RequestKeyFrame), it asks the sender for a key frame; the first
// key frame that reaches any receiver's decoder clears the flag. Time comes from the media clock.
// The receiver calls `Process` from its periodic processing and `OnFrameToDecode` before decoding.

#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvel::engine {

class KeyRequestPolicy {
public:
    explicit KeyRequestPolicy(std::function<void()> requestKeyFrame);
    // Milliseconds until the next tick (0 when it is due).
    int64_t TimeUntilNextProcess() const;
    // Runs the tick when due: true when a key frame was requested.
    bool Process();
    void OnFrameToDecode(bool keyFrame);

private:
    std::function<void()> request_;
    mutable std::mutex mutex_;
    int64_t nextTickMs_;
};

}  // namespace quorvel::engine
