#pragma once
// Plain TCP sockets over 127.0.0.1 for tests of the chat link's framing.

#include <string>

namespace quorvel::test {

// A listening socket on 127.0.0.1 with a free port; closed with the object.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Waits up to `timeoutMs` (nominal, scaled by the clock) for a connection; -1 on time-out.
    int accept(int timeoutMs);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Connects to 127.0.0.1:`port`; -1 on failure.
int connectLoopback(int port);

// Writes all bytes (MSG_NOSIGNAL); false when the peer is gone.
bool writeAll(int fd, const std::string& bytes);

// Reads what is available, waiting up to `timeoutMs` (nominal) for the first byte. Returns the
// bytes read; `closed` is set when the peer closed the stream (or on error).
std::string readSome(int fd, int timeoutMs, bool& closed);

void closeSocket(int& fd);

// Both ends of one loopback TCP connection.
struct LoopbackPair {
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    bool ok() const { return client >= 0 && server >= 0; }
    int client = -1;
    int server = -1;
};

}  // namespace quorvel::test
