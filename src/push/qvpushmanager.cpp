#include "src/push/qvpushmanager.h"

#include <cctype>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/core/qvconfigmanager.h"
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

bool success(int64_t status) { return status >= 200 && status <= 299; }

bool secretName(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("token") != std::string::npos || name.find("password") != std::string::npos ||
           name.find("secret") != std::string::npos;
}

void redactValue(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator, int depth) {
    if (depth > kPushRedactMaxDepth) {
        value.SetString("***", allocator);
        return;
    }
    if (value.IsObject()) {
        // By index: the non-const member iterators do not compare unambiguously under C++20.
        for (rapidjson::SizeType i = 0; i < value.MemberCount(); ++i) {
            auto& m = *(value.MemberBegin() + i);
            if (secretName(std::string(m.name.GetString(), m.name.GetStringLength()))) {
                m.value.SetString("***", allocator);
            } else {
                redactValue(m.value, allocator, depth + 1);
            }
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) redactValue(item, allocator, depth + 1);
    }
}

QVMap<std::string, QVAttributeValue> toMap(const QVPushManager::Parameters& parameters) {
    QVMap<std::string, QVAttributeValue> map;
    for (const auto& [key, value] : parameters) map.set(key, value);
    return map;
}

}  // namespace

QVPushManager::QVPushManager(std::shared_ptr<QVConfigManager> configManager,
                             std::shared_ptr<QVSessionManager> sessionManager)
    : mConfigManager(std::move(configManager)), mSessionManager(std::move(sessionManager)) {}

QVPushManager::~QVPushManager() { onDestroy(); }

void QVPushManager::onInit() {}

void QVPushManager::onDestroy() {
    std::shared_ptr<QVPushConfigs> dropped;
    std::lock_guard<std::recursive_mutex> g(mMutex);
    dropped.swap(mConfigs);
}

std::shared_ptr<QVPushConfigs> QVPushManager::getPushConfigs() {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    return mConfigs;
}

void QVPushManager::keepResult(const std::shared_ptr<QVPushConfigs>& configs) {
    if (!configs) return;  // a failed or empty change keeps what is known
    std::lock_guard<std::recursive_mutex> g(mMutex);
    mConfigs = configs;
}

bool QVPushManager::isLoggedIn() const { return mSessionManager && mSessionManager->loginState() == kLoggedIn; }

std::vector<std::string> QVPushManager::ownSecrets() const {
    if (!mConfigManager) return {};
    return {mConfigManager->loginInfo().loginToken(), mConfigManager->loginInfo().loginPassword()};
}

std::string QVPushManager::encodeComponent(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string QVPushManager::redactAnswer(const std::string& body, const std::vector<std::string>& secrets) {
    std::string out = body;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (!doc.HasParseError() && (doc.IsObject() || doc.IsArray())) {
        redactValue(doc, doc.GetAllocator(), 0);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        out.assign(buffer.GetString(), buffer.GetSize());
    }
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
            out.replace(at, secret.size(), "***");
        }
    }
    return out;
}

std::string QVPushManager::usersUrl() const {
    if (!mConfigManager) return std::string();
    // The request carries the user's bearer token: https, or a loopback or configured private server.
    const std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) return std::string();
    return base + "/users/" + encodeComponent(mConfigManager->userName());
}

int QVPushManager::exchange(const std::string& url, const std::string& method, const Parameters& parameters,
                            std::string& answer) const {
    const auto body = toMap(parameters);
    bool retried = false;
    for (int attempt = 0; attempt < kPushRestMaxAttempts; ++attempt) {
        QVVector<std::string> headers;
        headers.push_back("Accept:application/json");
        headers.push_back("Authorization:" + mConfigManager->restToken(false));
        headers.push_back("Content-Type:application/json");
        QVHttpRequest request(url, headers, body, kPushRestTimeoutSec);
        answer.clear();
        const int64_t status = request.performWithMethod(answer, method);
        PUSH_LOG << "QVPushManager " << method << " users resource: " << status;
        if (success(status)) return QVError::EM_NO_ERROR;
        if (status == 401) {
            if (retried) return QVError::USER_AUTHENTICATION_FAILED;
            mConfigManager->restToken(true);
            retried = true;
            continue;
        }
        if (status == 404) return QVError::USER_NOT_FOUND;
        if (status == 504 || status == -3) return QVError::SERVER_NOT_REACHABLE;
        if ((status == -5 || status == -6) && !retried) {
            retried = true;
            continue;
        }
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
    std::string answer;
    int code = exchange(url, "GET", Parameters(), answer);
    std::shared_ptr<QVPushConfigs> configs;
    if (code == QVError::EM_NO_ERROR) {
        PUSH_LOG << "get user configs:   " << redactAnswer(answer, ownSecrets());
        configs = QVPushConfigs::pushConfigsFromString(answer);
        if (!configs) code = QVError::PUSH_UPDATECONFIGS_FAILED;
    }
    error.setErrorCode(code);
    keepResult(configs);
    return configs;
}

std::shared_ptr<QVPushConfigs> QVPushManager::updateUserConfigsWithParams(const Parameters& parameters,
                                                                          QVError& error) {
    if (!isLoggedIn()) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return nullptr;
    }
    if (parameters.empty()) return nullptr;
    Parameters body = parameters;
    auto configs = mConfigManager->getChatConfigs();
    body.emplace(kDeviceId, QVAttributeValue(configs ? configs->deviceUUID.get() : std::string()));
    const std::string url = usersUrl();
    if (url.empty()) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return nullptr;
    }
    std::string answer;
    int code = exchange(url, "PUT", body, answer);
    std::shared_ptr<QVPushConfigs> result;
    if (code == QVError::EM_NO_ERROR) {
        PUSH_LOG << "update user configs:   " << redactAnswer(answer, ownSecrets());
        result = QVPushConfigs::pushConfigsFromString(answer);
        if (!result) code = QVError::PUSH_UPDATECONFIGS_FAILED;
    }
    error.setErrorCode(code);
    return result;
}

void QVPushManager::updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QVPushConfigs> configs, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!configs) return;
    keepResult(updateUserConfigsWithParams(configs->toParametersWithoutIgnoredGroupIds(), error));
}

void QVPushManager::bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                        QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[kDeviceToken] = QVAttributeValue(deviceToken);
    parameters[kNotifierName] = QVAttributeValue(notifierName);
    QVError own;
    updateUserConfigsWithParams(parameters, own);
    error.setErrorCode(own.mErrorCode);
}

void QVPushManager::updateDeviceInformation(const std::string& model, const std::string& token, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    if (!model.empty()) parameters[kModel] = QVAttributeValue(model);
    if (!token.empty()) parameters[kToken] = QVAttributeValue(token);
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
    if (json::parseDocument(doc, answer) && doc.IsObject()) {
        const auto& view = std::as_const(doc);
        auto it = view.FindMember("error");
        if (it != view.MemberEnd() && it->value.IsString() && std::string(it->value.GetString()) == kDuplicateDevice) {
            return;  // the device is known already
        }
    }
    error.setErrorCode(status == 504 || status == -3 ? QVError::SERVER_NOT_REACHABLE
                                                     : QVError::PUSH_UPDATECONFIGS_FAILED);
}

void QVPushManager::ignoreGroupPush(const std::string& groupId, bool ignore, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[kPushIgnoreGroupPrefix + groupId] = QVAttributeValue(ignore);
    keepResult(updateUserConfigsWithParams(parameters, error));
}

void QVPushManager::ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (groupIds.empty()) return;
    Parameters parameters;
    for (const auto& id : groupIds) parameters[kPushIgnoreGroupPrefix + id] = QVAttributeValue(ignore);
    keepResult(updateUserConfigsWithParams(parameters, error));
}

void QVPushManager::updatePushNickName(const std::string& nickname, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[PushNickname] = QVAttributeValue(nickname);
    keepResult(updateUserConfigsWithParams(parameters, error));
}

void QVPushManager::updatePushDisplayStyle(int32_t style, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[PushDisplayStyle] = QVAttributeValue(style);
    keepResult(updateUserConfigsWithParams(parameters, error));
}

void QVPushManager::updatePushNoDisturbing(int32_t style, int32_t status, int startHour, int endHour,
                                           QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    Parameters parameters;
    parameters[PushDisplayStyle] = QVAttributeValue(style);
    parameters[PushNoDisturbing] = QVAttributeValue(static_cast<int32_t>(status != QVPushConfigs::NO_DISTURB_OFF ? 1 : 0));
    const bool hoursValid = static_cast<unsigned>(startHour) <= 24U && static_cast<unsigned>(endHour) <= 24U &&
                            startHour != endHour;
    if (status != QVPushConfigs::NO_DISTURB_OFF && hoursValid) {
        parameters[PushNoDisturbingStartH] = QVAttributeValue(static_cast<int32_t>(startHour));
        parameters[PushNoDisturbingEndH] = QVAttributeValue(static_cast<int32_t>(endHour));
    }
    keepResult(updateUserConfigsWithParams(parameters, error));
}

}  // namespace quorvel
