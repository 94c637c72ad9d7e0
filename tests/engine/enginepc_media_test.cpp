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
#include "engine/codec/h264hook.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/rtp/rtppacket.h"
#include "tests/engine/audio_test_util.h"
#include "tests/engine/codec_test_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;
using test::deviceWithTone;
using test::dominantFrequency;
using test::runCommand;
using test::TempDir;
using test::toneAmplitude;
using test::toolPresent;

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
    EXPECT_TRUE(test::playsTone(samples, 1000, 16000));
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
    EXPECT_TRUE(test::playsTone(atA, 600));
    EXPECT_GT(toneAmplitude(atA, 600), 0.15);
    resetMediaConfigForTests();
}

// Records the audio-level notices.
class LevelRecorder : public Recorder {
public:
    void onAudioLevelChange(const AudioLevels& levels, int32_t level) override {
        std::lock_guard<std::mutex> lock(mutex);
        notices.emplace_back(levels, level);
        cv.notify_all();
    }
    size_t noticeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return notices.size();
    }
    // Waits for a notice after the first `after` whose level satisfies `pred`.
    bool waitNotice(size_t after, const std::function<bool(int32_t)>& pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, kWait, [&] {
            for (size_t i = after; i < notices.size(); ++i)
                if (pred(notices[i].second)) return true;
            return false;
        });
    }
    std::vector<std::pair<AudioLevels, int32_t>> notices;
};

// "audioLevelNoticeInterval" = "500" at the side that hears the tone: a notice with the tone's
// level; muting the remote track gives one notice with level 0, and then none while turns go on
// with nothing changed. A negative value ends the turns.
TEST(EngineMediaExtensions, AudioLevelNoticesComeOnlyOnChange) {
    resetMediaConfigForTests();
    auto observer = std::make_shared<LevelRecorder>();
    MediaCall c(0, 1000, observer);
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    EXPECT_FALSE(c.a->getIncomingCSRCs(nullptr, nullptr, nullptr)) << "no audio channel yet";
    ASSERT_NO_FATAL_FAILURE(c.negotiateAndPlay());
    ASSERT_TRUE(c.a->configurePC({{"audioLevelNoticeInterval", "500"}, {"other", "1"}}));
    ASSERT_TRUE(observer->waitNotice(0, [](int32_t level) { return level > 6000; }));

    std::shared_ptr<AudioTrack> remoteTrack;
    {
        std::lock_guard<std::mutex> lock(observer->mutex);
        ASSERT_EQ(observer->added.size(), 1u);
        remoteTrack = observer->added[0]->audioTracks().at(0);
    }
    remoteTrack->setEnabled(false);
    size_t before = observer->noticeCount();
    ASSERT_TRUE(observer->waitNotice(before, [](int32_t level) { return level == 0; }));
    size_t afterMute = observer->noticeCount();
    uint64_t turns = c.ta().audioLevelTurns();
    ASSERT_TRUE(eventually([&] { return c.ta().audioLevelTurns() >= turns + 3; }));
    EXPECT_EQ(observer->noticeCount(), afterMute) << "nothing changed, nothing reported";
    {
        std::lock_guard<std::mutex> lock(observer->mutex);
        EXPECT_TRUE(observer->notices.back().first.empty()) << "our engine sends no contributing sources";
    }

    // A negative value ends the chain at its next turn.
    EXPECT_TRUE(c.ta().audioLevelNoticesRunning());
    ASSERT_TRUE(c.a->configurePC({{"audioLevelNoticeInterval", "-1"}}));
    ASSERT_TRUE(eventually([&] { return !c.ta().audioLevelNoticesRunning(); }));
    uint64_t atStop = c.ta().audioLevelTurns();
    remoteTrack->setEnabled(true);
    // The tone is back at the mixer; a running chain would report it within one interval.
    auto& mixer = c.fa->audioState()->engine().outputMixer();
    ASSERT_TRUE(eventually([&] { return mixer.level() > 6000; }));
    ASSERT_TRUE(c.da->waitForChunks(c.da->chunks() + 60));
    EXPECT_EQ(c.ta().audioLevelTurns(), atStop);
    EXPECT_EQ(observer->noticeCount(), afterMute);

    // Started again, the notices end by themselves once the connection is closed.
    ASSERT_TRUE(c.a->configurePC({{"audioLevelNoticeInterval", "20"}}));
    ASSERT_TRUE(observer->waitNotice(afterMute, [](int32_t level) { return level > 6000; }));
    c.a->close();
    ASSERT_TRUE(eventually([&] { return !c.ta().audioLevelNoticesRunning(); }));
}

// Both levels of `getIncomingCSRCs`, also without a dictionary: a hears b's tone (incoming) and
// records silence (outgoing); b the other way round.
TEST(EngineMediaExtensions, IncomingAndOutgoingLevels) {
    resetMediaConfigForTests();
    MediaCall c(0, 1000);
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    ASSERT_NO_FATAL_FAILURE(c.negotiateAndPlay());
    int32_t in = -5, out = -5;
    ASSERT_TRUE(eventually([&] { return c.a->getIncomingCSRCs(nullptr, &in, &out) && in > 6000; }));
    EXPECT_EQ(out, 0);
    AudioLevels levels{{77, 5}};
    ASSERT_TRUE(c.b->getIncomingCSRCs(&levels, &in, &out));
    EXPECT_LT(in, 100);
    EXPECT_NEAR(out, 9830, 300) << "0.3 of full scale recorded";
    EXPECT_EQ(levels, (AudioLevels{{77, 5}})) << "entries already there stay";
    c.a->close();
    EXPECT_FALSE(c.a->getIncomingCSRCs(nullptr, &in, &out)) << "closed";
}

// The contributing sources of the received RTP packets, with -1 for their unknown levels; other
// payload types name none.
TEST(EngineMediaExtensions, ContributingSourcesOfReceivedPackets) {
    resetMediaConfigForTests();
    FakeAudioDeviceSettings settings;
    settings.activateSession = false;
    auto state = std::make_shared<AudioState>(std::make_shared<FakeAudioDevice>(settings));
    auto channel = AudioChannel::create(state, [](std::vector<uint8_t>) {});
    AudioChannelParameters p;
    p.receive = true;
    p.receiveSsrc = 1234;
    p.receivePayloadType = 111;
    ASSERT_TRUE(channel->start(p));
    auto packet = [](uint8_t pt, std::vector<uint32_t> csrcs) {
        RtpPacket r;
        r.setPayloadType(pt);
        r.setSsrc(1234);
        r.setSequenceNumber(1);
        EXPECT_TRUE(r.setCsrcs(csrcs));
        std::vector<uint8_t> payload(20, 0xf8);
        r.setPayload(payload);
        return r;
    };
    channel->onRtp(packet(111, {10, 20}));
    channel->onRtp(packet(96, {30}));
    channel->onRtp(packet(111, {20, 40}));
    AudioLevels levels{{20, 7}};
    int32_t level = -5;
    channel->incomingSources(&levels, &level);
    EXPECT_EQ(levels, (AudioLevels{{10, -1}, {20, 7}, {40, -1}}));
    EXPECT_GE(level, 0);
    channel->stop();
}

// The audio send maximum reaches the Opus encoder and the bytes on the wire; none for a kind the
// connection does not carry.
TEST(EngineMediaExtensions, AudioSendMaximumHoldsTheEncoderRate) {
    resetMediaConfigForTests();
    MediaCall c(1000, 0);
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    EXPECT_FALSE(c.a->setMaxSendBandwidth(false, 12000)) << "no audio before negotiation";
    EXPECT_FALSE(c.a->setMaxSendBandwidth(true, 300000)) << "no video before negotiation";
    ASSERT_NO_FATAL_FAILURE(c.negotiateAndPlay());
    auto channel = c.ta().audioChannel();
    ASSERT_TRUE(channel && channel->sendStream());
    EXPECT_EQ(channel->sendStream()->bitrate(), kAudioSendBitrate);
    struct Case {
        bool video;
        int64_t bps;
        bool accepted;
        int rate;
    };
    const Case cases[] = {
        {true, 300000, true, kAudioSendBitrate},  // the video maximum leaves the audio alone
        {false, 12000, true, 12000},
        {false, 1000, true, kAudioMinSendBitrate},    // held to what Opus codes
        {false, 500000, true, kAudioSendBitrate},     // a maximum above the rate changes nothing
        {false, 0, true, kAudioSendBitrate},          // none
        {false, 12000, true, 12000},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.a->setMaxSendBandwidth(k.video, k.bps), k.accepted) << k.video << " " << k.bps;
        EXPECT_EQ(channel->sendStream()->bitrate(), k.rate) << k.video << " " << k.bps;
    }
    // On the wire: the mean payload of the next 50 packets fits 12 kbit/s (30 bytes per 20 ms)
    // with room for Opus's own variation, against about 80 bytes at the default rate.
    auto before = channel->sendCounters();
    ASSERT_TRUE(before);
    ASSERT_TRUE(eventually([&] { return channel->packetsSent() >= before->packetsSent + 50; }));
    auto after = channel->sendCounters();
    double meanBytes = static_cast<double>(after->bytesSent - before->bytesSent) /
                       static_cast<double>(after->packetsSent - before->packetsSent);
    RecordProperty("meanPayloadBytesAt12k", std::to_string(meanBytes));
    EXPECT_LT(meanBytes, 40.0);
    EXPECT_GT(meanBytes, 10.0);
}

// Remote audio is one default receive stream: b's answer names an SSRC that b never sends with
// (as a server that mixes under its own SSRC does); a still plays b's tone, from the SSRC b really
// sends with, and the stream carries the sync label of b's description. The answer's audio
// bandwidth (b=AS:16) replaces the audio maximum set before, until a new one is set.
TEST(EngineMediaExtensions, DefaultReceiveStreamTakesTheFirstSourceWithTheSyncLabel) {
    resetMediaConfigForTests();
    MediaCall c(0, 1000);
    ASSERT_TRUE(c.fa && c.fb && c.a && c.b);
    auto offer = await([&](auto cb) { c.a->createOffer({}, cb); });
    ASSERT_TRUE(offer.first) << offer.second;
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setLocalDescription(*offer.first, cb); }), "");
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setRemoteDescription(*offer.first, cb); }), "");
    auto answer = await([&](auto cb) { c.b->createAnswer({}, cb); });
    ASSERT_TRUE(answer.first) << answer.second;
    ASSERT_EQ(awaitSet([&](auto cb) { c.b->setLocalDescription(*answer.first, cb); }), "");
    uint32_t real = c.tb().localModel()->section("audio")->ssrcs.at(0).ssrc;
    uint32_t named = real ^ 0x5a5a5a5au;
    SessionDescription forA = *answer.first;
    forA.sdp = std::regex_replace(forA.sdp, std::regex("a=ssrc:" + std::to_string(real) + " "),
                                  "a=ssrc:" + std::to_string(named) + " ");
    ASSERT_NE(forA.sdp, answer.first->sdp);
    size_t audioLine = forA.sdp.find("m=audio");
    ASSERT_NE(audioLine, std::string::npos);
    size_t cLine = forA.sdp.find("\r\nc=", audioLine);
    ASSERT_NE(cLine, std::string::npos);
    forA.sdp.insert(forA.sdp.find("\r\n", cLine + 2) + 2, "b=AS:16\r\n");
    ASSERT_TRUE(c.a->setMaxSendBandwidth(false, 24000));  // the offer set makes audio present
    ASSERT_EQ(awaitSet([&](auto cb) { c.a->setRemoteDescription(forA, cb); }), "");

    ASSERT_TRUE(eventually([&] { return c.ta().audioChannel() != nullptr; }));
    auto ca = c.ta().audioChannel();
    ASSERT_TRUE(ca->receiveStream());
    ASSERT_TRUE(eventually([&] { return ca->packetsReceived() >= 50; })) << "b's packets reach a's playout";
    EXPECT_EQ(ca->receivedSsrc(), std::optional<uint32_t>(real));
    EXPECT_EQ(ca->receiveStream()->ssrc(), real);
    EXPECT_EQ(ca->syncLabel(), "B");
    EXPECT_EQ(ca->otherSourcePackets(), 0u);
    ASSERT_TRUE(ca->sendStream());
    EXPECT_EQ(ca->sendStream()->bitrate(), 16000) << "the answer's bandwidth";
    ASSERT_TRUE(c.a->setMaxSendBandwidth(false, 12000));
    EXPECT_EQ(ca->sendStream()->bitrate(), 12000);
    ASSERT_TRUE(eventually([&] { return ca->receiveStream()->stats().played >= 50; }));
    ASSERT_TRUE(c.da->waitForChunks(c.da->chunks() + 50));
    EXPECT_TRUE(test::playsTone(c.da->playedSamples(kAudioSampleRate / 2), 1000));
}

// One source plays: the first SSRC heard with the negotiated payload type; another SSRC's packets
// are counted and dropped, and the sync label goes to the first one only.
TEST(EngineMediaExtensions, DefaultReceiveStreamPlaysOneSource) {
    resetMediaConfigForTests();
    FakeAudioDeviceSettings settings;
    settings.activateSession = false;
    auto state = std::make_shared<AudioState>(std::make_shared<FakeAudioDevice>(settings));
    auto channel = AudioChannel::create(state, [](std::vector<uint8_t>) {});
    auto defaults = std::make_shared<DefaultAudioReceive>();
    ASSERT_TRUE(defaults->setRemoteStreams({RemoteAudioStream{"mixed", "a0", {99}, "mixed"}}, ContentAction::Answer));
    AudioChannelParameters p;
    p.receive = true;
    p.receiveSsrc = 99;
    p.receivePayloadType = 111;
    p.defaultReceive = defaults;
    ASSERT_TRUE(channel->start(p));
    auto packet = [](uint8_t pt, uint32_t ssrc, uint16_t seq) {
        RtpPacket r;
        r.setPayloadType(pt);
        r.setSsrc(ssrc);
        r.setSequenceNumber(seq);
        r.setPayload(std::vector<uint8_t>(20, 0xf8));
        return r;
    };
    channel->onRtp(packet(96, 5, 1));  // another payload type locks nothing
    channel->onRtp(packet(111, 7, 1));
    channel->onRtp(packet(111, 8, 1));
    channel->onRtp(packet(111, 7, 2));
    EXPECT_EQ(channel->receivedSsrc(), std::optional<uint32_t>(7));
    EXPECT_EQ(channel->syncLabel(), "mixed");
    EXPECT_EQ(channel->packetsReceived(), 2u);
    EXPECT_EQ(channel->otherSourcePackets(), 1u);
    EXPECT_EQ(channel->wrongPayloadType(), 1u);
    EXPECT_EQ(defaults->defaultSsrc(), std::optional<uint32_t>(7));
    auto counters = channel->receiveCounters();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->ssrc, 7u);
    EXPECT_EQ(counters->packetsReceived, 2u);
    channel->stop();
}

// What the fake device's microphone hears and what it plays, as WAV files: a 600 Hz file at
// 16 kHz reaches the recorded chunks at 48 kHz beside the 1 kHz tone; the played 440 Hz lands in
// the output file, and a second output file never replaces the first.
class ChunkCapture : public AudioTransport {
public:
    void recordedDataIsAvailable(const int16_t* samples, size_t count, int, int) override {
        recorded.insert(recorded.end(), samples, samples + count);
    }
    void needMorePlayData(int16_t* out, size_t count) override {
        auto s = test::sine(440, 0.3, count, phase);
        std::copy(s.begin(), s.end(), out);
    }
    std::vector<int16_t> recorded;
    double phase = 0;
};

TEST(FakeAudioDeviceFiles, WavInputIsRecordedAndPlayoutIsWritten) {
    resetMediaConfigForTests();
    TempDir dir;
    std::string input = dir.file("in.wav");
    {
        std::string made;
        int fd = createNumberedFile(dir.file("in"), ".wav", &made, nullptr);
        ASSERT_EQ(made, input);
        auto w = WavWriter::adopt(fd, 16000, 1, nullptr);
        ASSERT_NE(w, nullptr);
        double phase = 0;
        auto tone = test::sine(600, 0.3, 16000, phase, 16000);  // 1 s
        ASSERT_TRUE(w->write(tone.data(), tone.size()));
        ASSERT_TRUE(w->close());
    }
    FakeAudioDeviceSettings settings;
    settings.toneHz = 1000;
    settings.toneAmplitude = 0.2;
    settings.activateSession = false;
    FakeAudioDevice device(settings);
    ChunkCapture capture;
    device.registerAudioCallback(&capture);
    std::string error;
    EXPECT_FALSE(device.setInputWav(dir.file("missing.wav"), &error));
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(device.setInputWav(input, &error)) << error;
    ASSERT_TRUE(device.startOutputWav(dir.file("out"), &error)) << error;
    EXPECT_FALSE(device.startOutputWav(dir.file("other"), &error)) << "one output file at a time";
    for (int i = 0; i < 50; ++i) device.processChunk();  // 0.5 s by hand, no thread
    std::string first = device.stopOutputWav();
    EXPECT_EQ(first, dir.file("out.wav"));
    EXPECT_EQ(device.stopOutputWav(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.wav")));

    ASSERT_EQ(capture.recorded.size(), 50 * kAudioChunkSamples);
    EXPECT_GT(toneAmplitude(capture.recorded, 600), 0.25);
    EXPECT_GT(toneAmplitude(capture.recorded, 1000), 0.15);

    int rate = 0;
    std::vector<int16_t> written = readWav(first, &rate);
    EXPECT_EQ(rate, kAudioSampleRate);
    EXPECT_EQ(written.size(), 50 * kAudioChunkSamples);
    EXPECT_EQ(dominantFrequency(written), 440);

    // The same stem again: a new numbered file, the first one as it was.
    auto firstSize = std::filesystem::file_size(first);
    ASSERT_TRUE(device.startOutputWav(dir.file("out"), &error)) << error;
    device.processChunk();
    std::string second = device.stopOutputWav();
    EXPECT_EQ(second, dir.file("out-1.wav"));
    EXPECT_EQ(std::filesystem::file_size(first), firstSize);
    device.registerAudioCallback(nullptr);
}

// An H.264 plug-in whose encoder start waits until the test opens the gate (and says it began):
// a media start that takes as long as the test wants. Nothing else of it does any work.
struct HeldEncoderStart {
    std::mutex m;
    std::condition_variable cv;
    bool began = false;
    bool open = false;
};
HeldEncoderStart held;
int heldHandle = 0;
int32_t heldEncStart(vencoder_inst_st*, const vencoder_config_st*, void** handle) {
    std::unique_lock<std::mutex> lock(held.m);
    held.began = true;
    held.cv.notify_all();
    held.cv.wait(lock, [] { return held.open; });
    *handle = &heldHandle;
    return 0;
}
int32_t heldStop(void*) { return 0; }
int32_t heldEncData(void*, const vencoder_in_data_st*) { return 0; }
int32_t heldEncRate(void*, uint32_t, uint32_t, int32_t, int32_t) { return 0; }
int32_t heldDecStart(vdecoder_inst_st*, const void*, void** handle) {
    *handle = &heldHandle;
    return 0;
}
int32_t heldDecData(void*, const vdecoder_in_data_st*) { return 0; }

// The offerer's encoder set-up (100-300 ms in the first calls of a process) never holds up its
// connection: with the encoder's start held, the answer is applied and ICE "connected" reaches
// the offerer's observer; once it is let go, the send stream is there.
TEST(EnginePeerConnectionMedia, ConnectedIsHeardWhileTheEncoderIsStillBeingSetUp) {
    resetH264CodecTableForTests();
    ASSERT_EQ(0, lapi_register_h264codec(heldEncStart, heldStop, heldEncData, heldEncRate, heldDecStart, heldStop,
                                         heldDecData));
    {
        std::lock_guard<std::mutex> lock(held.m);
        held.began = false;
        held.open = false;
    }
    auto openGate = [] {
        std::lock_guard<std::mutex> lock(held.m);
        held.open = true;
        held.cv.notify_all();
    };
    {
        // Opened on every way out, so that no thread stays held past the call.
        struct Gate {
            std::function<void()> open;
            ~Gate() { open(); }
        } gate{openGate};
        auto fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return true; }, nullptr, false});
        auto fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [] { return true; }, nullptr, false});
        auto oa = std::make_shared<Recorder>();
        auto ob = std::make_shared<Recorder>();
        auto a = fa->createPeerConnection({}, {}, oa);
        auto b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("ARDAMS");
        stream->addVideoTrack(VideoTrack::create(std::make_shared<VideoSource>(), "ARDAMSv0"));
        a->addStream(stream);
        auto offer = await([&](auto cb) { a->createOffer({}, cb); }).first;
        ASSERT_TRUE(offer);
        // H.264 first: the answer keeps the order, and a sends H.264.
        offer->sdp = std::regex_replace(offer->sdp, std::regex("m=video 9 UDP/TLS/RTP/SAVPF 100 107"),
                                        "m=video 9 UDP/TLS/RTP/SAVPF 107 100");
        ASSERT_NE(offer->sdp.find("SAVPF 107 100"), std::string::npos);
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(*offer, cb); }), "");
        auto answer = await([&](auto cb) { b->createAnswer({}, cb); }).first;
        ASSERT_TRUE(answer);
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer, cb); }), "");
        auto applied = std::make_shared<AwaitState>();
        a->setRemoteDescription(*answer, [applied](std::string error) {
            std::lock_guard<std::mutex> lock(applied->m);
            applied->error = std::move(error);
            applied->done = true;
            applied->cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(held.m);
            ASSERT_TRUE(held.cv.wait_for(lock, kWait, [] { return held.began; })) << "the encoder's start never began";
        }
        EXPECT_TRUE(oa->waitState(IceConnectionState::Connected)) << "connected waited for the encoder";
        {
            std::unique_lock<std::mutex> lock(applied->m);
            EXPECT_TRUE(applied->cv.wait_for(lock, kWait, [&] { return applied->done; }))
                << "the answer was not applied while the encoder was set up";
        }
        {
            std::lock_guard<std::mutex> lock(held.m);
            EXPECT_FALSE(held.open);
        }
        openGate();
        {
            std::unique_lock<std::mutex> lock(applied->m);
            ASSERT_TRUE(applied->cv.wait_for(lock, kWait, [&] { return applied->done; }));
            EXPECT_EQ(applied->error, "");
        }
        // Read once it is made: the stream exists as soon as the answer was applied.
        EXPECT_TRUE(dynamic_cast<MediaTransport&>(*a).videoSendStats().has_value());
        a->close();
        b->close();
    }
    EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    resetH264CodecTableForTests();
}

}  // namespace
}  // namespace quorvel::engine
