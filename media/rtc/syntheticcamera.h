#pragma once
// The camera devices of a headless system: synthetic front and back cameras, and the capture
// session that runs one of them.
//
// A synthetic camera produces "420f" NV12 pictures at the session's preset size: a moving
// pattern with the frame counter written into the top rows as 16 blocks of 16 × 16 pixels (one
// bit each, black or white, so the number survives lossy coding). It simulates torch, zoom,
// focus and exposure, and can be told to refuse its configuration lock.
//
// The session delivers frames to its receiver on the work queue it was given: by default every
// 1000/fps ms from a timer; with automatic frames switched off (tests, benchmarks) only when
// `captureFrame` is called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/videoframe.h"
#include "media/rtc/geometry.h"
#include "platform/dispatch.h"

namespace quorvel::media {

enum class CameraPosition { Unspecified = 0, Back = 1, Front = 2 };

class SyntheticCameraDevice {
public:
    static std::shared_ptr<SyntheticCameraDevice> create(CameraPosition position, std::string name);

    // The devices the platform lists (front and back by default); tests replace them.
    static std::vector<std::shared_ptr<SyntheticCameraDevice>> devices();
    static void setDevices(std::vector<std::shared_ptr<SyntheticCameraDevice>> devices);
    static void resetDevices();

    CameraPosition position() const { return position_; }
    const std::string& name() const { return name_; }

    // Configuration lock; a device told to refuse it answers false with an error text.
    bool lockForConfiguration(std::string* error);
    void unlockForConfiguration();
    void setRefuseLock(bool refuse) { refuseLock_ = refuse; }
    // Inputs made from this device fail (a device without permission).
    void setRefuseInput(bool refuse) { refuseInput_ = refuse; }
    bool refuseInput() const { return refuseInput_; }

    bool hasTorch() const { return hasTorch_; }
    void setHasTorch(bool has) { hasTorch_ = has; }
    bool isTorchModeSupported(long mode) const { return hasTorch_ && (mode == 0 || mode == 1); }
    void setTorchMode(long mode) { torchMode_ = mode; }
    long torchMode() const { return torchMode_; }

    double maxZoomFactor() const { return maxZoom_; }
    void setMaxZoomFactor(double max) { maxZoom_ = max; }
    void rampToVideoZoomFactor(double factor, double rate);
    double zoomFactor() const { return zoom_; }
    double zoomRate() const { return zoomRate_; }

    bool focusPointOfInterestSupported() const { return true; }
    bool isFocusModeSupported(long mode) const { return mode >= 0 && mode <= 2; }
    void setFocusPointOfInterest(Point p) { focusPoint_ = p; }
    Point focusPointOfInterest() const { return focusPoint_; }
    void setFocusMode(long mode) { focusMode_ = mode; }
    long focusMode() const { return focusMode_; }
    bool exposurePointOfInterestSupported() const { return true; }
    bool isExposureModeSupported(long mode) const { return mode >= 0 && mode <= 2; }
    void setExposurePointOfInterest(Point p) { exposurePoint_ = p; }
    Point exposurePointOfInterest() const { return exposurePoint_; }
    void setExposureMode(long mode) { exposureMode_ = mode; }
    long exposureMode() const { return exposureMode_; }
    void setSubjectAreaChangeMonitoringEnabled(bool on) { subjectMonitoring_ = on; }
    bool subjectAreaChangeMonitoringEnabled() const { return subjectMonitoring_; }

    // Subject-area change observers (the camera); `simulateSubjectAreaChange` notifies them on
    // the calling thread, as a platform would on a thread of its own.
    uint64_t addSubjectAreaObserver(std::function<void()> observer);
    void removeSubjectAreaObserver(uint64_t token);
    void simulateSubjectAreaChange();

    // One picture of the pattern with the given counter. With `separatePlanes` the chroma plane
    // lies in a block of its own and both strides are padded (as some capture buffers are).
    static engine::PixelBuffer makePicture(int width, int height, uint32_t counter, bool separatePlanes = false);
    // The counter written into a picture's luma plane (-1 when the blocks are unreadable).
    static int64_t readCounter(const uint8_t* luma, int stride, int width, int height);

private:
    SyntheticCameraDevice(CameraPosition p, std::string n) : position_(p), name_(std::move(n)) {}
    CameraPosition position_;
    std::string name_;
    std::atomic<bool> refuseLock_{false};
    std::atomic<bool> refuseInput_{false};
    bool hasTorch_ = true;
    long torchMode_ = 0;
    double maxZoom_ = 16.0;
    double zoom_ = 1.0;
    double zoomRate_ = 0;
    Point focusPoint_{0.5, 0.5};
    long focusMode_ = 2;
    Point exposurePoint_{0.5, 0.5};
    long exposureMode_ = 2;
    bool subjectMonitoring_ = false;
    std::mutex observerMutex_;
    std::vector<std::pair<uint64_t, std::function<void()>>> observers_;
    uint64_t nextToken_ = 1;
};

// Receives a session's pictures on its work queue.
class CaptureFrameReceiver {
public:
    virtual ~CaptureFrameReceiver() = default;
    virtual void captureOutputDidOutputSampleBuffer(const engine::PixelBuffer& buffer) = 0;
    virtual void captureOutputDidDropSampleBuffer(const engine::PixelBuffer& buffer) { (void)buffer; }
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    static std::shared_ptr<CaptureSession> create();
    ~CaptureSession();

    // Presets are "352x288", "640x480", "1280x720", "1920x1080"; a session may be told to refuse
    // some (tests).
    bool canSetSessionPreset(const std::string& preset) const;
    void setSessionPreset(const std::string& preset);
    const std::string& sessionPreset() const { return preset_; }
    static void setRefusedPresets(std::vector<std::string> presets);
    static void setRefuseStillOutput(bool refuse);
    static bool stillOutputRefused();
    static void setRefuseDataOutput(bool refuse);
    static bool dataOutputRefused();

    bool canAddInput(const std::shared_ptr<SyntheticCameraDevice>& device) const;
    void addInput(const std::shared_ptr<SyntheticCameraDevice>& device);
    void removeInput(const std::shared_ptr<SyntheticCameraDevice>& device);
    std::shared_ptr<SyntheticCameraDevice> currentInput() const;
    void beginConfiguration() {}
    void commitConfiguration() {}

    // The data output: pictures go to the receiver on the queue (null receiver detaches).
    void setFrameReceiver(std::weak_ptr<CaptureFrameReceiver> receiver, platform::DispatchQueuePtr queue);
    // The video connection of the data output.
    bool connectionSupportsVideoOrientation() const { return true; }
    int videoOrientation() const { return orientation_.load(); }
    void setVideoOrientation(int o) { orientation_.store(o); }

    void startRunning();
    void stopRunning();
    bool isRunning() const { return running_.load(); }
    int framesPerSecond() const { return fps_; }
    void setFramesPerSecond(int fps) { fps_ = fps > 0 ? fps : 30; }

    // Makes one picture now and queues its delivery (the timer calls it in automatic mode).
    void captureFrame();
    // A still picture of the current input, or an empty buffer when not running.
    engine::PixelBuffer captureStill();
    uint32_t framesCaptured() const { return counter_.load(); }

    // Automatic frames for sessions started from now on (on by default).
    static void setAutomaticFrames(bool on);
    // Pictures with separate, padded planes (tests of the copy into one block).
    static void setSeparatePlanes(bool on);

private:
    CaptureSession() = default;
    Size presetSize() const;
    mutable std::mutex mutex_;
    std::string preset_ = "640x480";
    std::shared_ptr<SyntheticCameraDevice> input_;
    std::weak_ptr<CaptureFrameReceiver> receiver_;
    platform::DispatchQueuePtr queue_;
    std::shared_ptr<platform::DispatchTimer> timer_;
    std::atomic<bool> running_{false};
    std::atomic<int> orientation_{1};
    std::atomic<uint32_t> counter_{0};
    int fps_ = 30;
};

}  // namespace quorvel::media
