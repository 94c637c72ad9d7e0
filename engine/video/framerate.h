#pragma once
// Frames per second over the last second: the times of the events of that second, at most a few
// hundred (older ones go first). Thread-safety: none; its owner locks.

#include <cstdint>
#include <deque>

namespace quorvel::engine {

class FrameRateWindow {
public:
    void add(int64_t nowMs) {
        times_.push_back(nowMs);
        trim(nowMs);
    }
    int rate(int64_t nowMs) {
        trim(nowMs);
        return static_cast<int>(times_.size());
    }

private:
    void trim(int64_t nowMs) {
        while (!times_.empty() && (nowMs - times_.front() >= 1000 || times_.size() > 480)) times_.pop_front();
    }
    std::deque<int64_t> times_;
};

}  // namespace quorvel::engine
