// The RTC layer's text rewriting over the real engine's descriptions: what the rewriting makes of
// our offers and answers (codec preference, DTX, bandwidth lines after the mid, start bitrate,
// comfort-noise lines removed, the SSRCs a provisional answer announced) is accepted by the
// engine's parser and set on two engine connections, which then connect and key SRTP.

#include <gtest/gtest.h>

#include "engine/sdp/sdp.h"
#include "media/rtc/sdprewriter.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::media {
namespace {

using namespace quorvel::engine;
using namespace quorvel::engine::testing;

TEST(EngineSdpOverRewriting, RewrittenDescriptionsParseAndConnect) {
    Call c;
    SdpRewriteSettings local;
    local.videoCodec = "VP8";
    local.audioCodec = "opus";
    local.enableDTX = true;
    SdpRewriteSettings remote;
    remote.maxVideoKbps = 800;
    remote.startVideoKbps = 300;
    remote.maxAudioKbps = 40;
    bool remoteDtx = false;

    auto r1 = await([&](auto cb) { c.a->createOffer({}, cb); });
    ASSERT_TRUE(r1.first);
    SessionDescription offer{"offer", SdpRewriter::filterLocalSdp(r1.first->sdp, local, false)};
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setLocalDescription(offer, cb); }), "");
    SessionDescription offerForB{"offer", SdpRewriter::filterRemoteSdp(offer.sdp, remote, remoteDtx)};
    sdp::Description parsed;
    std::string error;
    ASSERT_TRUE(sdp::parse(offerForB.sdp, parsed, &error)) << error;
    ASSERT_NE(parsed.section("video"), nullptr);
    EXPECT_EQ(parsed.section("video")->bandwidthAs, 800);
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(offerForB, cb); }), "");

    // The callee: provisional answer with the SSRCs the changer adds, then the answer with them.
    SDPSsrcChanger changer("ARDAMS", "ARDAMSa0", "ARDAMSv0");
    auto r2 = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(r2.first);
    SessionDescription pr{"pranswer", changer.processPranswer(SdpRewriter::filterLocalSdp(r2.first->sdp, local, remoteDtx))};
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(pr, cb); }), "");
    bool callerDtx = false;
    SessionDescription prForA{"pranswer", SdpRewriter::filterRemoteSdp(pr.sdp, remote, callerDtx)};
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(prForA, cb); }), "");
    auto stream = MediaStream::create("ARDAMS");
    stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
    c.b->addStream(stream);
    auto r3 = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(r3.first);
    SessionDescription answer{"answer", changer.changeSSRC(SdpRewriter::filterLocalSdp(r3.first->sdp, local, remoteDtx))};
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(answer, cb); }), "");
    SessionDescription answerForA{"answer", SdpRewriter::filterRemoteSdp(answer.sdp, remote, callerDtx)};
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(answerForA, cb); }), "");

    // The SSRCs the provisional answer announced are the ones the callee's model sends with.
    sdp::Description prModel;
    ASSERT_TRUE(sdp::parse(pr.sdp, prModel));
    auto model = c.tb().localModel();
    ASSERT_TRUE(model);
    ASSERT_FALSE(prModel.section("audio")->ssrcs.empty());
    ASSERT_FALSE(model->section("audio")->ssrcs.empty());
    EXPECT_EQ(model->section("audio")->ssrcs[0].ssrc, prModel.section("audio")->ssrcs[0].ssrc);
    EXPECT_EQ(model->section("audio")->ssrcs[0].cname, prModel.section("audio")->ssrcs[0].cname);

    ASSERT_TRUE(c.oa->waitState(IceConnectionState::Completed));
    ASSERT_TRUE(c.ob->waitState(IceConnectionState::Completed));
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
}

}  // namespace
}  // namespace quorvel::media
