#pragma once
// The two ends of one audio stream in the engine: the send stream encodes the transmit mixer's
// 20 ms frames with Opus and hands each packet payload on with its RTP time stamp; the receive
// stream takes the packets of one remote source into its jitter buffer, decodes them (concealing
// lost frames with Opus PLC or rebuilding them from the next packet's FEC) and gives the output
// mixer 10 ms at a time, with the source's speech level.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio/audiolevel.h"
#include "engine/audio/jitterbuffer.h"
#include "engine/audio/playoutrecorder.h"
#include "engine/codec/opuscodec.h"

namespace quorvel::engine {

// A source of the output mixer: 10 ms of 48 kHz mono at a time, called on the audio thread.
class MixerSource {
public:
    virtual ~MixerSource() = default;
    virtual void pull10ms(int16_t* out) = 0;
};

class AudioSendStream {
public:
    // Called on the audio thread with one encoded frame and its RTP time stamp (48 kHz clock).
    using PacketSink = std::function<void(const std::vector<uint8_t>& payload, uint32_t rtpTimestamp)>;
    // Null when the encoder cannot be made.
    static std::shared_ptr<AudioSendStream> create(int bitrateBps, const OpusFormat& format, PacketSink sink);

    // Asked before each frame: while it answers false (the local track is disabled) silence is
    // sent in place of the recording. Set before the stream is added to the mixer.
    void setEnabledCheck(std::function<bool()> enabled) { enabled_ = std::move(enabled); }
    // One 20 ms frame (kAudioFrameSamples samples).
    void encode20ms(const int16_t* pcm);
    bool setBitrate(int bitrateBps);
    // The encoder's target rate now (bit/s).
    int bitrate() const;
    const OpusFormat& format() const { return format_; }
    uint64_t framesEncoded() const { return framesEncoded_.load(); }
    uint64_t packetsSent() const { return packetsSent_.load(); }

private:
    AudioSendStream() = default;
    mutable std::mutex mutex_;
    std::unique_ptr<OpusAudioEncoder> encoder_;
    PacketSink sink_;
    std::function<bool()> enabled_;
    bool dtx_ = false;
    OpusFormat format_;
    std::vector<int16_t> silence_;
    uint32_t timestamp_ = 0;
    std::vector<uint8_t> packet_;
    std::atomic<uint64_t> framesEncoded_{0};
    std::atomic<uint64_t> packetsSent_{0};
};

class AudioReceiveStream : public MixerSource {
public:
    // Null when the decoder cannot be made.
    static std::shared_ptr<AudioReceiveStream> create(uint32_t ssrc, int minTargetFrames = kJitterMinTargetFrames);

    // The source played: the described one until the first packet names the one heard.
    uint32_t ssrc() const { return ssrc_.load(); }
    void setSsrc(uint32_t ssrc) { ssrc_.store(ssrc); }
    // One received packet (any thread; the network thread in the engine).
    JitterInsertResult insertPacket(uint16_t sequence, uint32_t timestamp, const uint8_t* payload, size_t size,
                                    int64_t arrivalMs);
    void pull10ms(int16_t* out) override;
    // Asked before each chunk: while it answers false (the remote track is disabled) the stream
    // goes on decoding but plays silence. Set before the stream is added to the mixer.
    void setEnabledCheck(std::function<bool()> enabled) { enabled_ = std::move(enabled); }
    // A file played once into this stream's playout, mixed with what is received (the
    // "Playing-File" of the time the stream was made). Set before the stream is added to the mixer.
    void setPlayingFile(std::unique_ptr<PlayingFile> file);
    bool hasPlayingFile() const;

    // Speech level of this source, 0..32767.
    int32_t level() const { return level_.level(); }
    JitterStats stats() const;
    uint64_t decodeErrors() const { return decodeErrors_.load(); }
    // Frames rebuilt or concealed by the decoder.
    uint64_t concealedFrames() const { return concealed_.load(); }

private:
    explicit AudioReceiveStream(uint32_t ssrc, int minTargetFrames) : ssrc_(ssrc), jitter_(minTargetFrames) {}
    void decodeNext();

    std::atomic<uint32_t> ssrc_;
    mutable std::mutex mutex_;
    JitterBuffer jitter_;
    std::unique_ptr<OpusAudioDecoder> decoder_;
    std::vector<int16_t> pending_;  // decoded samples not yet pulled
    std::vector<int16_t> decoded_;
    AudioLevel level_;
    std::function<bool()> enabled_;
    // Read on the audio thread under its own lock, so that the network thread inserting packets
    // never waits for the file's disk reads.
    mutable std::mutex fileMutex_;
    std::unique_ptr<PlayingFile> file_;
    std::atomic<uint64_t> decodeErrors_{0};
    std::atomic<uint64_t> concealed_{0};
};

}  // namespace quorvel::engine
