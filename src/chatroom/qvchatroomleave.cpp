// The chat-room manager's leave machinery: a leave asked by the application, the leave-all of the
// rooms an earlier login left in the database, and the owed leaves sent at the next connect.
#include "src/chatroom/qvchatroommanager.h"

#include <set>
#include <utility>

#include "src/chatroom/qvchatroomconstants.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

#define CR_LOG ::quorvel::QVLog::getInstance()->getLogStream()
#define CR_LOG_DEBUG ::quorvel::QVLog::getInstance()->getDebugLogStream()

namespace quorvel {

// ---------------------------------------------------------------------------------------------
// Leaving

void QVChatroomManager::leaveChatroom(const std::string& chatroomId, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!isLoggedIn()) return error.setErrorCode(QVError::USER_NOT_LOGIN);
    if (chatroomId.empty()) return error.setErrorCode(QVError::CHATROOM_INVALID_ID);
    ChatroomPtr room;
    if (!mJoined.get(chatroomId, room)) return error.setErrorCode(QVError::CHATROOM_NOT_JOINED);
    auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
    if (configs && !configs->isChatroomOwnerLeaveAllowed.load() && ownedByLoginUser(room)) return;

    const Ticket ticket = mGate.ticket();
    mPendingLeaves.set(chatroomId, room);
    if (!mSessionManager->checkConnect(error)) return;
    mRest->mucQuit(room->mucPrivate(), error);
    // A leave answered after its session ended is not the next session's business.
    if (!sameSession(ticket, error)) return;
    const int code = error.mErrorCode;
    if (code == QVError::EM_NO_ERROR || code == QVError::CHATROOM_NOT_EXIST) {
        removeMyChatroom(chatroomId, shouldDeleteConversation());
        mPendingLeaves.erase(chatroomId);
    }
}

void QVChatroomManager::leaveAllJoinedChatrooms() {
    if (!isLoggedIn()) return;
    const Ticket ticket = mGate.ticket();
    mPendingLeaves.clear();
    mRooms.take();
    mJoined.clear();
    if (!mDatabase) return;
    std::vector<ChatroomPtr> rooms = mDatabase->loadAllChatroomsFromDB(mRooms.map());
    if (rooms.empty()) return;
    for (const auto& room : rooms) mJoined.set(room->chatroomId(), room);
    {
        // Both maps locked in address order, so no other path can take them the other way round.
        std::recursive_mutex* first = &mJoined.mutex();
        std::recursive_mutex* second = &mPendingLeaves.mutex();
        if (second < first) std::swap(first, second);
        std::scoped_lock both(*first, *second);
        mPendingLeaves.unsafe() = mJoined.unsafe();
    }
    if (isConnected()) {
        mLeaveThread->executeTask([this, rooms, ticket] { leaveAllTask(rooms, ticket); });
    } else {
        mLeaveThread->executeTask([this, ticket] {
            if (mGate.current(ticket)) callbackMyChatroomListUpdate();
        });
    }
}

void QVChatroomManager::leaveAllTask(const std::vector<ChatroomPtr>& rooms, const Ticket& ticket) {
    const bool ownerLeave = ownerLeaveAllowed();
    const bool deleteOnExit = shouldDeleteConversation();
    for (const auto& room : rooms) {
        if (!mGate.current(ticket)) return;  // another session's rooms are not ours to touch
        if (!isLoggedIn() || !isConnected()) continue;  // stays owed until the next connect
        std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
        const std::string id = room->chatroomId();
        if (!mPendingLeaves.contains(id)) continue;
        mPendingLeaves.erase(id);
        if (!ownerLeave && ownedByLoginUser(room)) continue;
        QVError error;
        mRest->mucQuit(room->mucPrivate(), error);
        if (error.mErrorCode != QVError::EM_NO_ERROR && error.mErrorCode != QVError::CHATROOM_NOT_EXIST) {
            // The server still counts the user in: keep the room and owe the leave again.
            CR_LOG << "QVChatroomManager: leaving " << id << " failed with " << error.mErrorCode
                   << "; retried at the next connect";
            if (mGate.current(ticket)) mPendingLeaves.set(id, room);
            continue;
        }
        if (!mGate.current(ticket)) return;
        if (mDatabase) mDatabase->removeChatroom(id);
        if (deleteOnExit) removeRoomConversation(id);
        mJoined.erase(id);
    }
    if (mGate.current(ticket)) callbackMyChatroomListUpdate();
}

void QVChatroomManager::leavePendingChatrooms() {
    auto pending = mPendingLeaves.snapshot();
    if (pending.empty()) return;
    std::vector<std::pair<std::string, ChatroomPtr>> entries(pending.begin(), pending.end());
    const Ticket ticket = mGate.ticket();
    mLeaveThread->executeTask([this, entries, ticket] { leavePendingTask(entries, ticket); });
}

void QVChatroomManager::leavePendingTask(const std::vector<std::pair<std::string, ChatroomPtr>>& entries,
                                         const Ticket& ticket) {
    const bool ownerLeave = ownerLeaveAllowed();
    for (const auto& [id, room] : entries) {
        if (!mGate.current(ticket)) return;
        std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
        if (!mPendingLeaves.contains(id)) continue;
        mPendingLeaves.erase(id);
        if (!ownerLeave && ownedByLoginUser(room)) continue;
        QVError error;
        leaveChatroom(id, error);  // owes the leave again when it fails
    }
}

}  // namespace quorvel
