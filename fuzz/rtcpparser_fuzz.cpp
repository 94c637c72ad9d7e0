// The RTCP compound parser with hostile compounds: it never reads beyond the input, every list
// stays within its cap, what it read writes back through the builder and reads again to the same
// values, and information that held another compound before (whose lists are reused) reads the
// input exactly as fresh information does.

#include <cstdint>

#include "engine/rtcp/rtcppacket.h"
#include "engine/rtcp/rtcpreceiver.h"
#include "fuzz/fuzz_support.h"

using namespace quorvel::engine;
using quorvel::fuzz::require;

namespace {

// Compares position by position, so the same blocks in another order count as different. The size
// check comes first because the loop indexes b with a's range.
bool sameBlocks(const std::vector<RtcpReportBlock>& a, const std::vector<RtcpReportBlock>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.sourceSsrc != y.sourceSsrc || x.fractionLost != y.fractionLost || x.cumulativeLost != y.cumulativeLost ||
            x.extendedHighestSequence != y.extendedHighestSequence || x.jitter != y.jitter || x.lastSr != y.lastSr ||
            x.delaySinceLastSr != y.delaySinceLastSr)
            return false;
    }
    return true;
}

// Compares two parse results field by field, stopping at the first difference. All seven list
// sizes are compared up front, since each later loop runs over a's list and reads b at the same
// index.
bool same(const RtcpPacketInformation& a, const RtcpPacketInformation& b) {
    if (a.senderReports.size() != b.senderReports.size() || a.receiverReports.size() != b.receiverReports.size() ||
        a.sdes.size() != b.sdes.size() || a.byes.size() != b.byes.size() || a.plis.size() != b.plis.size() ||
        a.firs.size() != b.firs.size() || a.nacks.size() != b.nacks.size())
        return false;
    for (size_t i = 0; i < a.senderReports.size(); ++i) {
        const auto &x = a.senderReports[i], &y = b.senderReports[i];
        if (x.senderSsrc != y.senderSsrc || x.ntp != y.ntp || x.rtpTimestamp != y.rtpTimestamp ||
            x.packetCount != y.packetCount || x.octetCount != y.octetCount || !sameBlocks(x.reports, y.reports))
            return false;
    }
    for (size_t i = 0; i < a.receiverReports.size(); ++i) {
        const auto &x = a.receiverReports[i], &y = b.receiverReports[i];
        if (x.senderSsrc != y.senderSsrc || !sameBlocks(x.reports, y.reports)) return false;
    }
    for (size_t i = 0; i < a.sdes.size(); ++i)
        if (a.sdes[i].ssrc != b.sdes[i].ssrc || a.sdes[i].cname != b.sdes[i].cname) return false;
    for (size_t i = 0; i < a.byes.size(); ++i)
        if (a.byes[i].ssrcs != b.byes[i].ssrcs || a.byes[i].reason != b.byes[i].reason) return false;
    for (size_t i = 0; i < a.plis.size(); ++i)
        if (a.plis[i].senderSsrc != b.plis[i].senderSsrc || a.plis[i].mediaSsrc != b.plis[i].mediaSsrc) return false;
    for (size_t i = 0; i < a.firs.size(); ++i) {
        const auto &x = a.firs[i], &y = b.firs[i];
        if (x.senderSsrc != y.senderSsrc || x.entries.size() != y.entries.size()) return false;
        // The entry counts were found equal just above, so j is valid in both lists.
        for (size_t j = 0; j < x.entries.size(); ++j)
            if (x.entries[j].ssrc != y.entries[j].ssrc || x.entries[j].sequenceNumber != y.entries[j].sequenceNumber)
                return false;
    }
    for (size_t i = 0; i < a.nacks.size(); ++i) {
        const auto &x = a.nacks[i], &y = b.nacks[i];
        if (x.senderSsrc != y.senderSsrc || x.mediaSsrc != y.mediaSsrc || x.sequenceNumbers != y.sequenceNumbers) return false;
    }
    // The SSRC list is compared even when neither side has a REMB, so entries left over from an
    // earlier compound, such as 7, 8, 9 from the rich one, count as a difference. The sender and
    // bitrate are compared only when the flag is set, so old values there are tolerated.
    if (a.hasRemb != b.hasRemb || a.remb.ssrcs != b.remb.ssrcs) return false;
    if (a.hasRemb && (a.remb.senderSsrc != b.remb.senderSsrc || a.remb.bitrateBps != b.remb.bitrateBps)) return false;
    if (a.hasEsmb != b.hasEsmb) return false;
    if (a.hasEsmb && (a.esmb.senderSsrc != b.esmb.senderSsrc || a.esmb.mediaSsrc != b.esmb.mediaSsrc ||
                      a.esmb.bitrateBps != b.esmb.bitrateBps))
        return false;
    return a.packets == b.packets && a.skipped == b.skipped && a.malformed == b.malformed && a.nackListCut == b.nackListCut;
}

// A compound with every kind of list filled, read before the input into reused information.
const std::vector<uint8_t>& richCompound() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid and later inputs reuse the same bytes.
    static const std::vector<uint8_t> bytes = [] {
        RtcpBuilder b;
        RtcpReportBlock block;
        block.sourceSsrc = 9;
        // The loss count is signed, so a negative value takes part as well.
        block.cumulativeLost = -5;
        b.addSenderReport({1, 2, 3, 4, 5, {block, block, block}});
        b.addReceiverReport({6, {block, block}});
        b.addSdes({{1, "a cname longer than a short string"}, {2, "b"}});
        b.addBye({{1, 2}, "bye"});
        b.addPli({1, 2});
        b.addFir({1, {{3, 4}, {5, 6}}});
        // A generic NACK item covers one base number and the 16 after it: 10 takes in 11 and 12,
        // 40 lies beyond that and takes in 41, and 300 needs a third item.
        b.addNack({1, 2, {10, 11, 12, 40, 41, 300}});
        b.addRemb({1, 123456, {7, 8, 9}});
        b.addEsmb({1, 2, 654321});
        return b.take();
    }();
    return bytes;
}

}  // namespace

// The reading into fresh information is the reference for the two reused readings. Those
// comparisons run before the early return, so they hold for refused input too; the caps and the
// write-back are checked only for an accepted compound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtcpPacketInformation info;
    bool ok = parseRtcpCompound(data, size, info);

    // Into information that held the rich compound, and again into the same information: the
    // same result as the fresh reading.
    RtcpPacketInformation reused;
    parseRtcpCompound(richCompound().data(), richCompound().size(), reused);
    // The parse on the left must run before same(), which looks at what that parse stored.
    require(parseRtcpCompound(data, size, reused) == ok && same(reused, info), "reused information reads like fresh");
    // Here the information already holds this very input, so a parser that appended without
    // clearing would turn two receiver reports into four and fail.
    require(parseRtcpCompound(data, size, reused) == ok && same(reused, info), "a second reading reads like the first");

    if (!ok) {
        require(info.packets == 0 && info.malformed, "refused compound holds nothing");
        return 0;
    }
    require(info.packets >= 1 && info.packets <= kRtcpMaxPacketsPerCompound, "packet count");
    // The NACK cap applies to the sum over all NACK packets of the compound: two packets with 30
    // numbers each count as 60. The report block and FIR caps below are per packet instead.
    size_t nacked = 0;
    for (const auto& n : info.nacks) nacked += n.sequenceNumbers.size();
    require(nacked <= kRtcpMaxNackSequenceNumbers, "nack cap");
    for (const auto& sr : info.senderReports) require(sr.reports.size() <= kRtcpMaxReportBlocks, "sr blocks");
    for (const auto& rr : info.receiverReports) require(rr.reports.size() <= kRtcpMaxReportBlocks, "rr blocks");
    for (const auto& f : info.firs) require(f.entries.size() <= kRtcpMaxFirEntries, "fir cap");
    if (info.hasRemb) require(info.remb.ssrcs.size() <= kRtcpMaxRembSsrcs, "remb cap");

    // Written back and read again, the values stay.
    RtcpBuilder b;
    // If the builder declines the value there is nothing to reread, and the round trip is skipped.
    if (info.hasEsmb && b.addEsmb(info.esmb)) {
        RtcpPacketInformation again;
        require(parseRtcpCompound(b.bytes().data(), b.bytes().size(), again), "esmb rereads");
        require(again.hasEsmb && again.esmb.bitrateBps == info.esmb.bitrateBps, "esmb value");
    }
    for (const auto& rr : info.receiverReports) {
        // A new builder for each report, so the reread compound must hold exactly one receiver
        // report.
        RtcpBuilder one;
        if (!one.addReceiverReport(rr)) continue;
        RtcpPacketInformation again;
        require(parseRtcpCompound(one.bytes().data(), one.bytes().size(), again), "rr rereads");
        // The equal block count established here is what lets the loop below index both lists with
        // i.
        require(again.receiverReports.size() == 1 && again.receiverReports[0].reports.size() == rr.reports.size(), "rr blocks");
        for (size_t i = 0; i < rr.reports.size(); ++i)
            require(again.receiverReports[0].reports[i].cumulativeLost == rr.reports[i].cumulativeLost, "rr lost");
    }

    // The receiver takes the same bytes without trouble.
    RtcpReceiver receiver({1, 2});
    // Only accepted compounds get this far. The times are constants, so a run depends on the input
    // bytes alone and a failure can be replayed. Nothing is asserted about the result; the call
    // just has to return.
    receiver.incoming(data, size, 1000, ntpFromWallMs(1700000000000));
    return 0;
}
