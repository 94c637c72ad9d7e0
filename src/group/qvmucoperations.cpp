// The requests of the group and chat-room REST client: one group or chat room, role status,
// blocking, invitations, applications, quit and apply. Each builds its request and hands the
// answer to its reader (qvmucparsers.cpp).

#include <set>

#include "src/core/qvconfigmanager.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvmucmanager.h"
#include "src/group/qvrestkeys.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

// Gives the paging part of a query, starting with an ampersand because the paths it is added to
// already carry "?version=v3". Both numbers must be positive, or neither is sent: paging(2, 50)
// gives "&pagenum=2&pagesize=50", while paging(2, 0) gives an empty string.
std::string paging(int pageNum, int pageSize) {
    if (pageNum > 0 && pageSize > 0) {
        return "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
    }
    return std::string();
}

}  // namespace

// Maps an attribute type to the JSON key used both in the change request and in the check of its
// answer, so the two cannot drift apart. A value outside the three cases yields nullptr, which
// both callers test before using the key.
const char* QVMucManager::attributeKey(MucAttributeType type) {
    switch (type) {
        case QVMucManager::MUC_ATTRIBUTE_SUBJECT:
            return ATTR_NAME;
        case QVMucManager::MUC_ATTRIBUTE_DESCRIPTION:
            return ATTR_DESCRIPTION;
        case QVMucManager::MUC_ATTRIBUTE_EXTENSION:
            return ATTR_CUSTOM;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// One group or chat room

void QVMucManager::fetchMucSpecification(QVMucPrivate* muc, QVError& error) {
    // Each read takes a number from one rising counter before its request goes out. The reader
    // later calls fresh to learn whether a newer read has already been applied, so answers that
    // arrive out of order cannot put old details over new ones.
    if (refuseMuc(muc, error)) return;
    const std::string id = muc->id();
    uint64_t read = 0;
    {
        std::lock_guard<std::mutex> g(mDetailsMutex);
        read = ++mDetailsReadsAsked;
        // Counts this read as outstanding, which keeps the entry and its applied number alive
        // until the last read of this id has finished.
        ++mDetailsReads[id].inFlight;
    }
    // Asked under the record's lock, where the answer is applied: an answer to an earlier read
    // than one already applied leaves the record alone.
    auto fresh = [this, &id, read] {
        std::lock_guard<std::mutex> g(mDetailsMutex);
        DetailsReads& reads = mDetailsReads[id];
        // With reads 5 and 6 out and 6 applied first, applied is 6, so read 5 is turned away. An
        // equal number passes, so the same read may be applied again.
        if (read < reads.applied) return false;
        reads.applied = read;
        return true;
    };
    Request r;
    r.logPrefix = "fetchMucSpecification:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
    // The lambda and fresh hold references to locals of this call, so the reader must have
    // finished by the time run returns.
    run(r, [&](const std::string& body) { return processFetchOwnerAndAdminResponse(muc, body, fresh); }, error);
    std::lock_guard<std::mutex> g(mDetailsMutex);
    auto it = mDetailsReads.find(id);
    // Reached after success and failure alike, so the count balances the increment above. Dropping
    // the entry also drops its applied number, which does no harm: no read of this id is left in
    // flight, and later ones get higher numbers.
    if (it != mDetailsReads.end() && --it->second.inFlight <= 0) mDetailsReads.erase(it);
}

// Fetches one page of members. The cursor goes both ways: it names the page to ask for and is
// overwritten by the reader with the one for the next page. With a page size below 1 neither limit
// nor cursor is sent, and the names are added to the record rather than replacing its members.
void QVMucManager::fetchMucMembersWithCursor(QVMucPrivate* muc, std::string& cursor, int pageSize,
                                             std::vector<std::string>& members, QVError& error) {
    if (refuseMuc(muc, error) || refuseControl({&cursor}, error)) return;
    std::string tail;
    if (pageSize >= 1) {
        tail = "&limit=" + std::to_string(pageSize);
        if (!cursor.empty()) tail += "&cursor=" + encodeComponent(cursor);
    }
    // Worked out before run, because the reader changes cursor. A page size of 20 with an empty
    // cursor is the first page and replaces the recorded members; the same size with a cursor adds
    // to them.
    const bool replace = pageSize >= 1 && cursor.empty();
    Request r;
    r.logPrefix = "fetchMucMembersWithCursor:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/users?version=v3")) + tail;
    run(r, [&](const std::string& body) { return processFetchCursorMembersResponse(muc, body, cursor, members, replace); },
        error);
}

void QVMucManager::fetchMucBans(QVMucPrivate* muc, int pageNum, int pageSize, std::vector<std::string>& bans,
                                QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucBans:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users?version=v3")) + paging(pageNum, pageSize);
    // Pages 0 and 1 replace the recorded bans and later pages add to them, so a caller walking the
    // list should start at page 1 and go upwards. The reader appends to bans and hands that whole
    // list to the record, entries already in it included.
    run(r, [&](const std::string& body) { return processFetchBansResponse(muc, body, bans, pageNum < 2); }, error);
}

void QVMucManager::fetchMucMutes(QVMucPrivate* muc, int pageNum, int pageSize, std::vector<QVMucMute>& mutes,
                                 QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucMutes:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/mute?version=v3")) + paging(pageNum, pageSize);
    // Follows the same page rule as the bans: pageNum 1 replaces the recorded mutes, pageNum 2
    // adds to them.
    run(r, [&](const std::string& body) { return processFetchMutesResponse(muc, body, mutes, pageNum < 2); }, error);
}

// Changes one attribute on the server and, once the answer confirms it, writes the same value to
// the record. The record takes the caller's value, because the answer confirms the change without
// its text being read.
void QVMucManager::changeMucAttribute(QVMucPrivate* muc, MucAttributeType type, const std::string& value,
                                      QVError& error) {
    if (refuseMuc(muc, error)) return;
    const char* key = attributeKey(type);
    // Tested before the request is built, since the key is used as a parameter name below.
    if (!key) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
        return;
    }
    Request r;
    r.logPrefix = "changeMucAttribute:: type: " + std::to_string(type) + " ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
    r.method = "PUT";
    r.parameters.set(key, QVAttributeValue(value));
    run(r, [&](const std::string& body) { return processChangeAttributeResponse(muc, body, type, value); }, error);
}

// Sends one list operation for several names. Adding and blocking carry the names in the request
// body, while removing, unmuting and unblocking carry them in the path. The same operation and
// names go to the reader, which uses them to decide which entries of the answer count.
void QVMucManager::mucProcessOccupants(QVMucPrivate* muc, const std::vector<std::string>& names,
                                       MucListOperationType operation, QVError& error, const std::string&) {
    if (refuseMuc(muc, error) || refuseControl(names, error)) return;
    Request r;
    r.logPrefix = "mucProcessOccupants:: type: " + std::to_string(operation) + " ";
    switch (operation) {
        case MUC_LIST_ADD:
            r.method = "POST";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/invite?version=v3"));
            r.parameters.set(ATTR_USERNAMES, QVAttributeValue(names));
            break;
        case MUC_LIST_REMOVE:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/users/" + addUrlMemeberList(names) + "?version=v3"));
            break;
        case MUC_LIST_UNMUTE:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/mute/" + addUrlMemeberList(names) + "?version=v3"));
            break;
        case MUC_LIST_BLOCK:
            r.method = "POST";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users?version=v3"));
            r.parameters.set(ATTR_USERNAMES, QVAttributeValue(names));
            break;
        case MUC_LIST_UNBLOCK:
            r.method = "DELETE";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/blocks/users/" + addUrlMemeberList(names) + "?version=v3"));
            break;
        // Falls through to the refusal together with any unknown value, so nothing is sent.
        case MUC_LIST_MUTE:
        default:
            // Muting goes through muteOccupants, which carries the duration.
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return;
    }
    run(r, [&](const std::string& body) { return processMucOccupantsResponse(muc, body, operation, names); }, error);
}

// Mutes the names for a duration in milliseconds. The expiry that ends up in the record is the one
// the answer gives for each user, not one computed here from the duration.
void QVMucManager::muteOccupants(QVMucPrivate* muc, const std::vector<std::string>& names, int64_t durationMs,
                                 QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "muteOccupants:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/mute?version=v3"));
    r.parameters.set(ATTR_USERNAMES, QVAttributeValue(names));
    // The type behind int64_t differs between platforms (long on some, long long on others); the
    // cast hands QVAttributeValue the same type on all of them.
    r.parameters.set(ATTR_MUTE_DURATION, QVAttributeValue(static_cast<long long>(durationMs)));
    run(r, [&](const std::string& body) { return processMucOccupantsResponse(muc, body, MUC_LIST_MUTE, names); },
        error);
}

// Transfers ownership or adds or removes one admin. The name is passed on to the reader, which
// compares it with the answer for admin changes and uses it to update the record.
void QVMucManager::mucRoleOperation(QVMucPrivate* muc, MucRoleOperationType operation, const std::string& name,
                                    QVError& error) {
    if (refuseMuc(muc, error) || refuseControl({&name}, error)) return;
    Request r;
    r.logPrefix = "mucRoleOperation:: type: " + std::to_string(operation) + " ";
    switch (operation) {
        case MUC_ROLE_TRANSFER_OWNER:
            r.method = "PUT";
            r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
            r.parameters.set(ATTR_NEWOWNER, QVAttributeValue(name));
            break;
        case MUC_ROLE_ADD_ADMIN:
            r.method = "POST";
            r.path = getUrlAppendMultiResource(mucPath(muc, "/admin?version=v3"));
            r.parameters.set(ATTR_NEWADMIN, QVAttributeValue(name));
            break;
        case MUC_ROLE_REMOVE_ADMIN:
            r.method = "DELETE";
            // The name becomes part of the path here, so it is encoded; otherwise a slash or
            // question mark in it would change which resource is addressed. The other two cases
            // send it in the body.
            r.path = getUrlAppendMultiResource(mucPath(muc, "/admin/" + encodeComponent(name) + "?version=v3"));
            break;
        default:
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return;
    }
    run(r, [&](const std::string& body) { return processRoleOperationResponse(muc, body, operation, name); }, error);
}

// Creates a group or chat room with the login user as owner. There is no record yet, so the check
// of a record that the other requests start with is absent. On success newId receives the id from
// the answer; on a rejected answer the reader leaves it untouched.
void QVMucManager::mucCreate(const std::string& subject, const std::string& description, const QVMucSetting& setting,
                             const std::vector<std::string>& members, const std::string& welcome, std::string& newId,
                             QVError& error) {
    const int32_t maxUsers = setting.maxUsers();
    // A list exactly at the limit passes: with maxUsers 200, 200 names go through and 201 are
    // refused before any request is made.
    if (members.size() > static_cast<uint32_t>(maxUsers)) {
        error.setErrorCode(QVError::GROUP_MEMBERS_FULL, "");
        return;
    }
    Request r;
    r.logPrefix = "mucCreate:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mIsChatroom ? "/chatrooms?version=v3" : "/chatgroups?version=v3");
    // Each style becomes two flags. Private styles say whether members may invite, and public
    // styles say whether joining is for members only; the flag of the other kind is not sent.
    // STYLE_PUBLIC_JOIN_APPROVAL, for example, gives public true and members-only true.
    switch (setting.style()) {
        case QVMucSetting::STYLE_PRIVATE_OWNER_INVITE:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(false));
            r.parameters.set(ATTR_ALLOWINVITES, QVAttributeValue(false));
            break;
        case QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(false));
            r.parameters.set(ATTR_ALLOWINVITES, QVAttributeValue(true));
            break;
        case QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(true));
            r.parameters.set(ATTR_MEMBERONLY, QVAttributeValue(true));
            break;
        case QVMucSetting::STYLE_PUBLIC_OPEN_JOIN:
            r.parameters.set(ATTR_PUBLIC, QVAttributeValue(true));
            r.parameters.set(ATTR_MEMBERONLY, QVAttributeValue(false));
            break;
        default:
            error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
            return;
    }
    r.parameters.set(ATTR_NAME, QVAttributeValue(subject));
    r.parameters.set(ATTR_DESCRIPTION, QVAttributeValue(description));
    r.parameters.set(ATTR_MAXUSERS, QVAttributeValue(maxUsers));
    r.parameters.set(ATTR_WELCOME, QVAttributeValue(welcome));
    r.parameters.set(ATTR_INVITENEEDCONFIRM, QVAttributeValue(setting.inviteNeedConfirm()));
    const std::string extension = setting.extension();
    // Left out when empty, unlike the name, description and welcome text, which are sent even if
    // empty.
    if (!extension.empty()) r.parameters.set(ATTR_CUSTOM, QVAttributeValue(extension));
    r.parameters.set(ATTR_OWNER, QVAttributeValue(loginUser()));
    r.parameters.set(ATTR_MEMBERS, QVAttributeValue(members));
    run(r, [&](const std::string& body) { return processMucCreateOrDestroyResponse(body, newId); }, error);
}

void QVMucManager::mucDestroy(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucDestroy:: ";
    r.method = "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(muc, "?version=v3"));
    run(r,
        [&](const std::string& body) {
            std::string id;
            int code = processMucCreateOrDestroyResponse(body, id);
            // The reader shared with mucCreate accepts any id, so the destroy has to compare it
            // with the record's own. An answer naming another id is logged and turned into an
            // error. The record itself is not changed here.
            if (code == QVError::EM_NO_ERROR && id != muc->id()) {
                logRejected("mucDestroy", body);
                code = QVError::SERVER_UNKNOWN_ERROR;
            }
            return code;
        },
        error);
}

// Reads the announcement into both the record and the caller's string. An accepted answer without
// an announcement text leaves both as they were, so the caller's string may still hold its earlier
// content on success.
void QVMucManager::fetchMucAnnouncement(QVMucPrivate* muc, std::string& announcement, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "fetchMucAnnouncement:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/announcement?version=v3"));
    run(r, [&](const std::string& body) { return processGetAnnouncementResponse(muc, body, announcement); }, error);
}

void QVMucManager::updateMucAnnouncement(QVMucPrivate* muc, const std::string& announcement, QVError& error) {
    // The limit is in bytes, not characters: a text of two-byte UTF-8 letters reaches it with half
    // as many letters. A text exactly at the limit is allowed. This test comes before the record
    // is looked at.
    if (announcement.size() > kMucAnnouncementMaxBytes) {
        error.setErrorCode(QVError::USER_ILLEGAL_ARGUMENT, "");
        return;
    }
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "updateMucAnnouncement:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/announcement?version=v3"));
    r.parameters.set(ATTR_ANNOUNCEMENT, QVAttributeValue(announcement));
    run(r, [&](const std::string& body) { return processUpdateAnnouncementResponse(muc, body, announcement); }, error);
}

// ---------------------------------------------------------------------------------------------
// Role status, blocking, invitations, applications, quit, apply

void QVMucManager::mucFetchRoleStatus(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucFetchRoleStatus:: ";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/roles?version=v3"));
    run(r, [&](const std::string& body) { return processFetchRolesStatusResponse(muc, body); }, error);
}

// Blocking and unblocking share one path and differ only in the method: POST blocks, DELETE lifts
// the block. The flag also goes to the reader, which stores it once the answer confirms the
// operation.
void QVMucManager::mucBlockMessageOperation(QVMucPrivate* muc, bool block, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucBlockMessageOperation:: ";
    r.method = block ? "POST" : "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/shield?version=v3"));
    run(r, [&](const std::string& body) { return processMucBlockMessageResponse(muc, body, block); }, error);
}

// Answers an invitation on behalf of the login user. Success only means that the server took the
// answer: the reader is not given the record, so accepting does not add the user to it.
void QVMucManager::mucInviteDisposeOperation(QVMucPrivate* muc, bool accept, QVError& error, std::string reason) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucInviteDisposeOperation:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/invite_verify?version=v3"));
    r.parameters.set(ATTR_INVITEE, QVAttributeValue(loginUser()));
    r.parameters.set(ATTR_VERIFYRESULT, QVAttributeValue(accept));
    // A reason goes along only with a refusal; one passed with an acceptance is dropped.
    if (!accept && !reason.empty()) r.parameters.set(ATTR_REASON, QVAttributeValue(reason));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

// Accepts or declines someone else's application to join. The applicant is named in the body, and
// as with invitations the record stays unchanged, so an accepted applicant is not added to the
// members here.
void QVMucManager::mucJoinApplicationOperation(QVMucPrivate* muc, const std::string& applicant, bool accept,
                                               QVError& error, std::string reason) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucJoinApplicationOperation:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/apply_verify?version=v3"));
    r.parameters.set(ATTR_APPLICANT, QVAttributeValue(applicant));
    r.parameters.set(ATTR_VERIFYRESULT, QVAttributeValue(accept));
    if (!accept && !reason.empty()) r.parameters.set(ATTR_REASON, QVAttributeValue(reason));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

// Leaves on the server only. The record keeps its members and role, so any local change that
// belongs to leaving is up to the caller.
void QVMucManager::mucQuit(QVMucPrivate* muc, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucQuit:: ";
    r.method = "DELETE";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/quit?version=v3"));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

// Sends an application to join. Nickname and message are optional, and an empty one is omitted
// rather than sent as an empty string. Success means the application was taken, and the record is
// not touched.
void QVMucManager::mucApply(QVMucPrivate* muc, std::string nickname, std::string message, QVError& error) {
    if (refuseMuc(muc, error)) return;
    Request r;
    r.logPrefix = "mucApply:: ";
    r.method = "POST";
    r.path = getUrlAppendMultiResource(mucPath(muc, "/apply?version=v3"));
    if (!nickname.empty()) r.parameters.set(ATTR_NICKNAME, QVAttributeValue(nickname));
    if (!message.empty()) r.parameters.set(ATTR_MESSAGE, QVAttributeValue(message));
    run(r, [&](const std::string& body) { return processMucResultResponse(body); }, error);
}

}  // namespace quorvel
