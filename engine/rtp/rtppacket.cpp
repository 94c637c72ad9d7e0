/*
 * Converts between RTP wire bytes and the fields of a packet object. Parsing walks the buffer with
 * one position that moves past the fixed header, CSRCs and extension block, checking the bytes
 * left before each read; the payload is what remains before the padding. Writing first computes
 * the extension block's size, which decides the extension flag, the length field and where the
 * payload starts, so the size functions and writeHeader must agree on which elements are written.
 */
#include "engine/rtp/rtppacket.h"

#include <cstring>

namespace quorvel::engine {

namespace {

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void write16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void write32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;

}  // namespace

// The SSRC sits at bytes 8 to 11, so the fixed header must be complete before it is read.
uint32_t RtpPacket::peekSsrc(const uint8_t* data, size_t size) {
    if (!data || size < kRtpFixedHeaderBytes) return 0;
    return read32(data + 8);
}

std::optional<RtpPacket> RtpPacket::parse(const uint8_t* data, size_t size) {
    if (!data || size < kRtpFixedHeaderBytes || size > kRtpMaxPacketBytes) return std::nullopt;
    if ((data[0] >> 6) != 2) return std::nullopt;
    RtpPacket p;
    bool hasPadding = (data[0] & 0x20) != 0;
    bool hasExtension = (data[0] & 0x10) != 0;
    size_t csrcCount = data[0] & 0x0f;
    p.marker_ = (data[1] & 0x80) != 0;
    p.payloadType_ = data[1] & 0x7f;
    p.sequenceNumber_ = read16(data + 2);
    p.timestamp_ = read32(data + 4);
    p.ssrc_ = read32(data + 8);
    size_t pos = kRtpFixedHeaderBytes;
    // The size check above guarantees that size is at least pos, so this subtraction cannot wrap.
    // The same holds for the later checks, since pos only moves past bytes already checked.
    if (size - pos < csrcCount * 4) return std::nullopt;
    p.csrcs_.reserve(csrcCount);
    for (size_t i = 0; i < csrcCount; ++i, pos += 4) p.csrcs_.push_back(read32(data + pos));
    if (hasExtension) {
        if (size - pos < 4) return std::nullopt;
        uint16_t profile = read16(data + pos);
        size_t words = read16(data + pos + 2);
        size_t blockStart = pos;
        pos += 4;
        // Dividing the remaining bytes drops a partial word: with 11 bytes left and 3 words
        // announced, 11 / 4 is 2 and the packet is refused.
        if ((size - pos) / 4 < words) return std::nullopt;
        size_t end = pos + words * 4;
        // For any other profile the elements are not read, but pos still jumps to the end of the
        // block, so the payload is found correctly.
        if (profile == kOneByteProfile || (profile & kTwoByteProfileMask) == kTwoByteProfile) {
            bool oneByte = profile == kOneByteProfile;
            size_t q = pos;
            while (q < end) {
                uint8_t id;
                size_t length;
                if (oneByte) {
                    if (data[q] == 0) {  // padding byte
                        ++q;
                        continue;
                    }
                    id = data[q] >> 4;
                    // The low four bits hold the length minus one: 0x32 is id 3 with 3 bytes of
                    // value.
                    length = (data[q] & 0x0f) + 1u;
                    if (id == 15) break;  // reserved: stop reading the block
                    ++q;
                } else {
                    // A zero id is padding here too and takes a single byte, with no length byte
                    // after it.
                    if (data[q] == 0) {
                        ++q;
                        continue;
                    }
                    if (end - q < 2) return std::nullopt;
                    id = data[q];
                    length = data[q + 1];
                    q += 2;
                }
                if (end - q < length) return std::nullopt;
                // An element that is empty, too long or beyond the table's room is left out
                // without refusing the packet; q still steps over its value.
                if (length >= 1 && length <= kRtpMaxExtensionValueBytes && p.extensionCount_ < kRtpMaxExtensions) {
                    RtpExtensionElement& e = p.extensions_[p.extensionCount_++];
                    e.id = id;
                    e.length = static_cast<uint8_t>(length);
                    std::memcpy(e.value.data(), data + q, length);
                }
                q += length;
            }
        }
        pos = end;
        // Includes the 4 bytes of profile and length, so a block of 2 words counts as 12.
        p.parsedExtensionBytes_ = end - blockStart;
    }
    size_t payloadEnd = size;
    if (hasPadding) {
        // The last byte counts the padding including itself, so 0 is invalid. A count equal to all
        // the bytes left is allowed and gives an empty payload.
        size_t pad = data[size - 1];
        if (pad == 0 || pad > size - pos) return std::nullopt;
        p.padding_ = pad;
        payloadEnd = size - pad;
    }
    p.payload_.assign(data + pos, data + payloadEnd);
    return p;
}

bool RtpPacket::setCsrcs(const std::vector<uint32_t>& csrcs) {
    // writeHeader ORs the count into the low four bits of the first byte, where a count above 15
    // would spill into the extension flag.
    if (csrcs.size() > kRtpMaxCsrcs) return false;
    csrcs_ = csrcs;
    return true;
}

// The first match wins when a received packet repeats an id. The span points into this packet, so
// it must not outlive it, and a later setExtension can change the bytes behind it.
std::span<const uint8_t> RtpPacket::extension(uint8_t id) const {
    for (size_t i = 0; i < extensionCount_; ++i)
        if (extensions_[i].id == id) return {extensions_[i].value.data(), extensions_[i].length};
    return {};
}

bool RtpPacket::setExtension(uint8_t id, const uint8_t* value, size_t length) {
    if (id < 1 || id > 14 || length < 1 || length > kRtpMaxExtensionValueBytes || !value) return false;
    RtpExtensionElement* e = nullptr;
    for (size_t i = 0; i < extensionCount_; ++i)
        if (extensions_[i].id == id) e = &extensions_[i];
    if (!e) {
        if (extensionCount_ >= kRtpMaxExtensions) return false;
        e = &extensions_[extensionCount_++];
    }
    e->id = id;
    e->length = static_cast<uint8_t>(length);
    std::memcpy(e->value.data(), value, length);
    // The received block size no longer describes the packet, so headerBytes switches to the size
    // that will be written.
    parsedExtensionBytes_ = 0;
    return true;
}

std::optional<uint32_t> RtpPacket::absSendTime(uint8_t id) const {
    auto v = extension(id);
    if (v.size() != kAbsSendTimeBytes) return std::nullopt;
    return (static_cast<uint32_t>(v[0]) << 16) | (static_cast<uint32_t>(v[1]) << 8) | v[2];
}

bool RtpPacket::setAbsSendTime(uint8_t id, uint32_t value24) {
    // Big-endian, with the top 8 bits of the argument dropped.
    uint8_t b[3] = {static_cast<uint8_t>(value24 >> 16), static_cast<uint8_t>(value24 >> 8), static_cast<uint8_t>(value24)};
    return setExtension(id, b, sizeof(b));
}

namespace {
// Elements the one-byte form can carry; others (two-byte-form ids above 14) are not written.
bool writable(const RtpExtensionElement& e) { return e.id >= 1 && e.id <= 14 && e.length >= 1 && e.length <= 16; }
}  // namespace

// Each element costs one byte for id and length plus its value, and the sum is rounded up to whole
// words. Values of 3 and 1 bytes take 4 + 2 = 6, rounded to 8, plus the 4-byte block header: 12.
size_t RtpPacket::extensionBlockBytes() const {
    size_t bytes = 0;
    for (size_t i = 0; i < extensionCount_; ++i)
        if (writable(extensions_[i])) bytes += 1 + extensions_[i].length;
    if (bytes == 0) return 0;
    return 4 + (bytes + 3) / 4 * 4;
}

size_t RtpPacket::headerBytes() const {
    size_t ext = parsedExtensionBytes_ > 0 ? parsedExtensionBytes_ : extensionBlockBytes();
    return kRtpFixedHeaderBytes + csrcs_.size() * 4 + ext;
}

// Ignores the received block size, because writing re-encodes the elements and may need a
// different number of bytes than headerBytes reports.
size_t RtpPacket::headerBytesToWrite() const { return kRtpFixedHeaderBytes + csrcs_.size() * 4 + extensionBlockBytes(); }

size_t RtpPacket::writeHeader(uint8_t* out, size_t capacity) const {
    size_t ext = extensionBlockBytes();
    size_t total = kRtpFixedHeaderBytes + csrcs_.size() * 4 + ext;
    if (!out || total > capacity) return 0;
    // 0x80 is version 2 with the padding bit clear; two CSRCs and an extension block give 0x92.
    out[0] = static_cast<uint8_t>(0x80 | (ext ? 0x10 : 0) | csrcs_.size());
    out[1] = static_cast<uint8_t>((marker_ ? 0x80 : 0) | payloadType_);
    write16(out + 2, sequenceNumber_);
    write32(out + 4, timestamp_);
    write32(out + 8, ssrc_);
    size_t pos = kRtpFixedHeaderBytes;
    for (uint32_t c : csrcs_) {
        write32(out + pos, c);
        pos += 4;
    }
    if (ext) {
        write16(out + pos, kOneByteProfile);
        // The length field counts words after the 4-byte block header: a 12-byte block stores 2.
        write16(out + pos + 2, static_cast<uint16_t>((ext - 4) / 4));
        size_t q = pos + 4;
        for (size_t i = 0; i < extensionCount_; ++i) {
            const auto& e = extensions_[i];
            if (!writable(e)) continue;
            // The reverse of the parser's split: id 3 with 3 bytes becomes 0x32.
            out[q++] = static_cast<uint8_t>((e.id << 4) | (e.length - 1));
            std::memcpy(out + q, e.value.data(), e.length);
            q += e.length;
        }
        while (q < pos + ext) out[q++] = 0;
        pos += ext;
    }
    return pos;
}

size_t RtpPacket::serializeTo(uint8_t* out, size_t capacity) const {
    size_t header = headerBytesToWrite();
    size_t total = header + payload_.size();
    if (!out || total > capacity || total > kRtpMaxPacketBytes) return 0;
    writeHeader(out, capacity);
    if (!payload_.empty()) std::memcpy(out + header, payload_.data(), payload_.size());
    return total;
}

std::vector<uint8_t> RtpPacket::serialize() const {
    size_t total = kRtpFixedHeaderBytes + csrcs_.size() * 4 + extensionBlockBytes() + payload_.size();
    // Checked before allocating; the buffer then fits exactly, so serializeTo has no reason to
    // refuse.
    if (total > kRtpMaxPacketBytes) return {};
    std::vector<uint8_t> out(total);
    serializeTo(out.data(), out.size());
    return out;
}

uint32_t absSendTimeFromMs(int64_t ms) {
    // (ms / 1000) seconds in 6.18 fixed point, keeping the low 24 bits.
    uint64_t v = (static_cast<uint64_t>(ms) << 18) / 1000;
    // 1000 ms gives 262144, and 64000 ms gives 2^24, which the mask wraps to 0.
    return static_cast<uint32_t>(v & 0xFFFFFF);
}

double absSendTimeToMs(uint32_t value24) { return static_cast<double>(value24 & 0xFFFFFF) * 1000.0 / (1 << 18); }

}  // namespace quorvel::engine
