// Audio between two engine peer connections in one process on 127.0.0.1: each factory has its own
// fake audio device, a hears a 1 kHz tone and b a 440 Hz one; after negotiation each side's
// playout carries the other's tone (frequency measured), with the speech levels of the sender, the
// receive stream and the played-out mix, and the RTP packets carry the SSRCs of the descriptions.
// Each side hears the other's RTCP sender reports and a loss-free report about itself. Disabling
// the remote track silences its playout, disabling the local one sends silence.

#include <gtest/gtest.h>

#include <atomic>

#include "engine/audio/audiochannel.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/base/xmediaconfig.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/rtp/rtppacket.h"
#include "tests/engine/audio_test_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;
using test::deviceWithTone;
using test::playsTone;

struct AudioCall {
    std::shared_ptr<FakeAudioDevice> da = deviceWithTone(1000);
    std::shared_ptr<FakeAudioDevice> db = deviceWithTone(440);
    std::shared_ptr<EnginePeerConnectionFactory> fa =
        EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, da, true});
    std::shared_ptr<EnginePeerConnectionFactory> fb =
        EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, db, true});
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a;
    std::shared_ptr<PeerConnection> b;
    std::shared_ptr<MediaStream> localA = MediaStream::create("A");
    std::shared_ptr<MediaStream> localB = MediaStream::create("B");

    AudioCall() {
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        localA->addAudioTrack(AudioTrack::create("Aa0"));
        localB->addAudioTrack(AudioTrack::create("Ba0"));
        a->addStream(localA);
        b->addStream(localB);
    }
    ~AudioCall() {
        if (a) a->close();
        if (b) b->close();
        a.reset();
        b.reset();
        fa.reset();
        fb.reset();
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
        EXPECT_FALSE(da->running());
        EXPECT_FALSE(db->running());
    }
    MediaTransport& ta() { return dynamic_cast<MediaTransport&>(*a); }
    MediaTransport& tb() { return dynamic_cast<MediaTransport&>(*b); }

    void negotiate() {
        auto offer = await([&](auto cb) { a->createOffer({}, cb); });
        ASSERT_TRUE(offer.first) << offer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); }), "");
        auto answer = await([&](auto cb) { b->createAnswer({}, cb); });
        ASSERT_TRUE(answer.first) << answer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); }), "");
    }
};

uint32_t audioSsrc(const std::optional<sdp::Description>& model) {
    if (!model || !model->section("audio") || model->section("audio")->ssrcs.empty()) return 0;
    return model->section("audio")->ssrcs[0].ssrc;
}

TEST(EngineAudio, TonesCrossBothWaysWithLevels) {
    resetMediaConfigForTests();
    AudioCall c;
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    std::mutex m;
    std::vector<RtpPacket> onWire;
    c.tb().setRtpReceiver([&](const std::vector<uint8_t>& bytes) {
        if (RtpDemuxer::isRtcp(bytes.data(), bytes.size())) return;
        auto p = RtpPacket::parse(bytes);
        std::lock_guard<std::mutex> lock(m);
        if (p && onWire.size() < 10) onWire.push_back(*p);
    });
    ASSERT_NO_FATAL_FAILURE(c.negotiate());
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    auto ca = c.ta().audioChannel();
    auto cb = c.tb().audioChannel();
    ASSERT_TRUE(ca && cb);
    ASSERT_TRUE(ca->receiveStream() && cb->receiveStream());
    // A second of audio played on each side.
    ASSERT_TRUE(eventually([&] {
        return ca->receiveStream()->stats().played >= 50 && cb->receiveStream()->stats().played >= 50;
    }));
    std::vector<int16_t> atB = c.db->playedSamples(kAudioSampleRate / 2);
    std::vector<int16_t> atA = c.da->playedSamples(kAudioSampleRate / 2);
    EXPECT_TRUE(playsTone(atB, 1000));
    EXPECT_TRUE(playsTone(atA, 440));
    // 0.3 of full scale sent; Opus keeps the level within a few dB.
    EXPECT_NEAR(c.fa->audioState()->engine().transmitMixer().level(), 9830, 300);
    EXPECT_GT(cb->receiveStream()->level(), 6000);
    EXPECT_GT(c.fb->audioState()->engine().outputMixer().level(), 6000);
    EXPECT_EQ(cb->wrongPayloadType(), 0u);
    // Both ask for in-band FEC in their descriptions, so both send it.
    ASSERT_TRUE(ca->sendStream() && cb->sendStream());
    EXPECT_TRUE(ca->sendStream()->format().useInbandFec);
    EXPECT_TRUE(cb->sendStream()->format().useInbandFec);
    EXPECT_EQ(cb->receiveStream()->decodeErrors(), 0u);
    // The packets b received carry a's SSRC and Opus payload type from the descriptions.
    uint32_t ssrcA = audioSsrc(c.ta().localModel());
    ASSERT_NE(ssrcA, 0u);
    EXPECT_EQ(cb->receiveStream()->ssrc(), ssrcA);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_FALSE(onWire.empty());
        for (size_t i = 0; i < onWire.size(); ++i) {
            EXPECT_EQ(onWire[i].ssrc(), ssrcA);
            EXPECT_EQ(onWire[i].payloadType(), sdp::kOpusPayloadType);
            if (i > 0) {
                EXPECT_EQ(static_cast<uint16_t>(onWire[i].sequenceNumber() - onWire[i - 1].sequenceNumber()), 1);
                EXPECT_EQ(onWire[i].timestamp() - onWire[i - 1].timestamp(), 960u);
            }
        }
    }
    c.tb().setRtpReceiver(nullptr);

    // RTCP: each side hears the other's sender report, and a's report block from b counts every
    // packet b got (no loss on the loopback) up to what a had sent.
    ASSERT_TRUE(eventually([&] {
        auto sa = ca->rtcpState();
        auto sb = cb->rtcpState();
        return sa.aboutUs && sb.aboutUs && sa.senderReportsReceived > 0 && sb.senderReportsReceived > 0 &&
               sa.aboutUs->lastSr != 0;
    }));
    {
        auto sa = ca->rtcpState();
        EXPECT_EQ(sa.aboutUs->sourceSsrc, ssrcA);
        EXPECT_EQ(sa.aboutUs->cumulativeLost, 0);
        ASSERT_TRUE(cb->rtcpState().received);
        EXPECT_GE(cb->rtcpState().received->packets, 50u);
        EXPECT_EQ(cb->rtcpState().received->lost, 0);
        EXPECT_GT(sa.compoundsSent, 0u);
        EXPECT_GT(sa.compoundsReceived, 0u);
    }

    // A disabled local track sends silence; a disabled remote track is not played.
    std::shared_ptr<AudioTrack> trackAtB;
    {
        std::lock_guard<std::mutex> lock(c.ob->mutex);
        ASSERT_EQ(c.ob->added.size(), 1u);
        ASSERT_EQ(c.ob->added[0]->audioTracks().size(), 1u);
        trackAtB = c.ob->added[0]->audioTracks()[0];
    }
    EXPECT_EQ(trackAtB->trackId(), "Aa0");
    auto& mixerB = c.fb->audioState()->engine().outputMixer();
    trackAtB->setEnabled(false);
    ASSERT_TRUE(eventually([&] { return mixerB.level() == 0; }));
    uint64_t playedBefore = cb->receiveStream()->stats().played;
    ASSERT_TRUE(eventually([&] { return cb->receiveStream()->stats().played > playedBefore + 10; }))
        << "still received and decoded while muted";
    trackAtB->setEnabled(true);
    // Both levels renew every ten chunks, each on its own count: wait for both.
    ASSERT_TRUE(eventually([&] { return mixerB.level() > 6000 && cb->receiveStream()->level() > 6000; }));
    std::shared_ptr<AudioTrack> localTrackA = c.localA->audioTracks()[0];
    localTrackA->setEnabled(false);
    uint64_t sentBefore = ca->packetsSent();
    ASSERT_TRUE(eventually([&] { return cb->receiveStream()->level() < 100; }));
    EXPECT_GT(ca->packetsSent(), sentBefore) << "silence goes out, not nothing";
    localTrackA->setEnabled(true);
    ASSERT_TRUE(eventually([&] { return cb->receiveStream()->level() > 6000; }));

    // Closing stops the channels; the last one stops the device.
    c.a->close();
    EXPECT_FALSE(c.ta().audioChannel());
    EXPECT_EQ(c.fa->audioState()->activeChannels(), 0u);
    EXPECT_FALSE(c.da->running());
}

// Packets of SSRCs no stream claims: a video or RTX source the peer's description never named
// (padding probes, an unannounced stream) is dropped and counted, not read as audio of a wrong
// payload type; one of an audio payload type still reaches the default audio stream.
TEST(EngineAudio, UnclaimedPacketsOfOtherSectionsAreDroppedAndCounted) {
    resetMediaConfigForTests();
    AudioCall c;
    ASSERT_NO_FATAL_FAILURE(c.negotiate());
    ASSERT_TRUE(eventually([&] { return c.ta().srtpReady() && c.tb().srtpReady(); }));
    auto ca = c.ta().audioChannel();
    ASSERT_TRUE(ca && ca->receiveStream());
    ASSERT_TRUE(eventually([&] { return ca->receiveStream()->stats().played >= 5; }));
    const uint64_t unclaimedBefore = c.ta().unclaimedRtpCount();
    const uint64_t otherSourceBefore = ca->otherSourcePackets();
    struct Stray {
        int payloadType;
        uint32_t ssrc;
    };
    const Stray strays[] = {
        {sdp::kVp8PayloadType, 0x5eed0001},
        {sdp::kVp8RtxPayloadType, 0x5eed0002},
        {sdp::kOpusPayloadType, 0x5eed0003},  // audio: the default stream sees another source
    };
    std::atomic<int> sent{0};
    for (const auto& stray : strays) {
        RtpPacket p;
        p.setPayloadType(static_cast<uint8_t>(stray.payloadType));
        p.setSsrc(stray.ssrc);
        p.setSequenceNumber(1);
        p.setPayload(std::vector<uint8_t>(40, 0x11));
        c.tb().sendRtp(p.serialize(), [&](bool ok) { sent += ok ? 1 : 0; });
    }
    ASSERT_TRUE(eventually([&] { return sent.load() == 3; }));
    ASSERT_TRUE(eventually([&] {
        return c.ta().unclaimedRtpCount() == unclaimedBefore + 2 && ca->otherSourcePackets() == otherSourceBefore + 1;
    }));
    EXPECT_EQ(ca->wrongPayloadType(), 0u);
}

}  // namespace
}  // namespace quorvel::engine
