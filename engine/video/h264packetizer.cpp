/*
 * Converts between H.264 NAL units and RTP payloads. The packetizer walks the fragmentation table
 * in order: a unit over the limit is cut into FU-A pieces, small neighbours share a STAP-A, and a
 * unit left alone goes out unchanged, each behind `reserve` free bytes. The depacketizer handles
 * one payload at a time and keeps no state between calls, so the pieces of a fragmented unit must
 * be joined in sequence order by the caller.
 */
#include "engine/video/h264packetizer.h"

#include <algorithm>
#include <cstring>

namespace quorvel::engine {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Needs at least one byte, since the type is read from nal[0]. The flags are only ever set, so one
// IDR unit in a STAP-A marks the whole payload as key frame.
void appendNal(H264Depacketized& out, const uint8_t* nal, size_t size) {
    out.annexB.insert(out.annexB.end(), kStartCode, kStartCode + 4);
    out.annexB.insert(out.annexB.end(), nal, nal + size);
    ++out.nalUnits;
    uint8_t type = nal[0] & 0x1f;
    if (type == kH264NalIdr) out.keyFrame = true;
    if (type == kH264NalSps) out.hasSps = true;
}

}  // namespace

std::vector<std::vector<uint8_t>> packetizeH264(const uint8_t* buffer, size_t size, const FragmentationHeader& frag,
                                                size_t maxPayloadBytes, size_t reserve) {
    std::vector<std::vector<uint8_t>> out;
    // An FU-A piece spends two bytes on headers; a limit of 3 is the smallest that leaves room for
    // data and keeps the division below from dividing by zero.
    if (!buffer || maxPayloadBytes < 3 || frag.offsets.size() != frag.lengths.size()) return out;
    for (size_t i = 0; i < frag.size(); ++i) {
        // The offset is compared first so that the subtraction cannot wrap. The whole table is
        // checked before any payload is built, so one bad entry gives an empty result, not a
        // partial frame.
        if (frag.lengths[i] == 0 || frag.offsets[i] > size || frag.lengths[i] > size - frag.offsets[i]) return {};
        uint8_t type = buffer[frag.offsets[i]] & 0x1f;
        if (type == 0 || type > 23) return {};  // not a NAL unit type a packet may carry
    }
    size_t i = 0;
    while (i < frag.size()) {
        const uint8_t* nal = buffer + frag.offsets[i];
        size_t len = frag.lengths[i];
        if (len > maxPayloadBytes) {
            // FU-A: indicator (F, NRI of the unit, type 28), header (S, E, the unit's type), data.
            uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kH264FuA);
            uint8_t type = nal[0] & 0x1f;
            size_t capacity = maxPayloadBytes - 2;
            size_t data = len - 1;
            // Rounds up, then spreads the bytes evenly: with a limit of 10, a 21-byte unit has 20
            // data bytes and a capacity of 8, giving 3 pieces of 7, 7 and 6. The count is at least
            // 2 here, so no piece carries both S and E, which depacketizeH264 rejects.
            size_t count = (data + capacity - 1) / capacity;
            size_t base = data / count, extra = data % count;
            // Data starts at 1 because the unit's header byte is not sent; the indicator and FU
            // header carry its bits.
            size_t pos = 1;
            for (size_t k = 0; k < count; ++k) {
                size_t piece = base + (k < extra ? 1 : 0);
                std::vector<uint8_t> p(reserve + 2 + piece);
                p[reserve] = indicator;
                p[reserve + 1] = static_cast<uint8_t>((k == 0 ? 0x80 : 0) | (k + 1 == count ? 0x40 : 0) | type);
                std::memcpy(p.data() + reserve + 2, nal + pos, piece);
                pos += piece;
                out.push_back(std::move(p));
            }
            ++i;
            continue;
        }
        // Gather the following units while they fit into one STAP-A.
        size_t j = i;
        size_t stapBytes = 1;
        uint8_t nri = 0;
        // Each unit costs its length plus a two-byte size field, after one byte for the STAP-A
        // header. The aggregate takes the highest NRI of its units.
        while (j < frag.size() && j - i < kH264MaxStapNals && stapBytes + 2 + frag.lengths[j] <= maxPayloadBytes) {
            stapBytes += 2 + frag.lengths[j];
            nri = std::max<uint8_t>(nri, buffer[frag.offsets[j]] & 0x60);
            ++j;
        }
        // Can also be 0 units: with a limit of 1200, a 1199-byte unit fits alone but would need
        // 1202 bytes as a STAP-A. Advancing by one covers both cases.
        if (j - i <= 1) {
            std::vector<uint8_t> p(reserve + len);
            std::memcpy(p.data() + reserve, nal, len);
            out.push_back(std::move(p));
            ++i;
            continue;
        }
        std::vector<uint8_t> p(reserve);
        p.reserve(reserve + stapBytes);
        p.push_back(static_cast<uint8_t>(nri | kH264StapA));
        for (size_t k = i; k < j; ++k) {
            p.push_back(static_cast<uint8_t>(frag.lengths[k] >> 8));
            p.push_back(static_cast<uint8_t>(frag.lengths[k]));
            p.insert(p.end(), buffer + frag.offsets[k], buffer + frag.offsets[k] + frag.lengths[k]);
        }
        out.push_back(std::move(p));
        i = j;
    }
    return out;
}

std::optional<H264Depacketized> depacketizeH264(const uint8_t* payload, size_t size) {
    if (!payload || size == 0) return std::nullopt;
    H264Depacketized out;
    uint8_t type = payload[0] & 0x1f;
    if (type >= 1 && type <= 23) {
        appendNal(out, payload, size);
        out.beginsNal = true;
        out.fuEnd = true;
        return out;
    }
    if (type == kH264StapA) {
        size_t pos = 1;
        while (pos < size) {
            if (size - pos < 2 || out.nalUnits >= kH264MaxStapNals) return std::nullopt;
            size_t len = (static_cast<size_t>(payload[pos]) << 8) | payload[pos + 1];
            pos += 2;
            // The length is checked against what remains before the unit's first byte is read; a
            // bad unit discards the whole payload.
            if (len == 0 || len > size - pos) return std::nullopt;
            uint8_t inner = payload[pos] & 0x1f;
            if (inner == 0 || inner > 23) return std::nullopt;
            appendNal(out, payload + pos, len);
            pos += len;
        }
        if (out.nalUnits == 0) return std::nullopt;
        out.beginsNal = true;
        out.fuEnd = true;
        return out;
    }
    if (type == kH264FuA) {
        if (size < 3) return std::nullopt;
        uint8_t header = payload[1];
        bool start = header & 0x80;
        bool end = header & 0x40;
        if (start && end) return std::nullopt;  // one fragment cannot be both
        uint8_t nalType = header & 0x1f;
        if (start) {
            // F and NRI come from the indicator and the type from the FU header: 0x7C and 0x85
            // give 0x65.
            uint8_t nalHeader = static_cast<uint8_t>((payload[0] & 0xE0) | nalType);
            out.annexB.reserve(5 + size - 2);
            out.annexB.insert(out.annexB.end(), kStartCode, kStartCode + 4);
            out.annexB.push_back(nalHeader);
            out.nalUnits = 1;
            out.beginsNal = true;
            out.keyFrame = nalType == kH264NalIdr;
            out.hasSps = nalType == kH264NalSps;
        }
        // Later fragments add bare bytes without a start code, so they continue the unit the start
        // fragment opened.
        out.annexB.insert(out.annexB.end(), payload + 2, payload + size);
        out.fuEnd = end;
        return out;
    }
    return std::nullopt;
}

}  // namespace quorvel::engine
