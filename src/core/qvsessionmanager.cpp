#include "src/core/qvsessionmanager.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <rapidjson/document.h>

#include "platform/clock.h"
#include "protocol/chatclient.h"
#include "protocol/jid.h"
#include "protocol/statisticsbody.h"
#include "src/http/qvhttprequest.h"
#include "src/runtime/qvcollector.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvcoreconstants.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvtimer.h"
#include "src/utils/qvutil.h"
#include "src/runtime/qvjsonreader.h"

#define SM_LOG ::quorvel::QVLog::getInstance()->getLogStream()
#define SM_LOG_ERROR ::quorvel::QVLog::getInstance()->getErrorLogStream()
#define SM_LOG_WARN ::quorvel::QVLog::getInstance()->getWarningLogStream()
#define SM_LOG_DEBUG ::quorvel::QVLog::getInstance()->getDebugLogStream()

namespace quorvel {

using platform::Clock;

namespace {

int64_t wallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Not empty, with a "#" somewhere after its first character.
bool isValidAppKey(const std::string& key) { return !key.empty() && key.find('#', 1) != std::string::npos; }

protocol::EncryptType toEncryptType(int type) {
    switch (type) {
        case protocol::ENCRYPT_AES_128_CBC:
            return protocol::ENCRYPT_AES_128_CBC;
        case protocol::ENCRYPT_AES_256_CBC:
            return protocol::ENCRYPT_AES_256_CBC;
        default:
            return protocol::ENCRYPT_NONE;
    }
}

std::shared_ptr<QVError> errorOf(int code) { return std::make_shared<QVError>(code); }

std::shared_ptr<QVError> copyOf(const std::shared_ptr<QVError>& error) {
    return error ? std::make_shared<QVError>(*error) : errorOf(QVError::GENERAL_ERROR);
}

// `text` with every occurrence of `secret` replaced by "***".
std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += 3) {
        text.replace(pos, secret.size(), "***");
    }
    return text;
}

}  // namespace

// --- construction and life ---

QVSessionManager::QVSessionManager(std::shared_ptr<QVConfigManager> configManager)
    : mConfigManager(std::move(configManager)) {
    mConnectionQueue = QVTaskQueue::create(1, "ConnectionTaskQueue");
    mServerListQueue = QVTaskQueue::create(1, "ServerListTaskQueue");
    mCallbackThread = std::make_shared<QVTaskQueue::QVTaskQueueThread>("CallbackTaskQueue");
    mChatClient = std::make_unique<protocol::ChatClient>();

    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (configs) {
        mChatClient->setDeviceID(configs->deviceId.load());
        protocol::Provision& provision = mChatClient->provision();
        provision.setOsType(static_cast<protocol::Provision::OsType>(configs->osType.load()));
        provision.setVersion(mConfigManager->sdkVersion());
        const std::string uuid = configs->deviceUUID.get();
        if (!uuid.empty()) provision.setDeviceUuid(uuid);
        const std::string name = configs->deviceName.get();
        if (!name.empty()) provision.setDeviceName(name);
    }
    mReceiving.store(false);
    mNetworkType.store(QVNetworkListener::NETWORK_CABLE);

    mChatClient->logSink().registerLogHandler(protocol::LogLevelDebug, 0xFFFFFF, this);
    mChatClient->registerConnectionListener(this);
}

QVSessionManager::~QVSessionManager() {
    mClosing.store(true);
    mReceiving.store(false);
    {
        std::lock_guard<std::mutex> g(mWaitMutex);
        mWaitCondition.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(mConnectMutex);
        mConnectCondition.notify_all();
    }
    // The timer only posts to the connection queue: it goes first, then the queue (which waits
    // for a running task), then nothing calls back into this object any more.
    ++mReconnectGeneration;
    {
        std::lock_guard<std::mutex> g(mTimerMutex);
        mReconnectTimer.reset();
    }
    // The server-list queue posts to the connection queue: it goes first.
    if (mServerListQueue) mServerListQueue->clearTask();
    mServerListQueue.reset();
    // Someone else may still hold the queue: nothing of this object stays on it. A receive slice
    // running on it ends its wait now.
    mChatClient->wakeReceive();
    if (mConnectionQueue) mConnectionQueue->clearTask();
    mConnectionQueue.reset();
    mChatClient->removeConnectionListener(this);
    mChatClient->logSink().removeLogHandler(this);
    // Managers may keep the callback thread: drop what this object queued there.
    if (mCallbackThread) mCallbackThread->clearTask();
    mCallbackThread.reset();
}

void QVSessionManager::setCryptoHandler(std::shared_ptr<protocol::CryptoHandler> handler) {
    mChatClient->setCryptoHandler(handler.get());
    mCryptoHandler = std::move(handler);
}

void QVSessionManager::onInit() {}

void QVSessionManager::onDestroy() {
    mReceiving.store(false);
    cancelReconnectschedule();
}

void QVSessionManager::clearTasksBeforeDestroy() {
    if (mServerListQueue) mServerListQueue->clearTask();
    if (mCallbackThread) mCallbackThread->clearTask();
    if (mConnectionQueue) mConnectionQueue->clearTask();
}

// --- listeners ---

void QVSessionManager::addConnectionListener(QVConnectionListener* listener) {
    SM_LOG_DEBUG << "addConnectionListener";
    if (listener) mListeners.insert(listener);
}

void QVSessionManager::removeConnectionListener(QVConnectionListener* listener) {
    SM_LOG_DEBUG << "removeConnectionListener";
    if (listener) mListeners.erase(listener);
}

// --- state ---

int QVSessionManager::loginState() const {
    std::lock_guard<std::recursive_mutex> g(mStateMutex);
    return mLoginState;
}

void QVSessionManager::setLoginCompletedHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(mLoginCompletedMutex);
    mLoginCompleted = std::move(handler);
}

void QVSessionManager::setLoginState(int state) {
    {
        std::lock_guard<std::recursive_mutex> g(mStateMutex);
        mLoginState = state;
    }
    // Waiters for the connection look at the login state too.
    std::lock_guard<std::mutex> g(mConnectMutex);
    mConnectCondition.notify_all();
}

int QVSessionManager::connectState() const {
    std::lock_guard<std::mutex> g(mConnectMutex);
    return mConnectState;
}

void QVSessionManager::setConnectState(int state) {
    std::lock_guard<std::mutex> g(mConnectMutex);
    if (state == 2 && mConnectState != 2) ++mLinksUp;
    mConnectState = state;
    mConnectCondition.notify_all();
}

uint64_t QVSessionManager::linksUp() const {
    std::lock_guard<std::mutex> g(mConnectMutex);
    return mLinksUp;
}

QVSessionManager::QVConnectResult QVSessionManager::waitLinkUpAfter(uint64_t linksUp, int64_t ms) {
    std::unique_lock<std::mutex> lock(mConnectMutex);
    auto up = [&] { return mConnectState == 2 && mLinksUp > linksUp; };
    Clock::waitForMs(mConnectCondition, lock, ms, [&] { return up() || mClosing.load() || loginState() == 0; });
    if (up()) return CONNECT_CONNECTED;
    if (mClosing.load() || loginState() == 0) return CONNECT_LOGGED_OUT;
    return CONNECT_TIMEOUT;
}

std::string QVSessionManager::currentUser() const {
    std::lock_guard<std::mutex> g(mUserMutex);
    return mCurrentUser;
}

int QVSessionManager::networkType() const {
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (configs) {
        std::shared_ptr<QVNetCallback> source = configs->netCallback.get();
        if (source && source->isValid()) {
            const int type = source->getNetState();
            if (type >= 0) return type;
        }
    }
    return mNetworkType.load();
}

bool QVSessionManager::checkSessionStatusValid(QVError& error) {
    if (loginState() != 2) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return false;
    }
    if (networkType() == QVNetworkListener::NETWORK_NONE) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return false;
    }
    return checkConnect(error);
}

bool QVSessionManager::checkConnect(QVError& error) {
    uint64_t since = 0;
    int state = 0;
    {
        std::lock_guard<std::mutex> g(mConnectMutex);
        if (mConnectState == 2) return true;
        // Results from now on count, also those of the reconnect below.
        since = mConnectResultCount;
        state = mConnectState;
    }
    if (state == 0) reconnect();
    switch (waitConnectResult(since, kCheckConnectWaitMs)) {
        case CONNECT_CONNECTED:
            return true;
        case CONNECT_LOGGED_OUT:
            error.setErrorCode(QVError::USER_NOT_LOGIN);
            return false;
        default:
            error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
            return false;
    }
}

QVSessionManager::QVConnectResult QVSessionManager::waitConnectToServer(int seconds) {
    uint64_t since = 0;
    {
        std::lock_guard<std::mutex> g(mConnectMutex);
        since = mConnectResultCount;
    }
    return waitConnectResult(since, seconds > 0 ? int64_t{seconds} * 1000 : 0);
}

QVSessionManager::QVConnectResult QVSessionManager::waitConnectResult(uint64_t since, int64_t ms) {
    std::unique_lock<std::mutex> lock(mConnectMutex);
    // The state is tested under the connect lock, so a connection that came up before the wait
    // started, or a result posted in between, is not missed.
    Clock::waitForMs(mConnectCondition, lock, ms, [&] {
        return mClosing.load() || mConnectState == 2 || mConnectResultCount != since || loginState() == 0;
    });
    if (mConnectState == 2) return CONNECT_CONNECTED;
    if (mConnectResultCount != since) return mLastConnectResult;
    if (mClosing.load() || loginState() == 0) return CONNECT_LOGGED_OUT;
    return CONNECT_TIMEOUT;
}

void QVSessionManager::postConnectResult(QVConnectResult result) {
    std::lock_guard<std::mutex> g(mConnectMutex);
    // Whether the session is connected is read from the connect state itself: a "connected"
    // result delivered late must not answer a waiter whose connection has gone again.
    if (result != CONNECT_CONNECTED) {
        mLastConnectResult = result;
        ++mConnectResultCount;
    }
    mConnectCondition.notify_all();
}

void QVSessionManager::notifyConnectResult(QVConnectResult result) {
    switch (result) {
        case CONNECT_LOGGED_OUT:
        case CONNECT_DISCONNECTED:
            postConnectResult(result);
            break;
        default:
            postConnectResult(CONNECT_CONNECTED);
            break;
    }
}

// --- login waits ---

uint64_t QVSessionManager::armLoginWait(const std::string& user, bool automatic) {
    std::lock_guard<std::mutex> g(mWaitMutex);
    mLoginWait = LoginWait{++mLoginWaitCount, user, true, automatic, false, 0, 0};
    if (automatic && mAutoLoginAbandoned) {
        // Overtaken before it began to wait: it does not wait.
        mLoginWait.done = true;
        mLoginWait.outcome = QVSemaphoreTracker::QVSemaphore::CANCELLED;
        mLoginWait.code = QVError::USER_NOT_LOGIN;
    }
    return mLoginWait.id;
}

void QVSessionManager::abandonAutoLogin() {
    std::lock_guard<std::mutex> g(mWaitMutex);
    mAutoLoginAbandoned = true;
    if (!mLoginWait.active || mLoginWait.done || !mLoginWait.automatic) return;
    SM_LOG << "the automatic login is overtaken: its wait ends";
    mLoginWait.done = true;
    mLoginWait.outcome = QVSemaphoreTracker::QVSemaphore::CANCELLED;
    mLoginWait.code = QVError::USER_NOT_LOGIN;
    mWaitCondition.notify_all();
}

int QVSessionManager::waitLogin(uint64_t id, int& code, long ms) {
    std::unique_lock<std::mutex> lock(mWaitMutex);
    Clock::waitForMs(mWaitCondition, lock, ms,
                     [&] { return mClosing.load() || mLoginWait.id != id || mLoginWait.done; });
    int outcome = QVSemaphoreTracker::QVSemaphore::WAITING;
    if (mLoginWait.id == id && mLoginWait.done) {
        outcome = mLoginWait.outcome;
        code = mLoginWait.code;
    } else if (mLoginWait.id != id || mClosing.load()) {
        outcome = QVSemaphoreTracker::QVSemaphore::CANCELLED;
        code = QVError::USER_NOT_LOGIN;
    }
    if (mLoginWait.id == id) mLoginWait.active = false;
    return outcome;
}

bool QVSessionManager::answerLoginWait(const std::string& user) {
    std::lock_guard<std::mutex> g(mWaitMutex);
    if (!mLoginWait.active || mLoginWait.done || mLoginWait.user != user) return false;
    mLoginWait.done = true;
    mLoginWait.outcome = QVSemaphoreTracker::QVSemaphore::NOTIFIED;
    mLoginWait.code = 0;
    mWaitCondition.notify_all();
    return true;
}

bool QVSessionManager::cancelLoginWait(const std::string& user, int code) {
    std::lock_guard<std::mutex> g(mWaitMutex);
    if (!mLoginWait.active || mLoginWait.done || mLoginWait.user != user) return false;
    mLoginWait.done = true;
    mLoginWait.outcome = QVSemaphoreTracker::QVSemaphore::CANCELLED;
    mLoginWait.code = code;
    mWaitCondition.notify_all();
    return true;
}

bool QVSessionManager::isLoginWaiting(const std::string& user) {
    std::lock_guard<std::mutex> g(mWaitMutex);
    return mLoginWait.active && !mLoginWait.done && mLoginWait.user == user;
}

// --- login ---

std::shared_ptr<QVError> QVSessionManager::login(const std::string& user, const std::string& secret, LoginType type) {
    return login(user, secret, type, false);
}

std::shared_ptr<QVError> QVSessionManager::autoLogin(const std::string& user, const std::string& secret, bool type) {
    SM_LOG_DEBUG << "autoLogin";
    return login(user, secret, type ? LOGIN_TOKEN : LOGIN_PASSWORD, true);
}

void QVSessionManager::clearLogin() {
    mConfigManager->clearLoginInfo();
    {
        std::lock_guard<std::mutex> g(mUserMutex);
        mCurrentUser.clear();
    }
    setLoginState(0);
}

void QVSessionManager::setCredentialsWithToken(const std::string& token) {
    const protocol::JID address(mConfigManager->userName(), mConfigManager->appKey(), mConfigManager->chatDomain(),
                                mConfigManager->clientResource());
    mChatClient->setJid(address, TOKEN_PREFIX + token);
}

std::shared_ptr<QVError> QVSessionManager::login(const std::string& user, const std::string& secret, LoginType type,
                                                 bool autoLogin) {
    auto result = errorOf(QVError::EM_NO_ERROR);
    SM_LOG << "QVSessionManager::login(): " << user;
    mAttempts.store(-1);
    mDnsRefreshCount.store(0);

    const std::string appKey = mConfigManager->appKey();
    if (!isValidAppKey(appKey)) return errorOf(QVError::INVALID_APP_KEY);
    if (user.empty() || !QVStringUtil::regexUsername(user)) return errorOf(QVError::INVALID_USER_NAME);
    if (secret.empty()) return errorOf(type == LOGIN_TOKEN ? QVError::INVALID_TOKEN : QVError::INVALID_PASSWORD);

    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    // A session the server ended is not this login's, though its queued logout has not run yet.
    logoutEndedSession();
    if (loginState() != 0) {
        if (user == currentUser()) {
            SM_LOG << mConfigManager->userName() << " same user has already login";
            return result;
        }
        SM_LOG << mConfigManager->userName() << " another user has already login";
        return errorOf(QVError::USER_ALREADY_LOGIN);
    }

    ++mSessionGeneration;
    {
        std::lock_guard<std::mutex> g(mUserMutex);
        mCurrentUser = user;
    }
    QVConfigManager::LoginInfo& info = mConfigManager->loginInfo();
    info.userName = user;
    if (type == LOGIN_TOKEN) {
        info.token = secret;
    } else {
        info.password = secret;
    }
    mChatClient->setManualLogin(false);

    std::shared_ptr<QVDNSManager> dns = mConfigManager->getDNSManager();
    auto configs = mConfigManager->getChatConfigs();
    std::string publicKey;
    int encryptType = 0;

    if (!autoLogin) {
        setLoginState(1);
        dns->resetServingSettings();
        if (configs && configs->privateConfigs()->enableDnsConfig) {
            std::shared_ptr<QVError> listError = dns->getDnsListFromServer();
            if (listError->mErrorCode == 0) {
                int serving = 0, idle = 0, delay = 0;
                dns->servingSettings(serving, idle, delay);
                if (serving == 2) listError = errorOf(QVError::SERVER_SERVING_DISABLED);
            }
            if (listError->mErrorCode != 0) {
                SM_LOG << "getDnsListFromServer failed";
                clearLogin();
                return copyOf(listError);
            }
        }
        if (type == LOGIN_PASSWORD && !dns->listFromTcpResolver.load()) {
            const int code = mConfigManager->fetchToken(user, secret);
            if (code != 0) {
                clearLogin();
                return errorOf(code);
            }
            const int status = mConfigManager->fetchEncryptionInfo(publicKey, encryptType);
            if (status != 0) SM_LOG << "fetch encryption info from server failed status: " << status;
        }
        mChatClient->setManualLogin(true);
    }

    QVDNSManager::Host host;
    std::shared_ptr<QVError> hostError = dns->getCurrentHost(QVDNSManager::HOST_IM, host, true);
    if (hostError->mErrorCode != 0) {
        clearLogin();
        return copyOf(hostError);
    }

    if (publicKey.empty()) mConfigManager->encryptionInfo(publicKey, encryptType);
    const protocol::EncryptType encryption = toEncryptType(encryptType);
    mChatClient->setEncryptPublicKey(publicKey);
    mChatClient->setEncryptType(encryption);

    const protocol::JID address(user, appKey, mConfigManager->chatDomain(), mConfigManager->clientResource());
    // A password goes on the chat link only under the payload cipher; on the TCP-resolver path
    // (where the password login is the designed way in) also when the application allows plain
    // password logins explicitly.
    const bool cipherOn = mChatClient->payloadCipherOn();
    const bool plainAllowed = configs && configs->privateConfigs()->allowPlainPasswordLogin.load();
    mChatClient->setPlainPasswordAllowed(plainAllowed);
    if (type == LOGIN_TOKEN) {
        mChatClient->setJid(address, TOKEN_PREFIX + secret);
    } else if (dns->listFromTcpResolver.load() && (cipherOn || plainAllowed)) {
        mChatClient->setPassword(address, secret);
    } else {
        std::string token;
        const int code = mConfigManager->token(token, false)->mErrorCode;
        SM_LOG << "token status:  " << code;
        if (code == 0) {
            mChatClient->setJid(address, TOKEN_PREFIX + token);
        } else if (code == QVError::USER_AUTHENTICATION_FAILED || code == QVError::USER_NOT_FOUND ||
                   code == QVError::SERVER_SERVING_DISABLED || !cipherOn) {
            // Without the payload cipher the password would cross the link in the clear: the
            // token request's error is the answer.
            if (!cipherOn) SM_LOG << "no token and no payload cipher: the password is not sent";
            clearLogin();
            return errorOf(code);
        } else {
            SM_LOG_DEBUG << "fetch token failed: downgrade";
            mChatClient->setPassword(address, secret);
        }
    }

    const std::string server = host.address();
    SM_LOG_DEBUG << "setServer: " << server;
    mChatClient->setServer(server, host.port);

    QVTimeTag tag;
    tag.start = wallClockUs();
    SM_LOG_DEBUG << "Calling connect...";
    const uint64_t waitId = armLoginWait(user, autoLogin);
    // An automatic login counts as logged in once its connect is on its way, so that a connect
    // that fails at once already finds the session logged in and schedules the reconnect.
    if (autoLogin) setLoginState(2);
    doConnect(autoLogin);
    if (mWhileLoginWaits) mWhileLoginWaits();

    int code = 0;
    int outcome = 0;
    if (!autoLogin) {
        outcome = waitLogin(waitId, code, kLoginWaitMs);
        if (outcome == QVSemaphoreTracker::QVSemaphore::NOTIFIED) {
            if (mLoginAnsweredHook) mLoginAnsweredHook();
            setLoginState(2);
            // A link lost between the answer and now found the login still in progress and armed
            // no reconnect: arm it here, or the session would stay off line until something sends.
            if (connectState() == 0) {
                SM_LOG << "link lost right after the login answer, reconnecting";
                scheduleReconnect(false, false);
            }
            if (type == LOGIN_TOKEN) mConfigManager->loginSuccessSaveToken();
            std::function<void()> completed;
            {
                std::lock_guard<std::mutex> g(mLoginCompletedMutex);
                completed = mLoginCompleted;
            }
            if (completed) completed();
        } else if (outcome == QVSemaphoreTracker::QVSemaphore::WAITING) {
            SM_LOG << "login timeout";
            result = errorOf(QVError::SERVER_TIMEOUT);
            setLoginState(0);
        } else {
            SM_LOG << "login failed: " << code;
            result = errorOf(code);
            setLoginState(0);
        }
    } else {
        // An automatic login succeeds without a connection; the reconnects take over.
        outcome = waitLogin(waitId, code, kLoginWaitMs);
    }

    tag.end = wallClockUs();
    QVCollector::collectIMLoginTime(tag);
    mIMLoginTime.store((tag.end - tag.start) / 1000);
    SM_LOG_DEBUG << "login return: " << result->mErrorCode;

    if (result->mErrorCode == 0 && outcome == QVSemaphoreTracker::QVSemaphore::NOTIFIED) {
        mConfigManager->setDeviceResource(mChatClient->loginResource());
        // The login answer may have renegotiated the payload cipher.
        const std::string agreedKey = mChatClient->getEncryptPublicKey();
        const protocol::EncryptType agreedType = mChatClient->getEncryptType();
        if (agreedKey != publicKey || agreedType != encryption) {
            mConfigManager->setEncryptionInfo(agreedKey, static_cast<int>(agreedType));
        }
    }
    return result;
}

namespace {
// Set while a forced logout runs on the connection queue: the link's answers cannot be read then.
thread_local bool tOnConnectionQueueLogout = false;
}  // namespace

void QVSessionManager::logout() {
    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    if (loginState() == 0) {
        SM_LOG << "logout, user not login";
        return;
    }
    SM_LOG << "begin logout ..";
    {
        std::lock_guard<std::recursive_mutex> hookLock(mBeforeLogoutMutex);
        if (mBeforeLogout) mBeforeLogout(!tOnConnectionQueueLogout);
    }
    // The server hears that this login ends, not that its link dropped: it ends the login's calls
    // at their peers at once instead of waiting for a reconnect. Written before the link closes,
    // behind the hook's own items.
    if (connectState() == 2 && mChatClient->isLoggedIn()) {
        auto* body = new protocol::StatisticsBody();
        body->setOperation(protocol::StatisticsBody::USER_LOGOUT);
        protocol::Statistics item(body);
        mChatClient->send(item, nullptr, -1, true);
    }
    const std::string user = currentUser();
    if (isLoginWaiting(user)) cancelLoginWait(user, QVError::USER_NOT_LOGIN);
    cancelReconnectschedule();
    // The session ends at once (a login answer still on its way opens nothing); the credentials
    // are forgotten on the connection queue after the disconnect, where the link reads them, so
    // the next user's login never carries this user's password or token.
    const uint64_t credentials = mChatClient->endSession();
    // From this thread: the receive slice in progress ends at once and reads nothing more of this
    // session, and the link reads as down when the logout returns (closed first, then the state,
    // as onConnect expects); the queued disconnect closes it.
    mReceiving.store(false);
    mChatClient->shutdownLink();
    if (connectState() != 0) {
        setConnectState(0);
        doDisconnect(true);
    }
    std::shared_ptr<QVTaskQueue> queue = mClosing.load() ? nullptr : mConnectionQueue;
    if (queue) {
        queue->addTask([this, credentials] { mChatClient->clearCredentialsOf(credentials); });
    } else {
        mChatClient->clearCredentialsOf(credentials);
    }
    mConfigManager->clearLoginInfo();
    if (auto dns = mConfigManager->getDNSManager()) dns->clearDnsConfig();
    {
        std::lock_guard<std::mutex> g(mUserMutex);
        mCurrentUser.clear();
    }
    mAttempts.store(-1);
    ++mSessionGeneration;
    postConnectResult(CONNECT_LOGGED_OUT);
    {
        std::lock_guard<std::recursive_mutex> g(mStateMutex);
        mLoginState = 0;
        SM_LOG << "logout complete";
    }
    std::lock_guard<std::mutex> g(mConnectMutex);
    mConnectCondition.notify_all();
}

void QVSessionManager::setWhileLoginWaits(std::function<void()> work) {
    std::lock_guard<std::recursive_mutex> g(mLoginMutex);
    mWhileLoginWaits = std::move(work);
}

void QVSessionManager::setBeforeLogoutHook(std::function<void(bool)> hook) {
    std::lock_guard<std::recursive_mutex> g(mBeforeLogoutMutex);
    mBeforeLogout = std::move(hook);
}

void QVSessionManager::forcedLogout(QVError::QVErrorCode code) {
    const uint64_t session = mSessionGeneration.load();
    // Marked before anyone hears of it: a login made from the listeners' event, or any time
    // before the queued logout has run, must not take the ended session for its own.
    mEndedSession.store(session);
    notifyStateChange(code);
    postConnectionTask([this, session] {
        if (mForcedLogoutHook) mForcedLogoutHook(false);
        // The login lock may be held by a login of a newer session that waits for this queue:
        // give up as soon as this session has ended instead of waiting for that login.
        for (;;) {
            if (mClosing.load() || mSessionGeneration.load() != session) break;
            std::unique_lock<std::recursive_mutex> lock(mLoginMutex, std::try_to_lock);
            if (lock.owns_lock()) {
                if (mSessionGeneration.load() == session) logoutWithoutServer();
                break;
            }
            Clock::sleepMs(kForcedLogoutRetryMs);
        }
        if (mForcedLogoutHook) mForcedLogoutHook(true);
    });
}

bool QVSessionManager::endedByServer() const {
    const uint64_t ended = mEndedSession.load();
    return ended != 0 && ended == mSessionGeneration.load() && loginState() != 0;
}

bool QVSessionManager::logoutEndedSession() {
    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    if (!endedByServer()) return false;
    SM_LOG << "the server ended the session: it is logged out before the next login";
    logoutWithoutServer();
    return true;
}

void QVSessionManager::logoutWithoutServer() {
    const bool outer = tOnConnectionQueueLogout;
    tOnConnectionQueueLogout = true;
    logout();
    tOnConnectionQueueLogout = outer;
}

// --- connection ---

void QVSessionManager::postConnectionTask(Work work, bool wakeReceive) {
    if (mClosing.load()) return;
    std::shared_ptr<QVTaskQueue> queue = mConnectionQueue;
    if (!queue) return;
    queue->addTask(std::move(work));
    // A receive slice waiting for data gives way: the task runs next, the slice after it.
    if (wakeReceive) mChatClient->wakeReceive();
}

void QVSessionManager::postServerListTask(Work work) {
    if (mClosing.load()) return;
    std::shared_ptr<QVTaskQueue> queue = mServerListQueue;
    if (queue) queue->addTask(std::move(work));
}

void QVSessionManager::doConnect(bool reconnecting) {
    postConnectionTask([this, reconnecting] { connectTask(reconnecting); });
}

void QVSessionManager::connectTask(bool reconnecting) {
    SM_LOG_DEBUG << "doConnect()";
    SM_LOG_WARN << "current connectState: " << connectState();
    cancelReconnectschedule();
    if (connectState() != 0) stopReceive();
    setConnectState(1);
    mConnectStartMs.store(Clock::nowMs());
    const bool connected =
        mChatClient->connect(false, reconnecting ? kReconnectConnectTimeoutSec : kManualConnectTimeoutSec);
    SM_LOG_DEBUG << "Calling connect result: " << connected;
    if (!connected) {
        // A refused or failed connect has been reported through onDisconnect by now; one that
        // never reached the link (no server) has not, and is not connecting either.
        std::lock_guard<std::mutex> g(mConnectMutex);
        if (mConnectState == 1) {
            mConnectState = 0;
            mConnectCondition.notify_all();
        }
        return;
    }
    if (loginState() == 0) {
        mChatClient->disconnect(protocol::ConnClosedByClient);
        setConnectState(0);
        return;
    }
    SM_LOG_DEBUG << "start startReceive()";
    mReceiving.store(true);
    // A new chain of receive slices; a slice of an older chain still queued ends there.
    ++mReceiveChain;
    startReceive();
}

void QVSessionManager::doDisconnect(bool queued) {
    if (queued) {
        postConnectionTask([this] {
            stopReceive();
            setConnectState(0);
        });
        return;
    }
    stopReceive();
    setConnectState(0);
}

void QVSessionManager::disconnect() {
    SM_LOG_WARN << "QVSessionManager::disconnect()";
    if (connectState() != 0) doDisconnect(true);
}

void QVSessionManager::stopReceive() {
    SM_LOG_DEBUG << "stopReceive()";
    mReceiving.store(false);
    mChatClient->disconnect(protocol::ConnClosedByClient);
}

bool QVSessionManager::inShortConnectionState() const {
    auto dns = mConfigManager->getDNSManager();
    if (!dns) return false;
    int serving = 0, idle = 0, delay = 0;
    dns->servingSettings(serving, idle, delay);
    return serving == 1 && mChatClient->hasFreeForSeconds(idle);
}

void QVSessionManager::startReceive() { receiveSlice(mReceiveChain.load()); }

int QVSessionManager::receiveSliceUs() const {
    // While the login is unanswered, its watchdog is looked at after every short slice.
    if (connectState() == 1) return kSessionReceiveSliceUs;
    int64_t sliceMs = kSessionIdleReceiveSliceMs;
    if (auto dns = mConfigManager->getDNSManager()) {
        int serving = 0, idle = 0, delay = 0;
        dns->servingSettings(serving, idle, delay);
        // A short connection ends once the link has been idle for `idle` seconds.
        if (serving == 1) {
            const int64_t left = static_cast<int64_t>(idle) * 1000 - mChatClient->msSinceInteraction();
            sliceMs = std::min(sliceMs, std::max<int64_t>(left, 0) + 1);
        }
    }
    return static_cast<int>(sliceMs * 1000);
}

void QVSessionManager::receiveSlice(uint64_t chain) {
    if (!mReceiving.load() || mReceiveChain.load() != chain) return;
    // A link that reports no connection (stopped, closed or redirected) ends the chain here
    // instead of queueing the next slice at once, again and again.
    if (mChatClient->recv(receiveSliceUs()) != protocol::ConnOk) return;

    if (connectState() == 1 && Clock::nowMs() - mConnectStartMs.load() > kConnectWatchdogMs) {
        SM_LOG << "socket connect to server, but has no response more than 40s";
        if (loginState() == 2) {
            scheduleReconnect(false, false);
        } else {
            stopReceive();
            // The state first: the login that the cancel wakes returns at once and its caller
            // must find the connection already given up.
            setConnectState(0);
            const std::string user = currentUser();
            if (isLoginWaiting(user)) cancelLoginWait(user, QVError::SERVER_NOT_REACHABLE);
        }
        return;
    }

    if (inShortConnectionState()) {
        int serving = 0, idle = 0, delay = 0;
        mConfigManager->getDNSManager()->servingSettings(serving, idle, delay);
        delayConnect(idle, delay);
        return;
    }

    // The chain's own next slice wakes nobody (it would only end its own wait at once).
    if (mReceiving.load()) postConnectionTask([this, chain] { receiveSlice(chain); }, false);
}

void QVSessionManager::cancelReconnectschedule() {
    // A newer generation turns any timer work still on its way into nothing; the timer's own
    // callback only posts that work, so cancelling it never waits for a reconnect in progress.
    ++mReconnectGeneration;
    std::lock_guard<std::mutex> g(mTimerMutex);
    if (mReconnectTimer) mReconnectTimer->cancel();
}

void QVSessionManager::sendPing() {
    if (connectState() == 2) mChatClient->sendPing();
}

bool QVSessionManager::sendPing(bool wait, long ms) {
    if (connectState() != 2) return false;
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> g(mWaitMutex);
        before = mPongCount;
    }
    mChatClient->sendPing();
    if (!wait) return true;
    std::unique_lock<std::mutex> lock(mWaitMutex);
    Clock::waitForMs(mWaitCondition, lock, ms, [&] { return mClosing.load() || mPongCount != before; });
    if (mPongCount != before) return true;
    lock.unlock();
    SM_LOG << "pong is not received after timeout : " << ms;
    return false;
}

void QVSessionManager::setPresence(long chatTime, const std::string& location) {
    if (connectState() != 2) return;
    auto* body = new protocol::StatisticsBody();
    body->setOperation(protocol::StatisticsBody::INFORMATION);
    body->setImTime(static_cast<long>(mIMLoginTime.load()));
    body->setChatTime(chatTime);
    body->setLocation(location);
    protocol::Statistics item(body);
    mChatClient->send(item, nullptr, -1, true);
}

// --- events of the protocol session ---

void QVSessionManager::onConnect() {
    SM_LOG_DEBUG << "QVSessionManager::onConnect()";
    mChatClient->setManualLogin(false);
    if (loginState() == 0) {
        disconnect();
        return;
    }
    bool up = false;
    {
        // A link closed from another thread while its login answer is reported here is not
        // connected. The closer closes the link first and then sets the state under this lock:
        // either that state comes after this one, or the close is seen here.
        std::lock_guard<std::mutex> g(mConnectMutex);
        if (mChatClient->connectionState() == protocol::StateOpen) {
            if (mConnectState != 2) ++mLinksUp;
            mConnectState = 2;
            mConnectCondition.notify_all();
            up = true;
        }
    }
    const std::string user = currentUser();
    if (!up) {
        SM_LOG << "link closed while its login answer came: not connected";
        // A login still learns its answer; it arms the reconnect of a link lost meanwhile itself.
        if (isLoginWaiting(user)) answerLoginWait(user);
        return;
    }
    // The retry limit and the back-off count attempts since the link was last up.
    mAttempts.store(-1);
    if (isLoginWaiting(user)) answerLoginWait(user);
    notifyStateChange(QVError::EM_NO_ERROR);
}

namespace {

struct ForcedLogoutReason {
    protocol::ConnectionError reason;
    int code;
    const char* logText;  // null: no line
};

constexpr ForcedLogoutReason kForcedLogoutReasons[] = {
    {protocol::ConnUserRemoved, QVError::USER_REMOVED, "ConnUserRemoved"},
    {protocol::ConnUserLoginAnotherDevice, QVError::USER_LOGIN_ANOTHER_DEVICE, "ConnUserLoginAnotherDevice"},
    {protocol::ConnUserBindAnotherDevice, QVError::USER_ALREADY_LOGIN_ANOTHER, "ConnUserBindAnotherDevice"},
    {protocol::ConnUserForbidden, QVError::SERVER_SERVING_DISABLED, nullptr},
    {protocol::ConnUserLoginTooManyDevices, QVError::USER_LOGIN_TOO_MANY_DEVICES, "ConnUserLoginTooManyDevices"},
    {protocol::ConnUserPasswordChanged, QVError::USER_CHANGE_PASSWORD, "ConnUserPasswordChanged"},
    {protocol::ConnUserKickedByOtherDevice, QVError::USER_KICKED_BY_OTHER_DEVICE, "ConnUserKickedByOtherDevice"},
};

// The entry of `reason`, or null when the reason is not a verdict that ends the session.
const ForcedLogoutReason* forcedLogoutReason(protocol::ConnectionError reason) {
    for (const ForcedLogoutReason& entry : kForcedLogoutReasons) {
        if (entry.reason == reason) return &entry;
    }
    return nullptr;
}

}  // namespace

void QVSessionManager::onDisconnect(protocol::ConnectionError reason) {
    SM_LOG << "QVSessionManager::onDisConnect(): " << static_cast<int>(reason);
    stopReceive();
    setConnectState(0);

    int code = QVError::SERVER_NOT_REACHABLE;
    bool updateServer = false;
    bool forced = false;
    switch (static_cast<int>(reason)) {
        case protocol::ConnNetworkIssue:
            code = QVError::SERVER_UNKNOWN_ERROR;
            SM_LOG << "network issue, just reconnect after random time";
            break;
        case 2:
        case protocol::ConnStreamClosed:
            code = QVError::SERVER_UNKNOWN_ERROR;
            updateServer = true;
            SM_LOG << "ConnStreamClosed, reconnect using different server";
            break;
        case protocol::ConnHostNotFound:
        case protocol::ConnTimeout:
            SM_LOG << "ConnTimeout or host not found, fetch dns again";
            if (mDnsRefreshCount.load() < kMaxDnsRefreshesPerLogin) {
                ++mDnsRefreshCount;
                // On the server-list queue: queued disconnects and logins never wait behind a
                // download. The host choice of the reconnect below queues behind it there.
                postServerListTask([this] {
                    if (auto dns = mConfigManager->getDNSManager()) dns->getDnsListFromServer();
                });
            }
            [[fallthrough]];
        case protocol::ConnRefused:
            code = QVError::SERVER_NOT_REACHABLE;
            updateServer = true;
            SM_LOG << "dns error, reconnect using different server";
            break;
        case 8:
        case protocol::ConnAuthenticationFailed:
            code = QVError::USER_AUTHENTICATION_FAILED;
            SM_LOG << "ConnAuthenticationFailed";
            break;
        case protocol::ConnTransferEncryptionFailure:
            code = QVError::SERVER_DECRYPTION_FAILED;
            SM_LOG << "ConnTransferEncryptionFailure";
            break;
        default:
            if (const ForcedLogoutReason* verdict = forcedLogoutReason(reason)) {
                // A verdict of the server that ends the session for good.
                code = verdict->code;
                forced = true;
                if (verdict->logText) SM_LOG << verdict->logText;
                break;
            }
            code = QVError::SERVER_NOT_REACHABLE;
            SM_LOG << "disconnecte reason: " << static_cast<int>(reason);
            break;
    }

    const std::string user = currentUser();
    if (isLoginWaiting(user)) cancelLoginWait(user, code);
    // A login in progress only learns the code.
    if (loginState() != 2) return;

    if (code != QVError::USER_AUTHENTICATION_FAILED) {
        if (forced) {
            forcedLogout(static_cast<QVError::QVErrorCode>(code));
            return;
        }
        notifyStateChange(static_cast<QVError::QVErrorCode>(code));
    }
    if (isPrivateSetup() && (code == QVError::SERVER_NOT_REACHABLE || code == QVError::SERVER_UNKNOWN_ERROR) &&
        mAttempts.load() >= kPrivateDeployMaxAttempts) {
        SM_LOG << " exceed max attempt numbers, stop retry";
        return;
    }
    scheduleReconnect(updateServer, code == QVError::USER_AUTHENTICATION_FAILED);
}

void QVSessionManager::onTLSConnect(const protocol::CertInfo&) {}

void QVSessionManager::onPong() {
    {
        std::lock_guard<std::mutex> g(mWaitMutex);
        ++mPongCount;
        mWaitCondition.notify_all();
    }
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> thread = mCallbackThread;
    if (!thread) return;
    thread->executeTask([this] {
        std::lock_guard<std::recursive_mutex> g(mListeners.mutex());
        const std::vector<QVConnectionListener*> listeners = mListeners.items();
        for (QVConnectionListener* listener : listeners) listener->onPong();
    });
}

void QVSessionManager::onRedirect(const std::string& host, int port) {
    SM_LOG << "QVSessionManager::onRedirect to host: " << host << " port: " << port;
    if (host.empty()) return;
    // Applied by a task of this queue that checks the session instead of taking the login lock,
    // which a login holds through its whole wait. A redirect answering a manual login (login
    // state 1) is applied as well: that login's wait goes on against the other server.
    const uint64_t session = mSessionGeneration.load();
    postConnectionTask([this, session, host, port] {
        if (mSessionGeneration.load() != session) return;
        const int state = loginState();
        if (state == 0) return;
        SM_LOG_DEBUG << "setServer: " << host;
        mChatClient->setServer(host, port);
        connectTask(state == 2);
    });
}

bool QVSessionManager::writesLevel(protocol::LogLevel level) const {
    return level != protocol::LogLevelDebug || QVLog::getInstance()->getLogLevel() <= QVLog::QVLogLevelDebug;
}

void QVSessionManager::handleLog(protocol::LogLevel level, protocol::LogArea area, const std::string& text) {
    switch (level) {
        case protocol::LogLevelError:
            SM_LOG_ERROR << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<int>(area) << ", "
                         << text;
            break;
        case protocol::LogLevelWarning:
            SM_LOG << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<int>(area) << ", " << text;
            break;
        case protocol::LogLevelDebug:
            SM_LOG_DEBUG << "log: level: " << static_cast<int>(level) << ", area: " << static_cast<int>(area) << ", "
                         << text;
            break;
        default:
            break;
    }
}

// --- reconnects ---

bool QVSessionManager::isPrivateSetup() const {
    auto configs = mConfigManager->getChatConfigs();
    if (!configs) return false;
    if (!configs->privateConfigs()->enableDnsConfig.load()) return true;
    auto dns = mConfigManager->getDNSManager();
    return dns && dns->isCustomDns();
}

int QVSessionManager::getDelayedTime() {
    const int attempt = mAttempts.fetch_add(1);
    const int n = attempt + 1;
    if (attempt == -1 && isPrivateSetup()) {
        SM_LOG_DEBUG << "getDelayedTime(): " << "reconnect right now for private deploy for the first time";
        return kPrivateDeployFirstRetryMs;
    }
    int seconds = 0;
    if (n <= kBackoffFirstTierLastAttempt) {
        seconds = kBackoffFirstTierBaseSec + QVUtil::getRandom(kBackoffFirstTierRangeSec);
    } else if (n <= kBackoffSecondTierLastAttempt) {
        seconds = kBackoffSecondTierBaseSec + QVUtil::getRandom(kBackoffSecondTierRangeSec);
    } else {
        seconds = kBackoffThirdTierBaseSec + QVUtil::getRandom(kBackoffThirdTierRangeSec);
    }
    SM_LOG_DEBUG << "getDelayedTime(): " << seconds;
    return seconds * 1000;
}

void QVSessionManager::scheduleReconnect(bool updateServer, bool updateToken) {
    SM_LOG_DEBUG << "QVSessionManager::scheduleReconnect() updateServer: " << updateServer
                 << " updateToken: " << updateToken;
    if (networkType() == QVNetworkListener::NETWORK_NONE) {
        SM_LOG << "QVSessionManager::scheduleReconnect() no network, break";
        return;
    }
    if (loginState() == 0) {
        SM_LOG << "QVSessionManager::scheduleReconnect() already logout, break";
        return;
    }
    const uint64_t session = mSessionGeneration.load();
    if (updateServer) {
        // Choosing the next host may download the server list (a list that has run out), which
        // can take minutes: it runs on the server-list queue, and the reconnect goes on from the
        // connection queue with its result.
        postServerListTask([this, session, updateToken] {
            if (mSessionGeneration.load() != session) return;
            QVDNSManager::Host host;
            std::shared_ptr<QVError> error =
                mConfigManager->getDNSManager()->getNextAvailableHost(QVDNSManager::HOST_IM, host, true);
            postConnectionTask([this, session, updateToken, host, error] {
                if (mSessionGeneration.load() != session || loginState() == 0) return;
                if (error->mErrorCode == QVError::SERVER_SERVING_DISABLED) {
                    SM_LOG << "QVSessionManager::scheduleReconnect: Serving is disabled";
                    forcedLogout(QVError::SERVER_SERVING_DISABLED);
                    return;
                }
                if (error->mErrorCode != 0) {
                    SM_LOG << "getNextAvailableHost get empty host, try later";
                    delayReconnect([this, updateToken] { scheduleReconnect(true, updateToken); }, -1);
                    return;
                }
                const std::string server = host.address();
                SM_LOG_DEBUG << "setServer: " << server;
                mChatClient->setServer(server, host.port);
                delayReconnect([this, updateToken] { doReconnect(updateToken); }, -1);
            });
        });
        return;
    }
    if (updateToken) {
        std::string token;
        const int code =
            mConfigManager->fetchToken(mConfigManager->userName(), mConfigManager->password(), token);
        if (mSessionGeneration.load() != session) return;
        if (code == 0) {
            SM_LOG_DEBUG << "Fetch token successed";
            setCredentialsWithToken(mConfigManager->token(false));
            updateToken = false;
        } else if (code == QVError::USER_AUTHENTICATION_FAILED || code == QVError::USER_NOT_FOUND) {
            SM_LOG << "Fetch token failed, force logout: " << code;
            forcedLogout(static_cast<QVError::QVErrorCode>(code));
            return;
        } else {
            SM_LOG << "Fetch token failed, will retry later: " << code;
        }
    }
    delayReconnect([this, updateToken] { doReconnect(updateToken); }, -1);
}

void QVSessionManager::delayReconnect(Work work, int delayMs) {
    SM_LOG_DEBUG << "QVSessionManager::delayReconnect()";
    if (connectState() != 0) doDisconnect(true);
    if (delayMs <= 0) delayMs = getDelayedTime();

    std::lock_guard<std::mutex> g(mTimerMutex);
    const uint64_t generation = ++mReconnectGeneration;
    // The timer's callback only hands the work to the connection queue; the work runs there
    // unless the reconnect was cancelled or armed anew in the meantime.
    QVTimer::Callback fire = [this, generation, work](QVTimer::Result result) {
        if (result != QVTimer::ELAPSED || mReconnectGeneration.load() != generation) return;
        postConnectionTask([this, generation, work] {
            if (mReconnectGeneration.load() == generation) work();
        });
    };
    if (!mReconnectTimer) {
        mReconnectTimer = std::make_unique<QVTimer>(delayMs, std::move(fire), false);
    } else {
        mReconnectTimer->start(delayMs, std::move(fire), false);
    }
}

void QVSessionManager::doReconnect(bool updateToken) {
    SM_LOG_DEBUG << "QVSessionManager::doReconnect()";
    if (updateToken) {
        const uint64_t session = mSessionGeneration.load();
        const uint64_t generation = mReconnectGeneration.load();
        std::string token;
        const int code =
            mConfigManager->fetchToken(mConfigManager->userName(), mConfigManager->password(), token);
        // A logout or another reconnect while the token was on its way wins.
        if (mSessionGeneration.load() != session || mReconnectGeneration.load() != generation) return;
        if (code == 0) {
            SM_LOG_DEBUG << "Fetch token successed";
            setCredentialsWithToken(mConfigManager->token(false));
        } else if (code == QVError::USER_AUTHENTICATION_FAILED || code == QVError::USER_NOT_FOUND) {
            SM_LOG << "Fetch token failed, force logout: " << code;
            forcedLogout(static_cast<QVError::QVErrorCode>(code));
            return;
        } else {
            SM_LOG << "Fetch token failed, will retry later: " << code;
            scheduleReconnect(false, true);
            return;
        }
    }
    doConnect(true);
}

void QVSessionManager::reconnect() {
    SM_LOG_WARN << "QVSessionManager::reconnect()";
    // Nothing to do unless logged in: do not wait for a login that holds the lock.
    if (loginState() != 2) return;
    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    if (loginState() != 2) return;
    cancelReconnectschedule();
    if (connectState() != 0) {
        // The link being replaced no longer counts as connected from now on: a sender waiting
        // for the connection waits for the new link instead of writing to the old one while the
        // queued disconnect (which runs at once) closes it.
        setConnectState(0);
        doDisconnect(true);
    }
    doConnect(true);
}

void QVSessionManager::reconnect(const QVDNSManager::Host& host) {
    SM_LOG_WARN << "QVSessionManager::reconnect(const QVDNSManager::QVHost&)";
    if (loginState() != 2) return;
    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    if (loginState() != 2) return;
    const std::string server = host.address();
    SM_LOG_DEBUG << "setServer: " << server;
    mChatClient->setServer(server, host.port);
    reconnect();
}

void QVSessionManager::delayConnect(int idleSeconds, int delaySeconds) {
    SM_LOG_WARN << "QVSessionManager::delayConnect";
    // Runs on the connection queue too: no login lock here. The reconnect belongs to this
    // session and does nothing once it has ended.
    const uint64_t session = mSessionGeneration.load();
    if (loginState() != 2 || !mChatClient->hasFreeForSeconds(idleSeconds)) return;
    SM_LOG_WARN << "::delayConnect:: idle for: " << idleSeconds;
    cancelReconnectschedule();
    delayReconnect(
        [this, session] {
            if (mSessionGeneration.load() == session && loginState() == 2) doConnect(true);
        },
        delaySeconds * 1000);
}

void QVSessionManager::disableServing() {
    SM_LOG_WARN << "QVSessionManager::disableServing";
    if (loginState() != 2) return;
    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    if (loginState() != 2) return;
    cancelReconnectschedule();
    forcedLogout(QVError::SERVER_SERVING_DISABLED);
}

void QVSessionManager::onNetworkChanged(QVNetworkListener::QVNetworkType type, bool changed) {
    SM_LOG << "onNetworkChanged(): " << static_cast<int>(type);
    std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
    if (loginState() != 2) {
        mNetworkType.store(type);
        return;
    }
    mAttempts.store(-1);
    const int previous = mNetworkType.load();
    const bool comesBack = (previous == QVNetworkListener::NETWORK_NONE && type >= QVNetworkListener::NETWORK_CABLE) ||
                           (previous != QVNetworkListener::NETWORK_NONE && type >= QVNetworkListener::NETWORK_CABLE &&
                            connectState() != 2);
    if (comesBack) {
        if (inShortConnectionState()) {
            SM_LOG_DEBUG << "network comes back, short connect state, do nothing";
        } else {
            SM_LOG_DEBUG << "network comes back, retry to connect";
            reconnect();
        }
        mNetworkType.store(type);
    } else {
        mNetworkType.store(type);
        if (type == QVNetworkListener::NETWORK_NONE) {
            SM_LOG_DEBUG << "notify network broken";
            disconnect();
            notifyStateChange(QVError::NETWORK_ERROR);
            if (inShortConnectionState()) {
                SM_LOG_DEBUG << "network broken, short connect state, keep reconnect schedule";
            } else {
                SM_LOG_DEBUG << "network broken, try to cancel the reconnect schedule...";
                cancelReconnectschedule();
            }
            return;
        }
    }
    if (changed) reconnect();
}

void QVSessionManager::notifyStateChange(QVError::QVErrorCode code) {
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> thread = mCallbackThread;
    if (!thread || mClosing.load()) return;
    thread->executeTask([this, code] {
        SM_LOG_DEBUG << "notify state change to connection listener";
        std::lock_guard<std::recursive_mutex> g(mListeners.mutex());
        // The login state when the event is delivered, not when it was posted.
        const int state = loginState();
        const std::vector<QVConnectionListener*> listeners = mListeners.items();
        if (code == QVError::EM_NO_ERROR) {
            if (state != 1 && state != 2) return;
            postConnectResult(CONNECT_CONNECTED);
            for (QVConnectionListener* listener : listeners) listener->onConnect();
            return;
        }
        postConnectResult(CONNECT_DISCONNECTED);
        for (QVConnectionListener* listener : listeners) listener->onDisconnect(std::make_shared<QVError>(code));
    });
}

// --- accounts and the service check ---

std::shared_ptr<QVError> QVSessionManager::createAccount(const std::string& user, const std::string& password) {
    SM_LOG_DEBUG << "QVSessionManager::createAccount()";
    const std::string name = QVStringUtil::trimWhiteSpace(QVStringUtil::lowercaseString(user));
    if (!QVStringUtil::regexUsername(name)) return errorOf(QVError::INVALID_USER_NAME);

    // The password travels in the body: only over https, or to a private deployment's own REST
    // server or a loopback host.
    const std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) return errorOf(QVError::SERVER_GET_DNSLIST_FAILED);
    std::string url = base + "/users";
    QVMap<std::string, QVAttributeValue> body;
    body.set("username", QVAttributeValue(name));
    body.set("password", QVAttributeValue(password));
    auto result = errorOf(QVError::EM_NO_ERROR);

    for (int attempt = 0; attempt < 2; ++attempt) {
        QVHttpRequest request(url, QVVector<std::string>(), body, kCreateAccountTimeoutSec);
        std::string response;
        const int64_t status = request.perform(response);
        if (status >= 200 && status <= 299) {
            SM_LOG_DEBUG << "http response: " << redact(response, password);
            return errorOf(QVError::EM_NO_ERROR);
        }
        if (status == -2 || status == -3 || status == -4) {
            result->setErrorCode(QVError::SERVER_NOT_REACHABLE, request.getErrorDesc());
            return result;
        }
        if (status == -5 || status == -6) {
            result->setErrorCode(QVError::SERVER_NOT_REACHABLE, request.getErrorDesc());
            if (attempt > 0) return result;
            if (status == -5) {
                const std::string next = mConfigManager->passwordRequestBaseUrl(true);
                if (next.empty()) return result;
                url = next + "/users";
            }
            continue;
        }
        SM_LOG << "QVSessionManager::createAccount()" << " code: " << status
               << " http response: " << redact(response, password);
        std::string error;
        std::string description;
        rapidjson::Document parsed;
        const bool readable = json::parseDocument(parsed, response);
        const rapidjson::Document& doc = parsed;  // const iterators compare unambiguously
        if (readable && doc.IsObject()) {
            auto e = doc.FindMember(ATTR_ERROR);
            if (e != doc.MemberEnd() && e->value.IsString()) error.assign(e->value.GetString(), e->value.GetStringLength());
            auto d = doc.FindMember(ATTR_ERROR_DESC);
            if (d != doc.MemberEnd() && d->value.IsString()) {
                description.assign(d->value.GetString(), d->value.GetStringLength());
            }
        }
        if (status == 429 && description == ATTR_ERROR_EXCEED_SERVICE_LIMIT) {
            return std::make_shared<QVError>(QVError::EXCEED_SERVICE_LIMIT, description);
        }
        if (error == "illegal_argument") return errorOf(QVError::USER_ILLEGAL_ARGUMENT);
        if (error == "duplicate_unique_property_exists") return errorOf(QVError::USER_ALREADY_EXIST);
        return errorOf(QVError::USER_REG_FAILED);
    }
    return result;
}

std::shared_ptr<QVError> QVSessionManager::check(std::string user, std::string password,
                                                 QVChatConfigs::CheckType step) {
    auto result = errorOf(QVError::EM_NO_ERROR);
    std::shared_ptr<QVDNSManager> dns = mConfigManager->getDNSManager();
    switch (step) {
        case QVChatConfigs::CHECK_DNS: {
            std::shared_ptr<QVError> error = dns->getDnsListFromServer();
            if (error->mErrorCode != 0) {
                SM_LOG << "QVServiceChecker, Get DNS list from http server failed.";
            } else {
                SM_LOG << "QVServiceChecker, Get DNS list from http server success.";
            }
            return copyOf(error);
        }
        case QVChatConfigs::CHECK_TOKEN: {
            std::string token;
            const int code = mConfigManager->fetchToken(user, password, token);
            if (code != 0) {
                SM_LOG << "QVServiceChecker, Fetch token from server failed.";
            } else {
                SM_LOG << "QVServiceChecker, Fetch token from server success.";
            }
            std::string publicKey;
            int encryptType = 0;
            // The security information is asked for with the token just fetched: the session
            // may hold none (or another user's).
            const int status = mConfigManager->fetchEncryptionInfoWithToken(token, publicKey, encryptType);
            if (status != 0) {
                SM_LOG << "QVServiceChecker, fetch encryption info from server failed status: " << status;
            } else {
                SM_LOG << "QVServiceChecker, fetch encryption info from server success.";
            }
            mChatClient->setEncryptPublicKey(publicKey);
            mChatClient->setEncryptType(toEncryptType(encryptType));
            return errorOf(code);
        }
        case QVChatConfigs::CHECK_LOGIN: {
            // The check logs in like a login does: only from the logged-out state, and never
            // beside a login in progress.
            std::lock_guard<std::recursive_mutex> loginLock(mLoginMutex);
            if (loginState() != 0) return errorOf(QVError::USER_ALREADY_LOGIN);
            ++mSessionGeneration;
            {
                std::lock_guard<std::mutex> g(mUserMutex);
                mCurrentUser = user;
            }
            mConfigManager->loginInfo().userName = user;
            mConfigManager->loginInfo().password = password;
            QVDNSManager::Host host;
            dns->getCurrentHost(QVDNSManager::HOST_IM, host, true);
            const protocol::JID address(user, mConfigManager->appKey(), mConfigManager->chatDomain(),
                                        mConfigManager->clientResource());
            // The password goes on the link only under the payload cipher (or when the
            // application allows plain password logins); otherwise the step logs in with a token.
            auto configs = mConfigManager->getChatConfigs();
            const bool plainAllowed = configs && configs->privateConfigs()->allowPlainPasswordLogin.load();
            mChatClient->setPlainPasswordAllowed(plainAllowed);
            if (mChatClient->payloadCipherOn() || plainAllowed) {
                mChatClient->setPassword(address, password);
            } else {
                std::string token;
                const int code = mConfigManager->fetchToken(user, password, token);
                if (code != 0) {
                    SM_LOG << "QVServiceChecker, no token and no payload cipher: " << code;
                    clearLogin();
                    return errorOf(code);
                }
                mChatClient->setJid(address, TOKEN_PREFIX + token);
            }
            mChatClient->setServer(host.address(), host.port);
            setLoginState(1);
            const uint64_t waitId = armLoginWait(user);
            doConnect(true);
            int code = 0;
            const int outcome = waitLogin(waitId, code, kLoginWaitMs);
            if (outcome == QVSemaphoreTracker::QVSemaphore::NOTIFIED) {
                SM_LOG << "QVServiceChecker, login success";
                setLoginState(2);
            } else {
                SM_LOG << (outcome == QVSemaphoreTracker::QVSemaphore::WAITING ? "QVServiceChecker, login timeout"
                                                                               : "QVServiceChecker, login cancelled");
                setLoginState(0);
            }
            return errorOf(outcome);
        }
        default:
            if (!isValidAppKey(mConfigManager->appKey())) return errorOf(QVError::INVALID_APP_KEY);
            if (user.empty() || !QVStringUtil::regexUsername(user)) return errorOf(QVError::INVALID_USER_NAME);
            if (password.empty()) return errorOf(QVError::INVALID_PASSWORD);
            return result;
    }
}

}  // namespace quorvel

namespace quorvel {

void QVSessionManager::setSessionToken(std::shared_ptr<QVSessionToken> token) {
    std::lock_guard<std::mutex> g(mSessionTokenMutex);
    mSessionToken = std::move(token);
}

std::shared_ptr<QVSessionToken> QVSessionManager::sessionToken() const {
    std::lock_guard<std::mutex> g(mSessionTokenMutex);
    return mSessionToken;
}

}  // namespace quorvel
