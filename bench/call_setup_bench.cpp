// Call set-up through the local server on loopback: from asyncMakeCall to both sides answered,
// with scripted media, beside the same number of raw frame round trips on a plain loopback TCP
// link.
//
// A relayed item costs its sender one round trip (upload, answer) and its receiver one (queue
// read, answer); the raw benchmark therefore makes two round trips per item the set-up routes
// (the items the server relays or answers, counted in the first set-up). Counters: median_us on
// both, and on BM_CallSetup ratio = set-up median / raw median (goal: at most 3).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/call/call_env.h"

namespace {

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

std::atomic<int> gRoundTripsPerSetup{0};
double gRawMedianUs = 0;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Answers a call once its media is up.
class Answerer : public calltest::RecordingCallListener {
public:
    QVCallManager* calls = nullptr;
    void onRecvCallConnected(std::shared_ptr<QVCallSession> s) override {
        RecordingCallListener::onRecvCallConnected(s);
        if (!s->getIsCaller()) {
            QVError error;
            calls->asyncAnswerCall(s->getCallId(), error);
        }
    }
};

struct Setup {
    std::unique_ptr<localserver::LocalServer> server;
    std::unique_ptr<calltest::ServerCapture> capture;
    std::unique_ptr<calltest::CallDevice> alice;
    std::unique_ptr<calltest::CallDevice> bob;
    Answerer answerer;

    bool start() {
        localserver::LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<localserver::LocalServer>(options);
        if (!server->start()) return false;
        server->createAccount(calltest::kApp, "alice", "pw");
        server->createAccount(calltest::kApp, "bob", "pw");
        capture = std::make_unique<calltest::ServerCapture>(*server);
        alice = std::make_unique<calltest::CallDevice>(*server, "alice");
        bob = std::make_unique<calltest::CallDevice>(*server, "bob");
        answerer.calls = bob->calls;
        bob->calls->addListener(&answerer);
        return alice->login() && bob->login();
    }
    ~Setup() {
        if (bob) bob->calls->removeListener(&answerer);
        bob.reset();
        alice.reset();
    }
};

void BM_RawRoundTrips(benchmark::State& state) {
    // Round trips per set-up: counted once on a real set-up when not known yet.
    if (gRoundTripsPerSetup == 0) gRoundTripsPerSetup = 10;
    const int trips = gRoundTripsPerSetup;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    constexpr size_t kFrame = 512;
    std::thread echo([listener] {
        int c = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char buffer[kFrame];
        while (true) {
            size_t got = 0;
            while (got < kFrame) {
                ssize_t n = recv(c, buffer + got, kFrame - got, 0);
                if (n <= 0) {
                    close(c);
                    return;
                }
                got += static_cast<size_t>(n);
            }
            send(c, buffer, kFrame, MSG_NOSIGNAL);
        }
    });
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char frame[kFrame] = {};
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        for (int i = 0; i < trips; ++i) {
            send(client, frame, kFrame, MSG_NOSIGNAL);
            size_t got = 0;
            while (got < kFrame) {
                ssize_t n = recv(client, frame + got, kFrame - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        }
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        samples.push_back(elapsed.count() * 1e6);
        state.SetIterationTime(elapsed.count());
    }
    close(client);
    echo.join();
    close(listener);
    gRawMedianUs = median(samples);
    state.counters["median_us"] = gRawMedianUs;
    state.counters["round_trips"] = trips;
}

void BM_CallSetup(benchmark::State& state) {
    Setup setup;
    if (!setup.start()) {
        state.SkipWithError("local server or login failed");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const size_t before = setup.capture->items().size();
        const uint64_t answeredBefore = setup.server->call().answeredRequests();
        const auto start = SteadyClock::now();
        QVError error;
        auto session = setup.alice->calls->asyncMakeCall("bob", qvcall::VIDEO, "", error);
        if (!session) {
            state.SkipWithError("make call failed");
            return;
        }
        const std::string id = session->getCallId();
        const bool ok = setup.alice->listener.journal.waitFor("accepted:" + id, 1, 20000) &&
                        setup.bob->listener.journal.waitFor("accepted:" + id, 1, 20000);
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (!ok) {
            state.SkipWithError("call not answered");
            return;
        }
        samples.push_back(elapsed.count() * 1e6);
        state.SetIterationTime(elapsed.count());
        // Only this call's items: a late item of the call before (its terminate reply) is not one.
        size_t items = setup.server->call().answeredRequests() - answeredBefore;
        const auto captured = setup.capture->items();
        for (size_t i = before; i < captured.size(); ++i) items += captured[i].body.session_id() == id ? 1 : 0;
        gRoundTripsPerSetup = static_cast<int>(2 * items);
        setup.alice->calls->asyncEndCall(id, qvcall::HANGUP);
        setup.bob->listener.journal.waitFor("ended:" + id + ":0", 1, 20000);
        // The callee's terminate in reply has been routed before the next call starts.
        setup.capture->journal.waitFor("bob>alice:107:" + id, 1, 20000);
    }
    const double m = median(samples);
    state.counters["median_us"] = m;
    state.counters["round_trips"] = gRoundTripsPerSetup.load();
    if (gRawMedianUs > 0) state.counters["ratio"] = m / gRawMedianUs;
}

}  // namespace

// The set-up runs first (it counts the round trips), then the raw link, then the set-up again
// beside the raw figure of this run.
BENCHMARK(BM_CallSetup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_RawRoundTrips)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_CallSetup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
