// A video send stream under a peer's key-frame requests (PLI and FIR): at most one key frame per
// request interval however often they come, and a request is never lost, only put off to the
// interval's end. Frames of a 15 fps sequence on the manual media clock.

#include <gtest/gtest.h>

#include <atomic>

#include "engine/base/mediaclock.h"
#include "engine/codec/codecconstants.h"
#include "engine/rtcp/rtcppacket.h"
#include "engine/video/videosendstream.h"
#include "tests/engine/videostream_test_util.h"

namespace quorvel::engine {
namespace {

constexpr uint32_t kKeyTestSsrc = 0x5151, kKeyTestPeerSsrc = 0x5252;
constexpr int64_t kKeyTestFrameMs = 66;

class KeyRequestSender {
public:
    KeyRequestSender() {
        VideoSendConfig config;
        config.ssrc = kKeyTestSsrc;
        config.cname = "sender";
        config.send = [this](std::vector<uint8_t>) { ++packets_; };
        stream = VideoSendStream::create(config, 320, 240);
    }
    ~KeyRequestSender() {
        if (stream) stream->stop();
    }
    void pli() {
        RtcpBuilder b;
        b.addPli({kKeyTestPeerSsrc, kKeyTestSsrc});
        stream->onRtcp(b.bytes().data(), b.bytes().size());
    }
    void fir() {
        RtcpBuilder b;
        b.addFir({kKeyTestPeerSsrc, {{kKeyTestSsrc, firSequence_++}}});
        stream->onRtcp(b.bytes().data(), b.bytes().size());
    }
    // Gives the next frame of the sequence and waits until the encoder is through with it; true
    // when it came out as a key frame. The clock then moves on by one frame time.
    bool frame() {
        uint64_t keysBefore = stream->stats().keyFramesEncoded;
        stream->input()->renderFrame(test::sequenceFrame(320, 240, index_++));
        EXPECT_TRUE(test::eventuallyTrue([&] { return stream->pendingFrames() == 0; }));
        clock_->advanceMs(kKeyTestFrameMs);
        return stream->stats().keyFramesEncoded > keysBefore;
    }
    int64_t elapsedMs() const { return static_cast<int64_t>(index_) * kKeyTestFrameMs; }

    std::shared_ptr<VideoSendStream> stream;

private:
    ScopedManualMediaClock clock_;
    std::atomic<uint64_t> packets_{0};
    int index_ = 0;
    uint8_t firSequence_ = 0;
};

TEST(VideoKeyRequestTest, RequestsBeforeEveryFrameForceAtMostOneKeyFramePerInterval) {
    for (bool usePli : {true, false}) {
        SCOPED_TRACE(usePli ? "PLI" : "FIR");
        KeyRequestSender s;
        ASSERT_TRUE(s.stream);
        // Three seconds of frames with a request before each.
        std::vector<int64_t> keyMs;
        for (int i = 0; i < 45; ++i) {
            int64_t at = s.elapsedMs();
            usePli ? s.pli() : s.fir();
            if (s.frame()) keyMs.push_back(at);
        }
        EXPECT_EQ(45u, s.stream->stats().keyFrameRequests);
        // The stream's first key frame, then one per interval (each at the first frame that ends one).
        ASSERT_GE(keyMs.size(), 2u);
        EXPECT_LE(keyMs.size(), static_cast<size_t>(2 + 45 * kKeyTestFrameMs / kKeyRequestIntervalMs));
        for (size_t k = 2; k < keyMs.size(); ++k) {
            EXPECT_GE(keyMs[k] - keyMs[k - 1], kKeyRequestIntervalMs);
            EXPECT_LT(keyMs[k] - keyMs[k - 1], kKeyRequestIntervalMs + kKeyTestFrameMs);
        }
        // The last request, put off, is answered at the interval's end: none is lost.
        bool answered = false;
        for (int i = 0; i < 12 && !answered; ++i) {
            int64_t at = s.elapsedMs();
            if (s.frame()) {
                answered = true;
                EXPECT_GE(at - keyMs.back(), kKeyRequestIntervalMs);
                EXPECT_LT(at - keyMs.back(), kKeyRequestIntervalMs + kKeyTestFrameMs);
            }
        }
        EXPECT_TRUE(answered);
        // No request: delta frames only.
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(s.frame());
        // A request after the interval is answered by the next frame.
        usePli ? s.pli() : s.fir();
        EXPECT_TRUE(s.frame());
    }
}

}  // namespace
}  // namespace quorvel::engine
