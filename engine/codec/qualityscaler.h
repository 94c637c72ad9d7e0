#pragma once
// The quality scaler shared by the VP8 encoder and the H.264 hook: it watches the quantiser of
// every encoded frame and every dropped frame. When a window of frames shows a high mean QP (or
// mostly drops) it scales the input down one step of 3/4 per side, never below the minimum
// resolution; when the mean QP falls below the low threshold it scales up one step again.
// Decisions are taken per window of frames (not per wall-clock time), so they are the same on any
// machine for the same frames.

#include <cstdint>
#include <mutex>

#include "engine/codec/i420bufferpool.h"
#include "engine/codec/videocodec.h"

namespace quorvel::engine {

class QualityScaler {
public:
    struct Resolution {
        int width = 0;
        int height = 0;
    };

    // Thresholds on the codec's own QP scale; the frame rate only sizes nothing yet but is kept
    // for the reports.
    void Init(int lowQp, int highQp, int maxFramerate);
    void SetMinResolution(int width, int height);
    void ReportFramerate(int framerate);
    void ReportQP(int qp);
    void ReportDroppedFrame();

    // The frame to encode: the input itself at step 0, else a copy scaled with libyuv (from the
    // scaler's pool). Also records the input's size.
    CodecVideoFrame GetScaledFrame(const CodecVideoFrame& frame);
    // The size the last input is scaled to.
    Resolution GetScaledResolution() const;
    // The number of 3/4 steps applied now.
    int downscaleShift() const;
    // The size `steps` 3/4 steps below width x height (even sides).
    static Resolution scaledSize(int width, int height, int steps);

private:
    void addSampleLocked(bool dropped, int qp);
    int maxStepsLocked() const;

    mutable std::mutex mutex_;
    int lowQp_ = 0;
    int highQp_ = 0;
    int framerate_ = 30;
    int minWidth_ = 0;
    int minHeight_ = 0;
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    int steps_ = 0;
    int samples_ = 0;
    int drops_ = 0;
    int64_t qpSum_ = 0;
    int qpCount_ = 0;
    I420BufferPool pool_;
};

}  // namespace quorvel::engine
