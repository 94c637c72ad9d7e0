// VP8 and H.264 RTP payload formats (bounds of both depacketizers, the payload limit, round
// trips) and frame assembly by timestamp and marker with the NACK list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/video/frameassembler.h"
#include "engine/video/h264packetizer.h"
#include "engine/video/nacktracker.h"
#include "engine/video/videoconstants.h"
#include "engine/video/vp8packetizer.h"

namespace quorvel::engine {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST(Vp8PacketizerTest, SplitsEvenlyUnderTheLimitAndReadsBack) {
    for (size_t size : {1u, 1196u, 1197u, 5000u, 100000u}) {
        Bytes frame = pattern(size, 0);
        frame[0] = 0x10;  // P bit clear: a key frame
        auto payloads = packetizeVp8(frame.data(), frame.size(), 0x1234, false);
        ASSERT_EQ(payloads.size(), (size + 1195) / 1196) << size;
        Bytes back;
        size_t smallest = SIZE_MAX, largest = 0;
        for (size_t i = 0; i < payloads.size(); ++i) {
            ASSERT_LE(payloads[i].size(), kVideoMaxPayloadBytes);
            auto d = depacketizeVp8(payloads[i].data(), payloads[i].size());
            ASSERT_TRUE(d) << size << " " << i;
            EXPECT_EQ(d->beginningOfFrame, i == 0);
            EXPECT_EQ(d->keyFrame, i == 0);
            EXPECT_TRUE(d->descriptor.hasPictureId);
            EXPECT_EQ(d->descriptor.pictureId, 0x1234);
            back.insert(back.end(), payloads[i].begin() + static_cast<ptrdiff_t>(d->dataOffset), payloads[i].end());
            smallest = std::min(smallest, payloads[i].size());
            largest = std::max(largest, payloads[i].size());
        }
        EXPECT_EQ(back, frame) << size;
        EXPECT_LE(largest - smallest, 1u) << size;
    }
    Bytes delta = {0x11, 2, 3};
    auto p = packetizeVp8(delta.data(), delta.size(), 5, true);
    ASSERT_EQ(p.size(), 1u);
    auto d = depacketizeVp8(p[0].data(), p[0].size());
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->keyFrame);
    EXPECT_TRUE(d->descriptor.nonReference);
    EXPECT_TRUE(packetizeVp8(delta.data(), 0, 5, false).empty());
    EXPECT_TRUE(packetizeVp8(delta.data(), delta.size(), 5, false, 4).empty());
}

TEST(Vp8PacketizerTest, DescriptorBoundsTable) {
    struct Row {
        std::string name;
        Bytes payload;
        bool ok;
        size_t offset;
    };
    std::vector<Row> rows = {
        {"empty", {}, false, 0},
        {"descriptor only", {0x10}, false, 0},
        {"X without its byte", {0x80}, false, 0},
        {"I without picture id", {0x80, 0x80}, false, 0},
        {"15-bit picture id cut", {0x80, 0x80, 0x81}, false, 0},
        {"L without TL0PICIDX", {0x80, 0x40}, false, 0},
        {"T without its byte", {0x80, 0x20}, false, 0},
        {"every field, no data", {0x90, 0xF0, 0x81, 0x02, 0x05, 0x60}, false, 0},
        {"every field and data", {0x90, 0xF0, 0x81, 0x02, 0x05, 0x60, 0x00}, true, 6},
        {"7-bit picture id", {0x90, 0x80, 0x05, 0x00}, true, 3},
        {"no extension", {0x10, 0x00}, true, 1},
    };
    for (const auto& row : rows) {
        auto d = depacketizeVp8(row.payload.data(), row.payload.size());
        EXPECT_EQ(d.has_value(), row.ok) << row.name;
        if (d && row.ok) {
            EXPECT_EQ(d->dataOffset, row.offset) << row.name;
        }
    }
    Bytes every = {0x90, 0xF0, 0x81, 0x02, 0x05, 0x60, 0x00};
    auto full = depacketizeVp8(every.data(), every.size());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->descriptor.pictureId, 0x102);
    EXPECT_EQ(full->descriptor.tl0PicIdx, 5);
    EXPECT_EQ(full->descriptor.tid, 1);
    EXPECT_TRUE(full->descriptor.layerSync);
    EXPECT_TRUE(full->keyFrame);
}

// One H.264 frame as the encoder hands it over: start codes and the record of its NAL units.
struct H264Frame {
    Bytes buffer;
    FragmentationHeader fragmentation;
    Bytes annexB;  // what the depacketizer must give back: 4-byte start codes before each unit
    void add(Bytes nal) {
        buffer.insert(buffer.end(), {0, 0, 1});
        fragmentation.offsets.push_back(buffer.size());
        fragmentation.lengths.push_back(nal.size());
        buffer.insert(buffer.end(), nal.begin(), nal.end());
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), nal.begin(), nal.end());
    }
};

Bytes nal(uint8_t header, size_t size) {
    Bytes b = pattern(size, header);
    b[0] = header;
    return b;
}

TEST(H264PacketizerTest, SingleStapAndFuAUnderTheLimitReadBack) {
    H264Frame f;
    f.add(nal(0x67, 12));    // SPS
    f.add(nal(0x68, 4));     // PPS
    f.add(nal(0x65, 3000));  // IDR slice
    f.add(nal(0x65, 1200));  // exactly the limit: one single-NAL packet
    f.add(nal(0x41, 600));   // non-IDR slices that fit together
    f.add(nal(0x41, 590));
    auto payloads = packetizeH264(f.buffer.data(), f.buffer.size(), f.fragmentation);
    // STAP-A(SPS, PPS), FU-A x3, single, STAP-A(600, 590).
    ASSERT_EQ(payloads.size(), 6u);
    EXPECT_EQ(payloads[0][0] & 0x1f, kH264StapA);
    EXPECT_EQ(payloads[0][0] & 0x60, 0x60);  // the highest NRI of its units
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(payloads[static_cast<size_t>(i)][0] & 0x1f, kH264FuA);
    EXPECT_EQ(payloads[4][0], 0x65);
    EXPECT_EQ(payloads[5][0] & 0x1f, kH264StapA);
    Bytes back;
    bool key = false, sps = false;
    for (const auto& p : payloads) {
        ASSERT_LE(p.size(), kVideoMaxPayloadBytes);
        auto d = depacketizeH264(p.data(), p.size());
        ASSERT_TRUE(d);
        key = key || d->keyFrame;
        sps = sps || d->hasSps;
        back.insert(back.end(), d->annexB.begin(), d->annexB.end());
    }
    EXPECT_EQ(back, f.annexB);
    EXPECT_TRUE(key);
    EXPECT_TRUE(sps);
    auto middle = depacketizeH264(payloads[2].data(), payloads[2].size());
    EXPECT_FALSE(middle->beginsNal);
    EXPECT_FALSE(middle->fuEnd);
    EXPECT_TRUE(depacketizeH264(payloads[3].data(), payloads[3].size())->fuEnd);

    // A record that points outside the buffer, or at an empty unit, gives nothing.
    FragmentationHeader bad = f.fragmentation;
    bad.lengths.back() += 1;
    EXPECT_TRUE(packetizeH264(f.buffer.data(), f.buffer.size(), bad).empty());
    bad = f.fragmentation;
    bad.lengths[0] = 0;
    EXPECT_TRUE(packetizeH264(f.buffer.data(), f.buffer.size(), bad).empty());
    bad = f.fragmentation;
    f.buffer[bad.offsets[1]] = 0x7C;  // a unit of type 28 is not a NAL unit a packet carries
    EXPECT_TRUE(packetizeH264(f.buffer.data(), f.buffer.size(), bad).empty());
    f.buffer[bad.offsets[1]] = 0x68;
    bad.offsets.pop_back();
    EXPECT_TRUE(packetizeH264(f.buffer.data(), f.buffer.size(), bad).empty());
}

TEST(H264PacketizerTest, DepacketizerBoundsTable) {
    struct Row {
        std::string name;
        Bytes payload;
        bool ok;
        size_t units;
    };
    std::vector<Row> rows = {
        {"empty", {}, false, 0},
        {"single NAL", {0x41, 1, 2}, true, 1},
        {"STAP-A without units", {0x78}, false, 0},
        {"STAP-A length cut", {0x78, 0x00}, false, 0},
        {"STAP-A zero length", {0x78, 0x00, 0x00, 0x41}, false, 0},
        {"STAP-A length beyond", {0x78, 0x00, 0x05, 0x41, 1}, false, 0},
        {"STAP-A trailing byte", {0x78, 0x00, 0x01, 0x41, 0x00}, false, 0},
        {"STAP-A with an FU-A inside", {0x78, 0x00, 0x02, 0x7C, 0x85}, false, 0},
        {"STAP-A two units", {0x78, 0x00, 0x01, 0x67, 0x00, 0x02, 0x68, 9}, true, 2},
        {"FU-A header only", {0x7C, 0x85}, false, 0},
        {"FU-A start and end at once", {0x7C, 0xC5, 1}, false, 0},
        {"FU-A start", {0x7C, 0x85, 1}, true, 1},
        {"FU-A middle", {0x7C, 0x05, 1}, true, 0},
        {"STAP-B", {0x79, 0, 0, 0, 1, 0x41}, false, 0},
        {"MTAP16", {0x7A, 0, 0}, false, 0},
        {"FU-B", {0x7D, 0x85, 0, 0, 1}, false, 0},
        {"type 0", {0x00, 1}, false, 0},
        {"type 30", {0x1E, 1}, false, 0},
    };
    for (const auto& row : rows) {
        auto d = depacketizeH264(row.payload.data(), row.payload.size());
        EXPECT_EQ(d.has_value(), row.ok) << row.name;
        if (d && row.ok) {
            EXPECT_EQ(d->nalUnits, row.units) << row.name;
        }
    }
    // Too many units in one STAP-A.
    Bytes stap = {0x78};
    for (size_t i = 0; i <= kH264MaxStapNals; ++i) stap.insert(stap.end(), {0x00, 0x01, 0x41});
    EXPECT_FALSE(depacketizeH264(stap.data(), stap.size()));
    Bytes fuStart = {0x7C, 0x85, 1};
    auto fu = depacketizeH264(fuStart.data(), fuStart.size());
    ASSERT_TRUE(fu);
    EXPECT_EQ(fu->annexB, (Bytes{0, 0, 0, 1, 0x65, 1}));
    EXPECT_TRUE(fu->keyFrame);
}

// Packets of frame `index` (timestamp 1000 * index), `count` of them from `firstSeq`.
std::vector<VideoPacketUnit> framePackets(int index, int64_t firstSeq, int count, bool key, bool vp8) {
    std::vector<VideoPacketUnit> out;
    for (int i = 0; i < count; ++i) {
        VideoPacketUnit u;
        u.sequence = firstSeq + i;
        u.timestamp = static_cast<uint32_t>(1000 * index);
        u.marker = i + 1 == count;
        u.beginsFrame = vp8 ? i == 0 : true;  // every H.264 payload here begins a NAL unit
        u.keyFrame = key && i == 0;
        u.data = {static_cast<uint8_t>(index), static_cast<uint8_t>(i)};
        out.push_back(u);
    }
    return out;
}

TEST(FrameAssemblerTest, OrderGapsKeyFramesAndCaps) {
    for (bool vp8 : {true, false}) {
        SCOPED_TRACE(vp8 ? "VP8" : "H.264");
        FrameAssembler a(vp8 ? VideoCodecType::VP8 : VideoCodecType::H264);
        std::vector<std::vector<VideoPacketUnit>> frames = {framePackets(0, 100, 3, true, vp8),
                                                           framePackets(1, 103, 2, false, vp8),
                                                           framePackets(2, 105, 2, false, vp8),
                                                           framePackets(3, 107, 1, true, vp8)};
        std::vector<uint32_t> out;
        auto feed = [&](const VideoPacketUnit& u) {
            auto r = a.insert(u);
            for (const auto& f : r.frames) out.push_back(f.timestamp / 1000);
            return r;
        };
        // Key frame out of order: nothing until its middle packet arrives.
        EXPECT_TRUE(feed(frames[0][0]).frames.empty());
        EXPECT_TRUE(feed(frames[0][2]).frames.empty());
        // A complete delta frame behind an incomplete key frame waits (no key request: the key
        // frame may still complete).
        EXPECT_FALSE(feed(frames[1][0]).keyFrameNeeded);
        EXPECT_FALSE(feed(frames[1][1]).keyFrameNeeded);
        EXPECT_TRUE(out.empty());
        feed(frames[0][1]);
        EXPECT_EQ(out, (std::vector<uint32_t>{0, 1}));
        // Frame 2 loses its first packet for good; key frame 3 skips over it.
        feed(frames[2][1]);
        auto r = feed(frames[3][0]);
        EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 3}));
        EXPECT_EQ(r.skippedTo, 107);
        EXPECT_EQ(a.heldPackets(), 0u);
        // Late packets of delivered frames are ignored.
        EXPECT_TRUE(feed(frames[2][0]).frames.empty());
    }

    // Delta frames before any key frame ask for one.
    FrameAssembler fresh(VideoCodecType::VP8);
    auto r = fresh.insert(framePackets(5, 10, 1, false, true)[0]);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.keyFrameNeeded);

    // A frame above the byte cap is dropped and a key frame asked for.
    FrameAssembler big(VideoCodecType::VP8);
    auto units = framePackets(0, 0, 2, true, true);
    units[0].data.assign(kVideoMaxFrameBytes, 1);
    big.insert(units[0]);
    r = big.insert(units[1]);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.keyFrameNeeded);
    EXPECT_EQ(big.framesDropped(), 1u);

    // The held-packet cap: packets without a frame start never complete; the buffer is cleared.
    FrameAssembler flood(VideoCodecType::VP8);
    bool asked = false;
    for (size_t i = 0; i <= kVideoMaxBufferedPackets; ++i) {
        VideoPacketUnit u;
        u.sequence = static_cast<int64_t>(i);
        u.timestamp = static_cast<uint32_t>(i);
        asked = flood.insert(u).keyFrameNeeded || asked;
    }
    EXPECT_TRUE(asked);
    EXPECT_LE(flood.heldPackets(), kVideoMaxBufferedPackets);
}

TEST(NackTrackerTest, GapsRetriesIntervalAndBound) {
    NackTracker n;
    SequenceUnwrapper u;
    EXPECT_TRUE(n.onPacket(u.unwrap(65533)));
    EXPECT_TRUE(n.onPacket(u.unwrap(2)));  // 65534, 65535, 0, 1 missing across the wrap
    bool gaveUp = false;
    auto due = n.due(0, 0, gaveUp);
    EXPECT_EQ(due, (std::vector<uint16_t>{65534, 65535, 0, 1}));
    EXPECT_TRUE(n.due(kNackRetryIntervalMs - 1, 0, gaveUp).empty());
    EXPECT_TRUE(n.due(kNackRetryIntervalMs - 1, 0, gaveUp).empty());
    n.onPacket(u.unwrap(0));  // arrived late
    EXPECT_EQ(n.due(kNackRetryIntervalMs, 0, gaveUp), (std::vector<uint16_t>{65534, 65535, 1}));
    // The RTT stretches the interval.
    EXPECT_TRUE(n.due(2 * kNackRetryIntervalMs, 500, gaveUp).empty());
    int64_t t = 2 * kNackRetryIntervalMs;
    for (int i = 2; i < kNackMaxRetries; ++i, t += kNackRetryIntervalMs) EXPECT_EQ(n.due(t, 0, gaveUp).size(), 3u);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(n.due(t + 1000, 0, gaveUp).empty());
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(n.size(), 0u);
    // A gap beyond the list's bound clears it and says so.
    EXPECT_TRUE(n.onPacket(u.unwrap(10)));
    EXPECT_EQ(n.size(), 7u);
    EXPECT_FALSE(n.onPacket(u.unwrap(static_cast<uint16_t>(10 + kNackMaxListSize))));
    EXPECT_EQ(n.size(), 0u);
    n.onPacket(u.unwrap(static_cast<uint16_t>(20 + kNackMaxListSize)));
    EXPECT_EQ(n.size(), 9u);
    n.clearBefore(u.unwrap(static_cast<uint16_t>(15 + kNackMaxListSize)));
    EXPECT_EQ(n.size(), 5u);
}

}  // namespace
}  // namespace quorvel::engine
