#pragma once
// The protocol session on the chat link: owns the TCP connection, the frame parser and the
// compressor; logs in with a PROVISION exchange (payload cipher negotiation and redirects
// included), reads the server's queues, sends items and routes every received item and answer to
// the handler registered for it.
//
// Threads: connect, the receive slices and everything the parser dispatches run on the owner's
// receive worker. Items and pings are sent from any thread; a write that fails reports the
// disconnect on that sending thread. The settings (server, keys, cipher handler) are written by
// the owner while no connect runs; the identity and credentials may be set or cleared from any
// thread (they are guarded while a login frame is built from them).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/commandhandler.h"
#include "protocol/compression.h"
#include "protocol/connectionerror.h"
#include "protocol/cryptohandler.h"
#include "protocol/handlers.h"
#include "protocol/jid.h"
#include "protocol/logsink.h"
#include "protocol/meta.h"
#include "protocol/mutex.h"
#include "protocol/frameparser.h"
#include "protocol/provision.h"
#include "protocol/rosterbody.h"
#include "protocol/tcpconnection.h"

namespace quorvel::protocol {

class MUCMeta;
class RosterMeta;
class Conference;
class REdud;

class ChatClient : public ConnectionDataHandler, public CommandHandler {
public:
    ChatClient();
    ~ChatClient() override;
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // --- settings ---

    // A new identity with a token; the password of an earlier identity is forgotten.
    void setJid(const JID& jid, const std::string& token);
    // A new identity with a password; the token of an earlier identity is forgotten.
    void setPassword(const JID& jid, const std::string& password);
    // Forgets the token and the password, also in the login provision, and ends the session
    // (logout): a login answer that still arrives is ignored until a new identity is set.
    void clearCredentials();
    // Logout, in two steps. endSession() (any thread) ends the session at once: a login answer
    // that still arrives is ignored. It returns the credentials' number, which
    // clearCredentialsOf() takes on the connection queue after the disconnect: it forgets the
    // credentials unless a new identity was set meanwhile (the next login).
    uint64_t endSession();
    void clearCredentialsOf(uint64_t credentialsNumber);
    // Port -1 lets the connection use its fallback port.
    void setServer(const std::string& host, int port);
    void setResouce(const std::string& resource);
    void setDeviceID(unsigned int deviceId);
    // Not owned; null turns payload encryption off.
    void setCryptoHandler(CryptoHandler* handler);
    void setEncryptPublicKey(const std::string& key);
    std::string getEncryptPublicKey() const;
    void setEncryptType(EncryptType type);
    EncryptType getEncryptType() const;
    // Whether the next login goes under the payload cipher: a cipher handler, a server public key
    // and an encrypt type of 1 or more.
    bool payloadCipherOn() const;
    // A login that carries a password goes out only under the payload cipher, unless this is
    // set (an explicit choice of the application, off by default).
    void setPlainPasswordAllowed(bool allowed) { plainPasswordAllowed_.store(allowed); }
    // The login request, for the owner to fill before any link runs; later, only through the
    // calls below (the link and a logout write it on other threads).
    Provision& provision() { return provision_; }
    // The login request's manual-login mark (any thread).
    void setManualLogin(bool manual);
    // The resource the server gave at the last accepted login (any thread).
    std::string loginResource() const;
    LogSink& logSink() { return logSink_; }

    const JID& jid() const { return jid_; }
    bool hasToken() const;
    bool hasPassword() const;
    const std::string& serverHost() const { return serverHost_; }
    int serverPort() const { return serverPort_; }
    bool isLoggedIn() const { return loggedIn_.load(); }
    // State of the connection (0 closed, 1 connecting, 2 open).
    int connectionState() const;
    // Numbers the links: counts up when a link is made, before its login goes out. An item
    // written now goes out on the link of this number (or fails with it).
    uint64_t linkNumber() const { return linkNumber_.load(); }

    // --- link ---

    // Connects and sends the login. False on an empty host, a failed connect (the listeners have
    // been told) or a login that could not be sent. True at once when a connection is already
    // open or opening. With `blocking` the receive loop then runs on this thread until it ends.
    // `timeout` in seconds per address (-1: the connection's default).
    bool connect(bool blocking, int timeout);
    // Ends the link for `reason`; listeners are told unless the reason is ConnClosedByClient.
    void disconnect(ConnectionError reason);
    // One receive slice, `timeout` in microseconds. It holds no lock while it waits and ends
    // early on wakeReceive(), on a disconnect and on shutdownLink().
    ConnectionError recv(int timeout);
    // Ends a receive slice's wait in progress (or the next one) as if its time had run out, so
    // that work queued behind it runs at once.
    void wakeReceive();
    // Stops receiving and shuts the socket down from the calling thread; the link is closed by
    // the next disconnect. No listener is told.
    void shutdownLink();
    // An empty unread query; its answer is the pong.
    void sendPing();
    // A PROVISION frame. With `login` the identity, the credentials and the session key go with
    // it; false when the frame could not be built or written.
    bool send(Provision& provision, bool login);

    // --- items ---

    // Sends one item. With a handler, the answer with this item's id goes to it (`tag` negative:
    // the one-argument handleSync). With `erase` the entry ends with its first answer. False when
    // the frame could not be built or written; the entry stays either way, for the sender to
    // remove (removePendingAnswer) when it stops waiting. Entries nobody collects are dropped
    // kPendingAnswerMaxAgeMs after their send.
    bool send(Meta& meta, SyncTrackHandler* handler, int tag, bool erase);
    // Sends items that wait for no answer, each in a frame of its own, all frames with one write.
    // An item whose frame cannot be built is left out (and logged). The number of items written;
    // 0 when the write failed.
    size_t sendUnanswered(const std::vector<Meta*>& metas);
    // A history roaming request for the queue of the meta's `to`.
    bool send(Meta& meta, unsigned long long key, unsigned long long lastFullRoamKey,
              SyncTrackHandler* handler, int tag, bool erase);
    // A contact operation to the given addresses. A non-zero `metaId` is the item's id (a sender
    // that must file its wait under the id before the item goes out takes one from
    // Meta::generateId()); 0 gives a fresh one.
    bool rosterOp(const std::vector<JID>& to, RosterOperation op, std::string reason, SyncTrackHandler* handler,
                  int tag, bool biDirection, bool erase, unsigned long long metaId = 0);
    // Drops every pending answer of the handler.
    void removeSyncHandler(SyncTrackHandler* handler);
    // Drops the pending answer of one item when it belongs to `handler`; a sender calls it when
    // its wait for that answer ends without one. True when an entry was removed.
    bool removePendingAnswer(unsigned long long metaId, SyncTrackHandler* handler);
    // Number of pending answers (diagnostics and tests).
    size_t pendingAnswerCount() const;

    // Requests a queue from a key (0: from the start; throttled while the queue is being read).
    void syncQueue(const JID& queue, unsigned long long key);

    // Interaction clock: true when more than `seconds` have passed since the last interaction
    // (before the first one: since the session was made).
    bool hasFreeForSeconds(int seconds) const;
    // Milliseconds since the last interaction (the same clock).
    int64_t msSinceInteraction() const;
    void updateInteractTime();

    // --- registries (a null pointer is ignored; removing drops every equal entry) ---

    void registerConnectionListener(ConnectionListener* listener);
    void removeConnectionListener(ConnectionListener* listener);
    void registerChatHandler(ChatHandler* handler);
    void removeChatHandler(ChatHandler* handler);
    void registerRosterHandler(RosterEventHandler* handler);
    void removeRosterHandler(RosterEventHandler* handler);
    void registerCallHandler(CallEventHandler* handler);
    void removeCallHandler(CallEventHandler* handler);
    void registerMucHandler(MucEventHandler* handler);
    void removeMucHandler(MucEventHandler* handler);
    void registerMultiDevicesHandler(MultiDevicesEventHandler* handler);
    void removeMultiDevicesHandler(MultiDevicesEventHandler* handler);

    // --- ConnectionDataHandler ---

    void handleReceivedData(const ConnectionBase* connection, const std::string& data) override;
    void handleConnect(const ConnectionBase* connection) override;
    void handleDisconnect(const ConnectionBase* connection, ConnectionError reason) override;

    // --- CommandHandler ---

    void handleSync(const SyncDL& sync) override;
    void handleUnread(const UnreadDL& unread) override;
    void handleNotice(const Notice& notice) override;
    void handleProvision(const Provision& provision) override;
    void handleParseFailure(ConnectionError error) override;
    void handleDebugString(const std::string& text) override;
    bool wantsDebugString() const override;

    // --- routing steps ---

    void handleStatistic(int operation);
    // True when every chat handler stored what it must keep of the items (a handler that could
    // not store one returns false: the page is then not confirmed).
    bool notifyChatEvent(const std::vector<Message*>& messages);
    void notifyRosterEvent(const RosterMeta& meta);
    void notifyMucEvent(const MUCMeta& meta);
    void notifyConferenceEvent(const Conference& conference);
    // False only for a lone internal command message.
    static bool shouldUpdateInteractTime(const std::vector<Message*>& messages);

private:
    struct PendingAnswer {
        SyncTrackHandler* handler = nullptr;
        int tag = -1;
        bool erase = false;
        int64_t sentMs = 0;
        uint64_t serial = 0;
    };

    void log(LogLevel level, const std::string& text) const;
    // Logs "SEND:" with the dump of `payload` (rendered only when debug dumps are wanted),
    // serializes and writes the frame. False when the frame could not be built (nothing is
    // written) or the write failed.
    bool writeFrame(REdud& envelope, const BaseNode& payload);
    void handleEncryptionAnswer(const Provision& answer, int code);
    void redirect(const Status& status);
    void setLoginCompressType(Provision::CompressType type);
    void clearProvisionCredentials();
    void addPending(unsigned long long metaId, SyncTrackHandler* handler, int tag, bool erase);
    void handleAnswer(const SyncDL& sync);
    void handleQueueDownload(const SyncDL& sync);

    template <class T>
    static void addTo(std::vector<T*>& list, T* item, util::Mutex& lock);
    template <class T>
    static void removeFrom(std::vector<T*>& list, T* item, util::Mutex& lock);

    std::unique_ptr<ConnectionBase> connection_;
    std::unique_ptr<CompressionBase> compressor_;
    std::atomic<int> loginAttemptsLeft_;
    std::string serverPublicKey_;
    std::atomic<int> encryptType_{ENCRYPT_NONE};
    std::atomic<bool> plainPasswordAllowed_{false};
    CryptoHandler* cryptoHandler_ = nullptr;
    // Guards jid_, token_, password_, credentialsNumber_ and provision_ (the login thread writes
    // its answer's fields while a logout clears the credentials).
    mutable util::Mutex credentialsLock_;
    // Counts identities set: a queued clear of a logout spares the next login's credentials.
    uint64_t credentialsNumber_ = 0;
    // False from a logout until the next identity is set: login answers are ignored meanwhile.
    std::atomic<bool> sessionOpen_{true};
    JID jid_;
    std::string token_;
    std::string password_;
    std::string serverHost_;
    int serverPort_ = -1;
    LogSink logSink_;
    bool blockingConnect_ = false;
    std::atomic<bool> loggedIn_{false};
    std::atomic<uint64_t> linkNumber_{0};
    unsigned int deviceId_ = 0;
    Provision provision_;
    // The login provision's compress type, for senders on other threads.
    std::atomic<int> compressType_{Provision::COMPRESS_NONE};
    Parser parser_;

    util::Mutex handlerLock_;
    std::map<unsigned long long, PendingAnswer> pendingAnswers_;
    mutable util::Mutex pendingLock_;
    uint64_t pendingSerial_ = 0;
    int64_t lastSweepMs_ = 0;
    std::vector<ConnectionListener*> connectionListeners_;
    std::vector<ChatHandler*> chatHandlers_;
    std::vector<RosterEventHandler*> rosterHandlers_;
    util::Mutex callHandlerLock_;
    std::vector<CallEventHandler*> callHandlers_;
    std::vector<MucEventHandler*> mucHandlers_;
    util::Mutex multiDevicesLock_;
    std::vector<MultiDevicesEventHandler*> multiDevicesHandlers_;
    // A queue being read: whether a notice came meanwhile (its item may have missed the read in
    // flight, so the queue is read again at its end). While a read is in flight no full read of
    // the queue goes out: the server takes a full read as confirming every page it sent, also a
    // page still on its way that the client has not stored yet.
    struct QueueRead {
        bool noticedSince = false;
    };
    // Bare queue address -> the read in flight.
    std::map<std::string, QueueRead> queueRequests_;
    util::Mutex queueLock_;
    // Nominal time (ms) of the last interaction; the construction before the first.
    int64_t lastInteractionMs_ = 0;
    mutable util::Mutex interactionLock_;
};

}  // namespace quorvel::protocol
