// The account-level REST calls of the configuration manager: base URLs, the
// token, the security information and the logged-in devices.

#include <chrono>
#include <initializer_list>

#include <rapidjson/document.h>

#include "src/http/qvhttprequest.h"
#include "src/runtime/qvcollector.h"
#include "src/runtime/qvjsonreader.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvconfigsupport.h"
#include "src/core/qvcoreconstants.h"
#include "src/core/qvdnsmanager.h"
#include "src/utils/qvutil.h"

namespace quorvel {

namespace {

// System-clock time in microseconds since its epoch. fetchToken takes one reading before and one
// after its request and hands the pair to the collector.
int64_t wallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only 2xx counts. Redirects fail here, and so do the negative codes that performWithMethod can
// return in place of an HTTP status and that the callers below tell apart.
bool isSuccess(int64_t status) { return status >= 200 && status <= 299; }

// The application key as a path: its first "#" becomes "/".
std::string appKeyPath(const std::string& appKey) {
    std::string path = appKey;
    auto pos = path.find('#');
    // "org#app" becomes "org/app", two path segments; a key without "#" is passed on unchanged.
    if (pos != std::string::npos) path[pos] = '/';
    return path;
}

// The host part of an absolute URL, without brackets, port or path.
std::string urlHost(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return std::string();
    std::string rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Brackets have to be handled before the port is cut off, because an IPv6 address contains
    // colons itself and would otherwise end at its first one.
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    // Without a port find() returns npos, and substr() then keeps the whole host.
    return rest.substr(0, rest.find(':'));
}

bool isLoopbackHost(const std::string& host) {
    const std::string h = QVStringUtil::lowercaseString(host);
    if (h == "localhost" || h == "::1") return true;
    // 127.0.0.0/8 written as a dotted IPv4 address.
    if (h.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 3;
}

// `text` with every occurrence of each secret replaced by "***".
std::string redact(std::string text, std::initializer_list<std::string> secrets) {
    for (const std::string& secret : secrets) {
        // An empty secret matches at every position, so without this check the loop below would
        // keep inserting stars and never end.
        if (secret.empty()) continue;
        // The step of 3 jumps over the stars just written. With the secret "*" and the text "a*b",
        // the result is "a***b" and the search goes on at index 4; restarting at index 1 would
        // match the new stars forever.
        for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += 3) {
            text.replace(pos, secret.size(), "***");
        }
    }
    return text;
}

// The failure line of a request. A server may echo what it was sent, so the
// secrets of the call are blanked out of its answer first.
void logFailure(const char* name, int64_t status, const std::string& response, const std::string& errorDesc,
                std::initializer_list<std::string> secrets) {
    QVCFG_LOG << name << " return code : " << status << "  response : " << redact(response, secrets)
              << " and error desc: " << redact(errorDesc, secrets);
}

// Age of a token saved at `savedMs` (ms since the epoch, the wall clock: save
// times are stored with the profile and outlive the process).
int64_t tokenAgeMs(long long savedMs) { return cfg::nowMs() - savedMs; }

}  // namespace

// Asks the DNS manager for its current settings on each call, so a change is noticed between two
// requests. Only the type decides here; idle and delay are fetched because the call fills all
// three. Without a DNS manager serving counts as not disabled.
bool QVConfigManager::servingDisabled() const {
    if (!mDnsManager) return false;
    int type = 0, idle = 0, delay = 0;
    mDnsManager->servingSettings(type, idle, delay);
    return type == 2;
}

std::string QVConfigManager::restBaseUrl(bool withAppKey, bool next) {
    QVCFG_LOG_DEBUG << "restBaseUrl()";
    QVDNSManager::Host host;
    if (!mDnsManager) return std::string();
    if (next) {
        if (mDnsManager->getNextAvailableHost(QVDNSManager::HOST_REST, host, true)->mErrorCode != 0) {
            return std::string();
        }
    } else {
        // The result of this call is not looked at; on this branch the serving check decides
        // whether the URL is withheld.
        mDnsManager->getCurrentHost(QVDNSManager::HOST_REST, host, true);
        if (servingDisabled()) return std::string();
    }
    std::string url = host.toUrl();
    if (withAppKey) url += "/" + appKeyPath(appKey());
    return url;
}

// Counterpart of restBaseUrl that takes https hosts only. It returns an empty string when the DNS
// manager reports an error, which passwordRequestBaseUrl takes as the sign to consider plain http.
std::string QVConfigManager::getHttpsRestBaseUrl(bool withAppKey, bool next) {
    QVDNSManager::Host host;
    if (!mDnsManager || mDnsManager->getHttpsRestHost(host, next, true)->mErrorCode != 0) return std::string();
    std::string url = host.toUrl();
    if (withAppKey) url += "/" + appKeyPath(appKey());
    return url;
}

// Decides whether a password or token may go to this URL: over https, to a REST server configured
// by hand with DNS configuration switched off, or to this machine itself. Without chat configs the
// second case drops out and the other two still apply.
bool QVConfigManager::plainHttpAllowedForSecrets(const std::string& url) const {
    if (url.rfind("https://", 0) == 0) return true;
    auto c = getChatConfigs();
    // A private deployment's own, explicitly configured REST server.
    if (c && !c->privateConfigs()->enableDnsConfig && !c->privateConfigs()->restServer.empty()) return true;
    return isLoopbackHost(urlHost(url));
}

// The one source of base URLs for requests that carry a password or bearer token. It prefers https
// and falls back to plain http only where plainHttpAllowedForSecrets agrees; new requests with
// secrets should get their URL here and not from restBaseUrl.
std::string QVConfigManager::passwordRequestBaseUrl(bool next) {
    auto c = getChatConfigs();
    // With https-only set there is no fallback: a missing https host gives an empty URL and the
    // request is not made.
    if (c && c->usingHttpsOnly) return getHttpsRestBaseUrl(true, next);
    std::string https = getHttpsRestBaseUrl(true, next);
    if (!https.empty()) return https;
    std::string plain = restBaseUrl(true, next);
    if (plain.empty() || plainHttpAllowedForSecrets(plain)) return plain;
    QVCFG_LOG_WARN << "no https REST host: a password is not sent to " << plain;
    return std::string();
}

// Trades the password for a token with a POST to "/token" and leaves the session untouched;
// storing the result is up to fetchToken. `token` is written only on success.
int QVConfigManager::fetchTokenForUser(const std::string& user, const std::string& password, std::string& token) {
    if (servingDisabled()) return QVError::SERVER_SERVING_DISABLED;
    std::string base = passwordRequestBaseUrl(false);
    if (base.empty()) return QVError::SERVER_GET_DNSLIST_FAILED;
    std::string url = base + "/token";
    QVCFG_LOG_DEBUG << "fetchTokenForUser()" << url;

    QVMap<std::string, QVAttributeValue> parameters;
    parameters.set("grant_type", QVAttributeValue(std::string("password")));
    parameters.set("username", QVAttributeValue(user));
    parameters.set("password", QVAttributeValue(password));

    int result = QVError::EM_NO_ERROR;
    // The request is rebuilt on each attempt because a timeout may have changed `url`. When the
    // attempts run out, the error of the last one is returned.
    for (int attempt = 0; attempt < kTokenRequestAttempts; ++attempt) {
        QVHttpRequest request(url, QVVector<std::string>(), parameters, kTokenRequestTimeoutSec);
        std::string response;
        const int64_t status = request.performWithMethod(response, "POST");
        if (isSuccess(status)) {
            rapidjson::Document doc;
            const rapidjson::Value* tokenValue =
                cfg::parseJson(doc, response) ? cfg::stringMember(doc, ATTR_ACCESS_TOKEN) : nullptr;
            if (tokenValue) {
                token.assign(tokenValue->GetString(), tokenValue->GetStringLength());
                return QVError::EM_NO_ERROR;
            }
            // A 2xx answer without a string token ends the call at once; it is not retried.
            return QVError::SERVER_UNKNOWN_ERROR;
        }
        logFailure("fetchTokenForUser", status, response, request.getErrorDesc(), {password});
        // These two are answers about the account itself, so they return without using up further
        // attempts.
        if (status == 400) return QVError::USER_AUTHENTICATION_FAILED;
        if (status == 404) return QVError::USER_NOT_FOUND;
        // Timeouts and -5 move on to the next host; with a 504, `result` becomes SERVER_TIMEOUT
        // and the next attempt goes to the new URL. If no further host is usable, the loop ends
        // early with that error. The branches below keep the same URL for the next attempt.
        if (status == 408 || status == 504 || status == -4 || status == -5) {
            result = status == -5 ? QVError::SERVER_NOT_REACHABLE : QVError::SERVER_TIMEOUT;
            std::string next = passwordRequestBaseUrl(true);
            if (next.empty()) return result;
            url = next + "/token";
        } else if (status == -3 || status == -2) {
            result = QVError::SERVER_NOT_REACHABLE;
        } else {
            result = QVError::SERVER_UNKNOWN_ERROR;
        }
    }
    return result;
}

// Makes a token the session's token. The lock keeps token and save time together as a pair for
// token(), which reads both under the same mutex.
void QVConfigManager::storeCurrentToken(const std::string& user, const std::string& token) {
    std::lock_guard<std::recursive_mutex> g(mTokenMutex);
    // One reading serves memory and database, so the token's age is the same when it is later
    // loaded from the file.
    const long long now = cfg::nowMs();
    mLoginInfo.token = token;
    mTokenSaveTime.store(now);
    // At rest only while the application keeps its login for the next start.
    auto configs = getChatConfigs();
    // Without chat configs the token is saved; only configs with keepTokenAtRest switched off
    // prevent it.
    if (mDatabase && (!configs || configs->keepTokenAtRest.load())) mDatabase->saveToken(user, token, now);
}

void QVConfigManager::forgetStoredToken() {
    // Every user's file, not only the open one: the switch may come while no file is open (a
    // logout after an automatic login that a logout overtook has closed the user's database, or
    // one made while that login is still queued), and the token kept for that login rests in the
    // closed file.
    if (mDatabase) mDatabase->wipeStoredTokensOfEveryUser();
}

// For callers that want only the error code. The fetched text is dropped here, but the session's
// token is still renewed when `user` is the logged-in one.
int QVConfigManager::fetchToken(const std::string& user, const std::string& password) {
    std::string token;
    return fetchToken(user, password, token);
}

int QVConfigManager::fetchToken(const std::string& user, const std::string& password, std::string& token) {
    QVCFG_LOG_DEBUG << "fetchToken()";
    QVTimeTag tag;
    // The two readings enclose all attempts of fetchTokenForUser, and the time is reported for
    // failed fetches as well.
    tag.start = wallClockUs();
    std::string fetched;
    const int result = fetchTokenForUser(user, password, fetched);
    tag.end = wallClockUs();
    QVCollector::collectRetrieveTokenTime(tag);
    if (result != 0) {
        QVCFG_LOG << "fetchToken can't fetch user token: " << result;
        return result;
    }
    QVCFG_LOG_DEBUG << "fetchToken success ";
    token = fetched;
    // Only a token of the logged-in user becomes the session's token; a token
    // fetched for another account is handed out and nothing else.
    if (!user.empty() && user == mLoginInfo.userName.get()) storeCurrentToken(user, fetched);
    return result;
}

// Returns the session's token, from memory or the database while it is young enough and otherwise
// by a new fetch with the stored password. On failure `text` stays empty and the error carries the
// code. The mutex is held during the fetch, so a second caller waits and can then use the renewed
// token; it has to be recursive because storeCurrentToken locks it again on the same thread.
std::shared_ptr<QVError> QVConfigManager::token(std::string& text, bool refresh) {
    std::lock_guard<std::recursive_mutex> g(mTokenMutex);
    auto error = std::make_shared<QVError>(QVError::EM_NO_ERROR);
    text.clear();
    const std::string user = mLoginInfo.userName.get();
    if (!refresh) {
        // A save time of -1 means that no token has been stored or loaded yet. Once the database
        // has supplied one, the time is set and later calls skip the lookup; if it has none, the
        // next call asks again.
        if (mTokenSaveTime.load() == -1 && mDatabase) {
            std::string stored;
            long long time = 0;
            if (mDatabase->getToken(user, stored, time)) {
                mTokenSaveTime.store(time);
                mLoginInfo.token = stored;
            }
        }
        const std::string current = mLoginInfo.token.get();
        // The limit is inclusive: a token exactly kTokenLifetimeMs old is still handed out.
        if (!current.empty() && tokenAgeMs(mTokenSaveTime.load()) <= kTokenLifetimeMs) {
            QVCFG_LOG_DEBUG << "token is valid";
            text = current;
            return error;
        }
    }
    std::string fetched;
    const int code = fetchToken(user, mLoginInfo.password.get(), fetched);
    if (code != 0) {
        error->setErrorCode(code);
    } else {
        text = fetched;
    }
    return error;
}

// Drops the error code, so an empty string is the only sign of failure. Callers that need the
// reason use the overload above.
std::string QVConfigManager::token(bool refresh) {
    std::string text;
    token(text, refresh);
    return text;
}

// When no token can be had, the result is the bare prefix "Bearer " and not an empty string, so
// testing it for emptiness does not detect a failure.
std::string QVConfigManager::restToken(bool refresh) { return "Bearer " + token(refresh); }

// Stores the token that mLoginInfo already holds again, which sets its save time to now; its
// lifetime is therefore counted from this call.
void QVConfigManager::loginSuccessSaveToken() {
    QVCFG_LOG_DEBUG << "loginSuccessSaveToken()";
    storeCurrentToken(mLoginInfo.userName.get(), mLoginInfo.token.get());
}

int QVConfigManager::fetchEncryptionInfoForUser(std::string& publicKey, int& encryptType) {
    return fetchEncryptionInfoWithToken(token(false), publicKey, encryptType);
}

// Reads the public key and the encryption switch from "/security". Each output is written only if
// the answer has it with the right type, and the call still returns EM_NO_ERROR when both are
// absent, so callers should set their defaults beforehand.
int QVConfigManager::fetchEncryptionInfoWithToken(const std::string& bearer, std::string& publicKey,
                                                  int& encryptType) {
    if (servingDisabled()) return QVError::SERVER_SERVING_DISABLED;
    // The bearer token travels like a password: https, or a private or loopback REST server.
    const std::string base = passwordRequestBaseUrl(false);
    if (base.empty()) return QVError::SERVER_GET_DNSLIST_FAILED;
    const std::string url = base + "/security";
    QVCFG_LOG_DEBUG << "fetchEncryptionInfoForUser()" << url;

    QVVector<std::string> headers;
    headers.push_back("Authorization:Bearer " + bearer);
    QVHttpRequest request(url, headers, QVMap<std::string, QVAttributeValue>(), kAccountRequestTimeoutSec);
    std::string response;
    const int64_t status = request.performWithMethod(response, "GET");
    if (!isSuccess(status)) {
        logFailure("fetchEncryptionInfoForUser", status, response, request.getErrorDesc(), {bearer});
        // Called only for its effect on the DNS manager, which is asked for the next host; the URL
        // is not used. This request is not repeated and still fails.
        if (status == -5 || status == -6) passwordRequestBaseUrl(true);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    rapidjson::Document doc;
    if (!cfg::parseJson(doc, response)) return QVError::SERVER_UNKNOWN_ERROR;
    // An answer without an object "data" carries nothing to read.
    if (const rapidjson::Value* data = cfg::objectMember(doc, ATTR_DATA)) {
        if (auto* key = cfg::stringMember(*data, ATTR_ENCRYPT_PUBLICKEY)) {
            publicKey.assign(key->GetString(), key->GetStringLength());
        }
        auto enabled = data->FindMember(ATTR_ENCRYPT_ENABLE);
        if (enabled != data->MemberEnd() && enabled->value.IsBool()) encryptType = enabled->value.GetBool() ? 1 : 0;
    }
    return QVError::EM_NO_ERROR;
}

int QVConfigManager::fetchEncryptionInfo(std::string& publicKey, int& encryptType) {
    QVCFG_LOG_DEBUG << "fetchEncryptionInfo()";
    const int code = fetchEncryptionInfoForUser(publicKey, encryptType);
    if (code != 0) {
        QVCFG_LOG << "fetchEncryptionInfo failure : " << code;
    } else {
        QVCFG_LOG_DEBUG << "fetchEncryptionInfo success ";
    }
    return code;
}

// Shared by the device calls: sends one request below "/users/<user>" with a bearer token and
// leaves the body in `response`. It starts with the session's token where that is allowed. If the
// server rejects that token with 401, the next pass fetches a new one with the password.
int QVConfigManager::accountRequest(const char* name, const std::string& user, const std::string& password,
                                    const std::string& path, const std::string& method, std::string& response) {
    std::string bearer;
    bool sessionToken = false;
    const std::string sessionUser = mLoginInfo.userName.get();
    const std::string sessionPassword = mLoginInfo.password.get();
    // The password has to match as well as the name. A caller who gives a different password for
    // the logged-in user does not get the session's token and must pass the server's own check in
    // fetchToken.
    if (!sessionUser.empty() && sessionUser == user && !sessionPassword.empty() && sessionPassword == password) {
        bearer = token(false);
        sessionToken = true;
    }

    int code = QVError::EM_NO_ERROR;
    for (int pass = 0; pass < kDeviceRequestPasses; ++pass) {
        if (servingDisabled()) return QVError::SERVER_SERVING_DISABLED;
        // Reached with an empty token in three cases: the account is not the session's,
        // token(false) failed, or the previous pass was answered with 401.
        if (bearer.empty()) {
            // A session user's fetch renews the session token; any other
            // account's token stays with this call.
            const int fetched = fetchToken(user, password, bearer);
            if (fetched != 0) return fetched;
        }
        // The bearer token travels like a password: https, or a private or loopback REST server.
        const std::string base = passwordRequestBaseUrl(false);
        if (base.empty()) return QVError::SERVER_GET_DNSLIST_FAILED;
        const std::string url = base + "/users/" + QVDNSManager::url_encode(user) + path;
        QVCFG_LOG_DEBUG << name << url;
        QVVector<std::string> headers;
        headers.push_back("Authorization:Bearer " + bearer);
        QVHttpRequest request(url, headers, QVMap<std::string, QVAttributeValue>(), kAccountRequestTimeoutSec);
        // Removes the body of a rejected first pass, so that callers do not parse it as part of
        // the second answer.
        response.clear();
        const int64_t status = request.performWithMethod(response, method);
        if (isSuccess(status)) return QVError::EM_NO_ERROR;
        logFailure(name, status, response, request.getErrorDesc(), {bearer, password});
        // All 4xx answers are reported as a permission problem, a 404 included; other failures
        // become SERVER_UNKNOWN_ERROR.
        code = (status >= 400 && status <= 499) ? QVError::USER_PERMISSION_DENIED : QVError::SERVER_UNKNOWN_ERROR;
        // Only a session token is worth a second pass, as it may have expired on the server.
        // Clearing the flag makes a 401 for the freshly fetched token final.
        if (status == 401 && sessionToken) {
            bearer.clear();
            sessionToken = false;
            continue;
        }
        return code;
    }
    return code;
}

// On failure the list is empty and `error` holds the code. An empty list with EM_NO_ERROR means
// the server named no devices, so callers have to look at `error` to tell the two apart.
std::vector<std::shared_ptr<QVDeviceInfo>> QVConfigManager::getLoggedInDevicesFromServer(const std::string& user,
                                                                                        const std::string& password,
                                                                                        QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    std::vector<std::shared_ptr<QVDeviceInfo>> devices;
    std::string response;
    const int code = accountRequest("getDeviceResoucesFromServer()", user, password, "/resources", "GET", response);
    if (code != 0) {
        error.setErrorCode(code);
        return devices;
    }
    rapidjson::Document parsed;
    // One cap for the whole answer: a device list is small, and a large answer must not turn into
    // a larger document in memory.
    if (!json::parseDocument(parsed, response, 0, kLoggedInDevicesAnswerMaxValues) || !parsed.IsObject()) {
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
        return devices;
    }
    const rapidjson::Document& doc = parsed;  // const iterators compare unambiguously
    auto data = doc.FindMember(ATTR_DATA);
    if (data == doc.MemberEnd() || !data->value.IsArray()) {
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
        return devices;
    }
    for (const auto& entry : data->value.GetArray()) {
        // Entries that are not objects are skipped without failing the call. A missing or
        // non-string field leaves the default value in its device, which is still added to the
        // list.
        if (!entry.IsObject()) continue;
        auto device = std::make_shared<QVDeviceInfo>();
        if (auto* v = cfg::stringMember(entry, "res")) device->resource = v->GetString();
        if (auto* v = cfg::stringMember(entry, "device_uuid")) device->deviceUUID = v->GetString();
        if (auto* v = cfg::stringMember(entry, "device_name")) device->deviceName = v->GetString();
        devices.push_back(std::move(device));
    }
    return devices;
}

// An empty resource is meaningful here: the path stays "/disconnect" and addresses all devices of
// the user, while "phone1" gives "/disconnect/phone1". kickAllDevices relies on this.
void QVConfigManager::kickDeviceWithResource(const std::string& user, const std::string& password,
                                             const std::string& resource, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    std::string path = "/disconnect";
    if (!resource.empty()) path += "/" + QVDNSManager::url_encode(resource);
    std::string response;
    const int code = accountRequest("kickDeviceWithResource()", user, password, path, "DELETE", response);
    if (code != 0) {
        error.setErrorCode(code);
        return;
    }
    rapidjson::Document doc;
    const rapidjson::Value* data = cfg::parseJson(doc, response) ? cfg::objectMember(doc, ATTR_DATA) : nullptr;
    // A 2xx status alone is not enough; the answer must also carry a non-empty "data" object.
    if (!data || data->MemberCount() == 0) {
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
        return;
    }
    auto result = data->FindMember("result");
    // Only an explicit false is a failure. If "result" is missing or not a boolean, the kick
    // counts as done.
    if (result != data->MemberEnd() && result->value.IsBool() && !result->value.GetBool()) {
        error.setErrorCode(QVError::SERVER_UNKNOWN_ERROR);
    }
}

void QVConfigManager::kickDevice(const std::string& user, const std::string& password, const std::string& resource,
                                 QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    // Without this check an empty resource would reach kickDeviceWithResource and log out all of
    // the user's devices instead of one.
    if (resource.empty()) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT);
        return;
    }
    kickDeviceWithResource(user, password, resource, error);
}

void QVConfigManager::kickAllDevices(const std::string& user, const std::string& password, QVError& error) {
    kickDeviceWithResource(user, password, std::string(), error);
}

}  // namespace quorvel
