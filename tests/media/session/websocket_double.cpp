// A stand-in of the platform WebSocket client for the manager's tests while the platform has none
// built in: plain ws:// to a loopback address over Boost.Beast, one I/O thread per socket, the
// reports of the real client (open, text, fail, close) on the delegate's queue. Anything else
// (wss://, other hosts) fails as the real client's policy would refuse or could not reach it here.

#include <atomic>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/websocket.h"

namespace quorvel::platform {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// open() starts a thread that connects, shakes hands and then runs ioc_. From then on ws_, buffer_
// and out_ belong to that thread, and other threads reach them by posting to ioc_. The delegate
// and its queue are guarded by lock_, and the flags are atomic.
class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
public:
    Impl(std::string url, WebSocketOptions options) : url_(std::move(url)), options_(std::move(options)) {}
    ~Impl() { stop(); }

    void setDelegate(std::weak_ptr<WebSocketDelegate> delegate, DispatchQueuePtr queue) {
        std::lock_guard<std::mutex> guard(lock_);
        delegate_ = std::move(delegate);
        queue_ = queue ? queue : DispatchQueue::main();
    }

    void open(std::weak_ptr<WebSocket> owner) {
        // A socket can be opened once; a second call does nothing, even after a failure.
        if (started_.exchange(true)) return;
        // Held weakly because the WebSocket owns this object; a strong pointer back would keep
        // both alive for good.
        owner_ = std::move(owner);
        // The groups are host, port and optional path. The port is required, so an address without
        // one fails like a foreign host.
        static const std::regex form("^ws://(127\\.0\\.0\\.1|localhost|\\[::1\\]):([0-9]{1,5})(/[^ ]*)?$");
        std::smatch m;
        if (!std::regex_match(url_, m, form)) {
            bool secure = url_.rfind("wss://", 0) == 0;
            bool plain = url_.rfind("ws://", 0) == 0;
            report([secure, plain](WebSocketDelegate& d, WebSocket& s) {
                d.webSocketDidFail(s, static_cast<int>(secure  ? WebSocketError::Tls
                                                       : plain ? WebSocketError::InsecureRefused
                                                               : WebSocketError::BadAddress),
                                   "not served by the test double");
            });
            return;
        }
        host_ = m[1].str() == "localhost" ? "127.0.0.1" : m[1].str();
        port_ = m[2].str();
        target_ = m[3].matched ? m[3].str() : "/";
        auto self = shared_from_this();
        thread_ = std::thread([self] { self->run(); });
    }

    void close() {
        // Set before stop(), so that reports still waiting on the queue, or caused by the shutdown
        // itself, are dropped by the check in report().
        closed_.store(true);
        stop();
    }

    // True means the text was queued, not that it was sent. It is refused before the handshake is
    // done and after a close or read error.
    bool sendText(const std::string& text, std::string* error) {
        if (!open_.load() || closed_.load()) {
            if (error) *error = "not open";
            return false;
        }
        auto self = shared_from_this();
        net::post(ioc_, [self, text] {
            self->out_.push_back(text);
            // Beast allows one write at a time. A size of 1 means none is running; for three quick
            // sends the first starts writing and the other two wait for writeNext() to reach them.
            if (self->out_.size() == 1) self->writeNext();
        });
        return true;
    }

private:
    using Report = std::function<void(WebSocketDelegate&, WebSocket&)>;

    void report(Report call) {
        DispatchQueuePtr queue;
        {
            std::lock_guard<std::mutex> guard(lock_);
            queue = queue_ ? queue_ : DispatchQueue::main();
        }
        auto self = shared_from_this();
        queue->async([self, call = std::move(call)] {
            // Checked at delivery, not when the report is made, since close() may come in between.
            if (self->closed_.load()) return;
            std::shared_ptr<WebSocketDelegate> d;
            {
                std::lock_guard<std::mutex> guard(self->lock_);
                // The lock is released before the delegate is called, so a callback may itself
                // call setDelegate() or close() without deadlock.
                d = self->delegate_.lock();
            }
            auto owner = self->owner_.lock();
            if (d && owner) call(*d, *owner);
        });
    }

    void run() {
        beast::error_code ec;
        tcp::resolver resolver(ioc_);
        auto results = resolver.resolve(host_, port_, ec);
        // Each step runs only if the previous ones succeeded, so ec keeps the first failure for
        // the report.
        if (!ec) beast::get_lowest_layer(ws_).connect(results, ec);
        if (!ec) ws_.handshake(host_ + ":" + port_, target_, ec);
        if (ec) {
            std::string text = ec.message();
            report([text](WebSocketDelegate& d, WebSocket& s) {
                d.webSocketDidFail(s, static_cast<int>(WebSocketError::Connect), text);
            });
            return;
        }
        // Set before the report, so the delegate can already send from webSocketDidOpen.
        open_.store(true);
        report([](WebSocketDelegate& d, WebSocket& s) { d.webSocketDidOpen(s); });
        readNext();
        // Keeps run() going after the read loop ends with an error; the thread then waits for
        // stop().
        auto guard = net::make_work_guard(ioc_);
        ioc_.run();
    }

    void readNext() {
        auto self = shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
            if (ec) {
                self->open_.store(false);
                bool clean = ec == beast::websocket::error::closed;
                // Without a close frame from the peer there is no code to read, so 1006 is given,
                // the WebSocket code for an abnormal closure.
                int code = clean ? static_cast<int>(self->ws_.reason().code) : 1006;
                std::string reason = clean ? std::string(self->ws_.reason().reason.c_str()) : std::string();
                self->report([code, reason, clean](WebSocketDelegate& d, WebSocket& s) {
                    d.webSocketDidClose(s, code, reason, clean);
                });
                return;
            }
            std::string text = beast::buffers_to_string(self->buffer_.data());
            // The next read appends to the buffer, so without this each message would begin with
            // the text of the earlier ones.
            self->buffer_.consume(self->buffer_.size());
            self->report([text](WebSocketDelegate& d, WebSocket& s) { d.webSocketDidReceiveText(s, text); });
            self->readNext();
        });
    }

    void writeNext() {
        auto self = shared_from_this();
        ws_.text(true);
        // The buffer only points at the front string, which must stay in out_ until the handler
        // pops it. Adding to the back of a deque does not move it.
        ws_.async_write(net::buffer(out_.front()), [self](beast::error_code ec, size_t) {
            if (ec) return;
            self->out_.pop_front();
            if (!self->out_.empty()) self->writeNext();
        });
    }

    void stop() {
        // Both close() and the destructor come here, and only the first call does the work.
        std::call_once(stopOnce_, [this] {
            // The socket is closed on the I/O thread because the stream must not be used from two
            // threads at once. This ends the TCP connection without sending a close frame.
            net::post(ioc_, [this] {
                beast::error_code ec;
                beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
                beast::get_lowest_layer(ws_).socket().close(ec);
                ioc_.stop();
            });
            if (thread_.joinable()) {
                // A thread cannot join itself, which matters when the last reference is dropped on
                // the I/O thread. Leaving it joinable would end the program when thread_ is
                // destroyed.
                if (thread_.get_id() == std::this_thread::get_id()) {
                    thread_.detach();
                } else {
                    thread_.join();
                }
            }
        });
    }

    std::string url_;
    WebSocketOptions options_;
    std::mutex lock_;
    std::weak_ptr<WebSocketDelegate> delegate_;
    DispatchQueuePtr queue_;
    std::weak_ptr<WebSocket> owner_;
    std::atomic<bool> started_{false}, open_{false}, closed_{false};
    std::string host_, port_, target_;
    // Must stay above ws_, which is built on it and has to be destroyed first.
    net::io_context ioc_;
    beast::websocket::stream<beast::tcp_stream> ws_{ioc_};
    beast::flat_buffer buffer_;
    std::deque<std::string> out_;
    std::thread thread_;
    std::once_flag stopOnce_;
};

WebSocket::WebSocket(const std::string& url, WebSocketOptions options)
    : url_(url), impl_(std::make_shared<Impl>(url, std::move(options))) {}

std::shared_ptr<WebSocket> WebSocket::create(const std::string& url, WebSocketOptions options) {
    // Gives make_shared a public constructor to call. Shared ownership is needed because open()
    // takes weak_from_this(), and reports are delivered only while that pointer can be locked.
    struct Made : WebSocket {
        Made(const std::string& u, WebSocketOptions o) : WebSocket(u, std::move(o)) {}
    };
    return std::make_shared<Made>(url, std::move(options));
}

// Queued reports may keep the Impl alive a little longer, but after this close they no longer
// reach the delegate.
WebSocket::~WebSocket() { impl_->close(); }

void WebSocket::setDelegate(std::weak_ptr<WebSocketDelegate> delegate, std::shared_ptr<DispatchQueue> queue) {
    impl_->setDelegate(std::move(delegate), std::move(queue));
}

void WebSocket::open() { impl_->open(weak_from_this()); }

void WebSocket::close() { impl_->close(); }

bool WebSocket::sendText(const std::string& text, std::string* error) { return impl_->sendText(text, error); }

}  // namespace quorvel::platform
