/*
 * Turns RTCP compounds into a caller-owned record and builds compounds from the same structs. The
 * parser walks the data block by block, checks each length before reading the body, and fills
 * lists whose old elements are reused, cutting them to the new counts at the end. A bad block
 * stops the walk, but what came before it is kept. On the building side each add method writes its
 * block into a local vector and appends it whole, so a refusal leaves the compound as it was.
 */
#include "engine/rtcp/rtcppacket.h"

#include <algorithm>
#include <cstring>

namespace quorvel::engine {

namespace {

// These readers take big-endian values and check no bounds; callers must have made sure the bytes
// are there.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read24(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2]; }
uint32_t read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put24(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

constexpr size_t kHeaderBytes = 4;
constexpr size_t kReportBlockBytes = 24;

// Reads report blocks; `count` is the header's, bounded by the block's bytes.
inline bool readReportBlocks(const uint8_t* p, size_t size, size_t count, std::vector<RtcpReportBlock>& out) {
    // The count comes from five bits, so the product is at most 31 * 24 = 744. Bytes left over
    // after the last block are ignored.
    if (count * kReportBlockBytes > size) return false;
    // Every field of each block is written below: a list of the right length is reused as it is.
    if (out.size() != count) out.resize(count);
    for (size_t i = 0; i < count; ++i, p += kReportBlockBytes) {
        RtcpReportBlock& r = out[i];
        r.sourceSsrc = read32(p);
        r.fractionLost = p[4];
        uint32_t lost = read24(p + 5);
        // The loss is a signed 24-bit number: when bit 23 is set the top byte is filled with ones,
        // so 0xFFFFFF becomes -1.
        r.cumulativeLost = (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000u) : static_cast<int32_t>(lost);
        r.extendedHighestSequence = read32(p + 8);
        r.jitter = read32(p + 12);
        r.lastSr = read32(p + 16);
        r.delaySinceLastSr = read32(p + 20);
    }
    return true;
}

// The next element of a vector whose first `used` elements hold this compound's values; the rest
// are left from the compound read before (their buffers are reused, so a steady stream of
// compounds allocates nothing).
template <class T>
T& nextSlot(std::vector<T>& v, size_t& used) {
    // A returned slot may still hold old values, so the caller has to write or clear each field.
    // Growing the vector can move its elements, which ends earlier references into it.
    if (v.begin() + static_cast<std::ptrdiff_t>(used) == v.end()) v.emplace_back();  // used <= size
    return v[used++];
}

// Cuts a list to the `n` elements this compound wrote (a list of that length stays untouched).
template <class T>
inline void keepFirst(std::vector<T>& v, size_t n) {
    if (v.begin() + static_cast<std::ptrdiff_t>(n) != v.end()) v.resize(n);  // n <= size: no division
}

// Advances `used` even when it fails halfway; the caller puts the count back.
bool readSdes(const uint8_t* p, size_t size, size_t count, std::vector<RtcpSdesChunk>& out, size_t& used) {
    size_t pos = 0;
    for (size_t c = 0; c < count; ++c) {
        // `pos` never passes `size` here, so the subtraction cannot wrap below zero.
        if (size - pos < 4) return false;
        RtcpSdesChunk& chunk = nextSlot(out, used);
        chunk.ssrc = read32(p + pos);
        pos += 4;
        bool cname = false;
        // Items until a zero type byte; then the chunk pads to a 32-bit boundary.
        while (true) {
            if (pos >= size) return false;
            uint8_t type = p[pos];
            if (type == 0) {
                if (!cname) chunk.cname.clear();  // a chunk without a CNAME item
                // Steps over the zero byte and on to the next word boundary: from 9 or 11 to 12,
                // and from 8 also to 12, since a terminator on a boundary takes up a whole word.
                pos = (pos + 4) & ~static_cast<size_t>(3);
                if (pos > size) return false;
                break;
            }
            if (size - pos < 2) return false;
            size_t len = p[pos + 1];
            // The two bytes of type and length were checked just above, so this compares the
            // item's text with what is really left.
            if (size - pos - 2 < len) return false;
            // Type 1 is CNAME; other items are stepped over. If a chunk carries several, the last
            // one stays.
            if (type == 1) {
                // Sized, then moved in with the library's copy (the buffer of a CNAME as long as
                // the one before is reused as it is).
                chunk.cname.resize(len);
                std::memmove(chunk.cname.data(), p + pos + 2, len);
                cname = true;
            }
            pos += 2 + len;
        }
    }
    return true;
}

bool readBye(const uint8_t* p, size_t size, size_t count, RtcpBye& out) {
    // The slot may come from an earlier compound, and the reason is optional, so both fields are
    // emptied before anything can fail.
    out.ssrcs.clear();
    out.reason.clear();
    if (count * 4 > size) return false;
    for (size_t i = 0; i < count; ++i) out.ssrcs.push_back(read32(p + i * 4));
    size_t pos = count * 4;
    // Bytes after the SSRCs mean a reason is present: one length byte, then the text. What follows
    // the text is padding and is not looked at.
    if (pos < size) {
        size_t len = p[pos];
        if (size - pos - 1 < len) return false;
        out.reason.assign(reinterpret_cast<const char*>(p + pos + 1), len);
    }
    return true;
}

// The body of a PSFB FMT 15 message after the two SSRCs.
void readAfb(const uint8_t* p, size_t size, uint32_t sender, uint32_t media, RtcpPacketInformation& info) {
    if (size < 4) {
        ++info.skipped;
        return;
    }
    if (std::memcmp(p, "REMB", 4) == 0) {
        if (size < 8) {
            ++info.skipped;
            return;
        }
        size_t n = p[4];
        // The exponent is the top 6 bits of this byte and the mantissa the remaining 18 bits.
        // Bytes 0B D0 90 give exponent 2 and mantissa 250000, so 1000000 bit/s.
        uint32_t exp = p[5] >> 2;
        uint64_t mantissa = (static_cast<uint64_t>(p[5] & 0x03) << 16) | read16(p + 6);
        uint64_t bps = mantissa << exp;
        // The exponent can reach 63, so the shift may push bits out of the 64; shifting back and
        // comparing detects that.
        if ((bps >> exp) != mantissa || n * 4 > size - 8) {  // overflow, or SSRCs beyond the message
            ++info.skipped;
            return;
        }
        info.hasRemb = true;
        info.remb.senderSsrc = sender;
        info.remb.bitrateBps = bps;
        // A longer SSRC list does not void the message: the first ones are kept and the bitrate
        // still counts.
        size_t kept = std::min(n, kRtcpMaxRembSsrcs);
        if (info.remb.ssrcs.size() != kept) info.remb.ssrcs.resize(kept);
        for (size_t i = 0; i < kept; ++i) info.remb.ssrcs[i] = read32(p + 8 + i * 4);
        return;
    }
    if (std::memcmp(p, "ESMB", 4) == 0) {
        if (size - 4 < kRtcpEsmbItemBytes) {  // an item cut short ends the message
            ++info.skipped;
            return;
        }
        const uint8_t* item = p + 4;
        (void)read32(item);  // item bytes 0-3: read and not used
        info.hasEsmb = true;
        info.esmb = RtcpEsmb{sender, media, read32(item + 4)};
        return;
    }
    ++info.skipped;
}

}  // namespace

// Returns true once one block header has been accepted, even if that block's body or a later block
// turns out bad; callers who need a clean compound must look at `malformed` too.
bool parseRtcpCompound(const uint8_t* data, size_t size, RtcpPacketInformation& out) {
    // The lists keep their buffers from the compound read before; the counts say what is new.
    size_t nSr = 0, nRr = 0, nSdes = 0, nBye = 0, nPli = 0, nFir = 0, nNack = 0;
    out.hasRemb = false;
    out.hasEsmb = false;
    out.packets = 0;
    out.skipped = 0;
    out.malformed = false;
    out.nackListCut = false;
    // Input that cannot be a compound reads as nothing (the walk below does not start).
    bool readable = data && size >= kHeaderBytes && size <= kRtcpMaxCompoundBytes * 2;
    // With size 0 the loop is never entered, so a null `data` is not dereferenced, and the code
    // after the loop reports the failure and empties the lists.
    if (!readable) size = 0;
    size_t pos = 0;
    size_t nackCount = 0;
    // One to three bytes left at the end are too few for a header and are ignored without marking
    // the compound malformed.
    while (size - pos >= kHeaderBytes) {
        const uint8_t* h = data + pos;
        // The top two bits are the RTCP version, which has to be 2.
        if ((h[0] >> 6) != 2) {
            out.malformed = true;
            break;
        }
        // The length field counts 32-bit words less one, so 6 means 28 bytes. The result is at
        // least 4, which keeps the walk moving forward.
        size_t blockBytes = (static_cast<size_t>(read16(h + 2)) + 1) * 4;
        if (blockBytes > size - pos) {
            out.malformed = true;
            break;
        }
        if (out.packets >= kRtcpMaxPacketsPerCompound) {
            // Adds one for the whole remainder, however many blocks are left.
            ++out.skipped;
            break;
        }
        ++out.packets;
        pos += blockBytes;
        bool padding = (h[0] & 0x20) != 0;
        uint8_t count = h[0] & 0x1f;
        uint8_t type = h[1];
        const uint8_t* body = h + kHeaderBytes;
        size_t bodyBytes = blockBytes - kHeaderBytes;
        if (padding) {
            // The last byte of a padded block gives the number of padding bytes, itself included.
            // Zero is therefore invalid, and so is padding that would reach into the header.
            size_t pad = bodyBytes > 0 ? h[blockBytes - 1] : 0;
            if (pad == 0 || pad > bodyBytes) {
                out.malformed = true;
                break;
            }
            bodyBytes -= pad;
        }
        bool ok = true;
        switch (type) {
            case kRtcpSr: {
                if (bodyBytes < 24) {
                    ok = false;
                    break;
                }
                RtcpSenderReport& sr = nextSlot(out.senderReports, nSr);
                sr.senderSsrc = read32(body);
                // Seconds are in the high 32 bits, the fraction in the low 32.
                sr.ntp = (static_cast<uint64_t>(read32(body + 4)) << 32) | read32(body + 8);
                sr.rtpTimestamp = read32(body + 12);
                sr.packetCount = read32(body + 16);
                sr.octetCount = read32(body + 20);
                ok = readReportBlocks(body + 24, bodyBytes - 24, count, sr.reports);
                // Gives the slot back, so the half-filled report is cut off with the stale
                // elements at the end.
                if (!ok) --nSr;
                break;
            }
            case kRtcpRr: {
                if (bodyBytes < 4) {
                    ok = false;
                    break;
                }
                RtcpReceiverReport& rr = nextSlot(out.receiverReports, nRr);
                rr.senderSsrc = read32(body);
                ok = readReportBlocks(body + 4, bodyBytes - 4, count, rr.reports);
                if (!ok) --nRr;
                break;
            }
            case kRtcpSdes: {
                // One SDES block can take several slots, so a failure returns to the count from
                // before the block and drops its complete chunks as well.
                size_t before = nSdes;
                ok = readSdes(body, bodyBytes, count, out.sdes, nSdes);
                if (!ok) nSdes = before;
                break;
            }
            case kRtcpBye: {
                ok = readBye(body, bodyBytes, count, nextSlot(out.byes, nBye));
                if (!ok) --nBye;
                break;
            }
            case kRtcpRtpfb:
            case kRtcpPsfb: {
                // Both feedback types begin with the sender's and the media SSRC; the rest depends
                // on the format, which sits in the header's count bits.
                if (bodyBytes < 8) {
                    ok = false;
                    break;
                }
                uint32_t sender = read32(body);
                uint32_t media = read32(body + 4);
                const uint8_t* fci = body + 8;
                size_t fciBytes = bodyBytes - 8;
                if (type == kRtcpRtpfb && count == kRtcpFmtNack) {
                    RtcpNack& nack = nextSlot(out.nacks, nNack);
                    nack.senderSsrc = sender;
                    nack.mediaSsrc = media;
                    nack.sequenceNumbers.clear();
                    for (size_t i = 0; i + 4 <= fciBytes; i += 4) {
                        uint16_t pid = read16(fci + i);
                        uint16_t blp = read16(fci + i + 2);
                        // The PID itself, then one number per set bit of the BLP.
                        uint32_t bits = (static_cast<uint32_t>(blp) << 1) | 1u;
                        // With PID 100 and BLP 0x0005, `bits` is binary 1011 and yields 100, 101
                        // and 103. The sum is cut to 16 bits, so numbers run on from 65535 to 0.
                        while (bits) {
                            // The limit is shared by all NACK blocks of the compound. The break
                            // leaves the inner loop alone; later entries then stop here at once
                            // and add nothing.
                            if (nackCount >= kRtcpMaxNackSequenceNumbers) {
                                out.nackListCut = true;
                                break;
                            }
                            int bit = __builtin_ctz(bits);
                            // Clears the lowest set bit, the one just taken.
                            bits &= bits - 1;
                            nack.sequenceNumbers.push_back(static_cast<uint16_t>(pid + bit));
                            ++nackCount;
                        }
                    }
                } else if (type == kRtcpPsfb && count == kRtcpFmtPli) {
                    nextSlot(out.plis, nPli) = RtcpPli{sender, media};
                } else if (type == kRtcpPsfb && count == kRtcpFmtFir) {
                    RtcpFir& fir = nextSlot(out.firs, nFir);
                    fir.senderSsrc = sender;
                    fir.entries.clear();
                    // An entry is 8 bytes: SSRC, sequence number and three reserved bytes. A
                    // partial entry at the end is ignored, as are entries past the cap.
                    for (size_t i = 0; i + 8 <= fciBytes && fir.entries.size() < kRtcpMaxFirEntries; i += 8)
                        fir.entries.push_back(RtcpFirEntry{read32(fci + i), fci[i + 4]});
                } else if (type == kRtcpPsfb && count == kRtcpFmtAfb) {
                    readAfb(fci, fciBytes, sender, media, out);
                } else {
                    // An unknown feedback format is passed over without harm, since the header's
                    // length already gave the start of the next block.
                    ++out.skipped;
                }
                break;
            }
            default: ++out.skipped; break;
        }
        if (!ok) {
            out.malformed = true;
            break;
        }
    }
    bool ok = out.packets > 0;
    if (!ok) {
        out.malformed = true;
        out.hasRemb = out.hasEsmb = false;
        nSr = nRr = nSdes = nBye = nPli = nFir = nNack = 0;
    }
    // Cutting waits until here because shrinking destroys elements along with the buffers that the
    // walk could still reuse.
    keepFirst(out.senderReports, nSr);
    keepFirst(out.receiverReports, nRr);
    keepFirst(out.sdes, nSdes);
    keepFirst(out.byes, nBye);
    keepFirst(out.plis, nPli);
    keepFirst(out.firs, nFir);
    keepFirst(out.nacks, nNack);
    // The bitrate and sender of an earlier REMB stay in place, so they mean something only while
    // `hasRemb` is set; the same goes for `esmb` and `hasEsmb`.
    if (!out.hasRemb) out.remb.ssrcs.clear();
    return ok;
}

// Builder --------------------------------------------------------------------------------------

namespace {

// Starts a block: the header with a placeholder length; `finish` fills the length after padding
// the body to a word boundary.
size_t begin(std::vector<uint8_t>& b, uint8_t count, uint8_t type) {
    // Returns an offset, not a pointer, because the vector may reallocate while the body is
    // written. 0x80 sets version 2 with the padding bit clear.
    size_t start = b.size();
    put8(b, static_cast<uint8_t>(0x80 | (count & 0x1f)));
    put8(b, type);
    put16(b, 0);
    return start;
}

void finish(std::vector<uint8_t>& b, size_t start) {
    while ((b.size() - start) % 4) b.push_back(0);
    // The length excludes the first word: a receiver report without blocks has 8 bytes and gets
    // length 1.
    uint16_t words = static_cast<uint16_t>((b.size() - start) / 4 - 1);
    b[start + 2] = static_cast<uint8_t>(words >> 8);
    b[start + 3] = static_cast<uint8_t>(words);
}

void putReportBlock(std::vector<uint8_t>& b, const RtcpReportBlock& r) {
    put32(b, r.sourceSsrc);
    put8(b, r.fractionLost);
    // Clamped to the signed 24-bit range first, because masking alone could turn a large loss into
    // a negative one. After the mask, -1 goes out as 0xFFFFFF.
    int32_t lost = std::clamp<int32_t>(r.cumulativeLost, -0x800000, 0x7FFFFF);
    put24(b, static_cast<uint32_t>(lost) & 0xFFFFFF);
    put32(b, r.extendedHighestSequence);
    put32(b, r.jitter);
    put32(b, r.lastSr);
    put32(b, r.delaySinceLastSr);
}

}  // namespace

bool RtcpBuilder::append(const std::vector<uint8_t>& packet) {
    // All or nothing: a block that would take the compound past the cap is refused and the bytes
    // already there stay valid.
    if (bytes_.size() + packet.size() > kRtcpMaxCompoundBytes) return false;
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    return true;
}

bool RtcpBuilder::addSenderReport(const RtcpSenderReport& sr) {
    // The header has five bits for the count; 32 blocks would be written as 0.
    if (sr.reports.size() > kRtcpMaxReportBlocks) return false;
    std::vector<uint8_t> b;
    size_t s = begin(b, static_cast<uint8_t>(sr.reports.size()), kRtcpSr);
    put32(b, sr.senderSsrc);
    put32(b, static_cast<uint32_t>(sr.ntp >> 32));
    put32(b, static_cast<uint32_t>(sr.ntp));
    put32(b, sr.rtpTimestamp);
    put32(b, sr.packetCount);
    put32(b, sr.octetCount);
    for (const auto& r : sr.reports) putReportBlock(b, r);
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addReceiverReport(const RtcpReceiverReport& rr) {
    if (rr.reports.size() > kRtcpMaxReportBlocks) return false;
    std::vector<uint8_t> b;
    size_t s = begin(b, static_cast<uint8_t>(rr.reports.size()), kRtcpRr);
    put32(b, rr.senderSsrc);
    for (const auto& r : rr.reports) putReportBlock(b, r);
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addSdes(const std::vector<RtcpSdesChunk>& chunks) {
    if (chunks.empty() || chunks.size() > kRtcpMaxSdesChunks) return false;
    std::vector<uint8_t> b;
    size_t s = begin(b, static_cast<uint8_t>(chunks.size()), kRtcpSdes);
    for (const auto& c : chunks) {
        // The text length must fit one byte. Returning here discards the chunks already written,
        // as they are still in the local vector.
        if (c.cname.size() > 255) return false;
        // Padding is counted from the chunk's start. A 3-byte CNAME gives 4 + 2 + 3 = 9 bytes, 10
        // with the end item, and 12 after padding.
        size_t chunkStart = b.size();
        put32(b, c.ssrc);
        put8(b, 1);
        put8(b, static_cast<uint8_t>(c.cname.size()));
        b.insert(b.end(), c.cname.begin(), c.cname.end());
        // The end item (at least one zero byte), then padding to a word.
        b.push_back(0);
        while ((b.size() - chunkStart) % 4) b.push_back(0);
    }
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addBye(const RtcpBye& bye) {
    // Limits set by the five-bit count and the one-byte reason length.
    if (bye.ssrcs.size() > 31 || bye.reason.size() > 255) return false;
    std::vector<uint8_t> b;
    size_t s = begin(b, static_cast<uint8_t>(bye.ssrcs.size()), kRtcpBye);
    for (uint32_t ssrc : bye.ssrcs) put32(b, ssrc);
    // Without a reason its length byte is left out too, and the reader takes the missing bytes as
    // an empty reason.
    if (!bye.reason.empty()) {
        put8(b, static_cast<uint8_t>(bye.reason.size()));
        b.insert(b.end(), bye.reason.begin(), bye.reason.end());
    }
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addPli(const RtcpPli& pli) {
    std::vector<uint8_t> b;
    size_t s = begin(b, kRtcpFmtPli, kRtcpPsfb);
    put32(b, pli.senderSsrc);
    put32(b, pli.mediaSsrc);
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addFir(const RtcpFir& fir) {
    if (fir.entries.empty() || fir.entries.size() > kRtcpMaxFirEntries) return false;
    std::vector<uint8_t> b;
    size_t s = begin(b, kRtcpFmtFir, kRtcpPsfb);
    put32(b, fir.senderSsrc);
    put32(b, 0);  // media source: unused in FIR
    for (const auto& e : fir.entries) {
        put32(b, e.ssrc);
        put8(b, e.sequenceNumber);
        put24(b, 0);
    }
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addNack(const RtcpNack& nack) {
    // Longer lists are refused, not split. Widely spread numbers can also fail in `append`, as
    // each may need its own 4-byte entry.
    if (nack.sequenceNumbers.empty() || nack.sequenceNumbers.size() > kRtcpMaxNackSequenceNumbers) return false;
    // Sorted in wrap-around order starting from the first one given.
    std::vector<uint16_t> seqs = nack.sequenceNumbers;
    uint16_t base = seqs.front();
    // A 16-bit difference below 0x8000 means `v` is not newer than `base`. From 2, 65534, 1 the
    // base moves to 65534. This relies on the numbers lying within half the sequence range of each
    // other.
    for (uint16_t v : seqs)
        if (static_cast<uint16_t>(base - v) < 0x8000) base = v;  // the oldest
    // Sorts by distance from the oldest, which puts that example in the order 65534, 1, 2; a plain
    // comparison would split the run at the wrap.
    std::sort(seqs.begin(), seqs.end(), [base](uint16_t a, uint16_t b) {
        return static_cast<uint16_t>(a - base) < static_cast<uint16_t>(b - base);
    });
    // Duplicates are neighbours after the sort. One left in would have distance 0 below and start
    // a needless second entry.
    seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
    std::vector<uint8_t> b;
    size_t s = begin(b, kRtcpFmtNack, kRtcpRtpfb);
    put32(b, nack.senderSsrc);
    put32(b, nack.mediaSsrc);
    size_t i = 0;
    while (i < seqs.size()) {
        uint16_t pid = seqs[i++];
        uint16_t blp = 0;
        while (i < seqs.size()) {
            uint16_t d = static_cast<uint16_t>(seqs[i] - pid);
            // An entry covers its PID and the 16 numbers after it. 100, 101, 103 and 117 become
            // PID 100 with BLP 0x0005, then PID 117 with an empty BLP, since 117 is 17 away.
            if (d < 1 || d > 16) break;
            blp |= static_cast<uint16_t>(1u << (d - 1));
            ++i;
        }
        put16(b, pid);
        put16(b, blp);
    }
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addRemb(const RtcpRemb& remb) {
    if (remb.ssrcs.size() > kRtcpMaxRembSsrcs) return false;
    uint64_t mantissa = remb.bitrateBps;
    uint8_t exp = 0;
    // Halves the bitrate until it fits 18 bits, rounding down, so the value sent is never above
    // the one given. 1000000 becomes 250000 with exponent 2.
    while (mantissa > 0x3FFFF) {
        mantissa >>= 1;
        ++exp;
    }
    if (exp > 63) return false;
    std::vector<uint8_t> b;
    size_t s = begin(b, kRtcpFmtAfb, kRtcpPsfb);
    put32(b, remb.senderSsrc);
    // The media SSRC is zero in a REMB; the streams it applies to are listed after the bitrate.
    put32(b, 0);
    b.insert(b.end(), {'R', 'E', 'M', 'B'});
    put8(b, static_cast<uint8_t>(remb.ssrcs.size()));
    // The exponent shares this byte with the mantissa's top two bits; the low 16 follow.
    put8(b, static_cast<uint8_t>((exp << 2) | ((mantissa >> 16) & 0x03)));
    put16(b, static_cast<uint16_t>(mantissa));
    for (uint32_t ssrc : remb.ssrcs) put32(b, ssrc);
    finish(b, s);
    return append(b);
}

bool RtcpBuilder::addEsmb(const RtcpEsmb& esmb) {
    std::vector<uint8_t> b;
    size_t s = begin(b, kRtcpFmtAfb, kRtcpPsfb);
    put32(b, esmb.senderSsrc);
    put32(b, esmb.mediaSsrc);
    b.insert(b.end(), {'E', 'S', 'M', 'B'});
    put32(b, 0);                // item bytes 0-3
    put32(b, esmb.bitrateBps);  // item bytes 4-7
    // Fills the item up to `kRtcpEsmbItemBytes`; `readAfb` skips a shorter one.
    b.insert(b.end(), 12, 0);   // item bytes 8-19
    finish(b, s);
    return append(b);
}

// Converts Unix milliseconds to the 64-bit NTP format of sender reports, for times from 1970 on.
uint64_t ntpFromWallMs(int64_t wallMs) {
    constexpr uint64_t kNtpEpochOffsetSeconds = 2208988800ULL;  // 1900 -> 1970
    uint64_t seconds = static_cast<uint64_t>(wallMs / 1000) + kNtpEpochOffsetSeconds;
    // Scales the milliseconds to units of 1/2^32 second: 500 becomes 0x80000000. Shifting before
    // dividing keeps the precision, and a remainder below 1000 leaves room for it in 64 bits.
    uint64_t fraction = (static_cast<uint64_t>(wallMs % 1000) << 32) / 1000;
    return (seconds << 32) | fraction;
}

}  // namespace quorvel::engine
