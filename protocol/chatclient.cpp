/*
 * Runs the client's end of a chat link: login, pings, uploads of items, paged reads of server
 * queues and the hand-out of what arrives. Outgoing payloads are wrapped in an REdud envelope,
 * serialized and given to the connection; incoming bytes go to the parser, whose callbacks here
 * drive the login state, answer waiting senders or fan items out to registered handlers. A queue
 * page is confirmed by asking for the next one, so chat items must be stored before that request
 * leaves. Credentials, handlers, pending answers, queue marks and the idle clock have separate
 * locks, some of them held while callbacks run.
 */
#include "protocol/chatclient.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/clock.h"
#include "protocol/conferencebody.h"
#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/protocolconstants.h"
#include "protocol/redud.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"
#include "protocol/status.h"
#include "protocol/syncitems.h"

namespace quorvel::protocol {

namespace {

using Lock = std::lock_guard<util::Mutex>;

// Calls `call` for every entry of `list` under `lock`. The entries are those registered when the
// loop starts; one that a callee removed in the meantime is skipped, one it added is not called.
template <class T, class F>
void forEachHandler(std::vector<T*>& list, util::Mutex& lock, F&& call) {
    // The lock stays held while the handlers run, so a removal from another thread waits for the
    // whole round to end. A handler that adds or removes entries takes the same lock again on the
    // same thread, which the mutex has to allow.
    Lock guard(lock);
    // Walking the list itself would break as soon as a handler added an entry and the vector moved
    // its storage.
    const std::vector<T*> snapshot = list;
    for (T* handler : snapshot) {
        if (std::find(list.begin(), list.end(), handler) == list.end()) continue;
        call(handler);
    }
}

// Needs at least one character after the prefix: a text equal to the prefix gives false.
bool startsWithLonger(const std::string& text, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return text.size() > length && text.compare(0, length, prefix) == 0;
}

// Keeps a frame that could not be built apart from one the connection did not take, because the
// login ends the link for the first but not for the second.
enum class WriteResult { Sent, NotBuilt, NotWritten };

}  // namespace

template <class T>
void ChatClient::addTo(std::vector<T*>& list, T* item, util::Mutex& lock) {
    if (!item) return;
    Lock guard(lock);
    // Duplicates are not checked: a handler registered twice is called twice in each round.
    list.push_back(item);
}

template <class T>
void ChatClient::removeFrom(std::vector<T*>& list, T* item, util::Mutex& lock) {
    if (!item) return;
    Lock guard(lock);
    // Takes out every entry of the item, so one removal also undoes a double registration.
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

ChatClient::ChatClient()
    : connection_(std::make_unique<ConnectionTCPClient>(this, std::string(), kDefaultChatPort)),
      compressor_(std::make_unique<CompressionZlib>()),
      loginAttemptsLeft_(kLoginAttempts),
      jid_(std::string()),
      parser_(this, logSink_) {
    connection_->setLogSink(&logSink_);
    // The idle clock starts at construction, so hasFreeForSeconds has a real time to measure from
    // before any traffic.
    lastInteractionMs_ = platform::Clock::nowMs();
    lastSweepMs_ = lastInteractionMs_;
}

ChatClient::~ChatClient() {
    // The connection logs while it closes its socket: close it while the sink still exists.
    connection_.reset();
    compressor_.reset();
}

void ChatClient::log(LogLevel level, const std::string& text) const { logSink_.log(level, LogAreaSession, text); }

// --- settings ---

void ChatClient::setJid(const JID& jid, const std::string& token) {
    Lock guard(credentialsLock_);
    // Each new set of credentials gets its own number, by which clearCredentialsOf can tell a
    // later login from the one it was asked to clean up.
    ++credentialsNumber_;
    sessionOpen_.store(true);
    jid_ = jid;
    token_ = token;
    // Token and password exclude each other: setting one clears the other, so handleConnect finds
    // at most one to put in the request.
    password_.clear();
}

void ChatClient::setPassword(const JID& jid, const std::string& password) {
    Lock guard(credentialsLock_);
    ++credentialsNumber_;
    sessionOpen_.store(true);
    jid_ = jid;
    password_ = password;
    token_.clear();
}

bool ChatClient::hasToken() const {
    Lock guard(credentialsLock_);
    return !token_.empty();
}

bool ChatClient::hasPassword() const {
    Lock guard(credentialsLock_);
    return !password_.empty();
}

void ChatClient::clearCredentials() {
    Lock guard(credentialsLock_);
    // From here on a login answer still under way is ignored by handleProvision, even if it
    // reports success.
    sessionOpen_.store(false);
    token_.clear();
    password_.clear();
    clearProvisionCredentials();
}

void ChatClient::setManualLogin(bool manual) {
    Lock guard(credentialsLock_);
    provision_.setIsManualLogin(manual);
}

std::string ChatClient::loginResource() const {
    Lock guard(credentialsLock_);
    return std::string(provision_.resource());
}

// First half of a logout in two steps: the session is closed at once, and the returned number lets
// clearCredentialsOf drop the credentials later. If this returns 4 and setJid then raises the
// number to 5, clearCredentialsOf(4) leaves the new login alone.
uint64_t ChatClient::endSession() {
    Lock guard(credentialsLock_);
    sessionOpen_.store(false);
    return credentialsNumber_;
}

void ChatClient::clearCredentialsOf(uint64_t credentialsNumber) {
    Lock guard(credentialsLock_);
    if (credentialsNumber != credentialsNumber_) return;  // the next login set its own
    token_.clear();
    password_.clear();
    clearProvisionCredentials();
}

// Takes no lock itself; the callers hold credentialsLock_, since provision_ is replaced here.
void ChatClient::clearProvisionCredentials() {
    // The provision has no way to drop a field: rebuild it from its own wire message without them.
    if (!provision_.pb().has_password() && !provision_.pb().has_auth()) return;
    // Copying the whole message keeps its other fields, such as the resource and the compression
    // type, and only the two credentials are cleared.
    quorvel::pb::Provision copy(provision_.pb());
    copy.clear_password();
    copy.clear_auth();
    const Provision rebuilt(copy.SerializeAsString());
    provision_ = rebuilt;
}

// The address is read by connect() when it starts a new link; a link that is already connecting or
// open keeps the one it has.
void ChatClient::setServer(const std::string& host, int port) {
    serverHost_ = host;
    serverPort_ = port;
}

void ChatClient::setResouce(const std::string& resource) {
    Lock guard(credentialsLock_);
    // Changes only the identity sent with the next login. The resource that loginResource()
    // returns is the one in provision_, which comes from the server's answer.
    jid_.setClientResource(resource);
}

void ChatClient::setDeviceID(unsigned int deviceId) { deviceId_ = deviceId; }

void ChatClient::setCryptoHandler(CryptoHandler* handler) { cryptoHandler_ = handler; }

void ChatClient::setEncryptPublicKey(const std::string& key) { serverPublicKey_ = key; }

std::string ChatClient::getEncryptPublicKey() const { return serverPublicKey_; }

void ChatClient::setEncryptType(EncryptType type) { encryptType_.store(type); }

EncryptType ChatClient::getEncryptType() const { return static_cast<EncryptType>(encryptType_.load()); }

// Wants a handler, a server key and a type of at least ENCRYPT_AES_128_CBC, so it depends on the
// numeric order of the types. When it is false, the login is sent with ENCRYPT_NONE.
bool ChatClient::payloadCipherOn() const {
    return cryptoHandler_ && !serverPublicKey_.empty() && encryptType_.load() >= ENCRYPT_AES_128_CBC;
}

// The connection is gone once the destructor has reset it, and that counts as closed.
int ChatClient::connectionState() const { return connection_ ? connection_->state() : StateClosed; }

void ChatClient::setLoginCompressType(Provision::CompressType type) {
    Lock guard(credentialsLock_);
    // The type is kept twice: provision_ carries it into login requests under credentialsLock_,
    // and the atomic copy is read for every later envelope without that lock.
    provision_.setCompressType(type);
    compressType_.store(type);
}

// --- link ---

bool ChatClient::connect(bool blocking, int timeout) {
    log(LogLevelDebug, "ChatClient::connect()");
    if (serverHost_.empty()) return false;
    const int state = connection_->state();
    // A link under way counts as success, so a repeated call neither opens a second socket nor
    // sends a second login.
    if (state == StateConnecting || state == StateOpen) return true;

    blockingConnect_ = blocking;
    connection_->setServer(serverHost_);
    connection_->setPort(serverPort_);
    // The connection calls handleConnect before it returns, so the login is out (or has failed
    // and ended the link) by now.
    if (connection_->connect(timeout, false) != ConnOk) return false;
    // A login refused inside handleConnect, for instance a password without the payload cipher,
    // has already ended the link although the connect call itself returned ConnOk.
    if (connection_->state() != StateOpen) return false;
    if (blockingConnect_) connection_->receive();
    return true;
}

void ChatClient::disconnect(ConnectionError reason) {
    log(LogLevelDebug, "ChatClient::disconnect()");
    // A close from this side takes the same path as a lost link, so the clean-up is the same; the
    // reason decides whether the listeners hear of it.
    if (connection_) handleDisconnect(connection_.get(), reason);
}

ConnectionError ChatClient::recv(int timeout) {
    if (connection_ && connection_->state() != StateClosed) return connection_->recv(timeout);
    return ConnNoConnection;
}

void ChatClient::wakeReceive() {
    if (connection_) connection_->wake();
}

void ChatClient::shutdownLink() {
    if (connection_) connection_->shutdownLink();
}

namespace {

// Serializing applies compression and cipher and also replaces the envelope's payload, so a dump
// has to be made before this call. Nothing is written when serializing fails.
WriteResult writeEnvelope(ConnectionBase& connection, CompressionBase* compressor, CryptoHandler* crypto,
                          REdud& envelope) {
    std::string frame;
    if (!envelope.serialize(compressor, crypto, frame)) return WriteResult::NotBuilt;
    return connection.send(frame, false) ? WriteResult::Sent : WriteResult::NotWritten;
}

}  // namespace

bool ChatClient::writeFrame(REdud& envelope, const BaseNode& payload) {
    // The dump is built only when it will be written: rendering a frame costs more than sending it.
    if (wantsDebugString()) {
        log(LogLevelDebug, "SEND:\n" + envelope.debugStringWithPayload(payload.toString()) + "\n");
    }
    const WriteResult result = writeEnvelope(*connection_, compressor_.get(), cryptoHandler_, envelope);
    // Only a build failure is logged here; when the connection did not take the frame, the caller
    // just gets false.
    if (result == WriteResult::NotBuilt) log(LogLevelError, "ChatClient: frame not sent, it could not be built");
    return result == WriteResult::Sent;
}

// A ping is an unread query. Its answer arrives in handleUnread, usually with no queues, and is
// passed on there as onPong; no pending entry is made for it.
void ChatClient::sendPing() {
    log(LogLevelDebug, "sendPing");
    UnreadUL query;
    REdud envelope(query, deviceId_, static_cast<Provision::CompressType>(compressType_.load()));
    envelope.setEncryptType(getEncryptType());
    writeFrame(envelope, query);
}

// With login false the provision is sent like any other payload. With login true this also settles
// the cipher, sets up its session, attaches the identity and ends the link when the login cannot
// be protected as required.
bool ChatClient::send(Provision& provision, bool login) {
    if (!login) {
        REdud envelope(provision, deviceId_, provision.compressType());
        envelope.setEncryptType(getEncryptType());
        return writeFrame(envelope, provision);
    }

    // The identity and credentials stay as they are while the login frame is built from them.
    Lock credentials(credentialsLock_);
    EncryptType type = getEncryptType();
    // Worked out before the type is lowered below, and used for the rest of the method, so that
    // the password check, the token and the key exchange all follow one decision.
    const bool cipher = payloadCipherOn();
    if (!cipher && type != ENCRYPT_NONE) {
        // No key to hand the server: a payload enciphered under a session key the server never
        // receives is of no use to either side.
        type = ENCRYPT_NONE;
        encryptType_.store(ENCRYPT_NONE);
    }
    // Token logins pass this check; a password needs either the cipher or the explicit permission
    // in plainPasswordAllowed_.
    if (!cipher && provision.pb().has_password() && !plainPasswordAllowed_.load()) {
        log(LogLevelError, "ChatClient: a password login is only sent under the payload cipher");
        disconnect(ConnTransferEncryptionFailure);
        return false;
    }
    // Under the cipher the token is left out of the envelope and travels only in the provision,
    // where handleConnect put it. The login is never compressed, because the type for later frames
    // is settled by the server's answer.
    REdud envelope(provision, jid_, cipher ? std::string() : token_, deviceId_, Provision::COMPRESS_NONE);
    // Must come before the key is wrapped: encryptByRSAPublicKey is given only the server's key,
    // so what it wraps has to be in the handler already.
    if (cryptoHandler_) cryptoHandler_->initSymmetricEncrypt(type);
    if (cipher) {
        const std::string wrappedKey = cryptoHandler_->encryptByRSAPublicKey(serverPublicKey_);
        if (wrappedKey.empty()) {
            // Never fall back to a login without payload cipher: the link ends here.
            log(LogLevelError, "encryptByRSAPublicKey failure!\n");
            cryptoHandler_->unInitSymmetricEncrypt();
            disconnect(ConnTransferEncryptionFailure);
            return false;
        }
        envelope.setEncryptKey(wrappedKey);
    }
    envelope.setEncryptType(type);

    if (wantsDebugString()) log(LogLevelDebug, "SEND:\n" + envelope.debugStringWithPayload(provision.toString()) + "\n");
    const WriteResult result = writeEnvelope(*connection_, compressor_.get(), cryptoHandler_, envelope);
    // A login that cannot be built would leave an open link that never logs in, so the link is
    // ended.
    if (result == WriteResult::NotBuilt) {
        log(LogLevelError, "ChatClient: login frame could not be built");
        disconnect(ConnTransferEncryptionFailure);
    }
    return result == WriteResult::Sent;
}

// --- connection callbacks ---

void ChatClient::handleReceivedData(const ConnectionBase*, const std::string& data) {
    parser_.feed(data, compressor_.get(), cryptoHandler_);
}

void ChatClient::handleConnect(const ConnectionBase*) {
    // Counts links, not logins: a login repeated on the same link after an encryption answer
    // leaves it unchanged.
    linkNumber_.fetch_add(1);
    // A new link is logged in only by its own login answer, whatever became of the last one's.
    loggedIn_.store(false);
    // The rest of a frame cut off on the last link would otherwise run into the first frame of
    // this one.
    parser_.cleanup();
    Lock credentials(credentialsLock_);
    // The request carries exactly the credential in force: nothing of an earlier login stays.
    clearProvisionCredentials();
    if (!password_.empty()) provision_.setPassword(password_);
    if (!token_.empty()) provision_.setAuth(token_);
    // Each link has its own budget of logins, which handleEncryptionAnswer spends.
    loginAttemptsLeft_.store(kLoginAttempts);
    // The login is traffic: an idle check made before its answer arrives (a receive slice woken
    // early) must not find the new link idle since the previous one.
    if (send(provision_, true)) updateInteractTime();
}

// Common end of a link, reached from the connection, from disconnect() and from a parse failure.
// The link is torn down before the listeners are called, so they find it already marked as not
// logged in. Pending answers are kept; they leave by answer, removal or age.
void ChatClient::handleDisconnect(const ConnectionBase*, ConnectionError reason) {
    loggedIn_.store(false);
    // Frames still buffered belong to the ended link.
    parser_.close();
    connection_->disconnect();
    connection_->cleanup();
    compressor_->cleanup();
    loginAttemptsLeft_.store(kLoginAttempts);
    log(LogLevelError, "handleDisconnect:" + std::to_string(static_cast<int>(reason)));
    // A close the client asked for is not reported back to the listeners.
    if (reason != ConnClosedByClient) {
        forEachHandler(connectionListeners_, handlerLock_,
                       [reason](ConnectionListener* listener) { listener->onDisconnect(reason); });
    }
    Lock guard(queueLock_);
    // The marks belong to reads of the ended link. Left in place, they would make syncQueue hold
    // back the first read of the same queues on the next one.
    queueRequests_.clear();
}

// --- parser callbacks ---

void ChatClient::handleProvision(const Provision& answer) {
    // An answer without a status counts as success, just like one with OK.
    const Status* status = answer.status();
    if (!status || status->statusCode() == quorvel::pb::Status::OK) {
        if (!sessionOpen_.load()) {
            // The session this login belonged to ended (logout): it opens nothing.
            log(LogLevelWarning, "ChatClient: login answer of an ended session: ignored");
            return;
        }
        loginAttemptsLeft_.store(kLoginAttempts);
        {
            Lock guard(credentialsLock_);
            // The resource the server assigned tells this device from the user's other ones in the
            // roster and group events, so it has to be stored before such events arrive.
            provision_.setResource(answer.resource());
        }
        // Marked before the listeners hear it: a close from another thread while they run (it
        // clears the mark) is not undone afterwards.
        if (!loggedIn_.exchange(true)) {
            // The listeners hear of the login before the unread query below goes out, and so
            // before the queue items it brings. A repeated success answer on the same link finds
            // the mark set and skips this block.
            forEachHandler(connectionListeners_, handlerLock_, [](ConnectionListener* listener) { listener->onConnect(); });
            setLoginCompressType(answer.compressType());
            UnreadUL query;
            REdud envelope(query, deviceId_, answer.compressType());
            envelope.setEncryptType(getEncryptType());
            writeFrame(envelope, query);
        }
        updateInteractTime();
        return;
    }

    const int code = status->statusCode();
    // Final verdicts end the link with a reason of their own for the listeners. A redirect leaves
    // the next step to the listener, and the encryption codes may lead to another login on the
    // same link.
    switch (code) {
        case quorvel::pb::Status::UNAUTHORIZED:
            disconnect(ConnAuthenticationFailed);
            break;
        case quorvel::pb::Status::REDIRECT:
            redirect(*status);
            break;
        case quorvel::pb::Status::BIND_ANOTHER_DEVICE:
            disconnect(ConnUserBindAnotherDevice);
            break;
        case quorvel::pb::Status::IM_FORBIDDEN:
            disconnect(ConnUserForbidden);
            break;
        case quorvel::pb::Status::TOO_MANY_DEVICES:
            disconnect(ConnUserLoginTooManyDevices);
            break;
        case quorvel::pb::Status::ENCRYPT_DISABLE:
        case quorvel::pb::Status::ENCRYPT_ENABLE:
        case quorvel::pb::Status::DECRYPT_FAILURE:
            handleEncryptionAnswer(answer, code);
            break;
        default:
            // Not a verdict this client knows: the owner's login wait decides.
            break;
    }
}

void ChatClient::handleEncryptionAnswer(const Provision& answer, int code) {
    EncryptType type = ENCRYPT_NONE;
    if (code == quorvel::pb::Status::ENCRYPT_DISABLE) {
        log(LogLevelWarning, "Server ENCRYPT_DISABLE");
        // Without the key payloadCipherOn() turns false, so the next login goes out plain. A
        // password login is then refused by send() unless plain passwords are allowed.
        serverPublicKey_.clear();
    } else {
        if (code == quorvel::pb::Status::DECRYPT_FAILURE) log(LogLevelWarning, "Server DECRYPT_FAILURE");
        log(LogLevelWarning, "Server ENCRYPT_ENABLE");
        if (answer.encryptKey().empty() || !cryptoHandler_) {
            // A demand for the payload cipher that names no key (or a link without a cipher)
            // cannot be met: retrying would only send logins the server cannot read.
            log(LogLevelError, "Server demands the payload cipher without a public key");
            disconnect(ConnTransferEncryptionFailure);
            return;
        }
        serverPublicKey_ = answer.encryptKey();
        type = ENCRYPT_AES_128_CBC;
    }
    // fetch_sub returns the value before the subtraction: with 2 attempts left, left becomes 1 and
    // another login goes out; with 1 left, it becomes 0 and the link ends. This stops an endless
    // exchange of logins and encryption answers.
    const int left = loginAttemptsLeft_.fetch_sub(1) - 1;
    encryptType_.store(type);
    if (left < 1) {
        disconnect(ConnTransferEncryptionFailure);
        return;
    }
    provision_.setEncryptType(type);
    // provision_ still holds the credential that handleConnect put there, so the repeated login
    // needs only the new type.
    send(provision_, true);
}

void ChatClient::redirect(const Status& status) {
    const int count = status.redirectInfoSize();
    // A redirect that names no target changes nothing, and the link stays as it is.
    if (count <= 0) return;
    std::mt19937 random(static_cast<std::mt19937::result_type>(std::time(nullptr)));
    // The unsigned remainder stays within the list: with three targets a random 7 picks index 1.
    // The entry is copied and no longer depends on the status.
    const Status::RedirectInfo target = status.redirectInfo(static_cast<int>(random() % static_cast<unsigned>(count)));
    // Stop the receive loop; the listener decides where to go. The socket stays open until then.
    connection_->disconnect();
    forEachHandler(connectionListeners_, handlerLock_,
                   [&target](ConnectionListener* listener) { listener->onRedirect(target.host, target.port); });
}

void ChatClient::handleUnread(const UnreadDL& answer) {
    if (const Status* status = answer.status(); status && status->statusCode() != quorvel::pb::Status::OK) {
        if (status->statusCode() == quorvel::pb::Status::REDIRECT) {
            if (loggedIn_.load()) {
                // Even a redirect shows that the server answered, so a logged-in client reports
                // the pong before it moves. Other error statuses are dropped without one.
                forEachHandler(connectionListeners_, handlerLock_, [](ConnectionListener* listener) { listener->onPong(); });
            }
            redirect(*status);
        }
        return;
    }
    if (answer.queueCount() == 0) {
        log(LogLevelDebug, "NO unread queue, an response for ping?");
    } else {
        for (int i = 0; i < answer.queueCount(); ++i) {
            // Starting a read can end the link; then the remaining queues are left for the next
            // one, and no pong is reported.
            if (connection_->state() != StateOpen) return;
            // Key 0 reads the queue from its start. If a read of it is already in flight, this
            // only leaves a note to read again.
            syncQueue(MetaQueue(answer.queue(i)).queue(), 0);
        }
    }
    if (loggedIn_.load()) {
        // Any good answer counts as a pong, whether or not it listed queues, because pings and
        // unread queries are the same request.
        forEachHandler(connectionListeners_, handlerLock_, [](ConnectionListener* listener) { listener->onPong(); });
    }
}

// A notice only names a queue that has something new; the items themselves come with the read
// started here.
void ChatClient::handleNotice(const Notice& notice) { syncQueue(notice.queue(), 0); }

// After a parse failure the link is not used further: the stream is given up with the parser's
// error as the reason.
void ChatClient::handleParseFailure(ConnectionError error) { handleDisconnect(connection_.get(), error); }

// Frame dumps are debug lines: built only when a handler would write a line at that level.
void ChatClient::handleDebugString(const std::string& text) { log(LogLevelDebug, "RECV:\n" + text + "\n"); }

bool ChatClient::wantsDebugString() const { return logSink_.hears(LogLevelDebug, LogAreaSession); }

// --- items ---

void ChatClient::addPending(unsigned long long metaId, SyncTrackHandler* handler, int tag, bool erase) {
    const int64_t now = platform::Clock::nowMs();
    Lock guard(pendingLock_);
    // Old entries are cleared as part of sending, at most once per interval, so no timer is
    // needed. The handler of a dropped entry is not told.
    if (now - lastSweepMs_ >= kPendingAnswerSweepIntervalMs) {
        lastSweepMs_ = now;
        for (auto it = pendingAnswers_.begin(); it != pendingAnswers_.end();) {
            if (now - it->second.sentMs > kPendingAnswerMaxAgeMs) {
                it = pendingAnswers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Sending an item again under the same id replaces its entry, handler and age included.
    PendingAnswer& entry = pendingAnswers_[metaId];
    entry.handler = handler;
    entry.tag = tag;
    entry.erase = erase;
    entry.sentMs = now;
    // The serial tells two entries with the same id apart, which handleAnswer needs when a handler
    // sends its item again.
    entry.serial = ++pendingSerial_;
}

// Without a handler no entry is made, and an answer to the item finds nobody. When the write fails
// the entry stays, so a caller that gives up should take it out with removePendingAnswer or wait
// for the age limit.
bool ChatClient::send(Meta& meta, SyncTrackHandler* handler, int tag, bool erase) {
    // The entry exists before the frame leaves, so an answer never arrives ahead of it.
    if (handler) addPending(meta.metaId(), handler, tag, erase);
    SyncUL upload(meta);
    REdud envelope(upload, deviceId_, static_cast<Provision::CompressType>(compressType_.load()));
    envelope.setEncryptType(getEncryptType());
    const bool sent = writeFrame(envelope, upload);
    updateInteractTime();
    return sent;
}

// Joins the frames into one write and registers no handler for the answers. Null items and items
// that cannot be built are skipped: of four items with one of each, two are written and 2 is
// returned. If the connection does not take the write, the result is 0.
size_t ChatClient::sendUnanswered(const std::vector<Meta*>& metas) {
    std::string frames;
    size_t count = 0;
    for (Meta* meta : metas) {
        if (!meta) continue;
        SyncUL upload(*meta);
        REdud envelope(upload, deviceId_, static_cast<Provision::CompressType>(compressType_.load()));
        envelope.setEncryptType(getEncryptType());
        // Logged before it is built: building replaces the payload with its wire form.
        if (wantsDebugString()) {
            log(LogLevelDebug, "SEND:\n" + envelope.debugStringWithPayload(upload.toString()) + "\n");
        }
        std::string frame;
        if (!envelope.serialize(compressor_.get(), cryptoHandler_, frame)) {
            log(LogLevelError, "ChatClient: frame not sent, it could not be built");
            continue;
        }
        frames += frame;
        ++count;
    }
    if (count == 0) return 0;
    const bool sent = connection_->send(frames, false);
    updateInteractTime();
    return sent ? count : 0;
}

// Same course as the plain item send, but the upload also names the meta's recipient as queue and
// carries the two keys.
bool ChatClient::send(Meta& meta, unsigned long long key, unsigned long long lastFullRoamKey,
                      SyncTrackHandler* handler, int tag, bool erase) {
    if (handler) addPending(meta.metaId(), handler, tag, erase);
    SyncUL upload(meta, meta.to(), key, lastFullRoamKey);
    REdud envelope(upload, deviceId_, static_cast<Provision::CompressType>(compressType_.load()));
    envelope.setEncryptType(getEncryptType());
    const bool sent = writeFrame(envelope, upload);
    updateInteractTime();
    return sent;
}

bool ChatClient::rosterOp(const std::vector<JID>& to, RosterOperation op, std::string reason,
                          SyncTrackHandler* handler, int tag, bool biDirection, bool erase,
                          unsigned long long metaId) {
    auto* body = new RosterBody();
    // The cast relies on both enums using the same numbers; notifyRosterEvent casts the other way
    // for incoming events.
    body->setOperation(static_cast<RosterBody::Operation>(op));
    body->setReasone(std::move(reason));
    body->setBiDirection(biDirection);
    // Contact operations go to the service of the user's own deployment.
    RosterMeta meta(to, body, jid_.domain());
    // Zero keeps the id the meta came with. Another id must be set before send(), which files the
    // pending entry under meta.metaId().
    if (metaId != 0) meta.setRosterId(metaId);
    return send(meta, handler, tag, erase);
}

// handleAnswer holds pendingLock_ while it calls a handler, so from another thread this waits for
// a running call. Afterwards none of the entries made so far leads to the handler, and its owner
// may destroy it.
void ChatClient::removeSyncHandler(SyncTrackHandler* handler) {
    Lock guard(pendingLock_);
    for (auto it = pendingAnswers_.begin(); it != pendingAnswers_.end();) {
        if (it->second.handler == handler) {
            it = pendingAnswers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool ChatClient::removePendingAnswer(unsigned long long metaId, SyncTrackHandler* handler) {
    Lock guard(pendingLock_);
    const auto it = pendingAnswers_.find(metaId);
    // An entry taken over by another handler under the same id is left alone and gives false, as
    // does one already answered and erased.
    if (it == pendingAnswers_.end() || it->second.handler != handler) return false;
    pendingAnswers_.erase(it);
    return true;
}

size_t ChatClient::pendingAnswerCount() const {
    Lock guard(pendingLock_);
    return pendingAnswers_.size();
}

// Sends one read of a queue: key 0 from the start, any other key for the next page, which also
// confirms the page before. At most one full read per queue is in flight. A notice during a read
// sends nothing and sets noticedSince; when the last page arrives, handleQueueDownload erases the
// mark and starts the read again.
void ChatClient::syncQueue(const JID& queue, unsigned long long key) {
    const std::string name = queue.bare();
    {
        Lock guard(queueLock_);
        const auto it = queueRequests_.find(name);
        if (it == queueRequests_.end()) {
            // The mark is set before the request is written, so a notice that comes right after it
            // already finds the read in flight.
            queueRequests_.emplace(name, QueueRead{false});
        } else if (key == 0) {
            // Never beside a read in flight, however long it takes: the full read would confirm
            // its page before it arrived. The end of the read reads again.
            it->second.noticedSince = true;
            return;
        }
    }
    SyncUL upload(queue, key);
    REdud envelope(upload, deviceId_, static_cast<Provision::CompressType>(compressType_.load()));
    envelope.setEncryptType(getEncryptType());
    writeFrame(envelope, upload);
}

void ChatClient::handleSync(const SyncDL& sync) {
    log(LogLevelWarning, "ChatClient::handleSync begin");
    // A meta id means the server answers an item this client sent; zero means a page of a queue.
    if (sync.metaId() != 0) {
        handleAnswer(sync);
    } else {
        handleQueueDownload(sync);
    }
}

void ChatClient::handleAnswer(const SyncDL& sync) {
    {
        // The lock is held during the handler's call, which is what lets removeSyncHandler promise
        // that no call is still running. A handler should therefore not wait for another thread
        // that needs this lock.
        Lock guard(pendingLock_);
        const auto it = pendingAnswers_.find(sync.metaId());
        if (it != pendingAnswers_.end()) {
            // A copy, because the handler may remove or replace the entry in the map while it
            // runs.
            const PendingAnswer entry = it->second;
            if (entry.handler) {
                // A negative tag stands for no tag and picks the handler's form without one.
                if (entry.tag < 0) {
                    entry.handler->handleSync(sync);
                } else {
                    entry.handler->handleSync(sync, entry.tag);
                }
            }
            if (entry.erase) {
                // The handler may have removed the entry, or sent the item again, meanwhile.
                const auto again = pendingAnswers_.find(sync.metaId());
                // If the handler sent the item again, the entry with serial 7 has become one with
                // serial 8, and that one must stay for the new answer.
                if (again != pendingAnswers_.end() && again->second.serial == entry.serial) pendingAnswers_.erase(again);
            }
        }
    }
    log(LogLevelWarning, "ChatClient::handleSync complete: response");
}

// Hands out one page and then decides whether to confirm it. Chat items are collected and
// delivered together after the loop, while other kinds are delivered as they are met, and so
// before the page's chat messages even if they stand behind them.
void ChatClient::handleQueueDownload(const SyncDL& sync) {
    const JID queue(sync.queue());

    std::vector<std::unique_ptr<Message>> batch;
    for (int i = 0; i < sync.metaSize(); ++i) {
        const quorvel::pb::Meta& item = sync.meta(i);
        // An item that does not say its kind cannot be sorted to a handler and is passed over.
        if (!item.has_ns()) continue;
        switch (item.ns()) {
            case quorvel::pb::Meta::STATISTIC:
                handleStatistic(Statistics(item).operation());
                break;
            case quorvel::pb::Meta::CHAT: {
                auto message = std::make_unique<Message>(item);
                if (!message->messageBody()) {
                    // Never handed on half-read.
                    log(LogLevelError, "ChatClient: a chat item whose body does not parse is dropped: " +
                                           std::to_string(message->metaId()));
                    // Leaves only the switch: the rest of the page is still handled, and a dropped
                    // item does not keep the page from being confirmed.
                    break;
                }
                // The batch owns the messages and the handlers see plain pointers into it, valid
                // only until this method returns.
                batch.push_back(std::move(message));
                break;
            }
            case quorvel::pb::Meta::MUC:
                notifyMucEvent(MUCMeta(item));
                updateInteractTime();
                break;
            case quorvel::pb::Meta::ROSTER:
                notifyRosterEvent(RosterMeta(item));
                updateInteractTime();
                break;
            case quorvel::pb::Meta::CONFERENCE: {
                Conference conference(item);
                // Set before the handlers run, so that they can relate the item to the server's
                // time of the read.
                conference.setQueueReadTime(sync.serverTime());
                notifyConferenceEvent(conference);
                updateInteractTime();
                break;
            }
            default:
                break;
        }
    }
    // A page without chat items has nothing that must be stored, so it counts as committed.
    bool committed = true;
    if (!batch.empty()) {
        std::vector<Message*> messages;
        messages.reserve(batch.size());
        for (const auto& message : batch) messages.push_back(message.get());
        committed = notifyChatEvent(messages);
    }
    if (!committed) {
        // Asking for the next page (or reading the queue again) would confirm this page to the
        // server, and with it an item that is not stored. The read stays marked in flight, so no
        // read of this queue goes out on this link; the next link is sent the page again.
        log(LogLevelError, "ChatClient: a page of queue " + queue.bare() +
                               " is not confirmed: an item of it could not be stored; it is read again on the next link");
        Lock guard(queueLock_);
        // The lookup creates the mark if there is none and leaves an existing one untouched. While
        // it stands, syncQueue holds back every read of this queue with key 0; handleDisconnect
        // clears it.
        queueRequests_[queue.bare()];
        return;
    }
    // Confirmed only now, by asking for the rest: every item of the page is stored.
    if (sync.nextKey() != 0) syncQueue(queue, sync.nextKey());
    if (sync.isLast()) {
        bool readAgain = false;
        {
            Lock guard(queueLock_);
            const auto it = queueRequests_.find(queue.bare());
            if (it != queueRequests_.end()) {
                readAgain = it->second.noticedSince;
                // The mark has to go before the queue is read again: with it in place,
                // syncQueue(queue, 0) would only note the wish and send nothing.
                queueRequests_.erase(it);
            }
        }
        // A notice that came during the read may name an item the server stored after it read
        // the queue for this answer.
        if (readAgain) syncQueue(queue, 0);
    }
    log(LogLevelWarning, "ChatClient::handleSync complete");
}

// Server notices about the account end the link, each with a reason of its own that the listeners
// get through onDisconnect. Other operations are only logged.
void ChatClient::handleStatistic(int operation) {
    log(LogLevelWarning, "ChatClient::handleStatistic begin");
    switch (operation) {
        case StatisticsBody::USER_REMOVED:
            disconnect(ConnUserRemoved);
            break;
        case StatisticsBody::USER_LOGIN_ANOTHER_DEVICE:
            disconnect(ConnUserLoginAnotherDevice);
            break;
        case StatisticsBody::USER_KICKED_BY_CHANGE_PASSWORD:
            disconnect(ConnUserPasswordChanged);
            break;
        case StatisticsBody::USER_KICKED_BY_OTHER_DEVICE:
            disconnect(ConnUserKickedByOtherDevice);
            break;
        default:
            break;
    }
    log(LogLevelWarning, "ChatClient::handleStatistic complete");
}

// Decides whether a batch counts as activity for the idle clock. Only a single message that
// carries a command with one of the reserved prefixes does not; larger batches, acknowledgements
// and messages without a body do.
bool ChatClient::shouldUpdateInteractTime(const std::vector<Message*>& messages) {
    if (messages.size() != 1) return true;
    const MessageBody* body = messages.front() ? messages.front()->messageBody() : nullptr;
    if (!body || body->type() == MessageBody::READ_ACK || body->type() == MessageBody::DELIVER_ACK) return true;
    for (const MessageBodyContent* content : body->contents()) {
        if (!content || content->type() != MessageBodyContent::COMMAND) continue;
        const std::string& action = content->action();
        // An action that is just the bare prefix is no match and still counts as activity.
        if (startsWithLonger(action, COMMAND_QUORVEL_PREFIX) || startsWithLonger(action, COMMAND_QUORVEL_PREFIX2)) {
            return false;
        }
    }
    return true;
}

bool ChatClient::notifyChatEvent(const std::vector<Message*>& messages) {
    log(LogLevelWarning, "ChatClient::notifyChatEvent begin");
    if (shouldUpdateInteractTime(messages)) updateInteractTime();
    bool stored = true;
    forEachHandler(chatHandlers_, handlerLock_, [&messages, &stored](ChatHandler* handler) {
        // Every handler gets the list even after one has failed, and a single failure is enough to
        // leave the page unconfirmed. Without any handler the result is true.
        if (!handler->handleMessageList(messages, false, std::string())) stored = false;
    });
    log(LogLevelWarning, "ChatClient::notifyChatEvent complete");
    return stored;
}

void ChatClient::notifyRosterEvent(const RosterMeta& meta) {
    const RosterBody* body = meta.rosterBody();
    // A roster item without a readable body is dropped without a report.
    if (!body) return;
    if (const RosterBody::Status* status = body->status()) {
        log(LogLevelWarning, "RosterEvent: status code: " + std::to_string(status->statusCode()) + "\n" + body->toString());
    } else {
        log(LogLevelWarning, "RosterEvent: \n" + body->toString());
    }
    const auto operation = static_cast<RosterOperation>(body->operation());
    const JID from = body->from();
    const std::string& reason = body->reason();
    const std::string& version = body->rosterVersion();
    const std::vector<JID>& targets = body->to();
    // True when the event is addressed to exactly one target, the own user on another device.
    // Logged in as user u with resource r1, a target u/r2 goes to the multi-device handlers, while
    // u/r1, u without a resource, or two targets go to the roster handlers.
    const bool otherDevice = targets.size() == 1 && targets.front().userName() == jid_.userName() &&
                             !targets.front().clientResource().empty() &&
                             targets.front().clientResource() != provision_.resource();
    if (otherDevice) {
        forEachHandler(multiDevicesHandlers_, multiDevicesLock_, [&](MultiDevicesEventHandler* handler) {
            handler->handleMultiDevicesContactEvent(operation, from.userName(), version);
        });
    } else {
        forEachHandler(rosterHandlers_, handlerLock_, [&](RosterEventHandler* handler) {
            handler->handleRosterEvent(operation, from, reason, version);
        });
    }
    log(LogLevelWarning, "ChatClient::notifyRosterEvent complete");
}

void ChatClient::notifyMucEvent(const MUCMeta& meta) {
    log(LogLevelWarning, "ChatClient::notifyMucEvent begin");
    const MUCBody* body = meta.body();
    if (!body) {
        log(LogLevelWarning, "ChatClient::notifyMucEvent complete: invalid body");
        return;
    }
    const JID from = body->from();
    // Here the sender decides, not the target: a group operation made by the own user on another
    // resource is reported as a multi-device event. A sender without a resource counts as an
    // ordinary one.
    const bool otherDevice = !from.userName().empty() && from.userName() == jid_.userName() &&
                             !from.clientResource().empty() && from.clientResource() != provision_.resource();
    if (otherDevice) {
        const auto operation = static_cast<MUCBody::Operation>(body->operation());
        const std::string groupId = body->mucJid().userName();
        forEachHandler(multiDevicesHandlers_, multiDevicesLock_, [&](MultiDevicesEventHandler* handler) {
            handler->handleMultiDevicesGroupEvent(operation, groupId, body->tos(), body->isChatroom());
        });
    } else {
        forEachHandler(mucHandlers_, handlerLock_, [body](MucEventHandler* handler) { handler->handleMUCOperation(*body); });
    }
    log(LogLevelWarning, "ChatClient::notifyMucEvent complete");
}

void ChatClient::notifyConferenceEvent(const Conference& conference) {
    if (!conference.conferenceBody()) return;
    // Call handlers have their own lock, so a conference event does not wait for a chat or roster
    // handler running on another thread.
    forEachHandler(callHandlers_, callHandlerLock_,
                   [&conference](CallEventHandler* handler) { handler->handleConference(conference); });
}

// --- interaction clock ---

void ChatClient::updateInteractTime() {
    const int64_t now = platform::Clock::nowMs();
    Lock guard(interactionLock_);
    lastInteractionMs_ = now;
}

bool ChatClient::hasFreeForSeconds(int seconds) const {
    const int64_t now = platform::Clock::nowMs();
    Lock guard(interactionLock_);
    // Strictly longer: for 30 seconds, a gap of 30000 ms gives false and 30001 ms gives true. The
    // product is formed in 64 bits, since a large number of seconds times 1000 would overflow an
    // int.
    return static_cast<int64_t>(seconds) * 1000 < now - lastInteractionMs_;
}

int64_t ChatClient::msSinceInteraction() const {
    const int64_t now = platform::Clock::nowMs();
    Lock guard(interactionLock_);
    return now - lastInteractionMs_;
}

// --- registries ---

void ChatClient::registerConnectionListener(ConnectionListener* listener) {
    // The lists hold plain pointers, so a handler must be removed before it is destroyed. Removal
    // takes the lock that a running round holds, so after it returns no round on another thread
    // still uses the handler.
    addTo(connectionListeners_, listener, handlerLock_);
}
void ChatClient::removeConnectionListener(ConnectionListener* listener) {
    removeFrom(connectionListeners_, listener, handlerLock_);
}
void ChatClient::registerChatHandler(ChatHandler* handler) { addTo(chatHandlers_, handler, handlerLock_); }
void ChatClient::removeChatHandler(ChatHandler* handler) { removeFrom(chatHandlers_, handler, handlerLock_); }
void ChatClient::registerRosterHandler(RosterEventHandler* handler) { addTo(rosterHandlers_, handler, handlerLock_); }
void ChatClient::removeRosterHandler(RosterEventHandler* handler) { removeFrom(rosterHandlers_, handler, handlerLock_); }
void ChatClient::registerCallHandler(CallEventHandler* handler) { addTo(callHandlers_, handler, callHandlerLock_); }
void ChatClient::removeCallHandler(CallEventHandler* handler) { removeFrom(callHandlers_, handler, callHandlerLock_); }
void ChatClient::registerMucHandler(MucEventHandler* handler) { addTo(mucHandlers_, handler, handlerLock_); }
void ChatClient::removeMucHandler(MucEventHandler* handler) { removeFrom(mucHandlers_, handler, handlerLock_); }
void ChatClient::registerMultiDevicesHandler(MultiDevicesEventHandler* handler) {
    // Multi-device handlers are guarded by multiDevicesLock_, the same lock the roster and group
    // notifications take when they call them.
    addTo(multiDevicesHandlers_, handler, multiDevicesLock_);
}
void ChatClient::removeMultiDevicesHandler(MultiDevicesEventHandler* handler) {
    removeFrom(multiDevicesHandlers_, handler, multiDevicesLock_);
}

}  // namespace quorvel::protocol
