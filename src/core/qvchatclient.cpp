#include "src/core/qvchatclient.h"

#include <chrono>
#include <utility>

#include "protocol/chatclient.h"
#include "src/runtime/qvcollector.h"
#include "src/core/qvdnsmanager.h"
#include "src/core/qvcoreconstants.h"
#include "src/core/qvcryptoadapter.h"
#include "src/http/qvhttprequest.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvpathutil.h"
#include "src/utils/qvutil.h"

#define CC_LOG ::quorvel::QVLog::getInstance()->getLogStream()
#define CC_LOG_DEBUG ::quorvel::QVLog::getInstance()->getDebugLogStream()

namespace quorvel {

namespace {

int64_t wallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Name of the log bundle.
constexpr const char* kLogBundleName = "log.gz";

// Compares two secrets in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

// --- QVChatClientImpl ---

QVChatClientImpl::QVChatClientImpl(std::shared_ptr<QVManagerFactory> factory)
    : mFactory(std::move(factory)) {}

QVChatClientImpl::~QVChatClientImpl() {
    CC_LOG << "QVChatClientImpl destructor";
    if (!mInitialised) return;
    if (mSessionManager && mSessionManager->loginState() != 0) mSessionManager->logout();
    if (mDatabase) mDatabase->setConfigManager(nullptr);
    if (mSessionManager) mSessionManager->clearTasksBeforeDestroy();

    if (mSessionManager) {
        mSessionManager->removeConnectionListener(mChatroomManager.get());
        mSessionManager->removeConnectionListener(mGroupManager.get());
        mSessionManager->removeConnectionListener(mChatManager.get());
    }
    if (mGroupManager) mGroupManager->removeListener(mChatManager.get());
    if (mChatroomManager) mChatroomManager->setChatroomListUpdateCallback(nullptr);

    {
        std::lock_guard<std::mutex> g(mCallManagerMutex);
        mCallManager.reset();
    }
    mContactManager.reset();
    mChatroomManager.reset();
    mGroupManager.reset();
    mChatManager.reset();
    mPushManager.reset();

    mSession.store(nullptr);
    mSessionManager.reset();
    mConfigManager.reset();
    mMultiDevicesListeners.clear();
}

void QVChatClientImpl::init(std::shared_ptr<QVChatConfigs> configs) {
    std::lock_guard<std::recursive_mutex> g(mClientMutex);
    if (mInitialised || !configs || !mFactory) return;
    mInitialised = true;

    mPathUtil = std::make_shared<QVPathUtil>(configs->workPath.get(), configs->logPath.get(),
                                             configs->downloadPath.get());

    QVLog* log = QVLog::getInstance();
    log->setEnableConsoleLog(configs->enableConsoleLog.load());
    log->setLogPath(mPathUtil->logPath());
    CC_LOG_DEBUG << "=============QVChatClientImpl::init()==================";

    mDatabase = mFactory->createDatabase(mPathUtil);

    mConfigManager = std::make_shared<QVConfigManager>(mDatabase, mPathUtil);
    mConfigManager->init(configs);

    if (mDatabase) mDatabase->setConfigManager(mConfigManager);
    // No token that an earlier run (or an earlier version, which kept one at every login) left in
    // a user's database stays at rest while the application keeps none.
    if (mDatabase && !configs->keepTokenAtRest.load()) mDatabase->wipeStoredTokensOfEveryUser();

    mSessionManager = std::make_shared<QVSessionManager>(mConfigManager);
    // The database's first commit of a session (the write-ahead log's start) runs while the
    // login waits for the server, not after the answer.
    mSessionManager->setWhileLoginWaits([database = std::weak_ptr<QVDatabaseInterface>(mDatabase)] {
        if (auto opened = database.lock()) opened->prepareForWrites();
    });

    mChatManager = mFactory->createChatManager(mConfigManager, mSessionManager);
    mSessionManager->addConnectionListener(mChatManager.get());

    mGroupManager = mFactory->createGroupManager(mConfigManager, mSessionManager, mChatManager.get());
    mGroupManager->setMultiDevicesCallback(this);
    mSessionManager->addConnectionListener(mGroupManager.get());
    mGroupManager->addListener(mChatManager.get());
    mChatManager->setGroupManager(mGroupManager.get());

    mChatroomManager = mFactory->createChatroomManager(mConfigManager, mSessionManager, mChatManager.get());
    QVCoreChatManager* chat = mChatManager.get();
    mChatroomManager->setChatroomListUpdateCallback(
        [chat](const std::vector<std::shared_ptr<QVChatroom>>& chatrooms) { chat->onUpdateMyChatroomList(chatrooms); });
    mSessionManager->addConnectionListener(mChatroomManager.get());

    mContactManager = mFactory->createContactManager(mSessionManager->chatClientOwner(), mConfigManager,
                                                     mChatManager.get(), mSessionManager);
    mContactManager->setMultiDevicesCallback(this);

    mPushManager = mFactory->createPushManager(mConfigManager, mSessionManager);

    // The session owns the cipher adapter: it may outlive this object in a manager's hands.
    mSessionManager->setCryptoHandler(std::make_shared<QVCryptoAdapter>());
    mSession.store(mSessionManager.get());
}

std::shared_ptr<QVError> QVChatClientImpl::loginWith(const std::string& user, const std::string& secret,
                                                     QVSessionManager::LoginType type, bool automatic) {
    std::lock_guard<std::recursive_mutex> g(mClientMutex);
    if (!mSessionManager) return std::make_shared<QVError>(QVError::GENERAL_ERROR);
    const std::string name = QVStringUtil::trimWhiteSpace(QVStringUtil::lowercaseString(user));

    // A session that the server ended, whose queued logout has not run yet, is logged out here:
    // this login is a new one, never an "already logged in" answer for a session about to end.
    if (mSessionManager->logoutEndedSession()) CC_LOG << "the session the server ended is logged out first";
    if (mSessionManager->loginState() != 0) {
        const std::string stored = mConfigManager->userName();
        // A manual login with no stored name goes on to the session, which answers for itself.
        if (automatic || !stored.empty()) {
            if (stored != name) return std::make_shared<QVError>(QVError::USER_ALREADY_LOGIN);
            // The user who is logged in: the automatic login's secret is the kept login's own; an
            // explicit login's is checked, and the standing login is left as it is either way.
            if (automatic) return std::make_shared<QVError>(QVError::EM_NO_ERROR);
            return checkStandingLoginSecret(name, secret, type);
        }
    }

    // A session that the server ended (kick, password change, removal) ran no teardown of the
    // managers: nothing of its user may reach this login.
    if (mManagersActive) {
        CC_LOG << "the last session ended without a logout: its managers are torn down first";
        tearDownSession();
    }

    QVTimeTag tag;
    tag.start = wallClockUs();
    mConfigManager->onInit();
    mSessionManager->onInit();

    auto configs = mConfigManager->getChatConfigs();
    const std::string deviceUuid = configs ? configs->deviceUUID.get() : std::string();
    if (!mDatabase || !mDatabase->open(name, deviceUuid, false)) {
        CC_LOG << "open database error";
        // The store's own reason (an empty one takes the code's default text).
        return std::make_shared<QVError>(QVError::DATABASE_ERROR, mDatabase ? mDatabase->openError() : std::string());
    }

    // One token for the whole login: every manager's late work is checked against it. It is made
    // before the session logs in, so the events of the login's first moments (the connect, the
    // first sync's messages, which may reach the listeners before the session login returns here)
    // already belong to it; a login that fails ends it.
    mSessionToken = std::make_shared<QVSessionToken>();
    mSessionManager->setSessionToken(mSessionToken);
    // The managers that take the first sync's events (friend requests, group invitations, room
    // and push notices) are open for them before the session starts.
    mGroupManager->onLoginBegin();
    mChatroomManager->onLoginBegin();
    mContactManager->onLoginBegin();
    mPushManager->onLoginBegin();
    std::shared_ptr<QVError> error =
        automatic ? mSessionManager->autoLogin(name, secret, type == QVSessionManager::LOGIN_TOKEN)
                  : mSessionManager->login(name, secret, type);
    if (!error || error->mErrorCode != 0) {
        mSessionToken->end();
        mSessionToken.reset();
        mSessionManager->setSessionToken(nullptr);
        // What the managers took of the failed login goes with it.
        mGroupManager->onDestroy();
        mChatroomManager->onDestroy();
        mContactManager->onDestroy();
        mPushManager->onDestroy();
        // The file of a user who never logged in here goes with the failed login.
        mDatabase->closeDiscardingNew();
        return error ? error : std::make_shared<QVError>(QVError::GENERAL_ERROR);
    }

    mChatManager->onInit();
    mGroupManager->onInit();
    mChatroomManager->onInit();
    mContactManager->onInit();
    mPushManager->onInit();
    {
        // A call manager made during the login holds what its calls sent before the login
        // returned: it goes out now.
        std::lock_guard<std::mutex> callLock(mCallManagerMutex);
        if (mCallManager) mCallManager->onInit();
    }
    mManagersActive = true;

    if (!automatic) {
        tag.end = wallClockUs();
        QVCollector::collectLoginTime(tag);
        mChatLoginTime.store((tag.end - tag.start) / 1000);
    }
    return error;
}

std::shared_ptr<QVError> QVChatClientImpl::checkStandingLoginSecret(const std::string& name, const std::string& secret,
                                                                    QVSessionManager::LoginType type) {
    const QVConfigManager::LoginInfo& info = mConfigManager->loginInfo();
    const bool byToken = type == QVSessionManager::LOGIN_TOKEN;
    const std::string held = byToken ? info.token.get() : info.password.get();
    if (!held.empty() && sameSecret(held, secret)) return std::make_shared<QVError>(QVError::EM_NO_ERROR);
    if (!held.empty() && !byToken) {
        CC_LOG << "a login of the logged-in user with another password is refused";
        return std::make_shared<QVError>(QVError::USER_AUTHENTICATION_FAILED);
    }
    if (!byToken) {
        // The login was made with a token (an automatic login): the server says whether the
        // password is the user's. The token it hands out is this call's alone.
        std::string fetched;
        const int code = mConfigManager->fetchTokenForUser(name, secret, fetched);
        CC_LOG << "the logged-in user's password checked with the server: " << code;
        return std::make_shared<QVError>(code);
    }
    // Another token than the session's (which may have been renewed since): the server says
    // whether it is the user's own, on a request only its owner may make.
    const std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) return std::make_shared<QVError>(QVError::SERVER_GET_DNSLIST_FAILED);
    QVVector<std::string> headers;
    headers.push_back("Authorization:Bearer " + secret);
    QVHttpRequest request(base + "/users/" + QVDNSManager::url_encode(name) + "/resources", headers,
                          QVMap<std::string, QVAttributeValue>(), kAccountRequestTimeoutSec);
    std::string response;
    const int64_t status = request.performWithMethod(response, "GET");
    CC_LOG << "the logged-in user's token checked with the server: " << status;
    if (status >= 200 && status <= 299) return std::make_shared<QVError>(QVError::EM_NO_ERROR);
    if (status == 401 || status == 403) return std::make_shared<QVError>(QVError::USER_AUTHENTICATION_FAILED);
    if (status < 0) return std::make_shared<QVError>(QVError::SERVER_NOT_REACHABLE);
    return std::make_shared<QVError>(QVError::SERVER_UNKNOWN_ERROR);
}

std::shared_ptr<QVError> QVChatClientImpl::login(const std::string& user, const std::string& secret,
                                                 QVSessionManager::LoginType type) {
    return loginWith(user, secret, type, false);
}

std::shared_ptr<QVError> QVChatClientImpl::autoLogin(const std::string& user, const std::string& secret, bool type) {
    return loginWith(user, secret, type ? QVSessionManager::LOGIN_TOKEN : QVSessionManager::LOGIN_PASSWORD, true);
}

bool QVChatClientImpl::openStoreBeforeLogin(const std::string& user) {
    // Without the client lock: a login holds it while it waits for the server. The session
    // manager and the database are made by init and kept; the database has its own lock, and the
    // login's own open of the same user finds the file open and keeps it (and what was stored).
    // A file that first needs its migration or index build is opened on the store's worker: the
    // caller only reads its schema, and a send meanwhile waits for that open.
    QVSessionManager* session = mSession.load();
    if (!session || !mDatabase || !mConfigManager) return false;
    if (session->loginState() != 0) return false;
    const std::string name = QVStringUtil::trimWhiteSpace(QVStringUtil::lowercaseString(user));
    auto configs = mConfigManager->getChatConfigs();
    const std::string deviceUuid = configs ? configs->deviceUUID.get() : std::string();
    if (!mDatabase->openBeforeLogin(name, deviceUuid)) {
        CC_LOG << "the database of a kept login could not be opened before its login";
        return false;
    }
    return true;
}

void QVChatClientImpl::abandonAutoLogin() {
    // Without the client lock, which the automatic login holds while it waits: the session
    // manager is made by init and kept.
    if (QVSessionManager* session = mSession.load()) session->abandonAutoLogin();
}

void QVChatClientImpl::logout() {
    std::lock_guard<std::recursive_mutex> g(mClientMutex);
    if (!mSessionManager) return;
    mSessionManager->logout();
    tearDownSession();
}

void QVChatClientImpl::tearDownSession() {
    mManagersActive = false;
    // First of all: work of this session that ends from here on finds its token ended.
    if (mSessionToken) mSessionToken->end();
    mSessionToken.reset();
    mSessionManager->setSessionToken(nullptr);
    mConfigManager->onDestroy();
    mSessionManager->onDestroy();
    mChatManager->onDestroy();
    mGroupManager->onDestroy();
    mChatroomManager->onDestroy();
    mContactManager->onDestroy();
    mPushManager->onDestroy();
    {
        std::lock_guard<std::mutex> callLock(mCallManagerMutex);
        if (mCallManager) mCallManager->onDestroy();
    }
    if (mDatabase) mDatabase->close();
}

void QVChatClientImpl::setPresence(const std::string& location) {
    if (!mSessionManager || mSessionManager->connectState() != 2) return;
    std::lock_guard<std::recursive_mutex> g(mClientMutex);
    mSessionManager->setPresence(static_cast<long>(mChatLoginTime.load()), location);
}

void QVChatClientImpl::addConnectionListener(QVConnectionListener* listener) {
    if (mSessionManager) mSessionManager->addConnectionListener(listener);
}

void QVChatClientImpl::removeConnectionListener(QVConnectionListener* listener) {
    if (mSessionManager) mSessionManager->removeConnectionListener(listener);
}

std::shared_ptr<QVError> QVChatClientImpl::createAccount(const std::string& user, const std::string& password) {
    if (!mSessionManager) return std::make_shared<QVError>(QVError::GENERAL_ERROR);
    return mSessionManager->createAccount(user, password);
}

std::shared_ptr<QVChatConfigs> QVChatClientImpl::getChatConfigs() {
    return mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
}

void QVChatClientImpl::onNetworkChanged(QVNetworkListener::QVNetworkType type, bool changed) {
    if (mSessionManager) mSessionManager->onNetworkChanged(type, changed);
}

QVSessionManager* QVChatClientImpl::getSessionManager() {
    std::lock_guard<std::recursive_mutex> g(mClientMutex);
    return mSessionManager.get();
}

QVCallManagerInterface* QVChatClientImpl::getCallManager() {
    std::lock_guard<std::mutex> g(mCallManagerMutex);
    if (!mCallManager && mSessionManager) mCallManager = mFactory->createCallManager(mSessionManager, mConfigManager);
    return mCallManager.get();
}

std::shared_ptr<QVError> QVChatClientImpl::changeAppkey(const std::string& appKey) {
    if (mSessionManager && mSessionManager->loginState() != 0) {
        return std::make_shared<QVError>(QVError::USER_ALREADY_LOGIN);
    }
    if (!mConfigManager || !mDatabase) return std::make_shared<QVError>(QVError::GENERAL_ERROR);
    if (auto configs = mConfigManager->getChatConfigs()) configs->appKey = appKey;
    mConfigManager->updatePaths();
    mDatabase->updatePath(mConfigManager->pathUtil());
    if (auto dns = mConfigManager->getDNSManager()) dns->clearDnsConfig();
    return std::make_shared<QVError>(QVError::EM_NO_ERROR);
}

void QVChatClientImpl::setKeepTokenAtRest(bool keep) {
    // Without the client's lock, which a login holds while it waits for the server: the
    // configuration manager is made by init and kept until the client goes.
    std::shared_ptr<QVConfigManager> manager = mConfigManager;
    if (!manager) return;
    if (auto configs = manager->getChatConfigs()) configs->keepTokenAtRest.store(keep);
    if (!keep) manager->forgetStoredToken();
}

std::shared_ptr<QVError> QVChatClientImpl::getUserToken(std::string& token, bool refresh) {
    if (!mSessionManager || mSessionManager->loginState() != 2) {
        return std::make_shared<QVError>(QVError::USER_NOT_LOGIN);
    }
    return mConfigManager->token(token, refresh);
}

std::shared_ptr<QVError> QVChatClientImpl::getUserTokenFromServer(const std::string& user,
                                                                  const std::string& password, std::string& token) {
    if (!mConfigManager) return std::make_shared<QVError>(QVError::GENERAL_ERROR);
    // The overload that hands the token out and leaves the session's own token alone.
    std::string fetched;
    const int code = mConfigManager->fetchToken(user, password, fetched);
    if (code == 0) token = fetched;
    return std::make_shared<QVError>(code);
}

std::vector<std::shared_ptr<QVDeviceInfo>> QVChatClientImpl::getLoggedInDevicesFromServer(const std::string& user,
                                                                                         const std::string& password,
                                                                                         QVError& error) {
    if (user.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return {};
    }
    if (password.empty()) {
        error.setErrorCode(QVError::INVALID_PASSWORD);
        return {};
    }
    return mConfigManager->getLoggedInDevicesFromServer(user, password, error);
}

void QVChatClientImpl::kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                                  QVError& error) {
    if (user.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    if (password.empty()) {
        error.setErrorCode(QVError::INVALID_PASSWORD);
        return;
    }
    mConfigManager->kickDevice(user, password, resource, error);
}

void QVChatClientImpl::kickAllDevices(const std::string& user, const std::string& password, QVError& error) {
    if (user.empty()) {
        error.setErrorCode(QVError::INVALID_USER_NAME);
        return;
    }
    if (password.empty()) {
        error.setErrorCode(QVError::INVALID_PASSWORD);
        return;
    }
    mConfigManager->kickAllDevices(user, password, error);
}

std::string QVChatClientImpl::getLogFilesPath(QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    QVLog* log = QVLog::getInstance();
    auto configs = getChatConfigs();
    std::string folder = configs ? configs->logPath.get() : std::string();
    // Without a configured folder the bundle goes where the log writes.
    if (folder.empty()) folder = log->logPath();
    const std::string candidate = folder + "/" + kLogBundleName;
    if (QVPathUtil::isFileExist(candidate) && !QVPathUtil::removeFile(candidate)) {
        error.setErrorCode(QVError::FILE_DELETE_FAILED);
        return std::string();
    }
    const std::string path = log->compress2GZfile(kLogBundleName);
    if (path.empty()) error.setErrorCode(QVError::FILE_NOT_FOUND);
    return path;
}

std::shared_ptr<QVError> QVChatClientImpl::check(std::string user, std::string password,
                                                 QVChatConfigs::CheckType step) {
    auto result = std::make_shared<QVError>(QVError::SERVER_UNKNOWN_ERROR);
    if (mSessionManager) result = mSessionManager->check(std::move(user), std::move(password), step);
    return result;
}

void QVChatClientImpl::addMultiDevicesListener(QVMultiDevicesListener* listener) {
    if (listener) mMultiDevicesListeners.insert(listener);
}

void QVChatClientImpl::removeMultiDevicesListener(QVMultiDevicesListener* listener) {
    if (listener) mMultiDevicesListeners.erase(listener);
}

void QVChatClientImpl::clearAllMultiDevicesListeners() { mMultiDevicesListeners.clear(); }

void QVChatClientImpl::onContactMultiDevicesCallback(QVMultiDevicesListener::MultiDevicesOperation operation,
                                                     const std::string& target, const std::string& ext) {
    auto thread = mSessionManager ? mSessionManager->callbackThread() : nullptr;
    if (!thread) return;
    thread->executeTask([this, operation, target, ext] {
        std::lock_guard<std::recursive_mutex> g(mMultiDevicesListeners.mutex());
        for (QVMultiDevicesListener* listener : mMultiDevicesListeners.items()) {
            listener->onContactMultiDevicesEvent(operation, target, ext);
        }
    });
}

void QVChatClientImpl::onGroupMultiDevicesCallback(QVMultiDevicesListener::MultiDevicesOperation operation,
                                                   const std::string& groupId,
                                                   const std::vector<std::string>& users) {
    auto thread = mSessionManager ? mSessionManager->callbackThread() : nullptr;
    if (!thread) return;
    thread->executeTask([this, operation, groupId, users] {
        std::lock_guard<std::recursive_mutex> g(mMultiDevicesListeners.mutex());
        for (QVMultiDevicesListener* listener : mMultiDevicesListeners.items()) {
            listener->onGroupMultiDevicesEvent(operation, groupId, users);
        }
    });
}

// --- QVChatClient ---

std::unique_ptr<QVChatClient> QVChatClient::create(std::shared_ptr<QVChatConfigs> configs,
                                                   std::shared_ptr<QVManagerFactory> factory) {
    if (!factory) {
        ::quorvel::QVLog::getInstance()->getErrorLogStream() << "QVChatClient::create: no manager factory";
        return nullptr;
    }
    auto client = std::make_unique<QVChatClient>(std::move(factory));
    client->init(std::move(configs));
    return client;
}

QVChatClient::QVChatClient(std::shared_ptr<QVManagerFactory> factory)
    : mImpl(new QVChatClientImpl(std::move(factory))) {}

QVChatClient::~QVChatClient() { delete mImpl; }

void QVChatClient::init(std::shared_ptr<QVChatConfigs> configs) { mImpl->init(std::move(configs)); }

std::shared_ptr<QVError> QVChatClient::createAccount(const std::string& user, const std::string& password) {
    return mImpl->createAccount(user, password);
}

std::shared_ptr<QVError> QVChatClient::login(const std::string& user, const std::string& password) {
    return mImpl->login(user, password, QVSessionManager::LOGIN_PASSWORD);
}

std::shared_ptr<QVError> QVChatClient::loginWithToken(const std::string& user, const std::string& token) {
    return mImpl->login(user, token, QVSessionManager::LOGIN_TOKEN);
}

std::shared_ptr<QVError> QVChatClient::autoLogin(const std::string& user, const std::string& secret, bool type) {
    return mImpl->autoLogin(user, secret, type);
}

bool QVChatClient::openStoreBeforeLogin(const std::string& user) { return mImpl->openStoreBeforeLogin(user); }

void QVChatClient::abandonAutoLogin() { mImpl->abandonAutoLogin(); }

void QVChatClient::logout() { mImpl->logout(); }

void QVChatClient::setPresence(const std::string& location) { mImpl->setPresence(location); }

const QVLoginInfo& QVChatClient::getLoginInfo() { return mImpl->getConfigManager()->loginInfo(); }

std::shared_ptr<QVError> QVChatClient::changeAppkey(const std::string& appKey) { return mImpl->changeAppkey(appKey); }

void QVChatClient::addConnectionListener(QVConnectionListener* listener) { mImpl->addConnectionListener(listener); }

void QVChatClient::removeConnectionListener(QVConnectionListener* listener) {
    mImpl->removeConnectionListener(listener);
}

void QVChatClient::addMultiDevicesListener(QVMultiDevicesListener* listener) {
    mImpl->addMultiDevicesListener(listener);
}

void QVChatClient::removeMultiDevicesListener(QVMultiDevicesListener* listener) {
    mImpl->removeMultiDevicesListener(listener);
}

void QVChatClient::clearAllMultiDevicesListeners() { mImpl->clearAllMultiDevicesListeners(); }

void QVChatClient::addLogCallback(QVLogCallbackInterface* callback) { QVLog::getInstance()->addLogCallback(callback); }

void QVChatClient::removeLogCallback(QVLogCallbackInterface* callback) {
    QVLog::getInstance()->removeLogCallback(callback);
}

std::shared_ptr<QVChatConfigs> QVChatClient::getChatConfigs() { return mImpl->getChatConfigs(); }
QVChatManagerInterface* QVChatClient::getChatManager() { return mImpl->getChatManager(); }
QVGroupManagerInterface* QVChatClient::getGroupManager() { return mImpl->getGroupManager(); }
QVChatroomManagerInterface* QVChatClient::getChatroomManager() { return mImpl->getChatroomManager(); }
QVPushManagerInterface* QVChatClient::getPushManager() { return mImpl->getPushManager(); }
QVContactManagerInterface* QVChatClient::getContactManager() { return mImpl->getContactManager(); }
QVCallManagerInterface* QVChatClient::getCallManager() { return mImpl->getCallManager(); }
std::shared_ptr<QVDatabaseInterface> QVChatClient::getDatabase() { return mImpl->getDatabase(); }
std::shared_ptr<QVConfigManager> QVChatClient::getConfigManager() { return mImpl->getConfigManager(); }

void QVChatClient::onNetworkChanged(QVNetworkType type, bool changed) { mImpl->onNetworkChanged(type, changed); }

bool QVChatClient::isConnected() {
    QVSessionManager* session = mImpl->session();
    return session && session->connectState() == 2;
}

bool QVChatClient::isLoggedIn() {
    QVSessionManager* session = mImpl->session();
    return session && session->loginState() == 2;
}

void QVChatClient::reconnect() {
    if (QVSessionManager* session = mImpl->session()) session->reconnect();
}

void QVChatClient::disconnect() {
    if (QVSessionManager* session = mImpl->session()) session->disconnect();
}

void QVChatClient::forceDisconnect() {
    if (QVSessionManager* session = mImpl->session()) session->doDisconnect(false);
}

void QVChatClient::sendPing() {
    if (QVSessionManager* session = mImpl->session()) session->sendPing();
}

bool QVChatClient::sendPing(bool wait, long ms) {
    QVSessionManager* session = mImpl->session();
    return session && session->sendPing(wait, ms);
}

void QVChatClient::setKeepTokenAtRest(bool keep) { mImpl->setKeepTokenAtRest(keep); }

std::shared_ptr<QVError> QVChatClient::getUserToken(std::string& token, bool refresh) {
    return mImpl->getUserToken(token, refresh);
}

std::shared_ptr<QVError> QVChatClient::getUserTokenFromServer(const std::string& user, const std::string& password,
                                                              std::string& token) {
    return mImpl->getUserTokenFromServer(user, password, token);
}

std::string QVChatClient::getLogFilesPath(QVError& error) {
    if (!mImpl) {
        error.setErrorCode(QVError::GENERAL_ERROR);
        return std::string();
    }
    return mImpl->getLogFilesPath(error);
}

std::vector<std::shared_ptr<QVDeviceInfo>> QVChatClient::getLoggedInDevicesFromServer(const std::string& user,
                                                                                     const std::string& password,
                                                                                     QVError& error) {
    return mImpl->getLoggedInDevicesFromServer(user, password, error);
}

void QVChatClient::kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                              QVError& error) {
    mImpl->kickDevice(user, password, resource, error);
}

void QVChatClient::kickAllDevices(const std::string& user, const std::string& password, QVError& error) {
    mImpl->kickAllDevices(user, password, error);
}

std::shared_ptr<QVError> QVChatClient::check(std::string user, std::string password, QVChatConfigs::CheckType step) {
    return mImpl->check(std::move(user), std::move(password), step);
}

}  // namespace quorvel
