#include "api/GroupManager/QVGroup.h"

#include <algorithm>

#include "api/GroupManager/QVGroupManager.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "api/QVClient.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"

namespace {

std::vector<std::string> convert(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(QVStringUtil::stdToNSString(name));
    return out;
}

std::shared_ptr<QVGroupManager> sharedGroupManager() {
    auto client = QVClient::sharedClient();
    return client ? std::dynamic_pointer_cast<QVGroupManager>(client->groupManager()) : nullptr;
}

}  // namespace

// --- QVGroupSharedFile ---

std::shared_ptr<QVGroupSharedFile> QVGroupSharedFile::sharedFileWithId(const std::string& aFileId) {
    auto manager = sharedGroupManager();
    return manager ? manager->_getSharedFileWithId(aFileId) : nullptr;
}

std::shared_ptr<QVGroupSharedFile> QVGroupSharedFile::initWithSharedFilePtr(
    std::shared_ptr<quorvel::QVMucSharedFile> ptr) {
    return std::shared_ptr<QVGroupSharedFile>(new QVGroupSharedFile(std::move(ptr)));
}

std::shared_ptr<QVGroupSharedFile> QVGroupSharedFile::fileWithSharedFilePtr(
    std::shared_ptr<quorvel::QVMucSharedFile> ptr) {
    if (!ptr) return nullptr;
    return std::shared_ptr<QVGroupSharedFile>(new QVGroupSharedFile(std::move(ptr)));
}

std::optional<std::string> QVGroupSharedFile::fileId() const {
    if (!_ptr) return std::nullopt;
    return QVStringUtil::stdToNSString(_ptr->fileId());
}

std::optional<std::string> QVGroupSharedFile::fileName() const {
    if (!_ptr) return std::nullopt;
    return QVStringUtil::stdToNSString(_ptr->fileName());
}

std::optional<std::string> QVGroupSharedFile::fileOwner() const {
    if (!_ptr) return std::nullopt;
    return QVStringUtil::stdToNSString(_ptr->fileOwner());
}

int64_t QVGroupSharedFile::createTime() const {
    if (_createTime) return *_createTime;
    return _ptr ? static_cast<int64_t>(_ptr->createTime()) : 0;
}

int64_t QVGroupSharedFile::fileSize() const {
    if (_fileSize) return *_fileSize;
    return _ptr ? static_cast<int64_t>(_ptr->fileSize()) : 0;
}

// --- QVGroup ---

std::shared_ptr<QVGroup> QVGroup::groupWithId(const std::string& aGroupId) {
    auto manager = sharedGroupManager();
    return manager ? manager->_getGroupWithId(aGroupId) : nullptr;
}

std::shared_ptr<QVGroup> QVGroup::initWithCoreImpl(std::shared_ptr<quorvel::QVGroup> impl) {
    return std::shared_ptr<QVGroup>(new QVGroup(std::move(impl)));
}

std::shared_ptr<QVGroup> QVGroup::groupWithCoreImpl(std::shared_ptr<quorvel::QVGroup> impl) {
    if (!impl) return nullptr;
    return std::shared_ptr<QVGroup>(new QVGroup(std::move(impl)));
}

quorvel::QVMucSetting QVGroup::translateGroupSetting(const std::shared_ptr<QVGroupOptions>& options) {
    if (!options) {
        return quorvel::QVMucSetting(quorvel::QVMucSetting::STYLE_PRIVATE_OWNER_INVITE,
                                     static_cast<int32_t>(QVGroupOptions::kDefaultMaxUsersCount), true, "");
    }
    return quorvel::QVMucSetting(static_cast<quorvel::QVMucSetting::QVMucStyle>(options->style()),
                                 static_cast<int32_t>(options->maxUsersCount()), options->IsInviteNeedConfirm(),
                                 options->ext().value_or(""));
}

std::optional<std::string> QVGroup::groupId() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->groupId());
}

std::optional<std::string> QVGroup::subject() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->groupSubject());
}

std::optional<std::string> QVGroup::description() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->groupDescription());
}

std::optional<std::string> QVGroup::announcement() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->groupAnnouncement());
}

std::optional<std::string> QVGroup::owner() const {
    if (!_impl) return std::nullopt;
    return QVStringUtil::stdToNSString(_impl->groupOwner());
}

int64_t QVGroup::occupantsCount() const { return _impl ? _impl->groupMembersCount() : 0; }

std::shared_ptr<QVGroupOptions> QVGroup::setting() const {
    if (!_impl) return nullptr;
    auto core = _impl->groupSetting();
    if (!core) return nullptr;
    auto options = QVGroupOptions::init();
    options->setStyle(core->style());
    options->setMaxUsersCount(core->maxUsers());
    options->setExt(QVStringUtil::stdToNSString(core->extension()));
    options->setIsInviteNeedConfirm(core->inviteNeedConfirm());
    return options;
}

std::vector<std::string> QVGroup::adminList() const {
    return _impl ? convert(_impl->groupAdmins()) : std::vector<std::string>();
}

std::vector<std::string> QVGroup::memberList() const {
    return _impl ? convert(_impl->groupMembers()) : std::vector<std::string>();
}

std::vector<std::string> QVGroup::blacklist() const {
    return _impl ? convert(_impl->groupBans()) : std::vector<std::string>();
}

std::vector<std::string> QVGroup::muteList() const {
    std::vector<std::string> out;
    if (!_impl) return out;
    for (const auto& mute : _impl->groupMutes()) out.push_back(QVStringUtil::stdToNSString(mute.first));
    return out;
}

std::vector<std::shared_ptr<QVGroupSharedFile>> QVGroup::sharedFileList() const {
    std::vector<std::shared_ptr<QVGroupSharedFile>> out;
    if (!_impl) return out;
    for (const auto& file : _impl->groupSharedFiles()) {
        if (file) out.push_back(QVGroupSharedFile::fileWithSharedFilePtr(file));
    }
    return out;
}

bool QVGroup::isBlocked() const { return _impl && _impl->isMessageBlocked(); }

bool QVGroup::isPublic() const {
    if (!_impl) return false;
    auto core = _impl->groupSetting();
    if (!core) return false;
    const int32_t style = core->style();
    return style == QVGroupStylePublicJoinNeedApproval || style == QVGroupStylePublicOpenJoin;
}

bool QVGroup::isPushNotificationEnabled() const {
    auto manager = sharedGroupManager();
    if (!manager) return true;
    auto without = manager->getGroupsWithoutPushNotification(nullptr);
    if (!without) return true;
    const std::string id = groupId().value_or("");
    return std::find(without->begin(), without->end(), id) == without->end();
}

QVGroupPermissionType QVGroup::permissionType() const {
    if (!_impl) return QVGroupPermissionTypeNone;
    const int32_t type = _impl->groupMemberType();
    if (type < QVGroupPermissionTypeMember || type > QVGroupPermissionTypeOwner) return QVGroupPermissionTypeNone;
    return static_cast<QVGroupPermissionType>(type);
}

std::vector<std::string> QVGroup::occupants() const {
    std::vector<std::string> out;
    if (!_impl) return out;
    const std::string owner = _impl->groupOwner();
    if (!owner.empty()) out.push_back(QVStringUtil::stdToNSString(owner));
    for (const auto& admin : _impl->groupAdmins()) out.push_back(QVStringUtil::stdToNSString(admin));
    for (const auto& member : _impl->groupMembers()) out.push_back(QVStringUtil::stdToNSString(member));
    return out;
}
