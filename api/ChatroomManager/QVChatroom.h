#pragma once
// QVChatroom: the application's read-only view of one chat room. It caches nothing: every
// property reads the core room when called. Where there is nothing to report, the texts, the
// owner and the member list read none; the other lists read empty and the counts 0.
//
// QVChatroomOptions: options an application may keep for its rooms; the library reads none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/lumatrine/export.h"

namespace quorvel {
class QVChatroom;
}
namespace qvsdk {
class QVMucSeam;
}

// The logged-in user's role in a room.
enum QVChatroomPermissionType : int {
    QVChatroomPermissionTypeNone = -1,
    QVChatroomPermissionTypeMember = 0,
    QVChatroomPermissionTypeAdmin = 1,
    QVChatroomPermissionTypeOwner = 2,
};

class QV_EXPORT QVChatroom {
public:
    // A room object needs a core room: plain construction gives none.
    static std::shared_ptr<QVChatroom> init() { return nullptr; }
    // The room of the id as the shared client's room manager knows it; null before login or for
    // an empty id.
    static std::shared_ptr<QVChatroom> chatroomWithId(const std::string& aChatroomId);

    const std::shared_ptr<quorvel::QVChatroom>& impl() const { return _impl; }
    void setImpl(std::shared_ptr<quorvel::QVChatroom> impl) { _impl = std::move(impl); }

    std::optional<std::string> chatroomId() const;
    std::optional<std::string> subject() const;
    std::optional<std::string> description() const;
    // None also when the room has no owner.
    std::optional<std::string> owner() const;
    std::optional<std::string> announcement() const;
    // None also when the room has no members.
    std::optional<std::vector<std::string>> memberList() const;
    // The admins present in the room.
    std::vector<std::string> adminList() const;
    std::vector<std::string> blackList() const;
    // The same ban list.
    std::vector<std::string> blacklist() const { return blackList(); }
    // The muted user names (without their expiry).
    std::vector<std::string> muteList() const;
    QVChatroomPermissionType permissionType() const;
    int64_t occupantsCount() const;
    int64_t maxOccupantsCount() const;

    // Older names.
    std::optional<std::vector<std::string>> members() const { return memberList(); }
    std::optional<std::vector<std::string>> occupants() const { return members(); }
    int64_t membersCount() const { return occupantsCount(); }
    int64_t maxMembersCount() const { return maxOccupantsCount(); }

private:
    // Room objects are made over the core's by the library (qvsdk::QVMucSeam).
    friend class qvsdk::QVMucSeam;
    explicit QVChatroom(std::shared_ptr<quorvel::QVChatroom> impl) : _impl(std::move(impl)) {}
    std::shared_ptr<quorvel::QVChatroom> _impl;
};

class QV_EXPORT QVChatroomOptions {
public:
    static std::shared_ptr<QVChatroomOptions> init() { return std::make_shared<QVChatroomOptions>(); }

    int64_t maxUsersCount() const { return _maxUsersCount; }
    // Values of 1 or less are kept as 1.
    void setMaxUsersCount(int64_t count) { _maxUsersCount = count <= 1 ? 1 : count; }

private:
    int64_t _maxUsersCount = 0;
};
