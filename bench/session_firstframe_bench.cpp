// Join to the first subscribed picture through the media manager, beside two engine peers set up
// directly to their first picture, in the same run.
//
// Manager path: the local server with real media and a virtual member (320x240 at 15 fps); the
// manager on the real engine (ICE on 127.0.0.1) joins without a publication, subscribes the
// virtual member's stream to a remote view as soon as the join completes, and the time runs from
// the join call to the first picture the view counts.
// Direct path: two engine peer connections on 127.0.0.1, a's camera fed the same pattern at the
// same rate; the time runs from making the two peers (their factories made before) to b's first
// rendered picture.
// Each path runs kRounds times, alternating; counters: manager_ms and direct_ms (medians) and
// ratio (manager_ms / direct_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ice/networkthread.h"
#include "engine/pc/enginepeerconnection.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/rtc/QVRtcConnection.h"
#include "media/session/QVMediaManager.h"
#include "media/session/qvmediamanagerseam.h"
#include "platform/reachability.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/media/confenginemedia.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr auto kStepWait = std::chrono::seconds(30);
constexpr int kW = 320, kH = 240, kFps = 15;

class SteadyFlagSource : public platform::ReachabilityFlagSource {
public:
    bool readFlags(uint32_t& flags) override {
        flags = platform::kReachabilityReachable;
        return true;
    }
    bool startWatching(std::function<void()>) override { return true; }
    void stopWatching() override {}
};

std::shared_ptr<engine::PeerConnectionFactory> gManagerFactory;

void setUpManagerGlobals() {
    static bool done = false;
    if (done) return;
    done = true;
    const auto dir = std::filesystem::temp_directory_path() / ("session_firstframe_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    media::QVRtcConnection::setWorkingDirForInit(dir.string());
    engine::EngineFactoryOptions options;
    options.localAddresses = {"127.0.0.1"};
    gManagerFactory = engine::EnginePeerConnectionFactory::create(options);
    media::QVRtcConnection::setFactoryMaker([] { return gManagerFactory; });
    platform::setReachabilityFlagSourceFactory([] { return std::make_shared<SteadyFlagSource>(); });
    mediasession::setOnlyLoopbackProbeForTesting([] { return false; });
}

// The result of one completion, waited for.
struct DoneWait {
    std::shared_ptr<std::promise<int32_t>> promise = std::make_shared<std::promise<int32_t>>();
    std::future<int32_t> future = promise->get_future();
    QVMediaDone fn() {
        auto p = promise;
        return [p](const QVMediaObject&, const std::shared_ptr<QVMediaError>& error) {
            try {
                p->set_value(error ? error->code() : 0);
            } catch (const std::future_error&) {
            }
        };
    }
    bool ok() { return future.wait_for(kStepWait) == std::future_status::ready && future.get() == 0; }
};

// Milliseconds from the join to the first subscribed picture; negative on failure (`error` says why).
double managerRound(std::string& error) {
    localserver::LocalServerOptions serverOptions;
    serverOptions.logSink = [](const std::string&) {};
    auto server = std::make_unique<localserver::LocalServer>(serverOptions);
    auto confMedia = localserver::ConfEngineMedia::create({}, &error);
    if (!confMedia) return -1;
    server->conf().setMedia(confMedia);
    if (!server->start(&error)) return -1;
    std::string vmStream;
    const std::string confrId = "bench-ff";
    if (server->conf().addVirtualMember(confrId, "robot", &vmStream).empty()) {
        error = "no virtual member";
        return -1;
    }
    const std::string ticket = server->conf().issueTicket(confrId, "alice");
    auto manager = QVMediaManager::sharedManager();
    auto session = manager->newSessionWithTicket(ticket, "alice-nick", "", std::weak_ptr<QVMediaSessionDelegate>(), nullptr);
    auto view = media::QVCallRemoteView::initWithFrame(media::Rect{{0, 0}, {kW, kH}});
    double ms = -1;
    if (!session) {
        error = "no session";
    } else {
        const auto start = Clock::now();
        DoneWait joined, subscribed;
        manager->join(session, nullptr, joined.fn());
        if (!joined.ok()) {
            error = "join failed";
        } else {
            manager->subscribe(session, vmStream, view, subscribed.fn());
            if (!subscribed.ok()) {
                error = "subscribe failed";
            } else {
                // Polls the view's frame counter (no event tells of a picture shown).
                while (view->recvFrameCount() == 0 && Clock::now() - start < kStepWait)
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                if (view->recvFrameCount() > 0)
                    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                else
                    error = "no picture reached the view";
            }
        }
        DoneWait exited;
        manager->exit(session, exited.fn());
        exited.ok();
    }
    session.reset();
    manager.reset();
    mediasession::resetSharedManagerForTesting();
    server->stop();
    confMedia->shutdown();
    return ms;
}

template <class F>
std::optional<engine::SessionDescription> awaitDesc(F start, std::string& error) {
    std::promise<std::pair<std::optional<engine::SessionDescription>, std::string>> p;
    auto f = p.get_future();
    auto shared = std::make_shared<decltype(p)>(std::move(p));
    start([shared](std::optional<engine::SessionDescription> d, std::string e) {
        try {
            shared->set_value({std::move(d), std::move(e)});
        } catch (const std::future_error&) {
        }
    });
    if (f.wait_for(kStepWait) != std::future_status::ready) {
        error = "no description in time";
        return std::nullopt;
    }
    auto r = f.get();
    error = r.second;
    return r.first;
}

std::string awaitSetDesc(const std::function<void(engine::SetDescriptionCallback)>& start) {
    std::string error;
    awaitDesc([&](auto cb) { start([cb](std::string e) { cb(std::nullopt, std::move(e)); }); }, error);
    return error;
}

class DirectObserver : public engine::PeerConnectionObserver {
public:
    std::weak_ptr<engine::PeerConnection> peer;
    void onIceCandidate(const engine::IceCandidate& c) override {
        if (auto p = peer.lock()) p->addIceCandidate(c);
    }
    void onAddedStream(std::shared_ptr<engine::MediaStream> stream) override {
        std::lock_guard<std::mutex> lock(mutex_);
        added_.push_back(std::move(stream));
        cv_.notify_all();
    }
    std::shared_ptr<engine::VideoTrack> waitVideoTrack() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kStepWait, [&] { return !added_.empty(); });
        if (added_.empty() || added_[0]->videoTracks().empty()) return nullptr;
        return added_[0]->videoTracks()[0];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<engine::MediaStream>> added_;
};

class FirstFrameRenderer : public engine::VideoRenderer {
public:
    void renderFrame(const engine::VideoFrame&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seen_) at_ = Clock::now();
        seen_ = true;
        cv_.notify_all();
    }
    std::optional<Clock::time_point> wait(std::chrono::milliseconds ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, ms, [&] { return seen_; })) return std::nullopt;
        return at_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool seen_ = false;
    Clock::time_point at_;
};

// Milliseconds from the peers' creation to b's first picture; negative on failure.
double directRound(std::string& error) {
    engine::EngineFactoryOptions options{{"127.0.0.1"}, [] { return false; }, nullptr, false};
    auto fa = engine::EnginePeerConnectionFactory::create(options);
    auto fb = engine::EnginePeerConnectionFactory::create(options);
    // The manager's factory is made once before its rounds: the factories here are not timed either.
    const auto start = Clock::now();
    auto oa = std::make_shared<DirectObserver>(), ob = std::make_shared<DirectObserver>();
    auto camera = std::make_shared<engine::VideoSource>();
    auto renderer = std::make_shared<FirstFrameRenderer>();
    std::shared_ptr<engine::PeerConnection> a, b;
    std::shared_ptr<engine::VideoTrack> remote;
    std::atomic<bool> stop{false};
    // The camera at the virtual member's rate, from the start as a capturer would be.
    std::thread feeder([&] {
        int index = 0;
        auto next = Clock::now();
        while (!stop.load()) {
            engine::VideoFrame f;
            f.buffer = localserver::makePatternFrame(kW, kH, index++);
            f.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            camera->deliverFrame(f);
            next += std::chrono::milliseconds(1000 / kFps);
            if (renderer->wait(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()))) break;
        }
    });
    double ms = -1;
    [&] {
        if (fa) a = fa->createPeerConnection({}, {}, oa);
        if (fb) b = fb->createPeerConnection({}, {}, ob);
        if (!a || !b) {
            error = "peer connections not available";
            return;
        }
        oa->peer = b;
        ob->peer = a;
        auto stream = engine::MediaStream::create("ARDAMS");
        stream->addVideoTrack(engine::VideoTrack::create(camera, "ARDAMSv0"));
        a->addStream(stream);
        auto offer = awaitDesc([&](auto cb) { a->createOffer({}, cb); }, error);
        if (!offer) return;
        error = awaitSetDesc([&](auto cb) { a->setLocalDescription(*offer, cb); });
        if (error.empty()) error = awaitSetDesc([&](auto cb) { b->setRemoteDescription(*offer, cb); });
        if (!error.empty()) return;
        auto answer = awaitDesc([&](auto cb) { b->createAnswer({}, cb); }, error);
        if (!answer) return;
        error = awaitSetDesc([&](auto cb) { b->setLocalDescription(*answer, cb); });
        if (error.empty()) error = awaitSetDesc([&](auto cb) { a->setRemoteDescription(*answer, cb); });
        if (!error.empty()) return;
        remote = ob->waitVideoTrack();
        if (!remote) {
            error = "no remote video track";
            return;
        }
        remote->addRenderer(renderer);
        auto first = renderer->wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStepWait));
        if (first)
            ms = std::chrono::duration<double, std::milli>(*first - start).count();
        else
            error = "no picture reached the renderer";
    }();
    stop.store(true);
    feeder.join();
    if (remote) remote->removeRenderer(renderer);
    if (a) a->close();
    if (b) b->close();
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void SessionJoinToFirstSubscribedFrame(benchmark::State& state) {
    setUpManagerGlobals();
    std::vector<double> viaManager, direct;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::string error;
            const double m = managerRound(error);
            if (m < 0) {
                state.SkipWithError(("manager: " + error).c_str());
                return;
            }
            viaManager.push_back(m);
            const double d = directRound(error);
            if (d < 0) {
                state.SkipWithError(("direct: " + error).c_str());
                return;
            }
            direct.push_back(d);
        }
    }
    const double m = median(viaManager), d = median(direct);
    state.counters["manager_ms"] = m;
    state.counters["direct_ms"] = d;
    state.counters["ratio"] = d > 0 ? m / d : 0;
}
// One iteration: kRounds of each path, alternating.
BENCHMARK(SessionJoinToFirstSubscribedFrame)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
