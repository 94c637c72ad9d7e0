// Cost of the engine's codec wrappers against the raw libraries doing the same work in the same
// run, at 352x288, 640x480 and 1280x720 (ratio = wrapper time / raw time):
// - H264HookEncode / H264HookDecode: the H.264 hook with the OpenH264 plug-in (lock, records,
//   output copy, slice-QP read and quality scaler on the encode side; pool copy on the decode
//   side) against OpenH264 driven directly with the same parameters. Goal: at most 1.15.
// - Vp8Encode (quality scaler on) / Vp8Decode against libvpx with the same settings. Goal: at
//   most 1.15.
// - OpusEncode / OpusDecode against opus_encode / opus_decode of the same 20 ms frames. Goal: at
//   most 1.1.
// - H264TwoDecoders: two hook decoders on two threads against the same work one after the other
//   (ratio near 1 means the process-wide lock makes them serial; near 0.5 would be parallel).
// Bitrates are generous for each size so that the quality scaler keeps the full size; a counter
// "scaled" reports any frame it did scale.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecconstants.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/codec/opuscodec.h"
#include "engine/codec/vp8codec.h"
#include "tests/engine/codec_test_util.h"

namespace {

using namespace quorvel::engine;
// The wrapper and the raw library run on this thread with one codec thread each: their CPU time
// on this thread is the figure, untouched by other load on a shared machine. (The two-decoder
// case measures wall time, since its point is what runs at once.)
struct Clock {
    using time_point = std::chrono::duration<double>;
    // Adds the seconds and nanoseconds of the calling thread's CPU time: 2 s and 500000000 ns give
    // 2.5. The result is itself a duration, so t1 - t0 is one too. Work a codec did on another
    // thread would not show up here.
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
    }
};
using WallClock = std::chrono::steady_clock;
// Length of the looped input. The 150 iterations of an encode benchmark go over it five times, and
// at i = 30 the index wraps to frame 0, so the picture content jumps back there.
constexpr int kFrames = 30;

// One picture size with its bitrate; settingsFor uses kbps as both start and target and doubles it
// for the maximum.
struct Size {
    int w, h, kbps;
};
// The benchmark argument, state.range(0), indexes this table, so the DenseRange(0, 2)
// registrations at the end must change along with the number of entries.
const Size kSizes[] = {{352, 288, 1000}, {640, 480, 2500}, {1280, 720, 6000}};

// Builds the frames of a size on first request and returns the same vector afterwards. Callers
// keep the reference: adding another size does not move existing map entries. Nothing locks the
// cache, so call it from the benchmark's own thread; the decoder threads below do not use it.
const std::vector<std::shared_ptr<I420Buffer>>& frames(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<std::shared_ptr<I420Buffer>>> cache;
    auto& v = cache[{w, h}];
    // An empty vector means that operator[] has just created the entry. Filling it during setup
    // keeps frame synthesis out of the timed sections.
    if (v.empty()) {
        for (int i = 0; i < kFrames; ++i) v.push_back(test::makeSyntheticFrame(w, h, i));
    }
    return v;
}

// Shared by the H.264 and VP8 wrappers. For 352x288 it gives 1000 as start and target bitrate and
// 2000 as maximum.
VideoCodecSettings settingsFor(const Size& s, VideoCodecType type) {
    VideoCodecSettings c;
    c.codecType = type;
    c.width = s.w;
    c.height = s.h;
    c.startBitrate = s.kbps;
    c.targetBitrate = s.kbps;
    c.maxBitrate = s.kbps * 2;
    c.maxFramerate = 30;
    c.h264.keyFrameInterval = 3000;
    c.vp8.keyFrameInterval = 0;
    return c;
}

// The static's initialiser runs the plug-in setup on the first call, and later calls find it done.
// Both places that create a hook encoder call this first; the H.264 decode benchmarks get it
// through h264Stream.
void ensurePlugin() {
    static bool once = [] {
        avplugin_h264_init();
        return true;
    }();
    (void)once;
}

// Drops the encoded data and keeps totals. It must outlive the encoding loop, since the encoder is
// given its plain address.
class NullSink : public EncodedImageCallback {
public:
    int32_t OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*, const FragmentationHeader*) override {
        bytes += image.length;
        // Counts frames, not scaling steps: a frame with qualityDownscales of 2 adds one.
        if (image.qualityDownscales > 0) ++scaled;
        return 0;
    }
    size_t bytes = 0;
    int scaled = 0;
};

// Counts decoded frames with a non-zero width. The decode benchmarks compare this count with the
// raw decoder's, to show that both sides did the same work.
class FrameSink : public DecodedImageCallback {
public:
    int32_t Decoded(const CodecVideoFrame& frame) override {
        count += frame.width() > 0 ? 1 : 0;
        return 0;
    }
    int count = 0;
};

// Describes the buffer to OpenH264 without copying pixels, so the buffer must stay alive until
// EncodeFrame returns. The casts are there because pData is non-const. The memset leaves the
// unused fourth plane null and the timestamp zero for the caller to set.
SSourcePicture picture(const I420Buffer& b) {
    SSourcePicture p;
    std::memset(&p, 0, sizeof(p));
    p.iColorFormat = videoFormatI420;
    p.iPicWidth = b.width();
    p.iPicHeight = b.height();
    p.pData[0] = const_cast<uint8_t*>(b.dataY());
    p.pData[1] = const_cast<uint8_t*>(b.dataU());
    p.pData[2] = const_cast<uint8_t*>(b.dataV());
    p.iStride[0] = b.strideY();
    p.iStride[1] = b.strideU();
    p.iStride[2] = b.strideV();
    return p;
}

// Gives the same frame to the hook and then to a raw encoder in every iteration, so both see the
// same sequence and build up the same kind of inter-frame history.
void BM_H264HookEncode(benchmark::State& state) {
    ensurePlugin();
    const Size s = kSizes[state.range(0)];
    const auto& input = frames(s.w, s.h);
    H264HookEncoder hook;
    hook.InitEncode(settingsFor(s, VideoCodecType::H264), 1, 1200);
    NullSink sink;
    hook.RegisterEncodeCompleteCallback(&sink);
    SEncParamExt params;
    // Must follow InitEncode: the parameters are read back through the hook's plug-in handle, so
    // the raw encoder starts from what the hook's encoder was given and not from a second copy of
    // the settings.
    openh264AppliedParams(hook.pluginHandle(), &params);
    ISVCEncoder* raw = nullptr;
    WelsCreateSVCEncoder(&raw);
    raw->InitializeExt(&params);
    int format = videoFormatI420;
    raw->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    double hookSeconds = 0, rawSeconds = 0;
    size_t rawBytes = 0;
    int i = 0;
    for (auto _ : state) {
        const auto& b = input[static_cast<size_t>(i % kFrames)];
        CodecVideoFrame f;
        f.buffer = b;
        // About 30 frames a second, in milliseconds. It uses i and not the wrapped index, so time
        // keeps rising when the pictures repeat: frame 30 is at 990 ms.
        f.ntpTimeMs = i * 33;
        auto t0 = Clock::now();
        hook.Encode(f, nullptr, nullptr);
        auto t1 = Clock::now();
        // From here to t2 is raw time, so filling the picture descriptor and clearing info count
        // as part of a direct caller's work.
        SSourcePicture pic = picture(*b);
        pic.uiTimeStamp = i * 33;
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        raw->EncodeFrame(&pic, &info);
        auto t2 = Clock::now();
        // Runs after t2, so adding up the NAL sizes of the layers is charged to neither side.
        for (int l = 0; l < info.iLayerNum; ++l) {
            for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) rawBytes += info.sLayerInfo[l].pNalLengthInByte[n];
        }
        hookSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        ++i;
    }
    // The raw encoder's output is read, so that its work cannot be left out.
    benchmark::DoNotOptimize(rawBytes);
    raw->Uninitialize();
    WelsDestroySVCEncoder(raw);
    hook.Release();
    // A ratio of totals, not a mean of per-frame ratios, so expensive frames weigh by their cost:
    // 1.1 s against 1.0 s gives 1.1.
    state.counters["ratio"] = hookSeconds / rawSeconds;
    // Frames per second of CPU time on this thread, not of wall time: 150 frames in 0.5 s give
    // 300.
    state.counters["hook_fps"] = state.iterations() / hookSeconds;
    state.counters["raw_fps"] = state.iterations() / rawSeconds;
    state.counters["scaled"] = sink.scaled;
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
}

// 30 frames encoded once by OpenH264 with the plug-in's parameters.
std::vector<std::vector<uint8_t>> h264Stream(const Size& s) {
    ensurePlugin();
    H264HookEncoder hook;
    hook.InitEncode(settingsFor(s, VideoCodecType::H264), 1, 1200);
    test::EncodedCollector out;
    hook.RegisterEncodeCompleteCallback(&out);
    for (int i = 0; i < kFrames; ++i) {
        CodecVideoFrame f;
        f.buffer = frames(s.w, s.h)[static_cast<size_t>(i)];
        hook.Encode(f, nullptr, nullptr);
    }
    std::vector<std::vector<uint8_t>> units;
    // Copies one unit per collected record, in encoding order. The decoders need that order,
    // because later frames refer to earlier ones.
    for (auto& r : out.records) units.push_back(r.bytes);
    return units;
}

// Returns an initialised decoder that the caller owns and must end with Uninitialize and then
// WelsDestroyDecoder. The trace level is set before Initialize, so it already holds while the
// decoder starts up.
ISVCDecoder* rawH264Decoder() {
    ISVCDecoder* d = nullptr;
    WelsCreateDecoder(&d);
    int trace = kH264DecoderTraceLevel;
    d->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
    SDecodingParam p;
    std::memset(&p, 0, sizeof(p));
    p.uiTargetDqLayer = 255;
    p.eEcActiveIdc = ERROR_CON_SLICE_COPY;
    p.sVideoProperty.size = sizeof(p.sVideoProperty);
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    int concealment = ERROR_CON_SLICE_MV_COPY_CROSS_IDR_FREEZE_RES_CHANGE;
    d->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
    d->Initialize(&p);
    return d;
}

// Feeds a whole stream, in order, to one decoder. The image borrows the unit's bytes, and the cast
// is there because its buffer pointer is non-const. The units are only read here, which lets two
// threads share them.
void decodeWithHook(H264HookDecoder& d, const std::vector<std::vector<uint8_t>>& units) {
    for (const auto& u : units) {
        EncodedImage image;
        image.buffer = const_cast<uint8_t*>(u.data());
        image.length = u.size();
        d.Decode(image, false, nullptr, nullptr, 0);
    }
}

// One iteration decodes the whole stream on both sides, so 10 iterations are up to 300 frames a
// side. Both decoders live across iterations and start again at the stream's first unit.
void BM_H264HookDecode(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    // The stream is encoded before the loop, so encoding adds nothing to either time.
    auto units = h264Stream(s);
    H264HookDecoder hook;
    FrameSink sink;
    hook.RegisterDecodeCompleteCallback(&sink);
    hook.InitDecode(nullptr, 1);
    ISVCDecoder* raw = rawH264Decoder();
    double hookSeconds = 0, rawSeconds = 0;
    int rawFrames = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        decodeWithHook(hook, units);
        auto t1 = Clock::now();
        for (const auto& u : units) {
            uint8_t* planes[3] = {};
            SBufferInfo info;
            std::memset(&info, 0, sizeof(info));
            raw->DecodeFrameNoDelay(u.data(), static_cast<int>(u.size()), planes, &info);
            // A status of 1 means that this call delivered a picture. The planes then point into
            // the decoder's own memory, and the raw side makes no copy of them.
            if (info.iBufferStatus == 1) ++rawFrames;
        }
        auto t2 = Clock::now();
        hookSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    raw->Uninitialize();
    WelsDestroyDecoder(raw);
    hook.Release();
    // With different frame counts the two times would cover different work, so the run is reported
    // as an error and the ratio does not stand.
    if (sink.count != rawFrames) state.SkipWithError("hook and raw decoders disagree");
    state.counters["ratio"] = hookSeconds / rawSeconds;
    // Uses the frame count and not state.iterations(), since an iteration here is a whole stream.
    state.counters["hook_fps"] = sink.count / hookSeconds;
    state.counters["raw_fps"] = rawFrames / rawSeconds;
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
}

// The decoders and sinks are separate for each thread, so the counts need no lock; what the
// threads share is the read-only units.
void BM_H264TwoDecoders(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    auto units = h264Stream(s);
    H264HookDecoder a, b;
    FrameSink sa, sb;
    a.RegisterDecodeCompleteCallback(&sa);
    b.RegisterDecodeCompleteCallback(&sb);
    a.InitDecode(nullptr, 1);
    b.InitDecode(nullptr, 1);
    double parallelSeconds = 0, serialSeconds = 0;
    for (auto _ : state) {
        auto t0 = WallClock::now();
        // The lambda captures by reference, which holds because both threads are joined within the
        // same iteration. Starting and joining them is part of the parallel time.
        std::thread ta([&] { decodeWithHook(a, units); });
        std::thread tb([&] { decodeWithHook(b, units); });
        ta.join();
        tb.join();
        auto t1 = WallClock::now();
        // The same two decoders are used again, now on this thread. This must come after both
        // joins, or a decoder would be called from two threads at once.
        decodeWithHook(a, units);
        decodeWithHook(b, units);
        auto t2 = WallClock::now();
        parallelSeconds += std::chrono::duration<double>(t1 - t0).count();
        serialSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    a.Release();
    b.Release();
    state.counters["ratio"] = parallelSeconds / serialSeconds;
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + " two threads / one after the other");
}

// libvpx configured as the VP8 wrapper configures it.
void rawVp8Init(vpx_codec_ctx_t* ctx, const Size& s) {
    // Starts from libvpx's defaults and overrides the fields that matter for the comparison. The
    // context must be initialised before the control calls, which act on a live encoder. The
    // caller ends it with vpx_codec_destroy.
    vpx_codec_enc_cfg_t c;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
    c.g_w = static_cast<unsigned>(s.w);
    c.g_h = static_cast<unsigned>(s.h);
    c.g_threads = 1;
    // Timestamps count in 1/90000 s, so the 3000 ticks per frame in BM_Vp8Encode are 1/30 s.
    c.g_timebase = {1, 90000};
    // Without lookahead the encoder does not hold frames back, so the work for a frame falls
    // within its own timed section.
    c.g_lag_in_frames = 0;
    c.g_pass = VPX_RC_ONE_PASS;
    c.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    c.rc_end_usage = VPX_CBR;
    c.rc_target_bitrate = static_cast<unsigned>(s.kbps);
    c.rc_min_quantizer = kVp8MinQuantizer;
    c.rc_max_quantizer = kVp8MaxQuantizer;
    c.rc_dropframe_thresh = kVp8DropFrameThreshold;
    c.rc_resize_allowed = 0;
    c.rc_undershoot_pct = kVp8UndershootPercent;
    c.rc_overshoot_pct = kVp8OvershootPercent;
    c.rc_buf_sz = kVp8BufferMs;
    c.rc_buf_initial_sz = kVp8BufferInitialMs;
    c.rc_buf_optimal_sz = kVp8BufferOptimalMs;
    // The encoder places no key frames by its own choice, which is why BM_Vp8Encode forces one on
    // the first frame.
    c.kf_mode = VPX_KF_DISABLED;
    vpx_codec_enc_init(ctx, vpx_codec_vp8_cx(), &c, 0);
    vpx_codec_control(ctx, VP8E_SET_CPUUSED, kVp8CpuUsed);
    vpx_codec_control(ctx, VP8E_SET_NOISE_SENSITIVITY, 0u);
    vpx_codec_control(ctx, VP8E_SET_STATIC_THRESHOLD, 1u);
    vpx_codec_control(ctx, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
}

void BM_Vp8Encode(benchmark::State& state) {
    quorvel::engine::resetMediaConfigForTests();
    const Size s = kSizes[state.range(0)];
    const auto& input = frames(s.w, s.h);
    Vp8Encoder wrapper;
    wrapper.InitEncode(settingsFor(s, VideoCodecType::VP8), 1, 1200);
    NullSink sink;
    wrapper.RegisterEncodeCompleteCallback(&sink);
    vpx_codec_ctx_t raw;
    rawVp8Init(&raw, s);
    double wrapperSeconds = 0, rawSeconds = 0;
    int64_t pts = 0;
    int i = 0;
    for (auto _ : state) {
        const auto& b = input[static_cast<size_t>(i % kFrames)];
        CodecVideoFrame f;
        f.buffer = b;
        auto t0 = Clock::now();
        wrapper.Encode(f, nullptr, nullptr);
        auto t1 = Clock::now();
        vpx_image_t img;
        // Wraps the pixels without copying. The call works out the chroma planes and strides as if
        // the picture were one packed block, so the lines below replace them with the buffer's
        // own.
        vpx_img_wrap(&img, VPX_IMG_FMT_I420, static_cast<unsigned>(b->width()), static_cast<unsigned>(b->height()), 1,
                     const_cast<uint8_t*>(b->dataY()));
        img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(b->dataU());
        img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(b->dataV());
        img.stride[VPX_PLANE_Y] = b->strideY();
        img.stride[VPX_PLANE_U] = b->strideU();
        img.stride[VPX_PLANE_V] = b->strideV();
        // The key frame flag is set for the first frame alone; when the input wraps at i = 30, the
        // jump is coded as an ordinary frame.
        vpx_codec_encode(&raw, &img, pts, 3000, i == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
        vpx_codec_iter_t it = nullptr;
        // Fetches the packets until none is left, within the raw time; their contents are not
        // needed.
        while (vpx_codec_get_cx_data(&raw, &it) != nullptr) {
        }
        auto t2 = Clock::now();
        // Rises by one frame duration and never wraps with the pictures, as libvpx needs
        // increasing timestamps: 30 frames make 90000 ticks, one second.
        pts += 3000;
        wrapperSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        ++i;
    }
    vpx_codec_destroy(&raw);
    state.counters["ratio"] = wrapperSeconds / rawSeconds;
    state.counters["wrapper_fps"] = state.iterations() / wrapperSeconds;
    state.counters["raw_fps"] = state.iterations() / rawSeconds;
    state.counters["scaled"] = sink.scaled;
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
}

void BM_Vp8Decode(benchmark::State& state) {
    const Size s = kSizes[state.range(0)];
    Vp8Encoder enc;
    enc.InitEncode(settingsFor(s, VideoCodecType::VP8), 1, 1200);
    test::EncodedCollector out;
    enc.RegisterEncodeCompleteCallback(&out);
    for (int i = 0; i < kFrames; ++i) {
        CodecVideoFrame f;
        f.buffer = frames(s.w, s.h)[static_cast<size_t>(i)];
        // Asks for a key frame first and delta frames after it, so the stream can be decoded from
        // its start, and again from there in each later iteration.
        std::vector<VideoFrameType> types{i == 0 ? VideoFrameType::Key : VideoFrameType::Delta};
        enc.Encode(f, nullptr, &types);
    }
    Vp8Decoder wrapper;
    FrameSink sink;
    wrapper.RegisterDecodeCompleteCallback(&sink);
    wrapper.InitDecode(nullptr, 1);
    vpx_codec_ctx_t raw;
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    vpx_codec_dec_init(&raw, vpx_codec_vp8_dx(), &cfg, 0);
    double wrapperSeconds = 0, rawSeconds = 0;
    int rawFrames = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (auto& r : out.records) {
            EncodedImage image = test::toEncodedImage(r);
            wrapper.Decode(image, false, nullptr, nullptr, 0);
        }
        auto t1 = Clock::now();
        for (auto& r : out.records) {
            vpx_codec_decode(&raw, r.bytes.data(), static_cast<unsigned>(r.bytes.size()), nullptr, 0);
            // The iterator must start at null for each packet. A packet that yields no picture
            // adds nothing to rawFrames.
            vpx_codec_iter_t it = nullptr;
            while (vpx_codec_get_frame(&raw, &it) != nullptr) ++rawFrames;
        }
        auto t2 = Clock::now();
        wrapperSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    vpx_codec_destroy(&raw);
    // The same guard as for H.264: unequal frame counts make the comparison void.
    if (sink.count != rawFrames) state.SkipWithError("wrapper and raw decoders disagree");
    state.counters["ratio"] = wrapperSeconds / rawSeconds;
    state.counters["wrapper_fps"] = sink.count / wrapperSeconds;
    state.counters["raw_fps"] = rawFrames / rawSeconds;
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
}

std::vector<int16_t> tone() {
    // One second of a 1000 Hz sine with a peak of 12000, well inside the 16-bit range. It holds
    // 1000 whole periods, so going from the last sample back to the first makes no jump in the
    // wave.
    std::vector<int16_t> pcm(kOpusSampleRate);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / kOpusSampleRate));
    return pcm;
}

void BM_OpusEncode(benchmark::State& state) {
    auto pcm = tone();
    auto wrapper = OpusAudioEncoder::create(1, 32000, {});
    int err = 0;
    ::OpusEncoder* raw = opus_encoder_create(kOpusSampleRate, 1, OPUS_APPLICATION_VOIP, &err);
    // The same 32000 bit/s that the wrapper was created with; a different rate would make the two
    // encoders do different work.
    opus_encoder_ctl(raw, OPUS_SET_BITRATE(32000));
    std::vector<uint8_t> packet;
    uint8_t rawPacket[kOpusMaxPacketBytes];
    double wrapperSeconds = 0, rawSeconds = 0;
    size_t frame = 0;
    // Whole frames in the tone: 50 at 20 ms each. The modulo below keeps the input inside pcm, so
    // frame 50 reads from offset 0 again.
    const size_t framesPerSecond = pcm.size() / kOpusFrameSamples;
    for (auto _ : state) {
        const int16_t* in = pcm.data() + (frame % framesPerSecond) * kOpusFrameSamples;
        auto t0 = Clock::now();
        wrapper->encode(in, kOpusFrameSamples, packet);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(opus_encode(raw, in, kOpusFrameSamples, rawPacket, sizeof(rawPacket)));
        auto t2 = Clock::now();
        wrapperSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        ++frame;
    }
    opus_encoder_destroy(raw);
    state.counters["ratio"] = wrapperSeconds / rawSeconds;
}

void BM_OpusDecode(benchmark::State& state) {
    auto pcm = tone();
    auto enc = OpusAudioEncoder::create(1, 32000, {});
    std::vector<std::vector<uint8_t>> packets;
    // Stops before a frame that would run past the end of pcm. The packets are made ahead of the
    // timed loop.
    for (size_t off = 0; off + kOpusFrameSamples <= pcm.size(); off += kOpusFrameSamples) {
        std::vector<uint8_t> p;
        enc->encode(pcm.data() + off, kOpusFrameSamples, p);
        packets.push_back(p);
    }
    auto wrapper = OpusAudioDecoder::create(1);
    int err = 0;
    ::OpusDecoder* raw = opus_decoder_create(kOpusSampleRate, 1, &err);
    std::vector<int16_t> out;
    // Samples per millisecond times 120, for one channel. That is the longest duration an Opus
    // packet can have, so any valid packet fits.
    std::vector<int16_t> rawOut(kOpusSampleRate / 1000 * 120);
    double wrapperSeconds = 0, rawSeconds = 0;
    size_t i = 0;
    for (auto _ : state) {
        // Both decoders keep state between packets, and both get this same sequence, including the
        // wrap back to the first packet.
        const auto& p = packets[i % packets.size()];
        // Which one goes first alternates, so neither always finds the packet in the cache.
        auto rawDecode = [&] {
            benchmark::DoNotOptimize(opus_decode(raw, p.data(), static_cast<opus_int32>(p.size()), rawOut.data(),
                                                 static_cast<int>(rawOut.size()), 0));
        };
        auto t0 = Clock::now();
        if (i % 2) {
            rawDecode();
        } else {
            wrapper->decode(p.data(), p.size(), out);
        }
        auto t1 = Clock::now();
        if (i % 2) {
            wrapper->decode(p.data(), p.size(), out);
        } else {
            rawDecode();
        }
        auto t2 = Clock::now();
        // Gives each interval to whichever decoder ran in it. For i = 1 the raw decoder ran from
        // t0 to t1, so the wrapper's share is t2 - t1; for i = 2 it is t1 - t0.
        wrapperSeconds += std::chrono::duration<double>(i % 2 ? t2 - t1 : t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(i % 2 ? t1 - t0 : t2 - t1).count();
        ++i;
    }
    opus_decoder_destroy(raw);
    state.counters["ratio"] = wrapperSeconds / rawSeconds;
}

}  // namespace

// A fixed iteration count keeps the workload the same from run to run, whatever the machine's
// speed.
BENCHMARK(BM_H264HookEncode)->DenseRange(0, 2)->Iterations(150);
BENCHMARK(BM_H264HookDecode)->DenseRange(0, 2)->Iterations(10);
BENCHMARK(BM_H264TwoDecoders)->DenseRange(0, 2)->Iterations(5);
BENCHMARK(BM_Vp8Encode)->DenseRange(0, 2)->Iterations(150);
BENCHMARK(BM_Vp8Decode)->DenseRange(0, 2)->Iterations(10);
// At 20 ms a frame, 2000 iterations encode 40 seconds of audio, the one-second tone 40 times.
BENCHMARK(BM_OpusEncode)->Iterations(2000);
// An even count, so each decoder goes first 2500 times.
BENCHMARK(BM_OpusDecode)->Iterations(5000);
