// The video pipeline per frame, serial, 640x480 (ratio = pipeline / raw):
// - ours: capture frame -> encode -> packetize (RTP header written in front) -> SRTP protect ->
//   unprotect -> RTP parse -> depacketize -> assemble by timestamp and marker -> decode;
// - raw: the same codec's encode and decode of the same frames, nothing between.
// VP8 and H.264 (through the hook with the OpenH264 plug-in). Goal: at most 1.3.
// VideoLoopVp8 / VideoLoopH264: the threaded form: a send stream (encoder thread) and a receive
// stream (decoding and render-delivery threads) joined by an in-process wire thread; each frame's
// latency from capture to the renderer (frames one at a time) beside the raw encode + decode of
// the same frame measured in the same run (the codec floor; no network in between).
// FrameAssemblyHeld: frame assembly's cost per packet with many packets held.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/base/videoframe.h"
#include "engine/codec/codecfactory.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/rtp/rtppacket.h"
#include "engine/srtp/srtpsession.h"
#include "engine/video/frameassembler.h"
#include "engine/video/h264packetizer.h"
#include "engine/video/videoconstants.h"
#include "engine/video/videoreceivestream.h"
#include "engine/video/videosendstream.h"
#include "engine/video/vp8packetizer.h"
#include "engine/base/enginethread.h"
#include "engine/rtp/rtpdemuxer.h"

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;

// A moving texture with a noisy band, so that every frame costs the encoder real work.
std::shared_ptr<I420Buffer> frame(int index) {
    auto b = I420Buffer::create(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint32_t h = static_cast<uint32_t>((x + 2 * index) / 8) * 374761393u + static_cast<uint32_t>((y + index) / 8) * 668265263u;
            h = (h ^ (h >> 13)) * 1274126177u;
            b->dataY()[y * b->strideY() + x] = static_cast<uint8_t>(48 + (h % 128));
        }
    std::fill(b->dataU(), b->dataU() + b->strideU() * b->chromaHeight(), 110);
    std::fill(b->dataV(), b->dataV() + b->strideV() * b->chromaHeight(), 140);
    return b;
}

struct Encoded : EncodedImageCallback {
    std::vector<uint8_t> bytes;
    FragmentationHeader fragmentation;
    VideoFrameType type = VideoFrameType::Delta;
    int32_t OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*, const FragmentationHeader* f) override {
        bytes.assign(image.buffer, image.buffer + image.length);
        fragmentation = f ? *f : FragmentationHeader{};
        type = image.frameType;
        return 0;
    }
};

struct DecodeCounter : DecodedImageCallback {
    int frames = 0;
    int32_t Decoded(const CodecVideoFrame&) override {
        ++frames;
        return 0;
    }
};

VideoCodecSettings settings(VideoCodecType type) {
    VideoCodecSettings s;
    s.codecType = type;
    s.width = kW;
    s.height = kH;
    s.startBitrate = s.targetBitrate = 1500;
    s.maxBitrate = 2500;
    s.maxFramerate = 15;
    return s;
}

void Pipeline(benchmark::State& state, VideoCodecType type) {
    if (type == VideoCodecType::H264) avplugin_h264_init();
    // Two encoder/decoder pairs fed the same frames: one through the pipeline, one raw.
    auto encOurs = CodecFactory::createVideoEncoder(type), encRaw = CodecFactory::createVideoEncoder(type);
    auto decOurs = CodecFactory::createVideoDecoder(type), decRaw = CodecFactory::createVideoDecoder(type);
    if (!encOurs || !encRaw || !decOurs || !decRaw) {
        state.SkipWithError("codec not available");
        return;
    }
    Encoded eo, er;
    DecodeCounter dO, dR;
    auto s = settings(type);
    encOurs->InitEncode(s, 1, kVideoMaxPayloadBytes);
    encRaw->InitEncode(s, 1, kVideoMaxPayloadBytes);
    decOurs->InitDecode(&s, 1);
    decRaw->InitDecode(&s, 1);
    encOurs->RegisterEncodeCompleteCallback(&eo);
    encRaw->RegisterEncodeCompleteCallback(&er);
    decOurs->RegisterDecodeCompleteCallback(&dO);
    decRaw->RegisterDecodeCompleteCallback(&dR);
    std::vector<uint8_t> k1(30, 0x11), k2(30, 0x22);
    SrtpSession send, receive;
    send.start(SrtpProfile::Aes128CmSha1_80, k1, k2);
    receive.start(SrtpProfile::Aes128CmSha1_80, k2, k1);
    FrameAssembler assembler(type);
    std::vector<std::shared_ptr<I420Buffer>> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(frame(i));
    double oursSeconds = 0, rawSeconds = 0;
    int index = 0;
    uint16_t seq = 0;
    int64_t extended = 0;
    uint16_t pictureId = 0;
    for (auto _ : state) {
        CodecVideoFrame in;
        in.buffer = frames[static_cast<size_t>(index % 30)];
        in.rtpTimestamp = static_cast<uint32_t>(index * 6000);
        in.ntpTimeMs = 1700000000000 + index * 66;
        in.renderTimeMs = index * 66;
        std::vector<VideoFrameType> types = {index == 0 ? VideoFrameType::Key : VideoFrameType::Delta};
        ++index;

        auto t0 = Clock::now();
        eo.bytes.clear();
        encOurs->Encode(in, nullptr, &types);
        if (!eo.bytes.empty()) {
            RtpPacket header;
            header.setPayloadType(100);
            header.setSsrc(0x1234);
            header.setTimestamp(in.rtpTimestamp);
            header.setAbsSendTime(3, 0x10000);
            size_t hb = header.headerBytesToWrite();
            auto payloads = type == VideoCodecType::VP8
                                ? packetizeVp8(eo.bytes.data(), eo.bytes.size(), pictureId++ & 0x7fff, false, kVideoMaxPayloadBytes, hb)
                                : packetizeH264(eo.bytes.data(), eo.bytes.size(), eo.fragmentation, kVideoMaxPayloadBytes, hb);
            for (size_t i = 0; i < payloads.size(); ++i) {
                header.setSequenceNumber(seq++);
                header.setMarker(i + 1 == payloads.size());
                header.writeHeader(payloads[i].data(), hb);
                send.protectRtp(payloads[i]);
                receive.unprotectRtp(payloads[i]);
                auto p = RtpPacket::parse(payloads[i]);
                if (!p) continue;
                VideoPacketUnit u;
                u.sequence = extended++;
                u.timestamp = p->timestamp();
                u.marker = p->marker();
                auto pl = p->payload();
                if (type == VideoCodecType::VP8) {
                    auto d = depacketizeVp8(pl.data(), pl.size());
                    if (!d) continue;
                    u.beginsFrame = d->beginningOfFrame;
                    u.keyFrame = d->keyFrame;
                    u.data.assign(pl.begin() + static_cast<ptrdiff_t>(d->dataOffset), pl.end());
                } else {
                    auto d = depacketizeH264(pl.data(), pl.size());
                    if (!d) continue;
                    u.beginsFrame = d->beginsNal;
                    u.keyFrame = d->keyFrame;
                    u.data = std::move(d->annexB);
                }
                for (auto& f : assembler.insert(std::move(u)).frames) {
                    EncodedImage image;
                    image.buffer = f.data.data();
                    image.length = image.size = f.data.size();
                    image.frameType = f.keyFrame ? VideoFrameType::Key : VideoFrameType::Delta;
                    image.rtpTimestamp = f.timestamp;
                    decOurs->Decode(image, false, nullptr, nullptr, 0);
                }
            }
        }
        auto t1 = Clock::now();
        er.bytes.clear();
        encRaw->Encode(in, nullptr, &types);
        if (!er.bytes.empty()) {
            EncodedImage image;
            image.buffer = er.bytes.data();
            image.length = image.size = er.bytes.size();
            image.frameType = er.type;
            image.rtpTimestamp = in.rtpTimestamp;
            decRaw->Decode(image, false, &er.fragmentation, nullptr, 0);
        }
        auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = oursSeconds / rawSeconds;
    state.counters["ours_ms"] = oursSeconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["raw_ms"] = rawSeconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["decoded_ours"] = dO.frames;
    state.counters["decoded_raw"] = dR.frames;
    encOurs->RegisterEncodeCompleteCallback(nullptr);
    encRaw->RegisterEncodeCompleteCallback(nullptr);
    encOurs->Release();
    encRaw->Release();
    decOurs->Release();
    decRaw->Release();
    if (type == VideoCodecType::H264) resetH264CodecTableForTests();
}

// Counts the frames that reach the renderer.
struct Arrivals : VideoRenderer {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void renderFrame(const VideoFrame&) override {
        std::lock_guard<std::mutex> lock(m);
        ++count;
        cv.notify_all();
    }
    // Until `n` frames arrived (true) or `skipped` says the encoder gave nothing for this one.
    bool waitFor(int n, const std::function<bool()>& skipped) {
        auto deadline = Clock::now() + std::chrono::seconds(2);
        std::unique_lock<std::mutex> lock(m);
        while (count < n) {
            if (Clock::now() > deadline) return false;
            lock.unlock();
            if (skipped()) return false;
            lock.lock();
            cv.wait_for(lock, std::chrono::microseconds(200), [&] { return count >= n; });
        }
        return true;
    }
};

void Loop(benchmark::State& state, VideoCodecType type) {
    if (type == VideoCodecType::H264) avplugin_h264_init();
    {
        EngineThread wire("wire");
        std::shared_ptr<VideoReceiveStream> recv;
        std::shared_ptr<VideoSendStream> send;
        // The wire thread's own view of the two streams, set on it once both exist: what either
        // stream sends before then (the receiver's first report or key request may come before
        // the sender is made) is dropped, as a transport not yet connected would.
        std::shared_ptr<VideoReceiveStream> wireRecv;
        std::shared_ptr<VideoSendStream> wireSend;
        auto output = std::make_shared<VideoSource>();
        auto arrivals = std::make_shared<Arrivals>();
        output->addSink(arrivals);
        VideoSendConfig sc;
        sc.codec = type;
        sc.ssrc = 1;
        sc.rtxSsrc = 2;
        sc.absSendTimeId = 3;
        sc.send = [&](std::vector<uint8_t> p) {
            wire.post([&, p = std::move(p)] {
                if (!wireRecv) return;
                if (RtpDemuxer::isRtcp(p.data(), p.size())) {
                    wireRecv->onRtcp(p.data(), p.size());
                } else if (auto packet = RtpPacket::parse(p)) {
                    wireRecv->onRtp(*packet);
                }
            });
        };
        VideoReceiveConfig rc;
        rc.codec = type;
        rc.remoteSsrc = 1;
        rc.remoteRtxSsrc = 2;
        rc.localSsrc = 3;
        rc.output = output;
        rc.sendRtcp = [&](std::vector<uint8_t> p) {
            wire.post([&, p = std::move(p)] {
                if (wireSend) wireSend->onRtcp(p.data(), p.size());
            });
        };
        recv = VideoReceiveStream::create(rc);
        send = VideoSendStream::create(sc, kW, kH);
        wire.invoke([&] {
            wireRecv = recv;
            wireSend = send;
        });
        // The codec floor: a raw encoder and decoder pair given the same frames.
        auto enc = CodecFactory::createVideoEncoder(type);
        auto dec = CodecFactory::createVideoDecoder(type);
        if (!send || !recv || !enc || !dec) {
            state.SkipWithError("streams or codecs not available");
        } else {
            Encoded er;
            DecodeCounter dr;
            auto s = settings(type);
            enc->InitEncode(s, 1, kVideoMaxPayloadBytes);
            dec->InitDecode(&s, 1);
            enc->RegisterEncodeCompleteCallback(&er);
            dec->RegisterDecodeCompleteCallback(&dr);
            std::vector<std::shared_ptr<I420Buffer>> frames;
            for (int i = 0; i < 30; ++i) frames.push_back(frame(i));
            double loopSeconds = 0, floorSeconds = 0, worstMs = 0;
            int index = 0, lost = 0, arrived = 0;
            for (auto _ : state) {
                VideoFrame f;
                f.buffer = frames[static_cast<size_t>(index % 30)];
                f.timestampNs = 1000000000LL + index * 66666667LL;
                uint64_t skippedBefore = send->stats().framesSkippedByEncoder;
                auto t0 = Clock::now();
                send->input()->renderFrame(f);
                bool came = arrivals->waitFor(arrived + 1, [&] { return send->stats().framesSkippedByEncoder > skippedBefore; });
                auto t1 = Clock::now();
                if (came) ++arrived;
                else ++lost;
                CodecVideoFrame in;
                in.buffer = f.buffer;
                in.rtpTimestamp = static_cast<uint32_t>(index * 6000);
                in.ntpTimeMs = 1700000000000 + index * 66;
                in.renderTimeMs = index * 66;
                std::vector<VideoFrameType> types = {index == 0 ? VideoFrameType::Key : VideoFrameType::Delta};
                er.bytes.clear();
                enc->Encode(in, nullptr, &types);
                if (!er.bytes.empty()) {
                    EncodedImage image;
                    image.buffer = er.bytes.data();
                    image.length = image.size = er.bytes.size();
                    image.frameType = er.type;
                    dec->Decode(image, false, &er.fragmentation, nullptr, 0);
                }
                auto t2 = Clock::now();
                if (came) {
                    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
                    worstMs = std::max(worstMs, ms);
                    loopSeconds += std::chrono::duration<double>(t1 - t0).count();
                    floorSeconds += std::chrono::duration<double>(t2 - t1).count();
                }
                ++index;
            }
            // Frames the encoder skipped (or that never came) are left out of the averages.
            state.counters["latency_ms"] = loopSeconds * 1e3 / std::max(1, arrived);
            state.counters["worst_ms"] = worstMs;
            state.counters["floor_ms"] = floorSeconds * 1e3 / std::max(1, arrived);
            state.counters["ratio"] = loopSeconds / floorSeconds;
            state.counters["not_rendered"] = lost;
            enc->RegisterEncodeCompleteCallback(nullptr);
            enc->Release();
            dec->Release();
        }
        if (send) send->stop();
        if (recv) recv->stop();
        wire.invoke([&] {
            wireRecv.reset();
            wireSend.reset();
        });
    }
    if (type == VideoCodecType::H264) resetH264CodecTableForTests();
}

void VideoLoopVp8(benchmark::State& state) { Loop(state, VideoCodecType::VP8); }
void VideoLoopH264(benchmark::State& state) { Loop(state, VideoCodecType::H264); }
BENCHMARK(VideoLoopVp8)->Unit(benchmark::kMillisecond)->Iterations(120)->UseRealTime();
BENCHMARK(VideoLoopH264)->Unit(benchmark::kMillisecond)->Iterations(120)->UseRealTime();

// Frame assembly behind a hostile flood: Arg(0) packets held that never make a frame (a marker
// packet per timestamp, no frame start), then the time of 100 more such packets. The cost per
// packet should not grow with the packets held (it took 14-20 ms a packet at 1,000-2,000 held
// when every marker packet walked back over its timestamp's packets).
void FrameAssemblyHeld(benchmark::State& state) {
    const int held = static_cast<int>(state.range(0));
    auto packet = [](int i) {
        VideoPacketUnit u;
        u.sequence = i;
        u.timestamp = static_cast<uint32_t>(i);
        u.marker = true;
        u.beginsFrame = false;
        u.data.assign(100, 1);
        return u;
    };
    // One filled assembler per iteration, made (and later destroyed) outside the timed part.
    constexpr int kIterations = 50;
    std::vector<std::unique_ptr<FrameAssembler>> assemblers;
    for (int n = 0; n < kIterations; ++n) {
        assemblers.push_back(std::make_unique<FrameAssembler>(VideoCodecType::VP8));
        for (int i = 0; i < held; ++i) assemblers.back()->insert(packet(i));
    }
    std::vector<VideoPacketUnit> more;
    for (int i = held; i < held + 100; ++i) more.push_back(packet(i));
    size_t used = 0;
    for (auto _ : state) {
        FrameAssembler& assembler = *assemblers[used++ % assemblers.size()];
        for (const auto& u : more) benchmark::DoNotOptimize(assembler.insert(u));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(FrameAssemblyHeld)->Arg(0)->Arg(1000)->Arg(1900)->Unit(benchmark::kMicrosecond)->Iterations(50);

void VideoPipelineVp8(benchmark::State& state) { Pipeline(state, VideoCodecType::VP8); }
void VideoPipelineH264(benchmark::State& state) { Pipeline(state, VideoCodecType::H264); }
BENCHMARK(VideoPipelineVp8)->Unit(benchmark::kMillisecond)->Iterations(120);
BENCHMARK(VideoPipelineH264)->Unit(benchmark::kMillisecond)->Iterations(120);

}  // namespace
