/*
 * Runs call connections on a peer-connection engine: offer and answer exchange as JSON, camera or
 * handed-in video, views, statistics and hang-up. Public calls mostly post to one work queue,
 * where connection state changes, and engine callbacks return to that queue through an observer.
 * The queue, engine factory, camera hub and registry are process-wide and made at first use. The
 * registry holds a connection from its offer or first remote record until the clean-up after
 * `hangup`, which may wait for candidate gathering. The work queue waits for the main queue in
 * places, so the main queue must not wait for it.
 */
#include "media/rtc/QVRtcConnection.h"

#include <libyuv.h>
#include <signal.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>

#include "engine/base/enginethread.h"
#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/openh264plugin.h"
#include "engine/pc/enginepeerconnection.h"
#include "media/rtc/rtcconstants.h"
#include "media/rtc/xocutil.h"

namespace quorvel::media {

using platform::QVValue;

namespace {

// ---------------------------------------------------------------------------------------------
// Process-wide state.

struct Global {
    // Guards the plain fields of this struct. The registry belongs to the work queue instead,
    // `liveConnections` is atomic, and `captureThread` is set once during the initialisation and
    // read without the lock. The mutex is not recursive, so code that holds it must not call
    // helpers such as `workQueue`, `factory` or `getWorkingDir`.
    std::mutex mutex;
    // Covers the parts made once per process. The factory is outside it, because `deinitGlobal`
    // drops the factory and a later use makes a new one.
    std::once_flag once;
    bool initialised = false;
    platform::DispatchQueuePtr queue;
    // Null before the first use, after `deinitGlobal`, and when the maker produced nothing, so
    // users of `factory()` test it.
    std::shared_ptr<engine::PeerConnectionFactory> factory;
    std::shared_ptr<RtcCameraHub> hub;
    std::vector<std::shared_ptr<QVRtcConnection>> registry;  // work queue only
    std::string workingDirOverride;
    // The media folder fixed at the initialisation; made (0700) when media is first used.
    std::string mediaFolder;
    // Stays false after a failed attempt, which makes the next use of media try again.
    bool mediaFolderMade = false;
    // Null: the real engine.
    std::function<std::shared_ptr<engine::PeerConnectionFactory>()> factoryMaker;
    // Not null at any time: `setPermissionProvider` turns a null argument into a default provider.
    std::shared_ptr<PermissionProvider> permissions = std::make_shared<PermissionProvider>();
    // Counts constructed objects, not calls in progress. A connection that was hung up but is
    // still referenced somewhere keeps `deinitGlobal` from going ahead.
    std::atomic<int64_t> liveConnections{0};
    bool factoryAttempted = false;  // since the last deinit
    engine::EngineThread* captureThread = nullptr;
};

Global& global() {
    static Global* g = new Global;  // lives for the process: work may run during exit
    return *g;
}

std::string vformat(const char* format, va_list args) {
    char small[1024];
    // The first `vsnprintf` consumes its argument list, so it works on a copy and `args` stays
    // usable for the second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // `n` excludes the terminator. A text of 1023 characters fits the 1024-byte buffer; one of
    // 1024 does not and is formatted again into a string of 1025 bytes, whose extra byte is then
    // cut off.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

void classLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void classLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    char prefix[64];
    // The address of the global state stands where instance logs show the connection's address, so
    // class-level lines can be told from those of a connection.
    std::snprintf(prefix, sizeof prefix, "<rtc>[I]|%p| ", static_cast<const void*>(&global()));
    engine::logEx(3, prefix + text);
}

// Timers on the media clock: each entry runs on its queue once the clock reaches its deadline.
// A real-time wake-up polls after the nominal delay; tests that move a manual clock poll by hand.
struct TimerEntry {
    // An absolute time on `MediaClock::steadyMs`, not a delay.
    int64_t deadlineMs;
    platform::DispatchQueuePtr queue;
    std::function<void()> task;
};
// Guards the timer list, which any thread may extend or poll.
std::mutex gTimerMutex;
std::vector<TimerEntry>& timers() {
    static auto* list = new std::vector<TimerEntry>;
    return *list;
}

// Moves the due entries out under the lock and posts them after it is released, so the mutex is
// not held while another queue is entered. Tasks run later on their own queues, not inside this
// call.
void pollTimersNow() {
    std::vector<TimerEntry> due;
    {
        std::lock_guard<std::mutex> lock(gTimerMutex);
        int64_t now = engine::MediaClock::steadyMs();
        auto& list = timers();
        for (auto it = list.begin(); it != list.end();) {
            // A deadline equal to the current time counts as due.
            if (it->deadlineMs <= now) {
                due.push_back(std::move(*it));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& e : due) e.queue->async(std::move(e.task));
}

// There is no way to cancel an entry. Callers therefore use tasks that hold the connection weakly
// and check a flag or the state when they run.
void scheduleTimer(const platform::DispatchQueuePtr& queue, int64_t delayMs, std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(gTimerMutex);
        // The entry is stored before the wake-up is requested, so the poll finds it. That poll
        // goes through the whole list and may also post entries from other callers that have come
        // due.
        timers().push_back({engine::MediaClock::steadyMs() + delayMs, queue, std::move(task)});
    }
    queue->after(delayMs, [] { pollTimersNow(); });
}

const char* iceName(engine::IceConnectionState s) {
    switch (s) {
        case engine::IceConnectionState::New: return "IceNew";
        case engine::IceConnectionState::Checking: return "IceChecking";
        case engine::IceConnectionState::Connected: return "IceConnected";
        case engine::IceConnectionState::Completed: return "IceCompleted";
        case engine::IceConnectionState::Failed: return "IceFailed";
        case engine::IceConnectionState::Disconnected: return "IceDisconnected";
        case engine::IceConnectionState::Closed: return "IceClosed";
    }
    // Reached only for a value outside the enumeration, since each named state returns above.
    return "unknown-ice-state";
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Goes on behind the inserted text, so a replacement that contains the search text is not
        // replaced again. `from` must not be empty, because an empty text would match at each
        // position without end.
        at += to.size();
    }
    return text;
}

// The bytes one frame of `format` needs; 0 for a format we do not read.
uint64_t frameBytes(uint32_t format, int64_t w, int64_t h) {
    const uint64_t W = static_cast<uint64_t>(w), H = static_cast<uint64_t>(h);
    // Chroma sides round up, so odd sizes need more than 1.5 bytes per pixel. For 5x3, cw = 3 and
    // ch = 2: NV12 needs 6 * 3 + 6 * 2 = 30 bytes with rows padded to an even length, I420 needs
    // 15 + 12 = 27, and XRGB needs 60.
    const uint64_t cw = (W + 1) / 2, ch = (H + 1) / 2;
    if (format == engine::kFourccNV12) return cw * 2 * H + cw * 2 * ch;
    if (format == engine::kFourccI420) return W * H + 2 * cw * ch;
    if (format == kRtcFourccXRGB) return W * 4 * H;
    return 0;
}

// False for a null delegate too, so callers can pass the result of `delegate()` untested and use
// the pointer only when this returns true.
bool sendTo(const std::shared_ptr<QVRtcConnectionDelegate>& d, QVRtcConnectionDelegate::Op op) {
    return d && d->responds(op);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine observer: holds the connection weakly and re-queues onto the work queue.

class QVRtcConnection::Observer : public engine::PeerConnectionObserver {
public:
    // The connection owns this observer, so a strong reference back would be a cycle and neither
    // would be freed.
    explicit Observer(std::weak_ptr<QVRtcConnection> owner) : owner_(std::move(owner)) {}
    void onSignalingStateChanged(engine::SignalingState state) override {
        if (auto c = owner_.lock()) c->log("Signaling state changed: %d", static_cast<int>(state));
    }
    void onAddedStream(std::shared_ptr<engine::MediaStream> stream) override {
        if (auto c = owner_.lock()) {
            c->log("Received %zu video tracks and %zu audio tracks", stream->videoTracks().size(),
                   stream->audioTracks().size());
            // The task captures the strong pointer `c`, which keeps the connection alive until the
            // task has run on the work queue.
            workQueue()->async([c, stream] { c->onAddedStream(stream); });
        }
    }
    void onRemovedStream(std::shared_ptr<engine::MediaStream>) override {
        if (auto c = owner_.lock()) c->log("Stream was removed.");
    }
    void onRenegotiationNeeded() override {
        if (auto c = owner_.lock()) c->log("WARNING: Renegotiation needed but unimplemented.");
    }
    void onIceConnectionChanged(engine::IceConnectionState state) override {
        if (auto c = owner_.lock()) {
            c->log("%p %s ICE state changed: [%d-%s]", static_cast<void*>(c.get()), c->name_.c_str(),
                   static_cast<int>(state), iceName(state));
            workQueue()->async([c, state] { c->onIceConnectionChanged(state); });
        }
    }
    void onIceGatheringChanged(engine::IceGatheringState state) override {
        if (auto c = owner_.lock()) {
            c->log("%p ICE gathering state changed: %d", static_cast<void*>(c.get()), static_cast<int>(state));
            // Only completion matters to the connection, because it is what lets a waiting hang-up
            // finish.
            if (state == engine::IceGatheringState::Complete) {
                workQueue()->async([c] { c->onIceGatheringComplete(); });
            }
        }
    }
    void onIceCandidate(const engine::IceCandidate& candidate) override {
        if (auto c = owner_.lock()) workQueue()->async([c, candidate] { c->onIceCandidate(candidate); });
    }
    // Audio levels reach the delegate directly on the engine's thread.
    void onAudioLevelChange(const engine::AudioLevels& levels, int32_t level) override {
        if (auto c = owner_.lock()) c->onAudioLevelChange(levels, level);
    }

private:
    std::weak_ptr<QVRtcConnection> owner_;
};

// The local view's way back to its connection (held weakly, so the view keeps no connection alive).
class QVRtcConnection::ViewLink : public LocalViewRtc {
public:
    explicit ViewLink(std::weak_ptr<QVRtcConnection> owner) : owner_(std::move(owner)) {}
    void interestAt(Point ratioPoint, bool focus, bool exposure, bool fromRemote) override {
        if (auto c = owner_.lock()) c->interestAt(ratioPoint, focus, exposure, fromRemote);
    }
    void zoomWithFactor(double factor) override {
        if (auto c = owner_.lock()) c->zoomWithFactor(factor);
    }
    std::string description() const override {
        auto c = owner_.lock();
        // The view may outlive its connection. It then gets this text, and the two control calls
        // above do nothing.
        return c ? "<" + c->name() + ">" : "(gone)";
    }

private:
    std::weak_ptr<QVRtcConnection> owner_;
};

// ---------------------------------------------------------------------------------------------
// Process-wide initialisation.

void QVRtcConnection::initGlobalWithQueue(platform::DispatchQueuePtr queue) {
    // Has a part that runs once per process and a part that makes the engine factory whenever
    // there is none and no attempt has been made since the last `deinitGlobal`. The `queue`
    // argument therefore counts only in the very first call; later ones are ignored.
    Global& g = global();
    // Threads that arrive during the first initialisation block here until it is done, so
    // afterwards the queue and the hub exist.
    std::call_once(g.once, [&] {
        engine::setMinDebugLogLevel(3);
        classLog("[rapi]-- initGlobal, version=%s", getVersion().c_str());
        ::signal(SIGPIPE, SIG_IGN);
        (void)xmedia_get_doc_dir();
        (void)xmedia_get_set_enable_send_xbwe(-1);
        classLog("[rapi]-- initGlobal, init XMedia");
        if (avplugin_h264_init() != 0) classLog("<rtc>[E] initGlobal: H.264 plug-in not registered");
        // The folder is named now and made only when a connection first uses media.
        std::string dir = getWorkingDir();
        xmedia_set_doc_dir(dir.c_str());
        // Taken only now, because `getWorkingDir` above locks the same mutex.
        std::lock_guard<std::mutex> lock(g.mutex);
        g.mediaFolder = dir;
        // The camera hub is given this same queue, so connections and hub share one queue.
        g.queue = queue ? queue : platform::DispatchQueue::createSerial("rtc.WorkQ");
        g.hub = RtcCameraHub::initWithQueue(g.queue);
        g.captureThread = new engine::EngineThread("rtc.capture");
        g.initialised = true;
        // The process-wide video defaults, queued first on the new queue.
        g.queue->async([] {
            doSetMinVideoKbps(80);
            classLog("[rapi]-- setMaxVideoFrameRate %d", 20);
            doSetMaxVideoFrameRate(20);
        });
    });
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.factory && !g.factoryAttempted) {
        // Set before the attempt, so a factory that cannot be made is not tried again at each use.
        // `deinitGlobal` clears it.
        g.factoryAttempted = true;
        engine::PeerConnectionFactory::initializeSSL();
        // The maker runs with the global mutex held, so it must not call back into functions here
        // that lock it, such as `workQueue` or `factory`.
        g.factory = g.factoryMaker ? g.factoryMaker() : engine::EnginePeerConnectionFactory::create();
        if (!g.factory) classLog("<rtc>[E] initGlobal: no engine factory");
    }
}

// Returns true only when a factory was really dropped. The queue, the camera hub and the capture
// thread stay, since the one-time part of the initialisation does not run again.
bool QVRtcConnection::deinitGlobal() {
    Global& g = global();
    classLog("[rapi]++ deinitGlobal ");
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.factory) {
        g.factoryAttempted = false;  // the next use tries again
        return false;
    }
    // Live connections may hold tracks, streams and peer connections made by the factory, so it
    // stays until the last connection object is destroyed.
    if (g.liveConnections.load() > 0) {
        classLog("<rtc>[E] deinitGlobal refused: %lld connections live", static_cast<long long>(g.liveConnections.load()));
        return false;
    }
    engine::PeerConnectionFactory::deinitializeSSL();
    g.factory.reset();
    g.factoryAttempted = false;
    return true;
}

std::string QVRtcConnection::getVersion() {
    const char* v = xmedia_get_version();
    return std::string("1.1.3-2616244-") + (v ? v : "");
}

std::string QVRtcConnection::getWorkingDir() {
    {
        std::lock_guard<std::mutex> lock(global().mutex);
        // The override wins over the environment. An empty override means that none is set.
        if (!global().workingDirOverride.empty()) return global().workingDirOverride;
    }
    // The library's work folder, by the client's rule: $XDG_DATA_HOME when it is an absolute
    // path, else $HOME/.local/share.
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // A relative `XDG_DATA_HOME` is ignored, as the XDG base directory rules ask.
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        // A missing or empty `HOME` falls back to the current directory. With `HOME` set to
        // /home/u the base is /home/u/.local/share, and the work folder name is added below.
        base = std::string(home && *home ? home : ".") + "/.local/share";
    }
    return base + "/" + kRtcWorkFolderName;
}

// On the work queue (its callers' queue), so one caller at a time; a failure is tried again at
// the next use.
void QVRtcConnection::ensureMediaFolder() {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(global().mutex);
        if (global().mediaFolderMade || global().mediaFolder.empty()) return;
        // The path is copied so that the folder can be made without the global mutex, which other
        // threads need for `workQueue` and `factory`.
        dir = global().mediaFolder;
    }
    if (!XOCUtil::makeDir(dir)) {
        classLog("<rtc>[E] the media folder %s cannot be made", logSafe(dir).c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(global().mutex);
    global().mediaFolderMade = true;
}

void QVRtcConnection::setWorkingDirForInit(std::string directory) {
    std::lock_guard<std::mutex> lock(global().mutex);
    // Call this before the first initialisation. The media folder is fixed there, so a later
    // override changes what `getWorkingDir` returns but not the folder that `ensureMediaFolder`
    // makes.
    global().workingDirOverride = std::move(directory);
}

void QVRtcConnection::setFactoryMaker(std::function<std::shared_ptr<engine::PeerConnectionFactory>()> maker) {
    std::lock_guard<std::mutex> lock(global().mutex);
    // Used the next time a factory is made. A factory that exists already stays until
    // `deinitGlobal` drops it.
    global().factoryMaker = std::move(maker);
}

void QVRtcConnection::setPermissionProvider(std::shared_ptr<PermissionProvider> provider) {
    std::lock_guard<std::mutex> lock(global().mutex);
    global().permissions = provider ? std::move(provider) : std::make_shared<PermissionProvider>();
}

platform::DispatchQueuePtr QVRtcConnection::workQueue() {
    {
        std::lock_guard<std::mutex> lock(global().mutex);
        // A failed factory attempt still counts as initialised, so the queue is handed out and
        // callers meet the null factory later. After `deinitGlobal` both conditions are false, and
        // the next call makes the factory again.
        if (global().queue && (global().factory || global().factoryAttempted)) return global().queue;
    }
    // Called without the mutex, which `initGlobal` takes itself.
    initGlobal();
    std::lock_guard<std::mutex> lock(global().mutex);
    return global().queue;
}

std::shared_ptr<engine::PeerConnectionFactory> QVRtcConnection::factory() {
    std::lock_guard<std::mutex> lock(global().mutex);
    return global().factory;
}

std::shared_ptr<RtcCameraHub> QVRtcConnection::cameraHub() {
    workQueue();  // first use initialises
    std::lock_guard<std::mutex> lock(global().mutex);
    return global().hub;
}

size_t QVRtcConnection::registrySize() {
    size_t n = 0;
    // Read on the work queue, the registry's owner. If the call is refused because it came from
    // the main queue, the task does not run and `n` stays 0.
    syncOnWorkQueue([&] { n = global().registry.size(); });
    return n;
}

void QVRtcConnection::pollTimers() { pollTimersNow(); }

void QVRtcConnection::syncOnWorkQueue(const std::function<void()>& task) {
    // The work queue waits for the main queue (views, focus mapping), so the main queue must never
    // wait for the work queue.
    if (platform::DispatchQueue::main()->isCurrent()) {
        classLog("<rtc>[E] syncOnWorkQueue called on the main queue, refused");
        assert(!"the main queue never waits for the RTC work queue");
        return;
    }
    auto q = workQueue();
    // Already on the work queue: run in place, as posting and waiting would block the queue on
    // itself.
    if (q->isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    // Capturing by reference is sound because this function does not return before `done` is set.
    q->async([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// ---------------------------------------------------------------------------------------------
// Instance.

std::shared_ptr<QVRtcConnection> QVRtcConnection::initWithDelegate(std::weak_ptr<QVRtcConnectionDelegate> delegate,
                                                                   std::string name) {
    // The factory and the queue are made before the object, so a new connection can post work at
    // once.
    workQueue();  // first use initialises
    auto c = std::shared_ptr<QVRtcConnection>(new QVRtcConnection(std::move(delegate), std::move(name)));
    // Made here and not in the constructor, because a weak pointer to the connection exists only
    // once a `shared_ptr` owns it.
    c->observer_ = std::make_shared<Observer>(c);
    c->log("initWithDelegate: _delegate %p, self %p, name=%s", static_cast<void*>(c->delegate().get()),
           static_cast<void*>(c.get()), c->name_.c_str());
    return c;
}

QVRtcConnection::QVRtcConnection(std::weak_ptr<QVRtcConnectionDelegate> delegate, std::string name)
    : delegate_(std::move(delegate)), name_(std::move(name)) {
    // Paired with the decrement in the destructor; the count is what `deinitGlobal` tests.
    global().liveConnections.fetch_add(1);
    log("[rapi]++ initWithDelegate");
    resetMembers();
}

QVRtcConnection::~QVRtcConnection() {
    // Covers a connection released without `hangup`. After a hang-up `resetResources` has already
    // released the capture and set the pointer to null.
    if (capture_) rtc_vcapture_unref(capture_);
    global().liveConnections.fetch_sub(1);
}

void QVRtcConnection::log(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "<rtc>[I]|%p| ", static_cast<const void*>(this));
    engine::logEx(3, prefix + text);
}

void QVRtcConnection::logError(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    char prefix[64];
    // Errors go out at the same log level as other lines; only the [E] in the prefix marks them.
    std::snprintf(prefix, sizeof prefix, "<rtc>[E]|%p| ", static_cast<const void*>(this));
    engine::logEx(3, prefix + text);
}

// Posts one API call to the work queue. The task holds `self`, so `work` may capture a plain
// `this` and remains valid even if the caller drops its last reference. With `checkHangup` set,
// the work is silently skipped after a hang-up, so a call whose callback must always run passes
// false or posts by itself.
void QVRtcConnection::queue(std::string name, std::function<void()> work, bool checkHangup) {
    auto self = shared_from_this();
    workQueue()->async([self, name = std::move(name), work = std::move(work), checkHangup] {
        self->log("[rapi]-- %s", name.c_str());
        if (checkHangup && self->isHangup_) {
            self->log("%s but hangup", name.c_str());
            return;
        }
        work();
    });
}

bool QVRtcConnection::responds(QVRtcConnectionDelegate::Op op, const std::shared_ptr<QVRtcConnectionDelegate>& d) const {
    return sendTo(d, op);
}

void QVRtcConnection::callDidErrorCode(int code, const std::string& text) {
    // The weak delegate is locked once and that pointer is both tested and called, so it cannot
    // vanish between the two. The call runs on the current thread, without a switch of queue.
    auto d = delegate();
    if (!responds(QVRtcConnectionDelegate::Op::Error, d)) return;
    auto error = RtcError::make(text, code);
    log("[rapi]== <%s> didError: %s", name_.c_str(), text.c_str());
    d->rtcConnectionDidError(shared_from_this(), error);
}

SdpRewriteSettings QVRtcConnection::rewriteSettings() const {
    // Built anew for each rewrite, so a configuration applied between two descriptions counts for
    // the next one.
    SdpRewriteSettings s;
    s.videoCodec = parameters_.videoCodec();
    s.audioCodec = parameters_.audioCodec();
    s.enableDTX = parameters_.enableDTX();
    s.maxVideoKbps = parameters_.maxVideoKbps();
    s.startVideoKbps = parameters_.startVideoKbps();
    s.maxAudioKbps = parameters_.maxAudioKbps();
    s.name = name_;
    s.owner = this;
    return s;
}

void QVRtcConnection::resetMembers() {
    isInitiator_ = isAddLocalView_ = isAddRemoteView_ = isSetupConnection_ = isPranswerState_ = false;
    // Releases what tracks and capture hold before the settings go back to their defaults.
    resetResources();
    parameters_ = QVRtcParameters();
    statsBuilder_ = std::make_shared<StatsBuilder>();
    iceServers_.clear();
    isMute_ = false;
    // Records whether the user has stopped capture. It starts as true, and whether the camera
    // opens also depends on `captureVideo` in the parameters.
    isCaptureVideo_ = true;
    isReportStats_ = false;
    videoCaptureStarted_ = false;
    isHangup_ = false;
    isGathring_ = false;
    remoteDtx_ = false;
    view4Capture_.reset();
}

// Drops the views, tracks and capture of the call but not the peer connection, which
// `doHangupClean` closes. Callers detach the views from the tracks first, since afterwards both
// pointers are gone.
void QVRtcConnection::resetResources() {
    localStream_.reset();
    localVideoView_.reset();
    remoteVideoView_.reset();
    localAudioTrack_.reset();
    if (localVideoSource_) {
        // The source is stopped on the thread it was started on, and before `capture_` is released
        // below, because it was created from that capture.
        if (auto* thread = global().captureThread) localVideoSource_->stop(*thread);
    }
    localVideoSource_.reset();
    localVideoTrack_.reset();
    remoteVideoTrack_.reset();
    if (capture_) {
        rtc_vcapture_unref(capture_);
        capture_ = nullptr;
    }
}

// Puts a strong reference to this connection into the registry, so the call lives on if its owner
// lets go. It may be called for each remote record; only the first call has an effect. Work queue
// only.
void QVRtcConnection::storeSelf() {
    auto& reg = global().registry;
    for (const auto& c : reg) {
        if (c.get() == this) return;
    }
    log("storeSelf obj %p", static_cast<void*>(this));
    reg.push_back(shared_from_this());
    // Gathering counts as running from here, before the engine has reported anything. A hang-up
    // then waits for `onIceGatheringComplete` or its time-out if a peer connection exists.
    isGathring_ = true;
}

bool QVRtcConnection::cleanSelf() {
    auto& reg = global().registry;
    for (auto it = reg.begin(); it != reg.end(); ++it) {
        if (it->get() == this) {
            log("cleanSelf: remove %p", static_cast<void*>(this));
            // Erasing the entry may drop the last other reference, and the lines below still use
            // this object.
            auto keep = *it;  // the last reference may be this one
            reg.erase(it);
            log("cleanSelf: array size %zu", reg.size());
            return true;
        }
    }
    log("cleanSelf: warning NOT found %p", static_cast<void*>(this));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Configuration.

void QVRtcConnection::setConfigureJson(const std::optional<std::string>& json) {
    // The outer function only parses; the work is in `setConfigure`. A missing text or one that
    // does not parse leaves the present configuration as it is.
    if (!json) {
        log("[rapi]++ setConfigureJson: (null)");
        log("nil config json");
        return;
    }
    QVValue dict;
    std::string error;
    if (!readConfigurationJson(*json, dict, &error)) {
        // Text that did not parse cannot go through `describeConfiguration`, so its size is logged
        // in place of its content.
        log("[rapi]++ setConfigureJson: (%zu bytes)", json->size());
        logError("parse config json fail: %s", error.c_str());
        return;
    }
    log("[rapi]++ setConfigureJson: %s", describeConfiguration(dict).c_str());
    setConfigure(dict);
}

void QVRtcConnection::setConfigure(const QVValue& dictionary) {
    if (!dictionary.isDictionary()) {
        log("[rapi]++ setConfigure: (null)");
        log("[rapi] nil config dict");
        return;
    }
    log("[rapi]++ setConfigure: %s", describeConfiguration(dictionary).c_str());
    auto self = shared_from_this();
    // The dictionary is captured by value, as the task runs after this call has returned.
    workQueue()->async([self, dictionary] { self->doSetConfigure(dictionary); });
}

void QVRtcConnection::doSetConfigure(const QVValue& dictionary) {
    log("[rapi]-- doSetConfigure: %s", describeConfiguration(dictionary).c_str());
    if (isHangup_) {
        log("doSetConfigure but hangup");
        return;
    }
    // Changes the stored parameters and server list only. An existing peer connection keeps the
    // servers it was made with, so configure before `createOffer` or the first remote description.
    applyConfiguration(dictionary, parameters_, iceServers_, this);
}

void QVRtcConnection::clearIceServers() {
    log("[rapi]++ clearIceServers");
    // Passes false: clearing the list is allowed after a hang-up too.
    queue("clearIceServers", [this] { iceServers_.clear(); }, false);
}

void QVRtcConnection::addIceServerUri(std::string uri, std::string username, std::string password) {
    engine::IceServer server{std::move(uri), std::move(username), std::move(password)};
    log("[rapi]++ addIceServerUri: %s", describeIceServer(server).c_str());
    queue("addIceServerUri", [this, server] {
        // Checked inside the task because the list belongs to the work queue. The server that
        // would exceed the limit is dropped and logged, and the caller gets no result.
        if (iceServers_.size() >= kRtcMaxIceServers) {
            logError("addIceServerUri: more than %zu ice servers, dropped", kRtcMaxIceServers);
            return;
        }
        iceServers_.push_back(server);
    }, false);
}

void QVRtcConnection::setDefaultPeerConnectionConstraints(std::optional<engine::MediaConstraints> constraints) {
    // Stored at once on the caller's thread, while the work queue reads it when it makes the peer
    // connection. Set it before `createOffer` or `setRemoteJson`.
    peerConnectionConstraints_ = std::move(constraints);
}

engine::MediaConstraints QVRtcConnection::defaultPeerConnectionConstraints() const {
    // Constraints from the caller pass through a check, the built-in ones do not need it.
    if (peerConnectionConstraints_) return checkedPeerConnectionConstraints(*peerConnectionConstraints_, this);
    return builtinPeerConnectionConstraints();
}

// Fills in missing parameters, then makes the peer connection and its local stream. There is no
// return value: on failure `peerConnection_` stays null, which both callers test. The defaults are
// written back into `parameters_`, so later rewrites and the track creation see the same values.
void QVRtcConnection::createConnectionInternal() {
    {
        // `getReportString` reads these names on its caller's thread, so they change only under
        // `lock_`.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        connectionType_.clear();
        localAudioCodec_.clear();
        localVideoCodec_.clear();
        remoteAudioCodec_.clear();
        remoteVideoCodec_.clear();
    }
    if (parameters_.videoCodec().empty()) {
        parameters_.setVideoCodec(kRtcConstStringVP8);
        log("use default video codec %s", kRtcConstStringVP8);
    }
    if (parameters_.audioCodec().empty()) {
        parameters_.setAudioCodec(kRtcConstStringOPUS);
        log("use default audio codec %s", kRtcConstStringOPUS);
    }
    // One missing side replaces both, so a request of 1280x0 becomes 640x480 and not a mixture.
    if (parameters_.videoWidth() == 0 || parameters_.videoHeight() == 0) {
        parameters_.setVideoWidth(640);
        parameters_.setVideoHeight(480);
        log("use default video size %ldx%ld", 640L, 480L);
    }
    // Must follow the size default, because the rate is computed from width and height.
    if (parameters_.maxVideoKbps() == 0) {
        parameters_.setMaxVideoKbps(calcMaxVideoKBps(parameters_.videoWidth(), parameters_.videoHeight()));
        log("use default maxVideoKbps %lld (%lldx%lld)", static_cast<long long>(parameters_.maxVideoKbps()),
            static_cast<long long>(parameters_.videoWidth()), static_cast<long long>(parameters_.videoHeight()));
    }
    engine::RtcConfiguration config;
    config.iceServers = iceServers_;
    config.bundlePolicy = engine::BundlePolicy::MaxBundle;
    config.tcpCandidatePolicy = engine::TcpCandidatePolicy::Disabled;
    config.rtcpMuxPolicy = engine::RtcpMuxPolicy::Require;
    if (parameters_.relayOnly()) config.iceTransportsType = engine::IceTransportsType::Relay;
    // Comes before the engine makes anything for this connection, as the media folder has only
    // been named so far.
    ensureMediaFolder();
    auto f = factory();
    if (!f) {
        logError("createConnectionInternal: no engine factory");
        return;
    }
    peerConnection_ = f->createPeerConnection(config, defaultPeerConnectionConstraints(), observer_);
    if (!peerConnection_) {
        logError("createConnectionInternal: the engine made no peer connection");
        return;
    }
    localStream_ = f->createMediaStream("ARDAMS");
    // The offer has to describe the tracks, so the offering side makes them now. The answering
    // side adds them in `doCreateAnswer`, unless `createMediaTrack` has done so before.
    if (isInitiator_) checkMediaTracksInternal();
    peerConnection_->addStream(localStream_);
}

// ---------------------------------------------------------------------------------------------
// Negotiation.

void QVRtcConnection::createOffer() {
    log("[rapi]++ createOffer");
    auto self = shared_from_this();
    // Order within the task: enter the registry, mark this side as initiator, create the
    // connection, then ask for the offer. `createConnectionInternal` reads the initiator flag to
    // decide whether to make tracks.
    workQueue()->async([self] {
        self->log("[rapi]-- createOffer");
        if (self->isHangup_) {
            self->log("createOffer but hangup");
            return;
        }
        self->storeSelf();
        self->isInitiator_ = true;
        self->createConnectionInternal();
        if (!self->peerConnection_) return;
        self->peerConnection_->createOffer(self->defaultOfferConstraints(),
                                           [self](std::optional<engine::SessionDescription> d, std::string e) {
                                               self->didCreateLocalSdp(std::move(d), std::move(e));
                                           });
    });
}

void QVRtcConnection::createAnswer() {
    log("[rapi]++ createAnswer");
    queue("createAnswer", [this] { doCreateAnswer(); });
}

// Makes the final answer once the user accepts. Before that, `didSetRemoteSdp` has usually sent a
// provisional answer, and `isPranswerState_` says so. When provisional answers are disabled, that
// state is not required.
void QVRtcConnection::doCreateAnswer() {
    if (!isPranswerState_ && !parameters_.disablePranswer()) {
        logError("accpet: NOT pranswer state");
        return;
    }
    if (!peerConnection_) {
        logError("accpet: pc nil");
        return;
    }
    // Cleared before the answer is requested: `didCreateLocalSdp` reads it to choose between a
    // provisional and a final description.
    isPranswerState_ = false;
    // Must precede `createAnswer`, so that the answer describes the local tracks. This can open
    // the camera and ask for the microphone.
    checkMediaTracksInternal();
    auto constraints = defaultAnswerConstraints();
    std::string text;
    for (const auto& p : constraints.mandatory) text += p.key + "=" + p.value + " ";
    log("accpet: create ANSWER sdpMediaConstraints=%s", text.c_str());
    auto self = shared_from_this();
    peerConnection_->createAnswer(constraints, [self](std::optional<engine::SessionDescription> d, std::string e) {
        self->didCreateLocalSdp(std::move(d), std::move(e));
    });
}

// Shared end of offer, provisional answer and final answer. It may be called on an engine thread,
// so the work is posted. The text is adapted to its role, rewritten to the settings and then set
// as the local description, which leads to `didSetLocalSdp`.
void QVRtcConnection::didCreateLocalSdp(std::optional<engine::SessionDescription> description, std::string error) {
    log("create local sdp with error %s", error.c_str());
    auto self = shared_from_this();
    workQueue()->async([self, description = std::move(description), error = std::move(error)] {
        if (self->isHangup_) {
            self->log("didCreateLocalSdp but hangup");
            return;
        }
        // A failure ends here; the log line above is its only trace, and the delegate is not told.
        if (!error.empty() || !description || !self->peerConnection_) return;
        engine::SessionDescription local = *description;
        if (self->isPranswerState_) {
            // A provisional answer must not start media yet, so sections that would receive are
            // declared inactive and the type becomes "pranswer".
            local.sdp = replaceAll(local.sdp, "a=recvonly", "a=inactive");
            local.type = "pranswer";
        } else {
            // Offers and final answers get their SSRCs processed here; a provisional answer is
            // left to `processPranswer` in `didSetLocalSdp`.
            local.sdp = self->ssrcChanger_.changeSSRC(local.sdp);
        }
        local.sdp = SdpRewriter::filterLocalSdp(local.sdp, self->rewriteSettings(), self->remoteDtx_);
        self->peerConnection_->setLocalDescription(local, [self](std::string e) { self->didSetLocalSdp(std::move(e)); });
    });
}

void QVRtcConnection::didSetLocalSdp(std::string error) {
    log("set local sdp with error %s", error.c_str());
    if (!error.empty()) return;
    auto self = shared_from_this();
    workQueue()->async([self] {
        if (self->isHangup_) {
            self->log("didSetLocalSdpWithError but hangup");
            return;
        }
        if (!self->peerConnection_) return;
        // Read back from the engine, so the other side gets the description as the engine holds it
        // and not the text passed in.
        auto local = self->peerConnection_->localDescription();
        if (!local) return;
        local->sdp = self->ssrcChanger_.processPranswer(local->sdp);
        std::string json = jsonFromSdp(*local);
        // The log gets a masked copy, while the delegate gets the full text in `json`.
        self->log("[rapi]== <%s> didGetLocalSdp: %s", self->name_.c_str(),
                  jsonFromSdp({local->type, maskSdpForLog(local->sdp)}).c_str());
        if (auto d = self->delegate()) d->rtcConnectionDidGetLocalSdp(self, json);
    });
}

// Takes a record from the other side as JSON text or as a dictionary. The returned type says only
// that the record could be read: applying it happens later on the work queue, and a description
// the engine refuses is reported through the delegate's error call. Unreadable input gives nullopt
// and posts nothing.
std::optional<std::string> QVRtcConnection::setRemoteJson(const QVValue& record) {
    std::optional<RemoteRecord> parsed;
    std::string why;
    if (record.isText()) {
        log("[rapi]++ setRemoteJson: json=(%zu bytes)", record.text().size());
        parsed = readRemoteRecordJson(record.text(), &why);
    } else if (record.isDictionary()) {
        log("[rapi]++ setRemoteJson: json=(dictionary)");
        parsed = readRemoteRecord(record, &why);
    } else {
        log("[rapi]++ setRemoteJson: json=(other)");
        logError("setRemoteJson unknown class");
        return std::nullopt;
    }
    if (!parsed) {
        logError("%s", why.c_str());
        return std::nullopt;
    }
    auto self = shared_from_this();
    RemoteRecord r = *parsed;
    workQueue()->async([self, r] {
        self->log("[rapi]-- setRemoteJson: type=%s", logSafe(r.type).c_str());
        if (self->isHangup_) {
            self->log("setRemoteJson but hangup");
            return;
        }
        // Keeps an incoming call alive from its first record. Repeated records find the entry and
        // change nothing.
        self->storeSelf();
        if (r.kind == RemoteRecord::Kind::Description) {
            if (!r.sdp) {
                self->logError("setRemoteJson: desc nil");
                return;
            }
            // On the answering side the first description creates the peer connection. Candidates
            // do not, so a candidate that comes before any description is logged and dropped.
            if (!self->peerConnection_) {
                self->log("setRemoteJson: conn nil, create it");
                self->createConnectionInternal();
                if (!self->peerConnection_) return;
            }
            std::string sdp = SdpRewriter::filterRemoteSdp(*r.sdp, self->rewriteSettings(), self->remoteDtx_);
            self->log("setRemoteJson: set sdp");
            self->peerConnection_->setRemoteDescription({r.type, sdp}, [self](std::string e) {
                self->didSetRemoteSdp(std::move(e));
            });
        } else if (r.kind == RemoteRecord::Kind::Candidate) {
            if (!r.candidate) {
                self->logError("setRemoteJson: unknown candidate (type %s)", logSafe(r.type).c_str());
                return;
            }
            if (!self->peerConnection_) {
                self->logError("setRemoteJson: it's setRemoteJson but peerC nil");
                return;
            }
            self->log("setRemoteJson: add candidate");
            self->peerConnection_->addIceCandidate(*r.candidate);
        } else {
            self->logError("remote json: unknown type %s", logSafe(r.type).c_str());
        }
    });
    return r.type;
}

void QVRtcConnection::didSetRemoteSdp(std::string error) {
    auto self = shared_from_this();
    workQueue()->async([self, error] {
        if (self->isHangup_) {
            self->log("didSetRemoteSdpWithError but hangup");
            return;
        }
        if (!error.empty()) {
            self->log("set remote sdp with error %s", error.c_str());
            // The delegate gets a fixed text; the engine's own message is only logged.
            self->callDidErrorCode(kRtcErrorRemoteDescription, "remote description refused");
            return;
        }
        // Goes on only for the side that must answer and has no local description yet. For the
        // initiator the exchange is complete here. A further description after the provisional
        // answer stops here as well.
        if (self->isInitiator_ || !self->peerConnection_ || self->peerConnection_->localDescription()) return;
        if (self->parameters_.disablePranswer()) {
            self->log("auto answer because of disable pranswer");
            self->createAnswer();
            return;
        }
        // Set before the request, so that the callback's task in `didCreateLocalSdp` sees it.
        // `doCreateAnswer` clears it on acceptance.
        self->isPranswerState_ = true;
        self->peerConnection_->createAnswer(self->defaultAnswerConstraints(),
                                            [self](std::optional<engine::SessionDescription> d, std::string e) {
                                                self->didCreateLocalSdp(std::move(d), std::move(e));
                                            });
    });
}

// ---------------------------------------------------------------------------------------------
// ICE, candidates, statistics, hang-up.

void QVRtcConnection::onIceConnectionChanged(engine::IceConnectionState state) {
    // After a hang-up no state change reaches the delegate from here; `doHangupClean` sends the
    // closing call itself.
    if (isHangup_) {
        log("%p iceConnectionChanged but hangup, newState=[%d-%s]", static_cast<void*>(this), static_cast<int>(state),
            iceName(state));
        return;
    }
    auto d = delegate();
    auto self = shared_from_this();
    using Op = QVRtcConnectionDelegate::Op;
    switch (state) {
        case engine::IceConnectionState::Connected:
            // The first connection is a setup, later ones are reconnects. The sequence Connected,
            // Disconnected, Connected gives didSetup, didDisconnect, didReconnect.
            if (!isSetupConnection_) {
                isSetupConnection_ = true;
                if (sendTo(d, Op::Setup)) {
                    log("[rapi]== <%s> didSetup", name_.c_str());
                    d->rtcConnectionDidSetup(self, "setup connection");
                }
            } else if (sendTo(d, Op::Reconnect)) {
                log("[rapi]== <%s> didReconnect", name_.c_str());
                d->rtcConnectionDidReconnect(self, "reconnect");
            }
            break;
        case engine::IceConnectionState::Disconnected:
            if (sendTo(d, Op::Disconnect)) {
                log("[rapi]== <%s> didDisconnect", name_.c_str());
                d->rtcConnectionDidDisconnect(self, "disconnect");
            }
            break;
        case engine::IceConnectionState::Closed:
            if (sendTo(d, Op::Close)) {
                log("[rapi]== <%s> didClose", name_.c_str());
                d->rtcConnectionDidClose(self, "closed");
            }
            break;
        case engine::IceConnectionState::Failed:
            // The failure is reported once per connection object, however often the engine enters
            // this state.
            if (!iceFailedReported_) {
                iceFailedReported_ = true;
                callDidErrorCode(kRtcErrorIceFailed, "ice failed");
            }
            break;
        // New, Checking and Completed are not passed on to the delegate.
        default:
            break;
    }
}

// Candidates go out one by one as they are found. Those found while a hang-up waits for gathering
// to finish are dropped.
void QVRtcConnection::onIceCandidate(const engine::IceCandidate& candidate) {
    if (isHangup_) {
        log("gotICECandidate but hangup");
        return;
    }
    std::string json = jsonFromCandidate(candidate);
    log("[rapi]== <%s> didGetLocalCandidate: %s", name_.c_str(), json.c_str());
    if (auto d = delegate()) d->rtcConnectionDidGetLocalCandidate(shared_from_this(), json);
}

void QVRtcConnection::onIceGatheringComplete() {
    // Cleared first, because `checkHangup` refuses to clean up while it is set. This is how a
    // waiting hang-up ends before its time-out.
    isGathring_ = false;
    if (isHangup_) {
        if (!peerConnection_) log("%p something wrong, maybe gathering time is too long", static_cast<void*>(this));
        checkHangup();
        log("%p iceGatheringChanged complete hangup", static_cast<void*>(this));
        return;
    }
    auto d = delegate();
    if (sendTo(d, QVRtcConnectionDelegate::Op::LocalCandidateComplete)) {
        log("[rapi]== <%s> didLocalCandidateComplete", name_.c_str());
        d->rtcConnectionDidLocalCandidateComplete(shared_from_this(), "complete");
    }
}

void QVRtcConnection::setStatsEnable(bool enabled) {
    log("[rapi]++ setStatsEnable: enabled=%d", enabled);
    queue("setStatsEnable", [this, enabled] {
        isReportStats_ = enabled;
        enableStats(enabled);
        auto d = delegate();
        // Switching off sends empty statistics once, so that a display does not keep showing the
        // last values.
        if (!enabled && sendTo(d, QVRtcConnectionDelegate::Op::GetStats)) {
            log("[rapi]== <%s> didGetStats (cleared)", name_.c_str());
            d->rtcConnectionDidGetStats(shared_from_this(), QVRtcStatistics());
        }
    });
}

void QVRtcConnection::enableStats(bool on) {
    if (isHangup_) {
        log("enableStats but hangup");
        return;
    }
    if (!on) {
        isStatiTimer_ = false;
        return;
    }
    // A running timer is left alone, so enabling twice does not double the reports.
    if (isStatiTimer_) return;
    isStatiTimer_ = true;
    std::weak_ptr<QVRtcConnection> weak = shared_from_this();
    // The weak pointer keeps the timer from prolonging the connection's life.
    scheduleTimer(workQueue(), 1000, [weak] {
        if (auto c = weak.lock()) c->statsTick();
    });
}

void QVRtcConnection::statsTick() {
    // Clearing the flag is how the chain of timers ends: the pending tick runs, sees it and does
    // not schedule another.
    if (!isStatiTimer_) return;
    // Without a usable connection this round is skipped, but the chain goes on, so reports resume
    // by themselves after a reconnect.
    if (getStatsCapable()) {
        auto self = shared_from_this();
        peerConnection_->getStats(
            [weak = std::weak_ptr<QVRtcConnection>(self)](std::vector<engine::LegacyStatsReport> reports) {
                auto c = weak.lock();
                if (!c) return;
                // The engine delivers the reports by callback, and they are parsed on the work
                // queue, where `statsBuilder_` belongs.
                workQueue()->async([c, reports = std::move(reports)] { c->didGetStats(reports); });
            },
            nullptr, engine::StatsOutputLevel::Debug);
    }
    std::weak_ptr<QVRtcConnection> weak = shared_from_this();
    scheduleTimer(workQueue(), 1000, [weak] {
        if (auto c = weak.lock()) c->statsTick();
    });
}

bool QVRtcConnection::getStatsCapable() const {
    if (!peerConnection_ || isHangup_) return false;
    auto s = peerConnection_->iceConnectionState();
    return s == engine::IceConnectionState::Connected || s == engine::IceConnectionState::Completed;
}

void QVRtcConnection::didGetStats(const std::vector<engine::LegacyStatsReport>& reports) {
    if (isHangup_) {
        log("didGetStats but hangup");
        return;
    }
    // `doHangupClean` drops the builder, and reports asked for earlier may still arrive.
    if (!statsBuilder_) return;
    statsBuilder_->parseStatsReports(reports);
    QVRtcStatistics stats = statsBuilder_->statistics();
    {
        // These values are shared with `getReportString`, which may run on another thread.
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // The type is taken from the first reports after setup that carry one and then kept, so
        // the final report still names it when the call has ended.
        if (isSetupConnection_ && connectionType_.empty()) {
            connectionType_ = stats.connectionType();
            log("_connectionType %s", connectionType_.c_str());
        }
        lastStatics_ = stats;
        localAudioCodec_ = statsBuilder_->getAudioSendCodec().value_or("");
        localVideoCodec_ = statsBuilder_->getVideoSendCodec().value_or("");
        remoteAudioCodec_ = statsBuilder_->getAudioRecvCodec().value_or("");
        remoteVideoCodec_ = statsBuilder_->getVideoRecvCodec().value_or("");
    }
    auto d = delegate();
    if (!sendTo(d, QVRtcConnectionDelegate::Op::GetStats)) return;
    // The stored copy above is updated in any case. The delegate gets real values only while
    // reporting is on and ICE is connected, otherwise empty ones.
    if (isReportStats_ && getStatsCapable()) {
        d->rtcConnectionDidGetStats(shared_from_this(), stats);
    } else {
        d->rtcConnectionDidGetStats(shared_from_this(), QVRtcStatistics());
    }
}

// Builds a summary of the call as JSON from values kept under `lock_`, so it works at once on the
// caller's thread and also after a hang-up. Without statistics the packet, byte and codec entries
// are absent rather than zero.
std::string QVRtcConnection::getReportString() {
    log("[rapi]++ getReportString");
    QVValue out{QVValue::Dictionary{}};
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        auto& m = out.mutableDictionary();
        m["conn"] = QVValue(connectionType_.empty() ? std::string("disconn") : connectionType_);
        m["os"] = QVValue("i");
        // Written by `hangup`, which copies the count from the remote view; it does not follow the
        // view during the call.
        m["rvfrm"] = QVValue::int64(recvVideoFrames_);
        if (lastStatics_) {
            const QVRtcStatistics& s = *lastStatics_;
            m["sentVP"] = QVValue::int64(s.localVideoPackets());
            m["sentAP"] = QVValue::int64(s.localAudioPackets());
            m["recvVP"] = QVValue::int64(s.remoteVideoPackets());
            m["recvAP"] = QVValue::int64(s.remoteAudioPackets());
            m["sentVB"] = QVValue::int64(s.localVideoBytes());
            m["sentAB"] = QVValue::int64(s.localAudioBytes());
            m["recvVB"] = QVValue::int64(s.remoteVideoBytes());
            m["recvAB"] = QVValue::int64(s.remoteAudioBytes());
            // A codec name that is not known leaves its key out.
            if (!localAudioCodec_.empty()) m["lacodec"] = QVValue(localAudioCodec_);
            if (!localVideoCodec_.empty()) m["lvcodec"] = QVValue(localVideoCodec_);
            if (!remoteAudioCodec_.empty()) m["racodec"] = QVValue(remoteAudioCodec_);
            if (!remoteVideoCodec_.empty()) m["rvcodec"] = QVValue(remoteVideoCodec_);
        }
    }
    std::string json;
    out.toJson(json);
    log("getReportString=%s", json.c_str());
    return json;
}

void QVRtcConnection::hangup() {
    log("%p [rapi]++ hangup", static_cast<void*>(this));
    auto self = shared_from_this();
    // Ends the call in a fixed order: stop timers, restore the views, take the capture off the
    // camera, detach renderers, save the frame count, release resources, then close the peer
    // connection now or after gathering. Later steps drop pointers that earlier ones need. A
    // second call does nothing.
    workQueue()->async([self] {
        self->log("%p [rapi]-- hangup", static_cast<void*>(self.get()));
        if (self->isHangup_) {
            self->log("%p hangup but hangup", static_cast<void*>(self.get()));
            return;
        }
        self->isStatiTimer_ = false;
        self->isViewCaptureTimer_ = false;
        if (self->localVideoView_) {
            // With the camera kept open, the view stays enabled and keeps its capture session, so
            // the picture goes on after the call.
            if (!self->isKeepCameraAtOpened_) self->localVideoView_->setVideoEnabled(false);
            self->localVideoView_->restoreLastPreviewDirectly();
            self->localVideoView_->setFreezeHorizontallyMirror(false);
        }
        if (self->localVideoTrack_ && self->capture_) {
            // Needs `capture_`, which `resetResources` releases below.
            if (auto hub = cameraHub()) hub->syncRemoveCapturer(self->capture_, self->isKeepCameraAtOpened_);
            self->log("hangup video capture real stop with %d", self->isKeepCameraAtOpened_ ? 1 : 0);
            self->isCameraOpened_ = false;
            self->videoCaptureStarted_ = false;
        }
        if (self->localVideoTrack_ && self->localVideoView_ && self->isAddLocalView_) {
            if (!self->isKeepCameraAtOpened_) self->localVideoView_->setCaptureSession(nullptr, Size{0, 0}, nullptr);
            // Detached while both track and view are still held; `resetResources` clears the two
            // pointers.
            self->localVideoTrack_->removeRenderer(self->localVideoView_);
            self->isAddLocalView_ = false;
        }
        if (self->remoteVideoTrack_ && self->remoteVideoView_ && self->isAddRemoteView_) {
            self->remoteVideoTrack_->removeRenderer(self->remoteVideoView_);
            self->isAddRemoteView_ = false;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(self->lock_);
            if (self->remoteVideoView_) {
                // Saved for `getReportString`, because the remote view is released right after
                // this.
                self->recvVideoFrames_ = static_cast<int64_t>(self->remoteVideoView_->recvFrameCount());
                self->log("%p remote video frames: recv=%lld, render=%lld", static_cast<void*>(self.get()),
                          static_cast<long long>(self->remoteVideoView_->recvFrameCount()),
                          static_cast<long long>(self->remoteVideoView_->renderFrameCount()));
            } else {
                self->recvVideoFrames_ = 0;
                self->log("%p remote video frames: nil", static_cast<void*>(self.get()));
            }
        }
        self->resetResources();
        // From here on, queued calls that check the flag are skipped and engine callbacks are
        // ignored.
        self->isHangup_ = true;
        self->hangupTimestamp_ = engine::MediaClock::wallMs();
        // True when gathering is over or there is no peer connection. Otherwise the connection
        // stays in the registry until gathering completes or the timer below fires.
        if (self->checkHangup()) {
            self->log("%p hang up done", static_cast<void*>(self.get()));
            return;
        }
        self->log("%p hang up NOT done, delay check %f seconds", static_cast<void*>(self.get()),
                  kRtcHangupGatheringWaitMs / 1000.0);
        std::weak_ptr<QVRtcConnection> weak = self;
        scheduleTimer(workQueue(), kRtcHangupGatheringWaitMs, [weak] {
            auto c = weak.lock();
            if (!c) return;
            c->log("%p after %f seconds, check hangup, pc=%p", static_cast<void*>(c.get()),
                   kRtcHangupGatheringWaitMs / 1000.0, static_cast<void*>(c->peerConnection_.get()));
            // Still there means that gathering has not completed in time, so the clean-up is
            // forced. If it did complete, `doHangupClean` has already cleared the pointer.
            if (c->peerConnection_) {
                c->log("%p something wrong, waiting timeout for gathering done", static_cast<void*>(c.get()));
                c->doHangupClean();
            }
        });
    });
}

bool QVRtcConnection::checkHangup() {
    log("%p checkHangup: pc=%p, gathering=%d, hangup=%d", static_cast<void*>(this),
        static_cast<void*>(peerConnection_.get()), isGathring_, isHangup_.load());
    // With a peer connection, clean-up needs both a hang-up and the end of gathering. Without one
    // there is nothing to wait for. The result is true when the clean-up has been done.
    if (peerConnection_ && (isGathring_ || !isHangup_)) return false;
    doHangupClean();
    return true;
}

void QVRtcConnection::doHangupClean() {
    // `cleanSelf` may remove the registry's reference, so this one keeps the object alive to the
    // end of the method.
    auto self = shared_from_this();
    // Also makes the closing call to the delegate happen once, as the pointer is cleared before
    // the delegate is told.
    if (peerConnection_) {
        peerConnection_->close();
        peerConnection_.reset();
        statsBuilder_.reset();
        auto d = delegate();
        if (sendTo(d, QVRtcConnectionDelegate::Op::Close)) {
            log("[rapi]== <%s> didClose", name_.c_str());
            d->rtcConnectionDidClose(self, "hangup");
        }
    }
    cleanSelf();
}

// ---------------------------------------------------------------------------------------------
// Local media and views.

void QVRtcConnection::createMediaTrack() {
    log("[rapi]++ createMediaTrack");
    // Lets a client open camera and microphone ahead of the negotiation.
    // `checkMediaTracksInternal` later finds the tracks and does not make them twice.
    queue("createMediaTrack", [this] { checkMediaTracksInternal(); });
}

// Makes whatever is missing among stream, video track and audio track, and adds each track to the
// stream once. It may be called again at any time: a track that could not be made stays null and
// is tried again.
void QVRtcConnection::checkMediaTracksInternal() {
    if (!localStream_) {
        auto f = factory();
        if (!f) return;
        localStream_ = f->createMediaStream("ARDAMS");
    }
    if (!localVideoTrack_) {
        log("create capture video");
        localVideoTrack_ = createLocalVideoTrack();
        // Runs after the assignment above, since a view can only be attached once
        // `localVideoTrack_` is set.
        checkLocalView();
        updateCaptureVideo();
    }
    if (localVideoTrack_) {
        bool has = false;
        // The track may be in the stream already from an earlier call, and a second entry must be
        // avoided.
        for (const auto& t : localStream_->videoTracks()) has = has || t == localVideoTrack_;
        if (!has) localStream_->addVideoTrack(localVideoTrack_);
    }
    if (parameters_.captureAudio() && !localAudioTrack_) {
        log("create capture audio");
        localAudioTrack_ = createLocalAudioTrack();
        // Applies a mute that was requested before the track existed.
        updateMute();
    }
    if (localAudioTrack_) {
        bool has = false;
        for (const auto& t : localStream_->audioTracks()) has = has || t == localAudioTrack_;
        if (!has) localStream_->addAudioTrack(localAudioTrack_);
    }
}

bool QVRtcConnection::addCapturerToHub() {
    auto hub = cameraHub();
    bool torch = false;
    // Registers the capture with the shared camera hub, giving the wanted size and camera side. A
    // failure is reported to the delegate as an error, and the update below still follows, with
    // torch support false.
    if (hub && hub->syncAddCapturer(capture_, static_cast<int32_t>(parameters_.videoWidth()),
                                    static_cast<int32_t>(parameters_.videoHeight()), parameters_.useBackCamera())) {
        isCameraOpened_ = true;
        if (auto cam = hub->syncGetCamera()) torch = cam->syncGetTorchSupport();
    } else {
        isCameraOpened_ = false;
        callDidErrorCode(kRtcErrorCameraOpen, "fail to open camera");
    }
    // Set even if the camera failed to open, so it means that a start was attempted and keeps
    // `updateCaptureVideo` from trying again. The outcome is in `isCameraOpened_`.
    videoCaptureStarted_ = true;
    auto d = delegate();
    if (sendTo(d, QVRtcConnectionDelegate::Op::Update)) {
        log("[rapi]== <%s> didUpdate: 1", name_.c_str());
        // Update kind 1 carries whether the open camera has a torch.
        d->rtcConnectionDidUpdate(shared_from_this(), 1, QVValue::boolean(torch), QVValue(), QVValue());
    }
    return isCameraOpened_;
}

std::shared_ptr<engine::VideoTrack> QVRtcConnection::createLocalVideoTrack() {
    auto f = factory();
    if (!f) return nullptr;
    capture_ = rtc_vcapture_new();
    // Three cases: the camera feeds the capture, the client feeds it through the input calls, or
    // neither does and the track exists without frames. A custom source wins over the camera.
    if (parameters_.captureVideo() && isCaptureVideo_ && !parameters_.customVideoSrc()) {
        addCapturerToHub();
    } else if (parameters_.customVideoSrc()) {
        if (parameters_.captureView()) rtc_vcapture_set_screencast(capture_, 1);
        // No camera is opened here, but frames can come in, so the local view may be attached.
        videoCaptureStarted_ = true;
    }
    localVideoSource_ = engine::BridgeVideoSource::create(capture_);
    if (auto* thread = global().captureThread) {
        localVideoSource_->start(*thread, static_cast<int>(parameters_.videoWidth()),
                                 static_cast<int>(parameters_.videoHeight()));
    }
    // `localVideoTrack_` is not assigned before this function returns, so when the first track is
    // made this call only sets the mirroring. The caller attaches the view by calling
    // `checkLocalView` again.
    if (videoCaptureStarted_) checkLocalView();
    return f->createVideoTrack(localVideoSource_, "ARDAMSv0");
}

std::shared_ptr<engine::AudioTrack> QVRtcConnection::createLocalAudioTrack() {
    std::shared_ptr<PermissionProvider> permissions;
    {
        // Only the pointer is taken under the lock; asking for permission may take long.
        std::lock_guard<std::mutex> lock(global().mutex);
        permissions = global().permissions;
    }
    auto f = factory();
    if (!f) return nullptr;
    switch (permissions->recordPermission()) {
        case RecordPermission::Granted:
            return f->createAudioTrack("ARDAMSa0");
        case RecordPermission::Denied:
        case RecordPermission::Restricted:
            callDidErrorCode(kRtcErrorMicrophoneOpen, "fail to open mic");
            return nullptr;
        case RecordPermission::Undetermined:
            break;
    }
    // Waits for the user's answer (the platform's permission wait has no time-out).
    std::promise<bool> answer;
    // Blocks the work queue until the user has answered. The provider must therefore not deliver
    // the answer through the work queue, and it must answer exactly once: a second `set_value` on
    // the promise would throw.
    auto result = answer.get_future();
    std::weak_ptr<QVRtcConnection> weak = shared_from_this();
    // `answer` lives on this stack frame, which the wait below keeps in place until the value is
    // set.
    permissions->requestRecordPermission([&answer, weak](bool granted) {
        if (!granted) {
            if (auto c = weak.lock()) c->callDidErrorCode(kRtcErrorMicrophoneOpen, "fail to open mic");
        }
        answer.set_value(granted);
    });
    if (!result.get()) return nullptr;
    return f->createAudioTrack("ARDAMSa0");
}

bool QVRtcConnection::isOpenCamera() const {
    // Tells that capture is wanted and was started, not that the camera really opened. The camera
    // calls also test the camera object for that reason.
    return parameters_.captureVideo() && isCaptureVideo_ && videoCaptureStarted_;
}

void QVRtcConnection::startCapture() {
    log("[rapi]++ startCapture");
    queue("startCapture", [this] {
        isCaptureVideo_ = true;
        // Also turned on in the parameters, so capture starts even if the configuration had
        // switched it off. `stopCapture` changes only its own flag.
        parameters_.setCaptureVideo(true);
        updateCaptureVideo();
    });
}

void QVRtcConnection::stopCapture() {
    log("[rapi]++ stopCapture");
    queue("stopCapture", [this] {
        isCaptureVideo_ = false;
        updateCaptureVideo();
    });
}

void QVRtcConnection::updateCaptureVideo() {
    // Without a track the new setting is only recorded, and `createLocalVideoTrack` reads it
    // later.
    if (!localVideoTrack_) return;
    log("update capture video %d", isCaptureVideo_);
    // Starts only what is not running: a custom source needs no camera, and `videoCaptureStarted_`
    // stops a second registration with the hub.
    if (isCaptureVideo_ && parameters_.captureVideo() && !videoCaptureStarted_ && !parameters_.customVideoSrc() &&
        capture_) {
        addCapturerToHub();
        videoCaptureStarted_ = true;
        log("update video capture real start with %d", isCameraOpened_);
        checkLocalView();
    }
    if (videoCaptureStarted_ && !isCaptureVideo_) {
        if (localVideoView_) localVideoView_->setVideoEnabled(false);
        // The second argument is the keep-open choice that `hangup` passes on; a plain stop does
        // not ask for the camera to stay open.
        if (auto hub = cameraHub(); hub && capture_) hub->syncRemoveCapturer(capture_, false);
        isCameraOpened_ = false;
        log("update video capture real stop with %d", 0);
        // Cleared before `checkLocalView`, which detaches the view when it finds capture stopped.
        videoCaptureStarted_ = false;
        checkLocalView();
    }
    // A custom source keeps its track enabled even while camera capture is stopped.
    localVideoTrack_->setEnabled(isCaptureVideo_ || parameters_.customVideoSrc());
}

void QVRtcConnection::setMuteEnabled(bool muted) {
    log("[rapi]++ setMuteEnabled, enabled=%d", muted);
    queue("setMuteEnabled", [this, muted] {
        isMute_ = muted;
        updateMute();
    });
}

void QVRtcConnection::updateMute() {
    if (!localAudioTrack_) return;
    log("update mute %d", isMute_);
    localAudioTrack_->setEnabled(!isMute_);
}

// Brings the local view in line with the capture state: it attaches the view when capture runs,
// detaches it when capture has stopped, and sets the mirroring. Callers run it after a change of
// track, view, capture or camera, and with nothing to change it leaves the attachment alone.
void QVRtcConnection::checkLocalView() {
    if (localVideoTrack_) {
        if (localVideoView_ && !isAddLocalView_ && videoCaptureStarted_) {
            if (doAddLocalView()) localVideoView_->setVideoEnabled(true);
        } else if (localVideoView_ && isAddLocalView_ && !videoCaptureStarted_) {
            doRemoveLocalView();
            localVideoView_->setVideoEnabled(false);
        }
    }
    if (localVideoView_ && isCameraOpened_ && isOpenCamera()) {
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (cam) {
            bool back = cam->syncGetUseBackCamera();
            log(back ? "horizontallyMirror NO" : "horizontallyMirror YES");
            // The front camera is shown mirrored, the back camera is not.
            localVideoView_->setHorizontallyMirror(!back);
        }
    }
}

bool QVRtcConnection::doAddLocalView() {
    if (!localVideoTrack_ || !localVideoView_ || isAddLocalView_) return false;
    if (isOpenCamera()) {
        auto hub = cameraHub();
        // The capture session lets the view show the camera directly. Without it, as with a custom
        // source, the view depends on the track's frames alone.
        if (hub && hub->syncGetCaptureSession()) {
            auto format = hub->syncGetFormat();
            Size size = format ? Size{static_cast<double>(format->width()), static_cast<double>(format->height())}
                               : Size{0, 0};
            localVideoView_->setCaptureSession(hub->syncGetCaptureSession(), size, hub->syncGetPreviewLayer());
            // The link holds this connection weakly, so a view that outlives the call does not
            // keep it alive.
            localVideoView_->setRtc(std::make_shared<ViewLink>(weak_from_this()));
        }
    }
    log("add local view to track");
    localVideoTrack_->addRenderer(localVideoView_);
    isAddLocalView_ = true;
    return true;
}

void QVRtcConnection::doRemoveLocalView() {
    if (!localVideoTrack_ || !localVideoView_ || !isAddLocalView_) return;
    // Takes the camera session away before the track, so the view keeps no preview of a camera it
    // no longer belongs to.
    localVideoView_->setCaptureSession(nullptr, Size{0, 0}, nullptr);
    log("remove local view from track");
    localVideoTrack_->removeRenderer(localVideoView_);
    isAddLocalView_ = false;
}

void QVRtcConnection::setLocalVideoView(std::shared_ptr<QVCallLocalView> view) {
    log("[rapi]++ setLocalVideoView view=%p", static_cast<void*>(view.get()));
    queue("setLocalVideoView", [this, view] {
        if (view == localVideoView_) {
            log("already set local view %p", static_cast<void*>(view.get()));
            return;
        }
        // The old view is detached before the pointer changes, because `doRemoveLocalView` works
        // on `localVideoView_`. A null view simply detaches.
        doRemoveLocalView();
        localVideoView_ = view;
        checkLocalView();
    });
}

void QVRtcConnection::checkRemoteView() {
    // Track and view may come in either order, and whichever arrives second leads to the
    // attachment here.
    if (remoteVideoTrack_ && remoteVideoView_ && !isAddRemoteView_) {
        log("add remote view to track");
        remoteVideoTrack_->addRenderer(remoteVideoView_);
        isAddRemoteView_ = true;
    }
}

void QVRtcConnection::checkRemoveRemoteView() {
    if (isAddRemoteView_ && remoteVideoTrack_ && remoteVideoView_) {
        log("remove remote view from track");
        remoteVideoTrack_->removeRenderer(remoteVideoView_);
    }
    // Cleared in any case, so that the next `checkRemoteView` can attach again.
    isAddRemoteView_ = false;
}

void QVRtcConnection::setRemoteVideoView(std::shared_ptr<QVCallRemoteView> view) {
    log("[rapi]++ setRemoteVideoView view=%p", static_cast<void*>(view.get()));
    queue("setRemoteVideoView", [this, view] {
        if (view == remoteVideoView_) {
            log("setRemoteVideoView but already set view %p", static_cast<void*>(view.get()));
            return;
        }
        // Must run while `remoteVideoView_` still names the old view.
        checkRemoveRemoteView();
        remoteVideoView_ = view;
        checkRemoteView();
    });
}

void QVRtcConnection::onAddedStream(const std::shared_ptr<engine::MediaStream>& stream) {
    if (isHangup_) {
        log("addedStream but hangup");
        return;
    }
    auto video = stream->videoTracks();
    if (!video.empty()) {
        // Only the first video track of a stream is shown.
        remoteVideoTrack_ = video.front();
        checkRemoteView();
    }
}

// ---------------------------------------------------------------------------------------------
// Camera controls.

void QVRtcConnection::switchCamera() {
    log("[rapi]++ switchCamera");
    queue("switchCamera", [this] {
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (isOpenCamera() && cam) {
            cam->syncSwitchCamera();
            auto d = delegate();
            if (sendTo(d, QVRtcConnectionDelegate::Op::Update)) {
                d->rtcConnectionDidUpdate(shared_from_this(), 1, QVValue::boolean(cam->syncGetTorchSupport()),
                                          QVValue(), QVValue());
            }
        }
        // Sets the mirroring for the camera now in use.
        checkLocalView();
    });
}

void QVRtcConnection::setUseBackCamera(bool back) {
    log("[rapi]++ setUseBackCamera %d", back);
    queue("setUseBackCamera", [this, back] {
        // Kept in the parameters as well, so a camera opened later starts on the chosen side.
        parameters_.setUseBackCamera(back);
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (isOpenCamera() && cam) cam->syncSetUseBackCamera(back);
    });
}

void QVRtcConnection::keepCameraAtOpenedOnce(bool flag) {
    log("[rapi]++ keepCameraAtOpenedOnce %d", flag);
    // Takes effect in `hangup`, which then leaves the camera running and the local view's session
    // in place.
    queue("keepCameraAtOpenedOnce", [this, flag] { isKeepCameraAtOpened_ = flag; });
}

void QVRtcConnection::switchTorchOn(bool on) {
    log("[rapi]++ switchTorchOn %d", on);
    queue("switchTorchOn", [this, on] {
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (isOpenCamera() && cam) cam->syncSwitchTorchOn(on);
    });
}

void QVRtcConnection::zoomWithFactor(double factor) {
    auto self = shared_from_this();
    workQueue()->async([self, factor] {
        if (self->isHangup_) {
            self->log("zoomWithFactor but hangup");
            return;
        }
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (self->isOpenCamera() && cam) cam->syncZoomWithFactor(factor);
    });
}

void QVRtcConnection::freezeVideo(bool freeze) {
    log("[rapi]++ freezeVideo : %d", freeze);
    queue(std::string("freezeVideo : ") + (freeze ? "1" : "0"), [this, freeze] {
        if (!isOpenCamera()) return;
        if (localVideoView_) {
            // Switches the view from the camera's own preview to rendered frames, and with the
            // save flag set, before the camera is frozen.
            if (freeze) localVideoView_->setPreviewDirectlyIsSave(false, true);
            localVideoView_->setFreezeHorizontallyMirror(freeze);
        }
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (!cam) return;
        cam->syncFreezeVideo(freeze, [freeze](bool changed, RtcErrorPtr) {
            // The rates below change only if the camera really changed its state.
            if (!changed) return;
            workQueue()->async([freeze] {
                if (freeze) {
                    // A frozen picture gets few frames at a higher minimum rate: 150 kbps and 2
                    // frames per second. On release the zeros select the defaults, which are 80
                    // kbps and 20 frames per second.
                    doSetMinVideoKbps(150);
                    doSetMaxVideoFrameRate(2);
                } else {
                    doSetMinVideoKbps(0);
                    doSetMaxVideoFrameRate(0);
                }
            });
        });
    });
}

void QVRtcConnection::takeCameraPicture(std::string path, PictureDone done) {
    log("[rapi]++ takeCameraPicture");
    auto self = shared_from_this();
    // Posted directly and not through `queue`, because a refused request must still reach `done`,
    // also after a hang-up. The first reason found is the one reported.
    workQueue()->async([self, path, done] {
        self->log("[rapi]-- takeCameraPicture: picturePath=%s", path.c_str());
        const char* refusal = nullptr;
        if (self->isHangup_) {
            refusal = "takeCameraPicture but hangup";
        } else if (!self->peerConnection_) {
            refusal = "takeCameraPicture but pc nil";
        } else if (!self->isOpenCamera()) {
            refusal = "takeCameraPicture but NOT open camera";
        }
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (!refusal && !cam) refusal = "takeCameraPicture but NO camera";
        if (refusal) {
            self->log("%s", refusal);
            if (done) done("", RtcError::make(refusal, -1));
            return;
        }
        cam->takePicture(path, done);
    });
}

void QVRtcConnection::interestAt(Point ratio, bool focus, bool exposure, bool fromRemote) {
    log("[rapi]++ interestAt");
    queue("interestAt", [this, ratio, focus, exposure, fromRemote] {
        auto view = localVideoView_;
        if (!isOpenCamera() || !view) return;
        Point layer{}, inView{}, device{};
        // The view's geometry is read on the main queue; the work queue waits for it.
        std::promise<void> mapped;
        // Capturing by reference is sound because this function waits below until the task has set
        // the promise. The wait is also why the main queue must not wait for the work queue.
        platform::DispatchQueue::main()->async([&] {
            layer = view->layerPointFromRatioPointFromRemote(ratio, fromRemote);
            // One tap needs three forms: the layer point is the common base, the view point places
            // the focus indicator, and the device point goes to the camera.
            inView = view->viewPointFromLayerPoint(layer);
            device = view->devicePointFromLayerPoint(layer);
            mapped.set_value();
        });
        mapped.get_future().wait();
        log("interestAt: pointOfRatio =(%.2f,%.2f), focus=%d, exposure=%d, fromRemote=%d", ratio.x, ratio.y, focus,
            exposure, fromRemote);
        log("interestAt: pointOfLayer =(%.2f,%.2f)", layer.x, layer.y);
        log("interestAt: pointOfView  =(%.2f,%.2f)", inView.x, inView.y);
        // The camera call takes 1 for a mode to be set and -1 for one that was not asked for.
        long focusMode = focus ? 1 : -1, exposureMode = exposure ? 1 : -1;
        log("interestAt: pointOfDevice=(%.2f,%.2f), focusMode=%ld, exposure=%ld,", device.x, device.y, focusMode,
            exposureMode);
        auto hub = cameraHub();
        auto cam = hub ? hub->syncGetCamera() : nullptr;
        if (!cam) return;
        bool accepted = cam->syncInterestAt(device, focusMode, exposureMode, true);
        // The indicator appears only when the camera took the request and there was something to
        // adjust.
        if (accepted && (focus || exposure)) {
            platform::DispatchQueue::main()->async([view, inView] { view->showFocusAt(inView); });
        }
    });
}

void QVRtcConnection::setDefaultCameraPosition(int64_t position) {
    workQueue()->async([position] {
        classLog("[rapi]-- setDefaultCameraPosition %lld", static_cast<long long>(position));
        // Static, so it concerns the shared camera hub and not a single connection.
        if (auto hub = cameraHub()) hub->syncSetDefaultCameraPosition(position);
    });
}

void QVRtcConnection::setMaxVideoFrameRate(int32_t fps) {
    workQueue()->async([fps] {
        classLog("[rapi]-- setMaxVideoFrameRate %d", fps);
        doSetMaxVideoFrameRate(fps);
    });
}

void QVRtcConnection::setMinVideoKbps(int32_t kbps) {
    workQueue()->async([kbps] { doSetMinVideoKbps(kbps); });
}

void QVRtcConnection::enableFixedVideoResolution(bool on) {
    workQueue()->async([on] {
        classLog("[rapi]-- enableFixedVideoResolution %d", on);
        setdisableResize(on);
    });
}

void QVRtcConnection::doSetMaxVideoFrameRate(int32_t fps) {
    // Kept by the hub, so a rate set before the call (the call options, the process defaults)
    // holds for the camera the call opens. The hub outlives a de-init: a rate queued before one
    // (the process defaults that the first init queues, say) reaches it without making the
    // engine again.
    std::shared_ptr<RtcCameraHub> hub;
    {
        std::lock_guard<std::mutex> lock(global().mutex);
        hub = global().hub;
    }
    // Reached when the process has not been initialised yet; `cameraHub` does that.
    if (!hub) hub = cameraHub();
    // Values below 1 mean the default, so 0 gives 20 frames per second.
    if (hub) hub->syncSetFrameRate(fps < 1 ? 20 : fps);
}

void QVRtcConnection::doSetMinVideoKbps(int32_t kbps) {
    classLog("[rapi]-- setMinVideoKbps %d", kbps);
    // Zero or less selects the default of 80 kbps. `freezeVideo` uses this with 0 when it releases
    // the picture.
    if (kbps <= 0) {
        kbps = 80;
        classLog("setMinVideoKbps: use default %d", kbps);
    }
    setconfigminbitrate(kbps);
}

// ---------------------------------------------------------------------------------------------
// External video input.

void QVRtcConnection::handFrame(const uint8_t* data, int64_t width, int64_t height, uint32_t format, uint64_t size,
                                int32_t rotation) {
    // Frames may still be queued when the call ends, and `resetResources` has then cleared both
    // pointers. The size of `data` is not tested here: callers have checked it against the format
    // and the dimensions.
    if (!localVideoTrack_ || !capture_) {
        log("input video: no local video track, frame dropped");
        return;
    }
    if (format == kRtcFourccXRGB) {
        // The bridge reads NV12 and I420: XRGB becomes I420 here.
        const int w = static_cast<int>(width), h = static_cast<int>(height);
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // Chroma sides round up as in `frameBytes`: a 5x3 frame takes 15 bytes for Y and 3 * 2 for
        // each of U and V, 27 in all.
        std::vector<uint8_t> i420(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
        uint8_t* y = i420.data();
        uint8_t* u = y + static_cast<size_t>(w) * h;
        uint8_t* v = u + static_cast<size_t>(cw) * ch;
        // libyuv names formats by the little-endian word, so its BGRA lies in memory as A, R, G,
        // B, which is the order of XRGB with an unused first byte.
        libyuv::BGRAToI420(data, w * 4, y, w, u, cw, v, cw, w, h);
        rtc_vcapture_input_frame(capture_, static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                                 engine::kFourccI420, i420.data(), i420.size(), rotation);
        return;
    }
    rtc_vcapture_input_frame(capture_, static_cast<uint64_t>(width), static_cast<uint64_t>(height), format, data, size,
                             rotation);
}

namespace {

// Checks a raw frame; the copy to queue, or nullopt (with the reason) for a frame to drop.
std::optional<std::vector<uint8_t>> checkedCopy(const void* data, int64_t width, int64_t height, uint32_t format,
                                                uint64_t size, std::string& why) {
    if (!data) {
        why = "no data";
        return std::nullopt;
    }
    // Runs before any size is computed, so the byte counts come from positive, limited sides.
    if (width <= 0 || height <= 0 || width > kRtcMaxInputSide || height > kRtcMaxInputSide) {
        why = "size out of range";
        return std::nullopt;
    }
    uint64_t need = frameBytes(format, width, height);
    if (need == 0) {
        why = "unknown format";
        return std::nullopt;
    }
    if (size == UINT64_MAX) size = need;  // the caller gave no length: it promises a whole frame
    // A buffer longer than needed is accepted, and only the needed bytes are copied. For a 4x2
    // NV12 frame that is 8 + 4 = 12 bytes.
    if (size < need) {
        why = "too few bytes";
        return std::nullopt;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + need);
}

}  // namespace

void QVRtcConnection::inputVideoData(const void* data, int64_t width, int64_t height, uint32_t format,
                                     int32_t rotation, std::function<void()> done, uint64_t size) {
    std::string why;
    // Copied on the caller's thread, so the caller may reuse its memory as soon as this returns.
    auto copy = checkedCopy(data, width, height, format, size, why);
    if (!copy) {
        log("inputVideoData: frame dropped (%s): %lldx%lld format %u", why.c_str(), static_cast<long long>(width),
            static_cast<long long>(height), format);
    }
    auto self = shared_from_this();
    workQueue()->async([self, copy = std::move(copy), width, height, format, rotation, done = std::move(done)] {
        // A dropped frame still posts the task, so `done` is called once for each frame, in the
        // order of the input calls.
        if (copy) self->handFrame(copy->data(), width, height, format, copy->size(), rotation);
        if (done) done();
    });
}

void QVRtcConnection::inputVideoSampleBuffer(const SampleBuffer& sample, uint32_t format, int32_t rotation,
                                             std::function<void()> done) {
    if (!sample.imageBuffer) {
        log("inputVideoSampleBuffer: no image buffer, frame dropped");
        // Calls `done` from the work queue here too, so the caller sees the same order and thread
        // as for a good frame.
        workQueue()->async([done = std::move(done)] {
            if (done) done();
        });
        return;
    }
    inputVideoPixelBuffer(*sample.imageBuffer, format, rotation, std::move(done));
}

void QVRtcConnection::inputVideoPixelBuffer(const engine::PixelBuffer& buffer, uint32_t format, int32_t rotation,
                                            std::function<void()> done) {
    // The planes are copied into one NV12 block; the caller's buffer is never written.
    std::optional<std::vector<uint8_t>> block;
    if (buffer.valid() && buffer.width <= kRtcMaxInputSide && buffer.height <= kRtcMaxInputSide) {
        // Row length of the packed block, rounded up to even so that luma and chroma rows are
        // equally long: a width of 5 gives 6. This matches the NV12 size that `frameBytes`
        // computes.
        const size_t tight = static_cast<size_t>((buffer.width + 1) / 2) * 2;
        const size_t ch = static_cast<size_t>(buffer.chromaHeight());
        block.emplace(tight * static_cast<size_t>(buffer.height) + tight * ch);
        for (int r = 0; r < buffer.height; ++r) {
            // Copies row by row because the source rows may be padded. With an odd width the last
            // byte of each row stays 0, as the block starts out filled with zeros.
            memcpy(block->data() + tight * static_cast<size_t>(r),
                        buffer.planeY + static_cast<size_t>(r) * static_cast<size_t>(buffer.strideY),
                        static_cast<size_t>(buffer.width));
        }
        uint8_t* uv = block->data() + tight * static_cast<size_t>(buffer.height);
        for (size_t r = 0; r < ch; ++r) {
            // A chroma row holds one U and V pair for two pixels, which makes it as long as a
            // packed luma row.
            memcpy(uv + tight * r, buffer.planeUV + r * static_cast<size_t>(buffer.strideUV), tight);
        }
    } else {
        log("inputVideoPixelBuffer: frame dropped (unreadable buffer)");
    }
    (void)format;
    auto self = shared_from_this();
    int w = buffer.width, h = buffer.height;
    workQueue()->async([self, block = std::move(block), w, h, rotation, done = std::move(done)] {
        // Passed on as NV12 whatever `format` says, since the block was built in that layout.
        if (block) self->handFrame(block->data(), w, h, engine::kFourccNV12, block->size(), rotation);
        if (done) done();
    });
}

void QVRtcConnection::setCaptureFromView(std::shared_ptr<CapturableView> view) {
    log("[rapi]++ setCaptureFromView %p", static_cast<void*>(view.get()));
    queue("setCaptureFromView", [this, view] {
        view4Capture_ = view;
        if (view) {
            if (localVideoTrack_ && capture_) {
                // The view's frames take the place of the camera's. Only the hub registration
                // ends; `capture_` stays, as `handFrame` feeds it.
                if (auto hub = cameraHub()) hub->syncRemoveCapturer(capture_, false);
                isCameraOpened_ = false;
            }
            // If the timer is running, a new view just replaces the old one, and the next tick
            // draws it.
            if (!isViewCaptureTimer_) {
                isViewCaptureTimer_ = true;
                std::weak_ptr<QVRtcConnection> weak = shared_from_this();
                scheduleTimer(workQueue(), kRtcViewCaptureIntervalMs, [weak] {
                    if (auto c = weak.lock()) c->viewCaptureTick();
                });
            }
        } else {
            isViewCaptureTimer_ = false;
        }
    });
}

void QVRtcConnection::viewCaptureTick() {
    // Ends the chain after a hang-up or when the view was taken away.
    if (!isViewCaptureTimer_ || !view4Capture_) {
        isViewCaptureTimer_ = false;
        return;
    }
    captureViewFrame();
    std::weak_ptr<QVRtcConnection> weak = shared_from_this();
    // Scheduled after the frame was drawn and handed on, so the time between frames is the
    // interval plus the drawing time.
    scheduleTimer(workQueue(), kRtcViewCaptureIntervalMs, [weak] {
        if (auto c = weak.lock()) c->viewCaptureTick();
    });
}

void QVRtcConnection::captureViewFrame() {
    if (!localVideoTrack_ || !view4Capture_) return;
    // Holds the view for the whole capture, including the wait for the main queue.
    auto view = view4Capture_;
    std::vector<uint8_t> pixels;
    int w = view->width(), h = view->height();
    if (w <= 0 || h <= 0 || w > kRtcMaxInputSide || h > kRtcMaxInputSide) return;
    // The view draws on the main queue; the work queue waits for it.
    std::promise<void> drawn;
    platform::DispatchQueue::main()->async([&] {
        view->render(pixels);
        drawn.set_value();
    });
    drawn.get_future().wait();
    // The sides were read before the drawing, and the view fills the buffer itself, so a result
    // smaller than 4 bytes per pixel is dropped.
    if (pixels.size() < static_cast<size_t>(w) * 4 * static_cast<size_t>(h)) return;
    handFrame(pixels.data(), w, h, kRtcFourccXRGB, pixels.size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Engine extensions: send rate maximum, engine settings, audio levels, playout recording.

namespace {

QVValue levelsValue(const engine::AudioLevels& levels) {
    QVValue::Dictionary d;
    // JSON keys are text, so each source number becomes a decimal string.
    for (const auto& [csrc, level] : levels) d[std::to_string(csrc)] = QVValue::int32(level);
    return QVValue(std::move(d));
}

}  // namespace

void QVRtcConnection::setMaxVideoKBps(int64_t kbps) {
    log("[rapi]++ setMaxVideoKBps %lld", static_cast<long long>(kbps));
    queue("setMaxVideoKBps", [this, kbps] {
        if (!peerConnection_) {
            log("setMaxVideoKBps but pc nil");
            return;
        }
        int64_t value = kbps;
        // Zero or less asks for the rate computed from the configured size, the same rule as for a
        // new connection.
        if (value <= 0) {
            value = calcMaxVideoKBps(parameters_.videoWidth(), parameters_.videoHeight());
            log("setMaxVideoKBps: use default %lld", static_cast<long long>(value));
        }
        // The engine takes bits per second: 500 becomes 500000. The stored parameters do not
        // change, so this holds for the present peer connection.
        peerConnection_->setMaxSendBandwidth(true, value * 1000);
    });
}

void QVRtcConnection::configurePCWithDictionary(const QVValue& dictionary, std::function<void(bool)> done) {
    log("[rapi]++ configurePCWithDictionary");
    std::map<std::string, std::string> pairs;
    if (dictionary.isDictionary()) {
        // Only entries with text values are passed on; others are left out without an error.
        for (const auto& [key, value] : dictionary.dictionary())
            if (value.isText()) pairs[key] = value.text();
    }
    queue(
        "configurePCWithDictionary",
        [this, pairs = std::move(pairs), done = std::move(done)] {
            // Without a peer connection the answer is false. The `false` passed to `queue` below
            // makes sure that `done` is called after a hang-up as well.
            bool ok = peerConnection_ ? peerConnection_->configurePC(pairs) : false;
            if (done) done(ok);
        },
        false);
}

std::optional<QVValue> QVRtcConnection::audioVolumeDictionary() {
    if (isHangup_ || !peerConnection_) return std::nullopt;
    engine::AudioLevels levels;
    int32_t incoming = 0;
    int32_t outgoing = 0;
    // A failed query gives zero levels rather than no result; nullopt is kept for a connection
    // that is not running.
    if (!peerConnection_->getIncomingCSRCs(&levels, &incoming, &outgoing)) {
        levels.clear();
        incoming = 0;
        outgoing = 0;
    }
    QVValue out = levelsValue(levels);
    // The keys "-1" for incoming and "-2" for outgoing sit beside the source numbers. RTP source
    // numbers are unsigned, so they cannot clash. A muted microphone reports 0 whatever the engine
    // measures.
    out.mutableDictionary()["-1"] = QVValue::int32(incoming);
    out.mutableDictionary()["-2"] = QVValue::int32(isMute_ ? 0 : outgoing);
    return out;
}

void QVRtcConnection::getAudioVolumeWithOnDone(std::function<void(std::optional<QVValue>)> done) {
    auto self = shared_from_this();
    workQueue()->async([self, done = std::move(done)] {
        // Nullopt after a hang-up or before there is a peer connection; `done` is called either
        // way.
        auto levels = self->audioVolumeDictionary();
        if (done) done(std::move(levels));
    });
}

void QVRtcConnection::onAudioLevelChange(const engine::AudioLevels& levels, int32_t level) {
    auto d = delegate();
    if (!sendTo(d, QVRtcConnectionDelegate::Op::Update)) return;
    // Update kind 2 carries the levels by source and then the overall level. It arrives on the
    // engine's thread and not on the work queue, so the delegate must be ready for that.
    d->rtcConnectionDidUpdate(shared_from_this(), 2, levelsValue(levels), QVValue::int32(level), QVValue());
}

void QVRtcConnection::startRecordPlayoutWithOnDone(std::function<void(bool)> done) {
    workQueue()->async([done = std::move(done)] {
        // A recording can start without any connection, so the folder may not exist yet.
        ensureMediaFolder();
        auto f = factory();
        bool started = f && f->startRecordPlayout();
        classLog("[rapi]-- startRecordPlayout %d", started);
        if (done) done(started);
    });
}

void QVRtcConnection::stopRecordPlayoutWithOnDone(std::function<void(std::optional<std::string>)> done) {
    workQueue()->async([done = std::move(done)] {
        auto f = factory();
        std::string path = f ? f->stopRecordPlayout() : std::string();
        classLog("[rapi]-- stopRecordPlayout %s", path.empty() ? "(none)" : path.c_str());
        // An empty path means that nothing was recorded, and the caller gets nullopt for it.
        if (done) done(path.empty() ? std::nullopt : std::optional<std::string>(path));
    });
}

void QVRtcConnection::getAudioVolumeOfRtcDict(std::map<std::string, std::shared_ptr<QVRtcConnection>> connections,
                                              std::function<void(QVValue)> done) {
    // Reads the connections in one task, so `done` is called once with the whole result. Null
    // entries and connections that are not running are left out.
    workQueue()->async([connections = std::move(connections), done = std::move(done)] {
        QVValue::Dictionary out;
        for (const auto& [key, conn] : connections) {
            if (!conn) continue;
            if (auto levels = conn->audioVolumeDictionary()) out[key] = std::move(*levels);
        }
        if (done) done(QVValue(std::move(out)));
    });
}

}  // namespace quorvel::media

using quorvel::media::QVRtcConnection;

extern "C" {

int32_t RtcConnectionCtrlSetVideoParameter(void*, void*, int32_t fps) {
    // The setting is process-wide; the two pointer arguments are not used.
    QVRtcConnection::setMaxVideoFrameRate(fps);
    return 0;
}

void RtcConnectionEnableH264(int32_t enable) {
    // Only logs the request; no state changes here.
    quorvel::engine::logExf(3, "<rtc>[I]|%p| RtcConnectionEnableH264: %d", static_cast<void*>(nullptr), enable);
}

void lapi_register_input_local_video(void*, void*, uint64_t width, uint64_t height, int32_t format, const void* data,
                                     uint64_t size, int32_t rotation) {
    std::string why;
    // A side that does not fit an `int32_t` becomes -1, which `checkedCopy` rejects as out of
    // range. Without this, a very large unsigned value could turn into an unrelated number in the
    // cast.
    const int64_t w = width > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int64_t>(width);
    const int64_t h = height > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int64_t>(height);
    // The copy is made before returning, so the caller's memory is not needed by the queued task.
    auto copy = quorvel::media::checkedCopy(data, w, h, static_cast<uint32_t>(format), size, why);
    if (!copy) {
        quorvel::engine::logExf(3, "<rtc>[E]|%p| lapi_register_input_local_video: frame dropped (%s)",
                                static_cast<void*>(nullptr), why.c_str());
        return;
    }
    QVRtcConnection::workQueue()->async([copy = std::move(*copy), w, h, format, rotation] {
        auto hub = QVRtcConnection::cameraHub();
        if (!hub) return;
        // Goes to the shared camera hub and not to a connection, so it does not depend on a
        // particular call.
        hub->inputVideoData(copy.data(), static_cast<uint64_t>(w), static_cast<uint64_t>(h),
                            static_cast<uint32_t>(format), copy.size(), rotation);
    });
}
}
