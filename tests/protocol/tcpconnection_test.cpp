#include "protocol/tcpconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "protocol/protocolconstants.h"

namespace quorvel::protocol {
namespace {

using platform::Clock;
using platform::ScopedTimeScale;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A sync_recv time-out long enough for a loaded machine: 200 s nominal, 2 s at a scale of 0.01.
constexpr int kPatientUs = 200000000;

// ---------------------------------------------------------------- helpers

// Records every handler call; safe for calls from several threads.
class RecordingHandler : public ConnectionDataHandler {
public:
    void handleReceivedData(const ConnectionBase*, const std::string& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received += data;
        ++dataCalls;
        maxSlice = std::max(maxSlice, data.size());
    }
    void handleConnect(const ConnectionBase*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connects;
    }
    void handleDisconnect(const ConnectionBase*, ConnectionError reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        disconnects.push_back(reason);
    }
    std::vector<ConnectionError> disconnectsCopy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disconnects;
    }

    std::string received;
    int dataCalls = 0;
    size_t maxSlice = 0;
    int connects = 0;
    std::vector<ConnectionError> disconnects;

private:
    std::mutex mutex_;
};

struct LogLine {
    LogLevel level;
    LogArea area;
    std::string text;
};

class RecordingLog : public LogHandler {
public:
    void handleLog(LogLevel level, LogArea area, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.push_back({level, area, text});
    }
    bool has(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines)
            if (l.text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<LogLine> lines;

private:
    std::mutex mutex_;
};

// A loopback listener on a free port. `backlog` 0 with the queue filled gives a listener that
// never completes another connection.
class Listener {
public:
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Accepts one connection, waiting at most 10 s; -1 when none came.
    int accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return -1;
        return ::accept(fd_, nullptr, nullptr);
    }
    // Accepts whatever arrives within `ms` milliseconds; the number of connections.
    int acceptAllWithin(int ms) {
        int count = 0;
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, ms) == 1) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            ::close(c);
            ++count;
        }
        return count;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool writeAllTo(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly n bytes (10 s at most); shorter when the stream ends.
std::string readExactly(int fd, size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

std::string prefixed(const std::string& body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + body;
}

// A client connected to a fresh listener, with its server end accepted.
struct Link {
    explicit Link(ConnectionDataHandler* handler) : client(handler, "127.0.0.1", listener.port()) {}
    bool open(bool silent = false) {
        if (client.connect(5, silent) != ConnOk) return false;
        peer = listener.accept();
        return peer >= 0;
    }
    ~Link() {
        if (peer >= 0) ::close(peer);
    }
    Listener listener;
    ConnectionTCPClient client;
    int peer = -1;
};

// ---------------------------------------------------------------- connect

// Waits (real time, generous) until `fd` reports one of `events`.
bool waitForSocket(int fd, short events) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, 20000);
    return n == 1 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

// Waits (real time, generous) until `condition` holds.
template <class Condition>
bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(TcpConnect, ErrorsMapToTheirConnectionError) {
    // A bound socket that does not listen answers with a reset: refused.
    const int closedFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closedFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(closedFd, reinterpret_cast<sockaddr*>(&a), &len);
    const int closedPort = ntohs(a.sin_port);

    struct Case {
        std::string name;
        std::string host;
        int port;
        ConnectionError expected;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"refused port", "127.0.0.1", closedPort, ConnRefused, "connect(): connection refused"},
        {"unresolvable host", "no-such-host.lumatrine.invalid", 5222, ConnHostNotFound, "connect(): host not found"},
        {"empty host", "", 5222, ConnHostNotFound, "connect(): host not found"},
        // Without a port every failure but an empty host is reported as refused.
        {"unresolvable host, no port", "no-such-host.lumatrine.invalid", -1, ConnRefused,
         "connect(): connection refused"},
        {"empty host, no port", "", -1, ConnHostNotFound, "connect(): host not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;
        RecordingLog log;
        LogSink sink;
        sink.registerLogHandler(LogLevelWarning, LogAreaConnection, &log);
        ConnectionTCPClient client(&handler, c.host, c.port);
        client.setLogSink(&sink);
        EXPECT_EQ(client.connect(5, false), c.expected);
        EXPECT_EQ(handler.disconnectsCopy(), std::vector<ConnectionError>{c.expected});
        EXPECT_EQ(handler.connects, 0);
        EXPECT_TRUE(log.has(c.logLine));
        EXPECT_EQ(client.state(), StateClosed) << "a failed connect leaves the connection closed";
        EXPECT_LT(client.socketDescriptor(), 0);
        EXPECT_FALSE(client.send("frame", true));
        client.cleanup();
        EXPECT_EQ(client.state(), StateClosed);
        EXPECT_EQ(client.socketDescriptor(), -1);

        // Silent: the same result, no handler call.
        RecordingHandler quiet;
        ConnectionTCPClient silentClient(&quiet, c.host, c.port);
        EXPECT_EQ(silentClient.connect(5, true), c.expected);
        EXPECT_TRUE(quiet.disconnectsCopy().empty());
    }
    ::close(closedFd);
}

TEST(TcpConnect, ListenerThatNeverAcceptsTimesOut) {
    ScopedTimeScale scale(0.01);
    Listener listener(0);
    // Fill the accept queue so that no further handshake completes.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(listener.port()));
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // The first handshake fills the queue of a listener with backlog 0: wait until it completed.
    ASSERT_TRUE(waitForSocket(fillers[0], POLLOUT));
    int error = -1;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(fillers[0], SOL_SOCKET, SO_ERROR, &error, &length), 0);
    ASSERT_EQ(error, 0);

    RecordingHandler handler;
    RecordingLog log;
    LogSink sink;
    sink.registerLogHandler(LogLevelDebug, LogAreaConnection, &log);
    ConnectionTCPClient client(&handler, "127.0.0.1", listener.port());
    client.setLogSink(&sink);
    const auto start = Clock::now();
    // 20 s nominal: 0.2 s at this time scale.
    EXPECT_EQ(client.connect(20, false), ConnTimeout);
    const auto real = Clock::now() - start;
    EXPECT_GE(real, 150ms);
    EXPECT_LT(real, 10s) << "the connect time-out runs on the scaled clock";
    EXPECT_EQ(handler.disconnectsCopy(), std::vector<ConnectionError>{ConnTimeout});
    EXPECT_TRUE(log.has("connect(): connect timeout"));
    EXPECT_TRUE(log.has("connectSocket(): 127.0.0.1 error: Connection timed out"));
    for (int f : fillers) ::close(f);
}

TEST(TcpConnect, ConnectWaitHoldsNoLockThatSendersOrACleanupNeed) {
    // 40 s nominal per address: 4 s at this scale, far longer than a send or a cleanup takes.
    ScopedTimeScale scale(0.1);
    Listener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(listener.port()));
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    RecordingHandler handler;
    ConnectionTCPClient client(&handler, "127.0.0.1", listener.port());
    auto connecting = std::async(std::launch::async, [&] { return client.connect(40, false); });
    const auto started = Clock::now();
    while (client.state() != StateConnecting && Clock::now() - started < 10s) std::this_thread::yield();
    ASSERT_EQ(client.state(), StateConnecting);

    // Neither a sender nor a cleanup waits for the connect.
    EXPECT_FALSE(client.send("frame", true));
    client.cleanup();
    EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "the connect ended before its wait ran out";
    EXPECT_EQ(client.state(), StateClosed);

    // The connect that was given up meanwhile publishes nothing and reports nothing.
    EXPECT_EQ(connecting.get(), ConnNoConnection);
    EXPECT_EQ(client.socketDescriptor(), -1);
    EXPECT_EQ(client.state(), StateClosed);
    EXPECT_EQ(handler.connects, 0);
    EXPECT_TRUE(handler.disconnectsCopy().empty());
    for (int f : fillers) ::close(f);
}

// Exposes the link generation check of the failure reports.
class ProbeClient : public ConnectionTCPClient {
public:
    using ConnectionTCPClient::ConnectionTCPClient;
    using ConnectionTCPBase::cleanupIfCurrent;
    uint64_t generation() const { return generation_.load(); }
};

TEST(TcpConnect, LateFailureReportLeavesTheRenewedLinkAlone) {
    RecordingHandler handler;
    Listener listener;
    ProbeClient client(&handler, "127.0.0.1", listener.port());
    ASSERT_EQ(client.connect(5, false), ConnOk);
    const int first = listener.accept();
    const uint64_t old = client.generation();
    client.cleanup();
    ASSERT_EQ(client.connect(5, false), ConnOk);
    const int second = listener.accept();
    // A report made on the first link (by a sender that failed on it) comes in now.
    EXPECT_FALSE(client.cleanupIfCurrent(old));
    EXPECT_EQ(client.state(), StateOpen);
    EXPECT_TRUE(client.send("still open", true));
    EXPECT_EQ(readExactly(second, 14), prefixed("still open"));
    // The report of the current link closes it, once.
    EXPECT_TRUE(client.cleanupIfCurrent(client.generation()));
    EXPECT_FALSE(client.cleanupIfCurrent(client.generation()));
    EXPECT_EQ(client.state(), StateClosed);
    ::close(first);
    ::close(second);
}

TEST(TcpConnect, OpensOnceAndReportsThroughHandlerAndLog) {
    RecordingHandler handler;
    RecordingLog warnings;  // minimum level 1, TCP area only
    RecordingLog all;
    LogSink sink;
    sink.registerLogHandler(LogLevelWarning, LogAreaConnection, &warnings);
    sink.registerLogHandler(LogLevelDebug, 0xffffff, &all);
    Link link(&handler);
    link.client.setLogSink(&sink);
    ASSERT_TRUE(link.open());
    EXPECT_EQ(handler.connects, 1);
    EXPECT_EQ(link.client.state(), StateOpen);
    const int fd = link.client.socketDescriptor();
    EXPECT_GE(fd, 0);

    // Connecting again while open does nothing.
    EXPECT_EQ(link.client.connect(5, false), ConnOk);
    EXPECT_EQ(link.client.socketDescriptor(), fd);
    EXPECT_EQ(handler.connects, 1);
    EXPECT_EQ(link.listener.acceptAllWithin(100), 0) << "no second connection";

    EXPECT_TRUE(warnings.has("connectSocket(): start to connecting..."));
    EXPECT_TRUE(warnings.has("connectSocket() OK: fd: " + std::to_string(fd) + " Client:127.0.0.1:"));
    EXPECT_TRUE(all.has("getSocket(): " + std::to_string(fd)));
    for (const auto& l : warnings.lines) {
        EXPECT_GE(l.level, LogLevelWarning) << l.text;
        EXPECT_EQ(l.area, LogAreaConnection) << l.text;
    }
    EXPECT_FALSE(warnings.has("getSocket(): "));

    // A connect without a handler must be silent.
    ConnectionTCPClient handlerless("127.0.0.1", link.listener.port());
    EXPECT_EQ(handlerless.connect(5, false), ConnNoConnection);
    EXPECT_EQ(handlerless.connect(5, true), ConnOk);
    EXPECT_EQ(handlerless.state(), StateOpen);
}

TEST(TcpConnect, FactoryAndNewInstance) {
    std::unique_ptr<ConnectionBase> c(ConnectionFactory::getConnection(ConnectionTypeTCP));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(dynamic_cast<ConnectionTCPClient*>(c.get()), nullptr);
    EXPECT_EQ(c->port(), kDefaultChatPort);
    EXPECT_EQ(c->dataHandler(), nullptr);
    EXPECT_EQ(c->state(), StateClosed);
    EXPECT_EQ(ConnectionFactory::getConnection(static_cast<ConnectionType>(1)), nullptr);

    RecordingHandler handler;
    ConnectionTCPClient original(&handler, "example.invalid", 1234);
    std::unique_ptr<ConnectionBase> copy(original.newInstance());
    EXPECT_NE(dynamic_cast<ConnectionTCPClient*>(copy.get()), nullptr);
    EXPECT_EQ(copy->dataHandler(), &handler);
    EXPECT_EQ(copy->port(), 1234);
}

// ---------------------------------------------------------------- send and receive

TEST(TcpTransfer, SendWritesFramesAndCountsData) {
    RecordingHandler handler;
    Link link(&handler);
    EXPECT_FALSE(link.client.send("before connect", true));
    ASSERT_TRUE(link.open());

    EXPECT_TRUE(link.client.send("hello", true));
    EXPECT_TRUE(link.client.send("raw\0bytes"s, false));
    EXPECT_FALSE(link.client.send("", true)) << "empty data is refused";
    const std::string big(100000, 'b');
    EXPECT_TRUE(link.client.send(big, true));

    EXPECT_EQ(readExactly(link.peer, 9 + 9), "\0\0\0\x05hello"s + "raw\0bytes"s);
    EXPECT_EQ(readExactly(link.peer, 4 + big.size()), prefixed(big));
    long received = -1, sent = -1;
    link.client.getStatistics(received, sent);
    EXPECT_EQ(sent, static_cast<long>(5 + 9 + big.size())) << "the length prefix is not counted";
    EXPECT_EQ(received, 0);
    EXPECT_TRUE(handler.disconnectsCopy().empty());
}

TEST(TcpTransfer, ReceiveSlicesAreBinarySafeAndBounded) {
    ScopedTimeScale scale(0.01);
    RecordingHandler handler;
    Link link(&handler);
    ASSERT_TRUE(link.open());

    // Nothing to read within the slice: ConnOk, no handler call.
    EXPECT_EQ(link.client.recv(1000000), ConnOk);
    EXPECT_EQ(handler.dataCalls, 0);

    std::string payload = "zero\0inside\0"s;
    for (int i = 0; payload.size() < 20000; ++i) payload.push_back(static_cast<char>(i * 7));
    ASSERT_TRUE(writeAllTo(link.peer, payload));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handler.received.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(link.client.recv(1000000), ConnOk);
    }
    EXPECT_EQ(handler.received, payload);
    EXPECT_LE(handler.maxSlice, static_cast<size_t>(kReceiveBufferSize));
    EXPECT_GE(handler.dataCalls, 3);
    long received = 0, sent = 0;
    link.client.getStatistics(received, sent);
    EXPECT_EQ(received, static_cast<long>(payload.size()));

    // The peer closes: the loop ends with exactly one stream-closed report.
    ::close(link.peer);
    link.peer = -1;
    EXPECT_EQ(link.client.receive(), ConnStreamClosed);
    EXPECT_EQ(handler.disconnectsCopy(), std::vector<ConnectionError>{ConnStreamClosed});

    link.client.cleanup();
    EXPECT_EQ(link.client.state(), StateClosed);
    link.client.getStatistics(received, sent);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(link.client.recv(1000000), ConnNoConnection);
    EXPECT_EQ(link.client.receive(), ConnNoConnection);
}

TEST(TcpTransfer, DisconnectStopsTheReceiveLoopWithinOneSlice) {
    ScopedTimeScale scale(0.01);
    RecordingHandler handler;
    Link link(&handler);
    ASSERT_TRUE(link.open());
    auto loop = std::async(std::launch::async, [&] { return link.client.receive(); });
    // The loop is running once it has taken a byte the peer sent (half a frame head: kept).
    writeAllTo(link.peer, "x");
    ASSERT_TRUE(waitUntil([&] {
        long received = 0, sent = 0;
        link.client.getStatistics(received, sent);
        return received == 1;
    }));
    link.client.disconnect();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(loop.get(), ConnNoConnection);
    EXPECT_EQ(link.client.recv(1000000), ConnNoConnection) << "stop flag refuses further slices";
    EXPECT_EQ(link.client.state(), StateOpen) << "disconnect leaves the socket open";
    EXPECT_TRUE(handler.disconnectsCopy().empty());
}

// The thread id of the calling thread, and whether that thread sleeps in the kernel now (a
// receive slice waiting for data).
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(TcpTransfer, AReceiveWaitHoldsNoLockAndEndsOnWakeCleanupOrShutdown) {
    // The wait is far longer than the test may take: only the action can end it in time.
    constexpr int kLongWaitUs = 60000000;
    struct Case {
        const char* name;
        std::function<void(ConnectionTCPClient&)> act;
        ConnectionError expected;
        int expectedState;
    };
    const Case cases[] = {
        {"wake", [](ConnectionTCPClient& c) { c.wake(); }, ConnOk, StateOpen},
        {"cleanup", [](ConnectionTCPClient& c) { c.cleanup(); }, ConnNoConnection, StateClosed},
        {"disconnect", [](ConnectionTCPClient& c) { c.disconnect(); }, ConnNoConnection, StateOpen},
        {"shutdown", [](ConnectionTCPClient& c) { c.shutdownLink(); }, ConnNoConnection, StateOpen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;
        Link link(&handler);
        ASSERT_TRUE(link.open());
        std::atomic<pid_t> tid{0};
        auto slice = std::async(std::launch::async, [&] {
            tid = threadId();
            return link.client.recv(kLongWaitUs);
        });
        // Acts while the slice sleeps in its wait (a lock held there would block the action).
        const auto until = std::chrono::steady_clock::now() + 10s;
        while ((tid.load() == 0 || !threadSleeps(tid.load())) && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        auto action = std::async(std::launch::async, [&] { c.act(link.client); });
        ASSERT_EQ(action.wait_for(10s), std::future_status::ready) << "the action waited for the receive slice";
        ASSERT_EQ(slice.wait_for(10s), std::future_status::ready) << "the receive slice sat out its wait";
        EXPECT_EQ(slice.get(), c.expected);
        EXPECT_EQ(link.client.state(), c.expectedState);
        EXPECT_TRUE(handler.disconnectsCopy().empty()) << "no loss is reported for a local stop";
        EXPECT_EQ(handler.dataCalls, 0);
    }
}

TEST(TcpTransfer, AShutdownLinkEndsTheStreamForThePeerAndReadsNothingMore) {
    RecordingHandler handler;
    Link link(&handler);
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(writeAllTo(link.peer, "late frame"));
    link.client.shutdownLink();
    // The peer sees the end of the stream; the late frame is never handed on.
    char byte = 0;
    EXPECT_EQ(::recv(link.peer, &byte, 1, 0), 0);
    EXPECT_EQ(link.client.recv(1000000), ConnNoConnection);
    EXPECT_EQ(handler.dataCalls, 0);
    EXPECT_FALSE(link.client.send("after", true)) << "nothing more goes out";
    link.client.cleanup();
    EXPECT_EQ(link.client.state(), StateClosed);
    EXPECT_TRUE(handler.disconnectsCopy().empty());
}

TEST(TcpTransfer, ConcurrentSendersNeverInterleaveFrames) {
    RecordingHandler handler;
    Link link(&handler);
    ASSERT_TRUE(link.open());
    constexpr int kThreads = 4;
    constexpr int kFrames = 200;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                // Frames of varying size, filled with one recognisable character.
                const std::string body(1 + (i * 997 + t * 131) % 30000, static_cast<char>('A' + t));
                if (!link.client.send(body, true)) ++failures;
            }
        });
    }
    std::map<char, int> perThread;
    bool intact = true;
    for (int n = 0; n < kThreads * kFrames && intact; ++n) {
        const std::string head = readExactly(link.peer, 4);
        if (head.size() != 4) {
            intact = false;
            break;
        }
        const uint32_t length = (uint32_t(uint8_t(head[0])) << 24) | (uint32_t(uint8_t(head[1])) << 16) |
                                (uint32_t(uint8_t(head[2])) << 8) | uint8_t(head[3]);
        const std::string body = readExactly(link.peer, length);
        intact = body.size() == length && length > 0 && body.find_first_not_of(body[0]) == std::string::npos;
        if (intact) ++perThread[body[0]];
    }
    for (auto& s : senders) s.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[static_cast<char>('A' + t)], kFrames);
}

TEST(TcpTransfer, WriteToClosedPeerFailsWithoutSignal) {
    RecordingHandler handler;
    RecordingLog log;
    LogSink sink;
    sink.registerLogHandler(LogLevelDebug, LogAreaConnection, &log);
    Link link(&handler);
    link.client.setLogSink(&sink);
    ASSERT_TRUE(link.open());
    // The peer goes away: the first write is answered with a reset, and the write after it
    // fails with EPIPE, which raises SIGPIPE unless the write asks not to. The process must
    // survive and the link must end as a network issue.
    const int fd = link.client.socketDescriptor();
    ::close(link.peer);
    link.peer = -1;
    // The peer's end of stream has arrived.
    ASSERT_TRUE(waitForSocket(fd, POLLIN | POLLRDHUP));
    bool result = true;
    for (int i = 0; i < 5 && result; ++i) {
        result = link.client.send(std::string(1000, 'x'), true);
        // The write was answered with a reset once the socket reports the error.
        if (result) waitForSocket(fd, POLLERR | POLLHUP);
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(handler.disconnectsCopy(), std::vector<ConnectionError>{ConnNetworkIssue});
    EXPECT_EQ(link.client.state(), StateClosed);
    EXPECT_TRUE(log.has("ConnectionTCPBase::send m_socket: "));
    EXPECT_TRUE(log.has("send(): send() failed. errno: "));
    EXPECT_FALSE(link.client.send("after", true));
    EXPECT_EQ(handler.disconnectsCopy().size(), 1u);
}

// A peer that stops reading must not hold the send lock for ever: the write gives up after the
// send time-out, the link ends, and a sender waiting behind it returns too.
TEST(TcpTransfer, PeerThatStopsReadingHitsTheSendTimeout) {
    ScopedTimeScale scale(0.01);
    RecordingHandler handler;
    Link link(&handler);
    ASSERT_TRUE(link.open());
    const int peerBuffer = 4096;
    ::setsockopt(link.peer, SOL_SOCKET, SO_RCVBUF, &peerBuffer, sizeof peerBuffer);

    const std::string huge(48 * 1024 * 1024, 'h');
    auto first = std::async(std::launch::async, [&] { return link.client.send(huge, true); });
    // The first write holds the send lock once its bytes reach the peer.
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        return ::ioctl(link.peer, FIONREAD, &queued) == 0 && queued > 0;
    }));
    auto second = std::async(std::launch::async, [&] { return link.client.send("small frame", true); });

    const bool firstDone = first.wait_for(30s) == std::future_status::ready;
    const bool secondDone = firstDone && second.wait_for(30s) == std::future_status::ready;
    if (!firstDone || !secondDone) {
        // Reset the link to unblock the writers before failing, so the test ends.
        linger l{1, 0};
        ::setsockopt(link.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(link.peer);
        link.peer = -1;
    }
    ASSERT_TRUE(firstDone) << "the write never timed out";
    ASSERT_TRUE(secondDone);
    EXPECT_FALSE(first.get());
    second.get();  // either got in before the stall or found the link closed
    const auto reasons = handler.disconnectsCopy();
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.front(), ConnNetworkIssue);
    EXPECT_EQ(link.client.state(), StateClosed);
}

// ---------------------------------------------------------------- sync_recv

TEST(TcpSyncRecv, ReadsAnAnswerThatArrivesInPieces) {
    Link link(nullptr);
    ASSERT_TRUE(link.open(true));
    std::string out = "unchanged";
    {
        ScopedTimeScale fast(0.01);  // only this wait runs out
        EXPECT_EQ(link.client.sync_recv(out, 1000000), ConnTimeout) << "no data within the time-out";
    }
    EXPECT_EQ(out, "unchanged");

    std::string answer = R"({"cmd":"resolve","status":0,"hosts":[)";
    while (answer.size() < 20000) answer += R"({"domain":"im.example.test","port":443},)";
    answer += "{}]}";
    const std::string wire = prefixed(answer);
    // Prefix split in two, the body in three pieces with pauses between them.
    std::thread writer([&] {
        const std::vector<size_t> cuts = {2, 4, 3000, 12000, wire.size()};
        size_t from = 0;
        for (size_t cut : cuts) {
            writeAllTo(link.peer, wire.substr(from, cut - from));
            from = cut;
            std::this_thread::sleep_for(3ms);  // pieces, not one write
        }
    });
    EXPECT_EQ(link.client.sync_recv(out, kPatientUs), ConnOk);
    writer.join();
    EXPECT_EQ(out, answer);
    long received = 0, sent = 0;
    link.client.getStatistics(received, sent);
    EXPECT_EQ(received, static_cast<long>(answer.size()));

    // The answer is text: it ends at the first zero byte.
    ASSERT_TRUE(writeAllTo(link.peer, prefixed("text\0tail"s)));
    EXPECT_EQ(link.client.sync_recv(out, kPatientUs), ConnOk);
    EXPECT_EQ(out, "text");
}

TEST(TcpSyncRecv, RefusesOversizedIncompleteAndClosedAnswers) {
    {
        SCOPED_TRACE("announced length above the cap");
        Link link(nullptr);
        ASSERT_TRUE(link.open(true));
        const uint32_t n = kSyncRecvMaxAnswerBytes + 1;
        ASSERT_TRUE(writeAllTo(link.peer, std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                                      static_cast<char>(n >> 8), static_cast<char>(n)} +
                                              "x"));
        std::string out = "unchanged";
        EXPECT_EQ(link.client.sync_recv(out, kPatientUs), ConnNoConnection);
        EXPECT_EQ(out, "unchanged");
    }
    {
        SCOPED_TRACE("answer that stops half way");
        Link link(nullptr);
        ASSERT_TRUE(link.open(true));
        ASSERT_TRUE(writeAllTo(link.peer, prefixed(std::string(100, 'a')).substr(0, 54)));
        std::string out = "unchanged";
        ScopedTimeScale fast(0.01);  // for the wait that runs out
        const auto start = Clock::now();
        EXPECT_EQ(link.client.sync_recv(out, 5000000), ConnNoConnection);  // 50 ms at this scale
        EXPECT_LT(Clock::now() - start, 10s);
        EXPECT_EQ(out, "unchanged");
    }
    {
        SCOPED_TRACE("prefix cut short");
        Link link(nullptr);
        ASSERT_TRUE(link.open(true));
        ASSERT_TRUE(writeAllTo(link.peer, "\0\0"s));
        std::string out = "unchanged";
        ScopedTimeScale fast(0.01);  // for the wait that runs out
        EXPECT_EQ(link.client.sync_recv(out, 5000000), ConnNoConnection);  // 50 ms at this scale
    }
    {
        SCOPED_TRACE("peer closes mid-answer");
        Link link(nullptr);
        ASSERT_TRUE(link.open(true));
        ASSERT_TRUE(writeAllTo(link.peer, prefixed(std::string(100, 'a')).substr(0, 30)));
        ::close(link.peer);
        link.peer = -1;
        std::string out = "unchanged";
        EXPECT_EQ(link.client.sync_recv(out, kPatientUs), ConnStreamClosed);
        EXPECT_EQ(out, "unchanged");
    }
    {
        SCOPED_TRACE("no connection");
        ConnectionTCPClient client("127.0.0.1", 1);
        std::string out;
        EXPECT_EQ(client.sync_recv(out, 1000), ConnNoConnection);
    }
}

// ---------------------------------------------------------------- high descriptors

// Readiness waits must work for descriptor numbers of 1024 and above.
TEST(TcpHighDescriptor, ConnectSendReceiveAbove1024) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 1200;
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) GTEST_SKIP() << "descriptor limit too low";
        rlimit raised = limit;
        raised.rlim_cur = needed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<int> fillers;
    for (;;) {
        const int f = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(f, 0);
        fillers.push_back(f);
        if (f >= 1100) break;
    }

    RecordingHandler handler;
    Link link(&handler);
    ASSERT_TRUE(link.open());
    EXPECT_GE(link.client.socketDescriptor(), 1024);

    ASSERT_TRUE(writeAllTo(link.peer, "ping"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handler.received.size() < 4 && std::chrono::steady_clock::now() < deadline)
        ASSERT_EQ(link.client.recv(1000000), ConnOk);
    EXPECT_EQ(handler.received, "ping");
    EXPECT_TRUE(link.client.send("pong", false));
    EXPECT_EQ(readExactly(link.peer, 4), "pong");

    ConnectionTCPClient resolver("127.0.0.1", link.listener.port());
    ASSERT_EQ(resolver.connect(5, true), ConnOk);
    const int resolverPeer = link.listener.accept();
    ASSERT_GE(resolverPeer, 0);
    EXPECT_GE(resolver.socketDescriptor(), 1024);
    ASSERT_TRUE(writeAllTo(resolverPeer, prefixed("answer")));
    std::string out;
    EXPECT_EQ(resolver.sync_recv(out, kPatientUs), ConnOk);
    EXPECT_EQ(out, "answer");
    ::close(resolverPeer);

    for (int f : fillers) ::close(f);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace quorvel::protocol
