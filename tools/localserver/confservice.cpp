/*
 * Runs a local conference media endpoint: WebSocket clients enter a conference with a ticket,
 * publish and subscribe to streams, and are told of changes by server requests. One io thread
 * serves the sockets, and a client frame passes through frame(), handle() and finish() there;
 * offers for the media backend go to a worker thread, whose answer is posted back to the io
 * thread. mMutex guards the shared state, and outgoing frames are collected under it but sent
 * after its release, because record() takes the same lock. Public methods change state under the
 * lock and post socket work to the io thread. enableTls() has to precede start().
 */
#include "tools/localserver/confservice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/clock.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"

namespace quorvel::localserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The client description an enter must carry, byte for byte.
constexpr const char* kClientRes =
    R"({"type":"ios","ver":"1.0.1","ops":[100201,100202,100203,100204,100205,100206,100230,1003]})";
// start() of a connection takes what follows this prefix as the conference id, and urlOf() builds
// addresses with it, so both ends agree through this one constant.
constexpr const char* kMediaPath = "/media/";
constexpr const char* kRtcConfig = R"({"iceServers":[]})";

// Result codes the server answers with.
constexpr int kResultInvalidTicket = -500;
// Given to a request on a socket without a member, to one whose member is gone, and to an enter
// whose "sessId" matches no member.
constexpr int kResultExpiredSession = -504;
constexpr int kResultNoConference = -506;
constexpr int kResultNoStream = -145;
constexpr int kResultUnsupported = -507;
// Given when the rtc id belongs to another member or the media backend could not answer the offer.
constexpr int kResultMediaFailed = -1;

// Accepts a value that is not an object, because nested values are passed in unchecked. Missing
// and wrongly typed members both read as empty.
std::string text(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return std::string();
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool has(const rapidjson::Value& object, const char* key) {
    return object.IsObject() && object.FindMember(key) != object.MemberEnd();
}

// Booleans count as 1 and 0, so "voff":true and "voff":1 mean the same. Fractions and numbers
// beyond int give `fallback`.
int integer(const rapidjson::Value& object, const char* key, int fallback) {
    if (!object.IsObject()) return fallback;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return fallback;
    if (it->value.IsInt()) return it->value.GetInt();
    if (it->value.IsBool()) return it->value.GetBool() ? 1 : 0;
    return fallback;
}

// Writes the value without white space but in its own member order. A client description with
// extra spaces therefore still equals kClientRes, while one with its members reordered does not.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    value.Accept(w);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void put(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void put(Writer& w, const char* key, int64_t value) {
    w.Key(key);
    w.Int64(value);
}

// Nesting depth of a JSON text, counted outside strings; stops counting past `limit`.
bool deeperThan(const std::string& s, unsigned limit) {
    // With limit 1, "[[1]]" reaches depth 2 and is reported, while "[1]" is not. A surplus closing
    // bracket leaves the depth at 0; whether the text is valid is left to the parser.
    unsigned depth = 0;
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string and
                // brackets after it are not counted by mistake.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// Gives 32 hexadecimal digits: eight draws, four digits from the low 16 bits of each. The lock is
// there because tickets may be issued from several threads and the device is shared.
std::string randomToken() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard<std::mutex> lock(mutex);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        uint32_t v = device();
        for (int j = 0; j < 4; ++j) {
            out.push_back(hex[v & 15]);
            v >>= 4;
        }
    }
    return out;
}

std::vector<std::string> texts(const rapidjson::Value& object, const char* key) {
    std::vector<std::string> out;
    if (!object.IsObject()) return out;
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsArray()) return out;
    for (const auto& v : it->value.GetArray()) {
        // The bound counts the texts taken, so elements of other types that are skipped do not use
        // it up.
        if (out.size() >= kMaxMediaCandidates) break;
        if (v.IsString()) out.emplace_back(v.GetString(), v.GetStringLength());
    }
    return out;
}

// The media side's id of an rtc: client rtc ids are unique within a conference only.
std::string mediaKey(const std::string& confrId, const std::string& rtcId) { return confrId + "|" + rtcId; }

// A session description without any media section: it lets the exchange go on when no backend
// answers, but no media can flow from it.
std::string cannedAnswerSdp(const std::string& rtcId) {
    return "v=0\r\no=media 1 1 IN IP4 127.0.0.1\r\ns=answer " + rtcId + "\r\nt=0 0\r\n";
}

}  // namespace

// ---- One socket ---------------------------------------------------------------------------------

namespace media {

// One client socket. Its pending operations hold it by shared pointer while the service's registry
// and the members hold weak ones, so it goes away when its last operation ends. It counts as open
// after the WebSocket handshake, may then be closing while queued frames go out, and ends up
// closed.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ConfService::Impl& service, tcp::socket socket, uint64_t number)
        : number(number), mService(service), mWs(std::move(socket)) {}

    void start();
    void send(std::string text);  // io thread only
    void abort();                 // io thread only
    void closeWith(uint16_t code, const std::string& reason);  // io thread only

    const uint64_t number;
    std::string confrId;  // from the socket's path (written under mMutex; read there or under it)
    // After a successful enter: written under mMutex on the socket's io thread, so read there or
    // under mMutex.
    std::string memId;
    // Under mMutex: the member was ended and its end frame is on its way to the io thread; until
    // it has gone out, requests of the socket are dropped rather than answered "expired" first.
    bool ending = false;
    std::string lastAnsweredTsx;  // io thread only
    bool mediaBusy = false;       // io thread only: an answer of the media side is pending
    std::deque<std::string> waiting;  // io thread only: frames that came meanwhile

private:
    void read();
    void write();

    ConfService::Impl& mService;
    websocket::stream<beast::tcp_stream> mWs;
    beast::flat_buffer mBuffer;
    http::request<http::string_body> mRequest;
    // The front frame is the one being written. It must stay in place until the write completes,
    // because the write reads straight from its memory.
    std::deque<std::string> mOut;
    // The stream allows one write at a time; send() only queues while this is set, and the
    // completion handler carries on with the queue.
    bool mWriting = false;
    bool mOpen = false;
    bool mClosed = false;
    bool mClosing = false;  // a close frame waits for the writes before it
    websocket::close_reason mCloseReason;
    void closeNow();
};

// A published stream, tied to its member by memId and to the media side by rtcId. sver starts at 1
// and goes up with every op 400 on the stream.
struct Stream {
    std::string id, memId, name, ext, rtcId;
    int type = 0, voff = 0, aoff = 0, sver = 1;
    int64_t csrc = -1;
};

// A subscription's rtc: the media side sends the publisher's media on it.
struct Subscription {
    std::string memId, streamId, rtcId;
};

// A member outlives its socket: when the socket closes, `connection` expires but the entry stays,
// so a later enter can take it up again by sessId. Virtual members have no socket at all.
struct Member {
    std::string memId, name, ext, sessId;
    int role = 1;
    bool isVirtual = false;
    std::weak_ptr<Connection> connection;
};

struct Conference {
    bool entered = false;  // a member has entered it (a socket's enter or a virtual member)
    int64_t lastOpenMs = 0;  // nominal time it was made or a socket of it last closed
    // Goes up when a member or stream is added or removed and when a stream changes by op 400. A
    // changed role leaves it alone.
    int cver = 0;
    std::map<std::string, Member> members;
    std::map<std::string, Stream> streams;
    std::vector<Subscription> subscriptions;
};

// The media side's answer for the request being handled.
struct MediaReply {
    // True while the backend is responsible for the answer. An answer that succeeded but was not
    // `used` in a reply has left a connection nobody knows of, which finish() closes.
    bool asked = false;
    bool refused = false;  // the rtc id is another member's: no media, the request fails
    ConfMedia::Answer answer;
    bool used = false;
};

// Found by the complete ticket text. Entering does not use a ticket up, which a re-enter depends
// on, since it has to present one too; tickets go when their conference ends or is forgotten.
struct Ticket {
    std::string confrId, memName, type;
};

}  // namespace media

using media::Conference;
using media::Connection;
using media::MediaReply;
using media::Member;
using media::Stream;
using media::Subscription;
using media::Ticket;

// Holds the state behind the public class; its members are open so that connections and the local
// helpers below can reach them. mMutex guards the state and mWorkMutex only the task queue, and
// neither is taken while the other is held. Handlers marked as io thread code must not be called
// from elsewhere.
class ConfService::Impl {
public:
    Impl(std::string host, int port, const ServerLog& log) : mHost(std::move(host)), mPort(port), mLog(log) {}

    // ---- io thread ----
    void accept();
    void opened(const std::shared_ptr<Connection>& c);
    void closed(const std::shared_ptr<Connection>& c);
    void frame(const std::shared_ptr<Connection>& c, const std::string& text);
    void handle(const std::shared_ptr<Connection>& c, const std::string& text);
    void finish(const std::shared_ptr<Connection>& c, const rapidjson::Document& req, media::MediaReply& media,
                const ConfMedia::Offer& offer, const std::shared_ptr<ConfMedia>& backend);
    void drain(const std::shared_ptr<Connection>& c);
    // Sends `frames` once `delayMs` have passed (io thread).
    void holdAnswers(std::vector<std::pair<std::shared_ptr<Connection>, std::string>> frames, int64_t delayMs);

    // The media side's worker: answers, candidates and closes run there in order.
    void work(std::function<void()> task);
    std::thread mWorker;
    std::mutex mWorkMutex;
    std::condition_variable mWorkCv;
    std::deque<std::function<void()>> mWork;
    bool mWorkStop = false;

    // ---- any thread ----
    template <class F>
    void onIo(F&& f) {
        net::post(mIo, std::forward<F>(f));
    }
    void record(bool fromClient, const Connection& c, const std::string& text);
    // A server request: the body (an object text) with the next server "tsxId" added. Under mMutex.
    std::string serverRequest(const std::string& body);

    std::string mHost;
    int mPort;
    const ServerLog& mLog;
    net::io_context mIo;
    std::unique_ptr<tcp::acceptor> mAcceptor;
    // TLS (optional): the context, the listener and its port.
    std::unique_ptr<ssl::context> mTlsContext;
    int mTlsPortWanted = 0;
    std::unique_ptr<tcp::acceptor> mTlsAcceptor;
    std::atomic<int> mTlsPort{0};
    void acceptTls();
    std::thread mThread;
    std::atomic<int> mBoundPort{0};
    std::atomic<size_t> mOpenSockets{0};
    // Read and written without a lock, so start(), stop() and enableTls() must not run at the same
    // time as one another.
    bool mRunning = false;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::map<std::string, Ticket> mTickets;  // ticket text -> ticket
    std::map<std::string, Conference> mConferences;
    // Weak, so the registry keeps no socket alive. Being erased from here is what marks a
    // connection as closed.
    std::map<uint64_t, std::weak_ptr<Connection>> mConnections;
    std::map<int, ConfService::Fault> mScripts;
    std::map<int, int64_t> mAnswerDelays;  // op -> real milliseconds an answer is held
    // io thread only: the timers of held answers, cancelled at stop.
    std::set<std::shared_ptr<net::steady_timer>> mHeldAnswers;
    std::vector<ConfFrame> mJournal;
    std::shared_ptr<ConfMedia> mMedia;  // set before start
    std::function<void(const std::string&)> mCreationObserver;
    uint64_t mNextConnection = 0;
    uint64_t mNextMember = 0;
    uint64_t mNextStream = 0;
    uint64_t mNextServerTsx = 0;

private:
    using Outbox = std::vector<std::pair<std::shared_ptr<Connection>, std::string>>;
    // Handlers run under mMutex and leave their frames in `out`.
    void enter(Connection& c, const rapidjson::Document& req, const std::string& tsxId, Outbox& out,
               const std::shared_ptr<Connection>& self, MediaReply& media);
    void request(Connection& c, int op, const rapidjson::Document& req, const std::string& tsxId, Outbox& out,
                 const std::shared_ptr<Connection>& self, MediaReply& media, std::vector<std::string>& ended);
    // The answer's "rtcId", "sdp" and "cands": the media side's answer, else the canned text.
    static void writeAnswerSdp(Writer& w, const rapidjson::Document& req, const std::string& rtcId, MediaReply& media);
    // The member whose stream or subscription uses `rtcId` ("" when none does).
    static std::string rtcOwner(const Conference& conf, const std::string& rtcId);
    // The member a request of socket `c` acts for: its member, or for an enter the member the
    // "sessId" re-enters ("" for a new member).
    static std::string memberOf(const Connection& c, const Conference& conf, int op, const rapidjson::Document& req);
public:
    // The media keys of the member's streams and subscriptions, which are dropped.
    static void dropMedia(Conference& conf, const std::string& confrId, const std::string& memId,
                          std::vector<std::string>& ended);

    // Server-side frames (pushes of the test API) go out on the io thread.
    void sendAll(Outbox out) {
        onIo([this, out = std::move(out)]() mutable {
            for (auto& [target, frameText] : out) {
                record(false, *target, frameText);
                target->send(std::move(frameText));
            }
        });
    }
    void pushOthersLocked(Conference& conf, const std::string& except, const std::string& body, Outbox& out) {
        pushOthers(conf, except, body, out);
    }
    using OutboxType = Outbox;
    void relay(Connection& c, int op, const rapidjson::Document& req, const std::string& tsxId, Outbox& out);
    void writeState(Writer& w, const Conference& conf, const std::string& self);
    void pushOthers(Conference& conf, const std::string& except, const std::string& body, Outbox& out);
    static std::string answer(const std::string& tsxId, int result);

public:
    static std::string staleAnswer(const std::string& tsxId) { return answer(tsxId, 0); }

private:
};

namespace media {

// Reads the HTTP request itself before accepting the WebSocket, because the conference id is in
// the request's path. On failure no further operation is started, so the last reference goes and
// the socket closes with it.
void Connection::start() {
    auto self = shared_from_this();
    http::async_read(mWs.next_layer(), mBuffer, mRequest, [self](beast::error_code ec, size_t) {
        if (ec) {
            self->mService.closed(self);
            return;
        }
        const std::string target(self->mRequest.target());
        if (!websocket::is_upgrade(self->mRequest)) {
            self->mService.closed(self);
            return;
        }
        if (target.rfind(kMediaPath, 0) == 0) {
            // "/media/confr-1" gives "confr-1"; any other path leaves the id empty. The lock is
            // needed because forgetIfEnded() reads the id from other threads.
            std::lock_guard<std::mutex> lock(self->mService.mMutex);
            self->confrId = target.substr(std::char_traits<char>::length(kMediaPath));
        }
        // A longer message makes the read fail, which closes the connection.
        self->mWs.read_message_max(kMaxMediaFrame);
        self->mWs.text(true);
        self->mWs.async_accept(self->mRequest, [self](beast::error_code ec2) {
            if (ec2) {
                self->mService.closed(self);
                return;
            }
            self->mOpen = true;
            self->mService.opened(self);
            self->read();
            // Frames sent before the handshake was complete were only queued; they start out here.
            if (!self->mOut.empty() && !self->mWriting) self->write();
        });
    });
}

// One read is pending at a time, and the next starts only after frame() has returned, so a
// socket's frames are taken in the order they came. A failed read is where an ended socket gets
// reported to the service.
void Connection::read() {
    auto self = shared_from_this();
    mWs.async_read(mBuffer, [self](beast::error_code ec, size_t) {
        if (ec) {
            self->mClosed = true;
            self->mService.closed(self);
            return;
        }
        std::string text = beast::buffers_to_string(self->mBuffer.data());
        self->mBuffer.consume(self->mBuffer.size());
        self->mService.frame(self, text);
        // frame() may have aborted this very socket, in which case no further read may start.
        if (!self->mClosed) self->read();
    });
}

// Once closing has begun, new frames are dropped without notice; those queued earlier still go out
// before the close frame.
void Connection::send(std::string text) {
    if (mClosed || mClosing) return;
    mOut.push_back(std::move(text));
    if (mOpen && !mWriting) write();
}

void Connection::write() {
    mWriting = true;
    auto self = shared_from_this();
    mWs.async_write(net::buffer(mOut.front()), [self](beast::error_code ec, size_t) {
        // The queued frames are given up. The service is not told here: the pending read fails too
        // and reports the closing.
        if (ec) {
            self->mWriting = false;
            self->mOut.clear();
            return;
        }
        self->mOut.pop_front();
        if (!self->mOut.empty() && !self->mClosed) {
            self->write();
        } else {
            self->mWriting = false;
            // A close requested while frames were queued gets its turn now that the queue is
            // empty.
            if (self->mClosing && !self->mClosed) self->closeNow();
        }
    });
}

// Closes politely, with a code and reason the client can read. Before the handshake there is no
// WebSocket to carry a close frame, so the socket is simply cut.
void Connection::closeWith(uint16_t code, const std::string& reason) {
    if (mClosed || mClosing) return;
    if (!mOpen) {
        abort();
        return;
    }
    mClosing = true;
    mCloseReason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    if (!mWriting) closeNow();
}

void Connection::closeNow() {
    // A close frame is a write: it goes once the frames queued before it are out.
    mWriting = true;
    auto self = shared_from_this();
    // The TCP socket is closed whatever the outcome of the close handshake, so a client that
    // answers badly cannot keep it open.
    mWs.async_close(mCloseReason, [self](beast::error_code) {
        self->mWriting = false;
        self->mClosed = true;
        beast::error_code ec;
        beast::get_lowest_layer(self->mWs).socket().close(ec);
    });
}

// Cuts the connection without a close frame, so the client sees it lost. Pending operations then
// fail, and the failing read reports the closing to the service. Calling it again does nothing.
void Connection::abort() {
    if (mClosed) return;
    mClosed = true;
    beast::error_code ec;
    beast::get_lowest_layer(mWs).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(mWs).socket().close(ec);
}

}  // namespace media

// ---- TLS front -----------------------------------------------------------------------------------

namespace media {

// One TLS connection carried to the plain listener: bytes are copied both ways until either side
// ends.
class TlsPipe : public std::enable_shared_from_this<TlsPipe> {
public:
    TlsPipe(tcp::socket socket, ssl::context& context, net::io_context& io, int plainPort)
        : mTls(std::move(socket), context), mPlain(io), mPlainPort(plainPort) {}

    void start() {
        auto self = shared_from_this();
        // The time limit covers the handshake only. It is lifted afterwards because an established
        // connection may stay silent for long.
        beast::get_lowest_layer(mTls).expires_after(std::chrono::seconds(kMediaTlsHandshakeSeconds));
        mTls.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
            if (ec) return self->end();
            beast::get_lowest_layer(self->mTls).expires_never();
            tcp::endpoint plain(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(self->mPlainPort));
            self->mPlain.async_connect(plain, [self](beast::error_code ec2) {
                if (ec2) return self->end();
                self->fromTls();
                self->fromPlain();
            });
        });
    }

private:
    void fromTls() {
        auto self = shared_from_this();
        // The next read starts only after the bytes just read are written out. That keeps the
        // buffer from being overwritten in use, and lets a slow receiver slow the sender down.
        // fromPlain() does the same the other way.
        mTls.async_read_some(net::buffer(mUp), [self](beast::error_code ec, size_t n) {
            if (ec) return self->end();
            net::async_write(self->mPlain, net::buffer(self->mUp.data(), n), [self](beast::error_code ec2, size_t) {
                if (ec2) return self->end();
                self->fromTls();
            });
        });
    }
    void fromPlain() {
        auto self = shared_from_this();
        mPlain.async_read_some(net::buffer(mDown), [self](beast::error_code ec, size_t n) {
            if (ec) return self->end();
            net::async_write(self->mTls, net::buffer(self->mDown.data(), n), [self](beast::error_code ec2, size_t) {
                if (ec2) return self->end();
                self->fromPlain();
            });
        });
    }
    // Both directions report their failures here. The first closes both sockets, which makes the
    // other direction fail as well; the flag turns that second call into nothing.
    void end() {
        if (mEnded) return;
        mEnded = true;
        beast::error_code ec;
        beast::get_lowest_layer(mTls).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(mTls).socket().close(ec);
        mPlain.shutdown(tcp::socket::shutdown_both, ec);
        mPlain.close(ec);
    }

    ssl::stream<beast::tcp_stream> mTls;
    tcp::socket mPlain;
    int mPlainPort;
    std::array<char, 16384> mUp{};
    std::array<char, 16384> mDown{};
    bool mEnded = false;
};

}  // namespace media

// ---- Service, io thread ---------------------------------------------------------------------------

void ConfService::Impl::accept() {
    mAcceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed by stop()
        uint64_t number;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            number = ++mNextConnection;
        }
        auto c = std::make_shared<Connection>(*this, std::move(socket), number);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Registered before the connection starts, because closed() ignores a connection it
            // does not find in the registry.
            mConnections[number] = c;
        }
        c->start();
        accept();
    });
}

void ConfService::Impl::acceptTls() {
    mTlsAcceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed by stop()
        // The pipe keeps itself alive through its pending handlers, so no list of pipes is needed.
        std::make_shared<media::TlsPipe>(std::move(socket), *mTlsContext, mIo, mBoundPort.load())->start();
        acceptTls();
    });
}

void ConfService::Impl::opened(const std::shared_ptr<Connection>& c) {
    {
        // Changed under the lock the waiters read it under, so no close goes unseen.
        std::lock_guard<std::mutex> lock(mMutex);
        ++mOpenSockets;
    }
    mLog.line("media: socket " + std::to_string(c->number) + " open for conference " + ServerLog::quote(c->confrId));
    mChanged.notify_all();
}

// May be reached more than once for a connection; only the call that removes it from the registry
// counts. The member is left in the conference so that it can re-enter, and lastOpenMs restarts
// the time after which forgetIfEnded() may give the conference up.
void ConfService::Impl::closed(const std::shared_ptr<Connection>& c) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mConnections.erase(c->number) == 0) return;
        if (mOpenSockets > 0) --mOpenSockets;
        const auto conf = mConferences.find(c->confrId);
        if (conf != mConferences.end()) conf->second.lastOpenMs = platform::Clock::nowMs();
    }
    mLog.line("media: socket " + std::to_string(c->number) + " closed (member " + ServerLog::quote(c->memId) + ")");
    mChanged.notify_all();
}

// Must be called without mMutex, which it takes itself. Frames that are not JSON are kept as well,
// without an op read from them. The notification serves waitFor(), which looks through the
// journal.
void ConfService::Impl::record(bool fromClient, const Connection& c, const std::string& text) {
    ConfFrame f;
    f.fromClient = fromClient;
    f.connection = c.number;
    f.text = text;
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (!d.HasParseError()) f.op = integer(d, "op", -1);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        f.memId = c.memId;  // (another socket's frames are recorded from other threads)
        // At the bound the older half goes at once: of 10 entries 5 stay. Moving the rest is then
        // needed only now and then instead of for every frame.
        if (mJournal.size() >= kMaxMediaJournal) mJournal.erase(mJournal.begin(), mJournal.begin() + mJournal.size() / 2);
        mJournal.push_back(std::move(f));
    }
    mChanged.notify_all();
}

// Builds the bare reply, op 1001, which the client matches to its request by "tsxId".
std::string ConfService::Impl::answer(const std::string& tsxId, int result) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "op", 1001);
    put(w, "tsxId", tsxId);
    put(w, "result", result);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ConfService::Impl::serverRequest(const std::string& body) {
    // `body` is an object text: the server's "tsxId" goes in before its closing brace.
    const std::string tsx = "srv-" + std::to_string(++mNextServerTsx);
    // {"op":302} becomes {"op":302,"tsxId":"srv-7"}, and {} gets no comma because only its brace
    // is left. The body must end in its closing brace, without white space after it, since the
    // last character is cut off unseen.
    std::string out = body.substr(0, body.size() - 1);
    if (out.size() > 1) out += ",";
    out += "\"tsxId\":\"" + tsx + "\"}";
    return out;
}

void ConfService::Impl::pushOthers(Conference& conf, const std::string& except, const std::string& body,
                                   Outbox& out) {
    // Each recipient gets a copy with its own "tsxId", as each has to answer for itself. Members
    // without a live socket are passed over and nothing is kept for them; they get the full state
    // when they enter again.
    for (auto& [id, m] : conf.members) {
        if (id == except) continue;
        if (auto c = m.connection.lock()) out.emplace_back(c, serverRequest(body));
    }
}

// Writes into an object the caller has already started, and leaves out the member itself and its
// own streams. Call it after the caller's own changes, so that the version written covers them.
void ConfService::Impl::writeState(Writer& w, const Conference& conf, const std::string& self) {
    w.Key("mems");
    w.StartArray();
    for (const auto& [id, m] : conf.members) {
        if (id == self) continue;
        w.StartObject();
        put(w, "id", m.memId);
        put(w, "name", m.name);
        if (!m.ext.empty()) put(w, "ext", m.ext);
        w.Key("vcodes");
        w.StartArray();
        w.String("VP8");
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    w.Key("streams");
    w.StartArray();
    for (const auto& [id, s] : conf.streams) {
        if (s.memId == self) continue;
        w.StartObject();
        put(w, "id", s.id);
        put(w, "memId", s.memId);
        put(w, "name", s.name);
        put(w, "type", s.type);
        put(w, "voff", s.voff);
        put(w, "aoff", s.aoff);
        put(w, "sver", s.sver);
        put(w, "csrc", s.csrc);
        if (!s.ext.empty()) put(w, "ext", s.ext);
        w.EndObject();
    }
    w.EndArray();
    put(w, "cver", conf.cver);
}

void ConfService::Impl::frame(const std::shared_ptr<Connection>& c, const std::string& textIn) {
    // Recorded on arrival, so the journal shows a frame even when it then waits or is dropped.
    record(true, *c, textIn);
    // While the media side works on an answer for this socket, its later frames wait their turn.
    if (c->mediaBusy) {
        if (c->waiting.size() >= kMaxMediaWaitingFrames) {
            mLog.line("media: socket " + std::to_string(c->number) + ": too many frames wait for an answer, closed");
            c->abort();
            return;
        }
        c->waiting.push_back(textIn);
        return;
    }
    handle(c, textIn);
}

void ConfService::Impl::drain(const std::shared_ptr<Connection>& c) {
    // A waiting frame may itself need the media side and set mediaBusy again; the loop then stops
    // and the rest wait for that answer.
    while (!c->mediaBusy && !c->waiting.empty()) {
        std::string next = std::move(c->waiting.front());
        c->waiting.pop_front();
        handle(c, next);
    }
}

void ConfService::Impl::work(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mWorkMutex);
        mWork.push_back(std::move(task));
    }
    mWorkCv.notify_one();
}

// The first half of a request: checks the frame and decides whether the backend has to answer an
// offer. If so, finish() runs later, once the answer is back on the io thread; otherwise it runs
// at once.
void ConfService::Impl::handle(const std::shared_ptr<Connection>& c, const std::string& textIn) {
    // Checked before anything walks the document, because compact() in enter() goes one call
    // deeper for each level of nesting.
    if (deeperThan(textIn, kMaxMediaJsonDepth)) {
        mLog.line("media: socket " + std::to_string(c->number) + ": frame nested too deep, dropped");
        return;
    }
    // Shared, because the request has to survive until the worker's answer has come back, long
    // after this call has returned.
    auto reqDoc = std::make_shared<rapidjson::Document>();
    rapidjson::Document& req = *reqDoc;
    req.Parse<rapidjson::kParseIterativeFlag>(textIn.data(), textIn.size());
    if (req.HasParseError() || !req.IsObject()) {
        mLog.line("media: socket " + std::to_string(c->number) + ": frame is not a JSON object, dropped");
        return;
    }
    const int op = integer(req, "op", -1);
    const std::string tsxId = text(req, "tsxId");
    // Without a "tsxId" a reply could not be matched to its request, so none is sent.
    if (tsxId.empty()) {
        mLog.line("media: socket " + std::to_string(c->number) + ": op " + std::to_string(op) + " without tsxId, dropped");
        return;
    }
    // The media side answers on its own worker: it may take a while (the engine, gathering), and
    // the io thread serves every other socket meanwhile.
    auto media = std::make_shared<MediaReply>();
    std::shared_ptr<ConfMedia> backend;
    const std::string rtcId = text(req, "rtcId");
    auto offerPtr = std::make_shared<ConfMedia::Offer>();
    ConfMedia::Offer& offer = *offerPtr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        backend = mMedia;
        // Only an enter or op 102 that carries an rtc id and a session description is an offer. An
        // op with a scripted fault is not put to the backend.
        if (backend && !rtcId.empty() && !mScripts.count(op) && (op == 200 || op == 102) &&
            !text(req, "sdp").empty()) {
            media->asked = true;
            offer.confrId = c->confrId;
            offer.rtcId = mediaKey(c->confrId, rtcId);
            offer.description = text(req, "sdp");
            offer.candidates = texts(req, "cands");
            const rapidjson::Value& request = req;
            auto pubS = request.FindMember("pubS");
            offer.publish = pubS != request.MemberEnd() && pubS->value.IsObject();
            const std::string subSId = text(req, "subSId");
            auto conf = mConferences.find(c->confrId);
            if (!offer.publish && conf != mConferences.end()) {
                // Without a publish the offer is a subscription: the backend is told the
                // publisher's media key, found through the stream id. An unknown stream leaves it
                // empty.
                auto s = conf->second.streams.find(subSId);
                if (s != conf->second.streams.end()) offer.sourceRtcId = mediaKey(c->confrId, s->second.rtcId);
            }
            // Nothing to send and nothing to receive: no peer connection.
            if (!offer.publish && offer.sourceRtcId.empty()) media->asked = false;
            // An rtc id another member uses names that member's connection: never replace it.
            if (conf != mConferences.end()) {
                const std::string owner = rtcOwner(conf->second, rtcId);
                // Member m1 re-entering with its "sessId" may use its earlier rtc id again,
                // because memberOf() resolves the session to m1. A newcomer with the same rtc id
                // resolves to no member and is refused.
                if (!owner.empty() && owner != memberOf(*c, conf->second, op, req)) {
                    mLog.line("media: rtc " + ServerLog::quote(rtcId) + " is another member's, refused");
                    media->asked = false;
                    media->refused = true;
                }
            }
        }
    }
    if (media->asked) {
        // Set before the task is queued; from now on frame() puts this socket's frames aside.
        c->mediaBusy = true;
        // The guard keeps the io thread running until the answer has come back to it.
        auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(mIo.get_executor());
        work([this, c, reqDoc, media, offerPtr, backend, guard] {
            // Runs without any lock, so a slow answer delays neither other sockets nor the public
            // methods. The captured pointers keep the request, the connection and the backend
            // alive meanwhile.
            media->answer = backend->answer(*offerPtr);
            onIo([this, c, reqDoc, media, offerPtr, backend, guard] {
                if (!media->answer.ok) {
                    mLog.line("media: no answer for rtc " + ServerLog::quote(text(*reqDoc, "rtcId")) + ": " +
                              media->answer.error);
                }
                finish(c, *reqDoc, *media, *offerPtr, backend);
                // The reply is sent first, then the socket is free, then its waiting frames are
                // handled, so replies keep the order of the requests.
                c->mediaBusy = false;
                drain(c);
                guard->reset();
            });
        });
        return;
    }
    // Candidates that come without an offer to answer. They go through the same worker queue, so
    // they reach the backend after any offer queued earlier.
    if (backend && !rtcId.empty() && !c->memId.empty() && (op == 105 || op == 200 || op == 102)) {
        auto cands = texts(req, "cands");
        const std::string key = mediaKey(c->confrId, rtcId);
        bool own = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto conf = mConferences.find(c->confrId);
            // Only the member that uses the rtc may add candidates to it; those for someone else's
            // rtc are left out, though the request itself goes on to finish().
            own = conf != mConferences.end() && rtcOwner(conf->second, rtcId) == c->memId;
        }
        if (own && !cands.empty()) work([backend, key, cands] { backend->addCandidates(key, cands); });
    }
    finish(c, req, *media, offer, backend);
}

// The second half of a request: under the lock it applies a fault or changes the state and
// collects frames, then after the lock it closes ended media, sends, and disconnects if asked to.
// The frames must wait for the unlock because record() takes the same mutex.
void ConfService::Impl::finish(const std::shared_ptr<Connection>& c, const rapidjson::Document& req, MediaReply& media,
                               const ConfMedia::Offer& offer, const std::shared_ptr<ConfMedia>& backend) {
    const int op = integer(req, "op", -1);
    const std::string tsxId = text(req, "tsxId");
    std::vector<std::string> ended;  // media keys of rtcs that ended
    Outbox out;
    bool closeNow = false;
    bool withhold = false;  // carried out, nothing back to the sender
    int64_t holdMs = 0;     // the sender's frames go out this late
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Op 1001 is the client's reply to a server request. It needs no answer, so neither delays
        // nor faults apply to it.
        if (op != 1001) {
            auto delay = mAnswerDelays.find(op);
            if (delay != mAnswerDelays.end()) holdMs = delay->second;
        }
        bool scripted = false;
        if (op != 1001) {
            auto it = mScripts.find(op);
            if (it != mScripts.end()) {
                scripted = true;
                const ConfService::Fault fault = it->second;
                if (it->second.times > 0 && --it->second.times == 0) mScripts.erase(it);
                mLog.line("media: op " + std::to_string(op) + " meets a scripted fault");
                switch (fault.kind) {
                    case FaultKind::NoAnswer:
                        break;
                    case FaultKind::Result:
                        out.emplace_back(c, answer(tsxId, fault.result));
                        break;
                    case FaultKind::Close:
                        closeNow = true;
                        break;
                    case FaultKind::Raw:
                        out.emplace_back(c, fault.raw);
                        break;
                    case FaultKind::Unanswered:
                        // Unlike the other faults this one lets the request be carried out: the
                        // state changes and the other members hear of it, and only the frames for
                        // the sender are removed below.
                        scripted = false;
                        withhold = true;
                        break;
                }
            }
        }
        if (!scripted) {
            if (op == 1001) {
                mLog.line("media: answer " + std::to_string(integer(req, "result", 0)) + " from member " +
                          ServerLog::quote(c->memId));
            } else if (op == 200) {
                // An enter is the one request a socket may make before it has a member; the check
                // below turns the others away.
                enter(*c, req, tsxId, out, c, media);
            } else if (c->memId.empty()) {
                out.emplace_back(c, answer(tsxId, kResultExpiredSession));
            } else if (op == 1002 || op == 1003 || op == 1004) {
                relay(*c, op, req, tsxId, out);
            } else {
                request(*c, op, req, tsxId, out, c, media, ended);
            }
        }
    }
    // The backend made a connection, but the request was refused or met a fault after all. Nobody
    // would ever end it, so it is closed here.
    if (media.asked && media.answer.ok && !media.used) ended.push_back(offer.rtcId);
    if (backend && !ended.empty()) {
        work([backend, ended] {
            for (const auto& key : ended) backend->close(key);
        });
    }
    if (withhold) {
        out.erase(std::remove_if(out.begin(), out.end(), [&](const auto& frame) { return frame.first == c; }),
                  out.end());
    }
    // Kept for answerStale(), which repeats this id. It is set even when the reply itself is held
    // back by a delay.
    if (!out.empty() && op != 1001) c->lastAnsweredTsx = tsxId;
    Outbox held;
    if (holdMs > 0) {
        Outbox now;
        // Only the sender's own frames wait for the delay; pushes to other members leave at once
        // and so may overtake the reply.
        for (auto& frame : out) (frame.first == c ? held : now).push_back(std::move(frame));
        out = std::move(now);
    }
    for (auto& [target, frameText] : out) {
        record(false, *target, frameText);
        target->send(std::move(frameText));
    }
    if (!held.empty()) holdAnswers(std::move(held), holdMs);
    if (closeNow) c->abort();
}

void ConfService::Impl::holdAnswers(Outbox frames, int64_t delayMs) {
    auto timer = std::make_shared<net::steady_timer>(mIo, std::chrono::milliseconds(delayMs));
    // The set lets stop() find the timers still running. Each handler also holds its own timer,
    // which keeps it alive until it has fired or been cancelled.
    mHeldAnswers.insert(timer);
    timer->async_wait([this, timer, frames = std::move(frames)](const beast::error_code& ec) mutable {
        mHeldAnswers.erase(timer);
        if (ec) return;  // the endpoint stops
        for (auto& [target, frameText] : frames) {
            record(false, *target, frameText);
            target->send(std::move(frameText));
        }
    });
}

// Writes into an object the caller has started. Marking the answer as used is what keeps finish()
// from closing the new connection, so this belongs only in a reply that is really sent.
void ConfService::Impl::writeAnswerSdp(Writer& w, const rapidjson::Document& req, const std::string& rtcId,
                                       MediaReply& media) {
    put(w, "rtcId", rtcId);
    if (media.asked) {
        put(w, "sdp", media.answer.description);
        w.Key("cands");
        w.StartArray();
        for (const auto& cand : media.answer.candidates) w.String(cand.data(), static_cast<rapidjson::SizeType>(cand.size()));
        w.EndArray();
        media.used = true;
    } else {
        put(w, "sdp", cannedAnswerSdp(rtcId));
    }
    if (has(req, "cctx")) put(w, "cctx", text(req, "cctx"));
}

// Looks through the streams and then the subscriptions, because an rtc id may serve either one.
std::string ConfService::Impl::rtcOwner(const Conference& conf, const std::string& rtcId) {
    for (const auto& [id, st] : conf.streams) {
        if (st.rtcId == rtcId) return st.memId;
    }
    for (const auto& sub : conf.subscriptions) {
        if (sub.rtcId == rtcId) return sub.memId;
    }
    return std::string();
}

std::string ConfService::Impl::memberOf(const Connection& c, const Conference& conf, int op,
                                        const rapidjson::Document& req) {
    // During an enter the socket has no member of its own yet, so the session it names decides.
    // For other requests the socket's member is the one that counts.
    if (op != 200) return c.memId;
    const std::string sessId = text(req, "sessId");
    if (sessId.empty()) return std::string();
    for (const auto& [id, m] : conf.members) {
        if (m.sessId == sessId) return m.memId;
    }
    return std::string();
}

void ConfService::Impl::dropMedia(Conference& conf, const std::string& confrId, const std::string& memId,
                                  std::vector<std::string>& ended) {
    // Streams are only listed here, while subscriptions are listed and erased. Callers erase the
    // streams themselves afterwards, or drop the whole conference, and must not do so earlier,
    // since the keys are read from the streams.
    for (const auto& [id, s] : conf.streams) {
        if (s.memId == memId) ended.push_back(mediaKey(confrId, s.rtcId));
    }
    for (auto it = conf.subscriptions.begin(); it != conf.subscriptions.end();) {
        if (it->memId == memId) {
            ended.push_back(mediaKey(confrId, it->rtcId));
            it = conf.subscriptions.erase(it);
        } else {
            ++it;
        }
    }
}

// All the checks come before the first change, so a refused enter leaves no member behind:
// conference, then client description and ticket, then media, then session.
void ConfService::Impl::enter(Connection& c, const rapidjson::Document& req, const std::string& tsxId, Outbox& out,
                              const std::shared_ptr<Connection>& self, MediaReply& media) {
    const std::string ticketText = text(req, "tkt");
    auto res = req.FindMember("res");
    const bool resOk = res != req.MemberEnd() && compact(res->value) == kClientRes;
    auto ticket = mTickets.find(ticketText);
    auto conf = mConferences.find(c.confrId);
    if (conf == mConferences.end()) {
        mLog.line("media: enter for unknown conference " + ServerLog::quote(c.confrId));
        out.emplace_back(self, answer(tsxId, kResultNoConference));
        return;
    }
    // A ticket is good only for the conference it was issued for, which must be the one in the
    // socket's path.
    if (!resOk || ticket == mTickets.end() || ticket->second.confrId != c.confrId) {
        mLog.line(std::string("media: enter refused: ") + (resOk ? "ticket ***" : "client description") +
                  " not accepted");
        out.emplace_back(self, answer(tsxId, kResultInvalidTicket));
        return;
    }
    if (media.refused || (media.asked && !media.answer.ok)) {
        out.emplace_back(self, answer(tsxId, kResultMediaFailed));
        return;
    }
    Conference& cf = conf->second;
    // A re-enter on a new socket names the session it had.
    const std::string sessId = text(req, "sessId");
    Member* member = nullptr;
    bool rejoin = false;
    if (!sessId.empty()) {
        for (auto& [id, m] : cf.members) {
            // The session must also bear the ticket's member name, so a ticket for one name cannot
            // take over the session of another.
            if (m.sessId == sessId && m.name == ticket->second.memName) {
                member = &m;
                rejoin = true;
            }
        }
        if (!member) {
            out.emplace_back(self, answer(tsxId, kResultExpiredSession));
            return;
        }
    }
    if (!member) {
        // The counter runs across all conferences, which makes member ids unique in the whole
        // service. connectionOf() and setRole() rely on that, as they search by member id alone.
        const uint64_t n = ++mNextMember;
        Member m;
        m.memId = "m" + std::to_string(n);
        m.sessId = "S" + std::to_string(n);
        m.name = ticket->second.memName;
        m.ext = text(req, "ext");
        member = &cf.members.emplace(m.memId, m).first->second;
        cf.entered = true;
        ++cf.cver;
    }
    // From here pushes go to this socket. On a re-enter that replaces the earlier one, while the
    // member keeps its id, session and role.
    member->connection = self;
    c.memId = member->memId;

    // The publish of the enter's rtc block.
    std::string streamId;
    int64_t csrc = -1;
    const std::string rtcId = text(req, "rtcId");
    auto pubS = req.FindMember("pubS");
    const bool hasSdp = !text(req, "sdp").empty();
    // The enter can publish in the same step, but only with an rtc id, a session description and a
    // "pubS" object together; otherwise the member enters without a stream.
    if (!rtcId.empty() && hasSdp && pubS != req.MemberEnd() && pubS->value.IsObject()) {
        const uint64_t n = ++mNextStream;
        Stream s;
        s.id = "st" + std::to_string(n);
        s.memId = member->memId;
        s.rtcId = rtcId;
        s.name = text(pubS->value, "name");
        s.type = integer(pubS->value, "type", 0);
        s.voff = integer(pubS->value, "voff", 0);
        s.aoff = integer(pubS->value, "aoff", 0);
        s.ext = text(pubS->value, "ext");
        // The third stream is "st3" with csrc 1003; the stream number comes from a counter shared
        // by all conferences.
        s.csrc = 1000 + static_cast<int64_t>(n);
        streamId = s.id;
        csrc = s.csrc;
        cf.streams[s.id] = s;
        ++cf.cver;
    }

    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "op", 1001);
    put(w, "tsxId", tsxId);
    put(w, "result", 0);
    put(w, "sessId", member->sessId);
    put(w, "memId", member->memId);
    put(w, "role", member->role);
    w.Key("vcodes");
    w.StartArray();
    w.String("VP8");
    w.String("H264");
    w.EndArray();
    put(w, "rtcCfg", kRtcConfig);
    // Written after the member and its stream were added, so a new member that also publishes sees
    // a version raised by 2.
    writeState(w, cf, member->memId);
    if (!streamId.empty()) {
        put(w, "streamId", streamId);
        put(w, "csrc", csrc);
    }
    if (!rtcId.empty() && hasSdp) writeAnswerSdp(w, req, rtcId, media);
    w.EndObject();
    out.emplace_back(self, std::string(buffer.GetString(), buffer.GetSize()));
    mLog.line("media: member " + ServerLog::quote(member->memId) + " (" + ServerLog::quote(member->name) + ") " +
              (rejoin ? "re-entered" : "entered") + " conference " + ServerLog::quote(c.confrId));
    // A re-entry is not announced: the others were never told that the member had left.
    if (!rejoin) {
        rapidjson::StringBuffer mb;
        Writer mw(mb);
        mw.StartObject();
        put(mw, "op", 300);
        mw.Key("mem");
        mw.StartObject();
        put(mw, "id", member->memId);
        put(mw, "name", member->name);
        if (!member->ext.empty()) put(mw, "ext", member->ext);
        mw.Key("vcodes");
        mw.StartArray();
        mw.String("VP8");
        mw.EndArray();
        mw.EndObject();
        mw.EndObject();
        pushOthers(cf, member->memId, std::string(mb.GetString(), mb.GetSize()), out);
    }
}

// Handles the requests of a member that has entered. Replies go into `out` before the pushes they
// cause, and media keys in `ended` are closed by finish() after the lock is released.
void ConfService::Impl::request(Connection& c, int op, const rapidjson::Document& req, const std::string& tsxId,
                                Outbox& out, const std::shared_ptr<Connection>& self, MediaReply& media,
                                std::vector<std::string>& ended) {
    auto conf = mConferences.find(c.confrId);
    // The socket still carries a member id, but the member or its conference may have been ended
    // from another thread in the meantime.
    if (conf == mConferences.end() || !conf->second.members.count(c.memId)) {
        if (c.ending) {
            mLog.line("media: request of an ended member dropped (its end is on its way)");
            return;
        }
        out.emplace_back(self, answer(tsxId, kResultExpiredSession));
        return;
    }
    Conference& cf = conf->second;
    Member& me = cf.members[c.memId];
    const std::string rtcId = text(req, "rtcId");
    // A stream is addressed by the member's own rtc id, so nobody can change or end the stream of
    // another. An empty rtc id matches nothing.
    auto ownStream = [&]() -> Stream* {
        for (auto& [id, s] : cf.streams) {
            if (s.memId == me.memId && s.rtcId == rtcId && !rtcId.empty()) return &s;
        }
        return nullptr;
    };
    auto simple = [&](const std::string& body) { pushOthers(cf, me.memId, body, out); };
    switch (op) {
        case 100:
        // Both ops are answered with the current state and change nothing.
        case 1000: {
            rapidjson::StringBuffer buffer;
            Writer w(buffer);
            w.StartObject();
            put(w, "op", 1001);
            put(w, "tsxId", tsxId);
            put(w, "result", 0);
            put(w, "sessId", me.sessId);
            writeState(w, cf, me.memId);
            w.EndObject();
            out.emplace_back(self, std::string(buffer.GetString(), buffer.GetSize()));
            return;
        }
        case 102: {
            std::string streamId;
            int64_t csrc = -1;
            auto pubS = req.FindMember("pubS");
            const std::string subSId = text(req, "subSId");
            // Refusals come before any change. The stream may have gone while the media side
            // worked on the offer, so it is looked up afresh here.
            if (!subSId.empty() && !cf.streams.count(subSId)) {
                out.emplace_back(self, answer(tsxId, kResultNoStream));
                return;
            }
            if (media.refused || (media.asked && !media.answer.ok)) {
                out.emplace_back(self, answer(tsxId, kResultMediaFailed));
                return;
            }
            bool added = false;
            if (pubS != req.MemberEnd() && pubS->value.IsObject() && !rtcId.empty()) {
                // An offer on an rtc that already publishes updates that stream in place: it keeps
                // its id and csrc, the version stays, and no op 302 is pushed. Only a stream added
                // here does that.
                Stream* s = ownStream();
                if (!s) {
                    const uint64_t n = ++mNextStream;
                    Stream ns;
                    ns.id = "st" + std::to_string(n);
                    ns.memId = me.memId;
                    ns.rtcId = rtcId;
                    ns.csrc = 1000 + static_cast<int64_t>(n);
                    // Elements of a map stay where they are when others are added, so the pointer
                    // remains good for the assignments below.
                    s = &cf.streams.emplace(ns.id, ns).first->second;
                    added = true;
                    ++cf.cver;
                }
                s->name = text(pubS->value, "name");
                s->type = integer(pubS->value, "type", 0);
                s->voff = integer(pubS->value, "voff", 0);
                s->aoff = integer(pubS->value, "aoff", 0);
                s->ext = text(pubS->value, "ext");
                streamId = s->id;
                csrc = s->csrc;
            }
            rapidjson::StringBuffer buffer;
            Writer w(buffer);
            w.StartObject();
            put(w, "op", 1001);
            put(w, "tsxId", tsxId);
            put(w, "result", 0);
            put(w, "sessId", me.sessId);
            if (!streamId.empty()) {
                put(w, "streamId", streamId);
                put(w, "csrc", csrc);
            }
            if (!rtcId.empty() && !text(req, "sdp").empty()) writeAnswerSdp(w, req, rtcId, media);
            w.EndObject();
            // A subscription is noted only when a backend answer went into the reply. With canned
            // answers there is no connection to close later, and so no entry.
            if (media.asked && media.used && !subSId.empty() && streamId.empty()) {
                cf.subscriptions.push_back(Subscription{me.memId, subSId, rtcId});
            }
            out.emplace_back(self, std::string(buffer.GetString(), buffer.GetSize()));
            if (added) simple(R"({"op":302})");
            return;
        }
        case 107:
        case 303: {
            Stream* s = ownStream();
            // Answered with 0 even when the rtc id matches nothing, so ending something twice does
            // no harm to the client.
            out.emplace_back(self, answer(tsxId, 0));
            for (auto it = cf.subscriptions.begin(); it != cf.subscriptions.end();) {
                if (it->memId == me.memId && it->rtcId == rtcId) {
                    ended.push_back(mediaKey(c.confrId, rtcId));
                    it = cf.subscriptions.erase(it);
                } else {
                    ++it;
                }
            }
            if (s) {
                // The key has to be taken before the erase, which destroys the stream `s` points
                // to.
                ended.push_back(mediaKey(c.confrId, s->rtcId));
                cf.streams.erase(s->id);
                ++cf.cver;
                simple(R"({"op":303})");
            }
            return;
        }
        case 400: {
            Stream* s = ownStream();
            out.emplace_back(self, answer(tsxId, s ? 0 : kResultNoStream));
            if (!s) return;
            // A value the request leaves out stays as it was. A stream at sver 1 goes to 2, and
            // the push names both versions along with the two values.
            s->voff = integer(req, "voff", s->voff);
            s->aoff = integer(req, "aoff", s->aoff);
            ++s->sver;
            ++cf.cver;
            rapidjson::StringBuffer buffer;
            Writer w(buffer);
            w.StartObject();
            put(w, "op", 400);
            put(w, "streamId", s->id);
            put(w, "voff", s->voff);
            put(w, "aoff", s->aoff);
            put(w, "sver", s->sver);
            put(w, "cver", cf.cver);
            w.EndObject();
            simple(std::string(buffer.GetString(), buffer.GetSize()));
            return;
        }
        case 201: {
            out.emplace_back(self, answer(tsxId, 0));
            // A copy, because erasing the member below destroys the string that `me` refers to.
            const std::string memId = me.memId;
            dropMedia(cf, c.confrId, memId, ended);
            for (auto it = cf.streams.begin(); it != cf.streams.end();) {
                it = it->second.memId == memId ? cf.streams.erase(it) : std::next(it);
            }
            cf.members.erase(memId);
            ++cf.cver;
            // The socket stays open without a member. Further requests on it are answered as
            // expired until it enters again.
            c.memId.clear();
            mLog.line("media: member " + ServerLog::quote(memId) + " left conference " + ServerLog::quote(c.confrId));
            // `me` is gone: the others are told by the id kept above.
            pushOthers(cf, memId, R"({"op":301,"memId":")" + memId + R"(","reason":0})", out);
            return;
        }
        case 105:
        case 205:
        case 206:
            // Only acknowledged here; candidates that came with op 105 were already passed on in
            // handle().
            out.emplace_back(self, answer(tsxId, 0));
            return;
        default:
            mLog.line("media: unknown op " + std::to_string(op) + " from member " + ServerLog::quote(c.memId));
            out.emplace_back(self, answer(tsxId, kResultUnsupported));
            return;
    }
}

// Passes a message from one member to another of the same conference. The sender gets no answer
// from the server, not even when the target is unknown or has no socket. The sender's "tsxId" goes
// along unchanged instead of being replaced by a server one.
void ConfService::Impl::relay(Connection& c, int op, const rapidjson::Document& req, const std::string& tsxId,
                              Outbox& out) {
    auto conf = mConferences.find(c.confrId);
    const std::string target = text(req, "memId");
    if (conf == mConferences.end() || !conf->second.members.count(target)) {
        mLog.line("media: relay " + std::to_string(op) + " to unknown member " + ServerLog::quote(target) + " dropped");
        return;
    }
    auto to = conf->second.members[target].connection.lock();
    if (!to) return;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "op", op);
    put(w, "memId", c.memId);  // the sender, whatever the frame said
    put(w, "arg", text(req, "arg"));
    put(w, "tsxId", tsxId);
    auto result = req.FindMember("result");
    // Passed on only when it is there and an integer, so the recipient can tell a missing result
    // from 0.
    if (result != req.MemberEnd() && result->value.IsInt()) put(w, "result", result->value.GetInt());
    w.EndObject();
    out.emplace_back(to, std::string(buffer.GetString(), buffer.GetSize()));
}

// ---- Service, public ------------------------------------------------------------------------------

ConfService::ConfService(std::string host, int port, const ServerLog& log)
    : mImpl(std::make_unique<Impl>(std::move(host), port, log)) {}

// The threads use the implementation object, so they must have ended before it is destroyed.
ConfService::~ConfService() { stop(); }

// Calling it while running changes nothing and succeeds. The listeners are set up first, since
// only they report failure to the caller; the worker and the io thread start afterwards.
bool ConfService::start(std::string* error) {
    if (mImpl->mRunning) return true;
    try {
        auto address = net::ip::make_address(mImpl->mHost);
        mImpl->mAcceptor = std::make_unique<tcp::acceptor>(mImpl->mIo);
        tcp::endpoint endpoint(address, static_cast<unsigned short>(mImpl->mPort));
        mImpl->mAcceptor->open(endpoint.protocol());
        mImpl->mAcceptor->set_option(net::socket_base::reuse_address(true));
        mImpl->mAcceptor->bind(endpoint);
        mImpl->mAcceptor->listen();
        // A wanted port of 0 lets the system choose one, so the actual port is read back from the
        // listener.
        mImpl->mBoundPort = mImpl->mAcceptor->local_endpoint().port();
        if (mImpl->mTlsContext) {
            tcp::endpoint tlsEndpoint(address, static_cast<unsigned short>(mImpl->mTlsPortWanted));
            mImpl->mTlsAcceptor = std::make_unique<tcp::acceptor>(mImpl->mIo);
            mImpl->mTlsAcceptor->open(tlsEndpoint.protocol());
            mImpl->mTlsAcceptor->set_option(net::socket_base::reuse_address(true));
            mImpl->mTlsAcceptor->bind(tlsEndpoint);
            mImpl->mTlsAcceptor->listen();
            mImpl->mTlsPort = mImpl->mTlsAcceptor->local_endpoint().port();
        }
    } catch (const std::exception& e) {
        if (error) *error = std::string("media endpoint: ") + e.what();
        // Both listeners are dropped, even when only the second one failed, so nothing stays bound
        // and start() can be tried again.
        mImpl->mAcceptor.reset();
        mImpl->mTlsAcceptor.reset();
        return false;
    }
    // After an earlier stop() the io context counts as stopped, and run() would return at once
    // without this.
    mImpl->mIo.restart();
    mImpl->mWorkStop = false;
    mImpl->mWorker = std::thread([impl = mImpl.get()] {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(impl->mWorkMutex);
                impl->mWorkCv.wait(lock, [impl] { return impl->mWorkStop || !impl->mWork.empty(); });
                // Reached with an empty queue only when stopping, so tasks still queued are
                // carried out before the thread ends.
                if (impl->mWork.empty()) return;
                task = std::move(impl->mWork.front());
                impl->mWork.pop_front();
            }
            // The task runs without the queue lock, so new tasks can be added meanwhile. An
            // exception costs only this task, not the worker.
            try {
                task();
            } catch (const std::exception& e) {
                impl->mLog.line(std::string("media: media task failed: ") + e.what());
            }
        }
    });
    // The first accept is queued before the io thread starts; with nothing pending, run() would
    // return immediately.
    mImpl->accept();
    if (mImpl->mTlsAcceptor) mImpl->acceptTls();
    mImpl->mRunning = true;
    mImpl->mThread = std::thread([impl = mImpl.get()] {
        // An exception from a handler leaves run(), which may then simply be called again. A
        // normal return means that no work is left, which is how stop() ends this thread.
        for (;;) {
            try {
                impl->mIo.run();
                return;
            } catch (const std::exception& e) {
                impl->mLog.line(std::string("media: handler failed: ") + e.what());
            }
        }
    });
    mImpl->mLog.line("media: listening on " + mImpl->mHost + ":" + std::to_string(port()));
    return true;
}

// Ends the io thread by taking its work away: listeners, sockets and timers are closed, and run()
// returns once their handlers have finished. It must not be called on the io thread or the worker,
// as it joins both.
void ConfService::stop() {
    if (!mImpl->mRunning) return;
    mImpl->onIo([impl = mImpl.get()] {
        beast::error_code ec;
        impl->mAcceptor->close(ec);
        if (impl->mTlsAcceptor) impl->mTlsAcceptor->close(ec);
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard<std::mutex> lock(impl->mMutex);
            for (auto& [n, w] : impl->mConnections) {
                if (auto c = w.lock()) all.push_back(c);
            }
        }
        for (auto& c : all) c->abort();
        // cancel() only queues the handler, so the handler's erase from this set cannot disturb
        // the loop. The frames held by these timers are dropped.
        for (auto& timer : impl->mHeldAnswers) timer->cancel();
    });
    // The io thread has to end before the worker is told to stop. An offer still being answered
    // keeps the io context running until the worker has posted the result, so the worker is needed
    // until then.
    mImpl->mThread.join();
    {
        // Tasks still queued run first (closes of connections that ended).
        std::lock_guard<std::mutex> lock(mImpl->mWorkMutex);
        mImpl->mWorkStop = true;
    }
    mImpl->mWorkCv.notify_all();
    mImpl->mWorker.join();
    mImpl->mAcceptor.reset();
    mImpl->mTlsAcceptor.reset();
    mImpl->mTlsPort = 0;
    mImpl->mRunning = false;
}

int ConfService::port() const { return mImpl->mBoundPort.load(); }

// The port is known only once start() has bound it, and 0 stands here before that. issueTicket()
// puts this address into the ticket, so tickets are of use only when issued after start().
std::string ConfService::urlOf(const std::string& confrId) const {
    if (mImpl->mTlsContext) return "wss://" + mImpl->mHost + ":" + std::to_string(tlsPort()) + kMediaPath + confrId;
    return "ws://" + mImpl->mHost + ":" + std::to_string(port()) + kMediaPath + confrId;
}

bool ConfService::enableTls(const std::string& certChainFile, const std::string& keyFile, int tlsPort,
                            std::string* error) {
    if (mImpl->mRunning) {
        if (error) *error = "media endpoint: TLS is set before start";
        return false;
    }
    try {
        auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
        // Rules out everything older than TLS 1.2.
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context->use_certificate_chain_file(certChainFile);
        context->use_private_key_file(keyFile, ssl::context::pem);
        // Stored only after both files were loaded, so a failure leaves the service as it was,
        // without TLS or with its former context.
        mImpl->mTlsContext = std::move(context);
        mImpl->mTlsPortWanted = tlsPort;
    } catch (const std::exception& e) {
        if (error) *error = std::string("media endpoint TLS: ") + e.what();
        return false;
    }
    return true;
}

int ConfService::tlsPort() const { return mImpl->mTlsPort.load(); }

// The ticket is the complete JSON text, and that same text is its key, so a client has to return
// it unchanged in "tkt". The random parts make two tickets for the same member and conference
// differ.
std::string ConfService::issueTicket(const std::string& confrId, const std::string& memName, const std::string& type,
                                     const std::string& caller) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    put(w, "url", urlOf(confrId));
    put(w, "type", type);
    put(w, "memName", memName);
    put(w, "confrId", confrId);
    // The ticket's own id: a client names its session by it.
    put(w, "tktId", "tkt-" + randomToken());
    if (!caller.empty()) put(w, "caller", caller);
    put(w, "token", randomToken());
    w.EndObject();
    std::string ticket(buffer.GetString(), buffer.GetSize());
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        // A conference that exists already is left untouched. For a new one the time is set, so
        // that it is not taken for abandoned before its creator has entered.
        const auto made = mImpl->mConferences.try_emplace(confrId);
        if (made.second) {
            made.first->second.lastOpenMs = platform::Clock::nowMs();
            observer = mImpl->mCreationObserver;
        }
        mImpl->mTickets[ticket] = Ticket{confrId, memName, type};
    }
    // Called after the lock is released, so the observer may use this service's methods.
    if (observer) observer(confrId);
    return ticket;
}

void ConfService::setCreationObserver(std::function<void(const std::string& confrId)> observer) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mCreationObserver = std::move(observer);
}

void ConfService::script(int op, Fault fault) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    // Replaces an earlier fault for the op together with whatever count it had left.
    mImpl->mScripts[op] = std::move(fault);
}

void ConfService::clearScripts() {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mScripts.clear();
}

void ConfService::delayAnswers(int op, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    // Zero or less removes the delay. finish() looks the delay up when it handles a request, so a
    // change also affects one that is still waiting for its media answer.
    if (delayMs > 0) {
        mImpl->mAnswerDelays[op] = delayMs;
    } else {
        mImpl->mAnswerDelays.erase(op);
    }
}

namespace {

// Must be called with mMutex held. Gives null for an unknown member, a virtual one, and one whose
// connection is gone, which the callers report as false.
std::shared_ptr<Connection> connectionOf(ConfService::Impl& impl, const std::string& memId) {
    for (auto& [id, conf] : impl.mConferences) {
        auto it = conf.members.find(memId);
        if (it != conf.members.end()) return it->second.connection.lock();
    }
    return nullptr;
}

}  // namespace

// Sends a server request to one member; `body` must be an object text, as serverRequest() expects.
// True means that the frame was handed to the io thread, not that the client has received it.
bool ConfService::push(const std::string& memId, const std::string& body) {
    std::shared_ptr<Connection> c;
    std::string frameText;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        c = connectionOf(*mImpl, memId);
        if (!c) return false;
        frameText = mImpl->serverRequest(body);
    }
    mImpl->onIo([impl = mImpl.get(), c, frameText]() mutable {
        impl->record(false, *c, frameText);
        c->send(std::move(frameText));
    });
    return true;
}

// Sends the text exactly as given, without adding a "tsxId", so a test can send something that is
// not valid JSON as well.
bool ConfService::inject(const std::string& memId, const std::string& textOut) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        c = connectionOf(*mImpl, memId);
    }
    if (!c) return false;
    mImpl->onIo([impl = mImpl.get(), c, textOut]() mutable {
        impl->record(false, *c, textOut);
        c->send(std::move(textOut));
    });
    return true;
}

// Cuts the socket as a lost network would. The member stays in its conference and can re-enter
// with its session.
bool ConfService::closeSocket(const std::string& memId) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        c = connectionOf(*mImpl, memId);
    }
    if (!c) return false;
    mImpl->mLog.line("media: closing the socket of member " + ServerLog::quote(memId));
    mImpl->onIo([c] { c->abort(); });
    return true;
}

// The listeners stay open, so clients can connect again at once, which sets this apart from
// stop().
void ConfService::closeAll() {
    mImpl->onIo([impl = mImpl.get()] {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard<std::mutex> lock(impl->mMutex);
            for (auto& [n, w] : impl->mConnections) {
                if (auto c = w.lock()) all.push_back(c);
            }
        }
        for (auto& c : all) c->abort();
    });
}

bool ConfService::setRole(const std::string& memId, int role) {
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        bool found = false;
        for (auto& [id, conf] : mImpl->mConferences) {
            auto it = conf.members.find(memId);
            if (it != conf.members.end()) {
                // The role is kept with the member, so a later re-enter reports it too. It is
                // stored even when the member has no socket, in which case the push below fails
                // and the result is false.
                it->second.role = role;
                found = true;
            }
        }
        if (!found) return false;
    }
    // push() takes the same lock, which is why the block above has to end first.
    return push(memId, R"({"op":412,"role":)" + std::to_string(role) + "}");
}

namespace {

// Frames to send, each to its socket, after the state lock is released; `ends` marks the frame that
// ends the socket's own member (its member id is cleared on the io thread once the frame is out).
struct EndFrame {
    std::shared_ptr<Connection> connection;
    std::string text;
    bool ends = false;
};
using EndFrames = std::vector<EndFrame>;

std::string memberLeft(const std::string& memId, int reason) {
    return R"({"op":301,"memId":")" + memId + R"(","reason":)" + std::to_string(reason) + "}";
}

// Removes one member and its streams under the state lock; the member itself is told first. The
// media keys of its streams and subscriptions are added to `ended`.
void endMemberLocked(ConfService::Impl& impl, Conference& conf, const std::string& confrId, const std::string& memId,
                     int reason, EndFrames& out, std::vector<std::string>& ended) {
    auto it = conf.members.find(memId);
    if (it == conf.members.end()) return;
    if (auto c = it->second.connection.lock()) {
        // Set in the same locked step that removes the member, so a request arriving before the
        // end frame has gone out is dropped and not answered as expired.
        c->ending = true;
        out.push_back({c, impl.serverRequest(memberLeft(memId, reason)), true});
    }
    // Must come before the streams are erased, since it reads their keys.
    ConfService::Impl::dropMedia(conf, confrId, memId, ended);
    for (auto s = conf.streams.begin(); s != conf.streams.end();) {
        s = s->second.memId == memId ? conf.streams.erase(s) : std::next(s);
    }
    conf.members.erase(it);
    ++conf.cver;
    // The ended member is no longer in the map at this point, so this loop reaches just the
    // others, each with its own server "tsxId".
    for (auto& [id, m] : conf.members) {
        if (auto c = m.connection.lock()) out.push_back({c, impl.serverRequest(memberLeft(memId, reason)), false});
    }
}

void sendEndFrames(ConfService::Impl& impl, EndFrames out) {
    if (out.empty()) return;
    impl.onIo([&impl, out = std::move(out)]() mutable {
        for (auto& f : out) {
            impl.record(false, *f.connection, f.text);
            f.connection->send(std::move(f.text));
            if (f.ends) {
                // The member id is cleared only after record(), so that the journal still names
                // the member for its end frame. The lock is taken this late because record() locks
                // the same mutex.
                std::lock_guard<std::mutex> lock(impl.mMutex);
                f.connection->memId.clear();
                f.connection->ending = false;
            }
        }
    });
}

// The server's connections of ended streams and subscriptions close on the media worker, after
// what is already queued there.
void closeMedia(ConfService::Impl& impl, const std::shared_ptr<ConfMedia>& backend, std::vector<std::string> keys) {
    if (!backend || keys.empty()) return;
    impl.work([backend, keys = std::move(keys)] {
        for (const auto& key : keys) backend->close(key);
    });
}

}  // namespace

// Ends a member by its exact name. False means that the conference or the name is unknown and
// nothing was changed. The frames and media closings are collected under the lock and handed to
// their threads after it.
bool ConfService::endMember(const std::string& confrId, const std::string& memName, int reason) {
    EndFrames out;
    std::vector<std::string> ended;
    std::shared_ptr<ConfMedia> backend;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        auto conf = mImpl->mConferences.find(confrId);
        if (conf == mImpl->mConferences.end()) return false;
        std::string memId;
        for (const auto& [id, m] : conf->second.members) {
            if (m.name == memName) memId = id;
        }
        if (memId.empty()) return false;
        mImpl->mLog.line("media: member " + ServerLog::quote(memId) + " of conference " + ServerLog::quote(confrId) +
                         " ended with reason " + std::to_string(reason));
        endMemberLocked(*mImpl, conf->second, confrId, memId, reason, out, ended);
        backend = mImpl->mMedia;
    }
    sendEndFrames(*mImpl, std::move(out));
    closeMedia(*mImpl, backend, std::move(ended));
    return true;
}

// Returns how many members were ended, which is 0 for an unknown conference as well as for an
// empty one.
int ConfService::endConference(const std::string& confrId, int reason) {
    EndFrames out;
    int ended = 0;
    std::vector<std::string> endedMedia;
    std::shared_ptr<ConfMedia> backend;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        auto conf = mImpl->mConferences.find(confrId);
        if (conf == mImpl->mConferences.end()) return 0;
        // Every member hears only its own end: the others are ended too.
        for (auto& [id, m] : conf->second.members) {
            if (auto c = m.connection.lock()) {
                c->ending = true;
                out.push_back({c, mImpl->serverRequest(memberLeft(id, reason)), true});
            }
            ConfService::Impl::dropMedia(conf->second, confrId, id, endedMedia);
            ++ended;
        }
        backend = mImpl->mMedia;
        mImpl->mConferences.erase(conf);
        // The tickets go with the conference, so none of them can be used to enter should the same
        // id be created again.
        std::erase_if(mImpl->mTickets, [&](const auto& t) { return t.second.confrId == confrId; });
        mImpl->mLog.line("media: conference " + ServerLog::quote(confrId) + " ended with reason " +
                         std::to_string(reason) + ", " + std::to_string(ended) + " members");
    }
    sendEndFrames(*mImpl, std::move(out));
    closeMedia(*mImpl, backend, std::move(endedMedia));
    return ended;
}

bool ConfService::forgetIfEnded(const std::string& confrId) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    auto conf = mImpl->mConferences.find(confrId);
    // An unknown conference counts as ended, so that the caller can drop its own record of it.
    if (conf == mImpl->mConferences.end()) return true;
    const media::Conference& cf = conf->second;
    // A conference that was entered and is now empty is forgotten at once. One that was never
    // entered, or still lists members, must pass the three tests below first.
    if (!cf.entered || !cf.members.empty()) {
        // Members whose sockets closed without an exit, or a creator who never entered, may come
        // back for a while; a conference with no socket open on it for kConferenceAbandonedMs has
        // ended all the same. A socket open on it, or a virtual member, keeps it in use.
        if (std::any_of(cf.members.begin(), cf.members.end(), [](const auto& m) { return m.second.isVirtual; })) {
            return false;
        }
        for (const auto& [number, weak] : mImpl->mConnections) {
            const auto open = weak.lock();
            if (open && open->confrId == confrId) return false;
        }
        // The time counts from when the conference was made or from the last closing of a socket
        // on it, whichever came later.
        if (platform::Clock::nowMs() - cf.lastOpenMs < kConferenceAbandonedMs) return false;
    }
    mImpl->mConferences.erase(conf);
    std::erase_if(mImpl->mTickets, [&](const auto& t) { return t.second.confrId == confrId; });
    mImpl->mLog.line("media: conference " + ServerLog::quote(confrId) + " forgotten: no member is left on it");
    return true;
}

std::vector<ConfFrame> ConfService::journal() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mJournal;
}

void ConfService::clearJournal() {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mJournal.clear();
}

// `match` runs with mMutex held, so it must not call methods of this service. The whole journal is
// searched, so a frame from before the call satisfies it too; clearJournal() beforehand limits the
// search to new ones.
bool ConfService::waitFor(const std::function<bool(const ConfFrame&)>& match, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mImpl->mMutex);
    return mImpl->mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& f : mImpl->mJournal) {
            if (match(f)) return true;
        }
        return false;
    });
}

bool ConfService::waitForReceived(int op, const std::string& memId, int64_t timeoutMs) const {
    // The member id is the one the socket had when the frame arrived, so a first enter is recorded
    // with an empty id and is found only when `memId` is empty.
    return waitFor([&](const ConfFrame& f) { return f.fromClient && f.op == op && (memId.empty() || f.memId == memId); },
                   timeoutMs);
}

std::vector<ConfMember> ConfService::members(const std::string& confrId) const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    std::vector<ConfMember> out;
    auto conf = mImpl->mConferences.find(confrId);
    if (conf == mImpl->mConferences.end()) return out;
    for (const auto& [id, m] : conf->second.members) {
        auto c = m.connection.lock();
        // Connection numbers start at 1, so 0 stands for a member without a live connection. The
        // list is a copy, and the state may have changed by the time it is read.
        out.push_back(ConfMember{m.memId, m.name, confrId, m.sessId, c ? c->number : 0});
    }
    return out;
}

ConfMember ConfService::memberNamed(const std::string& confrId, const std::string& memName) const {
    for (auto& m : members(confrId)) {
        if (m.name == memName) return m;
    }
    // An empty memId in the result means that nobody has the name.
    return ConfMember{};
}

// ---- Media and test hooks --------------------------------------------------------------------------

void ConfService::setMedia(std::shared_ptr<ConfMedia> media) {
    // Requests copy the pointer when they begin, so one in progress keeps using, and keeps alive,
    // the backend it started with.
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    mImpl->mMedia = std::move(media);
}

bool ConfService::cannedAnswers() const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    return mImpl->mMedia == nullptr;
}

// Adds a member without a socket whose stream comes from the backend. Gives an empty id, with
// nothing added to a conference, when there is no backend or it cannot start the source.
std::string ConfService::addVirtualMember(const std::string& confrId, const std::string& name, std::string* streamId) {
    std::shared_ptr<ConfMedia> backend;
    std::string rtcId;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        backend = mImpl->mMedia;
        if (!backend) return std::string();
        rtcId = "virtual-" + std::to_string(++mImpl->mNextStream);
    }
    // Called without the lock, as the backend's other calls are. The state is therefore looked up
    // anew in the second locked block.
    if (!backend->startVirtual(mediaKey(confrId, rtcId))) {
        mImpl->mLog.line("media: the virtual member " + ServerLog::quote(name) + " has no source");
        return std::string();
    }
    Impl::OutboxType out;
    std::string memId;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        // Creates the conference if it does not exist, so a virtual member can be the first one in
        // it.
        Conference& cf = mImpl->mConferences[confrId];
        const uint64_t n = ++mImpl->mNextMember;
        Member m;
        m.memId = "m" + std::to_string(n);
        m.sessId = "S" + std::to_string(n);
        m.name = name;
        m.isVirtual = true;
        memId = m.memId;
        cf.members.emplace(m.memId, m);
        cf.entered = true;
        Stream st;
        // The rtc id and the stream each take a number from the same counter: from 4, the rtc is
        // "virtual-5" and, if nothing else was published in between, the stream is "st6" with csrc
        // 1006.
        st.id = "st" + std::to_string(++mImpl->mNextStream);
        st.memId = memId;
        st.rtcId = rtcId;
        st.name = "iOSNormal";
        st.csrc = 1000 + static_cast<int64_t>(mImpl->mNextStream);
        if (streamId) *streamId = st.id;
        cf.streams.emplace(st.id, st);
        // One step for the member and one for the stream, as when a client enters and publishes at
        // once.
        cf.cver += 2;
        rapidjson::StringBuffer mb;
        Writer mw(mb);
        mw.StartObject();
        put(mw, "op", 300);
        mw.Key("mem");
        mw.StartObject();
        put(mw, "id", memId);
        put(mw, "name", name);
        mw.Key("vcodes");
        mw.StartArray();
        mw.String("VP8");
        mw.EndArray();
        mw.EndObject();
        mw.EndObject();
        mImpl->pushOthersLocked(cf, memId, std::string(mb.GetString(), mb.GetSize()), out);
        // Comes after the op 300, so the others know the member before they hear that the streams
        // have changed.
        mImpl->pushOthersLocked(cf, memId, R"({"op":302})", out);
    }
    mImpl->mLog.line("media: virtual member " + ServerLog::quote(memId) + " (" + ServerLog::quote(name) +
                     ") entered conference " + ServerLog::quote(confrId));
    mImpl->sendAll(std::move(out));
    return memId;
}

std::string ConfService::rtcOfStream(const std::string& streamId) const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    for (const auto& [confrId, conf] : mImpl->mConferences) {
        auto it = conf.streams.find(streamId);
        // Gives the media side's key, conference id included, and not the bare rtc id a client
        // uses.
        if (it != conf.streams.end()) return mediaKey(confrId, it->second.rtcId);
    }
    return std::string();
}

// Lists media keys too. With canned answers the list stays empty, because request() notes only
// subscriptions that a backend answered.
std::vector<std::string> ConfService::subscriptionsOf(const std::string& memId) const {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    std::vector<std::string> out;
    for (const auto& [confrId, conf] : mImpl->mConferences) {
        for (const auto& sub : conf.subscriptions) {
            if (sub.memId == memId) out.push_back(mediaKey(confrId, sub.rtcId));
        }
    }
    return out;
}

// Unlike closeSocket(), this sends what is queued and then a close frame with the code and reason.
// The member stays in its conference in both cases.
bool ConfService::closeSocketWithCode(const std::string& memId, uint16_t code, const std::string& reason) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        c = connectionOf(*mImpl, memId);
    }
    if (!c) return false;
    mImpl->mLog.line("media: closing the socket of member " + ServerLog::quote(memId) + " with code " +
                     std::to_string(code));
    mImpl->onIo([c, code, reason] { c->closeWith(code, reason); });
    return true;
}

// Makes a member receive a relayed message without any client sending it. `fromMemId` is written
// as given and need not exist, and the "tsxId" is the server's own, since no client request stands
// behind it.
bool ConfService::relayFrom(const std::string& fromMemId, const std::string& toMemId, int op, const std::string& arg) {
    std::shared_ptr<Connection> c;
    std::string frameText;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        c = connectionOf(*mImpl, toMemId);
        if (!c) return false;
        rapidjson::StringBuffer buffer;
        Writer w(buffer);
        w.StartObject();
        put(w, "op", op);
        put(w, "memId", fromMemId);
        put(w, "arg", arg);
        w.EndObject();
        frameText = mImpl->serverRequest(std::string(buffer.GetString(), buffer.GetSize()));
    }
    mImpl->onIo([impl = mImpl.get(), c, frameText]() mutable {
        impl->record(false, *c, frameText);
        c->send(std::move(frameText));
    });
    return true;
}

// Sends a second, successful reply to a request that was already answered, to show how the client
// treats a late duplicate.
bool ConfService::answerStale(const std::string& memId) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(mImpl->mMutex);
        c = connectionOf(*mImpl, memId);
    }
    if (!c) return false;
    mImpl->onIo([impl = mImpl.get(), c] {
        // Read on the io thread, where finish() writes it. If nothing has been answered on this
        // socket yet, no frame goes out, although the caller has already been told true.
        if (c->lastAnsweredTsx.empty()) return;
        std::string frameText = Impl::staleAnswer(c->lastAnsweredTsx);
        impl->record(false, *c, frameText);
        c->send(std::move(frameText));
    });
    return true;
}

size_t ConfService::openSockets() const { return mImpl->mOpenSockets.load(); }

bool ConfService::waitForNoOpenSockets(int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mImpl->mMutex);
    // Returns at once when no socket is open; otherwise closed() wakes it each time one goes.
    // False means that sockets were still open when the time ran out.
    return mImpl->mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return mImpl->mOpenSockets.load() == 0; });
}

}  // namespace quorvel::localserver
