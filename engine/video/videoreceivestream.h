#pragma once
// One video receive stream: RTP of the remote SSRC (and of its RTX SSRC) is depacketized and
// assembled into frames (see FrameAssembler), missing sequence numbers are asked for at once by
// NACK (bounded list and retries, see NackTracker), a key frame is asked for by PLI when a frame
// cannot be completed, the frame queue overflows or the decoder fails, and at the key-request
// policy's 500 ms tick while the process-wide key request is set. PLIs are spaced by at least
// kKeyRequestIntervalMs.
//
// Threads: `onRtp`/`onRtcp` run on the transport's receive thread; the decoding thread
// ("lm.vdecode") takes frames from its queue and also runs the
// periodic work (NACK resends, receiver report with SDES about once a second, stalls, the policy
// tick); the render-delivery thread ("lm.vrender") hands decoded frames (queue of at most
// kVideoRenderQueueFrames, oldest dropped) to the output source, whose sinks get `setSize` on a
// size change and `renderFrame`.
//
// The decode queue: the frames a repair completes (a NACKed packet that fills a gap releases every
// frame held behind it) are queued as one run and decoded in order, however long the run. The
// decoder has fallen behind only when a frame has waited in the queue kVideoDecodeMaxWaitMs or more
// when the next one comes (or the queue holds kVideoDecodeQueueMaxFrames): then everything queued
// is dropped, the assembler waits for a key frame and one is asked for.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/peerconnection.h"
#include "engine/bwe/remotebitrateestimator.h"
#include "engine/codec/keyrequestpolicy.h"
#include "engine/codec/videocodec.h"
#include "engine/rtcp/receivestatistics.h"
#include "engine/rtcp/rtcpreceiver.h"
#include "engine/rtp/rtppacket.h"
#include "engine/video/frameassembler.h"
#include "engine/video/framerate.h"
#include "engine/video/nacktracker.h"

namespace quorvel::engine {

struct VideoReceiveConfig {
    VideoCodecType codec = VideoCodecType::VP8;
    uint8_t payloadType = 100;
    uint32_t remoteSsrc = 0;
    uint32_t remoteRtxSsrc = 0;  // 0: none
    uint8_t rtxPayloadType = 96;
    uint32_t localSsrc = 0;      // the sender SSRC of our RTCP
    std::string cname;
    // Sends one RTCP compound (unprotected).
    std::function<void(std::vector<uint8_t> packet)> sendRtcp;
    // Where decoded frames go (the remote track's source).
    std::shared_ptr<VideoSource> output;
    // Estimates the bitrate the sender may use from the packets' delay trend and sends it as REMB.
    bool sendRemb = false;
    uint8_t absSendTimeId = 0;  // 0: the estimate reads the RTP timestamps
    // Asks for lost packets by NACK (when the answer kept "nack" for the codec). Without it a
    // packet still missing when its first NACK would have gone out is given up: a key frame is
    // asked for instead.
    bool sendNack = true;
    // The largest picture area the call negotiated for this stream (0: none); the decoder takes
    // at most this and kVideoReceiveMaxPixels.
    int maxPixels = 0;
};

struct VideoReceiveStats {
    uint64_t packetsReceived = 0;
    uint64_t bytesReceived = 0;
    int64_t packetsLost = 0;
    uint32_t jitter = 0;
    uint64_t packetsRefused = 0;  // wrong payload type, payloads that do not read
    uint64_t retransmissionsReceived = 0;
    uint64_t framesAssembled = 0;
    uint64_t framesDecoded = 0;
    uint64_t keyFramesDecoded = 0;
    uint64_t framesRendered = 0;
    uint64_t framesDropped = 0;  // queues, decode errors
    uint64_t decoderFellBehind = 0;  // times the decode queue was dropped for waiting too long
    uint64_t decodeErrors = 0;
    uint64_t nackedSequenceNumbers = 0;
    uint64_t nackMessages = 0;
    uint64_t plisSent = 0;
    uint64_t keyFramesNeeded = 0;  // times the stream wanted a key frame (PLIs are spaced)
    uint64_t rembSent = 0;       // REMB messages sent
    uint64_t lastRembBps = 0;    // the bitrate of the last one (0: none yet)
    int width = 0;
    int height = 0;
    // Frames in the last second: assembled, decoded, handed to the renderers.
    int frameRateReceived = 0;
    int frameRateDecoded = 0;
    int frameRateOutput = 0;
};

class VideoReceiveStream : public DecodedImageCallback, public std::enable_shared_from_this<VideoReceiveStream> {
public:
    // Null when the decoder cannot be created or initialised.
    static std::shared_ptr<VideoReceiveStream> create(VideoReceiveConfig config);
    ~VideoReceiveStream() override;
    void stop();

    void onRtp(const RtpPacket& packet);
    void onRtcp(const uint8_t* data, size_t size);
    // Tests: packets for which the filter answers true are dropped on arrival, before anything
    // of the stream sees them.
    void setDropFilter(std::function<bool(const RtpPacket& packet)> filter);
    void requestKeyFrame();
    VideoReceiveStats stats() const;
    // Frames waiting for or in the decoder and the renderers (tests wait for it to drain).
    size_t pendingFrames() const;
    uint32_t remoteSsrc() const { return config_.remoteSsrc; }

    int32_t Decoded(const CodecVideoFrame& frame) override;

private:
    explicit VideoReceiveStream(VideoReceiveConfig config);
    void decodeLoop();
    void renderLoop();
    // Under mutex_: adds a PLI to `out` when one is due.
    void keyFrameNeededLocked(int64_t nowMs, std::vector<std::vector<uint8_t>>& out);
    void nacksLocked(int64_t nowMs, std::vector<std::vector<uint8_t>>& out);
    // The round trip NACKs are spaced by: RTCP's, else the one resends showed (kNackDefaultRttMs
    // before any).
    int64_t roundTripLocked() const;
    void periodicLocked(int64_t nowMs, std::vector<std::vector<uint8_t>>& out);
    void sendAll(std::vector<std::vector<uint8_t>>& out);

    VideoReceiveConfig config_;
    std::unique_ptr<VideoDecoder> decoder_;
    RtcpReceiver rtcp_;
    ReceiveStatistics statistics_;
    std::unique_ptr<KeyRequestPolicy> policy_;

    mutable std::mutex mutex_;
    std::condition_variable decodeCv_;
    std::condition_variable renderCv_;
    bool stopping_ = false;
    std::function<bool(const RtpPacket&)> dropFilter_;
    SequenceUnwrapper unwrapper_;
    NackTracker nack_;
    FrameAssembler assembler_;
    struct QueuedFrame {
        AssembledFrame frame;
        int64_t queuedMs = 0;
    };
    std::deque<QueuedFrame> decodeQueue_;
    std::deque<CodecVideoFrame> renderQueue_;
    bool decoding_ = false;
    bool rendering_ = false;
    bool policyWantsKey_ = false;
    bool everRequested_ = false;
    int64_t lastPliMs_ = 0;
    // From first ask to resend: the smallest of the last kResendRttSamples (-1: none yet). A lost
    // ask or a lost resend makes a sample longer by a whole retry interval, and a mean of such
    // samples then spaces the asks further apart still; the smallest of a few is the path's.
    static constexpr size_t kResendRttSamples = 8;
    std::array<int64_t, kResendRttSamples> resendRttSamples_{};
    size_t resendRttCount_ = 0;
    int64_t resendRttMs_ = -1;
    int64_t nextReportMs_ = 0;
    // REMB (with sendRemb): the estimate of each received packet, and a value due to go out.
    void remoteRateLocked(const RtpPacket& packet, int64_t nowMs, size_t bytes, std::vector<std::vector<uint8_t>>& out);
    void rembDueLocked(std::vector<std::vector<uint8_t>>& out);
    std::unique_ptr<RemoteBitrateEstimator> remoteRate_;
    std::unique_ptr<RembGenerator> remb_;
    int rembDueBps_ = 0;
    VideoReceiveStats stats_;
    mutable FrameRateWindow receivedRate_;
    mutable FrameRateWindow decodedRate_;
    mutable FrameRateWindow outputRate_;
    std::thread decodeThread_;
    std::thread renderThread_;
};

}  // namespace quorvel::engine
