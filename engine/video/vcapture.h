#pragma once
// External-frame capture: video that enters the engine from outside its own capturers (the
// shared camera, frames the application pushes) is written into capture objects
// (`rtc_vcapture_st`). Each capture object feeds at most one engine capturer, the bridge, which
// hands every frame to the engine on the thread that started it.
//
// A capture object is reference counted (1 after `rtc_vcapture_new`); the creator, the bridge and
// the camera each hold one reference. Dropping more references than were taken is a caller's
// fault: the extra drop is ignored with a log line (and a debug assertion).
//
// The capture hookers see every camera picture first and may take it away from the capture
// objects.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/peerconnection.h"
#include "engine/base/videoframe.h"
#include "include/lumatrine/export.h"
#include "include/lumatrine/media.h"

extern "C" {

typedef struct rtc_vcapture_st rtc_vcapture_st;

rtc_vcapture_st* rtc_vcapture_new(void);
rtc_vcapture_st* rtc_vcapture_ref(rtc_vcapture_st* vcap);
void rtc_vcapture_unref(rtc_vcapture_st* vcap);
void rtc_vcapture_set_screencast(rtc_vcapture_st* vcap, int32_t screencast);
void rtc_vcapture_clear_formats(rtc_vcapture_st* vcap);
// fps 0 gives an interval of 100,000 ns; FOURCC 0 means "NV12".
void rtc_vcapture_add_format(rtc_vcapture_st* vcap, int32_t width, int32_t height, int32_t fps, uint32_t fourcc);
// Hands one frame to the attached bridge; without a started bridge the frame is dropped. Returns
// after the engine has taken the frame, so the caller may reuse the data at once.
void rtc_vcapture_input_frame(rtc_vcapture_st* vcap, uint64_t width, uint64_t height, uint32_t fourcc,
                              const void* data, uint64_t size, int32_t rotation);

// The same frame into several capture objects at once: each is handed to its own start thread
// and the call returns once every one has taken it (objects started on the calling thread take it
// on the spot).
void rtc_vcapture_input_frame_many(rtc_vcapture_st* const* objects, size_t count, uint64_t width, uint64_t height,
                                   uint32_t fourcc, const void* data, uint64_t size, int32_t rotation);

// lapi_platform_video_func and lapi_register_local_platform_video are declared in the public C header.
}

namespace quorvel::engine {

class EngineThread;

struct VideoFormat {
    int32_t width = 0;
    int32_t height = 0;
    int64_t intervalNs = 0;
    uint32_t fourcc = 0;
    std::string toString() const;
    // (Defined in the library: applications include this header as C++17.)
    bool operator==(const VideoFormat&) const;
};

// Calls every registered hooker in order (all of them); 1 when any consumed the picture.
int32_t gCallHookers(void* capturer, const PixelBuffer* picture);
// Forgets every hooker (tests only; registrations are otherwise kept for the process).
void clearHookersForTests();

// Inspection for tests.
std::vector<VideoFormat> vcaptureFormats(rtc_vcapture_st* vcap);
int32_t vcaptureRefCount(rtc_vcapture_st* vcap);
bool vcaptureIsScreencast(rtc_vcapture_st* vcap);
// Capture objects alive in the process (tests check that they are freed).
int64_t vcaptureLiveCount();

enum class CaptureState { Stopped, Starting, Running, Failed };

// One frame as the capture object hands it to its capturer: the data is not copied.
struct CapturedFrame {
    int width = 0;
    int height = 0;
    uint32_t fourcc = 0;
    int pixelWidth = 1;
    int pixelHeight = 1;
    int64_t timestampNs = 0;
    int rotation = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The engine's capturer: started with a format, it signals each captured frame.
class VideoCapturer {
public:
    virtual ~VideoCapturer() = default;
    virtual CaptureState Start(const VideoFormat& format) = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;
    virtual bool IsScreencast() = 0;
    virtual bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) = 0;

    using FrameReceiver = std::function<void(VideoCapturer*, const CapturedFrame&)>;
    // The one receiver of the frame-captured signal (set before starting).
    void setFrameReceiver(FrameReceiver receiver) { receiver_ = std::move(receiver); }
    const std::vector<VideoFormat>& supportedFormats() const { return supported_; }
    CaptureState captureState() const { return state_; }
    const VideoFormat* captureFormat() const { return hasFormat_ ? &format_ : nullptr; }

protected:
    void signalFrameCaptured(const CapturedFrame& frame) {
        if (receiver_) receiver_(this, frame);
    }
    void setSupportedFormats(std::vector<VideoFormat> formats) { supported_ = std::move(formats); }
    void setCaptureState(CaptureState state) { state_ = state; }
    void setCaptureFormat(const VideoFormat* format) {
        hasFormat_ = format != nullptr;
        if (format) format_ = *format;
    }

private:
    FrameReceiver receiver_;
    std::vector<VideoFormat> supported_;
    CaptureState state_ = CaptureState::Stopped;
    VideoFormat format_;
    bool hasFormat_ = false;
};

// The capturer over a capture object. It holds one reference on the object from construction to
// destruction; the object knows it (weakly) as its bridge.
class VideoCapturerBridge : public VideoCapturer, public std::enable_shared_from_this<VideoCapturerBridge> {
public:
    // Over the given object (a reference is added) or, for null, over a new object.
    static std::shared_ptr<VideoCapturerBridge> create(rtc_vcapture_st* vcap);
    ~VideoCapturerBridge() override;

    // Must be called on an engine thread: frames are delivered on it, so that thread must outlive
    // the capture (stop first, then end the thread).
    CaptureState Start(const VideoFormat& format) override;
    void Stop() override;
    bool IsRunning() override;
    bool IsScreencast() override;
    bool GetPreferredFourccs(std::vector<uint32_t>* fourccs) override;
    // The capture object (no new reference).
    rtc_vcapture_st* getVCaptureRef() const { return vcap_; }

    // Delivers one frame on the start thread (called by the capture object).
    void deliver(const CapturedFrame& frame);

private:
    explicit VideoCapturerBridge(rtc_vcapture_st* vcap) : vcap_(vcap) {}
    rtc_vcapture_st* vcap_;
};

// The video source over a bridge: it turns each captured NV12 frame into an I420 frame (with the
// frame's rotation applied) and hands it to its sinks (tracks, encoders, views).
class BridgeVideoSource : public VideoSource {
public:
    static std::shared_ptr<BridgeVideoSource> create(rtc_vcapture_st* vcap);
    ~BridgeVideoSource() override;
    rtc_vcapture_st* getCapturerObj() const;
    const std::shared_ptr<VideoCapturerBridge>& capturer() const { return bridge_; }
    // Starts the capturer on `thread` with the supported format closest to width × height
    // (640 × 480 when 0); false when it was running already.
    bool start(EngineThread& thread, int width = 0, int height = 0);
    void stop(EngineThread& thread);
    // Frames converted and frames dropped as unreadable (tests, statistics).
    uint64_t convertedFrames() const { return converted_.load(); }
    uint64_t droppedFrames() const { return dropped_.load(); }

private:
    BridgeVideoSource() = default;
    void onFrame(const CapturedFrame& frame);
    // Frame buffers handed out before: one that nobody holds any more is used again, so a
    // running capture allocates no frame memory per frame.
    std::shared_ptr<I420Buffer> takeBuffer(int width, int height);
    std::vector<std::shared_ptr<I420Buffer>> pool_;
    std::shared_ptr<VideoCapturerBridge> bridge_;
    std::atomic<uint64_t> converted_{0};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace quorvel::engine
