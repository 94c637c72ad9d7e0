#pragma once
// The chat-room manager of the core.
//
// It keeps three kinds of state for the logged-in user: the rooms the user has joined (in memory
// and in the database's chat-room table, reported to the chat manager after every change), one
// live room object per id while anybody holds it, and the rooms whose leave is still owed to the
// server. Room membership does not outlive a login: onInit leaves every room that the database
// still lists from an earlier login, and a leave that could not reach the server (or that the
// server refused) is sent again at the next connect.
//
// Threads: the interface operations run on the caller's thread and block it for their REST
// requests; "ChatroomTaskQueue" sends the owed leaves; the protocol session's receive thread runs
// handleMUCOperation; the session's callback thread runs the connection events and every listener
// event. Locks: the leave lock is the outermost (held around each queued leave and around a join's
// bookkeeping); each map has its own lock, held for single operations only; the room-list callback
// and the listeners run with no map lock held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/handlers.h"
#include "src/chatroom/qvchatroommanagerlistener.h"
#include "platform/listenerset.h"
#include "src/core/qvmanagerinterfaces.h"
#include "src/core/qvsessiontoken.h"
#include "src/muc/qvmuc.h"
#include "src/group/qvmucidentity.h"
#include "src/group/qvmucmanager.h"
#include "src/group/qvmucnotices.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvresult.h"
#include "src/runtime/qvstlbase.h"
#include "src/runtime/qvtaskqueue.h"

namespace quorvel {

class QVConfigManager;
class QVDatabase;
class QVSessionManager;

class QVChatroomManager : public QVCoreChatroomManager, public protocol::MucEventHandler, public QVMucCreator {
public:
    using RoomMap = QVMap<std::string, ChatroomPtr>;
    using IdentityMap = QVMap<std::string, std::weak_ptr<QVChatroom>>;

    QVChatroomManager(std::shared_ptr<QVConfigManager> configManager, std::shared_ptr<QVSessionManager> sessionManager,
                      std::shared_ptr<QVDatabase> database, QVChatManagerInterface* chatManager);
    ~QVChatroomManager() override;
    QVChatroomManager(const QVChatroomManager&) = delete;
    QVChatroomManager& operator=(const QVChatroomManager&) = delete;

    // --- life cycle and connection events ---
    void setChatroomListUpdateCallback(ChatroomListCallback callback) override;
    // Takes the session token of the core client, then leaves the rooms an earlier login left in
    // the database (queued; returns at once).
    void onLoginBegin() override;
    void onInit() override;
    // Forgets the rooms in memory; the database rows stay for the next onInit. Work still running
    // for the ended session changes nothing and ends with 205.
    void onDestroy() override;
    // Sends the owed leaves (queued; returns at once).
    void onConnect() override;
    void onDisconnect(std::shared_ptr<QVError> error) override;
    void onPong() override;

    // --- listeners (each kept once, called in the order they were added; removal waits for that
    // listener's callback running on another thread) ---
    void addListener(QVChatroomManagerListener* listener) override;
    void removeListener(QVChatroomManagerListener* listener) override;
    void clearListeners() override;

    // --- identity ---
    ChatroomPtr chatroomWithId(const std::string& chatroomId) override;
    std::shared_ptr<QVChatroom> createChatroomWithId(const std::string& chatroomId) override;
    ChatroomPtr joinedChatroomById(const std::string& chatroomId) override;

    // --- operations ---
    std::vector<ChatroomPtr> fetchAllChatrooms(QVError& error) override;
    ChatroomPtr createChatroom(const std::string& subject, const std::string& description,
                               const std::string& welcomeMessage, const QVMucSetting& setting, const Names& members,
                               QVError& error) override;
    void destroyChatroom(const std::string& chatroomId, QVError& error) override;
    ChatroomPtr changeChatroomSubject(const std::string& chatroomId, const std::string& subject,
                                      QVError& error) override;
    ChatroomPtr changeChatroomDescription(const std::string& chatroomId, const std::string& description,
                                          QVError& error) override;
    ChatroomPtr changeChatroomExtension(const std::string& chatroomId, const std::string& extension,
                                        QVError& error) override;
    ChatroomPtr fetchChatroomSpecification(const std::string& chatroomId, QVError& error, bool fetchMembers) override;
    std::shared_ptr<QVCursorResultRaw<std::string>> fetchChatroomMembers(const std::string& chatroomId,
                                                                         const std::string& cursor, int pageSize,
                                                                         QVError& error) override;
    ChatroomPtr joinChatroom(const std::string& chatroomId, QVError& error) override;
    void leaveChatroom(const std::string& chatroomId, QVError& error) override;
    std::shared_ptr<QVCursorResultRaw<ChatroomPtr>> fetchChatroomsWithCursor(const std::string& cursor, int pageSize,
                                                                             QVError& error) override;
    std::shared_ptr<QVPageResultRaw<ChatroomPtr>> fetchChatroomsWithPage(int pageNumber, int pageSize,
                                                                         QVError& error) override;
    ChatroomPtr transferChatroomOwner(const std::string& chatroomId, const std::string& newOwner,
                                      QVError& error) override;
    ChatroomPtr addChatroomAdmin(const std::string& chatroomId, const std::string& admin, QVError& error) override;
    ChatroomPtr removeChatroomAdmin(const std::string& chatroomId, const std::string& admin, QVError& error) override;
    ChatroomPtr muteChatroomMembers(const std::string& chatroomId, const Names& members, int64_t muteMilliseconds,
                                    QVError& error) override;
    ChatroomPtr unmuteChatroomMembers(const std::string& chatroomId, const Names& members, QVError& error) override;
    std::vector<Mute> fetchChatroomMutes(const std::string& chatroomId, int pageNumber, int pageSize,
                                         QVError& error) override;
    ChatroomPtr removeChatroomMembers(const std::string& chatroomId, const Names& members, QVError& error) override;
    ChatroomPtr blockChatroomMembers(const std::string& chatroomId, const Names& members, QVError& error) override;
    ChatroomPtr unblockChatroomMembers(const std::string& chatroomId, const Names& members, QVError& error) override;
    Names fetchChatroomBans(const std::string& chatroomId, int pageNumber, int pageSize, QVError& error) override;
    std::string fetchChatroomAnnouncement(const std::string& chatroomId, QVError& error) override;
    ChatroomPtr updateChatroomAnnouncement(const std::string& chatroomId, const std::string& announcement,
                                           QVError& error) override;

    // --- chat-room items of the chat link (receive thread) ---
    bool handleMUCOperation(const protocol::MUCBody& body) override;

    // --- bookkeeping (also for the notification handlers) ---
    void insertMyChatroom(const ChatroomPtr& room);
    void removeMyChatroom(const std::string& chatroomId, bool deleteConversation);
    void callbackMyChatroomListUpdate();
    bool shouldDeleteConversation() const;
    void clearReleasedChatrooms();
    void leaveAllJoinedChatrooms();
    void leavePendingChatrooms();

    // --- inspection ---
    std::vector<std::string> pendingLeaveIds() const { return mPendingLeaves.keys(); }
    std::vector<std::string> joinedIds() const { return mJoined.keys(); }
    size_t identityCount() const { return mRooms.size(); }
    // The thread that sends the owed leaves.
    QVTaskQueue::QVTaskQueueThread& leaveThread() { return *mLeaveThread; }

private:
    // The login user's role as the model holds it.
    static int32_t roleOf(const ChatroomPtr& room);
    std::string loginUser() const;
    bool isLoggedIn() const;
    bool isConnected() const;
    // The owner-leave and delete-on-exit options (true when there is no configuration record).
    bool ownerLeaveAllowed() const;
    // True when the login user owns the room.
    bool ownedByLoginUser(const ChatroomPtr& room) const;
    // Not logged in: 201; no network: 300. Does not wait for the connection.
    bool lightCheck(QVError& error) const;
    bool checkSessionStatusValid(QVError& error) const;
    using Ticket = QVSessionGate::Ticket;
    // The session of `ticket` is still the current one; otherwise sets 205 in `error`.
    bool sameSession(const Ticket& ticket, QVError& error) const;
    // Deletes the conversation `chatroomId` with its messages when it is a chat-room conversation.
    void removeRoomConversation(const std::string& chatroomId);

    ChatroomPtr getValidJoinedChatroomById(const std::string& chatroomId, QVError& error);
    Names removeLoginUserAndDuplicate(const Names& names) const;
    ChatroomPtr changeChatroomAttribute(const std::string& chatroomId, QVMucManager::MucAttributeType type,
                                        const std::string& value, QVError& error);
    ChatroomPtr chatroomListOperation(const std::string& chatroomId, QVMucManager::MucListOperationType type,
                                      const Names& names, QVError& error);
    ChatroomPtr chatroomRoleOperation(const std::string& chatroomId, QVMucManager::MucRoleOperationType type,
                                      const std::string& name, QVError& error);
    static std::vector<ChatroomPtr> roomsOf(const std::vector<std::shared_ptr<QVBaseObject>>& objects);

    // The leave tasks.
    void leaveAllTask(const std::vector<ChatroomPtr>& rooms, const Ticket& ticket);
    void leavePendingTask(const std::vector<std::pair<std::string, ChatroomPtr>>& entries, const Ticket& ticket);

    // --- events (queued on the callback thread) ---
    // Queues one event of a joined room: `update` changes the model, `call` tells one listener.
    // A room the user has not joined is left alone and nobody hears of it.
    void postEvent(const std::string& chatroomId, std::function<void(const ChatroomPtr&)> update,
                   std::function<void(QVChatroomManagerListener*, const ChatroomPtr&)> call);
    void callbackLeaveChatroom(const std::string& chatroomId, QVMuc::QVMucLeaveReason reason);
    void callbackMemberJoin(const std::string& chatroomId, const std::string& member);
    void callbackMemberLeave(const std::string& chatroomId, const std::string& member);
    void callbackAddMutes(const std::string& chatroomId, const Names& members, int64_t expiry);
    void callbackRemoveMutes(const std::string& chatroomId, const Names& members);
    void callbackAddAdmin(const std::string& chatroomId, const std::string& admin);
    void callbackRemoveAdmin(const std::string& chatroomId, const std::string& admin);
    void callbackAssignOwner(const std::string& chatroomId, const std::string& newOwner);
    void callbackUpdateAnnouncement(const std::string& chatroomId, const std::string& announcement);

    platform::ListenerSet<QVChatroomManagerListener*> mListeners;
    QVSessionGate mGate;
    const QVMucNotices mNotices{QVMucNotices::Policy{true}};
    const std::shared_ptr<QVConfigManager> mConfigManager;
    const std::shared_ptr<QVSessionManager> mSessionManager;
    const std::shared_ptr<QVDatabase> mDatabase;
    QVChatManagerInterface* const mChatManager;
    std::unique_ptr<QVMucManager> mRest;
    RoomMap mJoined;
    QVMucIdentity<QVChatroom> mRooms;
    RoomMap mPendingLeaves;
    std::mutex mCallbackMutex;
    ChatroomListCallback mListCallback;
    std::shared_ptr<QVTaskQueue::QVTaskQueueThread> mCallbackThread;
    std::unique_ptr<QVTaskQueue::QVTaskQueueThread> mLeaveThread;
    std::recursive_mutex mLeaveMutex;
    // Queued event tasks hold it weakly and do nothing once the manager is gone.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
    bool mRegistered = false;
};

}  // namespace quorvel
