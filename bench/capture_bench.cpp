// Camera fan-out: one camera picture from the hub to the engine-side I420 frame of every
// registered capture object (hookers, the hand-over to each capture object's start thread, the
// NV12 -> I420 conversion), with 2 and 4 capture objects, against a raw libyuv NV12 -> I420 of
// the same picture as many times, measured in the same iteration.
// Limit: ratio <= 1.3 per delivered frame.
//
// Second argument: 1 when every capture object was started on the thread that runs the hub (no
// thread switch), 0 when each was started on an engine thread of its own (the hub then hands the
// picture to all of them at once and waits; the figure includes waking those threads).
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/base/enginethread.h"
#include "engine/video/vcapture.h"
#include "media/rtc/rtccamera.h"

using namespace quorvel;

namespace {

class NullSink : public engine::VideoRenderer {
public:
    void renderFrame(const engine::VideoFrame& f) override { last = f.buffer.get(); }
    const void* last = nullptr;
};

void runFanOut(benchmark::State& state, engine::EngineThread* hubThread) {
    const int objects = static_cast<int>(state.range(0));
    media::CaptureSession::setAutomaticFrames(false);
    auto queue = platform::DispatchQueue::createSerial("rtc.WorkQ");
    auto hub = media::RtcCameraHub::initWithQueue(queue);
    std::vector<std::unique_ptr<engine::EngineThread>> threads;
    std::vector<std::shared_ptr<engine::BridgeVideoSource>> sources;
    std::vector<rtc_vcapture_st*> objectsList;
    auto sink = std::make_shared<NullSink>();
    for (int i = 0; i < objects; ++i) {
        if (!hubThread) threads.push_back(std::make_unique<engine::EngineThread>("bench.capture" + std::to_string(i)));
        rtc_vcapture_st* v = rtc_vcapture_new();
        auto source = engine::BridgeVideoSource::create(v);
        source->addSink(sink);
        // The hub is used from this thread only: it stands for the work queue here.
        hub->syncAddCapturer(v, 640, 480, false);
        source->start(hubThread ? *hubThread : *threads.back(), 640, 480);
        sources.push_back(source);
        objectsList.push_back(v);
    }
    std::vector<engine::PixelBuffer> pictures;
    for (uint32_t i = 0; i < 8; ++i) pictures.push_back(media::SyntheticCameraDevice::makePicture(640, 480, i));
    // One destination per capture object, as each engine source converts into its own buffer.
    std::vector<std::shared_ptr<engine::I420Buffer>> dsts;
    for (int i = 0; i < objects; ++i) dsts.push_back(engine::I420Buffer::create(640, 480));

    double hubSeconds = 0, rawSeconds = 0;
    size_t n = 0;
    // The two runs take turns going first, so neither always finds the picture in the cache.
    auto hubRun = [&](const engine::PixelBuffer& p) { hub->captureOutputDidOutputSampleBuffer(p); };
    auto rawRun = [&](const engine::PixelBuffer& p) {
        for (int i = 0; i < objects; ++i) {
            auto& dst = dsts[static_cast<size_t>(i)];
            libyuv::NV12ToI420(p.planeY, p.strideY, p.planeUV, p.strideUV, dst->dataY(), dst->strideY(), dst->dataU(),
                               dst->strideU(), dst->dataV(), dst->strideV(), p.width, p.height);
            benchmark::DoNotOptimize(dst->dataY()[i]);
        }
    };
    for (auto _ : state) {
        const engine::PixelBuffer& p = pictures[n % pictures.size()];
        bool hubFirst = (n++ % 2) == 0;
        auto t0 = std::chrono::steady_clock::now();
        hubFirst ? hubRun(p) : rawRun(p);
        auto t1 = std::chrono::steady_clock::now();
        hubFirst ? rawRun(p) : hubRun(p);
        auto t2 = std::chrono::steady_clock::now();
        double first = std::chrono::duration<double>(t1 - t0).count();
        double second = std::chrono::duration<double>(t2 - t1).count();
        hubSeconds += hubFirst ? first : second;
        rawSeconds += hubFirst ? second : first;
    }
    const double frames = static_cast<double>(state.iterations()) * objects;
    state.counters["hub_us_per_frame"] = benchmark::Counter(1e6 * hubSeconds / frames);
    state.counters["raw_us_per_frame"] = benchmark::Counter(1e6 * rawSeconds / frames);
    state.counters["ratio"] = benchmark::Counter(hubSeconds / rawSeconds);
    for (size_t i = 0; i < sources.size(); ++i) {
        sources[i]->stop(hubThread ? *hubThread : *threads[i]);
        hub->syncRemoveCapturer(objectsList[i], false);
        rtc_vcapture_unref(objectsList[i]);
    }
    sources.clear();
    hub.reset();
}
void BM_CaptureFanOut(benchmark::State& state) {
    if (state.range(1) == 0) {
        runFanOut(state, nullptr);
        return;
    }
    // The whole run on one engine thread, which also starts every capture object.
    engine::EngineThread hubThread("bench.hub");
    hubThread.invoke([&] { runFanOut(state, &hubThread); });
}
// For reading the figures above: one empty task run on a sleeping engine thread and waited for
// (two thread wake-ups), the least a hand-over to another start thread costs.
void BM_EngineThreadHandOver(benchmark::State& state) {
    engine::EngineThread thread("bench.handover");
    std::function<void()> task = [] {};
    for (auto _ : state) thread.invoke(task);
}
BENCHMARK(BM_EngineThreadHandOver)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_CaptureFanOut)->Args({2, 1})->Args({4, 1})->Args({2, 0})->Args({4, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
