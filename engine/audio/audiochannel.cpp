/*
 * Runs the audio of calls: one shared state owns the voice engine and the device, and each channel
 * joins its send and receive streams to the engine's mixers. Encoded payloads go through the
 * channel's `Sender`, which makes RTP packets and hands them to the `sendRtp` callback; received
 * RTP is filtered by payload type and source, counted, and passed to the receive stream. Incoming
 * RTCP yields the round trip and the peer's loss figures, and `rtcpDue` builds the outgoing
 * reports from the same counters. The device runs while at least one channel is counted as
 * started. Where a channel's two mutexes are nested, `mutex_` is taken first and the sender's
 * second.
 */
#include "engine/audio/audiochannel.h"

#include <algorithm>
#include <random>

#include "engine/audio/audioconstants.h"
#include "engine/base/mediaclock.h"
#include "engine/base/rtclog.h"
#include "engine/rtcp/rtcpconstants.h"
#include "platform/clock.h"

namespace quorvel::engine {

// AudioState ------------------------------------------------------------------------------------

AudioState::AudioState(std::shared_ptr<FakeAudioDevice> device)
    : engine_(std::make_unique<VoiceEngine>()), device_(std::move(device)) {
    recorder_ = std::make_unique<PlayoutRecorder>(engine_.get());
    // From here on `device_` is never null, so the other methods use it unchecked.
    if (!device_) device_ = std::make_shared<FakeAudioDevice>();
    device_->registerAudioCallback(engine_.get());
}

AudioState::~AudioState() {
    // The audio thread ends before the engine it calls.
    device_->stop();
    // The device is shared and may outlive this object, so it must not keep a pointer to the
    // engine.
    device_->registerAudioCallback(nullptr);
    // A recording still running is completed, so that the file is not left without its sizes.
    stopRecordPlayout();
}

bool AudioState::startRecordPlayout() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (!recorder_->start()) return false;
    // The sink holds a bare pointer to the recorder, so it has to be removed before the recorder
    // goes; the destructor sees to that through `stopRecordPlayout`.
    PlayoutRecorder* recorder = recorder_.get();
    recordingSink_ = engine_->outputMixer().addRecordingSink([recorder](const int16_t* samples, size_t count) {
        recorder->onPlayout(samples, count, kRecordingSampleRate, 1);
    });
    return true;
}

std::string AudioState::stopRecordPlayout() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (!recorder_->isRecording()) return {};
    // The sink is not running any more once removed: the file is complete when it is closed.
    if (recordingSink_ != 0) engine_->outputMixer().removeRecordingSink(recordingSink_);
    recordingSink_ = 0;
    return recorder_->stop();
}

// The device is set up by the first channel that succeeds. After a failure `deviceReady_` stays
// false and the channel is not counted, so the next start tries again.
bool AudioState::channelStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deviceReady_) {
        if (!device_->init()) {
            LogMessage::log(LogSeverity::Error, "<audio>[E] audio device set-up failed; no audio");
            return false;
        }
        engine_->init();
        deviceReady_ = true;
    }
    engine_->applyOptions({});
    // With two channels the count goes 0, 1, 2 and the device starts at the first step only; on
    // the way back it stops at the step from 1 to 0.
    if (channels_++ == 0) device_->start();
    return true;
}

void AudioState::channelStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A surplus stop is ignored, so the count cannot pass below zero.
    if (channels_ == 0) return;
    if (--channels_ == 0) device_->stop();
}

size_t AudioState::activeChannels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
}

// AudioChannel ----------------------------------------------------------------------------------

struct AudioChannel::Sender {
    // Kept apart from the channel and shared with the encoder's callback, so a frame still being
    // encoded while the channel is destroyed finds valid memory. The mutex guards the fields
    // except `sent`.
    std::mutex mutex;
    bool active = false;
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    bool first = true;
    SendRtp sendRtp;
    // Atomic because it is raised after the mutex is released and `packetsSent` reads it without
    // locking.
    std::atomic<uint64_t> sent{0};
    // For the sender report: payload bytes sent, and the last time stamp with its send time.
    uint64_t octets = 0;
    uint32_t lastTimestamp = 0;
    int64_t lastSendMs = 0;
    bool sentAny = false;

    // Takes the header fields and a copy of the callback under the lock, then serialises and sends
    // without it, so a slow callback does not block `stop` or the reports.
    void send(const std::vector<uint8_t>& payload, uint32_t timestamp) {
        RtpPacket p;
        SendRtp out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!active) return;
            p.setPayloadType(payloadType);
            p.setSsrc(ssrc);
            // The 16-bit number wraps from 65535 to 0, as RTP expects.
            p.setSequenceNumber(sequence++);
            p.setMarker(first);  // the start of a talk spurt
            first = false;
            out = sendRtp;
            octets += payload.size();
            lastTimestamp = timestamp;
            lastSendMs = platform::Clock::nowMs();
            sentAny = true;
        }
        p.setTimestamp(timestamp);
        p.setPayload(payload.data(), payload.size());
        std::vector<uint8_t> bytes = p.serialize();
        if (bytes.empty() || !out) return;
        // Counts only packets that are handed to the callback.
        ++sent;
        out(std::move(bytes));
    }
};

AudioChannel::AudioChannel(std::shared_ptr<AudioState> state, SendRtp sendRtp)
    : state_(std::move(state)), sender_(std::make_shared<Sender>()) {
    std::random_device rd;
    sender_->sequence = static_cast<uint16_t>(rd());  // RFC 3550: a random first sequence number
    sender_->sendRtp = std::move(sendRtp);
}

uint64_t AudioChannel::packetsSent() const { return sender_->sent.load(); }

// Refusing a null state here lets the other methods use `state_` unchecked.
std::shared_ptr<AudioChannel> AudioChannel::create(std::shared_ptr<AudioState> state, SendRtp sendRtp) {
    if (!state) return nullptr;
    return std::shared_ptr<AudioChannel>(new AudioChannel(std::move(state), std::move(sendRtp)));
}

AudioChannel::~AudioChannel() { stop(); }

// Builds the streams first, then has the shared state bring up the device, then publishes the
// streams in the members, and only then joins them to the mixers. It fails when neither direction
// gives a stream or the device cannot be set up, and clears `started_` so that a later call can
// try again.
bool AudioChannel::start(const AudioChannelParameters& parameters) {
    // A call on a channel already started returns true and leaves its parameters unused; new ones
    // take effect only after `stop`.
    if (started_.exchange(true)) return true;
    std::shared_ptr<AudioSendStream> send;
    std::shared_ptr<AudioReceiveStream> receive;
    // The RTP payload type has 7 bits, hence the range 0 to 127; a negative value leaves the
    // direction out.
    if (parameters.send && parameters.sendPayloadType >= 0 && parameters.sendPayloadType < 128) {
        {
            std::lock_guard<std::mutex> lock(sender_->mutex);
            sender_->ssrc = parameters.sendSsrc;
            sender_->payloadType = static_cast<uint8_t>(parameters.sendPayloadType);
            sender_->active = true;
        }
        // The callback captures the sender rather than `this`, so the stream does not depend on
        // the channel's lifetime.
        std::shared_ptr<Sender> sender = sender_;
        send = AudioSendStream::create(kAudioSendBitrate, parameters.sendFormat,
                                       [sender](const std::vector<uint8_t>& payload, uint32_t ts) {
                                           sender->send(payload, ts);
                                       });
        if (send) send->setEnabledCheck(parameters.sendEnabled);
    }
    if (parameters.receive && parameters.receivePayloadType >= 0)
        receive = AudioReceiveStream::create(parameters.receiveSsrc.value_or(0));
    if (receive) {
        receive->setEnabledCheck(parameters.playEnabled);
        // "Playing-File" as it is now; a file that cannot be played is logged and left out.
        receive->setPlayingFile(PlayingFile::fromSetting(kAudioSampleRate));
    }
    if (!send && !receive) {
        started_ = false;
        return false;
    }
    if (!state_->channelStarted()) {
        std::lock_guard<std::mutex> lock(sender_->mutex);
        sender_->active = false;
        started_ = false;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parameters_ = parameters;
        send_ = send;
        receive_ = receive;
        // Notes that `stop` owes the state one `channelStopped`; the RTCP methods also use it as
        // their sign that the channel runs.
        countedInState_ = true;
        startedMs_ = platform::Clock::nowMs();
        nextRtcpMs_ = startedMs_ + kRtcpFirstReportDelayMs;
    }
    if (send) {
        std::optional<int64_t> max;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            max = maxSendBps_;
        }
        // Applies a maximum that was set before the stream existed. The value is copied out first
        // because `setMaxSendBitrate` locks `mutex_` itself.
        if (max) setMaxSendBitrate(max);
        state_->engine().transmitMixer().addSendStream(send);
    }
    if (receive) state_->engine().outputMixer().addSource(receive);
    LogMessage::logf(LogSeverity::Info, "<audio>[I]|%p| audio started: send %d (ssrc %u, pt %d), receive %d (pt %d)",
                     static_cast<void*>(this), send ? 1 : 0, parameters.sendSsrc, parameters.sendPayloadType,
                     receive ? 1 : 0, parameters.receivePayloadType);
    return true;
}

// Moves the streams out under the lock and takes them off the mixers without it. A second call
// finds no streams and `counted` false, so the destructor can call this after an explicit stop.
void AudioChannel::stop() {
    std::shared_ptr<AudioSendStream> send;
    std::shared_ptr<AudioReceiveStream> receive;
    bool counted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        send = std::move(send_);
        receive = std::move(receive_);
        send_.reset();
        receive_.reset();
        counted = countedInState_;
        countedInState_ = false;
        started_ = false;
    }
    {
        // No packet leaves after this: a frame being encoded now finds the sender inactive.
        std::lock_guard<std::mutex> lock(sender_->mutex);
        sender_->active = false;
    }
    if (send) state_->engine().transmitMixer().removeSendStream(send);
    if (receive) state_->engine().outputMixer().removeSource(receive);
    // Comes after the mixers are cleared, since it may stop the device.
    if (counted) state_->channelStopped();
    started_ = false;
}

// Does the filtering and statistics under the lock and the decoding side after it. The local
// shared pointer keeps the stream alive if `stop` runs in between.
void AudioChannel::onRtp(const RtpPacket& packet) {
    std::shared_ptr<AudioReceiveStream> receive;
    int64_t now = platform::Clock::nowMs();
    auto payload = packet.payload();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        receive = receive_;
        // Packets that arrive before the start or after the stop are dropped uncounted.
        if (!receive) return;
        if (packet.payloadType() != parameters_.receivePayloadType) {
            ++wrongPayloadType_;
            return;
        }
        // The first source heard is the one played (and reported on); it takes the sync label.
        if (!receivedSsrc_) {
            receivedSsrc_ = packet.ssrc();
            receive->setSsrc(packet.ssrc());
            if (parameters_.defaultReceive) {
                // Only the first unknown SSRC gets a label from the shared default receiver;
                // without one, `syncLabel_` keeps its value.
                if (auto label = parameters_.defaultReceive->onUnknownSsrc(packet.ssrc())) syncLabel_ = *label;
            }
            LogMessage::logf(LogSeverity::Info, "<audio>[I]|%p| receiving ssrc %u (sync label %s)",
                             static_cast<void*>(this), packet.ssrc(), syncLabel_.c_str());
        }
        if (packet.ssrc() != *receivedSsrc_) {
            ++otherSource_;
            return;
        }
        if (!receiveStats_) receiveStats_ = std::make_unique<ReceiveStatistics>(packet.ssrc(), kAudioRtpClockRate);
        receiveStats_->onPacket(packet.sequenceNumber(), packet.timestamp(), payload.size(), now);
    }
    const auto& csrcs = packet.csrcs();
    // Placed after the checks so that only packets of the played source add contributing sources;
    // the table has a lock of its own.
    csrcs_.onPacket(csrcs.data(), csrcs.size(), now);
    ++packetsReceived_;
    receive->insertPacket(packet.sequenceNumber(), packet.timestamp(), payload.data(), payload.size(), now);
}

// Takes two things from a compound: the time of the remote sender report, which our next report
// block refers to, and the blocks about our own stream, which give loss and round trip. A compound
// that does not parse is ignored as a whole.
void AudioChannel::onRtcp(const uint8_t* data, size_t size) {
    RtcpPacketInformation info;
    if (!parseRtcpCompound(data, size, info)) return;
    int64_t now = platform::Clock::nowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!countedInState_) return;
    ++rtcp_.compoundsReceived;
    // The source actually heard takes precedence over the described one. 0 means neither is known,
    // and then no sender report's time is kept, though its blocks are still read.
    uint32_t remote = receiveStats_ ? receiveStats_->ssrc() : parameters_.receiveSsrc.value_or(0);
    auto aboutUs = [&](const std::vector<RtcpReportBlock>& blocks) {
        for (const auto& b : blocks) {
            // A peer may report on several sources; of the blocks about our SSRC the last one read
            // is kept.
            if (!parameters_.send || b.sourceSsrc != parameters_.sendSsrc) continue;
            rtcp_.aboutUs = b;
            // Round trip: now less the time our report was sent less the time the peer held it,
            // all in 1/65536 s.
            if (b.lastSr != 0) {
                uint32_t nowMiddle = ntpMiddle32(ntpFromWallMs(MediaClock::wallMs()));
                // With now at 655360 (10 s), the report sent at 622592 (9.5 s) and held for 26214
                // (0.4 s), the result is 6554, which the shift below turns into 100 ms. The
                // unsigned subtraction stays right when the 16-bit seconds wrap, and the signed
                // cast makes a slightly negative result visible.
                auto rtt = static_cast<int32_t>(nowMiddle - b.lastSr - b.delaySinceLastSr);
                // A near-zero round trip may come out a little below zero from the millisecond
                // clocks on both sides: that is zero. Anything else out of range is not used.
                if (rtt < 0 && rtt > -kRttClockSlack65536) rtt = 0;
                // Accepts less than 60 s. The product needs 64 bits: 60 s times 1000 is about 3.9
                // billion, beyond a signed 32-bit integer.
                if (rtt >= 0 && rtt < (60 << 16)) rttMs_ = (static_cast<int64_t>(rtt) * 1000) >> 16;
            }
        }
    };
    for (const auto& sr : info.senderReports) {
        if (remote != 0 && sr.senderSsrc == remote) {
            // Kept with the arrival time so that `rtcpDue` can tell the peer which report we saw
            // last and how long ago, from which the peer works out its own round trip.
            lastSrNtpMiddle_ = ntpMiddle32(sr.ntp);
            lastSrArrivalMs_ = now;
            ++rtcp_.senderReportsReceived;
        }
        aboutUs(sr.reports);
    }
    for (const auto& rr : info.receiverReports) aboutUs(rr.reports);
}

// Meant to be polled: it returns nothing until a report is due, then one compound for the caller
// to send. `nowMs` drives the schedule and the elapsed times, while `wallMs` goes only into the
// NTP time of a sender report.
std::vector<uint8_t> AudioChannel::rtcpDue(int64_t nowMs, int64_t wallMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!countedInState_ || nowMs < nextRtcpMs_) return {};
    // Counted from now rather than from the missed deadline, so a late poll is not followed by a
    // burst of reports.
    nextRtcpMs_ = nowMs + kRtcpReportIntervalMs;
    std::vector<RtcpReportBlock> blocks;
    if (receiveStats_) {
        if (auto b = receiveStats_->reportBlock(lastSrNtpMiddle_, lastSrArrivalMs_, nowMs)) blocks.push_back(*b);
    }
    // The SSRC we speak for: our sending one (the description's even while we only receive).
    uint32_t own = parameters_.sendSsrc != 0 ? parameters_.sendSsrc : 1;
    RtcpBuilder builder;
    bool sending = false;
    RtcpSenderReport sr;
    {
        // The one place where both mutexes are held; taking them in the opposite order elsewhere
        // could deadlock.
        std::lock_guard<std::mutex> senderLock(sender_->mutex);
        // Until a packet has gone out there is no time stamp to extrapolate from, so a receiver
        // report is sent instead.
        if (sender_->active && sender_->sentAny) {
            sending = true;
            sr.senderSsrc = own;
            sr.ntp = ntpFromWallMs(wallMs);
            // The time stamp that would go out now, from the last one sent and the time since.
            int64_t since = std::max<int64_t>(0, nowMs - sender_->lastSendMs);
            // With a 48000 Hz clock, 15 ms since the last packet adds 15 * 48 = 720 ticks. The sum
            // wraps at 32 bits like the RTP time stamp itself.
            sr.rtpTimestamp = sender_->lastTimestamp + static_cast<uint32_t>(since * (kAudioRtpClockRate / 1000));
            sr.packetCount = static_cast<uint32_t>(sender_->sent.load());
            sr.octetCount = static_cast<uint32_t>(sender_->octets);
            sr.reports = blocks;
        }
    }
    if (sending) {
        builder.addSenderReport(sr);
    } else {
        RtcpReceiverReport rr;
        rr.senderSsrc = own;
        rr.reports = blocks;
        builder.addReceiverReport(rr);
    }
    // The CNAME ties the SSRC to its participant, which lets the receiver match this audio with
    // the same participant's other streams.
    if (!parameters_.cname.empty()) builder.addSdes({RtcpSdesChunk{own, parameters_.cname}});
    ++rtcp_.compoundsSent;
    return builder.take();
}

AudioChannel::RtcpState AudioChannel::rtcpState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    RtcpState s = rtcp_;
    // The receive counters live in the statistics object and are merged in at the time of the
    // call.
    if (receiveStats_) s.received = receiveStats_->counters();
    return s;
}

std::optional<uint32_t> AudioChannel::receivedSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivedSsrc_;
}

std::string AudioChannel::syncLabel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncLabel_;
}

void AudioChannel::incomingSources(AudioLevels* levels, int32_t* level) const {
    csrcs_.addTo(levels, platform::Clock::nowMs());
    auto receive = receiveStream();
    // The level is 0 while there is no receive stream.
    if (level) *level = receive ? receive->level() : 0;
}

// The maximum is remembered even without a send stream, and `start` applies it once there is one.
// No value lifts the limit again.
void AudioChannel::setMaxSendBitrate(std::optional<int64_t> bps) {
    std::shared_ptr<AudioSendStream> send;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        maxSendBps_ = bps;
        send = send_;
    }
    if (!send) return;
    // A maximum below `kAudioMinSendBitrate` is raised to it and one above `kAudioSendBitrate` is
    // lowered to it, so a very small maximum does not silence the stream.
    int64_t rate = bps ? std::clamp<int64_t>(*bps, kAudioMinSendBitrate, kAudioSendBitrate) : kAudioSendBitrate;
    if (!send->setBitrate(static_cast<int>(rate)))
        LogMessage::logf(LogSeverity::Warning, "<audio>[W]|%p| send rate %lld refused", static_cast<void*>(this),
                         static_cast<long long>(rate));
}

// Reads the two groups of figures under one mutex after the other, so they can be a moment apart.
// Loss and round trip come from the peer's reports and keep their defaults until one arrives.
std::optional<SendStreamCounters> AudioChannel::sendCounters() const {
    SendStreamCounters c;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!send_) return std::nullopt;
        c.ssrc = parameters_.sendSsrc;
        if (rtcp_.aboutUs) c.packetsLost = rtcp_.aboutUs->cumulativeLost;
        c.rttMs = rttMs_;
    }
    c.kind = StatsMediaKind::Audio;
    c.codecName = "opus";
    std::lock_guard<std::mutex> lock(sender_->mutex);
    // Payload bytes alone, without RTP headers, the same figure the sender report carries.
    c.bytesSent = sender_->octets;
    c.packetsSent = sender_->sent.load();
    return c;
}

std::optional<ReceiveStreamCounters> AudioChannel::receiveCounters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!receive_) return std::nullopt;
    ReceiveStreamCounters c;
    c.kind = StatsMediaKind::Audio;
    c.codecName = "opus";
    // Before the first accepted packet this is the described SSRC, or 0 if there is none, and the
    // counters keep their defaults.
    c.ssrc = receiveStats_ ? receiveStats_->ssrc() : parameters_.receiveSsrc.value_or(0);
    if (receiveStats_) {
        ReceiveCounters r = receiveStats_->counters();
        c.bytesReceived = r.bytes;
        c.packetsReceived = r.packets;
        c.packetsLost = r.lost;
    }
    return c;
}

std::shared_ptr<AudioReceiveStream> AudioChannel::receiveStream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller shares ownership, so the stream stays valid in its hands even after `stop` has
    // dropped it here.
    return receive_;
}

std::shared_ptr<AudioSendStream> AudioChannel::sendStream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_;
}

}  // namespace quorvel::engine
