#pragma once
// H.264 over RTP (RFC 6184, packetization mode 1), from the encoder's fragmentation record (one
// entry per NAL unit, start codes excluded). The packetizer sends a NAL unit that fits alone as a
// single-NAL packet, gathers consecutive small ones into STAP-A packets, and splits a NAL unit that
// does not fit into FU-A fragments; no payload exceeds the limit. The depacketizer turns a payload
// back into Annex B bytes (a 4-byte start code before every NAL unit it begins) and is bounded:
// every STAP-A length is checked against the bytes left (at most kH264MaxStapNals units, each of
// a NAL unit type 1..23), an
// FU-A needs its two header bytes and one data byte, and other packet types (STAP-B, MTAP, FU-B,
// reserved) are refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/codec/videocodec.h"
#include "engine/video/videoconstants.h"

namespace quorvel::engine {

inline constexpr uint8_t kH264NalIdr = 5;
inline constexpr uint8_t kH264NalSps = 7;
inline constexpr uint8_t kH264NalPps = 8;
inline constexpr uint8_t kH264StapA = 24;
inline constexpr uint8_t kH264FuA = 28;

struct H264Depacketized {
    std::vector<uint8_t> annexB;  // bytes to append to the frame
    size_t nalUnits = 0;          // NAL units this payload begins
    bool beginsNal = false;       // the payload starts a NAL unit (not an FU-A continuation)
    bool fuEnd = false;           // an FU-A fragment with E set (or no FU-A)
    bool keyFrame = false;        // an IDR slice begins here
    bool hasSps = false;
};

// The payloads of one frame; empty when the record does not fit the buffer (an entry beyond it,
// an empty NAL unit, a unit type outside 1..23) or the limit is below 3 bytes.
// `reserve` bytes are left free in front of each payload (as for VP8).
std::vector<std::vector<uint8_t>> packetizeH264(const uint8_t* buffer, size_t size, const FragmentationHeader& fragmentation,
                                                size_t maxPayloadBytes = kVideoMaxPayloadBytes, size_t reserve = 0);
std::optional<H264Depacketized> depacketizeH264(const uint8_t* payload, size_t size);

}  // namespace quorvel::engine
