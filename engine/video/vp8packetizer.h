#pragma once
// VP8 over RTP (RFC 7741). The packetizer writes a 4-byte payload descriptor (X=1, I=1 with a
// 15-bit picture id) before each piece of the frame, splits the frame into pieces of nearly equal
// size so that no payload exceeds the limit, and sets S on the first piece. The depacketizer
// reads any descriptor the RFC allows, bounded by the payload: a descriptor that claims more bytes
// than the payload holds, or a payload with no VP8 data after it, is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/video/videoconstants.h"

namespace quorvel::engine {

struct Vp8PayloadDescriptor {
    bool nonReference = false;
    bool startOfPartition = false;
    uint8_t partitionId = 0;
    bool hasPictureId = false;
    uint16_t pictureId = 0;  // 7 or 15 bits
    bool hasTl0PicIdx = false;
    uint8_t tl0PicIdx = 0;
    bool hasTid = false;
    uint8_t tid = 0;
    bool layerSync = false;
    bool hasKeyIdx = false;
    uint8_t keyIdx = 0;
};

struct Vp8Depacketized {
    Vp8PayloadDescriptor descriptor;
    size_t dataOffset = 0;  // VP8 bytes start here in the payload
    size_t dataBytes = 0;
    bool beginningOfFrame = false;  // S=1 and partition 0
    bool keyFrame = false;          // beginning of frame with the P bit clear
};

// The payloads of one frame (empty for an empty frame or a limit too small for one data byte).
// `reserve` bytes are left free in front of each payload (for the RTP header the sender writes
// there; the limit does not count them).
std::vector<std::vector<uint8_t>> packetizeVp8(const uint8_t* frame, size_t size, uint16_t pictureId, bool nonReference,
                                               size_t maxPayloadBytes = kVideoMaxPayloadBytes, size_t reserve = 0);
std::optional<Vp8Depacketized> depacketizeVp8(const uint8_t* payload, size_t size);

}  // namespace quorvel::engine
