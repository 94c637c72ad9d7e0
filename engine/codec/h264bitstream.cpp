/*
 * Splits an H.264 Annex B stream into NAL units and reads just enough of them to learn the QP of a
 * slice or the picture size of an SPS. Fields are read in the fixed order of the standard, so one
 * read too many or too few shifts everything behind it. ParseBitstream fills the tables sps_ and
 * pps_ as parameter sets arrive; a slice then names its PPS, and that PPS names its SPS. The QP
 * path and the picture size path share readSeqParams, which leaves the reader just behind
 * frame_mbs_only_flag.
 */
#include "engine/codec/h264bitstream.h"

#include <vector>

namespace quorvel::engine {

namespace {

// Reads bits of one unescaped NAL payload; any read past the end sets the failure mark and
// answers 0, so callers check `ok()` once after a group of reads.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t length) : data_(data), bits_(length * 8) {}
    bool ok() const { return ok_; }
    uint32_t bit() {
        if (pos_ >= bits_) {
            ok_ = false;
            return 0;
        }
        // The most significant bit comes first: at pos_ 10 this takes byte 1 shifted right by 5.
        uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Unsigned exp-Golomb; values beyond 32 bits are refused.
    uint32_t ue() {
        int zeros = 0;
        // Counts the zeros before the first 1 bit, which the loop consumes, then reads as many
        // bits again. For 00101 there are two zeros and the suffix 01, giving 4 - 1 + 1 = 4. The
        // test of ok_ ends the loop when the data runs out, since bit() then keeps answering 0.
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        uint64_t v = (uint64_t{1} << zeros) - 1 + bits(zeros);
        if (v > UINT32_MAX) {
            ok_ = false;
            return 0;
        }
        return static_cast<uint32_t>(v);
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2. ue() allows at most 31 zeros, so k stays
    // below 2^32 - 1 and both halves fit in an int32_t.
    int32_t se() {
        uint32_t k = ue();
        if (k & 1u) return static_cast<int32_t>((k + 1) / 2);
        return -static_cast<int32_t>(k / 2);
    }
    void fail() { ok_ = false; }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The payload of a NAL without its header byte, emulation-prevention bytes removed, at most
// kH264ParseMaxNalBytes of it.
std::vector<uint8_t> unescape(const uint8_t* nal, size_t length) {
    std::vector<uint8_t> out;
    // The limit counts bytes before unescaping, header included. A longer slice is cut here, which
    // costs nothing as long as its header lies within the limit; a header that does not makes the
    // reader fail.
    size_t limit = length < kH264ParseMaxNalBytes ? length : kH264ParseMaxNalBytes;
    out.reserve(limit);
    int zeros = 0;
    for (size_t i = 1; i < limit; ++i) {
        uint8_t b = nal[i];
        // The bytes 00 00 03 01 become 00 00 01. The count restarts after the dropped 3, so zeros
        // on both sides of it are not added together.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool skipScalingList(BitReader& r, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // Once next becomes 0 the stream carries no more deltas for this list, so reading on would
        // consume the fields behind it. With last at 8, a delta of -8 gives 256 % 256 = 0 and ends
        // the reads.
        if (next != 0) {
            int32_t delta = r.se();
            if (!r.ok() || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return r.ok();
}

// The fields of seq_parameter_set_data up to frame_mbs_only_flag.
struct SeqParams {
    uint32_t id = 0;
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    uint32_t log2MaxFrameNum = 4;
    uint32_t picOrderCntType = 0;
    uint32_t log2MaxPicOrderCntLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    uint32_t widthMbsMinus1 = 0;
    uint32_t heightMapUnitsMinus1 = 0;
    bool frameMbsOnly = true;
};

// Checks each value that later serves as an index, a bit count or a loop bound before it is used.
// On failure s may be partly filled, so callers must drop it.
bool readSeqParams(BitReader& r, SeqParams& s) {
    uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    s.id = r.ue();
    if (!r.ok() || s.id > static_cast<uint32_t>(kH264MaxSpsId)) return false;
    // Only these profiles carry the chroma format, bit depths and scaling lists. For the others
    // the fields are absent and chromaFormatIdc keeps its default of 1, which is 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        s.chromaFormatIdc = r.ue();
        if (!r.ok() || s.chromaFormatIdc > 3) return false;
        if (s.chromaFormatIdc == 3) s.separateColourPlane = r.bit() != 0;
        r.ue();   // bit depth luma
        r.ue();   // bit depth chroma
        r.bit();  // qpprime_y_zero_transform_bypass
        if (r.bit()) {
            int lists = s.chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64. A list whose
                // flag is 0 has no data to skip.
                if (r.bit() && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
            }
        }
    }
    uint32_t log2MaxFrameNumMinus4 = r.ue();
    if (!r.ok() || log2MaxFrameNumMinus4 > 12) return false;
    // At most 12 + 4 = 16, the number of bits parseSlice later reads for the frame number.
    s.log2MaxFrameNum = log2MaxFrameNumMinus4 + 4;
    s.picOrderCntType = r.ue();
    if (!r.ok() || s.picOrderCntType > 2) return false;
    if (s.picOrderCntType == 0) {
        uint32_t v = r.ue();
        if (!r.ok() || v > 12) return false;
        s.log2MaxPicOrderCntLsb = v + 4;
    } else if (s.picOrderCntType == 1) {
        s.deltaPicOrderAlwaysZero = r.bit() != 0;
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        if (!r.ok() || cycle > 255) return false;
        for (uint32_t i = 0; i < cycle; ++i) r.se();
    }
    r.ue();   // max_num_ref_frames
    r.bit();  // gaps_in_frame_num_value_allowed
    s.widthMbsMinus1 = r.ue();
    s.heightMapUnitsMinus1 = r.ue();
    s.frameMbsOnly = r.bit() != 0;
    return r.ok();
}

}  // namespace

void forEachH264Nal(const uint8_t* data, size_t length, const std::function<bool(const uint8_t*, size_t)>& visit) {
    if (!data) return;
    // Find start codes; a NAL runs to the next start code (its trailing zeros belong to the next
    // one's four-byte form and do no harm to the header reads).
    size_t i = 0;
    size_t nalStart = SIZE_MAX;
    // Written as a sum so that a length below 3 ends the loop without an unsigned underflow.
    while (i + 3 <= length) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // Bytes before the first start code belong to no NAL and are passed over. Two adjacent
            // start codes give a visit with length 0, so visitors must allow for it.
            if (nalStart != SIZE_MAX && !visit(data + nalStart, i - nalStart)) return;
            i += 3;
            nalStart = i;
            continue;
        }
        ++i;
    }
    if (nalStart != SIZE_MAX && nalStart < length) visit(data + nalStart, length - nalStart);
}

std::optional<H264DeclaredPicture> readH264DeclaredPicture(const uint8_t* nal, size_t length) {
    if (!nal || length < 2 || (nal[0] & 0x80)) return std::nullopt;
    uint32_t type = nal[0] & 0x1fu;
    if (type != kH264SpsNalType && type != kH264SubsetSpsNalType) return std::nullopt;
    std::vector<uint8_t> rbsp = unescape(nal, length);
    BitReader r(rbsp.data(), rbsp.size());
    SeqParams s;
    if (!readSeqParams(r, s)) return std::nullopt;
    if (!s.frameMbsOnly) r.bit();  // mb_adaptive_frame_field
    r.bit();                       // direct_8x8_inference
    int64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    if (r.bit()) {
        // Offsets may each be close to 2^32, hence the 64-bit arithmetic from here on.
        for (auto& c : crop) c = r.ue();
    }
    if (!r.ok()) return std::nullopt;
    // A field picture's map unit is a macroblock pair.
    const int64_t fields = s.frameMbsOnly ? 1 : 2;
    H264DeclaredPicture p;
    // For 1920x1080 in 4:2:0 frames, 119 gives 120 * 16 = 1920 and 67 gives 68 * 16 = 1088. A
    // bottom crop of 4 then removes 2 * 4 = 8 rows, leaving 1080.
    p.codedWidth = (int64_t{s.widthMbsMinus1} + 1) * 16;
    p.codedHeight = (int64_t{s.heightMapUnitsMinus1} + 1) * fields * 16;
    // Cropping counts in chroma samples (luma without chroma or with separate planes).
    const uint32_t chromaArrayType = s.separateColourPlane ? 0 : s.chromaFormatIdc;
    const int64_t cropX = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
    const int64_t cropY = (chromaArrayType == 1 ? 2 : 1) * fields;
    p.width = p.codedWidth - cropX * (crop[0] + crop[1]);
    p.height = p.codedHeight - cropY * (crop[2] + crop[3]);
    if (p.width < 1 || p.height < 1) return std::nullopt;
    return p;
}

void H264BitstreamParser::ParseBitstream(const uint8_t* data, size_t length) {
    // Only the QP is forgotten between calls. The parameter sets stay, because later images may
    // refer to sets sent once at the start.
    lastSliceQp_.reset();
    forEachH264Nal(data, length, [this](const uint8_t* nal, size_t size) {
        parseNal(nal, size);
        return true;
    });
}

void H264BitstreamParser::parseNal(const uint8_t* nal, size_t length) {
    if (length < 2) return;
    if (nal[0] & 0x80) return;  // forbidden bit
    uint32_t nalRefIdc = (nal[0] >> 5) & 3u;
    uint32_t type = nal[0] & 0x1fu;
    // Slices of non-IDR (1) and IDR (5) pictures, SPS (7) and PPS (8). Testing before unescape
    // spares the copy for other types.
    if (type != 1 && type != 5 && type != 7 && type != 8) return;
    std::vector<uint8_t> rbsp = unescape(nal, length);
    switch (type) {
        case 7:
            parseSps(rbsp.data(), rbsp.size());
            break;
        case 8:
            parsePps(rbsp.data(), rbsp.size());
            break;
        default: {
            auto qp = parseSlice(rbsp.data(), rbsp.size(), type, nalRefIdc);
            // A slice that cannot be read leaves the QP of an earlier one in place.
            if (qp) lastSliceQp_ = qp;
            break;
        }
    }
}

bool H264BitstreamParser::parseSps(const uint8_t* rbsp, size_t length) {
    BitReader r(rbsp, length);
    SeqParams p;
    if (!readSeqParams(r, p)) return false;
    Sps s;
    s.chromaFormatIdc = p.chromaFormatIdc;
    s.separateColourPlane = p.separateColourPlane;
    s.log2MaxFrameNum = p.log2MaxFrameNum;
    s.picOrderCntType = p.picOrderCntType;
    s.log2MaxPicOrderCntLsb = p.log2MaxPicOrderCntLsb;
    s.deltaPicOrderAlwaysZero = p.deltaPicOrderAlwaysZero;
    s.frameMbsOnly = p.frameMbsOnly;
    s.valid = true;
    // Stored only after the whole read succeeded, so a damaged SPS does not disturb the one
    // already held under its id. readSeqParams has checked the id against the table's size.
    sps_[p.id] = s;
    return true;
}

bool H264BitstreamParser::parsePps(const uint8_t* rbsp, size_t length) {
    BitReader r(rbsp, length);
    Pps p;
    uint32_t id = r.ue();
    // The SPS need not have arrived yet; parseSlice checks that it is there when the PPS is used.
    p.spsId = r.ue();
    if (!r.ok() || id > static_cast<uint32_t>(kH264MaxPpsId) || p.spsId > static_cast<uint32_t>(kH264MaxSpsId)) {
        return false;
    }
    p.entropyCodingMode = r.bit() != 0;
    p.bottomFieldPicOrderInFramePresent = r.bit() != 0;
    uint32_t sliceGroups = r.ue();
    // Slice groups (flexible macroblock ordering) are not read: such streams leave QP unknown.
    if (!r.ok() || sliceGroups != 0) return false;
    // ue() yields at most 2^32 - 2, so adding 1 cannot wrap to 0 and slip under the limit below.
    p.numRefIdxL0Default = r.ue() + 1;
    p.numRefIdxL1Default = r.ue() + 1;
    if (!r.ok() || p.numRefIdxL0Default > kH264MaxRefIdx || p.numRefIdxL1Default > kH264MaxRefIdx) return false;
    p.weightedPred = r.bit() != 0;
    p.weightedBipredIdc = r.bits(2);
    p.picInitQpMinus26 = r.se();
    r.se();   // pic_init_qs
    r.se();   // chroma_qp_index_offset
    r.bit();  // deblocking_filter_control_present
    r.bit();  // constrained_intra_pred
    p.redundantPicCntPresent = r.bit() != 0;
    if (!r.ok() || p.picInitQpMinus26 < -26 || p.picInitQpMinus26 > 25) return false;
    p.valid = true;
    pps_[id] = p;
    return true;
}

// Nothing before the QP delta can be skipped by length, so every field on the way is decoded, its
// presence decided by the slice type, the NAL type and the two parameter sets. Any failure gives
// nullopt.
std::optional<int> H264BitstreamParser::parseSlice(const uint8_t* rbsp, size_t length, uint32_t nalType,
                                                   uint32_t nalRefIdc) {
    BitReader r(rbsp, length);
    r.ue();  // first_mb_in_slice
    uint32_t sliceType = r.ue();
    uint32_t ppsId = r.ue();
    if (!r.ok() || sliceType > 9 || ppsId > static_cast<uint32_t>(kH264MaxPpsId)) return std::nullopt;
    const Pps& pps = pps_[ppsId];
    if (!pps.valid) return std::nullopt;
    const Sps& sps = sps_[pps.spsId];
    if (!sps.valid) return std::nullopt;
    sliceType %= 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    bool isP = sliceType == 0 || sliceType == 3;
    bool isB = sliceType == 1;
    bool isI = sliceType == 2 || sliceType == 4;

    if (sps.separateColourPlane) r.bits(2);
    r.bits(static_cast<int>(sps.log2MaxFrameNum));
    bool fieldPic = false;
    if (!sps.frameMbsOnly) {
        fieldPic = r.bit() != 0;
        // bottom_field_flag, present only for a field picture.
        if (fieldPic) r.bit();
    }
    if (nalType == 5) r.ue();  // idr_pic_id
    if (sps.picOrderCntType == 0) {
        r.bits(static_cast<int>(sps.log2MaxPicOrderCntLsb));
        if (pps.bottomFieldPicOrderInFramePresent && !fieldPic) r.se();
    }
    if (sps.picOrderCntType == 1 && !sps.deltaPicOrderAlwaysZero) {
        r.se();
        if (pps.bottomFieldPicOrderInFramePresent && !fieldPic) r.se();
    }
    if (pps.redundantPicCntPresent) r.ue();
    if (isB) r.bit();  // direct_spatial_mv_pred
    uint32_t refL0 = pps.numRefIdxL0Default;
    uint32_t refL1 = pps.numRefIdxL1Default;
    if (isP || isB) {
        // The override flag: without it the PPS defaults hold. The counts matter below, where they
        // say how many weight entries follow.
        if (r.bit()) {
            refL0 = r.ue() + 1;
            if (isB) refL1 = r.ue() + 1;
        }
    }
    if (!r.ok() || refL0 > kH264MaxRefIdx || refL1 > kH264MaxRefIdx) return std::nullopt;
    // ref_pic_list_modification
    auto modification = [&r]() -> bool {
        // A flag of 0 means no list follows. Otherwise each operation is a code with one operand
        // until code 3; a list without that end within kH264MaxListOps is refused.
        if (!r.bit()) return r.ok();
        for (int n = 0; n < kH264MaxListOps; ++n) {
            uint32_t idc = r.ue();
            if (!r.ok() || idc > 5) return false;
            if (idc == 3) return true;
            r.ue();
        }
        return false;
    };
    // P and SP slices have one reference list, B slices two, each with its own modification block.
    if (!isI) {
        if (!modification()) return std::nullopt;
        if (isB && !modification()) return std::nullopt;
    }
    // pred_weight_table
    uint32_t chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
    if ((pps.weightedPred && isP) || (pps.weightedBipredIdc == 1 && isB)) {
        r.ue();
        if (chromaArrayType != 0) r.ue();
        auto weights = [&](uint32_t refs) {
            for (uint32_t i = 0; i < refs && r.ok(); ++i) {
                // One luma weight and offset, then a weight and offset for each of the two chroma
                // planes, each group behind its own flag.
                if (r.bit()) {
                    r.se();
                    r.se();
                }
                if (chromaArrayType != 0 && r.bit()) {
                    for (int j = 0; j < 4; ++j) r.se();
                }
            }
        };
        weights(refL0);
        if (isB) weights(refL1);
    }
    // dec_ref_pic_marking
    if (nalRefIdc != 0) {
        if (nalType == 5) {
            r.bit();
            r.bit();
        } else if (r.bit()) {
            bool ended = false;
            for (int n = 0; n < kH264MaxListOps && r.ok(); ++n) {
                // When the data runs out, ue() answers 0, which looks like the end mark; the
                // failure stays set in r and is caught by the check after the QP delta.
                uint32_t op = r.ue();
                if (op > 6) {
                    r.fail();
                    break;
                }
                if (op == 0) {
                    ended = true;
                    break;
                }
                // Operation 3 takes two operands, one read here and one two lines below; 1, 2, 4
                // and 6 take one, and 5 takes none.
                if (op == 1 || op == 3) r.ue();
                if (op == 2) r.ue();
                if (op == 3 || op == 6) r.ue();
                if (op == 4) r.ue();
            }
            if (!ended) r.fail();
        }
    }
    if (pps.entropyCodingMode && !isI) {
        if (r.ue() > 2) r.fail();
    }
    int32_t qpDelta = r.se();
    if (!r.ok()) return std::nullopt;
    // With picInitQpMinus26 at -2 and a delta of 4 the QP is 28. The sum is 64 bits wide because
    // the delta may be near either end of int32_t.
    int64_t qp = 26 + static_cast<int64_t>(pps.picInitQpMinus26) + qpDelta;
    if (qp < 0 || qp > 51) return std::nullopt;
    return static_cast<int>(qp);
}

}  // namespace quorvel::engine
