#pragma once
// Local HTTP and HTTPS servers for the HTTP tests, and a generated test PKI.
//
// HttpTestServer wraps a cpp-httplib server (plain or TLS) on 127.0.0.1 and an ephemeral port.
// RawHttpServer speaks HTTP by hand on a socket: it records each request's exact bytes and can
// answer with exact bytes, or stall (accept and read, never answer). ClosedPort holds a port on
// which nothing listens, so a connect there is refused.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvel::test {

// A test CA and certificates it signed, generated once per process into a temporary folder.
struct TestPki {
    std::string folder;
    std::string caFile;         // the test CA (PEM)
    std::string serverCert;     // for "localhost" and 127.0.0.1, signed by the test CA
    std::string serverKey;
    std::string wrongHostCert;  // for "wrong-host.invalid" only, signed by the test CA
    std::string wrongHostKey;
    std::string error;          // empty when generation worked

    static const TestPki& get();
};

class HttpTestServer {
public:
    enum class Tls {
        Off,        // plain HTTP
        Server,     // HTTPS with the certificate for localhost / 127.0.0.1
        WrongHost,  // HTTPS with a certificate for another host name
    };

    explicit HttpTestServer(Tls tls = Tls::Off);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    // Routes are added before start().
    httplib::Server& server() { return *mServer; }
    // Binds 127.0.0.1 on a free port and serves on a thread; false when it cannot.
    bool start();
    void stop();

    int port() const { return mPort; }
    // "http://127.0.0.1:PORT" + path (https for a TLS server); `host` replaces 127.0.0.1.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

private:
    Tls mTls;
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    int mPort = -1;
};

class RawHttpServer {
public:
    // Given one whole request (head and a body of its Content-Length), returns the bytes to
    // answer with; an empty answer stalls: the connection stays open, unanswered, until the peer
    // closes it or the server stops.
    using Responder = std::function<std::string(const std::string& request)>;

    explicit RawHttpServer(Responder responder);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    bool ok() const { return mListenFd >= 0; }
    int port() const { return mPort; }
    std::string url(const std::string& path) const;

    // Every whole request received so far, in order.
    std::vector<std::string> requests() const;
    // Connections accepted so far.
    int connections() const { return mAccepted.load(); }
    // Waits (real milliseconds) until `count` connections were closed by the peer.
    bool waitForPeerClosed(int count, int timeoutMs) const;

    // After an answer the connection stays open (nothing more is sent) until the peer closes it
    // or the server stops, instead of being closed for writing: a server that stalls mid-answer.
    void setHoldOpenAfterAnswer(bool hold) { mHoldOpen.store(hold); }

    // "HTTP/1.1 <status> X\r\nContent-Length: n\r\nConnection: close\r\n\r\n<body>".
    static std::string answer(int status, const std::string& body, const std::string& extraHeaders = "");

private:
    void acceptLoop();
    void serve(int fd);

    Responder mResponder;
    int mListenFd = -1;
    int mPort = -1;
    int mWakePipe[2] = {-1, -1};
    std::atomic<bool> mStopping{false};
    std::atomic<int> mAccepted{0};
    std::atomic<bool> mHoldOpen{false};
    std::thread mAcceptThread;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mRequests;
    std::vector<std::thread> mWorkers;
    std::vector<int> mOpenFds;
    int mPeerClosed = 0;
};

// A local port bound but not listening: connecting to it is refused.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = -1;
};

}  // namespace quorvel::test
