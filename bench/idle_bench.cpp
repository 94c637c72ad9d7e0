// Wake-ups of an idle client: a client object logged in on the local server (in this process)
// does nothing for a while; the kernel's context-switch counters of the library's threads (the
// local server's and the benchmark's own threads left out) count how often they woke. Beside it,
// the same count over a client object that never logged in. Counters: wake-ups per second of each,
// and the window's length; the threads that woke are printed by name.
//
// LUMATRINE_IDLE_SECONDS sets the window (default 10 s).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "api/QVClient.h"
#include "api/QVClientSeam.h"
#include "platform/reachability.h"
#include "platform/userdefaults.h"
#include "tests/support/thread_wakeups.h"
#include "tools/localserver/localserver.h"

namespace {

constexpr const char* kApp = "bench#idle";

double windowSeconds() {
    if (const char* given = std::getenv("LUMATRINE_IDLE_SECONDS")) {
        const double seconds = std::atof(given);
        if (seconds > 0) return seconds;
    }
    return 10;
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

struct Fixture {
    std::string folder;
    quorvel::localserver::LocalServer server;
    // Threads that ran before the client existed: the benchmark's and the local server's.
    std::set<pid_t> foreign;

    static quorvel::localserver::LocalServerOptions quietOptions() {
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        return options;
    }
    Fixture() : server(quietOptions()) {
        char pattern[] = "/tmp/lumatrine-idle-bench-XXXXXX";
        folder = mkdtemp(pattern);
        quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");
        server.start();
        server.createAccount(kApp, "alice", "alice-pw");
        for (const auto& [tid, counters] : threadwakeups::sampleThreads()) foreign.insert(tid);
    }
    ~Fixture() {
        server.stop();
        std::filesystem::remove_all(folder);
    }

    bool counted(pid_t tid, const std::string& name) const {
        // The local server's connection threads are named lsrv-*.
        return foreign.count(tid) == 0 && name.rfind("lsrv-", 0) != 0;
    }
};

std::shared_ptr<QVClient> makeClient(Fixture& f, const std::string& work) {
    auto options = QVOptions::init();
    options->setupAppkey(kApp);
    options->setWorkPath(f.folder + "/" + work);
    options->setEnableDnsConfig(false);
    options->setChatServer(f.server.host());
    options->setChatPort(f.server.chatPort());
    options->setRestServer(f.server.restUrl());
    options->setUsingHttps(false);
    auto client = qvsdk::QVClientSeam::makeClient();
    qvsdk::QVClientSeam::setReachability(*client,
                                         QVReachability::initWithReachabilityRef(std::make_shared<Reachable>()));
    client->initializeSDKWithOptions(options);
    return client;
}

// Wake-ups per second over the window, printed by thread.
double measureIdle(Fixture& f, const char* label, double seconds) {
    const auto before = threadwakeups::sampleThreads();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = threadwakeups::sampleThreads();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto byName = threadwakeups::wakeupsBetween(
        before, after, [&](pid_t tid, const std::string& name) { return f.counted(tid, name); });
    const double perSecond = static_cast<double>(threadwakeups::total(byName)) / elapsed;
    std::printf("%s: %.2f wake-ups/s over %.1f s (%s)\n", label, perSecond, elapsed,
                threadwakeups::describe(byName).c_str());
    return perSecond;
}

void BM_IdleWakeups(benchmark::State& state) {
    Fixture f;
    const double seconds = windowSeconds();
    double neverLoggedIn = 0;
    double loggedIn = 0;
    for (auto _ : state) {
        auto fresh = makeClient(f, "fresh");
        neverLoggedIn = measureIdle(f, "client never logged in", seconds);
        auto client = makeClient(f, "alice");
        if (client->loginWithUsernamePassword("alice", "alice-pw")) {
            state.SkipWithError("the login failed");
            break;
        }
        // The login's follow-ups (preload, device token, roster) are done before the window.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        loggedIn = measureIdle(f, "logged-in client", seconds);
        client->logout(false);
    }
    state.counters["logged_in_wakeups_per_s"] = loggedIn;
    state.counters["never_logged_in_wakeups_per_s"] = neverLoggedIn;
    state.counters["window_s"] = seconds;
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
