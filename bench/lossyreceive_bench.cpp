// The video receive path on a lossy, long path beside the same path without loss: a send stream
// (VP8, 640x480, 30 fps from a camera-paced thread) and a receive stream joined by an in-process
// wire that holds every packet (RTP one way, RTCP the other) for 150 ms and loses 5 % of them at
// random (seeded), so that frames are repaired by NACK and RTX. Frames decoded per second from the
// second to the tenth second of video, for each path; "ratio" = lossy / clean (goal: at least
// 0.95). The totals (decoded one round trip after the last frame) are reported beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/videoframe.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/rtp/rtppacket.h"
#include "engine/video/videoreceivestream.h"
#include "engine/video/videosendstream.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;
constexpr int kFps = 30;
constexpr int kFrames = 10 * kFps;
constexpr int kDelayMs = 150;

// A moving texture with a noisy band, so that every frame costs the encoder real work.
std::shared_ptr<I420Buffer> texture(int index) {
    auto b = I420Buffer::create(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint32_t h = static_cast<uint32_t>((x + 2 * index) / 8) * 374761393u +
                         static_cast<uint32_t>((y + index) / 8) * 668265263u;
            if (y > kH * 7 / 8) h += static_cast<uint32_t>(x * 31 + index * 7919);
            h = (h ^ (h >> 13)) * 1274126177u;
            b->dataY()[y * b->strideY() + x] = static_cast<uint8_t>(48 + (h % 128));
        }
    std::fill(b->dataU(), b->dataU() + b->strideU() * b->chromaHeight(), 110);
    std::fill(b->dataV(), b->dataV() + b->strideV() * b->chromaHeight(), 140);
    return b;
}

// Holds each packet `delayMs` and loses `lossPercent` of them; delivers on its own thread.
class LossyWire {
public:
    LossyWire(int delayMs, double lossPercent, uint64_t seed) : delayMs_(delayMs), loss_(lossPercent), random_(seed) {}
    ~LossyWire() { stop(); }
    void start(std::function<void(const std::vector<uint8_t>&)> toReceiver,
               std::function<void(const std::vector<uint8_t>&)> toSender) {
        toReceiver_ = std::move(toReceiver);
        toSender_ = std::move(toSender);
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    void put(std::vector<uint8_t> bytes, bool towardsReceiver) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loss_ > 0 && std::uniform_real_distribution<double>(0, 100)(random_) < loss_) return;
        held_.push_back({Clock::now() + std::chrono::milliseconds(delayMs_), towardsReceiver, std::move(bytes)});
        cv_.notify_all();
    }

private:
    struct Held {
        Clock::time_point release;
        bool towardsReceiver;
        std::vector<uint8_t> bytes;
    };
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (held_.empty()) {
                cv_.wait(lock);
                continue;
            }
            if (Clock::now() < held_.front().release) {
                cv_.wait_until(lock, held_.front().release);
                continue;
            }
            Held h = std::move(held_.front());
            held_.pop_front();
            lock.unlock();
            (h.towardsReceiver ? toReceiver_ : toSender_)(h.bytes);
            lock.lock();
        }
    }

    int delayMs_;
    double loss_;
    std::mt19937_64 random_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Held> held_;  // the delay is fixed: release times come in order
    bool stopping_ = false;
    std::function<void(const std::vector<uint8_t>&)> toReceiver_, toSender_;
    std::thread thread_;
};

struct PathResult {
    double decodedPerSecond = 0;
    uint64_t decoded = 0;
    uint64_t encoded = 0;
    uint64_t resends = 0;
    uint64_t plis = 0;
};

PathResult runPath(double lossPercent, const std::vector<std::shared_ptr<I420Buffer>>& pictures) {
    LossyWire wire(kDelayMs, lossPercent, 51);
    // Both streams exist before the wire carries anything between them.
    VideoSendConfig sc;
    sc.ssrc = 0x1111;
    sc.rtxSsrc = 0x2222;
    sc.cname = "sender";
    sc.send = [&wire](std::vector<uint8_t> p) { wire.put(std::move(p), true); };
    auto send = VideoSendStream::create(sc, kW, kH);
    VideoReceiveConfig rc;
    rc.remoteSsrc = 0x1111;
    rc.remoteRtxSsrc = 0x2222;
    rc.localSsrc = 0x3333;
    rc.cname = "receiver";
    rc.sendRtcp = [&wire](std::vector<uint8_t> p) { wire.put(std::move(p), false); };
    auto recv = VideoReceiveStream::create(rc);
    PathResult result;
    if (!send || !recv) return result;
    wire.start(
        [&](const std::vector<uint8_t>& bytes) {
            if (RtpDemuxer::isRtcp(bytes.data(), bytes.size())) {
                recv->onRtcp(bytes.data(), bytes.size());
            } else if (auto p = RtpPacket::parse(bytes)) {
                recv->onRtp(*p);
            }
        },
        [&](const std::vector<uint8_t>& bytes) { send->onRtcp(bytes.data(), bytes.size()); });

    auto next = Clock::now();
    // The rate is taken in the steady state: from the second second of video to its end (the
    // start, a key frame and the first round trips, is the same on both paths but for the delay).
    Clock::time_point windowStart;
    uint64_t decodedAtStart = 0;
    for (int i = 0; i < kFrames; ++i) {
        if (i == kFps) {
            windowStart = Clock::now();
            decodedAtStart = recv->stats().framesDecoded;
        }
        VideoFrame f;
        f.buffer = pictures[static_cast<size_t>(i) % pictures.size()];
        f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        send->input()->renderFrame(f);
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
    uint64_t decodedInWindow = recv->stats().framesDecoded - decodedAtStart;
    // One round trip more for the last repairs (the totals only).
    std::this_thread::sleep_until(next + std::chrono::milliseconds(2 * kDelayMs));
    auto rs = recv->stats();
    auto ss = send->stats();
    send->stop();
    recv->stop();
    wire.stop();
    result.decoded = rs.framesDecoded;
    result.encoded = ss.framesEncoded;
    result.decodedPerSecond = static_cast<double>(decodedInWindow) / seconds;
    result.resends = rs.retransmissionsReceived;
    result.plis = rs.plisSent;
    return result;
}

void LossyReceivePath(benchmark::State& state) {
    std::vector<std::shared_ptr<I420Buffer>> pictures;
    for (int i = 0; i < 30; ++i) pictures.push_back(texture(i));
    PathResult clean, lossy;
    for (auto _ : state) {
        clean = runPath(0, pictures);
        lossy = runPath(5, pictures);
    }
    if (clean.decoded == 0) {
        state.SkipWithError("nothing decoded on the clean path");
        return;
    }
    state.counters["cleanFps"] = clean.decodedPerSecond;
    state.counters["lossyFps"] = lossy.decodedPerSecond;
    state.counters["ratio"] = lossy.decodedPerSecond / clean.decodedPerSecond;
    state.counters["cleanDecoded"] = static_cast<double>(clean.decoded);
    state.counters["lossyDecoded"] = static_cast<double>(lossy.decoded);
    state.counters["lossyEncoded"] = static_cast<double>(lossy.encoded);
    state.counters["lossyResends"] = static_cast<double>(lossy.resends);
    state.counters["lossyPlis"] = static_cast<double>(lossy.plis);
}

}  // namespace

BENCHMARK(LossyReceivePath)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
