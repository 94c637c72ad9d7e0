// Rate changes reach both video encoders: over 5 s of frames the output keeps to the target
// (at most 20 % above it in every second), and a starved target gives at most half the output
// of a generous one.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/codec/vp8codec.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

using namespace test;

constexpr int kW = 320, kH = 240, kFps = 30, kSeconds = 5;

// Every type but VP8 gets the H.264 hook encoder, which is why the fixture registers the codec
// first.
std::unique_ptr<VideoEncoder> makeEncoder(VideoCodecType type) {
    if (type == VideoCodecType::VP8) return std::make_unique<Vp8Encoder>();
    return std::make_unique<H264HookEncoder>();
}

// Bits per second of output, one entry per second of frames, after SetRates(kbps).
std::vector<double> bitsPerSecond(VideoCodecType type, uint32_t kbps) {
    // Stepped by hand in the loop below, so media time does not depend on how fast the machine
    // encodes.
    ScopedManualMediaClock clock;
    auto encoder = makeEncoder(type);
    VideoCodecSettings s;
    s.codecType = type;
    s.width = kW;
    s.height = kH;
    // Differs from both tested targets, so the output can only follow them through SetRates.
    s.startBitrate = 300;
    s.maxBitrate = 4000;
    s.maxFramerate = kFps;
    s.vp8.keyFrameInterval = 0;
    s.h264.keyFrameInterval = 3000;
    EXPECT_EQ(0, encoder->InitEncode(s, 1, 1200));
    EncodedCollector out;
    encoder->RegisterEncodeCompleteCallback(&out);
    EXPECT_EQ(0, encoder->SetRates(kbps, kFps));
    std::vector<double> perSecond(kSeconds, 0.0);
    for (int i = 0; i < kFps * kSeconds; ++i) {
        CodecVideoFrame f;
        f.buffer = makeSyntheticFrame(kW, kH, i);
        f.ntpTimeMs = i * 1000 / kFps;
        // 90 kHz units: 3000 per frame at 30 fps.
        f.rtpTimestamp = static_cast<uint32_t>(i * 90000 / kFps);
        size_t before = out.records.size();
        encoder->Encode(f, nullptr, nullptr);
        // Counts what arrived during this Encode call; a frame the encoder skips adds nothing.
        // Frames 0 to 29 fall into entry 0, frames 120 to 149 into entry 4.
        for (size_t r = before; r < out.records.size(); ++r) perSecond[i / kFps] += out.records[r].bytes.size() * 8.0;
        clock->advanceMs(1000 / kFps);
    }
    // Released while the collector still exists: `out` was declared after the encoder and is
    // destroyed before it.
    encoder->Release();
    return perSecond;
}

// The overrides and the codec table outlive a single test, so they are reset on both sides of each
// one.
class CodecRatesTest : public ::testing::TestWithParam<VideoCodecType> {
protected:
    void SetUp() override {
        resetMediaConfigForTests();
        resetH264CodecTableForTests();
        ASSERT_EQ(0, avplugin_h264_init());
    }
    void TearDown() override {
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
    }
};

TEST_P(CodecRatesTest, OutputFollowsTheTarget) {
    std::vector<double> starved = bitsPerSecond(GetParam(), 150);
    std::vector<double> generous = bitsPerSecond(GetParam(), 1500);
    double starvedTotal = 0, generousTotal = 0;
    for (int sec = 0; sec < kSeconds; ++sec) {
        SCOPED_TRACE("second " + std::to_string(sec));
        // In bits: 150 kbps with its 20 % margin allows 180000 in a second.
        EXPECT_LE(starved[sec], 150000 * 1.2);
        EXPECT_LE(generous[sec], 1500000 * 1.2);
        starvedTotal += starved[sec];
        generousTotal += generous[sec];
    }
    RecordProperty("starved_kbps", std::to_string(starvedTotal / kSeconds / 1000));
    RecordProperty("generous_kbps", std::to_string(generousTotal / kSeconds / 1000));
    // An encoder that gave nothing would pass the upper limits and the halving check, so some
    // output is required.
    EXPECT_GT(starvedTotal, 0);
    EXPECT_LE(starvedTotal, generousTotal / 2);
}

// The lambda ends the test names in VP8 or H264 instead of an index.
INSTANTIATE_TEST_SUITE_P(BothEncoders, CodecRatesTest, ::testing::Values(VideoCodecType::VP8, VideoCodecType::H264),
                         [](const auto& info) { return info.param == VideoCodecType::VP8 ? "VP8" : "H264"; });

}  // namespace
}  // namespace quorvel::engine
