// The WebSocket client against a small Beast server made here (plain and TLS with the test CA), an
// HTTP CONNECT proxy made here, and a server that never answers the handshake.
#include "platform/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "tests/platform/wait_util.h"
#include "tests/support/http_test_server.h"

namespace {

using quorvel::platform::DispatchQueue;
using quorvel::platform::WebSocket;
using quorvel::platform::WebSocketDelegate;
using quorvel::platform::WebSocketError;
using quorvel::platform::WebSocketOptions;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace wsock = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

constexpr auto kWsEventLimit = platformtest::kEventLimit;

// ---- A WebSocket server ---------------------------------------------------------------------------
//
// Echoes text frames, except commands: "close <code> <reason>" closes with that status, "big <n>"
// sends a text of n bytes, "binary <n>" a binary frame of n bytes, "pong <payload>" an
// unsolicited pong, "stream <n>" n texts "m<i>", "drop" ends the TCP connection without a close
// frame, "stall" stops reading until the server ends. It records each opening request (target and
// Host) and each close status it receives.
class WsTestServer {
public:
    // Off speaks plain TCP; the other two pick which certificate of the test PKI is presented,
    // WrongHost one that does not name the host the client asks for.
    enum class Tls { Off, Server, WrongHost };

    explicit WsTestServer(Tls tls = Tls::Off) : mTls(tls), mAcceptor(mIo) {
        if (tls != Tls::Off) {
            const auto& pki = quorvel::test::TestPki::get();
            mContext.use_certificate_chain_file(tls == Tls::Server ? pki.serverCert : pki.wrongHostCert);
            mContext.use_private_key_file(tls == Tls::Server ? pki.serverKey : pki.wrongHostKey, ssl::context::pem);
        }
        // Port 0 lets the system choose a free port, which is read back after the bind, so tests
        // running side by side do not collide.
        tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
        mAcceptor.open(endpoint.protocol());
        mAcceptor.set_option(net::socket_base::reuse_address(true));
        mAcceptor.bind(endpoint);
        mAcceptor.listen();
        mPort = mAcceptor.local_endpoint().port();
        // Started last, when the context, the acceptor and the port are ready. The socket is
        // already listening, so a client may connect as soon as the constructor returns.
        mAcceptThread = std::thread([this] { acceptLoop(); });
    }

    // The order matters: wake the stalled workers, end the blocking accept and join its thread,
    // and only then go through the connections and workers, since after that join no more can be
    // added.
    ~WsTestServer() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The flag is atomic, yet set under the mutex: otherwise a "stall" worker could test
            // it, miss the notification that follows and then wait for good.
            mStopping = true;
        }
        mChanged.notify_all();
        ::shutdown(mAcceptor.native_handle(), SHUT_RDWR);
        mAcceptThread.join();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Shutdown makes a blocked read or write return while the descriptor stays open; the
            // worker closes it itself in release().
            for (int fd : mOpenFds) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without holding the mutex, because each worker takes it in release() on its way
        // out.
        for (auto& t : mWorkers) t.join();
    }

    int port() const { return mPort; }
    std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") const {
        return std::string(mTls == Tls::Off ? "ws://" : "wss://") + host + ":" + std::to_string(mPort) + path;
    }
    int connections() const { return mConnections.load(); }

    // Waits for the n-th close status received from a client (1-based); -1 when none came.
    int waitCloseCode(size_t n = 1) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Codes are gathered over all connections of this server in the order they arrive, so n
        // counts across sockets, not within one.
        if (!mChanged.wait_for(lock, kWsEventLimit, [&] { return mCloseCodes.size() >= n; })) return -1;
        return mCloseCodes[n - 1];
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }

private:
    void acceptLoop() {
        while (!mStopping) {
            boost::system::error_code ec;
            tcp::socket socket(mIo);
            mAcceptor.accept(socket, ec);
            // The second test catches a connection that was accepted while the destructor was
            // starting.
            if (ec || mStopping) return;
            ++mConnections;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Registered before its worker starts, so the destructor can unblock this
                // connection at any stage, the TLS handshake included.
                mOpenFds.push_back(socket.native_handle());
            }
            // The list of workers needs no lock: only this thread adds to it, and the destructor
            // reads it after joining this thread. The lambda is mutable because it moves the
            // socket out of its capture.
            mWorkers.emplace_back([this, s = std::move(socket)]() mutable {
                if (mTls == Tls::Off) {
                    wsock::stream<tcp::socket> ws(std::move(s));
                    try {
                        serve(ws);
                    } catch (const std::exception&) {
                        // The client went away.
                    }
                    // Placed after the try block so that it runs whether serve() returned or
                    // threw.
                    release(beast::get_lowest_layer(ws));
                } else {
                    wsock::stream<ssl::stream<tcp::socket>> ws(std::move(s), mContext);
                    try {
                        // The TLS handshake must finish before serve() reads the HTTP request
                        // through the same layer.
                        ws.next_layer().handshake(ssl::stream_base::server);
                        serve(ws);
                    } catch (const std::exception&) {
                        // The client went away or refused the certificate.
                    }
                    release(beast::get_lowest_layer(ws));
                }
            });
        }
    }

    // Closes a connection's socket and forgets it in one step, so that the destructor never
    // shuts down a descriptor number that was given to someone else meanwhile.
    void release(tcp::socket& socket) {
        std::lock_guard<std::mutex> lock(mMutex);
        // The handle is looked up before close(), after which the socket no longer has the number
        // to search for.
        mOpenFds.erase(std::remove(mOpenFds.begin(), mOpenFds.end(), socket.native_handle()), mOpenFds.end());
        boost::system::error_code ec;
        socket.close(ec);
    }

    // A template because the plain and TLS streams are different types; the conversation is the
    // same for both. It runs on the connection's own worker with blocking calls and returns when
    // the connection is over.
    template <class Stream>
    void serve(Stream& ws) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read by hand, from the layer under the WebSocket stream, so that
        // its target and Host can be recorded; accept() then answers the request already read.
        http::read(ws.next_layer(), buffer, request);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.push_back(std::string(request.target()) + " " + std::string(request[http::field::host]));
        }
        ws.accept(request);
        for (;;) {
            beast::flat_buffer in;
            boost::system::error_code ec;
            ws.read(in, ec);
            if (ec) {
                // Only a proper close frame yields a status to record. A connection that merely
                // breaks ends the worker without adding a code.
                if (ec == wsock::error::closed) {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mCloseCodes.push_back(ws.reason().code);
                    mChanged.notify_all();
                }
                return;
            }
            const std::string m = beast::buffers_to_string(in.data());
            const size_t space = m.find(' ');
            // Splits at the first space: "pong abc" gives the command "pong" and the argument
            // "abc". Without a space, substr(0, npos) takes the whole message, so "hello" becomes
            // an unknown command and is echoed.
            const std::string command = m.substr(0, space);
            const std::string arg = space == std::string::npos ? std::string() : m.substr(space + 1);
            // The frame type sticks to the stream, so it is set back to text for each message;
            // otherwise replies after a "binary" command would stay binary.
            ws.text(true);
            if (command == "close") {
                const size_t s2 = arg.find(' ');
                wsock::close_reason reason;
                // For "4001 bye" the space is at index 4, giving code 4001 and reason "bye". A
                // code that is not a number makes stoi throw, which ends the connection through
                // the worker's catch.
                reason.code = static_cast<uint16_t>(std::stoi(arg.substr(0, s2)));
                reason.reason = s2 == std::string::npos ? "" : arg.substr(s2 + 1);
                ws.close(reason);
            } else if (command == "big") {
                ws.write(net::buffer(std::string(std::stoul(arg), 'x')));
            } else if (command == "binary") {
                ws.binary(true);
                ws.write(net::buffer(std::string(std::stoul(arg), '\x01')));
            } else if (command == "pong") {
                // Beast's ping_data holds at most 125 bytes, the protocol's limit for a control
                // frame.
                ws.pong(wsock::ping_data(arg.c_str()));
            } else if (command == "stream") {
                for (int i = 0, n = std::stoi(arg); i < n; ++i) ws.write(net::buffer("m" + std::to_string(i)));
            } else if (command == "stall") {
                std::unique_lock<std::mutex> lock(mMutex);
                // The wait gives up the mutex, so other connections go on being recorded while
                // this one leaves its incoming data unread.
                mChanged.wait(lock, [&] { return mStopping.load(); });
                return;
            } else if (command == "drop") {
                // Goes straight to the TCP socket, below WebSocket and TLS, so the client sees the
                // connection end with no close frame.
                beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
                return;
            } else {
                ws.write(net::buffer(m));
            }
        }
    }

    const Tls mTls;
    net::io_context mIo;
    ssl::context mContext{ssl::context::tls_server};
    // Declared after the io_context it is built on, since members are initialised in declaration
    // order and destroyed in reverse.
    tcp::acceptor mAcceptor;
    int mPort = 0;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mConnections{0};
    std::thread mAcceptThread;
    std::vector<std::thread> mWorkers;
    // Guards the three vectors below, and goes with the condition variable for both new close
    // codes and the stop flag.
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Only descriptors still open: release() removes an entry under the same lock that covers the
    // close.
    std::vector<int> mOpenFds;
    std::vector<int> mCloseCodes;
    std::vector<std::string> mRequests;
};

// ---- An HTTP CONNECT proxy --------------------------------------------------------------------------
//
// Records each request's first line; refuses with 403 when asked to, else tunnels every CONNECT,
// whatever its target, to 127.0.0.1:<tunnelPort>.
class ConnectProxy {
public:
    ConnectProxy(int tunnelPort, bool refuse = false) : mTunnelPort(tunnelPort), mRefuse(refuse) {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address asks for port 0, so the system picks one, and getsockname writes the chosen
        // port back into the same structure.
        if (::bind(mListen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(mListen, 8) != 0 ||
            ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // After a failure the port stays 0 and no thread is started, which is why the
            // destructor tests joinable().
            return;
        }
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { acceptLoop(); });
    }
    ~ConnectProxy() {
        mStopping = true;
        ::shutdown(mListen, SHUT_RDWR);
        if (mThread.joinable()) mThread.join();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // This wakes workers blocked in poll, recv or send; their descriptors must stay open
            // until those threads are joined.
            for (int fd : mFds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : mWorkers) t.join();
        std::lock_guard<std::mutex> lock(mMutex);
        // Closed only now that no worker is left, so a number cannot be reused while a thread
        // still works with it.
        for (int fd : mFds) ::close(fd);
        ::close(mListen);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(mPort); }
    std::vector<std::string> requestLines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    int connections() const { return mAccepted.load(); }

private:
    void track(int fd) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Entries stay here until the destructor, even for finished connections; the workers shut
        // sockets down but leave closing to it.
        mFds.push_back(fd);
    }
    void acceptLoop() {
        while (!mStopping) {
            const int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++mAccepted;
            track(fd);
            mWorkers.emplace_back([this, fd] { serve(fd); });
        }
    }
    static bool sendAll(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            // One send may take only part of the data, so the loop goes on from the offset.
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    void serve(int client) {
        std::string head;
        char c;
        // Reads up to the blank line that ends an HTTP head, or 8192 bytes if none comes.
        while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
            if (::recv(client, &c, 1, 0) != 1) return;  // byte by byte: nothing after the head is taken
            head.push_back(c);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Recorded before any answer is sent, so a client that has its reply can count on the
            // line being in the list.
            mLines.push_back(head.substr(0, head.find("\r\n")));
        }
        if (mRefuse) {
            sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            ::shutdown(client, SHUT_RDWR);
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Tracked before connecting, so that every later return leaves it to the destructor to
        // close.
        track(upstream);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(mTunnelPort));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[16384];
        for (;;) {
            // Waits without a time limit; the destructor's shutdown of both descriptors is what
            // ends an idle tunnel.
            if (::poll(fds, 2, -1) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors go on to recv as well, which then returns what is left, or 0
                // or less to end the tunnel.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // Index 1 - i is the other end: bytes from the client (0) go to the upstream (1)
                // and back. The test for n <= 0 comes first, so a negative count is never cast to
                // a size. An end on either side closes both directions.
                if (n <= 0 || !sendAll(fds[1 - i].fd, std::string(buffer, static_cast<size_t>(n)))) {
                    ::shutdown(client, SHUT_RDWR);
                    ::shutdown(upstream, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    const int mTunnelPort;
    const bool mRefuse;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mAccepted{0};
    std::thread mThread;
    std::vector<std::thread> mWorkers;
    std::mutex mMutex;
    std::vector<int> mFds;
    std::vector<std::string> mLines;
};

// ---- The delegate -----------------------------------------------------------------------------------

// Records every report as text, and whether each came on the expected queue.
class WsRecorder : public WebSocketDelegate {
public:
    explicit WsRecorder(std::shared_ptr<DispatchQueue> queue) : mQueue(std::move(queue)) {}

    void webSocketDidOpen(WebSocket& s) override { add(s, "open"); }
    void webSocketDidReceiveText(WebSocket& s, const std::string& text) override {
        // Long texts are recorded by length alone: 1024 bytes become "text:1024 bytes", which
        // keeps lists and failure messages readable.
        add(s, text.size() > 64 ? "text:" + std::to_string(text.size()) + " bytes" : "text:" + text);
        // Called after the event is stored, so a callback that closes the socket still leaves its
        // own message in the list.
        if (onText) onText(s, text);
    }
    void webSocketDidReceiveBinary(WebSocket& s, const std::vector<uint8_t>& data) override {
        add(s, "binary:" + std::to_string(data.size()));
    }
    void webSocketDidFail(WebSocket& s, int code, const std::string&) override { add(s, "fail:" + std::to_string(code)); }
    void webSocketDidClose(WebSocket& s, int code, const std::string& reason, bool clean) override {
        // Gives for example "close:4001:bye:clean"; an empty reason leaves two colons together, as
        // in "close:1006::unclean".
        add(s, "close:" + std::to_string(code) + ":" + reason + ":" + (clean ? "clean" : "unclean"));
    }
    void webSocketDidReceivePong(WebSocket& s, const std::vector<uint8_t>& data) override {
        add(s, "pong:" + std::string(data.begin(), data.end()));
    }

    bool waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Searches everything recorded so far, so an event that came before the call counts too.
        // The whole text must match.
        return mChanged.wait_for(lock, kWsEventLimit, [&] {
            for (const auto& e : mEvents) {
                if (e == event) return true;
            }
            return false;
        });
    }
    // Waits for the first report that ends the socket ("fail:…" or "close:…").
    std::string waitForEnd() {
        std::unique_lock<std::mutex> lock(mMutex);
        std::string end;
        mChanged.wait_for(lock, kWsEventLimit, [&] {
            for (const auto& e : mEvents) {
                // rfind with position 0 can match only at the start, which makes it a prefix test.
                if (e.rfind("fail:", 0) == 0 || e.rfind("close:", 0) == 0) end = e;
            }
            return !end.empty();
        });
        // Empty if the time limit passed without an end, which no expected value in these tests
        // equals.
        return end;
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Counts reports of every kind: ten means "open" and nine messages in a stream.
        return mChanged.wait_for(lock, kWsEventLimit, [&] { return mEvents.size() >= n; });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    int offQueue() const { return mOffQueue.load(); }

    std::function<void(WebSocket&, const std::string&)> onText;  // set before open()

private:
    void add(WebSocket&, std::string event) {
        // A mismatch is counted rather than asserted, since this runs on whatever thread made the
        // report; the test checks the total later.
        if (DispatchQueue::current() != mQueue.get()) ++mOffQueue;
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(std::move(event));
        mChanged.notify_all();
    }

    std::shared_ptr<DispatchQueue> mQueue;
    std::atomic<int> mOffQueue{0};
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mEvents;
};

// Runs everything the queue holds now (reports already queued included), then returns.
void drainQueue(const std::shared_ptr<DispatchQueue>& queue) {
    std::promise<void> done;
    // The queue is serial, so this task runs only after everything queued before it. Work queued
    // later is not covered.
    queue->async([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWsEventLimit), std::future_status::ready);
}

class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(quorvel::test::TestPki::get().error.empty()) << quorvel::test::TestPki::get().error; }

    std::shared_ptr<WebSocket> make(const std::string& url, WebSocketOptions options = {}) {
        auto socket = WebSocket::create(url, std::move(options));
        // Attaches whichever recorder is current, so a test that wants a fresh one must replace it
        // before calling make().
        socket->setDelegate(recorder, queue);
        return socket;
    }

    // Declared before the recorder, whose initialiser uses it.
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::createSerial("websocket.test");
    std::shared_ptr<WsRecorder> recorder = std::make_shared<WsRecorder>(queue);
};

// A whole conversation, directly and through the proxy: open, echo, pong, binary, the server's
// close with its status and reason; the opening request's target and Host; the CONNECT line.
TEST_F(WebSocketTest, ConversationOverEveryRoute) {
    const std::string ca = quorvel::test::TestPki::get().caFile;
    struct Row {
        const char* name;
        WsTestServer::Tls tls;
        std::string host;
        bool viaProxy;
        bool allowInsecure;
        std::string connectLine;  // expected at the proxy; empty: the proxy sees nothing
    } rows[] = {
        {"ws to 127.0.0.1", WsTestServer::Tls::Off, "127.0.0.1", false, false, ""},
        {"ws to localhost", WsTestServer::Tls::Off, "localhost", false, false, ""},
        {"ws to loopback bypasses the proxy", WsTestServer::Tls::Off, "127.0.0.1", true, false, ""},
        {"wss to 127.0.0.1 (address in the certificate)", WsTestServer::Tls::Server, "127.0.0.1", false, false, ""},
        {"wss to localhost", WsTestServer::Tls::Server, "localhost", false, false, ""},
        {"wss through the proxy", WsTestServer::Tls::Server, "localhost", true, false, "CONNECT localhost:%PORT% HTTP/1.1"},
        {"insecure ws allowed through the proxy", WsTestServer::Tls::Off, "192.0.2.10", true, true,
         "CONNECT 192.0.2.10:%PORT% HTTP/1.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server and proxy for each row, so the request lists start empty and can be
        // compared whole.
        WsTestServer server(row.tls);
        ConnectProxy proxy(server.port());
        recorder = std::make_shared<WsRecorder>(queue);
        WebSocketOptions options;
        options.caFile = row.tls == WsTestServer::Tls::Off ? "" : ca;
        options.allowInsecure = row.allowInsecure;
        // The proxy is always running but configured only here; in the other rows it shows that
        // nothing strays to it.
        if (row.viaProxy) options.proxy = proxy.address();
        const std::string url = server.url(row.host, "/signal?room=7");
        auto socket = make(url, options);
        EXPECT_EQ(socket->url(), url);
        std::string error;
        // Sending before open() must be refused with an explanation, and "early" must not turn up
        // in the events later.
        EXPECT_FALSE(socket->sendText("early", &error));
        EXPECT_FALSE(error.empty());
        socket->open();
        ASSERT_TRUE(recorder->waitFor("open")) << testing::PrintToString(recorder->events());
        // Sent without waiting in between. The server handles one message at a time in order, so
        // the replies must arrive in this order too.
        for (const char* m : {"hello", "pong abc", "binary 3", "close 4001 bye"}) EXPECT_TRUE(socket->sendText(m));
        EXPECT_EQ(recorder->waitForEnd(), "close:4001:bye:clean");
        EXPECT_EQ(recorder->events(),
                  (std::vector<std::string>{"open", "text:hello", "pong:abc", "binary:3", "close:4001:bye:clean"}));
        EXPECT_EQ(recorder->offQueue(), 0);
        EXPECT_FALSE(socket->sendText("after the end"));
        ASSERT_EQ(server.requests().size(), 1u);
        // The Host header keeps the host and port of the URL, even where the proxy led the
        // connection to another address.
        EXPECT_EQ(server.requests()[0], "/signal?room=7 " + row.host + ":" + std::to_string(server.port()));
        std::vector<std::string> expectLines;
        if (!row.connectLine.empty()) {
            std::string line = row.connectLine;
            // The port is known only once the server runs, so the table holds a six-character
            // placeholder that is replaced in a copy.
            line.replace(line.find("%PORT%"), 6, std::to_string(server.port()));
            expectLines.push_back(line);
        }
        EXPECT_EQ(proxy.requestLines(), expectLines);
    }
}

// What is refused, and how: each fails with its code, on the delegate's queue; refusals by
// address or policy reach neither the server nor the proxy.
TEST_F(WebSocketTest, RefusalsAndFailuresReportTheirCause) {
    WsTestServer plain;
    WsTestServer tls(WsTestServer::Tls::Server);
    WsTestServer wrongHost(WsTestServer::Tls::WrongHost);
    ConnectProxy proxy(plain.port());
    ConnectProxy refusingProxy(plain.port(), true);
    quorvel::test::ClosedPort closed;
    const std::string ca = quorvel::test::TestPki::get().caFile;
    const std::string p = std::to_string(plain.port());
    // The refused rows cover a plain ws address that is not loopback, also when written as an
    // IPv4-mapped IPv6 address, and malformed URLs: wrong scheme, user part, port above 65535,
    // space, fragment, line break, unclosed bracket, no host. The later rows fail on the proxy
    // setting, the certificate checks, the proxy's refusal or a closed port.
    struct Row {
        std::string url;
        std::string caFile;
        std::string proxy;
        WebSocketError expected;
        bool reachesNetwork;
    } rows[] = {
        {"ws://192.0.2.1:" + p + "/", "", "", WebSocketError::InsecureRefused, false},
        {"ws://192.0.2.1:" + p + "/", "", proxy.address(), WebSocketError::InsecureRefused, false},
        {"ws://example.com/", "", "", WebSocketError::InsecureRefused, false},
        {"ws://[::ffff:10.0.0.1]:" + p + "/", "", "", WebSocketError::InsecureRefused, false},
        {"http://127.0.0.1:" + p + "/", "", "", WebSocketError::BadAddress, false},
        {"ws://user@127.0.0.1:" + p + "/", "", "", WebSocketError::BadAddress, false},
        {"ws://127.0.0.1:99999/", "", "", WebSocketError::BadAddress, false},
        {"ws://127.0.0.1:" + p + "/a b", "", "", WebSocketError::BadAddress, false},
        {"ws://127.0.0.1:" + p + "/#x", "", "", WebSocketError::BadAddress, false},
        {"ws://127.0.0.1:" + p + "/\r\nX-Injected: 1", "", "", WebSocketError::BadAddress, false},
        {"ws://[::1:" + p + "/", "", "", WebSocketError::BadAddress, false},
        {"wss://", "", "", WebSocketError::BadAddress, false},
        {"", "", "", WebSocketError::BadAddress, false},
        {tls.url("localhost"), ca, "not a proxy", WebSocketError::BadAddress, false},
        {tls.url("localhost"), "", "", WebSocketError::Tls, true},                      // unknown CA
        {wrongHost.url("localhost"), ca, "", WebSocketError::Tls, true},                // name not in the certificate
        {tls.url("localhost"), "/nonexistent/ca.pem", "", WebSocketError::Tls, false},  // unreadable CA file
        {tls.url("localhost"), ca, refusingProxy.address(), WebSocketError::Proxy, true},
        {"ws://127.0.0.1:" + std::to_string(closed.port()) + "/", "", "", WebSocketError::Connect, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url + " proxy=" + row.proxy);
        recorder = std::make_shared<WsRecorder>(queue);
        // The servers are shared by all rows, so their counts carry over and only the difference
        // says something about this row.
        const int before = plain.connections() + proxy.connections();
        WebSocketOptions options;
        options.caFile = row.caFile;
        options.proxy = row.proxy;
        auto socket = make(row.url, options);
        socket->open();
        EXPECT_EQ(recorder->waitForEnd(), "fail:" + std::to_string(static_cast<int>(row.expected)));
        if (!row.reachesNetwork) {
            EXPECT_EQ(plain.connections() + proxy.connections(), before);
        }
        EXPECT_EQ(recorder->offQueue(), 0);
        // Lets any second report that is already queued arrive before counting; a count of 1 also
        // rules out an "open" before the failure.
        drainQueue(queue);
        EXPECT_EQ(recorder->events().size(), 1u) << "one report ends a socket";
    }
}

// An inbound message at the cap passes; one byte more fails the socket, and the server hears
// status 1009; a cap of 0 means the default. A connection that ends without a close frame reads as an unclean close.
TEST_F(WebSocketTest, InboundCapAndUncleanEnd) {
    WsTestServer server;
    WebSocketOptions options;
    // A small cap lets the exact edge be tried: 1024 bytes must arrive, 1025 must not.
    options.maxInboundBytes = 1024;
    auto socket = make(server.url(), options);
    socket->open();
    ASSERT_TRUE(recorder->waitFor("open"));
    socket->sendText("big 1024");
    ASSERT_TRUE(recorder->waitFor("text:1024 bytes"));
    socket->sendText("big 1025");
    EXPECT_EQ(recorder->waitForEnd(), "fail:" + std::to_string(static_cast<int>(WebSocketError::MessageTooBig)));
    EXPECT_EQ(server.waitCloseCode(), 1009);

    // A cap of 0 is the default cap, not "no limit".
    auto recorder3 = std::make_shared<WsRecorder>(queue);
    WebSocketOptions zero;
    zero.maxInboundBytes = 0;
    auto third = WebSocket::create(server.url(), zero);
    third->setDelegate(recorder3, queue);
    third->open();
    ASSERT_TRUE(recorder3->waitFor("open"));
    // One byte over the default. If 0 meant unlimited, this would arrive as a text and the wait
    // for an end would time out.
    third->sendText("big " + std::to_string(quorvel::platform::kWebSocketMaxInboundBytes + 1));
    EXPECT_EQ(recorder3->waitForEnd(), "fail:" + std::to_string(static_cast<int>(WebSocketError::MessageTooBig)));

    auto recorder2 = std::make_shared<WsRecorder>(queue);
    auto second = WebSocket::create(server.url());
    second->setDelegate(recorder2, queue);
    second->open();
    ASSERT_TRUE(recorder2->waitFor("open"));
    second->sendText("drop");
    // Status 1006 is reserved for a connection lost without a close frame; it is never sent, so
    // the client supplies it itself.
    EXPECT_EQ(recorder2->waitForEnd(), "close:1006::unclean");
}

// A server that stops reading: what waits to be sent stays within the bound, a send beyond it is
// refused and the socket fails with Backlog; nothing is sent after that.
TEST_F(WebSocketTest, APeerThatStopsReadingBoundsTheOutgoingFrames) {
    WsTestServer server;
    auto socket = make(server.url());
    socket->open();
    ASSERT_TRUE(recorder->waitFor("open"));
    ASSERT_TRUE(socket->sendText("stall"));
    const std::string frame(1024 * 1024, 'x');
    size_t accepted = 0;
    std::string error;
    bool refused = false;
    // At 1 MiB a frame, 300 rounds stop the loop at 300 MiB if no send is ever refused.
    for (int i = 0; i < 300 && !refused; ++i) {
        // Success means the frame was taken for sending, not that the peer has it, so the sum
        // includes what waits in buffers.
        if (socket->sendText(frame, &error)) {
            accepted += frame.size();
        } else {
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << accepted << " bytes taken for a peer that reads nothing";
    EXPECT_FALSE(error.empty());
    // What the kernel's buffers hold on both sides, beside our own bound.
    EXPECT_LT(accepted, 64u * 1024 * 1024);
    EXPECT_EQ(recorder->waitForEnd(), "fail:" + std::to_string(static_cast<int>(WebSocketError::Backlog)));
    EXPECT_FALSE(socket->sendText("after the end"));
    drainQueue(queue);
    EXPECT_EQ(recorder->events().size(), 2u);  // open, fail
}

// A server that accepts and never answers the handshake: the opening ends at the time limit.
TEST_F(WebSocketTest, OpeningIsBoundedInTime) {
    quorvel::test::RawHttpServer stalling([](const std::string&) { return std::string(); });
    ASSERT_TRUE(stalling.ok());
    WebSocketOptions options;
    // Far below the 20 seconds the recorder waits, so the result shows the socket's own limit at
    // work.
    options.connectTimeoutMs = 300;
    auto socket = make("ws://127.0.0.1:" + std::to_string(stalling.port()) + "/", options);
    socket->open();
    EXPECT_EQ(recorder->waitForEnd(), "fail:" + std::to_string(static_cast<int>(WebSocketError::Timeout)));
    // Reporting the timeout is not enough: the connection itself has to be closed as well.
    EXPECT_TRUE(stalling.waitForPeerClosed(1, 20000));
}

// Reports never run on the caller's stack: open() of a refused address from the delegate's own
// queue reports after that task has ended.
TEST_F(WebSocketTest, NoReportOnTheCallersStack) {
    // The address is refused by policy without any network traffic, so the failure can be known
    // while open() is still running.
    auto socket = make("ws://192.0.2.1/");
    std::atomic<bool> inOpen{false};
    std::atomic<bool> reportedInside{false};
    struct Probe : WebSocketDelegate {
        std::atomic<bool>* inOpen;
        std::atomic<bool>* inside;
        platformtest::Counter done;
        void webSocketDidFail(WebSocket&, int, const std::string&) override {
            if (inOpen->load()) inside->store(true);
            done.add();
        }
    };
    auto probe = std::make_shared<Probe>();
    probe->inOpen = &inOpen;
    probe->inside = &reportedInside;
    // Replaces the recorder that make() attached.
    socket->setDelegate(probe, queue);
    // On a serial queue a queued report can start only after this task ends, with inOpen false
    // again; a direct call from open() would find it true. Waiting for the report therefore also
    // keeps the captured locals alive until the task is over.
    queue->async([&] {
        inOpen = true;
        socket->open();
        inOpen = false;
    });
    ASSERT_TRUE(probe->done.waitFor(1));
    EXPECT_FALSE(reportedInside.load());
}

// After close() returns, or once the delegate or the socket is gone, nothing more is reported,
// though the server goes on sending; close() from inside a report holds at once; our close and
// the last reference both send status 1000.
TEST_F(WebSocketTest, NothingAfterCloseOrOnceGone) {
    // One server serves all four blocks, so its close codes add up: each block ends one socket,
    // and the waits below ask for codes 1, 2 and 4.
    WsTestServer server;
    {
        SCOPED_TRACE("close() from another thread");
        auto socket = make(server.url());
        socket->open();
        ASSERT_TRUE(recorder->waitFor("open"));
        // Long enough that the server is still sending when the socket is closed.
        socket->sendText("stream 20000");
        ASSERT_TRUE(recorder->waitForCount(10));
        socket->close();
        // Counted after close() returned. Reports already waiting in the queue must not add to it
        // when the drain runs them.
        const size_t seen = recorder->events().size();
        drainQueue(queue);
        EXPECT_EQ(recorder->events().size(), seen);
        EXPECT_EQ(server.waitCloseCode(1), 1000);
    }
    {
        SCOPED_TRACE("close() inside a report");
        recorder = std::make_shared<WsRecorder>(queue);
        recorder->onText = [](WebSocket& s, const std::string& text) {
            // Runs on the delegate's queue inside the report for "m4"; "m5" and later must not
            // follow, even if already received.
            if (text == "m4") s.close();
        };
        auto socket = make(server.url());
        socket->open();
        ASSERT_TRUE(recorder->waitFor("open"));
        socket->sendText("stream 20000");
        ASSERT_TRUE(recorder->waitFor("text:m4"));
        EXPECT_EQ(server.waitCloseCode(2), 1000);
        drainQueue(queue);
        EXPECT_EQ(recorder->events().size(), 6u);  // open, m0 .. m4
    }
    {
        SCOPED_TRACE("delegate gone");
        recorder = std::make_shared<WsRecorder>(queue);
        auto socket = make(server.url());
        socket->open();
        ASSERT_TRUE(recorder->waitFor("open"));
        // Watches without owning, to show that the socket keeps no strong reference.
        std::weak_ptr<WsRecorder> watch = recorder;
        platformtest::Counter late;
        // A report in progress may hold the delegate for its duration, so the queue is emptied
        // before the last reference is dropped.
        drainQueue(queue);  // the open report has returned
        recorder.reset();
        EXPECT_TRUE(watch.expired()) << "the socket holds its delegate weakly";
        struct Late : WebSocketDelegate {
            platformtest::Counter* late;
            void webSocketDidReceiveText(WebSocket&, const std::string&) override { late->add(); }
        };
        // A second delegate set later still gets the frames: the socket itself is alive.
        auto stand = std::make_shared<Late>();
        stand->late = &late;
        // Its echo may come while no delegate exists, which must do no harm. If it comes after the
        // new delegate is set it is counted, which the wait for at least one text allows.
        socket->sendText("first");
        drainQueue(queue);
        socket->setDelegate(stand, queue);
        socket->sendText("second");
        EXPECT_TRUE(late.waitFor(1));
        // Ends the reports before the counter that the delegate points to goes out of scope, and
        // gives the server its third close code.
        socket->close();
    }
    {
        SCOPED_TRACE("last reference dropped");
        recorder = std::make_shared<WsRecorder>(queue);
        auto socket = make(server.url());
        socket->open();
        ASSERT_TRUE(recorder->waitFor("open"));
        socket->sendText("stream 20000");
        ASSERT_TRUE(recorder->waitForCount(5));
        std::weak_ptr<WebSocket> watch = socket;
        // Dropped in the middle of the stream without close(), so the ending is left to the
        // socket's destruction.
        socket.reset();
        // A report that was running when the last reference went may finish; after it the
        // socket is gone, and nothing more comes.
        drainQueue(queue);
        EXPECT_TRUE(watch.expired());
        const size_t seen = recorder->events().size();
        // The fourth code on this server; 1000 shows that dropping the socket still sends a normal
        // close frame.
        EXPECT_EQ(server.waitCloseCode(4), 1000);
        drainQueue(queue);
        EXPECT_EQ(recorder->events().size(), seen);
    }
}

}  // namespace
