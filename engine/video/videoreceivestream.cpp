/*
 * Turns the packets of one remote video source into pictures for an output and writes the RTCP
 * feedback that keeps them decodable. A packet goes through gap tracking, depacketizing and
 * assembly under mutex_ in onRtp; finished frames wait in decodeQueue_, pass the decoder, come
 * back through Decoded into renderQueue_ and leave from renderLoop. Methods ending in Locked need
 * mutex_ held, and those that produce RTCP append it to an `out` list, which the caller passes to
 * sendAll once the lock is released. Decoder calls and delivery to the output also run unlocked,
 * so slow ones do not hold up arriving packets.
 */
#include "engine/video/videoreceivestream.h"

#include <pthread.h>

#include <algorithm>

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
// NACKed numbers per NACK message (the packed list then fits one compound whatever its shape).
constexpr size_t kNackPerMessage = 128;
}  // namespace

// The parameter is moved into config_ first, so the later initialisers read config_ and not the
// emptied parameter. This relies on config_ being declared before rtcp_, statistics_ and
// assembler_ in the class.
VideoReceiveStream::VideoReceiveStream(VideoReceiveConfig config)
    : config_(std::move(config)),
      rtcp_({config_.localSsrc}),
      statistics_(config_.remoteSsrc, 90000),
      assembler_(config_.codec) {}

// Also null for a zero remote SSRC or an empty sendRtcp, which sendAll calls without checking. The
// decoder is initialised before the stream exists, so a refusal leaves no threads to undo.
std::shared_ptr<VideoReceiveStream> VideoReceiveStream::create(VideoReceiveConfig config) {
    if (config.remoteSsrc == 0 || !config.sendRtcp) return nullptr;
    auto decoder = CodecFactory::createVideoDecoder(config.codec);
    if (!decoder) return nullptr;
    VideoCodecSettings settings;
    settings.codecType = config.codec;
    // A negotiated 1280 x 720 gives 921600; zero or a negative value gives the engine's limit of
    // 8294400, and a larger value is cut to it.
    settings.maxPixels = config.maxPixels > 0 ? std::min(config.maxPixels, kVideoReceiveMaxPixels) : kVideoReceiveMaxPixels;
    if (decoder->InitDecode(&settings, 1) != kCodecOk) return nullptr;
    // The config is moved away here, so what follows must read s->config_. Plain new is used
    // because make_shared cannot reach the private constructor.
    std::shared_ptr<VideoReceiveStream> s(new VideoReceiveStream(std::move(config)));
    s->decoder_ = std::move(decoder);
    s->decoder_->RegisterDecodeCompleteCallback(s.get());
    // The callbacks and threads below hold a plain pointer: a shared_ptr kept inside the stream's
    // own members would be a cycle, and the destructor would not run.
    VideoReceiveStream* raw = s.get();
    // Called from Process, which runs under the stream's lock.
    s->policy_ = std::make_unique<KeyRequestPolicy>([raw] { raw->policyWantsKey_ = true; });
    s->nextReportMs_ = MediaClock::steadyMs() + kRtcpFirstReportDelayMs;
    if (s->config_.sendRemb) {
        // An estimate travels from remoteRate_ through remb_ into rembDueBps_, where it waits
        // until rembDueLocked builds the packet. remb_ is made first because the estimator's
        // callback dereferences it.
        s->remb_ = std::make_unique<RembGenerator>([raw](int bps) { raw->rembDueBps_ = bps; });
        s->remoteRate_ = std::make_unique<RemoteBitrateEstimator>(
            s->config_.absSendTimeId ? RemoteBitrateEstimator::Variant::AbsSendTime
                                     : RemoteBitrateEstimator::Variant::SingleStream,
            [raw](int64_t nowMs, int bps) { raw->remb_->onEstimate(nowMs, bps); });
        // The configured minimum, set as the stream is made (this also starts the rate control's
        // dump when the store asks for one).
        s->remoteRate_->setMinBitrate(kAimdMinBitrateBps);
    }
    // Started last: decodeLoop runs its periodic work at once and uses policy_ there without a
    // null check.
    s->decodeThread_ = std::thread([raw] { raw->decodeLoop(); });
    s->renderThread_ = std::thread([raw] { raw->renderLoop(); });
    return s;
}

VideoReceiveStream::~VideoReceiveStream() { stop(); }

// May be called again, as the destructor does after an explicit stop. It must not run on the
// stream's own threads, since a thread cannot join itself. Frames still queued are not delivered.
void VideoReceiveStream::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !decodeThread_.joinable() && !renderThread_.joinable()) return;
        // Set under the lock so that a thread which has just tested the flag and is about to wait
        // cannot miss the notification. The lock is then released before the joins, because both
        // loops need it to finish.
        stopping_ = true;
    }
    decodeCv_.notify_all();
    renderCv_.notify_all();
    if (decodeThread_.joinable()) decodeThread_.join();
    if (renderThread_.joinable()) renderThread_.join();
    // The decoder goes after the joins because decodeLoop calls it without holding mutex_.
    if (decoder_) {
        decoder_->RegisterDecodeCompleteCallback(nullptr);
        decoder_->Release();
        decoder_.reset();
    }
}

void VideoReceiveStream::setDropFilter(std::function<bool(const RtpPacket&)> filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropFilter_ = std::move(filter);
}

// Call without mutex_: sendRtcp is the owner's code, and calling back into the stream, for
// instance into stats(), would deadlock on the held lock. The list is left empty for reuse.
void VideoReceiveStream::sendAll(std::vector<std::vector<uint8_t>>& out) {
    for (auto& p : out) config_.sendRtcp(std::move(p));
    out.clear();
}

void VideoReceiveStream::keyFrameNeededLocked(int64_t nowMs, std::vector<std::vector<uint8_t>>& out) {
    ++stats_.keyFramesNeeded;
    // A wish inside the interval is counted but not remembered, so a later one has to trigger the
    // next PLI. everRequested_ lets the first through whatever the clock reads.
    if (everRequested_ && nowMs - lastPliMs_ < kKeyRequestIntervalMs) return;
    everRequested_ = true;
    lastPliMs_ = nowMs;
    ++stats_.plisSent;
    RtcpBuilder b;
    b.addPli({config_.localSsrc, config_.remoteSsrc});
    out.push_back(b.take());
}

int64_t VideoReceiveStream::roundTripLocked() const {
    int64_t rtt = rtcp_.rttMs();
    // Negative means not measured in both sources, so a measured round trip of 0 ms is kept.
    if (rtt < 0) rtt = resendRttMs_ >= 0 ? resendRttMs_ : kNackDefaultRttMs;
    return rtt;
}

void VideoReceiveStream::nacksLocked(int64_t nowMs, std::vector<std::vector<uint8_t>>& out) {
    bool gaveUp = false;
    std::vector<uint16_t> due = nack_.due(nowMs, roundTripLocked(), gaveUp);
    if (!config_.sendNack) {
        // The peer takes no NACK: nothing will be resent.
        if (!due.empty() || gaveUp) keyFrameNeededLocked(nowMs, out);
        return;
    }
    // 300 due numbers go out as three messages of 128, 128 and 44; a message the builder refuses
    // is neither counted nor sent.
    for (size_t i = 0; i < due.size(); i += kNackPerMessage) {
        RtcpNack n{config_.localSsrc, config_.remoteSsrc, {}};
        n.sequenceNumbers.assign(due.begin() + static_cast<ptrdiff_t>(i),
                                 due.begin() + static_cast<ptrdiff_t>(std::min(due.size(), i + kNackPerMessage)));
        RtcpBuilder b;
        if (b.addNack(n)) {
            ++stats_.nackMessages;
            stats_.nackedSequenceNumbers += n.sequenceNumbers.size();
            out.push_back(b.take());
        }
    }
    if (gaveUp) keyFrameNeededLocked(nowMs, out);
}

// Feedback and the wake-up are collected under the lock and carried out after it. A refused packet
// returns before the gap list or the assembler sees it.
void VideoReceiveStream::onRtp(const RtpPacket& incoming) {
    std::vector<std::vector<uint8_t>> out;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (dropFilter_ && dropFilter_(incoming)) return;
        // Points at the incoming packet or at `unwrapped`, which is declared outside the branch so
        // that the pointer stays valid for the rest of the block.
        const RtpPacket* packet = &incoming;
        std::optional<RtpPacket> unwrapped;
        bool retransmission = false;
        if (config_.remoteRtxSsrc && incoming.ssrc() == config_.remoteRtxSsrc) {
            if (incoming.payloadType() != config_.rtxPayloadType ||
                !(unwrapped = unwrapRtxPacket(incoming, config_.remoteSsrc, config_.payloadType))) {
                ++stats_.packetsRefused;
                return;
            }
            packet = &*unwrapped;
            retransmission = true;
            ++stats_.retransmissionsReceived;
        } else if (incoming.ssrc() != config_.remoteSsrc || incoming.payloadType() != config_.payloadType) {
            ++stats_.packetsRefused;
            return;
        }
        int64_t now = MediaClock::steadyMs();
        auto payload = packet->payload();
        // A resend keeps the RTP timestamp of the first sending but arrives a repair later; the
        // delay estimate would take that for a growing queue.
        if (remoteRate_ && !retransmission) remoteRateLocked(*packet, now, payload.size(), out);
        // The wider number keeps rising where the 16-bit one wraps, so 0 after 65535 is the next
        // packet and not a gap.
        int64_t seq = unwrapper_.unwrap(packet->sequenceNumber());
        // A resend counts as the packet received only when it fills a gap still listed as
        // missing: one of a packet we have (senders probe their rate with such resends) would
        // count it twice and take the loss below zero.
        if (retransmission) {
            // The first resend of a number times the round trip from the first ask (while the
            // asks come faster than the path answers, the first ask is the one answered).
            if (auto asked = nack_.firstAskedMs(seq)) {
                int64_t sample = std::clamp<int64_t>(now - *asked, 0, kVideoMaxFrameWaitMs);
                // A ring of eight: the ninth sample overwrites slot 0. The count has already been
                // raised when n is taken, so the minimum covers filled slots and not the initial
                // zeros. Samples of 80, 140 and 60 give 60.
                resendRttSamples_[resendRttCount_++ % kResendRttSamples] = sample;
                size_t n = std::min(resendRttCount_, kResendRttSamples);
                resendRttMs_ = *std::min_element(resendRttSamples_.begin(), resendRttSamples_.begin() + static_cast<ptrdiff_t>(n));
            }
        }
        // The list is consulted here, and for the sample above, before onPacket tells it that this
        // number has arrived.
        if (!retransmission || nack_.contains(seq))
            statistics_.onPacket(packet->sequenceNumber(), packet->timestamp(), payload.size(), now, retransmission);
        if (!nack_.onPacket(seq)) keyFrameNeededLocked(now, out);

        VideoPacketUnit unit;
        unit.sequence = seq;
        unit.timestamp = packet->timestamp();
        unit.marker = packet->marker();
        unit.arrivalMs = now;
        bool ok = false;
        if (config_.codec == VideoCodecType::VP8) {
            if (auto d = depacketizeVp8(payload.data(), payload.size())) {
                unit.beginsFrame = d->beginningOfFrame;
                unit.keyFrame = d->keyFrame;
                // Drops the payload descriptor and keeps the codec bytes; the H.264 branch takes
                // over the Annex B data its depacketizer built.
                unit.data.assign(payload.begin() + static_cast<ptrdiff_t>(d->dataOffset), payload.end());
                ok = true;
            }
        } else if (auto d = depacketizeH264(payload.data(), payload.size())) {
            unit.beginsFrame = d->beginsNal;
            unit.keyFrame = d->keyFrame;
            unit.data = std::move(d->annexB);
            ok = true;
        }
        if (!ok) {
            // Its frame can never complete; the stall check asks for a key frame.
            ++stats_.packetsRefused;
        } else {
            AssemblyResult r = assembler_.insert(std::move(unit));
            // The assembler has moved past these numbers, so asking for them again would fetch
            // packets it no longer uses. A negative skippedTo means it did not skip.
            if (r.skippedTo >= 0) nack_.clearBefore(r.skippedTo);
            if (r.keyFrameNeeded) keyFrameNeededLocked(now, out);
            // The frames come as one run (a repair releases every frame held behind its gap):
            // the whole run is queued. The decoder has fallen behind only when what it has not
            // taken yet has waited too long.
            bool behind = !r.frames.empty() &&
                          ((!decodeQueue_.empty() && now - decodeQueue_.front().queuedMs >= kVideoDecodeMaxWaitMs) ||
                           decodeQueue_.size() + r.frames.size() > kVideoDecodeQueueMaxFrames);
            // Counted before the choice below, so frames dropped there are included. A run of 30
            // released at once adds 30 arrivals to the rate window at the same instant.
            stats_.framesAssembled += r.frames.size();
            for (size_t i = 0; i < r.frames.size(); ++i) receivedRate_.add(now);
            // With the oldest frame queued at 5000 ms, a run arriving at 6000 counts as behind and
            // one at 5999 does not. By size, 500 waiting plus a run of 13 exceeds 512.
            if (behind) {
                // What is queued and this run go, and decoding restarts at a key frame.
                ++stats_.decoderFellBehind;
                stats_.framesDropped += decodeQueue_.size() + r.frames.size();
                decodeQueue_.clear();
                // Later delta frames build on the pictures just dropped, so they must not reach
                // the decoder before a new key frame.
                assembler_.dropUntilKeyFrame();
                keyFrameNeededLocked(now, out);
            } else {
                for (auto& f : r.frames) decodeQueue_.push_back({std::move(f), now});
                wake = !r.frames.empty();
            }
        }
        // New gaps are asked for at once.
        nacksLocked(now, out);
    }
    if (wake) decodeCv_.notify_all();
    sendAll(out);
}

// Feeds the round trip that spaces the NACKs and the sender report that periodicLocked answers in
// its report block.
void VideoReceiveStream::onRtcp(const uint8_t* data, size_t size) {
    rtcp_.incoming(data, size, MediaClock::steadyMs(), ntpFromWallMs(MediaClock::wallMs()));
}

// Shares the PLI spacing with the stream's own wishes, so a call soon after another PLI sends
// nothing.
void VideoReceiveStream::requestKeyFrame() {
    std::vector<std::vector<uint8_t>> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keyFrameNeededLocked(MediaClock::steadyMs(), out);
    }
    sendAll(out);
}

void VideoReceiveStream::remoteRateLocked(const RtpPacket& packet, int64_t nowMs, size_t bytes,
                                          std::vector<std::vector<uint8_t>>& out) {
    std::optional<uint32_t> sendTime;
    if (config_.absSendTimeId) sendTime = packet.absSendTime(config_.absSendTimeId);
    // Without the extension on this packet the abs-send-time estimate has nothing to read.
    if (config_.absSendTimeId && !sendTime) return;
    // The kind of time passed must match the variant chosen in create; the two clocks cannot be
    // mixed within one estimate.
    remoteRate_->incomingPacket(nowMs, sendTime ? *sendTime : packet.timestamp(), bytes);
    rembDueLocked(out);
}

void VideoReceiveStream::rembDueLocked(std::vector<std::vector<uint8_t>>& out) {
    if (rembDueBps_ <= 0) return;
    RtcpReceiverReport rr;
    rr.senderSsrc = config_.localSsrc;
    RtcpBuilder b;
    // An RTCP compound has to begin with a report, so an empty receiver report precedes the REMB.
    b.addReceiverReport(rr);
    b.addRemb({config_.localSsrc, static_cast<uint64_t>(rembDueBps_), {config_.remoteSsrc}});
    out.push_back(b.take());
    ++stats_.rembSent;
    stats_.lastRembBps = static_cast<uint64_t>(rembDueBps_);
    // Zero marks nothing due, so an estimate goes out once; a newer one arriving before this point
    // replaces the older.
    rembDueBps_ = 0;
}

// Runs on the decoding thread, so a long Decode delays it. For the stall check, a round trip of
// 100 ms moves the time back by 200 ms; the cap holds that shift to 2000 ms.
void VideoReceiveStream::periodicLocked(int64_t now, std::vector<std::vector<uint8_t>>& out) {
    nacksLocked(now, out);
    if (remoteRate_) {
        if (int64_t rtt = roundTripLocked(); rtt > 0) remoteRate_->setRtt(rtt);
        remoteRate_->process(now);
        rembDueLocked(out);
    }
    // A gap may stay open kVideoMaxFrameWaitMs beyond two round trips (a lost resend is asked for
    // again a round trip later) before a key frame is asked for instead.
    if (assembler_.stalled(now - 2 * std::min<int64_t>(roundTripLocked(), kVideoMaxFrameWaitMs))) keyFrameNeededLocked(now, out);
    // Process must stay the left operand: its callback may set policyWantsKey_ during this very
    // call, and with the order reversed a set flag would skip the policy's tick.
    if (policy_->Process() || policyWantsKey_) {
        if (policyWantsKey_) keyFrameNeededLocked(now, out);
        policyWantsKey_ = false;
    }
    if (now >= nextReportMs_) {
        // Counted from now and not from the missed time, so a late tick is not followed by a burst
        // of reports.
        nextReportMs_ = now + kRtcpReportIntervalMs;
        RtcpReceiverReport rr;
        rr.senderSsrc = config_.localSsrc;
        auto sr = rtcp_.lastSenderReport(config_.remoteSsrc);
        // Zeros tell the peer that no sender report has arrived yet. Without a block the receiver
        // report still goes out, empty.
        if (auto block = statistics_.reportBlock(sr ? sr->ntpMiddle : 0, sr ? sr->arrivalMs : 0, now))
            rr.reports.push_back(*block);
        RtcpBuilder b;
        b.addReceiverReport(rr);
        // An SDES item stores its length in one byte, hence the cut at 255.
        b.addSdes({{config_.localSsrc, config_.cname.substr(0, 255)}});
        out.push_back(b.take());
    }
}

void VideoReceiveStream::decodeLoop() {
    pthread_setname_np(pthread_self(), "lm.vdecode");
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t nextTick = MediaClock::steadyMs();
    while (!stopping_) {
        int64_t now = MediaClock::steadyMs();
        if (now >= nextTick) {
            nextTick = now + kVideoProcessIntervalMs;
            std::vector<std::vector<uint8_t>> out;
            periodicLocked(now, out);
            // Other threads may change the state while the lock is open, so the loop starts over
            // and reads stopping_, the clock and the queue again.
            lock.unlock();
            sendAll(out);
            lock.lock();
            continue;
        }
        if (decodeQueue_.empty()) {
            // Sleeps until a frame is queued or the next tick is due: with the tick at 1010 and
            // now at 1003, at most 7 ms. A spurious wake-up does no harm because the loop checks
            // everything again.
            decodeCv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, nextTick - now)));
            continue;
        }
        AssembledFrame frame = std::move(decodeQueue_.front().frame);
        decodeQueue_.pop_front();
        // Keeps the frame visible to pendingFrames after it has left the queue.
        decoding_ = true;
        lock.unlock();
        // Starts as an error so that an exception below takes the same path as a failed decode.
        int32_t rc = kCodecError;
        try {
            // policy_ needs no lock here: once the threads run, it is used on this thread alone.
            policy_->OnFrameToDecode(frame.keyFrame);
            EncodedImage image;
            // The image borrows frame.data, so `frame` has to outlive the Decode call. mutex_ must
            // be open meanwhile, because Decoded locks it and may be called from inside Decode.
            image.buffer = frame.data.data();
            image.length = frame.data.size();
            image.size = frame.data.size();
            image.rtpTimestamp = frame.timestamp;
            image.frameType = frame.keyFrame ? VideoFrameType::Key : VideoFrameType::Delta;
            image.completeFrame = true;
            CodecSpecificInfo info;
            info.codecType = config_.codec;
            tap::EncodedVideoFrame tapped{image.buffer, image.length, frame.keyFrame, MediaClock::wallMs(),
                                          tap::videoCodecId(config_.codec)};
            tap::remoteVideo(this, &tapped);
            rc = decoder_->Decode(image, false, nullptr, &info, 0);
        } catch (...) {
            LogMessage::log(LogSeverity::Error, "<video>[E] decoding thread caught an exception");
        }
        lock.lock();
        decoding_ = false;
        if (rc == kCodecOk) {
            ++stats_.framesDecoded;
            decodedRate_.add(MediaClock::steadyMs());
            if (frame.keyFrame) ++stats_.keyFramesDecoded;
        } else {
            // The decoder needs a key frame: drop what waits and ask for one.
            ++stats_.decodeErrors;
            // The extra one is the frame that failed: with three waiting, the count rises by four.
            stats_.framesDropped += 1 + decodeQueue_.size();
            decodeQueue_.clear();
            assembler_.dropUntilKeyFrame();
            std::vector<std::vector<uint8_t>> out;
            keyFrameNeededLocked(MediaClock::steadyMs(), out);
            lock.unlock();
            sendAll(out);
            lock.lock();
        }
    }
}

// The decoder's callback. It only queues, so a slow output does not block the decoder; a fifth
// waiting frame pushes out the oldest.
int32_t VideoReceiveStream::Decoded(const CodecVideoFrame& frame) {
    if (!frame.buffer) return kCodecError;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return kCodecOk;
        stats_.width = frame.width();
        stats_.height = frame.height();
        renderQueue_.push_back(frame);
        while (renderQueue_.size() > kVideoRenderQueueFrames) {
            renderQueue_.pop_front();
            ++stats_.framesDropped;
        }
    }
    renderCv_.notify_all();
    return kCodecOk;
}

void VideoReceiveStream::renderLoop() {
    pthread_setname_np(pthread_self(), "lm.vrender");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        renderCv_.wait(lock, [&] { return stopping_ || !renderQueue_.empty(); });
        // Stopping wins over waiting frames, which stay undelivered.
        if (stopping_) break;
        CodecVideoFrame f = std::move(renderQueue_.front());
        renderQueue_.pop_front();
        rendering_ = true;
        lock.unlock();
        try {
            VideoFrame frame;
            frame.buffer = f.buffer;
            // Stamped with the time of delivery, not of capture; the frame's ntpTimeMs goes to the
            // tap alone.
            frame.timestampNs = MediaClock::steadyNs();
            frame.rotation = f.rotation;
            if (config_.output) {
                tap::remoteYuv(this, f.buffer.get(), f.ntpTimeMs, f.rotation);
                config_.output->deliverFrame(frame);
            }
        } catch (...) {
            LogMessage::log(LogSeverity::Error, "<video>[E] render-delivery thread caught an exception");
        }
        lock.lock();
        rendering_ = false;
        // Also counted when there is no output or the delivery threw.
        ++stats_.framesRendered;
        outputRate_.add(MediaClock::steadyMs());
    }
}

// The two flags add frames that have left a queue but are still being worked on. Incomplete frames
// held by the assembler are not included.
size_t VideoReceiveStream::pendingFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decodeQueue_.size() + renderQueue_.size() + (decoding_ ? 1 : 0) + (rendering_ ? 1 : 0);
}

// A snapshot under the lock: the rates are worked out for the moment of the call, and the packet,
// byte, loss and jitter figures are filled in from statistics_.
VideoReceiveStats VideoReceiveStream::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    VideoReceiveStats s = stats_;
    int64_t now = MediaClock::steadyMs();
    s.frameRateReceived = receivedRate_.rate(now);
    s.frameRateDecoded = decodedRate_.rate(now);
    s.frameRateOutput = outputRate_.rate(now);
    ReceiveCounters c = statistics_.counters();
    s.packetsReceived = c.packets;
    s.bytesReceived = c.bytes;
    s.packetsLost = c.lost;
    s.jitter = c.jitter;
    return s;
}

}  // namespace quorvel::engine
