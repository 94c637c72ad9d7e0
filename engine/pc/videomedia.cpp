/*
 * Runs the video of one connection, from negotiated descriptions to live streams. planVideo()
 * turns the two descriptions into a send and a receive configuration, and start() connects these
 * to the transport, the demuxer and the tracks. The send stream is made on first use, by make();
 * the receive stream is made at once when the remote section names its SSRC, otherwise by the
 * first fitting packet. The callbacks hold weak pointers, so a late packet finds nothing once
 * stop() has let go. mutex_ guards the members, while the send slot and the unsignalled state have
 * locks of their own, taken after it where both are held.
 */
#include "engine/pc/videomedia.h"

#include <random>

#include "engine/base/rtclog.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/video/videoconstants.h"

namespace quorvel::engine {

namespace {

// A flow needs both ends: one section must send and the other receive, so these two are used in
// pairs.
bool sends(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::SendOnly; }
bool receives(sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::RecvOnly; }

// The primary SSRC of a section and its RTX SSRC (0 without one). A FID group counts only when the
// section's a=ssrc lines list its first SSRC (a group naming 0, or a source the section does not
// describe, says nothing usable); its RTX SSRC likewise only when listed. Without such a group the
// primary is the first listed SSRC that no FID group names as a resend source; 0 when there is none.
std::pair<uint32_t, uint32_t> sectionSsrcs(const sdp::MediaSection& m) {
    // Zero stands for "no SSRC" throughout, so it never counts as listed.
    auto listed = [&m](uint32_t ssrc) {
        if (ssrc == 0) return false;
        for (const auto& s : m.ssrcs)
            if (s.ssrc == ssrc) return true;
        return false;
    };
    // For a group "FID 100 200" the result is 100 and 200 when both are listed, and 100 and 0 when
    // 200 is not listed.
    for (const auto& g : m.ssrcGroups)
        if (g.semantics == "FID" && g.ssrcs.size() >= 2 && listed(g.ssrcs[0]))
            return {g.ssrcs[0], listed(g.ssrcs[1]) && g.ssrcs[1] != g.ssrcs[0] ? g.ssrcs[1] : 0u};
    // Starts at index 1, because the first SSRC of a FID group is the primary and not a resend
    // source.
    auto namedAsResend = [&m](uint32_t ssrc) {
        for (const auto& g : m.ssrcGroups)
            if (g.semantics == "FID")
                for (size_t i = 1; i < g.ssrcs.size(); ++i)
                    if (g.ssrcs[i] == ssrc) return true;
        return false;
    };
    // With 200 and 100 listed and a group "FID 300 200", the group is unusable as 300 is not
    // listed; 200 is skipped as a resend source and 100 is chosen.
    for (const auto& s : m.ssrcs)
        if (s.ssrc != 0 && !namedAsResend(s.ssrc)) return {s.ssrc, 0u};
    return {0u, 0u};
}

std::string cnameOf(const sdp::MediaSection& m, uint32_t ssrc) {
    for (const auto& s : m.ssrcs)
        if (s.ssrc == ssrc) return std::string(s.cname);
    return {};
}

// The track an SSRC's lines name; for 0 (a source the section does not name), the first track
// any of its lines name.
std::string trackOf(const sdp::MediaSection& m, uint32_t ssrc) {
    for (const auto& s : m.ssrcs)
        if ((ssrc == 0 || s.ssrc == ssrc) && !s.trackId().empty()) return std::string(s.trackId());
    return {};
}

// One-byte RTP header extensions have ids 1 to 14, as 15 is reserved; 0 here means the extension
// is not used.
uint8_t absSendTimeId(const sdp::MediaSection& m) {
    for (const auto& e : m.extmaps)
        if (e.uri == sdp::kAbsSendTimeUri && e.id >= 1 && e.id <= 14) return static_cast<uint8_t>(e.id);
    return 0;
}

// The start bitrate set for the chosen codec: the fmtp parameter "x-google-start-bitrate" (kbps)
// of its payload type in the remote description (where the RTC layer writes it), else in the local
// one; 0 when neither gives a number in range (the send stream then starts at its default).
int startBitrateKbps(const sdp::MediaSection& remote, const sdp::MediaSection& local, int payloadType) {
    for (const sdp::MediaSection* m : {&remote, &local}) {
        const sdp::Codec* c = m->codec(payloadType);
        auto value = c ? c->parameter("x-google-start-bitrate") : std::nullopt;
        // Seven digits at most keep the sum below within an int; a missing or longer value moves
        // on to the next description.
        if (!value || value->empty() || value->size() > 7) continue;
        int kbps = 0;
        bool digits = true;
        for (char ch : *value) {
            if (ch < '0' || ch > '9') digits = false;
            else kbps = kbps * 10 + (ch - '0');
        }
        // A value that is not a number or is out of range is passed over too, so a bad remote
        // value still leaves the local one a chance.
        if (digits && kbps > 0 && kbps <= kVideoMaxBitrateKbps * 4) return kbps;
    }
    return 0;
}

// The largest picture area our own description says we decode for the codec: its fmtp
// "max-fs" (frame size in 16x16 macroblocks); 0 when it gives none in range.
int maxDecodePixels(const sdp::MediaSection& local, int payloadType) {
    const sdp::Codec* c = local.codec(payloadType);
    auto value = c ? c->parameter("max-fs") : std::nullopt;
    // Six digits at most, so the macroblock count cannot overflow.
    if (!value || value->empty() || value->size() > 6) return 0;
    int macroblocks = 0;
    for (char ch : *value) {
        if (ch < '0' || ch > '9') return 0;
        macroblocks = macroblocks * 10 + (ch - '0');
    }
    // A macroblock covers 256 pixels, so 3600 of them mean 921,600 pixels, the area of 1280x720.
    // The limit is divided rather than the count multiplied, so the check itself cannot overflow.
    return macroblocks > 0 && macroblocks <= kVideoReceiveMaxPixels / 256 ? macroblocks * 256 : 0;
}

// Draws again on 0, which would read as "no SSRC".
uint32_t randomSsrc() {
    std::random_device rd;
    uint32_t v = 0;
    while (v == 0) v = rd();
    return v;
}

}  // namespace

// Works on the descriptions alone and starts nothing. Either half of the plan stays empty when its
// conditions fail, and both do when there is no usable video section or codec.
VideoMediaPlan planVideo(const sdp::Description& local, const sdp::Description& remote, bool answerIsLocal,
                         bool haveLocalTrack) {
    VideoMediaPlan plan;
    const sdp::MediaSection* lv = local.section("video");
    const sdp::MediaSection* rv = remote.section("video");
    // Port 0 marks a media section as rejected.
    if (!lv || !rv || lv->port == 0 || rv->port == 0) return plan;
    // Codec, RTX and extension id are read from the answer, since it holds what both sides agreed
    // on.
    const sdp::MediaSection* answer = answerIsLocal ? lv : rv;
    // The first VP8 or H.264 of the answer, and the RTX payload type pointing at it.
    const sdp::Codec* codec = nullptr;
    // The answer's payload type order decides, so VP8 is taken over H264 only when it comes first.
    for (int pt : answer->payloadTypes) {
        const sdp::Codec* c = answer->codec(pt);
        if (c && (c->name == "VP8" || c->name == "H264")) {
            codec = c;
            break;
        }
    }
    // RTP payload types have 7 bits; the check also makes the narrowing casts below lossless.
    if (!codec || codec->payloadType < 0 || codec->payloadType > 127) return plan;
    VideoCodecType type = codec->name == "VP8" ? VideoCodecType::VP8 : VideoCodecType::H264;
    int rtxPt = -1;
    for (const auto& c : answer->codecs) {
        if (c.name != "rtx") continue;
        auto apt = c.parameter("apt");
        // For codec 96, an rtx entry 97 with apt=96 gives 97; if several point at the codec, the
        // last one counts.
        if (apt && *apt == std::to_string(codec->payloadType)) rtxPt = c.payloadType;
    }
    // An RTX payload type out of range turns resending over RTX off but keeps the codec.
    if (rtxPt > 127) rtxPt = -1;
    uint8_t ext = absSendTimeId(*answer);

    auto [localSsrc, localRtx] = sectionSsrcs(*lv);
    // Sending needs an SSRC named in our own section; unlike receiving, it cannot wait for one to
    // appear.
    if (haveLocalTrack && localSsrc != 0 && sends(lv->direction) && receives(rv->direction)) {
        VideoSendConfig s;
        s.codec = type;
        s.payloadType = static_cast<uint8_t>(codec->payloadType);
        s.ssrc = localSsrc;
        // Without an RTX payload type the RTX SSRC is dropped as well, so the two are not set up
        // by halves.
        s.rtxSsrc = rtxPt >= 0 ? localRtx : 0;
        s.rtxPayloadType = rtxPt >= 0 ? static_cast<uint8_t>(rtxPt) : 0;
        s.cname = cnameOf(*lv, localSsrc);
        s.absSendTimeId = ext;
        s.startBitrateKbps = startBitrateKbps(*rv, *lv, codec->payloadType);
        plan.send = s;
    }
    // Without a source the section names, the stream's SSRC is the first that sends the codec's
    // payload type (VideoMedia waits for it).
    auto [remoteSsrc, remoteRtx] = sectionSsrcs(*rv);
    // A remote SSRC of 0 is allowed here and makes start() wait for the first packet.
    if (sends(rv->direction) && receives(lv->direction)) {
        VideoReceiveConfig r;
        r.codec = type;
        r.payloadType = static_cast<uint8_t>(codec->payloadType);
        r.remoteSsrc = remoteSsrc;
        r.remoteRtxSsrc = rtxPt >= 0 ? remoteRtx : 0;
        r.rtxPayloadType = rtxPt >= 0 ? static_cast<uint8_t>(rtxPt) : 0;
        // When our section names no source, a random SSRC is used, so the configuration does not
        // carry 0.
        r.localSsrc = localSsrc != 0 ? localSsrc : randomSsrc();
        r.cname = cnameOf(*lv, localSsrc);
        // Our REMB goes out when the answer kept it for the codec (the sender reads no
        // transport-wide feedback from us).
        r.sendRemb = std::find(codec->feedback.begin(), codec->feedback.end(), "goog-remb") != codec->feedback.end();
        // Generic NACK only when the answer kept it ("nack pli" is another message).
        r.sendNack = std::find(codec->feedback.begin(), codec->feedback.end(), "nack") != codec->feedback.end();
        r.absSendTimeId = ext;
        r.maxPixels = maxDecodePixels(*lv, codec->payloadType);
        plan.receive = r;
        plan.receiveTrackId = trackOf(*rv, remoteSsrc);
    }
    return plan;
}

// Safe to run after an explicit stop(), which leaves the members it tests empty.
VideoMedia::~VideoMedia() { stop(); }

void VideoMedia::start(const VideoMediaPlan& plan, const std::weak_ptr<MediaTransport>& transport, const std::shared_ptr<RtpDemuxer>& demux,
                       const std::shared_ptr<VideoTrack>& localTrack, const std::shared_ptr<VideoSource>& remoteSource) {
    // Ends an earlier run first, so its sinks are off the demuxer before new ones are added.
    stop();
    // The streams keep only a weak pointer to the transport: they do not prolong its life, and
    // what they send after it is gone is dropped.
    std::weak_ptr<MediaTransport> t = transport;
    std::shared_ptr<SendSlot> send;
    std::shared_ptr<VideoReceiveStream> receive;
    // Only the configuration and the source are stored here; the send stream itself is made later
    // by make().
    if (plan.send && localTrack && localTrack->source()) {
        VideoSendConfig c = *plan.send;
        c.send = [t](std::vector<uint8_t> p) {
            if (auto transport = t.lock()) transport->sendRtp(std::move(p));
        };
        c.ready = [t] {
            auto transport = t.lock();
            return transport && transport->srtpReady();
        };
        send = std::make_shared<SendSlot>();
        send->config = std::move(c);
        send->source = localTrack->source();
    }
    std::shared_ptr<Unsignalled> unsignalled;
    if (plan.receive) {
        VideoReceiveConfig c = *plan.receive;
        // RTCP leaves through sendRtp() too, the same path as the media packets.
        c.sendRtcp = [t](std::vector<uint8_t> p) {
            if (auto transport = t.lock()) transport->sendRtp(std::move(p));
        };
        c.output = remoteSource;
        // With a known SSRC the stream is made right away. Without one, and with a demuxer, the
        // configuration is kept for onUnsignalledRtp(); without a demuxer there is nothing to wait
        // on.
        if (c.remoteSsrc != 0) {
            receive = VideoReceiveStream::create(c);
            if (!receive) LogMessage::log(LogSeverity::Error, "<video>[E] video receive stream could not be made");
        } else if (demux) {
            unsignalled = std::make_shared<Unsignalled>();
            unsignalled->config = std::move(c);
            unsignalled->demux = demux;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    send_ = send;
    receive_ = receive;
    unsignalled_ = unsignalled;
    demux_ = demux;
    VideoCodecType type = plan.send ? plan.send->codec : plan.receive ? plan.receive->codec : VideoCodecType::Unknown;
    codecName_ = type == VideoCodecType::VP8 ? "VP8" : type == VideoCodecType::H264 ? "H264" : "";
    sendTrackId_ = localTrack ? localTrack->trackId() : std::string();
    receiveTrackId_ = plan.receiveTrackId;
    if (receive_ && demux_) {
        std::weak_ptr<VideoReceiveStream> weak = receive_;
        auto sink = [weak](const RtpPacket& p) {
            if (auto r = weak.lock()) r->onRtp(p);
        };
        rtpSsrc_ = plan.receive->remoteSsrc;
        // 0 records that no sink was registered, so stop() does not remove one for this SSRC.
        if (!demux_->addSink(rtpSsrc_, sink)) rtpSsrc_ = 0;
        // RTX packets go to the same sink as the media, and the stream receives both.
        if (plan.receive->remoteRtxSsrc) {
            rtxSsrc_ = plan.receive->remoteRtxSsrc;
            if (!demux_->addSink(rtxSsrc_, sink)) rtxSsrc_ = 0;
        }
    }
    if (unsignalled_) {
        RtpDemuxer::DefaultRoute route;
        // Limits the default route to the codec's payload type, the same one onUnsignalledRtp()
        // checks for.
        route.payloadTypes = {unsignalled_->config.payloadType};
        std::weak_ptr<Unsignalled> weak = unsignalled_;
        demux_->setDefaultSink(
            [weak](const RtpPacket& p) {
                if (auto u = weak.lock()) onUnsignalledRtp(*u, p);
            },
            std::move(route), RtpDemuxer::DefaultFor::Video);
    }
    if (demux_ && (send_ || receive_ || unsignalled_)) {
        std::weak_ptr<SendSlot> ws = send_;
        std::weak_ptr<VideoReceiveStream> wr = receive_;
        std::weak_ptr<Unsignalled> wu = unsignalled_;
        // The send stream may be made after this sink is added, so its slot is looked into on
        // every call. Pointers are copied under the lock and called outside it, so that RTCP
        // handling does not hold up make() or stop().
        rtcpSink_ = demux_->addRtcpSink([ws, wr, wu](const uint8_t* d, size_t n) {
            if (auto slot = ws.lock()) {
                std::shared_ptr<VideoSendStream> s;
                {
                    std::lock_guard<std::mutex> lock(slot->streamMutex);
                    s = slot->stream;
                }
                if (s) s->onRtcp(d, n);
            }
            if (auto r = wr.lock()) r->onRtcp(d, n);
            if (auto u = wu.lock()) {
                std::shared_ptr<VideoReceiveStream> r;
                {
                    std::lock_guard<std::mutex> lock(u->mutex);
                    r = u->stream;
                }
                if (r) r->onRtcp(d, n);
            }
        });
    }
    if (send_) localTrack_ = localTrack;
    LogMessage::logf(LogSeverity::Info, "<video>[I] video media: send %s, receive %s", send_ ? "on" : "off",
                     receive_ ? "on" : unsignalled_ ? "on its payload type (no source named)" : "off");
}

// The first packet with the right payload type and a nonzero SSRC fixes the source: the stream is
// made for that SSRC and gets this packet as its first.
void VideoMedia::onUnsignalledRtp(Unsignalled& u, const RtpPacket& packet) {
    std::shared_ptr<VideoReceiveStream> stream;
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (u.stopped) return;
        if (!u.stream) {
            if (packet.ssrc() == 0 || packet.payloadType() != u.config.payloadType) return;
            VideoReceiveConfig c = u.config;
            c.remoteSsrc = packet.ssrc();
            u.stream = VideoReceiveStream::create(c);
            auto demux = u.demux.lock();
            if (!u.stream || !demux) {
                // A failure is final for this run: later packets return at the check above and
                // creation is not tried again.
                u.stopped = true;
                LogMessage::log(LogSeverity::Error, "<video>[E] video receive stream could not be made");
                return;
            }
            // Later packets of this SSRC go straight to the stream; no other source is taken.
            std::weak_ptr<VideoReceiveStream> weak = u.stream;
            if (demux->addSink(c.remoteSsrc, [weak](const RtpPacket& p) {
                    if (auto r = weak.lock()) r->onRtp(p);
                }))
                u.ssrc = c.remoteSsrc;
            // The source is settled, so the default route is given up and packets of other SSRCs
            // no longer come here.
            demux->setDefaultSink(nullptr, {}, RtpDemuxer::DefaultFor::Video);
            LogMessage::logf(LogSeverity::Info, "<video>[I] video receive stream on SSRC %u (the description named none)",
                             c.remoteSsrc);
        }
        // Once the stream exists, a packet of another source that still reaches this point is
        // dropped.
        if (packet.ssrc() != u.stream->remoteSsrc()) return;
        stream = u.stream;
    }
    stream->onRtp(packet);
}

// The caller holds mutex_; the unsignalled lock is taken inside it, the same order as in stop().
// Null while no packet has fixed the source.
std::shared_ptr<VideoReceiveStream> VideoMedia::receiveStreamLocked() const {
    if (receive_ || !unsignalled_) return receive_;
    std::lock_guard<std::mutex> lock(unsignalled_->mutex);
    return unsignalled_->stream;
}

// Makes the stream on the first call and returns the same one afterwards. makeMutex lets one
// caller create it while others wait, and is held across the creation; streamMutex guards just the
// pointer and the cap.
std::shared_ptr<VideoSendStream> VideoMedia::make(SendSlot& slot) {
    std::lock_guard<std::mutex> made(slot.makeMutex);
    if (!slot.made) {
        // Set before the attempt, so a failed creation is not repeated and later calls return
        // null.
        slot.made = true;
        std::shared_ptr<VideoSendStream> stream;
        if (slot.config) {
            stream = VideoSendStream::create(*slot.config);
            if (!stream) LogMessage::log(LogSeverity::Error, "<video>[E] video send stream could not be made");
        }
        slot.config.reset();
        if (stream) {
            {
                std::lock_guard<std::mutex> lock(slot.streamMutex);
                // Applying the cap and publishing the stream under one lock means a cap set
                // meanwhile is either stored in time to be used here or applied to the finished
                // stream.
                if (slot.maxKbps >= 0) stream->setMaxBitrateKbps(slot.maxKbps);
                slot.stream = stream;
            }
            // Frames are connected last, once the stream has its cap and is visible to the other
            // methods.
            if (slot.source) slot.source->addSink(stream->input());
        }
    }
    std::lock_guard<std::mutex> lock(slot.streamMutex);
    return slot.stream;
}

// Makes the stream if need be. mutex_ is released before make(), so a slow creation does not block
// the methods that need just the members.
std::shared_ptr<VideoSendStream> VideoMedia::sendStream() const {
    std::shared_ptr<SendSlot> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = send_;
    }
    return slot ? make(*slot) : nullptr;
}

// Lets a caller do the creation ahead of first use; a failure is logged in make().
void VideoMedia::makeSendStream() { sendStream(); }

// Takes the send side apart first, then the demuxer routes and the receive side, and stops the
// streams last. A second call finds nothing to do.
void VideoMedia::stop() {
    std::shared_ptr<VideoSendStream> send;
    std::shared_ptr<VideoReceiveStream> receive;
    std::shared_ptr<VideoReceiveStream> latched;
    std::shared_ptr<SendSlot> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With the slot moved out, a later sendStream() returns null; a caller that already copied
        // it is dealt with through makeMutex.
        slot = std::move(send_);
        send_.reset();
    }
    if (slot) {
        // Not made yet: never made now. Made: taken off the track.
        std::lock_guard<std::mutex> made(slot->makeMutex);
        // Having waited for a creation in progress, this marks the slot as used, so a caller
        // arriving late gets null instead of a new stream.
        slot->made = true;
        slot->config.reset();
        {
            std::lock_guard<std::mutex> lock(slot->streamMutex);
            send = std::move(slot->stream);
            slot->stream.reset();
        }
        // Done under makeMutex, so it cannot run between make() publishing the stream and adding
        // it to the source.
        if (send && slot->source) slot->source->removeSink(send->input());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t latchedSsrc = 0;
        if (unsignalled_) {
            std::lock_guard<std::mutex> latch(unsignalled_->mutex);
            // A packet already on its way into onUnsignalledRtp() sees this flag and cannot make a
            // stream after the stop.
            unsignalled_->stopped = true;
            latched = std::move(unsignalled_->stream);
            latchedSsrc = unsignalled_->ssrc;
        }
        if (demux_) {
            // A zero SSRC or sink id means nothing was registered, so nothing is removed for it.
            if (rtpSsrc_) demux_->removeSink(rtpSsrc_);
            if (rtxSsrc_) demux_->removeSink(rtxSsrc_);
            if (rtcpSink_) demux_->removeRtcpSink(rtcpSink_);
            if (unsignalled_) {
                demux_->setDefaultSink(nullptr, {}, RtpDemuxer::DefaultFor::Video);
                // The sink of a source found by its first packet was added outside start(), so it
                // is removed by the SSRC recorded then.
                if (latchedSsrc) demux_->removeSink(latchedSsrc);
            }
        }
        rtpSsrc_ = rtxSsrc_ = 0;
        rtcpSink_ = 0;
        unsignalled_.reset();
        localTrack_.reset();
        receive = std::move(receive_);
    }
    // The streams end outside the lock (their threads may be inside a call that reads stats).
    if (send) send->stop();
    if (receive) receive->stop();
    if (latched) latched->stop();
}

// True from start() on, even while the send stream is not made yet or the receive side still waits
// for its first packet.
bool VideoMedia::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_ || receive_ || unsignalled_;
}

// Asking for the statistics makes the send stream if it does not exist yet.
std::optional<VideoSendStats> VideoMedia::sendStats() const {
    auto send = sendStream();
    if (!send) return std::nullopt;
    return send->stats();
}

std::optional<VideoReceiveStats> VideoMedia::receiveStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto receive = receiveStreamLocked();
    if (!receive) return std::nullopt;
    return receive->stats();
}

void VideoMedia::addCounters(std::vector<SendStreamCounters>& send, std::vector<ReceiveStreamCounters>& receive) const {
    // Must come before the lock: sendStream() takes mutex_ itself, and locking a std::mutex twice
    // on one thread is not allowed.
    auto sendStreamNow = sendStream();
    std::lock_guard<std::mutex> lock(mutex_);
    if (sendStreamNow) {
        VideoSendStats s = sendStreamNow->stats();
        SendStreamCounters c;
        c.ssrc = sendStreamNow->ssrc();
        c.kind = StatsMediaKind::Video;
        c.trackId = sendTrackId_;
        c.codecName = codecName_;
        c.bytesSent = s.bytesSent;
        c.packetsSent = s.packetsSent;
        // For sending, the loss is the remote side's count; the receive part below uses the
        // stream's own.
        c.packetsLost = s.remotePacketsLost;
        c.rttMs = s.rttMs;
        c.frameWidthInput = s.inputWidth;
        c.frameHeightInput = s.inputHeight;
        c.frameRateInput = s.frameRateInput;
        c.frameWidthSent = s.sentWidth;
        c.frameHeightSent = s.sentHeight;
        c.frameRateSent = s.frameRateSent;
        send.push_back(std::move(c));
    }
    // Covers both ways a receive stream comes about; while the source is unknown no entry is
    // added.
    if (auto stream = receiveStreamLocked()) {
        VideoReceiveStats s = stream->stats();
        ReceiveStreamCounters c;
        c.ssrc = stream->remoteSsrc();
        c.kind = StatsMediaKind::Video;
        c.trackId = receiveTrackId_;
        c.codecName = codecName_;
        c.bytesReceived = s.bytesReceived;
        c.packetsReceived = s.packetsReceived;
        c.packetsLost = s.packetsLost;
        c.frameWidthReceived = s.width;
        c.frameHeightReceived = s.height;
        c.frameRateReceived = s.frameRateReceived;
        c.frameRateDecoded = s.frameRateDecoded;
        c.frameRateOutput = s.frameRateOutput;
        receive.push_back(std::move(c));
    }
}

void VideoMedia::setMaxSendBitrateKbps(int kbps) {
    std::shared_ptr<SendSlot> slot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = send_;
    }
    // Without a send side the cap is not remembered, so it has to be set again after a later
    // start().
    if (!slot) return;
    // Never waits for a stream being made: that one takes the cap when it is made.
    std::lock_guard<std::mutex> lock(slot->streamMutex);
    // Kept in the slot even when the stream exists, and read by make() when it does not.
    slot->maxKbps = kbps;
    if (slot->stream) slot->stream->setMaxBitrateKbps(kbps);
}

}  // namespace quorvel::engine
