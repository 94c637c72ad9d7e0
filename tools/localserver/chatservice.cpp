/*
 * Runs the server's end of the chat link: accepts TCP connections, logs devices in, and puts the
 * items they send into the queues of their receivers. Each connection has a reader thread that
 * handles its frames in order and a writer thread fed by a bounded queue. A sent item passes from
 * handleSend() through routing into a mailbox; online devices then get a NOTICE and fetch it with
 * a queue read. mMutex guards sessions, standing logins and callbacks, and is taken after
 * mSendsMutex and before a connection's stateMutex. Callbacks are copied under it and called after
 * its release.
 */
#include "tools/localserver/chatservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "platform/clock.h"
#include "platform/thread.h"
#include "messagebody.pb.h"
#include "statisticsbody.pb.h"
#include "tools/localserver/accounts.h"
#include "tools/localserver/historyservice.h"
#include "tools/localserver/mailboxes.h"
#include "tools/localserver/serverconstants.h"
#include "tools/localserver/serverlog.h"
#include "tools/localserver/serverwire.h"

namespace quorvel::localserver {

namespace pb = quorvel::pb;

namespace {

// Wall-clock time, so it can jump when the clock is set; the login deadline in readLoop() uses the
// steady clock instead.
uint64_t epochMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Loops because send() may take just a part of the bytes. MSG_NOSIGNAL turns a write to a closed
// peer into an error return; without it SIGPIPE would end the process. An empty string succeeds
// without a call, which the end marker of sendVerdict() relies on.
bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The number may come straight from a peer's frame, so it is checked before it is named; an
// unknown one is logged as "command 99". The conditional makes a temporary string, which the
// reference keeps alive until the return.
std::string commandName(int command) {
    const std::string& name = pb::REdud_Command_IsValid(command)
                                  ? pb::REdud_Command_Name(static_cast<pb::REdud_Command>(command))
                                  : std::string();
    return name.empty() ? "command " + std::to_string(command) : name;
}

std::string statusName(int code) {
    const std::string& name = pb::Status_ErrorCode_IsValid(code)
                                  ? pb::Status_ErrorCode_Name(static_cast<pb::Status_ErrorCode>(code))
                                  : std::string();
    return name.empty() ? "status " + std::to_string(code) : name;
}

// The test for presence matters, because reading an unset enum field gives its default, which
// would look like a real namespace in the log.
std::string nameSpaceName(const pb::Meta& meta) {
    if (!meta.has_ns()) return "item without namespace";
    return pb::Meta_NameSpace_Name(meta.ns());
}

std::string operationName(int operation) {
    const std::string& name =
        pb::StatisticsBody_Operation_IsValid(operation)
            ? pb::StatisticsBody_Operation_Name(static_cast<pb::StatisticsBody_Operation>(operation))
            : std::string();
    return name.empty() ? "operation " + std::to_string(operation) : name;
}

// A peer's text cut to a length, for device names, uuids and resources.
std::string capped(const std::string& text) { return text.substr(0, kMaxDeviceTextLength); }

// The part of a client resource usable as the stem of an assigned one.
std::string resourceStem(const std::string& requested) {
    // The cut to 32 bytes comes before the filter: "web app/7" becomes "webapp7". An underscore is
    // not let through, so the one handleLogin() puts before its counter is the last and only one
    // in the assigned resource.
    std::string stem;
    for (unsigned char c : requested.substr(0, 32)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
            stem.push_back(static_cast<char>(c));
        }
    }
    return stem.empty() ? "device" : stem;
}

std::string who(const ChatService::Sender& sender) {
    return ServerLog::quote(sender.app) + "/" + ServerLog::quote(sender.user);
}

// Names a user's own queue in notices, unread answers and verdicts. The domain is the one the
// device gave at login and is left unset when it gave none.
pb::JID ownQueue(const ChatService::Sender& sender) {
    pb::JID jid;
    jid.set_app_key(sender.app);
    jid.set_name(sender.user);
    if (!sender.domain.empty()) jid.set_domain(sender.domain);
    return jid;
}

// The item as the server keeps it: its server id, the server's time and the sender's own address
// in `from`, whatever the client wrote there.
pb::Meta stampedCopy(const ChatService::Sender& sender, const pb::Meta& item, uint64_t serverId) {
    pb::Meta copy = item;
    copy.set_id(serverId);
    copy.set_timestamp(epochMs());
    pb::JID* from = copy.mutable_from();
    from->Clear();
    from->set_app_key(sender.app);
    from->set_name(sender.user);
    if (!sender.domain.empty()) from->set_domain(sender.domain);
    if (!sender.resource.empty()) from->set_client_resource(sender.resource);
    return copy;
}

// A device's word that its login ends.
bool isLogoutNotice(const pb::Meta& item) {
    // A payload that does not parse is no logout; it goes on as an ordinary statistic and is
    // routed.
    if (!item.has_ns() || item.ns() != pb::Meta::STATISTIC) return false;
    pb::StatisticsBody body;
    return body.ParseFromString(item.payload()) && body.has_operation() &&
           body.operation() == pb::StatisticsBody::USER_LOGOUT;
}

// The group or chat room a message is addressed to; empty for any other item.
std::string groupOf(const pb::Meta& item, const pb::MessageBody& body) {
    // The body alone tells a group from a user, since both stand in the same `to` field of the
    // item. An empty result also marks one-to-one messages in the recall ledger, where
    // handleRecall() branches on it.
    const bool toGroup = body.type() == pb::MessageBody::GROUPCHAT || body.type() == pb::MessageBody::CHATROOM;
    return toGroup ? item.to().name() : std::string();
}

// A recall (its item and its body) addressed to `to` of `app`, and to `device` of it when given:
// where the recalled message went, whatever the sender named.
pb::Meta readdressed(const pb::Meta& item, pb::MessageBody body, const std::string& app, const std::string& to,
                     const std::string& device) {
    // The name stands twice, in the item's address and inside the serialized body. Both are
    // rewritten and the payload is serialized again, so that they agree.
    pb::Meta copy = item;
    pb::JID* address = copy.mutable_to();
    address->set_app_key(app);
    address->set_name(to);
    // A device named by the sender has to be cleared here, or deliverItemTo() would take the
    // recall to that one device only.
    if (device.empty()) {
        address->clear_client_resource();
    } else {
        address->set_client_resource(device);
    }
    body.mutable_to()->set_name(to);
    copy.set_payload(body.SerializeAsString());
    return copy;
}

}  // namespace

// --- one connection ---

struct ChatService::Connection {
    // One piece of work for the writer: a frame, or an end marker with no bytes and endAfter set.
    struct Out {
        std::string bytes;
        bool endAfter = false;  // half-close the socket once these bytes are out
    };

    int id = 0;
    int fd = -1;
    std::string peer;
    std::thread reader;
    std::thread writer;
    // Set by the reader after the socket is closed; from then on reapFinished() may join it.
    std::atomic<bool> finished{false};

    // Ties fdClosed to the descriptor: once closed, its number may belong to another socket, and a
    // late shutdown from another thread would hit that one.
    std::mutex fdMutex;
    bool fdClosed = false;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Out> queue;
    // Grows in enqueue() and shrinks when the writer takes a frame, so the frame being written
    // right now is not counted.
    size_t queuedBytes = 0;  // of the frames in `queue`
    size_t maxQueuedBytes = 0;
    bool closing = false;  // the reader has ended
    bool ending = false;   // an end marker is queued: nothing more goes out

    // The link's state and the identity after login.
    std::mutex stateMutex;
    // Guarded by stateMutex like the fields below it. It is empty when the login used no cipher;
    // encryptType is then 0, otherwise 1 for a 16-byte key and 2 for a 32-byte key.
    std::string sessionKey;
    int encryptType = 0;
    bool compress = false;
    bool loggedIn = false;
    bool ended = false;  // a verdict went out; the peer's frames are ignored
    Sender identity;
    uint64_t mailboxAttachment = 0;  // what reads of the user's queue give (see Mailboxes)
    std::string deviceUuid;
    std::string deviceName;

    // False when the frame would pass the bound of waiting bytes: the peer does not read what it
    // is sent; nothing more is queued, and the caller ends the connection. A frame behind nothing
    // waiting always goes, however large.
    bool enqueue(Out out) {
        // A frame for a connection that is already going down is dropped and reported as taken, so
        // the caller does not end the connection a second time.
        std::lock_guard<std::mutex> lock(queueMutex);
        if (closing || ending) return true;
        // With a bound of 100 and 70 bytes waiting, a frame of 40 is refused, since 40 > 30. After
        // one frame of 150 was let in, min() makes the free room 0 instead of letting the unsigned
        // subtraction wrap. The end marker skips the test, as it must get out even when the queue
        // is full.
        if (!out.endAfter && queuedBytes > 0 &&
            out.bytes.size() > maxQueuedBytes - std::min(queuedBytes, maxQueuedBytes)) {
            ending = true;
            return false;
        }
        // Nothing may follow the marker, because the socket is half-closed once it has been
        // written.
        if (out.endAfter) ending = true;
        queuedBytes += out.bytes.size();
        queue.push_back(std::move(out));
        queueChanged.notify_all();
        return true;
    }

    // Shuts down instead of closing: the reader blocked in poll() wakes up and sees the end, while
    // the descriptor stays valid until the reader closes it itself.
    void shutdownSocket(int how) {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (!fdClosed) ::shutdown(fd, how);
    }

    // A copy, so callers can use the identity without holding stateMutex. It takes that mutex
    // itself, which therefore must not be held by the caller.
    Sender snapshot() {
        std::lock_guard<std::mutex> lock(stateMutex);
        return identity;
    }

    void writeLoop() {
        platform::setCurrentThreadName("lsrv-out-" + std::to_string(id));
        for (;;) {
            Out out;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                // `closing` alone does not end the loop: frames queued before the reader ended are
                // still tried, and the thread returns when the queue is empty.
                queueChanged.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                out = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= out.bytes.size();
            }
            if (!sendAll(fd, out.bytes)) {
                shutdownSocket(SHUT_RDWR);
                continue;  // drains the queue; the reader sees the end
            }
            // The peer reads what was sent, then the end of the stream; the reader waits for the
            // peer to close, so no unread bytes turn the close into a reset.
            if (out.endAfter) shutdownSocket(SHUT_WR);
        }
    }
};

// --- life cycle ---

ChatService::ChatService(ChatOptions options, Accounts& accounts, Mailboxes& mailboxes, const ServerLog& log)
    : mOptions(std::move(options)),
      mAccounts(accounts),
      mMailboxes(mailboxes),
      mLog(log) {
    wire::ServerKey::instance();  // made before the first login needs it
}

// The reader and accept threads use this object, so they have to be joined before its members go.
ChatService::~ChatService() { stop(); }

// Clears the stop flag, so a stopped service can be started again. The key is checked before the
// port is opened, so that no client can connect to a service unable to unwrap a session key.
bool ChatService::start(std::string* error) {
    mStopping = false;
    if (wire::ServerKey::instance().publicPem().empty()) {
        if (error) *error = "no RSA key for the payload cipher";
        return false;
    }
    return listenOn(mOptions.port, error);
}

// The order matters. The accept thread goes first, so no connection can be added; then the sockets
// are shut down, which wakes the readers; then the readers are joined, each of which has joined
// its own writer.
void ChatService::stop() {
    mStopping = true;
    stopListening();
    dropConnections();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The list is taken out so that the joins run without mMutex. A reader takes that mutex in
        // unregister() and at its end, and joining it with the mutex held would deadlock.
        all.swap(mConnections);
    }
    for (auto& connection : all) {
        if (connection->reader.joinable()) connection->reader.join();
    }
}

// Drops the links but not the logins: the readers turn them into standing logins as they end. They
// are not waited for here; their threads are joined at a later accept or by stop().
void ChatService::suspend() {
    stopListening(true);
    dropConnections();
    mLog.line("chat suspended on port " + std::to_string(mPort.load()));
}

// Tries the port from before the suspension first. With anyPortIfTaken a failure falls back to
// port 0, where the system picks a free one, and mPort then holds the new number.
bool ChatService::resume(std::string* error, bool anyPortIfTaken) {
    mStopping = false;
    std::string reason;
    if (listenOn(mPort.load(), &reason)) return true;
    if (!anyPortIfTaken) {
        if (error) *error = reason;
        return false;
    }
    mLog.line("chat not resumed on its port (" + reason + "): listening on another");
    return listenOn(0, error);
}

// Just wakes the readers and does not wait for them. Each one then unregisters and closes its own
// connection, after this lock is released.
void ChatService::dropConnections() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& connection : mConnections) connection->shutdownSocket(SHUT_RDWR);
}

namespace {

// A TCP socket bound to `addr` (address reuse on; port reuse too when asked), or -1 with the reason.
int boundSocket(const sockaddr_in& addr, std::string* error, bool reusePort = false) {
    // Close-on-exec keeps the socket out of programs this process may start, which would otherwise
    // hold the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Address reuse lets the port be bound again while connections of an earlier run linger in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The text is made before close(), which may change errno.
        if (error) *error = "chat port " + std::to_string(ntohs(addr.sin_port)) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// A call while already listening succeeds and changes nothing, whatever port it names.
// mListenMutex serializes this with stopListening().
bool ChatService::listenOn(int port, std::string* error) {
    std::lock_guard<std::mutex> lock(mListenMutex);
    if (mListenFd >= 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, mOptions.host.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + mOptions.host;
        return false;
    }
    // A suspension kept the port bound: that socket starts listening.
    int fd = mReservedFd;
    // Taken out of the member before use: if listen() fails below, the descriptor is closed once,
    // and a later call binds a new one instead of using it again.
    mReservedFd = -1;
    if (fd < 0) fd = boundSocket(addr, error);
    if (fd < 0) return false;
    socklen_t len = sizeof addr;
    // getsockname() reads back the port actually bound, which is needed when port 0 was asked for.
    if (::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (error) *error = "chat port " + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    mListenFd = fd;
    mPort = ntohs(addr.sin_port);
    // Has to be cleared before the thread starts, or the flag left by the last stop would end
    // acceptLoop() at once.
    mAcceptStop = false;
    mAcceptThread = std::thread([this, fd] { acceptLoop(fd); });
    mLog.line("chat listening on " + mOptions.host + ":" + std::to_string(mPort.load()) +
              (mOptions.encryption ? " (payload cipher required)" : "") +
              (mOptions.compression ? " (zlib offered)" : ""));
    return true;
}

// The join happens with mListenMutex held. That works because acceptLoop() does not take this
// mutex, and must stay so.
void ChatService::stopListening(bool keepPort) {
    std::lock_guard<std::mutex> lock(mListenMutex);
    // A suspension binds a second socket to the port before the listener goes, so that the port
    // is never free in between (both sockets need port reuse for that moment).
    if (keepPort && mListenFd >= 0 && mReservedFd < 0) {
        int yes = 1;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::setsockopt(mListenFd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        std::string error = "no address";
        if (::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            mReservedFd = boundSocket(addr, &error, true);
        }
        // Not fatal: the suspension goes on with the port free, and resume() tries to bind it
        // again.
        if (mReservedFd < 0) mLog.line("chat port not kept during the suspension: " + error);
    }
    // The loop looks at the flag after each poll slice, so the join waits about kPollSliceMs at
    // most when the thread is idle. The listener is closed after the join, so the thread cannot
    // poll a descriptor that is gone.
    mAcceptStop = true;
    if (mAcceptThread.joinable()) mAcceptThread.join();
    if (mListenFd >= 0) ::close(mListenFd);
    mListenFd = -1;
    if (mReservedFd >= 0) {
        // The listener is gone: the kept socket holds the port alone again.
        int no = 0;
        ::setsockopt(mReservedFd, SOL_SOCKET, SO_REUSEPORT, &no, sizeof no);
    }
    // A full stop after a suspension also gives up the port that was kept.
    if (!keepPort && mReservedFd >= 0) {
        ::close(mReservedFd);
        mReservedFd = -1;
    }
}

void ChatService::acceptLoop(int listenFd) {
    platform::setCurrentThreadName("lsrv-accept");
    while (!mAcceptStop && !mStopping) {
        pollfd p{listenFd, POLLIN, 0};
        // Polls in slices so that the stop flags are seen without a connection coming in. A
        // timeout and an interrupted poll both just start the next round.
        if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: the listener stays readable, so wait a slice rather than spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::poll(nullptr, 0, kPollSliceMs);
            }
            continue;
        }
        // Frames are often small; without this the kernel could hold one back until an earlier one
        // is acknowledged.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);

        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->maxQueuedBytes = mOptions.maxUnsentBytes;
        connection->peer = std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Given before the threads start, since both put the id into their thread names.
            connection->id = mNextConnectionId++;
        }
        mLog.line("chat #" + std::to_string(connection->id) + " connected from " + connection->peer);
        {
            // Listed before its reader runs: a connection that has logged in is always one that
            // dropConnections() and stop() see.
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections.push_back(connection);
            // The writer starts first, because the reader joins it at its own end. Both hold a
            // shared pointer, so the connection outlives its removal from mConnections.
            connection->writer = std::thread([connection] { connection->writeLoop(); });
            connection->reader = std::thread([this, connection] { readLoop(connection); });
            mChanged.notify_all();
        }
        // Finished connections are cleared up when a new one arrives, so their number stays small
        // without a thread for it.
        reapFinished();
    }
}

void ChatService::reapFinished() {
    // Collected under the lock and joined after it. A reader sets `finished` before it takes
    // mMutex one last time, so joining it with the mutex held would deadlock.
    std::vector<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = mConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : done) connection->reader.join();
}

// One connection from first byte to close. The reader owns the end: whatever stops the loop, the
// writer is joined, the session unregistered and the socket closed below, in that order.
void ChatService::readLoop(const std::shared_ptr<Connection>& connection) {
    platform::setCurrentThreadName("lsrv-in-" + std::to_string(connection->id));
    const std::string tag = "chat #" + std::to_string(connection->id);
    std::string buffer;
    std::string chunk(64 * 1024, '\0');
    bool open = true;
    const auto loginDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mOptions.loginDeadlineMs);
    // Still true after a refused login, so a client may try again until the deadline. A verdict or
    // a logout sets `ended` and takes the connection out of the deadline, so the peer has time to
    // close.
    auto waitsForLogin = [&] {
        std::lock_guard<std::mutex> lock(connection->stateMutex);
        return !connection->loggedIn && !connection->ended;
    };
    while (open && !mStopping) {
        // Looked at once per round, so a silent peer is dropped within about one poll slice after
        // the deadline.
        if (waitsForLogin() && std::chrono::steady_clock::now() >= loginDeadline) {
            mLog.line(tag + " did not log in within " + std::to_string(mOptions.loginDeadlineMs) + " ms: closing");
            break;
        }
        pollfd p{connection->fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kPollSliceMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        const ssize_t n = ::recv(connection->fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<size_t>(n));
        size_t start = 0;
        // A frame is a 4-byte length, high byte first, and then that many bytes: 00 00 01 02
        // announces 258. One recv() may bring several frames or a part of one; the part stays in
        // `buffer` for the next round.
        while (open && buffer.size() - start >= 4) {
            // Read as unsigned bytes, because a plain char of 0x80 and above could be
            // sign-extended and spoil the shifts.
            const auto* q = reinterpret_cast<const unsigned char*>(buffer.data() + start);
            const uint32_t length = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
            // Tested as soon as the length is known, so a huge announcement does not make the
            // buffer grow. The limit is chosen anew per frame: once a login succeeds, the next
            // frame in the same chunk already has the larger one.
            if (length > (waitsForLogin() ? kMaxLoginFrame : kMaxClientFrame)) {
                mLog.line(tag + " announces a frame of " + std::to_string(length) + " bytes: closing");
                open = false;
                break;
            }
            // Written as a subtraction, which cannot wrap since at least 4 bytes are there.
            if (buffer.size() - start - 4 < length) break;
            const std::string bytes = buffer.substr(start + 4, length);
            start += 4 + length;
            // An exception leaving the thread function would end the whole process; caught here,
            // it costs this one connection.
            try {
                open = handleFrame(connection, bytes);
            } catch (const std::exception& e) {
                mLog.line(tag + " failed on a frame: " + ServerLog::quote(e.what()));
                open = false;
            }
        }
        // The handled frames are cut off once per chunk, which saves moving the rest of the buffer
        // for each small frame.
        buffer.erase(0, start);
    }
    {
        std::lock_guard<std::mutex> lock(connection->queueMutex);
        // From here on enqueue() drops what it gets, and the writer ends when its queue is empty.
        connection->closing = true;
        connection->queueChanged.notify_all();
    }
    // The writer sends on the descriptor without fdMutex, so it has to be gone before the close
    // below.
    connection->writer.join();
    unregister(*connection);
    {
        std::lock_guard<std::mutex> lock(connection->fdMutex);
        connection->fdClosed = true;
        ::close(connection->fd);
    }
    mLog.line(tag + " closed");
    connection->finished = true;
    // The lock around the notification keeps a thread that has just tested its condition under
    // mMutex from missing the wake-up before it waits.
    std::lock_guard<std::mutex> lock(mMutex);
    mChanged.notify_all();
}

// Works for any end of a connection, also one that never logged in: its attachment is 0, no list
// holds it, and nothing but the notification is left to do.
void ChatService::unregister(Connection& connection) {
    Sender me;
    uint64_t attachment = 0;
    {
        std::lock_guard<std::mutex> state(connection.stateMutex);
        me = connection.identity;
        attachment = connection.mailboxAttachment;
    }
    // The device is away from now on, unless a newer connection of it has attached meanwhile.
    if (attachment != 0) mMailboxes.detach(me.app, me.user, me.resource, attachment);
    std::vector<Sender> letGo;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        bool wasLoggedIn = false;
        for (auto it = mSessions.begin(); it != mSessions.end();) {
            // Compared by pointer and not by resource, since a newer connection of the same device
            // may stand in the list under the same resource.
            auto& list = it->second;
            const auto end =
                std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == &connection; });
            wasLoggedIn = wasLoggedIn || end != list.end();
            list.erase(end, list.end());
            // Empty lists have to go, because loginStands() asks whether the key exists and not
            // whether its list has entries.
            it = list.empty() ? mSessions.erase(it) : std::next(it);
        }
        // Still among the logged-in devices: neither the server (an end, a newer connection of the
        // device) nor the device (a logout) ended the login, so it stands while the link is down.
        if (wasLoggedIn) {
            const Sender device = connection.snapshot();
            auto& standing = mStandingLogins[{device.app, device.user}];
            // One standing login per resource. The newest goes to the end, so the front is the one
            // whose link went down longest ago.
            standing.erase(std::remove_if(standing.begin(), standing.end(),
                                          [&](const Sender& s) { return s.resource == device.resource; }),
                           standing.end());
            standing.push_back(device);
            // One login is added per call, so removing one brings the list back to its bound.
            if (standing.size() > kMaxStandingLoginsPerUser) {
                // That login has ended: what belongs to it ends as with any other end of a login.
                letGo.push_back(standing.front());
                standing.erase(standing.begin());
            }
        }
        mChanged.notify_all();
    }
    for (const Sender& device : letGo) {
        mLog.line("login of " + who(device) + " resource " + ServerLog::quote(device.resource) +
                  " ended: beyond the standing logins kept for the user");
    }
    // Called without mMutex, which reportEndedSessions() takes itself and which the observer may
    // need as well.
    reportEndedSessions(letGo);
}

// --- frames in ---

bool ChatService::handleFrame(const std::shared_ptr<Connection>& connection, const std::string& bytes) {
    // Returns false when the connection has to be closed, true to go on reading. The layers come
    // off in the reverse order of sendCommand(): first inflate, then base64 and cipher, then the
    // body is parsed by its handler.
    const std::string tag = "chat #" + std::to_string(connection->id);
    pb::REdud envelope;
    if (!envelope.ParseFromString(bytes) || !envelope.has_command()) {
        mLog.line(tag + " sent a frame that is no envelope: closing");
        return false;
    }
    std::string payload = envelope.payload();
    if (envelope.compress_algorimth() >= 1) {
        bool beforeLogin = false;
        {
            std::lock_guard<std::mutex> lock(connection->stateMutex);
            beforeLogin = !connection->loggedIn;
        }
        std::string plain;
        // The bound is for the inflated size, since a small frame can inflate to a far larger one.
        // Before the login it is as tight as for a plain login frame.
        if (!wire::inflate(payload, beforeLogin ? kMaxLoginFrame : kMaxInflatedPayload, plain)) {
            mLog.line(tag + " sent a payload that does not inflate: closing");
            return false;
        }
        payload.swap(plain);
    }

    std::string key;
    bool loggedIn = false;
    {
        std::lock_guard<std::mutex> lock(connection->stateMutex);
        if (connection->ended) return true;  // the session is over; the peer is about to close
        key = connection->sessionKey;
        loggedIn = connection->loggedIn;
    }
    const int command = envelope.command();
    // Handled before the check for a login and before the deciphering below: a login brings its
    // own key, and its payload is deciphered with that and not with the key of the session. A
    // logged-in connection may log in again this way.
    if (command == pb::REdud::PROVISION) return handleLogin(connection, envelope, payload);
    if (!loggedIn) {
        mLog.line(tag + " sent " + commandName(command) + " before logging in: closing");
        return false;
    }
    // The field is repeated; the first entry counts, and none at all means a plain payload.
    const int encryptType = envelope.encrypt_type_size() > 0 ? envelope.encrypt_type(0) : 0;
    if (encryptType >= 1 && !payload.empty()) {
        std::string cipher;
        std::string plain;
        // A session without a cipher has no key, so an enciphered payload ends its link. The
        // payload is base64 text around the cipher bytes, hence the two steps.
        if (key.empty() || !wire::unbase64(payload, cipher) ||
            !wire::aesDecrypt(key, mOptions.cipherIv, cipher, plain)) {
            mLog.line(tag + " sent a payload that does not decipher: closing");
            return false;
        }
        payload.swap(plain);
    }
    switch (command) {
        case pb::REdud::SYNC:
            handleSync(*connection, payload);
            break;
        case pb::REdud::UNREAD:
            handleUnread(*connection);
            break;
        default:
            // Skipped without closing, so an unexpected but well-formed command does not cost the
            // login.
            mLog.line(tag + " sent " + commandName(command) + ", which no client sends: ignored");
    }
    return true;
}

// Settles a login in the order cipher mode, deciphering, parsing, credentials, resource and device
// limit. It returns true on every path: a refusal is told to the client in the answer, and the
// link stays open for another try until the login deadline.
bool ChatService::handleLogin(const std::shared_ptr<Connection>& connection, const pb::REdud& envelope,
                              const std::string& payload) {
    Connection& c = *connection;
    const std::string tag = "chat #" + std::to_string(c.id);
    const int encryptType = envelope.encrypt_type_size() > 0 ? envelope.encrypt_type(0) : 0;
    const bool wantsCipher = encryptType >= 1;
    if (wantsCipher && !mOptions.encryption) {
        mLog.line(tag + " login asks for the payload cipher, which is off: ENCRYPT_DISABLE");
        answerLogin(c, pb::Status::ENCRYPT_DISABLE, "", false);
        return true;
    }
    if (!wantsCipher && mOptions.encryption) {
        mLog.line(tag + " login without the payload cipher, which is required: ENCRYPT_ENABLE");
        // The answer carries the server's public key, which the client needs to wrap a session key
        // for its next try.
        answerLogin(c, pb::Status::ENCRYPT_ENABLE, "", true);
        return true;
    }

    std::string sessionKey;
    std::string body = payload;
    if (wantsCipher) {
        // Type 1 takes a 16-byte key and type 2 a 32-byte one; anything above 2 is refused by the
        // first test below.
        const size_t keySize = encryptType == 1 ? 16 : 32;
        std::string wrapped;
        std::string cipher;
        std::string plain;
        // Each step feeds the next and the first failure stops the chain: unwrap the session key
        // with RSA, check its length, then decipher the payload with it. The client hears
        // DECRYPT_FAILURE whichever step failed; it gets the public key again in case it used an
        // old one.
        const bool ok = encryptType <= 2 && wire::unbase64(envelope.encrypt_key(), wrapped) &&
                        wire::ServerKey::instance().decrypt(wrapped, sessionKey) && sessionKey.size() == keySize &&
                        wire::unbase64(payload, cipher) &&
                        wire::aesDecrypt(sessionKey, mOptions.cipherIv, cipher, plain);
        if (!ok) {
            mLog.line(tag + " login does not decipher: DECRYPT_FAILURE");
            answerLogin(c, pb::Status::DECRYPT_FAILURE, "", true);
            return true;
        }
        body.swap(plain);
    }

    pb::Provision request;
    if (!request.ParseFromString(body)) {
        mLog.line(tag + " login item does not parse: PB_PARSER_ERROR");
        answerLogin(c, pb::Status::PB_PARSER_ERROR, "", false);
        return true;
    }
    const pb::JID& guid = envelope.guid();
    Sender identity;
    identity.app = guid.app_key();
    // The canonical form is the key of the sessions and mailboxes, so different spellings of a
    // name meet in one login. An empty name is refused just below.
    identity.user = Accounts::canonical(guid.name());
    identity.domain = guid.domain();
    identity.connection = c.id;
    if (identity.app.empty() || identity.user.empty()) {
        mLog.line(tag + " login without an application or a user: MISSING_PARAMETER");
        answerLogin(c, pb::Status::MISSING_PARAMETER, "", false);
        return true;
    }
    // A token comes in the provision's or the envelope's auth, or in the password field; clients
    // mark it with a prefix, which is not part of the token.
    auto unmarked = [](const std::string& text) {
        return text.rfind(kTokenMark, 0) == 0 ? text.substr(std::strlen(kTokenMark)) : text;
    };
    const bool passwordIsToken = request.password().rfind(kTokenMark, 0) == 0;
    bool byToken = false;
    // An unused source is an empty string here. A token counts only when its owner is the very
    // user and application the login names; a valid token of somebody else does not help.
    for (const std::string& candidate : {request.auth(), envelope.auth(), passwordIsToken ? request.password() : ""}) {
        const auto owner = mAccounts.tokenOwner(unmarked(candidate));
        byToken = byToken || (owner && owner->app == identity.app && owner->user == identity.user);
    }
    // A password that carries the token mark is not tried as a password.
    const bool byPassword =
        !byToken && !passwordIsToken && mAccounts.checkPassword(identity.app, identity.user, request.password());
    if (!byToken && !byPassword) {
        // The precise reason goes to the log; the client gets the same UNAUTHORIZED for an unknown
        // user and for a wrong password.
        mLog.line(tag + " login " + who(identity) + " refused (" +
                  (!mAccounts.exists(identity.app, identity.user) ? "no such user" : "wrong token or password") +
                  "): UNAUTHORIZED");
        answerLogin(c, pb::Status::UNAUTHORIZED, "", false);
        return true;
    }

    const std::string uuid = capped(request.device_uuid());
    std::vector<std::shared_ptr<Connection>> replaced;
    {
        // Held from the choice of the resource until the connection is listed. Two logins of one
        // user at the same moment could otherwise both pass the device limit, or both take the
        // same resource.
        std::lock_guard<std::mutex> lock(mMutex);
        // Creates the list when the user has none, which is why the refusal below erases an empty
        // one.
        auto& list = mSessions[{identity.app, identity.user}];
        std::string resource = capped(request.resource());
        // The resource is the one the client asks for, else the one remembered for its uuid, else
        // a new one such as "web_12". Taking the remembered one lets the device go on with its old
        // place in the queue.
        if (resource.empty() && !uuid.empty()) {
            const auto known = mDeviceResources.find({identity.app, identity.user, uuid});
            if (known != mDeviceResources.end()) resource = known->second;
        }
        if (resource.empty()) resource = resourceStem(guid.client_resource()) + "_" + std::to_string(mNextResource++);
        identity.resource = resource;

        // The same device logging in again replaces its old connection; others count to the limit.
        size_t others = 0;
        for (auto it = list.begin(); it != list.end();) {
            // This connection logging in again: its old entry goes, so that it is neither counted
            // as another device nor listed twice.
            if (it->get() == &c) {
                it = list.erase(it);
            } else if ((*it)->snapshot().resource == resource) {
                replaced.push_back(*it);
                it = list.erase(it);
            } else {
                ++others;
                ++it;
            }
        }
        // A limit of 0 or less is taken as 1, so one device can log in. With a limit of 2 and two
        // others listed, the third device is refused.
        if (others >= static_cast<size_t>(std::max(mOptions.maxDevicesPerUser, 1))) {
            if (list.empty()) mSessions.erase({identity.app, identity.user});
            mLog.line(tag + " login " + who(identity) + " refused (" + std::to_string(others) +
                      " devices logged in): TOO_MANY_DEVICES");
            answerLogin(c, pb::Status::TOO_MANY_DEVICES, "", false);
            return true;
        }
        {
            // Set in one step under the lock that sendCommand() takes, so no frame is built with
            // half of the new cipher state.
            std::lock_guard<std::mutex> state(c.stateMutex);
            c.sessionKey = wantsCipher ? sessionKey : std::string();
            c.encryptType = wantsCipher ? encryptType : 0;
            c.compress = mOptions.compression;
            c.loggedIn = true;
            c.identity = identity;
            c.deviceUuid = uuid;
            c.deviceName = capped(request.device_name());
        }
        // The number marks this login of the device. When an older connection later detaches with
        // an older number, the queue can tell that it no longer speaks for the device.
        const uint64_t attachment = mMailboxes.attach(identity.app, identity.user, resource);
        {
            std::lock_guard<std::mutex> state(c.stateMutex);
            c.mailboxAttachment = attachment;
        }
        // The answer is queued before the connection can receive any notice.
        answerLogin(c, pb::Status::OK, resource, false);
        list.push_back(connection);
        // A device back after its link dropped: its login is a connected one again.
        const auto standing = mStandingLogins.find({identity.app, identity.user});
        if (standing != mStandingLogins.end()) {
            auto& back = standing->second;
            back.erase(std::remove_if(back.begin(), back.end(), [&](const Sender& s) { return s.resource == resource; }),
                       back.end());
            if (back.empty()) mStandingLogins.erase(standing);
        }
        if (!uuid.empty()) mDeviceResources[{identity.app, identity.user, uuid}] = resource;
        mChanged.notify_all();
    }
    // The old reader wakes and unregisters, but finds its connection in no list any more, so the
    // replaced login is not kept as a standing one.
    for (auto& old : replaced) {
        mLog.line("chat #" + std::to_string(old->id) + " replaced by " + tag + " (same device)");
        old->shutdownSocket(SHUT_RDWR);
    }
    mLog.line(tag + " login " + who(identity) + " resource " + ServerLog::quote(identity.resource) + " by " +
              (byToken ? "token" : "password") + ", cipher " +
              (wantsCipher ? (encryptType == 1 ? "AES-128" : "AES-256") : "off") + ": OK");
    return true;
}

// The compression is named only in a successful answer. The answer itself goes out plain, because
// sendCommand() leaves PROVISION frames unciphered: a client whose login was refused may have no
// working key.
void ChatService::answerLogin(Connection& connection, int statusCode, const std::string& resource, bool withKey) {
    pb::Provision answer;
    answer.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(statusCode));
    if (!resource.empty()) answer.set_resource(resource);
    if (statusCode == pb::Status::OK) {
        answer.add_compress_type(mOptions.compression ? pb::Provision::COMPRESS_ZLIB : pb::Provision::COMPRESS_NONE);
    }
    if (withKey) answer.set_encrypt_key(wire::ServerKey::instance().publicPem());
    sendCommand(connection, pb::REdud::PROVISION, answer.SerializeAsString());
}

// Reports at most one queue, the user's own, and an empty list when nothing waits for this device.
void ChatService::handleUnread(Connection& connection) {
    const Sender me = connection.snapshot();
    const size_t pending = mMailboxes.pending(me.app, me.user, me.resource);
    pb::CommUnreadDL answer;
    answer.mutable_status()->set_error_code(pb::Status::OK);
    if (pending > 0) {
        pb::MetaQueue* entry = answer.add_unread();
        *entry->mutable_queue() = ownQueue(me);
        // The field has 32 bits; a larger count is reported as the largest value instead of
        // wrapping to a small one.
        entry->set_n(static_cast<uint32_t>(std::min<size_t>(pending, UINT32_MAX)));
    }
    answer.set_timestamp(epochMs());
    sendCommand(connection, pb::REdud::UNREAD, answer.SerializeAsString());
    mLog.line("chat #" + std::to_string(connection.id) + " unread " + who(me) + ": " + std::to_string(pending) +
              " waiting");
}

// An upload with an item goes to handleSend() even when it names a queue too. History reads depend
// on this: they carry an item and are told apart there. Uploads of no use are logged and skipped
// without an answer, and the link stays.
void ChatService::handleSync(Connection& connection, const std::string& body) {
    pb::CommSyncUL upload;
    if (!upload.ParseFromString(body)) {
        mLog.line("chat #" + std::to_string(connection.id) + " sync upload does not parse: ignored");
        return;
    }
    if (upload.has_meta()) {
        handleSend(connection, upload);
    } else if (upload.has_queue()) {
        handleQueueRead(connection, upload);
    } else {
        mLog.line("chat #" + std::to_string(connection.id) + " sync upload without item or queue: ignored");
    }
}

void ChatService::handleQueueRead(Connection& connection, const pb::CommSyncUL& upload) {
    const Sender me = connection.snapshot();
    const pb::JID& queue = upload.queue();
    pb::CommSyncDL answer;
    *answer.mutable_queue() = queue;
    // An empty application key means the sender's own application. The name is brought to its
    // canonical form first, as the client may spell it differently.
    const bool own =
        Accounts::canonical(queue.name()) == me.user && (queue.app_key().empty() || queue.app_key() == me.app);
    size_t count = 0;
    if (own) {
        uint64_t attachment = 0;
        {
            // Read again for each page and not kept, because a new login on the same connection
            // changes it.
            std::lock_guard<std::mutex> state(connection.stateMutex);
            attachment = connection.mailboxAttachment;
        }
        Mailboxes::Page page =
            mMailboxes.read(me.app, me.user, me.resource, attachment, upload.key(), mOptions.pageSize);
        count = page.metas.size();
        for (auto& meta : page.metas) *answer.add_metas() = std::move(meta);
        // A key of 0 says that the page reached the end of the queue. Otherwise the answer tells
        // the device from which key to go on, and more pages follow on request.
        if (page.nextKey != 0) {
            answer.set_next_key(page.nextKey);
        } else {
            answer.set_is_last(true);
        }
    } else {
        answer.set_is_last(true);  // no other queues are kept yet
    }
    answer.set_timestamp(epochMs());
    sendCommand(connection, pb::REdud::SYNC, answer.SerializeAsString());
    mLog.line("chat #" + std::to_string(connection.id) + " queue read " + ServerLog::quote(queue.name()) +
              " from key " + std::to_string(upload.key()) + ": " + std::to_string(count) + " items" +
              (answer.is_last() ? ", last" : ", more from key " + std::to_string(answer.next_key())));
}

// Three kinds of upload end here: a logout, a history read and an item to route. The answer
// repeats the client's item id in meta_id, so the client can match it to what it sent; an answer
// dropped by the script is the one case without a reply.
void ChatService::handleSend(Connection& connection, const pb::CommSyncUL& upload) {
    const Sender me = connection.snapshot();
    const pb::Meta& item = upload.meta();
    uint64_t serverId = 0;
    pb::CommSyncDL answer;
    answer.set_meta_id(item.id());
    const std::string what = "chat #" + std::to_string(connection.id) + " item " + std::to_string(item.id()) + " " +
                             nameSpaceName(item) + " " + ServerLog::quote(me.user) + " -> " +
                             ServerLog::quote(item.to().name());
    // The roam flag is tested first, so a history read is not taken for a logout whatever its item
    // holds.
    if (!upload.is_roam() && isLogoutNotice(item)) {
        // Kept with no statistics: it ends the device's login, so the call service ends that
        // login's calls at their peers now instead of waiting for the device to come back.
        const bool ended = logOut(connection);
        answer.mutable_status()->set_error_code(pb::Status::OK);
        mLog.line(what + (ended ? ": logout" : ": logout of no login"));
    } else if (upload.is_roam()) {
        answerHistory(me, upload, answer);
        mLog.line(what + ": history read from key " + std::to_string(upload.key()) + ": " +
                  std::to_string(answer.metas_size()) + " items" +
                  (answer.is_last() ? ", last" : ", more from key " + std::to_string(answer.next_key())));
    } else {
        AnswerScript script;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            script = mAnswerScript;
        }
        // Runs on a copy and without a lock, so the script may call back into the service.
        const std::optional<ScriptedAnswer> scripted = script ? script(me, item) : std::nullopt;
        // The item is neither routed nor remembered, so the same item sent again is handled as a
        // new one.
        if (scripted && scripted->drop) {
            mLog.line(what + ": answer dropped by the script");
            return;
        }
        int code = pb::Status::OK;
        std::string reason = scripted ? scripted->reason : std::string();
        uint64_t answeredId = serverId;
        bool again = false;
        // A scripted failure replaces the routing. A scripted OK does not: the item is routed as
        // usual, and the real outcome is what gets answered.
        if (scripted && scripted->code != pb::Status::OK) {
            code = scripted->code;
        } else if (item.ByteSizeLong() > kMaxItemBytes) {
            code = pb::Status::PLATFORM_LIMIT;
            reason = "item too large";
        } else {
            // An item sent again by the same device (its answer was lost with the link) keeps
            // its first server id and is not routed a second time.
            std::lock_guard<std::mutex> sends(mSendsMutex);
            // Declared after the lock and so destroyed before it: the key is released while other
            // sends still wait. Its release takes mMutex, which therefore must not be held where
            // this goes out of scope.
            const ServerKey drawn = nextServerId();  // held until the routing below stored the item
            serverId = drawn;
            answeredId = serverId;
            // The resource is part of the key, since two devices of a user may choose the same
            // item id.
            const SendKey key{me.app, me.user, me.resource, static_cast<uint64_t>(item.id())};
            // An id of 0 cannot tell items apart, so such items are not looked up and are routed
            // each time.
            const auto known = item.id() != 0 ? mSends.find(key) : mSends.end();
            if (known != mSends.end()) {
                answeredId = known->second;
                again = true;
            } else if (!refusedAsBlocked(me, item, code, reason) && !handleRecall(me, item, serverId, code, reason)) {
                GroupRouter groups;
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    groups = mGroupRouter;
                }
                if (!groups || !groups(me, item, serverId, code, reason)) code = route(me, item, serverId);
            }
            if (code == pb::Status::PLATFORM_LIMIT && reason.empty()) reason = "queue full";
            // Only successes are remembered: an item refused for a full queue can be sent again
            // and gets a fresh try.
            if (!again && code == pb::Status::OK && item.id() != 0) {
                mSends.emplace(key, serverId);
                mSendOrder.push_back(key);
                // The live entries run from mSendOrderStart to the end, oldest first. With a bound
                // of 3 and a start of 0, the fourth entry makes 4 > 3, the first key is forgotten
                // and the start moves to 1.
                if (mSendOrder.size() - mSendOrderStart > kMaxRememberedSends) {
                    mSends.erase(mSendOrder[mSendOrderStart++]);
                    // The dead front is cut off only when it is more than half of the vector, so
                    // the cost of moving the rest is spread over many sends. With 3 dead of 5
                    // entries, 6 > 5 holds and 2 remain.
                    if (mSendOrderStart * 2 > mSendOrder.size()) {
                        mSendOrder.erase(mSendOrder.begin(), mSendOrder.begin() + static_cast<std::ptrdiff_t>(mSendOrderStart));
                        mSendOrderStart = 0;
                    }
                }
            }
        }
        answer.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(code));
        if (!reason.empty()) answer.mutable_status()->set_reason(reason);
        // For a repeated item this is the id from the first time and not the one just drawn.
        if (code == pb::Status::OK) answer.set_server_id(answeredId);
        mLog.line(what + (code == pb::Status::OK
                              ? ": server id " + std::to_string(answeredId) + (again ? " (sent again, not routed again)" : "")
                              : ": " + statusName(code)));
    }
    answer.set_timestamp(epochMs());
    sendCommand(connection, pb::REdud::SYNC, answer.SerializeAsString());
}

// Reads the conversation between the user and the peer named by the queue. Without a history
// service or a peer the answer is an empty last page, which ends the client's reading instead of
// failing it.
void ChatService::answerHistory(const Sender& me, const pb::CommSyncUL& upload, pb::CommSyncDL& answer) {
    answer.mutable_status()->set_error_code(pb::Status::OK);
    answer.set_is_roam(true);
    *answer.mutable_queue() = upload.queue();
    const std::string peer = Accounts::canonical(upload.queue().name());
    if (!mHistory || peer.empty()) {
        answer.set_is_last(true);
        return;
    }
    HistoryService::Batch batch = mHistory->read(me.app, me.user, peer, upload.key());
    for (auto& meta : batch.metas) *answer.add_metas() = std::move(meta);
    // Set independently of is_last, which comes from the batch itself and not from the key being
    // 0.
    if (batch.nextKey != 0) answer.set_next_key(batch.nextKey);
    answer.set_is_last(batch.isLast);
}

// Sends a command in the name of a user or, with an empty fromUser, of the service. It bypasses
// the routing, so neither the block check nor the item handlers see it, and it is recorded neither
// for recall nor in the history.
int ChatService::sendCommandMessage(const std::string& app, const std::string& user, const std::string& fromUser,
                                    const std::string& action,
                                    const std::vector<std::pair<std::string, std::string>>& params,
                                    const std::vector<pb::KeyValue>& ext) {
    const std::string to = Accounts::canonical(user);
    if (to.empty() || !mAccounts.exists(app, to)) return pb::Status::NO_ROUTE;
    pb::MessageBody body;
    body.set_type(pb::MessageBody::CHAT);
    body.mutable_from()->set_name(fromUser);
    body.mutable_to()->set_name(to);
    pb::MessageBody::Content* content = body.add_contents();
    content->set_type(pb::MessageBody::Content::COMMAND);
    content->set_action(action);
    for (const auto& [key, value] : params) {
        pb::KeyValue* kv = content->add_params();
        kv->set_key(key);
        kv->set_type(pb::KeyValue::STRING);
        kv->set_string_value(value);
    }
    for (const auto& kv : ext) *body.add_ext() = kv;
    // Named so that the key stays held until the item is stored; it is released when the function
    // returns.
    const ServerKey serverId = nextServerId();
    pb::Meta meta;
    meta.set_id(serverId);
    meta.set_ns(pb::Meta::CHAT);
    meta.set_timestamp(epochMs());
    pb::JID* from = meta.mutable_from();
    from->set_app_key(app);
    if (!fromUser.empty()) from->set_name(fromUser);
    from->set_domain(kServiceDomain);
    meta.mutable_to()->set_name(to);
    meta.set_payload(body.SerializeAsString());
    // Not limited to online devices: a device that is away finds the command at its next read.
    const bool stored = storeAndNotify(app, to, serverId, meta, false);
    mLog.line("command " + ServerLog::quote(action) + " from " +
              (fromUser.empty() ? std::string("the service") : ServerLog::quote(fromUser)) + " -> " +
              ServerLog::quote(to) + (stored ? ": server id " + std::to_string(serverId) : ": queue full"));
    return stored ? pb::Status::OK : pb::Status::PLATFORM_LIMIT;
}

// --- routing ---

bool ChatService::refusedAsBlocked(const Sender& sender, const pb::Meta& item, int& code, std::string& reason) {
    if (!item.has_ns() || item.ns() != pb::Meta::CHAT) return false;
    pb::MessageBody body;
    if (!body.ParseFromString(item.payload()) || body.type() != pb::MessageBody::CHAT) return false;
    const std::string to = Accounts::canonical(item.to().name());
    if (to.empty() || to == sender.user) return false;
    BlockCheck blocked;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        blocked = mBlockCheck;
    }
    if (!blocked || !blocked(sender.app, sender.user, to)) return false;
    code = pb::Status::FAIL;
    reason = "blocked";
    return true;
}

// True means that the item was a recall and is settled, whether granted or not; the caller must
// then not route it again. False leaves the item to the group router and route().
bool ChatService::handleRecall(const Sender& sender, const pb::Meta& item, uint64_t serverId, int& code,
                               std::string& reason) {
    if (!item.has_ns() || item.ns() != pb::Meta::CHAT) return false;
    pb::MessageBody body;
    if (!body.ParseFromString(item.payload()) || body.type() != pb::MessageBody::RECALL) return false;
    // Checked and forgotten under the sends lock (see handleSend): one message is recalled once.
    const uint64_t recalled = body.ack_message_id();
    // The ledger knows where the message went, from the records made at its delivery, and judges
    // by the sender and the time passed. A message it refuses gives FAIL with the ledger's reason.
    const RecallLedger::Verdict verdict =
        mRecalls.check(recalled, sender.app, sender.user, epochMs(), mOptions.recallLimitMs);
    if (!verdict.granted) {
        code = pb::Status::FAIL;
        reason = verdict.reason;
        return true;
    }
    // The recall goes where the message went, whatever it names.
    if (verdict.group.empty()) {
        code = route(sender, readdressed(item, body, sender.app, verdict.receiver, verdict.device), serverId);
        // The history drops the message only when the recall was taken, so both sides keep the
        // same view after a failure.
        if (code == pb::Status::OK && mHistory) mHistory->forget(sender.app, sender.user, verdict.receiver, recalled);
    } else {
        // The members of the group or room the message went to hear of it.
        GroupRouter groups;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            groups = mGroupRouter;
        }
        const pb::Meta toGroup = readdressed(item, body, sender.app, verdict.group, std::string());
        // A router that does not claim the item leaves nobody to deliver to.
        if (!groups || !groups(sender, toGroup, serverId, code, reason)) code = pb::Status::NO_ROUTE;
    }
    // A recall that failed, for example on a full queue, leaves the record in place and can be
    // tried again.
    if (code == pb::Status::OK) mRecalls.forget(recalled);
    return true;
}

// An empty script turns scripting off. A send that has already copied the old script finishes with
// it.
void ChatService::setAnswerScript(AnswerScript script) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswerScript = std::move(script);
}

// Returns a copy, and an empty one when none is set, so a caller can keep it and chain to it from
// a handler of its own.
ChatService::ItemHandler ChatService::itemHandler(int nameSpace) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mHandlers.find(nameSpace);
    return it == mHandlers.end() ? ItemHandler() : it->second;
}

void ChatService::setGroupRouter(GroupRouter router) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGroupRouter = std::move(router);
}

void ChatService::setBlockCheck(BlockCheck check) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBlockCheck = std::move(check);
}

// An empty handler removes the entry, which brings back the built-in routing in route().
void ChatService::setItemHandler(int nameSpace, ItemHandler handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (handler) {
        mHandlers[nameSpace] = std::move(handler);
    } else {
        mHandlers.erase(nameSpace);
    }
}

// A handler for the namespace takes the place of the built-in routing entirely. It is copied out
// and called without mMutex, because handlers deliver through functions that take this mutex
// themselves.
int ChatService::route(const Sender& sender, const pb::Meta& item, uint64_t serverId) {
    // An item without a namespace gets -1 and ends in the default branch as WRONG_PARAMETER,
    // unless a handler is set for -1.
    const int nameSpace = item.has_ns() ? item.ns() : -1;
    ItemHandler handler;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mHandlers.find(nameSpace);
        if (it != mHandlers.end()) handler = it->second;
    }
    if (handler) return handler(sender, item, serverId);
    switch (nameSpace) {
        case pb::Meta::STATISTIC: {
            // Reports to the service: accepted and kept for inspection.
            std::lock_guard<std::mutex> lock(mMutex);
            auto& kept = mStatistics[{sender.app, sender.user}];
            // At the bound the oldest report makes room, so the list keeps the latest ones.
            if (kept.size() >= kMaxKeptStatistics) kept.erase(kept.begin());
            kept.push_back(item.payload());
            mChanged.notify_all();
            return pb::Status::OK;
        }
        case pb::Meta::CHAT:
        case pb::Meta::ROSTER:
        case pb::Meta::CONFERENCE:
            return deliverToUser(sender, item, serverId);
        case pb::Meta::MUC:
            return pb::Status::NO_ROUTE;  // no groups are kept yet
        default:
            return pb::Status::WRONG_PARAMETER;
    }
}

// Delivers to one user and then copies a chat item to the sender's other devices, so they show
// what was sent from this one.
int ChatService::deliverToUser(const Sender& sender, const pb::Meta& item, uint64_t serverId) {
    const pb::JID& to = item.to();
    // Applications are apart: an item goes to a user of the sender's own application only.
    if (!to.app_key().empty() && to.app_key() != sender.app) return pb::Status::NO_ROUTE;
    const std::string user = Accounts::canonical(to.name());
    const int code = deliverItemTo(sender, item, serverId, user);
    // Skipped for an item to oneself, because deliverItemTo() has already addressed the other
    // devices then. A refused item is not copied either.
    if (code == pb::Status::OK && item.has_ns() && item.ns() == pb::Meta::CHAT && user != sender.user) {
        relayToOwnDevices(sender, item, serverId);
    }
    return code;
}

// One member who takes the item makes the send a success. The results OK, PLATFORM_LIMIT and
// NO_ROUTE give OK; PLATFORM_LIMIT and NO_ROUTE give PLATFORM_LIMIT; NO_ROUTE alone gives OK
// again, as no queue was full.
int ChatService::deliverToMembers(const Sender& sender, const pb::Meta& item, uint64_t serverId,
                                  const std::vector<std::string>& members) {
    bool taken = false;
    bool refused = false;
    for (const auto& user : members) {
        // The sender's own devices are served at the end by relayToOwnDevices(), which leaves out
        // the sending one.
        if (user == sender.user) continue;
        const int code = deliverItemTo(sender, item, serverId, user);
        taken = taken || code == pb::Status::OK;
        refused = refused || code == pb::Status::PLATFORM_LIMIT;
    }
    // Stored for nobody: the sender hears so, and nothing of it is kept or remembered.
    if (refused && !taken) return pb::Status::PLATFORM_LIMIT;
    // Remembered also when no other member took it: its sender may recall it all the same.
    pb::MessageBody body;
    const std::string group = body.ParseFromString(item.payload()) ? groupOf(item, body) : std::string();
    if (item.has_ns() && item.ns() == pb::Meta::CHAT && !group.empty()) {
        mRecalls.record(serverId, sender.app, sender.user, epochMs(), group);
    }
    relayToOwnDevices(sender, item, serverId);
    return pb::Status::OK;
}

void ChatService::relayToOwnDevices(const Sender& sender, const pb::Meta& item, uint64_t serverId) {
    // Devices that were ever attached see it at their next read; for online-only items just the
    // devices online now.
    std::vector<std::string> others;
    // With the sender on "phone", a queue that knows "phone" and "web", and "tablet" online, the
    // copy goes to "web" and "tablet". An online-only item starts from an empty list and gets the
    // online devices alone.
    if (item.routetype() != pb::Meta::ROUTE_ONLINE) {
        for (auto& resource : mMailboxes.devices(sender.app, sender.user)) {
            if (resource != sender.resource) others.push_back(std::move(resource));
        }
    }
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mSessions.find({sender.app, sender.user});
        if (it != mSessions.end()) {
            for (const auto& connection : it->second) {
                const std::string resource = connection->snapshot().resource;
                if (resource == sender.resource) continue;
                targets.push_back(connection);
                if (std::find(others.begin(), others.end(), resource) == others.end()) others.push_back(resource);
            }
        }
    }
    // Needed before the store: an empty list there means every device, and the sending device
    // would get its own item back.
    if (others.empty()) return;
    const pb::Meta copy = stampedCopy(sender, item, serverId);
    if (!storeItem(sender.app, sender.user, serverId, copy, others)) {
        // The item reached its receiver; the sender's other devices miss its copy.
        mLog.line("copy of " + std::to_string(serverId) + " for the other devices of " + who(sender) +
                  ": queue full, not kept");
        return;
    }
    // Sent after the store, so that a device reading at once can find the copy.
    for (auto& target : targets) {
        const Sender receiver = target->snapshot();
        pb::CommNotice notice;
        *notice.mutable_queue() = ownQueue(receiver);
        sendCommand(*target, pb::REdud::NOTICE, notice.SerializeAsString());
    }
}

// The one place where a client's item enters a user's queue. The order is fixed: choose the
// devices, store, record for recall and history, then notify, so a refused item leaves no trace.
// The caller has already settled which user it is for.
int ChatService::deliverItemTo(const Sender& sender, const pb::Meta& item, uint64_t serverId, const std::string& user) {
    const std::string& app = sender.app;
    if (user.empty() || !mAccounts.exists(app, user)) return pb::Status::NO_ROUTE;

    const pb::Meta copy = stampedCopy(sender, item, serverId);

    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The shared pointers are copied, so the connections stay alive while they are used
        // without the lock; one that closes meanwhile just drops its notice.
        const auto it = mSessions.find({app, user});
        if (it != mSessions.end()) targets = it->second;
    }
    // An item addressed to one device of the user goes to that device only.
    const std::string& device = item.to().client_resource();
    if (!device.empty()) {
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [&](const std::shared_ptr<Connection>& t) { return t->snapshot().resource != device; }),
                      targets.end());
    }
    // A chat item to the sender's own user is for the user's other devices: the sending device
    // has the item itself and the answer, and a copy of its own would stand beside it.
    const bool toOwnUser = item.has_ns() && item.ns() == pb::Meta::CHAT && user == sender.user && device.empty() &&
                           !sender.resource.empty();
    if (toOwnUser) {
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [&](const std::shared_ptr<Connection>& t) {
                                         return t->snapshot().resource == sender.resource;
                                     }),
                      targets.end());
    }
    std::vector<std::string> onlyFor;
    // onlyFor decides who sees the item; left empty, it means every device of the user. An item
    // addressed to "web" while "web" is away has no targets but is stored for {"web"}, and waits
    // there for the next read.
    if (item.routetype() == pb::Meta::ROUTE_ONLINE) {
        for (auto& target : targets) onlyFor.push_back(target->snapshot().resource);
        // Counted as delivered, but neither stored nor recorded, so it cannot be recalled later
        // through this delivery.
        if (onlyFor.empty()) return pb::Status::OK;  // for online devices only, and none is online
    } else if (!device.empty()) {
        onlyFor.push_back(device);
    } else if (toOwnUser) {
        // The other devices the queue knows (they see it at their next read) and those online.
        for (auto& resource : mMailboxes.devices(app, user)) {
            if (resource != sender.resource) onlyFor.push_back(std::move(resource));
        }
        for (auto& target : targets) {
            std::string resource = target->snapshot().resource;
            // A device may be both known to the queue and online, and is listed once.
            if (std::find(onlyFor.begin(), onlyFor.end(), resource) == onlyFor.end()) onlyFor.push_back(std::move(resource));
        }
    }
    // With no other device, nothing is queued (an empty list would mean every device). A full
    // queue takes nothing: the item is refused, not an older one dropped.
    if ((!toOwnUser || !onlyFor.empty()) && !storeItem(app, user, serverId, copy, onlyFor)) {
        mLog.line("item " + std::to_string(serverId) + " from " + who(sender) + " -> " + ServerLog::quote(user) +
                  ": queue full, refused");
        return pb::Status::PLATFORM_LIMIT;
    }
    if (item.has_ns() && item.ns() == pb::Meta::CHAT) {
        pb::MessageBody body;
        const bool parsed = body.ParseFromString(item.payload());
        // Recorded after the store, so a refused message is unknown to the ledger. The group is
        // empty for a one-to-one message, and the device is empty unless the item named one.
        mRecalls.record(serverId, app, sender.user, epochMs(), parsed ? groupOf(item, body) : std::string(), user,
                        device);
        // Just one-to-one messages enter the history; the kind of body keeps out recalls and
        // messages of groups and rooms.
        if (mHistory && parsed && body.type() == pb::MessageBody::CHAT) {
            mHistory->record(app, sender.user, user, serverId, copy);
        }
    }
    for (auto& target : targets) {
        const Sender receiver = target->snapshot();
        // The notice names the queue and not the item. The device fetches with a queue read, so a
        // lost notice delays an item but does not lose it.
        pb::CommNotice notice;
        *notice.mutable_queue() = ownQueue(receiver);
        sendCommand(*target, pb::REdud::NOTICE, notice.SerializeAsString());
    }
    return pb::Status::OK;
}

// Stores an item that is already complete: unlike deliverItemTo() it stamps no sender or time and
// records nothing. It returns false for a full queue alone; an online-only item for a user with no
// device online counts as done.
bool ChatService::storeAndNotify(const std::string& app, const std::string& user, uint64_t key, const pb::Meta& copy,
                                 bool onlineOnly) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mSessions.find({app, user});
        if (it != mSessions.end()) targets = it->second;
    }
    std::vector<std::string> onlyFor;
    if (onlineOnly) {
        for (auto& target : targets) onlyFor.push_back(target->snapshot().resource);
        if (onlyFor.empty()) return true;
    }
    if (!storeItem(app, user, key, copy, onlyFor)) return false;
    for (auto& target : targets) {
        const Sender receiver = target->snapshot();
        pb::CommNotice notice;
        *notice.mutable_queue() = ownQueue(receiver);
        sendCommand(*target, pb::REdud::NOTICE, notice.SerializeAsString());
    }
    return true;
}

// Each store goes through here so that devices the mailbox gave up at its bound are logged, also
// when the item itself was refused.
bool ChatService::storeItem(const std::string& app, const std::string& user, uint64_t key, const pb::Meta& copy,
                            const std::vector<std::string>& onlyFor) {
    std::vector<std::string> retired;
    const bool stored = mMailboxes.store(app, user, key, copy, onlyFor, &retired);
    for (const std::string& resource : retired) {
        mLog.line("queue of " + ServerLog::quote(user) + " at its bound: resource " + ServerLog::quote(resource) +
                  ", away and behind, retired");
    }
    return stored;
}

// --- sessions ---

int ChatService::endSessions(const std::string& app, const std::string& user, const std::string& resource,
                             int operation) {
    std::vector<std::shared_ptr<Connection>> ended;
    std::vector<Sender> endedLogins;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The logins of the devices whose link is down end as well: they come back to no login.
        // Under the lock, which a login of the same device takes to attach to the queue.
        const auto standing = mStandingLogins.find({app, Accounts::canonical(user)});
        if (standing != mStandingLogins.end()) {
            auto& list = standing->second;
            for (auto d = list.begin(); d != list.end();) {
                if (resource.empty() || d->resource == resource) {
                    // No connection is left to name an attachment, so 0 is passed.
                    mMailboxes.endLogin(d->app, d->user, d->resource, 0);
                    endedLogins.push_back(*d);
                    d = list.erase(d);
                } else {
                    ++d;
                }
            }
            if (list.empty()) mStandingLogins.erase(standing);
        }
        const auto it = mSessions.find({app, Accounts::canonical(user)});
        if (it != mSessions.end()) {
            auto& list = it->second;
            for (auto c = list.begin(); c != list.end();) {
                if (resource.empty() || (*c)->snapshot().resource == resource) {
                    // Done while the connection is still listed and mMutex is held, so a new login
                    // of the device cannot attach in between.
                    endLoginInQueue(**c);
                    ended.push_back(*c);
                    c = list.erase(c);
                } else {
                    ++c;
                }
            }
            if (list.empty()) mSessions.erase(it);
        }
        mChanged.notify_all();
    }
    // Before the verdicts: what the observer sends on behalf of an ended device is queued before
    // that device can hear of its end and log in again.
    for (const auto& connection : ended) endedLogins.push_back(connection->snapshot());
    reportEndedSessions(endedLogins);
    // Outside mMutex: a verdict draws a server id, and giving that back takes the mutex again.
    for (auto& connection : ended) sendVerdict(*connection, operation);
    return static_cast<int>(ended.size());
}

// Takes stateMutex just for the copy, so callers must not hold it. An attachment of 0 means that
// the connection never attached to a queue, and there is nothing to end.
void ChatService::endLoginInQueue(Connection& connection) {
    Sender device;
    uint64_t attachment = 0;
    {
        std::lock_guard<std::mutex> state(connection.stateMutex);
        device = connection.identity;
        attachment = connection.mailboxAttachment;
    }
    // A connection that a newer one of the device replaced has no say over the newer login.
    if (attachment != 0) mMailboxes.endLogin(device.app, device.user, device.resource, attachment);
}

// Ends the login at the device's own wish. No verdict is sent and the socket stays open; the peer
// is left to close it. False means that there was no login to end, so the observer does not hear
// of one twice.
bool ChatService::logOut(Connection& connection) {
    Sender device;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        {
            std::lock_guard<std::mutex> state(connection.stateMutex);
            if (!connection.loggedIn || connection.ended) return false;
            // Nothing more of this link counts: the device is about to close it.
            connection.ended = true;
            connection.loggedIn = false;
            device = connection.identity;
        }
        // After the inner block, since it locks stateMutex itself.
        endLoginInQueue(connection);
        const auto it = mSessions.find({device.app, device.user});
        if (it != mSessions.end()) {
            auto& list = it->second;
            list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == &connection; }),
                       list.end());
            if (list.empty()) mSessions.erase(it);
        }
        mChanged.notify_all();
    }
    mLog.line("chat #" + std::to_string(connection.id) + " logout " + who(device) + " resource " +
              ServerLog::quote(device.resource));
    reportEndedSessions({device});
    return true;
}

void ChatService::setSessionEndObserver(SessionEndObserver observer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSessionEndObserver = std::move(observer);
}

// The observer is copied and called without mMutex, so it may send items or ask for devices. It is
// called once per ended login, in the order given.
void ChatService::reportEndedSessions(const std::vector<Sender>& ended) {
    SessionEndObserver observer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        observer = mSessionEndObserver;
    }
    if (!observer) return;
    for (const Sender& device : ended) observer(device);
}

// Sends the reason as an item in a SYNC frame, then half-closes the link. The frame is queued
// before `ended` is set and before the marker, because nothing can be queued behind the marker.
void ChatService::sendVerdict(Connection& connection, int operation) {
    const Sender me = connection.snapshot();
    pb::StatisticsBody body;
    body.set_operation(static_cast<pb::StatisticsBody::Operation>(operation));
    pb::CommSyncDL download;
    pb::Meta* meta = download.add_metas();
    // The verdict is put into no mailbox; the number just gives the item an id, and the key is
    // released at the end of this statement.
    meta->set_id(nextServerId());
    *meta->mutable_to() = ownQueue(me);
    meta->set_ns(pb::Meta::STATISTIC);
    meta->set_payload(body.SerializeAsString());
    meta->set_timestamp(epochMs());
    *download.mutable_queue() = ownQueue(me);
    download.set_is_last(true);
    download.set_timestamp(epochMs());
    sendCommand(connection, pb::REdud::SYNC, download.SerializeAsString());
    {
        std::lock_guard<std::mutex> lock(connection.stateMutex);
        connection.ended = true;
        connection.loggedIn = false;
    }
    // An empty frame with the end flag. Its result is not needed, as the bound does not apply to a
    // marker. The reader goes on until the peer closes, ignoring its frames.
    connection.enqueue({std::string(), true});
    mLog.line("chat #" + std::to_string(connection.id) + " verdict " + operationName(operation) + " for " + who(me) +
              " resource " + ServerLog::quote(me.resource));
}

// Also true for a device whose link is down but whose login was not ended, where devices() lists
// nothing.
bool ChatService::loginStands(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::pair<std::string, std::string> key{app, Accounts::canonical(user)};
    return mSessions.count(key) > 0 || mStandingLogins.count(key) > 0;
}

// Lists connected devices alone, in the order of their logins. An unknown user gives an empty
// list.
std::vector<DeviceRecord> ChatService::devices(const std::string& app, const std::string& user) const {
    std::vector<DeviceRecord> out;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mSessions.find({app, Accounts::canonical(user)});
    if (it == mSessions.end()) return out;
    for (const auto& connection : it->second) {
        std::lock_guard<std::mutex> state(connection->stateMutex);
        out.push_back({connection->identity.resource, connection->deviceUuid, connection->deviceName, connection->id});
    }
    return out;
}

std::vector<std::string> ChatService::statistics(const std::string& app, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mStatistics.find({app, Accounts::canonical(user)});
    return it == mStatistics.end() ? std::vector<std::string>() : it->second;
}

// Waits for at least `count` reports. route() keeps no more than kMaxKeptStatistics per user, so a
// larger count cannot be reached and runs into the timeout.
bool ChatService::waitForStatistics(const std::string& app, const std::string& user, size_t count,
                                    int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return platform::Clock::waitForMs(mChanged, lock, timeoutMs, [&] {
        const auto it = mStatistics.find({app, Accounts::canonical(user)});
        return (it == mStatistics.end() ? 0 : it->second.size()) >= count;
    });
}

// Waits for exactly `count` devices, so it serves departures too: a count of 0 waits until the
// last one is gone, since the user's list is erased with it.
bool ChatService::waitForDevices(const std::string& app, const std::string& user, size_t count,
                                 int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return platform::Clock::waitForMs(mChanged, lock, timeoutMs, [&] {
        const auto it = mSessions.find({app, Accounts::canonical(user)});
        return (it == mSessions.end() ? 0 : it->second.size()) == count;
    });
}

// Finished connections stay in the list until they are reaped, so they are left out of the count
// here.
int ChatService::openConnections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(
        std::count_if(mConnections.begin(), mConnections.end(), [](const auto& c) { return !c->finished; }));
}

// Draws the number from the mailboxes and wraps it, so that its release cannot be forgotten on an
// early return or an exception.
ChatService::ServerKey ChatService::nextServerId() { return ServerKey(*this, mMailboxes.draw()); }

ChatService::ServerKey::~ServerKey() {
    // A key without a service has nothing to give back.
    if (mChat) mChat->releaseServerId(mValue);
}

// Runs when a drawn key goes out of scope. The mailboxes name the devices to be told again to
// read, and each of them that is online gets a notice; other devices of the same user get none.
void ChatService::releaseServerId(uint64_t key) {
    for (const Mailboxes::Held& held : mMailboxes.release(key)) {
        std::vector<std::shared_ptr<Connection>> targets;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto it = mSessions.find({held.app, held.user});
            if (it != mSessions.end()) targets = it->second;
        }
        for (auto& target : targets) {
            const Sender receiver = target->snapshot();
            if (std::find(held.resources.begin(), held.resources.end(), receiver.resource) == held.resources.end()) {
                continue;
            }
            pb::CommNotice notice;
            *notice.mutable_queue() = ownQueue(receiver);
            sendCommand(*target, pb::REdud::NOTICE, notice.SerializeAsString());
        }
    }
}

// --- frames out ---

void ChatService::sendCommand(Connection& connection, int command, const std::string& body) {
    pb::REdud envelope;
    envelope.set_version(pb::REdud::REDUD_V1);
    envelope.set_command(static_cast<pb::REdud::Command>(command));
    envelope.set_payload(body);
    // Login answers go out plain and uncompressed, since the client may not yet know whether the
    // login and its cipher were accepted.
    if (command != pb::REdud::PROVISION) {
        std::lock_guard<std::mutex> lock(connection.stateMutex);
        if (connection.encryptType >= 1) {
            std::string cipher;
            // The frame is given up; sending it plain would break the cipher agreed at login.
            if (!wire::aesEncrypt(connection.sessionKey, mOptions.cipherIv, body, cipher)) {
                mLog.line("chat #" + std::to_string(connection.id) + " cannot encipher a frame: dropped");
                return;
            }
            envelope.set_payload(wire::base64(cipher));
            envelope.add_encrypt_type(static_cast<pb::EncryptType>(connection.encryptType));
        }
        if (connection.compress) {
            std::string deflated = wire::deflate(envelope.payload());
            // Kept only when it saves bytes: a payload of 40 that deflates to 48 goes out as it
            // was and unmarked, so the receiver does not try to inflate it.
            if (!deflated.empty() && deflated.size() < envelope.payload().size()) {
                envelope.set_payload(std::move(deflated));
                envelope.set_compress_algorimth(pb::Provision::COMPRESS_ZLIB);
            }
        }
    }
    // The shutdown wakes the reader, which then unregisters and closes. The login stays as a
    // standing one, so the device can come back and read its queue.
    if (!connection.enqueue({wire::frame(envelope.SerializeAsString()), false})) {
        mLog.line("chat #" + std::to_string(connection.id) + " leaves more than " +
                  std::to_string(mOptions.maxUnsentBytes) + " bytes unread: closing");
        connection.shutdownSocket(SHUT_RDWR);
    }
}

}  // namespace quorvel::localserver
