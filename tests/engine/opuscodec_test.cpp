// The Opus wrapper: a 1 kHz tone made by sox, encoded and decoded in 20 ms frames with one packet
// in ten lost (filled by FEC or concealment), keeps its frequency and level as sox measures them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/codec/codecfactory.h"
#include "engine/codec/opuscodec.h"
#include "tests/engine/codec_test_util.h"

namespace quorvel::engine {
namespace {

using namespace test;

// Checks the Opus encoder and decoder from outside. The first test has sox write a tone to a
// temporary file, sends it through encoder and decoder frame by frame with some packets withheld,
// writes the result back to a file and compares sox's measurements of both. The second test needs
// no sox: it covers format parameter parsing, refused arguments, bitrate changes, packet sizes on
// silence and undecodable input.
struct SoxStat {
    double rms = 0;
    double frequency = 0;
};

// sox prints its stat report on stderr, so the command redirects it into the captured output. The
// exit status is not examined here; a value missing from the report comes back as -1, which the
// caller's checks for an RMS above zero catch.
SoxStat soxStat(const std::string& rawPath) {
    int status = 0;
    std::string out = runCommand("sox -t raw -r 48000 -e signed -b 16 -c 1 '" + rawPath + "' -n stat 2>&1", &status);
    SoxStat s;
    auto value = [&out](const std::string& key) {
        size_t p = out.find(key);
        if (p == std::string::npos) return -1.0;
        p = out.find(':', p);
        return std::atof(out.c_str() + p + 1);
    };
    // The key must match sox's column padding exactly, inner spaces included, or the lookup gives
    // -1.
    s.rms = value("RMS     amplitude");
    s.frequency = value("Rough   frequency");
    return s;
}

// Returns an empty vector when the file cannot be opened, so the caller's sample count check
// reports it.
std::vector<int16_t> readRaw(const std::string& path) {
    std::vector<int16_t> samples;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return samples;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, sizeof(int16_t), 4096, f)) > 0) samples.insert(samples.end(), buf, buf + n);
    fclose(f);
    return samples;
}

TEST(OpusCodecTest, ToneSurvivesLossOfOnePacketInTen) {
    if (!toolPresent("sox")) GTEST_SKIP() << "sox not installed";
    TempDir dir;
    std::string source = dir.file("tone.raw");
    int status = 0;
    std::string log = runCommand("sox -n -t raw -r 48000 -e signed -b 16 -c 1 '" + source +
                                     "' synth 2 sine 1000 vol 0.5 2>&1",
                                 &status);
    ASSERT_EQ(0, status) << log;
    std::vector<int16_t> pcm = readRaw(source);
    // 2 s at 48000 samples per second, one channel.
    ASSERT_EQ(96000u, pcm.size());

    auto encoder = CodecFactory::createOpusEncoder(1, 32000, "minptime=10;useinbandfec=1;usedtx=0");
    auto decoder = CodecFactory::createOpusDecoder(1);
    ASSERT_TRUE(encoder && decoder);
    std::vector<std::vector<uint8_t>> packets;
    // Only whole frames are encoded: 96000 samples in frames of 960 give the 100 packets expected
    // below.
    for (size_t off = 0; off + kOpusFrameSamples <= pcm.size(); off += kOpusFrameSamples) {
        std::vector<uint8_t> packet;
        ASSERT_TRUE(encoder->encode(pcm.data() + off, kOpusFrameSamples, packet));
        packets.push_back(packet);
    }
    ASSERT_EQ(100u, packets.size());
    std::vector<int16_t> decoded;
    std::vector<int16_t> frame;
    int lost = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        int n;
        // Drops packets 5, 15, up to 95: ten in all, never two in a row and never the last, so a
        // following packet is always there.
        if (i % 10 == 5) {
            // With in-band FEC the packet after a lost one can carry a coarse copy of it. That
            // packet is still decoded normally on the next pass.
            const std::vector<uint8_t>* next = i + 1 < packets.size() ? &packets[i + 1] : nullptr;
            n = decoder->decodeLost(next ? next->data() : nullptr, next ? next->size() : 0, frame);
            ++lost;
        } else {
            n = decoder->decode(packets[i].data(), packets[i].size(), frame);
        }
        // A lost frame must also yield a full frame, otherwise the decoded tone would be shorter
        // than the source.
        ASSERT_EQ(kOpusFrameSamples, n) << "frame " << i;
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(10, lost);
    std::string out = dir.file("decoded.raw");
    FILE* f = fopen(out.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(decoded.data(), sizeof(int16_t), decoded.size(), f);
    fclose(f);
    SoxStat a = soxStat(source), b = soxStat(out);
    // Both levels must be positive before their ratio goes into the logarithm.
    ASSERT_GT(a.rms, 0);
    ASSERT_GT(b.rms, 0);
    EXPECT_NEAR(a.frequency, 1000, 10);
    EXPECT_NEAR(b.frequency, a.frequency, a.frequency * 0.01);
    double db = 20 * std::log10(b.rms / a.rms);
    RecordProperty("rms_db", std::to_string(db));
    // 1 dB either way allows an RMS ratio of roughly 0.89 to 1.12.
    EXPECT_LE(std::fabs(db), 1.0);
}

TEST(OpusCodecTest, FormatParametersAndBitrate) {
    struct Case {
        const char* fmtp;
        bool dtx, fec;
    };
    // The rows fix the parsing rules: a space after the semicolon is accepted, the last of
    // repeated keys wins, and a value other than 1 or a key without a value leaves the option off.
    std::vector<Case> cases = {
        {"", false, false},
        {"usedtx=1", true, false},
        {"minptime=10; useinbandfec=1", false, true},
        {"usedtx=0;useinbandfec=1;usedtx=1", true, true},
        {"usedtx=2;stereo=1", false, false},
        {"usedtx", false, false},
    };
    for (const auto& c : cases) {
        OpusFormat f = parseOpusFmtp(c.fmtp);
        EXPECT_EQ(c.dtx, f.useDtx) << c.fmtp;
        EXPECT_EQ(c.fec, f.useInbandFec) << c.fmtp;
    }
    EXPECT_EQ(nullptr, OpusAudioEncoder::create(3, 32000, {}));
    EXPECT_EQ(nullptr, OpusAudioDecoder::create(0));
    auto stereo = OpusAudioEncoder::create(2, 64000, {});
    ASSERT_NE(nullptr, stereo);
    EXPECT_EQ(64000, stereo->bitrate());
    EXPECT_TRUE(stereo->setBitrate(24000));
    EXPECT_EQ(24000, stereo->bitrate());
    std::vector<int16_t> wrongLength(100);
    std::vector<uint8_t> packet;
    EXPECT_FALSE(stereo->encode(wrongLength.data(), 100, packet));
    // With DTX on, silence turns into packets of at most 2 bytes after a few frames.
    auto dtx = OpusAudioEncoder::create(1, 32000, parseOpusFmtp("usedtx=1"));
    auto plain = OpusAudioEncoder::create(1, 32000, parseOpusFmtp("usedtx=0"));
    std::vector<int16_t> silence(kOpusFrameSamples, 0);
    size_t dtxSmall = 0, plainSmall = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(dtx->encode(silence.data(), kOpusFrameSamples, packet));
        // Both encoders write to the same vector, so each size is read before the next encode.
        if (packet.size() <= 2) ++dtxSmall;
        ASSERT_TRUE(plain->encode(silence.data(), kOpusFrameSamples, packet));
        if (packet.size() <= 2) ++plainSmall;
    }
    EXPECT_GT(dtxSmall, 30u);
    EXPECT_EQ(0u, plainSmall);
    // A damaged packet is an error, not a crash.
    auto decoder = OpusAudioDecoder::create(1);
    std::vector<int16_t> pcm;
    uint8_t garbage[3] = {0xff, 0xff, 0xff};
    EXPECT_EQ(-1, decoder->decode(garbage, sizeof(garbage), pcm));
    // Null input is an error for decode; concealment is requested through decodeLost instead.
    EXPECT_EQ(-1, decoder->decode(nullptr, 0, pcm));
}

}  // namespace
}  // namespace quorvel::engine
