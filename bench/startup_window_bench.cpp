// The start-up window of a kept login: the client object's start-up (initializeSDKWithOptions)
// opens the kept user's store, and a send made before the automatic login has returned is stored
// in it before sendMessage returns. Against the local server, in process, with the user's store on
// the disk (not tmpfs: its syncs cost what they cost there).
//
// BM_SendInStartUpWindow/N: sendMessage of a text into a conversation of N stored texts while the
// automatic login of start-up is held queued (the window), beside the same send once that login
// has returned (outside it), 200 of each per N. Counters: window_median_us, outside_median_us,
// ratio = window ÷ outside (target at most 1.5, and flat in N), window_max_us.
//
// BM_InitWithKeptLogin/M: initializeSDKWithOptions with a kept login of a user whose store holds
// 1,000,000 texts, M = 0 for a store that is up to date, M = 1 for one whose indexes are still to
// be built (a file of an older version; the open builds them). Counters: init_median_ms, and
// first_send_median_ms: the first sendMessage in the window right after it (it waits for a store
// still being opened).
//
// BM_FirstSendsAfterStartUp/W: the first 20 sends in the window right after start-up, W = 0 for a
// store its last run closed, W = 1 for one whose last run left more in its write-ahead log than
// SQLite's automatic checkpoint lets stand (an exit without a close). Counters: init_median_ms,
// first_median_ms (the first send), longest_median_ms (the longest of the 20), each a median over
// the runs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ChatManager/QVChatManager.h"
#include "api/ChatManager/QVMessageBody.h"
#include "api/QVClient.h"
#include "api/QVClientDelegate.h"
#include "api/QVClientSeam.h"
#include "platform/dispatch.h"
#include "platform/reachability.h"
#include "platform/userdefaults.h"
#include "tools/localserver/localserver.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kApp = "bench#window";
constexpr int kSends = 200;
const long long kHeavyMessages = 1000000;

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double medianOf(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

bool eventually(const std::function<bool()>& condition, int seconds = 120) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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

class AutoLoginSeen : public QVClientDelegate {
public:
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError> error) override {
        std::lock_guard<std::mutex> g(mutex_);
        done_ = true;
        failed_ = error != nullptr;
    }
    bool done() {
        std::lock_guard<std::mutex> g(mutex_);
        return done_;
    }
    bool failed() {
        std::lock_guard<std::mutex> g(mutex_);
        return failed_;
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    bool failed_ = false;
};

// Keeps the global queue's run slots busy until opened: the automatic login of start-up, queued
// there, stays queued, and the client stays in its start-up window.
class GlobalQueueHold {
public:
    GlobalQueueHold() {
        const size_t slots = quorvel::platform::globalQueueRunLimit();
        for (size_t i = 0; i < 2 * slots; ++i) {
            quorvel::platform::DispatchQueue::global()->async([gate = gate_] { gate->pass(); });
        }
    }
    ~GlobalQueueHold() { gate_->openIt(); }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        void pass() {
            std::unique_lock<std::mutex> lock(mutex);
            opened.wait(lock, [&] { return open; });
        }
        void openIt() {
            std::lock_guard<std::mutex> g(mutex);
            open = true;
            opened.notify_all();
        }
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

bool execAll(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Appends `count` texts of conversation `peer` to the store file (half sent, half received).
bool fillConversation(sqlite3* db, const std::string& owner, const std::string& peer, long long count,
                      long long& serial) {
    bool ok = execAll(db, "BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO conversation (id, type, ext) VALUES (?, 0, '')", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, peer.c_str(), -1, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db,
                       "INSERT INTO message (msgid, msgtime, msgdirection, conversation, isread, isacked, isdelivered, "
                       "islistened, status, msgbody, msgtype, bodytype, servertime) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 2, "
                       "?, 0, 0, ?)",
                       -1, &s, nullptr);
    for (long long i = 0; ok && i < count; ++i, ++serial) {
        const std::string id = "stored" + std::to_string(serial);
        const bool sent = i % 2 == 0;
        const std::string body = std::string("{\"from\":\"") + (sent ? owner : peer) + "\",\"to\":\"" +
                                 (sent ? peer : owner) + "\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"message " +
                                 std::to_string(i) + " with a few words\"}]}";
        sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, 1600000000000LL + serial);
        sqlite3_bind_int(s, 3, sent ? 0 : 1);
        sqlite3_bind_text(s, 4, peer.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 5, i % 50 == 0 ? 0 : 1);  // a few unread
        sqlite3_bind_text(s, 6, body.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 7, 1600000000000LL + serial);
        ok = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    return ok && execAll(db, "COMMIT");
}

struct World {
    std::string folder;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    std::string aliceFile;
    std::string heavyFile;
    bool ok = false;

    World() {
        char pattern[] = "/var/tmp/lumatrine-window-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        folder = pattern;
        quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        if (!server->start()) return;
        for (const char* name : {"alice", "heavy", "p1000", "p10000", "p100000"}) {
            if (!server->createAccount(kApp, name, std::string(name) + "-pw")) return;
        }
        // A first login of each makes the store file.
        for (const char* name : {"alice", "heavy"}) {
            auto client = startClient();
            if (!client || client->loginWithUsernamePassword(name, std::string(name) + "-pw")) return;
            client->logout(false);
            endClient(client);
        }
        aliceFile = findFile("alice.db");
        heavyFile = findFile("heavy.db");
        if (aliceFile.empty() || heavyFile.empty()) return;
        long long serial = 0;
        sqlite3* db = nullptr;
        ok = sqlite3_open_v2(aliceFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        for (long long n : {1000LL, 10000LL, 100000LL}) {
            ok = ok && fillConversation(db, "alice", "p" + std::to_string(n), n, serial);
        }
        sqlite3_close_v2(db);
        db = nullptr;
        ok = ok && sqlite3_open_v2(heavyFile.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        for (int c = 0; ok && c < 1000; ++c) {
            ok = fillConversation(db, "heavy", "h" + std::to_string(c), kHeavyMessages / 1000, serial);
        }
        sqlite3_close_v2(db);
    }
    ~World() {
        if (server) server->stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    std::string findFile(const std::string& name) const {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder + "/work", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() == name) return it->path().string();
        }
        return std::string();
    }

    std::shared_ptr<QVOptions> options() const {
        auto options = QVOptions::init();
        options->setupAppkey(kApp);
        options->setWorkPath(folder + "/work");
        options->setEnableDnsConfig(false);
        options->setChatServer(server->host());
        options->setChatPort(server->chatPort());
        options->setRestServer(server->restUrl());
        options->setUsingHttps(false);
        options->setApnsCertName("bench-cert");
        options->setIsAutoLogin(true);
        return options;
    }

    std::shared_ptr<QVClient> makeClient() const {
        auto client = qvsdk::QVClientSeam::makeClient();
        qvsdk::QVClientSeam::setReachability(*client,
                                             QVReachability::initWithReachabilityRef(std::make_shared<Reachable>()));
        return client;
    }

    std::shared_ptr<QVClient> startClient() const {
        auto client = makeClient();
        if (client->initializeSDKWithOptions(options())) return nullptr;
        return client;
    }

    // Ends the client object without a logout (as an application's exit does): the login stays
    // kept for the next start.
    static void endClient(std::shared_ptr<QVClient>& client) {
        if (!client) return;
        eventually([&] { return client.use_count() == 1; });
        client.reset();
    }

    // Logs `name` in and ends the client without a logout: her login is kept.
    bool keepLogin(const std::string& name) const {
        auto client = startClient();
        if (!client) return false;
        // A kept login of another user starts at start-up: the logout ends it before this login.
        client->logout(false);
        client->options()->setIsAutoLogin(true);  // the logout switched it off
        if (client->loginWithUsernamePassword(name, name + "-pw")) return false;
        endClient(client);
        return true;
    }
};

World* gWorld = nullptr;

std::shared_ptr<QVMessage> textTo(const std::string& from, const std::string& to) {
    return QVMessage::initWithConversationID(to, from, to, QVTextMessageBody::initWithText("a text of a few words"),
                                             std::nullopt);
}

double sendOnce(QVClient& client, const std::string& from, const std::string& to) {
    auto message = textTo(from, to);
    auto chat = client.chatManager();
    const auto start = SteadyClock::now();
    chat->sendMessage(message, nullptr, nullptr);
    return msSince(start);
}

// Waits until the automatic login has reported.
bool settleAfterAutoLogin(AutoLoginSeen& seen) { return eventually([&] { return seen.done(); }); }

void BM_SendInStartUpWindow(benchmark::State& state) {
    World& w = *gWorld;
    if (!w.ok || !w.keepLogin("alice")) {
        state.SkipWithError("the world could not be made");
        return;
    }
    const std::string peer = "p" + std::to_string(state.range(0));
    std::vector<double> window;
    std::vector<double> outside;
    for (auto _ : state) {
        auto client = w.makeClient();
        auto seen = std::make_shared<AutoLoginSeen>();
        client->addDelegate(seen, nullptr);
        {
            GlobalQueueHold held;
            if (client->initializeSDKWithOptions(w.options()) || !client->isLoggedIn()) {
                state.SkipWithError("the start-up failed");
                return;
            }
            for (int i = 0; i < kSends; ++i) window.push_back(sendOnce(*client, "alice", peer) * 1000);
        }
        if (!settleAfterAutoLogin(*seen) || seen->failed()) {
            state.SkipWithError("the automatic login failed");
            return;
        }
        for (int i = 0; i < kSends; ++i) outside.push_back(sendOnce(*client, "alice", peer) * 1000);
        World::endClient(client);
    }
    const double windowMedian = medianOf(window);
    const double outsideMedian = medianOf(outside);
    state.counters["window_median_us"] = windowMedian;
    state.counters["outside_median_us"] = outsideMedian;
    state.counters["window_max_us"] = window.empty() ? 0 : *std::max_element(window.begin(), window.end());
    if (outsideMedian > 0) state.counters["ratio"] = windowMedian / outsideMedian;
    std::printf("conversation of %lld texts: a send in the start-up window %.1f us median, outside it %.1f us, "
                "ratio %.2f\n",
                static_cast<long long>(state.range(0)), windowMedian, outsideMedian,
                outsideMedian > 0 ? windowMedian / outsideMedian : 0.0);
}
BENCHMARK(BM_SendInStartUpWindow)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Drops the indexes a file of an older version lacks; the next open builds them.
bool dropIndexes(const std::string& file) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    ok = ok && execAll(db,
                       "DROP INDEX IF EXISTS message_msgtime_index; DROP INDEX IF EXISTS message_unread_index; "
                       "DROP INDEX IF EXISTS message_unfinished_index;");
    sqlite3_close_v2(db);
    return ok;
}

void BM_InitWithKeptLogin(benchmark::State& state) {
    World& w = *gWorld;
    const bool migrate = state.range(0) != 0;
    if (!w.ok || !w.keepLogin("heavy")) {
        state.SkipWithError("the world could not be made");
        return;
    }
    std::vector<double> init;
    std::vector<double> firstSend;
    for (auto _ : state) {
        state.PauseTiming();
        if (migrate && !dropIndexes(w.heavyFile)) {
            state.SkipWithError("the indexes could not be dropped");
            return;
        }
        auto client = w.makeClient();
        auto seen = std::make_shared<AutoLoginSeen>();
        client->addDelegate(seen, nullptr);
        state.ResumeTiming();
        {
            GlobalQueueHold held;
            const auto start = SteadyClock::now();
            auto error = client->initializeSDKWithOptions(w.options());
            init.push_back(msSince(start));
            if (error || !client->isLoggedIn()) {
                state.SkipWithError("the start-up failed");
                return;
            }
            firstSend.push_back(sendOnce(*client, "heavy", "h1"));
        }
        state.PauseTiming();
        if (!settleAfterAutoLogin(*seen) || seen->failed()) {
            state.SkipWithError("the automatic login failed");
            return;
        }
        World::endClient(client);
        state.ResumeTiming();
    }
    state.counters["init_median_ms"] = medianOf(init);
    state.counters["first_send_median_ms"] = medianOf(firstSend);
    std::printf("initializeSDKWithOptions with a kept login of 1,000,000 texts%s: %.2f ms median; the first send "
                "in the window after it %.2f ms median\n",
                migrate ? ", indexes to build" : "", medianOf(init), medianOf(firstSend));
}
BENCHMARK(BM_InitWithKeptLogin)->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Leaves every page of the message table in the file's write-ahead log, as a run that ended
// without closing the store does (SQLite checkpoints it at the close of the last connection
// otherwise). The update changes every row (SQLite writes no page whose rows stay the same); the
// flag it flips is read by nothing here.
bool leaveFullLog(const std::string& file) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK;
    ok = ok && execAll(db, "PRAGMA wal_autocheckpoint=0; UPDATE message SET isacked = 1 - isacked;");
    sqlite3_close_v2(db);
    return ok;
}

void BM_FirstSendsAfterStartUp(benchmark::State& state) {
    World& w = *gWorld;
    const bool fullLog = state.range(0) != 0;
    if (!w.ok || !w.keepLogin("alice")) {
        state.SkipWithError("the world could not be made");
        return;
    }
    std::vector<double> init;
    std::vector<double> first;
    std::vector<double> longest;
    for (auto _ : state) {
        state.PauseTiming();
        if (fullLog && !leaveFullLog(w.aliceFile)) {
            state.SkipWithError("the log could not be filled");
            return;
        }
        auto client = w.makeClient();
        auto seen = std::make_shared<AutoLoginSeen>();
        client->addDelegate(seen, nullptr);
        state.ResumeTiming();
        {
            GlobalQueueHold held;
            const auto start = SteadyClock::now();
            auto error = client->initializeSDKWithOptions(w.options());
            init.push_back(msSince(start));
            if (error || !client->isLoggedIn()) {
                state.SkipWithError("the start-up failed");
                return;
            }
            double most = 0;
            for (int i = 0; i < 20; ++i) {
                const double ms = sendOnce(*client, "alice", "p1000");
                if (i == 0) first.push_back(ms);
                most = std::max(most, ms);
            }
            longest.push_back(most);
        }
        state.PauseTiming();
        if (!settleAfterAutoLogin(*seen) || seen->failed()) {
            state.SkipWithError("the automatic login failed");
            return;
        }
        World::endClient(client);
        state.ResumeTiming();
    }
    state.counters["init_median_ms"] = medianOf(init);
    state.counters["first_median_ms"] = medianOf(first);
    state.counters["longest_median_ms"] = medianOf(longest);
    std::printf("start-up%s: initializeSDKWithOptions %.2f ms median; of the first 20 sends after it, the first "
                "%.2f ms median, the longest %.2f ms median\n",
                fullLog ? " (the last run's log past the automatic checkpoint)" : "", medianOf(init),
                medianOf(first), medianOf(longest));
}
BENCHMARK(BM_FirstSendsAfterStartUp)->Arg(0)->Arg(1)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    {
        World w;
        gWorld = &w;
        if (!w.ok) std::fprintf(stderr, "the world could not be made\n");
        benchmark::RunSpecifiedBenchmarks();
        gWorld = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
