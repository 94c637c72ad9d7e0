#pragma once
// The group manager of the core.
//
// It keeps one live QVGroup per group id (mAllGroups, weak references) and the login user's joined
// groups (mMyGroup, strong references) in step with the database, runs the group operations over
// the group REST client, applies the MUC notifications of the chat link and the group operations
// made on the user's other devices, and reports group events to its listeners on the session's
// callback thread.
//
// Operations run on the caller's thread. A REST exchange or a queued task that ends after the
// session it began in (the session token of the core client, taken at onInit) touches neither the
// cache, the database nor a listener: an operation fails with 205.
//
// Notices (qvgroupnotifications.cpp) change only groups the user has joined; the details of a
// group the user is not in are fetched only for invitations, applications and acceptances, on
// the manager's own details queue, never on the session's callback thread. Operations made on the
// user's other devices are in qvgroupdevices.cpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/chatclient.h"
#include "protocol/handlers.h"
#include "platform/listenerset.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/core/qvsessiontoken.h"
#include "src/muc/qvgroup.h"
#include "src/muc/qvmuc.h"
#include "src/group/qvmucidentity.h"
#include "src/group/qvmucmanager.h"
#include "src/group/qvmucnotices.h"
#include "src/runtime/qvstlbase.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

class QVConfigManager;
class QVDatabase;
class QVSessionManager;

class QVGroupManager : public QVCoreGroupManager,
                       public protocol::MucEventHandler,
                       public QVMucCreator,
                       public protocol::MultiDevicesEventHandler {
public:
    QVGroupManager(std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
                   std::shared_ptr<QVDatabase> database, QVChatManagerInterface* chatManager);
    ~QVGroupManager() override;
    QVGroupManager(const QVGroupManager&) = delete;
    QVGroupManager& operator=(const QVGroupManager&) = delete;

    // --- listeners ---
    void addListener(QVGroupManagerListener* listener) override;
    void removeListener(QVGroupManagerListener* listener) override;
    void clearListeners() override;

    // --- cache and lists ---
    GroupPtr groupWithId(const std::string& groupId) override;
    GroupList allMyGroups(QVError& error) override;
    GroupList loadAllMyGroupsFromDB() override;
    GroupList fetchAllMyGroups(QVError& error) override;
    GroupList fetchAllMyGroupsWithPage(int pageNum, int pageSize, QVError& error) override;
    std::shared_ptr<ObjectCursorResult> fetchPublicGroupsWithCursor(const std::string& cursor, int pageSize,
                                                                    QVError& error) override;
    std::shared_ptr<ObjectPageResult> fetchPublicGroupsWithPage(int pageNum, int pageSize, QVError& error) override;

    // --- operations ---
    GroupPtr createGroup(const std::string& subject, const std::string& description, const std::string& message,
                         const QVMucSetting& setting, const Names& members, QVError& error) override;
    GroupPtr joinPublicGroup(const std::string& groupId, QVError& error) override;
    GroupPtr applyJoinPublicGroup(const std::string& groupId, const std::string& nickname, const std::string& message,
                                  QVError& error) override;
    void leaveGroup(const std::string& groupId, QVError& error) override;
    void destroyGroup(const std::string& groupId, QVError& error) override;
    GroupPtr addGroupMembers(const std::string& groupId, const Names& members, const std::string& message,
                             QVError& error) override;
    GroupPtr removeGroupMembers(const std::string& groupId, const Names& members, QVError& error) override;
    GroupPtr blockGroupMembers(const std::string& groupId, const Names& members, QVError& error,
                               const std::string& reason) override;
    GroupPtr unblockGroupMembers(const std::string& groupId, const Names& members, QVError& error) override;
    GroupPtr changeGroupSubject(const std::string& groupId, const std::string& subject, QVError& error) override;
    GroupPtr changeGroupDescription(const std::string& groupId, const std::string& description,
                                    QVError& error) override;
    GroupPtr changeGroupExtension(const std::string& groupId, const std::string& extension, QVError& error) override;
    GroupPtr fetchGroupSpecification(const std::string& groupId, QVError& error, bool fetchMembers) override;
    std::shared_ptr<NameCursorResult> fetchGroupMembers(const std::string& groupId, const std::string& cursor,
                                                        int pageSize, QVError& error) override;
    Names fetchGroupBans(const std::string& groupId, int pageNum, int pageSize, QVError& error) override;
    GroupPtr searchPublicGroup(const std::string& groupId, QVError& error) override;
    GroupPtr blockGroupMessage(const std::string& groupId, QVError& error) override;
    GroupPtr unblockGroupMessage(const std::string& groupId, QVError& error) override;
    GroupPtr acceptJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                        QVError& error) override;
    GroupPtr declineJoinGroupApplication(const std::string& groupId, const std::string& applicant,
                                         const std::string& reason, QVError& error) override;
    GroupPtr acceptInvitationFromGroup(const std::string& groupId, const std::string& inviter,
                                       QVError& error) override;
    void declineInvitationFromGroup(const std::string& groupId, const std::string& inviter, const std::string& reason,
                                    QVError& error) override;
    GroupPtr transferGroupOwner(const std::string& groupId, const std::string& newOwner, QVError& error) override;
    GroupPtr addGroupAdmin(const std::string& groupId, const std::string& admin, QVError& error) override;
    GroupPtr removeGroupAdmin(const std::string& groupId, const std::string& admin, QVError& error) override;
    GroupPtr muteGroupMembers(const std::string& groupId, const Names& members, int64_t muteMilliseconds,
                              QVError& error) override;
    GroupPtr unmuteGroupMembers(const std::string& groupId, const Names& members, QVError& error) override;
    std::vector<Mute> fetchGroupMutes(const std::string& groupId, int pageNum, int pageSize, QVError& error) override;
    SharedFilePtr uploadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                        std::shared_ptr<QVCallback> callback, QVError& error) override;
    std::vector<SharedFilePtr> fetchGroupSharedFiles(const std::string& groupId, int pageNum, int pageSize,
                                                     QVError& error) override;
    GroupPtr downloadGroupSharedFile(const std::string& groupId, const std::string& filePath,
                                     const std::string& fileId, std::shared_ptr<QVCallback> callback,
                                     QVError& error) override;
    GroupPtr deleteGroupSharedFile(const std::string& groupId, const std::string& fileId, QVError& error) override;
    std::string fetchGroupAnnouncement(const std::string& groupId, QVError& error) override;
    GroupPtr updateGroupAnnouncement(const std::string& groupId, const std::string& announcement,
                                     QVError& error) override;

    // --- life cycle, connection events, wiring ---
    // Login: takes the session token of the core client.
    void onLoginBegin() override;
    void onInit() override;
    // Logout: both caches emptied; the listeners stay. REST exchanges still running end with 205.
    void onDestroy() override;
    void onConnect() override {}
    void onDisconnect(std::shared_ptr<QVError> error) override { (void)error; }
    void setMultiDevicesCallback(QVMultiDevicesCallbackInterface* callback) override;
    std::shared_ptr<QVGroup> createGroupWithId(const std::string& groupId) override;

    // --- the chat link ---
    // A MUC item not made on another of the user's devices (connection worker).
    bool handleMUCOperation(const protocol::MUCBody& body) override;
    // A group operation the user made on another device (connection worker). Chat-room items
    // are not the group manager's: they are left to the chat-room manager.
    bool handleMultiDevicesGroupEvent(protocol::MUCBody::Operation operation, const std::string& groupId,
                                      const std::vector<protocol::JID*>& targets, bool isChatroom) override;
    std::string loginUser() const;

    // --- the joined-group cache ---
    GroupPtr joinedGroupById(const std::string& groupId);
    GroupPtr joinedGroup(const QVMucPrivate* record);
    void insertMyGroup(GroupPtr group) override;
    // On the details queue; `done` on the callback thread (dropped when the session ends first).
    void findJoinedGroup(const std::string& groupId, std::function<void(GroupPtr)> done) override;
    void removeMyGroup(const std::string& groupId);
    void updateMyGroups(const GroupList& groups);
    // `complete`: the list is the whole of the user's groups, and those it does not name are left;
    // otherwise the named ones are filed and the others stay.
    void updateMyGroups(const GroupList& groups, bool complete);
    // The same, for a fetch that began at `mark` (beginListFetch): joins filed since stay.
    void updateMyGroups(const GroupList& groups, bool complete, uint64_t mark);
    void clearReleasedGroups();
    void callbackMyGroupListUpdate();
    static std::shared_ptr<QVMucSharedFile> sharedFileFromJsonString(const std::string& json);
    // The names in order without the login user and without repetitions.
    Names removeLoginUserAndDuplicate(const Names& names) const;

    // The checks every operation starts with.
    GroupPtr getValidJoinedGroupById(const std::string& groupId, QVError& error);
    GroupPtr getValidNotJoinedGroupById(const std::string& groupId, QVError& error);

    // Report code of a group operation made on another device.
    static int multiDevicesCode(int operation);
    QVMucManager* mucManager() const { return mMucManager.get(); }
    // The queue that fetches the details a notice needs (tests wait on it).
    QVTaskQueue::QVTaskQueueThread& detailsThread() { return *mDetailsThread; }
    // Objects in the one-object-per-id map (tests and diagnostics).
    size_t identityCount() const { return mAllGroups.size(); }
    // Tests: runs once, at the next load of the joined groups from the store, between the store's
    // read and the filing of what it read. Set and cleared while nothing loads.
    void setLoadHookForTesting(std::function<void()> hook) { mLoadHook = std::move(hook); }

private:
    // Tasks on the callback thread run only while the manager lives; the destructor waits for a
    // running one.
    struct Life {
        std::shared_mutex lock;
        bool alive = true;
    };

    using Ticket = QVSessionGate::Ticket;
    // Queues `task` on the callback thread; it is dropped when the session has ended by then.
    void postTask(std::function<void()> task);
    // Queues `task` on the details queue, under the same rule.
    void postDetailsTask(std::function<void()> task);
    // Work the library does by itself for the user that needs the login to stand (accepting an
    // invitation, checking a notice with the server): read during the first sync, before the
    // login has returned, it is held and queued on the details queue once the login stands
    // (onInit); held work of a login that ended goes with it.
    void postDetailsTaskOnceLoggedIn(std::function<void()> task);
    // Calls `event` on each listener (removal waits for a running call on another thread).
    void fanOut(const std::function<void(QVGroupManagerListener*)>& event);
    // True while the session of `ticket` lasts; otherwise sets 205.
    bool sameLogin(const Ticket& ticket, QVError& error) const;
    bool deleteMessagesWhenExitGroup() const;
    // Deletes the conversation `groupId` with its messages when it is a group conversation (an
    // id may also name a one-to-one chat or a chat room).
    void removeGroupConversation(const std::string& groupId);
    // An owner-change notice of the joined group `groupId` sent by `actor`.
    void handleOwnerChange(const std::string& groupId, const std::string& actor, const std::string& newOwner);
    // Queues a change of the joined group `groupId`: `change` runs on the callback thread, then the
    // row is saved (outside the group's lock) and `call` reaches each listener. A group the user
    // has not joined is left alone and nobody hears of it.
    void postJoinedChange(const std::string& groupId, std::function<void(const GroupPtr&)> change,
                          std::function<void(QVGroupManagerListener*, const GroupPtr&)> call);
    bool insertMyGroupIfNew(const GroupPtr& group);
    // Joins filed into the cache while a fetch of the joined-group list runs are numbered, so that
    // the fetch keeps them: the server's list replaces what the cache held when the fetch began,
    // never a join filed after it (the list may have been read before that join). Each under the
    // cache's lock. beginListFetch returns the number the fetch compares with (its mark);
    // endListFetch forgets the numbers once no fetch runs.
    uint64_t beginListFetch();
    void endListFetch();
    void noteJoinFiled(const std::string& groupId);
    bool filedSince(const std::string& groupId, uint64_t mark) const;
    void storeGroup(const GroupPtr& group);

    GroupPtr groupListOperation(const std::string& groupId, QVMucManager::MucListOperationType operation,
                                const Names& names, QVError& error, const std::string& text);
    GroupPtr changeGroupAttribute(const std::string& groupId, int attribute, const std::string& value,
                                  QVError& error);
    GroupPtr groupRoleOperation(const std::string& groupId, QVMucManager::MucRoleOperationType operation,
                                const std::string& user, QVError& error);
    // The invitation accepted and the group's details fetched; not filed yet.
    GroupPtr acceptInvitation(const std::string& groupId, QVError& error);
    GroupPtr joinOrApply(const std::string& groupId, bool apply, const std::string& nickname,
                         const std::string& message, QVError& error);

    // --- notification tasks ---
    // A group the user joined, by a notice: filed at once, its row written with the others of the
    // same burst by one task on the callback thread (one transaction, one list report).
    void fileJoinedFromNotice(const GroupPtr& group);
    void flushPendingRows();
    // On the details queue: the joined group, or the details of another one fetched (a failed
    // fetch drops the notice); then on the callback thread the group is filed when the user is a
    // member and `call` reaches each listener.
    void postWithDetails(const std::string& groupId, std::function<void(QVGroupManagerListener*, const GroupPtr&)> call);
    void callbackDirectJoinedGroup(const std::string& groupId, const std::string& inviter, const std::string& message);
    void callbackInviteToJoinGroup(const std::string& groupId, const std::string& inviter, const std::string& message);
    void callbackAutoAcceptInvite(const std::string& groupId, const std::string& inviter, const std::string& message);
    // An invitee accepted: the group's details read anew (details queue), then the member filed
    // and the inviter told (callback thread).
    void callbackInviteAccepted(const std::string& groupId, const std::string& invitee);
    void callbackApplyToJoinGroup(const std::string& groupId, const std::string& applicant, const std::string& reason);
    void callbackAcceptionFromGroup(const std::string& groupId);
    void callbackRejectionFromGroup(const std::string& groupId, const std::string& reason);
    void callbackLeaveGroup(const std::string& groupId, QVMuc::QVMucLeaveReason reason);
    // A group the user joined on another device: details fetched and, when they came, filed
    // (details queue).
    void fileGroupFromOtherDevice(const GroupPtr& group, int code, const std::string& groupId, const Names& targets,
                                  const Ticket& ticket);
    void reportMultiDevices(int code, const std::string& groupId, const Names& targets);

    platform::ListenerSet<QVGroupManagerListener*> mListeners;
    QVSessionGate mGate;
    const QVMucNotices mNotices{QVMucNotices::Policy{false}};
    std::shared_ptr<Life> mLife = std::make_shared<Life>();
    QVMap<std::string, GroupPtr> mMyGroup;
    QVMucIdentity<QVGroup> mAllGroups;
    const std::shared_ptr<QVConfigManager> mConfigManager;
    const std::shared_ptr<QVSessionManager> mSessionManager;
    std::unique_ptr<protocol::ChatClient>* mChatClient = nullptr;
    const std::shared_ptr<QVDatabase> mDatabase;
    QVChatManagerInterface* const mChatManager;
    std::unique_ptr<QVMucManager> mMucManager;
    std::string mChatDomain;
    std::string mGroupDomain;
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> mCallbackThread;
    std::unique_ptr<QVTaskQueue::QVTaskQueueThread> mDetailsThread;
    std::mutex mPendingRowsMutex;
    std::vector<GroupPtr> mPendingRows;
    std::atomic<bool> mMyGroupsLoaded{false};
    // Under mMyGroup's lock: joins filed so far, the fetches of the list running, and the number of
    // each join filed while one runs.
    uint64_t mJoinsFiled = 0;
    int mListFetches = 0;
    std::map<std::string, uint64_t> mFiledAt;
    std::recursive_mutex mMultiDevicesMutex;
    QVMultiDevicesCallbackInterface* mMultiDevicesCallback = nullptr;
    std::function<void()> mLoadHook;
    std::mutex mHeldMutex;
    bool mLoginStands = false;  // from onInit to the next onLoginBegin or onDestroy
    std::vector<std::pair<Ticket, std::function<void()>>> mHeldUntilLogin;
};

}  // namespace quorvel
