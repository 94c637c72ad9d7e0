/*
 * Translates group events from the core into calls on the application's delegates. A handler takes
 * the multicast delegate, drops the event if a required group, id or name is absent, converts the
 * core values to public ones and passes them to `send`, which queues the calls and returns. Events
 * that have an older name are sent twice from the same converted values, the current name first.
 * Apart from the multicast delegate and the group maker, the handlers share no state, so they need
 * no order among themselves.
 */
#include "api/GroupManager/QVGroupManagerListener.h"

#include "api/Helper/QVMucSeam.h"
#include "api/Helper/QVMucShapes.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"

namespace qvsdk {

using Delegate = QVGroupManagerDelegate;

namespace {

// Names in core order without the empty ones.
std::vector<std::string> nonEmpty(const std::vector<std::string>& names) { return muc::nonEmptyNames(names); }

// Core text goes through this one conversion before it reaches a delegate; lists of names go
// through nonEmpty instead.
std::string text(const std::string& value) { return QVStringUtil::stdToNSString(value); }

// The core reports 0 (removed) and 1 (destroyed); the application sees 0 and 2.
int32_t leaveReason(int32_t coreReason) {
    // Anything but 0 counts as destroyed: core 0 gives 0, core 1 gives 2, and an unexpected 5
    // would also give 2.
    return coreReason == 0 ? QVGroupLeaveReasonBeRemoved : QVGroupLeaveReasonDestroyed;
}

}  // namespace

// Without a maker the group is built over the core group alone. A maker's result is forwarded
// unchecked, so a null it returns would reach the delegates.
std::shared_ptr<QVGroup> QVGroupManagerListener::makeGroup(const GroupPtr& group) const {
    return groupMaker_ ? groupMaker_(group) : QVMucSeam::groupWithCoreImpl(group);
}

// There is no core group to wrap here, so the id is the one thing the event cannot do without; an
// empty inviter or message does not stop it.
void QVGroupManagerListener::onReceiveInviteFromGroup(std::string groupId, const std::string& inviter,
                                                      const std::string& message) {
    auto multicast = multicastDelegate();
    if (!multicast || groupId.empty()) return;
    // Converted once so that both sends carry identical text. Each queued task then copies the
    // strings, so these locals may go out of scope before any delegate runs.
    const std::string id = text(groupId), from = text(inviter), note = text(message);
    multicast->send(&Delegate::groupInvitationDidReceive, id, from, note);
    // Each send takes its own snapshot of the delegates, so one added between the two calls
    // receives only the older name.
    multicast->send(&Delegate::didReceiveGroupInvitation, id, from, note);
}

void QVGroupManagerListener::onReceiveInviteAcceptionFromGroup(GroupPtr group, const std::string& invitee) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    // Built once and shared by both sends, so a delegate that implements both names sees the same
    // QVGroup object.
    auto api = makeGroup(group);
    const std::string who = text(invitee);
    multicast->send(&Delegate::groupInvitationDidAccept, api, who);
    multicast->send(&Delegate::didReceiveAcceptedGroupInvitation, api, who);
}

void QVGroupManagerListener::onReceiveInviteDeclineFromGroup(GroupPtr group, const std::string& invitee,
                                                             const std::string& reason) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    auto api = makeGroup(group);
    const std::string who = text(invitee), why = text(reason);
    multicast->send(&Delegate::groupInvitationDidDecline, api, who, why);
    multicast->send(&Delegate::didReceiveDeclinedGroupInvitation, api, who, why);
}

// Reported as a join rather than as an accepted invitation: the delegates get didJoinGroup, with
// the inviter as the second argument.
void QVGroupManagerListener::onAutoAcceptInvitationFromGroup(GroupPtr group, const std::string& inviter,
                                                             const std::string& message) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    auto api = makeGroup(group);
    const std::string from = text(inviter), note = text(message);
    multicast->send(&Delegate::didJoinGroup, api, from, note);
    multicast->send(&Delegate::didJoinedGroup, api, from, note);
}

void QVGroupManagerListener::onLeaveGroup(GroupPtr group, int32_t reason) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    auto api = makeGroup(group);
    // Mapped once, before either send, so that the core's 1 never reaches a delegate under one
    // name while the other gets 2.
    const int32_t mapped = leaveReason(reason);
    multicast->send(&Delegate::didLeaveGroup, api, mapped);
    multicast->send(&Delegate::didReceiveLeavedGroup, api, mapped);
}

void QVGroupManagerListener::onReceiveJoinGroupApplication(GroupPtr group, const std::string& applicant,
                                                           const std::string& reason) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    auto api = makeGroup(group);
    const std::string who = text(applicant), why = text(reason);
    multicast->send(&Delegate::joinGroupRequestDidReceive, api, who, why);
    multicast->send(&Delegate::didReceiveJoinGroupApplication, api, who, why);
}

// The counterpart of the rejection below. This one has a group to wrap and therefore requires it
// to be non-null.
void QVGroupManagerListener::onReceiveAcceptionFromGroup(GroupPtr group) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    auto api = makeGroup(group);
    multicast->send(&Delegate::joinGroupRequestDidApprove, api);
    multicast->send(&Delegate::didReceiveAcceptedJoinGroup, api);
}

// Works from the id alone, like the invitation handler; an empty reason is still delivered.
void QVGroupManagerListener::onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason) {
    auto multicast = multicastDelegate();
    if (!multicast || groupId.empty()) return;
    const std::string id = text(groupId), why = text(reason);
    multicast->send(&Delegate::joinGroupRequestDidDecline, id, why);
    multicast->send(&Delegate::didReceiveDeclinedJoinGroup, id, why);
}

void QVGroupManagerListener::onUpdateMyGroupList(const std::vector<GroupPtr>& groups) {
    auto multicast = multicastDelegate();
    // Only the multicast delegate is checked, since an empty vector is a meaningful event here.
    if (!multicast) return;
    Delegate::Groups list;
    list.reserve(groups.size());
    for (const auto& group : groups) {
        // Null entries are skipped and the order of the rest is kept: three entries with a null in
        // the middle give a list of two.
        if (group) list.push_back(makeGroup(group));
    }
    // Sent also when empty: the application learns that it is in no group any more.
    multicast->send(&Delegate::groupListDidUpdate, list);
    // Both sends copy the vector, but the copies share the QVGroup objects made above.
    multicast->send(&Delegate::didUpdateGroupList, list);
}

void QVGroupManagerListener::onAddMutesFromGroup(GroupPtr group, const Names& mutes, int64_t muteExpire) {
    auto multicast = multicastDelegate();
    // The check looks at the list as the core sent it, before empty names are filtered. A list of
    // "a" and "" is delivered as just "a", while a list holding only "" still produces an event,
    // with no names.
    if (!multicast || !group || mutes.empty()) return;
    // This event has a single name, so the group and the names are built directly in the call
    // instead of being kept for a second send.
    multicast->send(&Delegate::groupMuteListDidUpdateAddedMutedMembersMuteExpire, makeGroup(group),
                    nonEmpty(mutes), muteExpire);
}

void QVGroupManagerListener::onRemoveMutesFromGroup(GroupPtr group, const Names& mutes) {
    auto multicast = multicastDelegate();
    if (!multicast || !group || mutes.empty()) return;
    multicast->send(&Delegate::groupMuteListDidUpdateRemovedMutedMembers, makeGroup(group),
                    nonEmpty(mutes));
}

void QVGroupManagerListener::onAddAdminFromGroup(GroupPtr group, const std::string& admin) {
    auto multicast = multicastDelegate();
    // A nameless change would tell the application nothing, so unlike the invitation handlers this
    // one requires the name as well as the group.
    if (!multicast || !group || admin.empty()) return;
    multicast->send(&Delegate::groupAdminListDidUpdateAddedAdmin, makeGroup(group), text(admin));
}

void QVGroupManagerListener::onRemoveAdminFromGroup(GroupPtr group, const std::string& admin) {
    auto multicast = multicastDelegate();
    if (!multicast || !group || admin.empty()) return;
    multicast->send(&Delegate::groupAdminListDidUpdateRemovedAdmin, makeGroup(group), text(admin));
}

void QVGroupManagerListener::onAssignOwnerFromGroup(GroupPtr group, const std::string& newOwner,
                                                    const std::string& oldOwner) {
    auto multicast = multicastDelegate();
    // Both owners must be named; a change that reports only the new owner is not delivered.
    if (!multicast || !group || newOwner.empty() || oldOwner.empty()) return;
    multicast->send(&Delegate::groupOwnerDidUpdate, makeGroup(group), text(newOwner),
                    text(oldOwner));
}

void QVGroupManagerListener::onMemberJoinedGroup(GroupPtr group, const std::string& member) {
    auto multicast = multicastDelegate();
    if (!multicast || !group || member.empty()) return;
    multicast->send(&Delegate::userDidJoinGroup, makeGroup(group), text(member));
}

// Concerns another member named by the core; the user's own departure arrives through
// onLeaveGroup, with a reason.
void QVGroupManagerListener::onMemberLeftGroup(GroupPtr group, const std::string& member) {
    auto multicast = multicastDelegate();
    if (!multicast || !group || member.empty()) return;
    multicast->send(&Delegate::userDidLeaveGroup, makeGroup(group), text(member));
}

void QVGroupManagerListener::onUpdateAnnouncementFromGroup(GroupPtr group, const std::string& announcement) {
    auto multicast = multicastDelegate();
    if (!multicast || !group) return;
    std::optional<std::string> value;
    // An empty announcement leaves `value` unset but is still sent, so delegates can tell that the
    // text was cleared.
    if (!announcement.empty()) value = text(announcement);
    multicast->send(&Delegate::groupAnnouncementDidUpdate, makeGroup(group), value);
}

void QVGroupManagerListener::onUploadSharedFileFromGroup(GroupPtr group,
                                                         std::shared_ptr<quorvel::QVMucSharedFile> file) {
    auto multicast = multicastDelegate();
    // The file is checked before it is moved into the public wrapper below, and must not be used
    // in this function after that.
    if (!multicast || !group || !file) return;
    multicast->send(&Delegate::groupFileListDidUpdateAddedSharedFile, makeGroup(group),
                    QVMucSeam::fileWithSharedFilePtr(std::move(file)));
}

// A deleted file is reported by id alone, so an empty id would leave the delegate unable to tell
// which file went.
void QVGroupManagerListener::onDeleteSharedFileFromGroup(GroupPtr group, const std::string& fileId) {
    auto multicast = multicastDelegate();
    if (!multicast || !group || fileId.empty()) return;
    multicast->send(&Delegate::groupFileListDidUpdateRemovedSharedFile, makeGroup(group),
                    text(fileId));
}

}  // namespace qvsdk
