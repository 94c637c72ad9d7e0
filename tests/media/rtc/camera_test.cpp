/*
 * Tests the camera path from a synthetic device through the capture session and the hub to the
 * capture objects, and the camera's own controls, pictures and format choice. The fixture turns
 * automatic frames off and uses a manual clock, so frames appear when capture() asks for them. The
 * camera and hub are worked on a serial queue, which run() enters and waits for. Frames carry a
 * counter that CounterSink reads back, so tests can tell dropped, repeated and fresh frames apart.
 * Device list, hookers and session switches are process-wide and are put back after each fixture
 * test.
 */
#include "media/rtc/rtccamera.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "engine/base/enginethread.h"
#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "media/rtc/orientation.h"

namespace quorvel::media {
namespace {

using engine::BridgeVideoSource;
using engine::EngineThread;

// Frames of one capture object as the engine receives them: the counter of each.
class CounterSink : public engine::VideoRenderer {
public:
    void renderFrame(const engine::VideoFrame& f) override {
        // Frames are delivered on other threads than the one the test reads from, so the list is
        // guarded here and copied under the same lock in all().
        std::lock_guard<std::mutex> lock(m);
        counters.push_back(SyntheticCameraDevice::readCounter(f.buffer->dataY(), f.buffer->strideY(), f.width(),
                                                             f.height()));
        width = f.width();
        height = f.height();
    }
    std::vector<int64_t> all() {
        std::lock_guard<std::mutex> lock(m);
        return counters;
    }
    std::mutex m;
    std::vector<int64_t> counters;
    int width = 0, height = 0;
};

// Work on hub_ and on cameras goes through run(), because their sync methods expect to be on
// queue_. EXPECT and ASSERT work inside it as well.
class CameraTest : public testing::Test {
protected:
    void SetUp() override {
        // With automatic frames on, pictures would arrive in real time and the frame counts below
        // would not be exact.
        CaptureSession::setAutomaticFrames(false);
        SyntheticCameraDevice::resetDevices();
        queue_ = platform::DispatchQueue::createSerial("rtc.WorkQ");
    }
    void TearDown() override {
        // The hub is released on the queue it works on, while that queue still exists, and before
        // the process-wide switches are put back.
        run([&] { hub_.reset(); });
        CaptureSession::setAutomaticFrames(true);
        CaptureSession::setSeparatePlanes(false);
        SyntheticCameraDevice::resetDevices();
        engine::clearHookersForTests();
    }
    // Runs `f` on the work queue and waits for it.
    template <class F>
    void run(F&& f) {
        // Waiting makes it sound for f to use the caller's locals by reference. Calling run() from
        // the queue itself would block forever, as the queue is serial. An ASSERT failing in f
        // leaves f alone, so the promise is still fulfilled and the test body goes on.
        std::promise<void> done;
        queue_->async([&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }
    // Captures `n` frames 1/fps apart on the manual clock.
    void capture(int n, int fps = 30) {
        // The clock moves before the frame is taken, so frames have distinct times. At 30 fps the
        // step is 33333333 ns, and 90 frames span just under 3 s. The hub must have an open
        // session.
        for (int i = 0; i < n; ++i) {
            clock_->advanceNs(1000000000LL / fps);
            run([&] { hub_->syncGetCaptureSession()->captureFrame(); });
        }
    }
    // Declared first and so destroyed last: the manual clock is in place for as long as the queue
    // and the hub exist.
    engine::ScopedManualMediaClock clock_;
    platform::DispatchQueuePtr queue_;
    std::shared_ptr<RtcCameraHub> hub_;
};

TEST_F(CameraTest, AFrameRateSetBeforeTheCameraOpensHoldsForIt) {
    // The call options and the process defaults set the rate before any call opened a camera.
    rtc_vcapture_st* v = rtc_vcapture_new();
    int32_t opened = -1, changed = -1;
    run([&] {
        hub_ = RtcCameraHub::initWithQueue(queue_);
        // There is no camera yet, so the hub has to remember 15 and hand it over on opening. The
        // later 10 is set with the camera open and must reach it at once.
        hub_->syncSetFrameRate(15);
        ASSERT_TRUE(hub_->syncAddCapturer(v, 640, 480, false));
        opened = hub_->syncGetCamera()->syncGetFrameRate();
        hub_->syncSetFrameRate(10);
        changed = hub_->syncGetCamera()->syncGetFrameRate();
        hub_->syncRemoveCapturer(v, false);
    });
    rtc_vcapture_unref(v);
    EXPECT_EQ(opened, 15);
    EXPECT_EQ(changed, 10);
}

TEST_F(CameraTest, HubFeedsTwoCaptureObjectsStartedOnTwoThreadsAtTheFrameRateLimit) {
    EngineThread one("capture.one"), two("capture.two");
    rtc_vcapture_st* v1 = rtc_vcapture_new();
    rtc_vcapture_st* v2 = rtc_vcapture_new();
    auto s1 = BridgeVideoSource::create(v1);
    auto s2 = BridgeVideoSource::create(v2);
    auto k1 = std::make_shared<CounterSink>(), k2 = std::make_shared<CounterSink>();
    s1->addSink(k1);
    s2->addSink(k2);
    bool added = false;
    run([&] {
        hub_ = RtcCameraHub::initWithQueue(queue_);
        // The order counts: the first registration opens the camera at 640 x 480 on the front
        // side, and the second one's 1280 x 720 and back camera change nothing.
        added = hub_->syncAddCapturer(v1, 640, 480, false) && hub_->syncAddCapturer(v2, 1280, 720, true);
    });
    ASSERT_TRUE(added);
    EXPECT_EQ(engine::vcaptureFormats(v1).size(), 4u);
    // One second divided by 15 and rounded down to whole nanoseconds.
    EXPECT_EQ(engine::vcaptureFormats(v1)[0].intervalNs, 66666666);
    // Each source is started on a thread of its own and later stopped on that same thread.
    ASSERT_TRUE(s1->start(one, 640, 480));
    ASSERT_TRUE(s2->start(two, 640, 480));
    run([&] {
        EXPECT_EQ(hub_->syncGetFormat()->width(), 640);  // the first registration opened it
        EXPECT_FALSE(hub_->syncGetCamera()->syncGetUseBackCamera());
        hub_->syncGetCamera()->syncSetFrameRate(20);
    });
    // 90 frames in 3 s under a limit of 20 per second leave about 60. The tolerance of 3 allows
    // for the measured rate settling at the start.
    capture(90);  // 3 s at 30 fps
    for (auto* sink : {k1.get(), k2.get()}) {
        auto counters = sink->all();
        EXPECT_NEAR(static_cast<double>(counters.size()), 60.0, 3.0);
        // Dropping leaves gaps in the counters, but a frame must not come twice or out of order.
        for (size_t i = 1; i < counters.size(); ++i) ASSERT_GT(counters[i], counters[i - 1]);
        EXPECT_EQ(sink->width, 640);
        EXPECT_EQ(sink->height, 480);
    }
    // The limit is applied before the frames are shared out, so both capture objects get the very
    // same ones.
    EXPECT_EQ(k1->all(), k2->all());

    // A hooker answering 1 starves both.
    static std::atomic<int> hooked{0};
    // The hooker is a lambda without captures, so its counter is static and has to be reset in
    // case the test runs again in one process.
    hooked = 0;
    lapi_register_local_platform_video(nullptr, [](void*, void*, const void* p) {
        ++hooked;
        // Answering 1 just for a width of 640 also shows that the pointer handed over really is
        // the pixel buffer.
        return static_cast<const engine::PixelBuffer*>(p)->width == 640 ? 1 : 0;
    });
    size_t before = k1->all().size();
    // At 10 fps the limit of 20 drops nothing, so the hooker sees all 15 frames. The count is 15
    // and not 30: it is asked once per frame, not once per capture object.
    capture(15, 10);
    EXPECT_EQ(hooked.load(), 15);
    EXPECT_EQ(k1->all().size(), before);
    EXPECT_EQ(k2->all().size(), before);
    engine::clearHookersForTests();

    // Freezing repeats one frame until unfrozen.
    std::vector<std::pair<bool, bool>> answers;  // (asked, changed)
    run([&] {
        auto cam = hub_->syncGetCamera();
        // A rate of 0 lifts the limit, so the next five captures are all delivered and can be
        // compared.
        cam->syncSetFrameRate(0);
        cam->syncFreezeVideo(true, [&](bool changed, RtcErrorPtr e) {
            EXPECT_FALSE(e);
            answers.push_back({true, changed});
        });
        // Freezing again while frozen succeeds but reports that nothing changed.
        cam->syncFreezeVideo(true, [&](bool changed, RtcErrorPtr) { answers.push_back({true, changed}); });
    });
    capture(5);
    auto frozen = k1->all();
    ASSERT_GE(frozen.size(), 5u);
    // Counters had been strictly rising, so five equal ones at the end must be the five frames
    // just captured, each repeating the frozen picture.
    for (size_t i = frozen.size() - 4; i < frozen.size(); ++i) EXPECT_EQ(frozen[i], frozen[frozen.size() - 5]);
    run([&] {
        hub_->syncGetCamera()->syncFreezeVideo(false, [&](bool changed, RtcErrorPtr) {
            answers.push_back({false, changed});
        });
    });
    capture(2);
    auto live = k1->all();
    EXPECT_GT(live.back(), frozen.back());
    EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}, {false, true}}));

    // The sources are stopped before the hub lets go of their capture objects.
    s1->stop(one);
    s2->stop(two);
    run([&] {
        hub_->syncRemoveCapturer(v1, false);
        EXPECT_TRUE(hub_->syncGetCamera());
        hub_->syncRemoveCapturer(v2, false);
        EXPECT_FALSE(hub_->syncGetCamera());  // the last one left: closed
    });
    // Gives back the reference that rtc_vcapture_new handed to the test; the hub's own went with
    // the removal.
    rtc_vcapture_unref(v1);
    rtc_vcapture_unref(v2);
}

TEST_F(CameraTest, PicturesWithSeparatePlanesReachTheCaptureObjectsAsOneBlock) {
    // A process-wide switch, set before the camera opens and turned off again in TearDown.
    CaptureSession::setSeparatePlanes(true);
    EngineThread worker("capture.sep");
    rtc_vcapture_st* v = rtc_vcapture_new();
    auto source = BridgeVideoSource::create(v);
    auto sink = std::make_shared<CounterSink>();
    source->addSink(sink);
    run([&] {
        hub_ = RtcCameraHub::initWithQueue(queue_);
        ASSERT_TRUE(hub_->syncAddCapturer(v, 352, 288, false));
    });
    ASSERT_TRUE(source->start(worker, 352, 288));
    capture(3);
    // No rate limit was set, so all three frames arrive. Reading the right counters also shows
    // that the luma rows survived being put together.
    EXPECT_EQ(sink->all(), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(sink->width, 352);
    source->stop(worker);
    rtc_vcapture_unref(v);
}

TEST_F(CameraTest, RegistrationKeepsOneReferenceAndTheCameraOpenOnRequest) {
    rtc_vcapture_st* v = rtc_vcapture_new();
    rtc_vcapture_st* other = rtc_vcapture_new();
    run([&] {
        hub_ = RtcCameraHub::initWithQueue(queue_);
        ASSERT_TRUE(hub_->syncAddCapturer(v, 0, 0, false));
        ASSERT_TRUE(hub_->syncAddCapturer(v, 1920, 1080, true));  // again: one entry, one reference
        EXPECT_EQ(hub_->capturerCount(), 1u);
        // One reference is the test's from rtc_vcapture_new and one the hub's. The second
        // registration adds none, so a single removal brings the count back to 1.
        EXPECT_EQ(engine::vcaptureRefCount(v), 2);
        EXPECT_EQ(hub_->syncGetFormat()->width(), 640);  // size of 0 x 0 opens at 640 x 480
        hub_->syncRemoveCapturer(other, false);  // not registered: nothing
        EXPECT_TRUE(hub_->syncGetCamera());
        // The flag keeps the camera running with nobody registered, while the reference is still
        // given back.
        hub_->syncRemoveCapturer(v, true);  // kept open
        ASSERT_TRUE(hub_->syncGetCamera());
        EXPECT_TRUE(hub_->syncGetCamera()->isRunning());
        EXPECT_TRUE(hub_->syncGetCaptureSession());
        EXPECT_EQ(engine::vcaptureRefCount(v), 1);
        // The open camera is taken as it is, so the size stays 640 x 480 although 1280 x 720 is
        // asked for. Removing without the flag then closes it.
        ASSERT_TRUE(hub_->syncAddCapturer(v, 1280, 720, false));  // reuses the open camera
        EXPECT_EQ(hub_->syncGetFormat()->width(), 640);
        hub_->syncRemoveCapturer(v, false);
        EXPECT_FALSE(hub_->syncGetCamera());
        EXPECT_FALSE(hub_->syncGetCaptureSession());
    });
    rtc_vcapture_unref(v);
    rtc_vcapture_unref(other);
}

TEST_F(CameraTest, OpeningFailsWithoutBothCamerasAndCloseTwiceSaysNotStarted) {
    engine::ScopedLogSettings restore;
    // Opening needs a front and a back device, so a list with just one makes it fail even though
    // the front camera is the one wanted.
    SyntheticCameraDevice::setDevices({SyntheticCameraDevice::create(CameraPosition::Front, "front only")});
    rtc_vcapture_st* v = rtc_vcapture_new();
    run([&] {
        hub_ = RtcCameraHub::initWithQueue(queue_);
        EXPECT_FALSE(hub_->syncAddCapturer(v, 640, 480, false));
        // A failed opening leaves no trace: no entry in the hub and no reference kept on the
        // capture object.
        EXPECT_EQ(hub_->capturerCount(), 0u);
        EXPECT_EQ(engine::vcaptureRefCount(v), 1);
        auto cam = RtcCamera::initWithQueue(queue_);
        std::string error;
        // The callback runs before the call returns, which is why error can be checked on the next
        // line. The same holds for the failing close and picture calls below.
        EXPECT_FALSE(cam->syncOpenWithWidth(640, 480, [&](auto s, RtcErrorPtr e) {
            EXPECT_FALSE(s);
            error = e->localizedDescription;
            EXPECT_EQ(e->domain, "com.qv.rtc.error");
            EXPECT_EQ(e->code, -1);
        }));
        EXPECT_EQ(error, "fail to open camera");
        cam->syncClose([&](RtcErrorPtr e) { error = e ? e->localizedDescription : ""; });
        EXPECT_EQ(error, "NOT start yet");
        cam->takePicture("/tmp", [&](std::string path, RtcErrorPtr e) {
            EXPECT_EQ(path, "");
            error = e->localizedDescription;
        });
        EXPECT_EQ(error, "NOT start");
    });
    rtc_vcapture_unref(v);
}

TEST_F(CameraTest, DeviceControls) {
    std::shared_ptr<RtcCamera> cam;
    run([&] {
        cam = RtcCamera::initWithQueue(queue_);
        ASSERT_TRUE(cam->syncOpenWithWidth(640, 480, nullptr));
        std::string again;
        // Opening twice still returns true because the camera is open; the callback alone tells
        // that it was already started.
        EXPECT_TRUE(cam->syncOpenWithWidth(640, 480, [&](auto, RtcErrorPtr e) { again = e->localizedDescription; }));
        EXPECT_EQ(again, "already start");
        auto dev = cam->currentDevice();
        EXPECT_EQ(dev->position(), CameraPosition::Front);
        EXPECT_TRUE(cam->syncGetTorchSupport());
        EXPECT_TRUE(cam->syncSwitchTorchOn(true));
        EXPECT_EQ(dev->torchMode(), 1);
        // Factors are clamped to the device's range: 0.5 becomes 1.0, and 100 becomes the maximum.
        EXPECT_TRUE(cam->syncZoomWithFactor(0.5));
        EXPECT_EQ(dev->zoomFactor(), 1.0);
        EXPECT_TRUE(cam->syncZoomWithFactor(100));
        EXPECT_EQ(dev->zoomFactor(), dev->maxZoomFactor());
        EXPECT_EQ(dev->zoomRate(), 10.0);
        // A mode of -1 leaves that setting as it is, so focus changes to 1 while exposure keeps
        // its 2.
        EXPECT_TRUE(cam->syncInterestAt({0.2, 0.3}, 1, -1, true));
        EXPECT_EQ(dev->focusPointOfInterest(), (Point{0.2, 0.3}));
        EXPECT_EQ(dev->focusMode(), 1);
        EXPECT_EQ(dev->exposureMode(), 2);  // left alone
        EXPECT_TRUE(dev->subjectAreaChangeMonitoringEnabled());
        EXPECT_TRUE(cam->syncSwitchCamera());
        EXPECT_EQ(cam->currentDevice()->position(), CameraPosition::Back);
        // With the device refusing its configuration lock, the controls must return false. The
        // refusal is lifted again because the steps below still change this device.
        cam->currentDevice()->setRefuseLock(true);
        EXPECT_FALSE(cam->syncSwitchTorchOn(true));
        EXPECT_FALSE(cam->syncInterestAt({0.5, 0.5}, 1, 1, true));
        cam->currentDevice()->setRefuseLock(false);
    });
    // A subject-area change on the device's own thread is handled on the work queue.
    auto dev = cam->captureSession()->currentInput();
    dev->simulateSubjectAreaChange();
    // The queue runs tasks in order, so an empty task returns only after the change posted before
    // it has been handled.
    run([&] {});
    EXPECT_EQ(dev->focusMode(), 2);
    EXPECT_EQ(dev->focusPointOfInterest(), (Point{0.5, 0.5}));
    EXPECT_FALSE(dev->subjectAreaChangeMonitoringEnabled());
    // The camera is closed and its last reference dropped on the work queue, like its other calls.
    run([&] { cam->syncClose(nullptr); cam.reset(); });
}

TEST_F(CameraTest, OrientationOfTheVideoConnectionFollowsTheDevice) {
    int device = 5;  // face up before any notification: portrait
    // The provider reads the local variable by reference, so it is removed at the end of the test
    // before that variable goes away.
    Orientation::setDeviceOrientationProvider([&] { return device; });
    std::shared_ptr<RtcCamera> cam;
    run([&] {
        cam = RtcCamera::initWithQueue(queue_);
        ASSERT_TRUE(cam->syncOpenWithWidth(640, 480, nullptr));
        EXPECT_EQ(cam->captureSession()->videoOrientation(), 1);
    });
    // (device orientation after a notification) -> video orientation.
    const std::pair<int, int> steps[] = {{3, 3}, {4, 4}, {6, 4}, {0, 4}, {2, 2}, {9, 1}};
    // The steps build on each other: 3, 4 and 2 map to themselves, 6 and 0 keep the 4 from the
    // step before, and the unknown 9 falls back to 1.
    for (auto [d, expected] : steps) {
        device = d;
        Orientation::postDeviceOrientationChange();
        run([] {});  // the change is handled on the work queue
        EXPECT_EQ(cam->captureSession()->videoOrientation(), expected) << d;
    }
    run([&] { cam->syncClose(nullptr); cam.reset(); });
    Orientation::setDeviceOrientationProvider(nullptr);
}

TEST_F(CameraTest, TakePictureIntoAMissingFolderWritesAJpegOfTheFormatSize) {
    char tmpl[] = "/tmp/campic_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Two levels are missing, so the folder and its parent both have to be created.
    std::string dir = std::string(tmpl) + "/new/pictures";
    std::shared_ptr<RtcCamera> cam;
    // Pictures are finished after run() has returned, so the results come through promises. Both
    // are waited for before the camera is closed.
    std::promise<std::pair<std::string, RtcErrorPtr>> result, second;
    run([&] {
        cam = RtcCamera::initWithQueue(queue_);
        ASSERT_TRUE(cam->syncOpenWithWidth(1280, 720, nullptr));
        cam->takePicture(dir, [&](std::string path, RtcErrorPtr e) { result.set_value({path, e}); });
        // Asked for in the same task as the first, so the two pictures are likely to share a time
        // and must still get different names.
        cam->takePicture(dir, [&](std::string path, RtcErrorPtr e) { second.set_value({path, e}); });
    });
    auto [path, error] = result.get_future().get();
    auto [path2, error2] = second.get_future().get();
    ASSERT_FALSE(error) << error->localizedDescription;
    ASSERT_FALSE(error2);
    EXPECT_NE(path, path2);
    EXPECT_EQ(path.rfind(dir + "/", 0), 0u);
    EXPECT_EQ(path.substr(path.size() - 4), ".jpg");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Picture and folder are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // libjpeg needs its error handler in place before the decompressor is created. Only the header
    // is read, which is enough for the size.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(cinfo.image_width, 1280u);
    EXPECT_EQ(cinfo.image_height, 720u);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    run([&] { cam->syncClose(nullptr); cam.reset(); });
    std::filesystem::remove_all(tmpl);
}

TEST(CameraPictures, TakenNamesGetANumberAndLinksAreNotFollowed) {
    char tmpl[] = "/tmp/campic_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string outside = dir + "/outside.txt";
    { FILE* f = std::fopen(outside.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
    { FILE* f = std::fopen((dir + "/pic.jpg").c_str(), "w"); std::fclose(f); }
    // The name pic-1.jpg is a link to a file outside the numbering. It has to count as taken, and
    // nothing may be written through it.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/pic-1.jpg").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/pic.part").c_str()), 0);  // a planted temporary name
    std::string error;
    std::vector<uint8_t> bytes{0xFF, 0xD8, 0xFF, 0xD9};
    // The temporary file must be newly created: a name that exists already, even as a link, ends
    // the call with an empty path and an error text.
    EXPECT_EQ(writePicture(dir, "pic", bytes, error), "");  // the temporary name is refused
    EXPECT_FALSE(error.empty());
    ASSERT_EQ(unlink((dir + "/pic.part").c_str()), 0);
    error.clear();
    // pic.jpg and pic-1.jpg are both taken, so the number goes on to 2.
    EXPECT_EQ(writePicture(dir, "pic", bytes, error), dir + "/pic-2.jpg");
    EXPECT_EQ(error, "");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/pic-2.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_NE(access((dir + "/pic.part").c_str(), F_OK), 0);  // the temporary file is gone
    FILE* f = std::fopen(outside.c_str(), "r");
    char text[8] = {};
    // Four bytes are read into a zeroed buffer of eight, so the text is terminated. The link's
    // target must still hold its old content.
    ASSERT_EQ(std::fread(text, 1, 4, f), 4u);
    std::fclose(f);
    EXPECT_STREQ(text, "keep");
    std::filesystem::remove_all(tmpl);
}

TEST(CameraFormats, ChoiceOfFormatAndFrameRateWindow) {
    struct Choice {
        int32_t w, h, expectW, expectH;
    };
    const Choice choices[] = {{640, 480, 640, 480},  {1280, 720, 1280, 720}, {960, 540, 1280, 720},
                              {320, 240, 352, 288},  {800, 600, 640, 480},   {480, 640, 640, 480},
                              {720, 1280, 640, 480}, {0, 0, 640, 480},       {-5, 100, 640, 480},
                              {1920, 1080, 1920, 1080}, {100000, 100000, 1920, 1080}, {2147483647, 1, 1920, 1080}};
    // The choice is not plain rounding: 960 x 540 goes up to 1280 x 720, while 800 x 600 goes down
    // to 640 x 480. Sizes of zero or below give 640 x 480. For 100000 x 100000 the product is
    // 10000000000, beyond 32 bits, and must still give the largest format.
    for (const auto& c : choices) {
        auto f = getBestFormatForWidthHeigth(c.w, c.h);
        EXPECT_EQ(f->width(), c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(f->height(), c.expectH) << c.w << "x" << c.h;
    }

    // The frame-rate window: (sample times, query time) -> rate; a limit of 20 drops a frame when
    // the rate is above 20.
    struct Rate {
        std::vector<int64_t> samples;
        int64_t at;
        bool drop;
        double rate;
    };
    const Rate rates[] = {
        {{1000}, 1033, false, 1000.0 / 33},  // 30.3 > 20: a frame 33 ms after one sample is dropped
        {{1000}, 1050, false, 20.0},         // 20 is not above 20: accepted
        {{}, 1000, true, 0.0},
        {{1000}, 1000, false, 0.0},                     // span below 1
        {{0, 500, 1000}, 1900, true, 1000.0 * 1 / 900},   // the two oldest expired
        {{0, 500}, -1, false, 2.0 * 1000 / 500},        // a negative time takes the newest sample's
    };
    // With the samples 0, 500 and 1000 asked at 1900, the ages are 1900, 1400 and 900; the window
    // of 1000 keeps one, giving 1000 / 900 or about 1.11. With 0 and 500 asked at -1, the time
    // becomes 500, and two samples over 500 ms give 4.
    for (const auto& r : rates) {
        AverageWindow w(1000);
        // Each sample weighs 1.0, so the sum in the window is the number of frames.
        for (int64_t t : r.samples) w.update(t, 1.0, false);
        EXPECT_NEAR(w.rate(r.at, r.drop), r.rate, 1e-9) << r.at;
    }
}

}  // namespace
}  // namespace quorvel::media
