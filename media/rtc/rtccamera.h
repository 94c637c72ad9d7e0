#pragma once
// Camera capture: one camera shared by every connection that sends camera video.
//
// - `RtcCamera` runs one capture session over the synthetic devices: it chooses the preset from a
//   wanted size, selects the front or back input, limits the frame rate, holds a frozen picture
//   on request, carries the device controls and takes still pictures.
// - `RtcCameraHub` owns at most one camera and the capture objects that want its frames. It opens
//   the camera for the first registration and closes it when the last one leaves (unless asked
//   to keep it open). Every camera picture goes first to the capture hookers, then as one NV12
//   block to every registered capture object.
//
// Every operation whose name starts with "sync" runs on the caller's thread and must be called on
// the work queue ("rtc.WorkQ"); a completion given is called exactly once, on that thread, before
// the operation returns, except for `takePicture`, whose completion runs later on a global queue
// thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/video/vcapture.h"
#include "media/rtc/capturepreview.h"
#include "media/rtc/syntheticcamera.h"
#include "platform/dispatch.h"

namespace quorvel::media {

// The error domain of the RTC layer and its cameras.
inline constexpr const char* kRtcErrorDomain = "com.qv.rtc.error";

struct RtcError {
    std::string domain = kRtcErrorDomain;
    int code = -1;
    std::string localizedDescription;
    static std::shared_ptr<RtcError> make(std::string text, int code = -1) {
        return std::make_shared<RtcError>(RtcError{kRtcErrorDomain, code, std::move(text)});
    }
};
using RtcErrorPtr = std::shared_ptr<RtcError>;

// A capture preset with its size.
class IOSVideoFormat {
public:
    IOSVideoFormat(std::string preset, int32_t width, int32_t height)
        : preset_(std::move(preset)), width_(width), height_(height) {}
    const std::string& preset() const { return preset_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

private:
    std::string preset_;
    int32_t width_, height_;
};
using IOSVideoFormatPtr = std::shared_ptr<const IOSVideoFormat>;

inline constexpr const char* kCapturePreset352x288 = "352x288";
inline constexpr const char* kCapturePreset640x480 = "640x480";
inline constexpr const char* kCapturePreset1280x720 = "1280x720";
inline constexpr const char* kCapturePreset1920x1080 = "1920x1080";
inline constexpr const char* kDefaultPreset = kCapturePreset640x480;

// The supported formats in their fixed order, and the choice for a wanted size. Wanted sizes are
// clamped to 0..8192 and the distance is computed in 64 bits.
std::vector<IOSVideoFormatPtr> supportedVideoFormats();
IOSVideoFormatPtr getBestFormatForWidthHeigth(int32_t width, int32_t height);
int64_t calcDistanceWithWidth(int64_t width, int64_t height, int64_t stdWidth, int64_t stdHeight);

// Writes a still picture to directory/name.jpg without replacing or following anything: a
// temporary file (0600, O_CREAT|O_EXCL|O_NOFOLLOW) is linked to the final name, which gets "-1",
// "-2", ... before the extension when taken. Returns the final path, or empty with `error` set.
std::string writePicture(const std::string& directory, const std::string& name, const std::vector<uint8_t>& data,
                         std::string& error);

// A sliding window of timed samples (frame-rate meter).
class AverageWindow {
public:
    explicit AverageWindow(int64_t lengthMs) : length_(lengthMs) {}
    bool update(int64_t now, double value, bool drop);
    void popExpire(int64_t now);
    double rate(int64_t now, bool drop);
    void clear() {
        samples_.clear();
        sum_ = 0;
    }
    size_t size() const { return samples_.size(); }

private:
    int64_t length_;
    double sum_ = 0;
    std::deque<std::pair<int64_t, double>> samples_;
};

using CameraSessionDone = std::function<void(std::shared_ptr<CaptureSession> session, RtcErrorPtr error)>;
using CameraDone = std::function<void(RtcErrorPtr error)>;
using FreezeDone = std::function<void(bool changed, RtcErrorPtr error)>;
using FormatsDone = std::function<void(std::vector<IOSVideoFormatPtr> formats, RtcErrorPtr error)>;
using PictureDone = std::function<void(std::string path, RtcErrorPtr error)>;

struct FreezeRequest {
    bool freezed;
    FreezeDone block;
};

// Receives the camera's accepted pictures (the hub).
class CameraDataDelegate {
public:
    virtual ~CameraDataDelegate() = default;
    virtual void captureOutputDidOutputSampleBuffer(const engine::PixelBuffer& buffer) = 0;
    virtual void captureOutputDidDropSampleBuffer(const engine::PixelBuffer& buffer) { (void)buffer; }
};

class RtcCamera : public CaptureFrameReceiver, public std::enable_shared_from_this<RtcCamera> {
public:
    static std::shared_ptr<RtcCamera> initWithQueue(platform::DispatchQueuePtr queue);
    ~RtcCamera() override;

    bool syncOpenWithWidth(int32_t width, int32_t height, const CameraSessionDone& onDone);
    void syncClose(const CameraDone& onDone);
    void syncGetSession(const CameraSessionDone& onDone);
    IOSVideoFormatPtr syncGetFormat() const { return currentFormat_; }
    std::shared_ptr<CapturePreviewLayer> syncGetPreviewLayer() const { return previewLayer_; }
    bool syncSetFrameRate(int32_t fps);
    int32_t syncGetFrameRate() const { return frameRate_.load(); }
    bool syncGetUseBackCamera() const { return useBackCamera_; }
    bool syncSetUseBackCamera(bool useBack);
    bool syncSwitchCamera() { return syncSetUseBackCamera(!useBackCamera_); }
    bool syncSwitchTorchOn(bool on);
    bool syncGetTorchSupport() const;
    bool syncZoomWithFactor(double factor);
    bool syncInterestAt(Point point, long focusMode, long exposureMode, bool monitorChange);
    void takePicture(const std::string& directory, PictureDone completion);
    bool syncFreezeVideo(bool freeze, FreezeDone onDone);
    void syncPullSupportedFormats(const FormatsDone& onDone);
    void syncSetDataDelegate(std::weak_ptr<CameraDataDelegate> delegate, const CameraDone& onDone);
    // The asynchronous twins post onto the work queue.
    void pullSupportedFormats(FormatsDone onDone);
    void setDataDelegate(std::weak_ptr<CameraDataDelegate> delegate, CameraDone onDone);
    void openWithWidth(int32_t width, int32_t height, CameraSessionDone onDone);
    void close(CameraDone onDone);

    // Frame receiver of the session (work queue).
    void captureOutputDidOutputSampleBuffer(const engine::PixelBuffer& buffer) override;
    void captureOutputDidDropSampleBuffer(const engine::PixelBuffer& buffer) override;

    bool isRunning() const { return isRunning_; }
    bool isFreeze() const { return isFreeze_; }
    std::shared_ptr<CaptureSession> captureSession() const { return captureSession_; }
    std::shared_ptr<SyntheticCameraDevice> currentDevice() const { return currentDevice_; }
    const platform::DispatchQueuePtr& workQueue() const { return workQueue_; }
    // A runtime error of the capture session (only logged).
    void onCaptureSessionError(const std::string& info);

private:
    explicit RtcCamera(platform::DispatchQueuePtr queue);
    bool doStartCapture(const std::string& preset);
    bool setupCaptureSession(const std::string& preset);
    void doCheckInput(bool useBack);
    void doUpdateOrientation();
    void doStopCapture();
    bool changeDeviceProperty(const std::function<void(SyntheticCameraDevice&)>& change);
    void onDeviceOrientationDidChange();
    void onSubjectAreaDidChange();
    void observeDevice(const std::shared_ptr<SyntheticCameraDevice>& device);

    platform::DispatchQueuePtr workQueue_;
    std::shared_ptr<SyntheticCameraDevice> frontDeviceInput_, backDeviceInput_, currentDevice_;
    bool stillImageOutput_ = false;
    std::shared_ptr<CaptureSession> captureSession_;
    bool isRunning_ = false;
    bool useBackCamera_ = false;
    bool orientationHasChanged_ = false;
    bool stopReq_ = false;
    std::weak_ptr<CameraDataDelegate> dataDelegate_;
    IOSVideoFormatPtr currentFormat_;
    std::shared_ptr<CapturePreviewLayer> previewLayer_;
    bool isFreeze_ = false;
    engine::PixelBuffer freezedSampleBuffer_;
    std::atomic<int32_t> frameRate_{0};  // set from the work queue, read by frame delivery
    AverageWindow frameRateWin_;
    std::deque<FreezeRequest> freezeQ_;
    uint64_t orientationToken_ = 0;
    uint64_t subjectToken_ = 0;
};

class RtcCameraHub : public CameraDataDelegate, public std::enable_shared_from_this<RtcCameraHub> {
public:
    static std::shared_ptr<RtcCameraHub> initWithQueue(platform::DispatchQueuePtr queue);
    ~RtcCameraHub() override;

    bool syncAddCapturer(rtc_vcapture_st* capturer, int32_t width, int32_t height, bool useBack);
    void syncRemoveCapturer(rtc_vcapture_st* capturer, bool keepCameraOpened);
    bool syncOpenCameraWithWidth(int32_t width, int32_t height, bool useBack);
    std::shared_ptr<RtcCamera> syncGetCamera() const { return camera_; }
    // Limits the camera's frame rate, the open one and every one opened later (0: no limit).
    void syncSetFrameRate(int32_t fps);
    std::shared_ptr<CaptureSession> syncGetCaptureSession() const;
    IOSVideoFormatPtr syncGetFormat() const { return camera_ ? camera_->syncGetFormat() : nullptr; }
    std::shared_ptr<CapturePreviewLayer> syncGetPreviewLayer() const {
        return camera_ ? camera_->syncGetPreviewLayer() : nullptr;
    }
    // Hands the frame to every registered capture object (in key order) and returns once all have
    // taken it; they take it in parallel, each on its own start thread.
    void inputVideoData(const void* data, uint64_t width, uint64_t height, uint32_t format, uint64_t frameSize,
                        int32_t rotation);
    void syncSetDefaultCameraPosition(int64_t position) { (void)position; }
    void syncSwitchCamera() {}
    size_t capturerCount() const { return capturers_.size(); }

    void captureOutputDidOutputSampleBuffer(const engine::PixelBuffer& buffer) override;

private:
    explicit RtcCameraHub(platform::DispatchQueuePtr queue) : workQueue_(std::move(queue)) {}
    platform::DispatchQueuePtr workQueue_;
    std::map<std::string, rtc_vcapture_st*> capturers_;
    std::shared_ptr<RtcCamera> camera_;
    int32_t frameRate_ = 0;  // the last limit asked for, given to each camera as it opens
    std::vector<uint8_t> block_;  // pictures whose planes are not one block are copied here
    std::vector<rtc_vcapture_st*> targets_;
};

}  // namespace quorvel::media
