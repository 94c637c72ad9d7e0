// The answer readers of the group and chat-room REST client's single-group requests: each
// checks the whole answer first (0 accepted, 303 rejected) and then brings the model in step.

#include <set>

#include "src/core/qvconfigmanager.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvmucmanager.h"
#include "src/group/qvrestkeys.h"
#include "src/utils/qvlog.h"

namespace quorvel {

// Applies the details of one group or room. The answer must hold an array whose first element
// carries the record's own id and a roles array; anything else is rejected. The optional mayApply
// can still hold back a valid answer that has been overtaken by a newer one.
int QVMucManager::processFetchOwnerAndAdminResponse(QVMucPrivate* muc, const std::string& body,
                                                    const std::function<bool()>& mayApply) {
    // The whole answer is checked before the state changes, so a rejected answer changes nothing.
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    // The emptiness test has to come before the index, because rapidjson asserts on an index out
    // of range.
    const rapidjson::Value* first = (data && data->IsArray() && !data->Empty()) ? &(*data)[0] : nullptr;
    std::string id;
    const rapidjson::Value* roles = first ? mucjson::member(*first, ATTR_ROLES) : nullptr;
    if (!first || !mucjson::readString(*first, ATTR_ID, id) || id != muc->id() || !roles || !roles->IsArray()) {
        logRejected("processFetchOwnerAndAdminResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    std::vector<std::string> admins;
    for (const auto& role : roles->GetArray()) {
        // The cap counts collected admins, not entries looked at, so role entries without an admin
        // name do not use it up.
        if (admins.size() >= kMucMaxItemsPerAnswer) break;
        std::string name;
        if (mucjson::readString(role, ATTR_ADMIN, name) && !name.empty()) admins.push_back(name);
    }
    std::lock_guard<std::recursive_mutex> g(muc->mutex());
    // Asked with the record's mutex already held, so no other answer can be applied between this
    // check and the update below. An empty function counts as permission.
    if (mayApply && !mayApply()) {
        QVLog::getInstance()->getLogStream() << "processFetchOwnerAndAdminResponse: the details of " << muc->id()
                                             << " were asked for before those applied already; not applied";
        // An overtaken answer is no failure: the record already holds details from a later read,
        // so the caller sees success.
        return QVError::EM_NO_ERROR;
    }
    updateFromJsonObject(muc, *first);
    muc->setAdmins(admins);
    return QVError::EM_NO_ERROR;
}

// Appends the page's names to members and passes that whole list to the record, replacing or
// adding as told. When data is present but no array, the answer is still accepted: the recorded
// members stay as they are and only the cursor is updated.
int QVMucManager::processFetchCursorMembersResponse(QVMucPrivate* muc, const std::string& body, std::string& cursor,
                                                    std::vector<std::string>& members, bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data) {
        logRejected("processFetchCursorMembersResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    if (data->IsArray()) {
        size_t taken = 0;
        for (const auto& item : data->GetArray()) {
            // Counts every entry, including those skipped as empty or not a string, so an
            // oversized answer cannot prolong the loop.
            if (taken++ >= kMucMaxItemsPerAnswer) break;
            if (item.IsString() && item.GetStringLength() > 0) members.emplace_back(item.GetString(), item.GetStringLength());
        }
        if (replace) {
            muc->setMembers(members);
        } else {
            muc->addMembers(members);
        }
    }
    // The cursor sits beside data at the top level of the answer. Without one the string is
    // cleared, which tells the caller that no page follows. Asking again with the cleared cursor
    // would start over at the first page and replace the members.
    if (!mucjson::readString(doc, ATTR_CURSOR, cursor)) cursor.clear();
    return QVError::EM_NO_ERROR;
}

// Unlike the member reader, this one insists on an array. An empty array is valid, and with
// replace set and an empty bans list passed in it clears the recorded bans.
int QVMucManager::processFetchBansResponse(QVMucPrivate* muc, const std::string& body, std::vector<std::string>& bans,
                                           bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchBansResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        // The length is passed along so that a name is copied whole even if it contains a null
        // character.
        if (item.IsString() && item.GetStringLength() > 0) bans.emplace_back(item.GetString(), item.GetStringLength());
    }
    if (replace) {
        muc->setBans(bans);
    } else {
        muc->addBans(bans);
    }
    return QVError::EM_NO_ERROR;
}

int QVMucManager::processFetchMutesResponse(QVMucPrivate* muc, const std::string& body, std::vector<QVMucMute>& mutes,
                                            bool replace) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchMutesResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        std::string user;
        uint64_t expire = 0;
        // An entry needs both a non-empty user and a readable expiry; one lacking either is
        // skipped without failing the rest of the answer.
        if (mucjson::readString(item, ATTR_USER, user) && !user.empty() &&
            mucjson::readUint64(item, ATTR_EXPIRE, expire)) {
            mutes.emplace_back(user, static_cast<int64_t>(expire));
        }
    }
    if (replace) {
        muc->setMutes(mutes);
    } else {
        muc->addMutes(mutes);
    }
    return QVError::EM_NO_ERROR;
}

// The server confirms a change by sending the attribute's own key with the value true. Only then
// is the requested value written to the record, so a refused change leaves the record as it was.
int QVMucManager::processChangeAttributeResponse(QVMucPrivate* muc, const std::string& body, MucAttributeType type,
                                                 const std::string& value) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    const char* key = attributeKey(type);
    if (!data || !key || !mucjson::isTrue(*data, key)) {
        logRejected("processChangeAttributeResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    switch (type) {
        case MUC_ATTRIBUTE_SUBJECT:
            muc->setSubject(value);
            break;
        case MUC_ATTRIBUTE_DESCRIPTION:
            muc->setDescription(value);
            break;
        case MUC_ATTRIBUTE_EXTENSION:
            muc->setExtension(value);
            break;
    }
    return QVError::EM_NO_ERROR;
}

// Applies a list operation name by name, for those entries the server reports as done. Partial
// success counts as success: if two names were asked for and one is confirmed, the record changes
// for that one and no error is returned. Only when no name is confirmed does the caller get an
// error.
int QVMucManager::processMucOccupantsResponse(QVMucPrivate* muc, const std::string& body,
                                              MucListOperationType operation,
                                              const std::vector<std::string>& requested) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray() || data->Empty()) {
        logRejected("processMucOccupantsResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    // Only the names the request asked for count; a name the server adds on its own is ignored.
    const std::set<std::string> asked(requested.begin(), requested.end());
    // Holds the names already handled, so a name listed twice in the answer changes the member
    // count once.
    std::set<std::string> done;
    int32_t added = 0;
    int32_t removed = 0;
    // Held over the whole loop and the count change, so the sets and the count move together for
    // anyone else taking this lock.
    std::lock_guard<std::recursive_mutex> g(muc->mutex());
    // When invited users must confirm first, a confirmed invitation does not make them members
    // yet. Their names still enter done, so the request succeeds with a count change of 0.
    const bool confirmFirst = muc->inviteNeedConfirm();
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        std::string user;
        if (!mucjson::isTrue(item, ATTR_RESULT) || !mucjson::readString(item, ATTR_USER, user)) continue;
        // The insertion is part of the test: its second value is false for a name seen before.
        // With names a and b asked for and an answer listing a, a and c, only the first a gets
        // through.
        if (asked.count(user) == 0 || !done.insert(user).second) continue;
        switch (operation) {
            case MUC_LIST_ADD:
                if (!confirmFirst) {
                    muc->addMember(user);
                    ++added;
                }
                break;
            case MUC_LIST_REMOVE:
                muc->removeOccupant(user);
                ++removed;
                break;
            case MUC_LIST_MUTE: {
                uint64_t expire = 0;
                // Without a readable expiry no mute is recorded, though the name already counts as
                // done.
                if (mucjson::readUint64(item, ATTR_EXPIRE, expire)) muc->addMute({user, static_cast<int64_t>(expire)});
                break;
            }
            case MUC_LIST_UNMUTE:
                muc->removeMute(user);
                break;
            case MUC_LIST_BLOCK:
                muc->addBan(user);
                // A blocked user also leaves the group, so this case lowers the count just as a
                // removal does.
                muc->removeOccupant(user);
                ++removed;
                break;
            case MUC_LIST_UNBLOCK:
                muc->removeBan(user);
                break;
        }
    }
    // One call carries one operation, so at most one of the two counters is above zero. Removing
    // three confirmed names gives 0 - 3 = -3.
    muc->changeMembersCount(added - removed);
    if (done.empty()) {
        logRejected("processMucOccupantsResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    return QVError::EM_NO_ERROR;
}

// Each operation is confirmed in its own form, so each case has its own test and changes the
// record only when it passes. An unknown operation or an answer without a data object leaves
// accepted false and ends in the error below.
int QVMucManager::processRoleOperationResponse(QVMucPrivate* muc, const std::string& body,
                                               MucRoleOperationType operation, const std::string& name) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    bool accepted = false;
    if (data && data->IsObject()) {
        std::string text;
        std::string old;
        switch (operation) {
            case MUC_ROLE_TRANSFER_OWNER:
                // A transfer is confirmed by a plain true, so the name stored as owner is the
                // requested one.
                accepted = mucjson::isTrue(*data, ATTR_NEWOWNER);
                if (accepted) muc->transferOwner(name, mIsChatroom);
                break;
            case MUC_ROLE_ADD_ADMIN:
                // Here the answer has to repeat the name: a request for ann that is answered with
                // bob is rejected.
                accepted = mucjson::readString(*data, ATTR_NEWADMIN, text) && text == name;
                if (accepted) muc->grantAdmin(name);
                break;
            case MUC_ROLE_REMOVE_ADMIN:
                // Needs both the word success and the removed admin's name; either one alone is
                // not enough.
                accepted = mucjson::readString(*data, ATTR_RESULT, text) && text == "success" &&
                           mucjson::readString(*data, ATTR_OLDADMIN, old) && old == name;
                if (accepted) muc->revokeAdmin(name, mIsChatroom);
                break;
        }
    }
    if (!accepted) {
        logRejected("processRoleOperationResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    return QVError::EM_NO_ERROR;
}

// Serves creating and destroying alike by pulling the id out of the answer. It has nothing to
// compare the id with, so a caller expecting a certain one must check it afterwards, as mucDestroy
// does.
int QVMucManager::processMucCreateOrDestroyResponse(const std::string& body, std::string& id) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    std::string found;
    if (!data || !mucjson::readString(*data, ATTR_ID, found)) {
        logRejected("processMucCreateOrDestroyResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    // Assigned only after the check, so a rejected answer leaves the caller's id as it was.
    id = found;
    return QVError::EM_NO_ERROR;
}

int QVMucManager::processGetAnnouncementResponse(QVMucPrivate* muc, const std::string& body, std::string& announcement) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data) {
        logRejected("processGetAnnouncementResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    std::string text;
    // A missing text is accepted and changes neither the record nor the caller's string.
    if (mucjson::readString(*data, ATTR_ANNOUNCEMENT, text)) {
        muc->setAnnouncement(text);
        announcement = text;
    }
    return QVError::EM_NO_ERROR;
}

int QVMucManager::processUpdateAnnouncementResponse(QVMucPrivate* muc, const std::string& body,
                                                    const std::string& announcement) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processUpdateAnnouncementResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    // The answer confirms with a flag, so the text stored is the one that was sent.
    muc->setAnnouncement(announcement);
    return QVError::EM_NO_ERROR;
}

int QVMucManager::processFetchRolesStatusResponse(QVMucPrivate* muc, const std::string& body) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsArray()) {
        logRejected("processFetchRolesStatusResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    std::vector<std::string> online;
    size_t taken = 0;
    for (const auto& item : data->GetArray()) {
        if (taken++ >= kMucMaxItemsPerAnswer) break;
        std::string role;
        std::string name;
        // An entry counts only if its role is admin, it is marked online and it has a non-empty
        // name. An admin who is offline is simply left out.
        if (mucjson::readString(item, ATTR_ROLE, role) && role == ATTR_ADMIN && mucjson::isTrue(item, ATTR_ONLINE) &&
            mucjson::readString(item, ATTR_USERNAME, name) && !name.empty()) {
            online.push_back(name);
        }
    }
    // Replaces the whole set, so admins missing from this answer are no longer shown as online,
    // and an empty array clears the set.
    muc->setOnlineAdmins(online);
    return QVError::EM_NO_ERROR;
}

int QVMucManager::processMucBlockMessageResponse(QVMucPrivate* muc, const std::string& body, bool block) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    // Only an answer that says it was done counts: a refused block is no success.
    if (!data || !data->IsObject() || !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processMucBlockMessageResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    // Stores the state that was asked for: true after a block, false after its removal.
    muc->setMessageBlocked(block);
    return QVError::EM_NO_ERROR;
}

// Shared by the requests whose success changes nothing in the model: answering invitations and
// applications, quitting and applying. It takes no record and only turns the result flag into an
// error code.
int QVMucManager::processMucResultResponse(const std::string& body) {
    rapidjson::Document doc;
    const rapidjson::Value* data = mucjson::parse(doc, body) ? mucjson::data(doc) : nullptr;
    if (!data || !data->IsObject() || !mucjson::isTrue(*data, ATTR_RESULT)) {
        logRejected("processMucResultResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    return QVError::EM_NO_ERROR;
}

}  // namespace quorvel
