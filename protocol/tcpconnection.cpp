/*
 * Runs a TCP link to a server: it resolves and connects, sends whole frames, and hands received
 * bytes to the handler. A successful connect() publishes the descriptor and starts a new
 * generation; receive() then loops over recv() in short slices until stop_ is set or an error ends
 * it. Senders are serialized by sendLock_, while recvLock_ guards reading and stopping. Code that
 * needs both takes recvLock_ first. A failed send or read closes the link only if its generation
 * is still the current one, and handlers are called with no lock held.
 */
#include "protocol/tcpconnection.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/clock.h"
#include "protocol/basenode.h"
#include "protocol/protocolconstants.h"

namespace quorvel::protocol {

namespace {

using platform::Clock;
using Deadline = std::optional<Clock::time_point>;

// The real end of a nominal wait in microseconds; none (no limit) for a negative value.
Deadline deadlineAfterUs(int64_t nominalUs) {
    // A value of 0 gives a deadline that is due at once, so the wait just polls the descriptor.
    if (nominalUs < 0) return std::nullopt;
    return Clock::now() + Clock::scaled(std::chrono::microseconds(nominalUs));
}

// Waits for `events` on `fd` until `deadline`. Returns the reported events, 0 when the time is up,
// -1 on a wait error (errno set).
int waitFor(int fd, short events, const Deadline& deadline) {
    // The remaining time is worked out anew on each pass, so a wait interrupted by signals still
    // ends at the original deadline. A deadline already past is clamped to zero because ppoll()
    // rejects a negative time.
    for (;;) {
        pollfd p{fd, events, 0};
        timespec ts{};
        timespec* limit = nullptr;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left < Clock::duration::zero()) left = Clock::duration::zero();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // For example, 1500000000 ns become 1 s and 500000000 ns; tv_nsec has to stay below
            // one second.
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &ts;
        }
        const int rc = ppoll(&p, 1, limit, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (rc == 0) return 0;
        return p.revents;
    }
}

std::string errnoText(int err) { return std::to_string(err) + ": " + std::strerror(err); }

// Address and port of a socket address as text.
std::string endpointText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    // A family other than the two handled above comes out as ":0".
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

// ---------------------------------------------------------------- ConnectionTCPBase

ConnectionTCPBase::ConnectionTCPBase(ConnectionDataHandler* handler, const std::string& server, int port)
    : ConnectionBase(handler, server, port),
      buffer_(kReceiveBufferSize + 1, 0),
      bufferSize_(kReceiveBufferSize),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ConnectionTCPBase::~ConnectionTCPBase() {
    // cleanup() still writes to the wake descriptor, so that one is closed after it.
    cleanup();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Adds 1 to the eventfd counter, which makes the descriptor readable and ends a wait in
// waitReadableOrWake(). The signal stays pending when nobody waits yet, so a wake sent just before
// the wait begins is not lost.
void ConnectionTCPBase::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // A full counter (never in practice) already wakes the next wait.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Ends the link from the owner's side without closing the descriptor; cleanup() or the next
// connect() does that. shutDown_ tells a sender whose write now fails that this was intended, so
// send() returns false without a report. Both flags stay set until a connect() succeeds.
void ConnectionTCPBase::shutdownLink() {
    {
        std::lock_guard<util::Mutex> lock(recvLock_);
        stop_ = true;
        shutDown_ = true;
        // Under the receive lock the descriptor cannot be closed (and reused) meanwhile.
        const int fd = socket_.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    wake();
}

// Returns true only when the socket itself has something to read or report. A time-out, a wake and
// a wait error all give false, so the caller has to check stop_ and the link state afterwards.
// Without a wake descriptor only the socket is polled, and a stop is noticed when the time is up.
bool ConnectionTCPBase::waitReadableOrWake(int fd, int timeout) {
    const Deadline deadline = deadlineAfterUs(timeout);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const nfds_t count = wakeFd_ >= 0 ? 2 : 1;
        timespec ts{};
        timespec* limit = nullptr;
        if (deadline) {
            auto left = *deadline - Clock::now();
            if (left < Clock::duration::zero()) left = Clock::duration::zero();
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &ts;
        }
        const int rc = ppoll(p, count, limit, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) return false;
        // Reading resets the counter to 0, so three wakes are used up by one read. If it were left
        // set, every later wait would return at once.
        if (count == 2 && (p[1].revents & POLLIN) != 0) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
        }
        // End of stream and pending errors count as readable: the read reports them.
        return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

// Sends head and body as one sequence, using a gather write so that the prefix needs no copy in
// front of the data. One deadline covers the whole frame, however many partial writes it takes. A
// false result can leave the frame half sent, and errno then tells the cause.
bool ConnectionTCPBase::writeAll(const char* head, size_t headLength, const char* body, size_t bodyLength) {
    const Deadline deadline = Clock::deadlineAfterMs(kSendTimeoutMs);
    const int fd = socket_.load();
    while (headLength + bodyLength > 0) {
        iovec parts[2];
        int count = 0;
        if (headLength > 0) parts[count++] = iovec{const_cast<char*>(head), headLength};
        if (bodyLength > 0) parts[count++] = iovec{const_cast<char*>(body), bodyLength};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // No SIGPIPE for a peer that has gone; never block past the deadline.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const int ready = waitFor(fd, POLLOUT, deadline);
            if (ready < 0) return false;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            if (ready & POLLNVAL) {
                errno = EBADF;
                return false;
            }
            continue;  // writable, or an error the next write reports
        }
        // A short write uses up the head first. With a head of 4 and a body of 10, n = 6 finishes
        // the head, moves the body on by 2 and leaves 8 bytes for the next pass.
        size_t written = static_cast<size_t>(n);
        const size_t fromHead = std::min(written, headLength);
        head += fromHead;
        headLength -= fromHead;
        written -= fromHead;
        body += written;
        bodyLength -= written;
    }
    return true;
}

// Holds sendLock_ for the whole frame so that frames of different threads cannot mix in the
// stream. Empty data is refused. The state is checked again under the lock because the link may
// have closed while this sender waited its turn.
bool ConnectionTCPBase::send(const std::string& data, bool withLengthPrefix) {
    // Not open: no need to wait behind another sender's write.
    if (data.empty() || socket_.load() < 0 || state_.load() != StateOpen || shutDown_.load()) return false;
    std::unique_lock<util::Mutex> lock(sendLock_);
    const int fd = socket_.load();
    // Remembers which link the write belongs to; the failure path below compares it with the
    // current one.
    const uint64_t generation = generation_.load();
    if (fd < 0 || state_.load() != StateOpen || shutDown_.load()) return false;
    if (withLengthPrefix && data.size() > UINT32_MAX) return false;

    // The length goes out with the high byte first: 300 bytes of data give the prefix 0, 0, 1, 44.
    // It counts the data only, not its own 4 bytes, and the same holds for bytesSent_.
    unsigned char prefix[4];
    const auto length = static_cast<uint32_t>(data.size());
    prefix[0] = static_cast<unsigned char>(length >> 24);
    prefix[1] = static_cast<unsigned char>(length >> 16);
    prefix[2] = static_cast<unsigned char>(length >> 8);
    prefix[3] = static_cast<unsigned char>(length);

    const bool ok = writeAll(reinterpret_cast<const char*>(prefix), withLengthPrefix ? sizeof prefix : 0, data.data(),
                             data.size());
    // Saved before the unlock and the logging, which may change errno.
    const int err = errno;
    if (ok) bytesSent_ += static_cast<long>(data.size());
    // cleanupIfCurrent() takes recvLock_ and then sendLock_, so going there with sendLock_ still
    // held would break the lock order.
    lock.unlock();
    if (ok) return true;
    // A link shut down meanwhile by its owner is no loss to report.
    if (shutDown_.load()) return false;

    log(LogLevelWarning, "ConnectionTCPBase::send m_socket: " + std::to_string(fd));
    log(LogLevelError, "send(): send() failed. errno: " + errnoText(err));
    // A report that comes late (the link has been renewed) or second (another sender failed on
    // the same link first) leaves the current link alone.
    if (cleanupIfCurrent(generation) && handler_) handler_->handleDisconnect(this, ConnNetworkIssue);
    return false;
}

// Blocks the calling thread until the link ends. A slice that brings no data returns ConnOk and
// the loop goes on; a stop request ends it with ConnNoConnection.
ConnectionError ConnectionTCPBase::receive() {
    if (socket_.load() < 0) return ConnNoConnection;
    while (!stop_.load()) {
        const ConnectionError result = recv(kReceiveSliceUs);
        if (result != ConnOk) return result;
    }
    return ConnNoConnection;
}

// Only asks the receive loop to end. The descriptor stays open until cleanup(), and send() does
// not look at stop_.
void ConnectionTCPBase::disconnect() {
    {
        std::lock_guard<util::Mutex> lock(recvLock_);
        stop_ = true;
    }
    wake();
}

// Closes the link and resets both byte counters. Both locks are held, so no read or write made
// under them can be using the descriptor as it closes. Setting StateClosed also cancels a
// connect() in progress, which finds its StateConnecting gone. Calling this without an open socket
// is harmless to the descriptor, since a negative one is skipped.
void ConnectionTCPBase::cleanup() {
    log(LogLevelWarning, "cleanup() " + std::to_string(socket_.load()));
    {
        std::lock_guard<util::Mutex> recvLock(recvLock_);
        std::lock_guard<util::Mutex> sendLock(sendLock_);
        const int fd = socket_.load();
        if (fd >= 0) closeSocket(fd);
        socket_ = -1;
        state_ = StateClosed;
        stop_ = true;
        bytesReceived_ = 0;
        bytesSent_ = 0;
    }
    // A receive slice waiting on the closed descriptor would not notice the close.
    wake();
}

// Compares generations because descriptor numbers are reused: a failure on descriptor 7 of
// generation 3 must not close generation 4, which may have been given number 7 again. False tells
// the caller to make no report. The locks are released before cleanup(), which takes them itself.
bool ConnectionTCPBase::cleanupIfCurrent(uint64_t generation) {
    {
        std::lock_guard<util::Mutex> recvLock(recvLock_);
        std::lock_guard<util::Mutex> sendLock(sendLock_);
        if (generation_.load() != generation || socket_.load() < 0) return false;
    }
    cleanup();
    return true;
}

void ConnectionTCPBase::getStatistics(long& received, long& sent) {
    received = bytesReceived_.load();
    sent = bytesSent_.load();
}

// Without a socket it answers true, so a caller does not wait and finds out from its own read. The
// timeout is in microseconds, and a negative one waits without limit.
bool ConnectionTCPBase::dataAvailable(int timeout) {
    const int fd = socket_.load();
    if (fd < 0) return true;
    const int ready = waitFor(fd, POLLIN, deadlineAfterUs(timeout));
    // End of stream and pending errors count as readable: the read reports them.
    return ready > 0 && (ready & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void ConnectionTCPBase::closeSocket(int fd) {
    log(LogLevelWarning, "closeSocket() " + std::to_string(fd));
    if (::close(fd) != 0) log(LogLevelError, "closeSocket() failed. errno: " + errnoText(errno));
}

// ---------------------------------------------------------------- ConnectionTCPClient

ConnectionTCPClient::ConnectionTCPClient(const std::string& server, int port)
    : ConnectionTCPBase(nullptr, server, port) {}

ConnectionTCPClient::ConnectionTCPClient(ConnectionDataHandler* handler, const std::string& server, int port)
    : ConnectionTCPBase(handler, server, port) {}

ConnectionTCPClient::~ConnectionTCPClient() = default;

// The copy shares the handler and the port but has no server name, and connect() with an empty
// name ends in ConnHostNotFound. The caller owns the new object.
ConnectionBase* ConnectionTCPClient::newInstance() const { return new ConnectionTCPClient(handler_, "", port_); }

// Works in three steps: claim StateConnecting under both locks, connect on a local descriptor
// without them, then publish the result if the claim still stands. The timeout is in seconds, with
// -1 for the default. A silent connect calls no handler and reports through the return value
// alone, which is why it may run without one.
ConnectionError ConnectionTCPClient::connect(int timeout, bool silent) {
    if (!handler_ && !silent) return ConnNoConnection;
    std::string server;
    int port = -1;
    {
        std::lock_guard<util::Mutex> recvLock(recvLock_);
        std::lock_guard<util::Mutex> sendLock(sendLock_);
        const int existing = socket_.load();
        const int state = state_.load();
        // Open, or a connect of another thread under way.
        if (state == StateConnecting || (existing >= 0 && state == StateOpen)) return ConnOk;
        if (existing >= 0) closeSocket(existing);
        socket_ = -1;
        state_ = StateConnecting;
        server = server_;
        port = port_;
    }
    if (timeout == -1) timeout = kDefaultConnectTimeoutSec;

    // Name lookup and the connect waits run on a local descriptor without the locks, so senders
    // and a disconnect reported meanwhile never wait for them.
    int fd = port == -1 ? connectSocket(server, timeout) : connectSocket(server, port, timeout);
    {
        std::lock_guard<util::Mutex> recvLock(recvLock_);
        std::lock_guard<util::Mutex> sendLock(sendLock_);
        if (state_.load() != StateConnecting) {
            // cleanup() ran meanwhile: this connect no longer counts.
            if (fd >= 0) closeSocket(fd);
            return ConnNoConnection;
        }
        // On failure the negative code itself is stored, for example -6. Users of socket_
        // therefore test for a value below 0, not for -1.
        socket_ = fd;
        if (fd >= 0) {
            // The new generation makes late failure reports of the previous link miss this one.
            // The flags are cleared under the same locks, so a sender or reader never sees the new
            // link with the old stop still set.
            ++generation_;
            state_ = StateOpen;
            stop_ = false;
            shutDown_ = false;
        } else {
            state_ = StateClosed;
        }
    }

    if (fd >= 0) {
        if (!silent && handler_) handler_->handleConnect(this);
        return ConnOk;
    }
    // The codes come from connectSocket(): -6 for a time-out, -5 for an unknown or empty host, -4
    // for any other failure. A code not listed keeps ConnRefused.
    ConnectionError reason = ConnRefused;
    switch (fd) {
        case -6:
            log(LogLevelError, "connect(): connect timeout");
            reason = ConnTimeout;
            break;
        case -5:
            log(LogLevelError, "connect(): host not found");
            reason = ConnHostNotFound;
            break;
        case -4:
            log(LogLevelError, "connect(): connection refused");
            reason = ConnRefused;
            break;
        default:
            log(LogLevelError, "connect(): Unkown error condition");
            break;
    }
    if (!silent && handler_) handler_->handleDisconnect(this, reason);
    return reason;
}

// Handles one slice: wait, read at most one buffer, pass it on. ConnOk also covers a slice without
// data, so it does not mean that the handler was called. The data is a piece of the byte stream,
// which may hold part of a frame or several; putting frames together is left to the handler.
ConnectionError ConnectionTCPClient::recv(int timeout) {
    int fd = -1;
    uint64_t generation = 0;
    {
        std::lock_guard<util::Mutex> lock(recvLock_);
        fd = socket_.load();
        generation = generation_.load();
        if (stop_.load() || fd < 0 || state_.load() != StateOpen) return ConnNoConnection;
    }
    // No lock across the wait: a disconnect, a cleanup or a sender never waits for it.
    const bool readable = waitReadableOrWake(fd, timeout);
    std::unique_lock<util::Mutex> lock(recvLock_);
    // Stopped, closed or renewed while waiting: the descriptor may no longer be this link's.
    if (stop_.load() || socket_.load() != fd || generation_.load() != generation || state_.load() != StateOpen) {
        return ConnNoConnection;
    }
    if (!readable) return ConnOk;

    ssize_t n;
    do {
        n = ::recv(fd, buffer_.data(), static_cast<size_t>(bufferSize_), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // errno is saved first, and the lock is released because cleanupIfCurrent() takes it
        // again.
        const int err = errno;
        lock.unlock();
        log(LogLevelError, "recv(): recv() failed. errno: " + errnoText(err));
        if (cleanupIfCurrent(generation) && handler_) handler_->handleDisconnect(this, ConnNetworkIssue);
        return ConnNetworkIssue;
    }
    if (n == 0) {
        lock.unlock();
        if (handler_) handler_->handleDisconnect(this, ConnStreamClosed);
        return ConnStreamClosed;
    }
    bytesReceived_ += static_cast<long>(n);
    // The bytes are copied out of the shared buffer while the lock is held. The handler then runs
    // without it and may call disconnect() or cleanup(), which both need that lock.
    const std::string data(buffer_.data(), static_cast<size_t>(n));
    lock.unlock();
    if (handler_) handler_->handleReceivedData(this, data);
    return ConnOk;
}

// Reads one length-prefixed answer directly into `out`, without the handler. The receive lock is
// held while reading, so recv() cannot take bytes of the answer and cleanup() cannot close the
// descriptor in between. `out` is written only on ConnOk.
ConnectionError ConnectionTCPClient::sync_recv(std::string& out, int timeout) {
    std::unique_lock<util::Mutex> lock(recvLock_);
    const int fd = socket_.load();
    if (stop_.load() || fd < 0 || state_.load() != StateOpen) return ConnNoConnection;
    const Deadline deadline = deadlineAfterUs(timeout);
    // A silent peer is a time-out, not an answer: `out` is left as it was.
    if (!dataAvailable(timeout)) return ConnTimeout;

    // Reads exactly `length` bytes before the deadline. 1: done; 0: the time ran out; -1: the
    // peer closed the stream; -2: a read failed (errno set).
    auto readExactly = [&](char* into, size_t length) -> int {
        size_t got = 0;
        while (got < length) {
            const ssize_t n = ::recv(fd, into + got, length - got, MSG_DONTWAIT);
            if (n > 0) {
                got += static_cast<size_t>(n);
                continue;
            }
            if (n == 0) return -1;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
            const int ready = waitFor(fd, POLLIN, deadline);
            if (ready < 0) return -2;
            if (ready == 0) return 0;
        }
        return 1;
    };

    unsigned char prefix[4];
    if (readExactly(reinterpret_cast<char*>(prefix), sizeof prefix) != 1) return ConnNoConnection;
    // Reverses the prefix written by send(): the bytes 0, 0, 1, 44 give 256 + 44 = 300. The casts
    // come before the shifts so that a high byte of 128 or more does not overflow a signed int.
    const uint32_t length = (static_cast<uint32_t>(prefix[0]) << 24) | (static_cast<uint32_t>(prefix[1]) << 16) |
                            (static_cast<uint32_t>(prefix[2]) << 8) | prefix[3];
    // The peer chooses this length, so it is checked before a buffer of that size is allocated.
    if (length > kSyncRecvMaxAnswerBytes) {
        log(LogLevelError, "sync_recv(): answer of " + std::to_string(length) + " bytes refused");
        return ConnNoConnection;
    }

    std::string answer(length, '\0');
    const int result = readExactly(answer.data(), answer.size());
    if (result == -2) {
        // Saved before the unlock, which has to come ahead of cleanup() because cleanup() locks
        // recvLock_ itself.
        const int err = errno;
        lock.unlock();
        log(LogLevelError, "recv(): recv() failed. errno: " + errnoText(err));
        cleanup();
        return ConnNetworkIssue;
    }
    if (result == -1) return ConnStreamClosed;
    if (result == 0) return ConnNoConnection;

    bytesReceived_ += static_cast<long>(length);
    lock.unlock();
    // The text ends at the first zero byte: an answer of "ab", a zero and "cd" gives "ab", while
    // bytesReceived_ has counted all 5 bytes.
    const size_t zero = answer.find('\0');
    out = zero == std::string::npos ? answer : answer.substr(0, zero);
    return ConnOk;
}

// Returns a blocking socket with its options set, or -4. The results of setsockopt() are not
// checked, so a socket that refuses an option is still used.
int ConnectionTCPClient::getSocket(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        const int err = errno;
        log(LogLevelError, "getSocket(): getSocket( " + std::to_string(family) + ", " + std::to_string(type) + ", " +
                               std::to_string(protocol) + " ) failed. errno: " + errnoText(err));
        return -4;
    }
    // A defined send time-out for any blocking write; the writes of send() also keep their own
    // deadline. Linux has no per-socket SIGPIPE switch: every write passes MSG_NOSIGNAL instead.
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(Clock::scaledMs(kSendTimeoutMs));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
    // A time of zero would mean no limit at all to the kernel, so a limit scaled down to nothing
    // becomes 1 microsecond.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Small frames (call signalling among them) go out at once, as the server's do.
    const int noDelay = 1;
    // The mask drops flags such as SOCK_CLOEXEC, which Linux lets callers combine with the socket
    // type.
    if ((type & 0xf) == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    log(LogLevelDebug, "getSocket(): " + std::to_string(fd));
    return fd;
}

int ConnectionTCPClient::getSocket() { return getSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// Used when no port is set. Apart from an empty host, every failure of the inner call becomes -4,
// so connect() reports it as refused.
int ConnectionTCPClient::connectSocket(const std::string& host, int timeout) {
    if (host.empty()) return -5;
    const int fd = connectSocket(host, kNoPortFallbackPort, timeout);
    return fd < 0 ? -4 : fd;
}

// Connects with a time limit in seconds, where 0 or less means none. The socket is switched to
// non-blocking for the attempt and gets its old flags back on success. On failure the flags stay
// changed, since the caller closes the descriptor, and errno holds the cause.
int ConnectionTCPClient::connectNonBlocking(int fd, const sockaddr* address, socklen_t length, int timeout) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (::connect(fd, address, length) == 0) {
        ::fcntl(fd, F_SETFL, flags);
        return 0;
    }
    if (errno != EINPROGRESS) return -1;

    const Deadline deadline = timeout > 0 ? Deadline(Clock::deadlineAfterMs(int64_t{timeout} * 1000)) : std::nullopt;
    const int ready = waitFor(fd, POLLIN | POLLOUT, deadline);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // The wait also ends when the attempt has failed, so readiness alone proves nothing. SO_ERROR
    // holds the real outcome: 0 for connected, otherwise the error, which is passed on in errno.
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) < 0) return -1;
    if (pending != 0) {
        errno = pending;
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return 0;
}

// Tries the resolved addresses, IPv4 or IPv6, in the order given and keeps the first that
// connects. The timeout applies to each address: three silent ones with 5 seconds each can take
// 15, and the name lookup is not limited by it.
int ConnectionTCPClient::connectSocket(const std::string& host, int port, int timeout) {
    if (host.empty()) return -5;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &resolved) != 0 || resolved == nullptr) {
        if (resolved) ::freeaddrinfo(resolved);
        return -5;
    }

    int fd = -1;
    int lastError = 0;
    for (addrinfo* a = resolved; a != nullptr; a = a->ai_next) {
        const int candidate = getSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (candidate < 0) continue;
        if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            if (in6->sin6_port == 0) in6->sin6_port = htons(static_cast<uint16_t>(port));
        }
        log(LogLevelWarning, "connectSocket(): start to connecting...");
        if (connectNonBlocking(candidate, a->ai_addr, a->ai_addrlen, timeout) == 0) {
            fd = candidate;
            break;
        }
        // Taken at once, because logging and closing may overwrite errno.
        lastError = errno;
        log(LogLevelError, "connectSocket(): " + BaseNode::escapeControl(host) + " error: " + std::strerror(lastError));
        ::close(candidate);
    }
    log(LogLevelWarning, "connectSocket(): connect finished");
    ::freeaddrinfo(resolved);

    // The last failed attempt decides the code: if the first address timed out and the second
    // refused, the result is -4.
    if (fd < 0) return lastError == ETIMEDOUT ? -6 : -4;

    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    log(LogLevelError, "connectSocket() OK: fd: " + std::to_string(fd) + " Client:" + endpointText(local) +
                           " Server: " + endpointText(peer));
    return fd;
}

// ---------------------------------------------------------------- ConnectionFactory

ConnectionBase* ConnectionFactory::getConnection(ConnectionType type) {
    // Types other than TCP give null, so the caller has to check. The new connection has neither
    // handler nor server name, and a connect() that is not silent returns ConnNoConnection until a
    // handler is set.
    if (type != ConnectionTypeTCP) return nullptr;
    return new ConnectionTCPClient(std::string(), kDefaultChatPort);
}

}  // namespace quorvel::protocol
