// The list requests of groups and chat rooms, and the readers that turn the server's JSON
// objects into model objects.

#include <mutex>

#include "src/core/qvconfigmanager.h"
#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/group/qvmucmanager.h"
#include "src/group/qvrestkeys.h"
#include "src/utils/qvlog.h"

namespace quorvel {

namespace {

// The comparison is exact, and a permission string that matches none of the three names gives
// MEMBER_TYPE_NONE instead of an error. Callers reach this only after readString returned true for
// the permission key, so an object without that key leaves the stored member type as it was.
int32_t roleFromPermission(const std::string& permission) {
    if (permission == ATTR_OWNER) return QVMuc::MEMBER_TYPE_OWNER;
    if (permission == ATTR_ADMIN) return QVMuc::MEMBER_TYPE_ADMIN;
    if (permission == ATTR_MEMBER) return QVMuc::MEMBER_TYPE_MEMBER;
    return QVMuc::MEMBER_TYPE_NONE;
}

// A non-empty string "id", or empty.
std::string objectId(const rapidjson::Value& object) {
    std::string id;
    mucjson::readString(object, ATTR_ID, id);
    return id;
}

}  // namespace

std::shared_ptr<QVMucSetting> QVMucManager::mucSettingFromJsonObject(const rapidjson::Value& object) {
    // These initial values are the fallback for keys the object lacks, because the results of the
    // reads below are ignored. An object with none of the keys gives STYLE_PRIVATE_OWNER_INVITE, a
    // maximum of 0 users, no confirmation and an empty custom text.
    bool isPublic = false;
    bool membersOnly = false;
    bool allowInvites = false;
    bool confirm = false;
    int32_t maxUsers = 0;
    std::string custom;
    mucjson::readBool(object, ATTR_PUBLIC, isPublic);
    mucjson::readBool(object, ATTR_MEMBERONLY, membersOnly);
    mucjson::readBool(object, ATTR_ALLOWINVITES, allowInvites);
    mucjson::readBool(object, ATTR_INVITENEEDCONFIRM, confirm);
    mucjson::readInt(object, ATTR_MAXUSERS, maxUsers);
    mucjson::readString(object, ATTR_CUSTOM, custom);
    QVMucSetting::QVMucStyle style;
    // Four styles come from three flags, and one flag is ignored on each side. With public true
    // and members-only true the result is STYLE_PUBLIC_JOIN_APPROVAL whatever allowInvites says.
    // With public false and allowInvites true it is STYLE_PRIVATE_MEMBER_INVITE whatever
    // membersOnly says.
    if (isPublic) {
        style = membersOnly ? QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL : QVMucSetting::STYLE_PUBLIC_OPEN_JOIN;
    } else {
        style = allowInvites ? QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE : QVMucSetting::STYLE_PRIVATE_OWNER_INVITE;
    }
    return std::make_shared<QVMucSetting>(style, maxUsers, confirm, custom);
}

// Returns false with the state untouched unless the object carries the id of this very muc, so an
// answer about another group cannot overwrite it. True means the ids matched, not that some field
// changed.
bool QVMucManager::updateFromJsonObject(QVMucPrivate* muc, const rapidjson::Value& object) {
    std::string id;
    if (!muc || !mucjson::readString(object, ATTR_ID, id) || id != muc->id()) return false;
    std::lock_guard<std::recursive_mutex> g(muc->mutex());
    // The setting is replaced as a whole, while each field below changes only when its own key was
    // read. Holding the mutex across all the setters lets others who take it see the old state or
    // the new one, not a mixture.
    muc->setSetting(mucSettingFromJsonObject(object));
    std::string text;
    if (mucjson::readString(object, ATTR_OWNER, text)) muc->setOwner(text);
    if (mucjson::readString(object, ATTR_NAME, text)) muc->setSubject(text);
    if (mucjson::readString(object, ATTR_DESCRIPTION, text)) muc->setDescription(text);
    bool flag = false;
    if (mucjson::readBool(object, ATTR_SHIELDGROUP, flag)) muc->setMessageBlocked(flag);
    int32_t count = 0;
    if (mucjson::readInt(object, ATTR_AFFILIATIONSCOUNT, count)) muc->setMembersCount(count);
    if (mucjson::readString(object, ATTR_PERMISSION, text)) muc->setMemberType(roleFromPermission(text));
    return true;
}

// Returns nullptr for an object without an id, without a creator, or when the creator yields no
// group; processFetchMucsResponse counts each such result as unreadable and carries on with the
// list.
std::shared_ptr<QVGroup> QVMucManager::groupFromJsonObject(const rapidjson::Value& object) {
    const std::string id = objectId(object);
    if (id.empty() || !mCreator) return nullptr;
    std::shared_ptr<QVGroup> group = mCreator->createGroupWithId(id);
    if (!group) return nullptr;
    QVMucPrivate* state = group->mucPrivate();
    std::lock_guard<std::recursive_mutex> g(state->mutex());
    state->setSetting(mucSettingFromJsonObject(object));
    std::string text;
    if (mucjson::readString(object, ATTR_OWNER, text)) state->setOwner(text);
    if (mucjson::readString(object, ATTR_NAME, text)) state->setSubject(text);
    // Only entries with a non-empty admin name are collected; other role entries are passed over.
    // Without a roles array the admin list stays untouched, whereas an empty array sets an empty
    // list. The cap counts collected names, not array elements.
    const rapidjson::Value* roles = mucjson::member(object, ATTR_ROLES);
    if (roles && roles->IsArray()) {
        std::vector<std::string> admins;
        for (const auto& role : roles->GetArray()) {
            if (admins.size() >= kMucMaxItemsPerAnswer) break;
            if (mucjson::readString(role, ATTR_ADMIN, text) && !text.empty()) admins.push_back(text);
        }
        state->setAdmins(admins);
    }
    if (mucjson::readString(object, ATTR_PERMISSION, text)) state->setMemberType(roleFromPermission(text));
    if (mucjson::readString(object, ATTR_DESCRIPTION, text)) state->setDescription(text);
    return group;
}

// Takes only the id and the name, so a group from the public list gets no setting, owner or member
// type from here.
std::shared_ptr<QVGroup> QVMucManager::publicGroupFromJsonObject(const rapidjson::Value& object) {
    const std::string id = objectId(object);
    if (id.empty() || !mCreator) return nullptr;
    std::shared_ptr<QVGroup> group = mCreator->createGroupWithId(id);
    if (!group) return nullptr;
    std::string text;
    if (mucjson::readString(object, ATTR_NAME, text)) group->mucPrivate()->setSubject(text);
    return group;
}

std::shared_ptr<QVChatroom> QVMucManager::chatroomFromJsonObject(const rapidjson::Value& object) {
    const std::string id = objectId(object);
    if (id.empty() || !mCreator) return nullptr;
    std::shared_ptr<QVChatroom> room = mCreator->createChatroomWithId(id);
    if (!room) return nullptr;
    QVMucPrivate* state = room->mucPrivate();
    std::lock_guard<std::recursive_mutex> g(state->mutex());
    std::string text;
    if (mucjson::readString(object, ATTR_NAME, text)) state->setSubject(text);
    if (mucjson::readString(object, ATTR_OWNER, text)) state->setOwner(text);
    return room;
}

// Appends to out and returns an error only when the answer as a whole cannot be used; single bad
// elements are counted and skipped. On that error out, cursor, count and reading keep the values
// the caller passed in.
int QVMucManager::processFetchMucsResponse(const std::string& body, std::vector<std::shared_ptr<QVBaseObject>>& out,
                                           MucFetchMucType type, bool isPublic, std::string& cursor, int& count,
                                           ListReading* reading) {
    // An answer longer than the cap is cut before it is built: the elements after the cap never
    // become JSON values. Parsed in place from a copy: the names of a long list are not copied twice.
    std::string buffer;
    const bool capped = mucjson::capTopLevelArray(body, ATTR_DATA, kMucMaxItemsPerAnswer, buffer);
    if (capped) {
        QVLog::getInstance()->getErrorLogStream()
            << "processFetchMucsResponse:: more than " << kMucMaxItemsPerAnswer << " items; only those are read";
    } else {
        buffer = body;
    }
    rapidjson::Document doc;
    const bool zero = buffer.find('\0') != std::string::npos;  // the reader would stop there
    // Parsing in place rewrites buffer and leaves the strings of doc pointing into it, so buffer
    // must stay unchanged and outlive doc; it is declared first for that reason. The iterative
    // flag keeps deeply nested input from using up the call stack. The rejection log below takes
    // body, which is still intact.
    if (!zero) doc.ParseInsitu<rapidjson::kParseIterativeFlag>(buffer.data());
    const rapidjson::Value* data = zero || doc.HasParseError() ? nullptr : mucjson::data(doc);
    if (!data || !data->IsArray()) {
        logRejected("processFetchMucsResponse", body);
        return QVError::SERVER_UNKNOWN_ERROR;
    }
    ListReading seen;
    seen.capped = capped;
    for (const auto& item : data->GetArray()) {
        // A second limit on the elements handled, which holds even if the text was not cut
        // beforehand. It also sets capped, so the caller learns of the cut either way.
        if (seen.elements >= kMucMaxItemsPerAnswer) {
            seen.capped = true;
            break;
        }
        ++seen.elements;
        std::shared_ptr<QVBaseObject> object;
        // The chat room test comes first, so isPublic has no effect on a manager of chat rooms.
        if (mIsChatroom) {
            object = chatroomFromJsonObject(item);
        } else if (isPublic) {
            object = publicGroupFromJsonObject(item);
        } else {
            object = groupFromJsonObject(item);
        }
        if (object) {
            out.push_back(std::move(object));
        } else {
            ++seen.unreadable;
        }
    }
    if (seen.unreadable > 0) {
        QVLog::getInstance()->getErrorLogStream()
            << "processFetchMucsResponse:: " << seen.unreadable << " of " << seen.elements << " items unreadable";
    }
    if (reading) *reading = seen;
    // The two modes treat a missing key differently. A cursor that cannot be read is cleared, so
    // the caller does not go on with an old one; a count that cannot be read leaves the caller's
    // value alone.
    if (type == MUC_FETCH_CURSOR) {
        if (!mucjson::readString(doc, ATTR_CURSOR, cursor)) cursor.clear();
    } else {
        int32_t total = 0;
        if (mucjson::readInt(doc, ATTR_COUNT, total)) count = total;
    }
    return QVError::EM_NO_ERROR;
}

namespace {

// Each path already contains a question mark, which is why the callers add their paging parameters
// with an ampersand. The user name is encoded because it becomes a segment of the path.
std::string listPath(bool isChatroom, bool isPublic, const std::string& user) {
    if (isChatroom) return "/chatrooms?version=v3";
    if (isPublic) return "/publicchatgroups?version=v3";
    return "/users/" + QVMucManager::encodeComponent(user) + "/joined_chatgroups?detail=true&version=v3";
}

}  // namespace

void QVMucManager::fetchMucsByPage(int pageNum, int pageSize, bool isPublic,
                                   std::vector<std::shared_ptr<QVBaseObject>>& out, int& totalCount, QVError& error,
                                   ListReading* reading) {
    const std::string user = loginUser();
    if (refuseControl({&user}, error)) return;
    Request r;
    r.logPrefix = "fetchMucsByPage:: pageNum: " + std::to_string(pageNum) + " pageSize: " + std::to_string(pageSize) +
                  " isPublic: " + (isPublic ? "1" : "0") + " ";
    r.path = getUrlAppendMultiResource(listPath(mIsChatroom, isPublic, user));
    // Both numbers must be positive or neither is sent. Page 3 with size 20 adds
    // "&pagenum=3&pagesize=20"; page 0 asks for the list without paging.
    if (pageNum > 0 && pageSize > 0) {
        r.path += "&pagenum=" + std::to_string(pageNum) + "&pagesize=" + std::to_string(pageSize);
    }
    r.listMapping = true;
    // The name read once at the top serves both the path and the guard, so the two cannot refer to
    // different users if the login changes in between.
    r.guardUser = user;
    r.guardName = "fetchMucsByPage";
    std::string unusedCursor;
    // The lambda holds references to locals and to the caller's output arguments, so it must not
    // be kept or called after this method returns.
    run(r,
        [&](const std::string& body) {
            return processFetchMucsResponse(body, out, MUC_FETCH_PAGE, isPublic, unusedCursor, totalCount, reading);
        },
        error);
}

void QVMucManager::fetchMucsByCursor(const std::string& cursor, int pageSize, bool isPublic,
                                     std::vector<std::shared_ptr<QVBaseObject>>& out, std::string& nextCursor,
                                     QVError& error) {
    const std::string user = loginUser();
    if (refuseControl({&user, &cursor}, error)) return;
    Request r;
    r.logPrefix = "fetchMucsByCursor:: cursor: " + cursor + " pageSize: " + std::to_string(pageSize) +
                  " isPublic: " + (isPublic ? "1" : "0") + " ";
    r.path = getUrlAppendMultiResource(listPath(mIsChatroom, isPublic, user));
    // The cursor travels only together with a limit: with a page size of 0 or less it is not sent
    // at all. An empty cursor is left out, which is how the first page is requested.
    if (pageSize > 0) {
        r.path += "&limit=" + std::to_string(pageSize);
        if (!cursor.empty()) r.path += "&cursor=" + encodeComponent(cursor);
    }
    r.listMapping = true;
    r.guardUser = user;
    r.guardName = "fetchMucsByCursor";
    int unusedCount = 0;
    run(r,
        [&](const std::string& body) {
            return processFetchMucsResponse(body, out, MUC_FETCH_CURSOR, isPublic, nextCursor, unusedCount);
        },
        error);
}

}  // namespace quorvel
