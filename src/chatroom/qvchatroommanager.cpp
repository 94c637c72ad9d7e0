#include "src/chatroom/qvchatroommanager.h"

#include <algorithm>
#include <set>
#include <utility>

#include "protocol/chatclient.h"
#include "src/chatroom/qvchatroomconstants.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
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
}

QVChatroomManager::~QVChatroomManager() {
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

void QVChatroomManager::onInit() { leaveAllJoinedChatrooms(); }

void QVChatroomManager::onDestroy() {
    ++mGeneration;
    IdentityMap::container_type taken;
    mRooms.with([&](auto& map) { taken.swap(map); });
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
    if (listener) mListeners.insert(listener);
}

void QVChatroomManager::removeListener(QVChatroomManagerListener* listener) { mListeners.erase(listener); }

void QVChatroomManager::clearListeners() { mListeners.clear(); }

// ---------------------------------------------------------------------------------------------
// Identity

QVChatroomManager::ChatroomPtr QVChatroomManager::chatroomWithId(const std::string& chatroomId) {
    std::lock_guard<std::recursive_mutex> g(mRooms.mutex());
    auto& map = mRooms.unsafe();
    auto it = map.find(chatroomId);
    if (it != map.end()) {
        if (auto live = it->second.lock()) return live;
        map.erase(it);
    }
    auto room = std::make_shared<QVChatroom>(chatroomId);
    map.emplace(chatroomId, room);
    return room;
}

std::shared_ptr<QVChatroom> QVChatroomManager::createChatroomWithId(const std::string& chatroomId) {
    return chatroomWithId(chatroomId);
}

QVChatroomManager::ChatroomPtr QVChatroomManager::joinedChatroomById(const std::string& chatroomId) {
    return mJoined.value(chatroomId, nullptr);
}

void QVChatroomManager::clearReleasedChatrooms() {
    mRooms.with([](auto& map) { std::erase_if(map, [](const auto& entry) { return entry.second.expired(); }); });
}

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

bool QVChatroomManager::sameLogin(uint64_t generation) const { return mGeneration.load() == generation && isLoggedIn(); }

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
    if (deleteConversation && mChatManager) mChatManager->removeConversation(chatroomId, true);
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

    mPendingLeaves.set(chatroomId, room);
    if (!mSessionManager->checkConnect(error)) return;
    mRest->mucQuit(room->mucPrivate(), error);
    const int code = error.mErrorCode;
    if (code == QVError::EM_NO_ERROR || code == QVError::CHATROOM_NOT_EXIST) {
        removeMyChatroom(chatroomId, shouldDeleteConversation());
        mPendingLeaves.erase(chatroomId);
    }
}

void QVChatroomManager::leaveAllJoinedChatrooms() {
    if (!isLoggedIn()) return;
    const uint64_t generation = ++mGeneration;
    mPendingLeaves.clear();
    mRooms.clear();
    mJoined.clear();
    if (!mDatabase) return;
    std::vector<ChatroomPtr> rooms = mDatabase->loadAllChatroomsFromDB(mRooms);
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
        mLeaveThread->executeTask([this, rooms, generation] { leaveAllTask(rooms, generation); });
    } else {
        mLeaveThread->executeTask([this, generation] {
            if (mGeneration.load() == generation) callbackMyChatroomListUpdate();
        });
    }
}

void QVChatroomManager::leaveAllTask(const std::vector<ChatroomPtr>& rooms, uint64_t generation) {
    const bool ownerLeave = ownerLeaveAllowed();
    const bool deleteOnExit = shouldDeleteConversation();
    for (const auto& room : rooms) {
        if (mGeneration.load() != generation) return;  // another login's rooms are not ours to touch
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
            if (mGeneration.load() == generation) mPendingLeaves.set(id, room);
            continue;
        }
        if (mGeneration.load() != generation) return;
        if (mDatabase) mDatabase->removeChatroom(id);
        if (deleteOnExit && mChatManager) mChatManager->removeConversation(id, true);
        mJoined.erase(id);
    }
    if (mGeneration.load() == generation) callbackMyChatroomListUpdate();
}

void QVChatroomManager::leavePendingChatrooms() {
    auto pending = mPendingLeaves.snapshot();
    if (pending.empty()) return;
    std::vector<std::pair<std::string, ChatroomPtr>> entries(pending.begin(), pending.end());
    const uint64_t generation = mGeneration.load();
    mLeaveThread->executeTask([this, entries, generation] { leavePendingTask(entries, generation); });
}

void QVChatroomManager::leavePendingTask(const std::vector<std::pair<std::string, ChatroomPtr>>& entries,
                                         uint64_t generation) {
    const bool ownerLeave = ownerLeaveAllowed();
    for (const auto& [id, room] : entries) {
        if (mGeneration.load() != generation) return;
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
    mRest->mucDestroy(room->mucPrivate(), error);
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
    const uint64_t generation = mGeneration.load();
    if (!checkSessionStatusValid(error)) return room;
    mRest->fetchMucSpecification(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return room;
    if (roleOf(room) != QVMuc::MEMBER_TYPE_NONE) {
        // The answer came for the login that asked; a later login keeps its own rooms.
        if (!sameLogin(generation)) {
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT);
            return room;
        }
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
    const uint64_t generation = mGeneration.load();
    if (!checkSessionStatusValid(error)) return room;
    mRest->fetchMucSpecification(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room->chatroomSetting()) return nullptr;
    if (room->chatroomMemberCount() >= room->chatroomMemberMaxCount()) {
        error.setErrorCode(QVError::CHATROOM_MEMBERS_FULL);
        return nullptr;
    }

    std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
    if (!sameLogin(generation)) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT);
        return nullptr;
    }
    // What this call changes, so that a refused join undoes exactly that.
    ChatroomPtr owed;
    const bool wasOwed = mPendingLeaves.get(chatroomId, owed);
    mPendingLeaves.erase(chatroomId);
    const bool wasJoined = mJoined.contains(chatroomId);
    insertMyChatroom(room);
    mRest->mucApply(room->mucPrivate(), loginUser(), std::string(), error);
    if (error.mErrorCode == QVError::EM_NO_ERROR) return room;
    if (!sameLogin(generation)) return nullptr;  // the next login's rooms are not this call's to undo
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
    mRest->mucRoleOperation(room->mucPrivate(), type, name, error);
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
    if (operation == protocol::MUCBody::KICK) {
        const auto reason = body.reason() == kChatroomKickOfflineReason ? QVMuc::LEAVE_REASON_KICKED_OFFLINE
                                                                        : QVMuc::LEAVE_REASON_KICKED;
        CR_LOG << "User be kicked out for reason: " << static_cast<int>(reason);
        mPendingLeaves.erase(id);
        callbackLeaveChatroom(id, reason);
        return true;
    }
    const std::string actor = body.from().userName();
    Names targets;
    for (const protocol::JID* to : body.tos()) {
        if (to) targets.push_back(to->userName());
    }
    if (actor == loginUser()) {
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
            mPendingLeaves.erase(id);
            callbackLeaveChatroom(id, QVMuc::LEAVE_REASON_DESTROYED);
            break;
        case protocol::MUCBody::PRESENCE:
            callbackMemberJoin(id, actor);
            break;
        case protocol::MUCBody::ABSENCE:
            callbackMemberLeave(id, actor);
            break;
        case protocol::MUCBody::ASSIGN_OWNER:
            // An item that names no target is ignored.
            if (!targets.empty()) callbackAssignOwner(id, targets.front(), actor);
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
    const uint64_t generation = mGeneration.load();
    mCallbackThread->executeTask([this, alive, generation, chatroomId, update = std::move(update),
                                  call = std::move(call)] {
        // An event of an ended login is not the next login's business.
        if (alive.expired() || mGeneration.load() != generation) return;
        ChatroomPtr room = getChatroomWithSpecification(chatroomId);
        if (!room) return;
        if (update) update(room);
        // Over a copy: a listener may add or remove listeners (itself included) while it is called.
        for (QVChatroomManagerListener* listener : mListeners.items()) {
            if (mListeners.contains(listener)) call(listener, room);
        }
    });
}

void QVChatroomManager::callbackLeaveChatroom(const std::string& chatroomId, QVMuc::QVMucLeaveReason reason) {
    postEvent(
        chatroomId, [this, chatroomId](const ChatroomPtr&) { removeMyChatroom(chatroomId, shouldDeleteConversation()); },
        [reason](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onLeaveChatroom(room, reason); });
}

void QVChatroomManager::callbackMemberJoin(const std::string& chatroomId, const std::string& member) {
    postEvent(
        chatroomId,
        [member](const ChatroomPtr& room) {
            QVMucPrivate* state = room->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(state->mutex());
            if (state->isNormalMember(member)) {
                state->addMember(member);
            } else if (state->isAdmin(member)) {
                state->addOnlineAdmin(member);
            }
        },
        [member](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onMemberJoinedChatroom(room, member); });
}

void QVChatroomManager::callbackMemberLeave(const std::string& chatroomId, const std::string& member) {
    postEvent(
        chatroomId,
        [member](const ChatroomPtr& room) {
            QVMucPrivate* state = room->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(state->mutex());
            if (state->isNormalMember(member)) {
                state->removeMember(member);
            } else {
                state->removeOnlineAdmin(member);
            }
        },
        [member](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onMemberLeftChatroom(room, member); });
}

void QVChatroomManager::callbackAddMutes(const std::string& chatroomId, const Names& members, int64_t expiry) {
    postEvent(
        chatroomId,
        [members, expiry](const ChatroomPtr& room) {
            for (const auto& member : members) room->mucPrivate()->addMute({member, expiry});
        },
        [members, expiry](QVChatroomManagerListener* l, const ChatroomPtr& room) {
            l->onAddMutesFromChatroom(room, members, expiry);
        });
}

void QVChatroomManager::callbackRemoveMutes(const std::string& chatroomId, const Names& members) {
    postEvent(
        chatroomId,
        [members](const ChatroomPtr& room) {
            for (const auto& member : members) room->mucPrivate()->removeMute(member);
        },
        [members](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onRemoveMutesFromChatroom(room, members); });
}

void QVChatroomManager::callbackAddAdmin(const std::string& chatroomId, const std::string& admin) {
    postEvent(
        chatroomId,
        [this, admin](const ChatroomPtr& room) {
            QVMucPrivate* state = room->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(state->mutex());
            state->addAdmin(admin);
            state->removeMember(admin);
            if (admin == loginUser()) state->setMemberType(QVMuc::MEMBER_TYPE_ADMIN);
        },
        [admin](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onAddAdminFromChatroom(room, admin); });
}

void QVChatroomManager::callbackRemoveAdmin(const std::string& chatroomId, const std::string& admin) {
    postEvent(
        chatroomId,
        [this, admin](const ChatroomPtr& room) {
            QVMucPrivate* state = room->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(state->mutex());
            state->removeAdmin(admin);
            state->addMember(admin);
            state->removeOnlineAdmin(admin);
            if (admin == loginUser()) state->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
        },
        [admin](QVChatroomManagerListener* l, const ChatroomPtr& room) { l->onRemoveAdminFromChatroom(room, admin); });
}

void QVChatroomManager::callbackAssignOwner(const std::string& chatroomId, const std::string& newOwner,
                                            const std::string& oldOwner) {
    postEvent(
        chatroomId,
        [this, newOwner, oldOwner](const ChatroomPtr& room) {
            QVMucPrivate* state = room->mucPrivate();
            std::lock_guard<std::recursive_mutex> g(state->mutex());
            state->setOwner(newOwner);
            if (!oldOwner.empty()) state->addMember(oldOwner);
            if (state->isAdmin(newOwner)) {
                state->removeAdmin(newOwner);
            } else {
                state->removeMember(newOwner);
            }
            if (newOwner == loginUser()) state->setMemberType(QVMuc::MEMBER_TYPE_OWNER);
        },
        [newOwner, oldOwner](QVChatroomManagerListener* l, const ChatroomPtr& room) {
            l->onAssignOwnerFromChatroom(room, newOwner, oldOwner);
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
