/*
 * Wraps libopus for 48 kHz voice: format parameters become encoder switches, PCM frames become
 * packets, and packets become PCM again. Both codec classes are built by a `create` that hands out
 * an object only once its libopus state exists, and their destructors free that state. Counts are
 * per channel at the libopus boundary, so buffer sizes are multiplied by `channels_`. The decoder
 * state carries over from packet to packet, so packets and losses must be fed in playout order.
 */
#include "engine/codec/opuscodec.h"

#include <opus/opus.h>

#include <algorithm>
#include <climits>
#include <sstream>

#include "engine/base/rtclog.h"
#include "engine/codec/codecconstants.h"

namespace quorvel::engine {

// Blanks are cut before the key and after the value, but not around '='. So " usedtx=1 " turns DTX
// on, while "usedtx =1" has the key "usedtx " and is ignored. A value other than exactly "1" means
// off, and the last of duplicate keys wins.
OpusFormat parseOpusFmtp(const std::string& fmtp) {
    OpusFormat f;
    std::stringstream in(fmtp);
    std::string item;
    while (std::getline(in, item, ';')) {
        size_t start = item.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        item = item.substr(start);
        size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string key = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (key == "usedtx") f.useDtx = value == "1";
        if (key == "useinbandfec") f.useInbandFec = value == "1";
    }
    return f;
}

std::unique_ptr<OpusAudioEncoder> OpusAudioEncoder::create(int channels, int bitrateBps, const OpusFormat& format) {
    if (channels != 1 && channels != 2) return nullptr;
    int error = OPUS_OK;
    ::OpusEncoder* enc = opus_encoder_create(kOpusSampleRate, channels, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || !enc) {
        RTC_LOGI("<opus>[E] encoder create failed: %s", opus_strerror(error));
        return nullptr;
    }
    std::unique_ptr<OpusAudioEncoder> e(new OpusAudioEncoder());
    // From here the destructor owns the libopus state, so the early return on a refused bitrate
    // frees it too.
    e->encoder_ = enc;
    e->channels_ = channels;
    if (!e->setBitrate(bitrateBps)) return nullptr;
    opus_encoder_ctl(enc, OPUS_SET_DTX(format.useDtx ? 1 : 0));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(format.useInbandFec ? 1 : 0));
    // libopus adds FEC data only when it expects loss, so the FEC switch alone would have no
    // effect with a percentage of 0.
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(format.useInbandFec ? kOpusFecLossPercent : 0));
    return e;
}

OpusAudioEncoder::~OpusAudioEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

bool OpusAudioEncoder::encode(const int16_t* pcm, size_t samplesPerChannel, std::vector<uint8_t>& packet) {
    if (!pcm || samplesPerChannel != static_cast<size_t>(kOpusFrameSamples)) return false;
    // The packet is opened to its largest size for libopus to write into, then cut to the bytes
    // actually written.
    packet.resize(kOpusMaxPacketBytes);
    opus_int32 n = opus_encode(encoder_, pcm, kOpusFrameSamples, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n < 0) {
        RTC_LOGI("<opus>[E] encode failed: %s", opus_strerror(n));
        packet.clear();
        return false;
    }
    packet.resize(static_cast<size_t>(n));
    return true;
}

bool OpusAudioEncoder::setBitrate(int bitrateBps) {
    return opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrateBps)) == OPUS_OK;
}

int OpusAudioEncoder::bitrate() const {
    // Stays 0 if libopus doesn't answer the request.
    opus_int32 b = 0;
    opus_encoder_ctl(encoder_, OPUS_GET_BITRATE(&b));
    return b;
}

std::unique_ptr<OpusAudioDecoder> OpusAudioDecoder::create(int channels) {
    if (channels != 1 && channels != 2) return nullptr;
    int error = OPUS_OK;
    ::OpusDecoder* dec = opus_decoder_create(kOpusSampleRate, channels, &error);
    if (error != OPUS_OK || !dec) {
        RTC_LOGI("<opus>[E] decoder create failed: %s", opus_strerror(error));
        return nullptr;
    }
    std::unique_ptr<OpusAudioDecoder> d(new OpusAudioDecoder());
    d->decoder_ = dec;
    d->channels_ = channels;
    return d;
}

OpusAudioDecoder::~OpusAudioDecoder() {
    if (decoder_) opus_decoder_destroy(decoder_);
}

int OpusAudioDecoder::decode(const uint8_t* packet, size_t length, std::vector<int16_t>& pcm) {
    if (!packet || length == 0 || length > kOpusMaxPacketBytes) return -1;
    // Decoded into a buffer with room for the longest frame a packet may hold (120 ms), kept
    // between calls, then only the samples decoded are handed out.
    if (scratch_.empty()) scratch_.resize(static_cast<size_t>(kOpusMaxPacketSamples * channels_));
    // libopus wants the room per channel, not the length of the whole interleaved buffer, hence
    // the division.
    int n = opus_decode(decoder_, packet, static_cast<opus_int32>(length), scratch_.data(),
                        static_cast<int>(scratch_.size() / static_cast<size_t>(channels_)), 0);
    if (n < 0) {
        pcm.clear();
        return -1;
    }
    // `n` counts per channel: a 20 ms stereo packet gives 960, so 1920 values are copied.
    pcm.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n * channels_));
    return n;
}

int opusPacketSamples(const uint8_t* packet, size_t length) {
    if (!packet || length == 0 || length > kOpusMaxPacketBytes) return 0;
    int n = opus_packet_get_nb_samples(packet, static_cast<opus_int32>(length), kOpusSampleRate);
    return n > 0 ? n : 0;
}

// Call this before `decode` gets `next`: the FEC pass rebuilds only the lost span, and `next` must
// still be decoded afterwards for its own audio.
int OpusAudioDecoder::decodeLost(const uint8_t* next, size_t nextLength, std::vector<int16_t>& pcm, int samples) {
    // libopus conceals (and rebuilds from FEC) exactly the span asked for, in whole 2.5 ms.
    constexpr int kStep = kOpusSampleRate / 400;
    // With a step of 120 samples, 1000 becomes 960, while 50 rounds down to 0 and is raised to
    // 120.
    samples = std::clamp(samples - samples % kStep, kStep, kOpusMaxPacketSamples);
    pcm.resize(static_cast<size_t>(samples * channels_));
    int n = -1;
    // Without FEC data in `next` libopus conceals the frame itself.
    if (next && nextLength > 0 && nextLength <= kOpusMaxPacketBytes) {
        // The final 1 asks for the FEC copy of the previous frame rather than the packet's own
        // audio.
        n = opus_decode(decoder_, next, static_cast<opus_int32>(nextLength), pcm.data(), samples, 1);
    }
    // A null packet asks for concealment. This also runs when the FEC attempt failed, so a damaged
    // `next` still leaves the gap filled.
    if (n < 0) n = opus_decode(decoder_, nullptr, 0, pcm.data(), samples, 0);
    if (n < 0) {
        pcm.clear();
        return -1;
    }
    pcm.resize(static_cast<size_t>(n * channels_));
    return n;
}

}  // namespace quorvel::engine
