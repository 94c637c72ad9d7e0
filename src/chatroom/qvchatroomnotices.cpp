// The chat-room items of the chat link: the user's own join and leave echoes, kicks and destroys,
// and the changes of joined rooms, applied through the shared notice applier and reported to the
// listeners on the session's callback thread.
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
// Notifications

bool QVChatroomManager::handleMUCOperation(const protocol::MUCBody& body) {
    // False means the item was not taken; true means it was consumed, even when nothing changed.
    if (!body.isChatroom()) return false;
    const std::string id = body.mucJid().userName();
    if (id.empty()) return false;  // names no room: nothing to record and nobody to tell
    const int operation = body.operation();
    const Names targets = QVMucNotices::targetNames(body);
    // Kicks are settled before the sender is looked at. One sent under the login user's own name
    // would otherwise reach the default case of the own-item switch and be dropped.
    if (operation == protocol::MUCBody::KICK) {
        // A kick that names others is theirs, whoever sends it.
        if (!mNotices.kickConcerns(targets, loginUser())) return true;
        // Only the exact offline text gives the offline reason; any other text, or none, is
        // reported as a plain kick.
        const auto reason = body.reason() == kChatroomKickOfflineReason ? QVMuc::LEAVE_REASON_KICKED_OFFLINE
                                                                        : QVMuc::LEAVE_REASON_KICKED;
        CR_LOG << "User be kicked out for reason: " << static_cast<int>(reason);
        // The server has already put the user out, so no leave is owed. The debt is cancelled at
        // once on this thread, while mJoined changes later, in the queued event.
        if (mJoined.contains(id)) mPendingLeaves.erase(id);
        callbackLeaveChatroom(id, reason);
        return true;
    }
    const std::string actor = body.from().userName();
    // The user's own items are applied directly on the receive thread and raise no listener event.
    // Operations other than join and leave are consumed without effect.
    if (!actor.empty() && actor == loginUser()) {
        switch (operation) {
            case protocol::MUCBody::JOIN:
            case protocol::MUCBody::DIRECT_JOINED:
                // A join echo for a room already in mJoined changes nothing and does not cancel
                // its owed leave. This matters after onInit, when the rooms of an earlier login
                // sit in both maps.
                if (!mJoined.contains(id)) {
                    mPendingLeaves.erase(id);
                    insertMyChatroom(chatroomWithId(id));
                }
                break;
            case protocol::MUCBody::LEAVE:
                // The echo proves that the server let the user go, so the debt is cleared even
                // when leaveChatroom has already removed the room and the next call finds nothing
                // to do.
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
            // A destroyed room has nothing left to leave, so its debt is cancelled as for a kick.
            if (mJoined.contains(id)) mPendingLeaves.erase(id);
            callbackLeaveChatroom(id, QVMuc::LEAVE_REASON_DESTROYED);
            break;
        case protocol::MUCBody::PRESENCE:
            // Presence and absence name the member as the sender, not as a target, so an item
            // without a sender has nobody to report.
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
            // Owner and admin items concern one user: with targets "a" and "b", only "a" is
            // applied and reported.
            if (!targets.empty()) callbackAddAdmin(id, targets.front());
            break;
        case protocol::MUCBody::REMOVE_ADMIN:
            if (!targets.empty()) callbackRemoveAdmin(id, targets.front());
            break;
        case protocol::MUCBody::ADD_MUTE:
            // Unlike the admin items, a mute or unmute item without targets is still posted, and
            // the listeners of a joined room then get an empty list.
            callbackAddMutes(id, targets, kChatroomNoticeMuteExpiryMs);
            break;
        case protocol::MUCBody::REMOVE_MUTE:
            callbackRemoveMutes(id, targets);
            break;
        case protocol::MUCBody::UPDATE_ANNOUNCEMENT:
            // The new text travels in the item's reason field, the same field that carries the
            // cause of a kick.
            callbackUpdateAnnouncement(id, body.reason());
            break;
        case protocol::MUCBody::DELETE_ANNOUNCEMENT:
            // A deletion is reported as an update to an empty text; listeners have no separate
            // event for it.
            callbackUpdateAnnouncement(id, std::string());
            break;
        default:
            break;
    }
    return true;
}

void QVChatroomManager::postEvent(const std::string& chatroomId, std::function<void(const ChatroomPtr&)> update,
                                  std::function<void(QVChatroomManagerListener*, const ChatroomPtr&)> call) {
    if (!mCallbackThread) return;
    std::weak_ptr<int> alive = mAlive;
    // The ticket is taken when the item arrives, not when the task runs, so an event still queued
    // at logout is dropped even if another login has begun. The weak pointer is tested first
    // because the gate is a member and must not be read once the manager is gone.
    mCallbackThread->executeTask([this, alive, ticket = mGate.ticket(), chatroomId, update = std::move(update),
                                  call = std::move(call)] {
        // An event of an ended session is not the next session's business.
        if (alive.expired() || !mGate.current(ticket)) return;
        QVEventLogin scope(ticket->session());  // the login the event was produced under
        // Only a joined room changes or is reported: no details are fetched for any other.
        ChatroomPtr room = mJoined.value(chatroomId, nullptr);
        // The lookup happens when the task runs, so the queue order counts: a mute queued behind a
        // kick from the same room finds the room gone and is dropped.
        if (!room) return;
        // The model changes before the listeners run, so they see the new state. The local pointer
        // keeps the room alive for them even when the update takes it out of mJoined.
        if (update) update(room);
        mListeners.forEach([&](QVChatroomManagerListener* listener) { call(listener, room); });
    });
}

void QVChatroomManager::callbackLeaveChatroom(const std::string& chatroomId, QVMuc::QVMucLeaveReason reason) {
    // The update removes the room through removeMyChatroom, so the list callback runs before
    // onLeaveChatroom. The delete-on-exit option is read when the event runs, not when the item
    // arrives.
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
    // One expiry serves the whole list, and the same value goes to the model and to the listeners.
    // Names and expiry are captured by value because the task outlives this call.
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
    // The login name is read inside the update, on the callback thread, after postEvent has
    // confirmed that the session is still current.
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
    // Carries the old owner from the update to the listener calls, which are separate closures. It
    // relies on postEvent running the update first: when "a" hands over to "b", the update stores
    // "a" and each listener gets "b" and "a".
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
    // The text is set on the room directly, without the shared notice applier, and an empty one
    // clears what was recorded.
    postEvent(
        chatroomId, [announcement](const ChatroomPtr& room) { room->mucPrivate()->setAnnouncement(announcement); },
        [announcement](QVChatroomManagerListener* l, const ChatroomPtr& room) {
            l->onUpdateAnnouncementFromChatroom(room, announcement);
        });
}

}  // namespace quorvel
