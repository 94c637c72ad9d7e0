// The user's store in a burst of texts, against the local server in process, with the store on the
// disk (not tmpfs: its syncs cost what they cost there). Every burst goes to a receiver of its own,
// who never reads: the server's queue of one user is bounded.
//
// BM_SendBurst/N: alice (a user of her own per N) logs in and sends N texts back to back from one
// thread, each send's completion counted; then the size of her store's write-ahead log (the file
// keeps the largest size it reached until the store closes), and the logout, timed. Then she logs
// in again and sends until her log holds about 3 MB, and the client ends without a logout while
// the log is left as it is (as a process killed then leaves it: the bench holds the file open
// through a connection of its own, so that the client's close is not the file's last and does not
// copy the log away, and closes that one without a checkpoint). The next client object's
// initializeSDKWithOptions with her kept login, timed, opens the store with that log; then she
// sends N texts back to back again, and her log is measured once more. Counters: wal_mb,
// logout_ms, left_mb (the log the exit left), next_init_ms, after_start_mb (the log after the burst
// that followed the start), send_median_us (the time sendMessage blocks its caller in the first
// burst), each a median over the iterations.
//
// BM_ReceiveBacklog/N: N texts wait on the server for a user of her own, who logs in and receives
// them with the login's first sync, stored page by page. Counter: wal_mb once every text has been
// heard of.
//
// Syncs per send: run a burst alone under strace (the figure includes one login and one logout):
//   strace -f -c -e trace=fdatasync,fsync build/bench/wal_burst_bench --benchmark_filter='BM_SendBurst/2000'
// A slow disk (every sync 300 ms longer): preload bench/slow_sync.c, built as its head says.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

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
#include "platform/reachability.h"
#include "platform/userdefaults.h"
#include "tools/localserver/localserver.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr const char* kApp = "bench#walburst";

double msSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double medianOf(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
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

// A count that completions and events raise, and a wait for it.
class Counter : public QVChatManagerDelegate, public QVClientDelegate {
public:
    void add(int n = 1) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            count_ += n;
        }
        changed_.notify_all();
    }
    bool waitFor(int atLeast, int seconds = 300) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return count_ >= atLeast; });
    }
    void messagesDidReceive(const MessageList& messages) override { add(static_cast<int>(messages.size())); }
    void autoLoginDidCompleteWithError(std::shared_ptr<QVError>) override { add(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

struct World {
    std::string folder;
    std::unique_ptr<quorvel::localserver::LocalServer> server;
    bool ok = false;

    World() {
        char pattern[] = "/var/tmp/lumatrine-walburst-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        folder = pattern;
        quorvel::platform::UserDefaults::setStandardDirectory(folder + "/defaults");
        quorvel::localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<quorvel::localserver::LocalServer>(options);
        ok = server->start() && server->createAccount(kApp, "bob", "pw");
    }
    ~World() {
        if (server) server->stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // The path of `user`'s store; empty when there is none.
    std::string storeOf(const std::string& user) const {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder + "/work", ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() == user + ".db") return it->path().string();
        }
        return std::string();
    }

    long long logSize(const std::string& user) const {
        const std::string store = storeOf(user);
        struct stat st;
        if (store.empty() || ::stat((store + "-wal").c_str(), &st) != 0) return -1;
        return static_cast<long long>(st.st_size);
    }

    // A receiver of its own for the next burst.
    std::string freshReceiver() {
        const std::string name = "bob" + std::to_string(++receivers);
        return server->createAccount(kApp, name, "pw") ? name : std::string();
    }
    int receivers = 0;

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

    // Ends the client object without a logout (as an application's exit does).
    static void endClient(std::shared_ptr<QVClient>& client) {
        if (!client) return;
        const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
        while (client.use_count() > 1 && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        client.reset();
    }

    // A logged-in client of `user` (a kept login of another user is logged out first).
    std::shared_ptr<QVClient> loggedIn(const std::string& user) const {
        auto client = makeClient();
        if (client->initializeSDKWithOptions(options())) return nullptr;
        if (client->isLoggedIn()) client->logout(false);
        client->options()->setIsAutoLogin(true);  // the logout switched it off
        if (client->loginWithUsernamePassword(user, "pw")) return nullptr;
        return client;
    }

    // Sends `to` `n` texts back to back and waits for every completion; false when one failed or
    // there is no receiver. With `untilLogBytes`, stops early once the sender's log file holds
    // that many bytes after a send returned (and every answer came).
    bool burst(QVClient& client, const std::string& from, const std::string& to, int n,
               std::vector<double>* returns = nullptr, long long untilLogBytes = 0) const {
        if (to.empty()) return false;
        auto done = std::make_shared<Counter>();
        auto failed = std::make_shared<Counter>();
        int sent = 0;
        for (int i = 0; i < n; ++i) {
            auto text = QVMessage::initWithConversationID(
                to, from, to, QVTextMessageBody::initWithText("a text of a few words " + std::to_string(i)),
                std::nullopt);
            const auto start = SteadyClock::now();
            client.chatManager()->sendMessage(text, nullptr,
                                              [done, failed](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                                                  if (e) failed->add();
                                                  done->add();
                                              });
            if (returns) returns->push_back(msSince(start) * 1000);
            ++sent;
            if (untilLogBytes <= 0) continue;
            // Past half of it, each send's answer is waited for, so that no answer still to be
            // stored takes the log past the checkpoint once the burst stops.
            const long long size = logSize(from);
            if (size >= untilLogBytes / 2 && !done->waitFor(sent)) return false;
            if (size >= untilLogBytes) break;
        }
        return done->waitFor(sent) && !failed->waitFor(1, 0);
    }

    // Ends the client without a logout and leaves its store's log as it is: a connection of the
    // bench's own holds the file while the client closes it, and closes it without a checkpoint.
    bool endLeavingTheLog(std::shared_ptr<QVClient>& client, const std::string& user) const {
        const std::string store = storeOf(user);
        sqlite3* db = nullptr;
        bool ok = !store.empty() && sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        ok = ok && sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) == SQLITE_OK;
        // A read opens the log, which the connection then holds.
        ok = ok && sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1;", nullptr, nullptr, nullptr) == SQLITE_OK;
        endClient(client);
        if (db) sqlite3_close_v2(db);
        return ok;
    }
};

World* gWorld = nullptr;

// The log a burst leaves when its process ends: about three quarters of the pages at which the
// store checkpoints.
constexpr long long kLeftLogBytes = 3000000;

void BM_SendBurst(benchmark::State& state) {
    World& w = *gWorld;
    const int n = static_cast<int>(state.range(0));
    const std::string user = "alice" + std::to_string(n);
    if (!w.ok || !w.server->createAccount(kApp, user, "pw")) {
        state.SkipWithError("the world could not be made");
        return;
    }
    std::vector<double> wal, logout, left, init, after, returns;
    for (auto _ : state) {
        auto client = w.loggedIn(user);
        if (!client || !w.burst(*client, user, w.freshReceiver(), n, &returns)) {
            state.SkipWithError("the burst failed");
            return;
        }
        wal.push_back(static_cast<double>(w.logSize(user)) / 1e6);
        auto start = SteadyClock::now();
        client->logout(false);
        logout.push_back(msSince(start));
        World::endClient(client);

        // Sends until the log holds about 3 MB, then an exit without a logout that leaves it.
        client = w.loggedIn(user);
        if (!client || !w.burst(*client, user, w.freshReceiver(), n, nullptr, kLeftLogBytes) ||
            !w.endLeavingTheLog(client, user)) {
            state.SkipWithError("the burst before the exit failed");
            return;
        }
        left.push_back(static_cast<double>(w.logSize(user)) / 1e6);
        client = w.makeClient();
        auto seen = std::make_shared<Counter>();
        client->addDelegate(seen, nullptr);
        start = SteadyClock::now();
        auto error = client->initializeSDKWithOptions(w.options());
        init.push_back(msSince(start));
        if (error || !seen->waitFor(1) || !client->isLoggedIn()) {
            state.SkipWithError("the next start-up failed");
            return;
        }
        if (!w.burst(*client, user, w.freshReceiver(), n)) {
            state.SkipWithError("the burst after the start failed");
            return;
        }
        after.push_back(static_cast<double>(w.logSize(user)) / 1e6);
        client->logout(false);
        World::endClient(client);
    }
    state.counters["wal_mb"] = medianOf(wal);
    state.counters["logout_ms"] = medianOf(logout);
    state.counters["left_mb"] = medianOf(left);
    state.counters["next_init_ms"] = medianOf(init);
    state.counters["after_start_mb"] = medianOf(after);
    state.counters["send_median_us"] = medianOf(returns);
    std::printf("burst of %d sends: log %.2f MB, logout %.1f ms; an exit left %.2f MB, the next "
                "initializeSDKWithOptions %.1f ms, the log after %d more sends %.2f MB; sendMessage returns in %.1f us "
                "(medians)\n",
                n, medianOf(wal), medianOf(logout), medianOf(left), medianOf(init), n, medianOf(after),
                medianOf(returns));
    std::fflush(stdout);
}
BENCHMARK(BM_SendBurst)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendBurst)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveBacklog(benchmark::State& state) {
    World& w = *gWorld;
    const int n = static_cast<int>(state.range(0));
    std::vector<double> wal;
    int round = 0;
    for (auto _ : state) {
        const std::string user = "carol" + std::to_string(n) + "r" + std::to_string(round++);
        if (!w.ok || !w.server->createAccount(kApp, user, "pw")) {
            state.SkipWithError("the world could not be made");
            return;
        }
        // The sender's store is bob's; the receiver's texts wait on the server.
        auto sender = w.loggedIn("bob");
        bool sent = sender != nullptr;
        for (int i = 0; sent && i < n; i += 500) {
            auto done = std::make_shared<Counter>();
            const int page = std::min(500, n - i);
            for (int k = 0; k < page; ++k) {
                auto text = QVMessage::initWithConversationID(
                    user, "bob", user, QVTextMessageBody::initWithText("a text of a few words " + std::to_string(i + k)),
                    std::nullopt);
                sender->chatManager()->sendMessage(text, nullptr, [done](std::shared_ptr<QVMessage>, std::shared_ptr<QVError>) {
                    done->add();
                });
            }
            sent = done->waitFor(page);
        }
        if (sender) sender->logout(false);
        World::endClient(sender);
        if (!sent) {
            state.SkipWithError("the backlog could not be sent");
            return;
        }
        auto client = w.makeClient();
        if (client->initializeSDKWithOptions(w.options())) {
            state.SkipWithError("the start-up failed");
            return;
        }
        if (client->isLoggedIn()) client->logout(false);
        auto received = std::make_shared<Counter>();
        client->chatManager()->addDelegate(received, nullptr);
        if (client->loginWithUsernamePassword(user, "pw") || !received->waitFor(n)) {
            state.SkipWithError("the backlog was not received");
            return;
        }
        wal.push_back(static_cast<double>(w.logSize(user)) / 1e6);
        client->chatManager()->removeDelegate(received);
        client->logout(false);
        World::endClient(client);
    }
    state.counters["wal_mb"] = medianOf(wal);
    std::printf("backlog of %d texts received at login: log %.2f MB (median)\n", n, medianOf(wal));
    std::fflush(stdout);
}
BENCHMARK(BM_ReceiveBacklog)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    World world;
    gWorld = &world;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gWorld = nullptr;
    return 0;
}
