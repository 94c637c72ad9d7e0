#pragma once
// Tells the datagrams that share one ICE component apart by their first byte: STUN (0..3), DTLS
// (20..63), RTP and RTCP (128..191, RTCP when the packet type is 192..223). Anything else, and
// anything too short to be what its first byte says, is dropped.

#include <cstddef>
#include <cstdint>

namespace quorvel::engine {

enum class DatagramKind : int32_t { Drop = 0, Stun = 1, Dtls = 2, Rtp = 3, Rtcp = 4 };

DatagramKind classifyDatagram(const uint8_t* data, size_t size);

}  // namespace quorvel::engine
