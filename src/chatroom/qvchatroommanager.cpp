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
    if (mSessionManager) {
        mCallbackThread = mSessionManager->callbackThread();
        if (protocol::ChatClient* client = mSessionManager->chatClient()) {
            client->registerMucHandler(this);
            mRegistered = true;
        }
    }
    mLeaveThread = std::make_unique<QVTaskQueue::QVTaskQueueThread>(kChatroomLeaveQueueName);
    mRest = std::make_unique<QVMucManager>(mConfigManager, true, this);
    mRest->setSessionGate(&mGate);
}

QVChatroomManager::~QVChatroomManager() {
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

void QVChatroomManager::onInit() {
    mGate.open(mSessionManager ? mSessionManager->sessionToken() : nullptr);
    leaveAllJoinedChatrooms();
}

void QVChatroomManager::onDestroy() {
    mGate.close();
    auto taken = mRooms.take();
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
    return room && loginUser() == QVStringUtil::lowercaseString(room->owner());
}

bool QVChatroomManager::lightCheck(QVError& error) const {
    if (!isLoggedIn()) {
        error.setErrorCode(QVError::USER_NOT_LOGIN);
        return false;
    }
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
    return mGate.check(ticket, error, "QVChatroomManager");
}

void QVChatroomManager::removeRoomConversation(const std::string& chatroomId) {
    if (!mChatManager || chatroomId.empty()) return;
    const int type = mDatabase ? mDatabase->conversationChatType(QVStringUtil::lowercaseString(chatroomId)) : -1;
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
    if (!mJoined.insert(id, room)) return;
    if (mDatabase) mDatabase->insertChatroom(room);
    callbackMyChatroomListUpdate();
}

void QVChatroomManager::removeMyChatroom(const std::string& chatroomId, bool deleteConversation) {
    ChatroomPtr room;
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
        std::lock_guard<std::mutex> g(mCallbackMutex);
        callback = mListCallback;
    }
    if (callback) callback(rooms);
}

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

// ---------------------------------------------------------------------------------------------
// Operations

std::vector<QVChatroomManager::ChatroomPtr> QVChatroomManager::roomsOf(
    const std::vector<std::shared_ptr<QVBaseObject>>& objects) {
    std::vector<ChatroomPtr> rooms;
    rooms.reserve(objects.size());
    for (const auto& object : objects) {
        if (auto room = std::dynamic_pointer_cast<QVChatroom>(object)) rooms.push_back(std::move(room));
    }
    return rooms;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::getValidJoinedChatroomById(const std::string& chatroomId,
                                                                           QVError& error) {
    if (chatroomId.empty()) {
        error.setErrorCode(QVError::CHATROOM_INVALID_ID);
        return nullptr;
    }
    ChatroomPtr room;
    if (mJoined.get(chatroomId, room)) {
        checkSessionStatusValid(error);
        return room;
    }
    room = fetchChatroomSpecification(chatroomId, error, false);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return room;
    if (roleOf(room) == QVMuc::MEMBER_TYPE_NONE) error.setErrorCode(QVError::CHATROOM_NOT_JOINED);
    return room;
}

std::vector<QVChatroomManager::ChatroomPtr> QVChatroomManager::fetchAllChatrooms(QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!lightCheck(error)) return {};
    std::vector<std::shared_ptr<QVBaseObject>> out;
    int total = 0;
    mRest->fetchMucsByPage(0, 0, true, out, total, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return {};
    auto rooms = roomsOf(out);
    clearReleasedChatrooms();
    return rooms;
}

std::shared_ptr<QVCursorResultRaw<QVChatroomManager::ChatroomPtr>> QVChatroomManager::fetchChatroomsWithCursor(
    const std::string& cursor, int pageSize, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!lightCheck(error)) return std::make_shared<QVCursorResultRaw<ChatroomPtr>>(std::vector<ChatroomPtr>(), "");
    std::vector<std::shared_ptr<QVBaseObject>> out;
    std::string next;
    mRest->fetchMucsByCursor(cursor, pageSize, true, out, next, error);
    if (error.mErrorCode == QVError::EM_NO_ERROR) clearReleasedChatrooms();
    return std::make_shared<QVCursorResultRaw<ChatroomPtr>>(roomsOf(out), next);
}

std::shared_ptr<QVPageResultRaw<QVChatroomManager::ChatroomPtr>> QVChatroomManager::fetchChatroomsWithPage(
    int pageNumber, int pageSize, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!lightCheck(error)) return std::make_shared<QVPageResultRaw<ChatroomPtr>>(std::vector<ChatroomPtr>(), 0);
    std::vector<std::shared_ptr<QVBaseObject>> out;
    int total = 0;
    mRest->fetchMucsByPage(pageNumber, pageSize, true, out, total, error);
    if (error.mErrorCode == QVError::EM_NO_ERROR) clearReleasedChatrooms();
    return std::make_shared<QVPageResultRaw<ChatroomPtr>>(roomsOf(out), total);
}

QVChatroomManager::Names QVChatroomManager::removeLoginUserAndDuplicate(const Names& names) const {
    const std::string user = loginUser();
    Names out;
    std::set<std::string> seen;
    for (const auto& name : names) {
        if (name == user || !seen.insert(name).second) continue;
        out.push_back(name);
    }
    return out;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::createChatroom(const std::string& subject,
                                                                 const std::string& description,
                                                                 const std::string& welcomeMessage,
                                                                 const QVMucSetting& setting, const Names& members,
                                                                 QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!checkSessionStatusValid(error)) return nullptr;
    std::string newId;
    mRest->mucCreate(subject, description, setting, removeLoginUserAndDuplicate(members), welcomeMessage, newId,
                     error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return nullptr;
    return fetchChatroomSpecification(newId, error, false);
}

void QVChatroomManager::destroyChatroom(const std::string& chatroomId, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return;
    const Ticket ticket = mGate.ticket();
    mRest->mucDestroy(room->mucPrivate(), error);
    if (!sameSession(ticket, error)) return;
    if (error.mErrorCode == QVError::EM_NO_ERROR) removeMyChatroom(chatroomId, true);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::changeChatroomAttribute(const std::string& chatroomId,
                                                                          QVMucManager::MucAttributeType type,
                                                                          const std::string& value, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return room;
    std::string current;
    switch (type) {
        case QVMucManager::MUC_ATTRIBUTE_SUBJECT:
            current = room->chatroomSubject();
            break;
        case QVMucManager::MUC_ATTRIBUTE_DESCRIPTION:
            current = room->chatroomDescription();
            break;
        case QVMucManager::MUC_ATTRIBUTE_EXTENSION: {
            // A room without a settings record compares as an empty extension.
            auto setting = room->chatroomSetting();
            current = setting ? setting->extension() : std::string();
            break;
        }
        default:
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT);
            return room;
    }
    if (current == value) return room;
    mRest->changeMucAttribute(room->mucPrivate(), type, value, error);
    return room;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::changeChatroomSubject(const std::string& chatroomId,
                                                                        const std::string& subject, QVError& error) {
    return changeChatroomAttribute(chatroomId, QVMucManager::MUC_ATTRIBUTE_SUBJECT, subject, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::changeChatroomDescription(const std::string& chatroomId,
                                                                            const std::string& description,
                                                                            QVError& error) {
    return changeChatroomAttribute(chatroomId, QVMucManager::MUC_ATTRIBUTE_DESCRIPTION, description, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::changeChatroomExtension(const std::string& chatroomId,
                                                                          const std::string& extension,
                                                                          QVError& error) {
    return changeChatroomAttribute(chatroomId, QVMucManager::MUC_ATTRIBUTE_EXTENSION, extension, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::fetchChatroomSpecification(const std::string& chatroomId,
                                                                             QVError& error, bool fetchMembers) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (chatroomId.empty()) {
        error.setErrorCode(QVError::CHATROOM_INVALID_ID);
        return nullptr;
    }
    ChatroomPtr room = chatroomWithId(chatroomId);
    const Ticket ticket = mGate.ticket();
    if (!checkSessionStatusValid(error)) return room;
    mRest->fetchMucSpecification(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return room;
    if (roleOf(room) != QVMuc::MEMBER_TYPE_NONE) {
        // The answer came for the session that asked; a later one keeps its own rooms.
        if (!sameSession(ticket, error)) return room;
        insertMyChatroom(room);
    }
    mRest->mucFetchRoleStatus(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return room;
    if (fetchMembers) fetchChatroomMembers(chatroomId, std::string(), kChatroomSpecificationMemberPageSize, error);
    return room;
}

std::shared_ptr<QVCursorResultRaw<std::string>> QVChatroomManager::fetchChatroomMembers(const std::string& chatroomId,
                                                                                        const std::string& cursor,
                                                                                        int pageSize,
                                                                                        QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) {
        return std::make_shared<QVCursorResultRaw<std::string>>(room ? room->chatroomMembers() : Names(), "");
    }
    std::string next = cursor;
    Names names;
    mRest->fetchMucMembersWithCursor(room->mucPrivate(), next, pageSize, names, error);
    return std::make_shared<QVCursorResultRaw<std::string>>(names, next);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::joinChatroom(const std::string& chatroomId, QVError& error) {
    CR_LOG_DEBUG << "QVChatroomManager::joinChatroom";
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (chatroomId.empty()) {
        error.setErrorCode(QVError::CHATROOM_INVALID_ID);
        return nullptr;
    }
    ChatroomPtr room = mJoined.value(chatroomId, nullptr);
    if (!room) room = chatroomWithId(chatroomId);
    const Ticket ticket = mGate.ticket();
    if (!checkSessionStatusValid(error)) return room;
    mRest->fetchMucSpecification(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room->chatroomSetting()) return nullptr;
    if (room->chatroomMemberCount() >= room->chatroomMemberMaxCount()) {
        error.setErrorCode(QVError::CHATROOM_MEMBERS_FULL);
        return nullptr;
    }

    // The bookkeeping is done under the leave lock, the request without it: an owed leave of
    // this room is taken back first, so the leave thread cannot send it meanwhile.
    ChatroomPtr owed;
    bool wasOwed = false;
    bool wasJoined = false;
    {
        std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
        if (!sameSession(ticket, error)) return nullptr;
        // What this call changes, so that a refused join undoes exactly that.
        wasOwed = mPendingLeaves.get(chatroomId, owed);
        mPendingLeaves.erase(chatroomId);
        wasJoined = mJoined.contains(chatroomId);
        insertMyChatroom(room);
    }
    mRest->mucApply(room->mucPrivate(), loginUser(), std::string(), error);
    if (error.mErrorCode == QVError::EM_NO_ERROR) return room;
    std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
    QVError stale;
    if (!sameSession(ticket, stale)) return nullptr;  // the next session's rooms are not this call's to undo
    if (!wasJoined) removeMyChatroom(chatroomId, false);
    if (wasOwed) mPendingLeaves.set(chatroomId, owed);
    return nullptr;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::chatroomRoleOperation(const std::string& chatroomId,
                                                                        QVMucManager::MucRoleOperationType type,
                                                                        const std::string& name, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return room;
    if (name == loginUser()) return room;
    const bool wasOwner = ownedByLoginUser(room);
    mRest->mucRoleOperation(room->mucPrivate(), type, name, error);
    // The owner who hands the room on stays as a plain member.
    if (error.mErrorCode == QVError::EM_NO_ERROR && type == QVMucManager::MUC_ROLE_TRANSFER_OWNER && wasOwner) {
        room->mucPrivate()->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
    }
    return room;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::transferChatroomOwner(const std::string& chatroomId,
                                                                        const std::string& newOwner, QVError& error) {
    return chatroomRoleOperation(chatroomId, QVMucManager::MUC_ROLE_TRANSFER_OWNER, newOwner, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::addChatroomAdmin(const std::string& chatroomId,
                                                                   const std::string& admin, QVError& error) {
    return chatroomRoleOperation(chatroomId, QVMucManager::MUC_ROLE_ADD_ADMIN, admin, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::removeChatroomAdmin(const std::string& chatroomId,
                                                                      const std::string& admin, QVError& error) {
    return chatroomRoleOperation(chatroomId, QVMucManager::MUC_ROLE_REMOVE_ADMIN, admin, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::muteChatroomMembers(const std::string& chatroomId,
                                                                      const Names& members, int64_t muteMilliseconds,
                                                                      QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode == QVError::EM_NO_ERROR && room) {
        mRest->muteOccupants(room->mucPrivate(), members, muteMilliseconds, error);
    }
    return room;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::chatroomListOperation(const std::string& chatroomId,
                                                                        QVMucManager::MucListOperationType type,
                                                                        const Names& names, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode == QVError::EM_NO_ERROR && room) {
        mRest->mucProcessOccupants(room->mucPrivate(), names, type, error, std::string());
    }
    return room;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::unmuteChatroomMembers(const std::string& chatroomId,
                                                                        const Names& members, QVError& error) {
    return chatroomListOperation(chatroomId, QVMucManager::MUC_LIST_UNMUTE, members, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::removeChatroomMembers(const std::string& chatroomId,
                                                                        const Names& members, QVError& error) {
    return chatroomListOperation(chatroomId, QVMucManager::MUC_LIST_REMOVE, members, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::blockChatroomMembers(const std::string& chatroomId,
                                                                       const Names& members, QVError& error) {
    return chatroomListOperation(chatroomId, QVMucManager::MUC_LIST_BLOCK, members, error);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::unblockChatroomMembers(const std::string& chatroomId,
                                                                         const Names& members, QVError& error) {
    return chatroomListOperation(chatroomId, QVMucManager::MUC_LIST_UNBLOCK, members, error);
}

std::vector<QVChatroomManager::Mute> QVChatroomManager::fetchChatroomMutes(const std::string& chatroomId,
                                                                           int pageNumber, int pageSize,
                                                                           QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return room ? room->chatroomMutes() : std::vector<Mute>();
    std::vector<Mute> mutes;
    mRest->fetchMucMutes(room->mucPrivate(), pageNumber, pageSize, mutes, error);
    return mutes;
}

QVChatroomManager::Names QVChatroomManager::fetchChatroomBans(const std::string& chatroomId, int pageNumber,
                                                              int pageSize, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return room ? room->chatroomBans() : Names();
    Names bans;
    mRest->fetchMucBans(room->mucPrivate(), pageNumber, pageSize, bans, error);
    return bans;
}

std::string QVChatroomManager::fetchChatroomAnnouncement(const std::string& chatroomId, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return std::string();
    std::string announcement;
    mRest->fetchMucAnnouncement(room->mucPrivate(), announcement, error);
    return error.mErrorCode == QVError::EM_NO_ERROR ? announcement : std::string();
}

QVChatroomManager::ChatroomPtr QVChatroomManager::updateChatroomAnnouncement(const std::string& chatroomId,
                                                                             const std::string& announcement,
                                                                             QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode == QVError::EM_NO_ERROR && room) {
        mRest->updateMucAnnouncement(room->mucPrivate(), announcement, error);
    }
    return room;
}

// ---------------------------------------------------------------------------------------------
// Notifications

bool QVChatroomManager::handleMUCOperation(const protocol::MUCBody& body) {
    if (!body.isChatroom()) return false;
    const std::string id = body.mucJid().userName();
    if (id.empty()) return false;  // names no room: nothing to record and nobody to tell
    const int operation = body.operation();
    const Names targets = QVMucNotices::targetNames(body);
    if (operation == protocol::MUCBody::KICK) {
        // A kick that names others is theirs, whoever sends it.
        if (!mNotices.kickConcerns(targets, loginUser())) return true;
        const auto reason = body.reason() == kChatroomKickOfflineReason ? QVMuc::LEAVE_REASON_KICKED_OFFLINE
                                                                        : QVMuc::LEAVE_REASON_KICKED;
        CR_LOG << "User be kicked out for reason: " << static_cast<int>(reason);
        if (mJoined.contains(id)) mPendingLeaves.erase(id);
        callbackLeaveChatroom(id, reason);
        return true;
    }
    const std::string actor = body.from().userName();
    if (!actor.empty() && actor == loginUser()) {
        switch (operation) {
            case protocol::MUCBody::JOIN:
            case protocol::MUCBody::DIRECT_JOINED:
                if (!mJoined.contains(id)) {
                    mPendingLeaves.erase(id);
                    insertMyChatroom(chatroomWithId(id));
                }
                break;
            case protocol::MUCBody::LEAVE:
                mPendingLeaves.erase(id);
                removeMyChatroom(id, shouldDeleteConversation());
                break;
            default:
                break;
        }
        return true;
    }
    switch (operation) {
        case protocol::MUCBody::DESTROY:
            if (mJoined.contains(id)) mPendingLeaves.erase(id);
            callbackLeaveChatroom(id, QVMuc::LEAVE_REASON_DESTROYED);
            break;
        case protocol::MUCBody::PRESENCE:
            if (!actor.empty()) callbackMemberJoin(id, actor);
            break;
        case protocol::MUCBody::ABSENCE:
            if (!actor.empty()) callbackMemberLeave(id, actor);
            break;
        case protocol::MUCBody::ASSIGN_OWNER:
            // An item that names no target is ignored; the old owner is the recorded one.
            if (!targets.empty()) callbackAssignOwner(id, targets.front());
            break;
        case protocol::MUCBody::ADD_ADMIN:
            if (!targets.empty()) callbackAddAdmin(id, targets.front());
            break;
        case protocol::MUCBody::REMOVE_ADMIN:
            if (!targets.empty()) callbackRemoveAdmin(id, targets.front());
            break;
        case protocol::MUCBody::ADD_MUTE:
            callbackAddMutes(id, targets, kChatroomNoticeMuteExpiryMs);
            break;
        case protocol::MUCBody::REMOVE_MUTE:
            callbackRemoveMutes(id, targets);
            break;
        case protocol::MUCBody::UPDATE_ANNOUNCEMENT:
            callbackUpdateAnnouncement(id, body.reason());
            break;
        case protocol::MUCBody::DELETE_ANNOUNCEMENT:
            callbackUpdateAnnouncement(id, std::string());
            break;
        default:
            break;
    }
    return true;
}

QVChatroomManager::ChatroomPtr QVChatroomManager::getChatroomWithSpecification(const std::string& chatroomId) {
    if (ChatroomPtr joined = mJoined.value(chatroomId, nullptr)) return joined;
    QVError ignored;
    return fetchChatroomSpecification(chatroomId, ignored, false);
}

void QVChatroomManager::postEvent(const std::string& chatroomId, std::function<void(const ChatroomPtr&)> update,
                                  std::function<void(QVChatroomManagerListener*, const ChatroomPtr&)> call) {
    if (!mCallbackThread) return;
    std::weak_ptr<int> alive = mAlive;
    mCallbackThread->executeTask([this, alive, ticket = mGate.ticket(), chatroomId, update = std::move(update),
                                  call = std::move(call)] {
        // An event of an ended session is not the next session's business.
        if (alive.expired() || !mGate.current(ticket)) return;
        // Only a joined room changes or is reported: no details are fetched for any other.
        ChatroomPtr room = mJoined.value(chatroomId, nullptr);
        if (!room) return;
        if (update) update(room);
        mListeners.forEach([&](QVChatroomManagerListener* listener) { call(listener, room); });
    });
}

void QVChatroomManager::callbackLeaveChatroom(const std::string& chatroomId, QVMuc::QVMucLeaveReason reason) {
    postEvent(
        chatroomId, [this, chatroomId](const ChatroomPtr&) { removeMyChatroom(chatroomId, shouldDeleteConversation()); },
        [reason](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onLeaveChatroom(room, reason); });
}

void QVChatroomManager::callbackMemberJoin(const std::string& chatroomId, const std::string& member) {
    postEvent(
        chatroomId, [this, member](const ChatroomPtr& room) { mNotices.memberJoined(room->mucPrivate(), member); },
        [member](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onMemberJoinedChatroom(room, member); });
}

void QVChatroomManager::callbackMemberLeave(const std::string& chatroomId, const std::string& member) {
    postEvent(
        chatroomId, [this, member](const ChatroomPtr& room) { mNotices.memberLeft(room->mucPrivate(), member); },
        [member](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onMemberLeftChatroom(room, member); });
}

void QVChatroomManager::callbackAddMutes(const std::string& chatroomId, const Names& members, int64_t expiry) {
    postEvent(
        chatroomId,
        [this, members, expiry](const ChatroomPtr& room) { mNotices.mutesAdded(room->mucPrivate(), members, expiry); },
        [members, expiry](QVChatroomManagerListener* l, const ChatroomPtr& room) {
            l->onAddMutesFromChatroom(room, members, expiry);
        });
}

void QVChatroomManager::callbackRemoveMutes(const std::string& chatroomId, const Names& members) {
    postEvent(
        chatroomId, [this, members](const ChatroomPtr& room) { mNotices.mutesRemoved(room->mucPrivate(), members); },
        [members](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onRemoveMutesFromChatroom(room, members); });
}

void QVChatroomManager::callbackAddAdmin(const std::string& chatroomId, const std::string& admin) {
    postEvent(
        chatroomId, [this, admin](const ChatroomPtr& room) { mNotices.adminAdded(room->mucPrivate(), admin, loginUser()); },
        [admin](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onAddAdminFromChatroom(room, admin); });
}

void QVChatroomManager::callbackRemoveAdmin(const std::string& chatroomId, const std::string& admin) {
    postEvent(
        chatroomId,
        [this, admin](const ChatroomPtr& room) { mNotices.adminRemoved(room->mucPrivate(), admin, loginUser()); },
        [admin](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onRemoveAdminFromChatroom(room, admin); });
}

void QVChatroomManager::callbackAssignOwner(const std::string& chatroomId, const std::string& newOwner) {
    auto oldOwner = std::make_shared<std::string>();
    postEvent(
        chatroomId,
        [this, newOwner, oldOwner](const ChatroomPtr& room) {
            *oldOwner = mNotices.ownerChanged(room->mucPrivate(), newOwner, loginUser());
        },
        [newOwner, oldOwner](QVChatroomManagerListener* l, const ChatroomPtr& room) {
            l->onAssignOwnerFromChatroom(room, newOwner, *oldOwner);
        });
}

void QVChatroomManager::callbackUpdateAnnouncement(const std::string& chatroomId, const std::string& announcement) {
    postEvent(
        chatroomId, [announcement](const ChatroomPtr& room) { room->mucPrivate()->setAnnouncement(announcement); },
        [announcement](QVChatroomManagerListener* l, const ChatroomPtr& room) {
            l->onUpdateAnnouncementFromChatroom(room, announcement);
        });
}

}  // namespace quorvel
