// Send to acknowledgement on loopback: 1,000 text messages sent one after another by the core's
// chat manager through the in-process local server, each timed from sendMessage to its success
// report, beside the raw limit measured in the same run: one frame round trip on a plain loopback
// TCP link plus one single-row SQLite commit.
//
// Counters: median_us on both; on the send benchmark ratio = send median / raw median (the raw
// benchmark runs first). The target is a ratio of at most 3.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/chat_bench_util.h"
#include "src/message/qvtextmessagebody.h"

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 1000;
double gRawMedianUs = 0;

double medianOf(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const size_t mid = samples.size() / 2;
    return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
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

bool writeAll(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Echoes length-prefixed frames on one accepted connection.
class EchoServer {
public:
    EchoServer() {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(mListen, 1);
        ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] {
            const int c = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<char> buffer(1 << 16);
            for (;;) {
                uint32_t length = 0;
                if (!readExactly(c, reinterpret_cast<char*>(&length), 4)) break;
                const uint32_t n = ntohl(length);
                if (n > buffer.size() || !readExactly(c, buffer.data(), n)) break;
                if (!writeAll(c, reinterpret_cast<char*>(&length), 4) || !writeAll(c, buffer.data(), n)) break;
            }
            ::close(c);
        });
    }
    ~EchoServer() {
        ::shutdown(mListen, SHUT_RDWR);
        ::close(mListen);
        mThread.join();
    }
    int port() const { return mPort; }

private:
    int mListen = -1;
    int mPort = 0;
    std::thread mThread;
};

void BM_RawFrameRoundTripAndCommit(benchmark::State& state) {
    EchoServer echo;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(echo.port()));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("cannot connect");
        ::close(fd);
        return;
    }
    char pattern[] = "/tmp/lumatrine-raw-commit-XXXXXX";
    const std::string folder = ::mkdtemp(pattern) ? pattern : "/tmp";
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/raw.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE message (msgid TEXT NOT NULL UNIQUE, msgbody TEXT NOT NULL);", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO message VALUES (?, ?);", -1, &insert, nullptr);
    // About the size of a text message's frame and row.
    std::string frame(4 + 160, 'x');
    const uint32_t length = htonl(160);
    std::memcpy(frame.data(), &length, 4);
    std::string answer(frame.size(), '\0');
    const std::string body(300, 'b');
    std::vector<double> samples;
    long long id = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const bool sent = writeAll(fd, frame.data(), frame.size()) && readExactly(fd, answer.data(), answer.size());
        const std::string key = std::to_string(++id);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_STATIC);
        const bool stored = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (!sent || !stored) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e6);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    gRawMedianUs = medianOf(samples);
    state.counters["median_us"] = gRawMedianUs;
}
BENCHMARK(BM_RawFrameRoundTripAndCommit)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kMessages);

void BM_SendToAck(benchmark::State& state) {
    bench::TwoUsers users;
    if (!users.ok) {
        state.SkipWithError("the users did not log in");
        return;
    }
    QVChatManager& chat = users.alice().chat();
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        bench::Outcome outcome;
        auto m = QVMessage::createSendMessage("", "bob",
                                              std::make_shared<QVTextMessageBody>("message " + std::to_string(++n)),
                                              QVMessage::CHAT_TYPE_CHAT);
        m->setCallback(outcome.callback());
        const auto start = SteadyClock::now();
        chat.sendMessage(m);
        const auto code = outcome.wait(30000);
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (!code || *code != 0) {
            state.SkipWithError("a send failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e6);
    }
    const double median = medianOf(samples);
    state.counters["median_us"] = median;
    if (gRawMedianUs > 0) state.counters["ratio"] = median / gRawMedianUs;
}
BENCHMARK(BM_SendToAck)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kMessages);

}  // namespace
