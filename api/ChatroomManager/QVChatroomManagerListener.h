#pragma once
// The bridge from the core's chat-room events to the application's chat-room delegates. Each
// event wraps its room in a new QVChatroom over the same core room.

#include <memory>
#include <string>

#include "api/ChatroomManager/QVChatroomManagerDelegate.h"
#include "api/Helper/MulticastDelegate/QVDelegateFanOut.h"
#include "platform/dispatch.h"
#include "src/chatroom/qvchatroommanagerlistener.h"

namespace qvsdk {

class QVChatroomManagerListener : public quorvel::QVChatroomManagerListener,
                                  public QVDelegateFanOut<QVChatroomManagerDelegate> {
public:
    QVChatroomManagerListener() = default;
    ~QVChatroomManagerListener() override = default;

    void onLeaveChatroom(ChatroomPtr room, quorvel::QVMuc::QVMucLeaveReason reason) override;
    void onMemberJoinedChatroom(ChatroomPtr room, const std::string& member) override;
    void onMemberLeftChatroom(ChatroomPtr room, const std::string& member) override;
    void onAddMutesFromChatroom(ChatroomPtr room, const Names& mutes, int64_t muteExpire) override;
    void onRemoveMutesFromChatroom(ChatroomPtr room, const Names& mutes) override;
    void onAddAdminFromChatroom(ChatroomPtr room, const std::string& admin) override;
    void onRemoveAdminFromChatroom(ChatroomPtr room, const std::string& admin) override;
    void onAssignOwnerFromChatroom(ChatroomPtr room, const std::string& newOwner, const std::string& oldOwner) override;
    void onUpdateAnnouncementFromChatroom(ChatroomPtr room, const std::string& announcement) override;
};

}  // namespace qvsdk
