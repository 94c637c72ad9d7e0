/*
 * Runs a camera session, passes its frames on through a freeze switch and a frame-rate limit, and
 * writes still pictures as JPEG files. RtcCamera picks the nearest supported format, builds a
 * session with the front and back inputs and hands frames to one delegate. RtcCameraHub is such a
 * delegate: it opens a camera for its first capture object and gives each frame to all those
 * registered. The sync methods change shared state without a lock, so they belong on the work
 * queue; the variants without the prefix post to it. Picture encoding and file writing run on the
 * global queue.
 */
#include "media/rtc/rtccamera.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <libyuv/convert_argb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "media/rtc/orientation.h"
#include "media/rtc/rtcconstants.h"
#include "media/rtc/xocutil.h"

namespace quorvel::media {
namespace {


#define CAMLOG(...) ::quorvel::engine::logExf(3, __VA_ARGS__)

// Part of each picture's file name, so two pictures taken in the same millisecond still differ. It
// is atomic because the picture jobs run on the global queue.
std::atomic<uint64_t> gPictureCounter{0};

// JPEG bytes of an NV12 picture; empty on failure.
std::vector<uint8_t> encodeJpeg(const engine::PixelBuffer& p) {
    std::vector<uint8_t> out;
    if (!p.valid()) return out;
    int w = p.width, h = p.height;
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    // libyuv's RAW layout is R, G, B in memory, which is what JCS_RGB below expects; its RGB24
    // layout has the bytes the other way round and would swap red and blue.
    if (libyuv::NV12ToRAW(p.planeY, p.strideY, p.planeUV, p.strideUV, rgb.data(), w * 3, w, h) != 0) return out;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    // libjpeg's default error handler exits the process; a failing encode here can only come
    // from a programming error (the sizes are checked above).
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    // Starting from a null pointer and size 0 makes libjpeg allocate the output buffer and grow it
    // as needed.
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kStillPictureJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, so the loop needs no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.next_scanline) * w * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The pointer and size are final only after jpeg_finish_compress, so the copy must not move
    // above it.
    out.assign(mem, mem + memSize);
    jpeg_destroy_compress(&cinfo);
    // Destroying the compressor does not release the memory destination's buffer; that is left to
    // the caller.
    std::free(mem);
    return out;
}

}  // namespace

std::string writePicture(const std::string& directory, const std::string& name, const std::vector<uint8_t>& data,
                         std::string& error) {
    // The data goes into a ".part" file first and gets its final name through a hard link, so a
    // half-written picture never appears under a ".jpg" name. The result is the final path, or
    // empty with the error set. The error text must come in empty, since it is also tested at the
    // end.
    std::string base = directory + "/" + name;
    // The spare 32 characters leave room for the endings added below, such as ".part" or
    // "-12.jpg".
    if (base.size() + 32 >= PATH_MAX) {
        error = "path too long";
        return {};
    }
    std::string temp = base + ".part";
    // O_EXCL makes the call fail when the temporary file already exists, so two writers never
    // share one. The file is readable and writable by its owner only.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return {};
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is repeated, and a short one goes on from where it stopped. A
        // result of 0 ends the loop, which could otherwise run forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size() && ::fsync(fd) == 0;
    // close stands on the left of the && so that it runs even after a failed write; its own
    // failure also counts, as it can report a late write error.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        error = "could not write the picture";
        ::unlink(temp.c_str());
        return {};
    }
    std::string final;
    for (int i = 0; i <= kStillPictureMaxNameCollisions; ++i) {
        std::string candidate = i == 0 ? base + ".jpg" : base + "-" + std::to_string(i) + ".jpg";
        // link fails with EEXIST when the name is taken, where rename would replace the existing
        // file. The names tried are base.jpg, base-1.jpg, base-2.jpg and so on up to the limit.
        if (::link(temp.c_str(), candidate.c_str()) == 0) {
            final = candidate;
            break;
        }
        if (errno != EEXIST) {
            error = std::strerror(errno);
            break;
        }
    }
    ::unlink(temp.c_str());
    // Reached with both empty when every candidate name was taken, as EEXIST alone sets no error
    // text.
    if (final.empty() && error.empty()) error = "no free file name";
    return final;
}

// --- formats ---

std::vector<IOSVideoFormatPtr> supportedVideoFormats() {
    // Each call makes new objects, so formats should be compared by preset or size and not by
    // pointer. The hub offers this same list to its capture objects.
    return {std::make_shared<IOSVideoFormat>(kCapturePreset352x288, 352, 288),
            std::make_shared<IOSVideoFormat>(kCapturePreset640x480, 640, 480),
            std::make_shared<IOSVideoFormat>(kCapturePreset1280x720, 1280, 720),
            std::make_shared<IOSVideoFormat>(kCapturePreset1920x1080, 1920, 1080)};
}

int64_t calcDistanceWithWidth(int64_t w, int64_t h, int64_t W, int64_t H) {
    // A candidate that is too small costs three times as much per pixel as one that is too large.
    // For a wanted width of 1280, 640 costs 1920 and 1920 costs 640, so the larger format is
    // preferred.
    int64_t widthCost = W >= w ? W - w : 3 * (w - W);
    // The wanted height is scaled to the candidate's width, so the height cost measures the
    // difference in shape: 1280x720 against a width of 640 asks for 360 lines. A zero width would
    // divide by zero, hence the test.
    int64_t hAtW = w != 0 ? W * h / w : h;
    int64_t heightCost = H >= hAtW ? H - hAtW : 3 * (hAtW - H);
    // Width takes the higher bits, so as long as the height cost is below 4096 it only decides
    // between equal width costs.
    return (heightCost << 16) | (widthCost << 28);
}

IOSVideoFormatPtr getBestFormatForWidthHeigth(int32_t width, int32_t height) {
    // Negative sizes become 0, and the upper bound keeps the products and shifts of the distance
    // small.
    width = std::clamp(width, 0, kCameraMaxWantedSide);
    height = std::clamp(height, 0, kCameraMaxWantedSide);
    auto table = supportedVideoFormats();
    IOSVideoFormatPtr candidate;
    for (const auto& f : table)
        if (f->preset() == kDefaultPreset) candidate = f;
    // With no wanted width there is nothing to compare, and the default preset is used.
    if (width < 1) return candidate;
    int64_t best = candidate ? calcDistanceWithWidth(width, height, candidate->width(), candidate->height()) : INT64_MAX;
    for (const auto& f : table) {
        int64_t d = calcDistanceWithWidth(width, height, f->width(), f->height());
        // The strict comparison leaves a tie with the earlier choice, and the default preset comes
        // first of all. For 800x600, both 640x480 and 1280x720 have a width cost of 480; their
        // height costs are 0 and 720, so 640x480 wins over 1280x720.
        if (d < best) {
            best = d;
            candidate = f;
        }
    }
    return candidate;
}

// --- frame-rate window ---

bool AverageWindow::update(int64_t now, double value, bool drop) {
    // sum_ must equal the total of the values in samples_; popExpire takes each value out again as
    // its sample leaves.
    sum_ += value;
    samples_.emplace_back(now, value);
    if (drop) popExpire(now);
    return true;
}

void AverageWindow::popExpire(int64_t now) {
    while (!samples_.empty() && now - samples_.front().first > length_) {
        sum_ -= samples_.front().second;
        samples_.pop_front();
    }
}

double AverageWindow::rate(int64_t now, bool drop) {
    if (now >= 0 && drop) popExpire(now);
    if (samples_.empty()) return 0;
    // A negative time means "as of the newest sample"; no samples are expired in that case.
    if (now < 0) now = samples_.back().first;
    int64_t span = now - samples_.front().first;
    // A single sample, or several in one millisecond, has no span to divide by and counts as rate
    // 0.
    if (span < 1) return 0;
    // Values per second: a sum of 30 over 1000 ms gives 30, and over 500 ms gives 60.
    return sum_ * 1000.0 / static_cast<double>(span);
}

// --- camera ---

RtcCamera::RtcCamera(platform::DispatchQueuePtr queue)
    : workQueue_(std::move(queue)), frameRateWin_(kCameraFrameRateWindowMs) {}

std::shared_ptr<RtcCamera> RtcCamera::initWithQueue(platform::DispatchQueuePtr queue) {
    if (!queue) queue = platform::DispatchQueue::main();
    // The object has to be owned by a shared_ptr, because its callbacks and posted blocks depend
    // on weak_from_this and shared_from_this.
    return std::shared_ptr<RtcCamera>(new RtcCamera(std::move(queue)));
}

RtcCamera::~RtcCamera() {
    if (isRunning_) {
        // The receiver is detached before the session stops, so no frame is sent to an object that
        // is being destroyed.
        if (captureSession_) captureSession_->setFrameReceiver({}, nullptr);
        stillImageOutput_ = false;
        CAMLOG("<rtc>[I] stopCaptureAsync:stop session ...");
        stopReq_ = true;
        captureSession_->stopRunning();
        stopReq_ = false;
        CAMLOG("<rtc>[I] stopCaptureAsync:stop session done");
        isRunning_ = false;
    }
    if (orientationToken_) Orientation::removeDeviceOrientationListener(orientationToken_);
    // The device can outlive this camera, so its observer has to be taken off here. Blocks already
    // queued hold only a weak pointer and do nothing.
    if (currentDevice_ && subjectToken_) currentDevice_->removeSubjectAreaObserver(subjectToken_);
}

void RtcCamera::onCaptureSessionError(const std::string& info) { CAMLOG("<rtc>[E] Capture session error: %s", info.c_str()); }

bool RtcCamera::syncOpenWithWidth(int32_t width, int32_t height, const CameraSessionDone& onDone) {
    if (isRunning_) {
        // An open camera counts as success for the return value, but the callback gets an error
        // and no session; the requested size is ignored.
        if (onDone) onDone(nullptr, RtcError::make("already start"));
        return true;
    }
    IOSVideoFormatPtr format = getBestFormatForWidthHeigth(width, height);
    if (!doStartCapture(format->preset())) {
        if (onDone) onDone(nullptr, RtcError::make("fail to open camera"));
        return false;
    }
    currentFormat_ = format;
    // Each open makes a new session, so a preview layer tied to the previous one can't be kept.
    previewLayer_.reset();
    if (captureSession_) {
        previewLayer_ = std::make_shared<CapturePreviewLayer>();
        previewLayer_->setSession(captureSession_);
    }
    if (onDone) onDone(captureSession_, nullptr);
    return true;
}

bool RtcCamera::doStartCapture(const std::string& preset) {
    if (isRunning_) return true;
    CAMLOG("<rtc>[I] RtcCamera: doStartCapture ==>");
    orientationHasChanged_ = false;
    std::weak_ptr<RtcCamera> self = weak_from_this();
    platform::DispatchQueuePtr queue = workQueue_;
    if (!orientationToken_) {
        // The listener holds the camera weakly, so registering it does not keep the camera alive,
        // and it moves the handling to the work queue, where the session is changed.
        orientationToken_ = Orientation::addDeviceOrientationListener([self, queue] {
            queue->async([self] {
                if (auto c = self.lock()) c->onDeviceOrientationDidChange();
            });
        });
    }
    bool ok = setupCaptureSession(preset);
    if (ok) {
        // Set before the session starts, because the frame callback drops everything that arrives
        // while this is false.
        isRunning_ = true;
        captureSession_->startRunning();
        CAMLOG("<rtc>[I] RtcCamera: startRunning");
    } else {
        stillImageOutput_ = false;
        // The listener was added before the setup, so a failed setup has to take it off again;
        // clearing the token lets the next attempt register anew.
        Orientation::removeDeviceOrientationListener(orientationToken_);
        orientationToken_ = 0;
    }
    CAMLOG("<rtc>[I] RtcCamera: doStartCapture <==, ok=%d", ok ? 1 : 0);
    return ok;
}

bool RtcCamera::setupCaptureSession(const std::string& preset) {
    captureSession_ = CaptureSession::create();
    if (!captureSession_->canSetSessionPreset(preset)) {
        CAMLOG("<rtc>[E] Default video capture preset unsupported.");
        return false;
    }
    captureSession_->setSessionPreset(preset);
    if (CaptureSession::dataOutputRefused()) {
        CAMLOG("<rtc>[E] Default video capture output unsupported.");
        return false;
    }
    captureSession_->setFrameReceiver(weak_from_this(), workQueue_);
    // Unlike the video output, a refused still output does not fail the open: frames flow, and
    // takePicture reports an error.
    if (CaptureSession::stillOutputRefused()) {
        CAMLOG("<rtc>[E] Could not add still image output to the session");
        stillImageOutput_ = false;
    } else {
        stillImageOutput_ = true;
    }
    std::shared_ptr<SyntheticCameraDevice> back, front;
    for (const auto& d : SyntheticCameraDevice::devices()) {
        if (d->position() == CameraPosition::Back) back = d;
        if (d->position() == CameraPosition::Front) front = d;
    }
    // Both devices must exist, but further down one usable input is enough.
    if (!back || !front) {
        CAMLOG("<rtc>[E] Failed to get capture devices.");
        return false;
    }
    auto makeInput = [&](const std::shared_ptr<SyntheticCameraDevice>& d, const char* which)
        -> std::shared_ptr<SyntheticCameraDevice> {
        // A refused camera gives a null input here and not a failure, so the other camera can
        // still be used.
        if (d->refuseInput()) {
            CAMLOG("<rtc>[E] Failed to get capture device input: %s", "access to the camera was refused");
            return nullptr;
        }
        if (!captureSession_->canAddInput(d)) {
            CAMLOG("<rtc>[E] can't add %s", which);
            return nullptr;
        }
        CAMLOG("<rtc>[I] can add %s", which);
        return d;
    };
    frontDeviceInput_ = makeInput(front, "frontInput");
    backDeviceInput_ = makeInput(back, "backInput");
    if (!frontDeviceInput_ && !backDeviceInput_) {
        CAMLOG("<rtc>[E] both frontInput and backInput fail");
        return false;
    }
    // The side may have been chosen before there was a session, when doCheckInput could only
    // return, so the choice is looked at again here.
    doCheckInput(useBackCamera_);
    return true;
}

void RtcCamera::observeDevice(const std::shared_ptr<SyntheticCameraDevice>& device) {
    std::weak_ptr<RtcCamera> self = weak_from_this();
    platform::DispatchQueuePtr queue = workQueue_;
    // The platform notifies on a thread of its own: the handling moves onto the work queue,
    // where the current input is read and replaced.
    subjectToken_ = device->addSubjectAreaObserver([self, queue] {
        queue->async([self] {
            if (auto c = self.lock()) c->onSubjectAreaDidChange();
        });
    });
}

void RtcCamera::doCheckInput(bool useBack) {
    if (!captureSession_) return;
    captureSession_->beginConfiguration();
    auto chosen = useBack ? backDeviceInput_ : frontDeviceInput_;
    // Falls back to the other camera when the wanted one has no input, so asking for the back
    // camera can leave the front one in use.
    if (!chosen) chosen = useBack ? frontDeviceInput_ : backDeviceInput_;
    if (chosen && chosen != currentDevice_) {
        if (currentDevice_) {
            // The token is only valid on the old device, so the observer goes before
            // currentDevice_ is replaced.
            if (subjectToken_) currentDevice_->removeSubjectAreaObserver(subjectToken_);
            subjectToken_ = 0;
            captureSession_->removeInput(currentDevice_);
        }
        captureSession_->addInput(chosen);
        currentDevice_ = chosen;
        observeDevice(chosen);
    }
    // Done inside the same configuration block as the input change, and also when the device
    // stayed the same.
    doUpdateOrientation();
    captureSession_->commitConfiguration();
}

void RtcCamera::doUpdateOrientation() {
    if (!captureSession_ || !captureSession_->connectionSupportsVideoOrientation()) return;
    int o = Orientation::deviceOrientation();
    // Values 1 to 4 are passed on as they are. With 0, 5 or 6 the last orientation is kept once a
    // change has been seen since the start, and 1 is used before that: after 3, a 5 leaves the
    // video at 3.
    if (o >= 1 && o <= 4) {
        captureSession_->setVideoOrientation(o);
    } else if (o == 0 || o == 5 || o == 6) {
        if (!orientationHasChanged_) captureSession_->setVideoOrientation(1);
    } else {
        captureSession_->setVideoOrientation(1);
    }
}

void RtcCamera::onDeviceOrientationDidChange() {
    // The notification was queued, so the camera may have stopped in the meantime.
    if (!isRunning_) return;
    orientationHasChanged_ = true;
    doUpdateOrientation();
}

void RtcCamera::captureOutputDidOutputSampleBuffer(const engine::PixelBuffer& buffer) {
    if (!isRunning_ || stopReq_) return;
    std::optional<FreezeRequest> request;
    bool changed = false;
    // At most one freeze request is taken per frame, so requests apply in order and exactly
    // between two frames.
    if (!freezeQ_.empty()) {
        request = std::move(freezeQ_.front());
        freezeQ_.pop_front();
        // A request for the state already in force changes nothing, and its callback gets false.
        if (request->freezed != isFreeze_) {
            isFreeze_ = request->freezed;
            changed = true;
            if (isFreeze_) {
                CAMLOG("<rtc>[I] freeze sample buffer.");
                // This frame is held and sent again for each later one, so the delegate keeps
                // receiving pictures at the live pace during a freeze.
                freezedSampleBuffer_ = buffer;
            } else {
                freezedSampleBuffer_ = engine::PixelBuffer();
            }
        }
    }
    const engine::PixelBuffer& deliver = isFreeze_ ? freezedSampleBuffer_ : buffer;
    const int32_t frameRate = frameRate_.load();
    // A frame that carries a freeze request skips the limit; otherwise it could be dropped here
    // and the request's callback would never run.
    if (!request && frameRate > 0) {
        int64_t now = engine::MediaClock::wallMs();
        // Dropped frames are not added to the window, so the measured rate falls as time passes
        // until a frame fits again. With a limit of 15, 16 frames over 1000 ms give 16 and the
        // next frame is dropped.
        if (frameRateWin_.rate(now, false) > frameRate) return;
        frameRateWin_.update(now, 1.0, true);
    }
    if (auto d = dataDelegate_.lock()) d->captureOutputDidOutputSampleBuffer(deliver);
    // Runs after the delivery, so the delegate has already been given the first frame of the new
    // state.
    if (request && request->block) request->block(changed, nullptr);
}

void RtcCamera::captureOutputDidDropSampleBuffer(const engine::PixelBuffer& buffer) {
    CAMLOG("<rtc>[E] Dropped sample buffer.");
    if (auto d = dataDelegate_.lock()) d->captureOutputDidDropSampleBuffer(buffer);
}

void RtcCamera::syncClose(const CameraDone& onDone) {
    if (!isRunning_) {
        if (onDone) onDone(RtcError::make("NOT start yet"));
        return;
    }
    doStopCapture();
    std::deque<FreezeRequest> pending;
    // The waiting requests are moved out first, so a callback that queues another one doesn't
    // change the list being walked. Each is answered with false, as no frame will come to apply
    // it.
    pending.swap(freezeQ_);
    for (auto& r : pending)
        if (r.block) r.block(false, nullptr);
    // Without this reset the next open would start frozen.
    isFreeze_ = false;
    freezedSampleBuffer_ = engine::PixelBuffer();
    if (onDone) onDone(nullptr);
}

void RtcCamera::doStopCapture() {
    if (!isRunning_) return;
    captureSession_->setFrameReceiver({}, nullptr);
    stillImageOutput_ = false;
    CAMLOG("<rtc>[I] stopCaptureAsync:stop session ...");
    // The frame callback checks this flag, so frames that still arrive while stopRunning is at
    // work are dropped.
    stopReq_ = true;
    captureSession_->stopRunning();
    stopReq_ = false;
    CAMLOG("<rtc>[I] stopCaptureAsync:stop session done");
    Orientation::removeDeviceOrientationListener(orientationToken_);
    orientationToken_ = 0;
    isRunning_ = false;
}

void RtcCamera::syncGetSession(const CameraSessionDone& onDone) {
    if (!onDone) return;
    if (isRunning_) {
        onDone(captureSession_, nullptr);
    } else {
        onDone(nullptr, RtcError::make("NOT start yet"));
    }
}

bool RtcCamera::syncSetFrameRate(int32_t fps) {
    frameRate_ = fps;
    // Old samples were passed under the previous limit and would distort the first decisions under
    // the new one. A limit of 0 or less lets every frame through.
    frameRateWin_.clear();
    return true;
}

bool RtcCamera::syncSetUseBackCamera(bool useBack) {
    if (useBack != useBackCamera_) {
        // Remembered even when no session exists yet, so the choice holds for the next open.
        useBackCamera_ = useBack;
        doCheckInput(useBack);
    }
    return true;
}

bool RtcCamera::changeDeviceProperty(const std::function<void(SyntheticCameraDevice&)>& change) {
    if (!currentDevice_) return false;
    std::string error;
    // The change runs only between a successful lock and the unlock; with no device or a failed
    // lock it is not called and the result is false.
    if (!currentDevice_->lockForConfiguration(&error)) {
        CAMLOG("<rtc>[I] lockForConfiguration fail\xEF\xBC\x9A[%s]", error.c_str());
        return false;
    }
    change(*currentDevice_);
    currentDevice_->unlockForConfiguration();
    return true;
}

bool RtcCamera::syncSwitchTorchOn(bool on) {
    bool set = false;
    long mode = on ? 1 : 0;
    bool ran = changeDeviceProperty([&](SyntheticCameraDevice& d) {
        if (d.isTorchModeSupported(mode)) {
            d.setTorchMode(mode);
            CAMLOG("<rtc>[I] set torch mode : %ld", mode);
            set = true;
        }
    });
    // True only if the device could be locked and also supports the mode; the lock alone says
    // nothing about the torch.
    return ran && set;
}

bool RtcCamera::syncGetTorchSupport() const { return currentDevice_ && currentDevice_->isTorchModeSupported(1); }

bool RtcCamera::syncZoomWithFactor(double factor) {
    changeDeviceProperty([&](SyntheticCameraDevice& d) {
        double f = factor;
        // The upper limit is applied first and the lower one last, so the result is never below 1.
        // With a maximum of 8, 20 becomes 8 and 0.5 becomes 1.
        if (f > d.maxZoomFactor()) f = d.maxZoomFactor();
        if (f < 1) f = 1;
        d.rampToVideoZoomFactor(f, 10.0);
    });
    return true;
}

bool RtcCamera::syncInterestAt(Point point, long focusMode, long exposureMode, bool monitorChange) {
    return changeDeviceProperty([&](SyntheticCameraDevice& d) {
        // A negative mode leaves the focus alone, and the exposure test works the same way. The
        // point is set before the mode, so the mode takes effect with the new point in place.
        if (focusMode >= 0 && d.focusPointOfInterestSupported() && d.isFocusModeSupported(focusMode)) {
            CAMLOG("<rtc>[I] support focus mode: %ld", focusMode);
            d.setFocusPointOfInterest(point);
            d.setFocusMode(focusMode);
        }
        if (exposureMode >= 0 && d.exposurePointOfInterestSupported() && d.isExposureModeSupported(exposureMode)) {
            CAMLOG("<rtc>[I] support exposure mode: %ld", exposureMode);
            d.setExposurePointOfInterest(point);
            d.setExposureMode(exposureMode);
        }
        d.setSubjectAreaChangeMonitoringEnabled(monitorChange);
    });
}

void RtcCamera::onSubjectAreaDidChange() {
    CAMLOG("<rtc>[I] onSubjectAreaDidChange: %s", currentDevice_ ? currentDevice_->name().c_str() : "(null)");
    // Goes back to the middle of the picture and turns the change monitoring off, so it stays off
    // until syncInterestAt is called with it on.
    syncInterestAt({0.5, 0.5}, 2, 2, false);
}

void RtcCamera::takePicture(const std::string& directory, PictureDone completion) {
    if (!stillImageOutput_ || !captureSession_ || !isRunning_) {
        if (completion) completion({}, RtcError::make("NOT start"));
        return;
    }
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        CAMLOG("<rtc>[I] make dir %s", directory.c_str());
        XOCUtil::makeDir(directory);
    }
    // The still is taken here, while the session is known to run; the slow encoding and writing
    // follow on another queue. The block holds the picture and not the camera, so closing the
    // camera does not disturb it.
    engine::PixelBuffer still = captureSession_->captureStill();
    platform::DispatchQueue::global()->async([still, directory, completion] {
        if (!still.valid()) {
            auto error = RtcError::make("no picture from the camera");
            CAMLOG("<rtc>[E] Could not capture still image: %s", error->localizedDescription.c_str());
            if (completion) completion({}, error);
            return;
        }
        std::vector<uint8_t> jpeg = encodeJpeg(still);
        char name[96];
        // Process id, wall time and counter together keep names apart between processes and within
        // one. At their longest they take about 60 characters, well inside the buffer.
        std::snprintf(name, sizeof name, "QMedia-%d-%lld-%llu", static_cast<int>(getpid()),
                      static_cast<long long>(engine::MediaClock::wallMs()),
                      static_cast<unsigned long long>(gPictureCounter.fetch_add(1)));
        std::string error;
        std::string path = jpeg.empty() ? std::string() : writePicture(directory, name, jpeg, error);
        if (jpeg.empty()) error = "could not encode the picture";
        // The path is passed even when writing failed, as the attempted location.
        std::string shown = path.empty() ? directory + "/" + name + ".jpg" : path;
        if (completion) completion(shown, error.empty() ? nullptr : RtcError::make(error));
    });
}

bool RtcCamera::syncFreezeVideo(bool freeze, FreezeDone onDone) {
    // Only queued here: the next frame applies it, or syncClose on a running camera answers it
    // with false.
    freezeQ_.push_back(FreezeRequest{freeze, std::move(onDone)});
    return true;
}

void RtcCamera::syncPullSupportedFormats(const FormatsDone& onDone) {
    if (onDone) onDone(supportedVideoFormats(), nullptr);
}

void RtcCamera::syncSetDataDelegate(std::weak_ptr<CameraDataDelegate> delegate, const CameraDone& onDone) {
    // Held weakly, so the delegate's owner must keep it alive; once it is gone, frames are dropped
    // silently.
    dataDelegate_ = std::move(delegate);
    if (onDone) onDone(nullptr);
}

void RtcCamera::pullSupportedFormats(FormatsDone onDone) {
    auto self = shared_from_this();
    workQueue_->async([self, onDone] { self->syncPullSupportedFormats(onDone); });
}

void RtcCamera::setDataDelegate(std::weak_ptr<CameraDataDelegate> delegate, CameraDone onDone) {
    auto self = shared_from_this();
    workQueue_->async([self, delegate, onDone] { self->syncSetDataDelegate(delegate, onDone); });
}

void RtcCamera::openWithWidth(int32_t width, int32_t height, CameraSessionDone onDone) {
    // The strong pointer keeps the camera alive until the queued block has run, so the callback is
    // not lost if the caller lets go early.
    auto self = shared_from_this();
    workQueue_->async([self, width, height, onDone] { self->syncOpenWithWidth(width, height, onDone); });
}

void RtcCamera::close(CameraDone onDone) {
    auto self = shared_from_this();
    workQueue_->async([self, onDone] { self->syncClose(onDone); });
}

// --- hub ---

std::shared_ptr<RtcCameraHub> RtcCameraHub::initWithQueue(platform::DispatchQueuePtr queue) {
    if (!queue) queue = platform::DispatchQueue::main();
    return std::shared_ptr<RtcCameraHub>(new RtcCameraHub(std::move(queue)));
}

RtcCameraHub::~RtcCameraHub() {
    // The hub holds one reference for each registered capture object and has to give them all
    // back.
    for (auto& [key, capturer] : capturers_) rtc_vcapture_unref(capturer);
    capturers_.clear();
    if (camera_) camera_->syncClose(nullptr);
}

bool RtcCameraHub::syncOpenCameraWithWidth(int32_t width, int32_t height, bool useBack) {
    // A camera that is already open stays as it is; the size and side passed in are ignored.
    if (camera_) return true;
    auto camera = RtcCamera::initWithQueue(workQueue_);
    // Delegate, rate and side are set before opening, so they already apply to the first frame.
    camera->syncSetDataDelegate(weak_from_this(), nullptr);
    if (frameRate_ > 0) camera->syncSetFrameRate(frameRate_);
    camera->syncSetUseBackCamera(useBack);
    if (camera->syncOpenWithWidth(width, height, nullptr)) {
        camera_ = camera;
        return true;
    }
    camera->syncClose(nullptr);
    return false;
}

void RtcCameraHub::syncSetFrameRate(int32_t fps) {
    // Kept in the hub too, so a camera opened later starts with the same limit.
    frameRate_ = fps;
    if (camera_) camera_->syncSetFrameRate(fps);
}

bool RtcCameraHub::syncAddCapturer(rtc_vcapture_st* capturer, int32_t width, int32_t height, bool useBack) {
    if (!capturer) return false;
    char key[32];
    // The address serves as the key, which makes adding the same object twice find its first
    // entry.
    std::snprintf(key, sizeof key, "%p", static_cast<void*>(capturer));
    if (!camera_ && !syncOpenCameraWithWidth(width, height, useBack)) return false;
    auto it = capturers_.find(key);
    if (it != capturers_.end()) {
        // The old reference is returned before a new one is taken, so an object added twice still
        // holds just one in the map.
        rtc_vcapture_unref(it->second);
        capturers_.erase(it);
    }
    capturers_[key] = rtc_vcapture_ref(capturer);
    rtc_vcapture_set_screencast(capturer, 0);
    // Clearing first prevents a repeated add from listing every format twice.
    rtc_vcapture_clear_formats(capturer);
    for (const auto& f : supportedVideoFormats()) {
        rtc_vcapture_add_format(capturer, f->width(), f->height(), kCameraFormatFps, 0);
    }
    return true;
}

void RtcCameraHub::syncRemoveCapturer(rtc_vcapture_st* capturer, bool keepCameraOpened) {
    char key[32];
    std::snprintf(key, sizeof key, "%p", static_cast<void*>(capturer));
    auto it = capturers_.find(key);
    if (it == capturers_.end()) return;
    rtc_vcapture_unref(it->second);
    capturers_.erase(it);
    // The last object to leave closes the camera unless the caller wants it kept. Dropping the
    // pointer makes the next add open a new one with its own size and side.
    if (capturers_.empty() && !keepCameraOpened && camera_) {
        camera_->syncClose(nullptr);
        camera_.reset();
    }
}

std::shared_ptr<CaptureSession> RtcCameraHub::syncGetCaptureSession() const {
    return camera_ && camera_->isRunning() ? camera_->captureSession() : nullptr;
}

void RtcCameraHub::inputVideoData(const void* data, uint64_t width, uint64_t height, uint32_t format,
                                  uint64_t frameSize, int32_t rotation) {
    // All capture objects take the frame at once, each on its own start thread.
    targets_.clear();
    // The list is a member that is refilled for each frame, which spares an allocation once it has
    // grown to size.
    for (const auto& [key, capturer] : capturers_) targets_.push_back(capturer);
    rtc_vcapture_input_frame_many(targets_.data(), targets_.size(), width, height, format, data, frameSize, rotation);
}

void RtcCameraHub::captureOutputDidOutputSampleBuffer(const engine::PixelBuffer& buffer) {
    // Hooks see the buffer first, even an invalid one; a result other than 0 ends the handling,
    // and the capture objects don't get the frame.
    if (engine::gCallHookers(this, &buffer) != 0) return;
    if (!buffer.valid()) return;
    const uint8_t* data = buffer.planeY;
    size_t size = buffer.blockSize();
    // A buffer that is already one tight block is passed without a copy. Otherwise block_ holds
    // the copy and is reused for the next frame, so its bytes are good only until then.
    if (!buffer.contiguous()) {
        // The capture objects read one NV12 block with the chroma plane right behind the luma
        // plane, at the width as stride.
        buffer.copyToBlock(block_);
        data = block_.data();
        size = block_.size();
    }
    inputVideoData(data, static_cast<uint64_t>(buffer.width), static_cast<uint64_t>(buffer.height),
                   engine::kFourccNV12, size, 0);
}

}  // namespace quorvel::media
