// The public interface's password login beside the core's, against the same local server in the
// same run: QVClient::loginWithUsernamePassword to its return (its follow-ups included: stored
// credentials, device token, preload) and QVChatClient::login, in turn. Each login is followed by
// an untimed logout. Counters: the median of each and ratio = API median / core median; the
// target is at most 1.2.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/reachability.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvchatconfigs.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "tools/localserver/localserver.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kApp = "bench#login";

// After a logout the connection queue may still run the old link's receive slice (up to 1 s), and
// a login queued behind it waits for it; both benchmarks let it end before the next login.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

double medianOf(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Fixture {
    std::string folder;
    quorvel::localserver::LocalServer server;

    static quorvel::localserver::LocalServerOptions quietOptions() {
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        return options;
    }
    Fixture() : server(quietOptions()) {
        char pattern[] = "/tmp/lumatrine-login-bench-XXXXXX";
        folder = mkdtemp(pattern);
        quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");
        server.start();
        server.createAccount(kApp, "alice", "alice-pw");
        server.createAccount(kApp, "bob", "bob-pw");
    }
    ~Fixture() {
        server.stop();
        std::filesystem::remove_all(folder);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Always reachable, so the login's network check passes without a default route.
class Reachable : public quorvel::platform::ReachabilityFlagSource {
public:
    bool readFlags(uint32_t& flags) override {
        flags = quorvel::platform::kReachabilityReachable;
        return true;
    }
    bool startWatching(std::function<void()>) override { return true; }
    void stopWatching() override {}
};

std::unique_ptr<quorvel::QVChatClient> makeCoreClient(Fixture& f, quorvel::QVCallbackObserverHandle& handle) {
    std::filesystem::create_directories(f.folder + "/core");
    auto configs = std::make_shared<quorvel::QVChatConfigs>(f.folder + "/core", f.folder + "/core", kApp, 0);
    auto* p = configs->privateConfigs();
    p->enableDnsConfig = false;
    p->chatServer = f.server.host();
    p->chatPort = f.server.chatPort();
    p->restServer = f.server.restUrl();
    configs->deviceUUID = "bench-core";
    // The network source the client object installs (Wi-Fi), so that both logins take the same
    // road through the core and the ratio shows the interface's own work.
    configs->setNetCallback(std::make_shared<quorvel::QVNetCallback>(handle, [] { return 2; }));
    return quorvel::createDefaultChatClient(configs);
}

std::shared_ptr<QVClient> makeApiClient(Fixture& f) {
    auto options = QVOptions::init();
    options->setupAppkey(kApp);
    options->setWorkPath(f.folder + "/api");
    options->setEnableDnsConfig(false);
    options->setChatServer(f.server.host());
    options->setChatPort(f.server.chatPort());
    options->setRestServer(f.server.restUrl());
    options->setUsingHttps(false);
    options->setApnsCertName("bench-cert");
    auto client = qvsdk::QVClientSeam::makeClient();
    qvsdk::QVClientSeam::setReachability(*client,
                                         QVReachability::initWithReachabilityRef(std::make_shared<Reachable>()));
    client->initializeSDKWithOptions(options);
    return client;
}

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// One core login and one API login per iteration, in turn, so that both see the same load.
void BM_LoginApiBesideCore(benchmark::State& state) {
    Fixture& f = fixture();
    quorvel::QVCallbackObserverHandle handle;
    auto core = makeCoreClient(f, handle);
    auto api = makeApiClient(f);
    std::vector<double> coreSamples;
    std::vector<double> apiSamples;
    for (auto _ : state) {
        auto start = SteadyClock::now();
        auto coreError = core->login("bob", "bob-pw");
        coreSamples.push_back(msSince(start));
        state.PauseTiming();
        core->logout();
        settle();
        state.ResumeTiming();
        start = SteadyClock::now();
        auto apiError = api->loginWithUsernamePassword("alice", "alice-pw");
        apiSamples.push_back(msSince(start));
        state.PauseTiming();
        api->logout(false);
        settle();
        state.ResumeTiming();
        if ((coreError && coreError->mErrorCode != 0) || apiError) {
            state.SkipWithError("a login failed");
            break;
        }
    }
    const double coreMedian = medianOf(coreSamples);
    const double apiMedian = medianOf(apiSamples);
    state.counters["core_median_ms"] = coreMedian;
    state.counters["api_median_ms"] = apiMedian;
    if (coreMedian > 0) state.counters["ratio"] = apiMedian / coreMedian;
    std::printf("API login median %.2f ms, core login median %.2f ms, ratio %.2f\n", apiMedian, coreMedian,
                coreMedian > 0 ? apiMedian / coreMedian : 0.0);
}
BENCHMARK(BM_LoginApiBesideCore)->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace
