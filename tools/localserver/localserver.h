#pragma once
// The local server: plays the service on loopback for tests and examples.
//
// One object runs the server list and the REST account calls over HTTP (httpservice.h), the chat
// file store on the same HTTP server (fileservice.h) and the chat link over TCP (chatservice.h),
// over users, tokens and queues kept in memory. Ports given as 0
// are picked free; the ports in use are reported once start() returns. Every event is logged as one
// line (stdout unless a sink is given); passwords, tokens and keys never are.
//
// A client reaches it either through the server list (server-list host = hostPort()) or as a
// private deployment (chat server host():chatPort(), REST server restUrl()).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/localserver/chatservice.h"
#include "tools/localserver/serverlog.h"

namespace quorvel::localserver {

class Accounts;
class CallService;
class ConfService;
class ConfRestService;
class ChatroomService;
class FileService;
class GroupService;
class HistoryService;
class HttpService;
class LoggerService;
class Mailboxes;
class PushService;
class RosterService;

struct LocalServerOptions {
    std::string host = "127.0.0.1";  // IPv4 address both listeners bind
    std::string advertisedHost;      // host named in the server list; empty: `host`
    int httpPort = 0;                // server list and REST; 0 picks a free port
    int chatPort = 0;                // chat link; 0 picks a free port
    int mediaPort = 0;               // conference media endpoint (WebSocket); 0 picks a free port
    bool encryption = false;         // the chat link requires the payload cipher
    bool compression = false;        // the chat link offers zlib
    int maxDevicesPerUser;           // logins beyond it are refused
    int pageSize;                    // items per queue download
    size_t maxQueueItems;            // items one user's queue holds
    int64_t tokenLifetimeMs;         // nominal milliseconds
    std::string cipherIv;            // the payload cipher's IV (16 bytes)
    int64_t recallLimitMs;           // how long (wall ms) a sender may recall a message
    int historyBatchSize;            // messages per history answer
    int64_t loginDeadlineMs;         // real ms a chat connection may stay without a login
    size_t maxUnsentBytes;           // frames that may wait to go out to one chat connection
    int httpReadTimeoutSec;          // real seconds one REST read waits for the client's bytes
    ServerLog::Sink logSink;         // empty: stdout

    LocalServerOptions();
};

class LocalServer {
public:
    explicit LocalServer(LocalServerOptions options = LocalServerOptions());
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Starts both listeners; false (and a reason in `error`) when one cannot listen.
    bool start(std::string* error = nullptr);
    void stop();

    const std::string& host() const { return mOptions.host; }
    int httpPort() const;
    int chatPort() const;
    // "host:httpPort": what a client takes as its server-list host.
    std::string hostPort() const;
    // "http://host:httpPort/quorvel/server.json".
    std::string serverListUrl() const;
    // "http://host:httpPort": the REST server of a private deployment.
    std::string restUrl() const;
    // The RSA public key (PEM) of the payload cipher.
    const std::string& publicKey() const;

    // --- accounts (`app` is "org#app") ---
    bool createAccount(const std::string& app, const std::string& user, const std::string& password);
    // Changes the password; the user's devices are logged out (USER_KICKED_BY_CHANGE_PASSWORD).
    bool changePassword(const std::string& app, const std::string& user, const std::string& password);
    // Removes the user; its devices are logged out (USER_REMOVED).
    bool removeUser(const std::string& app, const std::string& user);
    // Logs one device (or all with an empty resource) out with a STATISTIC verdict; returns how many.
    int endSessions(const std::string& app, const std::string& user, const std::string& resource, int operation);

    // --- what is going on ---
    std::vector<DeviceRecord> devices(const std::string& app, const std::string& user) const;
    bool waitForDevices(const std::string& app, const std::string& user, size_t count, int64_t timeoutMs) const;
    size_t queuedItems(const std::string& app, const std::string& user) const;

    // --- faults ---
    // Closes every chat connection from the server side; the listener stays.
    void dropConnections();
    // The chat server goes away (listener and connections closed) and comes back on the same port
    // (with `anyPortIfTaken`, on a free one when the port cannot be had again; see chatPort()).
    void suspendChat();
    bool resumeChat(std::string* error = nullptr, bool anyPortIfTaken = false);

    // The parts, for features built on them.
    ChatService& chat() { return *mChat; }
    HttpService& http() { return *mHttp; }
    GroupService& groups() { return *mGroups; }
    Accounts& accounts() { return *mAccounts; }
    Mailboxes& mailboxes() { return *mMailboxes; }
    CallService& call() { return *mCall; }
    // The conference media endpoint; the conference tickets name it.
    ConfService& conf() { return *mConf; }
    // Conference administration over REST, acting on the media endpoint.
    ConfRestService& confRest() { return *mConfRest; }
    RosterService& rosters() { return *mRosters; }
    FileService& files() { return *mFiles; }
    ChatroomService& chatrooms() { return *mChatrooms; }
    PushService& push() { return *mPush; }
    HistoryService& history() { return *mHistory; }
    LoggerService& logger() { return *mLogger; }

private:
    const LocalServerOptions mOptions;
    ServerLog mLog;
    std::unique_ptr<Accounts> mAccounts;
    std::unique_ptr<Mailboxes> mMailboxes;
    std::unique_ptr<ChatService> mChat;
    std::unique_ptr<HttpService> mHttp;
    std::unique_ptr<GroupService> mGroups;
    std::unique_ptr<CallService> mCall;
    std::unique_ptr<ConfService> mConf;
    std::unique_ptr<ConfRestService> mConfRest;
    std::unique_ptr<RosterService> mRosters;
    std::unique_ptr<FileService> mFiles;
    std::unique_ptr<ChatroomService> mChatrooms;
    std::unique_ptr<PushService> mPush;
    std::unique_ptr<HistoryService> mHistory;
    std::unique_ptr<LoggerService> mLogger;
    bool mStarted = false;
};

}  // namespace quorvel::localserver
