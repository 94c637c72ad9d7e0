// The audio path without a network: the jitter buffer's decisions under reordering, loss,
// duplicates, late packets, underruns and restarts (one table); an Opus tone through the send and
// receive streams with loss and reordering keeps its frequency and level; the output mixer's sum,
// its played-out level and its 16 kHz copy (a tone kept, one above 8 kHz removed instead of
// folded back); the transmit mixer's 20 ms frames; speech levels; the fake device's echo path (delay
// and gain to the sample) and its 10 ms audio thread.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/audio/audiomixers.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/audio/jitterbuffer.h"
#include "tests/engine/audio_test_util.h"

namespace quorvel::engine {
namespace {

using namespace test;

struct JitterRow {
    const char* name;
    // "iN": frame N arrives now (sequence N mod 65536, time stamp N * 960); "p": one 20 ms turn of
    // playout, after which the clock moves on by 20 ms.
    const char* script;
    // One token per "p": "PN" frame N plays, "LN" frame N is concealed ("LN+" with the next packet
    // handed for FEC), "S" silence.
    const char* expected;
    JitterStats counts;  // lost, late, duplicates, dropped, underruns, restarts compared
};

std::string runScript(JitterBuffer& jb, const std::string& script) {
    std::istringstream in(script);
    std::string token;
    std::vector<std::string> out;
    int64_t clockMs = 0;
    while (in >> token) {
        if (token == "p") {
            JitterOutput o = jb.pop();
            clockMs += 20;
            switch (o.kind) {
                case JitterOutput::Kind::Packet: out.push_back("P" + std::to_string(o.packet.sequence)); break;
                case JitterOutput::Kind::Lost:
                    out.push_back("L" + std::to_string(o.sequence) + (o.hasNext ? "+" : ""));
                    if (o.hasNext) {
                        EXPECT_EQ(static_cast<uint16_t>(o.sequence + 1), o.next.sequence);
                    }
                    break;
                case JitterOutput::Kind::Silence: out.push_back("S"); break;
            }
        } else {
            int64_t frame = std::stoll(token.substr(1));
            AudioPacket p;
            p.sequence = static_cast<uint16_t>(frame);
            p.timestamp = static_cast<uint32_t>(frame * 960);
            p.payload = {0xf8, static_cast<uint8_t>(frame)};
            jb.insert(std::move(p), clockMs);
        }
    }
    std::string joined;
    for (const auto& t : out) joined += (joined.empty() ? "" : " ") + t;
    return joined;
}

JitterStats counts(uint64_t lost, uint64_t late, uint64_t duplicates, uint64_t dropped, uint64_t underruns,
                   uint64_t restarts) {
    JitterStats s;
    s.lost = lost;
    s.late = late;
    s.duplicates = duplicates;
    s.dropped = dropped;
    s.underruns = underruns;
    s.restarts = restarts;
    return s;
}

TEST(JitterBufferTest, DecisionsUnderReorderingLossAndLateness) {
    const JitterRow rows[] = {
        {"in order", "i0 p i1 p i2 p", "P0 P1 P2", counts(0, 0, 0, 0, 0, 0)},
        {"reordered within the depth", "i0 i2 i1 p p p", "P0 P1 P2", counts(0, 0, 0, 0, 0, 0)},
        {"one lost, its successor handed for FEC, then running dry", "i0 i1 i3 i4 p p p p p p",
         "P0 P1 L2+ P3 P4 L5", counts(1, 0, 0, 0, 1, 0)},
        {"a packet after its turn is refused", "i0 p i2 p i1 p", "P0 L1+ P2", counts(1, 1, 0, 0, 0, 0)},
        {"duplicate", "i0 i0 p p", "P0 L1", counts(0, 0, 1, 0, 1, 0)},
        {"sequence numbers wrap", "i65534 i65535 i65536 i65537 p p p p", "P65534 P65535 P0 P1",
         counts(0, 0, 0, 0, 0, 0)},
        {"a run of five lost is concealed", "i0 i1 i7 i8 p p p p p p p p p", "P0 P1 L2 L3 L4 L5 L6+ P7 P8",
         counts(5, 0, 0, 0, 0, 0)},
        {"past five concealed frames silence follows", "i0 i7 p p p p p p p p", "P0 L1 L2 L3 L4 L5 S P7",
         counts(6, 0, 0, 0, 0, 0)},
        {"an underrun refills to a deeper target before playing on", "i0 p p i1 i2 p i3 p p p",
         "P0 L1 L1 P1 P2 P3", counts(0, 0, 0, 0, 1, 0)},
        {"too deep: the oldest frames go", "i0 i1 i2 i3 i4 i5 p p", "P2 P3", counts(0, 0, 0, 2, 0, 0)},
        {"a jump of 1000 restarts the buffer", "i0 p i1000 p p", "P0 P1000 L1001", counts(0, 0, 0, 0, 1, 1)},
        {"one stray packet far behind is refused", "i2000 p i1 i2001 p", "P2000 P2001", counts(0, 1, 0, 0, 0, 0)},
        {"three in a row far behind restart it", "i2000 p i1 i2 i3 p p", "P2000 P3 L4", counts(0, 2, 0, 0, 1, 1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer jb(1);
        EXPECT_EQ(runScript(jb, row.script), row.expected);
        const JitterStats& s = jb.stats();
        EXPECT_EQ(s.lost, row.counts.lost);
        EXPECT_EQ(s.late, row.counts.late);
        EXPECT_EQ(s.duplicates, row.counts.duplicates);
        EXPECT_EQ(s.dropped, row.counts.dropped);
        EXPECT_EQ(s.underruns, row.counts.underruns);
        EXPECT_EQ(s.restarts, row.counts.restarts);
    }
}

TEST(JitterBufferTest, TargetFollowsJitterAndStaysBounded) {
    JitterBuffer steady(1);
    JitterBuffer jittery(1);
    JitterBuffer bursty(1);
    int64_t t = 0;
    for (int i = 0; i < 200; ++i, t += 20) {
        AudioPacket p;
        p.sequence = static_cast<uint16_t>(i);
        p.timestamp = static_cast<uint32_t>(i * 960);
        p.payload = {1, 2, 3};
        steady.insert(p, t);
        // Arrivals alternate 30 ms early and late around their schedule.
        jittery.insert(p, t + ((i % 2) ? 30 : -30));
        // Ten frames at once every 200 ms.
        bursty.insert(p, (i / 10) * 200);
        steady.pop();
        jittery.pop();
        bursty.pop();
    }
    EXPECT_EQ(steady.targetFrames(), 1);
    EXPECT_GT(jittery.stats().jitterMs, 40.0);
    EXPECT_GE(jittery.targetFrames(), 5);
    EXPECT_LE(bursty.targetFrames(), kJitterMaxTargetFrames);
    EXPECT_LE(bursty.bufferedFrames(), static_cast<size_t>(kJitterMaxTargetFrames + kJitterSlackFrames));
}

TEST(JitterBufferTest, RefusesEmptyAndOversizedPayloadsAndHoldsAtMostItsCap) {
    JitterBuffer jb;
    AudioPacket empty;
    EXPECT_EQ(jb.insert(empty, 0), JitterInsertResult::Invalid);
    AudioPacket huge;
    huge.payload.assign(5000, 1);
    EXPECT_EQ(jb.insert(huge, 0), JitterInsertResult::Invalid);
    for (int i = 0; i < 400; ++i) {
        AudioPacket p;
        p.sequence = static_cast<uint16_t>(i);
        p.timestamp = static_cast<uint32_t>(i * 960);
        p.payload = {1};
        jb.insert(p, 0);
    }
    EXPECT_EQ(jb.bufferedFrames(), kJitterMaxPackets);
    EXPECT_EQ(jb.stats().dropped, 400 - kJitterMaxPackets);
    // Playout starts with the oldest frame still held.
    EXPECT_EQ(jb.pop().kind, JitterOutput::Kind::Packet);
}

// Each packet counts for the audio it carries, read from its Opus TOC byte (and frame count):
// the depth playout starts at, the delay reported and the span a lost packet is concealed for are
// times, whatever the sender's packet time. A packet whose length cannot be read is refused.
TEST(JitterBufferTest, PacketsCountForTheAudioTheyCarry) {
    struct Row {
        const char* name;
        std::vector<uint8_t> payload;
        int samples;  // 0: refused
    };
    const Row rows[] = {
        {"10 ms CELT", {0xf0, 1}, 480},
        {"20 ms CELT", {0xf8, 1}, 960},
        {"40 ms SILK", {0x10, 1}, 1920},
        {"60 ms SILK", {0x18, 1}, 2880},
        {"two 20 ms frames", {0x09, 1, 1}, 1920},
        {"three 20 ms frames, counted", {0xfb, 0x03, 1, 2, 3}, 2880},
        {"a frame count without its byte", {0x03}, 0},
        {"no frames", {0xfb, 0x00}, 0},
        {"more than 120 ms", {0xfb, 0x07, 1, 2, 3}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JitterBuffer jb(3);  // playout starts with 60 ms held
        auto packet = [&](int n) {
            AudioPacket p;
            p.sequence = static_cast<uint16_t>(n);
            p.timestamp = static_cast<uint32_t>(n * row.samples);
            p.payload = row.payload;
            return p;
        };
        if (row.samples == 0) {
            EXPECT_EQ(jb.insert(packet(0), 0), JitterInsertResult::Invalid);
            EXPECT_EQ(jb.bufferedFrames(), 0u);
            continue;
        }
        const int packetMs = row.samples / 48;
        const int needed = (60 + packetMs - 1) / packetMs;
        for (int n = 0; n + 1 < needed; ++n) ASSERT_EQ(jb.insert(packet(n), 0), JitterInsertResult::Inserted);
        EXPECT_EQ(jb.delayMs(), (needed - 1) * packetMs);
        JitterOutput filling = jb.pop();
        EXPECT_EQ(filling.kind, JitterOutput::Kind::Silence);
        EXPECT_EQ(filling.samples, 960);
        ASSERT_EQ(jb.insert(packet(needed - 1), 0), JitterInsertResult::Inserted);
        EXPECT_EQ(jb.delayMs(), needed * packetMs);
        for (int n = 0; n < needed; ++n) {
            JitterOutput o = jb.pop();
            ASSERT_EQ(o.kind, JitterOutput::Kind::Packet) << n;
            EXPECT_EQ(o.packet.sequence, n);
            EXPECT_EQ(o.samples, row.samples);
        }
        // The next packet is lost; the one after it comes.
        ASSERT_EQ(jb.insert(packet(needed + 1), 0), JitterInsertResult::Inserted);
        JitterOutput lost = jb.pop();
        ASSERT_EQ(lost.kind, JitterOutput::Kind::Lost);
        EXPECT_EQ(lost.sequence, needed);
        EXPECT_TRUE(lost.hasNext);
        EXPECT_EQ(lost.samples, row.samples);
        EXPECT_EQ(jb.pop().kind, JitterOutput::Kind::Packet);
    }
}

// A sender of 60 ms packets (one every 60 ms; one lost): playout starts once the 80 ms target is
// held (at the second packet, not the fourth), and every packet, the lost one's concealment
// included, takes its 60 ms of playout: the last packet ends exactly that many 10 ms chunks after
// the first one began, with no underrun in between.
TEST(AudioStreamsTest, SixtyMillisecondPacketsPlayAtTheirPace) {
    constexpr int kPacketSamples = 2880;
    constexpr int kPackets = 30;
    constexpr int kLost = 10;
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kAudioSampleRate, 1, OPUS_APPLICATION_AUDIO, &error);
    ASSERT_TRUE(encoder) << error;
    std::vector<std::vector<uint8_t>> packets;
    double phase = 0;
    for (int i = 0; i < kPackets; ++i) {
        auto pcm = sine(1000, 0.5, kPacketSamples, phase);
        std::vector<uint8_t> out(1500);
        int n = opus_encode(encoder, pcm.data(), kPacketSamples, out.data(), static_cast<opus_int32>(out.size()));
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        ASSERT_EQ(opusPacketSamples(out.data(), out.size()), kPacketSamples);
        packets.push_back(std::move(out));
    }
    opus_encoder_destroy(encoder);

    auto recv = AudioReceiveStream::create(0x60, 4);
    ASSERT_TRUE(recv);
    std::vector<int16_t> chunk(kAudioChunkSamples);
    std::vector<int16_t> played;
    int chunkIndex = 0;
    int firstPlayedChunk = -1;
    int underrunChunk = -1;
    auto pullOne = [&] {
        recv->pull10ms(chunk.data());
        JitterStats s = recv->stats();
        if (firstPlayedChunk < 0 && s.played > 0) firstPlayedChunk = chunkIndex;
        if (underrunChunk < 0 && s.underruns > 0) underrunChunk = chunkIndex;
        played.insert(played.end(), chunk.begin(), chunk.end());
        ++chunkIndex;
    };
    int64_t t = 0;
    for (int i = 0; i < kPackets; ++i) {
        if (i != kLost) {
            EXPECT_EQ(recv->insertPacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i * kPacketSamples),
                                         packets[i].data(), packets[i].size(), t),
                      JitterInsertResult::Inserted);
        }
        for (int c = 0; c < 6; ++c) pullOne();
        t += 60;
    }
    // Drain: the rest plays out, then the buffer runs dry.
    for (int c = 0; c < 60 && underrunChunk < 0; ++c) pullOne();
    EXPECT_EQ(firstPlayedChunk, 6);
    EXPECT_EQ(underrunChunk - firstPlayedChunk, kPackets * 6);
    JitterStats s = recv->stats();
    EXPECT_EQ(s.played, static_cast<uint64_t>(kPackets - 1));
    EXPECT_EQ(s.lost, 1u);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(recv->concealedFrames(), 2u);  // the lost packet, and 20 ms when the buffer ran dry
    EXPECT_EQ(recv->decodeErrors(), 0u);
    // The tone after the loss, at its level.
    ASSERT_GE(underrunChunk, 60);
    std::vector<int16_t> tail(played.begin() + (underrunChunk - 60) * static_cast<int>(kAudioChunkSamples),
                              played.begin() + underrunChunk * static_cast<int>(kAudioChunkSamples));
    EXPECT_EQ(dominantFrequency(tail), 1000);
    EXPECT_NEAR(toDb(toneAmplitude(tail, 1000)), toDb(0.5), 2.0);
}

TEST(AudioStreamsTest, OpusToneCrossesWithLossAndReordering) {
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> packets;
    auto send = AudioSendStream::create(kAudioSendBitrate, OpusFormat{},
                                        [&](const std::vector<uint8_t>& payload, uint32_t ts) {
                                            packets.emplace_back(payload, ts);
                                        });
    ASSERT_TRUE(send);
    TransmitMixer tx;
    tx.addSendStream(send);
    double phase = 0;
    for (int i = 0; i < 200; ++i) {  // 2 s
        auto chunk = sine(1000, 0.5, kAudioChunkSamples, phase);
        tx.process(chunk.data());
    }
    ASSERT_EQ(send->framesEncoded(), 100u);
    ASSERT_EQ(packets.size(), 100u);
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].second - packets[i - 1].second, 960u);
    EXPECT_GT(tx.level(), 15000);

    auto recv = AudioReceiveStream::create(0x1234, 2);
    ASSERT_TRUE(recv);
    // One packet in ten lost, and every fourth pair swapped.
    std::vector<size_t> order;
    for (size_t i = 0; i < packets.size(); ++i) order.push_back(i);
    for (size_t i = 1; i + 1 < order.size(); i += 4) std::swap(order[i], order[i + 1]);
    size_t lost = 0;
    int64_t t = 0;
    std::vector<int16_t> played;
    std::vector<int16_t> chunk(kAudioChunkSamples);
    for (size_t k = 0; k < order.size(); ++k) {
        size_t i = order[k];
        if (i % 10 == 5) {
            ++lost;
        } else {
            auto r = recv->insertPacket(static_cast<uint16_t>(i), packets[i].second, packets[i].first.data(),
                                        packets[i].first.size(), t);
            EXPECT_EQ(r, JitterInsertResult::Inserted);
        }
        // 20 ms of playout for every packet sent.
        for (int c = 0; c < 2; ++c) {
            recv->pull10ms(chunk.data());
            played.insert(played.end(), chunk.begin(), chunk.end());
        }
        t += 20;
    }
    EXPECT_EQ(recv->stats().lost, lost);
    EXPECT_EQ(recv->stats().late, 0u);
    EXPECT_EQ(recv->concealedFrames(), lost);
    EXPECT_EQ(recv->decodeErrors(), 0u);
    // The last second: the tone at its level.
    std::vector<int16_t> tail(played.end() - kAudioSampleRate, played.end());
    EXPECT_EQ(dominantFrequency(tail), 1000);
    EXPECT_NEAR(toDb(toneAmplitude(tail, 1000)), toDb(0.5), 2.0);
    EXPECT_GT(recv->level(), 12000);
    EXPECT_LE(recv->level(), 32767);
}

TEST(AudioMixersTest, OutputMixerSumsSaturatesAndCopiesAt16kHz) {
    OutputMixer mixer;
    auto a = std::make_shared<ToneSource>(1000, 0.6);
    auto b = std::make_shared<ToneSource>(1000, 0.6);
    mixer.addSource(a);
    mixer.addSource(b);
    mixer.addSource(a);  // once only
    EXPECT_EQ(mixer.sourceCount(), 2u);
    std::vector<int16_t> low;
    std::vector<int16_t> second;
    int first = mixer.addRecordingSink([&](const int16_t* s, size_t n) {
        EXPECT_EQ(n, kRecordingChunkSamples);
        low.insert(low.end(), s, s + n);
    });
    int other = mixer.addRecordingSink([&](const int16_t* s, size_t n) { second.insert(second.end(), s, s + n); });
    EXPECT_NE(first, other);
    EXPECT_EQ(mixer.addRecordingSink(nullptr), 0);
    std::vector<int16_t> out(kAudioChunkSamples);
    for (int i = 0; i < 20; ++i) mixer.mix(out.data());
    // Two in-phase tones of 0.6 clip at full scale instead of wrapping round.
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
    EXPECT_EQ(mixer.level(), 32767);
    ASSERT_EQ(low.size(), 20 * kRecordingChunkSamples);
    EXPECT_EQ(second, low);
    mixer.removeRecordingSink(other);

    // One source at 0.5: the 16 kHz copy carries the 1 kHz tone at its level.
    mixer.removeSource(b);
    mixer.removeSource(a);
    mixer.addSource(std::make_shared<ToneSource>(1000, 0.5));
    low.clear();
    for (int i = 0; i < 50; ++i) mixer.mix(out.data());
    EXPECT_EQ(second.size(), 20 * kRecordingChunkSamples) << "a removed sink is not called";
    std::vector<int16_t> tail(low.end() - kRecordingSampleRate / 4, low.end());
    EXPECT_EQ(dominantFrequency(tail, kRecordingSampleRate), 1000);
    EXPECT_NEAR(toDb(toneAmplitude(tail, 1000, kRecordingSampleRate)), toDb(0.5), 0.5);
    int32_t level = mixer.level();
    EXPECT_NEAR(level, 16384, 200);

    // A 12 kHz tone has no place at 16 kHz: it is filtered out, not folded back to 4 kHz.
    OutputMixer high;
    high.addSource(std::make_shared<ToneSource>(12000, 0.5));
    low.clear();
    high.addRecordingSink([&](const int16_t* s, size_t n) { low.insert(low.end(), s, s + n); });
    for (int i = 0; i < 50; ++i) high.mix(out.data());
    std::vector<int16_t> highTail(low.end() - kRecordingSampleRate / 4, low.end());
    EXPECT_LT(toDb(toneAmplitude(highTail, 4000, kRecordingSampleRate)), toDb(0.5) - 30);
}

TEST(AudioMixersTest, SpeechLevelIsThePeakOfTenChunks) {
    struct Row {
        const char* name;
        int16_t value;
        int32_t expected;
    };
    const Row rows[] = {{"silence", 0, 0}, {"positive", 1234, 1234}, {"negative", -2000, 2000},
                        {"most negative", -32768, 32767}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AudioLevel level;
        std::vector<int16_t> chunk(kAudioChunkSamples, 0);
        chunk[17] = row.value;
        for (int i = 0; i < 9; ++i) level.process(chunk.data(), chunk.size());
        EXPECT_EQ(level.level(), 0) << "renewed only after ten chunks";
        level.process(chunk.data(), chunk.size());
        EXPECT_EQ(level.level(), row.expected);
    }
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

using namespace test;

// Plays one impulse, then silence; records silence plus the echo path.
struct ImpulseTransport : AudioTransport {
    int chunk = 0;
    std::vector<int16_t> recorded;
    void needMorePlayData(int16_t* out, size_t n) override {
        std::fill(out, out + n, 0);
        if (chunk++ == 0) out[5] = 20000;
    }
    void recordedDataIsAvailable(const int16_t* s, size_t n, int, int) override { recorded.insert(recorded.end(), s, s + n); }
};

TEST(FakeAudioDeviceTest, LoopBackDelaysAndScalesThePlayout) {
    struct Row {
        int delayMs;
        double gain;
        int16_t expected;
    };
    for (const Row& row : {Row{0, 1.0, 20000}, Row{25, 0.5, 10000}, Row{80, 0.25, 5000}}) {
        SCOPED_TRACE(row.delayMs);
        FakeAudioDeviceSettings s;
        s.activateSession = false;
        s.loopbackDelayMs = row.delayMs;
        s.loopbackGain = row.gain;
        FakeAudioDevice device(s);
        ImpulseTransport t;
        device.registerAudioCallback(&t);
        for (int i = 0; i < 12; ++i) device.processChunk();
        ASSERT_EQ(t.recorded.size(), 12 * kAudioChunkSamples);
        size_t at = static_cast<size_t>(row.delayMs) * kAudioSampleRate / 1000 + 5;
        for (size_t i = 0; i < t.recorded.size(); ++i) {
            if (i == at) {
                EXPECT_EQ(t.recorded[i], row.expected);
            } else if (t.recorded[i] != 0) {
                ADD_FAILURE() << "echo at sample " << i;
                break;
            }
        }
        // The ring holds what was played.
        auto played = device.playedSamples(12 * kAudioChunkSamples);
        ASSERT_EQ(played.size(), 12 * kAudioChunkSamples);
        EXPECT_EQ(played[5], 20000);
    }
}

TEST(FakeAudioDeviceTest, AudioThreadPlaysTheMixAndRecordsTheTone) {
    VoiceEngine engine;
    engine.init();
    engine.outputMixer().addSource(std::make_shared<ToneSource>(1000, 0.4));
    FakeAudioDeviceSettings s;
    s.activateSession = false;
    s.toneHz = 600;
    s.toneAmplitude = 0.2;
    FakeAudioDevice device(s);
    device.registerAudioCallback(&engine);
    std::mutex m;
    std::vector<int16_t> recorded;
    engine.transmitMixer().setProcessedTap([&](const int16_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(m);
        recorded.insert(recorded.end(), p, p + n);
    });
    ASSERT_TRUE(device.start());
    EXPECT_TRUE(device.running());
    ASSERT_TRUE(device.waitForChunks(30));
    device.stop();
    EXPECT_FALSE(device.running());
    uint64_t chunks = device.chunks();
    EXPECT_GE(chunks, 30u);
    auto played = device.playedSamples(20 * kAudioChunkSamples);
    EXPECT_EQ(dominantFrequency(played), 1000);
    EXPECT_NEAR(engine.outputMixer().level(), 13107, 10);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(recorded.size(), chunks * kAudioChunkSamples);
        std::vector<int16_t> tail(recorded.end() - 20 * kAudioChunkSamples, recorded.end());
        EXPECT_EQ(dominantFrequency(tail), 600);
    }
    EXPECT_NEAR(engine.transmitMixer().level(), 6553, 10);
    // Started again after a stop, it runs again.
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(device.waitForChunks(chunks + 3));
    device.stop();
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

using namespace test;

// Muted (the track disabled), the send stream still sends one packet per frame, of silence; with
// DTX on, silent frames may stay home.
TEST(AudioStreamsTest, DisabledTrackSendsSilenceEveryFrame) {
    for (bool dtx : {false, true}) {
        SCOPED_TRACE(dtx);
        std::vector<std::vector<uint8_t>> packets;
        OpusFormat format;
        format.useDtx = dtx;
        auto send = AudioSendStream::create(kAudioSendBitrate, format,
                                            [&](const std::vector<uint8_t>& p, uint32_t) { packets.push_back(p); });
        ASSERT_TRUE(send);
        bool enabled = true;
        send->setEnabledCheck([&] { return enabled; });
        double phase = 0;
        for (int i = 0; i < 10; ++i) send->encode20ms(sine(1000, 0.5, kAudioFrameSamples, phase).data());
        ASSERT_EQ(packets.size(), 10u);
        enabled = false;
        for (int i = 0; i < 50; ++i) send->encode20ms(sine(1000, 0.5, kAudioFrameSamples, phase).data());
        EXPECT_EQ(send->framesEncoded(), 60u);
        if (dtx) {
            EXPECT_LT(packets.size(), 60u);
        } else {
            EXPECT_EQ(packets.size(), 60u);
        }
        // What was sent while muted decodes to silence.
        auto decoder = OpusAudioDecoder::create(1);
        std::vector<int16_t> pcm;
        int peak = 0;
        for (size_t i = 30; i < packets.size(); ++i) {
            ASSERT_GT(decoder->decode(packets[i].data(), packets[i].size(), pcm), 0);
            for (int16_t v : pcm) peak = std::max(peak, std::abs(static_cast<int>(v)));
        }
        EXPECT_LT(peak, 100);
    }
}

// The tone check of the real-time playouts (playsTone): half a second of a 660 Hz tone at 0.3 of
// full scale passes with what a busy machine does to a playout (frames dropped to catch up, which
// break the phase; concealment that runs out into silence); a tone a few steps off, a tone at a
// wrong sample rate, another tone or silence fails.
TEST(ToneCheckTest, PlayoutBrokenByConcealmentKeepsItsToneAndAWrongToneFails) {
    constexpr size_t kChunk = kAudioSampleRate / 100;  // 10 ms
    // Half a second of `hz` in 10 ms chunks; `skip` says which chunks are dropped (the tone goes
    // on without them), `silent` which are played as silence.
    auto playout = [&](double hz, const std::function<bool(int)>& skip, const std::function<bool(int)>& silent) {
        std::vector<int16_t> out;
        double phase = 0;
        for (int i = 0; out.size() < kAudioSampleRate / 2; ++i) {
            auto chunk = sine(hz, 0.3, kChunk, phase);
            if (skip(i)) continue;
            if (silent(i)) std::fill(chunk.begin(), chunk.end(), 0);
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        return out;
    };
    auto never = [](int) { return false; };
    struct Row {
        const char* name;
        std::vector<int16_t> samples;
        bool tone;
    };
    std::vector<int16_t> wrongRate = playout(660, never, never);
    {
        // Played at 44.1 kHz as if at 48 kHz: every frequency 8 % lower.
        std::vector<int16_t> slow;
        for (size_t i = 0; i * 44100 / kAudioSampleRate < wrongRate.size(); ++i)
            slow.push_back(wrongRate[i * 44100 / kAudioSampleRate]);
        wrongRate = slow;
    }
    std::vector<Row> rows = {
        {"the tone", playout(660, never, never), true},
        {"20 ms dropped every 100 ms", playout(660, [](int i) { return i % 10 >= 8; }, never), true},
        {"100 ms of silence", playout(660, never, [](int i) { return i >= 20 && i < 30; }), true},
        {"20 Hz higher", playout(680, never, never), false},
        {"20 Hz lower, 20 ms dropped every 100 ms", playout(640, [](int i) { return i % 10 >= 8; }, never), false},
        {"at 44.1 kHz", wrongRate, false},
        {"another tone", playout(1000, never, never), false},
        {"silence", std::vector<int16_t>(kAudioSampleRate / 2, 0), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = playsTone(row.samples, 660);
        EXPECT_EQ(static_cast<bool>(result), row.tone) << result.message();
    }
}

}  // namespace
}  // namespace quorvel::engine

namespace quorvel::engine {
namespace {

using namespace test;

// Removing a recording sink waits for its call in flight (the recorder may close its file right
// after), and a sink may remove itself from its own call.
TEST(AudioMixersTest, RemovedRecordingSinkIsNotRunningAnyMore) {
    OutputMixer mixer;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, removing = false;
    std::atomic<bool> finished{false};
    int id = mixer.addRecordingSink([&](const int16_t*, size_t) {
        {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return removing; });
        }
        // Still at work when the removal starts.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        finished = true;
    });
    std::vector<int16_t> out(kAudioChunkSamples);
    std::thread audio([&] { mixer.mix(out.data()); });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
        removing = true;
        cv.notify_all();
    }
    mixer.removeRecordingSink(id);
    EXPECT_TRUE(finished.load()) << "removal returned while the sink was running";
    audio.join();

    int calls = 0;
    int self = 0;
    self = mixer.addRecordingSink([&](const int16_t*, size_t) {
        ++calls;
        mixer.removeRecordingSink(self);
    });
    mixer.mix(out.data());
    mixer.mix(out.data());
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel::engine
