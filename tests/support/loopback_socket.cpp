#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"

namespace quorvel::test {
namespace {

int pollMs(int timeoutMs) {
    using namespace std::chrono;
    // Raised to at least 1, since poll() would not wait at all on 0 and would wait without limit
    // on a negative value.
    const auto real = duration_cast<milliseconds>(platform::Clock::scaledMs(timeoutMs)).count();
    return real < 1 ? 1 : static_cast<int>(real);
}

}  // namespace

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The kernel picks the port at bind(), so getsockname() has to follow to learn it. Any failure
    // resets fd_ to -1 and port_ stays 0.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closeSocket(fd_);
        return;
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { closeSocket(fd_); }

int LoopbackListener::accept(int timeoutMs) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, pollMs(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, so each round continues from `done`.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readSome(int fd, int timeoutMs, bool& closed) {
    closed = false;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, pollMs(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    // A time-out also returns an empty string, but with `closed` still false, so callers must
    // check the flag to tell the two apart.
    if (rc <= 0) return {};
    char buffer[16384];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        closed = true;
        return {};
    }
    return std::string(buffer, static_cast<size_t>(n));
}

void closeSocket(int& fd) {
    if (fd >= 0) ::close(fd);
    // Resetting the caller's variable makes a second close, such as the one in a destructor, do
    // nothing.
    fd = -1;
}

LoopbackPair::LoopbackPair() {
    LoopbackListener listener;
    if (!listener.ok()) return;
    client = connectLoopback(listener.port());
    if (client < 0) return;
    server = listener.accept(5000);
    if (server >= 0) {
        int yes = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
}

LoopbackPair::~LoopbackPair() {
    closeSocket(client);
    closeSocket(server);
}

}  // namespace quorvel::test
