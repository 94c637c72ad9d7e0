#pragma once
// RTCP (RFC 3550, 4585, 5104) as the engine writes and reads it: sender and receiver reports,
// SDES (CNAME), BYE, and the feedback messages PLI, FIR, generic NACK, REMB and ESMB.
//
// - `RtcpBuilder` appends packets to one compound and returns its bytes.
// - `parseRtcpCompound` reads a received compound into `RtcpPacketInformation`. It is bounded:
//   every block's length word is checked against the bytes left (a block that claims more ends
//   the walk and counts as malformed; blocks read before it are kept), every list is read only
//   as far as its block holds it and is capped (report blocks, SDES chunks, NACK sequence
//   numbers, FIR entries, REMB SSRCs), and a compound holds at most kRtcpMaxPacketsPerCompound
//   blocks. Unknown packet types and feedback formats are skipped by their length.
//
// Application-layer feedback (PSFB, FMT 15): after the two SSRCs comes a 4-byte identifier.
// "REMB" is followed by the REMB item (SSRC count, 6-bit exponent, 18-bit mantissa, SSRCs);
// "ESMB" by one 20-byte item whose bytes 4-7 are the suggested maximum send bitrate (bits per
// second, big-endian). With fewer than 4 bytes for the identifier, another identifier, or fewer
// than 20 bytes for the ESMB item, the rest of that message is skipped. When a compound carries
// several REMB (or ESMB) messages, the last value wins.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/rtcp/rtcpconstants.h"

namespace quorvel::engine {

// RTCP packet types.
inline constexpr uint8_t kRtcpSr = 200;
inline constexpr uint8_t kRtcpRr = 201;
inline constexpr uint8_t kRtcpSdes = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpApp = 204;
inline constexpr uint8_t kRtcpRtpfb = 205;
inline constexpr uint8_t kRtcpPsfb = 206;
// Feedback formats.
inline constexpr uint8_t kRtcpFmtNack = 1;
inline constexpr uint8_t kRtcpFmtPli = 1;
inline constexpr uint8_t kRtcpFmtFir = 4;
inline constexpr uint8_t kRtcpFmtAfb = 15;

struct RtcpReportBlock {
    uint32_t sourceSsrc = 0;
    uint8_t fractionLost = 0;      // of 256
    int32_t cumulativeLost = 0;    // 24-bit signed on the wire
    uint32_t extendedHighestSequence = 0;
    uint32_t jitter = 0;           // RTP timestamp units
    uint32_t lastSr = 0;           // middle 32 bits of the last SR's NTP time
    uint32_t delaySinceLastSr = 0; // 1/65536 s
};

struct RtcpSenderReport {
    uint32_t senderSsrc = 0;
    uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    std::vector<RtcpReportBlock> reports;
};

struct RtcpReceiverReport {
    uint32_t senderSsrc = 0;
    std::vector<RtcpReportBlock> reports;
};

struct RtcpSdesChunk {
    uint32_t ssrc = 0;
    std::string cname;  // the CNAME item (other items are skipped)
};

struct RtcpBye {
    std::vector<uint32_t> ssrcs;
    std::string reason;
};

struct RtcpPli {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
};

struct RtcpFirEntry {
    uint32_t ssrc = 0;
    uint8_t sequenceNumber = 0;
};

struct RtcpFir {
    uint32_t senderSsrc = 0;
    std::vector<RtcpFirEntry> entries;
};

struct RtcpNack {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    std::vector<uint16_t> sequenceNumbers;  // expanded from PID/BLP pairs, in wire order
};

struct RtcpRemb {
    uint32_t senderSsrc = 0;
    uint64_t bitrateBps = 0;
    std::vector<uint32_t> ssrcs;
};

struct RtcpEsmb {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    uint32_t bitrateBps = 0;
};

// What one compound said, in the order of its blocks within each kind.
struct RtcpPacketInformation {
    std::vector<RtcpSenderReport> senderReports;
    std::vector<RtcpReceiverReport> receiverReports;
    std::vector<RtcpSdesChunk> sdes;
    std::vector<RtcpBye> byes;
    std::vector<RtcpPli> plis;
    std::vector<RtcpFir> firs;
    std::vector<RtcpNack> nacks;
    bool hasRemb = false;
    RtcpRemb remb;  // the last REMB of the compound
    bool hasEsmb = false;
    RtcpEsmb esmb;  // the last ESMB of the compound
    size_t packets = 0;        // blocks read (known and skipped ones)
    size_t skipped = 0;        // blocks of unknown type or format, and feedback messages cut short
    bool malformed = false;    // a block broke its bounds; the walk ended there
    bool nackListCut = false;  // more NACKed sequence numbers than kRtcpMaxNackSequenceNumbers
};

// Reads one compound. Returns false when nothing could be read (too short, bad version, first
// block's length beyond the input); `out` then holds nothing.
bool parseRtcpCompound(const uint8_t* data, size_t size, RtcpPacketInformation& out);

// Appends packets to one compound. Each add returns false (and writes nothing) when the packet
// would break a list cap or kRtcpMaxCompoundBytes.
class RtcpBuilder {
public:
    bool addSenderReport(const RtcpSenderReport& sr);
    bool addReceiverReport(const RtcpReceiverReport& rr);
    bool addSdes(const std::vector<RtcpSdesChunk>& chunks);
    bool addBye(const RtcpBye& bye);
    bool addPli(const RtcpPli& pli);
    bool addFir(const RtcpFir& fir);
    // Sequence numbers are packed into PID/BLP pairs (sorted, duplicates dropped).
    bool addNack(const RtcpNack& nack);
    bool addRemb(const RtcpRemb& remb);
    bool addEsmb(const RtcpEsmb& esmb);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }
    bool empty() const { return bytes_.empty(); }

private:
    bool append(const std::vector<uint8_t>& packet);
    std::vector<uint8_t> bytes_;
};

// NTP time (32.32) of a wall time in milliseconds since 1970, and the middle 32 bits of it.
uint64_t ntpFromWallMs(int64_t wallMs);
inline uint32_t ntpMiddle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace quorvel::engine
