#pragma once
// The video renderer of a view, with a horizontal mirror switch for the local preview. The
// renderer draws into its own headless target: four vertices (x, y, u, v) as a triangle fan; the
// mirror only swaps the texture's u coordinates. A mirror change is picked up at the next frame
// drawn; setting the same state twice costs at most one vertex upload.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/base/videoframe.h"

namespace quorvel::engine {

class OpenGLVideoRenderer {
public:
    using Vertices = std::array<float, 16>;
    static const Vertices kNormalVertices;
    static const Vertices kMirroredVertices;

    // The GL set-up: the vertex buffer is made and marked dirty; nothing is uploaded yet.
    bool setupGL();
    // Any thread.
    void setHorizontallyMirror(bool mirror);
    bool horizontallyMirror() const { return requested_.load(); }
    // Draws one frame (drawing thread). False before set-up and for the frame drawn last.
    bool drawFrame(const VideoFrame& frame);
    // Uploads the table chosen by the requested state, logging the origin.
    void doSetVerticesFrom(const char* origin);

    // What the target holds (tests): the uploaded vertices, uploads, frames drawn, the last frame.
    Vertices uploadedVertices() const;
    uint64_t vertexUploads() const { return uploads_.load(); }
    uint64_t framesDrawn() const { return drawn_.load(); }
    VideoFrame lastFrame() const;

private:
    std::atomic<bool> requested_{false};
    std::atomic<bool> dirty_{false};
    bool active_ = false;
    bool setUp_ = false;
    mutable std::mutex mutex_;  // guards the target (vertices, last frame)
    Vertices vertices_{};
    VideoFrame last_;
    std::atomic<uint64_t> uploads_{0};
    std::atomic<uint64_t> drawn_{0};
};

}  // namespace quorvel::engine
