/*
 * Keeps a renderer's target state in memory: which vertex table is loaded and which frame was
 * drawn last. A mirror request only sets two atomics; drawFrame, under the mutex, turns it into a
 * table change before it stores the frame. setupGL has to come first, since drawFrame refuses
 * frames until then.
 */
#include "engine/video/glrenderer.h"

#include "engine/base/rtclog.h"

namespace quorvel::engine {

const OpenGLVideoRenderer::Vertices OpenGLVideoRenderer::kNormalVertices = {
    -1, -1, 0, 1, 1, -1, 1, 1, 1, 1, 1, 0, -1, 1, 0, 0};
const OpenGLVideoRenderer::Vertices OpenGLVideoRenderer::kMirroredVertices = {
    -1, -1, 1, 1, 1, -1, 0, 1, 1, 1, 0, 0, -1, 1, 1, 0};

bool OpenGLVideoRenderer::setupGL() {
    std::lock_guard<std::mutex> lock(mutex_);
    setUp_ = true;
    dirty_.store(true);
    return true;
}

void OpenGLVideoRenderer::setHorizontallyMirror(bool mirror) {
    // The state is stored before the flag, so a draw that consumes the flag already sees the new
    // state.
    requested_.store(mirror);
    dirty_.store(true);
}

// Takes no lock: drawFrame calls it with mutex_ held, and that mutex is not recursive.
void OpenGLVideoRenderer::doSetVerticesFrom(const char* origin) {
    bool mirror = requested_.load();
    rprintlogf("<glrender>[I]|%p| renderer doSetVertices horizontallyMirror=%d, origin=[%s]", static_cast<void*>(this),
               mirror ? 1 : 0, origin ? origin : "");
    vertices_ = mirror ? kMirroredVertices : kNormalVertices;
    uploads_.fetch_add(1);
}

bool OpenGLVideoRenderer::drawFrame(const VideoFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!setUp_ || !frame.buffer) return false;
    // A repeated frame returns before the flag is consumed, so a pending mirror change waits for
    // the next new frame.
    if (last_.buffer == frame.buffer && last_.timestampNs == frame.timestampNs) return false;
    bool requested = requested_.load();
    if (dirty_.exchange(false) || requested != active_) {
        active_ = requested;
        doSetVerticesFrom("drawFrame");
    }
    last_ = frame;
    drawn_.fetch_add(1);
    return true;
}

OpenGLVideoRenderer::Vertices OpenGLVideoRenderer::uploadedVertices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return vertices_;
}

VideoFrame OpenGLVideoRenderer::lastFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

}  // namespace quorvel::engine
