// The datagram demultiplexer with hostile datagrams: every input gets one kind, and a kind other
// than "drop" is only given to a datagram long enough to hold that kind's header.

#include <cstdint>

#include "engine/pc/demux.h"
#include "fuzz/fuzz_support.h"

using quorvel::fuzz::require;
using quorvel::engine::DatagramKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DatagramKind kind = quorvel::engine::classifyDatagram(data, size);
    switch (kind) {
        case DatagramKind::Drop: break;
        case DatagramKind::Stun: require(size >= 20 && data[0] <= 3, "stun"); break;
        case DatagramKind::Dtls: require(size >= 13 && data[0] >= 20 && data[0] <= 63, "dtls"); break;
        case DatagramKind::Rtp: require(size >= 12 && data[0] >= 128 && data[0] <= 191, "rtp"); break;
        case DatagramKind::Rtcp:
            require(size >= 8 && data[0] >= 128 && data[0] <= 191 && data[1] >= 192 && data[1] <= 223, "rtcp");
            break;
        default: require(false, "unknown kind"); break;
    }
    return 0;
}
