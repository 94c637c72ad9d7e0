#pragma once
// A captured view for the tests: a pattern whose bytes move with a frame counter, and the number
// of times it was drawn.

#include <atomic>
#include <cstdint>
#include <vector>

#include "media/rtc/QVRtcConnection.h"

namespace quorvel::media {

class PatternCapturableView : public CapturableView {
public:
    PatternCapturableView(int width, int height) : width_(width), height_(height) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    void render(std::vector<uint8_t>& pixels) override {
        const uint64_t n = renders_.fetch_add(1) + 1;
        pixels.assign(static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_), 0);
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                uint8_t* p = pixels.data() + (static_cast<size_t>(y) * width_ + x) * 4;
                p[0] = 0;  // X
                p[1] = static_cast<uint8_t>((x + n) & 0xff);
                p[2] = static_cast<uint8_t>((y * 2) & 0xff);
                p[3] = static_cast<uint8_t>(((x ^ y) + n * 3) & 0xff);
            }
        }
    }
    uint64_t renderCount() const { return renders_.load(); }

private:
    int width_;
    int height_;
    std::atomic<uint64_t> renders_{0};
};

}  // namespace quorvel::media
