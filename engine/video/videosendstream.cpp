/*
 * Takes raw frames in on one side, encodes and packetizes them on a thread of its own, and resends
 * packets the peer reports missing. A frame goes from the input sink through onFrame into a
 * bounded queue. The loop in run takes it out, settles frame rate and target bitrate, and calls
 * the encoder, whose callback splits the result into packets, stores them in the history and sends
 * them. RTCP takes the other way in: onRtcp feeds the receiver, whose observers change the
 * key-frame flags, limits and resend state that the loop reads for its next frame. The two sides
 * share state under mutex_, with the report counters under sendMutex_. Neither lock may be held
 * while calling the encoder or the send callback, because the code reached from there takes them
 * again.
 */
#include "engine/video/videosendstream.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/codec/codecconstants.h"
#include "engine/codec/codecfactory.h"
#include "engine/rtcp/rtcpconstants.h"
#include "engine/rtp/rtx.h"
#include "engine/tap/mediatap.h"
#include "engine/video/h264packetizer.h"
#include "engine/video/videoconstants.h"
#include "engine/video/vp8packetizer.h"

namespace quorvel::engine {

namespace {

// Forwards RTCP events to a stream that may be gone (the receiver must not keep it alive).
class Forward : public RtcpFeedbackObserver, public RtcpBandwidthObserver {
public:
    explicit Forward(std::weak_ptr<VideoSendStream> s) : s_(std::move(s)) {}
    void OnReceivedNack(const std::vector<uint16_t>& seqs) override {
        if (auto s = s_.lock()) s->OnReceivedNack(seqs);
    }
    void OnReceivedKeyFrameRequest(bool fir) override {
        if (auto s = s_.lock()) s->OnReceivedKeyFrameRequest(fir);
    }
    void OnReceivedEstimatedBitrate(uint32_t bps) override {
        if (auto s = s_.lock()) s->OnReceivedEstimatedBitrate(bps);
    }
    void OnReceivedExtSuggestMaxBitrate(int64_t nowMs, uint32_t bps) override {
        if (auto s = s_.lock()) s->OnReceivedExtSuggestMaxBitrate(nowMs, bps);
    }
    void OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlock>& blocks, int64_t rttMs, int64_t nowMs) override {
        if (auto s = s_.lock()) s->OnReceivedRtcpReceiverReport(blocks, rttMs, nowMs);
    }

private:
    std::weak_ptr<VideoSendStream> s_;
};

uint16_t randomU16() {
    std::random_device rd;
    return static_cast<uint16_t>(rd());
}

}  // namespace

// Holds the stream weakly, so a track source that keeps the sink does not keep the stream alive.
// Once the stream is gone, frames are dropped without effect. The locked pointer keeps the stream
// in existence for the length of one onFrame call.
class VideoSendStream::Input : public VideoRenderer {
public:
    explicit Input(std::weak_ptr<VideoSendStream> s) : s_(std::move(s)) {}
    void renderFrame(const VideoFrame& frame) override {
        if (auto s = s_.lock()) s->onFrame(frame);
    }

private:
    std::weak_ptr<VideoSendStream> s_;
};

VideoSendStream::VideoSendStream(VideoSendConfig config) : config_(std::move(config)) {}

void VideoSendStream::settleRates(VideoSendConfig& config) {
    // Defaults come first, so that the clamp below works on real values. The upper bound is raised
    // to at least the minimum because std::clamp needs its low bound not above its high one. With
    // a configured maximum under kVideoMinBitrateKbps, the start rate therefore ends at exactly
    // that minimum, while the maximum itself stays as given.
    if (config.startBitrateKbps <= 0) config.startBitrateKbps = kVideoStartBitrateKbps;
    if (config.maxBitrateKbps <= 0) config.maxBitrateKbps = kVideoMaxBitrateKbps;
    config.startBitrateKbps = std::clamp(config.startBitrateKbps, kVideoMinBitrateKbps,
                                         std::max(config.maxBitrateKbps, kVideoMinBitrateKbps));
}

// Settles the rates on its own copy, so the caller's config stays as it was. Because create uses
// the same function, what a caller gets here matches what the encoder was initialised with. Start
// and target begin equal.
VideoCodecSettings VideoSendStream::encoderSettings(VideoSendConfig config, int width, int height) {
    settleRates(config);
    VideoCodecSettings settings;
    settings.codecType = config.codec;
    settings.width = width;
    settings.height = height;
    settings.startBitrate = config.startBitrateKbps;
    settings.targetBitrate = config.startBitrateKbps;
    settings.minBitrate = kVideoMinBitrateKbps;
    settings.maxBitrate = config.maxBitrateKbps;
    settings.maxFramerate = config.maxFramerate;
    return settings;
}

std::shared_ptr<VideoSendStream> VideoSendStream::create(VideoSendConfig config, int width, int height) {
    if (config.ssrc == 0 || !config.send) return nullptr;
    settleRates(config);
    auto encoder = CodecFactory::createVideoEncoder(config.codec);
    if (!encoder) return nullptr;
    VideoCodecSettings settings = encoderSettings(config, width, height);
    if (encoder->InitEncode(settings, 1, kVideoMaxPayloadBytes) != kCodecOk) return nullptr;
    // The constructor is private, so std::make_shared cannot reach it. The shared owner has to
    // exist before Forward and Input are made, since they take weak pointers from it.
    std::shared_ptr<VideoSendStream> s(new VideoSendStream(std::move(config)));
    s->encoder_ = std::move(encoder);
    s->encoder_->RegisterEncodeCompleteCallback(s.get());
    // The RTX SSRC joins the set only when one is configured, because 0 means there is none.
    std::set<uint32_t> local = {s->config_.ssrc};
    if (s->config_.rtxSsrc) local.insert(s->config_.rtxSsrc);
    s->rtcp_ = std::make_shared<RtcpReceiver>(local);
    auto forward = std::make_shared<Forward>(s);
    s->rtcp_->setFeedbackObserver(forward);
    s->rtcp_->setBandwidthObserver(forward);
    s->input_ = std::make_shared<Input>(s);
    s->sequence_ = randomU16();
    s->rtxSequence_ = randomU16();
    // A VP8 picture ID has at most 15 bits, so the random start is masked to 0 to 32767.
    s->pictureId_ = randomU16() & 0x7fff;
    s->rate_ = makeSendRateControl(s->config_.startBitrateKbps, kVideoMinBitrateKbps, s->config_.rateRule,
                                   s->config_.maxBitrateKbps);
    s->stats_.targetBitrateKbps = static_cast<uint32_t>(s->config_.startBitrateKbps);
    s->stats_.rateRuleKbps = static_cast<uint32_t>(std::max(s->rate_->targetKbps(), 0));
    s->nextReportMs_ = MediaClock::steadyMs() + kRtcpFirstReportDelayMs;
    // The thread starts last because run uses the encoder, the rate rule and the report time
    // without checking that they exist. It gets a raw pointer, as a shared one would keep the
    // stream alive for as long as the loop runs and the destructor would not be reached.
    s->thread_ = std::thread([raw = s.get()] { raw->run(); });
    return s;
}

VideoSendStream::~VideoSendStream() { stop(); }

std::shared_ptr<VideoRenderer> VideoSendStream::input() { return input_; }

void VideoSendStream::stop() {
    {
        // The flag changes under mutex_, so the loop cannot test it, miss the change and then
        // sleep through the notification. The encoder is released only after the join, as run uses
        // it without a lock. A second call finds no joinable thread and no encoder, and so does
        // nothing more.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (encoder_) {
        encoder_->RegisterEncodeCompleteCallback(nullptr);
        encoder_->Release();
        encoder_.reset();
    }
}

void VideoSendStream::onFrame(const VideoFrame& frame) {
    if (!frame.buffer) return;
    // The callback is asked before mutex_ is taken, so it may itself call into the stream without
    // a deadlock.
    bool ready = !config_.ready || config_.ready();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        ++stats_.framesInput;
        inputRate_.add(MediaClock::steadyMs());
        stats_.inputWidth = frame.width();
        stats_.inputHeight = frame.height();
        if (!ready) {
            ++stats_.framesDroppedBeforeEncode;
            wasReady_ = false;
            return;
        }
        // wasReady_ starts false, so this also covers the very first frame. The peer got nothing
        // while the transport was down and needs a picture that stands alone. The flag belongs to
        // the stream, not to the frame, so the key frame still comes if this frame is pushed out
        // of the queue.
        if (!wasReady_) {
            wasReady_ = true;
            forceKey_ = true;
        }
        queue_.push_back(frame);
        while (queue_.size() > kVideoEncodeQueueFrames) {
            queue_.pop_front();
            ++stats_.framesDroppedBeforeEncode;
        }
    }
    cv_.notify_all();
}

size_t VideoSendStream::pendingFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The frame being encoded has already left the queue, so it is added here.
    return queue_.size() + (encoding_ ? 1 : 0);
}

void VideoSendStream::run() {
    pthread_setname_np(pthread_self(), "lm.vencode");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        int64_t now = MediaClock::steadyMs();
        // Reports are checked before frames, so a full queue cannot hold them back. The next time
        // counts from now rather than from the missed due time, so a late report is not followed
        // by a burst. The continue makes the loop look at stopping_ again after the lock was
        // released.
        if (now >= nextReportMs_) {
            nextReportMs_ = now + kRtcpReportIntervalMs;
            lock.unlock();
            sendReport(now);
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            // Sleeps until a frame arrives, stop is called or the next report is due. A spurious
            // wake-up only leads to another turn of the loop.
            cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, nextReportMs_ - now)));
            continue;
        }
        VideoFrame frame = std::move(queue_.front());
        queue_.pop_front();
        // Both reasons for a key frame are used up here, by this one frame. If encoding fails,
        // forceKey_ has to be set again or the key frame would be lost.
        bool key = keyFrameDueLocked(forceKey_, now);
        forceKey_ = false;
        // The input frame rate, measured from the capture times of the last frames (the
        // encoder's rate control shares the bitrate out per frame by it).
        int64_t captureMs = (frame.timestampNs > 0 ? frame.timestampNs : MediaClock::steadyNs()) / 1000000;
        captureTimes_.push_back(captureMs);
        while (captureTimes_.size() > 16) captureTimes_.pop_front();
        uint32_t fps = encoderFps_ ? encoderFps_ : static_cast<uint32_t>(config_.maxFramerate);
        // Five times give four intervals, the least taken as a measurement, and a span of zero or
        // less would break the division. Five frames over 160 ms give (4 * 1000 + 80) / 160 = 25
        // fps, where half the span is added for rounding.
        if (captureTimes_.size() >= 5 && captureTimes_.back() > captureTimes_.front()) {
            int64_t span = captureTimes_.back() - captureTimes_.front();
            int64_t measured = (static_cast<int64_t>(captureTimes_.size() - 1) * 1000 + span / 2) / span;
            measured = std::clamp<int64_t>(measured, 1, config_.maxFramerate);
            // A result only one away from the rate in use is ignored, so jitter does not
            // reconfigure the encoder: at 30, a measured 29 changes nothing and 28 is taken.
            if (encoderFps_ == 0 || std::abs(static_cast<int>(measured) - static_cast<int>(encoderFps_)) >= 2)
                fps = static_cast<uint32_t>(measured);
        }
        bool rateChanged = fps != encoderFps_;
        encoderFps_ = fps;
        stats_.encoderFramerate = fps;
        uint32_t target = stats_.targetBitrateKbps;
        // The send-rate rule's target (the start rate until reports say otherwise), under the
        // local cap and the remote limit.
        rate_->onMediaSequence(sequence_, stats_.bytesSent);  // sequence_ is this thread's: the encoder's callback sets it
        rate_->onTick(now);
        const int rule = rate_->targetKbps();
        stats_.rateRuleKbps = static_cast<uint32_t>(std::max(rule, 0));
        // The lowest limit wins, and 0 means no limit for the local cap and the remote one. A rule
        // target of 900, a cap of 600 and a remote limit of 450000 bps give 450 kbps. The minimum
        // is applied last, so it overrides even a lower remote limit.
        int want = std::min(rule, config_.maxBitrateKbps);
        if (maxKbps_ > 0) want = std::min(want, maxKbps_);
        if (stats_.remoteLimitBps > 0) want = std::min<int>(want, static_cast<int>(stats_.remoteLimitBps / 1000));
        want = std::max(want, kVideoMinBitrateKbps);
        if (static_cast<uint32_t>(want) != target) {
            target = static_cast<uint32_t>(want);
            stats_.targetBitrateKbps = target;
            rateChanged = true;
        }
        // Set before the lock is released, so pendingFrames does not miss the frame between queue
        // and encoder. The lock must be free during Encode, because OnEncodedImage takes mutex_ on
        // this same thread.
        encoding_ = true;
        lock.unlock();
        try {
            if (rateChanged) encoder_->SetRates(target, fps);
            // OnEncodedImage raises encodedFrames_ from within Encode, so an unchanged count after
            // a successful call means that no packets came out for this frame.
            uint64_t encodedBefore = encodedFrames_;
            CodecVideoFrame in;
            in.buffer = frame.buffer;
            int64_t captureNs = frame.timestampNs > 0 ? frame.timestampNs : MediaClock::steadyNs();
            // Nanoseconds become microseconds and then 90 kHz ticks: a capture time of 2 s gives
            // 2000000 * 90 / 1000 = 180000. The cast keeps the low 32 bits, so the value wraps
            // after about 13 hours, as RTP timestamps do.
            in.rtpTimestamp = static_cast<uint32_t>(static_cast<uint64_t>(captureNs / 1000) * 90 / 1000);
            in.renderTimeMs = captureNs / 1000000;
            // The encoder's timeline follows the capture times (its rate control reads them),
            // anchored to the wall clock at the first frame.
            if (!haveTimeBase_) {
                // The offset is taken once, so later jumps of the wall clock do not reach the
                // encoder. With wall time 1000000 at capture time 5000 the base is 995000, and a
                // frame captured at 5033 gets 1000033.
                haveTimeBase_ = true;
                wallBaseMs_ = MediaClock::wallMs() - in.renderTimeMs;
            }
            in.ntpTimeMs = wallBaseMs_ + in.renderTimeMs;
            // Must be set before Encode, as OnEncodedImage stamps the packets with it.
            lastRtpTimestamp_ = in.rtpTimestamp;
            lastCaptureMs_ = MediaClock::steadyMs();
            std::vector<VideoFrameType> types = {key ? VideoFrameType::Key : VideoFrameType::Delta};
            tap::localYuv(this, in.buffer.get(), frame.rotation);
            if (encoder_->Encode(in, nullptr, &types) != kCodecOk) {
                LogMessage::log(LogSeverity::Warning, "<video>[W] encode failed; the next frame is a key frame");
                std::lock_guard<std::mutex> relock(mutex_);
                forceKey_ = true;
            } else if (encodedFrames_ == encodedBefore) {
                std::lock_guard<std::mutex> relock(mutex_);
                ++stats_.framesSkippedByEncoder;
            }
        } catch (...) {
            // An exception leaving a thread function would end the process. Caught here, it costs
            // one frame and the loop goes on.
            LogMessage::log(LogSeverity::Error, "<video>[E] encoder thread caught an exception");
        }
        lock.lock();
        encoding_ = false;
        cv_.notify_all();
    }
}

// Runs inside Encode on the stream's thread, with mutex_ free. That is why the sequence number,
// picture ID and frame count are used without a lock, and mutex_ is taken only for the statistics
// and key-frame state at the end. The early returns leave encodedFrames_ alone, so run counts such
// a frame as skipped.
int32_t VideoSendStream::OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info,
                                        const FragmentationHeader* fragmentation) {
    if (!image.buffer || image.length == 0) return 0;
    int64_t now = MediaClock::steadyMs();
    // The RTP header of this frame's packets (all of one size): the packetizer leaves room for
    // it in front of each payload, so each packet is written once.
    RtpPacket header;
    header.setPayloadType(config_.payloadType);
    header.setSsrc(config_.ssrc);
    header.setTimestamp(lastRtpTimestamp_);
    if (config_.absSendTimeId) header.setAbsSendTime(config_.absSendTimeId, absSendTimeFromMs(now));
    // Measured once the extension is set, since that changes the size. The sequence number and
    // marker written later do not, so one size holds for the whole frame.
    size_t headerBytes = header.headerBytesToWrite();
    std::vector<std::vector<uint8_t>> payloads;
    if (config_.codec == VideoCodecType::VP8) {
        payloads = packetizeVp8(image.buffer, image.length, pictureId_, info && info->nonReference, kVideoMaxPayloadBytes,
                                headerBytes);
        // Wraps within 15 bits: 32767 is followed by 0.
        pictureId_ = static_cast<uint16_t>((pictureId_ + 1) & 0x7fff);
    } else {
        if (!fragmentation) return 0;
        payloads = packetizeH264(image.buffer, image.length, *fragmentation, kVideoMaxPayloadBytes, headerBytes);
    }
    if (payloads.empty()) {
        LogMessage::log(LogSeverity::Warning, "<video>[W] encoded frame could not be packetized");
        return 0;
    }
    // Kept because the loop moves sequence_ on, and a key frame has to be remembered by its first
    // packet.
    const uint16_t firstSequence = sequence_;
    for (size_t i = 0; i < payloads.size(); ++i) {
        header.setSequenceNumber(sequence_++);
        // The marker goes on the last packet of the frame, which tells the receiver that the frame
        // is complete.
        header.setMarker(i + 1 == payloads.size());
        std::vector<uint8_t>& wire = payloads[i];
        header.writeHeader(wire.data(), headerBytes);
        size_t payloadBytes = wire.size() - headerBytes;
        // The history gets header fields and payload separately, so a resend can be serialized
        // anew or wrapped for RTX. It is stored before sending, so a NACK that comes back at once
        // already finds it.
        RtpPacket kept = header;
        kept.setPayload(wire.data() + headerBytes, payloadBytes);
        history_.put(std::move(kept), now);
        sendWire(std::move(wire), payloadBytes, false);
    }
    ++encodedFrames_;
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.framesEncoded;
    sentRate_.add(now);
    // Later frames no longer build on what came before this key frame, so packets still owed from
    // earlier are forgotten. keyFrameFrom_ lets OnReceivedNack pass over further requests for
    // them.
    if (image.frameType == VideoFrameType::Key) {
        ++stats_.keyFramesEncoded;
        keyFrameFrom_ = firstSequence;
        owed_.clear();
        repairKeyDue_ = false;
    }
    stats_.sentWidth = image.encodedWidth;
    stats_.sentHeight = image.encodedHeight;
    return 0;
}

// The path for resends, which need a full serialization. A packet that serializes to nothing is
// neither sent nor counted.
void VideoSendStream::sendPacket(const RtpPacket& packet, size_t payloadBytes, bool resend) {
    std::vector<uint8_t> bytes = packet.serialize();
    if (!bytes.empty()) sendWire(std::move(bytes), payloadBytes, resend);
}

// Takes the two locks one after the other, not nested, and calls send with both released. The byte
// counts cover payload only, without the RTP header.
void VideoSendStream::sendWire(std::vector<uint8_t> bytes, size_t payloadBytes, bool resend) {
    // The sender report counts the media SSRC's packets: a resend on the RTX SSRC is not one.
    if (!resend || config_.rtxSsrc == 0) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        ++packetCount_;
        octetCount_ += static_cast<uint32_t>(payloadBytes);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.packetsSent;
        stats_.bytesSent += payloadBytes;
        if (resend) ++stats_.packetsResent;
    }
    config_.send(std::move(bytes));
}

void VideoSendStream::sendReport(int64_t nowMs) {
    // run has already moved the due time on, so a report skipped here is not made up for; the next
    // try comes an interval later.
    if (config_.ready && !config_.ready()) return;
    RtcpSenderReport sr;
    sr.senderSsrc = config_.ssrc;
    sr.ntp = ntpFromWallMs(MediaClock::wallMs());
    // Carries the last frame's timestamp forward to the time of the report at 90 ticks per ms: 500
    // ms later adds 45000. Unsigned arithmetic lets it wrap with the RTP timestamp.
    sr.rtpTimestamp = lastRtpTimestamp_ + static_cast<uint32_t>((nowMs - lastCaptureMs_) * 90);
    {
        // Both counters are read under one lock, so they describe the same set of packets.
        std::lock_guard<std::mutex> lock(sendMutex_);
        sr.packetCount = packetCount_;
        sr.octetCount = octetCount_;
    }
    RtcpBuilder b;
    b.addSenderReport(sr);
    // An SDES item stores its length in one byte, hence at most 255 characters.
    b.addSdes({{config_.ssrc, config_.cname.substr(0, 255)}});
    config_.send(b.take());
}

void VideoSendStream::onRtcp(const uint8_t* data, size_t size) {
    // mutex_ is taken only after this call, because the OnReceived methods it can lead to lock it
    // themselves.
    rtcp_->incoming(data, size, MediaClock::steadyMs(), ntpFromWallMs(MediaClock::wallMs()));
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.rttMs = rtcp_->rttMs();
}

// Goes the same way as a request from the peer, so it is counted in keyFrameRequests and held to
// the same interval.
void VideoSendStream::requestKeyFrame() { OnReceivedKeyFrameRequest(false); }

void VideoSendStream::OnReceivedNack(const std::vector<uint16_t>& seqs) {
    int64_t now = MediaClock::steadyMs();
    int64_t rttMs = rtcp_->rttMs();
    std::optional<uint16_t> keyFrom;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.nacksReceived += seqs.size();
        rate_->onNack(now, seqs);
        if (const PathGuard* guard = rate_->guard()) rttMs = std::max(rttMs, guard->roundTripMs(now));
        keyFrom = keyFrameFrom_;
    }
    // One packet goes again at most about once per round trip: the asks a receiver repeats before
    // the first resend can have reached it would each add a copy to a path that is losing already.
    // Behind a queue the reports tell of its delay a report interval late; the asks themselves
    // show it at once (the first ask for a packet comes a round trip after its sending).
    int64_t spacing = std::clamp<int64_t>(rttMs * 3 / 4, kRtpHistoryMinResendIntervalMs, kVideoMaxFrameWaitMs);
    std::vector<uint16_t> owed;
    for (uint16_t seq : seqs) {
        // What the spacing holds back takes none of the budget (nor counts as over it).
        if (!history_.resendDue(seq, now, spacing)) continue;
        // Sent before the last key frame (up to half the number space back).
        if (keyFrom && static_cast<uint16_t>(*keyFrom - seq) - 1u < 0x7fffu) continue;
        // The packet's size is not known yet, so a full one is charged and the rest refunded
        // below. A refused packet is noted as owed, and the loop goes on with the others.
        if (!takeResendBudget(now, kVideoMaxPayloadBytes)) {
            owed.push_back(seq);
            continue;
        }
        auto p = history_.takeForResend(seq, now, spacing);
        if (!p) {
            returnResendBudget(kVideoMaxPayloadBytes);
            continue;
        }
        // The budget was taken for a full packet: what this one does not use goes back.
        if (p->payload().size() + 2 < kVideoMaxPayloadBytes) returnResendBudget(kVideoMaxPayloadBytes - p->payload().size() - 2);
        if (config_.rtxSsrc) {
            uint16_t rtxSeq;
            {
                std::lock_guard<std::mutex> lock(sendMutex_);
                rtxSeq = rtxSequence_++;
            }
            size_t bytes = p->payload().size() + 2;
            sendPacket(makeRtxPacket(*p, config_.rtxSsrc, config_.rtxPayloadType, rtxSeq), bytes, true);
        } else {
            sendPacket(*p, p->payload().size(), true);
        }
        // Locked only now, because sendPacket takes mutex_ on its way through sendWire.
        std::lock_guard<std::mutex> lock(mutex_);
        owed_.erase(seq);
    }
    if (owed.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A key frame is already on order and will make these packets needless, so no new debts are
    // gathered until it has been sent.
    if (repairKeyDue_) return;
    owed_.insert(owed.begin(), owed.end());
    // Packets that have left the history can no longer be resent, so they must not count towards
    // the threshold.
    for (auto it = owed_.begin(); it != owed_.end();) it = history_.contains(*it, now) ? std::next(it) : owed_.erase(it);
    if (owed_.size() < kVideoRepairKeyFramePackets) return;
    LogMessage::log(LogSeverity::Info, "<video>[I] " + std::to_string(owed_.size()) +
                                           " packets asked for wait for the resend budget; the next frame is a key frame");
    repairKeyDue_ = true;
    // Uses the pending request rather than forceKey_, so this key frame also keeps to the interval
    // between requested ones. It does not count as a request from the peer.
    keyRequestPending_ = true;
    owed_.clear();
}

// A token bucket: credit grows with time at perMs up to depth, and each resend takes its bytes
// out. At 80 kbps, perMs is 10, so 50 ms add 500 bytes. The first call starts with a full bucket.
// The time moves on even when the request is refused, because the credit up to now has already
// been added.
bool VideoSendStream::takeResendBudget(int64_t nowMs, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    double perMs = std::max(stats_.targetBitrateKbps * kVideoResendShare, static_cast<double>(kVideoResendMinKbps)) / 8.0;  // kbps -> bytes per ms
    double depth = std::max(perMs * static_cast<double>(kVideoResendBurstMs),
                            static_cast<double>(kVideoResendMinBurstPackets * kVideoMaxPayloadBytes));
    if (resendBudgetMs_ < 0) resendBudgetBytes_ = depth;
    else resendBudgetBytes_ = std::min(depth, resendBudgetBytes_ + perMs * static_cast<double>(std::max<int64_t>(0, nowMs - resendBudgetMs_)));
    resendBudgetMs_ = nowMs;
    if (resendBudgetBytes_ < static_cast<double>(bytes)) {
        ++stats_.resendsOverBudget;
        return false;
    }
    resendBudgetBytes_ -= static_cast<double>(bytes);
    return true;
}

void VideoSendStream::returnResendBudget(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // May lift the credit above the depth for a moment; the next takeResendBudget trims it again.
    resendBudgetBytes_ += static_cast<double>(bytes);
}

void VideoSendStream::OnReceivedKeyFrameRequest(bool) {
    std::lock_guard<std::mutex> lock(mutex_);
    keyRequestPending_ = true;
    ++stats_.keyFrameRequests;
}

bool VideoSendStream::keyFrameDueLocked(bool keyAnyway, int64_t nowMs) {
    if (!keyRequestPending_) return keyAnyway;
    // requestKeyMs_ stays as it is, so a key frame made for another reason does not start a new
    // interval and delay the next request.
    if (keyAnyway) {
        // This key frame answers the request too.
        keyRequestPending_ = false;
        return true;
    }
    // Requests (PLI, FIR) force at most one key frame per interval; one that comes sooner waits
    // for the interval's end, so it is never lost.
    if (requestKeyMs_ && nowMs >= *requestKeyMs_ && nowMs - *requestKeyMs_ < kKeyRequestIntervalMs) return false;
    keyRequestPending_ = false;
    requestKeyMs_ = nowMs;
    return true;
}

void VideoSendStream::OnReceivedEstimatedBitrate(uint32_t bps) {
    int64_t now = MediaClock::steadyMs();
    std::lock_guard<std::mutex> lock(mutex_);
    // Shared with OnReceivedExtSuggestMaxBitrate: the latest message of either kind replaces the
    // limit, and 0 removes it. The encoder follows at the next frame.
    stats_.remoteLimitBps = bps;
    rate_->onRemoteEstimate(now, bps);
}

void VideoSendStream::OnReceivedExtSuggestMaxBitrate(int64_t nowMs, uint32_t bps) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.remoteLimitBps = bps;
    rate_->onSuggestedMax(nowMs, bps);
}

void VideoSendStream::OnReceivedRtcpReceiverReport(const std::vector<RtcpReportBlock>& blocks, int64_t rttMs,
                                                   int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RtcpReportBlock> ours;
    for (const auto& b : blocks) {
        // Blocks about other SSRCs, the RTX one included, are left out, so they do not affect the
        // rate rule. The report below is passed on even when no block is left.
        if (b.sourceSsrc != config_.ssrc) continue;
        ++stats_.reportBlocksReceived;
        rate_->onReportBlock(nowMs, b);
        ours.push_back(b);
    }
    rate_->onReceiverReport(nowMs, ours, rttMs);
}

void VideoSendStream::setMaxBitrateKbps(int kbps) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Negative values count as 0, which lifts the cap. A cap above the configured maximum has no
    // effect, since run takes the lower of the two.
    maxKbps_ = std::max(0, kbps);
}

VideoSendStats VideoSendStream::stats() const {
    int64_t now = MediaClock::steadyMs();
    auto report = rtcp_->lastReportAbout(config_.ssrc);
    std::lock_guard<std::mutex> lock(mutex_);
    // Reading the statistics also informs the rate rule, with the target in bits per second: 500
    // kbps is passed as 500000. The copy is made under the same lock, so its counters belong
    // together.
    rate_->onStatisticsFetch(now, static_cast<int>(stats_.targetBitrateKbps) * 1000, stats_.bytesSent);
    VideoSendStats s = stats_;
    s.frameRateInput = inputRate_.rate(now);
    s.frameRateSent = sentRate_.rate(now);
    if (report) s.remotePacketsLost = report->cumulativeLost;
    s.remoteReport = report;
    return s;
}

}  // namespace quorvel::engine
