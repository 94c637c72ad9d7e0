/*
 * Moves video frames from outside the engine to its sinks. A pushed frame enters through a capture
 * object, which looks up its attached bridge and start thread and delivers on that thread; the
 * bridge signals its receiver, and the source converts the picture to an upright I420 buffer for
 * its sinks. Frames flow only between the bridge's `Start` and `Stop`; at other times they are
 * dropped. Each object's bridge, start thread and formats are guarded by its own lock, while
 * reference counts and the set of live objects share one process-wide mutex.
 */
#include "engine/video/vcapture.h"

#include <libyuv/convert.h>
#include <libyuv/rotate.h>

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "engine/base/enginethread.h"
#include "engine/base/engineconstants.h"
#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"

using quorvel::engine::EngineThread;
using quorvel::engine::VideoCapturerBridge;
using quorvel::engine::VideoFormat;

struct rtc_vcapture_st {
    // Recursive: a sink that receives a frame under the lock may stop or inspect the object.
    std::recursive_mutex lock;
    // Weak because the bridge already holds a counted reference on this object; a strong pointer
    // here would form a cycle that keeps both alive.
    std::weak_ptr<VideoCapturerBridge> bridge;
    // Guarded by the registry of live objects (never by `lock`, so a sink that drops a reference
    // while it receives a frame cannot deadlock against another thread's drop).
    int32_t refs = 1;
    // Null means not started. The input functions check it twice: before handing a frame over and
    // again, under the lock, just before delivery.
    EngineThread* startThread = nullptr;
    bool screencast = false;
    std::vector<VideoFormat> formats;
};

namespace quorvel::engine {
namespace {


// Every live capture object, so that a reference dropped after the object was released is
// recognised and ignored instead of touching freed memory.
std::mutex gLiveMutex;
// The set is allocated once and never destroyed, so a reference dropped during static destruction
// at process exit still finds it. Callers hold gLiveMutex.
std::unordered_set<rtc_vcapture_st*>& live() {
    static auto* s = new std::unordered_set<rtc_vcapture_st*>();
    return *s;
}

struct Hooker {
    void* user;
    lapi_platform_video_func callback;
};
std::mutex gHookerMutex;
// Callers hold gHookerMutex while they use the returned list.
std::vector<Hooker>& hookers() {
    static auto* v = new std::vector<Hooker>();
    return *v;
}

// Reads the code from its lowest byte up: 0x3231564E gives 4E, 56, 31, 32, which is "NV12".
std::string fourccText(uint32_t f) {
    char t[5] = {static_cast<char>(f & 0xff), static_cast<char>((f >> 8) & 0xff), static_cast<char>((f >> 16) & 0xff),
                 static_cast<char>((f >> 24) & 0xff), 0};
    // Zero bytes are kept and so end the text early; a code of 0 gives an empty string. Bytes
    // above 0x7e become '?' whether char is signed or not.
    for (char& c : t)
        if (c && (c < 0x20 || c > 0x7e)) c = '?';
    return t;
}

// Ordinary starts and stops go out at Error severity too, so the severity of these lines does not
// tell a failure from normal running.
void logLine(const std::string& text) { LogMessage::log(LogSeverity::Error, text); }

std::string addr(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%p", p);
    return b;
}

// Kept apart from the registry so that it can be read without gLiveMutex; it changes just after
// the registry does and may lag it for a moment.
std::atomic<int64_t> gLiveCount{0};
// Shared by all sources in the process: after the first unreadable frame is logged, later ones
// show only in each source's dropped count.
std::atomic<bool> gBadFrameNoted{false};

}  // namespace

bool VideoFormat::operator==(const VideoFormat&) const = default;

// The third number is the frame rate worked out from the interval: 640, 480 and 33,333,333 ns
// print as "640x480x30". An interval of zero or less prints 0 instead of dividing.
std::string VideoFormat::toString() const {
    std::ostringstream o;
    o << width << "x" << height << "x" << (intervalNs > 0 ? 1000000000.0 / static_cast<double>(intervalNs) : 0.0)
      << " (" << fourccText(fourcc) << ")";
    return o.str();
}

int32_t gCallHookers(void* capturer, const PixelBuffer* picture) {
    // The mutex is not recursive and stays held while the callbacks run, so a callback must not
    // register a hooker or call this function again.
    std::lock_guard<std::mutex> lock(gHookerMutex);
    int32_t taken = 0;
    for (const Hooker& h : hookers()) {
        if (h.callback(h.user, capturer, picture) != 0) taken = 1;
    }
    return taken;
}

void clearHookersForTests() {
    std::lock_guard<std::mutex> lock(gHookerMutex);
    hookers().clear();
}

// Returns a copy made under the lock, so the caller can walk it while another thread changes the
// object's list.
std::vector<VideoFormat> vcaptureFormats(rtc_vcapture_st* v) {
    std::lock_guard<std::recursive_mutex> lock(v->lock);
    return v->formats;
}
int32_t vcaptureRefCount(rtc_vcapture_st* v) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    // The pointer is looked up before it is dereferenced, so an object that was already freed
    // reports 0.
    return live().count(v) ? v->refs : 0;
}
bool vcaptureIsScreencast(rtc_vcapture_st* v) {
    std::lock_guard<std::recursive_mutex> lock(v->lock);
    return v->screencast;
}
int64_t vcaptureLiveCount() { return gLiveCount.load(); }

// --- bridge ---

std::shared_ptr<VideoCapturerBridge> VideoCapturerBridge::create(rtc_vcapture_st* vcap) {
    bool created = vcap == nullptr;
    if (created) {
        // The count of 1 from creation becomes the bridge's own reference. Both branches thus
        // leave exactly one reference for the destructor to drop.
        vcap = rtc_vcapture_new();
    } else {
        rtc_vcapture_ref(vcap);
    }
    std::shared_ptr<VideoCapturerBridge> bridge(new VideoCapturerBridge(vcap));
    logLine("RtcVideoCapturerBridge[" + addr(bridge.get()) + "]");
    logLine("RtcVideoCapturerBridge[" + addr(bridge.get()) + (created ? "]: new vcapture " : "]: ref vcapture ") +
            addr(vcap));
    std::lock_guard<std::recursive_mutex> lock(vcap->lock);
    // Replaces an earlier bridge if there was one; a frame already on its way to that one fails
    // the bridge comparison at delivery and is dropped.
    vcap->bridge = bridge;
    return bridge;
}

VideoCapturerBridge::~VideoCapturerBridge() {
    logLine("~RtcVideoCapturerBridge[" + addr(this) + "]");
    {
        std::lock_guard<std::recursive_mutex> lock(vcap_->lock);
        // Only this bridge's own registration is cleared (a newer bridge may have replaced it).
        auto current = vcap_->bridge.lock();
        // While this destructor runs, the weak pointer to this bridge has already expired, so its
        // own registration reads as null here.
        if (!current || current.get() == this) vcap_->bridge.reset();
        vcap_->startThread = nullptr;
    }
    // Must come after the block above: this may be the last reference, and the object's mutex
    // would then be deleted while still locked.
    rtc_vcapture_unref(vcap_);
}

// A failed start changes nothing: a bridge that was running keeps its thread, format and state.
// The format is stored as given, without a check against the object's list.
CaptureState VideoCapturerBridge::Start(const VideoFormat& format) {
    logLine("RtcVideoCapturerBridge::Start[" + addr(this) + "]:  format[" + format.toString() + "]");
    std::lock_guard<std::recursive_mutex> lock(vcap_->lock);
    if (captureState() == CaptureState::Running) {
        logLine("cap-bridge-start: already running capture, return fail");
        return CaptureState::Failed;
    }
    EngineThread* thread = EngineThread::current();
    if (!thread) {
        logLine("cap-bridge-start: not on an engine thread, return fail");
        return CaptureState::Failed;
    }
    // The bridge gets its own copy, so later changes to the object's formats show up only at the
    // next start.
    setSupportedFormats(vcap_->formats);
    vcap_->startThread = thread;
    setCaptureFormat(&format);
    setCaptureState(CaptureState::Running);
    logLine("RtcVideoCapturerBridge::Start [" + addr(this) + "]: thread=" + thread->name());
    return CaptureState::Running;
}

// Waits for a delivery in progress on another thread, since deliveries hold the same lock. A frame
// still queued afterwards finds startThread null and is dropped. Stopping twice does no harm.
void VideoCapturerBridge::Stop() {
    logLine("RtcVideoCapturerBridge::Stop => " + addr(this));
    {
        std::lock_guard<std::recursive_mutex> lock(vcap_->lock);
        setCaptureFormat(nullptr);
        vcap_->startThread = nullptr;
        // A stopped capturer can be started again.
        setCaptureState(CaptureState::Stopped);
    }
    logLine("RtcVideoCapturerBridge::Stop <= " + addr(this));
}

bool VideoCapturerBridge::IsRunning() {
    std::lock_guard<std::recursive_mutex> lock(vcap_->lock);
    return captureState() == CaptureState::Running;
}

bool VideoCapturerBridge::IsScreencast() {
    std::lock_guard<std::recursive_mutex> lock(vcap_->lock);
    return vcap_->screencast;
}

bool VideoCapturerBridge::GetPreferredFourccs(std::vector<uint32_t>* fourccs) {
    // Appends to the caller's list without clearing it first.
    if (fourccs) fourccs->push_back(kFourccNV12);
    return true;
}

// Both input functions call this with the object's lock held, so the receiver runs under that lock
// too.
void VideoCapturerBridge::deliver(const CapturedFrame& frame) { signalFrameCaptured(frame); }

// --- source ---

std::shared_ptr<BridgeVideoSource> BridgeVideoSource::create(rtc_vcapture_st* vcap) {
    std::shared_ptr<BridgeVideoSource> source(new BridgeVideoSource());
    source->bridge_ = VideoCapturerBridge::create(vcap);
    BridgeVideoSource* raw = source.get();
    // The bridge lives inside the source, so the raw pointer outlives every frame it signals.
    source->bridge_->setFrameReceiver([raw](VideoCapturer*, const CapturedFrame& f) { raw->onFrame(f); });
    return source;
}

BridgeVideoSource::~BridgeVideoSource() {
    if (bridge_) {
        // The order matters: stopping first waits out a delivery on another thread, so the
        // receiver is not replaced while in use. It must be cleared because the bridge can outlive
        // this source, held by an input call or through `capturer()`, and the receiver holds a raw
        // pointer to the source.
        bridge_->Stop();
        bridge_->setFrameReceiver(nullptr);
    }
}

rtc_vcapture_st* BridgeVideoSource::getCapturerObj() const { return bridge_ ? bridge_->getVCaptureRef() : nullptr; }

bool BridgeVideoSource::start(EngineThread& thread, int width, int height) {
    // One bad side replaces both: 1280 × 0 becomes 640 × 480, not 1280 × 480.
    if (width <= 0 || height <= 0) width = 640, height = 480;
    auto formats = vcaptureFormats(bridge_->getVCaptureRef());
    // Used as it stands only when the object has no formats; otherwise the first comparison below
    // already replaces it.
    VideoFormat chosen{width, height, kCaptureDefaultIntervalNs, kFourccNV12};
    int64_t best = INT64_MAX;
    for (const auto& f : formats) {
        // Closeness is the difference in pixel count, not in shape. For 800 × 600 (480,000) the
        // default list gives 378,624, 172,800, 441,600 and 1,593,600, so 640 × 480 wins. On a tie
        // the earlier entry stays.
        int64_t d = std::llabs(static_cast<int64_t>(f.width) * f.height - static_cast<int64_t>(width) * height);
        if (d < best) best = d, chosen = f;
    }
    CaptureState state = CaptureState::Failed;
    // `Start` records the thread it runs on as the delivery thread, so it has to be run on
    // `thread`. The lambda writes `state` by reference, which relies on invoke returning only
    // after it has run.
    thread.invoke([&] { state = bridge_->Start(chosen); });
    return state == CaptureState::Running;
}

void BridgeVideoSource::stop(EngineThread& thread) {
    thread.invoke([&] { bridge_->Stop(); });
}

// The pool has no lock of its own; it is reached only from `onFrame`, which runs under the capture
// object's lock.
std::shared_ptr<I420Buffer> BridgeVideoSource::takeBuffer(int width, int height) {
    for (auto& b : pool_) {
        // A use count of 1 means that only the pool holds the buffer. Returning it raises the
        // count, so it is not handed out again until the sinks let go.
        if (b.use_count() == 1 && b->width() == width && b->height() == height) return b;
    }
    auto fresh = I420Buffer::create(width, height);
    if (!fresh) return nullptr;
    if (pool_.size() >= kSourceBufferPoolSize) {
        // Replace a buffer nobody holds, or give this one away unpooled.
        for (auto& b : pool_) {
            // Idle buffers that reach this point did not match the wanted size, for example after
            // a change of resolution.
            if (b.use_count() == 1) {
                b = fresh;
                return fresh;
            }
        }
        return fresh;
    }
    pool_.push_back(fresh);
    return fresh;
}

void BridgeVideoSource::onFrame(const CapturedFrame& f) {
    // Frames without a sink skip the conversion and count neither as converted nor as dropped.
    if (sinkCount() == 0) return;
    bool rotated = f.rotation == 90 || f.rotation == 270;
    int w = f.width, h = f.height;
    // Any other angle, such as 45 or -90, is treated as no rotation. The cast works because
    // libyuv's rotation values equal the degrees.
    auto mode = static_cast<libyuv::RotationMode>(f.rotation == 90 || f.rotation == 180 || f.rotation == 270 ? f.rotation : 0);
    // An NV12 chroma row holds one U and V pair per two pixels, so an odd width is rounded up: 641
    // gives 642 bytes. The luma rows are taken to have the same stride.
    size_t tight = static_cast<size_t>((w + 1) / 2) * 2;
    size_t need = 0;
    if (f.fourcc == kFourccNV12) {
        // For 641 × 481 this is 642 × 481 + 642 × 241 = 463,524 bytes. I420 below uses the plain
        // width for luma and needs 308,321 + 2 × 321 × 241 = 463,043.
        need = tight * static_cast<size_t>(h) + tight * static_cast<size_t>((h + 1) / 2);
    } else if (f.fourcc == kFourccI420) {
        need = static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    }
    // A quarter turn swaps the sides, so 1280 × 720 at 90 degrees needs a 720 × 1280 buffer. An
    // unsupported fourcc leaves `need` at 0, gets no buffer and is dropped below.
    auto buffer = need ? takeBuffer(rotated ? h : w, rotated ? w : h) : nullptr;
    if (!buffer || !f.data || f.size < need) {
        dropped_.fetch_add(1);
        // The exchange returns the old value, so just one caller logs even when several sources
        // drop frames at once.
        if (!gBadFrameNoted.exchange(true)) {
            rprintlogf("<lapi>[E] frame dropped: %dx%d %s with %zu bytes cannot be read (noted once)", w, h,
                       fourccText(f.fourcc).c_str(), f.size);
        }
        return;
    }
    int r;
    if (f.fourcc == kFourccNV12) {
        const uint8_t* uv = f.data + tight * static_cast<size_t>(h);
        r = libyuv::NV12ToI420Rotate(f.data, static_cast<int>(tight), uv, static_cast<int>(tight), buffer->dataY(),
                                     buffer->strideY(), buffer->dataU(), buffer->strideU(), buffer->dataV(),
                                     buffer->strideV(), w, h, mode);
    } else {
        const uint8_t* u = f.data + static_cast<size_t>(w) * h;
        const uint8_t* v = u + static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        r = libyuv::I420Rotate(f.data, w, u, (w + 1) / 2, v, (w + 1) / 2, buffer->dataY(), buffer->strideY(),
                               buffer->dataU(), buffer->strideU(), buffer->dataV(), buffer->strideV(), w, h, mode);
    }
    if (r != 0) {
        dropped_.fetch_add(1);
        return;
    }
    converted_.fetch_add(1);
    VideoFrame frame;
    frame.buffer = std::move(buffer);
    frame.timestampNs = f.timestampNs;
    // The pixels are already turned; passing the original angle on would make the sinks rotate
    // them a second time.
    frame.rotation = 0;
    deliverFrame(frame);
}

}  // namespace quorvel::engine

using namespace quorvel::engine;

extern "C" {

rtc_vcapture_st* rtc_vcapture_new(void) {
    auto* v = new rtc_vcapture_st();
    for (auto [w, h] : {std::pair{352, 288}, {640, 480}, {1280, 720}, {1920, 1080}}) {
        v->formats.push_back({w, h, kCaptureDefaultIntervalNs, kFourccNV12});
    }
    {
        // The object must be registered before it is handed out, since ref and unref ignore
        // pointers that are not in the live set.
        std::lock_guard<std::mutex> lock(gLiveMutex);
        live().insert(v);
    }
    gLiveCount.fetch_add(1);
    return v;
}

// Gives back the pointer even when the object is not live and no reference was added, so the
// return value does not show success.
rtc_vcapture_st* rtc_vcapture_ref(rtc_vcapture_st* v) {
    {
        std::lock_guard<std::mutex> lock(gLiveMutex);
        if (v && live().count(v)) {
            ++v->refs;
            return v;
        }
    }
    logLine("rtc_vcapture_ref[" + addr(v) + "]: not a live capture object, ignored");
    return v;
}

void rtc_vcapture_unref(rtc_vcapture_st* v) {
    bool last = false;
    {
        std::lock_guard<std::mutex> liveLock(gLiveMutex);
        if (!v || !live().count(v)) {
            // More drops than references taken: the object is gone already.
            logLine("rtc_vcapture_unref[" + addr(v) + "]: extra unref ignored");
            assert(!"rtc_vcapture_unref: extra unref");
            return;
        }
        if (--v->refs <= 0) {
            last = true;
            // Erased under the same lock as the final decrement, so no other thread can find the
            // object live and take a reference between here and the delete.
            live().erase(v);
        }
    }
    if (!last) return;
    logLine("rtc_vcapture_free[" + addr(v) + "]");
    gLiveCount.fetch_sub(1);
    delete v;
}

void rtc_vcapture_set_screencast(rtc_vcapture_st* v, int32_t screencast) {
    if (!v) return;
    std::lock_guard<std::recursive_mutex> lock(v->lock);
    v->screencast = screencast != 0;
}

void rtc_vcapture_clear_formats(rtc_vcapture_st* v) {
    if (!v) return;
    logLine("rtc_vcapture_clear_formats[" + addr(v) + "]: ");
    std::lock_guard<std::recursive_mutex> lock(v->lock);
    // With an empty list, `BridgeVideoSource::start` uses the requested size as it is, at the
    // default interval in NV12.
    v->formats.clear();
}

void rtc_vcapture_add_format(rtc_vcapture_st* v, int32_t width, int32_t height, int32_t fps, uint32_t fourcc) {
    if (!v) return;
    logLine("rtc_vcapture_add_format[" + addr(v) + "]: " + std::to_string(width) + "x" + std::to_string(height) +
            ", " + std::to_string(fps) + ", " + std::to_string(fourcc));
    // Whole-number division, so 30 fps gives 33,333,333 ns. Zero is handled apart to avoid
    // dividing by it.
    int64_t interval = fps != 0 ? 1000000000LL / fps : kCaptureZeroFpsIntervalNs;
    std::lock_guard<std::recursive_mutex> lock(v->lock);
    v->formats.push_back({width, height, interval, fourcc ? fourcc : kFourccNV12});
}

void rtc_vcapture_input_frame(rtc_vcapture_st* v, uint64_t width, uint64_t height, uint32_t fourcc, const void* data,
                              uint64_t size, int32_t rotation) {
    // Sizes are checked at 64 bits before they are narrowed to int; a width of 4,294,967,936 would
    // otherwise turn into 640.
    if (!v || !data || width == 0 || height == 0 || width > static_cast<uint64_t>(kMaxFrameSide) ||
        height > static_cast<uint64_t>(kMaxFrameSide)) {
        return;
    }
    // The bridge is read under the lock and held for the whole delivery, so it cannot be
    // destroyed while its frame is being signalled.
    std::shared_ptr<VideoCapturerBridge> bridge;
    EngineThread* thread = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(v->lock);
        bridge = v->bridge.lock();
        thread = v->startThread;
    }
    // The lock is released by now on purpose: holding it while waiting for the start thread would
    // deadlock, as the delivery there takes the same lock.
    if (!bridge || !thread) return;
    CapturedFrame frame;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.fourcc = fourcc;
    frame.timestampNs = MediaClock::steadyNs();
    frame.rotation = rotation;
    // Only the pointer is stored, so the caller's data must stay valid until the delivery has
    // finished.
    frame.data = static_cast<const uint8_t*>(data);
    frame.size = static_cast<size_t>(size);
    auto signal = [&] {
        std::lock_guard<std::recursive_mutex> lock(v->lock);
        // Checked again because the capture may have been stopped, or another bridge attached,
        // between the first look and this point.
        if (v->startThread && v->bridge.lock() == bridge) bridge->deliver(frame);
    };
    if (thread->isCurrent()) {
        signal();
    } else {
        thread->invoke(signal);
    }
}

void rtc_vcapture_input_frame_many(rtc_vcapture_st* const* objects, size_t count, uint64_t width, uint64_t height,
                                   uint32_t fourcc, const void* data, uint64_t size, int32_t rotation) {
    if (!objects || count == 0) return;
    if (count == 1) {
        rtc_vcapture_input_frame(objects[0], width, height, fourcc, data, size, rotation);
        return;
    }
    if (!data || width == 0 || height == 0 || width > static_cast<uint64_t>(kMaxFrameSide) ||
        height > static_cast<uint64_t>(kMaxFrameSide)) {
        return;
    }
    CapturedFrame frame;
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    frame.fourcc = fourcc;
    // All objects get the same frame with one shared timestamp.
    frame.timestampNs = MediaClock::steadyNs();
    frame.rotation = rotation;
    frame.data = static_cast<const uint8_t*>(data);
    frame.size = static_cast<size_t>(size);
    struct Delivery {
        rtc_vcapture_st* object;
        std::shared_ptr<VideoCapturerBridge> bridge;
        EngineThread* thread;
        std::function<void()> signal;
        EngineThread::Ticket ticket;
    };
    // Sized once and never grown: the queued tickets point into these elements, which must not
    // move until each has been waited for.
    std::vector<Delivery> deliveries(count);
    for (size_t i = 0; i < count; ++i) {
        Delivery& d = deliveries[i];
        d.object = objects[i];
        // A null entry keeps an empty bridge, so both loops below skip it.
        if (!d.object) continue;
        std::lock_guard<std::recursive_mutex> lock(d.object->lock);
        d.bridge = d.object->bridge.lock();
        d.thread = d.object->startThread;
    }
    // Each bridge is held for its whole delivery (as in the single form).
    for (Delivery& d : deliveries) {
        if (!d.bridge || !d.thread) continue;
        rtc_vcapture_st* v = d.object;
        auto bridge = d.bridge;
        // Capturing `frame` by reference relies on the last loop, which waits for every queued
        // ticket before this function returns.
        d.signal = [v, bridge, &frame] {
            std::lock_guard<std::recursive_mutex> lock(v->lock);
            if (v->startThread && v->bridge.lock() == bridge) bridge->deliver(frame);
        };
        d.ticket.task = &d.signal;
        // Other threads get their work before this one starts its own, so they run side by side.
        // With A and C on another thread and B on this one, A and C are queued here; then the next
        // loop waits for A, runs B and waits for C.
        if (!d.thread->isCurrent()) d.thread->invokeAsync(d.ticket);
    }
    for (Delivery& d : deliveries) {
        if (!d.bridge || !d.thread) continue;
        if (d.thread->isCurrent()) {
            d.signal();
        } else {
            d.thread->wait(d.ticket);
        }
    }
}

// Duplicates are not filtered: a callback registered twice is called twice for each picture.
// `user` is kept as a bare pointer, so what it points to must last as long as the registration.
void lapi_register_local_platform_video(void* user, lapi_platform_video_func callback) {
    if (!callback) return;
    std::lock_guard<std::mutex> lock(gHookerMutex);
    hookers().push_back({user, callback});
}

}  // extern "C"
