#include "api/ChatroomManager/QVChatroom.h"

#include "api/ChatroomManager/QVChatroomManager.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "src/muc/qvmuc.h"

namespace {

std::vector<std::string> convert(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(QVStringUtil::stdToNSString(name));
    return out;
}

}  // namespace

std::shared_ptr<QVChatroom> QVChatroom::initWithCoreImpl(std::shared_ptr<quorvel::QVChatroom> impl) {
    return std::shared_ptr<QVChatroom>(new QVChatroom(std::move(impl)));
}

std::shared_ptr<QVChatroom> QVChatroom::chatroomWithCoreImpl(std::shared_ptr<quorvel::QVChatroom> impl) {
    return std::shared_ptr<QVChatroom>(new QVChatroom(std::move(impl)));
}

std::shared_ptr<QVChatroom> QVChatroom::chatroomWithId(const std::string& aChatroomId) {
    auto manager = std::dynamic_pointer_cast<QVChatroomManager>(QVClient::sharedClient()->roomManager());
    return manager ? manager->_getCharroomWithId(aChatroomId) : nullptr;
}

std::optional<std::string> QVChatroom::chatroomId() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->chatroomId());
}

std::optional<std::string> QVChatroom::subject() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->chatroomSubject());
}

std::optional<std::string> QVChatroom::description() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->chatroomDescription());
}

std::optional<std::string> QVChatroom::owner() const {
    if (!_impl) return std::nullopt;
    const std::string owner = _impl->owner();
    if (owner.empty()) return std::nullopt;
    return QVStringUtil::stdToNSString(owner);
}

std::optional<std::string> QVChatroom::announcement() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->chatroomAnnouncement());
}

std::optional<std::vector<std::string>> QVChatroom::memberList() const {
    if (!_impl) return std::nullopt;
    auto members = _impl->chatroomMembers();
    if (members.empty()) return std::nullopt;
    return convert(members);
}

std::vector<std::string> QVChatroom::adminList() const { return _impl ? convert(_impl->chatroomAdmins()) : std::vector<std::string>(); }

std::vector<std::string> QVChatroom::blackList() const { return _impl ? convert(_impl->chatroomBans()) : std::vector<std::string>(); }

std::vector<std::string> QVChatroom::muteList() const {
    std::vector<std::string> out;
    if (!_impl) return out;
    for (const auto& mute : _impl->chatroomMutes()) out.push_back(QVStringUtil::stdToNSString(mute.first));
    return out;
}

QVChatroomPermissionType QVChatroom::permissionType() const {
    if (!_impl) return QVChatroomPermissionTypeNone;
    const int32_t type = _impl->chatroomMemberType();
    if (type < QVChatroomPermissionTypeMember || type > QVChatroomPermissionTypeOwner) {
        return QVChatroomPermissionTypeNone;
    }
    return static_cast<QVChatroomPermissionType>(type);
}

int64_t QVChatroom::occupantsCount() const { return _impl ? _impl->chatroomMemberCount() : 0; }

int64_t QVChatroom::maxOccupantsCount() const { return _impl ? _impl->chatroomMemberMaxCount() : 0; }
