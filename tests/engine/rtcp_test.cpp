// RTCP: builder and bounded parser, ESMB beside REMB, the receiver's delivery order and RTT,
// receive statistics.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/rtcp/receivestatistics.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/rtcp/rtcpreceiver.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// The values reach awkward parts of the format: a negative loss needs sign extension from 24 bits,
// and 0x10005 is sequence number 5 after one wrap.
RtcpReportBlock block(uint32_t ssrc) {
    RtcpReportBlock r;
    r.sourceSsrc = ssrc;
    r.fractionLost = 12;
    r.cumulativeLost = -3;
    r.extendedHighestSequence = 0x10005;
    r.jitter = 77;
    r.lastSr = 0x12345678;
    r.delaySinceLastSr = 0x10000;
    return r;
}

// An ESMB message as the far end writes it, with the item `itemBytes` long; an item that is not a
// whole number of words is followed by RTCP padding (P bit, count in the last byte).
Bytes esmbMessage(uint32_t bitrate, size_t itemBytes, const char* id = "ESMB") {
    // 0x8F is version 2 with feedback format 15, and 206 is payload-specific feedback. Bytes 2 and
    // 3 stay zero until the final size is known.
    Bytes b = {0x8F, 206, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    b.reserve(16 + itemBytes + 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
    for (size_t i = 0; i < itemBytes; ++i) {
        uint8_t v = 0xEE;
        // The bitrate sits big-endian at item bytes 4 to 7: the shift runs from 24 down to 0, so
        // 250000 becomes 00 03 D0 90. Items under 8 bytes get filler only.
        if (i >= 4 && i < 8 && itemBytes >= 8) v = static_cast<uint8_t>(bitrate >> (8 * (7 - i)));
        b.push_back(v);
    }
    // The outer remainder turns 4 into 0 for a message that is already aligned. A 19-byte item
    // gives 35 bytes, so pad is 1: no zero bytes, just the count byte holding 1.
    size_t pad = (4 - b.size() % 4) % 4;
    if (pad) {
        b[0] |= 0x20;
        for (size_t i = 1; i < pad; ++i) b.push_back(0);
        b.push_back(static_cast<uint8_t>(pad));
    }
    // RTCP counts its length in 32-bit words minus one, padding included, so this has to follow
    // the padding. A 20-byte item gives 36 bytes and a length of 8.
    uint16_t words = static_cast<uint16_t>(b.size() / 4 - 1);
    b[2] = static_cast<uint8_t>(words >> 8);
    b[3] = static_cast<uint8_t>(words);
    return b;
}

// The nine adds go into one builder and form one compound, which is then read back in a single
// call. A wrong length in one packet would therefore also upset the reading of those after it.
TEST(RtcpPacketTest, EveryBuiltPacketParsesBack) {
    RtcpBuilder builder;
    RtcpSenderReport sr;
    sr.senderSsrc = 1;
    sr.ntp = ntpFromWallMs(1700000000123);
    sr.rtpTimestamp = 9000;
    sr.packetCount = 10;
    sr.octetCount = 12000;
    sr.reports = {block(5), block(6)};
    ASSERT_TRUE(builder.addSenderReport(sr));
    ASSERT_TRUE(builder.addReceiverReport(RtcpReceiverReport{2, {block(7)}}));
    // The two names end at different offsets within a word: the first chunk needs two zero bytes
    // to reach a word boundary, the second one. Both must still be found where they start.
    ASSERT_TRUE(builder.addSdes({{1, "abcdefghijklmnop"}, {3, "x"}}));
    ASSERT_TRUE(builder.addPli({1, 5}));
    ASSERT_TRUE(builder.addFir({1, {{5, 9}}}));
    // The list crosses the wrap, and 20 lies 22 after 65534, beyond the 16 numbers one bitmask
    // covers, so a second entry is needed. The repeated 65534 must come back once.
    ASSERT_TRUE(builder.addNack({1, 5, {65534, 65535, 0, 3, 20, 65534}}));
    // 1234567 needs 21 bits, three more than the mantissa holds, so it is sent with exponent 3 in
    // steps of 8. That is where the tolerance below comes from.
    ASSERT_TRUE(builder.addRemb({1, 1234567, {5, 6}}));
    ASSERT_TRUE(builder.addEsmb({1, 5, 300000}));
    ASSERT_TRUE(builder.addBye({{1, 3}, "gone"}));
    const Bytes& wire = builder.bytes();
    ASSERT_EQ(wire.size() % 4, 0u);

    RtcpPacketInformation info;
    ASSERT_TRUE(parseRtcpCompound(wire.data(), wire.size(), info));
    EXPECT_FALSE(info.malformed);
    EXPECT_EQ(info.packets, 9u);
    EXPECT_EQ(info.skipped, 0u);
    ASSERT_EQ(info.senderReports.size(), 1u);
    EXPECT_EQ(info.senderReports[0].ntp, sr.ntp);
    EXPECT_EQ(info.senderReports[0].octetCount, 12000u);
    ASSERT_EQ(info.senderReports[0].reports.size(), 2u);
    // The second block is the one checked, as it is read correctly only if the first was stepped
    // over by its exact size.
    const auto& r = info.senderReports[0].reports[1];
    EXPECT_EQ(r.sourceSsrc, 6u);
    EXPECT_EQ(r.cumulativeLost, -3);
    EXPECT_EQ(r.extendedHighestSequence, 0x10005u);
    EXPECT_EQ(r.delaySinceLastSr, 0x10000u);
    ASSERT_EQ(info.receiverReports.size(), 1u);
    EXPECT_EQ(info.receiverReports[0].reports[0].sourceSsrc, 7u);
    ASSERT_EQ(info.sdes.size(), 2u);
    EXPECT_EQ(info.sdes[0].cname, "abcdefghijklmnop");
    EXPECT_EQ(info.sdes[1].cname, "x");
    ASSERT_EQ(info.plis.size(), 1u);
    EXPECT_EQ(info.plis[0].mediaSsrc, 5u);
    ASSERT_EQ(info.firs.size(), 1u);
    EXPECT_EQ(info.firs[0].entries[0].sequenceNumber, 9);
    ASSERT_EQ(info.nacks.size(), 1u);
    EXPECT_EQ(info.nacks[0].sequenceNumbers, (std::vector<uint16_t>{65534, 65535, 0, 3, 20}));
    ASSERT_TRUE(info.hasRemb);
    // 18-bit mantissa: the value comes back within one step of the exponent.
    EXPECT_NEAR(static_cast<double>(info.remb.bitrateBps), 1234567.0, 8.0);
    EXPECT_EQ(info.remb.ssrcs, (std::vector<uint32_t>{5, 6}));
    ASSERT_TRUE(info.hasEsmb);
    EXPECT_EQ(info.esmb.bitrateBps, 300000u);
    ASSERT_EQ(info.byes.size(), 1u);
    EXPECT_EQ(info.byes[0].ssrcs, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(info.byes[0].reason, "gone");
}

// Fixes the bytes themselves. A round trip alone would also pass if builder and parser shared the
// same mistake.
TEST(RtcpPacketTest, EsmbWireLayout) {
    RtcpBuilder b;
    ASSERT_TRUE(b.addEsmb({0x01020304, 0x05060708, 0x000493E0}));
    Bytes expected = {0x8F, 206, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 'E', 'S', 'M', 'B',
                      0,    0,   0,    0,    0, 4, 0x93, 0xE0};
    // The 20-byte item is four zero bytes, the bitrate, then these twelve zeros. With the 16 bytes
    // before it that makes 36, hence the length of 8.
    expected.insert(expected.end(), 12, 0);
    EXPECT_EQ(b.bytes(), expected);
    // Holds the helper to the same layout, with 0xEE in the bytes that carry no meaning, so a
    // parser that read them as the bitrate would show up in the table below.
    EXPECT_EQ(esmbMessage(0x000493E0, 20), (Bytes{0x8F, 206, 0x00, 0x08, 0, 0, 0, 1, 0, 0, 0, 2, 'E', 'S', 'M', 'B', 0xEE,
                                                   0xEE, 0xEE, 0xEE, 0, 4, 0x93, 0xE0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                                   0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(RtcpPacketTest, ApplicationFeedbackTable) {
    struct Row {
        std::string name;
        Bytes message;
        bool esmb;
        uint32_t bitrate;
    };
    // The limit is 20 item bytes. The 19-byte item pads out to the same 36 bytes and the same
    // length field as the 20-byte one, so only taking off the padding tells them apart. Its
    // bitrate bytes are complete, which shows it is ignored for its size alone.
    std::vector<Row> rows = {
        {"20-byte item", esmbMessage(250000, 20), true, 250000},
        {"longer item reads the first 20", esmbMessage(250000, 24), true, 250000},
        {"19-byte item is ignored", esmbMessage(250000, 19), false, 0},
        {"16-byte item is ignored", esmbMessage(250000, 16), false, 0},
        {"8-byte item is ignored", esmbMessage(250000, 8), false, 0},
        {"last identifier character differs", esmbMessage(250000, 20, "ESMC"), false, 0},
        {"bitrate zero is delivered as zero", esmbMessage(0, 20), true, 0},
    };
    // An identifier cut short: two SSRCs and nothing after them.
    rows.push_back({"no identifier", Bytes{0x8F, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, false, 0});
    for (const auto& row : rows) {
        // The message followed by an RR: the walk goes on after a skipped message.
        Bytes compound = row.message;
        RtcpBuilder rr;
        rr.addReceiverReport({9, {}});
        compound.insert(compound.end(), rr.bytes().begin(), rr.bytes().end());
        RtcpPacketInformation info;
        ASSERT_TRUE(parseRtcpCompound(compound.data(), compound.size(), info)) << row.name;
        EXPECT_EQ(info.hasEsmb, row.esmb) << row.name;
        // The bitrate is compared only when an ESMB is expected; otherwise the flag alone says
        // there is nothing to read.
        if (row.esmb) {
            EXPECT_EQ(info.esmb.bitrateBps, row.bitrate) << row.name;
        }
        // A message that is not a usable ESMB is passed over and does not mark the compound as
        // malformed.
        EXPECT_FALSE(info.malformed) << row.name;
        EXPECT_EQ(info.receiverReports.size(), 1u) << row.name;
    }
}

// Each row breaks one bound; the blocks read before it stay.
TEST(RtcpPacketTest, ParserBoundsTable) {
    RtcpBuilder good;
    good.addPli({1, 2});
    const Bytes pli = good.bytes();
    // Puts a valid PLI ahead of the broken block, so the PLI count shows whether blocks read
    // earlier were kept.
    auto after = [&](Bytes tail) {
        Bytes b = pli;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Row {
        std::string name;
        Bytes bytes;
        // The expected return value, which is separate from the malformed flag. Damage in the very
        // first block gives false; damage after a good block gives true with malformed set.
        bool readable;
        bool malformed;
        size_t plis;
    };
    // Each tail differs from a valid block in one respect. In "sdes chunk without end" the item
    // fits the block exactly, 8 + 4 = 12 bytes, but leaves no room for the zero byte that ends the
    // chunk. The last three rows are legal to pass over, so they expect no malformed flag.
    std::vector<Row> rows = {
        {"empty", {}, false, true, 0},
        {"three bytes", {0x80, 201, 0}, false, true, 0},
        {"version 1", {0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, false, true, 0},
        {"length beyond the input", {0x81, 206, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2}, false, true, 0},
        {"second block's length beyond the input", after({0x80, 201, 0, 5, 0, 0, 0, 1}), true, true, 1},
        {"report count beyond the block", after({0x81, 201, 0, 1, 0, 0, 0, 1}), true, true, 1},
        {"sender report cut", after({0x80, 200, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}), true, true, 1},
        {"padding count zero", after({0xA0, 201, 0, 1, 0, 0, 0, 0}), true, true, 1},
        {"padding beyond the block", after({0xA0, 201, 0, 1, 0, 0, 0, 9}), true, true, 1},
        {"sdes item beyond the block", after({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}), true, true, 1},
        {"sdes chunk without end", after({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}), true, true, 1},
        {"bye reason beyond the block", after({0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}), true, true, 1},
        {"feedback without media ssrc", after({0x81, 205, 0, 1, 0, 0, 0, 1}), true, true, 1},
        {"unknown type skipped", after({0x80, 210, 0, 1, 1, 2, 3, 4}), true, false, 1},
        {"unknown feedback format skipped", after({0x87, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}), true, false, 1},
        {"trailing bytes shorter than a header", after({0x80, 201}), true, false, 1},
    };
    for (const auto& row : rows) {
        RtcpPacketInformation info;
        // For the first row the vector is empty, so data() may be null; the parser has to decide
        // on the size before it reads a byte.
        EXPECT_EQ(parseRtcpCompound(row.bytes.data(), row.bytes.size(), info), row.readable) << row.name;
        EXPECT_EQ(info.malformed, row.malformed) << row.name;
        EXPECT_EQ(info.plis.size(), row.plis) << row.name;
    }
}

TEST(RtcpPacketTest, ListsAreCapped) {
    // A NACK whose FCIs name far more sequence numbers than the cap: the list stops at the cap.
    Bytes nack = {0x81, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    // Each entry names its own number plus 16 from the full mask. With the starts 17 apart that
    // makes 5100 different numbers, so a short list can only come from the cap and not from
    // dropped repeats.
    for (int i = 0; i < 300; ++i) {
        uint16_t pid = static_cast<uint16_t>(i * 17);
        nack.insert(nack.end(), {static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), 0xFF, 0xFF});
    }
    // 1212 bytes give a length of 302, which is 0x012E, so both length bytes matter here.
    uint16_t words = static_cast<uint16_t>(nack.size() / 4 - 1);
    nack[2] = static_cast<uint8_t>(words >> 8);
    nack[3] = static_cast<uint8_t>(words);
    RtcpPacketInformation info;
    ASSERT_TRUE(parseRtcpCompound(nack.data(), nack.size(), info));
    ASSERT_EQ(info.nacks.size(), 1u);
    EXPECT_EQ(info.nacks[0].sequenceNumbers.size(), kRtcpMaxNackSequenceNumbers);
    EXPECT_TRUE(info.nackListCut);

    // More blocks than a compound may hold.
    Bytes many;
    // Each block is a complete receiver report of 8 bytes with no report blocks. Going ten over
    // the limit is not an error: the parse still succeeds and the rest is left unread.
    for (size_t i = 0; i < kRtcpMaxPacketsPerCompound + 10; ++i) many.insert(many.end(), {0x80, 201, 0, 1, 0, 0, 0, 1});
    ASSERT_TRUE(parseRtcpCompound(many.data(), many.size(), info));
    EXPECT_EQ(info.receiverReports.size(), kRtcpMaxPacketsPerCompound);

    // A REMB whose exponent overflows 64 bits is skipped, not wrapped.
    Bytes remb = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xFF, 0xFF, 0xFF};
    // The bytes FF FF FF hold exponent 63 and the full mantissa 0x3FFFF, and that shift cannot fit
    // in 64 bits.
    ASSERT_TRUE(parseRtcpCompound(remb.data(), remb.size(), info));
    EXPECT_FALSE(info.hasRemb);
    EXPECT_EQ(info.skipped, 1u);

    // The builder refuses what it cannot write.
    RtcpBuilder b;
    // The report count has 5 bits, so 31 blocks is the most a packet can state.
    EXPECT_FALSE(b.addReceiverReport({1, std::vector<RtcpReportBlock>(32)}));
    // A NACK without numbers would have no entry to write.
    EXPECT_FALSE(b.addNack({1, 2, {}}));
    // An SDES item has a one-byte length, so 255 characters is the limit.
    EXPECT_FALSE(b.addSdes({{1, std::string(256, 'a')}}));
    // A refused packet leaves nothing behind, not even a header, so the builder can still be used
    // after a failed add.
    EXPECT_TRUE(b.empty());
}

// Everything a compound's reading says, as text (for comparing two readings).
std::string describe(const RtcpPacketInformation& info) {
    std::string t;
    // The fold writes the values in argument order with a space after each, so 1 and 23 cannot
    // read like 12 and 3. Small integers and flags are promoted and print as numbers, not
    // characters.
    auto add = [&t](auto... v) { ((t += std::to_string(v), t += ' '), ...); };
    auto blocks = [&](const std::vector<RtcpReportBlock>& reports) {
        for (const auto& r : reports)
            add(r.sourceSsrc, r.fractionLost, r.cumulativeLost, r.extendedHighestSequence, r.jitter, r.lastSr, r.delaySinceLastSr);
    };
    for (const auto& sr : info.senderReports) {
        t += "SR ";
        // The number of blocks is written ahead of the blocks, so one left over from an earlier
        // reading changes the text.
        add(sr.senderSsrc, sr.ntp, sr.rtpTimestamp, sr.packetCount, sr.octetCount, sr.reports.size());
        blocks(sr.reports);
    }
    for (const auto& rr : info.receiverReports) {
        t += "RR ";
        add(rr.senderSsrc, rr.reports.size());
        blocks(rr.reports);
    }
    // The brackets make a chunk with an empty name visible, which matters for the compound that
    // carries no CNAME.
    for (const auto& c : info.sdes) t += "SDES " + std::to_string(c.ssrc) + " [" + c.cname + "] ";
    for (const auto& b : info.byes) {
        t += "BYE ";
        for (uint32_t s : b.ssrcs) add(s);
        t += "[" + b.reason + "] ";
    }
    for (const auto& p : info.plis) {
        t += "PLI ";
        add(p.senderSsrc, p.mediaSsrc);
    }
    for (const auto& f : info.firs) {
        t += "FIR ";
        add(f.senderSsrc);
        for (const auto& e : f.entries) add(e.ssrc, e.sequenceNumber);
    }
    for (const auto& n : info.nacks) {
        t += "NACK ";
        add(n.senderSsrc, n.mediaSsrc, n.sequenceNumbers.size());
        for (uint16_t s : n.sequenceNumbers) add(s);
    }
    if (info.hasRemb) {
        t += "REMB ";
        add(info.remb.senderSsrc, info.remb.bitrateBps, info.remb.ssrcs.size());
        for (uint32_t s : info.remb.ssrcs) add(s);
    } else {
        add(info.remb.ssrcs.size());  // no REMB read: no SSRCs either
    }
    // The values are compared only while the flag is set, so old ones may stay behind a false flag
    // without counting as a difference.
    if (info.hasEsmb) {
        t += "ESMB ";
        add(info.esmb.senderSsrc, info.esmb.mediaSsrc, info.esmb.bitrateBps);
    }
    t += "counts ";
    add(info.packets, info.skipped, info.malformed, info.nackListCut);
    return t;
}

// The reader reuses the lists of the information it is given. Whatever was read into it before,
// a compound reads exactly as it does into fresh information.
TEST(RtcpPacketTest, ReusedInformationReadsLikeFresh) {
    auto build = [](const std::function<void(RtcpBuilder&)>& add) {
        RtcpBuilder b;
        add(b);
        return b.take();
    };
    RtcpSenderReport sr;
    sr.senderSsrc = 1;
    sr.ntp = ntpFromWallMs(1700000000123);
    sr.reports = {block(5), block(6), block(7)};
    std::vector<uint16_t> manySeqs;
    for (int i = 0; i < 500; ++i) manySeqs.push_back(static_cast<uint16_t>(1000 + i * 2));
    std::vector<uint16_t> moreSeqs;
    // The range 3000 to 3039 does not touch the first list, 1000 to 1998, so a number left in the
    // wrong message would be recognised.
    for (int i = 0; i < 40; ++i) moreSeqs.push_back(static_cast<uint16_t>(3000 + i));
    // SDES with an item other than the CNAME (a NAME item, type 2) and no CNAME at all.
    Bytes sdesWithoutCname = {0x81, 202, 0, 3, 0, 0, 0, 9, 2, 2, 'n', 'm', 0, 0, 0, 0};
    // The entries differ in list lengths, in which packets occur and in whether they parse, so
    // each leaves something different behind for the next reading. The check at the end takes the
    // cut case as entry 3, so a new entry belongs after it.
    std::vector<std::pair<std::string, Bytes>> compounds = {
        {"rich", build([&](RtcpBuilder& b) {
             b.addSenderReport(sr);
             b.addSdes({{1, "a-rather-long-cname-beyond-the-small-string"}, {2, "b"}});
             b.addBye({{1, 2, 3}, "gone"});
             b.addFir({1, {{5, 1}, {6, 2}}});
             b.addNack({1, 5, {100, 101, 105, 130, 131, 200}});
             b.addRemb({1, 1500000, {5, 6, 7}});
             b.addEsmb({1, 5, 800000});
         })},
        {"sparse", build([&](RtcpBuilder& b) {
             b.addReceiverReport({2, {block(9)}});
             b.addSdes({{3, "c"}});
             b.addPli({2, 9});
             b.addNack({2, 9, {7}});
             b.addRemb({2, 300000, {}});
         })},
        {"sdes without cname", sdesWithoutCname},
        {"nack cut across two messages", build([&](RtcpBuilder& b) {
             b.addNack({1, 5, manySeqs});
             b.addNack({1, 5, moreSeqs});
         })},
        {"malformed tail", [&] {
             Bytes b = build([&](RtcpBuilder& x) { x.addPli({1, 2}); });
             b.insert(b.end(), {0x81, 201, 0, 1, 0, 0, 0, 1});  // report count beyond the block
             return b;
         }()},
        {"unreadable", {0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
    };
    // Runs all 36 ordered pairs, including each compound after itself. Order matters: a long list
    // before a short one can leave entries over, while the reverse tests growth.
    for (const auto& [firstName, first] : compounds) {
        for (const auto& [name, bytes] : compounds) {
            RtcpPacketInformation fresh;
            bool freshOk = parseRtcpCompound(bytes.data(), bytes.size(), fresh);
            RtcpPacketInformation reused;
            // The result is not checked, because some first compounds are meant to fail, and
            // information from a failed reading must be just as reusable.
            parseRtcpCompound(first.data(), first.size(), reused);
            EXPECT_EQ(parseRtcpCompound(bytes.data(), bytes.size(), reused), freshOk) << name << " after " << firstName;
            EXPECT_EQ(describe(reused), describe(fresh)) << name << " after " << firstName;
        }
    }
    // The cut case reads what the cap allows: 500 numbers, then 12 of the second message's 40.
    RtcpPacketInformation info;
    const Bytes& cut = compounds[3].second;
    ASSERT_TRUE(parseRtcpCompound(cut.data(), cut.size(), info));
    ASSERT_EQ(info.nacks.size(), 2u);
    EXPECT_EQ(info.nacks[0].sequenceNumbers.size(), 500u);
    // The cap covers the whole compound and not each message: the first message uses 500 and the
    // second gets what remains. With a cap of 512 that is 12 numbers, ending at 3011.
    ASSERT_EQ(info.nacks[1].sequenceNumbers.size(), kRtcpMaxNackSequenceNumbers - 500);
    EXPECT_EQ(info.nacks[1].sequenceNumbers.front(), 3000);
    EXPECT_EQ(info.nacks[1].sequenceNumbers.back(), 3000 + kRtcpMaxNackSequenceNumbers - 500 - 1);
    EXPECT_TRUE(info.nackListCut);
}

// Takes both observer roles and writes every call into one list, so the order between bandwidth
// and feedback calls can be checked too. The list grows until the test clears it.
class RecordingObserver : public RtcpBandwidthObserver, public RtcpFeedbackObserver {
public:
    void OnReceivedEstimatedBitrate(uint32_t bps) override { events.push_back("remb " + std::to_string(bps)); }
    void OnReceivedExtSuggestMaxBitrate(int64_t nowMs, uint32_t bps) override {
        events.push_back("esmb " + std::to_string(bps) + " at " + std::to_string(nowMs));
    }
    // The number of blocks is recorded so that a test can see whether blocks about other sources
    // were left out.
    void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlock>& blocks, int64_t rttMs, int64_t) override {
        events.push_back("rr " + std::to_string(blocks.size()) + " rtt " + std::to_string(rttMs));
    }
    void OnReceivedNackLength(size_t length, int64_t) override { events.push_back("nacklen " + std::to_string(length)); }
    void OnReceivedNack(const std::vector<uint16_t>& seqs) override { events.push_back("nack " + std::to_string(seqs.size())); }
    void OnReceivedKeyFrameRequest(bool fir) override { events.push_back(fir ? "fir" : "pli"); }
    std::vector<std::string> events;
};

TEST(RtcpReceiverTest, DeliversInOrderWithEsmbAfterRemb) {
    RtcpReceiver receiver({5});
    auto observer = std::make_shared<RecordingObserver>();
    receiver.setBandwidthObserver(observer);
    receiver.setFeedbackObserver(observer);
    // Now is 2 s after the SR the block refers to, and the peer held it for 0.5 s: RTT 1.5 s.
    uint64_t srNtp = ntpFromWallMs(1700000000000);
    uint64_t nowNtp = ntpFromWallMs(1700000002000);
    RtcpReportBlock about = block(5);
    // The field is in units of 1/65536 s. The round trip is now minus this time minus the delay:
    // 0x20000 - 0x8000 = 0x18000, which is 1.5 s.
    about.lastSr = ntpMiddle32(srNtp);
    about.delaySinceLastSr = 0x8000;  // 0.5 s
    RtcpBuilder b;
    // The receiver was set up for SSRC 5 only, so the block about 99 is dropped: the observer is
    // told of one block and nothing is stored for 99.
    b.addReceiverReport({2, {about, block(99)}});
    b.addEsmb({2, 5, 200000});  // the ESMB first in the compound: still delivered after the REMB
    b.addRemb({2, 500000, {5}});
    b.addNack({2, 5, {10, 11}});
    b.addNack({2, 77, {12}});  // about another SSRC: not ours
    b.addPli({2, 5});
    ASSERT_TRUE(receiver.incoming(b.bytes().data(), b.bytes().size(), 4242, nowNtp));
    // Delivery follows a fixed order and not the order on the wire: the receiver report comes
    // first in the compound and last here. One NACK gives two events and the one about SSRC 77
    // gives none, so six packets still make six events.
    ASSERT_EQ(observer->events.size(), 6u);
    EXPECT_EQ(observer->events[0], "nack 2");
    EXPECT_EQ(observer->events[1], "nacklen 2");
    EXPECT_EQ(observer->events[2], "pli");
    EXPECT_EQ(observer->events[3], "remb 500000");
    EXPECT_EQ(observer->events[4], "esmb 200000 at 4242");
    EXPECT_EQ(observer->events[5], "rr 1 rtt 1500");
    EXPECT_EQ(receiver.rttMs(), 1500);
    ASSERT_TRUE(receiver.lastReportAbout(5));
    EXPECT_FALSE(receiver.lastReportAbout(99));

    // A 19-byte ESMB item after a REMB: the REMB arrives, the ESMB does not.
    observer->events.clear();
    RtcpBuilder c;
    c.addRemb({2, 400000, {}});
    Bytes compound = c.take();
    // This message ends in one padding byte. It is appended by hand because the builder has no way
    // here to write an item of that size.
    Bytes cut = esmbMessage(100000, 19);
    compound.insert(compound.end(), cut.begin(), cut.end());
    ASSERT_TRUE(receiver.incoming(compound.data(), compound.size(), 5000, nowNtp));
    // The compound has no report block either, so no "rr" event follows the REMB.
    ASSERT_EQ(observer->events.size(), 1u);
    EXPECT_EQ(observer->events[0], "remb 400000");

    // Several ESMBs in one compound: the last value wins.
    observer->events.clear();
    RtcpBuilder d;
    d.addEsmb({2, 5, 1});
    d.addEsmb({2, 5, 2});
    // The observer is called once per compound, with the final value, and not once per ESMB.
    ASSERT_TRUE(receiver.incoming(d.bytes().data(), d.bytes().size(), 6000, nowNtp));
    EXPECT_EQ(observer->events, std::vector<std::string>{"esmb 2 at 6000"});

    // A sender report is remembered for our next report block.
    RtcpBuilder e;
    RtcpSenderReport sr;
    sr.senderSsrc = 2;
    sr.ntp = srNtp;
    e.addSenderReport(sr);
    receiver.incoming(e.bytes().data(), e.bytes().size(), 7000, nowNtp);
    auto last = receiver.lastSenderReport(2);
    ASSERT_TRUE(last);
    // The middle of the sender's NTP time and the arrival time are what a later report block needs
    // for its last-SR and delay fields.
    EXPECT_EQ(last->ntpMiddle, ntpMiddle32(srNtp));
    EXPECT_EQ(last->arrivalMs, 7000);
}

// Packets sent before the first one received that arrive after it extend what was expected, so the
// loss never goes below zero, also where the numbers wrap between them.
TEST(ReceiveStatisticsTest, PacketsFromBeforeTheFirstReceivedAreExpectedToo) {
    struct Case {
        const char* name;
        std::vector<uint16_t> order;
        int32_t lost;
        uint32_t extendedHighest;
    };
    // Expected packets run from the earliest number to the highest. For 5, 6, 7, 3 that is 3 to 7,
    // five expected and four received, so one is lost. In the last row the late 65535 moves the
    // start back before the wrap, which turns the highest from 2 into 65536 + 2, and 65535 to
    // 65538 makes four expected and four received.
    const Case cases[] = {
        {"two early ones late", {5, 6, 7, 3, 4}, 0, 7},
        {"an early one late, one lost", {5, 6, 7, 3}, 1, 7},
        {"in order", {3, 4, 5, 6, 7}, 0, 7},
        {"late near the wrap", {65534, 65535, 0, 65533}, 0, 65536},
        {"late across the wrap", {1, 2, 65535, 0}, 0, 65538},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveStatistics stats(7, 90000);
        int64_t t = 1000;
        // Timestamps follow the sequence number while arrival times follow the order of the calls,
        // as they would for packets that were really delayed.
        for (uint16_t s : c.order) stats.onPacket(s, s * 3000u, 100, t += 33);
        auto r = stats.reportBlock(0, 0, t);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->cumulativeLost, c.lost);
        EXPECT_EQ(r->extendedHighestSequence, c.extendedHighest);
    }
}

TEST(ReceiveStatisticsTest, LossJitterWrapAndFraction) {
    ReceiveStatistics stats(7, 90000);
    // Before the first packet there is nothing to report on, so no block is returned.
    EXPECT_FALSE(stats.reportBlock(0, 0, 0));
    // 65530..65535, 0..9 with 3 and 4 lost: 16 expected, 14 received. Packets 3000 units apart
    // arriving 33 ms apart (2970 units): transit changes by 30 each time.
    int64_t t = 1000;
    uint32_t ts = 0;
    // The 16-bit counter wraps from 65535 to 0, so the loop has to test for inequality. A skipped
    // packet still runs the increments, which leaves a gap in time as a real loss would.
    for (uint16_t s = 65530; s != 10; ++s, t += 33, ts += 3000) {
        if (s == 3 || s == 4) continue;
        stats.onPacket(s, ts, 100, t);
    }
    auto r = stats.reportBlock(0x11112222, 9000, 9500);
    ASSERT_TRUE(r);
    // The highest number is 9 after one wrap, so the count of wraps, 1, stands in the upper 16
    // bits.
    EXPECT_EQ(r->extendedHighestSequence, 65536u + 9);
    EXPECT_EQ(r->cumulativeLost, 2);
    // The fraction is in 1/256 units: 2 lost of 16 gives 32.
    EXPECT_EQ(r->fractionLost, 2 * 256 / 16);
    EXPECT_GT(r->jitter, 0u);
    // The transit time changes by 30 units per packet and by 90 across the gap, so a smoothed
    // value stays far below this bound. Only a mistake in units or wrapping would exceed it.
    EXPECT_LT(r->jitter, 300u);
    EXPECT_EQ(r->lastSr, 0x11112222u);
    // The report is made at 9500 for a sender report that arrived at 9000. Those 500 ms become
    // 32768 in units of 1/65536 s.
    EXPECT_EQ(r->delaySinceLastSr, 500u * 65536 / 1000);
    // The next window saw no loss; a late retransmission brings the cumulative count down.
    stats.onPacket(3, 0, 100, t, true);
    stats.onPacket(10, ts, 100, t);
    r = stats.reportBlock(0, 0, t);
    ASSERT_TRUE(r);
    // One new packet was expected in this window and two arrived, so the loss would be -1; the
    // unsigned fraction has to stay at 0 and not wrap. Overall 17 were expected and 16 received,
    // which leaves 1.
    EXPECT_EQ(r->fractionLost, 0);
    EXPECT_EQ(r->cumulativeLost, 1);
    // The retransmission counts as well: 14 + 2 packets of 100 bytes.
    EXPECT_EQ(stats.counters().packets, 16u);
    EXPECT_EQ(stats.counters().bytes, 1600u);
}

// Our builder's packets, each written plain into a pcap (text2pcap, UDP to port 5005 decoded as
// RTCP), are dissected by tshark as the packet types written and none is flagged malformed.
TEST(RtcpPacketTest, TsharkDissectsEveryBuiltPacket) {
    if (!test::toolPresent("tshark") || !test::toolPresent("text2pcap")) GTEST_SKIP() << "tshark or text2pcap not installed";
    struct Row {
        std::string name;
        std::function<bool(RtcpBuilder&)> add;
        std::string pt;
        std::string fmt;
    };
    RtcpSenderReport sr;
    sr.senderSsrc = 1;
    sr.ntp = ntpFromWallMs(1700000000123);
    sr.packetCount = 3;
    sr.octetCount = 3600;
    sr.reports = {block(5)};
    std::vector<Row> rows = {
        {"SR", [&](RtcpBuilder& b) { return b.addSenderReport(sr); }, "200", ""},
        {"RR", [](RtcpBuilder& b) { return b.addReceiverReport({2, {block(5), block(6)}}); }, "201", ""},
        {"SDES", [](RtcpBuilder& b) { return b.addSdes({{1, "user@example"}, {3, "abc"}}); }, "202", ""},
        {"BYE", [](RtcpBuilder& b) { return b.addBye({{1}, "leaving"}); }, "203", ""},
        {"PLI", [](RtcpBuilder& b) { return b.addPli({1, 5}); }, "206", "1"},
        {"FIR", [](RtcpBuilder& b) { return b.addFir({1, {{5, 7}}}); }, "206", "4"},
        {"NACK", [](RtcpBuilder& b) { return b.addNack({1, 5, {100, 101, 117, 300}}); }, "205", "1"},
        {"REMB", [](RtcpBuilder& b) { return b.addRemb({1, 750000, {5}}); }, "206", "15"},
        {"ESMB", [](RtcpBuilder& b) { return b.addEsmb({1, 5, 300000}); }, "206", "15"},
    };
    test::TempDir dir;
    std::string hex;
    // Every row gets its own builder, so each packet becomes one frame and frame numbers match the
    // row order.
    for (const auto& row : rows) {
        RtcpBuilder b;
        ASSERT_TRUE(row.add(b)) << row.name;
        const Bytes& p = b.bytes();
        for (size_t i = 0; i < p.size(); ++i) {
            char buf[32];
            // text2pcap starts a new packet whenever the offset returns to 0000, so counting from
            // zero for each row is what separates the frames.
            if (i % 16 == 0) {
                std::snprintf(buf, sizeof(buf), "%s%04zx", i ? "\n" : "", i);
                hex += buf;
            }
            std::snprintf(buf, sizeof(buf), " %02x", p[i]);
            hex += buf;
        }
        hex += "\n";
    }
    {
        FILE* f = std::fopen(dir.file("rtcp.txt").c_str(), "w");
        ASSERT_TRUE(f);
        std::fwrite(hex.data(), 1, hex.size(), f);
        // Closing flushes the buffered text, which has to be on disk before text2pcap opens the
        // file.
        std::fclose(f);
    }
    int status = -1;
    // The option adds made-up UDP headers from port 5004 to 5005, as the dump holds bare RTCP.
    test::runCommand("text2pcap -q -u 5004,5005 " + dir.file("rtcp.txt") + " " + dir.file("rtcp.pcap") + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    std::string out = test::runCommand("tshark -r " + dir.file("rtcp.pcap") +
                                           " -d udp.port==5005,rtcp -T fields -E separator=, -e frame.number -e rtcp.pt"
                                           " -e rtcp.rtpfb.fmt -e rtcp.psfb.fmt -e _ws.malformed 2>/dev/null",
                                       &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        // Empty lines are left out, and a last line without a line feed is still kept.
        if (end > pos) lines.push_back(out.substr(pos, end - pos));
        pos = end + 1;
    }
    ASSERT_EQ(lines.size(), rows.size()) << out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // The two feedback types fill different columns: the PLI row gives "5,206,,1,", the NACK
        // row "7,205,1,," and the SR row "1,200,,,". REMB and ESMB share type 206 and format 15,
        // so these fields cannot tell them apart.
        std::string expected = std::to_string(i + 1) + "," + row.pt + "," + (row.pt == "205" ? row.fmt : "") + "," +
                               (row.pt == "206" ? row.fmt : "") + ",";
        EXPECT_EQ(lines[i], expected) << row.name << " (a trailing field would be the malformed flag)";
    }
}

}  // namespace
}  // namespace quorvel::engine
