// The conventions of the group and chat-room REST client: URL pieces, control-character checks,
// redaction of logged answers, the error mapping and the attempt loop every request runs.

#include "src/group/qvmucmanager.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "src/core/qvconfigmanager.h"
#include "src/core/qvrestsupport.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvrestkeys.h"
#include "src/http/qvhttprequest.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

Logstream logLine() { return QVLog::getInstance()->getLogStream(); }
Logstream errorLine() { return QVLog::getInstance()->getErrorLogStream(); }

// Transport failures arrive as negative statuses such as -3, -5 and -6, so they fall outside this
// range and go to mapError with the HTTP errors.
bool success(int64_t status) { return status >= 200 && status <= 299; }

}  // namespace

QVMucManager::QVMucManager(std::shared_ptr<QVConfigManager> configManager, bool isChatroom, QVMucCreator* creator)
    : mConfigManager(std::move(configManager)), mIsChatroom(isChatroom), mCreator(creator) {}

QVMucManager::~QVMucManager() = default;

// ---------------------------------------------------------------------------------------------
// URL pieces

std::string QVMucManager::encodeComponent(const std::string& text) { return restsupport::encodeComponent(text); }

// The separating comma is added after encoding, so a comma inside a name stays distinct: "a,b" and
// "c" give "a%2Cb,c". An empty list gives an empty string.
std::string QVMucManager::addUrlMemeberList(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += encodeComponent(name) + ",";
    if (!out.empty()) out.pop_back();
    return out;
}

// The bytes are taken as unsigned char because UTF-8 bytes from 0x80 up would be negative in a
// signed char, compare below 0x20 and get non-ASCII names refused.
bool QVMucManager::hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Takes pointers so that the texts are not copied into the list; none may be null. Stops at the
// first bad text and leaves `error` untouched when all pass.
bool QVMucManager::refuseControl(std::initializer_list<const std::string*> texts, QVError& error) {
    for (const std::string* text : texts) {
        if (hasControlCharacter(*text)) {
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "an id or name holds a control character");
            return true;
        }
    }
    return false;
}

// The null test has to come first, since the id is read from `muc` right after it. mucPath
// dereferences `muc` without a test of its own.
bool QVMucManager::refuseMuc(const QVMucPrivate* muc, QVError& error) {
    if (!muc) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "no group or chat room given");
        return true;
    }
    return refuseControl({&muc->id()}, error);
}

bool QVMucManager::refuseControl(const std::vector<std::string>& texts, QVError& error) {
    for (const auto& text : texts) {
        // The braces pick the pointer-list overload, so this is no recursion.
        if (refuseControl({&text}, error)) return true;
    }
    return false;
}

std::string QVMucManager::redactAnswer(const std::string& body, const std::vector<std::string>& secrets) {
    return restsupport::redactAnswer(body, secrets);
}

// The suffix starts with "&", so `path` must already carry a "?" query; without one the resource
// would become part of the last path segment.
std::string QVMucManager::getUrlAppendMultiResource(const std::string& path) const {
    const std::string resource = mConfigManager->deviceResource();
    return resource.empty() ? path : path + "&resource=" + encodeComponent(resource);
}

// The id is encoded here but `tail` is appended as it stands, so a name or file id inside it must
// be encoded beforehand. For a chat room "a/b" and the tail "/x" the result is
// "/chatrooms/a%2Fb/x".
std::string QVMucManager::mucPath(const QVMucPrivate* muc, const std::string& tail) const {
    return std::string(mIsChatroom ? "/chatrooms/" : "/chatgroups/") + encodeComponent(muc->id()) + tail;
}

std::string QVMucManager::loginUser() const {
    return mConfigManager ? mConfigManager->loginInfo().loginUser() : std::string();
}

std::vector<std::string> QVMucManager::ownSecrets() const {
    return mConfigManager ? restsupport::ownSecrets(*mConfigManager) : std::vector<std::string>();
}

void QVMucManager::logRejected(const char* name, const std::string& body) const {
    logLine() << name << ":: response: " << redactAnswer(body, ownSecrets());
}

// ---------------------------------------------------------------------------------------------
// Attempts and error mapping

int QVMucManager::mapError(long status, const std::string& body, bool& retry, std::string& newBaseUrl,
                           std::string& description, bool list) {
    // `retry` works both ways: on entry it tells whether this attempt was already a repeat, on
    // return whether to send again. `description` changes only when the body is a JSON object with
    // a string description.
    logLine() << (list ? "processMucsListRESTResponseError" : "processGeneralRESTResponseError")
              << ":: retCode: " << status << " response: " << redactAnswer(body, ownSecrets());
    std::string errorName;
    rapidjson::Document doc;
    if (mucjson::parse(doc, body) && doc.IsObject()) {
        if (!list) mucjson::readString(doc, ATTR_ERROR, errorName);
        mucjson::readString(doc, ATTR_ERROR_DESC, description);
    }
    const int invalidId = mIsChatroom ? QVError::CHATROOM_INVALID_ID : QVError::GROUP_INVALID_ID;
    // Tested before the status, so a denial reported in the description wins over the code it came
    // with: even a 401 with this text ends the request without a token refresh.
    if (description.find(ATTR_ERROR_PERMISSION_DENIED) != std::string::npos) {
        retry = false;
        return mIsChatroom ? QVError::CHATROOM_PERMISSION_DENIED : QVError::GROUP_PERMISSION_DENIED;
    }
    switch (status) {
        case 400:
            retry = false;
            return (!list && errorName == "illegal_argument") ? invalidId : QVError::SERVER_UNKNOWN_ERROR;
        case 401:
            // The refreshed token is not passed on from here; run reads it again for its next
            // attempt. The no-error code is a placeholder that the repeat overwrites. If the first
            // attempt was itself repeated for another reason, say -6 and then 401, the token is
            // not refreshed and the result is an authentication failure.
            if (!retry) {
                mConfigManager->restToken(true);
                retry = true;
                return QVError::EM_NO_ERROR;
            }
            retry = false;
            return QVError::USER_AUTHENTICATION_FAILED;
        case 404:
            retry = false;
            return list ? QVError::USER_NOT_FOUND : invalidId;
        case 413:
            retry = false;
            return list ? QVError::SERVER_UNKNOWN_ERROR : QVError::FILE_TOO_LARGE;
        case 429:
            retry = false;
            // The description must equal the limit text exactly, unlike the permission test above,
            // which accepts it anywhere in the description.
            return (!list && description == ATTR_ERROR_EXCEED_SERVICE_LIMIT) ? QVError::EXCEED_SERVICE_LIMIT
                                                                              : QVError::SERVER_UNKNOWN_ERROR;
        case 503:
            retry = false;
            return QVError::SERVER_BUSY;
        case -3:
            retry = false;
            return QVError::SERVER_NOT_REACHABLE;
        case -5:
            // An empty base means there is no further host to try, so `retry` stays false and the
            // request ends with this error.
            if (!retry) {
                newBaseUrl = restsupport::nextHostBase(*mConfigManager);
                retry = !newBaseUrl.empty();
            } else {
                retry = false;
            }
            return QVError::SERVER_NOT_REACHABLE;
        case -6:
            // The toggle grants one repeat: false becomes true after the first failure, and a
            // second failure turns it back. `newBaseUrl` stays empty, so the same URL is used
            // again.
            retry = !retry;
            return QVError::SERVER_NOT_REACHABLE;
        default:
            retry = false;
            return QVError::SERVER_UNKNOWN_ERROR;
    }
}

int QVMucManager::processGeneralRESTResponseError(long status, const std::string& body, bool& retry,
                                                  std::string& newBaseUrl, std::string& description) {
    return mapError(status, body, retry, newBaseUrl, description, false);
}

int QVMucManager::processMucsListRESTResponseError(long status, const std::string& body, bool& retry,
                                                   std::string& newBaseUrl, std::string& description) {
    return mapError(status, body, retry, newBaseUrl, description, true);
}

void QVMucManager::checkRetry(bool retry, int, std::string& url, const std::string& newBaseUrl,
                              const std::string& path, std::string& description, int& attempts) {
    if (retry) {
        // A text left from the failed attempt would otherwise end up in the final error, or match
        // the permission test when the next answer has no description.
        description.clear();
        if (!newBaseUrl.empty()) url = newBaseUrl + path;
    }
    ++attempts;
}

std::string QVMucManager::secretBaseUrl(QVError& error) const {
    // Every request carries the bearer token: https, or plain http only to a configured private
    // REST server or a loopback host.
    std::string base = mConfigManager->passwordRequestBaseUrl(false);
    if (base.empty()) {
        errorLine() << "QVMucManager: no REST host that may receive the token; nothing is sent";
        error.setErrorCode(QVError::SERVER_GET_DNSLIST_FAILED, "");
    }
    return base;
}

int QVMucManager::run(const Request& request, const std::function<int(const std::string&)>& parser, QVError& error) {
    const std::string base = secretBaseUrl(error);
    if (base.empty()) return error.mErrorCode;
    std::string url = base + request.path;
    bool retry = false;
    int attempts = 0;
    std::string description;
    int code = QVError::SERVER_UNKNOWN_ERROR;
    // Taken once before the loop, so a repeat is still judged against the session the request
    // began in.
    const QVSessionGate::Ticket ticket = mGate ? mGate->ticket() : nullptr;
    do {
        std::string body;
        std::string newBaseUrl;
        QVVector<std::string> headers;
        // Built anew for each attempt, so a repeat after a 401 carries the refreshed token.
        headers.push_back("Authorization:" + mConfigManager->restToken(false));
        QVHttpRequest http(url, headers, request.parameters, kMucRestTimeoutSec);
        const int64_t status = request.method.empty() ? http.perform(body) : http.performWithMethod(body, request.method);
        logLine() << request.logPrefix << "retCode: " << status;
        // Both guards stand before the parser, so an answer for an ended session or another user
        // never reaches the model. They also return past the final setErrorCode, which keeps the
        // error set here.
        if (mGate && !mGate->check(ticket, error, request.logPrefix.c_str())) return QVError::USER_ILLEGAL_ARGUMENT;
        if (!request.guardUser.empty() && loginUser() != request.guardUser) {
            errorLine() << request.guardName << ": user changed: " << request.guardUser;
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return QVError::USER_ILLEGAL_ARGUMENT;
        }
        if (success(status)) {
            // A success does not reset `retry`. After a 401 and then a 200 it is still true, and
            // the attempt limit is what ends the loop; with a higher limit the accepted request
            // would be sent again.
            code = parser(body);
        } else {
            code = mapError(static_cast<long>(status), body, retry, newBaseUrl, description, request.listMapping);
        }
        checkRetry(retry, code, url, newBaseUrl, request.path, description, attempts);
    } while (retry && attempts < kMucRestMaxAttempts);
    // Runs on success too, so the caller's error is overwritten with the parser's code, and an
    // older error does not survive an accepted answer.
    error.setErrorCode(code, description);
    return code;
}

}  // namespace quorvel
