#pragma once
// The managers of the chat, group, chat-room, contact, push and call subsystems, in two layers:
//
// - QV...ManagerInterface (and QVGroupManagerListener): what the application receives. These carry
//   the operations and events of each manager; each subsystem grows its interface when it lands.
//   Nothing of the core's own wiring is on them.
// - QVCore...Manager: what the core client builds (through the manager factory, qvmanagerfactory.h),
//   owns and drives: the application-facing interface, the life cycle (onInit after each
//   successful login, onDestroy at each logout and before a login that follows a session ended by
//   force), the connection events where the manager listens to them, and the core-only wiring.
//
// A subsystem that lands implements its QVCore...Manager and arrives through the factory without
// any change to the core client.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/core/qvconnectionlistener.h"
#include "src/core/qvmanagerbase.h"
#include "src/core/qvmultidevicescallbackinterface.h"

namespace quorvel {

class QVChatroom;
class QVError;
class QVGroup;
class QVMucSharedFile;

// --- what the application receives ---

// Receives the group manager's events, on the session's callback thread; the chat manager is one.
// Every event has an empty body, so a listener overrides only what it needs.
class QVGroupManagerListener {
public:
    using GroupPtr = std::shared_ptr<QVGroup>;
    using Names = std::vector<std::string>;

    virtual ~QVGroupManagerListener() = default;

    virtual void onReceiveInviteFromGroup(std::string groupId, const std::string& inviter, const std::string& message) {
        (void)groupId, (void)inviter, (void)message;
    }
    virtual void onReceiveInviteAcceptionFromGroup(GroupPtr group, const std::string& invitee) {
        (void)group, (void)invitee;
    }
    virtual void onReceiveInviteDeclineFromGroup(GroupPtr group, const std::string& invitee,
                                                 const std::string& reason) {
        (void)group, (void)invitee, (void)reason;
    }
    virtual void onAutoAcceptInvitationFromGroup(GroupPtr group, const std::string& inviter,
                                                 const std::string& message) {
        (void)group, (void)inviter, (void)message;
    }
    // `reason`: the group model's leave reason (0 kicked, 1 destroyed, 2 kicked as an offline user).
    virtual void onLeaveGroup(GroupPtr group, int32_t reason) { (void)group, (void)reason; }
    virtual void onReceiveJoinGroupApplication(GroupPtr group, const std::string& applicant,
                                               const std::string& reason) {
        (void)group, (void)applicant, (void)reason;
    }
    virtual void onReceiveAcceptionFromGroup(GroupPtr group) { (void)group; }
    virtual void onReceiveRejectionFromGroup(const std::string& groupId, const std::string& reason) {
        (void)groupId, (void)reason;
    }
    virtual void onUpdateMyGroupList(const std::vector<GroupPtr>& groups) { (void)groups; }
    virtual void onAddMutesFromGroup(GroupPtr group, const Names& mutes, int64_t muteExpire) {
        (void)group, (void)mutes, (void)muteExpire;
    }
    virtual void onRemoveMutesFromGroup(GroupPtr group, const Names& mutes) { (void)group, (void)mutes; }
    virtual void onAddAdminFromGroup(GroupPtr group, const std::string& admin) { (void)group, (void)admin; }
    virtual void onRemoveAdminFromGroup(GroupPtr group, const std::string& admin) { (void)group, (void)admin; }
    virtual void onAssignOwnerFromGroup(GroupPtr group, const std::string& newOwner, const std::string& oldOwner) {
        (void)group, (void)newOwner, (void)oldOwner;
    }
    virtual void onMemberJoinedGroup(GroupPtr group, const std::string& member) { (void)group, (void)member; }
    virtual void onMemberLeftGroup(GroupPtr group, const std::string& member) { (void)group, (void)member; }
    virtual void onUpdateAnnouncementFromGroup(GroupPtr group, const std::string& announcement) {
        (void)group, (void)announcement;
    }
    virtual void onUploadSharedFileFromGroup(GroupPtr group, std::shared_ptr<QVMucSharedFile> sharedFile) {
        (void)group, (void)sharedFile;
    }
    virtual void onDeleteSharedFileFromGroup(GroupPtr group, const std::string& fileId) {
        (void)group, (void)fileId;
    }
};

// Receives the contact manager's events, on the session's callback thread. Every event has an
// empty body, so a listener overrides only what it needs; `user` is the other user's name.
class QVContactListener {
public:
    virtual ~QVContactListener() = default;

    virtual void onContactAdded(const std::string& user) { (void)user; }
    virtual void onContactDeleted(const std::string& user) { (void)user; }
    virtual void onContactInvited(const std::string& user, std::string& message) { (void)user, (void)message; }
    virtual void onContactAgreed(const std::string& user) { (void)user; }
    virtual void onContactRefused(const std::string& user) { (void)user; }
};

// The chat manager.
class QVChatManagerInterface {
public:
    virtual ~QVChatManagerInterface() = default;
    // Removes the conversation (and with `isRemoveMessages` its messages) from memory and the
    // database.
    virtual void removeConversation(const std::string& conversationId, bool isRemoveMessages) = 0;
};

// The group manager.
class QVGroupManagerInterface {
public:
    virtual ~QVGroupManagerInterface() = default;
    virtual void addListener(QVGroupManagerListener* listener) = 0;
    virtual void removeListener(QVGroupManagerListener* listener) = 0;
    // What the chat manager asks when a message arrives for a group it does not know. The bodies
    // here are those of a manager that knows no group: no joined groups, no specification.
    // The groups the user belongs to.
    virtual std::vector<std::shared_ptr<QVGroup>> allMyGroups(QVError& error) {
        (void)error;
        return {};
    }
    // The group's details from the server (blocking); null when none came.
    virtual std::shared_ptr<QVGroup> fetchGroupSpecification(const std::string& groupId, QVError& error,
                                                             bool fetchMembers) {
        (void)groupId, (void)error, (void)fetchMembers;
        return nullptr;
    }
    // Adds a group to the joined groups.
    virtual void insertMyGroup(std::shared_ptr<QVGroup> group) { (void)group; }
};

// The chat-room manager.
class QVChatroomManagerInterface {
public:
    virtual ~QVChatroomManagerInterface() = default;
};

// The contact manager: the contact list and the blacklist of the logged-in user. Every operation
// reports failure in `error` (a caller passes a record with code 0); the changes block until the
// server confirms them.
class QVContactManagerInterface {
public:
    using Names = std::vector<std::string>;

    virtual ~QVContactManagerInterface() = default;

    virtual void registerContactListener(QVContactListener* listener) = 0;
    virtual void removeContactListener(QVContactListener* listener) = 0;
    virtual Names allContacts(QVError& error) = 0;
    virtual Names getContactsFromServer(QVError& error) = 0;
    virtual Names getContactsFromDB(QVError& error) = 0;
    virtual void inviteContact(const std::string& user, const std::string& message, QVError& error) = 0;
    virtual void deleteContact(const std::string& user, QVError& error, bool keepConversation) = 0;
    virtual void acceptInvitation(const std::string& user, QVError& error) = 0;
    virtual void declineInvitation(const std::string& user, QVError& error) = 0;
    virtual Names blacklist(QVError& error) = 0;
    virtual Names getBlackListFromServer(QVError& error) = 0;
    virtual Names getBlackListFromDB(QVError& error) = 0;
    virtual void saveBlackList(const Names& names, QVError& error) = 0;
    virtual void addToBlackList(const std::string& user, bool both, QVError& error) = 0;
    virtual void removeFromBlackList(const std::string& user, QVError& error) = 0;
    // This user's other logged-in devices, each as "user/resource".
    virtual Names getSelfIdsOnOtherPlatform(QVError& error) = 0;
};

// The push-settings manager.
class QVPushManagerInterface {
public:
    virtual ~QVPushManagerInterface() = default;
};

// --- what the core client builds and drives ---

// The chat manager: a connection listener of the session manager and a listener of the group
// manager.
class QVCoreChatManager : public QVChatManagerInterface,
                          public QVGroupManagerListener,
                          public QVManagerBase,
                          public QVConnectionListener {
public:
    ~QVCoreChatManager() override = default;
    // The group manager, given once at start-up.
    virtual void setGroupManager(QVGroupManagerInterface* groupManager) = 0;
    // Every new list of joined chat rooms, as the chat-room manager reports it.
    virtual void onUpdateMyChatroomList(const std::vector<std::shared_ptr<QVChatroom>>& chatrooms) = 0;
};

// The group manager: a connection listener of the session manager.
class QVCoreGroupManager : public QVGroupManagerInterface, public QVManagerBase, public QVConnectionListener {
public:
    ~QVCoreGroupManager() override = default;
    // Where group operations made on the user's other devices go (the core client).
    virtual void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) = 0;
};

// The chat-room manager: a connection listener of the session manager.
class QVCoreChatroomManager : public QVChatroomManagerInterface, public QVManagerBase, public QVConnectionListener {
public:
    using ChatroomListCallback = std::function<void(const std::vector<std::shared_ptr<QVChatroom>>&)>;

    ~QVCoreChatroomManager() override = default;
    // Called with the new list of joined chat rooms whenever the manager updates it; an empty
    // function stops the reports.
    virtual void setChatroomListUpdateCallback(ChatroomListCallback callback) = 0;
};

// The contact manager (not a connection listener of the core client).
class QVCoreContactManager : public QVContactManagerInterface, public QVManagerBase {
public:
    ~QVCoreContactManager() override = default;
    // Where contact operations made on the user's other devices go (the core client).
    virtual void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) = 0;
};

// The push-settings manager.
class QVCorePushManager : public QVPushManagerInterface, public QVManagerBase {
public:
    ~QVCorePushManager() override = default;
};

class QVCallConferenceListener;
class QVCallManagerListener;
class QVCallRtcProxyInterface;
class QVCallSession;
class QVError;
struct QVCallConfigs;
namespace qvcall {
enum Type : int32_t;
enum EndReason : int32_t;
enum StreamControlType : int32_t;
}  // namespace qvcall
enum QVMediaRestOp : int32_t;

// The call manager: what the call API calls. The types are those of the
// call signalling core (src/call/qvcallinterfaces.h, src/call/qvcalltypes.h).
class QVCallManagerInterface {
public:
    virtual ~QVCallManagerInterface() = default;

    virtual void addListener(QVCallManagerListener* listener) = 0;
    virtual void removeListener(QVCallManagerListener* listener) = 0;
    virtual void clearListeners() = 0;
    // A null proxy stops every media action.
    virtual void setRtcProxy(QVCallRtcProxyInterface* proxy) = 0;
    virtual void setCallConfigs(std::shared_ptr<QVCallConfigs> configs) = 0;
    virtual std::shared_ptr<QVCallConfigs> getCallConfigs() = 0;
    virtual std::shared_ptr<QVCallSession> asyncMakeCall(const std::string& remoteName, qvcall::Type type,
                                                         const std::string& ext, QVError& error) = 0;
    virtual void asyncAnswerCall(const std::string& callId, QVError& error) = 0;
    virtual void asyncEndCall(const std::string& callId, qvcall::EndReason reason) = 0;
    virtual void updateCall(const std::string& callId, qvcall::StreamControlType type, QVError& error) = 0;
    virtual void forceEndAllCall() = 0;
    virtual void setCallConferenceListener(QVCallConferenceListener* listener) = 0;
    virtual void removeCallConferenceListener() = 0;
    virtual std::string confCreatorGetTicketFromServer(std::string& conferenceId, std::string& password,
                                                       QVError& error) = 0;
    virtual std::string confMemberGetTicketFromServer(const std::string& conferenceId, const std::string& password,
                                                      QVError& error) = 0;
    virtual void inviteUserToJoinConference(const std::string& conferenceId, const std::string& userName,
                                            const std::string& password, const std::string& ext,
                                            QVError& error) = 0;
    virtual std::string requestMediaFromServer(QVMediaRestOp op, const std::string& body, QVError& error) = 0;
};

// The call manager, created on first use.
class QVCoreCallManager : public QVCallManagerInterface, public QVManagerBase {
public:
    ~QVCoreCallManager() override = default;
};

}  // namespace quorvel
