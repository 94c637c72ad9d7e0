#include "api/Helper/QVWaitingTask.h"
#include "api/QVClient.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>

#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVLayerLog.h"
#include "api/Helper/QVManagerSeam.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClientAppState.h"
#include "api/QVClientConstants.h"
#include "api/QVClientSeam.h"
#include "api/QVConnectionListener.h"
#include "api/QVMultiDevicesListener.h"
#include "api/QVPushOptionsSeam.h"
#include "engine/base/rtclog.h"
#include "media/rtc/QVRtcConnection.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/deviceinfo.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvchatconfigs.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/factory/qvdefaultmanagerfactory.h"
#include "src/push/qvpushconfigs.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"

using quorvel::platform::CredentialStore;
using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchTimer;
using quorvel::platform::UserDefaults;

// The client answers the older names of its own account events on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr int kNotInitialized = 1;
constexpr const char* kNotInitializedText = "SDK has not initialize.";
// The longest a call waits for the automatic login of start-up (which ends earlier by its own
// time-outs).
constexpr int kAutoLoginTokenWaitSeconds = 90;

std::shared_ptr<QVError> apiError(int code, const char* text) { return QVError::errorWithDescription(text, code); }

// A core error with its code and text unchanged (no reduction to the public codes).
std::shared_ptr<QVError> exactError(const quorvel::QVError& error) {
    if (error.mErrorCode == quorvel::QVError::EM_NO_ERROR) return nullptr;
    return QVError::errorWithDescription(QVStringUtil::stdToNSString(error.mDescription), error.mErrorCode);
}

// Failures of an automatic login that say nothing about the stored credentials: no network, the
// server unreachable, slow, busy or failing, or no server list.
bool isTransientLoginFailure(int code) {
    return code == quorvel::QVError::NETWORK_ERROR ||
           (code >= quorvel::QVError::SERVER_NOT_REACHABLE && code <= quorvel::QVError::SERVER_GET_DNSLIST_FAILED);
}


}  // namespace

struct QVClient::State {
    // Start-up.
    mutable std::recursive_mutex initializeLock;
    bool initialized = false;
    std::shared_ptr<quorvel::QVManagerFactory> factory;
    std::unique_ptr<quorvel::QVChatClient> chatClient;
    std::shared_ptr<quorvel::QVChatConfigs> chatConfigs;
    quorvel::QVCallbackObserverHandle handle;
    std::unique_ptr<qvsdk::QVConnectionListener> connectListener;
    std::unique_ptr<qvsdk::QVMultiDevicesListener> multiDevicesListener;
    std::shared_ptr<QVReachability> reachability;
    quorvel::platform::NotificationCenter::Token reachabilityObserver = 0;
    std::shared_ptr<QVOptions> options;

    // Managers: all but the conference manager are made by start-up under initializeLock.
    std::mutex managerLock;
    std::shared_ptr<QVChatManager> chatManager;
    std::shared_ptr<QVContactManager> contactManager;
    std::shared_ptr<QVGroupManager> groupManager;
    std::shared_ptr<QVChatroomManager> roomManager;
    std::shared_ptr<QVCallManager> callManager;
    std::shared_ptr<QVConferenceManager> conferenceManager;

    // The login's state: whether a user reads as logged in and who (read under stateLock), what
    // is kept for the next start (the user name and token) and the automatic-login setting as the
    // library changes it. It has one owner: every change is made by the login-state functions
    // (_loginStateLoggedIn, _loginStateEnded, _loginStateStands) under changeLock, and names the
    // login call it belongs to. The explicit login or logout whose turn it is changes the state;
    // any other change (the automatic login's, the server's end of a login) is dropped once a
    // later call has been made, which then decides.
    mutable std::mutex stateLock;
    bool isLoggedIn = false;
    std::optional<std::string> currentUsername;
    std::shared_ptr<QVPushOptions> pushOptions;
    std::mutex changeLock;
    // The call whose login the state describes (0: none), under changeLock.
    uint64_t stateLogin = 0;
    // The explicit login or logout that runs now (0: none), under changeLock.
    uint64_t runningCall = 0;

    // Every login, automatic login and logout is a call with a number: the generation it moves
    // on to. An automatic login still queued finds it moved and gives way; the lock keeps an
    // automatic login that has begun and an explicit one from running at once.
    std::mutex loginLock;
    std::atomic<uint64_t> loginGeneration{0};
    // Explicit logins and logouts take effect one at a time, in the order they were called: each
    // takes its number and puts its task on the login queue in one step, on the caller's thread,
    // and the queue runs the tasks in that order. A completion form's work is its task; a blocking
    // form's runs on its caller's thread while its task holds the queue. So no call waits for its
    // turn on a thread of the global queue. The automatic login of start-up stands in no line: it
    // gives way to any later call instead.
    std::mutex callLock;
    std::shared_ptr<DispatchQueue> loginQueue = DispatchQueue::createSerial("ClientLogin");

    // An automatic login queued or under way: the user reads as logged in while the core has no
    // login yet. Until it has returned or ended, what needs the login waits for its end (a request
    // for the login's token, on a worker) or is held (a send, which must not keep its caller),
    // and the held work runs in the order held when it ends. Only while it is the current login
    // (its generation): what comes after an explicit login or logout goes on as that call left it.
    std::mutex autoLoginRunLock;
    std::condition_variable autoLoginRunEnded;
    bool autoLoginRunning = false;
    uint64_t autoLoginGeneration = 0;
    std::deque<std::function<void(std::shared_ptr<quorvel::QVError>)>> heldForAutoLogin;
    // How it ended: nullptr when it returned, else the error that ended it.
    std::shared_ptr<quorvel::QVError> autoLoginOutcome;

    // Ping timer.
    std::mutex pingTimerLock;
    std::shared_ptr<DispatchTimer> pingTimer;

    // Device token. `tokenSession` changes at every clean-up, so a bind that ends after the
    // user's session does not mark the token bound for the next user.
    std::recursive_mutex deviceTokenLock;
    bool deviceTokenBinded = false;
    uint64_t bindDeviceTokenRetryTime = 0;
    uint64_t tokenSession = 0;
    std::shared_ptr<DispatchTimer> rebindTimer;
    std::function<uint32_t()> random;
};

namespace {

using HeldWork = std::function<void(std::shared_ptr<quorvel::QVError>)>;

// The error of what was made under an automatic login that a logout or another login ended first:
// the one a logout gives a send whose item never went out.
std::shared_ptr<quorvel::QVError> autoLoginEndedByCall() {
    return std::make_shared<quorvel::QVError>(quorvel::QVError::USER_NOT_LOGIN);
}

bool isCurrentAutoLoginLocked(const QVClient::State& s) {
    return s.autoLoginRunning && s.loginGeneration.load() == s.autoLoginGeneration;
}

// The run of an explicit login or logout in its turn (every call made before it has run): under
// the login lock, which an automatic login that has begun holds, as the running call.
class LoginTurn {
public:
    LoginTurn(QVClient::State& s, uint64_t call) : s_(s) {
        {
            quorvel::platform::BlockingScope blocking;
            serial_ = std::unique_lock<std::mutex>(s.loginLock);
        }
        std::lock_guard<std::mutex> change(s.changeLock);
        s.runningCall = call;
    }
    ~LoginTurn() {
        {
            std::lock_guard<std::mutex> change(s_.changeLock);
            s_.runningCall = 0;
        }
        serial_.unlock();
    }
    LoginTurn(const LoginTurn&) = delete;
    LoginTurn& operator=(const LoginTurn&) = delete;

private:
    QVClient::State& s_;
    std::unique_lock<std::mutex> serial_;
};

// A blocking call's turn on the login queue: its task hands the turn to the caller's thread and
// holds the queue until the caller has run the call.
class CallerTurn {
public:
    // On the login queue.
    void handOver() {
        std::unique_lock<std::mutex> g(lock_);
        turn_ = true;
        changed_.notify_all();
        changed_.wait(g, [&] { return ended_; });
    }
    // On the caller's thread.
    void waitForTurn() {
        quorvel::platform::BlockingScope blocking;
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait(g, [&] { return turn_; });
    }
    void end() {
        std::lock_guard<std::mutex> g(lock_);
        ended_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool turn_ = false;
    bool ended_ = false;
};

// Whether a change of the login's state for `call` may be made now (under changeLock): by the
// explicit call whose turn it is, else only while no later call has been made.
bool loginChangeAllowed(const QVClient::State& s, uint64_t call) {
    return call == s.runningCall || call == s.loginGeneration.load();
}

// Holds `work` for the end of the automatic login of start-up while that login is the current
// one; false (nothing held) otherwise.
bool holdForAutoLogin(QVClient::State& s, HeldWork work) {
    std::lock_guard<std::mutex> g(s.autoLoginRunLock);
    if (!isCurrentAutoLoginLocked(s)) return false;
    s.heldForAutoLogin.push_back(std::move(work));
    return true;
}

// Waits for the end of the automatic login of start-up while that login is the current one (it is
// bounded by the login's own time-outs; this bound only keeps a lost end from holding a caller for
// ever). Its outcome: nullptr when none ran or it returned, else the error that ended it.
std::shared_ptr<quorvel::QVError> waitForAutoLogin(QVClient::State& s) {
    std::unique_lock<std::mutex> g(s.autoLoginRunLock);
    if (!isCurrentAutoLoginLocked(s)) return nullptr;
    quorvel::QVLog::getInstance()->getLogStream() << "QVClient: a request waits for the automatic login";
    quorvel::platform::BlockingScope blocking;
    if (!s.autoLoginRunEnded.wait_for(g, std::chrono::seconds(kAutoLoginTokenWaitSeconds),
                                      [&] { return !s.autoLoginRunning; })) {
        return std::make_shared<quorvel::QVError>(quorvel::QVError::SERVER_TIMEOUT);
    }
    return s.autoLoginOutcome;
}

// Runs `task` on the global queue: at once (no error), or, while the automatic login of start-up
// is the current login, once it has returned (no error) or ended (the error that ended it).
void whenAutoLoginReturned(QVClient::State& s, std::function<void(std::shared_ptr<QVError>)> task) {
    const bool held = holdForAutoLogin(s, [task](std::shared_ptr<quorvel::QVError> ended) {
        // Never on the thread that ends the login: it hands on what it held.
        qvsdk::asyncWaitingTask([task, error = qvsdk::errorWithCoreError(ended.get())] { task(error); });
    });
    if (!held) qvsdk::asyncWaitingTask([task = std::move(task)] { task(nullptr); });
}

// The automatic login of start-up has ended with `outcome` (nullptr: it returned and the core has
// its login): the held work runs, in the order held, outside the lock (work held meanwhile joins
// the end), then the waiting callers go on. Once; later calls do nothing.
void endAutoLoginRun(QVClient::State& s, const std::shared_ptr<quorvel::QVError>& outcome) {
    {
        std::lock_guard<std::mutex> g(s.autoLoginRunLock);
        if (!s.autoLoginRunning) return;
        s.autoLoginOutcome = outcome;
    }
    for (;;) {
        std::deque<HeldWork> held;
        {
            std::lock_guard<std::mutex> g(s.autoLoginRunLock);
            if (s.heldForAutoLogin.empty()) {
                s.autoLoginRunning = false;
                break;
            }
            held.swap(s.heldForAutoLogin);
        }
        for (auto& work : held) {
            try {
                work(outcome);
            } catch (...) {
                quorvel::QVLog::getInstance()->getErrorLogStream()
                    << "QVClient: work held for the automatic login threw";
            }
        }
    }
    s.autoLoginRunEnded.notify_all();
}

// The media engine's log hook: error, warning and information lines join the process log.
void mediaLogHook(int32_t severity, const char* text, int32_t length) {
    if (!text || length <= 0) return;
    std::string line(text, static_cast<size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto* log = quorvel::QVLog::getInstance();
    if (severity == 4) {
        log->getErrorLogStream() << line;
    } else if (severity == 3) {
        log->getWarningLogStream() << line;
    } else if (severity == 2) {
        log->getDebugLogStream() << line;
    }
}

uint32_t cryptoRandom() {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        value = static_cast<uint32_t>(quorvel::platform::Clock::now().time_since_epoch().count());
    }
    return value;
}

}  // namespace

void observeReachability(QVClient::State& s) {
    auto& center = quorvel::platform::NotificationCenter::defaultCenter();
    if (s.reachabilityObserver) center.removeObserver(s.reachabilityObserver);
    std::weak_ptr<QVReachability> weakReachability = s.reachability;
    QVClient::State* state = &s;
    s.reachabilityObserver = center.addObserver(
        QVNetworkReachabilityChangedNotification, s.reachability.get(),
        [state, weakReachability](const quorvel::platform::Notification&) {
            auto reachability = weakReachability.lock();
            if (!reachability) return;
            {
                std::lock_guard<std::recursive_mutex> g(state->initializeLock);
                if (!state->initialized) return;
            }
            quorvel::QVChatClient* core = state->chatClient.get();
            qvsdk::asyncWaitingTask([core, reachability, enabled = state->handle.mEnabled] {
                if (!enabled->load()) return;
                const int type = QVClient::translateNetworkType(reachability->currentReachabilityStatus());
                core->onNetworkChanged(static_cast<quorvel::QVNetworkListener::QVNetworkType>(type), true);
            });
        });
}

// --- construction ---

std::shared_ptr<QVClient> QVClient::sharedClient() {
    // Never released: the core's threads may still run while the process ends.
    static const auto* client = new std::shared_ptr<QVClient>(new QVClient());
    return *client;
}

QVClient::QVClient() : _state(std::make_unique<State>()), _appState(std::make_unique<AppState>()) {
    State& s = *_state;
    s.connectListener = std::make_unique<qvsdk::QVConnectionListener>();
    s.multiDevicesListener = std::make_unique<qvsdk::QVMultiDevicesListener>();
    s.reachability = QVReachability::reachabilityForInternetConnection();
    s.random = cryptoRandom;
    observeReachability(s);
}

QVClient::~QVClient() {
    State& s = *_state;
    // An automatic login still queued gives way with this object: what waits for it hears so.
    endAutoLoginRun(s, autoLoginEndedByCall());
    quorvel::platform::NotificationCenter::defaultCenter().removeObserver(s.reachabilityObserver);
    s.reachability->stopNotifier();
    {
        std::lock_guard<std::mutex> g(_appState->lock);
        if (_appState->foregroundTimer) _appState->foregroundTimer->cancel();
    }
    _stopPingTimer();
    _resetBindDeviceTokenRetryTime();
    if (s.chatClient) {
        if (s.chatConfigs) s.chatConfigs->setNetCallback(nullptr);
        s.chatClient->removeConnectionListener(s.connectListener.get());
        s.chatClient->removeMultiDevicesListener(s.multiDevicesListener.get());
        if (s.contactManager) s.contactManager->removeContactListener();
        if (s.chatManager) s.chatManager->removeChatListener();
        if (s.groupManager) s.groupManager->removeGroupListener();
        if (s.roomManager) s.roomManager->removeChatroomListener();
        if (s.callManager) s.callManager->removeCallListener();
        // The flag of the network callback goes down before the core client does.
        s.handle.mEnabled->store(false);
        {
            std::lock_guard<std::mutex> g(s.managerLock);
            for (QVManager* manager : std::initializer_list<QVManager*>{
                     s.chatManager.get(), s.contactManager.get(), s.groupManager.get(), s.roomManager.get(),
                     s.callManager.get(), s.conferenceManager.get()}) {
                if (manager) manager->detachCoreClient();
            }
        }
        s.chatClient.reset();
    }
}

// --- start-up and state ---

std::shared_ptr<QVError> QVClient::initializeSDKWithOptions(const std::shared_ptr<QVOptions>& options) {
    State& s = *_state;
    std::lock_guard<std::recursive_mutex> g(s.initializeLock);
    if (s.initialized) return nullptr;
    const std::string appkey = options ? options->appkey() : std::string();
    if (appkey.empty() || !QVStringUtil::isAppkey(appkey)) return apiError(100, "App key is invalid");

    s.options = options;
    qvsdk::routeLayerLogsToCoreLog();
    const std::string workPath = options->workPath();
    // Media files (recordings, the media log) go to the same work folder as the client's.
    quorvel::media::QVRtcConnection::setWorkingDirForInit(workPath);
    auto configs = std::make_shared<quorvel::QVChatConfigs>("", workPath, appkey, 0);
    configs->enableConsoleLog = options->enableConsoleLog();
    configs->isSandboxMode = options->isSandboxMode();
    configs->isDeleteMessagesWhenExitGroup = options->isDeleteMessagesWhenExitGroup();
    configs->isDeleteMessagesWhenExitChatRoom = options->isDeleteMessagesWhenExitChatRoom();
    configs->isChatroomOwnerLeaveAllowed = options->isChatroomOwnerLeaveAllowed();
    configs->isAutoAcceptGroupInvitation = options->isAutoAcceptGroupInvitation();
    configs->isAutoAcceptFriendInvitation = options->isAutoAcceptFriendInvitation();
    configs->isAutoDownloadThumbnail = options->isAutoDownloadThumbnail();
    configs->enableDeliveryAck = options->enableDeliveryAck();
    configs->sdkVersion = qvsdk::kSdkVersion;
    configs->setLogLevel(static_cast<quorvel::QVChatConfigs::QVLogLevel>(options->logLevel()));
    configs->sortMessageByServerTime = options->sortMessageByServerTime();
    configs->isAutoTransferMessageAttachments = options->isAutoTransferMessageAttachments();
    configs->usingHttpsOnly = options->usingHttpsOnly();
    configs->usingHttps = options->usingHttps();
    // The token stays at rest only for the automatic login of a later start.
    configs->keepTokenAtRest = options->isAutoLogin();
    quorvel::QVChatPrivateConfigs* privateConfigs = configs->privateConfigs();
    if (options->enableDnsConfig()) {
        if (auto dns = options->dnsURL()) configs->dnsURL = *dns;
    } else {
        privateConfigs->enableDnsConfig = false;
        privateConfigs->chatPort = options->chatPort();
        privateConfigs->chatServer = options->chatServer().value_or(std::string());
        privateConfigs->restServer = options->restServer().value_or(std::string());
    }
    privateConfigs->allowPlainPasswordLogin = options->allowPlainPasswordLogin();
    privateConfigs->trustedCommandSenders = options->trustedCommandSenders();
    // The operating system stays the record's own (Linux).
    configs->deviceUUID = quorvel::platform::DeviceInfo::vendorIdentifier(workPath);
    configs->osVersion = quorvel::platform::DeviceInfo::systemVersion();
    const std::string deviceName = quorvel::platform::DeviceInfo::deviceName();
    if (!deviceName.empty()) configs->deviceName = deviceName;
    if (!options->usingHttps()) {
        quorvel::QVLog::getInstance()->getWarningLogStream()
            << "QVClient: https is off; passwords and tokens still go only over https or to a configured "
               "private server or loopback";
    }
    // The core asks for the network type through the reachability; 2 once the client is gone.
    std::shared_ptr<QVReachability> reachability = s.reachability;
    configs->setNetCallback(std::make_shared<quorvel::QVNetCallback>(
        s.handle, [reachability] { return translateNetworkType(reachability->currentReachabilityStatus()); }));
    s.chatConfigs = configs;

    auto factory = s.factory ? s.factory : std::make_shared<quorvel::QVDefaultManagerFactory>();
    s.chatClient = quorvel::QVChatClient::create(configs, factory);
    {
        std::weak_ptr<QVClient> weak = weak_from_this();
        s.connectListener->setServerEndHandler([weak] {
            if (auto self = weak.lock()) self->_serverEndedLogin();
        });
    }
    s.chatClient->addConnectionListener(s.connectListener.get());
    s.chatClient->addMultiDevicesListener(s.multiDevicesListener.get());
    options->setClientConfigs(s.chatClient->getChatConfigs());
    // Switching automatic login off wipes the token kept in the user's database at once, so that
    // an exit without logout leaves none.
    // The observer takes none of this object's locks (the options call it while a caller of
    // theirs may hold its own): the core client lives as long as this object once made.
    std::weak_ptr<QVClient> weakClient = weak_from_this();
    quorvel::QVChatClient* core = s.chatClient.get();
    options->setAutoLoginObserver([weakClient, core](bool on) {
        if (auto self = weakClient.lock()) core->setKeepTokenAtRest(on);
    });
    s.connectListener->addDelegate(shared_from_this(), nullptr);
    s.initialized = true;
    _initializeManagers();

    s.reachability->startNotifier();
    const int type = translateNetworkType(s.reachability->currentReachabilityStatus());
    s.chatClient->onNetworkChanged(static_cast<quorvel::QVNetworkListener::QVNetworkType>(type), false);
    _autoLogin();
    return nullptr;
}

bool QVClient::isInitialized() const {
    std::lock_guard<std::recursive_mutex> g(_state->initializeLock);
    return _state->initialized;
}

std::string QVClient::version() const { return qvsdk::kSdkVersion; }

std::shared_ptr<QVOptions> QVClient::options() const {
    std::lock_guard<std::recursive_mutex> g(_state->initializeLock);
    return _state->options;
}

std::shared_ptr<QVPushOptions> QVClient::pushOptions() {
    std::lock_guard<std::mutex> g(_state->stateLock);
    if (!_state->pushOptions) _state->pushOptions = QVPushOptions::init();
    return _state->pushOptions;
}

void QVClient::_initializeManagers() {
    chatManager();
    contactManager();
    groupManager();
    roomManager();
    callManager();
}

namespace {

// What a manager and the objects it makes learn of the client object (held weakly; `state` is
// the client object's, read only while it lives). Its calls made while the automatic login of
// start-up runs wait for that login.
qvsdk::QVClientView viewOfClient(const std::shared_ptr<QVClient>& client, QVClient::State& state) {
    std::weak_ptr<QVClient> weak = client;
    qvsdk::QVClientView view;
    view.holdUntilLoginReturns = [weak, state = &state](HeldWork work) {
        auto self = weak.lock();
        return self && holdForAutoLogin(*state, std::move(work));
    };
    view.waitUntilLoginReturns = [weak, state = &state]() -> std::shared_ptr<quorvel::QVError> {
        auto self = weak.lock();
        return self ? waitForAutoLogin(*state) : nullptr;
    };
    view.isLoggedIn = [weak] {
        auto self = weak.lock();
        return self && self->isLoggedIn();
    };
    view.currentUsername = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return self->currentUsername().value_or(std::string());
    };
    return view;
}

}  // namespace

std::shared_ptr<IQVChatManager> QVClient::chatManager() {
    if (!isInitialized()) return nullptr;
    State& s = *_state;
    std::lock_guard<std::mutex> g(s.managerLock);
    if (!s.chatManager) {
        s.chatManager = qvsdk::QVManagerSeam::make<QVChatManager>(s.chatClient.get(), s.reachability);
        s.chatManager->setSdkClient(shared_from_this());
        qvsdk::QVManagerSeam::setClientView(*s.chatManager, viewOfClient(shared_from_this(), s));
    }
    return s.chatManager;
}

std::shared_ptr<IQVContactManager> QVClient::contactManager() {
    if (!isInitialized()) return nullptr;
    State& s = *_state;
    std::lock_guard<std::mutex> g(s.managerLock);
    if (!s.contactManager) {
        s.contactManager = qvsdk::QVManagerSeam::make<QVContactManager>(s.chatClient.get(), s.reachability);
        qvsdk::QVManagerSeam::setClientView(*s.contactManager, viewOfClient(shared_from_this(), s));
    }
    return s.contactManager;
}

std::shared_ptr<IQVGroupManager> QVClient::groupManager() {
    if (!isInitialized()) return nullptr;
    State& s = *_state;
    std::lock_guard<std::mutex> g(s.managerLock);
    if (!s.groupManager) {
        s.groupManager = qvsdk::QVManagerSeam::make<QVGroupManager>(s.chatClient.get(), s.reachability);
        s.groupManager->setSdkClient(shared_from_this());
        qvsdk::QVManagerSeam::setClientView(*s.groupManager, viewOfClient(shared_from_this(), s));
    }
    return s.groupManager;
}

std::shared_ptr<IQVChatroomManager> QVClient::roomManager() {
    if (!isInitialized()) return nullptr;
    State& s = *_state;
    std::lock_guard<std::mutex> g(s.managerLock);
    if (!s.roomManager) {
        s.roomManager = qvsdk::QVManagerSeam::make<QVChatroomManager>(s.chatClient.get(), s.reachability);
        qvsdk::QVManagerSeam::setClientView(*s.roomManager, viewOfClient(shared_from_this(), s));
    }
    return s.roomManager;
}

std::shared_ptr<IQVCallManager> QVClient::callManager() {
    if (!isInitialized()) return nullptr;
    State& s = *_state;
    std::lock_guard<std::mutex> g(s.managerLock);
    if (!s.callManager) {
        s.callManager = QVCallManager::initWithClient(s.chatClient.get(), s.reachability);
        qvsdk::QVManagerSeam::setClientView(*s.callManager, viewOfClient(shared_from_this(), s));
        rtc_set_log_func(&mediaLogHook);
    }
    return s.callManager;
}

std::shared_ptr<IQVConferenceManager> QVClient::conferenceManager() {
    if (!isInitialized()) return nullptr;
    State& s = *_state;
    bool created = false;
    std::shared_ptr<QVConferenceManager> manager;
    {
        std::lock_guard<std::mutex> g(s.managerLock);
        if (!s.conferenceManager) {
            s.conferenceManager = QVConferenceManager::initWithClient(s.chatClient.get(), s.reachability);
            // Each request carries the login's token as it is then: the one an automatic login
            // brought, or a reconnect's new one.
            std::weak_ptr<QVClient> weak = weak_from_this();
            s.conferenceManager->setTokenSource([weak] {
                auto self = weak.lock();
                return self ? self->_currentToken() : std::string();
            });
            created = true;
        }
        manager = s.conferenceManager;
    }
    if (created) _initConferenceManager();
    return manager;
}

std::shared_ptr<QVCallManager> QVClient::_callManagerIfMade() {
    std::lock_guard<std::mutex> g(_state->managerLock);
    return _state->callManager;
}

std::shared_ptr<QVConferenceManager> QVClient::_conferenceManagerIfMade() {
    std::lock_guard<std::mutex> g(_state->managerLock);
    return _state->conferenceManager;
}

void QVClient::_initConferenceManager() {
    State& s = *_state;
    std::shared_ptr<QVConferenceManager> manager;
    {
        std::lock_guard<std::mutex> g(s.managerLock);
        manager = s.conferenceManager;
    }
    if (!manager || !isLoggedIn()) return;
    auto options = this->options();
    manager->setAppkey(options ? options->appkey() : std::string(), currentUsername().value_or(std::string()),
                       _storedToken());
}

std::string QVClient::_currentToken() {
    // During the automatic login of start-up the user reads as logged in before the core has the
    // login's token: a request made then waits for that login to end. One that ended it (a failed
    // login, a logout) has ended the user's conference work before the wait ends.
    waitForAutoLogin(*_state);
    if (!isLoggedIn()) return std::string();
    return _storedToken();
}

std::string QVClient::_storedToken() {
    if (!isInitialized()) return std::string();
    std::string token;
    _state->chatClient->getUserToken(token, false);
    return token;
}

quorvel::QVChatClient* QVClient::_core() const {
    std::lock_guard<std::recursive_mutex> g(_state->initializeLock);
    return _state->chatClient.get();
}

bool QVClient::isLoggedIn() const {
    if (!isInitialized()) return false;
    std::lock_guard<std::mutex> g(_state->stateLock);
    return _state->isLoggedIn;
}

bool QVClient::isConnected() const {
    if (!isInitialized()) return false;
    return _state->chatClient->isConnected();
}

bool QVClient::isAutoLogin() const {
    auto options = this->options();
    if (!options || !options->isAutoLogin()) return false;
    auto name = UserDefaults::standard().stringForKey(qvsdk::kKeyUsername);
    auto token = CredentialStore::standard().stringForKey(qvsdk::kKeyToken);
    auto password = CredentialStore::standard().stringForKey(qvsdk::kKeyPassword);
    return name && !name->empty() && ((token && !token->empty()) || (password && !password->empty()));
}

std::optional<std::string> QVClient::currentUsername() const {
    std::lock_guard<std::mutex> g(_state->stateLock);
    return _state->currentUsername;
}

uint64_t QVClient::_beginLoginCall(std::function<void(uint64_t)> turn) {
    State& s = *_state;
    // Numbered and queued in one step: the queue runs the calls in the order of their numbers.
    std::lock_guard<std::mutex> g(s.callLock);
    const uint64_t call = s.loginGeneration.fetch_add(1) + 1;
    if (turn) {
        // Counted before anything that may wait, so that an automatic login still queued gives
        // way to this call, and one waiting for the server's answer stops waiting before the call
        // can run.
        _abandonAutoLogin();
        s.loginQueue->async([turn = std::move(turn), call] { turn(call); });
    }
    return call;
}

std::shared_ptr<QVError> QVClient::_blockingLoginCall(
    const std::function<std::shared_ptr<QVError>(uint64_t)>& run) {
    State& s = *_state;
    if (s.loginQueue->isCurrent()) {
        // Called from the login queue's own task, which waits for this call: it runs now.
        const uint64_t call = _beginLoginCall(nullptr);
        _abandonAutoLogin();
        LoginTurn turn(s, call);
        return run(call);
    }
    auto callerTurn = std::make_shared<CallerTurn>();
    const uint64_t call = _beginLoginCall([callerTurn](uint64_t) { callerTurn->handOver(); });
    callerTurn->waitForTurn();
    struct End {
        CallerTurn& t;
        ~End() { t.end(); }
    } end{*callerTurn};
    LoginTurn turn(s, call);
    return run(call);
}

bool QVClient::_loginStateLoggedIn(uint64_t call, const std::string& name, bool tokenLogin, bool keep) {
    State& s = *_state;
    // Read before the change lock: the start-up takes the initialisation lock first and the
    // change lock under it, so the change lock never waits for the initialisation lock.
    const auto options = this->options();
    const std::string token = keep ? _storedToken() : std::string();
    std::lock_guard<std::mutex> change(s.changeLock);
    if (!loginChangeAllowed(s, call)) return false;
    s.stateLogin = call;
    {
        std::lock_guard<std::mutex> g(s.stateLock);
        s.isLoggedIn = true;
        s.currentUsername = name;
    }
    // A token login switches the automatic login off (which removes what was stored).
    if (tokenLogin && options) options->setIsAutoLogin(false);
    if (keep && !_storeAutoLoginCredentials(name, options, token)) {
        quorvel::QVLog::getInstance()->getErrorLogStream()
            << "QVClient: the credentials could not be stored: " << CredentialStore::standard().writeError();
    }
    return true;
}

bool QVClient::_loginStateEnded(uint64_t call, Forget forget) {
    State& s = *_state;
    std::lock_guard<std::mutex> change(s.changeLock);
    if (!loginChangeAllowed(s, call)) return false;
    s.stateLogin = 0;
    {
        std::lock_guard<std::mutex> g(s.stateLock);
        s.isLoggedIn = false;
        s.currentUsername.reset();
        s.pushOptions.reset();
    }
    if (forget != Forget::nothing) _removeStoredLogin();
    if (forget == Forget::keptLoginAndSetting && s.options) s.options->setIsAutoLogin(false);
    return true;
}

void QVClient::_loginStateStands(uint64_t call) {
    State& s = *_state;
    std::lock_guard<std::mutex> change(s.changeLock);
    if (!loginChangeAllowed(s, call)) return;
    // The login that stood before the call is the latest call's now: its changes (a logout, the
    // server's end) are its own again.
    if (s.stateLogin != 0) s.stateLogin = call;
}

int QVClient::translateNetworkType(unsigned status) {
    if (status == QVReachabilityStatusNotReachable) return 0;
    if (status == QVReachabilityStatusWiFi) return 2;
    return 3;
}

// --- delegates ---

void QVClient::addDelegate(const std::shared_ptr<QVClientDelegate>& delegate,
                           quorvel::platform::DispatchQueuePtr queue) {
    if (!delegate) return;
    _state->connectListener->addDelegate(delegate, queue ? std::move(queue) : DispatchQueue::main());
}

void QVClient::removeDelegate(const std::shared_ptr<QVClientDelegate>& delegate) {
    if (!delegate) return;
    _state->connectListener->removeDelegate(delegate);
}

void QVClient::addMultiDevicesDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate,
                                       quorvel::platform::DispatchQueuePtr queue) {
    if (!delegate) return;
    _state->multiDevicesListener->addDelegate(delegate, queue ? std::move(queue) : DispatchQueue::main());
}

void QVClient::removeMultiDevicesDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate) {
    if (!delegate) return;
    _state->multiDevicesListener->removeDelegate(delegate);
}

// --- registration, login, logout ---

std::shared_ptr<QVError> QVClient::_checkArguments(const std::string& username, const std::string& secret,
                                                   bool isToken, bool checkNetwork, std::string& trimmedName,
                                                   std::string& trimmedSecret) {
    if (!isInitialized()) return apiError(kNotInitialized, kNotInitializedText);
    trimmedName = QVStringUtil::trimWhiteSpace(username);
    if (trimmedName.empty()) return apiError(101, "User name is illegal.");
    trimmedSecret = QVStringUtil::trimWhiteSpace(secret);
    if (trimmedSecret.empty()) return isToken ? apiError(104, "Token is illegal.") : apiError(102, "Password is illegal.");
    if (checkNetwork) {
        const QVReachabilityStatus status = _state->reachability->currentReachabilityStatus();
        if (status == QVReachabilityStatusNotReachable) return apiError(2, "Network unavailable.");
        _state->chatClient->onNetworkChanged(
            static_cast<quorvel::QVNetworkListener::QVNetworkType>(translateNetworkType(status)), false);
    }
    return nullptr;
}

std::shared_ptr<QVError> QVClient::registerWithUsername(const std::string& username, const std::string& password) {
    std::string name;
    std::string secret;
    if (auto error = _checkArguments(username, password, false, true, name, secret)) return error;
    auto error = _state->chatClient->createAccount(name, secret);
    return qvsdk::errorWithCoreError(error.get());
}

void QVClient::registerWithUsername(const std::string& username, const std::string& password,
                                    UserCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, username, password, completion] {
        auto error = self->registerWithUsername(username, password);
        if (completion) DispatchQueue::main()->async([completion, username, error] { completion(username, error); });
    });
}

void QVClient::fetchTokenWithUsername(const std::string& username, const std::string& password,
                                      TokenCompletion completion) {
    // Like every completion form: the request runs on the global queue, never on the caller's
    // thread (which may be the application's main thread), and the completion on the main queue.
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, username, password, completion] {
        std::string name;
        std::string secret;
        std::optional<std::string> token;
        std::shared_ptr<QVError> error = self->_checkArguments(username, password, false, false, name, secret);
        if (!error) {
            std::string fetched;
            auto coreError = self->_state->chatClient->getUserTokenFromServer(name, secret, fetched);
            error = qvsdk::errorWithCoreError(coreError.get());
            if (!error) token = fetched;
        }
        if (completion) DispatchQueue::main()->async([completion, token, error] { completion(token, error); });
    });
}

std::shared_ptr<QVError> QVClient::loginWithUsernamePassword(const std::string& username,
                                                             const std::string& password) {
    return _loginWithUsername(username, password, true);
}

std::shared_ptr<QVError> QVClient::loginWithUsernameToken(const std::string& username, const std::string& token) {
    return _loginWithUsername(username, token, false);
}

void QVClient::loginWithUsernamePasswordCompletion(const std::string& username, const std::string& password,
                                                   UserCompletion completion) {
    _loginWithCompletion(username, password, true, std::move(completion));
}

void QVClient::loginWithUsernameTokenCompletion(const std::string& username, const std::string& token,
                                                UserCompletion completion) {
    _loginWithCompletion(username, token, false, std::move(completion));
}

void QVClient::_loginWithCompletion(const std::string& username, const std::string& secret, bool isPassword,
                                    UserCompletion completion) {
    auto self = shared_from_this();
    // The call is made here, on the caller's thread: it takes effect after every login and logout
    // called before it and before every one called after it, though it runs on the login queue.
    std::string name;
    std::string trimmed;
    auto report = [completion, username](const std::shared_ptr<QVError>& error) {
        if (completion) DispatchQueue::main()->async([completion, username, error] { completion(username, error); });
    };
    if (auto refused = _checkArguments(username, secret, !isPassword, false, name, trimmed)) return report(refused);
    _beginLoginCall([self, username, secret, isPassword, report](uint64_t call) {
        // Queued before the next call runs: the completions come in call order too.
        LoginTurn turn(*self->_state, call);
        report(self->_runLogin(call, username, secret, isPassword));
    });
}

std::shared_ptr<QVError> QVClient::_loginWithUsername(const std::string& username, const std::string& secret,
                                                      bool isPassword) {
    std::string name;
    std::string trimmed;
    if (auto error = _checkArguments(username, secret, !isPassword, false, name, trimmed)) return error;
    return _blockingLoginCall(
        [&](uint64_t call) { return _runLogin(call, username, secret, isPassword); });
}

std::shared_ptr<QVError> QVClient::_runLogin(uint64_t call, const std::string& username, const std::string& secret,
                                             bool isPassword) {
    State& s = *_state;
    std::string name;
    std::string trimmed;
    // A login the server ended whose clean-up has not run yet is cleaned up first: nothing of it,
    // its conferences included, passes into this login; the automatic-login setting stays for
    // this one.
    _cleanServerEndedLogin(call, Forget::keptLogin);
    auto error = _checkArguments(username, secret, !isPassword, true, name, trimmed);
    if (!error) {
        auto coreError =
            isPassword ? s.chatClient->login(name, trimmed) : s.chatClient->loginWithToken(name, trimmed);
        error = qvsdk::errorWithCoreError(coreError.get());
    }
    if (error) {
        // A login that stood before this call (another user's) stands on; else nobody reads as
        // logged in, also when this call overtook the automatic login of start-up. What was kept
        // for the next start stays as it was.
        if (s.chatClient->isLoggedIn()) {
            _loginStateStands(call);
        } else {
            _loginStateEnded(call, Forget::nothing);
        }
        return error;
    }

    // Recorded whatever was called since: those calls wait for this one's end and change the
    // state themselves.
    _loginStateLoggedIn(call, name, !isPassword, true);
    _initConferenceManager();
    _sendLoginStatisticsWithUsername(name);
    if (!_locationReportDisabled()) _startSetupLocationInfo();
    _resetBindDeviceTokenRetryTime();
    _bindDeviceToken();
    _loadDataFromDB();
    return nullptr;
}

void QVClient::_loadDataFromDB() {
    if (!isLoggedIn()) return;
    quorvel::QVChatClient* core = _state->chatClient.get();
    quorvel::QVError error;
    if (auto* group = core->getGroupManager()) group->allMyGroups(error);
    if (auto* contact = core->getContactManager()) {
        contact->allContacts(error);
        contact->blacklist(error);
    }
    // The conversation list reads every conversation's latest message and counts, a cost that
    // grows with the conversations kept: the cache is filled off the caller's thread, after the
    // small lists above so that they do not wait for its reads. A caller that asks for the list
    // meanwhile waits for this load; a load that outlives the login is not kept by the chat
    // manager.
    std::weak_ptr<QVClient> weak = weak_from_this();
    DispatchQueue::global()->async([weak] {
        auto self = weak.lock();
        if (!self || !self->isLoggedIn() || !self->_state->chatClient) return;
        if (auto* chat = self->_state->chatClient->getChatManager()) chat->getConversations();
    });
}

void QVClient::_autoLogin() {
    State& s = *_state;
    if (!s.options || !s.options->isAutoLogin()) return;
    auto name = UserDefaults::standard().stringForKey(qvsdk::kKeyUsername);
    CredentialStore& store = CredentialStore::standard();
    if (!store.loadError().empty()) {
        quorvel::QVLog::getInstance()->getErrorLogStream() << "QVClient: credential store: " << store.loadError();
    }
    // The token of the last login; a password only when one was imported from the previous version.
    auto token = store.stringForKey(qvsdk::kKeyToken);
    auto password = store.stringForKey(qvsdk::kKeyPassword);
    const bool byToken = token && !token->empty();
    const uint64_t call = _beginLoginCall(nullptr);
    if (!name || name->empty() || (!byToken && (!password || password->empty()))) {
        // Nothing to log in with (a fresh install, or the last login ended by a logout): reported,
        // and the application's setting stays as it is, so that the next password login is kept
        // for the next start.
        _loginStateEnded(call, Forget::nothing);
        _sendAutoLoginResult(apiError(quorvel::QVError::USER_ILLEGAL_ARGUMENT, "Invalid username or Password"));
        return;
    }
    // The kept user's database opens now, a local file: what is sent before the login returns is
    // stored in it at once (the login's own open finds it open and keeps it).
    s.chatClient->openStoreBeforeLogin(*name);
    {
        std::lock_guard<std::mutex> g(s.autoLoginRunLock);
        s.autoLoginRunning = true;
        s.autoLoginGeneration = call;
        s.autoLoginOutcome.reset();
    }
    _loginStateLoggedIn(call, *name, false, false);
    // A conference manager already made learns the user now (its token is read per request).
    _initConferenceManager();
    std::weak_ptr<QVClient> weak = weak_from_this();
    qvsdk::asyncWaitingTask([weak, call, name = *name, secret = byToken ? *token : *password, byToken] {
        if (auto self = weak.lock()) {
            self->_runAutoLogin(name, secret, byToken, call);
            // Ended on every road of the login already; this only keeps a road missed from
            // holding what waits.
            endAutoLoginRun(*self->_state, autoLoginEndedByCall());
        }
    });
}

bool QVClient::_storeAutoLoginCredentials(const std::string& name, const std::shared_ptr<QVOptions>& options,
                                          const std::string& token) {
    // Only what the automatic login needs, and only while it is on: the name and the session's
    // token. The password is never kept.
    CredentialStore& store = CredentialStore::standard();
    if (!options || !options->isAutoLogin()) {
        UserDefaults::standard().remove(qvsdk::kKeyUsername);
        return store.remove({qvsdk::kKeyPassword, qvsdk::kKeyToken});
    }
    if (token.empty()) {
        UserDefaults::standard().remove(qvsdk::kKeyUsername);
        return store.remove({qvsdk::kKeyPassword, qvsdk::kKeyToken});
    }
    UserDefaults::standard().setString(qvsdk::kKeyUsername, name);
    return store.update({{qvsdk::kKeyToken, token}}, {qvsdk::kKeyPassword});
}

void QVClient::_runAutoLogin(const std::string& username, const std::string& secret, bool byToken,
                             uint64_t call) {
    State& s = *_state;
    quorvel::platform::BlockingScope blocking;
    std::lock_guard<std::mutex> serial(s.loginLock);
    if (s.loginGeneration.load() != call) {
        // The application logged in or out itself meanwhile: its choice stands, and that call
        // sets the login's state.
        quorvel::QVLog::getInstance()->getWarningLogStream()
            << "QVClient: the automatic login gives way to an explicit login or logout";
        endAutoLoginRun(s, autoLoginEndedByCall());
        return;
    }
    auto coreError = s.chatClient->autoLogin(username, secret, byToken);
    // What waits for this login goes on below, each road once the state it reads is settled: the
    // login's token in the core, or the user no longer logged in and her conference work ended.
    if (coreError && coreError->mErrorCode == quorvel::QVError::USER_ALREADY_LOGIN) {
        // Another user is logged in: that login is not this one's to end, nor are the stored credentials.
        endAutoLoginRun(s, coreError);
        _sendAutoLoginResult(qvsdk::errorWithCoreError(coreError.get()));
        return;
    }
    if (coreError && coreError->mErrorCode != quorvel::QVError::EM_NO_ERROR) {
        if (isTransientLoginFailure(coreError->mErrorCode) ||
            coreError->mErrorCode == quorvel::QVError::DATABASE_ERROR) {
            // Offline or the server away: the stored login stays for the next start. So it does
            // when the user's database cannot be used: that says nothing of the login.
            _cleanClientInfo(call, Forget::nothing);
            s.chatClient->logout();
        } else {
            // Refused: the kept login goes and the automatic login is switched off.
            _logout(call, false);
        }
        endAutoLoginRun(s, coreError);
        _sendAutoLoginResult(qvsdk::errorWithCoreError(coreError.get()));
        return;
    }
    // An explicit login or logout called while this login ran ended its wait and waits for the
    // lock: the application's choice wins, and this login ends before it reports.
    auto overtaken = [&] {
        if (s.loginGeneration.load() == call) return false;
        quorvel::QVLog::getInstance()->getWarningLogStream()
            << "QVClient: the automatic login gives way to an explicit login or logout";
        _cleanClientInfo(call, Forget::nothing);
        s.chatClient->logout();
        return true;
    };
    if (overtaken()) {
        // Ended before anything waiting for it goes on: nothing is sent for the ended login.
        endAutoLoginRun(s, autoLoginEndedByCall());
        return;
    }
    // The core has the login's token now: what waits for it goes on.
    endAutoLoginRun(s, nullptr);
    // An imported password has served its one login: the token takes its place.
    if (!byToken) _loginStateLoggedIn(call, username, false, true);
    _loadDataFromDB();
    _resetBindDeviceTokenRetryTime();
    _bindDeviceToken();
    if (!_locationReportDisabled()) _startSetupLocationInfo();
    if (overtaken()) return;
    _sendAutoLoginResult(nullptr);
}

void QVClient::_sendAutoLoginResult(const std::shared_ptr<QVError>& error) {
    auto multicast = _state->connectListener->multicastDelegate();
    if (!multicast) return;
    // This object is on the list for the connection events only (it takes no automatic-login
    // result): the result goes to the application's delegates, and with none nothing is queued.
    const QVClientDelegate* self = this;
    multicast->sendSkipping(self, &QVClientDelegate::autoLoginDidCompleteWithError, error);
    multicast->sendSkipping(self, &QVClientDelegate::didAutoLoginWithError, error);
}

std::shared_ptr<QVError> QVClient::logout(bool unbindDeviceToken) {
    if (!isInitialized()) return apiError(kNotInitialized, kNotInitializedText);
    return _blockingLoginCall([&](uint64_t call) { return _logout(call, unbindDeviceToken); });
}

std::shared_ptr<QVError> QVClient::_logout(uint64_t call, bool unbindDeviceToken) {
    if (unbindDeviceToken && isLoggedIn()) {
        if (auto error = _unbindDeviceToken()) {
            // The login stands: its state is this call's now.
            _loginStateStands(call);
            return error;
        }
    }
    _cleanClientInfo(call, Forget::keptLoginAndSetting);
    _state->chatClient->logout();
    return nullptr;
}

void QVClient::logout(bool unbindDeviceToken, ErrorCompletion completion) {
    auto self = shared_from_this();
    // Made here, on the caller's thread, like the login's completion form.
    auto report = [completion](const std::shared_ptr<QVError>& error) {
        if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    };
    if (!isInitialized()) return report(apiError(kNotInitialized, kNotInitializedText));
    _beginLoginCall([self, unbindDeviceToken, report](uint64_t call) {
        // Queued before the next call runs: the completions come in call order too.
        LoginTurn turn(*self->_state, call);
        report(self->_logout(call, unbindDeviceToken));
    });
}

void QVClient::_abandonAutoLogin() {
    State& s = *_state;
    bool running = false;
    {
        std::lock_guard<std::mutex> g(s.autoLoginRunLock);
        running = s.autoLoginRunning;
    }
    if (running) s.chatClient->abandonAutoLogin();
}

void QVClient::_cleanClientInfo(uint64_t call, Forget forget) {
    State& s = *_state;
    // Any end of the login the server made before is cleaned up by this clean-up too.
    if (s.connectListener) s.connectListener->takeServerEnd();
    _loginStateEnded(call, forget);
    {
        std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
        s.deviceTokenBinded = false;
        ++s.tokenSession;
    }
    _resetBindDeviceTokenRetryTime();
    _stopPingTimer();
    _stopSetupLocationInfo();
    // The next login's first connection state is reported whatever the last one was.
    if (s.connectListener) s.connectListener->resetState();
    // The conference manager keeps no credentials of a user who has gone, and her conferences end
    // with her login.
    std::shared_ptr<QVConferenceManager> conference;
    {
        std::lock_guard<std::mutex> g(s.managerLock);
        conference = s.conferenceManager;
    }
    if (conference) conference->endLogin();
    // The reachability notifier keeps running: the next login needs the network changes too.
}

// --- the client's own events ---

void QVClient::connectionStateDidChange(QVConnectionState state) {
    if (state == QVConnectionConnected) {
        _beginPingTimer();
    } else {
        _stopPingTimer();
    }
}

// The server's end of a login is cleaned up when it comes (_serverEndedLogin), before any
// delegate hears of it: the client's own delegate events have nothing left to do.
void QVClient::userAccountDidLoginFromOtherDevice() {}
void QVClient::userAccountDidRemoveFromServer() {}
void QVClient::userDidForbidByServer() {}
void QVClient::userAccountDidForcedToLogout(std::shared_ptr<QVError>) {}
void QVClient::didLoginFromOtherDevice() {}
void QVClient::didRemovedFromServer() {}

void QVClient::_serverEndedLogin() {
    State& s = *_state;
    uint64_t ended = 0;
    {
        std::lock_guard<std::mutex> change(s.changeLock);
        ended = s.stateLogin;
    }
    // The login the state describes ends now, on the core's callback thread, before the delegates
    // hear of it: what the application does on the event (the automatic-login setting, a new
    // login) comes after this and stands. When a login or logout has been called since, that call
    // cleans the end up itself (it finds the mark under the login lock).
    if (ended == 0 || !_loginStateEnded(ended, Forget::keptLoginAndSetting)) return;
    // The rest (timers, the login's conferences) runs on the login queue under the login lock, so
    // that it never meets a login made since halfway; it leaves the state alone, which may be a new
    // login's by then.
    std::weak_ptr<QVClient> weak = weak_from_this();
    s.loginQueue->async([weak, ended] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> serial(self->_state->loginLock);
        self->_cleanServerEndedLogin(ended, Forget::nothing);
    });
}

void QVClient::_cleanServerEndedLogin(uint64_t call, Forget forget) {
    if (!_state->connectListener || !_state->connectListener->takeServerEnd()) return;
    _cleanClientInfo(call, forget);
}

void QVClient::_removeStoredLogin() {
    UserDefaults::standard().remove(qvsdk::kKeyUsername);
    CredentialStore& store = CredentialStore::standard();
    if (!store.remove({qvsdk::kKeyPassword, qvsdk::kKeyToken})) {
        quorvel::QVLog::getInstance()->getErrorLogStream()
            << "QVClient: the stored credentials could not be removed: " << store.writeError();
    }
}

void QVClient::_beginPingTimer() {
    State& s = *_state;
    std::weak_ptr<QVClient> weak = weak_from_this();
    std::lock_guard<std::mutex> g(s.pingTimerLock);
    if (s.pingTimer) s.pingTimer->cancel();
    s.pingTimer = DispatchTimer::repeating(DispatchQueue::main(), qvsdk::kPingIntervalMs, [weak] {
        if (auto self = weak.lock()) self->_sendPing();
    });
}

void QVClient::_stopPingTimer() {
    State& s = *_state;
    std::lock_guard<std::mutex> g(s.pingTimerLock);
    if (s.pingTimer) s.pingTimer->cancel();
    s.pingTimer.reset();
}

void QVClient::_sendPing() {
    if (isConnected()) _state->chatClient->sendPing();
}

// --- device token ---

std::string QVClient::_extractTokenFromRawData(const std::vector<uint8_t>& data) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (uint8_t byte : data) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

std::shared_ptr<QVError> QVClient::bindDeviceToken(const std::vector<uint8_t>& deviceToken) {
    const std::string token = _extractTokenFromRawData(deviceToken);
    if (token.empty()) return nullptr;
    UserDefaults::standard().setString(qvsdk::kKeyDeviceToken, token);
    if (auto error = _updateDeviceInfo(token)) return error;
    _resetBindDeviceTokenRetryTime();
    return _bindDeviceToken();
}

void QVClient::registerForRemoteNotificationsWithDeviceToken(const std::vector<uint8_t>& deviceToken,
                                                              ErrorCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, deviceToken, completion] {
        auto error = self->bindDeviceToken(deviceToken);
        if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    });
}

std::shared_ptr<QVError> QVClient::_updateDeviceInfo(const std::string& token) {
    State& s = *_state;
    if (!isInitialized()) return apiError(kNotInitialized, kNotInitializedText);
    UserDefaults& defaults = UserDefaults::standard();
    {
        std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
        if (token.empty() || defaults.stringForKey(qvsdk::kKeyRegisteredDeviceToken) == token) return nullptr;
        // A new token is bound again at the next bind.
        s.deviceTokenBinded = false;
    }
    // The request runs without the lock, so a logout does not wait for it.
    quorvel::QVError error;
    if (auto* push = s.chatClient->getPushManager()) {
        push->updateDeviceInformation(quorvel::platform::DeviceInfo::model(), token, error);
    } else {
        error.setErrorCode(quorvel::QVError::GENERAL_ERROR);
    }
    if (error.mErrorCode != quorvel::QVError::EM_NO_ERROR) return qvsdk::errorWithCoreError(&error);
    defaults.setString(qvsdk::kKeyRegisteredDeviceToken, token);
    return nullptr;
}

std::shared_ptr<QVError> QVClient::_bindDeviceToken() {
    State& s = *_state;
    uint64_t session = 0;
    std::string user;
    std::string certName;
    std::string token;
    {
        std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
        if (!isInitialized()) return apiError(kNotInitialized, kNotInitializedText);
        if (s.deviceTokenBinded) return nullptr;
        user = currentUsername().value_or(std::string());
        if (user.empty()) return apiError(quorvel::QVError::USER_NOT_LOGIN, "Not login");
        certName = s.options ? s.options->apnsCertName().value_or(std::string()) : std::string();
        if (certName.empty()) return apiError(quorvel::QVError::USER_ILLEGAL_ARGUMENT, "Apns cert name is NULL");
        token = UserDefaults::standard().stringForKey(qvsdk::kKeyDeviceToken).value_or(std::string());
        if (token.empty()) return nullptr;
        session = s.tokenSession;
    }
    // The request runs without the lock, so a logout does not wait for it.
    quorvel::QVError error;
    if (auto* push = s.chatClient->getPushManager()) {
        push->bindUserDeviceToken(token, certName, error);
    } else {
        error.setErrorCode(quorvel::QVError::GENERAL_ERROR);
    }
    std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
    if (error.mErrorCode == quorvel::QVError::EM_NO_ERROR) {
        // Bound for this user only while the session that asked still runs.
        if (session == s.tokenSession && currentUsername() == user) s.deviceTokenBinded = true;
        _resetBindDeviceTokenRetryTime();
        return nullptr;
    }
    if (session == s.tokenSession) _rebindDeviceTokenAfterDelay(_getRebindDelayInterval());
    return qvsdk::errorWithCoreError(&error);
}

std::shared_ptr<QVError> QVClient::_unbindDeviceToken() {
    State& s = *_state;
    if (!isInitialized()) return apiError(kNotInitialized, kNotInitializedText);
    quorvel::QVError error;
    if (auto* push = s.chatClient->getPushManager()) {
        push->bindUserDeviceToken("", "", error);
    } else {
        error.setErrorCode(quorvel::QVError::GENERAL_ERROR);
    }
    if (error.mErrorCode != quorvel::QVError::EM_NO_ERROR) return qvsdk::errorWithCoreError(&error);
    std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
    s.deviceTokenBinded = false;
    return nullptr;
}

int64_t QVClient::_getRebindDelayInterval() {
    State& s = *_state;
    std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
    const uint32_t r = s.random ? s.random() : cryptoRandom();
    const uint64_t n = s.bindDeviceTokenRetryTime++;
    if (n == 0) return r % qvsdk::kRebindFirstSpan + qvsdk::kRebindFirstMinSec;
    if (n == 1) return r % qvsdk::kRebindSecondSpan + qvsdk::kRebindSecondMinSec;
    return r % qvsdk::kRebindLaterSpan + qvsdk::kRebindLaterMinSec;
}

void QVClient::_rebindDeviceTokenAfterDelay(int64_t seconds) {
    State& s = *_state;
    std::weak_ptr<QVClient> weak = weak_from_this();
    std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
    if (s.rebindTimer) s.rebindTimer->cancel();
    s.rebindTimer = DispatchTimer::once(DispatchQueue::global(), seconds * 1000, [weak] {
        quorvel::platform::BlockingScope blocking;  // the bind waits on the server
        if (auto self = weak.lock()) self->_bindDeviceToken();
    });
}

void QVClient::_resetBindDeviceTokenRetryTime() {
    State& s = *_state;
    std::lock_guard<std::recursive_mutex> g(s.deviceTokenLock);
    s.bindDeviceTokenRetryTime = 0;
    if (s.rebindTimer) s.rebindTimer->cancel();
    s.rebindTimer.reset();
}

// --- push display options ---

std::shared_ptr<QVPushOptions> QVClient::getPushOptionsFromServerWithError(std::shared_ptr<QVError>* error) {
    std::shared_ptr<QVError> result;
    if (auto ended = waitForAutoLogin(*_state)) {
        result = qvsdk::errorWithCoreError(ended.get());
    } else if (!isLoggedIn()) {
        result = apiError(quorvel::QVError::USER_NOT_LOGIN, "Not login");
    } else {
        quorvel::QVError coreError;
        auto* push = _state->chatClient->getPushManager();
        auto configs = push ? push->getUserConfigsFromServer(coreError) : nullptr;
        if (!configs) {
            result = apiError(quorvel::QVError::SERVER_UNKNOWN_ERROR, "Server unknown error");
        } else {
            // A full answer: its list of ignored groups replaces the kept one, an empty one too.
            auto options = pushOptions();
            qvsdk::QVPushOptionsSeam::updateWithCorePtr(*options, configs, true);
            options->saveIgnoredGroupIdsWithUserName(currentUsername().value_or(std::string()));
        }
    }
    if (error) *error = result;
    return pushOptions();
}

void QVClient::getPushNotificationOptionsFromServerWithCompletion(PushOptionsCompletion completion) {
    auto self = shared_from_this();
    whenAutoLoginReturned(*_state, [self, completion](std::shared_ptr<QVError> ended) {
        std::shared_ptr<QVError> error = ended;
        auto options = ended ? self->pushOptions() : self->getPushOptionsFromServerWithError(&error);
        if (completion) DispatchQueue::main()->async([completion, options, error] { completion(options, error); });
    });
}

std::shared_ptr<QVError> QVClient::setApnsNickname(const std::optional<std::string>& nickname) {
    if (auto ended = waitForAutoLogin(*_state)) return qvsdk::errorWithCoreError(ended.get());
    if (!isLoggedIn()) return apiError(quorvel::QVError::USER_NOT_LOGIN, "Not login");
    const std::string name = nickname.value_or(std::string());
    auto options = pushOptions();
    if (options->displayName().value_or(std::string()) == name && options->displayName().has_value()) {
        return nullptr;
    }
    quorvel::QVError error;
    auto* push = _state->chatClient->getPushManager();
    if (!push) return apiError(quorvel::QVError::GENERAL_ERROR, kNotInitializedText);
    push->updatePushNickName(name, error);
    // The name is kept only once the server took it, so that a retry after a failure is sent.
    if (auto failure = exactError(error)) return failure;
    options->setDisplayName(name);
    qvsdk::QVPushOptionsSeam::updateWithCorePtr(*options, push->getPushConfigs());
    options->saveIgnoredGroupIdsWithUserName(currentUsername().value_or(std::string()));
    return nullptr;
}

void QVClient::updatePushNotifiationDisplayName(const std::string& displayName, DisplayNameCompletion completion) {
    auto self = shared_from_this();
    whenAutoLoginReturned(*_state, [self, displayName, completion](std::shared_ptr<QVError> ended) {
        auto error = ended ? ended : self->setApnsNickname(displayName);
        if (completion) DispatchQueue::main()->async([completion, displayName, error] { completion(displayName, error); });
    });
}

std::shared_ptr<QVError> QVClient::updatePushOptionsToServer() {
    std::shared_ptr<QVPushOptions> options;
    {
        std::lock_guard<std::mutex> g(_state->stateLock);
        options = _state->pushOptions;
    }
    if (!options) return nullptr;
    if (!isInitialized()) return apiError(kNotInitialized, kNotInitializedText);
    if (auto ended = waitForAutoLogin(*_state)) return qvsdk::errorWithCoreError(ended.get());
    if (!isLoggedIn()) return apiError(quorvel::QVError::USER_NOT_LOGIN, "Not login");
    auto* push = _state->chatClient->getPushManager();
    if (!push) return apiError(quorvel::QVError::GENERAL_ERROR, kNotInitializedText);
    quorvel::QVError error;
    push->updateUserConfigsWithoutIgnoredGroupIds(qvsdk::QVPushOptionsSeam::toCorePtrWithoutIgnoredGroupIds(*options),
                                                  error);
    if (auto failure = exactError(error)) return failure;
    qvsdk::QVPushOptionsSeam::updateWithCorePtr(*options, push->getPushConfigs());
    options->saveIgnoredGroupIdsWithUserName(currentUsername().value_or(std::string()));
    return nullptr;
}

void QVClient::updatePushNotificationOptionsToServerWithCompletion(ErrorCompletion completion) {
    auto self = shared_from_this();
    whenAutoLoginReturned(*_state, [self, completion](std::shared_ptr<QVError> ended) {
        auto error = ended ? ended : self->updatePushOptionsToServer();
        if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    });
}

namespace {

QVClient::ErrorCompletion splitCompletion(std::function<void()> success,
                                          std::function<void(std::shared_ptr<QVError>)> failure) {
    return [success = std::move(success), failure = std::move(failure)](std::shared_ptr<QVError> error) {
        if (error) {
            if (failure) failure(error);
        } else if (success) {
            success();
        }
    };
}

}  // namespace

void QVClient::asyncBindDeviceToken(const std::vector<uint8_t>& deviceToken, std::function<void()> success,
                                    std::function<void(std::shared_ptr<QVError>)> failure) {
    registerForRemoteNotificationsWithDeviceToken(deviceToken, splitCompletion(std::move(success), std::move(failure)));
}

void QVClient::asyncSetApnsNickname(const std::string& nickname, std::function<void()> success,
                                    std::function<void(std::shared_ptr<QVError>)> failure) {
    auto done = splitCompletion(std::move(success), std::move(failure));
    updatePushNotifiationDisplayName(nickname, [done](const std::string&, std::shared_ptr<QVError> error) { done(error); });
}

void QVClient::asyncGetPushOptionsFromServer(std::function<void(std::shared_ptr<QVPushOptions>)> success,
                                             std::function<void(std::shared_ptr<QVError>)> failure) {
    getPushNotificationOptionsFromServerWithCompletion(
        [success, failure](std::shared_ptr<QVPushOptions> options, std::shared_ptr<QVError> error) {
            if (error) {
                if (failure) failure(error);
            } else if (success) {
                success(options);
            }
        });
}

void QVClient::asyncUpdatePushOptionsToServer(std::function<void()> success,
                                              std::function<void(std::shared_ptr<QVError>)> failure) {
    updatePushNotificationOptionsToServerWithCompletion(splitCompletion(std::move(success), std::move(failure)));
}

// --- seam ---

namespace qvsdk {

std::shared_ptr<QVClient> QVClientSeam::makeClient() { return std::shared_ptr<QVClient>(new QVClient()); }

void QVClientSeam::setManagerFactory(QVClient& client, std::shared_ptr<quorvel::QVManagerFactory> factory) {
    std::lock_guard<std::recursive_mutex> g(client._state->initializeLock);
    if (!client._state->initialized) client._state->factory = std::move(factory);
}

void QVClientSeam::setRandomSource(QVClient& client, std::function<uint32_t()> random) {
    std::lock_guard<std::recursive_mutex> g(client._state->deviceTokenLock);
    client._state->random = std::move(random);
}

void QVClientSeam::setReachability(QVClient& client, std::shared_ptr<QVReachability> reachability) {
    std::lock_guard<std::recursive_mutex> g(client._state->initializeLock);
    if (client._state->initialized || !reachability) return;
    client._state->reachability = std::move(reachability);
    observeReachability(*client._state);
}

quorvel::QVChatClient* QVClientSeam::coreClient(QVClient& client) { return client._state->chatClient.get(); }

bool QVClientSeam::rebindPending(QVClient& client) {
    std::lock_guard<std::recursive_mutex> g(client._state->deviceTokenLock);
    return client._state->rebindTimer && !client._state->rebindTimer->isCancelled();
}

bool QVClientSeam::pingRunning(QVClient& client) {
    std::lock_guard<std::mutex> g(client._state->pingTimerLock);
    return client._state->pingTimer != nullptr;
}

bool QVClientSeam::deviceTokenBound(QVClient& client) {
    std::lock_guard<std::recursive_mutex> g(client._state->deviceTokenLock);
    return client._state->deviceTokenBinded;
}

uint64_t QVClientSeam::loginCalls(QVClient& client) { return client._state->loginGeneration.load(); }

}  // namespace qvsdk
