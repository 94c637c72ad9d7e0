// The media extensions of the real engine between two engine peer connections in one process on
// 127.0.0.1: playout recording through the factory (read back by ffprobe, sox and a Goertzel
// filter), the "Playing-File" mixed into new receive streams, the audio-level notices and
// contributing sources, the audio send-rate maximum, and the legacy statistics of the audio
// streams and the transport as the RTC layer's statistics builder reads them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "engine/audio/audiochannel.h"
#include "engine/audio/fakeaudiodevice.h"
#include "engine/audio/wavfile.h"
#include "engine/base/xmediaconfig.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "tests/engine/audio_test_util.h"
#include "tests/engine/codec_test_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;
using test::dominantFrequency;
using test::runCommand;
using test::TempDir;
using test::toneAmplitude;
using test::toolPresent;

std::shared_ptr<FakeAudioDevice> deviceWithTone(double hz) {
    FakeAudioDeviceSettings s;
    s.toneHz = hz;
    s.toneAmplitude = 0.3;
    s.activateSession = false;
    return std::make_shared<FakeAudioDevice>(s);
}

// a's microphone hears `toneA`, b's `toneB` (0: silence).
struct MediaCall {
    std::shared_ptr<FakeAudioDevice> da;
    std::shared_ptr<FakeAudioDevice> db;
    std::shared_ptr<EnginePeerConnectionFactory> fa;
    std::shared_ptr<EnginePeerConnectionFactory> fb;
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a;
    std::shared_ptr<PeerConnection> b;

    MediaCall(double toneA, double toneB, std::shared_ptr<Recorder> observerA = nullptr)
        : da(deviceWithTone(toneA)), db(deviceWithTone(toneB)) {
        if (observerA) oa = observerA;
        fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, da, true});
        fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return false; }, db, true});
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        auto sa = MediaStream::create("A");
        sa->addAudioTrack(AudioTrack::create("Aa0"));
        auto sb = MediaStream::create("B");
        sb->addAudioTrack(AudioTrack::create("Ba0"));
        a->addStream(sa);
        b->addStream(sb);
    }
    ~MediaCall() {
        if (a) a->close();
        if (b) b->close();
        a.reset();
        b.reset();
        fa.reset();
        fb.reset();
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    }
    MediaTransport& ta() { return dynamic_cast<MediaTransport&>(*a); }
    MediaTransport& tb() { return dynamic_cast<MediaTransport&>(*b); }

    void negotiate() {
        auto offer = await([&](auto cb) { a->createOffer({}, cb); });
        ASSERT_TRUE(offer.first) << offer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); }), "");
        auto answer = await([&](auto cb) { b->createAnswer({}, cb); });
        ASSERT_TRUE(answer.first) << answer.second;
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); }), "");
    }
    // Negotiated, keyed, and a second of audio played on both sides.
    void negotiateAndPlay() {
        ASSERT_NO_FATAL_FAILURE(negotiate());
        ASSERT_TRUE(eventually([&] { return ta().srtpReady() && tb().srtpReady(); }));
        auto ca = ta().audioChannel();
        auto cb = tb().audioChannel();
        ASSERT_TRUE(ca && cb && ca->receiveStream() && cb->receiveStream());
        ASSERT_TRUE(eventually([&] {
            return ca->receiveStream()->stats().played >= 50 && cb->receiveStream()->stats().played >= 50;
        }));
    }
};

std::vector<int16_t> readWav(const std::string& path, int* rate) {
    std::string error;
    auto r = WavReader::openFile(path, &error);
    EXPECT_NE(r, nullptr) << path << ": " << error;
    if (!r) return {};
    *rate = static_cast<int>(r->format().sampleRate);
    std::vector<int16_t> all(static_cast<size_t>(r->frameCount()) * r->format().channels);
    size_t n = r->read(all.data(), r->frameCount());
    all.resize(n * r->format().channels);
    return all;
}

// The factory records what b plays out: a's 1 kHz tone, as 16-bit PCM, 16000 Hz, mono, in
// "<Doc-Dir>/voe_…_playout.wav"; one recording at a time, and a second one makes a second file.
TEST(EngineMediaExtensions, PlayoutRecordingHoldsTheToneThatCrossed) {
    resetMediaConfigForTests();
    TempDir dir;
    MediaCall c(1000, 0);
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    EXPECT_FALSE(c.fb->startRecordPlayout()) << "no Doc-Dir";
    EXPECT_EQ(c.fb->stopRecordPlayout(), "");
    ASSERT_EQ(xmedia_set_doc_dir(dir.path().c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(c.negotiateAndPlay());

    ASSERT_TRUE(c.fb->startRecordPlayout());
    EXPECT_FALSE(c.fb->startRecordPlayout()) << "one recording at a time";
    // One second of playout at b.
    ASSERT_TRUE(c.db->waitForChunks(c.db->chunks() + 100));
    std::string path = c.fb->stopRecordPlayout();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(c.fb->stopRecordPlayout(), "") << "nothing runs any more";
    EXPECT_TRUE(std::regex_match(path, std::regex(std::regex_replace(dir.path(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"),
                                                                     "\\$&") +
                                                  "/voe_\\d{8}_\\d{6}_0x[0-9a-f]+(-\\d+)?_playout\\.wav")))
        << path;

    int rate = 0;
    std::vector<int16_t> samples = readWav(path, &rate);
    EXPECT_EQ(rate, 16000);
    ASSERT_GE(samples.size(), 16000u * 9 / 10);
    EXPECT_EQ(dominantFrequency(samples, 16000), 1000);
    EXPECT_GT(toneAmplitude(samples, 1000, 16000), 0.15) << "0.3 of full scale sent";

    if (toolPresent("ffprobe")) {
        int status = 0;
        std::string probe = runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                       "-of default=noprint_wrappers=1 '" + path + "'",
                                       &status);
        ASSERT_EQ(status, 0) << probe;
        EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    }
    if (toolPresent("sox")) {
        int status = 0;
        std::string stat = runCommand("sox '" + path + "' -n stat 2>&1", &status);
        ASSERT_EQ(status, 0) << stat;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(stat, m, std::regex("Rough\\s+frequency:\\s+(\\d+)"))) << stat;
        RecordProperty("soxRoughFrequency", m[1].str());
        EXPECT_NEAR(std::stoi(m[1]), 1000, 30) << stat;
    }

    // A second recording makes a second file; the first stays as it was.
    auto sizeOf = [](const std::string& p) { return std::filesystem::file_size(p); };
    auto firstSize = sizeOf(path);
    ASSERT_TRUE(c.fb->startRecordPlayout());
    ASSERT_TRUE(c.db->waitForChunks(c.db->chunks() + 10));
    std::string second = c.fb->stopRecordPlayout();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, path);
    EXPECT_EQ(sizeOf(path), firstSize);
    resetMediaConfigForTests();
}

// With "Playing-File" set, the receive streams made afterwards play the file mixed into what they
// receive: b hears a's 1 kHz tone and the file's 600 Hz, a (whose peer is silent) the file alone.
TEST(EngineMediaExtensions, PlayingFileIsMixedIntoNewReceiveStreams) {
    resetMediaConfigForTests();
    TempDir dir;
    std::string file = dir.file("play.wav");
    {
        std::string made;
        int fd = createNumberedFile(dir.file("play"), ".wav", &made, nullptr);
        ASSERT_EQ(made, file);
        auto w = WavWriter::adopt(fd, 16000, 1, nullptr);
        ASSERT_NE(w, nullptr);
        double phase = 0;
        auto tone = test::sine(600, 0.3, 16000 * 10, phase, 16000);  // 10 s: longer than the test
        ASSERT_TRUE(w->write(tone.data(), tone.size()));
        ASSERT_TRUE(w->close());
    }
    ASSERT_EQ(xmedia_set_str_config("Playing-File", file.c_str()), 0);
    MediaCall c(1000, 0);
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    ASSERT_NO_FATAL_FAILURE(c.negotiateAndPlay());
    std::vector<int16_t> atB = c.db->playedSamples(kAudioSampleRate / 2);
    std::vector<int16_t> atA = c.da->playedSamples(kAudioSampleRate / 2);
    EXPECT_GT(toneAmplitude(atB, 600), 0.15);
    EXPECT_GT(toneAmplitude(atB, 1000), 0.15);
    EXPECT_EQ(dominantFrequency(atA), 600);
    EXPECT_GT(toneAmplitude(atA, 600), 0.15);
    resetMediaConfigForTests();
}

}  // namespace
}  // namespace quorvel::engine
