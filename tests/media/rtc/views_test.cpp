/*
 * Tests the local and remote call views without a screen: frames and sizes go in, and layout,
 * mirroring, gestures and draw counters are read back. Many setters hand their work to the main
 * queue, so the tests call MainQueue::drain() between a change and the check of its effect. The
 * geometry checks work out how a video rectangle is fitted into or spread over a 300 by 300 view,
 * then map points between view, layer and 0 to 1 ratio coordinates. The local view reports taps
 * and pinches to a fake that records them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "engine/base/rtclog.h"
#include "media/rtc/QVCallLocalView.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/rtc/orientation.h"
#include "media/rtc/syntheticcamera.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace quorvel::media {
namespace {

using platform::MainQueue;

// Takes the main queue away from its own thread, so that queued work runs on the test's thread
// when the queue is drained. The interface orientation comes from a field that a test can change
// at any time.
class ViewTest : public testing::Test {
protected:
    void SetUp() override {
        MainQueue::setOwnThread(false);
        Orientation::setInterfaceOrientationProvider([this] { return orientation_; });
    }
    // The order matters: leftover work runs while the fixture and its orientation provider still
    // exist, then the queue gets its thread back. The provider captures this, so it must be gone
    // before the object is.
    void TearDown() override {
        MainQueue::drain();
        MainQueue::setOwnThread(true);
        Orientation::setInterfaceOrientationProvider(nullptr);
    }
    int orientation_ = 1;
};

// The pixels are not set, as the tests look at sizes and counts and not at the picture.
engine::VideoFrame frameAt(int64_t ts, int w = 16, int h = 12) {
    engine::VideoFrame f;
    f.buffer = engine::I420Buffer::create(w, h);
    f.timestampNs = ts;
    return f;
}

// Of 100 frames, 0 to 49 are drawn and 50 to 99 merely counted, because rendering is switched off
// before frame 50 goes in. The vertex table is uploaded twice: for the first draw and for the
// first draw after the mirror changed.
TEST_F(ViewTest, RemoteViewCountsFramesAndUploadsTheMirrorOnceAtTheNextDraw) {
    auto view = QVCallRemoteView::initWithFrame({{0, 0}, {300, 300}});
    auto& renderer = view->glVideoView()->glRenderer();
    for (int i = 0; i < 100; ++i) {
        if (i == 50) view->setRenderEnabled(false);
        if (i == 25) {
            EXPECT_EQ(renderer.vertexUploads(), 1u);  // the first draw uploaded the table
            renderer.setHorizontallyMirror(true);
            EXPECT_EQ(renderer.vertexUploads(), 1u);  // nothing before the next draw
        }
        // The upload happens inside this draw, so at frame 25 the counter is read once before it
        // and once after.
        view->renderFrame(frameAt(i));
        if (i == 25) {
            EXPECT_EQ(renderer.vertexUploads(), 2u);
        }
    }
    EXPECT_EQ(view->recvFrameCount(), 100);
    EXPECT_EQ(view->renderFrameCount(), 50);
    EXPECT_EQ(renderer.framesDrawn(), 50u);
    EXPECT_EQ(renderer.vertexUploads(), 2u);
    EXPECT_EQ(renderer.uploadedVertices(), engine::OpenGLVideoRenderer::kMirroredVertices);
}

TEST_F(ViewTest, RemoteViewGeometry) {
    auto view = QVCallRemoteView::initWithFrame({{0, 0}, {300, 300}});
    view->layoutSubviews();
    EXPECT_EQ(view->implView()->frame(), (Rect{{0, 0}, {300, 300}}));  // no size yet: the bounds
    // With no video size there is nothing to divide by, so the result is the origin.
    EXPECT_EQ(view->getInterestForUIPoint({150, 150}), (Point{0, 0}));
    view->setSize(640, 480);
    MainQueue::drain();
    EXPECT_EQ(view->remoteVideoSize(), (Size{640, 480}));
    struct Case {
        int32_t mode;
        Rect impl;
    };
    // Fit scales 640x480 to 300x225 and centres it: (300 - 225) / 2 = 37.5 from the top. Fill
    // scales the height to 300, which makes the width 400 and leaves 50 hanging over on each side.
    // An unknown mode such as 7 behaves like fit.
    const Case cases[] = {{0, {{0, 37.5}, {300, 225}}}, {1, {{-50, 0}, {400, 300}}}, {7, {{0, 37.5}, {300, 225}}}};
    for (const auto& c : cases) {
        view->setScaleMode(c.mode);
        MainQueue::drain();
        EXPECT_EQ(view->implView()->frame(), c.impl) << c.mode;
    }
    view->setScaleMode(0);
    MainQueue::drain();
    // Read after the drain, so that the layout caused by returning to mode 0 is already counted.
    uint64_t layouts = view->layoutCount();
    view->setScaleMode(0);  // the stored value: nothing
    MainQueue::drain();
    EXPECT_EQ(view->layoutCount(), layouts);
    EXPECT_EQ(view->getInterestForUIPoint({150, 150}), (Point{0.5, 0.5}));
    // Both coordinates are clamped: -10 lies left of the picture and gives 0, while 300 lies below
    // its lower edge at 262.5 and gives 1.
    EXPECT_EQ(view->getInterestForUIPoint({-10, 300}), (Point{0, 1}));
    // A size from another inner view is not taken, but the view is laid out again.
    auto other = GLVideoView::create({});
    view->videoViewDidChangeVideoSize(other.get(), {10, 10});
    EXPECT_EQ(view->remoteVideoSize(), (Size{640, 480}));
    EXPECT_EQ(view->layoutCount(), layouts + 1);
    view->scaleAspectFill();
    // No drain is needed here: scaleAspectFill lays the view out before it returns.
    EXPECT_EQ(view->implView()->frame(), (Rect{{-50, 0}, {400, 300}}));
}

TEST_F(ViewTest, RemoteViewWritesTheLastFrameAsPng) {
    auto view = QVCallRemoteView::initWithFrame({{0, 0}, {100, 100}});
    std::string path = testing::TempDir() + "remote_view_dump.png";
    // A file left by an earlier run would make the later checks pass without a write.
    std::remove(path.c_str());
    EXPECT_FALSE(view->glVideoView()->writeLastFrameAsPng(path));  // nothing drawn yet
    view->renderFrame(frameAt(1, 40, 30));
    ASSERT_TRUE(view->glVideoView()->writeLastFrameAsPng(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Covers the 8-byte signature, the length and type of the IHDR chunk, and the width and
    // height. PNG stores these as four bytes with the highest first, so for sizes below 256 the
    // last byte, at 19 and 23, is the whole value.
    unsigned char head[24];
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    std::fclose(f);
    EXPECT_EQ(std::memcmp(head, "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(head[19], 40);  // IHDR width
    EXPECT_EQ(head[23], 30);  // IHDR height
    std::remove(path.c_str());
}

// Records what the view asks of the connection, in order. Of the interest flags the last focus and
// exposure pair is kept; fromRemote is dropped.
class FakeRtc : public LocalViewRtc {
public:
    void interestAt(Point p, bool focus, bool exposure, bool fromRemote) override {
        interests.push_back(p);
        (void)focus, (void)exposure, (void)fromRemote;
        lastFlags = {focus, exposure};
    }
    void zoomWithFactor(double f) override { zooms.push_back(f); }
    std::string description() const override { return "fake-rtc"; }
    std::vector<Point> interests;
    std::vector<double> zooms;
    std::pair<bool, bool> lastFlags;
};

TEST_F(ViewTest, LocalViewGeometryTable) {
    auto view = QVCallLocalView::initWithFrame({{0, 0}, {300, 300}});
    view->layoutSubviews();
    EXPECT_EQ(view->implLayer()->frame(), (Rect{{0, 0}, {300, 300}}));
    EXPECT_EQ(view->getVideoFrameRect().size, (Size{0, 0}));
    // Until a capture session gives a video size, each conversion answers with the origin.
    EXPECT_EQ(view->ratioPointFromViewPoint({100, 100}), (Point{0, 0}));
    EXPECT_EQ(view->layerPointFromRatioPoint({0.5, 0.5}), (Point{0, 0}));
    EXPECT_EQ(view->viewPointFromLayerPoint({1, 1}), (Point{0, 0}));

    auto session = CaptureSession::create();
    auto layer = std::make_shared<CapturePreviewLayer>();
    layer->setSession(session);
    view->setCaptureSession(session, {640, 480}, layer);
    MainQueue::drain();
    // The layer is put into the view by queued work, hence the drain before this check.
    EXPECT_TRUE(layer->inSuperlayer());

    // (interface orientation, scale mode, view point) -> preview host frame, ratio point.
    struct Case {
        int orientation;
        int32_t mode;
        Point tap;
        Rect host;
        Point ratio;
    };
    // In orientation 1 the 640x480 picture stands upright as 480x640. Fit makes it 225x300 with
    // 37.5 free on each side, and fill makes it 300x400 with 50 cut off at top and bottom. In the
    // fill row the tap at y 100 lies 150 below the top of the host, and 150 / 400 = 0.375.
    // Orientations 3 and 4 keep the picture lying, as in the remote view.
    const Case cases[] = {
        {1, 0, {150, 150}, {{37.5, 0}, {225, 300}}, {0.5, 0.5}},
        {1, 0, {0, 0}, {{37.5, 0}, {225, 300}}, {0, 0}},          // outside: clamped to the edge
        {1, 0, {262.5, 300}, {{37.5, 0}, {225, 300}}, {1, 1}},
        {1, 1, {150, 100}, {{0, -50}, {300, 400}}, {0.5, 0.375}},  // fill: top and bottom clipped
        {3, 0, {150, 93.75}, {{0, 37.5}, {300, 225}}, {0.5, 0.25}},
        {4, 1, {150, 150}, {{-50, 0}, {400, 300}}, {0.5, 0.5}},
    };
    for (const auto& c : cases) {
        orientation_ = c.orientation;
        view->setScaleMode(c.mode);
        MainQueue::drain();
        // The orientation is just a field of the fixture and its change notifies no one, so the
        // view is laid out again by hand to pick it up.
        view->layoutSubviews();
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << " mode " << c.mode);
        EXPECT_EQ(view->implLayer()->frame(), c.host);
        EXPECT_EQ(view->ratioPointFromViewPoint(c.tap), c.ratio);
        Point back = view->viewPointFromLayerPoint(view->layerPointFromRatioPoint(c.ratio));
        // A clamped tap cannot be mapped back: {0, 0} has the ratio 0, which leads to the edge at
        // 37.5. Points on the edges are therefore left out.
        if (c.ratio.x > 0 && c.ratio.x < 1) {
            EXPECT_DOUBLE_EQ(back.x, c.tap.x);
        }
    }
    // Portrait again, aspect fit: a remote point on a mirrored view maps to the mirrored side.
    orientation_ = 1;
    view->setScaleMode(0);
    MainQueue::drain();
    view->layoutSubviews();
    view->setHorizontallyMirror(true);
    MainQueue::drain();
    // Mirroring turns 0.2 into 1 - 0.2, so the point lies at 180 of 225 instead of 45.
    EXPECT_DOUBLE_EQ(view->layerPointFromRatioPointFromRemote({0.2, 0.5}, true).x, 0.8 * 225);
    EXPECT_DOUBLE_EQ(view->layerPointFromRatioPointFromRemote({0.2, 0.5}, false).x, 0.2 * 225);
    // The device point follows the preview's orientation (portrait: the sensor is turned).
    Point device = view->devicePointFromLayerPoint({0, 0});
    // The top left corner of the upright picture is the lower left one in sensor coordinates.
    EXPECT_EQ(device, (Point{0, 1}));
}

TEST_F(ViewTest, LocalViewGesturesMirrorHoldPreviewModeAndFocus) {
    auto view = QVCallLocalView::initWithFrame({{0, 0}, {300, 300}});
    auto rtc = std::make_shared<FakeRtc>();
    view->setRtc(rtc);
    auto session = CaptureSession::create();
    auto layer = std::make_shared<CapturePreviewLayer>();
    layer->setSession(session);
    view->setCaptureSession(session, {640, 480}, layer);
    MainQueue::drain();
    ASSERT_EQ(view->rtc(), rtc);

    // Both gestures must do nothing while automatic handling is off, so the lists checked below
    // start out empty.
    view->tapView({150, 150});  // gestures off
    view->pinchView(GestureState::Ended, 3);
    EXPECT_TRUE(rtc->interests.empty());
    EXPECT_TRUE(rtc->zooms.empty());
    view->setAutoGesture(true);
    view->tapView({150, 150});
    ASSERT_EQ(rtc->interests.size(), 1u);
    EXPECT_EQ(rtc->interests[0], (Point{0.5, 0.5}));
    EXPECT_EQ(rtc->lastFlags, (std::pair<bool, bool>{true, true}));
    view->pinchView(GestureState::Changed, 2);
    view->pinchView(GestureState::Ended, 20);
    // The factor is held between 1 and 8: 20 is cut to 8, and 0.01 is raised to 1. The fake
    // receives the limited values, and also the one from the Changed state.
    EXPECT_EQ(view->realFactor(), 8);
    view->pinchView(GestureState::Ended, 0.01);
    EXPECT_EQ(view->realFactor(), 1);
    EXPECT_EQ(rtc->zooms, (std::vector<double>{2, 8, 1}));

    // Mirror changes held while frozen; releasing applies the last one.
    auto& renderer = view->renderView()->glVideoView()->glRenderer();
    // The picture starts out mirrored although the view's own property is false; the two agree
    // once a change has been applied.
    EXPECT_TRUE(renderer.horizontallyMirror());  // mirrored from the start
    EXPECT_FALSE(view->horizontallyMirror());
    view->setFreezeHorizontallyMirror(true);
    view->setHorizontallyMirror(true);
    view->setHorizontallyMirror(false);
    MainQueue::drain();
    EXPECT_FALSE(view->horizontallyMirror());
    EXPECT_TRUE(renderer.horizontallyMirror());  // unchanged on screen
    // While frozen the latest request is stored here, apart from the value in use.
    EXPECT_FALSE(view->newHorizontallyMirror());
    view->setFreezeHorizontallyMirror(false);
    MainQueue::drain();
    EXPECT_FALSE(view->horizontallyMirror());
    // The stored false now reaches the renderer. The view's property was false all along, so a
    // check of that alone would not show the release.
    EXPECT_FALSE(renderer.horizontallyMirror());

    // Preview mode: the same value changes nothing; a saved switch is restored later.
    view->setPreviewDirectly(true);
    MainQueue::drain();
    EXPECT_TRUE(view->lastPreviewDirectly());
    view->setVideoEnabled(true);
    // The second argument asks for the current mode to be remembered: previewDirectly turns false
    // while lastPreviewDirectly keeps true. The preview layer is hidden and the render view takes
    // its place, so one of the two is visible at a time.
    view->setPreviewDirectlyIsSave(false, true);
    MainQueue::drain();
    EXPECT_FALSE(view->previewDirectly());
    EXPECT_TRUE(view->lastPreviewDirectly());
    EXPECT_TRUE(view->implLayer()->hidden());
    EXPECT_FALSE(view->renderViewHidden());
    EXPECT_TRUE(view->renderView()->renderEnabled());
    // Goes back to the remembered mode and swaps the two again; rendering stops too, as nobody
    // would see the frames.
    view->restoreLastPreviewDirectly();
    MainQueue::drain();
    EXPECT_TRUE(view->previewDirectly());
    EXPECT_FALSE(view->implLayer()->hidden());
    EXPECT_TRUE(view->renderViewHidden());
    EXPECT_FALSE(view->renderView()->renderEnabled());

    // Focus indicator: a tenth of the smaller side, border a sixth of that, then it fades out.
    view->showFocusAt({100, 120});
    MainQueue::drain();
    // The video rectangle is 225x300, so the side is 225 / 10 = 22.5 and the border 22.5 / 6 =
    // 3.75. The origin is half a side, 11.25, up and left of the point, which centres the
    // indicator on it.
    EXPECT_DOUBLE_EQ(view->focusView().frame.size.width, 22.5);
    EXPECT_DOUBLE_EQ(view->focusView().borderWidth, 3.75);
    EXPECT_EQ(view->focusView().frame.origin, (Point{100 - 11.25, 120 - 11.25}));
    EXPECT_EQ(view->focusView().alpha, 1);
    EXPECT_EQ(view->focusView().scale, 1.5);
    // The fade-out comes a second after the indicator showed (in real time: on a fast clock the
    // drain above could already run it, before the checks of the shown indicator).
    ASSERT_TRUE(MainQueue::drainUntil([&] { return view->focusView().alpha == 0; }, 20000));
    EXPECT_EQ(view->focusView().scale, 1);

    auto bare = QVCallLocalView::initWithFrame({{0, 0}, {300, 300}});
    // Called directly, so no drain is needed. The computed border would be 0 / 10 / 6 = 0, and the
    // lower limit of 1 applies instead.
    bare->doShowFocusAt({10, 10});
    EXPECT_EQ(bare->focusView().borderWidth, 1);  // a 0-sized video rectangle
}

}  // namespace
}  // namespace quorvel::media
