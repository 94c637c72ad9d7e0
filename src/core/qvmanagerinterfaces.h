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
#include <utility>
#include <vector>

#include "src/core/qvconnectionlistener.h"
#include "src/core/qvmanagerbase.h"
#include "src/core/qvmultidevicescallbackinterface.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/runtime/qvresult.h"

namespace quorvel {

class QVBaseObject;
class QVCallback;
class QVChatManagerListener;
class QVChatroom;
class QVChatroomManagerListener;
class QVEncryptProviderInterface;
class QVError;
class QVGroup;
class QVMucSetting;
class QVMucSharedFile;
class QVPushConfigs;
template <class T>
class QVCursorResultRaw;
template <class T>
class QVPageResultRaw;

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

// The chat manager: what the messaging interface of the application calls.
class QVChatManagerInterface {
public:
    using MessagePtr = std::shared_ptr<QVMessage>;
    using MessageList = std::vector<MessagePtr>;
    using ConversationList = std::vector<std::shared_ptr<QVConversation>>;

    virtual ~QVChatManagerInterface() = default;

    // Files the message (conversation, database row, in-flight pool) and queues its send; the
    // outcome arrives through the message's callback or the listeners.
    virtual void sendMessage(MessagePtr message) = 0;
    // Queues a read receipt for a received one-to-one message.
    virtual void sendReadAckForMessage(MessagePtr message) = 0;
    // Withdraws a message the user sent; blocks until the server's verdict.
    virtual void recallMessage(MessagePtr message, QVError& error) = 0;
    // Sends a message again that failed before; it is not filed in its conversation again.
    virtual void resendMessage(MessagePtr message) = 0;
    // What storeBeforeLogin did with a message.
    enum class StoreBeforeLogin {
        // Its row is in the user's database.
        STORED,
        // Not stored by this call, and left to the send once the login has returned: a command, a
        // message the send refuses, a row of its id stored already, the user's database closed
        // by the end of the login (which ends the send), or the start-up's open still under way
        // past its bound (the row is stored once the file is open).
        LEFT,
        // The database could not store it: another process held the file's lock past the wait, a
        // write failed, or the start-up could not open the file. The send ends with the database
        // error, as a send whose row cannot be written does after the login.
        FAILED,
    };
    // While the automatic login of `user` runs, before the core has its login: stores a message to
    // send (its conversation and its row, delivering) in the user's database, open already, so
    // that it outlives an exit before that login returns; sendMessage files it once the login has
    // returned.
    virtual StoreBeforeLogin storeBeforeLogin(MessagePtr, const std::string& /*user*/) {
        return StoreBeforeLogin::LEFT;
    }
    // A message storeBeforeLogin stored that ended without going out (its status reads failed):
    // its row says so, while the user's database is open.
    virtual void failStoredBeforeLogin(MessagePtr, const std::string& /*user*/) {}
    // Queue a download when automatic transfer is on; otherwise nothing happens. `callback` is
    // this request's own: it hears this download's outcome and nothing else (none: the
    // listeners hear it).
    virtual void downloadMessageThumbnail(MessagePtr message, std::shared_ptr<QVCallback> callback) = 0;
    virtual void downloadMessageAttachments(MessagePtr message, std::shared_ptr<QVCallback> callback) = 0;
    // Removes the conversation (and with `isRemoveMessages` its messages) from memory and the
    // database.
    virtual void removeConversation(const std::string& conversationId, bool isRemoveMessages) = 0;
    virtual void removeConversations(const ConversationList& conversations, bool isRemoveMessages) = 0;
    // The conversation of the id, made when `createIfNotExist`; else null when there is none.
    virtual std::shared_ptr<QVConversation> conversationWithType(const std::string& conversationId,
                                                                 QVConversation::QVConversationType type,
                                                                 bool createIfNotExist) = 0;
    // The conversations in memory. `failure`, when given, receives the store's error text when
    // the list had to be read from the store and could not be read whole (a damaged file).
    virtual ConversationList getConversations(std::string* failure = nullptr) = 0;
    virtual ConversationList loadAllConversationsFromDB() = 0;
    // Listeners are kept by pointer until removed; the caller owns them.
    virtual void addListener(QVChatManagerListener* listener) = 0;
    virtual void removeListener(QVChatManagerListener* listener) = 0;
    virtual void clearListeners() = 0;
    virtual void setEncryptProvider(QVEncryptProviderInterface* provider) = 0;
    virtual QVEncryptProviderInterface* getEncryptProvider(bool create) = 0;
    virtual bool insertMessages(const MessageList& messages) = 0;
    // One page of the conversation's server history, older than `startMsgId` (the newest when
    // empty), oldest first; the cursor names where the next page starts, empty at the end.
    virtual std::shared_ptr<QVCursorResultRaw<MessagePtr>> fetchHistoryMessages(
        const std::string& conversationId, QVConversation::QVConversationType type, QVError& error, int pageSize,
        const std::string& startMsgId) = 0;
    // The stored message of that id.
    virtual MessagePtr getMessage(const std::string& msgId) = 0;
    virtual void updateParticipant(const std::string& from, const std::string& to) = 0;
    // Uploads the log bundle; null on success.
    virtual std::shared_ptr<QVError> uploadLog() = 0;
};

// The group manager. Every operation runs on the caller's thread and blocks it for its REST
// exchange; errors land in the QVError (601 already joined, 602 not a member, 603 not allowed,
// 604 member limit, 605 not a public group, 600 empty id, 201 not logged in, 300 no connection).
class QVGroupManagerInterface {
public:
    using GroupPtr = std::shared_ptr<QVGroup>;
    using GroupList = std::vector<GroupPtr>;
    using Names = std::vector<std::string>;
    using ObjectCursorResult = QVCursorResultRaw<std::shared_ptr<QVBaseObject>>;
    using ObjectPageResult = QVPageResultRaw<std::shared_ptr<QVBaseObject>>;
    using NameCursorResult = QVCursorResultRaw<std::string>;
    using Mute = std::pair<std::string, int64_t>;  // user name, expiry in ms
    using SharedFilePtr = std::shared_ptr<QVMucSharedFile>;

    virtual ~QVGroupManagerInterface() = default;
    virtual void addListener(QVGroupManagerListener* listener) = 0;
    virtual void removeListener(QVGroupManagerListener* listener) = 0;
    virtual void clearListeners() = 0;

    // --- the group cache and the lists ---
    // The one live object of the id (never null).
    virtual GroupPtr groupWithId(const std::string& groupId) = 0;
    virtual GroupList allMyGroups(QVError& error) = 0;
    virtual GroupList loadAllMyGroupsFromDB() = 0;
    virtual GroupList fetchAllMyGroups(QVError& error) = 0;
    virtual GroupList fetchAllMyGroupsWithPage(int pageNum, int pageSize, QVError& error) = 0;
    virtual std::shared_ptr<ObjectCursorResult> fetchPublicGroupsWithCursor(const std::string& cursor, int pageSize,
                                                                            QVError& error) = 0;
    virtual std::shared_ptr<ObjectPageResult> fetchPublicGroupsWithPage(int pageNum, int pageSize,
                                                                        QVError& error) = 0;

    // --- operations ---
    virtual GroupPtr createGroup(const std::string& subject, const std::string& description, const std::string& message,
                                 const QVMucSetting& setting, const Names& members, QVError& error) = 0;
    virtual GroupPtr joinPublicGroup(const std::string& groupId, QVError& error) = 0;
    virtual GroupPtr applyJoinPublicGroup(const std::string& groupId, const std::string& nickname,
                                          const std::string& message, QVError& error) = 0;
    virtual void leaveGroup(const std::string& groupId, QVError& error) = 0;
    virtual void destroyGroup(const std::string& groupId, QVError& error) = 0;
    virtual GroupPtr addGroupMembers(const std::string& groupId, const Names& members, const std::string& message,
                                     QVError& error) = 0;
    virtual GroupPtr removeGroupMembers(const std::string& groupId, const Names& members, QVError& error) = 0;
    virtual GroupPtr blockGroupMembers(const std::string& groupId, const Names& members, QVError& error,
                                       const std::string& reason) = 0;
    virtual GroupPtr unblockGroupMembers(const std::string& groupId, const Names& members, QVError& error) = 0;
    virtual GroupPtr changeGroupSubject(const std::string& groupId, const std::string& subject, QVError& error) = 0;
    virtual GroupPtr changeGroupDescription(const std::string& groupId, const std::string& description,
                                            QVError& error) = 0;
    virtual GroupPtr changeGroupExtension(const std::string& groupId, const std::string& extension,
                                          QVError& error) = 0;
    virtual GroupPtr fetchGroupSpecification(const std::string& groupId, QVError& error, bool fetchMembers) = 0;
    virtual std::shared_ptr<NameCursorResult> fetchGroupMembers(const std::string& groupId, const std::string& cursor,
                                                                int pageSize, QVError& error) = 0;
    virtual Names fetchGroupBans(const std::string& groupId, int pageNum, int pageSize, QVError& error) = 0;
    virtual GroupPtr searchPublicGroup(const std::string& groupId, QVError& error) = 0;
    virtual GroupPtr blockGroupMessage(const std::string& groupId, QVError& error) = 0;
    virtual GroupPtr unblockGroupMessage(const std::string& groupId, QVError& error) = 0;
    virtual GroupPtr acceptJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                                QVError& error) = 0;
    virtual GroupPtr declineJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                                 const std::string& reason, QVError& error) = 0;
    virtual GroupPtr acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                               QVError& error) = 0;
    virtual void declineInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                            const std::string& reason, QVError& error) = 0;
    virtual GroupPtr transferGroupOwner(const std::string& groupId, const std::string& newOwner, QVError& error) = 0;
    virtual GroupPtr addGroupAdmin(const std::string& groupId, const std::string& admin, QVError& error) = 0;
    virtual GroupPtr removeGroupAdmin(const std::string& groupId, const std::string& admin, QVError& error) = 0;
    virtual GroupPtr muteGroupMembers(const std::string& groupId, const Names& members, int64_t muteMilliseconds,
                                      QVError& error) = 0;
    virtual GroupPtr unmuteGroupMembers(const std::string& groupId, const Names& members, QVError& error) = 0;
    virtual std::vector<Mute> fetchGroupMutes(const std::string& groupId, int pageNum, int pageSize,
                                              QVError& error) = 0;
    // Progress, success and failure reach `callback` on the session's callback thread; the call
    // returns when the transfer has ended.
    virtual SharedFilePtr uploadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                                std::shared_ptr<QVCallback> callback, QVError& error) = 0;
    virtual std::vector<SharedFilePtr> fetchGroupSharedFiles(const std::string& groupId, int pageNum, int pageSize,
                                                             QVError& error) = 0;
    virtual GroupPtr downloadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                             const std::string& fileId, std::shared_ptr<QVCallback> callback,
                                             QVError& error) = 0;
    virtual GroupPtr deleteGroupSharedFile(const std::string& groupId, const std::string& fileId, QVError& error) = 0;
    virtual std::string fetchGroupAnnouncement(const std::string& groupId, QVError& error) = 0;
    virtual GroupPtr updateGroupAnnouncement(const std::string& groupId, const std::string& announcement,
                                             QVError& error) = 0;

    // Files a group the user belongs to (the receive pipeline's use): cache, row and list event.
    virtual void insertMyGroup(GroupPtr group) = 0;
    // The receive pipeline's lookup of a group it does not know, without blocking the caller:
    // `done` runs on the session's callback thread with the group, filed, when the user is a
    // member, and with null otherwise (never when the session ends first).
    virtual void findJoinedGroup(const std::string& groupId, std::function<void(GroupPtr)> done) = 0;
};

// The chat-room manager. Every operation runs on the caller's thread and blocks it for its REST
// requests; operations that return a room return it together with the error, so the caller looks
// at the error first.
class QVChatroomManagerInterface {
public:
    using ChatroomPtr = std::shared_ptr<QVChatroom>;
    using Names = std::vector<std::string>;
    using Mute = std::pair<std::string, int64_t>;  // user name, mute expiry in ms since the epoch

    virtual ~QVChatroomManagerInterface() = default;

    virtual void addListener(QVChatroomManagerListener* listener) = 0;
    virtual void removeListener(QVChatroomManagerListener* listener) = 0;
    virtual void clearListeners() = 0;
    // The one live room object of the id (a new empty one when none is alive); never null.
    virtual ChatroomPtr chatroomWithId(const std::string& chatroomId) = 0;
    virtual std::vector<ChatroomPtr> fetchAllChatrooms(QVError& error) = 0;
    virtual ChatroomPtr createChatroom(const std::string& subject, const std::string& description,
                                       const std::string& welcomeMessage, const QVMucSetting& setting,
                                       const Names& members, QVError& error) = 0;
    virtual void destroyChatroom(const std::string& chatroomId, QVError& error) = 0;
    virtual ChatroomPtr changeChatroomSubject(const std::string& chatroomId, const std::string& subject,
                                              QVError& error) = 0;
    virtual ChatroomPtr changeChatroomDescription(const std::string& chatroomId, const std::string& description,
                                                  QVError& error) = 0;
    virtual ChatroomPtr changeChatroomExtension(const std::string& chatroomId, const std::string& extension,
                                                QVError& error) = 0;
    virtual ChatroomPtr fetchChatroomSpecification(const std::string& chatroomId, QVError& error,
                                                   bool fetchMembers) = 0;
    virtual std::shared_ptr<QVCursorResultRaw<std::string>> fetchChatroomMembers(const std::string& chatroomId,
                                                                                 const std::string& cursor,
                                                                                 int pageSize, QVError& error) = 0;
    virtual ChatroomPtr joinChatroom(const std::string& chatroomId, QVError& error) = 0;
    virtual void leaveChatroom(const std::string& chatroomId, QVError& error) = 0;
    virtual std::shared_ptr<QVCursorResultRaw<ChatroomPtr>> fetchChatroomsWithCursor(const std::string& cursor,
                                                                                     int pageSize,
                                                                                     QVError& error) = 0;
    virtual std::shared_ptr<QVPageResultRaw<ChatroomPtr>> fetchChatroomsWithPage(int pageNumber, int pageSize,
                                                                                 QVError& error) = 0;
    // The joined room of the id, or null; no request.
    virtual ChatroomPtr joinedChatroomById(const std::string& chatroomId) = 0;
    virtual ChatroomPtr transferChatroomOwner(const std::string& chatroomId, const std::string& newOwner,
                                              QVError& error) = 0;
    virtual ChatroomPtr addChatroomAdmin(const std::string& chatroomId, const std::string& admin,
                                         QVError& error) = 0;
    virtual ChatroomPtr removeChatroomAdmin(const std::string& chatroomId, const std::string& admin,
                                            QVError& error) = 0;
    virtual ChatroomPtr muteChatroomMembers(const std::string& chatroomId, const Names& members,
                                            int64_t muteMilliseconds, QVError& error) = 0;
    virtual ChatroomPtr unmuteChatroomMembers(const std::string& chatroomId, const Names& members,
                                              QVError& error) = 0;
    virtual std::vector<Mute> fetchChatroomMutes(const std::string& chatroomId, int pageNumber, int pageSize,
                                                 QVError& error) = 0;
    virtual ChatroomPtr removeChatroomMembers(const std::string& chatroomId, const Names& members,
                                              QVError& error) = 0;
    virtual ChatroomPtr blockChatroomMembers(const std::string& chatroomId, const Names& members,
                                             QVError& error) = 0;
    virtual ChatroomPtr unblockChatroomMembers(const std::string& chatroomId, const Names& members,
                                               QVError& error) = 0;
    virtual Names fetchChatroomBans(const std::string& chatroomId, int pageNumber, int pageSize,
                                    QVError& error) = 0;
    virtual std::string fetchChatroomAnnouncement(const std::string& chatroomId, QVError& error) = 0;
    virtual ChatroomPtr updateChatroomAnnouncement(const std::string& chatroomId, const std::string& announcement,
                                                   QVError& error) = 0;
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

// The push-settings manager. Every operation but getPushConfigs is a blocking REST exchange on
// the caller's thread.
class QVPushManagerInterface {
public:
    virtual ~QVPushManagerInterface() = default;

    // The settings record of the last successful read or change (may be null).
    virtual std::shared_ptr<QVPushConfigs> getPushConfigs() = 0;
    virtual std::shared_ptr<QVPushConfigs> getUserConfigsFromServer(QVError& error) = 0;
    virtual void updateUserConfigsWithoutIgnoredGroupIds(std::shared_ptr<QVPushConfigs> configs, QVError& error) = 0;
    virtual void bindUserDeviceToken(const std::string& deviceToken, const std::string& notifierName,
                                     QVError& error) = 0;
    virtual void updateDeviceInformation(const std::string& model, const std::string& token, QVError& error) = 0;
    virtual void ignoreGroupPush(const std::string& groupId, bool ignore, QVError& error) = 0;
    virtual void ignoreGroupsPush(const std::vector<std::string>& groupIds, bool ignore, QVError& error) = 0;
    virtual void updatePushNickName(const std::string& nickname, QVError& error) = 0;
    // `style`: the record's display style; `status`: 0 all day, 1 custom hours, 2 off.
    virtual void updatePushDisplayStyle(int32_t style, QVError& error) = 0;
    virtual void updatePushNoDisturbing(int32_t style, int32_t status, int startHour, int endHour,
                                        QVError& error) = 0;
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
    // True while the call with that id is the current call (an id that is no call is refused).
    virtual bool isCurrentCall(const std::string& callId) = 0;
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
