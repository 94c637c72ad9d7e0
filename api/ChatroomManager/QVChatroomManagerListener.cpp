/*
 * Turns the core's chat-room events into calls on the application's delegates. Each handler
 * fetches the multicast from the fan-out base, drops the event when there is no multicast or no
 * room, wraps the core room and sends a delegate method with the converted arguments. The handlers
 * keep no state between events. Where an event also has an older name, that name is sent second
 * with the same room object and values.
 */
#include "api/ChatroomManager/QVChatroomManagerListener.h"

#include "api/Helper/QVMucSeam.h"
#include "api/Helper/QVMucShapes.h"
#include "api/Helper/Util/QVStringUtil.h"

namespace qvsdk {

using Delegate = QVChatroomManagerDelegate;

namespace {

// Names in core order without the empty ones.
std::vector<std::string> nonEmpty(const std::vector<std::string>& names) { return muc::nonEmptyNames(names); }

}  // namespace

void QVChatroomManagerListener::onLeaveChatroom(ChatroomPtr room, quorvel::QVMuc::QVMucLeaveReason reason) {
    auto multicast = multicastDelegate();
    // Tested before the wrapper is made, so an event that nobody can receive costs nothing more
    // than this check.
    if (!multicast || !room) return;
    // Only a destroyed room is told apart; removal as a member or as an offline user are both 0.
    const int kicked = reason == quorvel::QVMuc::LEAVE_REASON_DESTROYED ? QVChatroomBeKickedReasonDestroyed
                                                                         : QVChatroomBeKickedReasonBeRemoved;
    // One wrapper serves both sends, so a delegate that implements both names sees the same room
    // object twice rather than two wrappers of one core room.
    auto chatroom = QVMucSeam::chatroomWithCoreImpl(room);
    multicast->send(&Delegate::didDismissFromChatroom, chatroom, kicked);
    multicast->send(&Delegate::didReceiveKickedFromChatroom, chatroom, kicked);
}

void QVChatroomManagerListener::onMemberJoinedChatroom(ChatroomPtr room, const std::string& member) {
    auto multicast = multicastDelegate();
    if (!multicast || !room) return;
    auto chatroom = QVMucSeam::chatroomWithCoreImpl(room);
    const std::string name = QVStringUtil::stdToNSString(member);
    multicast->send(&Delegate::userDidJoinChatroom, chatroom, name);
    multicast->send(&Delegate::didReceiveUserJoinedChatroom, chatroom, name);
}

void QVChatroomManagerListener::onMemberLeftChatroom(ChatroomPtr room, const std::string& member) {
    auto multicast = multicastDelegate();
    if (!multicast || !room) return;
    auto chatroom = QVMucSeam::chatroomWithCoreImpl(room);
    const std::string name = QVStringUtil::stdToNSString(member);
    multicast->send(&Delegate::userDidLeaveChatroom, chatroom, name);
    multicast->send(&Delegate::didReceiveUserLeavedChatroom, chatroom, name);
}

void QVChatroomManagerListener::onAddMutesFromChatroom(ChatroomPtr room, const Names& mutes, int64_t muteExpire) {
    auto multicast = multicastDelegate();
    // An empty list reports no change and is dropped. The single muteExpire goes out unchanged for
    // the whole list: {"a", "", "b"} with 60 arrives as {"a", "b"} with 60.
    if (!multicast || !room || mutes.empty()) return;
    multicast->send(&Delegate::chatroomMuteListDidUpdateAddedMutedMembersMuteExpire,
                    QVMucSeam::chatroomWithCoreImpl(room), nonEmpty(mutes), muteExpire);
}

void QVChatroomManagerListener::onRemoveMutesFromChatroom(ChatroomPtr room, const Names& mutes) {
    auto multicast = multicastDelegate();
    if (!multicast || !room || mutes.empty()) return;
    multicast->send(&Delegate::chatroomMuteListDidUpdateRemovedMutedMembers, QVMucSeam::chatroomWithCoreImpl(room),
                    nonEmpty(mutes));
}

void QVChatroomManagerListener::onAddAdminFromChatroom(ChatroomPtr room, const std::string& admin) {
    auto multicast = multicastDelegate();
    // The admin name is all this event carries besides the room, so without it the event is
    // dropped.
    if (!multicast || !room || admin.empty()) return;
    multicast->send(&Delegate::chatroomAdminListDidUpdateAddedAdmin, QVMucSeam::chatroomWithCoreImpl(room),
                    QVStringUtil::stdToNSString(admin));
}

void QVChatroomManagerListener::onRemoveAdminFromChatroom(ChatroomPtr room, const std::string& admin) {
    auto multicast = multicastDelegate();
    if (!multicast || !room || admin.empty()) return;
    multicast->send(&Delegate::chatroomAdminListDidUpdateRemovedAdmin, QVMucSeam::chatroomWithCoreImpl(room),
                    QVStringUtil::stdToNSString(admin));
}

void QVChatroomManagerListener::onAssignOwnerFromChatroom(ChatroomPtr room, const std::string& newOwner,
                                                          const std::string& oldOwner) {
    auto multicast = multicastDelegate();
    // Unlike the admin events, neither name is tested for emptiness here; an owner change is
    // reported even when one of them is empty.
    if (!multicast || !room) return;
    multicast->send(&Delegate::chatroomOwnerDidUpdate, QVMucSeam::chatroomWithCoreImpl(room),
                    QVStringUtil::stdToNSString(newOwner), QVStringUtil::stdToNSString(oldOwner));
}

void QVChatroomManagerListener::onUpdateAnnouncementFromChatroom(ChatroomPtr room, const std::string& announcement) {
    auto multicast = multicastDelegate();
    if (!multicast || !room) return;
    // Stays without a value for an empty announcement, so delegates tell a cleared text by the
    // missing value and need not compare strings.
    std::optional<std::string> text;
    if (!announcement.empty()) text = QVStringUtil::stdToNSString(announcement);
    multicast->send(&Delegate::chatroomAnnouncementDidUpdate, QVMucSeam::chatroomWithCoreImpl(room), text);
}

}  // namespace qvsdk
