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

// Pictures of a 15 fps sequence given to a sender one at a time, each in the next frame time
// slot. A picture its encoder's rate control skipped is given again in the slot after (as a
// camera would have given its next frame by then): the skip drains the rate control's buffer by
// the sequence's own time, so a frame is lost only when it is never sent, whatever time this
// machine took to get through the frames before it.
class FrameSequence {
public:
    // Slots one picture may take: a second of the sequence, in which any key frame's bits have
    // gone out at the sender's rate.
    static constexpr int kSlotsPerPicture = 15;

    FrameSequence(int width, int height) : width_(width), height_(height) {}

    // Gives `picture` through `deliver` until `skipped` (called after each delivery, waiting for
    // its outcome) says the encoder did not skip it; false when it skipped all its slots.
    bool give(int picture, const std::function<void(const VideoFrame&)>& deliver,
              const std::function<bool()>& skipped) {
        for (int n = 0; n < kSlotsPerPicture; ++n) {
            VideoFrame f;
            f.buffer = makeSyntheticFrame(width_, height_, picture);
            f.timestampNs = 1000000000LL + static_cast<int64_t>(slot_++) * 66666667LL;
            deliver(f);
            if (!skipped()) return true;
            ++repeats_;
        }
        return false;
    }
    int slots() const { return slot_; }
    int repeats() const { return repeats_; }  // pictures given again after a skip

private:
    int width_;
    int height_;
    int slot_ = 0;
    int repeats_ = 0;
};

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
