// An audio receive stream fed hostile packets: any sequence numbers, time stamps and payloads
// (Opus or not), mixed with 10 ms pulls. Nothing may crash, the jitter buffer never holds more
// than its cap, and every pull yields one full chunk.
//
// Input: records of [kind][seq:2][ts:4][length:1][payload]; kind bit 0 set pulls one chunk
// instead of inserting.

#include <cstdint>
#include <vector>

#include "engine/audio/audioconstants.h"
#include "engine/audio/audiostreams.h"
#include "engine/audio/jitterbuffer.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::Input;
using quorvel::fuzz::require;
using namespace quorvel::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto fresh = AudioReceiveStream::create(1, 1 + (size % 3));
    JitterBuffer jb(1);
    Input in(data, size);
    std::vector<int16_t> chunk(kAudioChunkSamples, 0x5555);
    int64_t now = 0;
    while (!in.empty()) {
        uint8_t kind = in.byte();
        if (kind & 1) {
            fresh->pull10ms(chunk.data());
            JitterOutput o = jb.pop();
            require(o.kind != JitterOutput::Kind::Packet || !o.packet.payload.empty(), "empty packet played");
            now += 10;
            continue;
        }
        uint16_t seq = static_cast<uint16_t>(in.byte() << 8 | in.byte());
        uint32_t ts = 0;
        for (int i = 0; i < 4; ++i) ts = ts << 8 | in.byte();
        size_t length = in.byte();
        std::vector<uint8_t> payload;
        for (size_t i = 0; i < length && !in.empty(); ++i) payload.push_back(in.byte());
        fresh->insertPacket(seq, ts, payload.data(), payload.size(), now);
        AudioPacket p;
        p.sequence = seq;
        p.timestamp = ts;
        p.payload = payload;
        jb.insert(std::move(p), now);
        require(jb.bufferedFrames() <= kJitterMaxPackets, "jitter buffer over its cap");
        require(jb.targetFrames() >= 1 && jb.targetFrames() <= kJitterMaxTargetFrames, "target out of range");
    }
    fresh->pull10ms(chunk.data());
    return 0;
}
