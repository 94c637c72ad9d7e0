// The media tap's cost on the video send and receive path, per frame, 640x480 VP8: a send stream
// (encoder thread) and a receive stream (decoding and render-delivery threads) joined by an
// in-process wire thread; each frame's latency from capture to the renderer, frames one at a
// time. Iterations alternate between the tap with all nine hooks registered (callbacks that return
// at once; the remote and local streams announced, so frames are forwarded) and no registrations,
// in the same run. Goal: ratio (registered / none) at most 1.1.
// MediaTapHooks: the hooks alone per 20 ms of media (one video frame through the three video
// hooks, one audio packet, two playout and two record chunks), registered against none.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/enginethread.h"
#include "engine/base/videoframe.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/rtp/rtppacket.h"
#include "engine/tap/mediatap.h"
#include "engine/video/videoreceivestream.h"
#include "engine/video/videosendstream.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

// Measures the tap in two ways. MediaTapVideoLoop pushes a picture into a send stream, carries its
// packets over the wire thread to a receive stream, and stops the clock when Rendered counts the
// decoded frame; RTCP returns over the same thread. MediaTapHooks calls the tap functions directly
// with prepared buffers, with no streams or codec involved. Both switch callbacks through
// registerAll and reset the tap at start and end, because registrations and tap state outlive a
// single benchmark function.
constexpr int kW = 640, kH = 480;

// Luma is a hash of the 8x8 block a pixel falls in, giving values from 48 to 175; the
// multiplications wrap in unsigned arithmetic. Each index moves the pattern 2 pixels left and 1
// up, so the block column at x = 8..15 in picture 0 sits at x = 0..7 in picture 4. Successive
// frames therefore show motion, and the same index gives the same picture again.
std::shared_ptr<I420Buffer> texture(int index) {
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

int32_t benchStart(void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void**) { return 0; }
int32_t benchStop(void*, int32_t) { return 0; }
int32_t benchEncoded(void*, int32_t, int32_t, int64_t, const uint8_t*, int32_t) { return 0; }
int32_t benchPcm(void*, int32_t, int32_t, int64_t, const int16_t*, int32_t) { return 0; }
int32_t benchYuv(void*, int32_t, int32_t, int64_t, int32_t, int32_t, int32_t, const uint8_t* const*, const int32_t*, int32_t) {
    return 0;
}
int32_t benchLocalStart(void*, int32_t, void**) { return 0; }

// Passing null for every callback is how the registrations are removed, so both branches must
// cover the same four register calls.
void registerAll(bool on) {
    if (on) {
        lapi_register_remote(nullptr, benchStart, benchStop, benchEncoded, benchEncoded, benchPcm, benchYuv);
        lapi_register_local_startstop(benchLocalStart, benchStop);
        lapi_register_local_videoraw(benchYuv);
        lapi_register_local_audioraw(benchPcm);
    } else {
        lapi_register_remote(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        lapi_register_local_startstop(nullptr, nullptr);
        lapi_register_local_videoraw(nullptr);
        lapi_register_local_audioraw(nullptr);
    }
}

struct Rendered : VideoRenderer {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void renderFrame(const VideoFrame&) override {
        std::lock_guard<std::mutex> lock(m);
        ++count;
        cv.notify_all();
    }
    // `n` is a running total, not a number of new frames. A rendered frame wakes the wait at once;
    // the 200 microsecond limit only sets how often `skipped` is asked. The lock is released
    // around `skipped`, so renderFrame is not held up while it runs. False means the encoder
    // skipped the frame or 2 seconds passed.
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

void MediaTapVideoLoop(benchmark::State& state) {
    tap::resetForTesting();
    int connection = 0;
    tap::remoteStart(&connection, true, false);
    tap::localStart(&connection, true, false);
    {
        EngineThread wire("wire");
        std::shared_ptr<VideoReceiveStream> wireRecv;
        std::shared_ptr<VideoSendStream> wireSend;
        auto output = std::make_shared<VideoSource>();
        auto rendered = std::make_shared<Rendered>();
        output->addSink(rendered);
        VideoSendConfig sc;
        sc.ssrc = 1;
        sc.rtxSsrc = 2;
        sc.absSendTimeId = 3;
        sc.send = [&](std::vector<uint8_t> p) {
            // The packet is moved into a task, so the receive stream is entered on the wire thread
            // and not on the sender's. wireRecv is read there when the task runs; packets that
            // come before it is set or after it is reset are dropped.
            wire.post([&, p = std::move(p)] {
                if (!wireRecv) return;
                if (RtpDemuxer::isRtcp(p.data(), p.size())) wireRecv->onRtcp(p.data(), p.size());
                else if (auto packet = RtpPacket::parse(p)) wireRecv->onRtp(*packet);
            });
        };
        VideoReceiveConfig rc;
        // These must match the sender's ssrc and rtxSsrc above.
        rc.remoteSsrc = 1;
        rc.remoteRtxSsrc = 2;
        rc.localSsrc = 3;
        rc.output = output;
        rc.sendRtcp = [&](std::vector<uint8_t> p) {
            wire.post([&, p = std::move(p)] {
                if (wireSend) wireSend->onRtcp(p.data(), p.size());
            });
        };
        auto recv = VideoReceiveStream::create(rc);
        auto send = VideoSendStream::create(sc, kW, kH);
        // Set on the wire thread, the only one that reads these two pointers, so they need no
        // lock.
        wire.invoke([&] {
            wireRecv = recv;
            wireSend = send;
        });
        if (!send || !recv) {
            state.SkipWithError("streams not available");
        } else {
            std::vector<std::shared_ptr<I420Buffer>> frames;
            // Pictures are made before the loop, which keeps their cost out of the latencies.
            for (int i = 0; i < 30; ++i) frames.push_back(texture(i));
            double seconds[2] = {0, 0};
            int arrivedBy[2] = {0, 0};
            int index = 0, arrived = 0, lost = 0;
            for (auto _ : state) {
                // Even iterations run without callbacks, odd ones with them; the switch happens
                // before t0 and is not timed.
                bool on = index % 2 == 1;
                registerAll(on);
                VideoFrame f;
                f.buffer = frames[static_cast<size_t>(index % 30)];
                // Capture times advance by a fifteenth of a second per frame, whatever the real
                // pace: index 1 gives 1,066,666,667 ns.
                f.timestampNs = 1000000000LL + index * 66666667LL;
                // The skip counter is cumulative, so its value before the frame goes in is the
                // baseline for noticing a skip.
                uint64_t skippedBefore = send->stats().framesSkippedByEncoder;
                auto t0 = Clock::now();
                send->input()->renderFrame(f);
                bool came = rendered->waitFor(arrived + 1, [&] { return send->stats().framesSkippedByEncoder > skippedBefore; });
                auto t1 = Clock::now();
                if (came) {
                    ++arrived;
                    // `on` serves as the index: 0 for no registrations, 1 for registered.
                    ++arrivedBy[on];
                    seconds[on] += std::chrono::duration<double>(t1 - t0).count();
                } else {
                    ++lost;
                }
                ++index;
            }
            // The divisor is at least 1, so a side with no rendered frame averages 0 instead of
            // dividing by zero.
            double off = seconds[0] / std::max(1, arrivedBy[0]);
            double onAvg = seconds[1] / std::max(1, arrivedBy[1]);
            state.counters["tap_ms"] = onAvg * 1e3;
            state.counters["none_ms"] = off * 1e3;
            state.counters["ratio"] = off > 0 ? onAvg / off : 0;
            state.counters["not_rendered"] = lost;
        }
        if (send) send->stop();
        if (recv) recv->stop();
        // Cleared on the wire thread after both streams have stopped; a task that still runs later
        // finds null and does nothing. `recv` and `send` keep their own references until the block
        // ends.
        wire.invoke([&] {
            wireRecv.reset();
            wireSend.reset();
        });
    }
    registerAll(false);
    tap::resetForTesting();
}
// 240 iterations give 120 frames to each side. Real time is used because encoding and decoding run
// on other threads, which this thread's CPU time would miss.
BENCHMARK(MediaTapVideoLoop)->Unit(benchmark::kMillisecond)->Iterations(240)->UseRealTime();

// The hooks alone for 20 ms of media; argument 1: all callbacks registered, 0: none.
void MediaTapHooks(benchmark::State& state) {
    tap::resetForTesting();
    registerAll(state.range(0) == 1);
    // Only the addresses matter: each gives the tap a distinct source pointer.
    int connection = 0, receiver = 0, jitter = 0, mixer = 0, sendStream = 0, txMixer = 0;
    tap::remoteStart(&connection, true, true);
    tap::localStart(&connection, true, true);
    auto yuv = texture(0);
    std::vector<uint8_t> encoded(6000, 0x5a);
    std::vector<uint8_t> opus(80, 0x11);
    std::vector<int16_t> low(160, 1), chunk(480, 1);
    uint32_t rtpTs = 48000;
    int64_t elapsed = 0;
    for (auto _ : state) {
        tap::localYuv(&sendStream, yuv.get(), 0);
        tap::EncodedVideoFrame v{encoded.data(), encoded.size(), false, elapsed, tap::kTapCodecVP8};
        tap::remoteVideo(&receiver, &v);
        tap::remoteYuv(&receiver, yuv.get(), elapsed, 0);
        tap::EncodedAudioPacket a{rtpTs, opus.data(), opus.size(), tap::kTapCodecOpus, 48000, 1};
        tap::remoteAudio(&jitter, &a);
        // 20 ms at 48,000 Hz is 960 ticks, in step with the two 10 ms passes below.
        rtpTs += 960;
        for (int i = 0; i < 2; ++i) {
            elapsed += 10;
            // 160 samples at 16,000 Hz and 480 at 48,000 Hz are both 10 ms, which is why `elapsed`
            // grows by 10 per pass.
            tap::PcmFrame p{low.data(), 160, 16000, 1, elapsed, 0};
            tap::playoutPcm(&mixer, &p);
            tap::PcmFrame r{chunk.data(), 480, 48000, 1, 0, 0};
            tap::localPcm(&txMixer, &r);
        }
    }
    registerAll(false);
    tap::resetForTesting();
}
// The two arguments are reported as separate runs; registered against none is read by comparing
// their times.
BENCHMARK(MediaTapHooks)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
