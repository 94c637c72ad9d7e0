/*
 * Carries audio between raw samples and Opus packets in both directions. Sending turns each 20 ms
 * frame into at most one packet and passes it to the sink with a time stamp that advances even
 * when nothing goes out. Receiving is driven by playback: `insertPacket` only fills the jitter
 * buffer, and `pull10ms` decodes when its store of samples runs short. One mutex guards the jitter
 * buffer, decoder and pending samples; the mixed-in file has its own, and the two are never held
 * together.
 */
#include "engine/audio/audiostreams.h"

#include <algorithm>
#include <random>

#include "engine/audio/audioconstants.h"
#include "engine/base/rtclog.h"
#include "engine/tap/mediatap.h"

namespace quorvel::engine {

std::shared_ptr<AudioSendStream> AudioSendStream::create(int bitrateBps, const OpusFormat& format, PacketSink sink) {
    auto encoder = OpusAudioEncoder::create(1, bitrateBps, format);
    if (!encoder) return nullptr;
    // The constructor is private, so `make_shared` cannot be used here.
    std::shared_ptr<AudioSendStream> s(new AudioSendStream());
    s->encoder_ = std::move(encoder);
    s->sink_ = std::move(sink);
    s->dtx_ = format.useDtx;
    s->format_ = format;
    std::random_device rd;
    s->timestamp_ = rd();  // RFC 3550: the first time stamp is random
    return s;
}

// The enabled check and the sink both run with `mutex_` held, and that mutex is not recursive:
// neither may call `setBitrate` or `bitrate` on this stream.
void AudioSendStream::encode20ms(const int16_t* pcm) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t ts = timestamp_;
    // Advanced before any return, so a failed or withheld frame still takes up its time. With 960
    // samples per frame, if the second of three frames is withheld, the receiver sees T and then T
    // + 1920. The unsigned sum wraps, as RTP time stamps do.
    timestamp_ += static_cast<uint32_t>(kAudioFrameSamples);
    if (enabled_ && !enabled_()) {
        silence_.assign(kAudioFrameSamples, 0);
        pcm = silence_.data();
    }
    if (!encoder_->encode(pcm, kAudioFrameSamples, packet_)) return;
    ++framesEncoded_;
    // With DTX one or two bytes is a frame of silence that need not go out (the time stamp moves
    // on); without it every frame is sent, so the receiver sees no gap.
    if (dtx_ && packet_.size() <= 2) return;
    ++packetsSent_;
    if (sink_) sink_(packet_, ts);
}

bool AudioSendStream::setBitrate(int bitrateBps) {
    std::lock_guard<std::mutex> lock(mutex_);
    return encoder_->setBitrate(bitrateBps);
}

int AudioSendStream::bitrate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return encoder_->bitrate();
}

std::shared_ptr<AudioReceiveStream> AudioReceiveStream::create(uint32_t ssrc, int minTargetFrames) {
    auto decoder = OpusAudioDecoder::create(1);
    if (!decoder) return nullptr;
    std::shared_ptr<AudioReceiveStream> s(new AudioReceiveStream(ssrc, minTargetFrames));
    s->decoder_ = std::move(decoder);
    return s;
}

JitterInsertResult AudioReceiveStream::insertPacket(uint16_t sequence, uint32_t timestamp, const uint8_t* payload,
                                                    size_t size, int64_t arrivalMs) {
    // Checking and copying happen before the lock is taken, which shortens the audio thread's
    // wait. The caller may reuse its buffer after the call.
    if (!payload || size == 0) return JitterInsertResult::Invalid;
    AudioPacket p;
    p.sequence = sequence;
    p.timestamp = timestamp;
    p.payload.assign(payload, payload + size);
    std::lock_guard<std::mutex> lock(mutex_);
    return jitter_.insert(std::move(p), arrivalMs);
}

JitterStats AudioReceiveStream::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jitter_.stats();
}

// Called with `mutex_` held; takes one jitter buffer output and appends its samples to `pending_`.
void AudioReceiveStream::decodeNext() {
    JitterOutput o = jitter_.pop();
    int n = -1;
    switch (o.kind) {
        case JitterOutput::Kind::Packet: {
            // The tap gets a view into the payload of `o`, whose storage ends with this function.
            tap::EncodedAudioPacket tapped{o.packet.timestamp, o.packet.payload.data(), o.packet.payload.size(),
                                           tap::kTapCodecOpus, kAudioSampleRate, decoder_->channels()};
            tap::remoteAudio(&jitter_, &tapped);
            n = decoder_->decode(o.packet.payload.data(), o.packet.payload.size(), decoded_);
            // A packet that does not decode is treated like a lost one and raises both counters.
            if (n < 0) {
                ++decodeErrors_;
                n = decoder_->decodeLost(nullptr, 0, decoded_, o.samples);
                ++concealed_;
            }
            break;
        }
        case JitterOutput::Kind::Lost:
            // As long as the packet lost, so that what follows plays at its time.
            n = o.hasNext ? decoder_->decodeLost(o.next.payload.data(), o.next.payload.size(), decoded_, o.samples)
                          : decoder_->decodeLost(nullptr, 0, decoded_, o.samples);
            ++concealed_;
            break;
        case JitterOutput::Kind::Silence: break;
    }
    // Covers silence as well as failed concealment. At least one sample is appended here, without
    // which the loop in `pull10ms` might not end.
    if (n <= 0) decoded_.assign(static_cast<size_t>(o.samples > 0 ? o.samples : static_cast<int>(kAudioFrameSamples)), 0);
    pending_.insert(pending_.end(), decoded_.begin(), decoded_.end());
}

void AudioReceiveStream::setPlayingFile(std::unique_ptr<PlayingFile> file) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    file_ = std::move(file);
}

bool AudioReceiveStream::hasPlayingFile() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return file_ != nullptr;
}

// A 20 ms packet yields 960 samples and serves two pulls of 480; shorter packets make the loop
// decode several times.
void AudioReceiveStream::pull10ms(int16_t* out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (pending_.size() < kAudioChunkSamples) decodeNext();
        std::copy(pending_.begin(), pending_.begin() + kAudioChunkSamples, out);
        pending_.erase(pending_.begin(), pending_.begin() + kAudioChunkSamples);
    }
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        if (file_) {
            file_->mixInto(out, kAudioChunkSamples);
            if (file_->finished()) file_.reset();  // played once; its file is closed now
        }
    }
    // Muting comes last, so the jitter buffer keeps draining and the file keeps advancing
    // meanwhile. The level is measured afterwards and so follows what is really played, file
    // included.
    if (enabled_ && !enabled_()) std::fill(out, out + kAudioChunkSamples, 0);
    level_.process(out, kAudioChunkSamples);
}

}  // namespace quorvel::engine
