/*
 * Splits one encoded VP8 frame into RTP payloads, and parses a received payload into descriptor
 * fields plus the position of its VP8 bytes. Neither function keeps state between calls, so the
 * caller supplies the picture id and has to join pieces into frames. The parser moves one position
 * through the optional bytes in wire order and gives up at the first one the payload lacks.
 */
#include "engine/video/vp8packetizer.h"

#include <cstring>

namespace quorvel::engine {

namespace {
constexpr size_t kDescriptorBytes = 4;
}

std::vector<std::vector<uint8_t>> packetizeVp8(const uint8_t* frame, size_t size, uint16_t pictureId, bool nonReference,
                                               size_t maxPayloadBytes, size_t reserve) {
    std::vector<std::vector<uint8_t>> out;
    // A limit of 4 or less would make the capacity zero or wrap it around, and the division below
    // needs it positive.
    if (!frame || size == 0 || maxPayloadBytes <= kDescriptorBytes) return out;
    size_t capacity = maxPayloadBytes - kDescriptorBytes;
    // Rounds up: 2500 bytes at a limit of 1004 make 3499 / 1000 = 3 pieces, of 834, 833 and 833
    // bytes.
    size_t count = (size + capacity - 1) / capacity;
    size_t base = size / count;
    size_t extra = size % count;  // the first `extra` pieces carry one byte more
    out.reserve(count);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t piece = base + (i < extra ? 1 : 0);
        std::vector<uint8_t> p(reserve + kDescriptorBytes + piece);
        uint8_t* d = p.data() + reserve;
        d[0] = static_cast<uint8_t>(0x80 | (nonReference ? 0x20 : 0) | (i == 0 ? 0x10 : 0));
        d[1] = 0x80;  // I: picture id present
        // Only 15 bits are sent, the top bit marking the two-byte form: 0x1234 goes out as 0x92
        // 0x34.
        d[2] = static_cast<uint8_t>(0x80 | ((pictureId >> 8) & 0x7f));
        d[3] = static_cast<uint8_t>(pictureId);
        std::memcpy(d + kDescriptorBytes, frame + pos, piece);
        pos += piece;
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<Vp8Depacketized> depacketizeVp8(const uint8_t* payload, size_t size) {
    if (!payload || size == 0) return std::nullopt;
    Vp8Depacketized r;
    auto& d = r.descriptor;
    size_t pos = 0;
    uint8_t b0 = payload[pos++];
    bool extended = b0 & 0x80;
    d.nonReference = b0 & 0x20;
    d.startOfPartition = b0 & 0x10;
    d.partitionId = b0 & 0x0f;
    if (extended) {
        if (pos >= size) return std::nullopt;
        uint8_t x = payload[pos++];
        bool i = x & 0x80, l = x & 0x40, t = x & 0x20, k = x & 0x10;
        if (i) {
            if (pos >= size) return std::nullopt;
            d.hasPictureId = true;
            if (payload[pos] & 0x80) {
                if (size - pos < 2) return std::nullopt;
                d.pictureId = static_cast<uint16_t>(((payload[pos] & 0x7f) << 8) | payload[pos + 1]);
                pos += 2;
            } else {
                d.pictureId = payload[pos] & 0x7f;
                pos += 1;
            }
        }
        if (l) {
            if (pos >= size) return std::nullopt;
            d.hasTl0PicIdx = true;
            d.tl0PicIdx = payload[pos++];
        }
        if (t || k) {
            if (pos >= size) return std::nullopt;
            // T and K share this byte, so it is read once: 0x65 gives tid 1, layerSync true and
            // keyIdx 5.
            uint8_t tk = payload[pos++];
            if (t) {
                d.hasTid = true;
                d.tid = tk >> 6;
                d.layerSync = tk & 0x20;
            }
            if (k) {
                d.hasKeyIdx = true;
                d.keyIdx = tk & 0x1f;
            }
        }
    }
    if (pos >= size) return std::nullopt;  // no VP8 data
    r.dataOffset = pos;
    r.dataBytes = size - pos;
    r.beginningOfFrame = d.startOfPartition && d.partitionId == 0;
    // The first VP8 byte holds this flag only at the start of a frame, hence the test of
    // beginningOfFrame first.
    r.keyFrame = r.beginningOfFrame && (payload[pos] & 0x01) == 0;
    return r;
}

}  // namespace quorvel::engine
