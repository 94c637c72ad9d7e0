/*
 * Picks a down-scale step from encoder feedback and applies it to the frames that follow. QP and
 * drop reports fill a window, and a full window moves `steps_` by at most one; `GetScaledFrame`
 * then reads `steps_` and scales by it. The same call records the input size, which limits how far
 * `steps_` may rise. The mutex guards this shared state, while the scaling itself runs outside it.
 */
#include "engine/codec/qualityscaler.h"

#include <libyuv/scale.h>

#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

void QualityScaler::Init(int lowQp, int highQp, int maxFramerate) {
    std::lock_guard<std::mutex> lock(mutex_);
    lowQp_ = lowQp;
    highQp_ = highQp;
    framerate_ = maxFramerate;
    steps_ = 0;
    samples_ = drops_ = qpCount_ = 0;
    qpSum_ = 0;
}

void QualityScaler::SetMinResolution(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    minWidth_ = width;
    minHeight_ = height;
}

void QualityScaler::ReportFramerate(int framerate) {
    std::lock_guard<std::mutex> lock(mutex_);
    framerate_ = framerate;
}

void QualityScaler::ReportQP(int qp) {
    std::lock_guard<std::mutex> lock(mutex_);
    addSampleLocked(false, qp);
}

void QualityScaler::ReportDroppedFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    addSampleLocked(true, 0);
}

// Rounds to even sides after each step, so the result can differ from one single scaling: 1280x720
// gives 960x540, then 720x404, since 405 is made even.
QualityScaler::Resolution QualityScaler::scaledSize(int width, int height, int steps) {
    Resolution r{width, height};
    for (int i = 0; i < steps; ++i) {
        r.width = (r.width * 3 / 4) & ~1;
        r.height = (r.height * 3 / 4) & ~1;
    }
    return r;
}

// Before the first frame the input is 0x0, so the answer is 0 and no down-step can happen.
int QualityScaler::maxStepsLocked() const {
    int steps = 0;
    while (steps < kQualityScalerMaxSteps) {
        Resolution next = scaledSize(inputWidth_, inputHeight_, steps + 1);
        if (next.width < minWidth_ || next.height < minHeight_ || next.width < 2 || next.height < 2) break;
        ++steps;
    }
    return steps;
}

void QualityScaler::addSampleLocked(bool dropped, int qp) {
    ++samples_;
    if (dropped) {
        ++drops_;
    } else {
        qpSum_ += qp;
        ++qpCount_;
    }
    if (samples_ < kQualityScalerWindowFrames) return;
    // Dropped frames count towards the window but bring no QP, so they are judged by their share,
    // compared without division.
    bool mostlyDropped = drops_ * 100 >= samples_ * kQualityScalerDropPercent;
    int meanQp = qpCount_ > 0 ? static_cast<int>(qpSum_ / qpCount_) : 0;
    if (mostlyDropped || (qpCount_ > 0 && meanQp > highQp_)) {
        if (steps_ < maxStepsLocked()) ++steps_;
    } else if (qpCount_ > 0 && meanQp < lowQp_) {
        if (steps_ > 0) --steps_;
    }
    // Each decision starts a fresh window, even when the step stayed put, so old samples never
    // weigh on the next one.
    samples_ = drops_ = qpCount_ = 0;
    qpSum_ = 0;
}

CodecVideoFrame QualityScaler::GetScaledFrame(const CodecVideoFrame& frame) {
    int steps;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (frame.width() != inputWidth_ || frame.height() != inputHeight_) {
            inputWidth_ = frame.width();
            inputHeight_ = frame.height();
            int maxSteps = maxStepsLocked();
            // A smaller input may not allow the steps reached for a larger one, so they are cut
            // back before this frame is scaled.
            if (steps_ > maxSteps) steps_ = maxSteps;
        }
        steps = steps_;
    }
    if (steps == 0 || !frame.buffer) return frame;
    Resolution r = scaledSize(frame.width(), frame.height(), steps);
    auto scaled = pool_.create(r.width, r.height);
    if (!scaled) return frame;
    const I420Buffer& src = *frame.buffer;
    libyuv::I420Scale(src.dataY(), src.strideY(), src.dataU(), src.strideU(), src.dataV(), src.strideV(), src.width(),
                      src.height(), scaled->dataY(), scaled->strideY(), scaled->dataU(), scaled->strideU(),
                      scaled->dataV(), scaled->strideV(), r.width, r.height, libyuv::kFilterBox);
    // Copying the frame keeps its timestamps and rotation; only the picture is replaced, and the
    // caller's frame stays untouched.
    CodecVideoFrame out = frame;
    out.buffer = scaled;
    return out;
}

QualityScaler::Resolution QualityScaler::GetScaledResolution() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scaledSize(inputWidth_, inputHeight_, steps_);
}

int QualityScaler::downscaleShift() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
}

}  // namespace quorvel::engine
