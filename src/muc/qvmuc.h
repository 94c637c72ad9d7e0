#pragma once
// One group or chat room in memory.
//
// A QVMuc (and its faces QVGroup and QVChatroom) owns one state object, QVMucPrivate: id, texts,
// settings record, the login user's role, and the member, admin, ban, mute, shared-file and
// online-admin collections. The managers keep one live object per id, so every holder of an id
// sees the same state; a copy is a separate snapshot that shares only the settings record and
// the shared-file records.
//
// Every operation takes the state's recursive lock first and then, for a collection, that
// collection's own lock; no operation holds two collection locks at once or calls out of the
// model while it holds a lock. Readers get copies.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/muc/qvmucsetting.h"
#include "src/runtime/qvbaseobject.h"
#include "src/runtime/qvstlbase.h"

namespace quorvel {

class QVGroup;
class QVChatroom;

using QVMucMute = std::pair<std::string, int64_t>;  // user name, mute expiry in ms

class QVMucPrivate {
public:
    QVMucPrivate(const std::string& id, bool isChatroom);
    // A snapshot of `other`, taken under its lock: own collections and locks, the same
    // settings record and shared-file records.
    QVMucPrivate(const QVMucPrivate& other);
    QVMucPrivate& operator=(const QVMucPrivate&) = delete;
    virtual ~QVMucPrivate();

    // The state's lock, for a caller that makes several changes as one.
    std::recursive_mutex& mutex() const { return mMutex; }

    // --- reads ---
    bool isChatroom() const;
    const std::string& id() const { return mId; }
    std::string subject() const;
    std::string description() const;
    std::string owner() const;
    std::string announcement() const;
    std::shared_ptr<QVMucSetting> setting() const;
    // The count as stored (may be negative).
    int32_t membersCount() const;
    bool isPushEnabled() const;
    bool isMessageBlocked() const;
    int32_t memberType() const;
    // inviteNeedConfirm of the settings record; false without one.
    bool inviteNeedConfirm() const;
    std::vector<std::string> members() const;
    std::vector<std::string> bans() const;
    std::vector<std::string> admins() const;
    std::vector<std::string> onlineAdmins() const;
    std::vector<QVMucMute> mutes() const;
    // Newest first.
    std::vector<std::shared_ptr<QVMucSharedFile>> sharedFiles() const;

    // --- scalar writes ---
    void setSetting(std::shared_ptr<QVMucSetting> setting);
    void setOwner(const std::string& name);
    void setSubject(const std::string& subject);
    void setDescription(const std::string& description);
    void setAnnouncement(const std::string& announcement);
    void setMembersCount(int32_t count);
    // Adds `delta` to the member count.
    void changeMembersCount(int32_t delta);
    void setPushEnabled(bool enabled);
    void setMessageBlocked(bool blocked);
    void setMemberType(int32_t type);
    // Writes the extension of the settings record, creating a record when there is none.
    void setExtension(const std::string& extension);

    // --- collections (the trailing flag is accepted and has no effect) ---
    void setMembers(const std::vector<std::string>& names);
    void setBans(const std::vector<std::string>& names);
    void setAdmins(const std::vector<std::string>& names);
    void setOnlineAdmins(const std::vector<std::string>& names);
    // For a repeated name the first pair wins.
    void setMutes(const std::vector<QVMucMute>& mutes);
    // For a repeated id the first file wins.
    void setSharedFiles(const std::vector<std::shared_ptr<QVMucSharedFile>>& files);
    void addMember(const std::string& name, bool flag = false);
    void addMembers(const std::vector<std::string>& names, bool flag = false);
    void addAdmin(const std::string& name, bool flag = false);
    void addBan(const std::string& name);
    void addBans(const std::vector<std::string>& names, bool flag = false);
    void addOnlineAdmin(const std::string& name);
    // A name already muted keeps its expiry.
    void addMute(const QVMucMute& mute);
    void addMutes(const std::vector<QVMucMute>& mutes, bool flag = false);
    // An id already present keeps its file.
    void addSharedFile(const std::shared_ptr<QVMucSharedFile>& file);
    void addSharedFiles(const std::vector<std::shared_ptr<QVMucSharedFile>>& files);
    void removeMember(const std::string& name);
    void removeAdmin(const std::string& name);
    void removeBan(const std::string& name);
    void removeMute(const std::string& name);
    void removeOnlineAdmin(const std::string& name);
    void removeSharedFile(const std::string& fileId);
    bool isAdmin(const std::string& name) const;
    // Not the owner, not an admin, and the login user's role is known (not -1).
    bool isNormalMember(const std::string& name) const;

    // --- places of a user name ---
    // Out of the admin set when an admin, otherwise out of the member set.
    void removeOccupant(const std::string& name);
    // The old owner (when known) becomes a member, `name` the owner; `name` leaves the admin
    // set (and, with `alsoOnlineAdmins`, the online-admin set) or else the member set.
    void transferOwner(const std::string& name, bool alsoOnlineAdmins);
    // Into the admin set, out of the member set.
    void grantAdmin(const std::string& name);
    // Out of the admin set (and, with `alsoOnlineAdmins`, the online-admin set), into the member set.
    void revokeAdmin(const std::string& name, bool alsoOnlineAdmins);

private:
    using Guard = std::lock_guard<std::recursive_mutex>;

    mutable std::recursive_mutex mMutex;
    const bool mIsChatroom;
    const std::string mId;
    std::string mSubject;
    std::string mDescription;
    std::string mOwner;
    std::string mAnnouncement;
    std::shared_ptr<QVMucSetting> mSetting;
    int32_t mMembersCount = 0;
    bool mPushEnabled = false;
    bool mMessageBlocked = false;
    int32_t mMemberType = -1;
    QVSet<std::string> mMembers;
    QVSet<std::string> mBans;
    QVMap<std::string, uint64_t> mMutes;
    QVMap<std::string, std::shared_ptr<QVMucSharedFile>> mSharedFiles;
    QVSet<std::string> mAdmins;
    QVSet<std::string> mOnlineAdmins;
};

// Newest first: a before b when a was created later.
bool sharedFileSort(const std::shared_ptr<QVMucSharedFile>& a, const std::shared_ptr<QVMucSharedFile>& b);

class QVMuc : public QVBaseObject {
public:
    // The login user's role.
    enum QVMucMemberType : int32_t {
        MEMBER_TYPE_NONE = -1,
        MEMBER_TYPE_MEMBER = 0,
        MEMBER_TYPE_ADMIN = 1,
        MEMBER_TYPE_OWNER = 2,
    };
    // Why the login user left.
    enum QVMucLeaveReason : int32_t {
        LEAVE_REASON_KICKED = 0,
        LEAVE_REASON_DESTROYED = 1,
        LEAVE_REASON_KICKED_OFFLINE = 2,
    };

    QVMuc(const std::string& id, bool isChatroom);
    QVMuc(const QVMuc& other);
    QVMuc& operator=(const QVMuc&) = delete;
    ~QVMuc() override;

    std::string mucId() const { return mState->id(); }
    std::string mucSubject() const { return mState->subject(); }
    std::string mucDescription() const { return mState->description(); }
    std::string mucOwner() const { return mState->owner(); }
    std::shared_ptr<QVMucSetting> mucSetting() const { return mState->setting(); }
    // Negative counts read as 0.
    int32_t mucMembersCount() const;
    // maxUsers of the settings record; 0 without one.
    int32_t mucMemberMaxCount() const;
    int32_t mucMemberType() const { return mState->memberType(); }
    bool isMucPushEnabled() const { return mState->isPushEnabled(); }
    bool isMucMessageBlocked() const { return mState->isMessageBlocked(); }
    std::vector<std::string> mucMembers() const { return mState->members(); }
    std::vector<std::string> mucBans() const { return mState->bans(); }
    std::vector<std::string> mucAdmins() const { return mState->admins(); }
    std::vector<std::string> mucOnlineAdmins() const { return mState->onlineAdmins(); }
    std::vector<QVMucMute> mucMutes() const { return mState->mutes(); }
    std::vector<std::shared_ptr<QVMucSharedFile>> mucSharedFiles() const { return mState->sharedFiles(); }
    std::string mucAnnouncement() const { return mState->announcement(); }

    // The state, for the REST client, the notification handlers and the store.
    QVMucPrivate* mucPrivate() const { return mState.get(); }

private:
    std::unique_ptr<QVMucPrivate> mState;
};

class QVChatroom : public QVMuc {
public:
    explicit QVChatroom(const std::string& id);
    explicit QVChatroom(const QVMuc& other);
    ~QVChatroom() override;

    std::string chatroomId() const { return mucId(); }
    std::string chatroomSubject() const { return mucSubject(); }
    std::string chatroomDescription() const { return mucDescription(); }
    std::string owner() const { return mucOwner(); }
    std::shared_ptr<QVMucSetting> chatroomSetting() const { return mucSetting(); }
    int32_t chatroomMemberCount() const { return mucMembersCount(); }
    int32_t chatroomMemberMaxCount() const { return mucMemberMaxCount(); }
    int32_t chatroomMemberType() const { return mucMemberType(); }
    std::vector<std::string> chatroomMembers() const { return mucMembers(); }
    std::vector<std::string> chatroomBans() const { return mucBans(); }
    // The admins present in the room.
    std::vector<std::string> chatroomAdmins() const { return mucOnlineAdmins(); }
    std::vector<QVMucMute> chatroomMutes() const { return mucMutes(); }
    std::string chatroomAnnouncement() const { return mucAnnouncement(); }
};

// How the REST client and the store obtain the one live object of an id.
class QVMucCreator {
public:
    virtual std::shared_ptr<QVGroup> createGroupWithId(const std::string& groupId);
    virtual std::shared_ptr<QVChatroom> createChatroomWithId(const std::string& chatroomId);

protected:
    ~QVMucCreator() = default;
};

}  // namespace quorvel
