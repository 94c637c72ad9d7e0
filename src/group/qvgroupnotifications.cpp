// The group manager's share of the chat link: MUC notifications of other users' group operations
// and the echoes of the user's own, the operations made on the user's other devices, and the
// listener events they raise.

#include <rapidjson/document.h>

#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvgroupmanager.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvrestkeys.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

using Operation = protocol::MUCBody::Operation;

std::vector<std::string> userNames(const std::vector<protocol::JID*>& jids) {
    std::vector<std::string> names;
    names.reserve(jids.size());
    for (const protocol::JID* jid : jids) {
        if (jid) names.push_back(jid->userName());
    }
    return names;
}

}  // namespace

// --- notifications ---

bool QVGroupManager::handleMUCOperation(const protocol::MUCBody& body) {
    if (body.isChatroom()) return false;
    const std::string groupId = body.mucJid().userName();
    const std::string actor = body.from().userName();
    const std::string& reason = body.reason();
    const int operation = body.operation();
    const std::string me = loginUser();

    if (!actor.empty() && actor == me) {
        // The echo of this device's own operation.
        if (body.status() && body.status()->statusCode() != 0) return false;
        if (operation < 0 || operation > Operation::DIRECT_JOINED) return false;
        switch (operation) {
            case Operation::CREATE:
            case Operation::JOIN:
            case Operation::INVITE_ACCEPT: {
                if (groupId.empty() || joinedGroupById(groupId)) return true;
                GroupPtr group = groupWithId(groupId);
                {
                    QVMucPrivate* record = group->mucPrivate();
                    std::lock_guard<std::recursive_mutex> g(record->mutex());
                    if (operation == Operation::CREATE) {
                        record->setOwner(me);
                        record->setMemberType(QVMuc::MEMBER_TYPE_OWNER);
                    } else if (record->memberType() < 0) {
                        record->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
                    }
                }
                insertMyGroup(group);
                return true;
            }
            case Operation::DESTROY:
            case Operation::LEAVE:
                removeMyGroup(groupId);
                return true;
            case Operation::DIRECT_JOINED:
                if (!groupId.empty()) callbackDirectJoinedGroup(groupId, actor, reason);
                return true;
            default:
                return true;
        }
    }

    const std::vector<std::string> targets = userNames(body.tos());
    switch (operation) {
        case Operation::DESTROY:
            callbackLeaveGroup(groupId, QVMuc::LEAVE_REASON_DESTROYED);
            break;
        case Operation::APPLY:
            if (!groupId.empty()) callbackApplyToJoinGroup(groupId, actor, reason);
            break;
        case Operation::APPLY_ACCEPT:
            if (!groupId.empty() && joinedGroupById(groupId)) {
                QVLog::getInstance()->getLogStream() << "group already in mMyGroup: " << "  groupId:" << groupId;
            } else {
                callbackAcceptionFromGroup(groupId);
            }
            break;
        case Operation::APPLY_DECLINE:
            callbackRejectionFromGroup(groupId, reason);
            break;
        case Operation::INVITE: {
            if (groupId.empty()) break;
            auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
            if (configs && configs->isAutoAcceptGroupInvitation.load()) {
                callbackAutoAcceptInvite(groupId, actor, reason);
            } else {
                callbackInviteToJoinGroup(groupId, actor, reason);
            }
            break;
        }
        case Operation::INVITE_ACCEPT:
            if (!groupId.empty()) callbackInviteAcception(groupId, actor);
            break;
        case Operation::INVITE_DECLINE:
            if (!groupId.empty()) callbackInviteDecline(groupId, actor, reason);
            break;
        case Operation::KICK: {
            const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
            for (const auto& target : targets) {
                if (target == user) {
                    callbackLeaveGroup(groupId, QVMuc::LEAVE_REASON_KICKED);
                    break;
                }
            }
            break;
        }
        case Operation::PRESENCE:
            callbackMemberJoin(groupId, actor);
            break;
        case Operation::ABSENCE:
            callbackMemberLeave(groupId, actor);
            break;
        case Operation::DIRECT_JOINED:
            if (groupId.empty()) break;
            if (joinedGroupById(groupId)) {
                QVLog::getInstance()->getLogStream() << "group already in mMyGroup: " << "  groupId:" << groupId;
            } else {
                callbackDirectJoinedGroup(groupId, actor, reason);
            }
            break;
        case Operation::ASSIGN_OWNER:
            if (!targets.empty()) callbackAssignOwner(groupId, targets.front(), actor);
            break;
        case Operation::ADD_ADMIN:
            if (!targets.empty()) callbackAddAdmin(groupId, targets.front());
            break;
        case Operation::REMOVE_ADMIN:
            if (!targets.empty()) callbackRemoveAdmin(groupId, targets.front());
            break;
        case Operation::ADD_MUTE:
            callbackAddMutes(groupId, targets, kGroupNotifiedMuteExpiryMs);
            break;
        case Operation::REMOVE_MUTE:
            callbackRemoveMutes(groupId, targets);
            break;
        case Operation::UPDATE_ANNOUNCEMENT:
            callbackUpdateAnnouncement(groupId, reason);
            break;
        case Operation::DELETE_ANNOUNCEMENT:
            callbackUpdateAnnouncement(groupId, std::string());
            break;
        case Operation::UPLOAD_FILE:
            callbackAddShareFile(groupId, reason);
            break;
        case Operation::DELETE_FILE:
            callbackDeleteShareFile(groupId, reason);
            break;
        default:
            break;
    }
    return true;
}

QVGroupManager::GroupPtr QVGroupManager::getGroupWithSpecification(const std::string& groupId) {
    if (GroupPtr joined = joinedGroupById(groupId)) return joined;
    QVError error;
    return fetchGroupSpecification(groupId, error, false);
}

std::shared_ptr<QVMucSharedFile> QVGroupManager::sharedFileFromJsonString(const std::string& json) {
    rapidjson::Document doc;
    if (!mucjson::parse(doc, json)) return nullptr;
    std::string id;
    std::string name;
    std::string owner;
    uint64_t created = 0;
    uint64_t size = 0;
    const rapidjson::Value* data = mucjson::member(doc, ATTR_DATA);
    if (data && data->IsObject()) {
        mucjson::readString(*data, ATTR_SHARE_FILE_ID, id);
        mucjson::readString(*data, ATTR_SHARE_FILE_NAME, name);
        mucjson::readString(*data, ATTR_SHARE_FILE_OWNER, owner);
        mucjson::readUint64(*data, ATTR_SHARE_FILE_CREATE, created);
        mucjson::readUint64(*data, ATTR_SHARE_FILE_SIZE, size);
    }
    if (id.empty() || name.empty() || owner.empty() || created == 0) return nullptr;
    return std::make_shared<QVMucSharedFile>(id, name, owner, created, size);
}

// --- notification tasks (callback thread) ---

void QVGroupManager::callbackDirectJoinedGroup(const std::string& groupId, const std::string& inviter,
                                               const std::string& message) {
    postTask([this, groupId, inviter, message] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        fanOut([&](QVGroupManagerListener* l) { l->onAutoAcceptInvitationFromGroup(group, inviter, message); });
    });
}

void QVGroupManager::callbackInviteToJoinGroup(const std::string& groupId, const std::string& inviter,
                                               const std::string& message) {
    postTask([this, groupId, inviter, message] {
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveInviteFromGroup(groupId, inviter, message); });
    });
}

void QVGroupManager::callbackAutoAcceptInvite(const std::string& groupId, const std::string& inviter,
                                              const std::string& message) {
    postTask([this, groupId, inviter, message] {
        QVError error;
        GroupPtr group = acceptInvitationFromGroup(groupId, inviter, error);
        if (error.mErrorCode != QVError::EM_NO_ERROR || !group) return;
        fanOut([&](QVGroupManagerListener* l) { l->onAutoAcceptInvitationFromGroup(group, inviter, message); });
    });
}

void QVGroupManager::callbackInviteAcception(const std::string& groupId, const std::string& invitee) {
    postTask([this, groupId, invitee] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        group->mucPrivate()->addMember(invitee, true);
        storeGroup(group);
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveInviteAcceptionFromGroup(group, invitee); });
    });
}

void QVGroupManager::callbackInviteDecline(const std::string& groupId, const std::string& invitee,
                                           const std::string& reason) {
    postTask([this, groupId, invitee, reason] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveInviteDeclineFromGroup(group, invitee, reason); });
    });
}

void QVGroupManager::callbackApplyToJoinGroup(const std::string& groupId, const std::string& applicant,
                                              const std::string& reason) {
    postTask([this, groupId, applicant, reason] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveJoinGroupApplication(group, applicant, reason); });
    });
}

void QVGroupManager::callbackAcceptionFromGroup(const std::string& groupId) {
    postTask([this, groupId] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveAcceptionFromGroup(group); });
    });
}

void QVGroupManager::callbackRejectionFromGroup(const std::string& groupId, const std::string& reason) {
    postTask([this, groupId, reason] {
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveRejectionFromGroup(groupId, reason); });
    });
}

void QVGroupManager::callbackLeaveGroup(const std::string& groupId, QVMuc::QVMucLeaveReason reason) {
    postTask([this, groupId, reason] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        removeMyGroup(group->groupId());
        fanOut([&](QVGroupManagerListener* l) { l->onLeaveGroup(group, reason); });
    });
}

void QVGroupManager::callbackMemberJoin(const std::string& groupId, const std::string& member) {
    postTask([this, groupId, member] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        group->mucPrivate()->addMember(member, true);
        fanOut([&](QVGroupManagerListener* l) { l->onMemberJoinedGroup(group, member); });
    });
}

void QVGroupManager::callbackMemberLeave(const std::string& groupId, const std::string& member) {
    postTask([this, groupId, member] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        group->mucPrivate()->removeOccupant(member);
        fanOut([&](QVGroupManagerListener* l) { l->onMemberLeftGroup(group, member); });
    });
}

void QVGroupManager::callbackAssignOwner(const std::string& groupId, const std::string& newOwner,
                                         const std::string& oldOwner) {
    postTask([this, groupId, newOwner, oldOwner] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        const std::string me = loginUser();
        {
            QVMucPrivate* record = group->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(record->mutex());
            record->setOwner(newOwner);
            record->addMember(oldOwner, true);
            record->removeOccupant(newOwner);
            if (newOwner == me) {
                record->setMemberType(QVMuc::MEMBER_TYPE_OWNER);
            } else if (record->memberType() == QVMuc::MEMBER_TYPE_OWNER) {
                // Ownership passed from the login user to someone else: a plain member now.
                record->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
            }
        }
        storeGroup(group);
        fanOut([&](QVGroupManagerListener* l) { l->onAssignOwnerFromGroup(group, newOwner, oldOwner); });
    });
}

void QVGroupManager::callbackAddAdmin(const std::string& groupId, const std::string& admin) {
    postTask([this, groupId, admin] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        {
            QVMucPrivate* record = group->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(record->mutex());
            record->addAdmin(admin, true);
            record->removeMember(admin);
            if (admin == loginUser()) record->setMemberType(QVMuc::MEMBER_TYPE_ADMIN);
        }
        storeGroup(group);
        fanOut([&](QVGroupManagerListener* l) { l->onAddAdminFromGroup(group, admin); });
    });
}

void QVGroupManager::callbackRemoveAdmin(const std::string& groupId, const std::string& admin) {
    postTask([this, groupId, admin] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        {
            QVMucPrivate* record = group->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(record->mutex());
            record->removeAdmin(admin);
            record->addMember(admin, true);
            if (admin == loginUser()) record->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
        }
        storeGroup(group);
        fanOut([&](QVGroupManagerListener* l) { l->onRemoveAdminFromGroup(group, admin); });
    });
}

void QVGroupManager::callbackAddMutes(const std::string& groupId, const Names& names, long long expiry) {
    postTask([this, groupId, names, expiry] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        std::vector<QVMucMute> mutes;
        for (const auto& name : names) mutes.emplace_back(name, static_cast<int64_t>(expiry));
        group->mucPrivate()->addMutes(mutes, true);
        fanOut([&](QVGroupManagerListener* l) { l->onAddMutesFromGroup(group, names, static_cast<int64_t>(expiry)); });
    });
}

void QVGroupManager::callbackRemoveMutes(const std::string& groupId, const Names& names) {
    postTask([this, groupId, names] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        for (const auto& name : names) group->mucPrivate()->removeMute(name);
        fanOut([&](QVGroupManagerListener* l) { l->onRemoveMutesFromGroup(group, names); });
    });
}

void QVGroupManager::callbackUpdateAnnouncement(const std::string& groupId, const std::string& announcement) {
    postTask([this, groupId, announcement] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        group->mucPrivate()->setAnnouncement(announcement);
        fanOut([&](QVGroupManagerListener* l) { l->onUpdateAnnouncementFromGroup(group, announcement); });
    });
}

void QVGroupManager::callbackAddShareFile(const std::string& groupId, const std::string& json) {
    postTask([this, groupId, json] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        auto file = sharedFileFromJsonString(json);
        if (!file) return;
        group->mucPrivate()->addSharedFile(file);
        fanOut([&](QVGroupManagerListener* l) { l->onUploadSharedFileFromGroup(group, file); });
    });
}

void QVGroupManager::callbackDeleteShareFile(const std::string& groupId, const std::string& fileId) {
    postTask([this, groupId, fileId] {
        GroupPtr group = getGroupWithSpecification(groupId);
        if (!group) return;
        group->mucPrivate()->removeSharedFile(fileId);
        fanOut([&](QVGroupManagerListener* l) { l->onDeleteSharedFileFromGroup(group, fileId); });
    });
}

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
        GroupPtr group = groupWithId(groupId);
        std::lock_guard<std::recursive_mutex> g(mMultiDevicesMutex);
        if (mCallbackThread) {
            postTask([this, group, code, groupId, targets] { fileGroupFromOtherDevice(group, code, groupId, targets); });
        }
        return true;
    }

    GroupPtr group = joinedGroupById(groupId);
    QVMucPrivate* record = group ? group->mucPrivate() : nullptr;
    switch (op) {
        case Operation::DESTROY:
        case Operation::LEAVE: {
            const bool wasJoined = mMyGroup.erase(groupId) > 0;
            if (mDatabase) mDatabase->removeGroup(groupId, false);
            const bool removeMessages = deleteMessagesWhenExitGroup();
            if (removeMessages && mChatManager) mChatManager->removeConversation(groupId, true);
            // The chat manager learns its joined groups from this event only.
            if (wasJoined) callbackMyGroupListUpdate();
            break;
        }
        case Operation::APPLY_ACCEPT:
            if (record) {
                record->addMembers(targets, true);
                storeGroup(group);
            }
            break;
        case Operation::KICK:
            if (record) {
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                for (const auto& name : targets) {
                    record->removeAdmin(name);
                    record->removeMember(name);
                    record->removeMute(name);
                    record->removeBan(name);
                }
            }
            storeGroup(group);
            break;
        case Operation::BAN:
            if (record) {
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                record->addBans(targets, true);
                for (const auto& name : targets) {
                    record->removeMember(name);
                    record->removeAdmin(name);
                }
            }
            storeGroup(group);
            break;
        case Operation::ALLOW:
            if (record) {
                for (const auto& name : targets) record->removeBan(name);
            }
            storeGroup(group);
            break;
        case Operation::BLOCK:
        case Operation::UNBLOCK:
            if (record) record->setMessageBlocked(op == Operation::BLOCK);
            break;
        case Operation::ASSIGN_OWNER:
            if (record && targets.size() == 1) {
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                record->setOwner(targets.front());
                record->removeMember(targets.front());
                record->removeAdmin(targets.front());
                record->addMember(user, true);
                // Handed on from another device: the user is a plain member here too.
                record->setMemberType(targets.front() == user ? QVMuc::MEMBER_TYPE_OWNER : QVMuc::MEMBER_TYPE_MEMBER);
            }
            storeGroup(group);
            break;
        case Operation::ADD_ADMIN:
            if (record) {
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                for (const auto& name : targets) {
                    record->removeMember(name);
                    record->addAdmin(name, true);
                }
            }
            storeGroup(group);
            break;
        case Operation::REMOVE_ADMIN:
            if (record) {
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                record->addMembers(targets, true);
                for (const auto& name : targets) record->removeAdmin(name);
            }
            storeGroup(group);
            break;
        case Operation::ADD_MUTE:
            if (record) {
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                for (const auto& name : targets) record->addMute({name, kGroupOtherDeviceMuteExpiryMs});
            }
            storeGroup(group);
            break;
        case Operation::REMOVE_MUTE:
            if (record) {
                for (const auto& name : targets) record->removeMute(name);
            }
            storeGroup(group);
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
                                              const Names& targets) {
    QVError ignored;
    mMucManager->fetchMucSpecification(group->mucPrivate(), ignored);
    {
        QVMucPrivate* record = group->mucPrivate();
        {
            std::lock_guard<std::recursive_mutex> g(record->mutex());
            if (record->memberType() < 0) {
                record->setMemberType(code == multiDevicesCode(Operation::CREATE) ? QVMuc::MEMBER_TYPE_OWNER
                                                                                  : QVMuc::MEMBER_TYPE_MEMBER);
            }
            if (code == multiDevicesCode(Operation::CREATE) && record->owner().empty()) record->setOwner(loginUser());
        }
        const bool filed = mMyGroup.insert(groupId, group);
        if (mDatabase) mDatabase->insertGroup(group);
        // The chat manager learns its joined groups from this event only.
        if (filed) callbackMyGroupListUpdate();
    }
    std::lock_guard<std::recursive_mutex> g(mMultiDevicesMutex);
    if (mMultiDevicesCallback) mMultiDevicesCallback->onGroupMultiDevicesCallback(code, groupId, targets);
}

}  // namespace quorvel
