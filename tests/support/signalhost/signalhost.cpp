/*
 * Runs a bridger on one io_context thread and plays its host: it carries out the bridger's events,
 * owns one WebSocket per connection id, and feeds frames, socket state and timer checks back in.
 * Requests enter through invoke(), and the bridger calls back with events and outgoing frames.
 * Work that follows from an event is posted, so it runs after the callback has returned. Public
 * calls from other threads go through onQueue() and block until the queue has run them. The record
 * log has its own mutex, so tests can read it and wait on it without using the queue.
 */
#include "tests/support/signalhost/signalhost.h"

#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "media/signal/XClientBridger.h"
#include "platform/clock.h"

namespace quorvel::xsig::host {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string toText(const rapidjson::Value& v) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    v.Accept(w);
    return std::string(b.GetString(), b.GetSize());
}

// Reads a string or an integer member as text, so 7 and "7" both give "7". A missing member,
// another type or a non-object gives an empty string.
std::string member(const rapidjson::Value& v, const char* key) {
    if (!v.IsObject()) return std::string();
    auto it = v.FindMember(key);
    if (it == v.MemberEnd()) return std::string();
    if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
    if (it->value.IsInt64()) return std::to_string(it->value.GetInt64());
    return std::string();
}

// Gives -1 for text that is not a JSON object or whose "op" is not an integer.
int32_t opOf(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError() || !d.IsObject()) return -1;
    const rapidjson::Value& object = d;
    auto it = object.FindMember("op");
    return it != object.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : -1;
}

// "ws://host:port/path" split; false for anything else.
bool splitUrl(const std::string& url, std::string& host, std::string& port, std::string& target) {
    const std::string scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) return false;
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    target = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    return !host.empty() && !port.empty();
}

}  // namespace

// The result includes the quotes and escapes, so it can be pasted as a value into the requests
// built by hand below.
std::string jsonString(const std::string& text) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(b.GetString(), b.GetSize());
}

std::string field(const std::string& json, const std::string& key) {
    rapidjson::Document d;
    d.Parse(json.data(), json.size());
    if (d.HasParseError()) return std::string();
    return member(d, key.c_str());
}

// ---- One socket of one session ----------------------------------------------------------------

class Socket : public std::enable_shared_from_this<Socket> {
public:
    Socket(SignalHost::Impl& host, std::string connId, net::io_context& io)
        : mHost(host), mConnId(std::move(connId)), mResolver(io), mWs(io) {}

    void open(const std::string& url);
    int32_t send(std::string text);
    void close();  // deliberate: no "connClosed" follows
    bool isOpen() const { return mOpen; }

private:
    void read();
    void write();
    void failed(bool wasOpen);

    // Sockets call the host directly, without locks, because their handlers run on the host's
    // queue.
    SignalHost::Impl& mHost;
    const std::string mConnId;
    tcp::resolver mResolver;
    websocket::stream<beast::tcp_stream> mWs;
    beast::flat_buffer mBuffer;
    // The front string is the buffer of the write in progress, so it must stay in place until that
    // write ends. Adding at the back of a deque does not move it.
    std::deque<std::string> mOut;
    std::string mHostName, mTarget;
    bool mOpen = false;
    // Beast allows one write at a time on a stream, so further frames wait in mOut.
    bool mWriting = false;
    // Set once by close() or failed() and never cleared. It silences handlers that complete
    // afterwards.
    bool mDone = false;
};

class SignalHost::Impl : public XClientBridgerDelegate {
public:
    explicit Impl(HostOptions options) : options(std::move(options)), bridger(this) {}

    // XClientBridgerDelegate (host queue)
    int32_t onJsonSendWithConn(const std::string& conn, const std::string& msg) override {
        // Recorded before the write starts: the peer may see the frame before this call returns.
        auto it = sockets.find(conn);
        const bool open = it != sockets.end() && it->second->isOpen();
        // Status 0 here means that the socket was open, not that the frame has been delivered.
        add(HostRecord{HostRecord::Kind::FrameOut, conn, msg, opOf(msg), open ? 0 : -1});
        return open ? it->second->send(msg) : -1;
    }
    rapidjson::Document onJsonCallback(const rapidjson::Value& event) override;

    // host queue
    int32_t invoke(const std::string& json, std::string* reply);
    // Requests posted in a row run in that order on the single queue thread, so an SDP goes in
    // before the candidates posted after it.
    void later(std::string json) {
        net::post(io, [this, json = std::move(json)] { invoke(json, nullptr); });
    }
    void armTimer();
    void received(const std::string& connId, const std::string& text) {
        // Recorded before the bridger sees it, so the log shows the frame ahead of the events it
        // causes.
        add(HostRecord{HostRecord::Kind::FrameIn, connId, text, opOf(text), 0});
        bridger.recvMessage(text, connId);
    }
    void socketOpened(const std::string& connId) { invoke(R"({"op":"connOpened","connId":)" + jsonString(connId) + "}", nullptr); }
    void socketDown(const std::string& connId, bool wasOpen) {
        invoke(std::string(R"({"op":")") + (wasOpen ? "connClosed" : "connFail") + R"(","connId":)" + jsonString(connId) + "}",
               nullptr);
    }

    // any thread
    void add(HostRecord r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(std::move(r));
        }
        changed.notify_all();
    }
    template <class R>
    R onQueue(std::function<R()> f) {
        // The caller waits for the queue thread, so calling this on the queue thread itself would
        // block for ever. An exception from `f` travels through the future and is thrown to the
        // caller.
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        net::post(io, [&task] { task(); });
        return result.get();
    }

    const HostOptions options;
    net::io_context io;
    // Keeps io.run() from returning while the queue is idle, until the destructor resets it.
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
    std::unique_ptr<net::steady_timer> timer;
    XClientBridger bridger;
    std::map<std::string, std::shared_ptr<Socket>> sockets;  // host queue
    // Event id to the status the host answers with. A non-zero status also makes the host skip the
    // work of that event.
    std::map<int32_t, int32_t> statuses;                      // host queue
    std::set<std::string> answeringRtcs;                      // rtcs whose 1040 config says answer mode
    std::thread thread;
    // Written and read only on the queue thread, so it needs no lock.
    bool stopping = false;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<HostRecord> log;
};

void Socket::open(const std::string& url) {
    std::string port;
    if (!splitUrl(url, mHostName, port, mTarget)) {
        auto self = shared_from_this();
        net::post(mWs.get_executor(), [self] { self->failed(false); });
        return;
    }
    // Each handler holds `self`, which keeps the socket alive while an operation is pending, even
    // after it has left the host's map.
    auto self = shared_from_this();
    mResolver.async_resolve(mHostName, port, [self](beast::error_code ec, tcp::resolver::results_type results) {
        // If close() came first, failed() returns at once and nothing is reported.
        if (ec || self->mDone) return self->failed(false);
        beast::get_lowest_layer(self->mWs).async_connect(results, [self](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2 || self->mDone) return self->failed(false);
            self->mWs.text(true);
            self->mWs.async_handshake(self->mHostName, self->mTarget, [self](beast::error_code ec3) {
                if (ec3 || self->mDone) return self->failed(false);
                // Must come before socketOpened(): a frame sent while "connOpened" is being
                // handled would otherwise be refused.
                self->mOpen = true;
                self->mHost.socketOpened(self->mConnId);
                self->read();
            });
        });
    });
}

void Socket::read() {
    auto self = shared_from_this();
    mWs.async_read(mBuffer, [self](beast::error_code ec, size_t) {
        if (ec) return self->failed(true);
        std::string text = beast::buffers_to_string(self->mBuffer.data());
        // `text` is a copy, so the buffer can be emptied here, and the next frame is not appended
        // to this one.
        self->mBuffer.consume(self->mBuffer.size());
        if (self->mDone) return;
        self->mHost.received(self->mConnId, text);
        // Handling the frame may have closed this socket, in which case no further read is
        // started.
        if (!self->mDone) self->read();
    });
}

int32_t Socket::send(std::string text) {
    if (!mOpen || mDone) return -1;
    mOut.push_back(std::move(text));
    // If a write is already running, its completion handler picks up the new frame.
    if (!mWriting) write();
    return 0;
}

void Socket::write() {
    mWriting = true;
    auto self = shared_from_this();
    mWs.async_write(net::buffer(mOut.front()), [self](beast::error_code ec, size_t) {
        self->mWriting = false;
        if (ec) return;
        self->mOut.pop_front();
        if (!self->mOut.empty() && !self->mDone) self->write();
    });
}

void Socket::failed(bool wasOpen) {
    if (mDone) return;
    mDone = true;
    mOpen = false;
    beast::error_code ec;
    beast::get_lowest_layer(mWs).socket().close(ec);
    auto it = mHost.sockets.find(mConnId);
    // Removes only its own entry, not another socket stored under the same id.
    if (it != mHost.sockets.end() && it->second.get() == this) mHost.sockets.erase(it);
    // Reported after the entry is gone, so a socket that the bridger opens for this id in response
    // is not erased by this call.
    mHost.socketDown(mConnId, wasOpen);
}

void Socket::close() {
    if (mDone) return;
    // Set before the socket is closed, so the aborted operations end silently in failed().
    mDone = true;
    mOpen = false;
    mResolver.cancel();
    beast::error_code ec;
    // The TCP stream is ended without a WebSocket close frame. Errors go into `ec` and are
    // ignored, as the socket may not be connected yet.
    beast::get_lowest_layer(mWs).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(mWs).socket().close(ec);
}

rapidjson::Document SignalHost::Impl::onJsonCallback(const rapidjson::Value& event) {
    const int32_t id = event.HasMember("event") && event["event"].IsInt() ? event["event"].GetInt() : 0;
    const std::string connId = member(event, "connId");
    auto st = statuses.find(id);
    const int32_t status = st == statuses.end() ? 0 : st->second;
    // Recorded before the status is acted on, so refused events appear in the log too. After
    // setEventStatus(1002, -5), event 1002 is logged with -5 and no socket is opened.
    add(HostRecord{HostRecord::Kind::Event, connId, toText(event), id, status});
    rapidjson::Document reply;
    reply.SetObject();
    reply.AddMember("status", status, reply.GetAllocator());
    if (status != 0) return reply;

    const std::string rtcId = member(event, "argStr");
    switch (id) {
        case 1002: {  // open the session's socket
            auto old = sockets.find(connId);
            if (old != sockets.end()) {
                // The old socket closes silently, so the bridger gets no "connClosed" for an id it
                // is just reopening.
                old->second->close();
                sockets.erase(old);
            }
            auto socket = std::make_shared<Socket>(*this, connId, io);
            sockets[connId] = socket;
            const std::string url = rtcId;
            // The job shares ownership of the socket. If the socket is closed before the job runs,
            // mDone ends the connect without a report.
            net::post(io, [socket, url] { socket->open(url); });
            break;
        }
        case 1008: {  // the session is gone: its socket too
            auto it = sockets.find(connId);
            if (it != sockets.end()) {
                it->second->close();
                sockets.erase(it);
            }
            break;
        }
        case 1040:
        case 1041:  // an rtc turned to answering (a point-to-point callee) says so in its configuration
            // This only ever adds: a later configuration without the text leaves the rtc in the
            // set until event 1042 removes it.
            if (member(event, "config").find("disablePranswer") != std::string::npos) answeringRtcs.insert(rtcId);
            break;
        case 1042:
            answeringRtcs.erase(rtcId);
            break;
        case 1050:
            if (options.answerOffers) {
                // With the name "A" and the rtc "7" the SDP is "v=0\r\ns=offer A 7\r\n".
                later(R"({"op":"setLocalSDP","rtcId":)" + jsonString(rtcId) + R"(,"sdp":)" +
                      jsonString("v=0\r\ns=offer " + options.name + " " + rtcId + "\r\n") + "}");
                for (const auto& c : options.localCands) {
                    later(R"({"op":"setLocalCand","rtcId":)" + jsonString(rtcId) + R"(,"cand":)" + jsonString(c) + "}");
                }
            }
            break;
        case 1053: {
            const std::string rtc = member(event, "rtcId");
            // Only an rtc marked as answering gets a local SDP here. The "rtcSetup" below does not
            // depend on that mark.
            if (options.answerOffers && answeringRtcs.count(rtc)) {
                later(R"({"op":"setLocalSDP","rtcId":)" + jsonString(rtc) + R"(,"sdp":)" +
                      jsonString("v=0\r\ns=answer " + options.name + " " + rtc + "\r\n") + "}");
                for (const auto& c : options.localCands) {
                    later(R"({"op":"setLocalCand","rtcId":)" + jsonString(rtc) + R"(,"cand":)" + jsonString(c) + "}");
                }
            }
            if (options.reportIceConnected) later(R"({"op":"rtcSetup","rtcId":)" + jsonString(rtc) + "}");
            break;
        }
        default:
            break;
    }
    return reply;
}

int32_t SignalHost::Impl::invoke(const std::string& json, std::string* reply) {
    rapidjson::Document request;
    request.Parse(json.data(), json.size());
    rapidjson::Document response;
    // Stays -1 when the text does not parse, and the bridger is then not called.
    int32_t status = -1;
    if (!request.HasParseError()) {
        status = bridger.invokeWithDict(request, &response);
    }
    const std::string replyText = response.IsObject() ? toText(response) : std::string();
    // The periodic check is not recorded: it would only make the record depend on timing.
    if (json.find(R"("timerCheck")") == std::string::npos) {
        // Added once the bridger has returned, so events and frames raised during the request
        // stand before it in the log.
        add(HostRecord{HostRecord::Kind::Request, member(request, "connId"), json + " -> " + replyText, 0, status});
    }
    if (reply) *reply = replyText;
    return status;
}

void SignalHost::Impl::armTimer() {
    // With an interval of 0 or less no periodic check runs, and tick() is the way to trigger one.
    if (options.timerIntervalMs <= 0 || stopping) return;
    timer->expires_after(platform::Clock::scaledMs(options.timerIntervalMs));
    timer->async_wait([this](beast::error_code ec) {
        if (ec || stopping) return;
        invoke(R"({"op":"timerCheck"})", nullptr);
        // Armed again only after the check has finished, so a slow check delays the next one
        // instead of overlapping it.
        armTimer();
    });
}

// ---- Public ---------------------------------------------------------------------------------------

SignalHost::SignalHost(HostOptions options) : mImpl(std::make_unique<Impl>(std::move(options))) {
    // Created before the thread starts, because the first posted job arms it.
    mImpl->timer = std::make_unique<net::steady_timer>(mImpl->io);
    mImpl->thread = std::thread([impl = mImpl.get()] {
        // run() lets a handler's exception out to here. Calling it again continues with the
        // remaining handlers, and a normal return means the work has run out.
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (const std::exception&) {
                // A failing handler must not take the host's queue down with it.
            }
        }
    });
    // Posted before the constructor returns, so "netChanged" reaches the bridger ahead of any
    // request from the owner.
    net::post(mImpl->io, [impl = mImpl.get()] {
        impl->invoke(R"({"op":"netChanged","netStatus":1})", nullptr);
        impl->armTimer();
    });
}

SignalHost::~SignalHost() {
    net::post(mImpl->io, [impl = mImpl.get()] {
        // Stops armTimer() from arming again, since a pending timer would keep run() from
        // returning and join() from finishing.
        impl->stopping = true;
        impl->timer->cancel();
        for (auto& [id, s] : impl->sockets) s->close();
        impl->sockets.clear();
    });
    // Reset after the stop job is posted, so run() still executes that job and then ends. The join
    // comes before any member is destroyed.
    mImpl->work.reset();
    mImpl->thread.join();
}

int32_t SignalHost::request(const std::string& json, std::string* reply) {
    std::string text;
    // When this returns the request itself is done, but requests posted with later() in response
    // may still be waiting.
    const int32_t status = mImpl->onQueue<int32_t>([&] { return mImpl->invoke(json, &text); });
    if (reply) *reply = text;
    return status;
}

void SignalHost::tick() {
    mImpl->onQueue<int>([&] { return mImpl->invoke(R"({"op":"timerCheck"})", nullptr); });
}

// `f` runs on the queue thread, so it must not call request(), tick() or another method that waits
// for the queue.
void SignalHost::run(const std::function<void()>& f) {
    mImpl->onQueue<int>([&] {
        f();
        return 0;
    });
}

// Applies to events raised from now on, and a status of 0 restores the normal handling.
void SignalHost::setEventStatus(int32_t id, int32_t status) {
    mImpl->onQueue<int>([&] {
        mImpl->statuses[id] = status;
        return 0;
    });
}

void SignalHost::dropSocket(const std::string& connId) {
    mImpl->onQueue<int>([&] {
        auto it = mImpl->sockets.find(connId);
        if (it == mImpl->sockets.end()) return 0;
        // This copy keeps the socket alive once its map entry is erased.
        auto socket = it->second;
        mImpl->sockets.erase(it);
        socket->close();
        // close() is silent, so the loss is reported by hand. The bridger gets "connClosed" even
        // if the handshake had not finished.
        mImpl->socketDown(connId, true);
        return 0;
    });
}

std::vector<HostRecord> SignalHost::records() const {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    return mImpl->log;
}

std::vector<HostRecord> SignalHost::events() const {
    std::vector<HostRecord> out;
    for (auto& r : records()) {
        if (r.kind == HostRecord::Kind::Event) out.push_back(r);
    }
    return out;
}

size_t SignalHost::countEvents(int32_t id, const std::string& connId) const {
    size_t n = 0;
    // The comparison adds 0 or 1, and an empty connId matches every connection.
    for (auto& r : events()) n += r.id == id && (connId.empty() || r.connId == connId);
    return n;
}

bool SignalHost::waitFor(const std::function<bool(const std::vector<HostRecord>&)>& match, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mImpl->mutex);
    // `match` runs with the log mutex held, so it must not call records() or anything built on it.
    // It is tested before the first wait, so earlier records can satisfy it at once. The time-out
    // is in real milliseconds, not scaled by the clock.
    return mImpl->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return match(mImpl->log); });
}

bool SignalHost::waitForEvent(int32_t id, const std::string& connId, size_t count, int64_t timeoutMs) const {
    return waitFor(
        [&](const std::vector<HostRecord>& log) {
            // Counts from the start of the log, so waiting for a second event of one kind needs a
            // count of 2.
            size_t n = 0;
            for (auto& r : log) n += r.kind == HostRecord::Kind::Event && r.id == id && (connId.empty() || r.connId == connId);
            return n >= count;
        },
        timeoutMs);
}

size_t SignalHost::openSockets() const {
    return const_cast<SignalHost*>(this)->mImpl->onQueue<size_t>([impl = mImpl.get()] {
        size_t n = 0;
        // Sockets still connecting are in the map but are not counted until their handshake is
        // done.
        for (auto& [id, s] : impl->sockets) n += s->isOpen();
        return n;
    });
}

}  // namespace quorvel::xsig::host
