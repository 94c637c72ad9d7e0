/*
 * Ties the manager to one session and keeps the joined-room records that the leaves and the
 * notices work on. A login opens the gate, and onInit then turns the rooms left in the database
 * into owed leaves. onDestroy closes the gate before it empties the maps, so work that holds an
 * older ticket stops at its next check. insertMyChatroom and removeMyChatroom change mJoined
 * before the database row, and end by passing the whole joined list to the list callback.
 */
#include "src/chatroom/qvchatroommanager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "protocol/chatclient.h"
#include "src/chatroom/qvchatroomconstants.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/message/qvmessage.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

#define CR_LOG ::quorvel::QVLog::getInstance()->getLogStream()
#define CR_LOG_DEBUG ::quorvel::QVLog::getInstance()->getDebugLogStream()

namespace quorvel {

namespace {

// Both states are compared for equality, so a session in any other state counts as not logged in
// or not connected.
constexpr int kLoggedIn = 2;
constexpr int kConnected = 2;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

QVChatroomManager::QVChatroomManager(std::shared_ptr<QVConfigManager> configManager,
                                     std::shared_ptr<QVSessionManager> sessionManager,
                                     std::shared_ptr<QVDatabase> database, QVChatManagerInterface* chatManager)
    : mConfigManager(std::move(configManager)),
      mSessionManager(std::move(sessionManager)),
      mDatabase(std::move(database)),
      mChatManager(chatManager) {
    // Without a session manager there is no callback thread, so postEvent drops its events and
    // isLoggedIn stays false.
    if (mSessionManager) {
        mCallbackThread = mSessionManager->callbackThread();
        if (protocol::ChatClient* client = mSessionManager->chatClient()) {
            client->registerMucHandler(this);
            mRegistered = true;
        }
    }
    mLeaveThread = std::make_unique<QVTaskQueue::QVTaskQueueThread>(kChatroomLeaveQueueName);
    mRest = std::make_unique<QVMucManager>(mConfigManager, true, this);
    // The REST manager keeps working against this gate, so the gate has to outlive it; the
    // destructor resets mRest by hand while the gate still exists.
    mRest->setSessionGate(&mGate);
}

QVChatroomManager::~QVChatroomManager() {
    // The order matters. Closing the gate makes running leave tasks stop at their next ticket
    // check, and dropping mAlive turns queued events into no-ops. The leave thread goes before
    // mRest because its tasks send their requests through mRest.
    mGate.close();
    mAlive.reset();
    mLeaveThread.reset();
    if (mRegistered && mSessionManager) {
        if (protocol::ChatClient* client = mSessionManager->chatClient()) client->removeMucHandler(this);
    }
    mRest.reset();
}

void QVChatroomManager::setChatroomListUpdateCallback(ChatroomListCallback callback) {
    std::lock_guard<std::mutex> g(mCallbackMutex);
    mListCallback = std::move(callback);
}

// The gate opens with the login's token before its session starts: events of the first sync are
// posted under it, and onInit keeps the same ticket.
void QVChatroomManager::onLoginBegin() { mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr); }

void QVChatroomManager::onInit() {
    mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr);
    // Runs after the gate is open, because the leave tasks carry a ticket taken from it.
    leaveAllJoinedChatrooms();
}

void QVChatroomManager::onDestroy() {
    // Closed before the maps are emptied: a leave task that fails afterwards finds its ticket
    // stale and does not put its room back into mPendingLeaves.
    mGate.close();
    auto taken = mRooms.take();
    // Nothing owed is lost here for rooms that still have a database row, since
    // leaveAllJoinedChatrooms rebuilds the owed leaves from those rows.
    mPendingLeaves.clear();
    mJoined.clear();
    taken.clear();  // after every lock is free
}

void QVChatroomManager::onConnect() { leavePendingChatrooms(); }

void QVChatroomManager::onDisconnect(std::shared_ptr<QVError>) {}

void QVChatroomManager::onPong() {}

// ---------------------------------------------------------------------------------------------
// Listeners

void QVChatroomManager::addListener(QVChatroomManagerListener* listener) {
    if (listener) mListeners.add(listener);
}

void QVChatroomManager::removeListener(QVChatroomManagerListener* listener) { mListeners.remove(listener); }

void QVChatroomManager::clearListeners() { mListeners.clear(); }

// ---------------------------------------------------------------------------------------------
// Identity

QVChatroomManager::ChatroomPtr QVChatroomManager::chatroomWithId(const std::string& chatroomId) {
    return mRooms.get(chatroomId);
}

std::shared_ptr<QVChatroom> QVChatroomManager::createChatroomWithId(const std::string& chatroomId) {
    // Goes through the identity map, so a room built for a REST answer is the same object that the
    // joined map and the application hold.
    return chatroomWithId(chatroomId);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::joinedChatroomById(const std::string& chatroomId) {
    return mJoined.value(chatroomId, nullptr);
}

void QVChatroomManager::clearReleasedChatrooms() { mRooms.sweep(); }

// ---------------------------------------------------------------------------------------------
// State helpers

int32_t QVChatroomManager::roleOf(const ChatroomPtr& room) { return room ? room->mucMemberType() : -1; }

std::string QVChatroomManager::loginUser() const { return mConfigManager ? mConfigManager->userName() : std::string(); }

bool QVChatroomManager::isLoggedIn() const { return mSessionManager && mSessionManager->loginState() == kLoggedIn; }

bool QVChatroomManager::isConnected() const {
    return mSessionManager && mSessionManager->connectState() == kConnected;
}

bool QVChatroomManager::ownerLeaveAllowed() const {
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    return !configs || configs->isChatroomOwnerLeaveAllowed.load();
}

bool QVChatroomManager::shouldDeleteConversation() const {
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    return !configs || configs->isDeleteMessagesWhenExitChatRoom.load();
}

bool QVChatroomManager::ownedByLoginUser(const ChatroomPtr& room) const {
    // Only the owner's name is lowered: an owner recorded as "Alice" matches the login user
    // "alice", while the login name is compared as it stands.
    return room && loginUser() == QVStringUtil::lowercaseString(room->owner());
}

bool QVChatroomManager::lightCheck(QVError& error) const {
    if (!isLoggedIn()) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return false;
    }
    // Reading mSessionManager needs no null test here, because isLoggedIn has already failed
    // without one.
    if (mSessionManager->networkType() == 0) {
        error.setErrorCode(QVError::SERVER_NOT_REACHABLE);
        return false;
    }
    return true;
}

bool QVChatroomManager::checkSessionStatusValid(QVError& error) const {
    if (!mSessionManager) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return false;
    }
    return mSessionManager->checkSessionStatusValid(error);
}

bool QVChatroomManager::sameSession(const Ticket& ticket, QVError& error) const {
    // Belongs after a blocking request: leaveChatroom takes its ticket before mucQuit and checks
    // it here before it touches the maps, as the user may have logged out in between.
    return mGate.check(ticket, error, "QVChatroomManager");
}

void QVChatroomManager::removeRoomConversation(const std::string& chatroomId) {
    if (!mChatManager || chatroomId.empty()) return;
    const int type = mDatabase ? mDatabase->conversationChatType(QVStringUtil::lowercaseString(chatroomId)) : -1;
    // Only a conversation known to be of another type is kept. A negative type, which is also the
    // value used without a database, lets the removal go ahead.
    if (type >= 0 && type != QVMessage::CHAT_TYPE_CHAT_ROOM) {
        CR_LOG << "QVChatroomManager: conversation " << chatroomId << " is no chat-room conversation; it stays";
        return;
    }
    mChatManager->removeConversation(chatroomId, true);
}

// ---------------------------------------------------------------------------------------------
// Joined rooms

void QVChatroomManager::insertMyChatroom(const ChatroomPtr& room) {
    if (!room) return;
    const std::string id = room->chatroomId();
    if (mJoined.contains(id)) return;
    const std::string user = loginUser();
    QVMucPrivate* state = room->mucPrivate();
    if (state->isNormalMember(user)) state->addMember(user);
    // The test above and this insert lock the map separately, so another thread may add the room
    // in between. The insert decides, and the loser writes no row and reports nothing.
    if (!mJoined.insert(id, room)) return;
    if (mDatabase) mDatabase->insertChatroom(room);
    callbackMyChatroomListUpdate();
}

void QVChatroomManager::removeMyChatroom(const std::string& chatroomId, bool deleteConversation) {
    ChatroomPtr room;
    // A room that is not joined ends the call, so a leave answered over REST and then echoed by
    // the server is recorded and reported once.
    if (!mJoined.get(chatroomId, room)) return;
    const std::string user = loginUser();
    if (room && room->mucPrivate()->isNormalMember(user)) room->mucPrivate()->removeMember(user);
    mJoined.erase(chatroomId);
    if (mDatabase) mDatabase->removeChatroom(chatroomId);
    if (deleteConversation) removeRoomConversation(chatroomId);
    callbackMyChatroomListUpdate();
}

void QVChatroomManager::callbackMyChatroomListUpdate() {
    std::vector<ChatroomPtr> rooms = mJoined.values();
    ChatroomListCallback callback;
    {
        // The callback is copied under the lock and called outside it, so it may call
        // setChatroomListUpdateCallback itself without blocking on this non-recursive mutex.
        std::lock_guard<std::mutex> g(mCallbackMutex);
        callback = mListCallback;
    }
    if (callback) callback(rooms);
}

}  // namespace quorvel
