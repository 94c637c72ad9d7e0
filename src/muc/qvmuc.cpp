/*
 * Implements the in-memory state behind groups and chat rooms. QVMuc forwards to one QVMucPrivate,
 * whose methods each lock mMutex for their whole change, so a move between the admin and member
 * sets is seen complete or not at all. Separate calls are not one step unless the caller holds
 * mutex(), which works because the lock is recursive. The stored member count is independent:
 * adding or removing names never adjusts it.
 */
#include "src/muc/qvmuc.h"

#include <algorithm>

#include "src/muc/qvgroup.h"

namespace quorvel {

QVMucPrivate::QVMucPrivate(const std::string& id, bool isChatroom) : mIsChatroom(isChatroom), mId(id) {}

// The flag and id are const, so they can be read before the lock is taken. Only the source is
// locked, because nobody else can reach the new object yet.
QVMucPrivate::QVMucPrivate(const QVMucPrivate& other) : mIsChatroom(other.mIsChatroom), mId(other.mId) {
    Guard g(other.mMutex);
    mSubject = other.mSubject;
    mDescription = other.mDescription;
    mOwner = other.mOwner;
    mAnnouncement = other.mAnnouncement;
    mSetting = other.mSetting;
    mMembersCount = other.mMembersCount;
    mPushEnabled = other.mPushEnabled;
    mMessageBlocked = other.mMessageBlocked;
    mMemberType = other.mMemberType;
    for (const auto& name : other.mMembers.items()) mMembers.insert(name);
    for (const auto& name : other.mBans.items()) mBans.insert(name);
    for (const auto& name : other.mAdmins.items()) mAdmins.insert(name);
    for (const auto& name : other.mOnlineAdmins.items()) mOnlineAdmins.insert(name);
    for (const auto& [name, expiry] : other.mMutes.snapshot()) mMutes.insert(name, expiry);
    // This copies the pointer, so a later change inside a file record shows in both objects, while
    // adding or removing an entry shows in one.
    for (const auto& [id, file] : other.mSharedFiles.snapshot()) mSharedFiles.insert(id, file);
}

QVMucPrivate::~QVMucPrivate() = default;

bool QVMucPrivate::isChatroom() const { return mIsChatroom; }
std::string QVMucPrivate::subject() const { Guard g(mMutex); return mSubject; }
std::string QVMucPrivate::description() const { Guard g(mMutex); return mDescription; }
std::string QVMucPrivate::owner() const { Guard g(mMutex); return mOwner; }
std::string QVMucPrivate::announcement() const { Guard g(mMutex); return mAnnouncement; }
// The caller gets the shared record itself, so later edits to it show through the returned
// pointer, whereas setSetting() swaps in another record and leaves that pointer on the old one.
std::shared_ptr<QVMucSetting> QVMucPrivate::setting() const { Guard g(mMutex); return mSetting; }
int32_t QVMucPrivate::membersCount() const { Guard g(mMutex); return mMembersCount; }
bool QVMucPrivate::isPushEnabled() const { Guard g(mMutex); return mPushEnabled; }
bool QVMucPrivate::isMessageBlocked() const { Guard g(mMutex); return mMessageBlocked; }
int32_t QVMucPrivate::memberType() const { Guard g(mMutex); return mMemberType; }

bool QVMucPrivate::inviteNeedConfirm() const {
    Guard g(mMutex);
    return mSetting ? mSetting->inviteNeedConfirm() : false;
}

std::vector<std::string> QVMucPrivate::members() const { Guard g(mMutex); return mMembers.items(); }
std::vector<std::string> QVMucPrivate::bans() const { Guard g(mMutex); return mBans.items(); }
std::vector<std::string> QVMucPrivate::admins() const { Guard g(mMutex); return mAdmins.items(); }
std::vector<std::string> QVMucPrivate::onlineAdmins() const { Guard g(mMutex); return mOnlineAdmins.items(); }

std::vector<QVMucMute> QVMucPrivate::mutes() const {
    Guard g(mMutex);
    std::vector<QVMucMute> out;
    // Expiries are stored unsigned and turned back to signed here. An expiry of -1 is held as
    // 18446744073709551615 and comes out as -1 again.
    for (const auto& [name, expiry] : mMutes.snapshot()) out.emplace_back(name, static_cast<int64_t>(expiry));
    return out;
}

// The comparison must stay strict, as std::sort requires: with equal times neither file comes
// before the other, and their relative order is unspecified. Both pointers must be non-null.
bool sharedFileSort(const std::shared_ptr<QVMucSharedFile>& a, const std::shared_ptr<QVMucSharedFile>& b) {
    return a->createTime() > b->createTime();
}

std::vector<std::shared_ptr<QVMucSharedFile>> QVMucPrivate::sharedFiles() const {
    std::vector<std::shared_ptr<QVMucSharedFile>> out;
    {
        Guard g(mMutex);
        out = mSharedFiles.values();
    }
    // Sorting works on the local copy, so the lock is already released and other threads need not
    // wait for it.
    std::sort(out.begin(), out.end(), sharedFileSort);
    return out;
}

// Null is allowed and means no record; inviteNeedConfirm() then gives false and
// mucMemberMaxCount() gives 0.
void QVMucPrivate::setSetting(std::shared_ptr<QVMucSetting> setting) { Guard g(mMutex); mSetting = std::move(setting); }
void QVMucPrivate::setOwner(const std::string& name) { Guard g(mMutex); mOwner = name; }
void QVMucPrivate::setSubject(const std::string& subject) { Guard g(mMutex); mSubject = subject; }
void QVMucPrivate::setDescription(const std::string& description) { Guard g(mMutex); mDescription = description; }
void QVMucPrivate::setAnnouncement(const std::string& announcement) { Guard g(mMutex); mAnnouncement = announcement; }
void QVMucPrivate::setMembersCount(int32_t count) { Guard g(mMutex); mMembersCount = count; }
// The sum is not clamped, so changes that arrive out of order still balance. From 1, a delta of -3
// stores -2, which mucMembersCount() shows as 0, and a later +3 restores 1.
void QVMucPrivate::changeMembersCount(int32_t delta) { Guard g(mMutex); mMembersCount += delta; }
void QVMucPrivate::setPushEnabled(bool enabled) { Guard g(mMutex); mPushEnabled = enabled; }
void QVMucPrivate::setMessageBlocked(bool blocked) { Guard g(mMutex); mMessageBlocked = blocked; }
void QVMucPrivate::setMemberType(int32_t type) { Guard g(mMutex); mMemberType = type; }

void QVMucPrivate::setExtension(const std::string& extension) {
    Guard g(mMutex);
    if (!mSetting) mSetting = std::make_shared<QVMucSetting>();
    // The record may be shared with snapshots of this object, and they then see the new extension
    // too.
    mSetting->setExtension(extension);
}

namespace {

// A refresh usually brings the names the set already holds: then the set is left as it is.
void replaceSet(QVSet<std::string>& set, const std::vector<std::string>& names) {
    // Sorting pointers avoids copying the strings; they point into names, which must stay
    // unchanged until the end of this function.
    std::vector<const std::string*> sorted;
    sorted.reserve(names.size());
    for (const auto& name : names) sorted.push_back(&name);
    std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    // Duplicates have to go before the size comparison. For names b, a, b the list becomes a, b,
    // which matches a set holding a and b, so nothing is rewritten.
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
                 sorted.end());
    set.with([&](std::set<std::string>& s) {
        if (s.size() == sorted.size() &&
            std::equal(s.begin(), s.end(), sorted.begin(), [](const std::string& a, const std::string* b) { return a == *b; })) {
            return;
        }
        s.clear();
        // The names arrive in ascending order, so the end is the right hint and each insertion
        // avoids a full tree search.
        for (const std::string* name : sorted) s.emplace_hint(s.end(), *name);
    });
}

}  // namespace

void QVMucPrivate::setMembers(const std::vector<std::string>& names) { Guard g(mMutex); replaceSet(mMembers, names); }
void QVMucPrivate::setBans(const std::vector<std::string>& names) { Guard g(mMutex); replaceSet(mBans, names); }
void QVMucPrivate::setAdmins(const std::vector<std::string>& names) { Guard g(mMutex); replaceSet(mAdmins, names); }
void QVMucPrivate::setOnlineAdmins(const std::vector<std::string>& names) {
    Guard g(mMutex);
    replaceSet(mOnlineAdmins, names);
}

void QVMucPrivate::setMutes(const std::vector<QVMucMute>& mutes) {
    Guard g(mMutex);
    mMutes.with([&](std::map<std::string, uint64_t>& m) {
        // Clearing first lets a name that was already muted take its new expiry, which emplace
        // alone would refuse. Readers wait on mMutex and never see the emptied map.
        m.clear();
        for (const auto& [name, expiry] : mutes) m.emplace(name, static_cast<uint64_t>(expiry));
    });
}

void QVMucPrivate::setSharedFiles(const std::vector<std::shared_ptr<QVMucSharedFile>>& files) {
    Guard g(mMutex);
    mSharedFiles.with([&](std::map<std::string, std::shared_ptr<QVMucSharedFile>>& m) {
        m.clear();
        for (const auto& file : files) {
            if (file) m.emplace(file->fileId(), file);
        }
    });
}

void QVMucPrivate::addMember(const std::string& name, bool) { Guard g(mMutex); mMembers.insert(name); }
void QVMucPrivate::addMembers(const std::vector<std::string>& names, bool) {
    Guard g(mMutex);
    mMembers.with([&](std::set<std::string>& s) { s.insert(names.begin(), names.end()); });
}
void QVMucPrivate::addAdmin(const std::string& name, bool) { Guard g(mMutex); mAdmins.insert(name); }
void QVMucPrivate::addBan(const std::string& name) { Guard g(mMutex); mBans.insert(name); }
void QVMucPrivate::addBans(const std::vector<std::string>& names, bool) {
    Guard g(mMutex);
    mBans.with([&](std::set<std::string>& s) { s.insert(names.begin(), names.end()); });
}
void QVMucPrivate::addOnlineAdmin(const std::string& name) { Guard g(mMutex); mOnlineAdmins.insert(name); }
void QVMucPrivate::addMute(const QVMucMute& mute) {
    Guard g(mMutex);
    mMutes.insert(mute.first, static_cast<uint64_t>(mute.second));
}
void QVMucPrivate::addMutes(const std::vector<QVMucMute>& mutes, bool) {
    Guard g(mMutex);
    mMutes.with([&](std::map<std::string, uint64_t>& m) {
        // Existing entries win: with ann stored at 1000, adding ann at 5000 leaves 1000. To change
        // one expiry, call removeMute() first.
        for (const auto& [name, expiry] : mutes) m.emplace(name, static_cast<uint64_t>(expiry));
    });
}
void QVMucPrivate::addSharedFile(const std::shared_ptr<QVMucSharedFile>& file) {
    // No null may enter the map, because sharedFileSort() dereferences the stored pointers. The
    // bulk methods skip null entries for the same reason.
    if (!file) return;
    Guard g(mMutex);
    mSharedFiles.insert(file->fileId(), file);
}
void QVMucPrivate::addSharedFiles(const std::vector<std::shared_ptr<QVMucSharedFile>>& files) {
    Guard g(mMutex);
    mSharedFiles.with([&](std::map<std::string, std::shared_ptr<QVMucSharedFile>>& m) {
        for (const auto& file : files) {
            if (file) m.emplace(file->fileId(), file);
        }
    });
}
void QVMucPrivate::removeMember(const std::string& name) { Guard g(mMutex); mMembers.erase(name); }
void QVMucPrivate::removeAdmin(const std::string& name) { Guard g(mMutex); mAdmins.erase(name); }
void QVMucPrivate::removeBan(const std::string& name) { Guard g(mMutex); mBans.erase(name); }
void QVMucPrivate::removeMute(const std::string& name) { Guard g(mMutex); mMutes.erase(name); }
void QVMucPrivate::removeOnlineAdmin(const std::string& name) { Guard g(mMutex); mOnlineAdmins.erase(name); }
void QVMucPrivate::removeSharedFile(const std::string& fileId) { Guard g(mMutex); mSharedFiles.erase(fileId); }
bool QVMucPrivate::isAdmin(const std::string& name) const { Guard g(mMutex); return mAdmins.contains(name); }

bool QVMucPrivate::isNormalMember(const std::string& name) const {
    Guard g(mMutex);
    // The member set is not consulted, so a name that is in no collection also counts as a normal
    // member once the role is known.
    return name != mOwner && !mAdmins.contains(name) && mMemberType != -1;
}

// The online-admin set is not touched here; removeOnlineAdmin() does that separately.
void QVMucPrivate::removeOccupant(const std::string& name) {
    Guard g(mMutex);
    if (mAdmins.contains(name)) {
        mAdmins.erase(name);
    } else {
        mMembers.erase(name);
    }
}

void QVMucPrivate::transferOwner(const std::string& name, bool alsoOnlineAdmins) {
    Guard g(mMutex);
    // An unknown old owner is no member to add.
    if (!mOwner.empty()) mMembers.insert(mOwner);
    // The old owner must be stored as a member before this assignment overwrites the name. With
    // owner a and admin b, a transfer to b adds a to the members, makes b the owner and takes b
    // out of the admins.
    mOwner = name;
    if (mAdmins.contains(name)) {
        mAdmins.erase(name);
        if (alsoOnlineAdmins) mOnlineAdmins.erase(name);
    } else {
        // Also covers a transfer to the present owner, whose name was just inserted above and,
        // unless an admin, is taken out again here.
        mMembers.erase(name);
    }
}

// Does not mark the user as online; addOnlineAdmin() is a separate call.
void QVMucPrivate::grantAdmin(const std::string& name) {
    Guard g(mMutex);
    mAdmins.insert(name);
    mMembers.erase(name);
}

void QVMucPrivate::revokeAdmin(const std::string& name, bool alsoOnlineAdmins) {
    Guard g(mMutex);
    mAdmins.erase(name);
    mMembers.insert(name);
    if (alsoOnlineAdmins) mOnlineAdmins.erase(name);
}

QVMuc::QVMuc(const std::string& id, bool isChatroom) : mState(std::make_unique<QVMucPrivate>(id, isChatroom)) {}
// The base is default-constructed, not copied, and the state is cloned, so the new object has its
// own lock and collections.
QVMuc::QVMuc(const QVMuc& other) : QVBaseObject(), mState(std::make_unique<QVMucPrivate>(*other.mState)) {}
QVMuc::~QVMuc() = default;

int32_t QVMuc::mucMembersCount() const {
    const int32_t count = mState->membersCount();
    return count < 0 ? 0 : count;
}

int32_t QVMuc::mucMemberMaxCount() const {
    const auto setting = mState->setting();
    return setting ? setting->maxUsers() : 0;
}

QVChatroom::QVChatroom(const std::string& id) : QVMuc(id, true) {}
QVChatroom::QVChatroom(const QVMuc& other) : QVMuc(other) {}
QVChatroom::~QVChatroom() = default;

// The base versions create nothing and return null; a creator that supplies live objects has to
// override them.
std::shared_ptr<QVGroup> QVMucCreator::createGroupWithId(const std::string&) { return nullptr; }
std::shared_ptr<QVChatroom> QVMucCreator::createChatroomWithId(const std::string&) { return nullptr; }

}  // namespace quorvel
