#pragma once
// Retransmission in its own stream (RFC 4588): a resent packet travels on the RTX SSRC with the
// RTX payload type and the RTX stream's own sequence numbers; its payload starts with the
// original sequence number (2 bytes, big-endian) followed by the original payload.

#include <cstdint>
#include <optional>

#include "engine/rtp/rtppacket.h"

namespace quorvel::engine {

// The RTX packet carrying `original`; marker, timestamp and extensions stay as in the original.
RtpPacket makeRtxPacket(const RtpPacket& original, uint32_t rtxSsrc, uint8_t rtxPayloadType, uint16_t rtxSequenceNumber);
// The original packet inside `rtx`, given the media SSRC and payload type it belongs to; nullopt
// when the payload is shorter than the 2-byte original sequence number.
std::optional<RtpPacket> unwrapRtxPacket(const RtpPacket& rtx, uint32_t mediaSsrc, uint8_t mediaPayloadType);

}  // namespace quorvel::engine
