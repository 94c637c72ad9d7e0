#include "src/group/qvmucmanager.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>

#include "src/core/qvconfigmanager.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvrestkeys.h"
#include "src/http/qvhttprequest.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

Logstream logLine() { return QVLog::getInstance()->getLogStream(); }
Logstream errorLine() { return QVLog::getInstance()->getErrorLogStream(); }

bool success(int64_t status) { return status >= 200 && status <= 299; }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool secretName(const std::string& name) {
    const std::string l = lower(name);
    return l.find("token") != std::string::npos || l.find("password") != std::string::npos ||
           l.find("secret") != std::string::npos;
}

// Deeper values are not shown at all.
constexpr int kRedactMaxDepth = 32;

void redactValue(rapidjson::Value& value, rapidjson::Document::AllocatorType& allocator, int depth) {
    if (depth > kRedactMaxDepth) {
        value.SetString("***", allocator);
        return;
    }
    if (value.IsObject()) {
        // By index: the non-const member iterators do not compare unambiguously under C++20.
        for (rapidjson::SizeType i = 0; i < value.MemberCount(); ++i) {
            auto& member = *(value.MemberBegin() + i);
            if (secretName(std::string(member.name.GetString(), member.name.GetStringLength()))) {
                member.value.SetString("***", allocator);
            } else {
                redactValue(member.value, allocator, depth + 1);
            }
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray()) redactValue(item, allocator, depth + 1);
    }
}

void blank(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

std::string paging(int pageNum, int pageSize) {
    if (pageNum > 0 && pageSize > 0) {
        return "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
    }
    return std::string();
}

}  // namespace

QVMucManager::QVMucManager(std::shared_ptr<QVConfigManager> configManager, bool isChatroom, QVMucCreator* creator)
    : mConfigManager(std::move(configManager)), mIsChatroom(isChatroom), mCreator(creator) {}

QVMucManager::~QVMucManager() = default;

// ---------------------------------------------------------------------------------------------
// URL pieces

std::string QVMucManager::encodeComponent(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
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

std::string QVMucManager::addUrlMemeberList(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += encodeComponent(name) + ",";
    if (!out.empty()) out.pop_back();
    return out;
}

bool QVMucManager::hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool QVMucManager::refuseControl(std::initializer_list<const std::string*> texts, QVError& error) {
    for (const std::string* text : texts) {
        if (hasControlCharacter(*text)) {
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "an id or name holds a control character");
            return true;
        }
    }
    return false;
}

bool QVMucManager::refuseMuc(const QVMucPrivate* muc, QVError& error) {
    if (!muc) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "no group or chat room given");
        return true;
    }
    return refuseControl({&muc->id()}, error);
}

bool QVMucManager::refuseControl(const std::vector<std::string>& texts, QVError& error) {
    for (const auto& text : texts) {
        if (refuseControl({&text}, error)) return true;
    }
    return false;
}

std::string QVMucManager::redactAnswer(const std::string& body, const std::vector<std::string>& secrets) {
    std::string out = body;
    rapidjson::Document doc;
    if (mucjson::parse(doc, body) && (doc.IsObject() || doc.IsArray())) {
        redactValue(doc, doc.GetAllocator(), 0);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        out.assign(buffer.GetString(), buffer.GetSize());
    }
    for (const auto& secret : secrets) blank(out, secret);
    return out;
}

std::string QVMucManager::getUrlAppendMultiResource(const std::string& path) const {
    const std::string resource = mConfigManager->deviceResource();
    return resource.empty() ? path : path + "&resource=" + encodeComponent(resource);
}

std::string QVMucManager::mucPath(const QVMucPrivate* muc, const std::string& tail) const {
    return std::string(mIsChatroom ? "/chatrooms/" : "/chatgroups/") + encodeComponent(muc->id()) + tail;
}

std::string QVMucManager::loginUser() const {
    return mConfigManager ? mConfigManager->loginInfo().loginUser() : std::string();
}

std::vector<std::string> QVMucManager::ownSecrets() const {
    if (!mConfigManager) return {};
    return {mConfigManager->loginInfo().loginToken(), mConfigManager->loginInfo().loginPassword()};
}

void QVMucManager::logRejected(const char* name, const std::string& body) const {
    logLine() << name << ":: response: " << redactAnswer(body, ownSecrets());
}

// ---------------------------------------------------------------------------------------------
// Attempts and error mapping

int QVMucManager::mapError(long status, const std::string& body, bool& retry, std::string& newBaseUrl,
                           std::string& description, bool list) {
    logLine() << (list ? "processMucsListRESTResponseError" : "processGeneralRESTResponseError")
              << ":: retCode: " << status << " response: " << redactAnswer(body, ownSecrets());
    std::string errorName;
    rapidjson::Document doc;
    if (mucjson::parse(doc, body) && doc.IsObject()) {
        if (!list) mucjson::readString(doc, ATTR_ERROR, errorName);
        mucjson::readString(doc, ATTR_ERROR_DESC, description);
    }
    const int invalidId = mIsChatroom ? QVError::CHATROOM_INVALID_ID : QVError::GROUP_INVALID_ID;
    if (description.find(ATTR_ERROR_PERMISSION_DENIED) != std::string::npos) {
        retry = false;
        return mIsChatroom ? QVError::CHATROOM_PERMISSION_DENIED : QVError::GROUP_PERMISSION_DENIED;
    }
    switch (status) {
        case 400:
            retry = false;
            return (!list && errorName == "illegal_argument") ? invalidId : QVError::SERVER_UNKNOWN_ERROR;
        case 401:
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
            return (!list && description == ATTR_ERROR_EXCEED_SERVICE_LIMIT) ? QVError::EXCEED_SERVICE_LIMIT
                                                                              : QVError::SERVER_UNKNOWN_ERROR;
        case 503:
            retry = false;
            return QVError::SERVER_BUSY;
        case -3:
            retry = false;
            return QVError::SERVER_NOT_REACHABLE;
        case -5:
            if (!retry) {
                newBaseUrl = mConfigManager->passwordRequestBaseUrl(true);
                retry = !newBaseUrl.empty();
            } else {
                retry = false;
            }
            return QVError::SERVER_NOT_REACHABLE;
        case -6:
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
    do {
        std::string body;
        std::string newBaseUrl;
        QVVector<std::string> headers;
        headers.push_back("Authorization:" + mConfigManager->restToken(false));
        QVHttpRequest http(url, headers, request.parameters, kMucRestTimeoutSec);
        const int64_t status = request.method.empty() ? http.perform(body) : http.performWithMethod(body, request.method);
        logLine() << request.logPrefix << "retCode: " << status;
        if (!request.guardUser.empty() && loginUser() != request.guardUser) {
            errorLine() << request.guardName << ": user changed: " << request.guardUser;
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return QVError::USER_ILLEGAL_ARGUMENT;
        }
        if (success(status)) {
            code = parser(body);
        } else {
            code = mapError(static_cast<long>(status), body, retry, newBaseUrl, description, request.listMapping);
        }
        checkRetry(retry, code, url, newBaseUrl, request.path, description, attempts);
    } while (retry && attempts < kMucRestMaxAttempts);
    error.setErrorCode(code, description);
    return code;
}

// ---------------------------------------------------------------------------------------------
// One group or chat room

void QVMucManager::fetchMucSpecification(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucSpecification:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
    run(r, [&](const std::string& body) { return processFetchOwnerAndAdminResponse(muc, body); }, error);
}

int QVMucManager::processFetchOwnerAndAdminResponse(QVMucPrivate* muc, const std::string& body) {
    // The whole answer is checked before the state changes, so a rejected answer changes nothing.
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    const rapidjson::Value* first = (data && data->IsArray() && !data->Empty()) ? &(*data)[0] : nullptr;
    std::string id;
    const rapidjson::Value* roles = first ? mucjson::member(*first, ATTR_ROLES) : nullptr;
    if (!first || !mucjson::readString(*first, ATTR_ID, id) || id != muc->id() || !roles || !roles->IsArray()) {
        logRejected("processFetchOwnerAndAdminResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    std::vector<std::string> admins;
    for (const auto& role : roles->GetArray()) {
        if (admins.size() >= kMucMaxItemsPerAnswer) break;
        std::string name;
        if (mucjson::readString(role, ATTR_ADMIN, name)) admins.push_back(name);
    }
    std::lock_guard<std::recursive_mutex> g(muc->mutex());
    updateFromJsonObject(muc, *first);
    muc->setAdmins(admins);
    return QVError::EM_NO_ERROR;
}

void QVMucManager::fetchMucMembersWithCursor(QVMucPrivate* muc, std::string& cursor, int pageSize,
                                             std::vector<std::string>& members, QVError& error) {
    if (refuseMuc(muc, error) || refuseControl({&cursor}, error)) return;
    std::string tail;
    if (pageSize >= 1) {
        tail = "&limit=" + std::to_string(pageSize);
        if (!cursor.empty()) tail += "&cursor=" + encodeComponent(cursor);
    }
    const bool replace = pageSize >= 1 && cursor.empty();
    Request r;
    r.logPrefix = "fetchMucMembersWithCursor:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/users?version=v3")) + tail;
    run(r, [&](const std::string& body) { return processFetchCursorMembersResponse(muc, body, cursor, members, replace); },
        error);
}

int QVMucManager::processFetchCursorMembersResponse(QVMucPrivate* muc, const std::string& body, std::string& cursor,
                                                    std::vector<std::string>& members, bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data) {
        logRejected("processFetchCursorMembersResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    if (data->IsArray()) {
        size_t taken = 0;
        for (const auto& item : data->GetArray()) {
            if (taken++ >= kMucMaxItemsPerAnswer) break;
            if (item.IsString()) members.emplace_back(item.GetString(), item.GetStringLength());
        }
        if (replace) {
            muc->setMembers(members);
        } else {
            muc->addMembers(members);
        }
    }
    if (!mucjson::readString(doc, ATTR_CURSOR, cursor)) cursor.clear();
    return QVError::EM_NO_ERROR;
}

void QVMucManager::fetchMucBans(QVMucPrivate* muc, int pageNum, int pageSize, std::vector<std::string>& bans,
                                QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucBans:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users?version=v3")) + paging(pageNum, pageSize);
    run(r, [&](const std::string& body) { return processFetchBansResponse(muc, body, bans, pageNum < 2); }, error);
}

int QVMucManager::processFetchBansResponse(QVMucPrivate* muc, const std::string& body, std::vector<std::string>& bans,
                                           bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchBansResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        if (item.IsString()) bans.emplace_back(item.GetString(), item.GetStringLength());
    }
    if (replace) {
        muc->setBans(bans);
    } else {
        muc->addBans(bans);
    }
    return QVError::EM_NO_ERROR;
}

void QVMucManager::fetchMucMutes(QVMucPrivate* muc, int pageNum, int pageSize, std::vector<QVMucMute>& mutes,
                                 QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucMutes:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/mute?version=v3")) + paging(pageNum, pageSize);
    run(r, [&](const std::string& body) { return processFetchMutesResponse(muc, body, mutes, pageNum < 2); }, error);
}

int QVMucManager::processFetchMutesResponse(QVMucPrivate* muc, const std::string& body, std::vector<QVMucMute>& mutes,
                                            bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchMutesResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        std::string user;
        uint64_t expire = 0;
        if (mucjson::readString(item, ATTR_USER, user) && mucjson::readUint64(item, ATTR_EXPIRE, expire)) {
            mutes.emplace_back(user, static_cast<int64_t>(expire));
        }
    }
    if (replace) {
        muc->setMutes(mutes);
    } else {
        muc->addMutes(mutes);
    }
    return QVError::EM_NO_ERROR;
}

namespace {

const char* attributeKey(QVMucManager::MucAttributeType type) {
    switch (type) {
        case QVMucManager::MUC_ATTRIBUTE_SUBJECT:
            return ATTR_NAME;
        case QVMucManager::MUC_ATTRIBUTE_DESCRIPTION:
            return ATTR_DESCRIPTION;
        case QVMucManager::MUC_ATTRIBUTE_EXTENSION:
            return ATTR_CUSTOM;
    }
    return nullptr;
}

}  // namespace

void QVMucManager::changeMucAttribute(QVMucPrivate* muc, MucAttributeType type, const std::string& value,
                                      QVError& error) {
    if (refuseMuc(muc, error)) return;
    const char* key = attributeKey(type);
    if (!key) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
        return;
    }
    Request r;
    r.logPrefix = "changeMucAttribute:: type: " + std::to_string(type) + " ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
    r.method = "PUT";
    r.parameters.set(key, QVAttributeValue(value));
    run(r, [&](const std::string& body) { return processChangeAttributeResponse(muc, body, type, value); }, error);
}

int QVMucManager::processChangeAttributeResponse(QVMucPrivate* muc, const std::string& body, MucAttributeType type,
                                                 const std::string& value) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    const char* key = attributeKey(type);
    if (!data || !key || !mucjson::isTrue(*data, key)) {
        logRejected("processChangeAttributeResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    switch (type) {
        case MUC_ATTRIBUTE_SUBJECT:
            muc->setSubject(value);
            break;
        case MUC_ATTRIBUTE_DESCRIPTION:
            muc->setDescription(value);
            break;
        case MUC_ATTRIBUTE_EXTENSION:
            muc->setExtension(value);
            break;
    }
    return QVError::EM_NO_ERROR;
}

void QVMucManager::mucProcessOccupants(QVMucPrivate* muc, const std::vector<std::string>& names,
                                       MucListOperationType operation, QVError& error, const std::string&) {
    if (refuseMuc(muc, error) || refuseControl(names, error)) return;
    Request r;
    r.logPrefix = "mucProcessOccupants:: type: " + std::to_string(operation) + " ";
    switch (operation) {
        case MUC_LIST_ADD:
            r.method = "POST";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/invite?version=v3"));
            r.parameters.set(ATTR_USERNAMES, QVAttributeValue(names));
            break;
        case MUC_LIST_REMOVE:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/users/" + addUrlMemeberList(names) + "?version=v3"));
            break;
        case MUC_LIST_UNMUTE:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/mute/" + addUrlMemeberList(names) + "?version=v3"));
            break;
        case MUC_LIST_BLOCK:
            r.method = "POST";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users?version=v3"));
            r.parameters.set(ATTR_USERNAMES, QVAttributeValue(names));
            break;
        case MUC_LIST_UNBLOCK:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users/" + addUrlMemeberList(names) + "?version=v3"));
            break;
        case MUC_LIST_MUTE:
        default:
            // Muting goes through muteOccupants, which carries the duration.
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return;
    }
    run(r, [&](const std::string& body) { return processMucOccupantsResponse(muc, body, operation); }, error);
}

void QVMucManager::muteOccupants(QVMucPrivate* muc, const std::vector<std::string>& names, int64_t durationMs,
                                 QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "muteOccupants:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/mute?version=v3"));
    r.parameters.set(ATTR_USERNAMES, QVAttributeValue(names));
    r.parameters.set(ATTR_MUTE_DURATION, QVAttributeValue(static_cast<long long>(durationMs)));
    run(r, [&](const std::string& body) { return processMucOccupantsResponse(muc, body, MUC_LIST_MUTE); }, error);
}

int QVMucManager::processMucOccupantsResponse(QVMucPrivate* muc, const std::string& body,
                                              MucListOperationType operation) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray() || data->Empty()) {
        logRejected("processMucOccupantsResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    int32_t added = 0;
    int32_t removed = 0;
    std::lock_guard<std::recursive_mutex> g(muc->mutex());
    const bool confirmFirst = muc->inviteNeedConfirm();
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        std::string user;
        if (!mucjson::isTrue(item, ATTR_RESULT) || !mucjson::readString(item, ATTR_USER, user)) continue;
        switch (operation) {
            case MUC_LIST_ADD:
                if (!confirmFirst) {
                    muc->addMember(user);
                    ++added;
                }
                break;
            case MUC_LIST_REMOVE:
                muc->removeOccupant(user);
                ++removed;
                break;
            case MUC_LIST_MUTE: {
                uint64_t expire = 0;
                if (mucjson::readUint64(item, ATTR_EXPIRE, expire)) muc->addMute({user, static_cast<int64_t>(expire)});
                break;
            }
            case MUC_LIST_UNMUTE:
                muc->removeMute(user);
                break;
            case MUC_LIST_BLOCK:
                muc->addBan(user);
                muc->removeOccupant(user);
                ++removed;
                break;
            case MUC_LIST_UNBLOCK:
                muc->removeBan(user);
                break;
        }
    }
    muc->changeMembersCount(added - removed);
    return QVError::EM_NO_ERROR;
}

void QVMucManager::mucRoleOperation(QVMucPrivate* muc, MucRoleOperationType operation, const std::string& name,
                                    QVError& error) {
    if (refuseMuc(muc, error) || refuseControl({&name}, error)) return;
    Request r;
    r.logPrefix = "mucRoleOperation:: type: " + std::to_string(operation) + " ";
    switch (operation) {
        case MUC_ROLE_TRANSFER_OWNER:
            r.method = "PUT";
            r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
            r.parameters.set(ATTR_NEWOWNER, QVAttributeValue(name));
            break;
        case MUC_ROLE_ADD_ADMIN:
            r.method = "POST";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/admin?version=v3"));
            r.parameters.set(ATTR_NEWADMIN, QVAttributeValue(name));
            break;
        case MUC_ROLE_REMOVE_ADMIN:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/admin/" + encodeComponent(name) + "?version=v3"));
            break;
        default:
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return;
    }
    run(r, [&](const std::string& body) { return processRoleOperationResponse(muc, body, operation, name); }, error);
}

int QVMucManager::processRoleOperationResponse(QVMucPrivate* muc, const std::string& body,
                                               MucRoleOperationType operation, const std::string& name) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    bool accepted = false;
    if (data && data->IsObject()) {
        std::string text;
        std::string old;
        switch (operation) {
            case MUC_ROLE_TRANSFER_OWNER:
                accepted = mucjson::isTrue(*data, ATTR_NEWOWNER);
                if (accepted) muc->transferOwner(name, mIsChatroom);
                break;
            case MUC_ROLE_ADD_ADMIN:
                accepted = mucjson::readString(*data, ATTR_NEWADMIN, text) && text == name;
                if (accepted) muc->grantAdmin(name);
                break;
            case MUC_ROLE_REMOVE_ADMIN:
                accepted = mucjson::readString(*data, ATTR_RESULT, text) && text == "success" &&
                           mucjson::readString(*data, ATTR_OLDADMIN, old) && old == name;
                if (accepted) muc->revokeAdmin(name, mIsChatroom);
                break;
        }
    }
    if (!accepted) {
        logRejected("processRoleOperationResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    return QVError::EM_NO_ERROR;
}

void QVMucManager::mucCreate(const std::string& subject, const std::string& description, const QVMucSetting& setting,
                             const std::vector<std::string>& members, const std::string& welcome, std::string& newId,
                             QVError& error) {
    const int32_t maxUsers = setting.maxUsers();
    if (members.size() > static_cast<uint32_t>(maxUsers)) {
        error.setErrorCode(QVError::GROUP_MEMBERS_FULL, "");
        return;
    }
    Request r;
    r.logPrefix = "mucCreate:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mIsChatroom ? "/chatrooms?version=v3" : "/chatgroups?version=v3");
    switch (setting.style()) {
        case QVMucSetting::STYLE_PRIVATE_OWNER_INVITE:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(false));
            r.parameters.set(ATTR_ALLOWINVITES, QVAttributeValue(false));
            break;
        case QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(false));
            r.parameters.set(ATTR_ALLOWINVITES, QVAttributeValue(true));
            break;
        case QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(true));
            r.parameters.set(ATTR_MEMBERONLY, QVAttributeValue(true));
            break;
        case QVMucSetting::STYLE_PUBLIC_OPEN_JOIN:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(true));
            r.parameters.set(ATTR_MEMBERONLY, QVAttributeValue(false));
            break;
        default:
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return;
    }
    r.parameters.set(ATTR_NAME, QVAttributeValue(subject));
    r.parameters.set(ATTR_DESCRIPTION, QVAttributeValue(description));
    r.parameters.set(ATTR_MAXUSERS, QVAttributeValue(maxUsers));
    r.parameters.set(ATTR_WELCOME, QVAttributeValue(welcome));
    r.parameters.set(ATTR_INVITENEEDCONFIRM, QVAttributeValue(setting.inviteNeedConfirm()));
    const std::string extension = setting.extension();
    if (!extension.empty()) r.parameters.set(ATTR_CUSTOM, QVAttributeValue(extension));
    r.parameters.set(ATTR_OWNER, QVAttributeValue(loginUser()));
    r.parameters.set(ATTR_MEMBERS, QVAttributeValue(members));
    run(r, [&](const std::string& body) { return processMucCreateOrDestroyResponse(body, newId); }, error);
}

int QVMucManager::processMucCreateOrDestroyResponse(const std::string& body, std::string& id) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    std::string found;
    if (!data || !mucjson::readString(*data, ATTR_ID, found)) {
        logRejected("processMucCreateOrDestroyResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    id = found;
    return QVError::EM_NO_ERROR;
}

void QVMucManager::mucDestroy(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucDestroy:: ";
    r.method = "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
    run(r,
        [&](const std::string& body) {
            std::string id;
            int code = processMucCreateOrDestroyResponse(body, id);
            if (code == QVError::EM_NO_ERROR && id != muc->id()) {
                logRejected("mucDestroy", body);
                code = QVError::SERVER_UNKNOWN_ERROR;
            }
            return code;
        },
        error);
}

void QVMucManager::fetchMucAnnouncement(QVMucPrivate* muc, std::string& announcement, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucAnnouncement:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/announcement?version=v3"));
    run(r, [&](const std::string& body) { return processGetAnnouncementResponse(muc, body, announcement); }, error);
}

int QVMucManager::processGetAnnouncementResponse(QVMucPrivate* muc, const std::string& body, std::string& announcement) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data) {
        logRejected("processGetAnnouncementResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    std::string text;
    if (mucjson::readString(*data, ATTR_ANNOUNCEMENT, text)) {
        muc->setAnnouncement(text);
        announcement = text;
    }
    return QVError::EM_NO_ERROR;
}

void QVMucManager::updateMucAnnouncement(QVMucPrivate* muc, const std::string& announcement, QVError& error) {
    if (announcement.size() > kMucAnnouncementMaxBytes) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
        return;
    }
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "updateMucAnnouncement:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/announcement?version=v3"));
    r.parameters.set(ATTR_ANNOUNCEMENT, QVAttributeValue(announcement));
    run(r, [&](const std::string& body) { return processUpdateAnnouncementResponse(muc, body, announcement); }, error);
}

int QVMucManager::processUpdateAnnouncementResponse(QVMucPrivate* muc, const std::string& body,
                                                    const std::string& announcement) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processUpdateAnnouncementResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    muc->setAnnouncement(announcement);
    return QVError::EM_NO_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Role status, blocking, invitations, applications, quit, apply

void QVMucManager::mucFetchRoleStatus(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucFetchRoleStatus:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/roles?version=v3"));
    run(r, [&](const std::string& body) { return processFetchRolesStatusResponse(muc, body); }, error);
}

int QVMucManager::processFetchRolesStatusResponse(QVMucPrivate* muc, const std::string& body) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchRolesStatusResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    std::vector<std::string> online;
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        std::string role;
        std::string name;
        if (mucjson::readString(item, ATTR_ROLE, role) && role == ATTR_ADMIN && mucjson::isTrue(item, ATTR_ONLINE) &&
            mucjson::readString(item, ATTR_USERNAME, name)) {
            online.push_back(name);
        }
    }
    muc->setOnlineAdmins(online);
    return QVError::EM_NO_ERROR;
}

void QVMucManager::mucBlockMessageOperation(QVMucPrivate* muc, bool block, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucBlockMessageOperation:: ";
    r.method = block ? "POST" : "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/shield?version=v3"));
    run(r, [&](const std::string& body) { return processMucBlockMessageResponse(muc, body, block); }, error);
}

int QVMucManager::processMucBlockMessageResponse(QVMucPrivate* muc, const std::string& body, bool block) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    // Only an answer that says it was done counts: a refused block is no success.
    if (!data || !data->IsObject() || !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processMucBlockMessageResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    muc->setMessageBlocked(block);
    return QVError::EM_NO_ERROR;
}

int QVMucManager::processMucResultResponse(const std::string& body) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsObject() || !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processMucResultResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    return QVError::EM_NO_ERROR;
}

void QVMucManager::mucInviteDisposeOperation(QVMucPrivate* muc, bool accept, QVError& error, std::string reason) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucInviteDisposeOperation:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/invite_verify?version=v3"));
    r.parameters.set(ATTR_INVITEE, QVAttributeValue(loginUser()));
    r.parameters.set(ATTR_VERIFYRESULT, QVAttributeValue(accept));
    if (!accept && !reason.empty()) r.parameters.set(ATTR_REASON, QVAttributeValue(reason));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

void QVMucManager::mucJoinApplicationOperation(QVMucPrivate* muc, const std::string& applicant, bool accept,
                                               QVError& error, std::string reason) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucJoinApplicationOperation:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/apply_verify?version=v3"));
    r.parameters.set(ATTR_APPLICANT, QVAttributeValue(applicant));
    r.parameters.set(ATTR_VERIFYRESULT, QVAttributeValue(accept));
    if (!accept && !reason.empty()) r.parameters.set(ATTR_REASON, QVAttributeValue(reason));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

void QVMucManager::mucQuit(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucQuit:: ";
    r.method = "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/quit?version=v3"));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

void QVMucManager::mucApply(QVMucPrivate* muc, std::string nickname, std::string message, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucApply:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/apply?version=v3"));
    if (!nickname.empty()) r.parameters.set(ATTR_NICKNAME, QVAttributeValue(nickname));
    if (!message.empty()) r.parameters.set(ATTR_MESSAGE, QVAttributeValue(message));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

}  // namespace quorvel
