#pragma once
// One RTP packet (RFC 3550): a bounded reader of received bytes and a writer of packets to send.
//
// Reading (`RtpPacket::parse`) checks every length against the bytes at hand: version 2, the
// fixed header, the CSRC list, the header extension (RFC 8285 one-byte 0xBEDE and two-byte 0x100x
// forms; other profiles are skipped as a whole) and the padding count. A packet that breaks any
// bound is refused whole (nullopt); nothing is read beyond the input. At most
// `kRtpMaxExtensions` extension elements of at most `kRtpMaxExtensionValueBytes` bytes are kept.
//
// Writing: set the fields, add extension elements (ids 1..14, 1..16 bytes: the one-byte form)
// and the payload, then `serialize`. A parsed packet serializes again (with changed fields) in
// the one-byte form, which the retransmission path relies on; elements read from the two-byte
// form with ids above 14 are not written.
//
// abs-send-time: the sender's send time as 24-bit 6.18 fixed-point seconds (wraps every 64 s).
//
// Thread-safety: a packet is a value; one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/rtp/rtpconstants.h"

namespace quorvel::engine {

struct RtpExtensionElement {
    uint8_t id = 0;
    uint8_t length = 0;  // 1..kRtpMaxExtensionValueBytes
    std::array<uint8_t, kRtpMaxExtensionValueBytes> value{};
};

class RtpPacket {
public:
    RtpPacket() = default;

    // Reads one received packet; nullopt when any length or field breaks the format.
    static std::optional<RtpPacket> parse(const uint8_t* data, size_t size);
    static std::optional<RtpPacket> parse(const std::vector<uint8_t>& bytes) { return parse(bytes.data(), bytes.size()); }
    // The SSRC of a packet without reading the rest (0 when shorter than the fixed header).
    static uint32_t peekSsrc(const uint8_t* data, size_t size);

    bool marker() const { return marker_; }
    uint8_t payloadType() const { return payloadType_; }
    uint16_t sequenceNumber() const { return sequenceNumber_; }
    uint32_t timestamp() const { return timestamp_; }
    uint32_t ssrc() const { return ssrc_; }
    const std::vector<uint32_t>& csrcs() const { return csrcs_; }
    // Padding bytes the received packet carried (0 for written packets).
    size_t paddingBytes() const { return padding_; }
    // Header bytes (fixed header, CSRCs, extension) of the received or to-be-written packet.
    size_t headerBytes() const;

    void setMarker(bool marker) { marker_ = marker; }
    void setPayloadType(uint8_t pt) { payloadType_ = pt & 0x7f; }
    void setSequenceNumber(uint16_t seq) { sequenceNumber_ = seq; }
    void setTimestamp(uint32_t ts) { timestamp_ = ts; }
    void setSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
    // False (nothing changed) for more than kRtpMaxCsrcs.
    bool setCsrcs(const std::vector<uint32_t>& csrcs);

    // Extension elements kept, in wire order.
    std::span<const RtpExtensionElement> extensions() const { return {extensions_.data(), extensionCount_}; }
    // The value of element `id`, or an empty span.
    std::span<const uint8_t> extension(uint8_t id) const;
    // Adds or replaces element `id` (1..14, 1..16 bytes); false when out of range or full.
    bool setExtension(uint8_t id, const uint8_t* value, size_t length);
    void clearExtensions() { extensionCount_ = 0; }

    // abs-send-time under extension id `id`: nullopt when absent or not 3 bytes long.
    std::optional<uint32_t> absSendTime(uint8_t id) const;
    bool setAbsSendTime(uint8_t id, uint32_t value24);

    std::span<const uint8_t> payload() const { return {payload_.data(), payload_.size()}; }
    void setPayload(const uint8_t* data, size_t size) { payload_.assign(data, data + size); }
    void setPayload(std::vector<uint8_t> payload) { payload_ = std::move(payload); }
    std::vector<uint8_t>& mutablePayload() { return payload_; }

    // The packet's bytes (no padding). Empty when the result would exceed kRtpMaxPacketBytes.
    std::vector<uint8_t> serialize() const;
    // Writes into `out`; the bytes written, or 0 when `capacity` (or kRtpMaxPacketBytes) is too small.
    size_t serializeTo(uint8_t* out, size_t capacity) const;
    // The header alone (fixed header, CSRCs, extension block) as `serialize` writes it, for
    // senders that keep room for it in front of their payload: its size, and the writer (0 when
    // `capacity` is too small).
    size_t headerBytesToWrite() const;
    size_t writeHeader(uint8_t* out, size_t capacity) const;

private:
    size_t extensionBlockBytes() const;
    bool marker_ = false;
    uint8_t payloadType_ = 0;
    uint16_t sequenceNumber_ = 0;
    uint32_t timestamp_ = 0;
    uint32_t ssrc_ = 0;
    std::vector<uint32_t> csrcs_;
    std::array<RtpExtensionElement, kRtpMaxExtensions> extensions_{};
    size_t extensionCount_ = 0;
    size_t parsedExtensionBytes_ = 0;  // the received extension block, header included (0 if none)
    size_t padding_ = 0;
    std::vector<uint8_t> payload_;
};

// abs-send-time of a send time in milliseconds (any epoch): 6.18 fixed-point seconds, 24 bits.
uint32_t absSendTimeFromMs(int64_t ms);
// The milliseconds (0..64000) an abs-send-time value stands for, modulo 64 s.
double absSendTimeToMs(uint32_t value24);

// Sequence-number arithmetic modulo 2^16.
inline bool seqNewerThan(uint16_t a, uint16_t b) { return a != b && static_cast<uint16_t>(a - b) < 0x8000; }
// The distance from b forward to a (modulo 2^16), as signed: positive when a is newer.
inline int32_t seqDelta(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace quorvel::engine
