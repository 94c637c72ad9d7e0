// A publish, subscribe, unsubscribe and unpublish cycle in a conference through the public
// conference manager, beside the same cycle through the media manager on the same conference's
// session, alternating in one run against the local server with real media (both in this
// process). The subscription is to a virtual member's stream; each step ends when its completion
// arrives (the conference manager's on the main queue, the media manager's where it calls back):
// that is when the signalling layer took the request, not when media flows, so the figures are
// the cost of the requests through each interface. The unpublish is in both cycles so that the
// next one publishes afresh.
// Counters: api_median_ms and raw_median_ms per cycle; ratio = api / raw (goal: at most 1.2).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/Call/ConferenceManager/Conference/QVCallConference.h"
#include "api/Call/ConferenceManager/QVConferenceManager.h"
#include "api/QVClient.h"
#include "media/rtc/QVCallRemoteView.h"
#include "media/session/QVMediaManager.h"
#include "tools/localserver/confservice.h"
#include "tools/localserver/localserver.h"
#include "tools/localserver/media/confenginemedia.h"

namespace {

using CycleClock = std::chrono::steady_clock;
constexpr const char* kCycleApp = "bench#confcycle";
// Generous: every wait ends at its completion.
constexpr auto kCycleWait = std::chrono::seconds(60);

// One completion awaited on the benchmark's thread.
template <class T>
class CycleResult {
public:
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
        cv_.notify_all();
    }
    std::optional<T> wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, kCycleWait, [&] { return value_.has_value(); });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// Keeps the first stream of the virtual member.
class CycleStreams : public QVConferenceManagerDelegate {
public:
    void streamDidUpdateAddStream(std::shared_ptr<QVCallConference>, std::shared_ptr<QVCallStream> stream) override {
        if (stream->memberName().find("painter") != std::string::npos) streamId.set(stream->streamId());
    }
    CycleResult<std::string> streamId;
};

double cycleMedianMs(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Empty on success, else what failed.
using CycleStep = std::function<std::string()>;

std::string apiCycle(IQVConferenceManager& manager, const std::shared_ptr<QVCallConference>& conference,
                     const std::string& streamId) {
    auto param = QVStreamParam::initWithStreamName("camera");
    param->enableVideo = true;
    CycleResult<std::pair<std::string, int>> published;
    manager.publishConference(conference, param, [&](const std::string& id, std::shared_ptr<QVError> e) {
        published.set({id, e ? e->code() : 0});
    });
    auto p = published.wait();
    if (!p || p->second != 0) return "api publish";
    const auto step = [&](const std::function<void(QVConferenceErrorCompletion)>& start) {
        CycleResult<int> done;
        start([&](std::shared_ptr<QVError> e) { done.set(e ? e->code() : 0); });
        auto r = done.wait();
        return r && *r == 0;
    };
    auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
    if (!step([&](auto c) { manager.subscribeConference(conference, streamId, view, c); })) return "api subscribe";
    if (!step([&](auto c) { manager.unsubscribeConference(conference, streamId, c); })) return "api unsubscribe";
    if (!step([&](auto c) { manager.unpublishConference(conference, p->first, c); })) return "api unpublish";
    return {};
}

std::string rawCycle(const std::shared_ptr<QVMediaSession>& session, const std::string& streamId) {
    auto media = QVMediaManager::sharedManager();
    auto param = QVStreamParam::initWithStreamName("camera");
    param->enableVideo = true;
    const auto step = [&](const std::function<void(QVMediaDone)>& start, std::string* id) {
        CycleResult<std::pair<std::string, int>> done;
        start([&](const QVMediaObject& result, const std::shared_ptr<QVMediaError>& e) {
            const auto* text = std::get_if<std::string>(&result);
            done.set({text ? *text : std::string(), e ? e->code() : 0});
        });
        auto r = done.wait();
        if (r && id) *id = r->first;
        return r && r->second == 0;
    };
    std::string publishId;
    if (!step([&](QVMediaDone d) { media->publish(session, QVConferenceManager::_toMediaConfig(param), d); }, &publishId))
        return "raw publish";
    auto view = quorvel::media::QVCallRemoteView::initWithFrame(quorvel::media::Rect{{0, 0}, {320, 240}});
    if (!step([&](QVMediaDone d) { media->subscribe(session, streamId, view, d); }, nullptr)) return "raw subscribe";
    if (!step([&](QVMediaDone d) { media->unsubscribe(session, streamId, d); }, nullptr)) return "raw unsubscribe";
    if (!step([&](QVMediaDone d) { media->unpublish(session, publishId, d); }, nullptr)) return "raw unpublish";
    return {};
}

void BM_ConferenceCycle(benchmark::State& state) {
    const std::string folder =
        (std::filesystem::temp_directory_path() / ("lumatrine-confcycle-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(folder + "/config");
    ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);

    quorvel::localserver::LocalServerOptions serverOptions;
    serverOptions.logSink = [](const std::string&) {};
    quorvel::localserver::LocalServer server(serverOptions);
    quorvel::localserver::ConfEngineMediaOptions mediaOptions;
    mediaOptions.localAddresses = quorvel::localserver::confMediaAddressesFor(serverOptions.host);
    auto serverMedia = quorvel::localserver::ConfEngineMedia::create(mediaOptions);
    if (!serverMedia) {
        state.SkipWithError("no media side");
        return;
    }
    server.conf().setMedia(serverMedia);
    // The first conference created on a fresh server is confr-1.
    if (!server.start() || !server.createAccount(kCycleApp, "alice", "alice-pw") ||
        server.conf().addVirtualMember("confr-1", "painter").empty()) {
        state.SkipWithError("local server not started");
        serverMedia->shutdown();
        return;
    }
    auto options = QVOptions::optionsWithAppkey(kCycleApp);
    options->setWorkPath(folder + "/work");
    options->setEnableDnsConfig(false);
    options->setChatServer(server.host());
    options->setChatPort(server.chatPort());
    options->setRestServer(server.restUrl());
    options->setUsingHttps(false);  // the local server on loopback
    options->setIsAutoLogin(false);
    auto client = QVClient::sharedClient();
    std::string error;
    if (client->initializeSDKWithOptions(options) || client->loginWithUsernamePassword("alice", "alice-pw")) {
        error = "login";
    }
    auto manager = error.empty() ? client->conferenceManager() : nullptr;
    auto streams = std::make_shared<CycleStreams>();
    std::shared_ptr<QVCallConference> conference;
    std::string streamId;
    if (manager) {
        manager->addDelegate(streams, nullptr);
        CycleResult<std::shared_ptr<QVCallConference>> created;
        manager->createAndJoinConferenceWithType(10, "", [&](std::shared_ptr<QVCallConference> c, const std::string&,
                                                             std::shared_ptr<QVError> e) { created.set(e ? nullptr : c); });
        conference = created.wait().value_or(nullptr);
        streamId = conference ? streams->streamId.wait().value_or("") : "";
        if (streamId.empty()) error = "conference";
    } else if (error.empty()) {
        error = "no conference manager";
    }

    std::vector<double> api, raw;
    for (auto _ : state) {
        if (!error.empty()) break;
        // The two interfaces take turns going first.
        const auto timed = [&](bool throughApi) {
            const auto t0 = CycleClock::now();
            if (error.empty()) {
                error = throughApi ? apiCycle(*manager, conference, streamId)
                                   : rawCycle(conference->getMediaSession(), streamId);
            }
            (throughApi ? api : raw).push_back(std::chrono::duration<double, std::milli>(CycleClock::now() - t0).count());
        };
        const bool apiFirst = api.size() % 2 == 0;
        timed(apiFirst);
        timed(!apiFirst);
    }
    if (manager && conference) {
        CycleResult<int> left;
        manager->leaveConference(conference, [&](std::shared_ptr<QVError>) { left.set(0); });
        left.wait();
    }
    if (manager) manager->removeDelegate(streams);
    client->logout(true);
    server.stop();
    serverMedia->shutdown();
    std::filesystem::remove_all(folder);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double apiMs = cycleMedianMs(api), rawMs = cycleMedianMs(raw);
    state.counters["api_median_ms"] = apiMs;
    state.counters["raw_median_ms"] = rawMs;
    state.counters["ratio"] = rawMs > 0 ? apiMs / rawMs : 0;
}
BENCHMARK(BM_ConferenceCycle)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
