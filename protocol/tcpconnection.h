#pragma once
// Transport of the chat link: a TCP client socket with a non-blocking connect under a time-out,
// whole-buffer writes under a send lock and a send time-out, and reads in slices of at most
// kReceiveBufferSize bytes behind a readiness wait. Every slice read goes to the data handler.
//
// Locks: `connect` and `cleanup` take the receive lock first, then the send lock; nothing takes
// them in the other order. Handler calls are made after the locks are released. A connect holds
// neither lock through name lookup and its connect waits: it connects a local descriptor and
// publishes it under both locks (a cleanup() meanwhile makes it give the descriptor up). A
// receive slice holds no lock while it waits for data: it waits on the socket and on a wake-up
// descriptor (wake(), disconnect(), cleanup() and shutdownLink() end the wait at once) and reads
// under the receive lock only after checking that the link is still the one it waited on.

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "protocol/connectionerror.h"
#include "protocol/logsink.h"
#include "protocol/mutex.h"

namespace quorvel::protocol {

class ConnectionBase;

// Connection state.
enum ConnectionState : int {
    StateClosed = 0,
    StateConnecting = 1,
    StateOpen = 2,
};

class ConnectionDataHandler {
public:
    virtual ~ConnectionDataHandler() = default;
    // The bytes of one read, exactly as read (binary-safe).
    virtual void handleReceivedData(const ConnectionBase* connection, const std::string& data) = 0;
    virtual void handleConnect(const ConnectionBase* connection) = 0;
    virtual void handleDisconnect(const ConnectionBase* connection, ConnectionError reason) = 0;
};

class ConnectionBase {
public:
    ConnectionBase(ConnectionDataHandler* handler, const std::string& server, int port)
        : handler_(handler), server_(server), port_(port) {}
    virtual ~ConnectionBase() = default;
    ConnectionBase(const ConnectionBase&) = delete;
    ConnectionBase& operator=(const ConnectionBase&) = delete;

    // Opens the link; with `silent` there are no handler calls and no handler is needed.
    // `timeout` in seconds per address (-1: the default, 0: without limit).
    virtual ConnectionError connect(int timeout, bool silent) = 0;
    // One receive slice; `timeout` in microseconds (-1: without limit).
    virtual ConnectionError recv(int timeout) = 0;
    // Writes the data, after a 4-byte big-endian length when asked.
    virtual bool send(const std::string& data, bool withLengthPrefix) = 0;
    // Receive slices until an error or the stop flag.
    virtual ConnectionError receive() = 0;
    virtual void disconnect() = 0;
    virtual void cleanup() {}
    // Ends a receive wait in progress (or the next one) early, as if its time had run out.
    virtual void wake() {}
    // Stops receiving and shuts the socket down in both directions without closing it: a receive
    // slice in progress returns at once and reads nothing more; cleanup() closes it later.
    virtual void shutdownLink() {}
    virtual void getStatistics(long& received, long& sent) = 0;
    // A new connection of the same kind with the same handler and port, owned by the caller.
    virtual ConnectionBase* newInstance() const = 0;

    ConnectionDataHandler* dataHandler() const { return handler_; }
    void setLogSink(LogSink* sink) { logSink_ = sink; }
    LogSink* logSink() const { return logSink_; }
    int state() const { return state_.load(); }
    // The owner sets the server before each connect, while no connect runs.
    const std::string& server() const { return server_; }
    void setServer(const std::string& server) { server_ = server; }
    int port() const { return port_; }
    void setPort(int port) { port_ = port; }

protected:
    void log(LogLevel level, const std::string& text) const {
        if (logSink_) logSink_->log(level, LogAreaConnection, text);
    }

    ConnectionDataHandler* handler_;
    LogSink* logSink_ = nullptr;
    std::atomic<int> state_{StateClosed};
    std::string server_;
    int port_;
};

class ConnectionTCPBase : public ConnectionBase {
public:
    ConnectionTCPBase(ConnectionDataHandler* handler, const std::string& server, int port);
    ~ConnectionTCPBase() override;

    bool send(const std::string& data, bool withLengthPrefix) override;
    ConnectionError receive() override;
    void disconnect() override;
    void cleanup() override;
    void wake() override;
    void shutdownLink() override;
    void getStatistics(long& received, long& sent) override;

    // The descriptor, -1 when none (a failed connect leaves its negative code until cleanup()).
    int socketDescriptor() const { return socket_.load(); }

protected:
    // Waits for readability, for `timeout` microseconds (-1: without limit). True without a socket,
    // and when the socket is readable (data, end of stream or a pending error).
    bool dataAvailable(int timeout);
    // Waits for readability of `fd` or a wake-up, for `timeout` microseconds (-1: without limit),
    // holding no lock. True when the socket is readable (data, end of stream or a pending error);
    // false when the time ran out or a wake-up came (which it consumes).
    bool waitReadableOrWake(int fd, int timeout);
    // Closes a descriptor with logging.
    void closeSocket(int fd);
    // cleanup() when the link of `generation` is still the current one; false (nothing done)
    // when it has been closed or renewed meanwhile.
    bool cleanupIfCurrent(uint64_t generation);
    // Writes both parts in order within kSendTimeoutMs; false with errno set (ETIMEDOUT when the
    // time ran out).
    bool writeAll(const char* head, size_t headLength, const char* body, size_t bodyLength);

    util::Mutex sendLock_;
    util::Mutex recvLock_;
    std::vector<char> buffer_;
    std::atomic<int> socket_{-1};
    // Bumped each time a connected descriptor is published; a failure report names the link it
    // was made on (descriptor numbers are reused).
    std::atomic<uint64_t> generation_{0};
    std::atomic<long> bytesReceived_{0};
    std::atomic<long> bytesSent_{0};
    int bufferSize_;
    std::atomic<bool> stop_{true};
    // Set by shutdownLink(): the link is being given up, writes fail without a report.
    std::atomic<bool> shutDown_{false};
    // An eventfd that wake() signals; -1 when none could be made (waits then run their time).
    int wakeFd_ = -1;
};

class ConnectionTCPClient : public ConnectionTCPBase {
public:
    // Handler-less connection (server-list resolver).
    ConnectionTCPClient(const std::string& server, int port);
    ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& server, int port);
    ~ConnectionTCPClient() override;

    ConnectionError connect(int timeout, bool silent) override;
    ConnectionError recv(int timeout) override;
    ConnectionBase* newInstance() const override;

    // Reads one length-prefixed answer (resolver use, after send(request, true)). Without data
    // within `timeout` microseconds: ConnTimeout and `out` unchanged. Otherwise reads until the
    // announced length has arrived, within the same time-out, and sets `out` to the answer up to
    // its first zero byte. An answer that is longer than kSyncRecvMaxAnswerBytes, or does not
    // arrive whole in time, gives ConnNoConnection.
    ConnectionError sync_recv(std::string& out, int timeout);

    // A configured socket (send time-out); the second form is IPv4, stream, TCP. -4 on failure.
    int getSocket(int family, int type, int protocol);
    int getSocket();
    // Resolve and connect; a descriptor or -4 (refused), -5 (host not found), -6 (time-out).
    // The first form uses kNoPortFallbackPort and reports every failure but an empty host as -4.
    int connectSocket(const std::string& host, int timeout);
    int connectSocket(const std::string& host, int port, int timeout);

private:
    // Connects one address without blocking, waiting at most `timeout` seconds (0: without limit).
    // 0 on success (the socket is back in its previous mode), else -1 with errno set.
    int connectNonBlocking(int fd, const sockaddr* address, socklen_t length, int timeout);
};

enum ConnectionType : int {
    ConnectionTypeTCP = 0,
};

class ConnectionFactory {
public:
    // Type 0: a new ConnectionTCPClient with no handler and kDefaultChatPort, owned by the caller;
    // any other type: null.
    static ConnectionBase* getConnection(ConnectionType type);
};

}  // namespace quorvel::protocol
