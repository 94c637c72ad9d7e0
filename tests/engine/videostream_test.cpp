// Video send and receive streams joined by an in-process wire: frames cross with their counter
// and quality, and a drop list on the receiving side loses chosen packets; every frame is
// repaired by NACK and RTX, or a key request (PLI) follows and the stream recovers.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <future>
#include <set>
#include <utility>

#include "engine/base/enginethread.h"
#include "engine/base/mediaclock.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/codecconstants.h"
#include "engine/codec/h264hook.h"
#include "engine/codec/openh264plugin.h"
#include "engine/codec/vp8codec.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/rtp/rtpdemuxer.h"
#include "engine/rtp/rtx.h"
#include "engine/video/videoconstants.h"
#include "engine/video/videoreceivestream.h"
#include "engine/video/h264packetizer.h"
#include "engine/video/videosendstream.h"
#include "engine/video/vp8packetizer.h"
#include "tests/engine/videostream_test_util.h"

namespace quorvel::engine {
namespace {

using test::CountingRenderer;
using test::eventuallyTrue;
using test::sequenceFrame;

constexpr int kW = 640, kH = 480;
constexpr uint32_t kMediaSsrc = 0x1111, kRtxSsrc = 0x2222, kReceiverSsrc = 0x3333;

// What the drop list sees of each first transmission: the frame it belongs to (counted by
// timestamp), its index in that frame, and whether it ends the frame.
using DropRule = std::function<bool(int frame, int packet, bool marker)>;

class Loop {
public:
    explicit Loop(DropRule rule, bool dropResends = false, bool nack = true)
        : rule_(std::move(rule)), dropResends_(dropResends) {
        // The wire reads `send` and `recv`, and the send stream may hand it a report before
        // `recv` is set (the receive stream its feedback before `send` is): the wire carries
        // nothing until both are set.
        std::promise<void> made;
        wire_.post([made = made.get_future().share()] { made.wait(); });
        output = std::make_shared<VideoSource>();
        renderer = std::make_shared<CountingRenderer>(kW, kH);
        output->addSink(renderer);
        VideoSendConfig sc;
        sc.ssrc = kMediaSsrc;
        sc.rtxSsrc = kRtxSsrc;
        sc.cname = "sender";
        sc.absSendTimeId = 3;
        sc.send = [this](std::vector<uint8_t> p) {
            wire_.post([this, p = std::move(p)] { toReceiver(p); });
        };
        send = VideoSendStream::create(sc, kW, kH);
        VideoReceiveConfig rc;
        rc.remoteSsrc = kMediaSsrc;
        rc.remoteRtxSsrc = kRtxSsrc;
        rc.localSsrc = kReceiverSsrc;
        rc.cname = "receiver";
        rc.output = output;
        rc.sendNack = nack;
        rc.sendRtcp = [this](std::vector<uint8_t> p) {
            wire_.post([this, p = std::move(p)] {
                ++carried_;
                if (send) send->onRtcp(p.data(), p.size());
            });
        };
        recv = VideoReceiveStream::create(rc);
        made.set_value();
    }
    ~Loop() {
        if (send) send->stop();
        if (recv) recv->stop();
        wire_.invoke([] {});
    }

    // Pushes frame `index` and waits until the whole pipeline is idle again: the encoder took
    // it, the wire carried everything (resends and RTCP included) and the receiver decoded and
    // rendered what it could.
    void push(int index) {
        send->input()->renderFrame(sequenceFrame(kW, kH, index));
        ASSERT_TRUE(eventuallyTrue([&] {
            if (send->pendingFrames() != 0) return false;
            uint64_t before = carried_.load();
            wire_.invoke([] {});
            return carried_.load() == before && recv->pendingFrames() == 0;
        }));
    }

    std::shared_ptr<VideoSource> output;
    std::shared_ptr<CountingRenderer> renderer;
    std::shared_ptr<VideoSendStream> send;
    std::shared_ptr<VideoReceiveStream> recv;
    int dropped = 0;

    // Each sender report of the media SSRC the wire carried: its packet count, and the media
    // SSRC's packets the wire had carried before it.
    struct SenderReportSeen {
        uint32_t packetCount;
        uint64_t mediaPacketsBefore;
    };
    std::vector<SenderReportSeen> senderReports() {
        std::lock_guard<std::mutex> lock(reportsMutex_);
        return senderReports_;
    }

private:
    void toReceiver(const std::vector<uint8_t>& bytes) {
        ++carried_;
        if (RtpDemuxer::isRtcp(bytes.data(), bytes.size())) {
            RtcpPacketInformation info;
            if (parseRtcpCompound(bytes.data(), bytes.size(), info)) {
                std::lock_guard<std::mutex> lock(reportsMutex_);
                for (const auto& sr : info.senderReports)
                    if (sr.senderSsrc == kMediaSsrc) senderReports_.push_back({sr.packetCount, mediaOnWire_});
            }
            recv->onRtcp(bytes.data(), bytes.size());
            return;
        }
        auto p = RtpPacket::parse(bytes);
        ASSERT_TRUE(p);
        if (p->ssrc() == kMediaSsrc) {
            {
                std::lock_guard<std::mutex> lock(reportsMutex_);
                ++mediaOnWire_;
            }
            if (!haveTs_ || p->timestamp() != lastTs_) {
                frame_ += haveTs_ ? 1 : 0;
                haveTs_ = true;
                lastTs_ = p->timestamp();
                packet_ = 0;
            }
            bool drop = rule_ && rule_(frame_, packet_, p->marker());
            ++packet_;
            if (drop) {
                ++dropped;
                droppedSeqs_.insert(p->sequenceNumber());
                return;
            }
        } else if (p->ssrc() == kRtxSsrc && dropResends_ && p->payload().size() >= 2) {
            uint16_t original = static_cast<uint16_t>((p->payload()[0] << 8) | p->payload()[1]);
            if (droppedSeqs_.count(original)) return;
        }
        recv->onRtp(*p);
    }

    EngineThread wire_{"wire"};
    std::atomic<uint64_t> carried_{0};
    DropRule rule_;
    bool dropResends_;
    bool haveTs_ = false;
    uint32_t lastTs_ = 0;
    int frame_ = 0;
    int packet_ = 0;
    std::set<uint16_t> droppedSeqs_;
    std::mutex reportsMutex_;
    uint64_t mediaOnWire_ = 0;
    std::vector<SenderReportSeen> senderReports_;
};

class VideoStreamTest : public ::testing::Test {
protected:
    void SetUp() override { resetMediaConfigForTests(); }
    void TearDown() override { resetMediaConfigForTests(); }
};

TEST_F(VideoStreamTest, DropListIsRepairedOrFollowedByKeyRequest) {
    constexpr int kFrames = 16;
    struct Row {
        std::string name;
        std::function<DropRule()> rule;
        bool dropResends;  // the lost packets' retransmissions are lost too
        bool repaired;     // every frame arrives; else a PLI must follow and the stream recover
        bool nack = true;  // the answer kept NACK
    };
    std::vector<Row> rows = {
        {"inside the key frame", [] { return DropRule([](int f, int p, bool) { return f == 0 && p == 1; }); }, false, true},
        {"a delta frame's last packet", [] { return DropRule([](int f, int, bool m) { return f == 5 && m; }); }, false, true},
        {"a run of five",
         [] {
             auto left = std::make_shared<int>(5);
             return DropRule([left](int f, int, bool) {
                 if (f < 8 || *left == 0) return false;
                 --*left;
                 return true;
             });
         },
         false, true},
        {"lost with every resend", [] { return DropRule([](int f, int p, bool) { return f == 3 && p == 0; }); }, true, false},
        {"lost where the answer kept no NACK",
         [] { return DropRule([](int f, int p, bool) { return f == 3 && p == 0; }); }, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Loop loop(row.rule(), row.dropResends, row.nack);
        ASSERT_TRUE(loop.send && loop.recv);
        int pushed = 0;
        for (; pushed < kFrames; ++pushed) loop.push(pushed);
        if (row.repaired) {
            EXPECT_TRUE(loop.renderer->waitFor([&] { return loop.renderer->psnrByCounter.size() == kFrames; }));
            auto got = loop.renderer->snapshot();
            for (int i = 0; i < kFrames; ++i) {
                ASSERT_TRUE(got.count(i)) << "frame " << i;
                EXPECT_GE(got[i], 30.0) << "frame " << i;
            }
            auto rs = loop.recv->stats();
            EXPECT_GE(loop.dropped, 1);
            EXPECT_GE(rs.nackedSequenceNumbers, static_cast<uint64_t>(loop.dropped));
            EXPECT_GE(rs.retransmissionsReceived, static_cast<uint64_t>(loop.dropped));
            EXPECT_EQ(rs.plisSent, 0u);
            EXPECT_EQ(loop.send->stats().keyFramesEncoded, 1u);
        } else {
            // The stream gives the packet up, asks for a key frame and decodes again: frames keep
            // coming until a second key frame was decoded and a frame after it rendered.
            ASSERT_TRUE(eventuallyTrue([&] {
                if (loop.recv->stats().keyFramesDecoded >= 2) return true;
                loop.push(pushed++);
                return false;
            }));
            int after = pushed;
            loop.push(pushed++);
            EXPECT_TRUE(loop.renderer->waitFor([&] { return loop.renderer->psnrByCounter.count(after) > 0; }));
            auto rs = loop.recv->stats();
            EXPECT_GE(rs.plisSent, 1u);
            if (!row.nack) {
                EXPECT_EQ(rs.nackMessages, 0u);
                EXPECT_EQ(rs.retransmissionsReceived, 0u);
            }
            EXPECT_GE(loop.send->stats().keyFrameRequests, 1u);
            EXPECT_GE(loop.send->stats().keyFramesEncoded, 2u);
            auto got = loop.renderer->snapshot();
            EXPECT_TRUE(got.count(0) && got.count(1) && got.count(2));
            EXPECT_FALSE(got.count(3));  // its first packet never arrived
        }
        EXPECT_EQ(loop.renderer->sizeCalls, 1);
        EXPECT_EQ(loop.renderer->lastWidth, kW);
    }
}

// A resend that fills a gap releases every frame held behind it at once: the whole run is decoded,
// in order, with nothing dropped and no key frame asked for, however long the run (a path of
// 250 ms each way holds about 15 frames of 30 fps behind one loss). The media clock stands still,
// so no frame waits for the decoder in media time and nothing here depends on how fast this
// machine decodes.
TEST_F(VideoStreamTest, RunOfFramesRepairedAtOnceIsDecodedWhole) {
    ScopedManualMediaClock clock;
    struct Row {
        int frames;  // frames sent; frame 1 loses one packet, frames 2.. wait behind it
        bool asRtx;  // the resend comes on the RTX stream (else as the media packet again)
    };
    for (const Row& row : {Row{12, true}, Row{40, true}, Row{40, false}}) {
        SCOPED_TRACE(std::to_string(row.frames) + (row.asRtx ? " frames, resent on RTX" : " frames, resent as media"));
        std::mutex m;
        std::vector<RtpPacket> wire;
        VideoSendConfig sc;
        sc.ssrc = kMediaSsrc;
        sc.rtxSsrc = kRtxSsrc;
        sc.cname = "sender";
        sc.send = [&](std::vector<uint8_t> p) {
            if (RtpDemuxer::isRtcp(p.data(), p.size())) return;
            auto parsed = RtpPacket::parse(p);
            ASSERT_TRUE(parsed);
            std::lock_guard<std::mutex> lock(m);
            wire.push_back(*parsed);
        };
        auto send = VideoSendStream::create(sc, kW, kH);
        ASSERT_TRUE(send);
        VideoReceiveConfig rc;
        rc.remoteSsrc = kMediaSsrc;
        rc.remoteRtxSsrc = kRtxSsrc;
        rc.localSsrc = kReceiverSsrc;
        rc.cname = "receiver";
        rc.sendRtcp = [](std::vector<uint8_t>) {};
        auto recv = VideoReceiveStream::create(rc);
        ASSERT_TRUE(recv);

        // Encode the frames; the encoder may skip some, so frames are counted by timestamp.
        for (int i = 0; i < row.frames; ++i) {
            send->input()->renderFrame(sequenceFrame(kW, kH, i));
            ASSERT_TRUE(eventuallyTrue([&] { return send->pendingFrames() == 0; }));
        }
        send->stop();
        std::vector<RtpPacket> packets;
        {
            std::lock_guard<std::mutex> lock(m);
            packets = wire;
        }
        std::vector<size_t> frameStart;  // index of each frame's first packet
        for (size_t i = 0; i < packets.size(); ++i)
            if (i == 0 || packets[i].timestamp() != packets[i - 1].timestamp()) frameStart.push_back(i);
        ASSERT_GE(frameStart.size(), static_cast<size_t>(row.frames) * 9 / 10);
        const uint64_t frames = frameStart.size();

        // Frame 1 loses its first packet; everything after it arrives and waits.
        size_t lost = frameStart[1];
        for (size_t i = 0; i < packets.size(); ++i)
            if (i != lost) recv->onRtp(packets[i]);
        ASSERT_TRUE(eventuallyTrue([&] { return recv->pendingFrames() == 0; }));
        auto held = recv->stats();
        EXPECT_EQ(held.framesAssembled, 1u) << "only the key frame is complete before the repair";
        EXPECT_GE(held.nackedSequenceNumbers, 1u);

        recv->onRtp(row.asRtx ? makeRtxPacket(packets[lost], kRtxSsrc, 96, 7) : packets[lost]);
        ASSERT_TRUE(eventuallyTrue([&] { return recv->pendingFrames() == 0; }));
        auto rs = recv->stats();
        EXPECT_EQ(rs.framesAssembled, frames);
        EXPECT_EQ(rs.framesDecoded, frames);
        EXPECT_EQ(rs.decodeErrors, 0u);
        EXPECT_EQ(rs.decoderFellBehind, 0u);
        EXPECT_EQ(rs.plisSent, 0u);
        EXPECT_EQ(rs.keyFramesNeeded, 0u);
        recv->stop();
    }
}

// The process-wide key request (the media tap's RequestKeyFrame) reaches the sender as a PLI at
// the receiver's next 500 ms policy tick, and the key frame it brings clears it.
// A resend of a packet the receiver already has (senders probe their rate with such resends on
// the RTX stream) is no second reception: the loss stays 0 instead of going below it, and the
// receiver report says so. A resend that fills a gap still counts as the packet received.
TEST_F(VideoStreamTest, ResendOfAPacketAlreadyReceivedIsNotCountedTwice) {
    std::mutex m;
    std::vector<RtpPacket> media;  // what reached the receiver on the media SSRC
    bool dropNext = false;
    Loop loop(nullptr);
    ASSERT_TRUE(loop.send && loop.recv);
    loop.recv->setDropFilter([&](const RtpPacket& p) {
        std::lock_guard<std::mutex> lock(m);
        if (p.ssrc() != kMediaSsrc) return false;
        if (dropNext) {
            dropNext = false;
            return true;  // lost on the way; its resend is sent by hand below
        }
        media.push_back(p);
        return false;
    });
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(loop.push(i));
    auto before = loop.recv->stats();
    ASSERT_EQ(before.packetsLost, 0);
    RtpPacket had = [&] {
        std::lock_guard<std::mutex> lock(m);
        return media.at(media.size() / 2);
    }();
    uint16_t rtxSeq = 40000;
    for (int copies = 0; copies < 2; ++copies) loop.recv->onRtp(makeRtxPacket(had, kRtxSsrc, 96, rtxSeq++));
    auto after = loop.recv->stats();
    EXPECT_EQ(after.retransmissionsReceived, before.retransmissionsReceived + 2);
    EXPECT_EQ(after.packetsReceived, before.packetsReceived);
    EXPECT_EQ(after.packetsLost, 0);

    // A media packet lost on the way, and its resend: received once, nothing lost.
    {
        std::lock_guard<std::mutex> lock(m);
        dropNext = true;
    }
    // (The gap shows once a later packet came: a frame more when the dropped one ended its frame.)
    for (int i = 3; i < 12 && loop.recv->stats().retransmissionsReceived <= after.retransmissionsReceived; ++i)
        ASSERT_NO_FATAL_FAILURE(loop.push(i));
    auto repaired = loop.recv->stats();
    EXPECT_EQ(repaired.packetsLost, 0);
    EXPECT_GT(repaired.retransmissionsReceived, after.retransmissionsReceived);
}

// The sender report counts what went out on the media SSRC: resends travel on the RTX SSRC and
// are not in it (else the peer reads more packets than the stream ever carried).
TEST_F(VideoStreamTest, SenderReportCountsOnlyTheMediaStream) {
    Loop loop([](int frame, int packet, bool) { return frame == 1 && packet == 0; });
    ASSERT_TRUE(loop.send && loop.recv);
    // Until the lost packet was resent (its gap shows once a later packet came).
    for (int i = 0; i < 12 && loop.send->stats().packetsResent == 0; ++i) ASSERT_NO_FATAL_FAILURE(loop.push(i));
    ASSERT_EQ(loop.dropped, 1);
    ASSERT_GE(loop.send->stats().packetsResent, 1u);
    uint64_t reportsBefore = loop.senderReports().size();
    // The next report (about once a second) comes after the resend.
    ASSERT_TRUE(eventuallyTrue([&] { return loop.senderReports().size() > reportsBefore; }));
    auto reports = loop.senderReports();
    for (const auto& r : reports) EXPECT_EQ(r.packetCount, r.mediaPacketsBefore);
}

TEST_F(VideoStreamTest, ProcessWideKeyRequestGoesOutAtThePolicyTick) {
    Loop loop(nullptr);
    ASSERT_TRUE(loop.send && loop.recv);
    for (int i = 0; i < 3; ++i) loop.push(i);
    EXPECT_EQ(loop.send->stats().keyFrameRequests, 0u);
    setrecordreqkeyframe(true);
    EXPECT_TRUE(eventuallyTrue([&] { return loop.send->stats().keyFrameRequests >= 1; }));
    EXPECT_GE(loop.recv->stats().plisSent, 1u);
    loop.push(3);
    EXPECT_EQ(loop.send->stats().keyFramesEncoded, 2u);
    EXPECT_FALSE(VideoOverrides::recordReqKeyFrame());
    EXPECT_TRUE(loop.renderer->has(3));
}

// REMB and ESMB set the send stream's remote limit, which caps its encoder; an ESMB of 0 lifts
// the limit again.
TEST_F(VideoStreamTest, RembAndEsmbCapTheEncoderRate) {
    Loop loop(nullptr);
    ASSERT_TRUE(loop.send && loop.recv);
    loop.push(0);
    EXPECT_EQ(loop.send->stats().targetBitrateKbps, static_cast<uint32_t>(kVideoStartBitrateKbps));
    struct Step {
        const char* name;
        std::function<void(RtcpBuilder&)> add;
        uint32_t limit;
        uint32_t target;
    };
    std::vector<Step> steps = {
        {"REMB 700 kbps", [](RtcpBuilder& b) { b.addRemb({kReceiverSsrc, 700000, {kMediaSsrc}}); }, 700000, 700},
        {"ESMB 300 kbps after a REMB in one compound",
         [](RtcpBuilder& b) {
             b.addRemb({kReceiverSsrc, 900000, {kMediaSsrc}});
             b.addEsmb({kReceiverSsrc, kMediaSsrc, 300000});
         },
         300000, 300},
        {"ESMB 0 lifts the limit", [](RtcpBuilder& b) { b.addEsmb({kReceiverSsrc, kMediaSsrc, 0}); }, 0,
         static_cast<uint32_t>(kVideoStartBitrateKbps)},
    };
    int frame = 1;
    for (const auto& step : steps) {
        RtcpBuilder b;
        step.add(b);
        loop.send->onRtcp(b.bytes().data(), b.bytes().size());
        loop.push(frame++);
        auto s = loop.send->stats();
        EXPECT_EQ(s.remoteLimitBps, step.limit) << step.name;
        EXPECT_EQ(s.targetBitrateKbps, step.target) << step.name;
    }
}

// Without REMB the send target follows the loss the receiver reports, on the media clock: it starts
// at the configured start bitrate; loss above 10 % in two reports that span half a second or more
// lowers it to what got through (less 10 %), one such report or a burst of them does not, and the
// next decrease needs two new reports; loss below 2 % raises it by 8 % at most once a second up to
// the start rate; between the two it holds. Reports about another SSRC (our RTX stream) count for
// nothing. Towards a 300 kbit/s path that loses 62 % of an 800 kbit/s start, the target is under
// the cap at the second regular report (about two seconds in).
TEST_F(VideoStreamTest, SustainedReportedLossLowersTheTarget) {
    ScopedManualMediaClock clock;
    struct Step {
        int64_t advanceMs;  // media time before the report
        uint32_t ssrc;      // the block's source
        uint8_t fraction;   // fraction lost, of 256
        uint32_t target;    // kbps after it
    };
    struct Row {
        const char* name;
        int startKbps;  // 0: the default
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"configured start of 600 kbps",
         600,
         {
             {0, kMediaSsrc, 80, 600},          // 31 %: one report is no trend
             {100, kMediaSsrc, 80, 600},        // a burst with the NACKs: not sustained yet
             {900, kMediaSsrc, 80, 371},        // a second on: 600 * (176/256) * 0.9
             {1000, kMediaSsrc, 80, 371},       // the first report after a decrease starts anew
             {1000, kMediaSsrc, 210, 59},       // 82 %: 371 * (46/256) * 0.9
             {1000, kMediaSsrc, 20, 59},        // 7.8 %: holds
             {1000, kMediaSsrc, 0, 64},         // up 8 %
             {100, kMediaSsrc, 0, 64},          // at most once a second
             {900, kMediaSsrc, 0, 70},
             {1000, kRtxSsrc, 255, 70},         // about the RTX stream
             {1000, kRtxSsrc, 255, 70},
             {1000, kMediaSsrc, 200, 70},
             {1000, kMediaSsrc, 200, static_cast<uint32_t>(kVideoMinBitrateKbps)},  // never below the minimum
         }},
        {"default start behind a 300 kbit/s path",
         0,
         {
             {100, kMediaSsrc, 0, static_cast<uint32_t>(kVideoStartBitrateKbps)},  // the first report
             {1000, kMediaSsrc, 159, static_cast<uint32_t>(kVideoStartBitrateKbps)},
             {1000, kMediaSsrc, 159, 272},  // 800 * (97/256) * 0.9: under the cap
             {1000, kMediaSsrc, 30, 272},
             {1000, kMediaSsrc, 0, 294},  // 272 * 1.08, rounded up
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VideoSendConfig sc;
        sc.ssrc = kMediaSsrc;
        sc.rtxSsrc = kRtxSsrc;
        sc.cname = "sender";
        if (row.startKbps > 0) sc.startBitrateKbps = row.startKbps;
        sc.rateRule = SendRateRule::Loss;  // the rule this table pins
        sc.send = [](std::vector<uint8_t>) {};
        auto send = VideoSendStream::create(sc, kW, kH);
        ASSERT_TRUE(send);
        int frame = 0;
        // The target reaches the encoder (and the stats) with the next frame.
        auto encodeOne = [&] {
            send->input()->renderFrame(sequenceFrame(kW, kH, frame++));
            ASSERT_TRUE(eventuallyTrue([&] { return send->pendingFrames() == 0; }));
        };
        ASSERT_NO_FATAL_FAILURE(encodeOne());
        EXPECT_EQ(send->stats().targetBitrateKbps,
                  static_cast<uint32_t>(row.startKbps > 0 ? row.startKbps : kVideoStartBitrateKbps));
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            clock->advanceMs(step.advanceMs);
            RtcpReportBlock block;
            block.sourceSsrc = step.ssrc;
            block.fractionLost = step.fraction;
            RtcpBuilder b;
            b.addReceiverReport({kReceiverSsrc, {block}});
            send->onRtcp(b.bytes().data(), b.bytes().size());
            ASSERT_NO_FATAL_FAILURE(encodeOne());
            EXPECT_EQ(send->stats().targetBitrateKbps, step.target) << "step " << i;
        }
        send->stop();
    }
}

// With the bandwidth estimator behind the rate seam, an ESMB caps the target, and a later REMB
// lifts the cap only by 30 % a message (the loss rule goes back to the start rate at once).
TEST_F(VideoStreamTest, EstimatorRuleTakesTheSuggestedMaximum) {
    ScopedManualMediaClock clock;
    struct Row {
        const char* name;
        SendRateRule rule;
        uint32_t afterEsmb;
        uint32_t afterRemb;
    };
    const Row rows[] = {{"loss rule", SendRateRule::Loss, 300, 600}, {"estimator", SendRateRule::Estimator, 300, 390}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VideoSendConfig sc;
        sc.ssrc = kMediaSsrc;
        sc.cname = "sender";
        sc.startBitrateKbps = 600;
        sc.rateRule = row.rule;
        sc.send = [](std::vector<uint8_t>) {};
        auto send = VideoSendStream::create(sc, kW, kH);
        ASSERT_TRUE(send);
        int frame = 0;
        auto encodeOne = [&] {
            send->input()->renderFrame(sequenceFrame(kW, kH, frame++));
            ASSERT_TRUE(eventuallyTrue([&] { return send->pendingFrames() == 0; }));
        };
        uint32_t highest = 1000;
        auto report = [&] {
            clock->advanceMs(1000);
            RtcpReportBlock block;
            block.sourceSsrc = kMediaSsrc;
            block.extendedHighestSequence = highest += 100;
            block.jitter = 2500;  // within the range: the estimator holds
            RtcpBuilder b;
            b.addReceiverReport({kReceiverSsrc, {block}});
            send->onRtcp(b.bytes().data(), b.bytes().size());
        };
        for (int i = 0; i < 5; ++i) report();
        ASSERT_NO_FATAL_FAILURE(encodeOne());
        EXPECT_EQ(send->stats().targetBitrateKbps, 600u);
        RtcpBuilder esmb;
        esmb.addReceiverReport({kReceiverSsrc, {}});
        esmb.addEsmb({kReceiverSsrc, kMediaSsrc, 300000});
        send->onRtcp(esmb.bytes().data(), esmb.bytes().size());
        report();
        ASSERT_NO_FATAL_FAILURE(encodeOne());
        EXPECT_EQ(send->stats().targetBitrateKbps, row.afterEsmb);
        RtcpBuilder remb;
        remb.addReceiverReport({kReceiverSsrc, {}});
        remb.addRemb({kReceiverSsrc, 2000000, {kMediaSsrc}});
        send->onRtcp(remb.bytes().data(), remb.bytes().size());
        report();
        ASSERT_NO_FATAL_FAILURE(encodeOne());
        EXPECT_EQ(send->stats().targetBitrateKbps, row.afterRemb);
        send->stop();
    }
}

// A send stream (with RTX) whose media packets' sequence numbers are kept as they go out, and
// NACKs for it as the peer sends them.
struct NackedSender {
    std::mutex m;
    std::vector<uint16_t> media;
    std::shared_ptr<VideoSendStream> send;
    NackedSender() {
        VideoSendConfig sc;
        sc.ssrc = kMediaSsrc;
        sc.rtxSsrc = kRtxSsrc;
        sc.cname = "sender";
        sc.send = [this](std::vector<uint8_t> p) {
            if (RtpDemuxer::isRtcp(p.data(), p.size())) return;
            auto parsed = RtpPacket::parse(p);
            std::lock_guard<std::mutex> lock(m);
            if (parsed && parsed->ssrc() == kMediaSsrc) media.push_back(parsed->sequenceNumber());
        };
        send = VideoSendStream::create(sc, kW, kH);
    }
    ~NackedSender() {
        if (send) send->stop();
    }
    // Frame `i` encoded and sent.
    bool frame(int i) {
        send->input()->renderFrame(sequenceFrame(kW, kH, i));
        return eventuallyTrue([&] { return send->pendingFrames() == 0; });
    }
    // The numbers sent since the last call.
    std::vector<uint16_t> takeSent() {
        std::lock_guard<std::mutex> lock(m);
        return std::exchange(media, {});
    }
    void nack(std::vector<uint16_t> seqs) {
        RtcpBuilder b;
        b.addNack({kReceiverSsrc, kMediaSsrc, std::move(seqs)});
        send->onRtcp(b.bytes().data(), b.bytes().size());
    }
};

// A peer that asks for the same packets again and again gets no more than the resend budget: a
// quarter of the target on top of it, a quarter second of that at once. On the media clock: a
// the packets of six frames NACKed ten times over in one instant go out once each while the budget
// lasts; the refused ones are counted; a second later the budget is back.
TEST_F(VideoStreamTest, ResendsStayWithinTheirBudget) {
    ScopedManualMediaClock clock;
    NackedSender sender;
    ASSERT_TRUE(sender.send);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(sender.frame(i));
    const std::vector<uint16_t> all = sender.takeSent();
    // Twelve frames of 640x480 at the start rate: far more than the budget holds at once.
    const double budgetBytes = std::max(kVideoStartBitrateKbps * kVideoResendShare / 8.0 * kVideoResendBurstMs,
                                        static_cast<double>(kVideoResendMinBurstPackets * kVideoMaxPayloadBytes));
    ASSERT_GT(static_cast<double>(all.size()) * 1000, budgetBytes * 2);
    for (int i = 0; i < 10; ++i) sender.nack(all);
    auto s = sender.send->stats();
    EXPECT_GE(s.packetsResent, 1u);
    EXPECT_LT(s.packetsResent, all.size()) << "not every packet fits the budget";
    EXPECT_LE(static_cast<double>(s.packetsResent) * 1000, budgetBytes + kVideoMaxPayloadBytes)
        << "no more than the budget (packets under 1000 bytes would fit more)";
    EXPECT_GT(s.resendsOverBudget, 0u);
    clock->advanceMs(1000);
    sender.nack(all);
    EXPECT_GT(sender.send->stats().packetsResent, s.packetsResent) << "the budget fills again";
}

// Behind a queue of a second the reports still tell of the round trip before it, but the first
// asks come a second after their packets' sending: a repeated ask that comes before the resend
// can have arrived gets no second copy (spaced by the reports' round trip, each ask added one to
// the full queue, and the resend budget was gone on copies). A second later it goes again.
TEST_F(VideoStreamTest, ResendsAreSpacedByTheRoundTripTheAsksShow) {
    ScopedManualMediaClock clock;
    NackedSender sender;
    ASSERT_TRUE(sender.send);
    for (int i = 0; i < 6; ++i) {  // frames 40 ms apart: the rate rule's ticks see each one's packets
        clock->advanceMs(40);
        ASSERT_TRUE(sender.frame(i));
    }
    const std::vector<uint16_t> all = sender.takeSent();
    ASSERT_GE(all.size(), 4u);
    clock->advanceMs(1000);
    sender.nack({all[0]});
    sender.nack({all[1]});
    const uint64_t first = sender.send->stats().packetsResent;
    ASSERT_EQ(first, 2u);
    clock->advanceMs(100);
    sender.nack({all[0], all[1]});
    EXPECT_EQ(sender.send->stats().packetsResent, first) << "asked again within the round trip the asks showed";
    EXPECT_EQ(sender.send->stats().resendsOverBudget, 0u) << "held back by the spacing, not the budget";
    clock->advanceMs(1000);
    sender.nack({all[0]});
    EXPECT_EQ(sender.send->stats().packetsResent, first + 1);
}

// A loss larger than the resend budget repairs at once (a queue that overflowed): once
// kVideoRepairKeyFramePackets asked for wait for the budget, the next frame is a key frame, and
// the packets sent before it are not resent however often they are asked for (the receiver
// decodes on from the key frame; resending them spent the budget on frames it no longer needs
// while the ones it does need waited). The key frame's own packets are resent.
TEST_F(VideoStreamTest, ALossBeyondTheResendBudgetIsEndedByAKeyFrame) {
    ScopedManualMediaClock clock;
    NackedSender sender;
    ASSERT_TRUE(sender.send);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(sender.frame(i));
    const std::vector<uint16_t> before = sender.takeSent();
    ASSERT_GT(before.size(), kVideoResendMinBurstPackets + kVideoRepairKeyFramePackets);
    EXPECT_EQ(sender.send->stats().keyFramesEncoded, 1u);
    sender.nack(before);
    const auto asked = sender.send->stats();
    ASSERT_GT(asked.packetsResent, 0u);
    ASSERT_GE(asked.resendsOverBudget, kVideoRepairKeyFramePackets);
    clock->advanceMs(kKeyRequestIntervalMs);
    ASSERT_TRUE(sender.frame(12));
    EXPECT_EQ(sender.send->stats().keyFramesEncoded, 2u) << "the frame after the loss is a key frame";
    const std::vector<uint16_t> key = sender.takeSent();
    ASSERT_FALSE(key.empty());
    // A second later the budget is back: the packets before the key frame stay unsent, the key
    // frame's go again.
    clock->advanceMs(1000);
    sender.nack(before);
    EXPECT_EQ(sender.send->stats().packetsResent, asked.packetsResent);
    sender.nack({key.front()});
    EXPECT_EQ(sender.send->stats().packetsResent, asked.packetsResent + 1);
    // One key frame for the loss: the asks that go on before it arrives owe nothing new.
    ASSERT_TRUE(sender.frame(13));
    EXPECT_EQ(sender.send->stats().keyFramesEncoded, 2u);
}

// A receive stream's decoder takes at most 4K UHD's area (kVideoReceiveMaxPixels): a key frame of
// a few dozen bytes declaring 8192 x 8192 (within the side limit, which alone let libvpx allocate
// about 200 MB and decode for seconds) or just over the area is refused before decoding, with
// no large allocation, and the stream decodes the next genuine key frame.
TEST_F(VideoStreamTest, KeyFrameDeclaringMoreThanTheReceiveMaximumIsRefused) {
    constexpr int kSmall = 32;
    Vp8Encoder encoder;
    test::EncodedCollector encoded;
    VideoCodecSettings settings;
    settings.codecType = VideoCodecType::VP8;
    settings.width = kSmall;
    settings.height = kSmall;
    settings.startBitrate = 300;
    settings.maxBitrate = 1000;
    settings.vp8.keyFrameInterval = 0;
    ASSERT_EQ(0, encoder.InitEncode(settings, 1, kVideoMaxPayloadBytes));
    encoder.RegisterEncodeCompleteCallback(&encoded);
    CodecVideoFrame picture;
    picture.buffer = test::makeSyntheticFrame(kSmall, kSmall, 0);
    std::vector<VideoFrameType> key{VideoFrameType::Key};
    ASSERT_EQ(0, encoder.Encode(picture, nullptr, &key));
    ASSERT_EQ(1u, encoded.records.size());
    const std::vector<uint8_t> genuine = encoded.records[0].bytes;
    ASSERT_GE(genuine.size(), 10u);
    ASSERT_LE(genuine.size(), 600u);  // one short packet
    // Width and height: 14 bits each after the start code, little-endian.
    auto declaring = [&genuine](int w, int h) {
        std::vector<uint8_t> f = genuine;
        f[6] = static_cast<uint8_t>(w);
        f[7] = static_cast<uint8_t>(w >> 8);
        f[8] = static_cast<uint8_t>(h);
        f[9] = static_cast<uint8_t>(h >> 8);
        return f;
    };

    struct Row {
        const char* name;
        int w, h;
    };
    for (const Row& row : {Row{"8192 x 8192", 8192, 8192}, Row{"just over 4K UHD's area", 3840, 2176}}) {
        SCOPED_TRACE(row.name);
        VideoReceiveConfig rc;
        rc.remoteSsrc = kMediaSsrc;
        rc.localSsrc = kReceiverSsrc;
        rc.cname = "receiver";
        rc.sendRtcp = [](std::vector<uint8_t>) {};
        auto recv = VideoReceiveStream::create(rc);
        ASSERT_TRUE(recv);
        uint16_t seq = 1;
        auto deliver = [&](const std::vector<uint8_t>& frame, uint32_t timestamp) {
            auto payloads = packetizeVp8(frame.data(), frame.size(), seq, false);
            ASSERT_EQ(1u, payloads.size());
            RtpPacket p;
            p.setPayloadType(rc.payloadType);
            p.setSsrc(kMediaSsrc);
            p.setSequenceNumber(seq++);
            p.setTimestamp(timestamp);
            p.setMarker(true);
            p.setPayload(payloads[0]);
            recv->onRtp(p);
        };
        auto settled = [&](uint64_t frames) {
            return eventuallyTrue([&] {
                auto st = recv->stats();
                return st.framesDecoded + st.decodeErrors >= frames && recv->pendingFrames() == 0;
            });
        };
        const struct mallinfo2 before = mallinfo2();
        deliver(declaring(row.w, row.h), 3000);
        ASSERT_TRUE(settled(1));
        const struct mallinfo2 after = mallinfo2();
        // Heap in use (small blocks and mapped ones) while the stream and its decoder live on.
        const auto inUse = [](const struct mallinfo2& m) { return static_cast<int64_t>(m.uordblks + m.hblkhd); };
        EXPECT_LT(inUse(after) - inUse(before), 16 * 1024 * 1024);
        auto refused = recv->stats();
        EXPECT_EQ(0u, refused.framesDecoded);
        EXPECT_EQ(1u, refused.decodeErrors);

        deliver(genuine, 6000);
        ASSERT_TRUE(settled(2));
        auto st = recv->stats();
        EXPECT_EQ(1u, st.framesDecoded);
        EXPECT_EQ(kSmall, st.width);
        recv->stop();
    }
}

// The NAL units of an Annex B frame: offset and length of each, start codes left out.
FragmentationHeader nalsOf(const std::vector<uint8_t>& frame) {
    FragmentationHeader f;
    std::vector<size_t> starts;  // where each start code begins
    std::vector<size_t> payloads;
    for (size_t i = 0; i + 3 <= frame.size(); ++i) {
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
            starts.push_back(i > 0 && frame[i - 1] == 0 ? i - 1 : i);
            payloads.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t n = 0; n < payloads.size(); ++n) {
        size_t end = n + 1 < starts.size() ? starts[n + 1] : frame.size();
        f.offsets.push_back(payloads[n]);
        f.lengths.push_back(end - payloads[n]);
    }
    return f;
}

// `frame` with the picture size of its SPS replaced: the bits before the size are copied, the
// size written anew, the rest copied up to the stop bit (emulation prevention undone and redone).
// Empty for an SPS other than a baseline one of picture order type 0 or 2.
std::vector<uint8_t> declaringSize(const std::vector<uint8_t>& frame, uint32_t widthMbs, uint32_t heightMbs) {
    std::vector<uint8_t> out;
    FragmentationHeader nals = nalsOf(frame);
    for (size_t n = 0; n < nals.offsets.size(); ++n) {
        const uint8_t* nal = frame.data() + nals.offsets[n];
        size_t length = nals.lengths[n];
        out.insert(out.end(), {0, 0, 0, 1});
        if ((nal[0] & 0x1f) != 7) {
            out.insert(out.end(), nal, nal + length);
            continue;
        }
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t i = 1; i < length; ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(nal[i]);
            zeros = nal[i] == 0 ? zeros + 1 : 0;
        }
        size_t pos = 0;
        auto bit = [&] {
            uint32_t b = (rbsp.at(pos / 8) >> (7 - pos % 8)) & 1u;
            ++pos;
            return b;
        };
        auto ue = [&] {
            int z = 0;
            while (bit() == 0) ++z;
            uint32_t v = 1;
            for (int i = 0; i < z; ++i) v = (v << 1) | bit();
            return v - 1;
        };
        std::vector<uint8_t> bits;  // one bit an element
        auto put = [&bits](uint32_t v, int n) {
            for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((v >> i) & 1u));
        };
        auto putUe = [&](uint32_t v) {
            uint64_t x = uint64_t{v} + 1;
            int len = 0;
            while ((x >> len) > 1) ++len;
            put(0, len);
            put(static_cast<uint32_t>(x), len + 1);
        };
        uint32_t profile = 0;
        for (int i = 0; i < 8; ++i) profile = (profile << 1) | bit();
        // A baseline SPS: no chroma format or scaling lists to step over.
        if (profile != 66) return {};
        for (int i = 0; i < 16; ++i) bit();
        ue();  // id
        ue();  // log2_max_frame_num_minus4
        uint32_t pocType = ue();
        if (pocType == 0) ue();
        if (pocType == 1) return {};
        ue();   // max_num_ref_frames
        bit();  // gaps
        size_t sizeAt = pos;
        ue();
        ue();
        size_t restAt = pos;
        size_t stop = rbsp.size() * 8 - 1;
        while (((rbsp[stop / 8] >> (7 - stop % 8)) & 1u) == 0) --stop;
        pos = 0;
        while (pos < sizeAt) put(bit(), 1);
        putUe(widthMbs - 1);
        putUe(heightMbs - 1);
        pos = restAt;
        while (pos < stop) put(bit(), 1);
        put(1, 1);
        while (bits.size() % 8) put(0, 1);
        out.push_back(nal[0]);
        zeros = 0;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | bits[i + j]);
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }
    return out;
}

// The same for H.264: a key frame of a few hundred bytes whose SPS declares 4096 x 2304 or
// 8192 x 1152 (within OpenH264's own macroblock limit, and each side within the engine's; it cost
// about 100 MB and seconds of decoding a frame) is refused before the plug-in sees it, and the
// stream decodes the next genuine key frame.
TEST_F(VideoStreamTest, H264KeyFrameDeclaringMoreThanTheReceiveMaximumIsRefused) {
    resetH264CodecTableForTests();
    ASSERT_EQ(0, avplugin_h264_init());
    struct TableReset {
        ~TableReset() { resetH264CodecTableForTests(); }
    } tableReset;
    constexpr int kSmallW = 64, kSmallH = 48;
    std::vector<uint8_t> genuine;
    {
        H264HookEncoder encoder;
        test::EncodedCollector encoded;
        VideoCodecSettings settings;
        settings.codecType = VideoCodecType::H264;
        settings.width = kSmallW;
        settings.height = kSmallH;
        settings.startBitrate = 300;
        settings.targetBitrate = 300;
        settings.maxBitrate = 1000;
        settings.maxFramerate = 15;
        ASSERT_EQ(0, encoder.InitEncode(settings, 1, kVideoMaxPayloadBytes));
        encoder.RegisterEncodeCompleteCallback(&encoded);
        CodecVideoFrame picture;
        picture.buffer = test::makeSyntheticFrame(kSmallW, kSmallH, 0);
        std::vector<VideoFrameType> key{VideoFrameType::Key};
        ASSERT_EQ(0, encoder.Encode(picture, nullptr, &key));
        ASSERT_EQ(1u, encoded.records.size());
        genuine = encoded.records[0].bytes;
    }
    ASSERT_LE(genuine.size(), 1000u);

    struct Row {
        const char* name;
        uint32_t widthMbs, heightMbs;
    };
    for (const Row& row : {Row{"4096 x 2304", 256, 144}, Row{"8192 x 1152", 512, 72}}) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> hostile = declaringSize(genuine, row.widthMbs, row.heightMbs);
        ASSERT_GT(hostile.size(), genuine.size() / 2);
        ASSERT_LT(hostile.size(), genuine.size() + 16);
        VideoReceiveConfig rc;
        rc.codec = VideoCodecType::H264;
        rc.payloadType = 107;
        rc.remoteSsrc = kMediaSsrc;
        rc.localSsrc = kReceiverSsrc;
        rc.cname = "receiver";
        rc.sendRtcp = [](std::vector<uint8_t>) {};
        auto recv = VideoReceiveStream::create(rc);
        ASSERT_TRUE(recv);
        uint16_t seq = 1;
        auto deliver = [&](const std::vector<uint8_t>& frame, uint32_t timestamp) {
            auto payloads = packetizeH264(frame.data(), frame.size(), nalsOf(frame));
            ASSERT_FALSE(payloads.empty());
            for (size_t i = 0; i < payloads.size(); ++i) {
                RtpPacket p;
                p.setPayloadType(rc.payloadType);
                p.setSsrc(kMediaSsrc);
                p.setSequenceNumber(seq++);
                p.setTimestamp(timestamp);
                p.setMarker(i + 1 == payloads.size());
                p.setPayload(payloads[i]);
                recv->onRtp(p);
            }
        };
        auto settled = [&](uint64_t frames) {
            return eventuallyTrue([&] {
                auto st = recv->stats();
                return st.framesDecoded + st.decodeErrors >= frames && recv->pendingFrames() == 0;
            });
        };
        const struct mallinfo2 before = mallinfo2();
        // Twice, with the genuine size in between: each declaration is read anew.
        deliver(hostile, 3000);
        ASSERT_TRUE(settled(1));
        const struct mallinfo2 after = mallinfo2();
        const auto inUse = [](const struct mallinfo2& m) { return static_cast<int64_t>(m.uordblks + m.hblkhd); };
        EXPECT_LT(inUse(after) - inUse(before), 16 * 1024 * 1024);
        auto refused = recv->stats();
        EXPECT_EQ(0u, refused.framesDecoded);
        EXPECT_EQ(1u, refused.decodeErrors);

        deliver(genuine, 6000);
        ASSERT_TRUE(settled(2));
        auto st = recv->stats();
        EXPECT_EQ(1u, st.framesDecoded);
        EXPECT_EQ(kSmallW, st.width);
        EXPECT_EQ(kSmallH, st.height);

        deliver(hostile, 9000);
        ASSERT_TRUE(settled(3));
        st = recv->stats();
        EXPECT_EQ(1u, st.framesDecoded);
        EXPECT_EQ(2u, st.decodeErrors);
        EXPECT_LT(inUse(mallinfo2()) - inUse(before), 16 * 1024 * 1024);
        recv->stop();
    }
}

}  // namespace
}  // namespace quorvel::engine
