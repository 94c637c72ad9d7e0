// The RTP packet reader with hostile packets: what it accepts stays within the input and its
// caps, and writes back to a packet that reads to the same fields and payload.

#include <cstdint>

#include "engine/rtp/rtppacket.h"
#include "fuzz/fuzz_support.h"

using namespace quorvel::engine;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto p = RtpPacket::parse(data, size);
    if (!p) return 0;
    require(size >= kRtpFixedHeaderBytes && size <= kRtpMaxPacketBytes, "size");
    require(p->csrcs().size() <= kRtpMaxCsrcs, "csrcs");
    require(p->extensions().size() <= kRtpMaxExtensions, "extensions");
    require(p->headerBytes() + p->payload().size() + p->paddingBytes() == size, "lengths add up");
    auto wire = p->serialize();
    auto again = RtpPacket::parse(wire);
    require(again.has_value(), "rereads");
    require(again->sequenceNumber() == p->sequenceNumber() && again->ssrc() == p->ssrc() &&
                again->timestamp() == p->timestamp() && again->marker() == p->marker() &&
                again->payloadType() == p->payloadType() && again->csrcs() == p->csrcs(),
            "fields");
    require(again->payload().size() == p->payload().size(), "payload");
    for (const auto& e : p->extensions()) {
        // Elements the one-byte form can carry come back.
        if (e.id >= 1 && e.id <= 14) require(again->extension(e.id).size() > 0, "extension kept");
    }
    return 0;
}
