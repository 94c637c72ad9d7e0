#pragma once
// What the capped cross-check rows share: the capped path, the sampling of a row's figures, and a
// camera that gives frames at 15 fps while it lives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/engine/impairedrelay_test_util.h"

namespace quorvel::engine::crosscheck {

// A path capped at `kbps` with a second of queue at that rate, `delayMs` each way.
inline testing::PathImpairment cappedPath(int kbps, int delayMs) {
    testing::PathImpairment p;
    p.delayMs = delayMs;
    p.rateKbps = kbps;
    p.queueBytes = static_cast<size_t>(kbps) * 1000 / 8;
    return p;
}

// Calls `sample(measuring)` a sampling period apart for `time` (the figures are read off a
// running call: nothing waits on them).
inline void sampleFor(std::chrono::steady_clock::duration time, std::chrono::milliseconds period,
                      const std::function<void(bool measuring)>& sample, bool measuring) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        sample(measuring);
        std::this_thread::sleep_for(period);  // a sampling period
    }
}

// Calls `deliver(i)` for frames i = 0, 1, ... at 15 fps on a thread of its own until destroyed
// (the frame source keeps its own pace; nothing waits on it).
class FramePacer {
public:
    explicit FramePacer(std::function<void(size_t index)> deliver)
        : thread_([this, deliver = std::move(deliver)] {
              auto next = std::chrono::steady_clock::now();
              for (size_t i = 0;; ++i) {
                  deliver(i);
                  next += std::chrono::microseconds(66667);
                  std::unique_lock<std::mutex> lock(mutex_);
                  if (cv_.wait_until(lock, next, [&] { return stop_; })) return;
              }
          }) {}
    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;
    ~FramePacer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

}  // namespace quorvel::engine::crosscheck
