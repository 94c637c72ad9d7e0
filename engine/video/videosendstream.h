#pragma once
// One video send stream: raw frames from the local track go to an encoder on the stream's own
// thread ("lm.vencode"), encoded frames are packetized (VP8 or H.264, payloads of at most
// kVideoMaxPayloadBytes), stamped (SSRC, payload type, sequence number, 90 kHz timestamp,
// abs-send-time) and handed to the transport; every packet is kept in the send-side history.
//
// RTCP: a sender report with the SDES CNAME about once a second; NACKs for our SSRC resend from the
// history (on the RTX SSRC when one is configured, else as the original packet), PLI and FIR make
// the next frame a key frame (at most one such key frame per kKeyRequestIntervalMs: a request that
// comes sooner is answered at the interval's end), REMB and ESMB cap the encoder's rate at the
// remote limit. The receiver reports about our SSRC feed the send-rate rule (see SendRateControl):
// the target starts at the configured start bitrate and sustained reported loss lowers it.
//
// Frames that arrive while the transport is not ready are not encoded; the first one after it
// became ready is a key frame. At most kVideoEncodeQueueFrames raw frames wait for the encoder
// (the oldest is dropped).
//
// Threads: `input()` takes frames on any thread; `onRtcp` runs on the transport's receive thread;
// the encoder and the periodic reports run on the stream's thread. `stop` ends the thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/peerconnection.h"
#include "engine/codec/videocodec.h"
#include "engine/rtcp/rtcpreceiver.h"
#include "engine/rtp/packethistory.h"
#include "engine/rtp/rtppacket.h"
#include "engine/video/framerate.h"
#include "engine/video/sendratecontrol.h"
#include "engine/video/videoconstants.h"

namespace quorvel::engine {

struct VideoSendConfig {
    VideoCodecType codec = VideoCodecType::VP8;
    uint8_t payloadType = 100;
    uint32_t ssrc = 0;
    uint32_t rtxSsrc = 0;          // 0: resends go out as the original packet
    uint8_t rtxPayloadType = 96;
    std::string cname;
    uint8_t absSendTimeId = 0;     // 0: no abs-send-time extension
    int startBitrateKbps = kVideoStartBitrateKbps;  // 0 or less: the default
    int maxBitrateKbps = kVideoMaxBitrateKbps;
    int maxFramerate = 30;
    // What sets the target from the peer's feedback (see SendRateControl).
    SendRateRule rateRule = SendRateRule::Estimator;
    // Sends one RTP or RTCP packet (unprotected); the transport protects it.
    std::function<void(std::vector<uint8_t> packet)> send;
    // Whether the transport can carry media now (null: always).
    std::function<bool()> ready;
};

struct VideoSendStats {
    uint64_t packetsSent = 0;
    uint64_t bytesSent = 0;  // payload bytes
    uint64_t framesEncoded = 0;
    uint64_t keyFramesEncoded = 0;
    uint64_t framesInput = 0;
    uint64_t framesDroppedBeforeEncode = 0;
    uint64_t nacksReceived = 0;
    uint64_t packetsResent = 0;
    uint64_t resendsOverBudget = 0;  // NACKed packets not resent: the resend budget was spent
    uint64_t keyFrameRequests = 0;
    int inputWidth = 0;
    int inputHeight = 0;
    int sentWidth = 0;
    int sentHeight = 0;
    int64_t rttMs = -1;
    uint32_t remoteLimitBps = 0;  // 0: none
    uint32_t targetBitrateKbps = 0;
    uint32_t rateRuleKbps = 0;  // the send-rate rule's own target, before the caps and the remote limit
    uint32_t encoderFramerate = 0;  // the input frame rate the encoder is told (measured)
    uint64_t framesSkippedByEncoder = 0;  // rate control gave nothing for the frame
    int frameRateInput = 0;  // frames given to the stream in the last second
    int frameRateSent = 0;   // frames encoded and sent in the last second
    int64_t remotePacketsLost = 0;  // cumulative, as the peer's last receiver report says
    uint64_t reportBlocksReceived = 0;  // report blocks the peer sent about our SSRC
    std::optional<RtcpReportBlock> remoteReport;  // the peer's last report block about our SSRC
};

class VideoSendStream : public RtcpFeedbackObserver,
                        public RtcpBandwidthObserver,
                        public EncodedImageCallback,
                        public std::enable_shared_from_this<VideoSendStream> {
public:
    // Null when the codec cannot be created or initialised.
    static std::shared_ptr<VideoSendStream> create(VideoSendConfig config, int width = 640, int height = 480);
    // The settings a stream made from `config` sets its encoder up with.
    static VideoCodecSettings encoderSettings(VideoSendConfig config, int width = 640, int height = 480);
    ~VideoSendStream() override;

    // The sink to add to the local track's source.
    std::shared_ptr<VideoRenderer> input();
    void stop();

    // One RTCP compound from the transport.
    void onRtcp(const uint8_t* data, size_t size);
    void requestKeyFrame();
    // Caps the encoder's rate (kbps; 0 lifts the cap back to the configured maximum).
    void setMaxBitrateKbps(int kbps);
    VideoSendStats stats() const;
    uint32_t ssrc() const { return config_.ssrc; }
    // The number of raw frames queued or being encoded (tests wait for it to drain).
    size_t pendingFrames() const;

    // RtcpFeedbackObserver
    void OnReceivedNack(const std::vector<uint16_t>& sequenceNumbers) override;
    void OnReceivedKeyFrameRequest(bool fir) override;
    // RtcpBandwidthObserver
    void OnReceivedEstimatedBitrate(uint32_t bitrateBps) override;
    void OnReceivedExtSuggestMaxBitrate(int64_t nowMs, uint32_t bitrateBps) override;
    void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlock>& blocks, int64_t rttMs, int64_t nowMs) override;

    // EncodedImageCallback (the encoder's thread)
    int32_t OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info,
                           const FragmentationHeader* fragmentation) override;

private:
    class Input;
    explicit VideoSendStream(VideoSendConfig config);
    // The start and maximum rates of `config` brought into range (0 or less: the defaults).
    static void settleRates(VideoSendConfig& config);
    void onFrame(const VideoFrame& frame);
    void run();
    void sendReport(int64_t nowMs);
    // The resend budget: takes `bytes` from it (false, and counted, when it has not that much),
    // or gives back what a resend that did not go out took.
    bool takeResendBudget(int64_t nowMs, size_t bytes);
    void returnResendBudget(size_t bytes);
    void sendPacket(const RtpPacket& packet, size_t payloadBytes, bool resend);
    void sendWire(std::vector<uint8_t> bytes, size_t payloadBytes, bool resend);
    // Under mutex_: whether the next frame is a key frame, given that it is one anyway or not.
    bool keyFrameDueLocked(bool keyAnyway, int64_t nowMs);

    VideoSendConfig config_;
    std::unique_ptr<VideoEncoder> encoder_;
    std::shared_ptr<RtcpReceiver> rtcp_;
    RtpPacketHistory history_;
    std::shared_ptr<VideoRenderer> input_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<VideoFrame> queue_;
    bool encoding_ = false;
    bool stopping_ = false;
    bool forceKey_ = true;
    // A key-frame request waits for its key frame; when the last request was answered by one.
    bool keyRequestPending_ = false;
    std::optional<int64_t> requestKeyMs_;
    bool wasReady_ = false;
    int maxKbps_ = 0;
    std::unique_ptr<SendRateControl> rate_;
    // The resend budget (bytes; see kVideoResendShare) and when it was last filled up.
    double resendBudgetBytes_ = 0;
    int64_t resendBudgetMs_ = -1;
    // The first sequence number of the last key frame sent (none before the first).
    std::optional<uint16_t> keyFrameFrom_;
    // Packets asked for that the budget could not resend and none has since (see
    // kVideoRepairKeyFramePackets), and whether a key frame was asked for in their place.
    std::set<uint16_t> owed_;
    bool repairKeyDue_ = false;
    VideoSendStats stats_;
    mutable FrameRateWindow inputRate_;
    mutable FrameRateWindow sentRate_;
    std::thread thread_;

    // Encoder thread only.
    uint16_t sequence_ = 0;
    uint64_t encodedFrames_ = 0;
    uint16_t pictureId_ = 0;
    uint32_t lastRtpTimestamp_ = 0;
    int64_t lastCaptureMs_ = 0;
    int64_t nextReportMs_ = 0;
    // Capture times (ms) of the last frames, for the frame rate the encoder is told.
    std::deque<int64_t> captureTimes_;
    uint32_t encoderFps_ = 0;
    bool haveTimeBase_ = false;
    int64_t wallBaseMs_ = 0;
    // Under sendMutex_: sequence numbers of the RTX stream and the counters the report carries.
    std::mutex sendMutex_;
    uint16_t rtxSequence_ = 0;
    uint32_t packetCount_ = 0;
    uint32_t octetCount_ = 0;
};

}  // namespace quorvel::engine
