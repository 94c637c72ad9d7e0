/*
 * Places decoded video inside a view and passes frames on to the renderer that draws them. A size
 * report arrives on an engine thread, is posted to the main queue, reaches the outer view as
 * delegate of its inner view, and ends in a new layout. Frames take a shorter path: they are
 * counted, checked against the render switch and drawn on the calling thread. The geometry helpers
 * share the last reported video size and the frame, both behind a mutex that is not recursive, so
 * it must be free before a layout starts.
 */
#include "media/rtc/QVCallRemoteView.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <libyuv/convert_argb.h>

#include <cstdio>
#include <vector>

#include "platform/dispatch.h"

namespace quorvel::media {

std::shared_ptr<GLVideoView> GLVideoView::create(Rect frame) {
    std::shared_ptr<GLVideoView> v(new GLVideoView());
    v->frame_ = frame;
    v->renderer_.setupGL();
    return v;
}

void GLVideoView::setDelegate(std::weak_ptr<GLVideoViewDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

void GLVideoView::setSize(int width, int height) {
    std::weak_ptr<GLVideoView> self = weak_from_this();
    Size size{static_cast<double>(width), static_cast<double>(height)};
    platform::DispatchQueue::main()->async([self, size] {
        auto view = self.lock();
        if (!view) return;
        std::shared_ptr<GLVideoViewDelegate> d;
        {
            // The delegate is taken under the lock but called after it is released, because its
            // layout calls `setFrame` on this view, which locks the same mutex.
            std::lock_guard<std::mutex> lock(view->mutex_);
            d = view->delegate_.lock();
        }
        if (d) d->videoViewDidChangeVideoSize(view.get(), size);
    });
}

void GLVideoView::renderFrame(const engine::VideoFrame& frame) { renderer_.drawFrame(frame); }

Rect GLVideoView::frame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

void GLVideoView::setFrame(Rect frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
}

bool GLVideoView::writeLastFrameAsPng(const std::string& path) const {
    engine::VideoFrame f = renderer_.lastFrame();
    if (!f.buffer) return false;
    const auto& b = *f.buffer;
    int w = b.width(), h = b.height();
    // Made before `setjmp`, so a libpng error that jumps back cannot skip its destructor.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // RAW is R, G, B in memory order.
    if (libyuv::I420ToRAW(b.dataY(), b.strideY(), b.dataU(), b.strideU(), b.dataV(), b.strideV(), rgb.data(), w * 3,
                          w, h) != 0) {
        return false;
    }
    // With `O_NOFOLLOW` the open fails if the last path component is a symbolic link. The mode
    // 0600 counts only when the file is created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = false;
    // libpng reports errors by `longjmp` to this point, where the test then fails and the clean-up
    // below runs. `ok` is volatile so that its value is defined after such a jump.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < h; ++y) png_write_row(png, rgb.data() + static_cast<size_t>(y) * w * 3);
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // Closing flushes the buffered bytes, so a full disk may show only here.
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

std::shared_ptr<QVCallRemoteView> QVCallRemoteView::initWithFrame(Rect frame) {
    std::shared_ptr<QVCallRemoteView> v(new QVCallRemoteView());
    v->frame_ = frame;
    v->implView_ = GLVideoView::create(Rect{});
    v->implView_->setDelegate(v);
    return v;
}

Rect QVCallRemoteView::frame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

void QVCallRemoteView::setFrame(Rect frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = frame;
}

Size QVCallRemoteView::remoteVideoSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteVideoSize_;
}

Rect QVCallRemoteView::getAspectFillFrame(Size videoSize) const {
    Rect bounds = this->bounds();
    Rect r = aspectFitRect(videoSize, bounds);
    if (r.size.width <= 0 || r.size.height <= 0) return r;
    // Scales the fitted size until the other side fills too. A fit of 300x225 in bounds of 300x600
    // is short in height: 600 / 225 = 2.67 gives 800x600. The origin stays that of the fit, so
    // callers use the size and centre it themselves.
    double scale = r.size.height < bounds.size.height ? bounds.size.height / r.size.height
                                                      : bounds.size.width / r.size.width;
    return Rect{r.origin, {r.size.width * scale, r.size.height * scale}};
}

Rect QVCallRemoteView::getVideoFrame() const {
    Size video = remoteVideoSize();
    Rect bounds = this->bounds();
    if (video.width <= 0 || video.height <= 0) return bounds;
    if (scaleMode_.load() == 1) return getAspectFillFrame(video);
    return aspectFitRect(video, bounds);
}

void QVCallRemoteView::layoutSubviews() {
    Rect video = getVideoFrame();
    Rect bounds = this->bounds();
    implView_->setFrame(centredRect(video.size, {bounds.midX(), bounds.midY()}));
    layouts_.fetch_add(1);
}

Rect QVCallRemoteView::placeImplView(bool fill) const {
    Size video = remoteVideoSize();
    Rect bounds = this->bounds();
    Rect r = fill ? getAspectFillFrame(video) : aspectFitRect(video, bounds);
    return centredRect(r.size, {bounds.midX(), bounds.midY()});
}

void QVCallRemoteView::scaleAspectFill() { implView_->setFrame(placeImplView(true)); }
void QVCallRemoteView::scaleAspectFit() { implView_->setFrame(placeImplView(false)); }

void QVCallRemoteView::setNeedsDisplay() { implView_->setNeedsDisplay(); }

void QVCallRemoteView::setScaleMode(int32_t mode) {
    // Setting the mode already in force posts no layout.
    if (scaleMode_.exchange(mode) == mode) return;
    std::weak_ptr<QVCallRemoteView> self = weak_from_this();
    platform::DispatchQueue::main()->async([self] {
        if (auto v = self.lock()) v->layoutSubviews();
    });
}

void QVCallRemoteView::videoViewDidChangeVideoSize(GLVideoView* view, Size size) {
    if (view == implView_.get()) {
        // The lock ends with this block, since `layoutSubviews` locks the same mutex through
        // `bounds`.
        std::lock_guard<std::mutex> lock(mutex_);
        remoteVideoSize_ = size;
    }
    layoutSubviews();
}

Point QVCallRemoteView::getInterestForUIPoint(Point p) const {
    Size video = remoteVideoSize();
    if (video.width <= 0 || video.height <= 0) return {0, 0};
    Rect frame = getVideoFrame();
    Rect bounds = this->bounds();
    double w = frame.size.width, h = frame.size.height;
    if (w <= 0 || h <= 0) return {0, 0};
    auto limit = [](double v) { return v <= 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    // Measures from the corner of the centred video. With a 300x225 video in 300x600 bounds the
    // top edge is at 187.5, so y = 300 gives 0.5, and y = 0 gives a negative value that is limited
    // to 0.
    return {limit((p.x - (bounds.midX() - w / 2)) / w), limit((p.y - (bounds.midY() - h / 2)) / h)};
}

void QVCallRemoteView::setSize(int width, int height) { implView_->setSize(width, height); }

void QVCallRemoteView::renderFrame(const engine::VideoFrame& frame) {
    recvFrameCount_.fetch_add(1);
    if (!renderEnabled_.load()) return;
    renderFrameCount_.fetch_add(1);
    implView_->renderFrame(frame);
}

}  // namespace quorvel::media
