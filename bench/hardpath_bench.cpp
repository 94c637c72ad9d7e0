// Video from one engine peer connection to another over a hard path, beside the same call on a
// clean path, measured in the same run. a sends 640x480 VP8 from a camera-paced thread at 30 fps
// to b on 127.0.0.1; the transport's impairment shim makes the path. After two seconds of video on
// the clean path the row's path starts and ten seconds of video are measured:
// - cap: 300 kbit/s on a's datagrams with a second of queue (tail drop), towards a b that sends no
//   REMB (the offer b gets keeps none) and towards one that does;
// - cap step: 2 Mbit/s for three seconds, then 300 kbit/s (b sends REMB);
// - loss: 20 % of the datagrams each way, 150 ms each way.
// Each row runs twice: impaired=1 on its path, impaired=0 on the clean path (the floor beside it).
// Counters: decoded and encoded (frames over the measured ten seconds, decoded counted once what
// was on its way landed), decoded_pct, longest_gap_ms (the longest time between two frames b
// decoded, the end of the ten seconds included), target_kbps (a's video target at the end).
// Goal on the impaired rows: longest_gap_ms under 1,000 with a cap and REMB, the target under the
// cap without REMB, at least a third of the frames decoded at 20 % loss.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "engine/pc/impairmenttesting.h"
#include "tests/engine/codec_test_util.h"

namespace {

using namespace quorvel::engine;
using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;
constexpr int kFps = 30;
constexpr auto kSetupWait = std::chrono::seconds(30);
constexpr int kCleanSeconds = 2;
constexpr int kStepSeconds = 3;
constexpr int kMeasuredSeconds = 10;

template <class F>
std::pair<std::optional<SessionDescription>, std::string> wait(F start) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<SessionDescription> d;
    std::string e;
    start([&](std::optional<SessionDescription> desc, std::string error) {
        std::lock_guard<std::mutex> lock(m);
        d = std::move(desc);
        e = std::move(error);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kSetupWait, [&] { return done; })) return {std::nullopt, "no answer in time"};
    return {d, e};
}

std::string waitSet(const std::function<void(SetDescriptionCallback)>& start) {
    return wait([&](auto cb) { start([cb](std::string error) { cb(std::nullopt, std::move(error)); }); }).second;
}

class Observer : public PeerConnectionObserver {
public:
    std::weak_ptr<PeerConnection> peer;
    void onIceCandidate(const IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
};

struct Row {
    const char* name;
    bool remb;
    int firstCapKbps;  // held kStepSeconds before the measured path (0: none)
    int capKbps;
    double loss;       // each way, 0..1
    int delayMs;       // each way
};

const Row kRows[] = {
    {"cap300_no_remb", false, 0, 300, 0, 40},
    {"cap300_remb", true, 0, 300, 0, 40},
    {"cap_step_2000_to_300_remb", true, 2000, 300, 0, 40},
    {"loss20_delay150", true, 0, 0, 0.20, 150},
};

ImpairmentConfig pathOf(const Row& row, int capKbps, uint32_t seed) {
    ImpairmentConfig c;
    c.seed = seed;
    c.loss = row.loss;
    c.delayMs = row.delayMs;
    if (capKbps > 0) {
        c.rateBps = capKbps * 1000;
        c.queueBytes = static_cast<size_t>(capKbps) * 1000 / 8;  // a second at the rate
    }
    return c;
}

void HardPath(benchmark::State& state) {
    const Row& row = kRows[state.range(0)];
    const bool impaired = state.range(1) != 0;
    state.SetLabel(std::string(row.name) + (impaired ? "" : " (clean path)"));
    std::vector<std::shared_ptr<I420Buffer>> pictures;
    for (int i = 0; i < kFps; ++i) pictures.push_back(test::makeSyntheticFrame(kW, kH, i));

    for (auto _ : state) {
        auto camera = std::make_shared<VideoSource>();
        auto oa = std::make_shared<Observer>();
        auto ob = std::make_shared<Observer>();
        EngineFactoryOptions options{{"127.0.0.1"}, [] { return false; }, nullptr, false};
        auto fa = EnginePeerConnectionFactory::create(options);
        auto fb = EnginePeerConnectionFactory::create(options);
        std::shared_ptr<PeerConnection> a = fa ? fa->createPeerConnection({}, {}, oa) : nullptr;
        std::shared_ptr<PeerConnection> b = fb ? fb->createPeerConnection({}, {}, ob) : nullptr;
        std::string error;
        if (!a || !b) error = "peer connections not available";
        if (error.empty()) {
            oa->peer = b;
            ob->peer = a;
            auto stream = MediaStream::create("HARD");
            stream->addVideoTrack(VideoTrack::create(camera, "HARDv0"));
            a->addStream(stream);
            auto offer = wait([&](auto cb) { a->createOffer({}, cb); });
            if (!offer.first) error = "offer: " + offer.second;
            if (error.empty()) error = waitSet([&](auto cb) { a->setLocalDescription(*offer.first, cb); });
            SessionDescription forB = offer.first ? *offer.first : SessionDescription{};
            if (!row.remb) forB.sdp = std::regex_replace(forB.sdp, std::regex("a=rtcp-fb:\\d+ goog-remb\r\n"), "");
            if (error.empty()) error = waitSet([&](auto cb) { b->setRemoteDescription(forB, cb); });
            auto answer = error.empty() ? wait([&](auto cb) { b->createAnswer({}, cb); })
                                        : std::pair<std::optional<SessionDescription>, std::string>{};
            if (error.empty() && !answer.first) error = "answer: " + answer.second;
            if (error.empty()) error = waitSet([&](auto cb) { b->setLocalDescription(*answer.first, cb); });
            if (error.empty()) error = waitSet([&](auto cb) { a->setRemoteDescription(*answer.first, cb); });
        }
        MediaTransport* ta = a ? dynamic_cast<MediaTransport*>(a.get()) : nullptr;
        MediaTransport* tb = b ? dynamic_cast<MediaTransport*>(b.get()) : nullptr;
        if (error.empty()) {
            auto deadline = Clock::now() + kSetupWait;
            while ((!ta->srtpReady() || !tb->srtpReady()) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!ta->srtpReady() || !tb->srtpReady()) error = "no SRTP keys in time";
        }
        if (!error.empty()) {
            if (a) a->close();
            if (b) b->close();
            state.SkipWithError(error.c_str());
            return;
        }
        auto decodedNow = [&] { return tb->videoReceiveStats().value_or(VideoReceiveStats{}).framesDecoded; };
        auto sentNow = [&] { return ta->videoSendStats().value_or(VideoSendStats{}); };

        // The camera, and a watcher of b's decoded frames (the longest gap from `watchFrom` on).
        std::atomic<bool> running{true};
        std::atomic<int64_t> watchFrom{-1};
        std::atomic<int64_t> longestGap{0};
        std::thread cameraThread([&] {
            auto next = Clock::now();
            for (int i = 0; running.load(); ++i) {
                VideoFrame f;
                f.buffer = pictures[static_cast<size_t>(i) % pictures.size()];
                f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                camera->deliverFrame(f);
                next += std::chrono::microseconds(1000000 / kFps);
                std::this_thread::sleep_until(next);
            }
        });
        std::thread watcher([&] {
            auto ms = [] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); };
            uint64_t last = decodedNow();
            int64_t lastMs = -1;
            while (running.load()) {
                const int64_t from = watchFrom.load();
                if (from >= 0) {
                    if (lastMs < 0) lastMs = from;
                    const uint64_t n = decodedNow();
                    const int64_t now = ms();
                    if (n != last) {
                        longestGap = std::max<int64_t>(longestGap.load(), now - lastMs);
                        lastMs = now;
                        last = n;
                    }
                } else {
                    last = decodedNow();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
            if (lastMs >= 0) longestGap = std::max<int64_t>(longestGap.load(), ms() - lastMs);
        });

        std::this_thread::sleep_for(std::chrono::seconds(kCleanSeconds));  // video on the clean path
        const uint32_t seed = static_cast<uint32_t>(state.range(0)) + 1;
        if (impaired && row.firstCapKbps > 0) {
            impairment_testing::setImpairment(a, ImpairmentDirection::Outgoing, pathOf(row, row.firstCapKbps, seed));
            std::this_thread::sleep_for(std::chrono::seconds(kStepSeconds));
        }
        const auto s0 = sentNow();
        const uint64_t d0 = decodedNow();
        watchFrom = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        if (impaired) {
            impairment_testing::setImpairment(a, ImpairmentDirection::Outgoing, pathOf(row, row.capKbps, seed));
            impairment_testing::setImpairment(b, ImpairmentDirection::Outgoing, pathOf(row, 0, seed + 100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(kMeasuredSeconds));
        const auto s1 = sentNow();
        const uint64_t encoded = s1.framesEncoded - s0.framesEncoded;
        // What is on its way (in the queue or being repaired) lands within a second and a round trip.
        auto landBy = Clock::now() + std::chrono::milliseconds(1000 + 2 * row.delayMs);
        while (decodedNow() < d0 + encoded && Clock::now() < landBy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        running = false;
        cameraThread.join();
        watcher.join();
        const uint64_t decoded = std::min(decodedNow() - d0, encoded);

        state.counters["decoded"] = static_cast<double>(decoded);
        state.counters["encoded"] = static_cast<double>(encoded);
        state.counters["decoded_pct"] = encoded ? 100.0 * static_cast<double>(decoded) / static_cast<double>(encoded) : 0;
        state.counters["longest_gap_ms"] = static_cast<double>(longestGap.load());
        state.counters["target_kbps"] = s1.targetBitrateKbps;

        a->close();
        b->close();
        a.reset();
        b.reset();
        fa.reset();
        fb.reset();
        auto gone = Clock::now() + kSetupWait;
        while (NetworkThread::running() > 0 && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
// Each row impaired and clean; one call of about fifteen seconds per run.
BENCHMARK(HardPath)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->ArgNames({"row", "impaired"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
