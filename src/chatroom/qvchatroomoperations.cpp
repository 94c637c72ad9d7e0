// The chat-room operations of the application: lists, creation, destruction, attributes, details,
// members, joining, roles, mutes, bans and announcements, each a blocking REST exchange.
#include "src/chatroom/qvchatroommanager.h"

#include <set>
#include <utility>

#include "src/chatroom/qvchatroomconstants.h"
#include "src/core/qvconfigmanager.h"
#include "src/core/qvsessionmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvmucchecks.h"
#include "src/utils/qvlog.h"
#include "src/utils/qvutil.h"

#define CR_LOG ::quorvel::QVLog::getInstance()->getLogStream()
#define CR_LOG_DEBUG ::quorvel::QVLog::getInstance()->getDebugLogStream()

namespace quorvel {

// ---------------------------------------------------------------------------------------------
// Operations

std::vector<QVChatroomManager::ChatroomPtr> QVChatroomManager::roomsOf(
    const std::vector<std::shared_ptr<QVBaseObject>>& objects) {
    // Keeps the rooms among the objects, in their order. An object of another type, or a null
    // pointer, gives a null cast and is skipped, so the result can be shorter than the input:
    // three objects with one non-room among them give two rooms.
    std::vector<ChatroomPtr> rooms;
    rooms.reserve(objects.size());
    for (const auto& object : objects) {
        if (auto room = std::dynamic_pointer_cast<QVChatroom>(object)) rooms.push_back(std::move(room));
    }
    return rooms;
}

// The common entry of the operations on a joined room. validJoinedMuc gets the chat-room error
// codes and three callbacks: the lookup among the joined rooms, the session check and the fetch
// from the server. The callers here test both the error and the pointer before they touch the
// room.
QVChatroomManager::ChatroomPtr QVChatroomManager::getValidJoinedChatroomById(const std::string& chatroomId,
                                                                           QVError& error) {
    // The fetch callback passes false for fetchMembers. With true, fetchChatroomSpecification
    // would call fetchChatroomMembers, which comes back into this method for the same room.
    return validJoinedMuc<QVChatroom>(
        chatroomId, kChatroomCheckCodes, error,
        [this](const std::string& id) {
            ChatroomPtr room;
            mJoined.get(id, room);
            return room;
        },
        [this](QVError& e) { checkSessionStatusValid(e); },
        [this](const std::string& id, QVError& e) { return fetchChatroomSpecification(id, e, false); });
}

// Asks for page 0 with size 0 and returns the rooms of that one answer. A failed check or request
// also gives an empty list, so only the error tells a failure from having no rooms. The total is
// not passed on.
std::vector<QVChatroomManager::ChatroomPtr> QVChatroomManager::fetchAllChatrooms(QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (!lightCheck(error)) return {};
    std::vector<std::shared_ptr<QVBaseObject>> out;
    int total = 0;
    mRest->fetchMucsByPage(0, 0, true, out, total, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return {};
    auto rooms = roomsOf(out);
    // The rooms just fetched are still owned by out and rooms at this point, so they have holders
    // while the released ones are cleared.
    clearReleasedChatrooms();
    return rooms;
}

// Fetches one page from the given cursor and returns it with the cursor for the next call. A
// failed check gives an empty page and an empty cursor. After a failed request the result carries
// whatever out and next hold by then, so read the error before going on with the returned cursor.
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

// The variant by page number. The total comes from the server call and stays 0 when the light
// check fails. It is not adjusted when roomsOf drops an object, so don't derive it from the size
// of the page.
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

// Prepares a member list for a creation request: the login user is taken out and each other name
// stays once, at its first place. With login user "a", the list b, a, b, c becomes b, c.
QVChatroomManager::Names QVChatroomManager::removeLoginUserAndDuplicate(const Names& names) const {
    const std::string user = loginUser();
    Names out;
    std::set<std::string> seen;
    for (const auto& name : names) {
        // insert().second is false for a name that is already in the set, which is how a repeat is
        // found while the order of the input is kept.
        if (name == user || !seen.insert(name).second) continue;
        out.push_back(name);
    }
    return out;
}

// Works in two requests: mucCreate yields the new id, then the specification fetch builds the room
// object and files it as joined if the user has a role in it. A null result with an error can come
// from either step.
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
    // By now the room exists on the server. If this fetch fails, the caller can get a non-null
    // room together with an error, which must not be read as a failed creation.
    return fetchChatroomSpecification(newId, error, false);
}

// Destroys a joined room on the server first and drops it from the local list only after the
// server agreed, so a refused request leaves the local state as it was.
void QVChatroomManager::destroyChatroom(const std::string& chatroomId, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return;
    // The ticket marks the session that sends the request. If another session is running when the
    // answer comes, its list may hold the same id for its own reasons, so nothing is removed from
    // it.
    const Ticket ticket = mGate.ticket();
    mRest->mucDestroy(room->mucPrivate(), error);
    if (!sameSession(ticket, error)) return;
    if (error.mErrorCode == QVError::EM_NO_ERROR) removeMyChatroom(chatroomId, true);
}

// The common path of the subject, description and extension changes. It compares the new value
// with the one held locally and sends a request only when they differ. The room is returned on
// failure too, so the error is the only sign that the change was refused.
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
            // Other attribute types have no local value to compare with here, so they are refused
            // before a request goes out.
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT);
            return room;
    }
    // An unchanged value counts as success without a request. The comparison uses the local copy:
    // if that is behind the server, a value equal to the old local one is not sent.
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

// Refreshes a room in steps: the specification, the joined list if the user has a role, the role
// status and, on request, the first page of members. The first failure ends the chain with its
// error, and the room is still returned with what the earlier steps filled in. Only an empty id
// gives null.
QVChatroomManager::ChatroomPtr QVChatroomManager::fetchChatroomSpecification(const std::string& chatroomId,
                                                                             QVError& error, bool fetchMembers) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (chatroomId.empty()) {
        error.setErrorCode(QVError::CHATROOM_INVALID_ID);
        return nullptr;
    }
    ChatroomPtr room = chatroomWithId(chatroomId);
    // Taken before the session check and the requests, so that a change of session at any later
    // point shows up when the ticket is compared.
    const Ticket ticket = mGate.ticket();
    if (!checkSessionStatusValid(error)) return room;
    mRest->fetchMucSpecification(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return room;
    // Only a room in which the user has a role is filed as joined; looking at a room from outside
    // leaves the joined list alone. The role is read after the request, as it may have just been
    // updated.
    if (roleOf(room) != QVMuc::MEMBER_TYPE_NONE) {
        // The answer came for the session that asked; a later one keeps its own rooms.
        if (!sameSession(ticket, error)) return room;
        insertMyChatroom(room);
    }
    mRest->mucFetchRoleStatus(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR) return room;
    // The empty cursor asks for the first page. The returned names are dropped here, but a failure
    // of this step still reaches the caller through the error.
    if (fetchMembers) fetchChatroomMembers(chatroomId, std::string(), kChatroomSpecificationMemberPageSize, error);
    return room;
}

// Returns one page of member names and the cursor for the next. If the room check fails but a room
// object is at hand, its locally held members are returned with an empty cursor, so a non-empty
// page can come together with an error.
std::shared_ptr<QVCursorResultRaw<std::string>> QVChatroomManager::fetchChatroomMembers(const std::string& chatroomId,
                                                                                        const std::string& cursor,
                                                                                        int pageSize,
                                                                                        QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) {
        return std::make_shared<QVCursorResultRaw<std::string>>(room ? room->chatroomMembers() : Names(), "");
    }
    // next goes in as the requested cursor and comes out as the following one, which is why the
    // const parameter is copied.
    std::string next = cursor;
    Names names;
    mRest->fetchMucMembersWithCursor(room->mucPrivate(), next, pageSize, names, error);
    return std::make_shared<QVCursorResultRaw<std::string>>(names, next);
}

// Joins in three stages: it fetches the specification to check the limit, files the room as joined
// under the leave lock, then sends the application. A refusal takes back the local changes and
// returns null. Failing the session check is the one case that returns the room along with an
// error.
QVChatroomManager::ChatroomPtr QVChatroomManager::joinChatroom(const std::string& chatroomId, QVError& error) {
    CR_LOG_DEBUG << "QVChatroomManager::joinChatroom";
    error.setErrorCode(QVError::EM_NO_ERROR);
    if (chatroomId.empty()) {
        error.setErrorCode(QVError::CHATROOM_INVALID_ID);
        return nullptr;
    }
    // A room that is already joined keeps its existing object, so holders of that pointer see the
    // refreshed details too.
    ChatroomPtr room = mJoined.value(chatroomId, nullptr);
    if (!room) room = chatroomWithId(chatroomId);
    const Ticket ticket = mGate.ticket();
    if (!checkSessionStatusValid(error)) return room;
    mRest->fetchMucSpecification(room->mucPrivate(), error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room->chatroomSetting()) return nullptr;
    // A count equal to the limit is already full: at 200 of 200 the join is refused here without
    // an application, while 199 of 200 goes on.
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
        // The session is compared again once the lock is held, because it may have changed during
        // the fetch or while waiting. From here to the end of the block the pending leave and the
        // joined list change together.
        std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
        if (!sameSession(ticket, error)) return nullptr;
        // What this call changes, so that a refused join undoes exactly that.
        wasOwed = mPendingLeaves.get(chatroomId, owed);
        mPendingLeaves.erase(chatroomId);
        wasJoined = mJoined.contains(chatroomId);
        // The room is listed as joined before the server has agreed, so other code can already
        // find it during the request. The failure path below has to undo this.
        insertMyChatroom(room);
    }
    mRest->mucApply(room->mucPrivate(), loginUser(), std::string(), error);
    if (error.mErrorCode == QVError::EM_NO_ERROR) return room;
    // The lock was free during the request, so it is taken again before the two lists are put
    // back.
    std::lock_guard<std::recursive_mutex> leave(mLeaveMutex);
    // A separate error object takes the outcome of this check, so the caller still gets the reason
    // why the join itself failed.
    QVError stale;
    if (!sameSession(ticket, stale)) return nullptr;  // the next session's rooms are not this call's to undo
    // A room that was joined before this call stays listed. Removing it without looking at
    // wasJoined would make a failed repeat join drop a membership that this call did not create.
    if (!wasJoined) removeMyChatroom(chatroomId, false);
    // The leave that was owed before the call is owed again, with the same room object, so a
    // failed join does not cancel it.
    if (wasOwed) mPendingLeaves.set(chatroomId, owed);
    return nullptr;
}

// The common path of the owner transfer and the admin changes. Naming the login user is a no-op:
// the room comes back with no error and no request is sent.
QVChatroomManager::ChatroomPtr QVChatroomManager::chatroomRoleOperation(const std::string& chatroomId,
                                                                        QVMucManager::MucRoleOperationType type,
                                                                        const std::string& name, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return room;
    if (name == loginUser()) return room;
    // Read before the request, because the answer may change the owner held in the room and the
    // old state could then no longer be told.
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

// Has its own request instead of chatroomListOperation because it carries a duration in
// milliseconds. The names go out as given, with neither repeats nor the login user removed.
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

// The common path of unmute, remove, block and unblock, which differ only in the operation type.
// The room is returned whether or not the request succeeded, so the caller has to look at the
// error.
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

// Returns one page of mutes. When the room check fails, the mutes held in the room object stand in
// if there is one; when the request itself fails, the result is what the call put into the list,
// without that fallback.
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

// Follows the same rule as the mutes: held bans if the check fails with a room at hand, otherwise
// the list as the request left it. The error tells an old list from a fresh one.
QVChatroomManager::Names QVChatroomManager::fetchChatroomBans(const std::string& chatroomId, int pageNumber,
                                                              int pageSize, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return room ? room->chatroomBans() : Names();
    Names bans;
    mRest->fetchMucBans(room->mucPrivate(), pageNumber, pageSize, bans, error);
    return bans;
}

// Any failure gives an empty string, even if the request had already written some text. As a room
// may also have no announcement, only the error separates the two cases.
std::string QVChatroomManager::fetchChatroomAnnouncement(const std::string& chatroomId, QVError& error) {
    error.setErrorCode(QVError::EM_NO_ERROR);
    ChatroomPtr room = getValidJoinedChatroomById(chatroomId, error);
    if (error.mErrorCode != QVError::EM_NO_ERROR || !room) return std::string();
    std::string announcement;
    mRest->fetchMucAnnouncement(room->mucPrivate(), announcement, error);
    return error.mErrorCode == QVError::EM_NO_ERROR ? announcement : std::string();
}

// Sends the text without comparing it with the present one, unlike the attribute changes, so an
// equal announcement costs a request too.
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

}  // namespace quorvel
