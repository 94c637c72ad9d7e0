#pragma once
// The bridge from the core's group events to the application's group delegates. It converts on
// the core's callback thread (a new QVGroup over the same core group per event) and hands each
// event to the multicast delegate, which posts it to every delegate on its own queue.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/GroupManager/QVGroupManagerDelegate.h"
#include "api/Helper/MulticastDelegate/QVDelegateFanOut.h"
#include "platform/dispatch.h"
#include "src/core/qvmanagerinterfaces.h"

namespace qvsdk {

class QVGroupManagerListener : public quorvel::QVGroupManagerListener,
                               public QVDelegateFanOut<QVGroupManagerDelegate> {
public:
    QVGroupManagerListener() = default;
    ~QVGroupManagerListener() override = default;

    void onReceiveInviteFromGroup(std::string groupId, const std::string& inviter,
                                  const std::string& message) override;
    void onReceiveInviteAcceptionFromGroup(GroupPtr group, const std::string& invitee) override;
    void onReceiveInviteDeclineFromGroup(GroupPtr group, const std::string& invitee,
                                         const std::string& reason) override;
    void onAutoAcceptInvitationFromGroup(GroupPtr group, const std::string& inviter,
                                         const std::string& message) override;
    void onLeaveGroup(GroupPtr group, int32_t reason) override;
    void onReceiveJoinGroupApplication(GroupPtr group, const std::string& applicant,
                                       const std::string& reason) override;
    void onReceiveAcceptionFromGroup(GroupPtr group) override;
    void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason) override;
    void onUpdateMyGroupList(const std::vector<GroupPtr>& groups) override;
    void onAddMutesFromGroup(GroupPtr group, const Names& mutes, int64_t muteExpire) override;
    void onRemoveMutesFromGroup(GroupPtr group, const Names& mutes) override;
    void onAddAdminFromGroup(GroupPtr group, const std::string& admin) override;
    void onRemoveAdminFromGroup(GroupPtr group, const std::string& admin) override;
    void onAssignOwnerFromGroup(GroupPtr group, const std::string& newOwner, const std::string& oldOwner) override;
    void onMemberJoinedGroup(GroupPtr group, const std::string& member) override;
    void onMemberLeftGroup(GroupPtr group, const std::string& member) override;
    void onUpdateAnnouncementFromGroup(GroupPtr group, const std::string& announcement) override;
    void onUploadSharedFileFromGroup(GroupPtr group, std::shared_ptr<quorvel::QVMucSharedFile> file) override;
    void onDeleteSharedFileFromGroup(GroupPtr group, const std::string& fileId) override;

    using GroupMaker = std::function<std::shared_ptr<QVGroup>(const GroupPtr&)>;
    // How the bridge makes the application's group objects (by default over the core group
    // alone); set before the bridge is registered with the core.
    void setGroupMaker(GroupMaker maker) { groupMaker_ = std::move(maker); }

private:
    std::shared_ptr<QVGroup> makeGroup(const GroupPtr& group) const;
    GroupMaker groupMaker_;
};

}  // namespace qvsdk
