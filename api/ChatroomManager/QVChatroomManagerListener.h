#pragma once
// The bridge from the core's chat-room events to the application's chat-room delegates. Each
// event wraps its room in a new QVChatroom over the same core room.

#include <memory>
#include <mutex>
#include <string>

#include "api/ChatroomManager/QVChatroomManagerDelegate.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "platform/dispatch.h"
#include "src/chatroom/qvchatroommanagerlistener.h"

namespace qvsdk {

class QVChatroomManagerListener : public quorvel::QVChatroomManagerListener {
public:
    QVChatroomManagerListener();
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

    // A null delegate is ignored; a null queue is the main queue.
    virtual void addDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr queue);
    // Removes every registration of the delegate.
    virtual void removeDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& delegate);

    std::shared_ptr<QVMulticastDelegate<QVChatroomManagerDelegate>> multicastDelegate() const;

private:
    mutable std::mutex delegateLock;
    std::shared_ptr<QVMulticastDelegate<QVChatroomManagerDelegate>> multicastDelegate_;
};

}  // namespace qvsdk
