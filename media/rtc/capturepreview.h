#pragma once
// The camera's preview layer as the views see it: bound to a capture session, with a video
// connection whose orientation can be set, and the conversion of a layer point into the camera
// device's point of interest.

#include <memory>
#include <mutex>

#include "media/rtc/geometry.h"

namespace quorvel::media {

class CaptureSession;

class CapturePreviewLayer {
public:
    std::shared_ptr<CaptureSession> session() const;
    void setSession(std::shared_ptr<CaptureSession> session);
    bool hasConnection() const;
    bool supportsVideoOrientation() const { return hasConnection(); }
    int videoOrientation() const;
    void setVideoOrientation(int orientation);
    Rect frame() const;
    void setFrame(Rect frame);
    bool inSuperlayer() const;
    void setInSuperlayer(bool attached);
    // The device point of interest (0..1 each, sensor coordinates: landscape with the top left
    // at 0,0) of a point in the layer, following the connection's video orientation.
    Point captureDevicePointOfInterestForPoint(Point layerPoint) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CaptureSession> session_;
    int orientation_ = 1;
    Rect frame_;
    bool attached_ = false;
};

}  // namespace quorvel::media
