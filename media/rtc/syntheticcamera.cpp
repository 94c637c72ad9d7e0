/*
 * Generates numbered NV12 test pictures and pushes them through a timer-driven session to a
 * receiver. The device list and the session switches are process-wide, while each session guards
 * its input, receiver, queue and preset with its own mutex. A frame starts in captureFrame, which
 * takes a snapshot of that state under the lock, draws the picture with makePicture outside it,
 * and hands it to the receiver on the work queue. readCounter reverses the number that makePicture
 * draws, so a test can tell which frame came out at the far end. The receiver and queue have to be
 * set before startRunning for the timer to be created.
 */
#include "media/rtc/syntheticcamera.h"

#include <algorithm>
#include <cstring>

namespace quorvel::media {
namespace {

// The picture carries just the low 16 bits of the counter, so the number read back wraps: frame
// 65536 reads as 0.
constexpr int kCounterBits = 16;
constexpr int kBlock = 16;
// makePicture draws these two levels and readCounter splits them at 128. They lie far apart so
// that coding noise does not flip a bit; a changed level must stay on its own side of 128.
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;

// Guards both the device list and gDevicesSet, which have to change together.
std::mutex gDevicesMutex;
// The vector is allocated on first use and not destroyed, so a thread still running at process
// exit can go on using it.
std::vector<std::shared_ptr<SyntheticCameraDevice>>& deviceList() {
    static auto* v = new std::vector<std::shared_ptr<SyntheticCameraDevice>>();
    return *v;
}
// Tells a list that was never filled from one that setDevices deliberately left empty; testing the
// vector for emptiness could not.
bool gDevicesSet = false;

std::mutex gSessionOptionsMutex;
std::vector<std::string>& gRefusedPresets = *new std::vector<std::string>;  // never destroyed
std::atomic<bool> gRefuseStill{false};
std::atomic<bool> gRefuseData{false};
std::atomic<bool> gAutomatic{true};
std::atomic<bool> gSeparate{false};

// On an unknown preset w and h stay untouched. presetSize relies on this for its 640x480 fallback,
// whereas canSetSessionPreset must not read them after a false result.
bool parsePreset(const std::string& preset, int& w, int& h) {
    static const std::pair<const char*, std::pair<int, int>> kPresets[] = {
        {"352x288", {352, 288}}, {"640x480", {640, 480}}, {"1280x720", {1280, 720}}, {"1920x1080", {1920, 1080}}};
    for (const auto& [name, size] : kPresets) {
        if (preset == name) {
            w = size.first;
            h = size.second;
            return true;
        }
    }
    return false;
}

}  // namespace

std::shared_ptr<SyntheticCameraDevice> SyntheticCameraDevice::create(CameraPosition position, std::string name) {
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SyntheticCameraDevice>(new SyntheticCameraDevice(position, std::move(name)));
}

// Creates the default pair on the first call or after resetDevices. The caller gets a copy of the
// vector, but its entries point to the same shared devices, so a setting changed through one copy
// shows in the others.
std::vector<std::shared_ptr<SyntheticCameraDevice>> SyntheticCameraDevice::devices() {
    std::lock_guard<std::mutex> lock(gDevicesMutex);
    if (!gDevicesSet) {
        deviceList() = {create(CameraPosition::Back, "synthetic back camera"),
                        create(CameraPosition::Front, "synthetic front camera")};
        gDevicesSet = true;
    }
    return deviceList();
}

void SyntheticCameraDevice::setDevices(std::vector<std::shared_ptr<SyntheticCameraDevice>> devices) {
    std::lock_guard<std::mutex> lock(gDevicesMutex);
    deviceList() = std::move(devices);
    gDevicesSet = true;
}

void SyntheticCameraDevice::resetDevices() {
    std::lock_guard<std::mutex> lock(gDevicesMutex);
    deviceList().clear();
    gDevicesSet = false;
}

// Nothing is actually held: success just means that refusal is off, two callers can both succeed,
// and unlockForConfiguration has nothing to release.
bool SyntheticCameraDevice::lockForConfiguration(std::string* error) {
    if (refuseLock_.load()) {
        if (error) *error = "the device is in use by another client";
        return false;
    }
    return true;
}

void SyntheticCameraDevice::unlockForConfiguration() {}

void SyntheticCameraDevice::rampToVideoZoomFactor(double factor, double rate) {
    // There is no gradual ramp: the zoom reaches its target at once and the rate is just
    // remembered for zoomRate. The factor is not limited to maxZoomFactor here.
    zoom_ = factor;
    zoomRate_ = rate;
}

uint64_t SyntheticCameraDevice::addSubjectAreaObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    uint64_t token = nextToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void SyntheticCameraDevice::removeSubjectAreaObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [&](auto& o) { return o.first == token; }),
                     observers_.end());
}

void SyntheticCameraDevice::simulateSubjectAreaChange() {
    // The observers are copied and then called without the lock, because one that adds or removes
    // an observer would otherwise deadlock on observerMutex_. As a result, an observer removed
    // during the notification may still be called once.
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lock(observerMutex_);
        for (auto& [t, o] : observers_) copy.push_back(o);
    }
    for (auto& o : copy) o();
}

engine::PixelBuffer SyntheticCameraDevice::makePicture(int width, int height, uint32_t counter, bool separatePlanes) {
    // For width 640 the packed strides are 640 and 640, the padded ones 704 and 672. An odd width
    // rounds the chroma row up to whole UV pairs: width 5 gives 3 pairs, so 6 bytes.
    int strideY = separatePlanes ? width + 64 : width;
    int chromaRow = ((width + 1) / 2) * 2;
    int strideUV = separatePlanes ? chromaRow + 32 : chromaRow;
    int chromaHeight = (height + 1) / 2;
    struct Storage {
        std::vector<uint8_t> y, uv;
    };
    auto storage = std::make_shared<Storage>();
    if (separatePlanes) {
        storage->y.resize(static_cast<size_t>(strideY) * height);
        storage->uv.resize(static_cast<size_t>(strideUV) * chromaHeight);
    } else {
        storage->y.resize(static_cast<size_t>(strideY) * height + static_cast<size_t>(strideUV) * chromaHeight);
    }
    uint8_t* y = storage->y.data();
    // In packed mode the chroma starts right behind the last luma row of the same block.
    uint8_t* uv = separatePlanes ? storage->uv.data() : y + static_cast<size_t>(strideY) * height;
    // A diagonal gradient that moves with the counter.
    uint32_t shift = counter * 4;
    for (int row = 0; row < height; ++row) {
        uint8_t* line = y + static_cast<size_t>(row) * strideY;
        // The mask keeps luma between 32 and 159, and each new counter value moves the diagonal by
        // 4 pixels.
        for (int x = 0; x < width; ++x) line[x] = static_cast<uint8_t>(32 + ((x + row + shift) & 0x7f));
    }
    for (int row = 0; row < chromaHeight; ++row) {
        uint8_t* line = uv + static_cast<size_t>(row) * strideUV;
        for (int x = 0; x < chromaRow; x += 2) {
            // U stays within 128 to 159 and V within 97 to 128, so neither can wrap around its
            // byte.
            line[x] = static_cast<uint8_t>(128 + ((x + shift) & 0x1f));
            line[x + 1] = static_cast<uint8_t>(128 - ((row + shift) & 0x1f));
        }
    }
    // The counter, most significant bit first, in the top rows.
    for (int bit = 0; bit < kCounterBits && (bit + 1) * kBlock <= width && kBlock <= height; ++bit) {
        // Counter 5 is binary 101, so blocks 13 and 15 are white and the rest black. The loop
        // condition leaves out blocks that do not fit, and a picture narrower than 256 pixels
        // therefore carries an incomplete number.
        bool one = (counter >> (kCounterBits - 1 - bit)) & 1u;
        for (int row = 0; row < kBlock; ++row) {
            std::memset(y + static_cast<size_t>(row) * strideY + bit * kBlock, one ? kWhite : kBlack, kBlock);
        }
    }
    engine::PixelBuffer p;
    p.width = width;
    p.height = height;
    p.planeY = y;
    p.strideY = strideY;
    p.planeUV = uv;
    p.strideUV = strideUV;
    // The plane pointers point into storage, so it must live as long as any copy of the picture;
    // the shared owner sees to that.
    p.owner = storage;
    return p;
}

int64_t SyntheticCameraDevice::readCounter(const uint8_t* luma, int stride, int width, int height) {
    if (!luma || width < kCounterBits * kBlock || height < kBlock) return -1;
    int64_t value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        // Samples the centre of the block, row 8 and column bit * 16 + 8, where blurring from
        // neighbouring blocks is weakest.
        uint8_t v = luma[static_cast<size_t>(kBlock / 2) * stride + bit * kBlock + kBlock / 2];
        value = (value << 1) | (v > 128 ? 1 : 0);
    }
    return value;
}

// --- session ---

std::shared_ptr<CaptureSession> CaptureSession::create() { return std::shared_ptr<CaptureSession>(new CaptureSession()); }

CaptureSession::~CaptureSession() {
    if (timer_) timer_->cancel();
}

void CaptureSession::setRefusedPresets(std::vector<std::string> presets) {
    std::lock_guard<std::mutex> lock(gSessionOptionsMutex);
    gRefusedPresets = std::move(presets);
}
// The refusal flags are only stored and reported here; whoever sets up the outputs has to ask for
// them.
void CaptureSession::setRefuseStillOutput(bool refuse) { gRefuseStill.store(refuse); }
bool CaptureSession::stillOutputRefused() { return gRefuseStill.load(); }
void CaptureSession::setRefuseDataOutput(bool refuse) { gRefuseData.store(refuse); }
bool CaptureSession::dataOutputRefused() { return gRefuseData.load(); }
void CaptureSession::setAutomaticFrames(bool on) { gAutomatic.store(on); }
void CaptureSession::setSeparatePlanes(bool on) { gSeparate.store(on); }

// A preset has to be one of the known sizes and also absent from the refused list.
bool CaptureSession::canSetSessionPreset(const std::string& preset) const {
    int w, h;
    if (!parsePreset(preset, w, h)) return false;
    std::lock_guard<std::mutex> lock(gSessionOptionsMutex);
    return std::find(gRefusedPresets.begin(), gRefusedPresets.end(), preset) == gRefusedPresets.end();
}

void CaptureSession::setSessionPreset(const std::string& preset) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any text is accepted without a check; an unknown one makes presetSize fall back to 640x480.
    preset_ = preset;
}

// Reads preset_ without locking, so the caller must hold mutex_. Locking here would deadlock
// captureFrame and captureStill, which call it with the mutex held.
Size CaptureSession::presetSize() const {
    int w = 640, h = 480;
    parsePreset(preset_, w, h);
    return {static_cast<double>(w), static_cast<double>(h)};
}

bool CaptureSession::canAddInput(const std::shared_ptr<SyntheticCameraDevice>& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // One input at a time: a second device is refused until the first is removed, while asking
    // again for the current one is allowed.
    return device && (!input_ || input_ == device);
}

void CaptureSession::addInput(const std::shared_ptr<SyntheticCameraDevice>& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ = device;
}

void CaptureSession::removeInput(const std::shared_ptr<SyntheticCameraDevice>& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input_ == device) input_.reset();
}

std::shared_ptr<SyntheticCameraDevice> CaptureSession::currentInput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_;
}

void CaptureSession::setFrameReceiver(std::weak_ptr<CaptureFrameReceiver> receiver, platform::DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver_ = std::move(receiver);
    queue_ = std::move(queue);
}

void CaptureSession::startRunning() {
    // The exchange makes a repeated start do nothing, so a second timer cannot replace the first.
    if (running_.exchange(true)) return;
    if (!gAutomatic.load()) return;
    platform::DispatchQueuePtr queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = queue_;
    }
    if (!queue) return;
    // The timer callback holds a weak pointer; a strong one would form a cycle with timer_ and
    // keep the session alive forever.
    std::weak_ptr<CaptureSession> self = weak_from_this();
    // Integer division gives 33 ms at 30 fps. The setter replaces rates of zero or less by 30, so
    // this does not divide by zero, and a new rate takes effect at the next start.
    timer_ = platform::DispatchTimer::repeating(queue, 1000 / fps_, [self] {
        if (auto s = self.lock()) s->captureFrame();
    });
}

void CaptureSession::stopRunning() {
    // Clearing the flag first makes a timer tick that still gets through return at the top of
    // captureFrame. A picture already queued is still delivered.
    running_.store(false);
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void CaptureSession::captureFrame() {
    if (!running_.load()) return;
    std::shared_ptr<CaptureFrameReceiver> receiver;
    platform::DispatchQueuePtr queue;
    Size size;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        receiver = receiver_.lock();
        queue = queue_;
        size = presetSize();
        if (!input_) return;
    }
    if (!receiver || !queue) return;
    // The number is taken after the checks, so a call without input, receiver or queue leaves no
    // gap in the sequence.
    uint32_t n = counter_.fetch_add(1);
    engine::PixelBuffer picture = SyntheticCameraDevice::makePicture(static_cast<int>(size.width),
                                                                      static_cast<int>(size.height), n, gSeparate.load());
    // A queued picture must not keep the receiver alive; if it is gone by then, the picture is
    // dropped.
    std::weak_ptr<CaptureFrameReceiver> weak = receiver;
    auto deliver = [weak, picture] {
        if (auto r = weak.lock()) r->captureOutputDidOutputSampleBuffer(picture);
    };
    // Timer ticks that already run on the work queue deliver directly, without a second trip
    // through it.
    if (queue->isCurrent()) {
        deliver();
    } else {
        queue->async(deliver);
    }
}

engine::PixelBuffer CaptureSession::captureStill() {
    Size size;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_.load() || !input_) return {};
        size = presetSize();
    }
    // Reads the counter without advancing it, so the still shows the number that the next frame
    // will carry and leaves the frame sequence unbroken. Its planes are packed whatever
    // setSeparatePlanes says.
    return SyntheticCameraDevice::makePicture(static_cast<int>(size.width), static_cast<int>(size.height),
                                              counter_.load());
}

}  // namespace quorvel::media
