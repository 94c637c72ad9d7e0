#pragma once
// The chat link of the local server: a TCP listener whose connections speak length-prefixed
// envelope frames.
//
// A connection logs in with PROVISION (token or password of an account; the payload cipher is
// negotiated when the server demands it or refuses it; until then its frames are small, and it is
// closed when it has not logged in by a deadline), then asks UNREAD (also the keep-alive
// ping), reads its queue with SYNC downloads, and sends items with SYNC uploads. Every item send is
// answered with its meta id and a server id; the item is routed by its namespace (see
// setItemHandler) and, by default, stored in the queue of the user it is addressed to, whose
// logged-in devices get a NOTICE. STATISTIC verdicts (kicks, removals) end a device's session.
//
// Each connection has a reader thread (frames in, answers queued) and a writer thread (frames
// out, in queue order), so a slow peer never blocks another connection; a peer that leaves more
// than maxUnsentBytes of frames waiting does not read them and is closed.
//
// A user's queue is bounded (see Mailboxes): at its bound it retires the user's devices that are
// away and hold items back, those whose login ended (a logout, or the server ended it; away at
// once, even while their link is still open) before those whose link only dropped; an item that still does not fit is answered PLATFORM_LIMIT ("queue
// full") and goes nowhere; so is an item larger than kMaxItemBytes ("item too large"). A message
// to a group or chat room goes to every member whose queue takes it; a member whose queue is full
// misses it (logged), and its sender is answered OK for the others, or PLATFORM_LIMIT when no
// member's queue took it. A page of a queue read, and a batch of a history read, holds as many
// items as fit in a frame a client reads (kMaxFrameToClient), at least one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "keyvalue.pb.h"
#include "redud.pb.h"
#include "tools/localserver/recalls.h"
#include "tools/localserver/serverconstants.h"

namespace quorvel::localserver {

class Accounts;
class HistoryService;
class Mailboxes;
class ServerLog;

struct ChatOptions {
    std::string host = "127.0.0.1";
    int port = 0;               // 0: a free port
    bool encryption = false;    // logins must negotiate the payload cipher
    bool compression = false;   // login answers offer zlib; frames to clients are compressed
    int maxDevicesPerUser = 8;  // further logins are refused with TOO_MANY_DEVICES
    int pageSize = 20;          // items per queue download
    std::string cipherIv;       // 16 bytes
    int64_t recallLimitMs = 0;  // how long (wall ms) a sender may recall a message
    int64_t loginDeadlineMs = kDefaultLoginDeadlineMs;  // real ms a connection may stay without login
    size_t maxUnsentBytes = kDefaultMaxUnsentBytes;      // frames waiting to go out to one connection
};

// One logged-in device.
struct DeviceRecord {
    std::string resource;
    std::string deviceUuid;
    std::string deviceName;
    int connection = 0;  // number of the connection (1, 2, ... in accept order)
};

class ChatService {
public:
    // Who sent an item.
    struct Sender {
        std::string app;  // "org#app"
        std::string user;
        std::string domain;  // the domain of the sender's own address
        std::string resource;
        int connection = 0;
    };
    // Routes one item; returns the status code of the answer (Status.ErrorCode, 0 = OK). The item's
    // id is the sender's; `serverId` is the id the server gives it.
    using ItemHandler = std::function<int(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId)>;

    ChatService(ChatOptions options, Accounts& accounts, Mailboxes& mailboxes, const ServerLog& log);
    ~ChatService();
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;

    // Binds and listens; false (with a reason in `error`) when it cannot.
    bool start(std::string* error = nullptr);
    // Closes the listener and every connection.
    void stop();
    int port() const { return mPort.load(); }

    // Closes the listener and every connection but keeps the port number; resume() listens on it
    // again (a server that goes away and comes back); with `anyPortIfTaken`, a port another
    // socket took meanwhile makes it listen on a free one instead (port() tells which).
    void suspend();
    bool resume(std::string* error = nullptr, bool anyPortIfTaken = false);
    // Closes every connection from the server side without a verdict; the listener stays.
    void dropConnections();

    // Replaces the routing of one namespace (Meta.NameSpace).
    void setItemHandler(int nameSpace, ItemHandler handler);
    // The routing of one namespace; empty when it is the default one.
    ItemHandler itemHandler(int nameSpace) const;

    // A scripted answer to an item send, for tests: with `drop` no answer goes back at all; else
    // the answer carries `code` and `reason` and, unless the code is OK, the item is not routed.
    struct ScriptedAnswer {
        bool drop = false;
        int code = 0;
        std::string reason;
    };
    // Asked for every item send before routing; an empty result answers as usual. An empty
    // function removes the script.
    using AnswerScript = std::function<std::optional<ScriptedAnswer>(const Sender& sender, const quorvel::pb::Meta& item)>;
    void setAnswerScript(AnswerScript script);
    // Stores the item in the queue of the user it is addressed to and tells that user's devices;
    // NO_ROUTE for an unknown user. The default routing of CHAT, ROSTER and CONFERENCE items.
    int deliverToUser(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId);
    // The same into the queue of `user`, whoever the item is addressed to (a room's members).
    int deliverTo(const Sender& sender, const quorvel::pb::Meta& item, const std::string& user, uint64_t serverId) {
        return deliverItemTo(sender, item, serverId, user);
    }
    // Stores the item in the queue of `user` (of the sender's application) and tells that user's
    // devices; the item's own address is not looked at. NO_ROUTE for an unknown user,
    // PLATFORM_LIMIT when the user's queue is full.
    int deliverItemTo(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId, const std::string& user);
    // Stores a message to a group or chat room (the item's address names it) for each of
    // `members` but the sender, and a copy for the sender's other devices (for an online-only item
    // those online now); the message is remembered as the group's, so its recall goes to the
    // group router too. The sending device gets no copy: it stands in its queue before the answer.
    // Returns the status of the answer to the sender: OK when a member's queue took the message
    // (or no member but the sender was to have it), PLATFORM_LIMIT when every member's queue that
    // was to take it was full: then it went nowhere, the sender's other devices included.
    int deliverToMembers(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId,
                         const std::vector<std::string>& members);
    // Takes the items sent to a group or chat room before any other routing: returns true when it
    // answered the item, with the status code and reason of the answer. It is also given the
    // granted recall (a RECALL body) of a message that went to a group or chat room, whose id the
    // recall's address names. An empty function removes it.
    using GroupRouter = std::function<bool(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId,
                                           int& code, std::string& reason)>;
    void setGroupRouter(GroupRouter router);
    // Whether a one-to-one message from `from` to `to` is refused by a block (both users of
    // `app`). A refused message is answered FAIL "blocked" and goes nowhere. An empty function
    // removes it.
    using BlockCheck = std::function<bool(const std::string& app, const std::string& from, const std::string& to)>;
    void setBlockCheck(BlockCheck check);

    // Ends the sessions of the user's devices (all of them when `resource` is empty) with a
    // STATISTIC verdict of `operation`; returns how many logged-in devices were ended. The logins
    // of those devices whose link is down end too (they get no verdict). The session-end observer
    // hears of each ended device before its verdict goes out.
    int endSessions(const std::string& app, const std::string& user, const std::string& resource, int operation);
    // Told of every device whose login ends: the server ended it, or the device logged out (a
    // STATISTIC item of operation USER_LOGOUT, after which the link's frames are ignored). Not told
    // of a link that closed by itself: that device's login stands, and it may come back with it.
    // The device is given as it sent items; it is no longer among the user's devices. Runs on the
    // thread that ends the login, under no lock of the chat service. An empty function removes it.
    using SessionEndObserver = std::function<void(const Sender& device)>;
    void setSessionEndObserver(SessionEndObserver observer);

    std::vector<DeviceRecord> devices(const std::string& app, const std::string& user) const;
    // Whether a login of the user stands: a device is logged in, or a device's link closed by
    // itself (not by the server, not after a logout) and it has not come back yet. Of such
    // devices the newest kMaxStandingLoginsPerUser per user are kept.
    bool loginStands(const std::string& app, const std::string& user) const;
    // The payloads (serialized StatisticsBody) of the STATISTIC items the user's devices sent,
    // in arrival order; the newest kMaxKeptStatistics per user are kept.
    std::vector<std::string> statistics(const std::string& app, const std::string& user) const;
    // Waits (nominal milliseconds) until the user sent `count` STATISTIC items.
    bool waitForStatistics(const std::string& app, const std::string& user, size_t count, int64_t timeoutMs) const;
    // Waits (nominal milliseconds) until the user has `count` logged-in devices.
    bool waitForDevices(const std::string& app, const std::string& user, size_t count, int64_t timeoutMs) const;
    int openConnections() const;

    // A server id drawn from the queues (Mailboxes::draw): until the object ends, no device reads
    // past it, so items stored under it are not passed by a cursor that moved on meanwhile. Keep it
    // until every store under the id is done; a temporary handed to a delivering call lives until
    // that call returned. At its end the devices whose reads stopped below it are told to read
    // again. It reads as the id itself.
    class ServerKey {
    public:
        ServerKey(ChatService& chat, uint64_t value) : mChat(&chat), mValue(value) {}
        ServerKey(ServerKey&& other) noexcept : mChat(std::exchange(other.mChat, nullptr)), mValue(other.mValue) {}
        ServerKey(const ServerKey&) = delete;
        ServerKey& operator=(const ServerKey&) = delete;
        ServerKey& operator=(ServerKey&&) = delete;
        ~ServerKey();
        operator uint64_t() const { return mValue; }

    private:
        ChatService* mChat;
        uint64_t mValue;
    };
    // A new server id: rising, and unlike those of an earlier run of the server.
    ServerKey nextServerId();

    // Where relayed one-to-one messages are kept and history requests are answered from; without
    // one every history read is empty. Set before start().
    void setHistory(HistoryService* history) { mHistory = history; }
    // Delivers a command message (action and text parameters) to every device of `user`, sent by
    // `fromUser`, or by the service itself (an address with only a domain) when `fromUser` is
    // empty. Returns the status code (NO_ROUTE for an unknown user).
    int sendCommandMessage(const std::string& app, const std::string& user, const std::string& fromUser,
                           const std::string& action,
                           const std::vector<std::pair<std::string, std::string>>& params = {},
                           const std::vector<quorvel::pb::KeyValue>& ext = {});

private:
    struct Connection;

    bool listenOn(int port, std::string* error);
    // `keepPort`: the port stays bound (not listening, so connections are refused) until the
    // next listenOn; otherwise another socket of any process could be given it meanwhile, and the
    // chat service could not come back on it.
    void stopListening(bool keepPort = false);
    void acceptLoop(int listenFd);
    void readLoop(const std::shared_ptr<Connection>& connection);
    // false: close the connection.
    bool handleFrame(const std::shared_ptr<Connection>& connection, const std::string& bytes);
    bool handleLogin(const std::shared_ptr<Connection>& connection, const quorvel::pb::REdud& envelope,
                     const std::string& payload);
    void answerLogin(Connection& connection, int statusCode, const std::string& resource, bool withKey);
    void handleUnread(Connection& connection);
    void handleSync(Connection& connection, const std::string& body);
    void handleSend(Connection& connection, const quorvel::pb::CommSyncUL& upload);
    void handleQueueRead(Connection& connection, const quorvel::pb::CommSyncUL& upload);
    int route(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId);
    // A one-to-one message whose receiver blocked its sender (or the other way round, both ways):
    // the refusal's code and reason. False when the item is not refused.
    bool refusedAsBlocked(const Sender& sender, const quorvel::pb::Meta& item, int& code, std::string& reason);
    // A CHAT item that withdraws a message: the verdict, and the recall relayed when granted, to
    // the user or to the group the message went to. False when the item is no recall.
    bool handleRecall(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId, int& code,
                      std::string& reason);
    void sendVerdict(Connection& connection, int operation);
    // Tells the session-end observer of the devices whose logins ended.
    void reportEndedSessions(const std::vector<Sender>& ended);
    // Tells the queue that the login of the connection's attachment ended (see Mailboxes::endLogin).
    void endLoginInQueue(Connection& connection);
    // The device of the connection logs out: its login ends; false when it was not logged in.
    bool logOut(Connection& connection);
    // The history answer to a history request.
    void answerHistory(const Sender& me, const quorvel::pb::CommSyncUL& upload, quorvel::pb::CommSyncDL& answer);
    // A copy of a chat item the sender sent to another user, for the sender's other devices.
    void relayToOwnDevices(const Sender& sender, const quorvel::pb::Meta& item, uint64_t serverId);
    // Stores `copy` in the user's queue (for the online devices only with `onlineOnly`) and tells
    // the user's devices; false when the queue refused it.
    bool storeAndNotify(const std::string& app, const std::string& user, uint64_t key, const quorvel::pb::Meta& copy,
                        bool onlineOnly);
    // Mailboxes::store, with a line for each device the store retired to make room.
    bool storeItem(const std::string& app, const std::string& user, uint64_t key, const quorvel::pb::Meta& copy,
                   const std::vector<std::string>& onlyFor);
    // Builds the envelope around `body` (enciphered and compressed as the link is set up, except
    // PROVISION) and queues the frame.
    void sendCommand(Connection& connection, int command, const std::string& body);
    // Ends a drawn server id and sends a NOTICE to the devices whose reads stopped below it.
    void releaseServerId(uint64_t key);
    void unregister(Connection& connection);
    void reapFinished();

    const ChatOptions mOptions;
    Accounts& mAccounts;
    Mailboxes& mMailboxes;
    const ServerLog& mLog;

    std::atomic<int> mPort{0};
    std::atomic<bool> mStopping{false};

    std::mutex mListenMutex;  // guards the listener and its thread
    int mListenFd = -1;
    int mReservedFd = -1;  // the bound, not listening socket of a suspension
    std::atomic<bool> mAcceptStop{false};
    std::thread mAcceptThread;

    // Server ids of items routed, by (app, sender, sending device, item id), oldest first in
    // mSendOrder; the lock is held across the lookup and the routing, so one item is routed once.
    // An item id is the sending device's own: another device of the user (or another session that
    // happens to reuse an id) sends a new item, never a re-send.
    using SendKey = std::tuple<std::string, std::string, std::string, uint64_t>;
    std::mutex mSendsMutex;
    std::map<SendKey, uint64_t> mSends;
    std::vector<SendKey> mSendOrder;
    size_t mSendOrderStart = 0;

    mutable std::mutex mMutex;  // guards everything below
    mutable std::condition_variable mChanged;
    int mNextConnectionId = 1;
    std::vector<std::shared_ptr<Connection>> mConnections;
    // Logged-in connections by (app, user).
    std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<Connection>>> mSessions;
    // Devices whose link closed by itself while logged in, by (app, user): their logins stand
    // until they log in again or the server ends them. Oldest first.
    std::map<std::pair<std::string, std::string>, std::vector<Sender>> mStandingLogins;
    // The resource a device (by its uuid) got at its last login, so it keeps it.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> mDeviceResources;
    std::map<int, ItemHandler> mHandlers;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> mStatistics;
    AnswerScript mAnswerScript;
    GroupRouter mGroupRouter;
    BlockCheck mBlockCheck;
    SessionEndObserver mSessionEndObserver;
    RecallLedger mRecalls;
    uint64_t mNextResource = 1;
    HistoryService* mHistory = nullptr;
};

}  // namespace quorvel::localserver
