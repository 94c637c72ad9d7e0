/*
 * Reads a room's properties from the core room behind `_impl` at the time of each call. Texts and
 * the permission are read by helpers that get the raw pointer and, for texts, the core getter to
 * call; the list and count getters test `_impl` themselves, as setImpl() can leave it null.
 */
#include "api/ChatroomManager/QVChatroom.h"

#include "api/Helper/QVMucShapes.h"
#include "src/muc/qvmuc.h"

namespace muc = qvsdk::muc;
using CoreMuc = quorvel::QVMuc;

std::optional<std::string> QVChatroom::chatroomId() const { return muc::text(_impl.get(), &CoreMuc::mucId); }

std::optional<std::string> QVChatroom::subject() const { return muc::text(_impl.get(), &CoreMuc::mucSubject); }

std::optional<std::string> QVChatroom::description() const {
    return muc::text(_impl.get(), &CoreMuc::mucDescription);
}

std::optional<std::string> QVChatroom::owner() const {
    auto owner = muc::text(_impl.get(), &CoreMuc::mucOwner);
    // An empty owner becomes none here; the other texts are returned as muc::text() gives them.
    if (owner && owner->empty()) return std::nullopt;
    return owner;
}

std::optional<std::string> QVChatroom::announcement() const {
    return muc::text(_impl.get(), &CoreMuc::mucAnnouncement);
}

std::optional<std::vector<std::string>> QVChatroom::memberList() const {
    if (!_impl) return std::nullopt;
    auto members = _impl->chatroomMembers();
    // An empty list reads as none, unlike the admin, ban and mute lists, which come back empty.
    if (members.empty()) return std::nullopt;
    return muc::names(members);
}

// The admins present in the room.
std::vector<std::string> QVChatroom::adminList() const {
    return _impl ? muc::names(_impl->chatroomAdmins()) : std::vector<std::string>();
}

std::vector<std::string> QVChatroom::blackList() const {
    return _impl ? muc::names(_impl->chatroomBans()) : std::vector<std::string>();
}

std::vector<std::string> QVChatroom::muteList() const {
    return _impl ? muc::mutedNames(_impl->chatroomMutes()) : std::vector<std::string>();
}

QVChatroomPermissionType QVChatroom::permissionType() const {
    // The cast checks no range, so muc::permission() has to give the numbers of the enumeration,
    // -1 to 2.
    return static_cast<QVChatroomPermissionType>(muc::permission(_impl.get()));
}

int64_t QVChatroom::occupantsCount() const { return _impl ? _impl->chatroomMemberCount() : 0; }

int64_t QVChatroom::maxOccupantsCount() const { return _impl ? _impl->chatroomMemberMaxCount() : 0; }
