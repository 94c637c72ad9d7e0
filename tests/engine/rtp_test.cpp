// RTP packets (reader bounds, writer layout, abs-send-time), the SSRC demultiplexer, the send-side
// history and RTX.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/rtp/packethistory.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/rtp/rtppacket.h"
#include "engine/rtp/rtx.h"

namespace quorvel::engine {
namespace {

using Bytes = std::vector<uint8_t>;

RtpPacket samplePacket(uint16_t seq = 7, uint32_t ssrc = 0x11223344) {
    RtpPacket p;
    p.setPayloadType(100);
    p.setSequenceNumber(seq);
    p.setTimestamp(0xA0B0C0D0);
    p.setSsrc(ssrc);
    p.setMarker(true);
    Bytes payload = {1, 2, 3, 4, 5};
    p.setPayload(payload.data(), payload.size());
    return p;
}

TEST(RtpPacketTest, WritesTheWireLayoutAndReadsItBack) {
    RtpPacket p = samplePacket();
    ASSERT_TRUE(p.setCsrcs({0xCAFEBABE}));
    ASSERT_TRUE(p.setAbsSendTime(3, 0x123456));
    Bytes wire = p.serialize();
    // V=2, X=1, CC=1; M=1, PT=100; seq; ts; ssrc; csrc; 0xBEDE, 1 word; id 3 len-1=2, 3 bytes.
    Bytes expected = {0x91, 0xE4, 0x00, 0x07, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x22, 0x33, 0x44, 0xCA, 0xFE, 0xBA, 0xBE,
                      0xBE, 0xDE, 0x00, 0x01, 0x32, 0x12, 0x34, 0x56, 1,    2,    3,    4,    5};
    EXPECT_EQ(wire, expected);
    auto back = RtpPacket::parse(wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->marker());
    EXPECT_EQ(back->payloadType(), 100);
    EXPECT_EQ(back->sequenceNumber(), 7);
    EXPECT_EQ(back->timestamp(), 0xA0B0C0D0u);
    EXPECT_EQ(back->ssrc(), 0x11223344u);
    EXPECT_EQ(back->csrcs(), std::vector<uint32_t>{0xCAFEBABE});
    EXPECT_EQ(back->absSendTime(3), 0x123456u);
    EXPECT_FALSE(back->absSendTime(4));
    EXPECT_EQ(Bytes(back->payload().begin(), back->payload().end()), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(back->headerBytes(), 24u);
    EXPECT_EQ(back->serialize(), wire);
}

// Every bound of the reader: each row is a packet built from a valid one with one length broken
// (refused), or an unusual but valid shape (accepted, with the payload size it must give).
TEST(RtpPacketTest, ReaderBoundsTable) {
    const Bytes base = {0x80, 0x64, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 2};
    struct Row {
        std::string name;
        Bytes bytes;
        bool ok;
        size_t payload;
    };
    auto with = [&](Bytes tail, uint8_t b0) {
        Bytes b = base;
        b[0] = b0;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    std::vector<Row> rows = {
        {"empty", {}, false, 0},
        {"eleven bytes", Bytes(base.begin(), base.end() - 1), false, 0},
        {"version 1", with({}, 0x40), false, 0},
        {"fixed header only", base, true, 0},
        {"csrc count beyond the packet", with({0, 0, 0, 1}, 0x82), false, 0},
        {"extension header cut", with({0xBE, 0xDE}, 0x90), false, 0},
        {"extension words beyond the packet", with({0xBE, 0xDE, 0x00, 0x02, 0x10, 0xAA, 0, 0}, 0x90), false, 0},
        {"one-byte element beyond its block", with({0xBE, 0xDE, 0x00, 0x01, 0x13, 1, 2, 3, 9, 9}, 0x90), false, 0},
        {"two-byte element beyond its block", with({0x10, 0x00, 0x00, 0x01, 0x05, 0x09, 1, 2}, 0x90), false, 0},
        {"two-byte element header cut", with({0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}, 0x90), false, 0},
        {"unknown profile skipped whole", with({0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 7}, 0x90), true, 1},
        {"reserved id 15 ends the block", with({0xBE, 0xDE, 0x00, 0x01, 0xF5, 0xFF, 0xFF, 0xFF, 7, 8}, 0x90), true, 2},
        {"padding count zero", with({1, 2, 0}, 0xA0), false, 0},
        {"padding beyond the payload", with({1, 2, 4}, 0xA0), false, 0},
        {"padding only", with({0, 0, 3}, 0xA0), true, 0},
        {"padding after payload", with({9, 9, 0, 2}, 0xA0), true, 2},
        {"oversized", with(Bytes(kRtpMaxPacketBytes, 0), 0x80), false, 0},
    };
    for (const auto& row : rows) {
        auto p = RtpPacket::parse(row.bytes);
        EXPECT_EQ(p.has_value(), row.ok) << row.name;
        if (p && row.ok) {
            EXPECT_EQ(p->payload().size(), row.payload) << row.name;
        }
    }
}

TEST(RtpPacketTest, ExtensionFormsAndLimits) {
    // Two-byte form: id 20 (2 bytes) and a 20-byte element that is longer than what is kept.
    Bytes b = {0x90, 0x64, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0x10, 0x00, 0x00, 0x07, 20, 2, 0xAB, 0xCD, 21, 20};
    b.insert(b.end(), 20, 0xEE);
    b.insert(b.end(), 2, 0);  // pad the block to 28 bytes = 7 words
    b.push_back(0x42);        // payload
    auto p = RtpPacket::parse(b);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->extension(20).size(), 2u);
    EXPECT_EQ(p->extension(20)[0], 0xAB);
    EXPECT_TRUE(p->extension(21).empty());
    EXPECT_EQ(p->payload().size(), 1u);
    EXPECT_EQ(p->headerBytes(), 12u + 4 + 28);
    // Written again in the one-byte form, the element with id 20 cannot go along; the rest reads.
    auto rewritten = RtpPacket::parse(p->serialize());
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(rewritten->extension(20).empty());
    EXPECT_EQ(rewritten->payload().size(), 1u);
    // Found by the fuzzer: two-byte-form ids 84 and 96 used to be written as one-byte ids.
    Bytes found = {0x90, 0x64, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x10,
                   0x00, 0x00, 0x02, 0x54, 0x02, 0xab, 0x3d, 0x60, 0x01, 0x56, 0x00, 0x00};
    auto f = RtpPacket::parse(found);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->extension(84).size(), 2u);
    auto back = RtpPacket::parse(f->serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->payload().size(), 1u);
    EXPECT_TRUE(back->extensions().empty());

    // The writer takes ids 1..14 and 1..16 bytes, and no more than the table holds.
    RtpPacket w;
    uint8_t v[17] = {};
    EXPECT_FALSE(w.setExtension(0, v, 1));
    EXPECT_FALSE(w.setExtension(15, v, 1));
    EXPECT_FALSE(w.setExtension(1, v, 0));
    EXPECT_FALSE(w.setExtension(1, v, 17));
    for (uint8_t id = 1; id <= 14; ++id) EXPECT_TRUE(w.setExtension(id, v, 16));
    EXPECT_TRUE(w.setExtension(1, v, 2));  // replaces
    EXPECT_EQ(w.extensions().size(), 14u);
    EXPECT_FALSE(w.setCsrcs(std::vector<uint32_t>(16, 1)));
    auto again = RtpPacket::parse(w.serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->extensions().size(), 14u);
    EXPECT_EQ(again->extension(1).size(), 2u);
}

TEST(RtpPacketTest, AbsSendTimeIsSixPointEighteenSecondsWrappingAt64) {
    EXPECT_EQ(absSendTimeFromMs(0), 0u);
    EXPECT_EQ(absSendTimeFromMs(1000), 1u << 18);
    EXPECT_EQ(absSendTimeFromMs(500), 1u << 17);
    EXPECT_EQ(absSendTimeFromMs(64000), 0u);
    EXPECT_EQ(absSendTimeFromMs(65000), 1u << 18);
    EXPECT_NEAR(absSendTimeToMs(absSendTimeFromMs(12345)), 12345.0, 0.01);
}

TEST(RtpPacketTest, SequenceArithmeticWraps) {
    EXPECT_TRUE(seqNewerThan(1, 65535));
    EXPECT_FALSE(seqNewerThan(65535, 1));
    EXPECT_FALSE(seqNewerThan(5, 5));
    EXPECT_EQ(seqDelta(2, 65534), 4);
    EXPECT_EQ(seqDelta(65534, 2), -4);
}

TEST(RtpDemuxerTest, RoutesBySsrcDefaultAndRtcp) {
    RtpDemuxer demux;
    std::vector<uint32_t> got;
    std::vector<uint32_t> defaults;
    int rtcpA = 0, rtcpB = 0;
    ASSERT_TRUE(demux.addSink(1, [&](const RtpPacket& p) { got.push_back(p.ssrc()); }));
    EXPECT_FALSE(demux.addSink(1, [](const RtpPacket&) {}));
    int idA = demux.addRtcpSink([&](const uint8_t*, size_t) { ++rtcpA; });
    demux.addRtcpSink([&](const uint8_t*, size_t) { ++rtcpB; });

    EXPECT_EQ(demux.deliver(samplePacket(1, 1).serialize()), DemuxResult::Delivered);
    EXPECT_EQ(demux.deliver(samplePacket(1, 2).serialize()), DemuxResult::UnknownSsrc);
    demux.setDefaultSink([&](const RtpPacket& p) { defaults.push_back(p.ssrc()); }, {{100}, "audio", 0});
    EXPECT_EQ(demux.deliver(samplePacket(2, 2).serialize()), DemuxResult::DeliveredDefault);
    Bytes bad = samplePacket(3, 1).serialize();
    bad[0] = 0x8F;  // fifteen CSRCs the packet does not hold
    EXPECT_EQ(demux.deliver(bad), DemuxResult::Malformed);
    Bytes rr = {0x80, 201, 0x00, 0x01, 0, 0, 0, 9};
    EXPECT_EQ(demux.deliver(rr), DemuxResult::Rtcp);
    demux.removeRtcpSink(idA);
    demux.deliver(rr);
    demux.removeSink(1);
    demux.setDefaultSink(nullptr, {{100}, "audio", 0});
    EXPECT_EQ(demux.deliver(samplePacket(4, 1).serialize()), DemuxResult::UnknownSsrc);

    EXPECT_EQ(got, std::vector<uint32_t>{1});
    EXPECT_EQ(defaults, std::vector<uint32_t>{2});
    EXPECT_EQ(rtcpA, 1);
    EXPECT_EQ(rtcpB, 2);
    EXPECT_EQ(demux.malformedCount(), 1u);
    EXPECT_EQ(demux.unknownSsrcCount(), 2u);
}

// A packet of an SSRC no sink claims reaches the default sink only when it belongs to its
// section: by the mid header extension when the packet carries one, else by payload type.
// Everything else is dropped and counted; an SSRC with its own sink is never asked.
TEST(RtpDemuxerTest, DefaultSinkTakesOnlyItsSection) {
    constexpr uint8_t kMidId = 4;
    struct Row {
        const char* name;
        uint32_t ssrc;
        uint8_t payloadType;
        const char* mid;  // nullptr: no mid extension on the packet
        DemuxResult result;
    };
    const Row rows[] = {
        {"audio payload type", 50, 111, nullptr, DemuxResult::DeliveredDefault},
        {"another audio payload type", 51, 13, nullptr, DemuxResult::DeliveredDefault},
        {"video payload type", 52, 100, nullptr, DemuxResult::UnknownSsrc},
        {"RTX payload type", 53, 96, nullptr, DemuxResult::UnknownSsrc},
        {"the audio mid decides over a video payload type", 54, 100, "a0", DemuxResult::DeliveredDefault},
        {"the video mid decides over an audio payload type", 55, 111, "v0", DemuxResult::UnknownSsrc},
        {"a mid no section has", 56, 111, "x", DemuxResult::UnknownSsrc},
        {"a mid that only starts like the audio one", 57, 111, "a00", DemuxResult::UnknownSsrc},
        {"an SSRC with its own sink, any payload type", 9, 96, "a0", DemuxResult::Delivered},
    };
    RtpDemuxer demux;
    std::vector<uint32_t> defaults, own;
    ASSERT_TRUE(demux.addSink(9, [&](const RtpPacket& p) { own.push_back(p.ssrc()); }));
    demux.setDefaultSink([&](const RtpPacket& p) { defaults.push_back(p.ssrc()); }, {{111, 13}, "a0", kMidId});
    std::vector<uint32_t> wantDefaults;
    uint64_t dropped = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RtpPacket p = samplePacket(1, row.ssrc);
        p.setPayloadType(row.payloadType);
        if (row.mid) {
            ASSERT_TRUE(p.setExtension(kMidId, reinterpret_cast<const uint8_t*>(row.mid), std::strlen(row.mid)));
        }
        EXPECT_EQ(demux.deliver(p.serialize()), row.result);
        if (row.result == DemuxResult::DeliveredDefault) wantDefaults.push_back(row.ssrc);
        if (row.result == DemuxResult::UnknownSsrc) ++dropped;
    }
    EXPECT_EQ(defaults, wantDefaults);
    EXPECT_EQ(own, std::vector<uint32_t>{9});
    EXPECT_EQ(demux.unknownSsrcCount(), dropped);

    // Without a negotiated mid extension an element of that id is just another extension.
    demux.setDefaultSink([&](const RtpPacket& p) { defaults.push_back(p.ssrc()); }, {{111}, "a0", 0});
    RtpPacket p = samplePacket(1, 60);
    p.setPayloadType(111);
    ASSERT_TRUE(p.setExtension(kMidId, reinterpret_cast<const uint8_t*>("v0"), 2));
    EXPECT_EQ(demux.deliver(p.serialize()), DemuxResult::DeliveredDefault);
}

// The video default route (a video section that names no source) sits beside the audio one:
// each takes its own section's packets, audio's asked first, and RTX stays dropped.
TEST(RtpDemuxerTest, VideoDefaultSinkBesideTheAudioOne) {
    RtpDemuxer demux;
    std::vector<uint32_t> audio, video;
    demux.setDefaultSink([&](const RtpPacket& p) { audio.push_back(p.ssrc()); }, {{111}, "0", 0});
    demux.setDefaultSink([&](const RtpPacket& p) { video.push_back(p.ssrc()); }, {{100}, "1", 0},
                         RtpDemuxer::DefaultFor::Video);
    for (auto [ssrc, pt] : {std::pair<uint32_t, uint8_t>{70, 111}, {71, 100}, {72, 96}}) {
        RtpPacket p = samplePacket(1, ssrc);
        p.setPayloadType(pt);
        demux.deliver(p.serialize());
    }
    EXPECT_EQ(audio, std::vector<uint32_t>{70});
    EXPECT_EQ(video, std::vector<uint32_t>{71});
    EXPECT_EQ(demux.unknownSsrcCount(), 1u);
    demux.setDefaultSink(nullptr, {}, RtpDemuxer::DefaultFor::Video);
    RtpPacket p = samplePacket(2, 73);
    p.setPayloadType(100);
    EXPECT_EQ(demux.deliver(p.serialize()), DemuxResult::UnknownSsrc);
    RtpPacket a = samplePacket(2, 74);
    a.setPayloadType(111);
    EXPECT_EQ(demux.deliver(a.serialize()), DemuxResult::DeliveredDefault);
}

TEST(RtpDemuxerTest, SinkTableIsBounded) {
    RtpDemuxer demux;
    for (uint32_t i = 0; i < kRtpMaxSsrcSinks; ++i) EXPECT_TRUE(demux.addSink(i + 1, [](const RtpPacket&) {}));
    EXPECT_FALSE(demux.addSink(1000, [](const RtpPacket&) {}));
    for (size_t i = 0; i < kRtpMaxRtcpSinks; ++i) EXPECT_NE(demux.addRtcpSink([](const uint8_t*, size_t) {}), 0);
    EXPECT_EQ(demux.addRtcpSink([](const uint8_t*, size_t) {}), 0);
}

TEST(RtpPacketHistoryTest, ResendBudgetIntervalAgeAndOverwrite) {
    RtpPacketHistory history(16, 1000);
    ASSERT_EQ(history.capacity(), 16u);
    for (uint16_t s = 65530; s != 6; ++s) history.put(samplePacket(s), 100);
    // Held, with the bytes as stored.
    auto p = history.takeForResend(65535, 100);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequenceNumber(), 65535);
    EXPECT_EQ(p->serialize(), samplePacket(65535).serialize());
    // A second NACK within the interval sends nothing; later ones up to the budget do.
    EXPECT_FALSE(history.takeForResend(65535, 100 + kRtpHistoryMinResendIntervalMs - 1));
    int64_t t = 100;
    for (int i = 1; i < kRtpHistoryMaxResends; ++i) {
        t += kRtpHistoryMinResendIntervalMs;
        EXPECT_TRUE(history.takeForResend(65535, t)) << i;
    }
    EXPECT_FALSE(history.takeForResend(65535, t + 100));
    // Never sent; too old.
    EXPECT_FALSE(history.takeForResend(100, 100));
    EXPECT_FALSE(history.takeForResend(0, 1101));
    EXPECT_TRUE(history.contains(0, 1100));
    // 65530 + 16 = 10 overwrites slot of 65530: the old one is gone.
    history.put(samplePacket(static_cast<uint16_t>(65530 + 16)), 200);
    EXPECT_FALSE(history.contains(65530, 200));
    EXPECT_TRUE(history.contains(static_cast<uint16_t>(65530 + 16), 200));
    EXPECT_EQ(history.resendCount(), static_cast<uint64_t>(kRtpHistoryMaxResends));
}

TEST(RtxTest, WrapsAndUnwrapsTheOriginalSequenceNumber) {
    RtpPacket original = samplePacket(0xBEEF, 5);
    ASSERT_TRUE(original.setAbsSendTime(3, 77));
    RtpPacket rtx = makeRtxPacket(original, 9, 96, 3);
    EXPECT_EQ(rtx.ssrc(), 9u);
    EXPECT_EQ(rtx.payloadType(), 96);
    EXPECT_EQ(rtx.sequenceNumber(), 3);
    ASSERT_EQ(rtx.payload().size(), original.payload().size() + 2);
    EXPECT_EQ(rtx.payload()[0], 0xBE);
    EXPECT_EQ(rtx.payload()[1], 0xEF);
    auto wire = RtpPacket::parse(rtx.serialize());
    ASSERT_TRUE(wire);
    auto back = unwrapRtxPacket(*wire, 5, 100);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serialize(), original.serialize());
    RtpPacket empty = rtx;
    uint8_t one = 1;
    empty.setPayload(&one, 1);
    EXPECT_FALSE(unwrapRtxPacket(empty, 5, 100));
}

}  // namespace
}  // namespace quorvel::engine
