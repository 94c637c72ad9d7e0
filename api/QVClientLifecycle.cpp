// The client object's log files and the application life-cycle hooks, and the older names of
// registration, login and logout.

#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVWaitingTask.h"
#include "api/QVClient.h"
#include "api/QVClientAppState.h"
#include "api/QVClientConstants.h"
#include "api/QVClientSeam.h"
#include "platform/dispatch.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/runtime/qverror.h"
#include "src/utils/qvlog.h"

using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchTimer;

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Log upload and lookup, older callback-pair forms of registration, login and logout, and the
// reaction to the application leaving and returning to the foreground. The pair forms are folded
// into one completion, in which a null error selects the success callback. Entering the background
// stores a task number and an expiration handler under the state's lock; expiry cuts the link and
// sets the number to 0. On return, 0 leads to a delayed restart of the link, while a task still
// held leads to a reconnect only if the link is down.
QVClient::ErrorCompletion splitOutcome(std::function<void()> success,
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

// --- log files ---

std::shared_ptr<QVError> QVClient::uploadLogToServer() {
    // Unlike the path lookup below, the upload needs a login.
    if (!isLoggedIn()) return QVError::errorWithDescription("Not login", quorvel::QVError::USER_NOT_LOGIN);
    quorvel::QVChatClient* core = _core();
    quorvel::QVChatManagerInterface* chat = core ? core->getChatManager() : nullptr;
    // A missing core and a missing chat manager end in the same general error.
    if (!chat) return QVError::errorWithDescription("SDK general error", quorvel::QVError::GENERAL_ERROR);
    // The upload's own outcome, a refused one included.
    auto coreError = chat->uploadLog();
    return qvsdk::errorWithCoreError(coreError.get());
}

void QVClient::uploadDebugLogToServerWithCompletion(ErrorCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, completion] {
        auto error = self->uploadLogToServer();
        if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    });
}

// Needs a core but no login. The path is empty on failure, and the optional error slot is written
// either way, with null on success.
std::string QVClient::getLogFilesPath(std::shared_ptr<QVError>* error) {
    std::shared_ptr<QVError> failure;
    std::string path;
    if (quorvel::QVChatClient* core = _core()) {
        quorvel::QVError coreError;
        path = core->getLogFilesPath(coreError);
        failure = qvsdk::errorWithCoreError(&coreError);
        // Whatever the core put in the path before failing is discarded.
        if (failure) path.clear();
    } else {
        failure = QVError::errorWithDescription("SDK general error", quorvel::QVError::GENERAL_ERROR);
    }
    if (error) *error = failure;
    return path;
}

void QVClient::getLogFilesPathWithCompletion(LogPathCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, completion] {
        std::shared_ptr<QVError> error;
        const std::string path = self->getLogFilesPath(&error);
        if (completion) DispatchQueue::main()->async([completion, path, error] { completion(path, error); });
    });
}

void QVClient::asyncUploadLogToServer(std::function<void()> success,
                                      std::function<void(std::shared_ptr<QVError>)> failure) {
    uploadDebugLogToServerWithCompletion(splitOutcome(std::move(success), std::move(failure)));
}

void QVClient::asyncRegisterWithUsername(const std::string& username, const std::string& password,
                                         std::function<void()> success,
                                         std::function<void(std::shared_ptr<QVError>)> failure) {
    auto done = splitOutcome(std::move(success), std::move(failure));
    // The older callbacks take no user name, so the one delivered here is dropped.
    registerWithUsername(username, password,
                         [done](const std::string&, std::shared_ptr<QVError> error) { done(error); });
}

void QVClient::asyncLoginWithUsername(const std::string& username, const std::string& password,
                                      std::function<void()> success,
                                      std::function<void(std::shared_ptr<QVError>)> failure) {
    auto done = splitOutcome(std::move(success), std::move(failure));
    loginWithUsernamePasswordCompletion(username, password,
                                        [done](const std::string&, std::shared_ptr<QVError> error) { done(error); });
}

void QVClient::asyncLogout(bool unbindDeviceToken, std::function<void()> success,
                           std::function<void(std::shared_ptr<QVError>)> failure) {
    logout(unbindDeviceToken, splitOutcome(std::move(success), std::move(failure)));
}

// --- application life cycle ---

void QVClient::applicationDidEnterBackground(void*) {
    quorvel::QVLog::getInstance()->getLogStream() << "applicationDidEnterBackground";
    // Both managers are told before the login test, so they hear of the change even when nobody is
    // logged in.
    if (auto calls = _callManagerIfMade()) calls->applicationDidEnterBackground();
    if (auto conferences = _conferenceManagerIfMade()) conferences->applicationDidEnterBackground();
    if (!isLoggedIn()) return;
    std::weak_ptr<QVClient> weak = weak_from_this();
    std::lock_guard<std::mutex> g(_appState->lock);
    // A second call overwrites the task of the first.
    _appState->backgroundTaskId = ++_appState->lastTaskId;
    // The handler is stored in the client's own state; a strong pointer here would form a cycle
    // and keep the client alive.
    _appState->expirationHandler = [weak] {
        if (auto self = weak.lock()) self->_expireBackgroundTask();
    };
}

void QVClient::_expireBackgroundTask() {
    // The link is cut and the ping timer stopped before the lock is taken, so neither call runs
    // while holding it.
    if (quorvel::QVChatClient* core = _core()) core->forceDisconnect();
    _stopPingTimer();
    std::lock_guard<std::mutex> g(_appState->lock);
    _appState->backgroundTaskId = 0;
    _appState->expirationHandler = nullptr;
}

void QVClient::applicationWillEnterForeground(void*) {
    quorvel::QVLog::getInstance()->getLogStream() << "applicationWillEnterForeground";
    if (auto calls = _callManagerIfMade()) calls->applicationWillEnterForeground();
    if (auto conferences = _conferenceManagerIfMade()) conferences->applicationWillEnterForeground();
    if (!isLoggedIn()) return;
    quorvel::QVChatClient* core = _core();
    if (!core) return;
    // A unique_lock, since it has to be released before the reconnect at the end.
    std::unique_lock<std::mutex> lock(_appState->lock);
    if (_appState->backgroundTaskId == 0) {
        // The link was cut (or no task was held): a clean restart of the link after a moment.
        if (_appState->foregroundTimer) _appState->foregroundTimer->cancel();
        // Weak, so that a pending timer does not prolong the client's life. A second return within
        // the 1000 ms cancels the earlier timer and starts the wait anew.
        std::weak_ptr<QVClient> weak = weak_from_this();
        _appState->foregroundTimer =
            DispatchTimer::once(DispatchQueue::global(), qvsdk::kForegroundReconnectDelayMs, [weak] {
                quorvel::platform::BlockingScope blocking;  // the link's restart waits on the network
                auto self = weak.lock();
                // Checked again because the user may have logged out during the delay.
                if (!self || !self->isLoggedIn()) return;
                if (quorvel::QVChatClient* c = self->_core()) {
                    c->disconnect();
                    c->reconnect();
                }
            });
        return;
    }
    // The task ends here; a later expireBackgroundTask finds no handler and returns false.
    _appState->backgroundTaskId = 0;
    _appState->expirationHandler = nullptr;
    // The connection test and the reconnect, which may wait on the network, run without the lock.
    lock.unlock();
    if (!isConnected()) core->reconnect();
}

void QVClient::application(void*, const quorvel::platform::QVValue::Dictionary&) {
    // Both arguments are ignored; the call only serves to bring back a lost link of a logged-in
    // user.
    if (!isLoggedIn() || isConnected()) return;
    if (quorvel::QVChatClient* core = _core()) core->reconnect();
}

// --- seam ---



namespace qvsdk {

uint64_t QVClientSeam::backgroundTaskId(QVClient& client) {
    std::lock_guard<std::mutex> g(client._appState->lock);
    return client._appState->backgroundTaskId;
}

// Returns false when no task is held, otherwise runs the expiry on the calling thread and returns
// true.
bool QVClientSeam::expireBackgroundTask(QVClient& client) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> g(client._appState->lock);
        // Copied out and run after the lock is released: the handler leads to
        // _expireBackgroundTask, which takes the same non-recursive mutex and would deadlock. The
        // copy also stays valid while that method clears the stored handler.
        handler = client._appState->expirationHandler;
    }
    if (!handler) return false;
    handler();
    return true;
}

}  // namespace qvsdk
