// The RTCP compound parser with hostile compounds: it never reads beyond the input, every list
// stays within its cap, and what it read writes back through the builder and reads again to the
// same values.

#include <cstdint>

#include "engine/rtcp/rtcppacket.h"
#include "engine/rtcp/rtcpreceiver.h"
#include "fuzz/fuzz_support.h"

using namespace quorvel::engine;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtcpPacketInformation info;
    bool ok = parseRtcpCompound(data, size, info);
    if (!ok) {
        require(info.packets == 0 && info.malformed, "refused compound holds nothing");
        return 0;
    }
    require(info.packets >= 1 && info.packets <= kRtcpMaxPacketsPerCompound, "packet count");
    size_t nacked = 0;
    for (const auto& n : info.nacks) nacked += n.sequenceNumbers.size();
    require(nacked <= kRtcpMaxNackSequenceNumbers, "nack cap");
    for (const auto& sr : info.senderReports) require(sr.reports.size() <= kRtcpMaxReportBlocks, "sr blocks");
    for (const auto& rr : info.receiverReports) require(rr.reports.size() <= kRtcpMaxReportBlocks, "rr blocks");
    for (const auto& f : info.firs) require(f.entries.size() <= kRtcpMaxFirEntries, "fir cap");
    if (info.hasRemb) require(info.remb.ssrcs.size() <= kRtcpMaxRembSsrcs, "remb cap");

    // Written back and read again, the values stay.
    RtcpBuilder b;
    if (info.hasEsmb && b.addEsmb(info.esmb)) {
        RtcpPacketInformation again;
        require(parseRtcpCompound(b.bytes().data(), b.bytes().size(), again), "esmb rereads");
        require(again.hasEsmb && again.esmb.bitrateBps == info.esmb.bitrateBps, "esmb value");
    }
    for (const auto& rr : info.receiverReports) {
        RtcpBuilder one;
        if (!one.addReceiverReport(rr)) continue;
        RtcpPacketInformation again;
        require(parseRtcpCompound(one.bytes().data(), one.bytes().size(), again), "rr rereads");
        require(again.receiverReports.size() == 1 && again.receiverReports[0].reports.size() == rr.reports.size(), "rr blocks");
        for (size_t i = 0; i < rr.reports.size(); ++i)
            require(again.receiverReports[0].reports[i].cumulativeLost == rr.reports[i].cumulativeLost, "rr lost");
    }

    // The receiver takes the same bytes without trouble.
    RtcpReceiver receiver({1, 2});
    receiver.incoming(data, size, 1000, ntpFromWallMs(1700000000000));
    return 0;
}
