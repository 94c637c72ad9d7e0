// The video receive path per packet with the delay-based estimate and REMB generation on, beside
// the same path with them off (goal: at most 1.1x). Both streams get the same packets (500 kbps of
// 30 fps video in packets of about 1000 bytes, arriving with a little queueing) on a manual media
// clock, interleaved packet by packet (the first arm alternating) so that both see the same media time and machine state. Counters: ns per packet of
// each arm and "ratio" = on / off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/rtp/rtppacket.h"
#include "engine/video/videoreceivestream.h"

namespace {

using namespace quorvel::engine;
using BenchClock = std::chrono::steady_clock;

constexpr uint32_t kSsrc = 0x1111;
constexpr int kPacketsPerFrame = 2;
constexpr int kBlock = 600;  // packets per timed block (10 s of video)

std::shared_ptr<VideoReceiveStream> makeStream(bool remb) {
    VideoReceiveConfig rc;
    rc.remoteSsrc = kSsrc;
    rc.localSsrc = 0x2222;
    rc.cname = "bench";
    rc.sendRemb = remb;
    rc.absSendTimeId = remb ? 3 : 0;
    rc.sendRtcp = [](std::vector<uint8_t>) {};
    return VideoReceiveStream::create(rc);
}

RtpPacket makePacket(uint16_t seq, int frame, int index, int64_t sendMs) {
    RtpPacket p;
    p.setPayloadType(100);
    p.setSsrc(kSsrc);
    p.setSequenceNumber(seq);
    p.setTimestamp(static_cast<uint32_t>(frame * 3000));
    p.setMarker(index == kPacketsPerFrame - 1);
    p.setAbsSendTime(3, absSendTimeFromMs(sendMs));
    std::vector<uint8_t> payload(1040, 0x01);
    payload[0] = index == 0 ? 0x10 : 0x00;
    p.setPayload(std::move(payload));
    return p;
}

void BM_ReceivePathRemb(benchmark::State& state) {
    ScopedManualMediaClock clock;
    auto off = makeStream(false);
    auto on = makeStream(true);
    const int64_t start = MediaClock::steadyMs();
    int frame = 0;
    uint16_t seq = 1;
    double offNs = 0, onNs = 0;
    int64_t packets = 0;
    for (auto _ : state) {
        std::vector<RtpPacket> block;
        block.reserve(kBlock);
        std::vector<int64_t> arrivals;
        for (int i = 0; i < kBlock / kPacketsPerFrame; ++i, ++frame) {
            const int64_t sendMs = start + frame * 1000 / 30;
            for (int p = 0; p < kPacketsPerFrame; ++p) {
                block.push_back(makePacket(seq++, frame, p, sendMs));
                arrivals.push_back(sendMs + 20 + p + (frame % 7));
            }
        }
        // Packet by packet, both arms at the same media time, the first arm alternating.
        for (size_t i = 0; i < block.size(); ++i) {
            const int64_t now = MediaClock::steadyMs();
            if (arrivals[i] > now) clock->advanceMs(arrivals[i] - now);
            VideoReceiveStream* arms[2] = {off.get(), on.get()};
            double* sums[2] = {&offNs, &onNs};
            for (int k = 0; k < 2; ++k) {
                const int arm = (static_cast<int>(i) + k) % 2;
                auto t0 = BenchClock::now();
                arms[arm]->onRtp(block[i]);
                *sums[arm] += std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count();
            }
        }
        packets += static_cast<int64_t>(block.size());
    }
    off->stop();
    on->stop();
    state.counters["off_ns_per_packet"] = offNs / static_cast<double>(packets);
    state.counters["on_ns_per_packet"] = onNs / static_cast<double>(packets);
    state.counters["ratio"] = onNs / offNs;
}
BENCHMARK(BM_ReceivePathRemb)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
