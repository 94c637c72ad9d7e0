#include "platform/websocket.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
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
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/clock.h"
#include "platform/thread.h"

namespace quorvel::platform {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace wsock = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// The one I/O thread of every socket: handshakes, reads and writes run there and only there.
// Made on first use and kept for the life of the process.
struct WebSocketIo {
    // The hint 1 tells Asio that a single thread runs this context. The work guard below keeps
    // run() from returning while no socket has anything pending.
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
};

net::io_context& webSocketIo() {
    // The service is allocated and never deleted, so the detached thread can go on using it while
    // the process exits. The static initializer makes concurrent first callers share one thread.
    static WebSocketIo* service = [] {
        auto* s = new WebSocketIo;
        std::thread([s] {
            setCurrentThreadName("WebSocket.IO");
            // An exception from a handler leaves run(), and calling run() again carries on with
            // the handlers still queued. A normal return means the context has stopped, so the
            // loop ends there.
            for (;;) {
                try {
                    s->io.run();
                    return;
                } catch (...) {
                    // A handler that throws must not end the thread every socket shares.
                }
            }
        }).detach();
        return s;
    }();
    return service->io;
}

struct SocketAddress {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
    std::string target;
    bool hostIsIp = false;
    net::ip::address ip;
};

// `b` must already be lower case, since only `a` is folded. Both strings have to end together:
// "localhos" against "localhost" leaves the loop at i = 8 with 't' remaining in `b`, so the result
// is false.
bool asciiLowerEquals(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool isPort(const std::string& text) {
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // test. "65536" and "0" are refused, while "00080" passes as 80.
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Checks length and characters, not the structure of labels: an underscore or a colon is refused,
// but "a..b" passes and is left to the lookup. Dotted IPv4 text passes too and is recognized by
// the caller.
bool isHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// "host:port" or "[v6]:port" (port required when `defaultPort` is empty) into host and port.
bool splitAuthority(const std::string& authority, const std::string& defaultPort, SocketAddress& out) {
    std::string host, port;
    // For "[::1]:8080" the bracket closes at index 4, which gives the host "::1" and the rest
    // ":8080". Anything after the bracket other than a colon and a port is refused, as is a
    // bracketed text that is not an IPv6 address.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
        boost::system::error_code ec;
        out.ip = net::ip::make_address_v6(host, ec);
        if (ec) return false;
        out.hostIsIp = true;
    } else {
        // The split is at the first colon, so an IPv6 address without brackets fails: "::1" yields
        // an empty host. With "a:1:2" the port becomes "1:2", which isPort refuses.
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (!isHostName(host)) return false;
        // An error here does not refuse the address; it only means that the host is a name and
        // needs a lookup.
        boost::system::error_code ec;
        out.ip = net::ip::make_address_v4(host, ec);
        out.hostIsIp = !ec;
    }
    // With an empty default a missing port stays empty and isPort refuses it, which is how a proxy
    // address is made to name its port.
    if (port.empty()) port = defaultPort;
    if (!isPort(port)) return false;
    out.host = host;
    out.port = port;
    return true;
}

bool parseSocketUrl(const std::string& url, SocketAddress& out) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) return false;  // controls, spaces and unencoded bytes
    }
    if (url.find('#') != std::string::npos) return false;  // no fragments in a socket address
    size_t rest = 0;
    if (url.size() > 6 && asciiLowerEquals(url.substr(0, 6), "wss://")) {
        out.secure = true;
        rest = 6;
    } else if (url.size() > 5 && asciiLowerEquals(url.substr(0, 5), "ws://")) {
        rest = 5;
    } else {
        return false;
    }
    const size_t end = url.find_first_of("/?", rest);
    const std::string authority = url.substr(rest, end == std::string::npos ? std::string::npos : end - rest);
    if (authority.find('@') != std::string::npos) return false;  // no user information
    if (!splitAuthority(authority, out.secure ? "443" : "80", out)) return false;
    out.target = end == std::string::npos ? "/" : url.substr(end);
    if (out.target[0] == '?') out.target.insert(0, "/");
    return true;
}

bool isLoopback(const net::ip::address& a) {
    if (a.is_loopback()) return true;
    // An IPv4 loopback address can arrive wrapped in IPv6, as ::ffff:127.0.0.1. The IPv6 test
    // matches ::1 alone, so the inner IPv4 address is taken out and tested itself.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
    }
    return false;
}

// The host as it appears in an authority: an IPv6 literal in brackets.
std::string authorityOf(const SocketAddress& a) {
    return (a.hostIsIp && a.ip.is_v6() ? "[" + a.host + "]" : a.host) + ":" + a.port;
}

}  // namespace

// Handlers hold this object through shared_from_this(), so it outlives the WebSocket until its
// last pending operation has ended. It refers back to the WebSocket weakly; a strong reference
// would let pending I/O keep the socket alive and its destructor would not get to close it.
class WebSocket::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(std::string url, WebSocketOptions options)
        : url_(std::move(url)), options_(std::move(options)), resolver_(webSocketIo()), timer_(webSocketIo()) {}

    // May be called while the socket runs. A report picks its queue when it is queued and its
    // delegate when it runs, so one already queued goes to the new delegate on the old queue.
    void setDelegate(std::weak_ptr<WebSocketDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        delegate_ = std::move(delegate);
        queue_ = std::move(queue);
    }

    void open(std::weak_ptr<WebSocket> owner) {
        int expected = kIdle;
        // Only the first call on an idle socket gets through. A second open, or one after close(),
        // does nothing, so a socket is used for one connection at most.
        if (!state_.compare_exchange_strong(expected, kConnecting)) return;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            owner_ = std::move(owner);
        }
        net::post(webSocketIo(), [self = shared_from_this()] { self->guarded([&] { self->start(); }); });
    }

    // The flag is set even when the connection has already ended, so reports still queued are
    // dropped as well. The mutex is recursive, which lets a delegate call this from inside its own
    // report. From another thread the call blocks until the running report returns, so the caller
    // must not hold a lock that the report needs.
    void close() {
        {
            // Waits for a report running on another thread; after this, none starts.
            std::lock_guard<std::recursive_mutex> lock(deliverMutex_);
            userClosed_ = true;
        }
        // The exchange makes sendText refuse at once, before the I/O thread gets to the shutdown,
        // and lets one caller alone post it. An idle socket is marked done too, so that a later
        // open does nothing.
        const int before = state_.exchange(kDone);
        if (before == kIdle || before == kDone) return;
        net::post(webSocketIo(), [self = shared_from_this()] { self->guarded([&] { self->shutdown(); }); });
    }

    bool sendText(const std::string& text, std::string* error) {
        if (state_.load() != kOpen) {
            if (error) *error = "the socket is not open";
            return false;
        }
        // Bytes of frames handed over and not yet written (or dropped): a peer that stops reading
        // must not make them grow without end.
        const size_t size = text.size();
        // The size is reserved before the test, so that threads sending together cannot each see
        // the same free room. Testing the size alone first keeps the subtraction from wrapping.
        // With a cap of 100 and 70 waiting, 30 more bytes pass (70 > 70 is false), while 40 are
        // refused (70 > 60) and given back.
        const size_t before = outboundBytes_.fetch_add(size);
        if (size > kWebSocketMaxOutboundBytes || before > kWebSocketMaxOutboundBytes - size) {
            outboundBytes_.fetch_sub(size);
            if (error) *error = "more than " + std::to_string(kWebSocketMaxOutboundBytes) + " bytes wait to be sent";
            // Going over the cap ends the socket, not just this message, and that includes a
            // single text larger than the cap. The exchange lets one of several refused senders
            // post the failure; fail() still runs in full, because it looks at finished_ and not
            // at state_.
            int expected = kOpen;
            if (state_.compare_exchange_strong(expected, kDone)) {
                net::post(webSocketIo(), [self = shared_from_this()] {
                    self->guarded([&] {
                        self->fail(WebSocketError::Backlog, "the peer reads nothing: more than " +
                                                                std::to_string(kWebSocketMaxOutboundBytes) +
                                                                " bytes wait to be sent");
                    });
                });
            }
            return false;
        }
        // The text is copied into the handler, so the caller may change its own string at once. A
        // true result means the text was accepted for sending, not that it was written.
        net::post(webSocketIo(), [self = shared_from_this(), text] {
            self->guarded([&] {
                // The socket may have ended between the post and this point. The text then never
                // enters outbox_, so finish() cannot give its bytes back and that is done here.
                if (self->finished_) {
                    self->outboundBytes_.fetch_sub(text.size());
                    return;
                }
                self->outbox_.push_back(text);
                if (!self->writing_) self->writeNext();
            });
        });
        return true;
    }

private:
    enum { kIdle, kConnecting, kOpen, kDone };

    // ---- I/O thread ---------------------------------------------------------------------------

    template <class F>
    void guarded(F&& f) {
        // Turns an exception into the failure of this one socket. Were it to reach the loop of the
        // I/O thread it would be swallowed there, and the socket would hang without a report.
        try {
            f();
        } catch (const std::exception& e) {
            fail(WebSocketError::Internal, std::string("internal error: ") + e.what());
        } catch (...) {
            fail(WebSocketError::Internal, "internal error");
        }
    }

    size_t inboundCap() const { return options_.maxInboundBytes == 0 ? kWebSocketMaxInboundBytes : options_.maxInboundBytes; }

    // One of the two streams must exist, so this may be called only after start() has built it.
    // closeTcp() checks that first because a refused address fails earlier.
    beast::tcp_stream& tcpStream() {
        return secure_ ? beast::get_lowest_layer(*secure_) : beast::get_lowest_layer(*plain_);
    }

    void start() {
        if (finished_) return;
        if (!parseSocketUrl(url_, address_)) return fail(WebSocketError::BadAddress, "not a usable ws:// or wss:// address");
        // The name "localhost" is accepted here by its spelling alone. requireLoopback_ makes
        // connectTo() check the addresses it really resolves to.
        const bool localHost = address_.hostIsIp ? isLoopback(address_.ip) : asciiLowerEquals(address_.host, "localhost");
        if (!address_.secure && !options_.allowInsecure && !localHost) {
            return fail(WebSocketError::InsecureRefused, "ws:// is allowed to loopback addresses only");
        }
        // Plain sockets to this machine never leave it through a proxy.
        useProxy_ = !options_.proxy.empty() && (address_.secure || !localHost);
        if (useProxy_ && !splitAuthority(options_.proxy, "", proxy_)) {
            return fail(WebSocketError::BadAddress, "not a usable proxy address (host:port)");
        }
        requireLoopback_ = !address_.secure && !options_.allowInsecure;

        if (address_.secure) {
            tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
            boost::system::error_code ec;
            tls_->set_default_verify_paths(ec);
            // The given CA file adds to the default certificate store and does not replace it.
            if (!options_.caFile.empty()) {
                tls_->load_verify_file(options_.caFile, ec);
                if (ec) return fail(WebSocketError::Tls, "the CA file could not be read");
            }
            secure_ = std::make_unique<wsock::stream<ssl::stream<beast::tcp_stream>>>(webSocketIo(), *tls_);
            // The expected name is given to OpenSSL, so a certificate for another host fails the
            // handshake itself. It is the target's name even behind a proxy, because TLS runs
            // inside the tunnel. The flag refuses wildcards that cover part of a label, such as
            // "f*.example.com". An IP address is matched against the certificate's address
            // entries.
            SSL* native = secure_->next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(native);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            const bool named = address_.hostIsIp ? X509_VERIFY_PARAM_set1_ip_asc(param, address_.host.c_str()) == 1
                                                 : X509_VERIFY_PARAM_set1_host(param, address_.host.c_str(), 0) == 1;
            if (!named) return fail(WebSocketError::Tls, "the host name could not be set for verification");
            // The server name extension carries host names only, so it is left out for an IP
            // address.
            if (!address_.hostIsIp && SSL_set_tlsext_host_name(native, address_.host.c_str()) != 1) {
                return fail(WebSocketError::Tls, "the server name could not be set");
            }
            secure_->next_layer().set_verify_mode(ssl::verify_peer);
        } else {
            plain_ = std::make_unique<wsock::stream<beast::tcp_stream>>(webSocketIo());
        }

        // One limit covers everything from the lookup to the end of the WebSocket handshake.
        // Cancelling cannot recall a wait that has already expired, so the handler looks at
        // opened_ and finished_ as well.
        timer_.expires_after(Clock::scaledMs(options_.connectTimeoutMs));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->finished_ || self->opened_) return;
            self->fail(WebSocketError::Timeout, "opening took too long");
        });

        // With a proxy only the proxy's name is looked up here; the target's name goes to the
        // proxy inside the CONNECT request.
        const SocketAddress& first = useProxy_ ? proxy_ : address_;
        if (first.hostIsIp) {
            // An address needs no lookup: it never waits behind another socket's lookup on the
            // resolver's one thread (a name server that does not answer holds it for seconds).
            return connectTo({tcp::endpoint(first.ip, static_cast<unsigned short>(std::stoi(first.port)))});
        }
        resolver_.async_resolve(first.host, first.port,
                                [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                                    self->guarded([&] { self->resolved(ec, results); });
                                });
    }

    void resolved(boost::system::error_code ec, const tcp::resolver::results_type& results) {
        if (finished_) return;
        if (ec || results.empty()) return fail(WebSocketError::Resolve, "name lookup failed: " + ec.message());
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        connectTo(std::move(endpoints));
    }

    void connectTo(std::vector<tcp::endpoint> endpoints) {
        if (requireLoopback_ && !useProxy_) {
            for (const auto& endpoint : endpoints) {
                if (!isLoopback(endpoint.address())) {
                    return fail(WebSocketError::InsecureRefused, "ws:// is allowed to loopback addresses only");
                }
            }
        }
        endpoints_ = std::move(endpoints);
        // The addresses are tried in turn until one accepts, so the error reported here means that
        // none did.
        tcpStream().async_connect(endpoints_, [self = shared_from_this()](boost::system::error_code ec2, const tcp::endpoint&) {
            self->guarded([&] {
                if (self->finished_) return;
                if (ec2) return self->fail(WebSocketError::Connect, "connect failed: " + ec2.message());
                self->useProxy_ ? self->proxyConnect() : self->secureHandshake();
            });
        });
    }

    void proxyConnect() {
        const std::string authority = authorityOf(address_);
        proxyRequest_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        net::async_write(tcpStream(), net::buffer(proxyRequest_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            self->guarded([&] {
                if (self->finished_) return;
                if (ec) return self->fail(WebSocketError::Proxy, "the proxy connection failed: " + ec.message());
                self->proxyAnswer_ = std::make_unique<http::response_parser<http::empty_body>>();
                self->proxyAnswer_->header_limit(static_cast<uint32_t>(kWebSocketMaxProxyAnswerBytes));
                self->proxyAnswer_->skip(true);  // an answer to CONNECT has no body
                http::async_read_header(self->tcpStream(), self->proxyBuffer_, *self->proxyAnswer_,
                                        [self](boost::system::error_code ec2, size_t) {
                                            self->guarded([&] { self->proxyAnswered(ec2); });
                                        });
            });
        });
    }

    void proxyAnswered(boost::system::error_code ec) {
        if (finished_) return;
        if (ec) return fail(WebSocketError::Proxy, "the proxy's answer could not be read: " + ec.message());
        const unsigned status = proxyAnswer_->get().result_int();
        if (status < 200 || status > 299) return fail(WebSocketError::Proxy, "the proxy refused: " + std::to_string(status));
        // Nothing may follow the answer before our own handshake starts.
        if (proxyBuffer_.size() != 0) return fail(WebSocketError::Proxy, "the proxy sent data before the tunnel was used");
        proxyAnswer_.reset();
        secureHandshake();
    }

    void secureHandshake() {
        // A plain socket has no TLS layer and goes straight to the WebSocket handshake.
        if (!secure_) return socketHandshake();
        secure_->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](boost::system::error_code ec) {
            self->guarded([&] {
                if (self->finished_) return;
                if (ec) {
                    // When the certificate was the cause, OpenSSL's verification result says what
                    // was wrong with it, which the general handshake error does not.
                    const long verify = SSL_get_verify_result(self->secure_->next_layer().native_handle());
                    std::string why = ec.message();
                    if (verify != X509_V_OK) why = X509_verify_cert_error_string(verify);
                    return self->fail(WebSocketError::Tls, "TLS handshake failed: " + why);
                }
                self->socketHandshake();
            });
        });
    }

    template <class Stream>
    void prepare(Stream& ws) {
        // (The stream reads 0 as "no limit": here it means the default cap.)
        ws.read_message_max(inboundCap());
        ws.control_callback([this](wsock::frame_type kind, beast::string_view payload) {
            // Runs inside a read, which holds this object.
            if (kind != wsock::frame_type::pong || finished_) return;
            std::vector<uint8_t> bytes(payload.begin(), payload.end());
            deliver([bytes = std::move(bytes)](WebSocket& s, WebSocketDelegate& d) { d.webSocketDidReceivePong(s, bytes); });
        });
    }

    void socketHandshake() {
        auto done = [self = shared_from_this()](boost::system::error_code ec) {
            self->guarded([&] {
                if (self->finished_) return;
                if (ec) return self->fail(WebSocketError::Handshake, "WebSocket handshake failed: " + ec.message());
                self->opened();
            });
        };
        const std::string host = address_.hostIsIp && address_.ip.is_v6() ? "[" + address_.host + "]" : address_.host;
        // The port is left out of the Host header when it is the scheme's default. wss on 443
        // sends "example.com", while ws on 443 sends "example.com:443".
        const bool defaultPort = address_.port == (address_.secure ? "443" : "80");
        const std::string hostHeader = defaultPort ? host : host + ":" + address_.port;
        if (secure_) {
            prepare(*secure_);
            secure_->async_handshake(hostHeader, address_.target, done);
        } else {
            prepare(*plain_);
            plain_->async_handshake(hostHeader, address_.target, done);
        }
    }

    void opened() {
        timer_.cancel();
        // Set before the state is tested. If close() has already moved the state to done, its
        // posted shutdown still has to see that the handshake finished, so that it sends a close
        // frame instead of just dropping the connection.
        opened_ = true;
        int expected = kConnecting;
        if (!state_.compare_exchange_strong(expected, kOpen)) return;  // closed meanwhile
        // The socket's own time limits from here on: our limit on the closing handshake.
        wsock::stream_base::timeout limits{std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               Clock::scaledMs(kWebSocketCloseTimeoutMs)),
                                           wsock::stream_base::none(), false};
        tcpStream().expires_never();
        if (secure_) {
            secure_->set_option(limits);
        } else {
            plain_->set_option(limits);
        }
        // The state is already open, so the delegate can send from within this report. It is
        // queued before the first read starts, ahead of any message.
        deliver([](WebSocket& s, WebSocketDelegate& d) { d.webSocketDidOpen(s); });
        readNext();
    }

    // One read is pending at a time, and readDone() starts the next. Control frames are handled
    // inside these reads too, so pongs and the peer's close are noticed only while one is pending.
    void readNext() {
        auto done = [self = shared_from_this()](boost::system::error_code ec, size_t) {
            self->guarded([&] { self->readDone(ec); });
        };
        if (secure_) {
            secure_->async_read(readBuffer_, done);
        } else {
            plain_->async_read(readBuffer_, done);
        }
    }

    void readDone(boost::system::error_code ec) {
        // After our own close or a failure the pending read still completes, usually with an
        // error, which must not be reported.
        if (finished_) return;
        if (ec) {
            if (ec == wsock::error::closed) {
                const wsock::close_reason& reason = secure_ ? secure_->reason() : plain_->reason();
                return closedByPeer(reason.code, std::string(reason.reason.data(), reason.reason.size()), true);
            }
            if (ec == wsock::error::message_too_big) {
                return fail(WebSocketError::MessageTooBig, "an inbound message exceeded " +
                                                               std::to_string(inboundCap()) + " bytes");
            }
            // The connection ended without a close frame. No code came from the peer, so 1006, the
            // protocol's reserved code for an abnormal closure, is reported with `clean` false.
            if (ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated ||
                ec == net::error::broken_pipe) {
                return closedByPeer(1006, std::string(), false);
            }
            return fail(WebSocketError::Broken, "the socket failed: " + ec.message());
        }
        const bool text = secure_ ? secure_->got_text() : plain_->got_text();
        if (text) {
            std::string message = beast::buffers_to_string(readBuffer_.data());
            deliver([message = std::move(message)](WebSocket& s, WebSocketDelegate& d) { d.webSocketDidReceiveText(s, message); });
        } else {
            // A flat_buffer keeps its content in one contiguous block, so the bytes can be copied
            // from a single pointer.
            const auto data = readBuffer_.data();
            const auto* begin = static_cast<const uint8_t*>(data.data());
            std::vector<uint8_t> message(begin, begin + data.size());
            deliver([message = std::move(message)](WebSocket& s, WebSocketDelegate& d) { d.webSocketDidReceiveBinary(s, message); });
        }
        // Reads append to the buffer, so without this the next message would begin with the
        // previous one.
        readBuffer_.consume(readBuffer_.size());
        readNext();
    }

    // Needs a non-empty outbox_ and no write in progress, since the stream allows one write at a
    // time. The front text stays in the deque until its write ends; appending to a deque does not
    // move existing elements, so the buffer stays valid while more texts are queued.
    void writeNext() {
        writing_ = true;
        auto done = [self = shared_from_this()](boost::system::error_code ec, size_t) {
            self->guarded([&] {
                self->writing_ = false;
                if (self->finished_) return;
                if (ec) return self->fail(WebSocketError::Broken, "a write failed: " + ec.message());
                // Bytes count against the cap until their write has completed, so the total
                // includes the frame now being written.
                self->outboundBytes_.fetch_sub(self->outbox_.front().size());
                self->outbox_.pop_front();
                if (!self->outbox_.empty()) self->writeNext();
            });
        };
        if (secure_) {
            secure_->text(true);
            secure_->async_write(net::buffer(outbox_.front()), done);
        } else {
            plain_->text(true);
            plain_->async_write(net::buffer(outbox_.front()), done);
        }
    }

    // The end of the socket: stops everything still running (our close, a failure, the peer's close).
    void finish() {
        finished_ = true;
        state_.store(kDone);
        timer_.cancel();
        resolver_.cancel();
        // A frame being written stays until its write has ended: the write reads from it until
        // then (our closing handshake waits for it).
        const size_t keep = writing_ && !outbox_.empty() ? 1 : 0;
        // Dropping from the back spares the front text. With three queued and the first being
        // written, the last two go and their bytes are given back.
        while (outbox_.size() > keep) {
            outboundBytes_.fetch_sub(outbox_.back().size());
            outbox_.pop_back();
        }
    }

    void closeTcp() {
        // A refused address fails before any stream exists, and then there is nothing to close.
        // Errors are ignored because the socket may not be connected; closing also aborts pending
        // operations, whose handlers then run.
        if (!plain_ && !secure_) return;
        boost::system::error_code ec;
        tcpStream().socket().shutdown(tcp::socket::shutdown_both, ec);
        tcpStream().socket().close(ec);
    }

    void fail(WebSocketError code, std::string text) {
        // The first ending wins, so a socket reports one failure or one close at most. finish()
        // must come before closeTcp(), so that the handlers aborted by the close find finished_
        // set and do not report a second error.
        if (finished_) return;
        finish();
        // (After a message that is too large the stream has sent its close frame already.)
        closeTcp();
        deliver([code, text = std::move(text)](WebSocket& s, WebSocketDelegate& d) {
            d.webSocketDidFail(s, static_cast<int>(code), text);
        });
    }

    void closedByPeer(int code, std::string reason, bool clean) {
        if (finished_) return;
        finish();
        closeTcp();
        deliver([code, reason = std::move(reason), clean](WebSocket& s, WebSocketDelegate& d) {
            d.webSocketDidClose(s, code, reason, clean);
        });
    }

    // Our own close: a closing handshake when the socket is open, else the connect stops.
    void shutdown() {
        if (finished_) return;
        const bool wasOpen = opened_;
        // finish() cancels timer_, so it has to run before the timer is armed again below for the
        // closing handshake. Nothing is reported on this path, since close() has set userClosed_
        // already.
        finish();
        if (!wasOpen) return closeTcp();
        auto done = [self = shared_from_this()](boost::system::error_code) {
            self->timer_.cancel();
            self->closeTcp();
        };
        // Our close frame waits behind a frame being written; a peer that reads nothing would hold
        // both for good, so the connection is dropped once the closing handshake's limit has passed.
        timer_.expires_after(Clock::scaledMs(kWebSocketCloseTimeoutMs));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->closeTcp();
        });
        if (secure_) {
            secure_->async_close(wsock::close_code::normal, done);
        } else {
            plain_->async_close(wsock::close_code::normal, done);
        }
    }

    // ---- Reports ------------------------------------------------------------------------------

    template <class F>
    void deliver(F f) {
        std::shared_ptr<DispatchQueue> queue;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            queue = queue_;
        }
        if (!queue) queue = DispatchQueue::main();
        queue->async([self = shared_from_this(), f = std::move(f)] {
            // The lock is held for the whole report, which is what close() waits on. The strong
            // references keep the socket and its delegate alive during the call. If `owner` turns
            // out to be the last reference, it is released before the lock, so the destructor's
            // close() takes the same mutex again on this thread; this needs the recursive mutex.
            std::lock_guard<std::recursive_mutex> lock(self->deliverMutex_);
            if (self->userClosed_) return;
            std::shared_ptr<WebSocket> owner;
            std::shared_ptr<WebSocketDelegate> delegate;
            {
                std::lock_guard<std::mutex> state(self->stateMutex_);
                owner = self->owner_.lock();
                delegate = self->delegate_.lock();
            }
            // A report is dropped silently when either the socket or its delegate is gone.
            if (owner && delegate) f(*owner, *delegate);
        });
    }

    const std::string url_;
    const WebSocketOptions options_;
    // Moves forward only, from idle through connecting and open to done, and may skip steps. It
    // decides what callers on any thread may do; the I/O thread relies on finished_ for its own
    // work.
    std::atomic<int> state_{kIdle};

    std::mutex stateMutex_;  // the three below
    std::weak_ptr<WebSocketDelegate> delegate_;
    std::shared_ptr<DispatchQueue> queue_;
    std::weak_ptr<WebSocket> owner_;

    std::recursive_mutex deliverMutex_;  // held while a report runs
    // Guarded by deliverMutex_.
    bool userClosed_ = false;

    // I/O thread only.
    SocketAddress address_;
    SocketAddress proxy_;
    bool useProxy_ = false;
    bool requireLoopback_ = false;
    // Stays true after the socket has ended; shutdown() uses it to choose between a closing
    // handshake and a plain disconnect.
    bool opened_ = false;
    // Can still be false when state_ is already done: close() and a full backlog change the state
    // first, and the ending runs later on this thread.
    bool finished_ = false;
    bool writing_ = false;
    tcp::resolver resolver_;
    std::vector<tcp::endpoint> endpoints_;  // the addresses being connected to
    net::steady_timer timer_;
    // Declared before secure_, which is built from it, so that it is destroyed after that stream.
    std::unique_ptr<ssl::context> tls_;
    std::unique_ptr<wsock::stream<beast::tcp_stream>> plain_;
    std::unique_ptr<wsock::stream<ssl::stream<beast::tcp_stream>>> secure_;
    std::string proxyRequest_;
    beast::flat_buffer proxyBuffer_{kWebSocketMaxProxyAnswerBytes};
    std::unique_ptr<http::response_parser<http::empty_body>> proxyAnswer_;
    beast::flat_buffer readBuffer_;
    std::deque<std::string> outbox_;
    // Raised by senders and lowered on the I/O thread as texts are written or dropped, hence
    // atomic.
    std::atomic<size_t> outboundBytes_{0};  // any thread
};

WebSocket::WebSocket(const std::string& url, WebSocketOptions options)
    : url_(url), impl_(std::make_shared<Impl>(url, std::move(options))) {}

// No report runs after this returns. The Impl may live on for a while, held by its handlers, to
// finish the closing handshake.
WebSocket::~WebSocket() { impl_->close(); }

std::shared_ptr<WebSocket> WebSocket::create(const std::string& url, WebSocketOptions options) {
    return std::shared_ptr<WebSocket>(new WebSocket(url, std::move(options)));
}

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
    impl_->setDelegate(std::move(delegate), std::move(queue));
}

// The weak reference is empty unless a shared_ptr owns the object, and reports are dropped without
// an owner. This is why create() hands out a shared_ptr.
void WebSocket::open() { impl_->open(weak_from_this()); }

void WebSocket::close() { impl_->close(); }

bool WebSocket::sendText(const std::string& text, std::string* error) { return impl_->sendText(text, error); }

}  // namespace quorvel::platform
