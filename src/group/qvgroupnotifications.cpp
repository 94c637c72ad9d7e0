// The group manager's share of the chat link: MUC notifications of other users' group operations
// and the echoes of the user's own, and the listener events they raise. Operations made on the
// user's other devices are in qvgroupdevices.cpp.

#include <rapidjson/document.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/core/qvchatconfigs.h"
#include "src/core/qvconfigmanager.h"
#include "src/database/qvdatabase.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvgroupmanager.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvrestkeys.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

using Operation = protocol::MUCBody::Operation;

Logstream logLine() { return QVLog::getInstance()->getLogStream(); }

bool failed(const QVError& error) { return error.mErrorCode != QVError::EM_NO_ERROR; }

}  // namespace

// --- notifications ---

bool QVGroupManager::handleMUCOperation(const protocol::MUCBody& body) {
    // A chatroom body is refused with false before any of its fields is used, so nothing below
    // changes a record or posts an event for a chatroom.
    if (body.isChatroom()) return false;
    const std::string groupId = body.mucJid().userName();
    const std::string actor = body.from().userName();
    const std::string& reason = body.reason();
    const int operation = body.operation();
    const std::string me = loginUser();

    // The empty check comes first so that a notice without a sender cannot match an empty login
    // name and be taken for the user's own echo; such a notice goes on to the second switch.
    if (!actor.empty() && actor == me) {
        // The echo of this device's own operation.
        if (body.status() && body.status()->statusCode() != 0) return false;
        // Codes outside 0 to DIRECT_JOINED are answered with false here, whereas an unknown code
        // in another user's notice reaches the default of the second switch and still returns
        // true.
        if (operation < 0 || operation > Operation::DIRECT_JOINED) return false;
        switch (operation) {
            case Operation::CREATE:
            case Operation::JOIN:
            case Operation::INVITE_ACCEPT: {
                // A group already on the joined list keeps its record as it is: a late CREATE echo
                // does not set the owner or role again, and no second row is queued.
                if (groupId.empty() || joinedGroupById(groupId)) return true;
                GroupPtr group = groupWithId(groupId);
                {
                    // Owner and role are set under one hold of the record's lock, so another
                    // thread that takes this lock sees both or neither.
                    QVMucPrivate* record = group->mucPrivate();
                    std::lock_guard<std::recursive_mutex> g(record->mutex());
                    if (operation == Operation::CREATE) {
                        record->setOwner(me);
                        record->setMemberType(QVMuc::MEMBER_TYPE_OWNER);
                    } else if (record->memberType() < 0) {
                        // Only a negative member type, meaning no role is known yet, is replaced.
                        // A role already on the record, such as admin, outlives a JOIN or
                        // INVITE_ACCEPT echo.
                        record->setMemberType(QVMuc::MEMBER_TYPE_MEMBER);
                    }
                }
                // Called after the block above has released the record's lock, because filing
                // takes the lock of the joined list and the two are not to be nested here.
                fileJoinedFromNotice(group);
                return true;
            }
            case Operation::DESTROY:
            case Operation::LEAVE:
                // The user's own departure takes the group off the list directly. It does not go
                // through callbackLeaveGroup, which is the path that raises onLeaveGroup for a
                // kick or a destruction by someone else.
                removeMyGroup(groupId);
                return true;
            case Operation::DIRECT_JOINED:
                if (!groupId.empty()) callbackDirectJoinedGroup(groupId, actor, reason);
                return true;
            // Echoes of the remaining operations count as handled and change nothing here.
            default:
                return true;
        }
    }

    const std::vector<std::string> targets = QVMucNotices::targetNames(body);
    // Notices that change a group concern only groups the user has joined: postJoinedChange
    // leaves any other id alone, without a request and without an event.
    switch (operation) {
        case Operation::DESTROY:
            callbackLeaveGroup(groupId, QVMuc::LEAVE_REASON_DESTROYED);
            break;
        case Operation::APPLY:
            if (!groupId.empty()) callbackApplyToJoinGroup(groupId, actor, reason);
            break;
        case Operation::APPLY_ACCEPT:
            // A repeated acceptance, or one that arrives after the group was filed, is only
            // logged, so listeners do not hear of the same admission twice.
            if (!groupId.empty() && joinedGroupById(groupId)) {
                QVLog::getInstance()->getLogStream() << "group already in mMyGroup: " << "  groupId:" << groupId;
            } else if (!groupId.empty()) {
                callbackAcceptionFromGroup(groupId);
            }
            break;
        case Operation::APPLY_DECLINE:
            callbackRejectionFromGroup(groupId, reason);
            break;
        case Operation::INVITE: {
            if (groupId.empty()) break;
            // The setting is read anew for each invitation, so a change applies from the next one
            // on. Without a config manager or configs the invitation is handed to the listeners to
            // answer.
            auto configs = mConfigManager ? mConfigManager->getChatConfigs() : nullptr;
            if (configs && configs->isAutoAcceptGroupInvitation.load()) {
                callbackAutoAcceptInvite(groupId, actor, reason);
            } else {
                callbackInviteToJoinGroup(groupId, actor, reason);
            }
            break;
        }
        case Operation::INVITE_ACCEPT:
            if (!actor.empty()) callbackInviteAccepted(groupId, actor);
            break;
        case Operation::INVITE_DECLINE:
            if (actor.empty()) break;
            // The null change makes postJoinedChange skip both the update and the store: a
            // declined invitation leaves the record as it was and only raises the event.
            postJoinedChange(groupId, nullptr, [actor, reason](QVGroupManagerListener* l, const GroupPtr& group) {
                l->onReceiveInviteDeclineFromGroup(group, actor, reason);
            });
            break;
        case Operation::KICK: {
            const std::string user = mConfigManager ? mConfigManager->userName() : std::string();
            // A kick of somebody else must not remove the user's own group, so the targets are
            // compared with the user's name first; when it does not concern the user, nothing is
            // posted.
            if (mNotices.kickConcerns(targets, user)) callbackLeaveGroup(groupId, QVMuc::LEAVE_REASON_KICKED);
            break;
        }
        case Operation::PRESENCE:
            if (actor.empty()) break;
            // The change and the event run later in a posted task, so the lambdas hold copies of
            // the names and keep no reference to the message body. The other notices below do the
            // same.
            postJoinedChange(
                groupId, [this, actor](const GroupPtr& group) { mNotices.memberJoined(group->mucPrivate(), actor); },
                [actor](QVGroupManagerListener* l, const GroupPtr& group) { l->onMemberJoinedGroup(group, actor); });
            break;
        case Operation::ABSENCE:
            if (actor.empty()) break;
            postJoinedChange(
                groupId, [this, actor](const GroupPtr& group) { mNotices.memberLeft(group->mucPrivate(), actor); },
                [actor](QVGroupManagerListener* l, const GroupPtr& group) { l->onMemberLeftGroup(group, actor); });
            break;
        case Operation::DIRECT_JOINED:
            if (groupId.empty()) break;
            if (joinedGroupById(groupId)) {
                QVLog::getInstance()->getLogStream() << "group already in mMyGroup: " << "  groupId:" << groupId;
            } else {
                callbackDirectJoinedGroup(groupId, actor, reason);
            }
            break;
        case Operation::ASSIGN_OWNER: {
            if (targets.empty()) break;
            // Only the first target is taken as the new owner. Whether the notice is believed
            // depends on its sender, which handleOwnerChange compares with the owner on record.
            handleOwnerChange(groupId, actor, targets.front());
            break;
        }
        case Operation::ADD_ADMIN: {
            if (targets.empty()) break;
            const std::string admin = targets.front();
            // The login name is passed along with the new admin so that the notice can be told
            // apart when it is about the user. It is read when the task runs, not when the notice
            // arrives.
            postJoinedChange(
                groupId, [this, admin](const GroupPtr& group) { mNotices.adminAdded(group->mucPrivate(), admin, loginUser()); },
                [admin](QVGroupManagerListener* l, const GroupPtr& group) { l->onAddAdminFromGroup(group, admin); });
            break;
        }
        case Operation::REMOVE_ADMIN: {
            if (targets.empty()) break;
            const std::string admin = targets.front();
            postJoinedChange(
                groupId,
                [this, admin](const GroupPtr& group) { mNotices.adminRemoved(group->mucPrivate(), admin, loginUser()); },
                [admin](QVGroupManagerListener* l, const GroupPtr& group) { l->onRemoveAdminFromGroup(group, admin); });
            break;
        }
        case Operation::ADD_MUTE:
            postJoinedChange(
                groupId,
                [this, targets](const GroupPtr& group) {
                    // The expiry is a constant and not a value read from the notice. The record
                    // and the event at the listener are given the same one, so they agree.
                    mNotices.mutesAdded(group->mucPrivate(), targets, kGroupNotifiedMuteExpiryMs);
                },
                [targets](QVGroupManagerListener* l, const GroupPtr& group) {
                    l->onAddMutesFromGroup(group, targets, kGroupNotifiedMuteExpiryMs);
                });
            break;
        case Operation::REMOVE_MUTE:
            postJoinedChange(
                groupId, [this, targets](const GroupPtr& group) { mNotices.mutesRemoved(group->mucPrivate(), targets); },
                [targets](QVGroupManagerListener* l, const GroupPtr& group) { l->onRemoveMutesFromGroup(group, targets); });
            break;
        case Operation::UPDATE_ANNOUNCEMENT:
        case Operation::DELETE_ANNOUNCEMENT: {
            // A deletion is handled as an update to an empty text, so listeners hear of both
            // through onUpdateAnnouncementFromGroup and recognise a deletion by the empty
            // announcement.
            const std::string text = operation == Operation::UPDATE_ANNOUNCEMENT ? reason : std::string();
            postJoinedChange(
                groupId, [text](const GroupPtr& group) { group->mucPrivate()->setAnnouncement(text); },
                [text](QVGroupManagerListener* l, const GroupPtr& group) { l->onUpdateAnnouncementFromGroup(group, text); });
            break;
        }
        case Operation::UPLOAD_FILE: {
            // For an upload the reason field carries JSON that describes the file. If it yields no
            // complete file, the notice is dropped without an event, though the method still
            // returns true.
            auto file = sharedFileFromJsonString(reason);
            if (!file) break;
            postJoinedChange(
                groupId, [file](const GroupPtr& group) { group->mucPrivate()->addSharedFile(file); },
                [file](QVGroupManagerListener* l, const GroupPtr& group) { l->onUploadSharedFileFromGroup(group, file); });
            break;
        }
        case Operation::DELETE_FILE:
            // Here the reason goes to removeSharedFile and to the listeners as it stands, unlike
            // the JSON of an upload.
            postJoinedChange(
                groupId, [reason](const GroupPtr& group) { group->mucPrivate()->removeSharedFile(reason); },
                [reason](QVGroupManagerListener* l, const GroupPtr& group) {
                    l->onDeleteSharedFileFromGroup(group, reason);
                });
            break;
        default:
            break;
    }
    return true;
}

// Builds a shared file from the JSON of an upload notice, or returns null. The fields start out
// empty or zero and are read only from a data object, so a missing object, a missing field and a
// failed read all end in the same check at the bottom.
std::shared_ptr<QVMucSharedFile> QVGroupManager::sharedFileFromJsonString(const std::string& json) {
    rapidjson::Document doc;
    if (!mucjson::parse(doc, json)) return nullptr;
    std::string id;
    std::string name;
    std::string owner;
    uint64_t created = 0;
    uint64_t size = 0;
    const rapidjson::Value* data = mucjson::member(doc, ATTR_DATA);
    if (data && data->IsObject()) {
        mucjson::readString(*data, ATTR_SHARE_FILE_ID, id);
        mucjson::readString(*data, ATTR_SHARE_FILE_NAME, name);
        mucjson::readString(*data, ATTR_SHARE_FILE_OWNER, owner);
        mucjson::readUint64(*data, ATTR_SHARE_FILE_CREATE, created);
        mucjson::readUint64(*data, ATTR_SHARE_FILE_SIZE, size);
    }
    // The size is the one field that may be absent: id, name, owner and a creation time of
    // 1700000000000 without a size give a file of size 0, while the same data without the creation
    // time gives null.
    if (id.empty() || name.empty() || owner.empty() || created == 0) return nullptr;
    return std::make_shared<QVMucSharedFile>(id, name, owner, created, size);
}

// --- notification tasks ---

void QVGroupManager::fileJoinedFromNotice(const GroupPtr& group) {
    if (!group) return;
    {
        // The lock spans the lazy load, the insertion and the note of the join. Loading first lets
        // the insertion recognise a group that the database already holds; a refused insertion
        // returns before any row is queued.
        std::lock_guard<std::recursive_mutex> g(mMyGroup.mutex());
        if (!mMyGroupsLoaded.load()) loadAllMyGroupsFromDB();
        if (!mMyGroup.insert(group->groupId(), group)) return;
        noteJoinFiled(group->groupId());
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> g(mPendingRowsMutex);
        // Whether the queue was empty is read under the same lock as the push, so exactly one of
        // several racing callers posts the flush. With three joins before the task runs, the first
        // finds the queue empty and posts, the other two only add their group, and one flush takes
        // all three.
        first = mPendingRows.empty();
        mPendingRows.push_back(group);
    }
    // One task writes every row gathered until it runs, in one transaction, and reports the list
    // once: a burst of joins costs one commit, not one per group.
    if (first) postTask([this] { flushPendingRows(); });
}

// Takes the whole queue under its lock and writes after letting go, so a thread filing another
// join does not wait for the database. The queue holds pointers, so the rows are written from the
// records as they stand now, not as they were when queued.
void QVGroupManager::flushPendingRows() {
    QVVector<GroupPtr> batch;
    {
        std::lock_guard<std::mutex> g(mPendingRowsMutex);
        batch.assign(std::move(mPendingRows));
        // A moved-from container has no guaranteed content. The explicit clear makes the queue
        // empty, which is what lets the next join see itself as the first and post a new flush.
        mPendingRows.clear();
    }
    if (batch.size() == 0) return;
    // Without a database the rows are not written, but the list update is still reported, since
    // the groups are already in the list in memory.
    if (mDatabase) mDatabase->insertGroups(batch);
    callbackMyGroupListUpdate();
}

// An owner change is the owner's to make: applied at once when its sender is the owner on record
// (or the service itself, which names no sender); otherwise only once the group's details, fetched
// anew, name the new owner. A notice that the server's details do not bear out changes nothing.
void QVGroupManager::handleOwnerChange(const std::string& groupId, const std::string& actor,
                                       const std::string& newOwner) {
    if (groupId.empty() || newOwner.empty()) return;
    postTask([this, groupId, actor, newOwner] {
        GroupPtr group = joinedGroupById(groupId);
        if (!group) return;
        QVMucPrivate* record = group->mucPrivate();
        std::string recorded;
        {
            std::lock_guard<std::recursive_mutex> g(record->mutex());
            // The owner is copied under the lock and compared after it is released. The copy also
            // serves the slow path below, as the old owner named in the event.
            recorded = record->owner();
        }
        if (actor.empty() || actor == recorded) {
            // ownerChanged returns the owner it replaced, which the event needs after the record
            // has moved on.
            const std::string oldOwner = mNotices.ownerChanged(record, newOwner, loginUser());
            storeGroup(group);
            fanOut([&](QVGroupManagerListener* l) { l->onAssignOwnerFromGroup(group, newOwner, oldOwner); });
            return;
        }
        logLine() << "owner change of group " << groupId << " by a member who is not its owner: checked with the server";
        postDetailsTaskOnceLoggedIn([this, groupId, newOwner, recorded] {
            QVError error;
            GroupPtr fetched = fetchGroupSpecification(groupId, error, false);
            // With A on record and a notice from B naming C, the change goes ahead only if the
            // fetched details name C; if they still name A, nothing is stored or reported. A
            // notice naming the recorded owner is dropped too, as nobody would change places.
            if (failed(error) || !fetched || fetched->groupOwner() != newOwner || recorded == newOwner) return;
            postTask([this, groupId, newOwner, recorded] {
                // Looked up again because the group may have left the list while the request was
                // under way.
                GroupPtr group = joinedGroupById(groupId);
                if (!group) return;
                QVMucPrivate* record = group->mucPrivate();
                {
                    // The fetch named the new owner; the sets of members and admins follow as
                    // for a change made by the owner.
                    std::lock_guard<std::recursive_mutex> g(record->mutex());
                    // The owner may have changed once more between the fetch and this task. In
                    // that case this notice is out of date and must not overwrite the later owner.
                    if (record->owner() != newOwner) return;
                    // The earlier owner is put back so that ownerChanged starts from the same
                    // state as on the direct path, a record that still names the old owner. The
                    // lock held around both steps keeps the step back hidden from other threads
                    // that take it.
                    record->setOwner(recorded);
                    mNotices.ownerChanged(record, newOwner, loginUser());
                }
                storeGroup(group);
                fanOut([&](QVGroupManagerListener* l) { l->onAssignOwnerFromGroup(group, newOwner, recorded); });
            });
        });
    });
}

// Runs change, store and event in one posted task. Membership is tested when that task runs, not
// when the notice arrives, so a group filed or removed by an earlier task is judged by its new
// state.
void QVGroupManager::postJoinedChange(const std::string& groupId, std::function<void(const GroupPtr&)> change,
                                      std::function<void(QVGroupManagerListener*, const GroupPtr&)> call) {
    if (groupId.empty()) return;
    postTask([this, groupId, change = std::move(change), call = std::move(call)] {
        GroupPtr group = joinedGroupById(groupId);
        if (!group) return;  // not the user's group: nothing to change and nobody to tell
        if (change) {
            change(group);
            storeGroup(group);  // the change took the group's lock and let it go
        }
        fanOut([&](QVGroupManagerListener* l) { call(l, group); });
    });
}

// Works in two stages: the details queue looks the group up and, if it is not joined, fetches its
// details; a second task then files it and calls the listeners. A joined group skips the request
// and is reported with the record at hand.
void QVGroupManager::postWithDetails(const std::string& groupId,
                                     std::function<void(QVGroupManagerListener*, const GroupPtr&)> call) {
    if (groupId.empty()) return;
    postDetailsTask([this, groupId, call = std::move(call)] {
        GroupPtr group = joinedGroupById(groupId);
        const bool joined = group != nullptr;
        if (!joined) {
            group = groupWithId(groupId);
            QVError error;
            // The ticket is taken before the request so that sameLogin can tell afterwards whether
            // the login has changed meanwhile. Taken later, it would let details fetched for one
            // login be filed under the next.
            const Ticket ticket = mGate.ticket();
            mMucManager->fetchMucSpecification(group->mucPrivate(), error);
            if (failed(error) || !sameLogin(ticket, error)) {
                logLine() << "QVGroupManager: no details of " << groupId << " (" << error.mErrorCode
                          << "); the notice is dropped";
                return;
            }
        }
        // Filed and reported on the callback thread: the event comes before the new list it causes.
        postTask([this, group, joined, call] {
            // Only a fetched group in which the user holds a role is filed. With a member type of
            // -1 the listeners still get the event, but the group stays off the joined list.
            if (!joined && group->groupMemberType() >= 0) insertMyGroup(group);
            fanOut([&](QVGroupManagerListener* l) { call(l, group); });
        });
    });
}

// Answers through done exactly once, and from a posted task on every path, the empty id included.
// The answer is null for an empty id, a failed fetch, a login that changed during it, or a group
// the user is not a member of.
void QVGroupManager::findJoinedGroup(const std::string& groupId, std::function<void(GroupPtr)> done) {
    if (!done) return;
    if (groupId.empty()) {
        postTask([done] { done(nullptr); });
        return;
    }
    postDetailsTask([this, groupId, done] {
        GroupPtr group = joinedGroupById(groupId);
        bool member = group != nullptr;
        const bool known = member;
        if (!member) {
            group = groupWithId(groupId);
            QVError error;
            const Ticket ticket = mGate.ticket();
            mMucManager->fetchMucSpecification(group->mucPrivate(), error);
            // The order matters: the member type is looked at only after the fetch has succeeded
            // under the same login, so a stale role on the record cannot pass for membership.
            member = !failed(error) && sameLogin(ticket, error) && group->groupMemberType() >= 0;
        }
        postTask([this, group, member, known, done] {
            // A group that was already on the list is not inserted again; one found through the
            // fetch is filed before done receives it.
            if (member && !known) insertMyGroup(group);
            done(member ? group : nullptr);
        });
    });
}

// Raises the same event as a successful automatic acceptance, so a listener handles both ways of
// entering a group without an answer of its own in one place.
void QVGroupManager::callbackDirectJoinedGroup(const std::string& groupId, const std::string& inviter,
                                               const std::string& message) {
    postWithDetails(groupId, [inviter, message](QVGroupManagerListener* l, const GroupPtr& group) {
        l->onAutoAcceptInvitationFromGroup(group, inviter, message);
    });
}

// Hands over the bare group id and fetches no details. It is also the fallback of
// callbackAutoAcceptInvite when the acceptance fails.
void QVGroupManager::callbackInviteToJoinGroup(const std::string& groupId, const std::string& inviter,
                                               const std::string& message) {
    postTask([this, groupId, inviter, message] {
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveInviteFromGroup(groupId, inviter, message); });
    });
}

// Ends in one of three ways: the group is filed and reported as accepted, the invitation is passed
// to the listeners for an answer, or, when the group was already joined or the login has changed,
// only the failure is logged.
void QVGroupManager::callbackAutoAcceptInvite(const std::string& groupId, const std::string& inviter,
                                              const std::string& message) {
    // Accepted once the login stands: read in the first sync, the invitation waits for it.
    postDetailsTaskOnceLoggedIn([this, groupId, inviter, message] {
        const Ticket ticket = mGate.ticket();
        QVError error;
        GroupPtr group = acceptInvitation(groupId, error);
        if (!failed(error) && group) {
            // Filed on the callback thread: the event comes before the new list it causes.
            postTask([this, group, inviter, message] {
                insertMyGroup(group);
                fanOut([&](QVGroupManagerListener* l) { l->onAutoAcceptInvitationFromGroup(group, inviter, message); });
            });
            return;
        }
        QVLog::getInstance()->getErrorLogStream()
            << "QVGroupManager: the automatic acceptance of the invitation to group " << groupId
            << " failed: " << error.mErrorCode;
        // A separate error receives the login check, so the result of the acceptance itself stays
        // untouched. An invitation read under an earlier login must not be shown to the user of
        // the next one.
        QVError ended;
        if (error.mErrorCode == QVError::GROUP_ALREADY_JOINED || !sameLogin(ticket, ended)) return;
        // The server refused it or could not be reached: the application hears of the invitation
        // as it was, and may answer it itself.
        callbackInviteToJoinGroup(groupId, inviter, message);
    });
}

// The member count is the server's: the inviter's record may hold no details yet (the acceptance
// overtook the creation's own return, whose echo alone filed the group) or details read before the
// acceptance. They are read again on the details queue before the inviter is told; when they
// cannot be read, the new member is counted on top of what the record holds.
void QVGroupManager::callbackInviteAccepted(const std::string& groupId, const std::string& invitee) {
    if (groupId.empty()) return;
    postDetailsTask([this, groupId, invitee] {
        GroupPtr group = joinedGroupById(groupId);
        if (!group) return;  // not the user's group: nothing to change and nobody to tell
        const Ticket ticket = mGate.ticket();
        QVError error;
        mMucManager->fetchMucSpecification(group->mucPrivate(), error);
        // A changed login drops the notice altogether, event included. A plain failure of the
        // fetch goes on, with the new member counted locally.
        if (!sameLogin(ticket, error)) return;
        const bool counted = !failed(error);
        if (!counted) {
            logLine() << "QVGroupManager: no details of " << groupId << " after an acceptance (" << error.mErrorCode
                      << "); the member is counted on top";
        }
        postTask([this, groupId, invitee, counted] {
            GroupPtr group = joinedGroupById(groupId);
            if (!group) return;
            {
                QVMucPrivate* record = group->mucPrivate();
                std::lock_guard<std::recursive_mutex> g(record->mutex());
                const std::vector<std::string> members = record->members();
                // Looked up before addMember, since afterwards the invitee would always be found.
                // With a failed fetch and a count of 5, a new invitee makes it 6 and one already
                // listed leaves it at 5; after a successful fetch the server's count is kept, as
                // it already includes the invitee.
                const bool known = std::find(members.begin(), members.end(), invitee) != members.end();
                record->addMember(invitee, true);
                if (!counted && !known) record->changeMembersCount(1);
            }
            storeGroup(group);
            fanOut([&](QVGroupManagerListener* l) { l->onReceiveInviteAcceptionFromGroup(group, invitee); });
        });
    });
}

void QVGroupManager::callbackApplyToJoinGroup(const std::string& groupId, const std::string& applicant,
                                              const std::string& reason) {
    postWithDetails(groupId, [applicant, reason](QVGroupManagerListener* l, const GroupPtr& group) {
        l->onReceiveJoinGroupApplication(group, applicant, reason);
    });
}

// The accepted group is normally not on the list yet, so postWithDetails fetches it and files it
// once the details show a role. If the fetch fails, neither the filing nor the event happens.
void QVGroupManager::callbackAcceptionFromGroup(const std::string& groupId) {
    postWithDetails(groupId, [](QVGroupManagerListener* l, const GroupPtr& group) { l->onReceiveAcceptionFromGroup(group); });
}

// Passes on the id and the reason only: no lookup or fetch is made, so the event does not depend
// on the group being joined.
void QVGroupManager::callbackRejectionFromGroup(const std::string& groupId, const std::string& reason) {
    postTask([this, groupId, reason] {
        fanOut([&](QVGroupManagerListener* l) { l->onReceiveRejectionFromGroup(groupId, reason); });
    });
}

void QVGroupManager::callbackLeaveGroup(const std::string& groupId, QVMuc::QVMucLeaveReason reason) {
    if (groupId.empty()) return;
    postTask([this, groupId, reason] {
        // Only a group the user is in can be left; its id may also name a one-to-one chat.
        GroupPtr group = joinedGroupById(groupId);
        if (!group) return;
        // Removed before the listeners are called, so one that asks for the group during
        // onLeaveGroup no longer finds it among the joined ones; the local pointer keeps the
        // object alive for the event. A repeated notice finds no joined group and raises nothing.
        removeMyGroup(groupId);
        fanOut([&](QVGroupManagerListener* l) { l->onLeaveGroup(group, reason); });
    });
}

}  // namespace quorvel
