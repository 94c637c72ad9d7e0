/*
 * Defines the interface an application subclasses to hear about its groups. QVGroupManagerListener
 * turns core events into sends that name one of these methods by member pointer, and the multicast
 * delegate later calls that method on the delegate's queue. The older names are separate virtual
 * methods rather than forwards to the current ones, so a subclass that overrides both names of an
 * event handles it twice.
 */
#pragma once
// Group events for the application. Every operation is optional and runs on the queue the
// delegate was added with (the main queue when none was given). Invitations, applications,
// joins, leaves and the group list arrive twice: first under the current name, then under the
// older one, with the same arguments.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/GroupManager/QVGroup.h"
#include "include/lumatrine/export.h"

// Why the user is out of a group.
enum QVGroupLeaveReason : int32_t {
    // These numbers are the application's own and differ from the core's, so a raw core reason
    // must not be compared with them.
    QVGroupLeaveReasonBeRemoved = 0,
    QVGroupLeaveReasonDestroyed = 2,
};

// The multicast delegate's `send` accepts pointers to non-const member functions returning void,
// and passes stored copies as const values. A new operation therefore has to return void, stay
// non-const and take its parameters by value or const reference.
class QV_EXPORT QVGroupManagerDelegate {
public:
    using Group = std::shared_ptr<QVGroup>;
    using Groups = std::vector<Group>;
    using Names = std::vector<std::string>;

    // The multicast delegate holds delegates weakly, so the application must keep its own
    // shared_ptr. A queued task holds a strong one, so the destructor may run on the delegate's
    // queue when that task is the last owner.
    virtual ~QVGroupManagerDelegate() = default;

    // Carries an id instead of a group object. The bridge never sends an empty id, but the inviter
    // and the message may be empty.
    virtual void groupInvitationDidReceive(const std::string& aGroupId, const std::string& aInviter,
                                           const std::string& aMessage) {
        (void)aGroupId, (void)aInviter, (void)aMessage;
    }
    virtual void groupInvitationDidAccept(Group aGroup, const std::string& aInvitee) { (void)aGroup, (void)aInvitee; }
    virtual void groupInvitationDidDecline(Group aGroup, const std::string& aInvitee, const std::string& aReason) {
        (void)aGroup, (void)aInvitee, (void)aReason;
    }
    // Comes from the core's auto-accept event; an approved application arrives through
    // joinGroupRequestDidApprove instead.
    virtual void didJoinGroup(Group aGroup, const std::string& aInviter, const std::string& aMessage) {
        (void)aGroup, (void)aInviter, (void)aMessage;
    }
    // `aReason`: QVGroupLeaveReasonBeRemoved or QVGroupLeaveReasonDestroyed.
    virtual void didLeaveGroup(Group aGroup, int32_t aReason) { (void)aGroup, (void)aReason; }
    virtual void joinGroupRequestDidReceive(Group aGroup, const std::string& aUsername, const std::string& aReason) {
        (void)aGroup, (void)aUsername, (void)aReason;
    }
    virtual void joinGroupRequestDidApprove(Group aGroup) { (void)aGroup; }
    // Identifies the group by id, because the core's rejection event supplies no group object.
    virtual void joinGroupRequestDidDecline(const std::string& aGroupId, const std::string& aReason) {
        (void)aGroupId, (void)aReason;
    }
    // Null core entries are already left out, and the list may be empty.
    virtual void groupListDidUpdate(const Groups& aGroupList) { (void)aGroupList; }
    // The one expiry value covers every name in the list and is passed on exactly as the core gave
    // it.
    virtual void groupMuteListDidUpdateAddedMutedMembersMuteExpire(Group aGroup, const Names& aMutedMembers,
                                                                   int64_t aMuteExpire) {
        (void)aGroup, (void)aMutedMembers, (void)aMuteExpire;
    }
    // Empty names are filtered out after the bridge has checked the list, so `aMutedMembers`
    // itself can arrive empty.
    virtual void groupMuteListDidUpdateRemovedMutedMembers(Group aGroup, const Names& aMutedMembers) {
        (void)aGroup, (void)aMutedMembers;
    }
    virtual void groupAdminListDidUpdateAddedAdmin(Group aGroup, const std::string& aAdmin) {
        (void)aGroup, (void)aAdmin;
    }
    virtual void groupAdminListDidUpdateRemovedAdmin(Group aGroup, const std::string& aAdmin) {
        (void)aGroup, (void)aAdmin;
    }
    virtual void groupOwnerDidUpdate(Group aGroup, const std::string& aNewOwner, const std::string& aOldOwner) {
        (void)aGroup, (void)aNewOwner, (void)aOldOwner;
    }
    virtual void userDidJoinGroup(Group aGroup, const std::string& aUsername) { (void)aGroup, (void)aUsername; }
    virtual void userDidLeaveGroup(Group aGroup, const std::string& aUsername) { (void)aGroup, (void)aUsername; }
    // None when the announcement was emptied.
    virtual void groupAnnouncementDidUpdate(Group aGroup, const std::optional<std::string>& aAnnouncement) {
        (void)aGroup, (void)aAnnouncement;
    }
    virtual void groupFileListDidUpdateAddedSharedFile(Group aGroup, std::shared_ptr<QVGroupSharedFile> aSharedFile) {
        (void)aGroup, (void)aSharedFile;
    }
    virtual void groupFileListDidUpdateRemovedSharedFile(Group aGroup, const std::string& aFileId) {
        (void)aGroup, (void)aFileId;
    }

    // Older names.
    virtual void didReceiveGroupInvitation(const std::string& aGroupId, const std::string& aInviter,
                                           const std::string& aMessage) {
        (void)aGroupId, (void)aInviter, (void)aMessage;
    }
    virtual void didReceiveAcceptedGroupInvitation(Group aGroup, const std::string& aInvitee) {
        (void)aGroup, (void)aInvitee;
    }
    virtual void didReceiveDeclinedGroupInvitation(Group aGroup, const std::string& aInvitee,
                                                   const std::string& aReason) {
        (void)aGroup, (void)aInvitee, (void)aReason;
    }
    virtual void didJoinedGroup(Group aGroup, const std::string& aInviter, const std::string& aMessage) {
        (void)aGroup, (void)aInviter, (void)aMessage;
    }
    // Receives the mapped reason, 0 or 2, just as didLeaveGroup does.
    virtual void didReceiveLeavedGroup(Group aGroup, int32_t aReason) { (void)aGroup, (void)aReason; }
    virtual void didReceiveJoinGroupApplication(Group aGroup, const std::string& aApplicant,
                                                const std::string& aReason) {
        (void)aGroup, (void)aApplicant, (void)aReason;
    }
    virtual void didReceiveAcceptedJoinGroup(Group aGroup) { (void)aGroup; }
    virtual void didReceiveDeclinedJoinGroup(const std::string& aGroupId, const std::string& aReason) {
        (void)aGroupId, (void)aReason;
    }
    // Posted after groupListDidUpdate, so on a serial queue the current name runs first.
    virtual void didUpdateGroupList(const Groups& aGroupList) { (void)aGroupList; }
};
