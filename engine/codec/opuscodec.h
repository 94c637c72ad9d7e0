#pragma once
// The engine's Opus encoder and decoder: 48 kHz, mono or stereo, 20 ms frames of 16-bit samples.
// The encoder's bitrate can be changed while it runs; "usedtx=1" in the format parameters turns
// discontinuous transmission on and "useinbandfec=1" in-band forward error correction. The decoder
// takes packets of any Opus duration (2.5 to 120 ms) and fills a lost packet, of the length it is
// told, from the next packet's FEC data when that packet is at hand, else by loss concealment.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec/codecconstants.h"

struct OpusEncoder;
struct OpusDecoder;

namespace quorvel::engine {

struct OpusFormat {
    bool useDtx = false;
    bool useInbandFec = false;
};
// Reads "key=value;key=value" format parameters (unknown keys ignored).
OpusFormat parseOpusFmtp(const std::string& fmtp);

// The audio one Opus packet carries, in samples per channel at 48 kHz, read from its TOC byte
// (and frame count): 120 (2.5 ms) to 5760 (120 ms); 0 for what is no valid Opus packet.
int opusPacketSamples(const uint8_t* packet, size_t length);

class OpusAudioEncoder {
public:
    // Null for a channel count other than 1 or 2 or a bitrate libopus refuses.
    static std::unique_ptr<OpusAudioEncoder> create(int channels, int bitrateBps, const OpusFormat& format);
    ~OpusAudioEncoder();
    // One 20 ms frame (960 samples per channel, interleaved) into `packet`; false on error. A
    // packet of 1 or 2 bytes is a DTX frame that need not be sent.
    bool encode(const int16_t* pcm, size_t samplesPerChannel, std::vector<uint8_t>& packet);
    bool setBitrate(int bitrateBps);
    int bitrate() const;
    int channels() const { return channels_; }

private:
    OpusAudioEncoder() = default;
    ::OpusEncoder* encoder_ = nullptr;
    int channels_ = 1;
};

class OpusAudioDecoder {
public:
    static std::unique_ptr<OpusAudioDecoder> create(int channels);
    ~OpusAudioDecoder();
    // Decodes one packet into `pcm` (interleaved); answers the samples per channel, -1 on error.
    int decode(const uint8_t* packet, size_t length, std::vector<int16_t>& pcm);
    // Fills one lost packet of `samples` per channel (20 ms unless told; rounded down to whole
    // 2.5 ms, at most 120 ms): from `next` (the packet after the lost one) when given and it
    // carries FEC data, else by concealment.
    int decodeLost(const uint8_t* next, size_t nextLength, std::vector<int16_t>& pcm, int samples = kOpusFrameSamples);
    int channels() const { return channels_; }

private:
    OpusAudioDecoder() = default;
    ::OpusDecoder* decoder_ = nullptr;
    int channels_ = 1;
    std::vector<int16_t> scratch_;
};

}  // namespace quorvel::engine
