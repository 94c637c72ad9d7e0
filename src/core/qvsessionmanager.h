#pragma once
// The session manager owns the chat connection of the core: the protocol session, the one-thread
// "ConnectionTaskQueue" on which every connect, receive slice and queued disconnect runs (and so
// the whole inbound road), and the lone "CallbackTaskQueue" thread on which every outward
// connection event of the core is delivered.
//
// It turns the asynchronous connect and login exchange into a blocking login that returns an
// error record, keeps the login state (0 logged out, 1 logging in, 2 logged in) and the connect
// state (0 disconnected, 1 connecting, 2 connected), maps every loss of the link to a public code,
// reconnects with a randomised back-off or forces a logout, runs the short-connection mode,
// creates accounts and runs the service check.
//
// Locks, outermost first: the login lock (login, logout, the service check's login step,
// reconnect, disableServing, network changes); then the leaf locks of the login
// state, the connect state and the waits. Listener calls run on the callback thread under the
// listener set's lock. Nothing that runs on the reconnect timer or the connection queue waits for
// the login lock while the login lock's holder may be waiting for them: cancelling the reconnect
// timer never waits for its work, forced logouts give up when their session has ended, and a
// redirect or a short-connection pause is applied by a task that checks the session instead of
// taking the login lock. Server-list downloads of the reconnects run on "ServerListTaskQueue".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/handlers.h"
#include "protocol/logsink.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvconnectionlistener.h"
#include "src/core/qvdnsmanager.h"
#include "src/runtime/qverror.h"
#include "src/core/qvmanagerbase.h"
#include "src/core/qvsessiontoken.h"
#include "src/core/qvnetworklistener.h"
#include "src/runtime/qvstlbase.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

namespace protocol {
class ChatClient;
class CryptoHandler;
}

class QVConfigManager;
class QVTimer;

// Put in front of a token in the password field of the login, so the server reads it as a token.
inline constexpr const char* TOKEN_PREFIX = "$t$";
// Key of the ping waits.
inline constexpr const char* PING_PONG_IDENTIFIER = "PING_PONG_IDENTIFIER*";
// Members of a REST error answer.
inline constexpr const char* ATTR_ERROR = "error";
inline constexpr const char* ATTR_ERROR_DESC = "error_description";
// The REST server's error description for an exceeded service limit (compared as a whole).
inline constexpr const char* ATTR_ERROR_EXCEED_SERVICE_LIMIT = "Exceed the service limit";

class QVSessionManager : public protocol::ConnectionListener, public protocol::LogHandler, public QVManagerBase {
public:
    enum LoginType : int { LOGIN_PASSWORD = 0, LOGIN_TOKEN = 1 };
    // Outcome of waitConnectToServer.
    enum QVConnectResult : int {
        CONNECT_CONNECTED = 0,
        CONNECT_DISCONNECTED = 1,
        CONNECT_TIMEOUT = 2,
        CONNECT_LOGGED_OUT = 3,
    };

    explicit QVSessionManager(std::shared_ptr<QVConfigManager> configManager);
    ~QVSessionManager() override;
    QVSessionManager(const QVSessionManager&) = delete;
    QVSessionManager& operator=(const QVSessionManager&) = delete;

    // --- protocol::ConnectionListener (connection queue; onDisconnect also a failing sender) ---
    void onConnect() override;
    void onDisconnect(protocol::ConnectionError reason) override;
    void onTLSConnect(const protocol::CertInfo& info) override;
    void onPong() override;
    void onRedirect(const std::string& host, int port) override;
    // --- protocol::LogHandler ---
    void handleLog(protocol::LogLevel level, protocol::LogArea area, const std::string& text) override;
    // Debug lines (frame dumps among them) only while the log's level is debug; the others are
    // always written.
    bool writesLevel(protocol::LogLevel level) const override;
    // The network became available, changed or went away.
    virtual void onNetworkChanged(QVNetworkListener::QVNetworkType type, bool changed);
    // --- QVManagerBase ---
    void onInit() override;
    // Stops receiving and cancels the reconnect timer.
    void onDestroy() override;

    // Drops every task waiting on the callback thread and the connection queue (waits for a
    // running one).
    void clearTasksBeforeDestroy();

    // --- listeners (held once each, called in address order on the callback thread) ---
    void addConnectionListener(QVConnectionListener* listener);
    void removeConnectionListener(QVConnectionListener* listener);

    // --- login and accounts (block the caller; never call them on the session's own threads) ---
    std::shared_ptr<QVError> login(const std::string& user, const std::string& secret, LoginType type);
    std::shared_ptr<QVError> login(const std::string& user, const std::string& secret, LoginType type,
                                   bool autoLogin);
    // `type`: false password, true token.
    std::shared_ptr<QVError> autoLogin(const std::string& user, const std::string& secret, bool type);
    void logout();
    // An explicit login or logout overtakes the automatic login of start-up: that login's wait
    // for the server's answer ends at once, and one that has not begun to wait does not wait (it
    // then returns as it does without an answer, and its caller ends it). Takes no login lock.
    void abandonAutoLogin();
    // Runs at the start of every logout (forced ones included) while the link is still up, so
    // that the call manager can end the current call and tell the peer. Its argument is false
    // when the logout runs on the connection's own queue (a forced logout), where no answer of
    // the server can arrive while the hook waits. Null removes it; the removal waits for a run
    // in progress.
    void setBeforeLogoutHook(std::function<void(bool mayWaitForServer)> hook);
    // Runs on a login's own thread once its connect is on its way, before the login waits for
    // the server's answer: work the login needs anyway goes there instead of after the answer.
    // It must not wait for the session. Null removes it.
    void setWhileLoginWaits(std::function<void()> work);
    std::shared_ptr<QVError> createAccount(const std::string& user, const std::string& password);
    std::shared_ptr<QVError> check(std::string user, std::string password, QVChatConfigs::CheckType step);

    // --- state ---
    int loginState() const;
    // True while the session is still logged in but the server has ended it (a kick, a removal,
    // a password change, serving disabled): its logout is on its way to the connection queue.
    bool endedByServer() const;
    // Logs out now a session that the server has ended (what its queued logout would do), so
    // that a login made meanwhile is a login of its own and not the ended session's. Returns
    // whether it logged out. Blocks like `logout`.
    bool logoutEndedSession();
    int connectState() const;
    // The application layer's network type while its source is valid, else the last reported one.
    int networkType() const;
    // The gate of every request of the managers: logged in (201), a network (300), connected.
    bool checkSessionStatusValid(QVError& error);
    // True when connected; otherwise reconnects when disconnected and waits, at most
    // kCheckConnectWaitMs, for the connection: 201 when the session logs out meanwhile, 300 when
    // the connection is lost again or the time runs out.
    bool checkConnect(QVError& error);
    // Waits for the connection for `seconds` (0 or less: no limit). A connection that is up when
    // the wait starts counts.
    QVConnectResult waitConnectToServer(int seconds);
    // How many times the link has come up so far in this manager's life.
    uint64_t linksUp() const;
    // Waits (at most `ms` nominal) for a link that came up after `linksUp` was read: connected,
    // logged out, or a time-out.
    QVConnectResult waitLinkUpAfter(uint64_t linksUp, int64_t ms);
    // Wakes the waiters of waitConnectToServer and checkConnect with a result.
    void notifyConnectResult(QVConnectResult result);

    // --- connection ---
    // Queues a connect; `reconnecting` selects the short connect time-out.
    void doConnect(bool reconnecting);
    // Stops receiving and marks the connection closed, queued or on the calling thread.
    void doDisconnect(bool queued);
    // A queued doDisconnect when not disconnected.
    void disconnect();
    // Ends the receive loop and closes the socket without reporting a disconnect.
    void stopReceive();
    // One receive slice (connection queue).
    void startReceive();
    // Cancels a pending reconnect; never waits for one that is running.
    void cancelReconnectschedule();
    void sendPing();
    // Sends a ping; with `wait`, true only when the pong arrives within `ms` milliseconds.
    bool sendPing(bool wait, long ms);
    // Reports presence (only when connected).
    void setPresence(long chatTime, const std::string& location);

    // --- reconnects ---
    void reconnect();
    void reconnect(const QVDNSManager::Host& host);
    // Short connection: closes an idle connection now and reopens it after `delaySeconds`.
    void delayConnect(int idleSeconds, int delaySeconds);
    // The server disabled the service: reports 305 and logs out.
    void disableServing();
    // Posts a connection event to the callback thread.
    void notifyStateChange(QVError::QVErrorCode code);
    // The next back-off delay in milliseconds (advances the attempt counter).
    int getDelayedTime();

    // --- parts ---
    // The payload cipher of the chat link; the session keeps it as long as its protocol session
    // may use it. Null turns the cipher off.
    void setCryptoHandler(std::shared_ptr<protocol::CryptoHandler> handler);
    // The owner of the protocol session (the contact manager is handed it).
    std::unique_ptr<protocol::ChatClient>& chatClientOwner() { return mChatClient; }
    protocol::ChatClient* chatClient() const { return mChatClient.get(); }
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> callbackThread() const { return mCallbackThread; }
    std::shared_ptr<QVTaskQueue> connectionQueue() const { return mConnectionQueue; }
    // Runs `work` on the connection queue next: a receive slice waiting for data gives way.
    void runOnConnectionQueue(std::function<void()> work) { postConnectionTask(std::move(work)); }
    std::shared_ptr<QVConfigManager> configManager() const { return mConfigManager; }
    // Duration of the last session login (ms).
    long long imLoginTime() const { return mIMLoginTime.load(); }
    // Back-off delays computed since the last reset, minus one.
    int attemptCount() const { return mAttempts.load(); }
    // Tests: runs on the login's thread after the login answer came and before the session counts
    // as logged in.
    void setLoginAnsweredHookForTesting(std::function<void()> hook) { mLoginAnsweredHook = std::move(hook); }
    // Tests: runs on the connection queue at the start (false) and at the end (true) of each
    // queued logout of a session the server ended.
    void setForcedLogoutHookForTesting(std::function<void(bool ended)> hook) { mForcedLogoutHook = std::move(hook); }
    // Runs on the login's thread each time a password or token login completes, once the session
    // counts as logged in (what the connection thread did before that moment may have waited for
    // it); an empty handler clears it.
    void setLoginCompletedHandler(std::function<void()> handler);
    std::string currentUser() const;

    // --- the session token (handed out by the core client at login, ended at logout) ---
    void setSessionToken(std::shared_ptr<QVSessionToken> token);
    // The token of the current login; null between a logout and the next login.
    std::shared_ptr<QVSessionToken> sessionToken() const;

private:
    using Work = std::function<void()>;

    // The pending login of one login or service check: answered by onConnect, cancelled with a
    // code by a loss, the watchdog or a logout. The outcome is kept, so one that comes before the
    // waiter starts to wait is not lost.
    struct LoginWait {
        uint64_t id = 0;
        std::string user;
        bool active = false;  // a login is waiting (or about to) for this outcome
        bool automatic = false;  // the automatic login's
        bool done = false;
        int outcome = 0;  // 0 answered, 2 cancelled
        int code = 0;
    };

    void setLoginState(int state);
    void setConnectState(int state);
    void postConnectResult(QVConnectResult result);
    QVConnectResult waitConnectResult(uint64_t sinceResult, int64_t ms);

    // `automatic`: the wait of an automatic login, which abandonAutoLogin ends.
    uint64_t armLoginWait(const std::string& user, bool automatic = false);
    // 0 answered, 1 timed out, 2 cancelled; `code` receives the canceller's code.
    int waitLogin(uint64_t id, int& code, long ms);
    bool answerLoginWait(const std::string& user);
    bool cancelLoginWait(const std::string& user, int code);
    bool isLoginWaiting(const std::string& user);

    void connectTask(bool reconnecting);
    // One receive slice of chain `chain`; queues the next one while the link is open.
    void receiveSlice(uint64_t chain);
    // Length of the next receive slice in microseconds: until the nearest deadline that a slice
    // looks at (the login watchdog, the idle time of a short connection), at most
    // kSessionIdleReceiveSliceMs. Work posted to the connection queue ends a slice early.
    int receiveSliceUs() const;
    // Queues `work` on the connection queue and, with `wakeReceive`, ends the wait of a receive
    // slice in progress so that the work runs at once.
    void postConnectionTask(Work work, bool wakeReceive = true);
    void postServerListTask(Work work);
    void setCredentialsWithToken(const std::string& token);
    bool isPrivateSetup() const;
    bool inShortConnectionState() const;
    void clearLogin();

    void scheduleReconnect(bool updateServer, bool updateToken);
    // Arms the reconnect timer; when it fires, `work` runs on the connection queue unless the
    // reconnect was cancelled or re-armed meanwhile.
    void delayReconnect(Work work, int delayMs);
    void doReconnect(bool updateToken);
    // The server ended the session for `code`: the listeners hear it, and the session is logged
    // out from the connection queue, unless that session has ended meanwhile.
    void forcedLogout(QVError::QVErrorCode code);
    // A logout whose before-logout hook is told that no answer of the server can come.
    void logoutWithoutServer();

    std::shared_ptr<QVConfigManager> mConfigManager;
    std::shared_ptr<QVTaskQueue> mConnectionQueue;
    // Server-list downloads of the reconnects (the refresh after a connect time-out, the host
    // choice that may download a list that ran out): they may take minutes.
    std::shared_ptr<QVTaskQueue> mServerListQueue;
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> mCallbackThread;
    // Declared before the protocol session, which holds it by plain pointer: it goes after it.
    std::shared_ptr<protocol::CryptoHandler> mCryptoHandler;
    std::unique_ptr<protocol::ChatClient> mChatClient;
    QVSet<QVConnectionListener*> mListeners;

    std::mutex mTimerMutex;
    std::unique_ptr<QVTimer> mReconnectTimer;
    // Bumped by every arming and cancel of the reconnect timer; stale timer work does nothing.
    std::atomic<uint64_t> mReconnectGeneration{0};
    // Bumped by every login, service-check login and logout; a forced logout belongs to one.
    std::atomic<uint64_t> mSessionGeneration{0};

    std::atomic<int> mAttempts{-1};
    std::atomic<int> mDnsRefreshCount{0};
    std::atomic<bool> mReceiving{false};
    // Bumped by every connect that starts receiving; slices of an older chain end.
    std::atomic<uint64_t> mReceiveChain{0};
    std::atomic<int64_t> mConnectStartMs{-1};
    std::atomic<long long> mIMLoginTime{0};
    std::atomic<int> mNetworkType{QVNetworkListener::NETWORK_CABLE};

    mutable std::mutex mConnectMutex;
    std::condition_variable mConnectCondition;
    int mConnectState = 0;
    uint64_t mConnectResultCount = 0;
    uint64_t mLinksUp = 0;
    QVConnectResult mLastConnectResult = CONNECT_DISCONNECTED;

    mutable std::recursive_mutex mStateMutex;
    int mLoginState = 0;

    mutable std::mutex mUserMutex;
    std::string mCurrentUser;

    std::recursive_mutex mLoginMutex;
    std::recursive_mutex mBeforeLogoutMutex;
    std::function<void(bool)> mBeforeLogout;
    std::function<void()> mLoginAnsweredHook;
    std::function<void(bool)> mForcedLogoutHook;
    // The generation of the session that the server ended last (0: none).
    std::atomic<uint64_t> mEndedSession{0};
    std::mutex mLoginCompletedMutex;
    std::function<void()> mLoginCompleted;
    std::function<void()> mWhileLoginWaits;  // guarded by mLoginMutex

    std::mutex mWaitMutex;
    std::condition_variable mWaitCondition;
    LoginWait mLoginWait;
    uint64_t mLoginWaitCount = 0;
    // An explicit login or logout has overtaken the automatic login (under mWaitMutex).
    bool mAutoLoginAbandoned = false;
    uint64_t mPongCount = 0;
    // Set by the destructor: waits end, nothing new is queued.
    std::atomic<bool> mClosing{false};
    mutable std::mutex mSessionTokenMutex;
    std::shared_ptr<QVSessionToken> mSessionToken;
};

}  // namespace quorvel
