/*
 * Renames the QVMuc readers in group terms and adds no state of its own. Each getter forwards to
 * the base, which locks for that one read, so two calls in a row may see different moments. To
 * read several values that belong together, take a copy first and query that.
 */
#pragma once
// The group face of QVMuc.

#include <memory>
#include <string>
#include <vector>

#include "src/muc/qvmuc.h"

namespace quorvel {

class QVGroup : public QVMuc {
public:
    // An empty group: role -1, no settings record, empty collections.
    explicit QVGroup(const std::string& groupId);
    // A snapshot of another group's state.
    explicit QVGroup(const QVMuc& other);
    ~QVGroup() override;

    std::string groupId() const { return mucId(); }
    std::string groupSubject() const { return mucSubject(); }
    std::string groupDescription() const { return mucDescription(); }
    std::string groupOwner() const { return mucOwner(); }
    // Hands out the live record, not a copy; it is null while the group has none.
    std::shared_ptr<QVMucSetting> groupSetting() const { return mucSetting(); }
    // Comes from the stored count, not from the size of groupMembers(), so the two can differ.
    int32_t groupMembersCount() const { return mucMembersCount(); }
    bool isPushEnabled() const { return isMucPushEnabled(); }
    bool isMessageBlocked() const { return isMucMessageBlocked(); }
    std::vector<std::string> groupMembers() const { return mucMembers(); }
    std::vector<std::string> groupBans() const { return mucBans(); }
    // The full admin set.
    std::vector<std::string> groupAdmins() const { return mucAdmins(); }
    std::vector<QVMucMute> groupMutes() const { return mucMutes(); }
    int32_t groupMemberType() const { return mucMemberType(); }
    std::vector<std::shared_ptr<QVMucSharedFile>> groupSharedFiles() const { return mucSharedFiles(); }
    std::string groupAnnouncement() const { return mucAnnouncement(); }
};

}  // namespace quorvel
