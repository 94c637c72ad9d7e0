// The codec layer's small parts: quality scaler decisions, the I420 buffer pool, the video
// override rules and the receivers' key-request policy on the manual clock.

#include <gtest/gtest.h>

#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecconstants.h"
#include "engine/codec/i420bufferpool.h"
#include "engine/codec/keyrequestpolicy.h"
#include "engine/codec/qualityscaler.h"
#include "engine/codec/videosettings.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

CodecVideoFrame frameOf(int w, int h) {
    CodecVideoFrame f;
    f.buffer = test::makeSyntheticFrame(w, h, 3);
    return f;
}

TEST(QualityScalerTest, StepsOfThreeQuartersDownToTheMinimumAndBack) {
    QualityScaler s;
    s.Init(kH264QpLow, kH264QpHigh, 30);
    s.SetMinResolution(kQualityScalerMinWidth, kQualityScalerMinHeight);
    CodecVideoFrame in = frameOf(640, 480);
    auto window = [&](int qp, bool dropped = false) {
        for (int i = 0; i < kQualityScalerWindowFrames; ++i) {
            s.GetScaledFrame(in);
            if (dropped) {
                s.ReportDroppedFrame();
            } else {
                s.ReportQP(qp);
            }
        }
        CodecVideoFrame out = s.GetScaledFrame(in);
        return std::make_pair(out.width(), out.height());
    };
    using R = std::pair<int, int>;
    EXPECT_EQ(R(640, 480), window(30));   // between the thresholds: stays
    EXPECT_EQ(R(480, 360), window(40));   // high QP: one step down
    EXPECT_EQ(R(360, 270), window(0, true));  // mostly dropped: another step
    EXPECT_EQ(R(360, 270), window(45));   // the next step would fall below 320x240
    EXPECT_EQ(2, s.downscaleShift());
    EXPECT_EQ(R(480, 360), window(15));   // low QP: one step up
    EXPECT_EQ(R(640, 480), window(15));
    EXPECT_EQ(R(640, 480), window(15));   // never above the input
    EXPECT_EQ(0, s.downscaleShift());
    // A window of exactly the threshold does not move.
    EXPECT_EQ(R(640, 480), window(kH264QpHigh));
    // The scaled picture keeps the content: the counter reads the same.
    window(50);
    CodecVideoFrame scaled = s.GetScaledFrame(in);
    ASSERT_EQ(480, scaled.width());
    EXPECT_EQ(3, test::readCounter(*scaled.buffer));
    // An input at the minimum is never scaled.
    QualityScaler small;
    small.Init(kH264QpLow, kH264QpHigh, 30);
    small.SetMinResolution(320, 240);
    CodecVideoFrame minimum = frameOf(320, 240);
    for (int i = 0; i < 3 * kQualityScalerWindowFrames; ++i) {
        small.GetScaledFrame(minimum);
        small.ReportQP(51);
    }
    EXPECT_EQ(320, small.GetScaledFrame(minimum).width());
}

TEST(I420BufferPoolTest, ReusesReleasedBuffersWithoutClearing) {
    I420BufferPool pool;
    auto a = pool.create(64, 48);
    ASSERT_NE(nullptr, a);
    a->dataY()[0] = 77;
    uint8_t* first = a->dataY();
    auto b = pool.create(64, 48);
    EXPECT_NE(first, b->dataY());  // `a` is still held
    a.reset();
    auto c = pool.create(64, 48);
    EXPECT_EQ(first, c->dataY());
    EXPECT_EQ(77, c->dataY()[0]);  // not cleared
    EXPECT_EQ(2u, pool.size());
    auto d = pool.create(32, 32);  // a new size empties the pool
    EXPECT_EQ(1u, pool.size());
    std::vector<std::shared_ptr<I420Buffer>> held;
    for (size_t i = 0; i < kI420PoolMaxBuffers + 1; ++i) held.push_back(pool.create(32, 32));
    EXPECT_EQ(nullptr, held.back());  // the cap: the frame is dropped
    EXPECT_EQ(kI420PoolMaxBuffers, pool.size());
}

TEST(VideoSettingsTest, OverrideRules) {
    resetMediaConfigForTests();
    EXPECT_EQ(30000, sendStreamMinBitrateBps());
    EXPECT_EQ(30, encoderMinBitrateKbps({30000}));
    EXPECT_EQ(30, encoderMinBitrateKbps({}));
    EXPECT_EQ(50, encoderMinBitrateKbps({50000}));
    EXPECT_EQ(20, encoderMinBitrateKbps({50000, 20000}));
    setconfigminbitrate(80);
    EXPECT_EQ(80000, sendStreamMinBitrateBps());
    EXPECT_EQ(80, encoderMinBitrateKbps({sendStreamMinBitrateBps()}));
    struct MaxCase {
        int configured, w, h, expected;
    };
    for (const auto& c : std::vector<MaxCase>{{0, 320, 240, 600000},
                                              {0, 640, 480, 1700000},
                                              {0, 960, 540, 2000000},
                                              {0, 1280, 720, 2500000},
                                              {900000, 1280, 720, 900000}}) {
        EXPECT_EQ(c.expected, sendStreamMaxBitrateBps(c.configured, c.w, c.h)) << c.w << "x" << c.h;
    }
    // VP8 set-up: one layer, frame dropping, automatic resize, and the switch off.
    struct SetupCase {
        int streams;
        bool dropping, autoResize, disableResize, expected;
    };
    for (const auto& c : std::vector<SetupCase>{{1, true, true, false, true},
                                                {2, true, true, false, false},
                                                {1, false, true, false, false},
                                                {1, true, false, false, false},
                                                {1, true, true, true, false}}) {
        resetMediaConfigForTests();
        if (c.disableResize) setdisableResize(true);
        VideoCodecSettings s;
        s.numberOfSimulcastStreams = c.streams;
        s.vp8.frameDroppingOn = c.dropping;
        s.vp8.automaticResizeOn = c.autoResize;
        EXPECT_EQ(c.expected, vp8QualityScalingAtSetup(s));
    }
    resetMediaConfigForTests();
    EXPECT_TRUE(vp8QualityScalingForFrame(true));  // before the switch is ever set: the set-up decides
    EXPECT_FALSE(vp8QualityScalingForFrame(false));
    setdisableResize(false);
    EXPECT_TRUE(vp8QualityScalingForFrame(false));
    setdisableResize(true);
    EXPECT_FALSE(vp8QualityScalingForFrame(true));
    resetMediaConfigForTests();
}

TEST(KeyRequestPolicyTest, RequestsEveryTickUntilAKeyFrameIsDecoded) {
    resetMediaConfigForTests();
    ScopedManualMediaClock clock;
    int requestsA = 0, requestsB = 0;
    KeyRequestPolicy a([&] { ++requestsA; });
    clock->advanceMs(200);
    KeyRequestPolicy b([&] { ++requestsB; });
    auto run = [&](int ms) {
        for (int t = 0; t < ms; t += 50) {
            clock->advanceMs(50);
            a.Process();
            b.Process();
        }
    };
    run(1000);
    EXPECT_EQ(0, requestsA + requestsB);  // no flag: ticks ask nothing
    setrecordreqkeyframe(true);
    run(2000);
    EXPECT_EQ(4, requestsA);
    EXPECT_EQ(4, requestsB);
    EXPECT_GT(a.TimeUntilNextProcess(), 0);
    EXPECT_LE(a.TimeUntilNextProcess(), kKeyRequestIntervalMs);
    b.OnFrameToDecode(false);  // a delta frame changes nothing
    run(500);
    EXPECT_EQ(5, requestsA);
    b.OnFrameToDecode(true);  // the first key frame at any receiver ends it for all
    EXPECT_FALSE(VideoOverrides::recordReqKeyFrame());
    run(2000);
    EXPECT_EQ(5, requestsA);
    EXPECT_EQ(5, requestsB);
    resetMediaConfigForTests();
}

}  // namespace
}  // namespace quorvel::engine
