// The OpenH264 plug-in behind the H.264 hook: round trip quality, the start-up key frames, the
// encoder parameters it sets, and its dump files (read back by ffprobe and ffmpeg when present).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/h264bitstream.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "tests/engine/codec_test_util.h"
#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using namespace test;

// Shared ground for the OpenH264 tests. The codec table, the media config and the dump folder are
// state of the whole process, so they are reset before and after each test. The helpers build
// plain settings and run frames through an encoder and a decoder in step.
class OpenH264Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The resets come before avplugin_h264_init, since a table reset after it would take away
        // what the init had put there. A null folder means no dumps until a test names one.
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
        avplugin_h264_set_dir(nullptr);
        ASSERT_EQ(0, avplugin_h264_init());
    }
    // Undoes what a test may have left behind, such as a dump folder or the fixed-resolution
    // switch, so that tests run later in the same process do not inherit it.
    void TearDown() override {
        avplugin_h264_set_dir(nullptr);
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
    }
    // Rates are in kbit/s and the maximum is twice the target, so 1000 gives a maximum of 2000.
    // Frame dropping is off so that tests can expect one output per input. The key frame interval
    // of 3000 frames is longer than any run here, which keeps periodic key frames out of the
    // results.
    static VideoCodecSettings settings(int w, int h, int kbps) {
        VideoCodecSettings s;
        s.codecType = VideoCodecType::H264;
        s.width = w;
        s.height = h;
        s.startBitrate = kbps;
        s.targetBitrate = kbps;
        s.maxBitrate = kbps * 2;
        s.maxFramerate = 15;
        s.h264.frameDroppingOn = false;
        s.h264.keyFrameInterval = 3000;
        return s;
    }

    // Encodes `count` synthetic frames 80 ms apart on the manual clock (created just before the
    // first) and decodes every encoded image; the key frames' times after creation in `keyMs`.
    void roundTrip(int w, int h, int count, EncodedCollector& encoded, DecodedCollector& decoded,
                   std::vector<int64_t>* keyMs = nullptr, FILE* sourceYuv = nullptr,
                   std::vector<int64_t>* forcedMs = nullptr) {
        // The clock must exist before the encoder, because the start-up key frames are timed from
        // the encoder's creation. It moves only by the advanceMs call at the end of the loop,
        // which makes the times exact on a machine of any speed.
        ScopedManualMediaClock clock;
        test::LogCollector log;
        H264HookEncoder encoder;
        // A failed ASSERT here returns from this helper only and the calling test goes on, so
        // callers check the number of records and frames themselves.
        ASSERT_EQ(0, encoder.InitEncode(settings(w, h, 1000), 1, 1200));
        encoder.RegisterEncodeCompleteCallback(&encoded);
        H264HookDecoder decoder;
        ASSERT_EQ(0, decoder.InitDecode(nullptr, 1));
        decoder.RegisterDecodeCompleteCallback(&decoded);
        // Only delta frames are asked for, so a key frame in the output is the encoder's own
        // decision.
        std::vector<VideoFrameType> types{VideoFrameType::Delta};
        for (int i = 0; i < count; ++i) {
            CodecVideoFrame f;
            f.buffer = makeSyntheticFrame(w, h, i);
            if (sourceYuv) appendI420(sourceYuv, *f.buffer);
            // 7200 ticks are 80 ms on the 90 kHz RTP video clock. Frame 10 carries 72000, so a
            // decoded picture can be traced back to its source by timestamp.
            f.rtpTimestamp = static_cast<uint32_t>(i * 7200);
            f.ntpTimeMs = 1000 + i * 80;
            // The collector is filled from inside Encode, so the records added past this size
            // belong to frame i. The loop below depends on that to give key frames their times.
            size_t before = encoded.records.size();
            // The encoder reports a forced key frame only in its log, so the count of this line
            // before and after Encode tells whether frame i was forced. The text must match the
            // logged message letter for letter.
            size_t forcedBefore = log.count("h264_encoder_data: fore key frame");
            ASSERT_EQ(0, encoder.Encode(f, nullptr, &types));
            if (forcedMs && log.count("h264_encoder_data: fore key frame") > forcedBefore) forcedMs->push_back(i * 80);
            for (size_t r = before; r < encoded.records.size(); ++r) {
                if (keyMs && encoded.records[r].type == VideoFrameType::Key) keyMs->push_back(i * 80);
                EncodedImage image = toEncodedImage(encoded.records[r]);
                EXPECT_EQ(0, decoder.Decode(image, false, nullptr, nullptr, 0));
            }
            // Moving the clock after the encode puts frame i at exactly i * 80 ms, the value
            // recorded in keyMs and forcedMs.
            clock->advanceMs(80);
        }
        // Releasing both here, before returning, also ends their dumps, which lets a caller read
        // the dump files straight after this helper.
        EXPECT_EQ(0, encoder.Release());
        EXPECT_EQ(0, decoder.Release());
    }
};

TEST_F(OpenH264Test, RoundTripQualityAndStartupKeyFrames) {
    EncodedCollector encoded;
    DecodedCollector decoded;
    std::vector<int64_t> keyMs, forcedMs;
    // 90 frames at 80 ms reach 7120 ms, far enough to pass the last forced key frame at about 6 s
    // and to see that no other follows.
    roundTrip(640, 480, 90, encoded, decoded, &keyMs, nullptr, &forcedMs);
    ASSERT_EQ(90u, encoded.records.size());
    ASSERT_EQ(90u, decoded.frames.size());
    double sum = 0;
    int matched = 0;
    for (const auto& f : decoded.frames) {
        ASSERT_EQ(640, f.width());
        // The frame number is read out of the decoded picture itself, so each picture is compared
        // with its own source and not with whatever stands at the same position in the list.
        int index = readCounter(*f.buffer);
        ASSERT_LT(index, 90);
        // Shows that the timestamp stayed with its picture through both codecs: the picture
        // numbered 10 must still carry 72000.
        EXPECT_EQ(static_cast<uint32_t>(index * 7200), f.rtpTimestamp);
        sum += psnr(*f.buffer, *makeSyntheticFrame(640, 480, index));
        ++matched;
    }
    double mean = sum / matched;
    RecordProperty("mean_psnr", std::to_string(mean));
    EXPECT_GE(mean, 35.0);
    // Key frames forced at about 2, 4 and 6 s (80 ms frames from creation) and none after; each
    // comes out as an IDR picture.
    EXPECT_EQ((std::vector<int64_t>{2080, 4080, 6080}), forcedMs);
    ASSERT_FALSE(keyMs.empty());
    // The first picture is a key frame although a delta frame was asked for. It is not in
    // forcedMs, since it comes from starting the stream and not from the start-up rule.
    EXPECT_EQ(0, keyMs.front());
    for (int64_t t : forcedMs) EXPECT_NE(keyMs.end(), std::find(keyMs.begin(), keyMs.end(), t)) << t;
    // Every picture's slice QP is readable, within the encoder's range.
    H264BitstreamParser parser;
    // One parser reads the records in stream order. A slice's QP is coded as an offset from a base
    // in the picture parameter set, which a delta frame's record need not carry, so the parser has
    // to have seen the earlier key frame.
    for (const auto& r : encoded.records) {
        parser.ParseBitstream(r.bytes.data(), r.bytes.size());
        ASSERT_TRUE(parser.GetLastSliceQp().has_value());
        EXPECT_LE(*parser.GetLastSliceQp(), 51);
        EXPECT_GE(*parser.GetLastSliceQp(), 0);
    }
    // Fragmentation: each NAL starts right after a four-byte start code.
    for (const auto& r : encoded.records) {
        ASSERT_FALSE(r.fragmentation.offsets.empty());
        for (size_t n = 0; n < r.fragmentation.size(); ++n) {
            size_t off = r.fragmentation.offsets[n];
            // Offsets are unsigned, so this must hold before the subtractions below. The first NAL
            // of a record can start at 4 at the earliest, with bytes 0 to 3 holding 0, 0, 0, 1.
            ASSERT_GE(off, 4u);
            // The OR is zero only when the three bytes are all zero, so one check covers them.
            EXPECT_EQ(0, r.bytes[off - 4] | r.bytes[off - 3] | r.bytes[off - 2]);
            EXPECT_EQ(1, r.bytes[off - 1]);
            EXPECT_LE(off + r.fragmentation.lengths[n], r.bytes.size());
        }
    }
}

// Moving video without requests: key frames at the start and at the start-up rule's 2, 4 and 6 s
// only (OpenH264's scene-change detection made one about every 17 frames), then one for a
// request. 16 s of 80 ms frames on the manual clock.
TEST_F(OpenH264Test, KeyFramesOnlyAtStartupAndOnRequest) {
    ScopedManualMediaClock clock;
    EncodedCollector encoded;
    H264HookEncoder encoder;
    ASSERT_EQ(0, encoder.InitEncode(settings(640, 480, 1000), 1, 1200));
    encoder.RegisterEncodeCompleteCallback(&encoded);
    std::vector<int64_t> keyMs;
    // Frame 150 falls at 12000 ms, well after the start-up rule's last key frame, so the key frame
    // there can only be the answer to the request.
    constexpr int kRequestedAt = 150;
    for (int i = 0; i < 200; ++i) {
        CodecVideoFrame f;
        f.buffer = makeSyntheticFrame(640, 480, i);
        f.rtpTimestamp = static_cast<uint32_t>(i * 7200);
        f.ntpTimeMs = 1000 + i * 80;
        // Built anew for each frame, so the request covers frame 150 alone and does not carry over
        // to 151.
        std::vector<VideoFrameType> types{i == kRequestedAt ? VideoFrameType::Key : VideoFrameType::Delta};
        size_t before = encoded.records.size();
        ASSERT_EQ(0, encoder.Encode(f, nullptr, &types));
        for (size_t r = before; r < encoded.records.size(); ++r)
            if (encoded.records[r].type == VideoFrameType::Key) keyMs.push_back(i * 80);
        clock->advanceMs(80);
    }
    EXPECT_GE(encoded.records.size(), 190u);  // frame skipping is off: only an odd frame may be empty
    // The start-up rule acts on the first frame past each mark, not on it: frame 25 falls on 2000
    // ms exactly and stays a delta frame, and frame 26 at 2080 ms becomes the key frame. The whole
    // list is compared, so one extra key frame fails the test.
    EXPECT_EQ((std::vector<int64_t>{0, 2080, 4080, 6080, kRequestedAt * 80}), keyMs);
    EXPECT_EQ(0, encoder.Release());
}

// OpenH264's source timestamps keep going forward by the frame spacing when the wall-anchored
// NTP time's low 32 bits turn negative (2026-12-16 17:56:53.376 UTC) and when they wrap
// (2027-01-10 14:28:17.024 UTC).
TEST_F(OpenH264Test, SourceTimestampsSurviveThe32BitTurnOfTheWallClock) {
    // An odd multiple of 2^31 leaves the low 32 bits at 0x80000000, the most negative signed
    // value. The even multiple below leaves them at zero, which is the full wrap.
    constexpr int64_t kSignTurnMs = 837LL << 31;  // 2026-12-16 17:56:53.376 UTC
    constexpr int64_t kWrapMs = 838LL << 31;      // 2027-01-10 14:28:17.024 UTC
    constexpr int64_t kSpacingMs = 66;
    for (int64_t turn : {kSignTurnMs, kWrapMs}) {
        SCOPED_TRACE(turn);
        // Starting 2000 ms early puts the turn inside the run: frame 30 is 20 ms before it, frame
        // 31 is 46 ms after it, and the rest of the 60 frames run on beyond.
        ScopedManualMediaClock clock(turn - 2000);
        H264HookEncoder encoder;
        ASSERT_EQ(0, encoder.InitEncode(settings(320, 240, 500), 1, 1200));
        EncodedCollector encoded;
        encoder.RegisterEncodeCompleteCallback(&encoded);
        std::vector<VideoFrameType> types{VideoFrameType::Delta};
        // -1 marks that there is no earlier frame to compare with. It cannot be mistaken for a
        // real timestamp, because negative ones fail the check in the loop.
        int64_t previous = -1;
        for (int i = 0; i < 60; ++i) {
            CodecVideoFrame f;
            f.buffer = makeSyntheticFrame(320, 240, i);
            // 5940 is 66 ms on the 90 kHz RTP clock, the same spacing as the NTP times.
            f.rtpTimestamp = static_cast<uint32_t>(i * 5940);
            f.ntpTimeMs = turn - 2000 + i * kSpacingMs;
            ASSERT_EQ(0, encoder.Encode(f, nullptr, &types));
            int64_t ts = -1;
            ASSERT_TRUE(openh264LastTimestamp(encoder.pluginHandle(), &ts));
            ASSERT_GE(ts, 0) << "frame " << i;
            if (previous >= 0) {
                ASSERT_EQ(kSpacingMs, ts - previous) << "frame " << i;
            }
            previous = ts;
            clock->advanceMs(kSpacingMs);
        }
        EXPECT_EQ(0, encoder.Release());
    }
}

// The quality scaler on the H.264 path: a starved rate scales the picture down (slice QPs read
// from the stream, skipped frames counted as drops), the decoder follows the new size, and with
// the fixed-resolution switch the size stays.
TEST_F(OpenH264Test, StarvedRateScalesDownUnlessResizeIsDisabled) {
    for (bool fixed : {false, true}) {
        SCOPED_TRACE(fixed ? "fixed resolution" : "resize allowed");
        // Each pass starts from the default config, and only the second then sets the switch.
        resetMediaConfigForTests();
        if (fixed) setdisableResize(true);
        ScopedManualMediaClock clock;
        VideoCodecSettings s = settings(640, 480, 1000);
        // Dropping is on here, unlike in the shared settings, because skipped frames are part of
        // what tells the scaler that the rate is too low.
        s.h264.frameDroppingOn = true;
        H264HookEncoder encoder;
        ASSERT_EQ(0, encoder.InitEncode(s, 1, 1200));
        EncodedCollector encoded;
        encoder.RegisterEncodeCompleteCallback(&encoded);
        H264HookDecoder decoder;
        ASSERT_EQ(0, decoder.InitDecode(nullptr, 1));
        DecodedCollector decoded;
        decoder.RegisterDecodeCompleteCallback(&decoded);
        // 60 kbit/s at 30 frames a second is far too little for 640x480. It is set after the start
        // at 1000, so the encoder first runs at full size and has to come down by itself during
        // the 90 frames, about 3 s.
        encoder.SetRates(60, 30);
        for (int i = 0; i < 90; ++i) {
            CodecVideoFrame f;
            f.buffer = makeSyntheticFrame(640, 480, i);
            f.ntpTimeMs = i * 33;
            size_t before = encoded.records.size();
            ASSERT_EQ(0, encoder.Encode(f, nullptr, nullptr));
            for (size_t r = before; r < encoded.records.size(); ++r) {
                EncodedImage image = toEncodedImage(encoded.records[r]);
                decoder.Decode(image, false, nullptr, nullptr, 0);
            }
            clock->advanceMs(33);
        }
        ASSERT_FALSE(encoded.records.empty());
        ASSERT_FALSE(decoded.frames.empty());
        int smallest = 640;
        for (const auto& r : encoded.records) smallest = std::min(smallest, r.width);
        if (fixed) {
            EXPECT_EQ(640, smallest);
            // With resizing disabled the downscale count is reported as -1, which sets it apart
            // from a working scaler that has not yet scaled, whose count would be 0 or more.
            EXPECT_EQ(-1, encoded.records.back().qualityDownscales);
        } else {
            EXPECT_LT(smallest, 640);
            // The width may shrink, but not below half of the 640 it started with.
            EXPECT_GE(smallest, 320);
            EXPECT_GT(encoded.records.back().qualityDownscales, 0);
            // The last decoded picture has the width of the last encoded one, so the decoder took
            // up the new size in mid-stream without being set up again.
            EXPECT_EQ(encoded.records.back().width, decoded.frames.back().width());
        }
    }
}

// The cases stand on both sides of two limits: 128 layers pass and 129 do not, 128 * 8 = 1024 NALs
// pass and 5 * 205 = 1025 do not. Negative counts are refused too.
TEST_F(OpenH264Test, OutputTablesBound) {
    struct Case {
        const char* name;
        int layers;
        int nalsPerLayer;
        bool fits;
    };
    std::vector<Case> cases = {
        {"one layer", 1, 4, true},
        {"128 layers of 8 NALs", 128, 8, true},
        {"129 layers", 129, 1, false},
        {"1,025 NALs", 5, 205, false},
        {"negative layer count", -1, 0, false},
        {"negative NAL count", 2, -1, false},
    };
    for (const auto& c : cases) {
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        info.iLayerNum = c.layers;
        // The second condition keeps the 129-layer case from writing past the end of sLayerInfo.
        // The negative layer count fills nothing, and layers left alone keep the zero from the
        // memset.
        for (int l = 0; l < c.layers && l < MAX_LAYER_NUM_OF_FRAME; ++l) info.sLayerInfo[l].iNalCount = c.nalsPerLayer;
        EXPECT_EQ(c.fits, openh264OutputFits(info)) << c.name;
    }
}

TEST_F(OpenH264Test, ThreadCountBySizeAndCores) {
    struct Case {
        int w, h, cores, threads;
    };
    // The cases sit at the steps of the rule. More than 640x480 needs 3 cores for 2 threads, more
    // than 1280x960 needs 6 cores for 3, and 1920x1080 goes to 8 threads only above 8 cores. One
    // extra column or row is enough to cross: 1280x960 gives 2 and 1280x961 gives 3.
    std::vector<Case> cases = {
        {1280, 720, 4, 2}, {1920, 1080, 6, 3}, {640, 480, 4, 1}, {1920, 1080, 9, 8}, {1920, 1080, 8, 3},
        {1280, 960, 6, 2}, {1280, 961, 6, 3},  {641, 480, 3, 2},  {641, 480, 2, 1},  {320, 240, 16, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.threads, openh264ThreadCount(c.w, c.h, c.cores)) << c.w << "x" << c.h << " on " << c.cores;
    }
}

// The parameter table against what OpenH264 runs with, at start and after both kinds of rate
// change.
TEST_F(OpenH264Test, EncoderParametersAsSet) {
    VideoCodecSettings s = settings(1280, 720, 0);
    // With the target at zero, the 600000 expected below can only come from the start bitrate of
    // 600.
    s.targetBitrate = 0;
    s.startBitrate = 600;
    s.maxBitrate = 1500;
    s.maxFramerate = 24;
    s.h264.frameDroppingOn = true;
    s.h264.keyFrameInterval = 900;
    H264HookEncoder e;
    // Four cores at 1280x720 give the 2 threads expected below, as in the thread count table. The
    // payload size of 1200 does not become a NAL limit: the maximum NAL size is expected to be 0.
    ASSERT_EQ(0, e.InitEncode(s, 4, 1200));
    SEncParamExt p, running;
    // p holds the parameters the plug-in handed over, running holds what the encoder itself
    // reports. Comparing both shows a value that was set but not taken up.
    ASSERT_TRUE(openh264AppliedParams(e.pluginHandle(), &p));
    ASSERT_TRUE(openh264EncoderParams(e.pluginHandle(), &running));
    struct Row {
        const char* name;
        double actual, expected;
    };
    std::vector<Row> rows = {
        {"usage", static_cast<double>(p.iUsageType), CAMERA_VIDEO_REAL_TIME},
        {"width", static_cast<double>(p.iPicWidth), 1280},
        {"height", static_cast<double>(p.iPicHeight), 720},
        {"target", static_cast<double>(p.iTargetBitrate), 600000},
        {"max", static_cast<double>(p.iMaxBitrate), 1500000},
        {"rc mode", static_cast<double>(p.iRCMode), RC_BITRATE_MODE},
        {"frame rate", p.fMaxFrameRate, 24},
        {"frame skip", static_cast<double>(p.bEnableFrameSkip), 1},
        {"intra period", static_cast<double>(p.uiIntraPeriod), 900},
        {"max nal", static_cast<double>(p.uiMaxNalSize), 0},
        {"max qp", static_cast<double>(p.iMaxQp), 38},
        {"denoise", static_cast<double>(p.bEnableDenoise), 0},
        {"threads", static_cast<double>(p.iMultipleThreadIdc), 2},
        {"layer width", static_cast<double>(p.sSpatialLayers[0].iVideoWidth), 1280},
        {"layer height", static_cast<double>(p.sSpatialLayers[0].iVideoHeight), 720},
        {"layer rate", p.sSpatialLayers[0].fFrameRate, 24},
        {"layer bitrate", static_cast<double>(p.sSpatialLayers[0].iSpatialBitrate), 600000},
        {"layer max bitrate", static_cast<double>(p.sSpatialLayers[0].iMaxSpatialBitrate), 1500000},
        {"slice mode", static_cast<double>(p.sSpatialLayers[0].sSliceArgument.uiSliceMode), SM_FIXEDSLCNUM_SLICE},
    };
    for (const auto& r : rows) EXPECT_EQ(r.expected, r.actual) << r.name;
    // OpenH264 runs with what it was given (it may only narrow the QP range on its own).
    EXPECT_EQ(1280, running.iPicWidth);
    EXPECT_EQ(720, running.iPicHeight);
    EXPECT_EQ(600000, running.iTargetBitrate);
    EXPECT_EQ(1500000, running.iMaxBitrate);
    EXPECT_EQ(RC_BITRATE_MODE, running.iRCMode);
    EXPECT_EQ(900u, running.uiIntraPeriod);
    EXPECT_TRUE(running.bEnableFrameSkip);
    EXPECT_EQ(2, running.iMultipleThreadIdc);
    // Recorded and not checked, because the encoder may choose a narrower value than the 38 it was
    // given.
    RecordProperty("openh264_running_max_qp", running.iMaxQp);

    // Rates only: the size stays, bitrate and frame rate change.
    ASSERT_EQ(0, e.SetRates(400, 20));
    ASSERT_TRUE(openh264EncoderParams(e.pluginHandle(), &running));
    EXPECT_EQ(1280, running.iPicWidth);
    EXPECT_EQ(400000, running.sSpatialLayers[0].iSpatialBitrate);
    EXPECT_EQ(20.0f, running.fMaxFrameRate);
}

// A new frame size (as the quality scaler gives it) re-applies the full parameters with the new
// size and the current bitrate and frame rate.
TEST_F(OpenH264Test, FullReconfigurationOnSizeChange) {
    test::LogCollector log;
    H264HookEncoder e;
    ASSERT_EQ(0, e.InitEncode(settings(640, 480, 800), 1, 1200));
    // The rates differ from the starting 800 and 15, so the 500000 and 20 found after the size
    // change prove that the current rates were carried over and not the initial ones.
    ASSERT_EQ(0, e.SetRates(500, 20));
    CodecVideoFrame f;
    // The encoder was set up for 640x480. The smaller frame alone makes Encode apply the new size,
    // with no call from outside to announce it.
    f.buffer = makeSyntheticFrame(640, 360, 0);
    ASSERT_EQ(0, e.Encode(f, nullptr, nullptr));
    EXPECT_TRUE(log.contains("<h264>[I] init encoder: pic size=640x360"));
    EXPECT_FALSE(log.contains("parameters refused"));
    SEncParamExt p;
    ASSERT_TRUE(openh264AppliedParams(e.pluginHandle(), &p));
    EXPECT_EQ(640, p.iPicWidth);
    EXPECT_EQ(360, p.iPicHeight);
    EXPECT_EQ(360, p.sSpatialLayers[0].iVideoHeight);
    EXPECT_EQ(500000, p.iTargetBitrate);
    EXPECT_EQ(20.0f, p.fMaxFrameRate);
}

TEST_F(OpenH264Test, NoDumpWithoutFolder) {
    TempDir dir;
    H264HookEncoder e;
    ASSERT_EQ(0, e.InitEncode(settings(320, 240, 300), 1, 1200));
    e.Release();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(OpenH264Test, DumpNamesDoNotCollide) {
    TempDir dir;
    test::LogCollector log;
    // The folder has to be set before the codecs start, since the dump files are opened and named
    // at their start.
    avplugin_h264_set_dir(dir.path().c_str());
    // Four encoders of one size started within the same second, and two decoders.
    std::vector<std::unique_ptr<H264HookEncoder>> encoders;
    std::vector<std::unique_ptr<H264HookDecoder>> decoders;
    for (int i = 0; i < 4; ++i) {
        encoders.push_back(std::make_unique<H264HookEncoder>());
        ASSERT_EQ(0, encoders.back()->InitEncode(settings(320, 240, 300), 1, 1200));
    }
    for (int i = 0; i < 2; ++i) {
        decoders.push_back(std::make_unique<H264HookDecoder>());
        ASSERT_EQ(0, decoders.back()->InitDecode(nullptr, 1));
    }
    // Destroying the codecs closes their dumps, which the two log checks at the end rely on.
    encoders.clear();
    decoders.clear();
    std::map<std::string, int> kinds;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // lstat looks at the directory entry itself and does not follow a link, so the mode
        // checked is that of the entry the plug-in made: read and write for the owner only.
        struct stat st {};
        ASSERT_EQ(0, lstat(entry.path().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u) << name;
        // rfind with position 0 matches only at the start of the name. Encoder dumps carry the
        // picture size, while decoder dumps carry 0x0, as InitDecode is given no settings here.
        if (name.rfind("rtc_enc_", 0) == 0 && name.find("_320x240") != std::string::npos) {
            kinds[entry.path().extension().string()]++;
        } else if (name.rfind("rtc_dec_", 0) == 0 && name.find("_0x0") != std::string::npos) {
            kinds["dec"]++;
        }
    }
    // Unless the second turned between two starts, later names carry "-1", "-2", ….
    EXPECT_EQ(4, kinds[".h264"]);
    // Each encoder writes two files, the stream and the raw pictures. Had two codecs picked the
    // same name, they would share a file and the count would fall short.
    EXPECT_EQ(4, kinds[".yuv"]);
    EXPECT_EQ(2, kinds["dec"]);
    EXPECT_TRUE(log.contains("<h264>[I] closed enc h264 file"));
    EXPECT_TRUE(log.contains("<h264>[I] closed dec h264 file"));
}

TEST_F(OpenH264Test, DumpPathTooLongMeansNoDump) {
    TempDir dir;
    test::LogCollector log;
    // Each part stays under the usual limit of 255 bytes for a name, so the folders can be made,
    // yet the whole path is over 500 characters.
    std::string deep = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(100, 'c');
    std::filesystem::create_directories(deep);
    avplugin_h264_set_dir(deep.c_str());
    H264HookEncoder e;
    ASSERT_EQ(0, e.InitEncode(settings(320, 240, 300), 1, 1200));
    CodecVideoFrame f;
    f.buffer = makeSyntheticFrame(320, 240, 0);
    // A dump that cannot be opened does not stop the encoder: starting and encoding still succeed,
    // and only the log tells of it.
    EXPECT_EQ(0, e.Encode(f, nullptr, nullptr));
    e.Release();
    EXPECT_TRUE(std::filesystem::is_empty(deep));
    EXPECT_TRUE(log.contains("dump path too long"));
}

// The dumps read back by independent tools: ffprobe counts the frames of the encoded stream,
// ffmpeg finds the raw dump identical to the source frames and decodes the decoder's dump.
TEST_F(OpenH264Test, DumpsReadByIndependentTools) {
    if (!toolPresent("ffprobe") || !toolPresent("ffmpeg")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    TempDir dir;
    // The source file gets a folder of its own, so that the dump folder holds only what the
    // plug-in wrote.
    TempDir srcDir;
    avplugin_h264_set_dir(dir.path().c_str());
    std::string source = srcDir.file("source.yuv");
    FILE* src = fopen(source.c_str(), "wb");
    ASSERT_NE(nullptr, src);
    EncodedCollector encoded;
    DecodedCollector decoded;
    roundTrip(640, 480, 90, encoded, decoded, nullptr, src);
    // Closing flushes the buffered end of the source. Without it ffmpeg and the size check below
    // could see a shorter file.
    fclose(src);
    std::string encH264, encYuv, decH264;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("rtc_enc_", 0) == 0 && name.find("_640x480.h264") != std::string::npos) encH264 = entry.path();
        if (name.rfind("rtc_enc_", 0) == 0 && name.find("_640x480.yuv") != std::string::npos) encYuv = entry.path();
        if (name.rfind("rtc_dec_", 0) == 0 && name.find("_0x0.h264") != std::string::npos) decH264 = entry.path();
    }
    ASSERT_FALSE(encH264.empty());
    ASSERT_FALSE(encYuv.empty());
    ASSERT_FALSE(decH264.empty());

    int status = 0;
    std::string probe = runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
                                       encH264 + "'",
                                   &status);
    EXPECT_EQ(0, status) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("width=640")) << probe;
    EXPECT_NE(std::string::npos, probe.find("height=480")) << probe;
    // With -count_frames ffprobe decodes the stream and counts the pictures it gets, so 90 means
    // that each source frame can be decoded from the dump.
    EXPECT_NE(std::string::npos, probe.find("nb_read_frames=90")) << probe;

    std::string psnrOut = runCommand("ffmpeg -hide_banner -nostats -f rawvideo -pix_fmt yuv420p -s 640x480 -i '" +
                                         encYuv + "' -f rawvideo -pix_fmt yuv420p -s 640x480 -i '" + source +
                                         "' -lavfi psnr -f null - 2>&1",
                                     &status);
    EXPECT_EQ(0, status) << psnrOut;
    // The PSNR of identical pictures is infinite, so a single differing sample would turn the
    // average into a finite number. The redirect in the command is needed because ffmpeg prints
    // this result on its error output.
    EXPECT_NE(std::string::npos, psnrOut.find("average:inf")) << psnrOut;
    // Equal sizes rule out a frame missing or added at the end: 90 frames of 640 * 480 * 3 / 2
    // bytes make 41472000.
    EXPECT_EQ(std::filesystem::file_size(source), std::filesystem::file_size(encYuv));

    std::string replay = runCommand("ffmpeg -hide_banner -nostats -v error -i '" + decH264 +
                                        "' -f framemd5 - 2>&1 | grep -cv '^#'",
                                    &status);
    // framemd5 prints one line per decoded frame after header lines that start with #, and grep
    // counts the lines without it. The newline after the count is cut off before comparing.
    EXPECT_EQ("90", replay.substr(0, replay.find_first_of("\n"))) << replay;
}

}  // namespace
}  // namespace quorvel::engine
