#pragma once
// The settings record of a group or chat room, and one file shared in a group.

#include <cstdint>
#include <mutex>
#include <string>

#include "src/runtime/qvbaseobject.h"

namespace quorvel {

// Several group objects (a live object and its copies) may hold one record, so the record
// guards its own fields: every accessor takes the record's lock.
class QVMucSetting : public QVBaseObject {
public:
    // Who may join and invite.
    enum QVMucStyle : int32_t {
        STYLE_PRIVATE_OWNER_INVITE = 0,   // private; only the owner invites
        STYLE_PRIVATE_MEMBER_INVITE = 1,  // private; members may invite
        STYLE_PUBLIC_JOIN_APPROVAL = 2,   // public; joining needs approval
        STYLE_PUBLIC_OPEN_JOIN = 3,       // public; anyone may join
    };

    QVMucSetting() = default;
    QVMucSetting(QVMucStyle style, int32_t maxUsers, bool inviteNeedConfirm, const std::string& extension);
    QVMucSetting(const QVMucSetting& other);
    QVMucSetting& operator=(const QVMucSetting& other);
    ~QVMucSetting() override;

    QVMucStyle style() const;
    void setStyle(QVMucStyle style);
    int32_t maxUsers() const;
    void setMaxUsers(int32_t maxUsers);
    bool inviteNeedConfirm() const;
    void setInviteNeedConfirm(bool confirm);
    std::string extension() const;
    void setExtension(const std::string& extension);

private:
    mutable std::mutex mMutex;
    QVMucStyle mStyle = STYLE_PRIVATE_OWNER_INVITE;
    int32_t mMaxUsers = 0;
    bool mInviteNeedConfirm = false;
    std::string mExtension;
};

// A file shared in a group. Immutable after construction.
class QVMucSharedFile : public QVBaseObject {
public:
    QVMucSharedFile(std::string fileId, std::string fileName, std::string fileOwner, uint64_t createTime,
                    uint64_t fileSize);
    ~QVMucSharedFile() override;

    const std::string& fileId() const { return mFileId; }
    const std::string& fileName() const { return mFileName; }
    const std::string& fileOwner() const { return mFileOwner; }
    // Upload time, ms since the epoch.
    uint64_t createTime() const { return mCreateTime; }
    // Size in bytes.
    uint64_t fileSize() const { return mFileSize; }

private:
    const std::string mFileId;
    const std::string mFileName;
    const std::string mFileOwner;
    const uint64_t mCreateTime;
    const uint64_t mFileSize;
};

}  // namespace quorvel
