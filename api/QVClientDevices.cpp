// The client object's logged-in devices, service check, token and application-key change.

#include "api/QVDeviceConfigSeam.h"
#include "api/Helper/QVErrorSeam.h"
#include "api/Helper/QVWaitingTask.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "api/QVClientConstants.h"
#include "platform/dispatch.h"
#include "src/core/qvchatclient.h"
#include "src/core/qvchatconfigs.h"
#include "src/runtime/qverror.h"

using quorvel::platform::DispatchQueue;

namespace {

// Server calls made for an account by name and password, a staged service check, token reading and
// the switch of the application key. The blocking device calls check their input through
// _checkAccount, call the core and turn its error into a QVError, with null for success. Their
// completion forms run the blocking form in a waiting task and post the outcome to the main queue.
// The service check instead reports after each step and stops at the first failure.
std::shared_ptr<QVError> notInitialized() { return QVError::errorWithDescription("SDK has not initialize.", 1); }

// The error slot is optional: a caller that passes null gets no details.
void writeError(std::shared_ptr<QVError>* out, const std::shared_ptr<QVError>& error) {
    if (out) *out = error;
}

}  // namespace

// Returns null when the call may go on. The trimmed texts are valid only then: a blank password
// fails with 102 after trimmedName has already been filled. Outer white space is dropped from both
// texts, so " bob " goes out as "bob", and a name of blanks only counts as empty and gives 101.
std::shared_ptr<QVError> QVClient::_checkAccount(const std::string& username, const std::string& password,
                                                 std::string& trimmedName, std::string& trimmedPassword) {
    if (!isInitialized()) return notInitialized();
    trimmedName = QVStringUtil::trimWhiteSpace(username);
    if (trimmedName.empty()) return QVError::errorWithDescription("User name is illegal.", 101);
    trimmedPassword = QVStringUtil::trimWhiteSpace(password);
    if (trimmedPassword.empty()) return QVError::errorWithDescription("Password is illegal.", 102);
    // Callers use _core() without a null test of their own and rely on this one.
    if (!_core()) return QVError::errorWithDescription("SDK general error", 1);
    return nullptr;
}

// nullopt means failure, with the reason in error; an empty list means the call succeeded and the
// core returned no devices.
std::optional<std::vector<std::shared_ptr<QVDeviceConfig>>>
QVClient::getLoggedInDevicesFromServerWithUsernamePasswordError(const std::string& username,
                                                                const std::string& password,
                                                                std::shared_ptr<QVError>* error) {
    std::string name;
    std::string secret;
    if (auto failure = _checkAccount(username, password, name, secret)) {
        writeError(error, failure);
        return std::nullopt;
    }
    quorvel::QVError coreError;
    auto records = _core()->getLoggedInDevicesFromServer(name, secret, coreError);
    // The conversion gives null when the core reported no error; otherwise the records are
    // dropped, so no partial list gets out.
    if (auto failure = qvsdk::errorWithCoreError(&coreError)) {
        writeError(error, failure);
        return std::nullopt;
    }
    std::vector<std::shared_ptr<QVDeviceConfig>> devices;
    devices.reserve(records.size());
    for (const auto& record : records) devices.push_back(qvsdk::QVDeviceConfigSeam::initWithCorePtr(record));
    // Success clears the slot, so a variable reused from an earlier failed call does not look like
    // a new failure.
    writeError(error, nullptr);
    return devices;
}

// The client must be owned by a shared_ptr, or shared_from_this throws. The captured pointer keeps
// it alive until the task has run.
void QVClient::getLoggedInDevicesFromServerWithUsernamePasswordCompletion(const std::string& username,
                                                                          const std::string& password,
                                                                          DevicesCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, username, password, completion] {
        std::shared_ptr<QVError> error;
        auto devices = self->getLoggedInDevicesFromServerWithUsernamePasswordError(username, password, &error);
        // Calling an empty std::function would throw, so a missing completion is skipped, though
        // the request itself is still made.
        if (completion) DispatchQueue::main()->async([completion, devices, error] { completion(devices, error); });
    });
}

// Of the device only its resource is sent; the account is the one named by the two texts, and no
// login of this client is required.
std::shared_ptr<QVError> QVClient::kickDevice(const std::shared_ptr<QVDeviceConfig>& device,
                                              const std::string& username, const std::string& password) {
    std::string name;
    std::string secret;
    if (auto failure = _checkAccount(username, password, name, secret)) return failure;
    quorvel::QVError coreError;
    // No device or resource: the core refuses the empty resource.
    _core()->kickDevice(name, secret, device ? device->resource() : std::string(), coreError);
    return qvsdk::errorWithCoreError(&coreError);
}

void QVClient::kickDevice(const std::shared_ptr<QVDeviceConfig>& device, const std::string& username,
                          const std::string& password, ErrorCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, device, username, password, completion] {
        // Three arguments select the blocking overload; adding a completion would call this method
        // again.
        auto error = self->kickDevice(device, username, password);
        if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    });
}

std::shared_ptr<QVError> QVClient::kickAllDevicesWithUsername(const std::string& username,
                                                              const std::string& password) {
    std::string name;
    std::string secret;
    if (auto failure = _checkAccount(username, password, name, secret)) return failure;
    quorvel::QVError coreError;
    _core()->kickAllDevices(name, secret, coreError);
    return qvsdk::errorWithCoreError(&coreError);
}

void QVClient::kickAllDevicesWithUsername(const std::string& username, const std::string& password,
                                          ErrorCompletion completion) {
    auto self = shared_from_this();
    qvsdk::asyncWaitingTask([self, username, password, completion] {
        auto error = self->kickAllDevicesWithUsername(username, password);
        if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
    });
}

// --- service check ---

std::shared_ptr<QVError> QVClient::_checkWithUsername(const std::string& username, const std::string& password,
                                                      int step) {
    // The texts go to the core as given, without the trimming of _checkAccount.
    if (!isInitialized() || !_core()) return notInitialized();
    auto coreError = _core()->check(username, password, static_cast<quorvel::QVChatConfigs::CheckType>(step));
    return qvsdk::errorWithCoreError(coreError.get());
}

void QVClient::_finishServiceCheckWithType(int step, std::shared_ptr<QVError> error,
                                           const ServiceCheckCompletion& completion) {
    if (!completion) return;
    DispatchQueue::main()->async([completion, step, error] { completion(step, error); });
}

// The completion runs once for each step that was carried out, not once per check. Logged out and
// without errors it runs five times: arguments, DNS, token, login, logout. Logged in it runs three
// times, as the arguments and logout steps are left out. If the client is destroyed between steps,
// no further report comes.
void QVClient::serviceCheckWithUsername(const std::string& username, const std::string& password,
                                        ServiceCheckCompletion completion) {
    std::weak_ptr<QVClient> weak = weak_from_this();
    qvsdk::asyncWaitingTask([weak, username, password, completion] {
        // The client is held only for the length of each step.
        bool wasLoggedIn = false;
        // Copies, because an existing login replaces both below.
        std::string name = username;
        std::string secret = password;
        {
            auto self = weak.lock();
            if (!self) return;
            wasLoggedIn = self->isLoggedIn();
            if (wasLoggedIn) {
                // The current login is checked; the caller's texts do not matter.
                name = self->currentUsername().value_or(std::string());
                if (auto* core = self->_core()) secret = core->getLoginInfo().loginPassword();
            } else {
                auto error = self->_checkWithUsername(name, secret, quorvel::QVChatConfigs::CHECK_ARGUMENTS);
                _finishServiceCheckWithType(quorvel::QVChatConfigs::CHECK_ARGUMENTS, error, completion);
                // The failure has already been reported, so it is the last call the completion
                // gets.
                if (error) return;
            }
        }
        // The order matters: the login is tried only after DNS and token have passed.
        for (int step : {quorvel::QVChatConfigs::CHECK_DNS, quorvel::QVChatConfigs::CHECK_TOKEN,
                         quorvel::QVChatConfigs::CHECK_LOGIN}) {
            auto self = weak.lock();
            if (!self) return;
            auto error = self->_checkWithUsername(name, secret, step);
            _finishServiceCheckWithType(step, error, completion);
            if (error) return;
        }
        // Decided by the state at the start, so a user who was already logged in is not logged out
        // by the check.
        if (!wasLoggedIn) {
            auto self = weak.lock();
            if (!self) return;
            // The test login is ended by a full logout (the device token stays bound).
            _finishServiceCheckWithType(qvsdk::kServiceCheckLogoutStep, self->logout(false), completion);
        }
    });
}

// --- token and application key ---

std::optional<std::string> QVClient::getUserToken(bool fetch) {
    if (!isInitialized() || !_core()) return std::nullopt;
    std::string token;
    auto error = _core()->getUserToken(token, fetch);
    // Success is judged by the code and not by the pointer: an error object holding EM_NO_ERROR
    // still yields the token.
    if (error && error->mErrorCode != quorvel::QVError::EM_NO_ERROR) return std::nullopt;
    return token;
}

std::shared_ptr<QVError> QVClient::changeAppkey(const std::string& appkey) {
    // Tested before the start-up state, so a malformed key gives 100 even on a client that is not
    // initialized.
    if (appkey.empty() || !QVStringUtil::isAppkey(appkey)) {
        return QVError::errorWithDescription("App key is invalid", 100);
    }
    // Before start-up there is no core to switch.
    if (!isInitialized() || !_core()) return notInitialized();
    auto coreError = _core()->changeAppkey(appkey);
    if (auto error = qvsdk::errorWithCoreError(coreError.get())) return error;
    // The options follow only after the core has accepted the key; a refused change leaves them on
    // the old one.
    if (auto options = this->options()) options->setupAppkey(appkey);
    return nullptr;
}
