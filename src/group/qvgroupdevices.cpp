// The group operations the user made on other devices, as the chat link reports them: applied to
// the joined groups, and reported through the multi-device callback on the callback thread.

#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvgroupmanager.h"
#include "src/group/qvmucnotices.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

using Operation = protocol::MUCBody::Operation;

Logstream logLine() { return QVLog::getInstance()->getLogStream(); }

// The names of the targets, empty ones dropped.
std::vector<std::string> userNames(const std::vector<protocol::JID*>& jids) {
    std::vector<std::string> names;
    names.reserve(jids.size());
    for (const protocol::JID* jid : jids) {
        if (jid && !jid->userName().empty()) names.push_back(jid->userName());
    }
    return names;
}

}  // namespace

// --- other devices ---

int QVGroupManager::multiDevicesCode(int operation) {
    if (operation >= Operation::CREATE && operation <= Operation::KICK) return 10 + operation;
    switch (operation) {
        case Operation::BAN:
            return 21;
        case Operation::ALLOW:
            return 22;
        case Operation::BLOCK:
            return 23;
        case Operation::UNBLOCK:
            return 24;
        case Operation::ASSIGN_OWNER:
            return 25;
        case Operation::ADD_ADMIN:
            return 26;
        case Operation::REMOVE_ADMIN:
            return 27;
        case Operation::ADD_MUTE:
            return 28;
        case Operation::REMOVE_MUTE:
            return 29;
        default:
            return -1;
    }
}

bool QVGroupManager::handleMultiDevicesGroupEvent(protocol::MUCBody::Operation operation, const std::string& groupId,
                                                  const std::vector<protocol::JID*>& jids, bool isChatroom) {
    // Chat rooms belong to the chat-room manager; filing one here would make it a group.
    if (isChatroom) return false;
    const Names targets = userNames(jids);
    const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
    int op = operation;
    if (op == Operation::APPLY_ACCEPT && !targets.empty() && targets.front() == user) op = Operation::JOIN;
    QVLog::getInstance()->getLogStream() << "handleMultiDevicesGroupEvent: " << op << "  groupId:" << groupId;
    const int code = multiDevicesCode(op);

    if (op == Operation::CREATE || op == Operation::JOIN || op == Operation::INVITE_ACCEPT) {
        if (groupId.empty()) return true;
        GroupPtr group = groupWithId(groupId);
        // The details come from the server, on the details queue, not the callback thread.
        postDetailsTask([this, group, code, groupId, targets, ticket = mGate.ticket()] {
            fileGroupFromOtherDevice(group, code, groupId, targets, ticket);
        });
        return true;
    }

    GroupPtr group = joinedGroupById(groupId);
    QVMucPrivate* record = group ? group->mucPrivate() : nullptr;
    switch (op) {
        case Operation::DESTROY:
        case Operation::LEAVE:
            // Only a group the user is in is left: the id of any other may name a one-to-one chat.
            // removeMyGroup reports the new list (the chat manager learns its groups from it).
            if (group) removeMyGroup(groupId);
            break;
        case Operation::APPLY_ACCEPT:
            if (record) {
                record->addMembers(targets, true);
                storeGroup(group);
            }
            break;
        case Operation::KICK:
            if (record) {
                {
                    std::lock_guard<std::recursive_mutex> g(record->mutex());
                    for (const auto& name : targets) {
                        record->removeAdmin(name);
                        record->removeMember(name);
                        record->removeMute(name);
                        record->removeBan(name);
                    }
                }
                storeGroup(group);
            }
            break;
        case Operation::BAN:
            if (record) {
                {
                    std::lock_guard<std::recursive_mutex> g(record->mutex());
                    record->addBans(targets, true);
                    for (const auto& name : targets) {
                        record->removeMember(name);
                        record->removeAdmin(name);
                    }
                }
                storeGroup(group);
            }
            break;
        case Operation::ALLOW:
            if (record) {
                for (const auto& name : targets) record->removeBan(name);
                storeGroup(group);
            }
            break;
        case Operation::BLOCK:
        case Operation::UNBLOCK:
            if (record) {
                record->setMessageBlocked(op == Operation::BLOCK);
                storeGroup(group);
            }
            break;
        case Operation::ASSIGN_OWNER:
            if (record && targets.size() == 1) {
                // Handed on from another device: the recorded owner becomes a member, the user a
                // plain member when it was the owner.
                mNotices.ownerChanged(record, targets.front(), user);
                storeGroup(group);
            }
            break;
        case Operation::ADD_ADMIN:
            if (record) {
                for (const auto& name : targets) mNotices.adminAdded(record, name, user);
                storeGroup(group);
            }
            break;
        case Operation::REMOVE_ADMIN:
            if (record) {
                for (const auto& name : targets) mNotices.adminRemoved(record, name, user);
                storeGroup(group);
            }
            break;
        case Operation::ADD_MUTE:
            if (record) {
                mNotices.mutesAdded(record, targets, kGroupOtherDeviceMuteExpiryMs);
                storeGroup(group);
            }
            break;
        case Operation::REMOVE_MUTE:
            if (record) {
                mNotices.mutesRemoved(record, targets);
                storeGroup(group);
            }
            break;
        default:
            break;
    }
    reportMultiDevices(code, groupId, targets);
    return true;
}

void QVGroupManager::reportMultiDevices(int code, const std::string& groupId, const Names& targets) {
    std::lock_guard<std::recursive_mutex> g(mMultiDevicesMutex);
    if (!mCallbackThread || !mMultiDevicesCallback) return;
    postTask([this, code, groupId, targets] {
        std::lock_guard<std::recursive_mutex> lock(mMultiDevicesMutex);
        if (mMultiDevicesCallback) mMultiDevicesCallback->onGroupMultiDevicesCallback(code, groupId, targets);
    });
}

void QVGroupManager::fileGroupFromOtherDevice(const GroupPtr& group, int code, const std::string& groupId,
                                              const Names& targets, const Ticket& ticket) {
    QVError error;
    mMucManager->fetchMucSpecification(group->mucPrivate(), error);
    if (!sameLogin(ticket, error)) return;
    if (error.mErrorCode != QVError::EM_NO_ERROR) {
        // Without its details a group is not filed: the next list fetch brings it.
        logLine() << "QVGroupManager: the details of " << groupId << " from another device failed ("
                  << error.mErrorCode << "); not filed";
    } else {
        QVMucPrivate* record = group->mucPrivate();
        {
            std::lock_guard<std::recursive_mutex> g(record->mutex());
            if (record->memberType() < 0) {
                record->setMemberType(code == multiDevicesCode(Operation::CREATE) ? QVMuc::MEMBER_TYPE_OWNER
                                                                                  : QVMuc::MEMBER_TYPE_MEMBER);
            }
            if (code == multiDevicesCode(Operation::CREATE) && record->owner().empty()) record->setOwner(loginUser());
        }
        bool filed = false;
        {
            std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
            filed = mMyGroup.insert(groupId, group);
            if (filed) noteJoinFiled(groupId);
        }
        if (mDatabase) mDatabase->insertGroup(group);
        // The chat manager learns its joined groups from this event only.
        if (filed) callbackMyGroupListUpdate();
    }
    reportMultiDevices(code, groupId, targets);
}

}  // namespace quorvel
