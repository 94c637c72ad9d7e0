// The video receive stream's REMB: the delay trend of the incoming packets, through a bottleneck
// simulated on the manual media clock, decides the bitrate it asks the sender for.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/rtp/rtppacket.h"
#include "engine/video/videoreceivestream.h"

namespace quorvel::engine {
namespace {

constexpr uint32_t kRembMediaSsrc = 0x1111;
constexpr uint32_t kRembLocalSsrc = 0x2222;
constexpr uint8_t kRembAbsId = 3;

struct RembRun {
    std::vector<uint64_t> rembs;
    std::vector<uint32_t> rembSsrcs;
};

// `sendKbps` of 30 fps video into a FIFO link of `capacityKbps`, for `seconds`.
RembRun runRembPath(bool sendRemb, bool absSendTime, int sendKbps, int capacityKbps, int seconds) {
    ScopedManualMediaClock clock;
    RembRun run;
    std::mutex m;
    VideoReceiveConfig rc;
    rc.remoteSsrc = kRembMediaSsrc;
    rc.localSsrc = kRembLocalSsrc;
    rc.cname = "receiver";
    rc.sendRemb = sendRemb;
    rc.absSendTimeId = absSendTime ? kRembAbsId : 0;
    rc.sendRtcp = [&](std::vector<uint8_t> p) {
        RtcpPacketInformation info;
        if (!parseRtcpCompound(p.data(), p.size(), info) || !info.hasRemb) return;
        std::lock_guard<std::mutex> lock(m);
        run.rembs.push_back(info.remb.bitrateBps);
        run.rembSsrcs = info.remb.ssrcs;
    };
    auto recv = VideoReceiveStream::create(rc);
    EXPECT_TRUE(recv);
    if (!recv) return run;
    const int64_t start = MediaClock::steadyMs();
    const int frameBytes = sendKbps * 1000 / 8 / 30;
    const int packets = (frameBytes + 1099) / 1100;
    double linkFreeMs = 0;
    uint16_t seq = 100;
    for (int frame = 0; frame < seconds * 30; ++frame) {
        const double sendMs = frame * 1000.0 / 30;
        for (int p = 0; p < packets; ++p) {
            const int bytes = frameBytes / packets;
            RtpPacket packet;
            packet.setPayloadType(100);
            packet.setSsrc(kRembMediaSsrc);
            packet.setSequenceNumber(seq++);
            packet.setTimestamp(static_cast<uint32_t>(frame * 3000));
            packet.setMarker(p == packets - 1);
            if (absSendTime) packet.setAbsSendTime(kRembAbsId, absSendTimeFromMs(start + static_cast<int64_t>(sendMs)));
            std::vector<uint8_t> payload(static_cast<size_t>(bytes), 0x01);
            payload[0] = p == 0 ? 0x10 : 0x00;  // VP8 descriptor; an inter frame (no key frame needed here)
            packet.setPayload(std::move(payload));
            linkFreeMs = std::max(linkFreeMs, sendMs) + bytes * 8.0 / capacityKbps;
            const int64_t arrival = start + 20 + static_cast<int64_t>(linkFreeMs);
            if (arrival > MediaClock::steadyMs()) clock->advanceMs(arrival - MediaClock::steadyMs());
            recv->onRtp(packet);
        }
    }
    recv->stop();
    return run;
}

TEST(VideoReceiveRemb, RembFollowsTheDelayTrend) {
    struct Row {
        const char* name;
        bool absSendTime;
    };
    for (const Row& row : {Row{"rtp timestamps", false}, Row{"abs-send-time", true}}) {
        SCOPED_TRACE(row.name);
        // 500 kbps through 2 Mbps: about what arrives, asked for once a second.
        const RembRun calm = runRembPath(true, row.absSendTime, 500, 2000, 12);
        ASSERT_GE(calm.rembs.size(), 3u);
        EXPECT_LE(calm.rembs.size(), 9u);
        EXPECT_EQ(calm.rembSsrcs, std::vector<uint32_t>{kRembMediaSsrc});
        for (uint64_t bps : calm.rembs) {
            EXPECT_GE(bps, 450000u);
            EXPECT_LE(bps, 800000u);
        }
        // 1 Mbps into 600 kbps: the REMB falls below the link's rate.
        const RembRun congested = runRembPath(true, row.absSendTime, 1000, 600, 12);
        ASSERT_FALSE(congested.rembs.empty());
        EXPECT_LT(congested.rembs.back(), 600000u);
    }
}

TEST(VideoReceiveRemb, NoRembUnlessAsked) {
    const RembRun off = runRembPath(false, false, 1000, 600, 8);
    EXPECT_TRUE(off.rembs.empty());
}

}  // namespace
}  // namespace quorvel::engine
