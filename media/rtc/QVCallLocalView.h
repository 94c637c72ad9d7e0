#pragma once
// The local video view: a headless view model that shows the own outgoing video either directly
// (the camera's preview layer, hosted by `QVCallLocalViewLayer`) or rendered (the local track's
// frames, drawn by an inner `QVCallRemoteView`). It offers tap-to-focus and pinch-to-zoom on the
// camera of the connection bound to it, a focus indicator, and the conversions between view,
// video and camera-device coordinates.
//
// Threads: every property is read and written on the main queue, except `videoEnabled` (atomic,
// recorded at once on the caller's thread). The operations the connection calls from its work
// queue post their work onto the main queue, holding the view weakly. `renderFrame` and `setSize`
// arrive on an engine thread and go straight to the inner view.

#include <atomic>
#include <memory>
#include <string>

#include "engine/api/peerconnection.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/rtc/capturepreview.h"
#include "media/rtc/geometry.h"

namespace quorvel::media {

// What the view drives of the connection bound to it.
class LocalViewRtc {
public:
    virtual ~LocalViewRtc() = default;
    virtual void interestAt(Point ratioPoint, bool focus, bool exposure, bool fromRemote) = 0;
    virtual void zoomWithFactor(double factor) = 0;
    virtual std::string description() const = 0;
};

// Host of the camera's preview layer.
class QVCallLocalViewLayer : public std::enable_shared_from_this<QVCallLocalViewLayer> {
public:
    static std::shared_ptr<QVCallLocalViewLayer> initWithFrame(Rect frame);
    void layoutSubviews();
    void doSetCaptureSession(std::shared_ptr<CaptureSession> session, Size videoSize,
                             std::shared_ptr<CapturePreviewLayer> layer);
    void doUpdateOrientation();
    void updateOrientation();
    Size doUpdateSize();

    Size videoSize() const { return videoSize_; }
    std::shared_ptr<CapturePreviewLayer> videoPreviewLayer() const { return layer_; }
    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    Rect bounds() const { return frame_.bounds(); }
    bool hidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    uint64_t displayRequests() const { return displayRequests_; }
    void setNeedsDisplay() { ++displayRequests_; }

private:
    QVCallLocalViewLayer() = default;
    Rect frame_;
    Size videoSize_;
    std::shared_ptr<CapturePreviewLayer> layer_;
    bool hidden_ = false;
    uint64_t displayRequests_ = 0;
};

// The focus indicator's state.
struct FocusIndicator {
    Rect frame{{0, 0}, {30, 30}};
    double alpha = 0;
    double borderWidth = 5;
    double scale = 1;
    bool hidden = false;
    bool animating = false;
    uint64_t generation = 0;
};

enum class GestureState { Began, Changed, Ended, Cancelled };

class QV_EXPORT QVCallLocalView : public engine::VideoRenderer,
                        public GLVideoViewDelegate,
                        public std::enable_shared_from_this<QVCallLocalView> {
public:
    static std::shared_ptr<QVCallLocalView> initWithFrame(Rect frame);

    void layoutSubviews();
    void setNeedsDisplay();
    void setScaleMode(int32_t mode);
    int32_t scaleMode() const { return scaleMode_; }
    bool previewDirectly() const { return previewDirectly_; }
    void setPreviewDirectly(bool value) { setPreviewDirectlyIsSave(value, false); }
    void setPreviewDirectlyIsSave(bool value, bool save);
    void doSetPreviewDirectly(bool value, bool save);
    void restoreLastPreviewDirectly();
    bool lastPreviewDirectly() const { return lastPreviewDirectly_; }
    bool videoEnabled() const { return videoEnabled_.load(); }
    void setVideoEnabled(bool enabled);
    void setRenderEnabled(bool enabled);
    void setRtc(std::shared_ptr<LocalViewRtc> rtc);
    std::shared_ptr<LocalViewRtc> rtc() const { return rtc_; }
    bool autoGesture() const { return autoGesture_; }
    void setAutoGesture(bool on) { autoGesture_ = on; }

    bool horizontallyMirror() const { return horizontallyMirror_; }
    void setHorizontallyMirror(bool mirror);
    bool newHorizontallyMirror() const { return newHorizontallyMirror_; }
    bool isFreezeHorizontallyMirror() const { return isFreezeHorizontallyMirror_; }
    void setFreezeHorizontallyMirror(bool freezed);
    void freezeHorizontallyMirror(bool freezed) { setFreezeHorizontallyMirror(freezed); }
    void doSetHorizontallyMirror(bool mirror, bool save, const char* origin);

    void setCaptureSession(std::shared_ptr<CaptureSession> session, Size videoSize,
                           std::shared_ptr<CapturePreviewLayer> layer);
    void showFocusAt(Point p);
    void doShowFocusAt(Point p);

    // Coordinates (view space).
    Rect getVideoFrameRect() const;
    Point ratioPointFromViewPoint(Point p) const;
    static Point limitPointOfRatio(Point p);
    Point layerPointFromRatioPoint(Point ratio) const;
    Point layerPointFromRatioPointFromRemote(Point ratio, bool fromRemote) const;
    Point viewPointFromLayerPoint(Point layerPoint) const;
    Point devicePointFromLayerPoint(Point layerPoint) const;

    // Gestures (act only while autoGesture is on).
    void tapView(Point location);
    void pinchView(GestureState state, double scale);
    void doInterestAt(Point ratio, bool focus, bool exposure);
    double realFactor() const { return realFactor_; }

    // Layout helpers.
    static Rect scaleAspectFit(Size size, Rect bounds);
    static Rect scaleAspectFill(Size size, Rect bounds);
    void layoutPreview(const std::shared_ptr<QVCallLocalViewLayer>& view, Rect bounds, int32_t aspect);

    // Renderer of the local track: straight to the inner view.
    void setSize(int width, int height) override { renderView_->setSize(width, height); }
    void renderFrame(const engine::VideoFrame& frame) override { renderView_->renderFrame(frame); }
    void videoViewDidChangeVideoSize(GLVideoView* view, Size size) override {
        renderView_->videoViewDidChangeVideoSize(view, size);
    }

    std::shared_ptr<QVCallLocalViewLayer> implLayer() const { return implLayer_; }
    std::shared_ptr<QVCallRemoteView> renderView() const { return renderView_; }
    const FocusIndicator& focusView() const { return focus_; }
    bool renderViewHidden() const { return renderViewHidden_; }
    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    Rect bounds() const { return frame_.bounds(); }

private:
    QVCallLocalView() = default;
    template <class F>
    void postMain(F&& f);

    Rect frame_;
    int32_t scaleMode_ = 0;
    bool previewDirectly_ = true;
    bool autoGesture_ = false;
    std::shared_ptr<LocalViewRtc> rtc_;
    std::atomic<bool> videoEnabled_{false};
    bool lastPreviewDirectly_ = true;
    bool horizontallyMirror_ = false;
    bool newHorizontallyMirror_ = false;
    bool isFreezeHorizontallyMirror_ = false;
    double realFactor_ = 1.0;
    std::shared_ptr<QVCallLocalViewLayer> implLayer_;
    std::shared_ptr<QVCallRemoteView> renderView_;
    FocusIndicator focus_;
    bool renderViewHidden_ = false;
};

}  // namespace quorvel::media
