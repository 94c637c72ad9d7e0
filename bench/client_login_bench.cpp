// The public interface's password login beside the core's, against the same local server in the
// same run: QVClient::loginWithUsernamePassword to its return (its follow-ups included: stored
// credentials, device token, preload) and QVChatClient::login, in turn. Each login is followed by
// an untimed logout. Counters: the median of each and ratio = API median / core median; the
// target is at most 1.2.
//
// BM_LoginWithMillionMessages: the same public login for a user whose store holds 1,000,000
// messages in 1,000 conversations (written into the file with direct SQL after a first login
// made it) beside the login of a user whose store is empty, in turn. Counters: empty_median_ms,
// million_median_ms, ratio = million ÷ empty (target at most 1.2); for the breakdown, the core's
// login of each user (untimed by the benchmark's clock): core_empty_median_ms,
// core_million_median_ms.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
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

// Writes `messages` message rows in 1,000 conversations (and their conversation rows) into the
// store file of a user, with direct SQL in one transaction.
bool fillStore(const std::string& file, int messages) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO conversation (id, type, ext) VALUES (?, 0, '')", -1, &s, nullptr);
    for (int c = 0; ok && c < 1000; ++c) {
        const std::string id = "peer" + std::to_string(c);
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db,
                       "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, isdelivered, "
                       "islistened, status, msgbody, msgtype, bodytype, servertime) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 2, "
                       "?, 0, 0, ?)",
                       -1, &s, nullptr);
    for (int i = 0; ok && i < messages; ++i) {
        const std::string id = "stored" + std::to_string(i);
        const std::string peer = "peer" + std::to_string(i % 1000);
        const bool sent = i % 2 == 0;
        const std::string body = std::string("{\"from\":\"") + (sent ? "heavy" : peer) + "\",\"to\":\"" +
                                 (sent ? peer : "heavy") + "\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"message " +
                                 std::to_string(i) + " with a few words\"}]}";
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, 1600000000000LL + i);
        sqlite3_bind_int(s, 3, sent ? 0 : 1);
        sqlite3_bind_text(s, 4, peer.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 5, i % 50 == 0 ? 0 : 1);  // a few unread
        sqlite3_bind_text(s, 6, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 7, 1600000000000LL + i);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close_v2(db);
    return ok;
}

std::string findFile(const std::string& folder, const std::string& name) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == name) return it->path().string();
    }
    return std::string();
}

void BM_LoginWithMillionMessages(benchmark::State& state) {
    Fixture& f = fixture();
    f.server.createAccount(kApp, "light", "light-pw");
    f.server.createAccount(kApp, "heavy", "heavy-pw");
    auto api = makeApiClient(f);
    // A first login of each makes its store file.
    for (const char* name : {"light", "heavy"}) {
        if (auto error = api->loginWithUsernamePassword(name, std::string(name) + "-pw")) {
            state.SkipWithError("the first login failed");
            return;
        }
        api->logout(false);
        settle();
    }
    const std::string heavyFile = findFile(f.folder + "/api", "heavy.db");
    if (heavyFile.empty() || !fillStore(heavyFile, 1000000)) {
        state.SkipWithError("the store could not be filled");
        return;
    }
    quorvel::QVChatClient* core = qvsdk::QVClientSeam::coreClient(*api);
    std::vector<double> emptySamples;
    std::vector<double> millionSamples;
    std::vector<double> coreEmptySamples;
    std::vector<double> coreMillionSamples;
    for (auto _ : state) {
        for (const char* name : {"light", "heavy"}) {
            const bool empty = name[0] == 'l';
            auto start = SteadyClock::now();
            auto error = api->loginWithUsernamePassword(name, std::string(name) + "-pw");
            (empty ? emptySamples : millionSamples).push_back(msSince(start));
            state.PauseTiming();
            api->logout(false);
            settle();
            // The core's login alone, for the breakdown.
            start = SteadyClock::now();
            auto coreError = core->login(name, std::string(name) + "-pw");
            (empty ? coreEmptySamples : coreMillionSamples).push_back(msSince(start));
            core->logout();
            settle();
            state.ResumeTiming();
            if (error || (coreError && coreError->mErrorCode != 0)) {
                state.SkipWithError("a login failed");
                return;
            }
        }
    }
    const double empty = medianOf(emptySamples);
    const double million = medianOf(millionSamples);
    state.counters["empty_median_ms"] = empty;
    state.counters["million_median_ms"] = million;
    if (empty > 0) state.counters["ratio"] = million / empty;
    const double coreEmpty = medianOf(coreEmptySamples);
    const double coreMillion = medianOf(coreMillionSamples);
    state.counters["core_empty_median_ms"] = coreEmpty;
    state.counters["core_million_median_ms"] = coreMillion;
    std::printf("API login median: %.2f ms with 1,000,000 stored messages, %.2f ms with none, ratio %.2f; core login "
                "%.2f and %.2f ms\n",
                million, empty, empty > 0 ? million / empty : 0.0, coreMillion, coreEmpty);
}
BENCHMARK(BM_LoginWithMillionMessages)->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace
