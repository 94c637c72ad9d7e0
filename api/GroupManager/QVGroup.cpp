/*
 * Reads the properties of a group or a shared file from the core object it wraps and converts them
 * to the application's types. Without a core object, texts read as none, counts as 0 and lists as
 * empty. The push state is the exception: it comes from a lookup function that the manager gave
 * the group, not from the core group.
 */
#include "api/GroupManager/QVGroup.h"

#include "api/Helper/QVMucShapes.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"

namespace muc = qvsdk::muc;
using CoreMuc = quorvel::QVMuc;

// --- QVGroupSharedFile ---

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
    // The test is whether a value was set, not what it is: a time set to 0 hides the core's time
    // too.
    if (_createTime) return *_createTime;
    return _ptr ? static_cast<int64_t>(_ptr->createTime()) : 0;
}

int64_t QVGroupSharedFile::fileSize() const {
    if (_fileSize) return *_fileSize;
    return _ptr ? static_cast<int64_t>(_ptr->fileSize()) : 0;
}

// --- QVGroup ---

std::optional<std::string> QVGroup::groupId() const { return muc::text(_impl.get(), &CoreMuc::mucId); }

std::optional<std::string> QVGroup::subject() const { return muc::text(_impl.get(), &CoreMuc::mucSubject); }

std::optional<std::string> QVGroup::description() const { return muc::text(_impl.get(), &CoreMuc::mucDescription); }

std::optional<std::string> QVGroup::announcement() const {
    return muc::text(_impl.get(), &CoreMuc::mucAnnouncement);
}

std::optional<std::string> QVGroup::owner() const { return muc::text(_impl.get(), &CoreMuc::mucOwner); }

int64_t QVGroup::occupantsCount() const { return _impl ? _impl->groupMembersCount() : 0; }

std::shared_ptr<QVGroupOptions> QVGroup::setting() const {
    if (!_impl) return nullptr;
    auto core = _impl->groupSetting();
    if (!core) return nullptr;
    // A new options object for each call, so changing it does not change the group.
    auto options = QVGroupOptions::init();
    options->setStyle(core->style());
    // The setter raises small values: a core limit of 2 reads back as 3.
    options->setMaxUsersCount(core->maxUsers());
    options->setExt(QVStringUtil::stdToNSString(core->extension()));
    options->setIsInviteNeedConfirm(core->inviteNeedConfirm());
    return options;
}

// The full admin set.
std::vector<std::string> QVGroup::adminList() const {
    return _impl ? muc::names(_impl->groupAdmins()) : std::vector<std::string>();
}

std::vector<std::string> QVGroup::memberList() const {
    return _impl ? muc::names(_impl->groupMembers()) : std::vector<std::string>();
}

std::vector<std::string> QVGroup::blacklist() const {
    return _impl ? muc::names(_impl->groupBans()) : std::vector<std::string>();
}

std::vector<std::string> QVGroup::muteList() const {
    return _impl ? muc::mutedNames(_impl->groupMutes()) : std::vector<std::string>();
}

std::vector<std::shared_ptr<QVGroupSharedFile>> QVGroup::sharedFileList() const {
    if (!_impl) return {};
    return muc::wrapEach<QVGroupSharedFile>(_impl->groupSharedFiles(), [](std::shared_ptr<quorvel::QVMucSharedFile> file) {
        // Uses new because the constructor is private: QVGroup is a friend, but std::make_shared
        // is not and could not call it.
        return std::shared_ptr<QVGroupSharedFile>(new QVGroupSharedFile(std::move(file)));
    });
}

bool QVGroup::isBlocked() const { return _impl && _impl->isMessageBlocked(); }

bool QVGroup::isPublic() const {
    if (!_impl) return false;
    auto core = _impl->groupSetting();
    if (!core) return false;
    // Styles 0 and 1, and numbers outside the enumeration, read as not public.
    const int32_t style = core->style();
    return style == QVGroupStylePublicJoinNeedApproval || style == QVGroupStylePublicOpenJoin;
}

bool QVGroup::isPushNotificationEnabled() const {
    // Without a lookup push counts as on. With a lookup but no core group, the lookup is asked
    // about an empty id.
    return !_pushEnabled || _pushEnabled(groupId().value_or(std::string()));
}

QVGroupPermissionType QVGroup::permissionType() const {
    // A plain cast, so the numbers muc::permission gives have to be those of
    // QVGroupPermissionType, from -1 to 2.
    return static_cast<QVGroupPermissionType>(muc::permission(_impl.get()));
}

std::vector<std::string> QVGroup::occupants() const {
    std::vector<std::string> out;
    if (!_impl) return out;
    const std::string owner = _impl->groupOwner();
    // An empty owner is skipped, so the list then starts with an admin or a member. Owner "a",
    // admins {"b"} and members {"b", "c"} give a, b, b, c.
    if (!owner.empty()) out.push_back(QVStringUtil::stdToNSString(owner));
    for (const auto& admin : _impl->groupAdmins()) out.push_back(QVStringUtil::stdToNSString(admin));
    for (const auto& member : _impl->groupMembers()) out.push_back(QVStringUtil::stdToNSString(member));
    return out;
}
