#pragma once
// QVGroup: the application's read-only view of one group. It caches nothing: every property
// reads the core group when called, so two objects over one core group always agree.
// QVGroupOptions: the settings of a group to create, and the settings read back from a group.
// QVGroupSharedFile: one file shared in a group.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

namespace quorvel {
class QVGroup;
class QVMucSetting;
class QVMucSharedFile;
}  // namespace quorvel
namespace qvsdk {
class QVMucSeam;
}

// Who may join and invite; the same numbers as the core.
enum QVGroupStyle : int32_t {
    QVGroupStylePrivateOnlyOwnerInvite = 0,
    QVGroupStylePrivateMemberCanInvite = 1,
    QVGroupStylePublicJoinNeedApproval = 2,
    QVGroupStylePublicOpenJoin = 3,
};

// The logged-in user's role in a group.
enum QVGroupPermissionType : int32_t {
    QVGroupPermissionTypeNone = -1,
    QVGroupPermissionTypeMember = 0,
    QVGroupPermissionTypeAdmin = 1,
    QVGroupPermissionTypeOwner = 2,
};

class QV_EXPORT QVGroupOptions {
public:
    // Style 0, at most 200 users, invitations need confirmation, no extension. With confirmation
    // (the default) a new group holds only its owner until the invitees accept: its member
    // count reads 1 until then (an invitee whose client has isAutoAcceptGroupInvitation on, the
    // default, accepts by itself). Without it, invitees become members at once.
    static std::shared_ptr<QVGroupOptions> init() { return std::make_shared<QVGroupOptions>(); }

    int32_t style() const { return _style; }
    void setStyle(int32_t style) { _style = style; }
    int64_t maxUsersCount() const { return _maxUsersCount; }
    // Values of 3 or less are kept as 3.
    void setMaxUsersCount(int64_t count) { _maxUsersCount = count <= kMinUsersCount ? kMinUsersCount : count; }
    bool IsInviteNeedConfirm() const { return _isInviteNeedConfirm; }
    void setIsInviteNeedConfirm(bool confirm) { _isInviteNeedConfirm = confirm; }
    const std::optional<std::string>& ext() const { return _ext; }
    void setExt(std::optional<std::string> ext) { _ext = std::move(ext); }

    static constexpr int64_t kMinUsersCount = 3;
    static constexpr int64_t kDefaultMaxUsersCount = 200;

private:
    int32_t _style = QVGroupStylePrivateOnlyOwnerInvite;
    int64_t _maxUsersCount = kDefaultMaxUsersCount;
    bool _isInviteNeedConfirm = true;
    std::optional<std::string> _ext;
};

class QV_EXPORT QVGroupSharedFile {
public:
    // A shared file needs a core record: plain construction gives none.
    static std::shared_ptr<QVGroupSharedFile> init() { return nullptr; }
    // The file of the id as the shared client's group manager makes it (the id only).
    static std::shared_ptr<QVGroupSharedFile> sharedFileWithId(const std::string& aFileId);

    const std::shared_ptr<quorvel::QVMucSharedFile>& ptr() const { return _ptr; }
    void setPtr(std::shared_ptr<quorvel::QVMucSharedFile> ptr) { _ptr = std::move(ptr); }

    std::optional<std::string> fileId() const;
    std::optional<std::string> fileName() const;
    std::optional<std::string> fileOwner() const;
    // Milliseconds since the epoch, and bytes: the value set on this object once one was set,
    // else the core record's (0 without one).
    int64_t createTime() const;
    void setCreateTime(int64_t createTime) { _createTime = createTime; }
    int64_t fileSize() const;
    void setFileSize(int64_t fileSize) { _fileSize = fileSize; }

private:
    // File objects are made over the core's records by the library (qvsdk::QVMucSeam) and by
    // their group's file list.
    friend class qvsdk::QVMucSeam;
    friend class QVGroup;
    explicit QVGroupSharedFile(std::shared_ptr<quorvel::QVMucSharedFile> ptr) : _ptr(std::move(ptr)) {}
    std::shared_ptr<quorvel::QVMucSharedFile> _ptr;
    std::optional<int64_t> _createTime;
    std::optional<int64_t> _fileSize;
};

class QV_EXPORT QVGroup {
public:
    // A group object needs a core group: plain construction gives none.
    static std::shared_ptr<QVGroup> init() { return nullptr; }
    // The group of the id as the shared client's group manager knows it; none before login or
    // for an empty id.
    static std::shared_ptr<QVGroup> groupWithId(const std::string& aGroupId);

    const std::shared_ptr<quorvel::QVGroup>& impl() const { return _impl; }
    void setImpl(std::shared_ptr<quorvel::QVGroup> impl) { _impl = std::move(impl); }

    // Texts: none without a core group. The owner is "" when the group has none.
    std::optional<std::string> groupId() const;
    std::optional<std::string> subject() const;
    std::optional<std::string> description() const;
    std::optional<std::string> announcement() const;
    std::optional<std::string> owner() const;
    int64_t occupantsCount() const;
    // None without a core group or without a settings record.
    std::shared_ptr<QVGroupOptions> setting() const;
    std::vector<std::string> adminList() const;
    std::vector<std::string> memberList() const;
    std::vector<std::string> blacklist() const;
    // The muted user names, without their expiry.
    std::vector<std::string> muteList() const;
    std::vector<std::shared_ptr<QVGroupSharedFile>> sharedFileList() const;
    bool isBlocked() const;
    // Styles 2 and 3.
    bool isPublic() const;
    // False when the group is in the stored list of groups without push of the manager that
    // made this object (true for an object no manager made, or once its manager is gone).
    bool isPushNotificationEnabled() const;
    QVGroupPermissionType permissionType() const;
    // The owner (when there is one), the admins, then the members; duplicates kept.
    std::vector<std::string> occupants() const;

    // Older names.
    std::vector<std::string> members() const { return memberList(); }
    std::vector<std::string> blackList() const { return blacklist(); }
    int64_t membersCount() const { return occupantsCount(); }
    std::vector<std::string> bans() const { return blackList(); }

private:
    // Group objects are made over the core's by the library (qvsdk::QVMucSeam), each with what
    // its manager knows of push (whether pushes of a group id are on).
    friend class qvsdk::QVMucSeam;
    using PushLookup = std::function<bool(const std::string& groupId)>;
    QVGroup(std::shared_ptr<quorvel::QVGroup> impl, PushLookup pushEnabled)
        : _impl(std::move(impl)), _pushEnabled(std::move(pushEnabled)) {}
    std::shared_ptr<quorvel::QVGroup> _impl;
    PushLookup _pushEnabled;
};
