#pragma once
// Helpers of the video stream suites: a renderer that reads the embedded counter of each frame and
// its PSNR against the frame that was sent, and a frame source for the send side.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "engine/api/peerconnection.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine::test {

inline constexpr auto kStreamWait = std::chrono::seconds(20);

class CountingRenderer : public VideoRenderer {
public:
    void setSize(int width, int height) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sizeCalls;
        lastWidth = width;
        lastHeight = height;
    }
    void renderFrame(const VideoFrame& frame) override {
        if (!frame.buffer) return;
        int counter = readCounter(*frame.buffer);
        double quality = 0;
        if (frame.width() == width_ && frame.height() == height_) {
            auto original = makeSyntheticFrame(width_, height_, counter);
            quality = psnr(*original, *frame.buffer);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++rendered;
        if (!psnrByCounter.count(counter)) psnrByCounter[counter] = quality;
        cv_.notify_all();
    }
    CountingRenderer(int width, int height) : width_(width), height_(height) {}

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kStreamWait, condition);
    }
    bool has(int counter) {
        std::lock_guard<std::mutex> lock(mutex_);
        return psnrByCounter.count(counter) > 0;
    }
    std::map<int, double> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return psnrByCounter;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int sizeCalls = 0;
    int lastWidth = 0;
    int lastHeight = 0;
    uint64_t rendered = 0;
    std::map<int, double> psnrByCounter;  // counter -> PSNR of its first rendering

private:
    int width_;
    int height_;
};

// Frame `index` of a 15 fps sequence.
inline VideoFrame sequenceFrame(int width, int height, int index) {
    VideoFrame f;
    f.buffer = makeSyntheticFrame(width, height, index);
    f.timestampNs = 1000000000LL + static_cast<int64_t>(index) * 66666667LL;
    return f;
}

// Waits for a condition another thread makes true (polling: the condition lives in stats).
inline bool eventuallyTrue(const std::function<bool()>& condition, std::chrono::seconds limit = kStreamWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quorvel::engine::test
