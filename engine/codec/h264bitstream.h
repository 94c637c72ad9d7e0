#pragma once
// A small reader of H.264 Annex B streams that finds the QP of the last slice: it keeps the
// sequence and picture parameter sets it sees and reads each slice header up to its QP delta.
// The bytes may come from the network: every read is bounded by the NAL's end, and a NAL that is
// malformed, truncated or refers to a parameter set never seen leaves the QP unknown.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

// The picture a sequence parameter set declares: the coded size in whole macroblocks (what a
// decoder allocates for) and the size shown once the cropping is taken off.
struct H264DeclaredPicture {
    int64_t codedWidth = 0;
    int64_t codedHeight = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// Calls `visit` with every NAL unit of an Annex B stream (header byte first, no start code), in
// order, until it returns false.
void forEachH264Nal(const uint8_t* data, size_t length, const std::function<bool(const uint8_t*, size_t)>& visit);

// The picture of one SPS or subset SPS NAL (header byte first); nullopt for another NAL type, a
// NAL that ends or breaks a rule before its cropping is read, or a picture left empty by it.
std::optional<H264DeclaredPicture> readH264DeclaredPicture(const uint8_t* nal, size_t length);

class H264BitstreamParser {
public:
    // Reads every NAL unit of `data` (start codes 00 00 01 or 00 00 00 01).
    void ParseBitstream(const uint8_t* data, size_t length);
    // The QP of the last slice read successfully by the last ParseBitstream call.
    std::optional<int> GetLastSliceQp() const { return lastSliceQp_; }

private:
    struct Sps {
        bool valid = false;
        uint32_t chromaFormatIdc = 1;
        bool separateColourPlane = false;
        uint32_t log2MaxFrameNum = 4;
        uint32_t picOrderCntType = 0;
        uint32_t log2MaxPicOrderCntLsb = 4;
        bool deltaPicOrderAlwaysZero = false;
        bool frameMbsOnly = true;
    };
    struct Pps {
        bool valid = false;
        uint32_t spsId = 0;
        bool entropyCodingMode = false;
        bool bottomFieldPicOrderInFramePresent = false;
        uint32_t numRefIdxL0Default = 1;
        uint32_t numRefIdxL1Default = 1;
        bool weightedPred = false;
        uint32_t weightedBipredIdc = 0;
        int32_t picInitQpMinus26 = 0;
        bool redundantPicCntPresent = false;
    };

    void parseNal(const uint8_t* nal, size_t length);
    bool parseSps(const uint8_t* rbsp, size_t length);
    bool parsePps(const uint8_t* rbsp, size_t length);
    std::optional<int> parseSlice(const uint8_t* rbsp, size_t length, uint32_t nalType, uint32_t nalRefIdc);

    std::array<Sps, kH264MaxSpsId + 1> sps_{};
    std::array<Pps, kH264MaxPpsId + 1> pps_{};
    std::optional<int> lastSliceQp_;
};

}  // namespace quorvel::engine
