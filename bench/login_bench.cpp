// Login latency on loopback: the time from the core client's login call to a connected session,
// beside the floor under it, a raw TCP connect plus one login frame round trip to the same server.
//
// Both talk to the tests' scripted chat server on 127.0.0.1. The login is a token login of a
// private deployment (no server list and no REST call), so what is measured is the core's own
// road: the session's checks and locks, the connect task on "ConnectionTaskQueue", the login
// frame through the frame writer, the answer through the receive slice and the parser, and the
// wake-up of the waiting caller. Each login is followed by an untimed logout, so every login
// but the first is a second login in the same process: median_us is theirs, first_login_us the
// first one's time. The log runs at the warning level (no frame dumps).
//
// Counters: median_us (the median over the iterations) on both, and on the login benchmark
// ratio = login median / raw round-trip median (the raw benchmark runs first).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "redud.pb.h"
#include "src/core/qvchatclient.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/utils/qvlog.h"
#include "tests/support/fake_chat_server.h"
#include "tests/support/fake_chat_wire.h"
#include "tests/support/test_env.h"

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

namespace {

double gRawMedianUs = 0;

double medianOf(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t mid = samples.size() / 2;
    return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

test::FakeChatServer& server() {
    static test::FakeChatServer* instance = new test::FakeChatServer();
    return *instance;
}

bool readExactly(int fd, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::recv(fd, out + done, n - done, 0);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Connects, writes one login frame and reads the whole answer frame.
bool rawRoundTrip(const std::string& frame) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server().port()));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    unsigned char length[4];
    ok = ok && readExactly(fd, reinterpret_cast<char*>(length), 4);
    if (ok) {
        const uint32_t n = (uint32_t{length[0]} << 24) | (uint32_t{length[1]} << 16) | (uint32_t{length[2]} << 8) | length[3];
        std::string body(n, '\0');
        ok = readExactly(fd, body.data(), n);
    }
    ::close(fd);
    return ok;
}

void BM_RawConnectAndLoginRoundTrip(benchmark::State& state) {
    pb::REdud envelope;
    envelope.set_command(pb::REdud::PROVISION);
    envelope.mutable_guid()->set_name("alice");
    pb::Provision provision;
    provision.set_auth("$t$bench-token");
    envelope.set_payload(provision.SerializeAsString());
    const std::string frame = test::fakewire::frame(envelope.SerializeAsString());

    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const bool ok = rawRoundTrip(frame);
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (!ok) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e6);
    }
    gRawMedianUs = medianOf(samples);
    state.counters["median_us"] = gRawMedianUs;
}
BENCHMARK(BM_RawConnectAndLoginRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_LoginToConnected(benchmark::State& state) {
    // As an application in production: warning level, no frame dumps.
    QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelWarning);
    test::TempDir dir;
    auto configs = std::make_shared<QVChatConfigs>("", dir.path(), "org#app", 0);
    configs->logPath = dir.path();
    configs->privateConfigs()->enableDnsConfig = false;
    configs->privateConfigs()->chatServer = "127.0.0.1";
    configs->privateConfigs()->chatPort = server().port();
    auto client = createDefaultChatClient(configs);

    std::vector<double> samples;
    double firstUs = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        auto error = client->loginWithToken("alice", "bench-token");
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (error->mErrorCode != 0 || !client->isConnected()) {
            state.SkipWithError("login failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        // Every login after the first is a second login in the same process.
        if (firstUs == 0) {
            firstUs = elapsed.count() * 1e6;
        } else {
            samples.push_back(elapsed.count() * 1e6);
        }
        client->logout();
    }
    const double median = medianOf(samples);
    state.counters["first_login_us"] = firstUs;
    state.counters["median_us"] = median;
    if (gRawMedianUs > 0) state.counters["ratio"] = median / gRawMedianUs;
    client.reset();
    QVLog::getInstance()->flush();
}
BENCHMARK(BM_LoginToConnected)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
