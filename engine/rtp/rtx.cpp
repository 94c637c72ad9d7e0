/*
 * Wraps a media packet into a retransmission packet and back by copying the whole packet and then
 * replacing SSRC, payload type, sequence number and payload.
 */
#include "engine/rtp/rtx.h"

namespace quorvel::engine {

RtpPacket makeRtxPacket(const RtpPacket& original, uint32_t rtxSsrc, uint8_t rtxPayloadType, uint16_t rtxSequenceNumber) {
    RtpPacket rtx = original;
    rtx.setSsrc(rtxSsrc);
    rtx.setPayloadType(rtxPayloadType);
    rtx.setSequenceNumber(rtxSequenceNumber);
    auto src = original.payload();
    std::vector<uint8_t> payload(src.size() + 2);
    // Sequence number 0x1234 becomes the bytes 0x12, 0x34, which unwrapRtxPacket joins again.
    payload[0] = static_cast<uint8_t>(original.sequenceNumber() >> 8);
    payload[1] = static_cast<uint8_t>(original.sequenceNumber());
    if (!src.empty()) std::copy(src.begin(), src.end(), payload.begin() + 2);
    rtx.setPayload(std::move(payload));
    return rtx;
}

std::optional<RtpPacket> unwrapRtxPacket(const RtpPacket& rtx, uint32_t mediaSsrc, uint8_t mediaPayloadType) {
    auto p = rtx.payload();
    // Exactly 2 bytes is valid and yields an empty media payload.
    if (p.size() < 2) return std::nullopt;
    RtpPacket media = rtx;
    media.setSsrc(mediaSsrc);
    media.setPayloadType(mediaPayloadType);
    media.setSequenceNumber(static_cast<uint16_t>((p[0] << 8) | p[1]));
    // p views the payload of rtx, not of the copy, so replacing the copy's payload leaves the
    // source bytes intact.
    media.setPayload(p.data() + 2, p.size() - 2);
    return media;
}

}  // namespace quorvel::engine
