/*
 * Brings a group or chat-room record in step with joins, leaves, role changes and mutes, and tells
 * whether a kick concerns a user. The changing methods return early on a null record and otherwise
 * make their whole change under the record's recursive mutex, so a multi-step change is not seen
 * half done by others holding that lock. The policy fixed at construction is the only state, and
 * it picks the branch where groups and chat rooms differ.
 */
#include "src/group/qvmucnotices.h"

#include <algorithm>
#include <mutex>

namespace quorvel {

bool QVMucNotices::kickConcerns(const Names& targets, const std::string& user) const {
    if (targets.empty()) return mPolicy.chatroom;
    return !user.empty() && std::find(targets.begin(), targets.end(), user) != targets.end();
}

// In a chat room the name must already be known as a normal member or an admin; any other name is
// left unrecorded. A group records every non-empty name.
void QVMucNotices::memberJoined(QVMucPrivate* record, const std::string& member) const {
    if (!record || member.empty()) return;
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    if (!mPolicy.chatroom) {
        record->addMember(member, true);
    } else if (record->isNormalMember(member)) {
        record->addMember(member);
    } else if (record->isAdmin(member)) {
        record->addOnlineAdmin(member);
    }
}

void QVMucNotices::memberLeft(QVMucPrivate* record, const std::string& member) const {
    if (!record || member.empty()) return;
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    if (!mPolicy.chatroom) {
        record->removeOccupant(member);
    } else if (record->isNormalMember(member)) {
        record->removeMember(member);
    } else {
        // Reached in a chat room for every name that is not a normal member, so an admin who
        // leaves loses only the online mark here.
        record->removeOnlineAdmin(member);
    }
}

std::string QVMucNotices::ownerChanged(QVMucPrivate* record, const std::string& newOwner,
                                       const std::string& me) const {
    if (!record || newOwner.empty()) return std::string();
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    // Copied before transferOwner replaces it, since it is also the return value.
    const std::string oldOwner = record->owner();
    // A repeated notice stops here, leaving sets and role as they are.
    if (oldOwner == newOwner) return oldOwner;
    // The recorded owner joins the members (an unknown one adds nobody); the new one leaves the
    // member and admin sets.
    record->transferOwner(newOwner, mPolicy.chatroom);
    record->removeMember(newOwner);
    record->removeAdmin(newOwner);
    if (!me.empty() && newOwner == me) {
        // If the new owner is someone else, only a recorded owner role drops to member; an admin
        // stays an admin.
        record->setMemberType(QVMuc::MEMBER_TYPE_OWNER);
    } else if (record->memberType() == QVMuc::MEMBER_TYPE_OWNER) {
        record->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
    }
    return oldOwner;
}

void QVMucNotices::adminAdded(QVMucPrivate* record, const std::string& admin, const std::string& me) const {
    if (!record || admin.empty()) return;
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    record->grantAdmin(admin);
    if (admin == me) record->setMemberType(QVMuc::MEMBER_TYPE_ADMIN);
}

void QVMucNotices::adminRemoved(QVMucPrivate* record, const std::string& admin, const std::string& me) const {
    if (!record || admin.empty()) return;
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    record->revokeAdmin(admin, mPolicy.chatroom);
    if (admin == me) record->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
}

void QVMucNotices::mutesAdded(QVMucPrivate* record, const Names& names, int64_t expiry) const {
    if (!record) return;
    // Built before locking, so the lock covers only the additions.
    std::vector<QVMucMute> mutes;
    for (const auto& name : names) {
        if (!name.empty()) mutes.emplace_back(name, expiry);
    }
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    for (const auto& mute : mutes) record->addMute(mute);
}

void QVMucNotices::mutesRemoved(QVMucPrivate* record, const Names& names) const {
    if (!record) return;
    std::lock_guard<std::recursive_mutex> g(record->mutex());
    for (const auto& name : names) record->removeMute(name);
}

QVMucNotices::Names QVMucNotices::targetNames(const protocol::MUCBody& body) {
    Names names;
    for (const protocol::JID* to : body.tos()) {
        if (to && !to->userName().empty()) names.push_back(to->userName());
    }
    return names;
}

}  // namespace quorvel
