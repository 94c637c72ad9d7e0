// Resends of a video send stream towards a peer that took no RTX (RFC 4585): a NACKed packet goes
// out again as itself, through the same SRTP session as the media.

#include <gtest/gtest.h>

#include <mutex>

#include "engine/base/xmediaconfig.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/rtp/rtppacket.h"
#include "engine/srtp/srtpsession.h"
#include "engine/video/videosendstream.h"
#include "tests/engine/videostream_test_util.h"

namespace quorvel::engine {
namespace {

// The same SSRC, sequence number and bytes: SRTP protects it to the very packet sent first (a copy
// differing in anything would reuse that packet's key stream), and the receiver, which lost the
// first one, takes it.
TEST(VideoResendWithoutRtx, NackedPacketGoesOutAgainAsItselfUnderSrtp) {
    resetMediaConfigForTests();
    constexpr int kWidth = 640, kHeight = 480;
    const std::vector<uint8_t> keySalt1(28, 1), keySalt2(28, 2);
    SrtpSession senderSrtp, receiverSrtp;
    ASSERT_TRUE(senderSrtp.start(SrtpProfile::AeadAes128Gcm, keySalt1, keySalt2));
    ASSERT_TRUE(receiverSrtp.start(SrtpProfile::AeadAes128Gcm, keySalt2, keySalt1));
    struct Sent {
        std::vector<uint8_t> plain;
        std::vector<uint8_t> wire;
        SrtpResult result;
        bool marker;
    };
    std::mutex m;
    std::vector<Sent> media;
    VideoSendConfig sc;
    sc.ssrc = 0x1111;  // no RTX SSRC: the peer did not take RTX
    sc.cname = "sender";
    sc.absSendTimeId = 3;
    sc.send = [&](std::vector<uint8_t> p) {
        if (RtpDemuxer::isRtcp(p.data(), p.size())) return;
        auto parsed = RtpPacket::parse(p);
        ASSERT_TRUE(parsed);
        std::lock_guard<std::mutex> lock(m);
        Sent s{p, p, SrtpResult::Failed, parsed->marker()};
        s.result = senderSrtp.protectRtp(s.wire);
        media.push_back(std::move(s));
    };
    auto send = VideoSendStream::create(sc, kWidth, kHeight);
    ASSERT_TRUE(send);
    send->input()->renderFrame(test::sequenceFrame(kWidth, kHeight, 0));
    // The key frame went out whole (several packets, the last one marked).
    ASSERT_TRUE(test::eventuallyTrue([&] {
        std::lock_guard<std::mutex> lock(m);
        return !media.empty() && media.back().marker;
    }));
    std::vector<Sent> first;
    {
        std::lock_guard<std::mutex> lock(m);
        first = media;
    }
    ASSERT_GE(first.size(), 3u);
    const size_t lost = 1;
    for (size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i].result, SrtpResult::Ok) << i;
        if (i == lost) continue;
        auto p = first[i].wire;
        ASSERT_EQ(receiverSrtp.unprotectRtp(p), SrtpResult::Ok) << i;
    }
    auto lostPacket = RtpPacket::parse(first[lost].plain);
    ASSERT_TRUE(lostPacket);

    send->OnReceivedNack({lostPacket->sequenceNumber()});
    Sent resend;
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(media.size(), first.size() + 1);
        resend = media.back();
    }
    EXPECT_EQ(send->stats().packetsResent, 1u);
    ASSERT_EQ(resend.result, SrtpResult::Ok);
    EXPECT_EQ(resend.plain, first[lost].plain);
    EXPECT_EQ(resend.wire, first[lost].wire);
    auto received = resend.wire;
    ASSERT_EQ(receiverSrtp.unprotectRtp(received), SrtpResult::Ok);
    EXPECT_EQ(received, first[lost].plain);
    send->stop();
}

}  // namespace
}  // namespace quorvel::engine
