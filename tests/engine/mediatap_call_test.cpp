// The media tap on a call between two engine peer connections in one process on 127.0.0.1: a
// sends audio (a tone) and video, b only receives, and the tap follows b's remote stream. VP8
// gives encoded video and audio and no PCM; H.264 gives played-out PCM and no encoded audio. The
// first key frame (seen while the stream still waits for its audio) is delivered once before the
// first forwarded frame; RequestKeyFrame brings a new key frame; close stops each side once.
// With every hook registered and b's incoming datagrams lost, delayed, jittered and reordered by
// the transport's shim, the tap still starts and stops once and forwards repaired video.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

#include "engine/base/mediaclock.h"
#include "engine/base/videoframe.h"
#include "engine/base/xmediaconfig.h"
#include "engine/codec/h264hook.h"
#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/pc/impairmenttesting.h"
#include "engine/tap/mediatap.h"
#include "tests/engine/audio_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/enginepc_test_util.h"

namespace quorvel::engine {
namespace {

using namespace quorvel::engine::testing;
using test::deviceWithTone;
using test::LogCollector;

// What the tap delivered during the call (the callbacks run on engine threads).
struct CallTapSeen {
    // Guards the fields below. Engine threads write them through update(), while the test thread
    // reads them under this lock, so a check sees one consistent state.
    std::mutex mutex;
    std::condition_variable cv;
    // One row per remote start, in the order video codec, width, height, audio codec, rate,
    // channels, PCM codec, rate, channels. So index 0 is the video codec, and 7 and 8 are the PCM
    // rate and channel count.
    std::vector<std::vector<int32_t>> starts;
    int stops = 0, localStarts = 0, localStops = 0;
    std::vector<std::vector<uint8_t>> video;
    // Arrival times parallel to video: both are appended under one lock, so videoAt[i] belongs to
    // video[i].
    std::vector<std::chrono::steady_clock::time_point> videoAt;
    int audio = 0;
    std::vector<int32_t> audioCodecs;
    std::vector<int32_t> pcmBytes;
    int remoteYuv = 0, localYuv = 0, localPcm = 0;

    // Applies a change under the lock and notifies after releasing it, so a woken pumpUntil can
    // take the mutex at once.
    template <typename F>
    void update(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        cv.notify_all();
    }
};

// The callbacks are plain functions and can capture nothing, so they reach the running test's
// recorder through this pointer. It must be set while callbacks can run.
CallTapSeen* gCallTap = nullptr;
// Only its address matters: start hands it out as the stream handle and stop expects the same
// address back.
int gCallTapHandle = 0;

int32_t callTapStart(void*, int32_t, int32_t v, int32_t w, int32_t h, int32_t a, int32_t ar, int32_t ac, int32_t p,
                     int32_t pr, int32_t pc, void** stream) {
    *stream = &gCallTapHandle;
    gCallTap->update([&] { gCallTap->starts.push_back({v, w, h, a, ar, ac, p, pr, pc}); });
    return 0;
}
int32_t callTapStop(void* stream, int32_t) {
    EXPECT_EQ(stream, &gCallTapHandle);
    gCallTap->update([] { ++gCallTap->stops; });
    return 0;
}
// Copies the bytes, so the test can inspect a frame after the callback has returned.
int32_t callTapVideo(void*, int32_t, int32_t, int64_t, const uint8_t* d, int32_t n) {
    gCallTap->update([&] {
        gCallTap->video.emplace_back(d, d + n);
        gCallTap->videoAt.push_back(std::chrono::steady_clock::now());
    });
    return 0;
}
int32_t callTapAudio(void*, int32_t, int32_t codec, int64_t, const uint8_t*, int32_t) {
    gCallTap->update([&] {
        ++gCallTap->audio;
        gCallTap->audioCodecs.push_back(codec);
    });
    return 0;
}
int32_t callTapPcm(void*, int32_t, int32_t, int64_t, const int16_t*, int32_t bytes) {
    gCallTap->update([&] { gCallTap->pcmBytes.push_back(bytes); });
    return 0;
}
// Leaves the stream handle unset, which suits this test because callTapLocalStop does not look at
// the one it gets.
int32_t callTapLocalStart(void*, int32_t, void**) {
    gCallTap->update([] { ++gCallTap->localStarts; });
    return 0;
}
int32_t callTapLocalStop(void*, int32_t) {
    gCallTap->update([] { ++gCallTap->localStops; });
    return 0;
}

int32_t callTapRemoteYuv(void*, int32_t, int32_t, int64_t, int32_t, int32_t, int32_t, const uint8_t* const*,
                         const int32_t*, int32_t) {
    gCallTap->update([] { ++gCallTap->remoteYuv; });
    return 0;
}
int32_t callTapLocalYuv(void*, int32_t, int32_t, int64_t, int32_t, int32_t, int32_t, const uint8_t* const*,
                        const int32_t*, int32_t) {
    gCallTap->update([] { ++gCallTap->localYuv; });
    return 0;
}
int32_t callTapLocalPcm(void*, int32_t, int32_t, int64_t, const int16_t*, int32_t) {
    gCallTap->update([] { ++gCallTap->localPcm; });
    return 0;
}

// In VP8 the lowest bit of the first byte is 0 for a key frame and 1 for an interframe: 0x10 is a
// key frame, 0x11 is not. An empty frame counts as no key frame.
bool vp8KeyFrame(const std::vector<uint8_t>& f) { return !f.empty() && (f[0] & 0x01) == 0; }

struct TapCall {
    std::shared_ptr<EnginePeerConnectionFactory> fa, fb;
    std::shared_ptr<Recorder> oa = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> ob = std::make_shared<Recorder>();
    std::shared_ptr<PeerConnection> a, b;
    std::shared_ptr<VideoSource> camera = std::make_shared<VideoSource>();
    int picture = 0;

    // Builds both ends with the same H.264 switch. Only a gets a stream, and it is added here,
    // before negotiate(), so that a's offer already carries the audio and video tracks.
    explicit TapCall(bool h264) {
        fa = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [h264] { return h264; }, deviceWithTone(440), true});
        fb = EnginePeerConnectionFactory::create({{"127.0.0.1"}, [h264] { return h264; }, deviceWithTone(0), true});
        a = fa->createPeerConnection({}, {}, oa);
        b = fb->createPeerConnection({}, {}, ob);
        oa->peer = b;
        ob->peer = a;
        auto stream = MediaStream::create("ARDAMS");
        stream->addAudioTrack(AudioTrack::create("ARDAMSa0"));
        stream->addVideoTrack(VideoTrack::create(camera, "ARDAMSv0"));
        a->addStream(stream);
    }
    // Runs twice in tests that call it themselves, since the destructor calls it again. The stop
    // counts checked after destruction show that the second close adds no further stop.
    void close() {
        if (a) a->close();
        if (b) b->close();
    }
    // Lets go of the connections first, then their observers, then the factories, and finally
    // waits for the network threads to end so that none runs on into the next test.
    ~TapCall() {
        close();
        a.reset();
        b.reset();
        oa.reset();
        ob.reset();
        fa.reset();
        fb.reset();
        EXPECT_TRUE(eventually([] { return NetworkThread::running() == 0; }));
    }

    // Offer from a (H.264 first when asked), a provisional answer from b, then the answer.
    void negotiate(bool h264) {
        auto offer = await([&](auto cb) { a->createOffer({}, cb); });
        ASSERT_TRUE(offer.first) << offer.second;
        // Swaps the two payload types on the video line, which lists them in order of preference.
        // The pattern must match that line exactly; otherwise the offer stays as it was.
        if (h264)
            offer.first->sdp = std::regex_replace(offer.first->sdp, std::regex("m=video 9 UDP/TLS/RTP/SAVPF 100 107"),
                                                  "m=video 9 UDP/TLS/RTP/SAVPF 107 100");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setRemoteDescription(*offer.first, cb); }), "");
        auto answer = await([&](auto cb) { b->createAnswer({}, cb); });
        ASSERT_TRUE(answer.first) << answer.second;
        // Carries the same SDP as the final answer, so each connection gets two descriptions for
        // one set of streams and the tap has to ignore the repeats.
        SessionDescription pr{"pranswer", answer.first->sdp};
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(pr, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(pr, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); }), "");
        ASSERT_EQ(awaitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); }), "");
    }

    // Gives a's camera frames at about 30 fps until `done` holds (checked under the tap
    // recorder's lock whenever it changes); false after the limit.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto buffer = I420Buffer::create(640, 480);
            // The brightness changes with each picture and wraps at 256: picture 36 gives 252 and
            // picture 37 gives 259 - 256 = 3. The chroma planes have half the rows and stay at
            // 128, which is neutral grey.
            std::fill(buffer->dataY(), buffer->dataY() + buffer->strideY() * 480, static_cast<uint8_t>(picture * 7));
            std::fill(buffer->dataU(), buffer->dataU() + buffer->strideU() * 240, 128);
            std::fill(buffer->dataV(), buffer->dataV() + buffer->strideV() * 240, 128);
            ++picture;
            camera->deliverFrame(VideoFrame{buffer, MediaClock::steadyNs(), 0});
            // Taken only after the frame is delivered, because the tap callbacks lock the same
            // mutex.
            std::unique_lock<std::mutex> lock(gCallTap->mutex);
            // Tests done before sleeping, after each notification and at the timeout; the wait
            // releases the mutex while it sleeps. The 33 ms timeout sets the frame pace. Since
            // done runs with the mutex held, it must not lock it again.
            if (gCallTap->cv.wait_for(lock, std::chrono::milliseconds(33), done)) return true;
        }
        return false;
    }
};

class MediaTapCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears process-wide state left by earlier tests, then sets the recorder pointer before
        // registering the callbacks that dereference it.
        resetMediaConfigForTests();
        resetH264CodecTableForTests();
        tap::resetForTesting();
        gCallTap = &seen;
        lapi_register_remote(nullptr, callTapStart, callTapStop, callTapVideo, callTapAudio, callTapPcm, nullptr);
        lapi_register_local_startstop(callTapLocalStart, callTapLocalStop);
    }
    void TearDown() override {
        // Resets the tap before the recorder pointer goes null, the reverse of SetUp.
        tap::resetForTesting();
        gCallTap = nullptr;
        resetH264CodecTableForTests();
        resetMediaConfigForTests();
    }
    CallTapSeen seen;
};

TEST_F(MediaTapCallTest, Vp8CallGivesEncodedVideoAndAudioAndAKeyFrameOnRequest) {
    LogCollector log;
    {
        // The inner scope ends the call before the last checks, so these also cover the
        // destructor's second close.
        TapCall call(false);
        ASSERT_NO_FATAL_FAILURE(call.negotiate(false));
        // The pranswer and the answer reach a connection after b announced the stream.
        EXPECT_EQ(log.count("<lapi>[I] remote start: already started"), 2u);
        ASSERT_TRUE(call.pumpUntil([&] { return seen.video.size() >= 30 && seen.audio >= 25; }))
            << seen.starts.size() << " starts, " << seen.video.size() << " frames, " << seen.audio << " packets";
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            ASSERT_EQ(seen.starts.size(), 1u);
            // VP8 is 3, Opus is 7 and PCM is 6. The PCM format is announced even though this call
            // delivers no PCM.
            EXPECT_EQ(seen.starts[0], (std::vector<int32_t>{3, 640, 480, 7, 48000, 1, 6, 16000, 1}));
            // The key frame that came while the stream waited for its audio goes first, once.
            EXPECT_TRUE(vp8KeyFrame(seen.video[0]));
            EXPECT_FALSE(vp8KeyFrame(seen.video[1]));
            for (int32_t codec : seen.audioCodecs) EXPECT_EQ(codec, 7);
            EXPECT_TRUE(seen.pcmBytes.empty());
            EXPECT_EQ(seen.localStarts, 1);
        }
        EXPECT_EQ(log.count("<lapi>[I] send stored keyframe"), 1u);

        size_t before;
        {
            // Remembers how many frames came before the request, so that the opening key frame at
            // index 0 cannot satisfy the search below.
            std::lock_guard<std::mutex> lock(seen.mutex);
            before = seen.video.size();
        }
        auto asked = std::chrono::steady_clock::now();
        RequestKeyFrame();
        // Keeps feeding the camera, because the encoder needs a new picture to answer with a key
        // frame.
        ASSERT_TRUE(call.pumpUntil([&] {
            for (size_t i = before; i < seen.video.size(); ++i)
                if (vp8KeyFrame(seen.video[i])) return true;
            return false;
        }));
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            for (size_t i = before; i < seen.video.size(); ++i) {
                if (!vp8KeyFrame(seen.video[i])) continue;
                std::printf("key frame %lld ms after RequestKeyFrame\n",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       seen.videoAt[i] - asked)
                                                       .count()));
                break;
            }
            EXPECT_TRUE(seen.pcmBytes.empty());
        }
        call.close();
        // Locked only after close(), whose stop callbacks need the mutex. Declared after call, the
        // lock is also released before call is destroyed.
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.stops, 1);
        EXPECT_EQ(seen.localStops, 1);
    }
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.stops, 1);
    EXPECT_EQ(seen.localStops, 1);
}

TEST_F(MediaTapCallTest, H264CallGivesPlayoutPcmAndNoEncodedAudio) {
    // SetUp has just reset the H.264 codec table, so the plugin is initialised here, before the
    // factories are created.
    ASSERT_EQ(0, avplugin_h264_init());
    TapCall call(true);
    ASSERT_NO_FATAL_FAILURE(call.negotiate(true));
    ASSERT_TRUE(call.pumpUntil([&] { return seen.video.size() >= 20 && seen.pcmBytes.size() >= 50; }))
        << seen.starts.size() << " starts, " << seen.video.size() << " frames, " << seen.pcmBytes.size() << " PCM";
    call.close();
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.starts.size(), 1u);
    EXPECT_EQ(seen.starts[0][0], 5);
    EXPECT_EQ(seen.starts[0][7], 16000);
    EXPECT_EQ(seen.starts[0][8], 1);
    // That is 160 samples of two bytes each.
    for (int32_t bytes : seen.pcmBytes) EXPECT_EQ(bytes, 320);  // 10 ms at 16 kHz mono
    EXPECT_EQ(seen.audio, 0);
    EXPECT_EQ(seen.stops, 1);
    EXPECT_EQ(seen.localStops, 1);
}

TEST_F(MediaTapCallTest, EveryHookRegisteredOnAnImpairedPathStartsAndStopsOnceAndForwardsVideo) {
    // Registers the remote callbacks again, now with the decoded picture callback that SetUp
    // leaves null.
    lapi_register_remote(nullptr, callTapStart, callTapStop, callTapVideo, callTapAudio, callTapPcm, callTapRemoteYuv);
    lapi_register_local_videoraw(callTapLocalYuv);
    lapi_register_local_audioraw(callTapLocalPcm);
    {
        TapCall call(false);
        ImpairmentConfig path;
        // Set before negotiation, so b's connection setup also runs over the impaired path. The
        // path drops 3% of the datagrams, with a fixed seed.
        path.seed = 7;
        path.loss = 0.03;
        path.delayMs = 20;
        path.jitterMs = 10;
        path.reorder = 0.05;
        ASSERT_TRUE(impairment_testing::setImpairment(call.b, ImpairmentDirection::Incoming, path));
        ASSERT_NO_FATAL_FAILURE(call.negotiate(false));
        ASSERT_TRUE(call.pumpUntil([&] {
            return seen.video.size() >= 30 && seen.audio >= 25 && seen.remoteYuv >= 20 && seen.localYuv >= 20 &&
                   seen.localPcm >= 25;
        })) << seen.video.size() << " frames, " << seen.audio << " packets, " << seen.remoteYuv << " remote and "
            << seen.localYuv << " local pictures, " << seen.localPcm << " local PCM chunks";
        // Proves that the shim really dropped datagrams; without this the test could pass on an
        // unimpaired path.
        EXPECT_GT(impairment_testing::impairmentCounters(call.b, ImpairmentDirection::Incoming).randomLost, 0u);
        call.close();
        std::lock_guard<std::mutex> lock(seen.mutex);
        ASSERT_EQ(seen.starts.size(), 1u);
        EXPECT_EQ(seen.starts[0][0], 3);
        EXPECT_TRUE(vp8KeyFrame(seen.video[0]));
        EXPECT_EQ(seen.stops, 1);
        EXPECT_EQ(seen.localStarts, 1);
        EXPECT_EQ(seen.localStops, 1);
    }
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.stops, 1);
    EXPECT_EQ(seen.localStops, 1);
}

}  // namespace
}  // namespace quorvel::engine
