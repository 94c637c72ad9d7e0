#pragma once
// Events of the chat-room manager, delivered one at a time on the session's callback thread.
// Every event has an empty body, so a listener overrides only what it needs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/muc/qvmuc.h"

namespace quorvel {

class QVChatroomManagerListener {
public:
    using ChatroomPtr = std::shared_ptr<QVChatroom>;
    using Names = std::vector<std::string>;

    virtual ~QVChatroomManagerListener() = default;

    // The login user is out of the room: `reason` 0 kicked, 1 destroyed, 2 kicked as an offline user.
    virtual void onLeaveChatroom(ChatroomPtr room, QVMuc::QVMucLeaveReason reason) { (void)room, (void)reason; }
    virtual void onMemberJoinedChatroom(ChatroomPtr room, const std::string& member) { (void)room, (void)member; }
    virtual void onMemberLeftChatroom(ChatroomPtr room, const std::string& member) { (void)room, (void)member; }
    // `muteExpire`: ms since the epoch.
    virtual void onAddMutesFromChatroom(ChatroomPtr room, const Names& mutes, int64_t muteExpire) {
        (void)room, (void)mutes, (void)muteExpire;
    }
    virtual void onRemoveMutesFromChatroom(ChatroomPtr room, const Names& mutes) { (void)room, (void)mutes; }
    virtual void onAddAdminFromChatroom(ChatroomPtr room, const std::string& admin) { (void)room, (void)admin; }
    virtual void onRemoveAdminFromChatroom(ChatroomPtr room, const std::string& admin) { (void)room, (void)admin; }
    virtual void onAssignOwnerFromChatroom(ChatroomPtr room, const std::string& newOwner,
                                           const std::string& oldOwner) {
        (void)room, (void)newOwner, (void)oldOwner;
    }
    virtual void onUpdateAnnouncementFromChatroom(ChatroomPtr room, const std::string& announcement) {
        (void)room, (void)announcement;
    }
};

}  // namespace quorvel
