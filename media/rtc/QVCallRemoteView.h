#pragma once
// The remote video view: a headless view that shows a video track. It is a renderer of the
// track: it counts the frames it receives and those it passes on to its inner video view (which
// keeps the last frame drawn and can write it as a PNG file), and it places the inner view in its
// own bounds by aspect fit or aspect fill.
//
// Threads: layout, the scale mode and size reports run on the main queue; `setSize` and
// `renderFrame` arrive on an engine thread. The counters and the render switch are atomic.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/api/peerconnection.h"
#include "engine/video/glrenderer.h"
#include "include/lumatrine/export.h"
#include "media/rtc/geometry.h"

namespace quorvel::media {

class GLVideoView;

// What the inner video view tells its owner (on the main queue).
class GLVideoViewDelegate {
public:
    virtual ~GLVideoViewDelegate() = default;
    virtual void videoViewDidChangeVideoSize(GLVideoView* view, Size size) = 0;
};

// The inner view that draws frames with its renderer.
class GLVideoView : public engine::VideoRenderer, public std::enable_shared_from_this<GLVideoView> {
public:
    static std::shared_ptr<GLVideoView> create(Rect frame);
    void setDelegate(std::weak_ptr<GLVideoViewDelegate> delegate);
    // A new frame size: reported to the delegate on the main queue.
    void setSize(int width, int height) override;
    void renderFrame(const engine::VideoFrame& frame) override;
    engine::OpenGLVideoRenderer& glRenderer() { return renderer_; }
    Rect frame() const;
    void setFrame(Rect frame);
    uint64_t displayRequests() const { return displayRequests_.load(); }
    void setNeedsDisplay() { displayRequests_.fetch_add(1); }
    // Writes the last frame drawn as an RGB PNG file (0600); false without a frame or on error.
    bool writeLastFrameAsPng(const std::string& path) const;

private:
    GLVideoView() = default;
    mutable std::mutex mutex_;
    Rect frame_;
    std::weak_ptr<GLVideoViewDelegate> delegate_;
    engine::OpenGLVideoRenderer renderer_;
    std::atomic<uint64_t> displayRequests_{0};
};

class QV_EXPORT QVCallRemoteView : public engine::VideoRenderer,
                         public GLVideoViewDelegate,
                         public std::enable_shared_from_this<QVCallRemoteView> {
public:
    static std::shared_ptr<QVCallRemoteView> initWithFrame(Rect frame);

    // Main queue.
    void layoutSubviews();
    void setNeedsDisplay();
    void setScaleMode(int32_t mode);
    int32_t scaleMode() const { return scaleMode_.load(); }
    Rect getVideoFrame() const;
    Rect getAspectFillFrame(Size videoSize) const;
    void scaleAspectFill();
    void scaleAspectFit();
    void videoViewDidChangeVideoSize(GLVideoView* view, Size size) override;
    Point getInterestForUIPoint(Point p) const;
    Size remoteVideoSize() const;
    Rect frame() const;
    void setFrame(Rect frame);
    Rect bounds() const { return frame().bounds(); }

    // Engine thread.
    void setSize(int width, int height) override;
    void renderFrame(const engine::VideoFrame& frame) override;

    std::shared_ptr<GLVideoView> implView() const { return implView_; }
    std::shared_ptr<GLVideoView> glVideoView() const { return implView_; }
    std::shared_ptr<GLVideoView> getViewImpl() const { return implView_; }

    bool renderEnabled() const { return renderEnabled_.load(); }
    void setRenderEnabled(bool enabled) { renderEnabled_.store(enabled); }
    int64_t recvFrameCount() const { return recvFrameCount_.load(); }
    void setRecvFrameCount(int64_t n) { recvFrameCount_.store(n); }
    int64_t renderFrameCount() const { return renderFrameCount_.load(); }
    void setRenderFrameCount(int64_t n) { renderFrameCount_.store(n); }
    // Layouts done (tests see a posted layout run).
    uint64_t layoutCount() const { return layouts_.load(); }

private:
    QVCallRemoteView() = default;
    Rect placeImplView(bool fill) const;
    mutable std::mutex mutex_;
    Rect frame_;
    Size remoteVideoSize_;
    std::atomic<int32_t> scaleMode_{0};
    std::shared_ptr<GLVideoView> implView_;
    std::atomic<bool> renderEnabled_{true};
    std::atomic<int64_t> recvFrameCount_{0};
    std::atomic<int64_t> renderFrameCount_{0};
    std::atomic<uint64_t> layouts_{0};
};

}  // namespace quorvel::media
