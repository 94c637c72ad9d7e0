/*
 * Plays the server end of a chat link over a real loopback socket, so tests exercise the client's
 * own network code. One thread accepts; each connection then gets a reader that cuts the byte
 * stream into frames, records them and answers, and a writer that drains a queue. Answers and
 * pushes meet in sendEnvelope, which applies faults, enciphering, compression and holding before
 * queueing. Scripts, records and counters are shared under mutex_, while key and compression state
 * belong to the connection under its own lock. These locks are not recursive, so methods release
 * mutex_ before calling another that takes it.
 */
#include "tests/support/fake_chat_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "statisticsbody.pb.h"
#include "tests/support/fake_chat_wire.h"

namespace quorvel::test {

namespace pb = quorvel::pb;
using platform::Clock;

namespace {

// The fake reads at most this much per frame; a larger announced length ends the connection.
constexpr uint32_t kFakeMaxFrame = 64u << 20;
constexpr size_t kFakeMaxInflated = 64u << 20;
// Real milliseconds between checks of the stop flag.
constexpr int kPollSliceMs = 20;

// Loops because send may accept just part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A negative port leaves the field unset, so a test can tell "no port given" from port 0. An empty
// reason is left out likewise.
void fillStatus(pb::Status& status, int code, const std::string& reason,
                const std::vector<std::pair<std::string, int>>& redirects) {
    status.set_error_code(static_cast<pb::Status::ErrorCode>(code));
    if (!reason.empty()) status.set_reason(reason);
    for (const auto& [host, port] : redirects) {
        pb::RedirectInfo* info = status.add_redirect_info();
        info->set_host(host);
        if (port >= 0) info->set_port(static_cast<uint32_t>(port));
    }
}

}  // namespace

// The parse result is not passed on, so callers look at error to learn whether body was read
// whole.
pb::Provision FakeReceivedFrame::provision() const {
    pb::Provision p;
    p.ParseFromString(body);
    return p;
}

pb::CommSyncUL FakeReceivedFrame::syncUpload() const {
    pb::CommSyncUL s;
    s.ParseFromString(body);
    return s;
}

// One accepted connection: a reader thread (readLoop) and a writer thread that writes queued
// frames in order, with their pauses, so that pushes and answers never block the caller.
struct FakeChatServer::Connection {
    // One queued unit of output. Split and delay are copied in when it is queued, so later
    // setSplit or setDelay calls do not alter frames already waiting.
    struct Write {
        std::string bytes;
        int pieces = 1;
        int pauseMs = 0;
        int delayMs = 0;
    };

    int id = 0;
    int fd = -1;

    // Negotiated state of the link.
    std::mutex stateMutex;
    std::string sessionKey;
    int encryptType = 0;
    bool compress = false;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Write> queue;
    bool closing = false;
    std::thread writer;

    // Guards closed and the close of fd. Once a descriptor is closed the system may hand its
    // number to another socket, so shutdownSocket must check closed under this lock.
    std::mutex fdMutex;
    bool closed = false;

    void enqueue(Write write) {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Once the reader has begun teardown, late pushes are dropped here; the writer may already
        // have returned and nobody would drain them.
        if (closing) return;
        queue.push_back(std::move(write));
        queueChanged.notify_all();
    }

    // Shuts down both directions but leaves the descriptor open. The reader then sees end of
    // stream and does the real teardown, which keeps close in one place.
    void shutdownSocket() {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (!closed) ::shutdown(fd, SHUT_RDWR);
    }

    void writeLoop() {
        for (;;) {
            Write write;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                // Waking with an empty queue can mean nothing but closing, which is the exit
                // condition. The reader clears the queue when it sets closing, so queued writes
                // are discarded rather than flushed.
                queueChanged.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                write = std::move(queue.front());
                queue.pop_front();
            }
            // Sleeps happen with queueMutex released, so enqueue does not wait for a delayed
            // frame.
            if (write.delayMs > 0) Clock::sleepMs(write.delayMs);
            const size_t pieces = static_cast<size_t>(write.pieces > 0 ? write.pieces : 1);
            // Rounds up so that at most the requested number of pieces results: 10 bytes in 3
            // pieces give a step of (10 + 2) / 3 = 4 and writes of 4, 4 and 2. Short data may need
            // fewer, as 4 bytes in 3 pieces go out as 2 and 2.
            const size_t step = std::max<size_t>(1, (write.bytes.size() + pieces - 1) / pieces);
            for (size_t offset = 0; offset < write.bytes.size(); offset += step) {
                if (offset > 0 && write.pauseMs > 0) Clock::sleepMs(write.pauseMs);
                // A failed send gives up the rest of this write. The loop goes on to the next one
                // until the reader sets closing.
                if (!sendAll(fd, write.bytes.data() + offset, std::min(step, write.bytes.size() - offset))) break;
            }
        }
    }
};

FakeChatServer::FakeChatServer() : iv_(fakewire::serverIv()) {
    fakewire::ServerKey::instance();  // made before the first login arrives
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays 0, so the system picks a free one and getsockname reads it back. Servers in
    // parallel tests therefore do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        // Resets the descriptor so that ok() reports the failure and the destructor does not close
        // it twice. No accept thread has been started at this point.
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeChatServer::~FakeChatServer() {
    // The order matters. Joining the accept thread first means connections_ and readers_ can no
    // longer grow. Shutting the sockets then wakes the readers, and each reader joins its own
    // writer before it ends.
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& connection : connections_) connection->shutdownSocket();
    }
    // Joined without mutex_, because a reader in the middle of handleFrame needs that lock to
    // finish.
    for (std::thread& reader : readers_) reader.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

const std::string& FakeChatServer::publicKey() const { return fakewire::ServerKey::instance().publicPem(); }

void FakeChatServer::setIv(const std::string& iv) {
    std::lock_guard<std::mutex> lock(mutex_);
    iv_ = iv;
}

void FakeChatServer::queueLoginReply(const FakeLoginReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    loginReplies_.push_back(reply);
}

void FakeChatServer::setDefaultLoginReply(const FakeLoginReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultLoginReply_ = reply;
}

void FakeChatServer::queueUnreadReply(const FakeUnreadReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadReplies_.push_back(reply);
}

void FakeChatServer::answerSends(bool answer, int statusCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerSends_ = answer;
    sendStatus_ = statusCode;
}

void FakeChatServer::addQueueItems(const std::string& queue, const std::vector<pb::Meta>& metas) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& items = queues_[queue];
    items.insert(items.end(), metas.begin(), metas.end());
}

void FakeChatServer::setPageSize(int pageSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least 1: with an empty page answerSync would return next_key equal to the key asked for,
    // and a client following it would not advance.
    pageSize_ = pageSize > 0 ? pageSize : 1;
}

void FakeChatServer::setSplit(int pieces, int pauseMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    splitPieces_ = pieces > 0 ? pieces : 1;
    splitPauseMs_ = pauseMs;
}

void FakeChatServer::setDelay(int delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = delayMs;
}

void FakeChatServer::dropNext(int count, int command) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The corruption value is a filler here, since sendEnvelope returns on drop before looking at
    // it. Rules are consumed in the order they were added: dropNext(1) followed by
    // corruptNext(Payload) loses the first frame and damages the second.
    faults_.push_back({count, command, true, FakeCorruption::Payload});
}

void FakeChatServer::corruptNext(FakeCorruption kind, int count, int command) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({count, command, false, kind});
}

void FakeChatServer::holdFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void FakeChatServer::releaseFrames() {
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        // Takes the held bytes out under the lock and then leaves the scope, because current()
        // locks mutex_ itself.
        bytes.swap(held_);
    }
    std::shared_ptr<Connection> connection = current();
    if (!connection || bytes.empty()) return;
    // One write with no split and no delay, so several frames can reach the client in a single
    // read. They go to the newest connection, whichever one they were built for, and are lost if
    // there is none.
    connection->enqueue({std::move(bytes), 1, 0, 0});
}

int FakeChatServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

bool FakeChatServer::waitForConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts connections accepted since the start, closed ones included, because connections_ does
    // not shrink. A test for a reconnect thus waits for 2, not for 1 again.
    return Clock::waitForMs(changed_, lock, timeoutMs,
                            [&] { return static_cast<int>(connections_.size()) >= count; });
}

void FakeChatServer::closeConnection() {
    if (std::shared_ptr<Connection> connection = current()) connection->shutdownSocket();
}

std::vector<FakeReceivedFrame> FakeChatServer::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

bool FakeChatServer::waitForFrames(int count, int command, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return Clock::waitForMs(changed_, lock, timeoutMs, [&] {
        int n = 0;
        for (const FakeReceivedFrame& frame : frames_) {
            if (command < 0 || frame.command == command) ++n;
        }
        return n >= count;
    });
}

int FakeChatServer::framesWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesWritten_;
}

// The newest accepted connection, even if it has closed since; enqueue then discards what is sent
// to it. The shared pointer keeps the object alive while the caller uses it without mutex_.
std::shared_ptr<FakeChatServer::Connection> FakeChatServer::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.empty() ? nullptr : connections_.back();
}

// --- accepting and reading ---

void FakeChatServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The short timeout lets the loop notice stopping_ without anything having to interrupt a
        // blocking accept.
        if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without TCP_NODELAY the kernel could hold back small writes and merge them, undoing the
        // pieces that setSplit asks for.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // Held until both threads exist, so whoever sees the new connection under mutex_ also
        // finds its reader registered. Ids come from the size before insertion, which makes the
        // first one 1.
        std::lock_guard<std::mutex> lock(mutex_);
        connection->id = static_cast<int>(connections_.size()) + 1;
        connections_.push_back(connection);
        // Each thread captures its own shared pointer, so the Connection outlives both loops.
        connection->writer = std::thread([connection] { connection->writeLoop(); });
        readers_.emplace_back([this, connection] { readLoop(connection); });
        changed_.notify_all();
    }
}

void FakeChatServer::readLoop(std::shared_ptr<Connection> connection) {
    std::string buffer;
    char chunk[65536];
    bool open = true;
    while (open && !stopping_) {
        pollfd p{connection->fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, kPollSliceMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        const ssize_t n = ::recv(connection->fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        // One recv may bring part of a frame or several frames, so whole ones are taken off the
        // front and the remainder waits for more data.
        while (buffer.size() - start >= 4) {
            const auto* q = reinterpret_cast<const unsigned char*>(buffer.data() + start);
            // The length prefix is big-endian and excludes its own four bytes: 00 00 01 02
            // announces 258 bytes of envelope.
            const uint32_t length = (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
            if (length > kFakeMaxFrame) {
                open = false;
                break;
            }
            // The loop condition guarantees at least 4 bytes from start, so this unsigned
            // subtraction cannot wrap.
            if (buffer.size() - start - 4 < length) break;
            const std::string bytes = buffer.substr(start + 4, length);
            start += 4 + length;
            handleFrame(*connection, bytes);
        }
        // Erased once per read rather than once per frame, which avoids shifting the buffer for
        // each of many small frames.
        buffer.erase(0, start);
    }
    {
        // Setting closing under queueMutex keeps the writer from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> lock(connection->queueMutex);
        connection->closing = true;
        connection->queue.clear();
        connection->queueChanged.notify_all();
    }
    // The writer uses fd without fdMutex, so it has to be finished before the descriptor is
    // closed.
    connection->writer.join();
    std::lock_guard<std::mutex> lock(connection->fdMutex);
    connection->closed = true;
    ::close(connection->fd);
}

void FakeChatServer::handleFrame(Connection& connection, const std::string& bytes) {
    FakeReceivedFrame frame;
    frame.connection = connection.id;
    // On failure command stays -1, so the frame is recorded with its error and gets no answer, not
    // even if it was meant as a login.
    if (!frame.envelope.ParseFromString(bytes)) {
        frame.error = "envelope does not parse";
    } else {
        frame.command = frame.envelope.has_command() ? frame.envelope.command() : -1;
        frame.encryptType = frame.envelope.encrypt_type_size() > 0 ? frame.envelope.encrypt_type(0) : 0;
        std::string payload = frame.envelope.payload();
        // Inflating comes before deciphering because the sender enciphers first and compresses
        // last; sendEnvelope builds its frames in the same order.
        if (frame.envelope.compress_algorimth() >= 1) {
            frame.compressed = true;
            std::string inflated;
            if (fakewire::inflate(payload, kFakeMaxInflated, inflated)) {
                payload.swap(inflated);
            } else {
                frame.error = "payload does not inflate";
            }
        }
        // A login carries its session key in base64, encrypted for the server's RSA key. It must
        // be unwrapped before the payload step below, which uses it for this same frame.
        if (frame.error.empty() && frame.command == pb::REdud::PROVISION && !frame.envelope.encrypt_key().empty()) {
            std::string wrapped;
            if (!fakewire::unbase64(frame.envelope.encrypt_key(), wrapped) ||
                !fakewire::ServerKey::instance().decrypt(wrapped, frame.sessionKey) ||
                (frame.sessionKey.size() != 16 && frame.sessionKey.size() != 32)) {
                // A key that fails the size check is already stored in the frame, so it is cleared
                // to keep it out of the record.
                frame.sessionKey.clear();
                frame.error = "session key does not unwrap";
            }
        }
        if (frame.error.empty() && frame.encryptType >= 1) {
            std::string key;
            std::string iv;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                iv = iv_;
            }
            {
                std::lock_guard<std::mutex> stateLock(connection.stateMutex);
                // A login is deciphered with the key it brings, since the connection does not take
                // that key over until answerLogin. Later frames use the stored key.
                key = frame.command == pb::REdud::PROVISION ? frame.sessionKey : connection.sessionKey;
            }
            std::string cipher;
            if (!fakewire::unbase64(payload, cipher) || !fakewire::aesDecrypt(key, iv, cipher, frame.body)) {
                frame.error = "payload does not decipher";
            }
        } else if (frame.error.empty()) {
            frame.body = payload;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before any answer goes out, so a client that has seen the answer can rely on
        // the frame being in frames(). Link state changes later, in answerLogin.
        frames_.push_back(frame);
        changed_.notify_all();
    }

    // Tested before the error check on purpose: an unreadable login still gets an answer, while
    // other broken frames do not.
    if (frame.command == pb::REdud::PROVISION) {
        answerLogin(connection, frame);
    } else if (!frame.error.empty()) {
        return;  // recorded; a broken frame gets no answer
    } else if (frame.command == pb::REdud::UNREAD) {
        answerUnread(connection);
    } else if (frame.command == pb::REdud::SYNC) {
        answerSync(connection, frame);
    }
}

// --- answers ---

void FakeChatServer::answerLogin(Connection& connection, const FakeReceivedFrame& frame) {
    FakeLoginReply reply;
    {
        // A scripted reply is used up even when the login turns out unreadable and the reply is
        // replaced below.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loginReplies_.empty()) {
            reply = loginReplies_.front();
            loginReplies_.pop_front();
        } else {
            reply = defaultLoginReply_;
        }
    }
    if (!frame.error.empty()) {
        // A login the server cannot read asks for a new session key, as the deployed server does.
        reply = FakeLoginReply{};
        // The fresh reply has an empty publicKey, so the answer carries the fake's own key for the
        // client to wrap a new session key with.
        reply.statusCode = pb::Status::DECRYPT_FAILURE;
    }
    // Leaves before the link state is touched, so a silent login keeps the connection's previous
    // key and compression.
    if (reply.silent) return;
    {
        // State is switched before the answer is queued. The answer itself still goes out plain
        // because sendEnvelope exempts PROVISION, and the frames after it use the new state.
        std::lock_guard<std::mutex> stateLock(connection.stateMutex);
        // The key is adopted whatever status is scripted, so a login answered with an error still
        // enciphers later frames. A login sent in plain clears the key.
        if (frame.error.empty()) {
            connection.sessionKey = frame.encryptType >= 1 ? frame.sessionKey : std::string();
            connection.encryptType = frame.encryptType >= 1 ? frame.encryptType : 0;
        }
        // A status of 0, or none at all, settles compression; other statuses leave it as it was.
        if (reply.statusCode == 0 || reply.statusCode == -1) connection.compress = reply.compressType == 1;
        if (reply.statusCode == pb::Status::ENCRYPT_DISABLE) {
            connection.sessionKey.clear();
            connection.encryptType = 0;
        }
    }
    pb::Provision answer;
    if (reply.statusCode >= 0) fillStatus(*answer.mutable_status(), reply.statusCode, reply.reason, reply.redirects);
    if (reply.compressType >= 0) answer.add_compress_type(static_cast<pb::Provision::CompressType>(reply.compressType));
    if (!reply.resource.empty()) answer.set_resource(reply.resource);
    if (reply.statusCode == pb::Status::ENCRYPT_ENABLE || reply.statusCode == pb::Status::DECRYPT_FAILURE) {
        answer.set_encrypt_key(reply.publicKey.empty() ? publicKey() : reply.publicKey);
    }
    sendCommand(connection, pb::REdud::PROVISION, answer.SerializeAsString());
}

void FakeChatServer::answerUnread(Connection& connection) {
    // With nothing queued this default applies: no status and no queues, so the client receives
    // just a timestamp.
    FakeUnreadReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!unreadReplies_.empty()) {
            reply = unreadReplies_.front();
            unreadReplies_.pop_front();
        }
    }
    if (reply.silent) return;
    pb::CommUnreadDL answer;
    if (reply.statusCode >= 0) fillStatus(*answer.mutable_status(), reply.statusCode, "", reply.redirects);
    for (const auto& [queue, count] : reply.queues) {
        pb::MetaQueue* entry = answer.add_unread();
        entry->mutable_queue()->set_name(queue);
        entry->set_n(count);
    }
    answer.set_timestamp(nowMs());
    sendCommand(connection, pb::REdud::UNREAD, answer.SerializeAsString());
}

void FakeChatServer::answerSync(Connection& connection, const FakeReceivedFrame& frame) {
    const pb::CommSyncUL upload = frame.syncUpload();
    pb::CommSyncDL answer;
    if (upload.has_meta()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // This and the server id need mutex_, but the lock ends with the branch, because
        // sendCommand below takes it again.
        if (!answerSends_) return;
        answer.set_meta_id(upload.meta().id());
        // The counter is shared with pushStatistic, so ids stay distinct across send answers and
        // pushed verdicts.
        answer.set_server_id(nextServerId_++);
        if (sendStatus_ >= 0) answer.mutable_status()->set_error_code(static_cast<pb::Status::ErrorCode>(sendStatus_));
        if (upload.is_roam()) answer.set_is_roam(true);
    } else if (upload.has_queue()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Indexing creates an empty entry for an unknown queue, which is then answered as an empty
        // last page.
        const std::vector<pb::Meta>& items = queues_[upload.queue().name()];
        // Clamped so that a key past the end yields an empty last page. With 25 items and pages of
        // 10, key 10 returns items 10 to 19 and next_key 20, and key 20 returns the last five with
        // is_last.
        const size_t start = std::min<size_t>(upload.key(), items.size());
        const size_t end = std::min(items.size(), start + static_cast<size_t>(pageSize_));
        for (size_t i = start; i < end; ++i) *answer.add_metas() = items[i];
        *answer.mutable_queue() = upload.queue();
        if (end < items.size()) {
            answer.set_next_key(end);
        } else {
            answer.set_is_last(true);
        }
    } else {
        return;
    }
    answer.set_timestamp(nowMs());
    sendCommand(connection, pb::REdud::SYNC, answer.SerializeAsString());
}

// --- pushing ---

void FakeChatServer::pushNotice(const std::string& queue) {
    pb::CommNotice notice;
    notice.mutable_queue()->set_name(queue);
    if (auto connection = current()) sendCommand(*connection, pb::REdud::NOTICE, notice.SerializeAsString());
}

void FakeChatServer::pushSync(const pb::CommSyncDL& download) {
    if (auto connection = current()) sendCommand(*connection, pb::REdud::SYNC, download.SerializeAsString());
}

void FakeChatServer::pushStatistic(int operation) {
    pb::StatisticsBody body;
    body.set_operation(static_cast<pb::StatisticsBody::Operation>(operation));
    pb::CommSyncDL download;
    pb::Meta* meta = download.add_metas();
    {
        // Scoped to the id alone, since pushSync goes on to lock mutex_ through current().
        std::lock_guard<std::mutex> lock(mutex_);
        meta->set_id(nextServerId_++);
    }
    meta->set_ns(pb::Meta::STATISTIC);
    meta->set_payload(body.SerializeAsString());
    download.set_is_last(true);
    pushSync(download);
}

void FakeChatServer::pushEnvelope(const pb::REdud& envelope) {
    if (auto connection = current()) sendEnvelope(*connection, envelope, true);
}

void FakeChatServer::pushRaw(const std::string& bytes) {
    // Goes straight to the writer, past faults, split, delay, holding, enciphering and the
    // framesWritten count.
    if (std::shared_ptr<Connection> connection = current()) connection->enqueue({bytes, 1, 0, 0});
}

// --- writing ---

void FakeChatServer::sendCommand(Connection& connection, int command, const std::string& body) {
    pb::REdud envelope;
    envelope.set_version(pb::REdud::REDUD_V1);
    envelope.set_command(static_cast<pb::REdud::Command>(command));
    envelope.set_payload(body);
    sendEnvelope(connection, std::move(envelope), true);
}

void FakeChatServer::sendEnvelope(Connection& connection, pb::REdud envelope, bool transform) {
    std::string iv;
    std::optional<FaultRule> fault;
    int pieces = 1, pauseMs = 0, delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Settings are copied in one go under mutex_, which is released before stateMutex is
        // taken. The two are not held together, so no lock order has to be kept between them.
        iv = iv_;
        const int command = envelope.has_command() ? envelope.command() : -1;
        for (FaultRule& rule : faults_) {
            // The first rule with uses left wins, and at most one applies to a frame. Used-up
            // rules stay in the list with count 0 and are passed over.
            if (rule.count > 0 && (rule.command < 0 || rule.command == command)) {
                --rule.count;
                fault = rule;
                break;
            }
        }
        pieces = splitPieces_;
        pauseMs = splitPauseMs_;
        delayMs = delayMs_;
    }
    // A dropped frame is neither counted in framesWritten nor added to the held bytes.
    if (fault && fault->drop) return;

    std::string bytes;
    {
        // Enciphered and compressed with the state of the link at the time the frame is queued.
        std::lock_guard<std::mutex> stateLock(connection.stateMutex);
        if (transform && envelope.command() != pb::REdud::PROVISION) {
            if (connection.encryptType >= 1) {
                std::string cipher;
                // If enciphering fails, the frame is abandoned without being counted, though a
                // matching fault rule has already been used.
                if (!fakewire::aesEncrypt(connection.sessionKey, iv, envelope.payload(), cipher)) return;
                envelope.set_payload(fakewire::base64(cipher));
                envelope.clear_encrypt_type();
                envelope.add_encrypt_type(static_cast<pb::EncryptType>(connection.encryptType));
            }
            if (connection.compress) {
                envelope.set_payload(fakewire::deflate(envelope.payload()));
                envelope.set_compress_algorimth(1);
            }
        }
    }
    // Applied after enciphering and compression, so the client's decoding meets the damage. An
    // empty payload first gets one byte to flip; a 5-byte payload is changed at index 2. XOR with
    // a nonzero value guarantees a different byte.
    if (fault && fault->corruption == FakeCorruption::Payload) {
        std::string* payload = envelope.mutable_payload();
        if (payload->empty()) payload->push_back('\0');
        (*payload)[payload->size() / 2] = static_cast<char>((*payload)[payload->size() / 2] ^ 0x5a);
    }
    bytes = fakewire::frame(envelope.SerializeAsString());
    // Each 0xff byte says that another varint byte follows, so the first field tag does not end
    // and parsing fails. The length prefix remains correct, leaving the stream in step for the
    // next frame.
    if (fault && fault->corruption == FakeCorruption::Envelope) bytes = fakewire::frame("\xff\xff\xff");
    if (fault && fault->corruption == FakeCorruption::EmptyFrame) bytes = fakewire::frame("");
    if (fault && fault->corruption == FakeCorruption::HugeLength) {
        // Replaces the four prefix bytes, so the client sees an announced length of 4294967280 in
        // front of the unchanged envelope.
        bytes = std::string("\xff\xff\xff\xf0", 4) + bytes.substr(4);
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts at queueing time, so frames that are held or still delayed are included.
        ++framesWritten_;
        if (holding_) {
            // Held frames are joined end to end, and their split and delay settings are not kept.
            held_ += bytes;
            return;
        }
    }
    connection.enqueue({std::move(bytes), pieces, pauseMs, delayMs});
}

}  // namespace quorvel::test
