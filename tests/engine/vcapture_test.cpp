#include "engine/video/vcapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/enginethread.h"
#include "engine/video/glrenderer.h"
#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using test::LogCollector;

class FrameCounter : public VideoRenderer {
public:
    void renderFrame(const VideoFrame& f) override {
        std::lock_guard<std::mutex> lock(m);
        frames.push_back(f);
        threads.push_back(EngineThread::current());
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return frames.size();
    }
    std::mutex m;
    std::vector<VideoFrame> frames;
    std::vector<EngineThread*> threads;
};

TEST(VCapture, FormatsAndIntervals) {
    rtc_vcapture_st* v = rtc_vcapture_new();
    auto formats = vcaptureFormats(v);
    ASSERT_EQ(formats.size(), 4u);
    const int sizes[4][2] = {{352, 288}, {640, 480}, {1280, 720}, {1920, 1080}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(formats[i], (VideoFormat{sizes[i][0], sizes[i][1], 66666666, kFourccNV12}));
    }
    rtc_vcapture_clear_formats(v);
    rtc_vcapture_add_format(v, 640, 480, 0, 0);
    rtc_vcapture_add_format(v, 640, 480, 30, 0);
    rtc_vcapture_add_format(v, 640, 480, 30, kFourccI420);
    formats = vcaptureFormats(v);
    ASSERT_EQ(formats.size(), 3u);  // duplicates stay
    EXPECT_EQ(formats[0], (VideoFormat{640, 480, 100000, kFourccNV12}));
    EXPECT_EQ(formats[1].intervalNs, 33333333);
    EXPECT_EQ(formats[2].fourcc, kFourccI420);
    EXPECT_EQ(kFourccNV12, 842094158u);
    rtc_vcapture_unref(v);
}

TEST(VCapture, ObjectLivesWhileTheBridgeHoldsItAndExtraUnrefIsIgnored) {
    LogCollector log;
    int64_t liveBefore = vcaptureLiveCount();
    rtc_vcapture_st* v = rtc_vcapture_new();
    auto source = BridgeVideoSource::create(v);
    EXPECT_EQ(vcaptureRefCount(v), 2);
    rtc_vcapture_unref(v);  // the creator's reference
    EXPECT_EQ(vcaptureRefCount(v), 1);
    EXPECT_FALSE(log.contains("rtc_vcapture_free["));
    EXPECT_EQ(source->getCapturerObj(), v);
    char expected[64];
    std::snprintf(expected, sizeof expected, "rtc_vcapture_free[%p]", static_cast<void*>(v));
    source.reset();
    EXPECT_TRUE(log.contains(expected));
    EXPECT_EQ(vcaptureLiveCount(), liveBefore);
    // A drop more than was taken: logged and ignored, no crash.
    rtc_vcapture_unref(v);
    EXPECT_TRUE(log.contains("extra unref ignored"));
}

TEST(VCapture, FramesReachTheSourceOnlyWhileStartedAndOnTheStartThread) {
    LogCollector log;
    EngineThread worker("capture.worker");
    rtc_vcapture_st* v = rtc_vcapture_new();
    auto source = BridgeVideoSource::create(v);
    auto sink = std::make_shared<FrameCounter>();
    source->addSink(sink);
    auto nv12 = NV12Buffer::create(64, 48);
    for (int i = 0; i < 64 * 48; ++i) nv12->dataY()[i] = static_cast<uint8_t>(i);
    const size_t size = 64 * 48 * 3 / 2;
    rtc_vcapture_input_frame(v, 64, 48, kFourccNV12, nv12->dataY(), size, 0);  // before Start: dropped
    EXPECT_EQ(sink->count(), 0u);

    ASSERT_TRUE(source->start(worker, 640, 480));
    EXPECT_TRUE(source->capturer()->IsRunning());
    EXPECT_EQ(source->capturer()->captureFormat()->width, 640);
    EXPECT_TRUE(log.contains("thread=capture.worker"));
    EXPECT_FALSE(source->start(worker));  // running already
    EXPECT_TRUE(log.contains("cap-bridge-start: already running capture, return fail"));

    // From another thread: the call blocks until the start thread delivered the frame.
    rtc_vcapture_input_frame(v, 64, 48, kFourccNV12, nv12->dataY(), size, 0);
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->threads[0], &worker);
    EXPECT_EQ(sink->frames[0].width(), 64);
    EXPECT_EQ(sink->frames[0].buffer->dataY()[65], 65);
    // From the start thread itself: delivered without a thread switch.
    worker.invoke([&] { rtc_vcapture_input_frame(v, 64, 48, kFourccNV12, nv12->dataY(), size, 90); });
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->frames[1].width(), 48);  // rotated
    // A frame shorter than its size claims is dropped, not read beyond its end.
    rtc_vcapture_input_frame(v, 64, 48, kFourccNV12, nv12->dataY(), size - 1, 0);
    EXPECT_EQ(sink->count(), 2u);
    EXPECT_EQ(source->droppedFrames(), 1u);

    // Formats added later take effect at the next start; a stopped bridge starts again.
    rtc_vcapture_add_format(v, 320, 240, 10, 0);
    EXPECT_EQ(source->capturer()->supportedFormats().size(), 4u);
    source->stop(worker);
    rtc_vcapture_input_frame(v, 64, 48, kFourccNV12, nv12->dataY(), size, 0);
    EXPECT_EQ(sink->count(), 2u);
    ASSERT_TRUE(source->start(worker, 320, 240));
    EXPECT_EQ(source->capturer()->supportedFormats().size(), 5u);
    EXPECT_EQ(source->capturer()->captureFormat()->width, 320);
    source->stop(worker);
    rtc_vcapture_unref(v);
}

// An invoked task runs after the tasks posted before it, whichever half of invoke is used:
// callers invoke an empty task to know that what they posted has run.
TEST(EngineThreadOrder, AnInvokedTaskRunsAfterWhatWasPostedBeforeIt) {
    EngineThread worker("order.worker");
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false;
    std::vector<std::string> order;
    auto record = [&](const char* what) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(what);
    };
    // The worker is held busy so that everything below is queued before any of it runs.
    worker.post([&] {
        std::unique_lock<std::mutex> lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started; });
    }
    worker.post([&] { record("posted 1"); });
    std::function<void()> first = [&] { record("invoked 1"); };
    EngineThread::Ticket ticket{&first};
    worker.invokeAsync(ticket);
    worker.post([&] { record("posted 2"); });
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
    }
    cv.notify_all();
    worker.wait(ticket);
    worker.invoke([&] { record("invoked 2"); });
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"posted 1", "invoked 1", "posted 2", "invoked 2"}));
}

TEST(VCapture, HookersAreAllCalledAndAnyOfThemTakesThePicture) {
    clearHookersForTests();
    static int calls[2];
    static int answer[2];
    calls[0] = calls[1] = 0;
    answer[0] = answer[1] = 0;
    lapi_register_local_platform_video(&calls[0], [](void* u, void*, const void*) {
        ++*static_cast<int*>(u);
        return answer[0];
    });
    lapi_register_local_platform_video(&calls[1], [](void* u, void*, const void*) {
        ++*static_cast<int*>(u);
        return answer[1];
    });
    lapi_register_local_platform_video(nullptr, nullptr);  // not registered
    PixelBuffer picture;
    EXPECT_EQ(gCallHookers(nullptr, &picture), 0);
    answer[0] = 1;
    EXPECT_EQ(gCallHookers(nullptr, &picture), 1);
    EXPECT_EQ(calls[0], 2);
    EXPECT_EQ(calls[1], 2);  // called even after the first took it
    clearHookersForTests();
}

TEST(GLRenderer, MirrorIsUploadedOnceAtTheNextDrawnFrame) {
    LogCollector log;
    OpenGLVideoRenderer r;
    VideoFrame f1{I420Buffer::create(8, 8), 1, 0};
    VideoFrame f2{I420Buffer::create(8, 8), 2, 0};
    EXPECT_FALSE(r.drawFrame(f1));  // before set-up nothing is drawn
    ASSERT_TRUE(r.setupGL());
    r.setHorizontallyMirror(true);
    r.setHorizontallyMirror(true);
    EXPECT_EQ(r.vertexUploads(), 0u);  // no frame, no upload
    ASSERT_TRUE(r.drawFrame(f1));
    EXPECT_EQ(r.vertexUploads(), 1u);
    EXPECT_EQ(r.uploadedVertices(), OpenGLVideoRenderer::kMirroredVertices);
    EXPECT_EQ(log.count("renderer doSetVertices horizontallyMirror=1, origin=[drawFrame]"), 1u);
    // The frame drawn last is not drawn again and does not apply a pending change.
    r.setHorizontallyMirror(false);
    EXPECT_FALSE(r.drawFrame(f1));
    EXPECT_EQ(r.vertexUploads(), 1u);
    ASSERT_TRUE(r.drawFrame(f2));
    EXPECT_EQ(r.vertexUploads(), 2u);
    EXPECT_EQ(r.uploadedVertices(), OpenGLVideoRenderer::kNormalVertices);
    EXPECT_EQ(r.framesDrawn(), 2u);
}

}  // namespace
}  // namespace quorvel::engine
