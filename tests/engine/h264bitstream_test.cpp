// The slice-QP reader over hand-built parameter sets and slice headers (with a bit writer of
// exp-Golomb codes and emulation prevention), hostile inputs, and a real OpenH264 stream.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/codec/h264bitstream.h"

namespace quorvel::engine {
namespace {

// Writes syntax elements bit by bit, highest bit first, and turns them into one NAL unit. One
// writer makes one NAL: nal() adds its trailing bits to the same bytes, so nothing may be written
// after it.
class BitWriter {
public:
    void bit(uint32_t b) {
        // A zero byte is added at each byte boundary, so clear bits need no write of their own and
        // only set bits are ORed in.
        if (pos_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<uint8_t>(0x80u >> (pos_ % 8));
        ++pos_;
    }
    void bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1u);
    }
    // Exp-Golomb: v + 1 in binary, led by as many zeros as it has bits after its first one. For v
    // = 5, x is 6 (110) and len is 2, giving 00110. The 64-bit sum keeps the largest v from
    // wrapping to 0.
    void ue(uint32_t v) {
        uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        for (int i = 0; i < len; ++i) bit(0);
        for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1u));
    }
    // Signed values take the unsigned codes in the order 0, 1, -1, 2, -2: 3 becomes 5 and -8
    // becomes 16.
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
    // Trailing bits, emulation prevention, start code and NAL header.
    std::vector<uint8_t> nal(uint8_t header) {
        bit(1);
        while (pos_ % 8) bit(0);
        std::vector<uint8_t> out{0, 0, 0, 1, header};
        int zeros = 0;
        for (uint8_t b : bytes_) {
            // Two zero bytes followed by a byte of 3 or less could pass for a start code, so 0 0 1
            // goes out as 0 0 3 1. The count restarts after the inserted 3.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

// The slice header's layout depends on fields sent in the SPS and PPS, so all three must be built
// from matching values. The defaults give a 320 x 240 baseline picture with a QP base of 26.
struct Params {
    uint32_t profile = 66;
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 0;
    bool cabac = false;
    bool weightedPred = false;
    int32_t picInitQpMinus26 = 0;
    bool scalingLists = false;
    // The picture: macroblocks across, map units down, field coding, cropping (left, right, top,
    // bottom) and the chroma format of the high profiles.
    uint32_t widthMbs = 20;
    uint32_t heightMapUnits = 15;
    bool frameMbsOnly = true;
    // Empty leaves the cropping flag off; otherwise it must hold exactly four values, in crop
    // units rather than samples.
    std::vector<uint32_t> crop = {};
    uint32_t chromaFormat = 1;
    uint8_t header = 0x67;
};

std::vector<uint8_t> sps(const Params& p) {
    BitWriter w;
    w.bits(p.profile, 8);
    w.bits(0, 8);
    w.bits(31, 8);
    w.ue(0);
    if (p.profile == 100 || p.profile == 244) {
        w.ue(p.chromaFormat);
        if (p.chromaFormat == 3) w.bit(0);
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(p.scalingLists ? 1 : 0);
        // Eight flags are what the standard has for chroma formats below 4:4:4, so scaling lists
        // don't go together with chromaFormat 3 here. One 4x4 list (16 entries) and one 8x8 list
        // (64) are sent.
        if (p.scalingLists) {
            for (int i = 0; i < 8; ++i) {
                w.bit(i == 0 || i == 6 ? 1 : 0);
                if (i == 0 || i == 6) {
                    int n = i < 6 ? 16 : 64;
                    // The deltas add to a start value of 8: the first makes 16 and the rest climb
                    // by one. No value reaches 0, which would end the list early and leave the
                    // remaining deltas unread.
                    for (int j = 0; j < n; ++j) w.se(j == 0 ? 8 : 1);
                }
            }
        }
    }
    w.ue(p.log2MaxFrameNumMinus4);
    w.ue(p.pocType);
    // Type 0 sends the length of the picture order count, here 4 bits, which slice() has to match.
    // Type 2 needs nothing more; type 1 would need fields that aren't written here.
    if (p.pocType == 0) w.ue(0);
    w.ue(1);
    w.bit(0);
    w.ue(p.widthMbs - 1);
    w.ue(p.heightMapUnits - 1);
    w.bit(p.frameMbsOnly ? 1 : 0);
    if (!p.frameMbsOnly) w.bit(0);
    w.bit(1);
    w.bit(p.crop.empty() ? 0 : 1);
    for (uint32_t c : p.crop) w.ue(c);
    w.bit(0);
    return w.nal(p.header);
}

// The flags written as 0 keep the slice header short: because of them slice() writes no
// bottom-field order count and no redundant picture count.
std::vector<uint8_t> pps(const Params& p, uint32_t id = 0) {
    BitWriter w;
    w.ue(id);
    w.ue(0);
    w.bit(p.cabac ? 1 : 0);
    w.bit(0);
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.bit(p.weightedPred ? 1 : 0);
    w.bits(0, 2);
    w.se(p.picInitQpMinus26);
    w.se(0);
    w.se(0);
    w.bit(1);
    w.bit(0);
    w.bit(0);
    return w.nal(0x68);
}

// An IDR I slice or a P slice with the given QP delta, followed by some slice data.
std::vector<uint8_t> slice(const Params& p, bool idr, int32_t qpDelta, uint32_t ppsId = 0) {
    BitWriter w;
    w.ue(0);
    w.ue(idr ? 7 : 5);
    w.ue(ppsId);
    // The width of the frame number comes from the SPS: 4 bits by default, 16 with
    // log2MaxFrameNumMinus4 = 12. No field flag follows, so p must have frameMbsOnly set.
    w.bits(0, static_cast<int>(p.log2MaxFrameNumMinus4 + 4));
    if (idr) w.ue(0);
    if (p.pocType == 0) w.bits(idr ? 0 : 2, 4);
    if (!idr) {
        w.bit(0);  // num_ref_idx_override
        w.bit(0);  // ref_pic_list_modification_flag_l0
        // One reference is active, as the PPS says and no override changes, so the weight table
        // has one entry: a luma weight and offset, then two such pairs for chroma.
        if (p.weightedPred) {
            w.ue(5);
            w.ue(5);
            w.bit(1);
            w.se(-3);
            w.se(4);
            w.bit(1);
            for (int i = 0; i < 4; ++i) w.se(i - 2);
        }
        w.bit(0);  // adaptive_ref_pic_marking
        if (p.cabac) w.ue(1);
    } else {
        w.bit(0);
        w.bit(0);
    }
    w.se(qpDelta);
    w.bits(0xA5, 8);
    w.bits(0x5A, 8);
    return w.nal(idr ? 0x65 : 0x41);
}

std::optional<int> parse(const std::vector<uint8_t>& stream) {
    H264BitstreamParser parser;
    parser.ParseBitstream(stream.data(), stream.size());
    return parser.GetLastSliceQp();
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(H264BitstreamTest, SliceQpFromParameterSets) {
    struct Case {
        const char* name;
        Params p;
        bool idr;
        int32_t delta;
        std::optional<int> qp;
    };
    // Each expected QP is 26 + picInitQpMinus26 + delta: 26 - 6 - 8 = 12 in the second case. The
    // last two come to 61 and -1, outside 0 to 51, and must give no value.
    std::vector<Case> cases = {
        {"baseline IDR", {}, true, 4, 30},
        {"negative init and delta", {.picInitQpMinus26 = -6}, true, -8, 12},
        {"P slice", {}, false, 2, 28},
        {"CABAC P slice", {.cabac = true, .picInitQpMinus26 = 3}, false, 0, 29},
        {"weighted prediction", {.weightedPred = true}, false, -1, 25},
        {"16-bit frame number (emulation prevention)", {.log2MaxFrameNumMinus4 = 12}, true, 5, 31},
        {"high profile with scaling lists", {.profile = 100, .scalingLists = true}, true, 1, 27},
        {"poc type 2", {.pocType = 2}, false, -2, 24},
        {"QP above 51", {.picInitQpMinus26 = 25}, true, 10, std::nullopt},
        {"QP below 0", {.picInitQpMinus26 = -26}, true, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.qp, parse(concat({sps(c.p), pps(c.p), slice(c.p, c.idr, c.delta)})));
    }
}

TEST(H264BitstreamTest, HostileInputGivesUnknownQp) {
    Params p;
    auto good = concat({sps(p), pps(p), slice(p, true, 3)});
    ASSERT_EQ(29, parse(good));
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
    };
    auto forbidden = slice(p, true, 3);
    // Byte 4 is the NAL header, after the four-byte start code.
    forbidden[4] |= 0x80;
    std::vector<uint8_t> longCode{0, 0, 1, 0x65};
    longCode.insert(longCode.end(), 8, 0x00);  // 64 zero bits: no exp-Golomb code fits
    longCode.push_back(0x80);
    std::vector<Case> cases = {
        {"slice without parameter sets", slice(p, true, 3)},
        {"slice naming an unknown picture parameter set", concat({sps(p), pps(p), slice(p, true, 3, 7)})},
        {"forbidden bit", concat({sps(p), pps(p), forbidden})},
        {"exp-Golomb code too long", concat({sps(p), pps(p), longCode})},
        {"empty", {}},
        {"start codes only", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::nullopt, parse(c.stream));
    }
    // Every cut of the stream parses without reading past it; cuts inside the slice header
    // leave the QP unknown.
    size_t sliceStart = good.size() - slice(p, true, 3).size();
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        auto qp = parse(cut);
        // The QP needs nine bytes: five for start code and NAL header, then four of payload, since
        // the QP delta ends at payload bit 25. The bound of seven stays below that; longer cuts
        // only have to run through.
        if (n < sliceStart + 7) {
            EXPECT_EQ(std::nullopt, qp) << n;
        }
    }
    EXPECT_EQ(std::nullopt, parse(std::vector<uint8_t>{}));
    H264BitstreamParser parser;
    parser.ParseBitstream(nullptr, 100);
    EXPECT_EQ(std::nullopt, parser.GetLastSliceQp());
}

TEST(H264BitstreamTest, LastSliceOfTheAccessUnitCounts) {
    Params p;
    Params other = p;
    other.picInitQpMinus26 = 10;
    auto stream = concat({sps(p), pps(p), pps(other, 1), slice(p, true, 0), slice(other, true, -3, 1)});
    // 26 + 10 - 3 = 33, by way of PPS 1; the slice before it alone would give 26.
    EXPECT_EQ(33, parse(stream));
    // A later access unit without parameter sets reuses the ones seen before.
    H264BitstreamParser parser;
    parser.ParseBitstream(stream.data(), stream.size());
    auto next = slice(p, false, 6);
    parser.ParseBitstream(next.data(), next.size());
    EXPECT_EQ(32, parser.GetLastSliceQp());
}

// The picture an SPS declares, as a decoder would allocate it (coded) and show it (cropped).
TEST(H264BitstreamTest, DeclaredPictureOfTheSequenceParameterSet) {
    struct Case {
        const char* name;
        Params p;
        std::optional<H264DeclaredPicture> picture;
    };
    // Coded sizes are 16 samples per macroblock, doubled in height for field pairs. A crop unit is
    // 2 samples at 4:2:0, so 4 at the bottom takes 1088 to 1080; field pairs double the vertical
    // unit, so 1 takes 576 to 572; at 4:4:4 the unit is 1.
    std::vector<Case> cases = {
        {"320 x 240", {}, H264DeclaredPicture{320, 240, 320, 240}},
        {"1080p cropped from 1088", {.widthMbs = 120, .heightMapUnits = 68, .crop = {0, 0, 0, 4}},
         H264DeclaredPicture{1920, 1088, 1920, 1080}},
        {"4096 x 2304", {.widthMbs = 256, .heightMapUnits = 144}, H264DeclaredPicture{4096, 2304, 4096, 2304}},
        {"field pairs double the map units", {.widthMbs = 45, .heightMapUnits = 18, .frameMbsOnly = false, .crop = {0, 0, 0, 1}},
         H264DeclaredPicture{720, 576, 720, 572}},
        {"4:4:4 crops in luma samples", {.profile = 244, .crop = {1, 2, 3, 4}, .chromaFormat = 3},
         H264DeclaredPicture{320, 240, 317, 233}},
        {"large cropping leaves the coded size", {.widthMbs = 512, .heightMapUnits = 512, .crop = {0, 4088, 0, 4088}},
         H264DeclaredPicture{8192, 8192, 16, 16}},
        {"subset SPS", {.widthMbs = 512, .heightMapUnits = 72, .header = 0x6f}, H264DeclaredPicture{8192, 1152, 8192, 1152}},
        {"cropping takes it all", {.crop = {80, 80, 0, 0}}, std::nullopt},
        {"a PPS is no SPS", {.header = 0x68}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> nal = sps(c.p);
        // The function takes the NAL from its header byte, without the start code.
        auto got = readH264DeclaredPicture(nal.data() + 4, nal.size() - 4);
        ASSERT_EQ(c.picture.has_value(), got.has_value());
        if (!got) continue;
        EXPECT_EQ(c.picture->codedWidth, got->codedWidth);
        EXPECT_EQ(c.picture->codedHeight, got->codedHeight);
        EXPECT_EQ(c.picture->width, got->width);
        EXPECT_EQ(c.picture->height, got->height);
    }
    // Cut short anywhere before its cropping, the SPS declares nothing.
    std::vector<uint8_t> nal = sps({.crop = {0, 0, 0, 0}});
    // The NAL is nine bytes from its header. At length 7, the longest tried, the six payload bytes
    // end right after the height; the cropping sits in the seventh, so length 8 would already hold
    // it all.
    for (size_t length = 1; length < nal.size() - 4 - 1; ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(readH264DeclaredPicture(nal.data() + 4, length));
    }
}

}  // namespace
}  // namespace quorvel::engine
