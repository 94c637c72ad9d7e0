#pragma once
// Chat-room events for the application. Every operation is optional and runs on the queue the
// delegate was added with. Joins, leaves and the user's own exit arrive twice, first under the
// current name and then under the older one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ChatroomManager/QVChatroom.h"
#include "include/lumatrine/export.h"

// Why the user is out of a room.
enum QVChatroomBeKickedReason : int {
    QVChatroomBeKickedReasonBeRemoved = 0,
    QVChatroomBeKickedReasonDestroyed = 1,
};

class QV_EXPORT QVChatroomManagerDelegate {
public:
    using Room = std::shared_ptr<QVChatroom>;
    using Names = std::vector<std::string>;

    virtual ~QVChatroomManagerDelegate() = default;

    virtual void userDidJoinChatroom(Room aChatroom, const std::string& aUsername) { (void)aChatroom, (void)aUsername; }
    virtual void userDidLeaveChatroom(Room aChatroom, const std::string& aUsername) {
        (void)aChatroom, (void)aUsername;
    }
    // `aReason`: 1 the room was destroyed, 0 the user was removed.
    virtual void didDismissFromChatroom(Room aChatroom, int aReason) { (void)aChatroom, (void)aReason; }
    virtual void chatroomMuteListDidUpdateAddedMutedMembersMuteExpire(Room aChatroom, const Names& aMutes,
                                                                      int64_t aMuteExpire) {
        (void)aChatroom, (void)aMutes, (void)aMuteExpire;
    }
    virtual void chatroomMuteListDidUpdateRemovedMutedMembers(Room aChatroom, const Names& aMutes) {
        (void)aChatroom, (void)aMutes;
    }
    virtual void chatroomAdminListDidUpdateAddedAdmin(Room aChatroom, const std::string& aAdmin) {
        (void)aChatroom, (void)aAdmin;
    }
    virtual void chatroomAdminListDidUpdateRemovedAdmin(Room aChatroom, const std::string& aAdmin) {
        (void)aChatroom, (void)aAdmin;
    }
    virtual void chatroomOwnerDidUpdate(Room aChatroom, const std::string& aNewOwner, const std::string& aOldOwner) {
        (void)aChatroom, (void)aNewOwner, (void)aOldOwner;
    }
    // None when the announcement was emptied.
    virtual void chatroomAnnouncementDidUpdate(Room aChatroom, const std::optional<std::string>& aAnnouncement) {
        (void)aChatroom, (void)aAnnouncement;
    }

    // Older names.
    virtual void didReceiveUserJoinedChatroom(Room aChatroom, const std::string& aUsername) {
        (void)aChatroom, (void)aUsername;
    }
    virtual void didReceiveUserLeavedChatroom(Room aChatroom, const std::string& aUsername) {
        (void)aChatroom, (void)aUsername;
    }
    virtual void didReceiveKickedFromChatroom(Room aChatroom, int aReason) { (void)aChatroom, (void)aReason; }
};
