/*
 * Sorts a datagram by its first byte and, to part RTP from RTCP, its second; the other bytes are
 * not read.
 */
#include "engine/pc/demux.h"

namespace quorvel::engine {

DatagramKind classifyDatagram(const uint8_t* data, size_t size) {
    if (!data || size == 0) return DatagramKind::Drop;
    uint8_t b = data[0];
    if (b <= 3) return size >= 20 ? DatagramKind::Stun : DatagramKind::Drop;  // STUN header
    if (b >= 20 && b <= 63) return size >= 13 ? DatagramKind::Dtls : DatagramKind::Drop;  // record header
    if (b >= 128 && b <= 191) {
        if (size < 2) return DatagramKind::Drop;
        uint8_t pt = data[1];
        // The whole second byte is compared: 200 is RTCP, while 111 and 239 are RTP.
        if (pt >= 192 && pt <= 223) return size >= 8 ? DatagramKind::Rtcp : DatagramKind::Drop;
        return size >= 12 ? DatagramKind::Rtp : DatagramKind::Drop;
    }
    return DatagramKind::Drop;
}

}  // namespace quorvel::engine
