/*
 * Performs blocking REST exchanges for push settings and caches the last record the server
 * returned. The setters build a small parameter map and hand it to updateUserConfigsWithParams,
 * which checks the login, sends a PUT through exchange and parses the answer;
 * getUserConfigsFromServer does the same with a GET. A ticket taken before the exchange ties the
 * answer to its session: the gate is checked once the exchange ends and again under the cache lock
 * before the record is stored. updateDeviceInformation stands apart, with neither login check,
 * bearer token nor cache.
 */
#include "src/push/qvpushmanager.h"

#include <cctype>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/core/qvconfigmanager.h"
#include "src/core/qvrestsupport.h"
#include "src/core/qvsessionmanager.h"
#include "src/http/qvhttprequest.h"
#include "src/push/qvpushconstants.h"
#include "src/runtime/qvstlbase.h"
#include "src/utils/qvlog.h"
#include "src/runtime/qvjsonreader.h"

#define PUSH_LOG ::quorvel::QVLog::getInstance()->getLogStream()

namespace quorvel {

namespace {

constexpr int kLoggedIn = 2;
constexpr const char* kDeviceId = "device_id";
constexpr const char* kDeviceToken = "device_token";
constexpr const char* kNotifierName = "notifier_name";
constexpr const char* kModel = "model";
constexpr const char* kToken = "token";
constexpr const char* kDuplicateDevice = "duplicate_unique_property_exists";

// Takes the whole 2xx range, so 200 and 204 both count, while redirects and the negative statuses
// do not.
bool success(int64_t status) { return status >= 200 && status <= 299; }

QVMap<std::string, QVAttributeValue> toMap(const QVPushManager::Parameters& parameters) {
    QVMap<std::string, QVAttributeValue> map;
    for (const auto& [key, value] : parameters) map.set(key, value);
    return map;
}

}  // namespace

QVPushManager::QVPushManager(std::shared_ptr<QVConfigManager> configManager,
                             std::shared_ptr<QVSessionManager> sessionManager)
    : mConfigManager(std::move(configManager)), mSessionManager(std::move(sessionManager)) {}

// Inside a destructor the virtual call resolves to this class's own onDestroy, so an override in a
// derived class would not run here.
QVPushManager::~QVPushManager() { onDestroy(); }

// The gate opens with the login's token before its session starts: events of the first sync are
// posted under it, and onInit keeps the same ticket.
void QVPushManager::onLoginBegin() { mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr); }

void QVPushManager::onInit() { mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr); }

void QVPushManager::onDestroy() {
    // The gate closes before the cache is emptied. In the reverse order, keepResult could pass its
    // ticket check after the swap and leave the ended session's record behind.
    mGate.close();
    // Declared before the guard, so it is destroyed after the lock is released, and a last
    // reference to the record dies outside the lock.
    std::shared_ptr<QVPushConfigs> dropped;
    std::lock_guard<std::recursive_mutex> g(mMutex);
    dropped.swap(mConfigs);
}

std::shared_ptr<QVPushConfigs> QVPushManager::getPushConfigs() {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    // Hands out shared ownership: a caller may go on using the record after a later answer
    // replaces it or a logout drops it.
    return mConfigs;
}

void QVPushManager::keepResult(const std::shared_ptr<QVPushConfigs>& configs, const Ticket& ticket) {
    if (!configs) return;  // a failed or empty change keeps what is known
    std::lock_guard<std::recursive_mutex> g(mMutex);
    // Checked under the cache's lock: a logout (which empties it under the same lock) either
    // comes first and this answer is dropped, or comes after and empties it.
    if (!mGate.current(ticket)) return;
    mConfigs = configs;
}

bool QVPushManager::isLoggedIn() const { return mSessionManager && mSessionManager->loginState() == kLoggedIn; }

std::vector<std::string> QVPushManager::ownSecrets() const {
    return mConfigManager ? restsupport::ownSecrets(*mConfigManager) : std::vector<std::string>();
}

std::string QVPushManager::encodeComponent(const std::string& text) { return restsupport::encodeComponent(text); }

std::string QVPushManager::redactAnswer(const std::string& body, const std::vector<std::string>& secrets) {
    return restsupport::redactAnswer(body, secrets);
}

std::string QVPushManager::usersPath() const {
    if (!mConfigManager) return std::string();
    // Encoding the name keeps a slash or question mark in it from changing the shape of the URL.
    return "/users/" + encodeComponent(mConfigManager->userName());
}

// An empty result means that no request may be sent, and callers report SERVER_NOT_REACHABLE. They
// must test it before calling exchange, which uses mConfigManager without a null check.
std::string QVPushManager::usersUrl() const {
    if (!mConfigManager) return std::string();
    // The request carries the user's bearer token: https, or a loopback or configured private server.
    const std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) return std::string();
    return base + usersPath();
}

// Turns HTTP statuses into error codes and allows one retry in total, whatever its cause. For
// example, a 401 followed by 200 returns EM_NO_ERROR, but a -5 followed by 401 returns
// USER_AUTHENTICATION_FAILED without a token refresh, because the retry is spent. `answer` is
// meaningful to callers only with EM_NO_ERROR.
int QVPushManager::exchange(const std::string& firstUrl, const std::string& method, const Parameters& parameters,
                            std::string& answer) const {
    const auto body = toMap(parameters);
    std::string url = firstUrl;
    bool retried = false;
    for (int attempt = 0; attempt < kPushRestMaxAttempts; ++attempt) {
        // The headers are rebuilt on each pass because a 401 may have renewed the token since the
        // last one.
        QVVector<std::string> headers;
        headers.push_back("Accept:application/json");
        headers.push_back("Authorization:" + mConfigManager->restToken(false));
        headers.push_back("Content-Type:application/json");
        QVHttpRequest request(url, headers, body, kPushRestTimeoutSec);
        // Clears the text of a failed first attempt so that it cannot mix with the answer of the
        // second.
        answer.clear();
        const int64_t status = request.performWithMethod(answer, method);
        PUSH_LOG << "QVPushManager " << method << " users resource: " << status;
        if (success(status)) return QVError::EM_NO_ERROR;
        if (status == 401) {
            if (retried) return QVError::USER_AUTHENTICATION_FAILED;
            // The returned token is not used here; the next pass asks for it again with
            // restToken(false).
            mConfigManager->restToken(true);
            retried = true;
            continue;
        }
        if (status == 404) return QVError::USER_NOT_FOUND;
        if (status == 504 || status == -3) return QVError::SERVER_NOT_REACHABLE;
        if (status == -5 && !retried) {
            // A failed host: the next one, as every REST client does; none left, no retry.
            const std::string next = restsupport::nextHostBase(*mConfigManager);
            if (next.empty()) return QVError::SERVER_NOT_REACHABLE;
            // Only the base changes: the retry addresses the same user's path on the next host.
            url = next + usersPath();
            retried = true;
            continue;
        }
        if (status == -6 && !retried) {
            retried = true;
            continue;
        }
        // Takes the remaining statuses, such as 500, and also a -5 or -6 that comes on the second
        // attempt.
        return QVError::PUSH_UPDATECONFIGS_FAILED;
    }
    return QVError::PUSH_UPDATECONFIGS_FAILED;
}

std::shared_ptr<QVPushConfigs> QVPushManager::getUserConfigsFromServer(QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!isLoggedIn()) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return nullptr;
    }
    const std::string url = usersUrl();
    if (url.empty()) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return nullptr;
    }
    // Taken before the request goes out. A ticket taken afterwards would belong to whichever
    // session is current by then, and an earlier user's answer would pass the check.
    const Ticket ticket = mGate.ticket();
    std::string answer;
    int code = exchange(url, "GET", Parameters(), answer);
    // An answer that comes after its session ended is not the next session's settings.
    if (!mGate.check(ticket, error, "getUserConfigsFromServer")) return nullptr;
    std::shared_ptr<QVPushConfigs> configs;
    if (code == QVError::EM_NO_ERROR) {
        PUSH_LOG << "get user configs:   " << redactAnswer(answer, ownSecrets());
        configs = QVPushConfigs::pushConfigsFromString(answer);
        // A 2xx status alone is not enough: a body that is empty, malformed or no JSON object is
        // reported as a failure, and the cached record stays as it was.
        if (!configs) code = QVError::PUSH_UPDATECONFIGS_FAILED;
    }
    error.setErrorCode(code);
    keepResult(configs, ticket);
    return configs;
}

// Does not clear `error` on entry; the callers do. `keep` decides whether the parsed answer
// replaces the cached record, and the caller gets that answer back either way.
std::shared_ptr<QVPushConfigs> QVPushManager::updateUserConfigsWithParams(const Parameters& parameters,
                                                                          QVError& error, bool keep) {
    if (!isLoggedIn()) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return nullptr;
    }
    // With nothing to change no request is made, and `error` stays as the caller set it.
    if (parameters.empty()) return nullptr;
    Parameters body = parameters;
    auto configs = mConfigManager->getChatConfigs();
    // emplace adds the device id only if the caller has not supplied one. Without chat configs the
    // id goes out as an empty string.
    body.emplace(kDeviceId, QVAttributeValue(configs ? configs->deviceUUID.get() : std::string()));
    const std::string url = usersUrl();
    if (url.empty()) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return nullptr;
    }
    const Ticket ticket = mGate.ticket();
    std::string answer;
    int code = exchange(url, "PUT", body, answer);
    if (!mGate.check(ticket, error, "updateUserConfigs")) return nullptr;
    std::shared_ptr<QVPushConfigs> result;
    if (code == QVError::EM_NO_ERROR) {
        PUSH_LOG << "update user configs:   " << redactAnswer(answer, ownSecrets());
        result = QVPushConfigs::pushConfigsFromString(answer);
        if (!result) code = QVError::PUSH_UPDATECONFIGS_FAILED;
    }
    error.setErrorCode(code);
    if (keep) keepResult(result, ticket);
    return result;
}

// A null record is a no-op without an error. What ends up in the cache is the server's answer, not
// `configs`. A default record sends display style 0 and no-disturbing 0, with no nickname or
// hours.
void QVPushManager::updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QVPushConfigs> configs, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!configs) return;
    updateUserConfigsWithParams(configs->toParametersWithoutIgnoredGroupIds(), error, true);
}

void QVPushManager::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                        QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[kDeviceToken] = QVAttributeValue(deviceToken);
    parameters[kNotifierName] = QVAttributeValue(notifierName);
    QVError own;
    // Leaves `keep` at its default of false, so binding a token does not touch the cached
    // settings. Only the code of the local error is passed on.
    updateUserConfigsWithParams(parameters, own);
    error.setErrorCode(own.mErrorCode);
}

void QVPushManager::updateDeviceInformation(const std::string& model, const std::string& token, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    if (!model.empty()) parameters[kModel] = QVAttributeValue(model);
    if (!token.empty()) parameters[kToken] = QVAttributeValue(token);
    // Empty values were left out above, so a call with neither model nor token ends here without a
    // request or an error.
    if (parameters.empty() || !mConfigManager) return;
    QVVector<std::string> headers;
    headers.push_back("Accept:application/json");
    QVHttpRequest request(mConfigManager->restBaseUrl(true, false) + "/devices", headers, toMap(parameters),
                          kPushRestTimeoutSec);
    std::string answer;
    const int64_t status = request.performWithMethod(answer, "POST");
    PUSH_LOG << "QVPushManager POST devices resource: " << status;
    if (success(status)) return;
    rapidjson::Document doc;
    // An error body can still mean success. A failed status with {"error":
    // "duplicate_unique_property_exists"} returns with `error` clear, so registering the same
    // device again does no harm to the caller.
    if (json::parseDocument(doc, answer) && doc.IsObject()) {
        const auto& view = std::as_const(doc);
        auto it = view.FindMember("error");
        if (it != view.MemberEnd() && it->value.IsString() && std::string(it->value.GetString()) == kDuplicateDevice) {
            return;  // the device is known already
        }
    }
    // Splits 504 and -3 from the rest as exchange does, but after a single attempt: this request
    // has no retry.
    error.setErrorCode(status == 504 || status == -3 ? QVError::SERVER_NOT_REACHABLE
                                                     : QVError::PUSH_UPDATECONFIGS_FAILED);
}

void QVPushManager::ignoreGroupPush(const std::string& groupId, bool ignore, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    // Group "42" becomes the member "notification_ignore_42". Switching pushes back on sends an
    // explicit false rather than leaving the member out.
    parameters[kPushIgnoreGroupPrefix + groupId] = QVAttributeValue(ignore);
    updateUserConfigsWithParams(parameters, error, true);
}

void QVPushManager::ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (groupIds.empty()) return;
    Parameters parameters;
    // Puts all groups into one PUT instead of one request per group. A repeated id collapses into
    // a single map entry.
    for (const auto& id : groupIds) parameters[kPushIgnoreGroupPrefix + id] = QVAttributeValue(ignore);
    updateUserConfigsWithParams(parameters, error, true);
}

void QVPushManager::updatePushNickName(const std::string& nickname, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    // An empty nickname is sent as it is, whereas toParametersWithoutIgnoredGroupIds leaves an
    // empty one out.
    parameters[PushNickname] = QVAttributeValue(nickname);
    updateUserConfigsWithParams(parameters, error, true);
}

void QVPushManager::updatePushDisplayStyle(int32_t style, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    // The style is not range-checked: a negative value goes out here, although a record with a
    // negative style would omit it.
    parameters[PushDisplayStyle] = QVAttributeValue(style);
    updateUserConfigsWithParams(parameters, error, true);
}

// Sends style, status and hours in one request, so the three change together. Status 1 with hours
// 22 and 7 sends the flag 1 and both hours; status 2 sends the flag 0 and ignores the hours.
void QVPushManager::updatePushNoDisturbing(int32_t style, int32_t status, int startHour, int endHour,
                                           QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[PushDisplayStyle] = QVAttributeValue(style);
    parameters[PushNoDisturbing] = QVAttributeValue(static_cast<int32_t>(status != QVPushConfigs::NO_DISTURB_OFF ? 1 : 0));
    // Same rule as hourInRange in the settings record: each hour from 0 to 24, and the two
    // different. With 8 and 8, or with 25, the flag still goes out without hours, and no error is
    // raised for them.
    const bool hoursValid = static_cast<unsigned>(startHour) <= 24U && static_cast<unsigned>(endHour) <= 24U &&
                            startHour != endHour;
    if (status != QVPushConfigs::NO_DISTURB_OFF && hoursValid) {
        parameters[PushNoDisturbingStartH] = QVAttributeValue(static_cast<int32_t>(startHour));
        parameters[PushNoDisturbingEndH] = QVAttributeValue(static_cast<int32_t>(endHour));
    }
    updateUserConfigsWithParams(parameters, error, true);
}

}  // namespace quorvel
