/*
 * Shows the local camera picture in one of two ways: a capture preview layer hosted in its own
 * view, or a render view that draws frames. `previewDirectly_` picks the one that is visible and
 * `videoEnabled_` can hide both. Most setters post their work to the main queue, where blocks run
 * in the order posted, and changes to geometry end in `layoutSubviews`. The frame computed there
 * for the preview host is also the base for the point conversions, which turn taps into ratios of
 * the picture for focus and exposure.
 */
#include "media/rtc/QVCallLocalView.h"

#include <algorithm>

#include "engine/base/rtclog.h"
#include "media/rtc/orientation.h"
#include "media/rtc/rtcconstants.h"
#include "platform/dispatch.h"

namespace quorvel::media {
namespace {

constexpr const char* kHostFile = "QVCallLocalViewLayer.cpp";

// Enlarges the aspect-fit rectangle until it covers the bounds, keeping its centre. A 640x480
// picture in 300x400 bounds fits as 300x225; its height falls short, so the scale is 400 / 225 and
// the result is about 533x400, overhanging left and right.
Rect fillRect(Size size, Rect bounds) {
    Rect r = aspectFitRect(size, bounds);
    // An empty fit is returned as it is, because the scale below divides by its width or height.
    if (r.size.width <= 0 || r.size.height <= 0) return r;
    double scale = r.size.height < bounds.size.height ? bounds.size.height / r.size.height
                                                      : bounds.size.width / r.size.width;
    return centredRect({r.size.width * scale, r.size.height * scale}, {bounds.midX(), bounds.midY()});
}

}  // namespace

// --- host of the preview layer ---

std::shared_ptr<QVCallLocalViewLayer> QVCallLocalViewLayer::initWithFrame(Rect frame) {
    std::shared_ptr<QVCallLocalViewLayer> v(new QVCallLocalViewLayer());
    v->frame_ = frame;
    return v;
}

void QVCallLocalViewLayer::layoutSubviews() {
    engine::logExf(1, "(%s:%d %s): layoutSubviews orientation ===", kHostFile, __LINE__, "layoutSubviews");
    if (layer_) layer_->setFrame(bounds());
    doUpdateOrientation();
}

// Swaps the hosted preview layer. The old one is detached when the session is null or another
// layer arrives, and this happens before the new one is attached, so the view never hosts two. The
// session is only tested for null here; it is not handed to the new layer.
void QVCallLocalViewLayer::doSetCaptureSession(std::shared_ptr<CaptureSession> session, Size videoSize,
                                               std::shared_ptr<CapturePreviewLayer> layer) {
    videoSize_ = videoSize;
    if ((!session || layer != layer_) && layer_) {
        layer_->setSession(nullptr);
        layer_->setInSuperlayer(false);
        layer_.reset();
    }
    if (layer && layer != layer_) {
        layer_ = layer;
        layer_->setInSuperlayer(true);
        layer_->setFrame(bounds());
    }
    if (session) doUpdateOrientation();
}

// Does nothing until a layer is attached and has a connection, so it is called again on each
// layout and after a session is set.
void QVCallLocalViewLayer::doUpdateOrientation() {
    if (!layer_ || !layer_->hasConnection()) return;
    int o = Orientation::interfaceOrientation();
    if (layer_->supportsVideoOrientation()) {
        engine::logExf(1, "(%s:%d %s): set local view orientation %ld", kHostFile, __LINE__, "doUpdateOrientation",
                       static_cast<long>(o));
        layer_->setVideoOrientation(o);
    } else {
        engine::logExf(1, "(%s:%d %s): skip local view orientation %ld", kHostFile, __LINE__, "doUpdateOrientation",
                       static_cast<long>(o));
    }
}

// The weak pointer lets the view go away while the block waits; the block then does nothing.
void QVCallLocalViewLayer::updateOrientation() {
    std::weak_ptr<QVCallLocalViewLayer> self = weak_from_this();
    platform::DispatchQueue::main()->async([self] {
        if (auto v = self.lock()) v->doUpdateOrientation();
    });
}

// Turns the stored size to match the orientation, in place. 640x480 under orientation 1 becomes
// 480x640, a second call leaves it alone, and orientation 3 turns it back. A square or empty size,
// or an orientation outside 1 to 4, changes nothing.
Size QVCallLocalViewLayer::doUpdateSize() {
    if (videoSize_.width > 0 && videoSize_.height > 0) {
        // The layer's own orientation is preferred because that is how the preview is shown; it
        // can differ from the interface while the layer has no connection to update.
        int o = layer_ && layer_->supportsVideoOrientation() ? layer_->videoOrientation()
                                                             : Orientation::interfaceOrientation();
        bool portrait = o == 1 || o == 2;
        bool landscape = o == 3 || o == 4;
        if ((portrait && videoSize_.width > videoSize_.height) || (landscape && videoSize_.width < videoSize_.height)) {
            std::swap(videoSize_.width, videoSize_.height);
        }
    }
    return videoSize_;
}

// --- the view ---

std::shared_ptr<QVCallLocalView> QVCallLocalView::initWithFrame(Rect frame) {
    std::shared_ptr<QVCallLocalView> v(new QVCallLocalView());
    v->frame_ = frame;
    v->renderView_ = QVCallRemoteView::initWithFrame(frame.bounds());
    v->implLayer_ = QVCallLocalViewLayer::initWithFrame(frame.bounds());
    // The rendered path starts mirrored, while the flag reads false until the first change.
    v->renderView_->glVideoView()->glRenderer().setHorizontallyMirror(true);
    return v;
}

// Runs `f` on the main queue if the view still exists by then. The view must be owned by a shared
// pointer, as `initWithFrame` arranges, or the weak pointer is empty and the work is dropped.
template <class F>
void QVCallLocalView::postMain(F&& f) {
    std::weak_ptr<QVCallLocalView> self = weak_from_this();
    platform::DispatchQueue::main()->async([self, f = std::forward<F>(f)]() mutable {
        if (auto v = self.lock()) f(*v);
    });
}

Rect QVCallLocalView::scaleAspectFit(Size size, Rect bounds) { return aspectFitRect(size, bounds); }
Rect QVCallLocalView::scaleAspectFill(Size size, Rect bounds) { return fillRect(size, bounds); }

// The order matters: the size is turned by the orientation read back from the layer, so that is
// updated first, and the host lays out its layer last, once its new frame is set. Aspect 1 fills
// the bounds, any other value fits inside them, and an unknown video size takes the whole bounds.
void QVCallLocalView::layoutPreview(const std::shared_ptr<QVCallLocalViewLayer>& view, Rect bounds, int32_t aspect) {
    view->doUpdateOrientation();
    Size size = view->doUpdateSize();
    if (size.width > 0 && size.height > 0) {
        view->setFrame(aspect == 1 ? scaleAspectFill(size, bounds) : scaleAspectFit(size, bounds));
    } else {
        view->setFrame(bounds);
    }
    view->layoutSubviews();
}

// The preview is laid out even while hidden, since the point conversions read its frame. With
// video enabled, exactly one of the two paths is shown and rendering is switched to match; with
// video disabled, both are hidden and the render switch is left as it was.
void QVCallLocalView::layoutSubviews() {
    Rect bounds = this->bounds();
    layoutPreview(implLayer_, bounds, scaleMode_);
    renderView_->setFrame(bounds);
    renderView_->layoutSubviews();
    if (videoEnabled_.load()) {
        if (previewDirectly_) {
            renderViewHidden_ = true;
            renderView_->setRenderEnabled(false);
            implLayer_->setHidden(false);
        } else {
            implLayer_->setHidden(true);
            renderViewHidden_ = false;
            renderView_->setRenderEnabled(true);
        }
    } else {
        implLayer_->setHidden(true);
        renderViewHidden_ = true;
    }
}

void QVCallLocalView::setNeedsDisplay() {
    implLayer_->setNeedsDisplay();
    renderView_->setNeedsDisplay();
}

void QVCallLocalView::setScaleMode(int32_t mode) {
    if (mode == scaleMode_) return;
    scaleMode_ = mode;
    postMain([mode](QVCallLocalView& v) {
        v.renderView_->setScaleMode(mode);
        v.layoutSubviews();
    });
}

void QVCallLocalView::setPreviewDirectlyIsSave(bool value, bool save) {
    postMain([value, save](QVCallLocalView& v) { v.doSetPreviewDirectly(value, save); });
}

// With `save`, the value being replaced is remembered for `restoreLastPreviewDirectly`: going from
// true to false with `save` lets a restore bring back true. Without it the new value is remembered
// too, so a later restore changes nothing.
void QVCallLocalView::doSetPreviewDirectly(bool value, bool save) {
    if (value == previewDirectly_) return;
    engine::logExf(3, "<localview>[I]|%p| doSetPreviewDirectly: enabled=%d, isSave=%d", static_cast<void*>(this),
                   value ? 1 : 0, save ? 1 : 0);
    lastPreviewDirectly_ = save ? previewDirectly_ : value;
    previewDirectly_ = value;
    layoutSubviews();
}

// The remembered value is read inside the block, so changes posted earlier are already applied.
void QVCallLocalView::restoreLastPreviewDirectly() {
    postMain([](QVCallLocalView& v) { v.doSetPreviewDirectly(v.lastPreviewDirectly_, false); });
}

// The flag changes at once, while the views follow on the main queue. The block uses the captured
// argument, so each posted call applies its own value in turn.
void QVCallLocalView::setVideoEnabled(bool enabled) {
    videoEnabled_.store(enabled);
    postMain([enabled](QVCallLocalView& v) {
        if (enabled) {
            v.implLayer_->setHidden(!v.previewDirectly_);
            v.renderViewHidden_ = v.previewDirectly_;
        } else {
            v.implLayer_->setHidden(true);
            v.renderViewHidden_ = true;
        }
    });
}

// Holds until the next layout with video enabled, which sets the render switch again from
// `previewDirectly_`.
void QVCallLocalView::setRenderEnabled(bool enabled) {
    postMain([enabled](QVCallLocalView& v) { v.renderView_->setRenderEnabled(enabled); });
}

void QVCallLocalView::setRtc(std::shared_ptr<LocalViewRtc> rtc) {
    postMain([rtc](QVCallLocalView& v) {
        engine::logExf(3, "<localview>[I]|%p| doSetRtc: aRtc=%s", static_cast<void*>(&v),
                       rtc ? rtc->description().c_str() : "(null)");
        v.rtc_ = rtc;
    });
}

// While frozen, a request is only remembered, and the last one wins when the freeze ends.
void QVCallLocalView::setHorizontallyMirror(bool mirror) {
    postMain([mirror](QVCallLocalView& v) {
        if (v.isFreezeHorizontallyMirror_) {
            engine::logExf(3, "<localview>[I]|%p| setHorizontallyMirror: save new mirror=%d", static_cast<void*>(&v),
                           mirror ? 1 : 0);
            v.newHorizontallyMirror_ = mirror;
            return;
        }
        v.doSetHorizontallyMirror(mirror, false, "setHorizontallyMirror");
    });
}

void QVCallLocalView::setFreezeHorizontallyMirror(bool freezed) {
    postMain([freezed](QVCallLocalView& v) {
        if (freezed == v.isFreezeHorizontallyMirror_) return;
        engine::logExf(3, "<localview>[I]|%p| freezeHorizontallyMirror: freezed=%d", static_cast<void*>(&v),
                       freezed ? 1 : 0);
        v.isFreezeHorizontallyMirror_ = freezed;
        if (freezed) {
            // Starts the remembered value from the current flag, so ending the freeze without a
            // request in between does not apply a stale one.
            v.newHorizontallyMirror_ = v.horizontallyMirror_;
        } else {
            v.doSetHorizontallyMirror(v.newHorizontallyMirror_, false, "freezeHorizontallyMirror");
        }
    });
}

// Changes the rendered path and keeps the flag for `layerPointFromRatioPointFromRemote`; the
// preview layer is not touched here.
void QVCallLocalView::doSetHorizontallyMirror(bool mirror, bool save, const char* origin) {
    engine::logExf(3, "<localview>[I]|%p| doSetHorizontallyMirror: mirror=%d, isSave=%d, origin=%s",
                   static_cast<void*>(this), mirror ? 1 : 0, save ? 1 : 0, origin ? origin : "");
    horizontallyMirror_ = mirror;
    renderView_->glVideoView()->glRenderer().setHorizontallyMirror(mirror);
}

void QVCallLocalView::setCaptureSession(std::shared_ptr<CaptureSession> session, Size videoSize,
                                        std::shared_ptr<CapturePreviewLayer> layer) {
    postMain([session, videoSize, layer](QVCallLocalView& v) {
        engine::logExf(3, "<localview>[I]|%p| setCaptureSession: captureSession=%p, layer=%p, previewDirectly=%d",
                       static_cast<void*>(&v), static_cast<void*>(session.get()), static_cast<void*>(layer.get()),
                       v.previewDirectly_ ? 1 : 0);
        v.implLayer_->doSetCaptureSession(session, videoSize, layer);
        // The new video size changes the preview frame, so the layout has to follow the swap.
        v.layoutSubviews();
    });
}

void QVCallLocalView::showFocusAt(Point p) {
    postMain([p](QVCallLocalView& v) { v.doShowFocusAt(p); });
}

// Draws the focus square around `p` with a side of a tenth of the shorter video side: a 300x400
// video gives side 30 and border 5. It starts enlarged and opaque, and the delayed block ends it.
void QVCallLocalView::doShowFocusAt(Point p) {
    focus_.animating = false;  // running animations removed
    Rect video = getVideoFrameRect();
    double side = std::min(video.size.width, video.size.height) / 10;
    focus_.frame.size = {side, side};
    focus_.borderWidth = side / 6;
    // Without a video the side is 0, and so is the border. The negated test also catches a NaN.
    if (!(focus_.borderWidth > 0)) focus_.borderWidth = 1;
    focus_.frame = centredRect(focus_.frame.size, p);
    focus_.scale = 1.5;
    focus_.alpha = 1;
    focus_.animating = true;
    // Each call takes a new number. If a second tap comes before the delay ends, the first block
    // finds another number and returns, so it cannot hide the newer square.
    uint64_t generation = ++focus_.generation;
    std::weak_ptr<QVCallLocalView> self = weak_from_this();
    platform::DispatchQueue::main()->after(kFocusAnimationMs, [self, generation] {
        auto v = self.lock();
        if (!v || v->focus_.generation != generation || !v->focus_.animating) return;
        // Finished: back to identity, then faded out. An interrupted one stays visible.
        v->focus_.scale = 1;
        v->focus_.alpha = 0;
        v->focus_.animating = false;
    });
}

// Returns an empty size while the video size is unknown, which the conversions test before they
// divide.
Rect QVCallLocalView::getVideoFrameRect() const {
    Rect r = implLayer_->frame();
    Size video = implLayer_->videoSize();
    if (video.width == 0 || video.height == 0) return Rect{r.origin, {0, 0}};
    return r;
}

Point QVCallLocalView::limitPointOfRatio(Point p) {
    auto limit = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    return {limit(p.x), limit(p.y)};
}

// Treats the picture as centred in the view. For a 300x225 picture in 300x400 bounds the top edge
// lies at 87.5, so a tap at (150, 200) gives (0.5, 0.5), and one at y = 50 gives a negative ratio
// that is limited to 0.
Point QVCallLocalView::ratioPointFromViewPoint(Point p) const {
    Rect r = getVideoFrameRect();
    double w = r.size.width, h = r.size.height;
    if (w == 0 || h == 0) return {0, 0};
    Rect b = bounds();
    return limitPointOfRatio({(p.x - (b.midX() - w / 2)) / w, (p.y - (b.midY() - h / 2)) / h});
}

// The result is measured from the picture's own corner; `viewPointFromLayerPoint` adds the offset
// within the view.
Point QVCallLocalView::layerPointFromRatioPoint(Point ratio) const {
    Rect r = getVideoFrameRect();
    if (r.size.width == 0 || r.size.height == 0) return {0, 0};
    return {ratio.x * r.size.width, ratio.y * r.size.height};
}

Point QVCallLocalView::layerPointFromRatioPointFromRemote(Point ratio, bool fromRemote) const {
    // A remote point refers to the unmirrored picture, so with the mirror on 0.2 becomes 0.8.
    if (fromRemote && horizontallyMirror_) ratio.x = 1 - ratio.x;
    return layerPointFromRatioPoint(ratio);
}

Point QVCallLocalView::viewPointFromLayerPoint(Point lp) const {
    Rect r = getVideoFrameRect();
    double w = r.size.width, h = r.size.height;
    if (w == 0 || h == 0) return {0, 0};
    Rect b = bounds();
    return {lp.x + b.midX() - w / 2, lp.y + b.midY() - h / 2};
}

Point QVCallLocalView::devicePointFromLayerPoint(Point lp) const {
    auto layer = implLayer_->videoPreviewLayer();
    if (!layer) return {0, 0};
    return layer->captureDevicePointOfInterestForPoint(lp);
}

// A tap beside the picture is not ignored: its ratio is limited to the nearest edge.
void QVCallLocalView::tapView(Point location) {
    if (!autoGesture_) return;
    doInterestAt(ratioPointFromViewPoint(location), true, true);
}

void QVCallLocalView::doInterestAt(Point ratio, bool focus, bool exposure) {
    if (!rtc_ || !implLayer_->videoPreviewLayer()) return;
    rtc_->interestAt(ratio, focus, exposure, false);
}

// `realFactor_` changes only when the gesture ends, so each `scale` is applied to the factor from
// before the pinch, not to the previous step. From factor 2, a scale of 1.5 asks for 3. The limits
// are applied to the factor that is kept for the next pinch.
void QVCallLocalView::pinchView(GestureState state, double scale) {
    if (!autoGesture_) return;
    if (state == GestureState::Changed) {
        if (rtc_) rtc_->zoomWithFactor(realFactor_ * scale);
    } else if (state == GestureState::Ended) {
        realFactor_ = std::clamp(realFactor_ * scale, kPinchMinFactor, kPinchMaxFactor);
        if (rtc_) rtc_->zoomWithFactor(realFactor_);
        engine::logExf(3, "<localview>[I]|%p| zoom with %f", static_cast<void*>(this), realFactor_);
    }
}

}  // namespace quorvel::media
