#pragma once
// A group manager for core tests that do not exercise groups: every operation fails with
// GENERAL_ERROR and yields nothing, so a test that reaches one by mistake sees it.

#include "src/core/qvmanagerinterfaces.h"
#include "src/muc/qvgroup.h"
#include "src/runtime/qverror.h"

namespace quorvel::test {

class GroupManagerStub : public QVCoreGroupManager {
public:
    GroupPtr groupWithId(const std::string&) override { return nullptr; }
    GroupList allMyGroups(QVError& e) override { return refuse(e), GroupList(); }
    GroupList loadAllMyGroupsFromDB() override { return {}; }
    GroupList fetchAllMyGroups(QVError& e) override { return refuse(e), GroupList(); }
    GroupList fetchAllMyGroupsWithPage(int, int, QVError& e) override { return refuse(e), GroupList(); }
    std::shared_ptr<ObjectCursorResult> fetchPublicGroupsWithCursor(const std::string&, int, QVError& e) override {
        return refuse(e), nullptr;
    }
    std::shared_ptr<ObjectPageResult> fetchPublicGroupsWithPage(int, int, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr createGroup(const std::string&, const std::string&, const std::string&, const QVMucSetting&, const Names&,
                         QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr joinPublicGroup(const std::string&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr applyJoinPublicGroup(const std::string&, const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    void leaveGroup(const std::string&, QVError& e) override { refuse(e); }
    void destroyGroup(const std::string&, QVError& e) override { refuse(e); }
    GroupPtr addGroupMembers(const std::string&, const Names&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr removeGroupMembers(const std::string&, const Names&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr blockGroupMembers(const std::string&, const Names&, QVError& e, const std::string&) override {
        return refuse(e), nullptr;
    }
    GroupPtr unblockGroupMembers(const std::string&, const Names&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr changeGroupSubject(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr changeGroupDescription(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr changeGroupExtension(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr fetchGroupSpecification(const std::string&, QVError& e, bool) override { return refuse(e), nullptr; }
    std::shared_ptr<NameCursorResult> fetchGroupMembers(const std::string&, const std::string&, int,
                                                        QVError& e) override {
        return refuse(e), nullptr;
    }
    Names fetchGroupBans(const std::string&, int, int, QVError& e) override { return refuse(e), Names(); }
    GroupPtr searchPublicGroup(const std::string&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr blockGroupMessage(const std::string&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr unblockGroupMessage(const std::string&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr acceptJoinGroupApplication(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr declineJoinGroupApplication(const std::string&, const std::string&, const std::string&,
                                         QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr acceptInvitationFromGroup(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    void declineInvitationFromGroup(const std::string&, const std::string&, const std::string&, QVError& e) override {
        refuse(e);
    }
    GroupPtr transferGroupOwner(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr addGroupAdmin(const std::string&, const std::string&, QVError& e) override { return refuse(e), nullptr; }
    GroupPtr removeGroupAdmin(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr muteGroupMembers(const std::string&, const Names&, int64_t, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr unmuteGroupMembers(const std::string&, const Names&, QVError& e) override { return refuse(e), nullptr; }
    std::vector<Mute> fetchGroupMutes(const std::string&, int, int, QVError& e) override {
        return refuse(e), std::vector<Mute>();
    }
    SharedFilePtr uploadGroupSharedFile(const std::string&, const std::string&, std::shared_ptr<QVCallback>,
                                        QVError& e) override {
        return refuse(e), nullptr;
    }
    std::vector<SharedFilePtr> fetchGroupSharedFiles(const std::string&, int, int, QVError& e) override {
        return refuse(e), std::vector<SharedFilePtr>();
    }
    GroupPtr downloadGroupSharedFile(const std::string&, const std::string&, const std::string&,
                                     std::shared_ptr<QVCallback>, QVError& e) override {
        return refuse(e), nullptr;
    }
    GroupPtr deleteGroupSharedFile(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    std::string fetchGroupAnnouncement(const std::string&, QVError& e) override { return refuse(e), std::string(); }
    GroupPtr updateGroupAnnouncement(const std::string&, const std::string&, QVError& e) override {
        return refuse(e), nullptr;
    }
    void insertMyGroup(GroupPtr) override {}
    // At once, through this stub's own details fetch and filing.
    void findJoinedGroup(const std::string& groupId, std::function<void(GroupPtr)> done) override {
        QVError error;
        GroupPtr group = fetchGroupSpecification(groupId, error, false);
        const bool member = group && error.mErrorCode == 0 && group->groupMemberType() != -1;
        if (member) insertMyGroup(group);
        if (done) done(member ? group : nullptr);
    }
    void clearListeners() override {}

private:
    static void refuse(QVError& error) { error.setErrorCode(QVError::GENERAL_ERROR, "no group manager in this test"); }
};

}  // namespace quorvel::test
