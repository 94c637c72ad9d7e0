// Cost of the engine's RTP payload formats and RTCP reading against their raw limits in the same
// run (ratio = ours / raw):
// - Vp8Packetize / H264FuAPacketize: one 30 KB frame (VP8) or one 30 KB IDR NAL unit (H.264,
//   FU-A) made into RTP packets ready to send (payload descriptor or FU headers, RTP header with
//   abs-send-time written in front) against copying the same payload bytes into 1,200-byte pieces.
//   Goal: at most 2.
// - RtcpParse: a compound of SR with two report blocks, SDES, NACK, REMB and ESMB read into the
//   packet information, against a raw walk over the same blocks (each block's header checked
//   against the bytes left, every 32-bit word read). Goal: at most 2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/rtcp/rtcppacket.h"
#include "engine/rtp/rtppacket.h"
#include "engine/video/h264packetizer.h"
#include "engine/video/videoconstants.h"
#include "engine/video/vp8packetizer.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> frameBytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
}

// The raw limit: the same bytes copied into pieces of at most `piece` bytes, one buffer each.
size_t rawPieces(const uint8_t* data, size_t size, size_t piece, std::vector<std::vector<uint8_t>>& out) {
    out.clear();
    size_t count = 0;
    for (size_t pos = 0; pos < size; pos += piece) {
        size_t n = std::min(piece, size - pos);
        out.emplace_back(data + pos, data + pos + n);
        count += n;
    }
    return count;
}

// Writes the RTP header into the room the packetizer left in front of each payload.
size_t toWire(std::vector<std::vector<uint8_t>>& payloads, const RtpPacket& header, uint16_t& seq) {
    RtpPacket h = header;
    size_t bytes = 0;
    size_t headerBytes = h.headerBytesToWrite();
    for (size_t i = 0; i < payloads.size(); ++i) {
        h.setSequenceNumber(seq++);
        h.setMarker(i + 1 == payloads.size());
        h.writeHeader(payloads[i].data(), headerBytes);
        bytes += payloads[i].size();
    }
    return bytes;
}

RtpPacket headerTemplate() {
    RtpPacket p;
    p.setPayloadType(100);
    p.setSsrc(0x12345678);
    p.setTimestamp(90000);
    p.setAbsSendTime(3, 0x123456);
    return p;
}

template <class Ours>
void Packetize(benchmark::State& state, Ours ours, const std::vector<uint8_t>& frame) {
    std::vector<std::vector<uint8_t>> wire, raw;
    double oursSeconds = 0, rawSeconds = 0;
    uint16_t seq = 0;
    RtpPacket header = headerTemplate();
    for (auto _ : state) {
        auto t0 = Clock::now();
        wire = ours(header.headerBytesToWrite());
        benchmark::DoNotOptimize(toWire(wire, header, seq));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(rawPieces(frame.data(), frame.size(), kVideoMaxPayloadBytes, raw));
        auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = oursSeconds / rawSeconds;
    state.counters["ours_us"] = oursSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["raw_us"] = rawSeconds * 1e6 / static_cast<double>(state.iterations());
    state.counters["packets"] = static_cast<double>(wire.size());
}

void Vp8Packetize(benchmark::State& state) {
    auto frame = frameBytes(30000);
    Packetize(state, [&](size_t reserve) { return packetizeVp8(frame.data(), frame.size(), 1234, false, kVideoMaxPayloadBytes, reserve); }, frame);
}
BENCHMARK(Vp8Packetize)->Unit(benchmark::kMicrosecond);

void H264FuAPacketize(benchmark::State& state) {
    auto frame = frameBytes(30004);
    frame[0] = 0;
    frame[1] = 0;
    frame[2] = 0;
    frame[3] = 1;
    frame[4] = 0x65;  // IDR
    FragmentationHeader frag;
    frag.offsets = {4};
    frag.lengths = {30000};
    Packetize(state, [&](size_t reserve) { return packetizeH264(frame.data(), frame.size(), frag, kVideoMaxPayloadBytes, reserve); }, frame);
}
BENCHMARK(H264FuAPacketize)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> compound() {
    RtcpBuilder b;
    RtcpSenderReport sr;
    sr.senderSsrc = 1;
    sr.ntp = ntpFromWallMs(1700000000000);
    RtcpReportBlock r;
    r.sourceSsrc = 5;
    sr.reports = {r, r};
    b.addSenderReport(sr);
    b.addSdes({{1, "abcdefghijklmnop"}});
    b.addNack({1, 5, {100, 101, 105, 130, 131}});
    b.addRemb({1, 1500000, {5}});
    b.addEsmb({1, 5, 800000});
    return b.take();
}

// Checks each block's header against the bytes left and reads every word: what any reader must
// at least do.
uint32_t rawWalk(const uint8_t* d, size_t size) {
    uint32_t sum = 0;
    size_t pos = 0;
    while (size - pos >= 4) {
        if ((d[pos] >> 6) != 2) break;
        size_t bytes = ((static_cast<size_t>(d[pos + 2]) << 8 | d[pos + 3]) + 1) * 4;
        if (bytes > size - pos) break;
        for (size_t i = pos; i < pos + bytes; i += 4) {
            uint32_t w;
            std::memcpy(&w, d + i, 4);
            sum += w;
        }
        pos += bytes;
    }
    return sum;
}

void RtcpParse(benchmark::State& state) {
    auto c = compound();
    double oursSeconds = 0, rawSeconds = 0;
    constexpr int kBatch = 64;  // compounds per timing (each read takes well under a microsecond)
    RtcpPacketInformation info;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            parseRtcpCompound(c.data(), c.size(), info);
            benchmark::DoNotOptimize(info);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(rawWalk(c.data(), c.size()));
        auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        rawSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = oursSeconds / rawSeconds;
    state.counters["ours_ns"] = oursSeconds * 1e9 / static_cast<double>(state.iterations() * kBatch);
    state.counters["raw_ns"] = rawSeconds * 1e9 / static_cast<double>(state.iterations() * kBatch);
    state.counters["bytes"] = static_cast<double>(c.size());
}
BENCHMARK(RtcpParse);

}  // namespace
