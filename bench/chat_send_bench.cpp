// Sending texts on loopback through the in-process local server, each figure beside its raw floor
// measured in the same run with the same durability (SQLite's write-ahead log with
// synchronous=NORMAL, the library's default):
//
//   BM_SendToAck          sendMessage to its success report, median of 1,000; floor: one frame
//                         round trip on a plain loopback TCP link plus one WAL commit of one row
//                         (BM_RawFrameRoundTripAndCommit). Goal: ratio at most 3.
//   BM_SendMessageReturn  the time sendMessage blocks its caller, median of 5,000 and its tail
//                         (p99, p99.9, longest, share above 10 ms); floor: one WAL insert of the
//                         same message row (BM_RawWalInsert, with the same tail). Goal: ratio at
//                         most 2.
//   BM_SendToReceive      sendMessage to the receiver's onReceiveMessages, median and p99 over
//                         1,000 texts; floor: two frame round trips plus two WAL commits
//                         (BM_RawTwoRoundTripsTwoCommits). Goal: ratio at most 5.
//   BM_TextsPerSecond     1,000 texts filed back to back, until the receiver heard of the last;
//                         texts per second one way, beside the floor of one round trip plus one
//                         commit per text (1 / the BM_RawFrameRoundTripAndCommit median).
//
// The log runs at the warning level (no frame dumps), as an application in production would.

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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/chat_bench_util.h"
#include "src/chat/qvchatmanagerlistener.h"
#include "src/message/qvtextmessagebody.h"
#include "src/utils/qvlog.h"

using namespace quorvel;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 1000;
// The figures with a tail (the time sendMessage blocks its caller, and its floor): enough sends
// that the slow commits among them show in p99.9.
constexpr int kTailMessages = 5000;
double gRawMedianUs = 0;
double gRawInsertMedianUs = 0;
double gRawTwoMedianUs = 0;
double gRawTwoP99Us = 0;

double percentileOf(std::vector<double> samples, double percent) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(static_cast<double>(samples.size()) * percent / 100))];
}

// The tail of a set of samples (microseconds): p99, p99.9, the longest, and the share of the
// samples above 10 ms (per cent).
void tailCounters(benchmark::State& state, const std::vector<double>& samples) {
    if (samples.empty()) return;
    state.counters["p99_us"] = percentileOf(samples, 99);
    state.counters["p99.9_us"] = percentileOf(samples, 99.9);
    state.counters["max_us"] = *std::max_element(samples.begin(), samples.end());
    const auto slow = std::count_if(samples.begin(), samples.end(), [](double us) { return us > 10000; });
    state.counters["over_10ms_pct"] = 100.0 * static_cast<double>(slow) / static_cast<double>(samples.size());
}

// Warning level for the whole run: no debug lines, no frame dumps.
const bool gQuietLog = [] {
    QVLog::getInstance()->setLogLevel(QVLog::QVLogLevelWarning);
    return true;
}();

// A raw database with the library's durability: write-ahead log, synchronous=NORMAL, and the
// message table of the library.
sqlite3* openRawDatabase(const std::string& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE message (msgid TEXT NOT NULL UNIQUE, msgtime INT8, msgdirection INT1, conversation "
                 "TEXT NOT NULL, isread INT1, isacked INT1, isdelivered INT1, islistened INT1, status INT1, msgbody "
                 "TEXT NOT NULL, msgtype INT1, bodytype INT1, servertime INT8);"
                 "CREATE INDEX message_index ON message (conversation, servertime, msgtime);",
                 nullptr, nullptr, nullptr);
    return db;
}

const char* const kRawInsert =
    "INSERT INTO message (msgid, msgtime, msgdirection, conversation, msgbody, isread, isacked, isdelivered, "
    "islistened, status, msgtype, bodytype, servertime) VALUES (?, ?, 0, 'bob', ?, 1, 0, 0, 0, 0, 0, 0, ?);";

// One autocommitted insert of a text message's row, as the library stores it.
bool rawInsertRow(sqlite3_stmt* insert, long long id) {
    const std::string key = std::to_string(id);
    const std::string body = R"({"from":"alice","to":"bob","bodies":[{"type":"txt","msg":"message )" + key +
                             R"("}],"ext":{},"chattype":"chat","isread":true,"status":0})";
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, 1700000000000LL + id);
    sqlite3_bind_text(insert, 3, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, 1700000000000LL + id);
    const bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return ok;
}

std::string makeFolder() {
    char pattern[] = "/tmp/lumatrine-raw-commit-XXXXXX";
    return ::mkdtemp(pattern) ? pattern : "/tmp";
}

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

// A client connected to the echo server, with TCP_NODELAY; -1 on failure.
int connectEcho(const EchoServer& echo) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(echo.port()));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `rounds` times: one frame of about a text message's size through the echo and back, then one
// autocommitted row. The median and p99 of the whole, in microseconds.
void rawRoundTripsAndCommits(benchmark::State& state, int rounds, double& median, double& p99) {
    EchoServer echo;
    const int fd = connectEcho(echo);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string folder = makeFolder();
    sqlite3* db = openRawDatabase(folder + "/raw.db");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, kRawInsert, -1, &insert, nullptr);
    std::string frame(4 + 160, 'x');
    const uint32_t length = htonl(160);
    std::memcpy(frame.data(), &length, 4);
    std::string answer(frame.size(), '\0');
    std::vector<double> samples;
    long long id = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        bool ok = true;
        for (int r = 0; r < rounds && ok; ++r) {
            ok = writeAll(fd, frame.data(), frame.size()) && readExactly(fd, answer.data(), answer.size()) &&
                 rawInsertRow(insert, ++id);
        }
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (!ok) {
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
    median = medianOf(samples);
    p99 = percentileOf(samples, 99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
}

void BM_RawFrameRoundTripAndCommit(benchmark::State& state) {
    double p99 = 0;
    rawRoundTripsAndCommits(state, 1, gRawMedianUs, p99);
}
BENCHMARK(BM_RawFrameRoundTripAndCommit)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kMessages);

void BM_RawTwoRoundTripsTwoCommits(benchmark::State& state) {
    rawRoundTripsAndCommits(state, 2, gRawTwoMedianUs, gRawTwoP99Us);
}
BENCHMARK(BM_RawTwoRoundTripsTwoCommits)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kMessages);

void BM_RawWalInsert(benchmark::State& state) {
    const std::string folder = makeFolder();
    sqlite3* db = openRawDatabase(folder + "/raw.db");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, kRawInsert, -1, &insert, nullptr);
    std::vector<double> samples;
    long long id = 0;
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        const bool ok = rawInsertRow(insert, ++id);
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        if (!ok) {
            state.SkipWithError("raw insert failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e6);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    gRawInsertMedianUs = medianOf(samples);
    state.counters["median_us"] = gRawInsertMedianUs;
    tailCounters(state, samples);
}
BENCHMARK(BM_RawWalInsert)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kTailMessages);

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

std::shared_ptr<QVMessage> textTo(const std::string& to, const std::string& words) {
    return QVMessage::createSendMessage("", to, std::make_shared<QVTextMessageBody>(words), QVMessage::CHAT_TYPE_CHAT);
}

void BM_SendMessageReturn(benchmark::State& state) {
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
        auto m = textTo("bob", "message " + std::to_string(++n));
        m->setCallback(outcome.callback());
        const auto start = SteadyClock::now();
        chat.sendMessage(m);
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        // Untimed: one send at a time, as in the other figures.
        const auto code = outcome.wait(30000);
        if (!code || *code != 0) {
            state.SkipWithError("a send failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e6);
    }
    const double median = medianOf(samples);
    state.counters["median_us"] = median;
    if (gRawInsertMedianUs > 0) state.counters["ratio"] = median / gRawInsertMedianUs;
    tailCounters(state, samples);
}
BENCHMARK(BM_SendMessageReturn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kTailMessages);

// Counts the texts the receiver was told of, and when the awaited one arrived.
class Arrivals : public QVChatManagerListener {
public:
    void onReceiveMessages(const MessageList& list) override {
        const auto now = SteadyClock::now();
        std::lock_guard<std::mutex> g(mLock);
        for (const auto& m : list) {
            ++mCount;
            const auto bodies = m ? m->bodies() : decltype(m->bodies()){};
            if (!bodies.empty() && bodies.front()->type() == QVMessageBody::TEXT &&
                std::static_pointer_cast<QVTextMessageBody>(bodies.front())->text() == mAwaited) {
                mArrived = now;
                mSeen = true;
            }
        }
        mChanged.notify_all();
    }
    void await(const std::string& text) {
        std::lock_guard<std::mutex> g(mLock);
        mAwaited = text;
        mSeen = false;
    }
    // The arrival time of the awaited text; false when it did not come within 30 s.
    bool waitArrival(SteadyClock::time_point& at) {
        std::unique_lock<std::mutex> g(mLock);
        if (!platform::Clock::waitForMs(mChanged, g, 30000, [&] { return mSeen; })) return false;
        at = mArrived;
        return true;
    }
    bool waitCount(size_t count) {
        std::unique_lock<std::mutex> g(mLock);
        return platform::Clock::waitForMs(mChanged, g, 600000, [&] { return mCount >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mLock);
        return mCount;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::string mAwaited;
    bool mSeen = false;
    size_t mCount = 0;
    SteadyClock::time_point mArrived;
};

void BM_SendToReceive(benchmark::State& state) {
    bench::TwoUsers users;
    if (!users.ok) {
        state.SkipWithError("the users did not log in");
        return;
    }
    Arrivals arrivals;
    users.bob().chat().addListener(&arrivals);
    QVChatManager& chat = users.alice().chat();
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        bench::Outcome outcome;
        const std::string words = "one way " + std::to_string(++n);
        auto m = textTo("bob", words);
        m->setCallback(outcome.callback());
        arrivals.await(words);
        const auto start = SteadyClock::now();
        chat.sendMessage(m);
        SteadyClock::time_point arrived;
        if (!arrivals.waitArrival(arrived)) {
            state.SkipWithError("a text did not arrive");
            break;
        }
        const std::chrono::duration<double> elapsed = arrived - start;
        const auto code = outcome.wait(30000);  // untimed: the next text starts after this one's ack
        if (!code || *code != 0) {
            state.SkipWithError("a send failed");
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1e6);
    }
    users.bob().chat().removeListener(&arrivals);
    const double median = medianOf(samples);
    const double p99 = percentileOf(samples, 99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    if (gRawTwoMedianUs > 0) state.counters["ratio"] = median / gRawTwoMedianUs;
    if (gRawTwoP99Us > 0) state.counters["p99_ratio"] = p99 / gRawTwoP99Us;
}
BENCHMARK(BM_SendToReceive)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kMessages);

void BM_TextsPerSecond(benchmark::State& state) {
    bench::TwoUsers users;
    if (!users.ok) {
        state.SkipWithError("the users did not log in");
        return;
    }
    Arrivals arrivals;
    users.bob().chat().addListener(&arrivals);
    QVChatManager& chat = users.alice().chat();
    double seconds = 0;
    long texts = 0;
    int n = 0;
    for (auto _ : state) {
        const size_t before = arrivals.count();
        const auto start = SteadyClock::now();
        for (int i = 0; i < kMessages; ++i) chat.sendMessage(textTo("bob", "stream " + std::to_string(++n)));
        if (!arrivals.waitCount(before + kMessages)) {
            state.SkipWithError("not every text arrived");
            break;
        }
        const std::chrono::duration<double> elapsed = SteadyClock::now() - start;
        state.SetIterationTime(elapsed.count());
        seconds += elapsed.count();
        texts += kMessages;
    }
    users.bob().chat().removeListener(&arrivals);
    if (seconds <= 0) return;
    state.counters["texts_per_s"] = texts / seconds;
    if (gRawMedianUs > 0) {
        state.counters["raw_texts_per_s"] = 1e6 / gRawMedianUs;
        state.counters["ratio"] = (texts / seconds) / (1e6 / gRawMedianUs);
    }
}
BENCHMARK(BM_TextsPerSecond)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
