// What honest bursts of REST clients cost the local server's HTTP side: connections one after
// another, connections opened back to back before any answer is read, clients from many threads,
// and many quick requests. Each connection carries one GET of the server list (the server answers
// one request per connection) and is read to its end. A connection that took over 0.9 s waited for
// a handshake retry: the listen backlog was full because connections were not accepted in time.
//
// Counters: "slow" connections (over 0.9 s), the median and the longest connection in ms. Each
// run starts a server of its own (a new port, so that no connection meets one of an earlier run in
// its time-wait). Compare trees by running their programs side by side on disjoint cores
// (taskset), swapping the cores each round.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/localserver/localserver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRetrySeconds = 0.9;
constexpr const char* kRequest = "GET /quorvel/server.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

std::unique_ptr<quorvel::localserver::LocalServer> startServer(benchmark::State& state) {
    quorvel::localserver::LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    auto server = std::make_unique<quorvel::localserver::LocalServer>(options);
    std::string error;
    if (!server->start(&error)) {
        state.SkipWithError(("the local server did not start: " + error).c_str());
        return nullptr;
    }
    return server;
}

// A connected socket that has sent its request, or -1.
int openAndSend(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const size_t length = std::char_traits<char>::length(kRequest);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, kRequest, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the answer to its end and closes the socket; true for a 200.
bool readAnswer(int fd) {
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// Seconds one connection took from its connect to the end of its answer; negative when it failed.
double oneRequest(int port) {
    const auto start = Clock::now();
    const int fd = openAndSend(port);
    if (fd < 0 || !readAnswer(fd)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sets the counters from the connections' seconds; an error when one failed.
void report(benchmark::State& state, std::vector<double> seconds) {
    if (std::any_of(seconds.begin(), seconds.end(), [](double s) { return s < 0; })) {
        state.SkipWithError("a connection failed");
        return;
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["slow"] = static_cast<double>(
        std::count_if(seconds.begin(), seconds.end(), [](double s) { return s > kRetrySeconds; }));
    state.counters["median_ms"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1000;
    state.counters["max_ms"] = seconds.empty() ? 0 : seconds.back() * 1000;
}

// Connections one after another, each waiting for its answer before the next.
void BM_ConnectionsInARow(benchmark::State& state) {
    auto server = startServer(state);
    if (!server) return;
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<double> seconds;
    for (auto _ : state) {
        seconds.clear();
        for (size_t i = 0; i < count; ++i) seconds.push_back(oneRequest(server->httpPort()));
    }
    report(state, seconds);
}
BENCHMARK(BM_ConnectionsInARow)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Connections opened back to back by one thread, each sending its request, before any answer is
// read; then the answers. The figures are the connects' times: a connect that waited for a retry
// found the backlog full.
void BM_ConnectionsInABurst(benchmark::State& state) {
    auto server = startServer(state);
    if (!server) return;
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<double> seconds;
    for (auto _ : state) {
        seconds.clear();
        std::vector<int> fds;
        for (size_t i = 0; i < count; ++i) {
            const auto start = Clock::now();
            fds.push_back(openAndSend(server->httpPort()));
            seconds.push_back(fds.back() < 0 ? -1 : std::chrono::duration<double>(Clock::now() - start).count());
        }
        for (size_t i = 0; i < count; ++i) {
            if (fds[i] >= 0 && !readAnswer(fds[i])) seconds[i] = -1;
        }
    }
    report(state, seconds);
}
BENCHMARK(BM_ConnectionsInABurst)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// `clients` connections from `threads` threads, each thread's one after another.
std::vector<double> fromThreads(int port, size_t clients, size_t threads) {
    std::vector<double> seconds(clients);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < clients; i = next++) seconds[i] = oneRequest(port);
        });
    }
    for (std::thread& worker : workers) worker.join();
    return seconds;
}

// 1,000 clients from 50 threads; quick requests from a few threads.
void BM_ClientsFromThreads(benchmark::State& state) {
    auto server = startServer(state);
    if (!server) return;
    std::vector<double> seconds;
    for (auto _ : state) {
        seconds = fromThreads(server->httpPort(), static_cast<size_t>(state.range(0)),
                              static_cast<size_t>(state.range(1)));
    }
    report(state, seconds);
}
BENCHMARK(BM_ClientsFromThreads)
    ->ArgNames({"clients", "threads"})
    ->Args({1000, 50})
    ->Args({5000, 1})
    ->Args({5000, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
