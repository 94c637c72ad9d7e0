// Two VP8 calls in one process with the media tap registered, against one call alone, in the
// same run. Each call is two engine peer connections on 127.0.0.1 (ICE, DTLS-SRTP, RTP/RTCP),
// video only, 640x480: a's camera is driven by its own thread, one frame at a time, the next frame
// as soon as b's renderer got the last one (or a's encoder skipped it), so a call runs as fast as
// its send and receive path let it. All nine hooks are registered with callbacks that return at
// once; the tap follows one remote stream, and every hooked step of both calls takes its one
// process-wide lock.
// Phase 1: call 1 alone for kWindow; phase 2: calls 1 and 2 together for kWindow; phase 3: both
// together again with every registration removed. Counters: alone_fps (call 1 alone), call1_fps
// and call2_fps (together), ratio1 and ratio2 (each against alone_fps), untapped1_fps and
// untapped2_fps (phase 3: what the cores alone leave each call), tap_video_calls (video callbacks
// the tap made in phases 1 and 2: it was in the path) and not_rendered (frames the encoder skipped
// or that never arrived, all phases). Reported, no goal: the ratios show what a second call costs
// a call with the tap's one lock shared; phase 3 tells the lock's part from the cores' part.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/tap/mediatap.h"
#include "tests/engine/codec_test_util.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;
constexpr int kDistinctFrames = 30;
constexpr auto kWindow = std::chrono::seconds(4);
constexpr auto kSetupWait = std::chrono::seconds(20);
// A frame neither rendered nor skipped within this time counts as lost, and the next one goes.
constexpr auto kFrameCap = std::chrono::seconds(1);

int32_t tapStart(void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void**) {
    return 0;
}
int32_t tapStop(void*, int32_t) { return 0; }
std::atomic<uint64_t> gTapVideoCalls{0};

int32_t tapEncoded(void*, int32_t, int32_t codec, int64_t, const uint8_t*, int32_t) {
    if (codec == 3) gTapVideoCalls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int32_t tapPcm(void*, int32_t, int32_t, int64_t, const int16_t*, int32_t) { return 0; }
int32_t tapYuv(void*, int32_t, int32_t, int64_t, int32_t, int32_t, int32_t, const uint8_t* const*, const int32_t*, int32_t) {
    gTapVideoCalls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
int32_t tapLocalStart(void*, int32_t, void**) { return 0; }

void registerTap(bool on) {
    if (on) {
        lapi_register_remote(nullptr, tapStart, tapStop, tapEncoded, tapEncoded, tapPcm, tapYuv);
        lapi_register_local_startstop(tapLocalStart, tapStop);
        lapi_register_local_videoraw(tapYuv);
        lapi_register_local_audioraw(tapPcm);
    } else {
        lapi_register_remote(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        lapi_register_local_startstop(nullptr, nullptr);
        lapi_register_local_videoraw(nullptr);
        lapi_register_local_audioraw(nullptr);
    }
}

template <class F>
std::pair<std::optional<SessionDescription>, std::string> awaitDescription(F start) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<SessionDescription> d;
    std::string e;
    start([&](std::optional<SessionDescription> desc, std::string error) {
        std::lock_guard<std::mutex> lock(m);
        d = std::move(desc);
        e = std::move(error);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kSetupWait, [&] { return done; })) return {std::nullopt, "no answer in time"};
    return {d, e};
}

std::string awaitSet(const std::function<void(SetDescriptionCallback)>& start) {
    return awaitDescription([&](auto cb) { start([cb](std::string error) { cb(std::nullopt, std::move(error)); }); })
        .second;
}

// Trickles candidates to the other side and keeps the streams the far end added.
class TapCallObserver : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;
    void onIceCandidate(const IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
    void onAddedStream(std::shared_ptr<MediaStream> stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        added_.push_back(std::move(stream));
        cv_.notify_all();
    }
    std::shared_ptr<VideoTrack> waitVideoTrack() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kSetupWait, [&] { return !added_.empty(); });
        if (added_.empty() || added_[0]->videoTracks().empty()) return nullptr;
        return added_[0]->videoTracks()[0];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<MediaStream>> added_;
};

class CountingRenderer : public VideoRenderer {
public:
    void renderFrame(const VideoFrame&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Until more than `seen` frames arrived, or 1 ms passed.
    bool waitBeyond(uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t count_ = 0;
};

// One call: a sends video to b.
struct TapCall {
    std::shared_ptr<EnginePeerConnectionFactory> fa, fb;
    std::shared_ptr<TapCallObserver> oa = std::make_shared<TapCallObserver>();
    std::shared_ptr<TapCallObserver> ob = std::make_shared<TapCallObserver>();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<VideoSource> camera = std::make_shared<VideoSource>();
    std::shared_ptr<CountingRenderer> renderer = std::make_shared<CountingRenderer>();
    std::shared_ptr<VideoTrack> remote;

    // Empty when the call is set up and b renders a's video.
    std::string setUp() {
        EngineFactoryOptions options{{"127.0.0.1"}, [] { return false; }, nullptr, false};
        fa = EnginePeerConnectionFactory::create(options);
        fb = EnginePeerConnectionFactory::create(options);
        if (fa) a = fa->createPeerConnection({}, {}, oa);
        if (fb) b = fb->createPeerConnection({}, {}, ob);
        if (!a || !b) return "peer connections not available";
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("ARDAMS");
        stream->addVideoTrack(VideoTrack::create(camera, "ARDAMSv0"));
        a->addStream(stream);
        auto offer = awaitDescription([&](auto cb) { a->createOffer({}, cb); });
        if (!offer.first) return "offer: " + offer.second;
        std::string error = awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); });
        if (error.empty()) error = awaitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); });
        if (!error.empty()) return error;
        auto answer = awaitDescription([&](auto cb) { b->createAnswer({}, cb); });
        if (!answer.first) return "answer: " + answer.second;
        error = awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); });
        if (error.empty()) error = awaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); });
        if (!error.empty()) return error;
        remote = ob->waitVideoTrack();
        if (!remote) return "no remote video track";
        remote->addRenderer(renderer);
        return {};
    }

    uint64_t skipped() const {
        auto s = dynamic_cast<MediaTransport&>(*a).videoSendStats();
        return s ? s->framesSkippedByEncoder + s->framesDroppedBeforeEncode : 0;
    }

    // Drives a's camera until `stop`, one frame at a time; returns the frames b rendered.
    uint64_t drive(const std::vector<std::shared_ptr<I420Buffer>>& frames, const std::atomic<bool>& stop,
                   uint64_t* lost) {
        uint64_t startCount = renderer->count();
        size_t index = 0;
        while (!stop.load()) {
            uint64_t seen = renderer->count();
            uint64_t skippedBefore = skipped();
            VideoFrame f;
            f.buffer = frames[index++ % frames.size()];
            f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            camera->deliverFrame(f);
            auto cap = Clock::now() + kFrameCap;
            for (;;) {
                if (renderer->waitBeyond(seen)) break;
                if (stop.load()) break;
                if (skipped() > skippedBefore || Clock::now() > cap) {
                    ++*lost;
                    break;
                }
            }
        }
        return renderer->count() - startCount;
    }

    // Whether a's video reaches b's renderer (the first key frame after set-up may take a while).
    bool flowing(const std::vector<std::shared_ptr<I420Buffer>>& frames) {
        auto deadline = Clock::now() + kSetupWait;
        size_t index = 0;
        while (renderer->count() == 0 && Clock::now() < deadline) {
            VideoFrame f;
            f.buffer = frames[index++ % frames.size()];
            f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            camera->deliverFrame(f);
            renderer->waitBeyond(0);
        }
        return renderer->count() > 0;
    }

    void close() {
        if (remote) remote->removeRenderer(renderer);
        if (a) a->close();
        if (b) b->close();
        a.reset();
        b.reset();
        fa.reset();
        fb.reset();
    }
};

// Frames per second of each call driven over kWindow, the calls run at once.
std::vector<double> runTogether(std::vector<TapCall*> calls, const std::vector<std::shared_ptr<I420Buffer>>& frames,
                                uint64_t* lost) {
    std::atomic<bool> stop{false};
    std::vector<uint64_t> rendered(calls.size(), 0), lostBy(calls.size(), 0);
    std::vector<std::thread> drivers;
    auto start = Clock::now();
    for (size_t i = 0; i < calls.size(); ++i)
        drivers.emplace_back([&, i] { rendered[i] = calls[i]->drive(frames, stop, &lostBy[i]); });
    std::this_thread::sleep_for(kWindow);  // the measuring window itself
    stop.store(true);
    for (auto& t : drivers) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> fps;
    for (size_t i = 0; i < calls.size(); ++i) {
        fps.push_back(static_cast<double>(rendered[i]) / seconds);
        *lost += lostBy[i];
    }
    return fps;
}

void MediaTapTwoVp8Calls(benchmark::State& state) {
    tap::resetForTesting();
    registerTap(true);
    std::vector<std::shared_ptr<I420Buffer>> frames;
    for (int i = 0; i < kDistinctFrames; ++i) frames.push_back(test::makeSyntheticFrame(kW, kH, i));
    TapCall one, two;
    std::string error = one.setUp();
    if (error.empty()) error = two.setUp();
    if (error.empty() && (!one.flowing(frames) || !two.flowing(frames))) error = "no video reached a renderer";
    if (!error.empty()) {
        one.close();
        two.close();
        registerTap(false);
        tap::resetForTesting();
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t lost = 0, tapVideoCalls = 0;
    double alone = 0, first = 0, second = 0;
    std::vector<double> untapped;
    for (auto _ : state) {
        gTapVideoCalls.store(0);
        alone = runTogether({&one}, frames, &lost)[0];
        auto together = runTogether({&one, &two}, frames, &lost);
        tapVideoCalls = gTapVideoCalls.load();
        first = together[0];
        second = together[1];
        registerTap(false);
        untapped = runTogether({&one, &two}, frames, &lost);
    }
    one.close();
    two.close();
    // The last reference of a connection may go from a task of its network thread, which then
    // ends on its own.
    auto gone = Clock::now() + kSetupWait;
    while (NetworkThread::running() > 0 && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    registerTap(false);
    tap::resetForTesting();
    state.counters["alone_fps"] = alone;
    state.counters["call1_fps"] = first;
    state.counters["call2_fps"] = second;
    state.counters["ratio1"] = alone > 0 ? first / alone : 0;
    state.counters["ratio2"] = alone > 0 ? second / alone : 0;
    state.counters["untapped1_fps"] = untapped.size() == 2 ? untapped[0] : 0;
    state.counters["untapped2_fps"] = untapped.size() == 2 ? untapped[1] : 0;
    state.counters["tap_video_calls"] = static_cast<double>(tapVideoCalls);
    state.counters["not_rendered"] = static_cast<double>(lost);
}
// One iteration: a window with call 1 alone, one with both calls, one with both and no tap.
BENCHMARK(MediaTapTwoVp8Calls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
