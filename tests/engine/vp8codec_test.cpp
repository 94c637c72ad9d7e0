// The VP8 encoder and decoder: quality read back by ffmpeg from an IVF file, the quality
// scaler under a starved rate with and without the fixed-resolution switch, the decoder's
// handling of gaps, broken frames and key frames declaring a size beyond its maximum, and encoder
// contexts made ahead (spares): who takes one, and that what it encodes is what an encoder set up
// on its own encodes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecconstants.h"
#include "engine/codec/vp8codec.h"
#include "engine/codec/vp8spares.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

using namespace test;

// A test-only IVF writer (32-byte file header, 12-byte frame headers, little-endian).
class IvfWriter {
public:
    IvfWriter(const std::string& path, int width, int height, int rate) : f_(fopen(path.c_str(), "wb")) {
        uint8_t h[32] = {'D', 'K', 'I', 'F'};
        put16(h + 4, 0);
        put16(h + 6, 32);
        h[8] = 'V';
        h[9] = 'P';
        h[10] = '8';
        h[11] = '0';
        put16(h + 12, static_cast<uint16_t>(width));
        put16(h + 14, static_cast<uint16_t>(height));
        put32(h + 16, static_cast<uint32_t>(rate));
        put32(h + 20, 1);
        put32(h + 24, 0);
        fwrite(h, 1, sizeof(h), f_);
    }
    ~IvfWriter() {
        if (f_) fclose(f_);
    }
    void frame(const std::vector<uint8_t>& bytes, uint64_t pts) {
        uint8_t h[12];
        put32(h, static_cast<uint32_t>(bytes.size()));
        put32(h + 4, static_cast<uint32_t>(pts));
        put32(h + 8, static_cast<uint32_t>(pts >> 32));
        fwrite(h, 1, sizeof(h), f_);
        fwrite(bytes.data(), 1, bytes.size(), f_);
    }
    bool ok() const { return f_ != nullptr; }

private:
    static void put16(uint8_t* p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
    static void put32(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    FILE* f_;
};

VideoCodecSettings vp8Settings(int w, int h, int kbps) {
    VideoCodecSettings s;
    s.codecType = VideoCodecType::VP8;
    s.width = w;
    s.height = h;
    s.startBitrate = kbps;
    s.maxBitrate = 4000;
    s.maxFramerate = 30;
    s.vp8.keyFrameInterval = 0;
    return s;
}

class Vp8Test : public ::testing::Test {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

TEST_F(Vp8Test, IvfDecodedByFfmpegKeepsQuality) {
    if (!toolPresent("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    const int w = 640, h = 480, frames = 30;
    Vp8Encoder encoder;
    ASSERT_EQ(0, encoder.InitEncode(vp8Settings(w, h, 1500), 1, 1200));
    EncodedCollector out;
    encoder.RegisterEncodeCompleteCallback(&out);
    for (int i = 0; i < frames; ++i) {
        CodecVideoFrame f;
        f.buffer = makeSyntheticFrame(w, h, i);
        f.rtpTimestamp = static_cast<uint32_t>(i * 3000);
        ASSERT_EQ(0, encoder.Encode(f, nullptr, nullptr));
    }
    ASSERT_GE(out.records.size(), static_cast<size_t>(frames * 9 / 10));
    EXPECT_EQ(VideoFrameType::Key, out.records.front().type);
    {
        IvfWriter ivf(dir.file("out.ivf"), w, h, 30);
        ASSERT_TRUE(ivf.ok());
        for (auto& r : out.records) ivf.frame(r.bytes, r.rtpTimestamp / 3000);
    }
    int status = 0;
    std::string log = runCommand("ffmpeg -hide_banner -nostats -v error -i '" + dir.file("out.ivf") +
                                     "' -f rawvideo -pix_fmt yuv420p '" + dir.file("out.yuv") + "' 2>&1",
                                 &status);
    ASSERT_EQ(0, status) << log;
    FILE* f = fopen(dir.file("out.yuv").c_str(), "rb");
    ASSERT_NE(nullptr, f);
    size_t frameBytes = static_cast<size_t>(w * h * 3 / 2);
    std::vector<uint8_t> raw(frameBytes);
    double sum = 0;
    int n = 0;
    while (fread(raw.data(), 1, frameBytes, f) == frameBytes) {
        auto b = I420Buffer::create(w, h);
        std::memcpy(b->dataY(), raw.data(), frameBytes);
        int index = readCounter(*b);
        ASSERT_LT(index, frames);
        sum += psnr(*b, *makeSyntheticFrame(w, h, index));
        ++n;
    }
    fclose(f);
    ASSERT_EQ(static_cast<int>(out.records.size()), n);
    double mean = sum / n;
    RecordProperty("mean_psnr", std::to_string(mean));
    EXPECT_GE(mean, 35.0);
}

// Runs `frames` frames at `kbps`; answers the encoded sizes seen, in order.
std::vector<std::pair<int, int>> runFrames(Vp8Encoder& encoder, EncodedCollector& out, int first, int frames) {
    std::vector<std::pair<int, int>> sizes;
    for (int i = first; i < first + frames; ++i) {
        CodecVideoFrame f;
        f.buffer = makeSyntheticFrame(640, 480, i);
        size_t before = out.records.size();
        encoder.Encode(f, nullptr, nullptr);
        for (size_t r = before; r < out.records.size(); ++r) sizes.emplace_back(out.records[r].width, out.records[r].height);
    }
    return sizes;
}

TEST_F(Vp8Test, QualityScalerFollowsTheRateAndTheResizeSwitch) {
    struct Case {
        const char* name;
        bool setSwitch;
        bool disableResize;
        bool expectDownscale;
    };
    std::vector<Case> cases = {
        {"switch never set", false, false, true},
        {"resize allowed", true, false, true},
        {"fixed resolution", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetMediaConfigForTests();
        if (c.setSwitch) setdisableResize(c.disableResize);
        Vp8Encoder encoder;
        ASSERT_EQ(0, encoder.InitEncode(vp8Settings(640, 480, 1000), 1, 1200));
        EncodedCollector out;
        encoder.RegisterEncodeCompleteCallback(&out);
        encoder.SetRates(100, 30);
        // 3 s at 30 fps under a starved target.
        auto starved = runFrames(encoder, out, 0, 90);
        ASSERT_FALSE(starved.empty());
        bool smaller = false;
        for (auto [w, h] : starved) {
            EXPECT_GE(w, 320);
            EXPECT_GE(h, 240);
            if (w < 640 || h < 480) smaller = true;
        }
        EXPECT_EQ(c.expectDownscale, smaller);
        if (!c.expectDownscale) {
            EXPECT_FALSE(encoder.qualityScalingOn());
            continue;
        }
        // The rate returns: back to the full size within 3 s.
        encoder.SetRates(2500, 30);
        auto recovered = runFrames(encoder, out, 90, 90);
        ASSERT_FALSE(recovered.empty());
        EXPECT_EQ(std::make_pair(640, 480), recovered.back());
    }
}

TEST_F(Vp8Test, DecoderWaitsForKeyFrameAfterGapsAndErrors) {
    Vp8Encoder encoder;
    ASSERT_EQ(0, encoder.InitEncode(vp8Settings(320, 240, 500), 1, 1200));
    EncodedCollector out;
    encoder.RegisterEncodeCompleteCallback(&out);
    for (int i = 0; i < 6; ++i) {
        CodecVideoFrame f;
        f.buffer = makeSyntheticFrame(320, 240, i);
        std::vector<VideoFrameType> types{i == 4 ? VideoFrameType::Key : VideoFrameType::Delta};
        encoder.Encode(f, nullptr, &types);
    }
    ASSERT_EQ(6u, out.records.size());
    ASSERT_EQ(VideoFrameType::Key, out.records[4].type);
    Vp8Decoder decoder;
    ASSERT_EQ(0, decoder.InitDecode(nullptr, 1));
    DecodedCollector frames;
    decoder.RegisterDecodeCompleteCallback(&frames);
    auto decode = [&](EncodedRecord& r, bool missing) {
        EncodedImage image = toEncodedImage(r);
        return decoder.Decode(image, missing, nullptr, nullptr, 0);
    };
    EXPECT_EQ(-1, decode(out.records[1], false));  // a delta frame before any key frame
    EXPECT_EQ(0, decode(out.records[0], false));
    EXPECT_EQ(-1, decode(out.records[2], true));  // a gap before a delta frame
    EXPECT_EQ(-1, decode(out.records[3], false));  // still waiting for a key frame
    EXPECT_EQ(0, decode(out.records[4], false));
    EncodedRecord broken = out.records[5];
    broken.bytes.resize(broken.bytes.size() / 3);
    for (size_t i = 3; i < broken.bytes.size(); ++i) broken.bytes[i] ^= 0x5a;
    decode(broken, false);
    EXPECT_EQ(2u, frames.frames.size());
    EXPECT_EQ(4, readCounter(*frames.frames.back().buffer));
}

// A key frame is refused before libvpx decodes it when the picture size it declares is beyond
// the decoder's maximum: a real key frame whose size fields say 16383 x 16383 (libvpx would
// allocate about 850 MB and decode for seconds), also when its packet said "delta", and a real
// 640x480 key frame at a decoder set up for 320x240. Frames within the maximum still decode.
TEST_F(Vp8Test, KeyFrameRefusedByTheSizeItDeclares) {
    auto encodeKeyAndDelta = [](int w, int h) {
        Vp8Encoder encoder;
        EncodedCollector out;
        EXPECT_EQ(0, encoder.InitEncode(vp8Settings(w, h, 500), 1, 1200));
        encoder.RegisterEncodeCompleteCallback(&out);
        for (int i = 0; i < 2; ++i) {
            CodecVideoFrame f;
            f.buffer = makeSyntheticFrame(w, h, i);
            std::vector<VideoFrameType> types{i == 0 ? VideoFrameType::Key : VideoFrameType::Delta};
            encoder.Encode(f, nullptr, &types);
        }
        return out.records;
    };
    std::vector<EncodedRecord> small = encodeKeyAndDelta(320, 240);
    std::vector<EncodedRecord> large = encodeKeyAndDelta(640, 480);
    ASSERT_EQ(2u, small.size());
    ASSERT_EQ(2u, large.size());
    ASSERT_EQ(VideoFrameType::Key, small[0].type);
    ASSERT_EQ(VideoFrameType::Key, large[0].type);
    // The same key frame declaring 16383 x 16383 (14-bit width and height after the start code).
    EncodedRecord huge = small[0];
    ASSERT_GE(huge.bytes.size(), 10u);
    huge.bytes[6] = 0xff;
    huge.bytes[7] = 0x3f;
    huge.bytes[8] = 0xff;
    huge.bytes[9] = 0x3f;
    EncodedRecord hugeAsDelta = huge;
    hugeAsDelta.type = VideoFrameType::Delta;

    struct Step {
        EncodedRecord* frame;
        bool decodes;
    };
    struct Case {
        const char* name;
        int maxWidth, maxHeight;  // 0: no size given to InitDecode
        std::vector<Step> steps;
        uint64_t refused;
    };
    std::vector<Case> cases = {
        {"16383x16383 under the side limit", 0, 0, {{&huge, false}, {&small[0], true}, {&small[1], true}}, 1},
        {"16383x16383 marked delta after a key frame",
         0,
         0,
         {{&small[0], true}, {&hugeAsDelta, false}, {&small[0], true}},
         1},
        {"640x480 at a 320x240 decoder", 320, 240, {{&large[0], false}, {&large[1], false}, {&small[0], true}}, 1},
        {"640x480 under the side limit", 0, 0, {{&large[0], true}, {&large[1], true}}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vp8Decoder decoder;
        VideoCodecSettings limits;
        limits.codecType = VideoCodecType::VP8;
        limits.width = c.maxWidth;
        limits.height = c.maxHeight;
        ASSERT_EQ(0, decoder.InitDecode(&limits, 1));
        DecodedCollector frames;
        decoder.RegisterDecodeCompleteCallback(&frames);
        size_t expectedFrames = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EncodedImage image = toEncodedImage(*c.steps[i].frame);
            EXPECT_EQ(c.steps[i].decodes ? 0 : -1, decoder.Decode(image, false, nullptr, nullptr, 0)) << "step " << i;
            if (c.steps[i].decodes) ++expectedFrames;
        }
        EXPECT_EQ(c.refused, decoder.keyFramesRefused());
        ASSERT_EQ(expectedFrames, frames.frames.size());
        for (const auto& f : frames.frames) EXPECT_LE(f.width(), c.maxWidth > 0 ? c.maxWidth : 640);
    }
}

// The encoded bytes of `frames` frames from an encoder set up with `settings`; with `setUp`, how
// long its set-up took.
std::vector<std::vector<uint8_t>> encodeFrames(const VideoCodecSettings& settings, int frames,
                                               std::chrono::steady_clock::duration* setUp = nullptr) {
    Vp8Encoder encoder;
    const auto setUpStart = std::chrono::steady_clock::now();
    EXPECT_EQ(0, encoder.InitEncode(settings, 1, 1200));
    if (setUp) *setUp = std::chrono::steady_clock::now() - setUpStart;
    EncodedCollector out;
    encoder.RegisterEncodeCompleteCallback(&out);
    for (int i = 0; i < frames; ++i) {
        CodecVideoFrame f;
        f.buffer = makeSyntheticFrame(settings.width, settings.height, i);
        f.rtpTimestamp = static_cast<uint32_t>(i * 3000);
        EXPECT_EQ(0, encoder.Encode(f, nullptr, nullptr));
    }
    std::vector<std::vector<uint8_t>> bytes;
    for (auto& r : out.records) bytes.push_back(std::move(r.bytes));
    return bytes;
}

TEST_F(Vp8Test, SpareIsTakenByItsOwnConfigurationOnlyAndEncodesAsOneSetUpThen) {
    const VideoCodecSettings settings = vp8Settings(640, 480, 800);
    // An encoder set up on its own: its output is the reference.
    const auto reference = encodeFrames(settings, 12);
    ASSERT_GE(reference.size(), 10u);
    // A keeper first wants other settings; the spare it keeps then follows what it wants now.
    const VideoCodecSettings first = vp8Settings(320, 240, 300);
    Vp8SpareKeeper keeper(first);
    ASSERT_TRUE(keeper.makeSpare());
    EXPECT_FALSE(keeper.makeSpare()) << "a keeper keeps one spare at most";
    keeper.want(settings);
    ASSERT_TRUE(keeper.makeSpare());
    EXPECT_EQ(1u, keeper.kept());
    EXPECT_FALSE(keeper.makeSpare());

    struct Other {
        const char* name;
        VideoCodecSettings settings;
    };
    std::vector<Other> others = {{"another start rate", vp8Settings(640, 480, 801)},
                                 {"the settings it was first made for", first},
                                 {"a maximum under the start rate", vp8Settings(640, 480, 800)},
                                 {"another highest quantiser", vp8Settings(640, 480, 800)},
                                 {"key frames every 100 frames", vp8Settings(640, 480, 800)}};
    others[2].settings.maxBitrate = 500;
    others[3].settings.qpMax = 50;
    others[4].settings.vp8.keyFrameInterval = 100;
    const uint64_t takenBefore = vp8SparesTaken();
    for (const auto& o : others) {
        SCOPED_TRACE(o.name);
        Vp8Encoder encoder;
        ASSERT_EQ(0, encoder.InitEncode(o.settings, 1, 1200));
        EXPECT_EQ(1u, keeper.kept());
    }
    EXPECT_EQ(takenBefore, vp8SparesTaken());

    // The configuration it was made for takes it, and encodes byte for byte as before.
    const auto withSpare = encodeFrames(settings, 12);
    EXPECT_EQ(0u, keeper.kept());
    EXPECT_EQ(takenBefore + 1, vp8SparesTaken());
    EXPECT_EQ(reference, withSpare);
}

TEST_F(Vp8Test, SpareBeingMadeIsWaitedForAndAKeeperTakesItsSpareAlong) {
    const VideoCodecSettings settings = vp8Settings(640, 480, 700);
    const auto reference = encodeFrames(settings, 6);
    {
        // An encoder set up while its spare is still being made waits for that one (or finds it
        // done) rather than set one up beside it, for kVp8SpareWaitMs at most. A spare made within
        // that wait is taken; a maker that outlasts it (on a busy machine making a spare may take
        // longer) leaves the encoder to set up its own once the whole wait has passed, and the
        // spare stays kept.
        using Clock = std::chrono::steady_clock;
        auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        Vp8SpareKeeper keeper(settings);
        const uint64_t takenBefore = vp8SparesTaken();
        Clock::time_point madeAt;  // after the spare was made: the maker has returned
        std::thread maker([&] {
            keeper.makeSpare();
            madeAt = Clock::now();
        });
        ASSERT_TRUE(keeper.waitUntilHeld(10000));
        const auto encoderStart = Clock::now();  // before the encoder's wait began
        Clock::duration setUp{};
        const auto withSpare = encodeFrames(settings, 6, &setUp);
        maker.join();
        if (vp8SparesTaken() == takenBefore + 1) {
            EXPECT_EQ(0u, keeper.kept());
        } else {
            EXPECT_EQ(takenBefore, vp8SparesTaken());
            EXPECT_GE(ms(madeAt - encoderStart), kVp8SpareWaitMs)
                << "the spare was made within the encoder's wait and not taken";
            EXPECT_GE(ms(setUp), kVp8SpareWaitMs)
                << "the encoder gave up on the spare being made before its wait was over";
            EXPECT_EQ(1u, keeper.kept());
        }
        EXPECT_EQ(reference, withSpare);
    }
    // A keeper that ends destroys the spare it keeps: nobody takes it afterwards.
    const uint64_t takenBefore = vp8SparesTaken();
    {
        Vp8SpareKeeper keeper(settings);
        ASSERT_TRUE(keeper.makeSpare());
        ASSERT_TRUE(waitForVp8Spares(1, 0));
    }
    EXPECT_FALSE(waitForVp8Spares(1, 0));
    EXPECT_EQ(reference, encodeFrames(settings, 6));
    EXPECT_EQ(takenBefore, vp8SparesTaken());
}

}  // namespace
}  // namespace quorvel::engine
