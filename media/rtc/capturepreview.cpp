/*
 * Keeps the preview's session, orientation, frame and attached flag behind one mutex, and turns a
 * layer point into a camera point of interest. Each accessor takes the lock itself and the mutex
 * is not recursive, so code that holds it must not call another accessor. A connection counts as
 * present exactly while a session is set.
 */
#include "media/rtc/capturepreview.h"

namespace quorvel::media {

std::shared_ptr<CaptureSession> CapturePreviewLayer::session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}
void CapturePreviewLayer::setSession(std::shared_ptr<CaptureSession> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
}
bool CapturePreviewLayer::hasConnection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr;
}
int CapturePreviewLayer::videoOrientation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return orientation_;
}
void CapturePreviewLayer::setVideoOrientation(int o) {
    std::lock_guard<std::mutex> lock(mutex_);
    orientation_ = o;
}
Rect CapturePreviewLayer::frame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}
void CapturePreviewLayer::setFrame(Rect f) {
    std::lock_guard<std::mutex> lock(mutex_);
    frame_ = f;
}
bool CapturePreviewLayer::inSuperlayer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
}
void CapturePreviewLayer::setInSuperlayer(bool a) {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = a;
}

Point CapturePreviewLayer::captureDevicePointOfInterestForPoint(Point p) const {
    Rect f = frame();
    int o = videoOrientation();
    // An empty frame would lead to a division by zero, so the centre is returned.
    if (f.size.width <= 0 || f.size.height <= 0) return {0.5, 0.5};
    // Only the frame's size counts, not its origin. In a 200 by 400 layer, point (50, 200) gives x
    // 0.25 and y 0.5, which portrait turns into (0.5, 0.75).
    double x = p.x / f.size.width, y = p.y / f.size.height;
    switch (o) {
        case 1: return {y, 1 - x};      // portrait: the sensor is turned a quarter
        case 2: return {1 - y, x};      // upside down
        case 3: return {1 - x, 1 - y};  // landscape left
        default: return {x, y};         // landscape right: the sensor's own orientation
    }
}

}  // namespace quorvel::media
