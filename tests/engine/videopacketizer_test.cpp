// VP8 and H.264 RTP payload formats (bounds of both depacketizers, the payload limit, round
// trips) and frame assembly by timestamp and marker with the NACK list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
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

// The plain form of frame assembly the index replaced: for each marker packet after the frame
// handed on last, walk back over the packets of its timestamp. Same decisions, quadratic cost.
class PlainWalkAssembler {
public:
    explicit PlainWalkAssembler(VideoCodecType codec) : codec_(codec) {}

    AssemblyResult insert(VideoPacketUnit packet) {
        AssemblyResult result;
        int64_t seq = packet.sequence;
        if (anyDelivered_ && seq <= lastDelivered_) return result;
        if (packets_.count(seq)) return result;
        if (!haveFirstSeq_ || seq < firstSeqEver_) {
            haveFirstSeq_ = true;
            firstSeqEver_ = seq;
        }
        packets_.emplace(seq, std::move(packet));
        auto it = anyDelivered_ ? packets_.upper_bound(lastDelivered_) : packets_.begin();
        while (it != packets_.end()) {
            auto marker = it;
            while (marker != packets_.end() && !marker->second.marker) ++marker;
            if (marker == packets_.end()) break;
            uint32_t ts = marker->second.timestamp;
            int64_t m = marker->first;
            auto first = marker;
            int64_t f = m;
            while (first != packets_.begin()) {
                auto prev = std::prev(first);
                if (prev->first != f - 1 || prev->second.timestamp != ts) break;
                first = prev;
                --f;
            }
            auto next = std::next(marker);
            if (!startsFrame(first, f)) {
                it = next;
                continue;
            }
            bool key = false;
            for (auto q = first; q != next; ++q) key = key || q->second.keyFrame;
            bool continuous = anyDelivered_ && f == lastDelivered_ + 1;
            if (!key && (waitingForKey_ || !continuous)) {
                if (waitingForKey_ && first == packets_.begin()) result.keyFrameNeeded = true;
                it = next;
                continue;
            }
            AssembledFrame frame;
            frame.timestamp = ts;
            frame.keyFrame = key;
            frame.firstSequence = f;
            frame.lastSequence = m;
            for (auto q = first; q != next; ++q)
                frame.data.insert(frame.data.end(), q->second.data.begin(), q->second.data.end());
            if (key && !continuous) result.skippedTo = f;
            packets_.erase(packets_.begin(), next);
            anyDelivered_ = true;
            lastDelivered_ = m;
            waitingForKey_ = false;
            result.frames.push_back(std::move(frame));
            it = packets_.upper_bound(lastDelivered_);
        }
        return result;
    }
    void dropUntilKeyFrame() {
        if (!packets_.empty()) {
            anyDelivered_ = true;
            lastDelivered_ = std::max(lastDelivered_, packets_.rbegin()->first);
        }
        packets_.clear();
        waitingForKey_ = true;
    }
    size_t held() const { return packets_.size(); }

private:
    bool startsFrame(std::map<int64_t, VideoPacketUnit>::iterator first, int64_t f) const {
        const VideoPacketUnit& p = first->second;
        if (!p.beginsFrame) return false;
        if (codec_ == VideoCodecType::VP8) return true;
        if (anyDelivered_ && f - 1 == lastDelivered_) return true;
        if (!anyDelivered_ && haveFirstSeq_ && f == firstSeqEver_) return true;
        auto before = packets_.find(f - 1);
        return before != packets_.end() && before->second.timestamp != p.timestamp;
    }
    VideoCodecType codec_;
    std::map<int64_t, VideoPacketUnit> packets_;
    bool anyDelivered_ = false;
    int64_t lastDelivered_ = 0;
    bool waitingForKey_ = true;
    bool haveFirstSeq_ = false;
    int64_t firstSeqEver_ = 0;
};

// Random streams (loss, reordering, duplicates, key frames here and there, H.264 packets that do
// not begin a NAL unit, now and then a drop to the next key frame) give the same frames, key
// requests and skips as the plain walk.
TEST(FrameAssemblerTest, SameDecisionsAsThePlainWalk) {
    for (bool vp8 : {true, false}) {
        size_t framesOut = 0;
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(std::string(vp8 ? "VP8" : "H.264") + " seed " + std::to_string(seed));
            std::mt19937 random(seed);
            auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
            std::vector<VideoPacketUnit> stream;
            int64_t seq = 1000;
            for (int frame = 0; frame < 120; ++frame) {
                int count = 1 + static_cast<int>(random() % 5);
                bool key = frame == 0 || chance(10);
                for (int i = 0; i < count; ++i) {
                    VideoPacketUnit u;
                    u.sequence = seq++;
                    u.timestamp = static_cast<uint32_t>(3000 * frame);
                    u.marker = i + 1 == count;
                    u.beginsFrame = vp8 ? i == 0 : (i == 0 || chance(50));
                    u.keyFrame = vp8 ? key && i == 0 : key && chance(60);
                    u.data = {static_cast<uint8_t>(frame), static_cast<uint8_t>(i)};
                    stream.push_back(u);
                }
            }
            // Arrival order: losses, duplicates, and swaps within a few places.
            std::vector<VideoPacketUnit> arrivals;
            for (const auto& u : stream) {
                if (chance(8)) continue;
                arrivals.push_back(u);
                if (chance(4)) arrivals.push_back(u);
            }
            for (size_t i = 0; i + 1 < arrivals.size(); ++i)
                if (chance(15)) std::swap(arrivals[i], arrivals[std::min(arrivals.size() - 1, i + 1 + random() % 4)]);
            FrameAssembler indexed(vp8 ? VideoCodecType::VP8 : VideoCodecType::H264);
            PlainWalkAssembler plain(vp8 ? VideoCodecType::VP8 : VideoCodecType::H264);
            for (size_t i = 0; i < arrivals.size(); ++i) {
                if (i % 97 == 96) {
                    indexed.dropUntilKeyFrame();
                    plain.dropUntilKeyFrame();
                }
                AssemblyResult a = indexed.insert(arrivals[i]);
                AssemblyResult b = plain.insert(arrivals[i]);
                ASSERT_EQ(b.keyFrameNeeded, a.keyFrameNeeded) << "arrival " << i;
                ASSERT_EQ(b.skippedTo, a.skippedTo) << "arrival " << i;
                ASSERT_EQ(b.frames.size(), a.frames.size()) << "arrival " << i;
                for (size_t f = 0; f < a.frames.size(); ++f) {
                    EXPECT_EQ(b.frames[f].timestamp, a.frames[f].timestamp);
                    EXPECT_EQ(b.frames[f].keyFrame, a.frames[f].keyFrame);
                    EXPECT_EQ(b.frames[f].firstSequence, a.frames[f].firstSequence);
                    EXPECT_EQ(b.frames[f].lastSequence, a.frames[f].lastSequence);
                    EXPECT_EQ(b.frames[f].data, a.frames[f].data);
                }
                ASSERT_EQ(plain.held(), indexed.heldPackets()) << "arrival " << i;
                framesOut += a.frames.size();
            }
        }
        EXPECT_GE(framesOut, 400u);  // the streams do reach the decoder
        RecordProperty(vp8 ? "vp8_frames" : "h264_frames", std::to_string(framesOut));
    }
}

// A peer filling the buffer with packets that do not make a frame now: the work per packet stays
// flat however many are held (the plain walk went over every held marker packet, and back over
// its timestamp's packets, for each one), and a key frame after them still comes through.
TEST(FrameAssemblerTest, WorkPerPacketFlatInThePacketsHeld) {
    constexpr int kPackets = 2000;
    static_assert(kPackets < static_cast<int>(kVideoMaxBufferedPackets));
    struct Flood {
        const char* name;
        bool vp8;
        std::function<VideoPacketUnit(int)> packet;
    };
    auto unit = [](int i, uint32_t ts, bool marker, bool begins) {
        VideoPacketUnit u;
        u.sequence = 10 + i;
        u.timestamp = ts;
        u.marker = marker;
        u.beginsFrame = begins;
        u.data = {1, 2, 3};
        return u;
    };
    std::vector<Flood> floods = {
        {"one timestamp, every packet a marker", true, [&](int i) { return unit(i, 7, true, false); }},
        {"one timestamp, no marker", true, [&](int i) { return unit(i, 7, false, true); }},
        {"a marker per timestamp, no frame start", true,
         [&](int i) { return unit(i, static_cast<uint32_t>(i), true, false); }},
        {"delta frames before any key frame (VP8)", true,
         [&](int i) { return unit(i, static_cast<uint32_t>(i), true, true); }},
        {"delta frames before any key frame (H.264)", false,
         [&](int i) { return unit(i, static_cast<uint32_t>(i), true, true); }},
        {"every other packet missing, one timestamp", false,
         [&](int i) { return unit(2 * i, 7, i % 2 == 0, true); }},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        FrameAssembler a(flood.vp8 ? VideoCodecType::VP8 : VideoCodecType::H264);
        uint64_t early = 0, late = 0;
        int64_t lastSeq = 0;
        for (int i = 0; i < kPackets; ++i) {
            VideoPacketUnit u = flood.packet(i);
            lastSeq = std::max(lastSeq, u.sequence);
            uint64_t before = a.steps();
            EXPECT_TRUE(a.insert(std::move(u)).frames.empty());
            uint64_t cost = a.steps() - before;
            if (i < 100) early += cost;
            if (i >= kPackets - 100) late += cost;
        }
        RecordProperty(std::string(flood.name) + " steps", std::to_string(early) + " / " + std::to_string(late));
        EXPECT_LE(late, 2 * early) << "first 100 packets " << early << " steps, last 100 " << late;
        // A key frame after the flood is handed on and takes the held packets with it.
        auto key = framePackets(1, lastSeq + 1, 3, true, flood.vp8);
        for (auto& u : key) u.timestamp = 999999;
        a.insert(key[0]);
        a.insert(key[1]);
        auto r = a.insert(key[2]);
        ASSERT_EQ(1u, r.frames.size());
        EXPECT_TRUE(r.frames[0].keyFrame);
        EXPECT_EQ(0u, a.heldPackets());
    }
}

// Same-timestamp packets after their frame's marker packet never make a frame: refused on
// arrival, or dropped when the marker packet comes after them.
TEST(FrameAssemblerTest, PacketsAfterTheMarkerOfTheirTimestampAreRefused) {
    FrameAssembler a(VideoCodecType::VP8);
    auto frame = framePackets(1, 100, 2, true, true);
    VideoPacketUnit after = frame[1];
    after.sequence = 102;
    after.marker = false;
    // Marker first, then a packet behind it.
    a.insert(frame[1]);
    a.insert(after);
    EXPECT_EQ(1u, a.packetsRefused());
    EXPECT_EQ(1u, a.heldPackets());
    // Packets behind first, then the marker.
    FrameAssembler b(VideoCodecType::VP8);
    VideoPacketUnit after2 = after;
    after2.sequence = 103;
    after2.marker = true;
    b.insert(after);
    b.insert(after2);
    b.insert(frame[1]);
    EXPECT_EQ(2u, b.packetsRefused());
    EXPECT_EQ(1u, b.heldPackets());
    auto r = b.insert(frame[0]);
    ASSERT_EQ(1u, r.frames.size());
    EXPECT_EQ(101, r.frames[0].lastSequence);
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

// The RTT the peer's reports claim stretches the retry interval only up to kNackMaxRttMs: a
// report can claim about 32,768 s (LSR and DLSR are the peer's), which would leave a gap unasked.
TEST(NackTrackerTest, ClaimedRoundTripBounded) {
    struct Case {
        int64_t rttMs;
        int64_t interval;  // the wait before the second ask
    };
    for (const Case& c : {Case{-1, kNackRetryIntervalMs}, Case{200, 200}, Case{kNackMaxRttMs, kNackMaxRttMs},
                          Case{32767999, kNackMaxRttMs}, Case{INT64_MAX, kNackMaxRttMs}}) {
        SCOPED_TRACE(c.rttMs);
        NackTracker n;
        n.onPacket(1);
        n.onPacket(3);
        bool gaveUp = false;
        EXPECT_EQ(n.due(0, c.rttMs, gaveUp), (std::vector<uint16_t>{2}));
        EXPECT_TRUE(n.due(c.interval - 1, c.rttMs, gaveUp).empty());
        EXPECT_EQ(n.due(c.interval, c.rttMs, gaveUp), (std::vector<uint16_t>{2}));
    }
}

}  // namespace
}  // namespace quorvel::engine
