// The H.264 hook and its plug-in table, with a fake plug-in: registration and lifecycle rules,
// the start-up key frames on the media clock, and what the hook makes of the plug-in's output.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecfactory.h"
#include "engine/codec/h264hook.h"
#include "engine/video/videosendstream.h"
#include "tests/engine/codec_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/videostream_test_util.h"

namespace quorvel::engine {
namespace {

using test::EncodedCollector;

// A plug-in whose behaviour each test sets through these globals.
struct FakePlugin {
    // Returned by both start callbacks; when it isn't 0 they leave the handle unset.
    int startResult = 0;
    int encoderStarts = 0;
    int encoderStops = 0;
    int decoderStarts = 0;
    int decoderStops = 0;
    std::vector<int> keyFlags;  // per encoder data call
    std::vector<int> rateCalls;  // widths given to the rate callback
    // What the data callback hands back.
    std::vector<std::vector<uint8_t>> layers;
    std::vector<int32_t> nalLengths;
    int32_t reportedTotal = -1;  // -1: the real sum
    int frameType = kFrameTypeDelta;
    // What the hook answered to the last completion call. fakeEncData returns 0 whatever this
    // says, so tests have to look here for a refusal.
    int completeResult = 0;
    int id = 1;
    std::vector<int32_t> timesMs;  // the time of each frame handed to the data callback
};
FakePlugin g;
// Only its address matters, as a non-null handle for the hook to keep; no callback here looks at
// what it gets back.
int gHandle = 0;
// The instance that output goes back to. fakeEncData needs it, as its own arguments hold only the
// handle and the input.
vencoder_inst_st* gLastEncoder = nullptr;

int32_t fakeEncStart(vencoder_inst_st* instance, const vencoder_config_st*, void** handle) {
    ++g.encoderStarts;
    // Kept even if the start then fails. The send stream test relies on this line, having no hook
    // encoder of its own to point at.
    gLastEncoder = instance;
    if (g.startResult != 0) return g.startResult;
    *handle = &gHandle;
    return 0;
}
int32_t fakeEncStop(void*) {
    ++g.encoderStops;
    return 0;
}
// Answers within the call: it records the key flag and time, then hands g.layers back through
// vencoder_complete_encoded before returning, so the outcome is there as soon as Encode returns.
// With no layers the sum is 0, which makes it a skipped frame.
int32_t fakeEncData(void*, const vencoder_in_data_st* in) {
    g.keyFlags.push_back(vencoder_in_data_is_keyframe(in));
    g.timesMs.push_back(vencoder_in_data_ntp_timems(in));
    std::vector<const uint8_t*> bufs;
    std::vector<int32_t> sizes, nals;
    int32_t sum = 0;
    for (auto& l : g.layers) {
        bufs.push_back(l.data());
        sizes.push_back(static_cast<int32_t>(l.size()));
        // Each layer claims one NAL, even where nalLengths lists more, as in
        // FragmentationFromNalLengths.
        nals.push_back(1);
        sum += static_cast<int32_t>(l.size());
    }
    g.completeResult = vencoder_complete_encoded(gLastEncoder, bufs.data(), sizes.data(), nals.data(),
                                                 static_cast<int32_t>(bufs.size()), nullptr, g.nalLengths.data(),
                                                 static_cast<int32_t>(g.nalLengths.size()),
                                                 g.reportedTotal >= 0 ? g.reportedTotal : sum, g.frameType, 4);
    return 0;
}
int32_t fakeEncRate(void*, uint32_t, uint32_t, int32_t width, int32_t) {
    g.rateCalls.push_back(width);
    return 0;
}
int32_t fakeDecStart(vdecoder_inst_st*, const void*, void** handle) {
    ++g.decoderStarts;
    if (g.startResult != 0) return g.startResult;
    *handle = &gHandle;
    return 0;
}
int32_t fakeDecStop(void*) {
    ++g.decoderStops;
    return 0;
}
// Takes the data and delivers no picture; the decoder test calls vdecoder_complete_decoded itself.
int32_t fakeDecData(void*, const vdecoder_in_data_st*) { return 0; }
// A start with a result of its own: -99 from InitEncode would show that a second registration had
// replaced the first table.
int32_t otherEncStart(vencoder_inst_st*, const vencoder_config_st*, void**) { return -99; }

class H264HookTest : public ::testing::Test {
protected:
    // The plug-in table and the media settings are global. A table left by another test would make
    // registerFake fail, since a second registration is refused, and g would still hold that
    // test's output.
    void SetUp() override {
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
        g = FakePlugin{};
    }
    void TearDown() override {
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
    }
    // If the registration fails, ASSERT_EQ leaves only this helper, not the calling test, which
    // goes on without the plug-in.
    static void registerFake() {
        ASSERT_EQ(0, lapi_register_h264codec(fakeEncStart, fakeEncStop, fakeEncData, fakeEncRate, fakeDecStart,
                                             fakeDecStop, fakeDecData));
    }
    // Static, like frame(), so that the lambdas in TableRules can call it without a capture.
    static VideoCodecSettings settings(int w = 320, int h = 240) {
        VideoCodecSettings s;
        s.codecType = VideoCodecType::H264;
        s.width = w;
        s.height = h;
        s.startBitrate = 300;
        s.maxBitrate = 1000;
        s.maxFramerate = 30;
        return s;
    }
    static CodecVideoFrame frame(int w = 320, int h = 240) {
        CodecVideoFrame f;
        f.buffer = I420Buffer::create(w, h);
        return f;
    }
};

// Each case runs op on a fresh table and fake state and compares just the last call's result.
// Where a case makes several calls, the earlier results are dropped, so the expected value belongs
// to the final one.
TEST_F(H264HookTest, TableRules) {
    struct Case {
        const char* name;
        bool registered;
        int startResult;
        std::function<int32_t()> op;
        int32_t expected;
    };
    std::vector<Case> cases = {
        {"encoder init without plug-in", false, 0,
         [] { H264HookEncoder e; return e.InitEncode(settings(), 1, 1200); }, -1},
        {"decoder init without plug-in", false, 0,
         [] { H264HookDecoder d; return d.InitDecode(nullptr, 1); }, -1},
        {"second registration", true, 0,
         [] {
             return lapi_register_h264codec(otherEncStart, fakeEncStop, fakeEncData, fakeEncRate, fakeDecStart,
                                            fakeDecStop, fakeDecData);
         },
         -1},
        {"first table kept after a second registration", true, 0,
         [] {
             lapi_register_h264codec(otherEncStart, fakeEncStop, fakeEncData, fakeEncRate, fakeDecStart, fakeDecStop,
                                     fakeDecData);
             H264HookEncoder e;
             return e.InitEncode(settings(), 1, 1200);
         },
         0},
        {"encoder init twice", true, 0,
         [] {
             H264HookEncoder e;
             e.InitEncode(settings(), 1, 1200);
             return e.InitEncode(settings(), 1, 1200);
         },
         -1},
        {"decoder init twice", true, 0,
         [] {
             H264HookDecoder d;
             d.InitDecode(nullptr, 1);
             return d.InitDecode(nullptr, 1);
         },
         -1},
        {"encoder release unstarted", true, 0, [] { H264HookEncoder e; return e.Release(); }, -1},
        {"decoder release unstarted", true, 0, [] { H264HookDecoder d; return d.Release(); }, -1},
        {"encoder release twice", true, 0,
         [] {
             H264HookEncoder e;
             e.InitEncode(settings(), 1, 1200);
             e.Release();
             return e.Release();
         },
         -1},
        {"encoded completion with null instance", true, 0,
         [] { return vencoder_complete_encoded(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 4, 4); },
         -1},
        {"decoded completion with null instance", true, 0,
         [] {
             uint8_t p[16] = {};
             return vdecoder_complete_decoded(nullptr, p, 4, p, 2, p, 2, 4, 4, 0, 0);
         },
         -1},
        {"encoder start error passed up", true, -7,
         [] { H264HookEncoder e; return e.InitEncode(settings(), 1, 1200); }, -7},
        {"decoder start error passed up", true, -9,
         [] { H264HookDecoder d; return d.InitDecode(nullptr, 1); }, -9},
        {"encode before init", true, 0,
         [] { H264HookEncoder e; return e.Encode(frame(), nullptr, nullptr); }, -1},
        {"decode before init", true, 0,
         [] {
             H264HookDecoder d;
             uint8_t b[4] = {0, 0, 0, 1};
             EncodedImage image;
             image.buffer = b;
             image.length = 4;
             return d.Decode(image, false, nullptr, nullptr, 0);
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Order matters: the table has to be empty before registerFake, and startResult set after
        // g is replaced, or the reset would wipe it.
        resetH264CodecTableForTests();
        g = FakePlugin{};
        g.startResult = c.startResult;
        if (c.registered) registerFake();
        EXPECT_EQ(c.expected, c.op());
    }
}

TEST_F(H264HookTest, H264OfferedOnlyWithPlugin) {
    EXPECT_EQ(0, vcodec_is_supported_h264());
    EXPECT_EQ(nullptr, CodecFactory::createVideoEncoder(VideoCodecType::H264));
    auto formats = CodecFactory::supportedVideoCodecs();
    ASSERT_EQ(1u, formats.size());
    EXPECT_EQ("VP8", formats[0].name);
    registerFake();
    EXPECT_EQ(1, vcodec_is_supported_h264());
    formats = CodecFactory::supportedVideoCodecs();
    ASSERT_EQ(2u, formats.size());
    EXPECT_EQ("H264", formats[1].name);
    // 42e01f reads as profile 0x42 (66, baseline), constraint bits 0xe0 and level 0x1f (31, level
    // 3.1).
    EXPECT_EQ("profile-level-id=42e01f;packetization-mode=1", formats[1].fmtp);
    EXPECT_NE(nullptr, CodecFactory::createVideoEncoder(VideoCodecType::H264));
    EXPECT_NE(nullptr, CodecFactory::createVideoDecoder(VideoCodecType::H264));
}

// Forced key frames by the time of each frame after the encoder's creation.
TEST_F(H264HookTest, StartupKeyFramesOnTheMediaClock) {
    struct Case {
        const char* name;
        int64_t firstMs;
        int64_t stepMs;
        int frames;
        std::vector<int> keyFrames;  // indexes of frames passed as key frames
    };
    // Frame i arrives at firstMs + i * stepMs. The key frames follow marks at 2000, 4000 and 6000
    // ms and need a time past the mark: at 100 ms steps frame 20 (2000 ms) stays a delta and frame
    // 21 is forced; at 33 ms, frame 60 (1980) isn't and 61 (2013) is. Marks passed together cost
    // one key frame: at 4500 ms two are behind, yet frame 0 alone answers both, and frame 2 at
    // 6500 answers the third.
    std::vector<Case> cases = {
        {"continuous frames from creation", 0, 100, 80, {21, 41, 61}},
        {"30 fps from creation", 0, 33, 240, {61, 122, 182}},
        {"first frame after the window", 6500, 100, 20, {0}},
        {"first frame inside, gaps", 1900, 1000, 8, {1, 3, 5}},
        {"one frame over two marks", 4500, 1000, 4, {0, 2}},
    };
    registerFake();
    g.layers = {{0, 0, 0, 1, 0x65, 1, 2, 3}};
    g.nalLengths = {8};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.keyFlags.clear();
        // Set up before the encoder, whose creation time is the zero point of the marks.
        ScopedManualMediaClock clock;
        H264HookEncoder e;
        gLastEncoder = reinterpret_cast<vencoder_inst_st*>(&e);
        ASSERT_EQ(0, e.InitEncode(settings(), 1, 1200));
        clock->advanceMs(c.firstMs);
        // Delta is asked for throughout, so a key flag that reaches the plug-in was forced by the
        // hook.
        std::vector<VideoFrameType> types(2, VideoFrameType::Delta);
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_EQ(0, e.Encode(frame(), nullptr, &types));
            clock->advanceMs(c.stepMs);
        }
        std::vector<int> keys;
        // One data call per Encode makes the index in keyFlags the frame number.
        for (size_t i = 0; i < g.keyFlags.size(); ++i) {
            if (g.keyFlags[i]) keys.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(c.keyFrames, keys);
    }
}

// The send stream hands the plug-in each frame's time from the frame's own capture time stamp
// (the plug-in's rate control shares the bits out by it), not from the clock: frames of a 15 fps
// sequence are 66 or 67 ms apart there whether the machine took no time or half a second for each.
TEST_F(H264HookTest, SendStreamTimesFramesByTheirCaptureTime) {
    registerFake();
    g.layers = {{0, 0, 0, 1, 0x65, 1, 2, 3}};
    g.nalLengths = {8};
    // Step 0 holds the clock still and 500 runs it far ahead of the frame interval, so times taken
    // from the clock would come out 0 or 500 ms apart.
    for (int64_t clockStepMs : {0, 500}) {
        SCOPED_TRACE(clockStepMs);
        g.timesMs.clear();
        ScopedManualMediaClock clock;
        VideoSendConfig config;
        config.codec = VideoCodecType::H264;
        config.ssrc = 0x1234;
        config.send = [](std::vector<uint8_t>) {};
        auto stream = VideoSendStream::create(config, 320, 240);
        ASSERT_TRUE(stream);
        constexpr int kFrames = 6;
        for (int i = 0; i < kFrames; ++i) {
            VideoFrame f;
            f.buffer = I420Buffer::create(320, 240);
            // 66666667 ns is about 66.67 ms. Cut to whole milliseconds, the frames fall 0, 66, 133
            // and 200 ms after the first, hence steps of 66 or 67.
            f.timestampNs = 5000000000LL + static_cast<int64_t>(i) * 66666667LL;
            stream->input()->renderFrame(f);
            // Encoding may finish after renderFrame returns, so each frame has to be done before
            // the clock moves and the next one is queued.
            ASSERT_TRUE(test::eventuallyTrue([&] { return stream->pendingFrames() == 0; }));
            clock->advanceMs(clockStepMs);
        }
        stream->stop();
        // ASSERT rather than EXPECT, because the loop below indexes timesMs up to kFrames.
        ASSERT_EQ(g.timesMs.size(), static_cast<size_t>(kFrames));
        for (int i = 1; i < kFrames; ++i) {
            int64_t step = static_cast<int64_t>(g.timesMs[i]) - g.timesMs[i - 1];
            EXPECT_TRUE(step == 66 || step == 67) << "frame " << i << ": " << step << " ms after the one before";
        }
    }
}

TEST_F(H264HookTest, FragmentationFromNalLengths) {
    registerFake();
    EncodedCollector out;
    H264HookEncoder e;
    gLastEncoder = reinterpret_cast<vencoder_inst_st*>(&e);
    ASSERT_EQ(0, e.InitEncode(settings(), 1, 1200));
    e.RegisterEncodeCompleteCallback(&out);
    // Filled with one value, so the data holds no start code and the split can only come from
    // nalLengths.
    std::vector<uint8_t> layer(118, 0x11);
    g.layers = {layer};
    // Each length counts a four-byte start code that the fragmentation leaves out: 14 gives offset
    // 4 and length 10, 104 gives offset 14 + 4 = 18 and length 100. The encoded bytes keep all
    // 118.
    g.nalLengths = {14, 104};
    ASSERT_EQ(0, e.Encode(frame(), nullptr, nullptr));
    ASSERT_EQ(1u, out.records.size());
    EXPECT_EQ((std::vector<size_t>{4, 18}), out.records[0].fragmentation.offsets);
    EXPECT_EQ((std::vector<size_t>{10, 100}), out.records[0].fragmentation.lengths);
    EXPECT_EQ(118u, out.records[0].bytes.size());
}

// The buffer is sized by the bytes actually copied (the layers' sum), whatever total the plug-in
// reports; a frame larger than a raw picture grows it to exactly its size with a warning.
TEST_F(H264HookTest, OutputBufferSizedByTheLayersSum) {
    registerFake();
    test::LogCollector log;
    EncodedCollector out;
    H264HookEncoder e;
    gLastEncoder = reinterpret_cast<vencoder_inst_st*>(&e);
    ASSERT_EQ(0, e.InitEncode(settings(64, 48), 1, 1200));
    e.RegisterEncodeCompleteCallback(&out);
    // Bytes of a raw I420 picture: 3072 of luma plus half as much chroma, 4608.
    size_t raw = 64 * 48 * 3 / 2;
    EXPECT_EQ(raw, e.bufferSize());
    struct Case {
        const char* name;
        std::vector<size_t> layerSizes;
        int32_t reportedTotal;
        size_t expectedBuffer;
        bool warned;
    };
    // One encoder runs all three, so its buffer carries over from case to case. The sums rise
    // (1200, 5308, 9916), and the last two are past the size reached so far and make it grow. In
    // the last case, sizing by the reported 16 would leave far too little room for the copy.
    std::vector<Case> cases = {
        {"fits", {1000, 200}, -1, raw, false},
        {"larger than a raw picture", {raw, 700}, -1, raw + 700, true},
        {"total reported short of the layers", {raw + 700, raw}, 16, 2 * raw + 700, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case's warning would otherwise still be found.
        log.clear();
        g.layers.clear();
        g.nalLengths.clear();
        uint8_t fill = 1;
        for (size_t n : c.layerSizes) {
            // A different fill per layer, so that the comparison below also catches layers copied
            // out of order.
            g.layers.emplace_back(n, fill++);
            g.nalLengths.push_back(static_cast<int32_t>(n));
        }
        g.reportedTotal = c.reportedTotal;
        out.records.clear();
        ASSERT_EQ(0, e.Encode(frame(64, 48), nullptr, nullptr));
        EXPECT_EQ(0, g.completeResult);
        EXPECT_EQ(c.expectedBuffer, e.bufferSize());
        EXPECT_EQ(c.warned, log.contains("warning: encoded data more bytes than original"));
        ASSERT_EQ(1u, out.records.size());
        std::vector<uint8_t> expected;
        for (auto& l : g.layers) expected.insert(expected.end(), l.begin(), l.end());
        EXPECT_EQ(expected, out.records[0].bytes);
    }
}

TEST_F(H264HookTest, MalformedPluginOutputRefused) {
    registerFake();
    EncodedCollector out;
    H264HookEncoder e;
    gLastEncoder = reinterpret_cast<vencoder_inst_st*>(&e);
    ASSERT_EQ(0, e.InitEncode(settings(64, 48), 1, 1200));
    e.RegisterEncodeCompleteCallback(&out);
    g.layers = {std::vector<uint8_t>(20, 1)};
    g.nalLengths = {14, 14};  // NALs longer than the layers
    e.Encode(frame(64, 48), nullptr, nullptr);
    EXPECT_EQ(-1, g.completeResult);
    // Less than four bytes would leave a negative length once the start code is taken off.
    g.nalLengths = {2};  // shorter than its start code
    e.Encode(frame(64, 48), nullptr, nullptr);
    EXPECT_EQ(-1, g.completeResult);
    EXPECT_TRUE(out.records.empty());
}

TEST_F(H264HookTest, DecodedFrameBeforeCallbackIsDropped) {
    registerFake();
    H264HookDecoder d;
    ASSERT_EQ(0, d.InitDecode(nullptr, 1));
    // Three different fills, so a mixed-up plane would show in the check of dataV() below.
    std::vector<uint8_t> y(16 * 16, 50), u(8 * 8, 60), v(8 * 8, 70);
    // The plug-in's instance is the hook object's own address, which lets the test complete a
    // picture without decoding one.
    auto* inst = reinterpret_cast<vdecoder_inst_st*>(&d);
    // The result is 1 for a picture with nobody to take it, unlike the -1 of a refusal. The
    // picture isn't kept for later either: the collector ends up with just the second one.
    EXPECT_EQ(1, vdecoder_complete_decoded(inst, y.data(), 16, u.data(), 8, v.data(), 8, 16, 16, 90, 1000));
    test::DecodedCollector frames;
    d.RegisterDecodeCompleteCallback(&frames);
    EXPECT_EQ(0, vdecoder_complete_decoded(inst, y.data(), 16, u.data(), 8, v.data(), 8, 16, 16, 90, 1000));
    ASSERT_EQ(1u, frames.frames.size());
    EXPECT_EQ(90u, frames.frames[0].rtpTimestamp);
    EXPECT_EQ(1000, frames.frames[0].ntpTimeMs);
    EXPECT_EQ(16, frames.frames[0].width());
    EXPECT_EQ(70, frames.frames[0].buffer->dataV()[0]);
    // A picture whose strides are shorter than its width is refused, not read past.
    EXPECT_EQ(-1, vdecoder_complete_decoded(inst, y.data(), 8, u.data(), 8, v.data(), 8, 16, 16, 90, 1000));
}

// Frames the plug-in skips (length 0) count as drops for the quality scaler: a window of them
// scales the next frame down one step and tells the plug-in the new size.
TEST_F(H264HookTest, SkippedFramesReachTheScalerAsDrops) {
    registerFake();
    EncodedCollector out;
    H264HookEncoder e;
    gLastEncoder = reinterpret_cast<vencoder_inst_st*>(&e);
    ASSERT_EQ(0, e.InitEncode(settings(640, 480), 1, 1200));
    e.RegisterEncodeCompleteCallback(&out);
    g.layers.clear();
    g.nalLengths.clear();
    // Exactly one window of skips. The size changes with the frame after it, so no rate call has
    // come by the end of this loop.
    for (int i = 0; i < kQualityScalerWindowFrames; ++i) ASSERT_EQ(0, e.Encode(frame(640, 480), nullptr, nullptr));
    EXPECT_TRUE(out.records.empty());  // nothing handed on for a skipped frame
    EXPECT_TRUE(g.rateCalls.empty());
    g.layers = {{0, 0, 0, 1, 0x65}};
    g.nalLengths = {5};
    ASSERT_EQ(0, e.Encode(frame(640, 480), nullptr, nullptr));
    ASSERT_EQ(1u, out.records.size());
    // One step is three quarters: 640 x 480 becomes 480 x 360, though the caller still passes
    // full-size frames. The plug-in hears of it in a single rate call with the new width.
    EXPECT_EQ(480, out.records[0].width);
    EXPECT_EQ(360, out.records[0].height);
    EXPECT_EQ(1, out.records[0].qualityDownscales);
    EXPECT_EQ((std::vector<int>{480}), g.rateCalls);
}

// With disableResize set before InitEncode, frames are never scaled; setting it later switches
// scaling on and off from the next frame.
TEST_F(H264HookTest, ResizeOverrideFollowedPerFrame) {
    registerFake();
    g.layers = {{0, 0, 0, 1, 0x65}};
    g.nalLengths = {5};
    // A global setting, which TearDown puts back for the tests after this one.
    setdisableResize(true);
    H264HookEncoder e;
    gLastEncoder = reinterpret_cast<vencoder_inst_st*>(&e);
    ASSERT_EQ(0, e.InitEncode(settings(), 1, 1200));
    EXPECT_FALSE(e.qualityScalingOn());
    e.Encode(frame(), nullptr, nullptr);
    EXPECT_FALSE(e.qualityScalingOn());
    setdisableResize(false);
    // The hook picks up the setting when it encodes, so each change needs an Encode before
    // qualityScalingOn() is checked.
    e.Encode(frame(), nullptr, nullptr);
    EXPECT_TRUE(e.qualityScalingOn());
    setdisableResize(true);
    e.Encode(frame(), nullptr, nullptr);
    EXPECT_FALSE(e.qualityScalingOn());
}

}  // namespace
}  // namespace quorvel::engine
