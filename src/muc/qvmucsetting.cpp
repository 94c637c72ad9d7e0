/*
 * Implements a settings record whose fields are guarded by its own mutex, and the constructor of a
 * shared-file record whose fields are const. A lock covers one accessor call, so a caller that
 * needs several fields from the same moment should copy the record and read the copy.
 */
#include "src/muc/qvmucsetting.h"

#include <utility>

namespace quorvel {

using Guard = std::lock_guard<std::mutex>;

QVMucSetting::QVMucSetting(QVMucStyle style, int32_t maxUsers, bool inviteNeedConfirm, const std::string& extension)
    : mStyle(style), mMaxUsers(maxUsers), mInviteNeedConfirm(inviteNeedConfirm), mExtension(extension) {}

// Locks the source alone, since no other thread can see the new object yet. The fields are
// assigned in the body because the lock must be held first; the mutex is not copied.
QVMucSetting::QVMucSetting(const QVMucSetting& other) : QVBaseObject() {
    Guard g(other.mMutex);
    mStyle = other.mStyle;
    mMaxUsers = other.mMaxUsers;
    mInviteNeedConfirm = other.mInviteNeedConfirm;
    mExtension = other.mExtension;
}

QVMucSetting& QVMucSetting::operator=(const QVMucSetting& other) {
    if (this == &other) return *this;
    // The local copy keeps the two records' locks from being held together, so a = b on one thread
    // and b = a on another cannot deadlock.
    QVMucSetting copy(other);
    Guard g(mMutex);
    mStyle = copy.mStyle;
    mMaxUsers = copy.mMaxUsers;
    mInviteNeedConfirm = copy.mInviteNeedConfirm;
    mExtension = std::move(copy.mExtension);
    return *this;
}

QVMucSetting::~QVMucSetting() = default;

QVMucSetting::QVMucStyle QVMucSetting::style() const { Guard g(mMutex); return mStyle; }
void QVMucSetting::setStyle(QVMucStyle style) { Guard g(mMutex); mStyle = style; }
int32_t QVMucSetting::maxUsers() const { Guard g(mMutex); return mMaxUsers; }
void QVMucSetting::setMaxUsers(int32_t maxUsers) { Guard g(mMutex); mMaxUsers = maxUsers; }
bool QVMucSetting::inviteNeedConfirm() const { Guard g(mMutex); return mInviteNeedConfirm; }
void QVMucSetting::setInviteNeedConfirm(bool confirm) { Guard g(mMutex); mInviteNeedConfirm = confirm; }
std::string QVMucSetting::extension() const { Guard g(mMutex); return mExtension; }
void QVMucSetting::setExtension(const std::string& extension) { Guard g(mMutex); mExtension = extension; }

QVMucSharedFile::QVMucSharedFile(std::string fileId, std::string fileName, std::string fileOwner, uint64_t createTime,
                                 uint64_t fileSize)
    : mFileId(std::move(fileId)),
      mFileName(std::move(fileName)),
      mFileOwner(std::move(fileOwner)),
      mCreateTime(createTime),
      mFileSize(fileSize) {}

QVMucSharedFile::~QVMucSharedFile() = default;

}  // namespace quorvel
