// The media tap's record driven through its hooks, as the engine's steps call them: when the remote
// and the local streams start, what each callback receives (ids, rates, timestamps, the stored key
// frame), the stop paths, and the bound on the stored key frame.

#include "engine/tap/mediatap.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/videoframe.h"
#include "engine/base/xmediaconfig.h"
#include "engine/video/videoconstants.h"
#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using test::LogCollector;

// What the callbacks saw (callbacks are plain C functions, so one recorder at a time).
struct TapSeen {
    struct Start {
        int32_t video, width, height, audio, audioRate, audioChannels, pcm, pcmRate, pcmChannels;
    };
    struct Data {
        void* stream;
        int32_t codec;
        int64_t timeMs;
        std::vector<uint8_t> bytes;
    };
    std::vector<Start> starts;
    std::vector<void*> stops;
    std::vector<Data> video, audio, pcm, remoteYuv, localYuv, localPcm;
    int localStarts = 0;
    std::vector<void*> localStops;
    int32_t rateSeenInStart = -1;
};

TapSeen* gTapSeen = nullptr;
int gTapStreamToken = 0;
int gTapLocalToken = 0;

int32_t tapOnStart(void* user, int32_t, int32_t video, int32_t w, int32_t h, int32_t audio, int32_t ar, int32_t ac,
                   int32_t pcm, int32_t pr, int32_t pc, void** stream) {
    auto* seen = static_cast<TapSeen*>(user);
    seen->starts.push_back({video, w, h, audio, ar, ac, pcm, pr, pc});
    // Callbacks run under the tap's lock and may call back in on the same thread.
    seen->rateSeenInStart = lapi_local_audioraw_sample_rate();
    *stream = &gTapStreamToken;
    return 0;
}
int32_t tapOnStop(void* stream, int32_t) {
    gTapSeen->stops.push_back(stream);
    return 0;
}
int32_t tapOnVideo(void* stream, int32_t, int32_t codec, int64_t t, const uint8_t* d, int32_t n) {
    gTapSeen->video.push_back({stream, codec, t, std::vector<uint8_t>(d, d + n)});
    return 0;
}
int32_t tapOnAudio(void* stream, int32_t, int32_t codec, int64_t t, const uint8_t* d, int32_t n) {
    gTapSeen->audio.push_back({stream, codec, t, std::vector<uint8_t>(d, d + n)});
    return 0;
}
int32_t tapOnPcm(void* stream, int32_t, int32_t codec, int64_t t, const int16_t* s, int32_t bytes) {
    auto* p = reinterpret_cast<const uint8_t*>(s);
    gTapSeen->pcm.push_back({stream, codec, t, std::vector<uint8_t>(p, p + bytes)});
    return 0;
}
int32_t tapOnLocalPcm(void* stream, int32_t, int32_t codec, int64_t t, const int16_t* s, int32_t bytes) {
    auto* p = reinterpret_cast<const uint8_t*>(s);
    gTapSeen->localPcm.push_back({stream, codec, t, std::vector<uint8_t>(p, p + bytes)});
    return 0;
}
int32_t tapOnRemoteYuv(void* stream, int32_t, int32_t codec, int64_t ntp, int32_t w, int32_t h, int32_t,
                       const uint8_t* const* planes, const int32_t* strides, int32_t count) {
    gTapSeen->remoteYuv.push_back({stream, codec, ntp, {planes[0][0], static_cast<uint8_t>(w / 8), static_cast<uint8_t>(h / 8),
                                                        static_cast<uint8_t>(strides[1]), static_cast<uint8_t>(count)}});
    return 0;
}
int32_t tapOnLocalYuv(void* stream, int32_t, int32_t codec, int64_t ntp, int32_t w, int32_t h, int32_t,
                      const uint8_t* const* planes, const int32_t*, int32_t) {
    gTapSeen->localYuv.push_back({stream, codec, ntp, {planes[0][0], static_cast<uint8_t>(w / 8), static_cast<uint8_t>(h / 8)}});
    return 0;
}
int32_t tapOnLocalStart(void* user, int32_t, void** stream) {
    EXPECT_EQ(user, nullptr);
    ++gTapSeen->localStarts;
    *stream = &gTapLocalToken;
    return 0;
}
int32_t tapOnLocalStop(void* stream, int32_t) {
    gTapSeen->localStops.push_back(stream);
    return 0;
}

class MediaTapTest : public ::testing::Test {
protected:
    void SetUp() override {
        tap::resetForTesting();
        gTapSeen = &seen;
        lapi_register_remote(&seen, tapOnStart, tapOnStop, tapOnVideo, tapOnAudio, tapOnPcm, tapOnRemoteYuv);
        lapi_register_local_startstop(tapOnLocalStart, tapOnLocalStop);
        lapi_register_local_videoraw(tapOnLocalYuv);
        lapi_register_local_audioraw(tapOnLocalPcm);
    }
    void TearDown() override {
        tap::resetForTesting();
        gTapSeen = nullptr;
    }

    void video(const void* receiver, std::vector<uint8_t> bytes, bool key, int64_t renderMs, int32_t codec) {
        tap::EncodedVideoFrame f{bytes.data(), bytes.size(), key, renderMs, codec};
        tap::remoteVideo(receiver, &f);
    }
    void audio(const void* jb, uint32_t ts, std::vector<uint8_t> payload) {
        tap::EncodedAudioPacket p{ts, payload.data(), payload.size(), tap::kTapCodecOpus, 48000, 1};
        tap::remoteAudio(jb, &p);
    }
    void playout(const void* mixer, int64_t elapsedMs) {
        tap::PcmFrame f{pcm_.data(), 160, 16000, 1, elapsedMs, 0};
        tap::playoutPcm(mixer, &f);
    }

    TapSeen seen;
    ScopedManualMediaClock clock_{1700000000000};
    std::vector<int16_t> pcm_ = std::vector<int16_t>(160, 7);
    // Stand-ins for the engine objects (only their addresses count).
    int pc_ = 0, otherPc_ = 0, receiver_ = 0, jitter_ = 0, mixer_ = 0, sendStream_ = 0, txMixer_ = 0;
};

TEST_F(MediaTapTest, Vp8StartsOnceEverySenderWasSeenThenForwardsEncodedAudioAndNoPcm) {
    LogCollector log;
    tap::remoteStart(&pc_, true, true);
    // A key frame, an audio packet and a playout frame: each sender is seen, nothing is forwarded
    // yet (the playout frame of VP8 does not run the start check itself).
    video(&receiver_, {0xAA, 0xBB, 0xCC}, true, 100, tap::kTapCodecVP8);
    audio(&jitter_, 48000, {1});
    playout(&mixer_, 10);
    EXPECT_TRUE(seen.starts.empty());
    EXPECT_TRUE(seen.video.empty());
    EXPECT_TRUE(seen.audio.empty());

    // The next delta frame starts the stream: the held key frame goes first with this frame's
    // render time, then the frame.
    video(&receiver_, {0x01}, false, 133, tap::kTapCodecVP8);
    ASSERT_EQ(seen.starts.size(), 1u);
    const auto& s = seen.starts[0];
    EXPECT_EQ(s.video, 3);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.audio, 7);
    EXPECT_EQ(s.audioRate, 48000);
    EXPECT_EQ(s.audioChannels, 1);
    EXPECT_EQ(s.pcm, 6);
    EXPECT_EQ(s.pcmRate, 16000);
    EXPECT_EQ(s.pcmChannels, 1);
    EXPECT_EQ(seen.rateSeenInStart, 0);  // re-entered the tap from its own callback
    ASSERT_EQ(seen.video.size(), 2u);
    EXPECT_EQ(seen.video[0].bytes, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(seen.video[0].timeMs, 133);
    EXPECT_EQ(seen.video[0].stream, &gTapStreamToken);
    EXPECT_EQ(seen.video[1].bytes, (std::vector<uint8_t>{0x01}));
    EXPECT_EQ(log.count("send stored keyframe, length=3"), 1u);

    // The stored key frame went once.
    video(&receiver_, {0x02}, false, 166, tap::kTapCodecVP8);
    ASSERT_EQ(seen.video.size(), 3u);
    EXPECT_EQ(seen.video[2].bytes, (std::vector<uint8_t>{0x02}));

    // Encoded audio on the wall clock: 960 samples at 48 kHz later is 20 ms later.
    const int64_t wall = clock_->wallMs();
    audio(&jitter_, 96000, {2, 3});
    clock_->advanceMs(5);
    audio(&jitter_, 96960, {4});
    ASSERT_EQ(seen.audio.size(), 2u);
    EXPECT_EQ(seen.audio[0].codec, 7);
    EXPECT_EQ(seen.audio[0].timeMs, wall);
    EXPECT_EQ(seen.audio[1].timeMs, wall + 20);
    EXPECT_EQ(seen.audio[1].bytes, (std::vector<uint8_t>{4}));

    // No PCM for VP8, and an audio packet stamped 0 is dropped with its line.
    playout(&mixer_, 20);
    playout(&mixer_, 30);
    EXPECT_TRUE(seen.pcm.empty());
    audio(&jitter_, 0, {9});
    EXPECT_EQ(seen.audio.size(), 2u);
    EXPECT_TRUE(log.contains("<lapi>[E] audio timestamp 0"));
    EXPECT_EQ(seen.starts.size(), 1u);
}

TEST_F(MediaTapTest, H264WaitsForPlayoutThenForwardsPcmAndNeverEncodedAudio) {
    tap::remoteStart(&pc_, true, true);
    video(&receiver_, {0x10}, true, 100, tap::kTapCodecH264);  // dropped: no playout seen yet
    audio(&jitter_, 48000, {1});                               // its sender is taken, nothing sent
    playout(&mixer_, 10);                                      // the video receiver is still missing
    EXPECT_TRUE(seen.starts.empty());
    video(&receiver_, {0x11}, false, 133, tap::kTapCodecH264);
    ASSERT_EQ(seen.starts.size(), 1u);
    EXPECT_EQ(seen.starts[0].video, 5);
    EXPECT_EQ(seen.starts[0].audio, 7);
    EXPECT_EQ(seen.starts[0].pcmRate, 16000);
    EXPECT_EQ(seen.starts[0].pcmChannels, 1);
    // The key frame seen before the codec was known is the one stored; it goes first.
    ASSERT_EQ(seen.video.size(), 2u);
    EXPECT_EQ(seen.video[0].bytes, std::vector<uint8_t>{0x10});
    EXPECT_EQ(seen.video[1].bytes, std::vector<uint8_t>{0x11});

    const int64_t wall = clock_->wallMs();
    playout(&mixer_, 20);
    clock_->advanceMs(3);
    playout(&mixer_, 30);
    playout(&otherPc_, 40);  // another mixer is not followed
    ASSERT_EQ(seen.pcm.size(), 2u);
    EXPECT_EQ(seen.pcm[0].codec, 6);
    EXPECT_EQ(seen.pcm[0].bytes.size(), 320u);  // 160 samples x 1 channel x 2 bytes
    EXPECT_EQ(seen.pcm[0].timeMs, wall);
    EXPECT_EQ(seen.pcm[1].timeMs, wall + 10);
    EXPECT_EQ(seen.pcm[0].stream, &gTapStreamToken);

    audio(&jitter_, 48960, {2});
    EXPECT_TRUE(seen.audio.empty());
}

TEST_F(MediaTapTest, AnnouncementsAndStopsFollowTheAnnouncingConnection) {
    LogCollector log;
    // The older registrations do nothing: the callbacks above stay in place.
    auto any = reinterpret_cast<void*>(&tapOnStop);
    EXPECT_EQ(RegisterLocalVideoCallback(any), 0);
    EXPECT_EQ(RegisterLocalAudioCallback(any), 0);
    EXPECT_EQ(RegisterRemoteVideoCallback(any), 0);
    EXPECT_EQ(RegisterRemoteAudioCallback(any), 0);
    EXPECT_EQ(RegisterRemoteEncodedVideoCallback(any), 0);
    EXPECT_EQ(RegisterRemoteEncodedAudioCallback(any), 0);

    tap::remoteStart(&pc_, false, false);
    EXPECT_TRUE(log.contains("<lapi>[I] remote start: no video and no audio"));
    tap::remoteStart(&pc_, true, false);
    tap::remoteStart(&pc_, true, true);  // a second description: ignored
    EXPECT_EQ(log.count("<lapi>[I] remote start: already started"), 1u);
    video(&receiver_, {1}, true, 1, tap::kTapCodecVP8);
    video(&receiver_, {2}, false, 2, tap::kTapCodecVP8);
    ASSERT_EQ(seen.starts.size(), 1u);
    EXPECT_EQ(seen.starts[0].audio, 0);  // the second announcement's audio was not taken

    tap::remoteStop(&otherPc_);
    EXPECT_TRUE(log.contains("<lapi>[I] remote stop: expect sender"));
    video(&receiver_, {3}, false, 3, tap::kTapCodecVP8);
    EXPECT_TRUE(seen.stops.empty());
    EXPECT_EQ(seen.video.back().bytes, std::vector<uint8_t>{3});

    tap::remoteStop(&pc_);
    tap::remoteStop(&pc_);
    ASSERT_EQ(seen.stops.size(), 1u);
    EXPECT_EQ(seen.stops[0], &gTapStreamToken);
    EXPECT_TRUE(log.contains("<lapi>[I] remote stop: NOT started"));
    size_t forwarded = seen.video.size();
    video(&receiver_, {4}, false, 4, tap::kTapCodecVP8);
    EXPECT_EQ(seen.video.size(), forwarded);

    // Local side: video only; the first frame picks the send stream and starts the stream, later
    // frames carry the local handle and an NTP time of 0; other send streams are not followed.
    auto frame = I420Buffer::create(64, 48);
    frame->dataY()[0] = 77;
    tap::localStart(&pc_, true, false);
    tap::localStart(&pc_, true, true);
    EXPECT_TRUE(log.contains("<lapi>[I] local start: already started"));
    tap::localYuv(&sendStream_, frame.get(), 0);
    EXPECT_EQ(seen.localStarts, 1);
    EXPECT_TRUE(seen.localYuv.empty());
    tap::localYuv(&sendStream_, frame.get(), 0);
    tap::localYuv(&receiver_, frame.get(), 0);
    ASSERT_EQ(seen.localYuv.size(), 1u);
    EXPECT_EQ(seen.localYuv[0].stream, &gTapLocalToken);
    EXPECT_EQ(seen.localYuv[0].codec, 2);
    EXPECT_EQ(seen.localYuv[0].timeMs, 0);
    EXPECT_EQ(seen.localYuv[0].bytes, (std::vector<uint8_t>{77, 8, 6}));
    tap::localStop(&otherPc_);
    EXPECT_TRUE(seen.localStops.empty());
    tap::localStop(&pc_);
    tap::localStop(&pc_);
    ASSERT_EQ(seen.localStops.size(), 1u);
    EXPECT_EQ(seen.localStops[0], &gTapLocalToken);
}

TEST_F(MediaTapTest, LocalAudioStartsWithItsMixerAndReportsItsRate) {
    std::vector<int16_t> chunk(480, 3);
    tap::PcmFrame f{chunk.data(), 480, 48000, 1, 0, 1234};
    tap::localPcm(&txMixer_, &f);  // not announced: nothing
    EXPECT_EQ(lapi_local_audioraw_sample_rate(), 0);
    tap::localStart(&pc_, false, true);
    tap::localPcm(&txMixer_, &f);
    EXPECT_EQ(seen.localStarts, 1);
    EXPECT_EQ(lapi_local_audioraw_sample_rate(), 48000);
    EXPECT_EQ(lapi_local_audioraw_channels(), 1);
    tap::localPcm(&txMixer_, &f);
    ASSERT_EQ(seen.localPcm.size(), 1u);
    EXPECT_EQ(seen.localPcm[0].timeMs, 1234);
    EXPECT_EQ(seen.localPcm[0].bytes.size(), 960u);
}

TEST_F(MediaTapTest, RemoteYuvReachesTheCallbackBeforeTheStreamWithANullHandle) {
    auto frame = I420Buffer::create(32, 16);
    frame->dataY()[0] = 9;
    tap::remoteYuv(&receiver_, frame.get(), 555, 90);
    tap::remoteYuv(&receiver_, nullptr, 556, 0);
    ASSERT_EQ(seen.remoteYuv.size(), 1u);
    EXPECT_EQ(seen.remoteYuv[0].stream, nullptr);
    EXPECT_EQ(seen.remoteYuv[0].codec, 2);
    EXPECT_EQ(seen.remoteYuv[0].timeMs, 555);
    EXPECT_EQ(seen.remoteYuv[0].bytes, (std::vector<uint8_t>{9, 4, 2, 16, 3}));
}

TEST_F(MediaTapTest, StoredKeyFrameGrowsInKilobyteStepsUpToTheReassemblyCap) {
    LogCollector log;
    struct Row {
        size_t length;
        uint32_t capacity;  // after the frame
        uint32_t stored;
    };
    const Row rows[] = {
        {1500, 2048, 1500},
        {2048, 2048, 2048},  // fits exactly
        {2049, 3072, 2049},  // grows to the next step above the length
        {100, 3072, 100},    // reused while large enough
        {kVideoMaxFrameBytes + 1, 3072, 100},  // beyond what reassembly would give: not stored
        {kVideoMaxFrameBytes, static_cast<uint32_t>(kVideoMaxFrameBytes + 1024), static_cast<uint32_t>(kVideoMaxFrameBytes)},
    };
    for (const auto& row : rows) {
        std::vector<uint8_t> frame(row.length, 0x42);
        tap::EncodedVideoFrame f{frame.data(), frame.size(), true, 1, tap::kTapCodecVP8};
        // Only a key frame seen before the video codec is known is held; the codec a frame fixed
        // is forgotten at the stop of an announcement.
        tap::remoteStart(&pc_, true, false);
        tap::remoteStop(&pc_);
        tap::remoteVideo(&receiver_, &f);
        EXPECT_EQ(tap::storedKeyFrameCapacity(), row.capacity) << row.length;
        EXPECT_EQ(tap::storedKeyFrameLength(), row.stored) << row.length;
    }
    EXPECT_EQ(log.count("free small keyframe buffer"), 2u);
    EXPECT_EQ(log.count("keyframe not stored"), 1u);
}

TEST(MediaTap, RequestKeyFrameSetsTheReceiversFlag) {
    resetMediaConfigForTests();
    RequestKeyFrame();
    EXPECT_TRUE(VideoOverrides::recordReqKeyFrame());
    resetMediaConfigForTests();
}

}  // namespace
}  // namespace quorvel::engine
